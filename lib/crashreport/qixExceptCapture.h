#pragma once
// How every exception of the process that nobody else handles reaches the crash reporter, and what
// happens to it there. The roads (a fault signal, abort, std::terminate, a throw escaping a thread,
// the main loop's exception handler, a main-thread call that raised) all end in ProcessException,
// which packs the exception into a TExceptRequest and hands it through a pipe to one handling
// thread, "qixExcept - HandleExceptionThread". That thread builds the report, fires the handlers,
// shows or saves the report and decides: continue, restart (exit code 2) or close (exit code 1).
// The requesting thread waits on its own eventfd until its request is done; the main thread keeps
// dispatching its queue meanwhile.
//
// A fault is handled inside the signal handler of the faulting thread with async-signal-safe calls
// only: the signal's information and registers are kept, the request is written to the pipe and the
// thread reads its eventfd. Everything that allocates happens on the handling thread.
//
// The freeze watch ("qixExcept - AntiFreezeThread", only when the setting CheckFreeze is on) asks the
// main thread through its platform queue for a sign of life and reports a freeze when none comes for
// FreezeTimeout milliseconds.
//
// InitReporter installs all of it (the program calls it from a constructor that runs before its own
// initialisation); ShutdownReporter removes it again.

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "lib/crashreport/qixReport.h"

namespace plat {
struct ThrowEvent;
}

// The reporter's own exception class (a runtime error's report), and the object of an abnormal
// termination (std::terminate). Global, so that reports name them as they are.
class QixException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class BcbTermination : public std::exception {
 public:
  const char* what() const noexcept override { return "Abnormal program termination"; }
};

