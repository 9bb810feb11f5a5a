// The server over one SQLite file, checked against independent readers: the sqlite3 tool for plain
// SELECTs and Python's sqlite3 module (with stand-in collations) for integrity and values. Covers
// the record round trips of every column kind, references reset after deletes, missing tables and
// columns, refused SQL in JSON, backups while another connection writes, and restores.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "OrmTestRecords.h"
#include "SQLiteTestSupport.h"
#include "lib/orm/KorBase64.h"
#include "lib/orm/KorNameValue.h"
#include "lib/orm/SQLite3/SQLite3.h"
#include "platform/typeinfo/Describe.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

namespace ormtest {

// A unique (not stored) name, a blob, a modification time and a reference to another person.
class TRestPerson : public TSQLRecord {
 public:
  RawUTF8 Name;
  int32_t Age = 0;
  TSQLRawBlob Photo;
  TModTime Modified = 0;
  TSQLRecordSlot<TCycleRecord> Cycle;
};
QM_DECLARE_TYPEINFO(TRestPerson);
BOOST_DESCRIBE_STRUCT(TRestPerson, (TSQLRecord), (Age, Photo, Modified, Cycle))
QM_TYPEINFO_CLASS_WITH(TRestPerson, "uOrmTest", [](auto& b) {
  // Name is missing from the list above because it is added here with NotStored, which makes its
  // column unique. UniqueTextBlobAndModificationTime relies on this when it expects a second
  // person named ANN to be refused.
  b.template Property<&TRestPerson::Name>("Name").NotStored();
})

}  // namespace ormtest

using namespace kor;
using namespace ormtest;

namespace {

const char* const kPython = "/usr/bin/python3";

template <class T>
TSQLRecordClass Cls() {
  return plat::ClassInfoFor<T>();
}

// Runs a Python script on a database file with the program's collations registered as stand-ins;
// returns its output.
std::string PyRead(const std::string& file, const std::string& body) {
  // A missing interpreter fails the test, and the returned text matches none of the expected
  // outputs.
  if (!std::filesystem::exists(kPython)) {
    ADD_FAILURE() << "the check needs Debian's python3";
    return "<no python3>";
  }
  // SQLite cannot compare or check a column whose collation is unknown to the connection, so both
  // names are registered before the body runs. Each lambda subtracts two booleans and so gives 1,
  // 0 or -1: Ann and ANN are equal in lower case and give 0.
  const std::string script = R"PY(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.create_collation("SYSTEMNOCASE", lambda a, b: (a.lower() > b.lower()) - (a.lower() < b.lower()))
db.create_collation("ISO8601", lambda a, b: (a > b) - (a < b))
)PY" + body;
  qmtest::TempDir d;
  qmtest::WriteFile(d / "s.py", script);
  // Standard error is part of the result, so a Python error appears in the failed comparison.
  return qmtest::Run(std::string(kPython) + " " + qmtest::ShellQuote((d / "s.py").string()) + " " +
                     qmtest::ShellQuote(file) + " 2>&1")
      .output;
}

class RestServerDB : public ::testing::Test {
 protected:
  void SetUp() override {
    // These five classes are also the five CREATE statements that
    // CreateMissingTablesRunsOnceInOneTransactionAndAddsColumns counts, so a class added here
    // changes that number.
    model = std::make_unique<TSQLModel>(
        std::vector<TSQLRecordClass>{Cls<TCycleRecord>(), Cls<TAllKinds>(), Cls<TRestPerson>(), Cls<TNotes>(),
                                     Cls<TBoxes>()});
    file = (dir / "rest.db3").string();
    server = std::make_unique<TSQLRestServerDB>(model.get(), file);
    server->CreateMissingTables();
  }
  void TearDown() override {
    // The server holds a pointer to the model, so it has to go first.
    server.reset();
    model.reset();
  }

  // Members are destroyed in reverse order, so with the folder declared first the database inside
  // it is closed before the folder is removed.
  qmtest::TempDir dir;
  std::string file;
  std::unique_ptr<TSQLModel> model;
  std::unique_ptr<TSQLRestServerDB> server;
};

