// Statements of the SQL access layer on SQLite: binding every kind of value, rows by index, by
// name and through the row variant, changed-row counts checked by the sqlite3 tool, the statement
// cache and the texts of the SQL log.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorLog.h"
#include "SqlDbTestSupport.h"

using namespace kor;
using ormtest::ErrorOf;
namespace fs = std::filesystem;

namespace {

// Runs SQL statements against a small event database and compares the results with fixed
// expectations or with what the sqlite3 command-line tool reports for the same data. Each test
// gets its own fixture, whose file is opened through connection properties; statements come from
// those properties and run on its main connection. Values are checked by letting the engine
// describe what it received, and leaks by counting the statements still open on the raw engine
// handle. The helper here turns an engine exception into its error code and gives -1 when nothing
// is thrown; other exception types pass through.
int SQLiteCodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ESQLite3Exception& e) {
    return e.ErrorCode;
  }
  return -1;
}

// The members depend on their declaration order: file is built before props, which opens it by
// path, and is destroyed after props has let go of it.
class SqlDbStatementTest : public ::testing::Test {
 protected:
  // The 30 is the number of AlarmRecord rows, with IDs 1 to 30. Many expected counts below rest on
  // it, such as ten rows per battery, so changing it means going through them.
  SqlDbStatementTest() : file(30), props(file.file(), "", "", "") {}

  // Gives null if the main connection is of another class; OpenStatements dereferences the result
  // without a check.
  TSQLDBSQLite3Connection* Connection() { return dynamic_cast<TSQLDBSQLite3Connection*>(props.MainConnection()); }
  int OpenStatements() { return ormtest::OpenStatements(Connection()->DB()->DB()); }
  // typeof and quote of one bound value, as the engine sees it.
  std::string Bound(const std::function<void(TSQLDBStatement&)>& bind) {
    // The parameter passes through a subquery column, which has no affinity, so typeof names the
    // storage class that was really bound. quote then separates look-alikes: the integer 3 gives
    // "integer|3", a text gives "text|'3'".
    auto stmt = props.NewThreadSafeStatement();
    stmt->Prepare("SELECT typeof(x) || '|' || quote(x) FROM (SELECT ? AS x)", true);
    bind(*stmt);
    stmt->ExecutePrepared();
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(stmt->Step(true));
    return stmt->ColumnUTF8(0);
  }

  ormtest::EventFile file;
  TSQLDBSQLite3ConnectionProperties props;
};

// ---- the row variant ---------------------------------------------------------------------------

TEST_F(SqlDbStatementTest, RowVariantReadsTheCurrentRowByColumnName) {
  plat::TVariant row;
  // Execute fills the variant through the pointer. The variant reads through the statement, so
  // rows has to stay alive as long as row or a copy of it is used.
  std::shared_ptr<ISQLDBRows> rows =
      props.Execute("SELECT COUNT(*) AS AlarmCount FROM AlarmRecord WHERE BatteryNo = ? AND EndStyle = ?", {2, 1},
                    &row);
  ASSERT_TRUE(rows->Step(true));
  plat::TVariant count = plat::VarGetProperty(row, u"AlarmCount");
  EXPECT_EQ(count.VType, plat::varInt64);
  // The tool reads the same file in its own process, which makes it an independent source for the
  // count. Its output ends with a line break, hence the "\n" added to the number.
  qmtest::CommandResult expected =
      ormtest::Sqlite3Tool(file.file(), "SELECT COUNT(*) FROM AlarmRecord WHERE BatteryNo = 2 AND EndStyle = 1");
  EXPECT_EQ(std::to_string(count.i) + "\n", expected.output);
  EXPECT_EQ(plat::VarGetProperty(row, u"alarmcount").i, count.i);  // names ignore ASCII case
  EXPECT_EQ(rows->ColumnInt("AlarmCount"), count.i);
  EXPECT_EQ(rows->ColumnByName("AlarmCount").i, count.i);

  // A copy refers to the same statement; a cleared variant is empty.
  plat::TVariant copy;
  // Both forms of the copy are tried, without and with the third argument; the second one
  // overwrites a variant that already refers to the statement.
  plat::VarCopy(copy, row);
  EXPECT_EQ(plat::VarGetProperty(copy, u"AlarmCount").i, count.i);
  plat::VarCopy(copy, row, true);
  EXPECT_EQ(plat::VarGetProperty(copy, u"AlarmCount").i, count.i);
  plat::VarClear(copy);
  EXPECT_EQ(copy.VType, plat::varEmpty);
  EXPECT_EQ(copy.p, nullptr);

  // Read-only; a name that is not a column is what the engine answers for column -1.
  EXPECT_EQ(ErrorOf([&] { plat::VarSetProperty(row, u"AlarmCount", plat::TVariant::Of(int32_t{1})); }),
            "SQLDBRowVariant is read-only");
  EXPECT_EQ(SQLiteCodeOf([&] { plat::VarGetProperty(row, u"NoSuchColumn"); }), SQLITE_RANGE);
  // Keeps the row type but drops the statement pointer, to show that a row variant without a
  // statement raises an error instead of being dereferenced.
  plat::TVariant orphan = row;
  orphan.p = nullptr;
  EXPECT_EQ(ErrorOf([&] { plat::VarGetProperty(orphan, u"AlarmCount"); }), "Invalid SQLDBRowVariant call");
  EXPECT_EQ(rows->StatementObject()->RowData().VType, row.VType);
}

