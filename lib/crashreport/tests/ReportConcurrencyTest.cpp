// Report writers in four processes with two threads each append to one file at once: no report is
// lost or torn, and the repeated report's count sums every copy. A report completed on a thread of
// its own: its change events end with the whole text, and a pause begun meanwhile leaves it running.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/crashreport/qixExceptCapture.h"
#include "lib/crashreport/qixPause.h"
#include "lib/crashreport/qixReport.h"
#include "testsupport/TestSupport.h"

namespace qix {
namespace {

constexpr int kProcesses = 4, kThreads = 2, kPerThread = 25;

std::string Report(const std::string& crc, const std::string& marker) {
  return "date/time         : 2026-12-12, 10:00:00, 5ms\r\n"
         "executable        : quellmark\r\n"
         "version           : 1.0.0.0\r\n"
         "callstack crc     : " + crc + "\r\n"
         "exception class   : ETimeout\r\n"
         "exception message : " + marker + "\r\n"
         "\r\n"
         "main thread ($1):\r\n" + std::string(2000, 'x');
}

// Even reports are unique (incomplete: never merged), odd ones all the same complete report.
void WriteReports(const std::string& file, int process) {
  auto settings = SettingsForModule(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string r = i % 2 == 0 ? Report("will be calculated soon",
                                            "unique " + std::to_string(process) + "/" + std::to_string(t) + "/" +
                                                std::to_string(i))
                                   : Report("$01234567, $89abcdef, $01234567", "repeated");
        if (!SaveBugReportFile(file, r, 0, settings.get(), true)) std::_Exit(3);
      }
    });
  for (auto& th : threads) th.join();
}

TEST(ReportWriters, FourProcessesWithTwoThreadsLoseNothing) {
  qmtest::TempDir dir;
  const std::string file = (dir.path() / "diagnostics.txt").string();
  // The children are forked before this process starts any thread.
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      WriteReports(file, p);
      std::_Exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const std::string c = qmtest::ReadFile(file);
  int unique = 0, repeated = 0, starts = 0;
  for (size_t p = c.find("unique "); p != std::string::npos; p = c.find("unique ", p + 1)) ++unique;
  for (size_t p = c.find(": repeated"); p != std::string::npos; p = c.find(": repeated", p + 1)) ++repeated;
  for (size_t p = 0; p != std::string::npos; p = c.find("\r\ndate/time", p + 1)) ++starts;
  const int evens = (kPerThread + 1) / 2, odds = kPerThread / 2;
  EXPECT_EQ(unique, kProcesses * kThreads * evens);
  EXPECT_EQ(repeated, 1);
  EXPECT_EQ(starts, kProcesses * kThreads * evens + 1);
  EXPECT_EQ(ReportHeaderValue(c, "count"), std::to_string(kProcesses * kThreads * odds));
  // Every report is whole: each ends with its body and an empty line.
  size_t bodies = 0;
  for (size_t p = c.find(std::string(2000, 'x') + "\r\n\r\n"); p != std::string::npos;
       p = c.find(std::string(2000, 'x') + "\r\n\r\n", p + 1))
    ++bodies;
  EXPECT_EQ(int(bodies), starts);
}


// ---- The completion thread ----------------------------------------------------------------------

constexpr const char* kSoon = "will be calculated soon";

// The change events of a report as a dialog gets them: (complete, text) in order.
struct Events {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<bool, std::string>> seen;
  bool WaitComplete(std::chrono::seconds limit) {
    std::unique_lock l(lock);
    return changed.wait_for(l, qmtest::Scaled(limit), [&] { return !seen.empty() && seen.back().first; });
  }
};
Events* gEvents = nullptr;
void Record(bool complete, const std::string& text, const std::shared_ptr<IQEException>&) {
  {
    std::lock_guard l(gEvents->lock);
    gEvents->seen.emplace_back(complete, text);
  }
  gEvents->changed.notify_all();
}

