// The exception object: its settings, the header and sections of its bug report, the completion
// that traces every thread, and the actions.

#include "lib/crashreport/qixReport.h"

#include <cxxabi.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "lib/crashreport/QEReport.h"
#include "lib/crashreport/qixDisAsm.h"
#include "lib/crashreport/qixExceptCapture.h"
#include "lib/crashreport/qixExceptInternal.h"
#include "lib/crashreport/qixPause.h"
#include "lib/crashreport/qixProgressAlert.h"
#include "lib/crashreport/qixSend.h"
#include "lib/crashreport/qixStackTrace.h"
#include "lib/crashreport/qixTrace.h"
#include "lib/crashreport/qixWindowSide.h"
#include "lib/crashreport/qixZip.h"
#include "platform/Files.h"

namespace qix {

// Where the program's entry point was called: the location of an exception whose throw site is
// not known.
thread_local uintptr_t t_requestSite = 0;

namespace {

// Stands in the header's "callstack crc" field and in each traced thread's section until the
// completion replaces it. Finish writes the checksums and StoreSection the stack text, both
// finding the entry by its name.
constexpr char16_t kSoon[] = u"will be calculated soon";
constexpr char16_t kSectionSoon[] = u">> will be calculated soon";

// Nesting depth of TReportGuard on this thread. A report text asked for while the same thread is
// already building one sees a depth above zero and takes what exists, instead of recursing into
// the build or waiting for itself.
thread_local int t_reportDepth = 0;

// The completion threads that run: their reports' give-up flags, and how many threads have not
// ended yet (a thread counts until after it let go of its report). Never freed: a thread may end
// while the process exits.
struct CompletionThreads {
  std::mutex lock;
  std::condition_variable ended;
  // The pointers lead into live exception objects. Each is erased under the lock before the
  // completion thread drops its reference, so StopReportCompletions can write through them while
  // it holds the lock.
  std::set<std::atomic<bool>*> abortFlags;
  // Raised before the thread is created and lowered after it released its report, so zero means
  // that no completion touches a report any more.
  int running = 0;
};
CompletionThreads& Completions() {
  static auto* threads = new CompletionThreads;
  return *threads;
}
void CompletionThreadEnded() {
  CompletionThreads& c = Completions();
  {
    // The count changes under the lock that the waiter in StopReportCompletions holds while it
    // tests its predicate, so the wake-up cannot fall between its test and its sleep.
    std::lock_guard lock(c.lock);
    --c.running;
  }
  c.ended.notify_all();
}
// Set during static initialisation, so "program up time" counts from the loading of this code, not
// from the first report.
const uint64_t gReporterStartMs = TickCount64();
std::atomic<uint64_t> gExceptionNumber{0};

// `digits` is a minimum width: shorter values get leading zeros and longer ones are not cut. 0x1f
// with 8 digits gives "0000001f". The longest 64-bit value takes 16 digits, which fits the buffer.
std::string Hex8(uint64_t v, int digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(v));
  return buf;
}

WideString W(std::string_view s) { return Utf8ToWide(s); }

// Reads to the end of the stream rather than by file size, since files under /proc report a size
// of zero. A file that cannot be opened, such as that of a thread that just ended, gives an empty
// string.
std::string ReadFileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The value of "key : value" lines (/proc/cpuinfo, /proc/meminfo).
std::string ProcValue(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The key is compared as a prefix and the first matching line with a colon wins, so a key must
    // be long enough to tell its line from those before it.
    if (line.compare(0, key.size(), key) != 0) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string rest = line.substr(colon + 1);
    std::string out;
    // Leading blanks go and runs of blanks shrink to one, but a tab after the colon stays, as in
    // /proc status files. The callers that parse numbers use atoll and strtoull, which skip it.
    for (char c : rest)
      if (!(c == ' ' && (out.empty() || out.back() == ' '))) out += c;
    while (!out.empty() && static_cast<unsigned char>(out.back()) <= 32) out.pop_back();
    return out;
  }
  return {};
}

// Runs of spaces made one; CR and LF each a space.
WideString OneLine(std::u16string_view v) {
  WideString out;
  for (char16_t c : v) {
    // Turning the break into a space before the test for a run makes CR LF a single space:
    // "a\r\nb" becomes "a b".
    if (c == u'\r' || c == u'\n') c = u' ';
    if (c == u' ' && !out.empty() && out.back() == u' ') continue;
    out += c;
  }
  return out;
}

// The mount point of a path: the topmost folder of its file system.
std::string MountPointOf(std::string path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return {};
  dev_t dev = st.st_dev;
  // Climbs one folder at a time while the device number stays the same. With /home on its own file
  // system, "/home/u/app" goes to "/home/u", then "/home", and stops there because "/" has another
  // device. The path has to be absolute, since each step cuts it at a slash.
  while (path.size() > 1) {
    std::string parent = path.substr(0, path.rfind('/'));
    if (parent.empty()) parent = "/";
    struct stat ps{};
    if (stat(parent.c_str(), &ps) != 0 || ps.st_dev != dev) break;
    path = parent;
  }
  return path;
}

std::string FreeSpaceText(const std::string& mountPoint) {
  struct statvfs v{};
  if (statvfs(mountPoint.c_str(), &v) != 0) return {};
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Both are widened
  // to 64 bits before the multiplication, so large disks do not overflow.
  return "(" + mountPoint + ") " + WideToUtf8(FormatByteSize(int64_t(v.f_bavail) * int64_t(v.f_frsize)));
}

std::string UserNameText() {
  // Reports may be made on several threads at once: the reentrant forms, each with its own buffer.
  uid_t uid = geteuid();
  std::string name;
  char buf[16384];
  passwd pw{};
  passwd* found = nullptr;
  // The name is copied out of `buf` at once, because the group lookup below uses the same buffer
  // again.
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name) name = found->pw_name;
  if (name.empty()) return {};
  bool admin = uid == 0;
  if (!admin) {
    group gr{};
    group* g = nullptr;
    if (getgrnam_r("sudo", &gr, buf, sizeof buf, &g) == 0 && g) {
      gid_t groups[256];
      // getgroups answers -1 when the process has more groups than the array holds. The loop then
      // does not run and the name appears without the admin mark.
      int n = getgroups(256, groups);
      for (int i = 0; i < n; ++i) admin = admin || groups[i] == g->gr_gid;
    }
  }
  return admin ? name + "  <admin>" : name;
}

std::string LanguageText() {
  // The usual precedence of the locale variables: LC_ALL overrides LC_MESSAGES, which overrides
  // LANG. A variable that is set but empty counts as missing.
  const char* lang = std::getenv("LC_ALL");
  if (!lang || !*lang) lang = std::getenv("LC_MESSAGES");
  if (!lang || !*lang) lang = std::getenv("LANG");
  if (!lang || !*lang) return {};
  std::string code(lang);
  // Drops the character set and the modifier: "de_DE.UTF-8" becomes "de_DE", for which ICU gives
  // "German". Without either mark the find returns npos and the whole code stays.
  code = code.substr(0, code.find_first_of(".@"));
  if (code == "C" || code == "POSIX") return {};
  icu::Locale locale(code.c_str());
  icu::UnicodeString name;
  locale.getDisplayLanguage(icu::Locale::getEnglish(), name);
  std::string out;
  name.toUTF8String(out);
  // ICU answers with the language code itself when it has no name for it. Such an echo tells the
  // reader nothing, so an answer equal to the code becomes empty.
  return out == code ? std::string() : out;
}

// The anonymous memory the process holds (outside its module images): RssAnon of its status.
int64_t AnonymousMemory() { return std::atoll(ProcValue(ReadFileText("/proc/self/status"), "RssAnon").c_str()) * 1024; }

std::string TimeText(const std::tm& t, int ms) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d, %02d:%02d:%02d, %dms", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, ms);
  return buf;
}

// The thread blocks the capture signal: it would never answer.
bool BlocksCaptureSignal(pid_t tid) {
  // SigBlk is a hexadecimal mask in which signal n has bit n-1: signal 10 is bit 9, mask 0x200.
  std::string mask = ProcValue(ReadFileText("/proc/self/task/" + std::to_string(tid) + "/status"), "SigBlk");
  // No mask means that the status file could not be read, for instance because the thread ended.
  // It then counts as not blocking, and ReadThreadState leaves it to the capture to report
  // failure.
  if (mask.empty()) return false;
  uint64_t bits = std::strtoull(mask.c_str(), nullptr, 16);
  int sig = CaptureSignalNumber();
  // The range test also keeps the shift between 0 and 63, as a shift by 64 or more would be
  // undefined.
  return sig >= 1 && sig <= 64 && (bits >> (sig - 1)) & 1;
}

// The last-write time of a file, local: "yyyy-mm-dd hh:nn"; empty when it cannot be found.
std::string FileTimeText(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return {};
  std::tm t{};
  localtime_r(&st.st_mtime, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min);
  return buf;
}

bool ThreadStopped(pid_t tid) {
  std::string stat = ReadFileText("/proc/self/task/" + std::to_string(tid) + "/stat");
  // The line reads "tid (name) state ...", and the name may itself contain a closing parenthesis,
  // so the last one is searched. The state letter stands two characters after it: T is stopped by
  // a signal, t is stopped by a tracer.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         (stat[close + 2] == 'T' || stat[close + 2] == 't');
}

}  // namespace

std::string DemangleTypeName(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // A name that cannot be demangled is used as it came. The buffer from __cxa_demangle is
  // malloc'ed and belongs to the caller, hence the free; freeing null does nothing.
  std::string out = (status == 0 && d) ? d : name;
  std::free(d);
  size_t colon = out.rfind("::");
  // Cuts the namespaces, so "qix::TFoo" becomes "TFoo". Template names stay whole, because their
  // last "::" may lie inside the arguments: "std::vector<ns::A>" would otherwise end up as "A>".
  if (colon != std::string::npos && out.find('<') == std::string::npos) out = out.substr(colon + 2);
  return out;
}

bool ReportInProgress() { return t_reportDepth > 0; }
// entered_ is initialised before the body raises the depth, so it is true just for the outermost
// guard on the thread.
TReportGuard::TReportGuard() : entered_(t_reportDepth == 0) { ++t_reportDepth; }
TReportGuard::~TReportGuard() { --t_reportDepth; }

