#!/usr/bin/env bash
# End to end: the headless program alone on a wall clock that an operator steps (libfaketime, which
# reads the clock's offset from a file; the program's monotonic clock and the simulator are left
# alone; the zone is Europe/Berlin). The sample installation scans its voltages in every pass, and
# cell 5 is pushed over its high limit: an "HV" row opens. Then the clock is set back across the
# start of its hour (25 minutes at 20 past), back an hour, and forward a day. After every step the
# simulator keeps receiving the voltage frames of the passes, and the reading that brings the cell
# back ends its row, which the next heat opens again; the first end comes while the clock still reads
# before the hour it was set back across (before, the voltage scan stopped until the clock was true
# again, and nothing said so). Then a drain, with the clock set back an hour during it: two cells
# pulled under their low limit open an "LV" row each and the hot cell that cools ends its row (before,
# neither LV row came and the HV row was still open at the stop). Last, the clock is put a minute and
# a half before the autumn change of summer time: a row raised at 02:59 CEST ends at 02:00 CET.
#
# usage: e2e_clock_steps.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_faketime
require_tools sqlite3 curl jq
fail_details() {
  echo "--- simulator"; tail -20 "$home/qmsim.log" 2>/dev/null || true
  echo "--- clock offset"; cat "$home/clock/offset" 2>/dev/null || true
}

start_simulator_on_fd3
cp "$src/app/sample/batconfig.cfg" "$src/app/sample/quellmark.ini" "$home/"
heat_cell_5

# The program's wall clock (set_offset) starts at 19:30 past the machine's hour.
now=$(date -u +%s)
set_offset $((now - now % 3600 + 19 * 60 + 30 - now))
dm=$(free_tcp_port)
QUELLMARK_HOME=$home TZ=Europe/Berlin FAKETIME_TIMESTAMP_FILE=$home/clock/offset FAKETIME_CACHE_DURATION=1 \
  FAKETIME_DONT_FAKE_MONOTONIC=1 LD_PRELOAD=$lib ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
  "$qm" --headless --dm-port "$dm" >"$home/out.txt" 2>&1 &
app_pid=$!

# The HV rows' end styles in order (1 open, 2 ended). The store's text columns use a collation of
# its own, which the tool does not know: rows are filtered here, not in SQL.
hv_rows() { db "SELECT AlarmType || '|' || EndStyle FROM AlarmRecord ORDER BY ID" | sed -n 's/^HV|//p' | paste -sd ' '; }
rows_are() { [ "$(hv_rows)" = "$1" ]; }
# The voltage frames the simulator has received (SVD: a pass's snapshot of each control unit's
# voltages; a background pass sends none).
voltage_frames() {
  count_frames
  echo "$stats" | sed -n 's/.* SVD=\([0-9]*\).*/\1/p'
}
more_voltage_frames() { [ "$(voltage_frames)" -ge "$1" ]; }
# After a step: the voltage frames keep coming, the cooled cell ends its row, a heated one opens a
# new one.
rides_out() {
  local what=$1 open=$2 ended=$3 frames
  frames=$(voltage_frames)
  wait_for 60 more_voltage_frames $((frames + 3)) || fail "$what: the voltage frames stopped at $(voltage_frames)"
  cell_5 12.8
  wait_for 60 rows_are "$ended" || fail "$what: the HV row did not end: '$(hv_rows)'"
  cell_5 14.2
  wait_for 60 rows_are "$open" || fail "$what: no new HV row: '$(hv_rows)'"
}

wait_for 120 scanning || fail "the program did not start scanning"
wait_for 120 rows_are 1 || fail "no open HV row: '$(hv_rows)'"
grep -q "voltage alarm tripped" "$home"/logfiles/*.log || fail "no 'voltage alarm tripped' in the log"

# Back across the start of the hour, to 5 minutes before it: 25 minutes at 20 past.
fake=$(fake_now)
hour=$((fake - fake % 3600))
set_offset $((offset - (fake - hour) - 300))
rides_out "set back across the hour" "2 1" 2
[ "$(fake_now)" -lt "$hour" ] || fail "the row ended only when the clock had caught up with the hour"

set_offset $((offset - 3600))
rides_out "set back an hour" "2 2 1" "2 2"

set_offset $((offset + 86400))
rides_out "set forward a day" "2 2 2 1" "2 2 2"

# A drain (its event row open), then the clock set back an hour: cells 1 and 9 under their low
# limit of 12 V each open an LV row, and cell 5, cooled, ends its HV row; the drain ends them.
lv_rows() { db "SELECT AlarmType || '|' || EndStyle FROM AlarmRecord ORDER BY ID" | sed -n 's/^LV|//p' | paste -sd ' '; }
lv_rows_are() { [ "$(lv_rows)" = "$1" ]; }
draining() { [ "$(db "SELECT count(*) FROM EventRecord WHERE length(EndTime) = 0 AND AmpHours < 0")" -ge 1 ]; }
echo "set CU1 Current=-60,0" >&3
wait_for 120 draining || fail "the drain has no event row"
set_offset $((offset - 3600))
first_channel DCM1 11.5
wait_for 60 lv_rows_are 1 || fail "set back an hour in a drain: no LV row for cell 1: '$(lv_rows)'"
first_channel DCM3 11.5
wait_for 60 lv_rows_are "1 1" || fail "set back an hour in a drain: no LV row for cell 9: '$(lv_rows)'"
cell_5 12.8
wait_for 60 rows_are "2 2 2 2" || fail "set back an hour in a drain: the HV row did not end: '$(hv_rows)'"
echo "set CU1 Current=1.5,0" >&3
first_channel DCM1 12.8
first_channel DCM3 12.8
wait_for 60 lv_rows_are "2 2" || fail "after the drain: the LV rows did not end: '$(lv_rows)'"

# The autumn change: 2026-10-25 00:58:30 UTC is 02:58:30 CEST, and 90 s later 02:00 CET. A row
# raised before the change ends on a reading after it, the voltage frames going on across it.
change=1792890000
set_offset $((1792889910 - $(date -u +%s)))
cell_5 14.2
wait_for 60 rows_are "2 2 2 2 1" || fail "before the autumn change: no new HV row: '$(hv_rows)'"
[ "$(fake_now)" -lt "$change" ] || fail "the HV row opened only after the autumn change"
past_change() { [ "$(fake_now)" -ge $((change + 5)) ]; }
wait_for 120 past_change || fail "the clock did not reach the autumn change"
frames=$(voltage_frames)
wait_for 60 more_voltage_frames $((frames + 3)) || fail "after the autumn change: the voltage frames stopped at $(voltage_frames)"
cell_5 12.8
wait_for 60 rows_are "2 2 2 2 2" || fail "after the autumn change: the HV row did not end: '$(hv_rows)'"

stop_program
grep -q "Application terminated" "$home"/logfiles/*.log || fail "no 'Application terminated' in the log"
