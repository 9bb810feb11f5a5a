#!/usr/bin/env bash
# The graph windows on files the window program wrote itself, opened through its own menus as an
# operator opens them, on a virtual X server against the simulator:
# - the program writes them: a discharge of half a minute at -60 A (a ".dis" file) and a recharge at
#   +20 A over the string's recharge limit (".rch"); then, started again on a wall clock that
#   libfaketime moves forward, two midnights (two daily files and a history of two days), the first
#   day with an operator's "Scan ohmic-value now" besides the ohmic pass that starts it;
# - started once more (its own clock, no scanning): "View graphs" > "View discharge file" asks for
#   the file with the filter "Discharge files (*.dis)", the pattern once (e2e-file-prompt.png); the
#   program's discharge file typed into the prompt opens the viewer, which answers at once (the
#   program's picture of its windows comes while it loads and after), shows every data set of the
#   file, says how many readings it holds and draws their voltage line across the chart
#   (e2e-graph-discharge.png); its "Scale X axis for date / time values." ticked through the window
#   plots the readings at their times (e2e-graph-discharge-time.png) and unticked at their numbers
#   (e2e-graph-discharge-unticked.png), the viewer taking input again each time; the same for four
#   edits of that file (readings 1 s apart, full dates, five data sets, five data sets 60 s apart),
#   for the recharge file ("View recharge file",
#   e2e-graph-recharge.png), a daily file (e2e-graph-daily.png) and the history ("View cell
#   history", e2e-graph-history.png); each viewer closes from its own "File" > "Exit";
# - "Alarms" > "Set global battery alarms" > "Graph" of the voltage limits draws the low and high
#   limits of every cell (e2e-graph-alarm-limits.png).
# The program then ends on SIGTERM.
#
# usage: e2e_graph_windows.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4
out=$build/ui-screens

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_faketime
on_xvfb xdotool xwininfo import convert identify -- "$@"

