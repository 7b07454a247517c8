#!/usr/bin/env bash
# End-to-end checks of inputrelay against a real X server.
#
# Usage: relay_e2e.sh INPUTRELAY OBSERVER CASE [PLUMBING [TEXTSINK]]
#
# Each run starts its own Xvfb on a display number the server picks itself
# (-displayfd), so runs may go in parallel. The server runs with -noreset:
# without it, it resets when its last client leaves, which lifts all held
# input and would hide a relay that never released it. What the server saw is
# read from OBSERVER, an independent client recording every device event
# through the RECORD extension. PLUMBING (test/e2e/plumbing.cpp) puts other
# connections around the relay: a delaying proxy, a full queue of pending
# connections, a parent that blocks SIGALRM, packet-style standard input.
# Exit 77 (skipped) only when Xvfb cannot start.
#
# A case may run two relays at once: r (0 or 1) names the one that start_relay,
# send and wait_exit act on, each with its own files and descriptor 5 + r.
set -u
trap '' PIPE

relay=$1
observer=$2
case_name=$3
plumbing=${4:-}
textsink=${5:-}

tmp=$(mktemp -d)
pids=()
relay_pids=()
r=0
# What start_relay runs the relay through, if anything (a plumbing mode).
launch=()
# Arguments before the rectangle (--protocol 2 for the text cases).
relay_options=()
# The relay writes nothing to standard error, and points descriptor 2 at the
# null device; a sanitizer's report goes to these files instead. A file
# means a finding: LeakSanitizer would otherwise write one with just the
# table of suppressed leaks, for a probe whose connection is lost in the
# middle of the open (lsan.supp).
export ASAN_OPTIONS=log_path=$tmp/asan UBSAN_OPTIONS=log_path=$tmp/ubsan
export LSAN_OPTIONS=suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp:print_suppressions=0
cleanup() {
    exec 5>&- 6>&- 2>/dev/null
    # A stopped server must run again to take its signal.
    for pid in "${pids[@]}"; do kill -CONT "$pid" 2>/dev/null; kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
    echo "FAIL ($case_name): $*"
    for log in "$tmp"/{seen,out0,err0,out1,err1} "$tmp"/asan.* "$tmp"/ubsan.*; do
        [ -s "$log" ] && { echo "--- ${log##*/}"; cat "$log"; }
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
    local fdfile=$tmp/displayfd.$RANDOM reset=-noreset
    # server_resets=1: the server resets whenever its last client leaves, as
    # an X server does by default.
    [ -n "${server_resets:-}" ] && reset=
    : >"$fdfile"
    Xvfb -displayfd 3 -screen 0 1280x800x24 $reset -nolisten tcp "$@" 3>"$fdfile" >"$tmp/xvfb.log" 2>&1 &
    server_pid=$!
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

# Waits until the record holds $2 (default 1) lines that read $1. The server
# passes recorded events on only when it writes to some client (see
# bench/latency.cpp), so each look asks it something first.
wait_seen() {
    local line=$1 count=${2:-1} tries=100
    while (( tries-- > 0 )); do
        "$observer" --state >/dev/null
        (( $(grep -cx -- "$line" "$tmp/seen") >= count )) && return 0
        sleep 0.05
    done
    fail "the server never saw '$line' ($count)"
}

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# Starts relay r on the rectangle given (default 300 200 801 401: fraction f
# of the width lands at 300 + 800 f, of the height at 200 + 400 f) and waits
# for its ready line. Messages go in through descriptor 5 + r.
start_relay() {
    local rect=("$@")
    (( ${#rect[@]} )) || rect=(300 200 801 401)
    rm -f "$tmp/in$r"
    mkfifo "$tmp/in$r"
    # A job that a shell without job control starts in the background has
    # SIGINT ignored, and the relay leaves ignored signals ignored: env puts
    # SIGINT back to its default, as a parent's spawn would have it.
    env --default-signal=INT "${launch[@]}" "$relay" "${relay_options[@]}" "${rect[@]}" <"$tmp/in$r" >"$tmp/out$r" 2>"$tmp/err$r" &
    relay_pids[r]=$!
    pids+=($!)
    eval "exec $(( 5 + r ))>\"\$tmp/in$r\""
    wait_for_line "$tmp/out$r" 10 '{"ready":true}' || fail "no ready line"
}

send() { printf '%s\n' "$@" >&$(( 5 + r )); }

close_input() { eval "exec $(( 5 + r ))>&-"; }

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

# Sends relay r a heartbeat every 0.5 s in the background, so that silence
# cannot end it while the test waits on something else (another relay's
# start, which a busy machine can make take seconds); beating_pid is the
# sender, to kill when done. It stops by itself once the relay has gone, or
# after a minute.
start_beating() {
    local beats=120
    while (( beats-- > 0 )) && printf '{"kind":"heartbeat"}\n'; do sleep 0.5; done >&$(( 5 + r )) 2>/dev/null &
    beating_pid=$!
    pids+=($beating_pid)
}

# Sends relay r a heartbeat every 0.25 s, so that silence cannot end it,
# until it exits, for at most $1 seconds.
heartbeat_until_exit() {
    local tries=$(( $1 * 4 ))
    while (( tries-- > 0 )) && kill -0 "${relay_pids[r]}" 2>/dev/null; do
        send '{"kind":"heartbeat"}' 2>/dev/null
        sleep 0.25
    done
}

# Waits up to $1 seconds for relay r to exit; it must exit with status 0.
wait_exit() {
    local tries=$(( $1 * 20 )) pid=${relay_pids[r]}
    while (( tries-- > 0 )) && kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
    kill -0 "$pid" 2>/dev/null && fail "relay $r still running after $1 s"
    wait "$pid"
    local status=$?
    close_input
    (( status == 0 )) || fail "relay $r exited with status $status"
    [ -s "$tmp/err$r" ] && fail "relay $r wrote to standard error"
    [ "$(cat "$tmp/out$r")" = '{"ready":true}' ] || fail "unexpected output: $(cat "$tmp/out$r")"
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

# Where input cannot be posted, a probe answers false and a relay is refused,
# and standard error stays empty: libxcb writes the reason a server gives for
# refusing a connection to descriptor 2.
expect_refused() {
    local why=$1 out status
    out=$("$relay" --probe 2>"$tmp/err0")
    [ "$out" = '{"available":false}' ] || fail "--probe $why: '$out'"
    [ -s "$tmp/err0" ] && fail "--probe $why wrote to standard error"
    out=$("$relay" 0 0 800 600 </dev/null 2>"$tmp/err0")
    status=$?
    (( status == 3 )) && [ -z "$out" ] || fail "relay $why: status $status, output '$out'"
    [ -s "$tmp/err0" ] && fail "relay $why wrote to standard error"
}

# A server that resets when its last client leaves (Xvfb's default): every
# probe is its only client, and each must find it.
case_probe_resetting() {
    server_resets=1 start_server
    local i
    for (( i = 1; i <= 30; ++i )); do
        [ "$("$relay" --probe)" = '{"available":true}' ] || fail "probe $i of 30 of a server that resets found no display"
    done
}

case_probe() {
    start_server
    [ "$("$relay" --probe)" = '{"available":true}' ] || fail "--probe with XTEST"
    [ "$("$relay" --request-access)" = '{"available":true}' ] || fail "--request-access with XTEST"
    [[ $("$relay" --version) == *'"platform":"x11"}' ]] || fail "--version names $("$relay" --version)"
    # In a Wayland session DISPLAY names XWayland, whose XTEST reaches X11
    # windows only: the session is not claimed through it, unless forced.
    WAYLAND_DISPLAY=wayland-9 expect_refused "in a Wayland session"
    XDG_SESSION_TYPE=wayland expect_refused "in a session logind calls Wayland"
    [ "$(WAYLAND_DISPLAY=wayland-9 INPUTRELAY_PLATFORM=x11 "$relay" --probe)" = '{"available":true}' ] ||
        fail "--probe with X11 forced in a Wayland session"
    INPUTRELAY_PLATFORM=nonesuch expect_refused "with an unknown platform forced"
    local display=$DISPLAY
    unset DISPLAY
    expect_refused "without a display"
    export DISPLAY=$display
    # A server without XTEST offers no way to post input.
    start_server -extension XTEST
    expect_refused "without XTEST"
    # A server at its client limit refuses the connection.
    start_server -maxclients 64
    "$observer" --fill >"$tmp/fill" 2>/dev/null &
    pids+=($!)
    wait_for_line "$tmp/fill" 10 full || fail "cannot fill the server"
    expect_refused "at the client limit"
    # So does one that wants a cookie the client lacks.
    xauth -q -f "$tmp/cookie" add :0 . "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" || fail "xauth failed"
    start_server -auth "$tmp/cookie"
    export XAUTHORITY=$tmp/no-cookie
    expect_refused "without the server's cookie"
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

# Each key by its place, with the server's keycodes: the evdev set Xvfb loads,
# or the xfree86 set, where a keycode meant for evdev would be another key
# (111, ArrowUp in evdev, is Print there).
case_keymap() {
    local keycodes=$1
    start_server
    if [ "$keycodes" = xfree86 ]; then
        setxkbmap -keycodes xfree86 || fail "cannot load the xfree86 keycodes"
    fi
    start_observer
    start_relay
    local name evdev xfree86 keycode expected=""
    while read -r name evdev xfree86; do
        [ "$keycodes" = xfree86 ] && keycode=$xfree86 || keycode=$evdev
        key "$name" true
        key "$name" false
        expected+="key press $keycode
key release $keycode
"
    done <<'EOF'
KeyA 38 38
KeyS 39 39
KeyD 40 40
KeyF 41 41
KeyH 43 43
KeyG 42 42
KeyZ 52 52
KeyX 53 53
KeyC 54 54
KeyV 55 55
KeyB 56 56
KeyQ 24 24
KeyW 25 25
KeyE 26 26
KeyR 27 27
KeyY 29 29
KeyT 28 28
Digit1 10 10
Digit2 11 11
Digit3 12 12
Digit4 13 13
Digit6 15 15
Digit5 14 14
Equal 21 21
Digit9 18 18
Digit7 16 16
Minus 20 20
Digit8 17 17
Digit0 19 19
BracketRight 35 35
KeyO 32 32
KeyU 30 30
BracketLeft 34 34
KeyI 31 31
KeyP 33 33
Enter 36 36
KeyL 46 46
KeyJ 44 44
Quote 48 48
KeyK 45 45
Semicolon 47 47
Backslash 51 51
Comma 59 59
Slash 61 61
KeyN 57 57
KeyM 58 58
Period 60 60
Tab 23 23
Space 65 65
Backquote 49 49
Backspace 22 22
Escape 9 9
MetaRight 134 116
MetaLeft 133 115
ShiftLeft 50 50
AltLeft 64 64
ControlLeft 37 37
ShiftRight 62 62
AltRight 108 113
ControlRight 105 109
Home 110 97
PageUp 112 99
Delete 119 107
End 115 103
PageDown 117 105
ArrowLeft 113 100
ArrowRight 114 102
ArrowDown 116 104
ArrowUp 111 98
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
    # 53 pixels make one click; what is left carries over, per axis, while
    # the direction holds.
    for i in 1 2 3 4 5; do wheel 0 10; done # 50 pixels down: nothing yet
    wheel 0 4                               # 54: one click down, 1 left over
    wheel 0 -100                            # reversed, -100: one click up, -47 left over
    wheel 52 0                              # 52 right: nothing yet
    pointer 0.25 0.75 0 move                # (marks the place in the record)
    wheel 1 0                               # 53: one click right
    wheel -60 0                             # -60: one click left, -7 left over
    wheel 0 100                             # reversed, 100: one click down, 47 left over
    wheel 0 -60                             # reversed, -60: one click up, -7 left over
    wheel 0 -60                             # -67: one click up, -14 left over
    wheel 0 60                              # reversed, 60: one click down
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
motion 500 500
press button 4 state 0x0
release button 4 state 0x800
motion 500 500
press button 4 state 0x0
release button 4 state 0x800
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
    eof) close_input ;;
    silence) ;;
    partial) printf '{"kind":"heartbe' >&5 ;;
    rejected) key keya true ;;
    sigterm | sigint | sighup)
        # Once the relay holds them all: it may see a signal before the input
        # still in its pipe.
        wait_seen 'motion 780 440'
        kill -"${cause#sig}" "${relay_pids[r]}"
        heartbeat_until_exit 5
        kill -0 "${relay_pids[r]}" 2>/dev/null && fail "the signal did not end the relay"
        ;;
    esac
    if [ "$cause" = silence ] || [ "$cause" = partial ]; then
        sleep 1
        kill -0 "${relay_pids[r]}" 2>/dev/null || fail "relay ended within a second of its last message"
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

# A server that has gone ends a relay at its next message, heartbeats
# included, which would otherwise keep it alive for ever; it exits 0, as there
# is nothing left to release.
case_server_killed() {
    start_server
    start_observer
    start_relay
    key KeyA true
    wait_seen 'key press 38 state 0x0'
    kill -KILL "$server_pid"
    wait "$server_pid" 2>/dev/null
    heartbeat_until_exit 5
    wait_exit 1
}

# A probe of the display answers false and a relay on it is refused, each
# within 6 s (the bound is a second: 6 s leaves room for a busy machine, and
# is still short of the 8 s an open has once the server has answered),
# through launch like the relays.
expect_refused_in_time() {
    local why=$1 began elapsed out status
    began=$(now_ms)
    out=$(timeout 20 "${launch[@]}" "$relay" --probe 2>"$tmp/err0")
    elapsed=$(( $(now_ms) - began ))
    [ "$out" = '{"available":false}' ] && [ ! -s "$tmp/err0" ] || fail "--probe $why: '$out'"
    (( elapsed < 6000 )) || fail "--probe $why took $elapsed ms"
    began=$(now_ms)
    out=$(timeout 20 "${launch[@]}" "$relay" 0 0 800 600 </dev/null 2>"$tmp/err0")
    status=$?
    elapsed=$(( $(now_ms) - began ))
    (( status == 3 )) && [ -z "$out" ] && [ ! -s "$tmp/err0" ] || fail "relay $why: status $status"
    (( elapsed < 6000 )) || fail "a relay $why took $elapsed ms to refuse"
}

# A server that stops answering (SIGSTOP) holds nothing up for long: a relay
# whose end has come (by $1: stop or eof) exits 0 within about a second, a
# probe answers false and a relay refuses to start, each within about a
# second. The limit checked is 6 s, for a busy machine. With alarm_blocked,
# the relay and the probe are started with SIGALRM blocked, as a parent that
# blocks signals in all its threads passes them on: the bounds stand.
case_server_frozen() {
    local end=$1 began elapsed
    if [ "$end" = alarm_blocked ]; then
        launch=("$plumbing" alarm-blocked)
        end=stop
    fi
    start_server
    start_observer
    start_relay
    key KeyA true
    pointer 0.5 0.5 0 down
    wait_seen 'press button 1 state 0x0'
    kill -STOP "$server_pid"
    began=$(now_ms)
    case $end in
    stop) send '{"kind":"stop"}' ;;
    eof) close_input ;;
    esac
    wait_exit 10
    elapsed=$(( $(now_ms) - began ))
    (( elapsed < 6000 )) || fail "the relay took $elapsed ms to end"
    expect_refused_in_time "on a stopped server"
}

