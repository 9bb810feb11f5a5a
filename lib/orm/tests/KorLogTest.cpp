/*
 * Drives the log through its family's settings and compares the files it leaves in a temporary
 * folder with the expected text. A typical test sets folder and level, takes the thread's log from
 * Add, writes lines, calls Flush and hands the file to ReadLog, which splits it into header and
 * event lines. Flush has to come before reading, since lines may still be in the buffer; the
 * auto-flush test leaves it out on purpose. Tests that check exact stamps or durations replace the
 * clock with a manual one, while the others match the shape of the stamps alone.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorLog.h"
#include "lib/orm/KorRawUTF8List.h"
#include "lib/orm/KorRuntime.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "testsupport/TestSupport.h"

using namespace kor;
namespace fs = std::filesystem;

namespace {

TDateTime Date(int y, int m, int d, int hh = 0, int nn = 0, int ss = 0, int ms = 0) {
  return plat::EncodeDateTime(y, m, d, hh, nn, ss, ms);
}

// A log file split into its header lines (separated by CR, ended by an empty line) and its event
// lines (ended by CR LF).
struct LogFile {
  // The header lines without their CRs; empty when the end of the header was not found.
  std::vector<std::string> header;
  std::vector<std::string> lines;
  std::string rest;  // bytes after the last CR LF
};

// Without the double CR there is no complete header, and the whole text goes to rest, with header
// and lines left empty. Bytes after the last CR LF also end up in rest, so a test can tell a
// half-written line from a finished one.
LogFile ReadLog(const std::string& path) {
  std::string text = qmtest::ReadFile(path);
  LogFile f;
  size_t end = text.find("\r\r");
  if (end == std::string::npos) {
    f.rest = text;
    return f;
  }
  size_t p = 0;
  // The last header line ends with the first CR of the pair, so the search inside the loop cannot
  // fail. For "a\rb\r\r" the pair is at 3: the loop takes "a" up to 1 and "b" up to 3, then stops
  // at 4, and the events start at 5.
  while (p < end) {
    size_t cr = text.find('\r', p);
    f.header.push_back(text.substr(p, cr - p));
    p = cr + 1;
  }
  p = end + 2;
  for (;;) {
    size_t crlf = text.find("\r\n", p);
    if (crlf == std::string::npos) break;
    f.lines.push_back(text.substr(p, crlf - p));
    p = crlf + 2;
  }
  f.rest = text.substr(p);
  return f;
}

// The stack trace that ends lines of the LevelStackTrace levels, without a symbol map.
const char kTrace[] = "( stack trace API ([0-9A-F]{16} )+)?";

std::string ProgramName() { return plat::ProgramFile().stem().string(); }
// The buffer is filled with zeros and its last byte is withheld from gethostname, so the name is
// terminated even if it had to be cut.
std::string HostName() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

// A family of its own for a test, writing into a temporary folder.
TKorLogFamily* Family(const qmtest::TempDir& dir, TKorLogInfos level) {
  TKorLogFamily* f = TKorLog::Family();
  f->SetDestinationPath(dir.str());
  f->SetLevel(level);
  return f;
}

}  // namespace

TEST(KorLog, LevelsAndNoFileWhileDisabled) {
  qmtest::TempDir dir;
  TKorLogFamily* f = Family(dir, {});
  TKorLog* log = TKorLog::Add();
  ASSERT_NE(log, nullptr);
  // A second Add on the same thread returns the same log, not a new one.
  EXPECT_EQ(log, TKorLog::Add());
  EXPECT_EQ(log->GenericFamily(), f);
  EXPECT_EQ(TKorLog::Family(), f);
  // A null class, or one that is not a log class, gives no family.
  EXPECT_EQ(TKorLog::Family(nullptr), nullptr);
  EXPECT_EQ(TKorLog::Family(plat::ClassInfoFor<TFileVersion>()), nullptr);  // not a log class
  // With an empty level set none of these calls may create a file, not even the null object, the
  // traced method or the final Flush. The folder stays empty and the log has no file name yet.
  log->Log(sllInfo, "nothing");
  log->Log(sllError, "fmt %", {1});
  log->Log(sllWarning, static_cast<const plat::TObject*>(nullptr));
  { auto traced = TKorLog::Enter("Method"); }
  log->Flush(true);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(log->FileName(), "");

  // Enter and Leave are stored as a pair whichever of the two is asked for, so a traced method
  // cannot lose one of its lines. Either of the two exception levels alone turns exception
  // handling on.
  struct {
    TKorLogInfos set;
    TKorLogInfos stored;
    bool handlesExceptions;
  } levels[] = {
      {{sllLeave}, {sllEnter, sllLeave}, false},
      {{sllEnter, sllInfo}, {sllEnter, sllLeave, sllInfo}, false},
      {{sllInfo, sllSQL}, {sllInfo, sllSQL}, false},
      {{sllException}, {sllException}, true},
      {{sllExceptionOS, sllCustom4}, {sllExceptionOS, sllCustom4}, true},
      {{}, {}, false},
  };
  for (auto& l : levels) {
    f->SetLevel(l.set);
    EXPECT_EQ(f->Level().Mask(), l.stored.Mask());
    EXPECT_EQ(f->HandleExceptions(), l.handlesExceptions);
  }
  f->SetLevel({sllException});
  EXPECT_EQ(TKorLog::Add(), log);
  EXPECT_EQ(CurrentThreadExceptionLog(), log);

  // Defaults, and the published properties in their order.
  EXPECT_EQ(f->ArchiveAfterDays(), 7);
  EXPECT_EQ(f->DefaultExtension(), ".log");
  EXPECT_EQ(f->BufferSize(), 4096);
  EXPECT_EQ(f->StackTraceLevel(), 20);
  EXPECT_EQ(f->LevelStackTrace().Mask(),
            (TKorLogInfos{sllError, sllLastError, sllException, sllExceptionOS, sllStackTrace, sllFail}.Mask()));
  std::vector<std::string> props;
  // The names are compared as a sequence, so adding, renaming or moving a published property fails
  // here.
  for (const plat::TPropInfo* p : plat::ClassInfoFor<TKorLogFamily>()->AllProps()) props.push_back(p->Name);
  EXPECT_EQ(props, (std::vector<std::string>{"KorLogClass", "Ident", "Level", "LevelStackTrace", "DestinationPath",
                                             "DefaultExtension", "ArchivePath", "ArchiveAfterDays", "BufferSize",
                                             "PerThreadLog", "IncludeComputerNameInFileName",
                                             "HighResolutionTimeStamp", "WithUnitName", "AutoFlushTimeOut",
                                             "StackTraceLevel", "StackTraceUseOnlyAPI"}));
}

TEST(KorLog, FileNameHeaderAndLines) {
  qmtest::TempDir dir;
  plat::ManualClock clock;
  plat::ScopedClock scoped(clock);
  // The half second shows up in the stamps as 31, because the last two digits count units of 16
  // ms: 500 / 16 = 31. The clock stands still while the lines are written, so they share one
  // stamp.
  clock.SetLocal(Date(2016, 3, 4, 12, 0, 0, 500));
  TKorLogFamily* f = Family(dir, {sllInfo, sllDebug, sllWarning, sllError, sllLastError, sllMemory, sllTrace,
                                  sllException, sllSQL});
  // Both settings show in the file name, as the host in parentheses and the thread id at the end,
  // so they are made before the first line creates the file.
  f->SetIncludeComputerNameInFileName(true);
  f->SetPerThreadLog(true);
  TKorLog* log = TKorLog::Add();
  ASSERT_NE(log, nullptr);

  TFileVersion version;
  TRawUTF8List list;
  EKorException error("bad \"x\"");
  TKorLogInfo level = sllDebug;
  std::vector<int32_t> values = {1, 2};
  log->Log(sllInfo, "hello");
  // The line break inside the argument comes out as two spaces, and the tab further down as one. A
  // raw CR LF would split the event in two for a reader that separates lines by it.
  log->Log(sllWarning, "a=% b=% c=%", {5, std::string_view("two\r\nlines"), 2.5});
  // The instance is passed last but written in front of the text.
  log->Log(sllSQL, "%", RawUTF8("select"), &version);
  // 2 to the power of 40 does not fit in 32 bits, so a narrowed argument would show.
  log->Log(sllInfo, "n=%", int64_t(1) << 40);
  log->Log(sllInfo, "tab\there", &list);
  // The cast selects the overload for objects. A null object is written as "Instance=nil", while
  // the real object on the next line gives "null".
  log->Log(sllDebug, static_cast<const plat::TObject*>(nullptr));
  log->Log(sllDebug, &version);
  log->Log(sllException, error);
  log->Log(sllDebug, "Level", plat::TypeInfoOf<TKorLogInfo>(), &level);
  log->Log(sllDebug, "Values", plat::TypeInfoOf<std::vector<int32_t>>(), &values, &version);
  // Set directly before the call, since other calls in between could change errno; its message and
  // number come before the text in the line.
  errno = ENOENT;
  log->Log(sllLastError, "open");
  log->Log(sllMemory, "");
  log->Log(sllTrace);
  // This level is not in the set, so 13 of the 14 calls leave a line: the 11 exact ones below and
  // the two for memory and trace.
  log->Log(sllCustom1, "disabled level");
  log->Flush(false);

  // The time in the name goes down to the second only; the half second is dropped.
  std::string name = ProgramName() + " (" + HostName() + ") 20160304 120000 " +
                     std::to_string(static_cast<long>(syscall(SYS_gettid))) + ".log";
  EXPECT_EQ(log->FileName(), dir.str() + "/" + name);
  LogFile file = ReadLog(log->FileName());
  ASSERT_EQ(file.header.size(), 3u);
  // The trailing space is compared too, so that a longer path beginning with the program's own
  // does not match.
  EXPECT_EQ(file.header[0].substr(0, plat::ProgramFile().string().size() + 1), plat::ProgramFile().string() + " ");
  EXPECT_TRUE(std::regex_match(file.header[0], std::regex(".* \\d+\\.\\d+\\.\\d+\\.\\d+ \\(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\)")))
      << file.header[0];
  EXPECT_TRUE(std::regex_match(file.header[1],
                               std::regex("Host=" + HostName() + " User=\\S* CPU=\\d+\\*\\d+-\\d+-\\d+ "
                                          "OS=\\d+\\.0=\\d+\\.\\d+\\.\\d+ Wow64=0 Freq=1000000000")))
      << file.header[1];
  EXPECT_EQ(file.header[2], "TKorLog 1.17 2016-03-04T12:00:00");

  const std::string t = "20160304 12000031";
  const std::string versionName = "TFileVersion(" + PointerToHex(&version) + ")";
  std::vector<std::string> expected = {
      t + " info  hello",
      t + " warn  a=5 b=two  lines c=2.5",
      t + " SQL   " + versionName + " select",
      t + " info  n=1099511627776",
      t + " info  TRawUTF8List(" + PointerToHex(&list) + ") tab here",
      t + " debug Instance=nil",
      t + " debug null",
      t + " EXC   \"EKorException(" + PointerToHex(&error) + ")\":\"bad \\\"x\\\"\"",
      t + " debug Level=sllDebug",
      t + " debug " + versionName + " Values=[1,2]",
      t + " OSERR No such file or directory (2) open",
  };
  ASSERT_EQ(file.lines.size(), expected.size() + 2) << qmtest::ReadFile(log->FileName());
  // Lines of the LevelStackTrace levels end with a trace of plain addresses (this program's
  // symbols are not read here).
  for (size_t i = 0; i < expected.size(); ++i) {
    // The start must match exactly, and what remains must be nothing or a whole trace. Other text
    // added at the end of a line would fail the second check.
    EXPECT_EQ(file.lines[i].substr(0, expected[i].size()), expected[i]);
    EXPECT_TRUE(std::regex_match(file.lines[i].substr(expected[i].size()), std::regex(kTrace))) << file.lines[i];
  }
  // Memory figures and addresses differ from run to run, so the last two lines are checked by
  // pattern.
  EXPECT_TRUE(std::regex_match(
      file.lines[expected.size()],
      std::regex(t + " mem    AddrSpace=\\d+ Uncommitted=\\d+ Committed=\\d+ Allocated=\\d+ Free=\\d+ "
                     "FreeSmall=\\d+ FreeBig=\\d+ Unused=\\d+ Overheap=\\d+ ")))
      << file.lines[expected.size()];
  EXPECT_TRUE(std::regex_match(file.lines[expected.size() + 1], std::regex(t + " trace [0-9A-F]{16} ")))
      << file.lines[expected.size() + 1];
  EXPECT_EQ(file.rest, "");

  // High-resolution time stamps: the counter since the header in 16 hexadecimal digits.
  f->SetHighResolutionTimeStamp(true);
  // The setting is changed on a log that is already open and applies from the next line. The
  // pattern checks the width of the stamp, not its value.
  clock.Advance(std::chrono::microseconds(0x1234));
  log->Log(sllInfo, "hr");
  log->Flush(false);
  file = ReadLog(log->FileName());
  ASSERT_FALSE(file.lines.empty());
  EXPECT_TRUE(std::regex_match(file.lines.back(), std::regex("[0-9A-F]{16} info  hr"))) << file.lines.back();
}

TEST(KorLog, EnterAndLeave) {
  qmtest::TempDir dir;
  plat::ManualClock clock;
  plat::ScopedClock scoped(clock);
  clock.SetLocal(Date(2016, 3, 4, 5, 6, 7));
  Family(dir, {sllEnter, sllInfo, sllError});
  TKorLog* log = TKorLog::Add();
  TFileVersion version;
  TRawUTF8List list;
  {
    // The returned pointer marks how long the method lasts: the leave line is written when it goes
    // out of scope. That is why the calls below keep it in a variable inside a block of its own; a
    // discarded result would leave at once.
    IKorLogPtr outer = TKorLog::Enter(&version, "Outer");
    ASSERT_TRUE(outer);
    EXPECT_EQ(log->RecursionCount(), 1);
    clock.Advance(std::chrono::microseconds(42));
    {
      IKorLogPtr inner = TKorLog::Enter(&list, "Inner");
      inner->Log(sllInfo, "inside");
      // Together with the 42 microseconds before, 1234609 have passed for the outer method, but
      // 1234567 for the inner one. The leave lines show them as seconds, milliseconds and
      // microseconds: 01.234.609 and 01.234.567.
      clock.Advance(std::chrono::microseconds(1234567));
    }
    { auto named = TKorLog::Enter(plat::ClassInfoFor<TFileVersion>(), "Static"); }
    { auto bare = TKorLog::Enter("Function"); }
    { auto where = TKorLog::Enter(); }
    outer->Log(sllInfo, "back");
  }
  EXPECT_EQ(log->RecursionCount(), 0);
  log->Flush(false);
  LogFile file = ReadLog(log->FileName());
  std::string v = "TFileVersion(" + PointerToHex(&version) + ")";
  std::string l = "TRawUTF8List(" + PointerToHex(&list) + ")";
  const std::string t = "20160304 05060700";
  const std::string t2 = "20160304 05060814";  // 1.234609 s later: 234 ms / 16
  // Five methods with an enter and a leave line each, plus the two info lines.
  ASSERT_EQ(file.lines.size(), 12u) << qmtest::ReadFile(log->FileName());
  EXPECT_EQ(file.lines[0], t + "  +    " + v + ".Outer");
  // Skips the stamp: 8 digits, a space and 8 digits make 17 characters.
  EXPECT_EQ(file.lines[1].substr(17), "  +    \t" + l + ".Inner");
  // The tabs give the depth: none for Outer, one for Inner, two for text written inside Inner. A
  // leave line is indented like its enter line.
  EXPECT_EQ(file.lines[2].substr(17), " info  \t\tinside");
  EXPECT_EQ(file.lines[3], t2 + "  -    \t" + l + ".Inner 01.234.567");
  EXPECT_EQ(file.lines[4], t2 + "  +    \tTFileVersion.Static");
  EXPECT_EQ(file.lines[5], t2 + "  -    \tTFileVersion.Static 00.000.000");
  EXPECT_EQ(file.lines[6], t2 + "  +    \tFunction");
  EXPECT_EQ(file.lines[7], t2 + "  -    \tFunction 00.000.000");
  // Without a name the address of the caller stands in for it, and the leave line repeats it.
  EXPECT_TRUE(std::regex_match(file.lines[8], std::regex(t2 + "  \\+    \t[0-9A-F]{16} "))) << file.lines[8];
  EXPECT_TRUE(std::regex_match(file.lines[9], std::regex(t2 + "  -    \t[0-9A-F]{16}  00\\.000\\.000"))) << file.lines[9];
  EXPECT_EQ(file.lines[10], t2 + " info  \tback");
  EXPECT_EQ(file.lines[11], t2 + "  -    " + v + ".Outer 01.234.609");

  // A method traced while the level is off writes nothing and leaves the depth alone; the unit
  // name comes first when asked for.
  TKorLog::Family()->SetLevel({sllInfo});
  { auto off = TKorLog::Enter("Off"); }
  // Asking for sllEnter brings sllLeave along, so the next method writes both of its lines.
  TKorLog::Family()->SetLevel({sllEnter});
  TKorLog::Family()->SetWithUnitName(true);
  { auto unit = TKorLog::Enter(&version, "M"); }
  log->Flush(false);
  file = ReadLog(log->FileName());
  // The 12 lines from before plus two for "M"; the method traced while the level was off added
  // none.
  ASSERT_EQ(file.lines.size(), 14u);
  EXPECT_EQ(file.lines[12].substr(17), "  +    KorCommons." + v + ".M");
}

TEST(KorLog, AutoFlushWritesWithoutAFlushCall) {
  qmtest::TempDir dir;
  TKorLogFamily* f = Family(dir, {sllInfo});
  // One short line does not fill the buffer, whose default size is 4096, so the timeout has to be
  // what brings it to the file.
  f->SetAutoFlushTimeOut(1);
  EXPECT_EQ(f->AutoFlushTimeOut(), 1u);
  TKorLog* log = TKorLog::Add();
  log->Log(sllInfo, "flushed by the thread");
  // The line reaches the file within a few turns of the flush thread.
  EXPECT_TRUE(qmtest::WaitUntil(
      [&] { return qmtest::ReadFile(log->FileName()).find("flushed by the thread\r\n") != std::string::npos; },
      qmtest::kWaitLimit, std::chrono::milliseconds(50)));
}

TEST(KorLog, ArchivingOfOldFiles) {
  qmtest::TempDir dir;
  fs::create_directories(dir / "logs");
  // The file is written first and dated back afterwards, as writing would set its time to now
  // again.
  auto touch = [&](const std::string& name, int daysAgo) {
    qmtest::WriteFile(dir / "logs" / name, "x");
    fs::last_write_time(dir / "logs" / name, fs::file_time_type::clock::now() - std::chrono::hours(24 * daysAgo));
  };
  // Two of these entries qualify: the extension is compared without regard to case, while the new
  // file, the hidden one, the other extension and the folder are passed over.
  touch("old1.log", 10);
  touch("old2.LOG", 10);
  touch("new.log", 0);
  touch(".hidden.log", 10);
  touch("other.txt", 10);
  fs::create_directories(dir / "logs" / "folder.log");

  TKorLogFamily* f = TKorLog::Family();
  f->SetDestinationPath((dir / "logs").string());
  f->SetArchivePath((dir / "archive").string());
  std::vector<std::pair<std::string, std::string>> calls;
  f->ArchiveLogFiles();  // no handler: nothing at all
  EXPECT_FALSE(fs::exists(dir / "archive"));
  f->OnArchive = [&](const std::string& file, const std::string& destination) { calls.emplace_back(file, destination); };
  f->ArchiveLogFiles();

  // The target folder is named after the month of the file, not that of the run: ten-day-old files
  // archived on 5 March go to the folder for February. That is why the expected name is worked out
  // from ten days back.
  plat::DateParts d = plat::DecodeDate(TDateTime(plat::Now().value - 10));
  char month[8];
  std::snprintf(month, sizeof month, "%04d%02d", d.year, d.month);
  std::string destination = (dir / "archive").string() + "/log/" + month + "/";
  EXPECT_TRUE(fs::is_directory(dir / "archive" / "log"));
  // Two files and a closing call with an empty file name, which must come last but gets the same
  // destination.
  ASSERT_EQ(calls.size(), 3u);
  std::vector<std::string> files = {calls[0].first, calls[1].first};
  // A folder is listed in no fixed order, so the two names are sorted before comparing.
  std::sort(files.begin(), files.end());
  std::string logs = (dir / "logs").string() + "/";
  EXPECT_EQ(files, (std::vector<std::string>{logs + "old1.log", logs + "old2.LOG"}));
  for (auto& c : calls) EXPECT_EQ(c.second, destination);
  EXPECT_EQ(calls[2].first, "");

  // A negative age counts as 0: today's file goes too.
  calls.clear();
  // The handler merely records its calls, so the old files are still in place: with today's file
  // and the closing call that makes 4.
  f->SetArchiveAfterDays(-3);
  f->ArchiveLogFiles();
  EXPECT_EQ(calls.size(), 4u);
  // A folder that cannot be made stops the archiving.
  calls.clear();
  // A regular file now stands where the archive folder would have to be. The handler must not be
  // called at all then, not even for the closing call.
  qmtest::WriteFile(dir / "blocker", "file, not a folder");
  f->SetArchivePath((dir / "blocker").string());
  f->ArchiveLogFiles();
  EXPECT_TRUE(calls.empty());
  // The handler refers to the local vector of calls, so it has to be removed before that goes out
  // of scope.
  f->OnArchive = nullptr;
}

TEST(KorLog, SampleRunWritesTheFileFormats) {
  // The home folder is replaced before the family is first asked for, because without a path of
  // its own the family writes there.
  qmtest::ScopedHome home;
  TKorLogFamily* f = TKorLog::Family();
  EXPECT_EQ(f->DestinationPath(), home.path().string() + "/");
  f->SetLevel({sllInfo, sllEnter, sllWarning, sllError});
  TKorLog* log = TKorLog::Add();
  {
    auto traced = TKorLog::Enter("SampleRun");
    log->Log(sllInfo, "started %", {"sample"});
    log->Log(sllWarning, "value=%", {TVarRec(3.25)});  // a braced number alone takes the integer overload under clang
  }
  log->Log(sllError, "stopped");
  log->Flush(true);

  std::string name = fs::path(log->FileName()).filename().string();
  // By default the name has neither the host nor the thread id, just program, date and time.
  EXPECT_TRUE(std::regex_match(name, std::regex(ProgramName() + " \\d{8} \\d{6}\\.log"))) << name;
  EXPECT_EQ(fs::path(log->FileName()).parent_path(), home.path());
  LogFile file = ReadLog(log->FileName());
  ASSERT_EQ(file.header.size(), 3u);
  EXPECT_TRUE(std::regex_match(file.header[2], std::regex("TKorLog 1\\.17 \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d")));
  // This test runs on the real clock, so stamps and duration are matched by shape. The tab in
  // front of the two inner messages shows that they were written inside the traced method.
  std::vector<std::string> patterns = {"  \\+    SampleRun", " info  \tstarted sample", " warn  \tvalue=3\\.25",
                                       "  -    SampleRun \\d\\d\\.\\d{3}\\.\\d{3}", " ERROR stopped" + std::string(kTrace)};
  ASSERT_EQ(file.lines.size(), patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i)
    EXPECT_TRUE(std::regex_match(file.lines[i], std::regex("\\d{8} \\d{8}" + patterns[i]))) << file.lines[i];
}

TEST(KorLog, FileThatCannotBeCreated) {
  qmtest::TempDir dir;
  TKorLogFamily* f = Family(dir, {sllInfo});
  f->SetDestinationPath((dir / "missing" / "folder").string());
  TKorLog* log = TKorLog::Add();
  // The file is created when the first line is written, not when the path is set, so it is this
  // call that throws.
  EXPECT_THROW(log->Log(sllInfo, "first"), EStreamError);
  // The lock is free again and a later line, once the folder exists, creates the file.
  fs::create_directories(dir / "missing" / "folder");
  log->Log(sllInfo, "second");
  log->Flush(false);
  LogFile file = ReadLog(log->FileName());
  // The line that failed is not kept for later: the new file holds the second one alone.
  ASSERT_EQ(file.lines.size(), 1u);
  EXPECT_EQ(file.lines[0].substr(17), " info  second");
}
