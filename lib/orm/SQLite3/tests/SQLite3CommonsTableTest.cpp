// Result tables: the grid, type detection, getters, the ID column and selections, sorting, search,
// export; the JSON result table in both layouts and its refresh; the JSON object decoder and the
// SELECT builder; the JSON scanning routines; a seeded random-mutation run over the parsers.

#include <gtest/gtest.h>

#include <pthread.h>

#include <random>
#include <string>
#include <vector>

#include "OrmTestRecords.h"
#include "lib/orm/KorDates.h"
#include "lib/orm/KorNameValue.h"
#include "lib/orm/SQLite3/SQLite3CommonsTableJSON.h"
#include "testsupport/Fuzz.h"

using namespace kor;
using namespace ormtest;

namespace {

// Called without classes, the table has nothing but the JSON values to detect its field types
// from. Tests that need declared types pass the record classes.
std::unique_ptr<TSQLTableJSON> Table(const std::string& json, const TClasses& classes = {}) {
  return std::make_unique<TSQLTableJSON>(classes, "", json);
}

// Every cell of a table, row 0 included, "<null>" for NULL.
std::vector<std::vector<std::string>> Cells(const TSQLTable& t) {
  // The row bound is inclusive because RowCount leaves out the header: three data rows give four
  // lines here. A table without fields still gives one empty line for row 0.
  std::vector<std::vector<std::string>> r;
  for (int32_t row = 0; row <= t.RowCount(); ++row) {
    r.emplace_back();
    for (int32_t f = 0; f < t.FieldCount(); ++f) {
      // Get returns null for a NULL cell, and a std::string must not be built from a null pointer.
      // The marker also keeps NULL apart from an empty text in the comparisons.
      const char* c = t.Get(row, f);
      r.back().push_back(c ? c : "<null>");
    }
  }
  return r;
}

using Grid = std::vector<std::vector<std::string>>;

// The rows are in ID order 3, 1, 2, so sorting has something to move. They mix an escaped quote,
// an exponent, both booleans and null in a text and a boolean column, with a CRLF between objects.
const char* const kPeople =
    R"([{"ID":3,"Name":"bob","Score":2.5,"Flag":true},)"
    "\r\n"
    R"({"ID":1,"Name":"Al\"ice","Score":10,"Flag":false},)"
    "\r\n"
    R"({"ID":2,"Name":null,"Score":-1e2,"Flag":null}])";

}  // namespace

// ---- parsing ------------------------------------------------------------------------------------------

TEST(SQLTableJSON, BothLayoutsGiveTheSameGrid) {
  // Booleans arrive as the texts 1 and 0, and numbers keep their spelling: -1e2 is not turned into
  // -100. Row 0 holds the names.
  const Grid want = {{"ID", "Name", "Score", "Flag"},
                     {"3", "bob", "2.5", "1"},
                     {"1", "Al\"ice", "10", "0"},
                     {"2", "<null>", "-1e2", "<null>"}};
  EXPECT_EQ(Cells(*Table(kPeople)), want);
  // The flat layout is one run of 4 names and then the cells row by row. Without a rowCount the
  // rows follow from the number of values: 16 entries less 4 names, divided by 4, give 3 rows.
  const std::string ne =
      R"({"fieldCount":4,"values":["ID","Name","Score","Flag",3,"bob",2.5,true,1,"Al\"ice",10,false,2,null,-1e2,null]})";
  EXPECT_EQ(Cells(*Table(ne)), want);
  const std::string withRows =
      R"({"fieldCount":4,"rowCount":3,"values":["ID","Name","Score","Flag",3,"bob",2.5,true,1,"Al\"ice",10,false,2,null,-1e2,null]})";
  EXPECT_EQ(Cells(*Table(withRows)), want);
}

TEST(SQLTableJSON, LayoutEdgeCases) {
  // The counts are what the table must report after parsing. Most refused texts end as 0 fields
  // and 0 rows, but the unterminated flat text keeps its one field and has 0 rows.
  struct Case {
    const char* json;
    int32_t fields, rows;
  } cases[] = {
      {R"({"fieldCount":2,"values":["a","b"]})", 2, 0},               // names only: no rows
      {R"({"FieldCount":2,"values":["a","b"]})", 0, 0},               // capital F: not this layout
      {R"({"FieldCount":0})", 0, 0},                                  // the writer's empty marker
      {"[]\n", 0, 0},                                                 // expanded empty marker
      {R"({"fieldCount":1,"rowCount":2,"values":["a",1,2,3]})", 1, 2},  // fewer announced: only those
      {R"([{"a":1,"b":2},{"x":3,"y":4}])", 2, 2},                     // later names not compared
      {R"([{"a":1,"b":2},{"a":3}])", 0, 0},                           // a property missing
      {R"([{"a":1,"b":2},{"a":3,"b":4,"c":5}])", 0, 0},               // one too many
      {"  \n[{\"a\" : \"x\" , \"b\" : 2 }]", 2, 1},                   // blanks everywhere
      {R"([{"a":"x"})", 1, 1},                                        // cut after a whole object
      {R"({"fieldCount":1,"values":["a",1,2)", 1, 0},                 // rows cannot be counted
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    auto t = Table(c.json);
    EXPECT_EQ(t->FieldCount(), c.fields) << c.json;
    EXPECT_EQ(t->RowCount(), c.rows) << c.json;
  }
}

TEST(SQLTableJSON, AnnouncingMoreRowsThanHeldFails) {
  auto t = Table(R"({"fieldCount":1,"rowCount":3,"values":["a",1,2]})");
  // The announced grid stays, the cells not reached are NULL.
  ASSERT_EQ(t->RowCount(), 3);
  EXPECT_STREQ(t->Get(2, 0), "2");
  // Row 3 lies inside the announced grid, so its empty cell reads as null. A row past the grid
  // would give an empty text instead.
  EXPECT_EQ(t->Get(3, 0), nullptr);
}

TEST(SQLTableJSON, StringsAreUnescapedInPlace) {
  auto t = Table(R"([{"s":"a\\b\/c\n\t\u00e9\u20ac\"q"}])");
  EXPECT_EQ(t->GetU(1, 0), "a\\b/c\n\t\xC3\xA9\xE2\x82\xAC\"q");
}

TEST(SQLTableJSON, BufferFormReadsNothingPastItsLength) {
  // The buffer is a heap block of exactly the text, so AddressSanitizer sees any byte read past it.
  const std::string texts[] = {kPeople, R"({"fieldCount":1,"values":["a",1,2]})", R"([{"a":12)", R"([{"a":"x)",
                               R"({"fieldCount":1,"values":["a",12)", "[{\"a\":1}]"};
  for (const std::string& s : texts) {
    std::unique_ptr<char[]> buf(new char[s.size()]);
    // No terminating zero is copied, so a scan that waits for one leaves the block. The cut texts
    // end inside a number, inside a string or without closing brackets, where such a scan is most
    // likely.
    std::memcpy(buf.get(), s.data(), s.size());
    TSQLTableJSON t({}, "", buf.get(), s.size());
    (void)t.RowCount();
  }
  // The loop above checks no results. This part proves that the bounded form also reads the right
  // cells, unescaped quote included.
  std::unique_ptr<char[]> buf(new char[std::strlen(kPeople)]);
  std::memcpy(buf.get(), kPeople, std::strlen(kPeople));
  TSQLTableJSON t({}, "", buf.get(), std::strlen(kPeople));
  EXPECT_EQ(t.RowCount(), 3);
  EXPECT_STREQ(t.Get(2, 1), "Al\"ice");
}