# A stopped server whose queue of pending connections is full, where
# connect() waits for room for ever: a probe still answers false and a relay
# is still refused, in time.
case_queue_full() {
    start_server
    kill -STOP "$server_pid"
    "$plumbing" fill-queue >"$tmp/fill" &
    pids+=($!)
    wait_for_line "$tmp/fill" 60 'full [0-9]*' || fail "could not fill the queue of pending connections"
    expect_refused_in_time "with the queue full"
}

# Another client holds the server grabbed for 6 s when a relay ends ($1:
# stop, eof or sigterm) holding Shift, A (its repeat switched off) and the
# left button. The relay exits 0 during the grab, within its wait at the end
# (a second; 5 s checked, for a busy machine, still inside the grab); its releases wait in the connection, and the
# server takes them once the grab is over: nothing stays held, and A repeats
# again.
case_grab() {
    local cause=$1 began elapsed before grabber
    start_server
    start_observer
    before=$(repeat_setting)
    start_relay
    key ShiftLeft true
    key KeyA true
    pointer 0.5 0.5 0 down
    wait_seen 'press button 1 state 0x1'
    "$observer" --grab 6 >"$tmp/grab" 5>&- 6>&- &
    grabber=$!
    pids+=($grabber)
    wait_for_line "$tmp/grab" 10 grabbed || fail "the grab was not granted"
    began=$(now_ms)
    case $cause in
    stop) send '{"kind":"stop"}' ;;
    eof) close_input ;;
    sigterm) kill -TERM "${relay_pids[r]}" ;;
    esac
    wait_exit 10
    elapsed=$(( $(now_ms) - began ))
    (( elapsed < 5000 )) || fail "the relay took $elapsed ms to end"
    wait "$grabber"
    grep -qx ungrabbed "$tmp/grab" || fail "the grab did not end"
    expect_nothing_held
    [ "$(repeat_setting)" = "$before" ] || fail "repeat setting changed: before '$before', after '$(repeat_setting)'"
}

