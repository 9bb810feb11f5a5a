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

class TTimeline;

// A moment as the program keeps it: the wall clock's name for it (its local time with the zone's
// offset) and where the monotonic clock stood, read together. The name is what a record shows and
// stores; the tick is what tells how much time really passed since another moment of the record.
// TMoment::Now is the one way a moment is read from the clocks; a record's later names come from its
// timeline (TTimeline), which alone names a moment after another.
class TMoment {
 public:
  // No moment.
  TMoment() = default;
  // One reading of both clocks.
  static TMoment Now();
  // A moment known by a name given elsewhere, not read from the clocks: a due time that the
  // schedule reckons on the controller's replaceable clock, a test's arrangement. The tick says
  // where the monotonic clock stood then (unset: no moment).
  static TMoment Known(TDateTime aLocal, TTick aTick);

  bool IsSet() const { return fTick.IsSet(); }
  TDateTime Local() const { return fName.local; }
  // The local name with the zone's offset at it.
  const TLocalInstant& Instant() const { return fName; }
  int32_t Offset() const { return fName.offset; }
  TTick Tick() const { return fTick; }
  // Milliseconds since 1970 UTC of the name.
  int64_t UnixMillis() const;
  // Less than this between the two clocks is no step (the two readings of a moment are not
  // taken at the same instant).
  static constexpr int64_t kStepToleranceMs = 1000;
  friend bool operator==(const TMoment& a, const TMoment& b) {
    return a.fName.local == b.fName.local && a.fName.offset == b.fName.offset && a.fTick == b.fTick;
  }

 private:
  friend class TTimeline;
  TMoment(TLocalInstant aName, TTick aTick) : fName(aName), fTick(aTick) {}
  // This moment named after aEarlier, a moment of the same record before it on the monotonic clock:
  // when the wall clock went back since (it shows less time passed than the monotonic clock, by
  // more than kStepToleranceMs), aEarlier's name plus the time that really passed; otherwise the
  // wall clock's, but never before aEarlier's.
  TMoment NamedAfter(const TMoment& aEarlier) const;

  TLocalInstant fName;
  TTick fTick;  // unset: no moment
};

// The timeline of a record: the moments of one record (an alarm row's start and end, an episode's
// start and stop, a data file's data sets, a day's data sets, a scan's start and stop, a
// recording's sweeps), kept by the record's owner, which owns the record's last moment and hands
// out only names after it. A record's next moment is named after its last one: from it plus the
// time that really passed when the wall clock went back since, else by the wall clock. Where the
// clock did not step during a record, its names are the wall clock's; no record is named after an
// unrelated older one (an owner begins each record on a timeline of its own). Only where records of
// one subject must never overlap (a cell's alarm rows of a type) does the owner keep one timeline
// for them all: a record that begins on it is named by the wall clock, never before the last moment
// of the record before it.
//
// Not locked: its owner keeps it on one thread or under its own lock.
class TTimeline {
 public:
  TTimeline() = default;
  // The timeline of a record whose last moment is known only by the name a row or a file keeps
  // (an earlier run's, such as the start of a row the last run left open): its next name is never
  // before that one.
  static TTimeline After(const TLocalInstant& aStoredName);

  // A new record of the subject begins now (or at aRead, a moment read when its event came).
  TMoment Begin() { return Begin(TMoment::Now()); }
  TMoment Begin(const TMoment& aRead) { return Name(aRead, true); }
  // The record's next moment, now (or at aRead); the first one begins it.
  TMoment Next() { return Next(TMoment::Now()); }
  TMoment Next(const TMoment& aRead) { return Name(aRead, false); }
  // The record's next moment known only by the name a file or a row keeps (the last data set of a
  // file the last run left, the time of the start's close): that name, never before the last one.
  TLocalInstant Next(const TLocalInstant& aStoredName);

  // The last moment handed out; unset before the first (and for a timeline known by a stored
  // name alone).
  const TMoment& Last() const { return fLast; }
  bool Begun() const { return fBegun; }

 private:
  TMoment Name(const TMoment& aRead, bool aBegin);
  TMoment fLast;
  bool fBegun = false;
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
