// 10,000 single-row inserts and a 100,000-row select through the SQLite layer, beside the same
// statements on the raw SQLite C API, on files with the same journal (WAL) and synchronous (NORMAL)
// settings. Each insert is its own transaction.
//
// Inserts: "Text" prepares the statement text anew for each row (TSQLDatabase::Execute beside
// sqlite3_prepare_v2 + step + finalize); "Cached" binds one prepared statement (TSQLStatementCached
// under the database lock beside one sqlite3_stmt reset and rebound).
// Select: every column of every row read (TSQLRequest Step/Field* beside sqlite3_step/column_*);
// the layer's JSON table of the same rows is timed too.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "bench/BenchFolder.h"
#include "lib/orm/SQLite3/KorSQLite3.h"

namespace fs = std::filesystem;
using namespace kor;

namespace {

// Measures the SQLite layer against the plain C API in pairs that do the same work. Each insert
// iteration starts from a new database file, with opening and closing kept off the clock, so the
// time covers the 10,000 inserts. The select benchmarks share one file, filled on first use, and
// check the row count on every pass. A failure in the checked raw calls, or a wrong row count,
// aborts the run.
constexpr int kInserts = 10000;
// Must match the limit written into the recursive query in SelectFile; changing just one of them
// makes every select benchmark abort.
constexpr int kSelectRows = 100000;

const fs::path& BenchFolder() { return qmbench::BenchFolder("orm_sqlite_bench_"); }

std::string FreshFile(const std::string& name) {
  fs::path f = BenchFolder() / name;
  std::error_code ec;
  // The empty suffix is the database itself, the others are the side files SQLite keeps next to
  // it. They go too, so that no log of an earlier run meets the new database. The error code keeps
  // a missing file from throwing.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(f.string() + suffix, ec);
  return f.string();
}

// The WAL mode is stored in the database file, but synchronous belongs to the connection, so each
// insert benchmark runs these on the connection it times.
const char* const kSettings = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
const char* const kCreate = "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, value REAL, n INTEGER);";

void RawExec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

// For i = 3 the values are 'cell 3', 1.500000 and 3. The id is left out, so SQLite assigns it.
std::string InsertText(int i) {
  return "INSERT INTO t(name, value, n) VALUES('cell " + std::to_string(i) + "', " + std::to_string(i * 0.5) + ", " +
         std::to_string(i) + ");";
}

// ---- inserts -----------------------------------------------------------------------------------

void BM_Insert_Text_Layer(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Held by pointer so that reset() can close it while the clock is stopped; a plain local would
    // be closed at the end of the body, after timing resumes.
    auto db = std::make_unique<TSQLDatabase>(FreshFile("text_layer.db3"));
    db->ExecuteAll(kSettings);
    db->Execute(kCreate);
    state.ResumeTiming();
    // The text is built inside the timed loop here and in the raw version, so its cost falls on
    // both.
    for (int i = 0; i < kInserts; ++i) db->Execute(InsertText(i));
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kInserts);
}

void BM_Insert_Text_Raw(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = nullptr;
    sqlite3_open(FreshFile("text_raw.db3").c_str(), &db);
    RawExec(db, kSettings);
    RawExec(db, kCreate);
    state.ResumeTiming();
    for (int i = 0; i < kInserts; ++i) {
      std::string sql = InsertText(i);
      sqlite3_stmt* st = nullptr;
      // The length counts the terminating zero, which lets SQLite use the text without copying it
      // first.
      if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()) + 1, &st, nullptr) != SQLITE_OK) std::abort();
      if (sqlite3_step(st) != SQLITE_DONE) std::abort();
      sqlite3_finalize(st);
    }
    state.PauseTiming();
    // Closing the last connection to a WAL database normally checkpoints the log into the file,
    // work that would otherwise be counted as insert time.
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kInserts);
}

void BM_Insert_Cached_Layer(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto owned = std::make_unique<TSQLDatabase>(FreshFile("cached_layer.db3"));
    TSQLDatabase& db = *owned;
    db.ExecuteAll(kSettings);
    db.Execute(kCreate);
    TSQLStatementCached cache;
    cache.Init(db.DB());
    state.ResumeTiming();
    const RawUTF8 sql = "INSERT INTO t(name, value, n) VALUES(?, ?, ?);";
    for (int i = 0; i < kInserts; ++i) {
      // Locked and released for each row, so the lock is part of this figure; the raw loop has no
      // counterpart.
      db.Lock(sql);
      TSQLRequest& q = cache.Prepare(sql);
      q.Bind(1, "cell " + std::to_string(i));
      q.Bind(2, i * 0.5);
      q.Bind(3, i);
      q.Step();
      db.UnLock();
    }
    state.PauseTiming();
    // Prepared statements have to be released before their database closes, hence this order.
    cache.ReleaseAllDBStatements();
    owned.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kInserts);
}

