#!/usr/bin/env bash
# The diagnostics window's screenshot for a person to look at: the helper shows the window after RVD
# (qmsim on port 2) under a virtual X server, ImageMagick's import captures it into
# <build>/ui-screens/diagnostics-rvd.png, and the script checks the voltages the window read, the
# window's title and size, and that the picture is a picture.
# Usage: link_screens.sh <link_screens_helper> <build folder>
set -euo pipefail
helper=$1
out=$2/ui-screens
scene=diagnostics-rvd

if [ "${LINK_SCREENS_INNER:-}" != 1 ]; then
  for tool in xvfb-run import convert xwininfo identify; do
    command -v "$tool" >/dev/null || { echo "$tool not found (scripts/install-deps installs it)"; exit 1; }
  done
  mkdir -p "$out"
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  export QUELLMARK_HOME=$home LINK_SCREENS_INNER=1 QT_QPA_PLATFORM=xcb
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi

fail() { echo "FAIL: $*"; exit 1; }

rm -f "$out/$scene.png"
fifo=$(mktemp -u)
mkfifo "$fifo"
"$helper" "$scene" >"$fifo" &
pid=$!
exec 3<"$fifo"
rm -f "$fifo"
stop() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
read -r -t 60 voltages <&3 || { stop; fail "the helper printed no voltages"; }
read -r -t 60 line <&3 || { stop; fail "the helper did not show its window"; }
[[ $line == ready* ]] || { stop; fail "unexpected line: $line"; }
wid=${line#ready }
title=$(xwininfo -id "$wid" | sed -n 's/^xwininfo: Window id: [^ ]* "\(.*\)"$/\1/p')
import -window "$wid" "$out/$scene.png"
exec 3<&-
stop
echo "$out/$scene.png"

# The loop's voltages read through the link (one 12-bit count is about 16 mV).
read -r -a v <<<"$voltages"
expected=(2.101 2.152 2.203 2.254)
[ "${v[0]}" = voltages ] && [ "${#v[@]}" -eq 5 ] || fail "voltages line: $voltages"
for i in 0 1 2 3; do
  awk -v a="${v[$((i + 1))]}" -v b="${expected[$i]}" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(d < 0.02) }' \
    || fail "channel $((i + 1)) shows ${v[$((i + 1))]}, about ${expected[$i]} expected"
done
[ "$title" = Diagnostics ] || fail "window title '$title'"
size=$(identify -format '%w %h' "$out/$scene.png")
read -r w h <<<"$size"
[ "$w" -eq 800 ] && [ "$h" -ge 640 ] || fail "picture of $w x $h, 800 x 640 and a menu bar expected"
colours=$(convert "$out/$scene.png" -format '%k' info:)
[ "$colours" -gt 8 ] || fail "$scene.png has $colours colours"
echo "screen checked"
