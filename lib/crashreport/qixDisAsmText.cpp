// The instruction text of bug reports: address, prefixes, mnemonic and operands in Intel syntax,
// and a comment naming the called function or quoting a string the instruction refers to.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "lib/crashreport/qixDisAsm.h"
#include "lib/crashreport/qixDisAsmTables.h"
#include "lib/crashreport/qixDisAsmText.h"
#include "lib/crashreport/qixStrings.h"
#include "lib/crashreport/qixTools.h"

namespace qix {

using namespace disasm;

namespace {

std::atomic<TAddressFunctionName> gFunctionName{nullptr};
std::atomic<TFunctionStartLine> gStartLine{nullptr};

constexpr const char* kReg8[] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
// With a REX prefix present, codes 4 to 7 mean the low bytes of sp, bp, si and di instead of ah,
// ch, dh and bh.
constexpr const char* kReg8Rex[] = {"al", "cl", "dl", "bl", "spl", "bpl", "sil", "dil"};
constexpr const char* kReg16[] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
constexpr const char* kReg32[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
constexpr const char* kReg64[] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi"};
constexpr const char* kSeg[] = {"es", "cs", "ss", "ds", "fs", "gs"};

// The item n (from 1) of a list; empty when missing.
std::string_view Item(std::string_view list, int n, char delimiter) {
  // An item that is present but empty and an item past the end both give an empty view, and the
  // pattern steps rely on treating them alike. The result points into the list, so it is valid
  // only as long as the list's text is.
  for (int i = 1;; ++i) {
    const size_t end = list.find(delimiter);
    if (i == n) return list.substr(0, end);
    if (end == std::string_view::npos) return {};
    list.remove_prefix(end + 1);
  }
}
int Items(std::string_view list, char delimiter) {
  return 1 + int(std::count(list.begin(), list.end(), delimiter));
}

bool IsX87(const TInstructionDetail& d) { return d.map == 0 && d.opcode >= 0xD8 && d.opcode <= 0xDF; }

}  // namespace

void SetDisAsmHooks(TAddressFunctionName functionName, TFunctionStartLine startLine) {
  gFunctionName.store(functionName);
  gStartLine.store(startLine);
}
TAddressFunctionName AddressFunctionNameHook() { return gFunctionName.load(); }
TFunctionStartLine FunctionStartLineHook() { return gStartLine.load(); }

std::string DisAsmNumber(uint64_t value) {
  if (value <= 9) return std::string(1, char('0' + value));
  return FormatInt64HexA(value);
}

// The first character of the formatted number is cut off, so the address appears as bare digits
// only while the formatter puts a one-character prefix in front.
std::string DisAsmAddress(uintptr_t address, TDisAsmMode mode) {
  return FormatInt64HexA(address, mode == dmX64 ? 16 : 8).substr(1);
}

std::string RegisterName(int n, int size, bool rex) {
  if (n < 0 || n > 15) return "?";
  if (n >= 8) {
    const std::string base = "r" + std::to_string(n);
    return size == 1 ? base + "b" : size == 2 ? base + "w" : size == 4 ? base + "d" : base;
  }
  switch (size) {
    case 1: return rex ? kReg8Rex[n] : kReg8[n];
    case 2: return kReg16[n];
    case 4: return kReg32[n];
    default: return kReg64[n];
  }
}

// Special names are settled first, then the pattern is narrowed step by step. The order matters: a
// prefix form can itself contain a colon pair, as in 0F 12, and so can a reg item, as in 0F AE, so
// the colon comes after both. The capitals are replaced last, because the patterns are searched
// and split in their original spelling.
std::string InstructionMnemonic(const TInstructionDetail& d) {
  if (!d.name.empty()) return std::string(d.name);
  if (d.map == 1 && d.opcode == 0x0F) return std::string(ThreeDNowName(d.suffix));
  // ModRmSize makes the same test, so that name and operand agree on 64 bits; a change here has to
  // be made there too. F3 0F 7E is left out because it is a different move, into an xmm register.
  if (d.mode == dmX64 && (d.rex & 8) && d.map == 1 && (d.opcode == 0x6E || d.opcode == 0x7E) && !d.rep) return "movq";
  if (d.mnemonic == 0) return {};
  std::string_view pattern = MnemonicPatterns[d.mnemonic];
  // x86-64 names of the string and conversion rows with a 64-bit operand size.
  if (d.mode == dmX64 && d.map == 0 && d.opSize == 8) {
    // The patterns hold only 32- and 16-bit names for these rows. Opcodes not listed go on to
    // their pattern: 48 89 stays mov, and its operands show the size.
    switch (d.opcode) {
      case 0x98: return "cdqe";
      case 0x99: return "cqo";
      case 0x9C: return "pushfq";
      case 0x9D: return "popfq";
      case 0xA5: return "movsq";
      case 0xA7: return "cmpsq";
      case 0xAB: return "stosq";
      case 0xAD: return "lodsq";
      case 0xAF: return "scasq";
      case 0xCF: return "iretq";
      default: break;
    }
  }
  std::string text(pattern);
  // 1. Condition and segment names.
  if (size_t at = text.find("%cc"); at != std::string::npos)
    text.replace(at, 3, Item(ConditionCodeNames, (d.opcode & 0xF) + 1, '|'));
  if (size_t at = text.find("%seg"); at != std::string::npos) text.replace(at, 4, kSeg[((d.opcode >> 3) & 7) % 6]);
  // 2. Forms chosen by prefix.
  if (text.find('/') != std::string::npos) {
    const int n = d.opSizePrefix ? 2 : d.repne ? 3 : d.rep ? 4 : 1;
    std::string_view chosen = Item(text, n, '/');
    // An empty or missing form means that the prefix does not change the template, only its
    // capitals: 66 0F 5B has its own second form, while 66 0F 10 returns to the first.
    if (chosen.empty()) chosen = Item(text, 1, '/');
    // The chosen view points into text itself, so it is copied to a new string before text is
    // overwritten.
    text = std::string(chosen);
  }
  // 3. Forms chosen by the reg field, and for register forms of long lists by rm.
  if (Items(text, '|') >= 2) {
    const int reg = (d.modRm >> 3) & 7, rm = d.modRm & 7;
    const int items = Items(text, '|');
    // D8's register forms are its memory forms on st(i) (fadd ... fdivr); the second half of the
    // shared list is DC's reversed order.
    const bool d8 = d.map == 0 && d.opcode == 0xD8;
    // Lists of up to eight items have no separate register half, so both forms count from reg + 1;
    // the ninth item is where register forms start in the x87 lists.
    if (d.memForm || items < 9 || d8) {
      text = std::string(Item(text, reg + 1, '|'));
    } else {
      text = std::string(Item(text, reg + 9, '|'));
      // For D9 FE, reg is 7 and rm is 6: the sixteenth item is the row beginning with prem, and
      // its seventh entry is sin, shown as fsin.
      if (text.find('-') != std::string::npos) text = std::string(Item(text, rm + 1, '-'));
    }
  }
  // 4. Register or memory form.
  if (text.find(':') != std::string::npos) text = std::string(Item(text, d.memForm ? 2 : 1, ':'));
  // 5. Single/double and packed/scalar letters.
  for (char& c : text) {
    // For addPS this gives addps without a prefix, addpd with 66, addss with F3 and addsd with F2.
    if (c == 'S') c = (d.opSizePrefix || d.repne) ? 'd' : 's';
    else if (c == 'P') c = (d.repne || d.rep) ? 's' : 'p';
  }
  // An empty item must stay empty, or a form without a name would be shown as a lone f.
  if (IsX87(d) && !text.empty()) text = "f" + text;
  return text;
}

namespace {

// Builds the operand texts of one instruction from its flag word. It works on its own copy of the
// flags, which the constructor and RegisterFormOfMovlps adjust where prefix or form changes the
// operand kinds. It keeps references to both arguments, so it must not outlive them;
// InstructionOperands uses it as a temporary.
class TOperandText {
 public:
  explicit TOperandText(const TInstructionDetail& d, const TDecodedInstruction& ins) : d_(d), ins_(ins) {
    flags_ = d.flags;
    // Two-byte opcodes with F2 or F3 change their operand kinds.
    if (d.map == 1 && (d.repne || d.rep)) {
      // The scalar conversions move between xmm and general registers instead of mm registers. F3
      // 0F 2C starts as 0x003D and ends as 0x003C, so its destination becomes a general register.
      const uint8_t op = d.opcode;
      if (op == 0x2A || op == 0x2C || op == 0x2D) {
        // cvtsi2sd takes r/m32, or r/m64 with REX.W (the operand size decides, as for 0x80).
        if ((flags_ & fModRmKind) == 0x28)
          flags_ = uint16_t((flags_ & ~fModRmKind) | 0x20 | (d.rex & 8 ? fModRmSize66 : 0));
        else
          flags_ = uint16_t((flags_ & ~fRegKind) | 4);
      } else if (op == 0x6F || op == 0x70 || op == 0x7E || op == 0x7F) {
        // Both kinds become xmm while the other bits survive: 0F 70 keeps its immediate byte, and
        // 0F 7F keeps fModRmFirst and remains a store.
        flags_ = uint16_t((flags_ & ~(fRegKind | fModRmKind)) | 0x3F);
        // F3 0F 7E loads (movq xmm, xmm/m64), where 0F 7E stores.
        if (op == 0x7E && d.rep) flags_ = uint16_t(flags_ & ~fModRmFirst);
      } else if (op == 0xD6) {
        flags_ = d.rep ? uint16_t((flags_ & ~fModRmKind) | 0x38) : uint16_t((flags_ & ~fRegKind) | 7);
      }
    }
  }

