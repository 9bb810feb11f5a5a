#!/usr/bin/env bash
# The picture of the windows that the end-to-end tests read (QUELLMARK_WIDGET_DUMP, asked for with
# SIGUSR1) changes nothing on the screen and says what the screen shows, taken every 20 ms while a
# string tab's value changes: the sample on a virtual X server against the simulator, the string's
# voltage moved between 204.8 V and 206.2 V (cell 1 at 12.8 V or 14.2 V) four times. Each time, once
# the picture says the new value, the screen's pixels of the tab come to be those the tab had with
# that value (the first time: others than before), with no picture taken meanwhile. Before, the
# picture's own drawing of the tab told the page control that the tab showed the new value, so the
# change's notice repainted nothing and the screen kept the old value while the pictures said the
# new one. The tab as the screen shows it at the end: <build>/ui-screens/widget-picture-tab.png.
#
# usage: e2e_widget_picture.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4
out=$build/ui-screens

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
on_xvfb xdotool import convert -- "$@"

query() { /usr/bin/python3 "$src/app/tests/widget_tree.py" "$widget_dump" "$@" 2>/dev/null || true; }
fail_details() { echo "--- widgets"; cat "$widget_dump" 2>/dev/null || true; }
# The value the string's tab drew in the picture now in the file (" 204.8 V").
tab_value() { query tabs TBatteryPageControl | awk '$2 == "tab" && $3 + 0 == 0' | grep -o ' [0-9]*\.[0-9] V' | head -n 1; }
# The string tab's place on the screen, "WxH+X+Y", from the picture now in the file.
tab_place() {
  local x y w h
  read -r x y w h <<<"$(query tabplace TBatteryPageControl 0)" && [ -n "${h:-}" ] || return 1
  echo "${w}x${h}+$x+$y"
}
# A digest of the screen's pixels in the tab's place.
tab_pixels() { import -window root -crop "$place" "$home/tab.png" 2>/dev/null && convert "$home/tab.png" rgb:- | md5sum | cut -d' ' -f1; }
# The tab's pixels, once two looks a moment apart agree (a paint may be under way).
steady_pixels() {
  local a b
  a=$(tab_pixels) && pause 0.3 && b=$(tab_pixels) && [ -n "$a" ] && [ "$a" = "$b" ] && pixels=$a
}
# Pictures asked for every 20 ms, by a process of their own, until picture_stop.
picture_start() {
  /usr/bin/python3 - "$app_pid" <<'PY' &
import os, signal, sys, time
pid = int(sys.argv[1])
while True:
    try:
        os.kill(pid, signal.SIGUSR1)
    except ProcessLookupError:
        break
    time.sleep(0.02)
PY
  pictures_pid=$!
  extra_pids+=("$pictures_pid")
}
picture_stop() { kill "$pictures_pid" 2>/dev/null || true; wait "$pictures_pid" 2>/dev/null || true; }

start_simulator_on_fd3
cp "$src/app/sample/batconfig.cfg" "$src/app/sample/quellmark.ini" "$home/"
start_window QUELLMARK_WIDGET_DUMP="$widget_dump"
xdotool windowsize "$main_wid" 1200 900 || true
xdotool windowmove "$main_wid" 0 0 || true

# The first value, with no picture taken while it came: the screen shows it.
first() { snapshot_widgets && [ "$(tab_value)" = " 204.8 V" ] && place=$(tab_place); }
wait_for 180 first || fail "no tab value 204.8 V: '$(tab_value)'"
wait_for 30 steady_pixels || fail "the tab's pixels did not settle"
declare -A reference=([" 204.8 V"]=$pixels)
echo "the tab at $place shows 204.8 V"

value=" 204.8 V"
for round in 1 2 3 4; do
  if [ "$value" = " 204.8 V" ]; then next=" 206.2 V" volts=14.2; else next=" 204.8 V" volts=12.8; fi
  before=$pixels
  picture_start
  first_channel DCM1 "$volts"
  says_next() { [ "$(tab_value)" = "$next" ]; }
  wait_for 120 says_next || { picture_stop; fail "round $round: the pictures never said$next: '$(tab_value)'"; }
  picture_stop
  # What the picture said is on the screen: the pixels of that value, or, the first time, others.
  shows_next() {
    steady_pixels || return 1
    if [ -n "${reference[$next]:-}" ]; then [ "$pixels" = "${reference[$next]}" ]; else [ "$pixels" != "$before" ]; fi
  }
  wait_for 30 shows_next || fail "round $round: the pictures said$next, the screen kept its pixels of$value"
  reference[$next]=$pixels
  snapshot_widgets || fail "no picture"
  [ "$(tab_value)" = "$next" ] || fail "round $round: the screen shows$next, the picture says '$(tab_value)'"
  echo "round $round:$value ->$next, pictures every 20 ms: the screen shows what they said"
  value=$next
done
import -window root -crop "$place" "$home/widget-picture-tab.png" || fail "no picture of the tab"
publish_picture "$home/widget-picture-tab.png" "$out/widget-picture-tab.png"
echo "$out/widget-picture-tab.png"

terminate_program
echo "pictures every 20 ms while a tab's value changes: the screen and the pictures agree"
