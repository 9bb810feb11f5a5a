// The report file: appending, merging a repeated report, cutting the oldest ones, and the small
// readers of header fields and sections of finished reports.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "lib/crashreport/QEReport.h"
#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/qixTools.h"
#include "lib/crashreport/qixWindowSide.h"
#include "platform/Files.h"

namespace qix {

namespace {

// Text reports are kept one after another in a single file, each followed by a blank line, and
// SaveBugReportFile is the path that every save takes. It settles the target path, takes the
// process mutex and then the file lock, and in append mode lets MergeAndCut shrink the old content
// and add a count line to the new report. The report is then written at the resulting end and the
// file truncated there. The text of an automatic save is remembered in the exception object, so
// that a later save of the same exception can replace its entry.
constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kDateTime = "date/time";
constexpr std::string_view kNextStart = "\r\ndate/time";
// Applied separately to the process mutex and to the file lock, so one save can wait about twice
// this long.
constexpr int kLockWaitMs = 10000;

// Writers of this process; the flock serialises them with other processes.
std::mutex& ReportFileMutex() {
  static std::mutex m;
  return m;
}

// Bytes up to 32 count as blank, which covers CR, LF and tabs. The cast matters: with a signed
// char, UTF-8 bytes from 0x80 up would be negative and get trimmed too.
std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

// flock has no timeout of its own, so the lock is polled without blocking until a deadline on the
// steady clock, which changes of the system time don't move. Errors other than a busy lock or a
// signal end the wait at once.
bool LockFileBounded(int fd) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMs);
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int OpenReportFile(const std::string& path) {
  CreateFolderPath(path);
  // Read and write access are both needed for the shared mapping in MergeAndCut. There is no
  // O_TRUNC because the lock isn't held yet, and no O_APPEND because on Linux that makes pwrite
  // ignore its offset.
  return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

// The per-user folder for a report file that cannot be written beside the program.
std::string FallbackReportPath(const std::string& setting) {
  std::string base;
  // A relative XDG_DATA_HOME is ignored and HOME is tried instead.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::string(h) + "/.local/share";
  } else {
    return {};
  }
  return base + "/quellmark/" + setting;
}

// pwrite may store only part of the text, so the loop continues behind what was written. On false
// some bytes may already be in the file; the caller has to truncate them away.
bool WriteAll(int fd, std::string_view text, off_t at) {
  while (!text.empty()) {
    ssize_t n = pwrite(fd, text.data(), text.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(size_t(n));
    at += n;
  }
  return true;
}

// Byte searches over the mapped file: memmem forwards, memrchr on the first byte backwards.
size_t FindForward(std::string_view hay, std::string_view needle, size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  const void* p = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p ? size_t(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}

// The last occurrence that starts at or before `from` (npos: anywhere).
size_t FindBackward(std::string_view hay, std::string_view needle, size_t from) {
  if (needle.empty() || needle.size() > hay.size()) return std::string_view::npos;
  size_t last = hay.size() - needle.size();
  // Clamping to `last` first keeps npos + 1 from wrapping to 0. With 10 bytes of hay and a needle
  // of 3, last is 7 and the offsets 0 to 7 are candidates.
  size_t end = std::min(from, last) + 1;  // candidates in [0, end)
  while (end > 0) {
    const void* p = memrchr(hay.data(), needle[0], end);
    if (!p) return std::string_view::npos;
    size_t at = size_t(static_cast<const char*>(p) - hay.data());
    if (std::memcmp(hay.data() + at, needle.data(), needle.size()) == 0) return at;
    end = at;
  }
  return std::string_view::npos;
}

// The merge and the cut in a mapping of the whole file; returns the new size of the file's content.
// `ownEarlier`: the text that an earlier automatic save of the same exception wrote (empty: none);
// that entry is replaced, not counted as another occurrence.
size_t MergeAndCut(int fd, size_t size, std::string& report, const std::string& key, bool tooBig, int64_t limit,
                   const std::string& ownEarlier) {
  // The size must not be zero, since mmap rejects an empty length; the caller's conditions see to
  // that. If mapping fails, the old content stays as it is and the report is simply appended.
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return size;
  char* base = static_cast<char*>(map);
  // `size` shrinks below, but munmap needs the length that was mapped.
  const size_t mapped = size;
  std::string_view file(base, size);

  // The entry that this exception's automatic save wrote, where it still stands whole: the report
  // takes its place and its count (whether or not duplicates are merged).
  bool replaced = false;
  if (!ownEarlier.empty()) {
    // The saved text lacks the blank line that SaveBugReportFile writes behind each report, so it
    // is added here to match and remove the entry as a whole.
    const std::string entry = ownEarlier + "\r\n\r\n";
    for (size_t at = file.rfind(entry); at != std::string_view::npos;
         at = at ? file.rfind(entry, at - 1) : std::string_view::npos) {
      if (at != 0 && (at < 2 || file.substr(at - 2, 2) != kCrLf)) continue;  // not where an entry begins
      const std::string count = ReportHeaderValue(ownEarlier, "count");
      if (!count.empty()) InsertHeaderLine(report, "count", "callstack crc", count);
      // The bytes left over behind the new size are overwritten by the new report or cut off by
      // the caller's ftruncate.
      std::memmove(base + at, base + at + entry.size(), size - at - entry.size());
      size -= entry.size();
      file = std::string_view(base, size);
      replaced = true;
      break;
    }
  }

  if (!key.empty() && !replaced) {
    // The key may be just the front part of a crc, so this finds any value that starts with it.
    // The field comparisons further down decide whether the entry really matches.
    std::string needle = ": " + key;
    size_t from = std::string_view::npos;
    while (true) {
      size_t hit = FindBackward(file, needle, from);
      if (hit == std::string_view::npos) break;
      size_t start = std::string_view::npos;
      // Going back from the hit to the nearest date/time line gives the start of the entry. The
      // first entry in the file has no line break before it, hence the separate test at offset 0.
      size_t prev = hit == 0 ? std::string_view::npos : FindBackward(file, kNextStart, hit - 1);
      if (prev != std::string_view::npos)
        start = prev + 2;
      else if (file.substr(0, kDateTime.size()) == kDateTime)
        start = 0;
      if (start != std::string_view::npos) {
        size_t next = FindForward(file, kNextStart, hit);
        // The end lies behind the line break, directly on the next entry's date/time. If the next
        // match is at 500, the old entry ends at 502, and the following entry moves exactly to
        // `start`.
        size_t end = next == std::string_view::npos ? file.size() : next + 2;
        std::string_view old = file.substr(start, end - start);
        // Without a version number, different builds can't be told apart by it, so the executable
        // and module dates must agree as well.
        bool same = SameHeaderValue(old, report, "executable") && SameHeaderValue(old, report, "current module") &&
                    SameHeaderValue(old, report, "exception class") && SameHeaderValue(old, report, "version") &&
                    (!ReportHeaderValue(old, "version").empty() ||
                     (SameHeaderValue(old, report, "exec. date/time") &&
                      SameHeaderValue(old, report, "module date/time")));
        if (same) {
          std::string count = ReportHeaderValue(old, "count");
          // An entry without a count line stands for one occurrence, so the first merge writes a
          // count of 2.
          int64_t n = count.empty() ? 1 : DigitsToInt(false, count);
          // An entry that merged this exception's earlier save already counts it.
          if (ownEarlier.empty())
            InsertHeaderLine(report, "count", "callstack crc", std::to_string(n + 1));
          else if (!count.empty())
            InsertHeaderLine(report, "count", "callstack crc", count);
          std::memmove(base + start, base + end, size - end);
          size -= end - start;
          file = std::string_view(base, size);
          break;
        }
      }
      // hit - 1 would wrap to npos here and start the search again from the end of the file.
      if (hit == 0) break;
      from = hit - 1;
    }
  }

  if (tooBig) {
    // Cutting to below three quarters of the limit leaves room, so that not every following save
    // has to cut again. With a limit of 1000, a size of 1200 and entries at 0, 400 and 800, keep
    // is 750: from 400 there are still 800 bytes, so the cut falls at 800 and 400 bytes remain.
    size_t keep = size_t(limit - limit / 4);
    size_t pos = 0;
    while (true) {
      size_t next = FindForward(file, kNextStart, pos + 1);
      if (next == std::string_view::npos) break;
      pos = next + 2;
      if (size - pos < keep) {
        std::memmove(base, base + pos, size - pos);
        size -= pos;
        break;
      }
    }
  }
  munmap(map, mapped);
  return size;
}

}  // namespace

// The name must follow a line break, so a field on the very first line isn't found, and it is
// compared as a prefix of the line. The first match counts. A missing field and a blank one both
// give an empty string.
std::string ReportHeaderValue(std::string_view bugReport, std::string_view fieldName) {
  std::string needle = std::string(kCrLf) + std::string(fieldName);
  size_t p = bugReport.find(needle);
  if (p == std::string_view::npos) return {};
  size_t after = p + needle.size();
  size_t end = bugReport.find(kCrLf, after);
  std::string_view line = bugReport.substr(after, end == std::string_view::npos ? std::string_view::npos : end - after);
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) line.remove_prefix(colon + 1);
  return std::string(TrimBlank(line));
}

std::string ReportSectionText(std::string_view bugReport, std::string_view sectionName) {
  std::string needle = "\r\n\r\n" + std::string(sectionName) + ":";
  size_t p = bugReport.find(needle);
  if (p == std::string_view::npos) return {};
  size_t lineEnd = bugReport.find(kCrLf, p + needle.size());
  if (lineEnd == std::string_view::npos) return {};
  // Searching from the title's own line end makes a section without content come out empty.
  // Otherwise the result begins with the line break that ends the title line.
  size_t end = bugReport.find("\r\n\r\n", lineEnd);
  return std::string(bugReport.substr(lineEnd, end == std::string_view::npos ? std::string_view::npos : end - lineEnd));
}

void InsertHeaderLine(std::string& bugReport, std::string_view name, std::string_view afterName,
                      std::string_view value) {
  size_t p = bugReport.find(std::string(kCrLf) + std::string(afterName));
  if (p == std::string::npos) return;
  size_t lineStart = p + 2;
  // Looking for the colon behind the new name's width keeps the unsigned padding calculation below
  // from going negative. If the colon is at column 18, "count" gets 13 spaces so that the colons
  // line up.
  size_t from = lineStart + name.size();
  if (from > bugReport.size()) return;
  size_t lineEnd = bugReport.find(kCrLf, from);
  if (lineEnd == std::string::npos) return;
  size_t colon = bugReport.find(':', from);
  if (colon == std::string::npos || colon >= lineEnd) return;
  std::string line = std::string(kCrLf) + std::string(name);
  if (colon - lineStart > name.size()) line.append(colon - lineStart - name.size(), ' ');
  line += ": ";
  line += value;
  bugReport.insert(lineEnd, line);
}

bool SameHeaderValue(std::string_view report1, std::string_view report2, std::string_view fieldName) {
  // A field missing from both reports counts as equal, which is why the merge tests for an empty
  // version separately.
  return ReportHeaderValue(report1, fieldName) == ReportHeaderValue(report2, fieldName);
}

bool CreateFolderPath(const std::string& filePath) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::path(filePath).parent_path();
  if (folder.empty()) return true;
  if (std::filesystem::is_directory(folder, ec)) return true;
  std::filesystem::create_directories(folder, ec);
  // The folder's existence decides, not the result of the creation, so it also succeeds if another
  // process created the folder in the meantime.
  return std::filesystem::is_directory(folder, ec);
}

