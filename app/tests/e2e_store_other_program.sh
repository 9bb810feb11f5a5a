#!/usr/bin/env bash
# End to end: the window program on the simulator with the sample installation and a central server
# (lib/websocket/tests/peer/central_peer.js), while another program holds or replaces its event
# database; read from the program's picture of its windows (QUELLMARK_WIDGET_DUMP,
# app/tests/widget_tree.py), its boxes (QUELLMARK_DIALOG_SCRIPT), the central server's log, the
# console, api/v1/system and the sqlite3 tool, with screenshots in <build>/ui-screens.
# 1. Scanning stopped, the store's writer idle, another program holds quellmark.db3 under an
#    EXCLUSIVE lock: the central server relays "api/v1/alarms", which the window's thread answers
#    503 "busy" at once; Configuration > Download database.. says in a box that the database is in
#    use, copies nothing and reports no fault. The same download while the other program is in an
#    exclusive transaction that has written into the file. The status line says "stopped" all the
#    while, never that alarms are not recorded, and a download after the lock copies the database.
#    The relayed page's answer, each download's (the prompt answered to its box) and the window's
#    longest answer meanwhile are printed; each must stay well under a second (before: 5,023 ms for
#    the page, 5,055 ms for the download, which said the copy was saved, wrote an exception report
#    for the lock and left the store closed, the window saying alarms were not recorded).
# 2. Scanning again, another program restores a backup while rows wait: it keeps everyone else from
#    writing the live file, copies it (sqlite3 .backup) and adds a row of its own to the copy; cell 5
#    goes back under its limit and cell 6 over its own (their rows wait in the pending file); it
#    renames the copy over quellmark.db3 and lets the old file go. The rows land in the new file, each once and
#    none lost; the status list (store-replaced.png), the console and api/v1/system say that the
#    database was replaced.
# 3. Stopped while rows wait for another program's lock on that database, once with SIGTERM and once
#    with kill -9, and started again (headless): every row that waited lands, once.
#
# usage: e2e_store_other_program.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4
out=$build/ui-screens

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
on_xvfb xdotool import convert sqlite3 node jq curl -- "$@"
peer_dir=$src/lib/websocket/tests/peer
[ -f "$peer_dir/node_modules/socket.io/package.json" ] || { echo "FAIL: the socket.io peer is missing (npm ci from scripts/install-deps)"; exit 1; }

query() { /usr/bin/python3 "$src/app/tests/widget_tree.py" "$widget_dump" "$@" 2>/dev/null || true; }
fail_details() {
  echo "--- widgets"; cat "$widget_dump" 2>/dev/null || true
  echo "--- central server"; tail -20 "$home/peer.log" 2>/dev/null || true
  echo "--- pending file"; cat -A "$home/quellmark.db3-pending" 2>/dev/null | head -40 || true
  echo "--- rows"; sqlite3 -cmd '.timeout 10000' "$home/quellmark.db3" \
    'SELECT ID, AlarmType, DisplayNo, EndStyle FROM AlarmRecord' 2>&1 || true
  [ -e "$home/.db-unlock" ] || touch "$home/.db-unlock"
}
# The English text $1 of the main window's language data.
lang_text() {
  awk -v key="TFrmQMMain.$1=" 'index($0, key) == 1 { sub(/^[^=]*=/, ""); split($0, t, "~!@#"); printf "%s", t[1] }' \
    "$src/lib/localisation/data/quellmark.lang"
}
prefix=$(lang_text IDS_20180)
stopped=$(lang_text IDS_20140)
in_use=$(lang_text dlgDBInUse)
replaced=$(lang_text statEventDatabaseReplaced)
[ -n "$in_use" ] && [ -n "$replaced" ] || fail "the language data lacks the texts"
status_says() { snapshot_widgets && [ "$(list_rows | head -n 1)" = "$prefix$1" ]; }
# The rows are read whole before they are searched: under pipefail, a grep -q that ends at a match
# above the last row would fail the pipeline (the rows after it written into a closed pipe).
list_says() {
  local rows
  snapshot_widgets && rows=$(list_rows) &&
    grep -qE "^$(sed 's/[][\.*^$/]/\\&/g' <<<"$1") @ [0-9]{2}:[0-9]{2}:[0-9]{2}$" <<<"$rows"
}
# A bound that only ends a hang (ms, scaled): well under a second, where a window inside the
# engine's busy wait answers in 5 s.
answer_bound_ms=$((800 * time_scale_pct / 100))
under_bound() { [ "$2" -lt "$answer_bound_ms" ] || fail "$1 took $2 ms, more than $answer_bound_ms ms"; }
# The GUI thread's longest answer (ms) over $1 round trips a fifth of a second apart, in the
# background into the file $2 ($answer_pid).
answers_into() {
  longest_answer "$1" 0.2 >"$2" &
  answer_pid=$!
}
# The milliseconds from the next "dialog: save file:" line of out.txt to the box after it, into the
# file $1 (0 lines: nothing came within 60 s, scaled); returns once it looks.
time_download() {
  rm -f "$1.ready"
  /usr/bin/python3 - "$home/out.txt" "$(scaled 60)" "$1.ready" >"$1" <<'PY' &
import sys, time
path, limit, ready = sys.argv[1], float(sys.argv[2]), sys.argv[3]
def lines():
    with open(path, errors="replace") as f:
        return [l for l in f.read().splitlines() if l.startswith("dialog: ")]
before = len(lines())
open(ready, "w").close()
began = time.monotonic()
prompt = None
while time.monotonic() - began < limit:
    now = lines()[before:]
    if prompt is None and any(l.startswith("dialog: save file:") for l in now):
        prompt = time.monotonic()
    if prompt is not None and any(not l.startswith("dialog: save file:") for l in now):
        print(int((time.monotonic() - prompt) * 1000))
        sys.exit(0)
    time.sleep(0.002)
PY
  timer_pid=$!
  wait_for 60 test -e "$1.ready" || fail "the download's timer did not start"
}
db_rows() { db "SELECT count(*) FROM AlarmRecord WHERE $1"; }
pending_count() {
  local c
  c=$(grep -c "^$1"$'\t' "$home/quellmark.db3-pending" 2>/dev/null) || true
  echo "${c:-0}"
}
pending_has() { [ "$(pending_count "$1")" -ge "${2:-1}" ]; }
count_is() { [ "$("${@:2}")" = "$1" ]; }
cells() { echo "set CU1.DCM2 Voltage=$1" >&3; }

