/*
 * Rebuilds a thread's call stack without relying on frame pointers alone: each word of the stack
 * that could be a return address becomes an item, and disassembled functions decide which items
 * can have called which. `Tracer::Run` drives the fixed order: collect items, drop repeats, link
 * callers to callees, choose the best chain between certain items, name them and compose the text.
 * Modules and functions are analysed once and shared through process-wide caches, where an index
 * serves as their identity. Other threads are reached by a queued signal whose handler, on the
 * stopped thread, either copies the stack into prepared memory or parks until the trace is done;
 * tracing from the copy is tried first.
 */
#include "lib/crashreport/qixStackTrace.h"

#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "lib/crashreport/qixCfiUnwind.h"
#include "lib/crashreport/qixMapFile.h"
#include "lib/crashreport/qixStrings.h"
#include "lib/crashreport/qixTools.h"
#include "lib/crashreport/qixZip.h"

namespace qix {

namespace {

// Bytes in one stack word. With a frame pointer at address F, the saved frame pointer of the
// caller lies at F and the return address at F + kSlot.
constexpr size_t kSlot = 8;

// ---- process-wide caches ---------------------------------------------------------------------------

struct TTraceModule {
  uintptr_t handle = 0;
  std::string name;  // without folder
  // `ModuleForAddress` takes these ranges as half-open, while return addresses are tested as begin
  // < v <= end, because the address after a call in the last bytes of the code equals the end.
  uintptr_t codeBegin = 0, codeEnd = 0, dataBegin = 0, dataEnd = 0;
  // Stays 0 when the ELF header cannot be read or names no entry point; `NearestExportFunction`
  // then has the exports alone to go by.
  uintptr_t entry = 0;
  bool program = false;
  std::shared_ptr<const TMapFile> mapFile;  // only when valid
  std::vector<std::pair<uintptr_t, std::string>> exports;  // functions, by address
};

// One analysed function, shared by the traces that meet it. After it is put into the cache only
// the two atomic marks change, which is why the other fields can be read without the cache's
// mutex.
struct TTraceFunction {
  int module = -1;
  std::string name;
  TFunctionInfo fi;
  // Set when the function was reached from a symbol, an export or the certain call of another
  // approved function. Functions found by decoding guessed calls stay unapproved and weigh less
  // when chains are rated.
  std::atomic<bool> approved{false};
  // Set by `RejectTraceFunction`. `MatchCallSite` and `FunctionAreaHolds` then refuse the
  // function, and as the object is shared, they do so in other traces too.
  std::atomic<bool> invalid{false};
  // The span of all of fi's code areas, (areasLow, areasHigh]: a value outside it lies in none of
  // them. The deep checks ask every cached function whether one of its areas holds an address.
  uintptr_t areasLow = UINTPTR_MAX, areasHigh = 0;
  // Must run before the function is published in the cache. AreaEnd is the last byte of an area,
  // so areas 0x1000..0x103F and 0x2000..0x200F give the span (0x1000, 0x2010], which includes the
  // return address right behind the last instruction. Without areas the initial values stay, and
  // no address passes the span test.
  void SpanAreas() {
    for (const TCodeArea& a : fi.CodeAreas) {
      areasLow = std::min(areasLow, a.AreaBegin);
      areasHigh = std::max(areasHigh, a.AreaEnd + 1);
    }
  }
};

// The vectors grow by appending and entries are not moved to another index, so an index stays good
// until `ClearTraceCaches`. The maps lead from a module base or function entry to that index and
// must change together with the vectors.
struct Caches {
  // Guards the other members and is not recursive: `Mod`, `Fn` and the register methods lock it
  // themselves, so it must be released before calling them.
  std::mutex mutex;
  std::vector<std::shared_ptr<const TTraceModule>> modules;
  std::unordered_map<uintptr_t, int> moduleByHandle;
  std::vector<std::shared_ptr<TTraceFunction>> functions;
  std::unordered_map<uintptr_t, int> functionByEntry;
  std::unordered_set<uintptr_t> failedEntries;  // analysed and found no function
};

// The object is allocated once and not destroyed, so a trace taken while static objects are being
// torn down still finds it.
Caches& TheCaches() {
  static auto* c = new Caches();
  return *c;
}

// ---- executable memory of the process -----------------------------------------------------------------

struct Area {
  uintptr_t lo, hi;
};

// Reads the mappings with execute permission as half-open ranges. If the maps file cannot be
// opened the list is empty, and then `IsExecutable` is false for any address.
std::vector<Area> ExecutableAreas() {
  std::vector<Area> out;
  FILE* f = std::fopen("/proc/self/maps", "re");
  if (!f) return out;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long lo, hi;
    char perms[5] = {};
    if (std::sscanf(line, "%lx-%lx %4s", &lo, &hi, perms) == 3 && perms[2] == 'x') out.push_back({lo, hi});
  }
  std::fclose(f);
  return out;
}

// The number of hex digits, with 1 for zero. For 0x1A3 the shifts leave 0x1A, 0x1 and 0, so n goes
// from 1 to 3.
uintptr_t HexWidth(uint64_t v) {
  uintptr_t n = 1;
  while (v >>= 4) ++n;
  return n;
}

std::string Hex16(uintptr_t v) {
  static const char* hex = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) s[size_t(i)] = hex[v & 15];
  return s;
}

// `width` is a minimum filled with zeros, not a limit: 0x1A with width 4 gives "001a", and 0
// without a width gives "0", because the loop body runs once before its test.
std::string HexPlain(uint64_t v, size_t width = 0) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), hex[v & 15]);
    v >>= 4;
  } while (v);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return s;
}

std::string PadRight(std::string s, size_t w) {
  if (s.size() < w) s.append(w - s.size(), ' ');
  return s;
}

std::string PadLeft(const std::string& s, size_t w) { return s.size() < w ? std::string(w - s.size(), ' ') + s : s; }

