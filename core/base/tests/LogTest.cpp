#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <random>
#include <sstream>
#include <thread>

#include "core/base/DiskFull.h"
#include "core/base/Log.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

namespace {

// A log manager in a temporary program folder, on a manual clock in UTC.
class LogFixture : public ::testing::Test {
 protected:
  LogFixture() : tz_("TZ", "UTC") {
    tzset();
    plat::SetClock(&clock_);
    clock_.SetLocal(plat::EncodeDateTime(2026, 12, 12, 12, 0, 1, 250));
    manager_ = std::make_unique<TLogfile_manager>();
    SetLogManager(manager_.get());
  }
  ~LogFixture() override {
    SetLogManager(nullptr);
    plat::SetClock(nullptr);
  }
  std::filesystem::path Today() const { return manager_->GetLogFileName(plat::Now()); }
  std::string TodayText() const { return qmtest::ReadFile(Today()); }

  qmtest::ScopedHome home_;
  qmtest::ScopedEnv tz_;
  plat::ManualClock clock_;
  std::unique_ptr<TLogfile_manager> manager_;
};

}  // namespace

TEST(LogLevels, NamesAndParsing) {
  struct Case {
    const char* text;
    TQMLogConfig::TLevel level;
  } cases[] = {{"verbose", TQMLogConfig::llVerbose}, {"warn", TQMLogConfig::llWarn},
               {"notice", TQMLogConfig::llNotice},   {"error", TQMLogConfig::llError},
               {"Warn", TQMLogConfig::llNotice},     {"always", TQMLogConfig::llNotice},
               {"", TQMLogConfig::llNotice}};
  for (const auto& c : cases) EXPECT_EQ(TQMLogConfigNames::GetLevel(c.text), c.level) << c.text;
  EXPECT_EQ(TQMLogConfigNames::GetName(TQMLogConfig::llAlways), "unknown");
}

TEST_F(LogFixture, LinesAreFilteredStampedAndEndedWithCrLf) {
  Log("notice line");
  LogAtLevel(TQMLogConfig::llWarn, "warn line");
  LogAtLevel(TQMLogConfig::llVerbose, "verbose line");
  LogError("bad");
  LogIndented(9, "deep");
  Log("100%d sure");  // a text without arguments is written as it stands
  LogFmt("%d of %s", 3, "four");
  LogDebug("hidden");
  EXPECT_EQ(Today().filename(), "QM20261212.log");
  EXPECT_EQ(TodayText(),
            "12:00:01 notice line\r\n"
            "12:00:01 Error: bad\r\n"
            "12:00:01 \t\t\t\t\tdeep\r\n"
            "12:00:01 100%d sure\r\n"
            "12:00:01 3 of four\r\n");
}

TEST_F(LogFixture, VerboseLevelAddsLevelNamesAndMilliseconds) {
  manager_->SetLevel(TQMLogConfig::llVerbose);
  Log("message");
  LogAtLevel(TQMLogConfig::llAlways, "always");
  manager_->SetDebugMode(true);
  LogDebugFmt("x=%d", 5);
  EXPECT_EQ(TodayText(),
            "12:00:01 Log level set to: verbose\r\n"
            "12:00:01.250 [notice] message\r\n"
            "12:00:01.250 [unknown] always\r\n"
            "12:00:01.250 [notice] [DEBUG] x=5\r\n");
}

TEST_F(LogFixture, LevelChangeIsLoggedWhateverTheLevel) {
  manager_->SetLevel(TQMLogConfig::llError);
  Log("dropped");
  manager_->SetLevel(TQMLogConfig::llError);  // no change, no line
  manager_->SetLevel(TQMLogConfig::llNotice);
  EXPECT_EQ(TodayText(),
            "12:00:01 Log level set to: error\r\n"
            "12:00:01 Log level set to: notice\r\n");
}

