// Statement rows written out at once: JSON in both layouts checked by jq and against the sqlite3
// tool's own JSON, CSV read back by Python's csv module, the TAB form and the byte-order mark.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorNameValue.h"
#include "SqlDbTestSupport.h"

using namespace kor;

namespace {

// Checks the JSON and CSV writers of database statements against independent readers and exact
// bytes. The fixture creates one table in a fresh SQLite file, Add fills it, and Query returns an
// executed statement whose rows a test exports. Results are compared with the sqlite3 tool, with
// Python's json and csv modules, or with literal strings. Two statement subclasses redirect the
// row writer to the shared base class, so that it is tested on the same data.
std::string Hex(std::string_view s) {
  static const char* const digits = "0123456789abcdef";
  std::string h;
  // Unsigned, because a byte above 0x7F would otherwise become a negative index. 0xE9 gives "e9".
  for (unsigned char c : s) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

// Member order matters: file is declared before props, which opens it in the constructor and is
// destroyed first.
class SqlDbExportTest : public ::testing::Test {
 protected:
  SqlDbExportTest() : props(file.file(), "", "", "") {
    // Column n has no declared type, so SQLite stores integers, floats and texts in it as given.
    props.ExecuteNoResult("CREATE TABLE Export(i INTEGER, d FLOAT, t TEXT, b BLOB, n, dt TEXT, dd TEXT)", {});
  }
  // One row; NULL values are written into the text (an array of constants has no NULL).
  void Add(const RawUTF8& Values, std::initializer_list<TVarRec> Params) {
    // Values may mix question marks with literals such as NULL or x''; Params supplies one
    // constant for each question mark, in order.
    props.ExecuteNoResult("INSERT INTO Export(i, d, t, b, n, dt, dd) VALUES(" + Values + ")", Params);
  }
  std::unique_ptr<TSQLDBStatement> Query(const RawUTF8& SQL) {
    auto stmt = props.NewThreadSafeStatement();
    stmt->Execute(SQL, true);
    return stmt;
  }
  std::string Path(const std::string& name) const { return (dir / name).string(); }
  // Python's csv module reading the file: one line per row, each field as hex, separated by blanks.
  std::string PythonCSV(const std::string& File, char Delimiter) {
    EXPECT_TRUE(qmtest::HaveTool("/usr/bin/python3"));
    // newline='' keeps CR and LF inside fields as they are, and utf-8-sig skips a leading
    // byte-order mark if there is one, so the same script reads both kinds of file. Hex output
    // keeps line breaks and blanks within a field from being confused with the separators.
    const std::string script =
        "import csv, sys\n"
        "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n"
        "    rows = list(csv.reader(f, delimiter=sys.argv[2]))\n"
        "print('\\n'.join(' '.join(x.encode().hex() for x in r) for r in rows))\n";
    qmtest::CommandResult r = qmtest::Run("/usr/bin/python3 -c " + qmtest::ShellQuote(script) + " " +
                                          qmtest::ShellQuote(File) + " " + qmtest::ShellQuote(std::string(1, Delimiter)));
    EXPECT_EQ(r.exitCode, 0);
    return r.output;
  }
  static std::string HexRows(const std::vector<std::vector<std::string>>& Rows) {
    std::string out;
    for (const auto& row : Rows) {
      // Must match the join in the Python script: a row of "a" and an empty text gives "61", a
      // blank and then the line feed.
      for (size_t i = 0; i < row.size(); ++i) out += (i ? " " : "") + Hex(row[i]);
      out += '\n';
    }
    return out;
  }

  ormtest::EventFile file;
  TSQLDBSQLite3ConnectionProperties props;
  qmtest::TempDir dir;
};

// The texts that JSON and CSV must carry unharmed.
const char* const kAwkward = "quote \" backslash \\ slash / tab\t nl\n cr\r ctrl\x01 utf8 Grüße €, comma; 'single'";

TEST_F(SqlDbExportTest, JSONAgreesWithTheSqlite3ToolAndJq) {
  ASSERT_TRUE(qmtest::HaveTool("jq"));
  ASSERT_TRUE(qmtest::HaveTool("sqlite3"));
  ASSERT_TRUE(qmtest::HaveTool("/usr/bin/python3"));
  // The explicit length 3 keeps the zero byte at the start of the blob; without it the string
  // would end there. The Base64 form with its magic prefix is how a blob is passed as a text
  // constant.
  Add("?, ?, ?, ?, NULL, ?, ?", {1, 2.5, kAwkward, std::string_view(BinToBase64WithMagic(std::string("\x00\xff\x01", 3))),
                                 "2016-03-04T10:20:30", "2016-03-04"});
  // The magic prefix with nothing after it stands for an empty blob.
  Add("?, ?, ?, ?, ?, ?, ?", {-7, 1e-7, "", std::string_view(JSON_BASE64_MAGIC), 3, "", "1999-12-31"});
  props.ExecuteNoResult("INSERT INTO Export VALUES(NULL, 123456789012345, NULL, x'', 0.1, NULL, NULL)", {});
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through floating point
  // would show up as ...992.
  props.ExecuteNoResult("INSERT INTO Export VALUES(9007199254740993, -0.5, '</script>', NULL, 'x', 'a', 'b')", {});
  const RawUTF8 sql = "SELECT i, d, t, b, n, dt, dd FROM Export ORDER BY rowid";

  // Starting at -1 shows that the call really sets the count.
  int32_t count = -1;
  qmtest::WriteFile(dir / "expanded.json", Query(sql)->FetchAllAsJSON(true, &count));
  EXPECT_EQ(count, 4);
  qmtest::WriteFile(dir / "flat.json", Query(sql)->FetchAllAsJSON(false));
  for (const char* name : {"expanded.json", "flat.json"}) {
    // jq exits with an error on malformed JSON, so the exit code alone is the syntax check.
    qmtest::CommandResult r = qmtest::Run("jq -e . " + qmtest::ShellQuote(Path(name)) + " > /dev/null");
    EXPECT_EQ(r.exitCode, 0) << name;
  }
  // The tool's JSON of the same rows, with the BLOB column as hex (its JSON has no form for bytes).
  qmtest::CommandResult tool = qmtest::Run(
      "sqlite3 -json " + qmtest::ShellQuote(file.file()) + " " +
      qmtest::ShellQuote("SELECT i, d, t, CASE WHEN b IS NULL THEN NULL ELSE hex(b) END AS b, n, dt, dd FROM Export "
                         "ORDER BY rowid") +
      " > " + qmtest::ShellQuote(Path("tool.json")));
  // Fatal, because the comparison below reads the file this command writes.
  ASSERT_EQ(tool.exitCode, 0);
  // The flat layout puts the column names first in values: 7 names and 4 rows of 7 make 35
  // entries, cut into rows from index 7 on. Both layouts must give equal rows before the expanded
  // one is compared with the tool. A null blob of ours may match either NULL or an empty hex text,
  // as an empty blob is exported as null. Otherwise the first character is the magic mark and the
  // rest must decode to the tool's hex.
  const std::string script = R"(
import base64, json, sys
expanded, flat, tool = (json.load(open(p, encoding='utf-8')) for p in sys.argv[1:4])
n = flat['fieldCount']
names, values = flat['values'][:n], flat['values'][n:]
assert list(flat) == ['fieldCount', 'values'], list(flat)
assert [dict(zip(names, values[k:k + n])) for k in range(0, len(values), n)] == expanded, 'layouts differ'
assert len(expanded) == len(tool), (len(expanded), len(tool))
for mine, ref in zip(expanded, tool):
    assert list(mine) == list(ref), (list(mine), list(ref))
    for key, a in mine.items():
        b = ref[key]
        if key == 'b':
            if a is None:
                assert b in (None, ''), (key, a, b)
            else:
                assert a[0] == '\ufff0' and base64.b64decode(a[1:]).hex().upper() == b, (key, a, b)
        elif isinstance(a, (int, float)) and not isinstance(a, bool):
            assert isinstance(b, (int, float)) and a == b, (key, a, b)
        else:
            assert a == b, (key, a, b)
print('ok')
)";
  qmtest::CommandResult check = qmtest::Run("/usr/bin/python3 -c " + qmtest::ShellQuote(script) + " " +
                                            qmtest::ShellQuote(Path("expanded.json")) + " " +
                                            qmtest::ShellQuote(Path("flat.json")) + " " +
                                            qmtest::ShellQuote(Path("tool.json")) + " 2>&1");
  // Standard error is merged into the output, so a failed assertion shows its values in the test
  // message.
  EXPECT_EQ(check.output, "ok\n");
}

TEST_F(SqlDbExportTest, JSONLayoutsOfTwoRowsAndOfNone) {
  props.ExecuteNoResult("CREATE TABLE Two(a, b)", {});
  props.ExecuteNoResult("INSERT INTO Two VALUES(1, 'x'), (2, 'y')", {});
  EXPECT_EQ(Query("SELECT a, b FROM Two ORDER BY a")->FetchAllAsJSON(true), "[{\"a\":1,\"b\":\"x\"},{\"a\":2,\"b\":\"y\"}]\n");
  // The names appear once, followed by the values of both rows without any row marks.
  EXPECT_EQ(Query("SELECT a, b FROM Two ORDER BY a")->FetchAllAsJSON(false),
            "{\"fieldCount\":2,\"values\":[\"a\",\"b\",1,\"x\",2,\"y\"]}\n");
  int32_t count = -1;
  EXPECT_EQ(Query("SELECT a, b FROM Two WHERE a > 5")->FetchAllAsJSON(true, &count), "[]\n");
  EXPECT_EQ(count, 0);
  TRawByteStringStream stream;
  EXPECT_EQ(Query("SELECT a, b FROM Two WHERE a > 5")->FetchAllToJSON(stream, false), 0);
  // Without rows the flat layout still carries the column names, while the expanded one is just an
  // empty array.
  EXPECT_EQ(stream.DataString(), "{\"fieldCount\":2,\"values\":[\"a\",\"b\"]}\n");
  // Only the rows after the current one are written.
  auto stmt = Query("SELECT a, b FROM Two ORDER BY a");
  // Step moves to the first row, and the export goes on from there, which leaves one row.
  ASSERT_TRUE(stmt->Step());
  EXPECT_EQ(stmt->FetchAllAsJSON(true, &count), "[{\"a\":2,\"b\":\"y\"}]\n");
  EXPECT_EQ(count, 1);
  // A NULL text is null; an empty BLOB is null; an infinite float is null, not a bare word.
  EXPECT_EQ(Query("SELECT NULL AS t, x'' AS b, 1e999 AS f, -1e999 AS g")->FetchAllAsJSON(true),
            "[{\"t\":null,\"b\":null,\"f\":null,\"g\":null}]\n");
}

// The statement base's one-row JSON writer, on an SQLite statement.
class TBaseJSONStatement : public TSQLDBSQLite3Statement {
 public:
  using TSQLDBSQLite3Statement::TSQLDBSQLite3Statement;
  // Names the base class explicitly to bypass the writer of the SQLite statement class; the rest
  // of the statement works as usual.
  void ColumnsToJSON(TJSONWriter& WR) override { TSQLDBStatement::ColumnsToJSON(WR); }
};

TEST_F(SqlDbExportTest, TheBaseRowWriterWritesWhatTheEngineWrites) {
  Add("?, ?, ?, ?, NULL, ?, ?", {1, 2.5, kAwkward, std::string_view(BinToBase64WithMagic(std::string("\x00\xff\x01", 3))),
                                 "2016-03-04T10:20:30", "2016-03-04"});
  // Covers the special values: NULLs, a float that overflows to infinity, an empty blob and an
  // empty text.
  Add("NULL, 1e999, NULL, x'', 0.1, NULL, ''", {});
  // The alias contains double quotes, so the writers must escape column names as well as values.
  const RawUTF8 sql = "SELECT i, d, t AS \"odd \"\"name\"\"\", b, n, dt, dd FROM Export ORDER BY rowid";
  for (bool expanded : {true, false}) {
    SCOPED_TRACE(expanded);
    TBaseJSONStatement base(props.MainConnection());
    base.Execute(sql, true);
    // Compares the two writers with each other and not with a literal, so a difference in either
    // one fails the test.
    EXPECT_EQ(base.FetchAllAsJSON(expanded), Query(sql)->FetchAllAsJSON(expanded));
  }
}

// Columns typed as dates and currency, as an engine with such types reports them.
class TTypedStatement : public TSQLDBSQLite3Statement {
 public:
  using TSQLDBSQLite3Statement::TSQLDBSQLite3Statement;
  TSQLDBFieldType ColumnType(int Col, int32_t* FieldSize) override {
    const TSQLDBFieldType t = TSQLDBSQLite3Statement::ColumnType(Col, FieldSize);
    // NULL wins over the name, otherwise dtNull would be written as a date instead of null.
    if (t == ftNull) return t;
    const RawUTF8 name = ColumnName(Col);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    if (name.rfind("dt", 0) == 0) return ftDate;
    if (name.rfind("cur", 0) == 0) return ftCurrency;
    return t;
  }
  void ColumnsToJSON(TJSONWriter& WR) override { TSQLDBStatement::ColumnsToJSON(WR); }
};

TEST_F(SqlDbExportTest, DatesAndCurrencyInEveryForm) {
  const RawUTF8 sql = "SELECT '2016-03-04 10:20:30' AS dtFull, '2016-03-04' AS dtDay, 1.23456 AS cur, NULL AS dtNull";
  // Each form gets a freshly executed statement, because an export uses up the rows.
  auto run = [&](const std::function<void(TSQLDBStatement&)>& f) {
    TTypedStatement s(props.MainConnection());
    s.Execute(sql, true);
    f(s);
  };
  run([](TSQLDBStatement& s) {
    // A date with a time gets a T between the two parts, one without stays a bare day, and
    // currency is rounded to four decimals: 1.23456 becomes 1.2346.
    EXPECT_EQ(s.FetchAllAsJSON(true),
              "[{\"dtFull\":\"2016-03-04T10:20:30\",\"dtDay\":\"2016-03-04\",\"cur\":1.2346,\"dtNull\":null}]\n");
  });
  for (bool tab : {false, true}) {
    run([&](TSQLDBStatement& s) {
      TRawByteStringStream out;
      EXPECT_EQ(s.FetchAllToCSVValues(&out, tab), 1);
      // The comma form quotes dates and the null word but not the currency; the TAB form quotes
      // nothing.
      EXPECT_EQ(out.DataString(),
                tab ? "dtFull\tdtDay\tcur\tdtNull\r\n2016-03-04T10:20:30\t2016-03-04\t1.2346\tnull\r\n"
                    : "\"dtFull\",\"dtDay\",\"cur\",\"dtNull\"\r\n\"2016-03-04T10:20:30\",\"2016-03-04\",1.2346,\"null\"\r\n");
    });
  }
}

TEST_F(SqlDbExportTest, CSVFormsBytes) {
  Add("?, ?, ?, ?, NULL, ?, ?", {1, 2.5, "plain text", std::string_view(BinToBase64WithMagic("\x01")),
                                 "2016-03-04T10:20:30", ""});
  const RawUTF8 sql = "SELECT i, d, t, b, n AS \"say \"\"n\"\"\" FROM Export";
  TRawByteStringStream csv, semicolon, tab, bom;
  EXPECT_EQ(Query(sql)->FetchAllToCSVValues(&csv, false), 1);
  // Numbers stay bare, and a quote inside a quoted name is doubled. A blob's content is not
  // exported; the word blob takes its place.
  EXPECT_EQ(csv.DataString(), "\"i\",\"d\",\"t\",\"b\",\"say \"\"n\"\"\"\r\n1,2.5,\"plain text\",\"blob\",\"null\"\r\n");
  EXPECT_EQ(Query(sql)->FetchAllToCSVValues(&semicolon, false, ';'), 1);
  EXPECT_EQ(semicolon.DataString(),
            "\"i\";\"d\";\"t\";\"b\";\"say \"\"n\"\"\"\r\n1;2.5;\"plain text\";\"blob\";\"null\"\r\n");
  // In TAB form the separator argument has no effect: the ';' given here does not appear in the
  // output.
  EXPECT_EQ(Query(sql)->FetchAllToCSVValues(&tab, true, ';'), 1);
  EXPECT_EQ(tab.DataString(), "i\td\tt\tb\tsay \"n\"\r\n1\t2.5\tplain text\tblob\tnull\r\n");
  EXPECT_EQ(Query(sql)->FetchAllToCSVValues(&bom, false, ',', true), 1);
  // The mark is the three UTF-8 bytes EF BB BF, and what follows must equal the plain export byte
  // for byte.
  EXPECT_EQ(bom.DataString(), "\xEF\xBB\xBF" + csv.DataString());
  // Nothing to write into, or no columns: nothing written.
  EXPECT_EQ(Query(sql)->FetchAllToCSVValues(nullptr, false), 0);
  TRawByteStringStream none;
  // An UPDATE has no result columns, so not even a header line is written.
  EXPECT_EQ(Query("UPDATE Export SET i = i")->FetchAllToCSVValues(&none, false), 0);
  EXPECT_EQ(none.DataString(), "");
  // No rows: the header line alone.
  TRawByteStringStream header;
  EXPECT_EQ(Query("SELECT i, t FROM Export WHERE 0")->FetchAllToCSVValues(&header, false), 0);
  EXPECT_EQ(header.DataString(), "\"i\",\"t\"\r\n");
}

TEST_F(SqlDbExportTest, CSVReadByPythonGivesTheRowsBack) {
  ASSERT_TRUE(qmtest::HaveTool("/usr/bin/python3"));
  // A fixed seed yields the same texts in each run, so a failure can be repeated.
  std::mt19937 rng(4180);
  // Favours what breaks CSV readers: both separators, single and paired quotes, each kind of line
  // end and blanks at the edges of a field.
  const std::vector<std::string> pieces = {"a", "Z", " ", "\"", "\"\"", ",", ";", "\r", "\n", "\r\n", "\t",
                                           "\\", "/", "é", "€", "null", "'", "x\"y", "\x01", "  "};
  // The first expected row is the header, which Python reads like any other line.
  std::vector<std::vector<std::string>> expected = {{"i", "t", "d", "n"}};
  for (int row = 0; row < 200; ++row) {
    std::string text;
    // Joins 0 to 7 pieces, so empty texts occur as well.
    for (int k = static_cast<int>(rng() % 8); k > 0; --k) text += pieces[rng() % pieces.size()];
    // The generator yields 0 to 2^32 - 1; subtracting 2^31 shifts this to the signed 32-bit range,
    // so negative numbers are covered.
    const int64_t i = static_cast<int64_t>(rng()) - (int64_t{1} << 31);
    Add("?, ?, ?, NULL, NULL, NULL, NULL", {i, 0.5 * row, std::string_view(text)});
    // NULL is exported as the word null. Half steps such as 1.5 for row 3 are exact in binary, so
    // no rounding can blur the comparison.
    expected.push_back({std::to_string(i), text, DoubleToUTF8(0.5 * row), "null"});
  }
  for (const char sep : {',', ';'}) {
    SCOPED_TRACE(sep);
    for (bool bom : {false, true}) {
      TFileStream out(Path("rows.csv"), TFileStream::fmCreate);
      // The returned count leaves out the header: 200 here, although Python reads 201 rows.
      EXPECT_EQ(Query("SELECT i, t, d, n FROM Export ORDER BY rowid")->FetchAllToCSVValues(&out, false, sep, bom), 200);
      // The same expected rows serve the four combinations, as neither the separator nor the mark
      // may change what a reader gets.
      EXPECT_EQ(PythonCSV(Path("rows.csv"), sep), HexRows(expected));
    }
  }
}

}  // namespace