std::string FileNameOnly(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The last component of a qualified name, for names that the runtime's routines have in any scope.
std::string_view BaseName(std::string_view name) {
  size_t c = name.rfind("::");
  return c == std::string_view::npos ? name : name.substr(c + 2);
}

// The registers of the caller as they are after this call returns: the return address, the
// caller's stack pointer then, and its frame pointer (this function keeps a frame of its own).
[[gnu::noinline]] TCfiRegisters CallersRegisters() {
  TCfiRegisters r;
  const auto* frame = static_cast<const uintptr_t*>(__builtin_frame_address(0));
  r.rip = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  // At the frame address lies the caller's saved rbp and one word above it the return address, so
  // the caller's rsp after the return is two words up. If this function were inlined, the frame
  // would be that of the function around it and the registers would belong one call too far out.
  r.rbp = frame[0];
  r.rsp = reinterpret_cast<uintptr_t>(frame) + 2 * sizeof(uintptr_t);
  return r;
}

// ---- one trace ------------------------------------------------------------------------------------------

struct TStackLink {
  // Index in `items_` of the item at the other end, or -1 for a link that merely states the item's
  // own call site.
  int Link = -1;
  // Address of the call instruction, 0 when it is not known.
  uintptr_t CodeAddr = 0;
  bool HasTarget = false;
  uintptr_t Target = 0;
  // Index of a cached function. In an item's own link it is the function holding the call site; in
  // a pair made by `LinkCallTargets` both ends carry the called function, or -1 when the call's
  // target is unknown.
  int Func = -1;
  // 0 means not rated yet. `RateLinkChain` stores its result here, so a link that is reached along
  // several paths is rated once.
  int64_t Quality = 0;
};

struct TLinkList {
  std::vector<TStackLink> Links;
  // Index in `Links` of the link with the best rating, or -1 while none has been chosen.
  int Best = -1;
};

struct TStackOutputLine {
  uintptr_t Addr = 0;
  std::string ModuleName, UnitName;
  // Absolute, or, once `PublicLine` is above 0, counted from the first line of the function. In
  // the second case 0 is a real value, so test `PublicLine` as well.
  int32_t Line = 0;
  std::string PublicName;
  uintptr_t PublicAddr = 0;
  int32_t PublicLine = 0;
};

// One possible return address. Items are stored outermost call first, so a higher index means a
// deeper call and a lower stack address.
struct TInternalStackItem {
  // The address after the call instruction; for an exception address, that of the instruction
  // following the one at the exception.
  uintptr_t AfterInstr = 0;
  // Marks an anchor: an item taken as certain, because it was forced or sits in a known frame
  // slot. Anchors divide the list into the stretches in which `RealizeOptimalLinkChains` chooses,
  // and links do not reach past them.
  bool DontKill = false;
  bool TopItem = false;
  int Module = -1;
  // Links[0] lead inward to items of higher index, Links[1] outward to items of lower index,
  // together with the item's own call site. A connection between two items is entered at both
  // ends, so removing it means removing both entries.
  TLinkList Links[2];
  bool Invalid = false;
  TStackOutputLine FinalOutput;
};

// Bit 60, the floor that a link's rating has to exceed to become `Best`. Above it, bit 62 says
// that a chain reaches its goal and bit 61 that each link on the way names a function.
constexpr int64_t kBaseRating = int64_t(0x10000000) << 32;

// Thrown by `CheckAbort` to leave a phase at once. `Run` catches it ahead of its catch-all, so an
// abort is not reported as an internal error.
struct Aborted {};

class Tracer {
 public:
  Tracer(const TTraceParams& p, TTraceOutput* out) : P(p), out_(out) {}
  std::string Run();

  // The readable areas as they were when `Run` began. The guarded reads and the decoder are given
  // this snapshot, and `DeepCheckItem` searches it by area start.
  TDATryRead snap;

 private:
  // caches
  std::shared_ptr<const TTraceModule> Mod(int i);
  std::shared_ptr<TTraceFunction> Fn(int i);
  int FunctionCount();
  int RegisterTraceModule(uintptr_t base);
  int ModuleForAddress(uintptr_t a);
  int RegisterTraceFunction(uintptr_t address, const std::string& name, int module, bool approve, bool force);
  void ApproveTraceFunction(int i);
  std::string TraceFunctionName(int module, uintptr_t address);
  int NearestExportFunction(int module, uintptr_t v);
  bool FunctionAreaHolds(int f, uintptr_t v);
  bool MatchCallSite(int f, uintptr_t code, uintptr_t& v, bool forced, uintptr_t& codeAddr, uintptr_t& target,
                     bool& hasTarget);
  bool IsExecutable(uintptr_t a) const;
  bool Readable(uintptr_t a, size_t n) const { return SnapshotReadKind(snap, a, n) != 0; }

  // phases
  void CheckAbort() const {
    if (P.abortFlag && P.abortFlag->load()) throw Aborted{};
  }
  // For the recursive rating, which ends through its ordinary returns instead of an exception.
  bool AbortSet() const { return P.abortFlag && P.abortFlag->load(); }
  // Positions run from 0 to 1000 over the whole trace: collecting up to 25, the deep checks up to
  // 650, the choice of chains up to 1000.
  void Progress(int pos) const {
    if (P.progress) P.progress(pos);
  }
  void Collect();
  void CollectFrameChain(uintptr_t ebp);
  bool ExamineStackValue(bool hasSlot, uintptr_t p, uintptr_t v, bool forced, bool frameFlag);
  void CollapseRepeats(bool full);
  bool RemoveRepeatAt(int x, bool full);
  void DiscardStackItem(int i);
  void RejectTraceFunction(int f);
  void DeepChecks();
  void DeepCheckItem(int i);
  int ApprovedOwnLink(int i);
  void LinkCallTargets(int a, bool hasTarget, uintptr_t codeAddr, uintptr_t target, bool approve);
  void RealizeOptimalLinkChains();
  void ChooseChainBetween(int lo, int hi);
  int64_t RateLinkChain(bool direct, int first, int last);
  void KeepLinkChain(int first, int last);
  void FillFinalOutput();
  void ComposeResult();
  std::string PhaseErrorText(const char* phase) const;

  TTraceParams P;
  TTraceOutput* out_;
  std::vector<Area> exec_;
  std::vector<TInternalStackItem> items_;
  // Addresses of the stack slots that hold return addresses of known frames, ascending and without
  // duplicates.
  std::vector<uintptr_t> frames_;
  // Index of the next frame slot to expect while the stack is walked from high to low addresses;
  // -1 when none is left or no frames are known.
  int frameIndex_ = -1;
  // True while the items come from a prepared stack that `FillFinalOutput` still has to cut at
  // `kSnapshotCutName`.
  bool snapshotHeld_ = false;
  bool exceptInCode_ = false;
  std::string result_;
  // This trace's own shared pointers to cache entries: lookups seen before need no lock, and an
  // entry stays alive even when `ClearTraceCaches` runs meanwhile.
  std::vector<std::shared_ptr<const TTraceModule>> localModules_;
  std::vector<std::shared_ptr<TTraceFunction>> localFunctions_;
  uintptr_t programHandle_ = 0;
};

// Null for -1 or an index beyond the cache. On a miss the complete module list is copied, since it
// is short next to the number of lookups.
std::shared_ptr<const TTraceModule> Tracer::Mod(int i) {
  if (i < 0) return nullptr;
  if (size_t(i) < localModules_.size() && localModules_[size_t(i)]) return localModules_[size_t(i)];
  Caches& c = TheCaches();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (size_t(i) >= c.modules.size()) return nullptr;
  localModules_ = c.modules;
  return localModules_[size_t(i)];
}

// Like `Mod`, but takes over a single entry on a miss, because the function list keeps growing
// while a trace runs. The local list keeps the function alive, so callers may go on using a
// reference into it after the returned pointer is gone.
std::shared_ptr<TTraceFunction> Tracer::Fn(int i) {
  if (i < 0) return nullptr;
  if (size_t(i) < localFunctions_.size() && localFunctions_[size_t(i)]) return localFunctions_[size_t(i)];
  Caches& c = TheCaches();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (size_t(i) >= c.functions.size()) return nullptr;
  if (localFunctions_.size() < c.functions.size()) localFunctions_.resize(c.functions.size());
  localFunctions_[size_t(i)] = c.functions[size_t(i)];
  return localFunctions_[size_t(i)];
}

int Tracer::FunctionCount() {
  Caches& c = TheCaches();
  std::lock_guard<std::mutex> lock(c.mutex);
  return int(c.functions.size());
}

// Finds the first area that begins above `a`; the one before it is the only candidate, provided
// `exec_` is sorted by start. With areas 0x1000-0x2000 and 0x5000-0x6000, the address 0x2000 leads
// to the first area and fails against its end.
bool Tracer::IsExecutable(uintptr_t a) const {
  auto it = std::upper_bound(exec_.begin(), exec_.end(), a, [](uintptr_t x, const Area& r) { return x < r.lo; });
  return it != exec_.begin() && a < (it - 1)->hi;
}

// Returns the cache index of the module loaded at `base`, or -1 when its path or ranges cannot be
// found. The map file and the exports are read with the mutex released, so that other traces are
// not held up by it.
int Tracer::RegisterTraceModule(uintptr_t base) {
  Caches& c = TheCaches();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.moduleByHandle.find(base);
    if (it != c.moduleByHandle.end()) return it->second;
  }
  auto m = std::make_shared<TTraceModule>();
  m->handle = base;
  TModuleRanges r;
  const std::string path = WideToUtf8(GetModulePath(base));
  if (path.empty() || !ReadModuleRanges(base, r)) return -1;
  m->name = FileNameOnly(path);
  m->codeBegin = r.codeBegin;
  m->codeEnd = r.codeEnd;
  m->dataBegin = r.dataBegin;
  m->dataEnd = r.dataEnd;
  m->program = base == programHandle_;
  Elf64_Ehdr eh;
  if (GuardedRead(reinterpret_cast<const void*>(base), &eh, sizeof eh)) {
    // The entry point as a run-time address: the header's value plus the module's bias.
    Elf64_Phdr ph;
    for (int i = 0; i < eh.e_phnum; ++i)
      if (GuardedRead(reinterpret_cast<const void*>(base + eh.e_phoff + size_t(i) * sizeof ph), &ph, sizeof ph) &&
          ph.p_type == PT_LOAD) {
        // The first loadable segment gives the bias. For a program linked at 0x400000 and loaded
        // there the bias is 0 and the header's value is used as it is; for a segment address of 0
        // the bias is `base` itself.
        if (eh.e_entry) m->entry = base - (ph.p_vaddr - ph.p_offset) + eh.e_entry;
        break;
      }
  }
  auto map = MapFileForAddress(r.codeBegin);
  if (map->Valid()) m->mapFile = map;
  m->exports = ExportedFunctions(base);
  std::lock_guard<std::mutex> lock(c.mutex);
  // Another trace may have entered the same module while the lock was released. Its entry wins and
  // `m` is dropped, which keeps one index per base.
  auto it = c.moduleByHandle.find(base);
  if (it != c.moduleByHandle.end()) return it->second;
  c.modules.push_back(m);
  int index = int(c.modules.size() - 1);
  c.moduleByHandle[base] = index;
  localModules_ = c.modules;
  return index;
}

// Asks the cached ranges first and the system's module list afterwards. The lock ends with the
// inner block, because `RegisterTraceModule` takes it again. The result is -1 for an address in no
// module.
int Tracer::ModuleForAddress(uintptr_t a) {
  {
    Caches& c = TheCaches();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (size_t i = 0; i < c.modules.size(); ++i) {
      const TTraceModule& m = *c.modules[i];
      if ((a >= m.codeBegin && a < m.codeEnd) || (a >= m.dataBegin && a < m.dataEnd)) return int(i);
    }
  }
  TModuleHandle module = 0;
  WideString file;
  if (!ModuleOfAddress(a, module, file)) return -1;
  return RegisterTraceModule(module);
}

std::string Tracer::TraceFunctionName(int module, uintptr_t address) {
  auto m = Mod(module);
  if (!m) return {};
  if (m->mapFile) {
    TMfPublic p = m->mapFile->FindPublic(address);
    return p.IsValid ? p.Name : std::string();
  }
  // A pair with an empty name sorts before the other pairs of the same address, so the search
  // lands on the first export there. Without a map file just an exact start address gives a name.
  auto it = std::lower_bound(m->exports.begin(), m->exports.end(), std::make_pair(address, std::string()));
  return it != m->exports.end() && it->first == address ? it->second : std::string();
}

// Returns the index of the function starting at `address`, analysing it on first sight, or -1 when
// no function is found there. `approve` also marks the functions it jumps to; `force` makes an
// entry even if the code cannot be parsed.
int Tracer::RegisterTraceFunction(uintptr_t address, const std::string& name, int module, bool approve, bool force) {
  Caches& c = TheCaches();
  {
    std::unique_lock<std::mutex> lock(c.mutex);
    auto it = c.functionByEntry.find(address);
    if (it != c.functionByEntry.end()) {
      int i = it->second;
      lock.unlock();
      if (approve && !Fn(i)->approved.load()) ApproveTraceFunction(i);
      return i;
    }
    // An address that failed once is not disassembled again, which matters because guessed call
    // targets come up repeatedly.
    if (!force && c.failedEntries.count(address)) return -1;
  }
  if (address == 0 && !force) return -1;
  if (module == -1) module = ModuleForAddress(address);
  auto f = std::make_shared<TTraceFunction>();
  f->module = module;
  ParseFunction(reinterpret_cast<const void*>(address), &snap, 0, 0, 0, 0, 0, f->fi);
  if (force && !f->fi.IsValid) {
    f->fi = TFunctionInfo{};
    f->fi.IsValid = true;
    f->fi.EntryPoint = f->fi.CodeBegin = address;
    f->fi.CodeLen = 0;
  }
  if (!f->fi.IsValid) {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.failedEntries.insert(address);
    return -1;
  }
  f->name = name.empty() ? TraceFunctionName(module, address) : name;
  f->approved = approve;
  f->SpanAreas();
  int index;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.functionByEntry.find(address);
    // If another trace was faster, its entry is used and `f` is discarded. That entry may lack the
    // approval asked for here, hence the second check behind this block.
    if (it != c.functionByEntry.end()) {
      index = it->second;
    } else {
      c.functions.push_back(f);
      index = int(c.functions.size() - 1);
      c.functionByEntry[address] = index;
    }
  }
  if (approve && !Fn(index)->approved.load()) ApproveTraceFunction(index);
  // A far jump, unlike a call, continues the function elsewhere and leaves no return address, so
  // its target is registered as well. The recursion ends for functions that jump to each other,
  // because each is in the cache before its targets are visited.
  for (const TFarCall& fc : Fn(index)->fi.FarCalls)
    if (!fc.Call && fc.Target) RegisterTraceFunction(fc.Target, std::string(), -1, approve, false);
  return index;
}

void Tracer::ApproveTraceFunction(int i) {
  auto f = Fn(i);
  // The exchange both marks the function and tells whether it was marked before, which ends the
  // recursion when jumps form a cycle.
  if (!f || f->approved.exchange(true)) return;
  for (const TFarCall& fc : f->fi.FarCalls) {
    if (fc.Call) continue;
    int t;
    {
      Caches& c = TheCaches();
      std::lock_guard<std::mutex> lock(c.mutex);
      auto it = c.functionByEntry.find(fc.Target);
      t = it == c.functionByEntry.end() ? -1 : it->second;
    }
    if (t >= 0) ApproveTraceFunction(t);
  }
}

