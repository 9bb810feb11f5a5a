// The main road: an exception caught on a worker and passed to the log's LogException leaves a full
// report in "diagnostics.txt" beside the program, checked against ps, hostname, nproc, df, iconv and
// /proc; a thread that blocks the capture signal keeps its fallback text; a report asked for while
// one is being written does not recurse.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "core/base/Log.h"
#include "lib/crashreport/QEReport.h"
#include "lib/crashreport/qixLinkDisAsm.h"
#include "lib/crashreport/qixMapFile.h"
#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/tests/ThreadTags.h"
#include "testsupport/TestSupport.h"

namespace qix {
namespace {

namespace fs = std::filesystem;

// Writes an id as the reports do: a dollar sign and lowercase hex without leading zeros, so 6700
// becomes "$1a2c".
std::string Hex(pid_t id) {
  char b[16];
  snprintf(b, sizeof b, "$%x", id);
  return b;
}

// Strips spaces and control characters, such as the line break that ends a tool's output. The cast
// matters where char is signed: bytes of UTF-8 characters would be negative there and be cut off
// as well.
std::string Trim(std::string s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.pop_back();
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) s.erase(0, 1);
  return s;
}

// Threads that wait until released; each names itself.
class ParkedThreads {
 public:
  // Returns only after the new thread has set its name and recorded its id, so a report made
  // afterwards finds it in place. As each call waits for its own thread, ids are stored in the
  // order of the calls. Linux takes at most 15 characters for a thread name.
  void Start(const std::string& name, bool blockCaptureSignal = false) {
    threads_.emplace_back([this, name, blockCaptureSignal] {
      pthread_setname_np(pthread_self(), name.c_str());
      if (blockCaptureSignal) {
        // The mask belongs to this thread alone. A signal sent to it stays pending and its handler
        // does not run, so the thread cannot take part in a capture.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
      }
      std::unique_lock lock(m_);
      tids_.push_back(gettid());
      cv_.notify_all();
      // Waiting gives up the mutex, which lets Start, Tid and further threads in. The predicate
      // covers spurious wakeups and a release that came first.
      cv_.wait(lock, [this] { return released_; });
    });
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return tids_.size() == threads_.size(); });
  }
  // Joins before the members go, because the threads still use the mutex and the condition
  // variable, and destroying a joinable std::thread would terminate the program.
  ~ParkedThreads() {
    {
      std::lock_guard lock(m_);
      released_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Index 0 is the first thread started. The index is not checked, so it must belong to a Start
  // that has returned.
  pid_t Tid(size_t i) {
    std::lock_guard lock(m_);
    return tids_[i];
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<pid_t> tids_;
  std::vector<std::thread> threads_;
};

struct MainRoad : ::testing::Test {
  qmtest::ScopedHome home;
  void SetUp() override {
    LinkDisAsm();
    LinkMapFile();
  }
  // Reads the file anew on each call, so a test has to fetch the text again after another report.
  // The tags are taken out so that headings can be compared as name and id alone.
  std::string Report() { return qixtest::WithoutPriorityTags(qmtest::ReadFile(home / "diagnostics.txt")); }
  // Catches on a thread of its own and hands the exception to the log.
  void ReportFromWorker(const std::string& message) {
    // LogException runs inside the handler, while the exception is still the current one. The join
    // makes the call synchronous: the log call has returned before the caller reads the file, and
    // the captured message outlives the thread.
    std::thread worker([&] {
      pthread_setname_np(pthread_self(), "qm-catcher");
      try {
        throw std::runtime_error(message);
      } catch (const std::exception& e) {
        LogException(e);
      }
    });
    worker.join();
  }
};

TEST_F(MainRoad, LogExceptionWritesTheFullReport) {
  QM_REQUIRE_TOOL("ps");
  QM_REQUIRE_TOOL("iconv");
  QM_REQUIRE_TOOL("hostname");
  QM_REQUIRE_TOOL("nproc");
  QM_REQUIRE_TOOL("df");
  ParkedThreads parked;
  for (int i = 1; i <= 5; ++i) parked.Start("qm-parked-" + std::to_string(i));
  // The equals signs suppress ps's column headings, leaving one line per thread with its id and
  // name. The parked threads are already waiting, so the list includes them.
  auto ps = qmtest::Run("ps -L -o tid=,comm= -p " + std::to_string(getpid()));
  ASSERT_EQ(ps.exitCode, 0);

  ReportFromWorker("sensor 12 timed out");
  const std::string r = Report();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.substr(r.size() - 4), "\r\n\r\n");
  EXPECT_EQ(ReportHeaderValue(r, "exception class"), "runtime_error");
  // The thrown text has no full stop; the report adds one.
  EXPECT_EQ(ReportHeaderValue(r, "exception message"), "sensor 12 timed out.");
  // Three checksums of 9 characters and two separators of 2 make 31.
  EXPECT_EQ(ReportHeaderValue(r, "callstack crc").size(), 31u);
  EXPECT_TRUE(std::regex_match(ReportHeaderValue(r, "callstack crc"),
                               std::regex(R"(\$[0-9a-f]{8}, \$[0-9a-f]{8}, \$[0-9a-f]{8})")));

  // Header: one column of colons.
  std::string head = r.substr(0, r.find("\r\n\r\n"));
  // The first line sets the colon's position, and the loop holds every other header line to it.
  size_t column = head.find(" : ") + 1;
  for (size_t p = 0; p < head.size();) {
    size_t e = head.find("\r\n", p);
    std::string line = head.substr(p, e == std::string::npos ? std::string::npos : e - p);
    EXPECT_EQ(line.find(": "), column) << line;
    // The last header line has no line break within head, so it is checked first and then ends the
    // loop.
    if (e == std::string::npos) break;
    p = e + 2;
  }
  // CR LF only, valid UTF-8.
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i] == '\n') {
      ASSERT_TRUE(i > 0 && r[i - 1] == '\r') << i;
    }
    if (r[i] == '\r') {
      ASSERT_TRUE(i + 1 < r.size() && r[i + 1] == '\n') << i;
    }
  }
  // A conversion from UTF-8 to UTF-8 changes nothing, but iconv exits with an error at an invalid
  // sequence.
  auto iconv = qmtest::Run("iconv -f UTF-8 -t UTF-8 " + qmtest::ShellQuote((home / "diagnostics.txt").string()));
  EXPECT_EQ(iconv.exitCode, 0);

  // A section per parked thread, named as ps shows the thread.
  for (int i = 0; i < 5; ++i) {
    pid_t tid = parked.Tid(size_t(i));
    std::smatch m;
    // The id must begin its line, after optional padding, and be followed by white space, so 123
    // does not match the row of 1234.
    std::regex row("(^|\\n)\\s*" + std::to_string(tid) + "\\s+(\\S+)");
    ASSERT_TRUE(std::regex_search(ps.output, m, row)) << ps.output;
    std::string heading = "\r\n\r\n" + m[2].str() + " (" + Hex(tid) + "):\r\n";
    size_t at = r.find(heading);
    ASSERT_NE(at, std::string::npos) << heading;
    // The fallback text begins with ">>", so its absence shows that the thread's stack was really
    // walked.
    EXPECT_NE(r.compare(at + heading.size(), 2, ">>"), 0) << "traced, not the fallback";
  }
  EXPECT_NE(r.find("\r\n\r\nqm-catcher (") , std::string::npos);
  // On Linux the main thread's id equals the process id.
  EXPECT_NE(r.find("\r\n\r\nmain thread (" + Hex(getpid()) + "):"), std::string::npos);
  EXPECT_NE(ReportSectionText(r, "disassembling"), "");
  EXPECT_NE(ReportSectionText(r, "modules").find("crash_report_road_tests"), std::string::npos);
  // The process list writes ids without the dollar sign, hence the substr.
  EXPECT_NE(ReportSectionText(r, "processes").find(Hex(getpid()).substr(1) + " crash_report_road_tests"),
            std::string::npos);
  // The hardware text may be empty on some machines; the section then has to be missing too.
  EXPECT_EQ(ReportSectionText(r, "hardware").empty(), HardwarePluginText().empty());
  size_t modules = r.find("\r\n\r\nmodules:"), processes = r.find("\r\n\r\nprocesses:");
  EXPECT_LT(modules, processes);
  // No context: no registers, no dump.
  EXPECT_EQ(ReportSectionText(r, "cpu registers"), "");

  // Header values beside the tools.
  EXPECT_EQ(ReportHeaderValue(r, "computer name"), Trim(qmtest::Run("hostname").output));
  std::string nproc = Trim(qmtest::Run("nproc").output);
  std::string cpus = ReportHeaderValue(r, "processors");
  // The header has no processors line on a machine with one processor. Otherwise the number before
  // the "x" is the count.
  if (cpus.empty())
    EXPECT_EQ(nproc, "1");
  else
    EXPECT_EQ(cpus.substr(0, cpus.find('x')), nproc);
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  long long totalKb = 0;
  while (meminfo >> key)
    if (key == "MemTotal:") {
      meminfo >> totalKb;
      break;
    }
  std::string mem = ReportHeaderValue(r, "physical memory");
  // Rounds to the nearest megabyte by adding half of one before the shift: 1,000,000 kB are 976.56
  // MB and must show as 977. Only the total is compared, as free memory keeps changing.
  EXPECT_EQ(mem.substr(mem.find('/') + 1), std::to_string((totalKb * 1024 + (1 << 19)) >> 20) + " MB (free/total)");
  auto df = qmtest::Run("df -B1 --output=avail /");
  // The first line of df's output is a heading, so the number starts behind the first line break.
  std::string avail = Trim(df.output.substr(df.output.find('\n') + 1));
  double dfGb = std::stod(avail) / (1024.0 * 1024 * 1024);
  std::string disk = ReportHeaderValue(r, "free disk space");
  ASSERT_EQ(disk.rfind("(/) ", 0), 0u) << disk;
  double reported = std::stod(disk.substr(4));
  // The number starts at offset 4, behind "(/) "; the two characters after the next space are the
  // unit.
  std::string unit = disk.substr(disk.find(' ', 4) + 1, 2);
  if (unit == "GB") {
    // Free space can change between the report and the df call, and the report rounds it, so a
    // margin of 5 percent plus 0.1 GB is allowed.
    EXPECT_NEAR(reported, dfGb, 0.05 * dfGb + 0.1) << disk;
  } else {
    ADD_FAILURE() << "unexpected unit: " << disk;
  }
  char pid[16];
  snprintf(pid, sizeof pid, "$%x", getpid());
  EXPECT_EQ(ReportHeaderValue(r, "process id"), pid);
  EXPECT_EQ(ReportHeaderValue(r, "executable"), "crash_report_road_tests");
}

