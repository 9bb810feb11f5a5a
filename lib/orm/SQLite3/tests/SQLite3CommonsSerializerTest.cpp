// The object serialiser: records, nested objects, collections, string lists, sets and enumerations
// written to JSON that jq accepts and Python's json module reads with the same values; the reader
// gives back equal objects; custom serialisers; the URL parameter builder; a fuzz of the reader.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "OrmTestRecords.h"
#include "SerializerTestClasses.h"
#include "lib/orm/KorBuffers.h"
#include "lib/orm/KorDates.h"
#include "lib/orm/KorParse.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

using namespace kor;
using namespace sertest;

namespace {

// PeersReadTheSameValues checks for the tool under this same path, written out there, so the two
// must be changed together.
const char* const kPython = "/usr/bin/python3";

// The expected texts of PropertyForms and PeersReadTheSameValues repeat these values, so a change
// here needs the same change there. The nested object, the collection and the lists must exist
// already; they are filled, not created.
void FillShape(TShape& s) {
  s.Title = "Bank \"A\"\\1";
  s.Count = 12;
  s.Visible = true;
  s.Colour = clBlue;
  // The ordinals are 0 and 2, so the set is written as the mask 1 + 4 = 5.
  s.Colours = {clRed, clBlue};
  s.Created = Iso8601ToDateTime("2024-03-05T10:20:30");
  // The amount is held in ten-thousandths: 123450 is written as 12.345.
  s.Price = plat::TCurrency{123450};
  s.Ratio = 0.25;
  s.Wide = u"\u00e9t\u00e9";
  // Too large for 32 bits, so a cut on the way out or in would show.
  s.Big = 1234567890123LL;
  s.Ints = {3, 1, 4};
  s.Origin->X = -2;
  s.Origin->Y = 9;
  for (const char* n : {"cell", "probe"}) {
    // Add creates the item inside the collection and gives it back as the base type, hence the
    // cast.
    auto* p = static_cast<TPart*>(s.Parts->Add());
    p->Name = n;
    p->Weight = 1.5;
  }
  s.Tags->Add("one");
  // The comma and the quotes check that an entry stays one JSON string and is not split.
  s.Tags->Add("two, \"quoted\"");
  s.Labels->Add("x");
}

// The flags go to WriteObject in this order: hr asks for the readable layout, dsd leaves out
// properties equal to their declared default, and fe asks for the expanded form. The round trips
// below pass false for dsd, so that each value is really in the text.
std::string Json(const plat::TObject* o, bool hr = false, bool dsd = true, bool fe = false) {
  TJSONSerializer W(nullptr, false, false, 0);
  W.WriteObject(o, hr, dsd, fe);
  return W.Text();
}

}  // namespace

TEST(JSONSerializer, RecordWritesItsIDFirst) {
  ormtest::TCellRow r;
  r.SetID(5);
  r.Label = "x";
  EXPECT_EQ(ObjectToJsonText(&r), "{\"ID\":5,\"Label\":\"x\"}");
  // The readable form breaks lines with CR LF, indents with a tab and puts a blank after the
  // colon. The compact form has none of these.
  EXPECT_EQ(ObjectToJsonText(&r, true), "{\r\n\t\"ID\": 5,\r\n\t\"Label\": \"x\"\r\n}");
  EXPECT_EQ(ObjectToJsonText(nullptr), "null");
}

