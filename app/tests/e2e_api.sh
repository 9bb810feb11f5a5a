#!/usr/bin/env bash
# End to end: the REST API under api/v1/ of the running program on the data-manager server,
# over a fixture event store whose alarm rows the sqlite3 tool inserts before the start. curl
# and Python read every route; jq checks the member names and JSON types of each answer, and that
# every answer (errors included) is JSON; a flood of remote commands is refused and kept nowhere.
# Headless Chromium shows the built-in alarm page.
#
# usage: e2e_api.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_tools curl jq sqlite3 stat chromium /usr/bin/python3

sample_without_autostart
# Remote commands allowed: the control endpoint goes as far as the queue.
printf '\n[CentralServer]\nRemoteControl=1\n' >>"$home/quellmark.ini"

start_simulator

port=$(free_tcp_port)
base=http://127.0.0.1:$port
code() { curl -s -o /dev/null -w '%{http_code}' --max-time "$(scaled 30)" "$@"; }
up() { [ "$(code "$base/api/v1/system")" = 200 ]; }
# The sanitizer build keeps freed blocks from reuse for a while (its quarantine, 256 MB by default),
# which the flood below would read as memory kept: 16 MB here, so that 60 refused commands of 1 MB
# tell a program that keeps them (some 200 MB) from one that frees them (about 10 MB).
start_program() {
  QUELLMARK_HOME=$home ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0:quarantine_size_mb=16" \
    "$qm" --headless --dm-port "$port" >"$home/out.txt" 2>&1 &
  app_pid=$!
  wait_for 120 up || fail "no answer on port $port"
}

# A first run creates the event store; the fixture rows go in while the program is down.
start_program
stop_program
db=$home/quellmark.db3
sqlite3 "$db" "INSERT INTO AlarmRecord(ID,BatteryNo,BatteryName,AlarmType,StringName,Value,DisplayName,Acknowledged,EndStyle,StartTime,EndTime)
  VALUES (3,1,'B1','V','S1',2.5,'C1',0,2,0,0),(4,1,'B1','Z','S1',1.5,'C2',0,2,0,0);" || fail "fixture rows"
start_program
# Rows 5 and 6 are open alarms as the scan stores them (added now: the start closes open ones);
# row 6's names begin with the storage framework's binary (U+FFF0) and date (U+FFF1) markers.
sqlite3 "$db" "INSERT INTO AlarmRecord(ID,BatteryNo,BatteryName,AlarmType,StringName,Value,DisplayName,Acknowledged,EndStyle,StartTime,EndTime)
  VALUES (5,1,'Bank A','HV','String 2',2.4567891,'Cell 7',0,1,'2024-03-14T10:00:00',0),
  (6,1,CAST(X'EFBFB051554A44' AS TEXT),'SHV',CAST(X'EFBFB1' AS TEXT)||'x',14.1956024169922,'',0,1,'2024-03-14T10:05:00',0);" ||
  fail "open alarm rows"

get() { curl -s --max-time "$(scaled 30)" "$base/api/v1/$1"; }
# One shape check per route: member names and JSON types.
shape() {
  local path=$1 filter=$2
  get "$path" | jq -e "$filter" >/dev/null || fail "shape of $path: $(get "$path" | head -c 400)"
}
shape system '(.channelCount|type=="number") and (.version|type=="string") and (.scanning|type=="boolean")
  and (.batteries|type=="array") and (.config.httpPort|type=="number") and (.config.language|type=="string")'
shape batteries/0 '(.id==0) and (.strings|type=="array") and (.stats.cellCount|type=="number") and (.discharge.active|type=="boolean")'
shape "cells/battery/0/string/0?start=0&limit=2" '(.total|type=="number") and (.records|length<=2) and (.records[0].cellId==0)'
shape alarms '(.Total==4) and (.Records|length==4) and (.Records[0].ID|type=="number")'
shape alarm-levels '(.success==true) and (.data.voltage.highLimitApplies==true) and (.data.recharge.lowLimitApplies==false)'
shape remote '(.success==true) and (.data.host|type=="string") and (.data.port|type=="number") and (.data.connected==false)'
shape cycles 'type=="array"'

