// The alarm list on ten years of rows: a generated database of 10^6 alarm rows in the store's own
// layout (QM_BENCH_ALARM_ROWS=5000000 for five million), written as the older layout had it (no
// index but the key) and then opened by TDataStore, which (or whose writer) adds what it adds once
// (timed: "open"). Timed on it, each through the store as the web handlers call it:
// - the count, and pages of 25 in every order the REST API takes (each column either way), first,
//   middle and last, unfiltered and filtered (a type, the last 30 days, both);
// - the CSV export of every row into a file in each of those orders, with the growth of the
//   process's memory at its peak, and meanwhile, from two other threads, the waits of an alarm's row
//   and of a page for the store;
// - the first end after the start's close of the active rows, and an end after an acknowledgement.
// Beside them the sqlite3 shell exports the same stored columns of every row as CSV, in ID order and
// sorted by end time. Every statement the store runs for a page or an export is counted with what
// the engine's EXPLAIN QUERY PLAN says of it: "scans" (a read of the whole table or of a whole
// index), "temp_sorts" (a temporary B-tree for ORDER BY), and the most engine steps one statement
// took; QM_BENCH_PLANS=1 prints each distinct plan.
//
// The rows are written, and the queries built, by the store tests' helpers (AlarmListSupport.h).
// Examples:
//   store_list_bench --benchmark_filter='Page'
//   store_list_bench --benchmark_filter='Export/(ID|EndTime)'
//   QM_BENCH_ALARM_ROWS=300000 store_list_bench

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchFolder.h"
#include "store/tests/AlarmListSupport.h"
#include "store/uDatastore.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int64_t Rows() {
  const char* v = std::getenv("QM_BENCH_ALARM_ROWS");
  return v && std::atoll(v) > 0 ? std::atoll(v) : 1000000;
}

// Kilobytes of the process's memory: now (VmRSS) or at its peak since the last reset (VmHWM).
int64_t MemoryKb(const char* aField) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(aField, 0) == 0) return std::atoll(line.c_str() + std::strlen(aField) + 1);
  return -1;
}
// The peak set to the memory held now, after the heap gave back what is free: memory an earlier
// benchmark freed and kept would otherwise be taken again without the process growing, and the peak
// of a later export would not be its own.
void ResetPeakMemory() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

const std::string& File() {
  static const std::string file = [] {
    const std::string f = (qmbench::BenchFolder("store_list_bench_") / "quellmark.db3").string();
    static const char* const kTypes[] = {"HV", "LV", "HZ", "LZ", "HT", "LT", "HC", "LC",
                                         "TRC", "TRS", "TRD", "CHT", "CLT", "SHV", "SLV"};
    std::mt19937 random(7);
    const int64_t rows = Rows();
    // Ten years up to a day before now.
    const int64_t end = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count() - 86400;
    const int64_t span = 10 * 365 * 86400LL;
    auto iso = [](int64_t s) {
      const time_t t = s;
      tm u{};
      gmtime_r(&t, &u);
      char out[32];
      std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &u);
      return std::string(out);
    };
    // The tables as the older layout wrote them, filled as ten years of a large site fill them.
    const std::string error = storetest::WriteAlarmRows(
        f, rows,
        [&](int64_t i, storetest::TAlarmRow& r) {
          const int64_t t = end - span + span * i / rows;
          const bool active = i >= rows - 20;  // a handful still active, the newest
          r.StartTime = iso(t);
          const std::string stop = iso(t + 60 + random() % 3600);
          r.EndTime = active ? std::string() : stop;
          const int battery = 1 + static_cast<int>(random() % 4), string = 1 + static_cast<int>(random() % 2);
          const int probe = 1 + static_cast<int>(random() % 240);
          r.BatteryNo = battery;
          r.BatteryName = "Battery " + std::to_string(battery);
          r.AlarmType = kTypes[random() % 15];
          r.StringName = string == 1 ? "String A" : "String B";
          r.Value = 2.2 + static_cast<double>(random() % 1000) / 1000.0;
          r.DisplayName = "Cell " + std::to_string(probe);
          r.Acknowledged = static_cast<int>(random() % 2);
          r.StringNo = string;
          r.EndStyle = active ? 1 : 2;
          r.DisplayNo = r.BlkFr = r.BlkTo = probe;
          r.LowLimit = 2.0;
          r.HighLimit = 2.4;
        },
        "PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY; BEGIN;"
        "CREATE TABLE EventRecord(ID INTEGER PRIMARY KEY AUTOINCREMENT, BatteryNo INTEGER, BatteryName TEXT "
        "COLLATE SYSTEMNOCASE, StartTime TEXT COLLATE ISO8601, EndTime TEXT COLLATE ISO8601, Cycle INTEGER, "
        "AmpHours FLOAT, WattHours FLOAT, EventType INTEGER);"
        "CREATE TABLE CycleRecord(ID INTEGER PRIMARY KEY AUTOINCREMENT, BatteryNo INTEGER, BatteryName TEXT "
        "COLLATE SYSTEMNOCASE, StartTime TEXT COLLATE ISO8601, EndTime TEXT COLLATE ISO8601, State INTEGER);"
        "CREATE TABLE AlarmRecord(ID INTEGER PRIMARY KEY AUTOINCREMENT, BatteryNo INTEGER, BatteryName TEXT "
        "COLLATE SYSTEMNOCASE, StartTime TEXT COLLATE ISO8601, EndTime TEXT COLLATE ISO8601, AlarmType TEXT "
        "COLLATE SYSTEMNOCASE, StringName TEXT COLLATE SYSTEMNOCASE, Value FLOAT, DisplayName TEXT COLLATE "
        "SYSTEMNOCASE, Acknowledged INTEGER, StringNo INTEGER, EndStyle INTEGER, DisplayNo INTEGER, "
        "LowLimit FLOAT, HighLimit FLOAT, BlkFr INTEGER, BlkTo INTEGER);"
        "CREATE INDEX IndexEventRecordCycle ON EventRecord(Cycle);");
    if (!error.empty()) {
      std::fprintf(stderr, "cannot make %s: %s\n", f.c_str(), error.c_str());
      std::abort();
    }
    return f;
  }();
  return file;
}

