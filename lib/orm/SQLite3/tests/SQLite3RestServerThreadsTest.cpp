// One server called from several threads (add, retrieve, update, list) while a second connection
// writes the same file: every row arrives, nothing fails. A backup taken while another connection
// writes is whole; the serving thread is remembered per thread.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "OrmTestRecords.h"
#include "SQLiteTestSupport.h"
#include "lib/orm/KorNameValue.h"
#include "lib/orm/SQLite3/SQLite3.h"
#include "platform/rtl/Classes.h"
#include "testsupport/TestSupport.h"

using namespace kor;
using namespace ormtest;

namespace {

// Runs a file-backed REST server under concurrent use and checks that nothing is lost, torn or
// mixed up between threads. Worker threads go through the server's own methods, while a raw
// sqlite3 connection writes the same database file, so both in-process sharing and SQLite's file
// locking come into play. Worker threads report through atomic counters, and the main thread
// judges the outcome after joining them. The last test covers the per-thread record of the serving
// thread.
TEST(RestServerThreads, SeveralThreadsAndASecondConnection) {
  qmtest::TempDir dir;
  const std::string file = (dir / "threads.db3").string();
  const TSQLRecordClass cls = plat::ClassInfoFor<TCycleRecord>();
  TSQLModel model({cls});
  TSQLRestServerDB server(&model, file);
  server.CreateMissingTables();
  server.Cache()->SetCache(cls);

  constexpr int kThreads = 4, kRows = 60, kForeign = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        TCycleRecord c;
        // Thread t numbers its rows from t * 1000, so with 60 rows per thread the ranges stay
        // apart (thread 2 uses 2000 to 2059). A row mixed up between threads shows as a wrong
        // BatteryNo on reading back.
        c.BatteryNo = t * 1000 + i;
        c.BatteryName = "t" + std::to_string(t);
        const int32_t id = server.Add(&c, true);
        if (id <= 0) {
          ++failures;
          continue;
        }
        TCycleRecord back;
        if (!server.Retrieve(id, &back) || back.BatteryNo != c.BatteryNo) ++failures;
        back.State = ccsRecharging;
        if (!server.Update(&back)) ++failures;
        if (i % 10 == 0) {
          // By step i this thread has added i + 1 rows under its own name, so at i = 10 the list
          // must hold at least 11.
          auto list = server.MultiFieldValues(cls, "BatteryNo", "BatteryName=:('t" + std::to_string(t) + "'):");
          if (!list || list->RowCount() < i + 1) ++failures;
        }
      }
    });
  }
  std::thread other([&] {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // Waits up to 10 seconds for a lock held by the server's connection; without it a busy file
    // would fail the insert at once and count as a failure.
    sqlite3_busy_timeout(db, 10000);
    for (int i = 0; i < kForeign; ++i)
      if (sqlite3_exec(db, "INSERT INTO CycleRecord(BatteryNo, BatteryName) VALUES(-1, 'other');", nullptr, nullptr,
                       nullptr) != SQLITE_OK)
        ++failures;
    sqlite3_close(db);
  });
  for (auto& th : threads) th.join();
  other.join();
  EXPECT_EQ(failures.load(), 0);
  RawUTF8 n;
  // Workers' rows reach State 1 through Update, giving 4 * 60 = 240. The other connection leaves
  // State unset, so its 100 rows appear in the total of 340 below but not here.
  server.DB()->Execute("SELECT count(*) FROM CycleRecord WHERE State=1", n);
  EXPECT_EQ(n, std::to_string(kThreads * kRows));
  EXPECT_EQ(server.TableRowCount(cls), kThreads * kRows + kForeign);
}

TEST(RestServerThreads, BackupGZWhileAnotherConnectionWrites) {
  qmtest::TempDir dir;
  QM_REQUIRE_TOOL("gzip");
  QM_REQUIRE_TOOL("sqlite3");
  TSQLModel m({plat::ClassInfoFor<TCycleRecord>()});
  const std::string live = (dir / "live.db3").string();
  TSQLRestServerDB s(&m, live);
  s.CreateMissingTables();
  for (int i = 0; i < 200; ++i) {
    TCycleRecord c;
    c.BatteryNo = i;
    ASSERT_GT(s.Add(&c, true), 0);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    sqlite3* db = nullptr;
    sqlite3_open(live.c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    while (!stop.load()) {
      if (sqlite3_exec(db, "INSERT INTO CycleRecord(BatteryNo) VALUES(-1);", nullptr, nullptr, nullptr) == SQLITE_OK)
        ++written;
      // A writer of its own pace, as another program would be, not a loop that never lets go of the file.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sqlite3_close(db);
  });
  const std::string gz = (dir / "copy.db3.gz").string();
  const bool ok = s.BackupGZ(gz, 6);
  // The writer is stopped and joined before the first ASSERT: a failed ASSERT returns from the
  // test, and destroying a thread that is still joinable ends the program.
  stop = true;
  writer.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(qmtest::Run("gzip -t " + qmtest::ShellQuote(gz)).exitCode, 0);
  const std::string plain = (dir / "copy.db3").string();
  ASSERT_EQ(qmtest::Run("gzip -dc " + qmtest::ShellQuote(gz) + " > " + qmtest::ShellQuote(plain)).exitCode, 0);
  EXPECT_EQ(ormtest::Sqlite3Tool(plain, "PRAGMA integrity_check;").output, "ok\n");
  // Filtering on BatteryNo>=0 drops the writer's -1 rows, whose number depends on timing. The 200
  // rows added beforehand sum to 0 + 1 + ... + 199 = 19900.
  EXPECT_EQ(ormtest::Sqlite3Tool(plain, "SELECT count(*), sum(BatteryNo) FROM CycleRecord WHERE BatteryNo>=0;").output,
            "200|19900\n");
  // The live server still works on its connection.
  TCycleRecord after;
  EXPECT_GT(s.Add(&after, true), 0);

  // Backup into a stream gives the same kind of file.
  TRawByteStringStream mem;
  ASSERT_TRUE(s.Backup(mem));
  EXPECT_EQ(mem.DataString().rfind("SQLite format 3", 0), 0u);
}

TEST(RestServerThreads, CurrentThreadIsPerThread) {
  qmtest::TempDir dir;
  TSQLModel model({plat::ClassInfoFor<TCycleRecord>()});
  TSQLRestServerDB server(&model, (dir / "t.db3").string());
  plat::TStringList marker;
  std::thread([&] {
    server.BeginCurrentThread(&marker);
    EXPECT_EQ(TSQLRestServer::CurrentThread(), &marker);
    server.EndCurrentThread(&marker);
    EXPECT_EQ(TSQLRestServer::CurrentThread(), nullptr);
  }).join();
  EXPECT_EQ(TSQLRestServer::CurrentThread(), nullptr);
}

}  // namespace