in_log() { grep -qF -- "$1" "$home"/logfiles/*.log 2>/dev/null; }
# A window that hangs shows where its threads are.
fail_details() {
  echo "--- widgets"; cat "$widget_dump" 2>/dev/null || true
  if [ -n "${app_pid:-}" ] && command -v eu-stack >/dev/null; then
    echo "--- threads of the program"
    eu-stack -p "$app_pid" 2>&1 | head -n 200 || true
  fi
}

start_simulator_on_fd3
cp "$src/app/sample/batconfig.cfg" "$src/app/sample/quellmark.ini" "$home/"
# A recharge limit of 10 A on the sample's string, so that +20 A is a recharge.
cat >"$home/batconfig.xcfg" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<system><battery number="1"><string number="1" rechargeLimit="10"/></battery></system>
XML

# ---- A discharge and a recharge.
start_window
wait_for 120 in_log "System started" || fail "the program does not scan: $(last_seen)"
file_of() { ls "$home"/*."$1" 2>/dev/null | sed -n 1p; }
has_file() { [ -n "$(file_of "$1")" ]; }
# Whether the episode of the charge file being written (extension $1; its lines are the columns,
# the data sets' times in lines 30, 37, ...; the first data set is the last one before the
# episode) spans $2 seconds from its first data set to its last.
spans() {
  local f
  f=$(file_of "$1")
  [ -n "$f" ] && awk -F, -v need="$2" '
    NR >= 37 && (NR - 30) % 7 == 0 && split($2, t, ":") == 3 {
      s = t[1] * 3600 + t[2] * 60 + t[3]
      if (first == "") first = s
      last = s
    }
    END { exit !(first != "" && last - first >= need) }' "$f"
}
echo "set CU1 Current=-60,0" >&3
wait_for 120 in_log "Discharge commenced on" || fail "no discharge: $(last_seen)"
wait_for 120 spans tempdis 30 || fail "the discharge did not last half a minute: $(last_seen)"
echo "set CU1 Current=20,0" >&3
wait_for 120 has_file dis || fail "the discharge did not become a .dis file: $(ls "$home")"
wait_for 120 in_log "Recharge commenced on" || fail "no recharge: $(last_seen)"
wait_for 120 spans temprch 10 || fail "the recharge did not last ten seconds: $(last_seen)"
echo "set CU1 Current=1.5,0" >&3
wait_for 120 has_file rch || fail "the recharge did not become a .rch file: $(ls "$home")"
dis=$(file_of dis) rch=$(file_of rch)
terminate_program
echo "the program wrote $(basename "$dis") and $(basename "$rch")"

# ---- Two midnights. The wall clock runs as the machine's until the script moves it: libfaketime
# reads the offset from a file outside the program folder's own entries, at most a second old.
# (Its file-driven clock costs the sanitizer build memory maps as it runs: this run is kept short.)
mkdir "$home/clock"
offset=0
echo "+0" >"$home/clock/offset"
# Each day gets its readings from the ohmic pass that starts the day's scanning; the day's
# readings become the history's data set of that day at the midnight after it. The first day also
# gets an operator's ohmic pass (" Scan control" > "Scan ohmic-value now"), so that its daily file
# holds two data sets, a line to draw: constant voltage scanning stores a data set only once five
# minutes have passed on the monotonic clock, which the script's step to midnight does not move.
passes=$(log_count "system ohmic-value finished")
start_window TZ=UTC FAKETIME_TIMESTAMP_FILE="$home/clock/offset" FAKETIME_CACHE_DURATION=1 \
  FAKETIME_DONT_FAKE_MONOTONIC=1 LD_PRELOAD="$lib" QUELLMARK_WIDGET_DUMP="$widget_dump"
dailies() { ls "$home"/daily/*.dly 2>/dev/null | wc -l; }
ohmic_pass() { [ "$(log_count "system ohmic-value finished")" -gt "$passes" ]; }
# "Scan ohmic-value now" clicked once the opened menu shows it enabled (it is not while an ohmic
# pass runs); else the menu is closed again, and 1.
requested=0
request_ohmic_scan() {
  local at
  click_entry " Scan control" "^Quellmark - "
  ohmic_entry() {
    snapshot_widgets &&
      at=$(/usr/bin/python3 "$src/app/tests/widget_tree.py" "$widget_dump" entry "Scan ohmic-value now" 2>/dev/null) &&
      [ -n "$at" ]
  }
  if ! wait_for 5 ohmic_entry; then
    to_window "^Quellmark - " key Escape
    return 1
  fi
  read -r x y <<<"$at"
  click_at "$x" "$y"
  asked() { [ "$(log_count "User requested system ohmic scan")" -gt "$requested" ]; }
  wait_for 30 asked
}
for day in 1 2; do
  wait_for 180 ohmic_pass || fail "day $day got no ohmic pass: $(last_seen)"
  passes=$(log_count "system ohmic-value finished")
  if [ "$day" = 1 ]; then
    requested=$(log_count "User requested system ohmic scan")
    wait_for 120 request_ohmic_scan || fail "day 1: no ohmic pass could be asked for: $(last_seen)"
    wait_for 180 ohmic_pass || fail "day 1: the asked ohmic pass did not finish: $(last_seen)"
    passes=$(log_count "system ohmic-value finished")
  fi
  now=$(($(date -u +%s) + offset))
  offset=$((offset + 86400 - now % 86400 - 5))
  echo "+$offset" >"$home/clock/offset"
  has_dailies() { [ "$(dailies)" -ge "$day" ]; }
  wait_for 120 has_dailies || fail "midnight $day wrote no daily file: $(last_seen)"
done
# The data sets of a data file (its second line holds their dates), of all history files together.
sets_of() { awk -F, 'FNR == 2 { n += int((NF - 29) / 7) } END { print n + 0 }' "$@" 2>/dev/null; }
two_days() { [ "$(sets_of "$home"/history*.his)" -ge 2 ]; }
wait_for 120 two_days || fail "no history of two days: $(ls "$home")"
terminate_program
daily=$(ls "$home"/daily/*.dly | sed -n 1p)
[ "$(sets_of "$daily")" -ge 2 ] || fail "$(basename "$daily") holds $(sets_of "$daily") data sets, not the day's two"
echo "the program wrote $(basename "$daily") and a history of two days"

# ---- The windows, on the program's own clock and without scanning.
sed -i -e 's/^Auto start=.*/Auto start=0/' "$home/quellmark.ini"
start_window --real-boxes QUELLMARK_WIDGET_DUMP="$widget_dump"
main=$main_wid
xdotool windowsize "$main" 1200 900 || true
xdotool windowmove "$main" 0 0 || true

# A text as a regular expression that matches only it.
literally() { sed 's/[][\.*^$()+?{}|/]/\\&/g' <<<"$1"; }
# A fresh picture of the windows: the window program answers, or the test fails.
answers() { snapshot_widgets || fail "the window program does not answer: $(last_seen)"; }
# The text of control $2 (CLASS:NAME) in the window titled $1, in the last picture of the windows.
# (Every step reads its input whole: one that stopped early would fail the step before it.)
control_text() {
  dumped_window_lines "title=\"$(literally "$1")\"" | grep -F "control=$2 " |
    sed -n 's/.* text="\(\([^"\\]\|\\.\)*\)".*/\1/p' | sed -n 1p
}
# The most pixels of colour $2 in one row of picture $1: a line across the plot, not the blue of the
# chart's title.
row_pixels() {
  local w h m
  read -r w h <<<"$(identify -format '%w %h' "$1" 2>/dev/null)" || return 1
  m=$(convert "$1" -fill black +opaque "$2" -fill white -opaque "$2" -colorspace gray -scale "1x$h!" \
    -format '%[fx:maxima]' info: 2>/dev/null) || return 1
  awk -v m="$m" -v w="$w" 'BEGIN { print int(m * w + 0.5) }'
}
line_across() { local n; n=$(row_pixels "$1" "#0000FF") && [ -n "$n" ] && [ "$n" -ge 400 ]; }
# The viewer on file $1 through "View graphs" item $2 (0 the history, 1 discharge, 2 recharge):
# the file typed into its prompt, titled $3; the viewer titled $4 answers, shows all $5 data sets,
# draws the voltage line across its chart (the picture $6) and closes from "File" > "Exit".
view() {
  local file=$1 item=$2 prompt_title=$3 title=$4 sets=$5 picture=$6 prompt prompt_name viewer shown
  menu_item "$main_title" 2 "$item"
  if [ -n "$prompt_title" ]; then
    prompt_name="^$(literally "$prompt_title")\$"
    await_window prompt "$prompt_name" 60 || fail "no prompt \"$prompt_title\""
    { to_window "$prompt_name" key --clearmodifiers ctrl+a BackSpace &&
      printf %s "$file" | to_window "$prompt_name" type --delay 5 --file - && to_window "$prompt_name" key Return; } ||
      fail "the file could not be typed into \"$prompt_title\""
  fi
  await_window viewer "^$(literally "$title")\$" 60 || fail "no viewer \"$title\": $(last_seen)"
  xdotool windowsize "$viewer" 1100 700 || true
  xdotool windowmove "$viewer" 20 20 || true
  # Every data set shown, counted once the load ended: "Showing N of N data points".
  all_shown() {
    answers
    shown=$(control_text "$title" TLabel:Lbl_record_qty)/$(control_text "$title" TLabel:lblRangeTotal)
    [ "$shown" = "$sets/$sets" ]
  }
  wait_for 120 all_shown || fail "$title: showing $shown data sets, not $sets/$sets"
  case $title in
    Discharge* | Recharge*)
      readings=$(control_text "$title" TLabel:lblReadingCount)
      [ "$readings" = "Number of readings : $((sets - 1))" ] || fail "$title: \"$readings\" for $sets data sets"
      ;;
  esac
  wait_for 120 capture_where "$viewer" "$picture" line_across ||
    fail "$title: no voltage line across the chart ($(row_pixels "$home/$(basename "$picture")" "#0000FF") blue pixels in a row)"
  case $title in Discharge*) time_scale "$title" "${picture%.png}-time.png" ;; esac
  menu_item "^$(literally "$title")\$" 0 0
  wait_for 60 gone "^$(literally "$title")\$" || fail "the viewer \"$title\" did not close"
  echo "$title: $sets data sets drawn; $picture"
}

