#!/usr/bin/env bash
# The product as a user gets it; see CMakeLists.txt beside this file.
#
#   check.sh manual PAGE VERSION                   renders without a warning
#   check.sh product SOURCE BUILD CXX GENERATOR ARCHITECTURES
#                                                  builds without the test libraries
#   check.sh install BUILD VERSION                 cmake --install --strip, and uninstall
#   check.sh deb BUILD VERSION                     cpack -G DEB, lintian, then the package
#   check.sh root BUILD VERSION                    apt install in a clean Debian 12 root
#   check.sh version SOURCE VERSION PROGRAM        every place that names the version agrees
#   check.sh workflows SOURCE BUILD                .github/workflows against GitHub's schema
set -euo pipefail
trap '' PIPE
cmake=${CMAKE:-cmake}  # the CMake of the build under test
cpack=${CPACK:-cpack}

tmp=$(mktemp -d)
xvfb=""
cleanup() {
    if [ -n "$xvfb" ]; then
        kill "$xvfb" 2>/dev/null || true
        wait "$xvfb" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    exit 1
}

# The web address the product build is configured with, which the package
# must carry.
homepage=https://inputrelay.test/

# The manual page (PAGE, or PAGE.gz) renders in man(7) without a single
# warning, and names VERSION in its title line.
check_manual() {
    local page=$1 version=$2
    command -v groff >/dev/null || { echo "SKIP: groff is not installed"; exit 77; }
    case $page in
    *.gz) gzip -dc "$page" >"$tmp/page.1" || fail "$page is not gzip" ;;
    *) cp "$page" "$tmp/page.1" ;;
    esac
    local warnings
    warnings=$(groff -man -Tutf8 -ww -z "$tmp/page.1" 2>&1)
    [ -z "$warnings" ] || fail "groff warns about $page:"$'\n'"$warnings"
    groff -man -Tutf8 -P-cbou "$tmp/page.1" >"$tmp/page"
    grep -q '^EXIT STATUS$' "$tmp/page" || fail "$page renders without its sections"
    grep -q "^inputrelay $version " "$tmp/page" || fail "$page does not name version $version: $(tail -n1 "$tmp/page")"
    grep -q '/usr/share/doc/inputrelay/' "$tmp/page" || fail "$page does not say where the documentation is"
}

# The product's own output, in full: it writes the one line and nothing to
# standard error.
probe() { # INPUTRELAY EXPECTED [ENV...]
    local relay=$1 expected=$2
    shift 2
    env "$@" "$relay" --probe >"$tmp/out" 2>"$tmp/err" || fail "$relay --probe exited with $?"
    [ "$(cat "$tmp/out")" = "$expected" ] || fail "$relay --probe wrote '$(cat "$tmp/out")', not '$expected'"
    [ ! -s "$tmp/err" ] || fail "$relay --probe wrote to standard error: $(cat "$tmp/err")"
}

# Configures with every test library out of reach (not found, nothing
# fetched) and builds. ARCHITECTURES is macOS's list, comma-separated; empty
# elsewhere.
check_product() {
    local source=$1 build=$2 cxx=$3 generator=$4 architectures=${5:-}
    local osx=()
    [ -z "$architectures" ] || osx=(-DCMAKE_OSX_ARCHITECTURES="${architectures//,/;}")
    "$cmake" -S "$source" -B "$build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" -DBUILD_TESTING=OFF "${osx[@]}" \
        -DINPUTRELAY_HOMEPAGE="$homepage" \
        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DFETCHCONTENT_FULLY_DISCONNECTED=ON >"$tmp/log" 2>&1 ||
        fail "the product does not configure without the test libraries:"$'\n'"$(cat "$tmp/log")"
    "$cmake" --build "$build" --parallel 2 >"$tmp/log" 2>&1 ||
        fail "the product does not build without the test libraries:"$'\n'"$(cat "$tmp/log")"
    [ -x "$build/inputrelay" ] || fail "no $build/inputrelay"
    [ ! -e "$build/inputrelay-record" ] || fail "a product-only build made the recording build"
}

# What an install puts under its prefix, and what a package puts under /usr.
installed_files=(bin/inputrelay lib/udev/rules.d/70-inputrelay-uinput.rules share/doc/inputrelay/changelog.gz share/doc/inputrelay/copyright
    share/doc/inputrelay/protocol.md share/man/man1/inputrelay.1.gz)