// For a module without a map file: takes the nearest export below `v`, or the entry point if that
// is nearer. With exports at 0x1000 and 0x1400, v = 0x1450 gives 0x1400. The address may still
// belong to an unexported function behind it, so the caller confirms the result with
// `FunctionAreaHolds`.
int Tracer::NearestExportFunction(int module, uintptr_t v) {
  auto m = Mod(module);
  if (!m) return -1;
  uintptr_t start = 0;
  auto it = std::lower_bound(m->exports.begin(), m->exports.end(), std::make_pair(v, std::string()));
  if (it != m->exports.begin()) start = (it - 1)->first;
  if (m->entry > start && m->entry < v) start = m->entry;
  if (start == 0) return -1;
  return RegisterTraceFunction(start, std::string(), module, true, false);
}

// Tells whether `v` can be a return address within the function: above an area's first byte and at
// most one past its last. The span test comes first, as `DeepCheckItem` asks this of the approved
// functions in the cache for item after item.
bool Tracer::FunctionAreaHolds(int f, uintptr_t v) {
  auto fn = Fn(f);
  if (!fn || fn->invalid.load() || v <= fn->areasLow || v > fn->areasHigh) return false;
  for (const TCodeArea& a : fn->fi.CodeAreas)
    if (a.AreaBegin < v && v <= a.AreaEnd + 1) return true;
  return false;
}

// Decides whether an instruction of function `f` ends exactly at `v` and returns that
// instruction's address. Normally it must be a call recorded by the analysis; with `forced` any
// instruction will do, since an exception can happen anywhere. `v` itself may be changed, so
// callers that need the old value pass a copy.
bool Tracer::MatchCallSite(int f, uintptr_t code, uintptr_t& v, bool forced, uintptr_t& codeAddr, uintptr_t& target,
                           bool& hasTarget) {
  auto fn = Fn(f);
  if (!fn || fn->invalid.load()) return false;
  const TFunctionInfo& fi = fn->fi;
  if (!forced) {
    // CodeAddr1 is the call's own address and CodeAddr2 the one behind it. A call through a
    // register or pointer is a match too, but has no target to follow.
    for (const TUnknownTarget& u : fi.UnknownTargets)
      if (u.CodeAddr2 == v) {
        codeAddr = u.CodeAddr1;
        target = 0;
        hasTarget = false;
        return true;
      }
    for (const TFarCall& c : fi.FarCalls)
      if (c.CodeAddr2 == v) {
        codeAddr = c.CodeAddr1;
        target = c.Target;
        hasTarget = true;
        return true;
      }
    return false;
  }
  if (fi.CodeLen < 1) {
    if (fi.EntryPoint != v) return false;
    codeAddr = v;
    return true;
  }
  if (code != 0)
    for (const TFarCall& c : fi.FarCalls) {
      if (c.CodeAddr2 != code) continue;
      // When the exception address is the one behind a call to a raising routine, the call itself
      // is the location wanted. `v` goes back from the next instruction to the address after that
      // call, so the item looks like an ordinary return address.
      int t = RegisterTraceFunction(c.Target, std::string(), -1, false, false);
      auto tf = Fn(t);
      if (tf && (tf->name.find("@RaiseExcept") != std::string::npos || tf->name.find("Error") != std::string::npos)) {
        codeAddr = c.CodeAddr1;
        v = c.CodeAddr2;
        return true;
      }
    }
  for (const TCodeArea& a : fi.CodeAreas) {
    if (!(a.AreaBegin < v && v <= a.AreaEnd + 1)) continue;
    uintptr_t p = a.AreaBegin;
    // Decodes from the start of the area, because instruction boundaries cannot be found
    // backwards. With instructions of 1, 3 and 5 bytes from 0x1000, v = 0x1009 gives the one at
    // 0x1004, while v = 0x1006 is stepped over and fails. The limit and the test for progress end
    // the loop on undecodable code.
    for (int guard = 0; guard < 100000; ++guard) {
      TDecodedInstruction d;
      DecodeInstruction(reinterpret_cast<const void*>(p), &snap, d);
      if (!d.Decoded || d.NextAddr <= p) return false;
      if (d.NextAddr >= v) {
        if (d.NextAddr != v) return false;
        codeAddr = p;
        return true;
      }
      p = d.NextAddr;
    }
    return false;
  }
  return false;
}

// ---- collection ---------------------------------------------------------------------------------------

void Tracer::CollectFrameChain(uintptr_t ebp) {
  frames_.clear();
  const uintptr_t bottom = P.stackBottom, top = P.stackTop;
  // Code without frame pointers (the C library) breaks the frame chain: where the thread's
  // registers are known, the unwind tables give the frames first, and the chain goes on from the
  // frame pointer restored where they end.
  if (P.rip != 0 && P.preparedStack.empty()) {
    TCfiRegisters regs{P.rip, bottom, ebp};
    for (const TCfiFrame& f : UnwindByCfi(regs, &snap, bottom, top)) frames_.push_back(f.slot);
    if (!frames_.empty()) ebp = regs.rbp;
  }
  if (bottom < ebp + kSlot && ebp + kSlot < top) frames_.push_back(ebp + kSlot);
  // A frame pointer below the stack's start is no frame of this stack (rbp used as a plain
  // register): its chain would be read from memory the thread has moved on over, or that is not
  // part of a copied stack.
  while (ebp >= bottom && ebp + kSlot < top) {
    uintptr_t next;
    if (!GuardedRead(reinterpret_cast<const void*>(ebp), &next, sizeof next, &snap)) break;
    // Callers' frames lie at higher addresses, so a link that does not rise is no frame. The test
    // also keeps a chain that points back to itself from looping.
    if (!(next > ebp)) break;
    ebp = next;
    if (next + kSlot > bottom) frames_.push_back(next + kSlot);
  }
  // The unwind tables and the frame chain can report the same slot. `ExamineStackValue` walks this
  // list downwards in step with the stack, which needs it sorted and free of duplicates.
  std::sort(frames_.begin(), frames_.end());
  frames_.erase(std::unique(frames_.begin(), frames_.end()), frames_.end());
}

// Turns one stack word or given address into an item if it can be a return address, and tells
// whether it was accepted. A forced value, or one in a known frame slot, can be stored without
// being accepted, so the return value does not say whether an item was added.
bool Tracer::ExamineStackValue(bool hasSlot, uintptr_t p, uintptr_t v, bool forced, bool frameFlag) {
  // A slot holding the exception address ends the collection, but only for an address in code: an
  // exception at an unreadable address (a call through a null pointer) would otherwise be matched by
  // any slot that holds the same small number, and cut the trace there.
  forced = forced || (P.exceptThread && v != 0 && v == P.exceptAddr && exceptInCode_);
  uintptr_t lookup, codeAddr = 0, target = 0;
  bool hasTarget = false;
  if (forced) {
    // A forced value is the address of an instruction, not of the one after a call. `v` moves to
    // the next instruction, so that it has the same meaning as a return address from here on; if
    // nothing can be decoded it stays.
    lookup = v;
    codeAddr = v;
    uint8_t bytes[16];
    // Sixteen bytes hold any x86 instruction; the shorter read serves an address close to the end
    // of readable memory.
    size_t n = Readable(v, 16) ? 16 : Readable(v, 8) ? 8 : 0;
    if (n && GuardedRead(reinterpret_cast<const void*>(v), bytes, n, &snap)) {
      TDecodedInstruction d;
      DecodeBuffer(bytes, n, v, d);
      if (d.Decoded) v = d.NextAddr;
    }
  } else {
    // The byte before a return address belongs to the call. The address itself can already lie in
    // the next function or module when the call is the last instruction.
    lookup = v - 1;
  }
  // The creator's address is examined before the stack, so it is the first item and is kept in any
  // case. `lookup` has been set by now and rightly remains v - 1, since this is a return address.
  if (items_.empty() && P.creatorAddr != 0) forced = true;
  int module = -1;
  const bool executable = lookup != 0 && IsExecutable(lookup);
  bool accepted = executable && v > 7 && (forced || FollowsCallInstruction(v, &snap));
  if (executable && (accepted || forced)) {
    module = ModuleForAddress(lookup);
    if (module >= 0 && accepted) {
      auto m = Mod(module);
      accepted = (m->dataBegin < v && v <= m->dataEnd) || (m->codeBegin < v && v <= m->codeEnd);
    }
  }
  if (!forced && !accepted) return false;
  // Slots come in descending order, so known frames above this one are dropped for good. A value
  // without a slot counts as address 0 and drops them down to the last.
  const uintptr_t slot = hasSlot ? p : 0;
  while (frameIndex_ >= 0 && frames_[size_t(frameIndex_)] > slot) --frameIndex_;
  int func = -1;
  auto m = Mod(module);
  if (m && m->codeBegin < v && v <= m->codeEnd) {
    if (m->mapFile) {
      TMfPublic pub = m->mapFile->FindPublic(lookup);
      if (!pub.IsValid) {
        accepted = false;
      } else {
        func = RegisterTraceFunction(pub.Address, pub.Name, module, true, false);
        const uintptr_t code = P.extException ? 0 : lookup;
        accepted = func != -1 && MatchCallSite(func, code, v, forced, codeAddr, target, hasTarget);
        if (func != -1 && !accepted) {
          auto fn = Fn(func);
          const std::vector<TFarCall> calls = fn->fi.FarCalls;
          const uintptr_t entry = fn->fi.EntryPoint, end = entry + uintptr_t(std::max(0, fn->fi.CodeLen));
          for (const TFarCall& fc : calls) {
            // The symbol's function does not contain the address, so code split off from it is
            // tried: targets of its far calls above the entry, within its length or under the same
            // symbol. For a function at 0x1000 of length 0x200, the target 0x1150 qualifies at
            // once, but 0x1300 needs the map file to give it the same symbol.
            if (!(fc.Target > entry)) continue;
            if (fc.Target >= end && m->mapFile->FindPublic(fc.Target).Address != pub.Address) continue;
            int f2 = RegisterTraceFunction(fc.Target, pub.Name + ".@label", module, true, false);
            if (f2 != -1 && MatchCallSite(f2, code, v, forced, codeAddr, target, hasTarget)) {
              func = f2;
              accepted = true;
              break;
            }
          }
        }
      }
    } else if (!m->program) {
      // If no exported function holds the address, the outcome of the call test stands and the
      // item stays as a candidate without a function. The deep checks may still find one for it.
      func = NearestExportFunction(module, v);
      if (func != -1 && FunctionAreaHolds(func, v))
        accepted = MatchCallSite(func, 0, v, forced, codeAddr, target, hasTarget);
      else
        func = -1;
    }
  }
  bool hasLink = codeAddr != 0;
  if (forced && !accepted) {
    func = -1;
    if (!P.exceptThread || P.extException) {
      codeAddr = lookup;
      hasLink = true;
      // Execution went to an address that cannot be read, as after a call through a null pointer.
      // A forced function entry is made for it, so that the trace shows where the thread ended up.
      if (P.exceptThread && !Readable(lookup, 1)) {
        func = RegisterTraceFunction(v, std::string(), -1, true, true);
        accepted = true;
      }
    }
  }
  const bool frameSlot = hasSlot && frameIndex_ >= 0 && frames_[size_t(frameIndex_)] == p;
  if (forced || accepted || frameFlag || frameSlot) {
    TInternalStackItem it;
    it.AfterInstr = v;
    it.Module = module;
    it.DontKill = forced || frameFlag || frameSlot;
    // The creator's item is forced too, but it is the outermost one, so it is excluded here.
    it.TopItem = forced && (!items_.empty() || P.creatorAddr == 0);
    if (hasLink) it.Links[1].Links.push_back(TStackLink{-1, codeAddr, hasTarget, target, func, 0});
    items_.push_back(std::move(it));
  }
  return accepted;
}

