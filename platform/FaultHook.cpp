#include "platform/FaultHook.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/ObserverList.h"

namespace plat {
namespace {

constexpr int kSignals[] = {SIGFPE, SIGSEGV, SIGBUS, SIGILL};
constexpr size_t kAltStackSize = 256 * 1024;

constinit detail::ObserverList<FaultObserver> gObservers;
struct sigaction gPrevious[4];
std::once_flag gInstalled;
thread_local bool tInHandler = false;

int SignalIndex(int sig) {
  for (int i = 0; i < 4; ++i)
    if (kSignals[i] == sig) return i;
  return -1;
}

template <class E>
FaultClass Class(const char* Name, uint32_t Code) {
  return FaultClass{&typeid(E), Name, Code};
}

// Hands the signal on to the handler installed before ours, or restores the default action: the
// faulting instruction runs again on return and the process ends by the signal.
void Chain(int sig, siginfo_t* info, void* uctx) {
  int i = SignalIndex(sig);
  const struct sigaction& prev = gPrevious[i];
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction) {
      prev.sa_sigaction(sig, info, uctx);
      return;
    }
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // A signal sent by a process (kill, raise) is not raised again by returning.
  if (info && info->si_code <= 0) raise(sig);
}

void Handler(int sig, siginfo_t* info, void* uctx) {
  int savedErrno = errno;
  if (!tInHandler && !gObservers.Empty()) {
    tInHandler = true;
    FaultEvent e;
    e.Signal = sig;
    e.Info = info;
    e.Context = static_cast<const ucontext_t*>(uctx);
    e.Class = MapFault(sig, info ? info->si_code : 0);
    e.DataAddress = info ? info->si_addr : nullptr;
#if defined(__x86_64__)
    if (e.Context) {
      e.Address = reinterpret_cast<const void*>(e.Context->uc_mcontext.gregs[REG_RIP]);
      e.StackPosition = reinterpret_cast<const void*>(e.Context->uc_mcontext.gregs[REG_RSP]);
    }
#endif
    gObservers.ForEach([&e](FaultObserver fn, void* ctx) { fn(e, ctx); });
    tInHandler = false;
  }
  errno = savedErrno;
  Chain(sig, info, uctx);
}

void InstallHandlers() {
  InstallFaultAltStack();
  for (int i = 0; i < 4; ++i) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = Handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(kSignals[i], &sa, &gPrevious[i]);
  }
}

}  // namespace

FaultClass MapFault(int Signal, int Code) {
  switch (Signal) {
    case SIGFPE:
      switch (Code) {
        case FPE_INTDIV: return Class<EDivByZero>("EDivByZero", 0xC0000094);
        case FPE_INTOVF: return Class<EIntOverflow>("EIntOverflow", 0xC0000095);
        case FPE_FLTDIV: return Class<EZeroDivide>("EZeroDivide", 0xC000008E);
        case FPE_FLTOVF: return Class<EOverflow>("EOverflow", 0xC0000091);
        case FPE_FLTUND: return Class<EUnderflow>("EUnderflow", 0xC0000093);
        case FPE_FLTRES: return Class<EInvalidOp>("EInvalidOp", 0xC000008F);
        case FPE_FLTSUB: return Class<ERangeError>("ERangeError", 0xC000008C);
        default: return Class<EInvalidOp>("EInvalidOp", 0xC0000090);
      }
    case SIGSEGV:
    case SIGBUS: return Class<EAccessViolation>("EAccessViolation", 0xC0000005);
    case SIGILL:
      if (Code == ILL_PRVOPC || Code == ILL_PRVREG) return Class<EPrivilege>("EPrivilege", 0xC0000096);
      return Class<EExternalException>("EExternalException", 0xC000001D);
    default: return Class<EExternalException>("EExternalException", 0xC0000005);
  }
}

bool AddFaultObserver(FaultObserver Observer, void* Context) {
  if (!gObservers.Add(Observer, Context)) return false;
  std::call_once(gInstalled, InstallHandlers);
  return true;
}

void RemoveFaultObserver(FaultObserver Observer, void* Context) { gObservers.Remove(Observer, Context); }

void InstallFaultAltStack() {
  stack_t old;
  if (sigaltstack(nullptr, &old) != 0 || (old.ss_flags & SS_ONSTACK)) return;
  if (!(old.ss_flags & SS_DISABLE) && old.ss_size >= kAltStackSize) return;
  // A guard page on either side keeps the stack a mapping of its own: the kernel would merge a
  // plain anonymous mapping with its neighbours, and a stack tracer that takes a thread's stack
  // as the mapping around its stack pointer would then scan megabytes of unrelated memory. The
  // lower guard also turns an overflow of the handler into a fault instead of a silent overwrite.
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  const size_t total = kAltStackSize + 2 * page;
  void* mem = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  char* usable = static_cast<char*>(mem) + page;
  if (mprotect(usable, kAltStackSize, PROT_READ | PROT_WRITE) != 0) {
    munmap(mem, total);
    return;
  }
  stack_t ss;
  ss.ss_sp = usable;
  ss.ss_size = kAltStackSize;
  ss.ss_flags = 0;
  // The stack stays mapped for the thread's life (a signal may arrive at any time until then).
  if (sigaltstack(&ss, nullptr) != 0) munmap(mem, total);
}

}  // namespace plat
