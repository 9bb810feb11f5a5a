# What the crash scripts share: gdb faults the running program's scan thread under the model's
# write lock, alone or together with another thread, or faults the crash reporter while it saves
# that fault's report; what the program must have left then. Sourced after e2e_common.sh, with the
# program in $app_pid.

# A failure shows the report file and what gdb said.
fail_details() {
  echo "--- report"; cat "$home/diagnostics.txt" 2>/dev/null || true
  echo "--- gdb"; cat "$home/gdb.txt" 2>/dev/null || true
}

# gdb stops the scan thread in TQMControl::OnBatteryDataReady, which runs under the model's write
# lock, and lets it go on with a SIGSEGV. Every thread but the stopped ones runs on while gdb holds
# them; the program's own signals (Qt's, the reporter's) pass without a stop, and a SIGSEGV queued
# for a stopped thread is delivered when gdb lets it go. With $1:
#   alone  the scan thread only;
#   main   the main thread gets a SIGSEGV at the same moment;
#   pool   a thread of an HTTP server's pool (it runs RunPoolThread) gets one at the same moment;
#   save   then the reporter's handling thread is stopped inside qix::SaveOrKeepBugReport, as it
#          saves the scan thread's report, and goes on with a SIGSEGV of its own.
# gdb's output is in $home/gdb.txt.
fault_scan_thread() {
  local with=$1 commands=$home/gdb-commands.txt
  {
    echo 'set pagination off'
    echo 'handle all nostop noprint pass'
    echo 'break TQMControl::OnBatteryDataReady'
    echo 'continue'
    echo 'delete'
    echo 'thread'
    echo 'queue-signal SIGSEGV'
    case $with in
      alone) ;;
      main)
        echo 'thread 1'
        echo 'queue-signal SIGSEGV'
        ;;
      pool)
        cat <<'GDB'
python
def runs_pool(thread):
    thread.switch()
    frame = gdb.newest_frame()
    while frame is not None:
        if 'RunPoolThread' in (frame.name() or ''):
            return True
        frame = frame.older()
    return False
pool = [t for t in gdb.selected_inferior().threads() if runs_pool(t)]
if not pool:
    raise gdb.GdbError('no thread runs RunPoolThread')
pool[-1].switch()
print('pool thread', pool[-1].ptid[1])
gdb.execute('queue-signal SIGSEGV')
end
GDB
        ;;
      save)
        echo 'break qix::SaveOrKeepBugReport'
        echo 'continue'
        echo 'delete'
        echo 'thread'
        echo 'queue-signal SIGSEGV'
        ;;
      *) fail "fault_scan_thread: no such case $with" ;;
    esac
    echo 'detach'
  } >"$commands"
  timeout "$(scaled "$limit_report")" gdb -q -batch -p "$app_pid" -x "$commands" >"$home/gdb.txt" 2>&1 ||
    fail "gdb failed: $(cat "$home/gdb.txt")"
  grep -q 'TQMControl::OnBatteryDataReady' "$home/gdb.txt" ||
    fail "gdb did not stop in OnBatteryDataReady: $(cat "$home/gdb.txt")"
  case $with in
    pool) grep -q '^pool thread [0-9]' "$home/gdb.txt" || fail "gdb found no pool thread: $(cat "$home/gdb.txt")" ;;
    save) grep -q 'qix::SaveOrKeepBugReport' "$home/gdb.txt" ||
      fail "gdb did not stop in SaveOrKeepBugReport: $(cat "$home/gdb.txt")" ;;
  esac
}

