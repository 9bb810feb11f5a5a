#!/usr/bin/env bash
# End to end: the quellmark program on the simulated installation of app/sample/ with the central
# server enabled in its settings. The central server is a Node socket.io 2.5.1 server
# (lib/websocket/tests/peer/central_peer.js). A cell pushed over its high voltage limit through the
# simulator's command pipe reaches the server as "alarm-start" after "register"; once its row is in
# the database (the row and the event leave the program side by side, neither waiting for the
# other), the server relays requests that would change settings or state while remote control is off (re-point the
# connection, switch it off, acknowledge the alarm, cancel an ohmic scan): each is answered 403 with
# a log line, and the settings file, the alarm and the connection stay as they were. Then it relays
# "api/v1/alarms?start=0&limit=25" twice, plainly and with deflate, and the "http-response" bodies
# (Base64, inflated by Python's zlib) equal what curl reads from the data-manager server.
#
# usage: e2e_central.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_tools node curl jq sqlite3 /usr/bin/python3
peer_dir=$src/lib/websocket/tests/peer
[ -f "$peer_dir/node_modules/socket.io/package.json" ] || { echo "FAIL: the socket.io peer is missing (npm ci from scripts/install-deps)"; exit 1; }
peer_pid=
fail_details() {
  echo "--- central server"; cat "$home/peer.log" 2>/dev/null || true
  echo "--- simulator"; tail -20 "$home/qmsim.log" 2>/dev/null || true
}
stop_peer() { [ -n "$peer_pid" ] && kill -TERM "$peer_pid" 2>/dev/null || true; }
trap 'stop_peer; cleanup' EXIT

cat >"$home/requests.json" <<'JSON'
[{"id": 11, "url": "api/v1/remote", "method": "POST", "contentType": "application/json",
  "data": "{\"host\":\"10.9.9.9\",\"port\":1,\"enabled\":true}"},
 {"id": 12, "url": "api/v1/remote", "method": "POST", "contentType": "application/json", "data": "{\"enabled\":false}"},
 {"id": 13, "url": "api/v1/alarms", "method": "POST", "contentType": "application/json",
  "data": "[{\"ID\":1,\"Acknowledged\":true},{\"ID\":2,\"Acknowledged\":true}]"},
 {"id": 14, "url": "api/v1/control", "method": "POST", "contentType": "application/json",
  "data": "{\"command\":\"cancelZScan\",\"argType\":\"bool\",\"arg\":\"1\",\"user\":{\"email\":\"central@example.com\"}}"},
 {"id": 1, "url": "api/v1/alarms?start=0&limit=25", "method": "GET"},
 {"id": 2, "url": "api/v1/alarms?start=0&limit=25", "method": "GET", "acceptEncoding": "gzip, deflate"}]
JSON
node "$peer_dir/central_peer.js" "$home/peer.port" "$home/peer.log" 0 "$home/requests.json" "file:$home/relay" \
  >"$home/peer.out" 2>&1 &
peer_pid=$!
wait_for 60 test -s "$home/peer.port" || fail "the central server did not start"
central=$(cat "$home/peer.port")

cp "$src/app/sample/batconfig.cfg" "$home/"
sed -e 's/^Voltage=.*/Voltage=0/' "$src/app/sample/quellmark.ini" >"$home/quellmark.ini"
printf '\n[CentralServer]\nHost=127.0.0.1\nPort=%s\nEnabled=1\nRemoteControl=0\n' "$central" >>"$home/quellmark.ini"
cp "$home/quellmark.ini" "$home/ini.before"

start_simulator_on_fd3
heat_cell_5

port=$(free_tcp_port)
QUELLMARK_HOME=$home ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
  "$qm" --headless --dm-port "$port" >"$home/out.txt" 2>&1 &
app_pid=$!

