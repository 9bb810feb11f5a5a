/*
 * Writes levelled log lines to text files and keeps, per log, the stack of traced calls that gives
 * those lines their indentation. A family holds the settings of one log class and hands out either
 * a shared log or one for the calling thread. A log call tests the level, takes the log's own
 * lock, lets LogHeaderLock open the file and start the line, adds its text and closes with
 * WriteLineEnd. Process-wide lists of families and logs serve the flush thread, the exception
 * lookup and the shutdown, after which KorLog returns null.
 */
#include "lib/orm/KorLog.h"

#include <malloc.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "lib/orm/KorDates.h"
#include "lib/orm/KorMapFile.h"
#include "lib/orm/KorRuntime.h"
#include "lib/orm/KorText.h"
#include "lib/orm/KorUTF8.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

BOOST_DESCRIBE_ENUM(TKorLogInfo, sllNone, sllInfo, sllDebug, sllTrace, sllWarning, sllError, sllEnter, sllLeave,
                    sllLastError, sllException, sllExceptionOS, sllMemory, sllStackTrace, sllFail, sllSQL, sllCache,
                    sllResult, sllDB, sllHTTP, sllClient, sllServer, sllServiceCall, sllServiceReturn, sllUserAuth,
                    sllCustom1, sllCustom2, sllCustom3, sllCustom4)
QM_TYPEINFO_ENUM(TKorLogInfo)

QM_TYPEINFO_CLASS_WITH(TKorLogFamily, "KorCommons", [](auto& b) {
  using F = TKorLogFamily;
  // A property given a single accessor can be read but not set. The others go through the setters,
  // so a Level assigned by name also pairs enter with leave and installs the exception hook.
  b.template Property<&F::KorLogClass>("KorLogClass");
  b.template Property<&F::Ident>("Ident");
  b.template Property<&F::Level, &F::SetLevel>("Level");
  b.template Property<&F::LevelStackTrace, &F::SetLevelStackTrace>("LevelStackTrace");
  b.template Property<&F::DestinationPath, &F::SetDestinationPath>("DestinationPath");
  b.template Property<&F::DefaultExtension, &F::SetDefaultExtension>("DefaultExtension");
  b.template Property<&F::ArchivePath, &F::SetArchivePath>("ArchivePath");
  b.template Property<&F::ArchiveAfterDays, &F::SetArchiveAfterDays>("ArchiveAfterDays");
  b.template Property<&F::BufferSize, &F::SetBufferSize>("BufferSize");
  b.template Property<&F::PerThreadLog, &F::SetPerThreadLog>("PerThreadLog");
  b.template Property<&F::IncludeComputerNameInFileName, &F::SetIncludeComputerNameInFileName>(
      "IncludeComputerNameInFileName");
  b.template Property<&F::HighResolutionTimeStamp, &F::SetHighResolutionTimeStamp>("HighResolutionTimeStamp");
  b.template Property<&F::WithUnitName, &F::SetWithUnitName>("WithUnitName");
  b.template Property<&F::AutoFlushTimeOut, &F::SetAutoFlushTimeOut>("AutoFlushTimeOut");
  b.template Property<&F::StackTraceLevel, &F::SetStackTraceLevel>("StackTraceLevel");
  b.template Property<&F::StackTraceUseOnlyAPI, &F::SetStackTraceUseOnlyAPI>("StackTraceUseOnlyAPI");
})

QM_TYPEINFO_CLASS_WITH(TKorLog, "KorCommons", [](auto& b) {
  b.template Property<&TKorLog::GenericFamily>("GenericFamily");
  b.template Property<&TKorLog::FileName>("FileName");
})

namespace {

// The level's ordinal is the index. Every tag is seven characters wide, so that the text after it
// lines up; the assertion below catches a missing tag but not two in the wrong order.
constexpr char kLevelTags[][8] = {
    "       ", " info  ", " debug ", " trace ", " warn  ", " ERROR ", "  +    ", "  -    ", " OSERR ", " EXC   ",
    " EXCOS ", " mem   ", " stack ", " fail  ", " SQL   ", " cache ", " res   ", " DB    ", " http  ", " clnt  ",
    " srvr  ", " call  ", " ret   ", " auth  ", " cust1 ", " cust2 ", " cust3 ", " cust4 "};
static_assert(sizeof kLevelTags / sizeof kLevelTags[0] == sllCustom4 + 1, "one tag per level");

// The counter of time stamps and traced durations: monotonic nanoseconds.
constexpr int64_t kCounterFrequency = 1000000000;
// A monotonic clock keeps traced durations right when the system time is changed while a call is
// running.
int64_t Counter() { return plat::Clock().MonotonicNanos(); }

// ---- facts about the executable and the machine, gathered once --------------------------------------

struct ExecutableInfo {
  std::string FullPath;
  std::string ProgramName;  // file name without its extension
  std::string ExeLine;      // path, version and build date of the header
  std::string Host;
  std::string User;
  std::string CPU;  // count*architecture-family-revision
  std::string OS;   // code.service pack=major.minor.build
};

// Returns the value of the first line that begins with Key, without the blanks after the colon, so
// with several processors the first one counts. A missing key gives an empty string, which atoi
// turns into 0.
std::string FirstCpuInfoValue(const std::string& Text, std::string_view Key) {
  size_t pos = 0;
  while (pos < Text.size()) {
    size_t eol = Text.find('\n', pos);
    if (eol == std::string::npos) eol = Text.size();
    std::string_view line(Text.data() + pos, eol - pos);
    if (line.substr(0, Key.size()) == Key) {
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return std::string(v);
      }
    }
    pos = eol + 1;
  }
  return std::string();
}

