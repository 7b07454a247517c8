#!/usr/bin/env bash
# Installs what the build and the tests need, then runs every test twice: in a
# plain build (build/) and in one with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/), where any finding or leak fails the
# test that met it. Both runs include the unit and recording tests and the
# end-to-end tests on a private Xvfb and on a private sway (headless). Then
# the Node client and the remote viewer run against the plain build, and the
# Windows build is cross-built and tested under wine. Last, the fuzzer runs
# for a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh $(cat scripts/packages.txt)
# GNOME's portal backend recommends gnome-shell, and KDE's portal backend and
# KWin recommend much of Plasma, which their tests do not need.
bash scripts/install-deps.sh --no-install-recommends xdg-desktop-portal-gnome kwin-wayland xdg-desktop-portal-kde \
  qtwayland5 qdbus-qt5

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j2
bash scripts/test-node.sh build
bash scripts/test-windows.sh

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DINPUTRELAY_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j"$(nproc)"
ctest --test-dir build-asan --output-on-failure -j2

bash scripts/fuzz.sh 60
