#!/usr/bin/env bash
# inputrelay at work, on a fresh Debian machine:
#
#   scripts/demo.sh
#
# Installs what is missing, builds the product alone in build-demo/, starts a
# private X server (unless DISPLAY is already set: then the demo runs on that
# display), opens an xterm and drives build-demo/inputrelay as a parent
# process would: the ready line,
# heartbeats, a drag, a double click, a sentence typed with Shift, a scroll,
# then stop. Prints what the X server saw, recorded by an independent client,
# and saves a screenshot.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
root=$PWD

# What the product and the demo need; the tests' packages are not among them.
echo "== Checking packages"
scripts/install-deps.sh cmake g++ make pkg-config libx11-dev libxtst-dev libx11-xcb-dev libxcb-xkb-dev \
    libwayland-dev wayland-protocols libxkbcommon-dev libxkbcommon-x11-dev libsystemd-dev libpipewire-0.3-dev \
    xvfb xterm xfonts-base fonts-dejavu-core imagemagick

echo "== Building"
build=$root/build-demo
cmake -S . -B "$build" -DBUILD_TESTING=OFF
cmake --build "$build" -j"$(nproc)" --target inputrelay e2e-observer
relay=$build/inputrelay
observer=$build/test/e2e/e2e-observer

work=$build/demo
rm -rf "$work"
mkdir -p "$work"
pids=()
cleanup() {
    exec 5>&- 2>/dev/null || true
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

wait_for() { # seconds, then a command that must succeed
    local tries=$(( $1 * 20 ))
    shift
    until "$@"; do
        (( tries-- > 0 )) || return 1
        sleep 0.05
    done
}

if [ -z "${DISPLAY:-}" ]; then
    echo "== Starting a private X server"
    Xvfb -displayfd 3 -screen 0 1024x640x24 -noreset -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    wait_for 10 grep -q '^[0-9]' "$work/display" || { cat "$work/xvfb.log"; exit 1; }
    export DISPLAY=:$(head -n1 "$work/display")
else
    echo "== Using the display $DISPLAY: the demo types into an xterm there; keep hands off for a few seconds"
fi

[ "$("$relay" --probe)" = '{"available":true}' ] || { echo "inputrelay cannot post input on $DISPLAY (no XTEST)"; exit 1; }

echo "== Recording what the X server sees"
"$observer" >"$work/seen.txt" 2>"$work/observer.err" &
pids+=($!)
wait_for 10 grep -qx ready "$work/seen.txt"

echo "== Opening an xterm"
rows=16
cols=64
xterm -geometry "${cols}x${rows}+60+60" -fa Monospace -fs 14 -bg white -fg black -T "inputrelay demo" \
    -e bash -c '
        echo "$WINDOWID" >"$1"
        for i in $(seq 1 20); do echo "scrollback line $i"; done
        echo "inputrelay demo: this window gets input only from inputrelay."
        echo "A drag selects this line, a double click the next word:"
        echo "    relayed"
        exec cat' demo "$work/windowid" &
pids+=($!)
wait_for 10 test -s "$work/windowid"
sleep 1 # let the window map and draw

read -r sx sy sw sh < <("$observer" --geometry)
read -r wx wy ww wh < <("$observer" --geometry "$(cat "$work/windowid")")

# The display rectangle goes on the command line; positions go as fractions of
# it. cell COL ROW prints the fractions of the centre of a character cell.
cell() {
    awk -v c="$1" -v r="$2" -v wx="$wx" -v wy="$wy" -v ww="$ww" -v wh="$wh" -v cols="$cols" -v rows="$rows" \
        -v sx="$sx" -v sy="$sy" -v sw="$sw" -v sh="$sh" 'BEGIN {
            x = wx + 2 + (c + 0.5) * (ww - 4) / cols
            y = wy + 2 + (r + 0.5) * (wh - 4) / rows
            printf "%.6f %.6f\n", (x - sx) / (sw - 1), (y - sy) / (sh - 1)
        }'
}

echo "== Relaying (display rectangle $sx $sy $sw $sh, xterm at $wx $wy)"
mkfifo "$work/in"
"$relay" "$sx" "$sy" "$sw" "$sh" <"$work/in" >"$work/out" &
relay_pid=$!
pids+=($relay_pid)
exec 5>"$work/in"
wait_for 10 grep -qx '{"ready":true}' "$work/out"
echo "inputrelay: $(cat "$work/out")"

send() { printf '%s\n' "$1" >&5; sleep "${2:-0.03}"; }
pointer() { # COL ROW BUTTON ACTION
    local fx fy
    read -r fx fy < <(cell "$1" "$2")
    send "{\"kind\":\"pointer\",\"x\":$fx,\"y\":$fy,\"button\":$3,\"action\":\"$4\"}"
}
key() { send "{\"kind\":\"key\",\"code\":\"$1\",\"down\":$2}"; }
heartbeat() { send '{"kind":"heartbeat"}' "${1:-0.5}"; }
type_text() {
    local text=$1 i ch code shift
    for (( i = 0; i < ${#text}; ++i )); do
        ch=${text:i:1} shift=false
        case $ch in
        [a-z]) code=Key${ch^^} ;;
        [A-Z]) code=Key$ch shift=true ;;
        [0-9]) code=Digit$ch ;;
        ' ') code=Space ;;
        ',') code=Comma ;;
        '.') code=Period ;;
        '!') code=Digit1 shift=true ;;
        '?') code=Slash shift=true ;;
        *) continue ;;
        esac
        if $shift; then key ShiftLeft true; fi
        key "$code" true
        key "$code" false
        if $shift; then key ShiftLeft false; fi
    done
}

heartbeat
# A drag along the second line of the text.
pointer 0 13 0 move
pointer 0 13 0 down
for col in 8 16 24 32 40 48 56; do pointer "$col" 13 0 move; done
pointer 56 13 0 up
heartbeat
# A double click on a word.
pointer 6 14 0 down
pointer 6 14 0 up
pointer 6 14 0 down
pointer 6 14 0 up
heartbeat
# A sentence typed with Shift, where cat echoes it back.
pointer 30 8 0 move
type_text "Hello, World! Typed by inputrelay."
key Enter true
key Enter false
heartbeat
# Scroll back two clicks, then down again.
send '{"kind":"wheel","dx":0,"dy":-60}' 0.3
send '{"kind":"wheel","dx":0,"dy":-60}' 0.6
send '{"kind":"wheel","dx":0,"dy":60}' 0.3
send '{"kind":"wheel","dx":0,"dy":60}' 0.3
send '{"kind":"stop"}' 0
wait_for 10 bash -c "! kill -0 $relay_pid 2>/dev/null"
wait "$relay_pid" && echo "inputrelay: exited with status 0"
exec 5>&-
sleep 0.5 # let the xterm draw

"$observer" --mark 0 0
wait_for 10 grep -qx 'motion 0 0' "$work/seen.txt"
echo "== What the X server saw (keycodes and X buttons; state is the core modifier/button mask)"
sed -n '/^ready$/,/^motion 0 0$/p' "$work/seen.txt" | sed '1d;$d' | tee "$work/events.txt"

import -window root "$work/screenshot.png"
echo "== Screenshot: $work/screenshot.png"
echo "== Event record: $work/events.txt"
