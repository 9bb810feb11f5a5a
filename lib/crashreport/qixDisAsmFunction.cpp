// The function analyser: which bytes belong to a function, found by following its control flow
// from the entry. Code areas (each with the register state valid throughout it), case tables,
// exception-handler tables and landing pads, calls and jumps that leave the function, branches
// whose target could not be worked out.

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>

#include "lib/crashreport/qixDisAsm.h"
#include "lib/crashreport/qixDisAsmTables.h"
#include "lib/crashreport/qixDisAsmText.h"
#include "lib/crashreport/qixFdeLookup.h"
#include "lib/crashreport/qixStrings.h"
#include "lib/crashreport/qixTools.h"

namespace qix {

namespace {

constexpr uint32_t kInvalidCode = 0x00770001;
constexpr uint32_t kNotCommitted = 87;

template <class T>
bool Read(uintptr_t address, T& value, const TDATryRead* snapshot) {
  return address != 0 && GuardedRead(reinterpret_cast<const void*>(address), &value, sizeof value, snapshot);
}

// The routines of this runtime that never return: a call of one ends an area as "@Halt0" does.
const std::vector<uintptr_t>& NoReturnRoutines() {
  static const std::vector<uintptr_t> list = [] {
    std::vector<uintptr_t> out;
    for (const char* name : {"__cxa_throw", "__cxa_rethrow", "_Unwind_Resume", "abort", "exit", "_exit",
                             "__stack_chk_fail", "_ZSt9terminatev"}) {
      if (void* p = ::dlsym(RTLD_DEFAULT, name)) out.push_back(reinterpret_cast<uintptr_t>(p));
    }
    return out;
  }();
  return list;
}

// The routine of each import cell of one module: the symbols of its jump-slot relocations, read
// once, and each name looked up once it is asked for. A module whose cells were read keeps them for
// the life of the process, as the tracer's module cache does: the analyser asks for the cells of
// the same few modules thousands of times in a report (every call through the import table of a
// sanitizer build), and a walk of all relocations for each of them cost most of its time.
struct ImportCells {
  std::unordered_map<uintptr_t, std::string> names;  // cell -> symbol name
  std::unordered_map<uintptr_t, uintptr_t> bound;    // cell -> routine, once looked up
};

ImportCells ReadImportCells(uintptr_t bias, uintptr_t dynamic) {
  ImportCells cells;
  uintptr_t jmprel = 0, relsz = 0, symtab = 0, strtab = 0;
  for (uintptr_t p = dynamic;; p += sizeof(Elf64_Dyn)) {
    Elf64_Dyn d;
    if (!Read(p, d, nullptr) || d.d_tag == DT_NULL) break;
    // The loader relocates these in memory on this platform; an unrelocated one is made absolute.
    const uintptr_t v = d.d_un.d_ptr < bias ? bias + d.d_un.d_ptr : d.d_un.d_ptr;
    if (d.d_tag == DT_JMPREL) jmprel = v;
    else if (d.d_tag == DT_PLTRELSZ) relsz = d.d_un.d_val;
    else if (d.d_tag == DT_SYMTAB) symtab = v;
    else if (d.d_tag == DT_STRTAB) strtab = v;
  }
  if (!jmprel || !symtab || !strtab) return cells;
  for (uintptr_t off = 0; off + sizeof(Elf64_Rela) <= relsz && off < (uintptr_t(1) << 24); off += sizeof(Elf64_Rela)) {
    Elf64_Rela r;
    if (!Read(jmprel + off, r, nullptr)) break;
    const uintptr_t cell = bias + r.r_offset;
    Elf64_Sym sym;
    if (cells.names.count(cell) || !Read(symtab + ELF64_R_SYM(r.r_info) * sizeof(Elf64_Sym), sym, nullptr)) continue;
    cells.names.emplace(cell, GuardedCString(strtab + sym.st_name, 256));
  }
  return cells;
}

// The routine an import cell stands for while lazy binding has not filled it yet: the symbol of
// the cell's jump-slot relocation, looked up by name. 0 when the cell has none.
uintptr_t LazyImportTarget(uintptr_t cell) {
  struct Query {
    uintptr_t cell;
    uintptr_t bias = 0;
    uintptr_t dynamic = 0;
    std::string name;
  } q{cell, 0, 0, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto& q = *static_cast<Query*>(data);
        bool holds = false;
        uintptr_t dyn = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          const uintptr_t at = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_LOAD && q.cell >= at && q.cell < at + ph.p_memsz) holds = true;
          if (ph.p_type == PT_DYNAMIC) dyn = at;
        }
        if (!holds) return 0;
        q.bias = info->dlpi_addr;
        q.dynamic = dyn;
        q.name = info->dlpi_name ? info->dlpi_name : "";
        return 1;
      },
      &q);
  if (!q.dynamic) return 0;
  // A module is known by its file and where it lies: one loaded again elsewhere is read anew.
  static std::mutex mutex;
  static auto* modules = new std::map<std::tuple<std::string, uintptr_t, uintptr_t>, ImportCells>();
  const auto key = std::make_tuple(q.name, q.bias, q.dynamic);
  std::string name;
  bool read = false;
  {
    std::lock_guard lock(mutex);
    auto it = modules->find(key);
    if (it != modules->end()) {
      if (auto b = it->second.bound.find(cell); b != it->second.bound.end()) return b->second;
      auto n = it->second.names.find(cell);
      if (n == it->second.names.end()) return 0;
      name = n->second;
      read = true;
    }
  }
  if (!read) {
    ImportCells cells = ReadImportCells(q.bias, q.dynamic);
    std::lock_guard lock(mutex);
    auto it = modules->try_emplace(key, std::move(cells)).first;
    auto n = it->second.names.find(cell);
    if (n == it->second.names.end()) return 0;
    name = n->second;
  }
  void* p = name.empty() ? nullptr : ::dlsym(RTLD_DEFAULT, name.c_str());
  std::lock_guard lock(mutex);
  (*modules)[key].bound[cell] = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<uintptr_t>(p);
}

