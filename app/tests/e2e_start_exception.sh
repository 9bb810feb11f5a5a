#!/usr/bin/env bash
# End to end: an exception while the main window is made, in the window program on a virtual X
# server. The program folder's event store "quellmark.db3" is no database: the folder passes the
# program's checks, and opening the store raises while the window creates its controller. The
# exception reaches the crash reporter as any unhandled exception of the main thread does: the
# exception box comes up under the program's name (<build>/ui-screens/start-exception-box.png), the
# console says why the program cannot start, Escape closes the box, and the program ends with exit
# code 1 after writing one report to "diagnostics.txt".
#
# usage: e2e_start_exception.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4
out=$build/ui-screens

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
on_xvfb xdotool import convert -- "$@"
fail_details() { echo "--- report"; cat "$home/diagnostics.txt" 2>/dev/null || true; }

sample_without_autostart
printf "%4096s" x >"$home/quellmark.db3"
QUELLMARK_HOME=$home QUELLMARK_DIALOG_SCRIPT= "$qm" --dm-port 0 >"$home/out.txt" 2>&1 &
app_pid=$!

await_exception_box dialog
echo "the exception box after $waited s"
wait_for "$limit_picture" capture_drawn "$dialog" "$out/start-exception-box.png" 8 ||
  fail "the exception box was not drawn: $(last_seen)"
echo "$out/start-exception-box.png"
grep -q '^quellmark: cannot start: file is not a database$' "$home/out.txt" || fail "the console does not say why"
escape_box_expect_one_report
echo "the program's end after $waited s"
grep -q '^exception message *: file is not a database' "$report" || fail "the report does not give the exception"
echo "PASS"
