#!/usr/bin/env bash
# The operator's language switched while the loop is lost, on a virtual X server against the
# simulator, read from the program's picture of its windows (QUELLMARK_WIDGET_DUMP,
# app/tests/widget_tree.py) and from a screenshot:
# - the program starts in Chinese ("Language=3") and scans; control unit 1 is silenced (`fault CU1
#   * noreply`): the sixteen cells turn grey, each with the tooltip "单体已禁用" (cell disabled);
# - the operator closes the notices, opens Help > About and presses "L" three times (Korean,
#   Japanese, English): while the loop stays lost, every grey cell's tooltip says "Cell disabled" and
#   none keeps a word of another language; the status bar says the loop is lost in English
#   (<build>/ui-screens/lost-loop-english.png).
# The program then ends on SIGTERM.
#
# usage: e2e_lost_loop_language.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4
out=$build/ui-screens

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
on_xvfb xdotool import convert curl jq -- "$@"

fail_details() { echo "--- widgets"; cat "$widget_dump" 2>/dev/null || true; }
# The cell panels' tooltips in the last picture, one a line.
cell_hints() { grep -o 'control=TCell_panel[^ ]* .*hint="[^"]*"' "$widget_dump" | sed 's/.*hint="\([^"]*\)"/\1/' || true; }
# Whether the sixteen cells show the tooltip of a disabled cell in the words $1 and no other text.
cells_say() {
  snapshot_widgets || return 1
  local hints
  hints=$(cell_hints)
  [ "$(grep -c . <<<"$hints")" -eq 16 ] && [ "$(grep -cF -- "\\r$1" <<<"$hints")" -eq 16 ]
}
kept_language() { sed -n 's/^Language=\([0-9]*\).*/\1/p' "$home/quellmark.ini"; }
language_kept() { [ "$(kept_language)" = "$1" ]; }

start_simulator_on_fd3
cp "$src/app/sample/batconfig.cfg" "$home/"
# Short SUA time-outs, so that the loop is found lost within seconds; Chinese from the start.
sed -e 's/^SUA=.*/SUA=200/' -e 's/^\[Program settings\]/[Program settings]\nLanguage=3/' \
  "$src/app/sample/quellmark.ini" >"$home/quellmark.ini"
start_window --title "^Quellmark - " QUELLMARK_WIDGET_DUMP="$widget_dump"
xdotool windowsize "$main_wid" 1200 900 || true
xdotool windowmove "$main_wid" 0 0 || true

# Scanning: the sixteen cells measured (lime).
cells_lime() { snapshot_widgets && [ "$(grep -c 'control=TCell_panel.* colour=#00ff00' "$widget_dump")" -eq 16 ]; }
wait_for 180 cells_lime || fail "the cells were not measured"
echo "scanning, the cells measured (${SECONDS} s)"

echo "fault CU1 * noreply" >&3
wait_for 180 cells_say "单体已禁用" || fail "the lost cells do not say 单体已禁用: $(cell_hints | sort | uniq -c)"
echo "the loop lost, its cells grey in Chinese (${SECONDS} s)"

# The notices of the lost loop (the lost unit, then all systems): closed with their OK, the latest
# first, as the operator must before the main window's menus answer again.
notices() { grep -c '^QDialog "FrmQmDialog"' "$widget_dump" || true; }
two_notices() { snapshot_widgets && [ "$(notices)" -eq 2 ]; }
wait_for 120 two_notices || fail "the lost loop did not show its two notices"
for title in '警告' '警告：与控制单元的通信中断'; do
  close_notice() {
    snapshot_widgets || return 1
    [ -z "$(dumped_window_lines "^QDialog \"FrmQmDialog\" .* title=\"$title\"")" ] && return 0
    click_dumped "^QDialog \"FrmQmDialog\" .* title=\"$title\"" 'control=TButton:btnOK' || true
    return 1
  }
  wait_for 60 close_notice || fail "the notice $title stays open"
done

# Help > About, then "L" three times: Korean, Japanese, English, each kept in quellmark.ini.
main='^QDialog "FrmQMMain"'
open_entry() { snapshot_widgets && click_dumped "$1" "$2"; }
wait_for 60 open_entry "$main" ' entry "帮助\(&E\)" ' || fail "no Help menu"
menu_entry() { snapshot_widgets && click_dumped '^QMenu ' ' entry "关于" '; }
wait_for 60 menu_entry || fail "no About entry"
await_window about_wid "^关于 Quellmark" || fail "no about box"
for language in 4 5 1; do
  to_window "$about_box" key --clearmodifiers shift+l
  wait_for 60 language_kept "$language" || fail "language $language is not kept: $(grep -i language "$home/quellmark.ini")"
done
echo "the language switched to English (${SECONDS} s)"

# The loop still lost, every grey cell says so in English, and the status bar too.
[ "$(curl -s --max-time 10 "http://127.0.0.1:$(dm_port)/api/v1/system" | jq -r '.batteries[0].status')" = disabled ] ||
  fail "the loop came back before the check"
wait_for 60 cells_say "Cell disabled" || fail "after the switch to English the cells say: $(cell_hints | sort | uniq -c)"
! grep -qP '[^\x00-\x7F]' <<<"$(cell_hints)" || fail "a cell's tooltip keeps another language: $(cell_hints | sort -u)"
status_bar() {
  /usr/bin/python3 "$src/app/tests/widget_tree.py" "$widget_dump" drawn TStatusBar:StatusBar "panel 0" 2>/dev/null |
    sed -n 's/^text "\(.*\)" colour=.*/\1/p'
}
[ "$(status_bar)" = "Status : Quellmark stopped, all systems inoperative" ] || fail "the status bar says '$(status_bar)'"

# The about box closed, the tooltip of cell 5 on the screen, for a person to look at.
close_about() {
  to_window "$about_box" key --clearmodifiers Escape
  wait_for 10 gone "$about_box"
}
wait_for 60 close_about || fail "the about box stays open"
read -r cx cy <<<"$(/usr/bin/python3 "$src/app/tests/widget_tree.py" "$widget_dump" centre TCell_panel 5)"
[ -n "${cy:-}" ] || fail "no cell 5 on the screen"
xdotool windowfocus --sync "$main_wid" 2>/dev/null || true
shown_tip() { snapshot_widgets && /usr/bin/python3 "$src/app/tests/widget_tree.py" "$widget_dump" tip 2>/dev/null | head -n 1; }
# The mouse comes to rest on the cell; the tooltip opens after Qt's pause (tried a few times).
tip_shown() { [ "$(shown_tip)" = "5 | Cell disabled" ]; }
for _ in $(seq 10); do
  xdotool mousemove "$((cx - 20))" "$((cy - 20))" mousemove "$cx" "$cy"
  wait_for 10 tip_shown && break
done
tip_shown || fail "no tooltip over cell 5: '$(shown_tip)'"
take_picture root "$out/lost-loop-english.png"
echo "$out/lost-loop-english.png"

terminate_program
echo "a language switch during a lost loop makes every cell's tooltip again"
