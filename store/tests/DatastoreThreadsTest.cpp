// The store used as the program uses it: the scan thread saves alarm events while web handlers page,
// count and acknowledge, the main thread closes the active alarms, and another program reads the
// file now and then. Nothing may fail, and every start must be stored.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/tests/StoreTestSupport.h"
#include "store/uDatastore.h"
#include "testsupport/RoundCounter.h"

namespace {

using namespace storetest;

TEST(DatastoreThreads, ScanThreadWebHandlersMainThreadAndAnotherReader) {
  QM_REQUIRE_TOOL("sqlite3");
  ScopedTZ tz("UTC");
  qmtest::TempDir dir;
  const std::string file = (dir / "quellmark.db3").string();
  TDataStore store(file);
  // The test's own file need not survive a power cut.
  static_cast<kor::TSQLRestServerDB*>(store.Database())->DB()->SetSynchronous(kor::smOff);

  std::mutex logLock;
  std::vector<std::string> log;
  store.OnLog = [&](std::string_view format, std::span<const plat::FormatArg> args) {
    std::lock_guard<std::mutex> l(logLock);
    log.push_back(plat::FormatV(format, args));
  };
  std::mutex errorLock;
  std::vector<std::string> errors;
  auto guarded = [&](auto body) {
    return [&, body] {
      try {
        body();
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> l(errorLock);
        errors.push_back(e.what());
      }
    };
  };

  constexpr int kEvents = 10000;
  std::atomic<bool> writing{true};
  std::atomic<int> starts{0};
  std::atomic<int> pages{0};

  // The web handlers and the other program meet the scan thread's saves, every 2500 events,
  // however the threads are scheduled (a limit only ends one that never runs).
  qmtest::RoundCounter rounds(3);
  std::atomic<bool> allMet{true};

  // The scan thread: every fourth event ends the alarm started just before it.
  std::thread writer(guarded([&] {
    const int64_t t0 = WallSeconds(2021, 3, 1, 0, 0, 0);
    for (int i = 0; i < kEvents; ++i) {
      if (i % 2500 == 0 && !rounds.WaitForEach()) allMet = false;
      if (i % 4 == 3) {
        store.SaveAlarm(EndEvent(1 + i % 3, 1, i - 1, "HV", t0 + i).get());
      } else {
        store.SaveAlarm(StartEvent(1 + i % 3, 1, i, "HV", t0 + i).get());
        starts.fetch_add(1);
      }
    }
    writing.store(false);
  }));

  // Web handlers: a page of active alarms, the total, and an acknowledgement of one of them.
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back(guarded([&, r] {
      while (writing.load()) {
        const auto page = store.GetAlarms(
            ListQuery({Condition("BatteryNo", TQueryCondition::qoEqual, {std::to_string(1 + r)})}, {"ID DESC"}, 0, 20));
        if (page->Total < page->Records->Count()) throw std::runtime_error("page larger than its total");
        store.GetAlarmCount();
        if (page->Records->Count() > 0) {
          const auto* rec = static_cast<const TAlarmRecord*>(page->Records->Items(0));
          TUpdateArgs ack;
          ack.Acknowledgements.push_back({rec->ID(), true});
          if (store.ExecuteQuery(ack) != 1) throw std::runtime_error("acknowledgement changed no row");
        }
        pages.fetch_add(1);
        rounds.Ended(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // requests come and go
      }
    }));

  // Another program holds a read statement open now and then.
  std::thread other(guarded([&] {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open failed");
    sqlite3_busy_timeout(db, 5000);
    while (writing.load()) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "select ID, AlarmType from AlarmRecord", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_step(st);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        sqlite3_finalize(st);
      }
      rounds.Ended(2);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sqlite3_close(db);
  }));

  // The main thread's start-up closing, once the scan thread is under way.
  while (starts.load() < kEvents / 8 && writing.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int closed = 0;
  guarded([&] { closed = store.CloseActivealarms(esEndedBySystem); })();

  writer.join();
  for (auto& t : readers) t.join();
  other.join();

  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_TRUE(log.empty()) << log.front();
  EXPECT_TRUE(allMet.load()) << "a handler or the other program did not meet the saves";
  EXPECT_GT(closed, 0);
  EXPECT_GE(pages.load(), 2 * 2 * kEvents / 2500);
  EXPECT_EQ(starts.load(), kEvents / 4 * 3);
  EXPECT_EQ(store.GetAlarmCount(), starts.load());
  EXPECT_EQ(Sqlite3Tool(file, "select count(*) from AlarmRecord").output, std::to_string(starts.load()) + "\n");
  EXPECT_EQ(Sqlite3Tool(file, "select count(*) from AlarmRecord where EndStyle = 4").output,
            std::to_string(closed) + "\n");
  EXPECT_EQ(Sqlite3Tool(file, "pragma integrity_check").output, "ok\n");
}

TEST(DatastoreThreads, BothPathsWaitForAnotherProgramsWriteLock) {
  ScopedTZ tz("UTC");
  qmtest::TempDir dir;
  const std::string file = (dir / "quellmark.db3").string();
  TDataStore store(file);
  std::vector<std::string> log;
  store.OnLog = [&](std::string_view format, std::span<const plat::FormatArg> args) {
    log.push_back(plat::FormatV(format, args));
  };
  store.SaveAlarm(StartEvent(1, 1, 1, "HV", WallSeconds(2021, 3, 1, 0, 0, 0)).get());
  for (int path = 0; path < 2; ++path) {
    SCOPED_TRACE(path);
    // Another program holds the file's exclusive lock for a moment.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread release([db] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    });
    if (path == 0) {
      // The object-relational server's connection.
      store.SaveAlarm(StartEvent(1, 1, 2, "HV", WallSeconds(2021, 3, 1, 0, 0, 1)).get());
    } else {
      // An acknowledgement.
      TUpdateArgs ack;
      ack.Acknowledgements.push_back({1, true});
      EXPECT_EQ(store.ExecuteQuery(ack), 1);
    }
    release.join();
  }
  EXPECT_TRUE(log.empty()) << log.front();
  EXPECT_EQ(store.GetAlarmCount(), 2);
}

// An output that stops at its second write (the first chunk of rows, after the header) until it is
// let go.
class TGatedBuf : public std::stringbuf {
 public:
  std::atomic<int> writes{0};
  std::atomic<bool> paused{false}, go{false};

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (++writes == 2) {
      paused = true;
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::stringbuf::xsputn(s, n);
  }
};

// An export holds the store only while it reads a chunk: between two chunks an alarm's row is
// written and a page is read at once (the store is had within a moment). The new row came after
// the export began: it is not in it (an export of rows that keep coming would never end).
TEST(DatastoreThreads, AnExportLetsAlarmsAndPagesThroughBetweenItsChunks) {
  ScopedTZ tz("UTC");
  qmtest::TempDir dir;
  const std::string file = (dir / "quellmark.db3").string();
  TDataStore store(file);
  static_cast<kor::TSQLRestServerDB*>(store.Database())->DB()->SetSynchronous(kor::smOff);
  const int64_t t = WallSeconds(2024, 1, 1, 0, 0, 0);
  for (int i = 0; i < 2 * kAlarmCsvChunkRows + 10; ++i) store.SaveAlarm(StartEvent(1, 1, i % 200, "HV", t + i).get());
  // The owner's lock, as the controller hands the store out.
  std::recursive_timed_mutex owner;
  auto access = [&] { return TDataStoreAccess(TDataStoreAccess::TLock(owner), &store); };
  TGatedBuf out;
  std::ostream csv(&out);
  std::atomic<int64_t> written{-1};
  std::thread exporter([&] { written = ExportAlarmsCsv(access, TQueryArgs(), "QM", csv); });
  ASSERT_TRUE(qmtest::WaitUntil([&] { return out.paused.load(); }));
  bool had = false;
  {
    TDataStoreAccess::TLock lock(owner, std::defer_lock);
    // Polled: ThreadSanitizer does not see a lock taken by try_lock_for.
    had = qmtest::WaitUntil([&] { return lock.try_lock(); }, std::chrono::milliseconds(2000),
                            std::chrono::milliseconds(1));
    if (had) {
      EXPECT_GT(store.WriteAlarmStart(*StartEvent(4, 2, 9, "LT", t + 9999)), 0);
      const std::unique_ptr<TPagingResult> page = store.GetAlarms(TQueryArgs());
      EXPECT_EQ(page->Total, 2 * kAlarmCsvChunkRows + 11);
    }
  }
  out.go = true;
  exporter.join();
  EXPECT_TRUE(had) << "the export held the store between its chunks";
  EXPECT_EQ(written.load(), 2 * kAlarmCsvChunkRows + 10);
  const std::string text = out.str();
  EXPECT_NE(text.find("\r\n" + std::to_string(2 * kAlarmCsvChunkRows + 10) + ",QM"), std::string::npos);
  EXPECT_EQ(text.find("\r\n" + std::to_string(2 * kAlarmCsvChunkRows + 11) + ",QM"), std::string::npos);
}

}  // namespace
