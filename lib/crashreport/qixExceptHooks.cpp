// The roads by which exceptions reach the reporter, and ProcessException where they all end: the
// throw observer that remembers every throw's registers and stack, the fault and abort signal
// handlers, the terminate handler, the main loop's entries and the main-thread call hook.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "lib/crashreport/qixExceptCapture.h"
#include "lib/crashreport/qixExceptInternal.h"
#include "lib/crashreport/qixPatch.h"
#include "lib/crashreport/qixStackTrace.h"
#include "lib/crashreport/qixThreadWrap.h"
#include "lib/crashreport/qixWindowSide.h"
#include "platform/FaultHook.h"
#include "platform/Messages.h"
#include "platform/ThrowHook.h"

namespace qix {

namespace {

// Set while the calling thread is inside ProcessException (or a signal road): reporting never
// recurses on a thread. A plain thread-local, so that a signal handler may read it.
constinit thread_local bool t_inProcessException = false;
// The thread's eventfd on which it waits for its request (-1 until made).
constinit thread_local int t_eventFd = -1;
// What a fault on this thread left for the handling thread.
constinit thread_local TSystemException t_systemException{};

std::atomic<int> gPipeWrite{-1};
std::atomic<bool> gTerminateReported{false};

// ---- Emergency reserve ----------------------------------------------------------------------------
// Four regions of 4 MB reserved and four of 512 KB set aside, released while an exception is
// handled so that even an exhausted process has room for its report. Slots are taken by exchange,
// so two exceptions at once never free a region twice.
constexpr size_t kReserveSizes[8] = {0x400000, 0x400000, 0x400000, 0x400000, 0x80000, 0x80000, 0x80000, 0x80000};
std::array<std::atomic<void*>, 8> gReserve{};

void ReleaseReserve() {
  for (size_t i = 0; i < gReserve.size(); ++i)
    if (void* p = gReserve[i].exchange(nullptr)) munmap(p, kReserveSizes[i]);
}

// The closing of the thread's eventfd when the thread ends (made outside signal handlers only).
struct TEventFdCloser {
  ~TEventFdCloser() {
    if (t_eventFd >= 0) close(t_eventFd);
    t_eventFd = -1;
  }
};

int MakeEventFd() {
  int fd = int(syscall(SYS_eventfd2, 0, EFD_CLOEXEC));
  // 0 in a request means "stop": such a descriptor is moved up.
  if (fd >= 0 && fd < 3) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = moved;
  }
  return fd;
}

// Writes a request to the handling thread and waits for its answer on the thread's eventfd;
// async-signal-safe. False when the request could not be written.
bool SendAndWaitRaw(TExceptRequest& r) {
  int pipe = gPipeWrite.load();
  if (pipe < 0 || r.event == 0) return false;
  ssize_t n;
  do n = write(pipe, &r, sizeof r);
  while (n < 0 && errno == EINTR);
  if (n != ssize_t(sizeof r)) return false;
  uint64_t v = 0;
  while (syscall(SYS_read, int(r.event), &v, sizeof v) < 0 && errno == EINTR) {
  }
  RequestDone();
  return true;
}

// Whether the object (or exception) is the silent exception class.
bool IsSilentAbort(const void* object) {
  return object && LooksLikeObject(object) && InheritsFromClassName(object, "EAbort");
}

// Objects already reported: a hidden-exception check at the end of their catch skips them.
std::mutex gReportedLock;
std::unordered_set<const void*> gReported;

// ---- Faults inside the reporter ---------------------------------------------------------------------
// What the thread works on for the reporter, kept where its signal handler can read it: plain
// thread-locals of this program, written with signal fences around them.
constexpr size_t kSubjectSize = 1024;
struct TReporterNote {
  int depth = 0;
  size_t subjectLength = 0;
  char subject[kSubjectSize] = {};
  const char* report = nullptr;
  size_t reportLength = 0;
};
constinit thread_local TReporterNote t_note{};

// The start of the console line ("quellmark"), set at installation.
char gProgramName[64] = "program";
size_t gProgramNameLength = 7;

// One line made inside a signal handler: a fixed buffer, cut at its end.
struct TSignalLine {
  char data[2048];
  size_t length = 0;
  void Add(const char* text, size_t n) {
    for (size_t i = 0; i < n && length < sizeof data; ++i) data[length++] = text[i];
  }
  void Add(const char* text) { Add(text, strlen(text)); }
  void Decimal(uint64_t v) {
    char digits[24];
    size_t n = 0;
    do digits[n++] = char('0' + v % 10);
    while ((v /= 10) != 0);
    while (n > 0) Add(&digits[--n], 1);
  }
  // "$" and the hexadecimal digits, as the message of a fault writes an address.
  void Address(uint64_t v) {
    Add("$");
    int shift = 60;
    while (shift > 0 && ((v >> shift) & 15) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) Add(&"0123456789abcdef"[(v >> shift) & 15], 1);
  }
};

void WriteAllRaw(const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(STDERR_FILENO, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= size_t(w);
  }
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return nullptr;
  }
}