bool SaveBugReportFile(const std::string& fileName, const std::string& bugReport, uintptr_t parentWindow,
                       IQESettings* settings, bool automatic) {
  std::shared_ptr<IQEModuleSettings> own;
  if (!settings) {
    // `own` keeps the settings object alive until the function returns; `settings` is just a plain
    // pointer into it.
    own = SettingsForCaller();
    settings = own.get();
  }
  if (!settings) return false;
  std::string setting = WideToUtf8(settings->GetBugReportFile());
  std::string path = fileName;
  if (path.empty()) {
    if (setting.empty()) return false;
    if (automatic) {
      path = WideToUtf8(MakeAbsolutePath(Utf8ToWide(setting)));
    } else {
      if (ProcessLocksHeld(250)) return false;
      std::string folder = setting.find('/') == std::string::npos
                               ? WideToUtf8(ShellFolderPath(CSIDL_DESKTOP, true))
                               : std::filesystem::path(WideToUtf8(MakeAbsolutePath(Utf8ToWide(setting))))
                                     .parent_path()
                                     .string();
      (void)parentWindow;
      std::u16string chosen = WindowSide().AskSaveFileName(
          settings->GetSaveBtnCaption(), Utf8ToWide(folder),
          Utf8ToWide(std::filesystem::path(setting).filename().string()));
      // A dialog that yields no name returns false, just as a failed write does.
      if (chosen.empty()) return false;
      path = WideToUtf8(chosen);
    }
  }

  std::unique_lock process(ReportFileMutex(), std::defer_lock);
  if (!TryLockWithin(process, std::chrono::milliseconds(kLockWaitMs))) return false;
  int fd = OpenReportFile(path);
  // Only a setting without a folder part may move to the per-user folder; an explicit file name or
  // a setting with a slash fails instead.
  if (fd < 0 && fileName.empty() && setting.find('/') == std::string::npos) {
    std::string fallback = FallbackReportPath(setting);
    if (!fallback.empty()) fd = OpenReportFile(fallback);
  }
  if (fd < 0) return false;
  if (!LockFileBounded(fd)) {
    close(fd);
    return false;
  }

  std::string report = bugReport;
  auto* exception = dynamic_cast<IQEException*>(settings);
  // Without append mode the report starts at offset 0 and the truncation below removes whatever
  // the file held before.
  off_t at = 0;
  if (settings->GetAppendBugReports()) {
    struct stat st{};
    size_t size = fstat(fd, &st) == 0 ? size_t(st.st_size) : 0;
    std::string key;
    if (size > 0) {
      key = ReportHeaderValue(report, "callstack crc");
      // A crc of any other length turns merging off. Shortening the key to 9 or 20 characters
      // makes the match looser, as fewer leading characters have to agree.
      if (key.size() != 31) key.clear();
      bool isException = !ReportHeaderValue(report, "exception class").empty();
      bool suppress = isException ? settings->GetNoDupExcepts() : settings->GetNoDupFreezes();
      TQEDupDef def = isException ? settings->GetDupExceptDef() : settings->GetDupFreezeDef();
      if (!suppress)
        key.clear();
      else if (!key.empty() && def == ddExceptAddrIdentical)
        key.resize(9);
      else if (!key.empty() && def == ddCrashStackIdentical)
        key.resize(20);
    }
    int64_t limit = settings->GetBugReportFileSize();
    // The size is taken before the new report is added, so the file can exceed the limit until the
    // next save. A limit of zero or less means no cutting.
    bool tooBig = limit > 0 && int64_t(size) > limit;
    const std::string ownEarlier = exception && fileName.empty() ? exception->GetSavedReportText() : std::string();
    if (tooBig || !key.empty() || (size > 0 && !ownEarlier.empty()))
      size = MergeAndCut(fd, size, report, key, tooBig, limit, ownEarlier);
    at = off_t(size);
  }
  // Copied after the merge, so it includes an inserted count line and equals the bytes in the
  // file; otherwise the next save couldn't find this entry.
  const std::string written = report;
  report += "\r\n\r\n";
  bool ok = WriteAll(fd, report, at);
  // The new end can lie before the old one. If merging takes 300 of 1000 bytes and 200 are
  // written, the file must end at 900.
  if (ok) ok = ftruncate(fd, at + off_t(report.size())) == 0;
  // A report cut short (the disk filled up) is no report: the file ends where it ended before.
  if (!ok && ftruncate(fd, at) != 0) {
  }
  // Unlocking explicitly frees the lock even if a forked child still holds a copy of the
  // descriptor, where close alone would not.
  flock(fd, LOCK_UN);
  close(fd);
  process.unlock();

  // Only automatic saves to the configured file are remembered, matching the condition under which
  // the saved text is looked up above.
  if (ok && fileName.empty() && automatic && exception) {
    exception->SetMailWasSaved(true);
    exception->SetSavedReportText(written);
  }
  return ok;
}