// Through an import stub (endbr64, then a jump through its cell) to where it leads; the address
// itself when it is no stub.
uintptr_t ThroughImportStub(uintptr_t address, TDisAsmMode mode, const TDATryRead* snapshot) {
  uintptr_t at = address;
  for (int i = 0; i < 2; ++i) {
    TDecodedInstruction ins;
    TInstructionDetail d;
    DecodeInstruction(reinterpret_cast<const void*>(at), nullptr, false, ins, snapshot, mode, &d);
    if (!ins.Decoded) return address;
    if (d.name == "endbr64" || d.name == "endbr32") {
      at = ins.NextAddr;
      continue;
    }
    // A jump through a RIP-relative cell whose content still leads back into the stub (lazy
    // binding; the decoder sees no branch then): the routine the cell is bound to.
    if (mode == dmX64 && d.map == 0 && d.opcode == 0xFF && ((d.modRm >> 3) & 7) == 4 && d.ripRelative) {
      const uintptr_t cell = ins.NextAddr + uintptr_t(d.disp);
      uintptr_t value = 0;
      if (Read(cell, value, snapshot) && value >= address - 0x10000 && value < address + 0x10000)
        if (const uintptr_t bound = LazyImportTarget(cell)) return bound;
    }
    if (!ins.IsJump || !ins.TargetAddr) return address;
    return ins.TargetAddr;
  }
  return address;
}

// ---- Unwind data: the landing pads of a function --------------------------------------------------

