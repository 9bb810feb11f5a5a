#!/usr/bin/env bash
# A lost loop as the operator reads it, on a virtual X server against the simulator: the program's
# picture of its windows (QUELLMARK_WIDGET_DUMP, app/tests/widget_tree.py), the REST API (curl, jq)
# and screenshots in <build>/ui-screens. The wall clock (libfaketime) and the program's ticks
# (QUELLMARK_TICK_RATE), which time the comms checks, run twenty times as fast, so that the comms
# check that takes a lost string back comes within seconds.
# - scanning: the status bar and the first line of the status list say "active", the running
#   animation shows;
# - control unit 1 silenced (`fault CU1 * noreply`): the string's tab turns grey and, in the same
#   picture, so does its battery's (the battery's only string); once every string is lost the status
#   bar and the status list say "Quellmark stopped, all systems inoperative" and the animation is
#   gone, while the REST API reports the scan going on and the battery "disabled" (lost-loop.png);
# - `clear`: once the string is back the notices close, the status bar and the list say "active"
#   again, the animation shows, both tabs are green and the REST API says "ok" (loop-back.png).
# The program then ends on SIGTERM.
#
# usage: e2e_lost_loop.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4
out=$build/ui-screens

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_faketime
on_xvfb xdotool import convert curl jq -- "$@"

# Queries on the last picture of the windows (snapshot_widgets takes a new one).
query() { /usr/bin/python3 "$src/app/tests/widget_tree.py" "$widget_dump" "$@" 2>/dev/null || true; }
fail_details() { echo "--- widgets"; cat "$widget_dump" 2>/dev/null || true; }
status_bar() { query drawn TStatusBar:StatusBar "panel 0" | sed -n 's/^text "\(.*\)" colour=.*/\1/p'; }
status_line() { list_rows | head -n 1; }
animation_shown() { [ -n "$(query widgets TImage:imRunning)" ]; }
battery_icon() { query drawn TQMSystemPageControl:SystemPageControl "tab 0 active" | sed -n 's/^icon \([^ ]*\) .*/\1/p'; }
string_icon() { query drawn TBatteryPageControl "tab 0 active" | sed -n 's/^icon \([^ ]*\) .*/\1/p'; }
api() { curl -s --max-time 10 "http://127.0.0.1:$(dm_port)/api/v1/$1"; }
# One picture in which the status bar, the status list and the animation all show $1 ("shown" or
# "gone" for the animation, $2).
status_everywhere() {
  snapshot_widgets || return 1
  [ "$(status_bar)" = "Status : $1" ] && [ "$(status_line)" = "Status : $1" ] || return 1
  if [ "$2" = shown ]; then animation_shown; else ! animation_shown; fi
}
shown_now() { echo "status bar '$(status_bar)', first line '$(status_line)', animation $(animation_shown && echo shown || echo gone)"; }

start_simulator_on_fd3
cp "$src/app/sample/batconfig.cfg" "$home/"
# Short SUA time-outs: the repair's thirty attempts take seconds.
sed -e 's/^SUA=.*/SUA=200/' "$src/app/sample/quellmark.ini" >"$home/quellmark.ini"
start_window QUELLMARK_WIDGET_DUMP="$widget_dump" FAKETIME="+0 x20" FAKETIME_DONT_FAKE_MONOTONIC=1 QUELLMARK_TICK_RATE=20 LD_PRELOAD=$lib
xdotool windowsize "$main_wid" 1200 900 || true
xdotool windowmove "$main_wid" 0 0 || true

active="Quellmark system is active . . ."
tabs_green() { snapshot_widgets && [ "$(string_icon) $(battery_icon)" = "status-green status-green" ]; }
wait_for 120 status_everywhere "$active" shown || fail "scanning: $(shown_now)"
wait_for 60 tabs_green || fail "scanning: the tabs show $(string_icon) and $(battery_icon)"
echo "scanning: active everywhere, green tabs (${SECONDS} s)"

# Control unit 1 (the whole loop of the sample) stops answering. The first picture with the
# string's tab grey shows its battery's tab grey too.
echo "fault CU1 * noreply" >&3
string_grey() { snapshot_widgets && [ "$(string_icon)" = status-grey ]; }
wait_for 150 string_grey || fail "the string's tab did not turn grey: $(string_icon)"
[ "$(battery_icon)" = status-grey ] || fail "the string's tab is grey while its battery's tab shows $(battery_icon)"
echo "the string lost: both tabs grey (${SECONDS} s)"

lost="Quellmark stopped, all systems inoperative"
wait_for 60 status_everywhere "$lost" gone || fail "the lost loop: $(shown_now)"
[ "$(api system | jq -r '.scanning, .batteries[0].status' | tr '\n' ' ')" = "true disabled " ] ||
  fail "the lost loop in the REST API: $(api system | jq -c '{scanning, status: .batteries[0].status}')"
# The passes over the lost loop keep it so (each starts the status list again).
for _ in 1 2 3; do
  pause 1
  status_everywhere "$lost" gone || fail "the lost loop, later: $(shown_now)"
done
echo "the loop lost: inoperative everywhere (${SECONDS} s)"
take_picture root "$out/lost-loop.png"
echo "$out/lost-loop.png"

# The unit answers again; the comms check takes the string back.
echo "clear" >&3
back() { status_everywhere "$active" shown && [ "$(string_icon) $(battery_icon)" = "status-green status-green" ]; }
wait_for 120 back || fail "the loop back: $(shown_now), tabs $(string_icon) $(battery_icon)"
[ "$(api system | jq -r '.scanning, .batteries[0].status' | tr '\n' ' ')" = "true ok " ] ||
  fail "the loop back in the REST API: $(api system | jq -c '{scanning, status: .batteries[0].status}')"
wait_for 30 gone '^Warning' || fail "a lost-loop notice stays open after the loop came back"
snapshot_widgets || fail "no picture of the windows"
take_picture root "$out/loop-back.png"
echo "$out/loop-back.png"

terminate_program
echo "a lost loop: status bar, status list, animation and tabs agree, during the loss and after it"
