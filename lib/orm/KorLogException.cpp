// The exception part of the framework's log: the observers of the platform's throw and fault hooks,
// the exception line and the stack traces (see KorLog.h).

#include <atomic>
#include <cerrno>
#include <mutex>

#include "lib/orm/KorLog.h"
#include "lib/orm/KorMapFile.h"
#include "platform/FaultHook.h"
#include "platform/StackTrace.h"
#include "platform/ThrowHook.h"

namespace kor {
namespace {

// Set while this thread writes an exception line or a stack trace: exceptions raised meanwhile are
// not logged (they would recurse).
thread_local bool tSuspended = false;

struct Suspend {
  bool wasSuspended = tSuspended;
  Suspend() { tSuspended = true; }
  ~Suspend() { tSuspended = wasSuspended; }
};

std::atomic<bool> gCaptureAvailable{true};

// The frames a trace may need beyond StackTraceLevel: those of the hooks and of the log itself.
constexpr int kOwnFramesMargin = 64;

void OnThrow(const plat::ThrowEvent& e, void*) {
  if (tSuspended) return;
  TKorRaisedException r;
  r.Language = true;
  r.Type = e.Type;
  r.Code = plat::kLanguageExceptionCode;
  if (e.StdException) {
    r.ClassName = ExceptionClassName(*e.StdException);
    r.Message = e.StdException->what();
  } else {
    r.ClassName = "EExternalException";
    r.External = true;
  }
  r.Address = e.RaiseAddress;
  r.StackPosition = e.StackPosition;
  LogRaisedException(r);
}

void OnFault(const plat::FaultEvent& e, void*) {
  if (tSuspended) return;
  TKorRaisedException r;
  r.Language = false;
  r.Type = e.Class.Type;
  r.ClassName = e.Class.Name;
  r.External = true;
  r.Code = e.Class.ExceptionCode;
  r.Address = e.Address;
  r.StackPosition = e.StackPosition;
  LogRaisedException(r);
}

}  // namespace

void InstallKorExceptionHook() {
  static std::once_flag once;
  std::call_once(once, [] {
    plat::PrepareStackTrace();
    plat::AddThrowObserver(OnThrow, nullptr);
    plat::AddFaultObserver(OnFault, nullptr);
  });
}

void SetStackCaptureAvailable(bool Available) { gCaptureAvailable.store(Available, std::memory_order_relaxed); }

void LogRaisedException(const TKorRaisedException& E) {
  if (tSuspended) return;
  Suspend guard;
  int savedErrno = errno;
  try {
    TKorLog* log = FindExceptionLog();
    TKorLogFamily* family = log ? log->fFamily : nullptr;
    if (family) {
      TKorLogInfo level = sllExceptionOS;
      bool write = true;
      if (E.Language) {
        level = sllException;
        write = family->Level().Contains(sllException);
      }
      for (const std::type_info* ignored : family->ExceptionIgnore)
        if (ignored && E.Type && *ignored == *E.Type) write = false;
      if (write) {
        std::lock_guard<std::recursive_mutex> l(log->fLockCS);
        log->LogHeaderLock(level, savedErrno);
        TTextWriter& W = *log->fWriter;
        W.AddString(E.ClassName);
        if (level == sllExceptionOS || E.External) {
          W.Add(' ', '(');
          W.AddBinToHexDisplay(&E.Code, 4);
          W.AddShort(") at ");
        } else {
          W.AddShort(" (\"");
          W.AddJSONEscape(E.Message ? E.Message : "");
          W.AddShort("\") at ");
        }
        log->WriteLocation(E.Address);
        WriteStackTrace(*log, W, E.StackPosition, E.Address);
        W.AddCR();
        W.Flush();
      }
    }
  } catch (...) {
    // A log that cannot be written loses this line; the exception itself goes on unchanged.
  }
  errno = savedErrno;
}

[[gnu::noinline]] void WriteStackTrace(TKorLog& Log, TTextWriter& W, const void* StackPosition,
                                       const void* FromAddress) {
  TKorLogFamily* family = Log.GenericFamily();
  int level = family ? family->StackTraceLevel() : 0;
  if (level == 0) return;
  Suspend guard;
  void* frames[256 + kOwnFramesMargin];
  if (gCaptureAvailable.load(std::memory_order_relaxed)) {
    int n = plat::CaptureStackTrace(frames, level + kOwnFramesMargin);
    // The frames before FromAddress are those of the hooks and of this routine.
    int first = 0;
    for (int i = 0; i < n && FromAddress; ++i)
      if (frames[i] == FromAddress) {
        first = i;
        break;
      }
    if (first < n) {
      W.AddShort(" stack trace API ");
      for (int i = first; i < n && i < first + level; ++i) TKorMapFile::Log(&W, frames[i], true);
      return;
    }
    if (family->StackTraceUseOnlyAPI()) return;
  }
  W.AddShort(" stack trace ");
  int n = plat::ScanStackForReturnAddresses(StackPosition, frames, level);
  for (int i = 0; i < n; ++i) TKorMapFile::Log(&W, frames[i], true);
}

}  // namespace kor
