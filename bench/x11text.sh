#!/usr/bin/env bash
# Text on X11, side by side with xdotool: the same 10,000 characters (a fixed
# seed; letters of both cases, digits and punctuation of the us layout) typed
# into test/e2e's textsink on a private Xvfb, by inputrelay (messages of 50
# characters) and by `xdotool type --delay 0`. Prints each one's characters
# per second, from the first message to the client's reading of the last
# character, and whether the client read the text exactly: a tool that loses
# or changes characters loses. Then the relay's instructions per character
# under callgrind (the whole run less a run of a lone stop, over the
# characters), and those of its planner alone.
#
# Usage: bash bench/x11text.sh [BUILD]   (default build; needs inputrelay and
#        test/e2e/e2e-textsink built there, Xvfb, setxkbmap, xdotool, valgrind)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
relay=$build/inputrelay
sink=$build/test/e2e/e2e-textsink
out=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$out"' EXIT
export LC_ALL=C.UTF-8

Xvfb -displayfd 3 -screen 0 1280x800x24 -noreset -nolisten tcp 3>"$out/display" >/dev/null 2>&1 &
pids+=($!)
while ! grep -q '^[0-9]' "$out/display" 2>/dev/null; do sleep 0.05; done
export DISPLAY=:$(head -n1 "$out/display")
setxkbmap us

count=10000
text=$(awk -v n=$count 'BEGIN {
    srand(1)
    set = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:!?@#$%&*()[]{}<>/=+-_~|"
    for (i = 0; i < n; ++i) printf "%s", substr(set, int(rand() * length(set)) + 1, 1)
}')
for (( i = 0; i < count; i += 50 )); do printf '{"kind":"text","text":"%s"}\n' "${text:i:50}"; done >"$out/stream"
echo '{"kind":"stop"}' >>"$out/stream"

now() { date +%s%N; }

# Starts the client afresh; its text goes to $out/typed.
start_sink() {
    [ -n "${sink_pid:-}" ] && kill "$sink_pid" 2>/dev/null
    "$sink" >"$out/typed" &
    sink_pid=$!
    pids+=($sink_pid)
    while ! grep -qx ready "$out/typed" 2>/dev/null; do sleep 0.05; done
}

# Waits until the client has read $count characters or 30 s have passed
# without its text growing; prints the rate and the verdict for tool $1.
report() {
    local began=$2 last=-1 same=0 size ended read
    while :; do
        size=$(( $(wc -c <"$out/typed") - 6 ))
        (( size >= count )) && break
        if (( size == last )); then (( ++same > 600 )) && break; else same=0; fi
        last=$size
        sleep 0.05
    done
    ended=$(now)
    read=$(tail -n +2 "$out/typed")
    printf '%-28s %8.0f characters/s  %s\n' "$1" "$(echo "$count / (($ended - $began) / 1000000000)" | bc -l)" \
        "$([ "$read" = "$text" ] && echo exact || echo "NOT EXACT (${#read} characters read)")"
}

start_sink
began=$(now)
"$relay" --protocol 2 0 0 1280 800 <"$out/stream" >/dev/null
report "inputrelay" "$began"

start_sink
began=$(now)
xdotool type --delay 0 "$text"
report "xdotool type --delay 0" "$began"

if command -v valgrind >/dev/null; then
    # (The relay points its standard error at the null device once it opens
    # the display, so the count is read from callgrind's file.)
    instructions() {
        valgrind --tool=callgrind --callgrind-out-file="$out/$1.out" "$relay" --protocol 2 0 0 1280 800 \
            <"$2" >/dev/null 2>/dev/null
        sed -n 's/^summary: \([0-9]*\).*/\1/p' "$out/$1.out"
    }
    start_sink
    whole=$(instructions text "$out/stream")
    start_sink
    echo '{"kind":"stop"}' >"$out/stop"
    start=$(instructions stop "$out/stop")
    planner=$(callgrind_annotate --inclusive=yes "$out/text.out" 2>/dev/null |
        awk '/planStroke\(/ && !found { gsub(",", "", $1); print $1; found = 1 }')
    echo "inputrelay under callgrind: $(( (whole - start) / count )) instructions per character in all," \
        "$(( ${planner:-0} / count )) in the planner (planStroke, asked twice a character)"
fi