// Each case looks for a fragment of the text, so it fixes the form of one property and not the
// order of them all.
TEST(JSONSerializer, PropertyForms) {
  TShape s;
  FillShape(s);
  struct Case {
    const char* name;
    bool hr, dsd, fe;
    const char* contains;
    // Compared with the result of the search, so a case can also demand that a fragment is
    // missing.
    bool present;
  };
  const Case cases[] = {
      {"boolean is a literal", false, true, false, "\"Visible\":true", true},
      {"enumeration as ordinal", false, true, false, "\"Colour\":2", true},
      {"enumeration by name when expanded", false, true, true, "\"Colour\":\"clBlue\"", true},
      {"enumeration by name when readable", true, true, false, "\"Colour\": \"clBlue\"", true},
      {"set as mask", false, true, false, "\"Colours\":5", true},
      {"set by names when expanded", false, true, true, "\"Colours\":[\"clRed\",\"clBlue\"]", true},
      {"date-time ends with Z", false, true, false, "\"Created\":\"2024-03-05T10:20:30Z\"", true},
      {"currency", false, true, false, "\"Price\":12.345", true},
      {"float", false, true, false, "\"Ratio\":0.25", true},
      {"UTF-16 text", false, true, false, "\"Wide\":\"\xc3\xa9t\xc3\xa9\"", true},
      {"64-bit integer", false, true, false, "\"Big\":1234567890123", true},
      {"dynamic array", false, true, false, "\"Ints\":[3,1,4]", true},
      {"nested object", false, true, false, "\"Origin\":{\"X\":-2,\"Y\":9}", true},
      {"collection", false, true, false, "\"Parts\":[{\"Name\":\"cell\",\"Weight\":1.5},{\"Name\":\"probe\"", true},
      {"string list", false, true, false, "\"Tags\":[\"one\",\"two, \\\"quoted\\\"\"]", true},
      {"utf-8 list", false, true, false, "\"Labels\":[\"x\"]", true},
      {"escaped text", false, true, false, "\"Title\":\"Bank \\\"A\\\"\\\\1\"", true},
  };
  for (const Case& c : cases) {
    const std::string j = Json(&s, c.hr, c.dsd, c.fe);
    EXPECT_EQ(j.find(c.contains) != std::string::npos, c.present) << c.name << ": " << j;
  }
}

TEST(JSONSerializer, DefaultsNilsAndWrapping) {
  TShape s;
  s.Count = 7;  // equal to the declared default
  // Zero is written all the same, unlike Count, which vanishes when it equals its default of 7.
  s.Ratio = 0;
  EXPECT_EQ(Json(&s, false, true).find("\"Count\""), std::string::npos);
  EXPECT_NE(Json(&s, false, false).find("\"Count\":7"), std::string::npos);
  // A float is never left out.
  EXPECT_NE(Json(&s, false, true).find("\"Ratio\":0"), std::string::npos);
  // A nil object property writes nothing, not even its name.
  delete s.Origin;
  // Cleared after the delete, so that the writer meets a null and not a freed object.
  s.Origin = nullptr;
  EXPECT_EQ(Json(&s).find("Origin"), std::string::npos);
  // A nil list entry writes null.
  plat::TObjectList list(true);
  list.Add(nullptr);
  list.Add(new TPoint3);
  EXPECT_EQ(Json(&list), "[null,{\"X\":0,\"Y\":0}]");
  // FullExpand wraps the object as the value of its instance name.
  TPoint3 p;
  // The text between "TPoint3(" and the closing bracket is not fixed, so only the start and the
  // last 17 characters are compared.
  const std::string w = Json(&p, false, true, true);
  EXPECT_EQ(w.rfind("{\"TPoint3(", 0), 0u) << w;
  EXPECT_EQ(w.substr(w.size() - 17), ")\":{\"X\":0,\"Y\":0}}");
}

// Both layouts go to two independent parsers. They must find not only valid JSON but the values
// that FillShape put in.
TEST(JSONSerializer, PeersReadTheSameValues) {
  QM_REQUIRE_TOOL("jq");
  QM_REQUIRE_TOOL("/usr/bin/python3");
  TShape s;
  FillShape(s);
  for (bool hr : {false, true}) {
    const std::string j = Json(&s, hr, false, false);
    // With -e, jq also fails when the result is null or false, so exit code 0 means that a real
    // value was read.
    EXPECT_EQ(qmtest::Run("jq -e . >/dev/null", j).exitCode, 0) << j;
    // The accented text is compared inside Python, which prints just True. The output then does
    // not depend on the encoding of the console.
    const auto r = qmtest::Run(std::string(kPython) +
                                   " -c \"import json,sys; d=json.load(sys.stdin); "
                                   "print(d['Title'], d['Count'], d['Visible'], d['Colours'], d['Colour'], "
                                   "d['Created'], d['Price'], d['Big'], d['Origin']['Y'], "
                                   "[p['Name'] for p in d['Parts']], d['Tags'], d['Wide'] == '\\u00e9t\\u00e9')\"",
                               j);
    ASSERT_EQ(r.exitCode, 0) << j;
    // The readable layout writes the set and the enumeration by name, the compact one as mask 5
    // and ordinal 2.
    const std::string colours = hr ? "['clRed', 'clBlue'] clBlue" : "5 2";
    EXPECT_EQ(r.output, "Bank \"A\"\\1 12 True " + colours +
                            " 2024-03-05T10:20:30Z 12.345 1234567890123 9 ['cell', 'probe'] "
                            "['one', 'two, \"quoted\"'] True\n");
  }
}

