#!/usr/bin/env bash
# Measures inputrelay and writes the results: latency on a private Xvfb next
# to xdotool, latency on a private sway next to the floor of its path, throughput next to the floor of its reading rule and cat (both
# with the relay's standard input on a pipe and on a Unix socketpair, as Node
# gives a child), idle CPU and peak memory. Installs what it needs, builds Release into
# build-bench, prints the results table and writes bench/results.md,
# bench/latency.png and the results section of bench/README.md. The raw
# figures stay in build-bench/bench-results. See bench/README.md.
#
# BENCH_SAMPLES (default 1000) latency samples per series, BENCH_RUNS
# (default 3) throughput runs per reader and latency runs of the relays, and
# BENCH_IDLE_SECONDS (default 60) shorten or lengthen a run.
set -euo pipefail
cd "$(dirname "$0")/.."
began=$(date +%s)

bash scripts/install-deps.sh cmake g++ make nlohmann-json3-dev libgtest-dev libx11-dev libxtst-dev libx11-xcb-dev libxcb-xkb-dev \
    pkg-config libwayland-dev wayland-protocols libxkbcommon-dev libxkbcommon-x11-dev libsystemd-dev libpipewire-0.3-dev libinput-dev libudev-dev sway \
    xvfb xdotool libbenchmark-dev gnuplot-nox

build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target inputrelay inputrelay-record relay_bench \
    bench-floor bench-bytewise bench-stream bench-throughput bench-idle bench-latency bench-wlroots-latency bench-wlroots-floor >/dev/null
bin=$build/bench
out=$build/bench-results
rm -rf "$out"
mkdir -p "$out"

tmp=$(mktemp -d)
xvfb_pid=""
cleanup() {
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

# A private X server on a display number it picks itself. -noreset keeps it
# from resetting when its last client leaves, between the measured programs.
: >"$tmp/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -noreset -nolisten tcp 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 200); do
    grep -q '^[0-9]' "$tmp/display" && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
done
if ! grep -q '^[0-9]' "$tmp/display"; then
    echo "Xvfb could not start:" >&2
    cat "$tmp/xvfb.log" >&2
    exit 1
fi
export DISPLAY=:$(head -n1 "$tmp/display")

load=$(cut -d' ' -f1-3 /proc/loadavg)
rows=$out/rows.md
echo "latency: inputrelay (pipe and socketpair) and xdotool on Xvfb..."
"$bin/bench-latency" "$build/inputrelay" "$out" "${BENCH_SAMPLES:-1000}" "${BENCH_RUNS:-3}" >>"$rows"
echo "throughput: pipe and socketpair..."
"$bin/bench-stream" 100000 >"$out/stream.jsonl"
"$bin/bench-throughput" "$out/stream.jsonl" "$build/inputrelay-record" "$bin/bench-floor" "$bin/bench-bytewise" \
    "$out" "${BENCH_RUNS:-3}" >>"$rows"
echo "idle, ${BENCH_IDLE_SECONDS:-60} s..."
"$bin/bench-idle" "${BENCH_IDLE_SECONDS:-60}" --floor "$bin/bench-floor" \
    "$build/inputrelay-record" "$build/inputrelay" >>"$rows"
echo "latency on wlroots: inputrelay and its floor on sway..."
bash bench/wlroots.sh "$build" "${BENCH_SAMPLES:-1000}" >>"$rows"
gnuplot -e "dir='$out'; output='bench/latency.png'" bench/latency.gp

package() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo "not installed"; }
{
    echo "Run on $(date -u '+%Y-%m-%d %H:%M UTC') by \`bash scripts/bench.sh\` in $(( $(date +%s) - began )) s."
    echo
    echo "| Machine | |"
    echo "|---|---|"
    echo "| CPU | $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//') |"
    echo "| Cores | $(nproc) |"
    echo "| Kernel | $(uname -sr) |"
    echo "| System | Debian $(cat /etc/debian_version) |"
    echo "| Compiler | $(g++ --version | head -n1) |"
    echo "| Xvfb, xdotool | $(package xvfb), $(package xdotool) |"
    echo "| sway | $(package sway) |"
    echo "| Load average at start | $load |"
    echo
    echo "| Measurement | Result | Target | Met |"
    echo "|---|---|---|---|"
    cat "$rows"
    echo
    echo "![Latency distributions](latency.png)"
} >"$tmp/results"
# The uinput section comes from the QEMU guest of ctest -L uinput, not from
# this script: it is kept as it is.
uinput=$(sed -n '/^## uinput/,$p' bench/results.md 2>/dev/null)
{
    echo "# Benchmark results"
    echo
    echo "Written by \`bash scripts/bench.sh\`; what each row means is in [README.md](README.md)."
    echo
    cat "$tmp/results"
    [ -z "$uinput" ] || printf '\n%s\n' "$uinput"
} >bench/results.md

# The results section of bench/README.md, between its two markers.
awk -v results="$tmp/results" '
    /^<!-- results: begin -->$/ { print; while ((getline line < results) > 0) print line; skipping = 1; next }
    /^<!-- results: end -->$/ { skipping = 0 }
    !skipping { print }
' bench/README.md >"$tmp/readme"
cp "$tmp/readme" bench/README.md

cat "$tmp/results"
echo
echo "Written: bench/results.md, bench/latency.png, bench/README.md (results); raw figures in $out"
