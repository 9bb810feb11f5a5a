/*
 * Keeps a registry of live timers and hands their starts and stops to the installed driver. A
 * timer enters the registry when constructed and leaves it when destroyed; changes of its state
 * reach the driver through Update. The default driver and ManualTimers each hold a Schedule of due
 * times, and ticks run only when ProcessTimers, ManualTimers::FireDue or Advance asks it for the
 * due ones. Drivers are called after the registry's mutex is released.
 */
#include "platform/Timers.h"

#include "platform/typeinfo/Describe.h"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>
#include <mutex>
#include <vector>

#include "platform/Clock.h"

namespace plat {

BOOST_DESCRIBE_STRUCT(TTimer, (TComponent), ())
QM_TYPEINFO_CLASS(TTimer, "ExtCtrls")

namespace {

// Due times of running timers on a monotonic clock (nanoseconds), ticking in due order; timers
// due at the same time tick in the order they were started.
class Schedule {
 public:
  void Start(TTimer& t, int64_t now) { due_[&t] = Due{now + Period(t), ++started_}; }
  void Stop(TTimer& t) { due_.erase(&t); }
  // The earliest due time, or max when none runs.
  int64_t NextDue() const {
    int64_t next = std::numeric_limits<int64_t>::max();
    for (const auto& [t, d] : due_) next = std::min(next, d.at);
    return next;
  }
  // Fires every timer due at `now`, earliest first; a timer freed, stopped or restarted by an
  // earlier tick is skipped.
  size_t FireDue(int64_t now) {
    // Collected before firing, because a tick may start, stop or free timers and so change due_
    // during a walk over it.
    std::vector<std::tuple<int64_t, uint64_t, TTimer*>> due;
    for (const auto& [t, d] : due_)
      if (d.at <= now) due.emplace_back(d.at, d.order, t);
    std::sort(due.begin(), due.end());
    size_t fired = 0;
    for (const auto& [at, order, t] : due) {
      // Until its entry is found again the pointer is only a key, as the timer may be gone. A
      // restart takes a new order number, so it is noticed even when the due time is the same.
      auto it = due_.find(t);
      if (it == due_.end() || it->second.at != at || it->second.order != order) continue;
      // Set before the tick, so that a stop or restart by the handler has the last word. Counting
      // from the old due time keeps the rhythm, and late periods are dropped: due at 1000 ms with
      // a period of 1000 ms but fired at 3500 ms, the timer is next due 1 ns after now.
      it->second.at = std::max(at + Period(*t), now + 1);
      ++fired;
      t->Tick();
    }
    return fired;
  }

 private:
  struct Due {
    int64_t at;
    uint64_t order;
  };
  // Widened before the multiplication, so even the largest interval fits.
  static int64_t Period(const TTimer& t) { return static_cast<int64_t>(t.Interval()) * 1'000'000; }
  std::map<TTimer*, Due> due_;
  uint64_t started_ = 0;
};

class DefaultDriver final : public ITimerDriver {
 public:
  void Start(TTimer& t) override { schedule.Start(t, Clock().MonotonicNanos()); }
  void Stop(TTimer& t) override { schedule.Stop(t); }
  Schedule schedule;
};

struct Registry {
  std::mutex mutex;
  std::vector<TTimer*> timers;
  DefaultDriver defaultDriver;
  ITimerDriver* driver = &defaultDriver;
};

Registry& Timers() {
  static Registry r;
  return r;
}

}  // namespace

// -----------------------------------------------------------------------------------------------

TTimer::TTimer(TComponent* AOwner) : TComponent(AOwner) {
  Registry& r = Timers();
  ITimerDriver* driver;
  {
    std::lock_guard lock(r.mutex);
    r.timers.push_back(this);
    driver = r.driver;
  }
  if (Running()) driver->Start(*this);
}

TTimer::~TTimer() {
  Registry& r = Timers();
  ITimerDriver* driver;
  {
    std::lock_guard lock(r.mutex);
    r.timers.erase(std::remove(r.timers.begin(), r.timers.end(), this), r.timers.end());
    driver = r.driver;
  }
  driver->Stop(*this);
}

void TTimer::SetEnabled(bool aEnabled) {
  if (aEnabled == enabled_) return;
  enabled_ = aEnabled;
  Update();
}

void TTimer::SetInterval(uint32_t aMilliseconds) {
  if (aMilliseconds == interval_) return;
  interval_ = aMilliseconds;
  Update();
}

void TTimer::Update() {
  ITimerDriver& driver = TimerDriver();
  if (Running())
    driver.Start(*this);
  else
    driver.Stop(*this);
}

void TTimer::Tick() {
  if (OnTimer) OnTimer(this);
}

ITimerDriver& TimerDriver() {
  Registry& r = Timers();
  std::lock_guard lock(r.mutex);
  return *r.driver;
}

void SetTimerDriver(ITimerDriver* aDriver) {
  Registry& r = Timers();
  std::vector<TTimer*> timers;
  ITimerDriver* old;
  ITimerDriver* next = aDriver ? aDriver : &r.defaultDriver;
  {
    std::lock_guard lock(r.mutex);
    old = r.driver;
    if (old == next) return;
    r.driver = next;
    // A copy, so that the drivers run outside the lock; one that calls TimerDriver would otherwise
    // lock the same mutex twice.
    timers = r.timers;
  }
  for (TTimer* t : timers) {
    old->Stop(*t);
    if (t->Running()) next->Start(*t);
  }
}

size_t ProcessTimers() { return Timers().defaultDriver.schedule.FireDue(Clock().MonotonicNanos()); }

// -----------------------------------------------------------------------------------------------

struct ManualTimers::Impl {
  Schedule schedule;
};

// The previous driver is read before this one is installed, and impl_ must exist by then, since
// installing calls Start here for the running timers.
ManualTimers::ManualTimers(ManualClock& aClock) : clock_(aClock), previous_(&TimerDriver()), impl_(new Impl) {
  SetTimerDriver(this);
}

ManualTimers::~ManualTimers() {
  // Before impl_ is deleted, because moving the timers away calls Stop on this driver.
  SetTimerDriver(previous_ == this ? nullptr : previous_);
  delete impl_;
}

void ManualTimers::Start(TTimer& aTimer) {
  if (aTimer.Running()) impl_->schedule.Start(aTimer, clock_.MonotonicNanos());
}

void ManualTimers::Stop(TTimer& aTimer) { impl_->schedule.Stop(aTimer); }

size_t ManualTimers::Advance(std::chrono::milliseconds aDuration) {
  const int64_t target = clock_.MonotonicNanos() + std::chrono::nanoseconds(aDuration).count();
  size_t fired = 0;
  for (;;) {
    const int64_t next = impl_->schedule.NextDue();
    const int64_t now = clock_.MonotonicNanos();
    // A timer due exactly at the target still fires. Timers of 300 and 500 ms started at 0 give 5
    // ticks for an advance of 1000 ms: at 300, 500, 600, 900 and 1000.
    if (next > target) {
      if (target > now) clock_.Advance(std::chrono::nanoseconds(target - now));
      return fired;
    }
    if (next > now) clock_.Advance(std::chrono::nanoseconds(next - now));
    fired += impl_->schedule.FireDue(clock_.MonotonicNanos());
  }
}

size_t ManualTimers::FireDue() { return impl_->schedule.FireDue(clock_.MonotonicNanos()); }

}  // namespace plat
