# A scripted mail server: records the client's commands (not the message data) and answers from a
# fixed script, to check the order of the exchange and the odd replies real servers give.
# smtp_script.py PORTFILE LOG MODE   MODE: plain | closeafterdata | bare | oldauth | badauth
import os, socket, sys

portfile, log, mode = sys.argv[1], sys.argv[2], sys.argv[3]
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(1)
with open(portfile + ".tmp", "w") as f:
    f.write(str(srv.getsockname()[1]))
os.rename(portfile + ".tmp", portfile)
conn, _ = srv.accept()
out = open(log, "w")
buf = b""


def line():
    global buf
    while b"\r\n" not in buf:
        d = conn.recv(4096)
        if not d:
            return None
        buf += d
    l, buf = buf.split(b"\r\n", 1)
    return l.decode("latin-1")


def say(text):
    conn.sendall(text.encode() + b"\r\n")


say("220 scripted ESMTP")
while True:
    l = line()
    if l is None:
        break
    out.write(l + "\n")
    out.flush()
    verb = l.split(" ")[0].split(":")[0].upper()
    if verb == "EHLO":
        if mode == "bare":
            say("250")
        elif mode == "oldauth":
            say("250-scripted\r\n250-AUTH=LOGIN\r\n250 8BITMIME")
        elif mode == "badauth":
            say("250-scripted\r\n250 AUTH PLAIN LOGIN")
        else:
            say("250-scripted\r\n250 8BITMIME")
    elif verb == "AUTH":
        say("334 VXNlcm5hbWU6")
        out.write("user " + line() + "\n")
        say("334 UGFzc3dvcmQ6")
        out.write("pass " + line() + "\n")
        say("535 5.7.8 no" if mode == "badauth" else "235 ok")
    elif verb == "DATA":
        say("354 go on")
        n = 0
        while True:
            d = line()
            if d is None or d == ".":
                break
            n += 1
        out.write("<%d data lines>\n" % n)
        out.write(".\n")
        out.flush()
        if mode == "closeafterdata":
            conn.close()
            break
        say("250 queued")
    elif verb == "QUIT":
        say("221 bye")
        break
    else:
        say("250 ok")
out.close()
