#!/usr/bin/env bash
# The remote-desktop portal platform against GNOME's compositor, headless.
#
# Usage: portal.sh INPUTRELAY OBSERVER MUTTER_POINTER CASE
#
# Each run makes a private session: its own runtime directory and home, its
# own session bus, PipeWire (the portal's monitor streams need it), mutter
# (--headless --wayland with virtual monitors), and the two portal services,
# xdg-desktop-portal and xdg-desktop-portal-gnome. OBSERVER, a native Wayland
# client, fills the primary monitor and prints what input reaches it.
# MUTTER_POINTER drives a pointer through mutter's own remote-desktop
# interface, which needs no consent: it answers the portal's dialog the way a
# user would, by clicking it. Its first key press also gives the seat a
# keyboard: headless mutter has none until a virtual one is used, and the key
# that brings it is lost to clients, which bind their keyboard only once the
# seat has one.
#
# Cases:
#   one  one 1024x768 monitor: the probe, the dialog's answers, every message
#        kind landing exactly, every end releasing what the relay held
#   two  two monitors, with Xwayland: the relay's rectangle picks its monitor,
#        and with DISPLAY on Xwayland the probe does not answer through XTEST
#   ends the session taken from a running relay four ways
#
# Exit 77 (skipped) when mutter or the portal is not installed.
set -u
trap '' PIPE

relay=$1
observer=$2
mutter_pointer=$3
case_name=$4
gnome_locale1=${5:-}

for program in mutter pipewire dbus-daemon /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-gnome; do
    command -v "$program" >/dev/null || { echo "SKIP: $program is not installed"; exit 77; }
done

tmp=$(mktemp -d)
pids=()
relay_pid=
export ASAN_OPTIONS=log_path=$tmp/asan UBSAN_OPTIONS=log_path=$tmp/ubsan
cleanup() {
    stop_heartbeats 2>/dev/null
    exec 5>&- 7>&- 2>/dev/null
    [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    stop_gnome
    rm -rf "$tmp"
}
trap cleanup EXIT
stop_gnome() { :; }

fail() {
    echo "FAIL ($case_name): $*"
    for log in "$tmp"/{seen,pointer.out,relay.out,mutter.log,portal.log,portal-gnome.log} "$tmp"/asan.* "$tmp"/ubsan.*; do
        [ -s "$log" ] && { echo "--- ${log##*/}"; tail -n 60 "$log"; }
    done
    exit 1
}

# --- The session ---------------------------------------------------------

. "$(dirname "$0")/gnome.sh"
. "$(dirname "$0")/relay_io.sh"
seen_file=$tmp/seen
sizes=(1024x768)
[ "$case_name" = two ] && sizes=(--x11 1024x768 800x600)
[ "$case_name" = layout ] && sizes=(--layout de 1024x768)
[ "$case_name" = layouts ] && sizes=(--layout "us,de grp:alt_shift_toggle" 1024x768)
start_gnome "$tmp" "${sizes[@]}" || fail "$(cat "$tmp/why")"

"$observer" >"$tmp/seen" 2>&1 &
pids+=($!)
await 60 grep -q '^ready ' "$tmp/seen" || fail "the observer did not start"

# The pointer of mutter's own: commands on descriptor 7, answers in
# pointer.out, one "ok" per command.
mkfifo "$tmp/pointer.in"
pointer_deadline=$((SECONDS + 90))
until grep -q '^ready$' "$tmp/pointer.out" 2>/dev/null; do
    [ -n "${pointer_pid:-}" ] && { kill "$pointer_pid" 2>/dev/null; wait "$pointer_pid" 2>/dev/null; }
    ((SECONDS < pointer_deadline)) || fail "mutter's remote desktop did not answer in 90 s"
    "$mutter_pointer" <"$tmp/pointer.in" >"$tmp/pointer.out" 2>&1 &
    pointer_pid=$!
    exec 7>"$tmp/pointer.in"
    await 10 grep -q '^ready$\|^error' "$tmp/pointer.out"
    grep -q '^ready$' "$tmp/pointer.out" || { exec 7>&-; sleep 0.5; }
done
pids+=($pointer_pid)
answers=0
pointer() {
    echo "$*" >&7
    answers=$((answers + 1))
    await 30 pointer_answered || fail "mutter's pointer did not take: $*"
}
pointer_answered() { [ "$(grep -c '^ok$' "$tmp/pointer.out")" -ge "$answers" ]; }
pointer key 42 0
await 30 grep -q '^keyboard enter' "$tmp/seen" || fail "the seat has no keyboard"

# --- What the observer saw ----------------------------------------------

mark=0

# Waits for as many lines matching the pattern $1 as the lines that follow,
# after the mark, then compares them with those lines (their first fields, as
# many as the expected line has). Heartbeats keep a running relay alive
# meanwhile. Moves the mark past what was read.

# --- The relay and the dialog -------------------------------------------

switch_at=$gnome_switch_at
[ "$case_name" = two ] && switch_at=$gnome_switch_two_at
share_at=$gnome_share_at
cancel_at=$gnome_cancel_at

# Waits until the dialog covers the observer where the switch is: the
# pointer, moved there, leaves the observer's window.
await_dialog() {
    local from=$1 tries=300
    until tail -n +$((from + 1)) "$tmp/seen" | grep -q '^pointer leave'; do
        ((tries-- > 0)) || fail "no consent dialog"
        pointer move $switch_at
        sleep 0.1
    done
}

# Answers the dialog that the command running now opens: allow (switch on,
# then Share), allow-second (the same with the second monitor chosen), share
# (Share alone: the screen but no input), cancel. The switch's state follows
# its animation, which nothing outside the dialog shows: Share waits a second
# for it.
answer() {
    await_dialog "$1"
    case $2 in
    allow) pointer click $switch_at; sleep 1; pointer click $share_at ;;
    allow-second) pointer click $switch_at; pointer click $gnome_second_monitor_at; sleep 1; pointer click $share_at ;;
    share) pointer click $share_at ;;
    cancel) pointer click $cancel_at ;;
    esac
}