const ExecutableInfo& Executable() {
  static const ExecutableInfo info = [] {
    ExecutableInfo e;
    e.FullPath = plat::ProgramFile().string();
    std::string name = plat::ProgramFile().filename().string();
    size_t dot = name.rfind('.');
    // Cuts at the last dot: "tool.v2.bin" becomes "tool.v2". A name whose only dot comes first,
    // such as ".tool", is kept whole, as the log would otherwise have no name.
    e.ProgramName = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    TFileVersion version(e.FullPath, 0);
    e.ExeLine = e.FullPath + " " + UnicodeBufferToUTF8(version.fDetailed) + " (" +
                DateAndTimeToIso8601(version.fBuildDateTime, true, ' ') + ")";
    char host[256] = {};
    // One byte less than the array is offered, because gethostname need not terminate a name it
    // had to cut; the zeroed last byte does it.
    if (gethostname(host, sizeof host - 1) == 0) e.Host = host;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[1024];
    // The call also returns 0 when the user has no entry, so found must be tested as well before
    // the fallback to the environment.
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found)
      e.User = found->pw_name;
    else if (const char* u = std::getenv("USER"))
      e.User = u;
    // The processor as count*architecture-family-revision, revision = model x 256 + stepping.
    std::string cpuinfo;
    if (auto text = plat::ReadFileBytes("/proc/cpuinfo")) cpuinfo = *text;
    int family = std::atoi(FirstCpuInfoValue(cpuinfo, "cpu family").c_str());
    // The tab belongs to the key: without it a "model name" line would match as well.
    int model = std::atoi(FirstCpuInfoValue(cpuinfo, "model\t").c_str());
    int stepping = std::atoi(FirstCpuInfoValue(cpuinfo, "stepping").c_str());
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // Model 85 with stepping 7 gives the revision 85 * 256 + 7 = 21767.
    e.CPU = std::to_string(cpus > 0 ? cpus : 1) + "*" + std::to_string(SystemInfo().wProcessorArchitecture) + "-" +
            std::to_string(family) + "-" + std::to_string(model * 256 + stepping);
    // The kernel release (6.1.0-18-amd64) as major.minor.build.
    int v[3] = {0, 0, 0};
    struct utsname un {};
    if (uname(&un) == 0) {
      const char* p = un.release;
      // Stops at the first part that is not followed by a dot and leaves the rest 0: a release of
      // "5.15-rc1" gives 5, 15, 0.
      for (int i = 0; i < 3 && *p; ++i) {
        v[i] = std::atoi(p);
        while (*p >= '0' && *p <= '9') ++p;
        if (*p != '.') break;
        ++p;
      }
    }
    e.OS = std::to_string(OSVersionCode()) + ".0=" + std::to_string(v[0]) + "." + std::to_string(v[1]) + "." +
           std::to_string(v[2]);
    return e;
  }();
  return info;
}

// ---- process-wide state ------------------------------------------------------------------------------

struct LogGlobals {
  std::mutex lock;  // families, logs, family creation
  std::vector<TKorLogFamily*> families;
  std::vector<TKorLog*> logs;
  std::atomic<bool> finalized{false};
  bool exceptionHookInstalled = false;
  // The flush thread.
  std::mutex flushListLock;  // held while the thread flushes and while a family takes its logs away
  // Guards flushStop and flushSeconds. It is separate from the list locks so that a shutdown can
  // signal the thread while a flush is still busy with the disk.
  std::mutex flushLock;
  std::condition_variable flushWake;
  std::thread flushThread;
  bool flushStop = false;
  uint32_t flushSeconds = 0;
};

LogGlobals& G() {
  static auto* g = [] {
    auto* globals = new LogGlobals;  // never freed: threads may log while the process ends
    // Registered after the statics of the units the log uses were built, so it runs before they
    // are destroyed.
    std::atexit([] { FinalizeKorLogs(); });
    return globals;
  }();
  return *g;
}

// A family's Ident is its index here. Families numbered 16 and above use their shared log even
// when PerThreadLog is set.
constexpr int kPerThreadSlots = 16;
thread_local TKorLog* tPerThreadLogs[kPerThreadSlots];
// The log this thread last got from a family that handles exceptions, which makes it the first
// candidate in FindExceptionLog.
thread_local TKorLog* tExceptionLog;

// A tracer's process id other than 0 means that a debugger is attached; the 10 skips the
// characters of "TracerPid:".
bool DebuggerAttached() {
  auto text = plat::ReadFileBytes("/proc/self/status");
  if (!text) return false;
  size_t p = text->find("TracerPid:");
  return p != std::string::npos && std::atoi(text->c_str() + p + 10) != 0;
}

void AutoFlushThread() {
  LogGlobals& g = G();
  for (;;) {
    {
      std::unique_lock<std::mutex> l(g.flushLock);
      // Waits a second per turn, yet ends at once when FinalizeKorLogs sets the flag. The
      // predicate also covers a flag set before the wait began and wake-ups without a cause.
      if (g.flushWake.wait_for(l, std::chrono::milliseconds(1000), [&g] { return g.flushStop; })) return;
      ++g.flushSeconds;
    }
    // Held until the last flush of this turn, so that a family being destroyed cannot delete a log
    // from the copied list while it is in use here.
    std::lock_guard<std::mutex> list(g.flushListLock);
    std::vector<TKorLog*> logs;
    {
      std::lock_guard<std::mutex> l(g.lock);
      // The list is copied so that the disk writes below do not hold the lock that threads need to
      // create logs.
      logs = g.logs;
    }
    uint32_t seconds;
    {
      std::lock_guard<std::mutex> l(g.flushLock);
      seconds = g.flushSeconds;
    }
    for (TKorLog* log : logs) {
      TKorLogFamily* f = log->GenericFamily();
      uint32_t timeOut = f ? f->AutoFlushTimeOut() : 0;
      // The timeout is a divisor of the running count, not an age of the oldest line: with 10, a
      // family's logs are looked at in turns 10, 20, 30, so a line written in turn 19 goes out one
      // turn later.
      if (timeOut && seconds % timeOut == 0 && log->PendingBytes() > 2) {
        try {
          log->Flush(false);
        } catch (const std::exception&) {
          // A full disk must not end the thread; the lines stay buffered for the next turn.
        }
      }
    }
  }
}

