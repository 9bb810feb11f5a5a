/*
 * Turns numbers, dates and patterns with placeholders into text and reads such text back, taking
 * separators and names from a FormatSettings. FormatV walks a pattern, converts one argument per
 * placeholder and pads the result; floating point values go through FormatFixed, FormatExponent or
 * FormatGeneral, which round decimal digits half away from zero. Date patterns are interpreted by
 * FormatDateTimeInto, which calls itself for the named formats. In the other direction the Try
 * functions answer false and leave their output untouched on bad text, and the StrTo functions
 * build on them with a default or an EConvertError. The shared state is two settings objects, each
 * built on first use.
 */
#include "platform/Format.h"

#include <langinfo.h>
#include <locale.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/Clock.h"
#include "platform/CodePage.h"

namespace plat {

// Default-constructed settings that do not depend on the user's locale. The reference is const and
// stays valid until the process ends, so text meant to be read back by the program can rely on it.
const FormatSettings& FixedFormatSettings() {
  static const FormatSettings settings;
  return settings;
}

namespace {

// Builds settings from the locale that the environment names, through a locale object of its own,
// so that the process-wide locale (and with it the C library's number formatting) stays as it is.
// What the locale does not give keeps its default.
FormatSettings ReadRegionalSettings() {
  FormatSettings fs;
  locale_t loc = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr));
  // A locale name that the system does not have gives a null handle; the defaults are then used
  // whole.
  if (!loc) return fs;
  // Copies the text at once: the pointer belongs to the locale object, which is freed before the
  // function returns.
  auto text = [&](nl_item item) -> std::string {
    const char* v = nl_langinfo_l(item, loc);
    return v ? std::string(v) : std::string();
  };
  auto first = [&](nl_item item, std::string& out) {
    const std::string v = text(item);
    if (v.size() == 1) out = v;  // a separator of more than one byte stays as it is
  };
  first(RADIXCHAR, fs.DecimalSeparator);
  first(THOUSEP, fs.ThousandSeparator);
  // The two separators are taken over independently, so one from the locale can meet the default
  // of the other. Equal ones would make grouped numbers ambiguous, so the thousands separator
  // gives way: with "," as the decimal separator it becomes ".".
  if (fs.ThousandSeparator == fs.DecimalSeparator) fs.ThousandSeparator = fs.DecimalSeparator == "," ? "." : ",";
  // Locales with a 24-hour clock often have empty AM and PM texts; an empty item leaves the
  // default in place.
  auto keep = [&](std::string& out, nl_item item) {
    std::string v = text(item);
    if (!v.empty()) out = std::move(v);
  };
  keep(fs.TimeAMString, AM_STR);
  keep(fs.TimePMString, PM_STR);
  // The item numbers of the twelve months follow one another, as do those of the seven days, so an
  // offset from the first one reaches the rest. The day items start at Sunday, which sets the
  // order of the day name arrays.
  for (int i = 0; i < 12; ++i) {
    keep(fs.ShortMonthNames[static_cast<size_t>(i)], static_cast<nl_item>(ABMON_1 + i));
    keep(fs.LongMonthNames[static_cast<size_t>(i)], static_cast<nl_item>(MON_1 + i));
  }
  for (int i = 0; i < 7; ++i) {
    keep(fs.ShortDayNames[static_cast<size_t>(i)], static_cast<nl_item>(ABDAY_1 + i));
    keep(fs.LongDayNames[static_cast<size_t>(i)], static_cast<nl_item>(DAY_1 + i));
  }
  // Must come after the last call of `text`, which reads through `loc`.
  freelocale(loc);
  return fs;
}

}  // namespace

// The environment is read once, on the first call. The reference is not const: a change made
// through it holds for every later user of these settings, and nothing here guards it against
// other threads.
FormatSettings& RegionalFormatSettings() {
  static FormatSettings settings = ReadRegionalSettings();
  return settings;
}

// The view s_ has to point into owned_, the converted text that this object itself keeps, so it is
// set once owned_ exists.
FormatArg::FormatArg(const std::u16string& s) : kind_(Kind::String), owned_(Utf16ToUtf8(s)) {
  s_ = owned_;
}

// A member-wise copy would leave s_ pointing into the source object, which may be a temporary. For
// a single character and for owned text the view is therefore aimed at this object's own c_ or
// owned_; a borrowed text keeps the view it came with, and its owner must outlive the copy as
// well.
FormatArg::FormatArg(const FormatArg& o)
    : kind_(o.kind_), s_(o.s_), owned_(o.owned_), c_(o.c_), wide_(o.wide_) {
  u_ = o.u_;
  if (kind_ == Kind::Char) s_ = std::string_view(&c_, 1);
  else if (!owned_.empty()) s_ = owned_;
}

// Counts the bytes that do not have the form 10xxxxxx, that is, those that begin a character. "°C"
// is three bytes and gives 2. The text is not validated.
size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

namespace {

// Byte length of the first `chars` characters of a UTF-8 text.
size_t Utf8PrefixBytes(std::string_view s, size_t chars) {
  // The loop stops at the first byte of the character after the last wanted one, not right behind
  // the last wanted lead byte, so a character is never cut in the middle. For "°C" and one
  // character the answer is 2 bytes. A shorter text gives its full length.
  size_t i = 0, n = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == chars) break;
      ++n;
    }
    ++i;
  }
  return i;
}

// Marked noreturn so that the branches of FormatV which end here need not give their variables a
// value.
[[noreturn]] void BadFormat(std::string_view pattern) {
  throw EConvertError(fmt::format("Format '{}' invalid or incompatible with argument", pattern));
}

// Decimal digits of |v|: value = 0.d1d2d3... x 10^exp10, rounded half away from zero, either at
// `count` significant digits (sig) or at `count` digits after the decimal point (fixed).
struct Decimal {
  // Example: 123.4 is "1234" with exp10 3, and 0.05 is "5" with exp10 -1. Zero is written as "0"
  // with exp10 1, which reads as one whole digit.
  std::string digits;  // no leading zeros; "0" for zero
  int exp10 = 0;       // position of the decimal point relative to the first digit
};

// Rounds a digit string at `keep` digits, half away from zero. Returns true when a carry made the
// number one digit longer.
bool RoundDigits(std::string& digits, size_t keep) {
  // Fewer digits than asked for are left alone, not filled with zeros; the callers that need a
  // fixed length fill up themselves.
  if (keep >= digits.size()) return false;
  // One digit decides, since the string is a magnitude without sign: 5 or more goes up, whatever
  // follows it.
  bool up = digits[keep] >= '5';
  digits.resize(keep);
  if (!up) return false;
  // The carry runs from the last kept digit to the left. "1296" at 3 digits becomes "130" and
  // returns false. "996" at 2 digits turns both nines to zeros, leaves the loop and becomes "100",
  // one digit more than asked for, so the caller must raise its exponent.
  for (size_t i = keep; i-- > 0;) {
    if (digits[i] == '9') {
      digits[i] = '0';
    } else {
      ++digits[i];
      return false;
    }
  }
  digits.insert(digits.begin(), '1');
  return true;
}

