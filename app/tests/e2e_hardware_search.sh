#!/usr/bin/env bash
# End to end: the window program's first start in a folder without a configuration. Under a virtual
# X server, quellmark asks at start-up (the question answered No through QUELLMARK_DIALOG_SCRIPT)
# and shows the hardware search window; xdotool finds it by its title "Hardware Scan",
# ImageMagick's import writes it to <build>/ui-screens/hardware-search.png for a person to look at
# once it is painted. xdotool then types careless numbers of control units ("999", "abc") and
# presses Search: each is refused with the field's message (written to standard error by the
# dialog script), no frame reaches the simulator and no tree file is written. The program ends on
# SIGTERM. qmsim stands on dev/COM2, every other port leads nowhere, so the port check finds port 2
# and never touches the machine's own serial ports.
#
# usage: e2e_hardware_search.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4
out=$build/ui-screens

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
on_xvfb xdotool xwininfo import convert identify -- "$@"
fail_details() { echo "--- simulator"; cat "$home/qmsim.log" 2>/dev/null || true; }

start_simulator_on_fd3
other_ports_lead_nowhere
cp "$src/app/sample/quellmark.ini" "$home/"
[ ! -e "$home/batconfig.cfg" ] || fail "the folder holds a configuration"

# The start-up's question about the missing configuration is answered No; the program then offers
# the hardware search.
QUELLMARK_HOME=$home QUELLMARK_DIALOG_SCRIPT=No "$qm" >"$home/out.txt" 2>&1 &
app_pid=$!

await_window wid "^Hardware Scan$" 180 || fail "no window \"Hardware Scan\" within $(scaled 180) s"
kill -0 "$app_pid" 2>/dev/null || fail "the program ended"
# The window is mapped before its first paint: taken again until the picture shows it.
wait_for 120 capture_drawn "$wid" "$out/hardware-search.png" 8 || fail "hardware-search.png has no more than 8 colours"
echo "$out/hardware-search.png"
read -r w h <<<"$(identify -format '%w %h' "$home/hardware-search.png")"
[ "$w" -ge 960 ] && [ "$h" -ge 600 ] || fail "picture of $w x $h, at least 960 x 600 expected"

# The client area is 960 x 600 below the menu bar: "Max CUs per port" at (160, 50), Search at (249, 50).
click() { click_client "$wid" "$1" "$2" 600; }
for entry in 999 abc; do
  refusal="Max CUs per port The value you just entered ($entry) is not a whole number from 1 to 31. -> OK"
  before=$(said "$refusal")
  click 160 50
  to_window "^Hardware Scan$" key --clearmodifiers ctrl+a
  to_window "^Hardware Scan$" type --delay 20 "$entry"
  click 249 50
  refused() { [ "$(said "$refusal")" -gt "$before" ]; }
  wait_for 120 refused || fail "\"$entry\" control units: no message naming the field"
done
kill -0 "$app_pid" 2>/dev/null || fail "the program ended"
count_frames
[ "$received" -eq 0 ] || fail "a frame went out for a refused number of control units"
[ ! -e "$home/HardwareTree.tvt" ] || fail "a search ran"

kill -TERM "$app_pid"
status=0
wait_exit "$app_pid" 120 || status=$?
[ "$status" -ne 124 ] || fail "the program did not end within $(scaled 120) s of SIGTERM"
app_pid=
echo "hardware search shown at first start; 999 and abc control units refused"
