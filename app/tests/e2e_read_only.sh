#!/usr/bin/env bash
# End to end: the headless program on the simulator while its program folder is read-only for a
# spell (new files refused; the log's folder, the event database and the files already there stay
# open). The program runs as a service may, without a home folder for its bug reports to fall back
# on. During the spell:
#  - a discharge runs from its start to its end: its readings wait in memory, as on a full disk;
#  - the wall clock reaches midnight (libfaketime, moved forward once the spell runs) and the daily
#    rollover cannot bring this year's history file into line with the configuration: an exception
#    is logged ("see diagnostics.txt"), and its report waits, as the file cannot be made.
# Once the folder takes files again, with nothing else to prompt it, diagnostics.txt holds the
# report and the discharge's ".dis" file holds its readings; the program then stops normally.
#
# usage: e2e_read_only.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_faketime
require_tools curl jq awk
[ "$(id -u)" != 0 ] || require_tools chattr
in_log() { grep -qF -- "$1" "$home"/logfiles/*.log 2>/dev/null; }
fail_details() {
  echo "--- simulator"; tail -20 "$home/qmsim.log" 2>/dev/null || true
  echo "--- folder"; ls -la "$home" 2>/dev/null || true
}

start_simulator_on_fd3
cp "$src/app/sample/batconfig.cfg" "$src/app/sample/quellmark.ini" "$home/"
# The history files of this year and the next (midnight may end the year) describe the
# configuration, as after earlier days: the rollover rewrites the one of its day's year.
year=$(date -u +%Y)
for y in "$year" $((year + 1)); do cp "$home/batconfig.cfg" "$home/history$y.his"; done
# The wall clock runs as the machine's until the script moves it: libfaketime reads the offset
# from a file outside the program folder's own entries, at most a second old.
mkdir "$home/clock"
echo "+0" >"$home/clock/offset"
dm=$(free_tcp_port)
HOME= QUELLMARK_HOME=$home TZ=UTC FAKETIME_TIMESTAMP_FILE=$home/clock/offset FAKETIME_CACHE_DURATION=1 \
  FAKETIME_DONT_FAKE_MONOTONIC=1 LD_PRELOAD=$lib ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
  "$qm" --headless --dm-port "$dm" >"$home/out.txt" 2>&1 &
app_pid=$!
scanning() {
  kill -0 "$app_pid" 2>/dev/null || fail "the program ended"
  [ "$(curl -s --max-time 20 "http://127.0.0.1:$dm/api/v1/system" | jq -r .scanning)" = true ]
}
wait_for 120 scanning || fail "the program did not start scanning"
discharging() { curl -s --max-time 20 "http://127.0.0.1:$dm/api/v1/batteries/0" | jq -e ".discharge.active == $1" >/dev/null; }
dis() { ls "$home"/*.dis 2>/dev/null | head -n 1; }
reports() {
  local n
  n=$(grep -c '^date/time' "$home/diagnostics.txt" 2>/dev/null) || true
  echo "${n:-0}"
}

# ---- The spell.
read_only_folder "$home"
echo "set CU1 Current=-60,0" >&3
wait_for 120 discharging true || fail "no discharge in the read-only folder"
wait_for 60 in_log "Discharge commenced on" || fail "the discharge did not qualify"
echo "set CU1 Current=1.5,0" >&3
wait_for 120 discharging false || fail "the discharge did not end"
wait_for 60 in_log "discharge filename : " || fail "the log does not name the discharge's file"
in_log "Discharge data waits until it can be written" || fail "the log does not say that the discharge's data wait"
# Midnight in a few seconds (a pass that runs while a discharge lasts would hold the rollover back).
now=$(date -u +%s)
offset=$((86400 - now % 86400 - 5))
[ "$offset" -ge 0 ] || offset=$((offset + 86400))
echo "+$offset" >"$home/clock/offset"
wait_for 120 in_log "Exception - see diagnostics.txt for details." || fail "the rollover logged no exception"
in_log "[EGridFileError]" || fail "the exception logged is not the history file's"
# The report is made after the lines (a while, in a sanitizer build), then kept.
wait_for 300 in_log "A bug report could not be written to diagnostics.txt; it waits in memory" ||
  fail "the log does not say that the report waits"
[ -z "$(dis)" ] && [ -z "$(ls "$home"/*.tempdis 2>/dev/null)" ] || fail "a discharge file in the read-only folder: $(ls "$home")"
[ ! -e "$home/diagnostics.txt" ] || fail "diagnostics.txt was written in the read-only folder"
# The log names a file for every discharge (before, the name of the one that began in the spell was
# empty).
! grep -qE 'discharge filename : *.?$' "$home"/logfiles/*.log || fail "a discharge without a file name in the log"

# ---- Writable again: nothing else happens, and both land.
writable_folder "$home"
has_report() { [ "$(reports)" -ge 1 ]; }
wait_for 60 has_report || fail "diagnostics.txt holds no report after the spell"
wait_for 60 in_log "The bug reports that waited are written to diagnostics.txt" ||
  fail "the log does not say that the waiting report was written"
grep -qE "history($year|$((year + 1)))\.his" "$home/diagnostics.txt" ||
  fail "the report is not the rollover's: $(head -c 2000 "$home/diagnostics.txt")"
has_dis() { [ -n "$(dis)" ]; }
wait_for 120 has_dis || fail "the discharge did not become a .dis file: $(ls "$home")"
[ -z "$(ls "$home"/*.tempdis 2>/dev/null)" ] || fail "a .tempdis file is left"
# The file holds the readings: the configuration columns and data sets of seven columns after them,
# the clamp's row with the discharge's current.
sets=$(awk -F, 'NR == 1 { print int((NF - 29) / 7) }' "$(dis)")
[ "$sets" -ge 2 ] || fail "the .dis file holds $sets data sets: $(head -c 300 "$(dis)")"
grep -q -- "-60" "$(dis)" || fail "the .dis file does not hold the discharge's current"
wait_for 60 in_log "Discharge data file $(basename "$(dis)") written" || fail "the log does not say that the file was written"

stop_program
in_log "Application terminated" || fail "no 'Application terminated' in the log"
! in_log "bug reports could not be written" || fail "the stop found reports it could not write"
[ "$(reports)" -ge 1 ] || fail "diagnostics.txt lost its report"