const plat::TClassInfo* KorLogClassInfo() { return plat::ClassInfoFor<TKorLog>(); }

}  // namespace

std::string_view KorLogLevelTag(TKorLogInfo Level) {
  // The length 7 leaves out the terminator. A value beyond the last level gets the blank tag
  // instead of reading past the table.
  return Level <= sllCustom4 ? std::string_view(kLevelTags[Level], 7) : std::string_view(kLevelTags[0], 7);
}

namespace {
void WriteMapLocation(TTextWriter& W, const void* Address) { TKorMapFile::Log(&W, Address); }
// The trace starts at the log's own frame that ends the line (its frames are left out by name).
[[gnu::noinline]] void WriteLineStackTrace(TKorLog& Log, TTextWriter& W) {
  // The function must not be inlined: its return address has to lie in the log method that called
  // it, which is where the trace begins.
  WriteStackTrace(Log, W, nullptr, __builtin_return_address(0));
}
}  // namespace

// The hooks are returned by reference and can be replaced. A null one is allowed: locations then
// appear as bare addresses, stack traces are left out and no exception hook is installed. The last
// is read once, at the first SetLevel that includes an exception level.
TKorLogHooks& KorLogHooks() {
  static TKorLogHooks hooks{WriteMapLocation, WriteLineStackTrace, InstallKorExceptionHook};
  return hooks;
}

// Looks for the closest log whose family handles exceptions: the one this thread used last, then
// its per-thread logs, then any registered log. If no log exists at all, the first suitable family
// creates one.
TKorLog* FindExceptionLog() {
  LogGlobals& g = G();
  if (g.finalized.load(std::memory_order_acquire)) return nullptr;
  auto handles = [](const TKorLog* log) { return log && log->GenericFamily() && log->GenericFamily()->HandleExceptions(); };
  if (handles(tExceptionLog)) return tExceptionLog;
  for (TKorLog* log : tPerThreadLogs)
    if (handles(log)) return log;
  TKorLogFamily* first = nullptr;
  {
    std::lock_guard<std::mutex> l(g.lock);
    for (TKorLog* log : g.logs)
      if (handles(log)) return log;
    if (g.logs.empty())
      for (TKorLogFamily* f : g.families)
        if (f && f->HandleExceptions()) {
          // The family is just remembered here, because KorLog takes the same non-recursive lock
          // when it registers a new log and would block on itself inside this loop.
          first = f;
          break;
        }
  }
  return first ? first->KorLog() : nullptr;
}

TKorLog* CurrentThreadExceptionLog() { return tExceptionLog; }

void FinalizeKorLogs() {
  LogGlobals& g = G();
  // The exchange makes a second call, such as the one at exit after an explicit one, return
  // without doing anything.
  if (g.finalized.exchange(true)) return;
  {
    std::lock_guard<std::mutex> l(g.flushLock);
    // Changed under the lock, so the flush thread cannot test the flag, miss the change and then
    // sleep through the notification.
    g.flushStop = true;
  }
  g.flushWake.notify_all();
  // Joined with no lock held, since the thread may need all of them to finish its current turn.
  if (g.flushThread.joinable()) g.flushThread.join();
  std::vector<TKorLog*> logs;
  std::vector<TKorLogFamily*> families;
  {
    std::lock_guard<std::mutex> l(g.lock);
    logs = g.logs;
    families = g.families;
  }
  // Logs and families stay allocated: a thread still running may hold one.
  for (TKorLog* log : logs) {
    try {
      log->Flush(true);
    } catch (const std::exception&) {
    }
  }
  for (TKorLogFamily* f : families) {
    if (!f) continue;
    try {
      f->ArchiveLogFiles();
    } catch (const std::exception&) {
    }
  }
}

// ---- IKorLogPtr ----------------------------------------------------------------------------------------

IKorLogPtr& IKorLogPtr::operator=(IKorLogPtr&& Other) noexcept {
  if (this != &Other) {
    // The entry held so far is closed first, which writes its leave line. Other then gives up its
    // log, so a traced call is popped by one handle and not by both.
    Release();
    fLog = Other.fLog;
    fEntered = Other.fEntered;
    Other.fLog = nullptr;
  }
  return *this;
}

IKorLog* IKorLogPtr::operator->() const { return fLog; }
IKorLog* IKorLogPtr::get() const { return fLog; }

void IKorLogPtr::Release() {
  TKorLog* log = fLog;
  // Cleared before the call, so a repeated Release does nothing. A handle made while sllEnter was
  // off has fEntered false and pushed no entry, so it must not pop one.
  fLog = nullptr;
  if (log && fEntered) log->_Release(__builtin_return_address(0));
}

// ---- TKorLogFamily -------------------------------------------------------------------------------------

TKorLogFamily::TKorLogFamily(const plat::TClassInfo* aKorLog) : fKorLogClass(aKorLog) {
  fDestinationPath = plat::ProgramFolder().string() + "/";
  fArchivePath = fDestinationPath;
  fLevelStackTrace = TKorLogInfos{sllError, sllLastError, sllException, sllExceptionOS, sllStackTrace, sllFail};
  LogGlobals& g = G();
  std::lock_guard<std::mutex> l(g.lock);
  // The index in the list becomes the Ident and also selects the per-thread slot, so number and
  // insertion must happen under one lock.
  fIdent = static_cast<int32_t>(g.families.size());
  g.families.push_back(this);
}

