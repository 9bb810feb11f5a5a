#pragma once
// The reporter's exception object and its bug report. Every exception the reporter handles, and
// every report of the current state a program asks for, is one TIQEException: what is known about
// the exception (class, message, address, thread, CPU context), its own settings overrides, the
// header fields and sections from which the text is made, and the actions (show, save, print,
// continue). The header is cheap and filled at once; the thread traces, registers, stack dump,
// disassembly and plugin texts are filled by CompleteBugReport, inline on the thread that asks.
//
// The report file: one UTF-8 text file of reports, each beginning with "date/time" and followed by
// an empty line; a repeated report replaces its older copy with a "count", and the oldest reports
// are cut when the file grows past its limit. Writers of every thread and process are serialised
// by an flock on the file (bounded wait) plus a process mutex.
//
// Threads: an exception object is used by the thread that handles it and by whoever holds it; its
// cached text is guarded by a mutex with a change counter, the field lists lock themselves. Reporting
// never recurses on a thread (a thread-local guard).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/crashreport/qixExcept.h"
#include "lib/crashreport/qixWindowSide.h"

namespace qix {
enum TExceptType : int32_t { etNormal, etFrozen, etHidden };
enum TExceptPhase : int32_t { epNotHandledYet, epQuickFiltering, epMainPhase, epPostProcessing, epCompleteReport };
enum TExceptSource : int32_t {
  esManual, esAntiFreezeCheck, esBcbAbnormalProgramTermination, esSysUtilsShowException, esApplicationShowException,
  esApplicationHandleException, esCGI, esISAPI, esHttpExtension, esIntraweb, esTThreadSynchronize, esRuntimeError,
  esInitializePackage, esExceptProc, esSystemExceptionHandler, esHidden, esThreadFrame, esTThreadExecute,
  esUnhandledFilter
};

// The CPU context of an exception: the x86-64 general registers, rip and rflags.
struct TCpuContext {
  uint64_t rax = 0, rbx = 0, rcx = 0, rdx = 0, rsi = 0, rdi = 0;
  uint64_t r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0;
  uint64_t rip = 0, rsp = 0, rbp = 0, rflags = 0;
};
// The registers of a signal handler's ucontext_t.
TCpuContext ContextFromUcontext(const void* ucontext);

// One inner exception: an exception that was pending on the thread when a newer one was raised.
struct TInnerException {
  WideString ExceptClass, ExceptMessage;
  bool ExtException = false, BcbTermination = false;
  uintptr_t ExceptAddr = 0;
  TCpuContext Context;
  bool HasContext = false;
};
// Most recent first.
using TDAInnerException = std::vector<TInnerException>;

// One thread section of a report.
struct TThreadStack {
  pid_t tid = 0;
  WideString threadName;
  uintptr_t exceptAddr = 0;
  bool exceptThread = false, extException = false;
  uintptr_t stackBottom = 0, stackTop = 0, creatorAddr = 0, ebp = 0;
  uintptr_t rip = 0;  // with a context: the instruction the thread was at
  bool bcbTermination = false;
  std::string preparedStack;
  pid_t creatorTid = 0;
  int innerExceptNo = 0;
  WideString innerExceptClass, innerExceptMessage;
  bool hasContext = false;  // the section traces from the exception's context
};

class IQEException;
using TBugReportCallback = void (*)(bool complete, const std::string& bugReport,
                                    const std::shared_ptr<IQEException>& exceptIntf);

// The exception object. Settings read through it see its own overrides first.
class IQEException {
 public:
  virtual ~IQEException() = default;
  // The exception's settings: its own table, then the module's, then the defaults.
  virtual IQEModuleSettings& Settings() = 0;

