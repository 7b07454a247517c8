#!/usr/bin/env bash
# The compiler launcher of the macOS build check (see check.cmake): compiles
# one file of the project as the macOS build compiles it, on Linux.
#
# The compiler sees the system as macOS would show it: __APPLE__ and __MACH__
# defined, __linux__ not. Apple's frameworks are our own declarations in
# include/, written from Apple's documentation with the shapes its SDK gives
# C++. Headers and calls that macOS lacks are refused: a header that exists
# only on Linux is a file in include/ that stops the compile, and shim.h makes
# the names glibc offers beyond what Darwin has unusable. Any warning is an
# error.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
project=$(cd "$here/../.." && pwd)

args=()
source=""
skip=0
for arg in "$@"; do
    if (( skip )); then skip=0; continue; fi
    case $arg in
    # Apple's compiler options, which a Linux compiler does not take.
    -arch | -isysroot | -framework) skip=1 ;;
    -mmacosx-version-min=* | -F*) ;;
    *)
        [[ $arg == *.cpp ]] && source=$arg
        args+=("$arg")
        ;;
    esac
done
# Only the project's own files: not CMake's probes, nor a library fetched
# into a build directory.
[[ $source == "$project"/* && $source != */_deps/* && $source != */CMakeFiles/* ]] || exec "${args[@]}"
# The file is checked, not compiled: the build goes on with an empty object.
object=""
for (( i = 0; i < ${#args[@]}; ++i )); do
    [ "${args[i]}" = "-o" ] && object=${args[i + 1]}
done
"${args[@]}" -fsyntax-only -Werror \
    -D__APPLE__=1 -D__MACH__=1 -U__linux__ -U__linux -Ulinux -U__gnu_linux__ -D_DARWIN_C_SOURCE \
    -isystem "$here/include" -include "$here/shim.h"
"${args[0]}" -x c++ -c /dev/null -o "$object"
