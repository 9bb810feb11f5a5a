#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "lib/json/Json.h"
#include "lib/json/JsonStream.h"
#include "lib/json/JsonWriter.h"
#include "lib/json/tests/JsonTestUtil.h"
#include "testsupport/TestSupport.h"

namespace {
using namespace qmjson;
using jt::J;
using jt::U;
using jt::U8;
using jt::W;

TEST(JsonWriterTest, MembersInTableOrder) {
  EXPECT_EQ(W(J("{\"a\":1,\"b\":2}")), "{\"b\":2,\"a\":1}");
  EXPECT_EQ(W(J("{\"success\":true,\"msg\":\"\",\"data\":[]}")), "{\"msg\":\"\",\"success\":true,\"data\":[]}");
}

TEST(JsonWriterTest, Escaping) {
  struct Case {
    std::u16string text;
    const char* full;     // escaping on
    const char* minimal;  // escaping off (UTF-8 of the raw units)
  };
  const Case cases[] = {
      {u"\u00e9", "\"\\u00e9\"", "\"\u00e9\""},
      {u"\u20ac", "\"\\u20ac\"", "\"\u20ac\""},
      {u"a\nb", "\"a\\nb\"", "\"a\nb\""},
      {u"/", "\"\\/\"", "\"\\/\""},
      {u"\x7f", "\"\x7f\"", "\"\x7f\""},
      {u"\"\\", "\"\\\"\\\\\"", "\"\\\"\\\\\""},
      {u"\b\t\f\r", "\"\\b\\t\\f\\r\"", "\"\b\t\f\r\""},
      {u"\x01\x1f", "\"\\u0001\\u001f\"", "\"\x01\x1f\""},
      {std::u16string(1, u'\0'), "\"\\u0000\"", "\"\\u0000\""},
      {u"\u0080\u00ff", "\"\\u0080\\u00ff\"", "\"\u0080\u00ff\""},
      {u"\U0001F600", "\"\\ud83d\\ude00\"", "\"\U0001F600\""},
  };
  for (const Case& c : cases) {
    IJsonObject v = TJsonObject::Create(c.text);
    EXPECT_EQ(W(v), c.full) << U8(c.text);
    EXPECT_EQ(U8(v->AsJSon(false, false)), c.minimal) << U8(c.text);
  }
  // Member names are escaped the same way.
  IJsonObject o = TJsonObject::Create(stObject);
  o->AsObject()->PutI(u"\u00e9/", 1);
  EXPECT_EQ(W(o), "{\"\\u00e9\\/\":1}");
}

TEST(JsonWriterTest, NumberTexts) {
  struct D {
    double v;
    const char* text;
  };
  const D doubles[] = {
      {0, "0"},           {-0.0, "0"},       {0.5, "0.5"},         {100, "100"},
      {0.0001, "0.0001"}, {0.00001, "1E-5"}, {1.5e-7, "1.5E-7"},   {1e15, "1E15"},
      {123456789012345.0, "123456789012345"}, {1.0 / 3, "0.333333333333333"},
      {1e20, "1E20"},     {0.1, "0.1"},      {-2.5, "-2.5"},       {2.0 / 3, "0.666666666666667"},
      {1234567.125, "1234567.125"}, {-1.5e300, "-1.5E300"},    {9.99999999999999999e14, "1E15"},
      {5e-324, "4.94065645841247E-324"},
      // Non-finite doubles have no JSON form.
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const D& d : doubles) EXPECT_EQ(W(TJsonObject::Create(d.v)), d.text) << d.v;

  struct C {
    int64_t scaled;
    const char* text;
  };
  const C currencies[] = {{25000, "2.5"}, {-2500, "-0.25"}, {5, "0.0005"}, {10000, "1"}, {-250000, "-25"},
                          {20000, "2"},   {0, "0"},          {INT64_MAX, "922337203685477.5807"},
                          {INT64_MIN, "-922337203685477.5808"}};
  for (const C& c : currencies) EXPECT_EQ(W(TJsonObject::CreateCurrency(c.scaled)), c.text);
  EXPECT_EQ(W(TJsonObject::Create(-42)), "-42");
  EXPECT_EQ(W(TJsonObject::Create(static_cast<long long>(INT64_MIN))), "-9223372036854775808");

  // A NaN inside a document keeps the document valid JSON.
  IJsonObject o = J("{\"v\":1}");
  o->AsObject()->PutD(u"nan", std::nan(""));
  EXPECT_EQ(W(o), "{\"nan\":null,\"v\":1}");
}

TEST(JsonWriterTest, IndentLayout) {
  EXPECT_EQ(W(J("{\"a\":[1,2],\"b\":{}}"), true), "{\r\n \"b\": {},\r\n \"a\": [\r\n  1,2]\r\n}");
  for (bool indent : {false, true}) {
    EXPECT_EQ(W(J("{}"), indent), "{}");
    EXPECT_EQ(W(J("[]"), indent), "[]");
  }
  IJsonObject m = TJsonObject::Create(stObject);
  m->AsObject()->PutM(u"f", TJsonMethod([](const IJsonObject&, const IJsonObject&, IJsonObject&) {}));
  EXPECT_EQ(W(m), "{}");
  EXPECT_EQ(W(m, true), "{\r\n}");
  EXPECT_EQ(W(J("{\"x\":{\"y\":1}}"), true), "{\r\n \"x\": {\r\n  \"y\": 1\r\n }\r\n}");
  IJsonObject a = J("[1,3]");
  a->AsArray()->Insert(1, IJsonObject());
  EXPECT_EQ(W(a), "[1,null,3]");
  a->AsArray()->Add(TJsonObject::Create(TJsonMethod()));
  EXPECT_EQ(W(a), "[1,null,3]");
  EXPECT_EQ(W(TJsonObject::Create(TJsonMethod())), "");
}

TEST(JsonWriterTest, ValueThatContainsItselfIsWrittenOnce) {
  IJsonObject o = J("{\"a\":1}");
  o->AsObject()->PutO(u"self", o);
  IJsonObject arr = J("[1]");
  arr->AsArray()->Add(arr);
  arr->AsArray()->Add(o);
  EXPECT_EQ(W(o), "{\"a\":1}");
  EXPECT_EQ(W(arr), "[1,{\"a\":1}]");
  EXPECT_EQ(o->CalcSize(), 7);
  // The guard belongs to the call: the value is not left marked.
  EXPECT_FALSE(o->GetProcessing());
  // A value reached twice without a cycle is written in full both times.
  IJsonObject shared = J("{\"x\":1}");
  IJsonObject two = TJsonObject::Create(stArray);
  two->AsArray()->Add(shared);
  two->AsArray()->Add(shared);
  EXPECT_EQ(W(two), "[{\"x\":1},{\"x\":1}]");
  // A value that a caller marks as being processed is written as null.
  shared->SetProcessing(true);
  EXPECT_EQ(W(shared), "null");
  EXPECT_EQ(W(two), "[]");
  shared->SetProcessing(false);
  // Break the cycles so the values can be freed.
  o->AsObject()->Delete(u"self");
  arr->AsArray()->Delete(1);
}

TEST(JsonWriterTest, StreamsFilesAndCounts) {
  IJsonObject v = J("{\"t\":\"\u00e9\",\"n\":1}");
  TMemoryStream ascii;
  int64_t n = v->SaveTo(ascii, false, true);
  EXPECT_EQ(ascii.Bytes(), "{\"t\":\"\\u00e9\",\"n\":1}");
  EXPECT_EQ(n, static_cast<int64_t>(ascii.Bytes().size()));
  EXPECT_EQ(v->CalcSize(false, true), n);

  TMemoryStream wide;
  int64_t w = v->SaveTo(wide, false, false);
  std::u16string text = u"{\"t\":\"\u00e9\",\"n\":1}";
  ASSERT_EQ(w, static_cast<int64_t>(text.size() * 2));
  for (size_t i = 0; i < text.size(); ++i) {
    EXPECT_EQ(static_cast<unsigned char>(wide.Bytes()[2 * i]), text[i] & 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(wide.Bytes()[2 * i + 1]), text[i] >> 8);
  }
  EXPECT_EQ(v->CalcSize(true, true), static_cast<int64_t>(v->AsJSon(true, true).size()));

  qmtest::TempDir dir;
  std::string file = (dir / "out.json").string();
  qmtest::WriteFile(file, "old content that is longer than the new one");
  EXPECT_EQ(v->SaveTo(file), n);
  EXPECT_EQ(qmtest::ReadFile(file), ascii.Bytes());
  EXPECT_EQ(W(TJsonObject::ParseFile(file)), W(v));
  EXPECT_EQ(v->SaveTo((dir / "no/such/folder/x.json").string()), 0);

  // A long text goes through the writer in pieces and arrives whole.
  IJsonObject big = TJsonObject::Create(stArray);
  for (int i = 0; i < 5000; ++i) big->AsArray()->Add(TJsonObject::Create(u"cell \u00e9 " + U(std::to_string(i))));
  TJsonWriterString ws;
  ASSERT_GT(big->WriteJson(ws, false, true), 0);
  EXPECT_EQ(ws.GetString(), big->AsJSon());
  EXPECT_EQ(static_cast<int64_t>(ws.Length()), big->CalcSize());
  EXPECT_EQ(W(ParseJson(ws.GetString())), W(big));
}

// A stream whose writes fail after a number of bytes.
class FailingStream : public TMemoryStream {
 public:
  explicit FailingStream(int64_t room) : room_(room) {}
  int64_t Write(const void* buf, int64_t count) override {
    int64_t n = std::min(count, room_);
    room_ -= n;
    return TMemoryStream::Write(buf, n);
  }

