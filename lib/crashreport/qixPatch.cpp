// Code patches (recorded, undone at shut-down) and GOT redirections of imported symbols.

#include "lib/crashreport/qixPatch.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "lib/crashreport/qixDisAsm.h"

namespace qix {

namespace {

uintptr_t PageSize() {
  static const uintptr_t size = uintptr_t(sysconf(_SC_PAGESIZE));
  return size;
}

// The protection of every page of [address, address + count), from /proc/self/maps; false when a
// byte of it is not mapped or the protections differ.
bool ProtectionOf(uintptr_t address, size_t count, int& prot) {
  FILE* f = std::fopen("/proc/self/maps", "re");
  if (!f) return false;
  char line[512];
  uintptr_t pos = address, end = address + count;
  bool first = true, ok = false;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long lo = 0, hi = 0;
    char perms[8] = {};
    if (std::sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) != 3) continue;
    if (pos < lo || pos >= hi) continue;
    int p = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) | (perms[2] == 'x' ? PROT_EXEC : 0);
    if (!first && p != prot) break;
    prot = p;
    first = false;
    pos = hi;
    if (pos >= end) {
      ok = true;
      break;
    }
  }
  std::fclose(f);
  return ok;
}

// Copies the bytes with write access granted around them and the previous access restored. One
// writer at a time: two writers on one page would take the access away from each other.
bool WriteProtected(uintptr_t address, const void* bytes, size_t count) {
  static std::mutex writeLock;
  std::lock_guard lock(writeLock);
  int prot = 0;
  if (!ProtectionOf(address, count, prot)) return false;
  uintptr_t begin = address & ~(PageSize() - 1);
  uintptr_t end = (address + count + PageSize() - 1) & ~(PageSize() - 1);
  bool change = !(prot & PROT_WRITE);
  // Code stays executable throughout: another thread may be running on the page.
  if (change && mprotect(reinterpret_cast<void*>(begin), end - begin, prot | PROT_READ | PROT_WRITE) != 0) return false;
  std::memcpy(reinterpret_cast<void*>(address), bytes, count);
  if (change) mprotect(reinterpret_cast<void*>(begin), end - begin, prot);
  __builtin___clear_cache(reinterpret_cast<char*>(address), reinterpret_cast<char*>(address + count));
  return true;
}

struct TCodePatch {
  uintptr_t address = 0;
  std::string oldBytes, newBytes;
  void* buffer = nullptr;
  size_t bufferSize = 0;
};

struct TPatchList {
  std::mutex lock;
  std::vector<TCodePatch> patches;
};

TPatchList& Patches() {
  static auto* list = new TPatchList;
  return *list;
}

bool FitsRel32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// The routine that an entry leads to: a PLT entry or import thunk (endbr64, then [bnd] jmp
// [rip + disp32]) is followed to the address its cell holds.
uintptr_t FollowImportThunk(uintptr_t routine) {
  uint8_t b[11] = {};
  if (!GuardedRead(reinterpret_cast<const void*>(routine), b, sizeof b)) return routine;
  size_t at = 0;
  if (b[0] == 0xF3 && b[1] == 0x0F && b[2] == 0x1E && b[3] == 0xFA) at = 4;
  if (b[at] == 0xF2) ++at;
  if (b[at] != 0xFF || b[at + 1] != 0x25) return routine;
  int32_t disp;
  std::memcpy(&disp, b + at + 2, 4);
  uintptr_t cell = routine + at + 6 + int64_t(disp);
  uintptr_t target = 0;
  if (!GuardedRead(reinterpret_cast<const void*>(cell), &target, sizeof target) || target == 0) return routine;
  return target;
}

