#pragma once
// The process clock: wall-clock time (UTC microseconds since 1970), monotonic ticks and sleeping.
// Every time reading of the program goes through it, so tests can replace it with a ManualClock
// whose time only moves when the test (or a sleeping thread) moves it.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/DateTime.h"

namespace plat {

class IClock {
 public:
  virtual ~IClock() = default;
  virtual int64_t UnixMicros() const = 0;      // wall clock, UTC
  virtual int64_t MonotonicNanos() const = 0;  // never goes back
  virtual void SleepFor(std::chrono::nanoseconds d) = 0;
};

class SystemClock final : public IClock {
 public:
  int64_t UnixMicros() const override;
  int64_t MonotonicNanos() const override;
  void SleepFor(std::chrono::nanoseconds d) override;
};

// A clock for tests. Sleeping advances both times by the slept duration instead of waiting.
class ManualClock final : public IClock {
 public:
  explicit ManualClock(int64_t unixMicros = 0, int64_t monotonicNanos = 1'000'000'000);
  int64_t UnixMicros() const override { return unix_.load(); }
  int64_t MonotonicNanos() const override { return mono_.load(); }
  void SleepFor(std::chrono::nanoseconds d) override { Advance(d); }

  void Advance(std::chrono::nanoseconds d);
  void SetUnixMicros(int64_t v) { unix_.store(v); }
  // Sets the wall clock to a local date-time of the process time zone.
  void SetLocal(TDateTime local);

 private:
  std::atomic<int64_t> unix_;
  std::atomic<int64_t> mono_;
};

// The clock in use (the system clock unless a test installed another).
IClock& Clock();
// Installs a clock; nullptr restores the system clock. The caller keeps the clock alive.
void SetClock(IClock* clock);

// Installs a clock for the lifetime of the object.
class ScopedClock {
 public:
  explicit ScopedClock(IClock& clock) : prev_(&Clock()) { SetClock(&clock); }
  ~ScopedClock() { SetClock(prev_); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  IClock* prev_;
};

TDateTime Now();     // local time
TDateTime NowUTC();  // UTC
// One reading of the wall clock as local time with the zone's offset: what names an event's
// instant, so that no later conversion has to guess the offset in the hour repeated in autumn.
TLocalInstant NowInstant();
TDateTime Date();    // today, local, without time
int64_t UnixTime();  // whole seconds since 1970 UTC
// Milliseconds of the monotonic clock (the tick count of the original program, 64-bit here).
uint64_t GetTickCount64();
// The same wrapped to 32 bits, for code that stores tick counts in 32 bits.
uint32_t GetTickCount();
// Blocks the calling thread (a ManualClock advances instead).
void Sleep(uint32_t milliseconds);

}  // namespace plat
