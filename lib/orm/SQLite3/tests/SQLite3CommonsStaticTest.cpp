// In-memory static tables: IDs, unique fields (also after updates), searches and the SELECT forms,
// the JSON file read by jq and Python, the binary file byte for byte, refused files, failed writes
// that keep the old file, and a fuzz of both file readers.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>

#include "StaticTestClasses.h"
#include "lib/orm/KorNameValue.h"
#include "lib/orm/SQLite3/SQLite3.h"
#include "platform/Files.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

using namespace kor;
using namespace stattest;

namespace {

// Tests build small engines over one record class, change them through the engine calls, then
// compare the ID list, search results or file bytes with expected text. The helpers below make and
// insert records, and IDs turns the rows into one string, so a whole table is compared at once.
// GoogleTest builds a new fixture for every test, so each has its own folder; the model is needed
// only where a full server is opened. An engine bound to a file keeps changes in memory until
// UpdateFile or its destructor writes them, so the file is read after one of these.
std::unique_ptr<TStaticItem> Item(const char* code, int32_t qty, TShade shade = shNone, double price = 0) {
  auto r = std::make_unique<TStaticItem>();
  r->Code = code;
  r->Qty = qty;
  r->Shade = shade;
  r->Price = price;
  return r;
}

// Returns the new ID, or -1 when the row is refused. AddOne takes the pointer by reference and
// empties it only on success, so a refused record is still owned by r and is freed on return.
int32_t AddItem(TSQLRestServerStaticInMemory& e, const char* code, int32_t qty, TShade shade = shNone) {
  std::unique_ptr<TSQLRecord> r = Item(code, qty, shade);
  return e.AddOne(r);
}

// Lists the IDs in row order, so it shows sorting as well as content: rows 1 and 2 give "1,2", and
// an empty table gives an empty string.
std::string IDs(TSQLRestServerStaticInMemory& e) {
  std::string s;
  for (int32_t i = 0; i < e.Count(); ++i) s += (i ? "," : "") + std::to_string(e.GetID(i));
  return s;
}

// Engines declared in a test body are destroyed before the fixture's members, so a destructor that
// writes a file still finds the folder.
class StaticTable : public ::testing::Test {
 protected:
  StaticTable() : model({Cls<TStaticItem>()}) {}
  qmtest::TempDir dir;
  TSQLModel model;
};

}  // namespace

TEST_F(StaticTable, IDsAndUniqueValues) {
  TSQLRestServerStaticInMemory e(Cls<TStaticItem>(), nullptr);
  EXPECT_EQ(AddItem(e, "a", 1), 1);
  std::unique_ptr<TSQLRecord> r = Item("b", 2);
  r->SetID(99);  // the engine numbers the rows
  // The preset 99 is ignored: the row gets the ID after the last one, 1 + 1 = 2.
  EXPECT_EQ(e.AddOne(r), 2);
  // Success moves the record into the table, so the caller's pointer is now null.
  EXPECT_EQ(r, nullptr);
  // A unique value already held, compared without letter case, is refused and nothing changes.
  std::unique_ptr<TSQLRecord> dup = Item("A", 3);
  EXPECT_EQ(e.AddOne(dup), -1);
  // After a refusal the caller still owns the record and may change it or try again.
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(IDs(e), "1,2");
  // Rows 1, 2, 7: the next is 8.
  e.LoadFromJSON("[{\"RowID\":1,\"Code\":\"x\"},{\"RowID\":2,\"Code\":\"y\"},{\"RowID\":7,\"Code\":\"z\"}]");
  // The load replaced the earlier rows, and the gap from 3 to 6 is not filled.
  EXPECT_EQ(AddItem(e, "w", 0), 8);
  // The table now holds x, y, z and w at indexes 0 to 3, so 4 is the first index past the end.
  // GetItem raises there, while GetID answers 0, which is no valid row ID.
  EXPECT_THROW(e.GetItem(4), EORMException);
  EXPECT_EQ(e.GetID(4), 0);
  // Full-text classes cannot be static.
  EXPECT_THROW(TSQLRestServerStaticInMemory(plat::ClassInfoFor<TSQLRecordFTS3>(), nullptr), EModelException);
  EXPECT_THROW(TSQLRestServerStaticInMemory(nullptr, nullptr), EBusinessLayerException);
}