# Client mistakes and missing elements: their status and the API's error envelope, never 200 with an
# empty body or 500.
answer() {  # method path body -> "status body"
  curl -s --max-time "$(scaled 30)" -X "$1" -o "$home/answer.json" -w '%{http_code}' --data-binary "$3" "$base/api/v1/$2"
}
while IFS='|' read -r method path body status msg; do
  got=$(answer "$method" "$path" "$body")
  [ "$got" = "$status" ] || fail "$method $path: status $got, not $status: $(head -c 300 "$home/answer.json")"
  jq -e --arg m "$msg" '(.success==false) and (.msg==$m) and (.data==null)' "$home/answer.json" >/dev/null ||
    fail "$method $path: $(head -c 300 "$home/answer.json")"
done <<'ROWS'
GET|batteries||400|Missing battery index.
GET|batteries/99||404|Battery not found at index: 99
GET|batteries/x||400|Non-numeric battery index specified: x
GET|cells/battery/0/string/9||404|Battery (0) or string (9) index out of range.
GET|cells/battery/9/string/9||404|Battery (9) or string (9) index out of range.
GET|alarm-levels/bat/0||400|Bad URL: Invalid argument: bat
GET|alarm-levels/battery/7||404|
GET|alarms?filter=%5Bx||400|Error parsing JSON data
POST|alarms|{oops|400|Error parsing JSON data
POST|control|{"command":"cancelZScan","argType":"bool","arg":"1"}|400|Missing property: user
POST|remote|host=evil|400|Error parsing JSON data
ROWS

# Filter values that begin with the storage framework's markers or hold a NUL: the count equals
# the records, and the marked name is found as the text it is. The value is given as a JSON string.
filter() {
  /usr/bin/python3 -c 'import json,sys,urllib.parse; print(urllib.parse.quote(json.dumps([{"operator":sys.argv[1],"property":sys.argv[2],"value":json.loads(sys.argv[3])}])))' "$@"
}
f=$(filter eq BatteryName '"\ufff0QUJD"')
get "alarms?filter=$f" | jq -e '(.Total==1) and (.Records[0].ID==6)' >/dev/null || fail "marked name: $(get "alarms?filter=$f")"
for f in "$(filter gt BatteryName '"\ufff0"')" "$(filter lt StringName '"\ufff1x"')" "$(filter eq DisplayName '"C\u0000"')" \
         "$(filter like StringName '"\ufff1"')"; do
  get "alarms?filter=$f" | jq -e '.Total==(.Records|length)' >/dev/null || fail "count and page differ: $(get "alarms?filter=$f")"
done

# The CSV download: a byte-order mark, then rows that Python's csv module reads.
curl -s --max-time "$(scaled 30)" -o "$home/alarms.csv" "$base/api/v1/alarms.CSV"
[ "$(head -c 3 "$home/alarms.csv" | od -An -tx1 | tr -d ' ')" = efbbbf ] || fail "no byte-order mark"
rows=$(/usr/bin/python3 -c 'import csv,sys; print(len(list(csv.reader(open(sys.argv[1], encoding="utf-8-sig"))))-1)' "$home/alarms.csv")
[ "$rows" = 4 ] || fail "CSV rows: $rows"

# Acknowledge, then the list shows it.
curl -s --max-time "$(scaled 30)" -X POST --data '[{"ID":3,"Acknowledged":true}]' "$base/api/v1/alarms" | jq -e '.success==true' >/dev/null ||
  fail "acknowledge"
filter=$(/usr/bin/python3 -c 'import urllib.parse; print(urllib.parse.quote("[{\"operator\":\"eq\",\"property\":\"Acknowledged\",\"value\":\"1\"}]"))')
get "alarms?filter=$filter" | jq -e '(.Total==1) and (.Records[0].ID==3)' >/dev/null || fail "acknowledged row not found"

# Refused SQL text: not answered with data, and the table is unchanged.
bad=$(/usr/bin/python3 -c 'import urllib.parse; print(urllib.parse.quote("[{\"property\":\"ID\",\"direction\":\"ASC; DROP TABLE AlarmRecord\"}]"))')
[ "$(code "$base/api/v1/alarms?sort=$bad")" != 200 ] || fail "injected sort accepted"
[ "$(sqlite3 "$db" 'SELECT COUNT(*) FROM AlarmRecord;')" = 4 ] || fail "table changed"

# Remote settings: GET leaves the ini file alone; POST "self" stores the client's address.
before=$(stat -c %Y.%s "$home/quellmark.ini")
sleep 1.1
get remote >/dev/null
[ "$(stat -c %Y.%s "$home/quellmark.ini")" = "$before" ] || fail "GET remote wrote the ini file"
curl -s --max-time "$(scaled 30)" -X POST -H 'Content-Type: application/json' --data '{"host":"self"}' "$base/api/v1/remote" |
  jq -e '.data.host=="127.0.0.1"' >/dev/null || fail "remote host self"
grep -q '^Host=127.0.0.1' "$home/quellmark.ini" || fail "host not in the ini file"
# A host with a line break is refused and kept nowhere.
got=$(answer POST remote $'{"host":"evil\\r\\nEnabled=1"}')
[ "$got" = 400 ] || fail "host with CR LF: $got $(cat "$home/answer.json")"
get remote | jq -e '.data.host=="127.0.0.1"' >/dev/null || fail "refused host kept"
! grep -q 'evil' "$home/quellmark.ini" || fail "refused host written"
# Ports outside 1..65535 and hosts that would change the server's URL: refused, the ini file's bytes
# kept.
cp "$home/quellmark.ini" "$home/ini.before"
while IFS='|' read -r body msg; do
  got=$(answer POST remote "$body")
  [ "$got" = 400 ] || fail "remote $body: status $got, not 400: $(cat "$home/answer.json")"
  jq -e --arg m "$msg" '(.success==false) and (.msg==$m)' "$home/answer.json" >/dev/null ||
    fail "remote $body: $(cat "$home/answer.json")"
  cmp -s "$home/quellmark.ini" "$home/ini.before" || fail "remote $body changed the ini file"
done <<'ROWS'
{"port":0}|Invalid port: 0
{"port":70000}|Invalid port: 70000
{"port":2147483647}|Invalid port: 2147483647
{"host":"central.example/x"}|Invalid host: central.example/x
{"host":"central example"}|Invalid host: central example
ROWS

# A control body without "user": the front's error answer naming it.
out=$(/usr/bin/python3 - "$port" <<'PY'
import http.client, os, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=30 * float(os.environ["QM_TEST_TIME_SCALE"]))
c.request("POST", "/api/v1/control", body='{"command":"cancelZScan","argType":"bool","arg":"1"}')
r = c.getresponse()
print(r.status, r.read().decode("utf-8", "replace"))
PY
)
case "$out" in 400*'"Missing property: user"'*) ;; *) fail "control without user: $out" ;; esac

