#!/usr/bin/env bash
# End to end: hostile clients on 127.0.0.1 against the running program, each bound measured on the
# program itself (its descriptors in /proc, its resident memory, the size of its log), and the local
# data-manager server asked to answer meanwhile: one request at a time with a client time-out of a
# second and no retry of its own, repeated until one is answered within a limit that is generous
# for a busy machine and still shorter than the time the hostile clients hold on.
# 1. Under a descriptor limit of 256, 300 idle clients of the web server (every interface) and 300
#    of the Modbus slave (which may take 1000), each connecting again when it is closed: neither
#    server takes the descriptors the data-manager server needs, and the descriptors come back
#    once the clients are gone.
# 2. Under the same limit, 64 clients from eight addresses that download a large file from the web
#    server slowly (each file answer holds a second descriptor): 64 clients of the data-manager
#    server are answered at once beside them.
# 3. 1500 clients that declare a body of 1 MiB, send 64 KiB of it and then a byte a second: the
#    web server keeps the share of one address (16), closes the rest at once, holds little memory
#    for the announced bodies, and closes the ones it kept a few seconds after they stop sending.
# 4. 64 clients that declare a body of 1 MiB and send a byte of it every 4 s, then 64 clients that
#    read a large file at 2 KiB a second, each connecting again when it is closed: the web server
#    cuts the slow bodies although they keep sending, and answers a client of another address
#    (127.0.0.2) while either kind holds on.
# 5. 3000 remote commands that the web server refuses (remote control off, no authorisation),
#    each with an e-mail of 254 bytes: the log gains one line for them, and at the program's end
#    one with the count of the rest.
# Every connection the web server refuses at once is in the log by the program's end: the lines
# for one address add up to the refusals.
#
# usage: e2e_hostile.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 src=$3
py=/usr/bin/python3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_tools curl truncate "$py"

