// Report writers in four processes with two threads each append to one file at once: no report is
// lost or torn, and the repeated report's count sums every copy.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace qix
