#!/usr/bin/env bash
# End to end: the window program on Qt's offscreen platform against the simulator. It builds the
# model, serves the data-manager port (curl), scans (an over-limit cell in the event store,
# sqlite3), refuses a second instance on the machine with exit code 1 (which raises the first one's
# window), and on SIGTERM ends the session without a question: the session-end line and
# "Application terminated" in the log, "quellmark.ini" untouched.
#
# usage: e2e_window.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_tools curl jq sqlite3
export QT_QPA_PLATFORM=offscreen ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"

start_sample_with_hot_cell
cp "$home/quellmark.ini" "$home/ini.before"

QUELLMARK_HOME=$home QUELLMARK_DIALOG_SCRIPT= QUELLMARK_DEBUG_OUTPUT=1 "$qm" --dm-port 0 >"$home/out.txt" 2>&1 &
app_pid=$!
dm_port() { sed -n 's|^Data-manager server: http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$home/out.txt" | head -n 1; }
announced() { [ -n "$(dm_port)" ]; }
wait_for 120 announced || fail "no data-manager server announced"
base=http://127.0.0.1:$(dm_port)
scanning() { [ "$(curl -s --max-time 10 "$base/api/v1/system" | jq -r '.scanning' 2>/dev/null)" = true ]; }
wait_for 120 scanning || fail "the window program does not scan ($base/api/v1/system)"

# The over-limit cell is an open HV row of the event store (the store's collation is its own:
# rows are filtered here, not in SQL).
hv_rows() { sqlite3 "$home/quellmark.db3" "SELECT AlarmType FROM AlarmRecord" 2>/dev/null | grep -c '^HV$' || true; }
alarmed() { [ "$(hv_rows)" -ge 1 ]; }
wait_for 120 alarmed || fail "no HV row for the over-limit cell"

# One instance on the machine: a second one on another folder is refused before it touches it.
other=$(side_folder second)
status=0
QUELLMARK_HOME=$other QUELLMARK_DIALOG_SCRIPT= timeout 60 "$qm" --dm-port 0 >"$home/second.txt" 2>&1 || status=$?
[ "$status" -eq 1 ] || { cat "$home/second.txt"; fail "the second instance ended with $status"; }
grep -q "An instance of the Quellmark application is already running." "$home/second.txt" ||
  fail "the second instance did not say why"
[ ! -e "$other/quellmark.db3" ] || fail "the second instance touched its folder"
# ... and it asked the first one to come to the front.
raised() { grep -q "Raised at another instance's request." "$home/out.txt"; }
wait_for 10 raised || fail "the first instance was not asked to come to the front"

kill -TERM "$app_pid"
status=0
wait_exit "$app_pid" 90 || status=$?
app_pid=
[ "$status" -eq 0 ] || fail "the program ended with $status after SIGTERM"
log=$(cat "$home"/logfiles/*.log)
grep -q "Shutdown request received. Windows is shutting down or restarting." <<<"$log" || fail "no session-end line"
grep -q "Application terminated" <<<"$log" || fail "no closing line"
cmp -s "$home/ini.before" "$home/quellmark.ini" || fail "quellmark.ini was rewritten at the session's end"
echo "window program: served, scanned, alone, ended by SIGTERM"