// Fills `items_` from the outermost call to the innermost, either from a prepared stack or from
// stack memory, and puts the exception address last unless it was met on the way.
void Tracer::Collect() {
  items_.clear();
  items_.reserve(64);
  if (P.creatorAddr != 0) ExamineStackValue(false, 0, P.creatorAddr, false, false);
  frameIndex_ = -1;
  if (snapshotHeld_) {
    const std::string& s = P.preparedStack;
    uint32_t n = 0;
    if (s.size() >= 4) std::memcpy(&n, s.data(), 4);
    // A prepared stack is a 4-byte count followed by records of 9 bytes, a frame flag and an
    // address. The count is limited to the records that fit: 40 bytes hold at most 4.
    n = uint32_t(std::min<size_t>(n, (s.size() - 4) / 9));
    for (uint32_t i = 0; i < n; ++i) {
      if (!items_.empty() && items_.back().TopItem) break;
      CheckAbort();
      uintptr_t v;
      std::memcpy(&v, s.data() + 4 + 9 * i + 1, 8);
      ExamineStackValue(false, 0, v, false, s[4 + 9 * i] != 0);
      Progress(int(i * 25 / n));
    }
  } else {
    if (P.ebp != 0 || P.rip != 0) {
      CollectFrameChain(P.ebp);
      frameIndex_ = int(frames_.size()) - 1;
    }
    // The stack is read in one piece; every word of it is a candidate.
    const uintptr_t bottom = P.stackBottom & ~uintptr_t(7), top = P.stackTop & ~uintptr_t(7);
    std::vector<uintptr_t> words((top - bottom) / kSlot);
    if (!words.empty() && !GuardedRead(reinterpret_cast<const void*>(bottom), words.data(), top - bottom, &snap))
      words.clear();
    for (size_t k = words.size(); k-- > 0;) {
      if (!items_.empty() && items_.back().TopItem) break;
      if ((k & 63) == 0) CheckAbort();
      const uintptr_t p = bottom + k * kSlot;
      // Just below the return address of a known frame lies the saved frame pointer. It is
      // skipped, so it cannot be taken for a return address.
      if (ExamineStackValue(true, p, words[k], false, false) && items_.back().DontKill && !items_.back().TopItem &&
          k > 0)
        --k;
      if ((k & 63) == 0) Progress(int((top - p) * 25 / (top - bottom)));
    }
  }
  // When the exception address turned up among the items, the walk stopped there and nothing
  // deeper was collected, so the later cut at `kSnapshotCutName` is switched off.
  if (P.noExceptItem || (!items_.empty() && items_.back().TopItem))
    snapshotHeld_ = false;
  else if (P.exceptAddr != 0)
    ExamineStackValue(false, 0, P.exceptAddr, true, false);
  items_.shrink_to_fit();
}

// ---- repeats ------------------------------------------------------------------------------------------

void Tracer::DiscardStackItem(int i) {
  if (i < 0 || items_[size_t(i)].DontKill) return;
  TInternalStackItem& it = items_[size_t(i)];
  it.Invalid = true;
  for (int l = 0; l < 2; ++l) {
    for (const TStackLink& k : it.Links[l].Links) {
      if (k.Link < 0 || size_t(k.Link) >= items_.size()) continue;
      auto& other = items_[size_t(k.Link)].Links[1 - l].Links;
      for (size_t j = other.size(); j-- > 0;)
        if (other[j].Link == i && other[j].Func == k.Func) other.erase(other.begin() + ptrdiff_t(j));
    }
    it.Links[l].Links.clear();
    it.Links[l].Best = -1;
  }
}

// Removes the run of items ending at `x` if the same run stands directly before it. For A B A B A
// B and x = 5, the previous B is at 3 with one item between; the A before each agrees, so items 5
// and 4 go. Recursion thus shrinks to its outermost round, here A B.
bool Tracer::RemoveRepeatAt(int x, bool full) {
  const uintptr_t v = items_[size_t(x)].AfterInstr;
  int d = 0, y = -1;
  for (int k = x - 1; k >= 0; --k) {
    if (items_[size_t(k)].Invalid) continue;
    if (items_[size_t(k)].AfterInstr == v) {
      y = k;
      break;
    }
    ++d;
  }
  // With fewer than `d` places before `y` there is no room for a second run of the same length.
  if (y < 0 || y < d) return false;
  int a = x, b = y;
  for (int n = 0; n < d; ++n) {
    do --a; while (a >= 0 && items_[size_t(a)].Invalid);
    do --b; while (b >= 0 && items_[size_t(b)].Invalid);
    if (a < 0 || b < 0 || items_[size_t(a)].AfterInstr != items_[size_t(b)].AfterInstr) return false;
  }
  int k = x;
  for (int n = 0; n <= d && k >= 0; ++n) {
    // `DiscardStackItem` refuses anchors, so without this a repeated frame found by the frame
    // chain would stay.
    items_[size_t(k)].DontKill = false;
    if (full)
      DiscardStackItem(k);
    else
      items_[size_t(k)].Invalid = true;
    do --k; while (k >= 0 && items_[size_t(k)].Invalid);
  }
  return true;
}

// Passes are repeated until one removes nothing, because taking out one run can bring two equal
// ones together. With `full` the links go too; after the choice of chains they are left in place
// and the items are just marked.
void Tracer::CollapseRepeats(bool full) {
  for (bool changed = true; changed;) {
    changed = false;
    for (int x = int(items_.size()) - 1; x >= 1; --x) {
      CheckAbort();
      if (!items_[size_t(x)].Invalid && RemoveRepeatAt(x, full)) changed = true;
    }
  }
}

// ---- deep checks --------------------------------------------------------------------------------------

void Tracer::RejectTraceFunction(int f) {
  if (f < 0) return;
  if (auto fn = Fn(f)) fn->invalid = true;
  for (TInternalStackItem& it : items_)
    for (TLinkList& l : it.Links)
      l.Links.erase(std::remove_if(l.Links.begin(), l.Links.end(), [&](const TStackLink& k) { return k.Func == f; }),
                    l.Links.end());
}

int Tracer::ApprovedOwnLink(int i) {
  const auto& links = items_[size_t(i)].Links[1].Links;
  for (size_t k = 0; k < links.size(); ++k)
    if (links[k].Func != -1) {
      auto fn = Fn(links[k].Func);
      if (fn && fn->approved.load()) return int(k);
    }
  return -1;
}

// Links item `a` to the deeper items that may lie in the function it called, up to and including
// the next anchor. `approve` says whether the call is certain; a guess does not approve the callee
// and does not override an item's approved call site.
void Tracer::LinkCallTargets(int a, bool hasTarget, uintptr_t codeAddr, uintptr_t target, bool approve) {
  int callee = -1;
  bool ok;
  if (hasTarget) {
    callee = RegisterTraceFunction(target, std::string(), -1, approve, false);
    ok = callee != -1;
    if (ok) {
      auto fn = Fn(callee);
      bool jumpsAnywhere = false;
      for (const TUnknownTarget& u : fn->fi.UnknownTargets)
        if (!u.Call) jumpsAnywhere = true;
      // A callee that ends in a jump to an unknown place hands its return address on to another
      // function, so the deeper items are also linked as if the target were unknown.
      if (jumpsAnywhere) LinkCallTargets(a, false, codeAddr, 0, approve);
    }
  } else {
    ok = true;
    // One round with an unknown target has already linked the items in reach, so a second would
    // add nothing but duplicates.
    for (const TStackLink& k : items_[size_t(a)].Links[0].Links)
      if (k.Func == -1) ok = false;
  }
  if (!ok) return;
  for (size_t j = size_t(a) + 1; j < items_.size(); ++j) {
    TInternalStackItem& it = items_[j];
    if (!it.Invalid) {
      uintptr_t ca = 0, tg = 0;
      bool ht = false;
      bool match = true;
      // For an unknown callee any valid item is a possible successor; otherwise the item has to
      // follow a call inside the callee.
      if (callee != -1) {
        uintptr_t v = it.AfterInstr;
        match = MatchCallSite(callee, 0, v, it.TopItem, ca, tg, ht);
      }
      if (match) {
        bool allowed = true;
        if (!approve && ca != 0)
          for (const TStackLink& k : it.Links[1].Links)
            if (k.Func != -1 && k.CodeAddr != ca) {
              auto fn = Fn(k.Func);
              if (fn && fn->approved.load()) allowed = false;
            }
        if (allowed) {
          // The two entries belong together: the deeper item records its own call site `ca`, the
          // outer one the call at `codeAddr` that led there.
          it.Links[1].Links.push_back(TStackLink{a, ca, ht, tg, callee, 0});
          items_[size_t(a)].Links[0].Links.push_back(TStackLink{int(j), codeAddr, false, 0, callee, 0});
        }
      }
    }
    // The anchor is known to be on the stack, so the function called by `a` cannot have items
    // beyond it without passing through it.
    if (items_[j].DontKill) break;
  }
}