namespace {
std::atomic<TReportKeeper> gReportKeeper{nullptr};
std::atomic<TReporterLog> gReporterLog{nullptr};
}  // namespace

// Both callbacks may be exchanged while other threads report; null turns them off.
void SetReportKeeper(TReportKeeper keeper) { gReportKeeper = keeper; }
void SetReporterLog(TReporterLog log) { gReporterLog = log; }

TReportSave SaveOrKeepBugReport(const std::string& bugReport, IQESettings* settings) {
  if (SaveBugReportFile({}, bugReport, 0, settings, true)) return TReportSave::Saved;
  // Loaded once, so the test and the call use the same pointer even if it is replaced in between.
  const TReportKeeper keeper = gReportKeeper.load();
  if (!keeper) return TReportSave::Lost;
  try {
    keeper(bugReport);
  } catch (...) {
    return TReportSave::Lost;
  }
  return TReportSave::Kept;
}

// False means that no log is set or that it threw; exceptions from the callback don't reach the
// caller.
bool SayInProgramLog(const std::string& line) {
  const TReporterLog log = gReporterLog.load();
  if (!log) return false;
  try {
    log(line);
  } catch (...) {
    return false;
  }
  return true;
}

// Unlike SaveOrKeepBugReport, this doesn't turn to the keeper, and an exception during saving
// becomes false. Nothing is saved if the guard can't be entered.
bool SaveBugReportText(const std::string& bugReport, IQESettings* settings) {
  TReportGuard guard;
  if (!guard.Entered()) return false;
  bool ok = false;
  try {
    ok = SaveBugReportFile({}, bugReport, 0, settings, true);
  } catch (...) {
    ok = false;
  }
  return ok;
}

int PrintReportText(const std::string& bugReport, uintptr_t parentWindow, IQESettings* settings) {
  (void)parentWindow;
  // The result is 0 on every path, so the caller can't tell from it whether anything was printed.
  if (ProcessLocksHeld(250)) return 0;
  std::shared_ptr<IQEModuleSettings> own;
  if (!settings) {
    own = SettingsForCaller();
    settings = own.get();
  }
  if (settings) WindowSide().PrintText(settings->GetPrintBtnCaption(), Utf8ToWide(bugReport));
  return 0;
}

}  // namespace qix

namespace qix {

// The send routine copies and trims the report file under the same locks as the writers above.
std::mutex& ReportFileWriterMutex() { return ReportFileMutex(); }
// Take ReportFileWriterMutex first, as SaveBugReportFile does; the opposite order could leave two
// threads waiting for each other until the timeout.
bool LockReportFileBounded(int fd) { return LockFileBounded(fd); }

}  // namespace qix
