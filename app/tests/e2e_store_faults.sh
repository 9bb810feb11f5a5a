#!/usr/bin/env bash
# End to end: the headless program on the simulator (constant voltage scanning, Modbus on) while its
# event database cannot be written. Cell 5 crosses its high voltage limit and back every few
# seconds throughout.
#
# 1. For 30 s another program holds quellmark.db3 under an EXCLUSIVE lock. Scanning keeps its pace
#    (the simulator's frame count at least half that of the 30 s before: a scan that waited for the
#    database would send hardly any; on a machine whose load changes from one window to the next,
#    10 % was a measure of the load, not of the program), and GET / and a Modbus read keep
#    answering at the pace they had before; once the lock ends every alarm of the spell has its row,
#    with the start and end it had (not the time it was written), and no row overlaps another.
# 2. The program's file-size limit drops to one byte, as a full disk: the console says so at once
#    and api/v1/system reports diskFull; a discharge runs meanwhile. With room again the console
#    says so, diskFull goes, the waiting alarm rows land and the discharge becomes a ".dis" file
#    with its readings.
# 3. A kill -9 while rows wait for a locked database: the next start writes them, with their times.
#
# usage: e2e_store_faults.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3
py=/usr/bin/python3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_tools sqlite3 curl jq prlimit "$py"
fail_details() {
  echo "--- simulator"; tail -20 "$home/qmsim.log" 2>/dev/null || true
  echo "--- rows"; sqlite3 -cmd '.timeout 10000' "$home/quellmark.db3" \
    'SELECT ID, AlarmType, StartTime, EndTime, EndStyle FROM AlarmRecord' 2>&1 || true
  [ -e "$home/.db-unlock" ] || touch "$home/.db-unlock"
}

start_simulator_on_fd3
# Constant voltage scanning, Modbus on a port of the test's own.
headless_ports
cp "$src/app/sample/batconfig.cfg" "$home/"
{
  cat "$src/app/sample/quellmark.ini"
  printf '\n[Modbus]\nEnabled=1\nSystem Unit ID=1\n'
} >"$home/quellmark.ini"

# The console goes through a pipe, as to a terminal: the program's own file-size limit below does not
# hold for it.
console_pipe=1
# Cell 5 as the program sees it: "<voltage> <voltage alarm>" ("low", "high" or nothing).
cell_5() {
  curl -s --max-time 20 "http://127.0.0.1:$dm/api/v1/cells/battery/0/string/0?start=4&limit=1" |
    jq -r '.records[0] | "\(.voltage) \(.vAlarm)"' 2>/dev/null
}
# Whether the program reads $1 V on cell 5 (to a tenth) with the voltage alarm $2.
cell_5_reads() {
  local volts alarm
  read -r volts alarm <<<"$(cell_5)" || return 1
  [ "$alarm" = "$2" ] && awk -v a="$volts" -v b="$1" 'BEGIN { d = a - b; exit !(a != "" && d < 0.05 && d > -0.05) }'
}
start_program
wait_for 120 scanning || fail "the program did not start scanning"

# Cell 5 over its limit and back, every 3 s, until the file flapping.stop appears.
flap() {
  local high=1
  while [ ! -e "$home/flapping.stop" ]; do
    if [ "$high" = 1 ]; then echo "set CU1.DCM2 Voltage=14.2,12.8,12.8,12.8" >&3; else echo "set CU1.DCM2 Voltage=12.8,12.8,12.8,12.8" >&3; fi
    high=$((1 - high))
    pause 3
  done
}
flap &
flapper=$!
extra_pids+=("$flapper")

# For $1 seconds: GET / and a Modbus read of the system status word, one after the other; prints
# "<answers of GET /> <answers of Modbus> <longest GET /> <longest Modbus>" (seconds).
probe() {
  "$py" - "$dm" "$mb" "$1" <<'PY'
import http.client, socket, struct, sys, time
dm, mb, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
def exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError
        b += c
    return b
counts, worst = [0, 0], [0.0, 0.0]
s = socket.create_connection(("127.0.0.1", mb), timeout=120)
tid, end = 0, time.monotonic() + seconds
while time.monotonic() < end:
    t = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", dm, timeout=120)
    c.request("GET", "/")
    r = c.getresponse()
    r.read()
    c.close()
    if r.status == 200:
        counts[0] += 1
        worst[0] = max(worst[0], time.monotonic() - t)
    t = time.monotonic()
    tid = (tid + 1) & 0xFFFF
    s.sendall(struct.pack(">HHHBBHH", tid, 0, 6, 1, 4, 50, 1))
    head = exact(s, 7)
    body = exact(s, struct.unpack(">H", head[4:6])[0] - 1)
    if body[0] == 4:
        counts[1] += 1
        worst[1] = max(worst[1], time.monotonic() - t)
print(counts[0], counts[1], "%.2f" % worst[0], "%.2f" % worst[1])
PY
}

