// The quick road for plain JSON against the tokenizer alone: for every text the result (types,
// values, member order) or the failure must be the tokenizer's, whether the quick road read the
// text or handed it over.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lib/json/Json.h"
#include "lib/json/JsonFastRead.h"
#include "lib/json/JsonTokenizer.h"
#include "lib/json/tests/JsonTestUtil.h"

namespace {
using namespace qmjson;
using jt::U;
using jt::W;

// The tokenizer on the whole text, as ParseString runs it.
IJsonObject ByTokenizer(std::u16string_view text) {
  TJsonTokenizer tok;
  std::u16string z(text);
  return TJsonObject::ParseEx(tok, z.c_str(), -1, false);
}

// The value's types at every level and its written text.
std::string Shape(const IJsonObject& v) {
  if (!v) return "<none>";
  std::string s;
  std::function<void(const IJsonObject&)> walk = [&](const IJsonObject& x) {
    s += static_cast<char>('0' + ValueTypeOf(x));
    if (x && x->DataType() == stArray)
      for (int i = 0; i < x->AsArray()->Length(); ++i) walk(x->AsArray()->GetO(i));
    if (x && x->DataType() == stObject) x->AsObject()->ForEach([&](const TJsonMember* e) { walk(e->Value()); });
  };
  walk(v);
  return s + " " + W(v, false, true);
}

// Both entry points (UTF-8 and UTF-16) give what the tokenizer gives.
void ExpectAsTokenizer(std::string_view utf8) {
  const std::u16string units = U(utf8);
  const std::string want = Shape(ByTokenizer(units));
  EXPECT_EQ(Shape(ParseJson(utf8)), want) << "UTF-8: " << utf8;
  EXPECT_EQ(Shape(ParseJson(std::u16string_view(units))), want) << "UTF-16: " << utf8;
}

TEST(JsonFastReadTest, PlainTextsAreReadOnTheQuickRoadAsTheTokenizerReadsThem) {
  const char* const plain[] = {
      "{\"a\":1,\"b\":[true,false,null],\"c\":\"x\"}",
      " \t\r\n\b\f{ \"a\" : [ ] , \"b\" : { } }  ",
      "[\"\",{},[[]],-0,0,7,-123456789012345678]",
      "{\"a\":1,\"a\":\"again\"}",  // the last value of a name stays
      "[1,2,]", "{\"a\":1,}",       // a comma before the end
      "{\"\":1,\"\\u00e9t\\u00E9\":2,\"x\\ny\":3,\"\xE2\x82\xAC\":4}",
      "[1.5,-0.0001,1.,2.1234,12345678901234.5678,1.23456,-7.000001,3.14159265358979]",
      "[1234567890123456789,99999999999999999999,1e5,1E-3,2.5e+3,-2e400,1e-400]",
      "[1.2.3,1-2,-,01,1e,--1,1+2]",
      "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\x41\\q\",\"\\uD83D\\uDE00\",\"tab\tinside\"]",
      "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",\"\xC3\x28\",\"\xE2\x82\",\"\x80\",\"\xED\xA0\x80\"]",
      "[\"Battery 12 / cell 240 \\u00b0C/V\",\"a long text with more than sixteen plain characters\"]",
      "{\"a\":1} trailing text",
      "\"just text\"",
      "-12.5",
      "true",
      "[true ,false\t,null\n]",
  };
  for (const char* text : plain) {
    EXPECT_TRUE(detail::ReadPlainJson(std::string_view(text))) << text;
    ExpectAsTokenizer(text);
  }
  // Objects short and long (their members are ordered at the end of each), with repeated names
  // and names of equal hash ("ab" and "`\u00e3").
  for (int members : {3, 12, 25, 60}) {
    std::string text = "{\"ab\":0,";
    for (int i = 0; i < members; ++i) text += "\"m" + std::to_string(i * 7 % 20) + "\":" + std::to_string(i) + ",";
    text += "\"`\xC3\xA3\":{\"x\":1,\"x\":2},\"ab\":\"last\"}";
    EXPECT_TRUE(detail::ReadPlainJson(std::string_view(text))) << text;
    ExpectAsTokenizer(text);
  }
}

// A decimal with more than four decimals is the double nearest to its text, bit for bit, whether
// the quick road divides its digits by a power of ten or hands the text to a full conversion: at the
// edges of the division (19 digits, 2^53, 10^22) and for random doubles written with 5 to 25 decimals.
TEST(JsonFastReadTest, DecimalsAreTheNearestDoubleToTheirText) {
  std::vector<std::string> texts = {
      "2.1000123456789", "-0.00000", "0.00001", "-7.000001", "9007199254.740992", "9007199254.740993",
      "900719925.4740993", "1234567890.123456789", "1234567890.1234567891", "99999999999999.99999",
      "0.1000000000000000055511151231257827", "0.0000000000000000000001", "0.00000000000000000000001",
      "1.7976931348623157", "3.14159265358979323846", "0.30000000000000004", "-123.456789012345678"};
  std::mt19937_64 rng(20261216);
  for (int i = 0; i < 4000; ++i) {
    const double d = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 80)) *
                     (rng() % 2 ? 1 : -1);
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", 5 + static_cast<int>(rng() % 21), d);
    texts.emplace_back(buf);
  }
  for (const std::string& text : texts) {
    const IJsonObject v = detail::ReadPlainJson(std::string_view(text));
    ASSERT_TRUE(v) << text;
    ASSERT_EQ(v->DataType(), stDouble) << text;
    const double want = std::strtod(text.c_str(), nullptr);
    EXPECT_EQ(std::bit_cast<uint64_t>(v->AsDouble()), std::bit_cast<uint64_t>(want)) << text;
    ExpectAsTokenizer("[" + text + "]");
    if (HasFailure()) break;
  }
}

