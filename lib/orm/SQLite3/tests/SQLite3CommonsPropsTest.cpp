// Published-property access: column kinds, text forms both ways, enumerations by name, blob forms,
// value texts of unknown origin, inlined SQL parameters, hashes, and one record of every kind
// through text, SQL text, JSON, variant and binary form; truncated and mutated binary images.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "OrmTestRecords.h"
#include "lib/orm/KorDates.h"
#include "lib/orm/KorJSONParse.h"
#include "lib/orm/KorTextWriter.h"
#include "lib/orm/KorUTF8.h"

using namespace kor;
using namespace ormtest;

namespace {

// A missing property is reported here but the null pointer is still returned, since a function
// with a result cannot use ASSERT. A caller that dereferences it at once would crash right after
// the report.
const TSQLPropInfo* Prop(const plat::TClassInfo* cls, std::string_view name) {
  const TSQLPropInfo* p = FindPublishedProperty(cls, name);
  EXPECT_NE(p, nullptr) << name;
  return p;
}
template <class C>
const TSQLPropInfo* Prop(std::string_view name) {
  return Prop(plat::ClassInfoFor<C>(), name);
}

// A record with a value in every field, chosen to survive the 15-digit float texts.
void FillAllKinds(TAllKinds& r, TCycleRecord* cycleInstance = nullptr) {
  r.SetID(42);
  r.Int = -123456;
  r.Small = 200;
  // Above 2147483647, so a column read as signed 32-bit would come back negative.
  r.Card = 4000000000u;
  r.Big = -9000000000123LL;
  r.Flag = true;
  r.Probe = pkTemperature;
  r.Probes = {pkVoltage, pkCurrent};
  r.Letter = 'Q';
  r.Wide = u'\u20AC';
  r.Single = 1.25f;
  r.Dbl = -2.5e-3;
  r.Ext = 12345.0625L;
  r.Cmp.value = -77;
  r.Money.scaled = 123456789;  // 12345.6789
  r.Stamp = TDateTime(41034.5);  // 2012-05-05T12:00:00
  r.Utf8 = "caf\xC3\xA9 \"quoted\" \\ /";
  r.Ansi = WinAnsiString(std::string("na\xEFve"));  // WinAnsi i diaeresis
  r.Uni = UTF8BufferToRawUnicode("\xCE\xA9mega");
  // The length is given because the bytes include a zero, at which a plain C string would end. The
  // apostrophe would also close an SQL literal that held it unescaped.
  r.Blob = TSQLRawBlob(std::string("\x01\x00\xFF'x", 5));
  r.Text16 = u"wide \u00E9t\u00E9";
  r.Logged = 0x1F3D8A2C31LL;
  r.Modified = 135234456789LL;
  r.Created = 135234456000LL;
  r.Ref = TRecordReference(3 * 64 + 2);
  r.Cycle.SetID(77);
  if (cycleInstance) r.Cycle.SetInstance(cycleInstance);
  r.Ints = {1, -2, 300000};
  // The empty item in the middle has to survive as an item of its own and not be dropped.
  r.Names = {"alpha", "", "g\xC3\xA4mma"};
}

std::vector<const TSQLPropInfo*> Fields(const TSQLRecord& r) { return r.RecordProps()->Fields; }

TEST(OrmPropsTest, ColumnKindOfEveryPropertyType) {
  struct Case {
    const plat::TClassInfo* cls;
    const char* name;
    TSQLFieldType kind;
  } cases[] = {
      {plat::ClassInfoFor<TAllKinds>(), "Int", sftInteger},
      {plat::ClassInfoFor<TAllKinds>(), "Small", sftInteger},
      {plat::ClassInfoFor<TAllKinds>(), "Card", sftInteger},
      {plat::ClassInfoFor<TAllKinds>(), "Big", sftInteger},
      {plat::ClassInfoFor<TAllKinds>(), "Flag", sftBoolean},
      {plat::ClassInfoFor<TAllKinds>(), "Probe", sftEnumerate},
      {plat::ClassInfoFor<TAllKinds>(), "Probes", sftSet},
      {plat::ClassInfoFor<TAllKinds>(), "Letter", sftUTF8Text},
      {plat::ClassInfoFor<TAllKinds>(), "Wide", sftUTF8Text},
      {plat::ClassInfoFor<TAllKinds>(), "Single", sftFloat},
      {plat::ClassInfoFor<TAllKinds>(), "Dbl", sftFloat},
      {plat::ClassInfoFor<TAllKinds>(), "Ext", sftFloat},
      {plat::ClassInfoFor<TAllKinds>(), "Cmp", sftFloat},
      {plat::ClassInfoFor<TAllKinds>(), "Money", sftCurrency},
      {plat::ClassInfoFor<TAllKinds>(), "Stamp", sftDateTime},
      {plat::ClassInfoFor<TAllKinds>(), "Utf8", sftUTF8Text},
      {plat::ClassInfoFor<TAllKinds>(), "Ansi", sftAnsiText},
      {plat::ClassInfoFor<TAllKinds>(), "Uni", sftUTF8Text},
      {plat::ClassInfoFor<TAllKinds>(), "Blob", sftBlob},
      {plat::ClassInfoFor<TAllKinds>(), "Text16", sftUTF8Text},
      {plat::ClassInfoFor<TAllKinds>(), "Logged", sftTimeLog},
      {plat::ClassInfoFor<TAllKinds>(), "Modified", sftModTime},
      {plat::ClassInfoFor<TAllKinds>(), "Created", sftCreateTime},
      {plat::ClassInfoFor<TAllKinds>(), "Ref", sftRecord},
      {plat::ClassInfoFor<TAllKinds>(), "Cycle", sftID},
      {plat::ClassInfoFor<TAllKinds>(), "Ints", sftBlobDynArray},
      {plat::ClassInfoFor<TAllKinds>(), "Summary", sftUnknown},
      {plat::ClassInfoFor<TPeople>(), "Tags", sftObject},
      {plat::ClassInfoFor<TStringRow>(), "Cells", sftMany},
  };
  // Kinds are checked against the property tables, so this also pins which fields the record code
  // treats as simple.
  for (const Case& c : cases) {
    const TSQLPropInfo* p = Prop(c.cls, c.name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->SQLFieldType(), c.kind) << c.name;
    // Object and dynamic-array fields count as simple: Tags and Ints pass although neither is a
    // scalar. IsBlob is true for sftBlob alone, so Ints, kind sftBlobDynArray, is not a blob here.
    EXPECT_EQ(p->IsSimpleField(), c.kind != sftUnknown && c.kind != sftBlob && c.kind != sftMany) << c.name;
    EXPECT_EQ(p->IsBlob(), c.kind == sftBlob) << c.name;
  }
  // Classes outside the record hierarchy by their ancestors.
  EXPECT_EQ(ClassSQLFieldType(plat::TypeInfoOf<plat::TStringList*>()), sftObject);
  EXPECT_EQ(ClassSQLFieldType(plat::TypeInfoOf<TRawUTF8ListHashed*>()), sftObject);
  EXPECT_EQ(ClassSQLFieldType(plat::TypeInfoOf<plat::TList*>()), sftUnknown);
  EXPECT_EQ(ClassSQLFieldType(plat::TypeInfoOf<TStringCells*>()), sftMany);
  EXPECT_EQ(ClassSQLFieldType(plat::TypeInfoOf<int32_t>()), sftUnknown);
  // The distinct 64-bit types keep their identity, in arrays too.
  EXPECT_NE(plat::TypeInfoOf<TTimeLog>(), plat::TypeInfoOf<int64_t>());
  EXPECT_NE(plat::TypeInfoOf<TModTime>(), plat::TypeInfoOf<TTimeLog>());
  EXPECT_EQ(DynArrayKnownTypeOf(plat::TypeInfoOf<std::vector<TTimeLog>>()), djTimeLog);
  // The array writes its items as quoted ISO dates. Had the element type been taken for int64_t,
  // bare numbers would come out.
  std::vector<TTimeLog> stamps = {Iso8601ToTimeLog("2012-05-04T10:00:00")};
  auto W = TTextWriter::CreateOwnedStream();
  W->AddDynArrayJSON(TDynArray(stamps));
  EXPECT_EQ(W->Text(), "[\"2012-05-04T10:00:00\"]");
}

TEST(OrmPropsTest, BooleanAndEnumerationTexts) {
  const TSQLPropInfo* flag = Prop<TAllKinds>("Flag");
  const TSQLPropInfo* state = Prop<TCycleRecord>("State");
  // Text that is not understood gives 0 and leaves no old value behind: "yes" is false, "7" is
  // past the last state, and "ccsRecharging" is refused because the setter matches names without
  // their prefix.
  struct Case {
    const TSQLPropInfo* prop;
    const char* text;  // null: the absent text
    int64_t value;
  } cases[] = {
      {flag, "TRUE", 1},  {flag, "true", 1},     {flag, "1", 1},  {flag, "False", 0},
      {flag, "yes", 0},   {flag, nullptr, 0},    {state, "Recharging", 1}, {state, "recharging", 1},
      {state, "1", 1},    {state, "ccsRecharging", 0}, {state, "7", 0},  {state, "Ended", 2},
      {state, "", 0},
  };
  for (const Case& c : cases) {
    TAllKinds a;
    TCycleRecord cy;
    plat::TObject* inst = c.prop == flag ? static_cast<plat::TObject*>(&a) : &cy;
    // The field starts with a value other than the expected one (1 where 0 is expected, otherwise
    // 0), so a SetValue that did nothing would fail the check.
    c.prop->SetOrdValue(inst, c.value == 0 ? 1 : 0);  // something else first
    c.prop->SetValue(inst, c.text);
    EXPECT_EQ(c.prop->GetOrdValue(inst), c.value) << (c.text ? c.text : "<absent>");
  }
  TAllKinds a;
  a.Flag = true;
  // Starts as true so that the check below proves GetValue wrote the flag.
  bool quoted = true;
  EXPECT_EQ(flag->GetValue(&a, false, &quoted), "true");
  EXPECT_FALSE(quoted);
  EXPECT_EQ(flag->GetValue(&a, true), "1");

  // NormalizeValue rewrites a text into the property's own form, or empties it when it does not
  // parse: "RECHARGING" becomes "1", " 12" loses its space, "1.50" becomes "1.5", while "12a" and
  // "bad" become empty. Plain text passes through unchanged.
  struct Norm {
    const TSQLPropInfo* prop;
    const char* in;
    const char* out;
  } norms[] = {{state, "b", ""},       {state, "RECHARGING", "1"}, {state, "7", ""},   {state, "2", "2"},
               {flag, "true", "1"},    {flag, "x", ""},            {Prop<TAllKinds>("Int"), " 12", "12"},
               {Prop<TAllKinds>("Int"), "12a", ""}, {Prop<TAllKinds>("Dbl"), "1.50", "1.5"},
               {Prop<TAllKinds>("Money"), "12.3400", "12.34"}, {Prop<TAllKinds>("Stamp"), "20120504T100000",
                                                                "2012-05-04T10:00:00"},
               {Prop<TAllKinds>("Stamp"), "bad", ""}, {Prop<TAllKinds>("Utf8"), "as is", "as is"},
               {Prop<TAllKinds>("Summary"), "1", ""}};
  for (const Norm& n : norms) {
    RawUTF8 v = n.in;
    n.prop->NormalizeValue(v);
    EXPECT_EQ(v, n.out) << n.in;
  }

  TEnumType e(plat::TypeInfoOf<TChargeCycleState>());
  // An ordinal outside the range falls back to the first name, on either side: -1 and 3 both give
  // ccsDischarging, as the three states run from 0 to 2.
  EXPECT_EQ(e.GetEnumNameOrd(-1), "ccsDischarging");
  EXPECT_EQ(e.GetEnumNameOrd(3), "ccsDischarging");
  EXPECT_EQ(e.GetEnumNameOrd(2), "ccsEnded");
  EXPECT_EQ(e.GetEnumNameTrimed(1), "Recharging");
  // This lookup takes the full name with its prefix, in any letter case, and reports a miss as -1
  // rather than 0, which is a valid state.
  EXPECT_EQ(e.GetEnumNameValue("CCSENDED"), 2);
  EXPECT_EQ(e.GetEnumNameValue(""), -1);
  EXPECT_EQ(e.GetCaption(0), u"Discharging");
  EXPECT_EQ(e.GetCaptionStrings(), u"Discharging\r\nRecharging\r\nEnded\r\n");
  // Bits 0 and 2 are set, so Recharging is left out; values then holds the ordinals 0 and 2, which
  // no longer match the list's row numbers.
  uint32_t used = 0b101;
  plat::TStringList list;
  std::vector<int32_t> values;
  e.AddCaptionStrings(&list, &used, &values);
  EXPECT_EQ(list.Text(), "Discharging\r\nEnded\r\n");
  EXPECT_EQ(values, (std::vector<int32_t>{0, 2}));
  TChargeCycleState s = ccsRecharging;
  EXPECT_EQ(EnumNameTrimmed(plat::TypeInfoOf<TChargeCycleState>(), &s), "Recharging");
  EXPECT_EQ(EnumNameTrimmed(plat::TypeInfoOf<int32_t>(), &s), "");
}

TEST(OrmPropsTest, BlobCharAndTextForms) {
  // The text and the quoted flag are checked together. The same two bytes become X'01FF' for SQL,
  // but three marker bytes and base64 otherwise. An empty blob and an empty character both read
  // "null", yet the blob reports quoted and the character does not. A date with no time part,
  // 41033, is written without one.
  struct Case {
    const char* prop;
    void (*set)(TAllKinds&);
    bool toSQL;
    const char* text;
    bool quoted;
  } cases[] = {
      {"Blob", [](TAllKinds& r) { r.Blob = TSQLRawBlob(std::string("\x01\xFF", 2)); }, true, "X'01FF'", true},
      {"Blob", [](TAllKinds& r) { r.Blob = TSQLRawBlob(std::string("\x01\xFF", 2)); }, false, "\xEF\xBF\xB0" "Af8=", true},
      {"Blob", [](TAllKinds&) {}, true, "null", true},
      {"Blob", [](TAllKinds&) {}, false, "null", true},
      {"Letter", [](TAllKinds&) {}, true, "null", false},
      {"Letter", [](TAllKinds& r) { r.Letter = 'A'; }, true, "A", true},
      {"Letter", [](TAllKinds& r) { r.Letter = '\xE9'; }, false, "\xC3\xA9", true},
      {"Wide", [](TAllKinds& r) { r.Wide = u'\u20AC'; }, false, "\xE2\x82\xAC", true},
      {"Ints", [](TAllKinds&) {}, false, "null", true},
      {"Money", [](TAllKinds& r) { r.Money.scaled = 123400; }, false, "12.34", false},
      {"Stamp", [](TAllKinds& r) { r.Stamp = TDateTime(41033.5); }, false, "2012-05-04T12:00:00", true},
      {"Stamp", [](TAllKinds& r) { r.Stamp = TDateTime(41033); }, true, "2012-05-04", true},
      {"Dbl", [](TAllKinds& r) { r.Dbl = 0.1; }, false, "0.1", false},
      {"Ansi", [](TAllKinds& r) { r.Ansi = WinAnsiString(std::string("\xE9t\xE9")); }, false, "\xC3\xA9t\xC3\xA9", true},
      {"Uni", [](TAllKinds& r) { r.Uni = UTF8ToRawUnicode("\xCE\xA9"); }, false, "\xCE\xA9", true},
      {"Summary", [](TAllKinds&) {}, false, "null", false},
      {"Cycle", [](TAllKinds& r) { r.Cycle.SetID(9); }, true, "9", false},
      {"Big", [](TAllKinds& r) { r.Big = -5000000000LL; }, true, "-5000000000", false},
  };
  for (const Case& c : cases) {
    TAllKinds r;
    c.set(r);
    // Begins as the opposite of the expected flag, so GetValue has to set it each time.
    bool quoted = !c.quoted;
    EXPECT_EQ(Prop<TAllKinds>(c.prop)->GetValue(&r, c.toSQL, &quoted), c.text) << c.prop;
    EXPECT_EQ(quoted, c.quoted) << c.prop;
  }
  // Blob texts read back from each form, and raw text as its own bytes.
  const TSQLPropInfo* blob = Prop<TAllKinds>("Blob");
  for (const char* text : {"X'01FF'", "x'01ff'", "\xEF\xBF\xB0" "Af8="}) {
    TAllKinds r;
    blob->SetValue(&r, text);
    EXPECT_EQ(r.Blob, std::string("\x01\xFF", 2)) << text;
  }
  TAllKinds r;
  // G is not a hexadecimal digit, so the text is no blob literal and its five characters are
  // stored as they are.
  blob->SetValue(&r, "X'0G'");
  EXPECT_EQ(r.Blob, "X'0G'");
  // No bytes give an empty text and not X''.
  EXPECT_EQ(BinToSQLHex("", 0), "");
  EXPECT_EQ(Prop<TAllKinds>("Utf8")->GetSQLFromFieldValue("it's"), "'it''s'");
  EXPECT_EQ(Prop<TAllKinds>("Int")->GetSQLFromFieldValue("12"), "12");
  // Characters: NULL in any case gives 0, otherwise the first character.
  const TSQLPropInfo* wide = Prop<TAllKinds>("Wide");
  // The first four letters decide: with "null" at the start in any case, the x after it makes no
  // difference.
  wide->SetValue(&r, "nUlLx");
  EXPECT_EQ(r.Wide, 0);
  // The euro sign takes three bytes in UTF-8 and one UTF-16 unit, so the setter decodes a whole
  // character before it drops the rest.
  wide->SetValue(&r, "\xE2\x82\xAC and more");
  EXPECT_EQ(r.Wide, u'\u20AC');
}

TEST(OrmPropsTest, IndexedFloatSetterTakesTheValue) {
  // Writing a float through an indexed setter reaches the setter with its index.
  TPeople p;
  const TSQLPropInfo* low = Prop<TPeople>("Low");
  low->SetExtendedValue(&p, 7.25);
  EXPECT_EQ(p.GetLimit(0), 7.25);
  // The other limit keeps its initial 2.5, which shows that the index reached the setter and not
  // just the value.
  EXPECT_EQ(p.GetLimit(1), 2.5);
  low->SetValue(&p, "-3.5");
  EXPECT_EQ(low->GetValue(&p, false), "-3.5");
  // The value goes through accessor methods, so there is no field to point at. Code that uses the
  // address directly must expect null.
  EXPECT_EQ(low->GetFieldAddr(&p), nullptr);
}

TEST(OrmPropsTest, ValueTextsOfUnknownOrigin) {
  // A number counts as one only when its text would survive a round trip as a column value. A
  // leading zero or plus sign makes it text, and so do a point or exponent with no digit after it.
  // Eighteen digits are still an integer; nineteen are text. Spaces around a number are ignored,
  // and a hexadecimal literal needs an even count of digits.
  struct Case {
    const char* text;
    TSQLFieldType kind;
  } cases[] = {
      {"-12", sftInteger},          {"  42  ", sftInteger},     {"1.5e3", sftFloat},
      {"1.", sftUTF8Text},          {"0123", sftUTF8Text},      {"1234567890123456789", sftUTF8Text},
      {"123456789012345678", sftInteger}, {"0", sftInteger},     {"0.5", sftFloat},
      {"+5", sftUTF8Text},          {"2012-05-04T10:00:00", sftDateTime}, {"2012-05-04", sftDateTime},
      {"12 apples", sftUTF8Text},   {"X'0F'", sftBlob},         {"x'0f'", sftBlob},
      {"X'0G'", sftUTF8Text},       {"X'0'", sftUTF8Text},      {"\xEF\xBF\xB0" "AQ==", sftBlob},
      {"\xEF\xBF\xB1" "2012", sftDateTime}, {"NULL", sftUnknown}, {"null", sftUnknown},
      {"nullx", sftUTF8Text},       {"hello", sftUTF8Text},     {"", sftUTF8Text},
      {"-", sftUTF8Text},           {"1e5", sftFloat},          {"1e", sftUTF8Text},
  };
  for (const Case& c : cases) EXPECT_EQ(SQLFieldTypeOfText(c.text), c.kind) << c.text;
  // A null pointer means no value, unlike the empty text in the table, which is text.
  EXPECT_EQ(SQLFieldTypeOfText(nullptr), sftUnknown);
}

TEST(OrmPropsTest, InlinedParameters) {
  // The reader takes the value, skips spaces and requires "):"; it returns the position just after
  // that, so for "12 ): AND" it points at " AND". Doubled quotes inside a quoted text stand for
  // one. Numbers may carry a plus sign here, though the kind guesser above takes "+5" for text.
  // Within single quotes the marker bytes switch to base64 or a date; if the date does not parse,
  // as with "never", the text stays whole, marker included.
  struct Case {
    const char* sql;  // after ":("
    TSQLFieldType kind;
    std::string value;
    const char* rest;  // what follows "):", null for an error
  } cases[] = {
      {"'it''s'):x", sftUTF8Text, "it's", "x"},
      {"\"say \"\"hi\"\"\"):", sftUTF8Text, "say \"hi\"", ""},
      {"null  ):", sftBlob, "", ""},
      {"NULL):", sftBlob, "", ""},
      {"12):", sftInteger, "12", ""},
      {"  -12 ): AND", sftInteger, "-12", " AND"},
      {"+3.25e-2):", sftFloat, "+3.25e-2", ""},
      {"1.5):", sftFloat, "1.5", ""},
      {"12)", sftUnknown, "", nullptr},
      {"12", sftUnknown, "", nullptr},
      {"1.):", sftUnknown, "", nullptr},
      {"'open", sftUnknown, "", nullptr},
      {"abc):", sftUnknown, "", nullptr},
      {"-):", sftUnknown, "", nullptr},
      {"'\xEF\xBF\xB0" "AQI='):", sftBlob, std::string("\x01\x02", 2), ""},
      {"'\xEF\xBF\xB1" "2012-05-04T10:00:00'):", sftDateTime, "2012-05-04T10:00:00", ""},
      {"'\xEF\xBF\xB1" "never'):", sftUTF8Text, "\xEF\xBF\xB1" "never", ""},
      // Double quotes: a text column's value, never decoded whatever its first bytes.
      {"\"\xEF\xBF\xB0" "AQI=\"):", sftUTF8Text, "\xEF\xBF\xB0" "AQI=", ""},
      {"\"\xEF\xBF\xB1" "2012-05-04T10:00:00\"):", sftUTF8Text, "\xEF\xBF\xB1" "2012-05-04T10:00:00", ""},
  };
  for (const Case& c : cases) {
    // Both outputs start with wrong contents, so the cases that fail also prove that kind and
    // value are reset: sftUnknown and an empty text.
    TSQLFieldType kind = sftInteger;
    RawUTF8 value = "junk";
    const char* after = ReadInlinedParameter(c.sql, kind, value);
    if (!c.rest) {
      EXPECT_EQ(after, nullptr) << c.sql;
    } else {
      ASSERT_NE(after, nullptr) << c.sql;
      EXPECT_STREQ(after, c.rest) << c.sql;
    }
    EXPECT_EQ(kind, c.kind) << c.sql;
    EXPECT_EQ(value, c.value) << c.sql;
  }
}

TEST(OrmPropsTest, HashesAndComparisons) {
  const TSQLPropInfo* utf8 = Prop<TAllKinds>("Utf8");
  TAllKinds a, b;
  // The two texts agree up to letter case for 250 bytes and differ after that.
  a.Utf8 = std::string(250, 'x') + "tail one";
  b.Utf8 = std::string(250, 'X') + "tail two";
  EXPECT_EQ(utf8->GetHash(&a, true), utf8->GetHash(&b, true));  // only the first 250 bytes count
  EXPECT_NE(utf8->GetHash(&a, false), utf8->GetHash(&b, false));
  // The comparison reads the texts to their end although the hashes agree. Equal hashes therefore
  // make two values candidates, and SameValue has to decide.
  EXPECT_FALSE(utf8->SameValue(&a, &b, true));
  // A missing object hashes to the fixed value 1.
  EXPECT_EQ(utf8->GetHash(nullptr, true), 1u);

  // Case folding reaches past ASCII for text: accented letters match their capitals, and in
  // WinAnsi even the bare E. Blobs are compared byte for byte whatever the flag says. 0.0 and -0.0
  // count as different, although C++ calls them equal.
  struct Case {
    const char* prop;
    void (*setA)(TAllKinds&);
    void (*setB)(TAllKinds&);
    bool sameInsensitive, sameSensitive;
  } cases[] = {
      {"Utf8", [](TAllKinds& r) { r.Utf8 = "\xC3\xA9t\xC3\xA9"; }, [](TAllKinds& r) { r.Utf8 = "\xC3\x89T\xC3\x89"; }, true, false},
      {"Ansi", [](TAllKinds& r) { r.Ansi = WinAnsiString(std::string("\xE9t\xE9")); },
       [](TAllKinds& r) { r.Ansi = WinAnsiString(std::string("ETE")); }, true, false},
      // RawUnicode holds zero bytes: every unit counts, not just the first.
      {"Uni", [](TAllKinds& r) { r.Uni = UTF8ToRawUnicode("ab"); }, [](TAllKinds& r) { r.Uni = UTF8ToRawUnicode("aC"); }, false, false},
      {"Uni", [](TAllKinds& r) { r.Uni = UTF8ToRawUnicode("ab"); }, [](TAllKinds& r) { r.Uni = UTF8ToRawUnicode("AB"); }, true, false},
      {"Blob", [](TAllKinds& r) { r.Blob = TSQLRawBlob(std::string("ab")); }, [](TAllKinds& r) { r.Blob = TSQLRawBlob(std::string("AB")); }, false, false},
      {"Text16", [](TAllKinds& r) { r.Text16 = u"Straße"; }, [](TAllKinds& r) { r.Text16 = u"STRAßE"; }, true, false},
      {"Ints", [](TAllKinds& r) { r.Ints = {1, 2}; }, [](TAllKinds& r) { r.Ints = {1, 2}; }, true, true},
      {"Ints", [](TAllKinds& r) { r.Ints = {1, 2}; }, [](TAllKinds& r) { r.Ints = {2, 1}; }, false, false},
      {"Dbl", [](TAllKinds& r) { r.Dbl = 0.0; }, [](TAllKinds& r) { r.Dbl = -0.0; }, false, false},
      {"Cycle", [](TAllKinds& r) { r.Cycle.SetID(4); }, [](TAllKinds& r) { r.Cycle.SetID(4); }, true, true},
  };
  for (const Case& c : cases) {
    TAllKinds x, y;
    c.setA(x);
    c.setB(y);
    const TSQLPropInfo* p = Prop<TAllKinds>(c.prop);
    EXPECT_EQ(p->SameValue(&x, &y, true), c.sameInsensitive) << c.prop;
    EXPECT_EQ(p->SameValue(&x, &y, false), c.sameSensitive) << c.prop;
    // Equal values must share a hash, or a hashed lookup would miss them. The reverse is not
    // checked, since different values may collide.
    if (c.sameInsensitive) {
      EXPECT_EQ(p->GetHash(&x, true), p->GetHash(&y, true)) << c.prop;
    }
    if (c.sameSensitive) {
      EXPECT_EQ(p->GetHash(&x, false), p->GetHash(&y, false)) << c.prop;
    }
  }
  EXPECT_TRUE(utf8->SameValue(&a, &a, false));
  EXPECT_FALSE(utf8->SameValue(&a, nullptr, false));
}

TEST(OrmPropsTest, MissingObjectsGiveNeutralResults) {
  const TSQLPropInfo* p = Prop<TAllKinds>("Int");
  // The neutral result depends on the accessor: -1 for an ordinal, 0 for a 64-bit integer and
  // "null" for text. A caller cannot tell that -1 from a stored -1.
  EXPECT_EQ(p->GetOrdValue(nullptr), -1);
  EXPECT_EQ(p->GetInt64Value(nullptr), 0);
  EXPECT_EQ(p->GetValue(nullptr, false), "null");
  // Writing to no object is ignored; the call has only to return.
  p->SetValue(nullptr, "1");
  TFileBufferWriter::CreateInMemoryStream();
  uint8_t byte = 1;
  // Null in place of the next read position is how SetBinary signals failure, even though the byte
  // offered was there to read.
  EXPECT_EQ(p->SetBinary(nullptr, &byte, &byte + 1), nullptr);
  EXPECT_EQ(Prop<TAllKinds>("Utf8")->GetOrdValue(nullptr), -1);
  TAllKinds r;
  // A text property has no ordinal, so the result is -1 with a real object too.
  EXPECT_EQ(Prop<TAllKinds>("Utf8")->GetOrdValue(&r), -1);
  EXPECT_EQ(ReadOrdinalProperty(&r, nullptr), 0);
  EXPECT_EQ(FindPublishedProperty(plat::ClassInfoFor<TAllKinds>(), "nothing"), nullptr);
  EXPECT_EQ(ClassPublishedProperties(nullptr), nullptr);
}

TEST(OrmPropsTest, PublishedPropertyTables) {
  const TClassProp* alarm = ClassPublishedProperties(plat::ClassInfoFor<TAlarmRecord>());
  ASSERT_NE(alarm, nullptr);
  EXPECT_EQ(alarm->PropCount(), 12);
  // Twelve properties of its own plus four from its ancestors.
  EXPECT_EQ(alarm->FieldCountWithParents(), 16);
  // FieldProp searches one class's own table, ignoring letter case.
  EXPECT_EQ(alarm->FieldProp("batteryno"), nullptr);  // an ancestor's property
  // Next follows the table's order and gives null after the last property.
  EXPECT_EQ(alarm->FieldProp("blkfr")->Next()->Name(), "BlkTo");
  EXPECT_EQ(alarm->FieldProp("BlkTo")->Next(), nullptr);
  EXPECT_EQ(FindPublishedProperty(plat::ClassInfoFor<TAlarmRecord>(), "BATTERYNAME")->Name(), "BatteryName");
  RawUTF8 text = "x";
  // The name and suffix are added behind what the text already holds, so a caller can build a
  // whole clause in one string.
  alarm->FieldProp("Value")->AppendName(text, "=?");
  EXPECT_EQ(text, "xValue=?");
  // The caption is split at the inner capital, which is then lowered.
  EXPECT_EQ(alarm->FieldProp("DisplayName")->GetCaption(), u"Display name");
}

// ---- one record of every kind through each form ----------------------------------------------------

void ExpectSameFields(const TAllKinds& a, const TAllKinds& b, const char* form) {
  // Compared with case significant, so a form that altered letter case would fail. The message
  // shows both values as text.
  for (const TSQLPropInfo* p : Fields(a))
    EXPECT_TRUE(p->SameValue(&a, &b, false))
        << form << ": " << p->Name() << " " << p->GetValue(&a, false) << " / " << p->GetValue(&b, false);
}

TEST(OrmPropsTest, EveryKindRoundTripsThroughTextSQLJSONVariantAndBinary) {
  TAllKinds src;
  FillAllKinds(src);
  for (bool toSQL : {false, true}) {
    TAllKinds dst;
    // Each value travels as text alone, so whatever the text form leaves out would show as a
    // difference.
    for (const TSQLPropInfo* p : Fields(src)) p->SetValue(&dst, p->GetValue(&src, toSQL));
    ExpectSameFields(src, dst, toSQL ? "SQL text" : "text");
  }
  {
    // JSON: every field's value read back from the expanded object.
    RawUTF8 json = src.GetJSONValues(true, true, soSelect);
    const TSQLRecordProperties* props = src.RecordProps();
    // These views point into the record's own name list, and values comes back in the same order.
    // That lets one index i serve both Fields and values below.
    std::vector<std::string_view> names;
    for (const RawUTF8& n : props->FieldsName) names.push_back(n);
    TPUTF8CharDynArray values;
    // Decoding gets a copy, so json is still whole for the failure message. The copy stays in
    // scope until the last value has been read.
    std::string buffer = json;
    ASSERT_NE(JSONDecode(buffer, names, values), nullptr) << json;
    TAllKinds dst;
    for (size_t i = 0; i < props->Fields.size(); ++i) {
      const TSQLPropInfo* p = props->Fields[i];
      if (!p->IsSimpleField()) continue;
      // A null here would mean that the field's name was not found in the JSON or had no value.
      ASSERT_NE(values[i], nullptr) << p->Name();
      p->SetValue(&dst, values[i]);
    }
    // The comparison covers each field, so the one the loop skipped has to be filled by hand.
    props->FieldProp("Blob")->SetValue(&dst, src.Blob);  // blobs are not simple fields
    ExpectSameFields(src, dst, "JSON");
  }
  {
    TAllKinds dst;
    for (const TSQLPropInfo* p : Fields(src)) {
      plat::TVariant v;
      p->GetVariant(&src, v);
      p->SetVariant(&dst, v);
    }
    ExpectSameFields(src, dst, "variant");
  }
  {
    auto W = TFileBufferWriter::CreateInMemoryStream();
    src.GetBinaryValues(*W);
    // The writer holds bytes back in its buffer; read before the flush, the stream could be short.
    W->Flush();
    auto* mem = static_cast<TMemoryStream*>(W->Stream());
    std::string image = mem->DataString();
    TAllKinds dst;
    const auto* P = reinterpret_cast<const uint8_t*>(image.data());
    // SetBinaryValues moves P forward as it reads. The next check wants it exactly at the end:
    // stopping short would mean that writer and reader disagree on some field's size.
    ASSERT_TRUE(dst.SetBinaryValues(P, P + image.size()));
    EXPECT_EQ(P, reinterpret_cast<const uint8_t*>(image.data()) + image.size());
    ExpectSameFields(src, dst, "binary");
  }
}

// Returns the bytes as a string of their own, so the image outlives the writer and its stream.
std::string BinaryImage(const TSQLRecord& r) {
  auto W = TFileBufferWriter::CreateInMemoryStream();
  r.GetBinaryValues(*W);
  W->Flush();
  return static_cast<TMemoryStream*>(W->Stream())->DataString();
}

TEST(OrmPropsTest, TruncatedBinaryImagesFailCleanly) {
  TAllKinds src;
  FillAllKinds(src);
  const std::string image = BinaryImage(src);
  // Each prefix in a buffer of exactly its size, so that a read past it is a sanitizer error.
  for (size_t n = 0; n < image.size(); ++n) {
    // For the empty prefix one byte is allocated, but the end passed below is still the start, so
    // nothing may be read.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[n ? n : 1]);
    std::memcpy(buf.get(), image.data(), n);
    TAllKinds dst;
    const uint8_t* P = buf.get();
    EXPECT_FALSE(dst.SetBinaryValues(P, buf.get() + n)) << n;
  }
  // A many-to-many field writes nothing and reads nothing: the record still reads back.
  TStringRow row;
  // The label is the part that has to come through; the many-to-many field beside it must not
  // shift its bytes.
  row.Label = "string 1";
  const std::string rowImage = BinaryImage(row);
  TStringRow back;
  const auto* P = reinterpret_cast<const uint8_t*>(rowImage.data());
  EXPECT_TRUE(back.SetBinaryValues(P, P + rowImage.size()));
  EXPECT_EQ(back.Label, "string 1");
}

TEST(OrmPropsTest, MutatedBinaryImagesAndTextsAreReadSafely) {
  TAllKinds src;
  FillAllKinds(src);
  const std::string image = BinaryImage(src);
  // A fixed seed gives the same edits in each run, so a failure can be repeated.
  std::mt19937 rng(20240519);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string m = image;
    int edits = 1 + static_cast<int>(rng() % 4);
    // One to four edits pile up on the same image: a byte overwritten, one to eight bytes removed,
    // or a byte inserted. Removal near the end takes just what is there.
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % m.size();
      switch (rng() % 3) {
        case 0: m[at] = static_cast<char>(rng()); break;
        case 1: m.erase(at, 1 + rng() % 8); break;
        default: m.insert(at, 1, static_cast<char>(rng())); break;
      }
      // Erasing can empty the image, and the next edit takes a remainder by its size, which would
      // then be a division by zero.
      if (m.empty()) m = "x";
    }
    std::unique_ptr<uint8_t[]> buf(new uint8_t[m.size()]);
    std::memcpy(buf.get(), m.data(), m.size());
    TAllKinds dst;
    const uint8_t* P = buf.get();
    // A changed image may still read as a record, for instance when the edit hit a plain number.
    // So success is not judged; the read position must merely stay within the buffer.
    if (dst.SetBinaryValues(P, buf.get() + m.size())) {
      EXPECT_LE(P, buf.get() + m.size());
    }
  }
  // Random texts: the inlined-parameter reader, the kind guesser and the blob decoder never read
  // past the end of their text.
  const char alphabet[] = "0123456789+-.eE'\"():nulNUL xX" "\xEF\xBF\xB0\xB1" "ABab=/ \t";
  for (int iter = 0; iter < 3000; ++iter) {
    size_t len = rng() % 24;
    std::string t;
    // The size less one keeps the literal's closing zero out of the draw, so a text cannot end
    // early.
    for (size_t i = 0; i < len; ++i) t += alphabet[rng() % (sizeof alphabet - 1)];
    // The buffer holds the text and its terminator and nothing more, so reading one byte beyond is
    // caught by a memory checker.
    std::unique_ptr<char[]> buf(new char[t.size() + 1]);
    std::memcpy(buf.get(), t.c_str(), t.size() + 1);
    TSQLFieldType kind;
    RawUTF8 value;
    const char* after = ReadInlinedParameter(buf.get(), kind, value);
    if (after) {
      EXPECT_GE(after, buf.get());
      EXPECT_LE(after, buf.get() + t.size());
    } else {
      // A failed read must leave the kind unknown, as the table of cases above expects.
      EXPECT_EQ(kind, sftUnknown);
    }
    // Results are dropped here and in the calls below: random text has no expected kind or value,
    // and what counts is where the calls read.
    SQLFieldTypeOfText(buf.get());
    BlobToTSQLRawBlob(buf.get(), t.size());
    // Every property's text parser on the same text.
    TAllKinds target;
    for (const TSQLPropInfo* p : Fields(target)) {
      p->SetValue(&target, buf.get(), t.size());
      RawUTF8 v = buf.get();
      p->NormalizeValue(v);
    }
  }
}

