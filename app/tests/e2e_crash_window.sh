#!/usr/bin/env bash
# End to end: the window program's crash reporter on a virtual X server. The scan thread, found by
# its name among the program's threads, gets a SIGSEGV of its own (tgkill through Python's ctypes);
# the exception dialog comes up on the GUI thread under the program's name, where xdotool finds it;
# the signal is sent while the scan thread waits in the kernel for the loop or its pause, outside the
# model's lock, since the dialog needs a GUI thread that can take that lock (a fault under the lock
# with the GUI thread waiting for it leaves no thread to show the dialog: the program's limit, not
# this test's subject);
# Escape closes it and, the fault not being one to continue from, the program ends with exit code 1
# after writing one report, which names the X screen's mode. Nothing goes to the console: the
# dialog said it.
#
# usage: e2e_crash_window.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
on_xvfb xdotool curl /usr/bin/python3 -- "$@"
fail_details() { echo "--- report"; cat "$home/diagnostics.txt" 2>/dev/null || true; }

start_sample_with_hot_cell

start_window
echo "the main window and its servers after $waited s"

# The scan thread's id, once it runs.
scan_tid() {
  local task
  for task in /proc/"$app_pid"/task/*; do
    [ "$(cat "$task/comm" 2>/dev/null)" = ScanThread ] && { basename "$task"; return 0; }
  done
  return 1
}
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
escape_box_expect_one_report "$dialog"
echo "the program's end after $waited s"
grep -q '^exception class *: plat::EAccessViolation' "$report" || fail "not an access violation"
grep -q '^display mode *: 1280x1024, 24 bit' "$report" || fail "the report does not give the X screen's mode"
grep -q 'An error occurred in the application.' "$home/out.txt" && fail "the console got the message the dialog showed"
echo "PASS"