TKorLogFamily::~TKorLogFamily() {
  try {
    ArchiveLogFiles();
  } catch (const std::exception&) {
  }
  LogGlobals& g = G();
  std::vector<TKorLog*> mine;
  {
    // Taken in the same order as in the flush thread, first flushListLock and then lock; the
    // reverse order could leave the two waiting for each other.
    std::lock_guard<std::mutex> list(g.flushListLock);
    std::lock_guard<std::mutex> l(g.lock);
    // The entry is set to null and not erased, because erasing would shift the others away from
    // their Ident. Loops over the families therefore have to test for null.
    if (fIdent >= 0 && static_cast<size_t>(fIdent) < g.families.size()) g.families[static_cast<size_t>(fIdent)] = nullptr;
    // Moves this family's logs to the end and keeps the rest in order; the tail is then taken over
    // for deletion.
    auto it = std::stable_partition(g.logs.begin(), g.logs.end(), [this](TKorLog* log) { return log->fFamily != this; });
    mine.assign(it, g.logs.end());
    g.logs.erase(it, g.logs.end());
  }
  if (fIdent >= 0 && fIdent < kPerThreadSlots) tPerThreadLogs[fIdent] = nullptr;
  // The class slot is cleared if it still refers to this family, so a later TKorLog::Family call
  // for the class creates a new one.
  if (fKorLogClass && GetClassSlot(fKorLogClass) == this) SetClassSlot(fKorLogClass, nullptr);
  for (TKorLog* log : mine) {
    if (tExceptionLog == log) tExceptionLog = nullptr;
    // Deleted after the locks are released, because the log's destructor writes its buffer to
    // disk.
    delete log;
  }
}

void TKorLogFamily::SetDestinationPath(const std::string& Value) {
  fDestinationPath = Value;
  // File names are appended to the path directly, so the slash has to be there. An empty path
  // stays empty, which switches archiving off.
  if (!fDestinationPath.empty() && fDestinationPath.back() != '/') fDestinationPath += '/';
}

void TKorLogFamily::SetArchivePath(const std::string& Value) {
  fArchivePath = Value;
  if (!fArchivePath.empty() && fArchivePath.back() != '/') fArchivePath += '/';
}

void TKorLogFamily::SetLevel(TKorLogInfos aLevel) {
  // Enter and leave work as a pair: asking for one turns on the other, so that a traced call gets
  // both its lines and its duration.
  if (aLevel.Contains(sllEnter)) aLevel.Include(sllLeave);
  if (aLevel.Contains(sllLeave)) aLevel.Include(sllEnter);
  fLevel.store(aLevel.Mask(), std::memory_order_relaxed);
  fHandleExceptions = aLevel.Contains(sllException) || aLevel.Contains(sllExceptionOS);
  if (fHandleExceptions) {
    LogGlobals& g = G();
    void (*install)() = nullptr;
    {
      std::lock_guard<std::mutex> l(g.lock);
      if (!g.exceptionHookInstalled) {
        // The flag is claimed under the lock so that one thread installs the hook for the whole
        // process. The hook itself runs after the lock is released, so it is free to use the log
        // registry.
        g.exceptionHookInstalled = true;
        install = KorLogHooks().InstallExceptionHook;
      }
    }
    if (install) install();
  }
}

void TKorLogFamily::SetAutoFlushTimeOut(uint32_t Value) {
  // Called for its effect: it creates and registers a log if there is none yet, since the flush
  // thread walks the registered logs.
  KorLog();
  fAutoFlush.store(Value, std::memory_order_relaxed);
  // Zero stops the timed flushing of this family but leaves a running thread alone, as other
  // families may depend on it.
  if (!Value) return;
  LogGlobals& g = G();
  std::lock_guard<std::mutex> l(g.lock);
  // One thread serves all families, and a joinable one has already been started. Under a debugger
  // none is started, though the timeout stays stored.
  if (g.finalized || g.flushThread.joinable() || DebuggerAttached()) return;
  g.flushThread = std::thread(AutoFlushThread);
}

TKorLog* TKorLogFamily::CreateLog(bool aPerThread) {
  TKorLog* log = nullptr;
  if (fKorLogClass && fKorLogClass->Create) {
    // The class's own factory is used, so a derived log class gets objects of its type. An object
    // that is not a TKorLog is deleted and replaced by a plain one.
    plat::TObject* o = fKorLogClass->Create();
    log = dynamic_cast<TKorLog*>(o);
    if (!log) delete o;
  }
  if (!log) log = new TKorLog;
  // The factory takes no arguments, so the family is attached here, before the log can reach any
  // other code that relies on it.
  log->fFamily = this;
  log->fPerThread = aPerThread;
  return log;
}

TKorLog* TKorLogFamily::KorLog() {
  LogGlobals& g = G();
  if (g.finalized.load(std::memory_order_acquire)) return nullptr;
  TKorLog* log;
  if (fPerThreadLog && fIdent >= 0 && fIdent < kPerThreadSlots) {
    // The slot belongs to the calling thread, so testing and filling it needs no lock; adding the
    // new log to the common list does.
    TKorLog*& slot = tPerThreadLogs[fIdent];
    if (!slot) {
      slot = CreateLog(true);
      std::lock_guard<std::mutex> l(g.lock);
      g.logs.push_back(slot);
    }
    log = slot;
  } else {
    // The shared log: every thread without a slot of its own writes through it, under its lock.
    log = fGlobalLog.load(std::memory_order_acquire);
    // Checked once without the lock and again under it, so that threads arriving together create
    // one shared log. The release store pairs with the acquire load: whoever sees the pointer also
    // sees the finished object.
    if (!log) {
      std::lock_guard<std::mutex> l(g.lock);
      log = fGlobalLog.load(std::memory_order_relaxed);
      if (!log) {
        log = CreateLog(false);
        g.logs.push_back(log);
        fGlobalLog.store(log, std::memory_order_release);
      }
    }
  }
  if (fHandleExceptions) tExceptionLog = log;
  return log;
}