TEST_F(StaticTable, UniqueIndexStaysCoherentAfterUpdates) {
  TSQLRestServerStaticInMemory e(Cls<TStaticItem>(), nullptr);
  // More than 32 rows, so that the index uses its hashed table.
  for (int i = 0; i < 40; ++i) AddItem(e, ("c" + std::to_string(i)).c_str(), i);
  // FindWhereEqual takes the field's index plus one, hence the addition.
  const int32_t f = TSQLRecord::RecordProps(Cls<TStaticItem>())->FieldIndex("Code") + 1;
  // Gives the ID of the matching row, or 0 when the callback never runs.
  auto find = [&](const char* code) {
    int32_t id = 0;
    e.FindWhereEqual(f, code, [&](TSQLRecord* row, int32_t) { id = row->ID(); });
    return id;
  };
  // The codes start at c0 and the IDs at 1, so c7 is row 8. The capital letter shows that the
  // lookup ignores case.
  EXPECT_EQ(find("C7"), 8);
  // In place through the engine's update paths: the new value is found, the old one is gone, and a
  // later update cannot take a value another row holds.
  ASSERT_TRUE(e.EngineUpdate(Cls<TStaticItem>(), 8, "{\"Code\":\"renamed\"}"));
  EXPECT_EQ(find("renamed"), 8);
  EXPECT_EQ(find("c7"), 0);
  // Row 9 may not take a value row 8 holds, even when it is written in capitals.
  EXPECT_FALSE(e.EngineUpdate(Cls<TStaticItem>(), 9, "{\"Code\":\"RENAMED\"}"));
  // The new value is passed as JSON text and so carries its own quotes, while the value of the
  // condition is plain text.
  ASSERT_TRUE(e.EngineUpdateField(Cls<TStaticItem>(), "Code", "\"again\"", "ID", "8"));
  EXPECT_EQ(find("again"), 8);
  EXPECT_FALSE(e.EngineUpdateField(Cls<TStaticItem>(), "Code", "\"again\"", "ID", "9"));
  // The record is changed outside the table, so UpdateOne has to check the new code before any of
  // it reaches row 9.
  std::unique_ptr<TSQLRecord> copy = e.GetOne(9);
  static_cast<TStaticItem*>(copy.get())->Code = "AGAIN";
  EXPECT_FALSE(e.UpdateOne(copy.get()));
  // A refused update leaves the copy usable: with a code no row holds, the same object is
  // accepted.
  static_cast<TStaticItem*>(copy.get())->Code = "fresh";
  EXPECT_TRUE(e.UpdateOne(copy.get()));
  EXPECT_EQ(find("fresh"), 9);
  // Then a new row with the freed value is accepted, one with a held value refused.
  EXPECT_GT(AddItem(e, "c7", 0), 0);
  EXPECT_EQ(AddItem(e, "Fresh", 0), -1);
  // Deleting keeps the index right as well.
  ASSERT_TRUE(e.EngineDelete(Cls<TStaticItem>(), 9));
  EXPECT_EQ(find("fresh"), 0);
  // c20 was added after the deleted row, so its index entry must survive the removal of a row
  // before it.
  EXPECT_EQ(find("c20"), 21);
}

