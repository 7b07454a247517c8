#!/usr/bin/env bash
# Latency of inputrelay on wlroots next to its path's floor, in one run on a
# private sway (headless): prints the rows of the results table.
#
# Usage: bench/wlroots.sh BUILD [COUNT]   (BUILD holds inputrelay,
#        bench/bench-wlroots-latency and bench/bench-wlroots-floor; COUNT
#        samples per series, default 1000)
set -euo pipefail
build=$(cd "$1" && pwd)
count=${2:-1000}
tmp=$(mktemp -d)
sway_pid=""
cleanup() {
    if [ -n "$sway_pid" ]; then
        kill "$sway_pid" 2>/dev/null || true
        wait "$sway_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
chmod 755 "$tmp"
. "$(dirname "$0")/../test/wayland/sway.sh"
run_sway "$tmp" || { echo "sway could not start:" >&2; cat "$tmp/sway.log" >&2; exit 1; }
unset DISPLAY
"$build/bench/bench-wlroots-latency" "$build/inputrelay" "$build/bench/bench-wlroots-floor" "$count"