// The atomic increment gives concurrent reports different numbers, starting at 1.
uint64_t NextExceptionNumber() { return ++gExceptionNumber; }

// Shows the two largest fitting units and drops the rest, without rounding. 90061 seconds are 1
// day, 1 hour, 1 minute and 1 second, shown as "1 day 1 hour ". Negative input counts as 0.
std::string DurationText(int64_t s) {
  if (s < 0) s = 0;
  int64_t days = s / 86400, hours = (s / 3600) % 24, minutes = (s / 60) % 60, seconds = s % 60;
  const char* u1;
  const char* u2;
  int64_t n1, n2;
  if (days > 0) {
    u1 = "day", u2 = "hour", n1 = days, n2 = hours;
  } else if (hours > 0) {
    u1 = "hour", u2 = "minute", n1 = hours, n2 = minutes;
  } else {
    u1 = "minute", u2 = "second", n1 = minutes, n2 = seconds;
  }
  std::string out;
  // A unit of zero is left out and each written one ends with a space. Less than one second
  // therefore gives an empty text, which the program up time in BuildHeader tests for.
  auto unit = [&](int64_t n, const char* u) {
    if (n == 0) return;
    out += std::to_string(n) + " " + u + (n == 1 ? " " : "s ");
  };
  unit(n1, u1);
  unit(n2, u2);
  return out;
}

std::string CpuRegistersText(const TCpuContext& c) {
  const std::pair<const char*, uint64_t> regs[] = {
      {"rax", c.rax}, {"rbx", c.rbx}, {"rcx", c.rcx}, {"rdx", c.rdx}, {"rsi", c.rsi}, {"rdi", c.rdi},
      {"r8", c.r8},   {"r9", c.r9},   {"r10", c.r10}, {"r11", c.r11}, {"r12", c.r12}, {"r13", c.r13},
      {"r14", c.r14}, {"r15", c.r15}, {"rip", c.rip}, {"rsp", c.rsp}, {"rbp", c.rbp}};
  std::string out;
  for (const auto& [name, value] : regs) {
    if (!out.empty()) out += "\r\n";
    std::string n = name;
    // Pads the two-letter names "r8" and "r9" to three characters, so that the equals signs line
    // up.
    n.append(3 - std::min<size_t>(3, n.size()), ' ');
    out += n + " = " + Hex8(value, 16);
  }
  return out;
}

// Dumps up to 20 rows of 16 bytes, 320 bytes in all, upwards from the stack pointer. A limit of 0
// means up to the top of the stack that contains it.
std::string StackDumpText(const TCpuContext& context, uintptr_t limit) {
  uintptr_t sp = context.rsp;
  uintptr_t end = limit;
  if (end == 0) {
    uintptr_t bottom = 0, top = 0;
    // When no stack range is known for the pointer, the end is left open and GuardedRead decides
    // where the dump stops.
    end = StackRangeOf(sp, bottom, top) ? top : UINTPTR_MAX;
  }
  std::string out;
  for (int line = 0; line < 20 && sp < end; ++line, sp += 16) {
    uint8_t bytes[16] = {};
    // The last row may be short: with 5 bytes left before the end, 5 are read and the other 11
    // columns are filled with blanks, so the character column stays aligned.
    size_t avail = std::min<uintptr_t>(16, end - sp);
    if (!GuardedRead(reinterpret_cast<const void*>(sp), bytes, avail)) break;
    if (!out.empty()) out += "\r\n";
    out += Hex8(sp, 16) + "  ";
    std::string chars;
    for (size_t i = 0; i < 16; ++i) {
      if (i == 8) out += i < avail ? "- " : "  ";
      if (i < avail) {
        out += Hex8(bytes[i], 2) + " ";
        chars += bytes[i] >= 32 && bytes[i] <= 126 ? char(bytes[i]) : '.';
      } else {
        out += "   ";
      }
    }
    out += " " + chars;
    if (avail < 16) break;
  }
  return out;
}

// Fills `state` for a thread, where 0 or the caller's own id means the calling thread. On false
// the state holds only its defaults, because nothing is written to it before the last check that
// can fail.
bool ReadThreadState(pid_t threadId, TThreadState& state, int timeoutMs) {
  state = {};
  if (threadId == 0 || threadId == gettid()) {
    uintptr_t bottom = 0, top = 0;
    if (!CallingThreadStack(bottom, top)) return false;
    // The calling thread cannot be parked by itself, so its own frame stands in. The frame address
    // serves as both rsp and rbp, and the return address makes rip a place in the caller.
    state.rsp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    state.rbp = state.rsp;
    state.rip = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    state.stackTop = top;
  } else {
    // Both checks come before the capture because parking a thread that cannot answer the signal
    // would only use up the timeout.
    if (!OpenThreadHandle(threadId) || BlocksCaptureSignal(threadId)) return false;
    TThreadContext context;
    {
      // Only the registers are read while the thread is parked: it may hold a lock (the heap's)
      // that the work below needs.
      TThreadCapture capture(threadId, timeoutMs);
      if (!capture.Valid()) return false;
      context = capture.Context();
    }
    uintptr_t bottom = 0, top = 0;
    if (!CapturedStackRange(context, bottom, top)) return false;
    state.rip = context.rip;
    state.rsp = context.rsp;
    state.rbp = context.rbp;
    state.stackTop = top;
    state.suspended = ThreadStopped(threadId);
  }
  // getpriority may return -1 as a real nice value, so only errno, cleared beforehand, tells an
  // error from a result. On Linux the call accepts a thread id and gives that thread's own value.
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, id_t(threadId ? threadId : gettid()));
  state.priority = errno ? 0 : nice;
  return true;
}

void AdjustExceptAddr(const void* object, uintptr_t& address) {
  // x86-64 addresses of the throw site are return addresses already; nothing to move.
  (void)object;
  (void)address;
}

// Fills the gaps in what the caller passed with what was recorded for the exception object. A
// given address, prepared stack or context wins over the recorded one, and each of the three is
// decided separately.
void CompleteExceptParams(const void*& object, uintptr_t& address, std::string& preparedStack, TCpuContext& context,
                          bool& hasContext) {
  if (!object) return;
  uintptr_t a = 0;
  TCpuContext c;
  std::string prepared;
  if (!StackInfoOf(object, a, c, prepared)) return;
  if (address == 0) address = a;
  if (preparedStack.empty()) preparedStack = prepared;
  // A recorded context with rsp 0 was never filled in. Taking it would make the register and stack
  // dump sections describe nothing.
  if (!hasContext && c.rsp != 0) {
    context = c;
    hasContext = true;
  }
}

// ---- The exception object -----------------------------------------------------------------------

