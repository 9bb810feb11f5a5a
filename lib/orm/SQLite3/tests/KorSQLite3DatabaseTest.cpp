// The database object: opening, statements under the lock, the JSON result cache, transactions,
// pragmas, names, blobs and backup of a live file.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "lib/orm/KorCache.h"
#include "lib/orm/SQLite3/KorSQLite3.h"
#include "SQLiteTestSupport.h"

using namespace kor;
namespace fs = std::filesystem;

namespace {

class DatabaseTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name = "test.db3") const { return (dir / name).string(); }
  static RawUTF8 Value(TSQLDatabase& db, const RawUTF8& sql) {
    RawUTF8 v;
    db.Execute(sql, v);
    return v;
  }
  // A value read by a second, raw connection to the same file.
  std::string Outside(const std::string& file, const std::string& sql) {
    sqlite3* other = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    std::string v = ormtest::RawQuery(other, sql);
    sqlite3_close(other);
    return v;
  }
  void OutsideExec(const std::string& file, const std::string& sql) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    sqlite3_close(other);
  }

  qmtest::TempDir dir;
};

TEST_F(DatabaseTest, OpensCreatesAndRefusesWhatItCannotOpen) {
  {
    TSQLDatabase db(File());
    EXPECT_NE(db.DB(), nullptr);
    EXPECT_EQ(db.FileName(), File());
    EXPECT_EQ(db.BusyTimeout(), SQLite3DefaultBusyTimeout);
    EXPECT_FALSE(db.Encrypted());
    db.Execute("CREATE TABLE t(x)");
  }
  EXPECT_TRUE(fs::exists(File()));
  for (const std::string& bad : {(dir / "missing" / "x.db3").string(), dir.str()}) {
    SCOPED_TRACE(bad);
    try {
      TSQLDatabase db(bad);
      ADD_FAILURE() << "opened";
    } catch (const ESQLite3Exception& e) {
      EXPECT_EQ(e.ErrorCode, SQLITE_CANTOPEN);
      EXPECT_STREQ(e.what(), "Invalid SQlite3 database handle (14)");
    }
  }
  // A password on an in-memory database is ignored.
  TSQLDatabase mem(":memory:", "secret");
  EXPECT_FALSE(mem.Encrypted());
}

TEST_F(DatabaseTest, StatementsAndTheirErrors) {
  TSQLDatabase db(":memory:");
  db.ExecuteAll("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT UNIQUE); INSERT INTO t(name) VALUES('a');"
                "INSERT INTO t(name) VALUES('b')");
  EXPECT_EQ(db.LastInsertRowID(), 2);
  db.Execute("UPDATE t SET name = name || '!'");
  EXPECT_EQ(db.LastChangeCount(), 2);
  int64_t id = 0;
  db.Execute("SELECT max(id) FROM t", id);
  EXPECT_EQ(id, 2);
  TRawUTF8DynArray names;
  EXPECT_EQ(db.Execute("SELECT name FROM t ORDER BY id", names), 2);
  EXPECT_EQ(names[1], "b!");
  TInt64DynArray ids;
  EXPECT_EQ(db.Execute("SELECT id FROM t", ids), 2);
  EXPECT_THROW(db.Execute("INSERT INTO t(name) VALUES('a!')"), ESQLite3Exception);
  EXPECT_FALSE(db.ExecuteNoException("INSERT INTO t(name) VALUES('a!')"));
  EXPECT_TRUE(db.ExecuteNoException("INSERT INTO t(name) VALUES('c')"));
  id = 5;
  db.ExecuteNoException("SELECT nothing FROM t", id);
  EXPECT_EQ(id, 0);
  RawUTF8 text = "x";
  db.ExecuteNoException("SELECT nothing FROM t", text);
  EXPECT_EQ(text, "");
  // The lock is free again after every failure: another thread could take it.
  std::atomic<bool> taken{false};
  std::thread([&] {
    db.Lock("SELECT 1");
    taken = true;
    db.UnLock();
  }).join();
  EXPECT_TRUE(taken);
}

