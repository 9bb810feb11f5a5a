#!/usr/bin/env bash
# End to end: a language file that cannot be used, at the headless program's start. The program reads
# "QFL/quellmark<major><minor><release>.lxb" before it makes its log; a file that it refuses is said
# on the console at once ("quellmark: Error: The language file ... cannot be used: ...") and in the
# log once the log exists, and the program runs on with its built-in texts:
#   - 64 MB of zeros: refused by its first bytes, with the program's peak memory (VmHWM) near that
#     of a start without a language file;
#   - the program's own language data in binary form (lxtool to-lxb) with three bytes of its header
#     changed: refused as lxtool refuses it ("Unrecognized stream format!").
#
# usage: e2e_language_file.sh QUELLMARK LXTOOL SOURCE-DIR
set -euo pipefail
qm=$1 lxtool=$2 src=$3

qmsim=/nonexistent
# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_tools truncate

sample_without_autostart
version=$(ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$qm" --version)
name=$(sed -n 's/^Quellmark \([0-9]*\)\.\([0-9]*\)\.\([0-9]*\)\..*/quellmark\1\2\3.lxb/p' <<<"$version")
[ -n "$name" ] || fail "no version from --version: $version"
lxb=$home/QFL/$name

announced() { kill -0 "$app_pid" 2>/dev/null || fail "the program ended"; [ "$(announcements)" -ge 1 ]; }
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$app_pid/status"; }
# Starts the program, waits for its start to end, keeps its peak memory in $peak and stops it.
run_once() {
  start_headless "" --dm-port 0
  wait_for "$limit_start" announced || fail "the program did not finish its start: $(last_seen)"
  peak=$(peak_kib)
  stop_program
}

run_once
normal=$peak
echo "a start without a language file: peak $((normal / 1024)) MB"

mkdir -p "$home/QFL"
damaged=$home/damaged.lxb
"$lxtool" to-lxb "$src/lib/localisation/data/quellmark.lang" "$damaged" || fail "lxtool made no binary file"
printf 'X' | dd of="$damaged" bs=1 seek=3 conv=notrunc status=none
printf '\177' | dd of="$damaged" bs=1 seek=20 conv=notrunc status=none
printf 'y' | dd of="$damaged" bs=1 seek=30 conv=notrunc status=none
! "$lxtool" to-text "$damaged" "$home/damaged.txt" 2>"$home/lxtool.txt" || fail "lxtool converted the damaged file"
grep -qF "Unrecognized stream format!" "$home/lxtool.txt" || fail "lxtool said: $(cat "$home/lxtool.txt")"

for case in zeros damaged; do
  rm -f "$lxb"
  if [ "$case" = zeros ]; then truncate -s 64M "$lxb"; else cp "$damaged" "$lxb"; fi
  : >"$home/out.txt"
  run_once
  line="Error: The language file $lxb cannot be used: Unrecognized stream format!"
  grep -qxF "quellmark: $line" "$home/out.txt" || fail "$case: the console does not say \"$line\""
  grep -qF "$line" "$home"/logfiles/*.log || fail "$case: the log does not say \"$line\""
  # The program ran with its built-in texts: it started and stopped as usual.
  grep -qF "Application terminated" "$home"/logfiles/*.log || fail "$case: no normal stop"
  echo "$case: said on the console and in the log, peak $((peak / 1024)) MB"
  [ "$peak" -le $((normal + 40 * 1024)) ] || fail "$case: the peak memory grew from $((normal / 1024)) MB to $((peak / 1024)) MB"
done
echo "PASS"
