#!/usr/bin/env bash
# End to end: the window program tells the operator when its alarms are not being recorded, on a
# virtual X server against the simulator, read from the program's picture of its windows
# (QUELLMARK_WIDGET_DUMP, app/tests/widget_tree.py), with screenshots in <build>/ui-screens.
# 1. Another program holds quellmark.db3 under an EXCLUSIVE lock when the program starts: the store
#    waits (the console says so), and the status list says "Alarms not recorded: database locked by
#    another program" in its status line for as long as the lock lasts, pass after pass, and once in
#    a line with its time (unrecorded-locked.png); once the lock goes, a line says "Alarms recorded
#    again" with its time and the status line says "active" again (recorded-again.png).
#    Still under the lock the operator switches to French (Help > About, then "L"): the status line
#    and the line with the time (the same time) are written again in French, whole: the status
#    panel and the list are as wide as their French texts (unrecorded-locked-fr.png). The rest runs
#    in French.
# 2. The lock again while the program runs, and an alarm that ends meanwhile (cell 5 back under its
#    limit): its row cannot be written, and the window says "database locked by another program"
#    (not that it "cannot be written", as it did) until the lock goes and the row lands
#    (unrecorded-locked-running.png).
# While the lock is held, in both, the window answers at once: the longest of many round trips to
# the GUI thread (the picture of its windows asked for and written) stays well under a second,
# where it took up to 5 s while the window waited for the store's lock that the writer holds
# through the engine's busy wait. The longest answers are printed.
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
status_line() { list_rows | head -n 1; }
# The text $1 of the main window's language data in language $2 (1 English, 2 French).
lang_text() {
  awk -v key="TFrmQMMain.$1=" -v n="$2" 'index($0, key) == 1 { sub(/^[^=]*=/, ""); split($0, t, "~!@#"); printf "%s", t[n] }' \
    "$src/lib/localisation/data/quellmark.lang"
}
# The texts the window says, in language $1.
speak() {
  prefix=$(lang_text IDS_20180 "$1")
  active=$(lang_text IDS_20103 "$1")
  locked=$(lang_text statAlarmsNotRecordedLocked "$1")
  again=$(lang_text statAlarmsRecordedAgain "$1")
}
# One picture in which the status list's first line says "Status : $1" (in the language spoken) and
# another line $2 followed by " @ " and its time.
window_says() {
  snapshot_widgets || return 1
  # The rows are read whole before they are searched: a grep -q that stops early would end the
  # reader with a closed pipe, which pipefail takes as a failure.
  local rows
  rows=$(list_rows)
  [ "$(head -n 1 <<<"$rows")" = "$prefix$1" ] &&
    tail -n +2 <<<"$rows" | grep -qE "^$(sed 's/[][\.*^$/]/\\&/g' <<<"$2") @ [0-9]{2}:[0-9]{2}:[0-9]{2}$"
}
# The status line alone.
status_says() { snapshot_widgets && [ "$(status_line)" = "$prefix$1" ]; }
# The line of the last picture that says $1 with its time.
timed_line() { list_rows | grep -F -- "$1 @ " | head -n 1; }
# Fails unless the GUI thread answered each of $1 round trips within the bound (ms, scaled): well
# under a second; a window that waits for the store's lock answers in up to 5 s. The picture alone
# takes a few hundred milliseconds in the sanitizer build on a busy machine (the script prints the
# longest answer without a lock beside it).
answer_bound_ms=$((800 * time_scale_pct / 100))
answers_at_once() {
  local worst
  worst=$(longest_answer "$1") || fail "the window did not answer under the lock ($2): $worst"
  echo "the GUI thread's longest answer under the lock ($2): $worst ms over $1 round trips"
  [ "$worst" -lt "$answer_bound_ms" ] || fail "the window answered in $worst ms under the lock ($2), more than $answer_bound_ms ms"
}
rows_ended() { sqlite3 -cmd '.timeout 10000' "$home/quellmark.db3" "SELECT count(*) FROM AlarmRecord WHERE EndStyle = 2" 2>/dev/null || echo 0; }

start_sample_with_hot_cell
speak 1
[ "$locked" = "Alarms not recorded: database locked by another program" ] || fail "the language data's text: '$locked'"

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
# Many looks over more than two of the writer's tries to open the store (each waits 5 s for the lock).
answers_at_once 40 "from the start"
# Help > About, then "L": French, kept in quellmark.ini.
began=$(timed_line "$locked")
began=${began##* @ }
[ -n "$began" ] || fail "no line with the time: $(shown_now)"
main='^QDialog "FrmQMMain"'
open_entry() { snapshot_widgets && click_dumped "$1" "$2"; }
wait_for 60 open_entry "$main" ' entry "H&elp" ' || fail "no Help menu"
about_entry() { snapshot_widgets && click_dumped '^QMenu ' ' entry "About" '; }
wait_for 60 about_entry || fail "no About entry"
await_window about_wid "^About Quellmark" || fail "no about box"
to_window "$about_box" key --clearmodifiers shift+l
in_french() { grep -q '^Language=2' "$home/quellmark.ini"; }
wait_for 60 in_french || fail "French is not kept: $(grep -i language "$home/quellmark.ini")"
close_about() {
  to_window "$about_box" key --clearmodifiers Escape
  wait_for 10 gone "$about_box"
}
wait_for 60 close_about || fail "the about box stays open"
speak 2
wait_for 60 window_says "$locked" "$locked" || fail "the lock in French: $(shown_now)"
[ "$(timed_line "$locked")" = "$locked @ $began" ] || fail "the line with the time in French: $(shown_now)"
capture_drawn root "$out/unrecorded-locked-fr.png" 40 || fail "no picture of the window in French"
echo "the lock in French: the status line and the line of $began"
release_db_lock
wait_for 120 window_says "$active" "$again" || fail "after the lock: $(shown_now)"
capture_drawn root "$out/recorded-again.png" 40 || fail "no picture of the window after the lock"
echo "the lock gone: recorded again"

# ---- 2. Locked while the program runs, as an alarm ends.
ended_before=$(rows_ended)
worst=$(longest_answer 20) || fail "the window did not answer without a lock: $worst"
echo "the GUI thread's longest answer without a lock: $worst ms over 20 round trips"
hold_db_lock
echo "set CU1.DCM2 Voltage=12.8,12.8,12.8,12.8" >&3
wait_for 120 window_says "$locked" "$locked" || fail "the lock while running: $(shown_now)"
capture_drawn root "$out/unrecorded-locked-running.png" 40 || fail "no picture of the window while the store is locked"
echo "locked while running: said as the alarm's end waits"
answers_at_once 40 "while running"
status_says "$locked" || fail "the lock while running, later: $(shown_now)"
release_db_lock
wait_for 120 window_says "$active" "$again" || fail "after the second lock: $(shown_now)"
landed() { [ "$(rows_ended)" -gt "$ended_before" ]; }
wait_for 60 landed || fail "the alarm's end did not land after the lock"
echo "the second lock gone: recorded again, the alarm's end written"

terminate_program
echo "PASS"
