#!/usr/bin/env bash
# The configuration editor as the operator meets it, on a virtual X server: "Configuration" > "View
# configuration", "Edit" > "Edit Config data" with the settings password (typed by xdotool), texts
# typed into the high-voltage limit (HV) of row 3 and the edit ended with Return, the focus moved
# away, then "File" > "Save configuration": the box asks whether to correct the error, and "Yes"
# leads back to that cell, selected, with the summary list naming its column and row and saying
# why (<build>/ui-screens/config-editor-invalid-cell.png); nothing is written, and Qt says nothing
# about editors that do not belong to the table. Letters, a number outside the range of the limit
# (1e300 V, which would be an alarm that never fires) and "-7" typed as the operator types it (the
# "-" is text, not the Insert key), one after the other. Then ".5" typed into HV of row 5 is saved
# as ".5" and read back as 0.5 V by the REST API.
# Then the program folder refuses new files (as a read-only folder does): a change saved in the
# editor is refused with a box that names the file and the reason, the file and the REST API keep
# the limit, and leaving asks only about the changes left unsaved; "Edit Config data" in the
# read-only folder says why editing cannot start and leaves the editor as it was (view mode, nothing
# to save, no question on leaving); no crash box, no report. Once the folder takes files again a
# later save writes the configuration as it was, not the refused change.
# Read from the program's picture of its windows (QUELLMARK_WIDGET_DUMP, app/tests/widget_tree.py).
# The program ends on SIGTERM.
#
# usage: e2e_config_editor.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4
out=$build/ui-screens

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
on_xvfb xdotool import convert -- "$@"
require_tools curl jq
[ "$(id -u)" != 0 ] || require_tools chattr
# The pictures go to a folder of their own: the program folder refuses new files for a while.
mkdir -p "$home/dump"
widget_dump=$home/dump/widgets.txt

query() { /usr/bin/python3 "$src/app/tests/widget_tree.py" "$widget_dump" "$@" 2>/dev/null || true; }
fail_details() { echo "--- widgets"; cat "$widget_dump" 2>/dev/null || true; }
editor_title='Quellmark battery system configuration settings'
# The grid's line in the last picture, and one of its fields.
grid_line() { grep -m1 '^ *QTableView "configgrid" ' "$widget_dump" || true; }
grid_field() { grid_line | sed -n "s/.* $1=\\(\"[^\"]*\"\\|[^ ]*\\).*/\\1/p"; }
summary_line() { query drawn TListBox:Lstb_system_summary "row 0" | sed -n 's/^text "\(.*\)" colour=.*/\1/p'; }

sample_without_autostart
cp "$home/batconfig.cfg" "$home/batconfig.before"
# The boxes: the backup written when editing starts (OK); the saves' questions whether to correct
# the error (Yes, three times); in the read-only folder the refused save (OK), on leaving whether
# to save the changes (No) and whether to quit (No), the refused start of editing (OK); once the
# folder takes files again the backup (OK) and, on leaving, whether to quit (No).
start_window QUELLMARK_WIDGET_DUMP="$widget_dump" QUELLMARK_DIALOG_SCRIPT=OK,Yes,Yes,Yes,OK,No,No,OK,OK,No
click_entry "Configuration" "^Quellmark - "
click_entry "View configuration"
wait_for 30 shown "$editor_title" || fail "no configuration editor"
editor=$(window "$editor_title")
xdotool windowsize "$editor" 1100 600 || true
click_entry "Edit" "$editor_title"
click_entry "Edit Config data"
password='^Edit configuration - user check$'
wait_for 30 shown "$password" || fail "no password dialog for editing"
kSettingsPassword=$(sed -n 's/.*kSettingsPassword = "\(.*\)";/\1/p' "$src/core/base/SettingsPassword.h")
to_window "$password" type --delay 20 "$kSettingsPassword"
to_window "$password" key Return
backup_box() { grep -q 'batconfig.bak has been saved' "$home/out.txt"; }
wait_for 30 backup_box || fail "editing did not start (no backup box)"