namespace qix {

// One request to the handling thread, written to its pipe as it lies in memory (a pipe write of
// this size is atomic). Pointers stay valid because the requester waits until the request is done.
struct TExceptRequest {
  uint64_t event = 0;           // eventfd the handling thread signals when done; 0: stop the thread
  uint64_t threadId = 0;        // the thread of the exception (the requester)
  uint64_t exceptType = 0;      // TExceptType
  uint64_t exceptObject = 0;    // const std::exception_ptr*, or 0
  uint64_t exceptObjectType = 0;  // const std::type_info* of that object, or 0
  uint64_t exceptAddr = 0;
  uint64_t canContinue = 0;
  uint64_t stackPointer = 0;
  uint64_t framePointer = 0;
  uint64_t context = 0;         // const TCpuContext*, or 0
  uint64_t bugReportOut = 0;    // std::string* that receives the finished report, or 0
  uint64_t source = 0;          // TExceptSource
  uint64_t relatedObject = 0;
  uint64_t package = 0;
  uint64_t preparedStack = 0;   // bytes of the prepared stack snapshot
  uint64_t preparedStackLength = 0;
  uint64_t innerChain = 0;      // const TDAInnerException*, or 0
  uint64_t systemException = 0;  // const TSystemException* of a fault, or 0
};
static_assert(sizeof(TExceptRequest) == 144);

// What the faulting thread keeps of a signal (MapSystemException): the exception object is made
// from it on the handling thread.
struct TSystemException {
  int signal = 0;
  siginfo_t info{};
  TCpuContext context;
  uint64_t errorCode = 0;      // the page-fault error code (bit 1: a write)
  uint32_t exceptionCode = 0;  // 0xC0000005 ...
};

// ---- Interception -------------------------------------------------------------------------------

// The single entry of every road. A missing object is the exception being handled on the calling
// thread; stack and frame pointer 0 are the caller's. Returns when the exception was handled (or
// ignored); a close or restart ends the process instead.
void ProcessException(TExceptType exceptType, std::exception_ptr exceptObject, uintptr_t exceptAddr,
                      bool canContinue, uintptr_t stackPointer, uintptr_t framePointer, const TCpuContext* context,
                      TExceptSource source, const void* relatedObject = nullptr, TModuleHandle package = 0,
                      std::string* bugReportOut = nullptr);
// Reports the exception that the calling code is handling now (esManual).
void ReportCurrentException();
uintptr_t ReadStackPointer();
uintptr_t ReadFramePointer();

// The entries that the main loop's exception handling calls (a Qt event dispatch, the headless
// loop): the exception being handled (sender: the object whose handler raised), or a given one.
void HookedAppHandleException(const void* sender);
void HookedAppShowException(std::exception_ptr e);

using ::BcbTermination;
using ::QixException;

// The message of a fault by its exception code: the access-violation text (the faulting module
// and "Read" or "Write"), "Division by zero", "Stack overflow", ..., "External exception %X".
std::string SystemExceptionText(const TSystemException& e);
// Keeps what a fault left (signal information, registers, the page-fault error code) in the
// thread's own record; async-signal-safe.
const TSystemException* MapSystemException(int signal, const siginfo_t* info, const void* ucontext);
// Makes the exception object of a fault (the platform's class for its code, with that text).
std::exception_ptr SystemExceptionObject(const TSystemException& e);
// Called when a handled exception's object is freed: names a thread that announced its name in
// the debugger convention, or reports a hidden exception when hidden handlers want it.
void HiddenExceptionCheck(const void* object, uintptr_t raiseAddress);
// The throw hook's observer: registers and stack of the throw remembered for the thread.
void RaiseContextHook(const plat::ThrowEvent& e);

// ---- Handling flow ------------------------------------------------------------------------------

bool StartHandlingThread();
void StopHandlingThread();
pid_t HandlingThreadId();
void HandleExceptionRequest(const TExceptRequest& request);
void FinishExceptionReport(const std::shared_ptr<IQEException>& exc, bool waitForSend);
// The automatic save, once per exception: how it went, nothing when no save happened now (AutoSave
// off, saved before, a handler saved it).
std::optional<TReportSave> AutoSaveReport(const std::shared_ptr<IQEException>& exc);
void AutoReportActions(bool complete, const std::string& bugReport, const std::shared_ptr<IQEException>& exc);
// Whether an AutoClose or AutoRestart value applies now: 0 never, 1 always, n >= 2 when the last
// ten exceptions all happened within the last n seconds.
bool AutoActionAllowed(uint32_t setting);
// Starts the program again (empty: with the arguments it was started with; else a command line
// split at blanks) and ends this process with exit code 2; exit code 1 when the start failed.
[[noreturn]] void RelaunchProcess(const std::string& commandLine);
// Ends the process at once with exit code 1.
[[noreturn]] void TerminateSelf();
// The program's own end (its window closed, its stop asked for), once its threads are stopped and
// no window can show a box any more: every request that waits for the handling thread gets its
// report as before a fault's end (saved, and said on the console and in the log), and the exception
// that the handling thread reports then gets its report saved, all within the limit of a fault's
// end. The handling thread takes no request after this. Once, and not after a fault's end.
void ReportBeforeTheProgramEnds(int exitCode);
// In a process started by RelaunchProcess: waits until the old process has ended and takes over
// its exception times.
void CheckRestartRequest();
bool StartedByRestart();

// Newest first, whole seconds of ExceptionClockSeconds; 0 is an empty entry.
using TExceptionTimeList = std::array<uint64_t, 10>;
TExceptionTimeList ExceptionTimes();
void SetExceptionTimes(const TExceptionTimeList& times);
// The clock of the exception times: whole seconds of the system's monotonic clock plus one (never
// 0). It runs on through a restart of the program (the same boot), and no step of the wall clock
// makes a burst of exceptions look older or newer than it is.
uint64_t ExceptionClockSeconds();

// ---- Freeze watch -------------------------------------------------------------------------------

void StartAntiFreeze(int freezeTimeoutMs);
void StopAntiFreeze();
// Nested; from any thread but the watch itself.
void PauseFreezeWatch(bool pause);
// The handling flow resets the unanswered checks after every exception.
void ResetFreezeCounter();
pid_t AntiFreezeThreadId();

// ---- Start-up and shut-down ---------------------------------------------------------------------

// Takes over a restarted process's times, empties the temporary folder and installs every hook,
// the handling thread and (CheckFreeze) the freeze watch. Once; false when the settings do not
// enable the reporter.
bool InitReporter();
void ShutdownReporter();
bool ReporterRunning();

}  // namespace qix
