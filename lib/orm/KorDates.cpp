/*
 * Converts dates and times between ISO 8601 text, TDateTime day counts and TTimeLog, an integer
 * with the date and time fields packed into bits. Both text parsers split their input with
 * ReadDate and ReadTime, then either pack the fields or count days. The writers fill a buffer
 * supplied by the caller and return the position after the last character, without a terminating
 * zero. Iso8601 wraps the packed value and unpacks it through Expand before converting it further.
 * A value of 0 stands for no date in both forms, and DateTimeToIso8601 and Iso8601::Text turn it
 * into empty text.
 */
#include "lib/orm/KorDates.h"

#include <cmath>
#include <cstring>

#include "lib/orm/KorText.h"
#include "platform/Clock.h"

namespace kor {
namespace {

using U8P = const uint8_t*;

inline bool DateIsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
// Two bytes read as a number without checking that they are digits: a non-digit gives a value that
// fails the range tests that follow.
inline uint32_t Two(U8P q) { return (q[0] - 48u) * 10u + (q[1] - 48u); }
inline bool IsDateSep(uint8_t c) { return c == '-' || c == '/'; }

struct TimeFields {
  uint32_t h = 0, m = 0, s = 0;
};

// hhmmss or hh:mm:ss at p, within end. False when a field is missing or out of range.
bool ReadTime(U8P p, U8P end, TimeFields& t) {
  if (end - p < 2) return false;
  t.h = Two(p);
  if (t.h > 23) return false;
  p += 2;
  // Each colon is optional by itself, so 07:0809 is read like 07:08:09.
  if (p < end && *p == ':') ++p;
  if (end - p < 2) return false;
  t.m = Two(p);
  if (t.m > 59) return false;
  p += 2;
  if (p < end && *p == ':') ++p;
  if (end - p < 2) return false;
  t.s = Two(p);
  if (t.s > 59) return false;
  // Whatever follows the seconds, such as a fraction or a zone, is ignored.
  return true;
}

struct DateFields {
  uint32_t y = 0, m = 0, d = 0;  // m and d are 0 when the text leaves them out
  U8P after = nullptr;           // position after the date
  size_t digits = 0;             // the length without the separators skipped
};

// The date part: four year digits, then month and day as far as the length allows.
bool ReadDate(U8P s, size_t L, DateFields& f) {
  // The caller must have made sure that at least four bytes are there.
  for (int i = 0; i < 4; ++i)
    if (!DateIsDigit(s[i])) return false;
  f.y = (s[0] - 48u) * 1000 + (s[1] - 48u) * 100 + (s[2] - 48u) * 10 + (s[3] - 48u);
  U8P p = s + 4;
  U8P end = s + L;
  // The count starts from the whole text, time included, and drops by one for each date separator
  // skipped. This lets one set of limits serve both the compact and the separated form.
  size_t n = L;
  if (p < end && IsDateSep(*p)) {
    ++p;
    --n;
  }
  // 2024-05 has 7 bytes less one separator, so 6, and its month is read. 2024-5 gives 5 and counts
  // as a year only.
  if (n >= 6) {
    f.m = Two(p);
    p += 2;
    if (p < end && IsDateSep(*p)) {
      ++p;
      --n;
    }
    if (n >= 8) {
      f.d = Two(p);
      p += 2;
    }
  }
  f.after = p;
  f.digits = n;
  return true;
}

// Seconds take bits 0 to 5, minutes 6 to 11, hours 12 to 16, day less one 17 to 21, month less one
// 22 to 25, and the year starts at bit 26. Valid packed values therefore sort in time order. M and
// D must be at least 1, as a 0 would borrow from the field above.
inline TTimeLog Pack(uint32_t Y, uint32_t M, uint32_t D, uint32_t HH, uint32_t MM, uint32_t SS) {
  return static_cast<TTimeLog>(
      (((((static_cast<uint64_t>(Y) * 16 + M - 1) * 32 + D - 1) * 32 + HH) << 12) + (MM << 6) + SS));
}

}  // namespace

// ---- Parsers ----------------------------------------------------------------------------------------

TTimeLog Iso8601ToTimeLog(const char* P, size_t L, bool* ContainsNoTime) {
  if (!P) return 0;
  // A length of 0 means that the text ends with a zero byte.
  if (L == 0) L = std::strlen(P);
  if (L < 4) return 0;
  U8P s = reinterpret_cast<U8P>(P);
  U8P end = s + L;
  TimeFields t;
  if (s[0] == 'T') {
    // The flag is left as it was when the text is null, too short or has a bad date, so a caller
    // should set it beforehand.
    if (ContainsNoTime) *ContainsNoTime = false;
    if (!ReadTime(s + 1, end, t)) return 0;
    return static_cast<TTimeLog>((t.h << 12) + (t.m << 6) + t.s);
  }
  DateFields f;
  if (!ReadDate(s, L, f)) return 0;
  // Same layout as Pack. A month or day left out adds nothing, which reads back as January or as
  // the first.
  uint64_t v = static_cast<uint64_t>(f.y) << 26;
  if (f.digits >= 6) {
    // The subtraction is unsigned, so month 0 wraps to a huge number and one test refuses it
    // together with 13 and above.
    if (f.m - 1 > 11) return 0;
    v += static_cast<uint64_t>(f.m - 1) << 22;
  }
  if (f.digits >= 8) {
    if (f.d - 1 > 30) return 0;
    v += static_cast<uint64_t>(f.d - 1) << 17;
  }
  // 15 is eight date digits, one character before the time and six time digits, as in
  // 20240506T070809. The form 2024-05-06T07:08:09 has 19 bytes, less two date separators 17, and
  // passes too.
  if (!(f.digits >= 15 && (*f.after == 'T' || *f.after == ' '))) {
    if (ContainsNoTime) *ContainsNoTime = true;
    return static_cast<TTimeLog>(v);
  }
  if (ContainsNoTime) *ContainsNoTime = false;
  // A time that cannot be read leaves the date standing, with the time at midnight.
  if (ReadTime(f.after + 1, end, t)) v += (t.h << 12) + (t.m << 6) + t.s;
  return static_cast<TTimeLog>(v);
}

TTimeLog Iso8601TextToTimeLog(std::string_view S) {
  // An empty view must stop here: a length of 0 would make the parser look for a terminating zero,
  // which a view need not have.
  if (S.empty()) return 0;
  return Iso8601ToTimeLog(S.data(), S.size());
}

void Iso8601ToDateTimeVar(const char* P, size_t L, TDateTime& Result) {
  // Set first, so that each early return below leaves 0.
  Result = TDateTime(0);
  if (!P) return;
  if (L == 0) L = std::strlen(P);
  if (L < 4) return;
  U8P s = reinterpret_cast<U8P>(P);
  U8P end = s + L;
  TimeFields t;
  // Gives the time as a part of a day: 06:00:00 is 21600000 of 86400000 milliseconds, so 0.25.
  auto timeOf = [](const TimeFields& tf) {
    return (tf.h * 3600000.0 + tf.m * 60000.0 + tf.s * 1000.0) / 86400000.0;
  };
  if (s[0] == 'T') {
    if (ReadTime(s + 1, end, t)) Result = TDateTime(timeOf(t));
    return;
  }
  DateFields f;
  if (!ReadDate(s, L, f)) return;
  static constexpr uint32_t kDaysLeap[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The defaults make a bare 2024 mean 1 January 2024.
  int64_t month = 1, day = 1;
  if (f.digits >= 6) {
    if (f.m < 1 || f.m > 12) return;
    month = f.m;
  }
  if (f.digits >= 8) {
    // The month number is the index, so entry 0 is a filler. 31 April stops here and the result
    // stays 0.
    if (f.d < 1 || f.d > kDaysLeap[month]) return;
    day = f.d;
  }
  int64_t year = f.y;
  // Years are counted from March, which puts the leap day at the very end: January 2024 becomes
  // month 10 of 2023.
  if (month > 2) {
    month -= 3;
  } else {
    month += 9;
    year -= 1;
  }
  // Year 0000 before March has no day count in this calendar.
  if (year > 3000 || year < 0) return;
  // Days before the month, then days of the full centuries and of the years within the century.
  // For 1899-12-30, with month 9, this is 275 + 657436 + 36159 + 30 - 693900 = 0, which is day
  // zero of TDateTime.
  int64_t days = (153 * month + 2) / 5 + ((146097 * (year / 100)) >> 2) + ((1461 * (year % 100)) >> 2) +
                 day - 693900;
  double r = static_cast<double>(days);
  if (f.digits >= 15 && (*f.after == 'T' || *f.after == ' ') && ReadTime(f.after + 1, end, t))
    r += timeOf(t);
  Result = TDateTime(r);
}

TDateTime Iso8601ToDateTimeBuffer(const char* P, size_t L) {
  TDateTime r;
  Iso8601ToDateTimeVar(P, L, r);
  return r;
}

TDateTime Iso8601ToDateTime(std::string_view S) {
  // Same guard as in Iso8601TextToTimeLog: length 0 would start a search for a terminating zero.
  if (S.empty()) return TDateTime(0);
  return Iso8601ToDateTimeBuffer(S.data(), S.size());
}

// ---- Writers ----------------------------------------------------------------------------------------

void FourDigitsToBuffer(uint32_t Value, char* Dest) {
  // Keeps both table indexes below 100; 12345 is written as 2345.
  Value %= 10000;
  std::memcpy(Dest, TwoDigitTable[Value / 100], 2);
  std::memcpy(Dest + 2, TwoDigitTable[Value % 100], 2);
}

// Writes 10 characters when expanded and 8 otherwise; Dest must have that much room.
char* WriteIso8601Date(char* Dest, bool Expanded, uint32_t Y, uint32_t M, uint32_t D) {
  FourDigitsToBuffer(Y, Dest);
  char* p = Dest + 4;
  if (Expanded) *p++ = '-';
  std::memcpy(p, TwoDigitTable[M % 100], 2);
  p += 2;
  if (Expanded) *p++ = '-';
  std::memcpy(p, TwoDigitTable[D % 100], 2);
  return p + 2;
}

// FirstTimeChar is written in both forms, so the result is 9 characters when expanded and 7
// otherwise.
char* WriteIso8601Time(char* Dest, bool Expanded, char FirstTimeChar, uint32_t H, uint32_t M, uint32_t S) {
  char* p = Dest;
  *p++ = FirstTimeChar;
  std::memcpy(p, TwoDigitTable[H % 100], 2);
  p += 2;
  if (Expanded) *p++ = ':';
  std::memcpy(p, TwoDigitTable[M % 100], 2);
  p += 2;
  if (Expanded) *p++ = ':';
  std::memcpy(p, TwoDigitTable[S % 100], 2);
  return p + 2;
}

char* DateToIso8601Buffer(char* Dest, bool Expanded, TDateTime D) {
  plat::DateParts dp = plat::DecodeDate(D);
  return WriteIso8601Date(Dest, Expanded, static_cast<uint32_t>(dp.year), static_cast<uint32_t>(dp.month),
                          static_cast<uint32_t>(dp.day));
}

char* TimeToIso8601Buffer(char* Dest, bool Expanded, char FirstTimeChar, TDateTime D) {
  plat::TimeParts tp = plat::DecodeTime(D);
  return WriteIso8601Time(Dest, Expanded, FirstTimeChar, static_cast<uint32_t>(tp.hour),
                          static_cast<uint32_t>(tp.minute), static_cast<uint32_t>(tp.second));
}

RawUTF8 DateOnlyToIso8601(TDateTime D, bool Expanded) {
  char buf[16];
  return RawUTF8(buf, static_cast<size_t>(DateToIso8601Buffer(buf, Expanded, D) - buf));
}

RawUTF8 TimeOnlyToIso8601(TDateTime D, bool Expanded, char FirstTimeChar) {
  char buf[16];
  return RawUTF8(buf, static_cast<size_t>(TimeToIso8601Buffer(buf, Expanded, FirstTimeChar, D) - buf));
}

RawUTF8 DateAndTimeToIso8601(TDateTime D, bool Expanded, char FirstTimeChar) {
  plat::DateParts dp;
  plat::TimeParts tp;
  plat::DecodeDateTime(D, dp, tp);
  // The longest result is 10 characters of date and 9 of time.
  char buf[24];
  char* p = WriteIso8601Date(buf, Expanded, static_cast<uint32_t>(dp.year), static_cast<uint32_t>(dp.month),
                             static_cast<uint32_t>(dp.day));
  p = WriteIso8601Time(p, Expanded, FirstTimeChar, static_cast<uint32_t>(tp.hour),
                       static_cast<uint32_t>(tp.minute), static_cast<uint32_t>(tp.second));
  return RawUTF8(buf, static_cast<size_t>(p - buf));
}

RawUTF8 DateTimeToIso8601(TDateTime D, char FirstTimeChar) {
  double v = D.Days();
  // Zero, NaN and infinities are sorted out before any decoding and give an empty text.
  if (v == 0 || std::isnan(v) || std::isinf(v)) return RawUTF8();
  double whole = std::trunc(v);
  // The text shows only the parts that are set: 1 gives 1899-12-31, 0.25 with T gives T06:00:00,
  // and 1.5 gives 1899-12-31T12:00:00.
  if (v == whole) return DateOnlyToIso8601(D, true);
  if (whole == 0) return TimeOnlyToIso8601(D, true, FirstTimeChar);
  return DateAndTimeToIso8601(D, true, FirstTimeChar);
}

RawUTF8 NowToIso8601(bool Expanded, char FirstTimeChar) {
  Iso8601 t;
  t.FromNow();
  return t.Text(Expanded, FirstTimeChar);
}

// ---- Iso8601 ----------------------------------------------------------------------------------------

void Iso8601::From(uint32_t Y, uint32_t M, uint32_t D, uint32_t HH, uint32_t MM, uint32_t SS) {
  Value = Pack(Y, M, D, HH, MM, SS);
}

void Iso8601::From(TDateTime DateTime, bool DateOnly) {
  plat::DateParts dp;
  plat::TimeParts tp;
  plat::DecodeDateTime(DateTime, dp, tp);
  // Clearing the parts before packing makes the time bits 0, so Text later writes the date alone.
  if (DateOnly) tp = plat::TimeParts{};
  From(static_cast<uint32_t>(dp.year), static_cast<uint32_t>(dp.month), static_cast<uint32_t>(dp.day),
       static_cast<uint32_t>(tp.hour), static_cast<uint32_t>(tp.minute), static_cast<uint32_t>(tp.second));
}

void Iso8601::From(int32_t FileDate) {
  // Unsigned, so that the shift by 25 brings in zeros: years from 2044 on set the top bit and
  // would come out negative. Seconds are stored in steps of two, so a field of 15 means 30.
  uint32_t f = static_cast<uint32_t>(FileDate);
  From((f >> 25) + 1980, (f >> 21) & 15, (f >> 16) & 31, (f >> 11) & 31, (f >> 5) & 63, (f & 31) * 2);
}

void Iso8601::From(const char* P, size_t L) { Value = Iso8601ToTimeLog(P, L); }

void Iso8601::From(std::string_view S) { Value = Iso8601TextToTimeLog(S); }

void Iso8601::FromNow() { From(plat::Now(), false); }

// Undoes Pack: month and day were stored less one and get it back here. The weekday is not worked
// out and is set to 0.
void Iso8601::Expand(TSystemTime& Date) const {
  uint64_t v = static_cast<uint64_t>(Value);
  Date.wYear = static_cast<uint16_t>((v >> 26) & 4095);
  Date.wMonth = static_cast<uint16_t>(((v >> 22) & 15) + 1);
  Date.wDay = static_cast<uint16_t>(((v >> 17) & 31) + 1);
  Date.wHour = static_cast<uint16_t>((v >> 12) & 31);
  Date.wMinute = static_cast<uint16_t>((v >> 6) & 63);
  Date.wSecond = static_cast<uint16_t>(v & 63);
  Date.wDayOfWeek = 0;
}

TDateTime Iso8601::ToTime() const {
  if (Value == 0) return TDateTime(0);
  TSystemTime t;
  Expand(t);
  return plat::EncodeTime(t.wHour, t.wMinute, t.wSecond, 0);
}

TDateTime Iso8601::ToDate() const {
  if (Value == 0) return TDateTime(0);
  TSystemTime t;
  Expand(t);
  return plat::EncodeDate(t.wYear, t.wMonth, t.wDay);
}

TDateTime Iso8601::ToDateTime() const {
  if (Value == 0) return TDateTime(0);
  // The date gives the whole days and the time the fraction, so the two simply add up.
  return ToDate() + ToTime().Days();
}

// Returns the number of characters written, at most 19. A date at midnight is written without a
// time, and a value with no date bits as a time alone.
int Iso8601::Text(char* Dest, bool Expanded, char FirstTimeChar) const {
  if (Value == 0) return 0;
  TSystemTime t;
  Expand(t);
  uint64_t v = static_cast<uint64_t>(Value);
  char* p = Dest;
  if ((v >> 17) != 0) p = WriteIso8601Date(p, Expanded, t.wYear, t.wMonth, t.wDay);
  // The mask covers the low 17 bits, which hold hours, minutes and seconds.
  if ((v & 0x1FFFF) != 0) p = WriteIso8601Time(p, Expanded, FirstTimeChar, t.wHour, t.wMinute, t.wSecond);
  return static_cast<int>(p - Dest);
}

RawUTF8 Iso8601::Text(bool Expanded, char FirstTimeChar) const {
  char buf[24];
  return RawUTF8(buf, static_cast<size_t>(Text(buf, Expanded, FirstTimeChar)));
}

}  // namespace kor