# Starts a proxy $1 ms of round trip away from the display (plumbing delay)
# and sets proxied to the display name that reaches the server through it.
start_proxy() {
    "$plumbing" delay "$1" >"$tmp/proxy" &
    proxy_pid=$!
    pids+=($proxy_pid)
    wait_for_line "$tmp/proxy" 10 '[0-9]*' || fail "the proxy did not start"
    proxied=127.0.0.1:$(head -n1 "$tmp/proxy")
}

# A display $1 ms of round trip away, as ssh -X or a VPN puts it: a probe
# answers true, and a relay relays and releases.
case_remote() {
    local direct
    start_server
    start_observer
    start_proxy "$1"
    direct=$DISPLAY
    export DISPLAY=$proxied
    [ "$(timeout 20 "$relay" --probe)" = '{"available":true}' ] || fail "--probe $1 ms away"
    start_relay
    key ShiftLeft true
    key KeyA true
    key KeyA false
    pointer 0.5 0.5 0 down
    send '{"kind":"stop"}'
    wait_exit 20
    export DISPLAY=$direct
    settle
    expect_events <<'EOF'
key press 50 state 0x0
key press 38 state 0x1
key release 38 state 0x1
motion 700 400
press button 1 state 0x1
key release 50 state 0x101
motion 700 400
release button 1 state 0x100
EOF
    expect_nothing_held
}

kill_relay() {
    kill -KILL "${relay_pids[r]}"
    wait "${relay_pids[r]}" 2>/dev/null
    close_input
}

# Leaves behind a relay killed while it holds A, its repeat switched off: the
# $1th press of A (default 1) the server has seen.
leave_dead_relay() {
    r=0 start_relay
    r=0 key KeyA true
    wait_seen 'key press 38 state 0x0' "${1:-1}"
    r=0 kill_relay
}

