// An alarm start stored through TDataStore::SaveAlarm (the record filled, its JSON built, decoded
// into an INSERT with inlined values, bound to a cached statement and stepped under the database
// lock, all under the store's lock) beside the same INSERT prepared once, bound and stepped on the
// raw SQLite C API, on a file with the store's own schema (its indexes and the counts' triggers),
// and once more on a table with its key alone (what the schema itself costs). Both files lie in the
// same folder with the same journal mode (the engine's default, as the store keeps it), at
// synchronous NORMAL (what the disk costs) and OFF (what the framework costs). Each insert is its
// own transaction.
//
// The stress case stores 10,000 alarm events (starts, and the ends of some) while a reader thread
// pages through the alarms as the web interface does, at synchronous OFF; it reports events per
// second and fails (the program exits with 1) when the final count falls short.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/BenchFolder.h"
#include "store/uDatastore.h"

namespace fs = std::filesystem;

namespace {

std::atomic<bool> gFailed{false};

const fs::path& BenchFolder() { return qmbench::BenchFolder("store_bench_"); }

std::string FreshFile(const std::string& name) {
  const fs::path f = BenchFolder() / name;
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(f.string() + suffix, ec);
  return f.string();
}

TAlarmStartEvent MakeStart(int i) {
  TAlarmStartEvent e;
  e.BatteryNo = 1 + i % 4;
  e.BatteryLabel = "Bank " + std::to_string(e.BatteryNo);
  e.StringNo = 1;
  e.StringLabel = "String 1";
  e.ProbeNumber = i % 240;
  e.CellLabel = "Cell " + std::to_string(e.ProbeNumber);
  e.BlkFr = e.ProbeNumber;
  e.BlkTo = e.ProbeNumber;
  e.AlarmType = "HV";
  e.TimeStamp = 1600000000 + i;
  e.Value = 2.31f;
  e.LowLimit = 1.9f;
  e.HighLimit = 2.3f;
  return e;
}

kor::TSQLSynchronousMode ModeOf(int64_t arg) { return arg ? kor::smNormal : kor::smOff; }
const char* PragmaOf(int64_t arg) { return arg ? "PRAGMA synchronous=NORMAL;" : "PRAGMA synchronous=OFF;"; }

void BM_SaveAlarm_Store(benchmark::State& state) {
  const std::string file = FreshFile("store.db3");
  TDataStore store(file);
  static_cast<kor::TSQLRestServerDB*>(store.Database())->DB()->SetSynchronous(ModeOf(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    const TAlarmStartEvent e = MakeStart(i++);
    store.SaveAlarm(&e);
  }
  if (store.GetAlarmCount() != i) state.SkipWithError("rows missing");
  state.SetItemsProcessed(i);
}

// aKeyOnly (second argument): the table with its key alone, beside the store's own schema (its
// indexes and the counts' triggers, which the raw side keeps as every program writing the file does):
// what the schema itself costs.
void BM_SaveAlarm_Raw(benchmark::State& state) {
  const std::string file = FreshFile("raw.db3");
  sqlite3* db = nullptr;
  if (state.range(1)) {
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_exec(db,
                 "CREATE TABLE AlarmRecord(ID INTEGER PRIMARY KEY AUTOINCREMENT, BatteryNo INTEGER, BatteryName TEXT, "
                 "StartTime TEXT, EndTime TEXT, AlarmType TEXT, StringName TEXT, Value FLOAT, DisplayName TEXT, "
                 "Acknowledged INTEGER, StringNo INTEGER, EndStyle INTEGER, DisplayNo INTEGER, LowLimit FLOAT, "
                 "HighLimit FLOAT, BlkFr INTEGER, BlkTo INTEGER);",
                 nullptr, nullptr, nullptr);
  } else {
    { TDataStore schema(file); }  // the same file as the store's
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) std::abort();
  }
  sqlite3_exec(db, PragmaOf(state.range(0)), nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO AlarmRecord (BatteryNo,BatteryName,StartTime,EndTime,AlarmType,StringName,"
                         "Value,DisplayName,Acknowledged,StringNo,EndStyle,DisplayNo,LowLimit,HighLimit,BlkFr,BlkTo) "
                         "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);",
                         -1, &st, nullptr) != SQLITE_OK)
    std::abort();
  // The raw side skips the time conversion: one fixed UTC text.
  const std::string start = "2020-09-13T12:26:40";
  int i = 0;
  for (auto _ : state) {
    const TAlarmStartEvent e = MakeStart(i++);
    sqlite3_bind_int(st, 1, e.BatteryNo);
    sqlite3_bind_text(st, 2, e.BatteryLabel.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, start.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, "", 0, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, e.AlarmType.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, e.StringLabel.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(st, 7, e.Value);
    sqlite3_bind_text(st, 8, e.CellLabel.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 9, 0);
    sqlite3_bind_int(st, 10, e.StringNo);
    sqlite3_bind_int(st, 11, 1);
    sqlite3_bind_int(st, 12, e.ProbeNumber);
    sqlite3_bind_double(st, 13, e.LowLimit);
    sqlite3_bind_double(st, 14, e.HighLimit);
    sqlite3_bind_int(st, 15, e.BlkFr);
    sqlite3_bind_int(st, 16, e.BlkTo);
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(i);
}

// 10,000 events, every fourth the end of the start before it, while a reader pages.
void BM_Stress_EventsWhileReaderPages(benchmark::State& state) {
  constexpr int kEvents = 10000;
  for (auto _ : state) {
    const std::string file = FreshFile("stress.db3");
    TDataStore store(file);
    // At NORMAL every event waits for the disk (see the figures above); OFF shows the store's own
    // throughput with a reader contending for it.
    static_cast<kor::TSQLRestServerDB*>(store.Database())->DB()->SetSynchronous(kor::smOff);
    std::atomic<bool> writing{true};
    std::atomic<int> pages{0};
    std::thread reader([&] {
      while (writing.load()) {
        TQueryArgs q;
#if __has_include("store/uAlarmQuery.h")
        TQueryCondition active;
        active.Column = "EndStyle";
        active.Values.push_back(TQueryValue::OfText("1"));
        q.Filter.push_back(active);
        q.Order.push_back({"ID", true});
        q.Start = pages.load() % 10 * 25;
        q.Limit = 25;
#else
        q.WhereSQL = "(EndStyle = ?)";
        q.Args.Add("1");
        q.OrderBySQL = "ORDER BY ID DESC";
        q.LimitSQL = "LIMIT 25 OFFSET " + std::to_string(pages.load() % 10 * 25);
#endif
        store.GetAlarms(q);
        pages.fetch_add(1);
      }
    });
    int starts = 0;
    for (int i = 0; i < kEvents; ++i) {
      if (i % 4 == 3) {
        TAlarmEndEvent e;
        const TAlarmStartEvent s = MakeStart(i - 1);
        e.BatteryNo = s.BatteryNo;
        e.StringNo = s.StringNo;
        e.ProbeNumber = s.ProbeNumber;
        e.AlarmType = s.AlarmType;
        e.TimeStamp = s.TimeStamp + 1;
        store.SaveAlarm(&e);
      } else {
        const TAlarmStartEvent e = MakeStart(i);
        store.SaveAlarm(&e);
        ++starts;
      }
    }
    writing.store(false);
    reader.join();
    state.counters["pages"] = pages.load();
    if (store.GetAlarmCount() != starts) {
      std::fprintf(stderr, "stress: %d alarms stored of %d starts\n", store.GetAlarmCount(), starts);
      state.SkipWithError("the final count is short");
      gFailed.store(true);
    }
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kEvents,
                                                  benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_SaveAlarm_Store)->ArgName("normal")->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(BM_SaveAlarm_Raw)->ArgNames({"normal", "key_only"})->Args({1, 0})->Args({0, 0})->Args({1, 1})->Args({0, 1})
    ->UseRealTime();
BENCHMARK(BM_Stress_EventsWhileReaderPages)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return gFailed.load() ? 1 : 0;
}
