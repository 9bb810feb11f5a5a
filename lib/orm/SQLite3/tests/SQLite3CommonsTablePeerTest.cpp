// Result tables checked by independent programs: the sqlite3 tool's JSON output parses into the cells
// its CSV output gives Python's csv module; our JSON export passes jq and reads back in Python's json
// module; our CSV export reads back in Python's csv module; the comparers order columns as Python's
// sorted does; statements from the JSON object decoder, run by Python's sqlite3 module with the
// decoded values bound, store the row the JSON object describes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "OrmTestRecords.h"
#include "lib/orm/KorNameValue.h"
#include "lib/orm/KorTextWriter.h"
#include "testsupport/TestSupport.h"

using namespace kor;
using namespace ormtest;

namespace {

// One table is carried through pairs of programs and compared cell by cell. The fixture lets
// Python build a database, reads it with the sqlite3 tool and keeps the result as a table; its
// tests then export that table or set it beside the tool's CSV. Cells cross the process border as
// hexadecimal, so commas, line breaks and control characters in them cannot disturb the line
// format. The sorting and decoder tests need no fixture: they generate their data from a fixed
// seed, hand it to a Python script through standard input or a task file, and compare or search
// what it prints.
const char* const kPython = "/usr/bin/python3";

// Gives lower-case digits like Python's bytes.hex(), so the two can be compared as text: "é" in
// UTF-8 is c3a9. The loop variable is unsigned because a negative char would index outside the
// digit table.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string r;
  for (unsigned char c : s) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}

// A final line break adds no extra line, so the result can be compared with the exact number of
// rows.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> r;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) r.push_back(line);
  return r;
}

// Keeps empty cells: "a,,b" gives three parts and an empty text gives one empty part. NULL cells
// arrive as empty text, so dropping them would shift the columns.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> r(1);
  for (char c : s) {
    if (c == sep)
      r.emplace_back();
    else
      r.back() += c;
  }
  return r;
}

// Equal values pass at once, and others may differ by 1e-12 of the larger one. The margin is
// relative because the floats range from about 1e-300 to 1e300; a fixed one would accept any two
// tiny numbers.
bool SameNumber(const std::string& a, const std::string& b) {
  const double x = std::strtod(a.c_str(), nullptr), y = std::strtod(b.c_str(), nullptr);
  return x == y || std::fabs(x - y) <= 1e-12 * std::max(std::fabs(x), std::fabs(y));
}

// A database of generated rows (texts with quotes, backslashes, control and non-ASCII characters,
// integers, floats, NULLs), made by Python from a fixed seed.
const char* const kMakeDB = R"PY(
import random, sqlite3, sys
random.seed(int(sys.argv[2]))
db = sqlite3.connect(sys.argv[1])
db.execute("create table t(id integer primary key, txt text, i integer, f real, n text)")
alphabet = ['a', 'Z', ' ', '"', '\\', ',', '\n', '\r', '\t', '\x01', '\x1f', '/', '\u00e9', '\u20ac', '\u4e2d', "'", '{', ']', ':']
for k in range(1, 301):
    def text():
        return ''.join(random.choice(alphabet) for _ in range(random.randint(0, 12)))
    txt = None if random.random() < 0.1 else text()
    i = None if random.random() < 0.1 else random.randint(-2**62, 2**62)
    f = None if random.random() < 0.1 else random.choice([random.uniform(-1e6, 1e6), random.uniform(-1, 1) * 10 ** random.randint(-300, 300), 0.0])
    n = None if random.random() < 0.5 else random.choice(["12", "-3.5", "007", "1e5", "true"])
    db.execute("insert into t values(?,?,?,?,?)", (k, txt, i, f, n))
db.commit()
)PY";

// The CSV of standard input, one line per row, each cell as hexadecimal UTF-8, comma-separated.
const char* const kReadCSV = R"PY(
import csv, io, sys
data = sys.stdin.buffer.read().decode("utf-8-sig")
for row in csv.reader(io.StringIO(data, newline="")):
    print(",".join(c.encode("utf-8").hex() for c in row))
)PY";

