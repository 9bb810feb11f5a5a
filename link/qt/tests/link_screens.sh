#!/usr/bin/env bash
# The screenshots of the link's windows for a person to look at: the helper shows each window with
# qmsim on port 2 under a virtual X server, ImageMagick's import captures it into
# <build>/ui-screens/<scene>.png, and the script checks what the window read, its title and size,
# and that the picture is a picture.
#   diagnostics-rvd          the diagnostics window after RVD (the loop's voltages)
#   hardware-search-result   the hardware search after a search of port 2 (16 rows, 22 tree nodes)
# Usage: link_screens.sh <link_screens_helper> <build folder>
set -euo pipefail
helper=$1
out=$2/ui-screens
# shellcheck source=../../../testsupport/script_common.sh
source "$QM_SOURCE_DIR/testsupport/script_common.sh"

if [ "${LINK_SCREENS_INNER:-}" != 1 ]; then
  for tool in xvfb-run import convert xwininfo identify; do
    command -v "$tool" >/dev/null || { echo "$tool not found (scripts/install-deps installs it)"; exit 1; }
  done
  mkdir -p "$out"
  shots=$(mktemp -d)
  trap 'rm -rf "$shots"' EXIT
  export LINK_SCREENS_INNER=1 QT_QPA_PLATFORM=xcb shots
  # Not exec: the trap removes the folder after the inner run.
  status=0
  "$QM_SOURCE_DIR/testsupport/xvfb-run" "$0" "$@" || status=$?
  exit "$status"
fi

fail() { echo "FAIL: $*"; exit 1; }

# Shows one scene in a program folder of its own: sets $said (the helper's first line), $title
# and $shot, the picture (checked, then published as <build>/ui-screens/<scene>.png).
capture() {
  scene=$1
  home=$(mktemp -d)
  shot=$shots/$scene.png
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  QUELLMARK_HOME=$home "$helper" "$scene" >"$fifo" &
  pid=$!
  exec 3<"$fifo"
  rm -f "$fifo"
  stop() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$home"; }
  read -r -t "$(scaled 120)" said <&3 || { stop; fail "$scene: the helper printed nothing"; }
  read -r -t "$(scaled 120)" line <&3 || { stop; fail "$scene: the helper did not show its window"; }
  [[ $line == ready* ]] || { stop; fail "$scene: unexpected line: $line"; }
  wid=${line#ready }
  title=$(xwininfo -id "$wid" | sed -n 's/^xwininfo: Window id: [^ ]* "\(.*\)"$/\1/p')
  import -window "$wid" "$shot" || { stop; fail "$scene: no picture of window $wid"; }
  exec 3<&-
  stop
  publish_picture "$shot" "$out/$scene.png"
  echo "$out/$scene.png"
  more_colours_than "$shot" 8 || fail "$scene.png has $(colour_count "$shot") colours"
}

size() { identify -format '%w %h' "$shots/$1.png"; }

capture diagnostics-rvd
# The loop's voltages read through the link (one 12-bit count is about 16 mV).
read -r -a v <<<"$said"
expected=(2.101 2.152 2.203 2.254)
[ "${v[0]}" = voltages ] && [ "${#v[@]}" -eq 5 ] || fail "voltages line: $said"
for i in 0 1 2 3; do
  awk -v a="${v[$((i + 1))]}" -v b="${expected[$i]}" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(d < 0.02) }' \
    || fail "channel $((i + 1)) shows ${v[$((i + 1))]}, about ${expected[$i]} expected"
done
[ "$title" = Diagnostics ] || fail "window title '$title'"
read -r w h <<<"$(size diagnostics-rvd)"
[ "$w" -eq 800 ] && [ "$h" -ge 640 ] || fail "picture of $w x $h, 800 x 640 and a menu bar expected"

capture hardware-search-result
# A control unit with firmware 02.20 (8 rows), a Z DCM and a DCM5 (4 rows each).
[ "$said" = "rows 16 tree 22" ] || fail "hardware search: $said"
[ "$title" = "Hardware Scan" ] || fail "window title '$title'"
read -r w h <<<"$(size hardware-search-result)"
[ "$w" -eq 960 ] && [ "$h" -ge 600 ] || fail "picture of $w x $h, 960 x 600 and a menu bar expected"
echo "screens checked"
