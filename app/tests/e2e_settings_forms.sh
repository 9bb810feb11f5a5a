#!/usr/bin/env bash
# Careless entries in the settings forms of the window program, typed as an operator types them: on
# a virtual X server xdotool opens the alarm-limit form and the central-server dialog from the menu
# bar with the keyboard, types letters, huge numbers, ports out of range (a negative one too) and a
# host with a port into their fields and presses Enter or Apply. Each entry gets one box that names the field (QUELLMARK_DIALOG_SCRIPT
# writes every box to standard error), and the configuration grid and the settings file keep their
# bytes; a recharge limit with decimals is said as it is kept (whole amperes) before anything is
# applied; a good entry then goes through. ImageMagick's import writes both windows to
# <build>/ui-screens for a person to look at.
#
# usage: e2e_settings_forms.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4
out=$build/ui-screens

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
on_xvfb xdotool import -- "$@"

sample_without_autostart

# Every box is answered by its cautious button and written to standard error.
start_window
# The program writes its settings file once at start; what follows must leave it as it is then.
cp "$home/quellmark.ini" "$home/ini.before"
cp "$home/batconfig.cfg" "$home/cfg.before"

# Waits for box number $1 and expects it to hold every further argument.
expect_box() {
  local n=$1 line; shift
  wait_for 60 boxes_at_least "$n" || fail "no box $n"
  line=$(grep '^dialog: ' "$home/out.txt" | sed -n "${n}p" | tr -d '\r')
  for part in "$@"; do
    [[ $line == *"$part"* ]] || fail "box $n is \"$line\", without \"$part\""
  done
}
# Clicks at a point of the window whose name matches $1 (its client area: there is no window
# manager) and replaces the text of the field there with $4, then presses the keys that follow.
type_into() {
  local title=$1 x=$2 y=$3 text=$4; shift 4
  xdotool mousemove --window "$(window "$title")" "$x" "$y" click 1
  to_window "$title" key --clearmodifiers ctrl+a BackSpace
  # Through standard input: a text may begin with "-".
  [ -z "$text" ] || printf %s "$text" | to_window "$title" type --delay 20 --file -
  [ $# -eq 0 ] || to_window "$title" key --clearmodifiers "$@"
}
unchanged() {
  cmp -s "$home/quellmark.ini" "$home/ini.before" || fail "$1: the settings file changed"
  cmp -s "$home/batconfig.cfg" "$home/cfg.before" || fail "$1: the configuration grid changed"
}

# ---- Alarms > Set global battery alarms: the voltage's high limit (VoltageGroup 264,8 + edit 140,22)
menu_item "$main_title" 4 0
form_title='^Edit global alarm settings$'
await_window form "$form_title" || fail "no alarm-limit form"
n=$(boxes)
type_into "$form_title" 420 40 "abc" Return
expect_box $((n + 1)) "Voltage ( V ) - High limit" "The value you just entered (abc) is not a number." "-> OK"
type_into "$form_title" 420 40 "1e300" Return
expect_box $((n + 2)) "Voltage ( V ) - High limit" "(1E300) was out of range." "It cannot be higher than 9999."
type_into "$form_title" 420 40 "12000" Return
expect_box $((n + 3)) "Voltage ( V ) - High limit" "(12000) was out of range."
# The ripple limit (grpRipple 264,318 + edit 120,22), the voltage put right first.
type_into "$form_title" 420 40 "13.8"
type_into "$form_title" 400 350 "-5" Return
expect_box $((n + 4)) "Ripple voltage (V) - High limit" "(-5) was out of range." "It cannot be less than 0.001."
take_picture "$form" "$out/e2e-alarm-settings.png"
unchanged "alarm-limit form"
grep -q "Alarm data entry incomplete" "$home/out.txt" && fail "the incomplete-entry question was asked"
# A recharge limit with decimals (RechargeGroup 264,236 + edit 140,22) is shown and said as it is
# kept, whole amperes, and nothing is applied yet.
type_into "$form_title" 400 350 ""
type_into "$form_title" 420 268 "12.6" Return
expect_box $((n + 5)) "Recharge (A) - Recharges greater than" "(12.6) is kept as 13, the limit as it is stored." "-> OK"
unchanged "a recharge limit with decimals"
# A good entry goes through without a question: the sample leaves the ohmic low limit unset.
type_into "$form_title" 420 40 "13.9" Return
wait_for 60 gone "^Edit global alarm settings$" ||
  fail "the form stayed open after a good entry"
[ "$(boxes)" -eq $((n + 5)) ] || fail "a good entry asked: $(grep '^dialog: ' "$home/out.txt" | tail -n 1)"
grep -q ',13.900,' "$home/batconfig.cfg" || fail "the new high voltage limit is not in the grid"
logged "$home" "User set recharge limit on system to 13.0" || fail "the recharge limit was not set to 13"
cp "$home/batconfig.cfg" "$home/cfg.before"
cp "$home/quellmark.ini" "$home/ini.before"

# ---- File > Connect to server..: Enabled (16,12), Host (56,36), Port (356,36), Apply (305,132)
menu_item "$main_title" 0 0
dialog_title='^Connect to Central Server$'
await_window dialog "$dialog_title" || fail "no central-server dialog"
n=$(boxes)
xdotool mousemove --window "$dialog" 22 20 click 1
type_into "$dialog_title" 400 46 "99999999"
xdotool mousemove --window "$dialog" 340 144 click 1
expect_box $((n + 1)) "Host" "A host name or IP address is needed to enable the connection."
type_into "$dialog_title" 150 46 "central.example/socket"
xdotool mousemove --window "$dialog" 340 144 click 1
expect_box $((n + 2)) "Host" "(central.example/socket) is not a host name or IP address."
type_into "$dialog_title" 150 46 "127.0.0.1"
xdotool mousemove --window "$dialog" 340 144 click 1
expect_box $((n + 3)) "Port" "(99999999) is not a port number from 1 to 65535."
# A minus reaches the field as typed ("-1" was stored as port 1 without a word).
for port in 0 70000 -1; do
  type_into "$dialog_title" 400 46 "$port"
  xdotool mousemove --window "$dialog" 340 144 click 1
  n=$((n + 1))
  expect_box $((n + 3)) "Port" "($port) is not a port number from 1 to 65535."
done
# A port typed into the host never connects: refused like the other hosts that are none.
type_into "$dialog_title" 400 46 "3000"
type_into "$dialog_title" 150 46 "127.0.0.1:3000"
xdotool mousemove --window "$dialog" 340 144 click 1
expect_box $((n + 4)) "Host" "(127.0.0.1:3000) is not a host name or IP address."
take_picture "$dialog" "$out/e2e-remote-connect.png"
unchanged "central-server dialog"
grep -q "Connecting to server" "$home"/logfiles/*.log && fail "the connection was started"

terminate_program
echo "$out/e2e-alarm-settings.png"
echo "$out/e2e-remote-connect.png"
echo "careless entries refused in both forms"
