#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Format.h"
#include "testsupport/TestSupport.h"

using namespace plat;

TEST(DateTime, EncodeDecodeTable) {
  struct Case {
    int y, m, d, h, n, s, ms;
    double value;
  } cases[] = {
      {1899, 12, 30, 0, 0, 0, 0, 0.0},
      {1970, 1, 1, 0, 0, 0, 0, 25569.0},
      {2000, 2, 29, 12, 0, 0, 0, 36585.5},
      {1899, 12, 29, 6, 0, 0, 0, -1.25},  // before the epoch the fraction is a positive time
      {1, 1, 1, 0, 0, 0, 0, -693593.0},
      {9999, 12, 31, 23, 59, 59, 999, 2958465.99999998843},
  };
  for (const auto& c : cases) {
    TDateTime t = EncodeDateTime(c.y, c.m, c.d, c.h, c.n, c.s, c.ms);
    EXPECT_NEAR(t.value, c.value, 1e-9) << c.y << "-" << c.m << "-" << c.d;
    DateParts d;
    TimeParts tm;
    DecodeDateTime(TDateTime(c.value), d, tm);
    EXPECT_EQ(d.year, c.y);
    EXPECT_EQ(d.month, c.m);
    EXPECT_EQ(d.day, c.d);
    EXPECT_EQ(tm.hour, c.h);
    EXPECT_EQ(tm.minute, c.n);
    EXPECT_EQ(tm.second, c.s);
    EXPECT_EQ(tm.msec, c.ms);
  }
}

TEST(DateTime, InvalidDatesAreRefused) {
  TDateTime t;
  EXPECT_FALSE(TryEncodeDate(2023, 2, 29, t));
  EXPECT_FALSE(TryEncodeDate(0, 1, 1, t));
  EXPECT_FALSE(TryEncodeDate(2023, 13, 1, t));
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, t));
  EXPECT_THROW(EncodeDate(1900, 2, 29), EConvertError);  // 1900 was not a leap year
  EXPECT_TRUE(TryEncodeDate(2000, 2, 29, t));
}

TEST(DateTime, TimeRoundingCarriesIntoTheNextDay) {
  // 0.4 ms before midnight rounds to midnight of the next day, not to "24:00".
  TDateTime t(36585.0 + 1.0 - 0.4 / MSecsPerDay);
  DateParts d = DecodeDate(t);
  TimeParts tm = DecodeTime(t);
  EXPECT_EQ(d.day, 1);
  EXPECT_EQ(d.month, 3);
  EXPECT_EQ(tm.hour, 0);
  EXPECT_EQ(tm.msec, 0);
}

TEST(DateTime, DayOfWeek) {
  EXPECT_EQ(DayOfWeek(EncodeDate(1899, 12, 30)), 7);  // Saturday
  EXPECT_EQ(DayOfWeek(EncodeDate(2026, 12, 13)), 1);  // Sunday
  EXPECT_EQ(DayOfWeek(EncodeDate(1899, 12, 24)), 1);  // before the epoch too
  EXPECT_EQ(DayOfTheWeek(EncodeDate(2026, 12, 14)), 1);  // ISO Monday
}

TEST(DateTime, UnixConversions) {
  EXPECT_EQ(DateTimeToUnix(EncodeDateTime(2001, 9, 9, 1, 46, 40, 0)), 1000000000);
  EXPECT_EQ(UnixToDateTime(0).value, 25569.0);
  EXPECT_EQ(DateTimeToUnixMillis(UnixMillisToDateTime(-1234567)), -1234567);
  EXPECT_EQ(DateTimeToUnixMillis(UnixMillisToDateTime(1700000000123)), 1700000000123);
  // Before 1899-12-30 the calendar's form: the whole days count back and the time of day is taken
  // from them (1899-12-29 06:00 is -1.25), as EncodeDateTime makes it and the calendar reads it.
  struct Case {
    int year, month, day, hour, minute, second;
  };
  for (const Case& c : {Case{1899, 12, 29, 6, 0, 0}, Case{1899, 12, 30, 6, 0, 0}, Case{1600, 6, 15, 10, 0, 0},
                        Case{1, 1, 1, 23, 59, 59}, Case{5000, 6, 15, 10, 0, 0}}) {
    SCOPED_TRACE(c.year);
    const TDateTime encoded = EncodeDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second, 0);
    struct tm t {};
    t.tm_year = c.year - 1900, t.tm_mon = c.month - 1, t.tm_mday = c.day;
    t.tm_hour = c.hour, t.tm_min = c.minute, t.tm_sec = c.second;
    const int64_t seconds = timegm(&t);
    EXPECT_NEAR(UnixToDateTime(seconds).value, encoded.value, 0.5 / MSecsPerDay);
    EXPECT_EQ(DateTimeToUnix(encoded), seconds);
    EXPECT_EQ(DateTimeToUnixMillis(UnixMillisToDateTime(seconds * 1000 + 250)), seconds * 1000 + 250);
    DateParts date;
    TimeParts time;
    DecodeDateTime(UnixMillisToDateTime(seconds * 1000), date, time);
    EXPECT_EQ(date.year * 10000 + date.month * 100 + date.day, c.year * 10000 + c.month * 100 + c.day);
    EXPECT_EQ(time.hour * 3600 + time.minute * 60 + time.second, c.hour * 3600 + c.minute * 60 + c.second);
  }
}

