// Conversions checked against independent implementations: ICU's uconv for the Windows code pages,
// Python for UTF-16 with surrogates and for URL coding, coreutils for Base64, SQLite for dates.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/orm/KorCommons.h"
#include "testsupport/TestSupport.h"

using namespace kor;

namespace {

// The text is sized beforehand because BinToHex fills a buffer of two characters per byte. The
// digits are upper case, which is why the Python programs below call upper().
std::string ToHex(std::string_view bytes) {
  std::string h(bytes.size() * 2, '0');
  BinToHex(bytes.data(), h.data(), bytes.size());
  return h;
}

// A failed conversion is reported but does not stop the test, so the caller still gets a buffer of
// half the text's length.
std::string FromHex(const std::string& hex) {
  std::string b(hex.size() / 2, '\0');
  EXPECT_TRUE(HexToBin(hex.c_str(), b.data(), b.size())) << hex;
  return b;
}

// Empty lines are kept, since an empty test case is answered by an empty line, and a final newline
// adds no extra entry. The line counts can therefore be compared with the case counts.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs a Python program given as text, with `input` on its standard input.
qmtest::CommandResult Python(const std::string& program, const std::string& input) {
  // Quoting keeps the program, with its newlines and quotes, a single shell argument.
  return qmtest::Run("/usr/bin/python3 -c " + qmtest::ShellQuote(program), input);
}

}  // namespace

TEST(KorOracle, CodePagesAgainstICU) {
  QM_REQUIRE_TOOL("uconv");
  std::string all;
  // Each byte stands at the index of its own value, so an index in a failure message names the
  // byte concerned.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (int cp : {874, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258}) {
    SCOPED_TRACE(cp);
    TKorAnsiConvert* engine = TKorAnsiConvert::Engine(cp);
    std::string page = "windows-" + std::to_string(cp);
    auto icu = qmtest::Run("uconv -f " + page + " -t utf-8 --callback substitute", all);
    ASSERT_EQ(icu.exitCode, 0);
    RawUTF8 ours = engine->AnsiToUTF8(all);
    EXPECT_EQ(ToHex(ours), ToHex(icu.output));

    // UTF-16 of each byte, one at a time, against ICU's characters.
    std::u16string units = RawUTF8ToString(icu.output);
    // Each byte must give exactly one UTF-16 unit, or the comparison by position would shift.
    ASSERT_EQ(units.size(), 256u);
    EXPECT_EQ(engine->AnsiToUnicodeString(all), units);

    // And back: every character the page defines gives its byte; ICU writes its substitute byte 1A
    // where we write "?" for a character the page lacks.
    auto back = qmtest::Run("uconv -f utf-8 -t " + page + " --callback substitute", icu.output);
    ASSERT_EQ(back.exitCode, 0);
    RawByteString mine = engine->UTF8ToAnsi(icu.output);
    ASSERT_EQ(mine.size(), back.output.size());
    for (size_t i = 0; i < mine.size(); ++i) {
      // At index 0x1A the byte is the control character itself and must come back unchanged; a 1A
      // anywhere else is ICU's substitute, for which "?" is expected.
      char expected = back.output[i] == '\x1A' && i != 0x1A ? '?' : back.output[i];
      EXPECT_EQ(static_cast<uint8_t>(mine[i]), static_cast<uint8_t>(expected)) << "byte " << i;
    }
  }
}

TEST(KorOracle, SurrogatesAgainstPython) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  // The fixed seed makes each run produce the same cases, so a failing index can be reproduced.
  std::mt19937 rng(7);
  std::vector<std::u16string> cases;
  // The pool holds values on both sides of the UTF-8 length limits, such as 7F and 80 or 7FF and
  // 800, and the ends of both surrogate ranges, so lone and reversed surrogates turn up as well.
  const char16_t pool[] = {u'a', u'~', 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0x20AC, 0xFFFF, 0xFFFD,
                           0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xD83D, 0xDE00};
  for (int n = 0; n < 200; ++n) {
    std::u16string s;
    size_t len = rng() % 12;
    for (size_t i = 0; i < len; ++i) {
      if (rng() % 3 == 0) {  // a well-formed pair
        s += static_cast<char16_t>(0xD800 + rng() % 0x400);
        s += static_cast<char16_t>(0xDC00 + rng() % 0x400);
      } else {
        s += pool[rng() % (sizeof pool / sizeof pool[0])];
      }
    }
    cases.push_back(s);
  }
  // One line of units in hexadecimal per case; Python answers with the UTF-8 of the units taken one
  // by one (surrogatepass writes each surrogate as three bytes).
  std::string input;
  for (auto& s : cases) {
    // Hexadecimal text carries units that could not be sent as valid UTF-8, and an empty case
    // becomes an empty line.
    for (char16_t u : s) input += CardinalToHex(u) + " ";
    input += "\n";
  }
  auto py = Python(
      "import sys\n"
      "for line in sys.stdin:\n"
      "    s = ''.join(chr(int(u, 16)) for u in line.split())\n"
      "    b = s.encode('utf-8', 'surrogatepass')\n"
      "    assert [ord(c) for c in b.decode('utf-8', 'surrogatepass')] == [ord(c) for c in s]\n"
      "    print(b.hex().upper())\n",
      input);
  ASSERT_EQ(py.exitCode, 0);
  auto lines = Lines(py.output);
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // A pair is written as two three-byte sequences, not as one of four bytes: D83D DE00 gives ED
    // A0 BD ED B8 80.
    RawUTF8 ours = UnicodeBufferToUTF8(cases[i].data(), cases[i].size());
    EXPECT_EQ(ToHex(ours), lines[i]) << i;
    EXPECT_EQ(RawUTF8ToString(FromHex(lines[i])), cases[i]) << i;
  }
}

