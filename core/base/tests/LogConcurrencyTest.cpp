#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/base/Log.h"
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
