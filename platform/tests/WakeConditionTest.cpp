#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <ratio>
#include <string>
#include <thread>

#include "platform/WakeCondition.h"
#include "testsupport/TestSupport.h"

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

namespace {

// One wait_for on a thread of its own. A wait still running after aLimit (scaled) is ended by
// making its condition true and notifying, and counts as not returned by itself.
struct TWaitOutcome {
  bool byItself = false;  // returned before the condition was made true
  bool result = false;
  std::chrono::steady_clock::duration waited{};
};

template <class D>
TWaitOutcome WaitFor(D aTime, std::chrono::milliseconds aLimit) {
  std::mutex m;
  TWakeCondition c;
  bool released = false;
  std::atomic<bool> done{false};
  TWaitOutcome outcome;
  std::thread waiter([&] {
    std::unique_lock g(m);
    const auto start = std::chrono::steady_clock::now();
    outcome.result = c.wait_for(g, aTime, [&] { return released; });
    outcome.waited = std::chrono::steady_clock::now() - start;
    outcome.byItself = !released;
    done = true;
  });
  qmtest::WaitUntil([&] { return done.load(); }, aLimit, std::chrono::milliseconds(1));
  {
    std::lock_guard g(m);
    released = true;
  }
  c.notify_all();
  waiter.join();
  return outcome;
}

// Every case of one duration type: a short wait that runs out, zero, the type's largest value (for a
// type whose largest is a second or more, a wait that only the condition ends) and, for signed
// counts, its two smallest (over at once). A
// count that the type cannot hold for the short wait takes the type's largest below it.
template <class Rep, class Period>
void EveryCaseOf(const char* aName) {
  using D = std::chrono::duration<Rep, Period>;
  SCOPED_TRACE(aName);
  // A wait that must end by itself has a minute (scaled) to do so.
  const std::chrono::milliseconds hang(60000);
  if constexpr (std::ratio_less_equal_v<Period, std::milli>) {
    const auto wanted = std::chrono::duration_cast<D>(std::chrono::milliseconds(30)).count();
    const D shortWait(static_cast<Rep>(std::min<long double>(wanted, std::numeric_limits<Rep>::max())));
    const TWaitOutcome o = WaitFor(shortWait, hang);
    EXPECT_TRUE(o.byItself) << "a wait of " << +shortWait.count() << " never returned";
    EXPECT_FALSE(o.result);
    EXPECT_GE(o.waited, std::chrono::ceil<std::chrono::steady_clock::duration>(shortWait));
  }
  for (const D zeroOrLess : {D::zero(), std::numeric_limits<Rep>::is_signed ? D::min() : D::zero(),
                             std::numeric_limits<Rep>::is_signed ? D::min() + D(1) : D::zero()}) {
    const TWaitOutcome o = WaitFor(zeroOrLess, hang);
    EXPECT_TRUE(o.byItself) << "a wait of " << +zeroOrLess.count() << " did not return at once";
    EXPECT_FALSE(o.result);
  }
  // The largest: one of a second or more is still waiting when the condition comes true a moment
  // later, and then true; a shorter one (a narrow count of a short unit) runs out as it says.
  if (std::chrono::duration<long double>(D::max()) >= std::chrono::seconds(1)) {
    const TWaitOutcome o = WaitFor(D::max(), std::chrono::milliseconds(20));
    EXPECT_FALSE(o.byItself) << "a wait of " << +D::max().count() << " gave up";
    EXPECT_TRUE(o.result);
  } else {
    const TWaitOutcome o = WaitFor(D::max(), hang);
    EXPECT_TRUE(o.byItself) << "a wait of " << +D::max().count() << " never returned";
    EXPECT_FALSE(o.result);
    EXPECT_GE(o.waited, std::chrono::ceil<std::chrono::steady_clock::duration>(D::max()));
  }
}

template <class Period>
void EveryCountOf(const char* aName) {
  EveryCaseOf<int8_t, Period>((std::string(aName) + " int8").c_str());
  EveryCaseOf<int16_t, Period>((std::string(aName) + " int16").c_str());
  EveryCaseOf<int32_t, Period>((std::string(aName) + " int32").c_str());
  EveryCaseOf<int64_t, Period>((std::string(aName) + " int64").c_str());
  EveryCaseOf<uint8_t, Period>((std::string(aName) + " uint8").c_str());
  EveryCaseOf<uint16_t, Period>((std::string(aName) + " uint16").c_str());
  EveryCaseOf<uint32_t, Period>((std::string(aName) + " uint32").c_str());
  EveryCaseOf<uint64_t, Period>((std::string(aName) + " uint64").c_str());
}

}  // namespace

// A wait given in any integer duration type waits as long as it says: a short one runs out, zero and
// the smallest counts test the condition once, the largest waits for the condition. Before, the time
// left on the clock was converted into the caller's type, which wraps for narrow counts: a 30 ms wait
// given as duration<int, std::micro> or duration<int, std::nano> never returned, and the smallest
// hours or minutes but one waited an hour or a minute.
TEST(WakeCondition, AWaitForOfEveryIntegerDurationTypeAndItsExtremesWaitsAsLongAsItSays) {
  EveryCountOf<std::nano>("ns");
  EveryCountOf<std::micro>("us");
  EveryCountOf<std::milli>("ms");
  EveryCountOf<std::ratio<1>>("s");
  EveryCountOf<std::ratio<60>>("min");
  EveryCountOf<std::ratio<3600>>("h");
  EveryCountOf<std::ratio<86400>>("days");
}
