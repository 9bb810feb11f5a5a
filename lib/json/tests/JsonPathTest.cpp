#include <gtest/gtest.h>

#include "lib/json/Json.h"
#include "lib/json/JsonTokenizer.h"
#include "lib/json/tests/JsonTestUtil.h"

namespace {
using namespace qmjson;
using jt::J;
using jt::U;
using jt::U8;
using jt::W;

TEST(JsonPathTest, Reads) {
  IJsonObject doc = J("{\"a\":{\"b\":[10,20,30]},\"name\":\"n\",\"flag\":true,\"1\":\"one\",\"n\":1,"
                      "\"nullx\":7,\"t\":\"tee\",\"rows\":[{\"id\":5},{\"id\":6}]}");
  struct Case {
    const char* path;
    const char* value;
  };
  const Case cases[] = {
      {"a.b[1]", "20"},
      {"a.b[]", "30"},
      {"a.x", "<none>"},
      {"a.b.c", "<none>"},
      {"true", "true"},
      {"null", "null"},
      {"'lit'", "\"lit\""},
      {"[1,2]", "[1,2]"},
      {"-5", "-5"},
      {"1", "\"one\""},  // a member name on an object
      {"name", "\"n\""},
      {"flag", "true"},
      {"nullx", "7"},
      {"t", "\"tee\""},
      {"a.b[n]", "20"},  // the index is a path against the same value
      {"a.b[a.b[0]]", "<none>"},  // index 10 is past the end
      {"rows[1].id", "6"},
      {"rows[].id", "6"},
      {"a.b[-1]", "<none>"},
      {"a.b[x]", "<none>"},
      {"a.b['1']", "<none>"},  // a text index is not an integer
      {"a.b[1", "<none>"},
      {"name.x", "<none>"},
      {"", "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(W(doc->GetO(U(c.path))), c.value) << c.path;

  EXPECT_EQ(doc->GetI(u"a.b[2]"), 30);
  EXPECT_EQ(doc->GetS(u"a.b[0]"), u"10");
  EXPECT_EQ(doc->GetS(u"missing"), u"");
  EXPECT_FALSE(doc->GetB(u"missing"));
  EXPECT_EQ(doc->GetD(u"missing"), 0);
  EXPECT_EQ(doc->GetN(u"missing")->DataType(), stNull);
  ASSERT_NE(doc->GetA(u"a.b"), nullptr);
  EXPECT_EQ(doc->GetA(u"a.b")->Length(), 3);
  EXPECT_EQ(doc->GetA(u"name"), nullptr);

  // Errors reach the tokenizer's reason.
  struct Err {
    const char* path;
    TJsonTokenizerError err;
  };
  const Err errs[] = {{"a.b.c", teEvalObject}, {"a.x.y", teEvalObject}, {"name[0]", teEvalArray},
                      {"a.b[x]", teEvalInt},   {"a.b[1", teEvalArray},  {"name(1)", teEvalMethod},
                      {"a.b[0].x", teEvalObject}};
  for (const Err& e : errs) {
    TJsonTokenizer tok;
    std::u16string p = U(e.path);
    TJsonObject::ParseEx(tok, p.c_str(), -1, false, doc);
    EXPECT_EQ(tok.err, e.err) << e.path;
  }
  // On an array as the value, a number is an index.
  IJsonObject arr = J("[1,2,3]");
  EXPECT_EQ(W(arr->GetO(u"1")), "2");
  EXPECT_EQ(W(arr->GetO(u"7")), "<none>");
}

TEST(JsonPathTest, Writes) {
  IJsonObject doc = J("{\"a\":{\"b\":[10,20,30]}}");
  doc->PutO(u"a.b[]", TJsonObject::Create(40));
  EXPECT_EQ(W(doc), "{\"a\":{\"b\":[10,20,30,40]}}");
  doc->PutI(u"a.b[0]", 11);
  doc->PutS(u"a.c", u"new");
  doc->PutB(u"x.y.z", true);  // missing objects are created
  EXPECT_EQ(W(doc), "{\"x\":{\"y\":{\"z\":true}},\"a\":{\"c\":\"new\",\"b\":[11,20,30,40]}}");
  doc->PutD(u"d", 0.5);
  doc->PutC(u"c", 25000);
  EXPECT_EQ(doc->GetO(u"d")->DataType(), stDouble);
  EXPECT_EQ(W(doc->GetO(u"c")), "2.5");
  doc->PutN(u"n", IJsonObject());
  EXPECT_EQ(doc->GetO(u"n")->DataType(), stNull);
  doc->PutO(u"a.list[].v", TJsonObject::Create(1));  // the array and a new element object are created
  EXPECT_EQ(W(doc->GetO(u"a.list")), "[{\"v\":1}]");
  doc->PutO(u"a.b[].v", TJsonObject::Create(1));
  EXPECT_EQ(W(doc->GetO(u"a.b[4]")), "{\"v\":1}");

  IJsonObject five = J("{\"a\":5}");
  five->PutO(u"a.b", TJsonObject::Create(1));
  EXPECT_EQ(W(five), "{\"a\":5}");

  IJsonObject empty = TJsonObject::Create(stObject);
  IJsonObject q = empty->ForcePath(u"p.q", stObject);
  ASSERT_TRUE(q);
  EXPECT_EQ(W(empty), "{\"p\":{\"q\":{}}}");
  EXPECT_EQ(empty->ForcePath(u"p.q").get(), q.get());  // an existing value is kept
  empty->ForcePath(u"arr", stArray);
  EXPECT_EQ(W(empty->GetO(u"arr")), "[]");

  IJsonObject del = J("{\"a\":1,\"b\":2}");
  EXPECT_EQ(W(del->Delete(u"a")), "1");
  EXPECT_EQ(W(del), "{\"b\":2}");
  EXPECT_EQ(W(del->Delete(u"x")), "<none>");
  EXPECT_EQ(W(del), "{\"b\":2}");
  IJsonObject arrDoc = J("{\"l\":[1,2,3]}");
  EXPECT_EQ(W(arrDoc->Delete(u"l[1]")), "2");
  EXPECT_EQ(W(arrDoc), "{\"l\":[1,3]}");

  IJsonObject arr = J("[1,2,3]");
  arr->PutO(u"1", TJsonObject::Create(u"two"));
  EXPECT_EQ(W(arr), "[1,\"two\",3]");
  EXPECT_EQ(W(arr->Delete(u"0")), "1");
  EXPECT_EQ(W(arr), "[\"two\",3]");

  // Puts are suspended inside an index: the index path is only read.
  IJsonObject idx = J("{\"i\":1,\"l\":[5,6]}");
  idx->PutO(u"l[i]", TJsonObject::Create(9));
  EXPECT_EQ(W(idx), "{\"l\":[5,9],\"i\":1}");
}

TEST(JsonPathTest, Methods) {
  IJsonObject doc = J("{\"k\":3}");
  // sum(a, b) gives an object {"r": a + b + k}.
  doc->AsObject()->PutM(u"sum", [](const IJsonObject& This, const IJsonObject& Params, IJsonObject& Result) {
    int64_t s = This->GetI(u"k");
    if (Params && Params->AsArray())
      for (int i = 0; i < Params->AsArray()->Length(); ++i) s += Params->AsArray()->GetI(i);
    else if (Params)
      s += Params->AsInteger();
    Result = TJsonObject::Create(stObject);
    Result->AsObject()->PutI(u"r", s);
  });
  EXPECT_EQ(W(doc->GetO(u"sum(1,2)")), "{\"r\":6}");
  EXPECT_EQ(W(doc->GetO(u"sum(4)")), "{\"r\":7}");
  EXPECT_EQ(W(doc->GetO(u"sum()")), "{\"r\":3}");
  EXPECT_EQ(doc->GetI(u"sum(1,2).r"), 6);
  EXPECT_EQ(doc->GetI(u"sum(k).r"), 6);
  EXPECT_EQ(W(doc->call(u"sum", TJsonObject::Create(10))), "{\"r\":13}");
  EXPECT_EQ(W(doc->call(u"sum", u"[1,1]")), "{\"r\":5}");
  EXPECT_FALSE(doc->GetM(u"k"));
  EXPECT_TRUE(doc->GetM(u"sum"));
  // After a call with two arguments a later put in the same path still applies.
  int calls = 0;
  IJsonObject box = TJsonObject::Create(stObject);
  IJsonObject target = TJsonObject::Create(stObject);
  box->AsObject()->PutM(u"get", [&](const IJsonObject&, const IJsonObject&, IJsonObject& r) {
    ++calls;
    r = target;
  });
  box->PutO(u"get(1,2).x", TJsonObject::Create(42));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(W(target), "{\"x\":42}");
  // A put through a method itself is refused.
  box->PutO(u"get(1)", TJsonObject::Create(1));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(box->GetM(u"get"));
  box->AsObject()->Delete(u"get");  // the method holds references through the lambda
}

}  // namespace