class TEhReader {
 public:
  TEhReader(uintptr_t p, const dwarf_eh_bases& bases) : p_(p), bases_(bases) {}
  uintptr_t pos() const { return p_; }
  bool ok() const { return ok_; }
  uint8_t U8() {
    uint8_t v = 0;
    ok_ = ok_ && Read(p_, v, nullptr);
    ++p_;
    return v;
  }
  uint64_t Uleb() {
    uint64_t v = 0;
    for (int shift = 0; ok_ && shift < 64; shift += 7) {
      const uint8_t b = U8();
      v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  }
  int64_t Sleb() {
    int64_t v = 0;
    int shift = 0;
    uint8_t b = 0x80;
    while (ok_ && (b & 0x80) && shift < 64) {
      b = U8();
      v |= int64_t(b & 0x7F) << shift;
      shift += 7;
    }
    if (shift < 64 && (b & 0x40)) v |= -(int64_t(1) << shift);
    return v;
  }
  std::string Str() {
    std::string s;
    for (uint8_t c; ok_ && (c = U8()) != 0 && s.size() < 16;) s += char(c);
    return s;
  }
  // A pointer in one of the DWARF exception-header encodings.
  uintptr_t Encoded(uint8_t enc, uintptr_t funcStart = 0) {
    if (enc == 0xFF) return 0;
    const uintptr_t at = p_;
    uint64_t v = 0;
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
    if (v == 0 && (enc & 0x70) != 0x10) return 0;
    switch (enc & 0x70) {
      case 0x10: v += at; break;
      case 0x20: v += reinterpret_cast<uintptr_t>(bases_.tbase); break;
      case 0x30: v += reinterpret_cast<uintptr_t>(bases_.dbase); break;
      case 0x40: v += funcStart; break;
      default: break;
    }
    if (enc & 0x80) {
      uintptr_t d = 0;
      ok_ = ok_ && Read(uintptr_t(v), d, nullptr);
      v = d;
    }
    return uintptr_t(v);
  }
  void Skip(uint64_t n) { p_ += uintptr_t(n); }

 private:
  template <class T>
  T Fixed() {
    T v{};
    ok_ = ok_ && Read(p_, v, nullptr);
    p_ += sizeof(T);
    return v;
  }
  uintptr_t p_;
  const dwarf_eh_bases& bases_;
  bool ok_ = true;
};

struct TLandingPad {
  uintptr_t pad;
  uintptr_t callSite;
};

// The landing pads that the unwind data of the function at `entry` names (GCC's LSDA layout).
std::vector<TLandingPad> LandingPads(uintptr_t entry) {
  std::vector<TLandingPad> pads;
  dwarf_eh_bases bases{};
  const void* fde = _Unwind_Find_FDE(reinterpret_cast<void*>(entry), &bases);
  if (!fde) return pads;
  const uintptr_t fdeAt = reinterpret_cast<uintptr_t>(fde);
  int32_t ciePointer = 0;
  if (!Read(fdeAt + 4, ciePointer, nullptr) || ciePointer == 0) return pads;
  // The CIE: augmentation string and the encodings it announces.
  TEhReader cie(fdeAt + 4 - uintptr_t(int64_t(ciePointer)), bases);
  cie.Skip(8);  // length, CIE id
  const uint8_t version = cie.U8();
  const std::string aug = cie.Str();
  if (aug.empty() || aug[0] != 'z') return pads;
  cie.Uleb();
  cie.Sleb();
  if (version == 1) cie.U8(); else cie.Uleb();
  cie.Uleb();  // augmentation data length
  uint8_t fdeEnc = 0, lsdaEnc = 0xFF;
  for (size_t i = 1; i < aug.size() && cie.ok(); ++i) {
    if (aug[i] == 'R') fdeEnc = cie.U8();
    else if (aug[i] == 'L') lsdaEnc = cie.U8();
    else if (aug[i] == 'P') cie.Encoded(cie.U8());
  }
  if (!cie.ok() || lsdaEnc == 0xFF) return pads;
  TEhReader f(fdeAt + 8, bases);
  const uintptr_t funcStart = f.Encoded(fdeEnc);
  f.Encoded(uint8_t(fdeEnc & 0x0F));  // range
  f.Uleb();
  const uintptr_t lsda = f.Encoded(lsdaEnc);
  if (!f.ok() || lsda == 0 || funcStart == 0) return pads;
  TEhReader l(lsda, bases);
  const uint8_t lpStartEnc = l.U8();
  uintptr_t lpStart = funcStart;
  if (lpStartEnc != 0xFF) lpStart = l.Encoded(lpStartEnc);
  const uint8_t ttypeEnc = l.U8();
  if (ttypeEnc != 0xFF) l.Uleb();
  const uint8_t csEnc = l.U8();
  const uint64_t csLen = l.Uleb();
  const uintptr_t csEnd = l.pos() + uintptr_t(csLen);
  while (l.ok() && l.pos() < csEnd && pads.size() < 4096) {
    const uintptr_t start = l.Encoded(uint8_t(csEnc & 0x0F));
    l.Encoded(uint8_t(csEnc & 0x0F));
    const uintptr_t lp = l.Encoded(uint8_t(csEnc & 0x0F));
    l.Uleb();
    if (l.ok() && lp != 0) pads.push_back(TLandingPad{lpStart + lp, funcStart + start});
  }
  return pads;
}

// ---- The analysis -------------------------------------------------------------------------------

// The code areas of a function grow in a buffer of the thread's own that keeps its room from one
// analysis to the next, and the function keeps an exact copy: a report analyses hundreds of large
// functions, and growing each one's list anew cost most of the analysis in the sanitizer build,
// whose freed memory is held back and every new block is fresh pages. An analysis on a thread whose
// buffer is in use grows its own list.
class AreaBuffer {
 public:
  explicit AreaBuffer(std::vector<TCodeArea>& areas) : areas_(areas) {
    if (Buffer().second) {
      areas_.reserve(8);
      return;
    }
    Buffer().second = owner_ = true;
    Buffer().first.clear();
    areas_.swap(Buffer().first);
  }
  ~AreaBuffer() {
    if (!owner_) return;
    std::vector<TCodeArea> exact(areas_.begin(), areas_.end());
    areas_.swap(Buffer().first);
    areas_ = std::move(exact);
    Buffer().second = false;
  }
  AreaBuffer(const AreaBuffer&) = delete;
  AreaBuffer& operator=(const AreaBuffer&) = delete;

 private:
  static std::pair<std::vector<TCodeArea>, bool>& Buffer() {
    thread_local std::pair<std::vector<TCodeArea>, bool> buffer;
    return buffer;
  }
  std::vector<TCodeArea>& areas_;
  bool owner_ = false;
};

class TAnalyser {
 public:
  TAnalyser(TFunctionInfo& info, const TDATryRead* snapshot, TDisAsmMode mode, const TRuntimeRoutines& rt)
      : info_(info), snap_(snapshot), mode_(mode), rt_(rt) {}
  void Run(uintptr_t entry);

 private:
  bool Waiting(const TCodeArea& a) const { return a.AreaEnd == 0; }
  void NoteCodeArea(uintptr_t begin, uintptr_t caller);
  void AddTableBlock(uintptr_t begin, uintptr_t length, bool caseTable, bool exceptTable);
  bool WalkCodeArea(size_t index);
  void ClassifyBranch(const TDecodedInstruction& ins, const TInstructionDetail& d, bool& areaEnds);
  bool IsNoReturn(uintptr_t target) const;
  void ComputeCodeRange();
  bool CodeRange(uintptr_t entry);
  bool X64CaseTable(size_t areaIndex, const TDecodedInstruction& jmp, int jumpReg);
  void RemoveUnknown(uintptr_t codeAddr1);
  void Interception();