# One window of 30 s: the simulator's frames, and the probe's answers.
probe_window() {
  local before
  count_frames
  before=$received
  probe 30 >"$home/probe.txt"
  count_frames
  frames=$((received - before))
  read -r http modbus http_worst modbus_worst <"$home/probe.txt"
}

# ---- 1. a lock of another program
probe_window
base_frames=$frames base_http=$http base_modbus=$modbus
echo "without the lock: $base_frames frames, $base_http GET /, $base_modbus Modbus reads (longest $http_worst s, $modbus_worst s)"
lock_start=$(date -u +%Y-%m-%dT%H:%M:%S)
hold_db_lock
probe_window
echo "under the lock: $frames frames, $http GET /, $modbus Modbus reads (longest $http_worst s, $modbus_worst s)"
release_db_lock
lock_end=$(date -u +%Y-%m-%dT%H:%M:%S)
touch "$home/flapping.stop"
wait "$flapper" || true
[ $((frames * 2)) -ge "$base_frames" ] || fail "scanning slowed under the lock: $frames frames against $base_frames"
[ $((http * 2)) -ge "$base_http" ] || fail "GET / slowed under the lock: $http answers against $base_http"
[ $((modbus * 2)) -ge "$base_modbus" ] || fail "Modbus slowed under the lock: $modbus answers against $base_modbus"
in_log "kept with" || fail "the log does not say that rows waited"
wait_for 120 in_log "the database takes rows again" || fail "the rows that waited were not written"