// A JSON result in either layout: one line per cell, "z" for null, "s:<hex>" for a string,
// "n:<repr>" for a number.
const char* const kReadJSON = R"PY(
import json, sys
doc = json.load(open(sys.argv[1], encoding="utf-8"))
def show(v):
    if v is None: return "z"
    if isinstance(v, str): return "s:" + v.encode("utf-8").hex()
    if isinstance(v, bool): return "b:" + ("true" if v else "false")
    return "n:" + repr(v)
if isinstance(doc, list):
    print(",".join(doc[0].keys()) if doc else "")
    for row in doc:
        print(",".join(show(v) for v in row.values()))
else:
    names = doc["values"][:doc["fieldCount"]]
    print(",".join(names))
    vals = doc["values"][doc["fieldCount"]:]
    for r in range(0, len(vals), doc["fieldCount"]):
        print(",".join(show(v) for v in vals[r:r + doc["fieldCount"]]))
)PY";

class TablePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_TOOL("/usr/bin/python3");
    QM_REQUIRE_TOOL("sqlite3");
    QM_REQUIRE_TOOL("jq");
    db = (dir / "t.db").string();
    // The script takes the path and the seed, here 20, so every run gets the same 300 rows.
    qmtest::WriteFile(dir / "make.py", kMakeDB);
    ASSERT_EQ(qmtest::Run(std::string(kPython) + " " + qmtest::ShellQuote((dir / "make.py").string()) + " " +
                          qmtest::ShellQuote(db) + " 20")
                  .exitCode,
              0);
    const qmtest::CommandResult json = qmtest::Run("sqlite3 -json " + qmtest::ShellQuote(db) + " 'select * from t'");
    ASSERT_EQ(json.exitCode, 0);
    // Row 0 of the table holds the field names and the data starts at row 1, which is why the
    // loops below run from 0 or 1 up to 300.
    table = std::make_unique<TSQLTableJSON>(TClasses{}, "select * from t", json.output);
  }

  // Python's csv reading of a CSV text: rows of cells.
  std::vector<std::vector<std::string>> PythonCSV(const std::string& csv) {
    // The script keeps line breaks inside quoted cells as they are and prints each CSV row on one
    // line.
    qmtest::WriteFile(dir / "readcsv.py", kReadCSV);
    const qmtest::CommandResult r =
        qmtest::Run(std::string(kPython) + " " + qmtest::ShellQuote((dir / "readcsv.py").string()), csv);
    // An ASSERT is only possible in a function that returns void, so a failing script is reported
    // here and the callers' row count check stops the test.
    EXPECT_EQ(r.exitCode, 0);
    std::vector<std::vector<std::string>> rows;
    // Hexadecimal cells contain no comma, so a plain split finds the columns again.
    for (const std::string& line : Lines(r.output)) rows.push_back(Split(line, ','));
    return rows;
  }

  // The cell as the CSV side sees it: NULL is empty.
  std::string CellHex(int32_t row, int32_t field) const {
    // NULL and an empty text both become "", because CSV has no way to tell them apart.
    const char* c = table->Get(row, field);
    return Hex(c ? c : "");
  }

  qmtest::TempDir dir;
  std::string db;
  std::unique_ptr<TSQLTableJSON> table;
};

}  // namespace

