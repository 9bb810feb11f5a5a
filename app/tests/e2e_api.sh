#!/usr/bin/env bash
# End to end: the REST API under api/v1/ of the running program on the data-manager server,
# over a fixture event store whose alarm rows the sqlite3 tool inserts before the start. curl
# and Python read every route; jq checks the member names and JSON types of each answer.
#
# usage: e2e_api.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_tools curl jq sqlite3 stat /usr/bin/python3

cp "$src/app/sample/batconfig.cfg" "$home/"
sed -e 's/^Auto start=.*/Auto start=0/' "$src/app/sample/quellmark.ini" >"$home/quellmark.ini"

start_simulator

port=$(free_tcp_port)
base=http://127.0.0.1:$port
code() { curl -s -o /dev/null -w '%{http_code}' --max-time 20 "$@"; }
up() { [ "$(code "$base/api/v1/system")" = 200 ]; }
start_program() {
  QUELLMARK_HOME=$home ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
    "$qm" --dm-port "$port" >"$home/out.txt" 2>&1 &
  app_pid=$!
  wait_for 30 up || fail "no answer on port $port"
}

# A first run creates the event store; the fixture rows go in while the program is down.
start_program
stop_program
db=$home/quellmark.db3
sqlite3 "$db" "INSERT INTO AlarmRecord(ID,BatteryNo,BatteryName,AlarmType,StringName,Value,DisplayName,Acknowledged,EndStyle,StartTime,EndTime)
  VALUES (3,1,'B1','V','S1',2.5,'C1',0,2,0,0),(4,1,'B1','Z','S1',1.5,'C2',0,2,0,0);" || fail "fixture rows"
start_program

get() { curl -s --max-time 20 "$base/api/v1/$1"; }
# One shape check per route: member names and JSON types.
shape() {
  local path=$1 filter=$2
  get "$path" | jq -e "$filter" >/dev/null || fail "shape of $path: $(get "$path" | head -c 400)"
}
shape system '(.channelCount|type=="number") and (.version|type=="string") and (.scanning|type=="boolean")
  and (.batteries|type=="array") and (.config.httpPort|type=="number") and (.config.language|type=="string")'
shape batteries/0 '(.id==0) and (.strings|type=="array") and (.stats.cellCount|type=="number") and (.discharge.active|type=="boolean")'
shape "cells/battery/0/string/0?start=0&limit=2" '(.total|type=="number") and (.records|length<=2) and (.records[0].cellId==0)'
shape alarms '(.Total==2) and (.Records|length==2) and (.Records[0].ID|type=="number")'
shape alarm-levels '(.success==true) and (.data.voltage.highLimitApplies==true) and (.data.recharge.lowLimitApplies==false)'
shape alarm-levels/bat/0 '(.success==false) and (.msg=="Bad URL: Invalid argument: bat")'
shape alarm-levels/battery/7 '(.success==false) and (.msg=="")'
shape remote '(.success==true) and (.data.host|type=="string") and (.data.port|type=="number") and (.data.connected==false)'
shape cycles 'type=="array"'
[ -z "$(get batteries)" ] || fail "batteries without an index is not empty"
get cells/battery/0/string/9 | grep -qF '{success:false, message:"Battery (0) or string (9) index out of range."}' ||
  fail "cells out of range"

# The CSV download: a byte-order mark, then rows that Python's csv module reads.
curl -s --max-time 20 -o "$home/alarms.csv" "$base/api/v1/alarms.CSV"
[ "$(head -c 3 "$home/alarms.csv" | od -An -tx1 | tr -d ' ')" = efbbbf ] || fail "no byte-order mark"
rows=$(/usr/bin/python3 -c 'import csv,sys; print(len(list(csv.reader(open(sys.argv[1], encoding="utf-8-sig"))))-1)' "$home/alarms.csv")
[ "$rows" = 2 ] || fail "CSV rows: $rows"

# Acknowledge, then the list shows it.
curl -s --max-time 20 -X POST --data '[{"ID":3,"Acknowledged":true}]' "$base/api/v1/alarms" | jq -e '.success==true' >/dev/null ||
  fail "acknowledge"
filter=$(/usr/bin/python3 -c 'import urllib.parse; print(urllib.parse.quote("[{\"operator\":\"eq\",\"property\":\"Acknowledged\",\"value\":\"1\"}]"))')
get "alarms?filter=$filter" | jq -e '(.Total==1) and (.Records[0].ID==3)' >/dev/null || fail "acknowledged row not found"

# Refused SQL text: not answered with data, and the table is unchanged.
bad=$(/usr/bin/python3 -c 'import urllib.parse; print(urllib.parse.quote("[{\"property\":\"ID\",\"direction\":\"ASC; DROP TABLE AlarmRecord\"}]"))')
[ "$(code "$base/api/v1/alarms?sort=$bad")" != 200 ] || fail "injected sort accepted"
[ "$(sqlite3 "$db" 'SELECT COUNT(*) FROM AlarmRecord;')" = 2 ] || fail "table changed"

# Remote settings: GET leaves the ini file alone; POST "self" stores the client's address.
before=$(stat -c %Y.%s "$home/quellmark.ini")
sleep 1.1
get remote >/dev/null
[ "$(stat -c %Y.%s "$home/quellmark.ini")" = "$before" ] || fail "GET remote wrote the ini file"
curl -s --max-time 20 -X POST -H 'Content-Type: application/json' --data '{"host":"self"}' "$base/api/v1/remote" |
  jq -e '.data.host=="127.0.0.1"' >/dev/null || fail "remote host self"
grep -q '^Host=127.0.0.1' "$home/quellmark.ini" || fail "host not in the ini file"

# A control body without "user": the front's error answer naming it.
out=$(/usr/bin/python3 - "$port" <<'PY'
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=20)
c.request("POST", "/api/v1/control", body='{"command":"cancelZScan","argType":"bool","arg":"1"}')
r = c.getresponse()
print(r.status, r.read().decode("utf-8", "replace"))
PY
)
case "$out" in 500*"Missing property: user"*) ;; *) fail "control without user: $out" ;; esac

stop_program
echo OK
