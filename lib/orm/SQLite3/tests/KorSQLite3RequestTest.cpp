// Statements: preparing, binding, stepping, column access, whole-statement execution, JSON tables,
// engine errors, the statement cache and blob streams.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "lib/orm/KorNameValue.h"
#include "lib/orm/KorStreams.h"
#include "lib/orm/SQLite3/KorSQLite3.h"
#include "SQLiteTestSupport.h"

using namespace kor;

namespace {

// A fresh in-memory connection, opened and closed by the raw engine so that the statements under
// test are the only users of the layer.
class RequestTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests can rely on an open
  // connection.
  void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); }
  // The requests are locals of the test bodies and already gone here, so a statement still counted
  // was left open by a test or by the layer. The count says how many, where the close would only
  // fail.
  void TearDown() override {
    // A plain close fails while any statement is left unfinalised.
    EXPECT_EQ(ormtest::OpenStatements(db), 0);
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
  }
  // ASSERT_EQ leaves just this helper: a failed set-up statement is reported with its text, but
  // the test body goes on. Several statements in one text are all run.
  void Exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
  // Reads through the raw engine, so results written by the layer are checked without it.
  std::string Query(const std::string& sql) { return ormtest::RawQuery(db, sql); }

  sqlite3* db = nullptr;
};

// Returns -1 when nothing is thrown, which no engine code equals, so a missing error fails the
// comparison.
int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ESQLite3Exception& e) {
    return e.ErrorCode;
  }
  return -1;
}

TEST_F(RequestTest, TextsWithoutStatementsPrepareNothingAndStepIsMisuse) {
  // The engine compiles such texts to a null statement and reports success. Prepare passes that
  // on, and using the request afterwards must raise an error instead of handing the null on.
  for (const char* sql : {"", "   ", "-- only a comment", "/* block */", " ; ;  ", "/* a */ ; -- b"}) {
    SCOPED_TRACE(sql);
    TSQLRequest r;
    EXPECT_EQ(r.Prepare(db, sql), SQLITE_OK);
    EXPECT_EQ(r.Request(), nullptr);
    EXPECT_EQ(r.FieldCount(), 0);
    EXPECT_EQ(CodeOf([&] { r.Step(); }), SQLITE_MISUSE);
    EXPECT_EQ(CodeOf([&] { r.Reset(); }), SQLITE_MISUSE);
    EXPECT_EQ(r.PrepareNext(), SQLITE_DONE);
  }
}

TEST_F(RequestTest, LeadingEmptyStatementsAreSkipped) {
  TSQLRequest r;
  // Two empty statements stand before the SELECT, one blank and one a comment that the line break
  // ends. If they were not passed over, Request() would be null.
  r.Prepare(db, " ; -- nothing\n ; SELECT 7 AS x");
  ASSERT_NE(r.Request(), nullptr);
  ASSERT_EQ(r.Step(), SQLITE_ROW);
  EXPECT_EQ(r.FieldInt(0), 7);
  r.Close();
}

TEST_F(RequestTest, ExecuteRunsTheFirstStatementAndExecuteAllEveryOne) {
  Exec("CREATE TABLE t(x)");
  const std::string two = "INSERT INTO t VALUES(1); INSERT INTO t VALUES(2);";
  TSQLRequest r;
  // Of two inserts one is run, so the table holds a single 1 before ExecuteAll adds 1 and 2.
  r.Execute(db, two);
  EXPECT_EQ(Query("SELECT group_concat(x) FROM t"), "1");
  r.ExecuteAll(db, two);
  EXPECT_EQ(Query("SELECT group_concat(x) FROM t"), "1,1,2");
  // Both statements of a two-select text produce their rows.
  char* buf = nullptr;
  size_t len = 0;
  // The stream sets buf and len when it is flushed or closed, so both are read after fclose, and
  // the buffer is then the caller's to free.
  std::FILE* out = open_memstream(&buf, &len);
  r.ExecuteDebug(db, "SELECT 1, 'a'; SELECT 2, 'b'", out);
  std::fclose(out);
  EXPECT_EQ(std::string(buf, len), "1|a|\n2|b|\n");
  std::free(buf);
}

