#!/usr/bin/env bash
# End to end: the window program's first start in a folder without a configuration. Under a virtual
# X server, quellmark asks at start-up (the question answered No through QUELLMARK_DIALOG_SCRIPT)
# and shows the hardware search window; xdotool finds it by its title "Hardware Scan" within 30 s,
# ImageMagick's import writes it to <build>/ui-screens/hardware-search.png for a person to look at,
# and the program ends on SIGTERM. qmsim stands on dev/COM2, every other port leads nowhere, so the
# port check finds port 2 and never touches the machine's own serial ports.
#
# usage: e2e_hardware_search.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4
out=$build/ui-screens

if [ "${E2E_HWSEARCH_INNER:-}" != 1 ]; then
  for tool in xvfb-run xdotool import convert identify; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps installs it)"; exit 1; }
  done
  mkdir -p "$out"
  export E2E_HWSEARCH_INNER=1 QT_QPA_PLATFORM=xcb
  exec "$src/testsupport/xvfb-run" bash "$0" "$@"
fi

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
# Qt's X11 side keeps allocations to the end of the process.
export LSAN_OPTIONS="suppressions=$src/testsupport/qt/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

mkdir -p "$home/dev" "$home/lock"
for n in $(seq 1 16); do
  [ "$n" -eq 2 ] || ln -s /nonexistent/quellmark-port "$home/dev/COM$n"
done
start_simulator
cp "$src/app/sample/quellmark.ini" "$home/"
[ ! -e "$home/batconfig.cfg" ] || fail "the folder holds a configuration"

rm -f "$out/hardware-search.png"
# The start-up's question about the missing configuration is answered No; the program then offers
# the hardware search.
QUELLMARK_HOME=$home QUELLMARK_LOCKDIR=$home/lock QUELLMARK_DIALOG_SCRIPT=No \
  "$qm" >"$home/out.txt" 2>&1 &
app_pid=$!

wid=$(timeout 30 xdotool search --sync --onlyvisible --name "^Hardware Scan$" | head -n 1) ||
  fail "no window \"Hardware Scan\" within 30 s"
[ -n "$wid" ] || fail "no window \"Hardware Scan\" within 30 s"
kill -0 "$app_pid" 2>/dev/null || fail "the program ended"
# The window is mapped before its first paint.
sleep 3
import -window "$wid" "$out/hardware-search.png"
echo "$out/hardware-search.png"
colours=$(convert "$out/hardware-search.png" -format '%k' info:)
[ "$colours" -gt 8 ] || fail "hardware-search.png has $colours colours"
read -r w h <<<"$(identify -format '%w %h' "$out/hardware-search.png")"
[ "$w" -ge 960 ] && [ "$h" -ge 600 ] || fail "picture of $w x $h, at least 960 x 600 expected"

kill -TERM "$app_pid"
status=0
wait_exit "$app_pid" 30 || status=$?
[ "$status" -ne 124 ] || fail "the program did not end within 30 s of SIGTERM"
app_pid=
echo "hardware search shown at first start"
