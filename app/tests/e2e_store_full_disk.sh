#!/usr/bin/env bash
# End to end: a disk that fills up while the headless program on the simulator keeps a pending file
# larger than the room it reserves for its bound. The program folder is a tmpfs of its own (in a
# mount namespace of this script: unshare, as root or in a user namespace).
#
# The last run left 60,000 alarm rows waiting (9 MB, about twice the room the writer reserves for
# its bound), and another program holds quellmark.db3 when the program starts again. Then the disk
# fills up, and all sixteen cells go over their limit and back, three times: their rows (more than
# the pages the file had begun) are kept in the pending file, in the room reserved past its end.
# The lock goes: the database, which takes no row on the full disk, says so on the console, which
# says where the rows wait (in the pending file, not in memory). A kill -9, the disk has room again,
# and the next start writes the old rows and the cells' rows, each once, with their own times.
# (Before, the room was reserved from the file's start, inside a file that large: nothing lay past
# its end, the rows waited in memory only once the file's last page was full, and the kill lost
# them.)
#
# usage: e2e_store_full_disk.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
# A mount namespace of its own, so that the tmpfs is this script's alone.
if [ -z "${E2E_MOUNT_NS:-}" ]; then
  export E2E_MOUNT_NS=1
  command -v unshare >/dev/null || { echo "FAIL: unshare is missing (util-linux)"; exit 1; }
  if [ "$(id -u)" = 0 ]; then exec unshare -m --propagation private bash "$0" "$@"; fi
  exec unshare -rm --propagation private bash "$0" "$@"
fi
qm=$1 qmsim=$2 src=$3
py=/usr/bin/python3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_tools sqlite3 curl jq "$py"
# The program folder on a disk of 64 MB; unmounted before the clean-up removes the folder.
mount -t tmpfs -o size=64m,mode=0755 tmpfs "$home" || fail "no tmpfs could be mounted on $home"
trap 'umount -l "$home" 2>/dev/null || true; cleanup' EXIT
mkdir -p "$QUELLMARK_LOCKDIR"
fail_details() {
  echo "--- disk"; df -k "$home" 2>/dev/null | tail -n 1 || true
  echo "--- pending file"; ls -ls "$home/quellmark.db3-pending" 2>/dev/null || true
  tail -n 3 "$home/quellmark.db3-pending" 2>/dev/null | cut -c1-120 || true
  echo "--- rows"; sqlite3 -cmd '.timeout 10000' "$home/quellmark.db3" \
    "SELECT BatteryNo, count(*), max(EndStyle) FROM AlarmRecord GROUP BY BatteryNo" 2>&1 || true
  [ -e "$home/.db-unlock" ] || touch "$home/.db-unlock"
}

start_simulator_on_fd3
headless_ports
cp "$src/app/sample/batconfig.cfg" "$src/app/sample/quellmark.ini" "$home/"
pending=$home/quellmark.db3-pending
# Alarm starts in the pending file that wait and are not the last run's (battery 77).
new_starts() { grep -E $'^A\t' "$pending" 2>/dev/null | grep -cvE $'^A\t[0-9]+\t77\t' || true; }
kept_new_starts() { [ "$(new_starts)" -ge "$1" ]; }
# All sixteen cells (four DCMs) to a voltage; how many the program shows over their limit.
cells_at() { for dcm in 1 2 3 4; do echo "set CU1.DCM$dcm Voltage=$1,$1,$1,$1" >&3; done; }
high_cells() { api "cells/battery/0/string/0?start=0&limit=16" | jq '[.records[] | select(.vAlarm == "high")] | length'; }
high_cells_are() { [ "$(high_cells 2>/dev/null)" = "$1" ]; }

# ---- the database, and the last run's rows
start_program
wait_for 180 scanning || fail "the program did not start scanning"
stop_program
"$py" - "$pending" <<'PY'
import sys
label = "Old bank " + "x" * 50
with open(sys.argv[1], "w") as f:
    f.write("quellmark pending rows 2\n")
    for n in range(1, 60001):
        f.write(f"A\t{n}\t77\t{label}\t1\tString 1\t1\t1\tCell {n}\t9999\tHV\t{1700000000 + n}\t13.8\t12\t14.2"
                "\t0000000000000000\t0000000000\n")
PY
[ "$(stat -c %s "$pending")" -gt 8000000 ] || fail "the last run's pending file is not larger than the room"

# ---- a start while another program holds the database, then a full disk
hold_db_lock
: >"$home/out.txt"
start_program
wait_for 180 scanning || fail "the program did not start while the database was locked"
wait_for 120 in_log "60000 rows kept from the last run are written first" || fail "the last run's rows were not taken"
cat /dev/zero >"$home/filler" 2>/dev/null || true
[ "$(df -k --output=avail "$home" | tail -n 1)" -lt 64 ] || fail "the disk did not fill up"
alarm_after=$(date -u +%Y-%m-%dT%H:%M:%S)
# A second at least between a cell's rises, so that each start of it has a time of its own.
for rise in 1 2 3; do
  cells_at 14.2
  wait_for 120 high_cells_are 16 || fail "the cells did not go over their limit ($rise)"
  cells_at 12.8
  wait_for 120 high_cells_are 0 || fail "the cells did not come back ($rise)"
  pause 1.1
done
wait_for 120 kept_new_starts 48 ||
  fail "the cells' alarms on the full disk are not kept in the pending file ($(new_starts) of 48): $(last_seen)"
release_db_lock
wait_for 120 console_said "quellmark: the disk is full (event store: " || fail "the console does not say that the disk is full"
! grep -F "quellmark: the disk is full" "$home/out.txt" | grep -q "memory" ||
  fail "the console says that rows wait in memory while the pending file keeps them"
grep -F "quellmark: the disk is full (event store: " "$home/out.txt" | grep -qF "are kept in $pending" ||
  fail "the console does not say that the pending file keeps the rows"
kept=$(new_starts)
kill -KILL "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=
killed_at=$(date -u +%Y-%m-%dT%H:%M:%S)

# ---- room again: the next start writes them all, each once
rm -f "$home/filler"
: >"$home/out.txt"
start_program
wait_for 180 scanning || fail "the program did not start again"
drained() { [ ! -s "$pending" ] && [ "$(db "SELECT count(*) FROM AlarmRecord WHERE BatteryNo = 77")" -eq 60000 ]; }
wait_for 300 drained || fail "the waiting rows were not written: $(db "SELECT count(*) FROM AlarmRecord")"
[ "$(db "SELECT count(DISTINCT DisplayName COLLATE BINARY) FROM AlarmRecord WHERE BatteryNo = 77")" -eq 60000 ] ||
  fail "a row of the last run was written twice or not at all"
# The cells' rows of the killed run: each alarm kept once, with its own start.
spell_rows() {
  db "SELECT count($1) FROM AlarmRecord WHERE BatteryNo <> 77
      AND StartTime COLLATE BINARY BETWEEN '$alarm_after' AND '$killed_at'"
}
[ "$(spell_rows '*')" -eq "$kept" ] || fail "the $kept alarms of the killed run have $(spell_rows '*') rows"
[ "$(spell_rows "DISTINCT DisplayNo || AlarmType || StartTime")" -eq "$kept" ] ||
  fail "an alarm of the killed run has two rows: $(db "SELECT ID, DisplayNo, AlarmType, StartTime, EndTime, EndStyle
    FROM AlarmRecord WHERE BatteryNo <> 77 ORDER BY DisplayNo, AlarmType COLLATE BINARY, StartTime COLLATE BINARY")"
stop_program
