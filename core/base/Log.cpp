#include "core/base/Log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/base/DiskFull.h"
#include "core/base/OperatorNotice.h"
#include "core/base/QMUtils.h"
#include "lib/crashreport/QEReport.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/Files.h"

std::string TQMLogConfigNames::GetName(TQMLogConfig::TLevel level) {
  switch (level) {
    case TQMLogConfig::llVerbose: return "verbose";
    case TQMLogConfig::llWarn: return "warn";
    case TQMLogConfig::llNotice: return "notice";
    case TQMLogConfig::llError: return "error";
    default: return "unknown";
  }
}

TQMLogConfig::TLevel TQMLogConfigNames::GetLevel(std::string_view text) {
  if (text == "verbose") return TQMLogConfig::llVerbose;
  if (text == "warn") return TQMLogConfig::llWarn;
  if (text == "notice") return TQMLogConfig::llNotice;
  if (text == "error") return TQMLogConfig::llError;
  return TQMLogConfig::llNotice;
}

namespace {

// A broken pattern is still worth a line: it is written as it stands, marked.
std::string FormatOrKeep(std::string_view format, std::span<const plat::FormatArg> args) {
  if (args.empty()) return std::string(format);
  try {
    return plat::FormatV(format, args);
  } catch (const plat::EConvertError&) {
    return std::string(format) + " [bad format]";
  }
}

// The remote user whose request the calling thread serves: requests overlap on the web server's
// pool threads, and each one's lines name its own user.
thread_local std::string tRemoteUser;

// CR and LF inside a logged text are written escaped, so that one call is one line.
std::string OneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "\u" and four hex digits at aText[aAt].
bool IsEscapeAt(std::string_view aText, size_t aAt) {
  if (aAt + 6 > aText.size() || aText[aAt] != '\\' || aText[aAt + 1] != 'u') return false;
  for (size_t i = aAt + 2; i < aAt + 6; ++i)
    if (!IsHex(aText[i])) return false;
  return true;
}

void AppendEscape(std::string& aOut, char16_t aUnit) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  aOut += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) aOut += kDigits[(aUnit >> shift) & 0xF];
}

}  // namespace

std::string EncodeLogText(std::string_view aText, bool aUTF8, int aCodePage) {
  if (aUTF8) return std::string(aText);
  bool lossless = false;
  std::string whole = plat::Utf8ToCodePage(aText, aCodePage, &lossless);
  if (lossless && aText.find("\\u") == std::string_view::npos) return whole;
  // Character by character: those the set holds as they are, the others escaped.
  std::string out;
  out.reserve(aText.size() + 16);
  for (size_t i = 0; i < aText.size();) {
    const size_t start = i;
    const int32_t cp = plat::NextUtf8(aText, i);
    if (cp == '\\' && IsEscapeAt(aText, start)) {
      AppendEscape(out, u'\\');
      continue;
    }
    if (cp >= 0 && cp < 0x80) {
      out += static_cast<char>(cp);
      continue;
    }
    if (cp > 0 && aCodePage != plat::CP_ASCII) {
      bool kept = false;
      std::string one = plat::Utf8ToCodePage(aText.substr(start, i - start), aCodePage, &kept);
      if (kept) {
        out += one;
        continue;
      }
    }
    // Bytes that are no UTF-8 are written as the replacement character they stand for.
    const std::u16string units = cp < 0 ? std::u16string(1, u'\uFFFD') : plat::Utf8ToUtf16(aText.substr(start, i - start));
    for (char16_t u : units) AppendEscape(out, u);
  }
  return out;
}