TEST_F(TablePeer, SqliteJSONGivesTheCellsOfSqliteCSV) {
  ASSERT_EQ(table->FieldCount(), 5);
  ASSERT_EQ(table->RowCount(), 300);
  const qmtest::CommandResult csv = qmtest::Run("sqlite3 -csv -header " + qmtest::ShellQuote(db) + " 'select * from t'");
  ASSERT_EQ(csv.exitCode, 0);
  const auto rows = PythonCSV(csv.output);
  // The header line and 300 rows.
  ASSERT_EQ(rows.size(), 301u);
  const int32_t f = table->FieldIndex("f");
  for (int32_t r = 0; r <= 300; ++r) {
    ASSERT_EQ(rows[static_cast<size_t>(r)].size(), 5u) << r;
    for (int32_t c = 0; c < 5; ++c) {
      const std::string& want = rows[static_cast<size_t>(r)][static_cast<size_t>(c)];
      // The header of this column is text and a NULL has no number, so both take the exact
      // comparison below.
      if (r > 0 && c == f && table->Get(r, c)) {
        // The tool writes floats with 20 digits in JSON and 15 in CSV: compare the numbers.
        std::string text;
        // Turns each pair of digits back into a character: 2d31 becomes "-1".
        for (size_t k = 0; k + 1 < want.size(); k += 2) text += static_cast<char>(std::stoi(want.substr(k, 2), nullptr, 16));
        EXPECT_TRUE(SameNumber(table->Get(r, c), text)) << r << " " << table->Get(r, c) << " " << text;
      } else {
        EXPECT_EQ(CellHex(r, c), want) << "row " << r << " field " << c;
      }
    }
  }
}

TEST_F(TablePeer, JSONExportReadsBackInJqAndPython) {
  qmtest::WriteFile(dir / "readjson.py", kReadJSON);
  for (bool expand : {true, false}) {
    const std::string file = (dir / (expand ? "e.json" : "n.json")).string();
    qmtest::WriteFile(file, table->GetJSONValues(expand));
    // With -e, jq also fails when it gets no value or ends on null or false, so an empty export
    // does not pass as valid.
    EXPECT_EQ(qmtest::Run("jq -e . " + qmtest::ShellQuote(file) + " > /dev/null").exitCode, 0) << expand;
    const qmtest::CommandResult r = qmtest::Run(std::string(kPython) + " " +
                                                qmtest::ShellQuote((dir / "readjson.py").string()) + " " +
                                                qmtest::ShellQuote(file));
    ASSERT_EQ(r.exitCode, 0);
    const auto lines = Lines(r.output);
    // The names come first, then one line per row, in both layouts.
    ASSERT_EQ(lines.size(), 301u) << expand;
    EXPECT_EQ(lines[0], "id,txt,i,f,n");
    for (int32_t row = 1; row <= 300; ++row) {
      const auto cells = Split(lines[static_cast<size_t>(row)], ',');
      ASSERT_EQ(cells.size(), 5u);
      for (int32_t c = 0; c < 5; ++c) {
        const std::string& v = cells[static_cast<size_t>(c)];
        const char* mine = table->Get(row, c);
        // Null is checked apart from the empty text, a difference the CSV comparison cannot see.
        if (v == "z") {
          EXPECT_EQ(mine, nullptr) << row << " " << c;
        } else if (v.rfind("s:", 0) == 0) {
          ASSERT_NE(mine, nullptr);
          EXPECT_EQ(v.substr(2), Hex(mine)) << row << " " << c;
        } else if (v.rfind("b:", 0) == 0) {
          // A cell holding the text true or false is written as the JSON literal.
          ASSERT_NE(mine, nullptr);
          EXPECT_EQ(v.substr(2), mine) << row << " " << c;
        } else {
          // A number: a cell that reads as one, written unquoted.
          ASSERT_NE(mine, nullptr);
          // Compared by value, because Python prints numbers in its own spelling: 1e5 comes back
          // as 100000.0.
          EXPECT_TRUE(SameNumber(mine, v.substr(2))) << row << " " << c << " " << mine << " " << v;
        }
      }
    }
  }
}

