/*
 * Finds the callers of a stopped thread by interpreting the DWARF call-frame tables instead of
 * following rbp. UnwindByCfi repeats Step, which looks up the table entry (FDE) for a code
 * address, reads the CIE it points to, and runs the instructions of the CIE and then of the FDE to
 * get the rules for that address. From these it computes the canonical frame address (CFA), the
 * return address and the caller's rbp. Stack and table bytes are fetched with GuardedRead, and a
 * failed read ends the walk with the frames found so far.
 */
#include "lib/crashreport/qixCfiUnwind.h"

#include <array>
#include <string>

#include "lib/crashreport/qixFdeLookup.h"

namespace qix {

namespace {

// DWARF register numbers of x86-64.
constexpr int kRbp = 6, kRsp = 7, kReturn = 16, kRegisters = 17;

// Reads the tables through the guarded reads; any failed read marks the reader bad.
class TTableReader {
 public:
  TTableReader(uintptr_t p, const dwarf_eh_bases& bases, const TDATryRead* snap) : p_(p), bases_(bases), snap_(snap) {}
  uintptr_t pos() const { return p_; }
  void seek(uintptr_t p) { p_ = p; }
  bool ok() const { return ok_; }
  void fail() { ok_ = false; }
  // A failure sticks: later reads are skipped and give 0, so callers may read several fields and
  // check ok() once.
  template <class T>
  T Fixed() {
    T v{};
    ok_ = ok_ && GuardedRead(reinterpret_cast<const void*>(p_), &v, sizeof v, snap_);
    p_ += sizeof(T);
    return v;
  }
  uint8_t U8() { return Fixed<uint8_t>(); }
  // Seven bits per byte, lowest first, until a byte without the top bit: 0x80 0x01 gives 0 + (1 <<
  // 7) = 128. The limit on shift turns an endless run of continuation bytes into a failure.
  uint64_t Uleb() {
    uint64_t v = 0;
    for (int shift = 0; ok_; shift += 7) {
      const uint8_t b = U8();
      if (shift < 64) v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
      if (shift > 70) ok_ = false;
    }
    return v;
  }
  // As Uleb, but bit 0x40 of the last byte is the sign: the single byte 0x78 gives 120, then 120 -
  // 128 = -8. Once shift has reached 64 there are no higher bits left to fill.
  int64_t Sleb() {
    int64_t v = 0;
    int shift = 0;
    uint8_t b = 0x80;
    while (ok_ && (b & 0x80)) {
      b = U8();
      if (shift < 64) v |= int64_t(b & 0x7F) << shift;
      shift += 7;
      if (shift > 70) ok_ = false;
    }
    if (shift < 64 && (b & 0x40)) v |= -(int64_t(1) << shift);
    return v;
  }
  std::string Str() {
    std::string s;
    for (uint8_t c; ok_ && (c = U8()) != 0;) {
      if (s.size() >= 16) ok_ = false;
      s += char(c);
    }
    return s;
  }
  // A pointer in one of the DWARF exception-header encodings.
  uintptr_t Encoded(uint8_t enc, uintptr_t funcStart = 0) {
    if (enc == 0xFF) return 0;
    // Taken before the read, because a relative value counts from the address of the field itself.
    const uintptr_t at = p_;
    uint64_t v = 0;
    // The low four bits give the format, the next three the base to add and the top bit one more
    // dereference. With 0x1B, a signed 32-bit -0x10 stored at 0x1000 gives 0xFF0.
    switch (enc & 0x0F) {
      case 0x00: v = Fixed<uint64_t>(); break;
      case 0x01: v = Uleb(); break;
      case 0x02: v = Fixed<uint16_t>(); break;
      case 0x03: v = Fixed<uint32_t>(); break;
      case 0x04: v = Fixed<uint64_t>(); break;
      case 0x09: v = uint64_t(Sleb()); break;
      case 0x0A: v = uint64_t(int64_t(Fixed<int16_t>())); break;
      case 0x0B: v = uint64_t(int64_t(Fixed<int32_t>())); break;
      case 0x0C: v = Fixed<uint64_t>(); break;
      default: ok_ = false; return 0;
    }
    switch (enc & 0x70) {
      case 0x00: break;
      case 0x10: v += at; break;
      case 0x20: v += reinterpret_cast<uintptr_t>(bases_.tbase); break;
      case 0x30: v += reinterpret_cast<uintptr_t>(bases_.dbase); break;
      case 0x40: v += funcStart; break;
      default: ok_ = false; return 0;
    }
    if (enc & 0x80) {
      uintptr_t d = 0;
      ok_ = ok_ && GuardedRead(reinterpret_cast<const void*>(uintptr_t(v)), &d, sizeof d, snap_);
      v = d;
    }
    return uintptr_t(v);
  }

