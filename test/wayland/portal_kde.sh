#!/usr/bin/env bash
# The remote-desktop portal platform against KDE Plasma's compositor,
# headless.
#
# Usage: portal_kde.sh INPUTRELAY OBSERVER CASE
#
# Each run makes a private session (kde.sh): its own runtime directory and
# home, session bus, PipeWire, KWin with virtual outputs, and the KDE portal.
# OBSERVER, a native Wayland client, fills an output and prints what input
# reaches it. KDE Plasma 5.27 asks an unsandboxed caller nothing; a Plasma
# that asks (Plasma 6 does, unless its permission store grants the app) is
# given that grant first, in the table kde-authorized, id remote-desktop.
#
# Cases:
#   one   one output: the probe, every message kind landing exactly, the ends
#         releasing what the relay held
#   two   two outputs: a relay on each output's rectangle lands on that
#         output's exact pixels; a rectangle that is no output's is refused
#   ends  the session taken from a running relay three ways
#   text  text typed through keysyms that the keymap holds, the rest refused
#
# Exit 77 (skipped) when KWin or the KDE portal is not installed.
set -u
trap '' PIPE

relay=$1
observer=$2
case_name=$3

. "$(dirname "$0")/kde.sh"
. "$(dirname "$0")/relay_io.sh"
for program in /usr/bin/kwin_wayland pipewire dbus-daemon /usr/libexec/xdg-desktop-portal "$kde_backend"; do
    command -v "$program" >/dev/null || { echo "SKIP: $program is not installed"; exit 77; }
done

tmp=$(mktemp -d)
pids=()
relay_pid=
export ASAN_OPTIONS=log_path=$tmp/asan UBSAN_OPTIONS=log_path=$tmp/ubsan
cleanup() {
    stop_heartbeats 2>/dev/null
    exec 5>&- 2>/dev/null
    [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
    stop_kde
    rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
    echo "FAIL ($case_name): $*"
    for log in "$tmp"/{seen,seen2,relay.out,kwin.log,portal.log,portal-kde.log} "$tmp"/asan.* "$tmp"/ubsan.*; do
        [ -s "$log" ] && { echo "--- ${log##*/}"; tail -n 40 "$log"; }
    done
    exit 1
}

outputs=1
[ "$case_name" = two ] && outputs=2
start_kde "$tmp" "$outputs" || fail "$(cat "$tmp/why")"
# Plasma 6 asks unless this grants it; Plasma 5.27 asks nothing either way.
busctl --user call org.freedesktop.impl.portal.PermissionStore /org/freedesktop/impl/portal/PermissionStore \
    org.freedesktop.impl.portal.PermissionStore SetPermission sbssas kde-authorized true remote-desktop "" 1 yes \
    >/dev/null 2>&1

# Starts an observer whose output goes to the file $1; returns once it is mapped.
start_observer() {
    "$observer" >"$1" 2>&1 &
    pids+=($!)
    await 60 grep -q '^ready ' "$1" || fail "the observer did not start"
}
start_observer "$tmp/seen"
seen_file=$tmp/seen

# --- What the observer saw ----------------------------------------------

mark=0

# --- The relay ------------------------------------------------------------

# Starts a relay on the rectangle given, input on descriptor 5; returns once
# it is ready (heartbeats then keep it alive) or has ended.
start_relay() {
    rm -f "$tmp/relay.in" "$tmp/relay.out"
    mkfifo "$tmp/relay.in"
    "$relay" "$@" <"$tmp/relay.in" >"$tmp/relay.out" &
    relay_pid=$!
    exec 5>"$tmp/relay.in"
    await 60 relay_ready_or_gone || fail "the relay neither got ready nor ended"
    relay_ready && start_heartbeats
    set_mark
}


# Corners and centre of a relay's rectangle, as the observer on its output
# sees them: X + f * (W - 1), to the nearest pixel.
expect_corners() {
    for at in "0 0" "1 1" "0.5 0.5" "0 1" "1 0"; do send "$(pointer_message $at)"; done
    expect '^pointer motion' "pointer motion 0 0" "pointer motion 1023 767" "pointer motion 512 384" \
        "pointer motion 0 767" "pointer motion 1023 0"
}

# --- Cases ----------------------------------------------------------------

keys=(KeyA:30 KeyZ:44 Digit1:2 Digit0:11 Minus:12 Enter:28 Tab:15 Space:57 Backspace:14 Escape:1 ShiftLeft:42
    AltLeft:56 ControlLeft:29 ShiftRight:54 ControlRight:97 Home:102 End:107 ArrowLeft:105 ArrowUp:103 Delete:111)

case_one() {
    [ "$("$relay" --probe)" = '{"available":true}' ] || fail "probe: $("$relay" --probe)"
    "$relay" --version | grep -q '"platform":"portal"' || fail "version: $("$relay" --version)"
    start_relay 1 0 1024 768
    wait_relay
    [ "$status" = 3 ] && ! relay_ready || fail "a rectangle that is no output's: status $status"

    start_relay 0 0 1024 768
    relay_ready || fail "no ready line"
    expect_corners

    local expected=()
    for button in 0:272 1:274 2:273; do
        send "$(pointer_message 0.25 0.25 ${button%:*} down)"
        send "$(pointer_message 0.25 0.25 ${button%:*} up)"
        expected+=("pointer button ${button#*:} pressed" "pointer button ${button#*:} released")
    done
    expect '^pointer button' "${expected[@]}"

    # KWin passes a discrete step on as a bare axis value, one per step.
    for wheel in '0 53' '0 -53' '53 0' '-53 0' '0 30' '0 30'; do
        set -- $wheel
        send "{\"kind\":\"wheel\",\"dx\":$1,\"dy\":$2}"
    done
    expect '^pointer axis (vertical|horizontal)' "pointer axis vertical 1" "pointer axis vertical -1" \
        "pointer axis horizontal 1" "pointer axis horizontal -1" "pointer axis vertical 1"

    expected=()
    for entry in "${keys[@]}"; do
        send "$(key_message "${entry%%:*}" down)"
        send "$(key_message "${entry%%:*}" up)"
        expected+=("keyboard key ${entry#*:} pressed" "keyboard key ${entry#*:} released")
    done
    expect '^keyboard key' "${expected[@]}"
    send '{"kind":"stop"}'
    wait_relay

    # The ends release what the relay holds: its keys, then its button.
    for end in stop eof sigterm; do
        start_relay 0 0 1024 768
        relay_ready || fail "$end: no ready line"
        send "$(key_message ShiftLeft down)"
        send "$(key_message KeyA down)"
        send "$(pointer_message 0.75 0.75 0 down)"
        expect '^(keyboard key|pointer button)' "keyboard key 42 pressed" "keyboard key 30 pressed" \
            "pointer button 272 pressed"
        stop_heartbeats
        case $end in
        stop) send '{"kind":"stop"}' ;;
        eof) exec 5>&- ;;
        sigterm) kill -TERM "$relay_pid" ;;
        esac
        wait_relay
        [ "$status" = 0 ] || fail "$end: status $status"
        expect '^(keyboard key|pointer button)' "keyboard key 30 released" "keyboard key 42 released" \
            "pointer button 272 released"
    done
}

