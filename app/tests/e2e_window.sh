#!/usr/bin/env bash
# End to end: the window program on Qt's offscreen platform against the simulator, in a German
# locale (',' is its decimal separator). It builds the model, serves the data-manager port (curl),
# scans (an over-limit cell in the event store, sqlite3), shows the window's status text on a status
# page of the program folder's own, writes '.' as the decimal separator in its log, pages and REST
# answers, refuses a second instance on the machine with exit code 1 (which raises the first one's
# window), and on SIGTERM ends the session without a question: the session-end line and
# "Application terminated" in the log, "quellmark.ini" untouched.
#
# usage: e2e_window.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_tools curl jq sqlite3 localedef
on_offscreen

# The German locale, built from the locales package's data into a folder of this test's own; a
# machine that cannot build it fails the test rather than letting it pass in the C locale.
mkdir -p "$home/locale"
localedef -i de_DE -f UTF-8 "$home/locale/de_DE.UTF-8" >/dev/null 2>&1 ||
  fail "localedef cannot build de_DE.UTF-8 (Debian package locales)"
german=(env LOCPATH="$home/locale" LC_ALL=de_DE.UTF-8)
point=$("${german[@]}" /usr/bin/python3 -c 'import locale; locale.setlocale(locale.LC_ALL, ""); print(locale.localeconv()["decimal_point"])')
[ "$point" = "," ] || fail "the built de_DE.UTF-8 locale has '$point' as its decimal separator"

start_sample_with_hot_cell
cp "$home/quellmark.ini" "$home/ini.before"
# The program folder's own status page: the window's status text, and a number the page formats.
cat >"$home/SystemStatusPage.HTM" <<'PAGE'
<P>Status: <#SystemInfo DataType=SystemStatus></P>
<P>Maximum: <#SystemInfo DataType=MaximumVoltageNow></P>
PAGE

QUELLMARK_HOME=$home QUELLMARK_DIALOG_SCRIPT= QUELLMARK_DEBUG_OUTPUT=1 "${german[@]}" "$qm" --dm-port 0 >"$home/out.txt" 2>&1 &
app_pid=$!
announced() { [ -n "$(dm_port)" ]; }
wait_for 180 announced || fail "no data-manager server announced"
base=http://127.0.0.1:$(dm_port)
scanning() { [ "$(curl -s --max-time "$(scaled 30)" "$base/api/v1/system" | jq -r '.scanning' 2>/dev/null)" = true ]; }
wait_for 180 scanning || fail "the window program does not scan ($base/api/v1/system)"

# The over-limit cell is an open HV row of the event store (the store's collation is its own:
# rows are filtered here, not in SQL).
hv_rows() { sqlite3 "$home/quellmark.db3" "SELECT AlarmType FROM AlarmRecord" 2>/dev/null | grep -c '^HV$' || true; }
alarmed() { [ "$(hv_rows)" -ge 1 ]; }
wait_for 180 alarmed || fail "no HV row for the over-limit cell"

# The status page shows what the window's status bar says while it scans.
status_page() { curl -s --max-time "$(scaled 30)" "$base/"; }
active() { grep -q "Status: Quellmark system is active . . ." <<<"$(status_page)"; }
wait_for 120 active || fail "the status page does not say the system is active: $(status_page)"
# Numbers keep '.' whatever the locale: on the page, in the log and in the REST answers.
maximum=$(status_page | sed -n 's|^<P>Maximum: \(.*\)</P>|\1|p')
[[ $maximum =~ ^[0-9]+\.[0-9]$ ]] || fail "the page's maximum voltage reads '$maximum'"
tripped=$(cat "$home"/logfiles/*.log | grep "voltage alarm tripped" | head -n 1)
[[ $tripped =~ Voltage=14\.[0-9]{3}\(High\) ]] || fail "the alarm's log line: $tripped"
cells=$(curl -s --max-time "$(scaled 30)" "$base/api/v1/cells/battery/0/string/0")
jq -e '[.. | numbers | select(. > 14 and . < 14.5)] | length > 0' <<<"$cells" >/dev/null ||
  fail "the over-limit cell's reading over REST: $cells"

# One instance on the machine: a second one on another folder is refused before it touches it.
other=$(side_folder second)
status=0
QUELLMARK_HOME=$other QUELLMARK_DIALOG_SCRIPT= timeout "$(scaled 120)" "$qm" --dm-port 0 >"$home/second.txt" 2>&1 || status=$?
[ "$status" -eq 1 ] || { cat "$home/second.txt"; fail "the second instance ended with $status"; }
grep -q "An instance of the Quellmark application is already running." "$home/second.txt" ||
  fail "the second instance did not say why"
[ ! -e "$other/quellmark.db3" ] || fail "the second instance touched its folder"
# ... and it asked the first one to come to the front.
raised() { grep -q "Raised at another instance's request." "$home/out.txt"; }
wait_for 60 raised || fail "the first instance was not asked to come to the front"

terminate_program 120
log=$(cat "$home"/logfiles/*.log)
grep -q "Shutdown request received. Windows is shutting down or restarting." <<<"$log" || fail "no session-end line"
grep -q "Application terminated" <<<"$log" || fail "no closing line"
cmp -s "$home/ini.before" "$home/quellmark.ini" || fail "quellmark.ini was rewritten at the session's end"
echo "window program: served, scanned, alone, ended by SIGTERM"