 private:
  uintptr_t p_;
  // Held by reference: the bases must outlive the reader.
  const dwarf_eh_bases& bases_;
  const TDATryRead* snap_;
  bool ok_ = true;
};

// How the caller's value of a register is found: unchanged, lost, stored at CFA + value, equal to
// CFA + value, or held in another register. Unknown stands for an expression that is not
// evaluated.
enum class TRule : uint8_t { Same, Undefined, Offset, ValOffset, Register, Unknown };

struct TRegRule {
  TRule kind = TRule::Same;
  int64_t value = 0;  // offset from the CFA, or the register number
};

struct TRowState {
  int cfaRegister = kRsp;
  int64_t cfaOffset = 8;
  bool cfaKnown = true;
  // A CFA given by a DWARF expression (the linker's tables for the PLT stubs compute it from the
  // instruction pointer): where its bytes lie, 0 when the CFA is register plus offset.
  uintptr_t cfaExpression = 0;
  uint64_t cfaExpressionLength = 0;
  std::array<TRegRule, kRegisters> regs{};
};

struct TCie {
  uint64_t codeAlign = 1;
  int64_t dataAlign = -8;
  uint64_t returnRegister = kReturn;
  uint8_t fdeEncoding = 0;
  bool signalFrame = false;
  bool hasAugmentationData = false;
  uintptr_t instructions = 0, end = 0;
};

// Runs the call-frame instructions in [reader.pos(), end) for the row that holds pc; false on
// an instruction this walker does not know (the frame is then not described).
bool RunInstructions(TTableReader& r, uintptr_t end, const TCie& cie, uintptr_t pc, uintptr_t& loc, TRowState& row,
                     const TRowState& initial) {
  // Whole rows, the CFA included, so that a restore after an early epilogue brings back everything
  // at once.
  std::vector<TRowState> remembered;
  // Rules for registers from 17 up are dropped, but their operands are still read, or the
  // following opcodes would be misread.
  auto reg = [&](uint64_t n) -> TRegRule* { return n < kRegisters ? &row.regs[size_t(n)] : nullptr; };
  auto set = [&](uint64_t n, TRule kind, int64_t value) {
    if (TRegRule* x = reg(n)) *x = TRegRule{kind, value};
  };
  for (int guard = 0; r.ok() && r.pos() < end && guard < 100000; ++guard) {
    const uint8_t op = r.U8();
    // Three opcodes keep their operand in the low six bits. 0x86 followed by 2 says register 6
    // (rbp) is saved at 2 * -8 = -16 from the CFA when dataAlign is -8.
    const uint8_t high = op & 0xC0, low = op & 0x3F;
    uint64_t advance = 0;
    if (high == 0x40) {
      advance = low * cie.codeAlign;
    } else if (high == 0x80) {
      set(low, TRule::Offset, int64_t(r.Uleb()) * cie.dataAlign);
    } else if (high == 0xC0) {
      // Back to the rule the CIE set up, not to the previous one.
      if (low < kRegisters) row.regs[low] = initial.regs[low];
    } else {
      switch (op) {
        case 0x00: break;
        case 0x01: {
          const uintptr_t to = r.Encoded(cie.fdeEncoding);
          if (to > pc) return true;
          loc = to;
          break;
        }
        case 0x02: advance = r.U8() * cie.codeAlign; break;
        case 0x03: advance = r.Fixed<uint16_t>() * cie.codeAlign; break;
        case 0x04: advance = r.Fixed<uint32_t>() * cie.codeAlign; break;
        // The register is read in a statement of its own, as C++ does not fix the order in which
        // call arguments are evaluated and the operands must be taken in stream order.
        case 0x05: { const uint64_t n = r.Uleb(); set(n, TRule::Offset, int64_t(r.Uleb()) * cie.dataAlign); break; }
        case 0x06: { const uint64_t n = r.Uleb(); if (n < kRegisters) row.regs[n] = initial.regs[n]; break; }
        case 0x07: set(r.Uleb(), TRule::Undefined, 0); break;
        case 0x08: set(r.Uleb(), TRule::Same, 0); break;
        case 0x09: { const uint64_t n = r.Uleb(); set(n, TRule::Register, int64_t(r.Uleb())); break; }
        case 0x0A: if (remembered.size() < 64) remembered.push_back(row); break;
        case 0x0B:
          if (remembered.empty()) return false;
          row = remembered.back();
          remembered.pop_back();
          break;
        case 0x0C:
          row.cfaRegister = int(r.Uleb());
          row.cfaOffset = int64_t(r.Uleb());
          row.cfaKnown = true;
          row.cfaExpression = 0;
          break;
        case 0x0D: row.cfaRegister = int(r.Uleb()); row.cfaKnown = true; row.cfaExpression = 0; break;
        case 0x0E: row.cfaOffset = int64_t(r.Uleb()); break;
        case 0x0F:
          // The expression is only located and stepped over here; Step evaluates it if it is still
          // in force in the final row.
          row.cfaExpressionLength = r.Uleb();
          row.cfaExpression = r.pos();
          row.cfaKnown = true;
          r.seek(r.pos() + uintptr_t(row.cfaExpressionLength));
          break;
        case 0x10: { const uint64_t n = r.Uleb(); r.seek(r.pos() + uintptr_t(r.Uleb())); set(n, TRule::Unknown, 0); break; }
        case 0x11: { const uint64_t n = r.Uleb(); set(n, TRule::Offset, r.Sleb() * cie.dataAlign); break; }
        case 0x12:
          row.cfaRegister = int(r.Uleb());
          row.cfaOffset = r.Sleb() * cie.dataAlign;
          row.cfaKnown = true;
          row.cfaExpression = 0;
          break;
        case 0x13: row.cfaOffset = r.Sleb() * cie.dataAlign; break;
        case 0x14: { const uint64_t n = r.Uleb(); set(n, TRule::ValOffset, int64_t(r.Uleb()) * cie.dataAlign); break; }
        case 0x15: { const uint64_t n = r.Uleb(); set(n, TRule::ValOffset, r.Sleb() * cie.dataAlign); break; }
        case 0x16: { const uint64_t n = r.Uleb(); r.seek(r.pos() + uintptr_t(r.Uleb())); set(n, TRule::Unknown, 0); break; }
        case 0x2E: r.Uleb(); break;
        case 0x2F: { const uint64_t n = r.Uleb(); set(n, TRule::Offset, -int64_t(r.Uleb()) * cie.dataAlign); break; }
        default: return false;
      }
    }
    // A row holds up to the address where the next begins. With loc 0x104 and pc 0x105, an advance
    // of 3 would reach 0x107, so the current row is the answer.
    if (advance) {
      if (loc + advance > pc) return true;
      loc += advance;
    }
  }
  return r.ok();
}

bool ReadCie(uintptr_t cieAt, const dwarf_eh_bases& bases, const TDATryRead* snap, TCie& cie) {
  TTableReader r(cieAt, bases, snap);
  const uint32_t length = r.Fixed<uint32_t>();
  // 0 is the end mark of the table and 0xFFFFFFFF announces the 64-bit format, which is not read.
  if (!r.ok() || length == 0 || length == 0xFFFFFFFFu) return false;
  cie.end = cieAt + 4 + length;
  if (r.Fixed<uint32_t>() != 0) return false;  // not a CIE
  const uint8_t version = r.U8();
  const std::string aug = r.Str();
  if (aug.find("eh") != std::string::npos) r.seek(r.pos() + sizeof(uintptr_t));
  cie.codeAlign = r.Uleb();
  cie.dataAlign = r.Sleb();
  cie.returnRegister = version == 1 ? r.U8() : r.Uleb();
  if (!aug.empty() && aug[0] == 'z') {
    cie.hasAugmentationData = true;
    const uint64_t len = r.Uleb();
    const uintptr_t dataEnd = r.pos() + uintptr_t(len);
    // The letters tell which data follow and in what order, so the L and P data must be read too,
    // although only the results of R and S are kept.
    for (size_t i = 1; i < aug.size() && r.ok(); ++i) {
      if (aug[i] == 'R') cie.fdeEncoding = r.U8();
      else if (aug[i] == 'L') r.U8();
      else if (aug[i] == 'P') r.Encoded(r.U8());
      else if (aug[i] == 'S') cie.signalFrame = true;
      else if (aug[i] != 'B' && aug[i] != 'G') break;  // unknown: the length skips the rest
    }
    // Goes by the stated length, whatever the letters consumed.
    r.seek(dataEnd);
  } else if (!aug.empty()) {
    return false;  // an augmentation without its length cannot be skipped
  }
  cie.instructions = r.pos();
  return r.ok() && cie.instructions <= cie.end;
}

// The value of a CFA expression over the registers known here (rsp, rbp, rip); false for an
// operation or register it does not know, a read that fails or a stack that runs out. It knows what
// the linker writes for a PLT stub (the pushed word counted from the instruction pointer) and the
// dereference of a frame the compiler realigned.
bool EvaluateCfaExpression(uintptr_t at, uint64_t length, const TCfiRegisters& regs, const dwarf_eh_bases& bases,
                           const TDATryRead* snap, uintptr_t& cfa) {
  if (length > 256) return false;
  TTableReader r(at, bases, snap);
  const uintptr_t end = at + uintptr_t(length);
  std::array<uint64_t, 16> stack{};
  size_t n = 0;
  // b is the top of the stack and a the one below; the result replaces both, so the order counts
  // for shift and comparison.
  auto binary = [&](auto op) {
    if (n < 2) return false;
    const uint64_t b = stack[--n], a = stack[n - 1];
    stack[n - 1] = op(a, b);
    return true;
  };
  // For example, with rsp + 8 on the stack and rip ending in 0xC, the steps rip, 15, and, 11, ge,
  // 3, shl leave 8, which plus adds to give rsp + 16.
  while (r.ok() && r.pos() < end) {
    const uint8_t op = r.U8();
    bool ok = true;
    if (op >= 0x30 && op <= 0x4F) {  // DW_OP_lit0..31
      ok = n < stack.size();
      if (ok) stack[n++] = op - 0x30;
    } else if (op >= 0x70 && op <= 0x8F) {  // DW_OP_breg0..31
      const int reg = op - 0x70;
      const uint64_t offset = uint64_t(r.Sleb());
      const uint64_t value = reg == kRsp ? regs.rsp : reg == kRbp ? regs.rbp : regs.rip;
      ok = (reg == kRsp || reg == kRbp || reg == kReturn) && n < stack.size();
      if (ok) stack[n++] = value + offset;
    } else if (op == 0x06) {  // DW_OP_deref
      uint64_t v = 0;
      ok = n > 0 && GuardedRead(reinterpret_cast<const void*>(stack[n - 1]), &v, sizeof v, snap);
      if (ok) stack[n - 1] = v;
    } else if (op == 0x1A) {
      ok = binary([](uint64_t a, uint64_t b) { return a & b; });
    } else if (op == 0x22) {
      ok = binary([](uint64_t a, uint64_t b) { return a + b; });
    } else if (op == 0x24) {
      ok = binary([](uint64_t a, uint64_t b) { return b < 64 ? a << b : 0; });
    } else if (op == 0x2A) {  // DW_OP_ge, signed
      ok = binary([](uint64_t a, uint64_t b) { return uint64_t(int64_t(a) >= int64_t(b)); });
    } else {
      return false;
    }
    if (!ok) return false;
  }
  if (!r.ok() || n == 0) return false;
  cfa = uintptr_t(stack[n - 1]);
  return true;
}

// One frame: the registers of the caller from those of the callee; `first` when rip is where the
// thread stopped rather than a return address.
bool Step(TCfiRegisters& regs, bool first, const TDATryRead* snap, uintptr_t& slot) {
  // A return address is the instruction after the call and may already belong to the next row, or
  // to the next function when the call comes last; one byte less lies within the call.
  const uintptr_t pc = first ? regs.rip : regs.rip - 1;
  dwarf_eh_bases bases{};
  const void* fde = _Unwind_Find_FDE(reinterpret_cast<void*>(pc), &bases);
  if (!fde) return false;
  const uintptr_t fdeAt = reinterpret_cast<uintptr_t>(fde);
  TTableReader f(fdeAt, bases, snap);
  const uint32_t length = f.Fixed<uint32_t>();
  const int32_t ciePointer = f.Fixed<int32_t>();
  if (!f.ok() || length == 0 || length == 0xFFFFFFFFu || ciePointer <= 0) return false;
  TCie cie;
  // The CIE pointer counts back from its own field: an FDE at 0x1040 with 0x44 there has its CIE
  // at 0x1044 - 0x44 = 0x1000.
  if (!ReadCie(fdeAt + 4 - uintptr_t(int64_t(ciePointer)), bases, snap, cie) || cie.signalFrame ||
      cie.returnRegister != kReturn)
    return false;
  const uintptr_t funcStart = f.Encoded(cie.fdeEncoding);
  // The range is a length, so it takes the format of the start address without its base.
  const uintptr_t range = f.Encoded(uint8_t(cie.fdeEncoding & 0x0F));
  if (!f.ok() || pc < funcStart || pc >= funcStart + range) return false;
  if (cie.hasAugmentationData) f.seek(f.pos() + uintptr_t(f.Uleb()));
  const uintptr_t fdeEnd = fdeAt + 4 + length;

  TRowState row;
  // A table that does not define a CFA is then refused below instead of using the defaults.
  row.cfaKnown = false;
  uintptr_t loc = funcStart;
  TTableReader c(cie.instructions, bases, snap);
  // With the highest address as pc no advance ends the run early, so the CIE's initial rules apply
  // in full.
  if (!RunInstructions(c, cie.end, cie, ~uintptr_t(0), loc, row, row)) return false;
  const TRowState initial = row;
  loc = funcStart;
  if (!RunInstructions(f, fdeEnd, cie, pc, loc, row, initial)) return false;
  if (!row.cfaKnown) return false;

  uintptr_t cfa;
  if (row.cfaExpression) {
    if (!EvaluateCfaExpression(row.cfaExpression, row.cfaExpressionLength, regs, bases, snap, cfa)) return false;
  } else {
    if (row.cfaRegister == kRsp) cfa = regs.rsp;
    else if (row.cfaRegister == kRbp) cfa = regs.rbp;
    else return false;  // a frame realigned through another register: not followed
    cfa += uintptr_t(row.cfaOffset);
  }

  const TRegRule& ra = row.regs[kReturn];
  if (ra.kind != TRule::Offset) return false;
  // In a function that has set up rbp the CFA is typically rbp + 16: with rbp 0x7000 it is 0x7010,
  // the return address lies at 0x7008 and the saved rbp at 0x7000.
  slot = cfa + uintptr_t(ra.value);
  uintptr_t returnAddr = 0;
  if (!GuardedRead(reinterpret_cast<const void*>(slot), &returnAddr, sizeof returnAddr, snap)) return false;

  uintptr_t rbp = regs.rbp;
  const TRegRule& bp = row.regs[kRbp];
  if (bp.kind == TRule::Offset) {
    if (!GuardedRead(reinterpret_cast<const void*>(cfa + uintptr_t(bp.value)), &rbp, sizeof rbp, snap)) return false;
  } else if (bp.kind == TRule::ValOffset) {
    rbp = cfa + uintptr_t(bp.value);
  } else if (bp.kind == TRule::Undefined || bp.kind == TRule::Unknown || bp.kind == TRule::Register) {
    // 0 rather than a value that is not known to be the caller's.
    rbp = 0;
  }
  regs.rip = returnAddr;
  // The CFA is the caller's rsp before the call pushed the return address.
  regs.rsp = cfa;
  regs.rbp = rbp;
  return true;
}

}  // namespace

std::vector<TCfiFrame> UnwindByCfi(TCfiRegisters& regs, const TDATryRead* snapshot, uintptr_t stackLo,
                                   uintptr_t stackHi, int maxFrames) {
  std::vector<TCfiFrame> frames;
  for (int i = 0; i < maxFrames && regs.rip != 0; ++i) {
    // Works on a copy, so that a step that fails or is refused leaves regs at the last accepted
    // frame.
    TCfiRegisters next = regs;
    uintptr_t slot = 0;
    if (!Step(next, i == 0, snapshot, slot)) break;
    // The stack pointer climbs with every frame and stays on the stack.
    if (next.rsp <= regs.rsp || slot < stackLo || slot + sizeof(uintptr_t) > stackHi || next.rip == 0) break;
    frames.push_back(TCfiFrame{slot, next.rip});
    regs = next;
  }
  return frames;
}

}  // namespace qix