# A line still being written at the end of the log is left for the next read.
events() { jq -c 'select(.kind == "event")' "$home/peer.log" 2>/dev/null || true; }
answers() { events | jq -c 'select(.name == "http-response") | .args[0] | fromjson'; }
have_answers() { [ "$(answers | wc -l)" -ge 6 ]; }
alarm_sent_and_stored() {
  events | jq -e -s 'any(.[]; .name == "alarm-start")' >/dev/null &&
    [ "$(sqlite3 -cmd ".timeout $(scaled 10000)" "$home/quellmark.db3" 'SELECT count(*) FROM AlarmRecord' 2>/dev/null)" = 1 ]
}
wait_for 180 alarm_sent_and_stored || fail "no alarm reached the central server and the database"
touch "$home/relay"
wait_for 180 have_answers || fail "no relayed answers"

# "register" first, then the alarm of cell 5 with its type and limit. (Whole lists are read, never
# cut short by head: under pipefail a writer stopped early fails the pipeline.)
first=$(events | jq -s -c '.[0]')
[ "$(jq -r .name <<<"$first")" = register ] || fail "the first event is not register: $first"
# The program's own register payload is the system summary.
jq -e '.args[0] | fromjson | has("version")' <<<"$first" >/dev/null || fail "register carries no summary"
alarm=$(events | jq -s -c '[.[] | select(.name == "alarm-start")][0].args[0] | fromjson')
[ "$(jq -r .AlarmType <<<"$alarm")" = HV ] || fail "alarm-start is not HV: $alarm"
[ "$(jq -r .ProbeNumber <<<"$alarm")" = 5 ] || fail "alarm-start is not of cell 5: $alarm"
jq -e '.Value > 14 and .HighLimit > 13 and .HighLimit < 14' <<<"$alarm" >/dev/null || fail "alarm values: $alarm"

# Nothing that the central server may not change has changed: refused with 403 and a line naming
# each request, the settings file as it was, the alarm not acknowledged, the connection where it
# was (it answered the requests that followed).
answer() { answers | jq -s -r "[.[] | select(.id == $1)][0].$2"; }
for id in 11 12 13 14; do
  [ "$(answer $id code)" = 403 ] || fail "relayed request $id answered $(answer $id code)"
  answer $id content | base64 -d | jq -e '.success == false and (.msg | startswith("Not allowed."))' >/dev/null ||
    fail "relayed request $id: $(answer $id content | base64 -d)"
done
for line in "Remote control request (POST api/v1/remote) from the central server REJECTED (remote control not enabled)" \
            "Remote control request (POST api/v1/alarms) from the central server REJECTED (remote control not enabled)" \
            "Remote control request (cancelZScan) from central@example.com REJECTED (remote control not enabled)"; do
  grep -qF "$line" "$home"/logfiles/*.log || fail "no line: $line"
done
cmp -s "$home/ini.before" "$home/quellmark.ini" || fail "relayed requests changed quellmark.ini: $(cat "$home/quellmark.ini")"
acknowledged=$(sqlite3 "$home/quellmark.db3" 'SELECT Acknowledged FROM AlarmRecord' | grep -c -v '^0$' || true)
[ "$acknowledged" = 0 ] || fail "a relayed request acknowledged $acknowledged alarms"
[ "$(events | jq -s '[.[] | select(.name == "register")] | length')" = 1 ] || fail "the connection was made again"

expected=$(curl -s --max-time "$(scaled 30)" "http://127.0.0.1:$port/api/v1/alarms?start=0&limit=25")
[ -n "$expected" ] || fail "curl read nothing"
plain=$(answer 1 content | base64 -d)
[ "$plain" = "$expected" ] || fail "relayed answer differs: '$plain' vs '$expected'"
[ "$(answer 2 contentEncoding)" = deflate ] || fail "no deflate"
inflated=$(answer 2 content | /usr/bin/python3 -c \
  'import sys,base64,zlib; sys.stdout.buffer.write(zlib.decompress(base64.b64decode(sys.stdin.read().strip())))')
[ "$inflated" = "$expected" ] || fail "deflated answer differs: '$inflated'"

stop_program
grep -q "Connected to server: 127.0.0.1 on port: $central" "$home"/logfiles/*.log || fail "no connect line in the log"
grep -q "Disconnection requested from server." "$home"/logfiles/*.log || fail "no disconnection line"
echo "PASS"