# "Scale X axis for date / time values." of the viewer titled $1 ticked through the window, then
# unticked: each time the viewer takes input again once it has loaded (its cell list and the box
# enabled), shows every data set and draws the voltage line across its chart; ticked, its bottom
# axis is labelled with times (the picture $2; unticked, $2 with "-unticked" for "-time").
time_scale() {
  local title=$1 picture=$2 want box times
  for want in checked unchecked; do
    answers
    click_dumped "title=\"$(literally "$title")\"" 'control=TCheckBox:cbTimeScaleX ' ||
      fail "$title: no \"Scale X axis for date / time values.\""
    control_line() { dumped_window_lines "title=\"$(literally "$title")\"" | grep -F "control=$1 " | sed -n 1p; }
    settled() {
      all_shown || return 1
      box=$(control_line TCheckBox:cbTimeScaleX)
      [[ $box == *" $want"* && $box != *" disabled "* && $(control_line TListBox:Lstb_cells) != *" disabled "* ]]
    }
    wait_for 120 settled || fail "$title, time scale $want: the viewer stays at \"$box\", cells \"$(control_line TListBox:Lstb_cells)\", showing $shown"
    if [ "$want" = checked ]; then
      # The chart's view paints the labels of the time axis ("10:00:05"), which the widget dump shows
      # once the chart has been painted after the box settled: waited for, not read once.
      labelled() {
        times=$(dumped_window_lines "title=\"$(literally "$title")\"" | grep -A1 -F 'control=TChart:Chart ' |
          { grep -oE '"[0-9]{1,2}:[0-9]{2}:[0-9]{2}"' || true; } | wc -l)
        [ "$times" -ge 2 ]
      }
      wait_for 60 labelled || fail "$title: the ticked time scale labels no times"
      wait_for 120 capture_where "$viewer" "$picture" line_across ||
        fail "$title, time scale: no voltage line across the chart ($(row_pixels "$home/$(basename "$picture")" "#0000FF") blue pixels in a row)"
    else
      wait_for 120 capture_where "$viewer" "${picture%-time.png}-unticked.png" line_across ||
        fail "$title, time scale unticked: no voltage line across the chart"
    fi
  done
  echo "$title: the time scale ticked and unticked; $picture"
}

