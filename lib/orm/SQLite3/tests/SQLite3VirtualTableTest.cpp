// Virtual tables on a real SQLite file through TSQLRestServerDB: JSON and binary tables created by
// "CREATE VIRTUAL TABLE ... USING JSON" / "Binary"; SQL and the server's object methods see the
// same rows; equalities on the ID or a unique field read one row; an ID change is refused; a
// roll-back cannot undo; after a commit Python's json module reads the rows from the file.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "StaticTestClasses.h"
#include "lib/orm/SQLite3/SQLite3.h"
#include "lib/orm/SQLite3/SQLite3VirtualTable.h"
#include "platform/Files.h"
#include "platform/typeinfo/Describe.h"
#include "testsupport/TestSupport.h"

using namespace kor;
using namespace stattest;

namespace {

// Shared by all counting cursors and added to by each search, so a test has to zero it before the
// query it measures. Searches of several queries would otherwise sum up.
std::atomic<int> gRowsWalked{0};

// The JSON cursor, counting the rows each search hands to the database.
class TCountingCursor : public TSQLVirtualTableCursorJSON {
 public:
  using TSQLVirtualTableCursorJSON::TSQLVirtualTableCursorJSON;
  // The base search must run first, because it sets fCurrent and fMax to the range found. Both
  // ends are included: a range from 3 to 3 adds 1. A search that finds nothing leaves HasData
  // false and adds 0.
  bool Search(const TSQLVirtualTablePrepared& Prepared) override {
    const bool ok = TSQLVirtualTableCursorJSON::Search(Prepared);
    if (HasData()) gRowsWalked += fMax - fCurrent + 1;
    return ok;
  }
};

}  // namespace

namespace kor {
class TSQLVirtualTableCountedJSON : public TSQLVirtualTableJSON {
 public:
  using TSQLVirtualTableJSON::TSQLVirtualTableJSON;
  // The base fills in all the properties first and only the cursor factory is replaced afterwards.
  // In the other order the base call could put its own cursor back and nothing would be counted.
  static void GetTableModuleProperties(TVirtualTableModuleProperties& p) {
    TSQLVirtualTableJSON::GetTableModuleProperties(p);
    p.CursorClass = [](TSQLVirtualTable* t) -> std::unique_ptr<TSQLVirtualTableCursor> {
      return std::make_unique<TCountingCursor>(t);
    };
  }
};
QM_DECLARE_TYPEINFO(TSQLVirtualTableCountedJSON);
BOOST_DESCRIBE_STRUCT(TSQLVirtualTableCountedJSON, (TSQLVirtualTableJSON), ())
QM_TYPEINFO_CLASS(TSQLVirtualTableCountedJSON, "uVirtTest")
}  // namespace kor

namespace {

class VirtualTables : public ::testing::Test {
 protected:
  // Each record class is tied to its module here, before Open builds a server on the model and
  // creates the tables.
  VirtualTables() : model({Cls<TVirtualItem>(), Cls<TVirtualBin>(), Cls<TVirtualCount>()}) {
    model.VirtualTableRegister(Cls<TVirtualItem>(), plat::ClassInfoFor<TSQLVirtualTableJSON>());
    model.VirtualTableRegister(Cls<TVirtualBin>(), plat::ClassInfoFor<TSQLVirtualTableBinary>());
    model.VirtualTableRegister(Cls<TVirtualCount>(), plat::ClassInfoFor<TSQLVirtualTableCountedJSON>());
    VirtualTableClassOf<TSQLVirtualTableCountedJSON>();
  }
  // Each call makes a new server on the same virt.db3, so a second call reopens what the first one
  // left. The server keeps using the fixture's model and must be destroyed before the fixture is.
  std::unique_ptr<TSQLRestServerDB> Open() {
    auto s = std::make_unique<TSQLRestServerDB>(&model, (dir / "virt.db3").string());
    s->CreateMissingTables();
    return s;
  }
  // The true asks for one JSON object per row, keyed by column name.
  std::string Rows(TSQLRestServerDB& s, const char* table) {
    return s.EngineListJSON(std::string("SELECT RowID,Code,Qty FROM ") + table, true);
  }
  // Declared before the model and so destroyed after it. The servers are locals of the test bodies
  // and are gone before either.
  qmtest::TempDir dir;
  TSQLModel model;
};

}  // namespace

