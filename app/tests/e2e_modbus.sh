#!/usr/bin/env bash
# End to end: the Modbus TCP slave and the discovery responder of the running program over the
# installation of app/sample/ (one battery, one string: units 1 and 2). mbpoll reads the system
# name and the scan intervals; a pymodbus table under Debian's /usr/bin/python3 checks exception
# replies, closes, echoes and writes, first with writing off and then on; a Python UDP client
# bound to 127.0.0.2 at the discovery port asks for the program with the services on, with both
# off, and with the port taken by another program while the web server runs. Last, under the usual
# soft limit of 1024 descriptors, 2000 clients connect and say nothing: the slave serves its limit
# of them, closes the rest at once, keeps its threads bounded and the data-manager port answering,
# and closes the idle ones after its idle time-out.
#
# usage: e2e_modbus.sh QUELLMARK QMSIM SOURCE-DIR
set -euo pipefail
qm=$1 qmsim=$2 src=$3
py=/usr/bin/python3

# shellcheck source=e2e_common.sh
source "$src/app/tests/e2e_common.sh"
require_tools mbpoll curl "$py"
# The import's own error names what is missing (pymodbus itself, or a module it imports).
if ! err=$("$py" -c 'import pymodbus.client' 2>&1); then
  echo "FAIL: pymodbus cannot be imported: ${err##*$'\n'}"
  exit 1
fi

cp "$src/app/sample/batconfig.cfg" "$home/"
start_simulator

free_port() { "$py" -c "import socket; s=socket.socket(socket.AF_INET, socket.$1); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])"; }
dm=$(free_port SOCK_STREAM)
mb=$(free_port SOCK_STREAM)
udp=$(free_port SOCK_DGRAM)
web=$(free_port SOCK_STREAM)