  TFunctionInfo& info_;
  const TDATryRead* snap_;
  TDisAsmMode mode_;
  TRuntimeRoutines rt_;
  TRegisterState state_;
  size_t walking_ = SIZE_MAX;
  uintptr_t rangeFirst_ = 0, rangeLast_ = 0;
  uintptr_t failAddr_ = 0;
  uintptr_t entryFunction_ = 0;  // start of the unwind data's function around the entry (x86-64)
};

// The start of the function whose unwind data covers an address; 0 without unwind data.
uintptr_t UnwindFunctionStart(uintptr_t address) {
  dwarf_eh_bases bases{};
  if (!_Unwind_Find_FDE(reinterpret_cast<void*>(address), &bases)) return 0;
  return reinterpret_cast<uintptr_t>(bases.func);
}

void TAnalyser::NoteCodeArea(uintptr_t begin, uintptr_t caller) {
  auto& areas = info_.CodeAreas;
  for (TCodeArea& a : areas) {
    if (a.AreaBegin != begin) continue;
    if (a.CalledFrom == 0 || (a.CalledFrom < caller && caller < begin)) a.CalledFrom = caller;
    for (size_t r = 0; r < a.Registers.r.size(); ++r)
      if (a.Registers.r[r] != state_.r[r]) a.Registers.r[r] = TRegisterEntry{};
    return;
  }
  for (size_t i = 0; i < areas.size(); ++i) {
    TCodeArea& a = areas[i];
    if (Waiting(a) || a.CaseBlock || a.OnExceptBlock || !(a.AreaBegin < begin && begin <= a.AreaEnd)) continue;
    const uintptr_t oldEnd = a.AreaEnd;
    a.AreaEnd = begin - 1;
    for (size_t r = 0; r < state_.r.size(); ++r)
      if (state_.r[r] != a.Registers.r[r]) state_.r[r] = TRegisterEntry{};
    TCodeArea n;
    n.AreaBegin = begin;
    n.AreaEnd = oldEnd;
    n.CalledFrom = caller;
    n.Registers = state_;
    areas.push_back(n);
    if (i == walking_) walking_ = areas.size() - 1;
    return;
  }
  TCodeArea n;
  n.AreaBegin = begin;
  n.CalledFrom = caller;
  n.Registers = state_;
  areas.push_back(n);
}

void TAnalyser::AddTableBlock(uintptr_t begin, uintptr_t length, bool caseTable, bool exceptTable) {
  if (length == 0) return;
  TCodeArea n;
  n.AreaBegin = begin;
  n.AreaEnd = begin + length - 1;
  n.CaseBlock = caseTable;
  n.OnExceptBlock = exceptTable;
  info_.CodeAreas.push_back(n);
}

void TAnalyser::RemoveUnknown(uintptr_t codeAddr1) {
  auto& u = info_.UnknownTargets;
  for (size_t i = 0; i < u.size(); ++i) {
    if (u[i].CodeAddr1 != codeAddr1) continue;
    u[i] = u.back();
    u.pop_back();
    return;
  }
}

bool TAnalyser::IsNoReturn(uintptr_t target) const {
  if (target == 0) return false;
  if (target == rt_.halt0) return true;
  if (mode_ != dmX64) return false;
  const auto& list = NoReturnRoutines();
  if (std::find(list.begin(), list.end(), target) != list.end()) return true;
  const uintptr_t through = ThroughImportStub(target, mode_, snap_);
  return through != target && std::find(list.begin(), list.end(), through) != list.end();
}

void TAnalyser::ClassifyBranch(const TDecodedInstruction& ins, const TInstructionDetail& d, bool& areaEnds) {
  if (!ins.IsCall && !ins.IsJump) return;
  if (ins.TargetFieldAddr == 0 && ins.TargetCellAddr == 0) {
    for (const TUnknownTarget& u : info_.UnknownTargets)
      if (u.CodeAddr1 == ins.StartAddr) return;
    info_.UnknownTargets.push_back(TUnknownTarget{ins.IsCall, ins.StartAddr, ins.NextAddr});
    return;
  }
  const uintptr_t target = ins.TargetAddr;
  bool far = false;
  if (target != 0) {
    if (target == rt_.handleAnyException) {
      NoteCodeArea(ins.NextAddr, ins.StartAddr);
      far = true;
    } else if (target == rt_.handleFinally) {
      NoteCodeArea(ins.NextAddr, ins.StartAddr);
      TDecodedInstruction j;
      DecodeInstruction(reinterpret_cast<const void*>(ins.NextAddr), snap_, j, mode_);
      uint8_t push = 0;
      uint32_t value = 0;
      if (j.Decoded && j.IsJump && j.TargetAddr > info_.EntryPoint && j.TargetAddr < ins.StartAddr &&
          Read(j.TargetAddr - 5, push, snap_) && push == 0x68 && Read(j.TargetAddr - 4, value, snap_) &&
          value > info_.EntryPoint)
        NoteCodeArea(value, ins.StartAddr);
      far = true;
    } else if (target == rt_.handleOnException) {
      uint32_t n = 0;
      if (Read(ins.NextAddr, n, snap_) && n < 0x10000) {
        for (uint32_t i = 1; i <= n; ++i) {
          uint32_t handler = 0;
          if (Read(ins.NextAddr + 8 * uintptr_t(i), handler, snap_) && handler) NoteCodeArea(handler, ins.StartAddr);
        }
        // The table last: as the newest area it bounds the walk, which must not run into it.
        AddTableBlock(ins.NextAddr, 8 * uintptr_t(n) + 4, false, true);
      }
      far = true;
    } else if (target == rt_.handleAutoException) {
      far = true;
    }
  }
  bool outside = target < rangeFirst_ || target > rangeLast_;
  // A jump into another function (a tail call): its unwind data names another function start.
  if (!outside && entryFunction_ && !ins.IsCall) {
    const uintptr_t f = UnwindFunctionStart(target);
    outside = f != 0 && f != entryFunction_;
  }
  if ((ins.IsCall && ins.TargetFieldSize >= 4) || outside || far) {
    TFarCall fc{ins.IsCall, ins.StartAddr, ins.NextAddr, target, ins.RelativeTarget, ins.TargetFieldAddr,
                ins.TargetCellAddr};
    uint8_t first = 0;
    if (target && Read(target, first, snap_) && (first == 0xE9 || first == 0xEB || first == 0xFF || first == 0xF3)) {
      const uintptr_t t2 = ThroughImportStub(target, mode_, snap_);
      if (t2 != target) {
        TModuleHandle m1 = 0, m2 = 0;
        WideString f1, f2;
        const bool firstNamed =
            ModuleOfAddress(target, m1, f1) && !ExportNameOfAddress(m1, target, false).empty();
        if (!firstNamed && ModuleOfAddress(t2, m2, f2) && !ExportNameOfAddress(m2, t2, false).empty())
          fc.Target = t2;
      }
    }
    bool listed = false;
    for (const TFarCall& f : info_.FarCalls) listed = listed || f.CodeAddr2 == fc.CodeAddr2;
    if (!listed) {
      info_.FarCalls.push_back(fc);
      if (fc.PPTarget) info_.Copy.BufferLen += 4;
    }
  } else {
    NoteCodeArea(target, ins.StartAddr);
  }
  RemoveUnknown(ins.StartAddr);
  if (IsNoReturn(target)) areaEnds = true;
  (void)d;
}

// GCC's position-independent case table: cmp reg, n; ja default; ...; lea rT, [rip+table];
// movsxd rJ, dword [rT+rI*4]; add rJ, rT; jmp rJ. The table stays outside the function; each
// entry (table + its 32-bit value) starts an area. The instructions before the jump may lie in
// earlier areas (a register load ends an area), so they are decoded again from the start of the
// chain of areas that falls through to the jump.
bool TAnalyser::X64CaseTable(size_t areaIndex, const TDecodedInstruction& jmp, int jumpReg) {
  auto& areas = info_.CodeAreas;
  uintptr_t from = areas[areaIndex].AreaBegin;
  for (int hops = 0; hops < 4; ++hops) {
    bool found = false;
    for (const TCodeArea& a : areas) {
      if (!Waiting(a) && !a.CaseBlock && !a.OnExceptBlock && a.AreaEnd + 1 == from) {
        from = a.AreaBegin;
        found = true;
        break;
      }
    }
    if (!found) break;
  }
  struct Step {
    TDecodedInstruction ins;
    TInstructionDetail d;
    TRegisterState before;
  };
  std::vector<Step> steps;
  TRegisterState regs;
  for (uintptr_t p = from; p < jmp.StartAddr && steps.size() < 256;) {
    Step s;
    s.before = regs;
    DecodeInstruction(reinterpret_cast<const void*>(p), &regs, false, s.ins, snap_, mode_, &s.d);
    if (!s.ins.Decoded) return false;
    steps.push_back(s);
    p = s.ins.NextAddr;
  }
  if (steps.empty() || steps.back().ins.NextAddr != jmp.StartAddr) return false;
  // Backwards: add rJ, rT; movsxd rJ, [rT+rI*4] with rT holding the table; cmp rI, n and a
  // conditional jump.
  size_t i = steps.size();
  int tableReg = -1, indexReg = -1;
  uintptr_t table = 0;
  for (int phase = 0; i-- > 0 && phase < 2;) {
    const TInstructionDetail& d = steps[i].d;
    if (phase == 0 && d.map == 0 && (d.opcode == 0x01 || d.opcode == 0x03) && !d.memForm && (d.rex & 8)) {
      const int dst = d.opcode == 0x01 ? d.rmReg : d.regField;
      const int src = d.opcode == 0x01 ? d.regField : d.rmReg;
      if (dst != jumpReg) return false;
      tableReg = src;
      phase = 1;
    } else if (phase == 1 && d.map == 0 && d.opcode == 0x63 && d.memForm && d.regField == jumpReg &&
               d.rmReg == tableReg && d.scale == 4 && d.dispSize == 0) {
      const TRegisterEntry& e = steps[i].before.r[size_t(tableReg)];
      if (!e.Known() || e.size != 0) return false;
      table = e.value;
      indexReg = d.indexReg;
      phase = 2;
    }
  }
  if (table == 0) return false;
  uint32_t count = 0;
  for (size_t k = 0; k + 1 < steps.size() && k < i + 1; ++k) {
    const TInstructionDetail& c = steps[k].d;
    const TInstructionDetail& j = steps[k + 1].d;
    const bool cmp = c.map == 0 && !c.memForm && ((c.opcode == 0x83 || c.opcode == 0x81) && ((c.modRm >> 3) & 7) == 7);
    if (!cmp || (c.rmReg & 7) != (indexReg & 7)) continue;
    const uint8_t jop = j.opcode;
    const bool above = (j.map == 0 && (jop == 0x77 || jop == 0x7F)) || (j.map == 1 && (jop == 0x87 || jop == 0x8F));
    const bool aboveEq = (j.map == 0 && (jop == 0x73 || jop == 0x7D)) || (j.map == 1 && (jop == 0x83 || jop == 0x8D));
    if (c.imm < 0 || c.imm > 4096) continue;
    if (above) count = uint32_t(c.imm) + 1;
    else if (aboveEq) count = uint32_t(c.imm);
  }
  if (count == 0) return false;
  for (uint32_t k = 0; k < count; ++k) {
    int32_t rel = 0;
    if (!Read(table + 4 * uintptr_t(k), rel, snap_)) return false;
    const uintptr_t target = table + uintptr_t(int64_t(rel));
    if (target < rangeFirst_ || target > rangeLast_) return false;
  }
  for (uint32_t k = 0; k < count; ++k) {
    int32_t rel = 0;
    Read(table + 4 * uintptr_t(k), rel, snap_);
    NoteCodeArea(table + uintptr_t(int64_t(rel)), jmp.StartAddr);
  }
  RemoveUnknown(jmp.StartAddr);
  return true;
}

bool TAnalyser::WalkCodeArea(size_t index) {
  walking_ = index;
  auto& areas = info_.CodeAreas;
  uintptr_t p = areas[index].AreaBegin;
  state_ = areas[index].Registers;
  uintptr_t limit = rangeLast_ + 1;
  for (const TCodeArea& a : areas)
    if (a.AreaBegin > areas[walking_].AreaBegin && a.AreaBegin < limit) limit = a.AreaBegin;
  uintptr_t pushedFrame = 0;  // a pushed constant directly followed by an fs: prefix
  struct {
    uint32_t count = 0;
    int reg = -1;
    int stage = 0;  // 1 after the compare, 2 after the conditional jump
  } cases;
  for (;;) {
    const TRegisterState copy = state_;
    TDecodedInstruction ins;
    TInstructionDetail d;
    DecodeInstruction(reinterpret_cast<const void*>(p), &state_, false, ins, snap_, mode_, &d);
    if (!ins.Decoded) {
      failAddr_ = ins.NextAddr;
      return false;
    }
    areas[walking_].AreaEnd = ins.NextAddr - 1;
    const uint8_t op = d.opcode;
    const bool oneByte = d.map == 0 && !d.vex;
    // 3. Returns end the area.
    if (oneByte && (op == 0xC2 || op == 0xC3 || op == 0xCA || op == 0xCB || op == 0xCF)) return true;
    // 4. Exception frame set-up: push handler; push fs:[reg] or fs:[0].
    if (pushedFrame) {
      const size_t len = ins.NextAddr - ins.StartAddr;
      const bool pushFsReg = oneByte && op == 0xFF && d.segment == 5 && d.modRm >= 0x30 && d.modRm <= 0x37 &&
                             len == 3 && !copy.r[size_t(d.modRm & 7)].Known();
      const bool pushFs0 = oneByte && op == 0xFF && d.segment == 5 && d.modRm == 0x35 && len == 7 && d.dispUnsigned == 0;
      if (pushFsReg || pushFs0) NoteCodeArea(pushedFrame, ins.StartAddr);
      pushedFrame = 0;
    }
    if (oneByte && op == 0x68 && ins.NextAddr - ins.StartAddr == 5) {
      uint8_t next = 0;
      if (Read(ins.NextAddr, next, snap_) && next == 0x64) pushedFrame = uintptr_t(uint32_t(d.imm));
    }
    // 5. IA-32 case tables: cmp reg, n; ja/jae; jmp [reg*4+table] with the table right after.
    if (mode_ == dmIA32) {
      if (oneByte && op == 0x83 && d.modRm >= 0xF8) {
        cases = {uint32_t(uint8_t(d.imm)), d.modRm & 7, 1};
      } else if (cases.stage == 1) {
        const bool a1 = (oneByte && (op == 0x77 || op == 0x7F)) || (d.map == 1 && (op == 0x87 || op == 0x8F));
        const bool a0 = (oneByte && (op == 0x73 || op == 0x7D)) || (d.map == 1 && (op == 0x83 || op == 0x8D));
        if (a1 || a0) {
          cases.count += a1 ? 1 : 0;
          cases.stage = 2;
        } else {
          cases.stage = 0;
        }
      } else if (cases.stage == 2) {
        cases.stage = 0;
        uint8_t sib = 0;
        Read(ins.StartAddr + 2, sib, snap_);
        if (oneByte && op == 0xFF && d.modRm == 0x24 && (sib & 0xC7) == 0x85 && d.indexReg == cases.reg &&
            d.dispUnsigned == uint32_t(ins.NextAddr) && cases.count > 0 && cases.count < 0x10000) {
          for (uint32_t k = 0; k < cases.count; ++k) {
            uint32_t t = 0;
            if (Read(ins.NextAddr + 4 * uintptr_t(k), t, snap_) && t) NoteCodeArea(t, ins.StartAddr);
          }
          AddTableBlock(ins.NextAddr, 4 * uintptr_t(cases.count), true, false);
          RemoveUnknown(ins.StartAddr);
          return true;
        }
      }
    }
    // 6.-7. Calls and jumps.
    bool ends = false;
    if (ins.IsCall || ins.IsJump) {
      const size_t before = areas.size();
      ClassifyBranch(ins, d, ends);
      if (mode_ == dmX64 && oneByte && op == 0xFF && !d.memForm && ((d.modRm >> 3) & 7) == 4 &&
          ins.TargetFieldAddr == 0 && X64CaseTable(walking_, ins, d.rmReg))
        return true;
      if (areas.size() > before) {
        const uintptr_t newest = areas.back().AreaBegin;
        if (newest > areas[walking_].AreaBegin && newest < limit) limit = newest;
      }
      if (ends || (ins.TargetAddr && ins.TargetAddr == rt_.halt0)) return true;
    }
    // 8. Unconditional jumps end the area.
    if (oneByte && (op == 0xE9 || op == 0xEA || op == 0xEB || (op == 0xFF && (((d.modRm >> 3) & 7) == 4 ||
                                                                                ((d.modRm >> 3) & 7) == 5))))
      return true;
    // 10. An instruction over the start of the next area.
    if (ins.NextAddr > limit) {
      failAddr_ = ins.NextAddr;
      return false;
    }
    // 9. A changed register state or the next area starts a new area.
    p = ins.NextAddr;
    if (state_ != copy || p >= limit) {
      NoteCodeArea(p, 0);
      return true;
    }
  }
}

void TAnalyser::ComputeCodeRange() {
  if (info_.CodeAreas.empty()) return;
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (const TCodeArea& a : info_.CodeAreas) {
    lo = std::min(lo, a.AreaBegin);
    hi = std::max(hi, a.AreaEnd ? a.AreaEnd : a.AreaBegin);
  }
  info_.CodeBegin = lo;
  info_.CodeLen = int(hi - lo + 1);
}

// The module's code: its executable segments; without a module, the readable region.
bool TAnalyser::CodeRange(uintptr_t entry) {
  TModuleHandle module = 0;
  WideString file;
  if (ModuleOfAddress(entry, module, file) && GetImageHeaders(module)) {
    Elf64_Ehdr eh;
    if (Read(module, eh, snap_)) {
      uintptr_t bias = 0;
      bool haveBias = false, found = false;
      uintptr_t lo = UINTPTR_MAX, hi = 0;
      std::vector<Elf64_Phdr> ph(eh.e_phnum);
      for (size_t i = 0; i < ph.size(); ++i) {
        if (!Read(module + eh.e_phoff + i * sizeof(Elf64_Phdr), ph[i], snap_)) return false;
        if (ph[i].p_type == PT_LOAD && !haveBias) {
          bias = module - (ph[i].p_vaddr - ph[i].p_offset);
          haveBias = true;
        }
      }
      for (const Elf64_Phdr& p : ph) {
        if (p.p_type != PT_LOAD || !(p.p_flags & PF_X)) continue;
        lo = std::min(lo, uintptr_t(bias + p.p_vaddr));
        hi = std::max(hi, uintptr_t(bias + p.p_vaddr + p.p_memsz - 1));
        found = true;
      }
      if (found && entry >= lo && entry <= hi) {
        rangeFirst_ = lo;
        rangeLast_ = hi;
        return true;
      }
    }
  }
  const TDATryRead own = snap_ ? TDATryRead{} : TakeReadSnapshot();
  const TDATryRead& s = snap_ ? *snap_ : own;
  for (const TTryRead& t : s) {
    if (entry >= t.areaBegin && entry < t.areaEnd) {
      rangeFirst_ = t.areaBegin;
      rangeLast_ = t.areaEnd - 1;
      return true;
    }
  }
  rangeFirst_ = entry;
  rangeLast_ = entry + 0xFFFF;
  return true;
}

void TAnalyser::Interception() {
  const auto& areas = info_.CodeAreas;
  if (areas.empty()) return;
  uintptr_t sum = 0;
  const TCodeArea* a = &areas[0];
  for (;;) {
    sum += a->AreaEnd - a->AreaBegin + 1;
    const TCodeArea* next = nullptr;
    for (const TCodeArea& b : areas)
      if (b.AreaBegin == a->AreaEnd + 1) next = &b;
    if (!next || next->CaseBlock || next->OnExceptBlock || next->CalledFrom) break;
    a = next;
  }
  if (sum < 6) return;
  info_.Interceptable = true;
  for (uintptr_t p = info_.EntryPoint; p < info_.EntryPoint + 6;) {
    TDecodedInstruction ins;
    TInstructionDetail d;
    DecodeInstruction(reinterpret_cast<const void*>(p), nullptr, false, ins, snap_, mode_, &d);
    if (!ins.Decoded) break;
    if ((ins.IsCall || ins.IsJump) && (ins.TargetFieldAddr || ins.TargetCellAddr) && !ins.Retargetable &&
        ins.TargetFieldSize < 4)
      info_.Interceptable = false;
    // A RIP-relative operand keeps its reach in a copy placed near the function (within 16 MB):
    // its target must lie well inside the 2 GB a 32-bit displacement spans.
    if (d.ripRelative) {
      const uintptr_t target = ins.NextAddr + uintptr_t(d.disp);
      const uintptr_t distance = target > info_.EntryPoint ? target - info_.EntryPoint : info_.EntryPoint - target;
      if (distance >= (uintptr_t(1) << 31) - (uintptr_t(16) << 20)) info_.Interceptable = false;
    }
    p = ins.NextAddr;
  }
}

void TAnalyser::Run(uintptr_t entry) {
  info_ = TFunctionInfo{};
  uint8_t probe = 0;
  const bool committed = entry != 0 && (snap_ ? SnapshotReadKind(*snap_, entry, 1) == 2 : Read(entry, probe, nullptr));
  if (!committed) {
    info_.LastErrorAddr = entry;
    info_.LastErrorNo = kNotCommitted;
    // Error 87 is the original platform's "invalid parameter".
    info_.LastErrorStr = SystemErrorTextA(EINVAL);
    return;
  }
  CodeRange(entry);
  if (mode_ == dmX64) entryFunction_ = UnwindFunctionStart(entry);
  info_.EntryPoint = entry;
  info_.Copy.IsValid = true;
  AreaBuffer buffer(info_.CodeAreas);
  state_.Clear();
  NoteCodeArea(entry, 0);
  // Landing pads of the unwind data start areas, as handler tables do.
  if (mode_ == dmX64) {
    for (const TLandingPad& lp : LandingPads(entry)) {
      if (lp.pad < rangeFirst_ || lp.pad > rangeLast_) continue;
      state_.Clear();
      NoteCodeArea(lp.pad, lp.callSite);
    }
  }
  bool valid = true;
  for (int guard = 0; guard < 100000; ++guard) {
    auto& areas = info_.CodeAreas;
    size_t next = SIZE_MAX;
    for (size_t i = 0; i < areas.size() && next == SIZE_MAX; ++i)
      if (Waiting(areas[i])) next = i;
    if (next == SIZE_MAX) {
      // Unknown targets, from the last: the register state of their area may name them now.
      for (size_t k = info_.UnknownTargets.size(); k-- > 0 && next == SIZE_MAX;) {
        if (k >= info_.UnknownTargets.size()) continue;
        const TUnknownTarget u = info_.UnknownTargets[k];
        for (const TCodeArea& a : areas) {
          if (Waiting(a) || !(a.AreaBegin <= u.CodeAddr1 && u.CodeAddr2 - 1 <= a.AreaEnd)) continue;
          state_ = a.Registers;
          TDecodedInstruction ins;
          TInstructionDetail d;
          DecodeInstruction(reinterpret_cast<const void*>(u.CodeAddr1), &state_, true, ins, snap_, mode_, &d);
          if (ins.Decoded && (ins.TargetFieldAddr || ins.TargetCellAddr)) {
            const size_t before = areas.size();
            bool ends = false;
            ClassifyBranch(ins, d, ends);
            for (size_t i = before; i < areas.size() && next == SIZE_MAX; ++i)
              if (Waiting(areas[i])) next = i;
          }
          break;
        }
      }
    }
    if (next == SIZE_MAX) {
      bool unknownJump = false;
      for (const TUnknownTarget& u : info_.UnknownTargets) unknownJump = unknownJump || !u.Call;
      if (!unknownJump) break;
      // Code reached only through an unresolved jump: try the first gap after the entry's run.
      ComputeCodeRange();
      uintptr_t pos = info_.CodeBegin;
      for (bool moved = true; moved;) {
        moved = false;
        for (const TCodeArea& a : areas)
          if (a.AreaBegin == pos && !Waiting(a)) {
            pos = a.AreaEnd + 1;
            moved = true;
          }
      }
      const uintptr_t highest = info_.CodeBegin + uintptr_t(info_.CodeLen) - 1;
      if (pos == highest + 1 || highest >= pos + 1024) break;
      const size_t gapIndex = areas.size();
      state_.Clear();
      TCodeArea gap;
      gap.AreaBegin = pos;
      areas.push_back(gap);
      if (!WalkCodeArea(gapIndex)) {
        info_.CodeAreas.resize(gapIndex);
        break;
      }
      continue;
    }
    if (!WalkCodeArea(next)) {
      valid = false;
      break;
    }
  }
  // A split may have left a waiting area behind a failure; none stays without an end.
  if (!valid) {
    info_.IsValid = false;
    info_.LastErrorAddr = failAddr_;
    info_.LastErrorNo = kInvalidCode;
    info_.LastErrorStr = "Invalid code!";
    return;
  }
  info_.IsValid = true;
  ComputeCodeRange();
  info_.Copy.BufferLen += info_.CodeLen + 4;
  Interception();
}

}  // namespace