// Exact scientific digits of |v| with `extra` digits after the first, as fmt prints them.
Decimal ExactDigits(double v, int extra) {
  // With 5 extra digits 1234.5 prints as "1.23450e+03": the digits without the point are "123450",
  // and the printed exponent 3 becomes exp10 4, because Decimal has its point before the first
  // digit rather than after it. The sign is dropped here and put back by the formatting functions.
  std::string s = fmt::format("{:.{}e}", std::fabs(v), extra);
  Decimal d;
  size_t e = s.find('e');
  d.digits.reserve(e);
  for (size_t i = 0; i < e; ++i)
    if (s[i] != '.') d.digits += s[i];
  d.exp10 = std::atoi(s.c_str() + e + 1) + 1;
  return d;
}

// Whether the decimal reads back as a finite double.
bool FitsDouble(const Decimal& d) {
  // The digits are read as a whole number, so the exponent is lowered by their count: "18" with
  // exp10 309 gives "18e307". That is above the largest double, and from_chars reports it as out
  // of range.
  const std::string text = d.digits + "e" + std::to_string(d.exp10 - static_cast<int>(d.digits.size()));
  double v = 0;
  return std::from_chars(text.data(), text.data() + text.size(), v).ec == std::errc();
}

Decimal ToDecimalSig(double v, int sig) {
  if (sig < 1) sig = 1;
  if (v == 0) return Decimal{"0", 1};
  // 24 digits more than needed are fetched so that the rounding sees how the binary value really
  // goes on. The double written as 1.005 is 1.00499999999999989..., and at three significant
  // digits it must give 1.00, not 1.01.
  Decimal d = ExactDigits(v, sig + 24);
  const bool nearMax = std::fabs(v) > 1e308;
  // The unrounded digits are kept aside just for values close to the limit, which spares the copy
  // for ordinary ones.
  const Decimal exact = nearMax ? d : Decimal{};
  // After a carry there are sig + 1 digits, the last one a zero. Dropping it and raising the
  // exponent keeps the count: 9.996 at 3 digits goes from "1000" to "100" with exp10 2, which is
  // 10.0.
  if (RoundDigits(d.digits, static_cast<size_t>(sig))) {
    d.digits.pop_back();
    ++d.exp10;
  }
  // Rounded up, the largest doubles pass the largest double, and their text would read back as no
  // number at all: those few are cut to their digits instead.
  if (nearMax && !FitsDouble(d)) {
    // Restoring the whole struct also takes back an exponent that a carry raised. The largest
    // double at 15 digits would round to 1.79769313486232E308, which is too large; cut, it ends in
    // ...231 and can be read.
    d = exact;
    d.digits.resize(static_cast<size_t>(sig));
  }
  return d;
}

Decimal ToDecimalFixed(double v, int decimals) {
  if (v == 0) return Decimal{"0", 1};
  Decimal d = ExactDigits(v, 17 + 24);
  // The number of leading digits that stay: those before the point plus the wanted decimals. 0.05
  // has exp10 -1, so two decimals keep one digit. Below zero, even the first digit lies more than
  // one place behind the last decimal, and the value rounds to zero.
  long keep = static_cast<long>(d.exp10) + decimals;
  if (keep < 0) return Decimal{"0", 1};
  // 0.005 at two decimals lands here (exp10 -2). Its first digit 5 rounds up to one unit of the
  // last decimal: "1" with exp10 -1, which is 0.01. 0.004 gives zero.
  if (keep == 0) {
    // Everything is below the last kept decimal: rounds to one unit there or to zero.
    if (d.digits[0] >= '5') return Decimal{"1", 1 - decimals};
    return Decimal{"0", 1};
  }
  // A large number can need more than the 42 digits fetched at first: 1e60 with two decimals keeps
  // 63. It is expanded again with enough digits, and `keep` is reckoned anew because it hangs on
  // the exponent of the expansion in use.
  if (static_cast<size_t>(keep) > d.digits.size()) {
    d = ExactDigits(v, static_cast<int>(keep) + 24);
    keep = static_cast<long>(d.exp10) + decimals;
  }
  // Unlike in ToDecimalSig the extra digit stays: 9.99 at one decimal becomes "100" with exp10 2,
  // and its last digit is still the one decimal of 10.0.
  if (RoundDigits(d.digits, static_cast<size_t>(keep))) {
    ++d.exp10;
  }
  // Strip leading zeros that rounding cannot leave, and make all-zero results plain zero.
  if (d.digits.find_first_not_of('0') == std::string::npos) return Decimal{"0", 1};
  return d;
}

// Appends "ddd.ddd": the digits with the decimal point after `intDigits` of them (zeros stand for
// the places before or after the digits), exactly `decimals` decimals (digits beyond are cut), and
// the thousands separator between groups of the whole part when one is given. Both the digits of a
// scaled whole number and those of a decimal expansion are laid out here.
void AppendFixed(std::string& out, std::string_view digits, long intDigits, int decimals, std::string_view decSep,
                 std::string_view thouSep) {
  // Three traces: "12345" with intDigits 3 and two decimals gives 123.45; "5" with intDigits -1
  // and three decimals gives 0.050; "12" with intDigits 5, no decimals and "," as thousands
  // separator gives 12,000.
  const auto places = static_cast<size_t>(decimals);
  // The whole part: "0" when the digits begin after the point.
  const size_t whole = intDigits > 0 ? static_cast<size_t>(intDigits) : 0;
  // `lead` is how many of the given digits belong to the whole part. The fraction goes on from
  // there, so no digit is written twice.
  const size_t lead = std::min(whole, digits.size());
  if (whole == 0) {
    out += '0';
  } else if (thouSep.empty()) {
    out.append(digits.data(), lead);
    if (whole > lead) out.append(whole - lead, '0');
  } else {
    for (size_t i = 0; i < whole; ++i) {
      out += i < lead ? digits[i] : '0';
      // Groups are counted from the point leftwards: a separator follows a digit when the number
      // of whole digits still to come is a multiple of three and not zero, so none stands before
      // the point.
      const size_t left = whole - i - 1;
      if (left > 0 && left % 3 == 0) out += thouSep;
    }
  }
  if (places == 0) return;
  out += decSep;
  // The fraction: zeros up to the first digit, the digits after the point, zeros to fill.
  const size_t zeros = intDigits < 0 ? std::min(static_cast<size_t>(-intDigits), places) : 0;
  if (zeros > 0) out.append(zeros, '0');
  const size_t frac = std::min(digits.size() - lead, places - zeros);
  out.append(digits.data() + lead, frac);
  if (places > zeros + frac) out.append(places - zeros - frac, '0');
}