# ---- the central server, and the program's settings pointing at it
cat >"$home/requests.json" <<'JSON'
[{"id": 1, "url": "api/v1/alarms?start=0&limit=25", "method": "GET"}]
JSON
peer_pid=
stop_peer() { [ -n "$peer_pid" ] && kill -TERM "$peer_pid" 2>/dev/null || true; }
trap 'stop_peer; cleanup' EXIT
node "$peer_dir/central_peer.js" "$home/peer.port" "$home/peer.log" 0 "$home/requests.json" "file:$home/relay.now" \
  >"$home/peer.out" 2>&1 &
peer_pid=$!
wait_for 60 test -s "$home/peer.port" || fail "the central server did not start"
start_sample_with_hot_cell
printf '\n[CentralServer]\nHost=127.0.0.1\nPort=%s\nEnabled=1\nRemoteControl=0\n' "$(cat "$home/peer.port")" \
  >>"$home/quellmark.ini"
mkdir -p "$home/copies"

# ---- 1. another program holds the database while the writer is idle
start_window QUELLMARK_WIDGET_DUMP="$widget_dump" \
  QUELLMARK_DIALOG_SCRIPT="file:$home/copies/locked.db3,OK,file:$home/copies/written.db3,OK,file:$home/copies/free.db3,OK"
xdotool windowsize "$main_wid" 1200 900 || true
xdotool windowmove "$main_wid" 0 0 || true
registered() { jq -e 'select(.kind == "event" and .name == "register")' "$home/peer.log" >/dev/null 2>&1; }
wait_for 120 registered || fail "the program did not register with the central server"
wait_for 120 count_is 1 db_rows "DisplayNo = 5 AND EndStyle = 1" || fail "the alarm of cell 5 has no row"
click_entry "Start/Stop" "^Quellmark - "
click_entry "System stop"
wait_for 120 status_says "$stopped" || fail "scanning did not stop: $(shown_now)"
# Nothing waits for the database: the writer is idle.
no_pending() { [ "$(pending_count '[A-Z]')" = 0 ]; }
wait_for 60 no_pending || fail "rows still wait"
rows_before=$(db "SELECT count(*) FROM AlarmRecord")
hold_db_lock