# A relay killed holding A, and the relay after it killed too, just after it
# pressed A again (before its next message, at which it would learn A's
# setting from its press): A gets its repeat back all the same. That relay
# reads the settings after it has repaired the first one's record, which
# gives A its repeat back, so it records A as switched off by it.
case_killed_twice() {
    local before
    start_server
    start_observer
    before=$(repeat_setting)
    leave_dead_relay
    r=1 start_relay
    r=1 key KeyA true
    wait_seen 'key press 38 state 0x0' 2
    r=1 kill_relay
    [ "$("$relay" --probe)" = '{"available":true}' ] || fail "--probe after the kills"
    expect_nothing_held
    [ "$(repeat_setting)" = "$before" ] || fail "repeat setting changed: before '$before', after '$(repeat_setting)'"
}

# A probe killed at every moment of its repair of a dead relay's record,
# through a proxy 40 ms of round trip away so that each step lasts long
# enough to be hit (15 ms apart): killed before it has sent the releases, it
# leaves the record for the next probe, which releases A and gives its repeat
# back.
case_repair_killed() {
    local before began took at probe
    start_server
    start_observer
    before=$(repeat_setting)
    start_proxy 40
    # How long a probe through the proxy takes: the repair is in its last
    # round trips.
    leave_dead_relay
    began=$(now_ms)
    [ "$(DISPLAY=$proxied timeout 20 "$relay" --probe)" = '{"available":true}' ] || fail "--probe through the proxy"
    took=$(( $(now_ms) - began ))
    expect_nothing_held
    for (( at = took - 300; at < took; at += 15 )); do
        leave_dead_relay $(( $(grep -cx 'key press 38 state 0x0' "$tmp/seen") + 1 ))
        DISPLAY=$proxied "$relay" --probe >/dev/null &
        probe=$!
        sleep "$(printf '%d.%03d' $(( at / 1000 )) $(( at % 1000 )))"
        kill -KILL "$probe" 2>/dev/null
        wait "$probe" 2>/dev/null
        [ "$("$relay" --probe)" = '{"available":true}' ] || fail "--probe after a probe killed at $at ms"
        expect_nothing_held
        [ "$(repeat_setting)" = "$before" ] || fail "a probe killed at $at ms: repeat '$(repeat_setting)', before '$before'"
    done
}

# The connection lost at every moment of a probe's open (the proxy in
# between killed): the probe answers, and exits 0, in time. The moments are
# 40 ms apart, or further on a busy machine, where the open takes longer:
# about 24 of them in all.
case_lost_opening() {
    local took began at probe out elapsed step
    start_server
    start_observer
    start_proxy 40
    began=$(now_ms)
    [ "$(DISPLAY=$proxied timeout 20 "$relay" --probe)" = '{"available":true}' ] || fail "--probe through the proxy"
    took=$(( $(now_ms) - began ))
    step=$(( took / 24 > 40 ? took / 24 : 40 ))
    for (( at = 50; at < took; at += step )); do
        (( at > 50 )) && start_proxy 40
        began=$(now_ms)
        DISPLAY=$proxied "$relay" --probe >"$tmp/out0" 2>"$tmp/err0" &
        probe=$!
        sleep "$(printf '%d.%03d' $(( at / 1000 )) $(( at % 1000 )))"
        kill "$proxy_pid"
        wait "$proxy_pid" 2>/dev/null
        wait "$probe" || fail "a probe that lost its connection at $at ms exited with status $?"
        elapsed=$(( $(now_ms) - began ))
        out=$(cat "$tmp/out0")
        [ "$out" = '{"available":false}' ] || [ "$out" = '{"available":true}' ] || fail "--probe at $at ms: '$out'"
        (( elapsed < 6000 )) || fail "a probe that lost its connection at $at ms took $elapsed ms"
        [ -s "$tmp/err0" ] && fail "a probe wrote to standard error"
        ls "$tmp"/asan.* "$tmp"/ubsan.* >/dev/null 2>&1 && fail "a sanitizer found a fault"
    done
    expect_nothing_held
}

# A server that stops answering in the middle of an open, through a proxy
# 150 ms of round trip away, a third and two thirds of the way through:
# the probe gives up and answers false within the bound for the whole open
# (8 s once the server has first answered; 15 s checked, for a busy
# machine), and exits 0.
case_frozen_opening() {
    local took began at probe out elapsed
    start_server
    start_observer
    start_proxy 150
    began=$(now_ms)
    [ "$(DISPLAY=$proxied timeout 20 "$relay" --probe)" = '{"available":true}' ] || fail "--probe through the proxy"
    took=$(( $(now_ms) - began ))
    for at in $(( took / 3 )) $(( took * 2 / 3 )); do
        began=$(now_ms)
        DISPLAY=$proxied "$relay" --probe >"$tmp/out0" 2>"$tmp/err0" &
        probe=$!
        sleep "$(printf '%d.%03d' $(( at / 1000 )) $(( at % 1000 )))"
        kill -STOP "$server_pid"
        wait "$probe" || fail "a probe whose server stopped at $at ms exited with status $?"
        elapsed=$(( $(now_ms) - began ))
        kill -CONT "$server_pid"
        out=$(cat "$tmp/out0")
        # The last answer may have been on its way when the server stopped.
        [ "$out" = '{"available":false}' ] || (( at > took - 300 )) || fail "--probe stopped at $at ms: '$out'"
        (( elapsed < 15000 )) || fail "a probe whose server stopped at $at ms took $elapsed ms"
        [ -s "$tmp/err0" ] && fail "a probe wrote to standard error"
    done
    expect_nothing_held
}

# Standard input in packets ($1: a seqpacket or datagram socket, or a pipe in
# packet mode), two or three messages in each: every message is handled.
case_packet() {
    start_server
    start_observer
    printf '%s\n' \
        '{"kind":"key","code":"ShiftLeft","down":true}|{"kind":"key","code":"KeyA","down":true}' \
        '{"kind":"key","code":"KeyA","down":false}|{"kind":"key","code":"ShiftLeft","down":false}|{"kind":"stop"}' |
        timeout 20 "$plumbing" feed "$1" "$relay" 300 200 801 401 >"$tmp/out0" 2>"$tmp/err0" ||
        fail "the relay exited with status $?"
    [ "$(cat "$tmp/out0")" = '{"ready":true}' ] || fail "unexpected output: $(cat "$tmp/out0")"
    settle
    expect_events <<'EOF'
key press 50 state 0x0
key press 38 state 0x1
key release 38 state 0x1
key release 50 state 0x1
EOF
    expect_nothing_held
}