// "ddd.ddd" from a decimal with exactly `decimals` decimals, optional thousands separators.
std::string FixedText(const Decimal& d, int decimals, std::string_view decSep, std::string_view thouSep) {
  std::string out;
  // Zero is one whole digit, wherever its exponent stands.
  AppendFixed(out, d.digits, d.digits == "0" ? 1 : d.exp10, decimals, decSep, thouSep);
  return out;
}

// Tells whether rounding left nothing, so that -0.001 at two decimals is written as 0.00 without a
// minus.
bool IsZeroText(const Decimal& d) { return d.digits == "0"; }

// |v| x 10^decimals rounded half away from zero, reckoned from the double's own bits where the
// result and the remainder fit: |v| = mant / 2^shift exactly, so the rounding needs no digits of
// the expansion. Where it does not fit (tiny or huge values), false. Within these bounds the
// digits are those that the expansion to 42 significant digits rounds to: a remainder is at least
// 2^-64 away from a half, far more than the expansion's last digit can move it.
bool ScaledHalfAway(double v, int decimals, uint64_t& out) {
  // Indexed by the number of decimals. The last entry, 10^18, is below 2^60, which together with
  // the 53-bit mantissa keeps the product within 128 bits.
  static constexpr uint64_t kPow10[] = {1ULL,
                                        10ULL,
                                        100ULL,
                                        1000ULL,
                                        10000ULL,
                                        100000ULL,
                                        1000000ULL,
                                        10000000ULL,
                                        100000000ULL,
                                        1000000000ULL,
                                        10000000000ULL,
                                        100000000000ULL,
                                        1000000000000ULL,
                                        10000000000000ULL,
                                        100000000000000ULL,
                                        1000000000000000ULL,
                                        10000000000000000ULL,
                                        100000000000000000ULL,
                                        1000000000000000000ULL};
  // Precondition besides this range: v is finite. FormatFixed answers NaN and the infinities
  // before it calls here.
  if (decimals < 0 || decimals > 18) return false;
  if (v == 0) {
    out = 0;
    return true;
  }
  int exp = 0;
  const double m = std::frexp(std::fabs(v), &exp);               // |v| = m x 2^exp, m in [0.5, 1)
  const auto mant = static_cast<uint64_t>(std::ldexp(m, 53));  // exact: 53 bits
  const int shift = 53 - exp;                                    // |v| = mant / 2^shift
  // Leaves magnitudes from 2^-12 up to, but not including, 2^63. A larger right shift would weaken
  // the argument about halves above; a left shift by at most 10 keeps the product below 2^123, so
  // nothing is lost at the top.
  if (shift > 64 || shift < -10) return false;
  using U128 = unsigned __int128;
  U128 p = static_cast<U128>(mant) * kPow10[decimals];  // below 2^113
  if (shift <= 0) {
    p <<= -shift;
  } else {
    // The bits shifted out are the exact remainder. For 2.5 with no decimals the shift is 51, the
    // quotient 2 and the remainder exactly half of 2^51, so the result is 3.
    const U128 rest = p & ((static_cast<U128>(1) << shift) - 1);
    p >>= shift;
    if (rest >= (static_cast<U128>(1) << (shift - 1))) ++p;  // a half goes away from zero
  }
  // The scaled number can pass 64 bits even for a moderate value: 100 with 18 decimals is 10^20.
  // The caller then takes the digit expansion.
  if (p >> 64) return false;
  out = static_cast<uint64_t>(p);
  return true;
}

// Fixed notation with two ways to the same digits: whole-number arithmetic where it fits and no
// grouping is asked for, the decimal expansion otherwise. Not-a-number and the infinities are
// given as words, which TryStrToFloat does not accept. More than 18 decimals are reduced to 18.
std::string FormatFixed(double v, int decimals, const FormatSettings& fs, bool thousands) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  if (decimals > 18) decimals = 18;
  if (uint64_t scaled = 0; !thousands && ScaledHalfAway(v, decimals, scaled)) {
    // The common case without the decimal expansion: the digits of the scaled whole number, the
    // separator before the last `decimals` of them.
    char digits[24];
    // 24 characters are enough: the largest 64-bit number has 20 digits, so to_chars cannot run
    // out of room and `ec` needs no look.
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, scaled);
    const std::string_view all(digits, static_cast<size_t>(end - digits));
    std::string out;
    out.reserve(all.size() + static_cast<size_t>(decimals) + 4);
    // The sign depends on the rounded number, so a negative value that rounds to nothing gets no
    // minus.
    if (v < 0 && scaled != 0) out += '-';
    // The whole part has as many digits as are left after the decimals, and the count may be
    // negative: 0.05 at two decimals is scaled to 5, so intDigits is 1 - 2 = -1 and AppendFixed
    // puts the missing zero after the point.
    AppendFixed(out, all, static_cast<long>(all.size()) - decimals, decimals, fs.DecimalSeparator, {});
    return out;
  }
  Decimal d = ToDecimalFixed(v, decimals);
  std::string body = FixedText(d, decimals, fs.DecimalSeparator, thousands ? fs.ThousandSeparator : std::string());
  return (v < 0 && !IsZeroText(d)) ? "-" + body : body;
}

// Scientific notation in which `precision` counts significant digits, not decimals: 1234.5 at 3
// gives 1.23E+003. No settings are passed in, so the decimal point is '.' whatever the region. A
// precision outside 1 to 18 falls back to 15.
std::string FormatExponent(double v, int precision) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  if (precision < 1 || precision > 18) precision = 15;
  Decimal d = ToDecimalSig(v, precision);
  std::string out = v < 0 ? "-" : "";
  out += d.digits[0];
  if (precision > 1) {
    out += '.';
    out += d.digits.substr(1);
    // Zero comes as the single digit "0" and is filled up here: at precision 3 it gives 0.00E+000.
    out.append(static_cast<size_t>(precision) - d.digits.size(), '0');
  }
  // exp10 has the point before the first digit while this notation has it after, hence one less.
  // Zero's exp10 is 1 by convention, and its exponent is given as 0 outright.
  int e = IsZeroText(d) ? 0 : d.exp10 - 1;
  out += fmt::format("E{}{:03d}", e < 0 ? '-' : '+', std::abs(e));
  return out;
}

