#!/usr/bin/env bash
# End to end: the window program sleeps when nothing changes on its screen. The real window from
# the program's own start on a virtual X server, on the sample installation with no client and no
# central server, first with scanning off, then scanning the simulator: over 10 s, counted by
# scripts/idle-wakeups from the voluntary context switches of each thread, no thread wakes more
# than once a second with scanning off (while the screen, grabbed before and after, does not
# change), nor, while it scans, more often than the changes it shows ask for (the notices of a pass
# are taken together four times a second; the scan thread is exempt, its wake-ups are the link's).
# A window that repaints on a timer, or a timer that polls, wakes ten to a hundred times a second
# (its painting threads with it), whatever the machine's speed. The figures of each thread are
# printed; the screen of each spell is written to <build>/ui-screens for a person to look at.
#
# usage: e2e_window_idle.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4
out=$build/ui-screens

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
on_xvfb xdotool import convert compare identify curl jq -- "$@"
fail_details() { echo "--- simulator"; tail -20 "$home/qmsim.log" 2>/dev/null || true; }

# Wake-ups a second that a thread may have at most while nothing changes on the screen: once, the
# main window's timer of the connection's state, due every second. A window that repaints on a timer
# wakes its main thread and Qt's painting threads ("Thread (pooled)", the raster engine's helpers
# for large fills) five to twenty-five times a second.
bound=1
# Scanning: the messages of each pass (the status list's lines, the tabs' values after the currents
# are read, which the scan thread waits for), its notices taken together at most four times a
# second, and the repaints of what they changed: some thirty a second on the simulator's constant
# voltage scanning, whose passes follow each other as fast as the link goes. A window that repaints
# the whole page control at every notice wakes its painting threads 200 to 300 times a second.
scanning_bound=100
scanning_threads='^ScanThread$'

# The screen as a picture in $home/$1.
grab() { import -window root "$home/$1" 2>/dev/null; }
# Whether the screen now is the picture $home/$1, pixel for pixel.
same_screen() {
  grab now.png || return 1
  [ "$(compare -metric AE "$home/$1" "$home/now.png" null: 2>&1)" = 0 ]
}
# Whether the screen stays the same over a second and a half of grabs (the start's last repaints are
# over): leaves it in $home/still.png.
screen_still() {
  grab still.png || return 1
  local i
  for i in 1 2 3; do
    pause 0.5
    same_screen still.png || return 1
  done
}

# Counts the wake-ups of every thread for 10 s and fails for each thread that woke more often than
# $1 times a second whose name does not match $2 (an extended regular expression; empty: none is
# exempt). A timer due every second is due 10 or 11 times in 10 s, as its ticks fall: one wake-up
# more than the bound times the while is the timer's phase, not a faster timer.
quiet_threads() {
  local limit=$1 exempt=$2 table seconds over
  table=$("$src/scripts/idle-wakeups" "$app_pid" 10) || fail "the program ended while it was measured"
  echo "$table" | awk -F'\t' '{ printf "  %-16s %-8s %6s voluntary %6s involuntary %7s a second\n", $1, $2, $3, $4, $5 }'
  seconds=$(awk -F'\t' '$1 == "seconds" { print $2 }' <<<"$table")
  over=$(awk -F'\t' -v bound="$limit" -v seconds="$seconds" -v exempt="$exempt" \
    '$1 != "seconds" && (exempt == "" || $1 !~ exempt) && $3 > bound * seconds + 1 { printf "%s %s (%s a second) ", $1, $2, $5 }' <<<"$table")
  [ -z "$over" ] || fail "threads that woke more often than what the screen shows asks for: $over"
}

# 1. Scanning off: nothing changes on the screen.
sample_without_autostart
start_window
xdotool windowsize "$main_wid" 1200 900 || true
wait_for 120 screen_still || fail "the screen does not settle after the start: $(last_seen)"
echo "scanning off:"
quiet_threads "$bound" ""
same_screen still.png || fail "the screen changed while it was measured (nothing should have)"
take_picture "$main_wid" "$out/window-idle.png"
terminate_program

# 2. Scanning the simulator, every cell within its limits.
start_simulator
cp "$src/app/sample/batconfig.cfg" "$src/app/sample/quellmark.ini" "$home/"
rm -rf "$home/logfiles" "$home/out.txt"  # the servers this start announces (dm_port reads the first)
start_window
xdotool windowsize "$main_wid" 1200 900 || true
scanning() { [ "$(curl -s --max-time "$(scaled 30)" "http://127.0.0.1:$(dm_port)/api/v1/system" | jq -r '.scanning' 2>/dev/null)" = true ]; }
wait_for 180 scanning || fail "the window program does not scan: $(last_seen)"
# The cells painted (lime) before the count: the first pass is over.
painted() { colour_at_least "$1" "#00FF00" 2000; }
wait_for 180 capture_where "$main_wid" "$out/window-scanning.png" painted || fail "no cell painted: $(last_seen)"
echo "scanning:"
quiet_threads "$scanning_bound" "$scanning_threads"
terminate_program
echo "PASS"