TEST_F(StaticTable, SearchesAndSelects) {
  TSQLRestServerStaticInMemory e(Cls<TStaticItem>(), nullptr);
  e.SetNoAJAXJSON(true);  // the non-expanded layout unless a caller forces the expanded one
  // The IDs are 1 to 5 in this order; rows 1, 3 and 5 have quantity 5, and rows 1 and 3 share a
  // shade.
  AddItem(e, "a", 5, shDark);
  AddItem(e, "b", 6, shLight);
  AddItem(e, "c", 5, shDark);
  AddItem(e, "d", 7);
  AddItem(e, "e", 5);
  struct Case {
    const char* sql;
    bool expand;
    const char* answer;
    int32_t count;
  };
  // Two kinds of empty answer are told apart. A supported search without a match, Qty=9, still
  // names its field in a valid JSON object, while an unsupported condition, Qty>9, or another
  // table gives empty text. COUNT(*) reports one result row, although the number in it is 5.
  const Case cases[] = {
      {"SELECT COUNT(*) FROM StaticItem", false, "[{\"Count(*)\":5}]\n", 1},
      // An ordinal stored in one byte is found like any other.
      {"SELECT Code FROM StaticItem WHERE Shade=2", true, "[{\"Code\":\"a\"},{\"Code\":\"c\"}]\n", 2},
      {"SELECT ID,Qty FROM StaticItem WHERE Qty=5", false,
       "{\"fieldCount\":2,\"values\":[\"RowID\",\"Qty\",1,5,3,5,5,5]}\n", 3},
      {"SELECT Code FROM StaticItem WHERE ID=4", true, "[{\"Code\":\"d\"}]\n", 1},
      {"SELECT Code FROM StaticItem WHERE Code='C'", true, "[{\"Code\":\"c\"}]\n", 1},
      {"SELECT Qty FROM StaticItem WHERE Qty=9", true, "{\"fieldCount\":1,\"values\":[\"Qty\"]}\n", 0},
      {"SELECT Qty FROM StaticItem WHERE Qty>9", true, "", 0},
      {"SELECT Qty FROM Other", true, "", 0},
      {"SELECT Code FROM StaticItem", true, "[\r\n{\"Code\":\"a\"},\r\n{\"Code\":\"b\"},\r\n{\"Code\":\"c\"},\r\n"
                                            "{\"Code\":\"d\"},\r\n{\"Code\":\"e\"}]\n", 5},
  };
  for (const Case& c : cases) {
    // No case expects -1, so a call that leaves the count unset fails the check.
    int32_t n = -1;
    EXPECT_EQ(e.EngineListJSON(c.sql, c.expand, &n), c.answer) << c.sql;
    EXPECT_EQ(n, c.count) << c.sql;
  }
  std::vector<int32_t> ids;
  EXPECT_TRUE(e.SearchField("Qty", 5, ids));
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 3, 5}));
  EXPECT_FALSE(e.SearchField("Nope", "1", ids));
  const int32_t qty = TSQLRecord::RecordProps(Cls<TStaticItem>())->FieldIndex("Qty") + 1;
  // Three rows match, but the limit of 2 ends the search; without a callback the matches are only
  // counted.
  const int32_t found = e.FindWhereEqual(qty, "5", nullptr, 2);
  EXPECT_EQ(found, 2);
  // PrepareSQLForStatic rewrites its argument in place, so it works on a copy and the first select
  // text becomes the second.
  RawUTF8 sql = TSQLRecord::RecordProps(Cls<TStaticItem>())->SQLSelectAll[0];
  EXPECT_TRUE(e.PrepareSQLForStatic(sql));
  EXPECT_EQ(sql, TSQLRecord::RecordProps(Cls<TStaticItem>())->SQLSelectAll[1]);
  // The WHERE forms are for the engines behind virtual tables.
  TSQLRestServerStaticInMemoryExternal x(Cls<TStaticItem>(), nullptr);
  // The last character is overwritten with a space so that a WHERE tail can follow.
  RawUTF8 where = TSQLRecord::RecordProps(Cls<TStaticItem>())->SQLSelectAll[0];
  where.back() = ' ';
  struct W {
    const char* tail;
    bool ok;
  };
  // One equality on a known field is accepted, with or without LIMIT or an inline parameter.
  // Another operator, an unknown field or a second condition is refused.
  for (const W& w : {W{"WHERE Code=:('x'):", true}, W{"where Qty=5 LIMIT 1;", true}, W{"WHERE Qty=5;", true},
                     W{"WHERE Qty>5", false}, W{"WHERE Nope=1", false}, W{"WHERE Qty=5 OR Qty=6", false}}) {
    // Each engine gets a fresh text, because an accepted statement is changed by the call.
    RawUTF8 s = where + w.tail;
    EXPECT_EQ(x.PrepareSQLForStatic(s), w.ok) << w.tail;
    RawUTF8 t = where + w.tail;
    EXPECT_FALSE(e.PrepareSQLForStatic(t)) << w.tail;
  }
}