  virtual TExceptPhase GetPhase() = 0;
  virtual bool GetCanContinue() = 0;
  virtual void SetCanContinue(bool value) = 0;
  virtual TExceptType GetExceptType() = 0;
  virtual const void* GetExceptObject() = 0;
  virtual WideString GetExceptClass() = 0;
  virtual WideString GetExceptMessage() = 0;
  virtual void SetExceptMessage(std::u16string_view value) = 0;
  virtual uintptr_t GetExceptAddr() = 0;
  virtual pid_t GetCrashedThreadId() = 0;
  // 0 outside 0..2.
  virtual uint32_t GetCallstackCrc(int index) = 0;
  // nullptr when the exception came without a context.
  virtual const TCpuContext* GetContext() = 0;
  virtual TExceptSource GetSource() = 0;
  virtual const void* GetRelatedObject() = 0;
  virtual TModuleHandle GetPackage() = 0;
  virtual std::shared_ptr<IQEFields> GetBugReportHeader() = 0;
  virtual std::shared_ptr<IQEFields> GetBugReportSections() = 0;
  // The text (UTF-8, CR LF line breaks); with mustBeComplete the slow parts are computed first.
  virtual std::string GetBugReport(bool mustBeComplete = true) = 0;
  virtual void SetBugReport(std::string value) = 0;
  virtual std::shared_ptr<INVBitmap> GetScreenShot() = 0;
  virtual void SetScreenShot(std::shared_ptr<INVBitmap> value) = 0;
  virtual void BeginUpdate() = 0;
  virtual void EndUpdate() = 0;
  virtual void RegisterBugReportCallback(TBugReportCallback callback, bool critical) = 0;
  virtual void UnregisterBugReportCallback(TBugReportCallback callback) = 0;
  virtual bool GetCreateBugReport() = 0;
  virtual void SetCreateBugReport(bool value) = 0;
  virtual bool GetCreateScreenShot() = 0;
  virtual void SetCreateScreenShot(bool value) = 0;
  virtual bool GetCallHandlers() = 0;
  virtual void SetCallHandlers(bool value) = 0;
  virtual bool GetAppendScreenShot() = 0;
  virtual void SetAppendScreenShot(bool value) = 0;
  virtual TQEShowSetting GetShowSetting() = 0;
  virtual void SetShowSetting(TQEShowSetting value) = 0;
  virtual WideString GetShowAssistant() = 0;
  virtual void SetShowAssistant(std::u16string_view value) = 0;
  // Actions. Dialogs and printing belong to the window side; headless, Show writes the exception
  // message to standard output.
  virtual void Show() = 0;
  virtual void ShowBugReport(uintptr_t parentWindow = 0) = 0;
  virtual bool SaveBugReport(uintptr_t parentWindow = 0) = 0;
  // Sends the report as the settings say, in the background when "SendInBackgr" is on.
  virtual void SendBugReport(uintptr_t parentWindow = 0) = 0;
  virtual void PrintBugReport(uintptr_t parentWindow = 0) = 0;
  virtual void ContinueApplication(uintptr_t parentWindow = 0) = 0;
  // Fire their action handlers, complete and save the report, then start the program again (exit
  // code 2) or end it (exit code 1); a handler that handles the action stops it.
  virtual void RestartApplication(uintptr_t parentWindow = 0) = 0;
  virtual void CloseApplication(uintptr_t parentWindow = 0) = 0;