void TKorLogFamily::ArchiveLogFiles() {
  if (!OnArchive || fDestinationPath.empty()) return;
  // A negative age counts as 0, which makes every file modified before now a candidate.
  int32_t days = std::max(fArchiveAfterDays, 0);
  // Date values count days, so with 5 days a file last changed 6 days ago is handed over and one
  // changed 4 days ago is skipped.
  double limit = plat::Now().value - days;
  std::string destination;
  for (const plat::DirEntry& e : plat::ListDirectory(fDestinationPath, "*" + fDefaultExtension)) {
    if (e.isDirectory || e.name.empty() || e.name[0] == '.') continue;
    if (e.modified.value == 0) break;  // a file whose date cannot be read ends the scan
    if (e.modified.value > limit) continue;
    // Worked out once, from the first file that is old enough: if it dates from March 2024, this
    // and all later files of the run get the folder log/202403/. Just the log folder is created
    // here; the month folder is left to the callback.
    if (destination.empty()) {
      std::string folder = fArchivePath + "log";
      if (!plat::DirectoryExists(folder) && !plat::ForceDirectories(folder)) return;
      plat::DateParts d = plat::DecodeDate(e.modified);
      char month[8];
      std::snprintf(month, sizeof month, "%04d%02d", d.year % 10000, d.month);
      destination = folder + "/" + month + "/";
    }
    OnArchive(fDestinationPath + e.name, destination);
  }
  // A last call with an empty file name ends the run. Its destination is empty as well when no
  // file was old enough.
  OnArchive(std::string(), destination);
}

// ---- TKorLog -------------------------------------------------------------------------------------------

TKorLog::TKorLog() = default;

TKorLog::TKorLog(TKorLogFamily* aFamily) : fFamily(aFamily ? aFamily : Family()) {}

TKorLog::~TKorLog() {
  // A destructor must not let an exception out, so lines that cannot be written at this point are
  // given up.
  try {
    Flush(true);
  } catch (const std::exception&) {
  }
}

TKorLogFamily* TKorLog::Family(const plat::TClassInfo* aClass) {
  // A class that does not derive from the log class gets no family; Add and EnterIn accept that
  // null.
  if (!aClass || !aClass->InheritsFrom(KorLogClassInfo())) return nullptr;
  if (void* slot = GetClassSlot(aClass)) return static_cast<TKorLogFamily*>(slot);
  // One family per class even when several threads ask at once.
  static std::mutex creation;
  // A lock of its own is needed: the family's constructor takes the registry lock, and holding
  // that one here would block the thread on itself. The slot is tested again because another
  // thread may have filled it meanwhile.
  std::lock_guard<std::mutex> l(creation);
  if (void* slot = GetClassSlot(aClass)) return static_cast<TKorLogFamily*>(slot);
  auto* f = new TKorLogFamily(aClass);
  SetClassSlot(aClass, f);
  return f;
}

TKorLogFamily* TKorLog::Family() { return Family(KorLogClassInfo()); }

TKorLog* TKorLog::Add() {
  TKorLogFamily* f = Family();
  return f ? f->KorLog() : nullptr;
}

IKorLogPtr TKorLog::Enter(const plat::TObject* aInstance, const char* aMethodName) {
  // The address must be read in this public method; inside EnterIn it would point to Enter. It is
  // the return address, so stepping back from it lands in the call and gives the caller's line,
  // not the one after it.
  const auto* caller = static_cast<const char*>(__builtin_return_address(0)) - 5;
  return EnterIn(Family(), aInstance, nullptr, aMethodName, caller);
}

IKorLogPtr TKorLog::Enter(const plat::TClassInfo* aClassType, const char* aMethodName) {
  const auto* caller = static_cast<const char*>(__builtin_return_address(0)) - 5;
  return EnterIn(Family(), nullptr, aClassType, aMethodName, caller);
}

IKorLogPtr TKorLog::Enter(const char* aMethodName) {
  const auto* caller = static_cast<const char*>(__builtin_return_address(0)) - 5;
  return EnterIn(Family(), nullptr, nullptr, aMethodName, caller);
}

// Pushes one traced call and returns the handle that pops it. Without a log the handle is empty;
// with sllEnter off it still carries the log, so the caller can write lines through it, but
// nothing is pushed.
IKorLogPtr TKorLog::EnterIn(TKorLogFamily* aFamily, const plat::TObject* aInstance,
                            const plat::TClassInfo* aClassType, const char* aMethodName, const void* aCaller) {
  TKorLog* log = aFamily ? aFamily->KorLog() : nullptr;
  if (!log) return IKorLogPtr();
  if (!aFamily->Level().Contains(sllEnter)) return IKorLogPtr(log, false);
  std::lock_guard<std::recursive_mutex> l(log->fLockCS);
  if (log->fRecursionCount >= static_cast<int32_t>(log->fRecursion.size())) {
    // Grows from 0 to 256, then to 256 + 32 + 256 = 544. This must come before the reference below
    // is taken, because resizing moves the entries.
    log->fRecursion.resize(log->fRecursion.size() + log->fRecursion.size() / 8 + 256);
    log->fRecursionMax = static_cast<int32_t>(log->fRecursion.size());
  }
  TKorLogCurrentIdent& e = log->fRecursion[static_cast<size_t>(log->fRecursionCount)];
  e.Instance = aInstance;
  // An instance of a class the registry does not know exactly is named by its C++ type.
  const plat::TClassInfo* registered = aInstance ? plat::ClassInfoOf(aInstance) : nullptr;
  if (registered && !(registered->CppType && *registered->CppType == typeid(*aInstance))) registered = nullptr;
  e.ClassType = aClassType ? aClassType : registered;
  e.Method = aMethodName;
  e.Caller = aCaller;
  // Set to the real time by WriteRecursionEntry, which _AddRef calls for this entry.
  e.EnterTimeStamp = 0;
  log->fRecursionCaller = aCaller;
  // Locks again what is already locked here, which the recursive mutex allows. The entry must be
  // complete by now, as it is written at once.
  log->_AddRef();
  return IKorLogPtr(log, true);
}

