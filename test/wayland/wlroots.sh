#!/usr/bin/env bash
# End-to-end checks of inputrelay's wlroots platform against sway, headless.
#
# Usage: wlroots.sh INPUTRELAY OBSERVER CASE [TEXTSINK]
#
# Each run starts its own sway (headless backend, no input devices, software
# rendering) with a runtime directory of its own, so runs may go in parallel.
# sway refuses to run as root: run as root, this script runs it as the user
# inputrelay-test (made when missing) through setpriv; the relay and the
# observer connect to its socket as this script's user. What arrives is read
# from OBSERVER, a native Wayland client whose fullscreen window prints every
# pointer and keyboard event it receives (and, for text in an X window of
# Xwayland, from TEXTSINK, the X client of test/e2e). Exit 77 (skipped) only when sway is
# not installed.
set -u
trap '' PIPE

relay=$1
observer=$2
case_name=$3
textsink=${4:-}

tmp=$(mktemp -d)
pids=()
# The relay writes nothing to standard error; a sanitizer's report goes to
# these files instead.
export ASAN_OPTIONS=log_path=$tmp/asan UBSAN_OPTIONS=log_path=$tmp/ubsan
cleanup() {
    exec 5>&- 2>/dev/null
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
    echo "FAIL ($case_name): $*"
    for log in "$tmp"/{seen,seen2,out,err,sway.log} "$tmp"/asan.* "$tmp"/ubsan.*; do
        [ -s "$log" ] && { echo "--- ${log##*/}"; tail -n 60 "$log"; }
    done
    exit 1
}

# Waits up to $2 seconds until the file $1 holds $4 (default 1) lines that
# match the extended regular expression $3 whole.
wait_for_line() {
    local file=$1 seconds=$2 pattern=$3 count=${4:-1} tries
    tries=$(( seconds * 20 ))
    while (( tries-- > 0 )); do
        (( $(grep -Ecx -- "$pattern" "$file" 2>/dev/null) >= count )) && return 0
        sleep 0.05
    done
    return 1
}

count_lines() { grep -Ecx -- "$2" "$1" 2>/dev/null; }

# sway, with one 1024x768 output (sway.sh); with "enable", Xwayland too.
. "$(dirname "$0")/sway.sh"
start_sway() {
    command -v sway >/dev/null || { echo "SKIP: sway is not installed"; exit 77; }
    chmod 755 "$tmp"
    run_sway "$tmp" "$@" || fail "sway did not start"
    pids+=("$sway_pid")
    unset DISPLAY XDG_SESSION_TYPE INPUTRELAY_PLATFORM
}

# Starts an observer whose lines go to $tmp/$1 (default seen); its window is
# fullscreen on the focused output.
start_observer() {
    local log=$tmp/${1:-seen}
    "$observer" >"$log" 2>"$log.err" &
    pids+=($!)
    wait_for_line "$log" 10 'ready [1-9].*' || fail "observer did not start: $(cat "$log.err")"
}