// Works in three steps: find an approved function holding the item, follow its call from there,
// or, failing that, guess the call by decoding backwards.
void Tracer::DeepCheckItem(int i) {
  TInternalStackItem& item = items_[size_t(i)];
  if (ApprovedOwnLink(i) == -1) {
    const int n = FunctionCount();
    for (int f = 0; f < n; ++f) {
      auto fn = Fn(f);
      if (!fn || !fn->approved.load() || !FunctionAreaHolds(f, item.AfterInstr)) continue;
      uintptr_t v = item.AfterInstr, ca = 0, tg = 0;
      bool ht = false;
      if (MatchCallSite(f, 0, v, item.TopItem, ca, tg, ht)) {
        items_[size_t(i)].Links[1].Links.push_back(TStackLink{-1, ca, ht, tg, f, 0});
        break;
      }
      // The address lies in a known function but not behind one of its recorded calls, so it is
      // leftover data and no return address.
      DiscardStackItem(i);
      return;
    }
  }
  int b = ApprovedOwnLink(i);
  if (b != -1) {
    const TStackLink best = items_[size_t(i)].Links[1].Links[size_t(b)];
    std::vector<int> reject;
    for (const TStackLink& k : items_[size_t(i)].Links[1].Links)
      if (k.CodeAddr != best.CodeAddr && k.Func != best.Func) reject.push_back(k.Func);
    for (int f : reject) RejectTraceFunction(f);
    LinkCallTargets(i, best.HasTarget, best.CodeAddr, best.Target, true);
    return;
  }
  const uintptr_t after = items_[size_t(i)].AfterInstr;
  if (after > 7 && Readable(after - 1, 1)) {
    auto it = std::upper_bound(snap.begin(), snap.end(), after - 1,
                               [](uintptr_t a, const TTryRead& r) { return a < r.areaBegin; });
    const uintptr_t regionBase = it == snap.begin() ? after : (it - 1)->areaBegin;
    // The shortest call has two bytes, so there must be at least two readable bytes before the
    // address within the same area.
    if (regionBase > after - 2) return;
    // Nothing is known about the code here, so each start from 8 to 2 bytes back is tried: for
    // 0x1008, that is 0x1000 to 0x1006. Several may decode to a call ending at the address; each
    // gives links as an unapproved guess.
    for (uintptr_t s = std::max(after - 8, regionBase); s <= after - 2; ++s) {
      uint8_t bytes[16];
      size_t n = after - s;
      if (!GuardedRead(reinterpret_cast<const void*>(s), bytes, n, &snap)) continue;
      TDecodedInstruction d;
      DecodeBuffer(bytes, n, s, d);
      if (d.Decoded && d.IsCall && d.NextAddr == after)
        LinkCallTargets(i, d.TargetFieldAddr != 0 || d.TargetCellAddr != 0, s, d.TargetAddr, false);
    }
  }
}

void Tracer::DeepChecks() {
  const int n = int(items_.size());
  // Outer items come first, since following their calls registers and approves functions against
  // which the inner items are then checked. The creator's item at index 0 is left out, as it lies
  // on no stack of this thread.
  for (int i = P.creatorAddr != 0 ? 1 : 0; i < n; ++i) {
    CheckAbort();
    if (!items_[size_t(i)].Invalid) DeepCheckItem(i);
    Progress(i * 625 / std::max(1, n) + 25);
  }
}

// ---- chain choice ----------------------------------------------------------------------------------------

int64_t Tracer::RateLinkChain(bool direct, int first, int last) {
  if (AbortSet()) return kBaseRating;
  TLinkList& list = items_[size_t(first)].Links[last > first ? 0 : 1];
  int64_t best = kBaseRating;
  list.Best = -1;
  for (size_t k = 0; k < list.Links.size(); ++k) {
    if (AbortSet()) break;
    TStackLink link = list.Links[k];
    if (link.Link == -1) continue;
    if (link.Quality == 0) {
      // The goal gives bits 62 and 60, and bit 61 as well if the function is known. The outer
      // links take over the rating of the rest of the chain, so these bits travel back to the
      // start.
      if (link.Link == last)
        link.Quality = int64_t(link.Func != -1 ? 0x70000000 : 0x50000000) << 32;
      else
        link.Quality = RateLinkChain(direct && link.Func != -1, link.Link, last);
      int c = 0;
      if (link.Func == -1) {
        // One link without a known function is enough to take the mark of an entirely known chain
        // away.
        link.Quality &= ~(int64_t(1) << 61);
      } else {
        c = 14;
        // A link counts more when known functions connect it without a gap to the start or to the
        // goal.
        if (direct || (link.Quality & (int64_t(1) << 61))) c += 14;
        auto fn = Fn(link.Func);
        if (fn && fn->approved.load()) c += 14;
      }
      const TInternalStackItem& a = items_[size_t(first)];
      const TInternalStackItem& b = items_[size_t(link.Link)];
      auto ma = Mod(a.Module), mb = Mod(b.Module);
      if (ma && mb && ma->mapFile) {
        c += 3;
        if (ma->mapFile->FindLine(a.AfterInstr - 1) != 0) {
          c += 3;
          if (mb->mapFile && mb->mapFile->FindLine(b.AfterInstr - 1) != 0) c += 3;
        }
      }
      // The evidence is an exponent: each step of 14 makes a link worth 16384 of the next weaker
      // kind. The largest value is 14 + 14 + 14 + 3 + 3 + 3 = 51, which leaves room below bit 60
      // for the sums of long chains.
      link.Quality += int64_t(1) << c;
      // The list may have moved while deeper items were rated: write back by index.
      items_[size_t(first)].Links[last > first ? 0 : 1].Links[k].Quality = link.Quality;
    }
    if (link.Quality > best) {
      best = link.Quality;
      items_[size_t(first)].Links[last > first ? 0 : 1].Best = int(k);
    }
  }
  return best;
}

// Follows the `Best` marks left by the rating from `first` and makes the items on the way valid
// again. Both ends are left as they are. The guard bounds the walk by the number of items.
void Tracer::KeepLinkChain(int first, int last) {
  int cur = first;
  for (size_t guard = 0; guard <= items_.size(); ++guard) {
    const TLinkList& list = items_[size_t(cur)].Links[last < cur ? 1 : 0];
    if (list.Best < 0 || size_t(list.Best) >= list.Links.size()) return;
    const int next = list.Links[size_t(list.Best)].Link;
    if (next == last || next < 0) return;
    items_[size_t(next)].Invalid = false;
    cur = next;
  }
}

void Tracer::ChooseChainBetween(int lo, int hi) {
  if (hi - lo < 2) return;
  const int64_t inward = lo > -1 ? RateLinkChain(true, lo, hi) : 0;
  // Bit 62 means the inward chain arrived at the other anchor, so the search from the opposite
  // side can be saved. Without an outer anchor (lo is -1) the outward search is the one that
  // counts.
  const int64_t outward = (inward & (int64_t(1) << 62)) ? 0 : RateLinkChain(true, hi, lo);
  // Items between the anchors are out unless the chosen chain brings them back, so this has to
  // stand between rating and keeping.
  for (int k = lo + 1; k < hi; ++k) items_[size_t(k)].Invalid = true;
  if (inward > outward)
    KeepLinkChain(lo, hi);
  else
    KeepLinkChain(hi, lo);
}

void Tracer::RealizeOptimalLinkChains() {
  const int n = int(items_.size());
  if (n == 0) return;
  int last = n - 1;
  for (int i = last - 1; i >= 0; --i) {
    CheckAbort();
    if (items_[size_t(i)].DontKill) {
      ChooseChainBetween(i, last);
      Progress((n - 1 - i) * 350 / n + 650);
      last = i;
    }
  }
  // Outside the outermost anchor there is no goal to reach; the best-rated chain running outward
  // from it is kept, however far it leads.
  ChooseChainBetween(-1, last);
}

// ---- text --------------------------------------------------------------------------------------------

void Tracer::FillFinalOutput() {
  // Goes from the innermost item outward, because the cuts at certain routines remove the deeper
  // items, which have been filled in by then.
  bool first = true, dispatcherCut = false;
  bool bcb = P.bcbTermination;
  for (int i = int(items_.size()) - 1; i >= 0; --i) {
    CheckAbort();
    TInternalStackItem& it = items_[size_t(i)];
    if (it.Invalid) continue;
    TStackOutputLine& o = it.FinalOutput;
    o = TStackOutputLine{};
    bool chosen = false;
    // An approved link gives both the call site and the function. The fallbacks are, in order,
    // another link with a call address, the chosen inward link, and the plain return address.
    for (const TStackLink& k : it.Links[1].Links)
      if (k.Func != -1) {
        auto fn = Fn(k.Func);
        if (fn && fn->approved.load()) {
          o.Addr = k.CodeAddr;
          o.PublicName = fn->name;
          o.PublicAddr = fn->fi.EntryPoint;
          std::string unit;
          if (DemangleName(o.PublicName, unit)) o.UnitName = unit;
          chosen = true;
          break;
        }
      }
    if (!chosen) {
      const TStackLink* own = nullptr;
      for (const TStackLink& k : it.Links[1].Links)
        if (k.CodeAddr != 0) {
          own = &k;
          break;
        }
      if (own)
        o.Addr = own->CodeAddr;
      else if (it.Links[0].Best >= 0 && size_t(it.Links[0].Best) < it.Links[0].Links.size())
        o.Addr = it.Links[0].Links[size_t(it.Links[0].Best)].CodeAddr;
      else
        o.Addr = it.AfterInstr;
    }
    auto m = Mod(it.Module);
    if (!m) {
      o.ModuleName = "???";
    } else {
      o.ModuleName = m->name;
      if (m->mapFile) {
        const TMapFile& map = *m->mapFile;
        if (o.PublicName.empty()) {
          TMfPublic pub = map.FindPublic(o.Addr);
          if (pub.IsValid) {
            o.PublicName = pub.Name;
            o.PublicAddr = pub.Address;
          }
        }
        // The map file's unit replaces the one taken from the demangled name.
        o.UnitName = map.FindSegment(true, o.Addr).Unit_;
        o.Line = map.FindLine(o.Addr);
        if (o.Line > 0 && P.showRelativeLines && o.PublicAddr != 0) {
          int32_t pl = map.FindLine(o.PublicAddr);
          if (pl > 0) {
            o.PublicLine = o.Line;
            o.Line = o.Line - pl;
          }
        }
        if (P.minDebugInfoList && !map.MinDebugInfo().empty()) {
          const std::string entry = m->name + "|" + map.MinDebugInfo();
          bool found = false;
          for (const std::string& e : *P.minDebugInfoList)
            if (EqualText(e, entry)) found = true;
          if (!found) P.minDebugInfoList->push_back(entry);
        }
      }
    }
    if (first) {
      if (out_) out_->firstCodeAddr = o.Addr;
      first = false;
    }
    if (bcb && (o.PublicName == kThrowCutNames[0] || o.PublicName == kThrowCutNames[1])) {
      bcb = false;
      // The throwing routine and whatever it called are dropped, so the trace begins with the code
      // that threw. This happens once, at the innermost match.
      for (size_t k = size_t(i); k < items_.size(); ++k) items_[k].Invalid = true;
    }
    // After a snapshot cut the next named item outward is dropped too if it is
    // `kDispatcherCutName`. Any other name ends the wait, so a routine of that name further out
    // stays.
    if (dispatcherCut && o.PublicName == kDispatcherCutName) it.Invalid = true;
    if (!o.PublicName.empty()) dispatcherCut = false;
    if (snapshotHeld_ && BaseName(o.PublicName) == kSnapshotCutName) {
      snapshotHeld_ = false;
      // The last item is spared: it is the exception address that `Collect` appended behind the
      // prepared stack.
      for (size_t k = size_t(i); k + 1 < items_.size(); ++k) items_[k].Invalid = true;
      dispatcherCut = true;
    }
  }
}

}  // namespace