// Equality is tested by writing the copy again and comparing the two texts, defaults included, so
// no property has to be compared by hand.
TEST(JSONSerializer, ReadGivesBackAnEqualObject) {
  TShape s;
  FillShape(s);
  for (bool hr : {false, true}) {
    std::string j = Json(&s, hr, false, false);
    TShape copy;
    // The reader must empty a list before it fills it; otherwise three tags would be left in place
    // of two.
    copy.Tags->Add("stale");
    // The pointer goes in by reference, because the reader may set it to null. Here it must still
    // point to copy afterwards.
    plat::TObject* o = &copy;
    bool valid = false;
    ReadObjectFromJSON(o, j.data(), valid);
    ASSERT_TRUE(valid) << j;
    ASSERT_EQ(o, &copy);
    EXPECT_EQ(Json(&copy, hr, false, false), Json(&s, hr, false, false));
    EXPECT_EQ(copy.Tags->Count(), 2);
    EXPECT_EQ(copy.Parts->Count(), 2);
  }
  // A record reads its ID back.
  ormtest::TCellRow r, r2;
  r.SetID(42);
  r.Label = "L";
  std::string j = ObjectToJsonText(&r);
  plat::TObject* o = &r2;
  bool valid = false;
  ReadObjectFromJSON(o, j.data(), valid);
  EXPECT_TRUE(valid);
  EXPECT_EQ(r2.ID(), 42);
  EXPECT_EQ(r2.Label, "L");
  // A many-to-many record: its ID and its Source and Dest IDs.
  ormtest::TStringCells m, m2;
  m.SetID(3);
  // Source and Dest are written as plain IDs, so no group or item object is needed at either end.
  m.SetSourceID(7);
  m.SetDestID(9);
  m.Position = 2;
  j = ObjectToJsonText(&m);
  EXPECT_EQ(j, "{\"ID\":3,\"Source\":7,\"Dest\":9,\"Position\":2}");
  o = &m2;
  ReadObjectFromJSON(o, j.data(), valid);
  EXPECT_TRUE(valid);
  EXPECT_EQ(m2.ID(), 3);
  EXPECT_EQ(m2.SourceID(), 7);
  EXPECT_EQ(m2.DestID(), 9);
}

// A failed read is not undone: what was stored before the failing property stays. In the first
// case X is 1 already when "Nope" stops the read, and Y keeps its 0.
TEST(JSONSerializer, ReadFailuresKeepWhatWasRead) {
  struct Case {
    const char* json;
    bool valid;
    int32_t x, y;
  };
  const Case cases[] = {
      {"{\"X\":1,\"Nope\":2,\"Y\":3}", false, 1, 0},  // unknown name stops the read
      {"{\"X\":\"1\",\"Y\":3}", false, 0, 0},         // a string for an integer
      {"{\"x\":4 , \"y\" : 5}", true, 4, 5},          // names ignore case, blanks allowed
      {"{\"X\":null}", false, 0, 0},                  // null only for objects
      {"{}", true, 0, 0},
      {"{\"X\":1", false, 0, 0},
      {"[1]", false, 0, 0},
  };
  for (const Case& c : cases) {
    TPoint3 p;
    plat::TObject* o = &p;
    std::string j = c.json;
    // Starts as the opposite of what is expected, so a reader that leaves the flag alone fails the
    // case.
    bool valid = !c.valid;
    ReadObjectFromJSON(o, j.data(), valid);
    EXPECT_EQ(valid, c.valid) << c.json;
    // X is compared after a good read or when a value is expected in spite of the failure. The
    // case with the missing closing brace lists 0 for X, so its X is left open.
    if (c.valid || c.x) {
      EXPECT_EQ(p.X, c.x) << c.json;
    }
    EXPECT_EQ(p.Y, c.y) << c.json;
  }
}