# The relayed page, the window's answers timed around it.
answers_into 20 "$home/answer.relay"
pause 1
touch "$home/relay.now"
relayed() { jq -e 'select(.kind == "event" and .name == "http-response")' "$home/peer.log" >/dev/null 2>&1; }
wait_for 60 relayed || fail "the relayed page got no answer"
wait "$answer_pid" || fail "the window did not answer while the page was relayed: $(cat "$home/answer.relay")"
answer=$(jq -c 'select(.kind == "event" and .name == "http-response")' "$home/peer.log" | head -n 1)
code=$(jq -r '.args[0] | fromjson | .code' <<<"$answer")
ms=$(jq -r '.ms' <<<"$answer")
body=$(jq -r '.args[0] | fromjson | .content' <<<"$answer" | base64 -d)
echo "the relayed alarm page under the lock: $code in $ms ms; the window's longest answer meanwhile: $(cat "$home/answer.relay") ms"
[ "$code" = 503 ] || fail "the relayed page answered $code: $body"
grep -q busy <<<"$body" || fail "the relayed page's answer does not say busy: $body"
under_bound "the relayed page" "$ms"
under_bound "the window's answer while the page was relayed" "$(cat "$home/answer.relay")"

# Configuration > Download database.., under the lock and under a transaction that has written.
download() {
  click_entry "Configuration" "^Quellmark - "
  wait_for 30 entry_shown "Download database.." || fail "no menu entry \"Download database..\""
  read -r x y <<<"$at"
  time_download "$home/download.$1"
  answers_into 10 "$home/answer.$1"
  click_at "$x" "$y"
  wait "$timer_pid" || true
  wait "$answer_pid" || fail "the window did not answer during the download ($1): $(cat "$home/answer.$1")"
  [ -s "$home/download.$1" ] || fail "the download ($1) showed no box after its prompt"
  echo "Download database.. ($1): its box $(cat "$home/download.$1") ms after its prompt; the window's longest answer meanwhile: $(cat "$home/answer.$1") ms"
}
# The entry's position from a fresh picture (click_entry's own look, kept for a timed click).
entry_shown() {
  snapshot_widgets && at=$(/usr/bin/python3 "$src/app/tests/widget_tree.py" "$widget_dump" entry "$@" 2>/dev/null) &&
    [ -n "$at" ]
}
download locked
said_once "$in_use" || fail "the download under the lock did not say the database is in use: $(grep '^dialog: ' "$home/out.txt")"
[ ! -e "$home/copies/locked.db3" ] || fail "a copy was made under the lock"
under_bound "the download under the lock" "$(cat "$home/download.locked")"
under_bound "the window's answer during the download under the lock" "$(cat "$home/answer.locked")"
status_says "$stopped" || fail "the window says otherwise of the store under the lock: $(shown_now)"
capture_drawn root "$out/store-in-use.png" 40 || fail "no picture of the window under the lock"
release_db_lock
hold_db_lock "PRAGMA cache_size = 10; BEGIN EXCLUSIVE; CREATE TABLE Other(x);
  INSERT INTO Other WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 2000) SELECT randomblob(1000) FROM c"
download written
[ "$(said "$in_use")" = 2 ] || fail "the download during the transaction did not say the database is in use"
[ ! -e "$home/copies/written.db3" ] || fail "a copy was made of a file being changed"
under_bound "the download during the transaction" "$(cat "$home/download.written")"
under_bound "the window's answer during the download during the transaction" "$(cat "$home/answer.written")"
release_db_lock
status_says "$stopped" || fail "the window says otherwise of the store after the lock: $(shown_now)"
download free
said_once "A copy of your database was saved successfully." || fail "the download after the lock was not saved"
[ "$(sqlite3 "$home/copies/free.db3" 'pragma integrity_check')" = ok ] || fail "the copy is damaged"
[ "$(sqlite3 "$home/copies/free.db3" 'SELECT count(*) FROM AlarmRecord')" = "$rows_before" ] || fail "the copy lacks rows"
[ ! -e "$home/diagnostics.txt" ] || fail "a report was written: $(head -5 "$home/diagnostics.txt")"
! in_log "see diagnostics.txt" || fail "the log reports an exception: $(grep -h -A1 diagnostics.txt "$home"/logfiles/*.log)"
in_log "Event database copy refused: " || fail "the log does not say that the copy was refused"