TEST_F(DatabaseTest, NamesOfTablesAndColumns) {
  TSQLDatabase db(":memory:");
  db.ExecuteAll("CREATE TABLE AlarmRecord(ID INTEGER PRIMARY KEY, AlarmType TEXT, EndStyle INTEGER);"
                "CREATE TABLE CycleRecord(ID INTEGER PRIMARY KEY); CREATE INDEX i ON CycleRecord(ID);");
  TRawUTF8DynArray names;
  db.GetTableNames(names);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "AlarmRecord");
  EXPECT_EQ(names[1], "CycleRecord");
  db.GetFieldNames(names, "AlarmRecord");
  EXPECT_EQ(names, (TRawUTF8DynArray{"ID", "AlarmType", "EndStyle"}));
  db.GetFieldNames(names, "Missing");
  EXPECT_TRUE(names.empty());
}

TEST_F(DatabaseTest, PragmaProperties) {
  TSQLDatabase db(File());
  EXPECT_FALSE(db.WALMode());
  db.SetWALMode(true);
  EXPECT_TRUE(db.WALMode());
  EXPECT_EQ(Value(db, "PRAGMA journal_mode"), "wal");
  db.SetWALMode(false);
  EXPECT_FALSE(db.WALMode());
  for (TSQLSynchronousMode m : {smOff, smNormal, smFull}) {
    db.SetSynchronous(m);
    EXPECT_EQ(db.Synchronous(), m);
  }
  EXPECT_EQ(db.user_version(), 0u);
  db.Setuser_version(123456);
  EXPECT_EQ(db.user_version(), 123456u);
  EXPECT_EQ(Outside(File(), "PRAGMA user_version"), "123456");
  db.SetBusyTimeout(250);
  EXPECT_EQ(db.BusyTimeout(), 250);
  // Errors are ignored: a closed connection reads 0.
  db.DBClose();
  EXPECT_EQ(db.user_version(), 0u);
  EXPECT_FALSE(db.WALMode());
  EXPECT_EQ(db.LastInsertRowID(), 0);
  EXPECT_EQ(db.LastChangeCount(), 0);
  EXPECT_THROW(db.Execute("SELECT 1"), ESQLite3Exception);
  // Reopening keeps the time-out that was set.
  ASSERT_EQ(db.DBOpen(), SQLITE_OK);
  EXPECT_EQ(db.BusyTimeout(), 250);
}

TEST_F(DatabaseTest, Transactions) {
  TSQLDatabase db(File());
  db.Execute("CREATE TABLE t(x)");
  db.TransactionBegin();
  EXPECT_TRUE(db.TransactionActive());
  db.Execute("INSERT INTO t VALUES(1)");
  // Beginning again rolls the first transaction back.
  db.TransactionBegin(tbImmediate);
  db.Execute("INSERT INTO t VALUES(2)");
  db.Commit();
  EXPECT_FALSE(db.TransactionActive());
  EXPECT_EQ(Outside(File(), "SELECT group_concat(x) FROM t"), "2");
  db.TransactionBegin(tbExclusive);
  db.Execute("INSERT INTO t VALUES(3)");
  db.RollBack();
  EXPECT_EQ(Value(db, "SELECT group_concat(x) FROM t"), "2");
  db.Commit();  // nothing active: nothing happens
  db.RollBack();
  // A commit that fails leaves the transaction active.
  db.TransactionBegin();
  db.Execute("INSERT INTO t VALUES(4)");
  db.Execute("COMMIT");  // ended behind the object's back
  EXPECT_THROW(db.Commit(), ESQLite3Exception);
  EXPECT_TRUE(db.TransactionActive());
  {
    TSQLDatabase other(File("other.db3"));
    other.Execute("CREATE TABLE t(x)");
    other.TransactionBegin();
    other.Execute("INSERT INTO t VALUES(1)");
  }  // destroyed with the transaction open: rolled back
  EXPECT_EQ(Outside(File("other.db3"), "SELECT count(*) FROM t"), "0");
}