// "1234 (qixHandleExcept)": the calling thread's id and name.
void AddThisThread(TSignalLine& line, pid_t self) {
  line.Decimal(uint64_t(self));
  char name[32];
  int fd = open("/proc/thread-self/comm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = read(fd, name, sizeof name);
  close(fd);
  while (n > 0 && (name[n - 1] == '\n' || name[n - 1] == 0)) --n;
  if (n <= 0) return;
  line.Add(" (");
  line.Add(name, size_t(n));
  line.Add(")");
}

// A fault that the reporter does not hand to its handling thread: the thread works for the
// reporter (handling it would wait for itself) or waits for the report of its own earlier
// exception. One line on the console, with async-signal-safe calls only; inside the reporter it
// names the exception being reported and writes that report when it was about to be saved.
void SayFaultNotReported(int signal, const siginfo_t* info, const void* ucontext, pid_t self, bool inside) {
  std::atomic_signal_fence(std::memory_order_acquire);
  TSignalLine line;
  line.Add(gProgramName, gProgramNameLength);
  line.Add(inside ? ": A fault inside the crash reporter (" : ": A fault (");
  if (const char* name = SignalName(signal)) {
    line.Add(name);
  } else {
    line.Add("signal ");
    line.Decimal(uint64_t(signal));
  }
  uint64_t at = ucontext ? uint64_t(static_cast<const ucontext_t*>(ucontext)->uc_mcontext.gregs[REG_RIP]) : 0;
  if (at == 0 && info) at = reinterpret_cast<uint64_t>(info->si_addr);
  line.Add(" at address ");
  line.Address(at);
  line.Add(" on thread ");
  AddThisThread(line, self);
  const TReporterNote& note = t_note;
  const bool withReport = inside && note.report != nullptr;
  if (!inside) {
    line.Add(") ends the program unreported: the thread waits for the report of its earlier exception");
  } else if (note.subjectLength > 0) {
    line.Add(") ends the program while it reports ");
    // "The exception ..." inside the sentence.
    line.Add(note.subject[0] == 'T' ? "t" : note.subject, 1);
    line.Add(note.subject + 1, note.subjectLength - 1);
    line.Add(withReport ? "; its report follows" : "; its report is lost");
  } else {
    line.Add(withReport ? ") ends the program while it saves the report that follows"
                        : ") ends the program while it makes a report, which is lost");
  }
  const int waiting = RequestsWaiting();
  if (waiting > 0) {
    line.Add("; ");
    line.Decimal(uint64_t(waiting));
    line.Add(waiting == 1 ? " more exception waits unreported" : " more exceptions wait unreported");
  }
  line.Add("\n");
  WriteAllRaw(line.data, line.length);
  if (withReport) {
    WriteAllRaw(note.report, note.reportLength);
    WriteAllRaw("\r\n\r\n", 4);
  }
}

// The signal handler of SIGABRT and the one it replaced.
struct sigaction gPreviousAbort;
std::atomic<bool> gAbortInstalled{false};
std::terminate_handler gPreviousTerminate = nullptr;

}  // namespace