TEST_F(RestServerDB, RecordsOfEveryKindRoundTripAndReadBackInOtherReaders) {
  QM_REQUIRE_TOOL("sqlite3");
  TCycleRecord cycle;
  // The single quotes would end an SQL literal early if the name were pasted into a statement
  // without escaping.
  cycle.BatteryName = "Bank 'A'";
  ASSERT_GT(server->Add(&cycle, true), 0);

  TAllKinds a;
  a.Int = -42;
  a.Small = 200;
  // The numbers lie near the edges on purpose: 200 does not fit a signed byte, 4000000000 does not
  // fit a signed 32-bit integer, and the value for Big needs 64 bits.
  a.Card = 4000000000u;
  a.Big = -1234567890123LL;
  a.Flag = true;
  a.Probe = pkCurrent;
  a.Dbl = 3.25;
  // The scaled value has four decimals, so 125000 is the 12.5 that Python reads below.
  a.Money = plat::TCurrency::FromScaled(125000);
  // A TDateTime counts days, and its fraction is the time of day: day 45000 is 15 March 2023 and
  // .5 is noon.
  a.Stamp = TDateTime(45000.5);
  // The text holds both kinds of quote and ends with the mark that closes an inline value, as used
  // in the RowID condition further down. It has to come back unchanged.
  a.Utf8 = "caf\xC3\xA9 \"quoted\" 'single' ):";
  // The length is given because the first byte is zero; without it the string would end up empty.
  a.Blob = TSQLRawBlob(std::string("\x00\x01\xFFzz", 5));
  a.Ints = {1, 2, 3};
  // Ref is built from a table and an ID, while Cycle holds the ID alone. The two columns therefore
  // have different expected values in the Python check.
  a.Ref = model->RecordReference(Cls<TCycleRecord>(), cycle.ID());
  a.Cycle.SetID(cycle.ID());
  const int32_t id = server->Add(&a, true);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(server->UpdateBlob(Cls<TAllKinds>(), id, "Blob", a.Blob));

  TAllKinds b;
  ASSERT_TRUE(server->Retrieve(id, &b));
  EXPECT_EQ(b.ID(), id);
  EXPECT_TRUE(a.SameRecord(&b)) << b.GetJSONValues(true, true, soSelect);
  TSQLRawBlob blob;
  ASSERT_TRUE(server->RetrieveBlob(Cls<TAllKinds>(), id, "Blob", blob));
  EXPECT_EQ(blob, a.Blob);
  EXPECT_EQ(b.Ints, a.Ints);
  // fetchone prints a tuple in Python's own notation. The text contains both kinds of quote, so
  // Python wraps it in single ones and puts a backslash before those inside. The enumeration is
  // stored as its number 3 and the flag as 1.
  EXPECT_EQ(PyRead(file, "print(db.execute('select Utf8, Probe, Money, Stamp, Ref, Cycle, Small, Flag "
                         "from AllKinds').fetchone())\n"),
            "('caf\xC3\xA9 \"quoted\" \\'single\\' ):', 3, 12.5, '2023-03-15T12:00:00', " +
                std::to_string(a.Ref.Value) + ", " + std::to_string(cycle.ID()) + ", 200, 1)\n");

  // Update, then list through a table.
  b.Int = 7;
  b.Utf8 = "second";
  ASSERT_TRUE(server->Update(&b));
  // The marks around the ID make it an inline value that can be bound as a parameter. In the
  // result row 0 holds the column names, so the only record is row 1.
  auto t = server->MultiFieldValues(Cls<TAllKinds>(), "Int,Utf8", "RowID=:(" + std::to_string(id) + "):");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->RowCount(), 1);
  EXPECT_EQ(t->GetU(1, 0), "7");
  EXPECT_EQ(t->GetU(1, 1), "second");
  EXPECT_EQ(server->TableRowCount(Cls<TAllKinds>()), 1);

  // Independent readers see the same values.
  auto tool = ormtest::Sqlite3Tool(file, "SELECT Int, Utf8, Card, Big, hex(Blob) FROM AllKinds;");
  // The hex text is the five bytes of the BLOB, which are still there after the update of the
  // record.
  EXPECT_EQ(tool.output, "7|second|4000000000|-1234567890123|0001FF7A7A\n");
  EXPECT_EQ(ormtest::Sqlite3Tool(file, "SELECT BatteryName FROM CycleRecord;").output, "Bank 'A'\n");
  EXPECT_EQ(PyRead(file, "print(db.execute('pragma integrity_check').fetchone()[0])\n"
                         "print(db.execute('select Int, Dbl, Flag from AllKinds').fetchone())\n"),
            "ok\n(7, 3.25, 1)\n");

  // Delete: the row goes, and so does a second row deleted by a WHERE clause.
  TAllKinds c;
  c.Int = 99;
  const int32_t id2 = server->Add(&c, true);
  ASSERT_GT(id2, 0);
  EXPECT_TRUE(server->Delete(Cls<TAllKinds>(), id));
  EXPECT_FALSE(server->Retrieve(id, &b));
  EXPECT_TRUE(server->Delete(Cls<TAllKinds>(), RawUTF8("Int=99")));
  EXPECT_EQ(server->TableRowCount(Cls<TAllKinds>()), 0);
  EXPECT_FALSE(server->Delete(Cls<TAllKinds>(), RawUTF8("Int=99")));  // nothing left to delete
  EXPECT_EQ(ormtest::Sqlite3Tool(file, "SELECT count(*) FROM AllKinds;").output, "0\n");
}

TEST_F(RestServerDB, UniqueTextBlobAndModificationTime) {
  TRestPerson p;
  p.Name = "Ann";
  p.Age = 30;
  const int32_t id = server->Add(&p, true);
  ASSERT_GT(id, 0);
  EXPECT_NE(p.Modified, 0);  // stamped by the server
  TRestPerson dup;
  dup.Name = "ANN";  // the unique column compares without case
  // A refused insert is reported as ID 0, not as an exception.
  EXPECT_EQ(server->Add(&dup, true), 0);
  // The unique field's validator asks the server whether another row holds the value.
  EXPECT_FALSE(dup.Validate(server.get(), std::vector<RawUTF8>{"Name"}).empty());
  dup.Name = "Bob";
  EXPECT_TRUE(dup.Validate(server.get(), std::vector<RawUTF8>{"Name"}).empty());
  TRestPerson first;
  ASSERT_TRUE(server->Retrieve(RawUTF8(), &first));  // no WHERE: the first row
  EXPECT_EQ(first.Name, "Ann");
  EXPECT_EQ(server->MainFieldID(Cls<TRestPerson>(), "Ann"), id);
  EXPECT_EQ(server->MainFieldValue(Cls<TRestPerson>(), id), "Ann");
  std::vector<int32_t> ids;
  // No Bob was ever added, yet the call succeeds and returns only the ID it found.
  EXPECT_TRUE(server->MainFieldIDs(Cls<TRestPerson>(), {"Ann", "Bob"}, ids));
  EXPECT_EQ(ids, std::vector<int32_t>{id});

  // A BLOB through streams; an empty one stores NULL.
  const std::string photo(70000, '\x7f');
  // 70000 bytes are more than 64 KiB, so the value also exceeds what a single database page can
  // hold.
  ASSERT_TRUE(server->UpdateBlob(Cls<TRestPerson>(), id, "Photo", photo.data(), static_cast<int64_t>(photo.size())));
  std::unique_ptr<TStream> s;
  ASSERT_TRUE(server->RetrieveBlob(Cls<TRestPerson>(), id, "Photo", s));
  EXPECT_EQ(s->Size(), static_cast<int64_t>(photo.size()));
  EXPECT_FALSE(server->RetrieveBlob(Cls<TRestPerson>(), id, "Name", s));  // not a BLOB field
  ASSERT_TRUE(server->UpdateBlob(Cls<TRestPerson>(), id, "Photo", TSQLRawBlob()));
  EXPECT_EQ(PyRead(file, "print(db.execute('select Photo is null from RestPerson').fetchone()[0])\n"), "1\n");
}

