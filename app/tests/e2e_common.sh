# What every end-to-end script shares: a temporary program folder, the clean-up of the simulator
# and the program, a failure that shows their output, and a bounded wait. Sourced after `qm`,
# `qmsim` and `src` are set; a script may define `fail_details` to show more on a failure.

# Fails unless every named tool is on the machine.
require_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing"; exit 1; }
  done
}

home=$(mktemp -d)
sim_pid= app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null || true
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
# Waits up to $1 seconds for the command in the remaining arguments to succeed.
wait_for() {
  local limit=$1; shift
  for _ in $(seq $((limit * 5))); do "$@" && return 0; sleep 0.2; done
  return 1
}
