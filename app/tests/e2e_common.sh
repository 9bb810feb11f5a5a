# What every end-to-end script shares: a temporary program folder, the clean-up of the simulator
# and the program, a failure that shows their output, bounded waits, the sample installation and
# the simulator, the program's log lines and boxes, and the window program's start and end (under
# Xvfb or offscreen) with its windows, menus, clicks and pictures. Sourced after `qm`, `qmsim` and
# `src` are set; a script may define `fail_details` to show more on a failure, and add pids to
# `extra_pids` for processes of its own that the clean-up ends.
#
# Every time limit is a wait on its condition, and every limit is multiplied by the factor
# QM_TEST_TIME_SCALE (a number from 1 up; README, "Tests on a slow or busy machine"): `scaled`.

# Fails unless every named tool is on the machine.
require_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps installs it)"; exit 1; }
  done
}

home=$(mktemp -d)
# The window program's machine-wide instance guard keeps its lock in a folder of this test's own.
export QUELLMARK_LOCKDIR=$home/lock
mkdir -p "$QUELLMARK_LOCKDIR"
sim_pid= app_pid=
extra_pids=()
cleanup() {
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null || true
  for pid in "${extra_pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
# The wall clock that scripts speed up (FAKETIME) comes from libfaketime: its path in $lib.
require_faketime() {
  lib=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1
  [ -e "$lib" ] || fail "libfaketime is missing (Debian package faketime)"
}
fail() {
  echo "FAIL: $*"
  echo "--- program output"; cat "$home/out.txt" 2>/dev/null || true
  echo "--- log"; cat "$home"/logfiles/*.log 2>/dev/null || true
  if declare -F fail_details >/dev/null; then fail_details; fi
  exit 1
}
# A pause without a process: `read -t` on a pipe of our own that never gets a line (opened for
# reading and writing, then unlinked, so nothing of it stays in the program folder). The waits
# below poll several times a second for minutes in all; a `sleep` process for each poll was a good
# part of a script's CPU time.
mkfifo "$home/.pause"
exec {pause_fd}<>"$home/.pause"
rm -f "$home/.pause"
pause() { read -r -t "$1" -u "$pause_fd" _ || true; }
# The time scale (`scaled`) and the pictures (publish_picture, colour checks).
# shellcheck source=../../testsupport/script_common.sh
source "$src/testsupport/script_common.sh"
# Waits up to $1 seconds (scaled) for the command in the remaining arguments to succeed: the limit
# is time on the clock (microseconds since 1970: EPOCHREALTIME without its decimal point, whatever
# the locale writes), however long a try takes. The command runs anew at each try, but a "$(...)"
# among its arguments was expanded once, before the first: what must be read again goes in a
# function. How long the wait lasted is left in $waited (seconds, to a tenth). The command sees the
# locals of this function in place of globals of the same name: they carry names of their own.
waited=0
wait_for() {
  local wait_for_began=${EPOCHREALTIME//[!0-9]/} wait_for_now wait_for_status=0
  local wait_for_end=$((wait_for_began + $1 * time_scale_pct * 10000))
  shift
  until "$@"; do
    wait_for_now=${EPOCHREALTIME//[!0-9]/}
    [ "$wait_for_now" -lt "$wait_for_end" ] || { wait_for_status=1; break; }
    pause 0.2
  done
  wait_for_now=${EPOCHREALTIME//[!0-9]/}
  waited=$(((wait_for_now - wait_for_began) / 1000000)).$(((wait_for_now - wait_for_began) / 100000 % 10))
  return "$wait_for_status"
}
# The limits of the longest waits of the scripts, in seconds before scaling, from what the
# sanitizer build needed at worst on 2 cores that ran 8 tests at once beside the builds and tests of
# five other work trees (in brackets; a factor of 3 given, the load about three times what ./test
# puts on 2 cores with its 5 tests at once).
# A window program's start up to its main window and its servers, or up to an exception box (45 s).
limit_start=180
# The crash reporter's whole report: the exception box, or the program's end after it, which waits
# for the report of every thread (339 s).
limit_report=360
# A window drawn well enough for its picture (a few seconds).
limit_picture=60
# What a wait on the program saw last, for a failure that must tell a slow machine from a hang: how
# long it waited, the processor time the program has had (a hung program gets none), its log's last
# line and the size of its report file.
last_seen() {
  local line cpu=gone ticks
  line=$(cat "$home"/logfiles/*.log 2>/dev/null | tail -n 1 | tr -d '\r\t')
  if [ -n "$app_pid" ] && ticks=$(awk '{ print $14 + $15 }' "/proc/$app_pid/stat" 2>/dev/null); then
    cpu="$((ticks / $(getconf CLK_TCK))) s"
  fi
  echo "after $waited s (QM_TEST_TIME_SCALE=$QM_TEST_TIME_SCALE); the program's processor time: $cpu;" \
    "its log's last line: \"${line:-none}\"; diagnostics.txt: $(stat -c %s "$home/diagnostics.txt" 2>/dev/null || echo 0) bytes"
}
# The window program's picture of its windows (platform/qt/QtWidgetDump.h): a script that starts
# the program with QUELLMARK_WIDGET_DUMP=$widget_dump gets a fresh picture there from
# snapshot_widgets (SIGUSR1 to $app_pid; 1 when none comes). app/tests/widget_tree.py reads it.
widget_dump=$home/widgets.txt
snapshot_widgets() {
  rm -f "$widget_dump"
  kill -USR1 "$app_pid" 2>/dev/null || return 1
  wait_for 60 test -s "$widget_dump"
}
# The GUI thread's longest answer, in milliseconds, over $1 round trips $2 seconds apart (a quarter
# of a second by default): SIGUSR1 asks the window program $app_pid for the picture of its windows,
# which it writes (temporary file and rename) from its event loop; the time until the file is there
# is its answer. Polled every 2 ms; a trip is given up after 60 s (scaled). Nothing else may ask for
# a picture meanwhile.
longest_answer() {
  /usr/bin/python3 - "$app_pid" "$widget_dump" "$1" "$(scaled 60)" "${2:-0.25}" <<'PY'
import os, signal, sys, time
pid, dump, trips, limit, gap = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
worst = 0.0
for _ in range(trips):
    try:
        os.remove(dump)
    except FileNotFoundError:
        pass
    began = time.monotonic()
    os.kill(pid, signal.SIGUSR1)
    while not os.path.exists(dump):
        if time.monotonic() - began > limit:
            print("no answer within %g s" % limit)
            sys.exit(1)
        time.sleep(0.002)
    worst = max(worst, time.monotonic() - began)
    time.sleep(gap)
print(int(worst * 1000))
PY
}
# Ends the program $app_pid with SIGTERM, expecting it to end with 0 within 120 s (scaled), or with
# $1 = KILL with kill -9.
stop_with() {
  if [ "$1" = TERM ]; then
    kill -TERM "$app_pid"
    local status=0
    wait_exit "$app_pid" 120 || status=$?
    [ "$status" -eq 0 ] || fail "the program ended with $status after SIGTERM"
  else
    kill -KILL "$app_pid"
    wait "$app_pid" 2>/dev/null || true
  fi
  app_pid=
}
# Prints a TCP port that is free on the loopback address now.
free_tcp_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# Prints a UDP port that is free on the loopback address now.
free_udp_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# The headless program with its servers on ports of the test's own (the event store's scripts):
# headless_ports chooses them ($dm, $mb, $udp); start_program starts `quellmark --headless` on
# $home with them ($app_pid its process), its console added to out.txt, through a pipe when
# console_pipe=1 (as to a terminal: the program's own file-size limit does not hold for it).
headless_ports() {
  dm=$(free_tcp_port)
  mb=$(free_tcp_port)
  udp=$(free_udp_port)
}
start_program() {
  if [ "${console_pipe:-0}" = 1 ]; then
    QUELLMARK_HOME=$home ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
      "$qm" --headless --dm-port "$dm" --modbus-port "$mb" --udp-port "$udp" > >(cat >>"$home/out.txt") 2>&1 &
  else
    QUELLMARK_HOME=$home ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
      "$qm" --headless --dm-port "$dm" --modbus-port "$mb" --udp-port "$udp" >>"$home/out.txt" 2>&1 &
  fi
  app_pid=$!
}
# Its REST API; whether it scans (failing the test when it ended); its event database (through the
# sqlite3 tool, which waits for another program's lock); its log; its console.
api() { curl -s --max-time 30 "http://127.0.0.1:$dm/api/v1/$1"; }
scanning() {
  kill -0 "$app_pid" 2>/dev/null || fail "the program ended"
  [ "$(api system | jq -r .scanning 2>/dev/null)" = true ]
}
db() { sqlite3 -cmd '.timeout 60000' "$home/quellmark.db3" "$1"; }
in_log() { grep -qF -- "$1" "$home"/logfiles/*.log 2>/dev/null; }
console_said() { grep -qF -- "$1" "$home/out.txt"; }
# Starts qmsim on the sample installation at the program's speed. With a descriptor number, the
# simulator reads its commands (injected faults) from it; a background job's input is otherwise
# /dev/null.
start_simulator() {
  sed -e 's/^Baud=.*/Baud=57600\nIlaRest=20\nSuaRest=50/' "$src/tools/qmsim/installation.ini" >"$home/installation.ini"
  if [ -n "${1:-}" ]; then
    "$qmsim" --link "$home/dev/COM2" "$home/installation.ini" <&"$1" >"$home/qmsim.log" 2>&1 &
  else
    "$qmsim" --link "$home/dev/COM2" "$home/installation.ini" >"$home/qmsim.log" 2>&1 &
  fi
  sim_pid=$!
  wait_for 60 test -L "$home/dev/COM2" || fail "the simulator did not start"
}
# Sets $received to the frames the simulator has received so far, and $stats to its whole line of
# counts (with the frames of each command, "SVD=12") (a simulator started with its commands on fd 3,
# answering into qmsim.log).
count_frames() {
  local before
  before=$(grep -c 'frames=' "$home/qmsim.log" || true)
  echo stats >&3
  answered() { [ "$(grep -c 'frames=' "$home/qmsim.log" || true)" -gt "$before" ]; }
  wait_for 60 answered || fail "the simulator did not answer"
  stats=$(grep 'frames=' "$home/qmsim.log" | tail -n 1)
  received=$(echo "$stats" | sed -e 's/.*frames=\([0-9]*\).*/\1/')
}
# The simulator on dev/COM2, reading its commands from the pipe qmsim.cmd, open on fd 3 (a script
# writes them with `echo ... >&3`).
start_simulator_on_fd3() {
  mkdir -p "$home/dev"
  mkfifo "$home/qmsim.cmd"
  exec 3<>"$home/qmsim.cmd"
  start_simulator 3
}
# Every serial port but the simulator's (2) leads nowhere, so that a port check finds port 2 and
# never touches the machine's own serial ports.
other_ports_lead_nowhere() {
  local n
  for n in $(seq 1 16); do
    [ "$n" -eq 2 ] || ln -s /nonexistent/quellmark-port "$home/dev/COM$n"
  done
}
# Cell 5 (CU1 DCM2 channel 1) over its high limit of 13.8 V (a simulator started on fd 3).
heat_cell_5() {
  echo "set CU1.DCM2 Voltage=14.2,12.8,12.8,12.8" >&3
  wait_for 60 grep -q '^ok' "$home/qmsim.log" || fail "the simulator refused the value"
}
# The first channel of a DCM of CU1 at a voltage, the other three at 12.8 V (a simulator started on
# fd 3).
first_channel() {
  local before
  before=$(grep -c '^ok' "$home/qmsim.log" || true)
  echo "set CU1.$1 Voltage=$2,12.8,12.8,12.8" >&3
  took() { [ "$(grep -c '^ok' "$home/qmsim.log" || true)" -gt "$before" ]; }
  wait_for 60 took || fail "the simulator refused the value"
}
# Cell 5 (CU1 DCM2 channel 1) over its limit of 13.8 V, or back within it.
cell_5() { first_channel DCM2 "$1"; }
# A wall clock that an operator steps, for a program started under libfaketime with
# FAKETIME_TIMESTAMP_FILE=$home/clock/offset: the machine's plus $offset seconds, set by set_offset
# (read by the program at most a second late); fake_now is its seconds since 1970.
offset=0
set_offset() {
  offset=$1
  mkdir -p "$home/clock"
  if [ "$offset" -ge 0 ]; then echo "+$offset"; else echo "$offset"; fi >"$home/clock/offset"
  # libfaketime reads the file again after a second.
  pause 1.5
}
fake_now() { echo $(($(date -u +%s) + offset)); }
# The headless program on $home under libfaketime on that clock (the monotonic clock left alone, the
# zone Europe/Berlin): $dm its data-manager port, $app_pid its process, its output added to out.txt.
start_on_fake_clock() {
  dm=$(free_tcp_port)
  QUELLMARK_HOME=$home TZ=Europe/Berlin FAKETIME_TIMESTAMP_FILE=$home/clock/offset FAKETIME_CACHE_DURATION=1 \
    FAKETIME_DONT_FAKE_MONOTONIC=1 LD_PRELOAD=$lib ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
    "$qm" --headless --dm-port "$dm" >>"$home/out.txt" 2>&1 &
  app_pid=$!
}
# The central server: the Node socket.io 2.5.1 peer (installed by npm ci), logging every event it is
# sent to peer.log; ended with the test.
start_central_peer() {
  local peer_dir=$src/lib/websocket/tests/peer
  [ -f "$peer_dir/node_modules/socket.io/package.json" ] ||
    fail "the socket.io peer is missing (npm ci from scripts/install-deps)"
  node "$peer_dir/central_peer.js" "$home/peer.port" "$home/peer.log" 0 >"$home/peer.out" 2>&1 &
  extra_pids+=($!)
  wait_for 60 test -s "$home/peer.port" || fail "the central server did not start"
}
# The sample installation on the simulator (its commands on fd 3), reporting to that central server.
sample_with_central_server() {
  start_simulator_on_fd3
  cp "$src/app/sample/batconfig.cfg" "$src/app/sample/quellmark.ini" "$home/"
  printf '\n[CentralServer]\nHost=127.0.0.1\nPort=%s\nEnabled=1\nRemoteControl=0\n' "$(cat "$home/peer.port")" \
    >>"$home/quellmark.ini"
}
# Waits until the central server was sent each start and end of the alarm rows of type $1 with the
# row's own times (in UTC), in the order of the rows.
await_rows_sent() {
  local type=$1
  rows_sent() {
    jq -c 'select(.kind == "event")' "$home/peer.log" 2>/dev/null |
      jq -r --arg type "$type" 'select(.name == "alarm-start" or .name == "alarm-end") | .args[0] | fromjson |
                                select(.AlarmType == $type) | .TimeStamp' | paste -sd' ' || true
  }
  rows_stored() {
    db "SELECT strftime('%s', StartTime), strftime('%s', EndTime) FROM AlarmRecord WHERE AlarmType COLLATE BINARY = '$type'
        ORDER BY ID" | tr '|\n' '  ' | sed 's/ $//'
  }
  rows_as_stored() { [ "$(rows_sent)" = "$(rows_stored)" ]; }
  wait_for 60 rows_as_stored || fail "the central server was sent '$(rows_sent)', the $type rows hold '$(rows_stored)'"
}
# The program's own clock (its local seconds since 1970, from its system summary).
program_time() { api system | jq -r '.time // 0' 2>/dev/null || echo 0; }
# Steps the clock by $1 seconds (back when negative) and waits until the program's clock shows it
# (the fake clock is read anew once a second: a reading sent before that would be named by the old).
step_clock() {
  local step_target
  step_target=$(($(program_time) + $1 / 2))
  set_offset $((offset + $1))
  stepped() { [ "$(program_time)" -lt "$step_target" ]; }
  forward() { [ "$(program_time)" -ge "$step_target" ]; }
  if [ "$1" -lt 0 ]; then
    wait_for 30 stepped || fail "the program's clock did not step back by $1 s"
  else
    wait_for 30 forward || fail "the program's clock did not step forward by $1 s"
  fi
}
# Seconds since 1970 of the local time $1 ("HH:MM" today, or "midnight": the next one) in Berlin, by
# the fake clock.
berlin() {
  /usr/bin/python3 - "$(fake_now)" "$1" <<'PY'
import datetime, sys, zoneinfo
zone = zoneinfo.ZoneInfo("Europe/Berlin")
now = datetime.datetime.fromtimestamp(int(sys.argv[1]), zone)
if sys.argv[2] == "midnight":
    day = now.date() + datetime.timedelta(days=1)
    at = datetime.datetime.combine(day, datetime.time(0, 0), zone)
else:
    h, m = map(int, sys.argv[2].split(":"))
    at = datetime.datetime.combine(now.date(), datetime.time(h, m), zone)
print(int(at.timestamp()))
PY
}
# The sample installation on the simulator, fed commands through fd 3, with cell 5 over its limit.
start_sample_with_hot_cell() {
  start_simulator_on_fd3
  cp "$src/app/sample/batconfig.cfg" "$src/app/sample/quellmark.ini" "$home/"
  heat_cell_5
}
# The sample installation without its automatic start: nothing scans, no serial line is opened.
sample_without_autostart() {
  cp "$src/app/sample/batconfig.cfg" "$home/"
  sed -e 's/^Auto start=.*/Auto start=0/' "$src/app/sample/quellmark.ini" >"$home/quellmark.ini"
}
# Starts `quellmark --headless` on $home with the arguments after the first (its log folder emptied
# first, its output in out.txt; $app_pid its process). The first argument, when not empty, holds
# options of `ulimit` that the program starts under (for example "-Sn 1024").
start_headless() {
  local limits=$1
  shift
  rm -rf "$home/logfiles"
  (
    # shellcheck disable=SC2086 # the options are words of their own
    [ -z "$limits" ] || ulimit $limits
    QUELLMARK_HOME=$home ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
      exec "$qm" --headless "$@" >"$home/out.txt" 2>&1
  ) &
  app_pid=$!
}
# Ends the program as Ctrl-C does and expects a clean exit.
stop_program() {
  kill -INT "$app_pid"
  set +e
  wait "$app_pid"
  local status=$?
  set -e
  app_pid=
  [ "$status" -eq 0 ] || fail "the program ended with $status"
}
# A program folder of its own below $home for a further run, with the sample's files and a link to
# the running simulator's line as dev/COM2; prints its path.
side_folder() {
  local dir=$home/$1
  mkdir -p "$dir/dev"
  cp "$src/app/sample/batconfig.cfg" "$dir/"
  cp "$home/quellmark.ini" "$dir/" 2>/dev/null || cp "$src/app/sample/quellmark.ini" "$dir/"
  ln -sfn "$(readlink "$home/dev/COM2")" "$dir/dev/COM2"
  echo "$dir"
}
# Waits up to $2 seconds (scaled) for the child process $1 to end; its exit status then, 124 when it
# did not end. Call as `status=0; wait_exit PID LIMIT || status=$?`.
wait_exit() {
  local pid=$1 status=0
  ended() { ! kill -0 "$pid" 2>/dev/null; }
  wait_for "$2" ended || return 124
  wait "$pid" || status=$?
  return "$status"
}
# The program's log lines in $home that contain the text $1: how many (always a number).
log_count() { cat "$home"/logfiles/*.log 2>/dev/null | grep -cF -- "$1" || true; }
logged_once() { [ "$(log_count "$1")" -eq 1 ]; }
# Whether a log of the program folder $1 has a line that matches $2 (a basic regular expression).
logged() { grep -q -- "$2" "$1"/logfiles/*.log 2>/dev/null; }
# The boxes of a program started with QUELLMARK_DIALOG_SCRIPT, which writes each to out.txt as
# "dialog: TEXT -> ANSWER": how many in all, and how many said the text $1 (a line break of a box's
# text read as a blank). Always a number.
boxes() { cat "$home/out.txt" 2>/dev/null | grep -c '^dialog: ' || true; }
boxes_at_least() { [ "$(boxes)" -ge "$1" ]; }
said() { tr '\r' ' ' <"$home/out.txt" 2>/dev/null | grep -cF -- "dialog: $1" || true; }
said_once() { [ "$(said "$1")" -eq 1 ]; }

# --- The window program.
# Qt keeps allocations to the end of the process (its X11 side, the libraries under it, the C
# library's locale folders); a library preloaded into the program comes before the sanitizer's.
qt_sanitizer_options() {
  export LSAN_OPTIONS="suppressions=$src/testsupport/qt/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
}
# The window program on Qt's offscreen platform.
on_offscreen() {
  export QT_QPA_PLATFORM=offscreen
  qt_sanitizer_options
}
# The window program on a virtual X server: the first run of the script checks the tools named
# before "--" (and xvfb-run), makes the screenshots' folder $out when the script has one, and runs
# the script again, with the arguments after "--", under testsupport/xvfb-run with Qt on X11; that
# second run goes on past this call. Call as `on_xvfb TOOL... -- "$@"` right after sourcing this.
on_xvfb() {
  if [ "${E2E_ON_XVFB:-}" = "$0" ]; then
    qt_sanitizer_options
    return 0
  fi
  local tools=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do tools+=("$1"); shift; done
  [ $# -eq 0 ] || shift
  require_tools xvfb-run "${tools[@]}"
  [ -z "${out:-}" ] || mkdir -p "$out"
  export E2E_ON_XVFB=$0 QT_QPA_PLATFORM=xcb
  # The second run makes a folder of its own.
  cleanup
  trap - EXIT
  exec {pause_fd}>&-
  exec "$src/testsupport/xvfb-run" bash "$0" "$@"
}
# The data-manager server's port as the program announced it, empty before.
dm_port() { sed -n 's|^Data-manager server: http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$home/out.txt" | head -n 1; }
# How many starts the program has announced in out.txt.
announcements() { cat "$home/out.txt" 2>/dev/null | grep -c '^Data-manager server: ' || true; }
# The id of the first visible window whose name matches $1 (an extended regular expression), empty
# when there is none; whether there is one; whether there is none.
window() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1; }
shown() { [ -n "$(window "$1")" ]; }
gone() { [ -z "$(window "$1")" ]; }
# The about box's title in each of the program's languages (the box keeps its window when the
# language changes under it).
about_box='^(About Quellmark|À propos de Quellmark|关于 Quellmark|Quellmark 정보|Quellmark のバージョン情報)$'
# Waits up to $3 seconds (scaled; limit_start by default) for a visible window whose name matches $2
# and leaves its id in the variable named $1; 1 when none came.
await_window() {
  wait_for "${3:-$limit_start}" shown "$2" || return 1
  printf -v "$1" %s "$(window "$2")"
}
# Waits for the crash reporter's exception box (its title is the program's name) with the whole
# report made, and leaves its id in the variable named $1; fails, saying what it saw last, when none
# comes.
await_exception_box() {
  await_window "$1" '^quellmark$' "$limit_report" ||
    fail "no exception box \"quellmark\" within $(scaled "$limit_report") s: $(last_seen)"
}
# Gives window $1 the keyboard's focus (there is no window manager to activate it) and waits
# until the X server reports it there.
focus() { xdotool windowactivate --sync "$1" 2>/dev/null || xdotool windowfocus --sync "$1"; }
# Starts the window program on $home (--dm-port 0) under xdotool's eyes, with the environment given
# as NAME=VALUE arguments, its output added to out.txt, and waits for its main window, whose id it
# leaves in $main_wid (the title it waited for in $main_title), and for the announcement of its servers. Its boxes are answered
# by their cautious buttons and written to standard error (QUELLMARK_DIALOG_SCRIPT) unless the
# first argument is --real-boxes; `--title REGEX` names a main window of another title; `--arg ARG`
# adds ARG to the program's command line.
start_window() {
  local script=(QUELLMARK_DIALOG_SCRIPT=) title="^Quellmark - Battery monitoring system" before args=()
  while [ $# -gt 0 ]; do
    case $1 in
      --real-boxes) script=(-u QUELLMARK_DIALOG_SCRIPT); shift ;;
      --title) title=$2; shift 2 ;;
      --arg) args+=("$2"); shift 2 ;;
      *) break ;;
    esac
  done
  before=$(announcements)
  main_title=$title
  env "${script[@]}" QUELLMARK_HOME="$home" "$@" "$qm" --dm-port 0 "${args[@]}" >>"$home/out.txt" 2>&1 &
  app_pid=$!
  await_window main_wid "$title" "$limit_start" ||
    fail "no main window \"$title\" within $(scaled "$limit_start") s: $(last_seen)"
  announced_again() { [ "$(announcements)" -gt "$before" ]; }
  wait_for "$limit_start" announced_again || fail "the program did not finish its start: $(last_seen)"
}
# Starts the window program on $home with its own boxes (no script) and waits for the error box its
# start shows; the box's picture goes to $out/$1 (taken once its text shows: more colours than a
# blank window), then Escape closes it and the session ends.
picture_start_error_box() {
  rm -rf "$home/logfiles"
  env -u QUELLMARK_DIALOG_SCRIPT QUELLMARK_HOME="$home" "$qm" --dm-port 0 >>"$home/out.txt" 2>&1 &
  app_pid=$!
  await_window box '^Error$' 120 || fail "no box at the window's start: $(last_seen)"
  wait_for 60 capture_drawn "$box" "$out/$1" 8 || fail "no picture of the box"
  to_window '^Error$' key Escape
  wait_for 60 gone '^Error$' || fail "the box did not go on Escape"
  terminate_program
}
# Ends the program as the end of a session does (SIGTERM) and expects it to end with 0 within $1
# seconds (scaled; 120 by default).
terminate_program() {
  kill -TERM "$app_pid"
  local status=0
  wait_exit "$app_pid" "${1:-120}" || status=$?
  app_pid=
  [ "$status" -eq 0 ] || fail "the program ended with $status after SIGTERM"
}
# How many top-level windows are on the screen now (an open menu is one: xdotool's search does not
# list it), so that a script can wait for a menu to open before it sends the keys meant for it.
viewable_windows() {
  local n=0 w
  for w in $(xwininfo -root -children | awk '/^ +0x/ { print $1 }'); do
    grep -q 'Map State: IsViewable' <<<"$(xwininfo -id "$w" 2>/dev/null)" && n=$((n + 1))
  done
  echo "$n"
}
# Waits up to $2 seconds (scaled; 30 by default) until more windows are viewable than the count $1
# that viewable_windows gave before: a menu has opened, and the keys that follow reach it.
menu_opened_since() {
  more_viewable() { [ "$(viewable_windows)" -gt "$1" ]; }
  wait_for "${2:-30}" more_viewable "$1"
}
# Whether the X server has the keyboard's focus on window $1.
focused_on() { [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ]; }
# Whether the window with the keyboard's focus is a visible (mapped) window whose name matches $1.
focus_in() {
  local focused
  focused=$(xdotool getwindowfocus 2>/dev/null) && [ -n "$focused" ] &&
    grep -x -- "$focused" <<<"$(xdotool search --onlyvisible --name "$1" 2>/dev/null)" >/dev/null
}
# Sends xdotool's `key` or `type` command (the arguments after the first, with its options) to the
# visible window whose name matches $1 (an extended regular expression), as an operator's keys go:
# through the X server to the window that has the keyboard's focus. A window id taken earlier may
# name a window that is gone or not yet the one meant (a box's window is mapped before it takes the
# focus, and a key sent to a window itself is an XSendEvent that ends xdotool with BadWindow when
# the window went meanwhile), so the window is looked up by its name at each try, given the focus,
# and the focus checked again right before the keys go. Fails when no such window has the focus
# within 30 s (scaled).
to_window() {
  local title=$1
  shift
  took_focus() {
    focus_in "$title" && return 0
    local w
    w=$(window "$title")
    [ -n "$w" ] || return 1
    focus "$w" >/dev/null 2>&1 || true
    focus_in "$title"
  }
  wait_for 30 took_focus ||
    fail "no visible window \"$title\" took the keyboard's focus ($(xdotool getwindowfocus getwindowname 2>/dev/null || true) has it): $(last_seen)"
  xdotool "$@"
}
# Closes the crash reporter's exception box (its title is the program's name) with Escape and
# expects the program to end with 1 once its report is written, exactly one, to "diagnostics.txt"
# (its path left in $report). The key goes to the box as an operator's does, through the X server to
# the window that has the focus (to_window): sent to the box's window itself (xdotool key --window,
# an XSendEvent when the box has no focus), its press closed the box in an optimised build before
# its release was sent, and the release to a window that was gone ended xdotool with BadWindow.
escape_box_expect_one_report() {
  to_window '^quellmark$' key Escape
  local status=0
  wait_exit "$app_pid" "$limit_report" || status=$?
  [ "$status" -ne 124 ] || fail "the program did not end within $(scaled "$limit_report") s of Escape: $(last_seen)"
  app_pid=
  [ "$status" -eq 1 ] || fail "the program ended with $status, not 1"
  report=$home/diagnostics.txt
  [ -s "$report" ] || fail "no report"
  [ "$(grep -c '^date/time' "$report")" -eq 1 ] || fail "not exactly one report"
}
# Opens item $3 (counted from 0 among the shown ones) of menu $2 (counted from 0) of the window
# whose name matches $1 with the keyboard.
menu_item() {
  local viewable
  viewable=$(viewable_windows)
  to_window "$1" key --clearmodifiers alt
  for ((i = 0; i < $2; ++i)); do xdotool key Right; done
  xdotool key Down
  menu_opened_since "$viewable" || fail "menu $2 of window $1 did not open"
  for ((i = 0; i < $3; ++i)); do xdotool key Down; done
  xdotool key Return
}
# Clicks at $2,$3 of window $1 and waits until the menu there has opened.
open_menu() {
  local before
  before=$(viewable_windows)
  xdotool mousemove --window "$1" "$2" "$3" click 1
  menu_opened_since "$before" || fail "no menu opened at $2,$3 of window $1"
}
# The height of the menu bar of window $1, whose client area below it is $2 pixels high.
menu_bar_height() {
  local height
  height=$(xwininfo -id "$1" | sed -n 's/^ *Height: *//p')
  [ -n "$height" ] && [ "$height" -ge "$2" ] || fail "window $1 of height '$height', its client area alone is $2"
  echo $((height - $2))
}
# Clicks at $2,$3 of the client area of window $1, which is $4 pixels high below its menu bar.
click_client() {
  local bar
  bar=$(menu_bar_height "$1" "$4")
  xdotool mousemove --window "$1" "$2" $((bar + $3)) click 1
}
# A picture for ui-screens is taken and checked in this test's own folder under the same name
# ($home/NAME, which the script reads if it needs to), then published (script_common.sh).
# Writes window $1 (or "root", the screen) to the picture $2, through $home.
take_picture() {
  import -window "$1" "$home/$(basename "$2")" || fail "no picture of window $1"
  publish_picture "$home/$(basename "$2")" "$2"
}
# Writes window $1 (or "root") to the picture $2 when the check in the remaining arguments accepts
# it (called with the picture's path in $home first); 1 when it does not yet. A window paints some
# time after it is mapped or changed, later on a busy machine: wait_for it. The window is raised
# first: the X server keeps no pixels of a covered window (its picture is one colour), and a box
# that the program opens later at the same place (the all-systems warning over the
# lost-communication notice) may cover it before it is taken.
capture_where() {
  local window=$1 picture=$2 shot
  shift 2
  shot=$home/$(basename "$picture")
  [ "$window" = root ] || xdotool windowraise "$window" 2>/dev/null || return 1
  import -window "$window" "$shot" 2>/dev/null || return 1
  "$1" "$shot" "${@:2}" || return 1
  publish_picture "$shot" "$picture"
}
# Writes window $1 to the picture $2 once it is drawn: more than $3 colours.
capture_drawn() { capture_where "$1" "$2" more_colours_than "$3"; }
# Clicks at $1,$2 of the screen. `xdotool mousemove --sync` waits until the pointer has moved, which
# a pointer already there never does: that wait ends only at xdotool's own time-out, some 15 s (a
# box clicked twice, ticked and unticked, waited it out each time). Only a move is waited for.
click_at() {
  local at
  at=$(xdotool getmouselocation 2>/dev/null | sed -n 's/^x:\(-\{0,1\}[0-9]*\) y:\(-\{0,1\}[0-9]*\) .*/\1 \2/p')
  if [ "$at" = "$1 $2" ]; then
    xdotool click 1
  else
    xdotool mousemove --sync "$1" "$2" click 1
  fi
}
# From the last picture of the windows (snapshot_widgets): the lines of the top-level window whose
# first line matches $1 (an extended regular expression), and a click on the middle of the first of
# its lines that matches $2 (a widget or a menu entry); 1 when there is none.
dumped_window_lines() { awk -v top="$1" '/^[^ ]/ { inside = ($0 ~ top) } inside' "$widget_dump"; }
click_dumped() {
  local r x y w h
  r=$(grep -m1 -E -- "$2" <<<"$(dumped_window_lines "$1")" |
      sed -n 's/.* screen=\(-\{0,1\}[0-9]*\),\(-\{0,1\}[0-9]*\) size=\([0-9]*\),\([0-9]*\).*/\1 \2 \3 \4/p')
  [ -n "$r" ] || return 1
  read -r x y w h <<<"$r"
  click_at $((x + w / 2)) $((y + h / 2))
}

# Clicks the menu entry $1 (in the window whose title matches $2, if given) once a picture of the
# windows shows it (a menu opens some time after the click that opens it); fails when none does.
click_entry() {
  local at
  entry_shown() {
    snapshot_widgets && at=$(/usr/bin/python3 "$src/app/tests/widget_tree.py" "$widget_dump" entry "$@" 2>/dev/null) &&
      [ -n "$at" ]
  }
  wait_for 30 entry_shown "$@" || fail "no menu entry \"$1\""
  read -r x y <<<"$at"
  click_at "$x" "$y"
}

# --- The event database held by another program.
# Takes an EXCLUSIVE lock on $home/quellmark.db3 in a Python process of its own ($db_locker), which
# holds it until release_db_lock; waits until it is held. With an argument, the process runs those
# SQL statements instead (a transaction it keeps open until then).
hold_db_lock() {
  rm -f "$home/.db-unlock" "$home/.db-locked"
  /usr/bin/python3 - "$home/quellmark.db3" "$home/.db-locked" "$home/.db-unlock" "${1:-BEGIN EXCLUSIVE}" <<'PY' &
import os, sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=120, isolation_level=None)
db.executescript(sys.argv[4])
open(sys.argv[2], "w").close()
while not os.path.exists(sys.argv[3]):
    time.sleep(0.05)
db.execute("ROLLBACK")
PY
  db_locker=$!
  extra_pids+=("$db_locker")
  wait_for 120 test -e "$home/.db-locked" || fail "the lock on the event database could not be taken"
}
release_db_lock() {
  touch "$home/.db-unlock"
  wait "$db_locker" || fail "the holder of the event database's lock failed"
}

