# Sourced by scripts/test-windows.sh and bench/windows/run.sh once the Windows
# build is in build-windows/: a private Xvfb (DISPLAY, 1280x800) and a warm
# wine prefix inside the build directory (WINEPREFIX), both ended on exit.
export WINEPREFIX="$PWD/build-windows/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and a new prefix would offer to install them.
export WINEDLLOVERRIDES="mscoree,mshtml="

wine_display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$wine_display_file" >/dev/null 2>&1 &
wine_xvfb=$!
wine_cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  kill "$wine_xvfb" 2>/dev/null || true
  rm -f "$wine_display_file"
}
trap wine_cleanup EXIT
for _ in $(seq 100); do [ -s "$wine_display_file" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$wine_display_file")"

# Wine's background services keep the standard descriptors of the process
# that started them: they get /dev/null, or a test waiting for the end of a
# pipe could wait for ever. The server stays up between the tests' processes.
mkdir -p "$WINEPREFIX"
wineserver -k >/dev/null 2>&1 || true  # a server left from another display
wineserver -p </dev/null >/dev/null 2>&1
wine wineboot </dev/null >/dev/null 2>&1
# A crash ends the process rather than waiting in winedbg's dialog.
wine reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f \
  </dev/null >/dev/null 2>&1 || true
