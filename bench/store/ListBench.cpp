// The alarm list on ten years of rows: a generated database of 10^6 alarm rows in the store's own
// layout (QM_BENCH_ALARM_ROWS=5000000 for five million), written as the older layout had it (no
// index but the key) and then opened by TDataStore, which adds what it adds once (timed: "open").
// Timed on it, each through the store as the web handlers call it: the count, the first, middle and
// last page of 25, a page filtered by type and by the last 30 days, the first and a middle page
// sorted by start time (newest first), the first end after the start's close of the active rows and
// an end after an acknowledgement; the CSV export of every row into a file, with the growth of the
// process's memory at its peak, and meanwhile, from two other threads, the waits of an alarm's row and
// of a page for the store. The sqlite3 shell exports the same stored columns of every row as CSV
// into a file beside it, in the same run.

#include <benchmark/benchmark.h>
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
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "bench/BenchFolder.h"
#include "store/uDatastore.h"

// The store that reads its list in chunks (this branch) or the one that reads a page whole.
#if __has_include("store/uConnectionLock.h")
#define QM_BENCH_CHUNKED 1
#endif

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
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

const std::string& File() {
  static const std::string file = [] {
    const std::string f = (qmbench::BenchFolder("store_list_bench_") / "quellmark.db3").string();
    sqlite3* db = nullptr;
    if (sqlite3_open(f.c_str(), &db) != SQLITE_OK) std::abort();
    // The tables name the program's collations, which only its connections register: stand-ins
    // for the CREATE statements (the rows written here compare nothing).
    auto bytes = [](void*, int n1, const void* a, int n2, const void* b) {
      const int c = std::memcmp(a, b, static_cast<size_t>(std::min(n1, n2)));
      return c ? c : n1 - n2;
    };
    sqlite3_create_collation(db, "SYSTEMNOCASE", SQLITE_UTF8, nullptr, bytes);
    sqlite3_create_collation(db, "ISO8601", SQLITE_UTF8, nullptr, bytes);
    // The tables as the older layout wrote them, filled as ten years of a large site fill them.
    const int made = sqlite3_exec(db,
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
                 "CREATE INDEX IndexEventRecordCycle ON EventRecord(Cycle);",
                 nullptr, nullptr, nullptr);
    if (made != SQLITE_OK) {
      std::fprintf(stderr, "cannot make %s: %s\n", f.c_str(), sqlite3_errmsg(db));
      std::abort();
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO AlarmRecord (BatteryNo,BatteryName,StartTime,EndTime,AlarmType,StringName,Value,"
                       "DisplayName,Acknowledged,StringNo,EndStyle,DisplayNo,LowLimit,HighLimit,BlkFr,BlkTo) VALUES "
                       "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)",
                       -1, &st, nullptr);
    static const char* const kTypes[] = {"HV", "LV", "HZ", "LZ", "HT", "LT", "HC", "LC",
                                         "TRC", "TRS", "TRD", "CHT", "CLT", "SHV", "SLV"};
    std::mt19937 random(7);
    const int64_t rows = Rows();
    // Ten years up to a day before now.
    const int64_t end = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count() - 86400;
    const int64_t span = 10 * 365 * 86400LL;
    char start[32], stop[32];
    auto iso = [](int64_t s, char* out) {
      const time_t t = s;
      tm u{};
      gmtime_r(&t, &u);
      std::strftime(out, 32, "%Y-%m-%dT%H:%M:%S", &u);
    };
    for (int64_t i = 0; i < rows; ++i) {
      const int64_t t = end - span + span * i / rows;
      const bool active = i >= rows - 20;  // a handful still active, the newest
      iso(t, start);
      iso(t + 60 + random() % 3600, stop);
      const int battery = 1 + static_cast<int>(random() % 4), string = 1 + static_cast<int>(random() % 2);
      const int probe = 1 + static_cast<int>(random() % 240);
      const std::string name = "Battery " + std::to_string(battery), cell = "Cell " + std::to_string(probe);
      sqlite3_bind_int(st, 1, battery);
      sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, start, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 4, active ? "" : stop, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 5, kTypes[random() % 15], -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 6, string == 1 ? "String A" : "String B", -1, SQLITE_STATIC);
      sqlite3_bind_double(st, 7, 2.2 + static_cast<double>(random() % 1000) / 1000.0);
      sqlite3_bind_text(st, 8, cell.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 9, static_cast<int>(random() % 2));
      sqlite3_bind_int(st, 10, string);
      sqlite3_bind_int(st, 11, active ? 1 : 2);
      sqlite3_bind_int(st, 12, probe);
      sqlite3_bind_double(st, 13, 2.0);
      sqlite3_bind_double(st, 14, 2.4);
      sqlite3_bind_int(st, 15, probe);
      sqlite3_bind_int(st, 16, probe);
      if (sqlite3_step(st) != SQLITE_DONE) std::abort();
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return f;
  }();
  return file;
}

// The store the benchmarks share, opened once (the first open of the older file is timed apart).
TDataStore& Store() {
  static TDataStore* store = [] {
    auto* s = new TDataStore(File());
    // What the statements cost, not the disk's flushes (alike for every build).
    static_cast<kor::TSQLRestServerDB*>(s->Database())->DB()->SetSynchronous(kor::smOff);
    return s;
  }();
  return *store;
}

TQueryArgs Query(const std::string& aWhere, std::vector<std::string> aArgs, const std::string& aOrder, int64_t aStart,
                 int64_t aLimit) {
  TQueryArgs q;
  q.WhereSQL = aWhere;
  for (const std::string& a : aArgs) q.Args.Add(a);
  q.OrderBySQL = aOrder;
  if (aLimit != 0 || aStart != 0)
    q.LimitSQL = "LIMIT " + std::to_string(aLimit != 0 ? aLimit : -1) + (aStart ? " OFFSET " + std::to_string(aStart) : "");
  return q;
}

// "yyyy-mm-dd 00:00:00" of 30 days ago (UTC), as the filter parser binds a local day in UTC.
std::string ThirtyDaysAgo() {
  const time_t t = time(nullptr) - 30 * 86400;
  tm u{};
  gmtime_r(&t, &u);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d 00:00:00", &u);
  return text;
}

// The start: the store opened and the rows left active closed. aAgain 0: the first opening of the
// older file (which takes what the store adds once), 1: a later one.
void BM_Open(benchmark::State& state) {
  for (auto _ : state) {
    const std::string& file = File();
    const auto began = Clock::now();
    TDataStore store(file);
    // What the start does to the rows left active.
    store.CloseActivealarms(esEndedBySystem);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
#ifdef QM_BENCH_CHUNKED
    if (!store.OpeningNews().empty()) std::fprintf(stderr, "%s\n", store.OpeningNews().c_str());
#endif
  }
}

void BM_Count(benchmark::State& state) {
  TDataStore& store = Store();
  int32_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = store.GetAlarmCount());
  if (n != Rows()) state.SkipWithError("count wrong");
}