TEST_F(SqlDbStatementTest, RowsByIndexAndByName) {
  // One row with a column for each kind of value, so each getter below can be tried on matching
  // and on foreign types. The column order fixes the indexes used later: i is 0, e is 8.
  std::shared_ptr<ISQLDBRows> rows = props.Execute(
      "SELECT 42 AS i, 1.23456 AS d, 'Grüße' AS t, x'00ff10' AS b, NULL AS n, '2016-03-04T10:20:30' AS dt, "
      "'2016-03-04' AS dd, 135300293918 AS tl, x'' AS e",
      {});
  ASSERT_TRUE(rows->Step());
  EXPECT_EQ(rows->ColumnCount(), 9);
  // The engine has no date type, so the two ISO texts report as UTF-8 and the packed time as an
  // integer. The empty x'' is still a BLOB, not NULL.
  const TSQLDBFieldType types[] = {ftInt64, ftDouble, ftUTF8, ftBlob, ftNull, ftUTF8, ftUTF8, ftInt64, ftBlob};
  for (int i = 0; i < 9; ++i) {
    // Starts at -1 so that the check for 0 proves ColumnType wrote the size.
    int32_t size = -1;
    EXPECT_EQ(rows->ColumnType(i, &size), types[i]) << i;
    EXPECT_EQ(size, 0);
  }
  EXPECT_EQ(rows->ColumnName(2), "t");
  // The column is named dt; finding it as "DT" shows that the lookup ignores case. An unknown name
  // gives -1 here, while the value getters raise an error for it.
  EXPECT_EQ(rows->ColumnIndex("DT"), 5);
  EXPECT_EQ(rows->ColumnIndex("none"), -1);
  EXPECT_EQ(rows->ColumnInt(0), 42);
  EXPECT_EQ(rows->ColumnDouble("d"), 1.23456);
  // A currency is an integer scaled by 10000: 1.23456 becomes 12345.6, which rounds to 12346.
  EXPECT_EQ(rows->ColumnCurrency(1).Value, 12346);  // halves to even, four decimals
  EXPECT_EQ(rows->ColumnUTF8("t"), "Grüße");
  EXPECT_EQ(rows->ColumnString("t"), u"Grüße");
  // The explicit length 3 is needed because the value begins with a zero byte; as a plain C string
  // it would be empty.
  EXPECT_EQ(rows->ColumnBlob(3), RawByteString(std::string("\x00\xff\x10", 3)));
  EXPECT_EQ(rows->ColumnBlobBytes("b"), (TByteDynArray{0x00, 0xff, 0x10}));
  EXPECT_EQ(rows->ColumnDateTime("dt"), plat::EncodeDateTime(2016, 3, 4, 10, 20, 30, 0));
  // A text with a date and no time reads as midnight of that day.
  EXPECT_EQ(rows->ColumnDateTime("dd"), plat::EncodeDate(2016, 3, 4));
  EXPECT_EQ(rows->ColumnDateTime("d"), TDateTime());  // a float is no date
  // A packed time-log value of 2016-03-04 10:20:30.
  EXPECT_EQ(rows->ColumnDateTime("tl"), plat::EncodeDateTime(2016, 3, 4, 10, 20, 30, 0));
  // The stored integer comes back unchanged as a timestamp. It adds up as 2016*2^26 + 2*2^22 +
  // 3*2^17 + 10*2^12 + 20*2^6 + 30, with month and day counted from zero.
  EXPECT_EQ(rows->ColumnTimeStamp("tl"), 135300293918);
  Iso8601 fromText;
  fromText.From(plat::EncodeDateTime(2016, 3, 4, 10, 20, 30, 0));
  // A text column is parsed into the same packed form as Iso8601 yields, so text and integer dates
  // can be compared as timestamps.
  EXPECT_EQ(rows->ColumnTimeStamp("dt"), fromText.Value);
  // NULL gives 0, which a caller cannot tell from a stored 0 without looking at the column type.
  EXPECT_EQ(rows->ColumnTimeStamp("n"), 0);

  plat::TVariant v = rows->ColumnVariant("n");
  EXPECT_EQ(v.VType, plat::varNull);
  v = rows->ColumnVariant("t");
  EXPECT_EQ(v.VType, plat::varUString);
  EXPECT_EQ(v.s, u"Grüße");
  v = rows->ColumnVariant("b");
  EXPECT_EQ(v.VType, plat::varString);
  // BLOB bytes become one 16-bit unit each, so 0xff turns into U+00FF and the zero byte is kept;
  // nothing is decoded as UTF-8.
  EXPECT_EQ(v.s, std::u16string(u"\x00\xff\x10", 3));
  v = rows->ColumnVariant("d");
  EXPECT_EQ(v.VType, plat::varDouble);
  EXPECT_EQ(rows->ColumnVariant(0).VType, plat::varInt64);

  // Nine columns have the indexes 0 to 8, so 9 is the first one out of range. The unknown name on
  // the next line ends in the same engine error.
  EXPECT_EQ(SQLiteCodeOf([&] { rows->ColumnInt(9); }), SQLITE_RANGE);
  EXPECT_EQ(SQLiteCodeOf([&] { rows->ColumnUTF8("none"); }), SQLITE_RANGE);
  EXPECT_FALSE(rows->Step());
}

TEST_F(SqlDbStatementTest, SteppingCountsRowsAndRewinds) {
  auto stmt = props.NewThreadSafeStatement();
  // Execute runs the query but fetches nothing: CurrentRow stays 0 until the first Step, then
  // counts from 1.
  stmt->Execute("SELECT ID FROM AlarmRecord WHERE BatteryNo = ? ORDER BY ID", true, {1});
  EXPECT_EQ(stmt->CurrentRow(), 0);
  std::vector<int64_t> first;
  while (stmt->Step()) {
    first.push_back(stmt->ColumnInt(0));
    EXPECT_EQ(stmt->CurrentRow(), static_cast<int32_t>(first.size()));
  }
  EXPECT_EQ(first.size(), 10u);
  // Stepping past the last row sets the position back to 0, the same value as before the first
  // row.
  EXPECT_EQ(stmt->CurrentRow(), 0);
  // Step(true) starts the query again with its binding intact, so the first ID returns without a
  // new Execute.
  ASSERT_TRUE(stmt->Step(true));
  EXPECT_EQ(stmt->ColumnInt(0), first[0]);
  EXPECT_EQ(stmt->CurrentRow(), 1);
  // Ten rows of the loop plus the one after the rewind: the total keeps counting across a restart,
  // unlike CurrentRow.
  EXPECT_EQ(stmt->TotalRowsRetrieved(), 11);

  // The same with the table name formatted into the text.
  const std::vector<TVarRec> table = {"AlarmRecord"}, battery = {1};
  // Two lists serve two kinds of placeholder: % is replaced in the text before preparing, ? is
  // bound afterwards. SQL() therefore shows the table name but still has its question mark.
  stmt->Execute("SELECT ID FROM % WHERE BatteryNo = ? ORDER BY ID", table, true, battery);
  ASSERT_TRUE(stmt->Step());
  EXPECT_EQ(stmt->ColumnInt(0), first[0]);
  EXPECT_EQ(stmt->SQL(), "SELECT ID FROM AlarmRecord WHERE BatteryNo = ? ORDER BY ID");
  auto prepared = props.NewThreadSafeStatementPrepared("SELECT COUNT(*) FROM %", table, true);
  ASSERT_NE(prepared, nullptr);
  prepared->ExecutePrepared();
  ASSERT_TRUE(prepared->Step());
  EXPECT_EQ(prepared->ColumnInt(0), 30);
}