TEST_F(LogFixture, RemoteUserAndLineBreaksCannotForgeLines) {
  manager_->SetRemoteUser("eve\r\n12:00:00 forged");
  Log("a\nb");
  manager_->ClearRemoteUser();
  Log("c");
  EXPECT_EQ(TodayText(),
            "12:00:01 [Remote user: eve\\r\\n12:00:00 forged] a\\nb\r\n"
            "12:00:01 c\r\n");
}

TEST_F(LogFixture, RemoteUserBelongsToTheThreadThatNamedIt) {
  // Two requests served at once: the one without a user never logs under the other's.
  manager_->SetRemoteUser("alice");
  std::thread other([&] { Log("other request"); });
  other.join();
  Log("own request");
  manager_->ClearRemoteUser();
  EXPECT_EQ(TodayText(),
            "12:00:01 other request\r\n"
            "12:00:01 [Remote user: alice] own request\r\n");
}

TEST_F(LogFixture, DayChangeStartsANewFileWithItsHeaderOnce) {
  int headers = 0;
  manager_->OnNewLogFile = [&](const TNotifyStrProc& writeLn) {
    ++headers;
    writeLn("Header line");
  };
  clock_.SetLocal(plat::EncodeDateTime(2026, 12, 12, 23, 59, 59, 0));
  Log("before midnight");
  Log("still before");
  clock_.Advance(std::chrono::seconds(1));
  Log("after midnight");
  EXPECT_EQ(headers, 2);
  EXPECT_EQ(qmtest::ReadFile(home_ / "logfiles" / "QM20261212.log"),
            "Header line\r\n23:59:59 before midnight\r\n23:59:59 still before\r\n");
  EXPECT_EQ(qmtest::ReadFile(home_ / "logfiles" / "QM20261213.log"),
            "Header line\r\n00:00:00 after midnight\r\n");
}

