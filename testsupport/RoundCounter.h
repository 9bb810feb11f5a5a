#pragma once
// Threads of a test that go round a loop against another (readers beside a writer, a copier beside
// the scan): each counts the rounds it ends, and the thread they run against waits until each has
// ended aRounds more from now before it goes on or ends. So a writer never ends before a reader has
// run at all, however the threads are scheduled. Two rounds by default: the second one began after
// the wait began. The wait yields (the threads keep meeting) and gives up at Scaled(aLimit); its
// answer says whether every thread made its rounds.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include "testsupport/TestSupport.h"

namespace qmtest {

class RoundCounter {
 public:
  explicit RoundCounter(int aThreads) : rounds_(static_cast<size_t>(aThreads)) {}
  void Ended(int aThread) { rounds_[static_cast<size_t>(aThread)].fetch_add(1); }
  int Rounds(int aThread) const { return rounds_[static_cast<size_t>(aThread)].load(); }
  int Fewest() const {
    int fewest = INT_MAX;
    for (const auto& r : rounds_) fewest = std::min(fewest, r.load());
    return fewest;
  }
  bool WaitForEach(int aRounds = 2, std::chrono::milliseconds aLimit = kWaitLimit) const {
    std::vector<int> wanted;
    for (const auto& r : rounds_) wanted.push_back(r.load() + aRounds);
    auto made = [&] {
      for (size_t i = 0; i < wanted.size(); ++i)
        if (rounds_[i].load() < wanted[i]) return false;
      return true;
    };
    return PumpUntil(made, [] { std::this_thread::yield(); }, aLimit);
  }

 private:
  std::vector<std::atomic<int>> rounds_;
};

}  // namespace qmtest
