# What the test scripts share (sourced by app/tests/e2e_common.sh and the screenshot scripts of the
# windows): the factor of their time limits, and the pictures they leave in <build>/ui-screens.

# Every time limit of a script is multiplied by QM_TEST_TIME_SCALE (a number from 1 up; README,
# "Tests on a slow or busy machine"; 1 when unset or no such number): time_scale_pct is the factor
# in hundredths, `scaled N` prints N whole seconds multiplied by it, rounded up. A long run keeps a
# factor measured again while it runs in the file QM_TEST_TIME_SCALE_FILE (scripts/time-scale
# --follow): the larger of the two counts. The factor is exported as the scripts' Python peers and
# the programs read it.
time_scale_pct=100
# The factor in the text $1 in hundredths, when it holds one that is larger than time_scale_pct.
take_time_scale() {
  if [[ $1 =~ ^0*([1-9][0-9]{0,2})(\.([0-9]*))?$ ]]; then
    local fraction=${BASH_REMATCH[3]}00 pct
    pct=$((10#${BASH_REMATCH[1]} * 100 + 10#${fraction:0:2}))
    [ "$pct" -le "$time_scale_pct" ] || time_scale_pct=$pct
  fi
}
take_time_scale "${QM_TEST_TIME_SCALE:-}"
if [ -n "${QM_TEST_TIME_SCALE_FILE:-}" ] && [ -r "$QM_TEST_TIME_SCALE_FILE" ]; then
  take_time_scale "$(head -c 16 "$QM_TEST_TIME_SCALE_FILE" | tr -d '[:space:]')"
fi
scaled() { echo $((($1 * time_scale_pct + 99) / 100)); }
QM_TEST_TIME_SCALE=$((time_scale_pct / 100)).$((time_scale_pct / 10 % 10))$((time_scale_pct % 10))
export QM_TEST_TIME_SCALE

# Pictures for a person to look at go to <build>/ui-screens, a folder that every test of the build
# writes into. A script takes and checks a picture in a folder of its own, and only then puts it
# into place: copied to a temporary name beside it and renamed, so that a picture there is always
# whole and no test reads another's. publish_picture SOURCE DESTINATION.
publish_picture() {
  local name folder
  name=$(basename "$2")
  folder=$(dirname "$2")
  mkdir -p "$folder"
  cp "$1" "$folder/.$name.$$" && mv -f "$folder/.$name.$$" "$2"
}
# How many colours the picture $1 holds, and how many of its pixels have exactly the colour $2
# (#RRGGBB); nothing, and 1, when it cannot be read.
colour_count() { convert "$1" -format '%k' info: 2>/dev/null; }
colour_pixels() {
  convert "$1" -fill black +opaque "$2" -fill white -opaque "$2" -format '%[fx:round(mean*w*h)]' info: 2>/dev/null
}
# Checks of a picture $1: more than $2 colours; the colour $2 on at least $3 pixels; none of $2.
more_colours_than() { local n; n=$(colour_count "$1") && [ -n "$n" ] && [ "$n" -gt "$2" ]; }
colour_at_least() { local n; n=$(colour_pixels "$1" "$2") && [ -n "$n" ] && [ "$n" -ge "$3" ]; }
colour_absent() { local n; n=$(colour_pixels "$1" "$2") && [ "$n" = 0 ]; }