TEST_F(RequestTest, PreparingAgainFinalisesThePreviousStatement) {
  TSQLRequest r;
  r.Prepare(db, "SELECT 1");
  // Overwriting the handle without finalising the first statement would leave two open, and the
  // close in TearDown would fail.
  r.Prepare(db, "SELECT 2");
  EXPECT_EQ(ormtest::OpenStatements(db), 1);
  ASSERT_EQ(r.Step(), SQLITE_ROW);
  EXPECT_EQ(r.FieldInt(0), 2);
  r.Close();
  EXPECT_EQ(ormtest::OpenStatements(db), 0);
}

TEST_F(RequestTest, PrepareNextWalksAMultiStatementText) {
  const RawUTF8 sql = "SELECT 1; ; SELECT 'two' AS t;  ";
  TSQLRequest r;
  r.Prepare(db, sql);
  ASSERT_EQ(r.Step(), SQLITE_ROW);
  EXPECT_EQ(r.FieldInt(0), 1);
  // Passes over the empty statement between the semicolons and lands on the second SELECT.
  EXPECT_EQ(r.PrepareNext(), SQLITE_OK);
  ASSERT_EQ(r.Step(), SQLITE_ROW);
  EXPECT_EQ(r.FieldUTF8(0), "two");
  EXPECT_EQ(r.FieldName(0), "t");
  // Blanks after the last semicolon count as the end of the text, not as one more statement.
  EXPECT_EQ(r.PrepareNext(), SQLITE_DONE);
  r.Close();
}

TEST_F(RequestTest, EngineAndWrapperErrorsCarryTheirCodes) {
  Exec("CREATE TABLE u(k INTEGER PRIMARY KEY, v TEXT NOT NULL)");
  Exec("INSERT INTO u VALUES(1, 'a')");
  struct Case {
    const char* name;
    std::function<void()> call;
    int code;
  };
  // Shared by reference with most of the calls below, which is why the loop closes it after each
  // case.
  TSQLRequest r;
  // Columns count from 0 and parameters from 1: with two columns, 5 and -1 are out of range, and
  // with one parameter, so is 2. Constraint failures carry the primary code, the same for a
  // duplicate key and a missing value.
  const std::vector<Case> cases = {
      {"syntax", [&] { r.Execute(db, "SELEC 1"); }, SQLITE_ERROR},
      {"missing table", [&] { r.Execute(db, "SELECT * FROM nowhere"); }, SQLITE_ERROR},
      {"unique key", [&] { r.Execute(db, "INSERT INTO u VALUES(1, 'b')"); }, SQLITE_CONSTRAINT},
      {"not null", [&] { r.Execute(db, "INSERT INTO u VALUES(2, NULL)"); }, SQLITE_CONSTRAINT},
      {"no connection", [&] { r.Execute(nullptr, "SELECT 1"); }, SQLITE_CANTOPEN},
      {"column past the end",
       [&] {
         r.Prepare(db, "SELECT 1, 2");
         r.Step();
         r.FieldInt(5);
       },
       SQLITE_RANGE},
      {"negative column",
       [&] {
         r.Prepare(db, "SELECT 1, 2");
         r.Step();
         r.FieldUTF8(-1);
       },
       SQLITE_RANGE},
      {"column name past the end",
       [&] {
         // No step is needed: column names are known once the statement is prepared.
         r.Prepare(db, "SELECT 1");
         r.FieldName(1);
       },
       SQLITE_RANGE},
      {"field index without statement", [&] { TSQLRequest().FieldIndex("x"); }, SQLITE_MISUSE},
      {"bind past the parameters",
       [&] {
         r.Prepare(db, "SELECT ?");
         r.Bind(2, 5);
       },
       SQLITE_RANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeOf(c.call), c.code);
    // Several cases throw with a statement still prepared, which would otherwise stay open into
    // the next case or the TearDown count.
    r.Close();
  }
  try {
    // The table above has shown that this call throws; here the message and the empty connection
    // pointer are checked.
    r.Execute(nullptr, "SELECT 1");
  } catch (const ESQLite3Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid SQlite3 database handle (14)");
    EXPECT_EQ(e.DB, nullptr);
  }
  try {
    // Row 1 is still there, since the failed inserts changed nothing, so the same key collides
    // again.
    r.Execute(db, "INSERT INTO u VALUES(1, 'b')");
  } catch (const ESQLite3Exception& e) {
    EXPECT_NE(std::string(e.what()).find("UNIQUE"), std::string::npos) << e.what();
    EXPECT_EQ(e.DB, db);
  }
  // A null connection is refused even with a success code, while SQLITE_DONE passes through as a
  // normal result.
  EXPECT_THROW(SQLite3Check(nullptr, SQLITE_OK), ESQLite3Exception);
  EXPECT_EQ(SQLite3Check(db, SQLITE_DONE), SQLITE_DONE);
}