# Two relays at once on the shared XTEST keyboard. Relay 1 starts while relay
# 0 holds A and presses A too; relay 0's release lifts A for both (the server
# has one XTEST keyboard) and gives A its repeat back. Each relay gives back
# only the repeat it took, so the user's setting survives: A and D repeat, S
# (switched off by the user) does not. A probe meanwhile leaves a live relay's
# keys held.
case_repeat_overlap() {
    start_server
    start_observer
    xset -r 39
    local before
    before=$(repeat_setting)
    r=0 start_relay
    r=0 key KeyA true
    wait_seen 'key press 38 state 0x0'
    r=0 start_beating
    r=1 start_relay
    [ "$("$relay" --probe)" = '{"available":true}' ] || fail "--probe beside two relays"
    [ "$("$observer" --state | sed -n 1p)" = "down 38" ] || fail "a probe released a live relay's key"
    kill "$beating_pid"
    # A press of a key already down makes no event: F marks the place.
    r=1 key KeyA true
    r=1 key KeyF true
    wait_seen 'key press 41 state 0x0'
    r=0 key KeyA false
    wait_seen 'key release 38 state 0x0'
    r=1 key KeyA false
    r=1 key KeyS true
    r=1 key KeyD true
    r=1 send '{"kind":"stop"}'
    r=1 wait_exit 10
    r=0 send '{"kind":"stop"}'
    r=0 wait_exit 10
    expect_nothing_held
    [ "$(repeat_setting)" = "$before" ] || fail "repeat setting changed: before '$before', after '$(repeat_setting)'"
}

# A change the user makes during a relay stands: each key's setting is read
# when the relay takes it, not when the relay starts.
case_repeat_xset() {
    start_server
    start_observer
    xset -r 40
    start_relay
    xset -r 39 r 40
    local expected
    expected=$(repeat_setting)
    grep -qw 39 <<<"$expected" && ! grep -qw 40 <<<"$expected" || fail "xset did not apply: $expected"
    key KeyA true
    key KeyS true
    key KeyD true
    key KeyA false
    key KeyS false
    send '{"kind":"stop"}'
    wait_exit 10
    [ "$(repeat_setting)" = "$expected" ] || fail "repeat setting changed: expected '$expected', after '$(repeat_setting)'"
}

# A relay killed (SIGKILL) while it holds A (whose repeat it switched off), S
# (switched off by the user, during the relay) and the left button leaves
# them held; the next program on the display ($1: a relay or a probe)
# releases them and gives A its repeat back, but not S. The relay learns S's
# setting from the answer to its press, which it takes at the next message.
case_relay_killed() {
    local next=$1
    start_server
    start_observer
    start_relay
    xset -r 39
    local before
    before=$(repeat_setting)
    key KeyA true
    key KeyS true
    pointer 0.5 0.5 0 down
    wait_seen 'press button 1 state 0x0'
    pointer 0.5 0.5 0 move
    wait_seen 'motion 700 400' 2
    kill -KILL "${relay_pids[r]}"
    wait "${relay_pids[r]}" 2>/dev/null
    close_input
    local state
    state=$("$observer" --state)
    [ "$(sed -n 1p <<<"$state")" = "down 38 39" ] && [ "$(sed -n 2p <<<"$state")" = "mask 0x100" ] &&
        grep -qw 38 <<<"$(sed -n 3p <<<"$state")" || fail "unexpected state after the kill: $state"
    case $next in
    probe) [ "$("$relay" --probe)" = '{"available":true}' ] || fail "--probe after the kill" ;;
    relay)
        r=1 start_relay
        r=1 send '{"kind":"stop"}'
        r=1 wait_exit 10
        ;;
    esac
    settle
    expect_events <<'EOF'
key press 38 state 0x0
key press 39 state 0x0
motion 700 400
press button 1 state 0x0
motion 700 400
key release 38 state 0x100
key release 39 state 0x100
release button 1 state 0x100
EOF
    expect_nothing_held
    [ "$(repeat_setting)" = "$before" ] || fail "repeat setting changed: before '$before', after '$(repeat_setting)'"
}

# With standard output closed there is no ready line to see, but the relay
# still relays, ends by its rules and releases what it holds.
case_closed_output() {
    start_server
    start_observer
    mkfifo "$tmp/in"
    "$relay" 300 200 801 401 <"$tmp/in" >&- 2>"$tmp/err0" &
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

# Text (protocol 2) arrives in an X client exactly as written, whatever the
# layout: characters on the layout through their keys and levels, the others
# through spare keycodes lent for the moment. A locked CapsLock and a Shift
# the parent holds change nothing. Afterwards the keyboard map is as it was
# and nothing is held.
# The sample has 37 characters that ru lacks: each fits a level of a spare
# (two on each of the 19 spare keycodes there), so no spare is rebound while
# the sample is typed.
text_sample='Hello, World! zy qa Grüße 5€ café ß Ça «ñ» ¿ Привет Ёж 日本語 😀 ok; {[|]} ~@#$%&*()_+'

start_textsink() {
    "$textsink" >"$tmp/typed" 2>"$tmp/textsink.err" &
    pids+=($!)
    wait_for_line "$tmp/typed" 10 ready || fail "textsink did not start: $(cat "$tmp/textsink.err")"
}

# The keyboard map as clients read it: each keycode's keysyms and the
# modifier map. (Not xkbcomp's dump: a key message makes the relay switch a
# key's repeat off and on, after which the dump spells out a repeat setting
# it left implicit before.)
keymap() { xmodmap -pke; xmodmap -pm; }

text() { send "{\"kind\":\"text\",\"text\":\"$1\"}"; }

# Waits until the client has printed exactly $1 after its ready line.
expect_typed() {
    local expected=$1 tries=200
    while (( tries-- > 0 )); do
        [ "$(tail -n +2 "$tmp/typed")" = "$expected" ] && return 0
        sleep 0.05
    done
    fail "the client read other text:
expected: $expected
read:     $(tail -n +2 "$tmp/typed")"
}

expect_keymap() {
    keymap >"$tmp/keymap.after"
    diff "$tmp/keymap.before" "$tmp/keymap.after" >"$tmp/diff" || fail "keyboard map changed:
$(cat "$tmp/diff")"
}

case_text() {
    local layout=$1
    start_server
    case $layout in
    dvorak) setxkbmap us -variant dvorak ;;
    *) setxkbmap "$layout" ;;
    esac || fail "cannot load the layout $layout"
    keymap >"$tmp/keymap.before"
    start_textsink
    relay_options=(--protocol 2)
    start_relay
    text "$text_sample"
    key CapsLock true
    key CapsLock false
    text "$text_sample"
    key ShiftLeft true
    text "$text_sample"
    key ShiftLeft false
    key CapsLock true
    key CapsLock false
    text "$text_sample"
    send '{"kind":"stop"}'
    # The characters the layout lacks go four at a time, a second apart.
    wait_exit 120
    expect_typed "$text_sample$text_sample$text_sample$text_sample"
    expect_nothing_held
    expect_keymap
}