# Starts a relay on the rectangle given (default the whole first output) and
# waits for its ready line, then for the focused observer's keyboard (the
# relay's devices are the seat's only ones). Messages go in through
# descriptor 5.
focused=seen
new_keyboard=yes
relay_options=()
relay_env=()
start_relay() {
    local rect=("$@") entered
    (( ${#rect[@]} )) || rect=(0 0 1024 768)
    entered=$(count_lines "$tmp/$focused" 'keyboard enter.*')
    rm -f "$tmp/in"
    mkfifo "$tmp/in"
    env --default-signal=INT "${relay_env[@]}" "$relay" "${relay_options[@]}" "${rect[@]}" <"$tmp/in" >"$tmp/out" 2>"$tmp/err" &
    relay_pid=$!
    pids+=($!)
    exec 5>"$tmp/in"
    wait_for_line "$tmp/out" 10 '\{"ready":true\}' || fail "no ready line"
    [ "$new_keyboard" = yes ] || return 0
    wait_for_line "$tmp/$focused" 10 'keyboard enter.*' $(( entered + 1 )) || fail "the observer got no keyboard"
}

send() { printf '%s\n' "$@" >&5; }

# Waits for the relay to exit; fails unless its status is $1 (default 0).
wait_exit() {
    local want=${1:-0} tries=200
    while (( tries-- > 0 )) && kill -0 "$relay_pid" 2>/dev/null; do sleep 0.05; done
    kill -0 "$relay_pid" 2>/dev/null && fail "the relay did not exit"
    wait "$relay_pid"
    local status=$?
    exec 5>&-
    [ "$status" -eq "$want" ] || fail "the relay exited $status, not $want"
}

# Waits until the observer ($2, default seen) has printed $1 ($3 times).
seen() {
    wait_for_line "$tmp/${2:-seen}" 10 "$1" "${3:-1}" || fail "the observer never saw '$1'"
}

pointer() { echo "{\"kind\":\"pointer\",\"x\":$1,\"y\":$2,\"button\":${4:-0},\"action\":\"$3\"}"; }
key() { echo "{\"kind\":\"key\",\"code\":\"$1\",\"down\":$2}"; }

# A move to (x, y) lands on pixel (px, py) of the observer's window.
check_move() {
    send "$(pointer "$1" "$2" move)"
    seen "pointer (motion|enter) $3 $4" "${5:-seen}"
}

case_probe() {
    start_sway
    [ "$("$relay" --probe)" = '{"available":true}' ] || fail "probe: $("$relay" --probe)"
    "$relay" --version | grep -q '"platform":"wlroots"' || fail "version: $("$relay" --version)"
    INPUTRELAY_PLATFORM=wlroots "$relay" --probe | grep -qx '{"available":true}' || fail "forced probe"
    # A rectangle that is no output's: refused before the ready line.
    local rect
    for rect in "0 0 800 600" "1 0 1024 768" "0 0 1024 767"; do
        "$relay" $rect </dev/null >"$tmp/out"
        local status=$?
        [ "$status" -eq 3 ] || fail "rectangle $rect: exit $status"
        [ -s "$tmp/out" ] && fail "rectangle $rect: wrote $(cat "$tmp/out")"
    done
    # No compositor at that name: not served, so no platform at all.
    [ "$(WAYLAND_DISPLAY=wayland-9 "$relay" --probe)" = '{"available":false}' ] || fail "probe without a compositor"
    WAYLAND_DISPLAY=wayland-9 "$relay" 0 0 1024 768 </dev/null
    [ $? -eq 3 ] || fail "a relay without a compositor did not exit 3"
}

case_pointer() {
    start_sway
    start_observer
    start_relay
    check_move 0 0 0 0
    check_move 1 0 1023 0
    check_move 0 1 0 767
    check_move 1 1 1023 767
    check_move 0.5 0.5 512 384
    check_move 0.25 0.75 256 575
    send '{"kind":"stop"}'
    wait_exit 0
}

case_buttons() {
    start_sway
    start_observer
    start_relay
    local button code
    for button in 0:272 1:274 2:273; do
        code=${button#*:}
        send "$(pointer 0.5 0.5 down "${button%:*}")"
        seen "pointer button $code pressed"
        send "$(pointer 0.5 0.5 up "${button%:*}")"
        seen "pointer button $code released"
    done
    send '{"kind":"stop"}'
    wait_exit 0
    [ "$(grep -c 'pointer button' "$tmp/seen")" -eq 6 ] || fail "buttons other than the six sent"
}

# Each wheel message, what the window receives for it: 53 pixels make one
# step of value 15. dy positive scrolls down (Wayland: positive vertical),
# dx positive right; a remainder carries into the next message of the same
# direction.
case_wheel() {
    start_sway
    start_observer
    start_relay
    send "$(pointer 0.5 0.5 move)"
    seen "pointer (motion|enter) 512 384"
    local step
    for step in "0 53 vertical 1" "0 -53 vertical -1" "53 0 horizontal 1" "-53 0 horizontal -1" \
                "0 100 vertical 1" "0 6 vertical 1" "0 -100 vertical -1" "-100 0 horizontal -1"; do
        set -- $step
        local before
        before=$(count_lines "$tmp/seen" "pointer axis_discrete $3 $4")
        send "{\"kind\":\"wheel\",\"dx\":$1,\"dy\":$2}"
        seen "pointer axis_discrete $3 $4" seen $(( before + 1 ))
        seen "pointer axis $3 $(( $4 * 15 ))" seen $(( before + 1 ))
    done
    seen "pointer axis_source wheel" seen 8
    # Less than a step posts nothing; the wrong-way remainder is dropped.
    send '{"kind":"wheel","dx":0,"dy":20}' '{"kind":"wheel","dx":0,"dy":-20}' '{"kind":"stop"}'
    wait_exit 0
    [ "$(grep -c 'pointer axis_discrete' "$tmp/seen")" -eq 8 ] || fail "steps other than the eight sent"
}

# The key table: each name, its evdev code, the keysym the US layout gives it.
key_table="KeyA 30 a|KeyS 31 s|KeyD 32 d|KeyF 33 f|KeyH 35 h|KeyG 34 g|KeyZ 44 z|KeyX 45 x|KeyC 46 c|
KeyV 47 v|KeyB 48 b|KeyQ 16 q|KeyW 17 w|KeyE 18 e|KeyR 19 r|KeyY 21 y|KeyT 20 t|Digit1 2 1|Digit2 3 2|
Digit3 4 3|Digit4 5 4|Digit6 7 6|Digit5 6 5|Equal 13 equal|Digit9 10 9|Digit7 8 7|Minus 12 minus|
Digit8 9 8|Digit0 11 0|BracketRight 27 bracketright|KeyO 24 o|KeyU 22 u|BracketLeft 26 bracketleft|
KeyI 23 i|KeyP 25 p|Enter 28 Return|KeyL 38 l|KeyJ 36 j|Quote 40 apostrophe|KeyK 37 k|
Semicolon 39 semicolon|Backslash 43 backslash|Comma 51 comma|Slash 53 slash|KeyN 49 n|KeyM 50 m|
Period 52 period|Tab 15 Tab|Space 57 space|Backquote 41 grave|Backspace 14 BackSpace|Escape 1 Escape|
MetaRight 126 Super_R|MetaLeft 125 Super_L|ShiftLeft 42 Shift_L|AltLeft 56 Alt_L|ControlLeft 29 Control_L|
ShiftRight 54 Shift_R|AltRight 100 Alt_R|ControlRight 97 Control_R|Home 102 Home|PageUp 104 Prior|
Delete 111 Delete|End 107 End|PageDown 109 Next|ArrowLeft 105 Left|ArrowRight 106 Right|
ArrowDown 108 Down|ArrowUp 103 Up"

case_keys() {
    start_sway
    start_observer
    start_relay
    local name code sym
    local -a entries
    mapfile -t entries < <(tr '|' '\n' <<<"$key_table" | sed 's/^ *//; /^$/d')
    for entry in "${entries[@]}"; do
        send "$(key "${entry%% *}" 1)" "$(key "${entry%% *}" 0)"
    done
    send '{"kind":"stop"}'
    wait_exit 0
    seen "keyboard key 103 released Up .*"
    for entry in "${entries[@]}"; do
        read -r name code sym <<<"$entry"
        grep -Eqx "keyboard key $code pressed $sym .*" "$tmp/seen" || fail "$name: no press of $code as $sym"
        grep -Eqx "keyboard key $code released $sym .*" "$tmp/seen" || fail "$name: no release of $code"
    done
    [ "$(grep -c 'keyboard key .* pressed' "$tmp/seen")" -eq 69 ] || fail "presses other than the 69 sent"
}

# Each modifier held, KeyA: the modifiers the window is told, and what KeyA
# types under them (as U+ code points).
case_modifiers() {
    start_sway
    start_observer
    start_relay
    local entry pressed released
    for entry in "ShiftLeft Shift A U\\+0041" "ShiftRight Shift A U\\+0041" "ControlLeft Control a U\\+0001" \
                 "ControlRight Control a U\\+0001" "AltLeft Mod1 a U\\+0061" "MetaLeft Mod4 a U\\+0061" \
                 "- - a U\\+0061"; do
        set -- $entry
        pressed=$(count_lines "$tmp/seen" "keyboard key 30 pressed $3 $4")
        released=$(count_lines "$tmp/seen" "keyboard modifiers 0 0 0 0 -")
        if [ "$1" = - ]; then
            send "$(key KeyA 1)" "$(key KeyA 0)"
        else
            send "$(key "$1" 1)" "$(key KeyA 1)" "$(key KeyA 0)" "$(key "$1" 0)"
            seen "keyboard modifiers [0-9a-f]+ 0 0 0 ([A-Za-z0-9]+\+)*$2(\+[A-Za-z0-9]+)*"
            seen "keyboard modifiers 0 0 0 0 -" seen $(( released + 1 ))
        fi
        seen "keyboard key 30 pressed $3 $4" seen $(( pressed + 1 ))
    done
    send '{"kind":"stop"}'
    wait_exit 0
}

# The seat's keymap is the relay's: with a German keyboard on the seat (a
# first relay's, made from xkbcommon's defaults with XKB_DEFAULT_LAYOUT=de,
# as a seat with no keyboard gets), a second relay's KeyY types z, and that
# relay starts with no wait: the seat already has both devices.
case_layout() {
    start_sway
    start_observer
    # The feeder stops once the relay has gone.
    (while echo '{"kind":"heartbeat"}'; do sleep 0.3; done 2>/dev/null) |
        XKB_DEFAULT_LAYOUT=de "$relay" 0 0 1024 768 >"$tmp/out.de" 2>&1 &
    pids+=($!)
    wait_for_line "$tmp/out.de" 10 '\{"ready":true\}' || fail "the German relay did not start"
    seen "keyboard keymap German"
    seen "keyboard enter.*"
    new_keyboard=no
    start_relay
    send "$(key KeyY 1)" "$(key KeyY 0)" "$(key KeyZ 1)" "$(key KeyZ 0)"
    seen "keyboard key 21 pressed z U\+007A"
    seen "keyboard key 44 pressed y U\+0079"
    send '{"kind":"stop"}'
    wait_exit 0
    # sway gives a new keyboard its own default first (the window saw a US
    # keymap as the relay's keyboard appeared); the keys came with the
    # relay's.
    local keymap
    keymap=$(sed -n '/^keyboard keymap/h; /^keyboard key 21 pressed/{x; p; q}' "$tmp/seen")
    [ "$keymap" = "keyboard keymap German" ] || fail "the key came with $keymap"
}

# Every end of a relay that holds Shift and the left button releases both,
# the key before the button, and exits 0.
case_end() {
    start_sway
    start_observer
    start_relay
    send "$(pointer 0.5 0.5 down)" "$(key ShiftLeft 1)"
    seen "pointer button 272 pressed"
    seen "keyboard key 42 pressed Shift_L .*"
    case $1 in
        stop) send '{"kind":"stop"}' ;;
        eof) exec 5>&- ;;
        silence) ;;  # no message for the keep-alive's 2 s
        bad) send '{"kind":"pointer","x":2,"y":0,"button":0,"action":"move"}' ;;
        sigterm) kill -TERM "$relay_pid" ;;
    esac
    seen "keyboard key 42 released Shift_L .*"
    seen "pointer button 272 released"
    wait_exit 0
    local key_line button_line
    key_line=$(grep -n 'keyboard key 42 released' "$tmp/seen" | cut -d: -f1)
    button_line=$(grep -n 'pointer button 272 released' "$tmp/seen" | cut -d: -f1)
    (( key_line < button_line )) || fail "the button went before the key"
    compgen -G "$XDG_RUNTIME_DIR/inputrelay-wlroots-*" >/dev/null && fail "the record is left: $(ls "$XDG_RUNTIME_DIR")"
    return 0
}

