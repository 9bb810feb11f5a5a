// A backlog of waiting rows drained by the store's writer, beside the same rows written in one
// plain SQLite transaction on the raw C API.
//
// The backlog is what a program finds in its pending file at start after a long spell without the
// database: alarm starts, and every fourth write the end of the start before it (an UPDATE of that
// row). The writer takes it as the program does (at most its bound in memory, the rest read from
// the file as room frees), writes it in batches with the pending file's notes, and empties the file
// when nothing waits. Two seconds after the start a new alarm comes, as the issue that asked for
// this measured it: "new alarm s" is how long it waited before it landed. The raw side inserts the
// starts and updates the ends by their row IDs, all in one transaction. Both use the engine's
// default synchronous mode (FULL) and journal, as the program does; the figure is rows per second.
//
// usage: drain_bench [--benchmark_filter=...]; the 300,000-row case runs once per side.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/BenchFolder.h"
#include "bench/BenchRatios.h"
#include "store/uDatastore.h"
#include "store/uPendingFile.h"
#include "store/uStoreWriter.h"

namespace fs = std::filesystem;

namespace {

const fs::path& Folder() { return qmbench::BenchFolder("drain_bench_"); }

std::string Fresh(const std::string& aName) {
  const fs::path f = Folder() / aName;
  std::error_code ec;
  for (const char* suffix : {"", "-journal", "-wal", "-shm", "-pending", "-pending.new"})
    fs::remove(f.string() + suffix, ec);
  return f.string();
}

// Write i of the backlog: a start, or (every fourth) the end of the start before it.
TStoreWrite WriteOf(int64_t i) {
  TStoreWrite w;
  const bool end = i % 4 == 3;
  const int64_t start = end ? i - 1 : i;
  w.Kind = end ? TStoreWrite::wkAlarmEnd : TStoreWrite::wkAlarmStart;
  w.Seq = static_cast<uint64_t>(i + 1);
  w.BatteryNo = 1 + static_cast<int32_t>(start % 4);
  w.BatteryLabel = "Bank " + std::to_string(w.BatteryNo);
  w.StringNo = 1;
  w.StringLabel = "String 1";
  w.ProbeNumber = static_cast<int32_t>(start % 240);
  w.CellLabel = "Cell " + std::to_string(w.ProbeNumber);
  w.BlkFr = w.BlkTo = w.ProbeNumber;
  w.AlarmType = "HV";
  w.TimeStamp = 1600000000 + i;
  w.Value = 2.31f;
  w.LowLimit = 1.9f;
  w.HighLimit = 2.3f;
  return w;
}

void WriteBacklog(const std::string& aPending, int64_t aRows) {
  std::string text(TPendingFile::kHeader);
  text += '\n';
  for (int64_t i = 0; i < aRows; ++i) {
    text += EncodeStoreWrite(WriteOf(i));
    text += '\n';
  }
  FILE* f = std::fopen(aPending.c_str(), "wb");
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::abort();
  std::fclose(f);
}

void BM_Drain_Writer(benchmark::State& state) {
  const int64_t rows = state.range(0);
  double newAlarmWait = 0, seconds = 0;
  uint64_t batches = 0;
  for (auto _ : state) {
    const std::string file = Fresh("writer.db3");
    std::recursive_timed_mutex lock;
    auto store = std::make_unique<TDataStore>(file);
    WriteBacklog(file + "-pending", rows);
    const auto began = std::chrono::steady_clock::now();
    TStoreWriter writer([&] { return TDataStoreAccess(TDataStoreAccess::TLock(lock), store.get()); }, file + "-pending");
    writer.Start();
    // A new alarm two seconds after the start, behind the backlog.
    std::chrono::steady_clock::time_point raised;
    std::thread alarm([&] {
      std::this_thread::sleep_until(began + std::chrono::seconds(2));
      TAlarmStartEvent fresh;
      fresh.BatteryNo = fresh.StringNo = fresh.ProbeNumber = 9;
      fresh.AlarmType = "HV";
      fresh.TimeStamp = 1700000000;
      raised = std::chrono::steady_clock::now();
      writer.SaveAlarm(fresh);
    });
    // The backlog (what was queued at the start).
    if (!writer.Flush(std::chrono::hours(1))) state.SkipWithError("the backlog did not drain");
    const auto drained = std::chrono::steady_clock::now();
    seconds = std::chrono::duration<double>(drained - began).count();
    state.SetIterationTime(seconds);
    alarm.join();
    if (!writer.Flush(std::chrono::hours(1))) state.SkipWithError("the new alarm did not land");
    newAlarmWait = std::chrono::duration<double>(std::chrono::steady_clock::now() - raised).count();
    batches = writer.Batches();
    writer.Stop(std::chrono::milliseconds(0));
    const int64_t starts = rows - rows / 4 + 1;
    if (store->GetAlarmCount() != starts) state.SkipWithError("rows missing or doubled");
  }
  state.counters["rows/s"] = static_cast<double>(rows) / seconds;
  state.counters["new alarm s"] = newAlarmWait;
  state.counters["transactions"] = static_cast<double>(batches);
}

void BM_Drain_RawTransaction(benchmark::State& state) {
  const int64_t rows = state.range(0);
  double seconds = 0;
  for (auto _ : state) {
    const std::string file = Fresh("raw.db3");
    { TDataStore schema(file); }  // the same tables
    const auto began = std::chrono::steady_clock::now();
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* update = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO AlarmRecord (BatteryNo,BatteryName,StartTime,EndTime,AlarmType,StringName,"
                           "Value,DisplayName,Acknowledged,StringNo,EndStyle,DisplayNo,LowLimit,HighLimit,BlkFr,BlkTo) "
                           "VALUES (?,?,?,'',?,?,?,?,0,?,1,?,?,?,?,?);",
                           -1, &insert, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "UPDATE AlarmRecord SET EndStyle=2, EndTime=? WHERE ID=?;", -1, &update, nullptr) !=
            SQLITE_OK)
      std::abort();
    // The raw side skips the time conversion: one fixed UTC text.
    const std::string at = "2020-09-13T12:26:40";
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_int64 last = 0;
    for (int64_t i = 0; i < rows; ++i) {
      const TStoreWrite w = WriteOf(i);
      if (w.Kind == TStoreWrite::wkAlarmEnd) {
        sqlite3_bind_text(update, 1, at.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(update, 2, last);
        if (sqlite3_step(update) != SQLITE_DONE) std::abort();
        sqlite3_reset(update);
        continue;
      }
      sqlite3_bind_int(insert, 1, w.BatteryNo);
      sqlite3_bind_text(insert, 2, w.BatteryLabel.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, at.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, w.AlarmType.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 5, w.StringLabel.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 6, w.Value);
      sqlite3_bind_text(insert, 7, w.CellLabel.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 8, w.StringNo);
      sqlite3_bind_int(insert, 9, w.ProbeNumber);
      sqlite3_bind_double(insert, 10, w.LowLimit);
      sqlite3_bind_double(insert, 11, w.HighLimit);
      sqlite3_bind_int(insert, 12, w.BlkFr);
      sqlite3_bind_int(insert, 13, w.BlkTo);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
      last = sqlite3_last_insert_rowid(db);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_finalize(insert);
    sqlite3_finalize(update);
    sqlite3_close(db);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.SetIterationTime(seconds);
  }
  state.counters["rows/s"] = static_cast<double>(rows) / seconds;
}

}  // namespace

BENCHMARK(BM_Drain_Writer)
    ->ArgName("rows")
    ->Arg(30000)
    ->Arg(300000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_Drain_RawTransaction)
    ->ArgName("rows")
    ->Arg(30000)
    ->Arg(300000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qmbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios({{"drain 30,000", "BM_Drain_Writer/rows:30000/iterations:1/manual_time",
                         "BM_Drain_RawTransaction/rows:30000/iterations:1/manual_time"},
                        {"drain 300,000", "BM_Drain_Writer/rows:300000/iterations:1/manual_time",
                         "BM_Drain_RawTransaction/rows:300000/iterations:1/manual_time"}});
  benchmark::Shutdown();
  return 0;
}
