#!/usr/bin/env bash
# End to end: the switches of the command line, through the program's own start, on the sample
# installation whose DCM 4 reports itself an ATEX DCM (the simulator's ability "A"), which rests
# 120 s between its ohmic reads:
#   1. Without a switch the ohmic pass of the start-up rests before the DCM's second read (the log's
#      "Delaying ... as ATEX DCM" line).
#   2. With "/FASTZSCAN" (any letter case) the same pass runs to its end without a rest: not one
#      such line.
#   3. "/debug" is accepted and changes nothing (the log's times keep their whole seconds).
#   4. An argument the program does not know, "min" without its '/' or '-' among them, gets the
#      usage line and exit code 2.
#   5. The window program started with "-MIN" shows its main window minimised after the first show:
#      the program's picture of its windows gives the state, X the window's initial state.
# The headless runs end on SIGINT with 0, the window program on SIGTERM.
#
# usage: e2e_command_line.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
on_xvfb xdotool xprop -- "$@"
fail_details() { echo "--- widgets"; cat "$widget_dump" 2>/dev/null || true; }

start_simulator_on_fd3
echo "set CU1.DCM4 Options=ZVTRA" >&3
wait_for 30 grep -q '^ok' "$home/qmsim.log" || fail "the simulator refused the ATEX ability"
cp "$src/app/sample/batconfig.cfg" "$src/app/sample/quellmark.ini" "$home/"

# How many lines of the log of folder $1 hold the text $2.
log_lines() { cat "$1"/logfiles/*.log 2>/dev/null | grep -cF -- "$2" || true; }
delaying="as ATEX DCM last polled"
# Starts the headless program on a folder of its own ($dir) with the arguments given.
start_headless_in() {
  dir=$(side_folder "$1")
  shift
  QUELLMARK_HOME=$dir "$qm" --headless --dm-port 0 "$@" >"$dir/out.txt" 2>&1 &
  app_pid=$!
  started() { [ "$(log_lines "$dir" "Data-manager server: ")" -gt 0 ]; }
  wait_for 120 started || fail "$1: the program did not start: $(cat "$dir/out.txt")"
}
atex_found() { [ "$(log_lines "$dir" "ATEX DCM unit detected")" -gt 0 ]; }

# 1. The rest of the ATEX DCM, as the program takes it without a switch.
start_headless_in plain
wait_for 120 atex_found || fail "plain: the start-up did not find the ATEX DCM"
rests() { [ "$(log_lines "$dir" "$delaying")" -gt 0 ]; }
wait_for 180 rests || fail "plain: the ATEX DCM did not rest before its next ohmic read"
stop_program

# 2. "/FASTZSCAN": the start-up's ohmic pass reads every cell of the ATEX DCM one after the other.
start_headless_in fast /FastZScan
wait_for 120 atex_found || fail "fast: the start-up did not find the ATEX DCM"
ohmic_done() { [ "$(log_lines "$dir" "system ohmic-value finished")" -gt 0 ]; }
wait_for 300 ohmic_done || fail "fast: the ohmic pass did not end"
[ "$(log_lines "$dir" "$delaying")" -eq 0 ] || fail "fast: the ATEX DCM rested: $(grep -hF "$delaying" "$dir"/logfiles/*.log)"
stop_program

# 3. "/debug": accepted; the log stays as it is without it (no milliseconds in its times).
start_headless_in debug /Debug
stop_program
grep -qE '^[0-9]{2}:[0-9]{2}:[0-9]{2}[^.0-9]' "$dir"/logfiles/*.log || fail "debug: no log line with a time"
grep -qE '^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]' "$dir"/logfiles/*.log &&
  fail "debug: the log has times with milliseconds: $(head -n 3 "$dir"/logfiles/*.log)"

# 4. Arguments the program does not know.
usage="usage: quellmark [--headless] [--version] [-min] [/debug] [/FASTZSCAN] [--dm-port PORT] [--modbus-port PORT] [--udp-port PORT]"
for argument in min /FASTZSCANS --debug /min/; do
  status=0
  said=$(QUELLMARK_HOME=$home "$qm" --headless "$argument" 2>&1) || status=$?
  [ "$status" -eq 2 ] || fail "\"$argument\": ended with $status: $said"
  [ "$said" = "$usage" ] || fail "\"$argument\": said '$said'"
done

# 5. "-MIN": the main window minimised after its first show.
# (The window needs no scan: its start does not wait for the loop.)
sed -i -e 's/^Auto start=.*/Auto start=0/' "$home/quellmark.ini"
start_window --arg -MIN QUELLMARK_WIDGET_DUMP="$widget_dump"
main_line() { snapshot_widgets && grep -E '^[^ ].* title="Quellmark - Battery monitoring system' "$widget_dump"; }
minimised() { grep -q ' state=minimised ' <<<"$(main_line)"; }
wait_for 60 minimised || fail "the main window is not minimised: $(main_line)"
iconic() { xprop -id "$main_wid" WM_HINTS | grep -q 'Initial state is Iconic'; }
iconic || fail "X was not told to show the window as an icon: $(xprop -id "$main_wid" WM_HINTS)"
terminate_program
echo "PASS"
