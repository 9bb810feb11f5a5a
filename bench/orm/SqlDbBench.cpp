// The SQL access layer over SQLite beside the raw SQLite C API, on a file with 1,000 alarms (WAL
// journal, synchronous NORMAL on both sides).
//
// Count: "SELECT COUNT(*) AS AlarmCount FROM AlarmRecord WHERE BatteryNo = ?" with one bound value,
// read through ISQLDBRows. "Execute" prepares the text on every call (the properties' Execute, the
// event store's road); "Cached" takes the connection's cached request (NewThreadSafeStatementPrepared,
// Bind, ExecutePrepared); "Raw" is one sqlite3_stmt prepared once (bind, step, column, reset).
// Update: "UPDATE AlarmRecord SET Acknowledged = ? WHERE ID = ?" through ExecuteNoResult beside the
// raw statement prepared once.
// JSON: 100,000 rows of four columns written as an expanded JSON array, by FetchAllToJSON and by a
// plain writer over the C API's column reads, both into one text whose room is kept from one
// iteration to the next (so that both time the writing, not the growth of the destination).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "bench/BenchFolder.h"
#include "lib/orm/SQLite3/KorDBSQLite3.h"

namespace fs = std::filesystem;
using namespace kor;

namespace {

constexpr int kAlarms = 1000;
constexpr int kJSONRows = 100000;
const char* const kCount = "SELECT COUNT(*) AS AlarmCount FROM AlarmRecord WHERE BatteryNo = ?";
const char* const kUpdate = "UPDATE AlarmRecord SET Acknowledged = ? WHERE ID = ?";
const char* const kSelect = "SELECT ID, Name, Value, N FROM Cells";

const fs::path& BenchFolder() { return qmbench::BenchFolder("orm_sqldb_bench_"); }

void RawExec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

// The alarms file and a file of 100,000 cell rows, built once.
const std::string& DataFile() {
  static const std::string file = [] {
    std::string f = (BenchFolder() / "bench.db3").string();
    sqlite3* db = nullptr;
    sqlite3_open(f.c_str(), &db);
    RawExec(db, "PRAGMA journal_mode=WAL;");
    RawExec(db,
            "CREATE TABLE AlarmRecord(ID INTEGER PRIMARY KEY AUTOINCREMENT, BatteryNo INTEGER, AlarmType TEXT, "
            "Acknowledged INTEGER, Value FLOAT);"
            "CREATE TABLE Cells(ID INTEGER PRIMARY KEY, Name TEXT, Value REAL, N INTEGER);");
    RawExec(db,
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1000) "
            "INSERT INTO AlarmRecord(BatteryNo, AlarmType, Acknowledged, Value) SELECT i % 4 + 1, 'HV', 0, i * 0.5 "
            "FROM c;");
    RawExec(db,
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100000) "
            "INSERT INTO Cells(Name, Value, N) SELECT 'cell \"' || i || '\"', i * 0.25, i FROM c;");
    sqlite3_close(db);
    return f;
  }();
  return file;
}

std::unique_ptr<TSQLDBSQLite3ConnectionProperties> Properties() {
  auto props = std::make_unique<TSQLDBSQLite3ConnectionProperties>(DataFile(), "", "", "");
  dynamic_cast<TSQLDBSQLite3Connection*>(props->MainConnection())->SetSynchronous(smNormal);
  return props;
}

sqlite3* RawOpen() {
  sqlite3* db = nullptr;
  if (sqlite3_open(DataFile().c_str(), &db) != SQLITE_OK) std::abort();
  RawExec(db, "PRAGMA synchronous=NORMAL;");
  return db;
}

// ---- count -------------------------------------------------------------------------------------

void BM_Count_Execute_Layer(benchmark::State& state) {
  auto props = Properties();
  int64_t sum = 0;
  int battery = 0;
  for (auto _ : state) {
    std::shared_ptr<ISQLDBRows> rows = props->Execute(kCount, {battery++ % 4 + 1});
    if (!rows->Step(true)) std::abort();
    sum += rows->ColumnInt("AlarmCount");
  }
  if (sum != static_cast<int64_t>(state.iterations()) * kAlarms / 4) std::abort();
}