// The shortest form at `precision` significant digits: fixed notation for ordinary sizes, an
// exponent for very large or small ones. A precision outside 1 to 18 falls back to 15.
std::string FormatGeneral(double v, int precision, const FormatSettings& fs) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  if (precision < 1 || precision > 18) precision = 15;
  if (v == 0) return "0";
  // The digits arrive at full count, as "5" and fourteen zeros for 0.5; the zeros at the end are
  // taken off so that the text reads 0.5. One digit is left in any case.
  Decimal d = ToDecimalSig(v, precision);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  std::string out = v < 0 ? "-" : "";
  // At 15 digits 1e14 (exp10 15) is still written out, while 1e15 becomes 1E15. At the small end
  // 0.00001 (exp10 -4) stays fixed and 0.000001 becomes 1E-6. The exponent has neither a plus nor
  // leading zeros, unlike FormatExponent's.
  if (d.exp10 > precision || d.exp10 < -4) {
    out += d.digits[0];
    if (d.digits.size() > 1) {
      out += fs.DecimalSeparator;
      out += d.digits.substr(1);
    }
    out += fmt::format("E{}", d.exp10 - 1);
    return out;
  }
  // Just as many decimals as there are digits behind the point: "125" with exp10 1 needs two. For
  // "12" with exp10 3 the difference is negative, and zero decimals give 120.
  int decimals = std::max(0, static_cast<int>(d.digits.size()) - d.exp10);
  out += FixedText(d, decimals, fs.DecimalSeparator, {});
  return out;
}

// The width counts characters, not bytes, so columns stay aligned with texts such as "°C". A text
// longer than the width is written whole, and a width of zero or less means no padding.
void Pad(std::string& out, std::string_view text, int width, bool left) {
  size_t len = Utf8Length(text);
  if (width > 0 && static_cast<size_t>(width) > len) {
    if (left) {
      out += text;
      out.append(static_cast<size_t>(width) - len, ' ');
    } else {
      out.append(static_cast<size_t>(width) - len, ' ');
      out += text;
    }
  } else {
    out += text;
  }
}

// Takes digits without a sign; the caller puts a minus in front afterwards, so that the zeros
// stand between the sign and the number.
std::string WithMinDigits(std::string digits, int precision) {
  if (precision > 0 && digits.size() < static_cast<size_t>(precision))
    digits.insert(0, static_cast<size_t>(precision) - digits.size(), '0');
  return digits;
}

}  // namespace

