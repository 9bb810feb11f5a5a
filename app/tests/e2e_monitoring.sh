#!/usr/bin/env bash
# End to end: the quellmark program monitors the simulated installation of app/sample/ on a wall
# clock that starts 75 s before midnight (libfaketime; more on a slow machine, QM_TEST_TIME_SCALE). A cell pushed over its high voltage limit
# through the simulator's command pipe before the start-up passes gives an "HV" alarm row in
# quellmark.db3 (read by the sqlite3 tool) and "voltage alarm tripped" in the log; after midnight
# the day's daily file holds the value in the cell's Volt column and the rollover has run the armed
# ohmic autoset timer; restored, the row is ended; SIGINT ends the program with 0 and "Application
# terminated".
#
# Then the program's life as an engineer meets it: a second program on the same folder exits 1
# naming the first and touching nothing (the first's alarm stays open), a program on another folder
# runs beside it; a stop at several moments of the start-up, with the simulator answering and
# silent, ends the program within seconds; run-simulated.sh (what ./run runs) stops the program and
# then the simulator on a terminal's Ctrl-C, leaving no link errors in the log; and a loop lost and
# restored in the simulator gives a "COM" row that ends, an API that says alarmed and then not,
# and scanning that resumes (a wall clock twenty times as fast, so the comms checks come soon).
#
# usage: e2e_monitoring.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_faketime
require_tools sqlite3 awk curl jq setsid flock mbpoll /usr/bin/python3
fail_details() {
  echo "--- simulator"; tail -20 "$home/qmsim.log" 2>/dev/null || true
  echo "--- sqlite3"; sort -u "$home/sqlite.err" 2>/dev/null || true
}

cp "$src/app/sample/batconfig.cfg" "$home/"
# The sample's settings with constant voltage scanning, and the ohmic autoset's timer armed three
# days before, due after one day: the daily rollover at midnight runs it.
day=$(date -u +%Y-%m-%d)
{
  sed -e 's/^Voltage=.*/Voltage=0/' "$src/app/sample/quellmark.ini"
  printf '\n[Autoset]\nTimerSet=%s 00:00:00\nTimerInterval=1\nTimerTarget=*,*\n' "$(date -u -d "$day -3 days" +%Y-%m-%d)"
} >"$home/quellmark.ini"
# The sample installation at 57600 baud with short rests.

start_simulator_on_fd3
# Cell 5 over its high limit before the program starts.
heat_cell_5

daily=$home/daily/daily$(date -u +%Y%m%d).dly
# The program must start and scan before midnight: 75 s on two loaded cores, scaled.
before_midnight=$((86400 - $(scaled 75)))
[ "$before_midnight" -gt 0 ] || fail "QM_TEST_TIME_SCALE=$QM_TEST_TIME_SCALE puts the start before the day"
clock=$(printf '%02d:%02d:%02d' $((before_midnight / 3600)) $((before_midnight / 60 % 60)) $((before_midnight % 60)))
QUELLMARK_HOME=$home TZ=UTC FAKETIME="@$day $clock" FAKETIME_DONT_FAKE_MONOTONIC=1 LD_PRELOAD=$lib \
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" "$qm" --headless >"$home/out.txt" 2>&1 &
app_pid=$!