# 1,000 characters in a burst, half of them not on the layout (ru: the Latin
# letters are not either), in messages of 50: nothing is lost or wrong.
case_text_burst() {
    start_server
    setxkbmap ru
    keymap >"$tmp/keymap.before"
    start_textsink
    relay_options=(--protocol 2)
    start_relay
    local all="" chunk i
    while (( ${#all} < 1000 )); do all+=$text_sample; done
    all=${all:0:1000}
    for (( i = 0; i < 1000; i += 50 )); do text "${all:i:50}"; done
    send '{"kind":"stop"}'
    # Xvfb's map has two keycodes without a name, four characters at once:
    # the rest wait for a lent one to come free, a second after its text.
    wait_exit 240
    expect_typed "$all"
    expect_nothing_held
    expect_keymap
}

# A relay killed (SIGKILL) while it types leaves spare keycodes bound to
# characters; the next program on the display ($1: a relay or a probe) gives
# them back, and the keyboard map is as it was.
case_text_killed() {
    local next=$1
    start_server
    keymap >"$tmp/keymap.before"
    start_textsink
    relay_options=(--protocol 2)
    start_relay
    local i
    for (( i = 0; i < 8; ++i )); do text "$text_sample"; done
    local tries=200
    while (( tries-- > 0 )) && (( $(wc -c <"$tmp/typed") < 200 )); do sleep 0.01; done
    kill -KILL "${relay_pids[r]}"
    wait "${relay_pids[r]}" 2>/dev/null
    close_input
    keymap | diff -q "$tmp/keymap.before" - >/dev/null && fail "the killed relay had no spare keycode lent"
    case $next in
    probe) [ "$("$relay" --probe)" = '{"available":true}' ] || fail "--probe after the kill" ;;
    relay)
        relay_options=()
        r=1 start_relay
        r=1 send '{"kind":"stop"}'
        r=1 wait_exit 10
        ;;
    esac
    expect_nothing_held
    expect_keymap
}

# A server that stops while text is typed ($1: the keyboard map still to be
# read, or read already and only the keyboard's state to be read for the
# next character): the relay waits for it no longer than a post would, and
# ends in time, as on a stopped server without text.
case_text_frozen() {
    local when=$1 began elapsed
    start_server
    start_observer
    relay_options=(--protocol 2)
    start_relay
    # The map is read, and the server stopped, only once "a" has been typed:
    # a server that stops between its answer and the read of the map would
    # still hold the relay inside Xlib.
    if [ "$when" = state ]; then
        text "a"
        wait_seen 'key release 38 state 0x0'
    fi
    kill -STOP "$server_pid"
    began=$(now_ms)
    text "b"
    send '{"kind":"stop"}'
    wait_exit 10
    elapsed=$(( $(now_ms) - began ))
    (( elapsed < 5000 )) || fail "the relay took $elapsed ms to end"
}

# Text typed while something else touches the keyboard: each message
# arrives exactly as written, or is refused with nothing of it typed and the
# relay ends (exit 0, nothing held). One row a case: the layout, what holds
# the keyboard meanwhile, the text (JSON-escaped), and "=" where it must
# arrive or "-" where it must be refused.
#   other_shift   another XTEST client (a second relay) holds ShiftLeft: a
#                 digit is then typed through a spare's Shift level, and
#                 there are two (keycodes 8 and 93 on Xvfb), so a third
#                 digit is refused
#   caps_key      the relay's own CapsLock key is held down
#   caps_locked   CapsLock locked (pressed and released by the relay)
#   relay_shift   the relay holds ShiftLeft
text_exact_cases='
other_shift     us        other_shift  hello world ABC 12            =
shift_digits    us        other_shift  ABC 123                       -
caps_key        us        caps_key     aBc Straße                    =
caps_key_spare  us        caps_key     aBc é ж                       -
intl_caps       us(intl)  caps_locked  Straße, µ                     =
tr_caps         tr        caps_locked  Straße, µ                     =
caps_spares     us        caps_locked  5 €µm Ÿÿ £µ Ǆǅ                =
enter_shift     us        relay_shift  a\nb\tc                       =
'

# The text of a row as the client reads it.
unescaped() { printf '%b' "$1"; }

case_text_exact() {
    local row layout state text expect
    row=$(grep "^$1 " <<<"$text_exact_cases") || fail "no such row"
    read -r _ layout state _ <<<"$row"
    expect=${row: -1}
    text=$(sed -E 's/^[^ ]+ +[^ ]+ +[^ ]+ +//; s/ +[=-]$//' <<<"$row")
    start_server
    local variant=
    [[ $layout == *"("* ]] && { variant=${layout#*(}; variant=${variant%)}; }
    setxkbmap -layout "${layout%%(*}" ${variant:+-variant "$variant"} || fail "no layout $layout"
    keymap >"$tmp/keymap.before"
    start_textsink
    relay_options=(--protocol 2)
    if [ "$state" = other_shift ]; then
        r=1 start_relay
        r=1 key ShiftLeft true
        local tries=100
        while (( tries-- > 0 )) && ! "$observer" --state | grep -qx 'mask 0x1'; do sleep 0.05; done
    fi
    start_relay
    case $state in
    caps_key) key CapsLock true ;;
    caps_locked) key CapsLock true; key CapsLock false ;;
    relay_shift) key ShiftLeft true ;;
    esac
    text "$text"
    if [ "$expect" = = ]; then
        expect_typed "$(unescaped "$text")"
        send '{"kind":"stop"}'
        wait_exit 10
    else
        heartbeat_until_exit 10
        wait_exit 1
        sleep 0.3
        expect_typed ""
    fi
    if [ "$state" = other_shift ]; then
        r=1 send '{"kind":"stop"}'
        r=1 wait_exit 10
    fi
    expect_nothing_held_but_locks
    expect_keymap
}