TEST_F(TablePeer, CSVExportReadsBackInPython) {
  TRawByteStringStream csv;
  table->GetCSVValues(csv, false, ',', true);
  // The script decodes with utf-8-sig, so a byte order mark at the start would not end up in the
  // first field name.
  const auto rows = PythonCSV(csv.DataString());
  ASSERT_EQ(rows.size(), 301u);
  for (int32_t r = 0; r <= 300; ++r) {
    ASSERT_EQ(rows[static_cast<size_t>(r)].size(), 5u) << r;
    // Row 0 is included, so the exported field names are checked too.
    for (int32_t c = 0; c < 5; ++c) EXPECT_EQ(rows[static_cast<size_t>(r)][static_cast<size_t>(c)], CellHex(r, c)) << r << " " << c;
  }
  // Separated by semicolons, the same.
  TRawByteStringStream semi;
  table->GetCSVValues(semi, false, ';');
  std::string text = semi.DataString();
  // The reader script is reused with only the delimiter changed. The searched text must match the
  // script exactly: if it is not found, replace throws, so the two have to be edited together.
  qmtest::WriteFile(dir / "semi.py", std::string(kReadCSV).replace(std::string(kReadCSV).find("csv.reader(io.StringIO(data, newline=\"\"))"),
                                                                   std::string("csv.reader(io.StringIO(data, newline=\"\"))").size(),
                                                                   "csv.reader(io.StringIO(data, newline=\"\"), delimiter=\";\")"));
  const qmtest::CommandResult r = qmtest::Run(std::string(kPython) + " " + qmtest::ShellQuote((dir / "semi.py").string()), text);
  ASSERT_EQ(r.exitCode, 0);
  const auto lines = Lines(r.output);
  ASSERT_EQ(lines.size(), 301u);
  // Starts at 1: the header of this export is covered by the line count alone.
  for (int32_t row = 1; row <= 300; ++row) {
    const auto cells = Split(lines[static_cast<size_t>(row)], ',');
    ASSERT_EQ(cells.size(), 5u);
    for (int32_t c = 0; c < 5; ++c) EXPECT_EQ(cells[static_cast<size_t>(c)], CellHex(row, c));
  }
}

// ---- sorting against Python's sorted --------------------------------------------------------------

namespace {

// Reads lines of "ID,value" and sorts pairs of value and ID, so equal values are ordered by ID.
// Reversing turns the IDs round as well: IDs 9 and 2 with the same value give "2 9" ascending and
// "9 2" descending. Currency uses Decimal, which keeps the four decimals exact.
const char* const kSort = R"PY(
import sys, datetime, decimal
kind = sys.argv[1]
rows = [line.split(",") for line in sys.stdin.read().split("\n") if line]
def key(v):
    if kind == "int": return int(v)
    if kind == "float": return float(v)
    if kind == "date": return datetime.datetime.fromisoformat(v)
    return decimal.Decimal(v)
pairs = [(key(v), int(i)) for i, v in rows]
print(" ".join(str(i) for _, i in sorted(pairs)))
print(" ".join(str(i) for _, i in sorted(pairs, reverse=True)))
)PY";

}  // namespace