int32_t TKorLog::_AddRef() {
  std::lock_guard<std::recursive_mutex> l(fLockCS);
  LogHeaderLock(sllEnter, 0);
  WriteRecursionEntry(fRecursion[static_cast<size_t>(fRecursionCount)], sllEnter);
  // Counted after the line is written, while _Release counts down before writing, so enter and
  // leave lines of one call have the same indentation.
  return ++fRecursionCount;
}

int32_t TKorLog::_Release(const void* ReleasedFrom) {
  std::lock_guard<std::recursive_mutex> l(fLockCS);
  // A release without a matching entry is ignored, which keeps the count from going negative and
  // indexing before the stack.
  if (fRecursionCount <= 0) return 0;
  --fRecursionCount;
  TKorLogCurrentIdent& e = fRecursion[static_cast<size_t>(fRecursionCount)];
  // From here on the entry describes the place of leaving, which the leave line shows when the
  // call has no method name.
  e.Caller = ReleasedFrom;
  // The level may have changed since the call was entered. The entry is popped either way, so that
  // later lines keep the right indentation.
  if (Enabled(sllLeave)) {
    LogHeaderLock(sllLeave, 0);
    WriteRecursionEntry(e, sllLeave);
  }
  return fRecursionCount;
}

std::string TKorLog::FileName() const {
  // The name is empty until the first line is written, because the file is opened that late.
  std::lock_guard<std::recursive_mutex> l(fLockCS);
  return fFileName;
}

int32_t TKorLog::PendingBytes() {
  std::lock_guard<std::recursive_mutex> l(fLockCS);
  return fWriter ? fWriter->PendingBytes() : 0;
}

void TKorLog::Flush(bool ForceDiskWrite) {
  std::lock_guard<std::recursive_mutex> l(fLockCS);
  if (!fWriter) return;
  fWriter->Flush();
  // Without the flag the lines reach the file but may still sit in the system's cache; fsync makes
  // them survive a power failure, at the price of waiting for the disk.
  if (ForceDiskWrite && fWriterStream) ::fsync(fWriterStream->Handle());
}

void TKorLog::CreateLogWriter() {
  const ExecutableInfo& exe = Executable();
  std::string name = exe.ProgramName;
  if (fFamily->IncludeComputerNameInFileName()) name += " (" + exe.Host + ")";
  name += " " + DateAndTimeToIso8601(plat::Now(), false, ' ');
  // The thread's id keeps logs apart that several threads open at the same moment.
  if (fPerThread) name += " " + std::to_string(static_cast<long>(::syscall(SYS_gettid)));
  std::string fileName = fFamily->DestinationPath() + name + fFamily->DefaultExtension();
  auto stream = std::make_unique<TFileStream>(fileName, TFileStream::fmCreate);
  fWriter = std::make_unique<TTextWriter>(stream.get(), fFamily->BufferSize());
  // The writer holds a plain pointer to the stream. Moving the owner does not move the stream, so
  // the pointer stays valid. If opening the file raised, fWriter is still null and the next line
  // tries again.
  fWriterStream = std::move(stream);
  fFileName = fileName;
}

void TKorLog::LogFileHeader() {
  const ExecutableInfo& exe = Executable();
  fFrequencyTimeStamp = kCounterFrequency;
  // The symbol map of the program, for the locations in this and every later line.
  TKorMapFile::CreateCurrent();
  TTextWriter& W = *fWriter;
  W.AddString(exe.ExeLine);
  W.Add('\r');
  W.AddShort("Host=");
  W.AddString(exe.Host);
  W.AddShort(" User=");
  W.AddString(exe.User);
  W.AddShort(" CPU=");
  W.AddString(exe.CPU);
  W.AddShort(" OS=");
  W.AddString(exe.OS);
  W.AddShort(" Wow64=");
  W.Add(RunningUnderWow64 ? '1' : '0');
  W.AddShort(" Freq=");
  // The number of counter units per second, with which a reader can turn high-resolution stamps
  // into time.
  W.Add(static_cast<int64_t>(fFrequencyTimeStamp));
  W.Add('\r');
  const plat::TClassInfo* cls = fFamily->KorLogClass();
  W.AddString(cls ? cls->ClassName : ObjectClassName(this));
  W.AddShort(" 1.17 ");
  W.AddString(DateAndTimeToIso8601(plat::Now(), true, 'T'));
  W.Add('\r', '\r');
  fHeaderWritten = true;
  // Taken after the header is written, so the high-resolution stamps count from the first real
  // line.
  fStartTimeStamp = Counter();
}

