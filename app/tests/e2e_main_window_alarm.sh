#!/usr/bin/env bash
# The main window as the operator meets it, on a virtual X server against the simulator, read
# through the picture of its windows the program writes (QUELLMARK_WIDGET_DUMP, app/tests/widget_tree.py) and
# through screenshots in <build>/ui-screens for a person to look at:
# - scanning: the status text "active", the battery and string tabs with a green status icon, the
#   name and the value;
# - a cell pushed over its limit through qmsim.cmd: both tabs turn to the red icon, the cell's
#   tooltip (the mouse over it, xdotool) gives its label and its voltage (main-window-alarm.png);
# - "System stop" from the menu (clicked with xdotool): the status text "stopped", the alert row
#   "Not Scanning" with the information icon, and no cell left in the measuring colour
#   (main-window-stopped.png);
# - the alert's "Start scanning" clicked, then control unit 1 silenced through qmsim.cmd: the status
#   text of a system wholly inoperative and the grey icon of the disabled string, shown by the
#   battery's tab as soon as by the string's (main-window-lost.png).
# The program then ends on SIGTERM.
#
# usage: e2e_main_window_alarm.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4
out=$build/ui-screens

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
on_xvfb xdotool import convert curl jq -- "$@"

# Reads a fresh picture of the windows.
tree() { snapshot_widgets && /usr/bin/python3 "$src/app/tests/widget_tree.py" "$widget_dump" "$@" 2>/dev/null; }
fail_details() { echo "--- widgets"; cat "$widget_dump" 2>/dev/null || true; }
# What a part of a control's drawing holds, as one line per drawing.
drawn() { tree drawn "$@" || true; }
status_text() { drawn TStatusBar:StatusBar "panel 0" | sed -n 's/^text "\(.*\)" colour=.*/\1/p'; }

# The sample installation on the simulator, all cells within their limits, scanning at start. Each
# attempt to heal the silenced unit's loop keeps the SUA rest and waits out the reply time-out: a
# fifth and half a second here (the simulator rests 50 ms and answers within milliseconds) rather
# than the sample's two seconds each, so that the loop is given up within seconds.
start_simulator_on_fd3
cp "$src/app/sample/batconfig.cfg" "$home/"
sed -e 's/^Default=.*/Default=500/' -e 's/^SUA=.*/SUA=200/' "$src/app/sample/quellmark.ini" >"$home/quellmark.ini"

start_window QUELLMARK_WIDGET_DUMP="$widget_dump"
wid=$main_wid
xdotool windowsize "$wid" 1200 900 || true
xdotool windowmove "$wid" 0 0 || true

