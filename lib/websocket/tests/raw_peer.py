#!/usr/bin/python3
"""A scripted raw WebSocket peer for the codec tests.

Usage: raw_peer.py PORTFILE [--ext VALUE] STEP...
Listens on 127.0.0.1 (an ephemeral port written to PORTFILE), completes one RFC 6455 opening
handshake, then runs the steps and closes:
  send:HEX              send the bytes
  sendrep:HEX:BYTE:N    send the bytes, then N times the byte (large payloads)
  frames:N              read N frames and print each
  rest                  read frames until the connection closes (or 5 s of silence)
  sleep:MS              wait
Each frame read is printed as: frame fin= rsv= op= masked= head=HEX key=HEX len= data=HEX|sha1:HEX
The end of the connection prints "eof".
"""
import base64, hashlib, socket, sys, time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def read_exact(conn, n):
    out = bytearray()
    while len(out) < n:
        chunk = conn.recv(min(1 << 20, n - len(out)))
        if not chunk:
            raise EOFError
        out += chunk
    return bytes(out)


def read_frame(conn):
    b0, b1 = read_exact(conn, 2)
    head = bytes([b0, b1])
    n = b1 & 0x7F
    if n == 126:
        ext = read_exact(conn, 2)
        head += ext
        n = int.from_bytes(ext, "big")
    elif n == 127:
        ext = read_exact(conn, 8)
        head += ext
        n = int.from_bytes(ext, "big")
    key = read_exact(conn, 4) if b1 & 0x80 else b""
    data = bytearray(read_exact(conn, n))
    if key:
        for i in range(n):
            data[i] ^= key[i % 4]
    shown = data.hex() if n <= 256 else "sha1:" + hashlib.sha1(data).hexdigest()
    print("frame fin=%d rsv=%d op=%d masked=%d head=%s key=%s len=%d data=%s" % (
        b0 >> 7, (b0 >> 4) & 7, b0 & 15, b1 >> 7, head.hex(), key.hex(), n, shown), flush=True)


def main():
    portfile = sys.argv[1]
    args = sys.argv[2:]
    ext = None
    if args and args[0] == "--ext":
        ext = args[1]
        args = args[2:]
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(120)
    with open(portfile + ".tmp", "w") as f:
        f.write(str(srv.getsockname()[1]))
    import os
    os.rename(portfile + ".tmp", portfile)
    conn, _ = srv.accept()
    conn.settimeout(120)
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = conn.recv(4096)
        if not chunk:
            print("eof")
            return
        request += chunk
    head, _, extra = request.partition(b"\r\n\r\n")
    key = ""
    for line in head.decode("latin-1").split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "sec-websocket-key":
            key = value.strip()
    accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
    answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    answer += "Sec-WebSocket-Accept: %s\r\n" % accept
    if ext:
        answer += "Sec-WebSocket-Extensions: %s\r\n" % ext
    conn.sendall((answer + "\r\n").encode())
    if extra:
        print("early=%s" % extra.hex(), flush=True)
    try:
        for step in args:
            kind, _, rest = step.partition(":")
            if kind == "send":
                conn.sendall(bytes.fromhex(rest))
            elif kind == "sendrep":
                hexpart, byte, count = rest.split(":")
                conn.sendall(bytes.fromhex(hexpart) + bytes([int(byte, 16)]) * int(count))
            elif kind == "frames":
                for _ in range(int(rest)):
                    read_frame(conn)
            elif kind == "rest":
                while True:
                    read_frame(conn)
            elif kind == "sleep":
                time.sleep(int(rest) / 1000.0)
    except EOFError:
        print("eof", flush=True)
    except socket.timeout:
        print("timeout", flush=True)
    except (BrokenPipeError, ConnectionResetError):
        print("eof", flush=True)
    conn.close()


main()
