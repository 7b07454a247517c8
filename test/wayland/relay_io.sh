# Driving a relay from the portal's tests (portal.sh, portal_kde.sh), and
# reading what the observer saw; sourced, not run. The test sets tmp (the
# relay's output is $tmp/relay.out), seen_file (the observer's lines),
# relay_pid (empty once the relay is waited for) and fail, and gives the
# relay its input on descriptor 5.
#
#   send LINE              writes one line to the relay
#   start_heartbeats       a heartbeat every 0.3 s, however slowly the test
#   stop_heartbeats        goes on a loaded machine; each line one write
#   set_mark, since_mark   the observer's lines after the mark
#   expect ERE LINE...     waits for as many lines matching ERE after the
#                          mark as LINEs are given, each beginning with its
#                          LINE, in order; then marks
#   wait_relay             waits up to 30 s for the relay to end, its status
#                          in status
#   pointer_message X Y [BUTTON [ACTION]], key_message CODE down|up
#                          the message, without a newline

heartbeat_pid=

send() { printf '%s\n' "$1" >&5; }

start_heartbeats() {
    while printf '{"kind":"heartbeat"}\n' >&5; do sleep 0.3; done 2>/dev/null &
    heartbeat_pid=$!
}

stop_heartbeats() {
    [ -n "$heartbeat_pid" ] && { kill "$heartbeat_pid" 2>/dev/null; wait "$heartbeat_pid" 2>/dev/null; }
    heartbeat_pid=
}

set_mark() { mark=$(wc -l <"$seen_file"); }
since_mark() { tail -n +$((mark + 1)) "$seen_file"; }

expect() {
    local pattern=$1
    shift
    local want=$# tries=600
    while [ "$(since_mark | grep -c -E "$pattern")" -lt "$want" ]; do
        ((tries-- > 0)) || fail "expected $want lines /$pattern/, saw: $(since_mark | grep -E "$pattern" | tr '\n' '|')"
        if [ -n "$relay_pid" ]; then
            kill -0 "$relay_pid" 2>/dev/null || { wait "$relay_pid"; fail "the relay ended (status $?) before /$pattern/"; }
            send '{"kind":"heartbeat"}'
        fi
        sleep 0.05
    done
    local got i=0 expected_fields got_fields
    mapfile -t got < <(since_mark | grep -E "$pattern" | head -n "$want")
    for line in "$@"; do
        read -ra expected_fields <<<"$line"
        read -ra got_fields <<<"${got[i]}"
        [ "${got_fields[*]:0:${#expected_fields[@]}}" = "$line" ] ||
            fail "expected \"$line\", saw \"${got[i]}\" (lines: $(printf '%s|' "${got[@]}"))"
        i=$((i + 1))
    done
    set_mark
}

relay_ready_or_gone() { grep -q '^{"ready":true}$' "$tmp/relay.out" || ! kill -0 "$relay_pid" 2>/dev/null; }
relay_ready() { grep -qx '{"ready":true}' "$tmp/relay.out"; }

wait_relay() {
    stop_heartbeats
    await 30 bash -c "! kill -0 $relay_pid 2>/dev/null" || fail "the relay did not end"
    wait "$relay_pid"
    status=$?
    relay_pid=
    exec 5>&-
}

pointer_message() { printf '{"kind":"pointer","x":%s,"y":%s,"button":%s,"action":"%s"}' "$1" "$2" "${3:-0}" "${4:-move}"; }
key_message() { printf '{"kind":"key","code":"%s","down":%s}' "$1" "$([ "$2" = down ] && echo true || echo false)"; }
