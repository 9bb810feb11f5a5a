#!/usr/bin/env bash
# The main window on a virtual X server against the simulator with one cell over its limit:
# xdotool finds it by its title, and once the program scans, ImageMagick's import writes it to
# <build>/ui-screens/main-window.png for a person to look at (lime cells, a red one). The program
# then ends on SIGTERM.
#
# usage: e2e_main_window_screen.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4
out=$build/ui-screens

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
on_xvfb xdotool import convert identify curl jq -- "$@"

start_sample_with_hot_cell

rm -f "$out/main-window.png"
start_window
wid=$main_wid
scanning() { [ "$(curl -s --max-time 10 "http://127.0.0.1:$(dm_port)/api/v1/system" | jq -r '.scanning' 2>/dev/null)" = true ]; }
wait_for 120 scanning || fail "the window program does not scan"
# A pass over the sixteen cells paints them.
sleep 8
xdotool windowsize "$wid" 1200 900 || true
sleep 2
import -window "$wid" "$out/main-window.png"
echo "$out/main-window.png"
colours=$(convert "$out/main-window.png" -format '%k' info:)
[ "$colours" -gt 8 ] || fail "main-window.png has $colours colours"

terminate_program
echo "main window shown while scanning"
