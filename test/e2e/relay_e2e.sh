#!/usr/bin/env bash
# End-to-end checks of inputrelay against a real X server.
#
# Usage: relay_e2e.sh INPUTRELAY OBSERVER CASE
#
# Each run starts its own Xvfb on a display number the server picks itself
# (-displayfd), so runs may go in parallel. The server runs with -noreset:
# without it, it resets when its last client leaves, which lifts all held
# input and would hide a relay that never released it. What the server saw is
# read from OBSERVER, an independent client recording every device event
# through the RECORD extension. Exit 77 (skipped) only when Xvfb cannot start.
set -u
trap '' PIPE

relay=$1
observer=$2
case_name=$3

tmp=$(mktemp -d)
pids=()
cleanup() {
    exec 5>&- 2>/dev/null
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
    echo "FAIL ($case_name): $*"
    for log in seen out err; do
        [ -s "$tmp/$log" ] && { echo "--- $log"; cat "$tmp/$log"; }
    done
    exit 1
}

# Waits up to $2 seconds for the file $1 to contain a line matching $3.
wait_for_line() {
    local file=$1 seconds=$2 pattern=$3 tries
    tries=$(( seconds * 20 ))
    while (( tries-- > 0 )); do
        grep -qx -- "$pattern" "$file" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

# Starts an Xvfb with the extra options given; sets DISPLAY.
start_server() {
    if ! command -v Xvfb >/dev/null; then
        echo "SKIP: Xvfb is not installed"
        exit 77
    fi
    local fdfile=$tmp/displayfd.$RANDOM
    : >"$fdfile"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -noreset -nolisten tcp "$@" 3>"$fdfile" >"$tmp/xvfb.log" 2>&1 &
    pids+=($!)
    local pid=$! tries=200
    while (( tries-- > 0 )) && ! grep -q '^[0-9]' "$fdfile"; do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    if ! grep -q '^[0-9]' "$fdfile"; then
        echo "SKIP: Xvfb could not start:"
        cat "$tmp/xvfb.log"
        exit 77
    fi
    export DISPLAY=:$(head -n1 "$fdfile")
}

start_observer() {
    "$observer" >"$tmp/seen" 2>"$tmp/observer.err" &
    pids+=($!)
    wait_for_line "$tmp/seen" 10 ready || fail "observer did not start: $(cat "$tmp/observer.err")"
}

# Starts a relay on the rectangle given (default 300 200 801 401: fraction f
# of the width lands at 300 + 800 f, of the height at 200 + 400 f) and waits
# for its ready line. Messages go in through descriptor 5.
start_relay() {
    local rect=("$@")
    (( ${#rect[@]} )) || rect=(300 200 801 401)
    rm -f "$tmp/in"
    mkfifo "$tmp/in"
    "$relay" "${rect[@]}" <"$tmp/in" >"$tmp/out" 2>"$tmp/err" &
    relay_pid=$!
    pids+=($relay_pid)
    exec 5>"$tmp/in"
    wait_for_line "$tmp/out" 10 '{"ready":true}' || fail "no ready line"
}

send() { printf '%s\n' "$@" >&5; }

pointer() { send "{\"kind\":\"pointer\",\"x\":$1,\"y\":$2,\"button\":$3,\"action\":\"$4\"}"; }
key() { send "{\"kind\":\"key\",\"code\":\"$1\",\"down\":$2}"; }
wheel() { send "{\"kind\":\"wheel\",\"dx\":$1,\"dy\":$2}"; }

# Keeps the relay alive for about $1 milliseconds with heartbeats.
hold() {
    local left=$1
    while (( left > 0 )); do
        sleep 0.4
        send '{"kind":"heartbeat"}'
        left=$(( left - 400 ))
    done
}

# Waits up to $1 seconds for the relay to exit; it must exit with status 0.
wait_exit() {
    local tries=$(( $1 * 20 ))
    while (( tries-- > 0 )) && kill -0 "$relay_pid" 2>/dev/null; do sleep 0.05; done
    kill -0 "$relay_pid" 2>/dev/null && fail "relay still running after $1 s"
    wait "$relay_pid"
    local status=$?
    exec 5>&-
    (( status == 0 )) || fail "relay exited with status $status"
    [ -s "$tmp/err" ] && fail "relay wrote to standard error"
    [ "$(cat "$tmp/out")" = '{"ready":true}' ] || fail "unexpected output: $(cat "$tmp/out")"
}

# Ends the record with a sentinel motion and leaves in $tmp/events what the
# server saw between the observer's start and the sentinel.
settle() {
    "$observer" --mark 1 1 || fail "cannot place the sentinel"
    wait_for_line "$tmp/seen" 10 'motion 1 1' || fail "sentinel never seen"
    sed -n '/^ready$/,/^motion 1 1$/p' "$tmp/seen" | sed '1d;$d' >"$tmp/events"
}

expect_events() {
    local expected
    expected=$(cat)
    diff <(echo "$expected") "$tmp/events" >"$tmp/diff" ||
        fail "the server saw other events (< expected, > seen):
$(cat "$tmp/diff")"
}

expect_nothing_held() {
    local state
    state=$("$observer" --state)
    grep -qx 'down' <<<"$state" || fail "keys still down: $(sed -n 1p <<<"$state")"
    grep -qx 'mask 0x0' <<<"$state" || fail "buttons or modifiers still held: $(sed -n 2p <<<"$state")"
}

repeat_setting() { "$observer" --state | sed -n 3p; }

case_probe() {
    start_server
    [ "$("$relay" --probe)" = '{"available":true}' ] || fail "--probe with XTEST"
    [ "$("$relay" --request-access)" = '{"available":true}' ] || fail "--request-access with XTEST"
    [ "$(env -u DISPLAY "$relay" --probe)" = '{"available":false}' ] || fail "--probe without a display"
    local out status
    out=$(env -u DISPLAY "$relay" 0 0 800 600 </dev/null)
    status=$?
    (( status == 3 )) && [ -z "$out" ] || fail "relay without a display: status $status, output '$out'"
    # A server without XTEST offers no way to post input.
    start_server -extension XTEST
    [ "$("$relay" --probe)" = '{"available":false}' ] || fail "--probe without XTEST"
    out=$("$relay" 0 0 800 600 </dev/null)
    status=$?
    (( status == 3 )) && [ -z "$out" ] || fail "relay without XTEST: status $status, output '$out'"
}

case_pointer() {
    start_server
    start_observer
    start_relay
    pointer 0.5 0.25 0 move
    pointer 0 0 0 move
    pointer 1 1 0 move
    pointer 0.0018 0.0019 0 move # 301.44, 200.76
    pointer 0.0019 0.0011 0 move # 301.52, 200.44
    send '{"kind":"stop"}'
    wait_exit 10
    settle
    expect_events <<'EOF'
motion 700 300
motion 300 200
motion 1100 600
motion 301 201
motion 302 200
EOF
}

case_buttons() {
    start_server
    start_observer
    start_relay
    # Left drag.
    pointer 0.5 0.5 0 down
    pointer 0.6 0.5 0 move
    pointer 0.7 0.75 0 move
    pointer 0.7 0.75 0 up
    # Right drag.
    pointer 0.25 0.25 2 down
    pointer 0.3 0.3 2 move
    pointer 0.3 0.3 2 up
    # Middle click.
    pointer 0.5 0.5 1 down
    pointer 0.5 0.5 1 up
    # Double click.
    pointer 0.1 0.1 0 down
    pointer 0.1 0.1 0 up
    pointer 0.1 0.1 0 down
    pointer 0.1 0.1 0 up
    send '{"kind":"stop"}'
    wait_exit 10
    settle
    expect_events <<'EOF'
motion 700 400
press button 1 state 0x0
motion 780 400
motion 860 500
motion 860 500
release button 1 state 0x100
motion 500 300
press button 3 state 0x0
motion 540 320
motion 540 320
release button 3 state 0x400
motion 700 400
press button 2 state 0x0
motion 700 400
release button 2 state 0x200
motion 380 240
press button 1 state 0x0
motion 380 240
release button 1 state 0x100
motion 380 240
press button 1 state 0x0
motion 380 240
release button 1 state 0x100
EOF
    expect_nothing_held
}

case_modifiers() {
    start_server
    start_observer
    start_relay
    local expected="" name keycode mask
    # name, X keycode, core modifier mask
    while read -r name keycode mask; do
        key "$name" true
        key KeyA true
        key KeyA false
        pointer 0.5 0.5 0 down
        pointer 0.5 0.5 0 up
        key "$name" false
        expected+="key press $keycode state 0x0
key press 38 state $mask
key release 38 state $mask
motion 700 400
press button 1 state $mask
motion 700 400
release button 1 state $(printf '0x%x' $(( mask | 0x100 )))
key release $keycode state $mask
"
    done <<'EOF'
ShiftLeft 50 0x1
ShiftRight 62 0x1
ControlLeft 37 0x4
ControlRight 105 0x4
AltLeft 64 0x8
AltRight 108 0x8
MetaLeft 133 0x40
MetaRight 134 0x40
EOF
    # All four at once.
    key ShiftLeft true
    key ControlLeft true
    key AltLeft true
    key MetaLeft true
    key KeyA true
    key KeyA false
    key MetaLeft false
    key AltLeft false
    key ControlLeft false
    key ShiftLeft false
    send '{"kind":"stop"}'
    wait_exit 10
    settle
    expect_events <<EOF
${expected}key press 50 state 0x0
key press 37 state 0x1
key press 64 state 0x5
key press 133 state 0xd
key press 38 state 0x4d
key release 38 state 0x4d
key release 133 state 0x4d
key release 64 state 0xd
key release 37 state 0x5
key release 50 state 0x1
EOF
    expect_nothing_held
}

case_keymap() {
    start_server
    start_observer
    start_relay
    local name keycode expected=""
    while read -r name keycode; do
        key "$name" true
        key "$name" false
        expected+="key press $keycode
key release $keycode
"
    done <<'EOF'
KeyA 38
KeyS 39
KeyD 40
KeyF 41
KeyH 43
KeyG 42
KeyZ 52
KeyX 53
KeyC 54
KeyV 55
KeyB 56
KeyQ 24
KeyW 25
KeyE 26
KeyR 27
KeyY 29
KeyT 28
Digit1 10
Digit2 11
Digit3 12
Digit4 13
Digit6 15
Digit5 14
Equal 21
Digit9 18
Digit7 16
Minus 20
Digit8 17
Digit0 19
BracketRight 35
KeyO 32
KeyU 30
BracketLeft 34
KeyI 31
KeyP 33
Enter 36
KeyL 46
KeyJ 44
Quote 48
KeyK 45
Semicolon 47
Backslash 51
Comma 59
Slash 61
KeyN 57
KeyM 58
Period 60
Tab 23
Space 65
Backquote 49
Backspace 22
Escape 9
MetaRight 134
MetaLeft 133
ShiftLeft 50
AltLeft 64
ControlLeft 37
ShiftRight 62
AltRight 108
ControlRight 105
Home 110
PageUp 112
Delete 119
End 115
PageDown 117
ArrowLeft 113
ArrowRight 114
ArrowDown 116
ArrowUp 111
EOF
    send '{"kind":"stop"}'
    wait_exit 10
    settle
    sed -i 's/ state 0x[0-9a-f]*$//' "$tmp/events"
    expect_events <<<"${expected%$'\n'}"
    expect_nothing_held
}

case_repeat() {
    start_server
    start_observer
    # A key whose repeat the user has switched off stays so; the others
    # repeat again once released.
    "$observer" --repeat-off 39
    local before
    before=$(repeat_setting)
    grep -qw 39 <<<"$before" && ! grep -qw 38 <<<"$before" || fail "unexpected initial repeat setting: $before"
    start_relay
    key KeyA true
    key KeyS true
    hold 1600
    key KeyA false
    key KeyS false
    # Held over a second and released by the end of the relay.
    key KeyD true
    hold 1200
    send '{"kind":"stop"}'
    wait_exit 10
    settle
    expect_events <<'EOF'
key press 38 state 0x0
key press 39 state 0x0
key release 38 state 0x0
key release 39 state 0x0
key press 40 state 0x0
key release 40 state 0x0
EOF
    [ "$(repeat_setting)" = "$before" ] || fail "repeat setting changed: before '$before', after '$(repeat_setting)'"
}

case_wheel() {
    start_server
    start_observer
    start_relay
    pointer 0.25 0.75 0 move
    local i
    # 53 pixels make one click; what is left carries over, per axis.
    for i in 1 2 3 4 5; do wheel 0 10; done # 50 pixels down: nothing yet
    wheel 0 4                               # 54: one click down, 1 left over
    wheel 0 -100                            # -99: one click up, -46 left over
    wheel 52 0                              # 52 right: nothing yet
    pointer 0.25 0.75 0 move                # (marks the place in the record)
    wheel 1 0                               # 53: one click right
    wheel -60 0                             # -60: one click left, -7 left over
    wheel 0 100                             # 54: one click down
    send '{"kind":"stop"}'
    wait_exit 10
    settle
    expect_events <<'EOF'
motion 500 500
motion 500 500
press button 5 state 0x0
release button 5 state 0x1000
motion 500 500
press button 4 state 0x0
release button 4 state 0x800
motion 500 500
motion 500 500
press button 7 state 0x0
release button 7 state 0x0
motion 500 500
press button 6 state 0x0
release button 6 state 0x0
motion 500 500
press button 5 state 0x0
release button 5 state 0x1000
EOF
}

# Every end of a relay releases what it holds: Shift, A and the left button,
# in the middle of a drag.
case_end() {
    local cause=$1
    start_server
    start_observer
    start_relay
    key ShiftLeft true
    key KeyA true
    pointer 0.5 0.5 0 down
    pointer 0.6 0.6 0 move
    case $cause in
    stop) send '{"kind":"stop"}' ;;
    eof) exec 5>&- ;;
    silence) ;;
    partial) printf '{"kind":"heartbe' >&5 ;;
    rejected) key keya true ;;
    esac
    if [ "$cause" = silence ] || [ "$cause" = partial ]; then
        sleep 1
        kill -0 "$relay_pid" 2>/dev/null || fail "relay ended within a second of its last message"
    fi
    wait_exit 15
    settle
    head -n 5 "$tmp/events" >"$tmp/start"
    sed -n '6,7p' "$tmp/events" | sed 's/ state 0x[0-9a-f]*$//' | sort >"$tmp/keys"
    sed -n '8,$p' "$tmp/events" >"$tmp/buttons"
    diff - "$tmp/start" <<'EOF' >/dev/null || fail "unexpected start of the record"
