// The alarm list over many rows: pages, counts and the export are the rows of the whole query
// (against the query run without indexes), every list statement is a search of an index (the
// engine's own plan, its counters), an end after an acknowledgement and the first end after a
// start read no table, and a file of the older layout takes its indexes once and stays writable by
// the sqlite3 tool.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "store/tests/StoreTestSupport.h"
#include "store/uDatastore.h"

namespace {

using namespace storetest;

sqlite3* ServerHandle(TDataStore& aStore) {
  return static_cast<kor::TSQLRestServerDB*>(aStore.Database())->DB()->DB();
}

// n alarm rows in the store's own layout, written by another program in one transaction: start
// times a few minutes apart over years (some at midnight UTC, stored as the date alone; several in
// one second), type codes in two letter cases, mostly ended, some acknowledged, labels that need
// quotes in a CSV.
void AddRows(const std::string& aFile, int aRows, uint32_t aSeed, int aTypes = 6, int aMinutes = 600,
             int aActiveEvery = 20) {
  static const char* const kTypes[] = {"HV", "hv", "LV", "HT", "TRS", "CHT", "LZ", "HZ", "LT", "HC"};
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(aFile.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO AlarmRecord (BatteryNo,BatteryName,StartTime,EndTime,AlarmType,StringName,"
                               "Value,DisplayName,Acknowledged,StringNo,EndStyle,DisplayNo,LowLimit,HighLimit,BlkFr,"
                               "BlkTo) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)",
                               -1, &st, nullptr),
            SQLITE_OK);
  std::mt19937 random(aSeed);
  int64_t t = 1451606400;  // 2016-01-01
  char text[32];
  auto iso = [&](int64_t s) {
    const time_t tt = s;
    tm u{};
    gmtime_r(&tt, &u);
    if (u.tm_hour == 0 && u.tm_min == 0 && u.tm_sec == 0) std::strftime(text, sizeof text, "%Y-%m-%d", &u);
    else std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &u);
    return std::string(text);
  };
  for (int i = 0; i < aRows; ++i) {
    // Ties in one second, steps of minutes to days, and now and then a midnight.
    if (random() % 3 != 0) t += 60 * (1 + random() % aMinutes);
    if (random() % 50 == 0) t = (t / 86400 + 1) * 86400;
    const int battery = 1 + static_cast<int>(random() % 4);
    const bool active = random() % aActiveEvery == 0;
    const std::string name = battery == 3 ? "Bank \"3\", east" : "Bank " + std::to_string(battery);
    const std::string start = iso(t), end = active ? std::string() : iso(t + 30 + random() % 3000);
    const int probe = static_cast<int>(random() % 240);
    sqlite3_bind_int(st, 1, battery);
    sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, start.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, end.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, kTypes[random() % aTypes], -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 6, "S1", -1, SQLITE_STATIC);
    sqlite3_bind_double(st, 7, static_cast<double>(random() % 100000) / 997.0);
    const std::string cell = "C " + std::to_string(probe);
    sqlite3_bind_text(st, 8, cell.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 9, static_cast<int>(random() % 2));
    sqlite3_bind_int(st, 10, 1);
    sqlite3_bind_int(st, 11, active ? 1 : 2);
    sqlite3_bind_int(st, 12, probe);
    sqlite3_bind_double(st, 13, 1.9);
    sqlite3_bind_double(st, 14, 2.3);
    sqlite3_bind_int(st, 15, probe);
    sqlite3_bind_int(st, 16, probe);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TQueryArgs Query(const std::string& aWhere, std::vector<std::string> aArgs, const std::string& aOrder,
                 int64_t aStart = 0, int64_t aLimit = 0) {
  TQueryArgs q;
  q.WhereSQL = aWhere;
  for (const std::string& a : aArgs) q.Args.Add(a);
  q.OrderBySQL = aOrder;
  if (aLimit != 0 || aStart != 0)
    q.LimitSQL = "LIMIT " + std::to_string(aLimit != 0 ? aLimit : -1) + (aStart ? " OFFSET " + std::to_string(aStart) : "");
  return q;
}

// The query as it was run before the indexes: its WHERE text and values as the filter parser gives
// them, in the columns' own collations, without any index, ties in the ID order of the sort's
// direction; all its IDs.
std::vector<int32_t> Reference(TDataStore& aStore, const TQueryArgs& aQuery) {
  std::string order = aQuery.OrderBySQL.empty() ? std::string("ORDER BY ID") : aQuery.OrderBySQL;
  if (order != "ORDER BY ID" && order != "ORDER BY ID DESC") order += order.ends_with("DESC") ? ",ID DESC" : ",ID";
  sqlite3* h = ServerHandle(aStore);
  sqlite3_stmt* st = nullptr;
  const std::string sql = "SELECT ID FROM AlarmRecord NOT INDEXED WHERE " + aQuery.WhereSQL + " " + order;
  EXPECT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(h);
  for (int32_t i = 0; i < aQuery.Args.Count(); ++i)
    sqlite3_bind_text(st, i + 1, aQuery.Args.Get(i).c_str(), -1, SQLITE_TRANSIENT);
  std::vector<int32_t> ids;
  while (sqlite3_step(st) == SQLITE_ROW) ids.push_back(sqlite3_column_int(st, 0));
  sqlite3_finalize(st);
  return ids;
}

int32_t IdAt(const TPagingResult& aPage, int32_t aIndex) {
  return static_cast<const TAlarmRecord*>(aPage.Records->Items(aIndex))->ID();
}

struct TNamedQuery {
  const char* what;
  TQueryArgs query;
};

// The queries of the web list: no filter in ID and in start-time order either way, a type (in
// another letter case than most rows), times after an instant, one local day, an active state, a
// text match with a sort on two columns in two directions.
std::vector<TNamedQuery> ListQueries() {
  return {
      {"all by ID", Query("1=1", {}, "")},
      {"all by ID, newest first", Query("1=1", {}, "ORDER BY ID DESC")},
      {"all by start, newest first", Query("1=1", {}, "ORDER BY StartTime DESC")},
      {"all by start", Query("1=1", {}, "ORDER BY StartTime")},
      {"type hv", Query(" (AlarmType = ?)", {"hv"}, "")},
      {"type HT, by start newest first", Query(" (AlarmType = ?)", {"HT"}, "ORDER BY StartTime DESC")},
      {"type with none", Query(" (AlarmType = ?)", {"XX"}, "")},
      {"after an instant", Query(" (StartTime > ?)", {"2016-06-30 21:59:59"}, "")},
      {"after a midnight", Query(" (StartTime > ?)", {"2016-10-01 00:00:00"}, "ORDER BY StartTime DESC")},
      {"before an instant", Query(" (StartTime < ?)", {"2016-02-01 10:00:00"}, "ORDER BY ID DESC")},
      {"one day", Query(" ((StartTime >= ?) AND (StartTime <= ?)) ", {"2016-03-04 23:00:00", "2016-03-05 22:59:59"}, "")},
      {"type and time", Query(" (AlarmType = ?) AND  (StartTime > ?)", {"lv", "2016-05-01 00:00:00"}, "")},
      {"active", Query(" (EndStyle = ?)", {"1"}, "ORDER BY StartTime DESC")},
      {"name match, two sorts", Query(" (BatteryName LIKE ?)", {"%3%"}, "ORDER BY BatteryNo DESC,StartTime")},
      {"mixed sort", Query("1=1", {}, "ORDER BY Acknowledged,StartTime DESC")},
  };
}

TEST(AlarmList, PagesCountsAndExportsAreTheRowsOfTheWholeQuery) {
  ScopedTZ tz("UTC");
  qmtest::TempDir dir;
  const std::string file = (dir / "quellmark.db3").string();
  { TDataStore schema(file); }
  AddRows(file, 2600, 11);
  TDataStore store(file);
  ASSERT_TRUE(store.AlarmIndexesReady());
  EXPECT_EQ(store.GetAlarmCount(), 2600);
  for (const TNamedQuery& n : ListQueries()) {
    SCOPED_TRACE(n.what);
    const std::vector<int32_t> all = Reference(store, n.query);
    const int64_t total = static_cast<int64_t>(all.size());
    if (std::string(n.what) != "type with none") {
      EXPECT_GT(total, 5);
    }
    for (int64_t start : {int64_t(0), int64_t(7), total / 2, total - 25, total - 3, total + 5}) {
      for (int64_t limit : {int64_t(25), int64_t(0)}) {
        if (start < 0) continue;
        SCOPED_TRACE("start " + std::to_string(start) + ", limit " + std::to_string(limit));
        TQueryArgs q = Query(n.query.WhereSQL, {}, n.query.OrderBySQL, start, limit);
        for (int32_t i = 0; i < n.query.Args.Count(); ++i) q.Args.Add(n.query.Args.Get(i));
        const std::unique_ptr<TPagingResult> page = store.GetAlarms(q);
        EXPECT_EQ(page->Total, total);
        std::vector<int32_t> want;
        for (int64_t i = start; i < total && (limit == 0 || i < start + limit); ++i) want.push_back(all[i]);
        std::vector<int32_t> got;
        for (int32_t i = 0; i < page->Records->Count(); ++i) got.push_back(IdAt(*page, i));
        EXPECT_EQ(got, want);
        if (limit == 0 && start != 7 && start != total / 2) continue;
        // The export of the same query, in chunks, is the text of those rows as one page made it.
        TPagingResult rows;
        for (int32_t id : want) rows.Records->Add(store.FindById<TAlarmRecord>(id).release());
        std::recursive_timed_mutex m;
        std::ostringstream csv;
        const int64_t written =
            ExportAlarmsCsv([&] { return TDataStoreAccess(TDataStoreAccess::TLock(m), &store); }, q, "QM-", csv);
        EXPECT_EQ(written, static_cast<int64_t>(want.size()));
        EXPECT_TRUE(csv.str() == AlarmsToCsv(rows, "QM-")) << csv.str().substr(0, 400);
      }
    }
  }
}

// What the engine did for one statement of the list.
struct TSeen {
  std::string sql;
  std::string plan;
  int64_t steps = 0;
  int64_t sorts = 0;
};

std::string PlanOf(sqlite3_stmt* aStatement) {
  sqlite3* h = sqlite3_db_handle(aStatement);
  sqlite3_stmt* explain = nullptr;
  std::string plan;
  const std::string sql = std::string("EXPLAIN QUERY PLAN ") + sqlite3_sql(aStatement);
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &explain, nullptr) != SQLITE_OK) return "(no plan: " + sql + ")";
  while (sqlite3_step(explain) == SQLITE_ROW)
    plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(explain, 3))) + "\n";
  sqlite3_finalize(explain);
  return plan;
}

