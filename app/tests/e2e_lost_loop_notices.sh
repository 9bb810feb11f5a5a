#!/usr/bin/env bash
# A lost loop as the operator meets it, on a virtual X server against the simulator, with a central
# server that cannot be reached (nothing listens on its port) and a wall clock and ticks (the
# program's measure of the hour of checks, QUELLMARK_TICK_RATE) forty times as fast, read from the
# program's picture of its windows (QUELLMARK_WIDGET_DUMP, app/tests/widget_tree.py), its log, its
# event database (sqlite3) and the REST API:
# - control unit 1 silenced (`fault CU1 * noreply`): the notice of the lost unit and the warning that
#   every system is lost are both open, neither over the other (lost-loop-notices.png); the status
#   list reads "Status : Quellmark stopped, all systems inoperative" and "Ctrl - 1 disabled @ <time>" through
#   the passes that go on, with no line of a monitoring operation or of a battery or string scanned;
# - each notice closes with its own OK, the later one first; then the menu bar opens;
# - Alarms > Reset alarm indicators (the settings password, the question answered OK) while the loop
#   is still lost: the communication alarm's row ends (EndStyle 3) and a new one is open;
# - an hour of the fast clock later the program no longer asks for the unit and scanning ends: the
#   status bar still says that every system is inoperative, not "Connecting to server...", while the
#   central server is tried again and again, and the status list keeps its two lines
#   (lost-loop-stopped.png).
# The program then ends on SIGTERM.
#
# usage: e2e_lost_loop_notices.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4
out=$build/ui-screens

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_faketime
on_xvfb xdotool import convert curl jq sqlite3 -- "$@"

query() { /usr/bin/python3 "$src/app/tests/widget_tree.py" "$widget_dump" "$@" 2>/dev/null || true; }
fail_details() { echo "--- widgets"; cat "$widget_dump" 2>/dev/null || true; }
status_bar() { query drawn TStatusBar:StatusBar "panel 0" | sed -n 's/^text "\(.*\)" colour=.*/\1/p'; }
# The lines the status list drew in the last picture, one a line.
list_lines() { list_rows; }
api() { curl -s --max-time 10 "http://127.0.0.1:$(dm_port)/api/v1/$1"; }
# The event store's "COM" rows, oldest first, as "EndStyle DisplayName" (its text columns have a
# collation of their own: filtered outside SQL).
com_rows() {
  sqlite3 "$home/quellmark.db3" 'SELECT AlarmType, EndStyle, DisplayName FROM AlarmRecord ORDER BY ID;' 2>/dev/null |
    sed -n 's/^COM|\([0-9]*\)|\(.*\)$/\1 \2/p'
}
# How often the program has tried the central server so far (its log at level verbose).
tries() { log_count "[WS] Attempt #"; }
kSettingsPassword=$(sed -n 's/.*kSettingsPassword = "\(.*\)";/\1/p' "$src/core/base/SettingsPassword.h")

start_simulator_on_fd3
cp "$src/app/sample/batconfig.cfg" "$home/"
# Short SUA time-outs, so that the loop is given up within seconds; every try of the central server
# logged.
central_port=$(free_tcp_port)
sed -e 's/^SUA=.*/SUA=200/' -e 's/^\[Program settings\]/[Program settings]\nLogLevel=verbose/' \
  "$src/app/sample/quellmark.ini" >"$home/quellmark.ini"
printf '\n[CentralServer]\nHost=127.0.0.1\nPort=%s\nEnabled=1\n' "$central_port" >>"$home/quellmark.ini"
# The one box the script meets is the reset's question, answered OK. The hour of checks then lasts
# a minute and a half: what the script does while the loop is lost, the reset included, takes
# about half a minute on a loaded machine.
start_window QUELLMARK_WIDGET_DUMP="$widget_dump" QUELLMARK_DIALOG_SCRIPT=OK \
  FAKETIME="+0 x40" FAKETIME_DONT_FAKE_MONOTONIC=1 QUELLMARK_TICK_RATE=40 LD_PRELOAD=$lib
xdotool windowsize "$main_wid" 1200 900 || true
xdotool windowmove "$main_wid" 0 0 || true

active() { snapshot_widgets && [ "$(status_bar)" = "Status : Quellmark system is active . . ." ]; }
wait_for 180 active || fail "scanning: the status bar says '$(status_bar)'"
# The central server's second try is told in the list ("Connecting to server..." after the first
# failure's "Disconnected from server."); the later tries repeat it and are not. It comes five
# seconds after the first, which on a busy machine fell after the loss, into the list under
# "inoperative" until the next pass started the list again. The unit is silenced once that try's
# line is logged, after its notice was posted: the notice then comes before any of the loss.
second_try() { [ "$(log_count "[WS] Connect() Attempting to connect to")" -ge 2 ]; }
wait_for 60 second_try || fail "the central server was not tried a second time: $(tries) tries"
echo "scanning (${SECONDS} s)"