  // Internal.
  virtual bool CriticalBugReportCallbackExists() = 0;
  virtual void SetPhase(TExceptPhase value) = 0;
  virtual bool GetMailWasSent() = 0;
  virtual void SetMailWasSent(bool value) = 0;
  // Whether the report file holds this report as it stands now: set by its automatic save, cleared
  // by any change of the report since (an assistant adds the user's contact and words).
  virtual bool GetMailWasSaved() = 0;
  virtual void SetMailWasSaved(bool value) = 0;
  // The text that the automatic save wrote into the report file (empty before): a later save of
  // this exception replaces that entry rather than counting it as another occurrence.
  virtual std::string GetSavedReportText() { return {}; }
  virtual void SetSavedReportText(const std::string&) {}
  virtual bool FirstCompleteCallback() = 0;
  virtual bool FirstAutoSave() = 0;
  virtual void SetInner(const TDAInnerException& inner) = 0;
  // Waits for a report being sent in the background (before the process ends).
  virtual void WaitForSendThread() = 0;
  // A change of the header or sections: drops the cached text and fires the change event.
  virtual void SetModified() = 0;
  // Completes the report on a thread of its own, spared by every pause, while the caller goes on
  // (the handling thread shows the dialog, whose tabs follow each stored section); GetBugReport(true)
  // then waits for that thread. True when the thread runs or ran, or the report is complete; false
  // when no thread could start now (the loader's locks are held): the caller completes it itself.
  virtual bool StartCompleteThread() = 0;
  // The completion thread's id, 0 before it runs.
  virtual pid_t GetCompleteThreadId() = 0;
};

// Every argument may be empty. With none, the exception being handled on the calling thread is
// reported (etNormal), or the current state (etFrozen) when none is. `exceptPtr` stands for a
// missing object in place of the exception being handled (the handling thread has none);
// `innerChain` in place of the calling thread's inner exceptions.
std::shared_ptr<IQEException> CreateExceptionObject(
    TExceptType exceptType, const void* exceptObject = nullptr, uintptr_t exceptAddr = 0, bool canContinue = true,
    pid_t crashedThreadId = 0, uintptr_t currentEsp = 0, uintptr_t currentEbp = 0,
    const TCpuContext* context = nullptr, std::shared_ptr<IQEModuleSettings> settings = nullptr,
    TExceptSource source = esManual, const void* relatedObject = nullptr, TModuleHandle package = 0,
    std::string preparedStack = {}, bool dontCompleteYet = false, std::exception_ptr exceptPtr = nullptr,
    const TDAInnerException* innerChain = nullptr);

// At shutdown: asks every running completion thread to give up and waits, at most `limit`, until
// each has ended and let go of its report. True when none runs any more.
bool StopReportCompletions(std::chrono::milliseconds limit);

// Fills a missing object (the exception being handled), address, prepared stack and context
// (remembered for the object by the thread exception memory).
void CompleteExceptParams(const void*& object, uintptr_t& address, std::string& preparedStack, TCpuContext& context,
                          bool& hasContext);
// Moves an address that lies 4 bytes before an instruction start of its function; any doubt leaves
// it as it is.
void AdjustExceptAddr(const void* object, uintptr_t& address);

// ---- Exception handlers -------------------------------------------------------------------------
// Code takes part in the handling: exception handlers per phase, action handlers before and after
// each action, hidden-exception handlers. A handler may set `handled`. A handler that asks for the
// main thread is called there through the main thread's message queue (StartHandlerWindow).

enum TSyncType : uint8_t { stDontSync, stTrySyncCallOnSuccess, stTrySyncCallAlways };
enum TExceptAction : int32_t {
  eaSendBugReport, eaSaveBugReport, eaPrintBugReport, eaSendBugReport2, eaSaveBugReport2, eaPrintBugReport2,
  eaSendBugReport3, eaSaveBugReport3, eaPrintBugReport3, eaShowBugReport, eaHelp, eaContinueApplication,
  eaRestartApplication, eaCloseApplication
};
using TExceptEvent = void (*)(const std::shared_ptr<IQEException>& exceptIntf, bool& handled);
using TExceptActionEvent = void (*)(TExceptAction action, const std::shared_ptr<IQEException>& exceptIntf,
                                    bool& handled);
// Event types of a firing.
inline constexpr int kExceptionEvent = 0, kActionEvent = 1, kHiddenEvent = 2;

void RegisterExceptionHandler(TExceptEvent handler, TSyncType sync, TExceptPhase phase);
void UnregisterExceptionHandler(TExceptEvent handler);
void RegisterActionHandler(TExceptActionEvent handler, TSyncType sync);
void UnregisterActionHandler(TExceptActionEvent handler);
void RegisterHiddenExceptionHandler(TExceptEvent handler, TSyncType sync);
void UnregisterHiddenExceptionHandler(TExceptEvent handler);

struct TFireHandlersParams {
  int eventType = kExceptionEvent;
  TExceptAction action = eaSendBugReport;
  std::shared_ptr<IQEException> exc;
  bool handled = false, callSync = false, syncFailed = false;
};
// Fires the handlers of one event; `handled` is read and written.
void RunExceptionHandlers(uintptr_t parentWindow, int eventType, TExceptAction action, bool& handled,
                          const std::shared_ptr<IQEException>& exc);
// Calls the eligible handlers in this thread; true when one was called.
bool CallHandlerLists(TFireHandlersParams& params);
// Some handler of the event wants the main thread.
bool NeedsMainThreadCall(int eventType, const TFireHandlersParams& params);
// The handler of the main thread's handler message: wParam 0 calls the lists of the params in
// lParam; the answer is always 777.
void OnHandlerMessage(uint64_t wParam, int64_t lParam, int64_t& result);
// On the main thread: the message through which handlers are called there.
bool StartHandlerWindow();
void StopHandlerWindow();
// Copies what the user entered in the forms of an assistant that ended with nvmOk into the report:
// edits as header fields (or sections of their own), check boxes as "yes" or "no".
void StoreAssistantInput(const std::shared_ptr<INVAssistant>& assistant, const std::shared_ptr<IQEException>& exc);
// Some exception handler is registered for epCompleteReport.
bool HasCompletePhaseHandler();

// ---- Report plugins ------------------------------------------------------------------------------
using TBugReportPluginW = std::function<std::string()>;
struct TReportPlugin {
  WideString name, description;
  TBugReportPluginW proc;
  bool ownSection = false;
};
void AddReportPlugin(std::u16string_view name, std::u16string_view description, TBugReportPluginW proc,
                     bool ownSection);
void RemoveReportPlugin(std::u16string_view name);
// The first registered plugin of that name (case ignored); false when none.
bool FindReportPlugin(std::u16string_view name, TReportPlugin& plugin);
// Registers "hardware", "processes" and "modules" (once).
void RegisterBuiltInPlugins();
std::string HardwarePluginText();
// The same over another tree of device classes (tests).
std::string HardwarePluginTextOf(const std::string& sysClassRoot);
std::string ProcessesPluginText();
std::string ModulesPluginText();
// Linux scheduling as the priority classes of the report: "idle", "below normal", "normal",
// "above normal", "high", "realtime".
std::string PriorityClassText(int nice, int policy);

// ---- Header and section texts -------------------------------------------------------------------
// "1 day 3 hours " style: two units, the first not 0.
std::string DurationText(int64_t seconds);
std::string CpuRegistersText(const TCpuContext& context);
// At most 20 lines of 16 bytes from rsp, bounded by the end of rsp's mapping (or `limit` when not 0).
std::string StackDumpText(const TCpuContext& context, uintptr_t limit = 0);
// The report's number of this process (1 for the first).
uint64_t NextExceptionNumber();
// The state of a thread of this process: registers and stack bounds (another thread answers the
// capture signal within 1 s), priority (nice value) and whether it is stopped. False when it does
// not answer.
struct TThreadState {
  uintptr_t rip = 0, rsp = 0, rbp = 0, stackTop = 0;
  int priority = 0;
  bool suspended = false;
};
bool ReadThreadState(pid_t threadId, TThreadState& state, int timeoutMs = 1000);

// ---- Thread registry ----------------------------------------------------------------------------
// Adds, replaces or (empty name, no creator) removes the record of a thread.
void UpdateThreadRecord(pid_t threadId, std::u16string_view name, pid_t creatorThreadId, uintptr_t creatorAddr,
                        std::u16string_view creatorText);
void RegisterThreadName(pid_t threadId, std::u16string_view name);
// The text that names a thread in a report: "name ($hex)" or "thread $hex (creator text)"; the
// kernel name (pthread_setname_np) stands in for a missing registry name. Empty for the reporter's
// own threads and "-" unless showReporterThreads.
WideString DescribeThread(pid_t threadId, bool showReporterThreads, uintptr_t* creatorAddr = nullptr,
                          pid_t* creatorThreadId = nullptr);
// The main thread as recorded (the process id on Linux).
pid_t MainThreadId();

// The name of a C++ type from its mangled name, without its namespaces (unless it is a template).
std::string DemangleTypeName(const char* name);

// A report is being built or written on this thread: a second one must not start.
bool ReportInProgress();
class TReportGuard {
 public:
  TReportGuard();
  ~TReportGuard();
  TReportGuard(const TReportGuard&) = delete;
  TReportGuard& operator=(const TReportGuard&) = delete;
  // False when another report was already in progress on this thread.
  bool Entered() const { return entered_; }

