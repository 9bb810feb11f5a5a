#include <gtest/gtest.h>

#include <cmath>

#include "lib/json/Json.h"
#include "lib/json/JsonStream.h"
#include "lib/json/JsonTokenizer.h"
#include "lib/json/tests/JsonTestUtil.h"
#include "testsupport/TestSupport.h"

namespace {
using namespace qmjson;
using jt::U;
using jt::U8;
using jt::W;

IJsonObject Parse(std::string_view text, bool strict, bool partial = true) {
  return TJsonObject::ParseString(U(text), strict, partial);
}

TEST(JsonParserTest, LenientGrammarInBothModes) {
  struct Case {
    const char* text;
    const char* lenient;  // written result when not strict, "<none>" for a failed parse
    const char* strict;
  };
  const Case cases[] = {
      {"[1,2,]", "[1,2]", "[1,2]"},
      {"{\"a\":1,}", "{\"a\":1}", "{\"a\":1}"},
      {"[,1]", "[\"\",1]", "<none>"},
      {"{a:1}", "{\"a\":1}", "<none>"},
      {"{'a':'x'}", "{\"a\":\"x\"}", "{\"a\":\"x\"}"},
      {"[abc def ]", "[\"abc def\"]", "<none>"},
      {"hello", "\"hello\"", "<none>"},
      {"{a b :1}", "{\"a b \":1}", "<none>"},
      {"[True, tru, nullable, null, true, false]", "[\"True\",\"tru\",\"nullable\",null,true,false]",
       "<none>"},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}", "{\"a\":2}"},
      {"/* lead */ [1]", "[1]", "[1]"},
      {"// line\n[1] // tail", "[1]", "[1]"},
      {"[1 /* a **/ 2]", "<none>", "<none>"},  // two stars before the slash keep the comment open
      {"[1 // a", "<none>", "<none>"},          // text that ends inside a container is no value
      {"{\"a\":[1 /* a", "<none>", "<none>"},
      {"[1 /* a */ ]", "[1]", "[1]"},
      {"/x", "<none>", "<none>"},
      {"[1 2]", "<none>", "<none>"},
      {"{\"a\" 1}", "<none>", "<none>"},
      {"{\"a\":1 \"b\":2}", "<none>", "<none>"},
      {"{:1}", "<none>", "<none>"},
      {"[\"abc", "<none>", "<none>"},
      {"{\"a\":[1,{\"b\":null}]}", "{\"a\":[1,{\"b\":null}]}", "{\"a\":[1,{\"b\":null}]}"},
      {"  \"x\"  ", "\"x\"", "\"x\""},
      {"{\"a\":hello world}", "{\"a\":\"hello world\"}", "<none>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(W(Parse(c.text, false)), c.lenient) << c.text;
    EXPECT_EQ(W(Parse(c.text, true)), c.strict) << c.text << " (strict)";
  }
  // A name that starts with a character beyond Latin-1 is taken unquoted even in strict mode.
  EXPECT_EQ(W(Parse("{\xE2\x82\xAC:1}", true)), "{\"\\u20ac\":1}");
}

TEST(JsonParserTest, NumberTokens) {
  struct Case {
    const char* text;
    TJsonType type;
    const char* written;
  };
  const Case cases[] = {
      {"12", stInt, "12"},
      {"-7", stInt, "-7"},
      {"1.5", stCurrency, "1.5"},
      {"1.", stCurrency, "1"},
      {"0.1234", stCurrency, "0.1234"},
      {"2.5", stCurrency, "2.5"},
      {"1.25000", stDouble, "1.25"},
      {"1e2", stDouble, "100"},
      {"-1.5E-3", stDouble, "-0.0015"},
      {"9223372036854775807", stInt, "9223372036854775807"},
      {"-9223372036854775808", stInt, "-9223372036854775808"},
      // Integers beyond 64 bits keep their magnitude as doubles instead of wrapping.
      {"9223372036854775808", stDouble, "9.22337203685478E18"},
      {"-123456789012345678901234567890", stDouble, "-1.23456789012346E29"},
      {"922337203685477.5807", stCurrency, "922337203685477.5807"},
      {"922337203685478.5", stDouble, "922337203685478"},  // beyond currency: a double
      {"1e400", stDouble, "1E400"},  // beyond a double, and written beyond it
  };
  for (const Case& c : cases) {
    IJsonObject v = Parse(c.text, true);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->DataType(), c.type) << c.text;
    EXPECT_EQ(W(v), c.written) << c.text;
  }
  EXPECT_EQ(Parse("0.1234", false)->AsCurrency(), 1234);
  // Malformed number texts are no error; they never crash and give a number.
  for (const char* text : {"1-2", "--1", "1e", "-", "1.2.3", "1e5.3"}) {
    IJsonObject v = Parse(text, false);
    ASSERT_TRUE(v) << text;
    EXPECT_TRUE(v->DataType() == stInt || v->DataType() == stDouble || v->DataType() == stCurrency) << text;
  }
}

