/*
 * Holds the constant data used to decode and name x86 instructions, part of it built while
 * compiling. A pattern list gives each mnemonic text a number, and two builders turn opcode ranges
 * into arrays of those numbers by searching that same list, so reordering it needs no second edit.
 * Flag words per opcode state operand kinds, sizes and immediates; a small group table has
 * separate words for opcodes whose ModRM reg field changes the operands. Nothing here changes at
 * run time, so no order of calls has to be kept.
 */
#include "lib/crashreport/qixDisAsmTables.h"

namespace qix::disasm {

namespace {
// Each text is a small template that InstructionMnemonic reduces to one name. Slashes separate the
// forms for no prefix, 66, F2 and F3; bars separate values of the ModRM reg field; a colon stands
// between register form and memory form; dashes separate values of the rm field. Capital S becomes
// s or d and capital P becomes p or s, so other letters must stay lower case. Empty places hold a
// position and cannot be dropped.
constexpr std::array<std::string_view, MnemonicPatternCount + 1> kPatterns = {
    "",
    "aaa", "aad", "aam", "aas", "adc", "add", "addPS", "and", "andnPS", "arpl", "bound", "bsf", "bsr",
    "bswap", "bt", "btc", "btr", "bts", "call", "clc", "cld", "cli", "clts", "cmc", "cmov%cc", "cmp",
    "cmpPS", "cmpsb", "cmpxchg", "cmpxchg8b", "comisS", "cpuid", "cvtPi2PS", "cvtPS2Pi", "cvttPS2Pi", "daa",
    "das", "dec", "divPS", "emms", "enter", "femms", "hlt", "imul", "in", "inc", "insb", "int", "int     3",
    "int01", "into", "invd", "iret", "j%cc", "jecxz", "jmp", "lahf", "lar", "lds", "lea", "leave", "les",
    "lfs", "lgs", "sysret", "lodsb", "loop", "loope", "loopne", "lsl", "lss", "maxPS", "minPS", "mov",
    "movaPS", "movd", "movhPS", "movlPS", "movmskPS", "movnti", "movntPS", "movsb", "movsx", "movzx",
    "mulPS", "nop", "or", "orPS", "out", "outsb", "packssdw", "packsswb", "packuswb", "paddb", "paddd",
    "paddq", "paddsb", "paddsw", "paddusb", "paddusw", "paddw", "pand", "pandn", "pavgb", "pavgw", "pcmpeqb",
    "pcmpeqd", "pcmpeqw", "pcmpgtb", "pcmpgtd", "pcmpgtw", "pextrw", "pinsrw", "pmaddwd", "pmaxsw", "pmaxub",
    "pminsw", "pminub", "pmovmskb", "pmulhuw", "pmulhw", "pmullw", "pmuludq", "pop", "por", "psadbw",
    "pslld", "psllq", "psllw", "psrad", "psraw", "psrld", "psrlq", "psrlw", "psubb", "psubd", "psubq",
    "psubsb", "psubsw", "psubusb", "psubusw", "psubw", "punpckhbw", "punpckhdq", "punpckhqdq", "punpckhwd",
    "punpcklbw", "punpckldq", "punpcklwd", "punpcklqdq", "push", "pxor", "rcpPS", "rdmsr", "rdpmc", "rdtsc",
    "ret", "rsm", "rsqrtPS", "sahf", "salc", "sbb", "scasb", "set%cc", "shld", "shrd", "shufPS", "sqrtPS",
    "stc", "std", "sti", "stosb", "sub", "subPS", "syscall", "sysenter", "sysexit", "test", "ucomisS",
    "unpckhPS", "unpcklPS", "wait", "wbinvd", "wrmsr", "xadd", "xchg", "xlat", "xor", "xorPS", "cwde/cbw",
    "cdq/cwd", "pop     %seg", "popad/popa", "popfd/popf", "push    %seg", "pushad/pusha", "pushfd/pushf",
    "outsd/outsw", "insd/insw", "movsd/movsw", "cmpsd/cmpsw", "lodsd/lodsw", "stosd/stosw", "scasd/scasw",
    "maskmovq/maskmovdqu", "movd///movq", "movntq/movntdq", "movq//movdq2q/movq2dq", "movq/movdqa//movdqu",
    "movuPS//movPS/movPS", "prefetch|prefetchw", "pshufw/pshufd/pshuflw/pshufhw",
    "sgdt|sidt|lgdt|lidt|smsw||lmsw|invlpg", "sldt|str|lldt|ltr|verr|verw", "||||bt|bts|btr|btc",
    "||psrld||psrad||pslld", "||psrlq|psrldq|||psllq|pslldq", "||psrlw||psraw||psllw",
    "cvtdq2ps/cvtps2dq//cvttps2dq", "cvtPs2Pd/cvtPd2Ps/cvtPd2Ps", "cvttpd2dq//cvtpd2dq/cvtdq2pd",
    "add|or|adc|sbb|and|sub|xor|cmp", "inc|dec|call|call|jmp|jmp|push", "rol|ror|rcl|rcr|shl|shr|sal|sar",
    "test||not|neg|mul|imul|div|idiv",
    "add|mul|com|comp|sub|subr|div|divr|add|mul|com|comp|subr|sub|divr|div",
    "movhlPS:movlPS/movlPS/movddup/movsldup", "movlhPS:movhPS/movhPS/movlhPS:movhPS/movshdup",
    "prefetchnta|prefetcht0|prefetcht1|prefetcht2|prefetcht3",
    "fxsave|fxrstor|ldmxcsr|stmxcsr||lfence|mfence|sfence:clflush",
    "ld||st|stp|ldenv|ldcw|nstenv|nstcw|ld|xch|nop|stp1|chs-abs---tst-xam|ld1-ldl2t-ldl2e-ldpi-ldlg2-ldln2-ldz|2xm1-yl2x-ptan-patan-xtract-prem1-decstp-incstp|prem-yl2xp1-sqrt-sincos-rndint-scale-sin-cos",
    "iadd|imul|icom|icomp|isub|isubr|idiv|idivr|cmovb|cmove|cmovbe|cmovu||ucompp",
    "ild|isttp|ist|istp||ld||stp|cmovnb|cmovne|cmovnbe|cmovnu|neni-ndisi-nclex-ninit-nsetpm|ucomi|comi",
    "ld|isttp|st|stp|rstor||nsave|nstsw|free|xch4|st|stp|ucom|ucomp",
    "iadd|imul|icom|icomp|isub|isubr|idiv|idivr|addp|mulp|comp5|compp|subrp|subp|divrp|divp",
    "ild|isttp|ist|istp|bld|ild|bstp|istp|freep|xch7|stp8|stp9|nstsw  ax|ucomip|comip", "andPS", "addsubpd",
    "haddpd", "hsubpd", "lddqu",
};
}  // namespace

// The constexpr list has internal linkage, so other units see this copy through the header. Both
// have the same order, which makes a number found by P a valid index here. The views refer to
// literals and stay valid for the whole run.
const std::array<std::string_view, MnemonicPatternCount + 1> MnemonicPatterns = kPatterns;

namespace {

// The pattern number of a text, found while compiling: a misspelt name does not build.
consteval uint8_t P(std::string_view text) {
  // The search starts at 1 because 0 is the number of an opcode without a text. The comparison is
  // exact, down to the run of spaces inside a text that carries its operand.
  for (int i = 1; i <= MnemonicPatternCount; ++i) {
    // The number has to fit a byte: the last one is 241, so 14 more patterns can be added before
    // this cast would cut one off.
    if (kPatterns[i] == text) return uint8_t(i);
  }
  throw "unknown mnemonic pattern";
}

template <size_t N>
consteval void Fill(std::array<uint8_t, 256>& t, int from, int to, const char (&text)[N]) {
  // Both ends are included, so a single opcode is passed twice. N counts the literal's closing
  // NUL, which N - 1 leaves out; with it no text would compare equal. An index above 0xFF is out
  // of bounds and stops the build as well.
  for (int i = from; i <= to; ++i) t[i] = P(std::string_view(text, N - 1));
}

}  // namespace

// clang-format off
const std::array<uint16_t, 256> OneByteOpcodeFlags = {
    // 00: add, push es, pop es, or, push cs, (0F escape)
    0x4211, 0x42E4, 0x2011, 0x20E4, 0x8401, 0x8C42, 0x0000, 0x0000,
    0x4211, 0x42E4, 0x2011, 0x20E4, 0x8401, 0x8C42, 0x0000, 0x0000,
    // 10: adc, push ss, pop ss, sbb, push ds, pop ds
    0x4211, 0x42E4, 0x2011, 0x20E4, 0x8401, 0x8C42, 0x0000, 0x0000,
    0x4211, 0x42E4, 0x2011, 0x20E4, 0x8401, 0x8C42, 0x0000, 0x0000,
    // 20: and, (es:), daa, sub, (cs:), das
    0x4211, 0x42E4, 0x2011, 0x20E4, 0x8401, 0x8C42, 0x0000, 0x8000,
    0x4211, 0x42E4, 0x2011, 0x20E4, 0x8401, 0x8C42, 0x0000, 0x8000,
    // 30: xor, (ss:), aaa, cmp, (ds:), aas
    0x4211, 0x42E4, 0x2011, 0x20E4, 0x8401, 0x8C42, 0x0000, 0x8000,
    0x0211, 0x02E4, 0x0011, 0x00E4, 0x0401, 0x0C42, 0x0000, 0x8000,
    // 40: inc r32, dec r32
    0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045,
    0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045,
    // 50: push r32, pop r32
    0x0045, 0x0045, 0x0045, 0x0045, 0x0045, 0x0045, 0x0045, 0x0045,
    0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045,
    // 60: pushad, popad, bound, arpl, (fs: gs: 66 67), push imm32, imul, push imm8, imul, ins, outs
    0x0000, 0x0000, 0x00E4, 0x421A, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0C00, 0x2CE4, 0x0400, 0x24E4, 0x0000, 0x0000, 0x0000, 0x0000,
    // 70: short conditional jumps
    0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400,
    0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400,
    // 80: group 1, test, xchg, mov, mov sreg, lea, mov sreg, pop r/m32
    0x0510, 0x0DA0, 0x0510, 0x05A0, 0x0211, 0x02E4, 0xA211, 0xA2E4,
    0x4211, 0x42E4, 0x2011, 0x20E4, 0x421B, 0x20E4, 0x001B, 0x41A0,
    // 90: nop, xchg eax, cwde, cdq, call far, wait, pushfd, popfd, sahf, lahf
    0x0000, 0xE046, 0xE046, 0xE046, 0xE046, 0xE046, 0xE046, 0xE046,
    0x8000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x8000,
    // A0: mov moffs, movs, cmps, test, stos, lods, scas
    0x8141, 0x8142, 0x0301, 0x0342, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0401, 0x0C42, 0x0000, 0x0000, 0x8000, 0x8000, 0x0000, 0x0000,
    // B0: mov r8, imm8; mov r32, imm32
    0x6404, 0x6404, 0x6404, 0x6404, 0x6404, 0x6404, 0x6404, 0x6404,
    0x6C45, 0x6C45, 0x6C45, 0x6C45, 0x6C45, 0x6C45, 0x6C45, 0x6C45,
    // C0: shifts imm8, ret, les, lds, mov imm, enter, leave, retf, int 3, int, into, iret
    0x4510, 0x45A0, 0x0800, 0x0000, 0x20E4, 0x20E4, 0x4510, 0x4DA0,
    0x0000, 0x0000, 0x0800, 0x0000, 0x0000, 0x0400, 0x0000, 0x0000,
    // D0: shifts by 1 and cl, aam, aad, salc, xlat, x87
    0x4110, 0x41A0, 0x4110, 0x41A0, 0x8400, 0x8400, 0x8000, 0x8000,
    0x0008, 0x0008, 0x0008, 0x0008, 0x0008, 0x0008, 0x0008, 0x0008,
    // E0: loops, jecxz, in, out, call, jmp, jmp far, jmp short, in/out with dx
    0x1400, 0x1400, 0x1400, 0x1400, 0x8401, 0x8442, 0x0601, 0x0642,
    0x1C00, 0x1C00, 0x0000, 0x1400, 0x8007, 0x8047, 0x0007, 0x0047,
    // F0: (lock), int01, (repne rep), hlt, cmc, group 3, flags, group 4, group 5
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0008, 0x0008,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x4110, 0x01A0,
};

// Each word is a set of the bit fields named in the header. For cmovcc, 0x20E4 splits into ModRM
// kind 0x20, a 32-bit register or memory operand, register kind 4, a general register, both
// 66-prefix size bits, and 0x2000 inside fEffect. The store form of movaps, 0x023F, differs from
// the load form 0x003F by fModRmFirst alone. 0xFFFF has all bits set, so it must be compared as a
// whole before a single field is read.
const std::array<uint16_t, 256> TwoByteOpcodeFlags = {
    // 0F 00: group 6, group 7, lar, lsl, -, syscall, clts, sysret, invd, wbinvd, -, -, -, prefetch, femms, 3DNow!
    0x0118, 0x0018, 0x205C, 0x205C, 0xFFFF, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0xFFFF, 0xFFFF, 0xFFFF, 0x0110, 0x0000, 0x052D,
    // 0F 10: movups, movlps, unpck, movhps, prefetch group, -, nop r/m32
    0x003F, 0x023F, 0x002F, 0x022F, 0x003F, 0x003F, 0x002F, 0x022F,
    0x0110, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x01A0,
    // 0F 20: mov cr/dr, -, movaps, cvtpi2ps, movntps, cvt(t)ps2pi, (u)comiss
    0x4223, 0x4223, 0x0023, 0x0023, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
    0x003F, 0x023F, 0x002F, 0x023F, 0x003D, 0x003D, 0x003F, 0x003F,
    // 0F 30: wrmsr, rdtsc, rdmsr, rdpmc, sysenter, sysexit, -
    0x0000, 0x8000, 0x8000, 0x8000, 0x0000, 0x0000, 0xFFFF, 0xFFFF,
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
    // 0F 40: cmovcc
    0x20E4, 0x20E4, 0x20E4, 0x20E4, 0x20E4, 0x20E4, 0x20E4, 0x20E4,
    0x20E4, 0x20E4, 0x20E4, 0x20E4, 0x20E4, 0x20E4, 0x20E4, 0x20E4,
    // 0F 50: movmskps, SSE arithmetic
    0x203C, 0x003F, 0x003F, 0x003F, 0x003F, 0x003F, 0x003F, 0x003F,
    0x003F, 0x003F, 0x003F, 0x003F, 0x003F, 0x003F, 0x003F, 0x003F,
    // 0F 60: MMX unpack and pack, movd, movq
    0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED,
    0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x0065, 0x00ED,
    // 0F 70: pshufw, shift groups, pcmpeq, emms, -, haddpd, hsubpd, movd, movq
    0x04ED, 0x04A8, 0x04A8, 0x04A8, 0x00ED, 0x00ED, 0x00ED, 0x0000,
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x003F, 0x003F, 0x0265, 0x02ED,
    // 0F 80: near conditional jumps
    0x1C00, 0x1C00, 0x1C00, 0x1C00, 0x1C00, 0x1C00, 0x1C00, 0x1C00,
    0x1C00, 0x1C00, 0x1C00, 0x1C00, 0x1C00, 0x1C00, 0x1C00, 0x1C00,
    // 0F 90: setcc
    0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110,
    0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110,
    // 0F A0: push/pop fs, cpuid, bt, shld, -, push/pop gs, rsm, bts, shrd, group 15, imul
    0x0000, 0x0000, 0x0000, 0x02E4, 0x46E4, 0x42E4, 0xFFFF, 0xFFFF,
    0x0000, 0x0000, 0x0000, 0x42E4, 0x46E4, 0x42E4, 0x0030, 0x20E4,
    // 0F B0: cmpxchg, lss, btr, lfs, lgs, movzx, -, group 8, btc, bsf, bsr, movsx
    0xC211, 0xC2E4, 0x20E4, 0x42E4, 0x20E4, 0x20E4, 0x2154, 0x211C,
    0xFFFF, 0xFFFF, 0x05A0, 0x42E4, 0x20E4, 0x20E4, 0x2154, 0x211C,
    // 0F C0: xadd, cmpps, movnti, pinsrw, pextrw, shufps, cmpxchg8b, bswap
    0xA211, 0xA2E4, 0x043F, 0x0224, 0x0465, 0x24AC, 0x043F, 0x0128,
    0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045,
    // 0F D0: addsubpd, MMX shifts and arithmetic, movq, pmovmskb
    0x003F, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x02ED, 0x20AC,
    0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED,
    // 0F E0: MMX arithmetic, cvttpd2dq, movntq
    0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x003F, 0x02ED,
    0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED,
    // 0F F0: lddqu, MMX shifts and arithmetic, -
    0x003F, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED,
    0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0xFFFF,
};

// Memory forms by reg field, then register forms by reg field.
const std::array<TOpcodeGroup, 10> OpcodeGroupTable = {{
    {0xF6, {0x0510, 0xFFFF, 0x4110, 0x4110, 0x8110, 0x8110, 0x8110, 0x8110},
           {0x0510, 0xFFFF, 0x4110, 0x4110, 0x8110, 0x8110, 0x8110, 0x8110}},
    {0xF7, {0x0DA0, 0xFFFF, 0x41A0, 0x41A0, 0x81A0, 0x81A0, 0x81A0, 0x81A0},
           {0x0DA0, 0xFFFF, 0x41A0, 0x41A0, 0x81A0, 0x81A0, 0x81A0, 0x81A0}},
    // float32: fadd ... fdivr; register forms with st first
    {0xD8, {0x0120, 0x0120, 0x0120, 0x0120, 0x0120, 0x0120, 0x0120, 0x0120},
           {0x0036, 0x0036, 0x0030, 0x0030, 0x0036, 0x0036, 0x0036, 0x0036}},
    // fld, -, fst, fstp, fldenv, fldcw, fnstenv, fnstcw; fld st(i), fxch, fnop, fstp1, and operand-less rows
    {0xD9, {0x0120, 0xFFFF, 0x0120, 0x0120, 0x0030, 0x0118, 0x0030, 0x0118},
           {0x0030, 0x0030, 0x0000, 0x0030, 0x0000, 0x0000, 0x0000, 0x0000}},
    // int32 arithmetic; fcmovcc, -, fucompp
    {0xDA, {0x0120, 0x0120, 0x0120, 0x0120, 0x0120, 0x0120, 0x0120, 0x0120},
           {0x0036, 0x0036, 0x0036, 0x0036, 0xFFFF, 0x0000, 0xFFFF, 0xFFFF}},
    // fild, fisttp, fist, fistp, -, fld m80, -, fstp m80; fcmovncc, control row, fucomi, fcomi
    {0xDB, {0x0120, 0x0120, 0x0120, 0x0120, 0xFFFF, 0x0130, 0xFFFF, 0x0130},
           {0x0036, 0x0036, 0x0036, 0x0036, 0x0000, 0x0036, 0x0036, 0xFFFF}},
    // float64 arithmetic; register forms with st(i) first
    {0xDC, {0x0128, 0x0128, 0x0128, 0x0128, 0x0128, 0x0128, 0x0128, 0x0128},
           {0x0236, 0x0236, 0x0030, 0x0030, 0x0236, 0x0236, 0x0236, 0x0236}},
    // fld, fisttp, fst, fstp m64, frstor, -, fnsave, fnstsw; ffree, fxch4, fst, fstp, fucom, fucomp
    {0xDD, {0x0128, 0x0128, 0x0128, 0x0128, 0x0030, 0xFFFF, 0x0030, 0x0118},
           {0x0030, 0x0030, 0x0030, 0x0030, 0x0030, 0x0030, 0xFFFF, 0xFFFF}},
    // int16 arithmetic; faddp, fmulp, fcomp5, fcompp, fsubrp, fsubp, fdivrp, fdivp
    {0xDE, {0x0118, 0x0118, 0x0118, 0x0118, 0x0118, 0x0118, 0x0118, 0x0118},
           {0x0236, 0x0236, 0x0030, 0x0000, 0x0236, 0x0236, 0x0236, 0x0236}},
    // fild, fisttp, fist, fistp m16, fbld, fild m64, fbstp, fistp m64; ffreep, fxch7, fstp8, fstp9, fnstsw ax, fucomip, fcomip
    {0xDF, {0x0118, 0x0118, 0x0118, 0x0118, 0x0130, 0x0128, 0x0130, 0x0128},
           {0x0030, 0x0030, 0x0030, 0x0030, 0x0000, 0x0036, 0x0036, 0xFFFF}},
}};
// clang-format on

const TOpcodeGroup* FindOpcodeGroup(uint8_t opcode) {
  // The key is an opcode of the one-byte map and carries no map number. Callers must not ask with
  // the second byte of a 0F opcode: 0xD8 is psubusb there, yet it would find the x87 row.
  for (const TOpcodeGroup& g : OpcodeGroupTable) {
    if (g.opcode == opcode) return &g;
  }
  return nullptr;
}

namespace {

// Starts from zeros, so an opcode that no line names keeps pattern 0, which InstructionMnemonic
// turns into an empty text. That leaves the escape 0F and the prefixes 26, 2E, 36, 3E, 64 to 67,
// F0, F2 and F3.
consteval std::array<uint8_t, 256> MakeOneByteIndex() {
  std::array<uint8_t, 256> t{};
  for (int row = 0; row < 0x40; row += 8) {
    constexpr const char* kNames[] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
    // Row 0x28 gives name 5, sub, to opcodes 0x28 through 0x2D. P accepts a name picked by a loop
    // variable only because this function is consteval too; in an ordinary function the call would
    // not compile.
    for (int i = 0; i < 6; ++i) t[row + i] = P(kNames[row / 8]);
  }
  // These patterns carry their operand, because the flag words of the opcodes are 0 and yield
  // none. The name push and its spaces fill eight characters, the width of the mnemonic field, so
  // the segment lines up with other operands. %seg comes from opcode bits 3 to 5: 0x0E gives 1,
  // cs.
  Fill(t, 0x06, 0x06, "push    %seg"); Fill(t, 0x07, 0x07, "pop     %seg");
  Fill(t, 0x0E, 0x0E, "push    %seg");
  Fill(t, 0x16, 0x16, "push    %seg"); Fill(t, 0x17, 0x17, "pop     %seg");
  Fill(t, 0x1E, 0x1E, "push    %seg"); Fill(t, 0x1F, 0x1F, "pop     %seg");
  Fill(t, 0x27, 0x27, "daa"); Fill(t, 0x2F, 0x2F, "das"); Fill(t, 0x37, 0x37, "aaa"); Fill(t, 0x3F, 0x3F, "aas");
  Fill(t, 0x40, 0x47, "inc"); Fill(t, 0x48, 0x4F, "dec"); Fill(t, 0x50, 0x57, "push"); Fill(t, 0x58, 0x5F, "pop");
  Fill(t, 0x60, 0x60, "pushad/pusha"); Fill(t, 0x61, 0x61, "popad/popa"); Fill(t, 0x62, 0x62, "bound");
  Fill(t, 0x63, 0x63, "arpl"); Fill(t, 0x68, 0x68, "push"); Fill(t, 0x69, 0x69, "imul"); Fill(t, 0x6A, 0x6A, "push");
  Fill(t, 0x6B, 0x6B, "imul"); Fill(t, 0x6C, 0x6C, "insb"); Fill(t, 0x6D, 0x6D, "insd/insw");
  Fill(t, 0x6E, 0x6E, "outsb"); Fill(t, 0x6F, 0x6F, "outsd/outsw");
  Fill(t, 0x70, 0x7F, "j%cc");
  // Four opcodes share one list because the operation sits in the ModRM reg field: 83 EC 08 has
  // ModRM EC, so reg is 5 and the sixth item, sub, is taken.
  Fill(t, 0x80, 0x83, "add|or|adc|sbb|and|sub|xor|cmp");
  Fill(t, 0x84, 0x85, "test"); Fill(t, 0x86, 0x87, "xchg"); Fill(t, 0x88, 0x8C, "mov"); Fill(t, 0x8D, 0x8D, "lea");
  Fill(t, 0x8E, 0x8E, "mov"); Fill(t, 0x8F, 0x8F, "pop");
  // 0x90 is kept apart from the xchg range: its flag word 0x0000 yields no operands, while 0xE046
  // gives 0x91 to 0x97 the accumulator and a second register.
  Fill(t, 0x90, 0x90, "nop"); Fill(t, 0x91, 0x97, "xchg"); Fill(t, 0x98, 0x98, "cwde/cbw"); Fill(t, 0x99, 0x99, "cdq/cwd");
  Fill(t, 0x9A, 0x9A, "call"); Fill(t, 0x9B, 0x9B, "wait"); Fill(t, 0x9C, 0x9C, "pushfd/pushf");
  Fill(t, 0x9D, 0x9D, "popfd/popf"); Fill(t, 0x9E, 0x9E, "sahf"); Fill(t, 0x9F, 0x9F, "lahf");
  Fill(t, 0xA0, 0xA3, "mov"); Fill(t, 0xA4, 0xA4, "movsb"); Fill(t, 0xA5, 0xA5, "movsd/movsw");
  Fill(t, 0xA6, 0xA6, "cmpsb"); Fill(t, 0xA7, 0xA7, "cmpsd/cmpsw"); Fill(t, 0xA8, 0xA9, "test");
  Fill(t, 0xAA, 0xAA, "stosb"); Fill(t, 0xAB, 0xAB, "stosd/stosw"); Fill(t, 0xAC, 0xAC, "lodsb");
  Fill(t, 0xAD, 0xAD, "lodsd/lodsw"); Fill(t, 0xAE, 0xAE, "scasb"); Fill(t, 0xAF, 0xAF, "scasd/scasw");
  Fill(t, 0xB0, 0xBF, "mov");
  // A list of exactly eight items serves register and memory forms alike. C0 and C1 take the shift
  // count from an immediate; for D0 to D3 InstructionOperands adds 1 or cl.
  Fill(t, 0xC0, 0xC1, "rol|ror|rcl|rcr|shl|shr|sal|sar"); Fill(t, 0xC2, 0xC3, "ret"); Fill(t, 0xC4, 0xC4, "les");
  Fill(t, 0xC5, 0xC5, "lds"); Fill(t, 0xC6, 0xC7, "mov"); Fill(t, 0xC8, 0xC8, "enter"); Fill(t, 0xC9, 0xC9, "leave");
  Fill(t, 0xCA, 0xCB, "ret"); Fill(t, 0xCC, 0xCC, "int     3"); Fill(t, 0xCD, 0xCD, "int"); Fill(t, 0xCE, 0xCE, "into");
  Fill(t, 0xCF, 0xCF, "iret");
  Fill(t, 0xD0, 0xD3, "rol|ror|rcl|rcr|shl|shr|sal|sar"); Fill(t, 0xD4, 0xD4, "aam"); Fill(t, 0xD5, 0xD5, "aad");
  Fill(t, 0xD6, 0xD6, "salc"); Fill(t, 0xD7, 0xD7, "xlat");
  // The x87 lists have more than eight items: the first eight are memory forms, the rest register
  // forms, both ordered by reg field. The leading f is left out and added by InstructionMnemonic.
  Fill(t, 0xD8, 0xD8, "add|mul|com|comp|sub|subr|div|divr|add|mul|com|comp|subr|sub|divr|div");
  // Where a register form has no st(i) operand, rm picks the name inside the item. D9 E8 has reg 5
  // and rm 0: item 5 + 9 = 14 is the one beginning with ld1, and its first entry gives fld1. The
  // empty dash places in chs-abs---tst-xam keep tst at rm 4.
  Fill(t, 0xD9, 0xD9, "ld||st|stp|ldenv|ldcw|nstenv|nstcw|ld|xch|nop|stp1|chs-abs---tst-xam|ld1-ldl2t-ldl2e-ldpi-ldlg2-ldln2-ldz|2xm1-yl2x-ptan-patan-xtract-prem1-decstp-incstp|prem-yl2xp1-sqrt-sincos-rndint-scale-sin-cos");
  // The empty item before ucompp stands for reg 4. Without it ucompp would move from reg 5 to reg
  // 4 and name the wrong encoding.
  Fill(t, 0xDA, 0xDA, "iadd|imul|icom|icomp|isub|isubr|idiv|idivr|cmovb|cmove|cmovbe|cmovu||ucompp");
  Fill(t, 0xDB, 0xDB, "ild|isttp|ist|istp||ld||stp|cmovnb|cmovne|cmovnbe|cmovnu|neni-ndisi-nclex-ninit-nsetpm|ucomi|comi");
  Fill(t, 0xDC, 0xDC, "add|mul|com|comp|sub|subr|div|divr|add|mul|com|comp|subr|sub|divr|div");
  Fill(t, 0xDD, 0xDD, "ld|isttp|st|stp|rstor||nsave|nstsw|free|xch4|st|stp|ucom|ucomp");
  Fill(t, 0xDE, 0xDE, "iadd|imul|icom|icomp|isub|isubr|idiv|idivr|addp|mulp|comp5|compp|subrp|subp|divrp|divp");
  // The two spaces before ax make the name eight characters wide once the f is added, so ax lands
  // in the operand column. The group table gives that form the flag word 0, so no further operand
  // follows.
  Fill(t, 0xDF, 0xDF, "ild|isttp|ist|istp|bld|ild|bstp|istp|freep|xch7|stp8|stp9|nstsw  ax|ucomip|comip");
  Fill(t, 0xE0, 0xE0, "loopne"); Fill(t, 0xE1, 0xE1, "loope"); Fill(t, 0xE2, 0xE2, "loop"); Fill(t, 0xE3, 0xE3, "jecxz");
  Fill(t, 0xE4, 0xE5, "in"); Fill(t, 0xE6, 0xE7, "out"); Fill(t, 0xE8, 0xE8, "call"); Fill(t, 0xE9, 0xEB, "jmp");
  Fill(t, 0xEC, 0xED, "in"); Fill(t, 0xEE, 0xEF, "out");
  Fill(t, 0xF1, 0xF1, "int01"); Fill(t, 0xF4, 0xF4, "hlt"); Fill(t, 0xF5, 0xF5, "cmc");
  Fill(t, 0xF6, 0xF7, "test||not|neg|mul|imul|div|idiv");
  Fill(t, 0xF8, 0xF8, "clc"); Fill(t, 0xF9, 0xF9, "stc"); Fill(t, 0xFA, 0xFA, "cli"); Fill(t, 0xFB, 0xFB, "sti");
  // FE and FF share a list that ends at reg 6. Reg 7 asks for an eighth item, finds none and
  // leaves the text empty.
  Fill(t, 0xFC, 0xFC, "cld"); Fill(t, 0xFD, 0xFD, "std"); Fill(t, 0xFE, 0xFF, "inc|dec|call|call|jmp|jmp|push");
  return t;
}

// 0F 0F keeps pattern 0: its name depends on the suffix byte, and InstructionMnemonic asks
// ThreeDNowName before it looks at the number. Other slots left at 0, such as 0x0A and 0xFF, have
// fInvalid as their flag word.
consteval std::array<uint8_t, 256> MakeTwoByteIndex() {
  std::array<uint8_t, 256> t{};
  Fill(t, 0x00, 0x00, "sldt|str|lldt|ltr|verr|verw"); Fill(t, 0x01, 0x01, "sgdt|sidt|lgdt|lidt|smsw||lmsw|invlpg");
  Fill(t, 0x02, 0x02, "lar"); Fill(t, 0x03, 0x03, "lsl"); Fill(t, 0x05, 0x05, "syscall"); Fill(t, 0x06, 0x06, "clts");
  Fill(t, 0x07, 0x07, "sysret"); Fill(t, 0x08, 0x08, "invd"); Fill(t, 0x09, 0x09, "wbinvd");
  Fill(t, 0x0D, 0x0D, "prefetch|prefetchw"); Fill(t, 0x0E, 0x0E, "femms");
  // The 66 place of the first text is empty and falls back to the first form, so 66 0F 10 becomes
  // movupd through its S. F2 and F3 take movPS, whose P turns into s, giving movsd and movss.
  Fill(t, 0x10, 0x11, "movuPS//movPS/movPS"); Fill(t, 0x12, 0x12, "movhlPS:movlPS/movlPS/movddup/movsldup");
  Fill(t, 0x13, 0x13, "movlPS"); Fill(t, 0x14, 0x14, "unpcklPS"); Fill(t, 0x15, 0x15, "unpckhPS");
  Fill(t, 0x16, 0x16, "movlhPS:movhPS/movhPS/movlhPS:movhPS/movshdup"); Fill(t, 0x17, 0x17, "movhPS");
  Fill(t, 0x18, 0x18, "prefetchnta|prefetcht0|prefetcht1|prefetcht2|prefetcht3"); Fill(t, 0x1F, 0x1F, "nop");
  // One text for 0F 2A covers four names through its capitals: cvtpi2ps without a prefix, cvtpi2pd
  // with 66, cvtsi2ss with F3 and cvtsi2sd with F2.
  Fill(t, 0x20, 0x23, "mov"); Fill(t, 0x28, 0x29, "movaPS"); Fill(t, 0x2A, 0x2A, "cvtPi2PS"); Fill(t, 0x2B, 0x2B, "movntPS");
  Fill(t, 0x2C, 0x2C, "cvttPS2Pi"); Fill(t, 0x2D, 0x2D, "cvtPS2Pi"); Fill(t, 0x2E, 0x2E, "ucomisS"); Fill(t, 0x2F, 0x2F, "comisS");
  Fill(t, 0x30, 0x30, "wrmsr"); Fill(t, 0x31, 0x31, "rdtsc"); Fill(t, 0x32, 0x32, "rdmsr"); Fill(t, 0x33, 0x33, "rdpmc");
  Fill(t, 0x34, 0x34, "sysenter"); Fill(t, 0x35, 0x35, "sysexit");
  Fill(t, 0x40, 0x4F, "cmov%cc");
  Fill(t, 0x50, 0x50, "movmskPS"); Fill(t, 0x51, 0x51, "sqrtPS"); Fill(t, 0x52, 0x52, "rsqrtPS"); Fill(t, 0x53, 0x53, "rcpPS");
  Fill(t, 0x54, 0x54, "andPS"); Fill(t, 0x55, 0x55, "andnPS"); Fill(t, 0x56, 0x56, "orPS"); Fill(t, 0x57, 0x57, "xorPS");
  // Only three forms are listed for 0F 5A. F3 asks for a fourth, finds none and returns to the
  // first, where each P becomes s and the fixed lower-case letters give cvtss2sd. F2 takes the
  // third form and gives cvtsd2ss.
  Fill(t, 0x58, 0x58, "addPS"); Fill(t, 0x59, 0x59, "mulPS"); Fill(t, 0x5A, 0x5A, "cvtPs2Pd/cvtPd2Ps/cvtPd2Ps");
  Fill(t, 0x5B, 0x5B, "cvtdq2ps/cvtps2dq//cvttps2dq"); Fill(t, 0x5C, 0x5C, "subPS"); Fill(t, 0x5D, 0x5D, "minPS");
  Fill(t, 0x5E, 0x5E, "divPS"); Fill(t, 0x5F, 0x5F, "maxPS");
  constexpr const char* k60[] = {"punpcklbw", "punpcklwd", "punpckldq", "packsswb", "pcmpgtb", "pcmpgtw", "pcmpgtd",
                                 "packuswb", "punpckhbw", "punpckhwd", "punpckhdq", "packssdw", "punpcklqdq",
                                 "punpckhqdq", "movd", "movq/movdqa//movdqu"};
  // The array is in opcode order from 0x60, so swapping two entries would mislabel both opcodes
  // without a build error; P notices misspellings only.
  for (int i = 0; i < 16; ++i) t[0x60 + i] = P(k60[i]);
  Fill(t, 0x70, 0x70, "pshufw/pshufd/pshuflw/pshufhw"); Fill(t, 0x71, 0x71, "||psrlw||psraw||psllw");
  // Eight items or fewer are indexed by reg alone: 0F 73 with reg 3 takes item 4, psrldq, and with
  // reg 7 item 8, pslldq.
  Fill(t, 0x72, 0x72, "||psrld||psrad||pslld"); Fill(t, 0x73, 0x73, "||psrlq|psrldq|||psllq|pslldq");
  Fill(t, 0x74, 0x74, "pcmpeqb"); Fill(t, 0x75, 0x75, "pcmpeqw"); Fill(t, 0x76, 0x76, "pcmpeqd"); Fill(t, 0x77, 0x77, "emms");
  // F3 alone changes the name of 0F 7E; 66 meets an empty place and stays movd. The REX.W name is
  // not in the pattern, as InstructionMnemonic returns it beforehand.
  Fill(t, 0x7C, 0x7C, "haddpd"); Fill(t, 0x7D, 0x7D, "hsubpd"); Fill(t, 0x7E, 0x7E, "movd///movq");
  Fill(t, 0x7F, 0x7F, "movq/movdqa//movdqu");
  // The low four opcode bits select the condition: 0F 84 gives 4, and the fifth entry of
  // ConditionCodeNames is z, so the text becomes jz.
  Fill(t, 0x80, 0x8F, "j%cc"); Fill(t, 0x90, 0x9F, "set%cc");
  Fill(t, 0xA0, 0xA0, "push    %seg"); Fill(t, 0xA1, 0xA1, "pop     %seg"); Fill(t, 0xA2, 0xA2, "cpuid");
  Fill(t, 0xA3, 0xA3, "bt"); Fill(t, 0xA4, 0xA5, "shld"); Fill(t, 0xA8, 0xA8, "push    %seg"); Fill(t, 0xA9, 0xA9, "pop     %seg");
  Fill(t, 0xAA, 0xAA, "rsm"); Fill(t, 0xAB, 0xAB, "bts"); Fill(t, 0xAC, 0xAD, "shrd");
  // With reg 7, 0F AE takes the item sfence:clflush, which is sfence as a register form and
  // clflush with a memory operand. The bars have to be resolved before the colon, or the colon
  // would split the whole list.
  Fill(t, 0xAE, 0xAE, "fxsave|fxrstor|ldmxcsr|stmxcsr||lfence|mfence|sfence:clflush"); Fill(t, 0xAF, 0xAF, "imul");
  Fill(t, 0xB0, 0xB1, "cmpxchg"); Fill(t, 0xB2, 0xB2, "lss"); Fill(t, 0xB3, 0xB3, "btr"); Fill(t, 0xB4, 0xB4, "lfs");
  Fill(t, 0xB5, 0xB5, "lgs"); Fill(t, 0xB6, 0xB7, "movzx"); Fill(t, 0xBA, 0xBA, "||||bt|bts|btr|btc");
  Fill(t, 0xBB, 0xBB, "btc"); Fill(t, 0xBC, 0xBC, "bsf"); Fill(t, 0xBD, 0xBD, "bsr"); Fill(t, 0xBE, 0xBF, "movsx");
  Fill(t, 0xC0, 0xC1, "xadd"); Fill(t, 0xC2, 0xC2, "cmpPS"); Fill(t, 0xC3, 0xC3, "movnti"); Fill(t, 0xC4, 0xC4, "pinsrw");
  Fill(t, 0xC5, 0xC5, "pextrw"); Fill(t, 0xC6, 0xC6, "shufPS"); Fill(t, 0xC7, 0xC7, "cmpxchg8b"); Fill(t, 0xC8, 0xCF, "bswap");
  constexpr const char* kD0[] = {"addsubpd", "psrlw", "psrld", "psrlq", "paddq", "pmullw", "movq//movdq2q/movq2dq",
                                 "pmovmskb", "psubusb", "psubusw", "pminub", "pand", "paddusb", "paddusw", "pmaxub",
                                 "pandn", "pavgb", "psraw", "psrad", "pavgw", "pmulhuw", "pmulhw",
                                 "cvttpd2dq//cvtpd2dq/cvtdq2pd", "movntq/movntdq", "psubsb", "psubsw", "pminsw", "por",
                                 "paddsb", "paddsw", "pmaxsw", "pxor", "lddqu", "psllw", "pslld", "psllq", "pmuludq",
                                 "pmaddwd", "psadbw", "maskmovq/maskmovdqu", "psubb", "psubw", "psubd", "psubq", "paddb",
                                 "paddw", "paddd"};
  // The 47 names fill 0xD0 to 0xFE, and 0xFF stays 0 in line with its 0xFFFF flag word. The count
  // is written out, so it has to follow the array when names are added.
  for (int i = 0; i < 47; ++i) t[0xD0 + i] = P(kD0[i]);
  return t;
}

}  // namespace

// The builders are consteval, so both index arrays are constant data, in place before any run-time
// initialiser could read them.
const std::array<uint8_t, 256> OneByteMnemonicIndex = MakeOneByteIndex();
const std::array<uint8_t, 256> TwoByteMnemonicIndex = MakeTwoByteIndex();

// A 3DNow! instruction is 0F 0F, the operands and then this byte, which acts as the real opcode.
// The returned view points at a literal and needs no owner; the empty one leaves the instruction
// without a name.
std::string_view ThreeDNowName(uint8_t suffix) {
  switch (suffix) {
    case 0x0C: return "pi2fw";
    case 0x0D: return "pi2fd";
    case 0x1C: return "pf2iw";
    case 0x1D: return "pf2id";
    case 0x8A: return "pfnacc";
    case 0x8E: return "pfpnacc";
    case 0x90: return "pfcmpge";
    case 0x94: return "pfmin";
    case 0x96: return "pfrcp";
    case 0x97: return "pfrsqrt";
    case 0x9A: return "pfsub";
    case 0x9E: return "pfadd";
    case 0xA0: return "pfcmpgt";
    case 0xA4: return "pfmax";
    case 0xA6: return "pfrcpit1";
    case 0xA7: return "pfrsqit1";
    case 0xAA: return "pfsubr";
    case 0xAE: return "pfacc";
    case 0xB0: return "pfcmpeq";
    case 0xB4: return "pfmul";
    case 0xB6: return "pfrcpit2";
    case 0xB7: return "pmulhrw";
    case 0xBB: return "pswapd";
    case 0xBF: return "pavgusb";
    default: return {};
  }
}

}  // namespace qix::disasm