// A placeholder has the form %[index:][-][width][.precision]type. Arguments are consumed from left
// to right by argIndex; an index moves that position, and later placeholders go on from there:
// "%1:s %0:s %s" takes arguments 1, 0 and 1. Surplus arguments are ignored, whereas a missing one,
// one of the wrong kind or a broken placeholder raises EConvertError.
std::string FormatV(std::string_view pattern, std::span<const FormatArg> args,
                    const FormatSettings& fs) {
  std::string out;
  out.reserve(pattern.size() + 16 * args.size());
  size_t argIndex = 0;
  size_t i = 0;
  const size_t n = pattern.size();

  auto takeArg = [&]() -> const FormatArg& {
    if (argIndex >= args.size()) BadFormat(pattern);
    return args[argIndex++];
  };
  auto readNumber = [&](int& value) -> bool {  // digits or '*'
    // '*' takes the number from the argument list, which moves argIndex. In the pattern the width
    // comes before the precision and both before the value, so the arguments must be passed in
    // that order.
    if (i < n && pattern[i] == '*') {
      const FormatArg& a = takeArg();
      if (a.kind() != FormatArg::Kind::Int && a.kind() != FormatArg::Kind::UInt) BadFormat(pattern);
      value = static_cast<int>(a.AsInt());
      ++i;
      return true;
    }
    if (i < n && std::isdigit(static_cast<unsigned char>(pattern[i]))) {
      value = 0;
      while (i < n && std::isdigit(static_cast<unsigned char>(pattern[i]))) {
        value = value * 10 + (pattern[i] - '0');
        // Checked after each digit, so that the next multiplication cannot overflow an int and a
        // typing error cannot ask for an enormous field.
        if (value > 1'000'000) BadFormat(pattern);
        ++i;
      }
      return true;
    }
    return false;
  };

  while (i < n) {
    size_t pct = pattern.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(pattern.substr(i));
      break;
    }
    out.append(pattern.substr(i, pct - i));
    i = pct + 1;
    if (i >= n) BadFormat(pattern);
    if (pattern[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // [index:]
    int first = -1;
    size_t save = i;
    // A number here may be an index or a width, which the character after it decides: with ':' it
    // becomes the argument position and `first` is reset to -1, otherwise it stays in `first` and
    // is used as the width below.
    if (readNumber(first)) {
      if (i < n && pattern[i] == ':') {
        if (first < 0) BadFormat(pattern);
        argIndex = static_cast<size_t>(first);
        ++i;
        first = -1;
      }
    } else {
      i = save;
    }
    bool left = false;
    if (first < 0 && i < n && pattern[i] == '-') {
      left = true;
      ++i;
    }
    int width = -1;
    if (first >= 0) width = first;
    else readNumber(width);
    int precision = -1;
    if (i < n && pattern[i] == '.') {
      ++i;
      // A point without a number means precision 0, not the default: "%.f" writes no decimals.
      if (!readNumber(precision)) precision = 0;
    }
    if (i >= n) BadFormat(pattern);
    char type = static_cast<char>(std::tolower(static_cast<unsigned char>(pattern[i])));
    ++i;
    // Fetched after index, width and precision are read, since those may have moved argIndex.
    const FormatArg& a = takeArg();
    using K = FormatArg::Kind;
    std::string text;
    switch (type) {
      case 'd': {
        if (a.kind() == K::Int) {
          int64_t v = a.AsInt();
          // Negated in unsigned arithmetic because the smallest int64_t has no positive
          // counterpart. Precision is a minimum digit count: -5 under "%.3d" gives -005.
          uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
          text = (v < 0 ? "-" : "") + WithMinDigits(std::to_string(mag), precision);
        } else if (a.kind() == K::UInt) {
          text = WithMinDigits(std::to_string(a.AsUInt()), precision);
        } else {
          BadFormat(pattern);
        }
        break;
      }
      case 'u': {
        uint64_t v;
        if (a.kind() == K::Int) {
          // A signed argument that is not wide is first cut to 32 bits, so -1 reads as 4294967295.
          // Without that step it would be sign-extended to a 20-digit number.
          v = a.IsWide() ? static_cast<uint64_t>(a.AsInt())
                         : static_cast<uint64_t>(static_cast<uint32_t>(a.AsInt()));
        } else if (a.kind() == K::UInt) {
          v = a.AsUInt();
        } else {
          BadFormat(pattern);
        }
        text = WithMinDigits(std::to_string(v), precision);
        break;
      }
      case 'x': {
        uint64_t v;
        if (a.kind() == K::Int) {
          // The same cut as for 'u' keeps a narrow -1 at ffffffff, eight digits instead of
          // sixteen. The letters are small here and capital in IntToHex.
          v = a.IsWide() ? static_cast<uint64_t>(a.AsInt())
                         : static_cast<uint64_t>(static_cast<uint32_t>(a.AsInt()));
        } else if (a.kind() == K::UInt) {
          v = a.AsUInt();
        } else {
          BadFormat(pattern);
        }
        text = WithMinDigits(fmt::format("{:x}", v), precision);
        break;
      }
      case 'f':
      case 'n':
      case 'm':
      case 'e':
      case 'g': {
        // Whole numbers are not converted: an integer argument under a floating point placeholder
        // raises.
        if (a.kind() != K::Float) BadFormat(pattern);
        double v = a.AsFloat();
        if (type == 'f') {
          text = FormatFixed(v, precision < 0 ? 2 : precision, fs, false);
        } else if (type == 'n') {
          text = FormatFixed(v, precision < 0 ? 2 : precision, fs, true);
        } else if (type == 'm') {
          // The amount is formatted without its sign, and a negative one is put in parentheses.
          // The test for a character other than zeros, '.' and ',' leaves them off when rounding
          // brought the amount to zero, as for -0.001 at two decimals.
          std::string body =
              FormatFixed(std::fabs(v), precision < 0 ? fs.CurrencyDecimals : precision, fs, true);
          text = (v < 0 && body.find_first_not_of("0.,") != std::string::npos)
                     ? "(" + fs.CurrencyString + body + ")"
                     : fs.CurrencyString + body;
        } else if (type == 'e') {
          text = FormatExponent(v, precision < 0 ? 15 : precision);
        } else {
          text = FormatGeneral(v, precision < 0 ? 15 : precision, fs);
        }
        break;
      }
      case 'p': {
        if (a.kind() != K::Pointer) BadFormat(pattern);
        text = fmt::format("{:016X}", a.AsUInt());
        break;
      }
      case 's': {
        if (a.kind() != K::String && a.kind() != K::Char) BadFormat(pattern);
        std::string_view s = a.AsString();
        // Precision is the greatest number of characters, cut at a character boundary. Without one
        // the text is taken whole.
        if (precision >= 0) s = s.substr(0, Utf8PrefixBytes(s, static_cast<size_t>(precision)));
        text.assign(s);
        break;
      }
      default:
        BadFormat(pattern);
    }
    Pad(out, text, width, left);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Date and time text

namespace {

// Fills with zeros up to `digits` but does not shorten: 7 at two digits is 07, and 2024 at two
// digits stays 2024.
void AppendNumber(std::string& out, int v, int digits) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < digits) out.append(static_cast<size_t>(digits) - s.size(), '0');
  out += s;
}

bool StartsWithNoCase(std::string_view s, size_t pos, std::string_view what) {
  // Comparing lengths first keeps the loop within `s`; a word that runs past the end simply does
  // not match.
  if (pos + what.size() > s.size()) return false;
  for (size_t k = 0; k < what.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(s[pos + k])) != std::tolower(static_cast<unsigned char>(what[k])))
      return false;
  return true;
}

// The whole pattern is searched beforehand because the hour usually stands before its marker, as
// in "h:nn am/pm". Quoted stretches are skipped, since letters in them are literal text. An open
// quote makes the rest literal, so the search ends there.
bool UsesTwelveHour(std::string_view p) {
  for (size_t k = 0; k < p.size(); ++k) {
    char c = p[k];
    if (c == '\'' || c == '"') {
      size_t end = p.find(c, k + 1);
      if (end == std::string_view::npos) return false;
      k = end;
      continue;
    }
    if (StartsWithNoCase(p, k, "am/pm") || StartsWithNoCase(p, k, "a/p") ||
        StartsWithNoCase(p, k, "ampm"))
      return true;
  }
  return false;
}

void FormatDateTimeInto(std::string& out, std::string_view p, TDateTime t, const FormatSettings& fs,
                        int depth) {
  // Named formats are expanded by recursion, and a settings pattern could name itself, as a
  // ShortDateFormat containing "c" would. Beyond the second nesting nothing is added, which ends
  // such a loop.
  if (depth > 2) return;
  DateParts d;
  TimeParts tm;
  DecodeDateTime(t, d, tm);
  // Decided per pattern: a nested format looks for its own marker, and one in the outer pattern
  // does not change its hours.
  const bool twelve = UsesTwelveHour(p);
  // Remembers that the last field was an hour, which makes a following "m" or "mm" mean minutes:
  // "hh:mm" gives the time, "dd/mm" the month. Separators and literal text do not reset it;
  // another date or time field does.
  bool lastWasHour = false;
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Measures the run of one letter in either case and moves `i` past it. The length of the run
    // selects the form of the field.
    auto count = [&](char letter) {
      size_t k = i;
      while (k < p.size() && std::tolower(static_cast<unsigned char>(p[k])) == letter) ++k;
      size_t cnt = k - i;
      i = k;
      return static_cast<int>(cnt);
    };
    switch (lc) {
      case '\'':
      case '"': {
        size_t end = p.find(c, i + 1);
        // An open quote takes the rest of the pattern as literal text.
        if (end == std::string_view::npos) end = p.size();
        out.append(p.substr(i + 1, end - i - 1));
        i = end < p.size() ? end + 1 : end;
        break;
      }
      case 'c':
        ++i;
        FormatDateTimeInto(out, fs.ShortDateFormat, t, fs, depth + 1);
        // At exactly midnight the time is left out, so a bare date is shown as a date.
        if (tm.hour || tm.minute || tm.second || tm.msec) {
          out += ' ';
          FormatDateTimeInto(out, fs.LongTimeFormat, t, fs, depth + 1);
        }
        lastWasHour = false;
        break;
      case 'd': {
        int cnt = count('d');
        // The name arrays begin with Sunday at index 0 while the day of the week counts from 1,
        // hence the minus one below.
        int dow = DayOfWeek(t);
        if (cnt == 1) AppendNumber(out, d.day, 1);
        else if (cnt == 2) AppendNumber(out, d.day, 2);
        else if (cnt == 3) out += fs.ShortDayNames[static_cast<size_t>(dow - 1)];
        else if (cnt == 4) out += fs.LongDayNames[static_cast<size_t>(dow - 1)];
        else if (cnt == 5) FormatDateTimeInto(out, fs.ShortDateFormat, t, fs, depth + 1);
        else FormatDateTimeInto(out, fs.LongDateFormat, t, fs, depth + 1);
        lastWasHour = false;
        break;
      }
      case 'm': {
        int cnt = count('m');
        if (lastWasHour && cnt <= 2) {
          AppendNumber(out, tm.minute, cnt);
        } else if (cnt == 1) {
          AppendNumber(out, d.month, 1);
        } else if (cnt == 2) {
          AppendNumber(out, d.month, 2);
        } else if (cnt == 3) {
          out += fs.ShortMonthNames[static_cast<size_t>(d.month - 1)];
        } else {
          out += fs.LongMonthNames[static_cast<size_t>(d.month - 1)];
        }
        lastWasHour = false;
        break;
      }
      case 'y': {
        int cnt = count('y');
        // One or two letters give the year of the century, so 2005 is 05; three or more give at
        // least four digits.
        if (cnt <= 2) AppendNumber(out, d.year % 100, 2);
        else AppendNumber(out, d.year, 4);
        lastWasHour = false;
        break;
      }
      case 'h': {
        int cnt = count('h');
        int h = tm.hour;
        if (twelve) {
          // 0 and 12 both leave remainder 0 and are shown as 12: 00:30 becomes 12:30 am and 12:30
          // stays 12:30 pm.
          h %= 12;
          if (h == 0) h = 12;
        }
        AppendNumber(out, h, cnt >= 2 ? 2 : 1);
        lastWasHour = true;
        break;
      }
      case 'n': {
        int cnt = count('n');
        AppendNumber(out, tm.minute, cnt >= 2 ? 2 : 1);
        lastWasHour = false;
        break;
      }
      case 's': {
        int cnt = count('s');
        AppendNumber(out, tm.second, cnt >= 2 ? 2 : 1);
        lastWasHour = false;
        break;
      }
      case 'z': {
        int cnt = count('z');
        // Milliseconds are a number, not a fraction: 7 ms is 7 under "z" and 007 under "zzz".
        // Behind a decimal point only the three-letter form reads correctly.
        AppendNumber(out, tm.msec, cnt >= 3 ? 3 : 1);
        lastWasHour = false;
        break;
      }
      case 't': {
        int cnt = count('t');
        FormatDateTimeInto(out, cnt == 1 ? fs.ShortTimeFormat : fs.LongTimeFormat, t, fs, depth + 1);
        lastWasHour = false;
        break;
      }
      case 'a': {
        // "am/pm" and "a/p" are written in the case of their first letter in the pattern, whereas
        // "ampm" takes the texts of the settings. An 'a' that starts none of the three is copied
        // as it stands.
        bool pm = tm.hour >= 12;
        if (StartsWithNoCase(p, i, "am/pm")) {
          bool upper = std::isupper(static_cast<unsigned char>(p[i])) != 0;
          out += pm ? (upper ? "PM" : "pm") : (upper ? "AM" : "am");
          i += 5;
        } else if (StartsWithNoCase(p, i, "a/p")) {
          bool upper = std::isupper(static_cast<unsigned char>(p[i])) != 0;
          out += pm ? (upper ? "P" : "p") : (upper ? "A" : "a");
          i += 3;
        } else if (StartsWithNoCase(p, i, "ampm")) {
          out += pm ? fs.TimePMString : fs.TimeAMString;
          i += 4;
        } else {
          out += c;
          ++i;
        }
        break;
      }
      case '/':
        // '/' and ':' are placeholders for the separators of the settings, not literal characters.
        // To get them literally, a pattern has to quote them.
        out += fs.DateSeparator;
        ++i;
        break;
      case ':':
        out += fs.TimeSeparator;
        ++i;
        break;
      default:
        out += c;
        ++i;
        break;
    }
  }
}

}  // namespace