// The quick road hashes plain names itself: every length (the hash takes several units a step),
// units up to 0x7F, names that differ in one unit, each member's hash is the table's.
TEST(JsonFastReadTest, PlainNamesOfEveryLengthHashAsTheTable) {
  std::string text = "{";
  std::mt19937 rng(20261216);
  for (int length = 0; length <= 40; ++length) {
    for (int k = 0; k < 3; ++k) {
      std::string name;
      for (int i = 0; i < length; ++i) name += static_cast<char>(k == 2 ? 0x7F - i % 3 : ' ' + 1 + rng() % 90);
      for (char& c : name)
        if (c == '"' || c == '\\') c = 'q';
      text += "\"" + name + "\":" + std::to_string(length) + ",";
    }
  }
  text.back() = '}';
  const IJsonObject v = detail::ReadPlainJson(std::string_view(text));
  ASSERT_TRUE(v);
  EXPECT_GT(v->AsObject()->count(), 100);
  v->AsObject()->ForEach([](const TJsonMember* e) { EXPECT_EQ(e->Hash(), JsonNameHash(e->Name())) << W(e->Value(), false, true); });
  ExpectAsTokenizer(text);
}

TEST(JsonFastReadTest, EverythingElseGoesToTheTokenizer) {
  const char* const other[] = {
      // The lenient grammar.
      "[1,2,]", "{\"a\":1,}", "[,1]", "{a:1}", "{'a':'x'}", "['x']", "[abc def ]", "hello", "[True]", "[tru]",
      "[nullable]", "[true1]", "[null.x]", "[+1]", "[.5]", "/* lead */ [1]", "[1 /* a */ ]", "{\"a\":1} /x",
      "{\"a\":1}  // a comment after the value",
      // Failures.
      "", "   ", "[", "{", "}", "]", "[1 2]", "{\"a\" 1}", "{\"a\":}", "{\"a\":1 \"b\":2}", "[\"abc",
      "[\"\\u12G4\"]", "[\"\\u12\"]", "[\"\\x4\"]", "[\"a\\",
      // Beyond ASCII outside a text.
      "\xEF\xBB\xBF[1]", "[\xC3\xA9]",
  };
  for (const char* text : other) ExpectAsTokenizer(text);
  // A NUL ends the text.
  ExpectAsTokenizer(std::string_view("[\"a\0b\"]", 7));
  ExpectAsTokenizer(std::string_view("{\"a\":1}\0garbage", 15));
  EXPECT_FALSE(detail::ReadPlainJson(std::string_view("[1,'x']")));
  EXPECT_FALSE(detail::ReadPlainJson(std::string_view("{\"a\":1} /x")));
}

// The tokenizer refuses values below its 32nd level; the quick road hands such texts over.
TEST(JsonFastReadTest, NestingAtTheTokenizersLimit) {
  for (int depth : {30, 31, 32, 33}) {
    const std::string open(static_cast<size_t>(depth), '['), close(static_cast<size_t>(depth), ']');
    ExpectAsTokenizer(open + "1" + close);
    ExpectAsTokenizer(open + close);
    ExpectAsTokenizer(open + "{\"a\":{}}" + close);
  }
}

// The objects and arrays of a value, in the order a walk meets them.
void Containers(const IJsonObject& v, std::vector<IJsonObject>& out) {
  if (!v) return;
  if (v->DataType() == stObject) {
    out.push_back(v);
    v->AsObject()->ForEach([&](const TJsonMember* m) { Containers(m->Value(), out); });
  } else if (v->DataType() == stArray) {
    out.push_back(v);
    for (int i = 0; i < v->AsArray()->Length(); ++i) Containers(v->AsArray()->GetO(i), out);
  }
}

// The first member or element of one of the containers that holds no container itself (so that
// moving it makes no value reach itself); an empty reference when there is none.
IJsonObject Leaf(const std::vector<IJsonObject>& containers, unsigned pick) {
  const IJsonObject& c = containers[pick % containers.size()];
  IJsonObject leaf;
  if (c->DataType() == stObject)
    c->AsObject()->ForEach([&](const TJsonMember* m) {
      if (!leaf && m->Value() && m->Value()->DataType() != stObject && m->Value()->DataType() != stArray) leaf = m->Value();
    });
  else
    for (int i = 0; i < c->AsArray()->Length() && !leaf; ++i) {
      const IJsonObject e = c->AsArray()->GetO(i);
      if (e && e->DataType() != stObject && e->DataType() != stArray) leaf = e;
    }
  return leaf;
}