# Scanning: the status text, and both tabs with the green icon, the bold name and the value.
active() { [ "$(status_text)" = "Status : Quellmark system is active . . ." ]; }
wait_for 180 active || fail "the status bar does not say the system is active: '$(status_text)'"
battery_tab() { drawn TQMSystemPageControl:SystemPageControl "tab 0 active"; }
string_tab() { drawn TBatteryPageControl "tab 0 active"; }
# The active tab's drawing: the status icon, then the name and the value (a number and its unit),
# both bold.
tab_shows() {  # tab-function icon
  local t
  t=$($1)
  grep -q "^icon $2 " <<<"$t" && [ "$(grep -c '^text "[^"]\+" bold' <<<"$t")" -eq 2 ] &&
    grep -qE '^text "[^"]*[0-9]\.[0-9]+ [AV]" bold' <<<"$t"
}
wait_for 180 tab_shows battery_tab status-green || fail "the battery tab: $(battery_tab)"
wait_for 120 tab_shows string_tab status-green || fail "the string tab: $(string_tab)"

# Block 5 (CU1 DCM2 channel 1) over its high limit of 13.8 V: both tabs turn red.
heat_cell_5
wait_for 180 tab_shows battery_tab status-red || fail "the battery tab did not turn red: $(battery_tab)"
wait_for 120 tab_shows string_tab status-red || fail "the string tab did not turn red: $(string_tab)"

# The cell's tooltip: its label and voltage in the tree, and shown under the mouse.
cell_hint() { tree widgets TCell_panel 5 | sed -n 's/.* hint="\([^"]*\)".*/\1/p'; }
hint_has_voltage() { grep -qE 'Voltage = 14\.[0-9]{3}V' <<<"$(cell_hint)"; }
wait_for 120 hint_has_voltage || fail "the cell's hint: '$(cell_hint)'"
read -r cx cy < <(tree centre TCell_panel 5) || fail "no cell 5 in the tree"
xdotool windowfocus --sync "$wid" 2>/dev/null || true
shown_tip() { tree tip | head -n 1; }
# The mouse comes to rest on the cell; the tooltip opens after Qt's pause (tried a few times).
tip_shown() { grep -qE 'Voltage = 14\.[0-9]{3}V' <<<"$(shown_tip)"; }
for _ in $(seq 10); do
  xdotool mousemove "$((cx - 20))" "$((cy - 20))" mousemove "$cx" "$cy"
  wait_for 10 tip_shown && break
done
tip_shown || fail "no tooltip with the cell's voltage under the mouse: '$(shown_tip)'"
# The picture: the red status squares of both tabs, the red cell, and the tooltip over it. While
# the voltage scan measures the cell's module the cell is drawn in the measuring colour for a
# moment, so the picture is taken again until the cell shows its alarm.
wait_for 60 capture_where root "$out/main-window-alarm.png" colour_at_least "#FF0000" 2000 ||
  fail "main-window-alarm.png: no red cell"
echo "$out/main-window-alarm.png"
shot=$home/main-window-alarm.png
colour_at_least "$shot" "#DC1414" 80 || fail "main-window-alarm.png: no red status icons"
read -r tx ty tw th < <(tree tip | sed -n 2p) || fail "the tooltip's place"
tip_colours=$(convert "$shot" -crop "${tw}x${th}+${tx}+${ty}" +repage -format '%k' info:)
[ "$tip_colours" -gt 2 ] || fail "main-window-alarm.png: the tooltip at ${tx},${ty} holds $tip_colours colours"

# "System stop" from the menu bar.
click() { xdotool mousemove "$1" "$2" click 1; }
read -r mx my < <(tree entry "Start/Stop") || fail "no Start/Stop menu in the tree"
click "$mx" "$my"
stop_entry() { tree entry "System stop" >/dev/null; }
wait_for 60 stop_entry || fail "the Start/Stop menu shows no enabled \"System stop\""
read -r sx sy < <(tree entry "System stop")
click "$sx" "$sy"
stopped() { [ "$(status_text)" = "Status : Quellmark system is stopped . . ." ]; }
wait_for 180 stopped || fail "the status bar does not say the system is stopped: '$(status_text)'"
alert_row() { drawn TAlertsView:AlertsPanel "row 0"; }
not_scanning() { grep -q '^text "Not Scanning"' <<<"$(alert_row)" && grep -q '^icon alert-info ' <<<"$(alert_row)"; }
wait_for 60 not_scanning || fail "no \"Not Scanning\" alert with its icon: $(alert_row)"
grep -q '^text "Start scanning"' <<<"$(alert_row)" || fail "the alert's action: $(alert_row)"
measuring=$(tree widgets TCell_panel | grep -c 'colour=#ffff00' || true)
[ "$measuring" -eq 0 ] || fail "$measuring cells stay in the measuring colour after the stop"
# The mouse away, the cell's tooltip goes before the picture is taken.
xdotool mousemove 5 5
no_tip() { [ -z "$(shown_tip)" ] && [ -s "$widget_dump" ]; }
wait_for 60 no_tip || fail "the tooltip stays with the mouse away: '$(shown_tip)'"
# The screen shows the stop once the window has painted it.
stopped_shot() { colour_absent "$1" "#FFFF00" && colour_at_least "$1" "#1E5AC8" 20; }
shot=$home/main-window-stopped.png
wait_for 60 capture_where root "$out/main-window-stopped.png" stopped_shot ||
  fail "main-window-stopped.png: yellow on $(colour_pixels "$shot" "#FFFF00") pixels (none expected), the information icon's blue on $(colour_pixels "$shot" "#1E5AC8") (20 at least)"
echo "$out/main-window-stopped.png"

# The alert's action starts scanning again; then control unit 1 stops answering. Once the program
# gives the loop up (30 attempts to heal it, a quarter of a minute), the string's tab turns grey and the
# status text says that every system is inoperative (main-window-lost.png).
read -r ax ay aw < <(tree widgets TAlertsView:AlertsPanel | sed -n 's/.* screen=\([0-9]*\),\([0-9]*\) size=\([0-9]*\),.*/\1 \2 \3/p') ||
  fail "no alerts view in the tree"
click "$((ax + aw - 45))" "$((ay + 8))"
wait_for 180 active || fail "the alert's action did not start scanning: '$(status_text)'"
no_alert() { [ -z "$(drawn TAlertsView:AlertsPanel "row 0")" ]; }
wait_for 60 no_alert || fail "the not-scanning alert stays: $(drawn TAlertsView:AlertsPanel "row 0")"
echo "fault CU1 * noreply" >&3
# The first picture with the string's tab grey shows its battery's tab (its only string) grey too.
seen() { /usr/bin/python3 "$src/app/tests/widget_tree.py" "$widget_dump" "$@" 2>/dev/null || true; }
string_grey() { snapshot_widgets && grep -q '^icon status-grey ' <<<"$(seen drawn TBatteryPageControl "tab 0 active")"; }
wait_for 300 string_grey || fail "the string tab after the lost loop: $(string_tab)"
grep -q '^icon status-grey ' <<<"$(seen drawn TQMSystemPageControl:SystemPageControl "tab 0 active")" ||
  fail "the string's tab is grey while its battery's tab shows: $(seen drawn TQMSystemPageControl:SystemPageControl "tab 0 active")"
inoperative() { [ "$(status_text)" = "Status : Quellmark stopped, all systems inoperative" ]; }
wait_for 400 inoperative || fail "the status bar after the lost loop: '$(status_text)'"
wait_for 60 tab_shows string_tab status-grey || fail "the string tab after the lost loop: $(string_tab)"
wait_for 60 capture_where root "$out/main-window-lost.png" colour_at_least "#8C8C8C" 80 ||
  fail "main-window-lost.png: no grey status icon"
echo "$out/main-window-lost.png"

terminate_program
echo "main window: tabs, tooltip, alert and status as the operator sees them"