TEST_F(MainRoad, RepeatedReportCountsAndContextAddsRegisters) {
  // All three are thrown at the same place with the same message, so the second and third replace
  // the copy before them and the count goes from none to 2 to 3.
  for (int i = 0; i < 3; ++i) ReportFromWorker("same failure");
  std::string r = Report();
  int reports = 0;
  // The first report starts the file without a line break before it, so the first search leaves
  // the break out.
  for (size_t p = r.find("date/time"); p != std::string::npos; p = r.find("\r\ndate/time", p + 1)) ++reports;
  EXPECT_EQ(reports, 1) << r.substr(0, 2000);
  EXPECT_EQ(ReportHeaderValue(r, "count"), "3");

  ucontext_t uc;
  ASSERT_EQ(getcontext(&uc), 0);
  TCpuContext ctx = ContextFromUcontext(&uc);
  // Unlike a report through LogException, this one is given a processor context, and that is what
  // adds the registers and the stack dump. Its text is read from the object, not from the file.
  auto ex = CreateExceptionObject(etNormal, nullptr, 0, true, 0, 0, 0, &ctx);
  std::string withContext = ex->GetBugReport();
  EXPECT_NE(ReportSectionText(withContext, "cpu registers").find("rip = "), std::string::npos);
  EXPECT_NE(ReportSectionText(withContext, "stack dump"), "");
}

