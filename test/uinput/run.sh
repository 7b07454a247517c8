#!/usr/bin/env bash
# The uinput platform in a booted kernel: builds an initramfs from Debian's
# own kernel, busybox-static, systemd's udevd, libinput's tools and Xvfb, with the
# product and the benchmark's writer in it (each with the shared libraries it
# links, so the guest needs nothing of the host), boots it with QEMU (TCG,
# serial console) and reads the verdicts that guest.sh prints.
#
#   run.sh BUILD_DIR INPUTRELAY UINPUT_BENCH RULE_FILE CONSOLEKEYS
#
# CONSOLEKEYS (consolekeys.cpp) changes the console's keymap in the guest.
# The kernel package is fetched once into BUILD_DIR/uinput-cache. With
# UINPUT_KEEP=1 the guest's whole console output is kept there as serial.log.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
product=$2
bench=$3
rule=$4
consolekeys=$5
cache=$build/uinput-cache
mkdir -p "$cache"

# Debian's kernel, as linux-image-amd64 names it, unpacked once.
kernelPackage=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
kernelRoot=$cache/$kernelPackage
if [ ! -d "$kernelRoot" ]; then
    fetch=$(mktemp -d "$cache/fetch.XXXXXX")
    if ! (cd "$fetch" && apt-get download -q "$kernelPackage" >"$fetch/log" 2>&1); then
        echo "apt-get download $kernelPackage failed:"
        cat "$fetch/log"
        exit 1
    fi
    dpkg-deb -x "$fetch"/*.deb "$fetch/root"
    mv "$fetch/root" "$kernelRoot"
    rm -rf "$fetch"
fi
version=${kernelPackage#linux-image-}
vmlinuz=$kernelRoot/boot/vmlinuz-$version
modules=$kernelRoot/lib/modules/$version/kernel/drivers/input

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"/{bin,sbin,etc,proc,sys,dev,run,tmp,lib/udev/rules.d,lib/systemd,usr/libexec/libinput,usr/share}

# A program and every shared library it loads, at the same paths.
copyProgram() {
    local from=$1 to=${2:-$1}
    mkdir -p "$root$(dirname "$to")"
    cp -L "$from" "$root$to"
    ldd "$from" | awk '/=> \// {print $3} /^\t\/lib/ {print $1}' | while read -r library; do
        [ -e "$root$library" ] && continue
        mkdir -p "$root$(dirname "$library")"
        cp -L "$library" "$root$library"
    done
}

cp /bin/busybox "$root/bin/busybox"
cp "$modules/evdev.ko" "$modules/misc/uinput.ko" "$root/lib/"
copyProgram /bin/udevadm
ln -s /bin/udevadm "$root/lib/systemd/systemd-udevd"
for rules in 50-udev-default 60-input-id 80-libinput-device-groups 90-libinput-fuzz-override; do
    cp "/lib/udev/rules.d/$rules.rules" "$root/lib/udev/rules.d/"
done
for helper in /lib/udev/libinput-device-group /lib/udev/libinput-fuzz-extract; do copyProgram "$helper"; done
copyProgram /usr/bin/libinput
copyProgram /usr/libexec/libinput/libinput-debug-events
cp -r /usr/share/libinput "$root/usr/share/"
copyProgram /usr/bin/Xvfb
copyProgram /usr/bin/xkbcomp
mkdir -p "$root/usr/share/X11" "$root/usr/lib/xorg"
cp -r /usr/share/X11/xkb "$root/usr/share/X11/"
cp /usr/lib/xorg/protocol.txt "$root/usr/lib/xorg/" 2>/dev/null || true
copyProgram "$product" /bin/inputrelay
copyProgram "$bench" /bin/uinput-bench
copyProgram "$consolekeys" /bin/consolekeys
cp "$rule" "$root/etc/inputrelay-uinput.rules"
cp "$here/guest.sh" "$root/init"
chmod +x "$root/init"
printf 'root:x:0:0:root:/root:/bin/sh\nuser:x:1000:1000:user:/tmp:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\nuser:x:1000:\ninput:x:101:\n' >"$root/etc/group"

(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

serial=$work/serial.log
started=$(date +%s.%N)
# About two minutes on an idle host; more than four on a busy one. There the
# kernel's check of the IO-APIC timer, timed against the emulated clock, once
# failed and the boot ended in a panic: no_timer_check skips it, as is usual
# under emulation.
timeout 600 qemu-system-x86_64 -nographic -m 512 -accel tcg -nic none -no-reboot \
    -kernel "$vmlinuz" -initrd "$work/initrd.gz" \
    -append 'console=ttyS0 quiet panic=-1 no_timer_check' </dev/null >"$serial" 2>&1 || true
finished=$(date +%s.%N)
tr -d '\r' <"$serial" >"$serial.txt"
[ "${UINPUT_KEEP:-}" = 1 ] && cp "$serial.txt" "$cache/serial.log"

grep -E '^(ok|not ok|bench|measured) ' "$serial.txt" || true
awk -v s="$started" -v f="$finished" 'BEGIN {printf "qemu run: %.1f s\n", f - s}'
if ! grep -q '^guest finished$' "$serial.txt"; then
    echo "the guest did not finish; its console:"
    tail -n 60 "$serial.txt"
    exit 1
fi
sed -n '/^not ok .* # TODO /,/^--- end/p' "$serial.txt"
if grep '^not ok ' "$serial.txt" | grep -qv ' # TODO '; then
    sed -n '/^--- log /,/^--- end/p' "$serial.txt"
    exit 1
fi
grep -q '^ok ' "$serial.txt"
