#!/usr/bin/env bash
# One of two control units lost, as the operator reads it through the window's own start on a
# virtual X server against the simulator: the program's picture of its windows
# (QUELLMARK_WIDGET_DUMP, app/tests/widget_tree.py), the REST API (curl, jq) and screenshots in
# <build>/ui-screens. One battery, "Main UPS", with the string "Rack A" on control unit 1 and "Rack
# B" on control unit 2; the wall clock (libfaketime) and the program's ticks (QUELLMARK_TICK_RATE),
# which time the comms checks, run twenty times as fast, so that the check that takes a lost string
# back comes within seconds.
# - scanning: "active", every tab and cell in order, the tabs as the REST API has them;
# - control unit 2 silenced (`fault CU2 * noreply`): while its loop is healed (thirty attempts a
#   second or more apart) nothing else is read, and the window shows it: Rack A's cells (unit 1, the
#   string shown) grey, Rack B's tab and the battery's not green (lost-unit-healing.png);
# - the healing given up: the status bar and the status list's status line say which unit is not
#   monitored (never "active", pass after pass), the list keeps "Ctrl - 2 disabled @ hh:nn:ss", the
#   alerts name the unit, Rack B is grey, its battery red, Rack A green, as api/v1/system has them
#   (alarmed, the battery "alarmed", Rack B "disabled"), Rack A's cells read and Rack B's grey (its
#   tab clicked); each row of the list shows its line whole or cut, the list and the alerts keep
#   their widths (lost-unit.png);
# - `clear`: the comms check takes Rack B back: "active", the line and the alert gone, every tab
#   green, the REST API "ok" (unit-back.png).
# The program then ends on SIGTERM.
#
# usage: e2e_lost_unit.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4
out=$build/ui-screens

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_faketime
on_xvfb xdotool import convert curl jq -- "$@"

query() { /usr/bin/python3 "$src/app/tests/widget_tree.py" "$widget_dump" "$@" 2>/dev/null || true; }
fail_details() { echo "--- widgets"; cat "$widget_dump" 2>/dev/null || true; }
panel() { query drawn TStatusBar:StatusBar "panel $1" | sed -n 's/^text "\(.*\)" colour=.*/\1/p'; }
api() { curl -s --max-time 10 "http://127.0.0.1:$(dm_port)/api/v1/$1"; }
# The status icons of the battery's tab and of its two string tabs, as "battery A B" with each
# icon's colour word (green, red, grey).
icons() {
  local battery strings
  battery=$(query tabs TQMSystemPageControl | awk '$2 == "tab" && $3 + 0 == 0 { print $4 }')
  strings=$(query tabs TBatteryPageControl | awk '$2 == "tab" { print $4 }' | head -n 2 | tr '\n' ' ')
  echo "$battery $strings" | sed -e 's/status-//g' -e 's/ *$//'
}
# The same states as api/v1/system has them, in the window's colours: ok green, alarmed red,
# disabled grey.
api_icons() {
  api system | jq -r '[.batteries[0].status] + [.batteries[0].strings[].status] | join(" ")' |
    sed -e 's/\bok\b/green/g' -e 's/\balarmed\b/red/g' -e 's/\bdisabled\b/grey/g'
}
# How many cells of the string shown (the tab chosen) the last picture drew in the colour $1.
cells() { grep -c "control=TCell_panel: .* colour=$1 " "$widget_dump" || true; }
# The alert rows' texts.
alerts() { query rows TAlertsView:AlertsPanel drawn; }
# Shows the string tab $1 (0 Rack A, 1 Rack B) with a click, as the operator does.
show_string() {
  local x y w h
  snapshot_widgets && read -r x y w h <<<"$(query tabplace TBatteryPageControl "$1")" && [ -n "${h:-}" ] || return 1
  click_at $((x + w / 2)) $((y + h / 2))
}
string_shown() { snapshot_widgets && query tabs TBatteryPageControl | grep -q " tab $1\* "; }
# The size of a group in the last picture ("w,h").
group_size() { query widgets "TGroupBox:$1" | sed -n 's/.* size=\([0-9]*,[0-9]*\).*/\1/p' | head -n 1; }
seen_now() {
  echo "status bar '$(panel 0)'; list: $(list_rows | tr '\n' '|'); tabs '$(icons)' (API '$(api_icons)');" \
    "cells grey $(cells '#808080'), lime $(cells '#00ff00'); alerts: $(alerts | tr '\n' '|')"
}

