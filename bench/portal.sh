#!/usr/bin/env bash
# Latency of inputrelay on the remote-desktop portal next to its path's floor,
# in one run on a private GNOME session (mutter headless, one 1024x768
# monitor): prints the rows of the results table.
#
# Usage: bench/portal.sh BUILD [COUNT]   (BUILD holds inputrelay,
#        bench/bench-portal-latency and the Wayland test programs; COUNT
#        samples per series, default 300)
set -euo pipefail
build=$(cd "$1" && pwd)
count=${2:-300}
tmp=$(mktemp -d)
. "$(dirname "$0")/../test/wayland/gnome.sh"
cleanup() {
    stop_gnome
    rm -rf "$tmp"
}
trap cleanup EXIT
start_gnome "$tmp" 1024x768 || { cat "$tmp/why" >&2; exit 1; }
start_portal "$tmp" || { cat "$tmp/why" >&2; exit 1; }
"$build/bench/bench-portal-latency" "$build/inputrelay" "$build/test/wayland/wayland-observer" \
    "$build/test/wayland/mutter-pointer" "$count"
