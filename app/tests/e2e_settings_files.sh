#!/usr/bin/env bash
# The settings files at both starts of the program, on the sample installation.
#   1. The per-string settings named "BATCONFIG.XCFG": the headless start and the window's start
#      (Xvfb) both take them, and the API answers the string's limits they hold.
#   2. "quellmark.ini" as people and older installations leave it: each value that its key reads as
#      another (the minimum length of a discharge -7 s, the temperature hysteresis -12 tenths,
#      Language 258, [CentralServer] Enabled 7, [Thermal] Interval 5.5 h, GuardPeriodMinutes -90,
#      "Voltage sensitivity" 9, LogLevel Warn), two switches spelled as none ("Audible alarm=y",
#      [Modbus] Enabled=ja) and a count that would hide a rise of temperature (500 averaged). The
#      headless start on the simulator scans and reads the cells; its console and its log say each
#      value read otherwise, with the value used, and each refusal with its default, once; api/v1/
#      system names the refusals. batconfig.xcfg holds names the reader does not know (xmlns on the
#      document element, note="east rack" and hysteresis="2" on the string): both starts say each,
#      take the string's limit the file holds, and scan. The window's start (WindowRun, Xvfb) scans
#      in French (258) and reads the cells too; its box after the start names the refusals and the
#      names (<build>/ui-screens/start-settings-defaults-box.png) and its status list keeps them
#      while it scans (start-settings-defaults.png), every such line in French, made of the
#      language file's texts (app/tests/lang_lines.py). The files keep the operator's refused texts.
#   3. Per-string settings the reader does not take (a thermal limit out of range, in "Thermal" with
#      "Enabled": names in another letter case are the same names; an attribute whose name the
#      program does not know; a string the configuration lacks): the string whose limit is refused
#      takes none of the file's settings, and the rest stops nothing. The headless start names each,
#      with its file, on the console and once in the log, and serves; the window's start names them
#      in its box (start-string-settings-box.png), its log and its console, builds the model, and
#      keeps them in its list (start-string-settings.png).
#   4. A change of alarm levels half written (its second file could not be placed, nor the first put
#      back: a fault library on the file calls) is put back by the next start of the window, which
#      says so, naming the change (the string, the remote user who asked for it, when), in its box
#      (start-put-back-box.png) and in its status list (start-put-back.png).
#
# usage: e2e_settings_files.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR FAULTS-LIBRARY
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4 faults=$5
out=$build/ui-screens

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
on_xvfb xdotool import convert curl jq cmp -- "$@"
[ -e "$faults" ] || fail "the fault library $faults is missing"
query() { /usr/bin/python3 "$src/app/tests/widget_tree.py" "$widget_dump" "$@" 2>/dev/null || true; }
# The English text $1 of the main window's language data (its French with 2).
lang_text() {
  awk -v key="TFrmQMMain.$1=" -v n="${2:-1}" 'index($0, key) == 1 { sub(/^[^=]*=/, ""); split($0, t, "~!@#"); printf "%s", t[n] }' \
    "$src/lib/localisation/data/quellmark.lang"
}
# The sixteen cells of the sample's string as the program on data-manager port $1 reads them: how
# many hold a voltage near the simulator's 12.8 V.
cells_read() {
  curl -s --max-time 20 "http://127.0.0.1:$1/api/v1/cells/battery/0/string/0?start=0&limit=16" |
    jq '[.records[] | select(.voltage > 12.7 and .voltage < 12.9)] | length' 2>/dev/null || echo 0
}
all_cells_read() { [ "$(cells_read "$1")" -eq 16 ]; }
# Starts the window program with its own boxes and waits for the box titled $1 at its start; the
# box's picture goes to $out/$2 (taken once its text shows), then Escape closes it. The program goes
# on ($app_pid, its main window $main_wid); the main window's title matches $3.
picture_box_at_start() {
  rm -rf "$home/logfiles"
  env -u QUELLMARK_DIALOG_SCRIPT QUELLMARK_HOME="$home" QUELLMARK_WIDGET_DUMP="$widget_dump" "$qm" --dm-port 0 \
    >>"$home/out.txt" 2>&1 &
  app_pid=$!
  await_window main_wid "$3" 120 || fail "no main window \"$3\": $(last_seen)"
  await_window box "^$1\$" 120 || fail "no box \"$1\" at the window's start: $(last_seen)"
  wait_for 60 capture_drawn "$box" "$out/$2" 8 || fail "no picture of the box"
  to_window "^$1\$" key Escape
  wait_for 60 gone "^$1\$" || fail "the box did not go on Escape"
}
# The status list's rows (read whole before they are searched) hold the line $1 (the picture of the
# windows writes a double quote with a backslash before it).
list_holds() {
  local rows want=${1//\"/\\\"}
  snapshot_widgets && rows=$(list_rows) && grep -qxF -- "$want" <<<"$rows"
}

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

# --- 2. "quellmark.ini" as people and older installations leave it, on the simulator.
mkdir -p "$home/dev"
start_simulator
other_ports_lead_nowhere
closed=$(free_tcp_port)
cat >"$home/quellmark.ini" <<INI
[Program settings]
Auto start=1
Audible alarm=y
Voltage sensitivity=9
Minimum length of discharge (in Secs.)=-7
Degrees for temperature alarm Hysteresis (x0.1, e.g. Enter 7 for 0.7 degrees)=-12
Language=258
LogLevel=Warn
Number of temperatures to average=500
[Scan frequency settings]
Voltage=0
Resistance=24
[Timeouts]
Default=2000
SUA=2000
ILA=500
[CentralServer]
Host=127.0.0.1
Port=$closed
Enabled=7
[Thermal]
Interval=5.5
GuardPeriodMinutes=-90
[Modbus]
Enabled=ja
INI
ini=$home/quellmark.ini
cp "$ini" "$home/ini.before"
cat >"$home/batconfig.xcfg" <<'XML'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<system xmlns="urn:quellmark:settings">
  <battery number="1">
    <string number="1" note="east rack" hysteresis="2">
      <stringVoltage lowLimit="52.800" highLimit="57.700"/>
    </string>
  </battery>
</system>
XML
xcfg=$home/batconfig.xcfg
cp "$xcfg" "$home/xcfg.before"
string_takes='number, rechargeLimit, stringVoltage, rippleVoltage, thermal'
names_said=(
  "system.xmlns in the per-string settings is not a name the program knows; it reads on without it: system takes battery, in any letter case."
  "note of battery 1 string 1 in the per-string settings is not a name the program knows; it reads on without it: string takes $string_takes, in any letter case."
  "hysteresis of battery 1 string 1 in the per-string settings is not a name the program knows; it reads on without it: string takes $string_takes, in any letter case."
)
names_header="the per-string settings file \"$xcfg\" holds what follows, which the program does not take; it monitors with the rest of what the file holds"
# What the files hold, which every language shows as it stands (for lang_lines.py).
file_words=("$ini" "$xcfg" 'Program settings' 'Audible alarm' y Modbus Enabled ja 'Number of temperatures to average' 500
  system.xmlns note hysteresis string system battery "$string_takes")
# The lines of standard input that hold the files' words are made of language $1's texts.
in_language() {
  local lines
  lines=$(grep -F -e "$ini" -e "$xcfg" -e 'Audible alarm=y' -e 'Enabled=ja' -e 'average=500' -e system.xmlns \
    -e hysteresis -e 'note ' || true)
  [ "$(grep -c . <<<"$lines")" -ge "$2" ] || { echo "only $(grep -c . <<<"$lines") lines of the files: $lines"; return 1; }
  /usr/bin/python3 "$src/app/tests/lang_lines.py" "$src/lib/localisation/data/quellmark.lang" "$1" "${file_words[@]}" \
    <<<"$lines"
}
read_as=(
  '[Program settings] LogLevel=Warn is read as notice'
  '[CentralServer] Enabled=7 is read as on'
  '[Program settings] Minimum length of discharge (in Secs.)=-7 is read as 7'
  '[Program settings] Degrees for temperature alarm Hysteresis (x0.1, e.g. Enter 7 for 0.7 degrees)=-12 is read as 12'
  '[Thermal] Interval=5.5 is read as 6'
  '[Thermal] GuardPeriodMinutes=-90 is read as 90'
  '[Program settings] Language=258 is read as 2'
  '[Program settings] Voltage sensitivity=9 is read as 5'
)
defaulted=(
  '[Program settings] Audible alarm=y is not a switch: it takes 1 or 0, yes or no, true or false, on or off. Its default is used: off.'
  '[Modbus] Enabled=ja is not a switch: it takes 1 or 0, yes or no, true or false, on or off. Its default is used: off.'
  '[Program settings] Number of temperatures to average=500 is out of range: it cannot be higher than 100 (an average of more readings would hide a rise of temperature past sense). Its default is used: 10.'
)
read_header="the settings file \"$ini\" holds values that are read otherwise than written:"
refused_header="the settings file \"$ini\" holds settings that are refused: each takes the default named below and the monitoring goes on; mend them in the file"
# The console and the log of one start say each value read otherwise, and each refusal, once.
said_once_by_start() {
  local line
  for line in "$read_header" "$refused_header" "${read_as[@]/#/  }" "${defaulted[@]/#/  }" "$names_header" \
    "${names_said[@]/#/  }"; do
    [ "$(grep -cxF "quellmark: $line" "$home/out.txt")" -eq 1 ] || fail "the console does not say once: $line"
    logged_once "$line" || fail "the log does not say once: $line"
  done
}
# api/v1/system names the refusals with their defaults.
api_refusals() {
  curl -s --max-time 30 "http://127.0.0.1:$1/api/v1/system" | jq -r '.refusedSettings[]' 2>/dev/null
}
headless_ports
start_headless "" --dm-port "$dm" --modbus-port "$mb" --udp-port "$udp"
wait_for 120 scanning || fail "the headless program does not scan: $(cat "$home/out.txt")"
wait_for 120 all_cells_read "$dm" || fail "the headless program reads $(cells_read "$dm") of the 16 cells"
said_once_by_start
[ "$(api_refusals "$dm")" = "$(printf '%s\n' "${defaulted[@]}" "${names_said[@]}")" ] ||
  fail "api/v1/system says: $(api_refusals "$dm")"
[ "$(api system | jq -r .config.language)" = fr ] || fail "Language=258 is not French in api/v1/system"
# The names it does not know stop nothing: the string's limit the file holds is taken.
[ "$(string_limits "$dm" | cut -d' ' -f2)" = 577 ] || fail "the string's limit of batconfig.xcfg: $(string_limits "$dm")"
stop_program
cmp -s "$xcfg" "$home/xcfg.before" || fail "the headless start changed batconfig.xcfg"
# Its end writes the settings: the refused texts as written, the values read otherwise as read.
for line in 'Audible alarm=y' 'Enabled=ja' 'Number of temperatures to average=500' 'Voltage sensitivity=5' 'Interval=6' \
  'Minimum length of discharge (in Secs.)=7' 'Enabled=1'; do
  tr -d '\r' <"$ini" | grep -qxF "$line" || fail "after the headless end quellmark.ini lacks \"$line\": $(cat "$ini")"
done
echo "the headless start scans and reads the 16 cells, and says each value read otherwise, each refusal and each name of batconfig.xcfg it does not know once"

# The window's start (in French: the low byte of 258 is 2), on the file as the operator wrote it (the
# headless end wrote the values read otherwise as read).
cp "$home/ini.before" "$ini"
rm -rf "$home/logfiles"
: >"$home/out.txt"
french="^Quellmark - $(lang_text MainFormTitle 2)\$"
start_window --title "$french" QUELLMARK_WIDGET_DUMP="$widget_dump"
port=$(dm_port)
wait_for 120 all_cells_read "$port" || fail "the window program reads $(cells_read "$port") of the 16 cells"
notices=$(lang_text dlgStartNotices 2)
box_came() { [ "$(said "$notices")" -eq 1 ]; }
wait_for 60 box_came || fail "no box of the start's notices: $(grep '^dialog: ' "$home/out.txt")"
box=$(tr '\r' '\n' <"$home/out.txt" | awk -v h="dialog: $notices" 'index($0, h) == 1 { on = 1 } on { print } on && / -> / { exit }' |
  sed -e 's/^dialog: //' -e 's/ -> [A-Za-z]*$//')
# Every line of the box that says the files is in French: 3 refusals, 3 names and their 2 headings.
wrong=$(in_language 2 8 <<<"$box") || fail "the box's lines not in French: $wrong"
# While it scans, its status list keeps them, in French too (the rows it shows: the list scrolls).
list_in_french() {
  local rows
  snapshot_widgets && rows=$(list_rows | sed 's/\\"/"/g') && in_language 2 6 <<<"$rows" >/dev/null
}
wait_for 60 list_in_french || fail "the status list does not say the files in French: $(shown_now)"
wait_for 60 capture_drawn "$main_wid" "$out/start-settings-defaults.png" 8 || fail "no picture of the window"
[ "$(api_refusals "$port")" = "$(printf '%s\n' "${defaulted[@]}" "${names_said[@]}")" ] ||
  fail "api/v1/system says: $(api_refusals "$port")"
[ "$(string_limits "$port" | cut -d' ' -f2)" = 577 ] || fail "the string's limit of batconfig.xcfg: $(string_limits "$port")"
terminate_program
said_once_by_start
# The end of a session writes no settings.
cmp -s "$ini" "$home/ini.before" || fail "the window's end changed quellmark.ini: $(cat "$ini")"
echo "the window's start scans in French, reads the 16 cells, and says the refusals and the names in French in its box and its list"
# The box as the operator sees it.
: >"$home/out.txt"
picture_box_at_start "$(lang_text dlgWarning 2)" start-settings-defaults-box.png "$french"
terminate_program
echo "the box of the start's refusals: $out/start-settings-defaults-box.png"
kill -TERM "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=
rm -f "$xcfg"

# --- 3. Per-string settings the reader does not take: said, and the rest stops nothing.
sample_without_autostart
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
cp "$home/batconfig.xcfg" "$home/xcfg.before"
xcfg_refusals=(
  'rippleVoltage.higLimit of battery 1 string 1 in the per-string settings is not a name the program knows; it reads on without it: rippleVoltage takes highLimit, in any letter case.'
  'thermal.limits.voltage of battery 1 string 1 in the per-string settings, "75", is above the highest value it takes, 60: the program takes none of that string'"'"'s settings from the file.'
  'battery 2 string 1 of the per-string settings is not in the configuration: its settings apply to no string.'
)
xcfg_header="the per-string settings file \"$home/batconfig.xcfg\" holds what follows, which the program does not take; it monitors with the rest of what the file holds"
# The console and the log name the file once and each line once per start.
said_by_start() {
  local count=$1 r
  [ "$(grep -cxF "quellmark: $xcfg_header" "$home/out.txt")" -eq "$count" ] ||
    fail "the console does not name batconfig.xcfg $count time(s): $(cat "$home/out.txt")"
  logged_once "$xcfg_header" || fail "the log does not name batconfig.xcfg once"
  for r in "${xcfg_refusals[@]}"; do
    [ "$(grep -cxF "quellmark:   $r" "$home/out.txt")" -eq "$count" ] || fail "the console does not name: $r"
    logged_once "$r" || fail "the log does not name once: $r"
  done
}
: >"$home/out.txt"
headless_ports
start_headless "" --dm-port "$dm" --modbus-port "$mb" --udp-port "$udp"
serves() { curl -sf --max-time 10 "http://127.0.0.1:$dm/api/v1/system" >/dev/null; }
wait_for 120 serves || fail "the headless start does not serve: $(cat "$home/out.txt")"
said_by_start 1
[ "$(api_refusals "$dm")" = "$(printf '%s\n' "${xcfg_refusals[@]}")" ] || fail "api/v1/system says: $(api_refusals "$dm")"
stop_program
cmp -s "$home/batconfig.xcfg" "$home/xcfg.before" || fail "the headless start changed batconfig.xcfg"
echo "the headless start names each of the ${#xcfg_refusals[@]} lines of the per-string settings and serves"

rm -rf "$home/logfiles"
env QUELLMARK_DIALOG_SCRIPT= QUELLMARK_HOME="$home" QUELLMARK_WIDGET_DUMP="$widget_dump" "$qm" --dm-port 0 \
  >>"$home/out.txt" 2>&1 &
app_pid=$!
await_window main_wid "^Quellmark - Battery monitoring system" 120 || fail "no main window: $(last_seen)"
notices=$(lang_text dlgStartNotices)
asked() { [ "$(said "$notices")" -eq 1 ]; }
wait_for 60 asked || fail "the start did not say the per-string settings: $(grep '^dialog: ' "$home/out.txt")"
box=$(tr '\r' '\n' <"$home/out.txt" | awk -v h="dialog: $notices" 'index($0, h) == 1 { on = 1 } on { print } on && / -> / { exit }')
for r in "$xcfg_header" "${xcfg_refusals[@]/#/  }"; do
  grep -qxF -- "$r" <<<"$box" || grep -qF -- "$r ->" <<<"$box" || fail "the box does not name: $r: $box"
done
for line in "$xcfg_header" "${xcfg_refusals[@]/#/  }"; do
  wait_for 60 list_holds "$line" || fail "the status list lacks \"$line\": $(shown_now)"
done
if list_holds "$(lang_text IDS_20180)$(lang_text statSettingsRefused)"; then fail "the window says nothing is monitored"; fi
wait_for 60 capture_drawn "$main_wid" "$out/start-string-settings.png" 8 || fail "no picture of the window"
terminate_program
said_by_start 2
cmp -s "$home/batconfig.xcfg" "$home/xcfg.before" || fail "the window's start changed batconfig.xcfg"
echo "the window's start names the per-string settings it does not take in its box, its list, its log and its console, and builds the model"
: >"$home/out.txt"
picture_box_at_start Warning start-string-settings-box.png "^Quellmark - Battery monitoring system"
terminate_program
echo "the window's own box names them: $out/start-string-settings-box.png"
rm -f "$home/batconfig.xcfg"

# --- 4. A change of alarm levels half written, put back at the window's start.
sample_without_autostart
printf '\n[CentralServer]\nRemoteControl=1\n' >>"$home/quellmark.ini"
printf '%s\r\n' '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>' '<system>' '  <battery number="1">' \
  '    <string number="1">' '      <stringVoltage lowLimit="52.800" highLimit="57.600"/>' '    </string>' \
  '  </battery>' '</system>' >"$home/batconfig.xcfg"
cp "$home/batconfig.cfg" "$home/cfg.before"
cp "$home/batconfig.xcfg" "$home/xcfg.before"
: >"$home/out.txt"
rm -rf "$home/logfiles"
# The window program carries out the remote change; the fault library fails the second file's
# placement and then putting the first back.
start_window LD_PRELOAD="$faults" QM_FILE_FAULTS='fail:rename:batconfig.xcfg,fail:rename:batconfig.cfg@2'
port=$(dm_port)
request='{"id":7,"command":"setAlarmLevels","argType":"string","arg":"{\"data\":{\"voltage\":{\"highLimit\":\"14.1\",\"lowLimit\":\"12.1\"},\"stringVoltage\":{\"highLimit\":\"57.7\",\"lowLimit\":\"52.9\"}}}","user":{"email":"op@x"}}'
curl -s --max-time 30 -X POST -d "$request" "http://127.0.0.1:$port/api/v1/alarm-levels/battery/0/string/0" >/dev/null
wait_for 120 in_log "were not set" || fail "the change was not refused"
kill -KILL "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=
[ -e "$home/.batconfig.set" ] || fail "no half-written change was left: $(ls -A "$home")"
# The folder as the cut-short change left it, for the second start below.
mkdir "$home/half"
cp -a "$home"/.batconfig* "$home"/batconfig* "$home/half/"
# The line names the change that is lost: the string's levels, asked for by the remote user, and when.
put_back_pattern='^batconfig\.cfg and batconfig\.xcfg were left half written by a change that did not end \(the program was stopped, or a file could not be written\): the change of the alarm levels of string .* of battery .* that the remote user op@x asked for at [0-9]+/[0-9]+/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\. Both are put back as they were before it: that change is lost; make it again if it is still wanted\.$'
: >"$home/out.txt"
rm -rf "$home/logfiles"
start_window QUELLMARK_WIDGET_DUMP="$widget_dump"
cmp -s "$home/batconfig.cfg" "$home/cfg.before" || fail "batconfig.cfg was not put back"
cmp -s "$home/batconfig.xcfg" "$home/xcfg.before" || fail "batconfig.xcfg was not put back"
box_came() { [ "$(said "$(lang_text dlgStartNotices)")" -eq 1 ]; }
wait_for 60 box_came || fail "no box of the start's notices: $(grep '^dialog: ' "$home/out.txt")"
put_back=$(tr '\r' '\n' <"$home/out.txt" | grep -E "$put_back_pattern" | head -n 1 || true)
[ -n "$put_back" ] || fail "the box does not name the change put back: $(grep '^dialog: ' "$home/out.txt")"
wait_for 60 list_holds "$put_back" || fail "the status list lacks the files put back: $(shown_now)"
wait_for 60 capture_drawn "$main_wid" "$out/start-put-back.png" 8 || fail "no picture of the window"
console_said "quellmark: $put_back" || fail "the console does not say the files were put back"
in_log "$put_back" || fail "the log does not say the files were put back"
terminate_program
echo "the window's start says in its box and its list that the half-written change was put back"
# The box as the operator sees it, on the same half-written folder again.
rm -f "$home"/batconfig.cfg "$home"/batconfig.xcfg
cp -a "$home"/half/.batconfig* "$home"/half/batconfig* "$home/"
: >"$home/out.txt"
picture_box_at_start Warning start-put-back-box.png "^Quellmark - Battery monitoring system"
terminate_program
echo "the box of the files put back: $out/start-put-back-box.png"
