#!/usr/bin/env bash
# The settings files at both starts of the program, on the sample installation.
#   1. The per-string settings named "BATCONFIG.XCFG": the headless start and the window's start
#      (Xvfb) both take them, and the API answers the string's limits they hold.
#   2. Settings refused, of each file: in "quellmark.ini" a switch spelled as no switch, a number
#      beyond its range, a number in another decimal form beyond its range, a sensitivity above its
#      range; in "batconfig.xcfg" thermal protection switched on without its limits, a thermal limit
#      out of range (in "Thermal" with "Enabled": names in another letter case are the same names),
#      and an attribute whose name the program does not know. The headless start names each, with its file, on the console and once in
#      the log, ends with 1 and serves nothing; the window's start names them in its box, its log
#      and its console and builds nothing, serves nothing; both leave the files as the operator wrote
#      them (a rewrite of the settings keeps the refused texts).
#   3. The window's own box, as the operator sees it (<build>/ui-screens/start-refused-settings.png),
#      closed with Escape.
#
# usage: e2e_settings_files.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 src=$3 build=$4
out=$build/ui-screens

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
on_xvfb xdotool import convert curl jq cmp -- "$@"

# --- 1. "BATCONFIG.XCFG" at both starts.
sample_without_autostart
cat >"$home/BATCONFIG.XCFG" <<'XML'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<system>
  <battery number="1">
    <string number="1" rechargeLimit="12">
      <stringVoltage lowLimit="52.800" highLimit="57.700"/>
      <thermal enabled="yes"><limits voltage="2.400" temperature="50.000"/></thermal>
    </string>
  </battery>
</system>
XML
# The string's limits as the API answers them: recharge, string-voltage high and low (tenths).
string_limits() {
  curl -sf --max-time 30 "http://127.0.0.1:$1/api/v1/alarm-levels/battery/0/string/0" |
    jq -r '[.data.recharge.highLimit, (.data.stringVoltage.highLimit * 10 | round), (.data.stringVoltage.lowLimit * 10 | round)] | map(tostring) | join(" ")'
}
headless_ports
start_program
answers() { [ "$(string_limits "$dm" 2>/dev/null)" != "" ]; }
wait_for 120 answers || fail "the headless program does not answer: $(cat "$home/out.txt")"
[ "$(string_limits "$dm")" = "12 577 528" ] ||
  fail "the headless start did not take BATCONFIG.XCFG: $(string_limits "$dm")"
stop_program
[ ! -e "$home/batconfig.xcfg" ] || fail "a second settings file beside BATCONFIG.XCFG"
echo "the headless start takes the string settings of BATCONFIG.XCFG"

rm -rf "$home/logfiles"
: >"$home/out.txt"
start_window
[ "$(string_limits "$(dm_port)")" = "12 577 528" ] ||
  fail "the window's start did not take BATCONFIG.XCFG: $(string_limits "$(dm_port)")"
terminate_program
echo "the window's start takes the string settings of BATCONFIG.XCFG"
rm -f "$home/BATCONFIG.XCFG"

# --- 2. Refused settings of both files.
sed -e 's/^Voltage sensitivity=.*/Voltage sensitivity=9\nMinimum length of discharge (in Secs.)=1e9/' \
  "$src/app/sample/quellmark.ini" >"$home/quellmark.ini"
printf '\r\n[Modbus]\r\nEnabled=maybe\r\n[HTTP]\r\nPort=99999\r\n' >>"$home/quellmark.ini"
cat >"$home/batconfig.xcfg" <<'XML'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<system>
  <battery number="1">
    <string number="1">
      <Thermal Enabled="1"><limits voltage="75" temperature="45"/></Thermal>
      <rippleVoltage higLimit="0.5"/>
    </string>
  </battery>
  <battery number="2">
    <string number="1"><thermal enabled="true"/></string>
  </battery>