# The scan thread's id, once it runs.
scan_tid() {
  local task
  for task in /proc/"$app_pid"/task/*; do
    [ "$(cat "$task/comm" 2>/dev/null)" = ScanThread ] && { basename "$task"; return 0; }
  done
  return 1
}

# Waits for the end of the program after faults and leaves its exit status, which must not be 0,
# in $status.
faulted_program_end() {
  status=0
  wait_exit "$app_pid" "$limit_report" || status=$?
  app_pid=
  [ "$status" -ne 124 ] || fail "the program did not end within $(scaled "$limit_report") s: $(last_seen)"
  [ "$status" -ne 0 ] || fail "the program ended with 0"
}

# How many lines of standard input (the console, or the log with $1 '.*Error: ') begin with $1 and
# say of an access violation on a thread named $2 what $3 says after it: "The exception
# plat::EAccessViolation (...) on thread N (NAME) ...".
said_of() { grep -c "^$1The exception plat::EAccessViolation (.*) on thread [0-9]* ($2) $3" || true; }

# After gdb faulted the scan thread together with another thread ($1 names that one as its report
# does: its own name, or "quellmark" for the main thread, which carries the program's), which ended the program with exit code 1: two reports,
# each exception said on the console and in the log before its report was made, and the one that
# waited for the handling thread reported at the program's end and said so.
expect_two_faults_reported() {
  local report=$home/diagnostics.txt log being at_end name
  [ "$(grep -c '^date/time' "$report")" -eq 2 ] || fail "not two reports"
  [ "$(grep -c '^exception class *: plat::EAccessViolation' "$report")" -eq 2 ] || fail "not two access violations"
  log=$(cat "$home"/logfiles/*.log)
  being="is being reported to $report"
  for name in ScanThread "$1"; do
    [ "$(said_of "quellmark: " "$name" "$being" <"$home/out.txt")" -ge 1 ] ||
      fail "the console does not say the exception of $name before its report"
    [ "$(said_of '.*Error: ' "$name" "$being" <<<"$log")" -ge 1 ] ||
      fail "the log does not say the exception of $name before its report"
  done
  [ "$(said_of "quellmark: " '[^)]*' "$being" <"$home/out.txt")" -eq 2 ] || fail "the console does not say two exceptions"
  at_end="cannot be shown: the program is ending; its report is in $report; the program ends with exit code 1"
  [ "$(said_of "quellmark: " '[^)]*' "$at_end" <"$home/out.txt")" -eq 1 ] ||
    fail "the console does not say the exception reported at the program's end"
  [ "$(said_of '.*Error: ' '[^)]*' "$at_end" <<<"$log")" -eq 1 ] ||
    fail "the log does not say the exception reported at the program's end"
}

# After gdb faulted the handling thread as it saved the scan thread's report: the scan thread's
# exception said on the console and in the log before the save; the fault inside the reporter said
# on the console with the exception it reported, and the report after that line.
expect_fault_inside_reporter_said() {
  local being="is being reported to $home/diagnostics.txt" inside
  [ "$(said_of "quellmark: " ScanThread "$being" <"$home/out.txt")" -eq 1 ] ||
    fail "the console does not say the scan thread's exception before the save"
  [ "$(cat "$home"/logfiles/*.log | said_of '.*Error: ' ScanThread "$being")" -eq 1 ] ||
    fail "the log does not say the scan thread's exception before the save"
  inside="^quellmark: A fault inside the crash reporter (SIGSEGV at address \\\$[0-9a-f]* on thread [0-9]* (qixHandleExcept))"
  inside="$inside ends the program while it reports the exception plat::EAccessViolation (.*) on thread [0-9]* (ScanThread)"
  grep -q "$inside; its report follows$" "$home/out.txt" || fail "the console does not say the fault inside the reporter"
  # grep reads all of its input: a writer before it must not die of a closed pipe (pipefail).
  awk 'index($0, ": A fault inside the crash reporter (") { on = 1; next } on' "$home/out.txt" | tr -d '\r' |
    grep '^exception class *: plat::EAccessViolation' >/dev/null || fail "no report after the fault inside the reporter"
}

# The two runs of the fault scripts on the program that the script's start_scanning starts and
# leaves scanning: the scan thread's fault together with the thread that gdb's case $1 names
# (crash_common.sh: fault_scan_thread), whose reports name it $2 (the pool threads carry a name of
# their own, the main thread the program's); then the fault of the handling thread as it saves the
# scan thread's report.
faults_together_and_inside_the_reporter() {
  start_scanning
  fault_scan_thread "$1"
  faulted_program_end
  [ "$status" -eq 1 ] || fail "the program ended with $status, not 1"
  expect_two_faults_reported "$2"
  echo "two faults at once: two reports, exit code 1"

  mv "$home/diagnostics.txt" "$home/two-faults.txt"
  start_scanning
  fault_scan_thread save
  faulted_program_end
  expect_fault_inside_reporter_said
  echo "a fault inside the reporter: the exception said before, the fault and the report after it (exit $status)"
}
