#!/usr/bin/env bash
# Builds the Windows program with mingw-w64 (build-windows/, cmake/mingw-w64.cmake)
# and runs its tests under wine: the unit suite on the recording platform, the
# Windows platform's own tests, and the end-to-end cases, in which a Windows
# parent drives inputrelay.exe through pipes made by CreatePipe and watches
# the input with low-level hooks. Wine gets a private prefix inside the build
# directory and a private Xvfb display.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh $(cat scripts/packages.txt)

cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-windows -j"$(nproc)"

source scripts/wine-env.sh
ctest --test-dir build-windows --output-on-failure
