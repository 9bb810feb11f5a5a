// The handling thread and what it does with one request: the exception object, the handlers
// phase by phase, the dialog or the console text, the automatic save and send, and the decision to
// continue, restart or close. Also the restart itself and its hand-over of the exception times.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/crashreport/qixExceptCapture.h"
#include "lib/crashreport/qixExceptInternal.h"
#include "lib/crashreport/qixPause.h"
#include "lib/crashreport/qixStackTrace.h"
#include "lib/crashreport/qixStrings.h"
#include "lib/crashreport/qixTools.h"
#include "lib/crashreport/qixWindowSide.h"
#include "platform/FaultHook.h"
#include "platform/Messages.h"

extern char** environ;

namespace qix {

namespace {

// ---- Exception times --------------------------------------------------------------------------------

std::mutex gTimesLock;
TExceptionTimeList gTimes{};
std::atomic<bool> gStartedByRestart{false};

// The environment variable that hands the restart block (and the old process) to the new process.
constexpr char kRestartVariable[] = "QIX_EXCEPT_RESTART";
constexpr size_t kRestartBlockSize = 88;

// ---- The handling thread ------------------------------------------------------------------------------

struct THandlingThread {
  std::mutex lock;
  std::condition_variable ended;
  bool running = false;
  int readEnd = -1, writeEnd = -1;
  std::thread thread;
};

THandlingThread& Handling() {
  static auto* h = new THandlingThread;
  return *h;
}

std::atomic<pid_t> gHandlingTid{0};
std::atomic<uint64_t> gRequestsDone{0};
// The handling thread is inside a request (from taking it to its answer).
std::atomic<bool> gHandlingBusy{false};
// The pipe's read end for the thread that reports at the program's end.
std::atomic<int> gReadEnd{-1};

// ---- Requests on their way and the program's end --------------------------------------------------

// Requests that roads set out with and that nobody took from the pipe yet.
std::atomic<int> gRequestsOut{0};
// One reader of the pipe at a time: the handling thread, or, once the program ends, the thread that
// reports what waits (the handling thread then takes no more).
std::mutex gTakeLock;
bool gEnding = false;
// Which end reports what waits: none yet, a fault's (the process ends right after), or the
// program's own (its window closed, its stop asked for; it goes on to its exit), and whether the
// program's own has done so.
enum TEndKind : int { ekNone, ekFault, ekOwn };
std::atomic<int> gEndKind{ekNone};
std::atomic<bool> gOwnEndReported{false};
std::atomic<pid_t> gEndReportTid{0};
std::atomic<int64_t> gEndReportsLimitMs{60000};

std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "$%llx", static_cast<unsigned long long>(v));
  return buf;
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void PutLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t GetLe32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t GetLe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}


// What /proc says a descriptor of this process is ("anon_inode:[pidfd]", "/memfd:... (deleted)").
std::string DescriptorTarget(int fd) {
  char link[64], target[256];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return {};
  return std::string(target, size_t(n));
}

// Takes the next request from the pipe, waiting at most timeoutMs (-1: without a limit): 1 a
// request, 0 none yet, -1 none will come for this caller (the pipe closed, the stop request, or the
// program's end began and the caller is the handling thread). `atEnd`: the caller reports what
// waits at the program's end.
int TakeRequest(int readEnd, TExceptRequest& r, int timeoutMs, bool atEnd) {
  pollfd p{readEnd, POLLIN, 0};
  const int ready = poll(&p, 1, timeoutMs);
  if (ready < 0) return errno == EINTR ? 0 : -1;
  if (ready == 0) return 0;
  std::lock_guard take(gTakeLock);
  if (gEnding != atEnd) return -1;
  ssize_t n;
  do n = read(readEnd, &r, sizeof r);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  if (n != ssize_t(sizeof r)) return 0;
  // The stop request is none of the end's business.
  if (r.event == 0) return atEnd ? 0 : -1;
  // Busy before the request stops counting as waiting: an end that begins now sees the one or the
  // other.
  if (!atEnd) gHandlingBusy = true;
  gRequestsOut.fetch_sub(1);
  return 1;
}

