# A private KDE Plasma session, headless (kwin_wayland --virtual), for the
# portal's tests; sourced, not run.
#
#   start_kde DIR OUTPUTS
#       makes DIR/run the runtime directory and DIR/home the home, starts a
#       session bus (its policy file DIR/session-bus-policy.conf, which
#       kde_bus_policy fills), PipeWire (pid in kde_pipewire_pid), KWin with
#       OUTPUTS virtual outputs of 1024x768 side by side, the KDE portal
#       backend (kde_backend_pid) and xdg-desktop-portal, and waits until
#       the bus offers RemoteDesktop. Returns non-zero, with the reason in
#       DIR/why, when something did not start.
#   kde_bus_policy RULE...
#       as gnome_bus_policy: the session bus denies the method calls each
#       rule matches, and nothing with no rule.
#   stop_kde
#       ends what start_kde started, the last started first.
#
# /usr/bin/kwin_wayland carries the file capability cap_sys_resource, which
# a container's bounding set may lack ("Operation not permitted" even for
# root): a copy, which has none, runs. The real portal's D-Bus activation is
# shadowed as in gnome.sh, so that it runs only as started here.
. "$(dirname "${BASH_SOURCE[0]}")/desktop.sh"

kde_pids=()
kde_bus_pid=
kde_backend=/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde

start_kde() {
    local dir=$1 outputs=$2
    kde_dir=$dir
    export XDG_RUNTIME_DIR=$dir/run HOME=$dir/home XDG_CONFIG_HOME=$dir/home/.config
    export XDG_DATA_HOME=$dir/home/.local/share XDG_CACHE_HOME=$dir/home/.cache XDG_STATE_HOME=$dir/home/.state
    export XDG_CURRENT_DESKTOP=KDE XDG_SESSION_TYPE=wayland KWIN_COMPOSE=Q
    unset DISPLAY WAYLAND_DISPLAY INPUTRELAY_PLATFORM
    mkdir -p -m 0700 "$XDG_RUNTIME_DIR" "$HOME"
    mkdir -p "$XDG_RUNTIME_DIR/dbus-1/services"
    printf '[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=/bin/false\n' \
        >"$XDG_RUNTIME_DIR/dbus-1/services/org.freedesktop.portal.Desktop.service"
    cat >"$dir/session-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><include>/usr/share/dbus-1/session.conf</include>
<include ignore_missing="yes">$dir/session-bus-policy.conf</include></busconfig>
CONF
    { read -r DBUS_SESSION_BUS_ADDRESS && read -r kde_bus_pid; } < <(dbus-daemon --config-file="$dir/session-bus.conf" --fork --print-address=1 --print-pid=1)
    export DBUS_SESSION_BUS_ADDRESS
    [ -n "$kde_bus_pid" ] || { echo "no session bus" >"$dir/why"; return 1; }

    pipewire >"$dir/pipewire.log" 2>&1 &
    kde_pipewire_pid=$!
    kde_pids+=($!)
    await 30 test -S "$XDG_RUNTIME_DIR/pipewire-0" || { echo "PipeWire did not start" >"$dir/why"; return 1; }

    cp /usr/bin/kwin_wayland "$dir/kwin_wayland"
    "$dir/kwin_wayland" --virtual --socket wayland-0 --width 1024 --height 768 --output-count "$outputs" \
        --no-lockscreen --no-global-shortcuts --no-kactivities >"$dir/kwin.log" 2>&1 &
    kde_pids+=($!)
    await 60 test -S "$XDG_RUNTIME_DIR/wayland-0" || { echo "KWin did not start" >"$dir/why"; return 1; }
    export WAYLAND_DISPLAY=wayland-0

    "$kde_backend" >"$dir/portal-kde.log" 2>&1 &
    kde_backend_pid=$!
    kde_pids+=($!)
    /usr/libexec/xdg-desktop-portal >"$dir/portal.log" 2>&1 &
    kde_pids+=($!)
    await 60 busctl --user get-property org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop \
        org.freedesktop.portal.RemoteDesktop version >/dev/null 2>&1 || {
        echo "the portal did not start" >"$dir/why"
        return 1
    }
}

kde_bus_policy() { deny_on_bus "$kde_dir/session-bus-policy.conf" "$@"; }

# Safe under set -e: what has ended already is no failure here.
stop_kde() {
    stop_pids "${kde_pids[@]}"
    if [ -n "$kde_bus_pid" ]; then kill "$kde_bus_pid" 2>/dev/null || true; fi
    kde_pids=()
    kde_bus_pid=
}