void TKorLog::AddMemoryStatus() {
  // The process's address space from the kernel, the heap's counters from the C library.
  int64_t pages = 0, resident = 0;
  // The first two numbers are the total and the resident size in pages: 1000 pages of 4096 bytes
  // make 4096000 bytes. If they cannot be read, the line gets no memory figures.
  if (auto statm = plat::ReadFileBytes("/proc/self/statm")) std::sscanf(statm->c_str(), "%ld %ld", &pages, &resident);
  int64_t page = sysconf(_SC_PAGESIZE);
  int64_t addrSpace = pages * page;
  if (addrSpace == 0) return;
  int64_t committed = resident * page;
  struct mallinfo2 mi = mallinfo2();
  int64_t allocated = static_cast<int64_t>(mi.uordblks + mi.hblkhd);
  int64_t freeBytes = static_cast<int64_t>(mi.fordblks);
  int64_t freeSmall = static_cast<int64_t>(mi.fsmblks);
  // Memory mapped directly is part of both the sum and allocated, so it cancels out: arena 1000,
  // mapped 500, in use 700 and free 250 give 1500 - 1200 - 250 = 50.
  int64_t overhead = static_cast<int64_t>(mi.arena + mi.hblkhd) - allocated - freeBytes;
  // The nine values must follow the order of the nine placeholders. Differences are held at 0 or
  // above, so the line shows no negative size.
  fWriter->Add(" AddrSpace=% Uncommitted=% Committed=% Allocated=% Free=% FreeSmall=% FreeBig=% Unused=% Overheap=% ",
               {addrSpace, std::max<int64_t>(addrSpace - committed, 0), committed, allocated, freeBytes, freeSmall,
                std::max<int64_t>(freeBytes - freeSmall, 0), static_cast<int64_t>(mi.keepcost),
                std::max<int64_t>(overhead, 0)},
               twNone);
}

void TKorLog::AddTypedValue(const plat::TTypeInfo* aTypeInfo, const void* aValue) {
  if (!aTypeInfo || !aValue) return;
  // Kinds not listed write nothing, so such a value appears in the log as a name and an equals
  // sign.
  switch (aTypeInfo->Kind) {
    case plat::tkEnumeration:
      if (aTypeInfo->Enum) fWriter->AddString(aTypeInfo->Enum->GetEnumName(plat::ReadOrdinal(aTypeInfo, aValue)));
      break;
    case plat::tkClass:
      fWriter->WriteObject(aTypeInfo->ReadObject ? aTypeInfo->ReadObject(aValue) : nullptr);
      break;
    case plat::tkDynArray: {
      TDynArray da(aTypeInfo, const_cast<void*>(aValue));
      fWriter->AddDynArrayJSON(da);
      break;
    }
    default: break;
  }
}

void TKorLog::WriteLastOSError(int Error) {
  char buf[256];
  // This form of strerror_r may return a fixed text and leave buf untouched, so the result is used
  // and not the buffer.
  const char* msg = strerror_r(Error, buf, sizeof buf);
  size_t n = std::strlen(msg);
  while (n && (static_cast<uint8_t>(msg[n - 1]) <= ' ' || msg[n - 1] == '.')) --n;
  fWriter->AddOnSameLine(msg, static_cast<int64_t>(n));
  fWriter->Add(' ', '(');
  fWriter->Add(static_cast<int32_t>(Error));
  fWriter->Add(')', ' ');
}

void TKorLog::WriteLocation(const void* Address) {
  if (auto write = KorLogHooks().WriteLocation)
    write(*fWriter, Address);
  else
    fWriter->AddPointer(Address);
}

// Starts a line: time, tag and one tab per open call. The caller must hold fLockCS until the line
// is ended, or lines of several threads would mix. Opening the file here means that a log nobody
// writes to leaves no file.
void TKorLog::LogHeaderLock(TKorLogInfo Level, int LastError) {
  if (!fWriter) CreateLogWriter();
  if (!fHeaderWritten) LogFileHeader();
  TTextWriter& W = *fWriter;
  bool hr = fFamily->HighResolutionTimeStamp() && fFrequencyTimeStamp != 0;
  // Applies when calls were pushed and sllEnter was turned off afterwards. The open calls are
  // listed before the error, outermost first and one column further in for each level.
  if (!fFamily->Level().Contains(sllEnter) && (Level == sllError || Level == sllException || Level == sllExceptionOS)) {
    for (int32_t i = 0; i < fRecursionCount; ++i) {
      // With a high-resolution stamp the first entry starts after 23 blanks, the width of 16
      // hexadecimal digits and the seven-character tag; the third one gets 25.
      W.AddChars(' ', 24 - (hr ? 1 : 0) + i);
      WriteRecursionEntry(fRecursion[static_cast<size_t>(i)], sllNone);
    }
  }
  if (hr) {
    // Kept in the log because an enter or leave line takes its timing from the same value.
    fCurrentTimeStamp = Counter();
    int64_t elapsed = fCurrentTimeStamp - fStartTimeStamp;
    W.AddBinToHexDisplay(&elapsed, sizeof elapsed);
  } else {
    W.AddCurrentLogTime();
  }
  W.AddShort(KorLogLevelTag(Level));
  W.AddChars('\t', fRecursionCount);
  if (Level == sllLastError) WriteLastOSError(LastError);
  if (Level == sllMemory) AddMemoryStatus();
}

void TKorLog::WriteLineEnd(TKorLogInfo Level) {
  // The trace comes before the line end, so it stays on the line of the message it belongs to.
  if (fFamily->LevelStackTrace().Contains(Level))
    if (auto trace = KorLogHooks().WriteStackTrace) trace(*this, *fWriter);
  fWriter->AddCR();
}

