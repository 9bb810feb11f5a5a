#pragma once
// The framework's log files: one per log class (TKorLog or a descendant), or one per log class and
// thread. Each log class owns one settings object, its family (TKorLogFamily), created on first
// use; everything is off until the family's Level holds a level, and no file exists before the
// first line of an enabled level.
//
// A file starts with a header (lines separated by a single CR):
//   <executable path> <version> (<build date YYYY-MM-DD hh:mm:ss>)
//   Host=<computer> User=<user> CPU=<count>*<architecture>-<family>-<revision>
//     OS=<code>.<service pack>=<major>.<minor>.<build> Wow64=0 Freq=<counter frequency>
//   <log class> 1.17 <local date-time YYYY-MM-DDThh:mm:ss>
// and an empty line; then one line per event, ended by CR LF:
//   YYYYMMDD hhmmssCC<tag><one TAB per traced depth><text>
// where CC is the milliseconds divided by 16 and the tag the level's 7 characters (" info  ");
// with HighResolutionTimeStamp the time is the elapsed counter since the header in 16 hexadecimal
// digits. Traced methods (Enter) write a "  +    " line and, when their reference is released, a
// "  -    " line ending with the elapsed time SS.mmm.uuu.
//
// Every line is written under the log's lock, so any number of threads may share one log.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "lib/orm/KorStreams.h"
#include "lib/orm/KorTextWriter.h"
#include "platform/typeinfo/TypeInfo.h"

namespace kor {

enum TKorLogInfo : uint8_t {
  sllNone, sllInfo, sllDebug, sllTrace, sllWarning, sllError, sllEnter, sllLeave, sllLastError,
  sllException, sllExceptionOS, sllMemory, sllStackTrace, sllFail, sllSQL, sllCache, sllResult,
  sllDB, sllHTTP, sllClient, sllServer, sllServiceCall, sllServiceReturn, sllUserAuth,
  sllCustom1, sllCustom2, sllCustom3, sllCustom4
};
QM_DECLARE_TYPEINFO(TKorLogInfo);
using TKorLogInfos = plat::TSet<TKorLogInfo>;

// The 7 characters written for a level in each line.
std::string_view KorLogLevelTag(TKorLogInfo Level);

class TKorLog;
class TKorLogFamily;
struct TKorRaisedException;

// Called for every file to archive, then once with an empty file name; the destination is
// ArchivePath + "log/" + YYYYMM + "/" after the first file's date.
using TKorLogArchiveEvent = std::function<void(const std::string& aOldLogFileName, const std::string& aDestinationPath)>;

// One traced method on a log's recursion stack.
struct TKorLogCurrentIdent {
  const plat::TObject* Instance = nullptr;
  const plat::TClassInfo* ClassType = nullptr;
  const char* Method = nullptr;  // null: the caller's location is written instead
  const void* Caller = nullptr;
  int64_t EnterTimeStamp = 0;
};

// The operations of a log as callers see it.
class IKorLog {
 public:
  virtual ~IKorLog() = default;
  // The pattern expanded as TTextWriter::Add(Format) does, control characters of texts as spaces;
  // the instance first as ClassName(address) and a space when given.
  virtual void Log(TKorLogInfo Level, const char* TextFmt, std::initializer_list<TVarRec> TextArgs,
                   const plat::TObject* Instance = nullptr) = 0;
  // The text with control characters as spaces.
  virtual void Log(TKorLogInfo Level, std::string_view Text, const plat::TObject* Instance = nullptr) = 0;
  // An object as JSON ("Instance=nil" for null).
  virtual void Log(TKorLogInfo Level, const plat::TObject* Instance) = 0;
  // An exception: "ClassName(address)": and its message between double quotes.
  virtual void Log(TKorLogInfo Level, const std::exception& E) = 0;
  // Name=value of a typed value: enumerations by name, objects and dynamic arrays as JSON.
  virtual void Log(TKorLogInfo Level, const char* aName, const plat::TTypeInfo* aTypeInfo, const void* aValue,
                   const plat::TObject* Instance = nullptr) = 0;
  // The location of the caller.
  virtual void Log(TKorLogInfo Level) = 0;
  virtual TKorLog* Instance() = 0;
};

// The reference that Enter returns: it wrote the enter line, and it writes the leave line when it
// is destroyed. Empty (false) when there is no log. Move-only.
class IKorLogPtr {
 public:
  IKorLogPtr() = default;
  IKorLogPtr(IKorLogPtr&& Other) noexcept : fLog(Other.fLog), fEntered(Other.fEntered) { Other.fLog = nullptr; }
  IKorLogPtr& operator=(IKorLogPtr&& Other) noexcept;
  IKorLogPtr(const IKorLogPtr&) = delete;
  IKorLogPtr& operator=(const IKorLogPtr&) = delete;
  ~IKorLogPtr() { Release(); }
  explicit operator bool() const { return fLog != nullptr; }
  IKorLog* operator->() const;
  IKorLog* get() const;
  // Writes the leave line now (when the enter line was written).
  [[gnu::noinline]] void Release();