# Two control units of two DCMs (eight cells) each, the simulator at the program's speed.
mkdir -p "$home/dev"
mkfifo "$home/qmsim.cmd"
exec 3<>"$home/qmsim.cmd"
sed -e 's/^Baud=.*/Baud=57600\nIlaRest=20\nSuaRest=50/' -e 's/^DCMs=4/DCMs=2/' -e '/^\[CU1.DCM4\]/,$d' \
  "$src/tools/qmsim/installation.ini" >"$home/installation.ini"
printf '\n[CU2]\nFirmware=02.20\nType=C\nDCMs=2\nCurrent=0,0\nTemperature=23,23\n' >>"$home/installation.ini"
"$qmsim" --link "$home/dev/COM2" "$home/installation.ini" <&3 >"$home/qmsim.log" 2>&1 &
sim_pid=$!
wait_for 60 test -L "$home/dev/COM2" || fail "the simulator did not start"
{
  head -n 3 "$src/app/sample/batconfig.cfg"
  for cu in 1 2; do
    [ "$cu" = 1 ] || echo "1,2,2,0,,C,,,,,,,,,,,,,,02.20,,,,,,,,,"
    rack=$([ "$cu" = 1 ] && echo A || echo B)
    for dcm in 1 2; do
      for ch in 1 2 3 4; do
        n=$(((dcm - 1) * 4 + ch))
        echo "1,2,$cu,$dcm,$ch,Z,,,,,,,Main UPS,Rack $rack,$n,1,$cu,$n,,02.03,13.800,12.000,5.000,,,,,,"
      done
    done
  done
} | sed -e 's/\r$//' -e 's/$/\r/' >"$home/batconfig.cfg"
# A second or more between SUA attempts (the rest and a time-out of 1 s): the healing lasts long
# enough to be seen.
sed -e 's/^SUA=.*/SUA=1000/' "$src/app/sample/quellmark.ini" >"$home/quellmark.ini"
start_window QUELLMARK_WIDGET_DUMP="$widget_dump" FAKETIME="+0 x20" FAKETIME_DONT_FAKE_MONOTONIC=1 \
  QUELLMARK_TICK_RATE=20 LD_PRELOAD=$lib
xdotool windowsize "$main_wid" 1200 900 || true
xdotool windowmove "$main_wid" 0 0 || true

active="Status : Quellmark system is active . . ."
in_order() {
  snapshot_widgets && [ "$(panel 0)" = "$active" ] && [ "$(icons)" = "green green green" ] &&
    [ "$(cells '#00ff00')" -eq 8 ] && [ "$(api_icons)" = "green green green" ]
}
wait_for 180 in_order || fail "scanning: $(seen_now)"
[ "$(api system | jq -r .alarmed)" = false ] || fail "the API's system is alarmed"
alerts_size=$(group_size grpAlerts) status_size=$(group_size grpSystemStatus)
echo "scanning: active, every tab and cell in order, as the API has them (${SECONDS} s)"

# --- Control unit 2 silenced: while its loop is healed nothing is read: Rack A's cells (control
# unit 1, the string shown) are grey too.
echo "fault CU2 * noreply" >&3
healing="Status : Lost communication with CU 2: healing the loop (30 attempts) . . ."
shows_healing() {
  snapshot_widgets && [ "$(panel 0)" = "$healing" ] && [ "$(cells '#808080')" -eq 8 ] &&
    [ "$(icons | cut -d' ' -f3)" != green ] && [ "$(icons | cut -d' ' -f1)" != green ]
}
wait_for 120 shows_healing || fail "the loop being healed: $(seen_now)"
! in_log "SUA fail after" || fail "the window showed the healing only once it was over"
echo "CU 2 being healed: Rack A's cells grey, tabs '$(icons)' (${SECONDS} s)"
take_picture root "$out/lost-unit-healing.png"
echo "$out/lost-unit-healing.png"

# --- The healing given up.
partly="Status : Quellmark system partly inoperative: CU 2 not monitored . . ."
given_up() {
  snapshot_widgets && [ "$(panel 0)" = "$partly" ] && [ "$(icons)" = "red green grey" ] &&
    list_rows | grep -q '^Ctrl - 2 disabled @ [0-9][0-9]:[0-9][0-9]:[0-9][0-9]$'
}
wait_for 180 given_up || fail "the healing given up: $(seen_now)"
in_log "SUA fail after" || fail "the window said the unit disabled before the log did"
# The lost-communication notice (a box of the window's own) is closed with its OK.
if shown '^Warning'; then
  to_window '^Warning' key Return
  wait_for 30 gone '^Warning' || fail "the notice did not close"
