/*
 * Turns waits and notices into futex calls on one counter, which the kernel compares with the
 * value the waiter saw before putting it to sleep.
 */
#include "platform/WakeCondition.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace plat {
namespace {

long Futex(std::atomic<uint32_t>& aWord, int aOp, uint32_t aValue, const timespec* aTime, uint32_t aMask) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&aWord), aOp, aValue, aTime, nullptr, aMask);
}

}  // namespace

void TWakeCondition::notify_one() {
  // Raised before the wake, so a waiter not yet asleep finds the counter changed and returns at
  // once.
  fNotices.fetch_add(1, std::memory_order_acq_rel);
  Futex(fNotices, FUTEX_WAKE_PRIVATE, 1, nullptr, 0);
}

void TWakeCondition::notify_all() {
  fNotices.fetch_add(1, std::memory_order_acq_rel);
  Futex(fNotices, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, 0);
}

void TWakeCondition::Sleep(uint32_t aSeen, const std::chrono::steady_clock::time_point* aDeadline) {
  if (!aDeadline) {
    Futex(fNotices, FUTEX_WAIT_PRIVATE, aSeen, nullptr, 0);
    return;
  }
  // An absolute time on the monotonic clock, which the steady clock is on Linux.
  const auto since = aDeadline->time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec at{};
  at.tv_sec = static_cast<time_t>(seconds.count());
  // The part below a second: 12.5 s gives tv_sec 12 and tv_nsec 500000000.
  at.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  // The bitset form takes an absolute time, where plain FUTEX_WAIT takes a length.
  Futex(fNotices, FUTEX_WAIT_BITSET_PRIVATE, aSeen, &at, FUTEX_BITSET_MATCH_ANY);
}

}  // namespace plat
