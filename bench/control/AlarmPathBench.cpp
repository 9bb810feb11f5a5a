// The alarm path: a cell reading that crosses its high voltage limit, from the model's setter (under
// the model's write lock, as the scan thread calls it, which hands the row to the store's writer) to
// the AlarmRecord row that the writer's thread committed in "quellmark.db3", and back below the
// limit to the row's update. 10,000 alternating starts and ends
// give p50 and p99; beside them the same INSERT and UPDATE on the raw SQLite C API, on a file in the
// same folder with the journal mode and synchronous setting that the store's connection reports and
// the store's own schema (the file made by TDataStore: the table's AUTOINCREMENT key, whose
// sqlite_sequence page each start writes too, the list's indexes and the counts' triggers, which
// every program that writes the table keeps), once as a run of its own and once event by event
// beside the alarm path, and once more with the raw writes behind the same hand-over to a thread and
// back (BesideThreadedRaw): so the ratios measure what the program adds to the same work. The raw
// run of its own is also made on a table with its key alone (schema 0), which gives what the
// schema itself costs. Beside the wall times, what the machine's load moves less: the
// processor time (user and system, all threads) and the voluntary switches of thread (each a wait:
// for the disk's sync, or a hand-off between threads) per event, for each side.
// Goal: p99 of the alarm path under 5 ms, and at most 1.05 times the raw writes.
//
// QM_ALARM_EVENTS sets the number of events (10,000 by default); the files go to TMPDIR (/tmp by
// default), so a run on a memory file system shows what the path costs above the disk's syncs.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <string>
#include <vector>

#include "control/QMControl_type.h"
#include "core/base/dmLanguage.h"
#include "core/files/QMDataGrid.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "store/uDatastore.h"

