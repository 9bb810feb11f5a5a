#!/usr/bin/env bash
# End to end: the crash reporter is in place in the running program. A SIGSEGV sent to it while it
# monitors the simulated installation leaves one report in "diagnostics.txt" beside the program and
# the program ends with exit code 1; the report is checked with grep, awk and iconv. Its traces name
# units and source lines (the program carries line tables in every build): every frame of the
# program's own code in the main and the scan thread has its line, and the main thread's trace goes
# from the C library's wait through the message loop to main.
#
# usage: e2e_crash.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_tools curl iconv grep /usr/bin/python3
fail_details() { echo "--- report"; cat "$home/diagnostics.txt" 2>/dev/null || true; }

sample_without_autostart

start_simulator

port=$(free_tcp_port)
QUELLMARK_HOME=$home ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
  "$qm" --headless --dm-port "$port" >"$home/out.txt" 2>&1 &
app_pid=$!
up() { [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time "$(scaled 30)" "http://127.0.0.1:$port/api/v1/system")" = 200 ]; }
wait_for 120 up || fail "no answer on port $port"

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

# The report without its carriage returns. The helpers below read all of their input (no early
# exit), so that no writer in a pipeline dies of a closed pipe under pipefail.
text=$(tr -d '\r' <"$report")
# The lines of one thread's section: "address +offset module unit [line] [+relative] function".
section() { awk -v head="$1" 'index($0, head) == 1 && !done { on = 1; next } on && /^$/ { on = 0; done = 1 } on' <<<"$text"; }
# The line number a trace gives a function of quellmark in a unit (empty when it has none), in the
# section that begins with $1 (empty: anywhere in the report).
line_of() {
  local lines
  if [ -n "$1" ]; then lines=$(section "$1"); else lines=$text; fi
  awk -v unit="$2" -v fn="$3" '!found && $3 == "quellmark" && $4 == unit && $NF == fn && $5 ~ /^[0-9]+$/ { found = $5 }
    END { if (found) print found }' <<<"$lines"
}
# Whether line $3 of file $1 lies in the function whose first line begins with $2 (up to the next
# line that closes a top-level brace).
in_function() {
  awk -v sig="$2" -v n="$3" 'index($0, sig) == 1 && !start { start = NR }
    start && !end && /^}/ { end = NR } END { print (start && n >= start && n <= end) ? "yes" : "no" }' "$1"
}
main_line=$(line_of "main thread (" main main)
[ -n "$main_line" ] || fail "the main thread's trace does not name main in unit main with a line"
# The line of main's call of the headless run, which the compiler may have put inline into main.
[ "$(in_function "$src/app/main.cpp" "int main(" "$main_line")" = yes ] ||
  [ "$(in_function "$src/app/main.cpp" "int RunHeadless(" "$main_line")" = yes ] ||
  fail "line $main_line is not a line of main (or of the headless run inside it) in app/main.cpp"
grep -q 'quellmark .*MessageQueue::WaitAndProcess$' <<<"$(section "main thread (")" ||
  fail "the main thread's trace misses the message loop"
grep -q 'quellmark .*TScanThread::Execute$' <<<"$(section "ScanThread (")" || fail "no scan thread waiting in its loop"
# Every frame of the program's own code in the main and the scan thread names its unit and line,
# also where it waits inside library code the compiler put into it (a condition variable's wait).
# Code without debug information (the C library's start-up file) is named after its section. The
# C++ library's own functions (its thread helpers, __gthread_mutex_unlock and its kin, and templates
# such as a timed wait's std::condition_variable::__wait_until_impl) may be emitted out of line in a
# unit: a frame inside one has every line in the header, never in the unit, so it has no line to name;
# the frame of ours that called it has its line.
for head in "main thread (" "ScanThread ("; do
  lineless=$(awk '$3 == "quellmark" && $4 !~ /^(text|init|fini|plt.*)$/ && $5 !~ /^[0-9]+$/ &&
                  $NF !~ /^(__gthread_|std::)/' <<<"$(section "$head")")
  [ -z "$lineless" ] || fail "frames of quellmark without a line in the section $head...):
$lineless"
done
execute_line=$(line_of "" uEventPublishThread TEventPublishThread::Execute)
[ -n "$execute_line" ] || fail "no unit and line for TEventPublishThread::Execute"
[ "$(in_function "$src/net/uEventPublishThread.cpp" "void TEventPublishThread::Execute(" "$execute_line")" = yes ] ||
  fail "line $execute_line is not a line of TEventPublishThread::Execute"
grep -q 'An error occurred in the application.' "$home/out.txt" || fail "no console message"
echo "PASS"
