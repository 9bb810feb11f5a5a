#!/usr/bin/env bash
# Screenshots of the graph windows for a person to look at, with pixel checks: each scene of the
# helper runs under a virtual X server, ImageMagick's import captures its window into
# <build>/ui-screens/<scene>.png, and convert counts the colours that must be there.
# Usage: graphs_screens.sh <graphs_screens_helper> <build folder>
set -euo pipefail
helper=$1
out=$2/ui-screens

if [ "${GRAPHS_SCREENS_INNER:-}" != 1 ]; then
  for tool in xvfb-run import convert xwininfo; do
    command -v "$tool" >/dev/null || { echo "$tool not found (scripts/install-deps installs it)"; exit 1; }
  done
  mkdir -p "$out"
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  export QUELLMARK_HOME=$home GRAPHS_SCREENS_INNER=1 QT_QPA_PLATFORM=xcb
  exec "$QM_SOURCE_DIR/testsupport/xvfb-run" "$0" "$@"
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Runs the helper on a scene, waits for its "ready <window id>" line and captures the window.
capture() {
  local scene=$1 fifo pid line wid
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  "$helper" "$scene" >"$fifo" &
  pid=$!
  exec 3<"$fifo"
  rm -f "$fifo"
  if ! read -r -t 60 line <&3 || [[ $line != ready* ]]; then
    exec 3<&-
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    fail "$scene: the helper did not show its window"
    return
  fi
  wid=${line#ready }
  xwininfo -id "$wid" >/dev/null || fail "$scene: window $wid not found"
  import -window "$wid" "$out/$scene.png"
  exec 3<&-
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$out/$scene.png"
}

# Pixels of exactly one colour (#RRGGBB) in a picture.
count() {
  convert "$1" -fill black +opaque "$2" -fill white -opaque "$2" -format '%[fx:round(mean*w*h)]' info:
}
expect_colour() {  # picture colour minimum
  local n
  n=$(count "$1" "$2")
  [ "$n" -ge "$3" ] || fail "$(basename "$1"): $2 on $n pixels, at least $3 expected"
}

for scene in cell-graph alarm-graph history-lines history-bars history-empty; do
  rm -f "$out/$scene.png"
  capture "$scene"
done

# The cell graph's voltage bars in pure blue (its ohmic bars yellow); the alarm graph's low limits
# blue and its high limits yellow.
expect_colour "$out/cell-graph.png" "#0000FF" 5000
expect_colour "$out/cell-graph.png" "#FFFF00" 2000
expect_colour "$out/alarm-graph.png" "#0000FF" 5000
expect_colour "$out/alarm-graph.png" "#FFFF00" 5000
# The history viewer's voltages in pure blue, as lines and still as bars.
expect_colour "$out/history-lines.png" "#0000FF" 500
expect_colour "$out/history-bars.png" "#0000FF" 5000

# The empty history viewer: a white chart without a line of any series colour.
expect_colour "$out/history-empty.png" "#FFFFFF" 100000
for colour in "#0000FF" "#FFA500" "#008000" "#FF0000" "#FF00FF"; do
  n=$(count "$out/history-empty.png" "$colour")
  [ "$n" -lt 50 ] || fail "history-empty.png: $colour on $n pixels"
done

[ "$failures" -eq 0 ] || exit 1
echo "screens checked"