class TIQEException final : public TIQESettings,
                            public IQEException,
                            public std::enable_shared_from_this<TIQEException> {
 public:
  explicit TIQEException(TModuleHandle module) : TIQESettings(module) {
    // The report's "date/time" comes from here, so it tells when the exception object was made,
    // however late the text is built.
    clock_gettime(CLOCK_REALTIME, &FTime);
  }
  ~TIQEException() override {
    // Set before the joins below, so that a completion in progress leaves out its remaining
    // sections.
    FAbortCompleteThread = true;
    // The send thread keeps this object alive, so it has let go of it by now; when it dropped the
    // last reference itself, it cannot wait for itself.
    if (FSendThread.joinable()) {
      if (FSendThread.get_id() == std::this_thread::get_id()) FSendThread.detach();
      else FSendThread.join();
    }
    // The completion thread holds this object too: it is the one letting go of it.
    if (FCompleteTh.joinable()) {
      if (FCompleteTh.get_id() == std::this_thread::get_id()) FCompleteTh.detach();
      else FCompleteTh.join();
    }
    // The field lists are shared and callers may hold them longer than this object. They must not
    // keep their pointer back to it.
    if (FBugReportHeader) FBugReportHeader->ClearExcParent();
    if (FBugReportSections) FBugReportSections->ClearExcParent();
  }

  void Init(std::shared_ptr<IQEModuleSettings> settings, TExceptType type, const void* object,
            std::exception_ptr keep, WideString rawClass, uintptr_t addr, bool canContinue, pid_t tid, uintptr_t esp,
            uintptr_t ebp, const TCpuContext* context, TExceptSource source, const void* related,
            TModuleHandle package, std::string prepared, bool dontCompleteYet);

  IQEModuleSettings& Settings() override { return *this; }
  TExceptPhase GetPhase() override { return FPhase; }
  bool GetCanContinue() override { return FCanContinue; }
  // Continuing can be switched off at will, but on again only if the exception allowed it when it
  // was made: for true the result is FCanContinue2, for false it is false.
  void SetCanContinue(bool value) override { FCanContinue = !value || FCanContinue2; }
  TExceptType GetExceptType() override { return FExceptType; }
  const void* GetExceptObject() override { return FExceptObject; }
  WideString GetExceptClass() override;
  WideString GetExceptMessage() override;
  // Marking the message as known keeps GetExceptMessage from replacing this text with the object's
  // own.
  void SetExceptMessage(std::u16string_view value) override {
    FExceptMessage = WideString(value);
    FMessageKnown = true;
  }
  uintptr_t GetExceptAddr() override { return FExceptAddr; }
  pid_t GetCrashedThreadId() override { return FCrashedThreadId; }
  uint32_t GetCallstackCrc(int index) override { return index >= 0 && index < 3 ? FCallstackCrc[index].load() : 0u; }
  const TCpuContext* GetContext() override { return FHasContext ? &FContext : nullptr; }
  TExceptSource GetSource() override { return FSource; }
  const void* GetRelatedObject() override { return FRelatedObject; }
  TModuleHandle GetPackage() override { return FPackage; }
  std::shared_ptr<IQEFields> GetBugReportHeader() override;
  std::shared_ptr<IQEFields> GetBugReportSections() override;
  std::string GetBugReport(bool mustBeComplete = true) override;
  // The text replaces the cached report as a whole, and the fields stay as they are. The next
  // SetModified clears it, after which GetBugReport builds the text from the fields again. The
  // callbacks run after the lock is released.
  void SetBugReport(std::string value) override {
    {
      std::lock_guard lock(FSection);
      FBugReport = std::move(value);
    }
    FireChangeEvent();
  }
  std::shared_ptr<INVBitmap> GetScreenShot() override {
    // Taken at the first request and kept. A failed attempt clears the wish for a screen shot, so
    // later calls do not try again.
    if (!FScreenShot && FCreateScreenShot) {
      FScreenShot = WindowSide().TakeScreenShot(GetScreenShotAppOnly());
      if (!FScreenShot) FCreateScreenShot = false;
    }
    return FScreenShot;
  }
  void SetScreenShot(std::shared_ptr<INVBitmap> value) override { FScreenShot = std::move(value); }
  void BeginUpdate() override { ++FUpdating; }
  void EndUpdate() override {
    // Changes made between the outermost BeginUpdate and this call were only noted in FDirty. They
    // now cause one SetModified, and so one round of callbacks.
    if (--FUpdating == 0 && FDirty.load()) SetModified();
  }
  void RegisterBugReportCallback(TBugReportCallback callback, bool critical) override;
  void UnregisterBugReportCallback(TBugReportCallback callback) override;
  bool GetCreateBugReport() override { return FCreateBugReport; }
  void SetCreateBugReport(bool value) override { FCreateBugReport = value; }
  bool GetCreateScreenShot() override { return FCreateScreenShot; }
  void SetCreateScreenShot(bool value) override { FCreateScreenShot = value; }
  bool GetCallHandlers() override { return FCallHandlers; }
  void SetCallHandlers(bool value) override { FCallHandlers = value; }
  bool GetAppendScreenShot() override { return FAppendScreenShot; }
  void SetAppendScreenShot(bool value) override { FAppendScreenShot = value; }
  TQEShowSetting GetShowSetting() override { return FShowSetting; }
  void SetShowSetting(TQEShowSetting value) override { FShowSetting = value; }
  WideString GetShowAssistant() override { return FShowAssis; }
  void SetShowAssistant(std::u16string_view value) override { FShowAssis = WideString(value); }
  void Show() override;
  void ShowBugReport(uintptr_t) override {
    WindowSide().PostDialogMessage(this, WM_QE_SHOW_DETAILS, 0, 0);
  }
  bool SaveBugReport(uintptr_t parentWindow) override {
    // Stays false when a handler of the first action took over, because the saving below is then
    // skipped.
    bool ok = false;
    RunAction(parentWindow, eaSaveBugReport, eaSaveBugReport3,
              [&] { ok = SaveBugReportFile({}, GetBugReport(true), parentWindow, this, false); });
    return ok;
  }
  void SendBugReport(uintptr_t parentWindow) override {
    RunAction(parentWindow, eaSendBugReport, eaSendBugReport3, [&] {
      std::shared_ptr<INVBitmap> shot = FAppendScreenShot ? GetScreenShot() : nullptr;
      // A previous send goes on by itself; only its handle is let go.
      if (FSendThread.joinable()) FSendThread.detach();
      // This pointer shares ownership of the exception while pointing at its settings, so whoever
      // holds the settings also keeps the exception alive during the sending.
      std::shared_ptr<IQESettings> settings(shared_from_this(), &Settings());
      DeliverBugReport(GetBugReport(true), shot, parentWindow, false, GetSendInBackground(), settings, false,
                       &FSendThread);
    });
  }
  void PrintBugReport(uintptr_t parentWindow) override {
    RunAction(parentWindow, eaPrintBugReport, eaPrintBugReport3,
              [&] { PrintReportText(GetBugReport(true), parentWindow, nullptr); });
  }
  void ContinueApplication(uintptr_t parentWindow) override {
    bool handled = false;
    RunExceptionHandlers(parentWindow, kActionEvent, eaContinueApplication, handled, shared_from_this());
    // Whatever the handlers answered, the dialog closes.
    WindowSide().SendDialogMessage(this, WM_QE_CLOSE_DIALOG, 0, 0);
  }
  void RestartApplication(uintptr_t parentWindow) override {
    // The reference keeps the object alive to the end of the function. Closing the dialog or
    // running a handler may release the last other one.
    auto self = shared_from_this();
    bool handled = false;
    RunExceptionHandlers(parentWindow, kActionEvent, eaRestartApplication, handled, self);
    if (handled) return;
    WindowSide().SendDialogMessage(this, WM_QE_CLOSE_DIALOG, 0, 0);
    // The report is finished before the process is replaced, since nothing after the relaunch
    // could still do it.
    FinishExceptionReport(self, true);
    RelaunchProcess({});
  }
  void CloseApplication(uintptr_t parentWindow) override {
    auto self = shared_from_this();
    bool handled = false;
    RunExceptionHandlers(parentWindow, kActionEvent, eaCloseApplication, handled, self);
    if (handled) return;
    WindowSide().SendDialogMessage(this, WM_QE_CLOSE_DIALOG, 0, 0);
    FinishExceptionReport(self, true);
    TerminateSelf();
  }

  bool CriticalBugReportCallbackExists() override {
    std::lock_guard lock(CallbackLock());
    for (const auto& c : FBugReportCallbacks)
      if (c.second) return true;
    return false;
  }
  void SetPhase(TExceptPhase value) override {
    // Post-processing of a report that is already complete goes straight to the complete phase. If
    // it completes later, CompleteBugReport makes that change at its end and runs the handlers.
    FPhase = value == epPostProcessing && FComplete.load() ? epCompleteReport : value;
  }
  bool GetMailWasSent() override { return FMailWasSent; }
  void SetMailWasSent(bool value) override { FMailWasSent = value; }
  bool GetMailWasSaved() override { return FMailWasSaved; }
  void SetMailWasSaved(bool value) override { FMailWasSaved = value; }
  std::string GetSavedReportText() override {
    std::lock_guard lock(FSection);
    return FSavedReportText;
  }
  void SetSavedReportText(const std::string& text) override {
    std::lock_guard lock(FSection);
    FSavedReportText = text;
  }
  // The counter starts at -1, so the first call gets 0 and true, and later calls get false. Asking
  // uses up the answer, even when several threads ask at once.
  bool FirstCompleteCallback() override { return ++FFirstCompleteCallback == 0; }
  bool FirstAutoSave() override { return ++FFirstAutoSave == 0; }
  void SetInner(const TDAInnerException& inner) override { FInner = inner; }
  void WaitForSendThread() override {
    // The send thread itself may get here, and joining itself would never end.
    if (FSendThread.joinable() && FSendThread.get_id() != std::this_thread::get_id()) FSendThread.join();
  }
  void SetModified() override;
  bool StartCompleteThread() override;
  pid_t GetCompleteThreadId() override { return FCompleteTid.load(); }

  // The thread sections as built (tests look at the records).
  const std::vector<TThreadStack>& ThreadStacks() const { return FThreadStacks; }

 protected:
  TQEProperty* FindProp(std::string_view name, bool allowDefault, bool write, TPropertyType createTyp) override {
    int i = FindSettingIndex(FSettingsBuf, name);
    if (i >= 0) return &FSettingsBuf.props[size_t(i)];
    // Settings written through the exception go into its own buffer, which is searched first. They
    // override the module's values for this one report and leave the module's as they are.
    if (write) {
      TQEProperty p;
      // The plain name and type serve when there is no base value, or one of another type.
      // Otherwise the whole base property is copied over them.
      p.name = std::string(name);
      p.typ = createTyp;
      // A new override starts from the value the exception sees now.
      if (TQEProperty* base = TIQESettings::FindProp(name, allowDefault, false, createTyp); base && base->typ == createTyp)
        p = *base;
      return &FSettingsBuf.props[size_t(AddSettingProp(FSettingsBuf, std::move(p)))];
    }
    return TIQESettings::FindProp(name, allowDefault, false, createTyp);
  }
  void ReportVariableTexts(WideString& exceptClass, WideString& errorDetails, WideString& bugReport,
                           WideString& exceptMsg, bool withReport) override {
    exceptClass = GetExceptClass();
    exceptMsg = GetExceptMessage();
    errorDetails = exceptMsg;
    // Asks for the report as it stands, not the complete one, so expanding a variable in a text
    // does not wait for the stack tracing. Without `withReport` nothing is built at all.
    if (withReport) bugReport = W(GetBugReport(false));
  }
  bool ScreenShotWanted() override { return FCreateScreenShot; }
  std::shared_ptr<IQEException> AttachedException() override { return shared_from_this(); }

 private:
  static std::recursive_mutex& CallbackLock() {
    // One lock for the callback lists of all exception objects. It is recursive, so a thread that
    // already holds it can enter again.
    static std::recursive_mutex m;
    return m;
  }
  void FireChangeEvent();
  // The handlers of `before`; the work unless one handled it; the handlers of `after`.
  template <class Work>
  void RunAction(uintptr_t parentWindow, TExceptAction before, TExceptAction after, Work&& work) {
    // Keeps the exception alive through the handlers and the work, any of which may drop the last
    // outside reference.
    auto self = shared_from_this();
    bool handled = false;
    RunExceptionHandlers(parentWindow, kActionEvent, before, handled, self);
    if (!handled) work();
    // The second round runs even when the first one handled the action, and starts with a fresh
    // flag.
    handled = false;
    RunExceptionHandlers(parentWindow, kActionEvent, after, handled, self);
  }
  void BuildHeader();
  void BuildSections();
  void AddThreadSection(std::vector<std::pair<WideString, WideString>>& pairs, pid_t tid, bool ext, bool bcb,
                        const WideString& innerMsg, const WideString& innerClass, int level,
                        const TCpuContext* context, const std::string& prepared, uintptr_t address, bool forced,
                        bool excepted);
  void CompleteBugReport();
  // After the sections are built: on the handling thread the completion thread, else (or when it
  // cannot start) the completion here, under the please-wait box.
  void StartCompletion();
  // Starts the completion thread once; true when it runs or ran.
  bool LaunchCompleteThread();
  // The completion thread's body.
  void CompleteThreadProc();
  // GetBugReport(true) while the completion thread runs: waits for it, under the please-wait box
  // when the settings want one and it was not shown already.
  void WaitForCompleteThread();
  // The completion thread has started and not ended, and it is not the calling thread.
  bool CompletionRunsElsewhere();
  // Shows the please-wait box when the settings want it; true when this call opened it.
  bool ShowPleaseWait(bool activate);
  std::string TraceThreadSection(size_t index, TTraceOutput& out);
  void StoreSection(const WideString& name, const std::string& text);
  // The last section is stored: the checksums and the minimal debug information go into the header.
  void Finish();
  void ApplyExceptionFilters(IQEModuleSettings& module);

  std::shared_ptr<IQEModuleSettings> FModuleSettings;
  // Overrides that belong to this exception alone; FindProp looks here before the base settings.
  TQESettingsModule FSettingsBuf;
  std::atomic<TExceptPhase> FPhase{epNotHandledYet};
  // The second flag keeps the value given at creation and limits what SetCanContinue may restore.
  bool FCanContinue = true, FCanContinue2 = true;
  TExceptType FExceptType = etNormal;
  const void* FExceptObject = nullptr;
  // Owns the C++ exception that FExceptObject may point into. Without it the object could be
  // destroyed as soon as its handler ends.
  std::exception_ptr FKeepAlive;
  WideString FRawClass;
  uintptr_t FExceptAddr = 0;
  pid_t FCrashedThreadId = 0;
  // Written by the completion thread, read by any.
  std::atomic<uint32_t> FCallstackCrc[3] = {0, 0, 0};
  // Stack and frame pointer passed in by the creator. They give the start of the exception
  // thread's trace when there is no register context.
  uintptr_t FCurrentEsp = 0, FCurrentEbp = 0;
  TCpuContext FContext;
  bool FHasContext = false;
  TExceptSource FSource = esManual;
  const void* FRelatedObject = nullptr;
  TModuleHandle FPackage = 0;
  std::string FPreparedStack;
  std::shared_ptr<TIQEFields> FBugReportHeader, FBugReportSections;
  // Set before the build they stand for, so that a getter called again from inside the build
  // returns the unfinished list instead of starting over.
  bool FHeaderBuilt = false, FSectionsBuilt = false;
  // The cached text, under FSection. Empty means that it has to be built from the fields again.
  std::string FBugReport;
  std::atomic<bool> FComplete{false};
  std::shared_ptr<INVBitmap> FScreenShot;
  std::atomic<int32_t> FUpdating{0};
  std::atomic<bool> FDirty{false};
  std::vector<std::pair<TBugReportCallback, bool>> FBugReportCallbacks;
  bool FCreateBugReport = true, FCreateScreenShot = false, FCallHandlers = true, FAppendScreenShot = false;
  std::thread FSendThread;
  std::shared_ptr<IProgressAlert> FProgressAlert;
  TQEShowSetting FShowSetting = ssFullBox;
  WideString FShowAssis;
  // One record for each thread section whose stack could be read, in the order of the sections. A
  // section with the "not accessible" text has none, so the completion leaves that text alone.
  std::vector<TThreadStack> FThreadStacks;
  std::recursive_mutex FSection;
  // Raised by each SetModified. GetBugReport compares it before and after building, to avoid
  // caching a text that went stale meanwhile.
  uint64_t FCorrectBugReportNo = 0;
  std::atomic<bool> FAbortCompleteThread{false};
  std::thread FCompleteTh;
  std::atomic<pid_t> FCompleteTid{0};
  std::mutex FCompleteLock;  // FCompleteStarted, FCompleteRunning and the thread object
  std::condition_variable FCompleteEnded;
  std::atomic<bool> FCompleteStarted{false};
  bool FCompleteRunning = false;
  std::atomic<bool> FMailWasSent{false}, FMailWasSaved{false};
  std::string FSavedReportText;  // under FSection
  std::atomic<int32_t> FFirstCompleteCallback{-1}, FFirstAutoSave{-1};
  // When set, asking for the sections leaves the placeholders in them and GetBugReport(true) does
  // the completion. Otherwise the first request for the sections starts it.
  bool FDontCompleteYet = false;
  WideString FExceptClass, FExceptMessage;
  bool FClassKnown = false, FMessageKnown = false;
  timespec FTime{};
  TDAInnerException FInner;
  // Sections still to be stored by the running completion; StoreSection calls Finish when it
  // reaches zero.
  int FOutstanding = 0;
  // The slow sections made with placeholders, for the completion to fill.
  std::vector<TReportPlugin> FPluginSections;
  bool FRegsSection = false, FDumpSection = false, FDisAsmSection = false;
  // Collected by the tracer as "name|data" entries and split into header fields by Finish.
  std::vector<std::string> FMinDebugInfo;
};

