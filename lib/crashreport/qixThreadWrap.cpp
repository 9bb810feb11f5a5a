// The wrapper around the start routine of every thread the process creates.

#include "lib/crashreport/qixThreadWrap.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "lib/crashreport/qixDisAsm.h"
#include "lib/crashreport/qixMapFile.h"
#include "lib/crashreport/qixPatch.h"
#include "lib/crashreport/qixTools.h"
#include "platform/FaultHook.h"

namespace qix {

namespace {

std::atomic<TThreadExceptionHook> gHook{nullptr};
// What pthread_create was bound to; read with atomic loads (the redirection writes it).
void* gPthreadCreateForward = nullptr;
std::atomic<bool> gInstalled{false};

thread_local int t_eventFd = -1;

// The exit value of a thread whose exception was reported (as the original's exit code); not
// PTHREAD_CANCELED, which a joiner would take for a cancellation.
void* const kReportedExitValue = reinterpret_cast<void*>(uintptr_t(0xFFFFFFFFu));

struct TStartRecord {
  void* (*start)(void*) = nullptr;
  void* arg = nullptr;
  pid_t creatorTid = 0;
  uintptr_t creatorAddr = 0;
  WideString creatorText;
  const void* object = nullptr;  // the object whose member a std::thread runs
};

// The thread's registry record, eventfd and alternate stack go when the wrapper is left, also by
// forced unwinding. The stack the thread had before (a sanitizer's, or none) is put back, so that
// whoever set it up finds it at the thread's end, and ours is unmapped instead of left behind.
struct TThreadEnd {
  pid_t tid;
  stack_t before{}, ours{};
  bool replaced = false;
  TThreadEnd() : tid(gettid()) {
    if (sigaltstack(nullptr, &before) != 0) return;
    plat::InstallFaultAltStack();
    if (sigaltstack(nullptr, &ours) == 0 && !(ours.ss_flags & SS_DISABLE) && ours.ss_sp != before.ss_sp)
      replaced = true;
  }
  ~TThreadEnd() {
    UpdateThreadRecord(tid, {}, 0, 0, {});
    if (t_eventFd >= 0) {
      close(t_eventFd);
      t_eventFd = -1;
    }
    stack_t now{};
    if (replaced && sigaltstack(nullptr, &now) == 0 && now.ss_sp == ours.ss_sp && !(now.ss_flags & SS_ONSTACK)) {
      stack_t back = before;
      if (back.ss_flags & SS_DISABLE) back = stack_t{nullptr, SS_DISABLE, 0};
      back.ss_flags &= SS_DISABLE;
      if (sigaltstack(&back, nullptr) == 0) munmap(ours.ss_sp, ours.ss_size);
    }
  }
  TThreadEnd(const TThreadEnd&) = delete;
  TThreadEnd& operator=(const TThreadEnd&) = delete;
};

void* ThreadStartWrapper(void* p) {
  std::unique_ptr<TStartRecord> rec(static_cast<TStartRecord*>(p));
  TThreadEnd end;
  ThreadEventFd();
  if (rec->creatorAddr || !rec->creatorText.empty())
    UpdateThreadRecord(end.tid, {}, rec->creatorTid, rec->creatorAddr ? rec->creatorAddr : 1, rec->creatorText);
  void* (*start)(void*) = rec->start;
  void* arg = rec->arg;
  const void* object = rec->object;
  rec.reset();
  try {
    return start(arg);
  } catch (...) {
    // Forced unwinding (pthread_exit, cancellation) and foreign exceptions carry no C++ type: they
    // end the thread as they would without us.
    if (!abi::__cxa_current_exception_type()) throw;
    if (TThreadExceptionHook hook = gHook.load()) hook(object ? esTThreadExecute : esThreadFrame, object);
  }
  return kReportedExitValue;
}

// Run-time libraries whose frames are not the creator: C, C++, the unwinder, the sanitizers, the
// loader.
bool IsRuntimeModule(const char* path) {
  if (!path) return false;
  const char* base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  static const char* const kRuntime[] = {"libstdc++.", "libc.", "libc-", "libgcc_s.", "libasan.", "libtsan.",
                                          "libubsan.", "liblsan.", "ld-linux", "libpthread."};
  for (const char* r : kRuntime)
    if (std::strncmp(base, r, std::strlen(r)) == 0) return true;
  return false;
}

// The address lies in code of the C++ library's templates compiled into the caller's module
// (std::thread's constructor): known from the exported name or the debug information.
bool InStdTemplate(uintptr_t address) {
  Dl_info dl{};
  if (dladdr(reinterpret_cast<void*>(address), &dl) && dl.dli_sname)
    return std::strncmp(dl.dli_sname, "_ZNSt", 5) == 0 || std::strncmp(dl.dli_sname, "_ZSt", 4) == 0;
  try {
    std::string module, unit, name;
    int32_t line = 0;
    uintptr_t publicAddr = 0;
    if (AddressDebugInfo(address, module, unit, line, publicAddr, name))
      return name.rfind("std::", 0) == 0 || unit == "std" || name.rfind("_ZNSt", 0) == 0;
  } catch (...) {
  }
  return false;
}

struct TFrames {
  uintptr_t ip[32];
  int count = 0;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* context, void* data) {
  auto* f = static_cast<TFrames*>(data);
  if (f->count >= 32) return _URC_END_OF_STACK;
  f->ip[f->count++] = _Unwind_GetIP(context);
  return _URC_NO_REASON;
}

}  // namespace

void SetThreadExceptionHook(TThreadExceptionHook hook) { gHook.store(hook); }
TThreadExceptionHook ThreadExceptionHook() { return gHook.load(); }

// Weak: the handling flow's definition, where it is linked in, is the one every thread uses.
__attribute__((weak)) int ThreadEventFd() {
  if (t_eventFd < 0) t_eventFd = eventfd(0, EFD_CLOEXEC);
  return t_eventFd;
}

uintptr_t FindCreatorAddress(int skip) {
  TFrames frames;
  _Unwind_Backtrace(&CollectFrame, &frames);
  // Frame 0 is this routine.
  for (int i = 1 + skip; i < frames.count; ++i) {
    uintptr_t ip = frames.ip[i];
    if (ip == 0) break;
    Dl_info dl{};
    if (dladdr(reinterpret_cast<void*>(ip - 1), &dl) && IsRuntimeModule(dl.dli_fname)) continue;
    if (InStdTemplate(ip - 1)) continue;
    return ip;
  }
  return 0;
}

WideString StdThreadCreatorText(const void* threadState, const void** object) {
  if (object) *object = nullptr;
  if (!threadState || !LooksLikeObject(threadState)) return {};
  uintptr_t vtable = 0, typeInfo = 0;
  if (!GuardedRead(threadState, &vtable, sizeof vtable) ||
      !GuardedRead(reinterpret_cast<const void*>(vtable - sizeof(void*)), &typeInfo, sizeof typeInfo))
    return {};
  const char* mangled = reinterpret_cast<const std::type_info*>(typeInfo)->name();
  if (std::strncmp(mangled, "NSt6thread11_State_impl", 23) != 0) return {};
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                  std::free);
  if (status != 0 || !demangled) return {};
  std::string text = demangled.get();
  // std::thread::_State_impl<std::thread::_Invoker<std::tuple<void (C::*)(), C*> > >
  size_t tuple = text.find("std::tuple<");
  if (tuple == std::string::npos) return {};
  size_t pos = tuple + 11;
  // The first element: up to the comma or '>' at depth 0.
  int depth = 0;
  size_t end = pos;
  for (; end < text.size(); ++end) {
    char c = text[end];
    if (c == '<' || c == '(') ++depth;
    else if (c == '>' || c == ')') {
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0) break;
  }
  std::string first = text.substr(pos, end - pos);
  size_t member = first.find("::*)");
  if (member == std::string::npos) return {};
  size_t open = first.rfind('(', member);
  if (open == std::string::npos) return {};
  std::string cls = first.substr(open + 1, member - open - 1);
  if (cls.empty()) return {};
  // A member called through a pointer: libstdc++ keeps the tuple's last element first, right after
  // the state's virtual table pointer.
  if (object && end < text.size() && text[end] == ',') {
    size_t second = end + 1;
    while (second < text.size() && text[second] == ' ') ++second;
    std::string rest = text.substr(second);
    if (rest.rfind(cls + "*>", 0) == 0 || rest.rfind(cls + "*", 0) == 0) {
      const void* obj = nullptr;
      if (GuardedRead(static_cast<const char*>(threadState) + sizeof(void*), &obj, sizeof obj)) *object = obj;
    }
  }
  return Utf8ToWide(cls);
}

