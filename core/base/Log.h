#pragma once
// The process log: one text file a day in the folder "logfiles" beside the program, named
// "QM<yyyymmdd>.log", written line by line by one log manager. Every part of the program writes
// through the global routines below, which do nothing while no manager exists, may be called from
// any thread and never raise into their callers.
//
// A line: time stamp, [level] (when the configured level is verbose), [Remote user: name] (when
// one acts), up to five tabs of indent, the message; CR LF. Lines that cannot be written while the
// file is locked wait in memory and are written later under "Delayed entries logged at". The file
// is read-only between writes.
//
// Exceptions logged at thread and request boundaries leave a bug report in "diagnostics.txt". A
// report the file does not take (a full disk, a read-only program folder) waits in memory under a
// lock of its own, never taken under the log's lock; the manager tries the waiting reports again
// on a thread of its own while any wait, and once more when it ends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/QMTypes.h"
#include "platform/CodePage.h"
#include "platform/Clock.h"

class TQMLogConfigNames {
 public:
  // "verbose", "warn", "notice", "error"; any other level "unknown".
  static std::string GetName(TQMLogConfig::TLevel level);
  // The level named exactly (case-sensitive) by the text; anything else llNotice.
  static TQMLogConfig::TLevel GetLevel(std::string_view text);
};

class ELogFileBlocked : public std::runtime_error {
 public:
  ELogFileBlocked() : std::runtime_error("Log file not allowing entries.") {}
};

// The bytes of a log text in the file's encoding. UTF-8 keeps every character as it is. Otherwise
// the log is written in the system's character set (aCodePage: the locale's, plat::LocaleCodePage,
// UTF-8 on Debian's usual locales), which keeps every character too: one the set lacks is written
// as "\uXXXX", the UTF-16 code unit in four hex digits (a pair of them for a character beyond 16
// bits), and a backslash that would read as the start of such an escape is written as "\u005C";
// any other backslash stays.
std::string EncodeLogText(std::string_view aText, bool aUTF8, int aCodePage = plat::LocaleCodePage());
// The text of log bytes: each line in the set it was written in and, unless aUTF8, every "\uXXXX"
// read back as its character, so a line reads as it was logged. A line is taken as UTF-8 when it
// is (a UTF-8 file, or the set is UTF-8 or ASCII), else in aCodePage when that is another set and
// the line is of it, else as Windows-1252: the set every log was written in before the system's
// was used, so older logs read as they did. Meant for a line or a whole file alike.
std::string DecodeLogText(std::string_view aBytes, bool aUTF8, int aCodePage = plat::LocaleCodePage());
// Log bytes for a reader who did not write them (the log's web pages), as DecodeLogText reads them
// with the manager's settings (the locale's set without a manager) but with every escape read
// back, whichever setting wrote the file: a log from before a switch to UTF-8 still reads. (A line
// that holds "\u" and four hex digits as its own text, logged under the UTF-8 setting, reads as
// that character there.)
std::string ReadableLogText(std::string_view aBytes);
// True when log bytes are already that text: UTF-8 without any escape.
bool LogBytesAreText(std::string_view aBytes);

class TLogfile_manager {
 public:
  using TLevel = TQMLogConfig::TLevel;

  // Lines kept in memory while the file cannot be written; beyond this the oldest are dropped
  // (and counted in the delayed block).
  static constexpr size_t kMaxDelayedLines = 10000;

  // How often the bug reports that wait for their file are tried again.
  static constexpr std::chrono::seconds kReportRetryInterval{2};

  TLogfile_manager();
  // Ends the retries of waiting bug reports and tries them one last time (a normal stop); reports
  // that still cannot be written are said in the log.
  ~TLogfile_manager();
  TLogfile_manager(const TLogfile_manager&) = delete;
  TLogfile_manager& operator=(const TLogfile_manager&) = delete;

