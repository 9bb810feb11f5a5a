/*
 * Checks the text layer by comparing results with literal expected strings, mostly through tables
 * of input and expected output walked by a loop. Numbers come first, then the formatting that
 * builds on them, then searching, quoting, SQL scanning and raw memory helpers. Random doubles
 * have no literal answer, so those are judged against the C library's rounding. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "lib/orm/KorText.h"

using namespace kor;

TEST(KorNumberText, Integers) {
  EXPECT_EQ(Int32ToUTF8(std::numeric_limits<int32_t>::min()), "-2147483648");
  EXPECT_EQ(Int32ToUTF8(std::numeric_limits<int32_t>::max()), "2147483647");
  EXPECT_EQ(Int64ToUTF8(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Int64ToUTF8(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(UInt32ToUTF8(4294967295u), "4294967295");
  EXPECT_EQ(Int32ToString(-42), u"-42");
  EXPECT_EQ(UInt32ToString(7), u"7");

  // The values sit where the digit count changes (9 and 10, 99 and 100) and where the magnitude
  // stops fitting in 32 bits (4294967295 and 4294967296), on both sides of zero.
  struct {
    int64_t v;
    const char* text;
  } cases[] = {{0, "0"}, {9, "9"}, {10, "10"}, {99, "99"}, {100, "100"}, {-1, "-1"},
               {4294967295ll, "4294967295"}, {4294967296ll, "4294967296"},
               {-4294967296ll, "-4294967296"}, {1000000000000000000ll, "1000000000000000000"}};
  for (auto& c : cases) {
    EXPECT_EQ(Int64ToUTF8(c.v), c.text);
    char buf[24];
    char* end = buf + sizeof buf;
    // The digits are written backwards from end and the returned pointer is the first character,
    // so the text is the range from there to end. No terminator is involved. The longest value
    // takes 20 characters, a sign and 19 digits, so 24 bytes are enough.
    EXPECT_EQ(std::string(Int64ToTextBuffer(end, c.v), end), c.text);
    // Only values that fit may be narrowed: 4294967296 cast to 32 bits would become 0 and no
    // longer match its text.
    if (c.v >= INT32_MIN && c.v <= INT32_MAX) {
      EXPECT_EQ(Int32ToUTF8(static_cast<int32_t>(c.v)), c.text);
    }
  }
  char buf[24];
  char* end = buf + sizeof buf;
  // The smallest value is special because its magnitude, 9223372036854775808, has no positive
  // int64_t counterpart.
  EXPECT_EQ(std::string(Int64ToTextBuffer(end, INT64_MIN), end), "-9223372036854775808");

  // The destination form overwrites what the text held.
  RawUTF8 dest = "something longer";
  Int32ToUTF8(12, dest);
  EXPECT_EQ(dest, "12");
  Int64ToUTF8(-5, dest);
  EXPECT_EQ(dest, "-5");
}

// Fifteen significant digits with trailing zeros dropped. Plain notation holds up to 15 integer
// digits and down to 0.00001; beyond that an exponent is used. The choice follows rounding:
// 999999999999999.9 rounds up to a sixteenth digit and so gives 1E15. NaN gives "0" through
// DoubleToUTF8, while infinity gives "INF".
TEST(KorNumberText, FloatsInGeneralFormat) {
  struct {
    double v;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {1e20, "1E20"},
      {123456789012345678.0, "1.23456789012346E17"},
      {123456789012345.0, "123456789012345"},
      {1234567890123456.0, "1.23456789012346E15"},
      {std::nan(""), "0"},
      {0.0, "0"},
      {-0.0, "0"},
      {1.5e-7, "1.5E-7"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1E-6"},
      {100, "100"},
      {-2.5, "-2.5"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {0.1 + 0.2, "0.3"},
      {1e23, "1E23"},
      {1e308, "1E308"},
      {DBL_MIN, "2.2250738585072E-308"},
      {5e-324, "4.94065645841247E-324"},
      {999999999999999.9, "1E15"},
      {-123.456, "-123.456"},
      {std::numeric_limits<double>::infinity(), "INF"},
  };
  for (auto& c : cases) EXPECT_EQ(DoubleToUTF8(c.v), c.text) << c.text;

  // Called directly with a precision, the extended form names NaN instead of giving "0".
  EXPECT_EQ(ExtendedToUTF8(std::numeric_limits<long double>::quiet_NaN(), 15), "NAN");
  EXPECT_EQ(ExtendedToUTF8(-std::numeric_limits<long double>::infinity(), 15), "-INF");
  EXPECT_EQ(ExtendedToUTF8(1.0L / 3, 18), "0.333333333333333333");
  EXPECT_EQ(ExtendedToUTF8(15.5, 2), "16");
  EXPECT_EQ(ExtendedToUTF8(0.125, 2), "0.12");  // an exact half goes to the even digit
  // The precision also decides the notation: five integer digits do not fit in three, so 12345
  // becomes 1.23E4.
  EXPECT_EQ(ExtendedToUTF8(12345, 3), "1.23E4");
  char buf[256];
  // The buffer form returns a length, which bounds the string here.
  EXPECT_EQ(std::string(buf, ExtendedToBuffer(buf, 1.5L, 15)), "1.5");
}

TEST(KorNumberText, FloatDigitsMatchTheCLibrary) {
  // Fifteen significant digits, correctly rounded: the text reads back as the value that the C
  // library's own 15-digit rounding gives.
  std::mt19937_64 rng(20240611);
  // Random bit patterns, rather than random values, spread the samples over the whole exponent
  // range, tiny and huge numbers alike. The fixed seed makes a failure repeatable.
  std::uniform_int_distribution<uint64_t> bits;
  int checked = 0;
  while (checked < 20000) {
    uint64_t b = bits(rng);
    double v;
    std::memcpy(&v, &b, sizeof v);
    // Skipped patterns are not counted, so 20000 finite nonzero values are really compared.
    if (!std::isfinite(v) || v == 0) continue;
    char ref[64];
    // One digit before the point and 14 after make 15 significant digits. Both texts are parsed
    // back before comparing because their notations differ: 0.5 is "0.5" in one and
    // "5.00000000000000e-01" in the other.
    std::snprintf(ref, sizeof ref, "%.14e", v);
    RawUTF8 ours = DoubleToUTF8(v);
    ASSERT_EQ(std::strtod(ours.c_str(), nullptr), std::strtod(ref, nullptr)) << ours << " vs " << ref;
    ++checked;
  }
  // Values with few digits, where halves are common.
  for (int i = 1; i < 5000; ++i) {
    double v = i / 1000.0 + 123456789012.0;
    char ref[64];
    std::snprintf(ref, sizeof ref, "%.14e", v);
    ASSERT_EQ(std::strtod(DoubleToUTF8(v).c_str(), nullptr), std::strtod(ref, nullptr)) << v;
  }
}

// The integer counts ten-thousandths. Whole amounts have no point, two decimals are written when
// the last two digits are zero, and otherwise all four: 123400 gives 12.34 but 123450 gives
// 12.3450.
TEST(KorNumberText, Currency) {
  struct {
    int64_t v;
    const char* text;
  } cases[] = {{15000, "1.50"}, {10000, "1"}, {123, "0.0123"}, {-5, "-0.0005"}, {0, "0"},
               {123400, "12.34"}, {120000, "12"}, {123450, "12.3450"},
               {INT64_MIN, "-922337203685477.5808"}};
  for (auto& c : cases) EXPECT_EQ(Curr64ToUTF8(c.v), c.text);
}

// The argument's type selects the text. An untyped null is a pointer and prints as 16 hex digits,
// while a null const char* is an empty text, hence the cast. Byte strings pass through unchanged
// even when they are not valid UTF-8, as with "raw\xFF"; 16-bit text is converted.
TEST(KorFormat, VarRecTexts) {
  int marker = 0;
  const char16_t wide[] = u"\u00E9t\u00E9";
  std::string bytes = "raw\xFF";
  std::u16string ustr = u"\u20AC";
  struct {
    TVarRec v;
    std::string text;
  } cases[] = {
      {int32_t(-7), "-7"},
      {true, "1"},
      {false, "0"},
      {'x', "x"},
      {2.5, "2.5"},
      {nullptr, "0000000000000000"},
      {"text", "text"},
      {u'\u00E9', "\xC3\xA9"},
      {wide, "\xC3\xA9t\xC3\xA9"},
      {bytes, "raw\xFF"},
      {Currency{15000}, "1.50"},
      {int64_t(-9000000000), "-9000000000"},
      {uint32_t(4000000000u), "4000000000"},
      {ustr, "\xE2\x82\xAC"},
      {static_cast<const char*>(nullptr), ""},
  };
  for (auto& c : cases) EXPECT_EQ(VarRecToUTF8(c.v), c.text) << c.text;
  // The address differs from run to run, so only its width of 16 hex digits can be checked.
  EXPECT_EQ(VarRecToUTF8(TVarRec(&marker)).size(), 16u);
}

TEST(KorFormat, FormatUTF8) {
  EXPECT_EQ(FormatUTF8("%=%", {1, "a"}), "1=a");
  // Once the arguments run out, a later % is dropped, giving "a5bc". With no arguments at all the
  // pattern comes back as it is, as "100%" shows, and surplus arguments are ignored.
  EXPECT_EQ(FormatUTF8("a%b%c", {5}), "a5bc");
  EXPECT_EQ(FormatUTF8("100%", {}), "100%");
  EXPECT_EQ(FormatUTF8("", {1}), "");
  EXPECT_EQ(FormatUTF8("%%", {"x", "y", "z"}), "xy");
  EXPECT_EQ(FormatUTF8("no placeholder", {1}), "no placeholder");

  // Every fragment is kept, however many placeholders: 40 arguments between literal runs, and the
  // literal text after the last one.
  std::string pattern, expected;
  std::vector<TVarRec> args;
  for (int i = 0; i < 40; ++i) {
    pattern += "<%>";
    expected += "<" + std::to_string(i) + ">";
    args.emplace_back(i);
  }
  pattern += " tail";
  expected += " tail";
  EXPECT_EQ(FormatUTF8(pattern, args), expected);
}

// Each % takes the next of args as bare text, and each ? takes the next of params wrapped as
// :(value):. Only wrapped texts are quoted, with inner quotes doubled, so the same O'B appears as
// O'B for % and as 'O''B' for ?.
TEST(KorFormat, FormatUTF8WithInlineParameters) {
  struct {
    const char* pattern;
    std::vector<TVarRec> args, params;
    const char* text;
  } cases[] = {
      {"ID=?", {}, {10}, "ID=:(10):"},
      {"ID=?", {}, {"O'Brien"}, "ID=:('O''Brien'):"},
      {"ID=?", {}, {true}, "ID=:(1):"},
      {"a=? and b=%", {1}, {}, "a= and b=%"},
      {"Name=? AND Age>?", {}, {"Smith", 33}, "Name=:('Smith'): AND Age>:(33):"},
      {"V=?", {}, {1.5}, "V=:(1.5):"},
      {"V=?", {}, {int64_t(1) << 40}, "V=:(1099511627776):"},
      {"V=?", {}, {Currency{25000}}, "V=:(2.50):"},
      {"V=?", {}, {'c'}, "V=:('c'):"},
      {"%?", {"a"}, {"b"}, "a:('b'):"},
      {"T=% WHERE X=?", {"O'B"}, {"O'B"}, "T=O'B WHERE X=:('O''B'):"},
      {"plain", {}, {}, "plain"},
      {"x=?", {}, {}, "x=?"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatUTF8WithParams(c.pattern, c.args, c.params), c.text) << c.pattern;

  std::string pattern, expected;
  std::vector<TVarRec> params;
  for (int i = 0; i < 30; ++i) {
    pattern += i ? ",?" : "?";
    expected += (i ? ",:(" : ":(") + std::to_string(i) + "):";
    params.emplace_back(i);
  }
  // The closing parenthesis sits after the last parameter, so losing the final literal would show.
  EXPECT_EQ(FormatUTF8WithParams(pattern + ")", {}, params), expected + ")");
}

TEST(KorTextPrimitives, TrimPosSplit) {
  EXPECT_EQ(TrimRawUTF8("   "), "");
  EXPECT_EQ(TrimRawUTF8(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimRawUTF8("ab"), "ab");
  EXPECT_EQ(TrimRawUTF8(""), "");

  EXPECT_EQ(PosEx("b", "abcb"), 2u);
  // Positions count from 1 and stay relative to the whole text, not to the starting offset:
  // searching from 3 finds the b at 4. Zero means not found, also for an empty needle.
  EXPECT_EQ(PosEx("b", "abcb", 3), 4u);
  EXPECT_EQ(PosEx("b", "abcb", 5), 0u);
  EXPECT_EQ(PosEx("", "abc"), 0u);
  EXPECT_EQ(PosEx("x", ""), 0u);

  RawUTF8 l, r;
  // The split is at the first separator, so later ones remain in the right part.
  SplitRawUTF8("key=value=2", "=", l, r);
  EXPECT_EQ(l, "key");
  EXPECT_EQ(r, "value=2");
  // Without a separator the whole text goes left, and the right part left over from the previous
  // call must be cleared.
  SplitRawUTF8("alone", "=", l, r);
  EXPECT_EQ(l, "alone");
  EXPECT_EQ(r, "");
  // The last argument upper-cases both parts and folds the accent too, turning the two-byte é into
  // a plain E.
  SplitRawUTF8("caf\xC3\xA9::b", "::", l, r, true);
  EXPECT_EQ(l, "CAFE");
  EXPECT_EQ(r, "B");

  const char* s = "abc";
  EXPECT_EQ(PosChar(s, 'c'), s + 2);
  EXPECT_EQ(PosChar(s, 'z'), nullptr);
  EXPECT_EQ(PosChar(nullptr, 'a'), nullptr);

  EXPECT_EQ(PosIUpper("WHERE", "select * where x"), 10u);
  EXPECT_EQ(PosIUpper("WHERE", "select"), 0u);

  EXPECT_EQ(ContainsUTF8Upper("WORLD", "hello world"), 7u);
  EXPECT_EQ(ContainsUTF8Upper("WORLD", "hello worl"), 0u);
  // The accented ö matches the O of the needle, which is given in upper case.
  EXPECT_EQ(ContainsUTF8Upper("WORLD", "hello w\xC3\xB6rld"), 7u);
  EXPECT_EQ(ContainsUTF8Upper("WORLD", nullptr), 0u);
}

TEST(KorTextPrimitives, Quoting) {
  EXPECT_EQ(QuotedStrUTF8("O'Brien", '\''), "'O''Brien'");
  EXPECT_EQ(QuotedStrUTF8("", '"'), "\"\"");

  struct {
    const char* text;
    // The offset is that of the character just after the closing quote: 'abc' takes five
    // characters, so 5. A doubled quote stands for one quote and does not close the text, which
    // leaves the last case open.
    int endOffset;  // -1: the end of the text
    const char* value;
    bool terminated;
  } cases[] = {
      {"'abc' rest", 5, "abc", true},
      {"'it''s' x", 7, "it's", true},
      {"''", 2, "", true},
      {"'open", -1, "", false},
      {"'ends with doubled''", -1, "", false},
  };
  for (auto& c : cases) {
    const char* end = GotoEndOfQuotedText(c.text);
    EXPECT_EQ(end, c.endOffset < 0 ? c.text + std::strlen(c.text) : c.text + c.endOffset) << c.text;
    RawUTF8 v = "stale";
    const char* after = UnQuoteText(c.text, v);
    // Null signals a missing closing quote. The value is then empty, not a partial text, and the
    // "stale" content shows that it is overwritten either way.
    EXPECT_EQ(after != nullptr, c.terminated) << c.text;
    if (after) {
      EXPECT_EQ(after, end);
    }
    EXPECT_EQ(v, c.value) << c.text;
  }
  RawUTF8 v = "stale";
  EXPECT_EQ(UnQuoteText(nullptr, v), nullptr);
  EXPECT_EQ(v, "");
}

TEST(KorTextPrimitives, SqlStatements) {
  const char* unterminated = "  /* never closed";
  // An unclosed comment must stop the scan at the terminating zero, not run beyond it.
  EXPECT_EQ(*SkipSQLSpacesAndComments(unterminated), 0);
  EXPECT_STREQ(SkipSQLSpacesAndComments(" -- a\n /*b*/ x"), "x");
  EXPECT_STREQ(SkipSQLSpacesAndComments("-- only a comment"), "");

  // Leading spaces and comments are skipped and case is ignored. The keyword must end where it
  // matches, so SELECTED is refused while a semicolon, a tab or the end of the text is accepted.
  struct {
    const char* sql;
    bool select;
  } cases[] = {
      {"SELECT * FROM t", true},   {"pragma table_info(x)", true}, {"-- c\nVACUUM", true},
      {"select;", true},           {"  Select\tx", true},          {"/* x */ select*from t", false},
      {"SELECTED", false},         {"", false},                    {"INSERT INTO t", false},
      {"SELECT", true},
  };
  for (auto& c : cases) EXPECT_EQ(IsSelectStatement(c.sql), c.select) << c.sql;
  // Null counts as a select, unlike the empty text in the table.
  EXPECT_TRUE(IsSelectStatement(nullptr));
}