TEST(VirtualTableNames, ModuleNamesAndFiles) {
  EXPECT_EQ(TSQLVirtualTable::ModuleName(plat::ClassInfoFor<TSQLVirtualTableJSON>()), "JSON");
  EXPECT_EQ(TSQLVirtualTable::ModuleName(plat::ClassInfoFor<TSQLVirtualTableBinary>()), "Binary");
  EXPECT_EQ(TSQLVirtualTable::ModuleName(nullptr), "");
  qmtest::ScopedHome home;
  // A module can be built without a server. Its files then belong in the program folder, and the
  // extension depends on the table class: .data for binary, .json for JSON.
  TSQLVirtualTableModule bin(VirtualTableClassOf<TSQLVirtualTableBinary>(), nullptr);
  TSQLVirtualTableModule json(VirtualTableClassOf<TSQLVirtualTableJSON>(), nullptr);
  EXPECT_EQ(bin.FileName("People"), (plat::ProgramFolder() / "People.data").string());
  EXPECT_EQ(json.FileName("People"), (plat::ProgramFolder() / "People.json").string());
  json.SetFilePath("/data/tables");
  EXPECT_EQ(json.FileName("People"), "/data/tables/People.json");
  // A table of a module with a static class needs a server.
  EXPECT_THROW(TSQLVirtualTableJSON(&json, "People", 0, nullptr), EModelException);
  EXPECT_THROW(TSQLVirtualTableJSON(nullptr, "People", 0, nullptr), EModelException);
  // Only the roll-backs are refused by a writable table.
  TSQLModel m({Cls<TVirtualItem>()});
  TSQLRestServerDB server(&m, ":memory:");
  // The server's own module class is stricter than the plain one above: it refuses a null server
  // in its constructor, not when a table is made.
  EXPECT_THROW(TSQLVirtualTableModuleServerDB(VirtualTableClassOf<TSQLVirtualTableJSON>(), nullptr),
               EBusinessLayerException);
  TSQLVirtualTableModule mod(VirtualTableClassOf<TSQLVirtualTableJSON>(), &server);
  TSQLVirtualTableJSON t(&mod, "VirtualItem", 0, nullptr);
  struct Case {
    TSQLVirtualTableTransaction state;
    bool ok;
  };
  for (const Case& c : {Case{vttBegin, true}, Case{vttSync, true}, Case{vttCommit, true}, Case{vttRollBack, false},
                        Case{vttSavePoint, true}, Case{vttRelease, true}, Case{vttRollBackTo, false}})
    EXPECT_EQ(t.Transaction(c.state, 0), c.ok) << int(c.state);
  // The ID is not among the declared columns, although SQL reaches it as RowID. SYSTEMNOCASE makes
  // text compare without case, which is why 'A' collides with 'a' in the next test.
  EXPECT_EQ(t.Structure(),
            "CREATE TABLE VirtualItem (Qty INTEGER, Note TEXT COLLATE SYSTEMNOCASE, Code TEXT COLLATE SYSTEMNOCASE)");
}

TEST_F(VirtualTables, SQLAndObjectMethodsSeeTheSameRows) {
  auto server = Open();
  ASSERT_TRUE(server->ExecuteStatement("INSERT INTO VirtualItem(Code,Qty,Note) VALUES('a',1,'first')"));
  TVirtualItem b;
  b.Code = "b";
  b.Qty = 2;
  // The first row came through SQL and took ID 1, so an object added next gets 2: both ways draw
  // on one sequence of IDs.
  EXPECT_EQ(server->Add(&b, true), 2);
  EXPECT_EQ(Rows(*server, "VirtualItem"),
            "[{\"rowid\":1,\"Code\":\"a\",\"Qty\":1},{\"rowid\":2,\"Code\":\"b\",\"Qty\":2}]\n");
  TVirtualItem r;
  ASSERT_TRUE(server->Retrieve(1, &r));
  EXPECT_EQ(r.Note, "first");
  // Updates both ways.
  ASSERT_TRUE(server->ExecuteStatement("UPDATE VirtualItem SET Qty=5 WHERE RowID=2"));
  ASSERT_TRUE(server->Retrieve(2, &r));
  EXPECT_EQ(r.Qty, 5);
  // r still carries ID 2 from the Retrieve above, and Update finds its row by that ID.
  r.Qty = 6;
  ASSERT_TRUE(server->Update(&r));
  EXPECT_EQ(server->EngineListJSON("SELECT Qty FROM VirtualItem WHERE RowID=2", true), "[{\"Qty\":6}]\n");
  // A unique value already used is refused through SQL too.
  EXPECT_FALSE(server->ExecuteStatement("INSERT INTO VirtualItem(Code,Qty) VALUES('A',9)"));
  // Row 2 holds 'b', which equals 'B' without case, so row 1 may not take it.
  EXPECT_FALSE(server->ExecuteStatement("UPDATE VirtualItem SET Code='B' WHERE RowID=1"));
  // An UPDATE that changes the ID is refused and the row keeps its ID.
  EXPECT_FALSE(server->ExecuteStatement("UPDATE VirtualItem SET RowID=10 WHERE RowID=1"));
  EXPECT_EQ(server->EngineListJSON("SELECT Code FROM VirtualItem WHERE RowID=1", true), "[{\"Code\":\"a\"}]\n");
  // Deletes both ways.
  ASSERT_TRUE(server->ExecuteStatement("DELETE FROM VirtualItem WHERE Code='a'"));
  EXPECT_FALSE(server->Retrieve(1, &r));
  EXPECT_TRUE(server->Delete(Cls<TVirtualItem>(), 2));
  // One row was deleted through SQL and the other through the server, and SQL has to see both
  // gone.
  EXPECT_EQ(server->EngineListJSON("SELECT COUNT(*) FROM VirtualItem", true), "[{\"COUNT(*)\":0}]\n");
}

