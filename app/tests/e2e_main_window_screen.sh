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

start_window
wid=$main_wid
scanning() { [ "$(curl -s --max-time "$(scaled 30)" "http://127.0.0.1:$(dm_port)/api/v1/system" | jq -r '.scanning' 2>/dev/null)" = true ]; }
wait_for 180 scanning || fail "the window program does not scan"
xdotool windowsize "$wid" 1200 900 || true
# A pass over the sixteen cells paints them: lime, and the hot cell red.
painted() { more_colours_than "$1" 8 && colour_at_least "$1" "#00FF00" 2000 && colour_at_least "$1" "#FF0000" 200; }
wait_for 180 capture_where "$wid" "$out/main-window.png" painted ||
  fail "main-window.png: $(colour_count "$home/main-window.png") colours, lime on $(colour_pixels "$home/main-window.png" "#00FF00") pixels, red on $(colour_pixels "$home/main-window.png" "#FF0000")"
echo "$out/main-window.png"

terminate_program
echo "main window shown while scanning"