  // 0F 12 and 0F 16 name a 64-bit memory operand, but their register forms (movhlps, movlhps)
  // move between two xmm registers.
  void RegisterFormOfMovlps() {
    if (d_.map == 1 && (d_.opcode == 0x12 || d_.opcode == 0x16) && !d_.memForm && (flags_ & fModRmKind) == 0x28)
      flags_ = uint16_t((flags_ & ~fModRmKind) | 0x38);
  }

  void Build(std::vector<std::string>& ops) {
    RegisterFormOfMovlps();
    std::string reg = RegisterOperand(), second;
    std::string modrm = (flags_ & fModRmKind) && d_.hasModRm ? ModRmOperand() : std::string();
    std::string imm = ImmediateOperand();
    const int kind = flags_ & fRegKind;
    if (!d_.hasModRm && kind == 6) {  // eax and the register in the opcode
      second = RegisterName(Low3(), OpSize(), d_.rex != 0);
    }
    // In and out through dx have no ModRM byte and no immediate. The lowest opcode bit chooses
    // between al and the full accumulator, and the out forms name the port first.
    if (!d_.hasModRm && kind == 7) {
      const std::string acc = (d_.opcode & 1) ? RegisterName(0, OpSize(), false) : "al";
      if (d_.opcode == 0xEE || d_.opcode == 0xEF) {
        ops = {"dx", acc};
      } else {
        ops = {acc, "dx"};
      }
      return;
    }
    std::string first, secondOp, third;
    if (!reg.empty()) {
      first = reg;
      if (!second.empty()) secondOp = second;
      else if (!modrm.empty()) secondOp = modrm;
      else secondOp = imm;
      if (!second.empty() || !modrm.empty()) third = imm;
    } else if (!modrm.empty()) {
      first = modrm;
      secondOp = imm;
    } else {
      first = imm;
    }
    // Only the first two operands trade places; an immediate in third place stays last. 0F A4 with
    // 0x46E4 collects register, ModRM operand and count, and prints ModRM operand, register,
    // count. For A2 the swap puts the memory address before al.
    if (flags_ & fModRmFirst) std::swap(first, secondOp);
    for (const std::string* s : {&first, &secondOp, &third})
      if (!s->empty()) ops.push_back(*s);
  }