void TIQEException::Init(std::shared_ptr<IQEModuleSettings> settings, TExceptType type, const void* object,
                         std::exception_ptr keep, WideString rawClass, uintptr_t addr, bool canContinue,
                         pid_t tid, uintptr_t esp, uintptr_t ebp, const TCpuContext* context, TExceptSource source,
                         const void* related, TModuleHandle package, std::string prepared, bool dontCompleteYet) {
  // The order matters: the class, object and message sources must be in place before the filters,
  // which compare class names. The filters must run before any section is built, since they decide
  // whether there is a report.
  FModuleSettings = std::move(settings);
  FExceptType = type;
  FExceptObject = object;
  FKeepAlive = std::move(keep);
  FRawClass = std::move(rawClass);
  FExceptAddr = addr;
  FCanContinue = FCanContinue2 = canContinue;
  FCrashedThreadId = tid;
  FCurrentEsp = esp;
  FCurrentEbp = ebp;
  if (context) {
    FContext = *context;
    FHasContext = true;
  }
  FSource = source;
  FRelatedObject = related;
  FPackage = package;
  FPreparedStack = std::move(prepared);
  // The box exists from the start so that thread sections can add their areas to it; it shows
  // only while a report is completed. Its texts are taken as they stand: expanding the report's
  // variables would build the report here.
  try {
    FProgressAlert =
        WindowSide().CreateProgressAlert(GetPropStrRaw("PlWaitTitle"), FModuleSettings->Module(), u"QEIPLWAIT");
  } catch (...) {
    FProgressAlert = nullptr;
  }
  ApplyExceptionFilters(*FModuleSettings);
  // Has to follow the filters, which have just settled whether a screen shot is wanted.
  FAppendScreenShot = FCreateScreenShot;
  FDontCompleteYet = dontCompleteYet;
  // Builds the fields right away, so that they show the state at the time of the exception. The
  // slow sections keep their placeholders until a complete report is asked for.
  if (FDontCompleteYet) {
    GetBugReportHeader();
    GetBugReportSections();
  }
}

// Chooses one set of options: the first filter whose class list matches, then the second, else the
// general settings. The sets are not merged, so an exception matching both filters gets the first
// one's values.
void TIQEException::ApplyExceptionFilters(IQEModuleSettings& m) {
  auto matches = [&](WideString list) {
    // With neither an object nor a class name, as for a frozen program, nothing can match and the
    // general settings apply.
    if (!FExceptObject && FRawClass.empty()) return false;
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t comma = list.find(u',', pos);
      WideString item = TrimmedText(std::u16string_view(list).substr(pos, comma == WideString::npos ? WideString::npos : comma - pos));
      if (!item.empty()) {
        // An entry matches the object's class or any class it derives from. The comparison with
        // the shown class name below also covers exceptions that have a name but no usable object.
        if (FExceptObject && LooksLikeObject(FExceptObject) && InheritsFromClassName(FExceptObject, WideToUtf8(item)))
          return true;
        if (EqualText(item, GetExceptClass())) return true;
      }
      if (comma == WideString::npos) break;
      pos = comma + 1;
    }
    return false;
  };
  bool noBugRep, noScrShot, noSuspend, noHandlers;
  TQEShowSetting show;
  WideString assis;
  if (matches(m.GetFilter1Classes())) {
    noBugRep = m.GetFilter1NoBugReport(), noScrShot = m.GetFilter1NoScreenShot(),
    noSuspend = m.GetFilter1NoSuspend(), noHandlers = m.GetFilter1NoHandlers(), show = m.GetFilter1ShowSetting(),
    assis = m.GetFilter1Assistant();
  } else if (matches(m.GetFilter2Classes())) {
    noBugRep = m.GetFilter2NoBugReport(), noScrShot = m.GetFilter2NoScreenShot(),
    noSuspend = m.GetFilter2NoSuspend(), noHandlers = m.GetFilter2NoHandlers(), show = m.GetFilter2ShowSetting(),
    assis = m.GetFilter2Assistant();
  } else {
    noBugRep = m.GetGeneralNoBugReport(), noScrShot = m.GetGeneralNoScreenShot(),
    noSuspend = m.GetGeneralNoSuspend(), noHandlers = m.GetGeneralNoHandlers(), show = m.GetGeneralShowSetting(),
    assis = m.GetGeneralAssistant();
  }
  FCreateBugReport = !noBugRep;
  // A screen shot depth of 0 turns the pictures off, whatever the filter says.
  FCreateScreenShot = !noScrShot && m.GetScreenShotDepth() > 0;
  bool pause = GetSuspendThreads();
  // A filter can switch the pausing of threads off but not on: it remains only where the settings
  // already asked for it.
  SetSuspendThreads(!noSuspend && pause);
  FCallHandlers = !noHandlers;
  FShowSetting = show;
  FShowAssis = assis;
}

WideString TIQEException::GetExceptClass() {
  if (!FClassKnown) {
    // The name found when the exception was created comes first, because a type outside
    // std::exception leaves no object to ask. The result is cached, so the name no longer depends
    // on the object.
    FExceptClass = !FRawClass.empty() ? FRawClass : ExceptionClassName(FExceptObject);
    // The C++ library's classes are shown without their "std::".
    if (StartsWithStr(FExceptClass, u"std::")) FExceptClass.erase(0, 5);
    FClassKnown = true;
  }
  return FExceptClass;
}

WideString TIQEException::GetExceptMessage() {
  if (!FMessageKnown) {
    // An exception without a readable object has its class name as its message. BuildHeader
    // notices the repetition and leaves the message field out.
    FExceptMessage = NormalizeExceptMessage(
        FExceptObject && LooksLikeObject(FExceptObject) ? ExceptionMessageText(FExceptObject) : GetExceptClass());
    FMessageKnown = true;
  }
  return FExceptMessage;
}

