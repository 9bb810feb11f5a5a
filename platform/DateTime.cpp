#include "platform/DateTime.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

namespace plat {
namespace {

// Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's civil algorithms).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

constexpr int64_t kUnixDelta = 25569;

// Splits a value into whole days (relative to 1899-12-30) and milliseconds of the day.
void Split(TDateTime t, int64_t& days, int64_t& ms) {
  double whole = std::trunc(t.value);
  double frac = std::fabs(t.value - whole);
  days = static_cast<int64_t>(whole);
  ms = static_cast<int64_t>(std::nearbyint(frac * MSecsPerDay));
  if (ms >= MSecsPerDayInt) {
    ms -= MSecsPerDayInt;
    days += t.value < 0 ? -1 : 1;
  }
}

}  // namespace

bool IsLeapYear(int year) { return (year % 4 == 0) && (year % 100 != 0 || year % 400 == 0); }

int DaysInAMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInAMonth(year, month))
    return false;
  out = TDateTime(static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month),
                                                    static_cast<unsigned>(day)) + kUnixDelta));
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      msec < 0 || msec > 999)
    return false;
  out = TDateTime((hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + msec) / MSecsPerDay);
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime t;
  if (!TryEncodeDate(year, month, day, t)) throw EConvertError("Invalid argument to date encode");
  return t;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  TDateTime t;
  if (!TryEncodeTime(hour, minute, second, msec, t))
    throw EConvertError("Invalid argument to time encode");
  return t;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
  TDateTime d = EncodeDate(year, month, day);
  TDateTime t = EncodeTime(hour, minute, second, msec);
  return TDateTime(d.value >= 0 ? d.value + t.value : d.value - t.value);
}

void DecodeDateTime(TDateTime t, DateParts& date, TimeParts& time) {
  int64_t days, ms;
  Split(t, days, ms);
  CivilFromDays(days - kUnixDelta, date.year, date.month, date.day);
  time.hour = static_cast<int>(ms / 3600000);
  time.minute = static_cast<int>(ms / 60000 % 60);
  time.second = static_cast<int>(ms / 1000 % 60);
  time.msec = static_cast<int>(ms % 1000);
}

DateParts DecodeDate(TDateTime t) {
  DateParts d;
  TimeParts tm;
  DecodeDateTime(t, d, tm);
  return d;
}

TimeParts DecodeTime(TDateTime t) {
  DateParts d;
  TimeParts tm;
  DecodeDateTime(t, d, tm);
  return tm;
}

int DayOfWeek(TDateTime t) {
  int64_t days, ms;
  Split(t, days, ms);
  // 1899-12-30 was a Saturday (7).
  int64_t r = ((days + 6) % 7 + 7) % 7;  // 0 = Sunday
  return static_cast<int>(r) + 1;
}

int DayOfTheWeek(TDateTime t) {
  int d = DayOfWeek(t);
  return d == 1 ? 7 : d - 1;
}

TDateTime DateOf(TDateTime t) {
  int64_t days, ms;
  Split(t, days, ms);
  return TDateTime(static_cast<double>(days));
}

TDateTime TimeOf(TDateTime t) {
  int64_t days, ms;
  Split(t, days, ms);
  return TDateTime(static_cast<double>(ms) / MSecsPerDay);
}

namespace {

// Days from 1899-12-30 counted straight on (a time of day adds to its day) in the form the
// calendar reads and EncodeDateTime makes: before that day the whole days count back and the time
// of day is taken from them, so 1899-12-29 06:00 is -1.25 where the straight count is -0.75.
TDateTime FromStraightDays(double aDays) {
  const double day = std::floor(aDays);
  return TDateTime(day >= 0 ? aDays : 2 * day - aDays);
}

double StraightDays(TDateTime t) {
  if (t.value >= 0) return t.value;
  const double day = std::trunc(t.value);
  return 2 * day - t.value;
}

}  // namespace

TDateTime UnixToDateTime(int64_t seconds) {
  return FromStraightDays(UnixDateDelta + static_cast<double>(seconds) / SecsPerDay);
}

int64_t SpanToSecondsHalfEven(double days) {
  int64_t ms = static_cast<int64_t>(std::nearbyint(days * MSecsPerDay));
  int64_t q = ms / 1000, r = ms % 1000;
  if (r < 0) {
    r += 1000;
    --q;
  }
  if (r > 500 || (r == 500 && (q & 1))) ++q;
  return q;
}

int64_t DateTimeToUnix(TDateTime t) { return SpanToSecondsHalfEven(StraightDays(t) - UnixDateDelta); }

TDateTime UnixMillisToDateTime(int64_t millis) {
  return FromStraightDays(UnixDateDelta + static_cast<double>(millis) / MSecsPerDay);
}

int64_t DateTimeToUnixMillis(TDateTime t) {
  return static_cast<int64_t>(std::nearbyint((StraightDays(t) - UnixDateDelta) * MSecsPerDay));
}