 private:
  int Low3() const { return (d_.opcode & 7) | ((d_.rex & 1) << 3); }
  int OpSize() const { return d_.opSize; }
  // The size a register or ModRM operand takes with the 66 prefix.
  int Size66() const {
    const int modrmKind = flags_ & fModRmKind, kind = flags_ & fRegKind;
    // The 66 prefix means two things. For mm operands it selects xmm registers: 0F 6F has register
    // kind 5 and gets 16 bytes. For general registers it selects 16 bits: opcode 89 has register
    // kind 4 and ModRM kind 0x20 and gets 2.
    return modrmKind != 0 && (kind > 4 || modrmKind >= 0x28) ? 16 : 2;
  }

  std::string X87(int n) const { return n == 0 ? "st" : "st(" + std::to_string(n) + ")"; }

  std::string RegisterOperand() const {
    const int kind = flags_ & fRegKind;
    if (IsX87(d_) && kind != 0) return X87(0);
    if (d_.hasModRm) {
      const int n = d_.regField;
      int size = 0;
      switch (kind) {
        case 0: return {};
        case 1: size = 1; break;
        case 2: size = 2; break;
        case 3:
          // Register kind 3 means a segment register in the one-byte map and a control or debug
          // register in the two-byte map. Codes 6 and 7 name no segment register and must not
          // reach the table.
          if (d_.map == 0) return (n & 7) < 6 ? kSeg[n & 7] : "?";
          return std::string((d_.opcode & 1) ? "dr" : "cr") + std::to_string(n);
        case 4: size = d_.opSize == 8 ? 8 : 4; break;
        case 5: size = 8; break;
        case 6: return X87(0);
        case 7: size = 16; break;
        default: break;
      }
      if (d_.opSizePrefix && (flags_ & fRegSize66)) size = Size66();
      // The kind has to be tested along with the size, since a general register under REX.W also
      // has size 8.
      if (kind == 5 && size == 8) return "mm" + std::to_string(n & 7);
      if (size == 16) return "xmm" + std::to_string(n);
      return RegisterName(n, size, d_.rex != 0);
    }
    switch (kind) {
      case 1: return "al";
      case 2: return RegisterName(0, OpSize(), false);
      case 4: return RegisterName(Low3(), 1, d_.rex != 0);
      case 5: return RegisterName(Low3(), OpSize(), false);
      case 6: return RegisterName(0, OpSize(), false);
      default: return {};
    }
  }