void HandlingThreadProc() {
  THandlingThread& h = Handling();
  gHandlingTid = gettid();
  RegisterThreadName(gettid(), u"qixExcept - HandleExceptionThread");
  pthread_setname_np(pthread_self(), "qixHandleExcept");
  int readEnd;
  {
    std::lock_guard lock(h.lock);
    readEnd = h.readEnd;
  }
  for (;;) {
    TExceptRequest r;
    const int taken = TakeRequest(readEnd, r, -1, false);
    if (taken < 0) break;
    if (taken == 0) continue;
    HandleExceptionRequest(r);
    // What this thread did for the request happens before the requester goes on (RequestDone), and
    // the eventfd is written without the C library, as the requester's signal road reads it.
    gRequestsDone.fetch_add(1, std::memory_order_release);
    uint64_t one = 1;
    while (syscall(SYS_write, int(r.event), &one, sizeof one) < 0 && errno == EINTR) {
    }
    // A main thread that waits in its loop wakes up for the answer.
    if (pid_t(r.threadId) == MainThreadId())
      if (auto w = plat::MainWindow()) w->Post(0);
    gHandlingBusy = false;
  }
  std::lock_guard lock(h.lock);
  h.running = false;
  h.ended.notify_all();
}

void FireAction(TExceptAction action, const std::shared_ptr<IQEException>& exc) {
  bool handled = false;
  RunExceptionHandlers(0, kActionEvent, action, handled, exc);
}

void ToStandardError(const std::string& text) { WriteAllToFd(STDERR_FILENO, text.data(), text.size()); }

// The program's log gets its line from a thread of its own, waited for a while: the faulted thread
// may hold the log's own lock, and the program must end all the same.
void SayInLogBounded(const std::string& line, std::chrono::milliseconds limit) {
  struct TState {
    std::mutex lock;
    std::condition_variable done;
    bool said = false;
  };
  auto state = std::make_shared<TState>();
  try {
    std::thread([state, line] {
      SayInProgramLog(line);
      std::lock_guard g(state->lock);
      state->said = true;
      state->done.notify_all();
    }).detach();
  } catch (...) {
    return;
  }
  std::unique_lock g(state->lock);
  state->done.wait_for(g, limit, [&] { return state->said; });
}

// A line of the reporter on the console ("quellmark: " before it; `more` follows it there) and in
// the program's log.
void Say(const std::string& line, const std::string& more = {}) {
  ToStandardError(ProgramName() + ": " + line + "\n" + more);
  SayInLogBounded(line, std::chrono::seconds(5));
}

// "1234 (ScanThread)": a thread of the process by its id and name.
std::string ThreadLabel(pid_t tid) {
  std::string label = std::to_string(tid);
  std::ifstream comm("/proc/self/task/" + label + "/comm");
  std::string name;
  if (std::getline(comm, name) && !name.empty()) label += " (" + name + ")";
  return label;
}

// "The exception plat::EAccessViolation (Access violation at ...) on thread 1234 (ScanThread)": what
// the reporter knows of an exception before it builds anything of its report, in the words the
// report uses for its class and message.
std::string ExceptionSubject(const std::exception_ptr& object, TExceptType type, pid_t tid) {
  if (type == etFrozen) return "The freeze of thread " + ThreadLabel(tid);
  const std::type_info* objectType = nullptr;
  const void* raw = ExceptionObjectOf(object, &objectType);
  WideString cls, message;
  if (raw && LooksLikeObject(raw)) {
    cls = ExceptionClassName(raw);
    message = ExceptionMessageText(raw);
  } else {
    cls = Utf8ToWide(objectType ? DemangleTypeName(objectType->name()) : std::string("Unknown"));
    message = cls;
  }
  // The C++ library's classes are named without their "std::", as in the report.
  if (StartsWithStr(cls, u"std::")) cls.erase(0, 5);
  return "The exception " + WideToUtf8(cls) + " (" + WideToUtf8(NormalizeExceptMessage(message)) + ") on thread " +
         ThreadLabel(tid);
}

// The report file of the settings, as a path from the root.
std::string ReportFileOf(IQEModuleSettings* settings) {
  std::shared_ptr<IQEModuleSettings> own;
  if (!settings) {
    own = SettingsForCaller();
    settings = own.get();
  }
  return settings ? WideToUtf8(MakeAbsolutePath(settings->GetBugReportFile())) : std::string("the report file");
}