TEST(DateTime, LocalTimeFollowsTheTimeZone) {
  qmtest::ScopedEnv tz("TZ", "Europe/Paris");
  tzset();
  // 2026-07-01 10:00 UTC is 12:00 in Paris (summer time), 2026-01-01 10:00 UTC is 11:00.
  TDateTime summer = UnixToLocal(DateTimeToUnix(EncodeDateTime(2026, 7, 1, 10, 0, 0, 0)));
  EXPECT_EQ(DecodeTime(summer).hour, 12);
  TDateTime winter = UTCToLocal(EncodeDateTime(2026, 1, 1, 10, 0, 0, 250));
  EXPECT_EQ(DecodeTime(winter).hour, 11);
  EXPECT_EQ(DecodeTime(winter).msec, 250);
  EXPECT_NEAR(LocalToUTC(winter).value, EncodeDateTime(2026, 1, 1, 10, 0, 0, 250).value, 1e-9);
  // The same second again after the zone changed: converted in the new zone, not the last answer.
  const int64_t second = DateTimeToUnix(EncodeDateTime(2026, 7, 1, 10, 0, 0, 0));
  setenv("TZ", "Asia/Tokyo", 1);
  EXPECT_EQ(DecodeTime(UnixToLocal(second)).hour, 19);
  setenv("TZ", "Europe/Paris", 1);
  EXPECT_EQ(DecodeTime(UnixToLocal(second)).hour, 12);
  EXPECT_EQ(DecodeTime(UnixToLocal(second)).hour, 12);
  unsetenv("TZ");
  tzset();
}

