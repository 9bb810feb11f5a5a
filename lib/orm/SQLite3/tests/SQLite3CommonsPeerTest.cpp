// The record layer's SQL checked by an independent engine: every CREATE text (plain, unique,
// FTS3/FTS4 with the simple and Porter tokenizers, R-tree) runs in Python's sqlite3 module, with the
// two collations registered as stand-ins, and PRAGMA table_info lists the expected columns; the
// INSERT and UPDATE values of records store what the records hold.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "OrmTestRecords.h"
#include "lib/orm/KorBase64.h"
#include "lib/orm/KorTextWriter.h"
#include "testsupport/TestSupport.h"

using namespace kor;
using namespace ormtest;

namespace {

// The interpreter is named by its full path, so the search path has no say in which Python runs.
// The test asserts that the path exists before it builds anything.
const char* const kPython = "/usr/bin/python3";

// Prints one line per fact, and the test compares these lines in order. A table gives its columns
// as table|name|type|pk, then table|unique|column for each index whose origin is "u", a UNIQUE
// constraint; primary-key indexes and those made by CREATE INDEX have other origins and are passed
// over. Rows from "show" come last, with bytes as lower-case hexadecimal and other values as
// Python's repr, so NULL prints None and text keeps its quotes.
const char* const kScript = R"PY(
import json, sqlite3, sys
task = json.load(open(sys.argv[1], encoding="utf-8"))
db = sqlite3.connect(":memory:")
# Stand-ins for the program's collations: case-insensitive text and plain ordering.
db.create_collation("SYSTEMNOCASE", lambda a, b: (a.lower() > b.lower()) - (a.lower() < b.lower()))
db.create_collation("ISO8601", lambda a, b: (a > b) - (a < b))
for table, sql in task["create"]:
    db.execute(sql)
    for cid, name, type_, notnull, dflt, pk in db.execute("PRAGMA table_info(%s)" % table):
        print("%s|%s|%s|%d" % (table, name, type_, pk))
    for idx in db.execute("PRAGMA index_list(%s)" % table).fetchall():
        if idx[2] and idx[3] == "u":
            for info in db.execute("PRAGMA index_info(%s)" % idx[1]):
                print("%s|unique|%s" % (table, info[2]))
for sql in task["run"]:
    db.execute(sql)
for sql in task["show"]:
    for row in db.execute(sql):
        print("row|" + "|".join(r.hex() if isinstance(r, bytes) else repr(r) for r in row))
)PY";

// Each item is written with a comma after its closing quote, and the last comma is taken back
// before the bracket closes: for a and b the text grows to ["a","b", and ends as ["a","b"].
std::string JSONText(const std::vector<std::string>& items) {
  auto W = TTextWriter::CreateOwnedStream();
  W->Add('[');
  for (const std::string& s : items) {
    W->Add('"');
    W->AddJSONEscape(s);
    W->Add('"', ',');
  }
  W->CancelLastComma();
  W->Add(']');
  return W->Text();
}

// The columns PRAGMA table_info must show for a class: name, declared type, primary key.
std::vector<std::string> ExpectedColumns(const TSQLRecordProperties* p) {
  std::vector<std::string> lines;
  const std::string& t = p->SQLTableName;
  switch (p->Kind()) {
    case rSQLite3:
      lines.push_back(t + "|ID|INTEGER|1");
      for (size_t i = 0; i < p->Fields.size(); ++i) {
        std::string_view type = SQLFieldTypeToSQL(p->FieldType[i]);
        // A kind with an empty SQL type gets no column in the table, so no line is expected for
        // it.
        if (type.empty()) continue;
        // The type text begins with a space, and the word runs to the next space or comma: "
        // INTEGER, " finds the comma at 8 and takes 7 characters from 1. Without a second
        // separator the count is huge and substr stops at the end of the text.
        std::string word(type.substr(1, type.find_first_of(" ,", 1) - 1));
        lines.push_back(t + "|" + p->FieldsName[i] + "|" + word + "|0");
      }
      // A second pass, because the script prints a table's unique lines after the last of its
      // columns.
      for (size_t i = 0; i < p->Fields.size(); ++i)
        if (p->IsUniqueFieldsBits & (TSQLFieldBits(1) << i)) lines.push_back(t + "|unique|" + p->FieldsName[i]);
      break;
    case rFTS3:
    case rFTS4:
      // Full-text columns carry no declared type, hence the two bars side by side.
      for (const RawUTF8& n : p->FieldsName) lines.push_back(t + "|" + n + "||0");
      break;
    case rRTree:
      // The R-tree's id is reported as plain INT with pk 0, unlike the INTEGER key of an ordinary
      // table.
      lines.push_back(t + "|ID|INT|0");
      for (const RawUTF8& n : p->FieldsName) lines.push_back(t + "|" + n + "|REAL|0");
      break;
    default:
      break;
  }
  return lines;
}