// A copy of the instructions that start in the first `need` bytes of `site`, relocated to run at
// `at`, followed by a jump to the first instruction not copied. Empty when an instruction cannot
// be moved (a short loop, a branch into the copied bytes, a distance beyond ±2 GB).
std::string RelocatedEntry(uintptr_t site, size_t need, uintptr_t at) {
  std::string out;
  uintptr_t pos = site;
  std::vector<std::pair<uintptr_t, uintptr_t>> branches;  // (target, position of the rel32 in out)
  while (pos < site + need) {
    TDecodedInstruction ins;
    TInstructionDetail detail;
    uint8_t bytes[MaxInstructionLength] = {};
    if (!GuardedRead(reinterpret_cast<const void*>(pos), bytes, sizeof bytes)) {
      // The function may end near a page border: read what is there.
      size_t n = 0;
      while (n < sizeof bytes && GuardedRead(reinterpret_cast<const void*>(pos + n), bytes + n, 1)) ++n;
      if (n == 0) return {};
    }
    DecodeBuffer(bytes, sizeof bytes, pos, ins, dmNative, &detail);
    if (!ins.Decoded || ins.NextAddr <= pos) return {};
    size_t len = ins.NextAddr - pos;
    uintptr_t here = at + out.size();
    if (detail.ripRelative) {
      std::string copy(reinterpret_cast<const char*>(bytes), len);
      size_t field = ins.DispAddr - pos;
      if (field + 4 > len) return {};
      int32_t disp;
      std::memcpy(&disp, copy.data() + field, 4);
      int64_t target = int64_t(ins.NextAddr) + disp;
      int64_t moved = target - int64_t(here + len);
      if (!FitsRel32(moved)) return {};
      int32_t d = int32_t(moved);
      std::memcpy(copy.data() + field, &d, 4);
      out += copy;
    } else if ((ins.IsCall || ins.IsJump) && ins.RelativeTarget && ins.TargetFieldSize > 0) {
      uintptr_t target = ins.TargetAddr;
      if (target > site && target < site + need) return {};
      uint16_t op = ins.OpcodeValue;
      if (op == 0xE8 || op == 0xE9 || op == 0xEB) {
        out += char(op == 0xE8 ? 0xE8 : 0xE9);
      } else if (op >= 0x70 && op <= 0x7F) {
        out += char(0x0F);
        out += char(0x80 + (op - 0x70));
      } else if (op >= 0x0F80 && op <= 0x0F8F) {
        out += char(0x0F);
        out += char(op & 0xFF);
      } else {
        return {};  // loop, jrcxz: no 32-bit form
      }
      branches.emplace_back(target, out.size());
      out.append(4, '\0');
    } else {
      out.append(reinterpret_cast<const char*>(bytes), len);
    }
    pos = ins.NextAddr;
  }
  out += char(0xE9);
  branches.emplace_back(pos, out.size());
  out.append(4, '\0');
  for (auto [target, field] : branches) {
    int64_t rel = int64_t(target) - int64_t(at + field + 4);
    if (!FitsRel32(rel)) return {};
    int32_t r = int32_t(rel);
    std::memcpy(out.data() + field, &r, 4);
  }
  return out;
}

}  // namespace

bool AddCodePatch(void* address, const void* newBytes, size_t count, void* buffer, size_t bufferSize) {
  if (!address || !newBytes || count == 0) return false;
  TPatchList& l = Patches();
  std::lock_guard lock(l.lock);
  std::string oldB(count, '\0'), newB(count, '\0');
  if (!GuardedRead(address, oldB.data(), count) || !GuardedRead(newBytes, newB.data(), count)) return false;
  if (oldB == newB) return false;
  if (!WriteProtected(uintptr_t(address), newB.data(), count)) return false;
  l.patches.push_back({uintptr_t(address), std::move(oldB), std::move(newB), buffer, bufferSize});
  return true;
}