// A number beyond a double's range keeps its value as every other user of the model knows it (an
// infinity; 0 for a number too small) and says that it was beyond the range, so that a reader for
// which 1e-400 is no 0 (an alarm limit) can tell; every parser of the model (strings, UTF-8 texts
// read by the fast reader or in blocks, streams) says the same, and a copy keeps it. Written, it is
// beyond the range again, so that the text read once more says so too. Before, 1e400 and 1e-400
// were an infinity and 0 like any other double, and a limit posted as 1e-400 was taken as "not
// set"; then they were written as null and 0, and a relayed request cleared the limit it named.
TEST(JsonParserTest, NumbersBeyondADoubleSayItAndKeepTheirValue) {
  struct Case {
    const char* text;
    bool beyond;
    const char* written;
  } cases[] = {
      {"1e400", true, "1E400"}, {"-1e400", true, "-1E400"}, {"1e309", true, "1E400"}, {"1e-400", true, "1E-400"},
      {"-1e-400", true, "-1E-400"},
      {"1e308", false, ""},    {"2.5e-308", false, ""},  {"0.5", false, ""},      {"12", false, ""},
  };
  const std::string hugeInteger = "1" + std::string(400, '0');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string member = std::string("{\"v\":") + c.text + "}";
    for (IJsonObject doc : {Parse(member, true), ParseJson(std::string_view(member)), ParseJson(U(member))}) {
      ASSERT_TRUE(doc);
      IJsonObject v = doc->AsObject()->GetO(u"v");
      ASSERT_TRUE(v);
      EXPECT_EQ(v->NumberOutOfRange(), c.beyond);
      EXPECT_EQ(v->Clone()->NumberOutOfRange(), c.beyond);
      if (c.beyond) {
        EXPECT_EQ(v->DataType(), stDouble);
        EXPECT_EQ(W(v), c.written);
        EXPECT_EQ(U8(v->AsString()), c.written);
        const IJsonObject again = ParseJson(std::string_view(W(doc)))->AsObject()->GetO(u"v");
        EXPECT_TRUE(again->NumberOutOfRange());
        EXPECT_EQ(std::signbit(again->AsDouble()), std::signbit(v->AsDouble()));
      }
    }
  }
  IJsonObject v = Parse(hugeInteger, true);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->NumberOutOfRange());
  EXPECT_EQ(W(v), "1E400");
}

TEST(JsonParserTest, Escapes) {
  IJsonObject v = Parse("\"a\\x41\\u00e9\\q\\/\\'\\b\\t\\n\\f\\r\"", true);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->AsString(), std::u16string(u"aA\u00e9q/'\b\t\n\f\r"));
  EXPECT_EQ(Parse("'it\\'s'", true)->AsString(), u"it's");
  EXPECT_EQ(Parse("\"\\uD83D\\uDE00\"", true)->AsString(), std::u16string(u"\U0001F600"));
  EXPECT_EQ(Parse("{\"k\\u0041\":1}", true)->AsObject()->GetI(u"kA"), 1);
  EXPECT_FALSE(Parse("\"\\u00g0\"", true));
  EXPECT_FALSE(Parse("\"\\xZ1\"", true));
  // Raw control characters inside strings are kept.
  EXPECT_EQ(Parse("\"a\tb\"", true)->AsString(), u"a\tb");
}

