#!/bin/bash
# The Windows tray under Wine with a real tray host: a private X server (Xvfb) and system
# tray (trayer). Runs the tray tests of desktop_test.exe there, then clicks the docked icon with
# xdotool, chooses "Korvani beenden" in the menu that opens and checks that Quit arrived and
# that the icon is gone. Wine's own settings (WINEPREFIX, WINEDEBUG, ...) come from the caller.
#   tray_windows_test.sh path/to/desktop_test.exe
set -u
exe=$1
# The test program's windows, as X names their class: its file name, dots escaped.
exe_class=$(basename "$exe" | sed 's/\./\\./g')
work=$(mktemp -d)
pids=()

cleanup() {
  local pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# Runs "$@" every 20 ms until it succeeds, for at most 10 s.
wait_for() {
  local deadline=$((SECONDS + 10))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.02
  done
}

for tool in Xvfb trayer xdotool xwininfo xdpyinfo wine; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is missing"; exit 0; }
done

Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 640x480x24 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
wait_for test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY
wait_for xdpyinfo >/dev/null 2>&1 || fail "the X server does not answer"
trayer --edge top --align left --widthtype request --height 32 --SetDockType false \
  --SetPartialStrut false >/dev/null 2>&1 &
pids+=($!)
wait_for xdotool search --classname '^trayer$' >/dev/null 2>&1 || fail "trayer did not start"

# The icon as the tray shows it: Wine docks it as a window of explorer.exe.
icon_windows() {
  local window
  for window in $(xdotool search --classname '^explorer\.exe$' 2>/dev/null); do
    xwininfo -id "$window" 2>/dev/null | grep -q IsViewable && echo "$window"
  done
}
# The open popup menu: an override-redirect window of the test program's class.
menu_windows() {
  local window
  for window in $(xdotool search --onlyvisible --classname "^${exe_class}\$" 2>/dev/null); do
    xwininfo -id "$window" 2>/dev/null | grep -q 'Override Redirect State: yes' && echo "$window"
  done
}
has_output() { [ -n "$("$@")" ]; }
has_no_output() { [ -z "$("$@")" ]; }

# Wine keeps one desktop, with the display it was started with, per wineserver: tests that
# run meanwhile without a display would otherwise share theirs with these. A copy of the
# caller's prefix has a wineserver of its own.
if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
  cp -a "$WINEPREFIX" "$work/prefix" || fail "copying the Wine prefix"
  export WINEPREFIX="$work/prefix"
  stop_wine() { wineserver -k 2>/dev/null; }
  trap 'stop_wine; cleanup' EXIT
fi

export VIDUVORORI_WINE_TRAY=1

# The tray's tests, the menu driven through the tray's window.
wine "$exe" --gtest_filter='TrayWindows*' || fail "the tray tests under Xvfb"

# The user's click.
VIDUVORORI_WINE_TRAY_CLICK=1 wine "$exe" --gtest_filter='TrayWindowsClickTest.*' \
  >"$work/click.out" 2>&1 &
click=$!
pids+=($click)
wait_for grep -q '^ready' "$work/click.out" || { cat "$work/click.out"; fail "no tray"; }
wait_for has_output icon_windows || fail "the icon was not docked in the tray"
icon=$(icon_windows | head -n1)
xdotool mousemove --window "$icon" 10 15 click 3 || fail "xdotool click"
wait_for has_output menu_windows || fail "no menu opened"
xdotool key --clearmodifiers Up Return || fail "xdotool key"
wait "$click"
status=$?
cat "$work/click.out"
((status == 0)) || fail "the click test"
grep -q '\[  PASSED  \] 1 test' "$work/click.out" || fail "the click test did not run"
wait_for has_no_output icon_windows || fail "the icon is still in the tray"
echo "PASSED"