// Every statement of a page, a count and an export on 60,000 rows searches an index (no scan of the
// table, no sort of its rows), and its steps stay far below what a read of the table takes.
TEST(AlarmList, ListStatementsSearchIndexesAndDoNotGrowWithTheTable) {
  ScopedTZ tz("UTC");
  qmtest::TempDir dir;
  const std::string file = (dir / "quellmark.db3").string();
  { TDataStore schema(file); }
  constexpr int kRows = 60000;
  AddRows(file, kRows, 5, 10, 50);  // about two years
  TDataStore store(file);
  std::vector<TSeen> seen;
  store.OnListStatement = [&](sqlite3_stmt* st) {
    seen.push_back({sqlite3_sql(st), PlanOf(st), sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 0),
                    sqlite3_stmt_status(st, SQLITE_STMTSTATUS_SORT, 0)});
  };
  const int32_t lv = store.GetAlarms(Query(" (AlarmType = ?)", {"lv"}, "", 0, 1))->Total;
  // The last few hundred rows' days.
  std::string since;
  {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(ServerHandle(store), "SELECT substr(StartTime, 1, 10) || ' 00:00:00' FROM AlarmRecord "
                       "WHERE ID = ?", -1, &st, nullptr);
    sqlite3_bind_int(st, 1, kRows - 400);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    since = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  const int32_t recent = store.GetAlarms(Query(" (StartTime > ?)", {since}, "", 0, 1))->Total;
  ASSERT_GT(recent, 100);
  seen.clear();
  const std::vector<std::pair<const char*, TQueryArgs>> pages = {
      {"first page", Query("1=1", {}, "", 0, 25)},
      {"middle page", Query("1=1", {}, "", kRows / 2, 25)},
      {"last page", Query("1=1", {}, "", kRows - 25, 25)},
      {"newest first, middle", Query("1=1", {}, "ORDER BY ID DESC", kRows / 2 + 13, 25)},
      {"type, last page", Query(" (AlarmType = ?)", {"lv"}, "", lv - 25, 25)},
      {"type, middle page", Query(" (AlarmType = ?)", {"lv"}, "", lv / 2, 25)},
      {"recent, newest first", Query(" (StartTime > ?)", {since}, "ORDER BY StartTime DESC", 0, 25)},
      {"recent, last page", Query(" (StartTime > ?)", {since}, "", recent - 25, 25)},
      {"by start, first page", Query("1=1", {}, "ORDER BY StartTime", 0, 25)},
      {"by start, middle page", Query("1=1", {}, "ORDER BY StartTime DESC", kRows / 2 + 7, 25)},
  };
  // aSortsMatches: the page may sort the rows its filter's index found (a few days of rows), never
  // more. aMostSteps: what one statement may take (0: a third of the rows).
  auto check = [&](const std::string& what, bool aSortsMatches = false, int64_t aMostSteps = 0) {
    ASSERT_FALSE(seen.empty()) << what;
    for (const TSeen& s : seen) {
      SCOPED_TRACE(what + ": " + s.sql + "\n" + s.plan);
      EXPECT_EQ(s.plan.find("SCAN AlarmRecord"), std::string::npos);
      if (!aSortsMatches) {
        EXPECT_EQ(s.plan.find("TEMP B-TREE"), std::string::npos);
        EXPECT_EQ(s.sorts, 0);
      }
      // A read of the table takes several steps a row.
      EXPECT_LT(s.steps, aMostSteps ? aMostSteps : kRows / 3);
    }
    seen.clear();
  };
  for (const auto& [what, q] : pages) {
    const std::unique_ptr<TPagingResult> page = store.GetAlarms(q);
    EXPECT_EQ(page->Records->Count(), 25) << what;
    // The last page of a type reads its 25 rows from the end of the type's index and its count
    // from the counts, not the type's 6,000 entries.
    check(what, std::string(what) == "recent, last page", std::string(what) == "type, last page" ? 1000 : 0);
  }
  EXPECT_EQ(store.GetAlarmCount(), kRows);
  check("count");
  // Two chunks of an export by start time, newest first.
  TDataStore::TAlarmCursor cursor;
  std::string text;
  const TQueryArgs byStart = Query("1=1", {}, "ORDER BY StartTime DESC");
  EXPECT_EQ(store.AlarmsCsvChunk(byStart, cursor, 500, "", text), 500);
  EXPECT_EQ(store.AlarmsCsvChunk(byStart, cursor, 500, "", text), 500);
  check("export");
}