TEST(JSONSerializer, NullFreesTheChildAndReadingGoesOn) {
  TShape s;
  std::string j = "{\"Origin\":null,\"Title\":\"t\"}";
  plat::TObject* o = &s;
  bool valid = false;
  ReadObjectFromJSON(o, j.data(), valid);
  EXPECT_TRUE(valid);
  // The reader frees the child object and clears the property, then goes on to Title.
  EXPECT_EQ(s.Origin, nullptr);
  EXPECT_EQ(s.Title, "t");
  // A top-level null frees the instance.
  plat::TObject* p = new TPoint3;
  std::string n = "null";
  ReadObjectFromJSON(p, n.data(), valid);
  EXPECT_TRUE(valid);
  // The caller's own pointer is cleared, so it has to be tested before further use.
  EXPECT_EQ(p, nullptr);
}

// JSON does not name the class of a list item, so the caller must give it; without one the reader
// has nothing to create.
TEST(JSONSerializer, ObjectListWithItemClass) {
  std::string j = "[{\"X\":1},{\"X\":2,\"Y\":3}]";
  plat::TObjectList list(true);
  // An old item that the read has to remove: the count is 2 afterwards and not 3.
  list.Add(new TPoint3);
  plat::TObject* o = &list;
  bool valid = false;
  ReadObjectFromJSON(o, j.data(), valid, plat::ClassInfoFor<TPoint3>());
  ASSERT_TRUE(valid);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(static_cast<TPoint3*>(list.Items(1))->Y, 3);
  // Without an item class the list is only emptied.
  std::string spaced = "[ {\"X\":1} ] ";
  ReadObjectFromJSON(o, spaced.data(), valid);
  EXPECT_TRUE(valid);
  // The read counts as valid although the item in the text was not taken over. The blanks around
  // the brackets do no harm.
  EXPECT_EQ(list.Count(), 0);
  ReadObjectFromJSON(o, j.data(), valid, plat::ClassInfoFor<TPoint3>());
  // A failing item ends the read and is not added.
  std::string bad = "[{\"X\":1},{\"Z\":2}]";
  ReadObjectFromJSON(o, bad.data(), valid, plat::ClassInfoFor<TPoint3>());
  EXPECT_FALSE(valid);
  // The two items of the read before are gone, and the first item of this text stays though the
  // second one failed.
  EXPECT_EQ(list.Count(), 1);
}

// The serialiser is registered for the class and not for one writer, so both ObjectToJsonText and
// the separate writer below use it.
TEST(JSONSerializer, CustomSerializerIsUsedForWritingAndReading) {
  TJSONSerializer::RegisterCustomSerializer(
      plat::ClassInfoFor<TVersion>(),
      [](TJSONSerializer& W, const plat::TObject* v, bool, bool, bool) {
        const auto* ver = static_cast<const TVersion*>(v);
        // The writer function is responsible for the whole JSON value, its quotes included.
        W.Add('"');
        W.Add(ver->Major);
        W.Add('.');
        W.Add(ver->Minor);
        W.Add('"');
      },
      [](plat::TObject* v, char* from, bool& valid) -> char* {
        auto* ver = static_cast<TVersion*>(v);
        // sscanf gives the number of values it stored, so the read is valid only when both numbers
        // were found.
        valid = std::sscanf(from, "\"%d.%d\"", &ver->Major, &ver->Minor) == 2;
        // The function gives back where reading should continue. Here that is the end of the text,
        // which suits a value standing alone.
        return from + std::strlen(from);
      });
  TVersion v;
  v.Major = 3;
  v.Minor = 14;
  EXPECT_EQ(ObjectToJsonText(&v), "\"3.14\"");
  TVersion w;
  plat::TObject* o = &w;
  std::string j = "\"2.7\"";
  bool valid = false;
  ReadObjectFromJSON(o, j.data(), valid);
  EXPECT_TRUE(valid);
  EXPECT_EQ(w.Minor, 7);
  // As one JSON string inside another document.
  TJSONSerializer W(nullptr, false, false, 0);
  // The value is JSON already, so its quotes are escaped once more when it is wrapped. The second
  // call shows that the writer can go on afterwards.
  W.WriteObjectAsString(&v);
  W.Add(',');
  W.WriteObjectAsString(&v);
  EXPECT_EQ(W.Text(), "\"\\\"3.14\\\"\",\"\\\"3.14\\\"\"");
  // The registration above takes precedence for TVersion; the other classes are judged by what
  // they are.
  EXPECT_EQ(JSONObjectKind(plat::ClassInfoFor<TVersion>(), true), oCustom);
  EXPECT_EQ(JSONObjectKind(plat::ClassInfoFor<TShape>(), true), oPersistent);
  EXPECT_EQ(JSONObjectKind(plat::ClassInfoFor<plat::TStringList>(), true), oStrings);
  EXPECT_EQ(JSONObjectKind(plat::ClassInfoFor<plat::TObjectList>(), true), oList);
}

