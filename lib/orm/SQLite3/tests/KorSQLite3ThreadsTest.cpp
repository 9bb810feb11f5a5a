// Connections and threads: a writer waits for a reader through the busy time-out, and one database
// object serves several threads through its lock and its JSON cache.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/orm/SQLite3/KorSQLite3.h"
#include "SQLiteTestSupport.h"

using namespace kor;
using namespace std::chrono_literals;

namespace {

struct Signal {
  std::mutex m;
  std::condition_variable cv;
  bool set = false;
  void Raise() {
    std::lock_guard<std::mutex> l(m);
    set = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return set; });
  }
};

// The reader holds its statement open (and with it the file's shared lock) for a while; the
// writer's insert on the other connection must wait for it rather than fail. A negative time-out
// leaves the connection's own.
void ReaderHoldsWhileWriterInserts(const std::string& file, int32_t busyTimeout, bool& inserted, int& code) {
  TSQLDatabase reader(file);
  TSQLDatabase writer(file);
  if (busyTimeout >= 0) writer.SetBusyTimeout(busyTimeout);
  Signal reading, done;
  std::thread r([&] {
    TSQLRequest q;
    q.Prepare(reader.DB(), "SELECT x FROM t");
    q.Step();
    reading.Raise();
    std::this_thread::sleep_for(300ms);
    while (q.Step() == SQLITE_ROW) {
    }
    q.Close();
    done.Raise();
  });
  reading.Wait();
  inserted = false;
  code = 0;
  try {
    writer.Execute("INSERT INTO t VALUES(100)");
    inserted = true;
  } catch (const ESQLite3Exception& e) {
    code = e.ErrorCode;
  }
  r.join();
}

TEST(ThreadsTest, AWriterWaitsForAnOpenReaderThroughTheBusyTimeout) {
  qmtest::TempDir dir;
  const std::string file = (dir / "busy.db3").string();
  {
    TSQLDatabase db(file);
    db.ExecuteAll("CREATE TABLE t(x); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2);");
    EXPECT_EQ(db.BusyTimeout(), 5000);
  }
  bool inserted = false;
  int code = 0;
  ReaderHoldsWhileWriterInserts(file, -1, inserted, code);
  EXPECT_TRUE(inserted) << "code " << code;
  // Without the time-out the same insert is refused at once with SQLITE_BUSY.
  ReaderHoldsWhileWriterInserts(file, 0, inserted, code);
  EXPECT_FALSE(inserted);
  EXPECT_EQ(code, SQLITE_BUSY);
  TSQLDatabase check(file);
  RawUTF8 v;
  check.Execute("SELECT count(*) FROM t", v);
  EXPECT_EQ(v, "3");
}

TEST(ThreadsTest, OneDatabaseObjectServesManyThreads) {
  qmtest::TempDir dir;
  TSQLDatabase db((dir / "shared.db3").string());
  std::atomic<uint32_t> state{0};
  db.SetInternalState(&state);
  db.SetUseCache(true);
  db.Execute("CREATE TABLE t(thread INTEGER, n INTEGER)");
  constexpr int kThreads = 6, kRows = 150;
  std::vector<std::thread> threads;
  std::atomic<int> badAnswers{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        db.Execute("INSERT INTO t VALUES(" + std::to_string(t) + ", " + std::to_string(i) + ")");
        int32_t count = 0;
        RawUTF8 json = db.ExecuteJSON("SELECT n FROM t WHERE thread = " + std::to_string(t), false, &count);
        // Every answer, cached or not, holds this thread's rows so far.
        if (count != i + 1 || json.find("\"n\"") == RawUTF8::npos) ++badAnswers;
        if (db.LastInsertRowID() <= 0) ++badAnswers;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(badAnswers.load(), 0);
  int64_t n = 0;
  db.Execute("SELECT count(*) FROM t", n);
  EXPECT_EQ(n, kThreads * kRows);
  EXPECT_GE(state.load(), static_cast<uint32_t>(kThreads * kRows));
}

}  // namespace