// The most steps one statement took, and which, as the engine's profile of each statement says.
struct TMostSteps {
  int64_t steps = 0;
  std::string sql;
  static int Seen(unsigned, void* aMost, void* aStatement, void*) {
    auto* m = static_cast<TMostSteps*>(aMost);
    auto* st = static_cast<sqlite3_stmt*>(aStatement);
    const int64_t steps = sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 1);
    if (steps > m->steps) {
      m->steps = steps;
      m->sql = sqlite3_sql(st);
    }
    return 0;
  }
  // Where the connections that open while the store opens report, for as long as they live (the
  // engine's entry points of new connections take no context).
  static TMostSteps& OnNew() {
    static TMostSteps most;
    return most;
  }
  static int Opened(sqlite3* aDb, const char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(aDb, SQLITE_TRACE_PROFILE, Seen, &OnNew());
    return SQLITE_OK;
  }
};

// Counters of the store's statements on its own connection while aBody runs: the most steps one
// statement took.
int64_t MostSteps(TDataStore& aStore, const std::function<void()>& aBody, std::string* aWhich = nullptr) {
  TMostSteps most;
  sqlite3* h = ServerHandle(aStore);
  sqlite3_trace_v2(h, SQLITE_TRACE_PROFILE, TMostSteps::Seen, &most);
  aBody();
  sqlite3_trace_v2(h, 0, nullptr, nullptr);
  if (aWhich) *aWhich = most.sql;
  return most.steps;
}

