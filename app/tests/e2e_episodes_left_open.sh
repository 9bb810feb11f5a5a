#!/usr/bin/env bash
# End to end: the headless program on the sample installation under libfaketime (the clock's offset
# read from a file; the program's monotonic clock and the simulator left alone; the zone is
# Europe/Berlin), with the central server (a Node socket.io 2.5.1 peer) enabled. Every record ends,
# and runs forward, whatever stop or step of the clock comes between its moments:
# - the clock slewed back 2 s every 3 s (as a time service may) while cell 5's HV alarm is raised and
#   cleared a few seconds apart: each row starts at or after the end of the row before it and ends
#   after it starts, and the central server is sent the same times (before, the rows overlapped);
# - a discharge killed (-9) once qualified, the clock an hour back at the next start: its event row
#   ends at the last data set of its file, its cycle is closed, its .tempdis becomes its .dis, the
#   log says so, and the discharge that goes on is a new episode in a cycle of its own (before, the
#   row stayed open for good with the totals of the kill, the file was never finished, nothing was
#   said, and the next discharge was filed under the old cycle);
# - a recharge right after a discharge, the clock set back an hour between the two: its row is named
#   by the clock (before, an hour ahead of it, after the discharge's stop); killed once qualified and
#   started again without a step, it is ended the same way, into its .rch;
# - a discharge killed before it qualified: the next start deletes its file, as the program's own
#   end does, and says so.
#
# usage: e2e_episodes_left_open.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_faketime
require_tools sqlite3 curl jq node crudini /usr/bin/python3
slew_pid=
fail_details() {
  echo "--- rows"; db "SELECT * FROM AlarmRecord; SELECT * FROM EventRecord; SELECT * FROM CycleRecord;" 2>/dev/null || true
  echo "--- files"; ls -l "$home" 2>/dev/null || true
  echo "--- central server"; grep '"event"' "$home/peer.log" 2>/dev/null | tail -20 || true
  echo "--- simulator"; tail -20 "$home/qmsim.log" 2>/dev/null || true
  echo "--- clock offset"; cat "$home/clock/offset" 2>/dev/null || true
}
stop_slew() { [ -n "$slew_pid" ] && kill -TERM "$slew_pid" 2>/dev/null || true; }
trap 'stop_slew; cleanup' EXIT

start_central_peer
sample_with_central_server
# A recharge limit of 10 A on the sample's string, so that +20 A is a recharge.
cat >"$home/batconfig.xcfg" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<system><battery number="1"><string number="1" rechargeLimit="10"/></battery></system>
XML

run_program() {
  start_on_fake_clock
  wait_for 120 scanning || fail "the program did not start scanning"
}
kill_program() {
  kill -KILL "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  app_pid=
}
set_offset $(($(berlin 10:15) - $(date -u +%s)))
run_program

# ---- 1. Cell 5's alarm raised and cleared under a slewed clock.
# The alarm rows, each "type|end style|start|end" (seconds since 1970; the end empty while open).
rows() { db "SELECT AlarmType, EndStyle, strftime('%s', StartTime), strftime('%s', EndTime) FROM AlarmRecord ORDER BY ID"; }
count_rows() { rows | grep -c "^$1|" || true; }
rows_of_type() { [ "$(count_rows "$1")" -ge "$2" ]; }
last_row_is() { [ "$(rows | grep "^$1|" | tail -n 1 | cut -d'|' -f2)" = "$2" ]; }
# The clock goes back 2 s every 3 s until the slew is stopped; $offset follows it afterwards.
slewed=$offset
(
  o=$offset
  while :; do
    pause 3
    o=$((o - 2))
    if [ "$o" -ge 0 ]; then echo "+$o"; else echo "$o"; fi >"$home/clock/offset.new"
    mv "$home/clock/offset.new" "$home/clock/offset"
  done
) &
slew_pid=$!
for n in 1 2 3 4; do
  cell_5 14.2
  wait_for 60 rows_of_type HV "$n" || fail "slewed: no HV row $n"
  pause 3
  cell_5 12.8
  wait_for 60 last_row_is HV 2 || fail "slewed: HV row $n did not end"
  pause 2