TEST_F(RestServerDB, DeletingAReferencedRowResetsTheFieldsThatPointedAtIt) {
  TCycleRecord c1, c2;
  // The first cycle will be deleted. The second one is the control: whatever points at it must
  // stay as it is.
  ASSERT_GT(server->Add(&c1, true), 0);
  ASSERT_GT(server->Add(&c2, true), 0);
  TAllKinds a;
  a.Cycle.SetID(c1.ID());
  a.Ref = model->RecordReference(Cls<TCycleRecord>(), c1.ID());
  TAllKinds other;
  other.Cycle.SetID(c2.ID());
  other.Ref = model->RecordReference(Cls<TCycleRecord>(), c2.ID());
  TRestPerson p;
  p.Name = "Pat";
  p.Cycle.SetID(c1.ID());
  ASSERT_GT(server->Add(&a, true), 0);
  ASSERT_GT(server->Add(&other, true), 0);
  ASSERT_GT(server->Add(&p, true), 0);

  ASSERT_TRUE(server->Delete(Cls<TCycleRecord>(), c1.ID()));
  // In ID order the first row pointed at the deleted cycle and now holds 0 in both columns, not
  // NULL. The second row keeps its ID and its full reference. The person below shows that the
  // reset reaches other tables too.
  EXPECT_EQ(ormtest::Sqlite3Tool(file, "SELECT Cycle, Ref FROM AllKinds ORDER BY ID;").output,
            "0|0\n" + std::to_string(c2.ID()) + "|" + std::to_string(other.Ref.Value) + "\n");
  EXPECT_EQ(ormtest::Sqlite3Tool(file, "SELECT Cycle FROM RestPerson;").output, "0\n");
}

TEST_F(RestServerDB, FullTextAndRTreeTables) {
  TNotes n;
  n.Subject = "battery voltage alarm";
  ASSERT_GT(server->Add(&n, true), 0);
  n.Subject = "temperature report";
  n.SetID(50);  // full-text rows keep a given ID
  EXPECT_EQ(server->Add(&n, true), 50);
  std::vector<int32_t> ids;
  // Without weights the argument is a complete MATCH condition. With weights, as below, it is the
  // bare search text.
  ASSERT_TRUE(server->FTSMatch(Cls<TNotes>(), "Notes MATCH 'voltage'", ids));
  EXPECT_EQ(ids.size(), 1u);
  // The weighted match: quotes inside the match text stay inside the value.
  ASSERT_TRUE(server->FTSMatch(Cls<TNotes>(), "temperature", ids, std::vector<double>{1.0}));
  EXPECT_EQ(ids, std::vector<int32_t>{50});
  n.Subject = "it's late";
  // The ID is cleared because n still carries 50, which a row already uses. With 0 the server
  // picks a free one.
  n.SetID(0);
  const int32_t late = server->Add(&n, true);
  ASSERT_GT(late, 0);
  ASSERT_TRUE(server->FTSMatch(Cls<TNotes>(), "it's", ids, std::vector<double>{1.0}));
  EXPECT_EQ(ids, std::vector<int32_t>{late});
  // TNotes has one text field, Subject, so two weights do not fit and the call is refused.
  EXPECT_FALSE(server->FTSMatch(Cls<TNotes>(), "late", ids, std::vector<double>{1.0, 2.0}));  // one weight per field
  TNotes note;
  ASSERT_TRUE(server->Retrieve(50, &note));
  EXPECT_EQ(note.ID(), 50);
  EXPECT_EQ(note.Subject, "temperature report");
  EXPECT_EQ(server->TableRowCount(Cls<TNotes>()), 3);
  EXPECT_TRUE(TSQLRecordFTS3::OptimizeFTS3Index(Cls<TNotes>(), server.get()));

  TBoxes box;
  box.MinX = 0, box.MaxX = 1, box.MinY = 0, box.MaxY = 1;
  box.SetID(7);
  EXPECT_EQ(server->Add(&box, true), 7);
  TBoxes back;
  ASSERT_TRUE(server->Retrieve(7, &back));
  EXPECT_EQ(back.MaxY, 1);
  // The containment function of the R-tree class is registered on the connection.
  RawUTF8 v;
  // Both arguments are the same block of zero bytes. A box contains itself, so the function
  // answers 1.
  server->DB()->Execute("SELECT Boxes_in(zeroblob(32), zeroblob(32));", v);
  EXPECT_EQ(v, "1");
}

