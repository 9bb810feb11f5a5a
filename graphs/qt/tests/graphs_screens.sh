#!/usr/bin/env bash
# Screenshots of the graph windows for a person to look at, with pixel checks: each scene of the
# helper runs under a virtual X server, ImageMagick's import captures its window, convert counts
# the colours that must be there, and the picture goes to <build>/ui-screens/<scene>.png.
# Usage: graphs_screens.sh <graphs_screens_helper> <build folder>
set -euo pipefail
helper=$1
out=$2/ui-screens
# shellcheck source=../../../testsupport/script_common.sh
source "$QM_SOURCE_DIR/testsupport/script_common.sh"

if [ "${GRAPHS_SCREENS_INNER:-}" != 1 ]; then
  for tool in xvfb-run import convert xwininfo; do
    command -v "$tool" >/dev/null || { echo "$tool not found (scripts/install-deps installs it)"; exit 1; }
  done
  mkdir -p "$out"
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  export QUELLMARK_HOME=$home GRAPHS_SCREENS_INNER=1 QT_QPA_PLATFORM=xcb
  # Not exec: the trap removes the folder after the inner run.
  status=0
  "$QM_SOURCE_DIR/testsupport/xvfb-run" "$0" "$@" || status=$?
  exit "$status"
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# The pictures are taken and checked here, then published.
shots=$QUELLMARK_HOME/shots
mkdir -p "$shots"

# Runs the helper on a scene, waits for its "ready <window id>" line (the window is drawn and the X
# server has its pixels) and captures the window into $shots/<scene>.png.
capture() {
  local scene=$1 fifo pid line wid
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  "$helper" "$scene" >"$fifo" &
  pid=$!
  exec 3<"$fifo"
  rm -f "$fifo"
  if ! read -r -t "$(scaled 120)" line <&3 || [[ $line != ready* ]]; then
    exec 3<&-
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    fail "$scene: the helper did not show its window"
    return
  fi
  wid=${line#ready }
  xwininfo -id "$wid" >/dev/null || fail "$scene: window $wid not found"
  import -window "$wid" "$shots/$scene.png" || fail "$scene: no picture of window $wid"
  exec 3<&-
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

expect_colour() {  # picture colour minimum
  colour_at_least "$1" "$2" "$3" || fail "$(basename "$1"): $2 on $(colour_pixels "$1" "$2") pixels, at least $3 expected"
}

scenes=(cell-graph alarm-graph history-lines history-bars history-empty history-day history-day-bars history-one-day
  history-two-days)
for scene in "${scenes[@]}"; do
  capture "$scene"
done

# The cell graph's voltage bars in pure blue (its ohmic bars yellow); the alarm graph's low limits
# blue and its high limits yellow.
expect_colour "$shots/cell-graph.png" "#0000FF" 5000
expect_colour "$shots/cell-graph.png" "#FFFF00" 2000
expect_colour "$shots/alarm-graph.png" "#0000FF" 5000
expect_colour "$shots/alarm-graph.png" "#FFFF00" 5000
# The history viewer's voltages in pure blue, as lines and still as bars.
expect_colour "$shots/history-lines.png" "#0000FF" 500
expect_colour "$shots/history-bars.png" "#0000FF" 5000

# The viewer on a day at one-second steps: the five cells' voltages as lines across the plot, and
# as bars.
expect_colour "$shots/history-day.png" "#0000FF" 1000
expect_colour "$shots/history-day-bars.png" "#0000FF" 5000

# One day of history: the first cell's voltage a blue dot (a line of one point showed nothing);
# two days: a blue line.
expect_colour "$shots/history-one-day.png" "#0000FF" 12
expect_colour "$shots/history-two-days.png" "#0000FF" 200

# The empty history viewer: a white chart without a line of any series colour.
expect_colour "$shots/history-empty.png" "#FFFFFF" 100000
for colour in "#0000FF" "#FFA500" "#008000" "#FF0000" "#FF00FF"; do
  n=$(colour_pixels "$shots/history-empty.png" "$colour")
  [ -n "$n" ] && [ "$n" -lt 50 ] || fail "history-empty.png: $colour on '$n' pixels"
done

for scene in "${scenes[@]}"; do
  [ ! -s "$shots/$scene.png" ] || { publish_picture "$shots/$scene.png" "$out/$scene.png"; echo "$out/$scene.png"; }
done
[ "$failures" -eq 0 ] || exit 1
echo "screens checked"