// ---- Shared with the handling flow ----------------------------------------------------------------

int ThreadEventFd() {
  if (t_eventFd < 0) {
    t_eventFd = MakeEventFd();
    static thread_local TEventFdCloser closer;
    (void)closer;
  }
  return t_eventFd;
}

void SetRequestPipe(int writeEnd) { gPipeWrite.store(writeEnd); }

void AllocateEmergencyReserve() {
  for (size_t i = 0; i < gReserve.size(); ++i) {
    if (gReserve[i].load()) continue;
    // The large regions only hold address space; the small ones are real memory, kept unusable.
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | (i < 4 ? MAP_NORESERVE : 0);
    void* p = mmap(nullptr, kReserveSizes[i], PROT_NONE, flags, -1, 0);
    if (p == MAP_FAILED) continue;
    void* expected = nullptr;
    if (!gReserve[i].compare_exchange_strong(expected, p)) munmap(p, kReserveSizes[i]);
  }
}

void ReleaseEmergencyReserve() { ReleaseReserve(); }

int EmergencyReserveCount() {
  int n = 0;
  for (const auto& slot : gReserve) n += slot.load() != nullptr;
  return n;
}

const void* ExceptionObjectOf(const std::exception_ptr& e, const std::type_info** type) {
  if (type) *type = nullptr;
  if (!e) return nullptr;
  // The C++ library's exception_ptr is the address of the thrown object.
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  void* raw = nullptr;
  std::memcpy(&raw, &e, sizeof raw);
  const std::type_info* t = e.__cxa_exception_type();
  if (type) *type = t;
  // The std::exception inside it, found the way `catch (std::exception&)` would (no rethrow: that
  // would end a catch and forget what the thread remembers).
  void* adjusted = raw;
  if (t && typeid(std::exception).__do_catch(t, &adjusted, 1)) return adjusted;
  return raw;
}

void MarkReported(const void* object) {
  if (!object) return;
  std::lock_guard lock(gReportedLock);
  if (gReported.size() > 256) gReported.clear();
  gReported.insert(object);
}

bool TakeReported(const void* object) {
  std::lock_guard lock(gReportedLock);
  return gReported.erase(object) != 0;
}

// ---- Work for the reporter ----------------------------------------------------------------------------

TReporterWork::TReporterWork(std::string_view subject) : ownSubject_(!subject.empty()) {
  TReporterNote& note = t_note;
  ++note.depth;
  if (!ownSubject_) return;
  note.subjectLength = 0;
  std::atomic_signal_fence(std::memory_order_release);
  const size_t n = std::min(subject.size(), sizeof note.subject);
  std::memcpy(note.subject, subject.data(), n);
  std::atomic_signal_fence(std::memory_order_release);
  note.subjectLength = n;
  std::atomic_signal_fence(std::memory_order_release);
}

TReporterWork::~TReporterWork() {
  TReporterNote& note = t_note;
  if (--note.depth == 0) note.subjectLength = 0;
  std::atomic_signal_fence(std::memory_order_release);
}

std::string ReporterSubject() { return std::string(t_note.subject, t_note.subjectLength); }

TReportBeingSaved::TReportBeingSaved(std::string report)
    : report_(std::move(report)), previous_(t_note.report), previousLength_(t_note.reportLength) {
  Publish(true);
}

TReportBeingSaved::~TReportBeingSaved() { Publish(false); }

void TReportBeingSaved::Replace(std::string report) {
  Publish(false);
  report_ = std::move(report);
  Publish(true);
}

void TReportBeingSaved::Publish(bool on) {
  TReporterNote& note = t_note;
  note.report = nullptr;
  std::atomic_signal_fence(std::memory_order_release);
  note.reportLength = on ? report_.size() : previousLength_;
  std::atomic_signal_fence(std::memory_order_release);
  note.report = on ? report_.data() : previous_;
  std::atomic_signal_fence(std::memory_order_release);
}

bool InsideReporter() {
  if (t_note.depth > 0) return true;
  const pid_t self = pid_t(syscall(SYS_gettid));
  return self == HandlingThreadId() || self == EndReportThreadId();
}