# A flood of remote commands: 60 with an e-mail of almost 1 MB are refused as too long, 300
# ordinary ones with 503 (a headless run has no main window to carry them out); the program keeps
# none of them (it used to keep every one, a gigabyte for the first 300). A refused 1 MB command
# costs the sanitizer build half a second of processor time (300 of them were most of this test's
# run, which went past its time limit on a loaded machine).
/usr/bin/python3 - "$port" "$app_pid" <<'PY' || fail "remote-command flood"
import http.client, json, os, sys
port, pid = int(sys.argv[1]), sys.argv[2]
scale = float(os.environ["QM_TEST_TIME_SCALE"])
def rss_mb():
    for line in open("/proc/%s/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) // 1024
def post(email):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60 * scale)
    c.request("POST", "/api/v1/control", body=json.dumps(
        {"command": "cancelZScan", "argType": "bool", "arg": "1", "user": {"email": email}}))
    r = c.getresponse()
    answer = json.loads(r.read())
    c.close()
    return r.status, answer["msg"]
before = rss_mb()
fails = []
big = "e" * (1024 * 1024 - 200)
for email, count, status, msg in ((big, 60, 400, "Value too long: user.email"),
                                  ("op@example.com", 300, 503,
                                   "Remote commands are not carried out: the program runs without its main window.")):
    for _ in range(count):
        got = post(email)
        if got != (status, msg):
            fails.append("got %s, not %s" % (got, (status, msg)))
            break