// Takes the lines outermost first, as the items are stored, and writes them innermost first.
// Filling `out_` is optional, and the text is the same without it.
std::string ComposeStackText(const std::vector<TStackTextLine>& items_, const TTraceParams& P, TTraceOutput* out_) {
  std::string result_;
  std::vector<int> shown;
  for (int i = int(items_.size()) - 1; i >= 0; --i) {
    const TStackTextLine& it = items_[size_t(i)];
    const TStackTextLine& o = it;
    if (it.Invalid) continue;
    // A line is shown if it is the exception's, the creator's, or has a function name; with
    // `hideUglyItems` the name needs a line number as well.
    if (it.TopItem || (i == 0 && P.creatorAddr != 0) ||
        (!o.PublicName.empty() && (o.Line > 0 || !P.hideUglyItems)))
      shown.push_back(i);
  }
  // Column widths, each including its trailing blank. An offset of 0x1a3 needs 3 digits, the plus
  // sign and the blank, so `wRel` is 5. A width of 0 leaves the column out.
  size_t wRel = 0, wMod = 0, wUnit = 0, wLine = 0, wRl = 0;
  bool exceptFuncSet = false;
  for (int i : shown) {
    const TStackTextLine& o = items_[size_t(i)];
    if (P.showRelativeAddrs && o.PublicAddr != 0 && o.Addr > o.PublicAddr)
      wRel = std::max(wRel, size_t(HexWidth(o.Addr - o.PublicAddr)) + 2);
    wMod = std::max(wMod, o.ModuleName.size() + 1);
    wUnit = std::max(wUnit, o.UnitName.size() + 1);
    if (o.PublicLine > 0) wLine = std::max(wLine, std::to_string(o.PublicLine).size() + 1);
    if (o.PublicLine > 0 || o.Line > 0)
      wRl = std::max(wRl, std::to_string(o.Line).size() + (P.showRelativeLines && o.PublicLine > 0 ? 2 : 1));
    // The first function with an absolute line is preferred as the place of the exception; if
    // there is none, the loop below takes the first line with a known function.
    if (!exceptFuncSet && o.PublicAddr != 0 && o.PublicLine > 0) {
      exceptFuncSet = true;
      if (out_) {
        out_->exceptFuncAddr = o.PublicAddr;
        out_->exceptFuncCode = o.Addr;
      }
    }
  }
  uintptr_t prevAddr = 0;
  bool firstLine = true;
  size_t written = 0;
  for (int i : shown) {
    if (P.abortFlag && P.abortFlag->load()) return result_;
    const TStackTextLine& it = items_[size_t(i)];
    const TStackTextLine& o = it;
    const bool creator = i == 0 && P.creatorAddr != 0;
    // Neighbouring items that resolved to the same address would print the same line twice. The
    // exception's and the creator's lines are kept even then.
    if (!result_.empty() && o.Addr == prevAddr && !it.TopItem && !creator) continue;
    prevAddr = o.Addr;
    if (out_) {
      TStackItem s;
      s.Addr = o.Addr;
      s.relAddr = o.PublicAddr != 0 && o.PublicAddr < o.Addr ? o.Addr - o.PublicAddr : 0;
      s.ModuleName = o.ModuleName;
      s.UnitName = o.UnitName;
      s.Line = o.PublicLine;
      s.relLine = o.PublicLine > 0 || o.Line > 0 ? o.Line : 0;
      s.FunctionName = o.PublicName;
      if (written < out_->stackTrace.size())
        out_->stackTrace[written] = std::move(s);
      else
        out_->stackTrace.push_back(std::move(s));
    }
    ++written;
    std::string line = "\r\n" + Hex16(o.Addr) + " ";
    if (wRel > 0) {
      if (P.showRelativeAddrs && o.PublicAddr != 0 && o.Addr > o.PublicAddr)
        line += "+" + HexPlain(o.Addr - o.PublicAddr, wRel - 2) + " ";
      else
        line += "+" + std::string(wRel - 2, '0') + " ";
    }
    line += PadRight(o.ModuleName, wMod);
    line += PadRight(o.UnitName, wUnit);
    if (wLine > 0) line += o.PublicLine > 0 ? PadLeft(std::to_string(o.PublicLine), wLine - 1) + " " : std::string(wLine, ' ');
    if (wRl > 0) {
      if (o.PublicLine > 0 || o.Line > 0)
        line += PadLeft((P.showRelativeLines && o.PublicLine > 0 ? "+" : "") + std::to_string(o.Line), wRl - 1) + " ";
      else
        line += std::string(wRl, ' ');
    }
    line += o.PublicName;
    result_ += line;
    if (out_) {
      uint32_t v;
      if (o.PublicAddr != 0 && !o.ModuleName.empty() && !o.PublicName.empty()) {
        // Starting from the offset in the function and adding the lower-case names gives the same
        // checksum wherever the module was loaded. Without a function just the low 32 bits of the
        // address are left to use.
        v = uint32_t(o.Addr - o.PublicAddr);
        auto add = [&](const std::string& t) {
          WideString w = LowerText(Utf8ToWide(t));
          v = AccumulateCrc32(v, w.data(), int64_t(w.size() * 2));
        };
        add(o.ModuleName);
        if (!o.UnitName.empty()) add(o.UnitName);
        add(o.PublicName);
      } else {
        v = uint32_t(o.Addr);
      }
      if (firstLine) {
        out_->crcFirst = out_->crcAll = v;
        out_->anyLineNumber = o.Line > 0;
      } else {
        // Chained over the values in printed order, so the same lines in another order give
        // another `crcAll`, while `crcFirst` depends on the first line alone.
        out_->crcAll = AccumulateCrc32(out_->crcAll, &v, 4);
        if (o.Line > 0) out_->anyLineNumber = true;
      }
      if (!exceptFuncSet && o.PublicAddr != 0) {
        exceptFuncSet = true;
        out_->exceptFuncAddr = o.PublicAddr;
        out_->exceptFuncCode = o.Addr;
      }
    }
    firstLine = false;
  }
  if (out_) out_->stackTrace.resize(written);
  // Each line begins with its line break, so the first one is cut off here.
  if (result_.size() >= 2) result_.erase(0, 2);
  return result_;
}

namespace {

void Tracer::ComposeResult() {
  std::vector<TStackTextLine> lines;
  lines.reserve(items_.size());
  // Invalid items are passed along instead of being left out, because `ComposeStackText`
  // recognises the creator by index 0.
  for (const TInternalStackItem& it : items_) {
    const TStackOutputLine& o = it.FinalOutput;
    lines.push_back(TStackTextLine{o.Addr, o.ModuleName, o.UnitName, o.Line, o.PublicName, o.PublicAddr, o.PublicLine,
                                   it.TopItem, it.Invalid});
  }
  result_.clear();
  result_ = ComposeStackText(lines, P, out_);
}



std::string Tracer::PhaseErrorText(const char* phase) const {
  std::string t = StackTraceErrorText(phase, P.showRelativeAddrs, P.showRelativeLines);
  if (P.exceptThread)
    t += "\r\n>> original exception location: \r\n" +
         FormatStackAddress(P.exceptAddr, P.showRelativeAddrs, P.showRelativeLines);
  return t;
}

// Returns an empty text when there is no usable stack or the abort flag is set before the start.
// An exception in a phase becomes a text naming that phase.
std::string Tracer::Run() {
  if (out_) *out_ = TTraceOutput{};
  // One trace reads code and stack in small pieces, many of them twice, and asks for the module
  // of many addresses: pages and the module list are read once.
  TGuardedReadCache pages;
  TModuleListCache modules;
  uintptr_t bottom, top;
  if (P.stackBottom == 0 || P.stackTop == 0) {
    if (!CallingThreadStack(bottom, top)) return {};
    if (P.stackBottom == 0) {
      // The calling thread from here: its registers start the frame chain and the unwind tables.
      if (P.ebp == 0 && P.rip == 0 && P.preparedStack.empty()) {
        // Taken together, so that rip, rbp and rsp describe the same moment in this function; the
        // unwind tables need a matching set.
        const TCfiRegisters here = CallersRegisters();
        P.rip = here.rip;
        P.ebp = here.rbp;
        P.stackBottom = here.rsp;
      } else {
        P.stackBottom = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
      }
    }
    if (P.stackTop == 0) P.stackTop = top;
  }
  if (P.abortFlag && P.abortFlag->load()) return {};
  snap = TakeReadSnapshot();
  // A copied stack is read from its copy, whether or not the thread (and its stack) still exists.
  if (P.stackBottom >= P.stackTop || (SnapshotReadKind(snap, P.stackBottom, P.stackTop - P.stackBottom) == 0 &&
                                      !TGuardedReadOverlay::Holds(P.stackBottom, P.stackTop - P.stackBottom)))
    return {};
  exec_ = ExecutableAreas();
  // `IsExecutable` searches this list by halves and needs it in order.
  std::sort(exec_.begin(), exec_.end(), [](const Area& a, const Area& b) { return a.lo < b.lo; });
  programHandle_ = ProgramModule();
  exceptInCode_ = P.exceptAddr != 0 && IsExecutable(P.exceptAddr);
  snapshotHeld_ = !P.preparedStack.empty();
  const char* phase = "CollectPossibleStackItems";
  try {
    Collect();
    Progress(25);
    CheckAbort();
    phase = "RemoveRecursiveStackAreas";
    CollapseRepeats(true);
    CheckAbort();
    phase = "InDeepChecks";
    DeepChecks();
    Progress(650);
    CheckAbort();
    phase = "RealizeOptimalLinkChains";
    RealizeOptimalLinkChains();
    CheckAbort();
    Progress(1000);
    phase = "RemoveRecursiveAreas";
    CollapseRepeats(false);
    CheckAbort();
    phase = "FillFinalOutput";
    FillFinalOutput();
    CheckAbort();
    phase = "ComposeResult";
    ComposeResult();
  } catch (const Aborted&) {
    // What was composed so far (normally nothing), still beginning with its line break.
    return result_;
  } catch (...) {
    return PhaseErrorText(phase);
  }
  return result_;
}

// ---- other threads ------------------------------------------------------------------------------------

int CaptureSignal() { return SIGRTMIN + 7; }

}  // namespace