 private:
  bool entered_;
};

// ---- Report file --------------------------------------------------------------------------------
// Writes one report into the report file (none: the "BugRepFile" setting, beside the program, with
// the per-user folder as fallback); merges a duplicate and cuts the oldest reports. True when
// written.
bool SaveBugReportFile(const std::string& fileName, const std::string& bugReport, uintptr_t parentWindow,
                       IQESettings* settings, bool automatic);
bool SaveBugReportText(const std::string& bugReport, IQESettings* settings);
// The automatic save of a report into the report file of the settings; a report the file does not
// take now goes to the program's keeper (SetReportKeeper), where it waits with the log's reports.
enum class TReportSave { Saved, Kept, Lost };
TReportSave SaveOrKeepBugReport(const std::string& bugReport, IQESettings* settings);
// A line in the program's log (SetReporterLog); false without one.
bool SayInProgramLog(const std::string& line);
// Through the window side; 0.
int PrintReportText(const std::string& bugReport, uintptr_t parentWindow, IQESettings* settings);
std::string ReportHeaderValue(std::string_view bugReport, std::string_view fieldName);
std::string ReportSectionText(std::string_view bugReport, std::string_view sectionName);
void InsertHeaderLine(std::string& bugReport, std::string_view name, std::string_view afterName,
                      std::string_view value);
bool SameHeaderValue(std::string_view report1, std::string_view report2, std::string_view fieldName);
// The lock of this process's report-file writers, and the bounded flock that serialises them with
// other processes (false when the file stays locked for 10 s).
std::mutex& ReportFileWriterMutex();
bool LockReportFileBounded(int fd);
bool CreateFolderPath(const std::string& filePath);

// ---- Thread exception memory --------------------------------------------------------------------
// The throw site and signal hooks call these. A record per thrown object (keyed by its address)
// keeps the raise address, context and a stack snapshot; a per-thread block keeps the remembered
// object and the chain of inner exceptions.
// A record for a thrown object, with the snapshot of the stack at its throw (PrepareStackSnapshot).
void AttachStackInfo(const void* object, std::string preparedStack = {});
void RememberThreadException(const void* object, uintptr_t address, const TCpuContext* context);
void ReleaseStackInfo(const void* object);
// The record of an object: false when it has none or it was never filled.
bool StackInfoOf(const void* object, uintptr_t& address, TCpuContext& context, std::string& preparedStack);
// The trace of the raise of an object with a filled record; empty otherwise.
std::string StackInfoTraceText(const void* object);
// The thread's inner-exception chain below `object` (most recent first).
TDAInnerException ThreadInnerExceptions(const void* object);
void ForgetThreadException();

}  // namespace qix
