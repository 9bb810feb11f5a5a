#!/usr/bin/env bash
# The main window's service keys on a virtual X server: the program, not scanning, is focused by
# xdotool, which types Escape (no ohmic scan to cancel: the controller says so in the log) and
# Ctrl+Shift+T (the central server's test message is queued). The program then ends on SIGTERM.
#
# usage: e2e_main_window_keys.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
on_xvfb xdotool -- "$@"

sample_without_autostart

start_window

escape_line="Cannot cancel Z scan: either not scanning or already cancelled."
test_line="Queing user initiated API test message ('evrk-test')"
[ "$(log_count "$escape_line")" -eq 0 ] || fail "the Escape line is there before the key"

to_window "$main_title" key --clearmodifiers Escape
wait_for 60 logged_once "$escape_line" || fail "Escape did not reach the controller"
to_window "$main_title" key --clearmodifiers ctrl+shift+t
wait_for 60 logged_once "$test_line" || fail "Ctrl+Shift+T did not queue the test message"

terminate_program
echo "Escape and Ctrl+Shift+T reached the main window"