# Every row of cell 5: one per alarm, none overlapping the next, each ended (but the last, perhaps)
# with its own end; those of the spell start inside it.
rows() { sqlite3 -cmd '.timeout 60000' "$home/quellmark.db3" "SELECT StartTime, EndTime, EndStyle FROM AlarmRecord WHERE DisplayNo = 5 ORDER BY ID"; }
check_rows() {
  rows | awk -F'|' -v from="$lock_start" -v to="$lock_end" '
    { n++; start[n] = $1; end_[n] = $2; style[n] = $3 }
    END {
      for (i = 1; i <= n; i++) {
        if (i < n && (style[i] != 2 || end_[i] == "" || end_[i] < start[i])) { print "row " i " is not ended as its own"; exit 1 }
        if (i > 1 && start[i] < end_[i - 1]) { print "row " i " starts before row " i - 1 " ended"; exit 1 }
        if (start[i] >= from && start[i] <= to) spell++
      }
      if (spell < 3) { print "only " spell " rows start inside the spell"; exit 1 }
    }'
}
trips=$(grep -c "voltage alarm tripped by" "$home"/logfiles/*.log | awk -F: '{ s += $NF } END { print s }')
row_count_is() { [ "$(rows | wc -l)" -eq "$1" ]; }
wait_for 60 row_count_is "$trips" || fail "$(rows | wc -l) rows of cell 5 for $trips alarms"
problem=$(check_rows) || fail "$problem"

# ---- 2. a full disk
# The cell back under its limit as the program sees it (the flapping may have stopped high); then no
# file may grow; then the cell goes high once more, which the program must write, and a discharge
# starts. Each step waits for the state the next needs: a value the simulator gives up before a
# scan reads it never reaches the program.
echo "set CU1.DCM2 Voltage=12.8,12.8,12.8,12.8" >&3
wait_for 120 cell_5_reads 12.8 "" || fail "the program does not see cell 5 back at 12.8 V: $(cell_5)"
hard=$(prlimit --pid "$app_pid" --fsize --raw --noheadings -o HARD)
soft=$(prlimit --pid "$app_pid" --fsize --raw --noheadings -o SOFT)
prlimit --pid "$app_pid" --fsize="1:$hard"
echo "set CU1.DCM2 Voltage=14.2,12.8,12.8,12.8" >&3
disk_full() { [ "$(curl -s --max-time 20 "http://127.0.0.1:$dm/api/v1/system" | jq -r .diskFull)" = "$1" ]; }
wait_for 120 grep -q "quellmark: the disk is full" "$home/out.txt" || fail "the console did not say that the disk is full"
wait_for 30 disk_full true || fail "api/v1/system does not report the full disk"
echo "set CU1 Current=-60,0" >&3
discharging() { curl -s --max-time 20 "http://127.0.0.1:$dm/api/v1/batteries/0" | jq -e '.discharge.active == true' >/dev/null; }
wait_for 120 discharging || fail "no discharge on the full disk"
pause 5
echo "set CU1 Current=1.5,0" >&3
wait_for 120 bash -c "! curl -s --max-time 20 http://127.0.0.1:$dm/api/v1/batteries/0 | jq -e '.discharge.active == true' >/dev/null" ||
  fail "the discharge did not end"
prlimit --pid "$app_pid" --fsize="$soft:$hard"
wait_for 120 grep -q "quellmark: the disk has room again" "$home/out.txt" || fail "the console did not say that the disk has room"
wait_for 60 disk_full false || fail "api/v1/system still reports a full disk"
dis() { ls "$home"/*.dis 2>/dev/null | head -n 1; }
has_dis() { [ -n "$(dis)" ]; }
wait_for 120 has_dis || fail "the discharge did not become a .dis file: $(ls "$home")"
[ -z "$(ls "$home"/*.tempdis 2>/dev/null)" ] || fail "a .tempdis file is left"
# The file holds the readings of the discharge: the configuration rows and data sets after them.
[ "$(awk -F, 'NR == 1 { print NF }' "$(dis)")" -gt 36 ] || fail "the .dis file holds no data set: $(head -c 300 "$(dis)")"
wait_for 60 in_log "Delayed entries logged at" || fail "the log's delayed entries were not written"
count_is() { [ "$(sqlite3 -cmd '.timeout 60000' "$home/quellmark.db3" "SELECT count(*) FROM AlarmRecord WHERE $1")" "$2" "$3" ]; }
wait_for 60 count_is "AlarmType COLLATE BINARY = 'HC'" -ge 1 ||
  fail "the discharge's HC alarm has no row"

# ---- 3. kill -9 while rows wait
# The alarm of step 2 ends, as the program sees it and in its row; under another program's lock the
# cell goes high and back, each seen by the program, and both rows wait in the pending file.
echo "set CU1.DCM2 Voltage=12.8,12.8,12.8,12.8" >&3
wait_for 120 cell_5_reads 12.8 "" || fail "the program does not see cell 5 back at 12.8 V: $(cell_5)"
wait_for 60 count_is "DisplayNo = 5 AND EndStyle = 1" -eq 0 ||
  fail "the high alarm of cell 5 did not end"
before=$(rows | wc -l)
hold_db_lock
kill_start=$(date -u +%Y-%m-%dT%H:%M:%S)
echo "set CU1.DCM2 Voltage=14.2,12.8,12.8,12.8" >&3
pending() { grep -c $'^[AE]\t' "$home/quellmark.db3-pending" 2>/dev/null || true; }
pending_at_least() { [ "$(pending)" -ge "$1" ]; }
wait_for 120 cell_5_reads 14.2 high || fail "the program does not see cell 5 at 14.2 V: $(cell_5)"
wait_for 60 pending_at_least 1 || fail "the waiting start is not kept in the pending file"
echo "set CU1.DCM2 Voltage=12.8,12.8,12.8,12.8" >&3
wait_for 120 cell_5_reads 12.8 "" || fail "the program does not see cell 5 back at 12.8 V: $(cell_5)"
wait_for 60 pending_at_least 2 || fail "the waiting end is not kept in the pending file"
kill -KILL "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=
release_db_lock
start_program
wait_for 120 in_log "rows kept from the last run are written first" || fail "the next start did not take the waiting rows"
wait_for 60 row_count_is $((before + 1)) || fail "$(rows | wc -l) rows of cell 5 after the restart, $before before"
last=$(rows | tail -n 1)
case "$last" in
  "$kill_start"*"|2") ;;
  *) [[ "$last" > "$kill_start" ]] && [[ "$last" == *"|2" ]] || fail "the row of the killed run's alarm: $last (kill at $kill_start)" ;;
esac
stop_program
