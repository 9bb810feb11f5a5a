// The instruction decoder: prefixes, opcode maps, ModRM and LXB (SIB), displacement, immediate,
// validity, branch targets and register tracking, for IA-32 and x86-64 code.

#include <unistd.h>

#include <cstring>

#include "lib/crashreport/qixDisAsm.h"
#include "lib/crashreport/qixDisAsmTables.h"

namespace qix {

using namespace disasm;

namespace {

// The bytes of one instruction: at most 15 count, the 16th only shows that a prefix run is too
// long.
struct TCodeBytes {
  uint8_t b[16] = {};
  // How many bytes of b are valid, counted from the front. Next and Peek refuse positions from
  // here on, so the zeros behind it are not taken for code.
  size_t avail = 0;
};

// Copies what can be read of the 16 bytes at code; the rest of the page first, so that code
// ending just before an unreadable page still decodes.
void ReadCodeBytes(uintptr_t code, TCodeBytes& out) {
  // The page size is asked for once, at the first call. It must be a power of two for the mask in
  // the next line. For an address 6 bytes before a page end, toPageEnd is 6, so 6 bytes are read
  // first and the other 10 come from the next page.
  static const uintptr_t pageSize = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t toPageEnd = pageSize - (code & (pageSize - 1));
  const size_t first = toPageEnd < 16 ? size_t(toPageEnd) : 16;
  if (!GuardedRead(reinterpret_cast<const void*>(code), out.b, first)) return;
  out.avail = first;
  // When the next page cannot be read, avail stays at the first part. An instruction that ends
  // within that part still decodes, and a longer one stops at the page border.
  if (first < 16 && GuardedRead(reinterpret_cast<const void*>(code + first), out.b + first, 16 - first))
    out.avail = 16;
}

bool ReadPointer(uintptr_t address, size_t size, uintptr_t& value, const TDATryRead* snapshot) {
  // v starts at zero because a read of 4 bytes fills only its low half on this little-endian
  // processor, which gives a zero-extended address. On failure `value` is left as it was.
  uint64_t v = 0;
  if (address == 0 || !GuardedRead(reinterpret_cast<const void*>(address), &v, size, snapshot)) return false;
  value = uintptr_t(v);
  return true;
}

// The value a known register entry stands for.
bool RegisterValue(const TRegisterEntry& e, uintptr_t& value, const TDATryRead* snapshot) {
  // Turns an entry into a number according to its size: 0 takes the computed value, the other
  // sizes read the field in memory now, not when it was recorded. A field of FF FF FF FF gives
  // 0xFFFFFFFF for size 4 and 0xFFFFFFFFFFFFFFFF for size -4.
  if (!e.Known()) return false;
  if (e.size == 0) {
    value = e.value;
    return true;
  }
  if (e.size == 8) return ReadPointer(e.field, 8, value, snapshot);
  uint32_t v32 = 0;
  if (!GuardedRead(reinterpret_cast<const void*>(e.field), &v32, 4, snapshot)) return false;
  value = e.size < 0 ? uintptr_t(int64_t(int32_t(v32))) : uintptr_t(v32);
  return true;
}

// Decodes one instruction per object; Run is the entry and pos_ the cursor that all reading steps
// share through Next. The order matters: prefixes set the REX bits that ReadModRm merges into
// register numbers, the ModRM byte can change the flags that size the immediate, and the branch
// target needs the address after the immediate. The bytes, the record and the detail are held by
// reference and must outlive the object.
class TDecoder {
 public:
  TDecoder(const TCodeBytes& bytes, uintptr_t address, TDisAsmMode mode, TRegisterState* regs, bool useRegTargets,
           const TDATryRead* snapshot, bool memoryReads, TDecodedInstruction& ins, TInstructionDetail& d)
      : c_(bytes), addr_(address), regs_(regs), useRegTargets_(useRegTargets), snap_(snapshot),
        memoryReads_(memoryReads), ins_(ins), d_(d) {
    // The caller may pass a detail used for an earlier instruction, and the steps below set only
    // the fields that apply, so old values must go first.
    d_ = TInstructionDetail{};
    d_.mode = mode;
  }

  void Run();