 private:
  friend class TKorLog;
  IKorLogPtr(TKorLog* aLog, bool aEntered) : fLog(aLog), fEntered(aEntered) {}
  TKorLog* fLog = nullptr;
  bool fEntered = false;  // an entry was pushed on the recursion stack
};

class TKorLogFamily : public plat::TObject {
 public:
  // Appends the family to the process-wide list (its index is Ident) and sets the defaults.
  explicit TKorLogFamily(const plat::TClassInfo* aKorLog);
  // Runs the archiving when OnArchive is set and leaves the family list.
  ~TKorLogFamily() override;
  TKorLogFamily(const TKorLogFamily&) = delete;
  TKorLogFamily& operator=(const TKorLogFamily&) = delete;

  // The log to write to: the calling thread's own with PerThreadLog (for the first 16 families;
  // later ones share one log), else the shared log; created on first use. Null once the process
  // is ending.
  TKorLog* KorLog();

  const plat::TClassInfo* KorLogClass() const { return fKorLogClass; }
  int32_t Ident() const { return fIdent; }
  TKorLogInfos Level() const { return TKorLogInfos::FromMask(fLevel.load(std::memory_order_relaxed)); }
  // sllEnter and sllLeave go together; sllException or sllExceptionOS make the family handle
  // exceptions.
  void SetLevel(TKorLogInfos aLevel);
  TKorLogInfos LevelStackTrace() const { return fLevelStackTrace; }
  void SetLevelStackTrace(TKorLogInfos Value) { fLevelStackTrace = Value; }
  // Folders end with '/'.
  const std::string& DestinationPath() const { return fDestinationPath; }
  void SetDestinationPath(const std::string& Value);
  const std::string& DefaultExtension() const { return fDefaultExtension; }
  void SetDefaultExtension(const std::string& Value) { fDefaultExtension = Value; }
  const std::string& ArchivePath() const { return fArchivePath; }
  void SetArchivePath(const std::string& Value);
  int32_t ArchiveAfterDays() const { return fArchiveAfterDays; }
  void SetArchiveAfterDays(int32_t Value) { fArchiveAfterDays = Value; }
  int32_t BufferSize() const { return fBufferSize; }
  void SetBufferSize(int32_t Value) { fBufferSize = Value; }
  bool PerThreadLog() const { return fPerThreadLog; }
  void SetPerThreadLog(bool Value) { fPerThreadLog = Value; }
  bool IncludeComputerNameInFileName() const { return fIncludeComputerNameInFileName; }
  void SetIncludeComputerNameInFileName(bool Value) { fIncludeComputerNameInFileName = Value; }
  bool HighResolutionTimeStamp() const { return fHRTimeStamp; }
  void SetHighResolutionTimeStamp(bool Value) { fHRTimeStamp = Value; }
  bool WithUnitName() const { return fWithUnitName; }
  void SetWithUnitName(bool Value) { fWithUnitName = Value; }
  uint32_t AutoFlushTimeOut() const { return fAutoFlush.load(std::memory_order_relaxed); }
  // Seconds between flushes of every log of the family by the process's flush thread (started
  // here when needed); 0 stops them.
  void SetAutoFlushTimeOut(uint32_t Value);
  uint8_t StackTraceLevel() const { return fStackTraceLevel; }
  void SetStackTraceLevel(uint8_t Value) { fStackTraceLevel = Value; }
  bool StackTraceUseOnlyAPI() const { return fStackTraceUseOnlyAPI; }
  void SetStackTraceUseOnlyAPI(bool Value) { fStackTraceUseOnlyAPI = Value; }
  bool HandleExceptions() const { return fHandleExceptions; }

  TKorLogArchiveEvent OnArchive;
  // Exceptions of these exact types are not logged.
  std::vector<const std::type_info*> ExceptionIgnore;

  // For every file of DestinationPath named "*" + DefaultExtension (not a folder, not starting
  // with '.') last written ArchiveAfterDays days ago or earlier: OnArchive(file, destination);
  // then OnArchive("", destination). Nothing without OnArchive or when the "log" folder under
  // ArchivePath cannot be made.
  void ArchiveLogFiles();

 private:
  friend class TKorLog;
  TKorLog* CreateLog(bool aPerThread);