// As the handling flow makes it: header and sections at once, the slow parts left for later.
std::shared_ptr<IQEException> FlowException(const char* message,
                                            std::shared_ptr<IQEModuleSettings> settings = nullptr) {
  return CreateExceptionObject(etNormal, nullptr, 0, true, 0, 0, 0, nullptr, std::move(settings), esManual, nullptr,
                               0, {}, true, std::make_exception_ptr(std::runtime_error(message)));
}

TEST(ReportCompletionThread, ChangeEventsEndWithTheWholeReportAndAskersWait) {
  Events events;
  gEvents = &events;
  auto ex = FlowException("completed beside the dialog");
  ASSERT_NE(ex->GetBugReport(false).find(kSoon), std::string::npos);
  ex->RegisterBugReportCallback(&Record, false);
  ASSERT_TRUE(ex->StartCompleteThread());
  // Asked for whole, the report is waited for, not completed a second time here.
  const std::string whole = ex->GetBugReport(true);
  EXPECT_EQ(whole.find(kSoon), std::string::npos) << whole;
  EXPECT_NE(ex->GetCompleteThreadId(), 0);
  EXPECT_NE(ex->GetCompleteThreadId(), gettid());
  EXPECT_EQ(ReportHeaderValue(whole, "callstack crc").size(), 31u);
  ASSERT_TRUE(events.WaitComplete(std::chrono::seconds(60)));
  // The thread may still be on its way out of a change event: it ends before the recorder goes.
  ASSERT_TRUE(StopReportCompletions(qmtest::Scaled(std::chrono::seconds(60))));
  ex->UnregisterBugReportCallback(&Record);
  std::lock_guard l(events.lock);
  // The first event is the text at registration; the last one, which a dialog's tabs keep, is whole.
  ASSERT_GE(events.seen.size(), 2u);
  EXPECT_NE(events.seen.front().second.find(kSoon), std::string::npos);
  EXPECT_EQ(events.seen.back().second, whole);
  for (const auto& [complete, text] : events.seen) {
    if (complete) {
      EXPECT_EQ(text.find(kSoon), std::string::npos);
    }
  }
  gEvents = nullptr;
}

// A caller of the whole report gets it after the completion thread's last change event has run:
// the event's work (slowed here) is done when the call returns, and no longer overlaps the caller.
bool gWholeEventDone = false;  // plain: ThreadSanitizer sees an overlap
void SlowOnWhole(bool complete, const std::string&, const std::shared_ptr<IQEException>&) {
  if (!complete) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  gWholeEventDone = true;
}

TEST(ReportCompletionThread, WholeReportReturnsAfterTheLastChangeEvent) {
  gWholeEventDone = false;
  auto ex = FlowException("asked for whole while its events run");
  ex->RegisterBugReportCallback(&SlowOnWhole, false);
  ASSERT_TRUE(ex->StartCompleteThread());
  // Asked once the text is whole: the last change event (it carries the whole text) may be running.
  while (ex->GetBugReport(false).find(kSoon) != std::string::npos) std::this_thread::yield();
  const std::string whole = ex->GetBugReport(true);
  EXPECT_EQ(whole.find(kSoon), std::string::npos);
  EXPECT_TRUE(gWholeEventDone);
  ASSERT_TRUE(StopReportCompletions(qmtest::Scaled(std::chrono::seconds(60))));
  ex->UnregisterBugReportCallback(&SlowOnWhole);
}