int PthreadCreateReplacement(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using TCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  auto forward = reinterpret_cast<TCreate>(__atomic_load_n(&gPthreadCreateForward, __ATOMIC_ACQUIRE));
  if (!forward) forward = reinterpret_cast<TCreate>(dlsym(RTLD_DEFAULT, "pthread_create"));
  if (!forward || reinterpret_cast<void*>(forward) == reinterpret_cast<void*>(&PthreadCreateReplacement))
    return EAGAIN;
  auto* rec = new (std::nothrow) TStartRecord;
  if (!rec) return forward(thread, attr, start, arg);
  rec->start = start;
  rec->arg = arg;
  rec->creatorTid = gettid();
  try {
    rec->creatorAddr = FindCreatorAddress(1);
    rec->creatorText = StdThreadCreatorText(arg, &rec->object);
  } catch (...) {
  }
  int rc = forward(thread, attr, &ThreadStartWrapper, rec);
  if (rc != 0) delete rec;
  return rc;
}

bool InstallThreadHooks() {
  if (gInstalled.load()) return true;
  if (!RedirectImport("pthread_create", reinterpret_cast<void*>(&PthreadCreateReplacement), gPthreadCreateForward))
    return false;
  gInstalled.store(true);
  return true;
}

void RemoveThreadHooks() {
  if (!gInstalled.exchange(false)) return;
  RestoreImport("pthread_create", reinterpret_cast<void*>(&PthreadCreateReplacement), gPthreadCreateForward);
}

bool ThreadHooksInstalled() { return gInstalled.load(); }

}  // namespace qix