db() { sqlite3 "$home/quellmark.db3" "$1" 2>>"$home/sqlite.err"; }
# The store's text columns use a collation of its own, which the tool does not know: rows are
# filtered here, not in SQL.
alarm_rows() { db "SELECT AlarmType || '|' || EndStyle FROM AlarmRecord ORDER BY ID" | sed -n 's/^HV|//p'; }
rows_are() { [ "$(alarm_rows)" = "$1" ]; }
wait_for 120 rows_are 1 || fail "no active HV alarm row: '$(alarm_rows)'"
grep -q "voltage alarm tripped" "$home"/logfiles/*.log || fail "no 'voltage alarm tripped' in the log"

# A second program on the same folder: exit 1, a line naming the folder and the first's process,
# and nothing touched (before, it closed the first's open alarm with end style 4, shared its log and
# ini and deleted its dev/COM link).
# The first keeps writing its log and store meanwhile, so what is compared is what a second
# program would have changed: the log files, the settings, the lock, the simulator's link.
snapshot() {
  ls "$home/logfiles"
  sha256sum "$home/quellmark.ini" "$home/quellmark.lock"
  readlink "$home/dev/COM2"
}
before=$(snapshot)
status=0
QUELLMARK_HOME=$home "$qm" --headless --dm-port 0 >"$home/second.txt" 2>&1 || status=$?
[ "$status" = 1 ] || fail "a second program on the same folder ended with $status: $(cat "$home/second.txt")"
grep -qF "the program folder \"$home\" is in use by another quellmark (process $app_pid)" "$home/second.txt" ||
  fail "the second program's message: $(cat "$home/second.txt")"
[ "$(wc -l <"$home/second.txt")" = 1 ] || fail "more than one line: $(cat "$home/second.txt")"
rows_are 1 || fail "the first's alarm row changed: '$(alarm_rows)'"
rm -f "$home/second.txt"
# run-simulated.sh (./run) on the folder in use leaves it alone too: no simulator of its own on the
# first's dev/COM2, no files copied.
status=0
QUELLMARK_HOME=$home bash "$src/app/run-simulated.sh" "$qm" "$qmsim" --headless >"$home/second.txt" 2>&1 || status=$?
[ "$status" = 1 ] || fail "run-simulated.sh on the folder in use ended with $status: $(cat "$home/second.txt")"
grep -qF "the program folder \"$home\" is in use by another quellmark (process $app_pid)" "$home/second.txt" ||
  fail "run-simulated.sh on the folder in use said: $(cat "$home/second.txt")"
rm -f "$home/second.txt"
[ "$(snapshot)" = "$before" ] || fail "the second program touched the folder: $(diff <(echo "$before") <(snapshot))"
# A program on another folder runs beside the first.
other=$home/other
mkdir -p "$other"
cp "$src/app/sample/batconfig.cfg" "$other/"
sed -e 's/^Auto start=.*/Auto start=0/' "$src/app/sample/quellmark.ini" >"$other/quellmark.ini"
other_port=$(free_tcp_port)
QUELLMARK_HOME=$other "$qm" --headless --dm-port "$other_port" >"$other/out.txt" 2>&1 &
other_pid=$!
extra_pids+=("$other_pid")
wait_for 120 curl -sf --max-time "$(scaled 30)" -o /dev/null "http://127.0.0.1:$other_port/api/v1/system" ||
  fail "a program on another folder does not run beside the first: $(cat "$other/out.txt")"
kill -INT "$other_pid"
status=0
wait_exit "$other_pid" 60 || status=$?
[ "$status" = 0 ] || fail "the program on another folder ended with $status"

# After midnight the day's data are in the daily file: the cell's row (configuration row 9 of the
# file: the header, three rows of the control unit, cells 1 to 4) has the value in a Volt column.
volt() {
  awk -F, 'NR == 1 { for (i = 1; i <= NF; ++i) if ($i == "Volt") cols[i] = 1 }
           NR == 9 { for (i in cols) if ($i != "") print $i }' "$daily" 2>/dev/null
}
wait_for "$((75 + 120))" test -s "$daily" || fail "no daily file $daily"
# The file is written whole (renamed into place); its Volt column is checked as it stands.
case "$(volt)" in 14.*) ;; *) fail "the daily file's Volt column of cell 5 holds '$(volt)'" ;; esac
# The rollover ran the armed autoset timer, which the program's start-up installs.
wait_for 120 logged "$home" "Autoset timer: " || fail "the rollover did not run the autoset timer"