TEST_F(StaticTable, JSONFileHoldsEveryRowAndLoadsSorted) {
  QM_REQUIRE_TOOL("jq");
  QM_REQUIRE_TOOL("/usr/bin/python3");
  for (bool expanded : {false, true}) {
    const std::string file = (dir / (expanded ? "exp.json" : "flat.json")).string();
    {
      TSQLRestServerStaticInMemory e(Cls<TStaticItem>(), nullptr, file);
      e.SetExpandedJSON(expanded);
      // The quote inside the code has to be escaped in the file, or jq and Python could not parse
      // it.
      AddItem(e, "a\"quote", 5, shDark);
      AddItem(e, "b", 6);
      AddItem(e, "c", 7);
    }  // the destructor writes the file
    // The expanded file is an array of objects. The flat one puts the field names first in values,
    // so row r starts at r * fieldCount: with 5 fields and Code at position 1, the code of row 1
    // is at 1 * 5 + 1 = 6.
    const std::string filter =
        expanded ? "[.[].Code] | join(\",\")"
                 : ".values as $v | .fieldCount as $n | ($v[:$n] | index(\"Code\")) as $c"
                   " | [range(1; .rowCount + 1) as $r | $v[$r * $n + $c]] | join(\",\")";
    const auto r = qmtest::Run("jq -r " + qmtest::ShellQuote(filter) + " " + qmtest::ShellQuote(file));
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "a\"quote,b,c\n");
    const auto p = qmtest::Run("/usr/bin/python3 -c " +
                               qmtest::ShellQuote("import json,sys; d=json.load(open(sys.argv[1])); "
                                                  "print(d['rowCount'] if isinstance(d, dict) else len(d))") +
                               " " + qmtest::ShellQuote(file));
    EXPECT_EQ(p.output, "3\n");
    TSQLRestServerStaticInMemory again(Cls<TStaticItem>(), nullptr, file);
    ASSERT_EQ(again.Count(), 3);
    EXPECT_EQ(static_cast<TStaticItem*>(again.GetItem(0))->Code, "a\"quote");
    EXPECT_EQ(static_cast<TStaticItem*>(again.GetItem(0))->Shade, shDark);
    // Loading does not count as a change.
    EXPECT_FALSE(again.Modified());
    EXPECT_EQ(again.SaveToJSON(expanded), qmtest::ReadFile(file));  // read and written again: the same file
  }
  struct Case {
    const char* ids;
    const char* loaded;
  };
  // IDs out of order are sorted and gaps are kept, but a repeated ID or a zero makes the whole
  // load fail and leaves no rows.
  for (const Case& c : {Case{"3,1,2", "1,2,3"}, Case{"1,2,2", ""}, Case{"0,1,2", ""}, Case{"5,9,12", "5,9,12"}}) {
    std::string json = "[";
    const char* p = c.ids;
    for (int n = 0; *p; ++n) {
      const char* q = p;
      while (*q && *q != ',') ++q;
      // Each row gets its own code, k0, k1 and so on, so that only the IDs can cause a refusal.
      json += (n ? "," : "") + std::string("{\"ID\":") + std::string(p, q) + ",\"Code\":\"k" + std::to_string(n) + "\"}";
      // Steps over the comma, or stays on the terminating zero, which ends the loop.
      p = *q ? q + 1 : q;
    }
    json += "]";
    TSQLRestServerStaticInMemory e(Cls<TStaticItem>(), nullptr);
    e.LoadFromJSON(json);
    EXPECT_EQ(IDs(e), c.loaded) << c.ids;
  }
  // A file edited to hold one unique value twice loads nothing, so no later search can meet both.
  TSQLRestServerStaticInMemory e(Cls<TStaticItem>(), nullptr);
  e.LoadFromJSON("[{\"ID\":1,\"Code\":\"same\"},{\"ID\":2,\"Code\":\"SAME\"}]");
  EXPECT_EQ(e.Count(), 0);
}

