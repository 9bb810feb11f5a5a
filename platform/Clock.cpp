#include "platform/Clock.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace plat {
namespace {
SystemClock g_system;
std::atomic<IClock*> g_clock{&g_system};
}  // namespace

int64_t SystemClock::UnixMicros() const {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t SystemClock::MonotonicNanos() const {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

void SystemClock::SleepFor(std::chrono::nanoseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
  else std::this_thread::yield();
}

ManualClock::ManualClock(int64_t unixMicros, int64_t monotonicNanos)
    : unix_(unixMicros), mono_(monotonicNanos) {}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  if (d.count() <= 0) {
    std::this_thread::yield();
    return;
  }
  mono_.fetch_add(d.count());
  unix_.fetch_add(d.count() / 1000);
  std::this_thread::yield();
}

void ManualClock::SetLocal(TDateTime local) {
  int64_t secs = LocalToUnix(local);
  TimeParts t = DecodeTime(local);
  unix_.store(secs * 1'000'000 + t.msec * 1000);
}

int64_t OffsetClock::UnixMicros() const { return system_.UnixMicros() + wallNanos_.load() / 1000; }

int64_t OffsetClock::MonotonicNanos() const { return system_.MonotonicNanos() + monoNanos_.load(); }

void OffsetClock::SleepFor(std::chrono::nanoseconds d) { system_.SleepFor(d); }

void OffsetClock::Advance(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  monoNanos_.fetch_add(d.count());
  wallNanos_.fetch_add(d.count());
}

void OffsetClock::StepWall(std::chrono::nanoseconds d) { wallNanos_.fetch_add(d.count()); }

IClock& Clock() { return *g_clock.load(std::memory_order_acquire); }

void SetClock(IClock* clock) { g_clock.store(clock ? clock : &g_system, std::memory_order_release); }

namespace {
// The whole seconds of a microsecond count (towards the past) and the local time of it.
int64_t WholeSeconds(int64_t us) { return us >= 0 ? us / 1'000'000 : -((-us + 999'999) / 1'000'000); }
TDateTime LocalOf(int64_t us, int64_t sec) {
  const int64_t rest = us - sec * 1'000'000;
  return TDateTime(UnixToLocal(sec).value + static_cast<double>(rest) / (MSecsPerDay * 1000.0));
}
}  // namespace

TDateTime Now() {
  const int64_t us = Clock().UnixMicros();
  return LocalOf(us, WholeSeconds(us));
}

TLocalInstant NowInstant() {
  const int64_t us = Clock().UnixMicros();
  const int64_t sec = WholeSeconds(us);
  return TLocalInstant{LocalOf(us, sec), UtcOffsetAt(sec)};
}

TDateTime NowUTC() {
  return TDateTime(UnixDateDelta + static_cast<double>(Clock().UnixMicros()) / (MSecsPerDay * 1000.0));
}

TDateTime Date() { return DateOf(Now()); }

int64_t UnixTime() { return WholeSeconds(Clock().UnixMicros()); }

namespace {
// QUELLMARK_TICK_RATE: how many times as fast as the monotonic clock the ticks run (1 when unset or
// not a number above 0). The end-to-end tests that speed up the wall clock with libfaketime leave
// the monotonic clock alone (faked, it puts every condition variable's deadline far out, and the
// link's time-outs would shrink with it); durations the program measures in ticks (the checks of a
// lost loop, the schedule, alarm delays) then pass as fast as the wall clock does only with the
// same rate here.
double TickRate() {
  static const double rate = [] {
    const char* text = std::getenv("QUELLMARK_TICK_RATE");
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return end && *end == '\0' && std::isfinite(value) && value > 0 ? value : 1.0;
  }();
  return rate;
}
}  // namespace

TTick TTick::Now() {
  const int64_t nanos = Clock().MonotonicNanos();
  const double rate = TickRate();
  if (rate == 1.0) return TTick(nanos);
  // Scaled from the first reading on, so that ticks start near the monotonic clock's count.
  static const int64_t base = nanos;
  return TTick(base + static_cast<int64_t>(static_cast<double>(nanos - base) * rate));
}

TTick TTick::AtLocal(TDateTime aLocal) {
  const TTick now = Now();
  return now.After(aLocal - plat::Now());
}

double TTick::DaysSince(TTick aEarlier) const {
  // In doubles: an unset tick is the most negative count, which no integer difference holds.
  return (static_cast<double>(fNanos) - static_cast<double>(aEarlier.fNanos)) / (MSecsPerDay * 1e6);
}

TTick TTick::After(double aDays) const {
  if (!IsSet()) return *this;
  const double nanos = static_cast<double>(fNanos) + aDays * MSecsPerDay * 1e6;
  if (nanos >= 9.2e18) return TTick(INT64_MAX);
  if (nanos <= -9.2e18) return TTick(kUnset + 1);
  return TTick(static_cast<int64_t>(nanos));
}

TDateTime TTick::AsLocal() const { return plat::Now() + DaysSince(Now()); }

TDateTime TTick::AsLocal(TDateTime aName) const {
  const TDateTime local = AsLocal();
  return std::fabs(local - aName) < OneSecond ? aName : local;
}

TMoment TMoment::Now() {
  // The wall clock first, as NowInstant reads it; the tick right after.
  const TLocalInstant name = NowInstant();
  return TMoment(name, TTick::Now());
}

TMoment TMoment::Known(TDateTime aLocal, TTick aTick) {
  return TMoment(TLocalInstant{aLocal, UtcOffsetAt(LocalToUnix(aLocal))}, aTick);
}

int64_t TMoment::UnixMillis() const { return DateTimeToUnixMillis(fName.local) - int64_t{fName.offset} * 1000; }

TMoment TMoment::NamedAfter(const TMoment& aEarlier) const {
  if (!aEarlier.IsSet() || !IsSet() || fTick < aEarlier.fTick) return *this;
  const int64_t passed = (fTick.Nanos() - aEarlier.fTick.Nanos()) / 1'000'000;
  const int64_t earlier = aEarlier.UnixMillis(), named = UnixMillis();
  // The wall clock went back since the earlier moment: the name is counted from there.
  if (named - earlier < passed - kStepToleranceMs)
    return TMoment(LocalInstantOf(UnixMillisToDateTime(earlier + passed)), fTick);
  // No step, or one within the tolerance: the wall clock's name, never before the earlier one.
  if (named < earlier) return TMoment(aEarlier.fName, fTick);
  return *this;
}

TTimeline TTimeline::After(const TLocalInstant& aStoredName) {
  TTimeline t;
  t.fLast = TMoment(aStoredName, TTick());
  t.fBegun = true;
  return t;
}

TLocalInstant TTimeline::Next(const TLocalInstant& aStoredName) {
  const TMoment named(aStoredName, TTick());
  if (fBegun && named.UnixMillis() < fLast.UnixMillis()) return fLast.fName;
  // Known by its name alone from here on (no tick to count from): what comes after it is never
  // named before it.
  fLast = named;
  fBegun = true;
  return fLast.fName;
}

TMoment TTimeline::Name(const TMoment& aRead, bool aBegin) {
  if (!aRead.IsSet()) return aRead;
  if (!fBegun) {
    fBegun = true;
    return fLast = aRead;
  }
  // A moment read before the last one handed out is named as that one: names never go back.
  if (fLast.IsSet() && aRead.fTick < fLast.fTick) return fLast;
  // A record's next moment after its last one; a new record by the wall clock. Neither is named
  // before the last (a last known only by its stored name has no tick to count from).
  TMoment named = aBegin ? aRead : aRead.NamedAfter(fLast);
  if (named.UnixMillis() < fLast.UnixMillis()) named.fName = fLast.fName;
  return fLast = named;
}

double LocalSpan(TDateTime aEarlier, TDateTime aLater) {
  const double named = aLater - aEarlier;
  const double instants = static_cast<double>(LocalToUnixMillis(aLater) - LocalToUnixMillis(aEarlier)) / MSecsPerDay;
  return std::min(named, instants);
}

uint64_t GetTickCount64() { return static_cast<uint64_t>(Clock().MonotonicNanos() / 1'000'000); }

uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

void Sleep(uint32_t milliseconds) { Clock().SleepFor(std::chrono::milliseconds(milliseconds)); }

}  // namespace plat
