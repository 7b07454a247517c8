#!/usr/bin/env bash
# Runs the uinput platform's Wayland keymap test (wayland_test.cpp) under
# sway headless. sway runs with no input devices, so its seat has a keyboard
# only once a client makes one: a relay of the wlroots platform, whose
# virtual keyboard takes xkbcommon's default keymap (here the German layout,
# XKB_DEFAULT_LAYOUT=de), is kept open meanwhile; the test may write to it
# (RELAY_INPUT).
#
#   wayland.sh INPUTRELAY TEST
#
# Exit 77 (skipped) only when sway is not installed.
set -u
relay=$1
test=$2
command -v sway >/dev/null || exit 77
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
chmod 755 "$tmp"
relayPid=
cleanup() {
    exec 3>&- 2>/dev/null
    [ -n "$relayPid" ] && wait "$relayPid" 2>/dev/null
    [ -n "${sway_pid:-}" ] && kill "$sway_pid" 2>/dev/null && wait "$sway_pid" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
source "$here/../wayland/sway.sh"
run_sway "$tmp" || { echo "sway did not start"; cat "$tmp/sway.log"; exit 1; }
mkfifo "$tmp/in"
XKB_DEFAULT_LAYOUT=de INPUTRELAY_PLATFORM=wlroots "$relay" --protocol 2 0 0 1024 768 <"$tmp/in" >"$tmp/out" &
relayPid=$!
exec 3>"$tmp/in"
for i in $(seq 100); do grep -q ready "$tmp/out" && break; sleep 0.05; done
grep -q ready "$tmp/out" || { echo "the wlroots relay did not start: $(cat "$tmp/out")"; exit 1; }
# A key through the virtual keyboard makes it the seat's keyboard.
echo '{"kind":"key","code":"ShiftLeft","down":true}' >&3
echo '{"kind":"key","code":"ShiftLeft","down":false}' >&3
sleep 0.2
RELAY_INPUT="$tmp/in" "$test"
status=$?
echo '{"kind":"stop"}' >&3
exit $status