// ---- Faults -----------------------------------------------------------------------------------------

const TSystemException* MapSystemException(int signal, const siginfo_t* info, const void* ucontext) {
  TSystemException& s = t_systemException;
  s.signal = signal;
  if (info) std::memcpy(&s.info, info, sizeof s.info);
  else std::memset(&s.info, 0, sizeof s.info);
  s.context = ContextFromUcontext(ucontext);
  s.errorCode = ucontext ? uint64_t(static_cast<const ucontext_t*>(ucontext)->uc_mcontext.gregs[REG_ERR]) : 0;
  s.exceptionCode = signal == SIGABRT ? 0 : plat::MapFault(signal, info ? info->si_code : 0).ExceptionCode;
  // A fault beside the stack pointer is the stack running into its guard page.
  if (signal == SIGSEGV && info && info->si_code > 0 && s.context.rsp) {
    uintptr_t a = reinterpret_cast<uintptr_t>(info->si_addr), sp = s.context.rsp;
    uintptr_t distance = a > sp ? a - sp : sp - a;
    if (distance < 0x10000) s.exceptionCode = 0xC00000FD;
  }
  return &s;
}

namespace {

// A signal road: the request goes to the pipe and the thread waits for its eventfd, nothing else.
// Returns when the exception was not handled here (the signal then takes its course).
void ReportSignal(int signal, const siginfo_t* info, const void* ucontext) {
  if (!ReporterRunning()) return;
  pid_t self = pid_t(syscall(SYS_gettid));
  int savedErrno = errno;
  if (t_inProcessException || InsideReporter()) {
    SayFaultNotReported(signal, info, ucontext, self, InsideReporter());
    errno = savedErrno;
    return;
  }
  // Counted from here, so that a program that ends now waits for this request.
  RequestSetOut();
  t_inProcessException = true;
  ReleaseReserve();
  const TSystemException* s = MapSystemException(signal, info, ucontext);
  if (t_eventFd < 0) t_eventFd = MakeEventFd();
  TExceptRequest r;
  r.event = t_eventFd < 0 ? 0 : uint64_t(t_eventFd);
  r.threadId = uint64_t(self);
  r.exceptType = etNormal;
  r.exceptAddr = s->context.rip;
  r.canContinue = 0;
  r.stackPointer = s->context.rsp;
  r.framePointer = s->context.rbp;
  r.context = reinterpret_cast<uint64_t>(&s->context);
  r.source = signal == SIGABRT ? esRuntimeError : esSystemExceptionHandler;
  r.systemException = reinterpret_cast<uint64_t>(s);
  if (!SendAndWaitRaw(r)) RequestNotSent();
  errno = savedErrno;
  t_inProcessException = false;
}

void FaultObserver(const plat::FaultEvent& e, void*) {
  ReportSignal(e.Signal, e.Info, e.Context);
}

void AbortHandler(int sig, siginfo_t* info, void* uctx) {
  // The abort that follows a reported termination is not a second report.
  if (!gTerminateReported.load()) ReportSignal(sig, info, uctx);
  const struct sigaction& prev = gPreviousAbort;
  if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
    prev.sa_sigaction(sig, info, uctx);
    return;
  }
  if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGABRT, &dfl, nullptr);
  raise(SIGABRT);
}

[[noreturn]] void TerminateHandler() {
  if (!gTerminateReported.exchange(true) && ReporterRunning()) {
    try {
      auto obj = std::make_exception_ptr(BcbTermination());
      // The exception that nobody caught (if that is why) becomes the inner exception.
      const void* object = ExceptionObjectOf(obj, nullptr);
      TCpuContext ctx;
      ctx.rip = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
      ctx.rsp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) + 16;
      ctx.rbp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
      RememberThreadException(object, ctx.rip, &ctx);
      ProcessException(etNormal, obj, 0, false, 0, 0, nullptr, esBcbAbnormalProgramTermination);
    } catch (...) {
    }
  }
  std::abort();
}

