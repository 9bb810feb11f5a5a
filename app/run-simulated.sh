#!/usr/bin/env bash
# Runs the quellmark program against the hardware simulator until Ctrl-C (SIGINT) or SIGTERM;
# ./run calls it after building. The program opens its main window (on Qt's offscreen platform when
# there is no display; the console shows the web addresses); "--headless" among the program
# options runs it without the window. The program folder is $QUELLMARK_HOME, or build/run-home.
#
#   usage: run-simulated.sh QUELLMARK QMSIM [program options]
#
# Missing files of the program folder come from app/sample/. The simulator answers on a
# pseudo-terminal linked as dev/COMn (n from the configuration's PT column) and reads its commands
# from the named pipe "qmsim.cmd" in the program folder. It runs in a process group of its own, so
# that the terminal's Ctrl-C reaches only the program and this script: the program stops first,
# the simulator after it, and the log ends without the link errors of a loop that vanished first.
set -euo pipefail
qm=$1 qmsim=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)

home=${QUELLMARK_HOME:-$root/build/run-home}
mkdir -p "$home"
home=$(cd "$home" && pwd)
export QUELLMARK_HOME=$home

# A folder that another quellmark uses is left alone: its files, its simulator and its link.
if ! flock -n "$home/quellmark.lock" true; then
  holder=$(head -c 20 "$home/quellmark.lock" 2>/dev/null | tr -dc 0-9)
  echo "run: the program folder \"$home\" is in use by another quellmark${holder:+ (process $holder)}" >&2
  exit 1
fi

for f in batconfig.cfg quellmark.ini; do
  [ -e "$home/$f" ] || cp "$root/app/sample/$f" "$home/$f"
done

# The port of the first hardware row of the configuration (column PT).
port=$(awk -F, 'NR > 1 && $2 ~ /^[0-9]+$/ { print $2; exit }' "$home/batconfig.cfg")
port=${port:-2}

pipe=$home/qmsim.cmd
[ -p "$pipe" ] || { rm -f "$pipe"; mkfifo "$pipe"; }

sim_pid=
app_pid=
cleanup() {
  trap - INT TERM EXIT
  # The program first (it stops within moments), then the loop it was talking to.
  if [ -n "$app_pid" ]; then
    kill -INT "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    rm -f "$home/dev/COM$port"
  fi
}
trap cleanup INT TERM EXIT

# The pipe is held open for reading and writing on descriptor 3, so the simulator never sees the
# end of its input when one writer closes it.
exec 3<>"$pipe"
setsid "$qmsim" --link "$home/dev/COM$port" "$root/tools/qmsim/installation.ini" <&3 >"$home/qmsim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 50); do [ -L "$home/dev/COM$port" ] && break; sleep 0.1; done

# Without a display the window is drawn offscreen: the program runs the same, nobody sees it.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
  echo "No display: the main window is drawn offscreen."
fi
echo "Simulator commands: echo \"help\" > $pipe   (answers in $home/qmsim.log)"
echo "Ctrl-C stops both."
"$qm" "$@" &
app_pid=$!
set +e
wait "$app_pid"
status=$?
set -e
app_pid=
exit "$status"