// Arguments are read as pairs of name and value. "b c" is no usable name and its pair is left out,
// as is a last name without a value. When no pair is left, not even the question mark is written.
TEST(JSONSerializer, UrlEncodeParameters) {
  EXPECT_EQ(UrlEncodeParameters({"a", 1, "b c", 2}), "?a=1");
  EXPECT_EQ(UrlEncodeParameters({"a", "x y", "B", 2, "c"}), "?a=" + UrlEncode(std::string("x y")) + "&B=2");
  EXPECT_EQ(UrlEncodeParameters({"a"}), "");
  TPoint3 p;
  p.X = 1;
  // The cast makes the argument an object pointer, whose value is its JSON, encoded for the URL.
  const std::string u = UrlEncodeParameters({"p", static_cast<const plat::TObject*>(&p)});
  EXPECT_EQ(u, "?p=" + UrlEncode(std::string("{\"X\":1,\"Y\":0}")));
}

TEST(JSONSerializer, RecordPublishedObjectsGoThroughTheSerialiser) {
  ormtest::TPeople a, b;
  TRawUTF8List tagsA, tagsB;
  // Both records need a list before any reading starts, since the reader fills the list it finds.
  a.Tags = &tagsA;
  b.Tags = &tagsB;
  a.Name = "n";
  tagsA.Add("red");
  tagsA.Add("green");
  const RawUTF8 json = a.GetJSONValues(true, true, soSelect);
  EXPECT_NE(json.find("\"Tags\":[\"red\",\"green\"]"), std::string::npos) << json;
  b.FillFrom(json);
  EXPECT_EQ(tagsB.Count(), 2);
  EXPECT_EQ(tagsB.Get(1), "green");
  // The binary form carries the object as JSON too.
  auto W = TFileBufferWriter::CreateInMemoryStream();
  // Added after the JSON part, so a count of 3 can only come from the binary form.
  tagsA.Add("blue");
  a.GetBinaryValues(*W);
  // The writer buffers, so the stream is complete only after the flush.
  W->Flush();
  // P points into this copy, which must live until SetBinaryValues is done.
  const std::string image = static_cast<TMemoryStream*>(W->Stream())->DataString();
  ormtest::TPeople c;
  TRawUTF8List tagsC;
  c.Tags = &tagsC;
  const uint8_t* P = reinterpret_cast<const uint8_t*>(image.data());
  ASSERT_TRUE(c.SetBinaryValues(P, P + image.size()));
  EXPECT_EQ(tagsC.Count(), 3);
  EXPECT_EQ(tagsC.Get(2), "blue");
}

TEST(JSONSerializer, FuzzedInputNeverBreaksTheReader) {
  TShape s;
  FillShape(s);
  const std::string seed = Json(&s, false, false, false);
  // One generator runs through all rounds, so the input of a round depends on the rounds before
  // it.
  std::mt19937 rng(qmtest::FuzzSeed(2401));
  for (int i = 0; i < 2000; ++i) {
    // The extra characters are those of JSON's own structure, so many mutations hit brackets,
    // separators and null and not just the text of values.
    std::string j = qmtest::Mutate(seed, rng, "{}[]\",:null");
    // Created on the heap because a top-level null makes the reader free the object, which a local
    // one would not survive.
    plat::TObject* o = new TShape;
    bool valid = false;
    ReadObjectFromJSON(o, j.data(), valid);
    // Whatever was read, the object (or the null a top-level null left) is still sound.
    if (o) (void)ObjectToJsonText(o);
    // Also right after such a null, since deleting a null pointer does nothing.
    delete o;
  }
}
