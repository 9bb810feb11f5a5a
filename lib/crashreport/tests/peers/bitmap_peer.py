#!/usr/bin/python3
"""An independent reader of the reporter's PNG files and a writer of BMP files, with nothing but
zlib and struct.

  decode PNG OUT.rgb [SOURCE.rgb]
      Checks the signature, every chunk's CRC, the IHDR of an indexed image, the zlib header 78 01,
      the Adler-32 and that every row uses filter 0; writes the image as RGB bytes, top row first.
      With SOURCE (RGB bytes of the bitmap the PNG was made of, top row first) it checks that every
      pixel got the palette entry of the writer's rule: the first pixel of each 15-bit cell picks
      the entry with the smallest sum of channel differences (first on ties), and every later pixel
      of that cell takes the same. Prints one line of facts; failures print "error: ..." and exit 1.

  bmp KIND IN.rgb WIDTH HEIGHT OUT.bmp
      Writes IN as a BMP: 24, 24td (top-down), 8pal (palette of the image's first 256 colours),
      4pal, 1pal, 16 (5-5-5), 32bf (bit fields, 40-byte header), 32v5 (bit fields in a 124-byte
      header), core (12-byte header, 24 bits), dib32 (what the reporter's own writer must give).
"""
import struct
import sys
import zlib


def fail(message):
    print("error: " + message)
    sys.exit(1)


def adler32(data):
    a, b = 1, 0
    for i in range(0, len(data), 3854):
        for byte in data[i:i + 3854]:
            a += byte
            b += a
        a %= 65521
        b %= 65521
    return (b << 16) | a


def decode(png_path, out_path, source_path=None):
    data = open(png_path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("signature")
    at, chunks = 8, []
    while at < len(data):
        if at + 8 > len(data):
            fail("chunk header cut")
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        crc, = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if zlib.crc32(kind + body) & 0xFFFFFFFF != crc:
            fail("crc of " + kind.decode())
        chunks.append((kind, body))
        at += 12 + length
    kinds = [k for k, _ in chunks]
    if kinds[0] != b"IHDR" or kinds[-1] != b"IEND" or kinds.count(b"IDAT") != 1:
        fail("chunk order %r" % kinds)
    width, height, depth, colour, comp, filt, inter = struct.unpack(">IIBBBBB", chunks[0][1])
    if colour != 3 or comp or filt or inter or depth not in (4, 8):
        fail("ihdr")
    palette = dict(chunks)[b"PLTE"]
    entries = len(palette) // 3
    idat = dict(chunks)[b"IDAT"]
    if idat[:2] != b"\x78\x01":
        fail("zlib header %s" % idat[:2].hex())
    raw = zlib.decompressobj(-15).decompress(idat[2:-4])
    if struct.unpack(">I", idat[-4:])[0] != adler32(raw):
        fail("adler-32")
    row = 1 + (width * depth + 7) // 8
    if len(raw) != row * height:
        fail("scanline bytes %d, not %d" % (len(raw), row * height))
    indexes = []
    for y in range(height):
        line = raw[y * row:(y + 1) * row]
        if line[0] != 0:
            fail("filter %d in row %d" % (line[0], y))
        if depth == 8:
            indexes.extend(line[1:])
        else:
            for x in range(width):
                byte = line[1 + x // 2]
                indexes.append(byte & 15 if x % 2 else byte >> 4)
    out = bytearray()
    for k in indexes:
        if k >= entries:
            fail("index %d outside the palette" % k)
        out += palette[3 * k:3 * k + 3]
    open(out_path, "wb").write(out)
    if source_path:
        src = open(source_path, "rb").read()
        cache = {}
        pal = [tuple(palette[3 * k:3 * k + 3]) for k in range(entries)]
        for i, k in enumerate(indexes):
            r, g, b = src[3 * i:3 * i + 3]
            if depth == 8:
                cell = (r >> 3) + (g >> 3) * 32 + (b >> 3) * 1024
                if cell not in cache:
                    dist = [abs(p[0] - r) + abs(p[1] - g) + abs(p[2] - b) for p in pal]
                    cache[cell] = dist.index(min(dist))
            else:
                cell = r  # the source is grey already
                if cell not in cache:
                    dist = [abs(p[0] - r) for p in pal]
                    cache[cell] = dist.index(min(dist))
            if cache[cell] != k:
                fail("pixel %d has entry %d, the rule gives %d" % (i, k, cache[cell]))
    print("ok %d %d depth=%d entries=%d row=%d" % (width, height, depth, entries, row))


def bmp(kind, in_path, width, height, out_path):
    rgb = open(in_path, "rb").read()
    pixels = [tuple(rgb[3 * i:3 * i + 3]) for i in range(width * height)]
    rows = [pixels[y * width:(y + 1) * width] for y in range(height)]  # top first
    palette, bits, masks, header_size, compression = [], 24, None, 40, 0
    if kind in ("8pal", "4pal", "1pal"):
        bits = {"8pal": 8, "4pal": 4, "1pal": 1}[kind]
        for p in pixels:
            if p not in palette and len(palette) < (1 << bits):
                palette.append(p)
    elif kind == "16":
        bits = 16
    elif kind in ("32bf", "32v5"):
        bits, compression = 32, 3
        masks = (0x00FF0000, 0x0000FF00, 0x000000FF)
        if kind == "32v5":
            header_size = 124
    elif kind == "dib32":
        bits = 32
    elif kind == "core":
        header_size = 12
    top_down = kind == "24td"
    if kind != "4pal" and palette:  # without a count of colours used, the palette is full
        palette += [(0, 0, 0)] * ((1 << bits) - len(palette))

    def index(p):
        if p in palette:
            return palette.index(p)
        dist = [abs(q[0] - p[0]) + abs(q[1] - p[1]) + abs(q[2] - p[2]) for q in palette]
        return dist.index(min(dist))

    stride = (width * bits + 31) // 32 * 4
    body = bytearray()
    for row in (rows if top_down else rows[::-1]):
        line = bytearray()
        if bits in (1, 4, 8):
            acc, n = 0, 0
            for p in row:
                acc = (acc << bits) | index(p)
                n += bits
                if n == 8:
                    line.append(acc)
                    acc, n = 0, 0
            if n:
                line.append(acc << (8 - n))
        else:
            for r, g, b in row:
                if bits == 24:
                    line += bytes((b, g, r))
                elif bits == 16:
                    line += struct.pack("<H", (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3))
                else:
                    line += bytes((b, g, r, 0))
        body += line + b"\0" * (stride - len(line))
    if header_size == 12:
        info = struct.pack("<IHHHH", 12, width, height, 1, bits)
    else:
        image = len(body) if kind != "24" else 0
        info = struct.pack("<IiiHHIIiiII", header_size, width, -height if top_down else height, 1, bits,
                           compression, image, 0, 0, len(palette) if kind == "4pal" else 0, 0)
        if kind == "dib32":
            info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 32, 0, width * height * 4, 0, 0, 0, 0)
        if header_size == 124:
            info += struct.pack("<IIII", *masks, 0) + b"BGRs" + b"\0" * 36 + b"\0" * 12 + b"\0" * 16
        elif masks:
            info += struct.pack("<III", *masks)
    colours = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    offset = 14 + len(info) + len(colours)
    head = b"BM" + struct.pack("<IHHI", offset + len(body), 0, 0, offset)
    open(out_path, "wb").write(head + info + colours + body)


if __name__ == "__main__":
    if sys.argv[1] == "decode":
        decode(*sys.argv[2:5])
    else:
        bmp(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6])
