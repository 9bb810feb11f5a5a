/*
 * Checks conversions between ISO 8601 text, the packed integer TTimeLog, the day count TDateTime
 * and broken-down system time. Expected packed values come from the helper Packed, which itself
 * uses Iso8601, so one test also compares the packed layout with plain arithmetic. Text is read
 * both up to its zero byte and up to a given length. The packed form accepts some dates that the
 * calendar lacks, and these surface later, when the value is converted to a day count. The last
 * test replaces the clock to make the current time predictable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "lib/orm/KorDates.h"
#include "platform/Clock.h"

using namespace kor;

namespace {
// Stores the six numbers without a calendar check, which lets the tables below expect values such
// as February 31.
TTimeLog Packed(uint32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi, uint32_t s) {
  Iso8601 t;
  t.From(y, mo, d, h, mi, s);
  return t.Value;
}
}  // namespace

TEST(KorIso8601, TextToTimeLog) {
  const TTimeLog full = Packed(2012, 5, 23, 14, 7, 9);
  const TTimeLog date = Packed(2012, 5, 23, 0, 0, 0);
  struct {
    const char* text;
    TTimeLog value;
    // Tells whether the text lacked a time part. A time that is present but out of range, such as
    // 25:00:00, leaves this false although the value holds the date alone.
    bool noTime;
  } cases[] = {
      {"2012-05-23T14:07:09", full, false},
      {"20120523T140709", full, false},
      {"2012/05/23 14:07:09", full, false},
      {"2012-05-23T14:07:09.123+02:00", full, false},
      {"2012-05-23", date, true},
      {"20120523", date, true},
      {"2012-05", Packed(2012, 5, 1, 0, 0, 0), true},
      {"2012", Packed(2012, 1, 1, 0, 0, 0), true},
      {"2012-13-01", 0, true},
      {"2012-00-01", 0, true},
      {"2012-02-31", Packed(2012, 2, 31, 0, 0, 0), true},
      {"2012-05-23 25:00:00", date, false},
      {"2012-05-23T14:61:00", date, false},
      {"2012-05-23T14:07", date, true},  // 16 bytes: no seconds, no time
      {"T14:07:09", (14 << 12) + (7 << 6) + 9, false},
      {"T140709", (14 << 12) + (7 << 6) + 9, false},
      {"201", 0, false},
      {"abcd", 0, false},
      {"2012-AB-01", 0, true},
  };
  for (auto& c : cases) {
    // Starts as the opposite of the expected flag, so a call that fails to set it is noticed.
    bool noTime = !c.noTime;
    // Length 0 makes the function measure the zero-terminated text itself.
    EXPECT_EQ(Iso8601ToTimeLog(c.text, 0, &noTime), c.value) << c.text;
    // With a value of 0 the flag is not compared.
    if (c.value != 0) {
      EXPECT_EQ(noTime, c.noTime) << c.text;
    }
    EXPECT_EQ(Iso8601TextToTimeLog(c.text), c.value) << c.text;
  }
  EXPECT_EQ(Iso8601ToTimeLog(nullptr), 0);
  EXPECT_EQ(Iso8601TextToTimeLog(""), 0);
}

TEST(KorIso8601, ReadsStopAtTheGivenLength) {
  // The text continues past the given length with bytes that would make a different value.
  const char* text = "2012-05-23T14:07:09";
  EXPECT_EQ(Iso8601ToTimeLog(text, 10), Packed(2012, 5, 23, 0, 0, 0));
  // Seven bytes end after the month, and the day then defaults to 1.
  EXPECT_EQ(Iso8601ToTimeLog(text, 7), Packed(2012, 5, 1, 0, 0, 0));
  EXPECT_EQ(Iso8601ToTimeLog(text, 17), Packed(2012, 5, 23, 0, 0, 0));  // seconds cut off
  // Eight bytes cut the seconds to one digit. There is no date to fall back on, so the result is
  // 0.
  EXPECT_EQ(Iso8601ToTimeLog("T14:07:0912", 8), 0);
  // A buffer with no zero byte after it: ASan sees any read past the length.
  std::string s = "20120523T140709";
  std::unique_ptr<char[]> exact(new char[s.size()]);
  std::memcpy(exact.get(), s.data(), s.size());
  // The results are ignored here; the loop is about which bytes get read at each length, including
  // cuts inside a number.
  for (size_t len = 1; len <= s.size(); ++len) {
    Iso8601ToTimeLog(exact.get(), len);
    Iso8601ToDateTimeBuffer(exact.get(), len);
  }
  EXPECT_EQ(Iso8601ToTimeLog(exact.get(), s.size()), Packed(2012, 5, 23, 14, 7, 9));
  EXPECT_EQ(Iso8601ToDateTimeBuffer(exact.get(), 14).Days(), Iso8601ToDateTime("20120523").Days());
}

TEST(KorIso8601, TextToDateTime) {
  struct {
    const char* text;
    // Days since 1899-12-30, with the time as a fraction: 0.5 is noon and 0.25 is six o'clock.
    // Rejected text also gives 0, so the result alone cannot tell it from that first day.
    double value;
  } cases[] = {
      {"1899-12-30", 0},
      {"1899-12-31", 1},
      {"2000-01-01T12:00:00", 36526.5},
      {"2000-01-01 06:00:00", 36526.25},
      {"2012-02-31", 0},
      {"2013-02-29", 41334},  // accepted: March 1st, 2013
      {"2012-05-23 14:07", 41052},
      {"2012-05-23T25:00:00", 41052},
      {"2012-13-01", 0},
      {"3001-03-01", 0},
      {"0000-01-01", 0},
      {"0001-01-01", -693593},
      {"T12:00:00", 0.5},
      {"T25:00:00", 0},
      {"2000", 36526},
      {"200001", 36526},
  };
  for (auto& c : cases) EXPECT_DOUBLE_EQ(Iso8601ToDateTime(c.text).Days(), c.value) << c.text;
  // Starts at 5 so that the reset to 0 on null text is visible.
  TDateTime r(5);
  Iso8601ToDateTimeVar(nullptr, 0, r);
  EXPECT_EQ(r.Days(), 0);
}

TEST(KorIso8601, Writers) {
  EXPECT_EQ(DateTimeToIso8601(TDateTime(0)), "");
  EXPECT_EQ(DateTimeToIso8601(TDateTime(std::nan(""))), "");
  EXPECT_EQ(DateTimeToIso8601(TDateTime(36526.5)), "2000-01-01T12:00:00");
  EXPECT_EQ(DateTimeToIso8601(TDateTime(36526.5), ' '), "2000-01-01 12:00:00");
  // The value decides which parts are written: no whole days gives the time alone, and no
  // fraction, as in the next line, the date alone.
  EXPECT_EQ(DateTimeToIso8601(TDateTime(0.5)), "T12:00:00");
  EXPECT_EQ(DateTimeToIso8601(TDateTime(36526)), "2000-01-01");
  EXPECT_EQ(DateOnlyToIso8601(TDateTime(36526.75), false), "20000101");
  EXPECT_EQ(TimeOnlyToIso8601(TDateTime(36526.75), false), "T180000");
  EXPECT_EQ(DateAndTimeToIso8601(TDateTime(36526.75), false), "20000101T180000");
  // Milliseconds are dropped, not rounded up to the next second.
  EXPECT_EQ(DateAndTimeToIso8601(TDateTime(36526.5 + 999.0 / 86400000)), "2000-01-01T12:00:00");

  char buf[8];
  FourDigitsToBuffer(7, buf);
  EXPECT_EQ(std::string(buf, 4), "0007");
  char out[24];
  EXPECT_EQ(std::string(out, WriteIso8601Date(out, true, 2012, 5, 3)), "2012-05-03");
  // The given character takes the place of the leading T, even in the form without separators.
  EXPECT_EQ(std::string(out, WriteIso8601Time(out, false, ' ', 1, 2, 3)), " 010203");
}

TEST(KorIso8601, PackedValues) {
  Iso8601 t;
  t.From("2012-05-23T14:07:09");
  EXPECT_EQ(t.Value, Packed(2012, 5, 23, 14, 7, 9));
  // Month and day are stored counted from zero, so 5 becomes 4 and 23 becomes 22. From the top the
  // fields are year, 4 bits of month, 5 of day, 5 of hour, 6 of minutes and 6 of seconds, so
  // comparing two valid values as integers orders them by time.
  EXPECT_EQ(t.Value, ((((((2012ll * 16 + 4) * 32 + 22) * 32) + 14) << 12) + (7 << 6) + 9));
  EXPECT_EQ(t.Text(true), "2012-05-23T14:07:09");
  EXPECT_EQ(t.Text(false), "20120523T140709");
  char buf[24];
  EXPECT_EQ(t.Text(buf, true, ' '), 19);
  EXPECT_EQ(std::string(buf, 19), "2012-05-23 14:07:09");

  Iso8601 d;
  d.From("20120523", 8);
  // With all time bits zero the date is written alone, so midnight and a missing time look the
  // same in this form.
  EXPECT_EQ(d.Text(true), "2012-05-23");
  Iso8601 tm;
  tm.From("T14:07:09");
  EXPECT_EQ(tm.Value, (14 << 12) + (7 << 6) + 9);
  EXPECT_EQ(tm.Text(true), "T14:07:09");
  Iso8601 none;
  EXPECT_EQ(none.Text(true), "");
  EXPECT_EQ(none.Text(buf, true), 0);
  EXPECT_EQ(none.ToDateTime().Days(), 0);

  // DOS file date of 2010-01-02 03:04:06.
  int32_t dos = ((2010 - 1980) << 25) | (1 << 21) | (2 << 16) | (3 << 11) | (4 << 5) | (6 / 2);
  Iso8601 f;
  // The DOS format counts years from 1980 and seconds in steps of two, so 6 is stored as 3 and has
  // to be doubled again.
  f.From(dos);
  EXPECT_EQ(f.Value, Packed(2010, 1, 2, 3, 4, 6));

  Iso8601 fromDt;
  fromDt.From(TDateTime(36526.75));
  EXPECT_EQ(fromDt.Value, Packed(2000, 1, 1, 18, 0, 0));
  // The second argument keeps the date and drops the time, here 18:00.
  fromDt.From(TDateTime(36526.75), true);
  EXPECT_EQ(fromDt.Value, Packed(2000, 1, 1, 0, 0, 0));
  EXPECT_DOUBLE_EQ(t.ToDateTime().Days(), Iso8601ToDateTime("2012-05-23T14:07:09").Days());
  EXPECT_DOUBLE_EQ(t.ToDate().Days(), 41052);
  EXPECT_DOUBLE_EQ(tm.ToTime().Days(), (14 * 3600 + 7 * 60 + 9) / 86400.0);

  TSystemTime st;
  // Both fields get values other than 0 beforehand to show what Expand does with them: the day of
  // the week is cleared and the milliseconds are left alone.
  st.wMilliseconds = 123;
  st.wDayOfWeek = 4;
  t.Expand(st);
  EXPECT_EQ(st.wYear, 2012);
  EXPECT_EQ(st.wMonth, 5);
  EXPECT_EQ(st.wDay, 23);
  EXPECT_EQ(st.wHour, 14);
  EXPECT_EQ(st.wSecond, 9);
  EXPECT_EQ(st.wDayOfWeek, 0);
  EXPECT_EQ(st.wMilliseconds, 123);

  // Dates that the packed form accepts but the calendar does not exist raise the conversion error.
  Iso8601 feb31;
  feb31.From("2012-02-31");
  EXPECT_THROW(feb31.ToDate(), plat::EConvertError);
  EXPECT_THROW(tm.ToDateTime(), plat::EConvertError);  // year 0: a time-only value
  Iso8601 badHour;
  // Five bits hold hours up to 31, so 25 is stored unchanged and is refused when ToTime converts
  // it.
  badHour.From(2012, 1, 1, 25, 0, 0);
  EXPECT_THROW(badHour.ToTime(), plat::EConvertError);
}

TEST(KorIso8601, Now) {
  plat::ManualClock clock;
  // The 800 milliseconds have no place in the text or the packed value and are dropped.
  clock.SetLocal(plat::EncodeDateTime(2021, 3, 4, 5, 6, 7, 800));
  // Declared after the clock it refers to, so it is destroyed first and the clock outlives its
  // use.
  plat::ScopedClock scoped(clock);
  EXPECT_EQ(NowToIso8601(), "2021-03-04T05:06:07");
  EXPECT_EQ(NowToIso8601(false, ' '), "20210304 050607");
  Iso8601 t;
  t.FromNow();
  EXPECT_EQ(t.Value, Packed(2021, 3, 4, 5, 6, 7));
}