# ---- 2. another program restores a backup while rows wait
click_entry "Start/Stop" "^Quellmark - "
click_entry "System active"
active=$(lang_text IDS_20103)
wait_for 120 status_says "$active" || fail "scanning did not start again: $(shown_now)"
# The other program keeps everyone else from writing (its copy then holds every row that landed)
# and copies the database as committed.
hold_db_lock "BEGIN IMMEDIATE"
sqlite3 "$home/quellmark.db3" ".backup $home/restored.db3"
sqlite3 "$home/restored.db3" "INSERT INTO AlarmRecord(BatteryNo, StringNo, DisplayNo, AlarmType, EndStyle) VALUES (1, 1, 99, 'LV', 2)"
cell5=$(sqlite3 "$home/restored.db3" "SELECT count(*) FROM AlarmRecord WHERE DisplayNo = 5")
[ "$(sqlite3 "$home/restored.db3" "SELECT count(*) FROM AlarmRecord WHERE DisplayNo = 5 AND EndStyle = 1")" -ge 1 ] ||
  fail "the copy holds no active alarm of cell 5"
cells 12.8,14.2,12.8,12.8
wait_for 120 pending_has E || fail "the end of cell 5's alarm does not wait in the pending file"
wait_for 120 pending_has A || fail "the alarm of cell 6 does not wait in the pending file"
mv "$home/restored.db3" "$home/quellmark.db3"
release_db_lock
landed() { [ "$(db_rows "DisplayNo = 6")" = 1 ] && [ "$(db_rows "DisplayNo = 5 AND EndStyle = 1")" = 0 ]; }
wait_for 120 landed || fail "the rows that waited did not land in the new file"
[ "$(db_rows "DisplayNo = 99")" = 1 ] || fail "the new file is not the one the other program put in place"
[ "$(db_rows "DisplayNo = 5")" = "$cell5" ] || fail "cell 5 has $(db_rows "DisplayNo = 5") rows, the copy had $cell5"
[ "$(db_rows "DisplayNo = 6 AND EndStyle = 1")" = 1 ] || fail "cell 6's alarm is not active"
wait_for 60 list_says "$replaced" || fail "the window does not say that the database was replaced: $(shown_now)"
capture_drawn root "$out/store-replaced.png" 40 || fail "no picture of the window after the replacement"
console_said "was replaced by another program" || fail "the console does not say that the database was replaced"
dm=$(dm_port)
news=$(api system | jq -r .eventStoreNews)
grep -q "was replaced by another program" <<<"$news" || fail "api/v1/system does not say it: $news"
[ "$(api system | jq -r .eventStore)" = recorded ] || fail "api/v1/system: $(api system | jq -c '{eventStore, eventStoreNews}')"
echo "replaced: the rows landed in the new file; the console, the window and api/v1/system said it"
terminate_program

# ---- 3. stopped while rows wait for another program's lock, started again
# The start's close ends what the last run left active (cell 6's row) behind the rows that waited.
headless_ports
: >"$home/out.txt"
start_program
wait_for 180 scanning || fail "the program did not start headless"
n=6
for how in TERM KILL; do
  wait_for 120 count_is 1 db_rows "DisplayNo = $n AND EndStyle = 1" || fail "cell $n's alarm is not active ($how)"
  # Cell n back under its limit and cell n + 1 over its own while the database is held: both rows wait.
  hold_db_lock
  volts=(12.8 12.8 12.8 12.8)
  volts[$((n + 1 - 5))]=14.2
  cells "$(IFS=,; echo "${volts[*]}")"
  wait_for 120 pending_has E || fail "the end of cell $n's alarm does not wait ($how)"
  wait_for 120 pending_has A || fail "the alarm of cell $((n + 1)) does not wait ($how)"
  stop_with "$how"
  : >"$home/out.txt"
  start_program
  wait_for 180 scanning || fail "the program did not start while the database was held ($how)"
  release_db_lock
  # Cell n's row ended by the end that waited; cell n + 1's that waited landed once, ended by the
  # start's close, and this run's own is active.
  wait_for 120 count_is 0 db_rows "DisplayNo = $n AND EndStyle = 1" || fail "cell $n's alarm did not end ($how)"
  wait_for 120 count_is 1 db_rows "DisplayNo = $((n + 1)) AND EndStyle = 4" ||
    fail "cell $((n + 1))'s row that waited landed $(db_rows "DisplayNo = $((n + 1)) AND EndStyle = 4") times ($how)"
  echo "stopped with SIG$how while rows waited for the lock: they landed at the next start, once"
  n=$((n + 1))
done
wait_for 120 count_is 1 db_rows "DisplayNo = $n AND EndStyle = 1" || fail "cell $n's alarm of this run has no row"
[ "$(db_rows "DisplayNo = $n AND EndStyle = 4")" = 1 ] || fail "cell $n's row that waited landed again"
stop_program
echo "PASS"
