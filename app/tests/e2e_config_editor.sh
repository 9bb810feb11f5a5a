#!/usr/bin/env bash
# The configuration editor as the operator meets it, on a virtual X server: "Configuration" > "View
# configuration", "Edit" > "Edit Config data" with the settings password (typed by xdotool), letters
# typed into the high-voltage limit (HV) of row 3 and the edit ended with Return, the focus moved
# away, then "File" > "Save configuration": the box asks whether to correct the error, and "Yes"
# leads back to that cell, selected, with the summary list naming its column and row
# (<build>/ui-screens/config-editor-invalid-cell.png); nothing is written, and Qt says nothing about
# editors that do not belong to the table. The same again with a number outside the range of the
# limit (1e300 V, which would be an alarm that never fires) typed over the letters. Read from the
# program's picture of its windows
# (QUELLMARK_WIDGET_DUMP, app/tests/widget_tree.py). The editor is left without saving and the
# program ends on SIGTERM.
#
# usage: e2e_config_editor.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4
out=$build/ui-screens

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
on_xvfb xdotool import convert -- "$@"

query() { /usr/bin/python3 "$src/app/tests/widget_tree.py" "$widget_dump" "$@" 2>/dev/null || true; }
fail_details() { echo "--- widgets"; cat "$widget_dump" 2>/dev/null || true; }
editor_title='Quellmark battery system configuration settings'
# The grid's line in the last picture, and one of its fields.
grid_line() { grep -m1 '^ *QTableView "configgrid" ' "$widget_dump" || true; }
grid_field() { grid_line | sed -n "s/.* $1=\\(\"[^\"]*\"\\|[^ ]*\\).*/\\1/p"; }
summary_line() { query drawn TListBox:Lstb_system_summary "row 0" | sed -n 's/^text "\(.*\)" colour=.*/\1/p'; }
# Clicks the menu entry $1 (in the window whose title matches $2, if given) once it is shown.
click_entry() {
  local at
  entry_shown() { snapshot_widgets && at=$(query entry "$@") && [ -n "$at" ]; }
  wait_for 30 entry_shown "$@" || fail "no menu entry \"$1\""
  read -r x y <<<"$at"
  xdotool mousemove --sync "$x" "$y" click 1
}

sample_without_autostart
cp "$home/batconfig.cfg" "$home/batconfig.before"
# The boxes: the backup written when editing starts (OK); the saves' questions whether to correct
# the error (Yes, twice); on leaving, whether to correct it (No) and whether to save the changes (No).
start_window QUELLMARK_WIDGET_DUMP="$widget_dump" QUELLMARK_DIALOG_SCRIPT=OK,Yes,Yes,No,No
click_entry "Configuration" "^Quellmark - "
click_entry "View configuration"
wait_for 30 shown "$editor_title" || fail "no configuration editor"
editor=$(window "$editor_title")
xdotool windowsize "$editor" 1100 600 || true
click_entry "Edit" "$editor_title"
click_entry "Edit Config data"
password='^Edit configuration - user check$'
wait_for 30 shown "$password" || fail "no password dialog for editing"
xdotool windowfocus --sync "$(window "$password")" 2>/dev/null || true
kSettingsPassword=$(sed -n 's/.*kSettingsPassword = "\(.*\)";/\1/p' "$src/core/base/SettingsPassword.h")
xdotool type --delay 20 "$kSettingsPassword"
xdotool key Return
backup_box() { grep -q 'batconfig.bak has been saved' "$home/out.txt"; }
wait_for 30 backup_box || fail "editing did not start (no backup box)"