TEST_F(DatabaseTest, JsonCacheAnswersRepeatedReadsUntilAWrite) {
  TSQLDatabase db(File());
  std::atomic<uint32_t> state{0};
  db.SetInternalState(&state);
  db.Execute("CREATE TABLE t(name TEXT)");
  db.ExecuteAll("INSERT INTO t VALUES('Bob'); INSERT INTO t VALUES('Bob'); INSERT INTO t VALUES('BOB')");
  EXPECT_FALSE(db.UseCache());
  db.SetUseCache(true);
  ASSERT_NE(db.Cache(), nullptr);
  const uint32_t before = state.load();
  int32_t count = -1;
  const RawUTF8 sql = "SELECT name FROM t WHERE name = 'Bob'";
  const RawUTF8 first = db.ExecuteJSON(sql, false, &count);
  EXPECT_EQ(first, "{\"fieldCount\":1,\"values\":[\"name\",\"Bob\",\"Bob\"]}\n");
  EXPECT_EQ(count, 2);
  // A write through another connection is not seen: the answer comes from the cache, with its count.
  OutsideExec(File(), "INSERT INTO t VALUES('Bob')");
  count = -1;
  EXPECT_EQ(db.ExecuteJSON(sql, false, &count), first);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(db.Cache()->Count(), 1);
  // Statements that differ only in the case of a literal, or in the layout, are answered apart.
  EXPECT_EQ(db.ExecuteJSON("SELECT name FROM t WHERE name = 'BOB'", false, &count),
            "{\"fieldCount\":1,\"values\":[\"name\",\"BOB\"]}\n");
  EXPECT_EQ(count, 1);
  EXPECT_EQ(db.ExecuteJSON(sql, true, &count), "[{\"name\":\"Bob\"},{\"name\":\"Bob\"},{\"name\":\"Bob\"}]\n");
  EXPECT_EQ(count, 3);
  EXPECT_EQ(state.load(), before);
  // A write through this object empties the cache and advances the state.
  db.Execute("DELETE FROM t WHERE name = 'BOB'");
  EXPECT_EQ(state.load(), before + 1);
  EXPECT_EQ(db.Cache()->Count(), 0);
  EXPECT_EQ(db.ExecuteJSON(sql, false, &count), "{\"fieldCount\":1,\"values\":[\"name\",\"Bob\",\"Bob\",\"Bob\"]}\n");
  EXPECT_EQ(count, 3);
  db.ExecuteAll("SELECT 1");  // always taken as a write
  EXPECT_EQ(state.load(), before + 2);
  // An engine error gives an empty answer and leaves the lock free.
  EXPECT_EQ(db.ExecuteJSON("SELECT * FROM nowhere", false, &count), "");
  EXPECT_EQ(count, 0);
  // A write statement run through the JSON path flushes too.
  EXPECT_GT(db.Cache()->Count(), 0);
  db.ExecuteJSON("UPDATE t SET name = 'Ann'");
  EXPECT_EQ(db.Cache()->Count(), 0);
  db.SetUseCache(false);
  EXPECT_EQ(db.Cache(), nullptr);
  EXPECT_EQ(db.ExecuteJSON(sql, false, &count), "{\"fieldCount\":1,\"values\":[\"name\"]}\n");
}

TEST_F(DatabaseTest, LockJsonPairsWithUnLockJson) {
  TSQLDatabase db(":memory:");
  db.SetUseCache(true);
  RawUTF8 result;
  int32_t count = 0;
  db.LockJSON("SELECT 1", &count, result);
  EXPECT_EQ(result, "");
  db.UnLockJSON("cached answer", 7);
  db.LockJSON("SELECT 1", &count, result);
  EXPECT_EQ(result, "cached answer");
  EXPECT_EQ(count, 7);
  // A found answer leaves the lock free at once.
  std::thread([&] {
    db.Lock("SELECT 1");
    db.UnLock();
  }).join();
  db.LockJSON("INSERT INTO x VALUES(1)", &count, result);
  EXPECT_EQ(result, "");
  db.UnLockJSON("", 0);
  db.LockJSON("SELECT 1", &count, result);
  EXPECT_EQ(result, "");
  db.UnLockJSON("new", 1);
}

