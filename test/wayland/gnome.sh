# A private GNOME session, headless, for the portal's tests and benchmark;
# sourced, not run.
#
#   start_gnome DIR [--x11] [--layout LAYOUT] SIZE...
#       makes DIR/run the runtime directory and DIR/home the home, starts a
#       session bus (its pid in gnome_bus_pid), PipeWire (the portal's monitor
#       streams need it) and mutter --headless --wayland with one virtual
#       monitor per SIZE (WxH, the first primary), with Xwayland when --x11 is
#       given; exports what clients need. Mutter's keyboard layout is us, or
#       LAYOUT ("de", "us,de", or with XKB options after a space:
#       "us,de grp:alt_shift_toggle") with --layout: mutter reads it from
#       org.freedesktop.locale1 on the system bus (without GNOME Shell, which
#       would set it from org.gnome.desktop.input-sources), so a private system
#       bus is started with the program $gnome_locale1 serving that name. The pids of what it starts are added
#       to the array gnome_pids. Returns non-zero, with the reason in DIR/why,
#       when something did not start.
#   start_portal DIR
#       starts xdg-desktop-portal and xdg-desktop-portal-gnome (their pids in
#       gnome_portal_pid and gnome_backend_pid; PipeWire's is in
#       gnome_pipewire_pid) and waits until the bus offers RemoteDesktop.
#   gnome_bus_policy RULE...
#       makes the session bus deny the method calls each rule matches (the
#       attributes of a <deny> element, such as 'send_member="Close"') in
#       place of those it denied before; none with no rule. The bus has read
#       it when this returns.
#   stop_gnome
#       ends what the two started, the last started first.
#
# The bus starts a service on demand when anything asks for its name; a
# service file of the runtime directory's own shadows the system's, so that
# the portal runs only once start_portal starts it.
. "$(dirname "${BASH_SOURCE[0]}")/desktop.sh"

gnome_pids=()
gnome_bus_pid=
gnome_system_bus_pid=

start_gnome() {
    local dir=$1 x11=(--no-x11) monitors=() layout=
    shift
    if [ "${1:-}" = --x11 ]; then
        x11=()
        shift
    fi
    if [ "${1:-}" = --layout ]; then
        layout=$2
        shift 2
    fi
    for size in "$@"; do monitors+=(--virtual-monitor "$size"); done
    export XDG_RUNTIME_DIR=$dir/run HOME=$dir/home XDG_CONFIG_HOME=$dir/home/.config XDG_STATE_HOME=$dir/home/.state
    export XDG_CURRENT_DESKTOP=GNOME GSETTINGS_BACKEND=memory
    unset DISPLAY WAYLAND_DISPLAY XDG_SESSION_TYPE INPUTRELAY_PLATFORM
    mkdir -p -m 0700 "$XDG_RUNTIME_DIR" "$HOME"
    mkdir -p "$XDG_RUNTIME_DIR/dbus-1/services"
    printf '[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=/bin/false\n' \
        >"$XDG_RUNTIME_DIR/dbus-1/services/org.freedesktop.portal.Desktop.service"
    # The standard session bus, with a policy file of the test's own that
    # gnome_bus_policy can fill later.
    cat >"$dir/session-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><include>/usr/share/dbus-1/session.conf</include>
<include ignore_missing="yes">$dir/session-bus-policy.conf</include></busconfig>
EOF
    gnome_dir=$dir
    { read -r DBUS_SESSION_BUS_ADDRESS && read -r gnome_bus_pid; } < <(dbus-daemon --config-file="$dir/session-bus.conf" --fork --print-address=1 --print-pid=1)
    export DBUS_SESSION_BUS_ADDRESS
    [ -n "$gnome_bus_pid" ] || { echo "no session bus" >"$dir/why"; return 1; }

    if [ -n "$layout" ]; then
        cat >"$dir/system-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=$XDG_RUNTIME_DIR/system-bus</listen>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_type="method_call"/>
<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/></policy></busconfig>
EOF
        { read -r DBUS_SYSTEM_BUS_ADDRESS && read -r gnome_system_bus_pid; } < <(dbus-daemon --config-file="$dir/system-bus.conf" --fork --print-address=1 --print-pid=1)
        export DBUS_SYSTEM_BUS_ADDRESS
        [ -n "$gnome_system_bus_pid" ] || { echo "no system bus" >"$dir/why"; return 1; }
        "$gnome_locale1" $layout >"$dir/locale1.log" 2>&1 &
        gnome_pids+=($!)
        await 30 grep -q '^ready$' "$dir/locale1.log" || { echo "no locale1 stand-in" >"$dir/why"; return 1; }
    fi

    pipewire >"$dir/pipewire.log" 2>&1 &
    gnome_pipewire_pid=$!
    gnome_pids+=($!)
    await 30 test -S "$XDG_RUNTIME_DIR/pipewire-0" || { echo "PipeWire did not start" >"$dir/why"; return 1; }

    mutter --headless --wayland "${x11[@]}" "${monitors[@]}" >"$dir/mutter.log" 2>&1 &
    gnome_pids+=($!)
    await 60 test -S "$XDG_RUNTIME_DIR/wayland-0" || { echo "mutter did not start" >"$dir/why"; return 1; }
    export WAYLAND_DISPLAY=wayland-0
}

start_portal() {
    local dir=$1
    /usr/libexec/xdg-desktop-portal >"$dir/portal.log" 2>&1 &
    gnome_portal_pid=$!
    gnome_pids+=($!)
    /usr/libexec/xdg-desktop-portal-gnome >"$dir/portal-gnome.log" 2>&1 &
    gnome_backend_pid=$!
    gnome_pids+=($!)
    await 60 busctl --user get-property org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop \
        org.freedesktop.portal.RemoteDesktop version >/dev/null 2>&1 || {
        echo "the portal did not start" >"$dir/why"
        return 1
    }
}

gnome_bus_policy() { deny_on_bus "$gnome_dir/session-bus-policy.conf" "$@"; }

# Safe under set -e: what has ended already is no failure here.
stop_gnome() {
    # mutter 43 may spin instead of exiting on SIGTERM once Xwayland has run
    # (seen in the two-monitor case: a core at 100 % after the signal, for
    # good), so what has not ended after 5 s is killed.
    stop_pids "${gnome_pids[@]}"
    if [ -n "$gnome_bus_pid" ]; then kill "$gnome_bus_pid" 2>/dev/null || true; fi
    if [ -n "$gnome_system_bus_pid" ]; then kill "$gnome_system_bus_pid" 2>/dev/null || true; fi
    gnome_pids=()
    gnome_bus_pid=
    gnome_system_bus_pid=
}

# Positions of the portal dialog's parts on a 1024x768 primary monitor (found
# by trying, on mutter 43 with xdg-desktop-portal-gnome 43): its "Allow
# remote interaction" switch, which starts off, its Share button and its
# Cancel button. With two monitors the dialog lists both, the first chosen,
# and its switch sits lower; a click on the second one's row chooses it.
gnome_switch_at="702 456"
gnome_switch_two_at="702 510"
gnome_second_monitor_at="512 432"
gnome_share_at="725 257"
gnome_cancel_at="300 257"
