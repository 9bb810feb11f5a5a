#!/usr/bin/env bash
# The factor of the tests' time limits: scripts/time-scale prints one from 1 up with both its parts,
# keeps a file of it with --follow for as long as its parent lives, and the scripts take the larger
# of the factor they were started with and the one in that file (testsupport/script_common.sh).
#
# usage: time_scale_test.sh SOURCE-DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

# The factor and its parts.
factor=$("$src/scripts/time-scale" 2>"$work/parts")
[[ $factor =~ ^[1-9][0-9]*(\.[0-9])?$ ]] || fail "no factor from 1 up: '$factor'"
grep -q "slower than the reference" "$work/parts" && grep -q "cores shared" "$work/parts" ||
  fail "the parts are not printed: $(cat "$work/parts")"

# --follow: the file holds a factor at once, and the follower ends with its parent.
(
  "$src/scripts/time-scale" --follow "$work/factor" 2>/dev/null &
  echo $! >"$work/follower"
  for _ in $(seq 600); do
    [ -s "$work/factor" ] && break
    sleep 0.1
  done
)
follower=$(cat "$work/follower")
[[ $(cat "$work/factor" 2>/dev/null) =~ ^[1-9][0-9]*(\.[0-9])?$ ]] || fail "no factor in the followed file"
for _ in $(seq 300); do
  kill -0 "$follower" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$follower" 2>/dev/null; then
  kill "$follower"
  fail "the follower outlived its parent"
fi

# The scripts' factor: the larger of the environment's and the file's; anything else in the file
# changes nothing.
factor_with() {
  printf '%s\n' "$2" >"$work/file"
  QM_TEST_TIME_SCALE=$1 QM_TEST_TIME_SCALE_FILE=$work/file bash -c \
    'source "$1/testsupport/script_common.sh"; echo "${QM_TEST_TIME_SCALE}_$(scaled 100)"' _ "$src"
}
while read -r env file want; do
  got=$(factor_with "$env" "$file")
  [ "$got" = "$want" ] || fail "QM_TEST_TIME_SCALE=$env and a file of '$file': '$got', not '$want'"
done <<'CASES'
1.5 2.75 2.75_275
1.5 1.2 1.50_150
1.5 x 1.50_150
- 3 3.00_300
2 - 2.00_200
CASES
echo "PASS"