relay_options=()

# Starts a relay on the rectangle given, with its input on descriptor 5, and
# answers its dialog as $5 says. Returns once it is ready, or has ended.
start_relay() {
    local from
    from=$(wc -l <"$tmp/seen")
    rm -f "$tmp/relay.in" "$tmp/relay.out"
    mkfifo "$tmp/relay.in"
    "$relay" "${relay_options[@]}" "$1" "$2" "$3" "$4" <"$tmp/relay.in" >"$tmp/relay.out" &
    relay_pid=$!
    exec 5>"$tmp/relay.in"
    answer "$from" "$5"
    await 60 relay_ready_or_gone || fail "the relay neither got ready nor ended"
    relay_ready && start_heartbeats
    set_mark
}

# Waits for the relay to end; its status in $status.

# --- Cases ----------------------------------------------------------------

# Every key of the table and the kernel code it must arrive as. MetaLeft
# (125) is left out: mutter keeps the left Super key for itself (its
# overlay key) and passes neither its press nor its release to clients.
keys=(KeyA:30 KeyS:31 KeyD:32 KeyF:33 KeyH:35 KeyG:34 KeyZ:44 KeyX:45 KeyC:46 KeyV:47 KeyB:48 KeyQ:16 KeyW:17
    KeyE:18 KeyR:19 KeyY:21 KeyT:20 Digit1:2 Digit2:3 Digit3:4 Digit4:5 Digit6:7 Digit5:6 Equal:13 Digit9:10
    Digit7:8 Minus:12 Digit8:9 Digit0:11 BracketRight:27 KeyO:24 KeyU:22 BracketLeft:26 KeyI:23 KeyP:25 Enter:28
    KeyL:38 KeyJ:36 Quote:40 KeyK:37 Semicolon:39 Backslash:43 Comma:51 Slash:53 KeyN:49 KeyM:50 Period:52 Tab:15
    Space:57 Backquote:41 Backspace:14 Escape:1 MetaRight:126 ShiftLeft:42 AltLeft:56 ControlLeft:29
    ShiftRight:54 AltRight:100 ControlRight:97 Home:102 PageUp:104 Delete:111 End:107 PageDown:109 ArrowLeft:105
    ArrowRight:106 ArrowDown:108 ArrowUp:103)