TEST_F(MainRoad, ThreadBlockingTheCaptureSignalKeepsItsFallbackText) {
  ParkedThreads parked;
  parked.Start("qm-deaf", true);
  auto ex = CreateExceptionObject(etFrozen);
  std::string r = ex->GetBugReport();
  // The section is looked up by its whole heading, name and id, so no other thread's text can be
  // taken for it.
  std::string section = ReportSectionText(r, "qm-deaf (" + Hex(parked.Tid(0)) + ")");
  EXPECT_EQ(section, "\r\n>> stack not accessible") << r.substr(0, 3000);
}

// A plugin that itself logs an exception while the report is written: no second report starts.
TEST_F(MainRoad, ReportingDoesNotRecurse) {
  std::atomic<int> calls{0};
  // Static, so that the plugin's lambda can reach the counter without capturing it. It points to a
  // local, so the plugin has to be removed before the test returns.
  static std::atomic<int>* counter = nullptr;
  counter = &calls;
  AddReportPlugin(u"recursing", u"test plugin", [] {
    ++*counter;
    try {
      throw std::logic_error("inside the report");
    } catch (const std::exception& e) {
      LogException(e);
    }
    return std::string("done");
  }, true);
  auto settings = SettingsForModule(0);
  WideString old = settings->GetPropStrRaw("Plugins");
  settings->SetPropStr("Plugins", u"recursing");
  // Returns after the report is written, so the setting can be put back and the plugin removed
  // without a report still using them.
  ReportFromWorker("outer");
  settings->SetPropStr("Plugins", old);
  RemoveReportPlugin(u"recursing");
  std::string r = Report();
  // A nested report would have run the plugin again and raised the count; 1 shows that the inner
  // LogException started none.
  EXPECT_EQ(calls.load(), 1);
  // The outer report carries on after the refused inner one and still takes in the plugin's text.
  EXPECT_EQ(ReportSectionText(r, "recursing"), "\r\ndone");
  EXPECT_EQ(r.find("inside the report"), std::string::npos);
  EXPECT_EQ(ReportHeaderValue(r, "exception message"), "outer.");
}

}  // namespace
}  // namespace qix