TEST_F(RequestTest, BoundValuesReadBackByType) {
  // The column has no declared type, so the engine stores each value as it was bound and the types
  // below can be compared exactly.
  Exec("CREATE TABLE v(x)");
  TSQLRequest r;
  // The length is given because the first byte is zero, where a plain C string would end.
  const std::string blob("\x00\x01\xFF", 3);
  TMemoryStream ms;
  ms.WriteBuffer("stream", 6);
  struct Case {
    std::function<void(TSQLRequest&)> bind;
    int type;
    std::string text;  // the engine's text of the stored value
  };
  // The first number is -(2^53 + 1), which a double cannot hold: a detour through floating point
  // would change its last digit.
  const std::vector<Case> cases = {
      {[](TSQLRequest& q) { q.Bind(1, int64_t(-9007199254740993)); }, SQLITE_INTEGER, "-9007199254740993"},
      {[](TSQLRequest& q) { q.Bind(1, 42u); }, SQLITE_INTEGER, "42"},
      {[](TSQLRequest& q) { q.Bind(1, 2.5); }, SQLITE_FLOAT, "2.5"},
      {[](TSQLRequest& q) { q.Bind(1, RawUTF8("h\xC3\xA9llo")); }, SQLITE_TEXT, "h\xC3\xA9llo"},
      {[&](TSQLRequest& q) { q.Bind(1, blob.data(), 3); }, SQLITE_BLOB, blob},
      {[&](TSQLRequest& q) { q.Bind(1, ms); }, SQLITE_BLOB, "stream"},
      {[](TSQLRequest& q) { q.BindNull(1); }, SQLITE_NULL, ""},
      {[](TSQLRequest& q) { q.BindZero(1, 4); }, SQLITE_BLOB, std::string(4, '\0')},
  };
  for (const Case& c : cases) {
    r.Prepare(db, "INSERT INTO v VALUES(?)");
    EXPECT_EQ(r.ParamCount(), 1);
    c.bind(r);
    r.Execute();
    r.Prepare(db, "SELECT x FROM v WHERE rowid = last_insert_rowid()");
    ASSERT_EQ(r.Step(), SQLITE_ROW);
    // The type is read before any value, because the engine leaves it undefined once a column has
    // been converted.
    EXPECT_EQ(r.FieldType(0), c.type);
    EXPECT_EQ(r.FieldNull(0), c.type == SQLITE_NULL);
    if (c.type == SQLITE_BLOB) {
      EXPECT_EQ(std::string(r.FieldBlob(0)), c.text);
      auto s = r.FieldBlobToStream(0);
      EXPECT_EQ(s->Size(), static_cast<int64_t>(c.text.size()));
    } else {
      EXPECT_EQ(r.FieldUTF8(0), c.text);
    }
    r.Close();
  }
  // After Close there is no statement left, and the count is 0 instead of an error.
  EXPECT_EQ(r.ParamCount(), 0);
}

