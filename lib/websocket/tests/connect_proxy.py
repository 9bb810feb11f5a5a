#!/usr/bin/python3
"""An HTTP CONNECT proxy for one tunnel. Usage: connect_proxy.py PORTFILE
Prints the request's lines, answers 200 and copies bytes both ways until either side closes."""
import os, socket, sys, threading

srv = socket.create_server(("127.0.0.1", 0))
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(srv.getsockname()[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
srv.settimeout(120)
client, _ = srv.accept()
head = b""
while b"\r\n\r\n" not in head:
    head += client.recv(4096)
lines = head.split(b"\r\n\r\n")[0].decode().split("\r\n")
print("\n".join(lines), flush=True)
host, port = lines[0].split()[1].rsplit(":", 1)
upstream = socket.create_connection((host, int(port)))
client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")


def pipe(a, b):
    try:
        while data := a.recv(65536):
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


t = threading.Thread(target=pipe, args=(upstream, client))
t.start()
pipe(client, upstream)
t.join()