  int32_t fArchiveAfterDays = 7;
  std::string fArchivePath;
  std::atomic<uint32_t> fLevel{0};
  TKorLogInfos fLevelStackTrace;
  bool fPerThreadLog = false;
  bool fIncludeComputerNameInFileName = false;
  std::atomic<TKorLog*> fGlobalLog{nullptr};
  const plat::TClassInfo* fKorLogClass;
  int32_t fIdent = -1;
  std::string fDestinationPath;
  std::string fDefaultExtension = ".log";
  int32_t fBufferSize = 4096;
  bool fHRTimeStamp = false;
  bool fWithUnitName = false;
  std::atomic<uint32_t> fAutoFlush{0};
  bool fHandleExceptions = false;
  uint8_t fStackTraceLevel = 20;
  bool fStackTraceUseOnlyAPI = false;
};
QM_DECLARE_TYPEINFO(TKorLogFamily);

class TKorLog : public plat::TObject, public IKorLog {
 public:
  // A log of its class's family (the family sets itself when it creates the log).
  TKorLog();
  explicit TKorLog(TKorLogFamily* aFamily);
  // Flushes to disk and closes the file.
  ~TKorLog() override;
  TKorLog(const TKorLog&) = delete;
  TKorLog& operator=(const TKorLog&) = delete;

  // The family of a log class (TKorLog or a descendant), created on first use; null for a null
  // class or one that is not a log class.
  static TKorLogFamily* Family(const plat::TClassInfo* aClass);
  static TKorLogFamily* Family();
  template <class L>
  static TKorLogFamily* FamilyOf() {
    return Family(plat::ClassInfoFor<L>());
  }
  // The log of TKorLog's family to write to (see TKorLogFamily::KorLog).
  static TKorLog* Add();
  // Traces a method of an instance (or of a class, or a named function): with sllEnter in the
  // family's Level, writes the enter line now; the reference writes the leave line when released.
  // Empty when there is no log.
  [[gnu::noinline]] static IKorLogPtr Enter(const plat::TObject* aInstance = nullptr, const char* aMethodName = nullptr);
  [[gnu::noinline]] static IKorLogPtr Enter(const plat::TClassInfo* aClassType, const char* aMethodName = nullptr);
  [[gnu::noinline]] static IKorLogPtr Enter(const char* aMethodName);
  // The same in a given family (for descendants' own Enter).
  static IKorLogPtr EnterIn(TKorLogFamily* aFamily, const plat::TObject* aInstance, const plat::TClassInfo* aClassType,
                            const char* aMethodName, const void* aCaller);

  void Log(TKorLogInfo Level, const char* TextFmt, std::initializer_list<TVarRec> TextArgs,
           const plat::TObject* Instance = nullptr) override;
  void Log(TKorLogInfo Level, const char* TextFmt, const RawUTF8& TextArg, const plat::TObject* Instance = nullptr);
  void Log(TKorLogInfo Level, const char* TextFmt, int64_t TextArg, const plat::TObject* Instance = nullptr);
  void Log(TKorLogInfo Level, std::string_view Text, const plat::TObject* Instance = nullptr) override;
  void Log(TKorLogInfo Level, const plat::TObject* Instance) override;
  void Log(TKorLogInfo Level, const std::exception& E) override;
  void Log(TKorLogInfo Level, const char* aName, const plat::TTypeInfo* aTypeInfo, const void* aValue,
           const plat::TObject* Instance = nullptr) override;
  [[gnu::noinline]] void Log(TKorLogInfo Level) override;
  TKorLog* Instance() override { return this; }

  // Writes the buffered lines to the file; with ForceDiskWrite also to the disk.
  void Flush(bool ForceDiskWrite);
  TKorLogFamily* GenericFamily() const { return fFamily; }
  // Empty until the first line created the file.
  std::string FileName() const;
  // Bytes waiting in the writer.
  int32_t PendingBytes();
  // The current depth of traced methods.
  int32_t RecursionCount() const { return fRecursionCount; }

 protected:
  // Creates the file (name, see the header comment) and its writer; raises the stream's exception
  // when the file cannot be created.
  virtual void CreateLogWriter();
  virtual void LogFileHeader();
  // The memory counters after an sllMemory tag.
  virtual void AddMemoryStatus();
  virtual void AddTypedValue(const plat::TTypeInfo* aTypeInfo, const void* aValue);

  // Line start (lock held): writer and header when missing, time stamp, tag, one TAB per depth.
  void LogHeaderLock(TKorLogInfo Level, int LastError);
  void WriteLineEnd(TKorLogInfo Level);
  void WriteRecursionEntry(TKorLogCurrentIdent& Entry, TKorLogInfo Kind);
  void WriteLastOSError(int Error);
  void WriteLocation(const void* Address);
  bool Enabled(TKorLogInfo Level) const { return fFamily && fFamily->Level().Contains(Level); }