// What the older file takes once: in the store's opening, or from its writer beside the monitoring.
void TakeWhatTheStoreAdds(TDataStore& aStore) {
  while (const auto work = aStore.ListMaintenanceDue()) {
    const auto result = TDataStore::RunListMaintenance(
        *work, [](std::string_view aFormat, std::span<const plat::FormatArg> aArgs) {
          std::fprintf(stderr, "%s\n", plat::FormatV(aFormat, aArgs).c_str());
        });
    aStore.ListMaintenanceEnded(result);
    if (result != TDataStore::TMaintenanceResult::Done) break;
  }
}

// The statements of the alarm list while a case runs, with what the engine's plan says of them.
struct TStatements {
  int64_t count = 0, scans = 0, tempSorts = 0, mostSteps = 0;
  std::set<std::string> plans;
};
// Counted on the benchmark's own thread only (the threads that ask for the store meanwhile are not).
TStatements* gSeen = nullptr;
thread_local bool tCounted = false;

std::string PlanOf(sqlite3_stmt* aStatement) {
  sqlite3* h = sqlite3_db_handle(aStatement);
  sqlite3_stmt* explain = nullptr;
  std::string plan;
  const std::string sql = std::string("EXPLAIN QUERY PLAN ") + sqlite3_sql(aStatement);
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &explain, nullptr) != SQLITE_OK) return "(no plan)";
  while (sqlite3_step(explain) == SQLITE_ROW)
    plan += std::string(" | ") + reinterpret_cast<const char*>(sqlite3_column_text(explain, 3));
  sqlite3_finalize(explain);
  return plan;
}

void See(sqlite3_stmt* aStatement) {
  if (!gSeen || !tCounted) return;
  ++gSeen->count;
  const std::string plan = PlanOf(aStatement);
  // A scan of the table, or of one of its indexes whole (a search or a range of rowids is none; the
  // small index of start times of other spellings is read whole on purpose).
  for (size_t at = 0; (at = plan.find("SCAN AlarmRecord", at)) != std::string::npos; at += 16) {
    const size_t end = plan.find(" | ", at);
    const std::string step = plan.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (step.rfind("SCAN AlarmRecordCounts", 0) == 0 || step.find("IndexAlarmRecordOddStart") != std::string::npos)
      continue;
    ++gSeen->scans;
  }
  if (plan.find("TEMP B-TREE") != std::string::npos) ++gSeen->tempSorts;
  gSeen->mostSteps = std::max<int64_t>(gSeen->mostSteps, sqlite3_stmt_status(aStatement, SQLITE_STMTSTATUS_VM_STEP, 0));
  if (std::getenv("QM_BENCH_PLANS")) gSeen->plans.insert(std::string(sqlite3_sql(aStatement)).substr(0, 160) + plan);
}