void TIQEException::SetModified() {
  // The file no longer holds the report as it stands.
  FMailWasSaved = false;
  // Inside an update the change is only remembered, and EndUpdate calls here again once the
  // outermost one ends.
  if (FUpdating.load() > 0) {
    FDirty = true;
    return;
  }
  FDirty = false;
  {
    std::lock_guard lock(FSection);
    // Raised together with clearing the text, so a GetBugReport on another thread that started
    // from the older fields will not put its result into the cache.
    ++FCorrectBugReportNo;
    FBugReport.clear();
  }
  FireChangeEvent();
}

void TIQEException::FireChangeEvent() {
  std::vector<std::pair<TBugReportCallback, bool>> copy;
  {
    std::lock_guard lock(CallbackLock());
    // The callbacks are called from a copy, without the lock, so they may register or unregister
    // themselves. One removed at this moment by another thread can still get this last call.
    copy = FBugReportCallbacks;
  }
  // Returns before GetBugReport, which could otherwise start building the whole report for nobody.
  if (copy.empty()) return;
  std::string text = GetBugReport(false);
  auto self = shared_from_this();
  for (const auto& c : copy) c.first(FComplete.load(), text, self);
}

void TIQEException::RegisterBugReportCallback(TBugReportCallback callback, bool critical) {
  if (!callback) return;
  {
    std::lock_guard lock(CallbackLock());
    for (auto& c : FBugReportCallbacks)
      if (c.first == callback) {
        // Registering the same callback again only changes its critical flag. The list keeps one
        // entry for it, and it does not get the immediate call below.
        c.second = critical;
        return;
      }
    FBugReportCallbacks.emplace_back(callback, critical);
  }
  // A new callback gets the present state at once, so one that registers after the completion
  // still learns of it.
  callback(FComplete.load(), GetBugReport(false), shared_from_this());
}

void TIQEException::UnregisterBugReportCallback(TBugReportCallback callback) {
  std::lock_guard lock(CallbackLock());
  auto it = std::find_if(FBugReportCallbacks.begin(), FBugReportCallbacks.end(),
                         [&](const auto& c) { return c.first == callback; });
  if (it != FBugReportCallbacks.end()) FBugReportCallbacks.erase(it);
}

void TIQEException::Show() {
  // A true answer means that the window side has shown the exception, and nothing goes to the
  // console.
  if (WindowSide().PresentException(shared_from_this())) return;
  // Without windows, the console form: the message, then (when the report is to be shown) an
  // empty line and the complete report.
  std::string text = WideToUtf8(FExceptType == etFrozen ? GetFrozenMsg() : GetExceptMsg()) + "\n";
  if (GetAutoShowBugReport() || GetShowBtnVisible()) text += "\n" + GetBugReport(true) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::shared_ptr<IQEFields> TIQEException::GetBugReportHeader() {
  std::lock_guard lock(FSection);
  // The list is created even when no report is wanted, so callers get a valid object, though
  // without the standard fields.
  if (!FBugReportHeader) {
    FBugReportHeader = std::make_shared<TIQEFields>();
    FBugReportHeader->SetExcParent(this);
  }
  if (FCreateBugReport && !FHeaderBuilt) {
    // Set first because building expands settings and runs plugins, which may ask for the header
    // again. The lock is recursive, so such a call gets through and returns the partly built list.
    FHeaderBuilt = true;
    BuildHeader();
  }
  return FBugReportHeader;
}

std::shared_ptr<IQEFields> TIQEException::GetBugReportSections() {
  std::unique_lock lock(FSection);
  if (!FBugReportSections) {
    FBugReportSections = std::make_shared<TIQEFields>();
    FBugReportSections->SetExcParent(this);
  }
  if (FCreateBugReport && !FSectionsBuilt) {
    FSectionsBuilt = true;
    BuildSections();
    // Released before the completion starts, because storing a section locks FSection from the
    // completion thread. Only the thread that has just built the sections gets here, so the
    // completion is started once.
    lock.unlock();
    if (!FDontCompleteYet) StartCompletion();
  }
  return FBugReportSections;
}

void TIQEException::BuildHeader() {
  std::vector<std::pair<WideString, WideString>> pairs;
  // A field whose computation throws is left out, and the rest of the header is still built.
  auto add = [&](std::u16string_view name, auto&& compute) {
    try {
      pairs.emplace_back(WideString(name), W(compute()));
    } catch (...) {
    }
  };
  add(u"date/time", [&] {
    std::tm t{};
    localtime_r(&FTime.tv_sec, &t);
    return TimeText(t, int(FTime.tv_nsec / 1000000));
  });
  add(u"computer name", [] { return WideToUtf8(GetComputerNameStr()); });
  add(u"user name", [] { return UserNameText(); });
  add(u"operating system", [] {
    TOS os = GetOsInfo();
    utsname u{};
    uname(&u);
    return WideToUtf8(os.description) + " kernel " + u.release;
  });
  add(u"system language", [] { return LanguageText(); });
  add(u"system up time", [] {
    timespec ts{};
    // CLOCK_BOOTTIME also counts the time the machine spent suspended, unlike the monotonic clock.
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return DurationText(ts.tv_sec);
  });
  add(u"program up time", [] {
    uint64_t ms = TicksSince(gReporterStartMs);
    std::string d = DurationText(int64_t(ms / 1000));
    // DurationText is empty during the first second, when the milliseconds are shown instead.
    bool blank = d.find_first_not_of(' ') == std::string::npos;
    return blank ? std::to_string(ms) + " milliseconds" : d;
  });
  {
    std::string cpu = ProcValue(ReadFileText("/proc/cpuinfo"), "model name");
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors this process may run on, which can be fewer than the machine has. The
    // number of online processors is used only when the mask cannot be read.
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : int(sysconf(_SC_NPROCESSORS_ONLN));
    if (!cpu.empty()) {
      if (n <= 1)
        pairs.emplace_back(u"processor", W(cpu));
      else
        pairs.emplace_back(u"processors", W(std::to_string(n) + "x " + cpu));
    }
  }
  add(u"physical memory", [] {
    std::string info = ReadFileText("/proc/meminfo");
    auto mb = [&](std::string_view key) {
      int64_t kb = std::atoll(ProcValue(info, key).c_str());
      // Rounds to the nearest megabyte by adding half of one before the shift: 1536 kB gives 2 and
      // 1535 kB gives 1.
      return (kb * 1024 + (1 << 19)) >> 20;
    };
    return std::to_string(mb("MemAvailable")) + "/" + std::to_string(mb("MemTotal")) + " MB (free/total)";
  });
  add(u"free disk space", [] {
    std::string root = FreeSpaceText("/");
    std::string prog = MountPointOf(plat::ProgramFolder().string());
    // The program's own file system is added only when it differs from the root, so the same space
    // is not listed twice.
    if (!prog.empty() && prog != "/") root += " " + FreeSpaceText(prog);
    return root;
  });
  add(u"display mode", [] {
    int w = 0, h = 0, bits = 0;
    if (!WindowSide().GetScreenMode(w, h, bits)) return std::string();
    return std::to_string(w) + "x" + std::to_string(h) + ", " + std::to_string(bits) + " bit";
  });
  add(u"process id", [] { return WideToUtf8(u"$" + LowerText(CardToHexW(uint32_t(getpid())))); });
  add(u"allocated memory", [] { return WideToUtf8(FormatByteSize(AnonymousMemory())); });
  add(u"command line", [] {
    const std::vector<std::string> args = ProgramArguments();
    // The first argument is the program itself; without others there is nothing worth showing.
    // Arguments containing a space are quoted so that their limits stay visible.
    if (args.size() < 2) return std::string();
    std::string out;
    for (const auto& a : args) {
      if (!out.empty()) out += ' ';
      out += a.find(' ') == std::string::npos ? a : "\"" + a + "\"";
    }
    return out;
  });
  std::string program = plat::ProgramFile().string();
  add(u"executable", [&] { return plat::ProgramFile().filename().string(); });
  {
    // The address of a function in this code tells which module holds the reporter. When that is a
    // library and not the program file, the library is named, and `program` changes to it, so the
    // time and version fields below describe the library.
    TModuleHandle mod = 0;
    WideString file;
    if (ModuleOfAddress(reinterpret_cast<uintptr_t>(&NextExceptionNumber), mod, file) && mod != ProgramModule() &&
        !file.empty()) {
      pairs.emplace_back(u"current module", W(std::filesystem::path(WideToUtf8(file)).filename().string()));
      program = WideToUtf8(file);
      add(u"module date/time", [&] { return FileTimeText(program); });
    } else {
      add(u"exec. date/time", [&] { return FileTimeText(program); });
    }
  }
  add(u"version", [&] {
    struct stat st{};
    if (stat(program.c_str(), &st) != 0) return std::string();
    WideString v = VersionVar();
    if (v.empty()) v = FileVersionText(W(program));
    return WideToUtf8(v);
  });
#ifdef __clang__
  pairs.emplace_back(u"compiled with", W(std::string("Clang ") + __clang_version__));
#else
  pairs.emplace_back(u"compiled with", W(std::string("GCC ") + __VERSION__));
#endif
  pairs.emplace_back(u"qixExcept version", u"4.0.5");
  {
    WideString list = GetPropStr("Plugins");
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t bar = list.find(u'|', pos);
      WideString name = list.substr(pos, bar == WideString::npos ? WideString::npos : bar - pos);
      // Plugins with a section of their own are skipped here and get a placeholder in
      // BuildSections. The ones in the header run immediately, before the report can be shown.
      TReportPlugin plugin;
      if (!name.empty() && FindReportPlugin(name, plugin) && !plugin.ownSection) {
        try {
          pairs.emplace_back(plugin.name, W(plugin.proc ? plugin.proc() : std::string()));
        } catch (...) {
          pairs.emplace_back(plugin.name, W(StackTraceErrorText("plugin", false, false)));
        }
      }
      if (bar == WideString::npos) break;
      pos = bar + 1;
    }
  }
  pairs.emplace_back(u"callstack crc", kSoon);
  // Drawn while the header is built, which happens once per exception, so rebuilding the text
  // keeps the number.
  pairs.emplace_back(u"exception number", W(std::to_string(NextExceptionNumber())));
  if (FExceptType == etFrozen) {
    pairs.emplace_back(u"exception message", GetFrozenMsg());
  } else {
    pairs.emplace_back(u"exception class", GetExceptClass());
    WideString msg = GetExceptMessage();
    // A message that only repeats the class name is not shown: with class "EFoo", the message
    // "EFoo." loses its full stop, is found equal and is dropped. The shown message keeps its
    // punctuation.
    WideString bare = msg;
    while (!bare.empty() && (bare.back() == u'.' || bare.back() == u'!')) bare.pop_back();
    if (bare != GetExceptClass()) pairs.emplace_back(u"exception message", OneLine(msg));
  }
  FBugReportHeader->AcceptData();
  FBugReportHeader->Lock();
  for (const auto& [name, value] : pairs) FBugReportHeader->SetContent(name, value);
  // Fields added later (assistant input, additional fields) stand just before "callstack crc",
  // wherever the empty values that were dropped leave it.
  FBugReportHeader->SetAddIndex(FBugReportHeader->FindItem(u"callstack crc"));
  FBugReportHeader->Unlock();
}