bool SyncCallRaised() {
  std::exception_ptr e = std::current_exception();
  // A silent abort goes back to the caller as the run time does it.
  if (!e || IsSilentAbort(ExceptionObjectOf(e, nullptr))) return false;
  ProcessException(etNormal, e, 0, true, 0, 0, nullptr, esTThreadSynchronize);
  return true;
}

}  // namespace

// ---- Throws -----------------------------------------------------------------------------------------

}  // namespace qix

// Every throw: the registers at the throw, the stack snapshot (traced later from here on out; the
// tracer cuts everything inside this routine by its name) and the thread's memory of the exception.
// Weak: the tracer's own tests bring a routine of this name to check the cut, and whether this one
// is linked beside theirs depends on what the optimiser keeps of the library's other units.
extern "C" __attribute__((noinline, weak)) void qixThrowObserver(const plat::ThrowEvent& e, void*) {
  using namespace qix;
  if (t_inProcessException) return;
  const void* key = e.StdException ? static_cast<const void*>(e.StdException) : e.Object;
  TCpuContext c;
  c.rip = reinterpret_cast<uintptr_t>(e.RaiseAddress);
  if (e.StackPosition) {
    // The throwing routine's frame: its frame pointer is saved at the throw hook's frame, its
    // stack pointer is just above the return address.
    auto frame = reinterpret_cast<const uintptr_t*>(e.StackPosition);
    c.rbp = frame[0];
    c.rsp = reinterpret_cast<uintptr_t>(e.StackPosition) + 16;
  }
  AttachStackInfo(key, PrepareStackSnapshot(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), 0, 0));
  RememberThreadException(key, c.rip, &c);
}

namespace qix {

void RaiseContextHook(const plat::ThrowEvent& e) { qixThrowObserver(e, nullptr); }

void HiddenExceptionCheck(const void* object, uintptr_t raiseAddress) {
  // The cheap checks first: this runs at the end of every catch.
  if (object && !t_inProcessException && HiddenHandlersRegistered() && !InsideReporter() &&
      LooksLikeObject(object) && !TakeReported(object)) {
    ProcessException(etHidden, std::current_exception(), raiseAddress, true, 0, 0, nullptr, esHidden);
  }
  if (object && ThreadRemembers(object)) ForgetThreadException();
}

// ---- The entries of the main loop ---------------------------------------------------------------------

void HookedAppHandleException(const void* sender) {
  // A grab or an open pop-up menu would keep the dialog from the user's input.
  WindowSide().CancelMode();
  ProcessException(etNormal, nullptr, 0, true, 0, 0, nullptr, esApplicationHandleException, sender);
}

void HookedAppShowException(std::exception_ptr e) {
  ProcessException(etNormal, std::move(e), 0, true, 0, 0, nullptr, esApplicationShowException);
}

void ReportCurrentException() {
  ProcessException(etNormal, nullptr, 0, true, 0, 0, nullptr, esManual);
}

__attribute__((noinline)) uintptr_t ReadStackPointer() {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) + 16;
}

__attribute__((noinline)) uintptr_t ReadFramePointer() {
  return *static_cast<const uintptr_t*>(__builtin_frame_address(0));
}

// ---- The C++ library's end of a catch and release of an exception ----------------------------------

namespace {

using TEndCatch = void (*)();
using TFreeException = void (*)(void*);
TEndCatch gEndCatch = nullptr;
TFreeException gFreeException = nullptr;
std::atomic<bool> gRuntimePatched{false};

// Entered instead of __cxa_end_catch: the exception whose catch ends is checked before the C++
// library lets go of it.
extern "C" void qixHookedEndCatch() {
  if (gRuntimePatched.load(std::memory_order_relaxed) && !t_inProcessException) {
    const void* object = nullptr;
    {
      std::exception_ptr current = std::current_exception();
      object = ExceptionObjectOf(current, nullptr);
    }
    if (object) HiddenExceptionCheck(object, 0);
  }
  gEndCatch();
}

// Entered instead of __cxa_free_exception: the record of the thrown object goes with it.
extern "C" void qixHookedFreeException(void* thrown) {
  if (gRuntimePatched.load(std::memory_order_relaxed)) ReleaseStackInfo(thrown);
  gFreeException(thrown);
}

void ThreadExceptionEscaped(TExceptSource source, const void* relatedObject) {
  ProcessException(etNormal, nullptr, 0, true, 0, 0, nullptr, source, relatedObject);
}

}  // namespace

}  // namespace qix

