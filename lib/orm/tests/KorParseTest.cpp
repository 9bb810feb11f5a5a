/*
 * Checks the text parsing helpers: integers and floats, integer arrays, CSV items and bit lists,
 * URL coding and parameters, and the checksum and hash functions. Many of these helpers walk a
 * text through a pointer that the caller passes and that moves past each item, so the order of
 * calls within a test matters. The checked number readers report failure through an error argument
 * beside the value read so far. Floats and the multiply-by-31 hash are also compared with plain
 * reference loops over seeded random input.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <string>
#include <random>
#include <vector>

#include "lib/orm/KorParse.h"

using namespace kor;

TEST(KorParseNumbers, UncheckedIntegers) {
  // Blanks are skipped before and after the sign, and reading ends at the first character that is
  // no digit.
  EXPECT_EQ(UTF8ToInteger("\t-  12x"), -12);
  EXPECT_EQ(UTF8ToInteger("x12"), 0);
  EXPECT_EQ(UTF8ToInteger("+7"), 7);
  EXPECT_EQ(UTF8ToInteger(nullptr), 0);
  EXPECT_EQ(UTF8ToInteger("-2147483648"), INT_MIN);
  // The text is 2^32 + 1, of which the low 32 bits are 1.
  EXPECT_EQ(UTF8ToInteger("4294967297"), 1);  // wraps silently
  EXPECT_EQ(UTF8ToCardinal(" 4294967295"), 4294967295u);
  // The unsigned reader takes no sign, so the text ends before any digit and gives 0.
  EXPECT_EQ(UTF8ToCardinal("-1"), 0u);
  EXPECT_EQ(UTF8ToInt64("4294967296"), 4294967296ll);
  EXPECT_EQ(UTF8ToInt64("-9223372036854775808"), LLONG_MIN);
  EXPECT_EQ(UTF8ToInt64("- "), 0);
  int64_t v = 5;
  // Null input stores 0; it does not leave the earlier value in place.
  SetInt64FromUTF8(nullptr, v);
  EXPECT_EQ(v, 0);
  SetInt64FromUTF8(" 123456789012", v);
  EXPECT_EQ(v, 123456789012ll);

  struct {
    const char* text;
    int32_t value;
    int err;
  } checked[] = {{"12", 12, 0}, {"12a", 12, 1}, {"-", 0, 1}, {"", 0, 1}, {" -3", -3, 0}, {"3 ", 3, 1}};
  // Here err is a plain flag, 1 for "12a" wherever the reading stops, while the value keeps the
  // digits read. Leading blanks are accepted, a trailing one is an error.
  for (auto& c : checked) {
    int err = -1;
    EXPECT_EQ(UTF8ToIntegerChecked(c.text, err), c.value) << c.text;
    EXPECT_EQ(err, c.err) << c.text;
  }
}

// The error is the one-based position where reading stopped, or one past the end when digits are
// missing: "12 34" stops at 3 and "$" at 2. Sixteen hexadecimal digits fill all 64 bits, so
// $FFFFFFFFFFFFFFFF is accepted as -1.
TEST(KorParseNumbers, ValInt64) {
  struct {
    const char* text;
    int64_t value;
    int err;
  } cases[] = {
      {"0x1F", 31, 0},
      {"$ff", 255, 0},
      {"x10", 16, 0},
      {"-0X10", -16, 0},
      {"0", 0, 0},
      {"007", 7, 0},
      {"-9223372036854775808", LLONG_MIN, 0},
      {"9223372036854775807", LLONG_MAX, 0},
      {"9223372036854775808", LLONG_MIN, 19},  // the last digit is where it fails
      {"12 34", 12, 3},
      {"", 0, 1},
      {"  +42", 42, 0},
      {"42x", 42, 3},
      {"-", 0, 2},
      {"$", 0, 2},
      {"$FFFFFFFFFFFFFFFF", -1, 0},
      {"$10000000000000000", 0x1000000000000000ll, 18},  // a 17th digit would overflow
  };
  for (auto& c : cases) {
    int err = -1;
    EXPECT_EQ(ValInt64UTF8(c.text, err), c.value) << c.text;
    EXPECT_EQ(err, c.err) << c.text;
  }
  int err = 0;
  EXPECT_EQ(ValInt64UTF8(nullptr, err), 0);
  EXPECT_EQ(err, 1);
  // Overflowing digits stop reading before the value wraps.
  EXPECT_NE(ValInt64UTF8("99999999999999999999", err), 0);
  EXPECT_NE(err, 0);
}

TEST(KorParseNumbers, Floats) {
  struct {
    const char* text;
    long double value;
    int err;
  } cases[] = {
      {"1.5e3", 1500, 0}, {".5", 0.5, 0},     {"5.", 5, 0},       {".", 0, 1},
      {"1e", 1, 3},       {"1.0 ", 1, 4},     {"", 0, 1},         {"-2.25E-2", -0.0225L, 0},
      {" +3", 3, 0},      {"1.5x", 1.5, 4},   {"1.2.3", 1.2L, 4}, {"-x", 0, 1},
      {"1e+", 1, 4},      {"12e2", 1200, 0},  {"0.1", 0.1L, 0},
  };
  // The error is the position where reading stopped, with the number up to there kept: "1e" gives
  // 1 and error 3. Texts without a number, such as "." and "-x", give 0 and error 1.
  for (auto& c : cases) {
    int err = -1;
    long double v = UTF8ToExtendedChecked(c.text, err);
    EXPECT_EQ(err, c.err) << c.text;
    EXPECT_NEAR(static_cast<double>(v), static_cast<double>(c.value), 1e-15) << c.text;
  }
  int err = 0;
  EXPECT_EQ(UTF8ToExtendedChecked(nullptr, err), 0);
  EXPECT_EQ(err, 1);
  // The unchecked form turns any error into 0, although the checked one returns 1 for the same
  // text.
  EXPECT_EQ(UTF8ToExtended("1.0 "), 0);
  EXPECT_EQ(static_cast<double>(UTF8ToExtended("0.1")), 0.1);
  EXPECT_EQ(static_cast<double>(UTF8ToExtended("123456.789")), 123456.789);
  EXPECT_EQ(static_cast<double>(UTF8ToExtended("1e400")), HUGE_VAL);
  // The exponent is larger than 32 bits can hold; it must still end in infinity and not wrap to a
  // small power.
  EXPECT_EQ(static_cast<double>(UTF8ToExtended("1e99999999999")), HUGE_VAL);
}

// Every number reads as before the powers of ten came from a table: the same extended value as
// its digits scaled by the library's pow, across the table's end (10^27) and past it (seeded).
TEST(KorParseNumbers, FloatsScaleAsByTheLibrarysPow) {
  std::mt19937 rng(117);
  for (int round = 0; round < 3000; ++round) {
    // At most 19 digits keep the whole number below 2^64, so a long double with a 64-bit mantissa
    // holds it exactly.
    const int digits = 1 + static_cast<int>(rng() % 19);
    std::string text;
    long double whole = 0;
    for (int i = 0; i < digits; ++i) {
      const int d = static_cast<int>(rng() % 10);
      text += static_cast<char>('0' + d);
      whole = whole * 10 + d;
    }
    // The point may stand before the first digit or after the last, giving forms such as ".123"
    // and "123.".
    const int point = static_cast<int>(rng() % (digits + 1));
    const int exponent = static_cast<int>(rng() % 61) - 30;
    const std::string withPoint = text.substr(0, point) + "." + text.substr(point);
    const std::string written = withPoint + "e" + std::to_string(exponent);
    // Digits after the point lower the power: 12.345e4 has three of them, so 12345 is scaled by
    // 10^(4 - 3).
    const int power = exponent - (digits - point);
    long double expected = whole;
    if (whole != 0 && power > 0) expected = whole * std::pow(10.0L, static_cast<long double>(power));
    // Negative powers divide by a positive power of ten, since 10^-n has no exact binary form. The
    // exact comparison below holds only if the parser does the same.
    if (whole != 0 && power < 0) expected = whole / std::pow(10.0L, static_cast<long double>(-power));
    int err = -1;
    const long double v = UTF8ToExtendedChecked(written.c_str(), err);
    ASSERT_EQ(err, 0) << written;
    ASSERT_EQ(v, expected) << written;
  }
}

TEST(KorIntegerArrays, AddSortFind) {
  TIntegerDynArray values;
  int count = 0;
  // The array's size is its capacity and count is the part in use. A full array grows by an eighth
  // plus 256, so the first value makes 256 slots and the 257th makes 544.
  EXPECT_TRUE(AddInteger(values, count, 5));
  EXPECT_EQ(values.size(), 256u);
  EXPECT_EQ(count, 1);
  // With the last argument true, a value already present is refused and count stays as it was.
  EXPECT_FALSE(AddInteger(values, count, 5, true));
  EXPECT_TRUE(AddInteger(values, count, 5, false));
  for (int i = 0; i < 300; ++i) AddInteger(values, count, 1000 - i);
  EXPECT_EQ(count, 302);
  EXPECT_EQ(values.size(), 256u + 256 / 8 + 256);
  EXPECT_TRUE(IntegerInArray(values.data(), count, 701));
  EXPECT_FALSE(IntegerInArray(values.data(), count, 0));
  // Only the first two entries are searched, and both are 5.
  EXPECT_FALSE(IntegerInArray(values.data(), 2, 1000));

  // Both bounds are inclusive. Sorting stops at count - 1 because the slots beyond it are not
  // values.
  QuickSortInteger(values.data(), 0, count - 1);
  EXPECT_TRUE(std::is_sorted(values.begin(), values.begin() + count));
  // 5 is stored twice and either index would do, so the value found is compared and not the index.
  EXPECT_EQ(values[FindIntegerSorted(values.data(), count - 1, 5)], 5);
  EXPECT_EQ(values[FindIntegerSorted(values.data(), count - 1, 850)], 850);
  EXPECT_EQ(FindIntegerSorted(values.data(), count - 1, 6), -1);
  // A last index of -1 stands for an empty array.
  EXPECT_EQ(FindIntegerSorted(values.data(), -1, 5), -1);

  const int32_t ids[] = {3, -1, 20};
  EXPECT_EQ(IntegerArrayToCSV(ids, 3, "(", ")"), "(3,-1,20)");
  // No ids means an empty text, without the prefix and suffix.
  EXPECT_EQ(IntegerArrayToCSV(ids, 0, "(", ")"), "");

  int a = 0, b = 0;
  void* objects[] = {&a, &b};
  EXPECT_EQ(ObjectPtrScan(objects, 2, &b), objects + 1);
  EXPECT_EQ(ObjectPtrIndex(objects, 2, &b), 1);
  EXPECT_EQ(ObjectPtrIndex(objects, 2, nullptr), -1);
  EXPECT_EQ(ObjectPtrScan(nullptr, 2, &a), nullptr);
}

TEST(KorCSV, ItemsAndBits) {
  // The pointer moves past each comma and becomes null after the last item. That is how a caller
  // tells the empty second item from the end of the list.
  const char* p = "a,,bc";
  EXPECT_EQ(GetNextCSVItem(p), "a");
  EXPECT_EQ(GetNextCSVItem(p), "");
  EXPECT_EQ(GetNextCSVItem(p), "bc");
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(GetNextCSVItem(p), "");

  const char16_t* w = u"\u00E9;x";
  std::u16string item;
  GetNextCSVItemW(w, item, u';');
  EXPECT_EQ(item, u"\u00E9");
  GetNextCSVItemW(w, item, u';');
  EXPECT_EQ(item, u"x");
  EXPECT_EQ(w, nullptr);

  std::string longItem = std::string(300, 'y') + ",z";
  const char* q = longItem.c_str();
  std::string shortItem;
  // The item is cut to 255 characters, but the pointer still passes all 300, so the next item
  // starts correctly.
  GetNextCSVItemShort(q, shortItem);
  EXPECT_EQ(shortItem.size(), 255u);
  EXPECT_STREQ(q, "z");

  const char* c = "12,x,7";
  EXPECT_EQ(GetNextCSVCardinal(c), 12u);
  // An item that is no number gives 0 and is still consumed.
  EXPECT_EQ(GetNextCSVCardinal(c), 0u);
  EXPECT_EQ(GetNextCSVCardinal(c), 7u);
  EXPECT_EQ(c, nullptr);

  uint32_t bits[2] = {0, 0};
  EXPECT_EQ(GetBitCSV(bits, 64), "");
  // Bit numbers in the list count from 1 and a 0 ends it: 1 and 3 set bits 0 and 2, which makes 1
  // + 4 = 5.
  const char* list = "1,3,0";
  SetBitCSV(bits, 64, list);
  EXPECT_EQ(bits[0], 5u);
  EXPECT_EQ(GetBitCSV(bits, 64), "1,3,0");
  const char* outOfRange = "64,65,2";
  SetBitCSV(bits, 64, outOfRange);
  EXPECT_TRUE(GetBit(bits, 63));
  EXPECT_FALSE(GetBit(bits, 1));  // reading stopped at 65
  // SetBitCSV adds to the bits already set: 0 and 2 from the first list and 63 from the second.
  // Counting 63 bits leaves the last one out.
  EXPECT_EQ(GetBitsCount(bits, 64), 3u);
  EXPECT_EQ(GetBitsCount(bits, 63), 2u);

  // Empty items inside the list are skipped, but an empty first item makes the whole result empty.
  // The output is joined with commas whatever separator was read.
  EXPECT_EQ(AddPrefixToCSV("a,,b", "t."), "t.a,t.b");
  EXPECT_EQ(AddPrefixToCSV(",a", "t."), "");
  EXPECT_EQ(AddPrefixToCSV("a;b", "t.", ';'), "t.a,t.b");
  std::vector<RawUTF8> names = {"a", "O'B"};
  EXPECT_EQ(RawUTF8ArrayToCSV(names, ", "), "a, O'B");
  EXPECT_EQ(RawUTF8ArrayToCSV({}), "");
  EXPECT_EQ(RawUTF8ArrayToQuotedCSV(names), "'a','O''B'");
}

TEST(KorUrl, EncodeAndDecode) {
  EXPECT_EQ(UrlEncode("a b&c"), "a+b%26c");
  EXPECT_EQ(UrlEncode("-._~\xC3\xA9/"), "-._~%C3%A9%2F");
  EXPECT_EQ(UrlEncode(nullptr), "");
  EXPECT_EQ(UrlEncodedLength("a b&"), 6u);
  EXPECT_EQ(UrlDecode("a+b%26c"), "a b&c");
  EXPECT_EQ(UrlDecode("%c3%A9"), "\xC3\xA9");
  // An escape cut short by the end of the text ends the result there; it is not treated as an
  // error.
  EXPECT_EQ(UrlDecode("100%"), "100");
  EXPECT_EQ(UrlDecode("100%4"), "100");

  // Escapes that are not two hexadecimal digits, or that would put a zero byte into the text, reject
  // the text instead of decoding to a wrong byte.
  for (const char* bad : {"a%ZZb", "%G1", "%1G", "a%00b", "%0"  "0"}) {
    // The old text shows that a rejected input also clears the output.
    RawUTF8 v = "stale";
    EXPECT_FALSE(UrlDecode(bad, v)) << bad;
    EXPECT_EQ(v, "") << bad;
    EXPECT_EQ(UrlDecode(bad), "") << bad;
  }
  RawUTF8 v;
  EXPECT_TRUE(UrlDecode("ok%20", v));
  EXPECT_EQ(v, "ok ");
}

TEST(KorUrl, Parameters) {
  const char* uri = "select=x%20y&where=1";
  RawUTF8 value;
  const char* next = nullptr;
  // The name is given in upper case with its "=" and matches in either case. On success next
  // points behind the "&", or is null at the end of the text.
  EXPECT_TRUE(UrlDecodeValue(uri, "SELECT=", value, &next));
  EXPECT_EQ(value, "x y");
  EXPECT_STREQ(next, "where=1");
  // A name that does not match leaves next where it was, so a caller can try one name after
  // another on the same parameter.
  EXPECT_FALSE(UrlDecodeValue(next, "SELECT=", value, &next));
  EXPECT_STREQ(next, "where=1");
  EXPECT_TRUE(UrlDecodeValue(next, "WHERE=", value, &next));
  EXPECT_EQ(value, "1");
  EXPECT_EQ(next, nullptr);
  EXPECT_FALSE(UrlDecodeValue(nullptr, "A=", value, &next));

  next = nullptr;
  // The value is rejected for its bad escape, yet next moves on, so the parameters behind it can
  // still be read.
  EXPECT_FALSE(UrlDecodeValue("where=id%3D1%ZZ&limit=5", "WHERE=", value, &next));
  EXPECT_EQ(value, "");
  EXPECT_STREQ(next, "limit=5");
  EXPECT_TRUE(UrlDecodeValue("where=ab%&x=1", "WHERE=", value, &next));
  EXPECT_EQ(value, "ab");

  int32_t i = 0;
  EXPECT_TRUE(UrlDecodeInteger("limit=-25&x", "LIMIT=", i, &next));
  EXPECT_EQ(i, -25);
  EXPECT_STREQ(next, "x");
  EXPECT_FALSE(UrlDecodeInteger("limit=-&x", "LIMIT=", i));
  EXPECT_FALSE(UrlDecodeInteger("offset=1", "LIMIT=", i));
  uint32_t u = 0;
  EXPECT_TRUE(UrlDecodeCardinal("id=42", "ID=", u, &next));
  EXPECT_EQ(u, 42u);
  EXPECT_EQ(next, nullptr);
  EXPECT_FALSE(UrlDecodeCardinal("id=-4", "ID=", u));

  EXPECT_TRUE(UrlHasParameters("select=a&Where=b", "where,select"));
  EXPECT_FALSE(UrlHasParameters("select=a&where2=b", "where"));
  EXPECT_FALSE(UrlHasParameters("xselect=a", "select"));
  // A null list of names asks for nothing and is therefore satisfied.
  EXPECT_TRUE(UrlHasParameters("a=1", nullptr));
  EXPECT_FALSE(UrlHasParameters("a=1", "a,,b"));
  EXPECT_FALSE(UrlHasParameters("a=1", std::string(33, 'a').c_str()));
  EXPECT_FALSE(UrlHasParameters(nullptr, "a"));
}

TEST(KorHashes, ChecksumsAndBuffers) {
  const uint8_t one[] = {1, 0, 0, 0};
  // The tail step runs even with no bytes left: the word makes both sums 1, then the empty tail
  // adds s1 to s2 again, giving 2 in the high half. A single byte is all tail, so s2 stays 1.
  EXPECT_EQ(Hash32(one, 4), 0x00020001u);
  EXPECT_EQ(Hash32(one, 1), 0x00010001u);
  EXPECT_EQ(Hash32(nullptr, 4), 0u);
  EXPECT_EQ(Hash32("", 0), 0u);
  // Three words and a tail of three bytes: s1 and s2 by hand.
  const uint8_t data[] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 5, 6};
  uint32_t s1 = 1 + 2 + 3, s2 = 1 + 3 + 6;
  // The tail bytes 4, 5 and 6 form one little-endian number.
  s1 += 0x060504;
  s2 += s1;
  EXPECT_EQ(Hash32(data, sizeof data), s1 ^ (s2 << 16));

  uint32_t h = 7;
  for (char c : std::string("hello world")) h = h * 31 + static_cast<uint8_t>(c);
  EXPECT_EQ(MultiplyBy31Hash(7, "hello world", 11), h);
  EXPECT_EQ(MultiplyBy31Hash(7, nullptr, 3), 7u);
  // Every length up to a few blocks, bytes of every value, at every alignment: the same as one
  // byte at a time.
  std::mt19937 rng(31);
  std::vector<uint8_t> bytes(200);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  // Bytes with the high bit set would change the result if they were read as signed.
  bytes[5] = 0xFF;
  bytes[6] = 0x80;
  for (size_t offset : {0, 1, 7}) {
    for (size_t len = 0; len + offset <= bytes.size(); ++len) {
      uint32_t expected = 12345;
      for (size_t i = 0; i < len; ++i) expected = expected * 31 + bytes[offset + i];
      ASSERT_EQ(MultiplyBy31Hash(12345, bytes.data() + offset, len), expected) << len << " at " << offset;
    }
  }

  // 37 is no multiple of a word size, so the byte set at index 36 lies in the tail that word-wise
  // scanning leaves over.
  uint8_t zeros[37] = {};
  EXPECT_TRUE(IsZeroBuffer(zeros, sizeof zeros));
  zeros[36] = 1;
  EXPECT_FALSE(IsZeroBuffer(zeros, sizeof zeros));
  EXPECT_TRUE(IsZeroBuffer(zeros, 36));
  uint32_t bits[1] = {0};
  SetBit(bits, 5);
  EXPECT_TRUE(GetBit(bits, 5));
  EXPECT_EQ(bits[0], 32u);
}