TEST_F(RequestTest, ColumnsConvertAndAreFoundByNameIgnoringCase) {
  TSQLRequest r;
  r.Prepare(db, "SELECT 'caf\xC3\xA9 \xE2\x82\xAC' AS Label, 3.75 AS Amount, '12' AS Num");
  ASSERT_EQ(r.Step(), SQLITE_ROW);
  // The accented letter and the euro sign take two and three bytes in UTF-8 but one each here, E9
  // and 80.
  EXPECT_EQ(std::string(r.FieldA(0)), "caf\xE9 \x80");  // Windows-1252
  RawUnicode w = r.FieldW(0);
  // Six characters give six 16-bit units, but the index below counts bytes: unit 3 starts at byte
  // 6 and unit 5 at byte 10.
  ASSERT_EQ(w.Units(), 6u);
  EXPECT_EQ(static_cast<uint8_t>(w[6]), 0xE9);
  EXPECT_EQ(static_cast<uint8_t>(w[10]), 0xAC);  // the euro sign U+20AC, little-endian
  EXPECT_EQ(static_cast<uint8_t>(w[11]), 0x20);
  EXPECT_DOUBLE_EQ(r.FieldDouble(1), 3.75);
  EXPECT_EQ(r.FieldInt(2), 12);
  EXPECT_EQ(r.FieldIndex("amount"), 1);
  EXPECT_EQ(r.FieldIndex("LABEL"), 0);
  EXPECT_EQ(r.FieldIndex("none"), -1);
  EXPECT_NE(r.FieldValue(1), nullptr);
  // A statement in Windows-1252 is read as UTF-8.
  r.PrepareAnsi(db, WinAnsiString("SELECT 'caf\xE9 \x80'"));
  ASSERT_EQ(r.Step(), SQLITE_ROW);
  EXPECT_EQ(r.FieldUTF8(0), "caf\xC3\xA9 \xE2\x82\xAC");
  r.Close();
}

TEST_F(RequestTest, ColumnArraysGrowInStepsAndReturnTheCount) {
  Exec("CREATE TABLE n(x INTEGER)");
  Exec("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300) INSERT INTO n SELECT i FROM c");
  TSQLRequest r;
  TInt64DynArray ids;
  EXPECT_EQ(r.Execute(db, "SELECT x FROM n ORDER BY x", ids), 300);
  // 300 rows need two steps of 256. The size is thus not the row count, and callers must use the
  // returned number; entries from 300 on are not results.
  EXPECT_EQ(ids.size(), 512u);  // grown by 256 and not shortened
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[299], 300);
  TRawUTF8DynArray texts;
  EXPECT_EQ(r.Execute(db, "SELECT x FROM n WHERE x <= 20", texts), 20);
  // 20 rows take two steps of 16.
  EXPECT_EQ(texts.size(), 32u);  // 16 at a time while short
  EXPECT_EQ(texts[19], "20");
  EXPECT_EQ(r.Execute(db, "SELECT x FROM n WHERE x > 1000", texts), 0);
  // Starts at 99 so that a query without rows is seen to set 0 and not to leave the old value.
  int64_t id = 99;
  r.Execute(db, "SELECT x FROM n WHERE x > 1000", id);
  EXPECT_EQ(id, 0);
  RawUTF8 text = "old";
  r.Execute(db, "SELECT max(x) FROM n", text);
  EXPECT_EQ(text, "300");
  r.Execute(db, "UPDATE n SET x = x", id);  // no result column
  EXPECT_EQ(id, 0);
}