// What a request names: its exception object (made from a fault's record), address, type, the
// settings that own the address, and the subject of the lines said of it. Nothing here reads more
// of the requester's memory than the fault's record.
struct TRequestHead {
  std::exception_ptr object;
  uintptr_t address = 0;
  TExceptType type = etNormal;
  std::shared_ptr<IQEModuleSettings> settings;
  std::string subject;
};

TRequestHead ReadRequestHead(const TExceptRequest& r) {
  TRequestHead head;
  if (r.exceptObject) head.object = *reinterpret_cast<const std::exception_ptr*>(r.exceptObject);
  if (r.systemException)
    head.object = SystemExceptionObject(*reinterpret_cast<const TSystemException*>(r.systemException));
  head.address = uintptr_t(r.exceptAddr);
  head.type = TExceptType(r.exceptType);
  head.settings = SettingsForAddress(head.address);
  head.subject = ExceptionSubject(head.object, head.type, pid_t(r.threadId));
  return head;
}

// The exception object of a request (its stack snapshot and inner exceptions copied from the
// requester).
std::shared_ptr<IQEException> RequestException(const TExceptRequest& r, const TRequestHead& head,
                                               bool dontCompleteYet) {
  const std::string prepared = r.preparedStack ? std::string(reinterpret_cast<const char*>(r.preparedStack),
                                                             size_t(r.preparedStackLength))
                                               : std::string();
  TDAInnerException inner;
  if (r.innerChain) inner = *reinterpret_cast<const TDAInnerException*>(r.innerChain);
  return CreateExceptionObject(head.type, nullptr, head.address, r.canContinue != 0, pid_t(r.threadId),
                               uintptr_t(r.stackPointer), uintptr_t(r.framePointer),
                               reinterpret_cast<const TCpuContext*>(r.context), head.settings,
                               TExceptSource(r.source), reinterpret_cast<const void*>(r.relatedObject),
                               TModuleHandle(r.package), prepared, dontCompleteYet, head.object, &inner);
}

// An exception whose box does not come: the console and the log say so, why, and where its report
// is; a report that the file did not take follows on the console, since it would end with the
// process.
void SayUnshown(const std::shared_ptr<IQEException>& exc, const std::string& subject,
                const std::optional<TReportSave>& saved, const std::string& why, int exitCode) {
  const std::string file = ReportFileOf(&exc->Settings());
  std::string where;
  if (saved == TReportSave::Saved)
    where = "its report is in " + file;
  else if (saved == TReportSave::Kept)
    where = "its report could not be written to " + file + " and follows here";
  else
    where = "its report was not saved to " + file + " and follows here";
  Say(subject + " cannot be shown: " + why + "; " + where + "; the program ends with exit code " +
          std::to_string(exitCode),
      saved == TReportSave::Saved ? std::string() : exc->GetBugReport(true) + "\r\n\r\n");
}

// The box was asked for but the GUI thread never took it up (it waits for a lock that the faulted
// thread holds): the console and the log say so, with where the report is, and the program ends as
// after a fault it cannot continue from.
[[noreturn]] void EndUnshown(const std::shared_ptr<IQEException>& exc, const std::string& subject,
                             const std::optional<TReportSave>& saved, const std::string& why) {
  SayUnshown(exc, subject, saved, why, 1);
  FireAction(eaCloseApplication, exc);
  FinishExceptionReport(exc, true);
  TerminateSelf();
}

// ---- Reports at the program's end ---------------------------------------------------------------

// One request that waited when the program began to end: its report, saved and said, never shown.
// Only the exception's own thread and the main thread are traced: the others are in the report of
// the exception that ends the program, made just before, and the end must come within its limit.
void ReportAtTheEnd(const TExceptRequest& r, int exitCode) {
  try {
    // A hidden exception is reported only when its handlers want it, and none are asked now.
    if (TExceptType(r.exceptType) == etHidden) return;
    const TRequestHead head = ReadRequestHead(r);
    TReporterWork work(head.subject);
    Say(head.subject + " is being reported to " + ReportFileOf(head.settings.get()));
    PushExceptionTime(ExceptionClockSeconds());
    auto exc = RequestException(r, head, false);
    if (!exc) return;
    exc->Settings().SetListThreads(false);
    SayUnshown(exc, head.subject, AutoSaveReport(exc), "the program is ending", exitCode);
  } catch (...) {
  }
}

