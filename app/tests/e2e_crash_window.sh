#!/usr/bin/env bash
# End to end: the window program's crash reporter on a virtual X server. The scan thread, found by
# its name among the program's threads, gets a SIGSEGV of its own (tgkill through Python's ctypes);
# the exception dialog comes up on the GUI thread under the program's name, where xdotool finds it;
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
/usr/bin/python3 - "$app_pid" "$tid" <<'PY' || fail "tgkill failed"
import ctypes, os, signal, sys
libc = ctypes.CDLL(None, use_errno=True)
SYS_tgkill = 234  # x86-64
if libc.syscall(SYS_tgkill, int(sys.argv[1]), int(sys.argv[2]), signal.SIGSEGV) != 0:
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