// A refresh has to carry over what the user did to the table: the hidden ID column, the sort and
// the current row. The test also covers the two cases where nothing may change, an identical text
// and a text that does not parse.
TEST(SQLTableJSON, UpdateFrom) {
  auto t = Table(kPeople);
  ASSERT_TRUE(t->IDColumnHide());
  // Hiding the ID column took it out of the field list, so Name has moved from index 1 to index 0.
  t->SortFields(0, true);  // by Name
  bool refreshed = false;
  EXPECT_TRUE(t->UpdateFrom(kPeople, refreshed));
  EXPECT_FALSE(refreshed);  // the same text: nothing done
  const std::string newer = R"([{"ID":7,"Name":"zed"},{"ID":8,"Name":"amy"}])";
  // Row 1 is zed's place in the new text, before the sort is applied again. amy then sorts first,
  // zed moves to row 2, and current must end as 2.
  int32_t current = 1;  // zed
  EXPECT_TRUE(t->UpdateFrom(newer, refreshed, &current));
  EXPECT_TRUE(refreshed);
  // ID still hidden, sort applied again, the current row followed zed.
  ASSERT_EQ(t->FieldCount(), 1);
  EXPECT_STREQ(t->Get(1, 0), "amy");
  EXPECT_EQ(t->IDColumnHiddenValue(1), 8);
  EXPECT_EQ(current, 2);
  // Cleared by hand because the call before left it true. The check below therefore shows that
  // UpdateFrom did not set it.
  refreshed = false;
  EXPECT_TRUE(t->UpdateFrom(newer, refreshed));
  EXPECT_FALSE(refreshed);
  // A changed text that does not parse: False, and the previous grid is still readable.
  EXPECT_FALSE(t->UpdateFrom(R"([{"ID":9,"Name":"x"},{"ID":10}])", refreshed));
  ASSERT_EQ(t->RowCount(), 2);
  EXPECT_STREQ(t->Get(2, 0), "zed");
  // The hidden IDs have to survive the failed update together with the cells: zed in row 2 still
  // answers 7, not 9 or 10 from the refused text.
  EXPECT_EQ(t->IDColumnHiddenValue(2), 7);
  // ... and a good text after it still refreshes.
  EXPECT_TRUE(t->UpdateFrom(R"([{"ID":4,"Name":"kim"}])", refreshed));
  EXPECT_STREQ(t->Get(1, 0), "kim");
}

// ---- fields, types and getters --------------------------------------------------------------------

TEST(SQLTable, FieldLookupAndCells) {
  // Lookup ignores case, and ID and RowID name the same column. IDX stands next to it to show that
  // an ID name has to match as a whole and not as a prefix.
  auto t = Table(R"([{"RowID":1,"IDX":5,"Name":"a"}])");
  EXPECT_EQ(t->FieldIndex("rowid"), 0);
  EXPECT_EQ(t->FieldIndex("Id"), 0);
  EXPECT_EQ(t->FieldIndex("IDX"), 1);
  EXPECT_EQ(t->FieldIndex("nAme"), 2);
  EXPECT_EQ(t->FieldIndex("none"), -1);
  EXPECT_EQ(t->FieldIndex(static_cast<const char*>(nullptr)), -1);
  auto u = Table(R"([{"IDX":5}])");
  EXPECT_EQ(u->FieldIndex("ID"), -1);  // IDX is not an ID name
  // Out of range: an empty text, not null; NULL cells: null.
  auto n = Table(R"([{"a":null}])");
  ASSERT_NE(n->Get(2, 0), nullptr);
  EXPECT_STREQ(n->Get(2, 0), "");
  EXPECT_STREQ(n->Get(1, 5), "");
  EXPECT_EQ(n->Get(1, 0), nullptr);
  EXPECT_EQ(n->FieldValue("a", 1), nullptr);
  // FieldValue gives null for a row past the end as well as for a NULL cell, whereas Get gives an
  // empty text for such a row. Callers of the two must test differently.
  EXPECT_EQ(n->FieldValue("a", 2), nullptr);
}

TEST(SQLTable, TypeDetectionFromValues) {
  // Quoted and bare numbers differ: a quoted "12" followed by "a" makes s a text column. Whole
  // numbers give sftInteger in the ID column but sftCurrency in n. Column d stays a date although
  // its second row holds x, and z, with nothing but nulls, stays unknown.
  auto t = Table(R"([{"ID":1,"s":"12","n":12,"f":1.5,"d":"2024-01-02T03:04:05","t":"x","z":null},)"
                 R"({"ID":2,"s":"a","n":3,"f":2,"d":"x","t":"y","z":null}])");
  const TSQLFieldType want[] = {sftInteger, sftUTF8Text, sftCurrency, sftFloat, sftDateTime, sftUTF8Text, sftUnknown};
  for (int32_t f = 0; f < 7; ++f) EXPECT_EQ(t->FieldType(f), want[f]) << f;
  EXPECT_EQ(t->FieldType(7), sftUnknown);
  EXPECT_EQ(t->FieldType(-1), sftUnknown);
}

TEST(SQLTable, TypeDetectionFromClasses) {
  auto t = Table(R"([{"ID":1,"State":1,"BatteryName":"b","EndTime":"2024-01-01","Other":"3"}])", {plat::ClassInfoFor<TCycleRecord>()});
  // FieldType also hands back the enumeration's type information through this pointer, which a
  // caller needs to turn the stored number into a name.
  const plat::TTypeInfo* e = nullptr;
  EXPECT_EQ(t->FieldType(1, &e), sftEnumerate);
  EXPECT_EQ(e, plat::TypeInfoOf<TChargeCycleState>());
  EXPECT_EQ(t->FieldType(2), sftUTF8Text);
  EXPECT_EQ(t->FieldType(3), sftDateTime);
  EXPECT_EQ(t->FieldType(4), sftUTF8Text);  // not a field: from the value, a JSON string
  EXPECT_EQ(t->FieldTable(1), plat::ClassInfoFor<TCycleRecord>());
  EXPECT_EQ(t->FieldTable(4), nullptr);
  // Several classes: "Class.field" picks the class by its class name.
  auto m = Table(R"([{"TAlarmRecord.Value":1.5,"TCycleRecord.State":2,"AlarmType":"x"}])",
                 {plat::ClassInfoFor<TCycleRecord>(), plat::ClassInfoFor<TAlarmRecord>()});
  EXPECT_EQ(m->FieldType(0), sftFloat);
  // TAlarmRecord is second in the class list, so the prefix decides here and not the order of the
  // classes.
  EXPECT_EQ(m->FieldTable(0), plat::ClassInfoFor<TAlarmRecord>());
  EXPECT_EQ(m->FieldType(1), sftEnumerate);
  // AlarmType has no prefix and is still found in the second class, so an unqualified name is
  // looked up beyond the first one.
  EXPECT_EQ(m->FieldTable(2), plat::ClassInfoFor<TAlarmRecord>());
}