void UndoCodePatches() {
  TPatchList& l = Patches();
  std::lock_guard lock(l.lock);
  // Newest first, so that patches of the same bytes come off in the order they went on.
  for (auto it = l.patches.rbegin(); it != l.patches.rend(); ++it) {
    std::string now(it->newBytes.size(), '\0');
    if (!GuardedRead(reinterpret_cast<const void*>(it->address), now.data(), now.size())) continue;
    // Somebody patched these bytes after us: theirs stay.
    if (now != it->newBytes) continue;
    WriteProtected(it->address, it->oldBytes.data(), it->oldBytes.size());
    it->newBytes = it->oldBytes;  // undone: a second undo finds nothing to do
  }
}

void FreeCodePatches() {
  UndoCodePatches();
  TPatchList& l = Patches();
  std::lock_guard lock(l.lock);
  for (auto& p : l.patches)
    if (p.buffer) FreeExecutable(p.buffer, p.bufferSize);
  l.patches.clear();
}

size_t CodePatchCount() {
  TPatchList& l = Patches();
  std::lock_guard lock(l.lock);
  return l.patches.size();
}

void* AllocateExecutableNear(uintptr_t near, size_t size) {
  size = (size + PageSize() - 1) & ~(PageSize() - 1);
  if (near == 0) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  // The free gaps of the address space, nearest first, within 1.5 GB (so that anything within
  // reach of `near` stays within reach of the buffer's ±2 GB as well, for most of it).
  std::vector<std::pair<uintptr_t, uintptr_t>> maps;
  if (FILE* f = std::fopen("/proc/self/maps", "re")) {
    char line[512];
    unsigned long lo, hi;
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "%lx-%lx", &lo, &hi) == 2) maps.emplace_back(lo, hi);
    std::fclose(f);
  }
  const uintptr_t reach = uintptr_t(1536) << 20;
  const uintptr_t low = near > reach + (uintptr_t(1) << 20) ? near - reach : uintptr_t(1) << 20;
  const uintptr_t high = near + reach;
  std::vector<uintptr_t> candidates;
  uintptr_t prevEnd = low;
  maps.emplace_back(high, high);
  for (auto [lo, hi] : maps) {
    if (hi <= prevEnd) continue;
    uintptr_t gapBegin = std::max(prevEnd, low), gapEnd = std::min(lo, high);
    if (gapEnd > gapBegin && gapEnd - gapBegin >= size) {
      // The end of the gap nearest to `near`.
      uintptr_t c = gapEnd <= near ? gapEnd - size : gapBegin;
      if (gapBegin < near && near < gapEnd) c = (near & ~(PageSize() - 1));
      if (c + size > gapEnd) c = gapEnd - size;
      candidates.push_back(c);
    }
    prevEnd = std::max(prevEnd, hi);
  }
  std::sort(candidates.begin(), candidates.end(), [near](uintptr_t a, uintptr_t b) {
    auto dist = [near](uintptr_t x) { return x > near ? x - near : near - x; };
    return dist(a) < dist(b);
  });
  for (uintptr_t c : candidates) {
    void* p = mmap(reinterpret_cast<void*>(c), size, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) continue;
    if (p != reinterpret_cast<void*>(c)) {  // an old kernel that took the address as a hint
      munmap(p, size);
      continue;
    }
    return p;
  }
  return nullptr;
}

void FreeExecutable(void* buffer, size_t size) {
  if (!buffer) return;
  size = (size + PageSize() - 1) & ~(PageSize() - 1);
  munmap(buffer, size ? size : PageSize());
}

