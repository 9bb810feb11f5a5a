#include <gtest/gtest.h>

#include <random>

#include "platform/CodePage.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

using namespace plat;

TEST(CodePage, Utf8Utf16RoundTripAndInvalidInput) {
  std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x8B";  // a é € 🔋
  std::u16string w = Utf8ToUtf16(text);
  EXPECT_EQ(w, u"a\u00e9\u20ac\U0001F50B");
  EXPECT_EQ(Utf16ToUtf8(w), text);
  // Broken input becomes U+FFFD, never a crash or a read past the end.
  EXPECT_EQ(Utf8ToUtf16("\xC3"), u"\uFFFD");
  EXPECT_EQ(Utf8ToUtf16("a\xE2\x82"), u"a\uFFFD");
  EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_FALSE(IsValidUtf8("\xC0\x80"));
  EXPECT_TRUE(IsValidUtf8(text));
}

TEST(CodePage, Windows1252AgreesWithIcuForEveryByte) {
  QM_REQUIRE_TOOL("uconv");
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  for (int cp : {1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258}) {
    auto r = qmtest::Run("uconv -f windows-" + std::to_string(cp) + " -t utf-8 --callback substitute", all);
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(CodePageToUtf8(all, cp), r.output) << cp;
  }
}

TEST(CodePage, EncodingBackToAnsi) {
  bool lossless = false;
  EXPECT_EQ(Utf8ToAnsi("caf\xC3\xA9 \xE2\x82\xAC", &lossless), "caf\xE9 \x80");
  EXPECT_TRUE(lossless);
  EXPECT_EQ(Utf8ToAnsi("\xE4\xB8\xAD", &lossless), "?");  // a Chinese character has no byte
  EXPECT_FALSE(lossless);
  EXPECT_EQ(AnsiToUtf8("\x81"), "\xC2\x81");  // undefined bytes keep their C1 control
}

TEST(CodePage, MultiByteStreamIsNotSplitAtBufferEnds) {
  // Shift-JIS "日本" is 93 FA 96 7B; feed it one byte at a time.
  const std::string sjis = "\x93\xFA\x96\x7B";
  CodePageDecoder dec(932);
  ASSERT_TRUE(dec.ok());
  std::u16string out;
  for (char c : sjis) dec.Decode(std::string_view(&c, 1), out);
  dec.Finish(out);
  EXPECT_EQ(out, u"\u65e5\u672c");

  CodePageDecoder u8(CP_UTF8);
  std::u16string out8;
  std::string euro = "\xE2\x82\xAC";
  u8.Decode(euro.substr(0, 2), out8);
  EXPECT_TRUE(out8.empty());
  u8.Decode(euro.substr(2), out8);
  u8.Decode("\xE2", out8);
  u8.Finish(out8);  // a truncated character at the very end
  EXPECT_EQ(out8, u"\u20ac\uFFFD");
}

TEST(CodePage, OtherPagesThroughIconv) {
  EXPECT_EQ(CodePageToUtf8("\xE9", 28591), "\xC3\xA9");
  EXPECT_EQ(Utf8ToCodePage("\xC3\xA9", 28591), "\xE9");
  EXPECT_EQ(Utf8ToCodePage("\xE6\x97\xA5", 932), "\x93\xFA");
  EXPECT_FALSE(IsCodePageSupported(424242));
}

TEST(CodePage, Utf8ConversionsAgreeWithCodePointByCodePointOnRandomText) {
  // Runs of ASCII (converted several at a time) mixed with multi-byte, cut and invalid sequences
  // and lone surrogates: the result must be that of converting one code point after the other,
  // and decoding in random pieces must give what decoding the whole does.
  const std::string pieces[] = {"abcdefgh", "x", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x94\x8B",
                                "\xC3", "\xE2\x82", "\x80", "\xFF", "\xED\xA0\x80", "0123456789ABCDEF"};
  std::mt19937 rng(qmtest::FuzzSeed(49));
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    for (int n = static_cast<int>(rng() % 24); n > 0; --n) bytes += pieces[rng() % std::size(pieces)];

    std::u16string expected;
    for (size_t i = 0; i < bytes.size();) {
      int32_t cp = NextUtf8(bytes, i);
      char32_t c = cp < 0 ? 0xFFFD : static_cast<char32_t>(cp);
      if (c >= 0x10000) {
        expected += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
        expected += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        expected += static_cast<char16_t>(c);
      }
    }
    ASSERT_EQ(Utf8ToUtf16(bytes), expected) << round;

    CodePageDecoder decoder(CP_UTF8);
    std::u16string decoded;
    for (size_t at = 0; at < bytes.size();) {
      size_t n = std::min<size_t>(bytes.size() - at, 1 + rng() % 12);
      decoder.Decode(std::string_view(bytes).substr(at, n), decoded);
      at += n;
    }
    decoder.Finish(decoded);
    ASSERT_EQ(decoded, expected) << round;

    std::u16string units = expected;
    if (!units.empty() && rng() % 3 == 0) units.insert(rng() % units.size(), 1, char16_t(0xDC00 + rng() % 1024));
    std::string encoded;
    for (size_t i = 0; i < units.size(); ++i) {
      char32_t c = units[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
        c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
      else if (c >= 0xD800 && c <= 0xDFFF)
        c = 0xFFFD;
      AppendUtf8(encoded, c);
    }
    ASSERT_EQ(Utf16ToUtf8(units), encoded) << round;
    std::string appended = "kept";
    AppendUtf16AsUtf8(appended, units);
    ASSERT_EQ(appended, "kept" + encoded) << round;
  }
}

// The sets the C library names for the locales (nl_langinfo(CODESET)) become code pages that
// convert; a name it does not know is 0. The locale's own set follows the environment, and a
// locale that is not installed is taken by the set its name gives.
TEST(CodePage, TheLocalesCharacterSet) {
  const struct {
    const char* name;
    int codePage;
  } cases[] = {
      {"UTF-8", CP_UTF8},       {"utf8", CP_UTF8},          {"ANSI_X3.4-1968", CP_ASCII}, {"ISO-8859-1", 28591},
      {"iso885915", 28605},     {"ISO-8859-16", 28606},     {"EUC-JP", 51932},            {"EUC-KR", 51949},
      {"GB18030", 54936},       {"GBK", 936},               {"GB2312", 51936},            {"BIG5", 950},
      {"EUC-TW", 51950},        {"KOI8-R", 20866},          {"CP1251", 1251},             {"WINDOWS-1252", 1252},
      {"TIS-620", 874},         {"ISO-8859-12", 0},         {"ISO-8859-", 0},             {"ARMSCII-8", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodePageOfCharset(c.name), c.codePage);
    if (c.codePage) {
      EXPECT_TRUE(IsCodePageSupported(c.codePage));
    }
  }
  const struct {
    const char* lcAll;
    int codePage;
  } locales[] = {{"C.UTF-8", CP_UTF8}, {"C", CP_ASCII}, {"POSIX", CP_ASCII},
                 {"xx_YY.UTF-8", CP_UTF8}, {"xx_YY.EUC-KR@euro", 51949}, {"xx_YY", CP_ASCII}};
  for (const auto& l : locales) {
    SCOPED_TRACE(l.lcAll);
    qmtest::ScopedEnv lcAll("LC_ALL", l.lcAll);
    EXPECT_EQ(LocaleCodePage(), l.codePage);
  }
}