# A relay killed while it holds the left button: sway keeps the button down
# (and the window its grab); the next relay, or a probe, releases it.
case_killed() {
    start_sway
    start_observer
    start_relay
    send "$(pointer 0.5 0.5 down)"
    seen "pointer button 272 pressed"
    compgen -G "$XDG_RUNTIME_DIR/inputrelay-wlroots-*" >/dev/null || fail "no record while the button is held"
    kill -KILL "$relay_pid"
    wait "$relay_pid" 2>/dev/null
    exec 5>&-
    sleep 0.5
    grep -q 'pointer button 272 released' "$tmp/seen" && fail "sway released the button itself: nothing to repair"
    case $1 in
        relay)
            start_relay
            seen "pointer button 272 released"
            send '{"kind":"stop"}'
            wait_exit 0
            ;;
        probe)
            [ "$("$relay" --probe)" = '{"available":true}' ] || fail "probe"
            seen "pointer button 272 released"
            ;;
    esac
    compgen -G "$XDG_RUNTIME_DIR/inputrelay-wlroots-*" >/dev/null && fail "the dead relay's record is left"
    # Repaired once only.
    "$relay" --probe >/dev/null
    sleep 0.3
    [ "$(grep -c 'pointer button 272 released' "$tmp/seen")" -eq 1 ] || fail "released more than once"
}

# The compositor gone in the middle of a relay (killed, holding a button
# for it): the next message ends the relay, which exits 0 at once.
case_compositor_gone() {
    start_sway
    start_observer
    start_relay
    send "$(pointer 0.5 0.5 down)"
    seen "pointer button 272 pressed"
    kill -KILL "$sway_pid"
    wait "$sway_pid" 2>/dev/null
    send '{"kind":"heartbeat"}'
    wait_exit 0
}