// Adds one thread's section to `pairs`, and a record to FThreadStacks when its stack can be read.
// The section then holds a placeholder which the completion finds again through the record's name.
void TIQEException::AddThreadSection(std::vector<std::pair<WideString, WideString>>& pairs, pid_t tid, bool ext,
                                     bool bcb, const WideString& innerMsg, const WideString& innerClass, int level,
                                     const TCpuContext* context, const std::string& prepared, uintptr_t address,
                                     bool forced, bool excepted) {
  uintptr_t creatorAddr = 0;
  pid_t creatorTid = 0;
  WideString name;
  try {
    // A report asked for by another process lists the reporter's own threads as well.
    name = DescribeThread(tid, forced || TraceInProgress(), &creatorAddr, &creatorTid);
  } catch (...) {
  }
  // A thread without a description gets no section.
  if (name.empty()) return;
  if (level > 0) name += u", inner exception level " + W(std::to_string(level));
  bool rel = GetShowRelativeAddrs(), relLine = GetShowRelativeLines();
  try {
    WideString fallback;
    if (level > 0) fallback = u">> " + innerClass + u", " + innerMsg + u"\r\n";
    fallback += u">> stack not accessible";
    if (excepted) fallback += u", exception location: \r\n" + W(FormatStackAddress(address, rel, relLine));
    TThreadState state;
    if (!ReadThreadState(tid == gettid() ? 0 : tid, state)) {
      // No record is made here, so the completion will not touch this section and the fallback
      // text is final.
      pairs.emplace_back(name + u":", fallback);
      return;
    }
    if (state.suspended) name += u" <suspended>";
    if (state.priority != 0) name += u" <priority:" + W(std::to_string(state.priority)) + u">";
    TThreadStack rec;
    rec.tid = tid;
    // This exact name, colon included, is the key under which StoreSection later replaces the
    // placeholder. It must match the name added to `pairs`.
    rec.threadName = name + u":";
    rec.exceptThread = excepted;
    rec.extException = ext;
    rec.bcbTermination = bcb;
    rec.stackBottom = state.rsp;
    rec.stackTop = state.stackTop;
    rec.ebp = state.rbp;
    rec.creatorAddr = creatorAddr;
    rec.creatorTid = creatorTid;
    rec.innerExceptNo = level;
    rec.innerExceptClass = innerClass;
    rec.innerExceptMessage = innerMsg;
    rec.preparedStack = prepared;
    // The thread has meanwhile run on into the exception handling, so its present registers would
    // show the reporter. The saved context, or else the pointers given at creation, lead back to
    // the place of the exception.
    if (excepted) {
      rec.exceptAddr = address;
      if (context) {
        rec.stackBottom = context->rsp;
        rec.ebp = context->rbp;
        rec.rip = context->rip;
        rec.hasContext = true;
      } else {
        if (FCurrentEsp) rec.stackBottom = FCurrentEsp;
        if (FCurrentEbp) rec.ebp = FCurrentEbp;
      }
    }
    FThreadStacks.push_back(rec);
    if (FProgressAlert)
      FProgressAlert->AddArea(int64_t(rec.stackTop > rec.stackBottom ? rec.stackTop - rec.stackBottom : 0) * 100,
                              GetPropStrRaw("PlWaitText"));
    pairs.emplace_back(rec.threadName,
                       W(FormatStackAddress(rec.exceptAddr, rel, relLine)) + u"\r\n>> stack " + kSoon);
  } catch (...) {
    pairs.emplace_back(name + u":", W(StackTraceErrorText("GetThreadStack", rel, relLine)));
  }
}

// Puts the sections in reading order: the crashed thread, its inner exceptions, the main thread,
// the other threads, the plugins, and last the registers, stack dump and disassembly. The slow
// ones get placeholders only, so this stays quick.
void TIQEException::BuildSections() {
  std::vector<std::pair<WideString, WideString>> pairs;
  try {
    std::vector<pid_t> threads;
    if (GetListThreads()) threads = ListProcessThreads();
    pid_t mainTid = MainThreadId();
    if (FExceptType == etFrozen) {
      // A frozen program has no throw site. The main thread comes first, without an exception
      // address.
      AddThreadSection(pairs, mainTid, false, false, {}, {}, 0, nullptr, {}, 0, true, false);
    } else {
      WideString cls = GetExceptClass();
      // A fault's address is the faulting instruction itself.
      bool ext = cls == u"EExternal" || (FExceptObject && InheritsFromClassName(FExceptObject, "EExternal"));
      AddThreadSection(pairs, FCrashedThreadId, ext, cls == u"BcbTermination", {}, {}, 0,
                       FHasContext ? &FContext : nullptr, FPreparedStack, FExceptAddr, true, true);
      // Each inner exception repeats the crashed thread with its own address and context, numbered
      // from level 1 so that the section names differ.
      for (size_t i = 0; i < FInner.size(); ++i) {
        const TInnerException& in = FInner[i];
        AddThreadSection(pairs, FCrashedThreadId, in.ExtException, in.BcbTermination, in.ExceptMessage,
                         in.ExceptClass, int(i + 1), in.HasContext ? &in.Context : nullptr, {}, in.ExceptAddr, true,
                         true);
      }
      if (FCrashedThreadId != mainTid)
        AddThreadSection(pairs, mainTid, false, false, {}, {}, 0, nullptr, {}, 0, true, false);
    }
    for (pid_t tid : threads) {
      // Skips the threads that already have a section. In a frozen report the thread stored as
      // crashed was not listed above, so it is kept here like any other, unless it is the main
      // thread.
      if ((tid == FCrashedThreadId && FExceptType != etFrozen) || tid == mainTid) continue;
      AddThreadSection(pairs, tid, false, false, {}, {}, 0, nullptr, {}, 0, false, false);
    }
  } catch (...) {
  }
  WideString list = GetPropStr("Plugins");
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t bar = list.find(u'|', pos);
    WideString name = list.substr(pos, bar == WideString::npos ? WideString::npos : bar - pos);
    TReportPlugin plugin;
    if (!name.empty() && FindReportPlugin(name, plugin) && plugin.ownSection) {
      pairs.emplace_back(plugin.name, kSectionSoon);
      FPluginSections.push_back(plugin);
    }
    if (bar == WideString::npos) break;
    pos = bar + 1;
  }
  // Remembers which placeholders were made, because the settings may have changed by the time of
  // the completion. Registers and stack dump also need a saved context.
  FRegsSection = GetShowCpuRegisters() && FHasContext;
  FDumpSection = GetShowStackDump() && FHasContext;
  FDisAsmSection = GetShowDisAsm() && DisassemblerSlot();
  if (FRegsSection) pairs.emplace_back(u"cpu registers", kSectionSoon);
  if (FDumpSection) pairs.emplace_back(u"stack dump", kSectionSoon);
  if (FDisAsmSection) pairs.emplace_back(u"disassembling", kSectionSoon);
  FBugReportSections->AcceptData();
  FBugReportSections->Lock();
  for (const auto& [name, value] : pairs) FBugReportSections->Add(name, value);
  FBugReportSections->Unlock();
}

std::string TIQEException::TraceThreadSection(size_t index, TTraceOutput& out) {
  TThreadStack& rec = FThreadStacks[index];
  bool rel = GetShowRelativeAddrs(), relLine = GetShowRelativeLines();
  try {
    TTraceParams p;
    p.hideUglyItems = GetHideUglyItems();
    p.showRelativeAddrs = rel;
    p.showRelativeLines = relLine;
    p.exceptAddr = rec.exceptAddr;
    p.exceptThread = rec.exceptThread;
    p.extException = rec.extException;
    p.bcbTermination = rec.bcbTermination;
    p.preparedStack = rec.preparedStack;
    p.creatorAddr = rec.creatorAddr;
    p.noExceptItem = !rec.exceptThread && rec.exceptAddr == 0;
    // Lets the tracer give up in the middle of a stack when the report is being destroyed or the
    // program shuts down.
    p.abortFlag = &FAbortCompleteThread;
    p.minDebugInfoList = &FMinDebugInfo;
    if (auto alert = FProgressAlert) p.progress = [alert](int position) { alert->SetPosition(position); };
    std::string text;
    // A saved context is traced from its registers, whichever thread runs this. Without one, the
    // calling thread traces itself, and any other thread goes through TraceOtherThread.
    if (rec.hasContext) {
      uintptr_t bottom = 0, top = 0;
      p.stackBottom = rec.stackBottom;
      // The top is looked up from the saved stack pointer, because the context may lie on another
      // stack than the one recorded for the thread. The recorded top serves when the lookup finds
      // none.
      p.stackTop = StackRangeOf(rec.stackBottom, bottom, top) ? top : rec.stackTop;
      p.ebp = rec.ebp;
      p.rip = rec.rip;
      text = TraceThreadStack(p, &out);
    } else if (rec.tid == gettid()) {
      text = TraceThreadStack(p, &out);
    } else {
      text = TraceOtherThread(rec.tid, p, &out);
    }
    if (FProgressAlert) FProgressAlert->AreaDone();
    if (rec.innerExceptNo > 0)
      text = ">> " + WideToUtf8(rec.innerExceptClass) + ", " + WideToUtf8(rec.innerExceptMessage) + "\r\n" + text;
    if (rec.creatorAddr && !FAbortCompleteThread.load() && !text.empty() && text[0] != '>') {
      // The note goes in front of the last line, so that it introduces the creator's address:
      // "a\r\nb" becomes "a\r\n>> created by X at:\r\nb". Text beginning with ">" is left as it
      // is.
      size_t lastCr = text.rfind('\r');
      if (lastCr != std::string::npos)
        text.insert(lastCr, "\r\n>> created by " + WideToUtf8(DescribeThread(rec.creatorTid, true)) + " at:");
    }
    return text;
  } catch (...) {
    return StackTraceErrorText("GetThreadReport", rel, relLine);
  }
}