case_one() {
    start_portal "$tmp" || fail "$(cat "$tmp/why")"
    [ "$("$relay" --probe)" = '{"available":true}' ] || fail "probe: $("$relay" --probe)"
    "$relay" --version | grep -q '"platform":"portal"' || fail "version: $("$relay" --version)"

    # --request-access asks, and says what the user answered.
    local from
    for answer_with in allow:true cancel:false; do
        from=$(wc -l <"$tmp/seen")
        "$relay" --request-access >"$tmp/access.out" &
        relay_pid=$!
        answer "$from" "${answer_with%%:*}"
        wait_relay
        [ "$status" = 0 ] && [ "$(cat "$tmp/access.out")" = "{\"available\":${answer_with#*:}}" ] ||
            fail "request-access, answered ${answer_with%%:*}: status $status, $(cat "$tmp/access.out")"
    done

    # A relay whose dialog is cancelled, or shared without input, or whose
    # rectangle is no monitor's, is refused: no ready line, status 3.
    for refusal in "0 0 1024 768 cancel" "0 0 1024 768 share" "0 0 800 600 allow" "1 0 1024 768 allow"; do
        start_relay $refusal
        wait_relay
        [ "$status" = 3 ] && ! relay_ready || fail "relay $refusal: status $status, $(cat "$tmp/relay.out")"
    done

    # A parent that gives up during the dialog ends the relay (status 3) and
    # the dialog with it: its input closed, or a SIGTERM.
    for give_up in eof sigterm; do
        from=$(wc -l <"$tmp/seen")
        rm -f "$tmp/relay.in" "$tmp/relay.out"
        mkfifo "$tmp/relay.in"
        "$relay" 0 0 1024 768 <"$tmp/relay.in" >"$tmp/relay.out" &
        relay_pid=$!
        exec 5>"$tmp/relay.in"
        await_dialog "$from"
        case $give_up in
        eof) exec 5>&- ;;
        sigterm) kill -TERM "$relay_pid" ;;
        esac
        wait_relay
        [ "$status" = 3 ] && ! relay_ready || fail "gave up with $give_up: status $status"
        await 30 bash -c "tail -n +$((from + 1)) '$tmp/seen' | grep -q '^pointer enter'" ||
            fail "the dialog stayed after $give_up"
    done

    start_relay 0 0 1024 768 allow
    relay_ready || fail "no ready line"

    # Corners and centre: X + f * (W - 1), to the nearest pixel.
    for at in "0 0" "1 1" "0.5 0.5" "0 1" "1 0"; do send "$(pointer_message $at)"; done
    expect '^pointer motion' "pointer motion 0 0" "pointer motion 1023 767" "pointer motion 512 384" \
        "pointer motion 0 767" "pointer motion 1023 0"

    # Each button, pressed and released where the message says (mutter
    # reports each move, even to where the pointer is).
    local expected=()
    for button in 0:272 1:274 2:273; do
        send "$(pointer_message 0.25 0.25 ${button%:*} down)"
        send "$(pointer_message 0.25 0.25 ${button%:*} up)"
        expected+=("pointer motion 256 192" "pointer button ${button#*:} pressed"
            "pointer motion 256 192" "pointer button ${button#*:} released")
    done
    expect '^pointer (button|motion)' "${expected[@]}"

    # Wheel: 53 pixels a step, both axes, both signs; a remainder carries.
    for wheel in '0 53' '0 -53' '53 0' '-53 0' '0 30' '0 30' '0 -100' '0 -6'; do
        set -- $wheel
        send "{\"kind\":\"wheel\",\"dx\":$1,\"dy\":$2}"
    done
    expect '^pointer axis_discrete' "pointer axis_discrete vertical 1" "pointer axis_discrete vertical -1" \
        "pointer axis_discrete horizontal 1" "pointer axis_discrete horizontal -1" \
        "pointer axis_discrete vertical 1" "pointer axis_discrete vertical -1" "pointer axis_discrete vertical -1"

    # Every key of the table, pressed and released.
    expected=()
    for entry in "${keys[@]}"; do
        send "$(key_message "${entry%%:*}" down)"
        send "$(key_message "${entry%%:*}" up)"
        expected+=("keyboard key ${entry#*:} pressed" "keyboard key ${entry#*:} released")
    done
    expect '^keyboard key' "${expected[@]}"

    # With modifiers: what a client makes of the keys is the layout's (us).
    for step in "ShiftLeft down" "KeyA down" "KeyA up" "ShiftLeft up" "ShiftRight down" "Digit1 down" "Digit1 up" \
        "ShiftRight up" "ControlLeft down" "KeyC down" "KeyC up" "ControlLeft up"; do
        send "$(key_message $step)"
    done
    expect '^keyboard (key|modifiers)' "keyboard key 42 pressed" "keyboard modifiers 1 0 0 0 Shift" \
        "keyboard key 30 pressed A U+0041" "keyboard key 30 released" "keyboard key 42 released" \
        "keyboard modifiers 0 0 0 0 -" "keyboard key 54 pressed" "keyboard modifiers 1 0 0 0 Shift" \
        "keyboard key 2 pressed exclam U+0021" "keyboard key 2 released" "keyboard key 54 released" \
        "keyboard modifiers 0 0 0 0 -" "keyboard key 29 pressed" "keyboard modifiers 4 0 0 0 Control" \
        "keyboard key 46 pressed c U+0003" "keyboard key 46 released" "keyboard key 29 released" \
        "keyboard modifiers 0 0 0 0 -"
    send '{"kind":"stop"}'
    wait_relay

    # Every end releases what the relay holds: its keys, then its button.
    for end in stop eof silence rejected sigterm sigint sighup; do
        start_relay 0 0 1024 768 allow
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
        silence) ;;
        rejected) send '{"kind":"unknown"}' ;;
        sigterm | sigint | sighup) kill -"${end#sig}" "$relay_pid" ;;
        esac
        wait_relay
        [ "$status" = 0 ] || fail "$end: status $status"
        expect '^(keyboard key|pointer button)' "keyboard key 30 released" "keyboard key 42 released" \
            "pointer button 272 released"
    done
}