extern "C" void __cxa_end_catch();
extern "C" void __cxa_free_exception(void*) noexcept;

namespace qix {

bool PatchRuntimeRoutines() {
  if (gRuntimePatched.load()) return true;
  bool ok = WriteJumpPatch(reinterpret_cast<void*>(&__cxa_end_catch), reinterpret_cast<void*>(&qixHookedEndCatch),
                           reinterpret_cast<void**>(&gEndCatch));
  ok = WriteJumpPatch(reinterpret_cast<void*>(&__cxa_free_exception),
                      reinterpret_cast<void*>(&qixHookedFreeException), reinterpret_cast<void**>(&gFreeException)) &&
       ok;
  gRuntimePatched = ok;
  return ok;
}

void UnpatchRuntimeRoutines() { gRuntimePatched = false; }

// ---- Installation ---------------------------------------------------------------------------------

bool InstallExceptionHooks() {
  const std::string& name = ProgramName();
  gProgramNameLength = std::min(name.size(), sizeof gProgramName);
  std::memcpy(gProgramName, name.data(), gProgramNameLength);
  bool ok = plat::AddThrowObserver(&qixThrowObserver, nullptr);
  ok = plat::AddFaultObserver(&FaultObserver, nullptr) && ok;
  if (!gAbortInstalled.exchange(true)) {
    struct sigaction sa{};
    sa.sa_sigaction = AbortHandler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGABRT, &sa, &gPreviousAbort);
  }
  gPreviousTerminate = std::set_terminate(TerminateHandler);
  plat::SetSyncExceptionHook(&SyncCallRaised);
  SetThreadExceptionHook(&ThreadExceptionEscaped);
  return ok;
}

void RemoveExceptionHooks() {
  SetThreadExceptionHook(nullptr);
  plat::SetSyncExceptionHook(nullptr);
  std::set_terminate(gPreviousTerminate);
  if (gAbortInstalled.exchange(false)) sigaction(SIGABRT, &gPreviousAbort, nullptr);
  plat::RemoveFaultObserver(&FaultObserver, nullptr);
  plat::RemoveThrowObserver(&qixThrowObserver, nullptr);
  gTerminateReported = false;
}

// ---- ProcessException ---------------------------------------------------------------------------------