// The C library re-reads TZ in tzset (mktime calls it too); its zone state is shared by every
// thread, so conversions take one lock.
namespace {
std::mutex g_zoneMutex;
// Counts the zone's re-readings, so that a conversion kept from before one is not used after it.
std::atomic<uint64_t> g_zoneReadings{0};

// Re-reads the zone only when TZ changed (tzset is costly on every call when TZ is unset).
// Called under g_zoneMutex.
void RefreshZone() {
  static bool known = false;
  static std::string lastTz;
  static bool lastSet = false;
  const char* tz = std::getenv("TZ");
  if (known && (tz != nullptr) == lastSet && (!tz || lastTz == tz)) return;
  tzset();
  g_zoneReadings.fetch_add(1, std::memory_order_release);
  known = true;
  lastSet = tz != nullptr;
  lastTz = tz ? tz : "";
}

// The C library's conversion of each instant, under the zone's lock and after the zone was read
// again for a changed TZ; false when it has no answer for one of them.
template <size_t N>
bool LibraryLocalTimes(const int64_t (&aUnixSeconds)[N], struct tm (&aOut)[N], uint64_t* aReadings = nullptr) {
  std::lock_guard lock(g_zoneMutex);
  RefreshZone();  // the zone may have been changed through TZ since the last conversion
  if (aReadings) *aReadings = g_zoneReadings.load(std::memory_order_relaxed);
  for (size_t i = 0; i < N; ++i) {
    const time_t tt = static_cast<time_t>(aUnixSeconds[i]);
    if (!localtime_r(&tt, &aOut[i])) return false;
  }
  return true;
}

LocalParts PartsOf(const struct tm& aTm) {
  LocalParts p;
  p.year = aTm.tm_year + 1900;
  p.month = aTm.tm_mon + 1;
  p.day = aTm.tm_mday;
  p.hour = aTm.tm_hour;
  p.minute = aTm.tm_min;
  p.second = aTm.tm_sec;
  p.utcOffset = static_cast<int32_t>(aTm.tm_gmtoff);
  p.dst = aTm.tm_isdst > 0;
  return p;
}

// The local calendar of an instant at a known offset, as the library's conversion reckons it.
LocalParts PartsAtOffset(int64_t aUnixSeconds, int32_t aOffset, bool aDst) {
  const int64_t local = aUnixSeconds + aOffset;
  int64_t days = local / 86400, secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  LocalParts p;
  CivilFromDays(days, p.year, p.month, p.day);
  p.hour = static_cast<int>(secs / 3600);
  p.minute = static_cast<int>(secs / 60 % 60);
  p.second = static_cast<int>(secs % 60);
  p.utcOffset = aOffset;
  p.dst = aDst;
  return p;
}

// The offsets each thread remembers: a quarter hour of UTC time (its index since 1970) whose first
// and last second the library converts with one offset, the same daylight flag, and the calendar
// that offset gives (no leap second in it). Zone offsets change on whole quarter hours of UTC in
// every zone of this century; a quarter hour in which one changes is converted by the library.
constexpr int64_t kQuarter = 900;
constexpr int64_t kRemembered = 253402300800;  // instants before the year 10000 (and after -10000)
struct TQuarterOffset {
  int64_t quarter = INT64_MIN;
  int32_t offset = 0;
  bool dst = false;
};
struct TZoneMemory {
  uint64_t readings = UINT64_MAX;  // the zone's readings it was made under
  bool tzSet = false;
  std::string tz;                  // and the TZ value
  int64_t since = 0;               // the monotonic second it was made in
  std::array<TQuarterOffset, 64> quarters{};
};
thread_local TZoneMemory tZoneMemory;

int64_t CoarseMonotonicSeconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

// The thread's memory, emptied when the zone may have changed since it was made.
TZoneMemory& ZoneMemory() {
  TZoneMemory& m = tZoneMemory;
  const char* tz = std::getenv("TZ");
  const int64_t now = CoarseMonotonicSeconds();
  if (m.readings == g_zoneReadings.load(std::memory_order_acquire) && m.tzSet == (tz != nullptr) &&
      (!tz || m.tz == tz) && now - m.since < 1)
    return m;
  {
    std::lock_guard lock(g_zoneMutex);
    RefreshZone();
    m.readings = g_zoneReadings.load(std::memory_order_relaxed);
    tz = std::getenv("TZ");  // the value the zone was read for
  }
  m.tzSet = tz != nullptr;
  m.tz = tz ? tz : "";
  m.since = now;
  m.quarters.fill(TQuarterOffset{});
  return m;
}

}  // namespace