void TIQEException::StoreSection(const WideString& name, const std::string& text) {
  // An aborted section is not stored and not counted off. The count then never reaches zero, so a
  // report cut short is not marked complete.
  if (FAbortCompleteThread.load()) return;
  // Holds back the change notice until EndUpdate. For the last section the callbacks thus run
  // once, after Finish, and see the report already marked complete.
  BeginUpdate();
  FBugReportSections->SetContent(name, W(text));
  if (--FOutstanding == 0) Finish();
  EndUpdate();
}

void TIQEException::Finish() {
  {
    // Three checksums of eight digits each: the first two come from the first traced stack, the
    // third also takes in the other threads.
    std::string crc = "$" + Hex8(FCallstackCrc[0], 8) + ", $" + Hex8(FCallstackCrc[1], 8) + ", $" +
                      Hex8(FCallstackCrc[2], 8);
    GetBugReportHeader()->SetContent(u"callstack crc", W(crc));
    for (const std::string& entry : FMinDebugInfo) {
      // Splits at the first bar: "abc|data" becomes the header field "abc.qix" with the value
      // "data". An entry without a bar is ignored.
      size_t bar = entry.find('|');
      if (bar != std::string::npos)
        FBugReportHeader->SetContent(W(entry.substr(0, bar) + ".qix"), W(entry.substr(bar + 1)));
    }
    // Set last, after the checksums are in the header, because other threads take this flag as
    // leave to use the report as complete.
    FComplete = true;
  }
}

void TIQEException::CompleteBugReport() {
  // Callbacks run from here on this thread may ask for the report. The guard makes them get what
  // exists so far, instead of starting another completion or waiting for this one.
  TReportGuard guard;
  // Whatever happens, the box goes away at the end.
  struct CloseBox {
    std::shared_ptr<IProgressAlert> alert;
    ~CloseBox() {
      if (alert) alert->Close();
    }
  } closeBox{FProgressAlert};
  // A report completed again is traced again from its first area.
  if (FProgressAlert) FProgressAlert->SetCurrentArea(0);
  // Exactly the sections that were made with placeholders: settings changed since (another plugin
  // list, say) must not leave one of them waiting for ever or add one that is not there.
  const std::vector<TReportPlugin> plugins = FPluginSections;
  const bool regs = FRegsSection, dump = FDumpSection, disasm = FDisAsmSection;
  // Must equal the number of StoreSection calls below, or Finish comes too early or not at all.
  // Each flag counts as 1: three threads, registers, stack dump and one plugin make 6.
  FOutstanding = int(FThreadStacks.size()) + regs + dump + disasm + int(plugins.size());
  // Without any slow section no StoreSection call would ever reach Finish, so it is called
  // directly.
  if (FOutstanding == 0) {
    BeginUpdate();
    Finish();
    EndUpdate();
  }
  bool rel = GetShowRelativeAddrs(), relLine = GetShowRelativeLines();
  TTraceOutput first;
  // The first stack is traced ahead of everything else, because the disassembly needs the function
  // address it finds, and because the reader needs this stack most.
  if (!FThreadStacks.empty() && !FAbortCompleteThread.load()) {
    std::string text = TraceThreadSection(0, first);
    FCallstackCrc[0] = first.crcFirst;
    FCallstackCrc[1] = first.crcAll;
    // The third checksum starts from the first thread's and is extended by the loop over the other
    // threads.
    FCallstackCrc[2] = first.crcAll;
    StoreSection(FThreadStacks[0].threadName, text);
  }
  if (!FAbortCompleteThread.load()) {
    // A section whose producer raises gets the tracer's error text in its place.
    auto section = [&](const char16_t* name, const char* producer, const auto& produce) {
      std::string t;
      try {
        // The text is produced inside the try but stored outside it, so that each section is
        // stored and counted exactly once, whether its producer throws or not.
        t = produce();
      } catch (...) {
        t = StackTraceErrorText(producer, rel, relLine);
      }
      StoreSection(name, t);
    };
    if (regs) section(u"cpu registers", "GetCpuRegisters", [&] { return CpuRegistersText(FContext); });
    if (dump) section(u"stack dump", "GetStackDump", [&] { return StackDumpText(FContext); });
    if (disasm)
      section(u"disassembling", "GetCleartextDisAsm", [&] {
        std::string t;
        // Without a known function for the exception the section stays empty, as it does when the
        // disassembler reports its result as invalid.
        if (auto proc = DisassemblerSlot(); proc && first.exceptFuncAddr) {
          TFunctionInfo info;
          proc(reinterpret_cast<const void*>(first.exceptFuncAddr), t,
               reinterpret_cast<const void*>(first.exceptFuncCode), GetLimitDisassembly(), GetFormatDisassembly(),
               info, dmNative);
          if (!info.IsValid) t.clear();
        }
        return t;
      });
  }
  for (const TReportPlugin& plugin : plugins) {
    if (FAbortCompleteThread.load()) break;
    std::string t;
    try {
      t = plugin.proc ? plugin.proc() : std::string();
    } catch (...) {
      t = StackTraceErrorText("plugin", rel, relLine);
    }
    StoreSection(plugin.name, t);
  }
  for (size_t i = 1; i < FThreadStacks.size(); ++i) {
    if (FAbortCompleteThread.load()) break;
    TTraceOutput out;
    std::string text = TraceThreadSection(i, out);
    // Threads without any line number in their trace do not influence the third checksum.
    if (out.anyLineNumber) {
      // The bytes are taken from the lowest upwards, so the checksum does not depend on the
      // processor's byte order: 0x11223344 is fed in as 44, 33, 22, 11.
      uint8_t bytes[4] = {uint8_t(out.crcAll), uint8_t(out.crcAll >> 8), uint8_t(out.crcAll >> 16),
                          uint8_t(out.crcAll >> 24)};
      FCallstackCrc[2] = AccumulateCrc32(FCallstackCrc[2], bytes, 4);
    }
    StoreSection(FThreadStacks[i].threadName, text);
  }
  // The handling had already reached post-processing when the report became complete. The complete
  // phase follows now, and its handlers run on the thread that did the completion.
  if (!FAbortCompleteThread.load() && FPhase.load() == epPostProcessing) {
    FPhase = epCompleteReport;
    bool handled = false;
    RunExceptionHandlers(0, kExceptionEvent, eaSendBugReport, handled, shared_from_this());
  }
}

bool TIQEException::ShowPleaseWait(bool activate) {
  if (!FProgressAlert || !GetShowPleaseWaitBox()) return false;
  return FProgressAlert->Show(0, activate);
}

void TIQEException::StartCompletion() {
  // On the handling thread the dialog need not wait for the tracer: the report completes beside
  // it. Anywhere else the asking thread gets the whole report when its call returns.
  if (gettid() == HandlingThreadId() && LaunchCompleteThread()) return;
  // Reached on other threads, or when the completion thread could not start. The box is opened
  // without activation, and CompleteBugReport closes it when it returns.
  ShowPleaseWait(false);
  CompleteBugReport();
}

bool TIQEException::StartCompleteThread() {
  if (!FCreateBugReport) return false;
  GetBugReportHeader();
  GetBugReportSections();
  // Asking for the sections just above may already have completed the report on this thread. No
  // completion thread is needed then, though the answer is still true.
  if (FComplete.load() && !FCompleteStarted.load()) return true;
  return LaunchCompleteThread();
}

bool TIQEException::LaunchCompleteThread() {
  std::lock_guard lock(FCompleteLock);
  if (FCompleteStarted.load()) return true;
  // Answers false instead of starting a thread while process locks are held; StartCompletion then
  // does the work on the calling thread.
  if (ProcessLocksHeld(250)) return false;
  std::shared_ptr<TIQEException> self;
  try {
    // Throws while no shared pointer owns the object, as before its first owner exists or during
    // its destruction. A thread could not keep it alive then.
    self = shared_from_this();
  } catch (const std::bad_weak_ptr&) {
    return false;
  }
  CompletionThreads& threads = Completions();
  {
    std::lock_guard registry(threads.lock);
    // Counted before the thread exists, so that a shutdown beginning now already waits for it.
    ++threads.running;
    threads.abortFlags.insert(&FAbortCompleteThread);
  }
  try {
    // Both flags are set before the thread starts. It could otherwise finish first, and its
    // cleared running flag would be overwritten with true.
    FCompleteRunning = true;
    FCompleteStarted = true;
    FCompleteTh = std::thread([self, subject = ReporterSubject()]() mutable {
      // It works for the reporter on the exception that its starter reports.
      TReporterWork work(subject);
      self->CompleteThreadProc();
      {
        std::lock_guard registry(Completions().lock);
        // Must come before the release of the report below, because the flag is a member of it.
        Completions().abortFlags.erase(&self->FAbortCompleteThread);
      }
      // The last owner may be this thread (the dialog closed meanwhile): the report goes before
      // the thread stops counting, so that shutdown never outlives it.
      self.reset();
      CompletionThreadEnded();
    });
  } catch (const std::system_error&) {
    // Takes back the registration step by step when no thread could be created. Leaving
    // FCompleteStarted set would make GetBugReport wait for a completion that never runs.
    FCompleteRunning = false;
    FCompleteStarted = false;
    {
      std::lock_guard registry(threads.lock);
      threads.abortFlags.erase(&FAbortCompleteThread);
    }
    CompletionThreadEnded();
    return false;
  }
  return true;
}