TEST_F(VirtualTables, EqualitiesOnIDOrUniqueFieldReadOneRow) {
  auto server = Open();
  // The rows get IDs 1 to 20, codes c1 to c20 and Qty i % 3, so Qty is 0 for 3, 6, 9 and so on.
  for (int i = 1; i <= 20; ++i)
    ASSERT_TRUE(server->ExecuteStatement("INSERT INTO VirtualCount(Code,Qty) VALUES('c" + std::to_string(i) + "'," +
                                         std::to_string(i % 3) + ")"));
  struct Case {
    const char* where;
    // Rows the cursor offers to SQLite, not rows in the answer. For Qty=0 AND RowID<7 the cursor
    // offers all 20 and SQLite itself filters them down to c3 and c6. A lookup of a missing ID
    // offers none.
    int walked;
    const char* rows;
  };
  const Case cases[] = {
      {"RowID=7", 1, "[{\"Code\":\"c7\"}]\n"},
      {"Code='c12'", 1, "[{\"Code\":\"c12\"}]\n"},
      {"Code='C12'", 1, "[{\"Code\":\"c12\"}]\n"},  // unique texts compare without case
      {"RowID=99", 0, "{\"fieldCount\":1,\"values\":[\"Code\"]}\n"},
      {"Qty=0 AND RowID<7", 20, "[{\"Code\":\"c3\"},{\"Code\":\"c6\"}]\n"},
      {"RowID>18", 20, "[{\"Code\":\"c19\"},{\"Code\":\"c20\"}]\n"},
  };
  for (const Case& c : cases) {
    // An answer served from the cache would run no search and leave the count at 0, so the cache
    // is emptied before each query.
    server->FlushInternalDBCache();
    gRowsWalked = 0;
    const std::string json = server->EngineListJSON(std::string("SELECT Code FROM VirtualCount WHERE ") + c.where, true);
    EXPECT_EQ(gRowsWalked.load(), c.walked) << c.where;
    EXPECT_EQ(json, c.rows) << c.where;
  }
}

TEST_F(VirtualTables, RollBackCannotUndoAndCommitWritesTheFile) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  {
    auto server = Open();
    ASSERT_TRUE(server->ExecuteStatement("INSERT INTO VirtualItem(Code,Qty) VALUES('kept',1)"));
    // The database rolls back, but the table cannot: its row stays.
    ASSERT_TRUE(server->EngineExecuteAll("BEGIN; INSERT INTO VirtualItem(Code,Qty) VALUES('late',2); ROLLBACK;"));
    EXPECT_EQ(server->EngineListJSON("SELECT COUNT(*) FROM VirtualItem", true), "[{\"COUNT(*)\":2}]\n");
    // The 1 is the session that owns the transaction, and the Commit below has to pass the same
    // number.
    ASSERT_TRUE(server->TransactionBegin(Cls<TVirtualItem>(), 1));
    // The two escaped bytes are the UTF-8 form of an accented e, so the file holds text beyond
    // ASCII when Python decodes it.
    ASSERT_TRUE(server->ExecuteStatement("INSERT INTO VirtualItem(Code,Qty,Note) VALUES('third',3,'\xc3\xa9')"));
    TVirtualBin bin;
    bin.Code = "b1";
    bin.Qty = 7;
    EXPECT_EQ(server->Add(&bin, true), 1);
    server->Commit(1);
    const std::string file = (dir / "VirtualItem.json").string();
    ASSERT_TRUE(plat::FileExists(file));
    // The values array is flat: n column names, then n values for each row. Row i therefore has
    // its Code at n*(i+1)+c. With n = 4 and c = 3, row 0 is at index 7 and row 1 at index 11.
    const auto r = qmtest::Run("/usr/bin/python3 -c " +
                               qmtest::ShellQuote("import json,sys; d=json.load(open(sys.argv[1],encoding='utf-8')); "
                                                  "n=d['fieldCount']; v=d['values']; c=v[:n].index('Code'); "
                                                  "print(d['rowCount'], [v[n*(i+1)+c] for i in range(d['rowCount'])])") +
                               " " + qmtest::ShellQuote(file));
    // The row 'late' is in the file too: what the roll-back could not remove is written by the
    // next commit.
    EXPECT_EQ(r.output, "3 ['kept', 'late', 'third']\n");
    EXPECT_TRUE(plat::FileExists((dir / "VirtualBin.data").string()));
  }
  // Opened again, the tables read their files.
  auto again = Open();
  // The block above has ended, so the first server is destroyed and these rows can only come from
  // the files.
  EXPECT_EQ(again->EngineListJSON("SELECT Code FROM VirtualBin", true), "[{\"Code\":\"b1\"}]\n");
  EXPECT_EQ(again->EngineListJSON("SELECT Code FROM VirtualItem WHERE RowID=3", true), "[{\"Code\":\"third\"}]\n");
  // Dropping the table deletes its file.
  ASSERT_TRUE(again->EngineExecuteAll("DROP TABLE VirtualItem"));
  EXPECT_FALSE(plat::FileExists((dir / "VirtualItem.json").string()));
}
