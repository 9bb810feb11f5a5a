#!/usr/bin/env bash
# Alarm limits in "batconfig.cfg" that lie outside their ranges, at both starts of the program, on
# the sample installation with the simulator on its line. Cells 2 to 9 each hold one: 1e300 V (an
# alarm that never fires), inf, nan, 1e-300, 0x10 and 13.8abc (each read as 0, "not set": an alarm
# switched off), 99999 V and 0.0004 mOhm (limits no reading, or every reading, passes).
#   1. The headless start refuses the configuration: every failing cell named, on the console and
#      in the log, exit code 1, nothing scanned, nothing served.
#   2. The window program's start (Xvfb) asks whether to correct the errors, the box naming each
#      failing cell with its text and range, the log and the console each cell as the headless
#      start does; declined, no model is built, nothing scans and no server answers, while the
#      window stays for the operator; the file is as it was.
#   3. The same start with the program's own box, as the operator sees it
#      (<build>/ui-screens/start-hostile-limits.png), declined with Escape.
#
# usage: e2e_hostile_limits.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4
out=$build/ui-screens

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
on_xvfb xdotool import convert -- "$@"

start_simulator_on_fd3
cp "$src/app/sample/quellmark.ini" "$home/"
# Grid rows 5 to 12 (file lines 6 to 13) are the sample's cells 2 to 9; HV is field 21, LV 22, HZ 23.
awk -F, -v OFS=, '
  NR == 6 { $21 = "1e300" }   NR == 7 { $21 = "inf" }      NR == 8 { $22 = "nan" }    NR == 9 { $21 = "1e-300" }
  NR == 10 { $21 = "0x10" }   NR == 11 { $22 = "13.8abc" } NR == 12 { $21 = "99999" } NR == 13 { $23 = "0.0004" }
  { print }' "$src/app/sample/batconfig.cfg" >"$home/batconfig.cfg"
cp "$home/batconfig.cfg" "$home/batconfig.hostile"
refusals=(
  'HV of row 5 1E300 is out of range: it cannot be higher than 9999.'
  'HV of row 6 "inf" is not a number.'
  'LV of row 7 "nan" is not a number.'
  'HV of row 8 1E-300 is out of range: it cannot be less than 0.001.'
  'HV of row 9 "0x10" is not a number.'
  'LV of row 10 "13.8abc" is not a number.'
  'HV of row 11 99999 is out of range: it cannot be higher than 9999.'
  'HZ of row 12 0.0004 is out of range: it cannot be less than 0.001.'
)
# The same cells as the box names them, in the operator's words.
named=(
  'Column HV, row 5: 1e300 is out of range: it cannot be higher than 9999.'
  'Column HV, row 6: inf is not a number.'
  'Column LV, row 7: nan is not a number.'
  'Column HV, row 8: 1e-300 is out of range: it cannot be less than 0.001.'
  'Column HV, row 9: 0x10 is not a number.'
  'Column LV, row 10: 13.8abc is not a number.'
  'Column HV, row 11: 99999 is out of range: it cannot be higher than 9999.'
  'Column HZ, row 12: 0.0004 is out of range: it cannot be less than 0.001.'
)

# --- 1. The headless start.
start_headless ""
status=0
wait_exit "$app_pid" 120 || status=$?
app_pid=
[ "$status" -eq 1 ] || fail "the headless start ended with $status, not 1: $(cat "$home/out.txt")"
grep -qF "quellmark: the configuration file \"$home/batconfig.cfg\" is not used: its alarm limits below lie outside their ranges" \
  "$home/out.txt" || fail "the console does not say why the configuration is not used: $(cat "$home/out.txt")"
for r in "${refusals[@]}"; do
  grep -qxF "quellmark:   $r" "$home/out.txt" || fail "the console does not name: $r"
  [ "$(log_count "$r")" -eq 1 ] || fail "the log does not name once: $r"
done
if grep -q '^Data-manager server: ' "$home/out.txt"; then fail "the headless program served"; fi
if logged "$home" "System started"; then fail "the headless program scanned"; fi
cmp -s "$home/batconfig.cfg" "$home/batconfig.hostile" || fail "the headless start changed batconfig.cfg"
echo "the headless start refuses the configuration and names its ${#refusals[@]} failing cells"

# --- 2. The window program's start: the correction declined.
rm -rf "$home/logfiles"
env QUELLMARK_DIALOG_SCRIPT=No QUELLMARK_HOME="$home" "$qm" --dm-port 0 >>"$home/out.txt" 2>&1 &
app_pid=$!
await_window main_wid "^Quellmark - Battery monitoring system" 120 || fail "no main window: $(last_seen)"
asked() { said "Error(s) were found in the configuration grid." | grep -q '^1$'; }
wait_for 60 asked || fail "the start did not ask for the correction: $(grep '^dialog: ' "$home/out.txt")"
wait_for 60 logged "$home" "Critical Error: Configuration error in system initialization." ||
  fail "the log does not say that the configuration failed its check"
for n in "${named[@]}"; do
  [ "$(tr '\r' ' ' <"$home/out.txt" | grep '^dialog: Error(s) were found' | grep -cF -- "$n")" -eq 1 ] ||
    fail "the box does not name: $n: $(grep '^dialog: ' "$home/out.txt")"
done
# The end of the session runs on the main thread after the start's handler: what the start did is
# all in out.txt and the log once the program has ended. No model, so no scanning and no server.
terminate_program
if grep -q '^Data-manager server: ' "$home/out.txt"; then fail "the window program served a refused configuration"; fi
if logged "$home" "System started"; then fail "the window program scanned a refused configuration"; fi
cmp -s "$home/batconfig.cfg" "$home/batconfig.hostile" || fail "the window's start changed batconfig.cfg"
grep -qF "quellmark: the configuration file \"$home/batconfig.cfg\" has cells that fail their check:" "$home/out.txt" ||
  fail "the window's console does not say that the configuration fails its check: $(cat "$home/out.txt")"
for r in "${refusals[@]}"; do
  [ "$(grep -cxF "quellmark:   $r" "$home/out.txt")" -eq 2 ] ||
    fail "the window's console does not name (after the headless start's line): $r"
  [ "$(log_count "$r")" -eq 1 ] || fail "the window's log does not name once: $r"
done
echo "the window's start names the ${#named[@]} failing cells in its box, its log and its console and, declined, builds nothing"

# --- 3. The program's own box, as the operator sees it.
picture_start_error_box start-hostile-limits.png
cmp -s "$home/batconfig.cfg" "$home/batconfig.hostile" || fail "the window's start changed batconfig.cfg"
echo "the window's own box names the cells: $out/start-hostile-limits.png"
