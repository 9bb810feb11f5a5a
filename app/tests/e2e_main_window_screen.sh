#!/usr/bin/env bash
# The main window on a virtual X server against the simulator with one cell over its limit:
# xdotool finds it by its title, and once the program scans, ImageMagick's import writes it to
# <build>/ui-screens/main-window.png for a person to look at (lime cells, a red one). The program
# then ends on SIGTERM.
#
# usage: e2e_main_window_screen.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4
out=$build/ui-screens

if [ "${E2E_MAINWINDOW_INNER:-}" != 1 ]; then
  for tool in xvfb-run xdotool import convert identify curl jq; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps installs it)"; exit 1; }
  done
  mkdir -p "$out"
  export E2E_MAINWINDOW_INNER=1 QT_QPA_PLATFORM=xcb
  exec "$src/testsupport/xvfb-run" bash "$0" "$@"
fi

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
# Qt's X11 side keeps allocations to the end of the process.
export LSAN_OPTIONS="suppressions=$src/testsupport/qt/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"

start_sample_with_hot_cell

rm -f "$out/main-window.png"
QUELLMARK_HOME=$home QUELLMARK_DIALOG_SCRIPT= "$qm" --dm-port 0 >"$home/out.txt" 2>&1 &
app_pid=$!
wid=$(timeout 60 xdotool search --sync --onlyvisible --name "^Quellmark - Battery monitoring system" | head -n 1) ||
  fail "no window \"Quellmark - Battery monitoring system\" within 60 s"
[ -n "$wid" ] || fail "no main window"
dm_port() { sed -n 's|^Data-manager server: http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$home/out.txt" | head -n 1; }
announced() { [ -n "$(dm_port)" ]; }
wait_for 120 announced || fail "no data-manager server announced"
scanning() { [ "$(curl -s --max-time 10 "http://127.0.0.1:$(dm_port)/api/v1/system" | jq -r '.scanning' 2>/dev/null)" = true ]; }
wait_for 120 scanning || fail "the window program does not scan"
# A pass over the sixteen cells paints them.
sleep 8
xdotool windowsize "$wid" 1200 900 || true
sleep 2
import -window "$wid" "$out/main-window.png"
echo "$out/main-window.png"
colours=$(convert "$out/main-window.png" -format '%k' info:)
[ "$colours" -gt 8 ] || fail "main-window.png has $colours colours"

kill -TERM "$app_pid"
status=0
wait_exit "$app_pid" 60 || status=$?
app_pid=
[ "$status" -eq 0 ] || fail "the program ended with $status after SIGTERM"
echo "main window shown while scanning"