# A second output, 800x600 at (1024, 0), with a window of its own: the
# rectangle picks the output, and each corner lands on its pixel.
case_outputs() {
    start_sway
    start_observer seen
    swaymsg -q create_output || fail "swaymsg create_output"
    swaymsg -q output HEADLESS-2 resolution 800x600 position 1024 0 || fail "swaymsg output"
    swaymsg -q focus output HEADLESS-2 || fail "swaymsg focus"
    start_observer seen2
    focused=seen2
    start_relay 1024 0 800 600
    check_move 0 0 0 0 seen2
    check_move 1 1 799 599 seen2
    check_move 0.5 0.5 400 300 seen2
    send "$(pointer 1 0 down)" "$(pointer 1 0 up)"
    seen "pointer button 272 released" seen2
    send '{"kind":"stop"}'
    wait_exit 0
    grep -q 'pointer button' "$tmp/seen" && fail "the first output's window got the click"
    # The first output, by its own rectangle.
    start_relay 0 0 1024 768
    check_move 1 1 1023 767 seen
    send '{"kind":"stop"}'
    wait_exit 0
}

# DISPLAY names sway's Xwayland, where XTEST works (forced, the X11 platform
# says true); in the Wayland session the probe and the relay go through
# wlroots all the same, and reach the native window.
# sway with Xwayland, whose display DISPLAY then names.
start_sway_xwayland() {
    command -v Xwayland >/dev/null || fail "Xwayland is not installed"
    start_sway enable
    swaymsg -q exec "echo \$DISPLAY >$XDG_RUNTIME_DIR/display" || fail "swaymsg exec"
    wait_for_line "$XDG_RUNTIME_DIR/display" 10 ':[0-9]+' || fail "sway started no Xwayland"
    export DISPLAY
    DISPLAY=$(cat "$XDG_RUNTIME_DIR/display")
    # Xwayland lets in only the user it runs as: a client inside the session
    # lets this script's user in too.
    if [ "$(id -u)" -eq 0 ]; then
        swaymsg -q exec "xhost +si:localuser:root >$XDG_RUNTIME_DIR/xhost 2>&1" || fail "swaymsg exec xhost"
        wait_for_line "$XDG_RUNTIME_DIR/xhost" 20 '.*added.*' || fail "xhost: $(cat "$XDG_RUNTIME_DIR/xhost")"
    fi
}

case_xwayland() {
    start_sway_xwayland
    local x11
    x11=$(INPUTRELAY_PLATFORM=x11 timeout 20 "$relay" --probe)
    [ "$x11" = '{"available":true}' ] || fail "XTEST on Xwayland: $x11"
    [ "$("$relay" --probe)" = '{"available":true}' ] || fail "probe"
    "$relay" --version | grep -q '"platform":"wlroots"' || fail "version: $("$relay" --version)"
    # Without the compositor's name but in a session logind calls Wayland:
    # still never XTEST.
    local unnamed
    unnamed=$(env -u WAYLAND_DISPLAY XDG_SESSION_TYPE=wayland XDG_RUNTIME_DIR="$tmp/none" "$relay" --version)
    grep -q '"platform":"x11"' <<<"$unnamed" && fail "XTEST claimed a Wayland session: $unnamed"
    start_observer
    start_relay
    check_move 1 1 1023 767
    send '{"kind":"stop"}'
    wait_exit 0
}

# Text (protocol 2), as JSON strings: each arrives in the window exactly,
# whatever the layout has: its own characters through their keys, the others
# through keys lent them (the last one a run of 64 characters, more than there
# are keys and levels to lend).
text_table=(
    'Hello, World! 123'
    'zy qa ~@#$%&*()_+ {[|]} ;:,.<>/?`\\ '"'"''
    'a b\tc\nd'
    'é€ж日😀'
    'Grüße 5€ café ß Ça «ñ» ¿ Привет Ёж 日本語 😀 ok'
    'АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмнопрстуфхцчшщъыьэюя'
)

# The code points of a JSON string's text, as the window prints what it
# types: U+XXXX joined by "+", a new line as the Return key's U+000D.
code_points() {
    printf '%b' "$1" | iconv -f UTF-8 -t UTF-32BE | od -An -v -tx4 --endian=big | tr -s ' ' '\n' |
        while read -r hex; do [ -n "$hex" ] && printf 'U+%04X\n' $(( 16#$hex )); done | sed 's/U+000A/U+000D/' | paste -sd+
}

# What the window typed after line $1 of its log: the text of each key
# press, modifier keys (which type nothing) left out.
typed_after() {
    tail -n +$(( $1 + 1 )) "$tmp/seen" | sed -nE 's/^keyboard key [0-9]+ pressed [^ ]+ (U\+[0-9A-F+U]+)$/\1/p' |
        paste -sd+
}

# Types the text ($1), then KeyA and F1 as key messages; once F1 is back,
# the window must have typed the text and then $2 (KeyA's character as the
# layout gives it with the parent's modifiers), with the seat's keymap ($3)
# and the parent's modifiers ($4, as the observer prints them) in effect
# again at the end.
check_text() {
    local start f1 expected got
    start=$(wc -l <"$tmp/seen")
    f1=$(count_lines "$tmp/seen" 'keyboard key 59 released F1 -')
    send "{\"kind\":\"text\",\"text\":\"$1\"}" "$(key KeyA 1)" "$(key KeyA 0)" "$(key F1 1)" "$(key F1 0)"
    seen 'keyboard key 59 released F1 -' seen $(( f1 + 1 ))
    expected="$(code_points "$1")+$2"
    got=$(typed_after "$start")
    [ "$got" = "$expected" ] || fail "text '$1':
expected: $expected
typed:    $got"
    local last
    last=$(tail -n +$(( start + 1 )) "$tmp/seen" | grep '^keyboard keymap' | tail -n 1)
    [ -z "$last" ] || [ "$last" = "keyboard keymap $3" ] || fail "text '$1': left the window with $last"
    last=$(grep '^keyboard modifiers' "$tmp/seen" | tail -n 1)
    [ "$last" = "keyboard modifiers $4" ] || fail "text '$1': left the window with $last, not $4"
}

# Every text of the table under the parent's modifiers ($1: none, Shift
# held, CapsLock locked); then nothing is held.
case_text() {
    start_sway
    start_observer
    relay_options=(--protocol 2)
    start_relay
    local a=U+0061 mods="0 0 0 0 -" entry
    case $1 in
        shift) send "$(key ShiftLeft 1)"; a=U+0041 mods="1 0 0 0 Shift" ;;
        capslock) send "$(key CapsLock 1)" "$(key CapsLock 0)"; a=U+0041 mods="0 0 2 0 Lock" ;;
    esac
    local keymaps
    keymaps=$(count_lines "$tmp/seen" 'keyboard keymap .*')
    for entry in "${text_table[@]}"; do check_text "$entry" "$a" "English (US)" "$mods"; done
    (( $(count_lines "$tmp/seen" 'keyboard keymap .*') > keymaps )) || fail "no key was lent"
    # Characters that still have the keys lent them (the last ones of the
    # run) go through them again: no keymap is sent.
    keymaps=$(count_lines "$tmp/seen" 'keyboard keymap .*')
    check_text 'яю эя' "$a" "English (US)" "$mods"
    (( $(count_lines "$tmp/seen" 'keyboard keymap .*') == keymaps )) || fail "a keymap sent for characters lent keys"
    send '{"kind":"stop"}'
    wait_exit 0
    [ "$(grep -c '^keyboard key .* pressed' "$tmp/seen")" -eq "$(grep -c '^keyboard key .* released' "$tmp/seen")" ] ||
        fail "a key was left held"
}