# The discharge file's prompt and its filter.
menu_item "$main_title" 2 1
await_window prompt "^Open a discharge file\$" 60 || fail "no prompt for a discharge file"
answers
filter=$(dumped_window_lines 'title="Open a discharge file"' | grep -o 'current="[^"]*(\*[^"]*"' | sed -n 1p)
[ "$filter" = 'current="Discharge files (*.dis)"' ] || fail "the prompt's filter: $filter"
wait_for 60 capture_drawn "$prompt" "$out/e2e-file-prompt.png" 8 || fail "no picture of the prompt"
to_window "^Open a discharge file\$" key Escape || fail "Escape could not be typed into the prompt"
wait_for 60 gone "^Open a discharge file\$" || fail "the prompt stayed open"
echo "the prompt says $filter; $out/e2e-file-prompt.png"

view "$dis" 1 "Open a discharge file" "Discharge data: $(basename "$dis")" "$(sets_of "$dis")" "$out/e2e-graph-discharge.png"

# The cases of the report, edits of the program's own file: its data sets' times ("h:nn:ss") 1 s
# apart, full dates, the first five (as written, unless within one second), the first five 60 s apart.
edit() {
  /usr/bin/python3 - "$dis" "$home/$1.dis" "$2" "$3" <<'PY'
import sys, datetime
src, dst, sets, step = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
rows = [l.rstrip("\r").split(",") for l in open(src, encoding="latin-1").read().split("\n") if l.strip()]
count = (len(rows[0]) - 29) // 7
keep = count if sets == 0 else min(sets, count)
rows = [r[:29 + 7 * keep] for r in rows]
first = datetime.datetime.strptime(rows[1][29], "%H:%M:%S")
times = [rows[1][29 + 7 * k] for k in range(keep)]
if step == "same" and len(set(times)) < len(times):
    # The program wrote these sets within one second (a fast machine): at one instant a time scale
    # has no line to draw, so they are set a second apart, the closest the file can name them.
    step = "1"
for k in range(keep):
    if step == "dates":
        rows[1][29 + 7 * k] = datetime.date.today().strftime("%-d/%-m/%Y ") + rows[1][29 + 7 * k]
    elif step != "same":
        t = first + datetime.timedelta(seconds=int(step) * k)
        rows[1][29 + 7 * k] = "%d:%02d:%02d" % (t.hour, t.minute, t.second)
open(dst, "w", encoding="latin-1").write("\r\n".join(",".join(r) for r in rows) + "\r\n")
PY
}
edit one-second-apart 0 1
edit full-dates 0 dates
edit five-sets 5 same
edit five-sets-60s-apart 5 60
for name in one-second-apart full-dates five-sets five-sets-60s-apart; do
  view "$home/$name.dis" 1 "Open a discharge file" "Discharge data: $name.dis" "$(sets_of "$home/$name.dis")" \
    "$out/e2e-graph-discharge-$name.png"