TEST(SQLTable, Getters) {
  auto t = Table(R"([{"a":"Caf\u00e9","b":" 42","c":"2024-03-04T05:06:07","d":"X'414243'","e":"\ufff0QUJD","f":"HelloWorld"}])");
  // The cell holds é as two UTF-8 bytes, while the WinAnsi form has the single byte E9, hence the
  // length 4. LengthW below also gives 4, counting UTF-16 units and not the 5 bytes stored.
  EXPECT_EQ(t->GetA(1, 0), WinAnsiString("Caf\xE9", 4));
  EXPECT_EQ(t->GetString(1, 0), u"Café");
  EXPECT_EQ(t->GetS(1, 0), std::string("Caf\xE9"));
  EXPECT_EQ(t->LengthW(1, 0), 4);
  char16_t buf[8];
  // The limit counts characters without the terminator: two units are copied and a zero follows
  // them. buf is not initialised, so the comparison on the next line depends on that zero being
  // written.
  EXPECT_EQ(t->GetWP(1, 0, buf, 2), 2);
  EXPECT_EQ(std::u16string(buf), u"Ca");
  EXPECT_EQ(t->GetAsInteger(1, 1), 42);
  // The value counts days from 1899-12-30: 2024-03-04 is day 45355, and 05:06:07 is 18367 of 86400
  // seconds, or 0.212581. The tolerance of 1e-6 day is a little under a tenth of a second.
  EXPECT_NEAR(t->GetDateTime(1, 2).value, 45355.2125810185, 1e-6);
  // Hex 414243 in the X'' form and Base64 QUJD behind the U+FFF0 marker are two spellings of the
  // same three bytes.
  EXPECT_EQ(t->GetBlob(1, 3), "ABC");
  EXPECT_EQ(t->GetBlob(1, 4), "ABC");
  EXPECT_EQ(t->GetBytes(1, 3), (std::vector<uint8_t>{'A', 'B', 'C'}));
  EXPECT_EQ(t->GetCaption(1, 5), u"Hello world");
  std::vector<RawUTF8> texts;
  // The first argument is a field index, not a row: the result holds column 1 of each data row,
  // without the header and with the leading blank kept.
  t->GetRowValues(1, texts);
  EXPECT_EQ(texts, std::vector<RawUTF8>{" 42"});
}

TEST(SQLTable, TypedAndDisplayValues) {
  // A TimeLog is stored as an integer, so the test encodes the date at run time and puts the
  // number into the JSON, as a real result would hold it.
  const int64_t logged = Iso8601TextToTimeLog("2024-01-02T03:04:05");
  const std::string json = R"([{"ID":1,"Probe":2,"Logged":)" + std::to_string(logged) +
                           R"(,"Flag":1,"Money":"12.5","Dbl":"x","Stamp":"2024-01-02","Blob":"X'00'","Utf8":"t"}])";
  auto t = Table(json, {plat::ClassInfoFor<TAllKinds>()});
  // used is the field type GetVariant reports, vtype the kind of variant it fills, and display the
  // text of ExpandAsString. They can disagree: Dbl stays sftFloat but yields a string variant when
  // its text is no number, and Flag is a boolean variant displayed as 1.
  struct Case {
    const char* field;
    uint16_t vtype;
    std::u16string display;
    TSQLFieldType used;
  } cases[] = {
      {"Probe", plat::varUString, u"Temperature", sftEnumerate},
      {"Logged", plat::varDate, u"2024-01-02 03:04:05", sftTimeLog},
      {"Flag", plat::varBoolean, u"1", sftBoolean},
      {"Money", plat::varCurrency, u"12.5", sftCurrency},
      {"Dbl", plat::varUString, u"x", sftFloat},  // not a number: the text
      {"Stamp", plat::varDate, u"2024-01-02", sftDateTime},
      {"Blob", plat::varUString, u"???", sftBlob},
      {"Utf8", plat::varUString, u"t", sftUTF8Text},
  };
  for (const Case& c : cases) {
    const int32_t f = t->FieldIndex(c.field);
    // Stops here for an unknown name, since f would be -1 and the calls below would test the wrong
    // thing.
    ASSERT_GE(f, 0) << c.field;
    plat::TVariant v;
    EXPECT_EQ(t->GetVariant(1, f, v), c.used) << c.field;
    EXPECT_EQ(v.VType, c.vtype) << c.field;
    std::u16string text;
    t->ExpandAsString(1, f, nullptr, text);
    EXPECT_EQ(text, c.display) << c.field;
  }
  plat::TVariant money;
  t->GetVariant(1, t->FieldIndex("Money"), money);
  // A currency variant holds the amount as an integer scaled by 10000, so 12.5 becomes 125000.
  EXPECT_EQ(money.i, 125000);
  EXPECT_EQ(t->GetTimeLog(1, t->FieldIndex("Logged"), true, ' '), "2024-01-02 03:04:05");
  std::u16string head;
  // Row 0 holds names, not values, so the type is unknown even though the Utf8 column itself is
  // typed as text.
  EXPECT_EQ(t->ExpandAsString(0, t->FieldIndex("Utf8"), nullptr, head), sftUnknown);
  EXPECT_EQ(head, u"Utf8");
}