# Nothing pressed: the keys are all up and no modifier is in effect but
# CapsLock's lock (0x2) and a locked second group (0x2000).
expect_nothing_held_but_locks() {
    local state
    state=$("$observer" --state)
    grep -qx 'down' <<<"$state" || fail "keys still down: $(sed -n 1p <<<"$state")"
    grep -qEx 'mask 0x(2?00)?[02]' <<<"$state" || fail "buttons or modifiers still held: $(sed -n 2p <<<"$state")"
}

# The keyboard map changed by another client while the relay types through a
# spare ($1: the same layout again, or another whose named keys the relay
# must leave as that layout has them after it ends).
case_text_remap() {
    local next=$1 i letters=αβγδεζηθικλабвгде
    start_server
    setxkbmap "$next"
    keymap >"$tmp/keymap.before"
    setxkbmap us
    start_textsink
    relay_options=(--protocol 2)
    start_relay
    local typed=""
    if [ "$next" = us ]; then
        for (( i = 0; i < 10; ++i )); do text "ж1"; typed+="ж1"; done
        expect_typed "$typed"
        setxkbmap us
        for (( i = 0; i < 10; ++i )); do text "ж1"; typed+="ж1"; done
    else
        text "$letters"
        typed=$letters
        expect_typed "$typed"
        setxkbmap "$next"
        text "ok"
        typed+="ok"
    fi
    expect_typed "$typed"
    send '{"kind":"stop"}'
    wait_exit 10
    expect_nothing_held
    expect_keymap
}

# Two relays typing characters the layout lacks at once: each message
# arrives whole, and the map is as it was afterwards.
case_text_two_relays() {
    local i
    start_server
    keymap >"$tmp/keymap.before"
    start_textsink
    relay_options=(--protocol 2)
    start_relay
    r=1 start_relay
    for (( i = 0; i < 40; ++i )); do
        text "αα"
        r=1 text "ыы"
    done
    send '{"kind":"stop"}'
    r=1 send '{"kind":"stop"}'
    wait_exit 30
    r=1 wait_exit 30
    sleep 0.5
    local read
    read=$(tail -n +2 "$tmp/typed")
    [ "${read//[^α]/}" = "$(printf 'α%.0s' {1..80})" ] && [ "${read//[^ы]/}" = "$(printf 'ы%.0s' {1..80})" ] &&
        [ -z "${read//[αы]/}" ] || fail "the client read other text: $read"
    expect_nothing_held
    expect_keymap
}

# Keys the layout names but leaves empty (IntlYen, IntlRo, F19 on us) are no
# spares: after a text of more characters than the layout has, pressing them
# types nothing, and a text while one is held loses nothing.
case_text_named_keys() {
    local letters=αβγδεζηθικλабвгде key
    start_server
    keymap >"$tmp/keymap.before"
    start_textsink
    relay_options=(--protocol 2)
    start_relay
    text "$letters"
    expect_typed "$letters"
    for key in IntlYen IntlRo F19; do key $key true; key $key false; done
    key IntlYen true
    text "$letters"
    key IntlYen false
    send '{"kind":"stop"}'
    wait_exit 10
    expect_typed "$letters$letters"
    expect_nothing_held
    expect_keymap
}

# Random texts (a fixed seed, printed) typed under every layout and state:
# each message arrives whole or is refused with nothing of it typed (and
# then the relay ends), and the keyboard map is as it was afterwards. Each
# layout also gets a run with the keymap loaded again between two messages
# (once the client has read the first: a change of the map that comes
# before a client has looked up a key of a spare makes it read the new map,
# which no relay can prevent), and one with two relays typing at once (each
# message whole, the two relays' messages in any order).
random_layouts='us de fr us(intl) tr br jp ru us,ru:1'
random_states='none caps_locked other_shift relay_shift'
random_pool=(
    'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:!?@#$%&*()[]{}<>/=+-_~|'
    'àáâãäåæçèéêëìíîïðñòóôõöøùúûüýþÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏÐÑÒÓÔÕÖØÙÚÛÜÝÞ¡¢£¤¥§©«»°±²³¿×÷'
    'ßµÿǄǅ'
    'абвгдежзийклмнопрстуфхцчшщъыьэюяАБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯё'
    'αβγδεζηθικλμνξοπρστυφχψωΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩ'
    '日本語中文字漢'
    '😀🎉👍'
)