// A newline ends a line and does not start another: "a\nb\n" gives a and b with no empty third
// item, and a last line without a newline is still kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

TEST(OrmPeerTest, CreateTextsRunInPythonsSqlite3) {
  ASSERT_TRUE(std::filesystem::exists(kPython)) << "the check needs Debian's python3";
  const std::vector<TSQLRecordClass> classes = {
      plat::ClassInfoFor<TEventRecord>(), plat::ClassInfoFor<TCycleRecord>(), plat::ClassInfoFor<TAlarmRecord>(),
      plat::ClassInfoFor<TAllKinds>(),    plat::ClassInfoFor<TPeople>(),      plat::ClassInfoFor<TDocs>(),
      plat::ClassInfoFor<TDocsPorter>(),  plat::ClassInfoFor<TNotes>(),       plat::ClassInfoFor<TNotesPorter>(),
      plat::ClassInfoFor<TBoxes>(),       plat::ClassInfoFor<TSpans>(),       plat::ClassInfoFor<TCellRow>(),
      plat::ClassInfoFor<TStringCells>(), plat::ClassInfoFor<TStringRow>()};

  std::vector<std::string> creates, expected;
  for (TSQLRecordClass c : classes) {
    const TSQLRecordProperties* p = TSQLRecord::RecordProps(c);
    ASSERT_NE(p, nullptr) << c->ClassName;
    // Name and CREATE text go in as neighbours, two entries a class; the loop that builds the JSON
    // steps by two and relies on this.
    creates.push_back(p->SQLTableName);
    creates.push_back(TSQLRecord::GetSQLCreate(c, nullptr));
    for (std::string& l : ExpectedColumns(p)) expected.push_back(std::move(l));
  }

  // Values written as SQL by the records, read back by the engine.
  TAllKinds k;
  k.Int = -7;
  k.Utf8 = "it's \"quoted\" caf\xC3\xA9";
  k.Blob = TSQLRawBlob(std::string("\x00\xFF'", 3));  // not a simple field: not in the VALUES
  k.Letter = 'x';
  k.Stamp = TDateTime(41033.5);
  k.Ints = {1, 2};
  k.Money.scaled = 12345;
  TAlarmRecord a;
  a.BatteryName = "O'Brien";
  a.Value = -1.25;
  a.Acknowledged = true;
  TAlarmRecord changed;
  changed.BatteryName = "Bank ''2'";
  changed.EndStyle = 4;
  // The UPDATE counts on the ID 1 that the engine gives the first row of a fresh table.
  const std::vector<std::string> run = {"INSERT INTO AllKinds " + k.GetSQLValues(),
                                        "INSERT INTO AlarmRecord " + a.GetSQLValues(),
                                        "UPDATE AlarmRecord SET " + changed.GetSQLSet() + " WHERE ID=1"};
  const std::vector<std::string> show = {"SELECT Int, Utf8, Blob, Letter, Stamp, Ints, Money FROM AllKinds",
                                         "SELECT BatteryName, Value, Acknowledged, EndStyle FROM AlarmRecord"};
  // The engine returns the array column as bytes, which the script prints as bare lower-case
  // hexadecimal. So X' and the closing quote are cut from the SQL literal (two characters in
  // front, three in total) and the digits are lowered.
  std::string ints = BinToSQLHex(TDynArray(k.Ints).SaveTo());
  expected.push_back("row|-7|'it\\'s \"quoted\" caf\xC3\xA9'|None|'x'|'2012-05-04T12:00:00'|" +
                     LowerCaseRawUTF8(ints.substr(2, ints.size() - 3)) + "|1.2345");
  // The UPDATE writes fields that were not set too: -1.25 and true from the INSERT become 0.0 and
  // 0. Python's repr picks double quotes here, as the text holds apostrophes but no double quote.
  expected.push_back("row|\"Bank ''2'\"|0.0|0|4");

  // [[table, sql], ...] as pairs.
  std::string createJSON = "[";
  for (size_t i = 0; i < creates.size(); i += 2)
    createJSON += (i ? "," : "") + JSONText({creates[i], creates[i + 1]});
  createJSON += "]";
  qmtest::TempDir dir;
  qmtest::WriteFile(dir / "task.json",
                    "{\"create\":" + createJSON + ",\"run\":" + JSONText(run) + ",\"show\":" + JSONText(show) + "}");
  qmtest::WriteFile(dir / "check.py", kScript);
  // Standard error joins the output, so a Python traceback shows up in the failure message.
  qmtest::CommandResult r = qmtest::Run(std::string(kPython) + " " + qmtest::ShellQuote((dir / "check.py").string()) +
                                        " " + qmtest::ShellQuote((dir / "task.json").string()) + " 2>&1");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(Lines(r.output), expected) << r.output;
}

}  // namespace