// Memory shared by the capturer and the handler on the stopped thread. `state` is the one point of
// handover: whoever moves it away from 0 first decides whether the capture happened or was given
// up.
struct TThreadCapture::Slot {
  // 0 sent, 1 captured (parked), 2 released, 3 left, 4 cancelled, 5 copied, 6 not copied
  std::atomic<int> state{0};
  // Filled in by the handler before `state` leaves 0, so the capturer may read it after seeing the
  // answer.
  TThreadContext context;
  // A copy instead of a park: the room for the stack and the mappings ([lo, hi) pairs in address
  // order) in which the handler finds the top of the stack, all made before the signal is sent.
  std::unique_ptr<char[]> buffer;
  size_t capacity = 0;
  std::vector<uintptr_t> areas;
  // Both stay 0 unless the whole stack was copied; the handler derives its answer from
  // `copiedTop`.
  uintptr_t copiedBottom = 0, copiedTop = 0;
  size_t needed = 0;  // not copied: the room the stack needs (0: its mapping was not found)
};

namespace {

std::atomic<TCaptureSignalHook> gPauseHook{nullptr};
// Its address, not its value, marks a queued signal as a pause instead of a capture.
char gPauseTag;
// Where a thread that a pause stopped inside its signal handler was running.
thread_local const void* t_pausedContext = nullptr;

// Inside the capture handler, on the stopped thread itself: copies [rsp, top of its stack) into the
// slot's room. Async-signal-safe: no allocation, the raw system call (it reads past the redzones
// that an address checker would stop a plain copy at).
void CopyStackInHandler(TThreadCapture::Slot* slot) {
  const uintptr_t lo = slot->context.rsp;
  uintptr_t hi = slot->context.signalStackTop;
  if (hi == 0) {
    const uintptr_t* a = slot->areas.data();
    const size_t n = slot->areas.size() / 2;
    size_t first = 0, count = n;
    while (count > 0) {  // the first area whose end lies above lo
      const size_t half = count / 2;
      // Searches the sorted pairs for the area around rsp. With areas 0x1000-0x3000 and
      // 0x7000-0x9000, rsp 0x7800 passes the first and gets the top 0x9000, while 0x5000 falls
      // into the gap, leaves `hi` at 0 and ends the copy.
      if (a[2 * (first + half) + 1] <= lo) {
        first += half + 1;
        count -= half + 1;
      } else {
        count = half;
      }
    }
    if (first < n && a[2 * first] <= lo) hi = a[2 * first + 1];
  }
  if (hi <= lo) return;
  const size_t size = hi - lo;
  if (size > slot->capacity) {
    slot->needed = size;
    return;
  }
  iovec local{slot->buffer.get(), size};
  iovec remote{reinterpret_cast<void*>(lo), size};
  // Anything short of the full size counts as not copied. The system call reports unreadable
  // memory as an error or a short count where a plain copy would fault inside the handler.
  if (syscall(SYS_process_vm_readv, syscall(SYS_getpid), &local, 1, &remote, 1, 0) != long(size)) return;
  slot->copiedBottom = lo;
  slot->copiedTop = hi;
}

void CaptureHandler(int, siginfo_t* info, void* uc) {
  // Accepts queued signals of this process alone, since the value is used as a pointer below.
  if (info->si_code != SI_QUEUE || info->si_pid != getpid()) return;
  if (info->si_value.sival_ptr == &gPauseTag) {
    if (TCaptureSignalHook hook = gPauseHook.load()) hook(info, uc);
    return;
  }
  auto* slot = static_cast<TThreadCapture::Slot*>(info->si_value.sival_ptr);
  // Acquires the capturer's slot (it may have given up meanwhile: cancelled, 4).
  if (!slot || slot->state.load(std::memory_order_acquire) != 0) return;
  // The interrupted code may be about to look at errno, so the calls made here must not change it.
  const int savedErrno = errno;
  // A paused thread is traced from where it was stopped, not from inside the pause.
  const auto* ctx = static_cast<const ucontext_t*>(t_pausedContext ? t_pausedContext : uc);
  slot->context.rip = uintptr_t(ctx->uc_mcontext.gregs[REG_RIP]);
  slot->context.rsp = uintptr_t(ctx->uc_mcontext.gregs[REG_RSP]);
  slot->context.rbp = uintptr_t(ctx->uc_mcontext.gregs[REG_RBP]);
  // A thread stopped inside a fault handler runs on its signal stack; only this thread can say
  // where that stack lies (sigaltstack is async-signal-safe).
  stack_t ss;
  if (sigaltstack(nullptr, &ss) == 0 && !(ss.ss_flags & SS_DISABLE)) {
    const uintptr_t lo = reinterpret_cast<uintptr_t>(ss.ss_sp), hi = lo + ss.ss_size;
    if (slot->context.rsp >= lo && slot->context.rsp < hi) {
      slot->context.signalStackBottom = lo;
      slot->context.signalStackTop = hi;
    }
  }
  int expected = 0;
  if (slot->buffer) {
    // A copy: the thread runs on as soon as its stack is copied. The slot is not touched after the
    // answer (the capturer frees it); a capturer that gave up has left it allocated.
    CopyStackInHandler(slot);
    slot->state.compare_exchange_strong(expected, slot->copiedTop != 0 ? 5 : 6);
    errno = savedErrno;
    return;
  }
  // A capturer that gave up has marked the slot cancelled (4): nothing to wait for.
  if (slot->state.compare_exchange_strong(expected, 1)) {
    // Parked until the tracer is done with this stack; at most half a minute.
    timespec t{0, 200000};
    // 150000 waits of 200 microseconds make 30 seconds. A sleep cut short by another signal simply
    // counts as one of them.
    for (int i = 0; i < 150000 && slot->state.load() == 1; ++i) nanosleep(&t, nullptr);
    // The handler's last access to the slot; the capturer may free it from now on.
    slot->state.store(3);
  }
  errno = savedErrno;
}

void InstallCaptureHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = &CaptureHandler;
    // SA_RESTART lets many interrupted system calls of the captured thread go on instead of
    // failing with EINTR. SA_SIGINFO passes the queued pointer along.
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(CaptureSignal(), &sa, nullptr);
  });
}

}  // namespace

int CaptureSignalNumber() { return CaptureSignal(); }

const void* PauseSignalTag() { return &gPauseTag; }

void SetPauseSignalHook(TCaptureSignalHook hook) {
  InstallCaptureHandler();
  gPauseHook.store(hook);
}

// The pointer is kept per thread, so the paused thread has to set it itself, and reset it to null
// before the context goes out of use.
void SetPausedContext(const void* ucontext) { t_pausedContext = ucontext; }

namespace {

// A slot whose handler may still run (no answer came in time, or the thread never left it) is
// never freed. It stays reachable from here, so that the leak check at exit does not take the
// memory kept on purpose for a lost thread.
void Abandon(TThreadCapture::Slot* slot) {
  static std::mutex m;
  static auto* kept = new std::vector<TThreadCapture::Slot*>;
  std::lock_guard lock(m);
  kept->push_back(slot);
}

// Sends the capture signal carrying `slot` and waits for the answer. False when the signal could
// not be sent (the slot is freed) or no answer came in time (the slot stays allocated for a handler
// that may still run).
bool SendCaptureAndWait(pid_t threadId, TThreadCapture::Slot* slot, int timeoutMs) {
  // Published to the handler, which runs on another thread.
  slot->state.store(0, std::memory_order_release);
  siginfo_t si{};
  si.si_signo = CaptureSignal();
  // The handler checks both this code and the process id; a signal sent without them would be
  // ignored and the wait would run out.
  si.si_code = SI_QUEUE;
  si.si_pid = getpid();
  si.si_uid = getuid();
  si.si_value.sival_ptr = slot;
  if (syscall(SYS_rt_tgsigqueueinfo, getpid(), threadId, CaptureSignal(), &si) != 0) {
    // The signal was not queued, so no handler can hold the pointer and the slot can go.
    delete slot;
    return false;
  }
  timespec t{0, 100000};
  // Ten sleeps of 100 microseconds make one millisecond of the timeout, a little more in practice.
  for (int i = 0; i < timeoutMs * 10 && slot->state.load() == 0; ++i) nanosleep(&t, nullptr);
  int expected = 0;
  // Cancelling fails if the handler answered in the last moment, which counts as success. If it
  // works, a late handler may still read the slot, so it is kept instead of freed.
  if (!slot->state.compare_exchange_strong(expected, 4)) return true;
  Abandon(slot);
  return false;
}

// The mappings of the process as [lo, hi) pairs in address order, one per line of the maps file
// (not merged: the stack's own mapping ends where the parked trace's range ends).
std::vector<uintptr_t> MappedAreas() {
  std::vector<uintptr_t> out;
  std::string text;
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  ::close(fd);
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    unsigned long lo, hi;
    const std::string line = text.substr(pos, nl - pos);
    // The handler's search relies on rising, non-overlapping pairs, so a line that would break the
    // order is skipped.
    if (std::sscanf(line.c_str(), "%lx-%lx", &lo, &hi) == 2 && lo < hi &&
        (out.empty() || lo >= out.back()))
    {
      out.push_back(lo);
      out.push_back(hi);
    }
    pos = nl + 1;
  }
  return out;
}

}  // namespace

// On success the thread stays parked until the destructor runs. On failure `SendCaptureAndWait`
// has already dealt with the slot, so it must not be stored here.
TThreadCapture::TThreadCapture(pid_t threadId, int timeoutMs) {
  InstallCaptureHandler();
  Slot* slot = new Slot();
  if (!SendCaptureAndWait(threadId, slot, timeoutMs)) return;
  slot_ = slot;
  valid_ = true;
  context_ = slot_->context;
}

