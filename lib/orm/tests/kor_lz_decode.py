#!/usr/bin/python3
"""Decodes buffers of the framework's LZ format, written from the format description alone so that
it checks the C++ compressor from outside.

Usage: kor_lz_decode.py IN OUT [IN OUT ...]   (each compressed file IN is decoded into OUT)

Format: a plain-size header (16-bit little-endian below 0x8000, else two words: low 15 bits with
bit 15 set, then size >> 15); groups of a 32-bit little-endian control word (bit k: token k is a
match) and up to 32 tokens; a literal is one byte, a match a 16-bit word whose high 12 bits name a
hash slot and whose low 4 bits c give c + 2 bytes, or for c = 0 one more byte b giving b + 18 bytes.
A slot holds the most recent decoded position whose three bytes hash to it; positions inside a
match are never entered, and a position is entered once its three bytes are known.
"""
import sys


def slot(buf, i):
    v = buf[i] | buf[i + 1] << 8 | buf[i + 2] << 16
    return (v ^ (v >> 12)) & 0xFFF


def decode(data):
    size = int.from_bytes(data[0:2], "little")
    pos = 2
    if size & 0x8000:
        size = (size & 0x7FFF) | int.from_bytes(data[2:4], "little") << 15
        pos = 4
    out = bytearray()
    if size == 0:
        return bytes(out)
    table = [None] * 4096
    last = -1  # the last position entered into the table
    while pos < len(data):
        control = int.from_bytes(data[pos:pos + 4], "little")
        pos += 4
        for bit in range(32):
            if pos >= len(data):
                break
            if not control >> bit & 1:
                out.append(data[pos])
                pos += 1
                if len(out) - 3 > last:
                    last += 1
                    table[slot(out, last)] = last
                continue
            word = int.from_bytes(data[pos:pos + 2], "little")
            pos += 2
            if word & 15:
                length = (word & 15) + 2
            else:
                length = data[pos] + 18
                pos += 1
            source = table[word >> 4]
            if source is None:
                raise ValueError("match from an empty slot at input byte %d" % pos)
            start = len(out)
            for i in range(length):  # byte by byte: the source may overlap the output
                out.append(out[source + i])
            for p in range(last + 1, start + 1):
                table[slot(out, p)] = p
            last = len(out) - 1
    if len(out) != size:
        raise ValueError("decoded %d bytes, header says %d" % (len(out), size))
    return bytes(out)


def main(args):
    if len(args) % 2:
        sys.exit("usage: kor_lz_decode.py IN OUT [IN OUT ...]")
    for i in range(0, len(args), 2):
        with open(args[i], "rb") as f:
            plain = decode(f.read())
        with open(args[i + 1], "wb") as f:
            f.write(plain)


if __name__ == "__main__":
    main(sys.argv[1:])
