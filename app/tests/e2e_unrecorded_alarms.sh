#!/usr/bin/env bash
# End to end: the window program tells the operator when its alarms are not being recorded, on a
# virtual X server against the simulator, read from the program's picture of its windows
# (QUELLMARK_WIDGET_DUMP, app/tests/widget_tree.py), with screenshots in <build>/ui-screens.
# 1. Another program holds quellmark.db3 under an EXCLUSIVE lock when the program starts: the store
#    waits (the console says so), and the status list says "Alarms not recorded: database locked by
#    another program" in its status line for as long as the lock lasts, pass after pass, and once in
#    a line with its time (unrecorded-locked.png); once the lock goes, a line says "Alarms recorded
#    again" with its time and the status line says "active" again (recorded-again.png).
# 2. The lock again while the program runs, and an alarm that ends meanwhile (cell 5 back under its
#    limit): its row cannot be written, and the window says "the database cannot be written"
#    until the lock goes and the row lands.
# The program then ends on SIGTERM.
#
# usage: e2e_unrecorded_alarms.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4
out=$build/ui-screens

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
on_xvfb xdotool import convert sqlite3 -- "$@"

query() { /usr/bin/python3 "$src/app/tests/widget_tree.py" "$widget_dump" "$@" 2>/dev/null || true; }
fail_details() {
  echo "--- widgets"; cat "$widget_dump" 2>/dev/null || true
  [ -e "$home/.db-unlock" ] || touch "$home/.db-unlock"
}
# The lines the status list drew, one by one.
list_rows() {
  local n row
  for n in $(seq 0 15); do
    row=$(query drawn TAlwaysScrollListBox:Lstb_system_status "row $n" | sed -n 's/^text "\(.*\)" colour=.*/\1/p')
    [ -n "$row" ] || break
    echo "$row"
  done
}
status_line() { list_rows | head -n 1; }
# One picture in which the status list's first line says "Status : $1" and another line $2 followed
# by " @ " and its time.
window_says() {
  snapshot_widgets || return 1
  [ "$(status_line)" = "Status : $1" ] && list_rows | tail -n +2 | grep -qE "^$(sed 's/[][\.*^$/]/\\&/g' <<<"$2") @ [0-9]{2}:[0-9]{2}:[0-9]{2}$"
}
# The status line alone.
status_says() { snapshot_widgets && [ "$(status_line)" = "Status : $1" ]; }
shown_now() { echo "the status list: $(list_rows | tr '\n' '|')"; }
rows_ended() { sqlite3 -cmd '.timeout 10000' "$home/quellmark.db3" "SELECT count(*) FROM AlarmRecord WHERE EndStyle = 2" 2>/dev/null || echo 0; }

start_sample_with_hot_cell
active="Quellmark system is active . . ."
locked="Alarms not recorded: database locked by another program"
unwritable="Alarms not recorded: the database cannot be written"
again="Alarms recorded again; those that waited are written"

# ---- 1. Locked from the start.
hold_db_lock
start_window QUELLMARK_WIDGET_DUMP="$widget_dump"
xdotool windowsize "$main_wid" 1200 900 || true
xdotool windowmove "$main_wid" 0 0 || true
grep -q '^quellmark: the event store waits: ' "$home/out.txt" || fail "the console does not say that the store waits"
wait_for 120 window_says "$locked" "$locked" || fail "the lock at the start: $(shown_now)"
capture_drawn root "$out/unrecorded-locked.png" 40 || fail "no picture of the window while the store is locked"
# It keeps saying so while the lock lasts, pass after pass (each starts the list again).
for _ in 1 2 3; do
  pause 1
  status_says "$locked" || fail "the lock at the start, later: $(shown_now)"
done
echo "locked from the start: said in the status list"
release_db_lock
wait_for 120 window_says "$active" "$again" || fail "after the lock: $(shown_now)"
capture_drawn root "$out/recorded-again.png" 40 || fail "no picture of the window after the lock"
echo "the lock gone: recorded again"

# ---- 2. Locked while the program runs, as an alarm ends.
ended_before=$(rows_ended)
hold_db_lock
echo "set CU1.DCM2 Voltage=12.8,12.8,12.8,12.8" >&3
wait_for 120 window_says "$unwritable" "$unwritable" || fail "the lock while running: $(shown_now)"
echo "locked while running: said as the alarm's end waits"
release_db_lock
wait_for 120 window_says "$active" "$again" || fail "after the second lock: $(shown_now)"
landed() { [ "$(rows_ended)" -gt "$ended_before" ]; }
wait_for 60 landed || fail "the alarm's end did not land after the lock"
echo "the second lock gone: recorded again, the alarm's end written"

terminate_program
echo "PASS"
