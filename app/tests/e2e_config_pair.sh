#!/usr/bin/env bash
# "batconfig.cfg" and "batconfig.xcfg" are one durable unit. The window program (offscreen) on the
# sample installation, with per-string settings for its string and both files 0644, is asked by
# REST to change its string's alarm levels (cells 13.8/12 V to 14.1/12.1 V, the string 57.6/52.8 V to
# 57.7/52.9 V) while the file system stops it at a chosen step of the change (a fault library,
# testsupport/FileFaults.cpp), and is killed there (SIGKILL):
#   before the record of the change lands, when batconfig.cfg is moved aside, between the two files
#   (the old program left batconfig.cfg new and batconfig.xcfg old, and said nothing), before the
#   record goes, and after it.
# The next start (headless, and once the window's) finds one whole set, old up to the record's
# removal and new after it, says so in its log, leaves no other name of the two in the folder, and
# the files keep their mode. Two runs that are not killed: a file system without hard links takes
# the change (the old program refused every change there, and made the files 0600), and a disk that
# fails the second file and then putting the first back refuses the change, which the running model
# and the next start both hold as not set (the old program's next start took the new HV). Last, a
# disk that fails the settings file's placement and its putting back once each: the next change puts
# the pair back first and keeps the string's thermal protection through a restart (the old program
# made the settings file from none, without it).
#
# usage: e2e_config_pair.sh QUELLMARK QMSIM SOURCE-DIR FAULTS-LIBRARY
set -euo pipefail
qm=$1 qmsim=$2 src=$3 faults=$4

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_tools curl jq awk
on_offscreen
[ -e "$faults" ] || fail "the fault library $faults is missing"
set -E
trap 'fail "line $LINENO: \"$BASH_COMMAND\" failed"' ERR

old="13.8 12 57.6 52.8"
new="14.1 12.1 57.7 52.9"
request='{"id":7,"command":"setAlarmLevels","argType":"string","arg":"{\"data\":{\"voltage\":{\"highLimit\":\"14.1\",\"lowLimit\":\"12.1\"},\"stringVoltage\":{\"highLimit\":\"57.7\",\"lowLimit\":\"52.9\"}}}","user":{"email":"op@x"}}'