TEST_F(RestServerDB, CreateMissingTablesRunsOnceInOneTransactionAndAddsColumns) {
  // A new file: every CREATE inside one transaction; the same file again: nothing runs.
  std::vector<std::string> trace;
  // The lambda captures nothing, so that it can serve as a plain C callback, and reaches the
  // vector through ctx. SQLite allocates the expanded text for the caller, who has to free it. The
  // text is null when memory runs out, which sqlite3_free accepts.
  auto tracer = [](unsigned, void* ctx, void* p, void*) -> int {
    const char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
    if (sql) static_cast<std::vector<std::string>*>(ctx)->push_back(sql);
    sqlite3_free(const_cast<char*>(sql));
    return 0;
  };
  const std::string fresh = (dir / "fresh.db3").string();
  {
    // The inner scope closes this server before the command-line tool and the second server open
    // the same file.
    TSQLRestServerDB s(model.get(), fresh);
    // Tracing starts after the constructor, so the statements that open the database are not
    // recorded.
    sqlite3_trace_v2(s.DB()->DB(), SQLITE_TRACE_STMT, tracer, &trace);
    s.CreateMissingTables(3);
    sqlite3_trace_v2(s.DB()->DB(), 0, nullptr, nullptr);
  }
  int begins = 0, commits = 0, creates = 0;
  for (const std::string& s : trace) {
    // Searching backwards from position 0 can match only at the start of the text, and the
    // comparison adds 1 or 0 to the counter.
    begins += s.rfind("BEGIN", 0) == 0;
    commits += s.rfind("COMMIT", 0) == 0;
    // The full-text and R-tree classes are virtual tables, so both forms of CREATE count towards
    // the five.
    creates += s.rfind("CREATE TABLE", 0) == 0 || s.rfind("CREATE VIRTUAL", 0) == 0;
  }
  EXPECT_EQ(begins, 1);
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(creates, 5);
  // The argument passed to CreateMissingTables is kept in the file as its user version.
  EXPECT_EQ(ormtest::Sqlite3Tool(fresh, "PRAGMA user_version;").output, "3\n");
  // CreateMissingTables opens a transaction of its own, so it must raise when one is already
  // active. The rollback leaves the fixture's server free again.
  ASSERT_TRUE(server->TransactionBegin(Cls<TCycleRecord>()));
  EXPECT_THROW(server->CreateMissingTables(), EBusinessLayerException);
  server->RollBack();
  trace.clear();
  {
    TSQLRestServerDB s(model.get(), fresh);
    sqlite3_trace_v2(s.DB()->DB(), SQLITE_TRACE_STMT, tracer, &trace);
    s.CreateMissingTables();
    sqlite3_trace_v2(s.DB()->DB(), 0, nullptr, nullptr);
  }
  for (const std::string& s : trace)
    EXPECT_TRUE(s.rfind("SELECT", 0) == 0 || s.rfind("PRAGMA", 0) == 0) << s;

  // A file Python made with fewer columns: the missing ones are added and every row kept.
  const std::string old = (dir / "old.db3").string();
  // The IDs run from 1 to 5 and equal the battery numbers, so row 3 must still hold 3 after the
  // upgrade.
  PyRead(old,
         "db.execute('CREATE TABLE CycleRecord(ID INTEGER PRIMARY KEY AUTOINCREMENT, BatteryNo INTEGER)')\n"
         "db.executemany('INSERT INTO CycleRecord(BatteryNo) VALUES (?)', [(i,) for i in range(1, 6)])\n"
         "db.commit()\n");
  {
    // A model with one class keeps the other tables out of this file.
    TSQLModel m({Cls<TCycleRecord>()});
    TSQLRestServerDB s(&m, old);
    s.CreateMissingTables();
    EXPECT_EQ(s.TableRowCount(Cls<TCycleRecord>()), 5);
    TCycleRecord r;
    ASSERT_TRUE(s.Retrieve(3, &r));
    EXPECT_EQ(r.BatteryNo, 3);
    r.BatteryName = "added";
    EXPECT_TRUE(s.Update(&r));
  }
  // The added columns follow the two old ones. Only row 3 was given a name, and max() skips NULL,
  // so it finds that one.
  EXPECT_EQ(PyRead(old, "print([r[1] for r in db.execute('pragma table_info(CycleRecord)')])\n"
                        "print(db.execute('select count(*), max(BatteryName) from CycleRecord').fetchone())\n"),
            "['ID', 'BatteryNo', 'BatteryName', 'StartTime', 'EndTime', 'State']\n(5, 'added')\n");
}