# KWin puts its second output to the right of the first; the first observer
# fills the output it opened on, and a second one, opened while the pointer
# is on the other output, fills that one.
case_two() {
    local first second
    for rectangle in "0 0 2048 768" "1 0 1024 768" "2048 0 1024 768"; do
        start_relay $rectangle
        wait_relay
        [ "$status" = 3 ] && ! relay_ready || fail "\"$rectangle\", no output's: status $status"
    done
    start_relay 0 0 1024 768
    relay_ready || fail "no ready line"
    send "$(pointer_message 0.5 0.5)"
    if await 5 bash -c "tail -n +$((mark + 1)) '$seen_file' | grep -q '^pointer motion 512 384'"; then
        first="0 0" second="1024 0"
    else
        first="1024 0" second="0 0"
    fi
    set_mark
    send '{"kind":"stop"}'
    wait_relay
    # The pointer now on the other output, where the second observer opens:
    # KWin places a new window on the output under the pointer, so the move
    # must have been taken first (the first observer, where it was, sees the
    # pointer leave).
    start_relay $second 1024 768
    relay_ready || fail "no ready line for $second"
    send "$(pointer_message 0.5 0.5)"
    if [ "$first" = "0 0" ]; then
        await 10 bash -c "tail -n +$((mark + 1)) '$seen_file' | grep -q '^pointer leave'" ||
            fail "the pointer did not leave the first output"
    fi
    start_observer "$tmp/seen2"
    send '{"kind":"stop"}'
    wait_relay

    for round in "$first $tmp/seen" "$second $tmp/seen2"; do
        set -- $round
        seen_file=$3
        set_mark
        start_relay "$1" "$2" 1024 768
        relay_ready || fail "no ready line for $1 $2"
        # The pointer enters this output's observer from the other output.
        send "$(pointer_message 0.5 0.5)"
        expect '^pointer (enter|motion) 512 384$' "pointer"
        expect_corners
        send '{"kind":"stop"}'
        wait_relay
    done
}

