#!/usr/bin/env bash
# The main window's own dialogs on a virtual X server, as the program's start-up makes them:
# - a configuration that fails the start-up check: the box asks to correct it, the settings password
#   (typed by xdotool) opens the grid editor, whose "Save configuration" writes batconfig.cfg (every
#   row on the first row's port), and "Yes" at its quit question ends the program with 0 and
#   "Application terminated", nothing scanned;
# - a lost loop on the simulator (a wall clock and ticks twenty times as fast, so the comms checks
#   come soon): the notice "Warning: lost communication with control unit" appears (written to
#   <build>/ui-screens/lost-communication.png) with the all-systems warning (all-systems-lost.png),
#   and both close by themselves once the loop is back while the program scans on;
# - the history viewer opened from the menu on that fresh folder: "Insufficient data to plot
#   history", and the window stays open, empty (<build>/ui-screens/history-viewer-fresh.png).
# The program then ends on SIGTERM.
#
# usage: e2e_main_window_dialogs.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4
out=$build/ui-screens

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_faketime
on_xvfb xdotool xwininfo import convert -- "$@"
# A program that hangs shows where its threads are.
fail_details() {
  if [ -n "${app_pid:-}" ] && command -v eu-stack >/dev/null; then
    echo "--- threads of the program"
    eu-stack -p "$app_pid" 2>&1 | head -n 400 || true
  fi
}

# --- A configuration mended at start-up, then the program quit from the editor.
mend=$home/mend
mkdir -p "$mend"
sed -e 's/^Auto start=.*/Auto start=0/' "$src/app/sample/quellmark.ini" >"$mend/quellmark.ini"
# Row 6 (a block of DCM 1) holds a ZI cell that is no number (a limit that is no number would be
# refused at the save, as the controller's grid takes no such limit); row 7 another port.
awk -F, -v OFS=, 'NR == 7 { $11 = "1x" } NR == 8 { $2 = "3" } { print }' "$src/app/sample/batconfig.cfg" \
  >"$mend/batconfig.cfg"
# Correct the errors: Yes; correct them before saving: No; before exiting: No; quit now: Yes.
QUELLMARK_HOME=$mend QUELLMARK_DIALOG_SCRIPT=Yes,No,No,Yes "$qm" --dm-port 0 >"$home/out.txt" 2>&1 &
app_pid=$!
password='Edit configuration - user check'
await_window pw "^$password\$" || fail "no password dialog for the correction"
kSettingsPassword=$(sed -n 's/.*kSettingsPassword = "\(.*\)";/\1/p' "$src/core/base/SettingsPassword.h")
to_window "^$password\$" type --delay 20 "$kSettingsPassword"
to_window "^$password\$" key Return
editor_name='Quellmark battery system configuration settings'
await_window editor "$editor_name" || fail "the grid editor did not open after the password"
# File > Save configuration (its first entry), then File > Exit (its fourth).
file_menu() {
  open_menu "$editor" 14 10
  for ((i = 0; i < $1; ++i)); do xdotool key Down; done
  xdotool key Return
}
file_menu 1
one_port() { ! awk -F, 'NR > 1 && $2 != "2" { bad = 1 } END { exit !bad }' "$mend/batconfig.cfg"; }
wait_for 60 one_port || fail "the editor's save did not reach batconfig.cfg: $(cut -d, -f1-3 "$mend/batconfig.cfg")"
file_menu 4
status=0
wait_exit "$app_pid" 120 || status=$?
app_pid=
[ "$status" -eq 0 ] || fail "quitting from the editor ended the program with $status (124: it did not end)"
logged "$mend" "Application terminated" || fail "no closing line after quitting from the editor"
if logged "$mend" "System started"; then fail "the program scanned after quitting from the editor"; fi
grep -q 'Do you want to quit the program now?.*Yes' "$home/out.txt" || fail "the quit question was not answered Yes"
echo "a configuration mended at start-up is written; quitting from the editor ends the program"

# --- A lost loop and its notice.
start_simulator_on_fd3
cp "$src/app/sample/batconfig.cfg" "$home/"
# Short SUA time-outs: the repair's thirty attempts take seconds, not a minute.
sed -e 's/^SUA=.*/SUA=200/' "$src/app/sample/quellmark.ini" >"$home/quellmark.ini"
QUELLMARK_HOME=$home QUELLMARK_DIALOG_SCRIPT= FAKETIME="+0 x20" FAKETIME_DONT_FAKE_MONOTONIC=1 QUELLMARK_TICK_RATE=20 LD_PRELOAD=$lib \
  "$qm" --dm-port 0 >"$home/out.txt" 2>&1 &
app_pid=$!
wait_for 180 logged "$home" "System started" || fail "the window program does not scan"
notice='^Warning: lost communication with control unit$'
echo "fault CU1 * noreply" >&3
await_window wid "$notice" 180 || fail "no lost-communication notice"
# Captured once the window has drawn itself (its icon, text and button).
wait_for 60 capture_drawn "$wid" "$out/lost-communication.png" 4 || fail "lost-communication.png: the notice is not drawn"
echo "$out/lost-communication.png"
# Every string of the installation is lost: the all-systems warning follows.
warning='^Warning$'
await_window wid "$warning" || fail "no all-systems warning"
wait_for 60 capture_drawn "$wid" "$out/all-systems-lost.png" 4 || fail "all-systems-lost.png: the warning is not drawn"
echo "$out/all-systems-lost.png"
echo "clear" >&3
wait_for 180 logged "$home" "System re-enabled" || fail "the loop did not come back"
wait_for 60 gone "$notice" || fail "the notice stayed open after the loop came back"
wait_for 60 gone "$warning" || fail "the all-systems warning stayed open after the loop came back"
kill -0 "$app_pid" 2>/dev/null || fail "the program ended"

# --- The history viewer of this fresh folder (no history file yet): "View graphs" > "View cell
# history" says there is too little data and leaves an empty window open.
# (A run that met midnight on its fast clock has a history file: the check is then left out.)
if ls "$home"/*.his >/dev/null 2>&1; then
  echo "a history file exists (the fast clock passed midnight): the empty viewer is not checked"
else
  main=$(window "^Quellmark - Battery monitoring system")
  [ -n "$main" ] || fail "no main window"
  open_menu "$main" 147 8
  xdotool key Down Return
  await_window viewer "^History data\$" || fail "no history viewer"
  wait_for 60 grep -q "dialog: Insufficient data to plot history" "$home/out.txt" || fail "no 'Insufficient data' box"
  # Drawn: its empty chart is a white field (what lay there before is the green of the cells).
  drawn() {
    local white
    import -window "$viewer" "$home/history-viewer-fresh.png" 2>/dev/null || return 1
    white=$(convert "$home/history-viewer-fresh.png" -fill black +opaque "#FFFFFF" -fill white -opaque "#FFFFFF" \
      -format '%[fx:round(mean*w*h)]' info: 2>/dev/null) || return 1
    [ -n "$white" ] && [ "$white" -ge 100000 ]
  }
  wait_for 60 drawn || fail "history-viewer-fresh.png: the viewer is not drawn"
  publish_picture "$home/history-viewer-fresh.png" "$out/history-viewer-fresh.png"
  echo "$out/history-viewer-fresh.png"
  shown "^History data\$" || fail "the viewer closed"
fi

terminate_program
echo "the lost-communication notice came and went with the loop"