 private:
  int64_t room_;
};

TEST(JsonWriterTest, FailedWritesAreReported) {
  IJsonObject big = TJsonObject::Create(stArray);
  for (int i = 0; i < 3000; ++i) big->AsArray()->Add(TJsonObject::Create(i));
  FailingStream s(100);
  s.Write("previous", 8);
  EXPECT_EQ(big->SaveTo(s), 0);
  EXPECT_EQ(s.Size(), 0);  // the partial text is dropped
  TJsonAnsiWriterStream w(s);
  EXPECT_LT(big->WriteJson(w, false, true), 0);
}

TEST(JsonWriterTest, SocketWriter) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  IJsonObject v = J("{\"cell\":1,\"v\":2.25}");
  int64_t sent = v->SaveTo(TSocketHandle{fds[0]});
  std::string got(static_cast<size_t>(sent), '\0');
  ASSERT_EQ(read(fds[1], got.data(), got.size()), sent);
  EXPECT_EQ(got, W(v));
  close(fds[1]);
  EXPECT_EQ(v->SaveTo(TSocketHandle{fds[0]}), 0);  // the peer is gone: a failure, not a count
  close(fds[0]);

  TJsonWriterString ws;
  EXPECT_EQ(ws.Append(u"ab  \r\n", 6), 6);
  ws.TrimRight();
  EXPECT_EQ(ws.GetString(), u"ab");
  EXPECT_EQ(ws.Append(u"", 0), 0);
  EXPECT_EQ(ws.Append(u"cd"), 2);
  EXPECT_EQ(ws.GetString(), u"abcd");
}