// The same on every connection that opens while aBody runs (the store's opening: its own
// connection's statements and those of the SQL access layer).
int64_t MostStepsOnNewConnections(const std::function<void()>& aBody, std::string* aWhich) {
  TMostSteps& most = TMostSteps::OnNew();
  most = TMostSteps();
  // The engine takes every entry point as a function of no arguments.
  const auto entry = reinterpret_cast<void (*)(void)>(&TMostSteps::Opened);
  sqlite3_auto_extension(entry);
  aBody();
  sqlite3_cancel_auto_extension(entry);
  *aWhich = most.sql;
  return most.steps;
}

// An alarm's end finds its row by the remembered active alarms or the index of the active rows:
// after the start's close of the rows left active, after an acknowledgement (which another
// connection commits) and after another program's write alike, no statement reads the table; nor
// does the store's opening, which remembers the active alarms.
TEST(AlarmList, EndsAfterTheStartsCloseAnAcknowledgementOrAnotherProgramReadNoTable) {
  ScopedTZ tz("UTC");
  qmtest::TempDir dir;
  const std::string file = (dir / "quellmark.db3").string();
  { TDataStore schema(file); }
  constexpr int kRows = 20000;
  AddRows(file, kRows, 3, 6, 600, 2000);  // a few left active
  std::string which;
  std::unique_ptr<TDataStore> opened;
  EXPECT_LT(MostStepsOnNewConnections([&] { opened = std::make_unique<TDataStore>(file); }, &which), 2000) << which;
  TDataStore& store = *opened;
  const int64_t t = WallSeconds(2026, 5, 1, 10, 0, 0);
  // The start of the program: the rows left active are closed, then the first alarm comes and goes.
  EXPECT_LT(MostSteps(store, [&] { EXPECT_GT(store.CloseActivealarms(esEndedBySystem), 0); }, &which), 2000) << which;
  EXPECT_LT(MostSteps(store,
                      [&] {
                        store.SaveAlarm(StartEvent(1, 1, 7, "HV", t).get());
                        store.SaveAlarm(EndEvent(1, 1, 7, "hv", t + 5).get());
                      },
                      &which),
            2000)
      << which;
  // An acknowledgement between a start and its end.
  store.SaveAlarm(StartEvent(2, 1, 9, "LV", t + 10).get());
  const int32_t id = store.GetAlarmCount();  // IDs 1 to the count: no row was removed
  TUpdateArgs ack;
  ack.SQL.Add("UPDATE AlarmRecord SET Acknowledged = 1 WHERE ID = " + std::to_string(id));
  store.ExecuteQuery(ack);
  EXPECT_LT(MostSteps(store, [&] { store.SaveAlarm(EndEvent(2, 1, 9, "LV", t + 20).get()); }, &which), 2000) << which;
  // Another program's write: the active alarms are read again, from the index.
  store.SaveAlarm(StartEvent(3, 1, 4, "HT", t + 30).get());
  ASSERT_EQ(Sqlite3Tool(file, "UPDATE AlarmRecord SET Acknowledged = 1 WHERE ID = 1").output, "");
  EXPECT_LT(MostSteps(store, [&] { store.SaveAlarm(EndEvent(3, 1, 4, "HT", t + 40).get()); }, &which), 2000) << which;
  const std::unique_ptr<TPagingResult> last = store.GetAlarms(Query("1=1", {}, "ORDER BY ID DESC", 0, 3));
  ASSERT_EQ(last->Records->Count(), 3);
  for (int32_t i = 0; i < 3; ++i) {
    const auto* rec = static_cast<const TAlarmRecord*>(last->Records->Items(i));
    EXPECT_EQ(rec->EndStyle, esEnded) << rec->ID();
  }
  EXPECT_TRUE(static_cast<const TAlarmRecord*>(last->Records->Items(1))->Acknowledged);
}

