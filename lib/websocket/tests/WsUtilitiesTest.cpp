// The library's utilities (accept key, hexadecimal and Base64 texts, stream tails, lists) and its
// small JSON reader and writer.
#include <gtest/gtest.h>

#include <random>

#include "lib/websocket/wskJSON.h"
#include "lib/websocket/wskWebSocket_Classes.h"
#include "lib/websocket/wskWebSocket_Helpers.h"
#include "testsupport/Fuzz.h"

using namespace wsk;

TEST(WsHelpers, AcceptKeyOfTheRfcExample) {
  // RFC 6455 section 1.3.
  EXPECT_EQ(GetWebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The accept value is the Base64 form of a 20-byte SHA-1 digest, so its length does not depend
  // on the key. 20 bytes are six groups of three and two left over: 7 * 4 = 28 characters with one
  // "=" at the end. An empty key is hashed like any other.
  for (const char* key : {"", "x", "AQIDBAUGBwgJCgsMDQ4PEC=="}) {
    const std::string accept = GetWebSocketAccept(key);
    EXPECT_EQ(accept.size(), 28u);
    EXPECT_EQ(accept.back(), '=');
  }
}

TEST(WsHelpers, HexAndBase64) {
  struct Case {
    const char* hex;
    const char* text;
    const char* base64;
  };
  const Case cases[] = {
      {"", "", ""},
      {"41A", "A", "QQ=="},  // the odd digit is dropped
      {"414243", "ABC", "QUJD"},
      {"4142", "AB", "QUI="},
      {"00FF7f", std::string("\0\xff\x7f", 3).c_str(), "AP9/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetBase64FromHex(c.hex), c.base64) << c.hex;
  }
  EXPECT_EQ(HexToString("41A"), "A");
  // The length is given explicitly because the first byte is zero and would otherwise end the
  // literal at once. The digits may be in either letter case, as "FF7f" shows.
  EXPECT_EQ(HexToString("00FF7f"), std::string("\0\xff\x7f", 3));
  // An odd last digit is dropped silently, but a character that is not a hexadecimal digit raises.
  EXPECT_THROW(HexToString("4G"), EConvertError);
  // 16 bytes -> 24 characters ending in "==", the client's key form.
  const std::string key = GetBase64FromHex("000102030405060708090A0B0C0D0E0F");
  EXPECT_EQ(key, "AAECAwQFBgcICQoLDA0ODw==");
}

TEST(WsHelpers, GuidTextsAreNewHexadecimalTexts) {
  const std::string a = NewGuidText(), b = NewGuidText();
  // 32 digits stand for 16 bytes, in upper case and without braces or hyphens.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos) << a;
}

TEST(WsHelpers, KeepStreamTailKeepsTheLastBytesAndRewinds) {
  TMemoryStream s(std::string("0123456789"));
  // The position is moved off zero first, so that the rewind can be seen. Of ten bytes the first
  // six go and "6789" stays; the second call finds exactly four bytes and drops nothing.
  s.SetPosition(7);
  KeepStreamTail(s, 4);
  EXPECT_EQ(s.Bytes(), "6789");
  EXPECT_EQ(s.Position(), 0u);
  KeepStreamTail(s, 4);
  EXPECT_EQ(s.Bytes(), "6789");
}

TEST(WsHelpers, TextsListsAndMasks) {
  EXPECT_EQ(EscapeQuotes("a\"b\""), "a\\\"b\\\"");
  // Only the escaped quote is undone. The backslash followed by n stays as two characters.
  EXPECT_EQ(UnescapeQuotes("a\\\"b\\n"), "a\"b\\n");
  // ANSI is Windows-1252: the euro sign is one byte 0x80.
  EXPECT_EQ(EncodeBase64("\xE2\x82\xAC"), "gA==");
  EXPECT_EQ(TwskStringStream::FromText("\xE2\x82\xAC").Bytes(), "\x80");
  EXPECT_EQ(BytesStreamToString(TMemoryStream(std::string("h\xC3\xA9"))), "h\xC3\xA9");
  // C0 80 is an overlong form and not valid UTF-8. One bad sequence empties the whole result,
  // including the valid "h" before it.
  EXPECT_EQ(BytesStreamToString(TMemoryStream(std::string("h\xC0\x80"))), "");

  TwskDelimitedStringList list;
  // The comma is the only separator. Blanks stay part of an item and two commas in a row make an
  // empty item, so the text can be rebuilt exactly.
  list.SetDelimitedText("a, b c,,d");
  ASSERT_EQ(list.Count(), 4u);
  EXPECT_EQ(list[1], " b c");
  EXPECT_EQ(list[2], "");
  EXPECT_EQ(list.DelimitedText(), "a, b c,,d");

  EXPECT_TRUE(ContainsText("x-WebKit-Deflate-Frame; a", "x-webkit-deflate-frame"));
  EXPECT_TRUE(MatchesMask("Event: ping", "event:*"));
  // The question mark stands for one character and the star may match nothing. A mask has to cover
  // the text from its first character, which is why "xdata:" fails below.
  EXPECT_TRUE(MatchesMask("data:", "d?ta:*"));
  EXPECT_FALSE(MatchesMask("xdata:", "data:*"));
}

// ---- JSON ------------------------------------------------------------------------------------

TEST(WsJSON, ReadsTheSessionAnswer) {
  TwskJSON json;
  json.Read(R"({"sid":"Ab_cD1","upgrades":["websocket"],"pingInterval":25000,"pingTimeout":5000})");
  ASSERT_EQ(json.Count(), 4);
  EXPECT_FALSE(json.ListMode());
  ASSERT_NE(json.GetNode("pingInterval"), nullptr);
  // Value() returns text for numbers as well, in the form in which they were read.
  EXPECT_EQ(json.GetNode("pingInterval")->Value(), "25000");
  EXPECT_EQ(json.GetNode("sid")->Value(), "Ab_cD1");
  ASSERT_EQ(json.GetNode("upgrades")->JSONType(), wskJSONList);
  EXPECT_EQ(json.GetNode("upgrades")->Count(), 1);
  EXPECT_EQ(json.GetNode("PingInterval"), nullptr);  // names compare with case
  // What follows the complete object is ignored (a session answer followed by further packets).
  TwskJSON tail;
  tail.Read(R"({"sid":"x","pingTimeout":5000}2:40)");
  EXPECT_EQ(tail.Count(), 2);
}

TEST(WsJSON, ReadingCases) {
  struct Case {
    const char* text;
    int count;
    bool listMode;
    const char* firstName;
    const char* firstValue;
  };
  // Items of a list are named by their index, so the first one is "0". Keywords are read in any
  // letter case and come back in lower case. An escaped quote is resolved, while \n stays as two
  // characters. Reading raises nothing on bad text; the count shows how far it got.
  const Case cases[] = {
      {R"([{"a":1},{"b":2}])", 2, true, "0", R"({"a":1})"},
      {"{\n# a comment line\n\"a\": 1 # and one at the end\n}", 1, false, "a", "1"},
      {" [1,2]", 0, false, nullptr, nullptr},  // a leading blank: read as an object
      {R"({"q":"say \"hi\"\n"})", 1, false, "q", "say \"hi\"\\n"},
      {R"({"a":1 "b":2,})", 2, false, "a", "1"},  // commas optional, trailing comma accepted
      {R"({"a":TRUE,"b":Null})", 2, false, "a", "true"},
      {R"({"a":1,"b":tru})", 1, false, "a", "1"},  // a failed value keeps what was read before
      {R"({"a":-1.5e+3})", 1, false, "a", "-1.5e+3"},
      {R"({"a":1.})", 0, false, nullptr, nullptr},
      {"", 0, false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    TwskJSON json;
    json.Read(c.text);
    EXPECT_EQ(json.Count(), c.count) << c.text;
    EXPECT_EQ(json.ListMode(), c.listMode) << c.text;
    // The count is checked again here because a failed EXPECT does not stop the loop, and
    // GetItem(0) needs an item.
    if (c.firstName && json.Count() > 0) {
      EXPECT_EQ(json.GetItem(0)->Name(), c.firstName) << c.text;
      EXPECT_EQ(json.GetItem(0)->Value(), c.firstValue) << c.text;
    }
  }
}

TEST(WsJSON, WritingCases) {
  struct Case {
    const char* read;
    const char* written;
  };
  // Numbers are written with at most four decimals and without trailing zeros: 1.23456 becomes
  // 1.2346 and 2.50 becomes 2.5.
  const Case cases[] = {
      {R"([1,"a",true])", R"([1,"a",true])"},
      {R"({"n":1.23456})", R"({"n":1.2346})"},
      {R"({"n":2.50})", R"({"n":2.5})"},
      {R"({"s":"a\"b","o":{},"l":[1,"x"],"z":null})", R"({"s":"a\"b","o":"","l":[1,x],"z":null})"},
      {R"({"o":{"p":{"q":1}}})", R"({"o":{"p":{"q":1}}})"},
      {"", ""},  // an empty JSON writes nothing, not "{}"
  };
  for (const Case& c : cases) {
    TwskJSON json;
    json.Read(c.read);
    EXPECT_EQ(json.GetText(), c.written) << c.read;
  }
}