# Installs into a scratch prefix as the README says (stripped): the program,
# its manual page, its documents and the udev rule of the uinput platform, no
# more; then uninstalls them with the
# README's command, which leaves no file.
check_install() {
    local build=$1 version=$2 prefix=$tmp/prefix
    "$cmake" --install "$build" --prefix "$prefix" --strip >"$tmp/log" 2>&1 ||
        fail "cmake --install failed: $(cat "$tmp/log")"
    local files
    files=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
    [ "$files" = "$(printf '%s\n' "${installed_files[@]}")" ] || fail "installed:"$'\n'"$files"
    [ -x "$prefix/bin/inputrelay" ] || fail "the installed program is not executable"
    if command -v readelf >/dev/null && readelf -h "$prefix/bin/inputrelay" >/dev/null 2>&1; then
        ! readelf -S "$prefix/bin/inputrelay" | grep '\.symtab' >/dev/null || fail "cmake --install --strip left the symbol table"
    fi
    check_version_line "$prefix/bin/inputrelay" "$version"
    "$prefix/bin/inputrelay" --probe >"$tmp/out" || fail "the installed program's --probe exited with $?"
    grep -Eqx '\{"available":(true|false)\}' "$tmp/out" || fail "the installed program's --probe wrote: $(cat "$tmp/out")"

    [ "$(sort "$build/install_manifest.txt")" = "$(printf "$prefix/%s\n" "${installed_files[@]}")" ] ||
        fail "install_manifest.txt lists:"$'\n'"$(cat "$build/install_manifest.txt")"
    (cd "$build" && xargs rm -f <install_manifest.txt) || fail "the uninstall command failed"
    files=$(find "$prefix" -type f)
    [ -z "$files" ] || fail "the uninstall left:"$'\n'"$files"
}

# The program's --version line names VERSION.
check_version_line() { # PROGRAM VERSION [RUNNER...]
    local program=$1 version=$2
    shift 2
    "$@" "$program" --version >"$tmp/out" 2>"$tmp/err" || fail "$program --version exited with $?"
    grep -Eqx '\{"version":"'"${version//./\\.}"'","protocols":\[[0-9,]+\],"platform":"[a-z0-9]+"\}' "$tmp/out" ||
        fail "$program --version wrote '$(cat "$tmp/out")', not version $version"
    [ ! -s "$tmp/err" ] || fail "$program --version wrote to standard error: $(cat "$tmp/err")"
}

# CMake's project version (VERSION) is the one that the program built here,
# the changelog's newest release (below an "Unreleased" heading, if any) and
# the Node client's manifests name. (The manual page and the package take it
# from CMake; ship.manual and ship.deb read them back.)
check_version() {
    local source=$1 version=$2 program=$3
    check_version_line "$program" "$version"
    local newest
    newest=$(grep '^## ' "$source/CHANGELOG.md" | grep -m1 -vx '## Unreleased')
    [[ $newest == "## $version - "* ]] || fail "CHANGELOG.md's newest entry is '$newest', not $version"
    command -v node >/dev/null || { echo "SKIP: node is not installed"; exit 77; }
    local file expression named
    while IFS='|' read -r file expression; do
        named=$(cd "$source/clients/node" && node -p "const m = require('./$file'); $expression") ||
            fail "clients/node/$file could not be read"
        [ "$named" = "$version" ] || fail "clients/node/$file names version $named ($expression), not $version"
    done <<'EOF2'
package.json|m.version
package-lock.json|m.version
package-lock.json|m.packages[""].version
EOF2
}