namespace {

int Events() {
  static const int events = [] {
    const char* text = std::getenv("QM_ALARM_EVENTS");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : 10000;
  }();
  return events;
}
const char* kHeader =
    "PC,PT,CU,DCM,CH,TY,CT,TP,VF,VT,ZI,HY,Battlbl,Strlbl,Celllbl,Bat No,Str No,Blk Fr,Blk To,Ver,HV,LV,HZ,LZ,HT,LT,HC,LC,SP1";

struct Figures {
  double p50 = 0, p99 = 0;
};

Figures Percentiles(std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// Processor time and voluntary switches of the whole process, summed over the spans a side ran.
struct Usage {
  double cpuUs = 0;
  int64_t switches = 0;
  static rusage Now() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return r;
  }
  void Add(const rusage& aFrom, const rusage& aTo) {
    auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    cpuUs += us(aTo.ru_utime) - us(aFrom.ru_utime) + us(aTo.ru_stime) - us(aFrom.ru_stime);
    switches += aTo.ru_nvcsw - aFrom.ru_nvcsw;
  }
};

struct Home {
  std::filesystem::path dir;
  Home() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-alarmbench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    ::setenv("QUELLMARK_HOME", dir.c_str(), 1);
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The store's journal mode and synchronous setting, read from its own connection.
struct StoreSettings {
  std::string journal = "delete";
  int synchronous = 2;
  bool known = false;
};
StoreSettings gStore;

// One battery of one cell over the store, in a program folder of its own.
struct AlarmModel {
  Home home;
  std::unique_ptr<TQMControl> control;
  AlarmModel() {
    TdmLang::CreateInstance();
    std::ofstream(home.dir / "batconfig.cfg") << kHeader << "\r\n"
                                              << "1,2,1,0,,C,,,,,,,,,,,,,,02.20,,,,,,,,,\r\n"
                                              << "1,2,1,1,1,Z,,,,,,ZV,Battery 1,String 1,1,1,1,1,,02.03,13.800,12.000,5.000,,,,,,\r\n";
    control = std::make_unique<TQMControl>(nullptr);
    control->Grid().LoadFromFile(control->full_config_filename(), false);
    if (!control->BuildBatteriesFromGrid(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
      control.reset();
      return;
    }
    auto* db = static_cast<kor::TSQLRestServerDB*>(control->DataStore()->Database())->DB();
    gStore = {db->WALMode() ? "wal" : "delete", static_cast<int>(db->Synchronous()), true};
  }
  ~AlarmModel() {
    control.reset();
    TdmLang::DestroyInstance();
  }
};

// The settings, from a model built for the purpose when the alarm path has not run before: each
// benchmark runs alone or in any order.
const StoreSettings& Settings() {
  if (!gStore.known) {
    AlarmModel model;
  }
  return gStore;
}

void BM_AlarmPathSetterToRow(benchmark::State& state) {
  AlarmModel model;
  if (!model.control) {
    state.SkipWithError("the model was not built");
    return;
  }
  TQMControl* control = model.control.get();
  TCell_panel* cell = control->System().GetCellByID(0, 0, 0);
  std::vector<double> ms;
  ms.reserve(Events());
  Usage usage;
  for (auto _ : state) {
    const rusage from = Usage::Now();
    for (int i = 0; i < Events(); ++i) {
      const double volts = i % 2 == 0 ? 14.2 : 12.8;
      const auto t0 = std::chrono::steady_clock::now();
      {
        TModelWriteGuard g;
        cell->SetVoltage(volts, 1, 0);
      }
      // Until the row is committed.
      control->FlushStore();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    usage.Add(from, Usage::Now());
  }
  const Figures f = Percentiles(ms);
  state.counters["p50_ms"] = f.p50;
  state.counters["p99_ms"] = f.p99;
  state.counters["cpu_us"] = usage.cpuUs / Events();
  state.counters["vcsw"] = static_cast<double>(usage.switches) / Events();
  state.counters["synchronous"] = gStore.synchronous;
}
BENCHMARK(BM_AlarmPathSetterToRow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The same rows on the raw SQLite C API: the INSERT of a start and the UPDATE by ID of an end, each
// a prepared statement with its values bound.
struct RawAlarmTable {
  Home home;
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* update = nullptr;
  sqlite3_int64 id = 0;
  int64_t failures = 0;

  // aStoreSchema: the file as the store makes it; else the table with its key alone.
  RawAlarmTable(const StoreSettings& aSettings, bool aStoreSchema) {
    const std::string file = (home.dir / "raw.db3").string();
    if (aStoreSchema) TDataStore schema(file);
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db, ("PRAGMA journal_mode=" + aSettings.journal + ";").c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, ("PRAGMA synchronous=" + std::to_string(aSettings.synchronous) + ";").c_str(), nullptr,
                 nullptr, nullptr);
    if (!aStoreSchema)
      sqlite3_exec(db,
                   "CREATE TABLE AlarmRecord(ID INTEGER PRIMARY KEY AUTOINCREMENT, BatteryNo INTEGER, BatteryName TEXT, "
                   "StartTime TEXT, EndTime TEXT, AlarmType TEXT, StringName TEXT, Value FLOAT, DisplayName TEXT, "
                   "Acknowledged INTEGER, StringNo INTEGER, EndStyle INTEGER, DisplayNo INTEGER, LowLimit FLOAT, "
                   "HighLimit FLOAT, BlkFr INTEGER, BlkTo INTEGER);",
                   nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO AlarmRecord(BatteryNo,BatteryName,StartTime,EndTime,AlarmType,StringName,Value,"
                       "DisplayName,Acknowledged,StringNo,EndStyle,DisplayNo,LowLimit,HighLimit,BlkFr,BlkTo) "
                       "VALUES(1,'Battery 1',?,'','HV','String 1',?,'1',0,1,1,1,12.0,13.8,1,0);",
                       -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "UPDATE AlarmRecord SET EndStyle=2, EndTime=? WHERE ID=?;", -1, &update, nullptr);
  }
  ~RawAlarmTable() {
    sqlite3_finalize(insert);
    sqlite3_finalize(update);
    sqlite3_close(db);
  }
  // Event i: a start when i is even, the end of the last start when odd.
  void Event(int i) {
    if (i % 2 == 0) {
      sqlite3_bind_text(insert, 1, "2026-12-12T10:00:00", -1, SQLITE_STATIC);
      sqlite3_bind_double(insert, 2, 14.2);
      failures += sqlite3_step(insert) != SQLITE_DONE;
      sqlite3_reset(insert);
      id = sqlite3_last_insert_rowid(db);
    } else {
      sqlite3_bind_text(update, 1, "2026-12-12T10:00:01", -1, SQLITE_STATIC);
      sqlite3_bind_int64(update, 2, id);
      failures += sqlite3_step(update) != SQLITE_DONE;
      sqlite3_reset(update);
    }
  }
};

void BM_RawSqliteInsertAndUpdate(benchmark::State& state) {
  const StoreSettings& settings = Settings();
  if (!settings.known) {
    state.SkipWithError("the store's settings could not be read");
    return;
  }
  RawAlarmTable raw(settings, state.range(0) != 0);
  std::vector<double> ms;
  ms.reserve(Events());
  Usage usage;
  for (auto _ : state) {
    const rusage from = Usage::Now();
    for (int i = 0; i < Events(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      raw.Event(i);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    usage.Add(from, Usage::Now());
  }
  if (raw.failures) state.SkipWithError("a statement failed");
  const Figures f = Percentiles(ms);
  state.counters["p50_ms"] = f.p50;
  state.counters["p99_ms"] = f.p99;
  state.counters["cpu_us"] = usage.cpuUs / Events();
  state.counters["vcsw"] = static_cast<double>(usage.switches) / Events();
  state.counters["synchronous"] = settings.synchronous;
}
BENCHMARK(BM_RawSqliteInsertAndUpdate)->ArgName("schema")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(1);

// Both sides event by event in one loop: the disk's flush time drifts over the minutes a side takes
// on a busy machine, and a side that runs later would meet another disk. The ratios are of the
// percentiles of each side.
// aThreaded: the raw writes are made on a thread of their own, handed over and waited for as the
// store's writer's are (a wake-up each way, here through std::condition_variable): what any design
// pays in which the thread that raises the alarm never waits for the database, beside what is ours.
void AlarmPathBesideRaw(benchmark::State& state, bool aThreaded) {
  const StoreSettings& settings = Settings();
  if (!settings.known) {
    state.SkipWithError("the store's settings could not be read");
    return;
  }
  RawAlarmTable raw(settings, true);
  // Built last, so that the program folder is the model's.
  AlarmModel model;
  if (!model.control) {
    state.SkipWithError("the model was not built");
    return;
  }
  TCell_panel* cell = model.control->System().GetCellByID(0, 0, 0);
  std::vector<double> ours, theirs;
  ours.reserve(Events());
  theirs.reserve(Events());
  Usage ourUsage, rawUsage;
  // One event of each side: its wall time and its share of the process's processor time and switches.
  auto ourEvent = [&](int i) {
    const rusage u0 = Usage::Now();
    const auto t0 = std::chrono::steady_clock::now();
    {
      TModelWriteGuard g;
      cell->SetVoltage(i % 2 == 0 ? 14.2 : 12.8, 1, 0);
    }
    model.control->FlushStore();
    const auto t1 = std::chrono::steady_clock::now();
    ourUsage.Add(u0, Usage::Now());
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  };
  // The raw side's thread, when it has one: it writes event `want` and says it did.
  std::mutex m;
  std::condition_variable work, done;
  int want = -1, did = -1;
  bool stop = false;
  std::thread worker;
  if (aThreaded)
    worker = std::thread([&] {
      std::unique_lock g(m);
      for (;;) {
        work.wait(g, [&] { return stop || want != did; });
        if (stop) return;
        const int i = want;
        g.unlock();
        raw.Event(i);
        g.lock();
        did = i;
        g.unlock();
        done.notify_all();
        g.lock();
      }
    });
  auto rawEvent = [&](int i) {
    const rusage u0 = Usage::Now();
    const auto t0 = std::chrono::steady_clock::now();
    if (aThreaded) {
      {
        std::lock_guard g(m);
        want = i;
      }
      work.notify_one();
      std::unique_lock g(m);
      done.wait_for(g, std::chrono::seconds(60), [&] { return did == i; });
    } else {
      raw.Event(i);
    }
    const auto t1 = std::chrono::steady_clock::now();
    rawUsage.Add(u0, Usage::Now());
    theirs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  };
  for (auto _ : state) {
    for (int i = 0; i < Events(); ++i) {
      // The side that goes first changes every start-and-end pair: each side's commit then follows
      // the other's as often as its own (the file system's journal commits what the one before
      // left), and starts and ends are each timed in both places.
      if ((i / 2) % 2 == 0) {
        ourEvent(i);
        rawEvent(i);
      } else {
        rawEvent(i);
        ourEvent(i);
      }
    }
  }
  if (aThreaded) {
    {
      std::lock_guard g(m);
      stop = true;
    }
    work.notify_one();
    worker.join();
  }
  if (raw.failures) state.SkipWithError("a statement failed");
  const double ourMean = std::accumulate(ours.begin(), ours.end(), 0.0) / static_cast<double>(ours.size());
  const double rawMean = std::accumulate(theirs.begin(), theirs.end(), 0.0) / static_cast<double>(theirs.size());
  const Figures o = Percentiles(ours), r = Percentiles(theirs);
  state.counters["p50_ms"] = o.p50;
  state.counters["p99_ms"] = o.p99;
  state.counters["raw_p50_ms"] = r.p50;
  state.counters["raw_p99_ms"] = r.p99;
  state.counters["p50_ratio"] = o.p50 / r.p50;
  state.counters["p99_ratio"] = o.p99 / r.p99;
  state.counters["mean_ratio"] = ourMean / rawMean;
  state.counters["cpu_us"] = ourUsage.cpuUs / Events();
  state.counters["raw_cpu_us"] = rawUsage.cpuUs / Events();
  state.counters["vcsw"] = static_cast<double>(ourUsage.switches) / Events();
  state.counters["raw_vcsw"] = static_cast<double>(rawUsage.switches) / Events();
}
void BM_AlarmPathBesideRaw(benchmark::State& state) { AlarmPathBesideRaw(state, false); }
BENCHMARK(BM_AlarmPathBesideRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
void BM_AlarmPathBesideThreadedRaw(benchmark::State& state) { AlarmPathBesideRaw(state, true); }
BENCHMARK(BM_AlarmPathBesideThreadedRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