  int ModRmSize() const {
    // movd with REX.W moves a 64-bit general register or memory operand (movq).
    if (d_.mode == dmX64 && (d_.rex & 8) && d_.map == 1 && (d_.opcode == 0x6E || d_.opcode == 0x7E) && !d_.rep)
      return 8;
    int size;
    switch (flags_ & fModRmKind) {
      case 0x10: size = 1; break;
      case 0x18: size = 2; break;
      // A 32-bit operand widens to 64 bits only if its entry has fModRmSize66. An x87 memory
      // operand with 0x0120 therefore stays a dword under REX.W.
      case 0x20: size = (d_.opSize == 8 && (flags_ & fModRmSize66)) ? 8 : 4; break;
      case 0x28: size = 8; break;
      case 0x30: size = 10; break;
      default: size = 16; break;
    }
    if (d_.opSizePrefix && (flags_ & fModRmSize66)) size = Size66();
    return size;
  }

  std::string ModRmOperand() const {
    if (!d_.memForm) {
      const int n = d_.rmReg;
      if (IsX87(d_)) return X87(n & 7);
      const int size = ModRmSize();
      // No register is ten bytes wide, so a register form with kind 0x30 has no operand here:
      // lfence, 0F AE with reg 5, prints its name alone.
      if (size == 10) return {};
      if (size == 8 && (flags_ & fModRmKind) == 0x28) return "mm" + std::to_string(n & 7);
      if (size == 16) return "xmm" + std::to_string(n);
      return RegisterName(n, size, d_.rex != 0);
    }
    const int addrSize = d_.mode == dmX64 ? (d_.addrSizePrefix ? 4 : 8) : (d_.addrSizePrefix ? 2 : 4);
    std::string s = "[";
    if (d_.ripRelative) s += d_.addrSizePrefix ? "eip" : "rip";
    if (d_.rmReg >= 0) s += RegisterName(d_.rmReg, addrSize, false);
    if (d_.indexReg >= 0) {
      s += "+" + RegisterName(d_.indexReg, addrSize, false);
      if (d_.scale > 1) s += "*" + std::to_string(d_.scale);
    }
    if (d_.rmReg < 0 && d_.indexReg < 0 && !d_.ripRelative) {
      // A 64-bit address of a displacement alone is the displacement sign-extended (thread-local
      // variables below fs, for one); 16- and 32-bit addresses are the displacement as it is.
      s += addrSize == 8 ? DisAsmNumber(uint64_t(int64_t(d_.disp))) : DisAsmNumber(d_.dispUnsigned);
    } else if (d_.disp > 0) {
      s += "+" + DisAsmNumber(uint64_t(d_.disp));
    } else if (d_.disp < 0) {
      s += "-" + DisAsmNumber(uint64_t(-d_.disp));
    }
    s += "]";
    // An index without a base leaves a plus sign right after the bracket: [+ecx*4 becomes [ecx*4.
    if (s.size() > 1 && s[1] == '+') s.erase(1, 1);
    if (d_.segment) s = std::string(kSeg[d_.segment - 1]) + ":" + s;
    // The size word is needed where no register operand tells the width, as in C7, which stores an
    // immediate to memory.
    if (flags_ & fShowSize) {
      const int size = ModRmSize();
      const char* word = size == 1 ? "byte" : size == 2 ? "word" : size == 4 ? "dword" : size == 8 ? "qword"
                         : size == 10 ? "tbyte" : "oword";
      s = std::string(word) + " ptr " + s;
    }
    return s;
  }

