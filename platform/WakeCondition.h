#pragma once
// A condition variable for hand-overs between two threads on a hot path (the store's writer and the
// threads that queue rows or wait for them). It waits on a counter of notices with the kernel's
// futex: a waiter takes its mutex back like any other locker, so its next unlock costs no system
// call, where std::condition_variable's waiter takes it back as if others wanted it and wakes
// nobody with a futex call at every unlock after a wait. A notice bumps the counter: a waiter reads
// the counter before it tests its condition, so a notice given after that test (with or without
// the mutex) is never missed.
//
// Threads: any number of waiters and notifiers; the mutex guards the condition, as with
// std::condition_variable. Deadlines are on the monotonic clock.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>

namespace plat {

class TWakeCondition {
 public:
  TWakeCondition() = default;
  TWakeCondition(const TWakeCondition&) = delete;
  TWakeCondition& operator=(const TWakeCondition&) = delete;

  void notify_one();
  void notify_all();

  template <class Pred>
  void wait(std::unique_lock<std::mutex>& aLock, Pred aPred) {
    for (;;) {
      const uint32_t seen = fNotices.load(std::memory_order_acquire);
      if (aPred()) return;
      aLock.unlock();
      Sleep(seen, nullptr);
      aLock.lock();
    }
  }
  // False when the deadline came with the condition still false.
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& aLock, std::chrono::steady_clock::time_point aDeadline, Pred aPred) {
    for (;;) {
      const uint32_t seen = fNotices.load(std::memory_order_acquire);
      if (aPred()) return true;
      if (std::chrono::steady_clock::now() >= aDeadline) return false;
      aLock.unlock();
      Sleep(seen, &aDeadline);
      aLock.lock();
    }
  }
  // Any duration type: the time is taken in a wide floating type, so that neither a narrow count
  // (duration<int, std::micro>) nor an extreme one (max(), min()) wraps. Zero or less only tests the
  // condition; a time past the clock's end waits without a deadline; otherwise at least aTime.
  template <class Rep, class Period, class Pred>
  bool wait_for(std::unique_lock<std::mutex>& aLock, std::chrono::duration<Rep, Period> aTime, Pred aPred) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    const auto wanted = std::chrono::duration_cast<std::chrono::duration<long double, std::nano>>(aTime).count();
    if (!(wanted > 0)) return wait_until(aLock, now, aPred);
    const auto most = (Clock::time_point::max() - now).count();
    if (!(wanted < static_cast<long double>(most))) return wait_until(aLock, Clock::time_point::max(), aPred);
    const auto nanos = static_cast<Clock::rep>(std::ceil(wanted));
    return wait_until(aLock, now + Clock::duration(nanos < most ? nanos : most), aPred);
  }

 private:
  // Returns once the counter is not aSeen, or on a notice, a signal or the deadline (when given).
  void Sleep(uint32_t aSeen, const std::chrono::steady_clock::time_point* aDeadline);

  std::atomic<uint32_t> fNotices{0};
};

}  // namespace plat