# Mutter puts the second virtual monitor to the right of the first. The
# observer fills the first.
case_two() {
    local xdisplay
    await 60 grep -q 'Using public X11 display' "$tmp/mutter.log" || fail "no Xwayland display"
    xdisplay=$(sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' "$tmp/mutter.log" | head -n 1)
    # Mutter's Xwayland takes the cookie mutter writes in the runtime directory.
    XAUTHORITY=$(ls "$XDG_RUNTIME_DIR"/.mutter-Xwaylandauth.* 2>/dev/null | head -n 1)
    export XAUTHORITY

    # With no portal on the bus, a Wayland session is refused, though DISPLAY
    # names Xwayland, whose XTEST answers (it reaches X11 windows only).
    [ "$(DISPLAY=$xdisplay "$relay" --probe)" = '{"available":false}' ] || fail "probe without a portal said true"
    DISPLAY=$xdisplay "$relay" --version | grep -q '"platform":"none"' || fail "a platform chosen without a portal"
    [ "$(DISPLAY=$xdisplay INPUTRELAY_PLATFORM=x11 "$relay" --probe)" = '{"available":true}' ] ||
        fail "Xwayland's XTEST did not answer"
    start_portal "$tmp" || fail "$(cat "$tmp/why")"
    [ "$(DISPLAY=$xdisplay "$relay" --probe)" = '{"available":true}' ] || fail "probe with the portal"
    DISPLAY=$xdisplay "$relay" --version | grep -q '"platform":"portal"' || fail "portal not chosen"

    # The second monitor's rectangle: the pointer goes there, off the
    # observer's window on the first, and back.
    start_relay 1024 0 800 600 allow-second
    relay_ready || fail "no ready line for the second monitor"
    send "$(pointer_message 0.5 0.5)"
    expect '^pointer (leave|enter|motion)' "pointer leave"
    send '{"kind":"stop"}'
    wait_relay

    start_relay 0 0 1024 768 allow
    relay_ready || fail "no ready line for the first monitor"
    send "$(pointer_message 0 0)"
    send "$(pointer_message 1 1)"
    expect '^pointer motion' "pointer motion 0 0" "pointer motion 1023 767"

    # A portal that leaves the bus takes the relay's session with it: the
    # relay ends at its next message, as on a withdrawn permission (status 0).
    # Heartbeats go on meanwhile, so it is not silence that ends it.
    kill "${gnome_pids[-2]}"
    await 30 bash -c "! kill -0 $relay_pid 2>/dev/null" || fail "the relay outlived the portal"
    wait_relay
    [ "$status" = 0 ] || fail "the relay ended with $status when the portal left"
}

# --- The session taken away ------------------------------------------------

# The newest of mutter's streams, which is the relay's (the one of mutter's
# own pointer was made before it): its PipeWire node id.
stream_node() {
    pw-dump | /usr/bin/python3 -c 'import json, sys
print(max(o["id"] for o in json.load(sys.stdin) if o.get("type", "").endswith(":Node") and
          (o.get("info") or {}).get("props", {}).get("media.class") == "Stream/Output/Video"))'
}

# Ends the relay's session one way: a Notify call answered with an error
# (the bus denies the next move); the stream of its monitor ended (its
# PipeWire node destroyed, which mutter 43 does not take as the session's
# end); the portal's backend killed; the session closed by mutter, which
# tells the portal (Session.Closed), here because PipeWire went away, the
# only cause headless mutter offers a test (a desktop's "stop sharing"
# indicator belongs to GNOME Shell). Mutter's own pointer loses its session
# with PipeWire, so that way comes last.
end_session() {
    case $1 in
    error)
        gnome_bus_policy 'send_interface="org.freedesktop.portal.RemoteDesktop" send_member="NotifyPointerMotionAbsolute"' >/dev/null
        send "$(pointer_message 0.5 0.5)" ;;
    stream) pw-cli destroy "$(stream_node)" >/dev/null ;;
    backend) kill -KILL "$(name_owner_pid org.freedesktop.impl.portal.desktop.gnome)" ;;
    closed) kill "$gnome_pipewire_pid" ;;
    esac
}