void TIQEException::CompleteThreadProc() {
  // Before anything else: a pause from now on leaves this thread running.
  SpareFromPause(true);
  FCompleteTid = gettid();
  // The reporter's own: other reports made meanwhile give it no section.
  RegisterThreadName(gettid(), u"-");
  try {
    // An exception leaving a thread function ends the process, so it is swallowed here, and the
    // waiters below are still woken.
    CompleteBugReport();
  } catch (...) {
  }
  {
    std::lock_guard lock(FCompleteLock);
    // Cleared under the lock that the waiters use for their test, so that the notice cannot be
    // missed.
    FCompleteRunning = false;
  }
  FCompleteEnded.notify_all();
  RegisterThreadName(gettid(), u"");
  SpareFromPause(false);
}

bool TIQEException::CompletionRunsElsewhere() {
  // The completion thread gets false for itself: a callback it runs may ask for the report, and
  // waiting there would block it for ever.
  if (!FCompleteStarted.load() || gettid() == FCompleteTid.load()) return false;
  std::lock_guard lock(FCompleteLock);
  return FCompleteRunning;
}

void TIQEException::WaitForCompleteThread() {
  if (gettid() == FCompleteTid.load()) return;
  // A thread inside the loader must not wait for one that may need the loader.
  if (ProcessLocksHeld(250)) return;
  std::unique_lock lock(FCompleteLock);
  if (!FCompleteRunning) return;
  // Opening the box may take time, and the completion thread needs this lock to report its end.
  lock.unlock();
  const bool opened = ShowPleaseWait(true);
  lock.lock();
  if (!opened) {
    // The predicate is tested before the first sleep too, so a completion that ended while the box
    // was being tried does not leave this thread waiting.
    FCompleteEnded.wait(lock, [&] { return !FCompleteRunning; });
    return;
  }
  // The box shows the tracer's progress: its window is served between the steps.
  while (!FCompleteEnded.wait_for(lock, std::chrono::milliseconds(50), [&] { return !FCompleteRunning; })) {
    // The window messages are handled without the lock, so the completion can end meanwhile; the
    // next wait notices it at once.
    lock.unlock();
    FProgressAlert->ProcessMessages();
    lock.lock();
  }
  lock.unlock();
  FProgressAlert->ProcessMessages();
  // The completion closes the box at its end; it may have ended before the box came up.
  FProgressAlert->Close();
}

// Asks all running completions to give up and waits until their threads have let go of their
// reports. False means that some still ran when the limit was over.
bool StopReportCompletions(std::chrono::milliseconds limit) {
  CompletionThreads& c = Completions();
  std::unique_lock lock(c.lock);
  for (std::atomic<bool>* abort : c.abortFlags) *abort = true;
  return c.ended.wait_for(lock, limit, [&] { return c.running == 0; });
}

std::string TIQEException::GetBugReport(bool mustBeComplete) {
  uint64_t counter;
  std::string result;
  {
    std::lock_guard lock(FSection);
    // Read together with the cached text; a different number at the end shows that the fields
    // changed during the building.
    counter = FCorrectBugReportNo;
    result = FBugReport;
  }
  // With report creation switched off, the answer is whatever SetBugReport stored, or an empty
  // text.
  if (!FCreateBugReport) return result;
  // Complete is not yet done: the completion thread may still be inside the change callbacks of its
  // last section (or the complete-phase handlers), which the caller must not overlap.
  if (!result.empty() && (!mustBeComplete || (FComplete.load() && !CompletionRunsElsewhere()))) return result;
  result.clear();
  {
    // A report asked for while one is being built on this thread gets what exists so far.
    TReportGuard guard;
    GetBugReportHeader();
    // Only the outermost call on a thread builds the sections and completes them. A nested one
    // goes on with the header and the sections that exist.
    if (guard.Entered()) {
      GetBugReportSections();
      if (mustBeComplete && FCompleteStarted.load()) {
        // Completed once, on its own thread.
        WaitForCompleteThread();
      } else if (mustBeComplete && FDontCompleteYet) {
        // Completed again at every rebuild, also when it was complete before.
        ShowPleaseWait(true);
        CompleteBugReport();
      }
    }
  }
  auto header = FBugReportHeader;
  header->Lock();
  size_t w = 0;
  int n = header->GetItemCount();
  // The width of the longest name plus one puts all colons in one column. If the longest has 16
  // characters, w is 17 and "version" is followed by 10 blanks before its colon.
  for (int i = 0; i < n; ++i) w = std::max(w, header->GetItem(i).size());
  ++w;
  WideString text;
  for (int i = 0; i < n; ++i) {
    if (i) text += u"\r\n";
    WideString name = header->GetItem(i);
    text += name;
    text.append(w - name.size(), u' ');
    text += u": ";
    text += OneLine(header->GetContent(name));
  }
  header->Unlock();
  if (auto sections = FBugReportSections) {
    sections->Lock();
    int m = sections->GetItemCount();
    for (int i = 0; i < m; ++i) {
      WideString name = sections->GetItem(i);
      WideString content = sections->GetContent(name);
      text += u"\r\n\r\n" + name;
      // Thread sections carry a colon in their names already; the others get theirs here.
      if (name.find(u':') == WideString::npos) text += u":";
      size_t pos = 0;
      while (true) {
        size_t brk = content.find_first_of(u"\r\n", pos);
        WideString line = content.substr(pos, brk == WideString::npos ? WideString::npos : brk - pos);
        while (!line.empty() && line.back() <= 32) line.pop_back();
        // An empty line inside a section is written as a single dot, so that truly empty lines
        // occur only between sections.
        text += u"\r\n" + (line.empty() ? WideString(u".") : line);
        if (brk == WideString::npos) break;
        // CR followed by LF counts as one break and advances by 2. A lone CR or LF advances by 1.
        pos = brk + (content[brk] == u'\r' && brk + 1 < content.size() && content[brk + 1] == u'\n' ? 2 : 1);
      }
    }
    sections->Unlock();
  }
  result = WideToUtf8(text);
  std::lock_guard lock(FSection);
  // Cached only if no SetModified came in between. The caller gets the text in either case, and
  // the next call builds a new one.
  if (counter == FCorrectBugReportNo) FBugReport = result;
  return result;
}

std::shared_ptr<IQEException> CreateExceptionObject(TExceptType exceptType, const void* exceptObject,
                                                    uintptr_t exceptAddr, bool canContinue, pid_t crashedThreadId,
                                                    uintptr_t currentEsp, uintptr_t currentEbp,
                                                    const TCpuContext* context,
                                                    std::shared_ptr<IQEModuleSettings> settings,
                                                    TExceptSource source, const void* relatedObject,
                                                    TModuleHandle package, std::string preparedStack,
                                                    bool dontCompleteYet, std::exception_ptr exceptPtr,
                                                    const TDAInnerException* innerChain) {
  // The return address lies in the calling module, so the settings found are those of the code
  // that asked for the report.
  if (!settings) settings = SettingsForAddress(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  if (!settings) settings = SettingsForCaller();
  auto ex = std::make_shared<TIQEException>(settings ? settings->Module() : 0);
  RegisterBuiltInPlugins();
  std::exception_ptr keep;
  WideString rawClass;
  // The exception being handled on this thread stands for a missing object.
  if (!exceptObject) {
    if (std::exception_ptr p = exceptPtr ? exceptPtr : std::current_exception()) {
      // Holding the exception_ptr keeps the thrown object alive after this function, which the
      // pointer taken from the catch clause below relies on.
      keep = p;
      try {
        // Throwing it again is the way to reach the object behind an exception_ptr. It is caught
        // by reference, so the address is that of the original object and not of a copy.
        std::rethrow_exception(p);
      } catch (const std::exception& e) {
        exceptObject = &e;
      } catch (...) {
        // A thrown value outside std::exception gives no object to query. Its type name, asked
        // from the C++ runtime, is all that is kept.
        const std::type_info* t = p.__cxa_exception_type();
        rawClass = W(t ? DemangleTypeName(t->name()) : std::string("Unknown"));
      }
    } else if (exceptType == etNormal && !context && exceptAddr == 0) {
      // A normal report with no object, no current exception, no context and no address has
      // nothing that was thrown, so it is treated as a report on a frozen program.
      exceptType = etFrozen;
    }
  }
  TCpuContext ctx;
  bool hasContext = context != nullptr;
  if (context) ctx = *context;
  // Runs before the fallback address below is chosen, because a recorded throw site is better than
  // the place where the report was asked for.
  CompleteExceptParams(exceptObject, exceptAddr, preparedStack, ctx, hasContext);
  // Until the throw site is known, the exception is located where the report was asked for.
  if (exceptAddr == 0 && exceptType != etFrozen)
    exceptAddr = hasContext     ? uintptr_t(ctx.rip)
                 : t_requestSite ? t_requestSite
                                 : reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  AdjustExceptAddr(exceptObject, exceptAddr);
  TDAInnerException inner = innerChain ? *innerChain : ThreadInnerExceptions(exceptObject);
  // Must precede Init, which may build the thread sections immediately, and those include one for
  // each inner exception.
  ex->SetInner(inner);
  if (!settings) settings = std::make_shared<TIQESettings>(0);
  // Init is separate from the constructor because building the report calls shared_from_this,
  // which works only once make_shared has returned.
  ex->Init(settings, exceptType, exceptObject, keep,
           rawClass, exceptAddr, canContinue, crashedThreadId ? crashedThreadId : gettid(),
           currentEsp ? currentEsp : reinterpret_cast<uintptr_t>(__builtin_frame_address(0)),
           currentEbp ? currentEbp : reinterpret_cast<uintptr_t>(__builtin_frame_address(0)),
           hasContext ? &ctx : nullptr, source, relatedObject, package, std::move(preparedStack), dontCompleteYet);
  return ex;
}

}  // namespace qix

// ---- The program's entry points -------------------------------------------------------------------

std::shared_ptr<IQEException> CreateExceptionObject() {
  // Recorded here because the return address seen inside the inner function would lie in this
  // wrapper and not in the program's code. It is cleared again after the call, so that later
  // reports on this thread are not placed here.
  qix::t_requestSite = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  auto ex = qix::CreateExceptionObject(qix::etNormal);
  qix::t_requestSite = 0;
  return ex;
}

bool SaveBugReportText(const std::string& bugReport, qix::IQESettings* settings) {
  return qix::SaveBugReportText(bugReport, settings);
}