# The session taken away, with a key and a button held: a Notify call
# answered with an error (the bus denies the next move); the stream ended
# (its PipeWire node destroyed, on which the KDE backend closes the session:
# Session.Closed); the portal's backend killed. Each time the relay ends
# within two seconds, status 0. After an error the relay releases what it
# held; when the session is gone, KWin 5.27 keeps what it held pressed (its
# fake input device gone with the session, no release came to the window),
# and there is no session left to release it through.
case_ends() {
    local way started took node
    for way in error stream backend; do
        start_relay 0 0 1024 768
        relay_ready || fail "$way: no ready line"
        send "$(key_message ShiftLeft down)"
        send "$(pointer_message 0.75 0.75 0 down)"
        expect '^(keyboard key|pointer button)' "keyboard key 42 pressed" "pointer button 272 pressed"
        node=$(pw-dump | /usr/bin/python3 -c 'import json, sys
print(max(o["id"] for o in json.load(sys.stdin) if o.get("type", "").endswith(":Node") and
          (o.get("info") or {}).get("props", {}).get("media.class") == "Stream/Output/Video"))')
        started=$(date +%s%N)
        case $way in
        error)
            kde_bus_policy 'send_interface="org.freedesktop.portal.RemoteDesktop" send_member="NotifyPointerMotionAbsolute"' >/dev/null
            send "$(pointer_message 0.5 0.5)" ;;
        stream) pw-cli destroy "$node" >/dev/null ;;
        backend) kill -KILL "$(name_owner_pid org.freedesktop.impl.portal.desktop.kde)" ;;
        esac
        await 10 bash -c "! kill -0 $relay_pid 2>/dev/null" || fail "$way: the relay outlived its session"
        took=$((($(date +%s%N) - started) / 1000000))
        wait_relay
        echo "$way: ended after $took ms"
        [ "$status" = 0 ] || fail "$way: status $status"
        ((took < 2000)) || fail "$way: the relay took $took ms to end"
        [ "$way" != error ] ||
            await 10 bash -c "tail -n +$((mark + 1)) '$seen_file' | grep -q '^keyboard key 42 released' &&
                tail -n +$((mark + 1)) '$seen_file' | grep -q '^pointer button 272 released'" ||
            fail "$way: not released: $(since_mark | tr '\n' '|')"
        # A new session's presses of what the last one left held, and their
        # releases, leave nothing held for the next way.
        if [ "$way" != error ]; then
            start_relay 0 0 1024 768
            relay_ready || fail "$way: no ready line after"
            send "$(key_message ShiftLeft down)"
            send "$(pointer_message 0.75 0.75 0 down)"
            send '{"kind":"stop"}'
            wait_relay
        fi
        set_mark
        kde_bus_policy >/dev/null
    done
}

# What a client reads from each key press since the mark: its characters,
# or for Enter its key; keys that give none (Shift) are left out.
typed() {
    since_mark | awk '$1 == "keyboard" && $2 == "key" && $4 == "pressed" {
        if ($3 == 28) print "key", $3; else if ($6 != "-") print $6 }'
}

# Text (protocol 2) on us: letters, digits, punctuation and space typed
# exactly, each once. Refused with nothing typed, the relay ended: "é" and
# "ö", which no key of us has, and any text while the parent holds Shift.
case_text() {
    local text=$'Hello, World! 0123456789 `~-_=+[]{}\\|;:\'",.<>/?' expected=() i c
    for ((i = 0; i < ${#text}; i++)); do
        c=${text:i:1}
        expected+=("$(printf 'U+%04X' "'$c")")
    done
    local json=${text//\\/\\\\}
    json=${json//\"/\\\"}
    start_relay --protocol 2 0 0 1024 768
    relay_ready || fail "no ready line"
    send "{\"kind\":\"text\",\"text\":\"$json\"}"
    send "$(key_message KeyB down)"
    send "$(key_message KeyB up)"
    expected+=(U+0062)
    local deadline=$((SECONDS + 30))
    while [ "$(typed | wc -l)" -lt "${#expected[@]}" ] && ((SECONDS < deadline)); do sleep 0.1; done
    [ "$(typed | tr '\n' ' ')" = "${expected[*]} " ] || fail "typed: $(typed | tr '\n' ' ')"
    send '{"kind":"stop"}'
    wait_relay
    for row in "|aé" "|ö" "ShiftLeft:42|a"; do
        IFS='|' read -r held text <<<"$row"
        start_relay --protocol 2 0 0 1024 768
        relay_ready || fail "no ready line"
        [ -z "$held" ] || { send "$(key_message "${held%:*}" down)"; expect '^keyboard key' "keyboard key ${held#*:} pressed"; }
        send "{\"kind\":\"text\",\"text\":\"$text\"}"
        wait_relay
        [ "$status" = 0 ] || fail "refused \"$text\": status $status"
        sleep 0.5
        [ -z "$(typed)" ] || fail "\"$text\" refused, but typed: $(typed | tr '\n' ' ')"
    done
}

case "$case_name" in
one) case_one ;;
text) case_text ;;
two) case_two ;;
ends) case_ends ;;
*) fail "no case $case_name" ;;
esac
for report in "$tmp"/asan.* "$tmp"/ubsan.*; do
    [ -e "$report" ] && fail "sanitizer report"
done
echo "PASS ($case_name)"
