# What the private desktop sessions of the portal's tests share (gnome.sh,
# kde.sh); sourced, not run.
#
#   await SECONDS COMMAND...
#       runs COMMAND until it succeeds, for up to SECONDS; non-zero then.
#   deny_on_bus FILE RULE...
#       writes the session bus's policy FILE so that the bus denies the
#       method calls each rule matches (the attributes of a <deny> element,
#       such as 'send_member="Close"') in place of those it denied before,
#       none with no rule, and has the bus read it before returning.
#   name_owner_pid NAME
#       the process that owns NAME on the session bus (the bus may have
#       started it again since the session began).
#   stop_pids PID...
#       ends each process, the last first: SIGTERM, then SIGKILL for one
#       still there after 5 s. Safe under set -e.

await() {
    local tries=$(($1 * 20))
    shift
    while ! "$@"; do
        ((tries-- > 0)) || return 1
        sleep 0.05
    done
}

deny_on_bus() {
    local file=$1 rule
    shift
    {
        echo '<busconfig><policy context="mandatory">'
        for rule in "$@"; do echo "<deny $rule/>"; done
        echo '</policy></busconfig>'
    } >"$file"
    busctl --user call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus ReloadConfig
}

name_owner_pid() {
    busctl --user call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
        GetConnectionUnixProcessID s "$1" | awk '{ print $2 }'
}

stop_pids() {
    local pids=("$@") i pid
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do
        local tries=50
        while kill -0 "$pid" 2>/dev/null && ((tries-- > 0)); do sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