  std::string ImmediateOperand() const {
    const int size = d_.immSize;
    if (size == 0) return {};
    const uint8_t op = d_.opcode;
    if (flags_ & fRelative) {
      // The offset counts from the next instruction. For EB FE at address A, NextAddr is A + 2 and
      // the offset is -2, so the target is A; the unsigned addition wraps to the right result for
      // negative offsets.
      const int64_t v = d_.imm;
      return (v < 0 ? "-" + DisAsmNumber(uint64_t(-v)) : "+" + DisAsmNumber(uint64_t(v))) + " ($" +
             CardToHex(ins_.NextAddr + uintptr_t(v)) + ")";
    }
    // These immediates are shown with a sign: 83 C0 FF reads add eax, -1 rather than a large
    // unsigned number.
    if (d_.map == 0 && (op == 0x69 || op == 0x6B || (op >= 0x80 && op <= 0x83))) {
      const int64_t v = d_.imm;
      return v < 0 ? "-" + DisAsmNumber(uint64_t(-v)) : DisAsmNumber(uint64_t(v));
    }
    if (d_.map == 1 && op == 0x0F) return {};
    if (d_.map == 0 && (op == 0xD4 || op == 0xD5) && d_.imm == 0x0A) return {};
    uint64_t value;
    switch (size) {
      case 1:
        value = uint8_t(d_.imm);
        // Other single bytes are shown unsigned, but push sign-extends its byte to the operand
        // size, so 6A FF shows the 32-bit value with all bits set when the operand size is 4.
        if (d_.map == 0 && op == 0x6A) {
          value = d_.opSize == 2 ? uint16_t(int16_t(int8_t(d_.imm))) : d_.opSize == 8 ? uint64_t(int64_t(int8_t(d_.imm)))
                                                                                     : uint32_t(int32_t(int8_t(d_.imm)));
        }
        break;
      case 2: value = uint16_t(d_.imm); break;
      case 3: {  // enter: size and nesting level
        const uint16_t frame = uint16_t(d_.immRaw);
        const uint8_t nesting = uint8_t(d_.immRaw >> 16);
        if (nesting == 0) return DisAsmNumber(frame);
        return FormatInt64HexA(frame) + ", " + FormatInt64HexA(nesting);
      }
      case 4:
        // With a 64-bit operand size the processor sign-extends a 32-bit immediate, so the
        // extended value is shown. A0 to A3 hold an address, not a number, and keep the 32 bits as
        // they are.
        value = d_.opSize == 8 && !(d_.map == 0 && op >= 0xA0 && op <= 0xA3) ? uint64_t(d_.imm) : uint32_t(d_.imm);
        break;
      case 6: case 8:
        value = uint64_t(d_.imm);
        break;
      default: value = uint64_t(d_.imm); break;
    }
    if (d_.map == 0 && (op == 0x9A || op == 0xEA)) {
      const uint64_t offset = size == 4 ? uint16_t(d_.immRaw) : uint32_t(d_.immRaw);
      const uint16_t selector = uint16_t(d_.immRaw >> (size == 4 ? 16 : 32));
      if (selector != 0) return FormatInt64HexA(selector) + ":" + FormatInt64HexA(offset);
      return DisAsmNumber(offset);
    }
    std::string s = DisAsmNumber(value);
    // Among opcodes without a ModRM byte, fShowSize marks A0 to A3, whose immediate is a memory
    // address and therefore gets brackets and a segment.
    if ((flags_ & fShowSize) && !d_.hasModRm) {
      s = "[" + s + "]";
      if (d_.segment) s = std::string(kSeg[d_.segment - 1]) + ":" + s;
    }
    return s;
  }