# The settings of one run: [Modbus] Enabled and WriteEnabled, [HTTP] Enabled, and further [Modbus]
# lines; stopped at start.
write_ini() {
  sed -e 's/^Auto start=.*/Auto start=0\nMinutes into day for scan=90/' "$src/app/sample/quellmark.ini" >"$home/quellmark.ini"
  printf '\n[Modbus]\nEnabled=%s\nWriteEnabled=%s\nSystem Unit ID=1\n%s\n[HTTP]\nEnabled=%s\nPort=%s\n' \
    "$1" "$2" "${4:-}" "$3" "$web" >>"$home/quellmark.ini"
}
up() { [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time "$(scaled 30)" "http://127.0.0.1:$dm/api/v1/system")" = 200 ]; }
# With an argument, the program starts under that soft limit of descriptors.
start_program() {
  start_headless "${1:+-Sn $1}" --dm-port "$dm" --modbus-port "$mb" --udp-port "$udp"
  wait_for 120 up || fail "no answer on the data-manager port $dm"
}
holder=
fail_details() { [ -z "$holder" ] || kill "$holder" 2>/dev/null || true; }

# Words that mbpoll printed as "[r]: value", one per line.
# mbpoll waits 10 s at most for an answer (it refuses more), already far above a loaded machine's.
mbpoll_words() { mbpoll -m tcp -p "$mb" -1 -o 10 "$@" 127.0.0.1 | sed -n 's/^\[[0-9]*\]:[[:space:]]*//p'; }

# Discovery: prints what came back to "x?QM?y" and to "?qm?" ("-" for nothing), one line each.
discover() {
  "$py" - "$udp" <<'PY'
import os, socket, sys
port = int(sys.argv[1])
scale = float(os.environ["QM_TEST_TIME_SCALE"])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind(("127.0.0.2", port))
# The answer to the first comes at once; none comes to the second.
for query, wait in ((b"x?QM?y", 10.0 * scale), (b"?qm?", 1.0)):
    s.settimeout(wait)
    s.sendto(query, ("127.255.255.255", port))
    try:
        data, _ = s.recvfrom(64)
        print(data.decode("latin-1"))
    except socket.timeout:
        print("-")
PY
}

# ---- run 1: Modbus on, writing off
write_ini 1 0 0
start_program
wait_for 60 logged "$home" "MODBUS/TCP server listening on port: $mb" || fail "no listening line"

# The system name (the computer's name) in input registers 1..49, two bytes each.
words=$(mbpoll_words -a 1 -t 3:hex -r 1 -c 49) || fail "mbpoll could not read the name"
[ "$(wc -l <<<"$words")" = 49 ] || fail "mbpoll read $(wc -l <<<"$words") name registers"
name=$("$py" -c 'import sys
b = b"".join(int(w, 16).to_bytes(2, "big") for w in sys.stdin.read().split())
print(b.rstrip(b"\0").decode())' <<<"$words")
[ "$name" = "$("$py" -c 'import socket; print(socket.gethostname()[:100])')" ] || fail "system name read as '$name'"
# The scan intervals: voltage 0 h, ohmic 24 h, daily scan time in minutes.
intervals=$(mbpoll_words -a 1 -t 4 -r 1 -c 3 | tr '\n' ' ')
[ "$intervals" = "0 24 90 " ] || fail "scan intervals read as '$intervals'"

"$py" - "$mb" off <<'PY' || fail "pymodbus table with writing off"
import os, socket, struct, sys
from pymodbus.client import ModbusTcpClient
from pymodbus.diag_message import ReturnQueryDataRequest
from pymodbus.exceptions import ConnectionException
from pymodbus.pdu import ExceptionResponse

port, fails = int(sys.argv[1]), []
scale = float(os.environ["QM_TEST_TIME_SCALE"])

def client():
    c = ModbusTcpClient("127.0.0.1", port=port, timeout=10 * scale, retries=0)
    assert c.connect(), "no connection"
    return c

def exception_code(r):
    return r.exception_code if isinstance(r, ExceptionResponse) else None

def frame(tid, pdu, protocol=0):
    return struct.pack(">HHH", tid, protocol, len(pdu)) + pdu

def raw(data):
    """The reply to raw bytes on a new connection, or None when the program closes it."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10 * scale)
    s.sendall(data)
    got = b""
    while len(got) < 6 or len(got) < 6 + struct.unpack(">H", got[4:6])[0]:
        chunk = s.recv(300)
        if not chunk:
            break
        got += chunk
    s.close()
    return got or None

def check(what, ok):
    if not ok:
        fails.append(what)

c = client()
r = c.read_input_registers(0, 0, slave=1)
check("quantity 0 -> exception 1", exception_code(r) == 1)
r = c.read_input_registers(0, 126, slave=1)
check("126 registers answered", not r.isError() and len(r.registers) == 126)
r = c.read_holding_registers(1447, 1, slave=2)
check("string unit: data-type selector 0", not r.isError() and r.registers == [0])
r = c.write_register(0, 6, slave=1)
check("FC 6 with writing off -> exception 3", exception_code(r) == 3)
# The selector is shared by every client of the unit: a write like the others.
r = c.write_register(1447, 128, slave=2)
check("string selector with writing off -> exception 3", exception_code(r) == 3)
r = c.read_holding_registers(1447, 1, slave=2)
check("string unit: data-type selector still 0", not r.isError() and r.registers == [0])
r = c.write_coil(4, False, slave=1)
check("FC 5 with writing off -> exception 3", exception_code(r) == 3)
r = c.execute(ReturnQueryDataRequest(0x1234, unit=1))
check("FC 8 -> exception 1", exception_code(r) == 1)
r = c.read_coils(0, 10, slave=1)
# Stopped: not scanning, the scan type is the background pass, the daily limit not reached.
check("FC 1: ten coils", not r.isError() and r.bits[:10] == [False, True] + [False] * 8)
c.close()

def closes(request):
    """Whether the program closes the connection instead of answering."""
    c = client()
    try:
        r = request(c)
        return False
    except ConnectionException:
        return True
    finally:
        c.close()

check("quantity 127 closes", closes(lambda c: c.read_input_registers(0, 127, slave=1)))
check("unit base-1 closes", closes(lambda c: c.read_input_registers(0, 1, slave=0)))
check("unit past the last string closes", closes(lambda c: c.read_input_registers(0, 1, slave=3)))

# Frames that pymodbus cannot build, sent as raw bytes.
table = [
    # what, request PDU (from the unit identifier on), expected reply PDU
    ("FC 5 value 0x1234 -> exception 3", bytes([1, 5, 0, 2, 0x12, 0x34]), bytes([1, 0x85, 3])),
    ("FC 0x81 -> exception 1, the exception bit kept", bytes([1, 0x81, 0, 0, 0, 1]), bytes([1, 0x81, 1])),
    ("FC 7: status word, stopped", bytes([1, 7]), None),
]
for what, pdu, expected in table:
    reply = raw(frame(0x1234, pdu))
    if what.startswith("FC 7"):
        check(what, reply is not None and reply[6:8] == bytes([1, 7]) and len(reply) == 10)
    else:
        check(what, (reply[6:] if reply else None) == expected)
check("protocol identifier 1 closes", raw(frame(1, bytes([1, 4, 0, 0, 0, 1]), protocol=1)) is None)
check("length 255 closes", raw(bytes([0, 1, 0, 0, 0, 255])) is None)
for tid in (0, 0x00FF, 0xBEEF, 0xFFFF):
    reply = raw(frame(tid, bytes([2, 4, 0, 0, 0, 1])))
    check("transaction identifier %#x echoed" % tid, reply is not None and reply[:2] == struct.pack(">H", tid))
# The connection stays usable after an exception reply.
c = client()
r1 = c.read_holding_registers(0, 0, slave=1)
r2 = c.read_holding_registers(0, 3, slave=1)
check("served after an exception reply", exception_code(r1) == 1 and not r2.isError() and r2.registers[1] == 24)
c.close()
for f in fails:
    print("FAIL:", f)
sys.exit(1 if fails else 0)
PY

[ "$(discover | tr '\n' ' ')" = "!QM! - " ] || fail "discovery with Modbus on: $(discover | tr '\n' ' ')"
stop_program
grep -q '^Enabled=1' <(sed -n '/^\[Modbus\]/,/^\[/p' "$home/quellmark.ini") || fail "closing cleared [Modbus] Enabled"

# ---- run 2: writing on; the program is stopped, so no voltage scan can be requested
write_ini 1 1 0
start_program
"$py" - "$mb" on <<'PY' || fail "pymodbus table with writing on"
import os, sys
from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse

c = ModbusTcpClient("127.0.0.1", port=int(sys.argv[1]), timeout=10 * float(os.environ["QM_TEST_TIME_SCALE"]), retries=0)
assert c.connect(), "no connection"
fails = []
def code(r):
    return r.exception_code if isinstance(r, ExceptionResponse) else None
r = c.write_coil(2, True, slave=1)
if code(r) != 3: fails.append("coil 2 without a possible voltage scan: %r" % r)
r = c.write_coil(4, False, slave=1)
if r.isError() or r.value is not False: fails.append("coil 4 off: %r" % r)
r = c.write_coil(4, True, slave=1)
if code(r) != 3: fails.append("coil 4 on: %r" % r)
r = c.write_register(0, 5, slave=1)
if code(r) != 3: fails.append("voltage interval 5: %r" % r)
r = c.write_register(0, 6, slave=1)
if r.isError() or r.value != 6: fails.append("voltage interval 6: %r" % r)
r = c.write_register(1447, 128, slave=2)
if r.isError(): fails.append("string selector: %r" % r)
r = c.read_holding_registers(2400, 4, slave=2)
if r.isError() or r.registers != [1, 2, 3, 4]: fails.append("first blocks: %r" % getattr(r, "registers", r))
c.close()
for f in fails:
    print("FAIL:", f)
sys.exit(1 if fails else 0)
PY
logged "$home" "Daily limit of user ohmic scans reset" || fail "coil 4 off did not reset the daily ohmic count"
[ "$(mbpoll_words -a 1 -t 4 -r 1 -c 1)" = 6 ] || fail "voltage interval not 6 after the write"
stop_program

# ---- run 3: Modbus and HTTP off: no answer
write_ini 0 0 0
start_program
[ "$(discover | tr '\n' ' ')" = "- - " ] || fail "discovery answered with both services off"
stop_program

# ---- run 4: the discovery port taken by another program; the web server keeps serving
write_ini 0 0 1
# The holder says when it has the port.
exec 4< <("$py" -c "import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('0.0.0.0', $udp))
print('bound', flush=True)
time.sleep(900)")
holder=$!
read -r -t "$(scaled 60)" bound <&4 && [ "$bound" = bound ] || fail "the holder did not take the discovery port"
start_program
wait_for 60 logged "$home" "UDP locator failed to bind to port: $udp" || fail "no line for the taken port"
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time "$(scaled 30)" "http://127.0.0.1:$web/api/v1/system")
kill "$holder" 2>/dev/null || true
exec 4<&-
holder=
[ "$code" = 200 ] || fail "the web server answered $code with the discovery port taken"
stop_program

# ---- run 5: 2000 idle clients under the usual descriptor limit; idle clients closed after 3 s
write_ini 1 0 0 'IdleTimeout=3'
start_program 1024
wait_for 60 logged "$home" "MODBUS/TCP server listening on port: $mb" || fail "no listening line"
"$py" - "$mb" "$dm" "$app_pid" <<'PY' || fail "2000 idle clients"
import os, resource, select, socket, sys, time, urllib.request
from pymodbus.client import ModbusTcpClient

mb, dm, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
scale = float(os.environ["QM_TEST_TIME_SCALE"])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
fails = []

def threads():
    for line in open("/proc/%s/status" % pid):
        if line.startswith("Threads:"):
            return int(line.split()[1])

def web_answers():
    with urllib.request.urlopen("http://127.0.0.1:%d/api/v1/system" % dm, timeout=60 * scale) as r:
        return r.status == 200

before = threads()
clients, connected = {}, {}
for _ in range(2000):
    s = socket.create_connection(("127.0.0.1", mb), timeout=60 * scale)
    clients[s.fileno()] = s
    connected[s] = time.time()
# The slave closes every client beyond its limit at once: they see the end of their stream.
poller = select.poll()
for fd in clients:
    poller.register(fd, select.POLLIN)
deadline = time.time() + 60 * scale
while len(clients) > 32 and time.time() < deadline:
    for fd, _ in poller.poll(100):
        s = clients.pop(fd)
        poller.unregister(fd)
        try:
            if s.recv(1) != b"":
                fails.append("a client got bytes")
        except ConnectionResetError:
            pass
        s.close()
open_ones = list(clients.values())
if len(open_ones) != 32:
    fails.append("%d clients kept open instead of 32" % len(open_ones))
during = threads()
if during > before + 40:
    fails.append("threads %d -> %d" % (before, during))
if not web_answers():
    fails.append("the data-manager port did not answer with the slave full")
# The idle time-out (3 s) closes the ones it kept, none of them sooner than that after it connected
# (a slow machine only makes the close later).
start = time.time()
for s in open_ones:
    s.settimeout(max(0.1, start + 15 * scale - time.time()))
    try:
        if s.recv(1) != b"":
            fails.append("an idle client got bytes")
    except ConnectionResetError:
        pass
    except socket.timeout:
        fails.append("an idle client was not closed")
        break
    if time.time() - connected[s] < 2:
        fails.append("an idle client closed %.1f s after it connected" % (time.time() - connected[s]))
        break
    s.close()
c = ModbusTcpClient("127.0.0.1", port=mb, timeout=10 * scale, retries=0)
r = c.read_input_registers(51, 1, slave=1) if c.connect() else None
if r is None or r.isError() or r.registers != [1]:
    fails.append("no answer after the idle clients: %r" % r)
c.close()
for f in fails:
    print("FAIL:", f)
sys.exit(1 if fails else 0)
PY
[ "$(grep -c 'MODBUS/TCP server at its limit of 32 connections: ' "$home"/logfiles/*.log)" = 1 ] ||
  fail "the refusals were not logged once"
stop_program
echo OK
