#!/usr/bin/env bash
# End to end: an exception that leaves a window's event handler, in the window program on a virtual
# X server, with the operator's own input from xdotool. The fault is loaded into the program
# (testsupport/qt/HandlerThrower.cpp: F12 or a middle click raises out of a widget's handler); the
# rest is the program's. The System test (opened from the Diagnostics menu by keys) and its password
# window are shown modally, as the window whose handler raised in the field.
#
#   1. A middle click in the password window raises: the exception box comes up over it, the log
#      names the exception, and a mouse click on "continue application" closes the box; the
#      password window takes the typed password and opens the System test window; the program ends
#      on SIGTERM as usual.
#   2. In a second run, F12 in the System test window raises: Tab moves to "close application" and
#      Enter presses it (not the default "send bug report"): the program ends with exit code 1, its
#      report in "diagnostics.txt".
# Two runs: a second exception on the GUI thread while the first one's report is still being
# finished after "continue" is logged only (the reporter does not report within a report).
#
# usage: e2e_handler_exception.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR THROWER-LIBRARY
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4 thrower=$5

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
on_xvfb xdotool import convert -- "$@"
# An exception unwound through Qt's frames (built without clean-ups) leaves the event it was
# delivering behind: no leak check for these runs.
export ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0"
fail_details() { echo "--- report"; cat "$home/diagnostics.txt" 2>/dev/null || true; }

[ -f "$thrower" ] || fail "no fault library $thrower"
# The sample installation on the simulator without its automatic start: the System test is open
# to a program that does not scan.
mkdir -p "$home/dev"
start_simulator
sample_without_autostart

handler_line="Exception in a window's event handler - see diagnostics.txt for details."
# The exception box, by its title (the program's name), and the System test's password window.
box='^quellmark$'
password_name='^Enter diagnostics - engineers only$'
alive() { kill -0 "$app_pid" 2>/dev/null || fail "the program ended: $1"; }

# Starts the program with the fault and opens Diagnostics > System test (the menu bar's eighth
# menu, its first item) up to its password window, whose id it leaves in $password.
start_to_password() {
  start_window LD_PRELOAD="$thrower"
  to_window "$main_title" key --clearmodifiers alt+f Right Right Right Right Right Right Right Return
  await_window password "$password_name" || fail "no password window for the System test"
}
# Types the password into the password window; leaves the System test window's id in $diagnostics.
# After the exception of step 1 the window opens only once the exception's report is complete: the
# handler that raised (under the password window's loop) returns only then, and the report traces
# every thread, which took 60 to 90 s in the sanitizer build on loaded cores (a please-wait box
# shows meanwhile; the test waited 30 s).
enter_password() {
  to_window "$password_name" type --delay 20 quibfen
  to_window "$password_name" key Return
  await_window diagnostics '^Diagnostics$' 300 || fail "the password window did not open the System test"
}

# 1. A handler of the modal password window raises on a middle click.
start_to_password
focus "$password"
xdotool mousemove --window "$password" 30 30 click 2
await_window dialog "$box" || fail "no exception box after the handler raised"
# The box is mapped before its first paint: the screen is taken once the box shows its drawing.
wait_for 60 capture_drawn "$dialog" "$home/box.png" 8 || fail "the exception box was not drawn"
take_picture root "$build/ui-screens/exception-box-over-modal-window.png"
wait_for 60 logged_once "$handler_line" || fail "the log does not name the handler's exception"
[ "$(log_count '[runtime_error] middle-click handler failed (test fault)')" -eq 1 ] ||
  fail "the log does not give the exception's class and message"
# "continue application" heads the column of buttons at the box's right edge.
eval "$(xdotool getwindowgeometry --shell "$dialog")"
xdotool mousemove $((X + WIDTH - 40)) $((Y + 16)) click 1
wait_for 60 gone "$box" || fail "the click on \"continue application\" did not close the box"
alive "continue application"
shown '^Enter diagnostics - engineers only$' || fail "the password window went with the box"
# The program goes on: the password window takes the password and opens the System test.
enter_password
stop_program
grep -q '^exception message *: middle-click handler failed (test fault)' "$home/diagnostics.txt" ||
  fail "no report of the middle click's exception"

# 2. F12 in the System test window raises; Tab to "close application", Enter presses it.
rm -rf "$home/logfiles" "$home/diagnostics.txt"
start_to_password
enter_password
to_window '^Diagnostics$' key F12
await_window dialog "$box" || fail "no exception box after F12"
# From the focused "send bug report": save, show, continue, restart, close.
to_window "$box" key Tab Tab Tab Tab Tab Return
status=0
wait_exit "$app_pid" 180 || status=$?
app_pid=
[ "$status" -eq 1 ] || fail "Enter on \"close application\" ended the program with $status, not 1"
[ "$(log_count "$handler_line")" -eq 1 ] || fail "the log does not name the F12 handler's exception"
grep -q '^exception message *: F12 handler failed (test fault)' "$home/diagnostics.txt" ||
  fail "no report of the F12 handler's exception"
echo "PASS"