  const TInstructionDetail& d_;
  const TDecodedInstruction& ins_;
  uint16_t flags_;
};

}  // namespace

std::vector<std::string> InstructionOperands(const TInstructionDetail& detail, const TDecodedInstruction& instruction) {
  std::vector<std::string> ops;
  // The flag words describe the one- and two-byte maps only, so VEX forms and higher maps are
  // shown without operands.
  if (detail.vex || detail.map >= 2) return ops;
  TOperandText(detail, instruction).Build(ops);
  const uint8_t op = detail.opcode;
  if (detail.map == 0 && (op == 0xD0 || op == 0xD1)) ops.emplace_back("1");
  if ((detail.map == 0 && (op == 0xD2 || op == 0xD3)) || (detail.map == 1 && (op == 0xA5 || op == 0xAD)))
    ops.emplace_back("cl");
  return ops;
}

std::string ProcNameOfAddress(uintptr_t module, uintptr_t address) {
  std::string name = WideToUtf8(ExportNameOfAddress(module, address, true));
  if (name.empty()) {
    // The pointer is loaded once, so the null test and the call use the same hook even if
    // SetDisAsmHooks runs in between.
    if (TAddressFunctionName hook = AddressFunctionNameHook()) name = hook(address);
  }
  return name;
}

namespace {

int CommentColumn(TDisAsmMode mode) { return mode == dmX64 ? 48 : 40; }

void PadTo(std::string& line, size_t width) {
  if (line.size() < width) line.append(width - line.size(), ' ');
}

TModuleHandle OwnModule() {
  // Looked up on the first call and then kept; the initialisation of a local static is
  // thread-safe. The handle stays 0 if the lookup does not fill it.
  static const TModuleHandle own = [] {
    TModuleHandle m = 0;
    WideString file;
    ModuleOfAddress(reinterpret_cast<uintptr_t>(&ProcNameOfAddress), m, file);
    return m;
  }();
  return own;
}

}  // namespace

bool AppendFunctionComment(std::string& line, uintptr_t address, TDisAsmMode mode) {
  TModuleHandle module = 0;
  WideString file;
  if (address == 0 || !ModuleOfAddress(address, module, file)) return false;
  std::string name = ProcNameOfAddress(module, address);
  // The range test keeps the decoder inside the module's image. One jump is followed, not a chain.
  if (name.empty() && address >= module && address < module + ImageSize(module)) {
    // An import jump: the name of where it leads.
    TDecodedInstruction ins;
    DecodeInstruction(reinterpret_cast<const void*>(address), ins, mode);
    TModuleHandle m2 = 0;
    WideString file2;
    if (ins.Decoded && ins.TargetAddr && ModuleOfAddress(ins.TargetAddr, m2, file2))
      name = ProcNameOfAddress(m2, ins.TargetAddr);
  }
  if (name.empty()) return false;
  if (module != OwnModule() && name.find('(') == std::string::npos)
    name += " (" + WideToUtf8(PathFileName(file)) + ")";
  PadTo(line, size_t(CommentColumn(mode)));
  line += "  ; " + name;
  return true;
}

bool AppendStringComment(std::string& line, uintptr_t address, bool follow, TDisAsmMode mode) {
  TModuleHandle module = 0;
  WideString file;
  if (address == 0 || !ModuleOfAddress(address, module, file)) return false;
  const uint64_t size = ImageSize(module);
  if (size < 100) return false;
  // This is the last address with 100 bytes of image from there on, the most the string read below
  // takes. The size test above keeps the subtraction from going below the module's start.
  const uintptr_t last = module + uintptr_t(size) - 100;
  if (address < module || address > last) return false;
  if (follow) {
    // The memory at the address may hold a pointer to the text rather than the text. Starting at 0
    // matters for the 4-byte read, which leaves the upper half of a 64-bit variable untouched. A
    // value outside the image is ignored and the address itself is tried.
    uintptr_t value = 0;
    if (GuardedRead(reinterpret_cast<const void*>(address), &value, mode == dmX64 ? 8 : 4) && value > module &&
        value <= last)
      address = value;
  }
  if (AppendFunctionComment(line, address, mode)) return true;
  // At most 100 bytes; NUL, LF and FF end the text.
  std::string text = GuardedCString(address, 100);
  const size_t stop = text.find_first_of("\n\f");
  if (stop != std::string::npos) text.resize(stop);
  const char* buf = text.data();
  const size_t n = text.size();
  int c = 0, j = 0, b = 0, a = 0;
  // Sorts the bytes into four classes: c for letters, digits and spaces, j for common punctuation,
  // b for other signs up to 0x5D, a for the rest from 0x5E up. A tab or carriage return rejects
  // the text at once.
  for (size_t i = 0; i < n; ++i) {
    const unsigned char ch = static_cast<unsigned char>(buf[i]);
    const bool letter = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
    if (ch == ' ' || (ch >= '0' && ch <= '9') || letter) ++c;
    else if (ch == ',' || ch == '.' || ch == ':' || ch == '\\') ++j;
    else if (ch >= 0x21 && ch <= 0x5D) ++b;
    else if (ch >= 0x5E) ++a;
    else return false;  // a control character
  }
  // The weights demand mostly readable characters. "File not found: %s" has c 16, j 1, b 1 and a
  // 0: 32 > 5, 16 > 8 and 16 > 0, so it passes. "ab%c" has c 3 and b 1, and fails because 3 is not
  // above 8.
  const int c2 = c + j / 2;
  if (n < 4 || !(2 * c > 5 * j) || !(c2 > 8 * b) || !(c2 + b / 4 > 10 * a)) return false;
  PadTo(line, size_t(CommentColumn(mode)));
  line += "  ; '" + text + "'";
  return true;
}

void FormatInstructionEx(const void* code, std::string& text, TRegisterState* registerState,
                         TDecodedInstruction& instruction, bool useRegisterTargets, TDisAsmMode mode,
                         TInstructionDetail* detailOut) {
  text.clear();
  TInstructionDetail d;
  DecodeInstruction(code, registerState, useRegisterTargets, instruction, nullptr, mode, &d);
  if (detailOut) *detailOut = d;
  // With no bytes consumed there is nothing to show, and the text stays empty.
  if (instruction.StartAddr == instruction.NextAddr) return;
  if (!instruction.Decoded) {
    for (uintptr_t a = instruction.StartAddr; a < instruction.NextAddr; ++a) {
      uint8_t byte = 0;
      GuardedRead(reinterpret_cast<const void*>(a), &byte, 1);
      if (!text.empty()) text += "\r\n";
      text += DisAsmAddress(a, mode) + "   db " + FormatInt64HexA(byte, 2);
    }
    return;
  }
  std::string line = DisAsmAddress(instruction.StartAddr, mode) + "   ";
  if (d.lock) line += "lock ";
  // In the two-byte map F2 and F3 select the instruction and are already part of its name, so they
  // are printed as a prefix for the one-byte map only.
  if (d.map == 0 && d.opcode < 0xFF && !d.vex) {
    if (d.repne) line += "repne ";
    else if (d.rep) line += "rep ";
  }
  line += InstructionMnemonic(d);
  const std::vector<std::string> ops = InstructionOperands(d, instruction);
  if (!ops.empty()) {
    // The column is address digits, three spaces and eight characters of mnemonic: 16 + 3 + 8 = 27
    // or 8 + 3 + 8 = 19. A longer name passes it and still gets one space before the operands.
    PadTo(line, mode == dmX64 ? 27 : 19);
    if (line.back() != ' ') line += ' ';
    for (size_t i = 0; i < ops.size(); ++i) line += (i ? ", " : "") + ops[i];
  }
  // Comment.
  if (instruction.TargetAddr) {
    AppendFunctionComment(line, instruction.TargetAddr, mode);
  } else {
    bool done = false;
    if (d.memForm && d.dispSize == 4) {
      // A rip-relative displacement counts from the end of the instruction. Otherwise the
      // displacement alone is taken as the address, sign-extended in 64-bit mode and zero-extended
      // in 32-bit mode; base and index registers are not added.
      const uintptr_t where = d.ripRelative ? instruction.NextAddr + uintptr_t(d.disp)
                              : mode == dmX64 ? uintptr_t(d.disp) : uintptr_t(d.dispUnsigned);
      done = AppendStringComment(line, where, true, mode);
    }
    if (!done && d.immSize == 4) {
      const uintptr_t where = mode == dmX64 ? uintptr_t(uint32_t(d.imm)) : uintptr_t(uint32_t(d.imm));
      // An immediate is tried only if the displacement gave no comment. For push imm32, with flags
      // 0x0C00, it is the possible address of the text itself; A1, with fShowSize, names memory
      // that may hold a pointer, so that one is followed.
      AppendStringComment(line, where, (d.flags & fShowSize) != 0, mode);
    }
  }
  text = line;
}

void FormatInstruction(const void* code, std::string& text, TRegisterState* registerState,
                       TDecodedInstruction& instruction, bool useRegisterTargets, TDisAsmMode mode) {
  FormatInstructionEx(code, text, registerState, instruction, useRegisterTargets, mode, nullptr);
}

}  // namespace qix
