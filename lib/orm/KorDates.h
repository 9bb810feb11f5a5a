#pragma once
// ISO 8601 dates and the packed time-log value.
//
// TTimeLog packs a date and time into a 64-bit integer that sorts in time order, from bit 0:
// second (6 bits), minute (6), hour (5), day - 1 (5), month - 1 (4), year (from bit 26). 0 means no
// date; a value with bits 17 and up all 0 holds a time only, one with bits 0 to 16 all 0 a date only.
//
// Accepted texts: YYYY, YYYYMM, YYYYMMDD with optional "-" or "/" separators; a date of eight digits
// then "T" or a space and hhmmss or hh:mm:ss (anything after the seconds is ignored); "T" and a time
// alone. Parsers read at most the given length and never raise: invalid text gives 0, and a valid
// date with an invalid time gives the date alone.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/orm/KorTypes.h"
#include "platform/DateTime.h"

namespace kor {

// The fields of a date and time as the platform's system-time record holds them.
struct TSystemTime {
  uint16_t wYear = 0, wMonth = 0, wDayOfWeek = 0, wDay = 0;
  uint16_t wHour = 0, wMinute = 0, wSecond = 0, wMilliseconds = 0;
};

// ---- Parsers: L is the text length, 0 for "up to the zero byte". ----
TTimeLog Iso8601ToTimeLog(const char* P, size_t L = 0, bool* ContainsNoTime = nullptr);
TTimeLog Iso8601TextToTimeLog(std::string_view S);
// 0 when invalid; the month's day must exist in a leap year (February 29 is accepted every year).
void Iso8601ToDateTimeVar(const char* P, size_t L, TDateTime& Result);
TDateTime Iso8601ToDateTimeBuffer(const char* P, size_t L = 0);
TDateTime Iso8601ToDateTime(std::string_view S);

// ---- Writers: Expanded selects the forms with "-" and ":"; FirstTimeChar is written before the
// time (as a rule "T"). The buffer writers return the position after the last byte written. ----
void FourDigitsToBuffer(uint32_t Value, char* Dest);
char* WriteIso8601Date(char* Dest, bool Expanded, uint32_t Y, uint32_t M, uint32_t D);
char* WriteIso8601Time(char* Dest, bool Expanded, char FirstTimeChar, uint32_t H, uint32_t M, uint32_t S);
char* DateToIso8601Buffer(char* Dest, bool Expanded, TDateTime D);
char* TimeToIso8601Buffer(char* Dest, bool Expanded, char FirstTimeChar, TDateTime D);
RawUTF8 DateOnlyToIso8601(TDateTime D, bool Expanded = true);
RawUTF8 TimeOnlyToIso8601(TDateTime D, bool Expanded = true, char FirstTimeChar = 'T');
RawUTF8 DateAndTimeToIso8601(TDateTime D, bool Expanded = true, char FirstTimeChar = 'T');
// Always expanded: empty for 0 (or NaN), the date alone for a whole value, FirstTimeChar and the
// time alone for a value below one day, else the 19-byte date and time.
RawUTF8 DateTimeToIso8601(TDateTime D, char FirstTimeChar = 'T');
RawUTF8 NowToIso8601(bool Expanded = true, char FirstTimeChar = 'T');

// A TTimeLog with its conversions.
struct Iso8601 {
  TTimeLog Value = 0;

  void From(uint32_t Y, uint32_t M, uint32_t D, uint32_t HH, uint32_t MM, uint32_t SS);
  void From(TDateTime DateTime, bool DateOnly = false);
  // A packed file date in the DOS layout.
  void From(int32_t FileDate);
  void From(const char* P, size_t L);
  void From(std::string_view S);
  void FromNow();
  // Fills the date and time fields; the day of week becomes 0, the milliseconds stay as they were.
  void Expand(TSystemTime& Date) const;
  // The time fields as a TDateTime (0 when Value is 0). Raises plat::EConvertError for fields out of
  // range.
  TDateTime ToTime() const;
  // The date fields (0 when Value is 0). Raises plat::EConvertError for a date that does not exist
  // and for year 0.
  TDateTime ToDate() const;
  TDateTime ToDateTime() const;
  // Writes the text and returns its length (Dest must hold 19 bytes): nothing for 0, the date alone
  // when the time bits are 0, the time alone when the date bits are 0.
  int Text(char* Dest, bool Expanded, char FirstTimeChar = 'T') const;
  RawUTF8 Text(bool Expanded, char FirstTimeChar = 'T') const;
};

}  // namespace kor
