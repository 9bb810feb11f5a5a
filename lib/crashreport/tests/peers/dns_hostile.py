# A name server that answers each MX question with one crafted reply.
# dns_hostile.py PORTFILE MODE   MODE: good | wrongid | wrongquestion | loop | bigcounts | othersource
import os, socket, struct, sys

portfile, mode = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
with open(portfile + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(portfile + ".tmp", portfile)


def name(n):
    return b"".join(bytes([len(l)]) + l.encode() for l in n.split(".")) + b"\0"


while True:
    q, peer = s.recvfrom(512)
    qid = struct.unpack(">H", q[:2])[0]
    question = q[12:]
    if mode == "wrongid":
        qid ^= 0x5A5A
    if mode == "wrongquestion":
        question = name("other.test") + b"\x00\x0f\x00\x01"
    answers = 1
    if mode == "bigcounts":
        answers = 40
    head = struct.pack(">HHHHHH", qid, 0x8180, 1, answers, 0, 0)
    if mode == "loop":
        # The exchange's name points at itself.
        at = 12 + len(question) + 12 + 2
        rdata = b"\x00\x0a" + struct.pack(">H", 0xC000 | at)
    else:
        rdata = b"\x00\x0a" + name("mx.hostile.test")
    record = b"\xc0\x0c\x00\x0f\x00\x01\x00\x00\x00\x3c" + struct.pack(">H", len(rdata)) + rdata
    reply = head + question + record
    if mode == "othersource":
        o = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        o.sendto(reply, peer)
        o.close()
    else:
        s.sendto(reply, peer)