dir= port=
fail_details() {
  [ -z "$dir" ] && return 0
  echo "--- $dir"; ls -la "$dir" 2>/dev/null || true
  echo "--- its output"; cat "$dir/out.txt" 2>/dev/null || true
  echo "--- its log"; cat "$dir"/logfiles/*.log 2>/dev/null || true
}
# A program folder of its own for case $1: the sample without its automatic start, remote control
# allowed, the string's settings in batconfig.xcfg (its string voltage limits and its thermal
# protection), both files 0644.
prepare() {
  dir=$home/$1
  mkdir -p "$dir"
  cp "$src/app/sample/batconfig.cfg" "$dir/"
  sed -e 's/^Auto start=.*/Auto start=0/' "$src/app/sample/quellmark.ini" >"$dir/quellmark.ini"
  printf '\n[CentralServer]\nRemoteControl=1\n' >>"$dir/quellmark.ini"
  printf '%s\r\n' '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>' '<system>' '  <battery number="1">' \
    '    <string number="1">' '      <stringVoltage lowLimit="52.800" highLimit="57.600"/>' \
    '      <thermal enabled="true">' '        <limits voltage="2.300" temperature="45.000"/>' '      </thermal>' \
    '    </string>' '  </battery>' '</system>' >"$dir/batconfig.xcfg"
  chmod 0644 "$dir/batconfig.cfg" "$dir/batconfig.xcfg"
  cp "$dir/batconfig.cfg" "$home/$1.cfg"
  cp "$dir/batconfig.xcfg" "$home/$1.xcfg"
}
in_dir_log() { grep -qF -- "$1" "$dir"/logfiles/*.log 2>/dev/null; }
# The window program on $dir with the environment given as NAME=VALUE arguments; $port its
# data-manager server.
start_window_here() {
  rm -rf "$dir/logfiles"
  env QUELLMARK_HOME="$dir" QUELLMARK_DIALOG_SCRIPT= "$@" "$qm" --dm-port 0 >"$dir/out.txt" 2>&1 &
  app_pid=$!
  announced() { kill -0 "$app_pid" 2>/dev/null && grep -q '^Data-manager server: ' "$dir/out.txt"; }
  wait_for "$limit_start" announced || fail "the window program did not start on $dir: $(last_seen)"
  port=$(sed -n 's|^Data-manager server: http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$dir/out.txt" | head -n 1)
}
# The headless program on $dir.
start_headless_here() {
  rm -rf "$dir/logfiles"
  headless_ports
  port=$dm
  QUELLMARK_HOME=$dir "$qm" --headless --dm-port "$dm" --modbus-port "$mb" --udp-port "$udp" >"$dir/out.txt" 2>&1 &
  app_pid=$!
  serving() { kill -0 "$app_pid" 2>/dev/null && curl -sf --max-time 10 "http://127.0.0.1:$port/api/v1/system" >/dev/null; }
  wait_for 120 serving || fail "the headless program did not start on $dir"
}
end_program() {
  kill -TERM "$app_pid" 2>/dev/null || true
  local status=0
  wait_exit "$app_pid" 120 || status=$?
  app_pid=
  [ "$status" -eq 0 ] || fail "the program ended with $status"
}
# The string's voltage and string-voltage limits as REST gives them: "high low high low".
levels() {
  { curl -s --max-time 30 "http://127.0.0.1:$port/api/v1/alarm-levels/battery/0/string/0" || true; } |
    jq -r '[.data.voltage.highLimit, .data.voltage.lowLimit, .data.stringVoltage.highLimit,
            .data.stringVoltage.lowLimit] | map(. * 1000 | round / 1000 | tostring) | join(" ")' 2>/dev/null || true
}
# With --stopping: the program may stop before it answers, and the answer is not awaited.
ask_change() {
  local url=http://127.0.0.1:$port/api/v1/alarm-levels/battery/0/string/0 answer
  if [ "${1:-}" = --stopping ]; then
    curl -s --max-time 30 -X POST -d "$request" "$url" >/dev/null 2>&1 &
    extra_pids+=($!)
    return 0
  fi
  answer=$(curl -s --max-time 30 -X POST -d "$request" "$url") || true
  jq -e '.success == true' <<<"$answer" >/dev/null 2>&1 || fail "the change was not queued: $answer"
}
# The pair on the disk is whole and as said ($1: old or new): REST on the running program, the
# names beside the two files, their modes, and the old bytes when old.
one_whole_set() {
  local want=${!1} got names
  got=$(levels)
  [ "$got" = "$want" ] || fail "the levels are \"$got\", not the $1 \"$want\""
  names=$(cd "$dir" && ls -A | grep -i batconfig | tr '\n' ' ')
  [ "$names" = "batconfig.cfg batconfig.xcfg " ] || fail "beside the two files: $names"
  for f in batconfig.cfg batconfig.xcfg; do
    [ "$(stat -c %a "$dir/$f")" = 644 ] || fail "$f is $(stat -c %a "$dir/$f"), not 644"
  done
  if [ "$1" = old ]; then
    cmp -s "$dir/batconfig.cfg" "$home/$case.cfg" || fail "batconfig.cfg is not as it was"
    cmp -s "$dir/batconfig.xcfg" "$home/$case.xcfg" || fail "batconfig.xcfg is not as it was"
  fi
}
stopped() { [ "$(awk '{ print $3 }' "/proc/$app_pid/stat" 2>/dev/null)" = T ]; }

# --- Killed at each step of the change: $2 the step (a stop of the fault library), $3 the set the
# next start finds, $4 a line its log holds, $5 "window" to restart the window program.
killed_at() {
  case=$1
  prepare "$case"
  start_window_here LD_PRELOAD="$faults" QM_FILE_FAULTS="$2"
  [ "$(levels)" = "$old" ] || fail "the levels before the change: $(levels)"
  ask_change --stopping
  wait_for 120 stopped || fail "the program did not stop at $2"
  kill -KILL "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  app_pid=
  if [ "${5:-}" = window ]; then start_window_here; else start_headless_here; fi
  in_dir_log "$4" || fail "the log of the next start does not say: $4"
  one_whole_set "$3"
  end_program
  echo "killed at $2: the next start finds the $3 set whole"
}
killed_at record stop:rename:.batconfig.set old "Removed what unfinished writes of batconfig.cfg and batconfig.xcfg left"
# The line names the change that is lost: the string's levels, asked for by the remote user.
put_back="batconfig.cfg and batconfig.xcfg were left half written by a change that did not end (the program was stopped, or a file could not be written): the change of the alarm levels of string "
killed_at aside 'stop:rename:.batconfig.cfg.old-*' old "$put_back"
killed_at between stop:rename:batconfig.xcfg old "$put_back" window
killed_at placed stop:unlink:.batconfig.set old "$put_back"
killed_at done 'stop:unlink:.batconfig.cfg.old-*' new "Removed what unfinished writes of batconfig.cfg and batconfig.xcfg left"

# --- A file system without hard links takes the change, and the files keep their mode.
case=nolinks
prepare "$case"
start_window_here LD_PRELOAD="$faults" QM_FILE_FAULTS='fail:link:*'
ask_change
wait_for 120 in_dir_log "User set string (Main UPS, Rack A) alarm levels to" ||
  fail "the change did not land without hard links"
one_whole_set new
end_program
echo "a file system without hard links takes the change"

# --- The second file cannot be placed and the first cannot be put back: refused, and held so.
case=putback
prepare "$case"
start_window_here LD_PRELOAD="$faults" QM_FILE_FAULTS='fail:rename:batconfig.xcfg,fail:rename:batconfig.cfg@2'
ask_change
wait_for 120 in_dir_log "The alarm levels of string (Main UPS, Rack A) were not set" || fail "the change was not refused"
in_dir_log "the next start" || fail "the refusal does not say that the next start puts the files back"
[ "$(levels)" = "$old" ] || fail "the running program holds \"$(levels)\" after the refusal"
kill -KILL "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=
start_headless_here
in_dir_log "$put_back" || fail "the next start does not say that it put the files back"
one_whole_set old
end_program
echo "a refused change whose files could not be put back at once is not set, now or after a start"

# --- The placement of batconfig.xcfg and its putting back fail once each, then the disk works: the
# change is refused and leaves its record with batconfig.xcfg moved aside. The next change puts the
# old pair back before it reads the settings file, so batconfig.xcfg keeps the string's thermal
# protection, now and after a restart (the old program read the missing file as an empty one: the
# thermal element was gone, and protection off after the restart).
thermal_kept() {
  [ "$(grep -c '<thermal enabled="true">' "$dir/batconfig.xcfg")" = 1 ] &&
    grep -q '<limits voltage="2.300" temperature="45.000"' "$dir/batconfig.xcfg"
}
case=again
prepare "$case"
start_window_here LD_PRELOAD="$faults" QM_FILE_FAULTS='fail:rename:batconfig.xcfg@1-2'
ask_change
wait_for 120 in_dir_log "The alarm levels of string (Main UPS, Rack A) were not set" || fail "the first change was not refused"
[ -e "$dir/.batconfig.set" ] && [ ! -e "$dir/batconfig.xcfg" ] ||
  fail "the refused change did not leave its record with batconfig.xcfg aside: $(ls -A "$dir" | tr '\n' ' ')"
ask_change
wait_for 120 in_dir_log "User set string (Main UPS, Rack A) alarm levels to" || fail "the next change did not land"
in_dir_log "$put_back" || fail "the next change does not say that it put the files back first"
one_whole_set new
thermal_kept || fail "the next change lost the thermal protection: $(cat "$dir/batconfig.xcfg")"
end_program
start_headless_here
one_whole_set new
thermal_kept || fail "the restart lost the thermal protection: $(cat "$dir/batconfig.xcfg")"
end_program
echo "a change whose putting back failed is put back before the next change, which keeps the thermal protection"
