"""A building management system on the far end of the BMS line, driven line by line.

usage: bms_peer.py DEVICE [exclusive]

Opens DEVICE with pyserial at 9600 baud 8N1 (exclusive=True when asked, so that no other opener
may have it), prints "ready", then runs one command a line from standard input and answers each
with one line "ok ..." or "error: ...". Bytes are written with Python escapes (\\r, \\xNN).

  send TEXT          write TEXT (escapes allowed)
  poll TEXT          write TEXT, then read one answer up to its CR: "ok ANSWER"
  answer             read one answer up to its CR
  polls N TEXT       N polls in a row; "ok N ANSWER" when every answer was the same
  burst N            write N bytes that hold neither 'S' nor CR
  drain SECONDS      read until the line stays quiet that long: "ok BYTES"
  pause SECONDS      wait that long
  quit
"""

import sys
import time

import serial

DEADLINE = 10.0


def escape(data):
    return data.decode("latin-1").encode("unicode_escape").decode("ascii")


def unescape(text):
    return text.encode("latin-1").decode("unicode_escape").encode("latin-1")


def read_answer(port):
    got = bytearray()
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        b = port.read(1)
        if b:
            got += b
            if b == b"\r":
                return bytes(got)
    raise TimeoutError("no complete answer, got " + repr(bytes(got)))


def drain(port, quiet):
    got = bytearray()
    port.timeout = quiet
    try:
        while True:
            b = port.read(4096)
            if not b:
                return bytes(got)
            got += b
    finally:
        port.timeout = 0.1


def run(port, line):
    verb, _, rest = line.partition(" ")
    if verb == "send":
        port.write(unescape(rest))
        port.flush()
        return ""
    if verb == "poll":
        port.write(unescape(rest))
        port.flush()
        return escape(read_answer(port))
    if verb == "answer":
        return escape(read_answer(port))
    if verb == "polls":
        count, _, text = rest.partition(" ")
        first = None
        for i in range(int(count)):
            port.write(unescape(text))
            port.flush()
            answer = read_answer(port)
            if first is None:
                first = answer
            elif answer != first:
                raise ValueError("poll %d answered %r after %r" % (i, answer, first))
        return "%s %s" % (count, escape(first or b""))
    if verb == "burst":
        n = int(rest)
        port.write(bytes(0x41 + (i % 18) for i in range(n)))  # 'A' to 'R'
        port.flush()
        return ""
    if verb == "drain":
        return escape(drain(port, float(rest)))
    if verb == "pause":
        time.sleep(float(rest))
        return ""
    raise ValueError("unknown command " + verb)


def main():
    device = sys.argv[1]
    exclusive = len(sys.argv) > 2 and sys.argv[2] == "exclusive"
    port = serial.Serial(device, 9600, bytesize=8, parity="N", stopbits=1, timeout=0.1,
                         exclusive=exclusive)
    print("ready", flush=True)
    for line in sys.stdin:
        line = line.rstrip("\n")
        if line == "quit":
            break
        try:
            result = run(port, line)
            print(("ok " + result).rstrip(" "), flush=True)
        except Exception as e:  # every failure is an answer line, never a silent end
            print("error: %s" % e, flush=True)
    port.close()


if __name__ == "__main__":
    main()
