#!/usr/bin/env bash
# The operator's language on a virtual X server, read from the running program's windows (the text
# picture it writes on SIGUSR1, QUELLMARK_WIDGET_DUMP) and from screenshots:
#   1. Help > About, then "L" twice: the program switches to French and to Chinese, and each time
#      its warning box speaks the new language (title and button) and the status bar's status panel
#      is written again in it; the choice is in quellmark.ini, and the REST API's system summary
#      names it (config.language).
#   2. The next start shows Chinese at once: the main window's "System status" and "Alerts"
#      frames, the alerts, the menus; " Scan control" > "Scan settings" opens the settings with
#      their radio items in Chinese, and the operator's language file in QFL gives the settings'
#      status bar its panel text.
# Screenshots: <build>/ui-screens/language-box-zh.png, language-main-zh.png, language-settings-zh.png.
#
# usage: e2e_language.sh QUELLMARK LXTOOL SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 lxtool=$2 src=$3 build=$4
out=$build/ui-screens

qmsim=/nonexistent
# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
on_xvfb xdotool import convert identify curl jq -- "$@"
dump=$widget_dump

sample_without_autostart
! grep -q '^Language=' "$home/quellmark.ini" || fail "the sample settings name a language"

# The picture of the windows as they are now (a fresh one: the old file is removed first).
snapshot() { snapshot_widgets || fail "no picture of the windows"; }
# The lines of the top-level window whose first line matches $1 (from the last picture). Matched
# from a string, never through a pipe: under pipefail "awk | grep -q" fails whenever grep stops
# reading before awk has written everything.
window_lines() {
  awk -v top="$1" '/^[^ ]/ { inside = ($0 ~ top) } inside' "$dump"
}
# Waits until a window matching $1 shows a line matching $2 (extended regular expressions).
shows_now() {
  snapshot
  grep -qE -- "$2" <<<"$(window_lines "$1")"
}
wait_shown() {
  wait_for 120 shows_now "$1" "$2" && return 0
  echo "--- windows"; cat "$dump"
  fail "no window $1 shows $2"
}
# Waits until a window matching $1 shows a line containing the text $2.
shows_text_now() {
  snapshot
  grep -qF -- "$2" <<<"$(window_lines "$1")"
}
# Fails unless the window matching $1 showed a line containing the text $2 in the last picture.
expect_shown() {
  grep -qF -- "$2" <<<"$(window_lines "$1")" || { echo "--- windows"; cat "$dump"; fail "the window $1 does not show $2"; }
}
# Clicks the middle of the first line of window $1 that matches $2 (a widget or a menu entry).
click() {
  wait_shown "$1" "$2"
  local r x y w h
  r=$(grep -m1 -E -- "$2" <<<"$(window_lines "$1")" |
      sed -n 's/.* screen=\(-\{0,1\}[0-9]*\),\(-\{0,1\}[0-9]*\) size=\([0-9]*\),\([0-9]*\).*/\1 \2 \3 \4/p')
  [ -n "$r" ] || fail "no rectangle for $2"
  read -r x y w h <<<"$r"
  click_at $((x + w / 2)) $((y + h / 2))
}
main='^QDialog "FrmQMMain"'
menu='^QMenu '
box='^QMessageBox '
# The boxes are the real ones: the test reads and clicks them. The main window's title is in the
# language of the run.
start() { start_window --real-boxes --title "^Quellmark - " QUELLMARK_WIDGET_DUMP="$dump"; }
kept_language() { sed -n 's/^Language=\([0-9]*\).*/\1/p' "$home/quellmark.ini"; }
language_kept() { [ "$(kept_language)" = "$1" ]; }
# The status panel of the main window's status bar as last drawn, and whether it holds the status of
# a program that does not scan ("Status : Quellmark system is inactive . . .") in language $1 (1
# English, 2 French, 3 Chinese), as the language data has it.
status_panel() {
  snapshot_widgets && /usr/bin/python3 "$src/app/tests/widget_tree.py" "$dump" drawn TStatusBar:StatusBar "panel 0" |
    sed -n 's/^text "\(.*\)" colour=.*/\1/p'
}
lang_text() {
  awk -v key="TFrmQMMain.$1=" -v n="$2" 'index($0, key) == 1 { sub(/^[^=]*=/, ""); split($0, t, "~!@#"); printf "%s", t[n] }' \
    "$src/lib/localisation/data/quellmark.lang"
}
inactive_in() { [ "$(status_panel)" = "$(lang_text IDS_20180 "$1")$(lang_text IDS_20005 "$1")" ]; }