 private:
  bool x64() const { return d_.mode == dmX64; }
  // The next byte; false at the end of what could be read or beyond 15 bytes.
  bool Next(uint8_t& v) {
    if (pos_ >= c_.avail || pos_ >= size_t(MaxInstructionLength)) {
      // Set only when a byte beyond the limit is really there: with 16 bytes available and 15
      // consumed the instruction is too long, with 15 available the code merely ran out.
      tooLong_ = pos_ >= size_t(MaxInstructionLength) && pos_ < c_.avail;
      return false;
    }
    v = c_.b[pos_++];
    return true;
  }
  // Looks ahead without consuming. It does not apply the 15-byte limit, since the following Next
  // does.
  bool Peek(uint8_t& v) const {
    if (pos_ >= c_.avail) return false;
    v = c_.b[pos_];
    return true;
  }
  void Stop() {  // a byte could not be read: not decoded, next address at that byte
    ins_.Decoded = false;
    ins_.NextAddr = addr_ + pos_;
  }
  bool ReadModRm();
  bool ReadVex(uint8_t first);
  void AdjustForMode();
  int ImmediateSize() const;
  bool Valid() const;
  void DetectTarget();
  void Track();
  // Forgets a register. It accepts a missing state and the number -1 (no register), so callers
  // need not test for either.
  void Unknown(int n) {
    if (regs_ && n >= 0 && n < 16) regs_->r[n] = TRegisterEntry{};
  }
  // A register named by a byte operand: without REX, 4 to 7 are ah to bh, parts of eax to ebx.
  void UnknownByteReg(int n) { Unknown((d_.rex == 0 && n >= 4 && n < 8) ? n - 4 : n); }
  bool ByteOperands() const { return (d_.flags & fModRmKind) == 0x10 || (d_.flags & fRegKind) == 1; }
  // Takes bytes from immPos_ on, little-endian and zero-extended. `size` must not exceed 8, and
  // Run calls it after Next has accepted that many bytes.
  uintptr_t Immediate(int size) const {
    uint64_t v = 0;
    std::memcpy(&v, c_.b + immPos_, size_t(size));
    return uintptr_t(v);
  }

