// One server called from several threads (add, retrieve, update, list) while a second connection
// writes the same file: every row arrives, nothing fails.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "OrmTestRecords.h"
#include "SQLiteTestSupport.h"
#include "lib/orm/SQLite3/SQLite3.h"
#include "testsupport/TestSupport.h"

using namespace kor;
using namespace ormtest;

namespace {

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
          auto list = server.MultiFieldValues(cls, "BatteryNo", "BatteryName=:('t" + std::to_string(t) + "'):");
          if (!list || list->RowCount() < i + 1) ++failures;
        }
      }
    });
  }
  std::thread other([&] {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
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
  server.DB()->Execute("SELECT count(*) FROM CycleRecord WHERE State=1", n);
  EXPECT_EQ(n, std::to_string(kThreads * kRows));
  EXPECT_EQ(server.TableRowCount(cls), kThreads * kRows + kForeign);
}

}  // namespace
