#!/usr/bin/env bash
# A limit cell of "batconfig.cfg" with a control character after its number: cell 5's HV written
# "13.800" and a vertical tab (as an editor or a script may leave it). Every reader of a limit's text
# reads it as the gate does, so the headless start takes it as 13.8 V: no line that the limit is no
# number, the REST API answers highLimit 13.8 for the cell, and 14.2 V on the cell raises an "HV"
# alarm row in quellmark.db3 (read by the sqlite3 tool), as "13.800" alone does. (Before, the gate
# trimmed the tab and the model did not: the limit was silently not set and no alarm was raised.)
#
# usage: e2e_limit_control_char.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_tools sqlite3 awk curl jq /usr/bin/python3
fail_details() { echo "--- simulator"; tail -20 "$home/qmsim.log" 2>/dev/null || true; }

start_sample_with_hot_cell
# Grid row 8 (file line 9) is cell 5; HV is field 21.
awk -F, -v OFS=, 'NR == 9 { $21 = "13.800\v" } { print }' "$src/app/sample/batconfig.cfg" >"$home/batconfig.cfg"
grep -q $'13.800\v,' "$home/batconfig.cfg" || fail "the vertical tab is not in the file"

headless_ports
start_program
wait_for 120 scanning || fail "the program does not scan: $(cat "$home/out.txt")"
if in_log "is not a number"; then fail "the log says a limit is no number: $(grep -h 'is not a number' "$home"/logfiles/*.log)"; fi
high=$(api alarm-levels/battery/0/string/0/cell/4 | jq -r .data.voltage.highLimit)
[ "$high" = 13.8 ] || [ "$high" = 13.800 ] || fail "cell 5's highLimit is $high, not 13.8"
echo "the headless start takes \"13.800\" and a vertical tab as 13.8 V"

alarm_rows() { db "SELECT AlarmType FROM AlarmRecord ORDER BY ID" 2>/dev/null | grep -c '^HV$' || true; }
has_row() { [ "$(alarm_rows)" -ge 1 ]; }
wait_for 120 has_row || fail "14.2 V on cell 5 raised no HV alarm row"
echo "14.2 V on cell 5 raises an HV alarm row"
stop_program
