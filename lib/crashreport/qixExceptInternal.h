#pragma once
// What the interception, the handling flow, the freeze watch and the start-up share among
// themselves; not for the program.

#include <signal.h>

#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "lib/crashreport/qixExceptCapture.h"

namespace plat {
struct ThrowEvent;
}

namespace qix {

// The calling thread's eventfd for waiting on its requests (made on first use; closed when the
// thread ends).
int ThreadEventFd();
// The write end of the handling thread's pipe (-1: none, requests go nowhere).
void SetRequestPipe(int writeEnd);
// Called by a requester once its eventfd said "done": the handling thread's work is visible.
void RequestDone();
// The main thread's wait for its request: its queues are served meanwhile.
void WaitOnMainThread(int eventFd);

void AllocateEmergencyReserve();
void ReleaseEmergencyReserve();
// Slots that hold a region now (tests).
int EmergencyReserveCount();

// The thrown object of an exception_ptr (its std::exception when it is one) and its type.
const void* ExceptionObjectOf(const std::exception_ptr& e, const std::type_info** type);
// Objects that ProcessException reported, so that a hidden-exception check skips them once.
void MarkReported(const void* object);
bool TakeReported(const void* object);

// The throw observer, the fault and abort handlers, the terminate handler and the main-thread
// call hook.
bool InstallExceptionHooks();
void RemoveExceptionHooks();
// Jump patches on __cxa_end_catch (the hidden-exception check) and __cxa_free_exception (the
// release of a thrown object's record); the patches themselves go with FreeCodePatches.
bool PatchRuntimeRoutines();
void UnpatchRuntimeRoutines();

// From the handler lists: exception handlers run on the main thread now; a hidden-exception
// handler is registered.
bool HandlersFiringOnMainThread();
bool HiddenHandlersRegistered();
// From the thread exception memory: the calling thread remembers this object as its exception.
bool ThreadRemembers(const void* object);

// The freeze watch runs and is paused now (tests).
bool FreezeWatchPaused();

// Restarts and closes: the exception times are shifted in for every exception that is not hidden.
void PushExceptionTime(uint64_t aSeconds);  // ExceptionClockSeconds

// The arguments the program was started with, from /proc/self/cmdline.
std::vector<std::string> ProgramArguments();
// The name the program was started under (the last part of its first argument; "program" when
// there is none): the start of the reporter's lines on the console.
const std::string& ProgramName();

// ---- Requests on their way -----------------------------------------------------------------------
// A road counts its request from the moment it sets out for the handling thread until the request
// is taken from the pipe, or until the road gives up before the pipe has it: the requests that wait
// are those that the program's end still has to report. Async-signal-safe.
void RequestSetOut();
void RequestNotSent();
int RequestsWaiting();

// ---- Faults inside the reporter ------------------------------------------------------------------
// While an object lives, the calling thread works for the reporter (it handles a request, saves a
// report). A fault of such a thread, of the handling thread and of the thread that reports at the
// program's end is not handed to the handling thread again: its signal handler says it on the
// console with async-signal-safe calls only, naming the exception that the thread was reporting
// (the subject, "The exception ... on thread ..."; an empty one keeps the outer object's), and the
// fault then takes its course.
class TReporterWork {
 public:
  explicit TReporterWork(std::string_view subject = {});
  ~TReporterWork();
  TReporterWork(const TReporterWork&) = delete;
  TReporterWork& operator=(const TReporterWork&) = delete;

 private:
  bool ownSubject_;
};
// The subject that the calling thread works on now (empty: none), for a thread that goes on with
// its work.
std::string ReporterSubject();
// While an object lives, a fault of the calling thread writes this report after its line (the
// report is about to be saved and would otherwise be lost with the process).
class TReportBeingSaved {
 public:
  explicit TReportBeingSaved(std::string report);
  ~TReportBeingSaved();
  TReportBeingSaved(const TReportBeingSaved&) = delete;
  TReportBeingSaved& operator=(const TReportBeingSaved&) = delete;
  const std::string& Text() const { return report_; }
  // The report as it stands now (a handler changed it).
  void Replace(std::string report);

 private:
  void Publish(bool on);
  std::string report_;
  const char* previous_;
  size_t previousLength_;
};
// The calling thread is one of the reporter's or works for it now; async-signal-safe.
bool InsideReporter();
// The thread that reports what waits at the program's end (0: none).
pid_t EndReportThreadId();

// ---- The program's end ---------------------------------------------------------------------------
// Before the process ends (a close, a restart): the requests that other threads made and that wait
// for the handling thread get their reports, saved and said on the console and in the log, on a
// thread of its own and within EndReportsLimit; what is left then is counted and said. The first
// thread that ends the program does this; one that comes later waits for that end.
void ReportWaitingBeforeTheEnd(int exitCode);
// The same for an end after which the process goes on to its exit (ReportBeforeTheProgramEnds):
// the report file is left free for what the exit still writes, and a fault's end meanwhile waits
// only until these reports are made.
void ReportWaitingAtTheEnd(int exitCode, bool processEndsNow);
std::chrono::milliseconds EndReportsLimit();
void SetEndReportsLimit(std::chrono::milliseconds limit);  // tests

}  // namespace qix