bool WriteJumpPatch(void* routine, const void* replacement, void** original) {
  if (!routine || !replacement) return false;
  uintptr_t site = FollowImportThunk(uintptr_t(routine));
  uintptr_t target = uintptr_t(replacement);
  const bool far = !FitsRel32(int64_t(target) - int64_t(site + 5));
  std::string trampoline;
  uint8_t* buffer = nullptr;
  size_t bufferSize = 0;
  if (original || far) {
    bufferSize = PageSize();
    buffer = static_cast<uint8_t*>(AllocateExecutableNear(site, bufferSize));
    if (!buffer) return false;
  }
  // Layout of the buffer: the trampoline from offset 0, the far stub from offset 64.
  if (original) {
    TFunctionInfo info;
    ParseFunction(reinterpret_cast<const void*>(site), info);
    if (info.IsValid && info.Interceptable) trampoline = RelocatedEntry(site, 5, uintptr_t(buffer));
    if (trampoline.empty() || trampoline.size() > 64) {
      FreeExecutable(buffer, bufferSize);
      return false;
    }
    std::memcpy(buffer, trampoline.data(), trampoline.size());
  }
  uintptr_t jumpTo = target;
  if (far) {
    uint8_t* stub = buffer + 64;
    const uint8_t jmpAbs[6] = {0xFF, 0x25, 0, 0, 0, 0};  // jmp [rip + 0], then the address
    std::memcpy(stub, jmpAbs, 6);
    std::memcpy(stub + 6, &target, 8);
    jumpTo = uintptr_t(stub);
  }
  if (buffer) __builtin___clear_cache(reinterpret_cast<char*>(buffer), reinterpret_cast<char*>(buffer + bufferSize));
  uint8_t jump[5] = {0xE9};
  int32_t rel = int32_t(int64_t(jumpTo) - int64_t(site + 5));
  std::memcpy(jump + 1, &rel, 4);
  // The caller may call the original as soon as the jump is in place.
  if (original) *original = buffer;
  if (!AddCodePatch(reinterpret_cast<void*>(site), jump, 5, buffer, bufferSize)) {
    if (original) *original = nullptr;
    FreeExecutable(buffer, bufferSize);
    return false;
  }
  return true;
}

bool WriteCallPatch(void* site, const void* replacement) {
  if (!site || !replacement) return false;
  int64_t rel = int64_t(uintptr_t(replacement)) - int64_t(uintptr_t(site) + 5);
  if (!FitsRel32(rel)) return false;
  uint8_t call[5] = {0xE8};
  int32_t r = int32_t(rel);
  std::memcpy(call + 1, &r, 4);
  return AddCodePatch(site, call, 5);
}

bool WriteDwordPatch(void* site, uint32_t value) { return AddCodePatch(site, &value, 4); }

bool WritePointerPatch(void* site, const void* pointer, void* buffer, size_t bufferSize) {
  return AddCodePatch(site, &pointer, sizeof pointer, buffer, bufferSize);
}

// ---- GOT redirection ----------------------------------------------------------------------------