TEST_F(DatabaseTest, BlobOfTheLastInsertedRow) {
  TSQLDatabase db(":memory:");
  db.Execute("CREATE TABLE b(data BLOB)");
  db.Execute("INSERT INTO b VALUES(zeroblob(8))");
  {
    auto s = db.Blob("main", "b", "data", -1, true);
    EXPECT_EQ(s->Size(), 8);
    EXPECT_EQ(s->Write("12345678", 8), 8);
  }
  EXPECT_EQ(Value(db, "SELECT data FROM b"), "12345678");
  EXPECT_THROW(db.Blob("main", "b", "nothing", 1), ESQLite3Exception);
}

// A file written by the layer through every kind of change is sound for the engine's own checker.
TEST_F(DatabaseTest, WrittenFilePassesTheIntegrityCheck) {
  QM_REQUIRE_TOOL("sqlite3");
  {
    TSQLDatabase db(File());
    db.ExecuteAll(
        "CREATE TABLE r(id INTEGER PRIMARY KEY, t TEXT COLLATE SYSTEMNOCASE, d TEXT COLLATE ISO8601, n INTEGER,"
        " p TEXT, b BLOB); CREATE INDEX rn ON r(n); CREATE INDEX rp ON r(p);");
    db.TransactionBegin();
    TSQLStatementCached cache;
    cache.Init(db.DB());
    for (int i = 0; i < 3000; ++i) {
      TSQLRequest& q = cache.Prepare("INSERT INTO r(t, d, b, n, p) VALUES(?, ?, ?, ?, ?)");
      q.Bind(1, "name " + std::to_string(i % 97) + (i % 2 ? "\xC3\xA9" : "E"));
      q.Bind(2, "2017-10-" + std::to_string(10 + i % 20) + "T0" + std::to_string(i % 10) + ":00:00");
      std::string blob(static_cast<size_t>(i % 700), static_cast<char>(i));
      q.Bind(3, blob.data(), static_cast<int>(blob.size()));
      q.Bind(4, i % 13);
      q.Bind(5, "p" + std::to_string(i * 7919 % 3001));
      q.Step();
    }
    cache.ReleaseAllDBStatements();
    db.Commit();
    db.Execute("UPDATE r SET t = upper(t) WHERE id % 3 = 0");
    db.Execute("DELETE FROM r WHERE id % 5 = 0");
    db.Execute("VACUUM");
  }
  // Indexes are on columns without the layer's collations, which the tool does not know.
  auto out = ormtest::Sqlite3Tool(File(), "PRAGMA integrity_check");
  EXPECT_EQ(out.output.substr(0, 2), "ok") << out.output;
  EXPECT_EQ(Outside(File(), "SELECT count(*) FROM r"), "2400");
}

TEST_F(DatabaseTest, BackupOfALiveFile) {
  QM_REQUIRE_TOOL("sqlite3");
  TSQLDatabase db(File());
  db.SetWALMode(true);
  db.ExecuteAll("CREATE TABLE t(x); INSERT INTO t VALUES('before');");
  // Another connection holds a read transaction open meanwhile.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(File().c_str(), &reader), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT x FROM t", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  const std::string target = File("backup.db3");
  qmtest::WriteFile(target, "an older file that is replaced whole");
  db.TransactionBegin();
  db.Execute("INSERT INTO t VALUES('rolled back')");
  ASSERT_TRUE(db.Backup(target));
  sqlite3_finalize(st);
  sqlite3_close(reader);
  EXPECT_FALSE(db.TransactionActive());
  // The live connection stays usable throughout.
  db.Execute("INSERT INTO t VALUES('after')");
  EXPECT_EQ(ormtest::Sqlite3Tool(target, "PRAGMA integrity_check").output, "ok\n");
  EXPECT_EQ(ormtest::Sqlite3Tool(target, "SELECT group_concat(x) FROM t").output, "before\n");
  EXPECT_FALSE(fs::exists(target + ".part"));
  // A target that cannot be written is a failure, not a success.
  EXPECT_FALSE(db.Backup((dir / "no" / "such" / "folder.db3").string()));
}

}  // namespace
