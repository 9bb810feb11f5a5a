#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/WakeCondition.h"

using namespace plat;

// Two threads hand a token back and forth many times, each waiting for its turn: a notice lost
// between a waiter's test and its sleep leaves both waiting, and the program never ends. The
// turns are set under the mutex one way and without it the other (as the store's window-side
// request is), and every other hand-over notifies all.
TEST(WakeCondition, NoNoticeIsLostInAHandOverEitherWay) {
  std::mutex m;
  TWakeCondition toWriter, toCaller;
  int turn = 0;                   // under m: the writer's turns are odd
  std::atomic<int> answered{0};   // set without the mutex
  constexpr int kRounds = 20000;
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      {
        std::unique_lock g(m);
        toWriter.wait(g, [&] { return turn == 2 * i + 1; });
      }
      answered.store(i + 1);
      if (i % 2 == 0)
        toCaller.notify_one();
      else
        toCaller.notify_all();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    {
      std::lock_guard g(m);
      turn = 2 * i + 1;
    }
    toWriter.notify_one();
    std::unique_lock g(m);
    toCaller.wait(g, [&] { return answered.load() == i + 1; });
  }
  writer.join();
  EXPECT_EQ(answered.load(), kRounds);
}

// A wait with a deadline gives up once the deadline passed with the condition false, and is true
// at once when it holds; one whose deadline lies past the clock's end waits for the notice.
TEST(WakeCondition, ADeadlineEndsTheWaitOnlyWhileTheConditionIsFalse) {
  std::mutex m;
  TWakeCondition c;
  std::unique_lock g(m);
  EXPECT_FALSE(c.wait_for(g, std::chrono::milliseconds(20), [] { return false; }));
  EXPECT_TRUE(c.wait_until(g, std::chrono::steady_clock::now() - std::chrono::hours(1), [] { return true; }));
  EXPECT_TRUE(g.owns_lock());
  bool done = false;
  std::thread other([&] {
    std::lock_guard l(m);
    done = true;
    c.notify_all();
  });
  EXPECT_TRUE(c.wait_for(g, std::chrono::hours::max(), [&] { return done; }));
  g.unlock();
  other.join();
}
