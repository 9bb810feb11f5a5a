// The reporter's text helpers: number formatting, lists, searching, byte sizes, paths and UTF-8
// (checked against Python on text outside the Basic Multilingual Plane).

#include <gtest/gtest.h>

#include <random>

#include "lib/crashreport/qixStrings.h"
#include "testsupport/TestSupport.h"

namespace qix {
namespace {

// The width includes a minus sign but not the dollar: -5 at width 4 gives "-005", while 255 in hex
// at width 6 gives six digits after the "$". Zeros go behind the sign or the dollar, blanks in
// front of it, and a negative width moves the blanks to the right end. A number wider than the
// width is not cut.
TEST(QixStrings, NumbersArePaddedAndHexIsLowerCaseWithDollar) {
  struct Case {
    WideString got, want;
  } cases[] = {
      {FormatIntW(-5, 4, u'0'), u"-005"},
      {FormatIntW(-5, -4, u' '), u"-5  "},
      {FormatIntW(42, 1, u'0'), u"42"},
      {FormatCardW(4000000000u, 12, u' '), u"  4000000000"},
      {FormatInt64W(INT64_MIN), u"-9223372036854775808"},
      {FormatCardHexW(0, 1, u'0'), u"$0"},
      {FormatCardHexW(3054, 1, u'0'), u"$bee"},
      {FormatCardHexW(255, 6, u' '), u"    $ff"},
      {FormatCardHexW(255, 6, u'0'), u"$0000ff"},
      {FormatCardHexW(255, -6, u' '), u"$ff    "},
      {FormatHexW(-1, 1, u'0'), u"$ffffffff"},
      {CardToHexW(0x1234000000abULL), u"1234000000ab"},
      {IntToDecTextW(0), u"0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(FormatInt64HexA(0x100000000ULL), "$100000000");
  EXPECT_EQ(FormatCardHexA(0xDEADBEEF, 1, '0'), "$deadbeef");
  // The second argument is how many fill characters to add, not the final width: "-7" grows by
  // two. Zeros slip in behind the sign, another fill character stays in front of it.
  EXPECT_EQ(PadFill("-7", 2, '0', true), "-007");
  EXPECT_EQ(PadFill("-7", 2, '*', true), "**-7");
}

// A character that is no digit still takes up a place, with the value 0: "1x2" is read as 1, 0, 2
// and gives 102. Callers that need to reject bad text must check it beforehand. Empty text and a
// lone sign give 0.
TEST(QixStrings, DigitsToIntReadsWithoutValidating) {
  struct Case {
    bool hex;
    const char* text;
    int64_t want;
  } cases[] = {{false, "123", 123}, {false, "-45", -45}, {true, "fF", 255}, {true, "-10", -16},
               {false, "1x2", 102}, {false, "", 0},     {false, "-", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(DigitsToInt(c.hex, std::string_view(c.text)), c.want) << c.text;
    EXPECT_EQ(DigitsToInt(c.hex, Utf8ToWide(c.text)), c.want) << c.text;
  }
}

// Decimals are cut, not rounded: 1048575 / 1024 is 1023.999, which shows as 1023.99 KB and so does
// not reach "1024.00 KB". The sign is dropped, so -2048 reads like 2048.
TEST(QixStrings, ByteSizesShowTwoTruncatedDecimals) {
  struct Case {
    int64_t count;
    const char16_t* want;
  } cases[] = {{0, u"0 Bytes"},          {1023, u"1023 Bytes"},        {1024, u"1.00 KB"},
               {1536, u"1.50 KB"},       {-2048, u"2.00 KB"},          {1048575, u"1023.99 KB"},
               {1048576, u"1.00 MB"},    {1073741824, u"1.00 GB"},     {5368709120 + 536870912, u"5.50 GB"}};
  for (const auto& c : cases) EXPECT_EQ(FormatByteSize(c.count), c.want) << c.count;
}

TEST(QixStrings, DelimitedLists) {
  EXPECT_EQ(ItemCount(u"", u'|'), 0);
  EXPECT_EQ(ItemCount(u"a", u'|'), 1);
  EXPECT_EQ(ItemCount(u"a||b", u'|'), 3);
  // Items count from 1. An empty result is ambiguous: item 2 really is empty here, while 4 and 0
  // below lie outside the list. Use ItemCount to tell them apart.
  EXPECT_EQ(ItemAt(u"a||b", 2, u'|'), u"");
  EXPECT_EQ(ItemAt(u"a||b", 3, u'|'), u"b");
  EXPECT_EQ(ItemAt(u"a||b", 4, u'|'), u"");
  EXPECT_EQ(ItemAt(u"a||b", 0, u'|'), u"");
  EXPECT_EQ(ItemAt("x>y>", 3, '>'), "");
  // TextInList ignores case and ItemInList does not. Both compare whole items, so "ware" is not
  // found inside "hardware", and empty text is not found even in a list with an empty item.
  EXPECT_TRUE(TextInList(u"Hardware", u"modules|processes|hardware", u'|'));
  EXPECT_FALSE(TextInList(u"ware", u"modules|processes|hardware", u'|'));
  EXPECT_FALSE(ItemInList(u"Hardware", u"modules|processes|hardware", u'|'));
  EXPECT_FALSE(TextInList(u"", u"a||b", u'|'));

  struct Clean {
    const char16_t *in, *want;
  } cleans[] = {{u"|||", u""}, {u" a | | b|", u"a|b"}, {u"a||b", u"a|b"}, {u"  ", u""}, {u"x", u"x"}};
  for (const auto& c : cleans) {
    // The list is cleaned in place, hence the copy. Items are trimmed first and dropped if nothing
    // remains: " a | | b|" loses its blank middle item and its trailing delimiter and becomes
    // "a|b".
    WideString t = c.in;
    CleanDelimitedList(t, u'|');
    EXPECT_EQ(t, c.want) << WideToUtf8(c.in);
  }
}

TEST(QixStrings, SearchBoundsAndDirection) {
  EXPECT_EQ(FindSubText(u"ab", u"abxab", 1, 0x7FFFFFFF), 1);
  EXPECT_EQ(FindSubText(u"ab", u"abxab", 0x7FFFFFFF, 1), 4);  // from > to: the last one first
  // The bounds limit where a match may start, not where it ends: this one starts at 4 and runs to
  // 5, past the upper bound. With the bound at 3 it is no longer found.
  EXPECT_EQ(FindSubText(u"ab", u"abxab", 2, 4), 4);
  EXPECT_EQ(FindSubText(u"ab", u"abxab", 2, 3), 0);
  // Positions start at 1 and 0 means not found, so a start of 0 is outside the text and finds
  // nothing, although "ab" stands at the very beginning.
  EXPECT_EQ(FindSubText(u"ab", u"abxab", 0, 5), 0);
  EXPECT_EQ(FindSubText(u"abcdef", u"abc", 1, 10), 0);
  EXPECT_EQ(FindSubText(u"AB", u"xab"), 0);
  EXPECT_EQ(FindText(u"AB", u"xab"), 2);
  EXPECT_EQ(FindText("\xC4", "x\xE4"), 2);  // Ä folds to ä
  // Unlike the functions above, this one answers with an offset from 0: "lo" begins at the fourth
  // character, so the result is 3. Lengths of 0 work here for terminated text, and the last
  // argument turns on ignoring case.
  EXPECT_EQ(FindSubTextRaw("lo", 0, "hello", 0, false), 3);
  EXPECT_EQ(FindSubTextRaw(u"LO", 2, u"hello", 5, true), 3);
  EXPECT_EQ(FindCharInSet(u"ab c", BlankSet(), 1, 4), 3);
  // As with FindSubText, a start above the end searches backwards, and both ends belong to the
  // range: the blank at 4 is found at once, while 3 down to 2 sees just "b" and "a".
  EXPECT_EQ(FindCharInSet(u" ab ", BlankSet(), 4, 2), 4);
  EXPECT_EQ(FindCharInSet(u" ab ", BlankSet(), 3, 2), 0);
  EXPECT_EQ(FindCharNotInSetW(u"  x ", BlankSet(), 4, 1), 3);
  EXPECT_TRUE(StartsWithText(u"QixExcept", u"qix"));
  EXPECT_TRUE(StartsWithStr(u"abc", u""));
  EXPECT_FALSE(StartsWithStr("ab", "abc"));
}

TEST(QixStrings, ReplacingAndFolding) {
  WideString t = u"|a|x|x|b|";
  EXPECT_TRUE(ReplaceText(t, u"|X|", u"|", true));  // neighbours sharing a delimiter all go
  // After the first "|x|" became "|", that new delimiter has to serve as the start of the second
  // match. A search resuming behind it would leave "|a|x|b|", which is what the single replacement
  // below gives.
  EXPECT_EQ(t, u"|a|b|");
  t = u"|a|x|x|b|";
  ReplaceText(t, u"|x|", u"|", false);
  EXPECT_EQ(t, u"|a|x|b|");
  t = u"aaa";
  EXPECT_TRUE(ReplaceStr(t, u"a", u"aa", true));  // a longer replacement never loops
  EXPECT_EQ(t, u"aaaaaa");
  EXPECT_FALSE(ReplaceStr(t, u"b", u"c"));
  std::string a = "%APPNAME%-%appname%";
  // With the flag left out every occurrence is replaced, whatever its case.
  ReplaceText(a, "%appname%", "q");
  EXPECT_EQ(a, "q-q");

  EXPECT_TRUE(EqualText(u"\u00C4BC\u008A", u"\u00E4bc\u009A"));  // Latin-1 and the 1252 pair 8A/9A fold
  EXPECT_TRUE(EqualText("\x8C\x8E\x9F", "\x9C\x9E\xFF"));
  // These two codes lie 0x20 apart, just like the letter pairs around them, so folding by offset
  // alone would wrongly make them equal.
  EXPECT_FALSE(EqualText("\xD7", "\xF7"));  // the multiplication sign stays
  EXPECT_FALSE(EqualText(u"\u0100", u"\u0101"));                   // above 255: compared as they are
  EXPECT_EQ(UpperText(u"a\u00E4\u00E9"), u"A\u00C4\u00E9");      // only a..z and the three umlauts
  EXPECT_EQ(LowerText(u"A\u00C4\u00C9"), u"a\u00E4\u00C9");
  // Without folding, "a" (0x61) would sort after "A" (0x41) and the result would be positive.
  EXPECT_LT(CompareFolded(u"abc", u"ABD"), 0);
  EXPECT_EQ(CompareFolded(u"abc", u"ABC"), 0);
  EXPECT_GT(CompareFolded(u"abcd", u"ABC"), 0);
  EXPECT_EQ(TrimmedText(u"\t x \r\n"), u"x");
  EXPECT_EQ(TrimmedText(u"   "), u"");
  WideString k = u"a-b-c";
  EXPECT_TRUE(KillChar(k, u'-'));
  EXPECT_EQ(k, u"abc");
  EXPECT_TRUE(KillStr(k, u"b"));
  EXPECT_EQ(k, u"ac");
  // The arguments are a start counted from 1 and a length, not two positions: three characters
  // from the second on, "bcd", go. KeepRange reads its arguments the same way.
  EXPECT_EQ(DeleteRange(u"abcdef", 2, 3), u"aef");
  WideString r = u"abcdef";
  KeepRange(r, 3, 2);
  EXPECT_EQ(r, u"cd");
  EXPECT_EQ(RightChars(u"abc", 5), u"abc");
  EXPECT_TRUE(IsIdentifierW(u"_x1"));
  EXPECT_TRUE(IsIdentifierW(u"\u0416x"));
  EXPECT_FALSE(IsIdentifierW(u"1x"));
  EXPECT_FALSE(IsIdentifierW(u""));
}

TEST(QixStrings, PathParts) {
  // The dot is looked for in the whole path, so one in a folder name counts when the file name has
  // none.
  EXPECT_EQ(PathExtension(u"/dir.x/file"), u".x/file");
  EXPECT_EQ(PathFolder(u"file.txt"), u"");
  // The folder keeps its closing slash, so folder and file name joined give the path again.
  EXPECT_EQ(PathFolder(u"/a/b/c.txt"), u"/a/b/");
  EXPECT_EQ(PathFileName(u"/a/b/c.txt"), u"c.txt");
  EXPECT_EQ(PathFileName(u"c.txt"), u"c.txt");
  EXPECT_EQ(PathRoot(u"/a/b"), u"/");
  EXPECT_EQ(PathRoot(u"a/b"), u"a/b");
}

TEST(QixStrings, SystemErrorTexts) {
  EXPECT_EQ(SystemErrorText(2), u"No such file or directory");
  EXPECT_EQ(SystemErrorText(0xFFFF), u"Unknown error $ffff");
}

TEST(QixStrings, Utf8IsRealUtf8AsPythonWritesIt) {
  // Text outside the Basic Multilingual Plane, mixed with 1-, 2- and 3-byte characters.
  const WideString text = u"A\u00E9\u20AC\U0001F600\U00010348z";
  const std::string utf8 = WideToUtf8(text);
  // The escapes reach Python undecoded, so the command line stays plain ASCII and no shell or
  // locale encoding can alter the text. Writing to the buffer skips Python's own output encoding
  // and adds no newline.
  auto py = qmtest::Run("/usr/bin/python3 -c \"import sys; sys.stdout.buffer.write("
                        "'A\\u00e9\\u20ac\\U0001F600\\U00010348z'.encode('utf-8'))\"");
  ASSERT_EQ(py.exitCode, 0) << "python3 is needed";
  EXPECT_EQ(utf8, py.output);
  EXPECT_EQ(Utf8ToWide(py.output), text);
  // A lone surrogate cannot be encoded: U+FFFD.
  EXPECT_EQ(WideToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");
  // Bytes that start no complete sequence stand for themselves.
  EXPECT_EQ(Utf8ToWide("\xE4x\xC3"), u"\u00E4x\u00C3");
  EXPECT_EQ(Utf8ToWide(""), u"");
  // Only the low byte of each unit survives: 0x0141 becomes 0x41.
  EXPECT_EQ(WideToAnsiLow(u"\u0141x"), "\x41x");
}

TEST(QixStrings, Utf8RoundTripsRandomText) {
  // The fixed seed repeats the same texts on each run, so a failure can be reproduced.
  std::mt19937 rng(43);
  for (int iter = 0; iter < 2000; ++iter) {
    WideString w;
    for (int i = rng() % 12; i > 0; --i) {
      uint32_t c = rng() % 0x110000;
      // A lone surrogate would come back as U+FFFD and break the round trip, so an ordinary letter
      // takes its place.
      if (c >= 0xD800 && c <= 0xDFFF) c = 0x41;
      if (c >= 0x10000) {
        // Splits the code point into a surrogate pair: 0x1F600 leaves 0xF600, whose upper bits
        // 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
        c -= 0x10000;
        w += char16_t(0xD800 + (c >> 10));
        w += char16_t(0xDC00 + (c & 0x3FF));
      } else {
        w += char16_t(c);
      }
    }
    ASSERT_EQ(Utf8ToWide(WideToUtf8(w)), w);
  }
}

}  // namespace
}  // namespace qix