# --- 1. The about box's key, in English first.
start
wait_shown "$main" ' QGroupBox .* title="System status"'
wait_for 60 inactive_in 1 || fail "the status panel in English: '$(status_panel)'"
click "$main" ' entry "H&elp" '
click "$menu" ' entry "About" '
await_window about_wid "^About Quellmark" || fail "no about box"
# "L": French, and the warning in French.
to_window "$about_box" key --clearmodifiers shift+l
wait_shown "$box"'.* title="Avertissement"' ' QPushButton .* text="OK"'
expect_shown "$box" 'La langue a été changée.'
click "$box" ' QPushButton .* text="OK"'
wait_for 60 language_kept 2 || fail "French is not kept in quellmark.ini: $(grep -i language "$home/quellmark.ini")"
# The REST API's summary names the language the windows show now, not the one of the start.
api_language() { curl -fsS "http://127.0.0.1:$(dm_port)/api/v1/system" | jq -r .config.language; }
api_language_is() { [ "$(api_language)" = "$1" ]; }
wait_for 60 api_language_is fr || fail "api/v1/system names the language $(api_language), not fr"
wait_for 60 inactive_in 2 || fail "the status panel after the switch to French: '$(status_panel)'"
# "L" again: Chinese, the box's title and button in Chinese.
wait_shown '^QDialog "AboutBox" .* title="À propos de Quellmark"' 'Brevet en instance'
to_window "$about_box" key --clearmodifiers shift+l
wait_shown "$box"'.* title="警告"' ' QPushButton .* text="确定"'
expect_shown "$box" '语言已更改。'
box_wid=$(window "^警告$")
[ -n "$box_wid" ] || fail "no window titled 警告"
wait_for 60 capture_drawn "$box_wid" "$out/language-box-zh.png" 8 || fail "language-box-zh.png: the box is not drawn"
echo "$out/language-box-zh.png"
click "$box" ' QPushButton .* text="确定"'
wait_for 60 language_kept 3 || fail "Chinese is not kept in quellmark.ini"
wait_for 60 inactive_in 3 || fail "the status panel after the switch to Chinese: '$(status_panel)'"
terminate_program
[ "$(kept_language)" = 3 ] || fail "the end of the session lost the language: $(grep -i language "$home/quellmark.ini")"

# --- 2. The next start, with the operator's language file in QFL: the program's texts with one
# more line, the settings' status bar panel.
version=$("$qm" --version | sed -n 's/^Quellmark \([0-9]*\)\.\([0-9]*\)\.\([0-9]*\)\..*/\1\2\3/p')
[ -n "$version" ] || fail "no version from --version"
mkdir -p "$home/QFL"
panel_zh="扫描频率在此设置"
{
  cat "$src/lib/localisation/data/quellmark.lang"
  printf '\r\n[Collections]\r\nTFrm_qmsettings.StatusBar1.Panels-0+.Text=Scan frequencies~!@#Fréquences~!@#%s~!@#~!@#~!@#\r\n' "$panel_zh"
} >"$home/operator.lang"
"$lxtool" to-lxb "$home/operator.lang" "$home/QFL/quellmark$version.lxb" || fail "lxtool could not write the language file"

start
wait_shown "$main" ' QGroupBox .* title="系统状态"'
grep -qE ' QGroupBox .* title="警报"' <<<"$(window_lines "$main")" || { cat "$dump"; fail "the alerts frame is not 警报"; }
# The alerts come with the window's show, after its captions: waited for like them.
wait_shown "$main" '"未扫描"'
wait_shown "$main" '"未启用自动启动"'
xdotool windowsize "$main_wid" 1200 900 || true
# Taken once the window has its new size and has painted it.
resized() { [ "$(identify -format '%wx%h' "$1" 2>/dev/null)" = 1200x900 ] && more_colours_than "$1" 8; }
wait_for 60 capture_where "$main_wid" "$out/language-main-zh.png" resized || fail "language-main-zh.png: the window is not drawn at 1200 x 900"
echo "$out/language-main-zh.png"
click "$main" ' entry " 扫描控制" '
click "$menu" ' entry "扫描设置" '
settings='^QDialog "Frm_qmsettings" .* title="Quellmark 设置"'
wait_shown "$settings" ' QRadioButton '
for item in 连续 每小时 "每 6 小时" "每 12 小时" "每 24 小时"; do
  grep -qE " QRadioButton .* text=\"$item\"" <<<"$(window_lines "$settings")" || { cat "$dump"; fail "no radio item $item"; }
done
# What a widget painted comes with its first paint, which may follow the picture that showed the
# dialog's widgets.
wait_for 60 shows_text_now "$settings" "painted=[\"$panel_zh\"]" || expect_shown "$settings" "painted=[\"$panel_zh\"]"
settings_wid=$(window "^Quellmark 设置$")
wait_for 60 capture_drawn "$settings_wid" "$out/language-settings-zh.png" 8 || fail "language-settings-zh.png: the settings are not drawn"
echo "$out/language-settings-zh.png"
terminate_program
[ "$(kept_language)" = 3 ] || fail "the language changed without the operator"
echo "the language chosen in the about box shows in the boxes and is kept for the next start"