std::string Nested(int depth, char open, char close, const char* inner = "") {
  return std::string(depth, open) + inner + std::string(depth, close);
}

TEST(JsonParserTest, NestingLimitIs32Levels) {
  EXPECT_TRUE(Parse(Nested(32, '[', ']'), true));
  EXPECT_FALSE(Parse(Nested(33, '[', ']'), true));
  EXPECT_FALSE(Parse(Nested(32, '[', ']', "1"), true));  // an element inside the 32nd array
  EXPECT_TRUE(Parse(Nested(31, '[', ']', "1"), true));
  std::string objects;
  for (int i = 0; i < 32; ++i) objects += "{\"a\":";
  objects += "{}" + std::string(32, '}');
  EXPECT_FALSE(Parse(objects, true));  // the innermost {} is the 33rd level
  EXPECT_FALSE(Parse(Nested(100000, '[', ']'), false));  // deep input fails without recursion

  TJsonTokenizer tok;
  std::u16string deep = U(Nested(33, '[', ']'));
  EXPECT_FALSE(TJsonObject::ParseEx(tok, deep.c_str(), -1, false));
  EXPECT_EQ(tok.err, teDepth);
}

TEST(JsonParserTest, ErrorReasons) {
  struct Case {
    const char* text;
    bool strict;
    TJsonTokenizerError err;
  };
  const Case cases[] = {
      {"[1,2", false, teParseArray},  // the end (NUL) follows an element
      {"\"abc", false, teParseEof},
      {"/* open", false, teParseEof},
      {"[1 /x]", false, teParseComment},
      {"[1 2]", false, teParseArray},
      {"{,}", false, teParseObjectKeyName},
      {"{a:1}", true, teParseObjectKeyName},
      {"{\"a\" 1}", false, teParseObjectKeySep},
      {"{\"a\":1 2}", false, teParseObjectValueSep},
      {"[x]", true, teParseString},
      {"\"\\uZZZZ\"", false, teParseString},
      {"{\"a\"", false, teParseObjectKeySep},
      {"[1]", false, teSuccess},
  };
  for (const Case& c : cases) {
    TJsonTokenizer tok;
    std::u16string s = U(c.text);
    TJsonObject::ParseEx(tok, s.c_str(), -1, c.strict);
    EXPECT_EQ(tok.err, c.err) << c.text;
  }
}

TEST(JsonParserTest, PartialAndStrictWholeText) {
  EXPECT_EQ(W(ParseJson(u"{\"a\":1} trailing")), "{\"a\":1}");
  EXPECT_FALSE(Parse("{\"a\":1} trailing", true, false));
  EXPECT_TRUE(Parse("{\"a\":1}  \r\n", true, false));
  EXPECT_TRUE(Parse("{\"a\":1} // done", true, false));
  // Text after an embedded NUL is not looked at.
  EXPECT_EQ(W(TJsonObject::ParseString(std::u16string(u"[1]\0[2]", 7), true, false)), "[1]");
}

TEST(JsonParserTest, PiecesFedWithALength) {
  // The tokenizer keeps its state between calls, as stream parsing uses it.
  std::u16string text = u"{\"name\":\"cell 1\",\"v\":[1.25,2]}\n";
  for (size_t cut = 1; cut + 1 < text.size(); ++cut) {
    TJsonTokenizer tok;
    TJsonObject::ParseEx(tok, text.data(), static_cast<int>(cut), true);
    ASSERT_EQ(tok.err, teContinue) << cut;
    IJsonObject v = TJsonObject::ParseEx(tok, text.data() + cut, static_cast<int>(text.size() - cut), true);
    ASSERT_EQ(tok.err, teSuccess) << cut;
    EXPECT_EQ(W(v), "{\"v\":[1.25,2],\"name\":\"cell 1\"}") << cut;
  }
}

