#!/usr/bin/env bash
# End to end: the switches of the command line, through the program's own start, on the sample
# installation whose DCM 4 reports itself an ATEX DCM (the simulator's ability "A"), which rests
# 120 s between its ohmic reads:
#   1. Without a switch the ohmic pass of the start-up rests before the DCM's second read (the log's
#      "Delaying ... as ATEX DCM" line).
#   2. With "/FASTZSCAN" (any letter case) the same pass runs to its end without a rest: not one
#      such line.
#   3. "/debug" is accepted and changes nothing (the log's times keep their whole seconds).
#   4. An argument the program does not know, "min" without its '/' or '-' among them, is named
#      before the usage line, and the program ends with exit code 2, also after "--version". A port
#      option takes a whole number from 1 to 65535 (the data-manager server's also 0, a free port):
#      any other text, a number out of range, another switch or nothing after it gets a line naming
#      the option and exit code 2, before anything starts.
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

# 4. Arguments the program does not know, and ports that are none. Each run gets a minute: one
# that takes an argument it should refuse starts (on the window, for "--dm-port --headless") and is
# ended.
usage="usage: quellmark [--headless] [--version] [-min] [/debug] [/FASTZSCAN] [--dm-port PORT] [--modbus-port PORT] [--udp-port PORT]"
dir=$(side_folder arguments)
# Runs the program with the arguments given; its exit status in $status (124: it did not end), what
# it said in $said.
run_with() {
  QUELLMARK_HOME=$dir "$qm" "$@" >"$dir/said.txt" 2>&1 &
  local pid=$!
  status=0
  wait_exit "$pid" 60 || status=$?
  if [ "$status" -eq 124 ]; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  said=$(cat "$dir/said.txt")
}
for argument in min /FASTZSCANS --debug /min/; do
  run_with --headless "$argument"
  [ "$status" -eq 2 ] || fail "\"$argument\": ended with $status: $said"
  [ "$said" = "quellmark: unknown argument \"$argument\""$'\n'"$usage" ] || fail "\"$argument\": said '$said'"
done
run_with --version --nonsense
[ "$status" -eq 2 ] && [ "$said" = "quellmark: unknown argument \"--nonsense\""$'\n'"$usage" ] ||
  fail "--version --nonsense: ended with $status: $said"
dm_range="a port number from 0 to 65535 (0: a free port)"
range="a port number from 1 to 65535"
# The arguments (separated by '|'), then the line that refuses them.
while IFS='|' read -r -a arguments; do
  expected=${arguments[-1]}
  unset 'arguments[-1]'
  run_with "${arguments[@]}"
  what="$(printf '"%s" ' "${arguments[@]}")"
  [ "$status" -eq 2 ] || fail "$what: ended with $status: $said"
  [ "$said" = "$expected"$'\n'"$usage" ] || fail "$what: said '$said'"
done <<TABLE
--headless|--dm-port|abc|quellmark: --dm-port takes $dm_range, not "abc"
--headless|--dm-port||quellmark: --dm-port takes $dm_range, not ""
--headless|--dm-port|58339junk|quellmark: --dm-port takes $dm_range, not "58339junk"
--headless|--dm-port| 58339|quellmark: --dm-port takes $dm_range, not " 58339"
--headless|--dm-port|+58339|quellmark: --dm-port takes $dm_range, not "+58339"
--headless|--dm-port|4294967297|quellmark: --dm-port takes $dm_range, not "4294967297"
--headless|--dm-port|65536|quellmark: --dm-port takes $dm_range, not "65536"
--headless|--dm-port|-min|quellmark: --dm-port takes $dm_range, not "-min"
--dm-port|--headless|quellmark: --dm-port takes $dm_range, not "--headless"
--headless|--modbus-port|0|quellmark: --modbus-port takes $range, not "0"
--headless|--modbus-port|0x1f6|quellmark: --modbus-port takes $range, not "0x1f6"
--headless|--udp-port|-1|quellmark: --udp-port takes $range, not "-1"
--headless|--udp-port|quellmark: --udp-port takes $range; nothing follows it
TABLE
# Good ports with "--version": the version, and nothing started.
run_with --dm-port 0 --modbus-port 65535 --udp-port 1 --version
[ "$status" -eq 0 ] && [[ $said =~ ^Quellmark\ [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
  fail "good ports with --version: ended with $status: $said"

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
