#!/usr/bin/env bash
# Instruction counts per message, which stay the same from run to run on a
# busy machine where timings do not: inputrelay-record (descriptor 3 closed)
# and bench-floor under callgrind, fed the first 10,000 messages of the
# benchmark stream through a pipe. A run on a lone stop is subtracted from the
# relay's total to leave out start-up. Prints instructions per message for
# both and the relay's costliest functions, inclusive and self; the callgrind
# files stay in build-prof/profile for callgrind_annotate.
#
# Usage: bash bench/profile.sh [MESSAGES]
set -euo pipefail
cd "$(dirname "$0")/.."
messages=${1:-10000}
bash scripts/install-deps.sh cmake g++ make nlohmann-json3-dev libgtest-dev libx11-dev libxtst-dev valgrind

build=build-prof
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG -g" >/dev/null
cmake --build "$build" -j"$(nproc)" --target inputrelay-record bench-floor bench-stream >/dev/null
out=$build/profile
rm -rf "$out"
mkdir -p "$out"
"$build/bench/bench-stream" "$messages" >"$out/stream.jsonl"

# instructions NAME INPUT COMMAND...: runs COMMAND under callgrind with INPUT
# piped to it and descriptor 3 closed, and prints the instructions counted.
instructions() {
    local name=$1 input=$2
    shift 2
    cat "$input" | valgrind --tool=callgrind --callgrind-out-file="$out/$name.out" "$@" 3>&- >/dev/null 2>"$out/$name.log"
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$out/$name.log"
}

echo '{"kind":"stop"}' >"$out/stop.jsonl"
start=$(instructions start "$out/stop.jsonl" "$build/inputrelay-record" 0 0 1920 1080)
relay=$(instructions relay "$out/stream.jsonl" "$build/inputrelay-record" 0 0 1920 1080)
floor=$(instructions floor "$out/stream.jsonl" "$build/bench/bench-floor")
awk -v n="$messages" -v start="$start" -v relay="$relay" -v floor="$floor" 'BEGIN {
    printf "inputrelay-record: %.0f instructions per message (%d in all, %d of them start-up)\n", (relay - start) / n, relay, start
    printf "bench-floor:       %.0f instructions per message\n", floor / n
}'
echo
echo "inputrelay-record, inclusive:"
callgrind_annotate --inclusive=yes "$out/relay.out" | sed -n '/file:function/,$p' | sed -n '3,30p' | cut -c1-160
echo
echo "inputrelay-record, self:"
callgrind_annotate "$out/relay.out" | sed -n '/file:function/,$p' | sed -n '3,20p' | cut -c1-160