TEST_F(StaticTable, BinaryFileRoundTripAndRefusedFiles) {
  const std::string file = (dir / "items.data").string();
  std::string first;
  {
    TSQLRestServerStaticInMemory e(Cls<TStaticItem>(), nullptr, file, true);
    AddItem(e, "a", 5, shDark);
    AddItem(e, "b", -6);
    std::unique_ptr<TSQLRecord> r = Item("blob", 1, shLight, 2.5);
    // The length is given because the data starts with a zero byte, where a plain C string would
    // end.
    static_cast<TStaticItem*>(r.get())->Data = TSQLRawBlob("\0\1\2\xff", 4);
    e.AddOne(r);
    e.UpdateFile();
    first = qmtest::ReadFile(file);
  }
  ASSERT_FALSE(first.empty());
  TSQLRestServerStaticInMemory loaded(Cls<TStaticItem>(), nullptr, file, true);
  ASSERT_EQ(loaded.Count(), 3);
  EXPECT_EQ(static_cast<TStaticItem*>(loaded.GetItem(2))->Data, std::string("\0\1\2\xff", 4));
  EXPECT_EQ(static_cast<TStaticItem*>(loaded.GetItem(1))->Qty, -6);
  // Saving the loaded rows must give the same bytes, so nothing in the format may depend on the
  // engine instance or the moment of saving.
  TMemoryStream again;
  loaded.SaveToBinary(again);
  EXPECT_EQ(again.DataString(), first);

  // A file of another engine class, or with one byte changed, is refused and the rows stay.
  TSQLRestServerStaticInMemoryExternal other(Cls<TStaticItem>(), nullptr);
  AddItem(other, "zz", 1);
  TMemoryStream foreign;
  other.SaveToBinary(foreign);
  // Writing leaves the stream at its end. Without the rewind the load would fail for lack of data
  // and prove nothing about the class check.
  foreign.SetPosition(0);
  EXPECT_FALSE(loaded.LoadFromBinary(foreign));
  std::string changed = first;
  // Flips one bit in the middle and keeps the size, so the length alone cannot reveal the change.
  changed[changed.size() / 2] ^= 0x10;
  TMemoryStream bad;
  bad.WriteBuffer(changed.data(), static_cast<int64_t>(changed.size()));
  bad.SetPosition(0);
  EXPECT_FALSE(loaded.LoadFromBinary(bad));
  EXPECT_EQ(IDs(loaded), "1,2,3");
  // A JSON file given to a binary table loads nothing and does not raise.
  qmtest::WriteFile(dir / "notbinary.data", "[{\"ID\":1}]");
  TSQLRestServerStaticInMemory wrong(Cls<TStaticItem>(), nullptr, (dir / "notbinary.data").string(), true);
  EXPECT_EQ(wrong.Count(), 0);
}

TEST_F(StaticTable, FailedWriteKeepsTheOldFileAndEmptyTableDeletesIt) {
  const std::string file = (dir / "keep.json").string();
  TSQLRestServerStaticInMemory e(Cls<TStaticItem>(), nullptr, file);
  AddItem(e, "a", 1);
  e.UpdateFile();
  const std::string old = qmtest::ReadFile(file);
  // This row is not in the file yet, so the following UpdateFile calls have something to write.
  AddItem(e, "b", 2);
  // The superuser is not bound by folder permissions, so the step would not fail for that user.
  if (geteuid() != 0) {
    chmod(dir.str().c_str(), 0500);
    EXPECT_THROW(e.UpdateFile(), plat::EFileError);
    // Write access comes back before the later steps, which have to create files here again.
    chmod(dir.str().c_str(), 0700);
    EXPECT_EQ(qmtest::ReadFile(file), old);
    EXPECT_TRUE(e.Modified());
  }
  {
    // A write that the file-size limit cuts short fails even for the superuser.
    struct sigaction ignore {}, saved {};
    // By default this signal ends the process. When it is ignored, the write returns an error that
    // the engine can report.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &saved);
    rlimit limit{}, savedLimit{};
    getrlimit(RLIMIT_FSIZE, &savedLimit);
    // Eight bytes are fewer than the JSON of two rows needs. Only the soft limit is lowered, so it
    // can be raised again without privileges.
    limit.rlim_cur = 8;
    limit.rlim_max = savedLimit.rlim_max;
    setrlimit(RLIMIT_FSIZE, &limit);
    // EXPECT is needed here: a failing ASSERT would leave the test with the limit still set for
    // the whole process.
    EXPECT_THROW(e.UpdateFile(), plat::EFileError);
    // The limit is lifted before the signal's old action returns, since a write in between could
    // otherwise end the process.
    setrlimit(RLIMIT_FSIZE, &savedLimit);
    sigaction(SIGXFSZ, &saved, nullptr);
  }
  EXPECT_EQ(qmtest::ReadFile(file), old);
  EXPECT_TRUE(e.Modified());
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "keep.json");  // no temporary file left behind
  // The failed attempts left the table marked as modified, so this call writes both rows.
  e.UpdateFile();
  EXPECT_NE(qmtest::ReadFile(file), old);
  // Deleting every row removes the file.
  ASSERT_TRUE(e.EngineDeleteWhere(Cls<TStaticItem>(), "", {1, 2}));
  e.UpdateFile();
  EXPECT_FALSE(plat::FileExists(file));
}