# --- A read-only program folder.
# Makes the folder $1 refuse new entries, as a program folder whose permissions changed: the
# superuser's is made immutable (chattr; new entries fail with EPERM), anyone else's loses its
# write permission (EACCES). Its files and sub-folders stay writable. The clean-up makes it
# writable again before it removes the test's folder.
read_only_folder() {
  if [ "$(id -u)" = 0 ]; then chattr +i "$1"; else chmod a-w "$1"; fi
  trap "writable_folder $(printf '%q' "$1") 2>/dev/null || true; cleanup" EXIT
}
writable_folder() {
  if [ "$(id -u)" = 0 ]; then chattr -i "$1"; else chmod u+w "$1"; fi
}

# The lines the main window's status list drew, one by one, from the widget dump: a line drawn cut
# with an ellipsis as the whole line its hint shows (list_rows), or as drawn (drawn_rows); and the
# same as one line for a failure's message.
list_rows() { /usr/bin/python3 "$src/app/tests/widget_tree.py" "$widget_dump" rows TAlwaysScrollListBox:Lstb_system_status 2>/dev/null || true; }
drawn_rows() { /usr/bin/python3 "$src/app/tests/widget_tree.py" "$widget_dump" rows TAlwaysScrollListBox:Lstb_system_status drawn 2>/dev/null || true; }
shown_now() { echo "the status list: $(list_rows | tr '\n' '|')"; }