  // Builds and writes one line. After ten minutes of failing writes a line that cannot be written
  // raises ELogFileBlocked (the line stays queued). `args` empty: the text is written as it stands.
  void LogFmt(int indent, std::string_view format, TLevel level, std::span<const plat::FormatArg> args);
  void LogText(int indent, std::string_view text, TLevel level);
  // A line logged earlier, at aTime, stamped with that time (the lines kept before the log existed).
  void LogTextAt(TDateTime aTime, int indent, std::string_view text, TLevel level);
  // The settings object's log sink: llNotice, no indent.
  void LogFmt(std::string_view format, std::span<const plat::FormatArg> args);
  // "Error: " + the text + " (code %d: %s)" with the link error text of the code.
  void LogErrorCode(int code, std::string_view format, std::span<const plat::FormatArg> args, TLevel level);
  static std::string GetErrorText(int code);

  TLevel Level() const;
  // Writes "Log level set to: %s" (at llAlways) when the level changes.
  void SetLevel(TLevel level);
  bool DebugMode() const { return fDebugMode.load(); }
  void SetDebugMode(bool on) { fDebugMode = on; }
  // The file's encoding: UTF-8, or the system's character set with escapes (EncodeLogText).
  bool UTF8() const { return fUTF8.load(); }
  void SetUTF8(bool on) { fUTF8 = on; }
  // The system's character set the file is written in when it is not UTF-8: the locale's, read
  // when the manager is made (tests name another).
  int CodePage() const { return fCodePage.load(); }
  void SetCodePage(int aCodePage) { fCodePage = aCodePage; }
  bool save_log_data() const { return FSave_log_data.load(); }
  void set_save_log_data(bool on) { FSave_log_data = on; }
  // The remote user named in the lines that the calling thread writes (one per thread, so that
  // requests served at the same time never log under each other's user).
  void SetRemoteUser(std::string name);
  void ClearRemoteUser();
  // The remote user the calling thread's lines name; empty when they name none.
  static std::string RemoteUser();

  const std::filesystem::path& Directory() const { return FWorking_directory; }
  std::string LogFileMask() const { return (FWorking_directory / "QM*.log").string(); }
  std::filesystem::path GetLogFileName(TDateTime date) const;

  // Fired (under the log's lock, on the logging thread) when a day's file is created, with a
  // procedure that writes one line at the top of the new file.
  TNotifyFileReady OnNewLogFile;

  size_t DelayedCount() const;

  // Bug reports wait for "diagnostics.txt" (SaveReportOrKeep): they are tried again every
  // kReportRetryInterval on a thread of the manager's own, started now if it does not run, until
  // none waits. So they land once the folder takes them, without a new report or a log line that
  // has to come first.
  void RetryReportsLater();
  // Another interval between the retries (tests lengthen it to see the manager's last try alone).
  void SetReportRetryInterval(std::chrono::milliseconds aInterval);

 private:
  void Emit(int indent, const std::string& message, TLevel level, TDateTime aTime);
  std::string BuildLine(int indent, const std::string& message, TLevel level, TDateTime aTime) const;
  bool WriteToFile(const std::string& line);
  void Queue(const std::string& line);

  mutable std::mutex fCriticalSection;
  std::deque<std::string> FDelayedEntryList;
  size_t fDroppedEntries = 0;
  bool fFoundDiskFull = false;  // the last write failed for want of space (told to DiskFull)
  plat::TTick FAllowableDelayTime;  // deadline of the running failure, unset when none
  const double FAllowableDelay = 10 * plat::OneMinute;
  TLevel fLevel = TQMLogConfig::llNotice;
  // Switches the main thread sets while any thread logs.
  std::atomic<bool> fDebugMode{false};
  std::atomic<bool> fUTF8{false};
  std::atomic<int> fCodePage{plat::LocaleCodePage()};
  std::atomic<bool> FSave_log_data{true};
  std::filesystem::path FWorking_directory;

  void RetryReports();
  std::mutex fRetryLock;
  std::condition_variable fRetryWake;
  bool fRetryEnd = false;      // the manager ends: the retry thread stops
  bool fRetrying = false;      // the retry thread runs (it ends when no report waits)
  std::chrono::milliseconds fReportRetryInterval{kReportRetryInterval};
  std::thread fRetryThread;
};

// The process-wide manager (owned by the controller); nullptr when none exists. Setting the first
// manager writes the lines kept until then (KeepLinesUntilTheLogExists) into its log.
TLogfile_manager* LogManager();
void SetLogManager(TLogfile_manager* manager);

