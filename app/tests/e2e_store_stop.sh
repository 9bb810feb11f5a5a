#!/usr/bin/env bash
# End to end: what waits for the event database across a stop of the headless program on the
# simulator (constant voltage scanning).
#
# 1. Another program holds quellmark.db3 under an EXCLUSIVE lock while the program is killed with
#    an alarm open, and still when it starts again: the program starts and scans, says on the
#    console and in its log that the store waits, answers the alarm page with 503 and JSON, and
#    keeps the alarms that come. Once the lock goes the store opens: the open alarm of the killed
#    run is closed by the start's close, every alarm of the spell has its row, and the page answers.
# 2. A discharge whose event row landed, then the lock, then the discharge's end: stopped with
#    SIGTERM, and once more with kill -9, while the end waits. At the next start the event row gets
#    the end time and the final totals that waited in the pending file.
# 3. Alarm rows whose texts another program stored in bytes that are not UTF-8: api/v1/alarms and
#    api/v1/cycles still answer JSON that jq and Python's strict UTF-8 read.
#
# usage: e2e_store_stop.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3
py=/usr/bin/python3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_tools sqlite3 curl jq "$py"
fail_details() {
  echo "--- simulator"; tail -20 "$home/qmsim.log" 2>/dev/null || true
  echo "--- pending file"; cat -A "$home/quellmark.db3-pending" 2>/dev/null | head -40 || true
  echo "--- rows"; sqlite3 -cmd '.timeout 10000' "$home/quellmark.db3" \
    'SELECT ID, AlarmType, DisplayNo, StartTime, EndTime, EndStyle FROM AlarmRecord;
     SELECT ID, StartTime, EndTime, AmpHours FROM EventRecord' 2>&1 || true
  [ -e "$home/.db-unlock" ] || touch "$home/.db-unlock"
}

start_simulator_on_fd3
headless_ports
cp "$src/app/sample/batconfig.cfg" "$src/app/sample/quellmark.ini" "$home/"
pending_count() { grep -c "^$1"$'\t' "$home/quellmark.db3-pending" 2>/dev/null || true; }
pending_has() { [ "$(pending_count "$1")" -ge "${2:-1}" ]; }
hot() { echo "set CU1.DCM2 Voltage=14.2,12.8,12.8,12.8" >&3; }
cool() { echo "set CU1.DCM2 Voltage=12.8,12.8,12.8,12.8" >&3; }
rows_of_cell_5() { db "SELECT count(*) FROM AlarmRecord WHERE DisplayNo = 5 AND AlarmType COLLATE BINARY = 'HV' AND EndStyle $1"; }
count_is() { [ "$("$@")" -eq "$expected" ]; }

# ---- 1. a start while another program holds the database
start_program
wait_for 180 scanning || fail "the program did not start scanning"
hot
expected=1
wait_for 120 count_is rows_of_cell_5 "= 1" || fail "the alarm of cell 5 has no active row"
hold_db_lock
kill -KILL "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=
: >"$home/out.txt"
start_program
wait_for 180 scanning || fail "the program did not start while the database was locked"
console_said "quellmark: the event store waits: " || fail "the console does not say that the store waits"
in_log "The event store waits: " || fail "the log does not say that the store waits"
status=$(curl -s -o "$home/page.json" -w '%{http_code}' --max-time 60 "http://127.0.0.1:$dm/api/v1/alarms?start=0&limit=50")
[ "$status" = 503 ] || fail "the alarm page answered $status while the store waits"
jq -e . "$home/page.json" >/dev/null || fail "the alarm page's answer is no JSON: $(cat "$home/page.json")"
# The alarms of the spell wait in the pending file: cell 5, still over its limit, starts one at the
# first pass; it goes back, over again and back.
wait_for 120 pending_has A 1 || fail "the alarm of the first pass is not kept in the pending file"
cool
wait_for 120 pending_has E 1 || fail "its end is not kept in the pending file"
hot
wait_for 120 pending_has A 2 || fail "the second alarm is not kept in the pending file"
cool
wait_for 120 pending_has E 2 || fail "the second end is not kept in the pending file"
release_db_lock
wait_for 120 in_log "The event store is open" || fail "the store did not open once the lock went"
console_said "quellmark: the event store is open" || fail "the console does not say that the store opened"
# The killed run's open alarm closed by the start's close, then one row each for the spell's two.
expected=1
wait_for 120 count_is rows_of_cell_5 "= 4" || fail "the killed run's alarm was not closed at the start"
expected=2
wait_for 120 count_is rows_of_cell_5 "= 2" || fail "the spell's alarms have no rows of their own"
api "alarms?start=0&limit=50" >"$home/page.json"
[ "$(jq -r .Total "$home/page.json")" = "$(db 'SELECT count(*) FROM AlarmRecord')" ] ||
  fail "the alarm page does not count the rows: $(head -c 300 "$home/page.json")"