# Into the grid, right of its frozen columns, then with the arrow keys to row $1, column $2.
at_cell() { snapshot_widgets && [ "$(grid_field current)" = "$1" ]; }
go_to_cell() {
  local target_row=$1 target_col=$2 gx gy fw row col keys=()
  editable() { snapshot_widgets && [ -n "$(grid_line)" ] && grep -q '^ *QTableView "configgridFrozen" ' "$widget_dump"; }
  wait_for 30 editable || fail "no grid in the editor"
  read -r gx gy < <(grid_line | sed -n 's/.* screen=\([0-9]*\),\([0-9]*\) .*/\1 \2/p')
  fw=$(grep -m1 '^ *QTableView "configgridFrozen" ' "$widget_dump" | sed -n 's/.* size=\([0-9]*\),.*/\1/p')
  click_at "$((gx + fw + 30))" "$((gy + 50))"
  clicked() { snapshot_widgets && grid_field current | grep -qE '^[0-9]+,[0-9]+$' && [ "$(grid_field current)" != "-1,-1" ]; }
  wait_for 30 clicked || fail "the click did not reach the grid: $(grid_line)"
  IFS=, read -r row col <<<"$(grid_field current)"
  for ((i = col; i < target_col; ++i)); do keys+=(Right); done
  for ((i = col; i > target_col; --i)); do keys+=(Left); done
  for ((i = row; i < target_row; ++i)); do keys+=(Down); done
  for ((i = row; i > target_row; --i)); do keys+=(Up); done
  [ ${#keys[@]} -eq 0 ] || to_window "$editor_title" key --delay 40 "${keys[@]}"
  wait_for 30 at_cell "$target_row,$target_col" || fail "the arrows did not reach row $target_row, column $target_col: $(grid_line)"
}
go_to_cell 3 20
[ "$(grid_field header)" = '"HV"' ] || fail "column 20 is not HV: $(grid_line)"

# Into HV, the edit ended with Return, the focus moved away, then Save: the question, Yes, and the
# failing cell selected and named. The picture of the last.
refused_at_save() {
  local text=$1 why=$2 asks
  asks=$(grep -c 'Do you want to correct the error before saving?.*Yes' "$home/out.txt" || true)
  to_window "$editor_title" type --delay 60 -- "$text"
  to_window "$editor_title" key Return
  typed() { snapshot_widgets && [ "$(grid_field text)" = "\"$text\"" ] && ! grid_line | grep -q ' editing$'; }
  wait_for 30 typed || fail "$text is not in the cell: $(grid_line)"
  to_window "$editor_title" key --delay 40 Down Down Left
  moved() { snapshot_widgets && [ "$(grid_field current)" = 5,19 ]; }
  wait_for 30 moved || fail "the focus did not move away: $(grid_line)"
  click_entry "File" "$editor_title"
  click_entry "Save configuration"
  asked() { [ "$(grep -c 'Do you want to correct the error before saving?.*Yes' "$home/out.txt" || true)" -gt "$asks" ]; }
  wait_for 30 asked || fail "no question about $text before saving"
  shown_again() {
    snapshot_widgets && [ "$(grid_field current)" = 3,20 ] && [ "$(grid_field selected)" = '"3,20-3,20"' ] &&
      [ "$(summary_line)" = "Column HV, row 3: $text $why" ]
  }
  wait_for 30 shown_again || fail "after Yes to $text: grid $(grid_line), summary '$(summary_line)'"
}
refused_at_save abc "is not a number."
refused_at_save 1e300 "is out of range: it cannot be higher than 9999."
refused_at_save -7 "is out of range: it cannot be less than 0.001."
wait_for 30 capture_drawn "$editor" "$out/config-editor-invalid-cell.png" 4 ||
  fail "config-editor-invalid-cell.png: the editor is not drawn"
echo "$out/config-editor-invalid-cell.png"
cmp -s "$home/batconfig.cfg" "$home/batconfig.before" || fail "the configuration was written although the save was refused"
if grep -q 'does not belong to this view' "$home/out.txt"; then
  grep 'does not belong to this view' "$home/out.txt" | head -n 3
  fail "Qt's warnings about the table's editors"
fi

# HV of row 3 as it was, then ".5" into HV of row 5 (block 2): saved as typed, applied as 0.5 V.
type_into() {
  to_window "$editor_title" type --delay 60 -- "$1"
  to_window "$editor_title" key Return
  typed() { snapshot_widgets && [ "$(grid_field text)" = "\"$1\"" ] && ! grid_line | grep -q ' editing$'; }
  wait_for 30 typed "$1" || fail "$1 is not in the cell: $(grid_line)"
}
hv_of_row() { awk -F, -v r="$1" 'NR == r + 1 { print $21 }' "$home/batconfig.cfg"; }
hv_in_api() {
  curl -sf "http://127.0.0.1:$(dm_port)/api/v1/alarm-levels/battery/0/string/0/cell/1" | jq -r .data.voltage.highLimit
}
save_config() {
  click_entry "File" "$editor_title"
  click_entry "Save configuration"
}
type_into 13.800
to_window "$editor_title" key --delay 40 Down Down
wait_for 30 at_cell 5,20 || fail "the arrows did not reach row 5: $(grid_line)"
type_into .5
save_config
saved() { [ "$(hv_of_row 5)" = .5 ]; }
wait_for 30 saved || fail "\".5\" was not saved as typed: HV of row 5 is $(hv_of_row 5)"
[ "$(hv_of_row 3)" = 13.800 ] || fail "HV of row 3 is $(hv_of_row 3), not 13.800"
applied() { [ "$(hv_in_api)" = 0.5 ]; }
wait_for 30 applied || fail "the REST API answers HV $(hv_in_api) for block 2, not 0.5"
cp "$home/batconfig.cfg" "$home/batconfig.saved"

# --- The program folder refuses new files.
read_only_folder "$home"
no_crash() {
  [ ! -e "$home/diagnostics.txt" ] || fail "a report was written: $(head -n 20 "$home/diagnostics.txt")"
  ! shown '^quellmark$' || fail "the crash reporter's box is shown"
  if grep -q 'An error occurred in the application' "$home/out.txt"; then fail "the crash reporter's box was shown"; fi
}
# A change saved: refused, with the file and the reason named; nothing changes.
type_into 2.5
save_config
refused_save() { said "The configuration has not been saved." | grep -q '^[1-9]'; }
wait_for 30 refused_save || fail "no box about the refused save: $(grep '^dialog: ' "$home/out.txt" | tail -n 3)"
grep -F 'dialog: The configuration has not been saved.' "$home/out.txt" | grep -qF '/batconfig.cfg"' ||
  fail "the box does not name the file: $(grep -F 'has not been saved' "$home/out.txt")"
cmp -s "$home/batconfig.cfg" "$home/batconfig.saved" || fail "the refused save changed batconfig.cfg"
[ "$(hv_in_api)" = 0.5 ] || fail "the refused save changed the REST API's HV: $(hv_in_api)"
[ "$(log_count "Edited configuration file saved.")" -eq 1 ] || fail "the log says the refused save was made"
wait_for 30 logged "$home" "Edited configuration file not saved: " || fail "the log does not say what failed"
no_crash
# Leaving: the changes were not saved (No), and the earlier save may need a restart (No).
click_entry "File" "$editor_title"
click_entry "Exit"
editor_gone() { ! shown "$editor_title"; }
wait_for 30 editor_gone || fail "the editor stays open"
said_once "Changes not saved and will be lost on restart." || fail "leaving did not ask about the unsaved change"

# "Edit Config data" in the read-only folder: the box names the file and the reason, the editor
# stays in view mode with nothing to save, and leaving asks nothing.
click_entry "Configuration" "^Quellmark - "
click_entry "View configuration"
wait_for 30 shown "$editor_title" || fail "no configuration editor"
editor=$(window "$editor_title")
xdotool windowsize "$editor" 1100 600 || true
click_entry "Edit" "$editor_title"
click_entry "Edit Config data"
refused_edit() { said "The configuration cannot be edited: its backup could not be written." | grep -q '^[1-9]'; }
wait_for 30 refused_edit || fail "no box about the refused start of editing: $(grep '^dialog: ' "$home/out.txt" | tail -n 3)"
grep -F 'dialog: The configuration cannot be edited' "$home/out.txt" | grep -qF '/batconfig.bak"' ||
  fail "the box does not name the backup: $(grep -F 'cannot be edited' "$home/out.txt")"
click_entry "File" "$editor_title"
view_mode() {
  snapshot_widgets && [ -n "$(query entry "Exit")" ] && [ -z "$(query entry "Save configuration")" ]
}
wait_for 30 view_mode || fail "the editor offers to save after the refused start of editing"
boxes_before=$(boxes)
click_entry "Exit"
wait_for 30 editor_gone || fail "the editor stays open"
[ "$(boxes)" -eq "$boxes_before" ] || fail "leaving asked: $(grep '^dialog: ' "$home/out.txt" | tail -n 1)"
no_crash
cmp -s "$home/batconfig.cfg" "$home/batconfig.saved" || fail "batconfig.cfg changed in the read-only folder"

# --- The folder takes files again: a later save (LV of row 5) writes what the program holds, not the
# refused 2.5.
writable_folder "$home"
click_entry "Configuration" "^Quellmark - "
click_entry "View configuration"
wait_for 30 shown "$editor_title" || fail "no configuration editor"
click_entry "Edit" "$editor_title"
click_entry "Edit Config data"
backups() { grep -c 'batconfig.bak has been saved' "$home/out.txt" || true; }
second_backup() { [ "$(backups)" -ge 2 ]; }
wait_for 30 second_backup || fail "editing did not start once the folder took files"
go_to_cell 5 21
[ "$(grid_field header)" = '"LV"' ] || fail "column 21 is not LV: $(grid_line)"
type_into 11.500
save_config
lv_of_row() { awk -F, -v r="$1" 'NR == r + 1 { print $22 }' "$home/batconfig.cfg"; }
saved_again() { [ "$(lv_of_row 5)" = 11.500 ]; }
wait_for 30 saved_again || fail "the later save did not write LV 11.500 of row 5: $(lv_of_row 5)"
[ "$(hv_of_row 5)" = .5 ] || fail "HV of row 5 is $(hv_of_row 5) after the later save, not .5"
[ "$(hv_in_api)" = 0.5 ] || fail "the REST API answers HV $(hv_in_api) after the later save"
click_entry "File" "$editor_title"
click_entry "Exit"
wait_for 30 editor_gone || fail "the editor stays open"
no_crash
terminate_program
[ "$(hv_of_row 5)" = .5 ] || fail "HV of row 5 is $(hv_of_row 5) at the end"
echo "the configuration editor: failing cells named with their ranges, typed text kept, a read-only folder said and nothing changed"
