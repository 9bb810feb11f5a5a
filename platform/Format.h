#pragma once
// Text formatting and number/date parsing with the program's fixed settings ('.' decimal and ','
// thousands separator, dates "dd/m/yyyy", times "hh:nn:ss") whatever the locale of the machine.
//
// Format follows the classic "%[index:][-][width][.precision]type" directives:
//   d  signed integer (precision = minimum digits)     u  unsigned integer
//   x  hexadecimal, lower-case (precision = minimum digits; negative 32-bit values as 8 digits)
//   f  fixed (precision = decimals, default 2)         n  as f with thousands separators
//   e  scientific (precision = significant digits, default 15, exponent "E+ddd")
//   g  general (precision = significant digits, default 15)
//   m  money (as n, with the currency string)          p  pointer (16 upper-case digits)
//   s  text (precision = maximum characters)           %% a percent sign
// Index, width and precision may be '*' (taken from the arguments). Arguments are checked against
// their directives: a mismatch, a missing argument or an unknown directive raises EConvertError.
// Decimal rounding is half away from zero on the exact value of the double.

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/DateTime.h"

namespace plat {

struct FormatSettings {
  // Each separator is one character, in UTF-8: a locale may give one of several bytes.
  std::string DecimalSeparator = ".";
  std::string ThousandSeparator = ",";
  std::string DateSeparator = "/";
  std::string TimeSeparator = ":";
  std::string ShortDateFormat = "dd/m/yyyy";
  std::string LongDateFormat = "dddd dd mmmm yyyy";
  std::string ShortTimeFormat = "hh:nn";
  std::string LongTimeFormat = "hh:nn:ss";
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  std::string CurrencyString = "$";
  int CurrencyDecimals = 2;
  int TwoDigitYearCenturyWindow = 50;
  std::array<std::string, 12> ShortMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<std::string, 12> LongMonthNames{"January", "February", "March",     "April",
                                             "May",     "June",     "July",      "August",
                                             "September", "October", "November", "December"};
  std::array<std::string, 7> ShortDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::array<std::string, 7> LongDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
};

// The process-wide settings of every stored, exchanged and displayed number, date and time.
const FormatSettings& FixedFormatSettings();
// The settings the operator's own locale gives (separators, month and day names, AM/PM), read
// once through newlocale/nl_langinfo without touching the process locale. Only what is shown to
// the operator may use them; files and exchanged texts keep FixedFormatSettings. Main thread
// reads and writes (a translation component's locale lines change them).
FormatSettings& RegionalFormatSettings();

// One argument of Format. Integers remember whether they came from a 32- or 64-bit type.
class FormatArg {
 public:
  enum class Kind { Int, UInt, Float, String, Char, Pointer };

  template <std::signed_integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
  FormatArg(T v) : kind_(Kind::Int), i_(v), wide_(sizeof(T) > 4) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
             !std::same_as<T, char32_t>)
  FormatArg(T v) : kind_(Kind::UInt), u_(v), wide_(sizeof(T) > 4) {}
  FormatArg(bool) = delete;  // say what a flag means: pass a number or a text
  FormatArg(double v) : kind_(Kind::Float), f_(v) {}
  FormatArg(float v) : kind_(Kind::Float), f_(v) {}
  FormatArg(long double v) : kind_(Kind::Float), f_(static_cast<double>(v)) {}
  FormatArg(char c) : kind_(Kind::Char), s_(&c_, 1), c_(c) {}
  FormatArg(const char* s) : kind_(Kind::String), s_(s ? std::string_view(s) : std::string_view()) {}
  FormatArg(const std::string& s) : kind_(Kind::String), s_(s) {}
  FormatArg(std::string_view s) : kind_(Kind::String), s_(s) {}
  FormatArg(const std::u16string& s);
  FormatArg(const void* p) : kind_(Kind::Pointer), u_(reinterpret_cast<uintptr_t>(p)), wide_(true) {}
  FormatArg(std::nullptr_t) : kind_(Kind::Pointer), u_(0), wide_(true) {}
  FormatArg(const FormatArg& o);
  FormatArg& operator=(const FormatArg&) = delete;

  Kind kind() const { return kind_; }
  int64_t AsInt() const { return i_; }
  uint64_t AsUInt() const { return u_; }
  double AsFloat() const { return f_; }
  std::string_view AsString() const { return s_; }
  bool IsWide() const { return wide_; }