# With a German seat keymap (the relay's own, from xkbcommon's defaults with
# XKB_DEFAULT_LAYOUT=de, as a seat with no keyboard gets), z, y, @ and € go
# through their German keys (@ and € with AltGr), é through a lent key, and
# KeyY still types z.
case_text_layout() {
    start_sway
    start_observer
    relay_options=(--protocol 2)
    relay_env=(XKB_DEFAULT_LAYOUT=de)
    start_relay
    local keymaps
    keymaps=$(count_lines "$tmp/seen" 'keyboard keymap .*')
    check_text 'zy@€' U+0061 German "0 0 0 0 -"
    seen 'keyboard key 21 pressed z U\+007A'
    seen 'keyboard key 44 pressed y U\+0079'
    seen 'keyboard key 16 pressed at U\+0040'
    seen 'keyboard key 18 pressed EuroSign U\+20AC'
    (( $(count_lines "$tmp/seen" 'keyboard keymap .*') == keymaps )) || fail "a key lent for characters the layout has"
    check_text 'éz' U+0061 German "0 0 0 0 -"
    # With KeyQ held (q, and @ with AltGr, in German), q and @ go through
    # other keys: a second press of a held key is no new press.
    local start
    send "$(key KeyQ 1)"
    seen 'keyboard key 16 pressed q U\+0071' seen 1
    start=$(wc -l <"$tmp/seen")
    check_text 'q@' U+0061 German "0 0 0 0 -"
    grep -q '^keyboard key 16 ' <(tail -n +$(( start + 1 )) "$tmp/seen") && fail "a stroke on the held KeyQ"
    send "$(key KeyQ 0)"
    start=$(wc -l <"$tmp/seen")
    send "$(key KeyY 1)" "$(key KeyY 0)" '{"kind":"stop"}'
    wait_exit 0
    [ "$(typed_after "$start")" = U+007A ] || fail "KeyY after the text typed $(typed_after "$start")"
}

# Switches the seat's keyboards, the relay's too, to the layout $1 (an index
# or "next"), and waits until the window has seen the change ($2: the group
# it should see, default 1); heartbeats keep the relay going meanwhile (a
# loaded machine's swaymsg may take longer than the keep-alive).
switch_layout() {
    local group=${2:-1} before
    before=$(count_lines "$tmp/seen" "keyboard modifiers 0 0 0 $group -")
    send '{"kind":"heartbeat"}'
    swaymsg -q input type:keyboard xkb_switch_layout "$1" || fail "swaymsg xkb_switch_layout $1"
    local tries=60
    until (( $(count_lines "$tmp/seen" "keyboard modifiers 0 0 0 $group -") > before )); do
        (( tries-- > 0 )) || fail "the window never saw layout $group after xkb_switch_layout $1"
        send '{"kind":"heartbeat"}'
        sleep 0.5
    done
    send '{"kind":"heartbeat"}'
}

# Two layouts, us,de (the relay's own, from xkbcommon's defaults, as a seat
# with no keyboard gets), and the user switches to the second as the usual
# key binding does: sway switches the relay's virtual keyboard too. Text and
# keys still type what the relay planned, in its layout.
case_text_switch() {
    start_sway
    start_observer
    relay_options=(--protocol 2)
    relay_env=(XKB_DEFAULT_LAYOUT=us,de)
    start_relay
    check_text 'yz@' U+0061 "English (US)" "0 0 0 0 -"
    switch_layout next
    check_text 'yz@ zy Y' U+0061 "English (US)" "0 0 0 0 -"
    switch_layout next
    local start
    start=$(wc -l <"$tmp/seen")
    send "$(key KeyY 1)" "$(key KeyY 0)" '{"kind":"stop"}'
    wait_exit 0
    [ "$(typed_after "$start")" = U+0079 ] || fail "KeyY after the switch typed $(typed_after "$start")"
}

# Random texts (the seed is printed) drawn from ASCII, Latin-1, ß µ ÿ Ǆ ǅ,
# Cyrillic, Greek, CJK and emoji, typed with a German keymap, and with us,de
# with the second layout switched to before each message (sway then shows the
# window group 1 again): each message arrives exactly, or is refused with
# nothing of it typed (the relay then ends, and another takes over).
exact_pools=(
    'a b c x y z y z A Q Y Z 0 1 9 ! # $ % & ( ) * + , - . / : ; < = > ? @ [ ] ^ _ ` { | } ~ '"'"
    'é ü ñ Ç Å Ø æ ð þ ¿ « » £ ¥ § ° ± ² ³ ¼ ½ ¾ × ÷ ¡ ¢ ¤ ¦ ¨ © ª ¬ ® ¯ ´ ¶ · ¸ ¹ º'
    'ß µ ÿ Ǆ ǅ'
    'а б в г д е ж з и й к л м н о п р с т у ф х ц ч ш щ ъ ы ь э ю я Ё Ж Я'
    'α β γ δ ε ζ η θ ι κ λ μ ν ξ ο π ρ σ τ υ φ χ ψ ω Ω Σ Δ'
    '日 本 語 中 文 字 漢 人 大 小'
    '😀 🎉 👍 🚀 🍕'
)

