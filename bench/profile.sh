#!/usr/bin/env bash
# Instruction counts per message, which stay the same from run to run on a
# busy machine where timings do not: inputrelay-record (descriptor 3 closed)
# and bench-floor under callgrind, fed the first 10,000 messages of the
# benchmark stream through a pipe, and inputrelay-record again through a Unix
# socketpair (bench-feed gives it one). A run on a lone stop is subtracted
# from the relay's total to leave out start-up. Prints instructions per
# message for each and the relay's costliest functions on a pipe, inclusive
# and self; the callgrind files stay in build-prof/profile for
# callgrind_annotate.
#
# Usage: bash bench/profile.sh [MESSAGES]
set -euo pipefail
cd "$(dirname "$0")/.."
messages=${1:-10000}
bash scripts/install-deps.sh cmake g++ make nlohmann-json3-dev libgtest-dev libx11-dev libxtst-dev libx11-xcb-dev libxcb-xkb-dev \
    pkg-config libwayland-dev wayland-protocols libxkbcommon-dev libxkbcommon-x11-dev libsystemd-dev libpipewire-0.3-dev libinput-dev libudev-dev valgrind

build=build-prof
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG -g" >/dev/null
cmake --build "$build" -j"$(nproc)" --target inputrelay-record bench-floor bench-stream bench-feed >/dev/null
out=$build/profile
rm -rf "$out"
mkdir -p "$out"
"$build/bench/bench-stream" "$messages" >"$out/stream.jsonl"

# instructions NAME CARRIER INPUT COMMAND...: runs COMMAND under callgrind
# with INPUT on its standard input through CARRIER (pipe or socket) and
# descriptor 3 closed, and prints the instructions counted. Valgrind's report
# goes to its standard error, opened on the log by a shell: with --log-file,
# valgrind's log is descriptor 3 in the program it runs, and
# inputrelay-record would record into it.
instructions() {
    local name=$1 carrier=$2 input=$3
    shift 3
    "$build/bench/bench-feed" "$carrier" "$input" /bin/sh -c 'log=$1; shift; exec "$@" 2>"$log"' sh "$out/$name.log" \
        valgrind --tool=callgrind --callgrind-out-file="$out/$name.out" "$@"
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$out/$name.log"
}

echo '{"kind":"stop"}' >"$out/stop.jsonl"
relay=("$build/inputrelay-record" 0 0 1920 1080)
start=$(instructions start pipe "$out/stop.jsonl" "${relay[@]}")
pipe=$(instructions relay pipe "$out/stream.jsonl" "${relay[@]}")
socketStart=$(instructions start-socket socket "$out/stop.jsonl" "${relay[@]}")
socket=$(instructions relay-socket socket "$out/stream.jsonl" "${relay[@]}")
floor=$(instructions floor pipe "$out/stream.jsonl" "$build/bench/bench-floor")
awk -v n="$messages" -v start="$start" -v pipe="$pipe" -v socketStart="$socketStart" -v socket="$socket" \
    -v floor="$floor" 'BEGIN {
    printf "inputrelay-record, pipe:       %.0f instructions per message (%d in all, %d of them start-up)\n", (pipe - start) / n, pipe, start
    printf "inputrelay-record, socketpair: %.0f instructions per message (%d in all, %d of them start-up)\n", (socket - socketStart) / n, socket, socketStart
    printf "bench-floor, pipe:             %.0f instructions per message\n", floor / n
}'
echo
echo "inputrelay-record, inclusive:"
callgrind_annotate --inclusive=yes "$out/relay.out" | sed -n '/file:function/,$p' | sed -n '3,30p' | cut -c1-160
echo
echo "inputrelay-record, self:"
callgrind_annotate "$out/relay.out" | sed -n '/file:function/,$p' | sed -n '3,20p' | cut -c1-160
