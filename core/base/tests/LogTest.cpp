#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "core/base/DiskFull.h"
#include "core/base/Log.h"
#include "platform/Clock.h"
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
  Log("25 \xC2\xB0" "C");
  manager_->SetUTF8(true);
  Log("25 \xC2\xB0" "C");
  EXPECT_EQ(TodayText(), "12:00:01 25 \xB0" "C\r\n12:00:01 25 \xC2\xB0" "C\r\n");
}