namespace {
std::mutex gRoutinesMutex;
TRuntimeRoutines gRoutines;
}  // namespace

void SetRuntimeRoutines(const TRuntimeRoutines& routines) {
  std::lock_guard<std::mutex> lock(gRoutinesMutex);
  gRoutines = routines;
}

TRuntimeRoutines RuntimeRoutines() {
  std::lock_guard<std::mutex> lock(gRoutinesMutex);
  return gRoutines;
}

void ParseFunction(const void* entry, const TDATryRead* readSnapshot, uintptr_t handleAnyException,
                   uintptr_t handleOnException, uintptr_t handleAutoException, uintptr_t handleFinally,
                   uintptr_t halt0, TFunctionInfo& info, TDisAsmMode mode) {
  // Nil arguments take the program's routines. This runtime has none of those names, so they stay
  // nil unless set, and the stand-ins (routines that never return, the unwind data's landing
  // pads) do their work.
  const TRuntimeRoutines d = RuntimeRoutines();
  const TRuntimeRoutines rt{handleAnyException ? handleAnyException : d.handleAnyException,
                            handleOnException ? handleOnException : d.handleOnException,
                            handleAutoException ? handleAutoException : d.handleAutoException,
                            handleFinally ? handleFinally : d.handleFinally, halt0 ? halt0 : d.halt0};
  TAnalyser(info, readSnapshot, mode, rt).Run(reinterpret_cast<uintptr_t>(entry));
}

void ParseFunction(const void* entry, TFunctionInfo& info, TDisAsmMode mode) {
  ParseFunction(entry, nullptr, 0, 0, 0, 0, 0, info, mode);
}

}  // namespace qix