TEST_F(RequestTest, JsonTablesInBothLayouts) {
  Exec("CREATE TABLE j(a, b)");
  struct Case {
    const char* sql;
    bool expand;
    std::string json;
    int rows;
  };
  // The cases run in order on one connection: k is created, filled and counted by the last three.
  // Without rows the expanded layout falls back to the compact one, so column names are still
  // delivered. A blob becomes base64 after a three-byte marker, with x'00FF' giving AP8=, and an
  // empty blob becomes null. The literal is split there because the hex escape would otherwise
  // take in the A.
  const std::vector<Case> cases = {
      {"SELECT 1 AS i, 2.5 AS f, 'say \"hi\"' AS t, NULL AS n", false,
       "{\"fieldCount\":4,\"values\":[\"i\",\"f\",\"t\",\"n\",1,2.5,\"say \\\"hi\\\"\",null]}\n", 1},
      {"SELECT 1 AS i, 2.5 AS f, 'say \"hi\"' AS t, NULL AS n", true,
       "[{\"i\":1,\"f\":2.5,\"t\":\"say \\\"hi\\\"\",\"n\":null}]\n", 1},
      {"SELECT a, b FROM j", true, "{\"fieldCount\":2,\"values\":[\"a\",\"b\"]}\n", 0},
      {"SELECT a, b FROM j", false, "{\"fieldCount\":2,\"values\":[\"a\",\"b\"]}\n", 0},
      {"SELECT 1 AS x UNION ALL SELECT 2", true, "[{\"x\":1},{\"x\":2}]\n", 2},
      {"SELECT 1 AS x UNION ALL SELECT 2", false, "{\"fieldCount\":1,\"values\":[\"x\",1,2]}\n", 2},
      {"SELECT x'00FF' AS b", false, "{\"fieldCount\":1,\"values\":[\"b\",\"\xEF\xBF\xB0" "AP8=\"]}\n", 1},
      {"SELECT x'' AS b, -0.0 AS z", true, "[{\"b\":null,\"z\":0}]\n", 1},
      {"SELECT 'tab\there' AS \"we\"\"ird\"", true, "[{\"we\\\"ird\":\"tab\\there\"}]\n", 1},
      // No JSON number is infinite: such a value is written as null.
      {"SELECT 1e999 AS inf, -1e999 AS ninf", false, "{\"fieldCount\":2,\"values\":[\"inf\",\"ninf\",null,null]}\n", 1},
      // A statement without result columns still runs.
      {"CREATE TABLE k(x)", true, "[]\n", 0},
      {"INSERT INTO k VALUES(1)", false, "{\"FieldCount\":0}", 0},
      {"SELECT count(*) AS c FROM k", false, "{\"fieldCount\":1,\"values\":[\"c\",1]}\n", 1},
  };
  TSQLRequest r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Starts at -1 so that a count of 0 is seen to be written.
    int count = -1;
    EXPECT_EQ(r.ExecuteJSON(db, c.sql, c.expand, &count), c.json);
    EXPECT_EQ(count, c.rows);
  }
  int count = -1;
  // An engine error gives an empty text and a count of 0 here, where the plain Execute calls
  // throw.
  EXPECT_EQ(r.ExecuteJSON(db, "SELECT * FROM missing", true, &count), "");
  EXPECT_EQ(count, 0);
}

TEST_F(RequestTest, JsonOfAPreparedRequestLeavesItOpen) {
  TSQLRequest r;
  r.Prepare(db, "SELECT ?1 AS v");
  r.Bind(1, 5);
  TRawByteStringStream s;
  // An empty SQL text means the statement already prepared, with the 5 bound to it.
  EXPECT_EQ(r.Execute(db, "", s, false), 1);
  EXPECT_EQ(std::string(s.DataString()), "{\"fieldCount\":1,\"values\":[\"v\",5]}\n");
  ASSERT_NE(r.Request(), nullptr);
  // The engine accepts new bindings only on a statement that has been reset.
  r.Reset();
  r.Bind(1, RawUTF8("x"));
  ASSERT_EQ(r.Step(), SQLITE_ROW);
  EXPECT_EQ(r.FieldUTF8(0), "x");
  r.Close();
}

