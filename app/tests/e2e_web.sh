#!/usr/bin/env bash
# End to end: the quellmark program serves its pages, files and battery JSON on the local
# data-manager server while it monitors the simulated installation of app/sample/. curl reads
# them (authorisation, redirects, HEAD lengths against stat, downloads against sha256sum,
# traversal attempts sent as they are), jq reads the battery JSON, xmllint every page, first while
# scanning is stopped and then while it runs.
#
# usage: e2e_web.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_tools curl jq xmllint sha256sum stat /usr/bin/python3

# Stopped at start, with the authorisation on.
sample_without_autostart
printf '\n[HTTP]\nAuthorization needed=1\n' >>"$home/quellmark.ini"
head -c 50000 /dev/urandom >"$home/run1.dis"
echo "SECRET-INI-TEXT" >"$home/secret.txt"

start_simulator

port=$(free_tcp_port)
QUELLMARK_HOME=$home ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
  "$qm" --headless --dm-port "$port" >"$home/out.txt" 2>&1 &
app_pid=$!
base=http://127.0.0.1:$port
auth=(-u QuellMark:quibfen)
code() { curl -s -o /dev/null -w '%{http_code}' --max-time "$(scaled 30)" "$@"; }
# A whole answer, for grep to read from a string: "curl | grep -q" fails under pipefail whenever
# grep has found its line and gone before curl wrote the rest (curl: write error), which a loaded
# machine makes likely, so a page that holds the line would count as missing.
page() { curl -s --max-time "$(scaled 30)" "$@"; }
up() { [ "$(code "${auth[@]}" "$base/")" = 200 ]; }
wait_for 120 up || fail "no answer on port $port"

# Authorisation: a password that differs in case, and none, get 401 with the realm.
[ "$(code -u quellmark:Quibfen "$base/")" = 401 ] || fail "wrong-case password accepted"
[ "$(code "$base/")" = 401 ] || fail "no credentials accepted"
grep -q 'WWW-Authenticate: Basic realm="Quellmark Web Interface"' <<<"$(page -i "$base/")" || fail "no realm"

# Battery JSON.
[ "$(curl -s "${auth[@]}" "$base/battery/0.json" | jq -r .id)" = 0 ] || fail "battery 0 JSON"
[ "$(code "${auth[@]}" "$base/battery/5.json")" = 404 ] || fail "battery 5 not 404"
[ "$(code "${auth[@]}" "$base/battery/x.json")" = 400 ] || fail "battery x not 400"

# A data file: HEAD length and download.
len=$(curl -s -I "${auth[@]}" "$base/discharges/0" | tr -d '\r' | sed -n 's/^Content-Length: //p')
[ "$len" = "$(stat -c %s "$home/run1.dis")" ] || fail "HEAD length $len"
curl -s "${auth[@]}" -o "$home/down.bin" "$base/discharges/0"
[ "$(sha256sum <"$home/down.bin")" = "$(sha256sum <"$home/run1.dis")" ] || fail "download differs"
curl -s "${auth[@]}" -o "$home/down2.bin" "$base/servefile/RUN1.DIS"
cmp -s "$home/down2.bin" "$home/run1.dis" || fail "servefile download differs"

# Traversal attempts never return file bytes.
for path in /../quellmark.ini /www/../quellmark.ini /servefile//etc/passwd /log/../../x \
  /%2e%2e/quellmark.ini /www/%2e%2e/quellmark.ini /servefile/%252e%252e/secret.txt \
  /servefile/..%2fsecret.txt /www/..%5csecret.txt /log/..%2f..%2fsecret /history/..%2f..%2fsecret; do
  body=$(curl -s --path-as-is "${auth[@]}" "$base$path")
  if grep -q -e SECRET-INI-TEXT -e 'root:' -e '^\[Scan' <<<"$body"; then fail "$path returned file bytes"; fi
done

# Pages: readable HTML without tags, stopped and then scanning.
check_pages() {
  for path in / /battery0 /battery0/string0 /info /configuration /discharges /logs /anything; do
    curl -s "${auth[@]}" -o "$home/page.html" "$base$path"
    [ -s "$home/page.html" ] || fail "$path: empty page"
    if grep -q '<#' "$home/page.html"; then fail "$path: a tag stayed in the page"; fi
    xmllint --html --noout "$home/page.html" 2>/dev/null || fail "$path: xmllint"
  done
}
grep -q "System is not scanning" <<<"$(page "${auth[@]}" "$base/")" || fail "no stopped page"
check_pages
# The built-in web client.
[ "$(code "${auth[@]}" "$base/alarms")" = 302 ] || fail "/alarms not redirected"
grep -qi '^Content-Type: text/html; charset=utf-8' <<<"$(page -i "${auth[@]}" "$base/alarms/" | tr -d '\r')" ||
  fail "/alarms/ not UTF-8 HTML"
curl -s "${auth[@]}" -o "$home/page.html" "$base/alarms/"
xmllint --html --noout "$home/page.html" 2>/dev/null || fail "/alarms/: xmllint"

stop_program

# Again with scanning started at once and the web server switched on in the settings: the system
# status page while the scan runs, with the values of the live model, on both servers.
web_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("",0)); print(s.getsockname()[1])')
tr -d '\r' <"$home/quellmark.ini" | sed -e 's/^Auto start=.*/Auto start=1/' |
  awk -v port="$web_port" '
    function web() { print "Enabled=1"; print "Port=" port; done = 1 }
    /^\[/ { if (sec == "HTTP" && !done) web(); sec = substr($0, 2, length($0) - 2) }
    sec == "HTTP" && /^(Enabled|Port)=/ { next }
    { print }
    END { if (!done) { if (sec != "HTTP") print "[HTTP]"; web() } }' >"$home/quellmark.new"
mv "$home/quellmark.new" "$home/quellmark.ini"
QUELLMARK_HOME=$home ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
  "$qm" --headless --dm-port "$port" >"$home/out.txt" 2>&1 &
app_pid=$!
scanning() { grep -q "System Status" <<<"$(page "${auth[@]}" "$base/")"; }
wait_for 120 scanning || fail "no system status page while scanning"
check_pages
[ "$(code "${auth[@]}" "http://127.0.0.1:$web_port/battery/0.json")" = 200 ] || fail "no web server on $web_port"
grep -q "HTTP server listening on port: $web_port" "$home"/logfiles/*.log || fail "the web server's start is not logged"
# Live values: the string's current and voltage table, the configuration grid.
curl -s "${auth[@]}" "$base/battery0/string0" >"$home/page.html"
grep -Eq 'String current \(A\)&nbsp;=&nbsp;<B>(Not set|-?[0-9]+\.[0-9])</B>' "$home/page.html" ||
  fail "no string current on the string page"
grep -q '<tr><td >String voltage (V)</td><td align=center>' "$home/page.html" ||
  fail "no string voltage table on the string page"
grep -q '<TH>Bat No</TH>' <<<"$(page "${auth[@]}" "$base/configuration")" || fail "no configuration grid"
stop_program
echo "PASS"