// Every way out of the writer gives the same text: the UTF-16 text, the UTF-8 text (written
// directly, not converted afterwards) and the text through a writer object, for texts that need
// every kind of escape, surrogate pairs and lone halves, texts longer than the writer's slices
// (with a pair across a slice end) and documents larger than its buffers.
TEST(JsonWriterTest, TextAndUtf8AndWriterAgree) {
  std::u16string hard = u"a\u00e9\u20ac\"\\/\n\t\x01\x7f";
  hard += std::u16string(1, u'\0');
  hard += u"\U0001F600";
  hard += std::u16string(1, char16_t(0xD800));  // lone high half, then an ASCII unit
  hard += u"x";
  hard += std::u16string(1, char16_t(0xDC00));  // lone low half
  std::u16string longPair(1023, u'a');
  longPair += u"\U0001F600";  // the pair straddles the first 1,024 units
  longPair += std::u16string(3000, u'\u00e9');
  std::u16string endsHigh(2048, u'b');
  endsHigh += std::u16string(1, char16_t(0xD83D));  // a text that ends in a lone high half

  IJsonObject big = TJsonObject::Create(stArray);
  for (int i = 0; i < 20000; ++i) {
    IJsonObject c = TJsonObject::Create(stObject);
    c->AsObject()->PutS(u"name", u"cell \u00e9/" + U(std::to_string(i)));
    c->AsObject()->PutD(u"v", 2.1 + i * 0.001);
    big->AsArray()->Add(c);
  }
  std::vector<IJsonObject> values = {TJsonObject::Create(hard), TJsonObject::Create(longPair),
                                     TJsonObject::Create(endsHigh), big};
  IJsonObject named = TJsonObject::Create(stObject);
  named->AsObject()->PutS(hard, hard);
  named->AsObject()->PutS(longPair, u"x");
  values.push_back(named);

  for (const IJsonObject& v : values) {
    for (bool indent : {false, true}) {
      for (bool escape : {false, true}) {
        SCOPED_TRACE(std::string(indent ? "indent " : "") + (escape ? "escape" : "raw"));
        std::u16string text = v->AsJSon(indent, escape);
        TJsonWriterString ws;
        ASSERT_GE(v->WriteJson(ws, indent, escape), 0);
        EXPECT_TRUE(ws.GetString() == text);
        EXPECT_EQ(v->CalcSize(indent, escape), static_cast<int64_t>(text.size()));
        EXPECT_TRUE(v->AsJSonUtf8(indent, escape) == U8(text));
        if (escape) {
          bool ascii = true;
          for (char16_t c : text) ascii = ascii && c < 128;
          EXPECT_TRUE(ascii);
        }
      }
    }
  }
  EXPECT_EQ(W(ParseJson(big->AsJSon())), W(big));
}