# Into the grid, right of its frozen columns, then with the arrow keys to row 3, column HV (20).
editable() { snapshot_widgets && [ -n "$(grid_line)" ] && grep -q '^ *QTableView "configgridFrozen" ' "$widget_dump"; }
wait_for 30 editable || fail "no grid in the editor"
read -r gx gy < <(grid_line | sed -n 's/.* screen=\([0-9]*\),\([0-9]*\) .*/\1 \2/p')
fw=$(grep -m1 '^ *QTableView "configgridFrozen" ' "$widget_dump" | sed -n 's/.* size=\([0-9]*\),.*/\1/p')
xdotool mousemove --sync "$((gx + fw + 30))" "$((gy + 50))" click 1
at_cell() { snapshot_widgets && [ "$(grid_field current)" = "$1" ]; }
clicked() { snapshot_widgets && grid_field current | grep -qE '^[0-9]+,[0-9]+$' && [ "$(grid_field current)" != "-1,-1" ]; }
wait_for 30 clicked || fail "the click did not reach the grid: $(grid_line)"
IFS=, read -r row col <<<"$(grid_field current)"
keys=()
for ((i = col; i < 20; ++i)); do keys+=(Right); done
for ((i = col; i > 20; --i)); do keys+=(Left); done
for ((i = row; i < 3; ++i)); do keys+=(Down); done
for ((i = row; i > 3; --i)); do keys+=(Up); done
[ ${#keys[@]} -eq 0 ] || xdotool key --delay 40 "${keys[@]}"
wait_for 30 at_cell 3,20 || fail "the arrows did not reach row 3, column HV: $(grid_line)"
[ "$(grid_field header)" = '"HV"' ] || fail "column 20 is not HV: $(grid_line)"

# Into HV, the edit ended with Return, the focus moved away, then Save: the question, Yes, and the
# failing cell selected and named. The picture of the last.
refused_at_save() {
  local text=$1 asks
  asks=$(grep -c 'Do you want to correct the error before saving?.*Yes' "$home/out.txt" || true)
  xdotool type --delay 60 "$text"
  xdotool key Return
  typed() { snapshot_widgets && [ "$(grid_field text)" = "\"$text\"" ] && ! grid_line | grep -q ' editing$'; }
  wait_for 30 typed || fail "$text is not in the cell: $(grid_line)"
  xdotool key --delay 40 Down Down Left
  moved() { snapshot_widgets && [ "$(grid_field current)" = 5,19 ]; }
  wait_for 30 moved || fail "the focus did not move away: $(grid_line)"
  click_entry "File" "$editor_title"
  click_entry "Save configuration"
  asked() { [ "$(grep -c 'Do you want to correct the error before saving?.*Yes' "$home/out.txt" || true)" -gt "$asks" ]; }
  wait_for 30 asked || fail "no question about $text before saving"
  shown_again() {
    snapshot_widgets && [ "$(grid_field current)" = 3,20 ] && [ "$(grid_field selected)" = '"3,20-3,20"' ] &&
      [ "$(summary_line)" = "Column HV, row 3: this value is not valid." ]
  }
  wait_for 30 shown_again || fail "after Yes to $text: grid $(grid_line), summary '$(summary_line)'"
}
refused_at_save abc
refused_at_save 1e300
wait_for 30 capture_drawn "$editor" "$out/config-editor-invalid-cell.png" 4 ||
  fail "config-editor-invalid-cell.png: the editor is not drawn"
echo "$out/config-editor-invalid-cell.png"
cmp -s "$home/batconfig.cfg" "$home/batconfig.before" || fail "the configuration was written although the save was refused"
if grep -q 'does not belong to this view' "$home/out.txt"; then
  grep 'does not belong to this view' "$home/out.txt" | head -n 3
  fail "Qt's warnings about the table's editors"
fi

# Leaving the editor without saving, then the program.
click_entry "File" "$editor_title"
click_entry "Exit"
editor_gone() { ! shown "$editor_title"; }
wait_for 30 editor_gone || fail "the editor stays open"
terminate_program
cmp -s "$home/batconfig.cfg" "$home/batconfig.before" || fail "the configuration was written on leaving"
echo "the configuration editor: the failing cell found again from the save's question"
