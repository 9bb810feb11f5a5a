#pragma once
// TDateTime: days since 1899-12-30 00:00 as a double, the date-time value that every stored and
// exchanged time of the program uses. The whole part counts days, the fraction is the time of day.
// For values before 1899-12-30 the fraction is read as a positive time of that day (-1.25 is
// 1899-12-29 06:00), as the original date-time arithmetic does.

#include <compare>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace plat {

class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TDateTime {
  double value = 0.0;

  constexpr TDateTime() = default;
  constexpr explicit TDateTime(double days) : value(days) {}

  constexpr double Days() const { return value; }
  friend constexpr auto operator<=>(TDateTime, TDateTime) = default;
  friend constexpr TDateTime operator+(TDateTime t, double days) { return TDateTime(t.value + days); }
  friend constexpr TDateTime operator-(TDateTime t, double days) { return TDateTime(t.value - days); }
  friend constexpr double operator-(TDateTime a, TDateTime b) { return a.value - b.value; }
  constexpr TDateTime& operator+=(double days) { value += days; return *this; }
  constexpr TDateTime& operator-=(double days) { value -= days; return *this; }
};

inline constexpr double HoursPerDay = 24;
inline constexpr double MinsPerDay = 24 * 60;
inline constexpr double SecsPerDay = 24 * 60 * 60;
inline constexpr double MSecsPerDay = SecsPerDay * 1000;
inline constexpr int64_t MSecsPerDayInt = 86400000;
inline constexpr double UnixDateDelta = 25569.0;  // 1970-01-01 as a TDateTime
inline constexpr double OneHour = 1.0 / HoursPerDay;
inline constexpr double OneMinute = 1.0 / MinsPerDay;
inline constexpr double OneSecond = 1.0 / SecsPerDay;
inline constexpr double OneMillisecond = 1.0 / MSecsPerDay;

struct DateParts {
  int year = 0, month = 0, day = 0;
};
struct TimeParts {
  int hour = 0, minute = 0, second = 0, msec = 0;
};

bool IsLeapYear(int year);
int DaysInAMonth(int year, int month);

bool TryEncodeDate(int year, int month, int day, TDateTime& out);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out);
// Throw EConvertError for values out of range (years 1 to 9999).
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec);

// The time of day is taken to the nearest millisecond (halves to even); a value that rounds up to
// midnight belongs to the next day.
void DecodeDateTime(TDateTime t, DateParts& date, TimeParts& time);
DateParts DecodeDate(TDateTime t);
TimeParts DecodeTime(TDateTime t);
// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime t);
// ISO weekday: 1 = Monday ... 7 = Sunday.
int DayOfTheWeek(TDateTime t);
TDateTime DateOf(TDateTime t);
TDateTime TimeOf(TDateTime t);

// Calendar conversions without time zones: seconds since 1970-01-01 00:00 of the same calendar.
TDateTime UnixToDateTime(int64_t seconds);
int64_t DateTimeToUnix(TDateTime t);  // to the nearest second, halves to even
TDateTime UnixMillisToDateTime(int64_t millis);
int64_t DateTimeToUnixMillis(TDateTime t);

// Whole seconds of a span of days, to the nearest second with halves to even. The span is first
// taken to the millisecond, so that a value meant as "n and a half seconds" is a half whatever
// the binary rounding of the days.
int64_t SpanToSecondsHalfEven(double days);

// The local time of the process time zone (TZ) at an instant, field for field as the C library's
// localtime_r gives it: the calendar (second 60 in a zone that counts leap seconds), the offset
// from UTC in seconds east, and whether it is daylight time. False where the library has no
// answer. Each thread remembers the offset of the quarter hours it converted (when the zone keeps
// one offset through the whole quarter), so a run of instants costs the library's conversion once
// per quarter hour: the remembered offsets are dropped when TZ changes and after a second, so a
// zone file that the library read again (it does when TZ is unset and mktime or tzset runs) is
// followed within a second. Any thread; takes the zone's lock only for the library's conversion.
struct LocalParts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t utcOffset = 0;
  bool dst = false;
  friend bool operator==(const LocalParts&, const LocalParts&) = default;
};
bool LocalPartsAt(int64_t unixSeconds, LocalParts& out);

// Local time of the process time zone (TZ) through the C library.
TDateTime UnixToLocal(int64_t unixSeconds);
int64_t LocalToUnix(TDateTime local);
// The same with milliseconds.
TDateTime UnixMillisToLocal(int64_t millis);
int64_t LocalToUnixMillis(TDateTime local);
// These two guess the offset of a local time: in the hour repeated when daylight saving ends a
// local time names two instants, and one in the hour skipped when it starts names none. Where the
// instant is known, keep it (TLocalInstant) rather than convert its local time back.
TDateTime LocalToUTC(TDateTime local);
TDateTime UTCToLocal(TDateTime utc);

// The offset of the process time zone from UTC at an instant, in seconds east (local = UTC +
// offset); 0 beyond the calendar of the zone.
int32_t UtcOffsetAt(int64_t unixSeconds);

// A moment as the wall clock named it: its local time and the zone's offset at it. The pair names
// one instant also in the hour that repeats when daylight saving ends, where the local time alone
// names two; UTC follows from it without a guess.
struct TLocalInstant {
  TDateTime local;
  int32_t offset = 0;  // seconds east of UTC
  TDateTime Utc() const;  // to the millisecond
};
// The local time and offset of a UTC date-time.
TLocalInstant LocalInstantOf(TDateTime utc);

// Days, hours, ... between two values, as whole numbers (truncated towards zero).
int64_t SecondsBetween(TDateTime a, TDateTime b);
int64_t MilliSecondsBetween(TDateTime a, TDateTime b);

}  // namespace plat

using plat::TDateTime;
