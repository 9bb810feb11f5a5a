#include "platform/Clock.h"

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

uint64_t GetTickCount64() { return static_cast<uint64_t>(Clock().MonotonicNanos() / 1'000'000); }

uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

void Sleep(uint32_t milliseconds) { Clock().SleepFor(std::chrono::milliseconds(milliseconds)); }

}  // namespace plat