// Writes class, instance and method of a call, or its address when no method was named, and ends
// the line. Entering stores the start time and leaving prints the duration; sllNone does neither,
// so listing open calls before an error leaves their timing intact.
void TKorLog::WriteRecursionEntry(TKorLogCurrentIdent& Entry, TKorLogInfo Kind) {
  TTextWriter& W = *fWriter;
  if (Entry.ClassType || Entry.Instance) {
    if (fFamily->WithUnitName() && Entry.ClassType) {
      W.AddString(Entry.ClassType->UnitName);
      W.Add('.');
    }
    W.AddString(Entry.ClassType ? Entry.ClassType->ClassName : ObjectClassName(Entry.Instance));
    if (Entry.Instance) {
      W.Add('(');
      W.AddPointer(Entry.Instance);
      W.Add(')');
    }
    W.Add('.');
  }
  if (Entry.Method)
    W.AddNoJSONEscape(Entry.Method);
  else
    WriteLocation(Entry.Caller);
  if (Kind == sllEnter || Kind == sllLeave) {
    // LogHeaderLock has already read the counter in high-resolution mode. Otherwise it wrote the
    // clock time alone, so the counter is read here.
    if (!(fFamily->HighResolutionTimeStamp() && fFrequencyTimeStamp != 0)) fCurrentTimeStamp = Counter();
    if (Kind == sllEnter) {
      Entry.EnterTimeStamp = fCurrentTimeStamp;
    } else {
      // Multiplying in 64 bits would overflow for calls longer than about two and a half hours,
      // hence the wider type. 2500000 nanoseconds give 2500 microseconds.
      __int128 us = static_cast<__int128>(fCurrentTimeStamp - Entry.EnterTimeStamp) * 1000000 / kCounterFrequency;
      W.Add(' ');
      // The writer takes 32 bits, so durations above roughly 71 minutes are shown as the largest
      // value instead of wrapping round.
      W.AddMicroSec(us < 0 ? 0u : us > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(us));
    }
  }
  W.AddCR();
}

void TKorLog::Log(TKorLogInfo Level, const char* TextFmt, std::initializer_list<TVarRec> TextArgs,
                  const plat::TObject* Instance) {
  if (!Enabled(Level)) return;
  // Saved before locking and opening files, which can change errno; an sllLastError line would
  // otherwise report the log's own error. The level test comes first so that a disabled level
  // costs no lock.
  int err = errno;
  std::lock_guard<std::recursive_mutex> l(fLockCS);
  LogHeaderLock(Level, err);
  if (Instance) fWriter->AddInstancePointer(Instance, ' ');
  fWriter->Add(TextFmt, TextArgs, twOnSameLine);
  WriteLineEnd(Level);
}

void TKorLog::Log(TKorLogInfo Level, const char* TextFmt, const RawUTF8& TextArg, const plat::TObject* Instance) {
  Log(Level, TextFmt, {TVarRec(TextArg)}, Instance);
}

void TKorLog::Log(TKorLogInfo Level, const char* TextFmt, int64_t TextArg, const plat::TObject* Instance) {
  Log(Level, TextFmt, {TVarRec(TextArg)}, Instance);
}

void TKorLog::Log(TKorLogInfo Level, std::string_view Text, const plat::TObject* Instance) {
  if (!Enabled(Level)) return;
  int err = errno;
  std::lock_guard<std::recursive_mutex> l(fLockCS);
  LogHeaderLock(Level, err);
  if (Instance) fWriter->AddInstancePointer(Instance, ' ');
  // The text is passed with its length and not as a format, so a percent sign in it stays as it
  // is.
  fWriter->AddOnSameLine(Text.data(), static_cast<int64_t>(Text.size()));
  WriteLineEnd(Level);
}

void TKorLog::Log(TKorLogInfo Level, const plat::TObject* Instance) {
  if (!Enabled(Level)) return;
  int err = errno;
  std::lock_guard<std::recursive_mutex> l(fLockCS);
  LogHeaderLock(Level, err);
  if (Instance)
    fWriter->WriteObject(Instance);
  else
    fWriter->AddShort("Instance=nil");
  WriteLineEnd(Level);
}

void TKorLog::Log(TKorLogInfo Level, const std::exception& E) {
  if (!Enabled(Level)) return;
  int err = errno;
  std::lock_guard<std::recursive_mutex> l(fLockCS);
  LogHeaderLock(Level, err);
  TTextWriter& W = *fWriter;
  // Produces "Class(address)":"message". The message is escaped, since a quote inside it would end
  // the quoted text early.
  W.Add('"');
  W.AddString(ExceptionClassName(E));
  W.Add('(');
  W.AddPointer(&E);
  W.Add(')', '"');
  W.Add(':', '"');
  W.AddJSONEscape(E.what());
  W.Add('"');
  WriteLineEnd(Level);
}

void TKorLog::Log(TKorLogInfo Level, const char* aName, const plat::TTypeInfo* aTypeInfo, const void* aValue,
                  const plat::TObject* Instance) {
  if (!Enabled(Level)) return;
  int err = errno;
  std::lock_guard<std::recursive_mutex> l(fLockCS);
  LogHeaderLock(Level, err);
  if (Instance) fWriter->AddInstancePointer(Instance, ' ');
  fWriter->AddNoJSONEscape(aName);
  fWriter->Add('=');
  AddTypedValue(aTypeInfo, aValue);
  WriteLineEnd(Level);
}

void TKorLog::Log(TKorLogInfo Level) {
  // Read in this method itself, so it refers to the code that asked for the line; that location is
  // the line's whole text.
  const auto* caller = static_cast<const char*>(__builtin_return_address(0)) - 5;
  if (!Enabled(Level)) return;
  int err = errno;
  std::lock_guard<std::recursive_mutex> l(fLockCS);
  LogHeaderLock(Level, err);
  WriteLocation(caller);
  WriteLineEnd(Level);
}

}  // namespace kor