TEST(OrmPropsTest, CopyValueAndObjects) {
  TAllKinds src;
  FillAllKinds(src);
  TAllKinds dst;
  for (const TSQLPropInfo* p : Fields(src)) p->CopyValue(&src, &dst);
  ExpectSameFields(src, dst, "copy");

  // A published object is copied into a new instance of its class; the destination's old one is freed.
  TPeople a, b;
  // Tags is a plain pointer, so this test creates the lists and has to mind who frees them.
  a.Tags = new TRawUTF8List;
  a.Tags->Add("red");
  a.Tags->Add("blue");
  b.Tags = new TRawUTF8List;
  b.Tags->Add("old");
  const TSQLPropInfo* tags = Prop<TPeople>("Tags");
  tags->CopyValue(&a, &b);
  ASSERT_NE(b.Tags, nullptr);
  // The pointers must differ. A shared list would be changed through either record and freed
  // twice.
  EXPECT_NE(b.Tags, a.Tags);
  EXPECT_EQ(b.Tags->GetText(","), "red,blue");
  // The same object on both sides stays as it is.
  TPeople c;
  // Both records now point at one list. Freeing the destination's old object before looking for
  // this case would destroy the source as well; the count read below would then touch freed
  // memory.
  c.Tags = a.Tags;
  tags->CopyValue(&a, &c);
  EXPECT_EQ(c.Tags, a.Tags);
  EXPECT_EQ(a.Tags->Count(), 2);
  // None on the source side empties the destination.
  TPeople none;
  tags->CopyValue(&none, &b);
  EXPECT_EQ(b.Tags, nullptr);
  // Frees the list that a and c share, once for both. The copy in b went when the empty source was
  // copied over it.
  delete a.Tags;

  // Collections copy item by item, into the destination's own collection.
  plat::TCollection from, to;
  from.Add();
  from.Add();
  to.Add();
  CopyObject(&from, &to);
  // Two and not three: the item already in the destination is replaced, not added to.
  EXPECT_EQ(to.Count(), 2);
  plat::TStringList s1, s2;
  s1.Add("one");
  CopyObject(&s1, &s2);
  // Text ends each line with a line break, the last one too.
  EXPECT_EQ(s2.Text(), "one\r\n");
  // A destination of an unrelated class gets nothing.
  CopyObject(&s1, &to);
  // Still the two items from the earlier copy, so a mismatch of classes does not clear the
  // destination either.
  EXPECT_EQ(to.Count(), 2);
}

TEST(OrmPropsTest, DynamicArrayTextThatDoesNotReadLeavesItEmpty) {
  TAllKinds r;
  r.Ints = {5, 6};
  const TSQLPropInfo* ints = Prop<TAllKinds>("Ints");
  ints->SetValue(&r, "X'0102'");  // hexadecimal, but not an array image
  // The old items 5 and 6 are gone too: a failed read empties the array and does not keep its
  // former contents.
  EXPECT_TRUE(r.Ints.empty());
  r.Ints = {5, 6};
  RawUTF8 image = ints->GetValue(&r, true);
  // Emptied first, so that the items can come back only from the image.
  r.Ints.clear();
  ints->SetValue(&r, image);
  EXPECT_EQ(r.Ints, (std::vector<int32_t>{5, 6}));
  plat::TVariant v;
  ints->GetVariant(&r, v);
  // As a variant the array is a list of separate items and not a blob image, so each integer can
  // be read by its index.
  ASSERT_EQ(v.Items.size(), 2u);
  EXPECT_EQ(v.Items[1].i, 6);
}

}  // namespace