# Restored: the row ends (EndStyle 2) with an end time.
echo "set CU1.DCM2 Voltage=12.8,12.8,12.8,12.8" >&3
wait_for 120 rows_are 2 || fail "the HV row did not end: '$(alarm_rows)'"
times=$(db "SELECT AlarmType || '|' || StartTime || '|' || EndTime FROM AlarmRecord ORDER BY ID" | sed -n 's/^HV|//p')
start=${times%%|*} end=${times#*|}
[ -n "$end" ] && [[ "$end" > "$start" ]] || fail "the ended row has no end time: '$times'"

stop_program
grep -q "Application terminated" "$home"/logfiles/*.log || fail "no 'Application terminated' in the log"

# A folder the program cannot use ends the start in one line and exit 1, with nothing created and
# no crash report (before: a full report of an ESQLite3Exception, or the raw key errINIFileAccess
# and a program that went on).
#   name      the row's folder below $home
#   prepare   what makes it unusable (run in the row's folder, which holds the sample's files)
#   says      the line's text after "quellmark: " (@ stands for the folder)
unusable_rows='home is a file|rm -rf "$PWD"; echo x >"$PWD"|the program folder "@" is not a folder
home is missing|rm -rf "$PWD"|the program folder "@" does not exist
ini is a folder|rm quellmark.ini; mkdir quellmark.ini|"@/quellmark.ini" is not a file
store is a folder|mkdir quellmark.db3|"@/quellmark.db3" is not a file
store is no database|printf "%4096s" x >quellmark.db3|cannot start in "@": file is not a database
log folder is a file|echo x >logfiles|"@/logfiles" is not a folder'
while IFS='|' read -r name prepare says; do
  dir=$home/unusable-${name// /-}
  mkdir -p "$dir"
  cp "$src/app/sample/batconfig.cfg" "$src/app/sample/quellmark.ini" "$dir/"
  (cd "$dir" && eval "$prepare")
  listing() { ls -la "$dir" 2>&1 | grep -v ' \.\.$' || true; }
  before=$(listing)
  status=0
  QUELLMARK_HOME=$dir "$qm" --headless --dm-port 0 >"$home/unusable.txt" 2>&1 || status=$?
  out=$(cat "$home/unusable.txt")
  [ "$status" = 1 ] || fail "$name: ended with $status: $out"
  [ "$out" = "quellmark: ${says//@/$dir}" ] || fail "$name: said '$out'"
  case "$name" in store\ is\ no*) ;; *) [ "$(listing)" = "$before" ] || fail "$name: the folder changed: $(listing)" ;; esac
done <<<"$unusable_rows"

# The window program without a display says so in one line, names the headless run and ends with
# 1, before it touches the folder (before: Qt's page about platform plugins).
dir=$home/no-display
mkdir -p "$dir"
cp "$src/app/sample/batconfig.cfg" "$src/app/sample/quellmark.ini" "$dir/"
status=0
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM QUELLMARK_HOME="$dir" "$qm" --dm-port 0 2>&1) || status=$?
[ "$status" = 1 ] || fail "no display: ended with $status: $out"
[ "$out" = "quellmark: there is no display to open the window on (DISPLAY is not set); quellmark --headless runs without the window" ] ||
  fail "no display: said '$out'"
[ "$(ls "$dir")" = "$(printf 'batconfig.cfg\nquellmark.ini')" ] || fail "no display: the folder changed: $(ls "$dir")"

# Lines that a stop must never leave: a pass cut short reported as a broken loop, a stop that waited
# for the scan thread in vain, a start-up that reported its units as failed.
false_lines='GSD failed|RVD failed|RSD failed|SVD failed|error 11|SUA fail|System disabled|Critical Error|Scanning did not stop in time|Start up initialisation failed'

# SIGINT at several moments of the start-up and of the first pass, with the simulator answering
# and silent: exit 0 within seconds (before: 61 s and "Scanning did not stop in time").
# The program also tells, at the console and in the log, its folder and what it serves, and a port
# it cannot bind (one row's data-manager port is held by another listener).
#   loop      the simulator answers, or is silent (every command gets no reply)
#   after     the log line that marks the moment
#   delay     seconds after that line
#   dm        the data-manager port is free or busy
stop_rows="answering|Program folder|0|free
answering|Program folder|1.5|busy
answering|System started|0|free
silent|Program folder|0.5|free
silent|Program folder|3|free"
exec 4< <(/usr/bin/python3 -c 'import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(); print(s.getsockname()[1], flush=True); time.sleep(900)')
extra_pids+=("$!")
read -r busy_port <&4
row=0
while IFS='|' read -r loop after delay dm; do
  row=$((row + 1))
  dir=$(side_folder "stop$row")
  [ "$loop" = silent ] && { echo "fault * * noreply" >&3; }
  dm_port=0
  [ "$dm" = busy ] && dm_port=$busy_port
  QUELLMARK_HOME=$dir "$qm" --headless --dm-port "$dm_port" >"$dir/out.txt" 2>&1 &
  pid=$!
  extra_pids+=("$pid")
  wait_for 120 logged "$dir" "$after" || fail "stop row $row: no '$after' in $(cat "$dir"/logfiles/*.log)"
  sleep "$delay"
  kill -INT "$pid"
  status=0
  wait_exit "$pid" 15 || status=$?
  [ "$status" = 0 ] || fail "stop row $row ($loop, $delay s after '$after'): ended with $status"
  log=$(cat "$dir"/logfiles/*.log)
  grep -q "Application terminated" <<<"$log" || fail "stop row $row: no 'Application terminated'"
  if grep -Eq "$false_lines" <<<"$log"; then fail "stop row $row: $(grep -E "$false_lines" <<<"$log")"; fi
  if [ "$dm" = busy ]; then
    served="Data-manager server: port $busy_port cannot be bound"
  else
    served="Data-manager server: http://127.0.0.1:"
  fi
  for line in "Program folder: $dir" "$served" "Web server: off" "Modbus TCP: off" "Discovery: off"; do
    grep -qF "$line" "$dir/out.txt" || fail "stop row $row: no '$line' at the console: $(cat "$dir/out.txt")"
    grep -qF "$line" <<<"$log" || fail "stop row $row: no '$line' in the log"
  done
  [ "$loop" = silent ] && { echo "clear" >&3; }
done <<<"$stop_rows"

# run-simulated.sh (./run) on a terminal's Ctrl-C: the whole foreground process group gets SIGINT.
# Its simulator is in a group of its own, so the program stops first and the log ends cleanly
# (before, the simulator died first and about twenty link errors ended every log).
run_dir=$home/run-home
mkdir -p "$run_dir"
QUELLMARK_HOME=$run_dir setsid bash "$src/app/run-simulated.sh" "$qm" "$qmsim" --headless --dm-port 0 >"$home/run.txt" 2>&1 &
run_pid=$!
extra_pids+=("$run_pid")
wait_for 180 logged "$run_dir" "System started" || fail "run-simulated.sh: no scan: $(cat "$home/run.txt")"
kill -INT -- "-$run_pid"
status=0
wait_exit "$run_pid" 60 || status=$?
[ "$status" != 124 ] || fail "run-simulated.sh did not end on Ctrl-C"
log=$(cat "$run_dir"/logfiles/*.log)
[ "$(tail -n 1 <<<"$log" | tr -d '\r' | cut -c10-)" = "Application terminated" ] || fail "run-simulated.sh: the log ends with: $(tail -n 5 <<<"$log")"
if grep -Eq "$false_lines" <<<"$log"; then fail "run-simulated.sh: $(grep -E "$false_lines" <<<"$log")"; fi
[ ! -e "$run_dir/dev/COM2" ] || fail "run-simulated.sh left its simulator's link"

# A loop lost and restored. The wall clock and the program's ticks (QUELLMARK_TICK_RATE), which time
# the comms checks, run twenty times as fast (the link's time-outs do not), so the comms checks, five minutes after the loss and then every five minutes, come within seconds.
# Each attempt to heal the loop keeps the SUA rest and waits out the reply time-out: a fifth and half
# a second here (the simulator rests 50 ms and answers within milliseconds) rather than the sample's
# two seconds each.
# The building-management outputs are read over Modbus: the string's status word (unit 2, input
# register 1448) and the system's (unit 1, register 51, bit 0x01: the communication alarm).
lost=$(side_folder lost)
{ sed -e 's/^Default=.*/Default=500/' -e 's/^SUA=.*/SUA=200/' "$src/app/sample/quellmark.ini"; printf '\n[Modbus]\nEnabled=1\n'; } >"$lost/quellmark.ini"
lost_port=$(free_tcp_port) lost_mb=$(free_tcp_port) lost_udp=$(free_tcp_port)
QUELLMARK_HOME=$lost FAKETIME="+0 x20" FAKETIME_DONT_FAKE_MONOTONIC=1 QUELLMARK_TICK_RATE=20 LD_PRELOAD=$lib \
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
  "$qm" --headless --dm-port "$lost_port" --modbus-port "$lost_mb" --udp-port "$lost_udp" >"$lost/out.txt" 2>&1 &
app_pid=$!
api() { curl -s --max-time "$(scaled 30)" "http://127.0.0.1:$lost_port/api/v1/$1"; }
# One input register of a unit as a number ("-" when it cannot be read).
register() {
  mbpoll -m tcp -p "$lost_mb" -1 -o 10 -a "$1" -t 3 -r "$2" -c 1 127.0.0.1 2>/dev/null |
    sed -n 's/^\[[0-9]*\]:[[:space:]]*//p' | grep . || echo -
}
outputs_are() { [ "$(register 2 1448) $(( $(register 1 51 | sed 's/-/0/') & 1 ))" = "$1" ]; }
lost_db() { sqlite3 "$lost/quellmark.db3" "SELECT AlarmType || '|' || DisplayName || '|' || EndStyle FROM AlarmRecord ORDER BY ID" 2>>"$home/sqlite.err"; }
lost_rows_are() { [ "$(lost_db)" = "$1" ]; }
# The API's answer to a jq filter, and a wait for it.
api_says() { [ "$(api "$1" | jq -r "$2" | tr '\n' ' ')" = "$3" ]; }
wait_for 180 logged "$lost" "System started" || fail "lost loop: no scan"
[ "$(api system | jq -r .alarmed)" = false ] || fail "lost loop: alarmed before the loss"
echo "fault CU1 * noreply" >&3
# The repair takes its thirty SUA attempts (about a quarter of a minute), then the strings are
# disabled and recorded.
wait_for 240 lost_rows_are "COM|CU 1|1" || fail "lost loop: no active COM row: '$(lost_db)'"
wait_for 60 api_says system .alarmed "true " || fail "lost loop: the API is not alarmed: $(api system)"
[ "$(api batteries/0 | jq -r .status)" = disabled ] || fail "lost loop: battery status $(api batteries/0 | jq -r .status)"
wait_for 60 outputs_are "65 1" || fail "lost loop: string word and communication alarm: $(register 2 1448) $(register 1 51)"
wait_for 120 logged "$lost" "Critical Error: Quellmark systems no longer responding." ||
  fail "lost loop: no 'Critical Error'"
echo "clear" >&3
wait_for 180 lost_rows_are "COM|CU 1|2" || fail "lost loop: the COM row did not end: '$(lost_db)'"
logged "$lost" "System re-enabled" || fail "lost loop: no 'System re-enabled'"
wait_for 60 api_says system '.alarmed, .scanning, .batteries[0].status' "false true ok " ||
  fail "lost loop: after the restore: $(api system | jq -c '{alarmed, scanning, status: .batteries[0].status}')"
wait_for 60 outputs_are "0 0" || fail "lost loop: after the restore, string word and communication alarm: $(register 2 1448) $(register 1 51)"
stop_program
echo "PASS"