// Texts with every kind of escape, read back by an independent JSON parser in both layouts.
TEST_F(RequestTest, JsonTablesParseWithPython) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  Exec("CREATE TABLE p(id INTEGER, t TEXT, f REAL, b BLOB)");
  TSQLRequest r;
  std::string expected = "[";
  for (int i = 0; i < 40; ++i) {
    std::string t;
    // Gives codes 1 to 127, so never a zero byte. 13 and 127 share no factor, so the 39 characters
    // of a row all differ, and 7 shifts the set from row to row until control characters, quotes
    // and backslashes have all come up.
    for (int k = 1; k < 40; ++k) t += static_cast<char>((i * 7 + k * 13) % 127 + 1);
    t += "\xC3\xA9\xE2\x82\xAC/\\\"";
    r.Prepare(db, "INSERT INTO p VALUES(?, ?, ?, ?)");
    r.Bind(1, i);
    r.Bind(2, t);
    // Multiples of 1/8 are exact in binary and in short decimals, so both sides get the same sum:
    // 0.125 x 780 - 40 x 2 = 17.5.
    r.Bind(3, i * 0.125 - 2);
    r.BindNull(4);
    r.Execute();
  }
  for (bool expand : {true, false}) {
    SCOPED_TRACE(expand);
    qmtest::TempDir dir;
    qmtest::WriteFile(dir / "t.json", r.ExecuteJSON(db, "SELECT id, t, f, b FROM p ORDER BY id", expand));
    // The script rebuilds the rows from either layout and prints a digest that SQLite computes too.
    const std::string script =
        "import json,sys\n"
        "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
        "if isinstance(d,dict):\n"
        "  n=d['fieldCount'];v=d['values'][n:];rows=[v[i:i+n] for i in range(0,len(v),n)]\n"
        "else:\n"
        "  rows=[[o['id'],o['t'],o['f'],o['b']] for o in d]\n"
        "print(len(rows), sum(r[0] for r in rows), sum(len(r[1]) for r in rows), sum(r[2] for r in rows),"
        " all(r[3] is None for r in rows))\n";
    qmtest::WriteFile(dir / "check.py", script);
    auto out = qmtest::Run("/usr/bin/python3 " + (dir / "check.py").string() + " " + (dir / "t.json").string());
    // A text that Python cannot parse ends the script with an error, so the exit code is checked
    // before the digest.
    ASSERT_EQ(out.exitCode, 0) << out.output;
    // Both sides count characters and not bytes: 39 + 5 = 44 in each of the 40 rows, 1760 in all.
    // The digest reads 40 780 1760 17.5 True.
    EXPECT_EQ(out.output, Query("SELECT count(*) || ' ' || sum(id) || ' ' || sum(length(t)) || ' ' || "
                                "printf('%.1f', sum(f)) || ' True' FROM p") + "\n");
  }
}

// ---- the statement cache -----------------------------------------------------------------------

TEST_F(RequestTest, CachedStatementsArePreparedOnceByExactText) {
  Exec("CREATE TABLE c(x)");
  TSQLStatementCached cache;
  cache.Init(db);
  TSQLRequest& a = cache.Prepare("SELECT ?1 + 1");
  // The raw handle is kept to tell later whether the cache gave back the same statement or
  // compiled a new one.
  sqlite3_stmt* first = a.Request();
  a.Bind(1, 41);
  ASSERT_EQ(a.Step(), SQLITE_ROW);
  EXPECT_EQ(a.FieldInt(0), 42);
  // The same text: the same statement, reset and with its bindings cleared.
  TSQLRequest& b = cache.Prepare("SELECT ?1 + 1");
  EXPECT_EQ(b.Request(), first);
  ASSERT_EQ(b.Step(), SQLITE_ROW);
  // An unbound parameter is NULL and NULL + 1 is NULL; with the old 41 still bound this would be
  // 42.
  EXPECT_TRUE(b.FieldNull(0));
  // Texts that differ in case are different statements.
  TSQLRequest& c = cache.Prepare("select ?1 + 1");
  EXPECT_NE(c.Request(), first);
  EXPECT_EQ(cache.Count, 2);
  // 300 different texts on top of the two above make the cache grow. The check after the loop
  // shows that the first statement is still found, with its handle unchanged.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(cache.Prepare("INSERT INTO c VALUES(" + std::to_string(i) + ")").Step(), SQLITE_DONE);
  EXPECT_EQ(cache.Count, 302);
  EXPECT_EQ(cache.Prepare("SELECT ?1 + 1").Request(), first);
  EXPECT_EQ(ormtest::OpenStatements(db), 302);
  // Has to come before the connection closes, since the cached statements count as open.
  cache.ReleaseAllDBStatements();
  EXPECT_EQ(cache.Count, 0);
  EXPECT_EQ(ormtest::OpenStatements(db), 0);
  // Usable again after the release.
  TSQLRequest& d = cache.Prepare("SELECT 5");
  ASSERT_EQ(d.Step(), SQLITE_ROW);
  EXPECT_EQ(d.FieldInt(0), 5);
  cache.ReleaseAllDBStatements();
}