fi
# Pass after pass: never "active", the unit's line with its time, the alert, Rack A read.
line=
for round in 1 2 3 4; do
  pause 1
  snapshot_widgets || fail "no picture of the windows"
  [ "$(panel 0)" = "$partly" ] || fail "round $round, the status bar: $(seen_now)"
  ! list_rows | grep -q 'is active' || fail "round $round, the list says active: $(seen_now)"
  now_line=$(list_rows | grep '^Ctrl - 2 disabled @ ' || true)
  [ -n "$now_line" ] && { [ -z "$line" ] || [ "$now_line" = "$line" ]; } || fail "round $round, the unit's line: $(seen_now)"
  line=$now_line
  alerts | grep -qx 'Control unit 2 not answering: its strings are not monitored' || fail "round $round, no alert: $(seen_now)"
  [ "$(icons)" = "red green grey" ] && [ "$(api_icons)" = "red green grey" ] ||
    fail "round $round, the tabs and the API: $(seen_now)"
  # The string shown (the scan's ohmic pass at the start chose one): Rack A's cells read, Rack B's grey.
  if query tabs TBatteryPageControl | grep -q ' tab 0\* '; then shown_cells=$(cells '#00ff00'); else shown_cells=$(cells '#808080'); fi
  [ "$shown_cells" -eq 8 ] || fail "round $round, the cells: $(seen_now)"
done
# Each string's cells, its tab chosen as the operator does: Rack A's read, Rack B's grey.
wait_for 30 show_string 0 || fail "Rack A's tab could not be clicked"
rack_a_read() { string_shown 0 && [ "$(cells '#00ff00')" -eq 8 ]; }
wait_for 30 rack_a_read || fail "Rack A's cells: $(seen_now)"
wait_for 30 show_string 1 || fail "Rack B's tab could not be clicked"
rack_b_grey() { string_shown 1 && [ "$(cells '#808080')" -eq 8 ]; }
wait_for 30 rack_b_grey || fail "Rack B's cells: $(seen_now)"
[ "$(api system | jq -r .alarmed)" = true ] || fail "the API's system is not alarmed"
# Each row of the list shows its line whole or cut with an ellipsis (the whole line on hover), the
# list and the alerts as wide as before.
mapfile -t drawn < <(drawn_rows)
mapfile -t whole < <(list_rows)
[ "${#drawn[@]}" -eq "${#whole[@]}" ] && [ "${#drawn[@]}" -gt 0 ] || fail "the rows: $(seen_now)"
for i in "${!drawn[@]}"; do
  [ "${drawn[i]}" = "${whole[i]}" ] || { [[ "${drawn[i]}" == *… ]] && [[ "${whole[i]}" == "${drawn[i]%…}"* ]]; } ||
    fail "a row drawn as '${drawn[i]}' for the line '${whole[i]}'"
done
[ "$(group_size grpAlerts)" = "$alerts_size" ] && [ "$(group_size grpSystemStatus)" = "$status_size" ] ||
  fail "the groups changed size: alerts $alerts_size -> $(group_size grpAlerts), status $status_size -> $(group_size grpSystemStatus)"
echo "CU 2 given up: '$(panel 0)', '$line', tabs and API 'red green grey' (${SECONDS} s)"
take_picture root "$out/lost-unit.png"
echo "$out/lost-unit.png"

# --- The unit answers again: the comms check takes Rack B back.
echo "clear" >&3
back() {
  snapshot_widgets && [ "$(panel 0)" = "$active" ] && [ "$(icons)" = "green green green" ] &&
    [ "$(api_icons)" = "green green green" ] && ! list_rows | grep -q '^Ctrl - 2 disabled' &&
    [ -z "$(alerts | grep 'Control unit 2')" ] && [ "$(cells '#00ff00')" -eq 8 ]
}
wait_for 180 back || fail "the unit back: $(seen_now)"
[ "$(api system | jq -r .alarmed)" = false ] || fail "the API's system is still alarmed"
echo "CU 2 back: active, every tab green, the line and the alert gone (${SECONDS} s)"
take_picture root "$out/unit-back.png"
echo "$out/unit-back.png"

terminate_program
echo "one of two units lost: the window says which, pass after pass, as the API does, and when it is back"
