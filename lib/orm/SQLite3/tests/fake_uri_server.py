# A fake storage server for the client tests: listens on a Unix socket with the named-pipe framing
# (magic word, URL, method, body; answer: status, state, header, body), answers the login handshake
# and the time-stamp request itself, answers every other request from a script, and writes one
# tab-separated line per request: method, URL, signature check, separator, time stamp, batch.
import hashlib
import hmac
import json
import os
import re
import socket
import struct
import sys

sock_path, script_path, log_path = sys.argv[1:4]
with open(script_path) as f:
    script = json.load(f)
answers = list(script.get("answers", []))
password_hash = script.get("passwordHash", "")
SESSION = 1234
salt = "%d+%s" % (SESSION, "ab" * 32)
key = hashlib.sha256((salt + password_hash).encode()).digest()
MAGIC = 0xA5ABA5AB


def recv_exact(c, n):
    data = b""
    while len(data) < n:
        part = c.recv(n - len(data))
        if not part:
            raise EOFError
        data += part
    return data


def read_str(c):
    (n,) = struct.unpack("<I", recv_exact(c, 4))
    return recv_exact(c, n)


def send_answer(c, status, state, head, body):
    head = head.encode("latin-1")
    body = body.encode("latin-1")
    c.sendall(struct.pack("<II", status, state) + struct.pack("<I", len(head)) + head +
              struct.pack("<I", len(body)) + body)


def signature(url):
    m = re.search(r"([?&])session_signature=([0-9A-F]{24})$", url)
    if not m:
        return "-", "-", "-"
    digits = m.group(2)
    stamp, sig = digits[8:16], digits[16:]
    mac = hmac.new(key, (stamp + url[:m.start()]).encode("latin-1"), hashlib.sha256).digest()[:4]
    ok = int(digits[:8], 16) == SESSION and mac.hex().upper() == sig
    return ("1" if ok else "0"), m.group(1), str(int(stamp, 16))


def batch(body):
    # A single-table batch: {"Table":["NAME":value,...]} - name/value pairs inside an array.
    s = body
    if not s.startswith("{"):
        return "-"
    dec = json.JSONDecoder()
    try:
        table, i = dec.raw_decode(s, 1)
        if s[i:i + 2] != ":[":
            return "bad"
        i += 2
        names = []
        while s[i] != "]":
            name, i = dec.raw_decode(s, i)
            if s[i] != ":":
                return "bad"
            _, i = dec.raw_decode(s, i + 1)
            names.append(name)
            if s[i] == ",":
                i += 1
        if s[i + 1:] != "}":
            return "bad"
        return table + "|" + ",".join(names)
    except (ValueError, IndexError):
        return "bad"


def serve(c, log):
    while True:
        try:
            (magic,) = struct.unpack("<I", recv_exact(c, 4))
            if magic != MAGIC:
                return
            url = read_str(c).decode("latin-1")
            method = read_str(c).decode("latin-1")
            body = read_str(c).decode("latin-1")
        except EOFError:
            return
        ok, sep, stamp = signature(url)
        log.write("\t".join([method, url, ok, sep, stamp, batch(body)]) + "\n")
        log.flush()
        lower = url.lower()
        if "/timestamp" in lower:
            send_answer(c, 404, 0, "", "")
        elif "/auth?" in lower:
            if "session=" in lower:
                send_answer(c, 200, 0, "", "")
            elif "password=" in lower:
                send_answer(c, 200, 0, "", json.dumps({"result": salt}))
            else:
                send_answer(c, 200, 0, "", json.dumps({"result": "cd" * 32}))
        elif answers:
            a = answers.pop(0)
            send_answer(c, a[0], a[1], a[2], a[3])
        else:
            send_answer(c, 200, 0, "", "")


# The test starts once the socket's path exists: it appears only when the server already listens
# (bound under another name, then renamed), or a client on a busy machine is refused in between.
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(sock_path + ".new")
srv.listen(4)
os.rename(sock_path + ".new", sock_path)
srv.settimeout(60)
with open(log_path, "w") as log:
    while True:
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            break
        with conn:
            serve(conn, log)
os.unlink(sock_path)