TEST(KorOracle, Base64AgainstCoreutils) {
  QM_REQUIRE_TOOL("base64");
  QM_REQUIRE_TOOL("basenc");
  std::mt19937 rng(11);
  // The lengths 1, 2 and 3 cover the three padding cases, and 31 to 33 surround a multiple of 32.
  for (size_t len : {1u, 2u, 3u, 4u, 5u, 31u, 32u, 33u, 100u, 1000u}) {
    std::string data(len, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    // -w0 turns off line wrapping, so the output holds the encoded text without a newline.
    auto std64 = qmtest::Run("base64 -w0", data);
    ASSERT_EQ(std64.exitCode, 0);
    EXPECT_EQ(BinToBase64(data), std64.output) << len;
    EXPECT_EQ(Base64ToBin(std64.output), data) << len;
    auto url = qmtest::Run("basenc --base64url -w0", data);
    ASSERT_EQ(url.exitCode, 0);
    // Our URI form has no padding. When the length is a multiple of 3 there is no "=", find gives
    // npos and substr keeps the whole text.
    std::string unpadded = url.output.substr(0, url.output.find('='));
    EXPECT_EQ(BinToBase64URI(data.data(), data.size()), unpadded) << len;
  }
}

TEST(KorOracle, Iso8601AgainstSQLite) {
  QM_REQUIRE_TOOL("sqlite3");
  std::mt19937 rng(3);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::vector<std::string> texts;
  std::string sql;
  for (int i = 0; i < 300; ++i) {
    int y = 1600 + static_cast<int>(rng() % 1400);
    int m = 1 + static_cast<int>(rng() % 12);
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // February gets 28 + 1 days in a leap year, so the 29th occurs only where it exists.
    int d = 1 + static_cast<int>(rng() % static_cast<unsigned>(kDays[m - 1] + (m == 2 && leap)));
    int hh = static_cast<int>(rng() % 24), mi = static_cast<int>(rng() % 60), ss = static_cast<int>(rng() % 60);
    char buf[40];
    // The cases take turns between a "T", a space and a date alone. The last form leaves the time
    // arguments unused, which snprintf allows.
    const char* form = i % 3 == 0 ? "%04d-%02d-%02dT%02d:%02d:%02d"
                       : i % 3 == 1 ? "%04d-%02d-%02d %02d:%02d:%02d"
                                    : "%04d-%02d-%02d";
    std::snprintf(buf, sizeof buf, form, y, m, d, hh, mi, ss);
    texts.push_back(buf);
    // 2415018.5 is the Julian day of midnight on 30 December 1899, so SQLite prints the days since
    // then. Ten decimals are finer than the 1e-8 day allowed below, which is a little under a
    // millisecond.
    sql += "SELECT printf('%.10f', julianday('" + std::string(buf) + "') - 2415018.5);\n";
  }
  auto r = qmtest::Run("sqlite3 :memory:", sql);
  ASSERT_EQ(r.exitCode, 0);
  auto lines = Lines(r.output);
  ASSERT_EQ(lines.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    double expected = std::stod(lines[i]);
    EXPECT_NEAR(Iso8601ToDateTime(texts[i]).Days(), expected, 1e-8) << texts[i];
    // The packed value writes the same text back.
    Iso8601 t;
    t.From(texts[i]);
    // A date alone is written back as it was; for the longer forms the separator at index 10 is
    // always "T", even when a space was read.
    EXPECT_EQ(t.Text(true), texts[i].size() == 10 ? texts[i] : texts[i].substr(0, 10) + "T" + texts[i].substr(11))
        << texts[i];
    EXPECT_NEAR(t.ToDateTime().Days(), expected, 1e-8) << texts[i];
  }
}

TEST(KorOracle, UrlCodingAgainstPython) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  std::mt19937 rng(5);
  std::vector<std::string> cases = {"a b&c", "-._~", "100% sure?", "caf\xC3\xA9/=+"};
  for (int i = 0; i < 200; ++i) {
    std::string s(rng() % 20, '\0');
    // The bytes run from 1 to 255. Zero is left out because UrlDecode rejects %00, so such a case
    // could not be read back.
    for (char& c : s) c = static_cast<char>(1 + rng() % 255);
    cases.push_back(s);
  }
  std::string input;
  // Hexadecimal keeps newline bytes inside a case from splitting its input line.
  for (auto& s : cases) input += ToHex(s) + "\n";
  auto py = Python(
      "import sys, urllib.parse as u\n"
      "for line in sys.stdin:\n"
      "    b = bytes.fromhex(line.strip())\n"
      "    q = u.quote_plus(b)\n"
      "    assert u.unquote_plus(q, encoding='latin-1').encode('latin-1') == b\n"
      "    print(q)\n",
      input);
  ASSERT_EQ(py.exitCode, 0);
  auto lines = Lines(py.output);
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(UrlEncode(cases[i]), lines[i]) << i;
    EXPECT_EQ(UrlDecode(lines[i]), cases[i]) << i;
  }

  // Python's unquote_plus of escapes in either case, against ours.
  std::vector<std::string> encoded = {"%c3%A9+x", "a%2fb%2F", "%7e%7E+%20"};
  input.clear();
  for (auto& e : encoded) input += e + "\n";
  py = Python(
      "import sys, urllib.parse as u\n"
      "for line in sys.stdin:\n"
      "    print(u.unquote_plus(line.strip(), encoding='latin-1').encode('latin-1').hex().upper())\n",
      input);
  ASSERT_EQ(py.exitCode, 0);
  lines = Lines(py.output);
  ASSERT_EQ(lines.size(), encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) EXPECT_EQ(ToHex(UrlDecode(encoded[i])), lines[i]) << encoded[i];
}