void BM_Count_Cached_Layer(benchmark::State& state) {
  auto props = Properties();
  int64_t sum = 0;
  int battery = 0;
  for (auto _ : state) {
    std::unique_ptr<TSQLDBStatement> stmt = props->NewThreadSafeStatementPrepared(kCount, true);
    stmt->Bind(1, battery++ % 4 + 1);
    stmt->ExecutePrepared();
    ISQLDBRows& rows = *stmt;
    if (!rows.Step()) std::abort();
    sum += rows.ColumnInt("AlarmCount");
  }
  if (sum != static_cast<int64_t>(state.iterations()) * kAlarms / 4) std::abort();
}

void BM_Count_Raw(benchmark::State& state) {
  sqlite3* db = RawOpen();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, kCount, -1, &st, nullptr);
  int64_t sum = 0;
  int battery = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, battery++ % 4 + 1);
    if (sqlite3_step(st) != SQLITE_ROW) std::abort();
    sum += sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (sum != static_cast<int64_t>(state.iterations()) * kAlarms / 4) std::abort();
}

// ---- update ------------------------------------------------------------------------------------

void BM_Update_ExecuteNoResult_Layer(benchmark::State& state) {
  auto props = Properties();
  int i = 0;
  for (auto _ : state) {
    if (props->ExecuteNoResult(kUpdate, {i & 1, i % kAlarms + 1}) != 1) std::abort();
    ++i;
  }
}

void BM_Update_Raw(benchmark::State& state) {
  sqlite3* db = RawOpen();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, kUpdate, -1, &st, nullptr);
  int i = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, i & 1);
    sqlite3_bind_int64(st, 2, i % kAlarms + 1);
    if (sqlite3_step(st) != SQLITE_DONE || sqlite3_changes(db) != 1) std::abort();
    sqlite3_reset(st);
    ++i;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// ---- JSON of 100,000 rows ----------------------------------------------------------------------

// A stream appending to a text that keeps its room when emptied.
class TTextSink : public TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* Buffer, int64_t Count) override {
    text.append(static_cast<const char*>(Buffer), static_cast<size_t>(Count));
    return Count;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return static_cast<int64_t>(text.size()); }
  std::string text;
};

void BM_JSON_FetchAllToJSON_Layer(benchmark::State& state) {
  auto props = Properties();
  TTextSink out;
  for (auto _ : state) {
    out.text.clear();
    auto stmt = props->NewThreadSafeStatement();
    stmt->Execute(kSelect, true);
    if (stmt->FetchAllToJSON(out, true) != kJSONRows) std::abort();
  }
  const size_t bytes = out.text.size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(state.iterations() * kJSONRows);
}

// A JSON string of UTF-8 text as the layer writes it.
void AppendJSONText(std::string& out, const char* p, int n) {
  out += '"';
  for (int i = 0; i < n; ++i) {
    const char c = p[i];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void BM_JSON_Raw(benchmark::State& state) {
  sqlite3* db = RawOpen();
  std::string out;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kSelect, -1, &st, nullptr);
    const int columns = sqlite3_column_count(st);
    std::string names[4];
    for (int c = 0; c < columns; ++c) names[c] = std::string("\"") + sqlite3_column_name(st, c) + "\":";
    out.assign(1, '[');
    int rows = 0;
    char num[32];
    while (sqlite3_step(st) == SQLITE_ROW) {
      out += '{';
      for (int c = 0; c < columns; ++c) {
        out += names[c];
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER: {
            auto r = std::to_chars(num, num + sizeof num, static_cast<long long>(sqlite3_column_int64(st, c)));
            out.append(num, r.ptr);
            break;
          }
          case SQLITE_FLOAT: {
            auto r = std::to_chars(num, num + sizeof num, sqlite3_column_double(st, c), std::chars_format::general, 15);
            out.append(num, r.ptr);
            break;
          }
          case SQLITE_TEXT:
            AppendJSONText(out, reinterpret_cast<const char*>(sqlite3_column_text(st, c)), sqlite3_column_bytes(st, c));
            break;
          default: out += "null"; break;
        }
        out += ',';
      }
      out.back() = '}';
      out += ',';
      ++rows;
    }
    out.back() = ']';
    out += '\n';
    sqlite3_finalize(st);
    if (rows != kJSONRows) std::abort();
  }
  const size_t bytes = out.size();
  sqlite3_close(db);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(state.iterations() * kJSONRows);
}

}  // namespace

BENCHMARK(BM_Count_Execute_Layer);
BENCHMARK(BM_Count_Cached_Layer);
BENCHMARK(BM_Count_Raw);
BENCHMARK(BM_Update_ExecuteNoResult_Layer);
BENCHMARK(BM_Update_Raw);
BENCHMARK(BM_JSON_FetchAllToJSON_Layer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JSON_Raw)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
