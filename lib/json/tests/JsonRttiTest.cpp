/*
 * Converts C++ values to JSON and back through type descriptions, and checks the result against
 * exact text or field values. The rt namespace holds sample classes, records and enums whose
 * description macros list the fields the converter sees; the tests fill them and pass them to
 * TJsonRttiContext or to ObjectToJson. The opposite direction goes through AsType and FromJson,
 * which return false when a value does not fit. Expected texts list members in the table's hash
 * order, not in declaration order. Date tests set TZ first, because a TDateTime is taken as local
 * time.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "lib/json/Json.h"
#include "lib/json/JsonRtti.h"
#include "lib/json/tests/JsonTestUtil.h"
#include "platform/typeinfo/Describe.h"
#include "testsupport/TestSupport.h"

namespace rt {
using plat::TObject;

// Values are written and read as ordinals, so stIdle, stBusy and stDone are 0, 1 and 2 in JSON.
// Reordering them changes the expected texts below.
enum class TState : uint8_t { stIdle, stBusy, stDone };
BOOST_DESCRIBE_ENUM(TState, stIdle, stBusy, stDone)
QM_TYPEINFO_ENUM(TState)

// A date-only type of its own: a plain day count, not a TDateTime.
struct TDate {
  double value = 0;
};
// Hand-written description for a type that is neither enum, record nor class. The pointer
// parameter is unnamed and only selects the overload. The static makes each call return the same
// address, which matters because converters are looked up by the type-info pointer.
const plat::TTypeInfo* QmTypeInfo(TDate*) {
  static const plat::TTypeInfo* const ti = [] {
    auto* t = new plat::TTypeInfo;
    t->Kind = plat::tkFloat;
    t->Name = "TDate";
    t->FloatType = plat::ftDouble;
    plat::typeinfo_detail::FillLifecycle<TDate>(*t);
    return t;
  }();
  return ti;
}

class TApiCell : public TObject {
 public:
  int32_t id = 7;
  std::string name = "x";
  bool alarmed = false;
};
// Only fields named in this list are known to the converter, so a new field must be added here as
// well as to the class.
BOOST_DESCRIBE_STRUCT(TApiCell, (TObject), (id, name, alarmed))
QM_TYPEINFO_CLASS(TApiCell, "uTestApi")

struct TRec {
  int32_t n = 0;
  std::string s;
};
BOOST_DESCRIBE_STRUCT(TRec, (), (n, s))
QM_TYPEINFO_RECORD(TRec)

class TWide : public TObject {
 public:
  TState state = TState::stBusy;
  // A set is written as a bit mask over the ordinals: stIdle is bit 0 and stDone bit 2, giving 1 +
  // 4 = 5.
  plat::TSet<TState> flags{TState::stIdle, TState::stDone};
  TApiCell* none = nullptr;
  // A callback has no JSON form; like the plain pointer raw below, its member is written with a
  // null value.
  std::function<void()> onChange;
  TDate day{36526.5};
  plat::TGUID guid{0x01234567, 0x89ab, 0xcdef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
  plat::TVariant var = plat::TVariant::Of(int32_t{12});
  std::vector<int32_t> list{1, 2};
  std::array<std::array<int16_t, 2>, 2> grid{{{1, 2}, {3, 4}}};
  // Holds ten-thousandths, so 25000 stands for 2.5.
  plat::TCurrency money{25000};
  char16_t wc = u'\u20ac';
  char ch = '\xE9';
  // Above INT32_MAX on purpose: it shows how an unsigned 32-bit field is written.
  uint32_t big = 3000000000u;
  int64_t i64 = -5;
  float single = 0.5f;
  qmjson::IJsonObject extra;
  const plat::TClassInfo* kind = nullptr;
  std::u16string wide = u"w";
  TRec rec{3, "r"};
  int* raw = nullptr;
};
BOOST_DESCRIBE_STRUCT(TWide, (TObject),
                      (state, flags, none, onChange, day, guid, var, list, grid, money, wc, ch, big, i64,
                       single, extra, kind, wide, rec, raw))
QM_TYPEINFO_CLASS(TWide, "uTestApi")

class TNode : public TObject {
 public:
  std::string name;
  // Plain links that the node does not own, so tests can point them at stack objects, at one
  // shared node or back at the node itself.
  TNode* next = nullptr;
  TNode* other = nullptr;
};
BOOST_DESCRIBE_STRUCT(TNode, (TObject), (name, next, other))
QM_TYPEINFO_CLASS(TNode, "uTestApi")

class THolder : public TObject {
 public:
  // The holder owns its cells. Whatever is stored in cell or cells must come from new, which holds
  // for the instances the JSON reader makes.
  ~THolder() override {
    delete cell;
    for (TApiCell* c : cells) delete c;
  }
  TApiCell* cell = nullptr;
  std::vector<TApiCell*> cells;
  std::vector<std::string> names;
  TDateTime when;
  uint8_t small = 0;
  uint32_t count = 0;
  bool on = false;
  TState state = TState::stIdle;
};
BOOST_DESCRIBE_STRUCT(THolder, (TObject), (cell, cells, names, when, small, count, on, state))
QM_TYPEINFO_CLASS(THolder, "uTestApi")

// Every kind in a record, as the REST summaries are written straight to text.
struct TMixed {
  int32_t id = -3;
  bool on = true;
  // Covers a fraction with no exact binary form, a very large exponent and zero, where two number
  // writers would be likely to differ.
  double values[3] = {0.1, 1e300, 0};
  double nan = std::numeric_limits<double>::quiet_NaN();
  // Mixes a two-byte UTF-8 character with a quote, slash, backslash, tab and control character, so
  // each escaping rule of the text writer is used.
  std::string name = "caf\xC3\xA9 \"q\"/\\\t\x01";
  // 0xFF never occurs in UTF-8, and 0xC3 starts a two-byte sequence that is cut off by the end of
  // the string.
  std::string bad = "\xFF\xC3";  // not UTF-8
  // The euro sign takes one UTF-16 unit, the second character a surrogate pair, so both lengths
  // are converted.
  std::u16string wide = u"\u20ac\U0001F600";
  TDateTime when{36526.5};
  TState state = TState::stDone;
  plat::TSet<TState> flags{TState::stBusy};
  plat::TCurrency money{-12345};
  plat::TGUID guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  std::vector<TRec> recs{{1, "a"}, {2, ""}};
  std::vector<std::string> none;
  TNode* node = nullptr;
  TApiCell* cell = nullptr;
  plat::TVariant var = plat::TVariant::Of(2.5);
  qmjson::IJsonObject extra;
  uint32_t big = 4000000000u;
  int64_t i64 = INT64_MIN;
};
BOOST_DESCRIBE_STRUCT(TMixed, (), (id, on, values, nan, name, bad, wide, when, state, flags, money, guid, recs, none,
                                   node, cell, var, extra, big, i64))
QM_TYPEINFO_RECORD(TMixed)

}  // namespace rt

namespace {
using namespace qmjson;
using jt::J;
using jt::U;
using jt::U8;
using jt::W;

TEST(JsonRttiTest, ApiObjectBecomesMembersNamedLikeFields) {
  rt::TApiCell cell;
  TJsonRttiContext ctx;
  IJsonObject j = ctx.AsJson(&cell);
  EXPECT_EQ(W(j), "{\"alarmed\":false,\"id\":7,\"name\":\"x\"}");
  EXPECT_EQ(W(ObjectToJson(&cell)), "{\"alarmed\":false,\"id\":7,\"name\":\"x\"}");
  // The dynamic class decides the fields, whatever the static type.
  plat::TObject* asBase = &cell;
  EXPECT_EQ(W(ctx.AsJson(asBase)), "{\"alarmed\":false,\"id\":7,\"name\":\"x\"}");
  rt::TApiCell* nil = nullptr;
  // A null instance gives an empty reference, not a JSON null value.
  EXPECT_FALSE(ctx.AsJson(nil));
}

TEST(JsonRttiTest, EveryKind) {
  rt::TWide w;
  rt::TApiCell cellClass;
  // A class reference is written as unit name, dot, class name, hence "uTestApi.TApiCell" in the
  // table below.
  w.kind = cellClass.ClassType();
  w.extra = J("{\"k\":1}");
  IJsonObject j = ObjectToJson(&w);
  // The reference points into j, which has to stay alive while t is used.
  TJsonTableString& t = *j->AsObject();
  struct Case {
    const char16_t* member;
    const char* written;
  };
  const Case cases[] = {
      {u"state", "1"},
      {u"flags", "5"},
      {u"none", "<none>"},
      {u"onChange", "<none>"},
      {u"day", "36526.5"},  // a date-only type keeps its day count
      {u"guid", "\"01234567-89ab-cdef-0123-456789abcdef\""},
      {u"var", "12"},
      {u"list", "[1,2]"},
      {u"grid", "[[1,2],[3,4]]"},
      {u"money", "2.5"},
      {u"wc", "\"\\u20ac\""},
      {u"ch", "\"\\u00e9\""},
      {u"big", "-1294967296"},  // 32-bit data, sign-extended
      {u"i64", "-5"},
      {u"single", "0.5"},
      {u"extra", "{\"k\":1}"},
      {u"kind", "\"uTestApi.TApiCell\""},
      {u"wide", "\"w\""},
      {u"rec", "{\"s\":\"r\",\"n\":3}"},
      {u"raw", "<none>"},
  };
  for (const Case& c : cases) {
    // GetO gives nothing both for a missing member and for one without a value, so the entry
    // itself is looked up first. That proves none, onChange and raw are present.
    EXPECT_TRUE(t.SearchEntry(c.member, stEQual)) << U8(c.member);
    // For big, the 32 bits of 3000000000 are read as signed: 3000000000 - 4294967296 =
    // -1294967296.
    EXPECT_EQ(W(t.GetO(c.member)), c.written) << U8(c.member);
  }
  EXPECT_EQ(t.GetO(u"extra").get(), w.extra.get());  // the JSON value itself, not a copy
  // Currency and double can print the same text, so the data types are checked as well.
  EXPECT_EQ(t.GetO(u"money")->DataType(), stCurrency);
  EXPECT_EQ(t.GetO(u"day")->DataType(), stDouble);
  // Members without a value are written as null.
  EXPECT_NE(W(j).find("\"none\":null"), std::string::npos);
}

TEST(JsonRttiTest, SharedInstancesAndBackReferences) {
  rt::TNode a, b;
  a.name = "a";
  b.name = "b";
  a.next = &b;
  a.other = &b;
  TJsonRttiContext ctx;
  IJsonObject j = ctx.AsJson(&a);
  // Comparing addresses shows that both members hold one JSON value; equal text alone would not.
  EXPECT_EQ(j->GetO(u"next").get(), j->GetO(u"other").get());  // converted once
  EXPECT_EQ(W(j), "{\"other\":{\"other\":null,\"next\":null,\"name\":\"b\"},"
                  "\"next\":{\"other\":null,\"next\":null,\"name\":\"b\"},\"name\":\"a\"}");

  // An instance that reaches itself: the back reference is left out, and the JSON built holds no
  // cycle (the sanitizer's leak check sees every value freed).
  a.next = &a;
  b.next = &a;
  // The same context converts the same instance again and gives the new links, so results are not
  // carried over from the previous call. Inside a, the member next is dropped, and inside b the
  // link back to a is dropped too, while b's null other is still written.
  IJsonObject s = ctx.AsJson(&a);
  EXPECT_EQ(W(s), "{\"other\":{\"other\":null,\"name\":\"b\"},\"name\":\"a\"}");
  EXPECT_FALSE(s->AsObject()->SearchEntry(u"next", stEQual));
}

TEST(JsonRttiTest, VariantsAndGuids) {
  EXPECT_EQ(VariantToJson(plat::TVariant::Of(int32_t{5}))->DataType(), stInt);
  EXPECT_EQ(W(VariantToJson(plat::TVariant::Of(true))), "true");
  EXPECT_EQ(W(VariantToJson(plat::TVariant::Of(plat::TCurrency{15000}))), "1.5");
  EXPECT_FALSE(VariantToJson(plat::TVariant::Null()));
  try {
    // The type code is 0x2000 for an array plus 3 for an integer, which is the 8195 in the
    // message. The message text, spelling included, is part of what is checked.
    VariantToJson(plat::TVariant::Make(plat::varArray | plat::varInteger));
    FAIL() << "no exception";
  } catch (const EJsonException& e) {
    EXPECT_STREQ(e.what(), "Unsuported variant data type: 8195");
  }

  plat::TGUID g;
  // Upper-case digits are accepted on reading, while GuidToText writes lower case.
  EXPECT_TRUE(GuidFromText(u"01234567-89AB-cdef-0123-456789ABCDEF", g));
  EXPECT_EQ(U8(GuidToText(g)), "01234567-89ab-cdef-0123-456789abcdef");
  // In turn: a letter that is no hex digit, one digit too few, hyphens in the wrong places at the
  // right length, and a leading brace.
  for (const char16_t* bad : {u"01234567-89ab-cdef-0123-456789abcdeg", u"01234567-89ab-cdef-0123-456789abcde",
                              u"0123456789ab-cdef-0123-456789abcdef-", u"{1234567-89ab-cdef-0123-456789abcdef}"})
    EXPECT_FALSE(GuidFromText(bad, g)) << U8(bad);
}

TEST(JsonRttiTest, DatesAreMillisecondsSince1970Utc) {
  {
    // POSIX zone strings count hours west of UTC as positive, so "UTC-1" is ahead of UTC. Local
    // 01:00 is then 00:00 UTC, which is 0 milliseconds.
    qmtest::ScopedEnv tz("TZ", "UTC-1");  // one hour east of UTC, no daylight time
    EXPECT_EQ(qmjson::DateTimeToUnixMillis(plat::EncodeDateTime(1970, 1, 1, 1, 0, 0, 0)), 0);
    EXPECT_EQ(qmjson::UnixMillisToDateTime(0), plat::EncodeDateTime(1970, 1, 1, 1, 0, 0, 0));
  }
  {
    qmtest::ScopedEnv tz("TZ", "UTC0");
    // 1970 to 2000 is 10957 days, and 10957 * 86400000 = 946684800000.
    EXPECT_EQ(qmjson::DateTimeToUnixMillis(plat::EncodeDateTime(2000, 1, 1, 0, 0, 0, 0)), 946684800000);
    // One millisecond before the epoch must give -1, not 0 or -1000, so times before 1970 need
    // correct rounding too.
    EXPECT_EQ(qmjson::DateTimeToUnixMillis(plat::EncodeDateTime(1969, 12, 31, 23, 59, 59, 999)), -1);
    EXPECT_EQ(qmjson::UnixMillisToDateTime(-1), plat::EncodeDateTime(1969, 12, 31, 23, 59, 59, 999));
    rt::THolder h;
    h.when = plat::EncodeDateTime(2000, 1, 1, 0, 0, 0, 0);
    EXPECT_EQ(W(ObjectToJson(&h)->GetO(u"when")), "946684800000");
  }
}

TEST(JsonRttiTest, LocalTimeAgreesWithPythonZoneinfo) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  struct Case {
    const char* zone;
    int y, mo, d, h, mi, s, ms;
  };
  // The zones cover both hemispheres, daylight and standard time, and offsets that are not whole
  // hours. The March case for New York falls just after the clocks went forward: 03:30 there is
  // 07:30 UTC.
  const Case cases[] = {
      {"Europe/Berlin", 2024, 1, 15, 12, 30, 0, 250}, {"Europe/Berlin", 2024, 7, 15, 12, 30, 0, 0},
      {"America/New_York", 2023, 3, 12, 3, 30, 0, 0}, {"America/New_York", 2023, 11, 20, 23, 59, 59, 999},
      {"Australia/Sydney", 2024, 1, 10, 8, 0, 0, 0},  {"Australia/Sydney", 2024, 6, 10, 8, 0, 0, 0},
      {"Asia/Kolkata", 2024, 5, 1, 0, 0, 0, 1},       {"America/St_Johns", 2022, 8, 1, 6, 15, 0, 0},
      {"Pacific/Chatham", 2024, 2, 29, 18, 45, 0, 0}, {"UTC", 1999, 12, 31, 23, 59, 59, 0},
  };
  std::ostringstream in;
  for (const Case& c : cases)
    in << c.zone << ' ' << c.y << ' ' << c.mo << ' ' << c.d << ' ' << c.h << ' ' << c.mi << ' ' << c.s << ' '
       << c.ms << '\n';
  // Python computes the expected values independently. Its int() cuts towards zero, so half a
  // millisecond is added away from zero first to round to the nearest one.
  const char* script =
      "import sys, datetime, zoneinfo\n"
      "for line in sys.stdin:\n"
      "    z, *n = line.split(); n = list(map(int, n))\n"
      "    t = datetime.datetime(*n[:6], n[6] * 1000, tzinfo=zoneinfo.ZoneInfo(z))\n"
      "    print(int(t.timestamp() * 1000 + (0.5 if t.timestamp() >= 0 else -0.5)))\n";
  qmtest::CommandResult r = qmtest::Run("/usr/bin/python3 -c " + qmtest::ShellQuote(script), in.str());
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream out(r.output);
  for (const Case& c : cases) {
    int64_t want = 0;
    // The script prints one line per case in input order, so answers are read in step with the
    // same table.
    ASSERT_TRUE(out >> want);
    qmtest::ScopedEnv tz("TZ", c.zone);
    TDateTime local = plat::EncodeDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms);
    EXPECT_EQ(qmjson::DateTimeToUnixMillis(local), want) << c.zone << ' ' << c.y << '-' << c.mo << '-' << c.d;
    EXPECT_EQ(qmjson::UnixMillisToDateTime(want), local) << c.zone;
  }
}

TEST(JsonRttiTest, FromJsonFillsObjectsRecordsAndArrays) {
  TJsonRttiContext ctx;
  // Starts null because AsType makes the instance itself and hands it back through this pointer.
  rt::THolder* h = nullptr;
  qmtest::ScopedEnv tz("TZ", "UTC0");
  bool ok = ctx.AsType(J("{\"cell\":{\"id\":3,\"name\":\"c\",\"alarmed\":true},"
                         "\"cells\":[{\"id\":1,\"alarmed\":0},{\"id\":2,\"name\":null,\"alarmed\":false}],"
                         "\"names\":\"one\",\"when\":946684800000,\"small\":\"200\",\"count\":4000000000,"
                         "\"on\":\"1\",\"state\":2}"),
                       h);
  // Ownership is taken before the first assertion, so a fatal failure, which returns from the
  // test, still frees the holder and its cells.
  std::unique_ptr<rt::THolder> own(h);
  ASSERT_TRUE(ok);
  ASSERT_NE(h->cell, nullptr);
  EXPECT_EQ(h->cell->id, 3);
  EXPECT_EQ(h->cell->name, "c");
  EXPECT_TRUE(h->cell->alarmed);
  ASSERT_EQ(h->cells.size(), 2u);
  EXPECT_EQ(h->cells[1]->id, 2);
  // A JSON null for a text field is read as empty text.
  EXPECT_EQ(h->cells[1]->name, "");
  EXPECT_EQ(h->names, std::vector<std::string>{"one"});  // a single value is an array of one
  EXPECT_EQ(h->when, plat::EncodeDate(2000, 1, 1));
  // The JSON has the text "200"; numbers given as text are accepted if they fit, as "1" is for the
  // boolean below.
  EXPECT_EQ(h->small, 200);
  EXPECT_EQ(h->count, 4000000000u);
  EXPECT_TRUE(h->on);
  EXPECT_EQ(h->state, rt::TState::stDone);

  // Out of range for the field type.
  rt::THolder other;
  // A uint8_t ends at 255, so 300 is refused both as a number and as text instead of being cut to
  // 44.
  EXPECT_FALSE(ctx.AsType(J("300"), other.small));
  EXPECT_FALSE(ctx.AsType(J("\"300\""), other.small));
  // Enum ordinals are checked against the last value, stDone, which is 2.
  EXPECT_FALSE(ctx.FromJson(plat::TypeInfoOf<rt::TState>(), J("3"), &other.state));
  EXPECT_FALSE(ctx.FromJson(plat::TypeInfoOf<bool>(), J("\"yes\""), &other.on));
  EXPECT_TRUE(ctx.FromJson(plat::TypeInfoOf<bool>(), J("\"true\""), &other.on));
  EXPECT_TRUE(other.on);

  // A failing element discards the new array and the instances made for it.
  rt::THolder partial;
  // The first element is valid, so an instance already exists when "x" fails as an integer in the
  // second.
  EXPECT_FALSE(ctx.AsType(J("[{\"id\":1,\"alarmed\":true},{\"id\":\"x\"}]"), partial.cells));
  EXPECT_TRUE(partial.cells.empty());

  // Records: every field must convert; a missing text is empty, a missing integer fails.
  rt::TRec rec;
  EXPECT_TRUE(ctx.AsType(J("{\"n\":1}"), rec));
  EXPECT_EQ(rec.n, 1);
  EXPECT_EQ(rec.s, "");
  EXPECT_FALSE(ctx.AsType(J("{\"s\":\"x\"}"), rec));
  EXPECT_FALSE(ctx.AsType(J("[1]"), rec));

  std::array<std::array<int16_t, 2>, 2> grid{};
  EXPECT_TRUE(ctx.AsType(J("[[1,2],[3,4]]"), grid));
  EXPECT_EQ(grid[1][0], 3);
  // A fixed array needs exactly its number of elements; the second row has one instead of two.
  EXPECT_FALSE(ctx.AsType(J("[[1,2],[3]]"), grid));

  const plat::TClassInfo* cls = nullptr;
  // The class is found by the same unit-and-class name that writing produces; an unknown name
  // fails.
  EXPECT_TRUE(ctx.AsType(J("\"uTestApi.TNode\""), cls));
  EXPECT_EQ(cls, plat::ClassInfoFor<rt::TNode>());
  EXPECT_FALSE(ctx.AsType(J("\"uTestApi.TNope\""), cls));

  IJsonObject any;
  EXPECT_TRUE(ctx.AsType(IJsonObject(), any));
  // An empty reference read into a JSON field becomes a null value object, so any can be
  // dereferenced.
  EXPECT_EQ(any->DataType(), stNull);

  // Starts with nonzero fields so that the reset by null is visible.
  plat::TGUID g{1, 2, 3, {}};
  EXPECT_TRUE(ctx.AsType(J("null"), g));
  EXPECT_EQ(g, plat::TGUID{});
}

TEST(JsonRttiTest, RegisteredConvertersComeFirst) {
  TJsonRttiContext ctx;
  // The key is the type description, and the registration belongs to this context only. The void
  // pointer addresses the field's value, so the function must cast it to the type it is registered
  // for.
  ctx.SerialToJson[plat::TypeInfoOf<int32_t>()] = [](TJsonRttiContext&, const void* v, const IJsonObject&) {
    return TJsonObject::Create(u"#" + U(std::to_string(*static_cast<const int32_t*>(v))));
  };
  rt::TApiCell cell;
  EXPECT_EQ(W(ctx.AsJson(&cell)), "{\"alarmed\":false,\"id\":\"#7\",\"name\":\"x\"}");
  // Only the exact type: a Cardinal is not an Integer.
  uint32_t u = 7;
  EXPECT_EQ(W(ctx.AsJson(u)), "7");
}

TEST(JsonRttiTest, TextWrittenStraightEqualsTheTreesText) {
  rt::TNode loop;
  loop.name = "n";
  loop.next = &loop;  // a back reference, left out inside the instance
  rt::TApiCell cell;
  rt::TMixed m;
  m.node = &loop;
  m.cell = &cell;
  m.extra = J("{\"k\":[1,{\"x\":null}]}");
  // Its node, cell and extra stay null and its list and name are emptied, covering values that
  // have no content.
  rt::TMixed empty;
  empty.recs.clear();
  empty.name.clear();
  for (const rt::TMixed* value : {&m, &empty})
    for (bool escape : {true, false}) {
      TJsonRttiContext ctx;
      const std::string straight = ctx.AsJsonText(*value, escape);
      // The tree's text is the reference, so the direct writer must match it byte for byte,
      // including member order, number format and omitted back references.
      EXPECT_EQ(straight, ctx.AsJson(*value)->AsJSonUtf8(false, escape)) << "escape " << escape;
      // Parsing the text as well rules out both writers agreeing on invalid JSON.
      EXPECT_TRUE(ParseJson(std::string_view(straight))) << straight;
    }
  // A converter registered on top of the constructor's is still called, for every value of its type.
  TJsonRttiContext ctx;
  ctx.SerialToJson[plat::TypeInfoOf<int32_t>()] = [](TJsonRttiContext&, const void* v, const IJsonObject&) {
    return TJsonObject::Create(u"#" + U(std::to_string(*static_cast<const int32_t*>(v))));
  };
  rt::TRec rec{4, "r"};
  EXPECT_EQ(ctx.AsJsonText(rec, true), "{\"s\":\"r\",\"n\":\"#4\"}");
  // One of the constructor's own converters replaced: its types are still the three, and the new
  // function is the one called.
  TJsonRttiContext own;
  own.SerialToJson[plat::TypeInfoOf<plat::TGUID>()] = [](TJsonRttiContext&, const void*, const IJsonObject&) {
    return TJsonObject::Create(u"g");
  };
  const std::string text = own.AsJsonText(m, false);
  // Only the replaced function yields "g", so finding it shows that the direct writer does not
  // bypass the replacement.
  EXPECT_NE(text.find("\"guid\":\"g\""), std::string::npos) << text;
}

}  // namespace
