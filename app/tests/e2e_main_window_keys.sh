#!/usr/bin/env bash
# The main window's service keys on a virtual X server: the program, not scanning, is focused by
# xdotool, which types Escape (no ohmic scan to cancel: the controller says so in the log) and
# Ctrl+Shift+T (the central server's test message is queued). The program then ends on SIGTERM.
#
# usage: e2e_main_window_keys.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3

if [ "${E2E_MAINKEYS_INNER:-}" != 1 ]; then
  for tool in xvfb-run xdotool; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps installs it)"; exit 1; }
  done
  export E2E_MAINKEYS_INNER=1 QT_QPA_PLATFORM=xcb
  exec "$src/testsupport/xvfb-run" bash "$0" "$@"
fi

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
# Qt's X11 side keeps allocations to the end of the process.
export LSAN_OPTIONS="suppressions=$src/testsupport/qt/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"

# The sample installation without its automatic start: nothing scans, no serial line is opened.
cp "$src/app/sample/batconfig.cfg" "$home/"
sed -e 's/^Auto start=1/Auto start=0/' "$src/app/sample/quellmark.ini" >"$home/quellmark.ini"

QUELLMARK_HOME=$home QUELLMARK_DIALOG_SCRIPT= "$qm" --dm-port 0 >"$home/out.txt" 2>&1 &
app_pid=$!
wid=$(timeout 60 xdotool search --sync --onlyvisible --name "^Quellmark - Battery monitoring system" | head -n 1) ||
  fail "no window \"Quellmark - Battery monitoring system\" within 60 s"
[ -n "$wid" ] || fail "no main window"
announced() { grep -q '^Data-manager server: ' "$home/out.txt"; }
wait_for 120 announced || fail "the program did not finish its start"

logged() { cat "$home"/logfiles/*.log 2>/dev/null | grep -cF "$1" || true; }
escape_line="Cannot cancel Z scan: either not scanning or already cancelled."
test_line="Queing user initiated API test message ('evrk-test')"
[ "$(logged "$escape_line")" -eq 0 ] || fail "the Escape line is there before the key"

xdotool windowactivate --sync "$wid" 2>/dev/null || true
xdotool windowfocus --sync "$wid"
xdotool key --clearmodifiers Escape
wait_for 20 test "$(logged "$escape_line")" -eq 1 || fail "Escape did not reach the controller"
xdotool key --clearmodifiers ctrl+shift+t
wait_for 20 test "$(logged "$test_line")" -eq 1 || fail "Ctrl+Shift+T did not queue the test message"

kill -TERM "$app_pid"
status=0
wait_exit "$app_pid" 60 || status=$?
app_pid=
[ "$status" -eq 0 ] || fail "the program ended with $status after SIGTERM"
echo "Escape and Ctrl+Shift+T reached the main window"
