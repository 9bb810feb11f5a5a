#!/usr/bin/env bash
# End to end: faults that come together, and a fault of the crash reporter itself, in the headless
# program on the simulated installation. gdb stops the scan thread in TQMControl::OnBatteryDataReady
# (under the model's write lock) and lets it go on with a SIGSEGV (crash_common.sh):
# - together with a thread of an HTTP server's pool: both faults leave their report in
#   diagnostics.txt and the program ends with exit code 1. Both are said on the console and in the
#   log before their reports are made; the one that waited for the handling thread is reported at
#   the program's end and said so.
# - then gdb stops the reporter's handling thread as it saves the scan thread's report and lets it
#   go on with a SIGSEGV of its own: the scan thread's exception was said on the console and in the
#   log before the save, and the console says the fault inside the reporter with the report after
#   it; the program ends by that fault.
#
# usage: e2e_crash_faults.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
# shellcheck source=crash_common.sh
source "$src/app/tests/crash_common.sh"
require_tools gdb awk /usr/bin/python3

start_sample_with_hot_cell
# The headless program, scanning, with its servers up.
start_scanning() {
  start_headless "" --dm-port 0
  announced() { [ -n "$(dm_port)" ]; }
  wait_for "$limit_start" announced || fail "the program did not announce its servers: $(last_seen)"
  wait_for "$limit_start" scan_tid >/dev/null || fail "no thread named ScanThread: $(last_seen)"
}

faults_together_and_inside_the_reporter pool qmHttpPool
echo "PASS"