done
stop_slew
wait "$slew_pid" 2>/dev/null || true
slew_pid=
slewed=$(tr -d '+' <"$home/clock/offset")
offset=$slewed
hv=$(rows | grep '^HV|' | cut -d'|' -f3,4)
echo "HV rows: $(echo "$hv" | tr '\n' ' ')"
prev_end=
while IFS='|' read -r start end; do
  [ -n "$end" ] && [ "$end" -ge "$start" ] || fail "slewed: a row ends before it starts: $start|$end"
  [ -z "$prev_end" ] || [ "$start" -ge "$prev_end" ] || fail "slewed: a row starts at $start, before the one before ended ($prev_end)"
  prev_end=$end
done <<<"$hv"
# What the central server was sent: each HV start and end with the row's own times, in UTC.
await_rows_sent HV

# ---- 2. A discharge killed once qualified; the next start an hour back.
# "ID|type|start|end|cycle|the cycle's state|the cycle's end|the cycle's start" of every charge event
# (seconds since 1970).
episodes() {
  db "SELECT e.ID, e.EventType, strftime('%s', e.StartTime), strftime('%s', e.EndTime), e.Cycle, c.State,
             strftime('%s', c.EndTime), strftime('%s', c.StartTime) FROM EventRecord e JOIN CycleRecord c
             ON c.ID = e.Cycle ORDER BY e.ID"
}
episode() { episodes | sed -n "${1}p"; }
field() { echo "$1" | cut -d'|' -f"$2"; }
open_episode() { [ -n "$(episode "$1")" ] && [ -z "$(field "$(episode "$1")" 4)" ]; }
ended_episode() { [ -n "$(field "$(episode "$1")" 4)" ]; }
temp_of() { ls "$home"/*."$1" 2>/dev/null | head -n 1; }
# The data sets of an episode file (lines 30, 37, ... of a temporary file hold their times).
sets_in() { [ "$(($(wc -l <"$1") - 29))" -ge $((7 * $2)) ]; }
# Seconds since 1970 of the last data set of a final file (its row 1, every seventh column from
# the 30th), on the day of its name's start, counted on past midnight.
last_set() {
  /usr/bin/python3 - "$1" <<'PY'
import csv, datetime, os, sys, zoneinfo
zone = zoneinfo.ZoneInfo("Europe/Berlin")
name = os.path.basename(sys.argv[1])
start = datetime.datetime.strptime(name[:17], "%y-%m-%d_%H-%M-%S").replace(tzinfo=zone)
rows = list(csv.reader(open(sys.argv[1], encoding="latin-1")))
at = start
for cell in rows[1][29::7]:
    h, m, s = map(int, cell.split(":"))
    t = at.replace(hour=h, minute=m, second=s)
    if t < at - datetime.timedelta(hours=12):
        t += datetime.timedelta(days=1)
    elif t > at + datetime.timedelta(hours=12):
        t -= datetime.timedelta(days=1)
    at = t
print(int(at.timestamp()))
PY
}
# The episode $1 ended at the last data set of the final file $2, with its cycle closed then (at its
# start when the clock was set back to before it).
ended_at_last_set() {
  local row=$1 file=$2 at cycle_end
  at=$(last_set "$file")
  [ "$(field "$row" 4)" = "$at" ] || fail "episode $(field "$row" 1) ended at $(field "$row" 4), its last data set is $at"
  [ "$(field "$row" 6)" = 2 ] || fail "the cycle of episode $(field "$row" 1) is not closed: $row"
  cycle_end=$at
  [ "$(field "$row" 8)" -le "$at" ] || cycle_end=$(field "$row" 8)
  [ "$(field "$row" 7)" = "$cycle_end" ] || fail "the cycle of episode $(field "$row" 1) ends at $(field "$row" 7): $row"
}

echo "set CU1 Current=-60,0" >&3
wait_for 120 open_episode 1 || fail "the discharge has no event row"
temp=$(temp_of tempdis)
[ -n "$temp" ] || fail "the discharge has no .tempdis"
wait_for 60 sets_in "$temp" 5 || fail "the discharge's file took no data sets"
kill_program
set_offset $((offset - 3600))
run_program
wait_for 120 ended_episode 1 || fail "the start did not end the discharge left open: $(episode 1)"
[ ! -e "$temp" ] || fail "the .tempdis is still there"
dis=${temp%.tempdis}.dis
[ -f "$dis" ] || fail "the discharge's file did not become $dis"
ended_at_last_set "$(episode 1)" "$dis"
in_log "Discharge on" && in_log "left open by the last run: ended at its last data set" ||
  fail "the log does not say the discharge was ended"
# The discharge goes on: a new episode, in a cycle of its own.
wait_for 120 open_episode 2 || fail "the discharge that goes on has no event row"
[ "$(field "$(episode 2)" 5)" != "$(field "$(episode 1)" 5)" ] || fail "the new discharge was filed under the old cycle"
echo "set CU1 Current=1.5,0" >&3
wait_for 120 ended_episode 2 || fail "the second discharge did not end"

# ---- 3. A recharge right after it, the clock set back an hour between; killed once qualified.
step_clock -3600
began=$(fake_now)
echo "set CU1 Current=20,0" >&3
wait_for 120 open_episode 3 || fail "the recharge has no event row"
start=$(field "$(episode 3)" 3)
[ "$start" -ge $((began - 5)) ] && [ "$start" -le $(($(fake_now) + 5)) ] ||
  fail "the recharge starts at $start, the clock said $began to $(fake_now)"
temp=$(temp_of temprch)
[ -n "$temp" ] || fail "the recharge has no .temprch"
wait_for 60 sets_in "$temp" 5 || fail "the recharge's file took no data sets"
kill_program
run_program
wait_for 120 ended_episode 3 || fail "the start did not end the recharge left open: $(episode 3)"
rch=${temp%.temprch}.rch
[ -f "$rch" ] && [ ! -e "$temp" ] || fail "the recharge's file did not become $rch"
ended_at_last_set "$(episode 3)" "$rch"
in_log "Recharge on" || fail "the log does not say the recharge was ended"
wait_for 120 open_episode 4 || fail "the recharge that goes on has no event row"
[ "$(field "$(episode 4)" 5)" != "$(field "$(episode 3)" 5)" ] || fail "the new recharge was filed under the old cycle"
echo "set CU1 Current=1.5,0" >&3
wait_for 120 ended_episode 4 || fail "the second recharge did not end"

# ---- 4. A discharge killed before it could qualify (an hour's minimum).
kill_program
crudini --set "$home/quellmark.ini" "Program settings" "Minimum length of discharge (in Secs.)" 3600
run_program
echo "set CU1 Current=-60,0" >&3
wait_for 120 in_log "Discharge detected on" || fail "no discharge detected"
has_temp() { [ -n "$(temp_of tempdis)" ]; }
wait_for 60 has_temp || fail "the discharge has no .tempdis"
temp=$(temp_of tempdis)
wait_for 60 sets_in "$temp" 3 || fail "the discharge's file took no data sets"
kill_program
echo "set CU1 Current=1.5,0" >&3
run_program
wait_for 60 in_log "Discharge of the last run discarded ($(basename "$temp"))" || fail "the start did not discard $temp"
[ ! -e "$temp" ] && [ ! -e "${temp%.tempdis}.dis" ] || fail "the file of the discharge that never qualified is left"
[ "$(db "SELECT count(*) FROM EventRecord")" = 4 ] || fail "an event row was added for it"

kill -INT "$app_pid"
wait "$app_pid" || fail "the program ended with $?"
app_pid=
echo "PASS"
