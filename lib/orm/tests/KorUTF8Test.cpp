#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/orm/KorUTF8.h"
#include "platform/CodePage.h"

using namespace kor;

namespace {

std::u16string Decode(const std::string& bytes, size_t len) {
  std::vector<char16_t> buf(bytes.size() + 1, u'\xFFFF');
  size_t written = UTF8ToWideChar(buf.data(), bytes.c_str(), len);
  EXPECT_EQ(buf[written / 2], 0) << "terminator";
  return std::u16string(buf.data(), written / 2);
}

}  // namespace

TEST(KorUTF8, DecodesByTheFixedRule) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t len;  // 0: up to the zero byte
    std::u16string units;
  } cases[] = {
      {"two-byte sequence", "h\xC3\xA9llo", 6, u"h\u00E9llo"},
      {"cut by the length", "h\xC3\xA9llo", 2, u"h"},
      {"cut by the zero byte", "h\xC3", 0, u"h"},
      {"three-byte cut by the zero byte", "a\xE2\x82", 0, u"a"},
      {"four-byte form read as three bytes", "\xF0\x9F\x98\x80", 4, std::u16string(1, char16_t(0x07D8))},
      {"continuation bytes not checked", "\xC3\x41", 2, std::u16string(1, char16_t(0xC3 * 64 + 0x41 - 0x3080))},
      {"euro sign", "\xE2\x82\xAC", 3, u"\u20AC"},
      {"zero byte inside a given length", std::string("a\0b", 3), 3, std::u16string(u"a\0b", 3)},
      {"long ASCII run", std::string(37, 'x') + "\xC3\xA9", 0, std::u16string(37, u'x') + u"\u00E9"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.bytes, c.len), c.units) << c.name;
}

TEST(KorUTF8, SurrogatesAreSixBytesBothWays) {
  const char16_t pair[] = {0xD83D, 0xDE00};
  RawUTF8 u = UnicodeBufferToUTF8(pair, 2);
  EXPECT_EQ(u, "\xED\xA0\xBD\xED\xB8\x80");
  EXPECT_EQ(RawUTF8ToString(u), std::u16string(pair, 2));
  EXPECT_EQ(UTF8ToUnicodeLength(u.c_str()), 2u);
}