after = rss_mb()
# Kept, the 60 large commands took some 200 MB; freed, the quarantine of 16 MB and the allocator's
# caches hold some 10 MB.
if after - before > 100:
    fails.append("memory %d -> %d MB" % (before, after))
print("\n".join(fails))
sys.exit(1 if fails else 0)
PY
grep -q 'Remote control request (cancelZScan) from op@example.com REJECTED (no main window carries out remote commands)' \
  "$home"/logfiles/*.log || fail "no line for the refused command"

# An alarm of exactly midnight UTC, which the store keeps as the date alone (its end 22 s later):
# the API hands the date as the store's writer writes it; the day's filter, the CSV (Python) and the
# alarm page take it back as midnight, the end 22 s after the start.
sqlite3 "$db" "INSERT INTO AlarmRecord(ID,BatteryNo,BatteryName,AlarmType,StringName,Value,DisplayName,Acknowledged,EndStyle,StartTime,EndTime)
  VALUES (7,1,'Bank A','LV','String 2',1.75,'Cell 8',0,2,'2024-03-13','2024-03-13T00:00:22');" || fail "midnight row"
f=$(filter eq StartTime '"13/3/2024"')
get "alarms?filter=$f" | jq -e '(.Total==1) and (.Records[0].ID==7) and (.Records[0].StartTime=="2024-03-13Z")' >/dev/null ||
  fail "midnight row by its day: $(get "alarms?filter=$f")"
curl -s --max-time "$(scaled 30)" -o "$home/alarms.csv" "$base/api/v1/alarms.csv"
/usr/bin/python3 - "$home/alarms.csv" <<'PY' || fail "midnight row in the CSV: $(cat "$home/alarms.csv")"
import csv, datetime, sys
rows = [r for r in csv.DictReader(open(sys.argv[1], encoding="utf-8-sig")) if r["Id"] == "7"]
start, end = (datetime.datetime.strptime(rows[0][k], "%Y-%m-%d %H:%M:%S") for k in ("Start", "End"))
midnight = datetime.datetime(2024, 3, 13, tzinfo=datetime.timezone.utc).astimezone().replace(tzinfo=None)
sys.exit(0 if start == midnight and (end - start).total_seconds() == 22 else 1)
PY

# The built-in alarm page in headless Chromium: the open alarms' rows hold the store's names, an
# empty End and their values rounded as the status pages round them; a time of midnight shows as
# midnight.
chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$home/chromium" --virtual-time-budget=8000 \
  --dump-dom "$base/alarms/" >"$home/alarms.html" 2>"$home/chromium.log" || fail "chromium: $(tail -5 "$home/chromium.log")"
rows=$(/usr/bin/python3 - "$home/alarms.html" <<'PY'
import html.parser, sys
class Rows(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(); self.table = None; self.rows = []; self.cell = None
    def handle_starttag(self, tag, attrs):
        if tag == "table": self.table = dict(attrs).get("id")
        elif tag == "tr" and self.table == "alarms": self.rows.append([])
        elif tag == "td" and self.table == "alarms": self.cell = ""
    def handle_endtag(self, tag):
        if tag == "td" and self.cell is not None: self.rows[-1].append(self.cell); self.cell = None
        elif tag == "table": self.table = None
    def handle_data(self, data):
        if self.cell is not None: self.cell += data
p = Rows(); p.feed(open(sys.argv[1], encoding="utf-8").read())
for r in p.rows:
    if r: print("|".join(c.replace("\ufff0", "<FFF0>").replace("\ufff1", "<FFF1>") for c in r))
PY
)
grep -qxF '2024-03-14T10:00:00Z||Bank A|String 2|Cell 7|HV|2.457' <<<"$rows" || fail "alarm page rows: $rows"
grep -qxF '2024-03-14T10:05:00Z||<FFF0>QUJD|<FFF1>x||SHV|14.2' <<<"$rows" || fail "alarm page rows: $rows"
grep -qxF '||B1|S1|C1|V|2.500' <<<"$rows" || fail "alarm page rows: $rows"
grep -qxF '2024-03-13T00:00:00Z|2024-03-13T00:00:22Z|Bank A|String 2|Cell 8|LV|1.750' <<<"$rows" ||
  fail "alarm page rows: $rows"

stop_program
echo OK