// ---- binding -----------------------------------------------------------------------------------

TEST_F(SqlDbStatementTest, ArraysOfConstantsBindByKind) {
  // The text after the marker is Base64 for the bytes 01 02 03, which is why the case below
  // expects the BLOB X'010203'.
  const std::string blobText = std::string(JSON_BASE64_MAGIC) + "AQID";
  // The literal is split after \xB1 because a hex escape takes in all following hex digits and
  // would swallow the 2016. The bound text no longer has the three marker bytes.
  const std::string dateText = "\xEF\xBF\xB1" "2016-03-04T10:20:30";
  const char16_t wide[] = u"wide";
  const std::u16string unicode = u"uni €";
  struct Case {
    TVarRec value;
    const char* expected;
  };
  // The values aim at the borders between kinds: a bool must not end as text, 4000000000 exceeds a
  // signed 32-bit integer and must stay positive, and Currency{12345} means 12345 / 10000 =
  // 1.2345. The string views point into blobText and dateText, which therefore have to outlive the
  // array.
  const Case cases[] = {
      {int32_t{-5}, "integer|-5"},
      {true, "integer|1"},
      {false, "integer|0"},
      {'c', "text|'c'"},
      {2.5, "real|2.5"},
      {"it's", "text|'it''s'"},
      {char16_t(0xE9), "text|'é'"},
      {wide, "text|'wide'"},
      {std::string_view("utf8 ü"), "text|'utf8 ü'"},
      {std::string_view(""), "text|''"},
      {std::string_view(blobText), "blob|X'010203'"},
      {std::string_view(dateText), "text|'2016-03-04T10:20:30'"},
      {Currency{12345}, "real|1.2345"},
      {int64_t{1} << 40, "integer|1099511627776"},
      {uint32_t{4000000000u}, "integer|4000000000"},
      {unicode, "text|'uni €'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Each value is passed as a span of length one, so it lands on parameter 1, the single one
    // Bound prepares.
    EXPECT_EQ(Bound([&](TSQLDBStatement& s) { s.Bind(std::span<const TVarRec>(&c.value, 1)); }), c.expected);
  }
  // The markers bind their BLOB or date whatever direction was asked.
  EXPECT_EQ(Bound([&](TSQLDBStatement& s) { s.Bind({std::string_view(blobText)}, paramOut); }), "blob|X'010203'");
  // Neither a raw pointer nor an object has an SQL form. Binding raises an error with the
  // parameter's position, counted from 1, and the code of the refused kind.
  int x = 0;
  plat::TObject object;
  EXPECT_EQ(ErrorOf([&] { Bound([&](TSQLDBStatement& s) { s.Bind({static_cast<const void*>(&x)}); }); }),
            "TSQLDBStatement.BindArrayOfConst(Param=1,Type=4)");
  EXPECT_EQ(ErrorOf([&] { Bound([&](TSQLDBStatement& s) { s.Bind({&object}); }); }),
            "TSQLDBStatement.BindArrayOfConst(Param=1,Type=12)");
}

TEST_F(SqlDbStatementTest, VariantsBindByType) {
  using plat::TVariant;
  // Sets every payload field whatever the type, so a case can pair a type code with an unusual
  // payload, such as a Boolean holding 0xFFFF; the code decides which field gets bound.
  auto make = [](uint16_t type, int64_t i = 0, double d = 0, std::u16string s = {}) {
    TVariant v = TVariant::Make(type);
    v.i = i;
    v.d = d;
    v.s = std::move(s);
    return v;
  };
  // The blob flag becomes the last argument of BindVariant and decides whether a varString is text
  // or raw bytes.
  struct Case {
    TVariant value;
    bool blob;
    const char* expected;
  };
  // 255, 65535 and 4000000000 are values that would turn negative if read as signed numbers of
  // their width. A varString is converted from its code page to UTF-8 when bound as text but kept
  // byte for byte when bound as a BLOB. An empty variant gives an empty text, while a Null variant
  // gives NULL.
  const Case cases[] = {
      {TVariant::Null(), false, "null|NULL"},
      {make(plat::varSmallint, -3), false, "integer|-3"},
      {make(plat::varShortInt, -128), false, "integer|-128"},
      {make(plat::varInteger, -70000), false, "integer|-70000"},
      {make(plat::varByte, 255), false, "integer|255"},
      {make(plat::varWord, 65535), false, "integer|65535"},
      {make(plat::varLongWord, 4000000000), false, "integer|4000000000"},
      {make(plat::varInt64, -(int64_t{1} << 50)), false, "integer|-1125899906842624"},
      // A stored flag reads back as 1, however the Boolean was set.
      {TVariant::Of(true), false, "integer|1"},
      {make(plat::varBoolean, 0xFFFF), false, "integer|1"},
      {make(plat::varBoolean, -1), false, "integer|1"},
      {TVariant::Of(false), false, "integer|0"},
      {make(plat::varSingle, 0, 0.5), false, "real|0.5"},
      {TVariant::Of(1.25), false, "real|1.25"},
      {TVariant::Of(plat::TCurrency{15000}), false, "real|1.5"},
      {TVariant::Of(plat::EncodeDateTime(2016, 3, 4, 10, 20, 30, 0)), false, "text|'2016-03-04T10:20:30'"},
      {make(plat::varOleStr, 0, 0, u"ole ü"), false, "text|'ole ü'"},
      {make(plat::varString, 0, 0, u"caf\u00e9"), false, "text|'café'"},  // Windows-1252 bytes
      {make(plat::varString, 0, 0, std::u16string(u"\x00\x80\xff", 3)), true, "blob|X'0080FF'"},
      {TVariant::Of(std::u16string(u"text €")), false, "text|'text €'"},
      {TVariant(), false, "text|''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(Bound([&](TSQLDBStatement& s) { s.BindVariant(1, c.value, c.blob); }), c.expected);
  }
  // A UTF-16 text has no defined byte form for a BLOB, so the request is refused instead of
  // picking an encoding.
  EXPECT_EQ(ErrorOf([&] { Bound([&](TSQLDBStatement& s) { s.BindVariant(1, TVariant::Of(std::u16string(u"x")), true); }); }),
            "BLOB should not be UnicodeString");
}

TEST_F(SqlDbStatementTest, VariantRecordsRoundTripThroughColumnsAndBinding) {
  // The columns have no declared type, so the engine converts nothing on storing and the check at
  // the end sees each value in the class it was bound with.
  props.ExecuteNoResult("CREATE TABLE Mixed(a, b, c, d, e, f)", {});
  std::shared_ptr<ISQLDBRows> rows =
      props.Execute("SELECT NULL, 7, 2.5, 'tëxt', x'00ff01', '' ", {});
  ASSERT_TRUE(rows->Step());
  // A plain pointer to the statement owned by rows; it is valid as long as rows is.
  TSQLDBStatement* source = rows->StatementObject();
  std::vector<TVarData> values(6);
  // Each value has its own temp, and both vectors live until the insert has run, so a value that
  // refers into its temp stays valid while it is bound.
  std::vector<RawByteString> temps(6);
  const TSQLDBFieldType types[] = {ftNull, ftInt64, ftDouble, ftUTF8, ftBlob, ftUTF8};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(source->ColumnToVarData(i, values[i], temps[i]), types[i]);
  EXPECT_EQ(values[0].VType, plat::varNull);
  EXPECT_EQ(values[1].VType, plat::varInt64);
  EXPECT_EQ(values[2].VType, plat::varDouble);
  EXPECT_EQ(values[3].VType, varTextUTF8);
  EXPECT_EQ(values[4].VType, varBytes);
  // The BLOB x'00ff01' starts with a zero byte, so the length of 3 shows that it is stored with
  // the value and not found by searching for a terminator.
  EXPECT_EQ(values[4].BytesLength(), 3u);

  auto insert = props.NewThreadSafeStatement();
  insert->Prepare("INSERT INTO Mixed VALUES(?, ?, ?, ?, ?, ?)");
  // Binds the whole array in order, element 0 to parameter 1 and so on.
  insert->Bind(values);
  insert->ExecutePrepared();
  EXPECT_EQ(insert->UpdateCount(), 1);
  qmtest::CommandResult r = ormtest::Sqlite3Tool(
      file.file(), "SELECT quote(a), quote(b), quote(c), quote(d), quote(e), quote(f) FROM Mixed");
  EXPECT_EQ(r.output, "NULL|7|2.5|'tëxt'|X'00FF01'|''\n");

  // The date code binds an ISO 8601 text; an unknown code is refused.
  std::vector<TVarData> date(1);
  date[0].VType = plat::varDate;
  // A whole day has no time part, so the text ends after the date instead of adding T00:00:00.
  date[0].VDouble = plat::EncodeDate(2020, 2, 29).value;
  EXPECT_EQ(Bound([&](TSQLDBStatement& s) { s.Bind(date); }), "text|'2020-02-29'");
  // Just the type code changes and the payload stays. Code 8 is refused here although BindVariant
  // accepts varOleStr: the two routines support different sets.
  date[0].VType = plat::varOleStr;
  EXPECT_EQ(ErrorOf([&] { Bound([&](TSQLDBStatement& s) { s.Bind(date); }); }),
            "TSQLDBStatement.BindTVarDataDynArray(Param=1,Type=8)");
}

TEST_F(SqlDbStatementTest, ScalarBindsAndArrayBindingRefusal) {
  EXPECT_EQ(Bound([](TSQLDBStatement& s) { s.BindNull(1); }), "null|NULL");
  EXPECT_EQ(Bound([](TSQLDBStatement& s) { s.Bind(1, 3); }), "integer|3");
  EXPECT_EQ(Bound([](TSQLDBStatement& s) { s.Bind(1, -0.125); }), "real|-0.125");
  // Midnight is written as a date alone, so a bound midnight and a bound plain date give the same
  // text.
  EXPECT_EQ(Bound([](TSQLDBStatement& s) { s.BindDateTime(1, plat::EncodeDateTime(2016, 3, 4, 0, 0, 0, 0)); }),
            "text|'2016-03-04'");
  // Scaled by 10000 as well: -25 stands for -0.0025.
  EXPECT_EQ(Bound([](TSQLDBStatement& s) { s.BindCurrency(1, Currency{-25}); }), "real|-0.0025");
  // A null pointer binds an empty text, not NULL; BindNull is the way to get NULL. An empty BLOB
  // likewise stays a BLOB of length zero.
  EXPECT_EQ(Bound([](TSQLDBStatement& s) { s.BindTextP(1, nullptr); }), "text|''");
  EXPECT_EQ(Bound([](TSQLDBStatement& s) { s.BindTextW(1, WideString(u"w€")); }), "text|'w€'");
  EXPECT_EQ(Bound([](TSQLDBStatement& s) { s.BindTextS(1, u"s€"); }), "text|'s€'");
  EXPECT_EQ(Bound([](TSQLDBStatement& s) { s.BindBlob(1, "\x01\x02", 2); }), "blob|X'0102'");
  EXPECT_EQ(Bound([](TSQLDBStatement& s) { s.BindBlob(1, RawByteString()); }), "blob|X''");
  // The statement of Bound has one parameter, so index 2 is refused by the engine and its range
  // error reaches the caller.
  EXPECT_EQ(SQLiteCodeOf([&] { Bound([](TSQLDBStatement& s) { s.Bind(2, 1); }); }), SQLITE_RANGE);

  auto stmt = props.NewThreadSafeStatement();
  stmt->Prepare("SELECT ?");
  EXPECT_EQ(ErrorOf([&] { stmt->BindArray(1, TInt64DynArray{1, 2}); }),
            "Invalid call to TSQLDBSQLite3Statement.BindArray(Param=1,Type=Int64)");
  EXPECT_EQ(ErrorOf([&] { stmt->BindArray(1, TRawUTF8DynArray{"a"}); }),
            "Invalid call to TSQLDBSQLite3Statement.BindArray(Param=1,Type=UTF8)");
  // Parameter 2 does not exist in "SELECT ?", yet the error is the array refusal and no range
  // error: the call is turned down before the engine sees an index.
  EXPECT_EQ(ErrorOf([&] { stmt->BindArrayDateTime(2, {TDateTime(1)}); }),
            "Invalid call to TSQLDBSQLite3Statement.BindArray(Param=2,Type=Date)");
  // A type value without a name appears in the message as its number.
  EXPECT_EQ(ErrorOf([&] { stmt->BindArray(1, static_cast<TSQLDBFieldType>(9), {"a"}, 1); }),
            "Invalid call to TSQLDBSQLite3Statement.BindArray(Param=1,Type=9)");
  // SQLite sends no arrays, so even a well-formed call is refused.
  EXPECT_EQ(ErrorOf([&] { stmt->BindArray(1, ftUTF8, {"a", "b"}, 2); }),
            "Invalid call to TSQLDBSQLite3Statement.BindArray(Param=1,Type=UTF8)");
}

// ---- execution and changed rows ----------------------------------------------------------------

TEST_F(SqlDbStatementTest, UpdateCountIsWhatSqlite3ReportsAsChanges) {
  ASSERT_TRUE(qmtest::HaveTool("sqlite3"));
  // The tool works on a copy taken before the first change. Both databases then go through the
  // same statements in the same order, so they have equal contents before each case.
  const std::string copy = file.file() + ".copy";
  fs::copy_file(file.file(), copy);
  struct Case {
    const char* sql;
    std::vector<TVarRec> params;
    const char* literal;  // the same statement for the tool
  };
  // The cases build on each other: rows deleted by the fifth are missing for the sixth. A new case
  // needs a literal that does exactly what its parameterised form does.
  const Case cases[] = {
      {"UPDATE AlarmRecord SET Acknowledged = ? WHERE BatteryNo = ?", {1, 1},
       "UPDATE AlarmRecord SET Acknowledged = 1 WHERE BatteryNo = 1"},
      {"UPDATE AlarmRecord SET Acknowledged = %d WHERE ID = %d", {}, "UPDATE AlarmRecord SET Acknowledged = 1 WHERE ID = 4"},
      {"UPDATE AlarmRecord SET EndStyle = ? WHERE EndStyle = ? AND StringNo = ?", {3, 1, 2},
       "UPDATE AlarmRecord SET EndStyle = 3 WHERE EndStyle = 1 AND StringNo = 2"},
      {"UPDATE AlarmRecord SET Acknowledged = 1 WHERE ID = ?", {1000}, "UPDATE AlarmRecord SET Acknowledged = 1 WHERE ID = 1000"},
      {"DELETE FROM AlarmRecord WHERE BatteryNo = ?", {3}, "DELETE FROM AlarmRecord WHERE BatteryNo = 3"},
      {"INSERT INTO CycleRecord(BatteryNo) SELECT BatteryNo FROM AlarmRecord WHERE StringNo = ?", {1},
       "INSERT INTO CycleRecord(BatteryNo) SELECT BatteryNo FROM AlarmRecord WHERE StringNo = 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    int32_t mine;
    // A case without parameters runs the text formatted here, with 1 and 4 in place of the two %
    // signs; it has to agree with the literal of that case.
    if (c.params.empty()) {
      // The web interface's form: the values formatted into the text.
      RawUTF8 sql = FormatUTF8("UPDATE AlarmRecord SET Acknowledged = % WHERE ID = %", {1, 4});
      mine = props.ExecuteNoResult(sql, {});
    } else {
      mine = props.ExecuteNoResult(c.sql, c.params);
    }
    // changes() counts per connection, so it has to run in the same call of the tool as the
    // statement it reports on.
    qmtest::CommandResult r = ormtest::Sqlite3Tool(copy, std::string(c.literal) + "; SELECT changes();");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(std::to_string(mine) + "\n", r.output);
  }
  // A query changes nothing, whatever ran before it on the connection.
  props.ExecuteNoResult("UPDATE AlarmRecord SET Acknowledged = 0", {});
  auto stmt = props.NewThreadSafeStatement();
  // The engine's own change counter keeps its value across a SELECT, so passing it on would give
  // the count of the UPDATE just before instead of 0.
  stmt->Execute("SELECT COUNT(*) FROM AlarmRecord", false);
  EXPECT_EQ(stmt->UpdateCount(), 0);
  // One statement object running several texts in turn, as the event store's updates do.
  int32_t sum = 0;
  for (const char* sql : {"UPDATE AlarmRecord SET Acknowledged = ? WHERE ID = ?",
                          "UPDATE AlarmRecord SET Acknowledged = ? WHERE ID <= ?"}) {
    // Both values arrive as text, yet the conditions on ID still compare as numbers, as the
    // expected counts show.
    stmt->Execute(sql, false, {std::string_view("1"), std::string_view("5")});
    sum += stmt->UpdateCount();
  }
  EXPECT_EQ(sum, 1 + 4);  // IDs 1, 2, 4 and 5: battery 3's rows were deleted above
  // The texts run on this object were prepared for it alone and go with it, so the two updates
  // above are not among the cached ones counted next.
  stmt.reset();
  // What stays open is the connection's cache: the five texts with parameters, prepared once.
  EXPECT_EQ(OpenStatements(), 5);
}

TEST_F(SqlDbStatementTest, UncachedStatementsLeaveNoStatementOpen) {
  for (int i = 0; i < 10000; ++i) {
    // A literal condition and no parameter: never cached.
    auto stmt = props.NewThreadSafeStatementPrepared("SELECT ID FROM AlarmRecord WHERE ID = " + std::to_string(i % 40),
                                                     true);
    ASSERT_NE(stmt, nullptr);
    stmt->ExecutePrepared();
    // The IDs asked for run from 0 to 39 while the table has 1 to 30: i = 70 asks for 30 and finds
    // a row, i = 75 asks for 35 and finds none. Requests are thus dropped both with and without a
    // current row.
    EXPECT_EQ(stmt->Step(), i % 40 >= 1 && i % 40 <= 30);
    if (i % 2) stmt->Prepare("SELECT " + std::to_string(i), true);  // prepared again: the first request goes
  }
  EXPECT_EQ(OpenStatements(), 0);
  // Failures leave nothing open either.
  EXPECT_EQ(props.NewThreadSafeStatementPrepared("SELECT nothing FROM nowhere", true), nullptr);
  // Execute and ExecuteNoResult raise the engine's error, whereas NewThreadSafeStatementPrepared
  // reports a failed prepare as a null pointer that callers have to test for.
  EXPECT_EQ(SQLiteCodeOf([&] { props.Execute("SELEKT 1", {}); }), SQLITE_ERROR);
  EXPECT_EQ(SQLiteCodeOf([&] { props.ExecuteNoResult("UPDATE nowhere SET x = 1", {}); }), SQLITE_ERROR);
  EXPECT_EQ(OpenStatements(), 0);
}

TEST_F(SqlDbStatementTest, CacheableTexts) {
  // The table fixes the rule by example. A ? outside double quotes makes a text cacheable unless
  // it begins, after blanks, with CREATE or ALTER. Without such a ?, a SELECT still qualifies if
  // it has no WHERE, but an UPDATE does not. In "SELECT \"?\" FROM T WHERE a = 1" the mark is part
  // of a quoted name, so the literal condition rules the text out.
  const std::pair<const char*, bool> cases[] = {
      {"SELECT COUNT(*) AS AlarmCount FROM AlarmRecord WHERE BatteryNo = ?", true},
      {"SELECT COUNT(*) AS AlarmCount FROM AlarmRecord WHERE BatteryNo = 1", false},
      {"SELECT COUNT(*) AS AlarmCount FROM AlarmRecord", true},
      {"  select * from AlarmRecord", true},
      {"SELECT * FROM AlarmRecord where ID = 1", false},
      {"SELECT * FROM AlarmRecord\twhere ID = 1", true},  // only a blank before WHERE counts
      {"UPDATE AlarmRecord SET Acknowledged = ? WHERE ID = ?", true},
      {"UPDATE AlarmRecord SET Acknowledged = 1", false},
      {"CREATE TABLE T(a) -- ?", false},
      {"  alter table T add b -- ?", false},
      {"SELECT \"?\" FROM T WHERE a = 1", false},
      {"SELECT \"?\" FROM T", true},
      {"SELECT \"open ? FROM T", true},  // an unclosed quote ends the scan
      {"SELECT \"x\" FROM T WHERE a = ?", true},
      {"", false},
  };
  for (const auto& [sql, cacheable] : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(TSQLDBSQLite3Connection::IsCacheableSQL(sql), cacheable);
  }
}

TEST_F(SqlDbStatementTest, ACachedRequestIsLentToOneOpenStatementAtATime) {
  const RawUTF8 sql = "SELECT ID FROM AlarmRecord WHERE BatteryNo = ? ORDER BY ID";
  // Reads on from the current position and does not rewind, so a row already fetched is missing
  // from the result.
  auto read = [](TSQLDBStatement& s) {
    std::vector<int64_t> ids;
    while (s.Step()) ids.push_back(s.ColumnInt(0));
    return ids;
  };
  // Uses a statement outside the cache that is destroyed on return. The reference lists therefore
  // leave no open request behind, and the counts below start from zero.
  auto expected = [&](int battery) {
    auto s = props.NewThreadSafeStatement();
    s->Execute(sql, true, {battery});
    return read(*s);
  };
  const std::vector<int64_t> one = expected(1), two = expected(2);
  ASSERT_EQ(one.size(), 10u);

  auto a = props.NewThreadSafeStatementPrepared(sql, true);
  a->Bind(1, 1);
  a->ExecutePrepared();
  ASSERT_TRUE(a->Step());
  std::vector<int64_t> gotA = {a->ColumnInt(0)};
  EXPECT_EQ(OpenStatements(), 1);
  // A second open statement of the same text works on its own request.
  auto b = props.NewThreadSafeStatementPrepared(sql, true);
  EXPECT_EQ(OpenStatements(), 2);
  b->Bind(1, 2);
  b->ExecutePrepared();
  EXPECT_EQ(read(*b), two);
  // Statement a continues from its second row although b has meanwhile run the same text to its
  // end with another battery. With a shared request, b's binding and stepping would have destroyed
  // a's position.
  for (int64_t id : read(*a)) gotA.push_back(id);
  EXPECT_EQ(gotA, one);
  b.reset();
  // The extra request made for b is closed with it; the one lent to a belongs to the cache and
  // outlives a.
  EXPECT_EQ(OpenStatements(), 1);
  a.reset();
  // The cached request stays prepared for the next statement, reset and without bindings.
  EXPECT_EQ(OpenStatements(), 1);
  auto c = props.NewThreadSafeStatementPrepared(sql, true);
  EXPECT_EQ(OpenStatements(), 1);
  c->ExecutePrepared();
  EXPECT_FALSE(c->Step());  // no binding: BatteryNo = NULL
  // The engine refuses new bindings on a request that was stepped and not yet reset, so Reset
  // comes before Bind.
  c->Reset();
  c->Bind(1, 2);
  EXPECT_EQ(read(*c), two);
  c.reset();
  // Without the cache every statement prepares its own request.
  props.SetUseCache(false);
  auto d = props.NewThreadSafeStatementPrepared(sql, true);
  // One is the request still kept in the cache, the other belongs to d, which does not borrow the
  // cached one while caching is off.
  EXPECT_EQ(OpenStatements(), 2);
  d.reset();
  props.ClearConnectionPool();
}

// ExecuteNoResult takes its statement from the connection's cache: one prepared request per text,
// never carrying the bindings or the failure of an earlier call, a request of its own while
// another statement holds the cached one, and a new one after the schema or the connection changed.
TEST_F(SqlDbStatementTest, ExecuteNoResultReusesTheCachedRequest) {
  const RawUTF8 insert = "INSERT INTO CycleRecord(ID, BatteryNo) VALUES(?, ?)";
  // group_concat skips NULLs, so ifnull turns them into the word null; otherwise a row whose
  // battery was left unbound would not show in the text.
  auto batteries = [&] {
    std::shared_ptr<ISQLDBRows> rows =
        props.Execute("SELECT group_concat(ifnull(BatteryNo, 'null')) FROM CycleRecord", {});
    EXPECT_TRUE(rows->Step());
    return rows->ColumnUTF8(0);
  };
  EXPECT_EQ(props.ExecuteNoResult(insert, {1, 7}), 1);
  EXPECT_EQ(OpenStatements(), 1);
  // With one value given, parameter 2 stays unbound and is stored as NULL. A leftover binding
  // would store 7 again.
  EXPECT_EQ(props.ExecuteNoResult(insert, {2}), 1);  // the second value is not the 7 of the call before
  EXPECT_EQ(OpenStatements(), 1);
  EXPECT_EQ(batteries(), "7,null");

  // A call that fails leaves the request reset for the next one.
  EXPECT_EQ(SQLiteCodeOf([&] { props.ExecuteNoResult(insert, {1, 9}); }), SQLITE_CONSTRAINT);
  // The failure came from ID 1, which the first call had already used. ID 3 is free, so this call
  // succeeds if nothing of the failed one is left on the request.
  EXPECT_EQ(props.ExecuteNoResult(insert, {3, 8}), 1);
  EXPECT_EQ(batteries(), "7,null,8");

  // While a statement holds the cached request, the call prepares and closes a request of its own.
  auto held = props.NewThreadSafeStatementPrepared(insert, false);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(props.ExecuteNoResult(insert, {4, 5}), 1);
  EXPECT_EQ(OpenStatements(), 1);
  // The held request is still usable after the other call, which shows that the call neither bound
  // nor closed it.
  held->Bind(1, 5);
  held->Bind(2, 6);
  held->ExecutePrepared();
  EXPECT_EQ(held->UpdateCount(), 1);
  held.reset();
  // The 5 comes from the call made while the request was held (ID 4), the 6 from the held
  // statement itself (ID 5).
  EXPECT_EQ(batteries(), "7,null,8,5,6");

  // The table made anew with other columns: the cached request follows the new schema.
  props.ExecuteNoResult("DROP TABLE CycleRecord", {});
  props.ExecuteNoResult("CREATE TABLE CycleRecord(Note TEXT, BatteryNo INTEGER, ID INTEGER PRIMARY KEY)", {});
  // The new table has its columns in another order, but the insert names them: 1 has to reach ID
  // and 2 BatteryNo, although Note now comes first.
  EXPECT_EQ(props.ExecuteNoResult(insert, {1, 2}), 1);
  EXPECT_EQ(batteries(), "2");

  // A new engine connection starts with an empty cache.
  Connection()->Disconnect();
  // No explicit connect is needed, as the call opens the connection again. The row with ID 1 is
  // still in the file, so this one uses ID 2.
  EXPECT_EQ(props.ExecuteNoResult(insert, {2, 3}), 1);
  EXPECT_EQ(OpenStatements(), 1);
  EXPECT_EQ(batteries(), "2,3");
}

TEST_F(SqlDbStatementTest, StatementsNeedAnSQLiteConnection) {
  class TOtherConnection : public TSQLDBConnection {
   public:
    using TSQLDBConnection::TSQLDBConnection;
    void Connect() override {}
    void Disconnect() override {}
    bool IsConnected() override { return true; }
    std::unique_ptr<TSQLDBStatement> NewStatement() override { return nullptr; }
  } other(&props);
  // The constructor checks the class of its connection and raises the same error for a foreign
  // class as for a null pointer, before any statement is prepared.
  EXPECT_EQ(ErrorOf([&] { TSQLDBSQLite3Statement s(&other); }),
            "TSQLDBSQLite3Statement.Create expects a TSQLDBSQLite3Connection");
  EXPECT_EQ(ErrorOf([&] { TSQLDBSQLite3Statement s(nullptr); }),
            "TSQLDBSQLite3Statement.Create expects a TSQLDBSQLite3Connection");
}

// ---- SQL texts ---------------------------------------------------------------------------------

// The statement base's parameter texts, on an SQLite statement.
class TBaseTextStatement : public TSQLDBSQLite3Statement {
 public:
  using TSQLDBSQLite3Statement::TSQLDBSQLite3Statement;
  // Goes straight to the base class version, bypassing the SQLite override, so that the base's
  // placeholder texts can be tested.
  RawUTF8 ParamValueAsText(int Param) override { return TSQLDBStatement::ParamValueAsText(Param); }
};

TEST_F(SqlDbStatementTest, InlinedParametersForTheLog) {
  TBaseTextStatement base(props.MainConnection());
  // The text mixes two real parameters with question marks inside string literals, one of them
  // behind a doubled quote. Just the real ones may be replaced, and the line break comes out as a
  // blank.
  base.Prepare("SELECT 'a?b', ?,\n'it''s ?', ?", true);
  EXPECT_EQ(base.SQLWithInlinedParams(), "SELECT 'a?b', ???, 'it''s ?', ???");
  // Positions count from 1, so with two parameters both 0 and 3 are out of range. The error of
  // ParamToVariant below counts from zero and names position 3 as 2.
  EXPECT_EQ(base.ParamValueAsText(3), "?OOR?");
  EXPECT_EQ(base.ParamValueAsText(0), "?OOR?");
  plat::TVariant v;
  EXPECT_EQ(ErrorOf([&] { base.ParamToVariant(3, v); }), "ParamToVariant(2)");
  base.Prepare("SELECT 1", true);
  EXPECT_EQ(base.SQLWithInlinedParams(), "SELECT 1");

  // Values are stored only while SQL logging is on.
  auto stmt = props.NewThreadSafeStatement();
  stmt->Prepare("SELECT ?, ?", true);
  stmt->Bind(1, 12);
  EXPECT_EQ(stmt->ParamValueAsText(1), "");
  // With no stored values each ? is replaced by an empty text, also the one that was bound, so
  // this output is of use just while SQL logging is on.
  EXPECT_EQ(stmt->SQLWithInlinedParams(), "SELECT , ");

  qmtest::TempDir logs;
  TKorLogFamily* family = SQLite3LogFamily();
  // Level and folder belong to the log family and not to this test, so they are saved here and put
  // back at the end. The checks in between are EXPECTs: a failing ASSERT would return early and
  // skip the restore.
  const TKorLogInfos oldLevel = family->Level();
  const std::string oldPath = family->DestinationPath();
  family->SetDestinationPath(logs.str());
  family->SetLevel({sllSQL});
  {
    auto logged = props.NewThreadSafeStatement();
    logged->Prepare("UPDATE AlarmRecord SET BatteryName = ?, Value = ?, EndTime = ?, StartTime = ? WHERE ID = ?");
    logged->BindTextU(1, "x'y");
    logged->Bind(2, 2.5);
    logged->BindNull(3);
    logged->BindDateTime(4, plat::EncodeDateTime(2016, 3, 4, 10, 20, 30, 0));
    logged->Bind(5, 3);
    EXPECT_EQ(logged->ParamValueAsText(1), "x'y");
    // Position 6 of five gives an empty text here, where the base class answers "?OOR?".
    EXPECT_EQ(logged->ParamValueAsText(6), "");
    // Values go in without quotes or escaping, as x'y shows, so the result is meant for reading in
    // a log and cannot be run as SQL.
    const RawUTF8 inlined =
        "UPDATE AlarmRecord SET BatteryName = x'y, Value = 2.5, EndTime = NULL, StartTime = 2016-03-04T10:20:30 "
        "WHERE ID = 3";
    EXPECT_EQ(logged->SQLWithInlinedParams(), inlined);
    logged->ExecutePrepared();
    EXPECT_EQ(logged->UpdateCount(), 1);
    TKorLog* log = family->KorLog();
    // Flushes the log first, so that its lines are in the file when it is read back.
    log->Flush(false);
    EXPECT_NE(qmtest::ReadFile(log->FileName()).find(inlined), std::string::npos);
  }
  family->SetLevel(oldLevel);
  family->SetDestinationPath(oldPath);
}

TEST_F(SqlDbStatementTest, InsertTextFromAResultAndRowsCopiedThroughIt) {
  props.ExecuteNoResult("CREATE TABLE Source(a INTEGER, b FLOAT, c TEXT, d BLOB, e)", {});
  props.ExecuteNoResult("INSERT INTO Source VALUES(1, 1.5, 'x', x'0102', NULL), (2, -3.25, 'y''z', x'', 'w')", {});
  props.ExecuteNoResult("CREATE TABLE Target(a, b, c, d, e)", {});
  auto rows = props.NewThreadSafeStatement();
  rows->Execute("SELECT a, b, c, d, e FROM Source ORDER BY a", true);
  // The statement has to stand on a row before ColumnsToSQLInsert is called, because the column
  // types are taken from the current values: in the first row e is NULL.
  ASSERT_TRUE(rows->Step());
  TSQLDBColumnPropertyDynArray fields;
  EXPECT_EQ(rows->ColumnsToSQLInsert("Target", fields), "insert into Target (a,b,c,d,e) values (?,?,?,?,?)");
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0].ColumnType, ftInt64);
  EXPECT_EQ(fields[3].ColumnType, ftBlob);
  EXPECT_EQ(fields[4].ColumnType, ftUTF8);  // a NULL column is taken as text
  EXPECT_EQ(rows->ColumnsToSQLInsert("", fields), "");
  auto insert = props.NewThreadSafeStatement();
  // Fills fields again, since the call with the empty table name was given the same array.
  insert->Prepare(rows->ColumnsToSQLInsert("Target", fields));
  // The first row is already current, so the loop copies before it steps; a plain while loop on
  // Step would lose that row.
  do {
    insert->Reset();
    // Binds by the types recorded in fields from the first row, not by those of each value. Column
    // e is recorded as text, so its NULL arrives in Target as ''.
    insert->BindFromRows(fields, rows.get());
    insert->ExecutePrepared();
  } while (rows->Step());
  // Both statements are released before another process reads the file, so nothing is left pending
  // on this connection.
  insert.reset();
  rows.reset();
  qmtest::CommandResult r = ormtest::Sqlite3Tool(
      file.file(), "SELECT quote(a), quote(b), quote(c), quote(d), quote(e) FROM Target ORDER BY a");
  EXPECT_EQ(r.output, "1|1.5|'x'|X'0102'|''\n2|-3.25|'y''z'|X''|'w'\n");
}

}  // namespace