TEST(KorUTF8, NullAndEmptyInputs) {
  char16_t buf[4] = {1, 1, 1, 1};
  EXPECT_EQ(UTF8ToWideChar(buf, nullptr, 5), 0u);
  EXPECT_EQ(UTF8ToWideChar(buf, "", 0), 0u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(UTF8ToWideCharLimited(buf, "abc", 3, 0), 0u);
  EXPECT_EQ(UTF8ToUnicodeLength(nullptr), 0u);
  EXPECT_EQ(UnicodeBufferToUTF8(nullptr, 3), "");
  EXPECT_EQ(UnicodeBufferToUTF8(u"x", 0), "");
  EXPECT_TRUE(UTF8BufferToString(nullptr).empty());
  EXPECT_TRUE(UTF8BufferToString("", 0).empty());
  EXPECT_TRUE(UTF8BufferToRawUnicode("").empty());
  EXPECT_EQ(WideCharToUTF8(nullptr, 10, u"a", 1), 0u);
  size_t bytes = 99;
  EXPECT_TRUE(UTF8ToRawUnicode("", &bytes).empty());
  EXPECT_EQ(bytes, 0u);
}

TEST(KorUTF8, ZeroLengthMeansUpToTheZeroByte) {
  // The result is sized from the text itself, not from the zero length.
  EXPECT_EQ(UTF8BufferToString("h\xC3\xA9llo", 0), u"h\u00E9llo");
  RawUnicode r = UTF8BufferToRawUnicode("ab", 0);
  EXPECT_EQ(r.size(), 5u);
  EXPECT_EQ(RawUnicodeToUTF8(r), "ab");
}

TEST(KorUTF8, DestinationLimitsAreNeverPassed) {
  // At most MaxDestChars units, even for a limit of 0: only the terminator is written.
  char16_t w[3] = {7, 7, 7};
  EXPECT_EQ(UTF8ToWideCharLimited(w, "abc", 0, 3), 0u);
  EXPECT_EQ(w[0], 0);
  EXPECT_EQ(w[1], 7);
  EXPECT_EQ(UTF8ToWideCharLimited(w, "abc", 2, 3), 4u);
  EXPECT_EQ(std::u16string(w, 2), u"ab");
  EXPECT_EQ(w[2], 0);

  // A character that does not fit the capacity is not started.
  char out[8];
  std::memset(out, '#', sizeof out);
  const char16_t text[] = {0xE9, 0xE9, 0x20AC};  // 2 + 2 + 3 bytes
  EXPECT_EQ(WideCharToUTF8(out, 5, text, 3), 4u);
  EXPECT_EQ(std::string(out, 4), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(out[4], 0);
  EXPECT_EQ(out[5], '#');

  // Three bytes a unit is the worst case: 170 and 171 units of U+20AC.
  for (size_t n : {170u, 171u, 2000u}) {
    std::u16string s(n, u'\u20AC');
    RawUTF8 u = UnicodeBufferToUTF8(s.data(), s.size());
    EXPECT_EQ(u.size(), 3 * n);
    EXPECT_EQ(RawUTF8ToString(u), s);
  }
}

TEST(KorUTF8, LengthsAndRawUnicode) {
  EXPECT_EQ(UTF8ToUnicodeLength("h\xC3\xA9\xE2\x82\xAC!"), 4u);
  EXPECT_EQ(UTF8ToUnicodeLength("ab\xE2\x82"), 2u);
  EXPECT_EQ(UTF8FirstLineToUnicodeLength("ab\r\ncd"), 2u);
  EXPECT_EQ(UTF8FirstLineToUnicodeLength("ab\ncd"), 2u);

  size_t bytes = 0;
  RawUnicode r = UTF8ToRawUnicode("h\xC3\xA9", &bytes);
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(r.size(), 7u);  // room of the worst case, as built
  EXPECT_EQ(std::memcmp(r.data(), "h\0\xE9\0", 4), 0);

  RawUnicode abc = WinAnsiEngine()->AnsiToRawUnicode(std::string_view("abc"));
  EXPECT_EQ(abc.size(), 7u);
  EXPECT_EQ(RawUnicodeToUTF8(abc), "abc");
}

TEST(KorUTF8, ShortStringAndAnsi7) {
  EXPECT_EQ(UTF8ToShortString(std::string(300, 'a').c_str()), std::string(255, 'a'));
  EXPECT_EQ(UTF8ToShortString("\xE2\x82\xAC"), "\x80");
  EXPECT_EQ(UTF8ToShortString("\xD0\x96x"), "?x");  // Cyrillic Zhe has no WinAnsi byte
  EXPECT_EQ(UTF8ToShortString("a\xC3"), "a");
  EXPECT_EQ(UTF8ToShortString(nullptr), "");
  EXPECT_EQ(Ansi7ToString("a\xE9"), u"a\u00E9");
  EXPECT_EQ(UnicodeStringToAnsi7(u"a\u0141"), "a\x41");
}

TEST(KorAnsiEngines, EngineCache) {
  TKorAnsiConvert* e = TKorAnsiConvert::Engine(1252);
  EXPECT_NE(dynamic_cast<TKorAnsiFixedWidth*>(e), nullptr);
  EXPECT_EQ(TKorAnsiConvert::Engine(1252), e);
  EXPECT_EQ(WinAnsiEngine(), e);
  EXPECT_EQ(SystemAnsiEngine(), e);
  EXPECT_EQ(e->CodePage(), 1252);
  EXPECT_EQ(dynamic_cast<TKorAnsiFixedWidth*>(TKorAnsiConvert::Engine(65001)), nullptr);
  EXPECT_EQ(dynamic_cast<TKorAnsiFixedWidth*>(TKorAnsiConvert::Engine(1258)), nullptr);
  EXPECT_NE(dynamic_cast<TKorAnsiFixedWidth*>(TKorAnsiConvert::Engine(1250)), nullptr);
  EXPECT_TRUE(IsFixedWidthCodePage(1257));
  EXPECT_FALSE(IsFixedWidthCodePage(1258));

  try {
    TKorAnsiFixedWidth bad(932);
    FAIL() << "no exception";
  } catch (const EKorException& x) {
    EXPECT_STREQ(x.what(), "TKorAnsiFixedWidth.Create - Invalid code page 932");
  }
}

TEST(KorAnsiEngines, FixedWidthTablesAndValidity) {
  TKorAnsiFixedWidth* w = WinAnsiEngine();
  ASSERT_EQ(w->AnsiToWide().size(), 256u);
  ASSERT_EQ(w->WideToAnsi().size(), 65536u);
  EXPECT_EQ(w->AnsiToWide()[0x80], 0x20AC);
  EXPECT_EQ(w->AnsiToWide()[0x81], 0x81);  // undefined byte kept as its C1 control
  EXPECT_EQ(w->WideToAnsi()[0x20AC], 0x80);
  EXPECT_EQ(w->WideToAnsi()[0x0416], '?');
  EXPECT_EQ(w->WideToAnsi()[0], 0);

  const char16_t u80[] = {0x80, 0};
  const char16_t euro[] = {0x20AC, 0};
  EXPECT_FALSE(w->IsValidAnsi(u80));
  EXPECT_TRUE(w->IsValidAnsi(euro));
  EXPECT_TRUE(w->IsValidAnsi(nullptr));
  EXPECT_TRUE(w->IsValidAnsi(u80, 0));
  EXPECT_TRUE(w->IsValidAnsiU("caf\xC3\xA9 \xE2\x82\xAC"));
  EXPECT_FALSE(w->IsValidAnsiU("\xD0\x96"));
  EXPECT_TRUE(w->IsValidAnsiU8Bit("caf\xC3\xA9"));
  EXPECT_FALSE(w->IsValidAnsiU8Bit("\xE2\x82\xAC"));  // in WinAnsi, but not at its own number

  EXPECT_EQ(w->WideCharToAnsiChar(0xE9), 0xE9);
  EXPECT_EQ(w->WideCharToAnsiChar(0x20AC), 0x80);
  EXPECT_EQ(w->WideCharToAnsiChar(0x80), -1);
  EXPECT_EQ(w->WideCharToAnsiChar('?'), '?');
  EXPECT_EQ(w->WideCharToAnsiChar(0x10000), -1);

  // A Latin-1 character that a page keeps at another byte gets that byte, not its own number:
  // in Windows-1257 the byte A8 is O with stroke and the diaeresis U+00A8 is the byte 8D.
  auto* baltic = dynamic_cast<TKorAnsiFixedWidth*>(TKorAnsiConvert::Engine(1257));
  ASSERT_NE(baltic, nullptr);
  EXPECT_EQ(baltic->WideCharToAnsiChar(0xA8), 0x8D);
  EXPECT_EQ(baltic->WideCharToAnsiChar(0xD8), 0xA8);
  const char16_t diaeresis[] = {0xA8, 0};
  EXPECT_TRUE(baltic->IsValidAnsi(diaeresis));
  EXPECT_EQ(baltic->UnicodeBufferToAnsi(std::u16string_view(u"\u00A8\u00D8")), "\x8D\xA8");
}

TEST(KorAnsiEngines, ConversionsBetweenPages) {
  TKorAnsiConvert* win = WinAnsiEngine();
  TKorAnsiConvert* cyr = TKorAnsiConvert::Engine(1251);
  EXPECT_EQ(win->AnsiToUTF8("caf\xE9 \x80"), "caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(win->UTF8ToAnsi("caf\xC3\xA9 \xE2\x82\xAC \xD0\x96"), "caf\xE9 \x80 ?");
  EXPECT_EQ(win->UTF8ToAnsi("ab\xC3"), "ab");  // a cut sequence ends the output
  EXPECT_EQ(cyr->AnsiToUnicodeString("\xC6"), u"\u0416");
  EXPECT_EQ(cyr->AnsiToAnsi(win, "\xE9x"), "?x");
  EXPECT_EQ(win->AnsiToAnsi(cyr, "\xC6x"), "?x");
  EXPECT_EQ(win->AnsiToAnsi(win, std::string_view("\xE9\x80")), "\xE9\x80");
  EXPECT_EQ(win->AnsiToUTF8(""), "");
  EXPECT_EQ(win->AnsiBufferToRawUTF8(nullptr, 4), "");

  // Long texts go through the same paths as short ones.
  std::string longAnsi;
  for (int i = 0; i < 400; ++i) longAnsi += (i % 3 ? 'a' : '\xE9');
  RawUTF8 u = win->AnsiToUTF8(longAnsi);
  EXPECT_EQ(u, plat::CodePageToUtf8(longAnsi, 1252));
  EXPECT_EQ(win->UTF8ToAnsi(u), longAnsi);

  // The general engine of a multi-byte page.
  TKorAnsiConvert* sjis = TKorAnsiConvert::Engine(932);
  if (plat::IsCodePageSupported(932)) {
    EXPECT_EQ(sjis->AnsiToUTF8("a\x82\xA0"), "a\xE3\x81\x82");
    EXPECT_EQ(sjis->UTF8ToAnsi("a\xE3\x81\x82"), "a\x82\xA0");
  }
  // A page the platform does not know keeps the ASCII start and gives nothing for the rest.
  TKorAnsiConvert* unknown = TKorAnsiConvert::Engine(4242);
  EXPECT_EQ(unknown->AnsiToUTF8("ab\xE9" "cd"), "ab");
  EXPECT_EQ(unknown->UTF8ToAnsi("ab\xC3\xA9"), "ab");
}

TEST(KorAnsiEngines, MultiByteOutputIsSizedForTheWorstCase) {
  // In GB18030 every U+0080 takes four bytes: more than three bytes a unit.
  if (!plat::IsCodePageSupported(54936)) GTEST_SKIP() << "GB18030 not available";
  TKorAnsiConvert* gb = TKorAnsiConvert::Engine(54936);
  std::u16string s(300, u'\u0080');
  RawByteString a = gb->UnicodeBufferToAnsi(s.data(), s.size());
  EXPECT_EQ(a.size(), 1200u);
  EXPECT_EQ(a.substr(0, 4), "\x81\x30\x81\x30");
  RawUTF8 u = UnicodeBufferToUTF8(s.data(), s.size());
  EXPECT_EQ(gb->UTF8ToAnsi(u), a);
  EXPECT_EQ(gb->AnsiToUnicodeString(a), s);
}