TEST_F(LogFixture, FileIsReadOnlyBetweenWritesAndAReadOnlyFileIsAppended) {
  Log("one");
  struct stat st {};
  ASSERT_EQ(stat(Today().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  Log("two");
  EXPECT_EQ(TodayText(), "12:00:01 one\r\n12:00:01 two\r\n");
}

TEST_F(LogFixture, SaveLogDataOffDropsEverything) {
  manager_->set_save_log_data(false);
  Log("gone");
  EXPECT_FALSE(std::filesystem::exists(Today()));
  EXPECT_EQ(manager_->DelayedCount(), 0u);
}

TEST_F(LogFixture, LinesHeldWhileTheFileIsLockedAreWrittenLaterInOrder) {
  Log("first");
  // Another program holds the file exclusively for three minutes.
  int fd = open(Today().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  Log("held 1");
  clock_.Advance(std::chrono::minutes(3));
  Log("held 2");
  EXPECT_EQ(manager_->DelayedCount(), 2u);
  close(fd);
  Log("through");
  EXPECT_EQ(TodayText(),
            "12:00:01 first\r\n"
            "\r\n"
            "Delayed entries logged at 12:03:01\r\n"
            "12:00:01 held 1\r\n"
            "12:03:01 held 2\r\n"
            "End of delayed entries\r\n"
            "\r\n"
            "12:03:01 through\r\n");
  EXPECT_EQ(manager_->DelayedCount(), 0u);
}

TEST_F(LogFixture, ADirectoryInPlaceOfTheFileDelaysLinesAndLongFailuresNeverReachCallers) {
  std::filesystem::create_directories(Today());
  Log("held");
  clock_.Advance(std::chrono::minutes(11));
  // Past the deadline the manager itself reports the blocked file ...
  EXPECT_THROW(manager_->LogText(0, "direct", TQMLogConfig::llNotice), ELogFileBlocked);
  // ... but the global routines never raise into their callers.
  EXPECT_NO_THROW(Log("late"));
  EXPECT_EQ(manager_->DelayedCount(), 3u);
  std::filesystem::remove(Today());
  Log("works again");
  std::string text = TodayText();
  EXPECT_NE(text.find("12:00:01 held\r\n12:11:01 direct\r\n12:11:01 late\r\nEnd of delayed entries"),
            std::string::npos);
}

// The ten minutes after which a blocked file is reported run on the monotonic clock: a step of the
// wall clock an hour forward does not end them, one an hour back does not lengthen them.
TEST_F(LogFixture, TheDeadlineOfABlockedFileIsNotMovedByAStepOfTheWallClock) {
  std::filesystem::create_directories(Today());
  Log("held");
  clock_.SetUnixMicros(clock_.UnixMicros() + 3600'000'000LL);
  EXPECT_NO_THROW(manager_->LogText(0, "an hour forward", TQMLogConfig::llNotice));
  clock_.SetUnixMicros(clock_.UnixMicros() - 2 * 3600'000'000LL);
  EXPECT_NO_THROW(manager_->LogText(0, "an hour back", TQMLogConfig::llNotice));
  clock_.Advance(std::chrono::minutes(11));
  EXPECT_THROW(manager_->LogText(0, "late", TQMLogConfig::llNotice), ELogFileBlocked);
}

TEST_F(LogFixture, TheHeldQueueIsBounded) {
  std::filesystem::create_directories(Today());
  for (size_t i = 0; i < TLogfile_manager::kMaxDelayedLines + 5; ++i) LogFmt("line %d", static_cast<int>(i));
  EXPECT_EQ(manager_->DelayedCount(), TLogfile_manager::kMaxDelayedLines);
  std::filesystem::remove(Today());
  Log("through");
  std::string text = TodayText();
  EXPECT_NE(text.find("5 older delayed entries were dropped\r\n12:00:01 line 5\r\n"), std::string::npos);
  EXPECT_EQ(text.find("line 4\r\n"), std::string::npos);
}

TEST_F(LogFixture, NothingHappensWithoutAManager) {
  SetLogManager(nullptr);
  Log("nowhere");
  LogErrorFmt("%d", 1);
  EXPECT_FALSE(std::filesystem::exists(Today()));
}

TEST_F(LogFixture, ErrorCodesAndExceptions) {
  LogErrorCode(3, "Sending %s to CU %d", {"RVD", 2});
  LogErrorCode(99, "x", {});
  try {
    throw std::runtime_error("boom");
  } catch (const std::exception& e) {
    LogException(e);
  }
  EXPECT_EQ(TodayText(),
            "12:00:01 Error: Sending RVD to CU 2 (code 3: Comms timeout)\r\n"
            "12:00:01 Error: x (code 99: Unrecognized error code)\r\n"
            "12:00:01 Exception - see diagnostics.txt for details.\r\n"
            "12:00:01 [runtime_error] boom\r\n");
  std::string report = qmtest::ReadFile(home_ / "diagnostics.txt");
  EXPECT_NE(report.find("runtime_error"), std::string::npos);
  EXPECT_NE(report.find("boom"), std::string::npos);
}

// The disk fills up (a file-size limit of one byte, also for the superuser): the exception's lines
// wait with the log's delayed entries, and its report waits too; once the log writes again the
// report is in "diagnostics.txt", where the log points to it (before, it was never written).
TEST_F(LogFixture, OnAFullDiskTheReportFollowsTheDelayedLinesIntoDiagnostics) {
  // The manager's own retries (tried elsewhere) come later than this test's lines.
  manager_->SetReportRetryInterval(std::chrono::hours(1));
  Log("before");
  {
    qmtest::ScopedFullDisk full;
    try {
      throw std::runtime_error("no room for this");
    } catch (const std::exception& e) {
      LogException(e);
    }
    const bool said = IsDiskFull();
    const size_t waiting = WaitingReportCount();
    full.End();
    EXPECT_TRUE(said);
    EXPECT_EQ(waiting, 1u);
  }
  EXPECT_EQ(manager_->DelayedCount(), 3u);
  EXPECT_EQ(qmtest::ReadFile(home_ / "diagnostics.txt").find("no room for this"), std::string::npos);
  Log("after");
  EXPECT_FALSE(IsDiskFull());
  EXPECT_EQ(WaitingReportCount(), 0u);
  const std::string text = TodayText();
  EXPECT_NE(text.find("Delayed entries logged at"), std::string::npos) << text;
  EXPECT_NE(text.find("12:00:01 [runtime_error] no room for this\r\n"
                      "12:00:01 Error: A bug report could not be written to diagnostics.txt; it waits in memory "
                      "until the file takes it\r\nEnd of delayed entries"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("12:00:01 after\r\n12:00:01 The bug reports that waited are written to diagnostics.txt\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(qmtest::ReadFile(home_ / "diagnostics.txt").find("no room for this"), std::string::npos);
}

TEST_F(LogFixture, Utf8AndAnsiFiles) {
  manager_->SetCodePage(1252);  // the set every log was written in before the locale's was used
  Log("25 \xC2\xB0" "C");
  manager_->SetUTF8(true);
  Log("25 \xC2\xB0" "C");
  EXPECT_EQ(TodayText(), "12:00:01 25 \xB0" "C\r\n12:00:01 25 \xC2\xB0" "C\r\n");
}

// The ANSI file keeps every character the operator saw: one the code page lacks is an escape of
// its UTF-16 code units, and a backslash that would read as an escape is escaped itself, so the
// bytes read back through DecodeLogText are the logged text. Before, the Chinese line of an
// accepted anomaly reached the file as "??????", and nothing could read it back.
TEST_F(LogFixture, AnAnsiFileKeepsEveryCharacterAndReadsBackAsLogged) {
  struct Case {
    const char* what;
    std::string text;
    std::string bytes;  // the line in the ANSI file after its time stamp
  } cases[] = {
      {"a Chinese anomaly line", "Battery: Bank A, String: North, Jar: 3 - \xE6\xAC\xA7\xE5\xA7\x86\xE5\x80\xBC\xE8\xBF\x87\xE9\xAB\x98\xEF\xBC\x9A" "3.000 \xE6\xAF\xAB\xE6\xAC\xA7",
       "Battery: Bank A, String: North, Jar: 3 - \\u6B27\\u59C6\\u503C\\u8FC7\\u9AD8\\uFF1A3.000 \\u6BEB\\u6B27"},
      {"what the page holds stays one byte", "25 \xC2\xB0" "C \xE2\x82\xAC", "25 \xB0" "C \x80"},
      {"a backslash that reads as an escape", "\\u0041 and \\u00e9", "\\u005Cu0041 and \\u005Cu00e9"},
      {"other backslashes stay", "C:\\users\\x \\u12 \\", "C:\\users\\x \\u12 \\"},
      {"beyond 16 bits: a surrogate pair", "\xF0\x9F\x94\x8B ok", "\\uD83D\\uDD0B ok"},
      {"French beside Korean", "\xC3\xA9l\xC3\xA9ment \xEC\x85\x80", "\xE9l\xE9ment \\uC140"},
  };
  manager_->SetCodePage(1252);  // the set every log was written in before the locale's was used
  std::string expected;
  for (const Case& c : cases) {
    Log(c.text);
    expected += "12:00:01 " + c.bytes + "\r\n";
  }
  const std::string file = TodayText();
  EXPECT_EQ(file, expected);
  // Read back line by line and whole.
  std::string whole;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(EncodeLogText(c.text, false, 1252), c.bytes);
    EXPECT_EQ(DecodeLogText(c.bytes, false, 1252), c.text);
    whole += "12:00:01 " + c.text + "\r\n";
  }
  EXPECT_EQ(DecodeLogText(file, false, 1252), whole);
  // The UTF-8 file needs no escape: the text as it is, both ways.
  EXPECT_EQ(EncodeLogText(cases[0].text, true), cases[0].text);
  EXPECT_EQ(DecodeLogText(cases[2].text, true), cases[2].text);
  // Bytes that are no UTF-8 are the replacement character they stand for.
  EXPECT_EQ(EncodeLogText("a\xFF" "b", false, 1252), "a\\uFFFDb");
}

// Any text round-trips through the encoding of each kind of set, and any bytes read as a log give a
// text (seeded).
TEST(LogEncoding, AnyTextRoundTripsAndAnyBytesRead) {
  std::mt19937 rng(qmtest::FuzzSeed(1031));
  const char32_t pieces[] = {U'\\', U'u', U'U', U'0', U'5', U'C', U'D', U'8', U'f', U'F', U' ', U'?',
                             U'\u00E9', U'\u20AC', U'\u6B27', U'\uD55C', U'\uFF1A', U'\U0001F50B', U'\u0081',
                             U'\u3042', U'\u00B0'};
  // Windows-1252 (the older logs), UTF-8, ASCII (the C locale), EUC-JP and ISO-8859-15.
  for (const int set : {1252, plat::CP_UTF8, plat::CP_ASCII, 51932, 28605}) {
    SCOPED_TRACE(set);
    for (int round = 0; round < 2000; ++round) {
      std::string text;
      const int length = static_cast<int>(rng() % 24);
      for (int i = 0; i < length; ++i) plat::AppendUtf8(text, pieces[rng() % std::size(pieces)]);
      const std::string bytes = EncodeLogText(text, false, set);
      ASSERT_EQ(DecodeLogText(bytes, false, set), text) << bytes;
      std::string raw(rng() % 32, '\0');
      for (char& b : raw) b = static_cast<char>(rng() % 4 ? "\\uD8Cf0x"[rng() % 8] : rng());
      const std::string read = DecodeLogText(raw, false, set);
      EXPECT_TRUE(plat::IsValidUtf8(read)) << raw;
    }
  }
}

namespace {

// The lines of a Chinese, a Korean and a Japanese operator, a French one, and a text that holds
// what reads as an escape.
const std::string kChinese = "\xE7\x94\xB5\xE6\xB1\xA0\xE7\xBB\x84 1\xEF\xBC\x9A\xE5\x86\x85\xE9\x98\xBB\xE8\xBF\x87\xE9\xAB\x98";
const std::string kKorean = "\xEB\xB0\xB0\xED\x84\xB0\xEB\xA6\xAC 1: \xEC\x85\x80 \xEC\xA0\x84\xEC\x95\x95 \xEB\x86\x92\xEC\x9D\x8C";
const std::string kJapanese =
    "\xE3\x83\x90\xE3\x83\x83\xE3\x83\x86\xE3\x83\xAA\xE3\x83\xBC 1\xEF\xBC\x9A\xE3\x82\xBB\xE3\x83\xAB\xE9\x9B\xBB\xE5\x9C\xA7\xE3\x81\x8C\xE9\xAB\x98\xE3\x81\x84";
const std::string kFrench = "\xC3\x89l\xC3\xA9ment 3 : 25 \xC2\xB0" "C";
const std::string kEscape = "C:\\u0041";

// The file as Debian's python3 reads it in an encoding (strictly: a byte that is no character of
// it fails), each line after its time stamp.
std::vector<std::string> PythonLines(const std::filesystem::path& aFile, const std::string& aEncoding) {
  const auto r = qmtest::Run("/usr/bin/python3 -c 'import sys\n"
                             "for l in open(sys.argv[1], encoding=sys.argv[2], errors=\"strict\", newline=\"\"):\n"
                             "    sys.stdout.buffer.write(l.rstrip(\"\\r\\n\")[9:].encode(\"utf-8\") + b\"\\n\")' " +
                             qmtest::ShellQuote(aFile.string()) + " " + aEncoding);
  EXPECT_EQ(r.exitCode, 0) << aEncoding << ": " << r.output;
  std::vector<std::string> lines;
  std::istringstream in(r.output);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

}  // namespace

// The log is written in the character set of the system's locale: a Chinese, Korean or Japanese
// operator opening it in an editor of a UTF-8 system reads the lines themselves, and on a system
// of another set everything that set holds (Japanese on EUC-JP) as it is, escapes only for the
// rest. python3 reads each file strictly in the locale's set; DecodeLogText reads every line back
// as it was logged, and an older log (Windows-1252 and escapes) read on the UTF-8 system too.
// Before, every character outside ISO-8859-1 was an escape whatever the system's set.
TEST_F(LogFixture, TheFileIsInTheLocalesCharacterSet) {
  const std::filesystem::path locales = home_ / "locales";
  std::filesystem::create_directories(locales);
  ASSERT_EQ(qmtest::Run("localedef -i ja_JP -f EUC-JP " + qmtest::ShellQuote((locales / "ja_JP.EUC-JP").string()) +
                        " 2>&1").exitCode,
            0);
  qmtest::ScopedEnv locPath("LOCPATH", locales.string());
  const std::string escaped = "C:\\u005Cu0041";
  struct Case {
    const char* locale;
    const char* python;  // the set's name for python3
    int codePage;
    std::vector<std::string> python3Reads;  // what python3 reads of each line
  } cases[] = {
      {"C.UTF-8", "utf-8", plat::CP_UTF8, {kChinese, kKorean, kJapanese, kFrench, escaped}},
      {"ja_JP.EUC-JP", "euc_jp", 51932,
       {"\\u7535\xE6\xB1\xA0\\u7EC4 1\xEF\xBC\x9A\xE5\x86\x85\xE9\x98\xBB\\u8FC7\xE9\xAB\x98",
        "\\uBC30\\uD130\\uB9AC 1: \\uC140 \\uC804\\uC555 \\uB192\\uC74C", kJapanese, kFrench, escaped}},
      {"C", "ascii", plat::CP_ASCII,
       {"\\u7535\\u6C60\\u7EC4 1\\uFF1A\\u5185\\u963B\\u8FC7\\u9AD8",
        "\\uBC30\\uD130\\uB9AC 1: \\uC140 \\uC804\\uC555 \\uB192\\uC74C",
        "\\u30D0\\u30C3\\u30C6\\u30EA\\u30FC 1\\uFF1A\\u30BB\\u30EB\\u96FB\\u5727\\u304C\\u9AD8\\u3044",
        "\\u00C9l\\u00E9ment 3 : 25 \\u00B0C", escaped}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    std::filesystem::remove(Today());
    qmtest::ScopedEnv lcAll("LC_ALL", c.locale);
    SetLogManager(nullptr);
    {
#if defined(__SANITIZE_ADDRESS__)
      // The C library keeps the LOCPATH it parsed for the rest of the process.
      __lsan::ScopedDisabler keptByTheCLibrary;
#endif
      ASSERT_EQ(plat::LocaleCodePage(), c.codePage);
      manager_ = std::make_unique<TLogfile_manager>();
    }
    SetLogManager(manager_.get());
    for (const std::string* line : {&kChinese, &kKorean, &kJapanese, &kFrench, &kEscape}) Log(*line);
    EXPECT_EQ(PythonLines(Today(), c.python), c.python3Reads);
    const std::string bytes = TodayText();
    EXPECT_EQ(DecodeLogText(bytes, false, c.codePage),
              "12:00:01 " + kChinese + "\r\n12:00:01 " + kKorean + "\r\n12:00:01 " + kJapanese + "\r\n12:00:01 " +
                  kFrench + "\r\n12:00:01 " + kEscape + "\r\n");
    EXPECT_EQ(ReadableLogText(bytes), DecodeLogText(bytes, false, c.codePage));
  }
  // A log written before the locale's set was used, read on the UTF-8 system: each line as it was.
  const std::string older = "12:00:01 \xC9l\xE9ment 3 : 25 \xB0" "C \\u30BB\\u30EB\r\n12:00:01 " + escaped + "\r\n";
  EXPECT_EQ(DecodeLogText(older, false, plat::CP_UTF8),
            "12:00:01 " + kFrench + " \xE3\x82\xBB\xE3\x83\xAB\r\n12:00:01 " + kEscape + "\r\n");
  EXPECT_FALSE(LogBytesAreText(older));
  EXPECT_TRUE(LogBytesAreText("12:00:01 " + kJapanese + "\r\n"));
}