void BM_Insert_Cached_Raw(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = nullptr;
    sqlite3_open(FreshFile("cached_raw.db3").c_str(), &db);
    RawExec(db, kSettings);
    RawExec(db, kCreate);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(name, value, n) VALUES(?, ?, ?);", -1, &st, nullptr);
    state.ResumeTiming();
    for (int i = 0; i < kInserts; ++i) {
      // A statement that has been stepped must be reset before it takes new values, or the bind
      // calls fail. On the first pass this changes nothing.
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
      std::string name = "cell " + std::to_string(i);
      // SQLITE_TRANSIENT makes SQLite take its own copy, needed because name dies at the end of
      // each pass while the binding remains.
      sqlite3_bind_text64(st, 1, name.data(), name.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      sqlite3_bind_double(st, 2, i * 0.5);
      sqlite3_bind_int64(st, 3, i);
      if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    }
    state.PauseTiming();
    sqlite3_finalize(st);
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kInserts);
}

// ---- select ------------------------------------------------------------------------------------

const std::string& SelectFile() {
  static const std::string file = [] {
    std::string f = FreshFile("select.db3");
    sqlite3* db = nullptr;
    sqlite3_open(f.c_str(), &db);
    RawExec(db, kSettings);
    RawExec(db, kCreate);
    // One statement and therefore one transaction, which keeps the filling quick. The counter runs
    // from 1 to 100000, and its first row is 'cell 1', 0.5, 1.
    RawExec(db,
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100000) "
            "INSERT INTO t(name, value, n) SELECT 'cell ' || i, i * 0.5, i FROM c;");
    sqlite3_close(db);
    return f;
  }();
  return file;
}

const char* const kSelect = "SELECT id, name, value, n FROM t";

void BM_Select_Layer(benchmark::State& state) {
  TSQLDatabase db(SelectFile());
  int64_t sum = 0;
  for (auto _ : state) {
    db.Lock(kSelect);
    TSQLRequest r;
    r.Prepare(db.DB(), kSelect);
    int rows = 0;
    while (r.Step() == SQLITE_ROW) {
      // The sum makes use of every column, so no read can be dropped as unused. The first row adds
      // 1 + 1, then 6 for the length of 'cell 1' and 0 for 0.5 cut to an integer.
      sum += r.FieldInt(0) + r.FieldInt(3);
      RawUTF8 name = r.FieldUTF8(1);
      sum += static_cast<int64_t>(name.size()) + static_cast<int64_t>(r.FieldDouble(2));
      ++rows;
    }
    // The statement is closed while the lock is still held.
    r.Close();
    db.UnLock();
    if (rows != kSelectRows) std::abort();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kSelectRows);
}

void BM_Select_Raw(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(SelectFile().c_str(), &db);
  int64_t sum = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kSelect, -1, &st, nullptr);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      sum += sqlite3_column_int64(st, 0) + sqlite3_column_int64(st, 3);
      const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      // Copied because the pointer is good only until the next step, and to match the string the
      // layer's loop takes. A NULL column gives a null pointer, which std::string must not be
      // given.
      std::string name(p ? p : "");
      sum += static_cast<int64_t>(name.size()) + static_cast<int64_t>(sqlite3_column_double(st, 2));
      ++rows;
    }
    sqlite3_finalize(st);
    if (rows != kSelectRows) std::abort();
  }
  sqlite3_close(db);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kSelectRows);
}

void BM_Select_Layer_JSON(benchmark::State& state) {
  TSQLDatabase db(SelectFile());
  const bool expand = state.range(0) != 0;
  size_t bytes = 0;
  for (auto _ : state) {
    int32_t count = 0;
    RawUTF8 json = db.ExecuteJSON(kSelect, expand, &count);
    if (count != kSelectRows) std::abort();
    // Added up over all iterations, since SetBytesProcessed expects the total for the run.
    bytes += json.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * kSelectRows);
  state.SetLabel(expand ? "expanded" : "non-expanded");
}

}  // namespace

// The inserts are judged by wall time, because waiting for the disk does not show in CPU time.
BENCHMARK(BM_Insert_Text_Layer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Insert_Text_Raw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Insert_Cached_Layer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Insert_Cached_Raw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Select_Layer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Select_Raw)->Unit(benchmark::kMillisecond);
// Argument 0 times the non-expanded JSON form and 1 the expanded one.
BENCHMARK(BM_Select_Layer_JSON)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
