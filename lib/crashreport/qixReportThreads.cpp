// The thread registry (names of the threads of the process) and the thread exception memory (the
// exception each thread is raising, its inner exceptions, and a record per thrown object).

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <unordered_map>

#include "lib/crashreport/qixExceptInternal.h"
#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/qixTools.h"
#include "lib/crashreport/qixStackTrace.h"

namespace qix {

// Copies the registers that a signal handler receives into the reporter's own structure. Without a
// ucontext the result is a default-constructed context.
TCpuContext ContextFromUcontext(const void* ucontext) {
  TCpuContext c;
  if (!ucontext) return c;
  const auto& g = static_cast<const ucontext_t*>(ucontext)->uc_mcontext.gregs;
  c.rax = uint64_t(g[REG_RAX]);
  c.rbx = uint64_t(g[REG_RBX]);
  c.rcx = uint64_t(g[REG_RCX]);
  c.rdx = uint64_t(g[REG_RDX]);
  c.rsi = uint64_t(g[REG_RSI]);
  c.rdi = uint64_t(g[REG_RDI]);
  c.r8 = uint64_t(g[REG_R8]);
  c.r9 = uint64_t(g[REG_R9]);
  c.r10 = uint64_t(g[REG_R10]);
  c.r11 = uint64_t(g[REG_R11]);
  c.r12 = uint64_t(g[REG_R12]);
  c.r13 = uint64_t(g[REG_R13]);
  c.r14 = uint64_t(g[REG_R14]);
  c.r15 = uint64_t(g[REG_R15]);
  c.rip = uint64_t(g[REG_RIP]);
  c.rsp = uint64_t(g[REG_RSP]);
  c.rbp = uint64_t(g[REG_RBP]);
  c.rflags = uint64_t(g[REG_EFL]);
  return c;
}

// ---- Thread registry ----------------------------------------------------------------------------

namespace {

// What the program told about a thread. A creatorAddr of 0 means that the creator is unknown, and
// such a record lives only as long as it has a name.
struct TThreadRecord {
  WideString name;
  pid_t creatorTid = 0;
  uintptr_t creatorAddr = 0;
  WideString creatorText;
};

struct TRegistry {
  // Recursive, because RegisterThreadName calls UpdateThreadRecord while it holds the lock.
  std::recursive_mutex lock;
  std::map<pid_t, TThreadRecord> records;
};

// Built on first use, with the main thread already named, and never deleted, so threads can still
// be described during process exit.
TRegistry& Registry() {
  static TRegistry* r = [] {
    auto* reg = new TRegistry;
    reg->records[getpid()].name = u"main thread";
    return reg;
  }();
  return *r;
}

// The kernel keeps one directory per living thread under /proc/self/task. An id may be reused, so
// true means that some thread has this id now.
bool ThreadAlive(pid_t tid) {
  struct stat st{};
  return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

// The kernel's name of a thread when the thread set one (pthread_setname_np): a name other than
// the one every thread inherits from the program.
WideString KernelThreadName(pid_t tid) {
  auto read = [](pid_t t) {
    std::ifstream f("/proc/self/task/" + std::to_string(t) + "/comm");
    std::string s;
    std::getline(f, s);
    return s;
  };
  std::string name = read(tid);
  if (name.empty() || tid == getpid() || name == read(getpid())) return {};
  return Utf8ToWide(name);
}

// The dollar sign matters beyond looks: the report view takes a section whose name contains one
// for a thread section.
WideString HexId(pid_t tid) { return u"$" + LowerText(CardToHexW(uint32_t(tid))); }

}  // namespace

pid_t MainThreadId() { return getpid(); }

// Replaces the whole record, creator included. An empty name together with creatorAddr 0 deletes
// it.
void UpdateThreadRecord(pid_t threadId, std::u16string_view name, pid_t creatorThreadId, uintptr_t creatorAddr,
                        std::u16string_view creatorText) {
  TRegistry& r = Registry();
  std::lock_guard lock(r.lock);
  if (name.empty() && creatorAddr == 0) {
    r.records.erase(threadId);
  } else {
    TThreadRecord& rec = r.records[threadId];
    rec.name = WideString(name);
    rec.creatorTid = creatorThreadId;
    rec.creatorAddr = creatorAddr;
    rec.creatorText = WideString(creatorText);
  }
  // One ended thread is forgotten per change.
  for (auto it = r.records.begin(); it != r.records.end(); ++it)
    if (it->first != threadId && !ThreadAlive(it->first)) {
      // The erase makes the iterator invalid, so the loop has to end before it is advanced.
      r.records.erase(it);
      break;
    }
}

// Changes the name alone and leaves the creator's data as they are. Clearing the name deletes the
// record unless it still knows a creator address.
void RegisterThreadName(pid_t threadId, std::u16string_view name) {
  TRegistry& r = Registry();
  std::lock_guard lock(r.lock);
  auto it = r.records.find(threadId);
  if (name.empty()) {
    if (it != r.records.end()) {
      it->second.name.clear();
      if (it->second.creatorAddr == 0) r.records.erase(it);
    }
    return;
  }
  if (it == r.records.end())
    UpdateThreadRecord(threadId, name, 0, 0, {});
  else
    it->second.name = WideString(name);
}

WideString DescribeThread(pid_t threadId, bool showReporterThreads, uintptr_t* creatorAddr,
                          pid_t* creatorThreadId) {
  if (creatorAddr) *creatorAddr = 0;
  if (creatorThreadId) *creatorThreadId = 0;
  TRegistry& r = Registry();
  std::unique_lock lock(r.lock, std::defer_lock);
  // The wait is limited to 50 ms, so that a thread holding the registry cannot stall the report.
  // The text is then just the id, and both output values stay 0.
  if (!TryLockWithin(lock, std::chrono::milliseconds(50))) return u"thread " + HexId(threadId);
  TThreadRecord rec;
  if (auto it = r.records.find(threadId); it != r.records.end()) rec = it->second;
  // The record was copied, so the lock is released before the slower reads from /proc.
  lock.unlock();
  if (rec.name.empty()) rec.name = KernelThreadName(threadId);
  if (creatorAddr) *creatorAddr = rec.creatorAddr;
  if (creatorThreadId) *creatorThreadId = rec.creatorTid;
  // An empty result tells the caller to leave the thread out: those named here belong to the
  // reporter or carry the name "-". When they are wanted, "-" is still not shown as a name and the
  // text falls back to the id.
  if (!showReporterThreads &&
      (rec.name == u"-" || rec.name == u"qixExcept - AntiFreezeThread" ||
       rec.name == u"qixExcept - HandleExceptionThread" || rec.name == u"qixExcept - TraceProcessThread"))
    return {};
  if (!rec.name.empty() && rec.name != u"-") return rec.name + u" (" + HexId(threadId) + u")";
  WideString text = u"thread " + HexId(threadId);
  if (!rec.creatorText.empty()) text += u" (" + rec.creatorText + u")";
  return text;
}

// ---- Thread exception memory --------------------------------------------------------------------

namespace {

// One record per thrown object. It is created by AttachStackInfo and stays unfilled until
// RememberThreadException adds the address and registers of the first raise.
struct TStackInfo {
  pid_t tid = 0;
  bool filled = false;
  uintptr_t address = 0;
  TCpuContext context;
  bool hasContext = false;
  std::string preparedStack;
};

// Records kept at most; a program that frees its exceptions keeps only the live ones.
constexpr size_t kMaxStackInfos = 1024;
// Inner exceptions kept per thread.
constexpr size_t kMaxInnerChain = 16;

struct TStackInfoTable {
  std::mutex lock;
  std::unordered_map<const void*, TStackInfo> records;
  std::deque<const void*> order;  // insertion order, for the cut above
};

TStackInfoTable& StackInfos() {
  static auto* t = new TStackInfoTable;
  return *t;
}

// The calling thread's current exception. Since the block is thread_local it needs no lock, but no
// other thread can ask for it either.
struct TThreadBlock {
  const void* object = nullptr;
  uintptr_t address = 0;
  TCpuContext context;
  bool hasContext = false;
  WideString objectClass, objectMessage;
  TDAInnerException chain;
  bool busy = false;
};
thread_local TThreadBlock t_block;

}  // namespace

void AttachStackInfo(const void* object, std::string preparedStack) {
  if (!object) return;
  TStackInfoTable& t = StackInfos();
  std::lock_guard lock(t.lock);
  auto [it, added] = t.records.try_emplace(object);
  if (added) {
    it->second.tid = gettid();
    t.order.push_back(object);
    // Records of objects whose release was never seen must not pile up: the oldest go.
    while (t.order.size() > kMaxStackInfos) {
      // Releasing an object leaves its address in order, so the front may have no record any more;
      // then just the list entry goes. The record being added now is never the one erased.
      auto old = t.records.find(t.order.front());
      if (old != t.records.end() && old->first != object) t.records.erase(old);
      t.order.pop_front();
    }
  } else if (it->second.filled) {
    // The address was used by an object that is gone: the record starts again.
    it->second = TStackInfo{};
    it->second.tid = gettid();
  }
  if (!preparedStack.empty()) it->second.preparedStack = std::move(preparedStack);
}

void RememberThreadException(const void* object, uintptr_t address, const TCpuContext* context) {
  TThreadBlock& b = t_block;
  // busy is set while the table's lock is held below. If this thread raises again at that point,
  // the nested call returns here instead of waiting for a mutex its own thread holds.
  if (b.busy || !object) return;
  // A different object arrives while one is remembered: the older one becomes an inner exception.
  if (b.object && b.object != object) {
    TInnerException inner;
    inner.ExceptClass = b.objectClass;
    inner.ExceptMessage = b.objectMessage;
    inner.ExtException = b.objectClass == u"EExternal";
    inner.BcbTermination = b.objectClass == u"BcbTermination";
    inner.ExceptAddr = b.address;
    inner.Context = b.context;
    inner.HasContext = b.hasContext;
    // The newest inner exception stands first, so the cut at 16 entries drops the oldest.
    b.chain.insert(b.chain.begin(), std::move(inner));
    if (b.chain.size() > kMaxInnerChain) b.chain.pop_back();
  }
  // Raising the same object again keeps the address, registers and texts of its first raise.
  if (b.object != object) {
    b.object = object;
    b.address = address;
    b.hasContext = context != nullptr;
    b.context = context ? *context : TCpuContext{};
    // The class and message are read now: an older object may be gone when it becomes inner.
    b.objectClass = LooksLikeObject(object) ? ExceptionClassName(object) : WideString(u"Unknown");
    // The prefix is dropped for display: std::runtime_error becomes runtime_error.
    if (StartsWithStr(b.objectClass, u"std::")) b.objectClass.erase(0, 5);
    b.objectMessage = LooksLikeObject(object) ? ExceptionMessageText(object) : WideString();
  }
  TStackInfoTable& t = StackInfos();
  b.busy = true;
  {
    std::lock_guard lock(t.lock);
    auto it = t.records.find(object);
    // The first raise fills the record and a later one leaves it alone, so it keeps pointing to
    // the original place.
    if (it != t.records.end() && !it->second.filled) {
      TStackInfo& s = it->second;
      s.filled = true;
      s.address = address;
      s.hasContext = context != nullptr;
      if (context) s.context = *context;
    }
  }
  b.busy = false;
}

bool ThreadRemembers(const void* object) { return object && t_block.object == object; }

// The other fields may stay behind, because a null object marks them as unused.
void ForgetThreadException() {
  t_block.object = nullptr;
  t_block.chain.clear();
}

// Call this when the object is freed: its address may be given to another exception, which must
// not inherit the record. The thread memory is cleared for the calling thread alone.
void ReleaseStackInfo(const void* object) {
  if (!object) return;
  {
    TStackInfoTable& t = StackInfos();
    std::lock_guard lock(t.lock);
    t.records.erase(object);
  }
  if (t_block.object == object) ForgetThreadException();
}

// Fails for an object without a record, for one never raised, and for one with neither registers
// nor an address. In the last case the outputs have already been written.
bool StackInfoOf(const void* object, uintptr_t& address, TCpuContext& context, std::string& preparedStack) {
  TStackInfoTable& t = StackInfos();
  std::lock_guard lock(t.lock);
  auto it = t.records.find(object);
  if (it == t.records.end() || !it->second.filled) return false;
  address = it->second.address;
  context = it->second.context;
  preparedStack = it->second.preparedStack;
  return it->second.hasContext || address != 0;
}

// A stack text prepared earlier is used if there is one. Otherwise the trace covers the stack from
// the saved rsp to the top of the range holding it; without an rsp or such a range the text is
// empty.
std::string StackInfoTraceText(const void* object) {
  uintptr_t address = 0;
  TCpuContext ctx;
  std::string prepared;
  if (!StackInfoOf(object, address, ctx, prepared)) return {};
  TTraceParams p;
  p.exceptAddr = address;
  p.exceptThread = true;
  p.preparedStack = prepared;
  if (prepared.empty()) {
    if (ctx.rsp == 0) return {};
    uintptr_t bottom = 0, top = 0;
    if (!StackRangeOf(ctx.rsp, bottom, top)) return {};
    p.stackBottom = ctx.rsp;
    p.stackTop = top;
    p.ebp = ctx.rbp;
    p.rip = ctx.rip;
  }
  return TraceThreadStack(p);
}

// Returns a copy of the chain, and an empty one unless the object is the calling thread's current
// exception.
TDAInnerException ThreadInnerExceptions(const void* object) {
  if (object && t_block.object == object) return t_block.chain;
  return {};
}

}  // namespace qix
