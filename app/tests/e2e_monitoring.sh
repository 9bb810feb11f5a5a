#!/usr/bin/env bash
# End to end: the quellmark program monitors the simulated installation of app/sample/ on a wall
# clock that starts 45 s before midnight (libfaketime). A cell pushed over its high voltage limit
# through the simulator's command pipe before the start-up passes gives an "HV" alarm row in
# quellmark.db3 (read by the sqlite3 tool) and "voltage alarm tripped" in the log; after midnight
# the day's daily file holds the value in the cell's Volt column; restored, the row is ended; SIGINT
# ends the program with 0 and "Application terminated".
#
# usage: e2e_monitoring.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3
lib=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1
[ -e "$lib" ] || { echo "FAIL: libfaketime is missing (Debian package faketime)"; exit 1; }

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_tools sqlite3 awk
fail_details() {
  echo "--- simulator"; tail -20 "$home/qmsim.log" 2>/dev/null || true
  echo "--- sqlite3"; sort -u "$home/sqlite.err" 2>/dev/null || true
}

cp "$src/app/sample/batconfig.cfg" "$home/"
# The sample's settings with constant voltage scanning.
sed -e 's/^Voltage=.*/Voltage=0/' "$src/app/sample/quellmark.ini" >"$home/quellmark.ini"
# The sample installation at 57600 baud with short rests.

mkfifo "$home/qmsim.cmd"
exec 3<>"$home/qmsim.cmd"
start_simulator 3

# Cell 5 (CU1 DCM2 channel 1) over its high limit of 13.8 V before the program starts.
echo "set CU1.DCM2 Voltage=14.2,12.8,12.8,12.8" >&3
wait_for 5 grep -q '^ok' "$home/qmsim.log" || fail "the simulator refused the value"

day=$(date -u +%Y-%m-%d)
daily=$home/daily/daily$(date -u +%Y%m%d).dly
QUELLMARK_HOME=$home TZ=UTC FAKETIME="@$day 23:59:15" FAKETIME_DONT_FAKE_MONOTONIC=1 LD_PRELOAD=$lib \
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" "$qm" >"$home/out.txt" 2>&1 &
app_pid=$!

db() { sqlite3 "$home/quellmark.db3" "$1" 2>>"$home/sqlite.err"; }
# The store's text columns use a collation of its own, which the tool does not know: rows are
# filtered here, not in SQL.
alarm_rows() { db "SELECT AlarmType || '|' || EndStyle FROM AlarmRecord ORDER BY ID" | sed -n 's/^HV|//p'; }
rows_are() { [ "$(alarm_rows)" = "$1" ]; }
wait_for 60 rows_are 1 || fail "no active HV alarm row: '$(alarm_rows)'"
grep -q "voltage alarm tripped" "$home"/logfiles/*.log || fail "no 'voltage alarm tripped' in the log"

# After midnight the day's data are in the daily file: the cell's row (configuration row 9 of the
# file: the header, three rows of the control unit, cells 1 to 4) has the value in a Volt column.
volt() {
  awk -F, 'NR == 1 { for (i = 1; i <= NF; ++i) if ($i == "Volt") cols[i] = 1 }
           NR == 9 { for (i in cols) if ($i != "") print $i }' "$daily" 2>/dev/null
}
wait_for 90 test -s "$daily" || fail "no daily file $daily"
# The file is written whole (renamed into place); its Volt column is checked as it stands.
case "$(volt)" in 14.*) ;; *) fail "the daily file's Volt column of cell 5 holds '$(volt)'" ;; esac

# Restored: the row ends (EndStyle 2) with an end time.
echo "set CU1.DCM2 Voltage=12.8,12.8,12.8,12.8" >&3
wait_for 60 rows_are 2 || fail "the HV row did not end: '$(alarm_rows)'"
times=$(db "SELECT AlarmType || '|' || StartTime || '|' || EndTime FROM AlarmRecord ORDER BY ID" | sed -n 's/^HV|//p')
start=${times%%|*} end=${times#*|}
[ -n "$end" ] && [[ "$end" > "$start" ]] || fail "the ended row has no end time: '$times'"

stop_program
grep -q "Application terminated" "$home"/logfiles/*.log || fail "no 'Application terminated' in the log"
echo "PASS"