TEST(SQLTable, BlobTexts) {
  // bytes is a std::string because a result may contain a zero byte. The first case passes the
  // length 2, as the literal would otherwise end at its leading zero.
  struct Case {
    const char* cell;
    std::string bytes;
  } cases[] = {
      {"X'00FF'", std::string("\0\xFF", 2)},
      {"x'41'", "A"},
      {"X'4G'", "X'4G'"},  // invalid hex: its own bytes
      {"\xEF\xBF\xB0QUI=", "AB"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BlobToTSQLRawBlob(c.cell), c.bytes) << c.cell;
  EXPECT_EQ(BlobToTSQLRawBlob(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(BinToSQLHex(std::string("\x01\xAB", 2)), "X'01AB'");
  // Empty data gives an empty text and not X''.
  EXPECT_EQ(BinToSQLHex(std::string()), "");
}

// ---- ID column and selections -----------------------------------------------------------------------

TEST(SQLTable, IDColumnAndSelections) {
  auto t = Table(R"([{"N":"a","ID":10},{"N":"b","ID":20},{"N":"c","ID":30},{"N":"d","ID":40}])");
  EXPECT_EQ(t->RowFromID(30), 3);
  EXPECT_EQ(t->RowFromID(99), 4);  // unknown: the row count
  EXPECT_EQ(t->RowFromID(0), 4);
  ASSERT_TRUE(t->IDColumnHide());
  // The column has already left the field list, so a second call finds none to hide.
  EXPECT_FALSE(t->IDColumnHide());
  EXPECT_EQ(t->FieldCount(), 1);
  EXPECT_EQ(t->IDColumnHiddenValue(2), 20);
  EXPECT_EQ(t->IDColumnHiddenValue(5), 0);
  // Row 4 is a real match here, yet the unknown 99 gave the same number above. A caller who must
  // tell the two apart has to compare the ID of that row.
  EXPECT_EQ(t->RowFromID(40), 4);
  // One bit stands for each data row, and bit 0 is row 1. ID 20 is in row 2 and sets bit 1, ID 40
  // is in row 4 and sets bit 3, which makes 0b1010. The repeated 20 adds nothing.
  uint32_t bits[1] = {0};
  // As many IDs as rows: still only the rows named (one ID repeats, one names no row).
  std::vector<int32_t> ids = {40, 20, 20, 99};
  t->IDArrayToBits(bits, ids);
  EXPECT_EQ(bits[0], 0b1010u);
  EXPECT_EQ(ids, (std::vector<int32_t>{20, 20, 40, 99}));  // sorted in place
  std::vector<int32_t> back;
  t->IDArrayFromBits(bits, back);
  EXPECT_EQ(back, (std::vector<int32_t>{20, 40}));
  // The marked rows b and d move to the top, and both groups keep their own order: b, d, a, c. The
  // bits are rewritten to the new places, so 0b1010 becomes 0b11, and the hidden IDs move along
  // with their rows.
  t->SortBitsFirst(bits);
  EXPECT_EQ(bits[0], 0b11u);
  std::vector<RawUTF8> order;
  t->GetRowValues(0, order);
  EXPECT_EQ(order, (std::vector<RawUTF8>{"b", "d", "a", "c"}));
  std::vector<int32_t> all;
  t->IDColumnHiddenValues(all);
  EXPECT_EQ(all, (std::vector<int32_t>{20, 40, 10, 30}));
  // Deleting row 1 drops b and its ID 20 together. If the hidden IDs were not shifted as well, row
  // 1 would show d with the wrong ID.
  t->DeleteRow(1);
  EXPECT_EQ(t->RowCount(), 3);
  EXPECT_STREQ(t->Get(1, 0), "d");
  EXPECT_EQ(t->IDColumnHiddenValue(1), 40);
  t->DeleteColumnValues(0);
  EXPECT_STREQ(t->Get(1, 0), "");
}

TEST(SQLTable, WithoutIDColumn) {
  auto t = Table(R"([{"a":1},{"a":2}])");
  EXPECT_FALSE(t->IDColumnHide());
  EXPECT_EQ(t->IDColumnHiddenValue(1), 0);
  std::vector<int32_t> ids = {5};
  // Without an ID column the bits cannot be translated, so the array is left as it was and a null
  // bit pointer does no harm. IDColumnHiddenValues below differs: it empties the array.
  t->IDArrayFromBits(nullptr, ids);
  EXPECT_EQ(ids, std::vector<int32_t>{5});
  t->IDColumnHiddenValues(ids);
  EXPECT_TRUE(ids.empty());
}

// ---- sorting ----------------------------------------------------------------------------------------

TEST(SQLTable, SortTiesByIDBothWays) {
  // Three rows share the value 1, so the ID decides among them. Descending order reverses the
  // tie-break too, which makes 4, 3, 1, 2 the exact reverse of 2, 1, 3, 4.
  auto t = Table(R"([{"ID":3,"v":1},{"ID":1,"v":1},{"ID":2,"v":0},{"ID":4,"v":1}])");
  std::vector<int32_t> ids;
  t->SortFields(1, true);
  t->GetRowValues(0, ids);
  EXPECT_EQ(ids, (std::vector<int32_t>{2, 1, 3, 4}));
  t->SortFields(1, false);
  t->GetRowValues(0, ids);
  EXPECT_EQ(ids, (std::vector<int32_t>{4, 3, 1, 2}));
  EXPECT_EQ(t->SortParams().FieldIndex, 1);
  EXPECT_FALSE(t->SortParams().Asc);
}

TEST(SQLTable, SortBooleansNullLast) {
  auto t = Table(R"([{"ID":1,"b":null},{"ID":2,"b":true},{"ID":3,"b":false}])", {});
  // The comparison type is passed in rather than left to detection from the values. False then
  // comes before true, and the NULL row goes last.
  t->SortFields(1, true, nullptr, sftBoolean);
  std::vector<int32_t> ids;
  t->GetRowValues(0, ids);
  EXPECT_EQ(ids, (std::vector<int32_t>{3, 2, 1}));
}

TEST(SQLTable, SortBlobDoesNothing) {
  auto t = Table(R"([{"ID":2,"b":"X'01'"},{"ID":1,"b":"X'00'"}])");
  EXPECT_EQ(t->FieldType(1), sftBlob);
  t->SortFields(1);
  // A blob has no comparer, so the call neither moves rows nor records a sort. Row 1 keeps ID 2,
  // where a sort by ID or by content would have brought ID 1 up.
  EXPECT_EQ(t->SortParams().FieldCount, 0);
  EXPECT_STREQ(t->Get(1, 0), "2");
  EXPECT_EQ(t->SortCompare(1), nullptr);
}

TEST(SQLTable, SortLargeTableOfEqualValues) {
  // 200,000 equal values in descending ID order: the ID tie-break alone orders them.
  std::string json = "[";
  const int n = 200000;
  for (int i = n; i >= 1; --i) json += "{\"ID\":" + std::to_string(i) + ",\"v\":7},";
  // Overwrites the comma after the last object with the closing bracket, so the loop above needs
  // no special case for it.
  json.back() = ']';
  auto t = Table(json);
  ASSERT_EQ(t->RowCount(), n);
  t->SortFields(1, true);
  // After the sort row r must hold ID r. Checking one row in 997 still looks at about 200 places
  // spread over the table.
  for (int r = 1; r <= n; r += 997) ASSERT_EQ(t->GetAsInteger(r, 0), r);
}

namespace {

// IDs arranged so that a middle-pivot quick sort ordering them always leaves all but one row on the
// left of the pivot: McIlroy's adversary, run against that partition scheme, freezes each value as
// the largest still free only when a comparison needs it.
std::vector<int32_t> AdversarialIDs(int32_t n) {
  // Marks an item whose value is not decided yet. Being -1 it compares below any decided value, as
  // those lie between 0 and n - 1.
  const int32_t gas = -1;
  std::vector<int32_t> val(static_cast<size_t>(n), gas), a(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) a[static_cast<size_t>(i)] = i;
  int32_t solid = 0, candidate = -1;
  // Hands out n - 1, then n - 2 and so on, so a newly frozen item is larger than the undecided
  // ones and smaller than those frozen before it.
  auto freeze = [&](int32_t x) { val[static_cast<size_t>(x)] = n - 1 - solid++; };
  // Arguments are item numbers, not values. When both are undecided one gets frozen: x if it is
  // the candidate, otherwise y. The candidate is the undecided item met last, which is likely to
  // be the pivot. Comparing an undecided pivot with itself freezes it and gives 0, which stops the
  // scan.
  auto cmp = [&](int32_t x, int32_t y) {
    if (val[x] == gas && val[y] == gas) freeze(x == candidate ? x : y);
    if (val[x] == gas)
      candidate = x;
    else if (val[y] == gas)
      candidate = y;
    return (val[x] > val[y]) - (val[x] < val[y]);
  };
  // Ranges wait in a list instead of on the call stack, because the order being built would drive
  // a recursive version very deep. Both ends of a range are inclusive.
  std::vector<std::pair<int32_t, int32_t>> todo = {{0, n - 1}};
  while (!todo.empty()) {
    auto [L, R] = todo.back();
    todo.pop_back();
    while (L < R) {
      // The partition steps have to stay in line with those of the sort under test. A different
      // pivot choice or swap order would yield IDs that are no longer the bad case for it.
      int32_t I = L, J = R, P = (L + R) >> 1;
      do {
        // Read again on each pass, because a swap can move the pivot item. That is also why P is
        // moved along with it after the swap.
        const int32_t pv = a[P];
        while (cmp(a[I], pv) < 0) ++I;
        while (cmp(a[J], pv) > 0) --J;
        if (I <= J) {
          if (I != J) {
            std::swap(a[I], a[J]);
            if (P == I)
              P = J;
            else if (P == J)
              P = I;
          }
          ++I;
          --J;
        }
      } while (I <= J);
      if (L < J) todo.push_back({L, J});
      L = I;
    }
  }
  // Items that were never frozen get the numbers left over, so the result is a permutation of 0 to
  // n - 1 without repeats.
  for (int32_t& v : val)
    if (v == gas) v = n - 1 - solid++;
  std::vector<int32_t> ids;
  // Shifted by one because the IDs run from 1 to n. After sorting, row r must therefore hold ID r,
  // which the test checks.
  for (int32_t v : val) ids.push_back(v + 1);
  return ids;
}

// Carries the table through the single void pointer a thread start routine takes. Run sorts by
// field 1 and reports nothing back: the test inspects the table after the join.
struct SortOnSmallStack {
  TSQLTable* table;
  static void* Run(void* self) {
    static_cast<SortOnSmallStack*>(self)->table->SortFields(1, true);
    return nullptr;
  }
};

}  // namespace

TEST(SQLTable, SortDepthStaysSmallOnAdversarialOrder) {
  // Equal values: the ID tie-break orders the rows, and these IDs make every partition lopsided.
  // Recursing into the larger part would go thousands of calls deep and overflow this thread's
  // 256 KB stack; recursing into the smaller part stays a dozen calls deep.
  const int32_t n = 4000;
  std::string json = "[";
  for (int32_t id : AdversarialIDs(n)) json += "{\"ID\":" + std::to_string(id) + ",\"v\":1},";
  json.back() = ']';
  auto t = Table(json);
  ASSERT_EQ(t->RowCount(), n);
  SortOnSmallStack job{t.get()};
  // POSIX threads are used because std::thread offers no way to set a stack size.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, &SortOnSmallStack::Run, &job), 0);
  // job lives in this function's frame and the thread works on its table, so the join has to come
  // before the rows are read and before the function returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  for (int32_t r = 1; r <= n; ++r) ASSERT_EQ(t->GetAsInteger(r, 0), r);
}

TEST(SQLTable, ComparerTable) {
  // sign is the expected direction only, since a comparer may return any positive or negative
  // number. Among the cases, 4294967295 must not wrap to a negative ID, and 1.00009 as currency
  // must not round up to 1.0001, which would give 0. For booleans an empty text counts as false,
  // and 2 is as true as 1.
  struct Case {
    TSQLFieldType type;
    const char *a, *b;
    int sign;
  } cases[] = {
      {sftInteger, "-5", "3", -1},
      {sftInteger, "9223372036854775807", "1", 1},
      {sftEnumerate, "2", "10", -1},
      {sftID, "4294967295", "1", 1},
      {sftRecord, "65", "2", -1},  // table 1 before table 2, whatever the ID
      {sftFloat, "1e3", "999.5", 1},
      {sftFloat, "abc", "ABC", 0},
      {sftDateTime, "2024-01-02", "2023-12-31T23:59:59", 1},
      {sftCurrency, "1.0001", "1.00009", 1},
      {sftUTF8Text, "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", 0},
      {sftBoolean, "0", "", 0},
      {sftBoolean, "2", "1", 0},
  };
  for (const Case& c : cases) {
    const int r = SQLFieldTypeComp[c.type](c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << int(c.type) << " " << c.a << " " << c.b;
  }
  // These types have no order, so their entry is null and a caller has to check it before calling.
  for (TSQLFieldType t : {sftUnknown, sftBlob, sftBlobDynArray, sftMany}) EXPECT_EQ(SQLFieldTypeComp[t], nullptr);
}

// ---- searching ----------------------------------------------------------------------------------------

TEST(SQLTable, SearchValue) {
  auto t = Table(R"([{"ID":1,"a":"hello world","b":"Robert"},{"ID":2,"a":"Caf\u00e9 noir","b":"x"},)"
                 R"({"ID":3,"a":"x","b":"Rupert"}])");
  EXPECT_EQ(t->SearchValue("WORLD", 1, 1), 1);
  // The second argument is the row to start from, and the search does not wrap round: the match in
  // row 1 is out of reach from row 2. 0 means not found, as data rows start at 1.
  EXPECT_EQ(t->SearchValue("WORLD", 2, 1), 0);
  EXPECT_EQ(t->SearchValue("CAFE", 1, 1), 2);          // accents folded
  // The leading % asks for a sound match. Robert in row 1 sounds like RUBERT too, so the search
  // starts at row 2 to make Rupert in row 3 the answer.
  EXPECT_EQ(t->SearchValue("%RUBERT", 2, 2), 3);       // sound-alike, English
  EXPECT_EQ(t->SearchValue("CAFÉ", 1, 1, nullptr, TKorSoundExPronunciation::sndxNone, true), 2);
  EXPECT_EQ(t->SearchValue(nullptr, 1, 1), 0);
  EXPECT_EQ(t->SearchValue("X", 0, 1), 0);
  EXPECT_EQ(t->SearchValue("X", 1, 9), 0);
  // This form searches across the columns, row by row, and writes the column it found. Starting
  // from -1 shows that the call really sets it.
  int32_t field = -1;
  EXPECT_EQ(t->SearchValue("X", 1, &field), 2);  // row 2 (column b) before row 3 (column a)
  EXPECT_EQ(field, 2);
  EXPECT_EQ(t->SearchFieldEquals("CAFÉ NOIR", 1), 2);
  // The whole cell has to match, with case and accents folded. A mere beginning such as caf is not
  // enough.
  EXPECT_EQ(t->SearchFieldEquals("caf", 1), 0);
}

TEST(SQLTable, SearchEnumerationByCaption) {
  auto t = Table(R"([{"ID":1,"State":0},{"ID":2,"State":1},{"ID":3,"State":2}])", {plat::ClassInfoFor<TCycleRecord>()});
  // The cells hold the numbers 0, 1 and 2, so the needle can only match through the caption of the
  // enumeration value: RECHARGING belongs to 1, which stands in row 2.
  EXPECT_EQ(t->SearchValue("RECHARGING", 1, 1), 2);
  EXPECT_EQ(t->SearchValue("ENDED", 1, 1), 3);
  EXPECT_EQ(t->SearchValue("NOPE", 1, 1), 0);
}

// ---- width means ----------------------------------------------------------------------------------

TEST(SQLTable, WidthMeans) {
  auto t = Table(R"([{"ID":1,"t":"abcd\nxxxxxxxx","u":"\u00e9\u00e9"},{"ID":2,"t":"ab","u":""}])");
  EXPECT_EQ(t->FieldLengthMean(0), 8);  // integers count 8
  EXPECT_EQ(t->FieldLengthMean(1), 3);  // first lines: 4 and 2
  EXPECT_EQ(t->FieldLengthMean(2), 1);  // 2 and 0 units: 1
  EXPECT_EQ(t->FieldLengthMeanSum(), 12);
  // The maximum counts the whole cell, line break included: 4 + 1 + 8 = 13. The mean above stops
  // at the first line.
  EXPECT_EQ(t->FieldLengthMax(1), 13);
  EXPECT_EQ(t->FieldLengthMax(9), 0);
  // With the last argument true the result does not fall below 1, even for a field that does not
  // exist.
  EXPECT_EQ(t->FieldLengthMax(9, true), 1);
  t->FieldLengthMeanIncrease(1, 2);
  EXPECT_EQ(t->FieldLengthMeanSum(), 14);
  // A width of 0 is raised to 1, and the sum follows the new values: 1 + 5 + 6 = 12.
  t->SetFieldLengthMean({0, 5, 6});
  EXPECT_EQ(t->FieldLengthMean(0), 1);
  EXPECT_EQ(t->FieldLengthMeanSum(), 12);
  auto e = Table(R"({"fieldCount":2,"values":["abc","de"]})");
  EXPECT_EQ(e->FieldLengthMean(0), 3);  // no rows: the header texts
}

// ---- export ---------------------------------------------------------------------------------------

TEST(SQLTable, JSONExport) {
  auto t = Table(R"([{"ID":1,"s":"a\"b","n":null},{"ID":2,"s":"12","n":3.5}])");
  // A text that reads as a number is written as one.
  EXPECT_EQ(t->GetJSONValues(true), "[{\"ID\":1,\"s\":\"a\\\"b\",\"n\":null},\r\n{\"ID\":2,\"s\":12,\"n\":3.5}]\n");
  EXPECT_EQ(t->GetJSONValues(false),
            "{\"fieldCount\":3,\"rowCount\":2,\"values\":[\"ID\",\"s\",\"n\",1,\"a\\\"b\",null,2,12,3.5]}\n");
  TRawByteStringStream one;
  // The last two arguments are the first and the last row, both included, so 2, 2 exports just the
  // second row.
  t->GetJSONValues(one, true, 2, 2);
  EXPECT_EQ(one.DataString(), "[{\"ID\":2,\"s\":12,\"n\":3.5}]\n");
  auto e = Table(R"({"fieldCount":1,"values":["a"]})");
  EXPECT_EQ(e->GetJSONValues(true), "[]\n");
  EXPECT_EQ(e->GetJSONValues(false), "{\"FieldCount\":0}");
  // The exported text reads back into the same grid.
  for (bool expand : {true, false}) EXPECT_EQ(Cells(*Table(t->GetJSONValues(expand))), Cells(*t));
}

TEST(SQLTable, CSVExport) {
  auto t = Table(R"([{"ID":1,"s":"say \"hi\", ok","n":null},{"ID":2,"s":"x","n":3}])");
  TRawByteStringStream csv;
  t->GetCSVValues(csv, false, ',', true);
  // Quotes inside a text are doubled, numbers stay bare and NULL leaves the field empty. The three
  // leading bytes are the UTF-8 byte order mark, requested by the last argument.
  EXPECT_EQ(csv.DataString(), "\xEF\xBB\xBF\"ID\",\"s\",\"n\"\r\n1,\"say \"\"hi\"\", ok\",\r\n2,\"x\",3\r\n");
  TRawByteStringStream tab;
  t->GetCSVValues(tab, true);
  // The tab form puts no quotes around texts and does not double those inside them.
  EXPECT_EQ(tab.DataString(), "ID\ts\tn\r\n1\tsay \"hi\", ok\t\r\n2\tx\t3\r\n");
  // A number text followed by a line break still stays one field.
  auto u = Table(R"([{"a":"12\n","b":"1"}])");
  TRawByteStringStream nl;
  u->GetCSVValues(nl, false);
  EXPECT_EQ(nl.DataString(), "\"a\",\"b\"\r\n\"12\n\",1\r\n");
}