// One reading of the clock names its instant as local time with the zone's offset: in the hour
// that repeats in autumn the same local time comes twice with two offsets, and the pair gives UTC
// back to the millisecond; across the hour skipped in spring the local clock jumps, the instant
// does not.
TEST(Clock, AnInstantKeepsItsOffsetAcrossBothDaylightSavingChanges) {
  qmtest::ScopedTimeZone tz("Europe/Berlin");
  ManualClock clock;
  ScopedClock use(clock);
  struct Case {
    TDateTime utc;
    const char* local;
    int32_t offset;
  } cases[] = {
      {EncodeDateTime(2026, 10, 25, 0, 30, 0, 250), "2026-10-25 02:30:00.250", 7200},
      {EncodeDateTime(2026, 10, 25, 1, 30, 0, 250), "2026-10-25 02:30:00.250", 3600},
      {EncodeDateTime(2026, 3, 29, 0, 59, 59, 0), "2026-03-29 01:59:59.000", 3600},
      {EncodeDateTime(2026, 3, 29, 1, 0, 0, 0), "2026-03-29 03:00:00.000", 7200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    clock.SetUnixMicros(DateTimeToUnixMillis(c.utc) * 1000);
    for (const TLocalInstant& at : {NowInstant(), LocalInstantOf(c.utc)}) {
      EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", at.local), c.local);
      EXPECT_EQ(at.offset, c.offset);
      EXPECT_EQ(DateTimeToUnixMillis(at.Utc()), DateTimeToUnixMillis(c.utc));
    }
    EXPECT_EQ(UtcOffsetAt(DateTimeToUnix(c.utc)), c.offset);
  }
}

TEST(Clock, ManualClockDrivesNowTicksAndSleep) {
  qmtest::ScopedEnv tz("TZ", "UTC");
  tzset();
  ManualClock clock;
  ScopedClock use(clock);
  clock.SetLocal(EncodeDateTime(2026, 12, 12, 23, 59, 59, 0));
  uint64_t ticks = GetTickCount64();
  Sleep(1500);  // advances instead of waiting
  EXPECT_EQ(GetTickCount64() - ticks, 1500u);
  DateParts d = DecodeDate(Now());
  EXPECT_EQ(d.day, 13);
  EXPECT_EQ(DecodeTime(Now()).msec, 500);
  EXPECT_EQ(UnixTime(), DateTimeToUnix(EncodeDateTime(2026, 12, 13, 0, 0, 0, 0)));
}

// A record's later moment is named so that names run forward: where the wall clock did not step, or
// stepped forward, it is the wall clock's instant with its offset (also across the autumn change,
// where the local time goes back and the instant does not); where it went back since the record's
// last moment (by a minute, an hour, a day, across midnight), it is that name plus the time that
// passed; a step back within the tolerance never names it before the last one.
TEST(Clock, ARecordsNextMomentIsNamedForwardFromItsLastWhenTheWallClockWentBack) {
  qmtest::ScopedTimeZone tz("Europe/Berlin");
  ManualClock clock;
  ScopedClock use(clock);
  struct Case {
    const char* what;
    TDateTime startUtc;
    double passed, step;  // seconds: both clocks move, then the wall clock alone
    const char* named;    // local time of the later moment
    int32_t offset;
  } cases[] = {
      {"no step", EncodeDateTime(2026, 12, 15, 9, 20, 0, 0), 60, 0, "2026-12-15 10:21:00.000", 3600},
      {"forward an hour", EncodeDateTime(2026, 12, 15, 9, 20, 0, 0), 60, 3600, "2026-12-15 11:21:00.000", 3600},
      {"back a minute", EncodeDateTime(2026, 12, 15, 9, 20, 0, 0), 54, -60, "2026-12-15 10:20:54.000", 3600},
      {"back 25 minutes", EncodeDateTime(2026, 12, 15, 9, 20, 0, 0), 60, -1500, "2026-12-15 10:21:00.000", 3600},
      {"back an hour", EncodeDateTime(2026, 12, 15, 9, 20, 0, 0), 2, -3600, "2026-12-15 10:20:02.000", 3600},
      {"back a day", EncodeDateTime(2026, 12, 15, 9, 20, 0, 0), 90, -86400, "2026-12-15 10:21:30.000", 3600},
      {"back across midnight", EncodeDateTime(2026, 12, 15, 23, 9, 48, 0), 6, -1800, "2026-12-16 00:09:54.000", 3600},
      {"back half a second", EncodeDateTime(2026, 12, 15, 9, 20, 0, 0), 0.2, -0.5, "2026-12-15 10:20:00.000", 3600},
      {"the autumn change", EncodeDateTime(2026, 10, 25, 0, 59, 48, 0), 22, 0, "2026-10-25 02:00:10.000", 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock.SetUnixMicros(DateTimeToUnixMillis(c.startUtc) * 1000);
    TTimeline record;
    const TMoment start = record.Begin();
    clock.Advance(std::chrono::nanoseconds(static_cast<int64_t>(c.passed * 1e9)));
    clock.SetUnixMicros(clock.UnixMicros() + static_cast<int64_t>(c.step * 1e6));
    const TMoment later = record.Next();
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", later.Local()), c.named);
    EXPECT_EQ(later.Offset(), c.offset);
    EXPECT_EQ(later.Tick(), TTick::Now());
    EXPECT_GE(later.UnixMillis(), start.UnixMillis());
    EXPECT_EQ(record.Last(), later);
  }
}

// The next record of a subject begins by the wall clock, only never before the last moment of the
// record before it: two days after a record that ended while the clock ran an hour fast, with the
// clock set right between, the new record's names are the wall clock's (before, a record named after
// an older one ran the hour fast); under a clock slewed back by 2 s every 3 s, rows raised 10 s
// apart no longer overlap; a record known only by its stored name goes on by the wall clock, never
// before that name.
TEST(Clock, ARecordBeginsByTheWallClockNeverBeforeTheSubjectsRecordBeforeIt) {
  qmtest::ScopedTimeZone tz("UTC");
  ManualClock clock;
  ScopedClock use(clock);
  const auto at = [](int64_t seconds) {
    return DateTimeToUnixMillis(EncodeDateTime(2026, 12, 15, 0, 0, 0, 0)) * 1000 + seconds * 1'000'000;
  };
  const auto text = [](const TMoment& m) { return FormatDateTime("dd hh:nn:ss", m.Local()); };

  // Days later, the clock set right between the two records.
  clock.SetUnixMicros(at(15 * 3600));  // an hour fast
  TTimeline subject;
  subject.Begin();
  clock.Advance(std::chrono::seconds(9));
  EXPECT_EQ(text(subject.Next()), "15 15:00:09");
  clock.Advance(std::chrono::hours(48));
  clock.SetUnixMicros(clock.UnixMicros() - 3'600'000'000LL);
  EXPECT_EQ(text(subject.Begin()), "17 14:00:09");
  clock.Advance(std::chrono::seconds(9));
  EXPECT_EQ(text(subject.Next()), "17 14:00:18");

  // A slewed clock: every 3 s of real time it goes back 2 s.
  clock.SetUnixMicros(at(5 * 3600 + 26 * 60 + 11));
  int second = 0;
  const auto slew = [&](int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock.Advance(std::chrono::seconds(1));
      if (second++ % 3 == 0) clock.SetUnixMicros(clock.UnixMicros() - 2'000'000);
    }
  };
  TTimeline cell;
  const TMoment firstStart = cell.Begin();
  slew(4);
  const TMoment firstEnd = cell.Next();
  slew(6);
  const TMoment secondStart = cell.Begin();
  slew(4);
  const TMoment secondEnd = cell.Next();
  EXPECT_GE(firstEnd.UnixMillis(), firstStart.UnixMillis());
  EXPECT_GE(secondStart.UnixMillis(), firstEnd.UnixMillis()) << text(firstEnd) << " " << text(secondStart);
  EXPECT_GE(secondEnd.UnixMillis(), secondStart.UnixMillis());

  // A moment read before the record's last one is named as that one.
  TTimeline late;
  const TMoment read = TMoment::Now();
  clock.Advance(std::chrono::seconds(2));
  const TMoment last = late.Begin();
  EXPECT_EQ(late.Next(read), last);

  // Known by its stored name alone: never named before it, and on from there.
  clock.SetUnixMicros(at(10 * 3600));
  TTimeline stored = TTimeline::After(LocalInstantOf(EncodeDateTime(2026, 12, 15, 11, 0, 0, 0)));
  EXPECT_EQ(text(stored.Next()), "15 11:00:00");
  clock.Advance(std::chrono::hours(2));
  EXPECT_EQ(text(stored.Next()), "15 13:00:00");
  clock.SetUnixMicros(at(9 * 3600));
  EXPECT_EQ(text(TTimeline::After(LocalInstantOf(EncodeDateTime(2026, 12, 15, 8, 0, 0, 0))).Next()), "15 09:00:00");
  // A later name known by itself (a file's last data set, a close's time): never before the last.
  TTimeline left = TTimeline::After(LocalInstantOf(EncodeDateTime(2026, 12, 15, 11, 0, 0, 0)));
  const auto name = [&](int h, int m) { return left.Next(LocalInstantOf(EncodeDateTime(2026, 12, 15, h, m, 0, 0))); };
  EXPECT_EQ(FormatDateTime("hh:nn", name(10, 30).local), "11:00");
  EXPECT_EQ(FormatDateTime("hh:nn", name(12, 0).local), "12:00");
  EXPECT_EQ(FormatDateTime("hh:nn", name(11, 30).local), "12:00");
}

namespace {

// The C library's conversion, the reference of LocalPartsAt.
LocalParts LibraryParts(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm v {};
  EXPECT_NE(localtime_r(&t, &v), nullptr) << unixSeconds;
  LocalParts p;
  p.year = v.tm_year + 1900;
  p.month = v.tm_mon + 1;
  p.day = v.tm_mday;
  p.hour = v.tm_hour;
  p.minute = v.tm_min;
  p.second = v.tm_sec;
  p.utcOffset = static_cast<int32_t>(v.tm_gmtoff);
  p.dst = v.tm_isdst > 0;
  return p;
}

std::string Text(const LocalParts& p) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %+d%s", p.year, p.month, p.day, p.hour, p.minute,
                p.second, static_cast<int>(p.utcOffset), p.dst ? " dst" : "");
  return text;
}

// Every instant from aFrom to aTo at which the zone's offset or daylight flag changes (found every
// six hours, then to the second), and every leap second the zone counts.
std::vector<int64_t> Changes(int64_t aFrom, int64_t aTo) {
  std::vector<int64_t> at;
  auto kind = [](int64_t t) {
    const LocalParts p = LibraryParts(t);
    return std::pair(p.utcOffset, p.dst);
  };
  for (int64_t t = aFrom; t < aTo; t += 6 * 3600) {
    if (kind(t) == kind(t + 6 * 3600)) continue;
    int64_t lo = t, hi = t + 6 * 3600;  // kind(lo) differs from kind(hi)
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      (kind(mid) == kind(lo) ? lo : hi) = mid;
    }
    at.push_back(hi);
  }
  // Leap seconds come at the end of June or December (1972 to 2016), 23:59:60 of UTC.
  for (int year = 1972; year <= 2016; ++year)
    for (int month : {6, 12}) {
      const int64_t end = DateTimeToUnix(EncodeDate(year, month, month == 6 ? 30 : 31)) + 86400;
      for (int64_t s = end - 5; s < end + 40; ++s)
        if (LibraryParts(s).second == 60) at.push_back(s);
    }
  return at;
}

}  // namespace