  const TCodeBytes& c_;
  uintptr_t addr_;
  TRegisterState* regs_;
  bool useRegTargets_;
  const TDATryRead* snap_;
  // False for DecodeBuffer: an indirect branch is then still flagged as call or jump, but its
  // target stays 0.
  bool memoryReads_;
  TDecodedInstruction& ins_;
  TInstructionDetail& d_;
  size_t pos_ = 0;
  size_t immPos_ = 0;
  bool tooLong_ = false;
  // Notes a forbidden encoding while reading goes on, so that NextAddr still lies behind the whole
  // instruction. Valid turns it into a refusal at the end.
  bool invalid_ = false;
  uint8_t vexMap_ = 0;
};

// Reads ModRM, SIB and displacement in their order in the code. For 44 24 08, ModRM 44 has mod 1
// and rm 4, so SIB 24 follows with base 4 and no index, then the displacement 8: the operand is
// [rsp+8] in x86-64 mode and [esp+8] in IA-32 mode.
bool TDecoder::ReadModRm() {
  uint8_t m;
  if (!Next(m)) return false;
  d_.hasModRm = true;
  d_.modRm = m;
  ins_.ModRmByte = m;
  const int mod = m >> 6, reg = (m >> 3) & 7, rm = m & 7;
  // REX.R is bit 2 of the prefix; shifted by one it becomes bit 3 of the register number, so 0 to
  // 15 can result.
  d_.regField = int8_t(reg | ((d_.rex & 4) << 1));
  d_.memForm = mod != 3;
  if (!d_.memForm) {
    d_.rmReg = int8_t(rm | ((d_.rex & 1) << 3));
    ins_.DispAddr = addr_ + pos_;
    d_.dispAddr = ins_.DispAddr;
    return true;
  }
  const bool addr16 = !x64() && d_.addrSizePrefix;
  int dispSize = mod == 1 ? 1 : mod == 2 ? (addr16 ? 2 : 4) : 0;
  if (addr16) {
    // 16-bit addressing has no SIB byte: rm 0 to 3 pair bx or bp with si (even rm) or di (odd rm),
    // and the higher values name a single register.
    if (rm <= 3) {
      d_.indexReg = int8_t((rm & 1) ? 7 : 6);
      d_.scale = 1;
    }
    static constexpr int8_t kBase16[8] = {3, 3, 5, 5, 6, 7, 5, 3};
    d_.rmReg = kBase16[rm];
    // Where [bp] without displacement would stand, the encoding means a bare 16-bit address.
    if (mod == 0 && rm == 6) {
      d_.rmReg = -1;
      dispSize = 2;
    }
  } else if (rm == 4) {
    uint8_t sib;
    if (!Next(sib)) return false;
    const int base = sib & 7;
    const int index = ((sib >> 3) & 7) | ((d_.rex & 2) << 2);
    // Index 4 means no index, but it is tested after REX.X has been merged in, so r12 (number 12)
    // remains usable as an index.
    if (index != 4) {
      d_.indexReg = int8_t(index);
      d_.scale = uint8_t(1u << (sib >> 6));
    }
    // Base 5 with mod 0 stands for no base and a 4-byte displacement. The low three bits alone
    // decide this, so it holds for r13 too.
    if (mod == 0 && base == 5) {
      d_.rmReg = -1;
      dispSize = 4;
    } else {
      d_.rmReg = int8_t(base | ((d_.rex & 1) << 3));
    }
  } else if (mod == 0 && rm == 5) {
    d_.rmReg = -1;
    dispSize = 4;
    // The same encoding is an absolute address in IA-32 mode and relative to the next instruction
    // in x86-64 mode. The final address can be formed only after the immediate has been read,
    // since that moves NextAddr.
    d_.ripRelative = x64();
  } else {
    d_.rmReg = int8_t(rm | ((d_.rex & 1) << 3));
  }
  ins_.DispAddr = addr_ + pos_;
  d_.dispAddr = ins_.DispAddr;
  d_.dispSize = uint8_t(dispSize);
  uint32_t u = 0;
  for (int i = 0; i < dispSize; ++i) {
    uint8_t v;
    if (!Next(v)) return false;
    u |= uint32_t(v) << (8 * i);
  }
  d_.dispUnsigned = u;
  ins_.DispValue = u;
  // Sign-extended by size, while DispValue keeps the plain bytes: a displacement byte F8 gives
  // disp -8 and DispValue 0xF8.
  d_.disp = dispSize == 1 ? int8_t(u) : dispSize == 2 ? int16_t(u) : int32_t(u);
  return true;
}

// VEX (C4, C5) and EVEX (62) in x86-64 mode: decoded to their length; the text names them only.
bool TDecoder::ReadVex(uint8_t first) {
  uint8_t p0, p1 = 0, p2 = 0;
  if (!Next(p0)) return false;
  d_.vex = true;
  // VEX and EVEX carry these prefixes in fields of their own, so the processor refuses them in
  // front. The rest is read all the same, to find the length.
  if (d_.opSizePrefix || d_.rep || d_.repne || d_.lock || d_.rex) invalid_ = true;
  uint8_t rex = 0;
  if (first == 0xC5) {
    vexMap_ = 1;
    // The prefix stores the register extension bits inverted; they are turned back into REX layout
    // here so that ReadModRm can use them unchanged. The two-byte form has R alone: a set top bit
    // means no extension.
    rex = uint8_t((p0 & 0x80) ? 0 : 4);
    d_.vexV = uint8_t((~p0 >> 3) & 15);
  } else if (first == 0xC4) {
    if (!Next(p1)) return false;
    vexMap_ = p0 & 0x1F;
    // The inverted top three bits land on REX.R, REX.X and REX.B, and the top bit of the next byte
    // on REX.W. For p0 = E2 the three bits are set, so no extension results, and the low five bits
    // select map 2.
    rex = uint8_t(((~p0 >> 5) & 7) | ((p1 & 0x80) ? 8 : 0));
    d_.vexV = uint8_t((~p1 >> 3) & 15);
  } else {
    if (!Next(p1) || !Next(p2)) return false;
    vexMap_ = p0 & 7;
    if ((p0 & 8) || !(p1 & 4)) invalid_ = true;
    rex = uint8_t(((~p0 >> 5) & 7) | ((p1 & 0x80) ? 8 : 0));
    d_.vexV = uint8_t((~p1 >> 3) & 15);
  }
  if (vexMap_ < 1 || vexMap_ > 3) invalid_ = true;
  d_.rex = uint8_t(0x40 | rex);
  uint8_t op;
  if (!Next(op)) return false;
  d_.opcode = op;
  d_.map = vexMap_;
  d_.name = first == 0x62 ? "(evex)" : "(vex)";
  ins_.OpcodeValue = uint16_t(vexMap_ == 1 ? 0x0F00 + op : vexMap_ == 2 ? 0x0F38 : 0x0F3A);
  // Opcode 77 of this map has no ModRM byte, so it must return before ReadModRm would take the
  // first byte of the next instruction.
  if (vexMap_ == 1 && op == 0x77 && first != 0x62) {  // vzeroupper, vzeroall
    d_.flags = 0;
    d_.name = p0 & 4 ? "vzeroall" : "vzeroupper";
    return true;
  }
  // Every opcode of map 3 carries one immediate byte, in map 1 just these few do. The 0x0400 flag
  // below makes ImmediateSize count it.
  const bool imm8 = vexMap_ == 3 || (vexMap_ == 1 && ((op >= 0x70 && op <= 0x73) || op == 0xC2 || (op >= 0xC4 && op <= 0xC6)));
  d_.flags = uint16_t(0x003F | (imm8 ? 0x0400 : 0));
  return ReadModRm();
}

// The x86-64 view of the maps: opcodes that are gone or changed, and the rows that later
// processors filled.
void TDecoder::AdjustForMode() {
  // Must run between the table lookup and the ModRM byte, because the flags it replaces decide
  // whether a ModRM byte is read at all.
  if (!x64()) return;
  const uint8_t op = d_.opcode;
  if (d_.map == 0) {
    switch (op) {
      case 0x06: case 0x07: case 0x0E: case 0x16: case 0x17: case 0x1E: case 0x1F: case 0x27: case 0x2F:
      case 0x37: case 0x3F: case 0x60: case 0x61: case 0x82: case 0x9A: case 0xCE: case 0xD4: case 0xD5:
      case 0xD6: case 0xEA:
        d_.flags = fInvalid;
        break;
      case 0x63:
        d_.flags = 0x2064;
        d_.name = "movsxd";
        break;
      default: break;
    }
    return;
  }
  if (d_.map != 1) return;
  switch (op) {
    case 0x0B: d_.flags = 0; d_.name = "ud2"; break;
    case 0x0D: d_.flags = 0x0110; break;
    case 0x19: case 0x1A: case 0x1B: case 0x1C: case 0x1D: case 0x1E:
      d_.flags = 0x01A0;
      d_.name = "nop";
      break;
    // Without F3 the flags stay as the table has them and Valid refuses the opcode.
    case 0xB8:
      if (d_.rep) {
        d_.flags = 0x20E4;
        d_.name = "popcnt";
      }
      break;
    case 0xBC: if (d_.rep) d_.name = "tzcnt"; break;
    case 0xBD: if (d_.rep) d_.name = "lzcnt"; break;
    default: break;
  }
}

int TDecoder::ImmediateSize() const {
  switch (d_.flags & fImmSize) {
    case 0x400: return 1;
    case 0x800: return 2;
    // An operand size of 8 also gives 4 bytes, which the processor sign-extends. The one form with
    // a full 8-byte immediate is handled in Run.
    case 0xC00: return d_.opSize == 2 ? 2 : 4;
    default: break;
  }
  if (d_.map != 0 || d_.vex) return 0;
  const uint8_t op = d_.opcode;
  // A far pointer: an offset of the operand size followed by a 2-byte selector, so 6 bytes, or 4
  // with the 66 prefix.
  if (op == 0x9A || op == 0xEA) return (d_.opSize == 2 ? 2 : 4) + 2;
  // These moves hold an absolute address in the instruction, so the address size sets the length
  // and the operand size does not.
  if (op >= 0xA0 && op <= 0xA3) return x64() ? (d_.addrSizePrefix ? 4 : 8) : (d_.addrSizePrefix ? 2 : 4);
  // enter takes a 2-byte frame size and a 1-byte nesting level.
  if (op == 0xC8) return 3;
  return 0;
}

// Refuses combinations that depend on the ModRM byte or the prefixes. It needs the flags after the
// group lookup and, for 3DNow!, the suffix byte, so it runs after the immediate.
bool TDecoder::Valid() const {
  if (invalid_ || d_.flags == fInvalid) return false;
  if (d_.vex) return true;
  const bool mem = d_.memForm;
  const int reg = (d_.modRm >> 3) & 7;
  const uint8_t m = d_.modRm;
  if (d_.map == 0) {
    switch (d_.opcode) {
      case 0x62: case 0x8D: case 0xC4: case 0xC5: return mem;
      case 0x8C: case 0x8E: return reg < 6;
      case 0x8F: return reg == 0;
      case 0xD9: return mem || !((m >= 0xD1 && m <= 0xD7) || m == 0xE2 || m == 0xE3 || m == 0xE6 || m == 0xE7 || m == 0xEF);
      case 0xDA: return mem || !(m == 0xE8 || (m >= 0xEA && m <= 0xEF));
      case 0xDB: return mem || !(m >= 0xE5 && m <= 0xE7);
      case 0xDF: return mem || !(m >= 0xE1 && m <= 0xE7);
      case 0xFE: return reg <= 1;
      // /7 is undefined, and the far forms /3 and /5 take their pointer from memory, so a register
      // operand is refused there.
      case 0xFF: return reg < 7 && (mem || (reg != 3 && reg != 5));
      default: return true;
    }
  }
  if (d_.map != 1) return true;
  const bool p66 = d_.opSizePrefix, f2 = d_.repne, f3 = d_.rep;
  switch (d_.opcode) {
    case 0x00: return reg < 6;
    case 0x01: return x64() ? (mem ? reg != 5 : true) : (reg != 5 && (reg > 3 || mem));
    case 0x0D: return x64() || (mem && reg <= 1);
    case 0x0F: return !ThreeDNowName(d_.suffix).empty();
    case 0x18: return x64() || (mem && reg <= 3);
    case 0x20: case 0x21: case 0x22: case 0x23: return !mem;
    case 0x6C: case 0x6D: return p66;
    case 0x71: case 0x72: return !mem && (reg == 2 || reg == 4 || reg == 6);
    case 0x73: return !mem && (reg == 2 || reg == 3 || reg == 6 || reg == 7);
    case 0x7C: case 0x7D: case 0xD0: return p66 || f2;
    case 0xAE:
      if (x64()) return mem || reg >= 5 || f3;
      return reg == 7 || (reg <= 3 && mem) || ((reg == 5 || reg == 6) && !mem);
    case 0xB2: case 0xB4: case 0xB5: case 0xC3: return mem;
    case 0xC7: return x64() ? (reg != 0 && (mem || reg >= 6)) : mem;
    case 0xB8: return f3;
    case 0xBA: return reg > 3;
    case 0xD6: case 0xE6: return p66 || f2 || f3;
    case 0xF0: return f2;
    default: return true;
  }
}

// Fills the branch part of the record. NextAddr must be set and Decoded must already be true, as
// the indirect cases below can take Decoded back.
void TDecoder::DetectTarget() {
  const uint16_t f = d_.flags;
  const uint8_t op = d_.opcode;
  const size_t ptrSize = x64() ? 8 : 4;
  if (f & fRelative) {
    ins_.RelativeTarget = true;
    ins_.TargetFieldAddr = d_.immAddr;
    // Counted from the end of the instruction: E8 10 00 00 00 at 0x1000 ends at 0x1005 and so
    // calls 0x1015.
    ins_.TargetAddr = ins_.NextAddr + uintptr_t(d_.imm);
    ins_.TargetFieldSize = d_.immSize;
    // The loop instructions and jecxz exist with a 1-byte displacement only, so they are not
    // offered for retargeting.
    ins_.Retargetable = !(d_.map == 0 && op >= 0xE0 && op <= 0xE3);
    if (d_.map == 0 && op == 0xE8)
      ins_.IsCall = true;
    else
      ins_.IsJump = true;
    return;
  }
  if (d_.map == 0 && op == 0xFF) {
    // Of this group, /2 and /3 are calls and /4 and /5 are jumps; the others do not branch.
    const int reg = (d_.modRm >> 3) & 7;
    if (reg < 2 || reg > 5) return;
    (reg <= 3 ? ins_.IsCall : ins_.IsJump) = true;
    const bool absoluteCell = d_.memForm && d_.rmReg < 0 && d_.indexReg < 0 && d_.dispSize == 4;
    if (absoluteCell) {
      // FF 25 with displacement 0x10 at 0x2000 is 6 bytes long, so in x86-64 mode the cell is
      // 0x2016. Without RIP the displacement is sign-extended in x86-64 mode and zero-extended in
      // IA-32 mode.
      const uintptr_t cell = d_.ripRelative ? ins_.NextAddr + uintptr_t(d_.disp)
                             : x64()       ? uintptr_t(d_.disp)
                                           : uintptr_t(d_.dispUnsigned);
      ins_.TargetCellAddr = ins_.DispAddr;
      ins_.TargetFieldSize = 4;
      ins_.Retargetable = true;
      // With a segment prefix the cell lies relative to a base that is not known here, so the
      // target stays 0 and the instruction still counts as decoded.
      if (d_.segment == 0 && memoryReads_) {
        uintptr_t t = 0;
        // An unreadable cell makes the whole instruction not decoded, although its length is
        // known: NextAddr stays valid and IsCall or IsJump stays set.
        ins_.Decoded = ReadPointer(cell, ptrSize, t, snap_);
        ins_.TargetAddr = ins_.Decoded ? t : 0;
      }
      return;
    }
    // A register serves only when it is the whole operand; an index or a displacement would need
    // arithmetic on the entry that is not done here.
    if (!useRegTargets_ || !regs_ || !memoryReads_ || d_.rmReg < 0 || d_.indexReg >= 0 || d_.dispSize != 0) return;
    const TRegisterEntry& e = regs_->r[size_t(d_.rmReg)];
    if (!e.Known()) return;
    ins_.TargetFieldSize = e.size == 8 ? 8 : 4;
    uintptr_t value = 0;
    // With a memory operand the register holds the address of the cell, so two reads are needed:
    // the register's value, then the pointer stored there. The register form below takes the value
    // itself as the target.
    if (d_.memForm) {
      ins_.TargetCellAddr = e.field;
      if (d_.segment != 0) return;
      uintptr_t t = 0;
      ins_.Decoded = RegisterValue(e, value, snap_) && ReadPointer(value, ptrSize, t, snap_);
      ins_.TargetAddr = ins_.Decoded ? t : 0;
    } else {
      ins_.TargetFieldAddr = e.field;
      ins_.Decoded = RegisterValue(e, value, snap_);
      ins_.TargetAddr = ins_.Decoded ? value : 0;
    }
    return;
  }
  if (d_.map == 0 && op == 0x9A) ins_.IsCall = true;
  if (d_.map == 0 && op == 0xEA) ins_.IsJump = true;
}

// Updates the register state for the instruction's effect; regs_ must not be null. It first
// forgets what the flags say is written and then records new constants, so a load must come after
// the switch. When in doubt a register is forgotten: that loses a target, while a stale entry
// would give a wrong one.
void TDecoder::Track() {
  const uint16_t f = d_.flags;
  const bool mem = d_.memForm;
  const int reg = d_.regField, rm = d_.rmReg;
  const int low3 = (d_.opcode & 7) | ((d_.rex & 1) << 3);
  const bool bytes = ByteOperands();
  auto unknownRm = [&] {
    if (!mem && d_.hasModRm) bytes ? UnknownByteReg(rm) : Unknown(rm);
  };
  auto unknownReg = [&] { bytes ? UnknownByteReg(reg) : Unknown(reg); };
  // The operands of these maps are not told apart: even when the numbers name vector registers,
  // the general registers of the same numbers are forgotten.
  if (d_.vex || d_.map >= 2) {
    unknownReg();
    unknownRm();
    if (d_.vex) Unknown(d_.vexV);
    return;
  }
  switch (f & fEffect) {
    case 0x2000: unknownReg(); break;
    case 0x4000: unknownRm(); break;
    case 0x6000: bytes ? UnknownByteReg(low3) : Unknown(low3); break;
    case 0x8000: Unknown(0); break;
    case 0xA000: unknownRm(); unknownReg(); break;
    case 0xC000: Unknown(0); unknownRm(); break;
    case 0xE000: Unknown(0); Unknown(low3); break;
    default: break;
  }
  const uint8_t op = d_.opcode;
  const int r3 = (d_.modRm >> 3) & 7;
  const bool w = (d_.rex & 8) != 0;
  if (d_.map == 0) {
    if (op == 0x8B && !mem) {
      // The copied entry refers to the same field, so it stays usable when the source register is
      // overwritten later.
      const TRegisterEntry src = regs_->r[size_t(rm)];
      // A 32-bit copy in x86-64 mode keeps only a zero-extended 32-bit field.
      regs_->r[size_t(reg)] = (!x64() || w || src.size == 4) ? src : TRegisterEntry{};
    } else if (op >= 0xB8 && op <= 0xBF && !d_.opSizePrefix) {
      // Records where the immediate lies, not its value: for B8 78 56 34 12 at 0x1000 the field is
      // 0x1001 with size 4, and RegisterValue later reads 0x12345678 from there. With the 66
      // prefix only the low 16 bits are loaded, so nothing is recorded.
      regs_->r[size_t(low3)] = TRegisterEntry{d_.immAddr, 0, int8_t(d_.immSize == 8 ? 8 : 4)};
    } else if (op == 0xC7 && !mem && !d_.opSizePrefix) {
      // With REX.W the 4-byte immediate is sign-extended.
      regs_->r[size_t(rm)] = TRegisterEntry{d_.immAddr, 0, int8_t(w ? -4 : 4)};
    } else if (op == 0x8D && d_.ripRelative && w) {
      // No memory holds this sum, so the value itself is stored with size 0. The displacement's
      // address serves as a non-zero field, which makes the entry count as known.
      regs_->r[size_t(reg)] = TRegisterEntry{d_.dispAddr, ins_.NextAddr + uintptr_t(d_.disp), 0};
    } else if (op == 0x61) {
      regs_->Clear();
    } else if (op == 0x6C || op == 0x6D || op == 0xAA || op == 0xAB || op == 0xAE || op == 0xAF) {
      // String instructions advance esi, edi or both. The ecx of a repeated one was already
      // forgotten at the prefix in Run.
      Unknown(7);
    } else if (op == 0x6E || op == 0x6F || op == 0xAC || op == 0xAD) {
      Unknown(6);
    } else if (op >= 0xA4 && op <= 0xA7) {
      Unknown(6);
      Unknown(7);
    } else if (op >= 0x80 && op <= 0x83 && !mem && r3 != 7) {
      unknownRm();
    } else if (op == 0x99) {
      Unknown(2);
    } else if (op == 0xC8 || op == 0xC9) {
      Unknown(5);
    } else if (op >= 0xE0 && op <= 0xE2) {
      Unknown(1);
    } else if (op == 0xDF && d_.modRm == 0xE0) {
      Unknown(0);
    } else if (op == 0xF7 && r3 >= 4) {
      Unknown(2);
    } else if (op == 0xFF && !mem && r3 <= 1) {
      Unknown(rm);
    }
    return;
  }
  switch (op) {
    case 0x00: if (!mem && r3 <= 1) Unknown(rm); break;
    case 0x01:
      if (!mem && r3 == 4) Unknown(rm);
      if (!mem && x64()) {  // rdtscp, xgetbv, rdpkru and the other register rows
        Unknown(0);
        Unknown(1);
        Unknown(2);
      }
      break;
    // syscall overwrites rcx with the return address and r11 with the flags, and the result
    // arrives in rax.
    case 0x05: Unknown(0); Unknown(1); Unknown(11); break;
    // With F2 or F3 these conversions write a general register, without them an MMX register.
    case 0x2C: case 0x2D: if (d_.repne || d_.rep) Unknown(reg); break;
    case 0x31: case 0x32: case 0x33: Unknown(2); break;
    case 0xA2: Unknown(0); Unknown(1); Unknown(2); Unknown(3); break;
    case 0xC7: Unknown(2); if (!mem) Unknown(rm); break;
    // With F3 the rm operand is a vector register, so no general register changes.
    case 0x7E: case 0x7F: if (!d_.rep && !mem) Unknown(rm); break;
    // /4 is bt, which only tests; /5 to /7 also set, reset or complement the bit.
    case 0xBA: if (r3 >= 5 && !mem) Unknown(rm); break;
    case 0xAE: if (!mem) Unknown(rm); break;
    default: break;
  }
}

// Looks up the whole ModRM byte. Null means that the byte keeps its group meaning with a register
// operand, and Run then leaves name and flags alone.
const char* RegisterRowOf0F01(uint8_t aModRm) {
  switch (aModRm) {
    case 0xC1: return "vmcall";   case 0xC2: return "vmlaunch"; case 0xC3: return "vmresume";
    case 0xC4: return "vmxoff";   case 0xC8: return "monitor";  case 0xC9: return "mwait";
    case 0xCA: return "clac";     case 0xCB: return "stac";     case 0xD0: return "xgetbv";
    case 0xD1: return "xsetbv";   case 0xD4: return "vmfunc";   case 0xD5: return "xend";
    case 0xD6: return "xtest";    case 0xD8: return "vmrun";    case 0xD9: return "vmmcall";
    case 0xDA: return "vmload";   case 0xDB: return "vmsave";   case 0xDC: return "stgi";
    case 0xDD: return "clgi";     case 0xDE: return "skinit";   case 0xDF: return "invlpga";
    case 0xEE: return "rdpkru";   case 0xEF: return "wrpkru";   case 0xF8: return "swapgs";
    case 0xF9: return "rdtscp";   case 0xFA: return "monitorx"; case 0xFB: return "mwaitx";
    case 0xFC: return "clzero";
    default: return nullptr;
  }
}

void TDecoder::Run() {
  ins_ = TDecodedInstruction{};
  ins_.StartAddr = addr_;
  // Address 0 gives an empty record: not decoded, with NextAddr 0 as well.
  if (addr_ == 0) return;
  const auto fail = [&] {
    if (tooLong_) {  // more than 15 bytes: the processor refuses it
      ins_.Decoded = false;
      ins_.NextAddr = addr_ + pos_;
      return;
    }
    Stop();
  };
  // Prefixes.
  uint8_t b;
  // The loop ends because Next refuses the 16th byte. A later segment prefix replaces an earlier
  // one, and of several REX bytes in a row the last counts.
  for (;;) {
    if (!Next(b)) return fail();
    bool legacy = true;
    switch (b) {
      case 0x66: d_.opSizePrefix = true; break;
      case 0x67: d_.addrSizePrefix = true; break;
      case 0xF0: d_.lock = true; break;
      case 0xF2: d_.repne = true; break;
      case 0xF3: d_.rep = true; break;
      case 0x26: d_.segment = 1; break;
      case 0x2E: d_.segment = 2; break;
      case 0x36: d_.segment = 3; break;
      case 0x3E: d_.segment = 4; break;
      case 0x64: d_.segment = 5; break;
      case 0x65: d_.segment = 6; break;
      default: legacy = false; break;
    }
    if (legacy) {
      d_.rex = 0;  // a REX prefix counts only directly before the opcode
      if ((b == 0xF2 || b == 0xF3) && regs_) {
        uint8_t nb;
        // A repeat prefix counts ecx down, but before 0F it selects another instruction instead.
        // Just one byte is looked at, so with a REX byte in between ecx is forgotten without need,
        // which does no harm.
        if (Peek(nb) && nb != 0x0F) Unknown(1);
      }
      continue;
    }
    // In IA-32 mode 40 to 4F are inc and dec, so there they fall through to the opcode lookup.
    if (x64() && b >= 0x40 && b <= 0x4F) {
      d_.rex = b;
      continue;
    }
    break;
  }
  d_.opSize = d_.opSizePrefix ? 2 : 4;
  // REX.W takes precedence over the 66 prefix, hence the order of these two lines.
  if (d_.rex & 8) d_.opSize = 8;
  // Opcode.
  if (x64() && (b == 0xC4 || b == 0xC5 || b == 0x62)) {
    if (!ReadVex(b)) return fail();
  } else if (b == 0x0F) {
    uint8_t b2;
    if (!Next(b2)) return fail();
    d_.map = 1;
    d_.opcode = b2;
    ins_.OpcodeValue = uint16_t(0x0F00 + b2);
    d_.flags = TwoByteOpcodeFlags[b2];
    d_.mnemonic = TwoByteMnemonicIndex[b2];
    if (x64() && (b2 == 0x38 || b2 == 0x3A)) {
      uint8_t b3;
      if (!Next(b3)) return fail();
      d_.map = b2 == 0x38 ? 2 : 3;
      d_.opcode3 = b3;
      d_.mnemonic = 0;
      // One set of flags serves each whole map: a ModRM byte for 0F 38, and an immediate byte in
      // addition for 0F 3A.
      d_.flags = uint16_t(b2 == 0x38 ? 0x003F : 0x043F);
      d_.name = b2 == 0x38 ? "(0f38)" : "(0f3a)";
    }
    AdjustForMode();
    if ((d_.flags & fModRmKind) != 0 && !ReadModRm()) return fail();
  } else {
    d_.opcode = b;
    ins_.OpcodeValue = b;
    d_.flags = OneByteOpcodeFlags[b];
    d_.mnemonic = OneByteMnemonicIndex[b];
    AdjustForMode();
    if ((d_.flags & fModRmKind) != 0 && !ReadModRm()) return fail();
  }
  if (d_.vex) {
    // ReadVex read the ModRM already.
  } else if (x64() && d_.map == 1 && d_.opcode == 0x1E && d_.rep && (d_.modRm == 0xFA || d_.modRm == 0xFB)) {
    d_.name = d_.modRm == 0xFA ? "endbr64" : "endbr32";
    d_.flags = 0;
  } else if (x64() && d_.map == 1 && d_.opcode == 0x01 && (d_.modRm >> 6) == 3) {
    // The register rows of 0F 01 are instructions of their own (xgetbv, rdtscp, swapgs ...), not
    // the descriptor-table group with a register operand; smsw and lmsw keep their register.
    if (const char* name = RegisterRowOf0F01(d_.modRm)) {
      d_.name = name;
      d_.flags = 0;
    }
  } else if (d_.map == 0 && (d_.flags & fModRmKind) == fModRmGroup && d_.flags != fInvalid) {
    if (const TOpcodeGroup* g = FindOpcodeGroup(d_.opcode)) {
      const int reg = (d_.modRm >> 3) & 7;
      // Members of a group can differ in their immediate (test in F7 has one, not does not), so
      // the flags must be replaced before ImmediateSize runs.
      d_.flags = d_.memForm ? g->memory[reg] : g->reg[reg];
    }
  }
  if (x64()) {
    // Near branches, push and pop work on 64 bits unless 66 asks for 16.
    const uint8_t op = d_.opcode;
    const int reg = (d_.modRm >> 3) & 7;
    const bool default64 =
        d_.map == 0 && ((op >= 0x50 && op <= 0x5F) || op == 0x68 || op == 0x6A || op == 0x8F || op == 0x9C ||
                        op == 0x9D || op == 0xC2 || op == 0xC3 || op == 0xC8 || op == 0xC9 || op == 0xE8 ||
                        op == 0xE9 || op == 0xEB || (op >= 0x70 && op <= 0x7F) ||
                        (op == 0xFF && (reg == 2 || reg == 4 || reg == 6)));
    if ((default64 || (d_.map == 1 && op >= 0x80 && op <= 0x8F)) && !d_.opSizePrefix) d_.opSize = 8;
  }
  // Immediate.
  {
    // An invalid opcode (flags 0xFFFF) skips a ModRM byte and an immediate of the operand size too.
    int immSize = ImmediateSize();
    // mov to a 64-bit register is the case where REX.W widens the immediate itself; ImmediateSize
    // would answer 4 and decoding would go on in the middle of the constant.
    if (x64() && d_.map == 0 && d_.opcode >= 0xB8 && d_.opcode <= 0xBF && (d_.rex & 8)) immSize = 8;
    d_.immSize = uint8_t(immSize);
    immPos_ = pos_;
    d_.immAddr = addr_ + pos_;
    // The bytes are consumed through Next to apply both limits; the values are then taken from the
    // buffer by position.
    for (int i = 0; i < immSize; ++i) {
      uint8_t v;
      if (!Next(v)) return fail();
    }
    d_.immRaw = Immediate(immSize);
    // The sizes 3 and 6 consist of two parts and have no single signed value, so imm stays 0 and
    // immRaw alone holds their bytes.
    if (immSize == 1) d_.imm = int8_t(c_.b[immPos_]);
    else if (immSize == 2) d_.imm = int16_t(Immediate(2));
    else if (immSize == 4) d_.imm = int32_t(Immediate(4));
    else if (immSize == 8) d_.imm = int64_t(Immediate(8));
    if (d_.map == 1 && d_.opcode == 0x0F && immSize == 1) d_.suffix = c_.b[immPos_];
  }
  ins_.OpcodeValue = ins_.OpcodeValue ? ins_.OpcodeValue : d_.opcode;
  ins_.NextAddr = addr_ + pos_;
  // A refused instruction keeps its length in NextAddr and its fields in the detail, so a listing
  // can still step over it.
  if (Valid()) {
    ins_.Decoded = true;
    DetectTarget();
    // Tracking follows target detection because a branch uses the registers as they were before
    // the instruction.
    if (regs_) Track();
  }
  // A branch to the next instruction goes nowhere else, as in the call that only pushes its own
  // address: E8 00 00 00 00 at 0x1000 has target and NextAddr 0x1005. It is reported as no branch,
  // but stays decoded.
  if ((ins_.IsCall || ins_.IsJump) && ins_.TargetAddr == ins_.NextAddr) {
    ins_.IsCall = ins_.IsJump = false;
    ins_.TargetAddr = ins_.TargetFieldAddr = ins_.TargetCellAddr = 0;
    ins_.TargetFieldSize = 0;
    ins_.Retargetable = false;
  }
}

}  // namespace

void DecodeInstruction(const void* code, TRegisterState* registerState, bool useRegisterTargets,
                       TDecodedInstruction& instruction, const TDATryRead* readSnapshot, TDisAsmMode mode,
                       TInstructionDetail* detail) {
  TCodeBytes bytes;
  const uintptr_t address = reinterpret_cast<uintptr_t>(code);
  // When nothing can be read, avail stays 0, and Run reports the instruction as not decoded with
  // NextAddr equal to the address. The snapshot is not consulted for the code bytes themselves.
  if (address != 0) ReadCodeBytes(address, bytes);
  TInstructionDetail local;
  TDecoder(bytes, address, mode, registerState, useRegisterTargets, readSnapshot, true, instruction,
           detail ? *detail : local)
      .Run();
}

void DecodeInstruction(const void* code, TDecodedInstruction& instruction, TDisAsmMode mode) {
  DecodeInstruction(code, nullptr, false, instruction, nullptr, mode);
}

void DecodeInstruction(const void* code, const TDATryRead* readSnapshot, TDecodedInstruction& instruction,
                       TDisAsmMode mode) {
  DecodeInstruction(code, nullptr, false, instruction, readSnapshot, mode);
}

void DecodeBuffer(const uint8_t* bytes, size_t length, uintptr_t address, TDecodedInstruction& instruction,
                  TDisAsmMode mode, TInstructionDetail* detail) {
  TCodeBytes c;
  // The 16th byte is kept when there is one, since Next needs it to tell an overlong instruction
  // from a buffer that ends early.
  c.avail = length < 16 ? length : 16;
  // With length 0 the pointer may be null, so the copy is skipped.
  if (c.avail) std::memcpy(c.b, bytes, c.avail);
  TInstructionDetail local;
  TDecoder(c, address, mode, nullptr, false, nullptr, false, instruction, detail ? *detail : local).Run();
}

}  // namespace qix