namespace {

// The set every log was written in before the system's was used.
constexpr int kOlderLogCodePage = 1252;

bool IsAscii(std::string_view aBytes) {
  for (char c : aBytes)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// One line's bytes as UTF-8: see DecodeLogText.
void AppendLogLine(std::string& aOut, std::string_view aLine, bool aUTF8First, int aCodePage) {
  if (IsAscii(aLine)) {
    aOut += aLine;
    return;
  }
  if (aUTF8First && plat::IsValidUtf8(aLine)) {
    aOut += aLine;
    return;
  }
  if (!aUTF8First) {
    // A line of the system's set; one that is not (a byte the set has no character for) is older.
    std::string text = plat::CodePageToUtf8(aLine, aCodePage);
    if (text.find("\xEF\xBF\xBD") == std::string::npos) {
      aOut += text;
      return;
    }
    if (plat::IsValidUtf8(aLine)) {
      aOut += aLine;
      return;
    }
  }
  aOut += plat::CodePageToUtf8(aLine, kOlderLogCodePage);
}

std::string DecodeLog(std::string_view aBytes, bool aUTF8, int aCodePage, bool aUnescape) {
  const bool utf8First = aUTF8 || aCodePage == plat::CP_UTF8 || aCodePage == plat::CP_ASCII;
  std::string text;
  text.reserve(aBytes.size());
  for (size_t at = 0; at < aBytes.size();) {
    const size_t nl = aBytes.find('\n', at);
    const size_t end = nl == std::string_view::npos ? aBytes.size() : nl + 1;
    AppendLogLine(text, aBytes.substr(at, end - at), utf8First, aCodePage);
    at = end;
  }
  if (!aUnescape || text.find("\\u") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::u16string units;  // escaped code units in a row: a surrogate pair is one character
  auto flush = [&] {
    if (units.empty()) return;
    plat::AppendUtf16AsUtf8(out, units);
    units.clear();
  };
  for (size_t i = 0; i < text.size();) {
    if (IsEscapeAt(text, i)) {
      units += static_cast<char16_t>(std::stoi(text.substr(i + 2, 4), nullptr, 16));
      i += 6;
      continue;
    }
    flush();
    out += text[i++];
  }
  flush();
  return out;
}

}  // namespace

std::string DecodeLogText(std::string_view aBytes, bool aUTF8, int aCodePage) {
  return DecodeLog(aBytes, aUTF8, aCodePage, !aUTF8);
}

std::string ReadableLogText(std::string_view aBytes) {
  const TLogfile_manager* manager = LogManager();
  return DecodeLog(aBytes, manager && manager->UTF8(), manager ? manager->CodePage() : plat::LocaleCodePage(), true);
}

bool LogBytesAreText(std::string_view aBytes) {
  if (!plat::IsValidUtf8(aBytes)) return false;
  for (size_t at = aBytes.find("\\u"); at != std::string_view::npos; at = aBytes.find("\\u", at + 1))
    if (IsEscapeAt(aBytes, at)) return false;
  return true;
}

TLogfile_manager::TLogfile_manager() : FWorking_directory(plat::ProgramFolder() / "logfiles") {
  plat::ForceDirectories(FWorking_directory);  // a failure shows up as queued lines later
}

TLogfile_manager::~TLogfile_manager() {
  {
    std::lock_guard g(fRetryLock);
    fRetryEnd = true;
  }
  fRetryWake.notify_all();
  if (fRetryThread.joinable()) fRetryThread.join();
  try {
    if (SaveWaitingReports()) return;
    const size_t left = WaitingReportCount();
    LogText(0, plat::Format("Error: %d bug reports could not be written to diagnostics.txt", static_cast<int64_t>(left)),
            TQMLogConfig::llError);
  } catch (...) {
    // A manager that ends raises nothing.
  }
}

void TLogfile_manager::RetryReportsLater() {
  std::lock_guard g(fRetryLock);
  if (fRetryEnd || fRetrying) return;
  // A thread that ended by itself (nothing waited any more) is joined before the next one starts.
  if (fRetryThread.joinable()) fRetryThread.join();
  fRetrying = true;
  fRetryThread = std::thread([this] { RetryReports(); });
}

void TLogfile_manager::SetReportRetryInterval(std::chrono::milliseconds aInterval) {
  std::lock_guard g(fRetryLock);
  fReportRetryInterval = aInterval;
}

void TLogfile_manager::RetryReports() {
  std::unique_lock g(fRetryLock);
  while (!fRetryEnd) {
    fRetryWake.wait_for(g, fReportRetryInterval, [this] { return fRetryEnd; });
    if (fRetryEnd) break;
    g.unlock();
    try {
      SaveWaitingReports();
    } catch (...) {
    }
    g.lock();
    // Decided under the lock: a report kept after this asks for a new thread.
    if (WaitingReportCount() == 0) break;
  }
  fRetrying = false;
}

std::filesystem::path TLogfile_manager::GetLogFileName(TDateTime date) const {
  return FWorking_directory / ("QM" + plat::FormatDateTime("yyyymmdd", date) + ".log");
}

std::string TLogfile_manager::BuildLine(int indent, const std::string& message, TLevel level, TDateTime aTime) const {
  const bool verbose = fLevel == TQMLogConfig::llVerbose;
  std::string line = plat::FormatDateTime((fDebugMode || verbose) ? "hh:nn:ss.zzz" : "hh:nn:ss", aTime);
  line += ' ';
  if (verbose) line += "[" + TQMLogConfigNames::GetName(level) + "] ";
  if (!tRemoteUser.empty()) line += "[Remote user: " + OneLine(tRemoteUser) + "] ";
  if (indent > 5) indent = 5;
  if (indent > 0) line.append(static_cast<size_t>(indent), '\t');
  line += OneLine(message);
  return line;
}

bool TLogfile_manager::WriteToFile(const std::string& line) {
  const std::filesystem::path file = GetLogFileName(plat::Now());
  struct stat st {};
  const bool exists = lstat(file.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return false;
  if (exists) chmod(file.c_str(), (st.st_mode & 07777) | S_IWUSR);
  int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | (exists ? 0 : O_CREAT | O_EXCL), 0644);
  if (fd < 0) {
    if (exists) chmod(file.c_str(), st.st_mode & 07777);
    return false;
  }
  // Other writers are denied while we write; a file held by another program counts as locked.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    if (exists) chmod(file.c_str(), st.st_mode & 07777);
    return false;
  }
  std::string out;
  const bool utf8 = fUTF8;
  const int codePage = fCodePage;
  auto add = [&](std::string_view text) {
    out += EncodeLogText(text, utf8, codePage);
    out += "\r\n";
  };
  if (!exists && OnNewLogFile) {
    try {
      OnNewLogFile([&](const std::string& header) { add(OneLine(header)); });
    } catch (...) {
    }
  }
  if (!FDelayedEntryList.empty() || fDroppedEntries) {
    add("");
    add("Delayed entries logged at " + plat::FormatDateTime("HH:nn:ss", plat::Now()));
    if (fDroppedEntries)
      add(plat::Format("%d older delayed entries were dropped", static_cast<int64_t>(fDroppedEntries)));
    for (const auto& l : FDelayedEntryList) add(l);
    add("End of delayed entries");
    add("");
  }
  add(line);
  size_t done = 0;
  bool ok = true;
  int error = 0;
  while (done < out.size()) {
    ssize_t n = write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The log meets a full disk first, as it writes most often.
  const bool full = !ok && (error == ENOSPC || error == EFBIG);
  if (full != fFoundDiskFull) {
    fFoundDiskFull = full;
    ReportDiskFull("log", full, full ? "no space left for " + file.filename().string() : std::string());
  }
  if (ok && done == out.size()) {
    FDelayedEntryList.clear();
    fDroppedEntries = 0;
    FAllowableDelayTime = plat::TTick();
  } else if (done > 0) {
    // Part of the text reached the file: cut it back so that nothing is written twice.
    if (ftruncate(fd, lseek(fd, 0, SEEK_END) - static_cast<off_t>(done)) != 0) {
    }
    ok = false;
  }
  close(fd);
  chmod(file.c_str(), 0444);
  return ok;
}

void TLogfile_manager::Queue(const std::string& line) {
  FDelayedEntryList.push_back(line);
  if (FDelayedEntryList.size() > kMaxDelayedLines) {
    FDelayedEntryList.pop_front();
    ++fDroppedEntries;
  }
  const plat::TTick now = plat::TTick::Now();
  if (!FAllowableDelayTime.IsSet()) {
    FAllowableDelayTime = now.After(FAllowableDelay);
  } else if (now > FAllowableDelayTime) {
    throw ELogFileBlocked();
  }
}

void TLogfile_manager::Emit(int indent, const std::string& message, TLevel level, TDateTime aTime) {
  bool caughtUp = false;
  {
    std::lock_guard lock(fCriticalSection);
    if (level < fLevel) return;
    if (!FSave_log_data) return;
    std::string line = BuildLine(indent, message, level, aTime);
    const bool delayed = !FDelayedEntryList.empty() || fDroppedEntries;
    if (!WriteToFile(line)) {
      Queue(line);
      return;
    }
    caughtUp = delayed;
  }
  // The file takes lines again: so does the disk, and the reports that the delayed lines point to
  // follow them.
  if (caughtUp) {
    try {
      SaveWaitingReports();
    } catch (...) {
    }
  }
}

void TLogfile_manager::LogText(int indent, std::string_view text, TLevel level) {
  Emit(indent, std::string(text), level, plat::Now());
}

void TLogfile_manager::LogTextAt(TDateTime aTime, int indent, std::string_view text, TLevel level) {
  Emit(indent, std::string(text), level, aTime);
}

void TLogfile_manager::LogFmt(int indent, std::string_view format, TLevel level,
                              std::span<const plat::FormatArg> args) {
  {
    std::lock_guard lock(fCriticalSection);
    if (level < fLevel) return;
  }
  Emit(indent, FormatOrKeep(format, args), level, plat::Now());
}

void TLogfile_manager::LogFmt(std::string_view format, std::span<const plat::FormatArg> args) {
  LogFmt(0, format, TQMLogConfig::llNotice, args);
}

std::string TLogfile_manager::GetErrorText(int code) {
  std::string_view text = LinkResultText(code);
  return text.empty() ? "Unrecognized error code" : std::string(text);
}

void TLogfile_manager::LogErrorCode(int code, std::string_view format,
                                    std::span<const plat::FormatArg> args, TLevel level) {
  std::string text =
      "Error: " + FormatOrKeep(format, args) + plat::Format(" (code %d: %s)", code, GetErrorText(code));
  Emit(0, text, level, plat::Now());
}

TQMLogConfig::TLevel TLogfile_manager::Level() const {
  std::lock_guard lock(fCriticalSection);
  return fLevel;
}

void TLogfile_manager::SetLevel(TLevel level) {
  if (level == Level()) return;
  LogText(0, "Log level set to: " + TQMLogConfigNames::GetName(level), TQMLogConfig::llAlways);
  std::lock_guard lock(fCriticalSection);
  fLevel = level;
}

void TLogfile_manager::SetRemoteUser(std::string name) { tRemoteUser = std::move(name); }
void TLogfile_manager::ClearRemoteUser() { tRemoteUser.clear(); }
std::string TLogfile_manager::RemoteUser() { return tRemoteUser; }
size_t TLogfile_manager::DelayedCount() const {
  std::lock_guard lock(fCriticalSection);
  return FDelayedEntryList.size();
}

// ---------------------------------------------------------------------------------------------

namespace {
std::atomic<TLogfile_manager*> g_manager{nullptr};

// Runs a logging step; nothing it raises reaches the caller.
template <class F>
void Safely(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

// The lines logged while no manager exists yet, kept from KeepLinesUntilTheLogExists until the
// first manager is set.
struct TEarlyLine {
  TDateTime time;
  int indent;
  TQMLogConfig::TLevel level;
  std::string text;
};
struct TEarlyLines {
  std::mutex lock;
  bool keeping = false;
  std::deque<TEarlyLine> lines;
  size_t dropped = 0;
};
TEarlyLines& EarlyLines() {
  static TEarlyLines early;
  return early;
}

// A line that finds no manager: kept while the program keeps them (an error also told to the
// operator at once), else dropped.
void KeepEarly(int indent, std::string_view text, TQMLogConfig::TLevel level) {
  TEarlyLines& e = EarlyLines();
  {
    std::lock_guard g(e.lock);
    if (!e.keeping) return;
    e.lines.push_back(TEarlyLine{plat::Now(), indent, level, std::string(text)});
    if (e.lines.size() > kMaxEarlyLines) {
      e.lines.pop_front();
      ++e.dropped;
    }
  }
  if (level >= TQMLogConfig::llError) TellOperator(OneLine(text));
}

// Writes into the log of the first manager what was kept before it existed.
void WriteEarlyLines(TLogfile_manager& aManager) {
  TEarlyLines& e = EarlyLines();
  std::deque<TEarlyLine> lines;
  size_t dropped;
  {
    std::lock_guard g(e.lock);
    if (!e.keeping) return;
    e.keeping = false;
    lines.swap(e.lines);
    dropped = e.dropped;
    e.dropped = 0;
  }
  if (dropped)
    aManager.LogTextAt(lines.empty() ? plat::Now() : lines.front().time, 0,
                       plat::Format("%d earlier lines logged before the log existed were dropped", static_cast<int64_t>(dropped)),
                       TQMLogConfig::llNotice);
  for (const TEarlyLine& l : lines) aManager.LogTextAt(l.time, l.indent, l.text, l.level);
}

// The global routines' way to a line: the manager, or the lines kept until one exists.
void Put(int indent, std::string_view text, TQMLogConfig::TLevel level) {
  Safely([&] {
    if (auto* m = LogManager())
      m->LogText(indent, text, level);
    else
      KeepEarly(indent, text, level);
  });
}
}  // namespace

TLogfile_manager* LogManager() { return g_manager.load(std::memory_order_acquire); }
void SetLogManager(TLogfile_manager* manager) {
  g_manager.store(manager, std::memory_order_release);
  if (manager) Safely([&] { WriteEarlyLines(*manager); });
}

void KeepLinesUntilTheLogExists() {
  std::lock_guard g(EarlyLines().lock);
  EarlyLines().keeping = true;
}

void Log(std::string_view text) { Put(0, text, TQMLogConfig::llNotice); }

void LogIndented(int indent, std::string_view text) { Put(indent, text, TQMLogConfig::llNotice); }

void LogAtLevel(TQMLogConfig::TLevel level, std::string_view text) { Put(0, text, level); }

void LogError(std::string_view text) { Put(0, "Error: " + std::string(text), TQMLogConfig::llError); }

void LogDebug(std::string_view text) {
  if (auto* m = LogManager())
    Safely([&] {
      if (m->DebugMode()) m->LogText(0, "[DEBUG] " + std::string(text), TQMLogConfig::llNotice);
    });
}

void LogFormat(std::string_view format, TLogArgs args, TQMLogConfig::TLevel level) {
  Safely([&] { Put(0, FormatOrKeep(format, std::span(args.begin(), args.size())), level); });
}

void LogErrorCode(int code, std::string_view format, TLogArgs args, TQMLogConfig::TLevel level) {
  if (auto* m = LogManager())
    Safely([&] { m->LogErrorCode(code, format, std::span(args.begin(), args.size()), level); });
}

void logdetail::Fmt(int indent, TQMLogConfig::TLevel level, std::string_view prefix,
                    std::string_view format, std::span<const plat::FormatArg> args, bool debugOnly) {
  auto* m = LogManager();
  if (debugOnly && (!m || !m->DebugMode())) return;
  Safely([&] { Put(indent, std::string(prefix) + FormatOrKeep(format, args), level); });
}

namespace {

struct TWaitingReports {
  std::mutex lock;
  std::deque<std::string> reports;
  size_t dropped = 0;
  bool told = false;  // the log said that reports wait
};

TWaitingReports& WaitingReports() {
  static TWaitingReports waiting;
  return waiting;
}

// What the log says of the waiting reports: once when they begin to wait, once when they are all
// written.
enum class TReportNews { None, Waits, Written };

// Under the waiting list's lock: writes the waiting reports, oldest first, until one fails, and
// returns the news, which is logged after the lock is released.
TReportNews WriteWaiting(TWaitingReports& w) {
  if (w.dropped && !w.reports.empty()) {
    // The count goes into the first report that reaches the file.
    w.reports.front() = plat::Format("(%d earlier reports could not be kept while the report file could not be written)\r\n",
                                     static_cast<int64_t>(w.dropped)) + w.reports.front();
    w.dropped = 0;
  }
  while (!w.reports.empty() && SaveBugReportText(w.reports.front())) w.reports.pop_front();
  if (w.reports.empty() == !w.told) return TReportNews::None;
  w.told = !w.told;
  return w.told ? TReportNews::Waits : TReportNews::Written;
}

void Say(TReportNews aNews) {
  if (aNews == TReportNews::Waits)
    LogError("A bug report could not be written to diagnostics.txt; it waits in memory until the file takes it");
  if (aNews == TReportNews::Written) Log("The bug reports that waited are written to diagnostics.txt");
}

}  // namespace

// Never called under the log's lock: the reporter logs nothing, but it takes its own file locks.
bool SaveWaitingReports() {
  TWaitingReports& w = WaitingReports();
  TReportNews say;
  bool none;
  {
    std::lock_guard g(w.lock);
    say = WriteWaiting(w);
    none = w.reports.empty();
  }
  Say(say);
  return none;
}

void SaveReportOrKeep(const std::string& aBugReport) {
  TWaitingReports& w = WaitingReports();
  TReportNews say;
  bool none;
  {
    std::lock_guard g(w.lock);
    w.reports.push_back(aBugReport);
    if (w.reports.size() > kMaxWaitingReports) {
      w.reports.pop_front();
      ++w.dropped;
    }
    say = WriteWaiting(w);
    none = w.reports.empty();
  }
  Say(say);
  if (none) return;
  // The file does not take it now (a full disk, a read-only folder): tried again while it waits.
  if (auto* m = LogManager()) m->RetryReportsLater();
}

void ConnectReporterToLog() {
  qix::SetReportKeeper(&SaveReportOrKeep);
  qix::SetReporterLog([](const std::string& aLine) { LogError(aLine); });
}

size_t WaitingReportCount() {
  TWaitingReports& w = WaitingReports();
  std::lock_guard g(w.lock);
  return w.reports.size();
}

void LogException(const std::exception& e) {
  Log("Exception - see diagnostics.txt for details.");
  Safely([&] { LogFmt("[%s] %s", ExceptionClassName(e), std::string_view(e.what())); });
  Safely([] {
    // An exception logged while a report is being made on this thread (by a plugin of that report)
    // gets no report of its own: the one being made is written, and a nested one kept for later
    // would be written in its place.
    if (qix::ReportInProgress()) return;
    auto report = CreateExceptionObject();
    SaveReportOrKeep(report->GetBugReport());
  });
}

TLogProc GlobalLogProc() {
  return [](std::string_view format, std::span<const plat::FormatArg> args) {
    logdetail::Fmt(0, TQMLogConfig::llNotice, "", format, args, false);
  };
}
