#!/usr/bin/env bash
# End to end: the styles the program carries, through its own start on a virtual X server, read
# from the program's picture of its windows (app/tests/widget_tree.py) and written to
# <build>/ui-screens for a person to look at. The sample installation without its automatic start:
# the battery and string tabs with their names, and the alerts "Not Scanning" and "Autostart not
# enabled". Per row of settings ("Program settings"):
#   - the style the windows are drawn in;
#   - the tabs: under the custom style the style's tab hooks draw them (the style's own tab face,
#     no fill of the tab's own; captions in the style's text colour); under the plain style the
#     tabs draw themselves (their own fill first);
#   - the alert rows: on the style's list colour under the custom style;
#   - the window's picture, <build>/ui-screens/<picture>: the slate face colour, or none of it.
#
# usage: e2e_styles.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4
out=$build/ui-screens

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
on_xvfb xdotool import convert -- "$@"

tree() { snapshot_widgets && /usr/bin/python3 "$src/app/tests/widget_tree.py" "$widget_dump" "$@" 2>/dev/null; }
fail_details() { echo "--- widgets"; cat "$widget_dump" 2>/dev/null || true; }
drawn() { tree drawn "$@" || true; }
main_line() { grep -E '^[^ ].* title="Quellmark - Battery monitoring system' "$widget_dump" || true; }
# Pixels of exactly one colour (#RRGGBB) in a picture.
count() { convert "$1" -fill black +opaque "$2" -fill white -opaque "$2" -format '%[fx:round(mean*w*h)]' info:; }

cp "$src/app/sample/batconfig.cfg" "$home/"

# The slate style's face (of windows and panels), list and text colours (platform/qt/QtStyles.cpp).
slate_face="#b8c1ca" slate_list="#e4e8ec" slate_text="#1c232b"
#   settings     keys put into "Program settings"
#   style        the style the window names
#   custom       yes: the tabs are the style's (hooks); no: they draw themselves
#   picture      the screenshot in <build>/ui-screens
rows='UseThemes=1|Slate Classico|yes|styles-slate-classico.png
UseThemes=1\nTheme=Windows|Windows|no|styles-windows.png'
while IFS='|' read -r settings style custom picture; do
  sed -e "/^\[Program settings\]/a $settings" -e 's/^Auto start=.*/Auto start=0/' "$src/app/sample/quellmark.ini" \
    >"$home/quellmark.ini"
  start_window QUELLMARK_WIDGET_DUMP="$widget_dump"
  xdotool windowsize "$main_wid" 1200 900 || true
  xdotool windowmove "$main_wid" 0 0 || true

  # The model built: both tabs show their names; the alerts list its two rows.
  battery_tab() { drawn TQMSystemPageControl:SystemPageControl "tab 0 active"; }
  string_tab() { drawn TBatteryPageControl "tab 0 active"; }
  alert_rows() { drawn TAlertsView "row 0"; drawn TAlertsView "row 1"; }
  tabs_shown() {
    grep -q '^text "Battery: Main UPS" bold' <<<"$(battery_tab)" && grep -q '^text "String: Rack A" bold' <<<"$(string_tab)" &&
      grep -q '^text "Not Scanning"' <<<"$(alert_rows)" && grep -q '^text "Autostart not enabled"' <<<"$(alert_rows)"
  }
  wait_for 120 tabs_shown || fail "$style: tabs $(battery_tab) / $(string_tab), alerts $(alert_rows)"

  snapshot_widgets || fail "$style: no picture of the windows"
  grep -qF " style=\"$style\"" <<<"$(main_line)" || fail "$style: the window is drawn in another style: $(main_line)"
  grep -q ' state=maximised ' <<<"$(main_line)" || fail "$style: the window is not maximised: $(main_line)"
  alerts=$(alert_rows)
  for tab in battery_tab string_tab; do
    drawing=$($tab)
    if [ "$custom" = yes ]; then
      grep -q '^fill ' <<<"$drawing" && fail "$style: $tab filled its own background under the style's hook: $drawing"
      grep -q "^text .* colour=$slate_text" <<<"$drawing" || fail "$style: $tab's captions are not in the style's text colour: $drawing"
    else
      head -n 1 <<<"$drawing" | grep -q '^fill ' || fail "$style: $tab did not draw its own background: $drawing"
    fi
  done
  fills=$(grep '^fill ' <<<"$alerts" | sort -u)
  if [ "$custom" = yes ]; then
    [ "$fills" = "fill $slate_list" ] || fail "$style: the alert rows are not on the style's list colour: $alerts"
  else
    [ -n "$fills" ] && ! grep -q "$slate_list" <<<"$fills" || fail "$style: the alert rows took the slate colour: $alerts"
  fi

  wait_for 60 capture_drawn "$main_wid" "$out/$picture" 8 || fail "$style: the window was not drawn"
  echo "$out/$picture"
  slate=$(count "$out/$picture" "$slate_face")
  if [ "$custom" = yes ]; then
    [ "$slate" -gt 100000 ] || fail "$style: $picture has only $slate pixels of the slate face colour"
  else
    [ "$slate" -eq 0 ] || fail "$style: $picture has $slate pixels of the slate face colour"
  fi
  terminate_program
done <<<"$rows"
echo "PASS"