# Whether each of the events given has been released since the mark.
released_since_mark() {
    local event
    for event in "$@"; do since_mark | grep -q "^$event released" || return 1; done
}

# Each way, with a key and a button held: the relay ends within two seconds
# (it took 0.3 to 0.7 s here), as on a withdrawn permission (status 0),
# though heartbeats go on; what it held is released, by mutter where mutter
# closed the session and by the relay otherwise. A backend killed is started
# again by the bus when the portal next calls it.
case_ends() {
    start_portal "$tmp" || fail "$(cat "$tmp/why")"
    local way started took
    for way in error stream backend closed; do
        start_relay 0 0 1024 768 allow
        relay_ready || fail "$way: no ready line"
        send "$(key_message ShiftLeft down)"
        send "$(pointer_message 0.75 0.75 0 down)"
        expect '^(keyboard key|pointer button)' "keyboard key 42 pressed" "pointer button 272 pressed"
        started=$(date +%s%N)
        end_session "$way"
        await 10 bash -c "! kill -0 $relay_pid 2>/dev/null" || fail "$way: the relay outlived its session"
        took=$((($(date +%s%N) - started) / 1000000))
        wait_relay
        echo "$way: ended after $took ms"
        [ "$status" = 0 ] || fail "$way: status $status"
        ((took < 2000)) || fail "$way: the relay took $took ms to end"
        await 10 released_since_mark "keyboard key 42" "pointer button 272" ||
            fail "$way: not released: $(since_mark | tr '\n' '|')"
        set_mark
        gnome_bus_policy >/dev/null
    done
}

