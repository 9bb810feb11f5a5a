#!/usr/bin/env bash
# Screenshots of the operator interface for a person to look at, with pixel checks: each scene of
# the helper runs under a virtual X server, ImageMagick's import captures its window, convert
# counts the colours that must (not) be there, and the picture goes to
# <build>/ui-screens/<scene>.png.
# Usage: ui_screens.sh <ui_screens_helper> <build folder>
set -euo pipefail
helper=$1
out=$2/ui-screens
# shellcheck source=../../../testsupport/script_common.sh
source "$QM_SOURCE_DIR/testsupport/script_common.sh"

if [ "${UI_SCREENS_INNER:-}" != 1 ]; then
  for tool in xvfb-run import convert xwininfo; do
    command -v "$tool" >/dev/null || { echo "$tool not found (scripts/install-deps installs it)"; exit 1; }
  done
  mkdir -p "$out"
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  export QUELLMARK_HOME=$home UI_SCREENS_INNER=1 QT_QPA_PLATFORM=xcb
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
  grep -q "Quellmark screens: $scene" <<<"$(xwininfo -id "$wid")" || fail "$scene: window $wid has another title"
  import -window "$wid" "$shots/$scene.png" || fail "$scene: no picture of window $wid"
  exec 3<&-
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

expect_colour() {  # picture colour minimum
  colour_at_least "$1" "$2" "$3" || fail "$(basename "$1"): $2 on $(colour_pixels "$1" "$2") pixels, at least $3 expected"
}
expect_none() {  # picture colour
  colour_absent "$1" "$2" || fail "$(basename "$1"): $2 on $(colour_pixels "$1" "$2") pixels, none expected"
}
expect_drawn() {  # picture: more than a few colours
  more_colours_than "$1" 4 || fail "$(basename "$1") has $(colour_count "$1") colours"
}

scenes=(tabs-disconnected-shown tabs-disconnected-hidden cells alerts-warn alerts-custom-style tabs-custom-style
  tabs-bottom-custom-style password text-dialog
  about scan-settings calculate-alarms anomalies readconfig alarm-settings remote-connect)
for scene in "${scenes[@]}"; do
  capture "$scene"
done

# The disconnected string's word in pure red, then gone one phase later; nothing else is pure red.
expect_colour "$shots/tabs-disconnected-shown.png" "#FF0000" 20
expect_none "$shots/tabs-disconnected-hidden.png" "#FF0000"
# The cells in their four colours, exactly.
for colour in "#00FF00" "#FF0000" "#808080" "#FFFFFF"; do
  expect_colour "$shots/cells.png" "$colour" 200
done
# The warning's row is red across the list.
expect_colour "$shots/alerts-warn.png" "#FF0000" 2000
# Under the carried custom style the warning's row takes the style's list colour, not red; the tabs
# sit on the style's slate face (platform/qt/QtStyles.cpp) and are drawn (more than a few colours).
expect_none "$shots/alerts-custom-style.png" "#FF0000"
expect_colour "$shots/alerts-custom-style.png" "#E4E8EC" 2000
expect_colour "$shots/tabs-custom-style.png" "#B8C1CA" 2000
expect_drawn "$shots/tabs-custom-style.png"
# Tabs below their row (the history viewer's) are the style's tabs turned over: the chosen tab's blue
# edge along its bottom, away from the row, and none along the top.
half() {  # picture North|South output
  convert "$1" -gravity "$2" -crop 100%x50%+0+0 +repage "$3"
}
half "$shots/tabs-bottom-custom-style.png" North "$shots/tabs-bottom-north.png"
half "$shots/tabs-bottom-custom-style.png" South "$shots/tabs-bottom-south.png"
expect_colour "$shots/tabs-bottom-south.png" "#3D6A99" 20
expect_none "$shots/tabs-bottom-north.png" "#3D6A99"
expect_drawn "$shots/tabs-bottom-custom-style.png"

# The password dialog's key in its gold; the small dialogs are pictures, not blank windows.
expect_colour "$shots/password.png" "#DCAA1E" 30
for scene in password text-dialog about scan-settings alarm-settings; do
  expect_drawn "$shots/$scene.png"
done
# The autoset dialogs and the grid editor are drawn (text, frames, the selection): more than a few
# colours; the anomalies review keeps its 562 x 361.
for scene in calculate-alarms anomalies readconfig; do
  expect_drawn "$shots/$scene.png"
done
[ "$(convert "$shots/anomalies.png" -format '%wx%h' info:)" = "562x361" ] || fail "anomalies.png is not 562x361"
# The central-server dialog keeps its 477 x 168 and is drawn.
[ "$(convert "$shots/remote-connect.png" -format '%wx%h' info:)" = "477x168" ] || fail "remote-connect.png is not 477x168"
expect_drawn "$shots/remote-connect.png"

for scene in "${scenes[@]}"; do
  [ ! -s "$shots/$scene.png" ] || { publish_picture "$shots/$scene.png" "$out/$scene.png"; echo "$out/$scene.png"; }
done
[ "$failures" -eq 0 ] || exit 1
echo "screens checked"
