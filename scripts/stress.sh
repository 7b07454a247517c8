#!/usr/bin/env bash
# The test command on a busy machine: runs scripts/test.sh while stress-ng
# keeps one CPU hog on each core, RUNS times in a row (default 3), and stops
# at the first run that fails. Each run's time and result are printed, and
# its output kept in stress-N.log (in the current directory).
#
#   scripts/stress.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
bash scripts/install-deps.sh stress-ng

stress-ng --cpu "$(nproc)" --quiet &
hogs=$!
trap 'kill "$hogs" 2>/dev/null; wait "$hogs" 2>/dev/null || true' EXIT

for run in $(seq "$runs"); do
    began=$(date +%s)
    if bash scripts/test.sh >"stress-$run.log" 2>&1; then result=passed; else result=failed; fi
    echo "run $run of $runs: $result in $(( $(date +%s) - began )) s, load $(cut -d' ' -f1-3 /proc/loadavg)"
    if [ $result = failed ]; then
        grep -E 'Failed|\*\*\*|not ok' "stress-$run.log" | head -40 || true
        exit 1
    fi
done