// aWhich: 0 first page, 1 middle, 2 last; 3 type HV last page, 4 the last 30 days' first page,
// 5 their last page, 6 newest first by start time, 7 a middle page by start time.
void BM_Page(benchmark::State& state) {
  TDataStore& store = Store();
  const int64_t rows = Rows();
  const int which = static_cast<int>(state.range(0));
  TQueryArgs q;
  const std::string since = ThirtyDaysAgo();
  const int32_t hv = which == 3 ? store.GetAlarms(Query(" (AlarmType = ?)", {"HV"}, "", 0, 1))->Total : 0;
  const int32_t recent = which == 5 ? store.GetAlarms(Query(" (StartTime > ?)", {since}, "", 0, 1))->Total : 0;
  switch (which) {
    case 0: q = Query("1=1", {}, "", 0, 25); break;
    case 1: q = Query("1=1", {}, "", rows / 2, 25); break;
    case 2: q = Query("1=1", {}, "", rows - 25, 25); break;
    case 3: q = Query(" (AlarmType = ?)", {"HV"}, "", hv - 25, 25); break;
    case 4: q = Query(" (StartTime > ?)", {since}, "", 0, 25); break;
    case 5: q = Query(" (StartTime > ?)", {since}, "", recent - 25, 25); break;
    case 6: q = Query("1=1", {}, "ORDER BY StartTime DESC", 0, 25); break;
    default: q = Query("1=1", {}, "ORDER BY StartTime DESC", rows / 2, 25); break;
  }
  for (auto _ : state) {
    const std::unique_ptr<TPagingResult> page = store.GetAlarms(q);
    if (page->Records->Count() != 25) state.SkipWithError("page short");
  }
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
      ack.SQL.Add("UPDATE AlarmRecord SET Acknowledged = 1 WHERE ID = " + std::to_string(store.GetAlarmCount()));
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

// The export of every row into a file as the web handler writes it; meanwhile two threads ask
// for the store every 100 ms as the writer (an alarm's row) and a page do, waiting up to 60 s.
void BM_Export_Ours(benchmark::State& state) {
  TDataStore& store = Store();
  std::recursive_timed_mutex owner;
  const std::string out = (qmbench::BenchFolder("store_list_bench_") / "ours.csv").string();
  int64_t peakKb = 0, keptKb = 0, worstRowMs = 0, worstPageMs = 0, bytes = 0;
  for (auto _ : state) {
    const int64_t before = MemoryKb("VmRSS:");
    ResetPeakMemory();
    std::atomic<bool> done{false};
    // Meanwhile the writer (an alarm's row) and a page each ask for the store every 100 ms.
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
    std::thread rows = asking(worstRowMs, [&] { store.SaveAlarm(&*AlarmStart(2, ++probe, "LV", ++t)); });
    std::thread pages = asking(worstPageMs, [&] { store.GetAlarms(Query("1=1", {}, "", 0, 25)); });
    {
      std::ofstream file(out, std::ios::binary | std::ios::trunc);
      file.write("\xEF\xBB\xBF", 3);
#ifdef QM_BENCH_CHUNKED
      ExportAlarmsCsv([&] { return TDataStoreAccess(TDataStoreAccess::TLock(owner), &store); }, TQueryArgs(), "QM",
                      file);
#else
      // The handler held the store for the whole request, and the text whole.
      std::unique_lock<std::recursive_timed_mutex> lock(owner);
      const std::string text = AlarmsToCsv(*store.GetAlarms(TQueryArgs()), "QM");
      file.write(text.data(), static_cast<std::streamsize>(text.size()));
#endif
    }
    peakKb = MemoryKb("VmHWM:") - before;
    keptKb = MemoryKb("VmRSS:") - before;
    done = true;
    rows.join();
    pages.join();
    bytes = static_cast<int64_t>(fs::file_size(out));
  }
  state.counters["peak_MB"] = static_cast<double>(peakKb) / 1024.0;
  state.counters["kept_MB"] = static_cast<double>(keptKb) / 1024.0;
  state.counters["row_wait_ms"] = static_cast<double>(worstRowMs);
  state.counters["page_wait_ms"] = static_cast<double>(worstPageMs);
  state.counters["us/row"] = benchmark::Counter(static_cast<double>(Rows()) * 1e-6,
                                                benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

// The peer: the sqlite3 shell writes the same stored columns of every row as CSV into a file.
void BM_Export_Sqlite3Shell(benchmark::State& state) {
  const std::string out = (qmbench::BenchFolder("store_list_bench_") / "shell.csv").string();
  const std::string command = "sqlite3 -csv -header '" + File() +
                              "' 'SELECT ID, StartTime, EndTime, AlarmType, BatteryName, StringName, DisplayName, Value, "
                              "Acknowledged, EndStyle FROM AlarmRecord' > '" + out + "'";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("sqlite3 failed");
  state.counters["us/row"] = benchmark::Counter(static_cast<double>(Rows()) * 1e-6,
                                                benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
  state.counters["MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
}

}  // namespace

BENCHMARK(BM_Open)->ArgName("again")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Count)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Page)->ArgName("page")->DenseRange(0, 7)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_End)->ArgName("after_ack")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Export_Ours)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Export_Sqlite3Shell)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