// One edit of container `k`: `op`, `pick` and `n` choose it.
void Edit(const std::vector<IJsonObject>& containers, std::size_t k, unsigned op, unsigned pick, int n) {
  const IJsonObject& c = containers[k];
  const std::u16string number = U(std::to_string(n));
  if (c->DataType() == stObject) {
    TJsonTableString& t = *c->AsObject();
    const IJsonObject names = t.GetNames();
    const std::u16string name = names->AsArray()->Length() ? names->AsArray()->GetS(static_cast<int>(pick % names->AsArray()->Length())) : u"none";
    switch (op) {
      case 0: t.PutI(pick % 2 ? name : u"new " + number, n); break;
      case 1: t.Delete(name); break;
      case 2: t.PutO(u"moved " + number, Leaf(containers, pick)); break;
      case 3: {
        IJsonObject wrapper = TJsonObject::Create(stArray);
        wrapper->AsArray()->Add(Leaf(containers, pick));
        t.PutO(name, wrapper);
        break;
      }
      case 4: t.GetO(name) && t.GetO(name)->DataType() == stString ? t.GetO(name)->Merge(TJsonObject::Create(std::u16string(40 + n, u'x'))) : t.PutS(name, number); break;
      default: n < 10 ? t.Clear() : t.PutN(name, {}); break;
    }
    return;
  }
  TJsonArray& a = *c->AsArray();
  const int at = static_cast<int>(pick % static_cast<unsigned>(a.Length() + 1));
  switch (op) {
    case 0: for (int i = 0; i <= n % 40; ++i) a.Add(TJsonObject::Create(i)); break;
    case 1: a.Delete(at); break;
    case 2: a.Insert(at, Leaf(containers, pick)); break;
    case 3: {
      IJsonObject wrapper = TJsonObject::Create(stObject);
      wrapper->AsObject()->PutO(number, Leaf(containers, pick));
      a.Add(wrapper);
      break;
    }
    case 4: a.PutI(a.Length() + n % 3, n); break;
    default: a.Pack(false); break;
  }
}

// The same seeded edits on the quick road's document and on the tokenizer's value built by hand,
// then both let go of with one of their containers held: the two read alike throughout.
void EditAlike(IJsonObject parsed, IJsonObject byHand, std::mt19937& rng) {
  for (int step = 0; step < 10; ++step) {
    std::vector<IJsonObject> a, b;
    Containers(parsed, a);
    Containers(byHand, b);
    ASSERT_EQ(a.size(), b.size());
    if (a.empty()) return;
    const std::size_t k = rng() % a.size();
    const unsigned op = rng() % 6, pick = rng();
    const int n = static_cast<int>(rng() % 100);
    Edit(a, k, op, pick, n);
    Edit(b, k, op, pick, n);
    ASSERT_EQ(W(parsed), W(byHand)) << "step " << step << ", edit " << op << " of container " << k;
  }
  std::vector<IJsonObject> a, b;
  Containers(parsed, a);
  Containers(byHand, b);
  if (a.empty()) return;
  const std::size_t k = rng() % a.size();
  IJsonObject heldA = a[k], heldB = b[k];
  a.clear();
  b.clear();
  parsed.reset();
  byHand.reset();
  EXPECT_EQ(W(heldA), W(heldB));
}

// Seeded mutations of a document: whatever the quick road makes of them, the tokenizer agrees, and
// what it made is edited and let go of as the tokenizer's value is.
TEST(JsonFastReadTest, MutatedDocumentsAgreeWithTheTokenizer) {
  const std::string seed =
      "{\"id\":17,\"name\":\"Battery 1 / cell 17 \\u00b0C\",\"voltage\":2.1234567,\"ohmic\":0.25,"
      "\"limits\":{\"low\":1.8,\"high\":2.4,\"low\\u0020limit\":1},\"alarmed\":false,\"state\":null,"
      "\"list\":[1,-2,3e4,\"\xC3\xA9\",{\"low\\u0020limit\":0}]}";
  const char alphabet[] = "{}[],:\"\\/ \t\n0123456789.-+eEtrufalsn'x\0\x80\xC3\xE2";
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::string text = seed;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % (text.size() + 1);
      const char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 4) {
        case 0: if (at < text.size()) text[at] = c; break;
        case 1: text.insert(at, 1, c); break;
        case 2: if (at < text.size()) text.erase(at, 1); break;
        default: text.resize(at); break;
      }
    }
    ExpectAsTokenizer(text);
    IJsonObject parsed = ParseJson(std::string_view(text));
    IJsonObject byHand = ByTokenizer(U(text));
    std::mt19937 editRng(static_cast<uint32_t>(round));
    if (parsed && W(parsed) == W(byHand)) EditAlike(std::move(parsed), std::move(byHand), editRng);
    if (HasFailure()) break;
  }
}

}  // namespace