TStackCopyResult CopyThreadStack(pid_t threadId, TThreadStackCopy& copy, int timeoutMs) {
  InstallCaptureHandler();
  size_t capacity = kStackCopyFirstBytes;
  // A stack larger than the room is tried again with room for all of it; a stack whose mapping
  // was not found (it grew, or moved to a new one) again with the mappings read anew.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto slot = std::make_unique<TThreadCapture::Slot>();
    slot->areas = MappedAreas();
    if (slot->areas.empty()) return TStackCopyResult::NotCopied;
    slot->buffer.reset(new char[capacity]);
    slot->capacity = capacity;
    // Ownership passes to `SendCaptureAndWait`, which frees or keeps the slot when it fails. It is
    // taken back only after an answer; otherwise a late handler could write into freed memory.
    TThreadCapture::Slot* raw = slot.release();
    if (!SendCaptureAndWait(threadId, raw, timeoutMs)) return TStackCopyResult::NoAnswer;
    slot.reset(raw);
    if (slot->state.load(std::memory_order_acquire) == 5) {
      copy.context = slot->context;
      copy.stackBottom = slot->copiedBottom;
      copy.stackTop = slot->copiedTop;
      copy.bytes = std::move(slot->buffer);
      return TStackCopyResult::Copied;
    }
    if (slot->needed > kStackCopyMaxBytes) break;
    // The thread runs on between attempts and its stack may grow, so 64 KiB are added: a stack
    // needing 600 KiB is tried again with 664 KiB.
    if (slot->needed > capacity) capacity = slot->needed + (size_t(64) << 10);
  }
  return TStackCopyResult::NotCopied;
}

bool StackCopiesWork() {
  TThreadStackCopy probe;
  // Briefly: a main thread that does not answer soon would not answer the tracer either.
  return CopyThreadStack(getpid(), probe, 500) == TStackCopyResult::Copied;
}

// Releases the parked thread and waits up to 5 seconds for it to report that it has left the slot.
// Without that report the slot is kept, since the handler may still read it.
TThreadCapture::~TThreadCapture() {
  if (!slot_) return;
  slot_->state.store(2);
  timespec t{0, 50000};
  for (int i = 0; i < 100000 && slot_->state.load() != 3; ++i) nanosleep(&t, nullptr);
  if (slot_->state.load() == 3)
    delete slot_;
  else
    Abandon(slot_);
}

bool StackRangeOf(uintptr_t sp, uintptr_t& bottom, uintptr_t& top) {
  FILE* f = std::fopen("/proc/self/maps", "re");
  if (!f) return false;
  char line[512];
  bool found = false;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long lo, hi;
    if (std::sscanf(line, "%lx-%lx", &lo, &hi) == 2 && sp >= lo && sp < hi) {
      // The range starts at the stack pointer and not at the start of the mapping, because what
      // lies below it is no longer in use.
      bottom = sp;
      top = hi;
      found = true;
      break;
    }
  }
  std::fclose(f);
  return found;
}

bool CapturedStackRange(const TThreadContext& context, uintptr_t& bottom, uintptr_t& top) {
  if (context.signalStackTop != 0) {
    bottom = context.rsp;
    top = context.signalStackTop;
    return true;
  }
  return StackRangeOf(context.rsp, bottom, top);
}

// `bottom` is the lowest address of the whole stack, not the current position, so callers that
// want the live part put their own stack pointer in its place.
bool CallingThreadStack(uintptr_t& bottom, uintptr_t& top) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
  void* addr = nullptr;
  size_t size = 0;
  const bool ok = pthread_attr_getstack(&attr, &addr, &size) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return false;
  bottom = reinterpret_cast<uintptr_t>(addr);
  top = bottom + size;
  return true;
}

std::string TraceOtherThread(pid_t threadId, TTraceParams params, TTraceOutput* output) {
  if (threadId == 0 || threadId == pid_t(syscall(SYS_gettid))) return TraceThreadStack(params, output);
  TThreadStackCopy copy;
  switch (CopyThreadStack(threadId, copy)) {
    case TStackCopyResult::Copied:
      break;
    case TStackCopyResult::NoAnswer:
      // No second try by parking: it depends on the same signal, which the thread has just left
      // unanswered.
      return {};
    case TStackCopyResult::NotCopied:
      return TraceParkedThread(threadId, std::move(params), output);
  }
  params.stackBottom = copy.stackBottom;
  params.stackTop = copy.stackTop;
  params.ebp = copy.context.rbp;
  params.rip = copy.context.rip;
  if (params.exceptAddr == 0) {
    params.exceptAddr = copy.context.rip;
    // The address is where the thread was running, not an exception, so `ExamineStackValue` must
    // not look for it among the stack's words; `Collect` adds it as the last item.
    params.exceptThread = false;
  }
  // Reads of the thread's stack come from the copy; code and data are read where they are.
  TGuardedReadOverlay overlay(copy.stackBottom, copy.bytes.get(), copy.stackTop - copy.stackBottom);
  // The overlay and the copied bytes must outlive this call. As the overlay is declared after the
  // copy, it is removed before the bytes are freed.
  return TraceThreadStack(params, output);
}

// Reads the stack in place while the thread is held in the capture handler. `capture` must
// therefore stay in scope until the trace is finished; its destructor lets the thread go.
std::string TraceParkedThread(pid_t threadId, TTraceParams params, TTraceOutput* output) {
  if (threadId == 0 || threadId == pid_t(syscall(SYS_gettid))) return TraceThreadStack(params, output);
  TThreadCapture capture(threadId);
  if (!capture.Valid()) return {};
  uintptr_t bottom, top;
  if (!CapturedStackRange(capture.Context(), bottom, top)) return {};
  params.stackBottom = bottom;
  params.stackTop = top;
  params.ebp = capture.Context().rbp;
  params.rip = capture.Context().rip;
  if (params.exceptAddr == 0) {
    // The instruction the thread stopped at is its innermost location.
    params.exceptAddr = capture.Context().rip;
    params.exceptThread = false;
  }
  return TraceThreadStack(params, output);
}

std::string TraceThreadStack(const TTraceParams& params, TTraceOutput* output) {
  Tracer t(params, output);
  return t.Run();
}

// A quick test on the bytes before `v` alone. They can look like a call by chance, so true means a
// candidate, which the matching against decoded functions then has to confirm.
bool FollowsCallInstruction(uintptr_t v, const TDATryRead* snapshot, TDisAsmMode mode) {
  if (v <= 7) return false;
  uint8_t b8[8];
  if (!GuardedRead(reinterpret_cast<const void*>(v - 8), b8, 8, snapshot)) return false;
  auto b = [&](int k) { return b8[8 - k]; };  // b(k): the byte at v - k
  // An indirect call is 0xFF followed by a byte whose bits 5 and 4 are 01. In FF 15 plus four
  // offset bytes, 0xFF is 6 bytes back and 0x15 & 0x30 is 0x10; FF D0 is the two-byte form.
  auto indirect = [&](int k) { return b(k) == 0xFF && (b(k - 1) & 0x30) == 0x10; };
  // The direct call: one opcode byte and a four-byte offset.
  if (b(5) == 0xE8) return true;
  if (indirect(2) || indirect(3) || indirect(4) || indirect(6) || indirect(7)) return true;
  return mode == dmIA32 && b(7) == 0x9A;
}

// Saves the possible return addresses of a stack in the record format that `Collect` reads,
// outermost first, so that they can be traced after the stack has changed. On any failure the
// result is empty.
std::string PrepareStackSnapshot(uintptr_t ebp, uintptr_t stackTop, uintptr_t stackBottom) {
  try {
    uintptr_t bottom, top;
    if (stackBottom == 0 || stackTop == 0) {
      if (!CallingThreadStack(bottom, top)) return {};
      if (stackBottom == 0) stackBottom = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
      if (stackTop == 0) stackTop = top;
    }
    if (stackBottom >= stackTop) return {};
    TDATryRead snap = TakeReadSnapshot();
    if (SnapshotReadKind(snap, stackBottom, stackTop - stackBottom) == 0) return {};
    // Ascending by construction, since each frame has to lie above the one before, so unlike in
    // `CollectFrameChain` no sorting is needed.
    std::vector<uintptr_t> frames;
    if (stackBottom < ebp + kSlot && ebp + kSlot < stackTop) frames.push_back(ebp + kSlot);
    while (ebp != 0 && ebp + kSlot < stackTop) {
      uintptr_t next;
      if (!GuardedRead(reinterpret_cast<const void*>(ebp), &next, 8, &snap) || !(next > ebp)) break;
      ebp = next;
      if (next + kSlot > stackBottom) frames.push_back(next + kSlot);
    }
    int fi = int(frames.size()) - 1;
    size_t capacity = 64;
    std::string out(4 + 9 * capacity, '\0');
    uint32_t count = 0;
    const uintptr_t lo = stackBottom & ~uintptr_t(7), hi = stackTop & ~uintptr_t(7);
    std::vector<uintptr_t> words((hi - lo) / 8);
    if (!words.empty() && !GuardedRead(reinterpret_cast<const void*>(lo), words.data(), hi - lo, &snap)) return {};
    for (size_t k = words.size(); k-- > 0;) {
      const uintptr_t p = lo + k * 8, v = words[k];
      if (v > 7 && FollowsCallInstruction(v, &snap)) {
        while (fi >= 0 && frames[size_t(fi)] > p) --fi;
        const bool flag = fi >= 0 && frames[size_t(fi)] == p;
        if (count == capacity) {
          capacity *= 2;
          out.resize(4 + 9 * capacity);
        }
        out[4 + 9 * count] = flag ? 1 : 0;
        std::memcpy(out.data() + 4 + 9 * count + 1, &v, 8);
        ++count;
        // Skips the saved frame pointer below a known frame's return address, as `Collect` does
        // for a live stack.
        if (flag && k > 0) --k;
      }
    }
    // The count is written last, when it is known. The string may be longer than its records: 3 of
    // them use 31 of the first 580 bytes, and the reader goes by the count.
    std::memcpy(out.data(), &count, 4);
    return out;
  } catch (...) {
    return {};
  }
}

std::string FormatStackAddress(uintptr_t address, bool relAddr, bool relLine) {
  std::string text = Hex16(address);
  std::string module, unit, name;
  int32_t line = 0;
  uintptr_t pub = 0;
  bool ok = false;
  try {
    ok = address != 0 && AddressDebugInfo(address, module, unit, line, pub, name);
  } catch (...) {
    ok = false;
  }
  if (!ok) return text + (relAddr ? " +0" : "") + " ???";
  if (relAddr) text += " +" + HexPlain(address >= pub ? address - pub : 0);
  text += " " + FileNameOnly(module) + " " + unit + " ";
  if (line > 0) text += std::to_string(line) + " ";
  if (relLine) {
    int32_t n = 0;
    uintptr_t b = 0, e = 0;
    FunctionStartLine(pub, n, b, e);
    text += "+" + std::to_string(line - n) + " ";
  }
  return text + name;
}

std::string StackTraceErrorText(std::string_view where, bool, bool) {
  return ">> internal error in " + std::string(where);
}

// Running traces keep the entries they hold through shared pointers. Indexes start again at 0,
// however, so one obtained before this call must not be used with the caches afterwards.
void ClearTraceCaches() {
  Caches& c = TheCaches();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.modules.clear();
  c.moduleByHandle.clear();
  c.functions.clear();
  c.functionByEntry.clear();
  c.failedEntries.clear();
}

}  // namespace qix