TEST(JsonParserTest, Streams) {
  struct Case {
    std::string bytes;
    std::string written;
  };
  std::string big = "[\"" + std::string(3000, 'x') + "\",1]";
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("{\"a\":\"\xE9\"}\n")) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  const Case cases[] = {
      {"123", "<none>"},  // the stream ends inside the number
      {"123\n", "123"},
      {"{\"a\":1}", "{\"a\":1}"},
      {"", "<none>"},
      {"[1,", "<none>"},
      {"\"\xC3\xA9\"", "\"\\u00c3\\u00a9\""},  // bytes are characters, not UTF-8
      {utf16, "{\"a\":\"\\u00e9\"}"},
      {big, big},
  };
  for (const Case& c : cases) {
    TMemoryStream s(c.bytes);
    EXPECT_EQ(W(TJsonObject::ParseStream(s)), c.written) << c.bytes.substr(0, 20);
  }
  qmtest::TempDir dir;
  qmtest::WriteFile(dir / "v.json", "{\"ok\":true}\n");
  EXPECT_EQ(W(TJsonObject::ParseFile((dir / "v.json").string())), "{\"ok\":true}");
  EXPECT_FALSE(TJsonObject::ParseFile((dir / "missing.json").string()));
}

// UTF-8 text is parsed in blocks without a whole UTF-16 copy: the result must be that of parsing
// the converted text, whatever falls on a block end (a multi-byte sequence, a token, an escape, a
// comment, a NUL) and for invalid sequences.
TEST(JsonParserTest, Utf8TextInBlocksAsConverted) {
  const std::string pieces[] = {
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",      // 2, 3 and 4 byte characters
      "\"a\xFF" "b\xC3\"",                               // invalid bytes, a cut sequence
      "\"\xE0\x80\xAF\xED\xA0\x80\xF4\x90\x80\x80\"",  // overlong, surrogate, beyond U+10FFFF
      "{\"name\":\"x\\u00e9\\x41\",\"v\":-12.5e3}",     // escapes and a number
      "[true,null,1.2500,12345678901234567890]",
      "/* comment \xC3\xA9 */ {a:b c}",                 // comment, unquoted name and value
      "'single'",
  };
  const size_t block = 8192;
  for (const std::string& piece : pieces) {
    for (size_t pad = block - 24; pad <= block + 8; ++pad) {
      for (const std::string& tail : {std::string(), std::string(" /x"), std::string(1, '\0') + "/x"}) {
        // Padding in a container puts every position of the piece on a block end once.
        std::string text = "[" + std::string(pad, ' ') + piece + "]" + tail;
        IJsonObject direct = ParseJson(std::string_view(text));
        IJsonObject converted = ParseJson(std::u16string_view(U(text)));
        ASSERT_EQ(W(direct), W(converted)) << piece << " at " << pad;
        // Without the container the piece itself is the value (a bare word ends at the text end).
        std::string bare = std::string(pad, ' ') + piece + tail;
        ASSERT_EQ(W(ParseJson(std::string_view(bare))), W(ParseJson(std::u16string_view(U(bare)))))
            << piece << " at " << pad;
      }
    }
  }
  // A NUL on the block end stops the text there, as it does in a whole text.
  std::string nulAtEnd = "[1" + std::string(block - 3, ' ') + "]" + std::string(1, '\0') + "/x";
  EXPECT_EQ(W(ParseJson(std::string_view(nulAtEnd))), "[1]");
  // A large document of many blocks.
  std::string big = "[";
  for (int i = 0; i < 3000; ++i) big += (i ? "," : "") + std::string("{\"n\":\"c\xC3\xA9ll ") + std::to_string(i) + "\"}";
  big += "]";
  EXPECT_EQ(W(ParseJson(std::string_view(big))), W(ParseJson(std::u16string_view(U(big)))));
}

}  // namespace
