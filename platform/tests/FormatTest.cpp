#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/Format.h"

using namespace plat;

TEST(Format, Directives) {
  struct Case {
    std::string expected, actual;
  } cases[] = {
      {"0x46", Format("0x%.2x", 0x46)},
      {"0xba", Format("0x%.2x", 0xBA)},
      {"ffffffff", Format("%x", -1)},
      {"ffffffffffffffff", Format("%x", int64_t{-1})},
      {"4294967295", Format("%u", -1)},
      {"-007", Format("%.3d", -7)},
      {"[   42]", Format("[%5d]", 42)},
      {"[42   ]", Format("[%-5d]", 42)},
      {"Error no #11", Format("Error no #%d", 11)},
      {"3.142", Format("%.3f", 3.14159)},
      {"0.13", Format("%.2f", 0.125)},   // exact halves go away from zero
      {"-0.13", Format("%.2f", -0.125)},
      {"2.67", Format("%.2f", 2.675)},   // 2.675 is stored below the half
      {"3", Format("%.0f", 2.5)},
      {"0.00", Format("%.2f", -0.001)},  // no negative zero
      {"12.0", Format("%.1f", 11.96)},
      {"1,234,567.89", Format("%n", 1234567.891)},
      {"1.23E+002", Format("%.3e", 123.456)},
      {"1.00000000000000E+000", Format("%e", 1.0)},
      {"1.5", Format("%g", 1.5)},
      {"1E20", Format("%g", 1e20)},
      {"1.5E-7", Format("%g", 1.5e-7)},
      {"0.0001", Format("%g", 0.0001)},
      {"$1,234.50", Format("%m", 1234.5)},
      {"abc", Format("%s", std::string("abc"))},
      {"ab", Format("%.2s", "abc")},
      {"[  é]", Format("[%3s]", "é")},  // widths count characters, not bytes
      {"b a b", Format("%1:s %0:s %s", "a", "b")},
      {"100%", Format("%d%%", 100)},
      {"[  7]", Format("[%*d]", 3, 7)},
      {"x", Format("%s", 'x')},
      {"0000000000001000", Format("%p", reinterpret_cast<const void*>(0x1000))},
      {"Batt 1: 5 cells", Format("Batt %d: %d cells", 1, 5u)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(Format, MismatchedOrMissingArgumentsRaise) {
  EXPECT_THROW(Format("%d", 1.5), EConvertError);
  EXPECT_THROW(Format("%f", 1), EConvertError);
  EXPECT_THROW(Format("%s", 1), EConvertError);
  EXPECT_THROW(Format("%d %d", 1), EConvertError);
  EXPECT_THROW(Format("%q", 1), EConvertError);
  EXPECT_THROW(Format("50%"), EConvertError);
  // A text given as an argument is never read as a pattern.
  EXPECT_EQ(Format("%s", "100% sure"), "100% sure");
}

TEST(Format, NonFiniteNumbers) {
  EXPECT_EQ(Format("%.2f", std::nan("")), "NAN");
  EXPECT_EQ(Format("%.2f", -INFINITY), "-INF");
}

TEST(FormatDateTime, Patterns) {
  TDateTime t = EncodeDateTime(2026, 12, 12, 9, 5, 7, 42);
  struct Case {
    const char* pattern;
    const char* expected;
  } cases[] = {
      {"dd/m/yyyy", "12/12/2026"},
      {"d/m/yy", "12/12/26"},
      {"hh:nn:ss", "09:05:07"},
      {"hh:nn:ss.zzz", "09:05:07.042"},
      {"dddd dd mmmm yyyy", "Saturday 12 December 2026"},
      {"ddd mmm", "Sat Dec"},
      {"yyyymmdd", "20261212"},
      {"yyyy-mm-dd hh:nn:ss", "2026-12-12 09:05:07"},
      {"hh:mm", "09:05"},  // m right after h means minutes
      {"h:nn am/pm", "9:05 am"},
      {"h:nn AMPM", "9:05 AM"},
      {"'Day' d", "Day 12"},
      {"\"at\" hh", "at 09"},
      {"c", "12/12/2026 09:05:07"},
      {"ddddd", "12/12/2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.pattern, t), c.expected) << c.pattern;
  EXPECT_EQ(FormatDateTime("c", EncodeDate(2026, 1, 5)), "05/1/2026");
  EXPECT_EQ(FormatDateTime("h:nn a/p", EncodeTime(0, 30, 0, 0)), "12:30 a");
  EXPECT_EQ(FormatDateTime("h:nn a/p", EncodeTime(13, 30, 0, 0)), "1:30 p");
}

TEST(Parse, Integers) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"12", true, 12},     {"  -12", true, -12},  {"+7", true, 7},
      {"$FF", true, 255},   {"0x10", true, 16},    {"$FFFFFFFF", true, -1},
      {"2147483647", true, 2147483647},            {"2147483648", false, 0},
      {"-2147483648", true, -2147483647 - 1},      {"12 ", false, 0},
      {"", false, 0},       {"1.5", false, 0},     {"abc", false, 0},
  };
  for (const auto& c : cases) {
    int32_t v = 0;
    EXPECT_EQ(TryStrToInt(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  EXPECT_EQ(StrToIntDef("x", 5), 5);
  EXPECT_THROW(StrToInt("x"), EConvertError);
}

// The minimum of each type, written with a sign and a magnitude, is read without overflowing.
TEST(Parse, IntegerExtremes) {
  constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases64[] = {
      {"-$8000000000000000", true, kMin64},  {"-0x8000000000000000", true, kMin64},
      {"$8000000000000000", true, kMin64},   {"-9223372036854775808", true, kMin64},
      {"9223372036854775807", true, kMax64}, {"$7FFFFFFFFFFFFFFF", true, kMax64},
      {"-$7FFFFFFFFFFFFFFF", true, -kMax64}, {"$FFFFFFFFFFFFFFFF", true, -1},
      {"-$FFFFFFFFFFFFFFFF", true, 1},       {"-$1", true, -1},
      {"-0x0", true, 0},                     {"-0", true, 0},
      {"$10000000000000000", false, 0},      {"-9223372036854775809", false, 0},
      {"9223372036854775808", false, 0},     {"-$", false, 0},
  };
  for (const auto& c : cases64) {
    int64_t v = 0;
    EXPECT_EQ(TryStrToInt64(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  struct Case32 {
    const char* text;
    bool ok;
    int32_t value;
  } cases32[] = {
      {"-$80000000", true, std::numeric_limits<int32_t>::min()},
      {"-0x80000000", true, std::numeric_limits<int32_t>::min()},
      {"-$FFFFFFFF", true, 1},
      {"-$100000000", false, 0},
  };
  for (const auto& c : cases32) {
    int32_t v = 0;
    EXPECT_EQ(TryStrToInt(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(Parse, Floats) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"1.5", true, 1.5},    {" -2.25 ", true, -2.25}, {"3", true, 3},
      {".5", true, 0.5},     {"1e3", true, 1000},      {"1.5E-2", true, 0.015},
      {"1,5", false, 0},     {"1..5", false, 0},       {"", false, 0},
      {"e3", false, 0},      {"1e", false, 0},         {"nan", false, 0},
  };
  for (const auto& c : cases) {
    double v = 0;
    EXPECT_EQ(TryStrToFloat(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
  }
  EXPECT_THROW(StrToFloat("abc"), EConvertError);
}

// Every writer of numbers gives texts that the reader takes back, for the extremes of the double
// range too: "%.3f" of 1e300 is 305 characters long (a reader with a 128-byte buffer read it as no
// number, so a limit of 1e300 written to the grid came back as 0, "not set"), and the largest
// doubles rounded to 15 digits passed the largest double.
TEST(Parse, EveryWrittenNumberReadsBack) {
  const double max = std::numeric_limits<double>::max();
  const double values[] = {0.0,     -0.0,    0.1,     -2.5,   9999.9995, 123456789.125,      1e15,
                           1e300,   -1e300,  1e308,   max,    -max,      1.7976931348623155e308,
                           1e-300,  std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min()};
  struct Writer {
    const char* name;
    std::function<std::string(double)> write;
    // How far the text may lie from the value: an absolute step (fixed decimals) or a relative one.
    double absolute, relative;
  } writers[] = {
      {"FloatToStr", [](double v) { return FloatToStr(v); }, 0, 1e-14},
      {"FloatToStrFixed 0", [](double v) { return FloatToStrFixed(v, 0); }, 0.5, 0},
      {"FloatToStrFixed 3", [](double v) { return FloatToStrFixed(v, 3); }, 0.0005, 0},
      {"%.3f", [](double v) { return Format("%.3f", v); }, 0.0005, 0},
      {"%.0f", [](double v) { return Format("%.0f", v); }, 0.5, 0},
      {"%.9e", [](double v) { return Format("%.9e", v); }, 0, 1e-8},
      {"%g", [](double v) { return Format("%g", v); }, 0, 1e-14},
  };
  for (const Writer& w : writers)
    for (double v : values) {
      const std::string text = w.write(v);
      SCOPED_TRACE(std::string(w.name) + ": " + text.substr(0, 40) + (text.size() > 40 ? "..." : ""));
      double back = std::numeric_limits<double>::quiet_NaN();
      ASSERT_TRUE(TryStrToFloat(text, back));
      ASSERT_TRUE(std::isfinite(back));
      EXPECT_LE(std::fabs(back - v), w.absolute * (1 + 1e-12) + std::fabs(v) * std::max(w.relative, 1e-16));
    }
}

// Texts of digits, separators, signs, exponents and blanks of up to 400 characters, and numbers of up
// to 350 digits as the writers give them: the reader
// takes exactly those that C's strtod reads whole, and gives its value; at the edges of the range,
// where strtod reports ERANGE, it may refuse the text but never gives anything but a finite number
// (bounded, seeded).
TEST(Parse, FloatsAgreeWithStrtodOnRandomTexts) {
  ASSERT_NE(std::setlocale(LC_NUMERIC, "C"), nullptr);
  std::mt19937 random(80);
  // No 'x', 'i' or 'n': strtod's hexadecimal, "inf" and "nan" are no texts of ours.
  const std::string alphabet = "0123456789000000000.eE+-  ,";
  for (int round = 0; round < 20000; ++round) {
    const auto draw = [&](size_t aMax) { return std::uniform_int_distribution<size_t>(0, aMax)(random); };
    std::string text;
    if (round % 2) {
      // Any characters of the alphabet.
      text.assign(draw(round % 10 == 1 ? 400 : 12), ' ');
      for (char& c : text) c = alphabet[draw(alphabet.size() - 1)];
    } else {
      // Numbers as written: sign, up to 350 digits, decimals, an exponent.
      const auto digits = [&](size_t aMax) {
        std::string d(draw(aMax), '0');
        for (char& c : d) c = static_cast<char>('0' + draw(9));
        return d;
      };
      text = std::string(draw(1), ' ') + (draw(1) ? "-" : "") + digits(350);
      if (draw(1)) text += "." + digits(20);
      if (draw(2) == 0) text += std::string(draw(1) ? "e" : "E") + (draw(1) ? "-" : "+") + digits(3);
    }
    SCOPED_TRACE("\"" + text + "\"");
    double ours = 0;
    const bool taken = TryStrToFloat(text, ours);
    const size_t first = text.find_first_not_of(' ');
    const std::string trimmed =
        first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
    char* end = nullptr;
    errno = 0;
    const double theirs = trimmed.empty() ? 0 : std::strtod(trimmed.c_str(), &end);
    const bool whole = !trimmed.empty() && end == trimmed.c_str() + trimmed.size();
    if (!whole) {
      ASSERT_FALSE(taken);
    } else if (errno == ERANGE) {
      if (taken) {
        ASSERT_TRUE(std::isfinite(ours));
      }
    } else {
      ASSERT_TRUE(taken);
      ASSERT_EQ(ours, theirs);
    }
  }
}

TEST(Parse, DatesAndTimes) {
  TDateTime t;
  ASSERT_TRUE(TryStrToDateTime("12/3/2026 14:05:09", t));
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", t), "2026-03-12 14:05:09");
  ASSERT_TRUE(TryStrToDate("1/1/1970", t));
  EXPECT_EQ(t.value, 25569.0);
  ASSERT_TRUE(TryStrToTime("2:30 PM", t));
  EXPECT_EQ(FormatDateTime("hh:nn", t), "14:30");
  ASSERT_TRUE(TryStrToDateTime("31/12/99", t));
  EXPECT_EQ(DecodeDate(t).year, 1999);
  EXPECT_FALSE(TryStrToDate("31/2/2026", t));
  EXPECT_FALSE(TryStrToDate("12-3-2026", t));
  EXPECT_FALSE(TryStrToDateTime("12/3/2026 25:00", t));
  EXPECT_FALSE(TryStrToDateTime("12/3/2026 x", t));
}

TEST(Parse, FormattedFloatsReadBack) {
  for (double v : {0.0, 1.0, -1.5, 3.14159265358979, 1e-7, 123456789012.5, 2.2250738585072014e-308}) {
    double back = 0;
    ASSERT_TRUE(TryStrToFloat(FloatToStr(v), back)) << FloatToStr(v);
    EXPECT_NEAR(back, v, std::fabs(v) * 1e-14) << FloatToStr(v);
  }
}

// Fixed decimals are the double's exact value rounded half away from zero: against glibc's exact
// expansion of the same double ("%.200f" writes every digit of values above 2^-147), rounded by
// hand, for seeded doubles from 2^-40 to 2^70 of either sign with every count of decimals, exact
// halves at each count, and the edges of the 64-bit reckoning.
TEST(Format, FixedDecimalsAreTheExactValueRoundedHalfAway) {
  auto reference = [](double v, int decimals) {
    char exact[512];
    std::snprintf(exact, sizeof exact, "%.200f", std::fabs(v));
    std::string s(exact);
    const size_t point = s.find('.');
    std::string digits = s.substr(0, point) + s.substr(point + 1, static_cast<size_t>(decimals));
    const bool up = s[point + 1 + static_cast<size_t>(decimals)] >= '5';
    for (size_t i = digits.size(); up && i-- > 0;) {
      if (digits[i] == '9') {
        digits[i] = '0';
        if (i == 0) digits.insert(digits.begin(), '1');
      } else {
        ++digits[i];
        break;
      }
    }
    const size_t wholeLength = digits.size() - static_cast<size_t>(decimals);
    std::string whole = digits.substr(0, wholeLength);
    whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size() - 1));  // "0" stays
    const std::string text = whole + (decimals ? "." + digits.substr(wholeLength) : "");
    const bool zero = digits.find_first_not_of('0') == std::string::npos;
    return (v < 0 && !zero ? "-" : "") + text;
  };
  std::vector<double> values = {0.0, -0.0, 0.5, -0.5, 2.5, 0.125, -0.0625, 1e-300, -1e-300, 4.9e-324,
                                9007199254740991.0, 18446744073709551615.0, 1.8446744073709552e19 / 1000,
                                0.0005, 0.0015, 2.2 + 0.999, 24.56789, 123456.7895};
  std::mt19937_64 random(125);
  for (int i = 0; i < 10000; ++i) {
    const double mantissa = static_cast<double>(random() >> 11) / 9007199254740992.0;  // [0, 1), 53 bits
    values.push_back((random() & 1 ? -1 : 1) * std::ldexp(mantissa, static_cast<int>(random() % 110) - 40));
  }
  for (int i = 0; i < 2000; ++i)  // exact halves at some count of decimals
    values.push_back((random() & 1 ? -1 : 1) * std::ldexp(static_cast<double>(random() % 100000 * 2 + 1),
                                                          -static_cast<int>(random() % 20 + 1)));
  for (const double v : values) {
    for (int decimals = 0; decimals <= 18; ++decimals) {
      if (std::fabs(v) < std::ldexp(1.0, -147) && v != 0) continue;  // "%.200f" would not be exact
      ASSERT_EQ(FloatToStrFixed(v, decimals), reference(v, decimals)) << std::hexfloat << v << " " << decimals;
      if (decimals == 3) {
        ASSERT_EQ(Format("%.3f", v), reference(v, 3));
      }
    }
  }
}