# Prints $2 messages of random text, one JSON string a line, from seed $1:
# each a word of plain letters (y and z among them, which us and de swap),
# then characters from every pool.
random_texts() {
    local IFS=$'\n'
    awk -v seed="$1" -v count="$2" -v pools="${exact_pools[*]}" 'BEGIN {
        srand(seed)
        n = split(pools, pool, "\n")
        for (m = 0; m < count; m++) {
            text = ""
            for (i = 0; i < 2 + int(rand() * 4); i++) text = text substr("yzaqwmyz", 1 + int(rand() * 8), 1)
            text = text " "
            length_ = 4 + int(rand() * 10)
            for (i = 0; i < length_; i++) {
                k = split(pool[1 + int(rand() * n)], chars, " ")
                c = chars[1 + int(rand() * k)]
                if (c == "\"" || c == "\\") c = "\\" c
                text = text c
            }
            print text
        }
    }'
}

case_text_exact() {
    start_sway
    start_observer
    relay_options=(--protocol 2)
    local seed=${EXACT_SEED:-$(( $(date +%s) % 100000 ))}
    echo "seed $seed"
    local layout text start typed arrived=0 refused=0
    for layout in de us,de; do
        relay_env=(XKB_DEFAULT_LAYOUT=$layout)
        start_relay
        while IFS= read -r text; do
            [ "$layout" = us,de ] && switch_layout 1
            start=$(wc -l <"$tmp/seen")
            local f1
            f1=$(count_lines "$tmp/seen" 'keyboard key 59 released F1 .*')
            send "{\"kind\":\"text\",\"text\":\"$text\"}" "$(key F1 1)" "$(key F1 0)" 2>/dev/null
            if wait_for_line "$tmp/seen" 20 'keyboard key 59 released F1 .*' $(( f1 + 1 )); then
                typed=$(typed_after "$start")
                [ "$typed" = "$(code_points "$text")" ] ||
                    fail "seed $seed, $layout: '$text'
expected: $(code_points "$text")
typed:    $typed"
                arrived=$(( arrived + 1 ))
            else
                wait_exit 0
                [ -z "$(typed_after "$start")" ] || fail "seed $seed, $layout: '$text' refused after typing $(typed_after "$start")"
                refused=$(( refused + 1 ))
                start_relay
            fi
        done < <(random_texts "$seed$([ "$layout" = de ] && echo 1 || echo 2)" 12)
        send '{"kind":"stop"}'
        wait_exit 0
        new_keyboard=no
    done
    echo "arrived $arrived, refused $refused"
    (( arrived > 0 )) || fail "nothing arrived"
}

# A text refused whole: one with a character no keysym names (U+FFFE), or
# sent while Control is held. The relay ends, releasing what it holds, with
# nothing of the text typed.
case_text_refused() {
    start_sway
    start_observer
    relay_options=(--protocol 2)
    local entry held text
    for entry in 'ShiftLeft ab\uFFFE' 'ControlLeft ab'; do
        read -r held text <<<"$entry"
        start_relay
        send "$(key "$held" 1)"
        seen "keyboard key [0-9]+ pressed ${held%Left}_L .*"
        send "{\"kind\":\"text\",\"text\":\"$text\"}"
        seen "keyboard key [0-9]+ released ${held%Left}_L .*"
        wait_exit 0
        grep -Eq 'keyboard key (30|48) ' "$tmp/seen" && fail "$entry: typed $(grep -E 'keyboard key (30|48) ' "$tmp/seen")"
        new_keyboard=no
    done
    return 0
}

# The same texts in an X window of sway's Xwayland, which reads a changed
# keymap only when it looks up the next key: every character arrives, those
# on lent keys too, and the run of 64 that outnumbers the keys.
case_text_xwayland() {
    [ -n "$textsink" ] || fail "no textsink given"
    start_sway_xwayland
    "$textsink" >"$tmp/typed" 2>"$tmp/typed.err" &
    pids+=($!)
    wait_for_line "$tmp/typed" 10 ready || fail "textsink did not start: $(cat "$tmp/typed.err")"
    relay_options=(--protocol 2)
    new_keyboard=no
    start_relay
    local entry expected=""
    for entry in "${text_table[@]}"; do
        send "{\"kind\":\"text\",\"text\":\"$entry\"}"
        expected+=$(printf '%b.' "$entry")
        expected=${expected%.}
        send "$(key Period 1)" "$(key Period 0)"
        expected+=.
    done
    local tries=200
    while (( tries-- > 0 )); do
        [ "$(tail -n +2 "$tmp/typed")" = "$expected" ] && break
        sleep 0.05
    done
    [ "$(tail -n +2 "$tmp/typed")" = "$expected" ] || fail "the X window read other text:
expected: $expected
read:     $(tail -n +2 "$tmp/typed")"
    send '{"kind":"stop"}'
    wait_exit 0
}


# --- bursts and a compositor that falls behind --------------------------------

