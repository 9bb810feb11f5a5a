#pragma once
// Timers of the forms. A TTimer calls OnTimer every Interval milliseconds while it is enabled, on
// the main thread. What makes it tick is the installed timer driver: the Qt interface's (a QTimer
// each), in tests a ManualTimers that fires the timers as it moves a ManualClock forward, and
// otherwise the default driver, which fires due timers when the main loop calls ProcessTimers.
// Timers, drivers and ProcessTimers are main-thread objects.

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/rtl/Classes.h"

namespace plat {

class ManualClock;

class TTimer : public TComponent {
 public:
  // Enabled, 1000 ms, as the original platform's timer.
  explicit TTimer(TComponent* AOwner = nullptr);
  ~TTimer() override;

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool aEnabled);
  uint32_t Interval() const { return interval_; }
  // A new interval starts a running timer's period again; 0 stops the ticks.
  void SetInterval(uint32_t aMilliseconds);
  // Ticking: enabled with an interval above 0.
  bool Running() const { return enabled_ && interval_ > 0; }

  std::function<void(TObject* Sender)> OnTimer;
  // One tick (the driver calls it): OnTimer when set.
  void Tick();

 private:
  void Update();
  bool enabled_ = true;
  uint32_t interval_ = 1000;
};

class ITimerDriver {
 public:
  virtual ~ITimerDriver() = default;
  // Starts (or restarts) the timer's period with its interval.
  virtual void Start(TTimer& aTimer) = 0;
  virtual void Stop(TTimer& aTimer) = 0;
};

// The driver in use. Installing another moves every running timer over (its period starts again);
// nullptr restores the default driver. The caller keeps the driver alive while installed.
ITimerDriver& TimerDriver();
void SetTimerDriver(ITimerDriver* aDriver);

// For a main loop without Qt: fires the default driver's timers that are due on the process clock;
// returns how many ticks ran.
size_t ProcessTimers();

// Timers driven by a ManualClock, for tests: installs itself while it lives. Advance moves the clock
// forward, stopping at each due time to fire the timers due then, in order of their due times.
class ManualTimers final : public ITimerDriver {
 public:
  explicit ManualTimers(ManualClock& aClock);
  ~ManualTimers() override;
  ManualTimers(const ManualTimers&) = delete;
  ManualTimers& operator=(const ManualTimers&) = delete;

  void Start(TTimer& aTimer) override;
  void Stop(TTimer& aTimer) override;
  // Returns the number of ticks.
  size_t Advance(std::chrono::milliseconds aDuration);
  // Fires the timers due now.
  size_t FireDue();

 private:
  struct Impl;
  ManualClock& clock_;
  ITimerDriver* previous_;
  Impl* impl_;
};

QM_DECLARE_TYPEINFO(TTimer);

}  // namespace plat