TEST(KorTextPrimitives, ComparisonsAndLengths) {
  EXPECT_GT(StrIComp("abc{", "ABC"), 0);
  EXPECT_LT(StrIComp("ABC", "abc{"), 0);
  EXPECT_EQ(StrIComp("Hello", "hELLO"), 0);
  // Null sorts above "a" in the byte comparison and below it in the 16-bit one, so the two cannot
  // be swapped where null may occur.
  EXPECT_EQ(StrComp(nullptr, "a"), 1);
  EXPECT_EQ(StrComp("a", nullptr), -1);
  EXPECT_EQ(StrCompW(nullptr, u"a"), -1);
  EXPECT_EQ(StrCompW(u"a", nullptr), 1);
  EXPECT_GT(StrComp("\xE9", "z"), 0);  // bytes compare unsigned
  EXPECT_LT(StrComp("ab", "abc"), 0);
  EXPECT_EQ(StrComp("same", "same"), 0);
  EXPECT_LT(StrCompW(u"ab", u"b"), 0);

  EXPECT_EQ(StrLen(nullptr), 0u);
  EXPECT_EQ(StrLen("hello, world"), 12u);
  EXPECT_EQ(StrLenW(u"h\u00E9"), 2u);
  EXPECT_EQ(StrLenW(nullptr), 0u);

  EXPECT_TRUE(SamePropNameU("RowID", "ROWID"));
  EXPECT_TRUE(SamePropNameU("", ""));
  EXPECT_FALSE(SamePropNameU("ID", "IDs"));
  EXPECT_FALSE(SamePropNameU("", "a"));
  EXPECT_FALSE(SamePropNameU("ab", "ac"));

  char a[40], b[40];
  FillCharFast(a, sizeof a, 0x5A);
  FillCharFast(b, sizeof b, 0x5A);
  EXPECT_TRUE(CompareMemFast(a, b, sizeof a));
  // Only the last byte differs, so comparing all 40 must notice it and comparing 39 must not.
  b[39] = 0;
  EXPECT_FALSE(CompareMemFast(a, b, sizeof a));
  EXPECT_TRUE(CompareMemFast(a, b, 39));
  // A zero or negative count writes nothing, so the first byte keeps its 0x5A.
  FillCharFast(a, 0, 1);
  FillCharFast(a, -3, 1);
  EXPECT_EQ(a[0], 0x5A);
}
