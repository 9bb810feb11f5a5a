#pragma once
// Another program that holds a database file locked until the program under test answered, beside
// qmtest::Sqlite3 (TestSupport.h), which reads a file as another program does. Header only: the
// tests that use it link SQLite through the event store.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "testsupport/TestSupport.h"

namespace qmtest {

// From its making, another program's exclusive lock on aFile (BEGIN EXCLUSIVE, on a connection and
// a thread of its own), held until the test says the program under test answered (Answered) or at
// most aAtMost has passed. aAtMost is not scaled and lies under the engine's busy time-out (5 s): a
// call that waits out that time-out gets the file then and answers late, which the test sees,
// rather than hanging. Before it takes the lock it waits for a read of the program's that may be
// under way, as another program would (10 s, scaled). Made once the lock is held.
class OtherProgramHolds {
 public:
  explicit OtherProgramHolds(const std::filesystem::path& aFile,
                             std::chrono::milliseconds aAtMost = std::chrono::seconds(4))
      : thread_([this, file = aFile.string(), aAtMost] {
          sqlite3* db = nullptr;
          sqlite3_open(file.c_str(), &db);
          sqlite3_busy_timeout(db, static_cast<int>(Scaled(std::chrono::seconds(10)).count()));
          EXPECT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
          held_ = true;
          const auto until = std::chrono::steady_clock::now() + aAtMost;
          while (!answered_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          released_ = true;
          sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
          sqlite3_close(db);
        }) {
    EXPECT_TRUE(WaitUntil([this] { return held_.load(); })) << "the lock was not taken";
  }
  ~OtherProgramHolds() { Answered(); }
  OtherProgramHolds(const OtherProgramHolds&) = delete;
  OtherProgramHolds& operator=(const OtherProgramHolds&) = delete;

  // The program under test answered: the lock goes, and this returns once the file is let go.
  void Answered() {
    answered_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // True once the lock went (its time ran out, or Answered).
  bool Released() const { return released_; }

 private:
  std::atomic<bool> held_{false}, answered_{false}, released_{false};
  std::thread thread_;
};

}  // namespace qmtest
