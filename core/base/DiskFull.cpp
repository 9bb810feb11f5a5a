/*
 * Keeps the names of the writers that find the disk full; only a change between an empty and a
 * non-empty set reaches the observer. IsDiskFull reads an atomic copy, without the lock.
 */
#include "core/base/DiskFull.h"

#include <atomic>
#include <mutex>
#include <set>

namespace {

struct TDiskFullState {
  std::mutex lock;
  std::set<std::string, std::less<>> writers;  // the writers that find the disk full
  TDiskFullObserver observer;
  std::atomic<bool> full{false};
};

TDiskFullState& State() {
  static TDiskFullState state;
  return state;
}

}  // namespace

void ReportDiskFull(std::string_view aWriter, bool aFull, std::string_view aDetail) {
  TDiskFullState& s = State();
  TDiskFullObserver observer;
  bool changed = false;
  {
    std::lock_guard g(s.lock);
    const bool was = !s.writers.empty();
    if (aFull) {
      s.writers.emplace(aWriter);
    } else {
      const auto it = s.writers.find(aWriter);
      if (it != s.writers.end()) s.writers.erase(it);
    }
    const bool now = !s.writers.empty();
    s.full = now;
    // If "log" and "event store" are both in and "log" recovers, the set is still non-empty and
    // nobody is called.
    changed = was != now;
    // Copied under the lock, so SetDiskFullObserver cannot replace it during the call.
    if (changed) observer = s.observer;
  }
  if (changed && observer) observer(aFull, std::string(aWriter), std::string(aDetail));
}

bool IsDiskFull() { return State().full.load(); }

void SetDiskFullObserver(TDiskFullObserver aObserver) {
  TDiskFullState& s = State();
  std::lock_guard g(s.lock);
  s.observer = std::move(aObserver);
}
