#!/usr/bin/env bash
# End to end: the window program's crash reporter on a virtual X server, two faults of the scan
# thread.
# - Outside the model's lock: the scan thread, found by its name among the program's threads, gets a
#   SIGSEGV of its own (tgkill through Python's ctypes) while it waits in the kernel for the loop or
#   its pause; the exception dialog comes up on the GUI thread under the program's name, where
#   xdotool finds it; Escape closes it and, the fault not being one to continue from, the program
#   ends with exit code 1 after writing one report, which names the X screen's mode. Nothing goes to
#   the console: the dialog said it.
# - Under the model's write lock: gdb stops the scan thread in TQMControl::OnBatteryDataReady,
#   which runs under that lock, and lets it go on with a SIGSEGV. The report is in diagnostics.txt
#   before the GUI thread is asked for the box; the GUI thread waits for the lock that the faulted
#   thread keeps, so the box does not come within the reporter's limit, and the program says so on
#   the console and in the log and ends with exit code 1 (or, when the GUI thread was free when the
#   box was asked for, the box comes and Escape ends it so).
#
# usage: e2e_crash_window.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
# shellcheck source=crash_common.sh
source "$src/app/tests/crash_common.sh"
on_xvfb xdotool curl gdb /usr/bin/python3 -- "$@"

start_sample_with_hot_cell

start_window
echo "the main window and its servers after $waited s"

wait_for "$limit_start" scan_tid >/dev/null || fail "no thread named ScanThread: $(last_seen)"
tid=$(scan_tid)
/usr/bin/python3 - "$app_pid" "$tid" "$(scaled 120)" <<'PY' || fail "tgkill failed"
import ctypes, os, signal, sys, time
libc = ctypes.CDLL(None, use_errno=True)
SYS_tgkill = 234  # x86-64
pid, tid, limit = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
task = f"/proc/{pid}/task/{tid}"
# Asleep in the kernel on anything but a futex (a lock or a condition variable): the serial line's
# poll or read, or the pause between passes. The thread holds no lock of the model there.
def waits_outside_locks():
    with open(f"{task}/stat") as f:
        state = f.read().rsplit(")", 1)[1].split()[0]
    with open(f"{task}/wchan") as f:
        wchan = f.read()
    return state == "S" and wchan not in ("", "0") and "futex" not in wchan
end = time.monotonic() + limit
while not waits_outside_locks():
    if time.monotonic() > end:
        sys.exit(f"the scan thread never waited outside a lock within {limit:.0f} s")
    time.sleep(0.0002)
if libc.syscall(SYS_tgkill, pid, tid, signal.SIGSEGV) != 0:
    sys.exit(os.strerror(ctypes.get_errno()))
PY

await_exception_box dialog
echo "the exception box after $waited s"
kill -0 "$app_pid" 2>/dev/null || fail "the program ended before the dialog was closed"
escape_box_expect_one_report
echo "the program's end after $waited s"
grep -q '^exception class *: plat::EAccessViolation' "$report" || fail "not an access violation"
grep -q '^display mode *: 1280x1024, 24 bit' "$report" || fail "the report does not give the X screen's mode"
grep -q 'An error occurred in the application.' "$home/out.txt" && fail "the console got the message the dialog showed"
echo "outside the lock: the box, one report"

# ---- Under the model's write lock.
mv "$report" "$home/outside-the-lock.txt"
rm -rf "$home/logfiles"
: >"$home/out.txt"
start_window
echo "the main window again after $waited s"
# The SIGSEGV queued for the stopped thread is delivered when gdb lets it go, at the function's
# first instruction, inside the lock.
fault_scan_thread alone
echo "the scan thread faults under the lock"
ended_or_boxed() { ! kill -0 "$app_pid" 2>/dev/null || shown '^quellmark$'; }
wait_for "$limit_report" ended_or_boxed ||
  fail "neither an exception box nor the program's end within $(scaled "$limit_report") s: $(last_seen)"
if shown '^quellmark$'; then
  escape_box_expect_one_report
  echo "under the lock: the GUI thread was free, the box came and Escape ended the program"
else
  status=0
  wait "$app_pid" || status=$?
  app_pid=
  [ "$status" -eq 1 ] || fail "the program ended with $status, not 1"
  [ "$(grep -c '^date/time' "$report")" -eq 1 ] || fail "not exactly one report"
  said="cannot be shown: the window did not take up the exception box within "
  grep -q "^quellmark: The exception plat::EAccessViolation .* on thread [0-9]* (ScanThread) $said" "$home/out.txt" ||
    fail "the console does not say that the box could not be shown"
  grep -qF "its report is in $home/diagnostics.txt" "$home/out.txt" || fail "the console does not say where the report is"
  grep -q "Error: The exception plat::EAccessViolation .*$said" "$home"/logfiles/*.log ||
    fail "the log does not say that the box could not be shown"
  echo "under the lock: the report, then the program's end with exit code 1 ($(grep -o 'within [0-9]* s' "$home/out.txt"))"
fi
grep -q '^exception class *: plat::EAccessViolation' "$report" || fail "not an access violation"
grep -q '^ScanThread (' "$report" || fail "the report has no section of the scan thread"
echo "PASS"