# A random text of $1 characters, in $random_text.
random_text() {
    local n=$1 pool
    random_text=
    while (( n-- > 0 )); do
        pool=${random_pool[RANDOM % ${#random_pool[@]}]}
        random_text+=${pool:RANDOM % ${#pool}:1}
    done
}

# Loads layout $1 (LAYOUTS[:GROUP]) with nothing locked.
load_layout() {
    local wanted=$1 layouts variant=
    layouts=${wanted%%:*}
    [[ $layouts == *"("* ]] && { variant=${layouts#*(}; variant=${variant%)}; layouts=${layouts%%(*}; }
    setxkbmap -layout "$layouts" ${variant:+-variant "$variant"} || fail "no layout $wanted"
    "$observer" --locks 0 "$([[ $wanted == *:* ]] && echo "${wanted##*:}" || echo 0)"
}

# Waits until the client's text has not grown for 0.25 s; the text in
# $read.
read_settled() {
    local last=-1 size
    while size=$(wc -c <"$tmp/typed"); (( size != last )); do
        last=$size
        sleep 0.25
    done
    read=$(tail -n +2 "$tmp/typed")
}

# Checks that what the client read since $1 bytes of its output is the
# messages "${sent0[@]}" (and "${sent1[@]}" of a second relay) in order,
# each whole, each relay's possibly ending early (a refusal ends a relay).
expect_whole_messages() {
    local from=$1 rest i=0 j=0
    rest=$(tail -c +$(( from + 1 )) "$tmp/typed")
    while [ -n "$rest" ]; do
        if (( i < ${#sent0[@]} )) && [[ $rest == "${sent0[i]}"* ]]; then
            rest=${rest#"${sent0[i]}"}
            i=$(( i + 1 ))
        elif (( j < ${#sent1[@]} )) && [[ $rest == "${sent1[j]}"* ]]; then
            rest=${rest#"${sent1[j]}"}
            j=$(( j + 1 ))
        else
            fail "seed $seed, $context: the client read other text: $(tail -c +$(( from + 1 )) "$tmp/typed")
sent: ${sent0[*]} | ${sent1[*]}"
        fi
    done
    echo "$context: ${sent0[*]:0:i} ${sent1[*]:0:j} typed; ${sent0[*]:i} ${sent1[*]:j} refused"
    accepted=$(( accepted + i + j ))
    refused=$(( refused + ${#sent0[@]} - i + ${#sent1[@]} - j ))
}

case_text_random() {
    export LC_ALL=C.UTF-8
    seed=${INPUTRELAY_TEST_SEED:-20261218}
    echo "seed $seed"
    RANDOM=$seed
    local layout state mode from read m accepted=0 refused=0
    start_server
    start_textsink
    relay_options=(--protocol 2)
    for layout in $random_layouts; do
        load_layout "$layout"
        keymap >"$tmp/keymap.before"
        for mode in $random_states remap two_relays; do
            context="$layout $mode"
            from=$(wc -c <"$tmp/typed")
            sent0=() sent1=()
            [ "$mode" = other_shift ] && { r=1 start_relay; r=1 key ShiftLeft true; }
            [ "$mode" = two_relays ] && r=1 start_relay
            start_relay
            case $mode in
            caps_locked) "$observer" --locks 1 "$([[ $layout == *:* ]] && echo "${layout##*:}" || echo 0)" ;;
            relay_shift) key ShiftLeft true ;;
            esac
            local messages=1
            [ "$mode" = remap ] && messages=2
            for (( m = 0; m < messages; ++m )); do
                random_text $(( 2 + RANDOM % 4 ))
                sent0+=("$random_text")
                text "$random_text" 2>/dev/null
                if [ "$mode" = two_relays ]; then
                    random_text $(( 2 + RANDOM % 4 ))
                    sent1+=("$random_text")
                    r=1 text "$random_text" 2>/dev/null
                fi
                if [ "$mode" = remap ] && (( m == 0 )); then
                    read_settled
                    load_layout "$layout"
                fi
            done
            # The texts are typed before the stop is read: a refused one
            # has ended the relay already.
            send '{"kind":"stop"}' 2>/dev/null
            wait_exit 60
            if [ "$mode" = two_relays ] || [ "$mode" = other_shift ]; then
                r=1 send '{"kind":"stop"}' 2>/dev/null
                r=1 wait_exit 60
            fi
            read_settled
            expect_whole_messages "$from"
            expect_keymap
            "$observer" --locks 0 "$([[ $layout == *:* ]] && echo "${layout##*:}" || echo 0)"
            expect_nothing_held_but_locks
        done
    done
    echo "messages: $accepted typed whole, $refused refused"
}

# The rest of the keyboard (protocol 2), each key by its XKB name (or an
# alias of one), with the keycodes of Xvfb's evdev set and of the xfree86
# set. A key the server's keycodes do not name is refused as an unknown name
# is: the relay ends, releasing what it holds (xfree86 names no F18 to F20).
case_whole_keyboard() {
    local keycodes=$1
    start_server
    if [ "$keycodes" = xfree86 ]; then
        setxkbmap -keycodes xfree86 || fail "cannot load the xfree86 keycodes"
    fi
    start_observer
    relay_options=(--protocol 2)
    start_relay
    local name evdev xfree86 keycode expected=""
    while read -r name evdev xfree86; do
        [ "$keycodes" = xfree86 ] && keycode=$xfree86 || keycode=$evdev
        [ "$keycode" = - ] && continue
        key "$name" true
        key "$name" false
        expected+="key press $keycode
key release $keycode
"
    done <<'EOF'
F1 67 67
F2 68 68
F3 69 69
F4 70 70
F5 71 71
F6 72 72
F7 73 73
F8 74 74
F9 75 75
F10 76 76
F11 95 95
F12 96 96
F13 191 118
F14 192 119
F15 193 120
F16 194 121
F17 195 122
F18 196 -
F19 197 -
F20 198 -
CapsLock 66 66
Insert 118 106
NumLock 77 77
NumpadDecimal 91 91
NumpadMultiply 63 63
NumpadAdd 86 86
NumpadDivide 106 112
NumpadEnter 104 108
NumpadSubtract 82 82
NumpadEqual 125 126
Numpad0 90 90
Numpad1 87 87
Numpad2 88 88
Numpad3 89 89
Numpad4 83 83
Numpad5 84 84
Numpad6 85 85
Numpad7 79 79
Numpad8 80 80
Numpad9 81 81
NumpadComma 129 134
IntlBackslash 94 94
IntlYen 132 133
IntlRo 97 211
Lang1 130 121
Lang2 131 122
ContextMenu 135 117
AudioVolumeUp 123 143
AudioVolumeDown 122 142
AudioVolumeMute 121 141
PrintScreen 107 111
ScrollLock 78 78
Pause 127 110
EOF
    # CapsLock and NumLock again, to unlock them.
    for name in CapsLock NumLock; do
        key "$name" true
        key "$name" false
    done
    expected+="key press 66
key release 66
key press 77
key release 77
"
    if [ "$keycodes" = xfree86 ]; then
        key ShiftLeft true
        key F18 true
        wait_exit 10
        expected+="key press 50
key release 50
"
    else
        send '{"kind":"stop"}'
        wait_exit 10
    fi
    settle
    sed -i 's/ state 0x[0-9a-f]*$//' "$tmp/events"
    expect_events <<<"${expected%$'\n'}"
    expect_nothing_held
}

case $case_name in
probe | probe_resetting | pointer | buttons | modifiers | repeat | repeat_overlap | repeat_xset | wheel | closed_output | server_killed)
    "case_$case_name" ;;
keymap-*) case_keymap "${case_name#keymap-}" ;;
end-*) case_end "${case_name#end-}" ;;
server_frozen-*) case_server_frozen "${case_name#server_frozen-}" ;;
text_frozen-*) case_text_frozen "${case_name#text_frozen-}" ;;
relay_killed-*) case_relay_killed "${case_name#relay_killed-}" ;;
queue_full | killed_twice | repair_killed | lost_opening | frozen_opening) "case_$case_name" ;;
grab-*) case_grab "${case_name#grab-}" ;;
remote-*) case_remote "${case_name#remote-}" ;;
packet-*) case_packet "${case_name#packet-}" ;;
text-*) case_text "${case_name#text-}" ;;
whole_keyboard-*) case_whole_keyboard "${case_name#whole_keyboard-}" ;;
text_burst) case_text_burst ;;
text_killed-*) case_text_killed "${case_name#text_killed-}" ;;
text_exact-*) case_text_exact "${case_name#text_exact-}" ;;
text_remap-*) case_text_remap "${case_name#text_remap-}" ;;
text_two_relays | text_named_keys | text_random) "case_$case_name" ;;
*) fail "unknown case" ;;
esac
echo "PASS ($case_name)"
