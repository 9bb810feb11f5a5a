#!/usr/bin/env bash
# Screenshots of the operator interface for a person to look at, with pixel checks: each scene of
# the helper runs under a virtual X server, ImageMagick's import captures its window into
# <build>/ui-screens/<scene>.png, and convert counts the colours that must (not) be there.
# Usage: ui_screens.sh <ui_screens_helper> <build folder>
set -euo pipefail
helper=$1
out=$2/ui-screens

if [ "${UI_SCREENS_INNER:-}" != 1 ]; then
  for tool in xvfb-run import convert xwininfo; do
    command -v "$tool" >/dev/null || { echo "$tool not found (scripts/install-deps installs it)"; exit 1; }
  done
  mkdir -p "$out"
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  export QUELLMARK_HOME=$home UI_SCREENS_INNER=1 QT_QPA_PLATFORM=xcb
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
  grep -q "Quellmark screens: $scene" <<<"$(xwininfo -id "$wid")" || fail "$scene: window $wid has another title"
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
expect_none() {  # picture colour
  local n
  n=$(count "$1" "$2")
  [ "$n" -eq 0 ] || fail "$(basename "$1"): $2 on $n pixels, none expected"
}

for scene in tabs-disconnected-shown tabs-disconnected-hidden cells alerts-warn alerts-custom-style tabs-custom-style \
  password text-dialog about scan-settings calculate-alarms anomalies readconfig alarm-settings remote-connect; do
  rm -f "$out/$scene.png"
  capture "$scene"
done

# The disconnected string's word in pure red, then gone one phase later; nothing else is pure red.
expect_colour "$out/tabs-disconnected-shown.png" "#FF0000" 20
expect_none "$out/tabs-disconnected-hidden.png" "#FF0000"
# The cells in their four colours, exactly.
for colour in "#00FF00" "#FF0000" "#808080" "#FFFFFF"; do
  expect_colour "$out/cells.png" "$colour" 200
done
# The warning's row is red across the list.
expect_colour "$out/alerts-warn.png" "#FF0000" 2000
# Under the carried custom style the warning's row takes the style's list colour, not red; the tabs
# sit on the style's slate face (platform/qt/QtStyles.cpp) and are drawn (more than a few colours).
expect_none "$out/alerts-custom-style.png" "#FF0000"
expect_colour "$out/alerts-custom-style.png" "#E4E8EC" 2000
expect_colour "$out/tabs-custom-style.png" "#B8C1CA" 2000
colours=$(convert "$out/tabs-custom-style.png" -format '%k' info:)
[ "$colours" -gt 4 ] || fail "tabs-custom-style.png has $colours colours"

# The password dialog's key in its gold; the small dialogs are pictures, not blank windows.
expect_colour "$out/password.png" "#DCAA1E" 30
for scene in password text-dialog about scan-settings alarm-settings; do
  colours=$(convert "$out/$scene.png" -format '%k' info:)
  [ "$colours" -gt 4 ] || fail "$scene.png has $colours colours"
done
# The autoset dialogs and the grid editor are drawn (text, frames, the selection): more than a few
# colours; the anomalies review keeps its 562 x 361.
for scene in calculate-alarms anomalies readconfig; do
  colours=$(convert "$out/$scene.png" -format '%k' info:)
  [ "$colours" -gt 4 ] || fail "$scene.png has $colours colours"
done
[ "$(convert "$out/anomalies.png" -format '%wx%h' info:)" = "562x361" ] || fail "anomalies.png is not 562x361"
# The central-server dialog keeps its 477 x 168 and is drawn.
[ "$(convert "$out/remote-connect.png" -format '%wx%h' info:)" = "477x168" ] || fail "remote-connect.png is not 477x168"
colours=$(convert "$out/remote-connect.png" -format '%k' info:)
[ "$colours" -gt 4 ] || fail "remote-connect.png has $colours colours"

[ "$failures" -eq 0 ] || exit 1
echo "screens checked"
