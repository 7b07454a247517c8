#!/usr/bin/env bash
# Latency and idle CPU of inputrelay.exe under wine. Builds build-windows/
# (as scripts/test-windows.sh does), starts a private Xvfb and wine prefix,
# runs build-windows/bench-windows-latency.exe, and writes
# bench/windows/results.md and the Windows section of bench/README.md.
# BENCH_SAMPLES (default 1000) and BENCH_IDLE_SECONDS (60) change the sizes.
set -euo pipefail
cd "$(dirname "$0")/../.."
samples=${BENCH_SAMPLES:-1000}
idle=${BENCH_IDLE_SECONDS:-60}
began=$(date +%s)
bash scripts/install-deps.sh $(cat scripts/packages.txt)
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-windows -j"$(nproc)" >/dev/null
source scripts/wine-env.sh

# Processor time of every thread of a process, in nanoseconds.
cpu_ns() {
  local total=0 ns rest
  for stat in /proc/"$1"/task/*/schedstat; do
    read -r ns rest <"$stat" && total=$((total + ns))
  done
  echo "$total"
}
# This prefix's wineserver: its working directory is named after the
# prefix's device and inode.
server_dir=$(printf 'server-%x-%x' "$(stat -c %d "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
wine_server() {
  for pid in $(pgrep -x wineserver64 || pgrep -x wineserver); do
    [[ "$(readlink /proc/"$pid"/cwd)" == */"$server_dir" ]] && echo "$pid" && return
  done
}

raw=build-windows/bench-windows.tsv
load=$(cut -d' ' -f1-3 /proc/loadavg)
wine build-windows/bench-windows-latency.exe "$samples" "$idle" </dev/null | while IFS= read -r line; do
  line=${line%$'\r'}
  case "$line" in
    idle-begin)
      relay=$(pgrep -f 'inputrelay.exe 0 0 1280 800' | head -1)
      floor=$(pgrep -f 'bench-windows-floor.exe idle' | head -1)
      server=$(wine_server)
      relay0=$(cpu_ns "$relay"); floor0=$(cpu_ns "$floor"); server0=$(cpu_ns "$server"); start=$(date +%s%N) ;;
    idle-end)
      relay1=$(cpu_ns "$relay"); floor1=$(cpu_ns "$floor"); server1=$(cpu_ns "$server"); end=$(date +%s%N)
      printf 'idle\t%s\t%s\t%s\t%s\n' $((end - start)) $((relay1 - relay0)) $((server1 - server0)) \
        $((floor1 - floor0)) ;;
    *) printf '%s\n' "$line" ;;
  esac
done >"$raw"

table=$(awk -F'\t' -v samples="$samples" -v idle="$idle" '
  function ms(v) { return v < 1 ? sprintf("%.0f µs", v * 1000) : sprintf("%.2f ms", v) }
  $1 == "series" { next }
  $1 == "idle" {
    wall = $2 / 1e9
    printf "| Idle CPU: inputrelay.exe, heartbeat every 500 ms for %d s | %.4f%% of a core (%.1f ms in %.1f s) | < 0.1%% | %s |\n", \
      idle, 100 * $3 / $2, $3 / 1e6, wall, (100 * $3 / $2 < 0.1 ? "yes" : "no")
    printf "| Idle CPU: floor, a bare loop of 100 ms waits over the same time (reference) | %.4f%% of a core |  |  |\n", 100 * $5 / $2
    printf "| Idle CPU: wineserver over the same time, on behalf of every wine process | %.4f%% of a core |  |  |\n", 100 * $4 / $2
    next
  }
  {
    p50[$1] = $3; p99[$1] = $4
    target = ($1 ~ /^inputrelay/) ? "p99 < 1 ms" : ""
    met = target == "" ? "" : ($4 < 1 ? "yes" : "no")
    printf "| Latency: %s (%d samples) | p50 %s, p99 %s, max %s%s | %s | %s |\n", $1, $2, ms($3), ms($4), ms($5), \
      ($6 > 0 ? ", " $6 " lost" : ""), target, met
  }
  END {
    f = "floor: write to hook, ReadFile and SendInput"; r = "inputrelay: write to hook, pointer move"
    printf "| Latency: inputrelay pointer move less the floor | p50 %+.0f µs, p99 %+.0f µs |  |  |\n", \
      (p50[r] - p50[f]) * 1000, (p99[r] - p99[f]) * 1000
  }' "$raw")

results="Run on $(date -u '+%Y-%m-%d %H:%M') UTC by \`bash bench/windows/run.sh\` in $(( $(date +%s) - began )) s.

| Machine | |
|---|---|
| CPU | $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //') |
| Cores | $(nproc) |
| Wine | $(wine --version 2>/dev/null | head -1) |
| Compiler | $(x86_64-w64-mingw32-g++-posix --version | head -1) |
| Load average at start | $load |

| Measurement | Result | Target | Met |
|---|---|---|---|
$table"

printf '# Benchmark results under wine\n\nWritten by `bash bench/windows/run.sh`; what each row means is in [../README.md](../README.md#windows-under-wine).\n\n%s\n' "$results" >bench/windows/results.md
# The Windows section of bench/README.md, between its two markers.
printf '%s\n' "$results" >build-windows/bench-windows-results.md
awk -v results=build-windows/bench-windows-results.md '
    /^<!-- windows results: begin -->$/ { print; while ((getline line < results) > 0) print line; skipping = 1; next }
    /^<!-- windows results: end -->$/ { skipping = 0 }
    !skipping { print }
' bench/README.md >build-windows/bench-readme.md
cp build-windows/bench-readme.md bench/README.md
cat bench/windows/results.md
