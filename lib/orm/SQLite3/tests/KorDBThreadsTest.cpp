// Several threads on one SQL access layer properties object: the shared main connection, its
// statement cache and the changed-row counts of each thread's own statements.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "SqlDbTestSupport.h"

using namespace kor;

namespace {

constexpr int kThreads = 8;
constexpr int kAlarms = 480;  // IDs 1 to 480; thread t updates IDs t + 1, t + 9, t + 17, ...
const char* const kCount = "SELECT COUNT(*) AS AlarmCount FROM AlarmRecord WHERE BatteryNo = ?";
const char* const kUpdate = "UPDATE AlarmRecord SET Acknowledged = ? WHERE ID = ?";

// The count of each battery's alarms (battery (i % 3) + 1 for alarm i): a third of them each.
constexpr int64_t kPerBattery = kAlarms / 3;

TEST(SqlDbThreads, FirstUseFromManyThreadsCreatesOneConnection) {
  ormtest::EventFile file(kAlarms);
  TSQLDBSQLite3ConnectionProperties props(file.file(), "", "", "");
  std::vector<TSQLDBConnection*> seen(kThreads);
  std::vector<int64_t> counts(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      plat::TVariant row;
      std::shared_ptr<ISQLDBRows> rows = props.Execute(kCount, {t % 3 + 1}, &row);
      if (rows->Step(true)) counts[t] = plat::VarGetProperty(row, u"AlarmCount").i;
      seen[t] = rows->StatementObject()->Connection();
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], props.MainConnection());
    EXPECT_EQ(counts[t], kPerBattery);
  }
}

TEST(SqlDbThreads, CachedCountsAndUpdatesOnTheSharedConnection) {
  ormtest::EventFile file(kAlarms);
  TSQLDBSQLite3ConnectionProperties props(file.file(), "", "", "");
  // Commits without waiting for the disk: the test is about sharing, not durability.
  dynamic_cast<TSQLDBSQLite3Connection*>(props.MainConnection())->SetSynchronous(smOff);
  constexpr int kRounds = 25;
  std::atomic<int> failures{0}, ready{0};
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      try {
        for (int round = 1; round <= kRounds; ++round) {
          const int battery = (t + round) % 3 + 1;
          // The cached COUNT, bound and read by name.
          auto count = props.NewThreadSafeStatementPrepared(kCount, true);
          if (!count) throw std::runtime_error("COUNT not prepared");
          count->Bind(1, battery);
          count->ExecutePrepared();
          if (!count->Step() || count->ColumnInt("AlarmCount") != kPerBattery) ++failures;
          count.reset();
          // The same through Execute and the row variant.
          plat::TVariant row;
          std::shared_ptr<ISQLDBRows> rows = props.Execute(kCount, {battery}, &row);
          if (!rows->Step(true) || plat::VarGetProperty(row, u"AlarmCount").i != kPerBattery) ++failures;
          rows.reset();
          // The cached UPDATE of one of this thread's rows, and one through ExecuteNoResult.
          const int id = t + 1 + 2 * kThreads * (round - 1);
          auto update = props.NewThreadSafeStatementPrepared(kUpdate, false);
          if (!update) throw std::runtime_error("UPDATE not prepared");
          update->Bind(1, round);
          update->Bind(2, id);
          update->ExecutePrepared();
          if (update->UpdateCount() != 1) ++failures;
          update.reset();
          if (props.ExecuteNoResult(kUpdate, {round, id + kThreads}) != 1) ++failures;
        }
      } catch (const std::exception& e) {
        errors[t] = e.what();
        ++failures;
      }
    });
  for (std::thread& th : threads) th.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(failures.load(), 0);
  // Every row was updated by its own thread only: the last round's value of each is in the file.
  qmtest::CommandResult r = ormtest::Sqlite3Tool(
      file.file(), "SELECT COUNT(*), SUM(Acknowledged > 0), SUM(Acknowledged) FROM AlarmRecord");
  EXPECT_EQ(r.output, std::to_string(kAlarms) + "|" + std::to_string(2 * kThreads * kRounds) + "|" +
                          std::to_string(2 * kThreads * kRounds * (kRounds + 1) / 2) + "\n");
}

}  // namespace