TEST_F(RestServerDB, SQLCarriedInJSONIsRefusedAndTheTableStaysIntact) {
  TCycleRecord c;
  c.BatteryNo = 1;
  ASSERT_GT(server->Add(&c, true), 0);
  const TSQLRecordClass t = Cls<TCycleRecord>();
  // The first five objects hide SQL or malformed text in a field name or a bare value and must be
  // refused whole. In the last one the SQL sits inside a proper JSON string, so it is ordinary
  // data.
  const char* const bad[] = {
      R"({"BatteryNo":1,"x) VALUES(1);DROP TABLE CycleRecord;--":2})",
      R"({"BatteryNo":1);DROP TABLE CycleRecord;--})",
      R"({"BatteryNo":1 OR 1=1})",
      R"({"BatteryNo":0x10})",
      R"({"Batteryno\"":1})",
      R"({"BatteryName":"a'); DROP TABLE CycleRecord;--"})",
  };
  for (const char* json : bad) {
    const int32_t id = server->EngineAdd(t, json);
    const bool updated = server->EngineUpdate(t, c.ID(), json);
    // The search is case-sensitive and picks out only the last object; the misspelled Batteryno
    // does not match it.
    if (std::string(json).find("BatteryName") != std::string::npos) {
      // A text value is only ever a value.
      ASSERT_GT(id, 0) << json;
      EXPECT_EQ(server->OneFieldValue(t, "BatteryName", id), "a'); DROP TABLE CycleRecord;--");
      EXPECT_TRUE(updated);
    } else {
      EXPECT_EQ(id, 0) << json;
      EXPECT_FALSE(updated) << json;
    }
  }
  // The field updater takes only whole inline values.
  EXPECT_FALSE(server->EngineUpdateField(t, "BatteryNo", "1 WHERE 1=1; --", "ID", "1"));
  // The first call carries extra SQL in the new value, this one in the value to compare with, and
  // the next one names a field that does not exist. The final call shows that clean values still
  // pass.
  EXPECT_FALSE(server->EngineUpdateField(t, "BatteryNo", "2", "ID", "1 OR 1=1"));
  EXPECT_FALSE(server->EngineUpdateField(t, "Nope", "2", "ID", "1"));
  EXPECT_TRUE(server->EngineUpdateField(t, "BatteryNo", "2", "ID", std::to_string(c.ID())));
  // c was the first row of a new file, so it has ID 1. The 2 comes from the one accepted field
  // update, which also replaced nothing but this column.
  EXPECT_EQ(ormtest::Sqlite3Tool(file, "SELECT BatteryNo FROM CycleRecord WHERE ID=1;").output, "2\n");
  EXPECT_EQ(ormtest::Sqlite3Tool(file, "SELECT count(*) FROM sqlite_master WHERE name='CycleRecord';").output, "1\n");
}

TEST_F(RestServerDB, EngineEdgeCases) {
  const TSQLRecordClass t = Cls<TCycleRecord>();
  // An empty object inserts a row of defaults.
  const int32_t id = server->EngineAdd(t, "");
  EXPECT_GT(id, 0);
  EXPECT_EQ(server->EngineRetrieve(model->GetTableIndex(t), 9999), "");
  // 0 is the ID of a record that was never stored, so there is nothing to delete.
  EXPECT_FALSE(server->EngineDelete(t, 0));
  // With no class at all the count is -1, which tells this case apart from an existing table
  // without rows, which gives 0.
  EXPECT_EQ(server->TableRowCount(nullptr), -1);
  EXPECT_EQ(server->TableRowCount(Cls<TBoxes>()), 0);
  // The JSON cache answers the second identical SELECT with the same count.
  int32_t n1 = 0, n2 = 0;
  const RawUTF8 a = server->EngineListJSON("SELECT * FROM CycleRecord", false, &n1);
  // The row count must come back through the pointer on this call too, although no statement has
  // to run for it.
  const RawUTF8 b = server->EngineListJSON("SELECT * FROM CycleRecord", false, &n2);
  EXPECT_EQ(a, b);
  EXPECT_EQ(n1, 1);
  EXPECT_EQ(n2, 1);
  // A SELECT without rows gives a null pointer here and not an empty table, so callers have to
  // test for it.
  EXPECT_EQ(server->ListAsTable(t, "SELECT * FROM CycleRecord WHERE ID=777"), nullptr);
  // Another layout empties the cache.
  server->SetNoAJAXJSON(true);
  // In this layout the text begins with the number of fields. Had the layout change not taken
  // effect, the answer would start differently.
  EXPECT_EQ(server->EngineListJSON("SELECT ID FROM CycleRecord", false).rfind("{\"fieldCount\":1", 0), 0u);
  server->SetNoAJAXJSON(false);
}

TEST_F(RestServerDB, RestoreReplacesTheFileOrLeavesItUntouched) {
  QM_REQUIRE_TOOL("sqlite3");
  TSQLModel m({Cls<TCycleRecord>()});
  const std::string live = (dir / "live.db3").string();
  TSQLRestServerDB s(&m, live);
  s.CreateMissingTables();
  TCycleRecord c;
  c.BatteryNo = 1;
  ASSERT_GT(s.Add(&c, true), 0);
  // The snapshot is taken between the two adds, so it holds one row while the live file goes on to
  // hold two. The row count alone then tells which content is in place.
  TRawByteStringStream snapshot;
  ASSERT_TRUE(s.Backup(snapshot));
  c.BatteryNo = 2;
  ASSERT_GT(s.Add(&c, true), 0);

  // Content that is not a database: false, the file's bytes stay as they were.
  const std::string before = qmtest::ReadFile(live);
  // The candidates are plain text, nothing at all, and two near misses of the header that begins a
  // real SQLite 3 file: one with the wrong version and one in capitals.
  for (const char* junk : {"hello", "", "SQLite format 2 ....", "SQLITE FORMAT 3 but nothing after"}) {
    EXPECT_FALSE(s.Restore(RawByteString(junk))) << junk;
    EXPECT_EQ(qmtest::ReadFile(live), before) << junk;
  }
  EXPECT_EQ(s.TableRowCount(Cls<TCycleRecord>()), 2);

  // A stale journal beside the file never rolls into the restored content.
  qmtest::WriteFile(live + "-journal", std::string(4096, '\x5a'));
  // SQLite takes a journal beside a database as the trace of an interrupted transaction and may
  // play it back on opening. The restore therefore has to remove it, and it must leave no .bak
  // file either.
  ASSERT_TRUE(s.Restore(RawByteString(snapshot.DataString())));
  EXPECT_FALSE(std::filesystem::exists(live + "-journal"));
  EXPECT_FALSE(std::filesystem::exists(live + ".bak"));
  EXPECT_EQ(s.TableRowCount(Cls<TCycleRecord>()), 1);
  TCycleRecord more;
  EXPECT_GT(s.Add(&more, true), 0);  // the reopened connection writes
  // One row came from the snapshot and one was added after the restore.
  EXPECT_EQ(ormtest::Sqlite3Tool(live, "PRAGMA integrity_check; SELECT count(*) FROM CycleRecord;").output, "ok\n2\n");
}