// ---- decoder and builders -------------------------------------------------------------------------

TEST(JSONObjectDecoder, RowIDReplacesTheObjectsID) {
  TJSONObjectDecoder d;
  // The row ID 7 takes the place of the 5 in the object instead of adding a second ID, so two
  // fields remain. The :( and ): around the values below mark inlined parameters.
  d.Decode(RawUTF8(R"({"ID":5,"Name":"x"})"), nullptr, pInlined, 7, true, plat::ClassInfoFor<TPeople>());
  ASSERT_EQ(d.FieldCount, 2);
  EXPECT_EQ(d.FieldNames[0], "ID");
  EXPECT_EQ(d.FieldNames[1], "Name");
  EXPECT_EQ(d.FieldValues[0], "7");
  EXPECT_EQ(d.FieldValues[1], "'x'");
  EXPECT_EQ(d.EncodeAsSQL(false), " (ID,Name) VALUES (:(7):,:('x'):)");
  EXPECT_EQ(d.EncodeAsSQL(true), "ID=:(7):,Name=:('x'):");
  EXPECT_EQ(d.EncodeAsSQLPrepared("People", false), "insert into People (ID,Name) VALUES (?,?)");
  // The prepared update has one placeholder more than there are fields: the last one is for the ID
  // in the where clause.
  EXPECT_EQ(d.EncodeAsSQLPrepared("People", true), "update People set ID=?,Name=? where ID=?");
  EXPECT_TRUE(d.SameFieldNames({"id", "NAME"}));
  EXPECT_FALSE(d.SameFieldNames({"id"}));
}

