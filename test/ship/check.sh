#!/usr/bin/env bash
# The product as a user gets it; see CMakeLists.txt beside this file.
#
#   check.sh manual PAGE                           renders without a warning
#   check.sh product SOURCE BUILD CXX GENERATOR ARCHITECTURES
#                                                  builds without the test libraries
#   check.sh install BUILD                         cmake --install
#   check.sh deb BUILD                             cpack -G DEB, then the package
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

# The manual page renders in man(7) without a single warning.
check_manual() {
    command -v groff >/dev/null || { echo "SKIP: groff is not installed"; exit 77; }
    local warnings
    warnings=$(groff -man -Tutf8 -ww -z "$1" 2>&1)
    [ -z "$warnings" ] || fail "groff warns about $1:"$'\n'"$warnings"
    groff -man -Tutf8 -P-cbou "$1" >"$tmp/page"
    grep -q '^EXIT STATUS$' "$tmp/page" || fail "$1 renders without its sections"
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
        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DFETCHCONTENT_FULLY_DISCONNECTED=ON >"$tmp/log" 2>&1 ||
        fail "the product does not configure without the test libraries:"$'\n'"$(cat "$tmp/log")"
    "$cmake" --build "$build" --parallel 2 >"$tmp/log" 2>&1 ||
        fail "the product does not build without the test libraries:"$'\n'"$(cat "$tmp/log")"
    [ -x "$build/inputrelay" ] || fail "no $build/inputrelay"
    [ ! -e "$build/inputrelay-record" ] || fail "a product-only build made the recording build"
}

# Installs into a scratch prefix: the program and its manual page, no more.
check_install() {
    local build=$1 prefix=$tmp/prefix
    "$cmake" --install "$build" --prefix "$prefix" >"$tmp/log" 2>&1 || fail "cmake --install failed: $(cat "$tmp/log")"
    local files
    files=$(cd "$prefix" && find . -type f | sort)
    [ "$files" = $'./bin/inputrelay\n./share/man/man1/inputrelay.1' ] || fail "installed:"$'\n'"$files"
    [ -x "$prefix/bin/inputrelay" ] || fail "the installed program is not executable"
    "$prefix/bin/inputrelay" --probe >"$tmp/out" || fail "the installed program's --probe exited with $?"
    grep -Eqx '\{"available":(true|false)\}' "$tmp/out" || fail "the installed program's --probe wrote: $(cat "$tmp/out")"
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

# Packages the build, reads the package back, unpacks it into a scratch root
# and runs the program from there against a private X server.
check_deb() {
    local build=$1
    for tool in "$cpack" dpkg-deb dpkg-shlibdeps readelf; do
        command -v "$tool" >/dev/null || fail "$tool is not installed (dpkg-dev, binutils)"
    done
    (cd "$build" && "$cpack" -G DEB -B "$tmp/package") >"$tmp/log" 2>&1 || fail "cpack failed:"$'\n'"$(cat "$tmp/log")"
    local debs=("$tmp"/package/inputrelay_*.deb)
    [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single inputrelay_*.deb: ${debs[*]}"
    local deb=${debs[0]}
    echo "package: $(basename "$deb")"

    [ "$(dpkg-deb -f "$deb" Package)" = inputrelay ] || fail "Package: $(dpkg-deb -f "$deb" Package)"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] ||
        fail "Architecture: $(dpkg-deb -f "$deb" Architecture)"
    local files
    files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
    [ "$files" = $'./usr/bin/inputrelay\n./usr/share/man/man1/inputrelay.1' ] || fail "the package holds:"$'\n'"$files"

    # Depends names the package of every library the program links, and only
    # those: libstdc++ and libgcc are linked in.
    local depends
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "Depends: $depends"
    local names
    names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//' | sort -u)
    for package in libc6 libx11-6 libxtst6 libx11-xcb1 libxkbcommon0; do
        grep -qx "$package" <<<"$names" || fail "Depends lacks $package"
    done
    for package in libstdc++6 libgcc-s1; do
        ! grep -qx "$package" <<<"$names" || fail "Depends names $package, which the program carries"
    done

    dpkg-deb -x "$deb" "$tmp/root"
    local relay=$tmp/root/usr/bin/inputrelay
    local needed
    needed=$(readelf -d "$relay" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    for library in $needed; do
        local owners owner
        owners=$(dpkg -S "*/$library" 2>/dev/null || true)
        owner=$(grep -m1 ":$(dpkg --print-architecture): " <<<"$owners" | cut -d: -f1)
        [ -n "$owner" ] || fail "no installed package holds $library"
        grep -qx "$owner" <<<"$names" || fail "$library comes from $owner, which Depends does not name"
    done
    check_manual "$tmp/root/usr/share/man/man1/inputrelay.1"

    start_xvfb
    probe "$relay" '{"available":true}' DISPLAY="$display"
    probe "$relay" '{"available":false}' -u DISPLAY
}

mode=$1
shift
case $mode in
manual) check_manual "$@" ;;
product) check_product "$@" ;;
install) check_install "$@" ;;
deb) check_deb "$@" ;;
*) fail "unknown mode $mode" ;;
esac
echo "ok"
