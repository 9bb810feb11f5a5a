#!/usr/bin/env bash
# End to end: the system test (diagnostics window) of the window program on a virtual X server, as
# an engineer uses it. xdotool opens "Diagnostics" > "System test" with the keyboard, types the
# settings password, types "abc" into the control unit field and clicks RVU: the program says which
# field takes what (its box answered through QUELLMARK_DIALOG_SCRIPT, which writes it to standard
# error), and the simulator receives no frame. Mended to 1, RVU goes out. "File" > "Close" then
# closes the window, and the program ends on SIGTERM with exit code 0. The window after the refusal
# is written to <build>/ui-screens/system-test-refused.png for a person to look at.
#
# usage: e2e_system_test.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4
out=$build/ui-screens

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
on_xvfb xdotool xwininfo import convert -- "$@"
fail_details() { echo "--- simulator"; cat "$home/qmsim.log" 2>/dev/null || true; }

# The sample installation without its automatic start, qmsim on dev/COM2 reading commands from fd 3;
# every other port leads nowhere.
start_simulator_on_fd3
other_ports_lead_nowhere
sample_without_autostart

start_window

# Menus are driven with keys at a person's pace; a key that reaches a menu before it is shown is
# lost, so a try whose window does not come is closed with Escape and made again.
# "Diagnostics" (two to the left of "File", past "Help") > "System test", then the password.
password=
for _ in 1 2 3 4 5; do
  to_window "$main_title" key --clearmodifiers --delay 250 alt+f Left Left Return
  await_window password "^Enter diagnostics - engineers only$" 30 && break
  xdotool key --delay 100 Escape Escape Escape
done
[ -n "$password" ] || fail "no password window after five tries"
# Typed where the focus is, as a person types (keys sent to a window by id are synthetic, and the
# Return's release of such a key reaches the next window's menu).
to_window "^Enter diagnostics - engineers only$" type --delay 20 quibfen
to_window "^Enter diagnostics - engineers only$" key Return
await_window diag "^Diagnostics$" || fail "no window \"Diagnostics\" within $(scaled 120) s"
count_frames
start=$received

# The window's client area is 800 x 640 below its menu bar: the control unit field's centre is at
# (240, 50) in it, RVU's at (355, 291).
click() { click_client "$diag" "$1" "$2" 640; }

message="CONTROL UNIT The value you just entered (abc) is not a whole number from 1 to 32. -> OK"
click 240 50
to_window "^Diagnostics$" key --clearmodifiers ctrl+a
to_window "^Diagnostics$" type --delay 20 abc
click 355 291
wait_for 120 said_once "$message" || fail "no message naming the control unit field"
kill -0 "$app_pid" 2>/dev/null || fail "the program ended"
count_frames
[ "$received" -eq "$start" ] || fail "a frame went out for control unit \"abc\""
grep -q 'An error occurred in the application' "$home/out.txt" && fail "an exception left the handler"

# The window as the engineer sees it now: the refused text selected in its field.
wait_for 120 capture_drawn "$diag" "$out/system-test-refused.png" 8 || fail "system-test-refused.png is no picture of the window"
echo "$out/system-test-refused.png"

# Mended, the same window sends RVU.
click 240 50
to_window "^Diagnostics$" key --clearmodifiers ctrl+a
to_window "^Diagnostics$" type --delay 20 1
click 355 291
sent() {
  count_frames
  [ "$received" -gt "$start" ]
}
wait_for 120 sent || fail "RVU did not go out after the field was mended"
[ "$(said "$message")" -eq 1 ] || fail "the mended field was refused"

# "File" > "Close": the menu is clicked open, shown as a window of its own, and its one item chosen
# with the keys (Escape would close the window by itself, so a lost key is followed by another
# click on "File").
viewable=$(viewable_windows)
for _ in 1 2 3 4 5; do
  menu_opened_since "$viewable" 0 || xdotool mousemove --window "$diag" 20 $(($(menu_bar_height "$diag" 640) / 2)) click 1
  menu_opened_since "$viewable" || continue
  xdotool key --clearmodifiers --delay 250 Down Return
  wait_for 30 gone "^Diagnostics$" && break
done
gone "^Diagnostics$" || fail "\"File\" > \"Close\" left the window open"

terminate_program
echo "the system test refused \"abc\", sent RVU for 1 and closed from its File menu"
