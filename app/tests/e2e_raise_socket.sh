#!/usr/bin/env bash
# End to end: the window program's raise socket (where a second instance asks the first one to come
# to the front) under a descriptor limit of 256 and a umask of 000. The socket is the user's alone;
# 400 idle clients never fill the descriptor table (a few are kept, the rest closed at once, and
# those kept are closed after a short time-out), so the data-manager server answers meanwhile;
# seeded random texts are read and closed without raising the window; a second instance still
# raises the first one, and SIGTERM ends the program cleanly.
#
# usage: e2e_raise_socket.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_tools curl stat /usr/bin/python3
on_offscreen

sample_without_autostart

(
  ulimit -n 256
  umask 000
  QUELLMARK_HOME=$home QUELLMARK_DIALOG_SCRIPT= QUELLMARK_DEBUG_OUTPUT=1 exec "$qm" --dm-port 0
) >"$home/out.txt" 2>&1 &
app_pid=$!
announced() { [ -n "$(dm_port)" ]; }
wait_for 180 announced || fail "no data-manager server announced"
url=http://127.0.0.1:$(dm_port)/api/v1/system
sock=$QUELLMARK_LOCKDIR/quellmark-raise.sock
[ -S "$sock" ] || fail "no raise socket at $sock"
mode=$(stat -c %a "$sock")
[ "$mode" = 700 ] || fail "the raise socket has mode $mode under umask 000"

# 400 idle clients: the program keeps a few and closes the others at once; the data-manager server
# answers while they hold; every one is closed in the end without having sent a byte.
/usr/bin/python3 - "$sock" "$url" <<'PY' || fail "idle clients of the raise socket"
import os, select, socket, sys, time, urllib.request
path, url = sys.argv[1], sys.argv[2]
scale = float(os.environ["QM_TEST_TIME_SCALE"])
fails = []
# The listen queue is short: a client that finds it full tries again while the program takes
# connections off it.
held, stuck = [], 0
deadline = time.time() + 60 * scale
for _ in range(400):
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(path)
            held.append(s)
            break
        except BlockingIOError:
            s.close()
            if time.time() > deadline:
                stuck += 1
                break
            select.select([], [], [], 0.01)
if stuck:
    fails.append("%d clients could not connect" % stuck)
try:
    with urllib.request.urlopen(url, timeout=60 * scale) as r:
        if r.status != 200:
            fails.append("the data-manager server answered %d" % r.status)
except OSError as e:
    fails.append("the data-manager server did not answer: %s" % e)
# Every client sees the end of its stream: most at once, the ones kept after the time-out.
deadline = time.time() + 120 * scale
open_ones = list(held)
while open_ones and time.time() < deadline:
    ready = select.select(open_ones, [], [], 1)[0]
    for s in ready:
        try:
            if s.recv(1) != b"":
                fails.append("a client got bytes")
        except ConnectionResetError:
            pass
        open_ones.remove(s)
        s.close()
if open_ones:
    fails.append("%d idle clients were never closed" % len(open_ones))
print("\n".join(fails))
sys.exit(1 if fails else 0)
PY

# What a client may write: 100 seeded random texts (line breaks among them, none of them the line
# "raise"), most followed by the end of the client's stream; each client is closed, and none raises
# the window.
/usr/bin/python3 - "$sock" <<'PY' || fail "random texts on the raise socket"
import os, random, select, socket, sys
rng = random.Random(81)
scale = float(os.environ["QM_TEST_TIME_SCALE"])
fails = []
for i in range(100):
    payload = bytes(rng.choice(b"raise\n\r\x00 \xff" + bytes(range(32, 127))) for _ in range(rng.randint(0, 300)))
    if payload.split(b"\n")[0].strip() == b"raise":
        continue
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(60 * scale)
    s.connect(sys.argv[1])
    try:
        s.sendall(payload)
        if i % 10:
            s.shutdown(socket.SHUT_WR)
        if not select.select([s], [], [], 60 * scale)[0]:
            fails.append("client %d was not closed" % i)
        else:
            s.recv(1)
    except (BrokenPipeError, ConnectionResetError):
        pass
    s.close()
print("\n".join(fails))
sys.exit(1 if fails else 0)
PY
! grep -q "Raised at another instance's request." "$home/out.txt" || fail "a random text raised the window"

# A second instance on the machine is refused and raises the first one.
mkdir -p "$home/second"
status=0
QUELLMARK_HOME=$home/second QUELLMARK_DIALOG_SCRIPT= timeout "$(scaled 120)" "$qm" --dm-port 0 >"$home/second.txt" 2>&1 || status=$?
[ "$status" -eq 1 ] || { cat "$home/second.txt"; fail "the second instance ended with $status"; }
raised() { grep -q "Raised at another instance's request." "$home/out.txt"; }
wait_for 60 raised || fail "the first instance was not raised"

terminate_program 120
echo "raise socket: the user's alone, idle clients closed, the data-manager server answered"