struct TEndReports {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  bool busy = false;  // a report is being made
};

void EndReportThreadProc(const std::shared_ptr<TEndReports>& state, int exitCode,
                         std::chrono::steady_clock::time_point deadline) {
  gEndReportTid = gettid();
  pthread_setname_np(pthread_self(), "qixEndReports");
  const int readEnd = gReadEnd.load();
  while (readEnd >= 0 && RequestsWaiting() > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    TExceptRequest r;
    // A request set out a moment ago may not be in the pipe yet.
    const int taken = TakeRequest(readEnd, r, int(std::min<int64_t>(left.count(), 200)), true);
    if (taken < 0) break;
    if (taken == 0) continue;
    {
      std::lock_guard g(state->lock);
      state->busy = true;
    }
    ReportAtTheEnd(r, exitCode);
    std::lock_guard g(state->lock);
    state->busy = false;
  }
  std::lock_guard g(state->lock);
  state->done = true;
  state->ended.notify_all();
}

}  // namespace

// ---- The program's end ----------------------------------------------------------------------------

const std::string& ProgramName() {
  static const std::string name = [] {
    const std::vector<std::string> args = ProgramArguments();
    return args.empty() || args[0].empty() ? std::string("program") : WideToUtf8(PathFileName(Utf8ToWide(args[0])));
  }();
  return name;
}

void RequestSetOut() { gRequestsOut.fetch_add(1); }
void RequestNotSent() { gRequestsOut.fetch_sub(1); }
int RequestsWaiting() { return gRequestsOut.load(); }
pid_t EndReportThreadId() { return gEndReportTid.load(); }
std::chrono::milliseconds EndReportsLimit() { return std::chrono::milliseconds(gEndReportsLimitMs.load()); }
void SetEndReportsLimit(std::chrono::milliseconds limit) { gEndReportsLimitMs = limit.count(); }

void ReportWaitingBeforeTheEnd(int exitCode) { ReportWaitingAtTheEnd(exitCode, true); }