 private:
  Kind kind_;
  union {
    int64_t i_;
    uint64_t u_;
    double f_ = 0;
  };
  std::string_view s_;
  std::string owned_;
  char c_ = 0;
  bool wide_ = false;
};

std::string FormatV(std::string_view pattern, std::span<const FormatArg> args,
                    const FormatSettings& fs = FixedFormatSettings());

template <class... A>
std::string Format(std::string_view pattern, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatV(pattern, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return FormatV(pattern, std::span<const FormatArg>(list, sizeof...(A)));
  }
}

template <class... A>
std::string FormatWith(const FormatSettings& fs, std::string_view pattern, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatV(pattern, {}, fs);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return FormatV(pattern, std::span<const FormatArg>(list, sizeof...(A)), fs);
  }
}

// Date-time patterns: d dd ddd dddd ddddd dddddd, m mm mmm mmmm (minutes right after h), yy yyyy,
// h hh, n nn, s ss, z zzz, t tt, c, am/pm a/p ampm, '/' and ':' as the settings' separators, and
// quoted literals in '...' or "...". Letters are matched without regard to case.
std::string FormatDateTime(std::string_view pattern, TDateTime t,
                           const FormatSettings& fs = FixedFormatSettings());
std::string DateToStr(TDateTime t, const FormatSettings& fs = FixedFormatSettings());
std::string TimeToStr(TDateTime t, const FormatSettings& fs = FixedFormatSettings());
std::string DateTimeToStr(TDateTime t, const FormatSettings& fs = FixedFormatSettings());

// Number to text.
std::string IntToStr(int64_t v);
std::string IntToHex(uint64_t v, int digits);  // upper-case, at least `digits` digits
// Shortest general form with 15 significant digits ("1.5", "1E20", "1.5E-7").
std::string FloatToStr(double v, const FormatSettings& fs = FixedFormatSettings());
// Fixed decimals with half-away-from-zero rounding ("%.<decimals>f").
std::string FloatToStrFixed(double v, int decimals, const FormatSettings& fs = FixedFormatSettings());

// Text to number. Integers: optional blanks before, optional sign, decimal digits or '$'/"0x"
// hexadecimal; nothing may follow. Floats: optional blanks around, sign, digits with the settings'
// decimal separator, optional exponent.
bool TryStrToInt(std::string_view text, int32_t& out);
bool TryStrToInt64(std::string_view text, int64_t& out);
int32_t StrToIntDef(std::string_view text, int32_t def);
int64_t StrToInt64Def(std::string_view text, int64_t def);
int32_t StrToInt(std::string_view text);  // EConvertError "'%s' is not a valid integer value"
bool TryStrToFloat(std::string_view text, double& out,
                   const FormatSettings& fs = FixedFormatSettings());
double StrToFloatDef(std::string_view text, double def,
                     const FormatSettings& fs = FixedFormatSettings());
// EConvertError "'%s' is not a valid floating point value"
double StrToFloat(std::string_view text, const FormatSettings& fs = FixedFormatSettings());

// What a number field of a window accepts before anything is sent or stored: a whole decimal number
// within aMin to aMax, blanks (spaces, TABs) around it ignored, an optional sign; nullopt for an
// empty field, letters, a fraction, hexadecimal, a number outside the range or beyond 32 bits.
std::optional<int32_t> WholeNumberIn(std::string_view text, int32_t aMin, int32_t aMax);
// The same for a field that takes decimal digits alone: no sign, no blanks.
std::optional<int32_t> DigitsNumberIn(std::string_view text, int32_t aMin, int32_t aMax);

// Text to date-time, by the order of day, month and year in ShortDateFormat and the settings'
// separators. A date alone has time 0; a time alone has date 0; two-digit years use the century
// window.
bool TryStrToDate(std::string_view text, TDateTime& out,
                  const FormatSettings& fs = FixedFormatSettings());
bool TryStrToTime(std::string_view text, TDateTime& out,
                  const FormatSettings& fs = FixedFormatSettings());
bool TryStrToDateTime(std::string_view text, TDateTime& out,
                      const FormatSettings& fs = FixedFormatSettings());
// EConvertError "'%s' is not a valid date and time"
TDateTime StrToDateTime(std::string_view text, const FormatSettings& fs = FixedFormatSettings());

// Number of characters (code points) of a UTF-8 text.
size_t Utf8Length(std::string_view s);

}  // namespace plat