TEST_F(RestServerDB, BackupOfAnEncryptedDatabaseKeepsItsKey) {
  TSQLModel m({Cls<TCycleRecord>()});
  const std::string live = (dir / "secret.db3").string();
  TRawByteStringStream copy;
  {
    TSQLRestServerDB s(&m, live, false, "pass phrase");
    s.CreateMissingTables();
    TCycleRecord c;
    c.BatteryName = "hidden";
    ASSERT_GT(s.Add(&c, true), 0);
    ASSERT_TRUE(s.Backup(copy));
  }
  const std::string image = copy.DataString();
  // The name was stored as plain text, so finding it in the image would mean that the backup had
  // written decrypted pages.
  EXPECT_EQ(image.find("hidden"), std::string::npos);  // pages stay encrypted
  const std::string restored = (dir / "secret-copy.db3").string();
  qmtest::WriteFile(restored, image);
  // The copy opens with the phrase of the live file, so no key has to be passed on separately.
  TSQLDatabase db(restored, "pass phrase");
  RawUTF8 name;
  db.Execute("SELECT BatteryName FROM CycleRecord", name);
  EXPECT_EQ(name, "hidden");
}

TEST(RestServerMemory, BackupOfAnInMemoryDatabase) {
  TSQLModel m({Cls<TCycleRecord>()});
  TSQLRestServerDB s(&m, ":memory:");
  s.CreateMissingTables();
  TCycleRecord c;
  c.BatteryNo = 77;
  ASSERT_GT(s.Add(&c, true), 0);
  TRawByteStringStream image;
  ASSERT_TRUE(s.Backup(image));
  qmtest::TempDir d;
  // The image is a complete database file, so writing its bytes to disk is enough to open it as an
  // ordinary one.
  qmtest::WriteFile(d / "mem.db3", image.DataString());
  TSQLDatabase db((d / "mem.db3").string());
  RawUTF8 v;
  db.Execute("SELECT BatteryNo FROM CycleRecord", v);
  EXPECT_EQ(v, "77");
  // The copy was not made under the name ":memory:" in the working folder.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::current_path()))
    EXPECT_NE(e.path().filename().string().rfind(":memory:", 0), 0u) << e.path();
}

TEST_F(RestServerDB, FuzzedRestoreContentIsTakenWholeOrNotAtAll) {
  TSQLModel m({Cls<TCycleRecord>()});
  const std::string live = (dir / "fuzz.db3").string();
  TSQLRestServerDB s(&m, live);
  s.CreateMissingTables();
  for (int i = 0; i < 20; ++i) {
    TCycleRecord c;
    c.BatteryNo = i;
    ASSERT_GT(s.Add(&c, true), 0);
  }
  TRawByteStringStream image;
  ASSERT_TRUE(s.Backup(image));
  std::mt19937 rng(qmtest::FuzzSeed(2106));
  for (int i = 0; i < 25; ++i) {
    // The file is read again in each round, because an accepted restore in an earlier round may
    // have rewritten it.
    const std::string before = qmtest::ReadFile(live);
    const std::string content = qmtest::Mutate(image.DataString(), rng);
    const bool ok = s.Restore(RawByteString(content));
    // A changed byte can leave a file that still opens, so both outcomes are allowed. What must
    // not happen is a mixture: the file equals either the new content or the old one, byte for
    // byte.
    if (ok) {
      EXPECT_EQ(qmtest::ReadFile(live), content);
      // Going back to the good image means that no round builds on a damaged file, and the last
      // check can count on 20 rows.
      ASSERT_TRUE(s.Restore(RawByteString(image.DataString())));  // back to a known file
    } else {
      EXPECT_EQ(qmtest::ReadFile(live), before);
    }
    EXPECT_FALSE(std::filesystem::exists(live + ".bak"));
  }
  EXPECT_EQ(s.TableRowCount(Cls<TCycleRecord>()), 20);
}

