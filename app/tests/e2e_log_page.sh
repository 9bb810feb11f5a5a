#!/usr/bin/env bash
# End to end: the log as a Japanese operator meets it on a UTF-8 system (the C.UTF-8 locale). The
# running program logs a line that carries Japanese (a refused remote command of a user with a
# Japanese name); beside it lies an older log, in Windows-1252 with escapes, as earlier versions
# wrote every log. python3 reads today's file strictly as UTF-8 and finds the line as it was said.
# The log's pages (/log/today, /logs/N and api/v1/files/log/N) answer both files as UTF-8 text
# with that charset, which python3 reads back. Headless Chromium shows today's page
# (<build>/ui-screens/log-page-japanese.png): Chromium downloads an attachment rather than showing
# it, so a relay hands it the page's bytes and Content-Type without the attachment, as a browser
# shows the file when it opens it.
#
# usage: e2e_log_page.sh QUELLMARK QMSIM SOURCE-DIR BUILD-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3 build=$4
out=$build/ui-screens

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_tools curl chromium convert /usr/bin/python3
export LC_ALL=C.UTF-8

sample_without_autostart
printf '\n[CentralServer]\nRemoteControl=0\n' >>"$home/quellmark.ini"
mkdir -p "$home/logfiles"
# The older log: "Élément 25 °C" in Windows-1252 and "セル" as the escapes it had to be.
printf '12:00:01 \xc9l\xe9ment 25 \xb0C \\u30BB\\u30EB\r\n' >"$home/logfiles/QM20200101.log"
touch -d '2020-01-01 12:00' "$home/logfiles/QM20200101.log"
# The text it was logged as, in UTF-8, with a dot after it (a command's output loses its last line
# break, and the page's last line break is part of the check).
older_text=$(printf '12:00:01 \xc3\x89l\xc3\xa9ment 25 \xc2\xb0C \xe3\x82\xbb\xe3\x83\xab\r\n.')

start_simulator
headless_ports
start_program
base=http://127.0.0.1:$dm
up() { [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time "$(scaled 30)" "$base/api/v1/system")" = 200 ]; }
wait_for 120 up || fail "no answer on port $dm"

user='オペレーター@例え.jp'
status=$(curl -s -o /dev/null -w '%{http_code}' --max-time "$(scaled 30)" -X POST \
  -d "{\"command\":\"setScanning\",\"argType\":\"bool\",\"arg\":\"true\",\"user\":{\"email\":\"$user\"}}" \
  "$base/api/v1/control")
[ "$status" = 403 ] || fail "the remote command was answered $status, not 403"
line="Remote control request (setScanning) from $user REJECTED (remote control not enabled)"
today=
logged_today() {
  today=$(find "$home/logfiles" -name 'QM*.log' ! -name QM20200101.log | head -n 1)
  [ -n "$today" ] && grep -qF -- "$line" "$today"
}
wait_for 60 logged_today || fail "the log does not hold the line as UTF-8: $(cat "$home"/logfiles/*.log)"

# The file as an editor of the system reads it: strictly UTF-8, the line whole.
/usr/bin/python3 - "$today" "$line" <<'PY' || fail "python3 does not read the line in today's log"
import sys
text = open(sys.argv[1], encoding="utf-8", errors="strict", newline="").read()
sys.exit(0 if any(l.endswith(" " + sys.argv[2]) for l in text.split("\r\n")) else 1)
PY

# The pages: UTF-8 text with its charset, today's line and the older log as they were said.
# Prints the page's body after checking its Content-Type.
page() {
  local headers=$home/headers.txt
  curl -s --max-time "$(scaled 30)" -D "$headers" -o "$home/page.bin" "$base$1" || fail "$1: no answer"
  grep -qix 'Content-Type: text/plain; *charset=utf-8' <(tr -d '\r' <"$headers") ||
    fail "$1: not UTF-8 text: $(cat "$headers")"
  /usr/bin/python3 -c 'import sys; sys.stdout.write(open(sys.argv[1], encoding="utf-8", errors="strict", newline="").read())' \
    "$home/page.bin" || fail "$1: python3 does not read the page as UTF-8"
}
grep -qF -- "$line" <<<"$(page /log/today)" || fail "/log/today lacks the line"
grep -qF -- "$line" <<<"$(page /logs/0)" || fail "/logs/0 lacks the line"
for older in /logs/1 /log/20200101 /api/v1/files/log/1; do
  [ "$(page "$older"; echo .)" = "$older_text" ] || fail "$older reads: $(page "$older")"
done

# Today's page in Chromium.
proxy=$(free_tcp_port)
/usr/bin/python3 - "$base" "$proxy" <<'PY' >"$home/relay.log" 2>&1 &
import http.server, sys, urllib.request
base, port = sys.argv[1], int(sys.argv[2])
class Relay(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with urllib.request.urlopen(base + self.path) as answer:
            body = answer.read()
            self.send_response(answer.status)
            self.send_header("Content-Type", answer.headers["Content-Type"])
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
http.server.HTTPServer(("127.0.0.1", port), Relay).serve_forever()
PY
extra_pids+=($!)
relay_up() { curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$proxy/log/today"; }
wait_for 30 relay_up || fail "the relay does not answer: $(cat "$home/relay.log")"
picture=$home/log-page-japanese.png
chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --hide-scrollbars --user-data-dir="$home/chromium" \
  --window-size=1400,240 --screenshot="$picture" "http://127.0.0.1:$proxy/log/today" \
  >"$home/chromium.log" 2>&1 || fail "chromium: $(tail -5 "$home/chromium.log")"
more_colours_than "$picture" 8 || fail "the page's picture is blank"
publish_picture "$picture" "$out/log-page-japanese.png"

stop_program
echo "PASS: $out/log-page-japanese.png"