namespace {

struct TRedirection {
  std::string name;
  void* replacement = nullptr;
  void* forward = nullptr;
};

struct TRedirections {
  std::recursive_mutex lock;
  std::vector<TRedirection> active;
  void* dlopenForward = nullptr;
};

TRedirections& Redirections() {
  static auto* r = new TRedirections;
  return *r;
}

struct TGotEntry {
  uintptr_t cell = 0;
  bool lazy = false;  // a JUMP_SLOT not yet bound: it leads into the module's own PLT
};

// The GOT cells of one module that bind `name` as an import (an undefined symbol).
std::vector<TGotEntry> ImportCells(const dl_phdr_info* info, const char* name) {
  std::vector<TGotEntry> cells;
  const uintptr_t base = info->dlpi_addr;
  const ElfW(Dyn)* dyn = nullptr;
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC) dyn = reinterpret_cast<const ElfW(Dyn)*>(base + ph.p_vaddr);
    if (ph.p_type == PT_LOAD) {
      lo = std::min<uintptr_t>(lo, base + ph.p_vaddr);
      hi = std::max<uintptr_t>(hi, base + ph.p_vaddr + ph.p_memsz);
    }
  }
  if (!dyn) return cells;
  // The loader relocates most of these in place; a module whose dynamic section is read-only keeps
  // the offsets.
  auto ptr = [base](ElfW(Addr) v) { return v < base ? base + v : uintptr_t(v); };
  const ElfW(Sym)* symtab = nullptr;
  const char* strtab = nullptr;
  uintptr_t jmprel = 0, rela = 0;
  size_t pltrelsz = 0, relasz = 0, relaent = sizeof(ElfW(Rela)), strsz = 0;
  int64_t pltrel = DT_RELA;
  for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symtab = reinterpret_cast<const ElfW(Sym)*>(ptr(d->d_un.d_ptr)); break;
      case DT_STRTAB: strtab = reinterpret_cast<const char*>(ptr(d->d_un.d_ptr)); break;
      case DT_STRSZ: strsz = d->d_un.d_val; break;
      case DT_JMPREL: jmprel = ptr(d->d_un.d_ptr); break;
      case DT_PLTRELSZ: pltrelsz = d->d_un.d_val; break;
      case DT_PLTREL: pltrel = int64_t(d->d_un.d_val); break;
      case DT_RELA: rela = ptr(d->d_un.d_ptr); break;
      case DT_RELASZ: relasz = d->d_un.d_val; break;
      case DT_RELAENT: relaent = d->d_un.d_val; break;
      default: break;
    }
  }
  if (!symtab || !strtab || relaent != sizeof(ElfW(Rela))) return cells;
  auto scan = [&](uintptr_t table, size_t size) {
    if (!table) return;
    const auto* r = reinterpret_cast<const ElfW(Rela)*>(table);
    for (size_t i = 0; i < size / sizeof(ElfW(Rela)); ++i) {
      uint32_t type = ELF64_R_TYPE(r[i].r_info);
      if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
      const ElfW(Sym)& sym = symtab[ELF64_R_SYM(r[i].r_info)];
      if (sym.st_shndx != SHN_UNDEF || (strsz && sym.st_name >= strsz)) continue;
      if (std::strcmp(strtab + sym.st_name, name) != 0) continue;
      TGotEntry e;
      e.cell = base + r[i].r_offset;
      uintptr_t value = *reinterpret_cast<const uintptr_t*>(e.cell);
      e.lazy = type == R_X86_64_JUMP_SLOT && value >= lo && value < hi;
      cells.push_back(e);
    }
  };
  if (pltrel == DT_RELA) scan(jmprel, pltrelsz);
  scan(rela, relasz);
  return cells;
}

struct TWalk {
  const char* name;
  void* oldAddress;  // nullptr: rewrite whatever the cell holds
  void* newAddress;
  uintptr_t onlyBase;  // with onlyModule: that module alone
  bool onlyModule;
  void* held;          // out: the first bound value seen
  size_t written;
  size_t found;
};

int WalkModule(dl_phdr_info* info, size_t, void* data) {
  auto* w = static_cast<TWalk*>(data);
  if (w->onlyModule && info->dlpi_addr != w->onlyBase) return 0;
  if (info->dlpi_name && std::strstr(info->dlpi_name, "linux-vdso")) return 0;
  for (const TGotEntry& e : ImportCells(info, w->name)) {
    ++w->found;
    void* value = *reinterpret_cast<void**>(e.cell);
    if (!e.lazy && !w->held) w->held = value;
    if (!w->newAddress || value == w->newAddress) continue;
    // A cell bound elsewhere (another party's hook) is left alone; an unbound one is taken over.
    if (w->oldAddress && value != w->oldAddress && !e.lazy) continue;
    void* v = w->newAddress;
    if (WriteProtected(e.cell, &v, sizeof v)) ++w->written;
  }
  return 0;
}

// The program's own base as dl_iterate_phdr reports it (the first module).
uintptr_t ProgramBase() {
  uintptr_t base = 0;
  dl_iterate_phdr([](dl_phdr_info* info, size_t, void* data) {
    *static_cast<uintptr_t*>(data) = info->dlpi_addr;
    return 1;
  }, &base);
  return base;
}