TEST_F(RequestTest, ATextThatFailsToPrepareIsNotCached) {
  TSQLStatementCached cache;
  cache.Init(db);
  // Each use reports the engine's error, not a misuse of an empty cached entry.
  EXPECT_EQ(CodeOf([&] { cache.Prepare("SELECT * FROM later"); }), SQLITE_ERROR);
  // The same text again: had the first failure left an entry without a statement, this would not
  // report the engine's error.
  EXPECT_EQ(CodeOf([&] { cache.Prepare("SELECT * FROM later"); }), SQLITE_ERROR);
  EXPECT_EQ(cache.Count, 0);
  Exec("CREATE TABLE later(x); INSERT INTO later VALUES(3)");
  // The text that failed twice now prepares, because the table exists and no failure was
  // remembered.
  TSQLRequest& r = cache.Prepare("SELECT * FROM later");
  ASSERT_EQ(r.Step(), SQLITE_ROW);
  EXPECT_EQ(r.FieldInt(0), 3);
  cache.ReleaseAllDBStatements();
}

// ---- blob streams ------------------------------------------------------------------------------

TEST_F(RequestTest, BlobStreamsStayWithinTheBlob) {
  Exec("CREATE TABLE b(data BLOB); INSERT INTO b VALUES(x'00112233445566778899')");
  {
    // Opens row 1 for writing. The inner block closes the stream before the table is read back.
    TSQLBlobStream s(db, "main", "b", "data", 1, true);
    EXPECT_EQ(s.Size(), 10);
    EXPECT_EQ(s.Seek(8, soFromBeginning), 8);
    // Only the two bytes up to the end are written.
    EXPECT_EQ(s.Write("ABCD", 4), 2);
    // The position is at byte 10, the end, so nothing is written and no error is raised: a blob
    // stream cannot grow the blob.
    EXPECT_EQ(s.Write("EF", 2), 0);
    EXPECT_EQ(s.Seek(-4, soFromEnd), 6);
    char buf[8] = {};
    // From position 6, four of the eight bytes asked for remain: 66 and 77 from the insert, then
    // the A and B just written.
    EXPECT_EQ(s.Read(buf, 8), 4);
    EXPECT_EQ(std::string(buf, 4), std::string("\x66\x77" "AB", 4));
    // Seeks beyond either end stop at the end, 10, or at the start, 0.
    EXPECT_EQ(s.Seek(100, soFromCurrent), 10);
    EXPECT_EQ(s.Seek(-100, soFromCurrent), 0);
    EXPECT_NE(s.Handle(), nullptr);
  }
  // Only the last two bytes changed, from 88 99 to 41 42, and the length is still ten.
  EXPECT_EQ(Query("SELECT hex(data) FROM b"), "00112233445566774142");
  {
    TSQLBlobStream s(db, "main", "b", "data", 1, false);
    EXPECT_THROW(s.Write("x", 1), ESQLite3Exception);  // a read-only blob refuses the write
  }
  // There is no row 99, so the constructor itself throws and no stream object comes to exist.
  EXPECT_EQ(CodeOf([&] { TSQLBlobStream(db, "main", "b", "data", 99, false); }), SQLITE_ERROR);
}

}  // namespace