// Counts the statements of the benchmark's thread into aSeen while it lives.
struct TCounting {
  explicit TCounting(TStatements& aSeen) {
    gSeen = &aSeen;
    tCounted = true;
  }
  ~TCounting() {
    tCounted = false;
    gSeen = nullptr;
  }
};

void Report(benchmark::State& aState, const TStatements& aSeen, const char* aWhat) {
  aState.counters["statements"] = static_cast<double>(aSeen.count) / static_cast<double>(aState.iterations());
  aState.counters["scans"] = static_cast<double>(aSeen.scans);
  aState.counters["temp_sorts"] = static_cast<double>(aSeen.tempSorts);
  aState.counters["most_steps"] = static_cast<double>(aSeen.mostSteps);
  for (const std::string& p : aSeen.plans) std::fprintf(stderr, "%s: %s\n", aWhat, p.c_str());
}

// The store the benchmarks share, opened once (the first open of the older file is timed apart).
TDataStore& Store() {
  static TDataStore* store = [] {
    auto* s = new TDataStore(File());
    TakeWhatTheStoreAdds(*s);
    // What the statements cost, not the disk's flushes (alike for every build).
    static_cast<kor::TSQLRestServerDB*>(s->Database())->DB()->SetSynchronous(kor::smOff);
    s->OnListStatement = See;
    return s;
  }();
  return *store;
}

// ---- queries ----

using storetest::Condition;
using storetest::ListQuery;
using storetest::TimeCondition;

// "yyyy-mm-dd 00:00:00" of 30 days ago (UTC), as the filter parser binds a local day in UTC.
std::string ThirtyDaysAgo() {
  const time_t t = time(nullptr) - 30 * 86400;
  tm u{};
  gmtime_r(&t, &u);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d 00:00:00", &u);
  return text;
}

// The orders the REST API takes: each column of the alarm record, either way.
const std::vector<std::string>& Columns() {
  static const std::vector<std::string> columns = {
      "ID",           "BatteryNo", "BatteryName", "StartTime", "EndTime",  "AlarmType", "StringName", "Value",
      "DisplayName",  "Acknowledged", "StringNo", "EndStyle",  "DisplayNo", "LowLimit", "HighLimit",  "BlkFr",
      "BlkTo"};
  return columns;
}

// The filters of the filtered cases: none, a type, the last 30 days, both.
std::vector<TQueryCondition> Filter(int aWhich) {
  const TQueryCondition type = Condition("AlarmType", TQueryCondition::qoEqual, {"HV"}),
                        recent = TimeCondition("StartTime", TQueryCondition::qoGreater, ThirtyDaysAgo());
  switch (aWhich) {
    case 1: return {type};
    case 2: return {recent};
    case 3: return {type, recent};
    default: return {};
  }
}
const char* const kFilterNames[] = {"all", "type", "30days", "type+30days"};

