#pragma once
// The process clock: wall-clock time (UTC microseconds since 1970), monotonic ticks and sleeping.
// Every time reading of the program goes through it, so tests can replace it with a ManualClock
// whose time only moves when the test (or a sleeping thread) moves it.

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>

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

// The system clock moved by offsets (tests that run real threads and real links): time passes and
// sleeps wait as on the system clock; Advance moves both times ahead at once (a wait a test does not
// sit out), StepWall moves the wall clock alone, either way (a step of the clock the program rides
// out).
class OffsetClock final : public IClock {
 public:
  int64_t UnixMicros() const override;
  int64_t MonotonicNanos() const override;
  void SleepFor(std::chrono::nanoseconds d) override;

  void Advance(std::chrono::nanoseconds d);
  void StepWall(std::chrono::nanoseconds d);

 private:
  SystemClock system_;
  std::atomic<int64_t> wallNanos_{0}, monoNanos_{0};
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

// A point of the monotonic clock. Durations, waits and "is it due" are measured between ticks and
// never between wall-clock times: a step of the wall clock (an NTP correction, the operator setting
// it, a change of summer time) then changes what a time is called, never whether or how soon
// something comes. A kept instant that is both named and timed keeps its wall-clock time for the
// name and its tick for the timing.
class TTick {
 public:
  constexpr TTick() = default;  // unset: before every tick the clock gives
  // The environment variable QUELLMARK_TICK_RATE (tests) makes ticks run that many times as fast.
  static TTick Now();
  // The tick at which the wall clock showed aLocal, as the two clocks stand now: for a time known
  // only by its name (a setting, a test's arrangement).
  static TTick AtLocal(TDateTime aLocal);
  bool IsSet() const { return fNanos != kUnset; }
  // A kept moment at or after aStart (an unset one never is): it happened since then, whatever the
  // wall clock did between the two.
  bool HappenedSince(TTick aStart) const { return IsSet() && fNanos >= aStart.fNanos; }
  int64_t Nanos() const { return fNanos; }
  // Days (the unit of TDateTime spans) from aEarlier to this tick; far more than any span the
  // program keeps when aEarlier is unset.
  double DaysSince(TTick aEarlier) const;
  double SecondsSince(TTick aEarlier) const { return DaysSince(aEarlier) * SecsPerDay; }
  // The tick aDays later (earlier when negative).
  TTick After(double aDays) const;
  // The local time the wall clock gives this tick as the clocks stand now: what a kept due time
  // is called today, so that comparing it with Now() is comparing ticks.
  TDateTime AsLocal() const;
  // The same, or aName (what the wall clock called the tick when it was kept) while the two agree
  // within a second: a kept due time reads the same until the wall clock steps.
  TDateTime AsLocal(TDateTime aName) const;
  friend constexpr bool operator==(TTick, TTick) = default;
  friend constexpr auto operator<=>(TTick a, TTick b) { return a.fNanos <=> b.fNanos; }

 private:
  static constexpr int64_t kUnset = INT64_MIN;
  explicit constexpr TTick(int64_t aNanos) : fNanos(aNanos) {}
  int64_t fNanos = kUnset;
};

// A moment as the program keeps it: the wall clock's name for it (its local time with the zone's
// offset) and where the monotonic clock stood, read together. The name is what a record shows and
// stores; the tick is what tells how much time really passed since another moment of the record.
struct TMoment {
  TLocalInstant name;
  TTick tick;  // unset: no moment

  // One reading of both clocks.
  static TMoment Now();
  // The moment the wall clock named aLocal (the zone's offset at aLocal) at aTick.
  static TMoment Of(TDateTime aLocal, TTick aTick);
  // The moment after aEarlier on the monotonic clock, named so that names run forward: when the wall
  // clock went back since aEarlier (it shows less time passed than the monotonic clock, by more
  // than kStepTolerance), the name is aEarlier's plus the time that really passed; otherwise it
  // stays the wall clock's, but never before aEarlier's. An unset aEarlier changes nothing.
  static TMoment NowAfter(const TMoment& aEarlier) { return Now().NamedAfter(aEarlier); }
  TMoment NamedAfter(const TMoment& aEarlier) const;
  // Less than this between the two clocks is no step (the two readings of a moment are not
  // taken at the same instant).
  static constexpr int64_t kStepToleranceMs = 1000;

  bool IsSet() const { return tick.IsSet(); }
  TDateTime Local() const { return name.local; }
  // Milliseconds since 1970 UTC of the name.
  int64_t UnixMillis() const;
  friend bool operator==(const TMoment& a, const TMoment& b) {
    return a.name.local == b.name.local && a.name.offset == b.name.offset && a.tick == b.tick;
  }
};

// A moment that one thread keeps and others read (the last pass of a kind, the start of scanning):
// read and written whole, so that no reader pairs a new name with an old tick or the other way.
class TKeptMoment {
 public:
  TKeptMoment() = default;
  explicit TKeptMoment(const TMoment& aMoment) : fMoment(aMoment) {}
  TKeptMoment(const TKeptMoment&) = delete;
  TKeptMoment& operator=(const TKeptMoment&) = delete;

  TMoment Load() const {
    std::lock_guard<std::mutex> g(fLock);
    return fMoment;
  }
  void Store(const TMoment& aMoment) {
    std::lock_guard<std::mutex> g(fLock);
    fMoment = aMoment;
  }

 private:
  mutable std::mutex fLock;
  TMoment fMoment;
};

// The span from aEarlier to aLater in days, the shorter of the span their local wall-clock names
// give and the span of their instants: across a change of summer time the two differ by the
// hour, and a schedule that waits the shorter never comes late (a name in the repeated hour may
// stand for either of its instants).
double LocalSpan(TDateTime aEarlier, TDateTime aLater);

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