# --- The loop lost: two notices, side by side in the picture, and the status list.
echo "fault CU1 * noreply" >&3
notice_lines() { grep '^QDialog "FrmQmDialog"' "$widget_dump" || true; }
two_notices() { snapshot_widgets && [ "$(notice_lines | wc -l)" -eq 2 ]; }
wait_for 180 two_notices || fail "the lost loop did not show its two notices: $(notice_lines)"
# Each notice's rectangle "x y w h"; neither may cover any part of the other.
rect() { notice_lines | grep -F "title=\"$1\"" | sed -n 's/.* screen=\(-\{0,1\}[0-9]*\),\(-\{0,1\}[0-9]*\) size=\([0-9]*\),\([0-9]*\) .*/\1 \2 \3 \4/p'; }
unit_title="Warning: lost communication with control unit" all_title="Warning"
read -r ux uy uw uh <<<"$(rect "$unit_title")"
read -r ax ay aw ah <<<"$(rect "$all_title")"
[ -n "${uh:-}" ] && [ -n "${ah:-}" ] || fail "the notices: $(notice_lines)"
if [ "$ux" -lt $((ax + aw)) ] && [ "$ax" -lt $((ux + uw)) ] && [ "$uy" -lt $((ay + ah)) ] && [ "$ay" -lt $((uy + uh)) ]; then
  fail "the two notices overlap: \"$unit_title\" at $ux,$uy ${uw}x$uh, \"$all_title\" at $ax,$ay ${aw}x$ah"
fi
wait_for 60 capture_where root "$out/lost-loop-notices.png" more_colours_than 8 || fail "no picture of the notices"
echo "$out/lost-loop-notices.png"

# The unit's line with the time it was disabled, the same through every pass.
lost_lines=$'Status : Quellmark stopped, all systems inoperative\nCtrl - 1 disabled @ [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
unit_line=
says_lost() {
  snapshot_widgets && [[ "$(list_lines)" =~ ^$lost_lines$ ]] || return 1
  [ -n "$unit_line" ] || unit_line=$(list_lines | sed -n 2p)
  [ "$(list_lines | sed -n 2p)" = "$unit_line" ]
}
wait_for 60 says_lost || fail "the status list of the lost loop: $(list_lines | tr '\n' '|')"
# The passes go on (the REST API says so) and each starts the list again: it keeps saying the same.
[ "$(api system | jq -r .scanning)" = true ] || fail "scanning ended at once"
for _ in 1 2 3; do
  pause 1
  says_lost || fail "the status list, later: $(list_lines | tr '\n' '|')"
done
echo "the loop lost: two notices, the status list names the lost unit (${SECONDS} s)"

# --- Each OK closes its own notice, the later one's first; then the menu bar answers.
close_notice() {
  local title=$1 before=$2
  closed() { snapshot_widgets && [ "$(notice_lines | wc -l)" -lt "$before" ]; }
  snapshot_widgets || return 1
  click_dumped "^QDialog \"FrmQmDialog\" .* title=\"$title\"" 'control=TButton:btnOK' || return 1
  wait_for 30 closed
}
close_notice "$all_title" 2 || fail "the warning's OK: $(notice_lines)"
[ "$(notice_lines | wc -l)" -eq 1 ] && notice_lines | grep -qF "title=\"$unit_title\"" ||
  fail "one OK closed more than its own notice: $(notice_lines)"
close_notice "$unit_title" 1 || fail "the unit's notice's OK: $(notice_lines)"

click_entry "Alarms" "^Quellmark - "
click_entry "Reset alarm indicators"
await_window pw "^Password required$" 30 || fail "no password dialog for the reset"
to_window "^Password required$" type --delay 20 "$kSettingsPassword"
to_window "^Password required$" key Return
wait_for 60 logged_once "User manually ended 1 alarms on server" || fail "the reset did not end the alarm's row"
said_once "Warning: You are about to manually end all active alarms." || fail "the reset's question was not asked once"
# The loop is still lost: its row ended by the reset, a new one open.
reset_rows() { [ "$(com_rows | tr '\n' '|')" = "3 CU 1|1 CU 1|" ]; }
wait_for 60 reset_rows || fail "the communication alarm's rows after the reset: $(com_rows | tr '\n' '|')"
[ "$(api system | jq -r '.batteries[0].status')" = disabled ] || fail "the loop came back before the check"
echo "the reset: the communication alarm goes on in a row of its own (${SECONDS} s)"

# --- An hour after the loss the unit is no longer asked for and scanning ends.
scan_ended() { [ "$(api system | jq -r .scanning)" = false ]; }
wait_for 400 scan_ended || fail "scanning did not end an hour after the loss: $(api system | jq -c '{scanning}')"
inoperative="Status : Quellmark stopped, all systems inoperative"
stopped_shows() { says_lost && [ "$(status_bar)" = "$inoperative" ]; }
wait_for 60 stopped_shows || fail "scanning ended: the status bar says '$(status_bar)', the list $(list_lines | tr '\n' '|')"
# The central server is tried again several times: nothing of that changes the status bar or the list.
tried=$(tries)
more_tries() { [ "$(tries)" -ge $((tried + 5)) ]; }
wait_for 120 more_tries || fail "the central server was not tried again: $(tries) tries"
stopped_shows || fail "after more tries of the central server the status bar says '$(status_bar)', the list $(list_lines | tr '\n' '|')"
take_picture root "$out/lost-loop-stopped.png"
echo "$out/lost-loop-stopped.png"

terminate_program
echo "a lost loop: two notices side by side, each closed by its OK, the status list and bar say it, the reset keeps its alarm"