done

view "$rch" 2 "Open a recharge file" "Recharge data: $(basename "$rch")" "$(sets_of "$rch")" "$out/e2e-graph-recharge.png"
view "$daily" 1 "Open a discharge file" "Daily data: $(basename "$daily")" "$(sets_of "$daily")" "$out/e2e-graph-daily.png"
view "" 0 "" "History data" "$(sets_of "$home"/history*.his)" "$out/e2e-graph-history.png"

# ---- The alarm-limit graph of the voltage limits, from the alarm-limit form.
menu_item "$main_title" 4 0
await_window form "^Edit global alarm settings\$" || fail "no alarm-limit form"
answers
click_dumped 'title="Edit global alarm settings"' 'control=TLabel:lblGraphVoltage ' || fail "no \"Graph\" of the voltage limits"
graph_title="Voltage alarm limits for all cells"
await_window graph "^$graph_title\$" 60 || fail "no alarm-limit graph: $(last_seen)"
xdotool windowsize "$graph" 1100 700 || true
# The low limits in blue, the high ones in yellow, a bar for each cell.
both_limits() { colour_at_least "$1" "#0000FF" 2000 && colour_at_least "$1" "#FFFF00" 2000; }
wait_for 120 capture_where "$graph" "$out/e2e-graph-alarm-limits.png" both_limits ||
  fail "the alarm-limit graph shows no bars: $(colour_pixels "$home/e2e-graph-alarm-limits.png" "#0000FF") blue, $(colour_pixels "$home/e2e-graph-alarm-limits.png" "#FFFF00") yellow pixels"
menu_item "^$graph_title\$" 0 0
wait_for 60 gone "^$graph_title\$" || fail "the alarm-limit graph did not close"
echo "$graph_title: drawn; $out/e2e-graph-alarm-limits.png"

terminate_program
echo "PASS"
