#!/usr/bin/env bash
# End to end: the headless program on the sample installation, its wall clock stepped back by an
# operator (libfaketime reads the clock's offset from a file; the program's monotonic clock and the
# simulator are left alone; the zone is Europe/Berlin), with the central server (a Node socket.io
# 2.5.1 peer) enabled. Every record whose moments the step falls between runs forward:
# - an HV alarm of cell 5 raised, the clock set back a minute, an hour, a day, and back 30 minutes
#   across midnight, then the alarm cleared: each row ends after it started, at most the seconds
#   that really passed later, and the central server is sent the same pair (before, each row ended
#   at the stepped clock, before it started: 10:20:00 -> 09:56:00);
# - a discharge with the clock set back an hour during it: its event row and its "HC" row end after
#   they start, and its .dis file's data sets run forward (before: 2:10:41 ... 2:11:01, then
#   1:11:02 ...);
# - an alarm open at a kill -9, the next start's clock an hour back: the start's close ends the row
#   at its start, never before it.
#
# usage: e2e_records_forward.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_faketime
require_tools sqlite3 curl jq node /usr/bin/python3
fail_details() {
  echo "--- rows"; db "SELECT * FROM AlarmRecord; SELECT * FROM EventRecord;" 2>/dev/null || true
  echo "--- central server"; grep '"event"' "$home/peer.log" 2>/dev/null | tail -20 || true
  echo "--- simulator"; tail -20 "$home/qmsim.log" 2>/dev/null || true
  echo "--- clock offset"; cat "$home/clock/offset" 2>/dev/null || true
}

start_central_peer
sample_with_central_server

run_program() { start_on_fake_clock; }
# The clock at 10:15 in Berlin today.
set_offset $(($(berlin 10:15) - $(date -u +%s)))
run_program

# The alarm rows, each "type|end style|start|end" (seconds since 1970; the end empty while open).
# The store's text columns use a collation of its own, which the tool does not know: rows are
# filtered here, not in SQL.
rows() { db "SELECT AlarmType, EndStyle, strftime('%s', StartTime), strftime('%s', EndTime) FROM AlarmRecord ORDER BY ID"; }
last_row() { rows | grep "^$1|" | tail -n 1 || true; }
count_rows() { rows | grep -c "^$1|" || true; }
last_row_is() { [ "$(last_row "$1" | cut -d'|' -f2)" = "$2" ]; }
rows_of_type() { [ "$(count_rows "$1")" -ge "$2" ]; }
# The row $1 ("type|style|start|end") ends after it starts, at most $2 seconds later.
ends_after_start() {
  local start end
  start=$(echo "$1" | cut -d'|' -f3) end=$(echo "$1" | cut -d'|' -f4)
  [ -n "$end" ] && [ "$end" -ge "$start" ] && [ "$((end - start))" -le "$2" ]
}

wait_for 120 scanning || fail "the program did not start scanning"

# ---- 1. An HV alarm across each step back: raised, the clock set back, cleared.
alarm_across() {
  local what=$1 step=$2 n began row
  n=$(count_rows HV)
  began=$(date -u +%s)
  cell_5 14.2
  wait_for 60 rows_of_type HV $((n + 1)) || fail "$what: no HV row"
  step_clock "$step"
  cell_5 12.8
  wait_for 60 last_row_is HV 2 || fail "$what: the HV row did not end: $(last_row HV)"
  row=$(last_row HV)
  ends_after_start "$row" $(($(date -u +%s) - began + 2)) ||
    fail "$what: the HV row does not end after it started, by at most the time that passed: $row"
}
alarm_across "set back a minute" -60
alarm_across "set back an hour" -3600
alarm_across "set back a day" -86400
# 20 seconds after the next midnight, then back 30 minutes across it.
step_clock $(($(berlin midnight) + 20 - $(fake_now)))
alarm_across "set back across midnight" -1800

# What the central server was sent: each HV start and end with the row's own times, in UTC.
await_rows_sent HV

# ---- 2. A discharge with the clock set back an hour during it.
draining() { [ "$(db "SELECT count(*) FROM EventRecord WHERE length(EndTime) = 0 AND AmpHours < 0")" -ge 1 ]; }
episode_sets() { [ "$(($(wc -l <"$(ls "$home"/*.tempdis)") / 7))" -ge "$1" ]; }
step_clock $(($(berlin 14:10) - $(fake_now)))
began=$(date -u +%s)
echo "set CU1 Current=-60,0" >&3
wait_for 120 draining || fail "the drain has no event row"
step_clock -3600
sets=$(($(wc -l <"$(ls "$home"/*.tempdis)") / 7))
wait_for 60 episode_sets $((sets + 3)) || fail "the episode's file took no data sets after the step"
echo "set CU1 Current=1.5,0" >&3
ended() { [ "$(db "SELECT count(*) FROM EventRecord WHERE length(EndTime) > 0")" -ge 1 ]; }
wait_for 120 ended || fail "the drain's event row did not end"
passed=$(($(date -u +%s) - began + 2))
episode=$(db "SELECT 'EV', 0, strftime('%s', StartTime), strftime('%s', EndTime) FROM EventRecord")
ends_after_start "$episode" "$passed" || fail "the event row does not end after it started: $episode"
wait_for 60 last_row_is HC 2 || fail "the HC row did not end: $(last_row HC)"
ends_after_start "$(last_row HC)" "$passed" || fail "the HC row does not end after it started: $(last_row HC)"
dis_file() { ls "$home"/*.dis 2>/dev/null | head -n 1; }
wait_for 60 test -n "$(dis_file)" || fail "no .dis file"
# The episode's data sets' "Date/Time" (row 1, every seventh column from the 37th; the 30th holds
# the readings before the episode, as the day's grid named them), as seconds of the day: never one
# before the one before it.
/usr/bin/python3 - "$(dis_file)" <<'PY' || fail "the data sets of $(dis_file) do not run forward"
import csv, sys
rows = list(csv.reader(open(sys.argv[1], encoding="latin-1")))
times = [rows[1][c].split()[-1] for c in range(36, len(rows[1]), 7)]
secs = [int(h) * 3600 + int(m) * 60 + int(s) for h, m, s in (t.split(":") for t in times)]
print("data sets:", " ".join(times))
sys.exit(0 if len(secs) >= 4 and secs == sorted(secs) else 1)
PY

# ---- 3. An alarm open at a kill -9; the next start's clock an hour back.
n=$(count_rows HV)
cell_5 14.2
wait_for 60 rows_of_type HV $((n + 1)) || fail "before the kill: no HV row"
kill -KILL "$app_pid"
wait "$app_pid" 2>/dev/null || true
cell_5 12.8
set_offset $((offset - 3600))
run_program
wait_for 120 last_row_is HV 4 || fail "the start did not close the row left open: $(last_row HV)"
row=$(last_row HV)
[ "$(echo "$row" | cut -d'|' -f4)" = "$(echo "$row" | cut -d'|' -f3)" ] ||
  fail "the start's close does not end the row at its start: $row"

stop_program
grep -q "Application terminated" "$home"/logfiles/*.log || fail "no 'Application terminated' in the log"
echo "PASS"