TEST_F(RestServerDB, StatementsAndFailuresAreLogged) {
  qmtest::TempDir logs;
  // The log family is shared by the whole process, so the test narrows it to SQL and errors and
  // empties the levels again at the end.
  TKorLogFamily* family = TKorLog::FamilyOf<TSQLLog>();
  family->SetDestinationPath(logs.str());
  family->SetLevel({sllSQL, sllError});
  TCycleRecord c;
  c.BatteryNo = 12;
  ASSERT_GT(server->Add(&c, true), 0);
  server->EngineListJSON("SELECT count(*) FROM CycleRecord", false);
  EXPECT_FALSE(server->EngineExecuteAll("NOT SQL AT ALL"));
  EXPECT_EQ(server->EngineAdd(Cls<TCycleRecord>(), R"({"Nope":1})"), 0);
  // Log lines may still sit in a buffer. They are flushed before the folder is read, and logging
  // is switched off next so that the files no longer grow.
  family->KorLog()->Flush(true);
  family->SetLevel({});
  std::string logged;
  for (const auto& e : std::filesystem::directory_iterator(logs.path())) logged += qmtest::ReadFile(e.path());
  // Each text belongs to one step above: the insert with its five fields, the SELECT that runs
  // without a prepared statement, and the failed call. The parameter count matches the five
  // columns of CycleRecord besides the ID.
  for (const char* text : {"prepared as INSERT INTO CycleRecord (BatteryNo,", "with 5 param",
                           "SELECT count(*) FROM CycleRecord is no prepared statement", " for NOT SQL AT ALL"})
    EXPECT_NE(logged.find(text), std::string::npos) << text << "\n" << logged;
}

// Each column of one row as its storage class and SQL literal, read on a connection of its own.
std::string RowImage(const std::string& file, const std::string& table, int64_t id) {
  // The file is opened read-only on a separate connection, so the result shows what was committed
  // and not what the server remembers.
  sqlite3* db = nullptr;
  std::string image;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite hands out a connection even when opening fails, and it has to be closed all the same.
    sqlite3_close(db);
    return "<cannot open>";
  }
  std::vector<std::string> columns;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, ("PRAGMA table_info(" + table + ")").c_str(), -1, &st, nullptr);
  while (st && sqlite3_step(st) == SQLITE_ROW)
    columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  sqlite3_finalize(st);
  for (const std::string& c : columns) {
    // The two rows compared always differ in their ID, so it is left out.
    if (c == "ID") continue;
    st = nullptr;
    // typeof and quote together tell apart values that look alike: 1 is an integer, 1.0 a real and
    // '1' a text. A column or table name cannot be a bound parameter, so the names are put into
    // the text, while the ID is bound.
    sqlite3_prepare_v2(db, ("SELECT typeof(" + c + "), quote(" + c + ") FROM " + table + " WHERE ID=?").c_str(), -1,
                       &st, nullptr);
    sqlite3_bind_int64(st, 1, id);
    image += c + "=";
    if (st && sqlite3_step(st) == SQLITE_ROW)
      image += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + ":" +
               reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    else
      image += "<no row>";
    image += ";";
    // Every statement is finalized before the close, because sqlite3_close refuses to close a
    // connection that still has one open.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return image;
}

// An add binds the decoded values to the statement kept for its table and field list; the inlined
// text it once went through is still what an INSERT of the same object stores, value for value.
TEST_F(RestServerDB, AddStoresWhatTheInlinedInsertOfTheSameObjectStores) {
  const TSQLRecordClass t = Cls<TAllKinds>();
  TAllKinds a;
  a.Int = -7;
  a.Big = -1234567890123LL;
  a.Flag = true;
  a.Dbl = 0.1;
  a.Single = 1.5f;
  a.Stamp = TDateTime(45000.25);
  a.Utf8 = "it's :(x): \"q\" ):";
  a.Blob = TSQLRawBlob(std::string("\x00\x01\xFF", 3));
  const std::string b64 = std::string(JSON_BASE64_MAGIC) + "AAEC";
  // The literal is split because a hex escape takes in all hex digits that follow it; joined
  // together, the digits of the year would become part of the last escape.
  const std::string date = "\xEF\xBF\xB1" "2024-01-02T03:04:05";
  // The objects cover different ways of decoding: a record's own JSON, null with extreme numbers
  // and a nested array, the same marked text for columns of different types, a short list out of
  // table order, and finally an empty string, a negative zero and a number with leading zeros.
  const std::string objects[] = {
      a.GetJSONValues(true, false, soInsert),
      R"({"Int":null,"Dbl":1e300,"Big":-9223372036854775808,"Utf8":[1,{"a":"b'c"}]})",
      "{\"Utf8\":\"" + b64 + "\",\"Blob\":\"" + b64 + "\",\"Ansi\":\"" + date + "\",\"Stamp\":\"" + date + "\"}",
      R"({"Flag":true,"Int":12})",
      R"({"Utf8":"","Dbl":-0.0,"Int":007})",
  };
  for (const std::string& json : objects) {
    const int32_t added = server->EngineAdd(t, json);
    int64_t inlined = 0;
    bool ok = false;
    // The inlined route may raise where EngineAdd returns 0. Either one counts as a refusal, and
    // both routes have to agree on it.
    try {
      // The row just inserted has the highest ID, so max(ID) finds it.
      ok = server->ExecuteStatement("INSERT INTO AllKinds" + GetJSONObjectAsSQL(json, false, true, t) + ";") &&
           server->ExecuteStatement("SELECT max(ID) FROM AllKinds", &inlined);
    } catch (const std::exception&) {
    }
    EXPECT_EQ(added > 0, ok) << json;
    if (added > 0 && ok) {
      EXPECT_EQ(RowImage(file, "AllKinds", added), RowImage(file, "AllKinds", inlined)) << json;
    }
  }
}

