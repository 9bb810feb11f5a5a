#!/usr/bin/env bash
# A control unit that stops answering, and answers again while its loop is healed, as the operator
# reads it through the window's own start, on a virtual X server against the simulator: the
# program's picture of its windows (QUELLMARK_WIDGET_DUMP, app/tests/widget_tree.py), its log and
# screenshots in <build>/ui-screens. The sample's settings (constant voltage scanning), with a rest
# of 5 s after each SUA, so that the thirty attempts to heal the loop last minutes:
# - scanning: once a pass has ended, the status bar's last panel is empty (with constant voltage
#   scanning every pass is a voltage scan; it said "0 min. to next voltage scan");
# - control unit 1 silenced (`fault CU1 * noreply`): while the loop is healed (the log says
#   "Attempting to heal broken fiber" and not yet "SUA fail"), the status bar and the status list's
#   status line say "Lost communication with CU 1: healing the loop (30 attempts) . . .", the list
#   has the failed read ("Error accessing data from CU 1 DCM n") when a module's read was the
#   exchange that failed, and all sixteen cells are grey
#   (healing-loop.png); how long after the fault the log and the window said it is printed;
# - `clear`: the unit answers an attempt: the list says "CU 1 answers again @ hh:nn:ss", and keeps
#   saying it through the next pass, the status is "active" again and no cell is grey
#   (healed-loop.png);
# - Ctrl-C (SIGINT): the program ends with 0, its log's last lines "Constant voltage scanning ended."
#   and "Application terminated" in that order.
#
# usage: e2e_lost_loop_healing.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4
out=$build/ui-screens

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
on_xvfb xdotool import convert -- "$@"

query() { /usr/bin/python3 "$src/app/tests/widget_tree.py" "$widget_dump" "$@" 2>/dev/null || true; }
fail_details() { echo "--- widgets"; cat "$widget_dump" 2>/dev/null || true; }
panel() { query drawn TStatusBar:StatusBar "panel $1" | sed -n 's/^text "\(.*\)" colour=.*/\1/p'; }
# How many cells the last picture drew in the colour $1.
cells() { grep -c "control=TCell_panel: .* colour=$1 " "$widget_dump" || true; }
seen_now() {
  echo "the status bar '$(panel 0)', its last panel '$(panel 4)'; the list: $(list_rows | tr '\n' '|');" \
    "cells grey $(cells '#808080'), white $(cells '#ffffff')"
}
# Seconds, to a tenth, from the moment $1 (EPOCHREALTIME) to now.
since() {
  local now=${EPOCHREALTIME//[!0-9]/} then=${1//[!0-9]/}
  echo "$(((now - then) / 1000000)).$(((now - then) / 100000 % 10))"
}

start_simulator_on_fd3
cp "$src/app/sample/batconfig.cfg" "$home/"
sed -e 's/^SUA=.*/SUA=5000/' "$src/app/sample/quellmark.ini" >"$home/quellmark.ini"
start_window QUELLMARK_WIDGET_DUMP="$widget_dump"
xdotool windowsize "$main_wid" 1200 900 || true
xdotool windowmove "$main_wid" 0 0 || true

# --- Scanning: every cell read, and a pass ended since (the next one wrote another operation line
# under the status line).
active="Quellmark system is active . . ."
scanning() {
  snapshot_widgets && [ "$(panel 0)" = "Status : $active" ] && [ "$(cells '#ffffff')" -eq 0 ] &&
    [ "$(cells '#808080')" -eq 0 ] && first_operation=$(list_rows | sed -n 2p) && [ -n "$first_operation" ]
}
wait_for 180 scanning || fail "scanning: $(seen_now)"
next_pass() { snapshot_widgets && operation=$(list_rows | sed -n 2p) && [ -n "$operation" ] && [ "$operation" != "$first_operation" ]; }
wait_for 180 next_pass || fail "no second pass: $(seen_now)"
[ -z "$(panel 4)" ] || fail "constant voltage scanning: the status bar's last panel says '$(panel 4)'"
echo "scanning, constant voltage: the status bar's last panel empty after a pass (${SECONDS} s)"

# --- The unit silenced: the window says what the log says while the loop is healed.
echo "fault CU1 * noreply" >&3
fault_at=$EPOCHREALTIME
healing="Status : Lost communication with CU 1: healing the loop (30 attempts) . . ."
logged_after=
shows_healing() {
  [ -n "$logged_after" ] || ! in_log "Attempting to heal broken fiber: SUA to CU 1" || logged_after=$(since "$fault_at")
  snapshot_widgets && [ "$(panel 0)" = "$healing" ] && [ "$(list_rows | head -n 1)" = "$healing" ] &&
    [ "$(cells '#808080')" -eq 16 ]
}
wait_for 60 shows_healing || fail "the loop being healed: $(seen_now)"
shown_after=$(since "$fault_at")
! in_log "SUA fail after" || fail "the window showed the healing only once it was over"
# A module's read that failed (a voltage, ohmic or current read) is listed; when the unit's
# snapshot command was the exchange that failed (the log: "SVD failed to CU 1"), no module was read
# and the status line alone says it.
list_rows | grep -q '^Error accessing data from CU 1 DCM [0-9]$' || in_log "SVD failed to CU 1" ||
  fail "the failed read is not listed: $(seen_now)"
echo "the loop lost: the log said it ${logged_after:-?} s after the fault, the window ${shown_after} s after it"
wait_for "$limit_picture" capture_where root "$out/healing-loop.png" colour_at_least "#808080" 2000 ||
  fail "no picture of the grey cells: $(colour_pixels "$home/healing-loop.png" "#808080") grey pixels"
echo "$out/healing-loop.png"

# --- The unit answers again: the next attempt heals the loop.
echo "clear" >&3
healed() {
  snapshot_widgets && [ "$(panel 0)" = "Status : $active" ] && [ "$(cells '#808080')" -eq 0 ] &&
    list_rows | grep -q '^CU 1 answers again @ [0-9][0-9]:[0-9][0-9]:[0-9][0-9]$'
}
wait_for 60 healed || fail "the loop healed: $(seen_now)"
! in_log "System disabled" || fail "a string was disabled"
# The next pass starts the list again (its operation line has a later time): the unit's answer
# stands (before, the next pass wiped it, 3 to 8 s later).
healed_line=$(list_rows | grep '^CU 1 answers again @ ')
healed_operation=$(list_rows | grep '^Monitoring ' || true)
later_pass() { snapshot_widgets && op=$(list_rows | grep '^Monitoring ' || true) && [ -n "$op" ] && [ "$op" != "$healed_operation" ]; }
wait_for 60 later_pass || fail "no later pass: $(seen_now)"
[ "$(list_rows | grep '^CU 1 answers again @ ')" = "$healed_line" ] || fail "the unit's answer went with the next pass: $(seen_now)"
take_picture root "$out/healed-loop.png"
echo "$out/healed-loop.png"

# --- Ctrl-C while scanning: the pass ends before the closing line.
kill -INT "$app_pid"
status=0
wait_exit "$app_pid" 120 || status=$?
app_pid=
[ "$status" -eq 0 ] || fail "the program ended with $status after SIGINT"
tail_lines=$(cat "$home"/logfiles/*.log | tr -d '\r' | cut -c10- | grep -v '^$' | tail -n 2 | tr '\n' '|')
[ "$tail_lines" = "Constant voltage scanning ended.|Application terminated|" ] ||
  fail "the log ends with: $tail_lines"
echo "a loop healed: shown as it happened, its cells grey while not read; Ctrl-C ends the scan before the closing line"
