// Exceptions raised by several threads at once, all written to one shared log: every exception
// gives one whole line (run under ThreadSanitizer too, where the throw hook forwards to the
// C++ library through the sanitizer's run-time).

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/orm/KorLog.h"
#include "testsupport/TestSupport.h"

using namespace kor;
namespace fs = std::filesystem;

namespace {

// The class name is part of the expected log line, so renaming the type means changing the pattern
// in the test.
struct EThreaded : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[gnu::noinline]] void Throw(int thread, int n) {
  throw EThreaded("thread " + std::to_string(thread) + " n " + std::to_string(n));
}

}  // namespace

TEST(KorLogExceptionThreads, EveryExceptionGivesOneWholeLine) {
  qmtest::TempDir dir;
  TKorLogFamily* f = TKorLog::Family();
  f->SetDestinationPath(dir.str());
  // The level is set before the threads start, so that no throw can come too early to be logged.
  f->SetLevel({sllException});
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  // Each thread adds to its own slot and the main thread reads them after the joins, so plain
  // integers are enough.
  int caught[kThreads] = {};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &caught] {
      for (int n = 0; n < kEach; ++n) {
        try {
          Throw(t, n);
        } catch (const EThreaded& e) {
          // Adds 1 only if the exception arrived with its own text, which shows that logging left
          // it unchanged.
          caught[t] += std::string(e.what()) == "thread " + std::to_string(t) + " n " + std::to_string(n);
        }
      }
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(caught[t], kEach);
  TKorLog* log = TKorLog::Add();
  // Flushing after the joins puts the lines of all the threads in the file before it is read.
  log->Flush(true);

  std::string text = qmtest::ReadFile(log->FileName());
  std::regex line("\\d{8} \\d{8} EXC   EThreaded \\(\"thread (\\d) n (\\d+)\"\\) at [^\r\n]* stack trace [^\r\n]*");
  int lines = 0;
  std::vector<int> perThread(kThreads);
  size_t p = text.find("\r\r");
  // The header ends with two CRs; the event lines start right after them.
  ASSERT_NE(p, std::string::npos);
  for (p += 2; p < text.size();) {
    size_t end = text.find("\r\n", p);
    // Text without a closing CR LF would be a line cut short, so it fails here.
    ASSERT_NE(end, std::string::npos);
    std::smatch m;
    std::string l = text.substr(p, end - p);
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    ++perThread[static_cast<size_t>(std::stoi(m[1]))];
    ++lines;
    p = end + 2;
  }
  EXPECT_EQ(lines, kThreads * kEach);
  // The total of 100 could hide a line lost by one thread and doubled by another; 25 for each
  // thread rules that out.
  for (int n : perThread) EXPECT_EQ(n, kEach);
}