key press 50 state 0x0
key press 38 state 0x1
motion 700 400
press button 1 state 0x1
motion 780 440
EOF
    diff - "$tmp/keys" <<'EOF' >/dev/null || fail "held keys not released first"
key release 38
key release 50
EOF
    diff - "$tmp/buttons" <<'EOF' >/dev/null || fail "held button not released where the pointer was"
motion 780 440
release button 1 state 0x100
EOF
    expect_nothing_held
}

# With standard output closed there is no ready line to see, but the relay
# still relays, ends by its rules and releases what it holds.
case_closed_output() {
    start_server
    start_observer
    mkfifo "$tmp/in"
    "$relay" 300 200 801 401 <"$tmp/in" >&- 2>"$tmp/err" &
    relay_pid=$!
    pids+=($relay_pid)
    exec 5>"$tmp/in"
    key ShiftLeft true
    pointer 0.5 0.5 0 down
    send '{"kind":"stop"}'
    local tries=200
    while (( tries-- > 0 )) && kill -0 "$relay_pid" 2>/dev/null; do sleep 0.05; done
    kill -0 "$relay_pid" 2>/dev/null && fail "relay still running after 10 s"
    wait "$relay_pid" || fail "relay exited with status $?"
    settle
    expect_events <<'EOF'
key press 50 state 0x0
motion 700 400
press button 1 state 0x1
key release 50 state 0x101
motion 700 400
release button 1 state 0x100
EOF
    expect_nothing_held
}

case $case_name in
probe | pointer | buttons | modifiers | keymap | repeat | wheel | closed_output) "case_$case_name" ;;
end-*) case_end "${case_name#end-}" ;;
*) fail "unknown case" ;;
esac
echo "PASS ($case_name)"