// The start time: open the older file as the program finds it (aAgain 0: its first opening, with
// what the store adds once; 1: a later one), and close the rows left active.
void BM_Open(benchmark::State& state) {
  for (auto _ : state) {
    const std::string& file = File();
    const auto began = Clock::now();
    TDataStore store(file);
    const double openMs = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    store.CloseActivealarms(esEndedBySystem);
    const auto adding = Clock::now();
    TakeWhatTheStoreAdds(store);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    state.counters["open_ms"] = openMs;
    state.counters["adds_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - adding).count();
  }
}

void BM_Count(benchmark::State& state) {
  TDataStore& store = Store();
  TStatements seen;
  int32_t n = 0;
  {
    TCounting counting(seen);
    for (auto _ : state) benchmark::DoNotOptimize(n = store.GetAlarmCount());
  }
  Report(state, seen, "count");
  if (n != Rows()) state.SkipWithError("count wrong");
}

// A page of 25: aFilter (Filter), the order (a column of Columns, either way; -1: ID, the default),
// and where (0 first, 1 middle, 2 last).
void Page(benchmark::State& state, int aFilter, int aColumn, bool aDesc, int aWhere) {
  TDataStore& store = Store();
  std::vector<std::string> order;
  if (aColumn >= 0) order.push_back(Columns()[static_cast<size_t>(aColumn)] + (aDesc ? " DESC" : ""));
  const int32_t total = store.GetAlarms(ListQuery(Filter(aFilter), order, 0, 1))->Total;
  const int64_t start = aWhere == 0 ? 0 : aWhere == 1 ? total / 2 : std::max<int64_t>(total - 25, 0);
  const TQueryArgs q = ListQuery(Filter(aFilter), order, start, 25);
  TStatements seen;
  for (auto _ : state) {
    // The table changed since the last page (an acknowledgement): nothing a store remembers of it
    // helps.
    state.PauseTiming();
    TUpdateArgs ack;
    ack.Acknowledgements.push_back({1, true});
    store.ExecuteQuery(ack);
    state.ResumeTiming();
    TCounting counting(seen);
    const std::unique_ptr<TPagingResult> page = store.GetAlarms(q);
    if (page->Total != total || page->Records->Count() != std::min<int64_t>(25, total - start))
      state.SkipWithError("page wrong");
  }
  Report(state, seen, "page");
}

// The export of every row (of a filter) in an order into a file as the web handler writes it;
// meanwhile two threads ask for the store every 100 ms as the writer (an alarm's row) and a page
// do, waiting up to 300 s.
void Export(benchmark::State& state, int aFilter, int aColumn, bool aDesc) {
  TDataStore& store = Store();
  std::vector<std::string> order;
  if (aColumn >= 0) order.push_back(Columns()[static_cast<size_t>(aColumn)] + (aDesc ? " DESC" : ""));
  const TQueryArgs q = ListQuery(Filter(aFilter), order, 0, 0);
  std::recursive_timed_mutex owner;
  const std::string out = (qmbench::BenchFolder("store_list_bench_") / "ours.csv").string();
  int64_t peakKb = 0, keptKb = 0, worstRowMs = 0, worstPageMs = 0, bytes = 0, rows = 0;
  TStatements seen;
  for (auto _ : state) {
    ResetPeakMemory();
    const int64_t before = MemoryKb("VmRSS:");
    std::atomic<bool> done{false};
    auto asking = [&](int64_t& aWorstMs, const std::function<void()>& aUse) {
      return std::thread([&, aUse] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        while (!done) {
          const auto asked = Clock::now();
          std::unique_lock<std::recursive_timed_mutex> lock(owner, std::defer_lock);
          if (lock.try_lock_for(std::chrono::seconds(300))) aUse();
          aWorstMs = std::max<int64_t>(
              aWorstMs, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count());
          lock = {};
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
    };
    int64_t t = time(nullptr);
    int probe = 5000;
    std::thread alarms = asking(worstRowMs, [&] {
      TAlarmStartEvent start;
      start.BatteryNo = 2;
      start.StringNo = 1;
      start.ProbeNumber = ++probe;
      start.AlarmType = "LV";
      start.TimeStamp = ++t;
      store.SaveAlarm(&start);
    });
    std::thread pages = asking(worstPageMs, [&] { store.GetAlarms(ListQuery({}, {}, 0, 25)); });
    {
      TCounting counting(seen);
      std::ofstream file(out, std::ios::binary | std::ios::trunc);
      file.write("\xEF\xBB\xBF", 3);
      rows = ExportAlarmsCsv([&] { return TDataStoreAccess(TDataStoreAccess::TLock(owner), &store); }, q, "QM", file);
    }
    peakKb = MemoryKb("VmHWM:") - before;
    keptKb = MemoryKb("VmRSS:") - before;
    done = true;
    alarms.join();
    pages.join();
    bytes = static_cast<int64_t>(fs::file_size(out));
  }
  Report(state, seen, "export");
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["peak_MB"] = static_cast<double>(peakKb) / 1024.0;
  state.counters["kept_MB"] = static_cast<double>(keptKb) / 1024.0;
  state.counters["row_wait_ms"] = static_cast<double>(worstRowMs);
  state.counters["page_wait_ms"] = static_cast<double>(worstPageMs);
  state.counters["us/row"] = benchmark::Counter(static_cast<double>(rows) * 1e-6,
                                                benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

std::unique_ptr<TAlarmStartEvent> AlarmStart(int32_t aBattery, int32_t aProbe, const char* aType, int64_t aStamp) {
  auto start = std::make_unique<TAlarmStartEvent>();
  start->BatteryNo = aBattery;
  start->StringNo = 1;
  start->ProbeNumber = aProbe;
  start->AlarmType = aType;
  start->TimeStamp = aStamp;
  return start;
}

// The first end after the start's close of the active rows (aAck 0), or an end after an
// acknowledgement (aAck 1): the end alone is timed.
void BM_End(benchmark::State& state) {
  TDataStore& store = Store();
  int probe = 1000;
  int64_t t = time(nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    if (!state.range(0)) store.CloseActivealarms(esEndedBySystem);
    store.SaveAlarm(&*AlarmStart(1, ++probe, "HV", ++t));
    if (state.range(0)) {
      TUpdateArgs ack;
      ack.Acknowledgements.push_back({store.GetAlarmCount(), true});
      store.ExecuteQuery(ack);
    }
    auto end = std::make_unique<TAlarmEndEvent>();
    end->BatteryNo = 1;
    end->StringNo = 1;
    end->ProbeNumber = probe;
    end->AlarmType = "HV";
    end->TimeStamp = ++t;
    state.ResumeTiming();
    store.SaveAlarm(end.get());
  }
}

// The peer: the sqlite3 shell writes the same stored columns of every row as CSV into a file, in
// ID order (aSorted 0) or sorted by end time (1; in byte order, as the shell knows no collation of
// the program's).
void BM_Export_Sqlite3Shell(benchmark::State& state) {
  const std::string out = (qmbench::BenchFolder("store_list_bench_") / "shell.csv").string();
  const std::string command = "sqlite3 -csv -header '" + File() +
                              "' 'SELECT ID, StartTime, EndTime, AlarmType, BatteryName, StringName, DisplayName, Value, "
                              "Acknowledged, EndStyle FROM AlarmRecord" +
                              std::string(state.range(0) ? " ORDER BY EndTime COLLATE BINARY, ID" : "") + "' > '" +
                              out + "'";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("sqlite3 failed");
  state.counters["us/row"] = benchmark::Counter(static_cast<double>(Rows()) * 1e-6,
                                                benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
  state.counters["MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
}

// Every case, each a benchmark of its own so that --benchmark_filter picks them.
void RegisterAll() {
  benchmark::RegisterBenchmark("BM_Open", BM_Open)->ArgName("again")->Arg(0)->Arg(1)->Iterations(1)
      ->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Count", BM_Count)->Iterations(3)->Unit(benchmark::kMillisecond);
  static const char* const kWhere[] = {"first", "middle", "last"};
  // Unfiltered, in every order either way; filtered, in ID order and by start time either way.
  for (int column = -1; column < static_cast<int>(Columns().size()); ++column)
    for (const bool desc : {false, true}) {
      if (column < 0 && desc) continue;
      const std::string order = column < 0 ? "default" : Columns()[static_cast<size_t>(column)] + (desc ? "_DESC" : "");
      for (int where = 0; where < 3; ++where)
        benchmark::RegisterBenchmark(("BM_Page/all/" + order + "/" + kWhere[where]).c_str(),
                                     [=](benchmark::State& s) { Page(s, 0, column, desc, where); })
            ->Iterations(3)->Unit(benchmark::kMillisecond);
    }
  for (int filter = 1; filter < 4; ++filter)
    for (const int column : {0, 3, 7})  // ID, StartTime, Value
      for (const bool desc : {false, true})
        for (int where = 0; where < 3; ++where)
          benchmark::RegisterBenchmark((std::string("BM_Page/") + kFilterNames[filter] + "/" +
                                        Columns()[static_cast<size_t>(column)] + (desc ? "_DESC" : "") + "/" +
                                        kWhere[where])
                                           .c_str(),
                                       [=](benchmark::State& s) { Page(s, filter, column, desc, where); })
              ->Iterations(3)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_End", BM_End)->ArgName("after_ack")->Arg(0)->Arg(1)->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  for (int column = 0; column < static_cast<int>(Columns().size()); ++column)
    for (const bool desc : {false, true})
      benchmark::RegisterBenchmark(("BM_Export/all/" + Columns()[static_cast<size_t>(column)] + (desc ? "_DESC" : "")).c_str(),
                                   [=](benchmark::State& s) { Export(s, 0, column, desc); })
          ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  for (int filter = 1; filter < 4; ++filter)
    for (const int column : {0, 3})
      benchmark::RegisterBenchmark((std::string("BM_Export/") + kFilterNames[filter] + "/" +
                                    Columns()[static_cast<size_t>(column)]).c_str(),
                                   [=](benchmark::State& s) { Export(s, filter, column, false); })
          ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Export_Sqlite3Shell", BM_Export_Sqlite3Shell)->ArgName("by_end")->Arg(0)->Arg(1)
      ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
