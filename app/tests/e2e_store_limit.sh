#!/usr/bin/env bash
# End to end: the headless program on the simulator under a file-size limit of 24 KiB, the
# project's stand-in for a disk that fills up (the database takes rows into the pages it has, the
# pending file its lines up to the limit, then neither takes more). Cell 5 crosses its high voltage
# limit and back every 3 s; for the first 20 s of each spell another program holds the database,
# so that rows wait in the pending file and land later while the limit holds.
# 1. The spell ends with SIGTERM and the next start has no limit: no rise of cell 5 has two rows,
#    and every rise has its row unless the stop said on the console how many rows it lost and
#    ended with exit code 1 (and then at most that many are missing).
# 2. The same spell ended with kill -9: no rise has two rows.
# 3. A rise while no file may grow at all (a limit of one byte), and SIGTERM: the console says that
#    the rows are lost and the exit code is 1.
#
# usage: e2e_store_limit.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3
py=/usr/bin/python3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_tools sqlite3 curl jq prlimit "$py"
fail_details() {
  echo "--- simulator"; tail -20 "$home/qmsim.log" 2>/dev/null || true
  echo "--- pending file"; cut -c1-60 "$home/quellmark.db3-pending" 2>/dev/null | head -40 || true
  echo "--- rows"; sqlite3 -cmd '.timeout 10000' "$home/quellmark.db3" \
    'SELECT ID, AlarmType, DisplayNo, StartTime, EndTime, EndStyle FROM AlarmRecord' 2>&1 || true
  [ -e "$home/.db-unlock" ] || touch "$home/.db-unlock"
}

start_simulator_on_fd3
headless_ports
cp "$src/app/sample/batconfig.cfg" "$src/app/sample/quellmark.ini" "$home/"
# The console through a pipe, as to a terminal: the program's own file-size limit does not hold for it.
console_pipe=1
hot() { echo "set CU1.DCM2 Voltage=14.2,12.8,12.8,12.8" >&3; }
cool() { echo "set CU1.DCM2 Voltage=12.8,12.8,12.8,12.8" >&3; }
cell_5_alarm() { api "cells/battery/0/string/0?start=4&limit=1" | jq -r '.records[0].vAlarm' 2>/dev/null; }
cell_5_is() { [ "$(cell_5_alarm)" = "$1" ]; }
pending_empty() { [ ! -s "$home/quellmark.db3-pending" ]; }
# Rises of cell 5 that the program saw: each high it read (the flapper waits for it).
flap() {
  local rises
  rises=$(cat "$home/rises")
  while [ ! -e "$home/flapping.stop" ]; do
    hot
    wait_for 30 cell_5_is high && rises=$((rises + 1))
    echo "$rises" >"$home/rises"
    pause 1.5
    cool
    wait_for 30 cell_5_is "" || true
    pause 1.5
  done
}
# Two rows of one rise: the same start (the text as stored: the sqlite3 tool knows none of the
# program's collations). A query that fails fails the test.
doubled() {
  db "SELECT StartTime COLLATE BINARY AS s FROM AlarmRecord WHERE DisplayNo = 5 AND AlarmType COLLATE BINARY = 'HV'
      GROUP BY s HAVING count(*) > 1" || fail "the rows of cell 5 could not be read"
}
rows_of_cell_5() { db "SELECT count(*) FROM AlarmRecord WHERE DisplayNo = 5 AND AlarmType COLLATE BINARY = 'HV'"; }

start_program
wait_for 180 scanning || fail "the program did not start scanning"
hard=$(prlimit --pid "$app_pid" --fsize --raw --noheadings -o HARD)

# One spell: the limit, another program's lock for 20 s, flapping for 45 s; ends with signal $1.
# Sets $status (the exit status) and $spell_rises.
spell() {
  local before
  before=$(cat "$home/rises" 2>/dev/null || echo 0)
  prlimit --pid "$app_pid" --fsize="24576:$hard"
  hold_db_lock
  rm -f "$home/flapping.stop"
  flap &
  flapper=$!
  extra_pids+=("$flapper")
  pause 20
  release_db_lock
  pause 25
  touch "$home/flapping.stop"
  wait "$flapper" || true
  spell_rises=$(($(cat "$home/rises") - before))
  : >"$home/out.txt"
  kill -"$1" "$app_pid"
  status=0
  wait_exit "$app_pid" 120 || status=$?
  app_pid=
  cool
}

# ---- 1. SIGTERM
echo 0 >"$home/rises"
spell TERM
said_lost=$(sed -n 's/^quellmark: \([0-9]*\) event rows could neither be written nor kept.*/\1/p' "$home/out.txt")
if [ -n "$said_lost" ]; then
  [ "$status" -eq 1 ] || fail "the stop lost $said_lost rows and ended with $status"
else
  [ "$status" -eq 0 ] || fail "the stop ended with $status and said no loss"
  said_lost=0
fi
start_program
wait_for 180 scanning || fail "the program did not start again after SIGTERM"
wait_for 120 pending_empty || fail "the rows that waited were not written after SIGTERM"
[ -z "$(doubled)" ] || fail "rises with two rows after SIGTERM: $(doubled)"
rows=$(rows_of_cell_5)
rises=$(cat "$home/rises")
echo "SIGTERM: $rises rises, $rows rows, $said_lost said lost"
# A rise that lasts across the stop has two rows: the one the next start closes, and the one its
# scan opens again (cell 5 is cool by then).
[ "$rows" -ge $((rises - said_lost)) ] || fail "$rises rises, $rows rows, $said_lost said lost"

# ---- 2. kill -9
spell KILL
start_program
wait_for 180 scanning || fail "the program did not start again after kill -9"
wait_for 120 pending_empty || fail "the rows that waited were not written after kill -9"
[ -z "$(doubled)" ] || fail "rises with two rows after kill -9: $(doubled)"
echo "kill -9: $spell_rises rises, $(cat "$home/rises") in all, $(rows_of_cell_5) rows"

# ---- 3. no file may grow, a rise, SIGTERM
wait_for 60 cell_5_is "" || fail "cell 5 is not back to normal"
prlimit --pid "$app_pid" --fsize="1:$hard"
hot
wait_for 60 cell_5_is high || fail "the program does not see cell 5 high"
wait_for 60 grep -q "quellmark: the disk is full" "$home/out.txt" || fail "the console did not say that the disk is full"
: >"$home/out.txt"
kill -TERM "$app_pid"
status=0
wait_exit "$app_pid" 120 || status=$?
app_pid=
[ "$status" -eq 1 ] || fail "a stop that lost a row ended with $status"
grep -q "^quellmark: [0-9]* event rows could neither be written nor kept for the next start" "$home/out.txt" ||
  fail "the console did not say that rows are lost: $(cat "$home/out.txt")"