TEST(JSONObjectDecoder, ValueForms) {
  const TSQLRecordClass people = plat::ClassInfoFor<TPeople>(), kinds = plat::ClassInfoFor<TAllKinds>();
  // The literals are split after \xB1 because a hex escape takes in as many hex digits as follow,
  // and the 2024 of the date would become part of it. U+FFF0 introduces Base64, so QUI= stands for
  // the bytes AB, or X'4142' in the quoted form.
  struct Case {
    TSQLRecordClass cls;
    const char* json;
    TJSONObjectDecoderParams params;
    const char* value;
    bool null;
  } cases[] = {
      {people, R"({"Name":"O'Neil"})", pQuoted, "'O''Neil'", false},
      {people, R"({"Name":"O'Neil"})", pInlined, "'O''Neil'", false},
      {people, R"({"Name":"O'Neil"})", pNonQuoted, "O'Neil", false},
      {people, R"({"Name":null})", pInlined, "null", true},
      {people, R"({"Name":NULL})", pInlined, "null", true},
      {people, R"({"Name":Null })", pInlined, "null", true},
      {people, R"({"Name":true})", pInlined, "1", false},
      {people, R"({"Name":-1.5e3})", pInlined, "-1.5e3", false},
      {people, R"({"Name":[1,"a'b"]})", pInlined, "'[1,\"a''b\"]'", false},
      // The binary and date markers in a blob and a date column.
      {kinds, "{\"Blob\":\"\xEF\xBF\xB0QUI=\"}", pQuoted, "X'4142'", false},
      {kinds, "{\"Blob\":\"\xEF\xBF\xB0QUI=\"}", pNonQuoted, "AB", false},
      {kinds, "{\"Blob\":\"\xEF\xBF\xB0QUI=\"}", pInlined, "'\xEF\xBF\xB0QUI='", false},
      {kinds, "{\"Stamp\":\"\xEF\xBF\xB1" "2024-01-01\"}", pInlined, "'2024-01-01'", false},
      // In a text column they are text: kept, and inlined in double quotes.
      {people, "{\"Name\":\"\xEF\xBF\xB0QUI=\"}", pQuoted, "'\xEF\xBF\xB0QUI='", false},
      {people, "{\"Name\":\"\xEF\xBF\xB0QUI=\"}", pNonQuoted, "\xEF\xBF\xB0QUI=", false},
      {people, "{\"Name\":\"\xEF\xBF\xB0QUI=\"}", pInlined, "\"\xEF\xBF\xB0QUI=\"", false},
      {people, "{\"Name\":\"\xEF\xBF\xB1" "2024-01-01\"}", pInlined, "\"\xEF\xBF\xB1" "2024-01-01\"", false},
      {people, "{\"Name\":\"\xEF\xBF\xB1O'N\\\"x\"}", pInlined, "\"\xEF\xBF\xB1O'N\"\"x\"", false},
      {kinds, "{\"Utf8\":\"\xEF\xBF\xB1x\"}", pNonQuoted, "\xEF\xBF\xB1x", false},
  };
  for (const Case& c : cases) {
    TJSONObjectDecoder d;
    d.Decode(RawUTF8(c.json), nullptr, c.params, 0, false, c.cls);
    ASSERT_EQ(d.FieldCount, 1) << c.json;
    EXPECT_EQ(d.FieldValues[0], c.value) << c.json;
    // FieldNull has one bit per field, and the single field here is bit 0. It is what tells a JSON
    // null from a text that happens to read null.
    EXPECT_EQ((d.FieldNull & 1) != 0, c.null) << c.json;
  }
}

TEST(JSONObjectDecoder, Refusals) {
  const TSQLRecordClass people = plat::ClassInfoFor<TPeople>();
  // Names and bare values end up inside a SQL text, so anything after a complete value, a name the
  // class does not have or a number outside the JSON grammar must be refused. Forms such as .5, 1.
  // and --1 are therefore errors and not lenient numbers.
  const char* const bad[] = {
      R"({"Name":1);DROP TABLE x;--})",
      R"({"Name":1);DROP TABLE x;--,"Age":1})",
      R"({"Age":1 2})",
      R"({"Age":12a})",
      R"({"Age":truex})",
      R"({"Age":"1" junk})",
      R"({"Age":--1})",
      R"({"Age":.5})",
      R"({"Age":1.})",
      R"({"Nope":1})",
      R"({"Name=1;--":1})",
      R"({"Name":"a","Age) VALUES (1);--":1})",
      R"({"Age";1})",
      R"({Age:1})",
  };
  for (const char* json : bad) {
    // Refusal has to be an exception: a returned text, even a partial one, would fail the test.
    EXPECT_THROW(GetJSONObjectAsSQL(RawUTF8(json), false, true, people), EParsingException) << json;
  }
  // Without a class the object form has nothing to check the names against.
  EXPECT_THROW(GetJSONObjectAsSQL(RawUTF8(R"({"Name":1})"), false, true, nullptr), EParsingException);
  // Names come out as the class spells them.
  EXPECT_EQ(GetJSONObjectAsSQL(RawUTF8(R"({"nAmE":"a","AGE":2})"), true, false, people), "Name='a',Age=2");
}

TEST(JSONObjectDecoder, FieldLimits) {
  const TSQLRecordClass people = plat::ClassInfoFor<TPeople>();
  // Builds {"Age":0,"Age":1,...} with n members. Repeated names are counted separately, so one
  // valid field name is enough to reach the limit.
  auto object = [](int n) {
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + "\"Age\":" + std::to_string(i);
    return s + "}";
  };
  TJSONObjectDecoder d;
  d.Decode(RawUTF8(object(63)), nullptr, pInlined, 0, false, people);
  EXPECT_EQ(d.FieldCount, 63);
  EXPECT_THROW(d.Decode(RawUTF8(object(64)), nullptr, pInlined, 0, false, people), EParsingException);
  // The field-list form takes 64 names, refuses 65 and a RowID.
  std::vector<RawUTF8> names(64, "Age");
  std::string values;
  // This form takes the values without names and without an opening bracket, as 0,1,...,63]. The
  // closing bracket replaces the last comma.
  for (int i = 0; i < 64; ++i) values += std::to_string(i) + ",";
  values.back() = ']';
  // Decode gets a writable pointer into the text, so each call below starts from a fresh copy of
  // values and a P set back to its beginning.
  std::string copy = values;
  char* P = copy.data();
  d.Decode(P, &names, pQuoted, 0, false, people);
  EXPECT_EQ(d.FieldCount, 64);
  EXPECT_EQ(d.FieldValues[63], "63");
  names.push_back("Age");
  copy = values;
  P = copy.data();
  EXPECT_THROW(d.Decode(P, &names, pQuoted, 0, false, people), EParsingException);
  names.resize(1);
  copy = values;
  P = copy.data();
  EXPECT_THROW(d.Decode(P, &names, pQuoted, 3, false, people), EParsingException);
  // Fewer values than names.
  names = {"Age", "Name"};
  // One value for two names: the run ends before Age and Name are both served, which is an error
  // and not a NULL for Name.
  std::string shortRun = "5]";
  P = shortRun.data();
  EXPECT_THROW(d.Decode(P, &names, pQuoted, 0, false, people), EParsingException);
  names = {"Bogus"};
  copy = values;
  P = copy.data();
  EXPECT_THROW(d.Decode(P, &names, pQuoted, 0, false, people), EParsingException);
}

TEST(SQLBuilders, SelectOverSeveralClasses) {
  const TClasses two = {plat::ClassInfoFor<TCycleRecord>(), plat::ClassInfoFor<TPeople>()};
  // A condition that starts with order by or LIMIT is appended as it stands, while a plain
  // expression such as x=1 gets WHERE in front.
  EXPECT_EQ(SQLFromSelectWhere(two, "CycleRecord.ID", "order by ID"),
            "SELECT CycleRecord.ID FROM CycleRecord,People order by ID;");
  EXPECT_EQ(SQLFromSelectWhere(two, "A", "x=1"), "SELECT A FROM CycleRecord,People WHERE x=1;");
  EXPECT_EQ(SQLFromSelectWhere(two, "*", ""), "SELECT CycleRecord.*,People.* FROM CycleRecord,People;");
  // The star is expanded table by table and the results differ: People stays People.*, whereas
  // StringRow is written out column by column.
  EXPECT_EQ(SQLFromSelectWhere({plat::ClassInfoFor<TPeople>(), plat::ClassInfoFor<TStringRow>()}, "*", "LIMIT 2"),
            "SELECT People.*,StringRow.ID,StringRow.Label FROM People,StringRow LIMIT 2;");
  EXPECT_THROW(SQLFromSelectWhere({}, "*", ""), EModelException);
  EXPECT_THROW(SQLFromSelectWhere(TClasses(33, plat::ClassInfoFor<TPeople>()), "*", ""), EModelException);
  EXPECT_THROW(SQLFromSelectWhere({plat::ClassInfoFor<TPeople>(), plat::ClassInfoFor<TSQLLog>()}, "*", ""),
               EModelException);
}

// ---- scanning routines --------------------------------------------------------------------------------

TEST(JSONScanning, Routines) {
  EXPECT_TRUE(IsNotExpandedBuffer("  {\"fieldCount\":1"));
  EXPECT_FALSE(IsNotExpandedBuffer("{\"FieldCount\":1"));
  const char* P = "  abc";
  // A match moves P behind the matched text, blanks included, so c is what remains.
  EXPECT_TRUE(SkipBlanksAndMatch(P, "ab"));
  EXPECT_STREQ(P, "c");
  EXPECT_FALSE(SkipBlanksAndMatch(P, "x"));
  P = " 123x";
  EXPECT_EQ(GetCardinalAfterBlanks(P), 123u);
  // Counts the outer members a, b and d. The nested object and the brace inside the string must
  // not change the count. A member without a value makes the result 0, as the next line shows.
  EXPECT_EQ(JSONCountProps(R"({"a":1,"b":{"c":[1,2]},"d":"}"})"), 3);
  EXPECT_EQ(JSONCountProps(R"({"a":1,"b"})"), 0);
  // The brace inside the string does not close anything, so the scan stops after the second real
  // one and leaves P on the comma.
  P = R"({"a":{"b":"}"}},x)";
  EXPECT_TRUE(JSONSkipObject(P));
  EXPECT_STREQ(P, ",x");
}

TEST(JSONScanning, GetObject) {
  // The first call starts on the opening bracket, and each later one continues from where P was
  // left. eoo receives the character that ended the object: a comma when more follow, a bracket
  // after the last.
  std::string s = R"([{"ID":5,"a":1},{"RowID":6},{"x":{"y":2}}])";
  char* P = s.data();
  int32_t id = -1;
  char eoo = 0;
  EXPECT_EQ(JSONGetObject(P, &id, eoo), "{\"a\":1}");
  EXPECT_EQ(id, 5);
  EXPECT_EQ(eoo, ',');
  EXPECT_EQ(JSONGetObject(P, &id, eoo), "{}");  // only its ID
  EXPECT_EQ(id, 6);
  EXPECT_EQ(JSONGetObject(P, &id, eoo), "{\"x\":{\"y\":2}}");
  // An object without an ID resets id to 0, so the 6 of the object before it does not linger.
  EXPECT_EQ(id, 0);
  EXPECT_EQ(eoo, ']');
  EXPECT_EQ(JSONGetObject(P, &id, eoo), "");
  // A null P marks the end and is what a reading loop has to test. A text cut before its closing
  // bracket, below, ends the same way and its object is not returned.
  EXPECT_EQ(P, nullptr);
  std::string cut = R"([{"a":1})";
  P = cut.data();
  EXPECT_EQ(JSONGetObject(P, nullptr, eoo), "");
  EXPECT_EQ(P, nullptr);
}

// ---- random mutations -------------------------------------------------------------------------------

TEST(SQLTableJSON, RandomMutationsNeverReadOutOfBounds) {
  // One generator runs through the whole loop, so the text of an iteration depends on all draws
  // before it. Repeating a failing case means starting from the same seed, not from the same i.
  std::mt19937 rng(qmtest::FuzzSeed(20));
  const std::string seeds[] = {
      kPeople,
      R"({"fieldCount":3,"rowCount":2,"values":["ID","s","n",1,"a\"b",null,2,"12",3.5]})",
      R"({"fieldCount":2,"values":["a","b",[1,{"x":"]"}],"\u00e9\\",true,false]})",
  };
  for (int i = 0; i < 3000; ++i) {
    const std::string text = qmtest::Mutate(seeds[i % 3], rng, "{}[]\",:\\u0");
    {
      auto t = Table(text);
      // strlen walks every cell up to its terminator, so a wrong pointer or a missing zero is
      // actually touched and can be noticed by a memory checker.
      for (int32_t r = 0; r <= t->RowCount(); ++r)
        for (int32_t f = 0; f < t->FieldCount(); ++f) {
          const char* c = t->Get(r, f);
          if (c) (void)std::strlen(c);
        }
      (void)t->GetJSONValues(true);
      bool refreshed = false;
      // The refresh runs twice on the damaged table, first with a good text and then with another
      // mutated one. Results are ignored, because either outcome must leave a grid that can be
      // read to the end, which the loop after it does.
      t->UpdateFrom(seeds[(i + 1) % 3], refreshed);
      t->UpdateFrom(qmtest::Mutate(text, rng), refreshed);
      for (int32_t r = 0; r <= t->RowCount(); ++r)
        for (int32_t f = 0; f < t->FieldCount(); ++f)
          if (const char* c = t->Get(r, f)) (void)std::strlen(c);
    }
    {
      // Sized to the text exactly, as in the buffer test above, but now with mutated input. A
      // mutation that left an empty text would still be valid here, as an array of length 0 may be
      // allocated.
      std::unique_ptr<char[]> buf(new char[text.size()]);
      std::memcpy(buf.get(), text.data(), text.size());
      TSQLTableJSON t({}, "", buf.get(), text.size());
      (void)t.RowCount();
    }
    {
      std::string copy = text;
      char* P = copy.data();
      char eoo = 0;
      int32_t id = 0;
      // Stops when P becomes null at the end of the text or on an error. The limit of 8 calls
      // bounds the loop whatever the mutated text holds.
      for (int k = 0; k < 8 && P; ++k) (void)JSONGetObject(P, &id, eoo);
    }
    // i & 1 alternates between the two SQL forms. A parsing exception is a proper answer to a
    // damaged object, while any other exception leaves the loop and fails the test.
    try {
      (void)GetJSONObjectAsSQL(RawUTF8(text), i & 1, true, plat::ClassInfoFor<TPeople>());
    } catch (const EParsingException&) {
    }
  }
}
