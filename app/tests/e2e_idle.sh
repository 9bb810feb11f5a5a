#!/usr/bin/env bash
# End to end: an idle program spends nothing on looking for work. The headless program on the
# sample installation with no client, no alarm and no central server, first with scanning off,
# then scanning the simulator: over 10 s, counted by scripts/idle-wakeups from the voluntary
# context switches of each thread, no thread wakes more than a few times a second, the scan thread
# with scanning off included, but the scan thread while it scans; the main thread, which takes the
# model's notices of the readings while it scans, a few times a second too (a thread that polls for
# work, or takes every notice as it comes, wakes 50 to 100 times a second, whatever the machine's
# speed). The figures of each thread are printed.
#
# usage: e2e_idle.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_tools curl jq awk
fail_details() { echo "--- simulator"; tail -20 "$home/qmsim.log" 2>/dev/null || true; }

# Wake-ups a second that a thread with nothing to do may have at most: the few timers that have a
# due time of their own (the crash reporter's freeze watch asks the main thread every few seconds)
# and what a start-up leaves behind.
bound=3
# The main thread while scanning: the notices of readings that came in a quarter of a second are
# taken together (platform/Messages.h, PostNotice), four times a second at most, beside the above.
main_scanning_bound=6
# The scan thread wakes for the work that scanning is (the link's reads and rests).
scanning_threads='^ScanThread$'

answering() {
  kill -0 "$app_pid" 2>/dev/null || fail "the program ended"
  api system >/dev/null
}
# Counts the wake-ups of every thread for 10 s and fails for each thread above the bound whose
# name does not match $1 (an extended regular expression; empty: none is exempt); the main thread's
# bound is $2 when given.
quiet_threads() {
  local exempt=$1 main_bound=${2:-$bound} table over
  table=$("$src/scripts/idle-wakeups" "$app_pid" 10) || fail "the program ended while it was measured"
  echo "$table" | awk -F'\t' '{ printf "  %-16s %-8s %6s voluntary %6s involuntary %7s a second\n", $1, $2, $3, $4, $5 }'
  over=$(awk -F'\t' -v bound="$bound" -v exempt="$exempt" -v main="$app_pid" -v main_bound="$main_bound" \
    '$1 != "seconds" && (exempt == "" || $1 !~ exempt) && $5 > ($2 == main ? main_bound : bound) {
       printf "%s %s (%s a second) ", $1, $2, $5 }' <<<"$table")
  [ -z "$over" ] || fail "threads that woke more often than their work asks for: $over"
}

# 1. Scanning off: nothing at all to do.
sample_without_autostart
headless_ports
start_program
wait_for 120 answering || fail "the program does not answer: $(last_seen)"
echo "scanning off:"
quiet_threads ""
stop_program

# 2. Scanning the simulator, every cell within its limits.
start_simulator
cp "$src/app/sample/batconfig.cfg" "$src/app/sample/quellmark.ini" "$home/"
rm -rf "$home/logfiles"
start_program
wait_for 120 scanning || fail "the program does not scan: $(last_seen)"
echo "scanning:"
quiet_threads "$scanning_threads" "$main_scanning_bound"
stop_program
echo "PASS"