  TKorLogFamily* fFamily = nullptr;
  std::unique_ptr<TTextWriter> fWriter;
  std::unique_ptr<TFileStream> fWriterStream;
  bool fHeaderWritten = false;
  mutable std::recursive_mutex fLockCS;
  int64_t fStartTimeStamp = 0;
  int64_t fCurrentTimeStamp = 0;
  int64_t fFrequencyTimeStamp = 0;
  std::string fFileName;
  int32_t fRecursionCount = 0;
  int32_t fRecursionMax = 0;
  std::vector<TKorLogCurrentIdent> fRecursion;
  const void* fRecursionCaller = nullptr;
  bool fPerThread = false;

 private:
  friend class IKorLogPtr;
  friend class TKorLogFamily;
  friend void LogRaisedException(const TKorRaisedException& E);
  // The enter line for the entry pushed by EnterIn (returns the new depth), and the leave line.
  int32_t _AddRef();
  int32_t _Release(const void* ReleasedFrom);
};
QM_DECLARE_TYPEINFO(TKorLog);

// What the symbol map and the exception part add to the log: the location of a code address
// (TKorMapFile::Log), the stack trace after a line whose level is in LevelStackTrace, and the
// process-wide exception hook installed the first time a family handles exceptions. Filled with the
// functions below; a null entry writes the plain address, no trace, or installs nothing.
struct TKorLogHooks {
  void (*WriteLocation)(TTextWriter& W, const void* Address) = nullptr;
  void (*WriteStackTrace)(TKorLog& Log, TTextWriter& W) = nullptr;
  void (*InstallExceptionHook)() = nullptr;
};
TKorLogHooks& KorLogHooks();

// ---- exceptions and stack traces (KorLogException.cpp) -------------------------------------------
//
// Once a family's Level holds sllException or sllExceptionOS, every exception raised in the process
// (a C++ `throw` through the platform's throw hook, a processor fault through its fault hook) is
// written as one line to the log FindExceptionLog chooses:
//   <time> EXC   <class> ("<message, JSON-escaped>") at <location> stack trace API <locations>
//   <time> EXCOS <class> (<code, 8 hex digits>) at <location> stack trace API <locations>
// A thrown object that is no std::exception is "EExternalException" with the language exception
// code 0EEDFADE; a fault is the class and Windows code the platform maps its signal to. Language
// exceptions are written only with sllException in Level; classes listed in ExceptionIgnore (exact
// type) are not written. errno is kept. Everything runs on the raising thread, inside the log's
// lock; a thread-local guard keeps exceptions raised while one is written (or while a stack trace
// is written) from being logged again.

// A raised exception as the hooks report it.
struct TKorRaisedException {
  bool Language = true;                  // a C++ exception; false: a processor fault
  const std::type_info* Type = nullptr;  // its exact class (the fault's platform class)
  RawUTF8 ClassName;
  const char* Message = nullptr;  // what() of a std::exception
  bool External = false;          // written with its code instead of a message
  uint32_t Code = 0;
  const void* Address = nullptr;        // where it was raised
  const void* StackPosition = nullptr;  // the stack at that place
};

// The log exceptions of the calling thread go to: its current exception log when its family
// handles exceptions; else the first of its per-thread logs whose family does; else the first log
// of the process whose family does; when no log exists yet, the log of the first family that
// handles exceptions (created now); else null (also once the logs are finalized).
TKorLog* FindExceptionLog();
// Writes the exception line (see above).
void LogRaisedException(const TKorRaisedException& E);
// The stack trace of the calling thread at the end of a log line: nothing when StackTraceLevel is
// 0; " stack trace API " and the location of each return address (the C library's capture, from
// the frame of FromAddress when it is among them, else all of them); when the capture finds
// nothing, or is switched off, " stack trace " and the addresses the stack scan finds from
// StackPosition (unless StackTraceUseOnlyAPI).
void WriteStackTrace(TKorLog& Log, TTextWriter& W, const void* StackPosition, const void* FromAddress);
// Attaches the exception line to the platform's throw and fault hooks (once; the log calls it the
// first time a family handles exceptions).
void InstallKorExceptionHook();
// Switches the C library's stack capture off (tests of the stack scan) or on again.
void SetStackCaptureAvailable(bool Available);
// The log that the calling thread's exceptions go to (the last family log it used that handles
// exceptions); null when none.
TKorLog* CurrentThreadExceptionLog();
// Flushes every log and stops the flush thread; later lines are not written. Run at exit.
void FinalizeKorLogs();

}  // namespace kor