sample_without_autostart
dm=$(free_tcp_port)
web=$(free_tcp_port)
mb=$(free_tcp_port)
udp=$(free_udp_port)
# The web server on, with Modbus as the first run asks.
write_ini() {
  sed -e 's/^Auto start=.*/Auto start=0/' "$src/app/sample/quellmark.ini" >"$home/quellmark.ini"
  printf '\n[HTTP]\nEnabled=1\nPort=%s\n[Modbus]\nEnabled=%s\nMaxConnections=1000\nIdleTimeout=60\n' "$web" "$1" \
    >>"$home/quellmark.ini"
}
# A file far larger than what the sockets' buffers hold, so that its answer lasts as long as its
# client reads it: a history file (served as /history/2020) without blocks on the disk.
truncate -s 256M "$home/history2020.his"
# The data-manager server answers one request within a second (no retry: a silent server fails it).
dm_answers() {
  [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "http://127.0.0.1:$dm/api/v1/system")" = 200 ]
}
# The web server answers a client of another address within a second.
web_answers_other() {
  [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 --interface 127.0.0.2 \
    "http://127.0.0.1:$web/api/v1/system")" = 200 ]
}
# With an argument, the program starts under that limit of descriptors (soft and hard: the program
# raises its soft limit to the hard one).
start_program() {
  start_headless "${1:+-n $1}" --dm-port "$dm" --modbus-port "$mb" --udp-port "$udp"
  up() { [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 "http://127.0.0.1:$dm/api/v1/system")" = 200 ]; }
  wait_for 90 up || fail "no answer on the data-manager port $dm"
  web_up() { [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 "http://127.0.0.1:$web/api/v1/system")" = 200 ]; }
  wait_for 30 web_up || fail "no answer on the web server's port $web"
}
log_has() { grep -qF "$1" "$home"/logfiles/*.log; }
fds() { find "/proc/$app_pid/fd" -mindepth 1 -maxdepth 1 | wc -l; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$app_pid/status"; }
log_bytes() { cat "$home"/logfiles/*.log | wc -c; }
hostile_pid=
fail_details() { [ -z "$hostile_pid" ] || kill "$hostile_pid" 2>/dev/null || true; cat "$home/hostile.txt" 2>/dev/null || true; }
stop_hostile() {
  kill "$hostile_pid" 2>/dev/null || true
  wait "$hostile_pid" 2>/dev/null || true
  hostile_pid=
}
# The hostile clients, in a process of their own, reporting on standard output.
#   idle WEB MODBUS: 300 clients of each port that say nothing; each one closed connects again a
#     second later, so the pressure lasts as long as they run; "ready N" after each round.
#   slow PORT COUNT STOP-FILE: COUNT clients that declare a body of 1 MiB, send 64 KiB of it and
#     then a byte a second until STOP-FILE exists; "sent COUNT", then "open N" every second.
#   trickle PORT COUNT: COUNT clients that declare a body of 1 MiB and send a byte of it every 4 s;
#     "open N cut M" every second, N those that have been open a second or more, M those that the
#     server closed after they had lived 2 s or more (a refused one is closed at once); each one
#     closed connects again.
#   read PORT COUNT PATH BYTES ADDRESSES: COUNT clients, spread over the source addresses named
#     (comma-separated), that ask for PATH and read at most BYTES of the answer a second through a
#     small receive buffer; "open N closed M" every second, N those that are being answered; each
#     one closed connects again.
#   dm PORT COUNT: COUNT connections to the port at once, a request on each; "answered N", the
#     answers with status 200 read within 20 s.
cat >"$home/hostile.py" <<'PY'
import os, resource, select, socket, sys, time

resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)

def closed(sockets, wait_ms):
    """The sockets that the program has closed (the end of their stream, or a reset)."""
    poller = select.poll()
    by_fd = {}
    for s in sockets:
        poller.register(s, select.POLLIN)
        by_fd[s.fileno()] = s
    gone = []
    for fd, _ in poller.poll(wait_ms):
        s = by_fd[fd]
        try:
            if s.recv(65536) == b"":
                gone.append(s)
        except BlockingIOError:
            pass
        except OSError:
            gone.append(s)
    return gone

def idle(web, modbus):
    held, waiting = {}, [web] * 300 + [modbus] * 300
    while True:
        refused = []
        for port in waiting:
            try:
                held[socket.create_connection(("127.0.0.1", port), timeout=20)] = port
            except OSError:
                refused.append(port)
        waiting = refused
        print("ready %d" % len(held), flush=True)
        for s in closed(held, 1000):
            waiting.append(held.pop(s))
            s.close()
        if waiting:
            time.sleep(1.0)

BODY_HEAD = (b"POST /api/v1/control HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
             b"Content-Length: 1048576\r\n\r\n")

def slow(port, count, stop):
    open_ = set()
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=20)
        s.setblocking(False)
        try:
            s.send(BODY_HEAD + b" " * 65536)
        except OSError:
            pass
        open_.add(s)
    print("sent %d" % count, flush=True)
    while open_:
        for s in closed(open_, 200):
            open_.discard(s)
            s.close()
        if not os.path.exists(stop):
            for s in open_:
                try:
                    s.send(b" ")
                except OSError:
                    pass
        print("open %d" % len(open_), flush=True)
        time.sleep(1.0)

def trickle(port, count):
    born, sent, cut = {}, {}, 0
    while True:
        while len(born) < count:
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=20)
                s.setblocking(False)
                s.send(BODY_HEAD)
            except OSError:
                break
            born[s] = sent[s] = time.monotonic()
        for s in closed(born, 0):
            if time.monotonic() - born.pop(s) >= 2:
                cut += 1
            del sent[s]
            s.close()
        now = time.monotonic()
        for s in born:
            if now - sent[s] >= 4:
                sent[s] = now
                try:
                    s.send(b" ")
                except OSError:
                    pass
        print("open %d cut %d" % (sum(now - t >= 1 for t in born.values()), cut), flush=True)
        time.sleep(1.0)

def read(port, count, path, rate, addresses):
    addresses = addresses.split(",")
    held, served, lost, waiting = {}, set(), 0, list(range(count))
    while True:
        for i in list(waiting):
            try:
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.bind((addresses[i % len(addresses)], 0))
                s.settimeout(20)
                s.connect(("127.0.0.1", port))
                s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
                s.setblocking(False)
            except OSError:
                s.close()
                continue
            held[s] = i
            waiting.remove(i)
        for s in list(held):
            try:
                if s.recv(rate) != b"":
                    served.add(s)
                    continue
            except BlockingIOError:
                continue
            except OSError:
                pass
            waiting.append(held.pop(s))
            served.discard(s)
            s.close()
            lost += 1
        print("open %d closed %d" % (len(served), lost), flush=True)
        time.sleep(1.0)

def dm(port, count):
    sockets = [socket.create_connection(("127.0.0.1", port), timeout=20) for _ in range(count)]
    for s in sockets:
        s.sendall(b"GET /api/v1/system HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    answered = 0
    for s in sockets:
        got = b""
        try:
            while True:
                d = s.recv(65536)
                if not d:
                    break
                got += d
        except OSError:
            pass
        answered += got.startswith(b"HTTP/1.1 200 ")
        s.close()
    print("answered %d" % answered, flush=True)

mode, args = sys.argv[1], sys.argv[2:]
if mode == "idle":
    idle(int(args[0]), int(args[1]))
elif mode == "slow":
    slow(int(args[0]), int(args[1]), args[2])
elif mode == "trickle":
    trickle(int(args[0]), int(args[1]))
elif mode == "read":
    read(int(args[0]), int(args[1]), args[2], int(args[3]), args[4])
else:
    dm(int(args[0]), int(args[1]))
PY
# The last "open N" of the report, and the last figure after the word $1 ("cut", "closed").
reported_open() { sed -n 's/^open \([0-9]*\).*$/\1/p' "$home/hostile.txt" | tail -n 1; }
reported() { sed -n "s/^open [0-9]* $1 \\([0-9]*\\)\$/\\1/p" "$home/hostile.txt" | tail -n 1; }
start_hostile() {
  rm -f "$home/hostile.txt"
  "$py" "$home/hostile.py" "$@" >"$home/hostile.txt" 2>&1 &
  hostile_pid=$!
}
# The refused connections of the address $1 that the log has told.
refusals_told() {
  sed -n "s/.*HTTP server on port $web: \\([0-9]*\\) new connection(s) from $1 closed (at most 16 at once from one address)\\r*\$/\\1/p" \
    "$home"/logfiles/*.log | awk '{ n += $1 } END { print n + 0 }'
}

# ---- 1: idle clients under a descriptor limit of 256
write_ini 1
start_program 256
wait_for 30 log_has "MODBUS/TCP server listening on port: $mb" || fail "no listening line"
fds_before=$(fds)
log_before=$(log_bytes)
start_hostile idle "$web" "$mb"
hostile_ready() { grep -q '^ready ' "$home/hostile.txt"; }
wait_for 60 hostile_ready || fail "the hostile clients did not connect"
# While the clients hold on, the data-manager server answers, again and again: each wait is
# shorter than the 30 s after which a server without bounds closed its idle clients.
# What the web server and Modbus may hold leaves the data-manager server its room (64), what the
# program takes in passing (16) and the common reserve (32) free: the most the program held, seen at
# each answer, stays below that but for a few taken in passing (a connection refused at once, a log
# write, the descriptor of a new connection thread).
fds_during=0
for check in $(seq 10); do
  wait_for 20 dm_answers || fail "the data-manager server did not answer ($check) while 600 idle clients held on"
  now=$(fds)
  [ "$now" -le "$fds_during" ] || fds_during=$now
  pause 1
done
[ "$fds_during" -le $((256 - 112 + 12)) ] || fail "the program held $fds_during of 256 descriptors under idle clients"
stop_hostile
back_to_before() { [ "$(fds)" -le $((fds_before + 4)) ]; }
wait_for 60 back_to_before || fail "descriptors $(fds) after the idle clients left (before: $fds_before)"
log_growth=$(($(log_bytes) - log_before))
[ "$log_growth" -le 8192 ] || fail "the idle clients added $log_growth bytes to the log"
echo "idle clients: descriptors $fds_before, at most $fds_during while they held on, $(fds) after; log +$log_growth bytes"

# ---- 2: slow downloads under the same limit; 64 clients of the data-manager server at once
start_hostile read "$web" 64 /history/2020 65536 127.0.0.10,127.0.0.11,127.0.0.12,127.0.0.13,127.0.0.14,127.0.0.15,127.0.0.16,127.0.0.17
# The pressure is on once 16 downloads are answered (as many as the web server can take under
# this limit, nearly).
downloading() { n=$(reported_open); [ -n "$n" ] && [ "$n" -ge 16 ]; }
wait_for 60 downloading || fail "$(reported_open) downloads held on"
fds_during=$(fds)
# Again and again, each time at the first try: the downloads last far longer (256 MiB at 64 KiB a
# second at the most).
for check in $(seq 5); do
  answered=$("$py" "$home/hostile.py" dm "$dm" 64)
  [ "$answered" = "answered 64" ] ||
    fail "the data-manager server $answered of 64 clients at once ($check) beside $(reported_open) downloads"
  pause 1
done
echo "downloads: $(reported_open) held on with $fds_during descriptors in all; 64 data-manager clients answered at once"
stop_hostile
stop_program

# ---- 3 to 5: slow bodies, then refused commands; no descriptor limit of the test's own
write_ini 0
start_program
clients=1500
hard=$(ulimit -Hn)
[ "$hard" = unlimited ] || [ "$hard" -ge $((clients + 200)) ] || clients=$((hard - 200))
# Each part of the program has run once: the memory measured later is what the clients cost.
for _ in 1 2 3; do dm_answers || true; curl -s -o /dev/null --max-time 20 "http://127.0.0.1:$web/api/v1/system" || true; done
fds_before=$(fds)
rss_before=$(rss_kib)
log_before=$(log_bytes)
rm -f "$home/stop-sending"
start_hostile slow "$web" "$clients" "$home/stop-sending"
all_sent() { grep -q '^sent ' "$home/hostile.txt"; }
wait_for 60 all_sent || fail "the slow clients did not connect"
kept_share() { n=$(reported_open); [ -n "$n" ] && [ "$n" -le 16 ]; }
# Those beyond the share of their address are closed at once; the wait is shorter than the 30 s
# after which a server without bounds gave up on a body.
wait_for 20 kept_share || fail "the web server kept $(reported_open) of $clients slow clients of one address (share 16)"
kept=$(reported_open)
wait_for 20 dm_answers || fail "the data-manager server did not answer beside the slow clients"
wait_for 20 web_answers_other || fail "the web server did not answer another address beside the slow clients"
fds_during=$(fds)
rss_during=$(rss_kib)
[ "$fds_during" -le $((fds_before + 64 + 8)) ] ||
  fail "the program held $fds_during descriptors beside slow clients (before: $fds_before)"
[ $((rss_during - rss_before)) -le $((64 * 1024)) ] ||
  fail "the slow clients grew the program from $rss_before KiB to $rss_during KiB"
# Silent from now on: the web server closes them after a few quiet seconds.
touch "$home/stop-sending"
all_closed() { [ "$(reported_open)" = 0 ]; }
wait_for 60 all_closed || fail "$(reported_open) slow clients still open 60 s after they stopped sending"
stop_hostile
back_to_before() { [ "$(fds)" -le $((fds_before + 4)) ]; }
wait_for 30 back_to_before || fail "descriptors $(fds) after the slow clients left (before: $fds_before)"
[ $(($(rss_kib) - rss_before)) -le $((64 * 1024)) ] || fail "the program holds $(rss_kib) KiB after the slow clients (before: $rss_before)"
log_growth=$(($(log_bytes) - log_before))
[ "$log_growth" -le 8192 ] || fail "the slow clients added $log_growth bytes to the log"
grep -q "HTTP server on port $web: 1 new connection(s) from 127.0.0.1 closed (at most 16 at once from one address)" \
  "$home"/logfiles/*.log || fail "no line for the connections beyond the share"
echo "slow bodies ($clients, $kept kept): descriptors $fds_before, $fds_during while they sent, $(fds) after;" \
  "resident $rss_before KiB, $rss_during KiB while they sent, $(rss_kib) KiB after; log +$log_growth bytes"

# 4: a byte of the body every 4 s; every piece used to give the client the idle time again.
start_hostile trickle "$web" 64
# The share of their address is taken before another address asks.
in_place() { n=$(reported_open); [ -n "$n" ] && [ "$n" -ge 16 ]; }
wait_for 60 in_place || fail "$(reported_open) trickling bodies held on"
cut_all() { n=$(reported cut); [ -n "$n" ] && [ "$n" -ge 64 ]; }
wait_for 20 dm_answers || fail "the data-manager server did not answer beside the trickling bodies"
wait_for 20 web_answers_other || fail "the web server did not answer another address beside the trickling bodies"
wait_for 120 cut_all || fail "the web server cut $(reported cut) trickling bodies that kept sending (64 expected)"
cut=$(reported cut)
stop_hostile
# An answer read at 2 KiB a second: each 64 KiB piece used to have 60 s to go out.
start_hostile read "$web" 64 /history/2020 2048 127.0.0.1
wait_for 60 in_place || fail "$(reported_open) slow readers held on"
wait_for 20 dm_answers || fail "the data-manager server did not answer beside the slow readers"
wait_for 20 web_answers_other || fail "the web server did not answer another address beside the slow readers"
readers=$(reported_open)
[ "$readers" -le 16 ] || fail "the web server kept $readers slow readers of one address (share 16)"
stop_hostile
echo "trickling bodies: $cut cut while sending; slow readers: $readers held on, another address answered"

# 5: refused commands, one client, keep-alive.
log_before=$(log_bytes)
"$py" - "$web" <<'PY' || fail "the refused commands"
import http.client, json, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=20)
body = json.dumps({"command": "manualScan", "argType": "string", "arg": "v",
                   "user": {"email": "e" * 242 + "@example.com"}})
codes = {}
for _ in range(3000):
    c.request("POST", "/api/v1/control", body=body, headers={"Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    codes[r.status] = codes.get(r.status, 0) + 1
if codes != {403: 3000}:
    print("FAIL: answers", codes)
    sys.exit(1)
PY
dm_answers || wait_for 20 dm_answers || fail "the data-manager server did not answer after the refused commands"
log_growth=$(($(log_bytes) - log_before))
[ "$log_growth" -le 4096 ] || fail "3000 refused commands added $log_growth bytes to the log"
echo "refused commands (3000): log +$log_growth bytes"
stop_program
# Every refusal is in the log: the lines written in full and the counts of the rest.
full=$(grep -c "Remote control request (manualScan) from e*@example.com REJECTED (remote control not enabled)" \
  "$home"/logfiles/*.log || true)
counted=$(sed -n 's/.* \([0-9]*\) more remote control requests (manualScan) from 127.0.0.1 REJECTED (remote control not enabled)\r*$/\1/p' \
  "$home"/logfiles/*.log | awk '{ n += $1 } END { print n + 0 }')
[ "$full" -ge 1 ] && [ $((full + counted)) -eq 3000 ] ||
  fail "refusals in the log: $full lines and $counted counted, not 3000"
# The 1500 slow bodies, beyond the share that was kept, were refused at once; the held count
# comes when its minute ends or at the program's end.
told=$(refusals_told 127.0.0.1)
[ "$told" -ge $((clients - kept)) ] || fail "the log tells $told refused connections of 127.0.0.1, at least $((clients - kept)) were refused"
echo "refused connections of 127.0.0.1 told in the log: $told"
echo OK