// The alarm table as the older layout left it: no index but the key, no counts.
const std::string kOlderAlarmTable = R"PY(
db.execute("CREATE TABLE AlarmRecord(ID INTEGER PRIMARY KEY AUTOINCREMENT, BatteryNo INTEGER, BatteryName TEXT "
           "COLLATE SYSTEMNOCASE, StartTime TEXT COLLATE ISO8601, EndTime TEXT COLLATE ISO8601, AlarmType TEXT "
           "COLLATE SYSTEMNOCASE, StringName TEXT COLLATE SYSTEMNOCASE, Value FLOAT, DisplayName TEXT COLLATE "
           "SYSTEMNOCASE, Acknowledged INTEGER, StringNo INTEGER, EndStyle INTEGER, DisplayNo INTEGER, LowLimit "
           "FLOAT, HighLimit FLOAT, BlkFr INTEGER, BlkTo INTEGER)")
)PY";

// A file the store makes has the indexes and the row counts from its first opening, and no word
// of taking them: there is nothing older to change.
TEST(AlarmList, ANewFileHasItsIndexesWithoutAWord) {
  QM_REQUIRE_TOOL("sqlite3");
  qmtest::TempDir dir;
  const std::string file = (dir / "quellmark.db3").string();
  std::vector<std::string> log;
  const TLogProc logged = [&](std::string_view aFormat, std::span<const plat::FormatArg> aArgs) {
    log.push_back(plat::FormatV(aFormat, aArgs));
  };
  for (int opening = 0; opening < 2; ++opening) {
    TDataStore store(file, TDataStore::kBusyWait, logged);
    EXPECT_EQ(store.OpeningNews(), "");
    EXPECT_EQ(store.GetAlarmCount(), 0);
  }
  EXPECT_TRUE(log.empty()) << log[0];
  EXPECT_EQ(Sqlite3Tool(file, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'IndexAlarmRecord%' OR "
                              "name = 'AlarmRecordCounts'").output,
            "4\n");
}