// A plugin that the program's settings name for the sections and their completion: it holds the
// completion up until released (a minute at most, scaled). At the end it is released and gone, no
// completion runs any more and the settings are as they were.
class HoldingPlugin {
 public:
  HoldingPlugin(std::u16string aName, std::string aText) : name_(std::move(aName)) {
    AddReportPlugin(name_, u"holds the completion up", [this, aText] {
      entered = true;
      qmtest::WaitUntil([&] { return release.load(); });
      return aText;
    }, true);
    settings->SetPropStr("Plugins", name_);
  }
  ~HoldingPlugin() {
    release = true;
    StopReportCompletions(qmtest::Scaled(std::chrono::seconds(60)));
    settings->SetPropStr("Plugins", before_);
    RemoveReportPlugin(name_);
  }
  bool WaitEntered() {
    qmtest::WaitUntil([&] { return entered.load(); });
    return entered.load();
  }
  const std::shared_ptr<IQEModuleSettings> settings = SettingsForModule(0);
  std::atomic<bool> entered{false}, release{false};

 private:
  std::u16string name_;
  WideString before_ = settings->GetPropStr("Plugins");
};

// A pause that begins while the report completes (every thread listed as the reporter's) stops
// the program's thread but not the completion, which traces that thread where it stands.
std::atomic<pid_t> gWorkerTid{0}, gCompleteTid{0};
bool EveryThreadListed(pid_t tid) { return tid == gWorkerTid.load() || tid == gCompleteTid.load(); }

TEST(ReportCompletionThread, APauseBegunMeanwhileLeavesItRunning) {
  HoldingPlugin plugin(u"holdup", "held up");  // released once the pause is on
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    gWorkerTid = gettid();
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join() {
      stop = true;
      thread.join();
      SetReporterThreadCheck(nullptr);
    }
  } join{stop, worker};
  while (gWorkerTid.load() == 0) std::this_thread::yield();
  Events events;
  gEvents = &events;
  auto ex = FlowException("paused around", plugin.settings);
  ex->RegisterBugReportCallback(&Record, false);
  SetReporterThreadCheck(&EveryThreadListed);
  ASSERT_TRUE(ex->StartCompleteThread());
  ASSERT_TRUE(plugin.WaitEntered()) << ex->GetBugReport(false);
  gCompleteTid = ex->GetCompleteThreadId();
  const std::vector<pid_t> asked = PauseOtherThreads(true, 0);
  plugin.release = true;
  const bool completed = events.WaitComplete(std::chrono::seconds(60));
  const std::vector<pid_t> pausedMeanwhile = PausedThreadIds();
  PauseOtherThreads(false, 0);
  SetReporterThreadCheck(nullptr);
  EXPECT_EQ(asked, std::vector<pid_t>{gWorkerTid.load()});
  EXPECT_TRUE(completed);
  EXPECT_EQ(pausedMeanwhile, std::vector<pid_t>{gWorkerTid.load()});
  const std::string whole = ex->GetBugReport(true);
  EXPECT_EQ(whole.find(kSoon), std::string::npos) << whole;
  EXPECT_NE(whole.find("held up"), std::string::npos);
  ASSERT_TRUE(StopReportCompletions(qmtest::Scaled(std::chrono::seconds(60))));
  ex->UnregisterBugReportCallback(&Record);
  gEvents = nullptr;
}

// The dialog closes while the report still completes: the completion thread is its last owner.
// The reporter's shutdown returns only after that thread let go of the report, so the process never
// ends under it: a completion that ignores the give-up (a slow plugin) is waited for, within a bound.
TEST(ReportCompletionThread, ShutdownWaitsForACompletionThatOutlivesItsDialog) {
  HoldingPlugin plugin(u"slowpart", "slow part");
  std::weak_ptr<IQEException> report;
  {
    auto ex = FlowException("dialog closed early", plugin.settings);
    ASSERT_TRUE(ex->StartCompleteThread());
    report = ex;
  }  // the dialog's reference
  ASSERT_TRUE(plugin.WaitEntered());
  EXPECT_FALSE(report.expired()) << "the completion thread holds it";

  std::thread release([&plugin] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    plugin.release = true;
  });
  ShutdownReporter();
  EXPECT_TRUE(report.expired()) << "shutdown returned under a running completion";
  EXPECT_TRUE(StopReportCompletions(std::chrono::milliseconds(0)));
  release.join();
}

}  // namespace
}  // namespace qix