void ProcessException(TExceptType exceptType, std::exception_ptr exceptObject, uintptr_t exceptAddr,
                      bool canContinue, uintptr_t stackPointer, uintptr_t framePointer, const TCpuContext* context,
                      TExceptSource source, const void* relatedObject, TModuleHandle package,
                      std::string* bugReportOut) {
  const pid_t self = gettid();
  if (t_inProcessException || ReportInProgress() || InsideReporter()) return;
  if (HandlersFiringOnMainThread() && self == MainThreadId()) return;
  t_inProcessException = true;
  TReporterWork work;
  const uintptr_t callerSp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) + 16;
  const uintptr_t callerFp = *static_cast<const uintptr_t*>(__builtin_frame_address(0));
  const uintptr_t callerSite = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  try {
    ReleaseReserve();
    // The object, address, context and stack snapshot that the road left out.
    if (!exceptObject && exceptType != etFrozen) exceptObject = std::current_exception();
    const std::type_info* type = nullptr;
    const void* object = ExceptionObjectOf(exceptObject, &type);
    std::string prepared;
    TCpuContext ctx;
    bool hasContext = context != nullptr;
    if (context) ctx = *context;
    CompleteExceptParams(object, exceptAddr, prepared, ctx, hasContext);
    if (IsSilentAbort(object)) {
      if (ThreadRemembers(object)) ForgetThreadException();
      if (!canContinue) TerminateSelf();
      AllocateEmergencyReserve();
      t_inProcessException = false;
      return;
    }
    if (exceptAddr == 0 && exceptType != etFrozen && !hasContext) exceptAddr = callerSite;
    if (stackPointer == 0) stackPointer = callerSp;
    if (framePointer == 0) framePointer = callerFp;
    if (hasContext && exceptAddr >= ctx.rip && exceptAddr <= ctx.rip + 4) {
      stackPointer = ctx.rsp;
      framePointer = ctx.rbp;
    }
    TDAInnerException inner = ThreadInnerExceptions(object);
    std::exception_ptr keep = exceptObject;
    TExceptRequest r;
    r.threadId = uint64_t(self);
    r.exceptType = uint64_t(exceptType);
    r.exceptObject = keep ? reinterpret_cast<uint64_t>(&keep) : 0;
    r.exceptObjectType = reinterpret_cast<uint64_t>(type);
    r.exceptAddr = exceptAddr;
    r.canContinue = canContinue;
    r.stackPointer = stackPointer;
    r.framePointer = framePointer;
    r.context = hasContext ? reinterpret_cast<uint64_t>(&ctx) : 0;
    r.bugReportOut = reinterpret_cast<uint64_t>(bugReportOut);
    r.source = uint64_t(source);
    r.relatedObject = reinterpret_cast<uint64_t>(relatedObject);
    r.package = package;
    r.preparedStack = prepared.empty() ? 0 : reinterpret_cast<uint64_t>(prepared.data());
    r.preparedStackLength = prepared.size();
    r.innerChain = inner.empty() ? 0 : reinterpret_cast<uint64_t>(&inner);
    int fd = ThreadEventFd();
    r.event = fd < 0 ? 0 : uint64_t(fd);
    PauseFreezeWatch(true);
    try {
      if (r.event == 0) {
        // No way to wait: handled here, on the faulting thread.
        HandleExceptionRequest(r);
      } else if (self == MainThreadId()) {
        RequestSetOut();
        int pipe = gPipeWrite.load();
        ssize_t n = -1;
        if (pipe >= 0) {
          do n = write(pipe, &r, sizeof r);
          while (n < 0 && errno == EINTR);
        }
        if (n == ssize_t(sizeof r))
          WaitOnMainThread(fd);
        else
          RequestNotSent();
      } else {
        RequestSetOut();
        if (!SendAndWaitRaw(r)) RequestNotSent();
      }
    } catch (...) {
    }
    PauseFreezeWatch(false);
    ForgetThreadException();
    if (HiddenHandlersRegistered()) MarkReported(object);
  } catch (...) {
  }
  AllocateEmergencyReserve();
  t_inProcessException = false;
}

// The main thread waits for its request while it goes on serving its queue (calls that other
// threads wait for, the reporter's handler calls). A quit does not end the wait: the request's
// data live on this thread's stack until the handling thread is done with them.
void WaitOnMainThread(int eventFd) {
  // The program's own messages run here: a fault in one of them is not the reporter's.
  struct TProgramRuns {
    int depth = t_note.depth;
    TProgramRuns() { t_note.depth = 0; }
    ~TProgramRuns() { t_note.depth = depth; }
  } programRuns;
  auto done = [eventFd](int timeoutMs) {
    pollfd p{eventFd, POLLIN, 0};
    if (poll(&p, 1, 0) == 1) {
      uint64_t v;
      while (syscall(SYS_read, eventFd, &v, sizeof v) < 0 && errno == EINTR) {
      }
      RequestDone();
      return true;
    }
    auto queue = std::dynamic_pointer_cast<plat::MessageQueue>(plat::MainWindow());
    auto own = ThreadMessageWindow(0);
    try {
      if (own) own->ProcessMessages();
      if (queue && queue->IsReceiverThread() && !queue->IsShutDown()) {
        queue->WaitAndProcess(timeoutMs);
        return false;
      }
    } catch (...) {
      // A message handler that raises here is not this request's business.
    }
    poll(&p, 1, timeoutMs);
    return false;
  };
  WindowSide().MainThreadWait(done);
}

}  // namespace qix