# The workflows checked by test/ship/workflows/check.mjs, with its packages
# from the npm registry (npm ci, its lock file) in BUILD.
check_workflows() {
    local source=$1 build=$2
    command -v npm >/dev/null || { echo "SKIP: npm is not installed"; exit 77; }
    mkdir -p "$build"
    cp "$source"/test/ship/workflows/{package.json,package-lock.json,check.mjs} "$build/"
    (cd "$build" && npm ci --no-audit --no-fund --loglevel=error) >"$tmp/log" 2>&1 || fail "npm ci failed:"$'\n'"$(cat "$tmp/log")"
    local workflows=("$source"/.github/workflows/*.yml) name
    for name in linux macos windows release; do
        [ -f "$source/.github/workflows/$name.yml" ] || fail "no .github/workflows/$name.yml"
    done
    node "$build/check.mjs" "${workflows[@]}" || fail "the workflows do not validate"
}

# Starts a private Xvfb; sets display.
start_xvfb() {
    command -v Xvfb >/dev/null || fail "Xvfb is not installed"
    : >"$tmp/displayfd"
    Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$tmp/displayfd" >"$tmp/xvfb.log" 2>&1 &
    xvfb=$!
    local tries=200
    while (( tries-- > 0 )) && ! grep -q '^[0-9]' "$tmp/displayfd"; do
        kill -0 "$xvfb" 2>/dev/null || break
        sleep 0.05
    done
    grep -q '^[0-9]' "$tmp/displayfd" || fail "Xvfb could not start: $(cat "$tmp/xvfb.log")"
    display=:$(head -n1 "$tmp/displayfd")
}

# The newest glibc symbol version a program needs, from objdump -T.
newest_glibc() {
    objdump -T "$1" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n1
}

# Packages the build into BUILD/deb (where ship.root finds it), reads the
# package back, has lintian judge it, unpacks it into a scratch root and runs
# the program from there against a private X server.
check_deb() {
    local build=$1 version=$2
    for tool in "$cpack" dpkg-deb readelf objdump lintian; do
        command -v "$tool" >/dev/null || fail "$tool is not installed (dpkg-dev, binutils, lintian)"
    done
    rm -rf "$build/deb"
    (cd "$build" && "$cpack" -G DEB -B "$build/deb") >"$tmp/log" 2>&1 || fail "cpack failed:"$'\n'"$(cat "$tmp/log")"
    local debs=("$build"/deb/inputrelay_*.deb)
    [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single inputrelay_*.deb: ${debs[*]}"
    local deb=${debs[0]}
    echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

    # The control file: the version of CMake's project with Debian revision 1,
    # a maintainer with an address, the project's page.
    local field expected
    while IFS='|' read -r field expected; do
        [ "$(dpkg-deb -f "$deb" "$field")" = "$expected" ] || fail "$field: '$(dpkg-deb -f "$deb" "$field")', not '$expected'"
    done <<EOF2
Package|inputrelay
Version|$version-1
Architecture|$(dpkg --print-architecture)
Homepage|$homepage
EOF2
    local maintainer
    maintainer=$(dpkg-deb -f "$deb" Maintainer)
    echo "Maintainer: $maintainer"
    grep -Eqx '[^<>]+ <[^<>@ ]+@[^<>@ ]+\.[^<>@ ]+>' <<<"$maintainer" || fail "Maintainer is no 'Name <address>': $maintainer"

    local files
    files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./usr/||' | sort)
    expected=$(printf '%s\n' "${installed_files[@]}" share/doc/inputrelay/changelog.Debian.gz share/lintian/overrides/inputrelay | sort)
    [ "$files" = "$expected" ] || fail "the package holds:"$'\n'"$files"

    # lintian, with the package's own overrides (each gives its reason).
    lintian --fail-on error,warning --info --display-experimental "$deb" >"$tmp/lintian" 2>&1 ||
        fail "lintian:"$'\n'"$(cat "$tmp/lintian")"
    ! grep -q 'hardening' "$tmp/lintian" || fail "lintian finds the hardening incomplete:"$'\n'"$(cat "$tmp/lintian")"
    cat "$tmp/lintian"

    dpkg-deb -x "$deb" "$tmp/root"
    local relay=$tmp/root/usr/bin/inputrelay doc=$tmp/root/usr/share/doc/inputrelay

    # Every glibc symbol at 2.35 or older: Ubuntu 22.04's glibc.
    local glibc
    glibc=$(newest_glibc "$relay")
    echo "newest glibc symbol version: $glibc"
    [ "$(printf '%s\n' "$glibc" 2.35 | sort -V | tail -n1)" = 2.35 ] || fail "the program needs glibc $glibc"
    # Debian's hardening: PIE, relocations read-only and bound at start, the
    # stack protector and the C library's checked functions.
    readelf -d "$relay" >"$tmp/dynamic"
    grep -q 'FLAGS_1.*PIE' "$tmp/dynamic" || fail "the program is not position-independent"
    grep -q 'BIND_NOW' "$tmp/dynamic" || fail "the program is not linked with -z now"
    readelf -lW "$relay" >"$tmp/segments"
    grep -q 'GNU_RELRO' "$tmp/segments" || fail "the program is not linked with -z relro"
    objdump -T "$relay" >"$tmp/dynamic"
    grep -q ' __stack_chk_fail$' "$tmp/dynamic" || fail "the program has no stack protector"
    grep -v ' __stack_chk_fail$' "$tmp/dynamic" | grep -E ' __[a-z0-9_]+_chk$' >/dev/null || fail "the program has no fortified calls"

    # Depends names the package of every library the program links, and only
    # those (libstdc++ and libgcc are linked in); only libc6 has a version,
    # which covers the program's symbols and Ubuntu 22.04 satisfies.
    local depends names
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "Depends: $depends"
    names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//' | sort -u)
    for package in libstdc++6 libgcc-s1; do
        ! grep -qx "$package" <<<"$names" || fail "Depends names $package, which the program carries"
    done
    local needed owners=""
    needed=$(readelf -d "$relay" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    for library in $needed; do
        local owner
        owner=$(dpkg -S "*/$library" 2>/dev/null | grep -m1 ":$(dpkg --print-architecture): " | cut -d: -f1 || true)
        [ -n "$owner" ] || fail "no installed package holds $library"
        owners+="$owner"$'\n'
    done
    [ "$names" = "$(sort -u <<<"$owners" | sed '/^$/d')" ] ||
        fail "Depends names $(echo $names), the libraries come from $(sort -u <<<"$owners" | xargs)"
    local versioned
    versioned=$(tr ',' '\n' <<<"$depends" | grep '(' | sed 's/^ *//')
    [ "$versioned" = "libc6 (>= 2.35)" ] && [ "$(printf '%s\n' "$glibc" 2.35 | sort -V | tail -n1)" = 2.35 ] ||
        fail "versioned dependencies: $versioned (the program needs glibc $glibc)"

    # The documents: the copyright file in Debian's format with the licence,
    # Debian's changelog for this version and revision, the project's
    # changelog with this version first, the manual page.
    [ "$(head -n1 "$doc/copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
        fail "copyright is not in Debian's format"
    grep -qx 'License: Expat' "$doc/copyright" || fail "copyright names no licence"
    grep -q '^ THE SOFTWARE IS PROVIDED "AS IS"' "$doc/copyright" || fail "copyright lacks the licence's text"
    grep -qx "Source: $homepage" "$doc/copyright" || fail "copyright does not name the source: $(grep Source "$doc/copyright")"
    gzip -dc "$doc/changelog.Debian.gz" >"$tmp/changelog.Debian" || fail "changelog.Debian.gz is not gzip"
    [ "$(head -n1 "$tmp/changelog.Debian")" = "inputrelay ($version-1) unstable; urgency=medium" ] ||
        fail "changelog.Debian.gz begins: $(head -n1 "$tmp/changelog.Debian")"
    gzip -dc "$doc/changelog.gz" >"$tmp/changelog" || fail "changelog.gz is not gzip"
    grep '^## ' "$tmp/changelog" | grep -m1 -vx '## Unreleased' | grep "^## $version - " >/dev/null ||
        fail "the changelog's first release is not $version: $(grep '^## ' "$tmp/changelog" | grep -m1 -vx '## Unreleased')"
    check_manual "$tmp/root/usr/share/man/man1/inputrelay.1.gz" "$version"

    check_version_line "$relay" "$version"
    start_xvfb
    probe "$relay" '{"available":true}' DISPLAY="$display"
    probe "$relay" '{"available":false}' -u DISPLAY
}

# A clean Debian 12 root in ROOT: made once with debootstrap (minbase, with
# man-db, and the packages of the program's libraries downloaded but not
# installed) and kept as a tarball in the cache, so a rerun unpacks it in
# seconds. Delete the tarball to make it again.
debian_root() {
    local root=$1
    local cache=${INPUTRELAY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/inputrelay}
    local tarball=$cache/debian12-root-2.tar  # -2: with libxkbcommon0
    if [ ! -f "$tarball" ]; then
        command -v debootstrap >/dev/null || fail "debootstrap is not installed"
        echo "making a Debian 12 root in $tarball (once)"
        local made=$tmp/made
        debootstrap --variant=minbase --include=man-db bookworm "$made" \
            "${DEBIAN_MIRROR:-http://deb.debian.org/debian}" >"$tmp/log" 2>&1 ||
            fail "debootstrap failed:"$'\n'"$(tail -n 20 "$tmp/log")"
        in_root "$made" apt-get update -qq >"$tmp/log" 2>&1 || fail "apt-get update failed: $(cat "$tmp/log")"
        in_root "$made" apt-get install -y -qq --download-only libx11-6 libx11-xcb1 libxcb1 libxkbcommon0 libxtst6 >"$tmp/log" 2>&1 ||
            fail "the libraries could not be downloaded: $(cat "$tmp/log")"
        mkdir -p "$cache"
        tar -C "$made" -cf "$tarball.new" . && mv "$tarball.new" "$tarball"
        rm -rf "$made"
    fi
    mkdir "$root"
    tar -C "$root" -xf "$tarball"
}

in_root() { # ROOT COMMAND...
    local root=$1
    shift
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"
}

# Every file of ROOT outside apt's, dpkg's and man's records and caches.
root_files() {
    (cd "$1" && find . -xdev \( -path ./var/cache -o -path ./var/lib/apt -o -path ./var/lib/dpkg -o -path ./var/log \
        -o -path ./tmp -o -path ./proc \) -prune -o -print | sort)
}

# The package from ship.deb installed with apt in a clean Debian 12 root: its
# libraries come with it, the manual page renders, the program runs there;
# apt remove takes every file of it away, and autoremove (with its
# libraries' configuration files purged) leaves the root as it was.
check_root() {
    local build=$1 version=$2
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
            exec sudo -n env CMAKE="$cmake" CPACK="$cpack" INPUTRELAY_CACHE="${INPUTRELAY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/inputrelay}" \
                bash "$0" root "$build" "$version"
        fi
        echo "SKIP: a chroot needs root or sudo without a password"
        exit 77
    fi
    local debs=("$build"/deb/inputrelay_*.deb)
    [ -f "${debs[0]}" ] || fail "no package in $build/deb (ship.deb makes it)"
    local root=$tmp/debian12
    local started=$SECONDS
    debian_root "$root"
    echo "root ready in $((SECONDS - started)) s"
    root_files "$root" >"$tmp/before"
    cp "${debs[0]}" "$root/tmp/"
    local deb=/tmp/$(basename "${debs[0]}")

    in_root "$root" apt-get install -y -qq "$deb" >"$tmp/log" 2>&1 || fail "apt install failed:"$'\n'"$(cat "$tmp/log")"
    in_root "$root" dpkg-query -W -f='${Version}' inputrelay >"$tmp/out" || fail "dpkg does not know inputrelay"
    [ "$(cat "$tmp/out")" = "$version-1" ] || fail "installed version $(cat "$tmp/out")"

    in_root "$root" env MANPAGER=cat MANWIDTH=80 man inputrelay >"$tmp/page" 2>"$tmp/err" || fail "man inputrelay failed: $(cat "$tmp/err")"
    [ ! -s "$tmp/err" ] || fail "man inputrelay warned: $(cat "$tmp/err")"
    grep -q '^EXIT STATUS' "$tmp/page" && grep -q "^inputrelay $version " "$tmp/page" ||
        fail "man inputrelay rendered:"$'\n'"$(cat "$tmp/page")"

    # No display in the root: the program runs with the libraries apt brought.
    check_version_line /usr/bin/inputrelay "$version" in_root "$root"
    in_root "$root" inputrelay --probe >"$tmp/out" 2>"$tmp/err" || fail "inputrelay --probe exited with $?: $(cat "$tmp/err")"
    [ "$(cat "$tmp/out")" = '{"available":false}' ] && [ ! -s "$tmp/err" ] ||
        fail "inputrelay --probe wrote '$(cat "$tmp/out")' and '$(cat "$tmp/err")'"

    local packaged
    packaged=$(in_root "$root" dpkg-query -L inputrelay | while read -r path; do [ -d "$root$path" ] || echo "$path"; done)
    in_root "$root" apt-get remove -y -qq inputrelay >"$tmp/log" 2>&1 || fail "apt remove failed:"$'\n'"$(cat "$tmp/log")"
    ! in_root "$root" dpkg-query -W -f='${Status}' inputrelay 2>/dev/null | grep . >/dev/null ||
        fail "dpkg still records inputrelay: $(in_root "$root" dpkg-query -W -f='${Status}' inputrelay)"
    local path
    for path in $packaged; do
        [ ! -e "$root$path" ] || fail "apt remove left $path"
    done
    in_root "$root" apt-get autoremove --purge -y -qq >"$tmp/log" 2>&1 || fail "apt autoremove failed:"$'\n'"$(cat "$tmp/log")"
    rm -f "$root$deb"
    root_files "$root" >"$tmp/after"
    diff "$tmp/before" "$tmp/after" >"$tmp/diff" || fail "apt remove and autoremove left the root changed:"$'\n'"$(cat "$tmp/diff")"
    echo "installed, used and removed in $((SECONDS - started)) s"
}

mode=$1
shift
case $mode in
manual) check_manual "$@" ;;
root) check_root "$@" ;;
version) check_version "$@" ;;
workflows) check_workflows "$@" ;;
product) check_product "$@" ;;
install) check_install "$@" ;;
deb) check_deb "$@" ;;
*) fail "unknown mode $mode" ;;
esac
echo "ok"