# --- Text (protocol 2) ------------------------------------------------------

# What a client reads from each key press, in order, as the observer prints
# it: the characters (U+XXXX, "+"-joined where a key gives several), or for
# Enter and Tab their key (with Shift held, Tab is ISO_Left_Tab, which gives
# no character); keys that give none (Shift, Caps_Lock, ISO_Level3_Shift)
# are left out.
typed() {
    since_mark | awk '$1 == "keyboard" && $2 == "key" && $4 == "pressed" {
        if ($3 == 28 || $3 == 15) print "key", $3; else if ($6 != "-") print $6 }'
}

# What the observer must read for a text: each character's code point, and
# the Enter key for "\n" and the Tab key for "\t".
code_points() {
    local text=$1 i c
    for ((i = 0; i < ${#text}; i++)); do
        c=${text:i:1}
        case $c in
        $'\n') echo "key 28" ;;
        $'\t') echo "key 15" ;;
        *) printf 'U+%04X\n' "'$c" ;;
        esac
    done
}

# Waits until as many characters as the text $1 has have been read since the
# mark, then compares them (a failure names the state $2); moves the mark
# past them.
expect_typed() {
    local expected tries=600
    mapfile -t expected < <(code_points "$1")
    while [ "$(typed | wc -l)" -lt "${#expected[@]}" ]; do
        ((tries-- > 0)) || fail "$2: expected $(echo ${expected[*]}), read $(typed | tr '\n' ' ')"
        sleep 0.05
    done
    [ "$(typed | head -n "${#expected[@]}" | tr '\n' '|')" = "$(printf '%s|' "${expected[@]}")" ] ||
        fail "$2: expected $(echo ${expected[*]}), read $(typed | tr '\n' ' ')"
    set_mark
}

# JSON string contents for a text: backslash, quote, newline and tab escaped.
json_text() {
    local text=${1//\\/\\\\}
    text=${text//\"/\\\"}
    text=${text//$'\n'/\\n}
    printf '%s' "${text//$'\t'/\\t}"
}

# Sends key messages, each "NAME down|up".
keys_message() {
    local step
    for step in "$@"; do [ -n "$step" ] && send "$(key_message $step)"; done
}

# Types the text in one relay under each state the parent's keys make: none,
# a held Shift, a locked CapsLock, both. Each row: the keys that make the
# state, those that undo it, and what a KeyB press then gives (which shows
# that the state is back as the parent left it).
type_in_states() {
    local text=$1 row setup undo after
    local -a setup_keys undo_keys
    relay_options=(--protocol 2)
    start_relay 0 0 1024 768 allow
    relay_ready || fail "no ready line"
    for row in \
        "||b" \
        "ShiftLeft down|ShiftLeft up|B" \
        "CapsLock down,CapsLock up|CapsLock down,CapsLock up|B" \
        "ShiftRight down,CapsLock down,CapsLock up|ShiftRight up,CapsLock down,CapsLock up|b"; do
        IFS='|' read -r setup undo after <<<"$row"
        IFS=, read -ra setup_keys <<<"$setup"
        IFS=, read -ra undo_keys <<<"$undo"
        keys_message "${setup_keys[@]}"
        send "{\"kind\":\"text\",\"text\":\"$(json_text "$text")\"}"
        keys_message "KeyB down" "KeyB up"
        expect_typed "$text$after" "under \"$setup\""
        keys_message "${undo_keys[@]}"
    done
    send '{"kind":"stop"}'
    wait_relay
}

# A text with a character the relay may not type ends the relay with
# nothing typed: each row, the keys the parent holds and the text. What
# arrives after the keys' presses is their release at the end, and then a
# key of mutter's own pointer (B), which shows that nothing came before it.
refuse_texts() {
    local row held text key
    local -a held_keys presses releases
    relay_options=(--protocol 2)
    for row in "$@"; do
        IFS='|' read -r held text <<<"$row"
        IFS=, read -ra held_keys <<<"$held"
        presses=() releases=()
        for key in "${held_keys[@]}"; do
            presses+=("keyboard key ${key#*:} pressed")
            releases=("keyboard key ${key#*:} released" "${releases[@]}")
        done
        start_relay 0 0 1024 768 allow
        relay_ready || fail "no ready line"
        for key in "${held_keys[@]}"; do send "$(key_message "${key%:*}" down)"; done
        [ ${#presses[@]} = 0 ] || expect '^keyboard key' "${presses[@]}"
        send "{\"kind\":\"text\",\"text\":\"$(json_text "$text")\"}"
        wait_relay
        [ "$status" = 0 ] || fail "refused \"$text\": status $status"
        pointer key 48 0
        expect '^keyboard key' "${releases[@]}" "keyboard key 48 pressed" "keyboard key 48 released"
    done
}

# On us: letters, digits, punctuation, space, Enter, Tab and the euro sign of
# the keymap's own key. Refused: "é", which no key has; "a" while the parent
# holds KeyA (mutter takes a second press of a held key as nothing); and any
# letter while it holds CapsLock down, which leaves no way to lift its lock.
case_text() {
    start_portal "$tmp" || fail "$(cat "$tmp/why")"
    type_in_states $'Hello, World! 0123456789 `~-_=+[]{}\\|;:\'",.<>/?\n\tq€'
    refuse_texts "|abé" "KeyA:30|ba" "CapsLock:58|a"
}

# On de, through the third level (AltGr) too: "z" and "y" trade places with
# us, "@" is AltGr+Q, "|" AltGr+<. Refused: "¿" on the fourth level
# (AltGr+Shift+ß), which mutter 43 types as "ß"; "€", on the third level of
# E and on its fourth as well, where mutter would go wrong if it chose that
# one; and "é", which no key has.
case_layout() {
    start_portal "$tmp" || fail "$(cat "$tmp/why")"
    type_in_states $'zyZY@öÖäÜß µ{}\\|<>'
    refuse_texts "|zy¿" "|€" "|é"
}

# With us and de, only what both have, typed in whichever layout is active:
# us at first, then de, which the relay's Alt+Shift chooses (the observer
# sees group 1). "z", "y", "@" and "#" are on other keys in each. Refused:
# "ö", which us lacks, and "`", which de lacks (it has only a dead grave).
case_layouts() {
    start_portal "$tmp" || fail "$(cat "$tmp/why")"
    local text=$'zyZY@# <>|'
    type_in_states "$text"
    refuse_texts "|zö" "|z\`"
    start_relay 0 0 1024 768 allow
    relay_ready || fail "no ready line"
    keys_message "AltLeft down" "ShiftLeft down" "ShiftLeft up" "AltLeft up"
    expect '^keyboard modifiers [0-9a-f]+ [0-9a-f]+ [0-9a-f]+ 1 ' "keyboard modifiers"
    send '{"kind":"stop"}'
    wait_relay
    type_in_states "$text"
    refuse_texts "|zö" "|z\`"
}

case "$case_name" in
one) case_one ;;
two) case_two ;;
ends) case_ends ;;
text) case_text ;;
layout) case_layout ;;
layouts) case_layouts ;;
*) fail "no case $case_name" ;;
esac
for report in "$tmp"/asan.* "$tmp"/ubsan.*; do
    [ -e "$report" ] && fail "sanitizer report"
done
echo "PASS ($case_name)"