// A file of the older layout (no indexes) takes the indexes and the row counts at its first
// opening, says so once, and then stays a file that the sqlite3 tool, which knows none of the
// program's collations, reads and writes (add, change, remove rows), the counts following.
TEST(AlarmList, AnOlderFileTakesItsIndexesOnceAndStaysWritableByTheSqlite3Tool) {
  QM_REQUIRE_TOOL("sqlite3");
  QM_REQUIRE_TOOL("/usr/bin/python3");
  ScopedTZ tz("UTC");
  qmtest::TempDir dir;
  const std::string file = (dir / "quellmark.db3").string();
  const auto w = PythonOnDb(file, kOlderAlarmTable + R"PY(
for i in range(1, 8):
    db.execute("insert into AlarmRecord(BatteryNo, StartTime, EndTime, AlarmType, EndStyle, DisplayNo, StringNo, Value) "
               "values (1, ?, '', ?, ?, ?, 1, ?)",
               ("2016-01-0%dT10:00:00" % i, "HV" if i % 2 else "lt", 1 if i < 3 else 2, i, i * 0.5))
db.commit()
print("written")
)PY");
  ASSERT_EQ(w.output, "written\n");
  {
    TDataStore store(file);
    EXPECT_NE(store.OpeningNews().find("took the alarm list's indexes and row counts (7 alarm rows"), std::string::npos)
        << store.OpeningNews();
    EXPECT_EQ(store.GetAlarmCount(), 7);
  }
  {
    TDataStore store(file);
    EXPECT_EQ(store.OpeningNews(), "");
  }
  EXPECT_EQ(Sqlite3Tool(file, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'AlarmRecord' "
                              "ORDER BY name").output,
            "IndexAlarmRecordActive\nIndexAlarmRecordAlarmType\nIndexAlarmRecordStartTime\n");
  // The tool adds, changes and removes rows, and runs the README's query.
  EXPECT_EQ(Sqlite3Tool(file, "INSERT INTO AlarmRecord(BatteryNo, StartTime, EndTime, AlarmType, EndStyle, Value) VALUES "
                              "(2, '2016-02-01T08:00:00', '', 'LT', 2, 1.5); "
                              "UPDATE AlarmRecord SET StartTime = '2016-03-01T00:00:01', AlarmType = 'Lt' WHERE ID = 2; "
                              "DELETE FROM AlarmRecord WHERE ID = 5;")
                .output,
            "");
  EXPECT_EQ(Sqlite3Tool(file, "SELECT AlarmType || ' ' || Value || ' ' || StartTime || ' ' || EndStyle FROM AlarmRecord")
                .output,
            "HV 0.5 2016-01-01T10:00:00 1\n"
            "Lt 1.0 2016-03-01T00:00:01 1\n"
            "HV 1.5 2016-01-03T10:00:00 2\n"
            "lt 2.0 2016-01-04T10:00:00 2\n"
            "lt 3.0 2016-01-06T10:00:00 2\n"
            "HV 3.5 2016-01-07T10:00:00 2\n"
            "LT 1.5 2016-02-01T08:00:00 2\n");
  TDataStore store(file);
  EXPECT_EQ(store.OpeningNews(), "");
  EXPECT_EQ(store.GetAlarmCount(), 7);
  const std::unique_ptr<TPagingResult> newest = store.GetAlarms(Query("1=1", {}, "ORDER BY StartTime DESC", 0, 2));
  ASSERT_EQ(newest->Records->Count(), 2);
  EXPECT_EQ(IdAt(*newest, 0), 2);
  EXPECT_EQ(IdAt(*newest, 1), 8);
  const std::unique_ptr<TPagingResult> lt = store.GetAlarms(Query(" (AlarmType = ?)", {"LT"}, "", 0, 25));
  EXPECT_EQ(lt->Total, 4);  // 2 (Lt), 4, 6 (lt) and 8 (LT)
  EXPECT_EQ(Sqlite3Tool(file, "pragma integrity_check").output, "ok\n");
  EXPECT_EQ(Sqlite3Tool(file, "SELECT sum(N) FROM AlarmRecordCounts GROUP BY Kind").output, "7\n7\n7\n");
}

