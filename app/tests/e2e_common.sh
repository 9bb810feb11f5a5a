# What every end-to-end script shares: a temporary program folder, the clean-up of the simulator
# and the program, a failure that shows their output, and a bounded wait. Sourced after `qm`,
# `qmsim` and `src` are set; a script may define `fail_details` to show more on a failure, and add
# pids to `extra_pids` for processes of its own that the clean-up ends.

# Fails unless every named tool is on the machine.
require_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing"; exit 1; }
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
# Waits up to $1 seconds for the command in the remaining arguments to succeed.
wait_for() {
  local limit=$1 i; shift
  for ((i = 0; i < limit * 5; ++i)); do "$@" && return 0; pause 0.2; done
  return 1
}
# The window program's picture of its windows (platform/qt/QtWidgetDump.h): a script that starts
# the program with QUELLMARK_WIDGET_DUMP=$widget_dump gets a fresh picture there from
# snapshot_widgets (SIGUSR1 to $app_pid; 1 when none comes). app/tests/widget_tree.py reads it.
widget_dump=$home/widgets.txt
snapshot_widgets() {
  rm -f "$widget_dump"
  kill -USR1 "$app_pid" 2>/dev/null || return 1
  wait_for 20 test -s "$widget_dump"
}
# Prints a TCP port that is free on the loopback address now.
free_tcp_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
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
  wait_for 10 test -L "$home/dev/COM2" || fail "the simulator did not start"
}
# Sets $received to the frames the simulator has received so far (a simulator started with its
# commands on fd 3, answering into qmsim.log).
count_frames() {
  local before
  before=$(grep -c 'frames=' "$home/qmsim.log" || true)
  echo stats >&3
  answered() { [ "$(grep -c 'frames=' "$home/qmsim.log" || true)" -gt "$before" ]; }
  wait_for 60 answered || fail "the simulator did not answer"
  received=$(grep 'frames=' "$home/qmsim.log" | tail -n 1 | sed -e 's/.*frames=\([0-9]*\).*/\1/')
}
# The sample installation on the simulator, fed commands through fd 3, with cell 5 (CU1 DCM2
# channel 1) over its high limit of 13.8 V.
start_sample_with_hot_cell() {
  mkdir -p "$home/dev"
  mkfifo "$home/qmsim.cmd"
  exec 3<>"$home/qmsim.cmd"
  start_simulator 3
  cp "$src/app/sample/batconfig.cfg" "$src/app/sample/quellmark.ini" "$home/"
  echo "set CU1.DCM2 Voltage=14.2,12.8,12.8,12.8" >&3
  wait_for 5 grep -q '^ok' "$home/qmsim.log" || fail "the simulator refused the value"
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
# Waits up to $2 seconds for the child process $1 to end; its exit status then, 124 when it did not
# end. Call as `status=0; wait_exit PID LIMIT || status=$?`.
wait_exit() {
  local pid=$1 limit=$2
  for _ in $(seq $((limit * 10))); do
    if ! kill -0 "$pid" 2>/dev/null; then
      local status=0
      wait "$pid" || status=$?
      return "$status"
    fi
    sleep 0.1
  done
  return 124
}