bool LocalPartsAt(int64_t unixSeconds, LocalParts& out) {
  TZoneMemory& m = ZoneMemory();
  if (unixSeconds > -kRemembered && unixSeconds < kRemembered) {
    const int64_t quarter = unixSeconds >= 0 ? unixSeconds / kQuarter : -((-unixSeconds - 1) / kQuarter) - 1;
    TQuarterOffset& slot = m.quarters[static_cast<size_t>(quarter) % m.quarters.size()];
    if (slot.quarter == quarter) {
      out = PartsAtOffset(unixSeconds, slot.offset, slot.dst);
      return true;
    }
    // Both ends with one offset and flag, and the calendar that offset gives: the quarter is
    // remembered.
    const int64_t first = quarter * kQuarter, last = first + kQuarter - 1;
    struct tm ends[2] {};
    uint64_t readings = 0;
    if (LibraryLocalTimes({first, last}, ends, &readings) && readings == m.readings) {
      const LocalParts a = PartsOf(ends[0]), b = PartsOf(ends[1]);
      if (a.utcOffset == b.utcOffset && a.dst == b.dst && a == PartsAtOffset(first, a.utcOffset, a.dst) &&
          b == PartsAtOffset(last, a.utcOffset, a.dst)) {
        slot = TQuarterOffset{quarter, a.utcOffset, a.dst};
        out = PartsAtOffset(unixSeconds, a.utcOffset, a.dst);
        return true;
      }
    }
  }
  struct tm at[1] {};
  if (!LibraryLocalTimes({unixSeconds}, at)) return false;
  out = PartsOf(at[0]);
  return true;
}

TDateTime UnixToLocal(int64_t unixSeconds) {
  LocalParts p;
  TDateTime date, time;
  if (LocalPartsAt(unixSeconds, p) && TryEncodeDate(p.year, p.month, p.day, date) &&
      TryEncodeTime(p.hour, p.minute, p.second, 0, time))
    return TDateTime(date.value >= 0 ? date.value + time.value : date.value - time.value);
  return UnixToDateTime(unixSeconds);  // beyond the calendar of the zone: unconverted
}

int64_t LocalToUnix(TDateTime local) {
  DateParts d;
  TimeParts t;
  DecodeDateTime(local, d, t);
  struct tm tmv {};
  tmv.tm_year = d.year - 1900;
  tmv.tm_mon = d.month - 1;
  tmv.tm_mday = d.day;
  tmv.tm_hour = t.hour;
  tmv.tm_min = t.minute;
  tmv.tm_sec = t.second;
  tmv.tm_isdst = -1;
  struct tm copy = tmv;
  time_t s;
  {
    std::lock_guard lock(g_zoneMutex);
    RefreshZone();
    errno = 0;
    s = mktime(&tmv);
    if (s == static_cast<time_t>(-1) && errno != 0) s = timegm(&copy);  // no usable zone: unconverted
  }
  return static_cast<int64_t>(s);
}

int64_t LocalToUnixMillis(TDateTime local) {
  return LocalToUnix(local) * 1000 + DecodeTime(local).msec;
}

TDateTime UnixMillisToLocal(int64_t ms) {
  int64_t sec = ms >= 0 ? ms / 1000 : -((-(ms + 1)) / 1000) - 1;  // floor
  int64_t rest = ms - sec * 1000;
  TDateTime t = UnixToLocal(sec);
  return TDateTime(t.value >= 0 ? t.value + static_cast<double>(rest) / MSecsPerDay
                                : t.value - static_cast<double>(rest) / MSecsPerDay);
}

TDateTime LocalToUTC(TDateTime local) {
  TimeParts t = DecodeTime(local);
  return TDateTime(UnixToDateTime(LocalToUnix(local)).value + t.msec / MSecsPerDay);
}

TDateTime UTCToLocal(TDateTime utc) { return UnixMillisToLocal(DateTimeToUnixMillis(utc)); }

int32_t UtcOffsetAt(int64_t unixSeconds) {
  // From the same conversion that names the local time, so the two always agree.
  return static_cast<int32_t>(DateTimeToUnix(UnixToLocal(unixSeconds)) - unixSeconds);
}

TDateTime TLocalInstant::Utc() const {
  return UnixMillisToDateTime(DateTimeToUnixMillis(local) - int64_t{offset} * 1000);
}

TLocalInstant LocalInstantOf(TDateTime utc) {
  const int64_t millis = DateTimeToUnixMillis(utc);
  const int64_t seconds = millis >= 0 ? millis / 1000 : -((-(millis + 1)) / 1000) - 1;  // floor
  return TLocalInstant{UnixMillisToLocal(millis), UtcOffsetAt(seconds)};
}

int64_t SecondsBetween(TDateTime a, TDateTime b) {
  return static_cast<int64_t>(std::trunc(std::fabs(a.value - b.value) * SecsPerDay + 1e-6));
}

int64_t MilliSecondsBetween(TDateTime a, TDateTime b) {
  return static_cast<int64_t>(std::trunc(std::fabs(a.value - b.value) * MSecsPerDay + 1e-3));
}

}  // namespace plat