// LocalPartsAt remembers a quarter hour's offset; each answer, remembered or not, is the C
// library's, field for field: in zones with summer time in either hemisphere, offsets of 30 and 45
// minutes (one with a summer time of 30 minutes), a zone whose offsets before 1940 were not whole
// quarter hours, a POSIX zone text and a zone that counts leap seconds; at every change of offset
// from 1900 to 2040 (the second before it, at it and after it, after the quarter hour around it
// was converted) and at seeded instants from 1850 to 2100, each converted twice.
TEST(DateTime, RememberedLocalTimeIsTheLibrarys) {
  const char* const zones[] = {"Europe/Paris",      "America/New_York", "Australia/Sydney", "America/Santiago",
                               "Asia/Kolkata",      "Asia/Kathmandu",   "Australia/Eucla",  "Australia/Lord_Howe",
                               "America/St_Johns",  "Pacific/Chatham",  "Asia/Tehran",      "Europe/Amsterdam",
                               "Africa/Casablanca", "EST5EDT,M3.2.0,M11.1.0", "right/Europe/London"};
  const int64_t from1900 = DateTimeToUnix(EncodeDate(1900, 1, 1)), to2040 = DateTimeToUnix(EncodeDate(2040, 1, 1));
  std::mt19937_64 random(125);
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    qmtest::ScopedTimeZone tz(zone);
    auto check = [&](int64_t t) {
      const LocalParts want = LibraryParts(t);
      for (int twice = 0; twice < 2; ++twice) {
        LocalParts got;
        ASSERT_TRUE(LocalPartsAt(t, got)) << t;
        ASSERT_EQ(Text(got), Text(want)) << t;
      }
    };
    const std::vector<int64_t> changes = Changes(from1900, to2040);
      EXPECT_GE(changes.size(), 2u);
    for (const int64_t change : changes) {
      for (int64_t around : {change - 900, change - 901, change + 899, change + 900}) check(around);
      for (int64_t t : {change - 1, change, change + 1}) check(t);
    }
    const int64_t from1850 = DateTimeToUnix(EncodeDate(1850, 1, 1)), to2100 = DateTimeToUnix(EncodeDate(2100, 1, 1));
    for (int i = 0; i < 20000; ++i) check(from1850 + static_cast<int64_t>(random() % (to2100 - from1850)));
  }
}

// A run of instants converted in one zone and then, TZ changed, in another: the second zone's
// answers at once, none remembered from the first.
TEST(DateTime, RememberedLocalTimeFollowsAChangeOfTimeZone) {
  const int64_t start = DateTimeToUnix(EncodeDateTime(2026, 7, 1, 10, 0, 0, 0));
  qmtest::ScopedEnv tz("TZ", "Europe/Paris");
  for (const char* zone : {"Europe/Paris", "Asia/Kathmandu", "Europe/Paris"}) {
    setenv("TZ", zone, 1);
    for (int64_t t = start; t < start + 4 * 3600; t += 600) {
      LocalParts got;
      ASSERT_TRUE(LocalPartsAt(t, got));
      tzset();
      EXPECT_EQ(Text(got), Text(LibraryParts(t))) << zone;
    }
  }
}