void ReportBeforeTheProgramEnds(int exitCode) {
  if (gReadEnd.load() < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + EndReportsLimit();
  ReportWaitingAtTheEnd(exitCode, false);
  // The exception that the handling thread was reporting when the end began: its report is saved
  // before it asks for anything that the ended window would have to give.
  while (gHandlingBusy.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void ReportWaitingAtTheEnd(int exitCode, bool processEndsNow) {
  const auto limit = EndReportsLimit();
  // A save in progress when the limit runs out may take this much longer to finish.
  constexpr auto kSaveGrace = std::chrono::seconds(10);
  int first = ekNone;
  if (!gEndKind.compare_exchange_strong(first, processEndsNow ? ekFault : ekOwn)) {
    if (first == ekOwn && processEndsNow) {
      // The program's own end reports what waits: a fault meanwhile ends the process once it has.
      const auto until = std::chrono::steady_clock::now() + limit + kSaveGrace;
      while (!gOwnEndReported.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    // Another thread ends the program and reports what waits; this one waits for that end.
    std::this_thread::sleep_for(limit + kSaveGrace + std::chrono::seconds(5));
    return;
  }
  struct TOwnEndDone {
    bool own;
    ~TOwnEndDone() {
      if (own) gOwnEndReported = true;
    }
  } ownEnd{!processEndsNow};
  {
    std::lock_guard take(gTakeLock);
    gEnding = true;
  }
  if (RequestsWaiting() <= 0 || gReadEnd.load() < 0) return;
  auto state = std::make_shared<TEndReports>();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  try {
    std::thread(EndReportThreadProc, state, exitCode, deadline).detach();
  } catch (...) {
    std::lock_guard g(state->lock);
    state->done = true;
  }
  std::unique_lock g(state->lock);
  if (state->ended.wait_until(g, deadline + std::chrono::milliseconds(500), [&] { return state->done; })) return;
  const int left = RequestsWaiting() + (state->busy ? 1 : 0);
  g.unlock();
  if (left > 0)
    Say(std::to_string(left) + (left == 1 ? " more exception is" : " more exceptions are") +
        " not reported: the program ends with exit code " + std::to_string(exitCode) + " after waiting " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s for their reports");
  // A report being written into the file is not cut in half.
  std::unique_lock<std::mutex> file(ReportFileWriterMutex(), std::defer_lock);
  const auto saveEnd = std::chrono::steady_clock::now() + kSaveGrace;
  while (!file.try_lock() && std::chrono::steady_clock::now() < saveEnd)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A process that ends now ends with the lock held: no other save starts. One that ends by its
  // own way (its exit) still writes what its log keeps waiting.
  if (processEndsNow && file.owns_lock()) file.release();
}

// ---- Times --------------------------------------------------------------------------------------------

TExceptionTimeList ExceptionTimes() {
  std::lock_guard lock(gTimesLock);
  return gTimes;
}

void SetExceptionTimes(const TExceptionTimeList& times) {
  std::lock_guard lock(gTimesLock);
  gTimes = times;
}

uint64_t ExceptionClockSeconds() { return TickCount64() / 1000 + 1; }

void PushExceptionTime(uint64_t aSeconds) {
  std::lock_guard lock(gTimesLock);
  for (size_t i = gTimes.size() - 1; i > 0; --i) gTimes[i] = gTimes[i - 1];
  gTimes[0] = aSeconds;
}

bool AutoActionAllowed(uint32_t setting) {
  if (setting == 0) return false;
  if (setting == 1) return true;
  const TExceptionTimeList times = ExceptionTimes();
  const uint64_t now = ExceptionClockSeconds();
  for (size_t i = times.size(); i-- > 0;) {
    if (times[i] == 0) return false;
    if (times[i] < now && now - times[i] > setting) return false;
  }
  return true;
}

bool StartedByRestart() { return gStartedByRestart.load(); }

// ---- Texts and objects of faults ------------------------------------------------------------------------

std::string SystemExceptionText(const TSystemException& e) {
  switch (e.exceptionCode) {
    case 0: return "Runtime error";
    case 0xC0000005: {
      TModuleHandle module = 0;
      WideString file;
      uintptr_t address = uintptr_t(e.context.rip);
      if (address == 0 || !ModuleOfAddress(address, module, file) || file.empty()) return "Access Violation";
      const bool write = (e.errorCode & 2) != 0;
      const uintptr_t target = e.info.si_code > 0 ? reinterpret_cast<uintptr_t>(e.info.si_addr) : 0;
      return "Access violation at address " + Hex(address) + " in module '" + WideToUtf8(PathFileName(file)) +
             "'. " + (write ? "Write" : "Read") + " of address " + Hex(target);
    }
    case 0xC000008C: return "Range check error";
    case 0xC000008D: return "Floating point underflow";
    case 0xC000008E: return "Floating point division by zero";
    case 0xC000008F:
    case 0xC0000090:
    case 0xC0000092: return "Invalid floating point operation";
    case 0xC0000091: return "Floating point overflow";
    case 0xC0000093: return "Floating point underflow";
    case 0xC0000094: return "Division by zero";
    case 0xC0000095: return "Integer overflow";
    case 0xC0000096: return "Privileged instruction";
    case 0xC00000FD: return "Stack overflow";
    case 0xC000013A: return "Control-C hit";
    default: {
      char buf[48];
      std::snprintf(buf, sizeof buf, "External exception %X", e.exceptionCode);
      return buf;
    }
  }
}

std::exception_ptr SystemExceptionObject(const TSystemException& e) {
  const std::string text = SystemExceptionText(e);
  switch (e.exceptionCode) {
    case 0: return std::make_exception_ptr(QixException(text));
    case 0xC0000005: return std::make_exception_ptr(plat::EAccessViolation(text));
    case 0xC00000FD: return std::make_exception_ptr(plat::EStackOverflow(text));
    case 0xC0000094: return std::make_exception_ptr(plat::EDivByZero(text));
    case 0xC0000095: return std::make_exception_ptr(plat::EIntOverflow(text));
    case 0xC000008C: return std::make_exception_ptr(plat::ERangeError(text));
    case 0xC000008E: return std::make_exception_ptr(plat::EZeroDivide(text));
    case 0xC0000091: return std::make_exception_ptr(plat::EOverflow(text));
    case 0xC000008D:
    case 0xC0000093: return std::make_exception_ptr(plat::EUnderflow(text));
    case 0xC000008F:
    case 0xC0000090:
    case 0xC0000092: return std::make_exception_ptr(plat::EInvalidOp(text));
    case 0xC0000096: return std::make_exception_ptr(plat::EPrivilege(text));
    default: return std::make_exception_ptr(plat::EExternalException(text));
  }
}

// ---- The handling thread --------------------------------------------------------------------------------

pid_t HandlingThreadId() { return gHandlingTid.load(); }

void RequestDone() { (void)gRequestsDone.load(std::memory_order_acquire); }

bool StartHandlingThread() {
  THandlingThread& h = Handling();
  std::lock_guard lock(h.lock);
  if (h.running) return true;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  h.readEnd = fds[0];
  h.writeEnd = fds[1];
  h.running = true;
  try {
    h.thread = std::thread(HandlingThreadProc);
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    h.readEnd = h.writeEnd = -1;
    h.running = false;
    return false;
  }
  gReadEnd = h.readEnd;
  SetRequestPipe(h.writeEnd);
  return true;
}

void StopHandlingThread() {
  THandlingThread& h = Handling();
  std::unique_lock lock(h.lock);
  if (!h.thread.joinable()) return;
  SetRequestPipe(-1);
  gReadEnd = -1;
  TExceptRequest stop;
  ssize_t n = write(h.writeEnd, &stop, sizeof stop);
  (void)n;
  close(h.writeEnd);
  h.writeEnd = -1;
  // A thread that does not end in time (it is inside a report) is left to the end of the process.
  bool ended = h.ended.wait_for(lock, std::chrono::milliseconds(550), [&] { return !h.running; });
  if (ended) {
    h.thread.join();
    close(h.readEnd);
  } else {
    h.thread.detach();
  }
  h.readEnd = -1;
  pid_t tid = gHandlingTid.exchange(0);
  if (tid) UpdateThreadRecord(tid, {}, 0, 0, {});
}

void HandleExceptionRequest(const TExceptRequest& r) {
  try {
    const TRequestHead head = ReadRequestHead(r);
    const std::string& subject = head.subject;
    TReporterWork work(subject);
    // An exception that ends the program reaches the console and the log before anything on the way
    // to its report that may fault (the report, a handler, the save).
    if (!r.canContinue && head.type != etHidden)
      Say(subject + " is being reported to " + ReportFileOf(head.settings.get()));
    ClearReportTempFolder();
    auto exc = RequestException(r, head, true);
    if (!exc) return;
    exc->SetPhase(epQuickFiltering);
    bool handled = false;
    if (exc->GetExceptType() == etHidden) {
      handled = true;
      RunExceptionHandlers(0, kHiddenEvent, eaSendBugReport, handled, exc);
    } else {
      PushExceptionTime(ExceptionClockSeconds());
    }
    if (!handled) RunExceptionHandlers(0, kExceptionEvent, eaSendBugReport, handled, exc);
    exc->SetPhase(epMainPhase);
    if (handled) {
      ResetFreezeCounter();
      return;
    }
    // The program's other threads stand still while the exception is handled (PauseThreads),
    // however the handling ends.
    struct TPauseGuard {
      bool on = false;
      ~TPauseGuard() {
        if (on) PauseOtherThreads(false, 0);
      }
    } pause;
    if (exc->GetExceptType() != etFrozen && exc->Settings().GetSuspendThreads()) {
      PauseOtherThreads(true, gettid());
      pause.on = true;
    }
    if (exc->GetCreateScreenShot()) exc->GetScreenShot();
    if (exc->GetCreateBugReport()) exc->GetBugReport(false);
    RunExceptionHandlers(0, kExceptionEvent, eaSendBugReport, handled, exc);
    exc->SetPhase(epPostProcessing);
    if (!handled) RunExceptionHandlers(0, kExceptionEvent, eaSendBugReport, handled, exc);
    if (!(handled && exc->GetCanContinue())) {
      IQEModuleSettings& s = exc->Settings();
      const bool console = !WindowSideInstalled();
      if (!handled) {
        if (s.GetAutoSave() || s.GetAutoSend() || s.GetAutoClipboard())
          exc->RegisterBugReportCallback(&AutoReportActions, true);
        if (console) {
          if (exc->GetShowSetting() != ssNothing) exc->Show();
        } else {
          // The report completes on a thread of its own while the dialog shows, its tabs going
          // from placeholders to the traced stacks. That thread traces the busy GUI thread from a
          // copy of its stack; where no copy can be made, a trace would park the GUI thread, maybe
          // inside the allocator the tracer needs, so the report is completed here instead, under
          // the please-wait box, before the dialog (as also without that thread).
          if (exc->GetCreateBugReport() && !(StackCopiesWork() && exc->StartCompleteThread()))
            exc->GetBugReport(true);
          // The report is saved (once) before the GUI thread is asked for the box: a fault under a
          // lock that the GUI thread waits for (the model's) leaves no thread that shows the box,
          // and its report must not wait for one. The faulted thread keeps what it holds: the GUI
          // thread would read a half-made model.
          const std::optional<TReportSave> saved = AutoSaveReport(exc);
          try {
            exc->Show();
          } catch (const EGuiNotAnswering& e) {
            EndUnshown(exc, subject, saved, e.what());
          }
          // What the box added (the user's contact and words in an assistant) replaces the report
          // saved before it, unless the report went by mail and is kept only when it did not.
          if (saved == TReportSave::Saved && !exc->GetMailWasSaved() &&
              !(s.GetAutoSaveIfNotSent() && exc->GetMailWasSent()))
            SaveOrKeepBugReport(exc->GetBugReport(true), &s);
        }
        if (r.bugReportOut) *reinterpret_cast<std::string*>(r.bugReportOut) = exc->GetBugReport(true);
      }
      if (!exc->GetCanContinue() || exc->GetShowSetting() == ssNothing || console) {
        if (AutoActionAllowed(uint32_t(s.GetAutoClose()))) {
          FireAction(eaCloseApplication, exc);
          FinishExceptionReport(exc, true);
          TerminateSelf();
        } else if (AutoActionAllowed(uint32_t(s.GetAutoRestart()))) {
          FireAction(eaRestartApplication, exc);
          FinishExceptionReport(exc, true);
          RelaunchProcess({});
        } else if (!exc->GetCanContinue()) {
          FireAction(eaCloseApplication, exc);
          FinishExceptionReport(exc, true);
          TerminateSelf();
        } else {
          FireAction(eaContinueApplication, exc);
        }
      }
      if (!handled) FinishExceptionReport(exc, false);
    }
    ResetFreezeCounter();
  } catch (...) {
  }
}

void FinishExceptionReport(const std::shared_ptr<IQEException>& exc, bool waitForSend) {
  if (!exc) return;
  if (exc->CriticalBugReportCallbackExists() || (HasCompletePhaseHandler() && exc->GetCallHandlers()))
    exc->GetBugReport(true);
  AutoSaveReport(exc);
  if (waitForSend) exc->WaitForSendThread();
}

std::optional<TReportSave> AutoSaveReport(const std::shared_ptr<IQEException>& exc) {
  IQEModuleSettings& s = exc->Settings();
  if (!s.GetAutoSave()) return std::nullopt;
  if (s.GetAutoSaveIfNotSent() && exc->GetMailWasSent()) return std::nullopt;
  if (!exc->FirstAutoSave()) return std::nullopt;
  TReportSave saved;
  {
    // Until it is saved, a fault of this thread brings the report to the console.
    TReporterWork work;
    TReportBeingSaved report(exc->GetBugReport(true));
    bool handled = false;
    RunExceptionHandlers(0, kActionEvent, eaSaveBugReport, handled, exc);
    if (handled) return std::nullopt;
    report.Replace(exc->GetBugReport(true));
    // A report that the file does not take now waits with the log's reports, as they do.
    saved = SaveOrKeepBugReport(report.Text(), &s);
  }
  FireAction(eaSaveBugReport3, exc);
  return saved;
}

void AutoReportActions(bool complete, const std::string& bugReport, const std::shared_ptr<IQEException>& exc) {
  if (!complete || !exc || !exc->FirstCompleteCallback()) return;
  IQEModuleSettings& s = exc->Settings();
  // The send, with its handlers before and after, in the background as the settings say.
  if (s.GetAutoSend()) exc->SendBugReport(0);
  if (s.GetAutoClipboard())
    CopyTextToClipboard(Utf8ToWide(bugReport));
  else
    exc->UnregisterBugReportCallback(&AutoReportActions);
}

// ---- Restart and close ------------------------------------------------------------------------------

void TerminateSelf() {
  ReportWaitingBeforeTheEnd(1);
  _exit(1);
}

void RelaunchProcess(const std::string& commandLine) {
  ReportWaitingBeforeTheEnd(2);
  std::vector<std::string> args;
  if (commandLine.empty()) {
    args = ProgramArguments();
  } else {
    size_t pos = 0;
    while (pos < commandLine.size()) {
      size_t blank = commandLine.find(' ', pos);
      if (blank == std::string::npos) blank = commandLine.size();
      if (blank > pos) args.push_back(commandLine.substr(pos, blank - pos));
      pos = blank + 1;
    }
  }
  // The block for the new process: this process's id, the block's descriptor, the times. It and a
  // descriptor of this process reach the new one inherited, named in its environment.
  int block = int(syscall(SYS_memfd_create, "qixExceptRestart", 0));
  int self = int(syscall(SYS_pidfd_open, getpid(), 0));
  if (self >= 0) fcntl(self, F_SETFD, 0);
  if (block >= 0) {
    uint8_t bytes[kRestartBlockSize] = {};
    PutLe32(bytes, uint32_t(getpid()));
    PutLe32(bytes + 4, uint32_t(block));
    const TExceptionTimeList times = ExceptionTimes();
    for (size_t i = 0; i < times.size(); ++i) PutLe64(bytes + 8 + 8 * i, times[i]);
    if (pwrite(block, bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
      close(block);
      block = -1;
    }
  }
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, kRestartVariable, sizeof kRestartVariable - 1) != 0 ||
        (*e)[sizeof kRestartVariable - 1] != '=')
      env.emplace_back(*e);
  if (block >= 0)
    env.push_back(std::string(kRestartVariable) + "=" + std::to_string(block) + "," + std::to_string(self));
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  int rc = args.empty() ? ENOENT : posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0) {
    std::fprintf(stderr, "qixExcept: the program could not be restarted (%s); it ends now.\n", std::strerror(rc));
    _exit(1);
  }
  _exit(2);
}

void CheckRestartRequest() {
  const char* v = std::getenv(kRestartVariable);
  if (!v) return;
  int block = -1, old = -1;
  if (std::sscanf(v, "%d,%d", &block, &old) < 1) block = -1;
  unsetenv(kRestartVariable);
  // Only descriptors that are what the old process said they are.
  if (block < 0 || DescriptorTarget(block).rfind("/memfd:qixExceptRestart", 0) != 0) return;
  if (old >= 0 && DescriptorTarget(old) != "anon_inode:[pidfd]") old = -1;
  gStartedByRestart = true;
  uint8_t bytes[kRestartBlockSize] = {};
  if (pread(block, bytes, sizeof bytes, 0) == ssize_t(sizeof bytes)) {
    if (old < 0) old = int(syscall(SYS_pidfd_open, pid_t(GetLe32(bytes)), 0));
    // The two never run side by side: wait until the old process has ended.
    if (old >= 0) {
      pollfd p{old, POLLIN, 0};
      while (poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    }
    TExceptionTimeList times{};
    for (size_t i = 0; i < times.size(); ++i) times[i] = GetLe64(bytes + 8 + 8 * i);
    SetExceptionTimes(times);
  }
  if (old >= 0) close(old);
  close(block);
}

// The arguments the program was started with.
std::vector<std::string> ProgramArguments() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t z = raw.find('\0', pos);
    if (z == std::string::npos) z = raw.size();
    args.push_back(raw.substr(pos, z - pos));
    pos = z + 1;
  }
  return args;
}

}  // namespace qix