TEST(JsonWriterTest, DeepIndentation) {
  // Indentation wider than the part the writer reserves at once.
  IJsonObject top = TJsonObject::Create(stObject);
  IJsonObject cur = top;
  for (int i = 0; i < 600; ++i) {
    IJsonObject next = TJsonObject::Create(stObject);
    cur->AsObject()->PutO(u"a", next);
    cur = next;
  }
  cur->AsObject()->PutI(u"x", 1);
  std::u16string text = top->AsJSon(true, true);
  EXPECT_NE(text.find(u"\r\n" + std::u16string(601, u' ') + u"\"x\": 1"), std::u16string::npos);
  TJsonWriterString ws;
  ASSERT_GE(top->WriteJson(ws, true, true), 0);
  EXPECT_TRUE(ws.GetString() == text);
}

TEST(JsonWriterTest, CurrencyTextsOfEveryFractionShape) {
  struct C {
    int64_t scaled;
    const char* text;
  };
  const C cases[] = {{10100, "1.01"},       {1020304, "102.0304"}, {-1, "-0.0001"},  {99999, "9.9999"},
                     {100000, "10"},        {-10, "-0.001"},       {7000, "0.7"},    {123456780000, "12345678"},
                     {-999999990, "-99999.999"}};
  for (const C& c : cases) {
    EXPECT_EQ(W(TJsonObject::CreateCurrency(c.scaled)), c.text);
    EXPECT_EQ(U8(CurrencyToJsonText(c.scaled)), c.text);
  }
}

}  // namespace