// From now until the first manager is set, the global routines keep what they are given (at most
// kMaxEarlyLines, then the oldest go, counted) instead of dropping it, each line with the time it
// was logged, and tell the operator (TellOperator: standard error) the errors among them at once.
// The program calls it first thing: the language file is read before the window makes the log.
void KeepLinesUntilTheLogExists();
inline constexpr size_t kMaxEarlyLines = 500;

// ---------------------------------------------------------------------------------------------
// Global routines

using TLogArgs = std::initializer_list<plat::FormatArg>;

void Log(std::string_view text);
void LogIndented(int indent, std::string_view text);
void LogAtLevel(TQMLogConfig::TLevel level, std::string_view text);
void LogError(std::string_view text);
void LogDebug(std::string_view text);
void LogFormat(std::string_view format, TLogArgs args, TQMLogConfig::TLevel level);
void LogErrorCode(int code, std::string_view format, TLogArgs args,
                  TQMLogConfig::TLevel level = TQMLogConfig::llError);
// Logs "Exception - see diagnostics.txt for details." and "[class] message", then has the crash
// reporter append a report of the exception being handled to "diagnostics.txt".
void LogException(const std::exception& e);
// Appends a bug report to "diagnostics.txt". A report that cannot be written now (a full disk, a
// program folder that is read-only) waits in memory, at most kMaxWaitingReports (then the oldest
// go, counted), and is written before the next report, as soon as the log writes its delayed lines
// again, by the log manager's retries while it waits, and at the latest when the manager ends: the
// log points to the file, so the file must hold the report.
void SaveReportOrKeep(const std::string& aBugReport);
// Writes the reports that wait, oldest first, until one fails; true when none waits any more.
bool SaveWaitingReports();
inline constexpr size_t kMaxWaitingReports = 32;
// The crash reporter's own reports (of the exceptions it shows in its box) that the file does not
// take wait here as well (SaveReportOrKeep), and the line it must write itself (an exception it
// could not show) goes into this log. The program calls it at start.
void ConnectReporterToLog();
// Reports waiting to be written (tests).
size_t WaitingReportCount();

namespace logdetail {
void Fmt(int indent, TQMLogConfig::TLevel level, std::string_view prefix, std::string_view format,
         std::span<const plat::FormatArg> args, bool debugOnly);
}

template <class... A>
void LogIndentedFmt(int indent, std::string_view format, const A&... args) {
  const plat::FormatArg list[] = {plat::FormatArg(args)..., plat::FormatArg(0)};
  logdetail::Fmt(indent, TQMLogConfig::llNotice, "", format, std::span(list, sizeof...(A)), false);
}
template <class... A>
void LogAtLevelFmt(TQMLogConfig::TLevel level, std::string_view format, const A&... args) {
  const plat::FormatArg list[] = {plat::FormatArg(args)..., plat::FormatArg(0)};
  logdetail::Fmt(0, level, "", format, std::span(list, sizeof...(A)), false);
}
template <class... A>
void LogFmt(std::string_view format, const A&... args) {
  const plat::FormatArg list[] = {plat::FormatArg(args)..., plat::FormatArg(0)};
  logdetail::Fmt(0, TQMLogConfig::llNotice, "", format, std::span(list, sizeof...(A)), false);
}
template <class... A>
void LogErrorFmt(std::string_view format, const A&... args) {
  const plat::FormatArg list[] = {plat::FormatArg(args)..., plat::FormatArg(0)};
  logdetail::Fmt(0, TQMLogConfig::llError, "Error: ", format, std::span(list, sizeof...(A)), false);
}
template <class... A>
void LogDebugFmt(std::string_view format, const A&... args) {
  const plat::FormatArg list[] = {plat::FormatArg(args)..., plat::FormatArg(0)};
  logdetail::Fmt(0, TQMLogConfig::llNotice, "[DEBUG] ", format, std::span(list, sizeof...(A)), true);
}

// A TLogProc that writes through the manager (llNotice), for the settings object.
TLogProc GlobalLogProc();