TEST_F(StaticTable, ServerSendsObjectRequestsToTheEngine) {
  TSQLRestServerDB server(&model, (dir / "s.db3").string());
  std::vector<std::string> events;
  // Records each event as "kind:ID" for the comparison at the end.
  server.OnUpdateEvent = [&](TSQLRestServer*, TSQLEvent ev, TSQLRecordClass, int32_t id) {
    events.push_back(std::to_string(int(ev)) + ":" + std::to_string(id));
    return true;
  };
  // The class is given to the static engine before the missing tables are created, and so gets no
  // table in the SQLite file.
  TSQLRestServerStatic* engine = server.StaticDataCreate(Cls<TStaticItem>(), (dir / "s.json").string());
  ASSERT_NE(dynamic_cast<TSQLRestServerStaticInMemory*>(engine), nullptr);
  server.CreateMissingTables();
  TStaticItem a;
  a.Code = "first";
  a.Qty = 3;
  EXPECT_EQ(server.Add(&a, true), 1);
  a.Qty = 4;
  // The test never sets the ID of a, so this relies on Add having stored it in the record.
  EXPECT_TRUE(server.Update(&a));
  TStaticItem b;
  ASSERT_TRUE(server.Retrieve(1, &b));
  EXPECT_EQ(b.Qty, 4);
  EXPECT_EQ(b.Code, "first");
  EXPECT_TRUE(server.UpdateBlob(Cls<TStaticItem>(), 1, "Data", TSQLRawBlob(std::string("bytes"))));
  TSQLRawBlob blob;
  EXPECT_TRUE(server.RetrieveBlob(Cls<TStaticItem>(), 1, "Data", blob));
  EXPECT_EQ(blob, "bytes");
  EXPECT_TRUE(server.Delete(Cls<TStaticItem>(), 1));
  // 0 is the add, 1 an update and 2 the delete. The second 1:1 comes from UpdateBlob, which
  // reports an update like Update does.
  EXPECT_EQ(events, (std::vector<std::string>{"0:1", "1:1", "1:1", "2:1"}));
  // The SQLite file holds no such table.
  TRawUTF8DynArray names;
  server.DB()->GetTableNames(names);
  EXPECT_EQ(std::find(names.begin(), names.end(), "StaticItem"), names.end());
}

TEST_F(StaticTable, FuzzedFilesNeverBreakTheReaders) {
  qmtest::FuzzTempFolders tmp;
  TSQLRestServerStaticInMemory e(Cls<TStaticItem>(), nullptr);
  AddItem(e, "a", 1, shDark);
  AddItem(e, "b", 2);
  const std::string json = e.SaveToJSON(false);
  const std::string jsonExp = e.SaveToJSON(true);
  TMemoryStream bin;
  e.SaveToBinary(bin);
  const std::string binary = bin.DataString();
  std::mt19937 rng(qmtest::FuzzSeed(2501));
  for (int i = 0; i < 600; ++i) {
    TSQLRestServerStaticInMemory t(Cls<TStaticItem>(), nullptr);
    t.LoadFromJSON(qmtest::Mutate(i % 2 ? json : jsonExp, rng, "{}[],:\"0123456789"));
    // Whatever a damaged file still loads, the IDs must rise strictly; a table of no or one row
    // passes without a comparison.
    for (int32_t r = 1; r < t.Count(); ++r) ASSERT_LT(t.GetID(r - 1), t.GetID(r));
    const std::string m = qmtest::Mutate(binary, rng);
    TMemoryStream s;
    s.WriteBuffer(m.data(), static_cast<int64_t>(m.size()));
    s.SetPosition(0);
    // Makes sure there are rows to lose when the binary load is refused.
    AddItem(t, "keep", 1);
    const std::string before = IDs(t);
    // An accepted load may replace the rows; only a refusal has to leave them as they were.
    if (!t.LoadFromBinary(s)) {
      ASSERT_EQ(IDs(t), before);
    }
  }
}
