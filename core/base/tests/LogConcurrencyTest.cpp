#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <sstream>
#include <thread>
#include <vector>

#include "core/base/Log.h"
#include "lib/crashreport/qixExceptCapture.h"
#include "lib/crashreport/qixReport.h"
#include "platform/Clock.h"
#include "testsupport/TestSupport.h"

TEST(LogConcurrency, EightThreadsLoseNoLineAndNeverInterleave) {
  qmtest::ScopedHome home;
  TLogfile_manager manager;
  SetLogManager(&manager);
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) LogFmt("thread %d line %d end", t, i);
    });
  for (auto& th : threads) th.join();
  SetLogManager(nullptr);

  std::string text = qmtest::ReadFile(manager.GetLogFileName(plat::Now()));
  std::istringstream in(text);
  std::string line;
  std::set<std::pair<int, int>> seen;
  std::vector<int> lastPerThread(kThreads, -1);
  while (std::getline(in, line)) {
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\r');
    int t = -1, i = -1;
    char end[8] = {};
    ASSERT_EQ(std::sscanf(line.c_str() + 9, "thread %d line %d %3s", &t, &i, end), 3) << line;
    ASSERT_STREQ(end, "end");
    seen.emplace(t, i);
    ASSERT_GT(i, lastPerThread[static_cast<size_t>(t)]);  // each thread's lines in order
    lastPerThread[static_cast<size_t>(t)] = i;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

namespace {

// A log manager in a temporary program folder whose bug reports have nowhere else to go: no home
// folder to fall back on, as a service account may have none.
class WaitingReports : public ::testing::Test {
 protected:
  WaitingReports() : noHome_("HOME", ""), noData_("XDG_DATA_HOME", std::nullopt) {
    manager_ = std::make_unique<TLogfile_manager>();
    SetLogManager(manager_.get());
  }
  ~WaitingReports() override {
    EndManager();
    SaveWaitingReports();
  }
  void EndManager() {
    SetLogManager(nullptr);
    manager_.reset();
  }
  static void LogAnException(const std::string& aMessage) {
    try {
      throw std::runtime_error(aMessage);
    } catch (const std::exception& e) {
      LogException(e);
    }
  }
  std::string Diagnostics() const {
    std::error_code ec;
    return std::filesystem::exists(home_ / "diagnostics.txt", ec) ? qmtest::ReadFile(home_ / "diagnostics.txt") : "";
  }
  // How many reports the file holds; one that repeated earlier ones (from the same place) took
  // their place and counts as often as it occurred.
  int ReportsWritten() const {
    const std::string all = Diagnostics();
    std::vector<size_t> starts;
    for (size_t at = all.find("date/time"); at != std::string::npos; at = all.find("date/time", at + 1))
      if (at == 0 || all.compare(at - 2, 2, "\r\n") == 0) starts.push_back(at);
    int n = 0;
    for (size_t i = 0; i < starts.size(); ++i) {
      const size_t end = i + 1 < starts.size() ? starts[i + 1] : all.size();
      const std::string count = qix::ReportHeaderValue(all.substr(starts[i], end - starts[i]), "count");
      n += count.empty() ? 1 : std::stoi(count);
    }
    return n;
  }
  std::string LogText() const { return qmtest::ReadFile(home_ / "logfiles" / ("QM" + plat::FormatDateTime("yyyymmdd", plat::Now()) + ".log")); }
  int LogCount(const std::string& aText) const {
    const std::string all = LogText();
    int n = 0;
    for (size_t at = all.find(aText); at != std::string::npos; at = all.find(aText, at + 1)) ++n;
    return n;
  }
  static constexpr const char* kWaits = "Error: A bug report could not be written to diagnostics.txt; it waits";
  static constexpr const char* kWritten = "The bug reports that waited are written to diagnostics.txt";

  qmtest::ScopedHome home_;
  qmtest::ScopedEnv noHome_, noData_;
  std::unique_ptr<TLogfile_manager> manager_;
};

}  // namespace

// An exception is logged while "diagnostics.txt" cannot be written: the program folder is read-only
// (the log's own folder still takes lines), or the disk is full (the log's lines wait as well). Once
// the fault is over the report lands in the file the log points to, without another report or log
// line having to come first (before, it waited for those, which may never come).
TEST_F(WaitingReports, AReportLandsOnceTheFileCanBeWrittenWithoutAnythingElseHappening) {
  struct Fault {
    const char* what;
    std::function<std::function<void()>(const std::filesystem::path&)> begin;  // returns its end
  } faults[] = {
      {"a read-only program folder",
       [](const std::filesystem::path& home) {
         auto readOnly = std::make_shared<qmtest::ScopedReadOnlyFolder>(home);
         EXPECT_TRUE(readOnly->ok()) << "the folder could not be made read-only";
         return std::function<void()>([readOnly] { readOnly->End(); });
       }},
      {"a full disk",
       [](const std::filesystem::path&) {
         auto full = std::make_shared<qmtest::ScopedFullDisk>();
         return std::function<void()>([full] { full->End(); });
       }},
  };
  int spells = 0;
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    ++spells;
    Log("before");
    const std::string message = std::string("while ") + f.what;
    std::function<void()> end = f.begin(home_.path());
    LogAnException(message);
    const size_t waiting = WaitingReportCount();
    const bool written = Diagnostics().find(message) != std::string::npos;
    end();
    EXPECT_EQ(waiting, 1u);
    EXPECT_FALSE(written);
    auto landed = [&] { return Diagnostics().find(message) != std::string::npos; };
    EXPECT_TRUE(qmtest::WaitUntil(landed, qmtest::kWaitLimit, std::chrono::milliseconds(20)));
    EXPECT_EQ(WaitingReportCount(), 0u);
    // The log said that it waited, and that it was written.
    auto said = [&] { return LogCount(kWritten) == spells; };
    EXPECT_TRUE(qmtest::WaitUntil(said, qmtest::kWaitLimit, std::chrono::milliseconds(20))) << LogText();
    EXPECT_EQ(LogCount(kWaits), spells) << LogText();
  }
}

