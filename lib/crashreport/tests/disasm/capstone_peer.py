"""Capstone as the independent decoder of the disassembler tests.

functions <elf file> <32|64> [<seed> <n>]: one line per function symbol: "<address> <size> <lengths>"
(address and size in hexadecimal), where the
lengths are one hexadecimal digit per instruction that capstone decodes linearly from the
function's first byte (0 marks where it stops). With a seed, a random one in n of the functions.
windows <32|64> <file>: the file holds 16-byte windows; prints one line with one hexadecimal digit
per window: the length of the first instruction, 0 when capstone does not decode one.
"""
import random
import struct
import sys

import capstone


def elf_functions(path):
    data = open(path, 'rb').read()
    if data[:4] != b'\x7fELF':
        raise SystemExit('not an ELF file')
    is64 = data[4] == 2
    if is64:
        shoff, = struct.unpack_from('<Q', data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from('<HHH', data, 0x3A)
    else:
        shoff, = struct.unpack_from('<I', data, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from('<HHH', data, 0x2E)
    sections = []
    for i in range(shnum):
        o = shoff + i * shentsize
        if is64:
            name, typ, flags, addr, off, size, link, info, align, entsize = struct.unpack_from('<IIQQQQIIQQ', data, o)
        else:
            name, typ, flags, addr, off, size, link, info, align, entsize = struct.unpack_from('<IIIIIIIIII', data, o)
        sections.append((typ, flags, addr, off, size, link, entsize))
    # The full symbol table when there is one, else the dynamic one.
    symtab = [s for s in sections if s[0] == 2] or [s for s in sections if s[0] == 11]
    funcs = {}
    for typ, flags, addr, off, size, link, entsize in symtab[:1]:
        strsec = sections[link]
        for k in range(size // entsize):
            o = off + k * entsize
            if is64:
                st_name, st_info, st_other, st_shndx, st_value, st_size = struct.unpack_from('<IBBHQQ', data, o)
            else:
                st_name, st_value, st_size, st_info, st_other, st_shndx = struct.unpack_from('<IIIBBH', data, o)
            if st_info & 0xF != 2 or st_size == 0 or st_shndx == 0 or st_shndx >= len(sections):
                continue
            sec = sections[st_shndx]
            if not (sec[1] & 4) or sec[0] != 1:  # executable PROGBITS
                continue
            fo = sec[3] + (st_value - sec[2])
            funcs[st_value] = data[fo:fo + st_size]
    return is64, funcs


def main():
    cmd = sys.argv[1]
    out = sys.stdout
    if cmd == 'functions':
        is64, funcs = elf_functions(sys.argv[2])
        md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_64 if sys.argv[3] == '64' else capstone.CS_MODE_32)
        rng = random.Random(int(sys.argv[4])) if len(sys.argv) > 5 else None
        one_in = int(sys.argv[5]) if rng else 1
        for addr in sorted(funcs):
            if rng and rng.randrange(one_in) != 0:
                continue
            code = funcs[addr]
            lengths = []
            used = 0
            for (a, size, mnem, ops) in md.disasm_lite(code, addr):
                lengths.append('%x' % size)
                used += size
            if used < len(code):
                lengths.append('0')
            out.write('%x %x %s\n' % (addr, len(code), ''.join(lengths)))
    elif cmd == 'windows':
        md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_64 if sys.argv[2] == '64' else capstone.CS_MODE_32)
        data = open(sys.argv[3], 'rb').read()
        res = []
        for i in range(0, len(data) - 15, 16):
            size = 0
            for (a, s, m, o) in md.disasm_lite(data[i:i + 16], 0, 1):
                size = s
            res.append('%x' % size)
        out.write(''.join(res) + '\n')
    else:
        raise SystemExit('unknown command')


main()