TEST(TableSortPeer, ComparersOrderAsPythonSorted) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  qmtest::TempDir dir;
  qmtest::WriteFile(dir / "sort.py", kSort);
  std::mt19937 rng(7);
  struct Kind {
    const char* name;
    TSQLFieldType type;
  } kinds[] = {{"int", sftInteger}, {"float", sftFloat}, {"date", sftDateTime}, {"currency", sftCurrency}};
  for (const Kind& k : kinds) {
    // Few distinct values, so that ties are many.
    auto U = [&] { return static_cast<unsigned>(rng()); };
    std::vector<std::string> pool;
    for (int i = 0; i < 25; ++i) {
      char buf[64];
      const std::string name = k.name;
      // The integers run from about -1.1e12 to 4.3e15, past 32 bits and on both sides of zero.
      // Dates stop at day 28, which every month has, and about a third have no time; printf
      // ignores the arguments left over then.
      if (name == "int")
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(static_cast<int64_t>(U()) * 1000003 - (int64_t(1) << 40)));
      else if (name == "float")
        std::snprintf(buf, sizeof buf, "%.6g", (static_cast<double>(U()) / 4e9 - 0.5) * std::pow(10.0, static_cast<int>(U() % 20) - 10));
      else if (name == "date")
        std::snprintf(buf, sizeof buf, U() % 3 ? "%04u-%02u-%02uT%02u:%02u:%02u" : "%04u-%02u-%02u", 1990 + U() % 60,
                      1 + U() % 12, 1 + U() % 28, U() % 24, U() % 60, U() % 60);
      else
        std::snprintf(buf, sizeof buf, "%s%u.%04u", U() % 2 ? "-" : "", U() % 100000, U() % 10000);
      pool.push_back(buf);
    }
    std::string json = "[", input;
    const int n = 400;
    std::vector<int> ids(n);
    for (int i = 0; i < n; ++i) ids[i] = i + 1;
    // Shuffled IDs do not follow the row order, so a sort that left ties in their original order
    // would be noticed.
    std::shuffle(ids.begin(), ids.end(), rng);
    for (int i = 0; i < n; ++i) {
      // 400 rows share at most 25 values, about 16 rows each, so the order within ties is well
      // covered.
      const std::string& v = pool[rng() % pool.size()];
      json += "{\"ID\":" + std::to_string(ids[i]) + ",\"v\":\"" + v + "\"},";
      input += std::to_string(ids[i]) + "," + v + "\n";
    }
    // Replaces the comma after the last object, which would make the array invalid.
    json.back() = ']';
    const qmtest::CommandResult r =
        qmtest::Run(std::string(kPython) + " " + qmtest::ShellQuote((dir / "sort.py").string()) + " " + k.name, input);
    ASSERT_EQ(r.exitCode, 0) << k.name;
    const auto lines = Lines(r.output);
    ASSERT_EQ(lines.size(), 2u);
    for (bool asc : {true, false}) {
      // A new table for each direction, so the second sort does not start from the result of the
      // first.
      TSQLTableJSON t({}, "", json);
      // Field 1 is v. The type is passed because the values are JSON strings, and as text "10"
      // would come before "9".
      t.SortFields(1, asc, nullptr, k.type);
      std::string order;
      for (int32_t row = 1; row <= t.RowCount(); ++row) order += (row > 1 ? " " : "") + std::string(t.Get(row, 0));
      EXPECT_EQ(order, lines[asc ? 0 : 1]) << k.name << (asc ? " ascending" : " descending");
    }
  }
}

// ---- statements from the decoder, run by Python's sqlite3 -------------------------------------------

namespace {

// Runs each insert and reads back only the columns its object names. Collations are registered
// before the create statement, because SQLite rejects one it does not know when it has to use it.
// JSON booleans are compared as 0 or 1, and floats may differ by 1e-9 of the expected value.
const char* const kInsert = R"PY(
import json, sqlite3, sys
task = json.load(open(sys.argv[1], encoding="utf-8"))
db = sqlite3.connect(":memory:")
db.create_collation("SYSTEMNOCASE", lambda a, b: (a.lower() > b.lower()) - (a.lower() < b.lower()))
db.create_collation("ISO8601", lambda a, b: (a > b) - (a < b))
db.execute(task["create"])
bad = 0
for item in task["rows"]:
    db.execute(item["sql"], item["params"])
    obj = json.loads(item["json"])
    cols = list(obj.keys())
    row = db.execute("select %s from AlarmRecord where ID=?" % ",".join(cols), (obj["ID"],)).fetchone()
    for c, got in zip(cols, row):
        want = obj[c]
        if isinstance(want, bool): want = int(want)
        same = got == want or (isinstance(want, float) and isinstance(got, float) and abs(got - want) <= 1e-9 * abs(want))
        if not same:
            bad += 1
            print("mismatch", c, repr(want), repr(got))
print("rows", len(task["rows"]), "bad", bad)
)PY";