// The kept statements follow the file: a table that another connection makes again with other
// columns, a column that is gone, two servers on one file, and a server made again after close.
TEST_F(RestServerDB, KeptInsertStatementsFollowTheTableAndTheConnection) {
  QM_REQUIRE_TOOL("sqlite3");
  TCycleRecord c;
  c.BatteryNo = 3;
  c.BatteryName = "B";
  // This first add leaves a prepared statement behind, which the changes below then put to the
  // test.
  ASSERT_GT(server->Add(&c, true), 0);

  // Same names, another order and one more column: each value still lands in its own column.
  ASSERT_EQ(ormtest::Sqlite3Tool(file, "DROP TABLE CycleRecord; CREATE TABLE CycleRecord(ID INTEGER PRIMARY KEY, "
                                       "Extra TEXT DEFAULT 'x', State INTEGER, EndTime TEXT, StartTime TEXT, "
                                       "BatteryName TEXT, BatteryNo INTEGER);")
                .exitCode,
            0);
  // The table now has its columns in nearly the reverse order. Values bound by table position
  // would land in the wrong columns. Extra is not part of the insert, so it keeps its default x.
  c.BatteryNo = 4;
  c.BatteryName = "C";
  c.State = ccsRecharging;
  const int32_t moved = server->Add(&c, true);
  ASSERT_GT(moved, 0);
  EXPECT_EQ(ormtest::Sqlite3Tool(file, "SELECT BatteryNo, BatteryName, State, Extra FROM CycleRecord;").output,
            "4|C|" + std::to_string(static_cast<int>(ccsRecharging)) + "|x\n");

  // A column that the statement names is gone: the engine's error, no row, nothing raised.
  ASSERT_EQ(ormtest::Sqlite3Tool(file, "DROP TABLE CycleRecord; CREATE TABLE CycleRecord(ID INTEGER PRIMARY KEY, "
                                       "BatteryNo INTEGER);")
                .exitCode,
            0);
  // The old error text is cleared, so the one found after the add must come from this add.
  server->ClearLastEngineError();
  EXPECT_EQ(server->Add(&c, true), 0);
  EXPECT_FALSE(server->LastEngineError().empty());
  EXPECT_EQ(ormtest::Sqlite3Tool(file, "SELECT count(*) FROM CycleRecord;").output, "0\n");

  // Two servers on one file after the table is made whole again: each adds on its own connection.
  ASSERT_EQ(ormtest::Sqlite3Tool(file, "DROP TABLE CycleRecord; CREATE TABLE CycleRecord(ID INTEGER PRIMARY KEY, "
                                       "BatteryNo INTEGER, BatteryName TEXT, StartTime TEXT, EndTime TEXT, "
                                       "State INTEGER);")
                .exitCode,
            0);
  TSQLModel otherModel({Cls<TCycleRecord>()});
  TSQLRestServerDB other(&otherModel, file);
  // The servers take turns, so each one meets a file that the other has just changed. The IDs
  // follow the order of the adds and give 10, 20, 11, 21, 12, 22.
  for (int i = 0; i < 3; ++i) {
    c.BatteryNo = 10 + i;
    ASSERT_GT(server->Add(&c, true), 0);
    c.BatteryNo = 20 + i;
    ASSERT_GT(other.Add(&c, true), 0);
  }
  // group_concat takes rows in the order they arrive, so the sorting is done in the inner query.
  EXPECT_EQ(ormtest::Sqlite3Tool(file, "SELECT group_concat(BatteryNo) FROM (SELECT BatteryNo FROM CycleRecord "
                                       "ORDER BY ID);")
                .output,
            "10,20,11,21,12,22\n");

  // A server made again on the file prepares on its new connection.
  server.reset();
  // The old server was released separately, because an assignment alone would build the new one
  // while the old one still had the file open.
  server = std::make_unique<TSQLRestServerDB>(model.get(), file);
  c.BatteryNo = 30;
  EXPECT_GT(server->Add(&c, true), 0);
  EXPECT_GT(other.Add(&c, true), 0);
  // Both servers added c with battery number 30, one on a new connection and one on the connection
  // it had all along.
  EXPECT_EQ(ormtest::Sqlite3Tool(file, "SELECT count(*) FROM CycleRecord WHERE BatteryNo = 30;").output, "2\n");
}

TEST_F(RestServerDB, FuzzedJSONObjectsNeverCorruptTheTable) {
  const TSQLRecordClass t = Cls<TCycleRecord>();
  // The starting point is a valid object, so a light mutation often gets past the first checks and
  // reaches the later ones.
  const std::string seed = R"({"BatteryNo":5,"BatteryName":"x","StartTime":"2024-01-02T03:04:05","State":1})";
  std::mt19937 rng(qmtest::FuzzSeed(21));
  for (int i = 0; i < 400; ++i) {
    const std::string json = qmtest::Mutate(seed, rng, "{}\":,'();-0123456789 ");
    try {
      server->EngineAdd(t, json);
      // Whether the row is added or updated does not matter here, and row 1 may not exist yet. The
      // test fails only if a call raises or if the file suffers.
      server->EngineUpdate(t, 1, json);
    } catch (const std::exception& E) {
      ADD_FAILURE() << "raised " << E.what() << " for " << json;
    }
  }
  EXPECT_EQ(PyRead(file, "print(db.execute('pragma integrity_check').fetchone()[0])\n"
                         "print(len(db.execute('select * from sqlite_master').fetchall()) > 0)\n"),
            "ok\nTrue\n");
  // The table must still be there exactly once, so no mutated object managed to drop it.
  EXPECT_EQ(ormtest::Sqlite3Tool(file, "SELECT count(*) FROM sqlite_master WHERE name='CycleRecord';").output, "1\n");
}

}  // namespace
