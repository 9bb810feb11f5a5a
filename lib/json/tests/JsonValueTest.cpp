/*
 * Exercises JSON values in memory: conversion, cloning, merging, comparison, formatting, clearing,
 * enumeration and reference counting. Tests build values from text or with the Create functions,
 * act on them, then check getters or the compact text from W. References share one value, so
 * several tests hold a second reference to see whether an operation copied, changed or just
 * released it. Expected object texts follow table order, which is not insertion order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/json/Json.h"
#include "lib/json/tests/JsonTestUtil.h"

namespace {
using namespace qmjson;
using jt::J;
using jt::U;
using jt::U8;
using jt::W;

TEST(JsonValueTest, ConversionsFollowTheTable) {
  struct Case {
    IJsonObject v;
    bool b;
    int64_t i;
    double d;
    int64_t c;  // currency, scaled
    const char* s;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Currency holds four decimals as an integer: 1.23456 times 10000 is 12345.6, stored as 12346. A
  // text gives an integer only when it is written as a whole number: "12.5" and "-3e2" give 0
  // there but 12.5 and -300 as doubles, and "12a" gives 0 in the three numeric forms. A text
  // counts as true unless it is empty.
  const Case cases[] = {
      {TJsonObject::Create(stNull), false, 0, 0, 0, "null"},
      {TJsonObject::Create(true), true, 1, 1, 10000, "true"},
      {TJsonObject::Create(2.5), true, 2, 2.5, 25000, "2.5"},            // halves to even
      {TJsonObject::Create(3.5), true, 4, 3.5, 35000, "3.5"},
      {TJsonObject::Create(-2.5), true, -2, -2.5, -25000, "-2.5"},
      {TJsonObject::Create(1.23456), true, 1, 1.23456, 12346, "1.23456"},  // currency rounds to 4
      {TJsonObject::CreateCurrency(35000), true, 4, 3.5, 35000, "3.5"},
      {TJsonObject::CreateCurrency(25000), true, 2, 2.5, 25000, "2.5"},
      {TJsonObject::CreateCurrency(-5000), true, 0, -0.5, -5000, "-0.5"},
      {TJsonObject::Create(-42), true, -42, -42, -420000, "-42"},
      {TJsonObject::Create(u"12"), true, 12, 12, 120000, "12"},
      {TJsonObject::Create(u"12.5"), true, 0, 12.5, 125000, "12.5"},
      {TJsonObject::Create(u"1.5"), true, 0, 1.5, 15000, "1.5"},
      {TJsonObject::Create(u"-3e2"), true, 0, -300, -3000000, "-3e2"},
      {TJsonObject::Create(u"12a"), true, 0, 0, 0, "12a"},
      {TJsonObject::Create(u""), false, 0, 0, 0, ""},
      {J("[1,2]"), true, 0, 0, 0, "[1,2]"},
      {J("{\"a\":\"é/\"}"), true, 0, 0, 0, "{\"a\":\"é\\/\"}"},  // JSON text without escaping
      {TJsonObject::Create(TJsonMethod()), true, 0, 0, 0, ""},
      // Out-of-range and NaN doubles saturate instead of giving an undefined integer.
      {TJsonObject::Create(1e300), true, INT64_MAX, 1e300, INT64_MAX, "1E300"},
      {TJsonObject::Create(-1e300), true, INT64_MIN, -1e300, INT64_MIN, "-1E300"},
      {TJsonObject::Create(inf), true, INT64_MAX, inf, INT64_MAX, "null"},
      {TJsonObject::Create(std::nan("")), true, 0, std::nan(""), 0, "null"},
      {TJsonObject::Create(static_cast<long long>(INT64_MAX)), true, INT64_MAX, 9223372036854775807.0,
       INT64_MAX, "9223372036854775807"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(W(c.v));
    EXPECT_EQ(c.v->AsBoolean(), c.b);
    EXPECT_EQ(c.v->AsInteger(), c.i);
    // NaN compares unequal to itself, so an equality check could not pass for that row.
    if (std::isnan(c.d))
      EXPECT_TRUE(std::isnan(c.v->AsDouble()));
    else
      EXPECT_EQ(c.v->AsDouble(), c.d);
    EXPECT_EQ(c.v->AsCurrency(), c.c);
    EXPECT_EQ(U8(c.v->AsString()), c.s);
  }
  // AsArray, AsObject and AsMethod give their payload only for their own type.
  EXPECT_NE(J("[]")->AsArray(), nullptr);
  EXPECT_EQ(J("[]")->AsObject(), nullptr);
  EXPECT_EQ(J("{}")->AsArray(), nullptr);
  EXPECT_FALSE(TJsonObject::Create(1)->AsMethod());
}

TEST(JsonValueTest, ParseJsonOfBlankTextAndNull) {
  for (const char* text : {"", "   ", "\r\n\t"}) {
    IJsonObject v = J(text);
    ASSERT_TRUE(v) << '"' << text << '"';
    EXPECT_EQ(v->DataType(), stString);
    EXPECT_EQ(v->AsString(), u"");
  }
  IJsonObject n = J("null");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->DataType(), stNull);
  EXPECT_TRUE(IsValueOfType(IJsonObject(), stNull));
  EXPECT_EQ(ValueTypeOf(IJsonObject()), stNull);
  EXPECT_FALSE(IsValueOfType(n, stObject));
}

TEST(JsonValueTest, CloneIsDeepAndKeepsEmptyMembers) {
  // A null value clones to an empty reference, not to another stNull value, so callers have to
  // test the result before using it.
  EXPECT_FALSE(TJsonObject::Create(stNull)->Clone());

  IJsonObject o = J("{\"a\":{\"b\":[1,\"x\",2.5]},\"n\":null}");
  o->AsObject()->PutO(u"e", IJsonObject());
  IJsonObject c = o->Clone();
  // The texts match although member n changed from an stNull value to an empty reference, because
  // the writer gives null for both.
  EXPECT_EQ(W(c), W(o));
  EXPECT_EQ(c->AsObject()->count(), 3);
  EXPECT_TRUE(c->AsObject()->SearchEntry(u"e", stEQual));
  EXPECT_FALSE(c->AsObject()->GetO(u"e"));
  EXPECT_FALSE(c->AsObject()->GetO(u"n"));  // a null member clones to an empty member
  // Changing the clone leaves the original alone.
  c->GetA(u"a.b")->PutI(0, 99);
  EXPECT_EQ(o->GetI(u"a.b[0]"), 1);
  EXPECT_NE(c->GetO(u"a").get(), o->GetO(u"a").get());

  IJsonObject m = TJsonObject::Create(TJsonMethod([](const IJsonObject&, const IJsonObject&, IJsonObject& r) {
    r = TJsonObject::Create(5);
  }));
  IJsonObject mc = m->Clone();
  IJsonObject r;
  mc->AsMethod()({}, {}, r);
  EXPECT_EQ(r->AsInteger(), 5);
}

TEST(JsonValueTest, MergeOfSameTypesOnly) {
  IJsonObject s = TJsonObject::Create(u"text");
  // Text and object differ in type at the top level, so nothing is merged and the text stays.
  s->Merge(J("{\"a\":1}"));
  EXPECT_EQ(s->AsString(), u"text");

  IJsonObject a = J("{\"a\":{\"y\":2}}");
  a->Merge(u"{\"a\":{\"x\":1}}");
  EXPECT_EQ(W(a), "{\"a\":{\"y\":2,\"x\":1}}");

  // Scalars take the incoming payload; a member of another type is replaced.
  IJsonObject b = J("{\"n\":1,\"s\":\"old\",\"t\":[1]}");
  b->Merge(J("{\"n\":7,\"s\":\"new\",\"t\":{\"k\":true}}"));
  EXPECT_EQ(W(b), "{\"t\":{\"k\":true},\"s\":\"new\",\"n\":7}");

  // Without reference the stored value is a copy; with reference it is the same value.
  IJsonObject inner = J("{\"v\":1}");
  IJsonObject src = TJsonObject::Create(stObject);
  src->AsObject()->PutO(u"m", inner);
  IJsonObject copy = TJsonObject::Create(stObject);
  copy->Merge(src, false);
  EXPECT_NE(copy->GetO(u"m").get(), inner.get());
  IJsonObject ref = TJsonObject::Create(stObject);
  ref->Merge(src, true);
  EXPECT_EQ(ref->GetO(u"m").get(), inner.get());

  // Arrays merge index by index; an index at the length appends.
  IJsonObject arr = J("[1,{\"a\":1}]");
  // Index 0 takes 5, index 1 merges two objects member by member, and index 2 equals the old
  // length 2, so "z" is appended.
  arr->Merge(J("[5,{\"b\":2},\"z\"]"));
  EXPECT_EQ(W(arr), "[5,{\"b\":2,\"a\":1},\"z\"]");

  IJsonObject i = TJsonObject::Create(3);
  i->Merge(IJsonObject());
  EXPECT_EQ(i->AsInteger(), 3);
}

TEST(JsonValueTest, CompareByTypePairs) {
  struct Case {
    IJsonObject a, b;
    TJsonCompareResult want;
  };
  // Numbers compare by value across types: currency 20000 is 2.0 and equals the integer 2, and
  // currency 1 is 0.0001, hence above 0. A text against a number is compared as text, so "10"
  // sorts before 9 because '1' precedes '9'. Pairs with no order, such as two nulls, give cpError.
  const Case cases[] = {
      {TJsonObject::Create(1), TJsonObject::Create(u"1"), cpEqu},
      {TJsonObject::Create(u"abc"), J("{}"), cpError},
      {TJsonObject::Create(true), TJsonObject::Create(0.5), cpGreat},
      {TJsonObject::Create(2), TJsonObject::CreateCurrency(20000), cpEqu},
      {TJsonObject::CreateCurrency(1), TJsonObject::Create(0), cpGreat},
      {TJsonObject::Create(u"a"), TJsonObject::Create(u"b"), cpLess},
      {TJsonObject::Create(u"10"), TJsonObject::Create(9), cpLess},  // as texts
      {TJsonObject::Create(stNull), TJsonObject::Create(stNull), cpError},
      {J("[]"), TJsonObject::Create(1), cpError},
      {TJsonObject::Create(1), IJsonObject(), cpError},
      // The difference of these would overflow 64 bits; the order must still be right.
      {TJsonObject::Create(static_cast<long long>(INT64_MAX)), TJsonObject::Create(-1), cpGreat},
      {TJsonObject::Create(static_cast<long long>(INT64_MIN)), TJsonObject::Create(1), cpLess},
      {TJsonObject::CreateCurrency(INT64_MAX), TJsonObject::Create(-1), cpGreat},
  };
  for (const Case& c : cases) EXPECT_EQ(c.a->Compare(c.b), c.want) << W(c.a) << " vs " << W(c.b);
  EXPECT_EQ(TJsonObject::Create(2)->Compare(u"2.0"), cpEqu);
}

TEST(JsonValueTest, FormatFillsPlaceholders) {
  IJsonObject o = J("{\"name\":\"String 1\",\"v\":2.25,\"a\":{\"b\":[7,8]}}");
  // The text between two delimiters is a path: a.b[1] picks the second element of [7,8], and the
  // round brackets outside it are copied.
  EXPECT_EQ(U8(o->Format(u"%name%: %v% V (%a.b[1]%)")), "String 1: 2.25 V (8)");
  EXPECT_EQ(U8(o->Format(u"[name]", u'[', u']')), "String 1");
  EXPECT_EQ(U8(o->Format(u"x %missing% y")), "x  y");
  EXPECT_EQ(U8(o->Format(u"start %name")), "start ");  // unterminated: the rest is dropped
  // The explicit length 9 keeps the zero unit and the six units after it; a plain literal would
  // end at the zero. Format stops there, so name is not filled in.
  EXPECT_EQ(U8(o->Format(std::u16string(u"ab\0%name%", 9))), "ab");
}

TEST(JsonValueTest, ClearAndPack) {
  IJsonObject o = J("{\"a\":{\"x\":1},\"b\":[1,2],\"s\":\"t\"}");
  // This second reference keeps the member alive after the parent drops it, so its content can
  // still be read.
  IJsonObject inner = o->GetO(u"a");
  o->Clear(false);
  EXPECT_EQ(W(o), "{}");
  EXPECT_EQ(W(inner), "{\"x\":1}");  // kept: not cleared with all off

  IJsonObject p = J("{\"a\":{\"x\":1}}");
  IJsonObject pin = p->GetO(u"a");
  p->Clear(true);
  EXPECT_EQ(W(pin), "{}");

  for (auto [text, want] : {std::pair{"true", "false"}, {"2.5", "0"}, {"7", "0"}, {"\"s\"", "\"\""}}) {
    IJsonObject v = J(text);
    v->Clear();
    EXPECT_EQ(W(v), want);
  }

  IJsonObject arr = J("[1,2]");
  // Storing at index 3 of a two-element array leaves a gap at index 2.
  arr->AsArray()->PutO(3, J("[4,null]"));
  arr->GetA(u"[3]");
  // Makes a second gap, at index 2 of the inner array, which becomes 4, null, gap, 9.
  arr->AsArray()->GetO(3)->AsArray()->PutO(3, TJsonObject::Create(9));
  // With true the inner array is packed too. Gaps go, while the explicit null is a value and
  // stays.
  arr->Pack(true);
  EXPECT_EQ(W(arr), "[1,2,[4,null,9]]");
}

TEST(JsonValueTest, EnumerationInTableOrder) {
  IJsonObject o = J("{\"a\":1,\"b\":2,\"c\":3}");
  std::vector<int64_t> seen;
  // The enumerator starts before the first item, so MoveNext has to succeed before GetCurrent is
  // read.
  TJsonEnumerator e = o->GetEnumerator();
  while (e.MoveNext()) seen.push_back(e.GetCurrent()->AsInteger());
  EXPECT_EQ(seen, (std::vector<int64_t>{3, 2, 1}));

  IJsonObject a = J("[4,5]");
  seen.clear();
  TJsonEnumerator ea = a->GetEnumerator();
  while (ea.MoveNext()) seen.push_back(ea.GetCurrent()->AsInteger());
  EXPECT_EQ(seen, (std::vector<int64_t>{4, 5}));
  TJsonEnumerator es = TJsonObject::Create(1)->GetEnumerator();
  EXPECT_FALSE(es.MoveNext());

  TJsonObjectIter it;
  std::string keys;
  // FirstMember already places the iterator on a member, hence the do loop: a while loop on
  // NextMember would skip the first key.
  if (FirstMember(o, it)) do
      keys += U8(it.key);
    while (NextMember(it));
  CloseMemberWalk(it);
  EXPECT_EQ(keys, "cba");
  EXPECT_FALSE(FirstMember(J("{}"), it));
  CloseMemberWalk(it);
  EXPECT_FALSE(FirstMember(J("[1]"), it));
}

TEST(JsonValueTest, ReferencesCount) {
  IJsonObject a = TJsonObject::Create(stObject);
  EXPECT_EQ(a->RefCount(), 1);
  {
    IJsonObject b = a;
    EXPECT_EQ(a->RefCount(), 2);
    IJsonObject holder = TJsonObject::Create(stArray);
    // The array keeps its own reference: one for a, one for b and one for holder make 3. Leaving
    // the block drops the last two, so the count returns to 1.
    holder->AsArray()->Add(a);
    EXPECT_EQ(a->RefCount(), 3);
  }
  EXPECT_EQ(a->RefCount(), 1);
  int tag = 0;
  a->SetDataPtr(&tag);
  EXPECT_EQ(a->GetDataPtr(), &tag);
}

}  // namespace
