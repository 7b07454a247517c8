# Sourced by the Wayland tests and benchmarks: starts sway headless.
#
#   run_sway DIR [enable]   starts sway with one 1024x768 output, HEADLESS-1
#                           at (0, 0), a runtime directory DIR/run and its
#                           config and log in DIR (which must be searchable by
#                           all: 755); "enable" runs Xwayland too. Sets
#                           sway_pid and exports XDG_RUNTIME_DIR,
#                           WAYLAND_DISPLAY and SWAYSOCK; returns 1 when sway
#                           does not start within 10 s.
#
# sway refuses to run as root: as root, it runs as the user inputrelay-test
# (made when missing) through setpriv, which keeps the process id, with
# software rendering and no input devices; clients of root connect to its
# socket all the same.
run_sway() {
    local dir=$1 as_user=()
    if [ "$(id -u)" -eq 0 ]; then
        id inputrelay-test >/dev/null 2>&1 || useradd -m inputrelay-test || return 1
        as_user=(setpriv --reuid=inputrelay-test --regid=inputrelay-test --init-groups)
    fi
    export XDG_RUNTIME_DIR=$dir/run
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    [ "$(id -u)" -eq 0 ] && chown inputrelay-test: "$XDG_RUNTIME_DIR"
    {
        echo "output HEADLESS-1 resolution 1024x768 position 0 0"
        echo "xwayland ${2:-disable}"
        echo "focus_follows_mouse no"
    } >"$dir/sway.config"
    chmod 644 "$dir/sway.config"
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$dir" XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" \
        WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
        "${as_user[@]}" sway -c "$dir/sway.config" >"$dir/sway.log" 2>&1 &
    sway_pid=$!
    local tries=200
    while (( tries-- > 0 )); do
        [ -S "$XDG_RUNTIME_DIR/wayland-1" ] && compgen -G "$XDG_RUNTIME_DIR/sway-ipc.*" >/dev/null && break
        kill -0 "$sway_pid" 2>/dev/null || return 1
        sleep 0.05
    done
    [ -S "$XDG_RUNTIME_DIR/wayland-1" ] || return 1
    export WAYLAND_DISPLAY=wayland-1
    SWAYSOCK=$(compgen -G "$XDG_RUNTIME_DIR/sway-ipc.*")
    export SWAYSOCK
}