# ---- 2. a discharge's end across SIGTERM and across kill -9
episode_rows() { db "SELECT count(*) FROM EventRecord WHERE length(EndTime) = 0 AND AmpHours < 0"; }
for how in TERM KILL; do
  before=$(db "SELECT count(*) FROM EventRecord")
  echo "set CU1 Current=-60,0" >&3
  expected=1
  wait_for 120 count_is episode_rows || fail "the discharge ($how) has no event row with totals"
  id=$(db "SELECT max(ID) FROM EventRecord")
  [ "$id" -gt "$before" ] || fail "no new event row for the discharge ($how)"
  hold_db_lock
  echo "set CU1 Current=1.5,0" >&3
  wait_for 120 pending_has F || fail "the discharge's end ($how) is not kept in the pending file"
  # The totals that waited: the end's line carries them (fields 6 and 7).
  final=$(grep $'^F\t' "$home/quellmark.db3-pending" | tail -n 1 | cut -f6)
  stop_with "$how"
  release_db_lock
  start_program
  wait_for 180 scanning || fail "the program did not start again after $how"
  ended() { [ -n "$(db "SELECT EndTime FROM EventRecord WHERE ID = $id")" ]; }
  wait_for 120 ended || fail "the discharge's end ($how) did not reach its event row"
  stored=$(db "SELECT AmpHours FROM EventRecord WHERE ID = $id")
  "$py" -c "import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); sys.exit(abs(a - b) > 1e-9 * max(1, abs(b)))" \
    "$stored" "$final" || fail "the event row holds $stored Ah, the end that waited $final ($how)"
  ! in_log "find no event row" || fail "a step of the discharge found no row ($how)"
done

# ---- 3. texts that are not UTF-8 in the database
db "INSERT INTO AlarmRecord(BatteryNo, BatteryName, StartTime, EndTime, AlarmType, StringName, DisplayName, EndStyle)
    VALUES (1, 'B' || CAST(X'FF' AS TEXT), '2024-01-01T00:00:00', '', CAST(X'C3' AS TEXT), CAST(X'EDA080' AS TEXT),
            CAST(X'F09F98' AS TEXT), 1);
    INSERT INTO CycleRecord(BatteryNo, BatteryName, StartTime, EndTime, State) VALUES (1, CAST(X'FE' AS TEXT), '2024-01-01', '', 2)"
for route in "alarms?start=0&limit=500" cycles; do
  api "$route" >"$home/answer.json"
  "$py" -c 'import json, sys; json.loads(open(sys.argv[1], "rb").read().decode("utf-8"))' "$home/answer.json" ||
    fail "api/v1/$route is no UTF-8 JSON: $(tail -c 300 "$home/answer.json" | od -c | tail -5)"
  jq -e . "$home/answer.json" >/dev/null || fail "jq cannot read api/v1/$route"
done
api "alarms?start=0&limit=500" | jq -e '[.Records[] | select(.BatteryName == "B\ufffd")] | length == 1' >/dev/null ||
  fail "the row's name is not read as B and U+FFFD"
stop_program