std::string FormatDateTime(std::string_view pattern, TDateTime t, const FormatSettings& fs) {
  std::string out;
  // An empty pattern stands for "c": short date, then the long time unless it is midnight.
  if (pattern.empty()) pattern = "c";
  FormatDateTimeInto(out, pattern, t, fs, 0);
  return out;
}

std::string DateToStr(TDateTime t, const FormatSettings& fs) {
  return FormatDateTime(fs.ShortDateFormat, t, fs);
}
std::string TimeToStr(TDateTime t, const FormatSettings& fs) {
  return FormatDateTime(fs.LongTimeFormat, t, fs);
}
// Through "c", so a value at exactly midnight gives the date without a time; TryStrToDateTime
// accepts a date alone as well.
std::string DateTimeToStr(TDateTime t, const FormatSettings& fs) { return FormatDateTime("c", t, fs); }

// ---------------------------------------------------------------------------------------------
// Numbers

std::string IntToStr(int64_t v) { return std::to_string(v); }

std::string IntToHex(uint64_t v, int digits) {
  // `digits` is a minimum: 255 at 4 gives 00FF, and a longer number is not cut.
  return WithMinDigits(fmt::format("{:X}", v), digits);
}

// 15 significant digits hide binary noise, so 0.1 + 0.2 is written 0.3. The price is that two
// neighbouring doubles can share one text.
std::string FloatToStr(double v, const FormatSettings& fs) { return FormatGeneral(v, 15, fs); }

std::string FloatToStrFixed(double v, int decimals, const FormatSettings& fs) {
  return FormatFixed(v, decimals, fs, false);
}

namespace {

// Reads [blanks][sign][$ or 0x]digits for a type with the range lo to hi. Blanks in front are
// skipped, but one at the end makes the text invalid. `out` is written on success alone.
bool ParseInt(std::string_view s, int64_t lo, int64_t hi, int64_t& out) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < s.size() && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Catches an empty text, a lone sign and a prefix without digits such as "$".
  if (i >= s.size()) return false;
  uint64_t mag = 0;
  // The largest magnitude for the sign at hand. Adding 1 before negating and again afterwards
  // avoids negating lo itself, which would overflow for 64 bits; for 32 bits it gives 2147483648
  // below zero and 2147483647 above.
  const uint64_t limit = neg ? static_cast<uint64_t>(-(lo + 1)) + 1 : static_cast<uint64_t>(hi);
  for (; i < s.size(); ++i) {
    int digit;
    char c = s[i];
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    // Tested before multiplying: a long text could otherwise wrap around and come out as a small
    // number that looks valid.
    if (mag > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
      return false;
    mag = mag * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Hexadecimal texts may give the full unsigned range of the type (as "$FFFFFFFF" gives -1).
    if (base == 10 && mag > limit) return false;
  }
  // The magnitude is negated in unsigned arithmetic, so that the minimum of the type ("-$80000000",
  // "-9223372036854775808") is no signed overflow.
  if (base == 16) {
    // A hexadecimal text is the bit pattern of the type: its unsigned range reads as the two's
    // complement value ("$FFFFFFFF" is -1), and a sign negates that pattern.
    const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);  // 2^bits - 1
    if (mag > span) return false;
    // "-$1" for 32 bits: 0 - 1 masked with the span is $FFFFFFFF, which the next step turns into
    // -1.
    uint64_t bits = neg ? (0 - mag) & span : mag;
    // Patterns above hi are the negative half. For $FFFFFFFF the difference to hi, less 1, is
    // $7FFFFFFF, and adding lo gives -1. The detour stays within int64_t for both widths.
    out = bits > static_cast<uint64_t>(hi) ? static_cast<int64_t>(bits - static_cast<uint64_t>(hi) - 1) + lo
                                           : static_cast<int64_t>(bits);
    return true;
  }
  // "-2147483648" has magnitude 2^31: one less is negated and then 1 subtracted, so that the
  // 64-bit minimum works the same way. Zero is handled apart because mag - 1 would wrap.
  out = !neg ? static_cast<int64_t>(mag)
       : mag == 0 ? 0
                  : -static_cast<int64_t>(mag - 1) - 1;  // mag <= -lo was checked above
  return true;
}

}  // namespace

