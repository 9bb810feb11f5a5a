#!/usr/bin/env bash
# End to end: the crash reporter is in place in the running program. A SIGSEGV sent to it while it
# monitors the simulated installation leaves one report in "diagnostics.txt" beside the program and
# the program ends with exit code 1; the report is checked with grep and iconv.
#
# usage: e2e_crash.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_tools curl iconv grep /usr/bin/python3
fail_details() { echo "--- report"; cat "$home/diagnostics.txt" 2>/dev/null || true; }

cp "$src/app/sample/batconfig.cfg" "$home/"
sed -e 's/^Auto start=.*/Auto start=0/' "$src/app/sample/quellmark.ini" >"$home/quellmark.ini"

start_simulator

port=$(free_tcp_port)
QUELLMARK_HOME=$home ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
  "$qm" --dm-port "$port" >"$home/out.txt" 2>&1 &
app_pid=$!
up() { [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 "http://127.0.0.1:$port/api/v1/system")" = 200 ]; }
wait_for 30 up || fail "no answer on port $port"

kill -SEGV "$app_pid"
set +e
wait "$app_pid"
status=$?
set -e
app_pid=
[ "$status" -eq 1 ] || fail "the program ended with $status, not 1"

report=$home/diagnostics.txt
[ -s "$report" ] || fail "no report"
[ "$(grep -c '^date/time' "$report")" -eq 1 ] || fail "not exactly one report"
grep -q '^exception class *: plat::EAccessViolation' "$report" || fail "not an access violation"
grep -q '^main thread (' "$report" || fail "no main thread section"
iconv -f UTF-8 -t UTF-8 "$report" >/dev/null || fail "the report is not UTF-8"
grep -q 'An error occurred in the application.' "$home/out.txt" || fail "no console message"
echo "PASS"