// The counts an older file takes at its first opening are the engine's own grouping of its rows as
// the triggers count them, whatever the values another program left (start times and types that
// are no texts, days of characters beyond ASCII, a stray byte, a zero byte, IDs far apart in blocks
// of their own, negative ones); the log says that the work starts and may take a while before it
// is done, and then what was done.
TEST(AlarmList, AnOlderFileCountsItsRowsAsTheEngineGroupsThem) {
  QM_REQUIRE_TOOL("sqlite3");
  QM_REQUIRE_TOOL("/usr/bin/python3");
  ScopedTZ tz("UTC");
  qmtest::TempDir dir;
  const std::string file = (dir / "quellmark.db3").string();
  const auto w = PythonOnDb(file, kOlderAlarmTable + R"PY(
import random
random.seed(125)
odd = [None, 7, 2.5, b"\x01\x02", "", "2016-01-05", "2016-01-05T10:00:00", "ÄÖÜ-01-05T10:00:00", "日本語日本語日本語日本語"]
ids = sorted(random.sample(range(1, 60000), 3000)) + [2 ** 40, 2 ** 40 + 1, -5]
for n, i in enumerate(ids):
    start = odd[n % len(odd)] if n % 7 == 0 else "2016-%02d-%02dT%02d:00:00" % (1 + n % 12, 1 + n % 28, n % 24)
    kind = [None, "HV", "hv", "LT", b"HV", 3, "Lt", "HV"][n % 8]
    db.execute("insert into AlarmRecord(ID, BatteryNo, StartTime, EndTime, AlarmType, EndStyle) values (?, 1, ?, '', ?, 2)",
               (i, start, kind))
db.execute("insert into AlarmRecord(BatteryNo, StartTime, AlarmType, EndStyle) values (1, CAST(X'32303136BF2D30312D3035' AS TEXT), CAST(X'48005A' AS TEXT), 2)")
db.execute("insert into AlarmRecord(BatteryNo, StartTime, AlarmType, EndStyle) values (1, CAST(X'323031362D3000312D3035' AS TEXT), 'HZ', 2)")
db.commit()
print("written")
)PY");
  ASSERT_EQ(w.output, "written\n");
  // What the counts must hold, grouped by the engine (the same expressions as the triggers').
  const std::string want = Sqlite3Tool(file,
      "SELECT 0, ID >> 12, count(*) FROM AlarmRecord GROUP BY 2 UNION ALL "
      "SELECT 1, CASE WHEN typeof(StartTime) = 'text' THEN substr(StartTime, 1, 10) ELSE -1 END, count(*) "
      "FROM AlarmRecord GROUP BY 2 UNION ALL "
      "SELECT 2, CASE WHEN typeof(AlarmType) = 'text' THEN AlarmType COLLATE BINARY ELSE -1 END, count(*) "
      "FROM AlarmRecord GROUP BY 2 ORDER BY 1, 2").output;
  ASSERT_GT(std::count(want.begin(), want.end(), '\n'), 100) << want;
  std::vector<std::string> log;
  const TLogProc logged = [&](std::string_view aFormat, std::span<const plat::FormatArg> aArgs) {
    log.push_back(plat::FormatV(aFormat, aArgs));
  };
  {
    TDataStore store(file, TDataStore::kBusyWait, logged);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("is taking the alarm list's indexes and row counts (alarm IDs up to 1099511627779); "
                          "this is done once and may take a while"),
              std::string::npos)
        << log[0];
    EXPECT_NE(store.OpeningNews().find("took the alarm list's indexes and row counts (3005 alarm rows"),
              std::string::npos)
        << store.OpeningNews();
  }
  EXPECT_EQ(Sqlite3Tool(file, "SELECT Kind, Key, N FROM AlarmRecordCounts ORDER BY 1, 2").output, want);
  TDataStore again(file, TDataStore::kBusyWait, logged);
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(again.OpeningNews(), "");
}

}  // namespace