bool TryStrToInt(std::string_view text, int32_t& out) {
  // Parsed into a 64-bit variable, so that `out` keeps its value when the text is refused.
  int64_t v;
  if (!ParseInt(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), v))
    return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool TryStrToInt64(std::string_view text, int64_t& out) {
  return ParseInt(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), out);
}

int32_t StrToIntDef(std::string_view text, int32_t def) {
  int32_t v;
  return TryStrToInt(text, v) ? v : def;
}

int64_t StrToInt64Def(std::string_view text, int64_t def) {
  int64_t v;
  return TryStrToInt64(text, v) ? v : def;
}

int32_t StrToInt(std::string_view text) {
  int32_t v;
  if (!TryStrToInt(text, v))
    throw EConvertError(fmt::format("'{}' is not a valid integer value", text));
  return v;
}

bool TryStrToFloat(std::string_view text, double& out, const FormatSettings& fs) {
  // Blanks and tabs at both ends are allowed, unlike in ParseInt, which takes them in front only.
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  if (b == e) return false;
  // Check the grammar "[sign]digits[separator digits][e[sign]digits]" in place. A text that is
  // already the plain form (no '+' before it, '.' as separator: every number the program writes)
  // is read where it stands; any other is first copied into the plain form. Any length: the
  // writers give every finite double in full ("%.3f" of 1e300 has 305 characters), and each must
  // read back.
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const std::string_view sep = fs.DecimalSeparator;
  size_t i = b;
  bool plain = sep == ".";
  if (text[i] == '+' || text[i] == '-') {
    plain = plain && text[i] == '-';
    ++i;
  }
  // Digits on both sides of the separator are counted together, so ".5" and "5." pass while a lone
  // separator does not. Thousands separators are no part of the grammar: with '.' as the decimal
  // separator "1,234" is refused.
  size_t digits = 0;
  for (; i < e && isDigit(text[i]); ++i) ++digits;
  size_t sepAt = std::string_view::npos;
  if (!sep.empty() && text.substr(i, e - i).starts_with(sep)) {
    sepAt = i;
    i += sep.size();
    for (; i < e && isDigit(text[i]); ++i) ++digits;
  }
  if (digits == 0) return false;
  if (i < e && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < e && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent = 0;
    for (; i < e && isDigit(text[i]); ++i) ++exponent;
    // "1e" and "1e+" are refused here; from_chars alone would read the 1 and stop before the 'e'.
    if (exponent == 0) return false;
  }
  if (i != e) return false;
  std::string buf;
  std::string_view number = text.substr(b, e - b);
  // from_chars knows neither a leading '+' nor any separator but '.'. With "," as separator "+1,5"
  // is copied as "1.5".
  if (!plain) {
    buf.reserve(e - b);
    size_t from = b;
    if (text[from] == '+') ++from;
    if (sepAt != std::string_view::npos) {
      buf.append(text.substr(from, sepAt - from));
      buf += '.';
      buf.append(text.substr(sepAt + sep.size(), e - sepAt - sep.size()));
    } else {
      buf.append(text.substr(from, e - from));
    }
    number = buf;
  }
  double v = 0;
  const char* end = number.data() + number.size();
  auto res = std::from_chars(number.data(), end, v);
  // A well-formed number can still be too large for a double, as "1e999" is; that counts as a
  // failure, not as infinity.
  if (res.ec != std::errc() || res.ptr != end) return false;
  out = v;
  return true;
}

double StrToFloatDef(std::string_view text, double def, const FormatSettings& fs) {
  double v;
  return TryStrToFloat(text, v, fs) ? v : def;
}

std::optional<int32_t> WholeNumberIn(std::string_view text, int32_t aMin, int32_t aMax) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // The sign is taken off this copy for the digit check; TryStrToInt below gets the text with its
  // sign.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  // Only decimal digits: TryStrToInt would also take "$1F" and "0x1F".
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int32_t value = 0;
  // Both bounds are inclusive. A number too long for 32 bits fails in TryStrToInt and gives
  // nullopt like one out of range.
  if (!TryStrToInt(text, value) || value < aMin || value > aMax) return std::nullopt;
  return value;
}

std::optional<int32_t> DigitsNumberIn(std::string_view text, int32_t aMin, int32_t aMax) {
  // Stricter than WholeNumberIn: a sign or a blank is refused as well. An empty text passes this
  // test and is refused by the call below.
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return WholeNumberIn(text, aMin, aMax);
}

double StrToFloat(std::string_view text, const FormatSettings& fs) {
  double v;
  if (!TryStrToFloat(text, v, fs))
    throw EConvertError(fmt::format("'{}' is not a valid floating point value", text));
  return v;
}