// AddJSONEscape writes the escaped content alone, so the quotes around it are added here.
void AddJSONString(TTextWriter& W, const std::string& s) {
  W.Add('"');
  W.AddJSONEscape(s);
  W.Add('"');
}

}  // namespace

TEST(DecoderPeer, PreparedStatementsStoreTheObjects) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  qmtest::TempDir dir;
  const TSQLRecordClass alarm = plat::ClassInfoFor<TAlarmRecord>();
  std::mt19937 rng(11);
  // Covers both quote characters, backslash, line break, UTF-8, SQL text and the empty text. The
  // draw below uses % 7 and has to follow the length of this list.
  const char* const texts[] = {"O'Neil", "a\"b", "back\\slash", "line\nbreak", "\xC3\xA9t\xC3\xA9", "1);DROP TABLE x;--", ""};
  auto W = TTextWriter::CreateOwnedStream();
  W->AddShort("{\"create\":");
  // The script creates its table from our own statement, so the column types in it are tested
  // along with the inserts.
  AddJSONString(*W, TSQLRecord::GetSQLCreate(alarm, nullptr));
  W->AddShort(",\"rows\":[");
  for (int i = 1; i <= 60; ++i) {
    // The ID is present in every object because the script looks the row up by it. BatteryName is
    // too, so each insert has a field besides the ID; the others come and go at random, which
    // varies the column list.
    std::string json = "{\"ID\":" + std::to_string(i);
    auto text = [&] {
      // A separate writer, since W is in the middle of the task text.
      auto T = TTextWriter::CreateOwnedStream();
      AddJSONString(*T, texts[rng() % 7]);
      return T->Text();
    };
    if (rng() % 2) json += ",\"AlarmType\":" + text();
    if (rng() % 2) json += ",\"StringName\":" + (rng() % 4 ? text() : std::string("null"));
    // A quarter is exact in binary, so the fraction itself brings no rounding: -3 becomes -3.25.
    if (rng() % 2) json += ",\"Value\":" + std::to_string(static_cast<int>(rng() % 2000) - 1000) + ".25";
    if (rng() % 2) json += ",\"Acknowledged\":" + std::string(rng() % 2 ? "true" : "false");
    if (rng() % 2) json += ",\"StringNo\":" + std::to_string(static_cast<int32_t>(rng()));
    json += ",\"BatteryName\":" + text() + "}";
    TJSONObjectDecoder d;
    // The values are wanted without SQL quotes, because they are bound as parameters and not
    // pasted into the statement.
    d.Decode(RawUTF8(json), nullptr, pNonQuoted, 0, false, alarm);
    W->AddShort(i > 1 ? ",{\"sql\":" : "{\"sql\":");
    AddJSONString(*W, d.EncodeAsSQLPrepared("AlarmRecord", false));
    W->AddShort(",\"json\":");
    AddJSONString(*W, json);
    W->AddShort(",\"params\":[");
    // The parameters follow the decoder's field order, which has to be the order of the
    // placeholders in the statement.
    for (int32_t f = 0; f < d.FieldCount; ++f) {
      if (f) W->Add(',');
      // Bit f of FieldNull marks field f as null; the shift is done before the mask, so a mask of
      // 4 means that only field 2 is null.
      if (d.FieldNull >> f & 1)
        W->AddShort("null");
      else
        AddJSONString(*W, d.FieldValues[f]);
    }
    W->AddShort("]}");
  }
  W->AddShort("]}");
  qmtest::WriteFile(dir / "task.json", W->Text());
  qmtest::WriteFile(dir / "insert.py", kInsert);
  const qmtest::CommandResult r = qmtest::Run(std::string(kPython) + " " + qmtest::ShellQuote((dir / "insert.py").string()) +
                                              " " + qmtest::ShellQuote((dir / "task.json").string()));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The script prints the row count as well, so a task file with fewer than 60 rows fails even
  // without a mismatch. On failure the output lists each differing column with both values.
  EXPECT_NE(r.output.find("rows 60 bad 0"), std::string::npos) << r.output;
}