# The flood: 10,000 moves, 2,000 keys (press and release) and a text of
# 2,000 characters in four messages, written as fast as the pipe takes them.
# Each move goes to another pixel than the one before; the keys cycle
# through the letters.
make_flood() {
    awk 'BEGIN {
        for (i = 0; i < 10000; i++)
            printf "{\"kind\":\"pointer\",\"x\":%.12f,\"y\":%.12f,\"button\":0,\"action\":\"move\"}\n",
                   (i % 1000) / 1023, int(i / 1000) / 767
        for (i = 0; i < 2000; i++) {
            k = sprintf("%c", 65 + i % 26)
            printf "{\"kind\":\"key\",\"code\":\"Key%s\",\"down\":true}\n{\"kind\":\"key\",\"code\":\"Key%s\",\"down\":false}\n", k, k
        }
    }' >"$tmp/flood"
    local unit="abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;" text="" i
    while (( ${#text} < 500 )); do text+=$unit; done
    text=${text:0:500}
    flood_text=$text
    for i in 1 2 3 4; do printf '{"kind":"text","text":"%s"}\n' "$text" >>"$tmp/flood"; done
    awk 'BEGIN { for (i = 0; i < 10000; i++) printf "pointer motion %d %d\n", i % 1000, int(i / 1000) }' >"$tmp/flood.moves"
    awk 'BEGIN { split("30 48 46 32 18 33 34 35 23 36 37 38 50 49 24 25 16 19 31 20 22 47 17 45 21 44", code, " ")
                 for (i = 0; i < 2000; i++) print code[i % 26 + 1] }' >"$tmp/flood.keys"
}

# What the observer saw of the flood, in order, against what was sent.
check_flood() {
    grep -E '^pointer (motion|enter) ' "$tmp/seen" | sed 's/^pointer enter/pointer motion/' | tail -n 10000 >"$tmp/seen.moves"
    cmp -s "$tmp/seen.moves" "$tmp/flood.moves" ||
        fail "moves: $(diff "$tmp/flood.moves" "$tmp/seen.moves" | head -n 5)"
    awk '/^keyboard key [0-9]+ pressed / && n++ < 2000 { print $3 }' "$tmp/seen" >"$tmp/seen.keys"
    cmp -s "$tmp/seen.keys" "$tmp/flood.keys" || fail "keys: $(diff "$tmp/flood.keys" "$tmp/seen.keys" | head -n 5)"
    local expected
    expected=$(code_points "$flood_text$flood_text$flood_text$flood_text")
    [ "$(typed_after "$(grep -n '^keyboard key [0-9]* released' "$tmp/seen" | sed -n 2000p | cut -d: -f1)")" = "$expected" ] ||
        fail "the text did not arrive whole and in order"
}

# sway 1.7 (libwayland-server 1.21) closes a client's connection once the
# events it has not read fill the socket: an observer kept off the processor
# for a few milliseconds of a flood, on a loaded machine, lost its window. So
# sway runs at a lower priority than the observer in these cases (a niceness
# any user may add to a process of their own; root's sway is another user's).
slow_sway() { renice -n 10 -p "$sway_pid" >/dev/null 2>&1; }

# Writes the flood (and stop) into the relay; with $1, stops sway for $1
# seconds once a thousand moves have arrived.
flood_relay() {
    make_flood
    slow_sway
    start_observer
    relay_options=(--protocol 2)
    start_relay
    ( cat "$tmp/flood"; echo '{"kind":"stop"}' ) >&5 2>/dev/null &
    local feeder=$!
    pids+=("$feeder")
    if [ -n "${1:-}" ]; then
        seen 'pointer motion .*' seen 1000
        kill -STOP "$sway_pid"
        sleep "$1"
        kill -CONT "$sway_pid"
    fi
    wait "$feeder"
}

case_flood() {
    start_sway
    flood_relay
    wait_for_line "$tmp/seen" 60 'keyboard key [0-9]+ released .*' $(( 2000 + 2000 )) || fail "the flood did not all arrive"
    wait_exit 0
    check_flood
}

# sway stopped for less than the bound mid-flood: nothing is lost.
case_stall_brief() {
    start_sway
    flood_relay 0.4
    wait_for_line "$tmp/seen" 60 'keyboard key [0-9]+ released .*' $(( 2000 + 2000 )) || fail "the flood did not all arrive"
    wait_exit 0
    check_flood
}

# sway stopped for longer than the bound, mid-flood, while the relay holds
# Shift and the left button: the relay ends while sway is still stopped;
# once sway resumes nothing the relay pressed stays pressed but the button,
# which the record names and the next probe releases.
case_stall_long() {
    start_sway
    make_flood
    slow_sway
    start_observer
    start_relay
    send "$(pointer 0.5 0.5 down)" "$(key ShiftLeft 1)"
    seen "pointer button 272 pressed"
    seen "keyboard key 42 pressed Shift_L .*"
    ( cat "$tmp/flood" ) >&5 2>/dev/null &
    pids+=($!)
    seen 'pointer motion .*' seen 1000
    kill -STOP "$sway_pid"
    local tries=100
    while (( tries-- > 0 )) && kill -0 "$relay_pid" 2>/dev/null; do sleep 0.1; done
    kill -0 "$relay_pid" 2>/dev/null && { kill -CONT "$sway_pid"; fail "the relay went on while sway was stopped"; }
    wait_exit 0
    compgen -G "$XDG_RUNTIME_DIR/inputrelay-wlroots-*" >/dev/null || { kill -CONT "$sway_pid"; fail "no record left"; }
    kill -CONT "$sway_pid"
    seen "keyboard key 42 released Shift_L .*"
    [ "$("$relay" --probe)" = '{"available":true}' ] || fail "probe"
    seen "pointer button 272 released"
    compgen -G "$XDG_RUNTIME_DIR/inputrelay-wlroots-*" >/dev/null && fail "the record is left after the probe"
    [ "$(grep -c '^keyboard key .* pressed' "$tmp/seen")" -eq "$(grep -c '^keyboard key .* released' "$tmp/seen")" ] ||
        fail "a key was left held"
}

# sway stopped while the relay holds the left button, and then the relay is
# told to stop: it exits within the bound, and since sway never confirmed
# the release, the record stays for the next probe, which releases it once
# sway resumes.
case_frozen_end() {
    start_sway
    start_observer
    start_relay
    send "$(pointer 0.5 0.5 down)"
    seen "pointer button 272 pressed"
    kill -STOP "$sway_pid"
    send '{"kind":"stop"}'
    wait_exit 0
    local record
    record=$(compgen -G "$XDG_RUNTIME_DIR/inputrelay-wlroots-*")
    kill -CONT "$sway_pid"
    [ -n "$record" ] || fail "the record went although sway never confirmed the release"
    [ "$(cat "$record")" = 272 ] || fail "the record lists $(cat "$record")"
    sleep 0.5
    [ "$("$relay" --probe)" = '{"available":true}' ] || fail "probe"
    seen "pointer button 272 released"
    compgen -G "$XDG_RUNTIME_DIR/inputrelay-wlroots-*" >/dev/null && fail "the record is left after the probe"
    return 0
}

# --- outputs ---------------------------------------------------------------

# Each output setting (every wl_output transform among them): the corners
# and the centre land on their logical pixels, with the relay's rectangle the
# output's, as sway gives it.
rotation_table=(
    "transform 90"
    "transform 180"
    "transform 270"
    "transform flipped"
    "transform flipped-90"
    "transform flipped-180"
    "transform flipped-270"
    "scale 1.25 transform 270 position -300 -200"
)

case_rotations() {
    start_sway
    local setting rect n=0
    for setting in "${rotation_table[@]}"; do
        swaymsg -q -- output HEADLESS-1 $setting || fail "swaymsg output $setting"
        rect=$(swaymsg -t get_outputs -r | jq -r '.[] | select(.name == "HEADLESS-1") | .rect | "\(.x) \(.y) \(.width) \(.height)"')
        set -- $rect
        local w=$3 h=$4
        n=$(( n + 1 ))
        start_observer "seen$n"
        wait_for_line "$tmp/seen$n" 10 "ready $w $h" || fail "$setting: the window is not ${w}x$h: $(cat "$tmp/seen$n")"
        focused=seen$n
        start_relay $rect
        check_move 0 0 0 0 "seen$n"
        check_move 1 0 $(( w - 1 )) 0 "seen$n"
        check_move 0 1 0 $(( h - 1 )) "seen$n"
        check_move 1 1 $(( w - 1 )) $(( h - 1 )) "seen$n"
        check_move 0.5 0.5 $(( w / 2 )) $(( h / 2 )) "seen$n"
        send '{"kind":"stop"}'
        wait_exit 0
        kill "${pids[-2]}" 2>/dev/null
        new_keyboard=no
    done
}

# The relay's output removed while the relay runs (unplugged, or disabled:
# its wl_output global goes): the relay ends at its next message, heartbeats
# coming on, releasing what it holds, with status 0. sway 1.7 headless can
# do neither (no "unplug"; a disable fails to commit, and the output stays):
# skipped there.
case_output_removed() {
    start_sway
    swaymsg -q create_output || fail "swaymsg create_output"
    swaymsg -q output HEADLESS-2 resolution 800x600 position 1024 0 || fail "swaymsg output"
    start_observer
    start_relay 1024 0 800 600
    send "$(key ShiftLeft 1)"
    seen "keyboard key 42 pressed Shift_L .*"
    swaymsg -q output HEADLESS-2 unplug 2>/dev/null || swaymsg -q output HEADLESS-2 disable 2>/dev/null
    if swaymsg -t get_outputs -r | jq -e '.[] | select(.name == "HEADLESS-2" and .active)' >/dev/null; then
        echo "SKIP: this sway cannot remove an output"
        exit 77
    fi
    local beats=8
    while (( beats-- > 0 )) && kill -0 "$relay_pid" 2>/dev/null; do
        send '{"kind":"heartbeat"}' 2>/dev/null
        sleep 0.2
    done
    kill -0 "$relay_pid" 2>/dev/null && fail "the relay went on without its output"
    seen "keyboard key 42 released Shift_L .*"
    wait_exit 0
}

# Records of dead relays, written by hand: only whole lines naming a button
# a relay can hold are released (a record is read whole, however long).
case_records() {
    start_sway
    start_observer
    # A live relay keeps the pointer over the window, where each release then
    # goes (its own record, locked, is left alone).
    start_relay
    check_move 0.5 0.5 512 384
    local entry content want
    # Each record, what a probe releases of it: a number cut at byte 511 (as
    # a read of 511 bytes would see "27"), numbers that name no button a
    # relay holds, a button after 600 bytes, and a last line left unfinished.
    local zeros
    zeros=$(printf '%0600d' 0)
    local -a records=(
        "${zeros:0:509}"$'\n275\n|'
        $'1\n2\n700\n27\n|'
        "$zeros"$'\n273\n|273'
        $'272\n274|272'
    )
    for entry in "${records[@]}"; do
        content=${entry%|*}
        want=${entry##*|}
        local file=$XDG_RUNTIME_DIR/inputrelay-wlroots-$WAYLAND_DISPLAY.999999
        printf '%s' "$content" >"$file"
        chmod 600 "$file"
        local before
        before=$(count_lines "$tmp/seen" 'pointer button .*')
        send '{"kind":"heartbeat"}'
        [ "$("$relay" --probe)" = '{"available":true}' ] || fail "probe"
        if [ -n "$want" ]; then seen "pointer button $want released" seen 1; fi
        sleep 0.3
        [ -e "$file" ] && fail "the record was left"
        (( $(count_lines "$tmp/seen" 'pointer button .*') == before + ${want:+1}+0 )) ||
            fail "record $(printf '%q' "$content"): $(tail -n +1 "$tmp/seen" | grep 'pointer button' | tail -n 3)"
    done
    # One that is not the user's own (readable by others) is left alone.
    printf '272\n' >"$file"
    chmod 644 "$file"
    "$relay" --probe >/dev/null
    sleep 0.3
    [ -e "$file" ] || fail "a record open to others was taken"
    rm -f "$file"
    send '{"kind":"stop"}'
    wait_exit 0
}

case $case_name in
    text-xwayland) case_text_xwayland ;;
    text-plain | text-shift | text-capslock) case_text "${case_name#text-}" ;;
    text-layout) case_text_layout ;;
    text-refused) case_text_refused ;;
    text-switch) case_text_switch ;;
    text-exact) case_text_exact ;;
    probe | pointer | buttons | wheel | keys | modifiers | layout | outputs | xwayland) "case_$case_name" ;;
    compositor-gone) case_compositor_gone ;;
    flood | rotations | records) "case_$case_name" ;;
    stall-brief | stall-long | frozen-end | output-removed) "case_${case_name//-/_}" ;;
    end-*) case_end "${case_name#end-}" ;;
    killed-*) case_killed "${case_name#killed-}" ;;
    *) echo "unknown case $case_name"; exit 2 ;;
esac
for report in "$tmp"/asan.* "$tmp"/ubsan.*; do
    [ -e "$report" ] && fail "sanitizer report"
done
echo "PASS ($case_name)"