</system>
XML
cp "$home/quellmark.ini" "$home/ini.before"
cp "$home/batconfig.xcfg" "$home/xcfg.before"
ini_refusals=(
  '[Program settings] Voltage sensitivity=9 is out of range: it cannot be higher than 5.'
  '[Modbus] Enabled=maybe is not a switch: it takes 1 or 0, yes or no, true or false, on or off.'
  '[Program settings] Minimum length of discharge (in Secs.)=1e9 is out of range: it cannot be higher than 3600.'
  '[HTTP] Port=99999 is out of range: it cannot be higher than 65535.'
)
xcfg_refusals=(
  'rippleVoltage.higLimit of battery 1 string 1 in the per-string settings is not a name the program knows: rippleVoltage takes highLimit, in any letter case.'
  'thermal.limits.voltage of battery 1 string 1 in the per-string settings 75 is out of range: it cannot be higher than 60.'
  'battery 2 string 1 is not in the configuration: its settings apply to no string.'
)
header() { echo "the settings file \"$home/$1\" holds settings that are refused: nothing is monitored until they are mended in the file and the program is started again"; }
# The console and the log name each file once and each refusal once per start.
said_by_start() {
  local count=$1 r
  for f in quellmark.ini batconfig.xcfg; do
    [ "$(grep -cxF "quellmark: $(header "$f")" "$home/out.txt")" -eq "$count" ] ||
      fail "the console does not name $f $count time(s): $(cat "$home/out.txt")"
    logged_once "$(header "$f")" || fail "the log does not name $f once"
  done
  for r in "${ini_refusals[@]}" "${xcfg_refusals[@]}"; do
    [ "$(grep -cxF "quellmark:   $r" "$home/out.txt")" -eq "$count" ] || fail "the console does not name: $r"
    logged_once "$r" || fail "the log does not name once: $r"
  done
}
headless_ports
start_headless "" --dm-port "$dm" --modbus-port "$mb" --udp-port "$udp"
status=0
wait_exit "$app_pid" 120 || status=$?
app_pid=
[ "$status" -eq 1 ] || fail "the headless start ended with $status, not 1: $(cat "$home/out.txt")"
said_by_start 1
if grep -q '^Data-manager server: ' "$home/out.txt"; then fail "the headless program served"; fi
cmp -s "$home/quellmark.ini" "$home/ini.before" || fail "the headless start changed quellmark.ini"
cmp -s "$home/batconfig.xcfg" "$home/xcfg.before" || fail "the headless start changed batconfig.xcfg"
echo "the headless start refuses the settings and names each of its ${#ini_refusals[@]} + ${#xcfg_refusals[@]}"

rm -rf "$home/logfiles"
env QUELLMARK_DIALOG_SCRIPT= QUELLMARK_HOME="$home" "$qm" --dm-port 0 >>"$home/out.txt" 2>&1 &
app_pid=$!
await_window main_wid "^Quellmark - Battery monitoring system" 120 || fail "no main window: $(last_seen)"
asked() { [ "$(said "These settings are refused.")" -eq 1 ]; }
wait_for 60 asked || fail "the start did not say the refused settings: $(grep '^dialog: ' "$home/out.txt")"
box=$(tr '\r' '\n' <"$home/out.txt" | sed -n '/^dialog: These settings are refused/,/ -> /p')
for r in "${ini_refusals[@]}" "${xcfg_refusals[@]}"; do
  grep -qxF -- "$r" <<<"$box" || grep -qF -- "$r ->" <<<"$box" || fail "the box does not name: $r: $box"
done
for f in quellmark.ini batconfig.xcfg; do
  grep -qxF -- "$home/$f:" <<<"$box" || fail "the box does not name $f: $box"
done
# The end of the session runs after the start's handler: what the start did is all in out.txt and
# the log once the program has ended. No model, so no server.
terminate_program
said_by_start 2
if grep -q '^Data-manager server: ' "$home/out.txt"; then fail "the window program served"; fi
# Every refused text as the operator wrote it, whatever the end wrote.
for line in 'Voltage sensitivity=9' 'Enabled=maybe' 'Minimum length of discharge (in Secs.)=1e9' 'Port=99999'; do
  tr -d '\r' <"$home/quellmark.ini" | grep -qxF "$line" ||
    fail "the window's end did not keep \"$line\": $(cat "$home/quellmark.ini")"
done
cmp -s "$home/batconfig.xcfg" "$home/xcfg.before" || fail "the window's start changed batconfig.xcfg"
echo "the window's start names the refused settings in its box, its log and its console and builds nothing"

# --- 3. The program's own box, as the operator sees it.
picture_start_error_box start-refused-settings.png
echo "the window's own box names the refused settings: $out/start-refused-settings.png"