namespace {

// A cursor over the text for the date and time readers. A failed Number may already have moved it,
// so callers give up on a false result, and trying another form needs a new Scanner.
struct Scanner {
  std::string_view s;
  size_t i = 0;
  void SkipBlanks() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  bool Number(int& v, int& digits) {
    digits = 0;
    v = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // Nine digits fit an int whatever they are; a tenth makes the scan fail instead of
      // overflowing.
      if (digits >= 9) return false;
      v = v * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    // The digit count includes leading zeros and is needed besides the value: it tells the year 05
    // from 0005 and the fraction .05 from .5.
    return digits > 0;
  }
  bool Char(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // A separator of one or more bytes.
  bool Char(std::string_view c) {
    if (c.empty() || !s.substr(i).starts_with(c)) return false;
    i += c.size();
    return true;
  }
  bool AtEnd() const { return i >= s.size(); }
};

// Order of the day, month and year fields in a date pattern, e.g. "dmy".
std::string DateOrder(const std::string& pattern) {
  // Each field is noted at its first appearance: "yyyy-mm-dd" gives "ymd". A pattern that lacks
  // one of the three falls back to "dmy", so ScanDate can index three distinct letters.
  std::string order;
  for (char c : pattern) {
    char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((lc == 'd' || lc == 'm' || lc == 'y') && order.find(lc) == std::string::npos) order += lc;
  }
  if (order.size() != 3) order = "dmy";
  return order;
}

// Reads two or three numbers joined by the date separator, in the field order of ShortDateFormat,
// and leaves the scanner behind them so that a time may follow.
bool ScanDate(Scanner& sc, TDateTime& out, const FormatSettings& fs) {
  int nums[3], digs[3];
  int count = 0;
  sc.SkipBlanks();
  if (!sc.Number(nums[0], digs[0])) return false;
  count = 1;
  // A separator must be followed by another number, so "3.4." fails, with '.' as the separator,
  // instead of being read as day and month.
  while (count < 3 && sc.Char(fs.DateSeparator)) {
    if (!sc.Number(nums[count], digs[count])) return false;
    ++count;
  }
  if (count < 2) return false;  // a lone number is not a date
  TDateTime today = plat::Date();
  DateParts now = DecodeDate(today);
  int y = now.year, m = 0, d = 0;
  bool yearGiven = false;
  int yearDigits = 4;
  std::string order = DateOrder(fs.ShortDateFormat);
  if (count == 3) {
    for (int k = 0; k < 3; ++k) {
      if (order[static_cast<size_t>(k)] == 'd') d = nums[k];
      else if (order[static_cast<size_t>(k)] == 'm') m = nums[k];
      else {
        y = nums[k];
        yearDigits = digs[k];
        yearGiven = true;
      }
    }
  } else {
    // Two numbers: day and month in the pattern's order, this year.
    std::string dm;
    for (char c : order)
      if (c != 'y') dm += c;
    // With "dmy" the text "3.4" is 3 April; with "mdy" or "ymd" the first number is the month.
    if (dm[0] == 'd') {
      d = nums[0];
      m = nums[1];
    } else {
      m = nums[0];
      d = nums[1];
    }
  }
  if (yearGiven && yearDigits <= 2) {
    // The window starts TwoDigitYearCenturyWindow years before the current one. In 2024 with a
    // window of 50 it starts at 1974: 80 becomes 1980, and 30 becomes 1930, which lies before the
    // start and moves to 2030. A window of 0 gives the current century.
    int century = now.year - fs.TwoDigitYearCenturyWindow;
    y += (century / 100) * 100;
    if (fs.TwoDigitYearCenturyWindow > 0 && y < century) y += 100;
  }
  // Nothing above checks the ranges of day and month; the numbers go to TryEncodeDate as they were
  // read, and its answer is the result.
  return TryEncodeDate(y, m, d, out);
}

// Hours and minutes are required; seconds, a fraction and an AM or PM marker are optional. A
// number without a time separator is refused.
bool ScanTime(Scanner& sc, TDateTime& out, const FormatSettings& fs) {
  int h = 0, n = 0, s = 0, ms = 0, dg;
  sc.SkipBlanks();
  if (!sc.Number(h, dg)) return false;
  if (sc.Char(fs.TimeSeparator)) {
    if (!sc.Number(n, dg)) return false;
    if (sc.Char(fs.TimeSeparator)) {
      if (!sc.Number(s, dg)) return false;
      // The point is accepted besides the decimal separator of the settings.
      if (sc.Char('.') || sc.Char(fs.DecimalSeparator)) {
        int digits;
        if (!sc.Number(ms, digits)) return false;
        // Scales the fraction to milliseconds by its digit count: ".5" becomes 500, ".05" becomes
        // 50, and ".1234" is cut to 123 without rounding.
        while (digits > 3) {
          ms /= 10;
          --digits;
        }
        while (digits < 3) {
          ms *= 10;
          ++digits;
        }
      }
    }
  } else {
    return false;
  }
  sc.SkipBlanks();
  auto ampm = [&](std::string_view word) {
    // An empty marker in the settings would match anywhere and turn every time into a morning one.
    if (word.empty()) return false;
    if (StartsWithNoCase(sc.s, sc.i, word)) {
      sc.i += word.size();
      return true;
    }
    return false;
  };
  // The marker of the settings is tried before the English one. With a marker the hour must be 1
  // to 12: 12 AM is hour 0, 12 PM stays 12, and 3 PM becomes 15.
  if (ampm(fs.TimeAMString) || ampm("AM")) {
    if (h < 1 || h > 12) return false;
    if (h == 12) h = 0;
  } else if (ampm(fs.TimePMString) || ampm("PM")) {
    if (h < 1 || h > 12) return false;
    if (h != 12) h += 12;
  }
  return TryEncodeTime(h, n, s, ms, out);
}

}  // namespace

bool TryStrToDate(std::string_view text, TDateTime& out, const FormatSettings& fs) {
  Scanner sc{text};
  TDateTime d;
  if (!ScanDate(sc, d, fs)) return false;
  sc.SkipBlanks();
  // Anything left after the date, a time included, makes the text invalid.
  if (!sc.AtEnd()) return false;
  out = d;
  return true;
}

bool TryStrToTime(std::string_view text, TDateTime& out, const FormatSettings& fs) {
  Scanner sc{text};
  TDateTime t;
  if (!ScanTime(sc, t, fs)) return false;
  sc.SkipBlanks();
  if (!sc.AtEnd()) return false;
  out = t;
  return true;
}

// Accepts a date, a date followed by a time, or a time alone. Once a date has been read, the
// remainder must be a valid time.
bool TryStrToDateTime(std::string_view text, TDateTime& out, const FormatSettings& fs) {
  Scanner sc{text};
  TDateTime d;
  if (ScanDate(sc, d, fs)) {
    sc.SkipBlanks();
    if (sc.AtEnd()) {
      out = d;
      return true;
    }
    TDateTime t;
    if (!ScanTime(sc, t, fs)) return false;
    sc.SkipBlanks();
    if (!sc.AtEnd()) return false;
    // A TDateTime counts the time of day away from zero on both sides: its whole part is the day
    // and the size of its fraction the time. Day -1 at 06:00 is therefore -1.25, and adding 0.25
    // would give -0.75, another day.
    out = TDateTime(d.value >= 0 ? d.value + t.value : d.value - t.value);
    return true;
  }
  // Reached when the text does not start with a date, as "10:30" does not when ':' is no date
  // separator. The text is scanned again from its beginning.
  return TryStrToTime(text, out, fs);
}

TDateTime StrToDateTime(std::string_view text, const FormatSettings& fs) {
  TDateTime t;
  if (!TryStrToDateTime(text, t, fs))
    throw EConvertError(fmt::format("'{}' is not a valid date and time", text));
  return t;
}

}  // namespace plat