// The crash reporter's own report of an exception it handles (the one its box shows; here the
// console's, as a program without windows shows it) waits like the log's when the folder refuses the
// file: both land once the folder takes files again, and both at the normal stop (before, the box's
// report was lost).
TEST_F(WaitingReports, TheReportsOfTheLogAndOfTheReportersBoxWaitAlike) {
  ConnectReporterToLog();
  ASSERT_TRUE(qix::StartHandlingThread());
  struct StopHandling {
    ~StopHandling() { qix::StopHandlingThread(); }
  } stopHandling;
  auto showAnException = [](const std::string& aMessage) {
    try {
      throw std::runtime_error(aMessage);
    } catch (...) {
      qix::ReportCurrentException();
    }
  };
  for (const bool atTheStop : {false, true}) {
    SCOPED_TRACE(atTheStop ? "written at the normal stop" : "written once the folder takes files");
    if (atTheStop) manager_->SetReportRetryInterval(std::chrono::hours(1));
    const std::string fromLog = atTheStop ? "the log's, kept to the stop" : "the log's",
                      fromBox = atTheStop ? "the box's, kept to the stop" : "the box's";
    {
      qmtest::ScopedReadOnlyFolder readOnly(home_.path());
      ASSERT_TRUE(readOnly.ok()) << "the folder could not be made read-only";
      LogAnException(fromLog);
      showAnException(fromBox);
      EXPECT_EQ(WaitingReportCount(), 2u);
      EXPECT_EQ(Diagnostics(), "");
    }
    auto landed = [&] {
      const std::string all = Diagnostics();
      return all.find(fromLog) != std::string::npos && all.find(fromBox) != std::string::npos;
    };
    if (atTheStop) {
      // No retry comes before the stop: the manager's end writes them.
      EXPECT_FALSE(landed());
      EndManager();
      EXPECT_TRUE(landed()) << Diagnostics();
    } else {
      EXPECT_TRUE(qmtest::WaitUntil(landed, qmtest::kWaitLimit, std::chrono::milliseconds(20))) << Diagnostics();
    }
    EXPECT_EQ(WaitingReportCount(), 0u);
    std::filesystem::remove(home_ / "diagnostics.txt");
    if (atTheStop) {
      manager_ = std::make_unique<TLogfile_manager>();
      SetLogManager(manager_.get());
    }
  }
}

// The manager ends (a normal stop) before its next try: it writes what waits, and says in the log
// what it still cannot write.
TEST_F(WaitingReports, TheManagerWritesWhatWaitsWhenItEndsAndSaysWhatItCannot) {
  manager_->SetReportRetryInterval(std::chrono::hours(1));
  {
    qmtest::ScopedReadOnlyFolder readOnly(home_.path());
    ASSERT_TRUE(readOnly.ok()) << "the folder could not be made read-only";
    LogAnException("kept until the stop");
  }
  EXPECT_EQ(WaitingReportCount(), 1u);
  EXPECT_EQ(Diagnostics().find("kept until the stop"), std::string::npos);
  EndManager();
  EXPECT_NE(Diagnostics().find("kept until the stop"), std::string::npos);
  EXPECT_EQ(WaitingReportCount(), 0u);

  // A file that exists takes reports in a read-only folder: the next ones need a new file.
  std::filesystem::remove(home_ / "diagnostics.txt");
  manager_ = std::make_unique<TLogfile_manager>();
  SetLogManager(manager_.get());
  manager_->SetReportRetryInterval(std::chrono::hours(1));
  const std::filesystem::path log = manager_->GetLogFileName(plat::Now());
  {
    qmtest::ScopedReadOnlyFolder readOnly(home_.path());
    ASSERT_TRUE(readOnly.ok()) << "the folder could not be made read-only";
    LogAnException("never written");
    LogAnException("nor this one");
    EndManager();
  }
  EXPECT_EQ(Diagnostics().find("never written"), std::string::npos);
  EXPECT_NE(qmtest::ReadFile(log).find("Error: 2 bug reports could not be written to diagnostics.txt"), std::string::npos)
      << qmtest::ReadFile(log);
}

// Reports kept and tried again from several threads at once, while the folder refuses them and
// after: every one lands once.
TEST_F(WaitingReports, ReportsKeptFromSeveralThreadsLandEachOnce) {
  constexpr int kThreads = 4, kEach = 3;
  {
    qmtest::ScopedReadOnlyFolder readOnly(home_.path());
    ASSERT_TRUE(readOnly.ok()) << "the folder could not be made read-only";
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) LogAnException("report " + std::to_string(t) + "." + std::to_string(i) + " end");
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(WaitingReportCount(), static_cast<size_t>(kThreads * kEach));
  }
  auto all = [&] { return WaitingReportCount() == 0; };
  ASSERT_TRUE(qmtest::WaitUntil(all, qmtest::kWaitLimit, std::chrono::milliseconds(20)));
  EXPECT_EQ(ReportsWritten(), kThreads * kEach);
  // One spell of waiting: said once each way.
  auto said = [&] { return LogCount(kWritten) == 1; };
  EXPECT_TRUE(qmtest::WaitUntil(said, qmtest::kWaitLimit, std::chrono::milliseconds(20))) << LogText();
  EXPECT_EQ(LogCount(kWaits), 1) << LogText();
}