void* DlopenReplacement(const char* file, int mode);

// Every active redirection into the modules loaded since (cells that already hold the replacement
// are skipped).
void RedirectNewModules() {
  TRedirections& r = Redirections();
  std::lock_guard lock(r.lock);
  for (const TRedirection& red : r.active) {
    TWalk w{red.name.c_str(), red.forward, red.replacement, 0, false, nullptr, 0, 0};
    dl_iterate_phdr(&WalkModule, &w);
  }
}

void* DlopenReplacement(const char* file, int mode) {
  void* forward;
  {
    TRedirections& r = Redirections();
    std::lock_guard lock(r.lock);
    forward = r.dlopenForward;
  }
  if (!forward) forward = dlsym(RTLD_DEFAULT, "dlopen");
  void* handle = reinterpret_cast<void* (*)(const char*, int)>(forward)(file, mode);
  if (handle) RedirectNewModules();
  return handle;
}

bool RedirectOne(const char* functionName, void* replacement, void*& forward) {
  TWalk probe{functionName, nullptr, nullptr, 0, false, nullptr, 0, 0};
  dl_iterate_phdr(&WalkModule, &probe);
  void* held = probe.held ? probe.held : dlsym(RTLD_DEFAULT, functionName);
  if (!held || held == replacement) return false;
  // Published before the first cell changes: a call through a rewritten cell forwards at once.
  __atomic_store_n(&forward, held, __ATOMIC_RELEASE);
  TWalk w{functionName, held, replacement, 0, false, nullptr, 0, 0};
  dl_iterate_phdr(&WalkModule, &w);
  if (w.written == 0) {
    __atomic_store_n(&forward, nullptr, __ATOMIC_RELEASE);
    return false;
  }
  return true;
}

}  // namespace

size_t PatchModuleImports(uintptr_t moduleBase, const char* functionName, void* oldAddress, void* newAddress) {
  if (!functionName || !newAddress) return 0;
  TWalk w{functionName, oldAddress, newAddress, moduleBase ? moduleBase : ProgramBase(), true, nullptr, 0, 0};
  dl_iterate_phdr(&WalkModule, &w);
  return w.written;
}

bool RedirectImport(const char* functionName, void* replacement, void*& forward) {
  if (!functionName || !replacement) return false;
  TRedirections& r = Redirections();
  std::lock_guard lock(r.lock);
  if (__atomic_load_n(&forward, __ATOMIC_ACQUIRE)) return false;
  for (const TRedirection& red : r.active)
    if (red.name == functionName) return false;
  if (!RedirectOne(functionName, replacement, forward)) return false;
  // Modules loaded later get the redirection when dlopen returns.
  if (!r.dlopenForward) RedirectOne("dlopen", reinterpret_cast<void*>(&DlopenReplacement), r.dlopenForward);
  r.active.push_back({functionName, replacement, forward});
  return true;
}

void RestoreImport(const char* functionName, void* replacement, void*& forward) {
  if (!functionName || !replacement) return;
  TRedirections& r = Redirections();
  std::lock_guard lock(r.lock);
  void* held = __atomic_load_n(&forward, __ATOMIC_ACQUIRE);
  if (!held) return;
  TWalk w{functionName, replacement, held, 0, false, nullptr, 0, 0};
  dl_iterate_phdr(&WalkModule, &w);
  std::erase_if(r.active, [&](const TRedirection& red) { return red.name == functionName; });
  if (r.active.empty() && r.dlopenForward) {
    TWalk d{"dlopen", reinterpret_cast<void*>(&DlopenReplacement), r.dlopenForward, 0, false, nullptr, 0, 0};
    dl_iterate_phdr(&WalkModule, &d);
    r.dlopenForward = nullptr;
  }
  // Calls already past the cell may still read it; the routine it names stays valid.
  __atomic_store_n(&forward, nullptr, __ATOMIC_RELEASE);
}

}  // namespace qix
