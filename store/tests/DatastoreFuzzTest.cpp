// The event database is a file that other programs and damaged disks may have touched: the store
// opens damaged files and rows holding values of any type without crashing; what it cannot use
// is reported as an exception or in the log. Seeded (QM_FUZZ_SEED) and bounded.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <sstream>
#include <string>

#include "platform/Clock.h"
#include "store/tests/StoreTestSupport.h"
#include "store/uDatastore.h"
#include "testsupport/Fuzz.h"

namespace {

using namespace storetest;

// Every read the web interface and the controller make, and one write of each kind.
void Exercise(TDataStore& store) {
  const auto page = store.GetAlarms(ListQuery({}, {"ID DESC"}, 0, 50));
  AlarmsToCsv(*page, "QM-");
  store.GetAlarmCount();
  store.FindAllCycles(0);
  store.FindEventsByCycle(0);
  store.SaveAlarm(EndEvent(1, 1, 1, "HV", WallSeconds(2022, 1, 1, 0, 0, 0)).get());
  store.SaveAlarm(StartEvent(1, 1, 1, "HV", WallSeconds(2022, 1, 1, 0, 0, 0)).get());
  TChargeData data(ctRecharge, 0);
  data.UpdateState(true);
  store.StartEvent(data, 1, "Bank 1");
  store.UpdateEvent(data);
  data.UpdateState(false);
  store.EndEvent(data);
  store.CloseActivealarms(esEndedBySystem);
}

// Every column's order either way, as the plain query of the table gives it (its column's own
// collation, ties in ID order): the rows of a page sorted in memory are the plain query's rows, in
// its order. A time column holding texts that read as no time is an exception: its collation then
// compares those with times as texts, which is no order (the store puts such texts before or after
// every time), and only the rows are compared.
void PagesAreThePlainQuerys(TDataStore& store) {
  sqlite3* h = static_cast<kor::TSQLRestServerDB*>(store.Database())->DB()->DB();
  for (const char* column : {"ID", "BatteryNo", "BatteryName", "StartTime", "EndTime", "AlarmType", "Value",
                             "Acknowledged", "EndStyle", "DisplayNo", "BlkTo"})
    for (const bool desc : {false, true}) {
      SCOPED_TRACE(std::string(column) + (desc ? " DESC" : ""));
      const TQueryArgs q = ListQuery({}, {std::string(column) + (desc ? " DESC" : "")});
      std::vector<int32_t> want;
      const std::string sql = "SELECT ID FROM AlarmRecord NOT INDEXED ORDER BY " + std::string(column) +
                              (desc ? " DESC, ID DESC" : ", ID");
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
      while (sqlite3_step(st) == SQLITE_ROW) want.push_back(sqlite3_column_int(st, 0));
      sqlite3_finalize(st);
      std::vector<int32_t> got;
      const auto page = store.GetAlarms(q);
      for (int32_t i = 0; i < page->Records->Count(); ++i)
        got.push_back(static_cast<const TAlarmRecord*>(page->Records->Items(i))->ID());
      if (std::string(column).ends_with("Time")) {
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
      }
      EXPECT_EQ(got, want);
    }
}

// The export in chunks, which reads the values the store writes straight from the rows, gives the
// text of one page of every row read through the framework, or fails as that page's text does (an
// end style without a name): in the ID order either way (its rows read as they come, and against
// it) and in an order that puts them anywhere.
void ExportIsThePagesText(TDataStore& store) {
  for (const TQueryArgs& query : {TQueryArgs(), ListQuery({}, {"ID DESC"}), ListQuery({}, {"Value", "DisplayName DESC"})}) {
    std::string page;
    bool pageFailed = false;
    try {
      page = AlarmsToCsv(*store.GetAlarms(query), "QM-");
    } catch (const std::out_of_range&) {
      pageFailed = true;
    }
    std::recursive_timed_mutex owner;
    std::ostringstream out;
    bool failed = false;
    try {
      ExportAlarmsCsv([&] { return TDataStoreAccess(TDataStoreAccess::TLock(owner), &store); }, query, "QM-", out);
    } catch (const std::out_of_range&) {
      failed = true;
    }
    EXPECT_EQ(failed, pageFailed);
    if (!failed && !pageFailed) {
      EXPECT_EQ(out.str(), page);
    }
  }
}

// A file with a few rows of each table.
std::string SeedFile(const qmtest::TempDir& dir) {
  const std::string file = (dir / "seed.db3").string();
  TDataStore store(file);
  for (int i = 0; i < 20; ++i)
    store.SaveAlarm(StartEvent(1 + i % 3, 1, i, i % 2 ? "HV" : "TRS", WallSeconds(2021, 1, 1, 0, 0, i)).get());
  TChargeData d(ctDischarge, 0);
  d.UpdateState(true);
  store.StartEvent(d, 2, "Bank 2");
  return file;
}

TEST(DatastoreFuzz, DamagedFilesNeverCrashTheStore) {
  qmtest::FuzzTempFolders inMemory;
  ScopedTZ tz("UTC");
  plat::ManualClock clock;
  plat::ScopedClock use(clock);
  clock.SetLocal(plat::EncodeDateTime(2022, 2, 2, 12, 0, 0, 0));
  qmtest::TempDir dir;
  const std::string seed = qmtest::ReadFile(SeedFile(dir));
  std::mt19937 rng(qmtest::FuzzSeed(0x5170e));
  int opened = 0;
  for (int round = 0; round < 150; ++round) {
    std::string bytes = seed;
    if (round % 5 == 0) {
      bytes = qmtest::Mutate(bytes, rng);
    } else {
      // Damage in place, where the pages stay where the engine expects them.
      for (int n = 1 + static_cast<int>(rng() % 8); n > 0; --n) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    }
    const std::string file = (dir / ("f" + std::to_string(round) + ".db3")).string();
    qmtest::WriteFile(file, bytes);
    SCOPED_TRACE(round);
    try {
      TDataStore store(file);
      store.OnLog = [](std::string_view, std::span<const plat::FormatArg>) {};
      ++opened;
      Exercise(store);
    } catch (const std::exception&) {
      // Refused: a clear error, no crash.
    }
  }
  EXPECT_GT(opened, 0);
}

TEST(DatastoreFuzz, ValuesOfAnyTypeInEveryColumn) {
  ScopedTZ tz("UTC");
  plat::ManualClock clock;
  plat::ScopedClock use(clock);
  clock.SetLocal(plat::EncodeDateTime(2022, 2, 2, 12, 0, 0, 0));
  qmtest::TempDir dir;
  const std::string file = SeedFile(dir);
  std::mt19937 rng(qmtest::FuzzSeed(0xa1a2));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  const char* const columns[][2] = {
      {"AlarmRecord", "BatteryName"}, {"AlarmRecord", "StartTime"}, {"AlarmRecord", "EndTime"},
      {"AlarmRecord", "AlarmType"},   {"AlarmRecord", "Value"},     {"AlarmRecord", "Acknowledged"},
      {"AlarmRecord", "EndStyle"},    {"AlarmRecord", "DisplayNo"}, {"AlarmRecord", "BlkTo"},
      {"CycleRecord", "State"},       {"CycleRecord", "EndTime"},   {"EventRecord", "Cycle"},
      {"EventRecord", "EventType"},   {"EventRecord", "AmpHours"},
  };
  const std::string texts[] = {"", "2021-13-45T99:99:99", "x\"y'z", "\xff\xfe", "9999999999999999999", "-1",
                               "2021-01-01", "NaN", "{\"a\":1}", std::string("a\0b", 3)};
  for (int round = 0; round < 200; ++round) {
    const auto& col = columns[rng() % std::size(columns)];
    const std::string sql = std::string("UPDATE ") + col[0] + " SET " + col[1] + " = ? WHERE ID = ?";
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    switch (rng() % 5) {
      case 0: sqlite3_bind_null(st, 1); break;
      case 1: sqlite3_bind_int64(st, 1, static_cast<int64_t>(rng()) * (rng() % 2 ? 1 : -1) << (rng() % 32)); break;
      case 2: sqlite3_bind_double(st, 1, static_cast<double>(rng()) / 7.0 - 1e6); break;
      case 3: {
        const std::string& t = texts[rng() % std::size(texts)];
        sqlite3_bind_text(st, 1, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
        break;
      }
      default: {
        static const char kBytes[] = "\x00\x01\xef\xbf\xb0\"\\ab";
        const std::string b = qmtest::RandomText(rng, std::string_view(kBytes, sizeof kBytes - 1), 12);
        sqlite3_bind_blob(st, 1, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
        break;
      }
    }
    sqlite3_bind_int(st, 2, 1 + static_cast<int>(rng() % 20));
    sqlite3_step(st);
    sqlite3_finalize(st);
    if (round % 20 != 19) continue;
    SCOPED_TRACE(round);
    try {
      TDataStore store(file);
      ExportIsThePagesText(store);
      PagesAreThePlainQuerys(store);
      Exercise(store);
    } catch (const std::exception&) {
      // A value the export cannot name (an end style out of range) ends it with an error.
    }
  }
  sqlite3_close(db);
}

}  // namespace