TEST(WsJSON, AddStoresAndReplacesMembers) {
  TwskJSON json;
  json.Add("a", "say \"x\"");
  json.Add("n", 3);
  json.Add("d", 0.5);
  json.Add("b", true);
  // Adding "n" again replaces its value in place, so the count stays 4 and "n" is still written
  // second.
  json.Add("n", 4);
  EXPECT_EQ(json.Count(), 4);
  EXPECT_EQ(json.GetText(), R"({"a":"say \"x\"","n":4,"d":0.5,"b":true})");
  // Add() without a name creates a member with an empty name, which GetNode("") finds. Filling its
  // JSONObject() turns it into a nested object.
  TwskObjectJSON* nested = json.Add();
  nested->JSONObject().Add("k", "v");
  EXPECT_EQ(json.GetNode("")->Value(), R"({"k":"v"})");
}

TEST(WsJSON, FuzzedTextsNeverCrash) {
  std::mt19937 rng(qmtest::FuzzSeed(6162));
  const std::string seeds[] = {
      R"({"sid":"Ab","upgrades":["websocket"],"pingInterval":25000,"pingTimeout":5000})",
      R"([{"a":1},{"b":[true,false,null,"x\"y",-1.5e3]}])",
      "{\n# c\n\"a\":{\"b\":{\"c\":[1,2,{}]}}}",
  };
  // Every fourth round uses random characters, the others an edited valid text, which gets deeper
  // into the reader.
  for (int i = 0; i < 4000; ++i) {
    std::string text = (i % 4 == 0) ? qmtest::RandomText(rng, "{}[]\":,#\n \\u0123456789.eE+-tfnrual", 64)
                                    : qmtest::Mutate(seeds[i % 3], rng, "{}[]\":,#\\");
    // A reader that recursed once per bracket without a limit would run out of stack here.
    if (i % 97 == 0) text = std::string(100000, '[');  // nesting far beyond any real answer
    TwskJSON json;
    json.Read(text);
    (void)json.GetText();
    // Writing and reading values back also exercises the partly built trees that broken texts
    // leave behind.
    for (int k = 0; k < json.Count(); ++k) (void)json.GetItem(k)->Value();
  }
}
