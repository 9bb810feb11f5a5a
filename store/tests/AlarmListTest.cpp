// The alarm list over many rows: pages, counts and the export are the rows of the whole query
// (against the query run without indexes, in the columns' own collations), whatever another program
// does to the table (a REPLACE, another spelling of a time) and whatever changes while an export
// runs; every list statement is a search of an index or a bounded chunk (the engine's own plan, its
// counters); an end after an acknowledgement and the first end after a start read no table; a file
// of the older layout is opened without its indexes, which are made apart, once, and it stays
// writable by the sqlite3 tool.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "store/tests/StoreTestSupport.h"
#include "store/uAlarmListState.h"
#include "store/uAlarmQuery.h"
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
  ASSERT_EQ(WriteAlarmRows(aFile, aRows, [&](int64_t, TAlarmRow& r) {
              // Ties in one second, steps of minutes to days, and now and then a midnight.
              if (random() % 3 != 0) t += 60 * (1 + random() % aMinutes);
              if (random() % 50 == 0) t = (t / 86400 + 1) * 86400;
              const int battery = 1 + static_cast<int>(random() % 4);
              const bool active = random() % aActiveEvery == 0;
              r.BatteryNo = battery;
              r.BatteryName = battery == 3 ? "Bank \"3\", east" : "Bank " + std::to_string(battery);
              r.StartTime = iso(t);
              r.EndTime = active ? std::string() : iso(t + 30 + random() % 3000);
              const int probe = static_cast<int>(random() % 240);
              r.AlarmType = kTypes[random() % aTypes];
              r.StringName = "S1";
              r.Value = static_cast<double>(random() % 100000) / 997.0;
              r.DisplayName = "C " + std::to_string(probe);
              r.Acknowledged = static_cast<int>(random() % 2);
              r.StringNo = 1;
              r.EndStyle = active ? 1 : 2;
              r.DisplayNo = r.BlkFr = r.BlkTo = probe;
              r.LowLimit = 1.9;
              r.HighLimit = 2.3;
            }),
            "");
}

using Q = TQueryCondition;

// The query as a plain query of the table runs it: its filter in the columns' own collations,
// without any index, ties in the ID order of the last key's direction; all its IDs.
std::vector<int32_t> Reference(TDataStore& aStore, const TQueryArgs& aQuery) {
  const TAlarmFilterSql filter = AlarmFilterSql(aQuery.Filter);
  sqlite3* h = ServerHandle(aStore);
  sqlite3_stmt* st = nullptr;
  const std::string sql = "SELECT ID FROM AlarmRecord NOT INDEXED WHERE " + filter.Where + " ORDER BY " +
                          AlarmOrderSql(AlarmOrderKeys(aQuery.Order));
  EXPECT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(h);
  filter.Bind(st);
  std::vector<int32_t> ids;
  while (sqlite3_step(st) == SQLITE_ROW) ids.push_back(sqlite3_column_int(st, 0));
  sqlite3_finalize(st);
  return ids;
}

TQueryArgs Paged(TQueryArgs aQuery, int64_t aStart, int64_t aLimit) {
  aQuery.Start = aStart;
  aQuery.Limit = aLimit;
  return aQuery;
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
// text match with a sort on two columns in two directions, and every column no index orders.
std::vector<TNamedQuery> ListQueries() {
  return {
      {"all by ID", ListQuery({})},
      {"all by ID, newest first", ListQuery({}, {"ID DESC"})},
      {"all by start, newest first", ListQuery({}, {"StartTime DESC"})},
      {"all by start", ListQuery({}, {"StartTime"})},
      {"type hv", ListQuery({Condition("AlarmType", Q::qoEqual, {"hv"})})},
      {"type HT, by start newest first", ListQuery({Condition("AlarmType", Q::qoEqual, {"HT"})}, {"StartTime DESC"})},
      {"type with none", ListQuery({Condition("AlarmType", Q::qoEqual, {"XX"})})},
      {"type lv by value", ListQuery({Condition("AlarmType", Q::qoEqual, {"lv"})}, {"Value DESC"})},
      {"after an instant", ListQuery({TimeCondition("StartTime", Q::qoGreater, "2016-06-30 21:59:59")})},
      {"after a midnight", ListQuery({TimeCondition("StartTime", Q::qoGreater, "2016-10-01 00:00:00")}, {"StartTime DESC"})},
      {"before an instant", ListQuery({TimeCondition("StartTime", Q::qoLess, "2016-02-01 10:00:00")}, {"ID DESC"})},
      {"one day", ListQuery({TimeCondition("StartTime", Q::qoAtLeast, "2016-03-04 23:00:00"),
                             TimeCondition("StartTime", Q::qoAtMost, "2016-03-05 22:59:59")})},
      {"type and time", ListQuery({Condition("AlarmType", Q::qoEqual, {"lv"}),
                                   TimeCondition("StartTime", Q::qoGreater, "2016-05-01 00:00:00")})},
      {"type and time by start", ListQuery({Condition("AlarmType", Q::qoEqual, {"LV"}),
                                            TimeCondition("StartTime", Q::qoGreater, "2016-05-01 00:00:00")},
                                           {"StartTime"})},
      {"active", ListQuery({Condition("EndStyle", Q::qoEqual, {"1"})}, {"StartTime DESC"})},
      {"name match, two sorts", ListQuery({Condition("BatteryName", Q::qoLike, {"%3%"})}, {"BatteryNo DESC", "StartTime"})},
      {"mixed sort", ListQuery({}, {"Acknowledged", "StartTime DESC"})},
      {"by end", ListQuery({}, {"EndTime"})},
      {"by end style, newest first", ListQuery({}, {"EndStyle DESC"})},
      {"by value", ListQuery({}, {"Value"})},
      {"by cell name", ListQuery({}, {"DisplayName DESC"})},
      {"by type", ListQuery({}, {"AlarmType"})},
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
        const TQueryArgs q = Paged(n.query, start, limit);
        std::vector<int32_t> want;
        for (int64_t i = start; i < total && (limit == 0 || i < start + limit); ++i) want.push_back(all[i]);
        std::recursive_timed_mutex m;
        // The page read with the store held throughout, and in chunks with the store let go.
        for (const bool chunks : {false, true}) {
          const std::unique_ptr<TPagingResult> page =
              chunks ? ReadAlarmPage([&] { return TDataStoreAccess(TDataStoreAccess::TLock(m), &store); }, q)
                     : store.GetAlarms(q);
          EXPECT_EQ(page->Total, total) << chunks;
          std::vector<int32_t> got;
          for (int32_t i = 0; i < page->Records->Count(); ++i) got.push_back(IdAt(*page, i));
          EXPECT_EQ(got, want) << chunks;
        }
        if (limit == 0 && start != 7 && start != total / 2) continue;
        // The export of the same query, in chunks, is the text of those rows as one page made it.
        TPagingResult rows;
        for (int32_t id : want) rows.Records->Add(store.FindById<TAlarmRecord>(id).release());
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

// Every statement of a page, a count and an export on 60,000 rows searches an index or reads a
// range of IDs (no scan of the table, no sort of its rows in the engine, nor a sort for each chunk):
// a page an index serves takes far fewer steps than a read of the table; any other page, and the
// export in any order, reads the table's rows once, a chunk of IDs a statement, and sorts them in
// memory.
TEST(AlarmList, ListStatementsSearchIndexesAndDoNotGrowWithTheTable) {
  ScopedTZ tz("UTC");
  qmtest::TempDir dir;
  const std::string file = (dir / "quellmark.db3").string();
  { TDataStore schema(file); }
  constexpr int kRows = 60000;
  AddRows(file, kRows, 5, 10, 50);  // about two years
  TDataStore store(file);
  std::vector<TSeen> seen;
  std::vector<int64_t> fullScans;
  store.OnListStatement = [&](sqlite3_stmt* st) {
    seen.push_back({sqlite3_sql(st), PlanOf(st), sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 0),
                    sqlite3_stmt_status(st, SQLITE_STMTSTATUS_SORT, 0)});
    fullScans.push_back(sqlite3_stmt_status(st, SQLITE_STMTSTATUS_FULLSCAN_STEP, 0));
  };
  const TQueryCondition lvType = Condition("AlarmType", Q::qoEqual, {"lv"});
  const int32_t lv = store.GetAlarms(ListQuery({lvType}, {}, 0, 1))->Total;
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
  const TQueryCondition recentTimes = TimeCondition("StartTime", Q::qoGreater, since);
  const int32_t recent = store.GetAlarms(ListQuery({recentTimes}, {}, 0, 1))->Total;
  ASSERT_GT(recent, 100);
  seen.clear();
  fullScans.clear();
  struct TPage {
    const char* what;
    TQueryArgs query;
    bool indexed;  // an index serves it in its order
  };
  const std::vector<TPage> pages = {
      {"first page", ListQuery({}, {}, 0, 25), true},
      {"middle page", ListQuery({}, {}, kRows / 2, 25), true},
      {"last page", ListQuery({}, {}, kRows - 25, 25), true},
      {"newest first, middle", ListQuery({}, {"ID DESC"}, kRows / 2 + 13, 25), true},
      {"type, last page", ListQuery({lvType}, {}, lv - 25, 25), true},
      {"type, middle page", ListQuery({lvType}, {}, lv / 2, 25), true},
      {"type by start, middle page", ListQuery({lvType}, {"StartTime DESC"}, lv / 2, 25), true},
      {"recent, newest first", ListQuery({recentTimes}, {"StartTime DESC"}, 0, 25), true},
      {"recent by start, last page", ListQuery({recentTimes}, {"StartTime"}, recent - 25, 25), true},
      {"recent, last page", ListQuery({recentTimes}, {}, recent - 25, 25), true},
      {"by start, first page", ListQuery({}, {"StartTime"}, 0, 25), true},
      {"by start, middle page", ListQuery({}, {"StartTime DESC"}, kRows / 2 + 7, 25), true},
      // The active alarms are few where the program writes them (a twentieth of the rows here): read
      // from their index at once and sorted.
      {"active by start", ListQuery({Condition("EndStyle", Q::qoEqual, {"1"})}, {"StartTime DESC"}, 5, 25), false},
      {"by value, middle page", ListQuery({}, {"Value"}, kRows / 2, 25), false},
      {"by end, middle page", ListQuery({}, {"EndTime DESC"}, kRows / 2, 25), false},
      {"name match by cell", ListQuery({Condition("DisplayName", Q::qoLike, {"%1%"})}, {"DisplayName"}, 100, 25), false},
  };
  // aIndexed: every statement takes far fewer steps than a read of the table would. A page of a
  // list read a moment ago (the same filter and order) needs no statement at all.
  auto check = [&](const std::string& what, bool aIndexed) {
    for (size_t i = 0; i < seen.size(); ++i) {
      const TSeen& s = seen[i];
      SCOPED_TRACE(what + ": " + s.sql + "\n" + s.plan);
      EXPECT_EQ(s.plan.find("SCAN AlarmRecord"), std::string::npos);
      EXPECT_EQ(s.plan.find("TEMP B-TREE"), std::string::npos);
      EXPECT_EQ(s.sorts, 0);
      EXPECT_EQ(fullScans[i], 0);
      // A read of the table takes several steps a row.
      if (aIndexed) {
        EXPECT_LT(s.steps, kRows / 3);
      }
    }
    seen.clear();
    fullScans.clear();
  };
  for (const TPage& p : pages) {
    const std::unique_ptr<TPagingResult> page = store.GetAlarms(p.query);
    EXPECT_EQ(page->Records->Count(), 25) << p.what;
    check(p.what, p.indexed);
  }
  EXPECT_EQ(store.GetAlarmCount(), kRows);
  check("count", true);
  // An export by end time, newest first: the order read once, then rows a chunk at a time.
  std::recursive_timed_mutex m;
  TAlarmCsvExport csv([&] { return TDataStoreAccess(TDataStoreAccess::TLock(m), &store); },
                      ListQuery({}, {"EndTime DESC"}), "");
  std::string text;
  for (int piece = 0; piece < 20 && csv.Rows() < 2 * kAlarmCsvChunkRows; ++piece) EXPECT_TRUE(csv.Next(text));
  EXPECT_GE(csv.Rows(), 2 * kAlarmCsvChunkRows);
  check("export", false);
}

// What a store's list wants made, made as the store's writer makes it; the log's lines.
std::vector<std::string> Maintain(TDataStore& aStore) {
  std::vector<std::string> log;
  const TLogProc logged = [&](std::string_view aFormat, std::span<const plat::FormatArg> aArgs) {
    log.push_back(plat::FormatV(aFormat, aArgs));
  };
  while (const std::optional<TDataStore::TListMaintenance> work = aStore.ListMaintenanceDue()) {
    const auto result = TDataStore::RunListMaintenance(*work, logged);
    aStore.ListMaintenanceEnded(result);
    if (result != TDataStore::TMaintenanceResult::Done) break;
  }
  return log;
}

TLogProc Into(std::vector<std::string>& aLog) {
  return [&aLog](std::string_view aFormat, std::span<const plat::FormatArg> aArgs) {
    aLog.push_back(plat::FormatV(aFormat, aArgs));
  };
}

// Pages and counts of a few queries against the plain query, at the start, the middle and the end.
void ExpectPagesAsThePlainQuery(TDataStore& aStore, const std::vector<TNamedQuery>& aQueries) {
  for (const TNamedQuery& n : aQueries) {
    SCOPED_TRACE(n.what);
    const std::vector<int32_t> all = Reference(aStore, n.query);
    const int64_t total = static_cast<int64_t>(all.size());
    for (int64_t start : {int64_t(0), total / 2, std::max<int64_t>(total - 10, 0)}) {
      const std::unique_ptr<TPagingResult> page = aStore.GetAlarms(Paged(n.query, start, 10));
      EXPECT_EQ(page->Total, total) << start;
      std::vector<int32_t> got, want;
      for (int32_t i = 0; i < page->Records->Count(); ++i) got.push_back(IdAt(*page, i));
      for (int64_t i = start; i < std::min(total, start + 10); ++i) want.push_back(all[static_cast<size_t>(i)]);
      EXPECT_EQ(got, want) << start;
    }
  }
}

// Another program's REPLACE deletes the row it replaces without telling the counts (its delete
// trigger does not fire unless that program turned recursive triggers on): the store finds the
// counts wrong before it uses them, answers from the table meanwhile, says so, and has them made
// again; after a restart too. A change of ID, a REPLACE by an UPDATE, a transaction rolled back and
// a REPLACE with recursive triggers on leave counts and pages right as well. (Before, one count
// too many for good: a total one too high, a page of rows where the table has none, a row twice.)
TEST(AlarmList, CountsAgreeWithTheTableWhateverAnotherProgramsStatements) {
  QM_REQUIRE_TOOL("sqlite3");
  ScopedTZ tz("UTC");
  qmtest::TempDir dir;
  const std::string file = (dir / "quellmark.db3").string();
  { TDataStore schema(file); }
  AddRows(file, 3000, 17);
  const std::vector<TNamedQuery> queries = {
      {"all by ID", ListQuery({})},
      {"all by start, newest first", ListQuery({}, {"StartTime DESC"})},
      {"type LV", ListQuery({Condition("AlarmType", Q::qoEqual, {"LV"})})},
      {"type HV by start", ListQuery({Condition("AlarmType", Q::qoEqual, {"HV"})}, {"StartTime"})},
      {"after an instant, by start",
       ListQuery({TimeCondition("StartTime", Q::qoGreater, "2016-03-01 00:00:00")}, {"StartTime"})},
  };
  const std::string kRow = "(BatteryNo, StartTime, EndTime, AlarmType, EndStyle) VALUES ";
  struct Case {
    const char* what;
    std::string sql;
    bool countsWrong;  // the statement leaves the counts one row off
  };
  const Case cases[] = {
      {"a REPLACE of a row", "INSERT OR REPLACE INTO AlarmRecord (ID, " + kRow.substr(1) +
                                 "(5, 1, '2015-06-01T10:00:00', '', 'LV', 2)", true},
      {"REPLACEs of rows as they were", "REPLACE INTO AlarmRecord SELECT * FROM AlarmRecord WHERE ID BETWEEN 100 AND 140",
       true},
      {"an UPDATE OR REPLACE onto another row's ID", "UPDATE OR REPLACE AlarmRecord SET ID = 7 WHERE ID = 9", true},
      {"a change of ID", "UPDATE AlarmRecord SET ID = 1000000 WHERE ID = 11", false},
      {"a REPLACE rolled back", "BEGIN; INSERT OR REPLACE INTO AlarmRecord (ID, " + kRow.substr(1) +
                                    "(12, 1, '2015-06-01T10:00:00', '', 'LV', 2); ROLLBACK;", false},
      {"a REPLACE with recursive triggers", "PRAGMA recursive_triggers = ON; INSERT OR REPLACE INTO AlarmRecord (ID, " +
                                               kRow.substr(1) + "(13, 2, '2016-02-02', '', 'HV', 1)", false},
  };
  std::vector<std::string> log;
  TDataStore store(file, TDataStore::kBusyWait, Into(log));
  ExpectPagesAsThePlainQuery(store, queries);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    ASSERT_EQ(Sqlite3Tool(file, c.sql).output, "");
    EXPECT_EQ(std::to_string(store.GetAlarmCount()) + "\n", Sqlite3Tool(file, "SELECT count(*) FROM AlarmRecord").output);
    ExpectPagesAsThePlainQuery(store, queries);
    const std::optional<TDataStore::TListMaintenance> due = store.ListMaintenanceDue();
    EXPECT_EQ(due.has_value(), c.countsWrong);
    if (!c.countsWrong) continue;
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("do not agree with its rows"), std::string::npos) << log[0];
    // Found wrong again after a restart, before anything is read from them.
    {
      std::vector<std::string> again;
      TDataStore restarted(file, TDataStore::kBusyWait, Into(again));
      ExpectPagesAsThePlainQuery(restarted, queries);
      EXPECT_EQ(again.size(), 1u);
    }
    const std::vector<std::string> made = Maintain(store);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_NE(made[0].find("row counts of " + file + " were made again"), std::string::npos) << made[0];
    ExpectPagesAsThePlainQuery(store, queries);
    EXPECT_FALSE(store.ListMaintenanceDue());
  }
  const std::string rows = Sqlite3Tool(file, "SELECT count(*) FROM AlarmRecord").output;
  EXPECT_EQ(Sqlite3Tool(file, "SELECT sum(N) FROM AlarmRecordCounts GROUP BY Kind").output, rows + rows + rows);
}

// Start times that another program stored in another ISO 8601 spelling (SQLite's own
// "YYYY-MM-DD hh:mm:ss", a fraction, a zone, midnight written out, a lower-case "t", which the
// column's collation reads as the date alone) filter and sort as the column's own collation
// compares them, among the store's own: a filter on the instant, a day, a sort either way, with a
// type (before, in byte order: "after 09:00" missed the row at 10:00, the sort gave 2, 1, 3).
TEST(AlarmList, TimesInOtherSpellingsFilterAndSortAsTheColumnsCollationComparesThem) {
  QM_REQUIRE_TOOL("sqlite3");
  ScopedTZ tz("UTC");
  qmtest::TempDir dir;
  const std::string file = (dir / "quellmark.db3").string();
  { TDataStore schema(file); }
  AddRows(file, 2000, 23, 6, 30);
  ASSERT_EQ(Sqlite3Tool(file, "INSERT INTO AlarmRecord (BatteryNo, StartTime, EndTime, AlarmType, EndStyle) VALUES "
                              "(1, '2016-01-14 10:00:00', '', 'HV', 2), (1, '2016-01-14T09:30:00', '', 'HV', 2), "
                              "(1, '2016-01-14 10:00:00.750', '', 'LV', 2), (1, '2016-01-14T11:00:00Z', '', 'HV', 2), "
                              "(1, '2016-01-15T00:00:00', '', 'HV', 2), (1, '2016-01-14t10:30:00', '', 'HV', 2), "
                              "(1, '2016-01-13 23:59:59', '', 'hv', 2), (1, '2016-01-15', '', 'HV', 2)")
                .output,
            "");
  TDataStore store(file);
  ASSERT_TRUE(store.AlarmIndexesReady());
  const TQueryCondition hv = Condition("AlarmType", Q::qoEqual, {"HV"});
  const std::vector<TNamedQuery> queries = {
      {"after 09:00", ListQuery({TimeCondition("StartTime", Q::qoGreater, "2016-01-14 09:00:00")})},
      {"after 09:00 by start", ListQuery({TimeCondition("StartTime", Q::qoGreater, "2016-01-14 09:00:00")}, {"StartTime"})},
      {"one day", ListQuery({TimeCondition("StartTime", Q::qoAtLeast, "2016-01-14 00:00:00"),
                             TimeCondition("StartTime", Q::qoAtMost, "2016-01-14 23:59:59")}, {"StartTime DESC"})},
      {"before a day", ListQuery({TimeCondition("StartTime", Q::qoLess, "2016-01-15 00:00:00")}, {"ID DESC"})},
      {"all by start", ListQuery({}, {"StartTime"})},
      {"all by start, newest first", ListQuery({}, {"StartTime DESC"})},
      {"type by start", ListQuery({hv}, {"StartTime DESC"})},
      {"type on a day by start", ListQuery({hv, TimeCondition("StartTime", Q::qoAtLeast, "2016-01-14 00:00:00"),
                                            TimeCondition("StartTime", Q::qoAtMost, "2016-01-14 23:59:59")},
                                           {"StartTime"})},
  };
  ExpectPagesAsThePlainQuery(store, queries);
  // The rows of the day in their instants' order, as the collation reads them.
  const std::vector<int32_t> day = Reference(store, queries[2].query);
  const std::unique_ptr<TPagingResult> page = store.GetAlarms(Paged(queries[2].query, 0, 0));
  ASSERT_EQ(page->Records->Count(), static_cast<int32_t>(day.size()));
  for (int32_t i = 0; i < page->Records->Count(); ++i) EXPECT_EQ(IdAt(*page, i), day[static_cast<size_t>(i)]);
}

// The CSV's IDs, in their order (the first field of every line after the header).
std::vector<int32_t> CsvIds(const std::string& aCsv) {
  std::vector<int32_t> ids;
  std::istringstream lines(aCsv);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) ids.push_back(std::stoi(line.substr(0, line.find(','))));
  return ids;
}

// An export in every order the REST API takes (each column either way, two keys), with a filter
// too, while between its chunks the store ends and acknowledges alarms and adds new ones, and
// another program changes keys of rows, removes and adds rows: every row present throughout comes
// once, the rows whose keys nobody changed come in the order asked, nothing comes that was not there
// at the start, and the export ends. (Before, sorted by end style or end time, ended rows came
// twice and others were missing; sorted by start time or acknowledgement, a row another program
// changed; in an ascending order the export read the rows added after it began.)
TEST(AlarmList, AnExportHasEveryRowPresentThroughoutOnceInOrderWhateverChangesMeanwhile) {
  ScopedTZ tz("UTC");
  qmtest::TempDir dir;
  const std::string file = (dir / "quellmark.db3").string();
  { TDataStore schema(file); }
  AddRows(file, 3500, 31, 6, 600, 3);  // a third of them active
  TDataStore store(file);
  struct TOther {
    sqlite3* db = nullptr;
    ~TOther() { sqlite3_close(db); }
  } another;
  ASSERT_EQ(sqlite3_open(file.c_str(), &another.db), SQLITE_OK);
  sqlite3* const other = another.db;
  sqlite3_busy_timeout(other, 10000);
  std::vector<TQueryArgs> orders;
  for (const char* column : {"ID", "BatteryNo", "BatteryName", "StartTime", "EndTime", "AlarmType", "StringName", "Value",
                             "DisplayName", "Acknowledged", "StringNo", "EndStyle", "DisplayNo", "LowLimit", "HighLimit",
                             "BlkFr", "BlkTo"})
    for (const char* direction : {"", " DESC"}) orders.push_back(ListQuery({}, {std::string(column) + direction}));
  orders.push_back(ListQuery({}, {"Acknowledged", "StartTime DESC"}));
  orders.push_back(ListQuery({Condition("AlarmType", Q::qoEqual, {"hv"})}, {"EndStyle DESC", "EndTime"}));
  int64_t t = WallSeconds(2026, 1, 1, 0, 0, 0);
  uint32_t seed = 1;
  for (const TQueryArgs& order : orders) {
    SCOPED_TRACE(AlarmOrderSql(AlarmOrderKeys(order.Order)));
    const std::vector<int32_t> before = Reference(store, order);
    std::set<int32_t> touched, removed;
    std::mt19937 random(seed++);
    // Between two chunks: the store ends three active alarms, acknowledges three rows and adds one;
    // another program moves a start, changes a value, a name and an end style, removes a row and
    // adds one.
    auto between = [&] {
      for (int i = 0; i < 3; ++i) {
        const int32_t id = before[random() % before.size()];
        auto row = store.FindById<TAlarmRecord>(id);
        if (!row) continue;
        touched.insert(id);
        if (row->EndStyle == esActive)
          store.SaveAlarm(EndEvent(row->BatteryNo, row->StringNo, row->DisplayNo, row->AlarmType, ++t).get());
        TUpdateArgs ack;
        ack.Acknowledgements.push_back({before[random() % before.size()], true});
        touched.insert(static_cast<int32_t>(ack.Acknowledgements[0].ID));
        store.ExecuteQuery(ack);
      }
      store.SaveAlarm(StartEvent(1, 1, 1, "HV", ++t).get());
      const int32_t a = before[random() % before.size()], b = before[random() % before.size()],
                    gone = before[random() % before.size()];
      touched.insert({a, b, gone});
      removed.insert(gone);
      const std::string sql =
          "UPDATE AlarmRecord SET StartTime = '2015-01-0' || (ID % 9 + 1), Value = -Value, DisplayName = 'Z' || ID, "
          "EndStyle = 3, EndTime = '2030-01-01T00:00:00' WHERE ID IN (" + std::to_string(a) + "," + std::to_string(b) +
          "); DELETE FROM AlarmRecord WHERE ID = " + std::to_string(gone) +
          "; INSERT INTO AlarmRecord (BatteryNo, StartTime, EndTime, AlarmType, EndStyle) VALUES (9, '2014-01-01', '', 'HV', 1)";
      ASSERT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    };
    std::recursive_timed_mutex m;
    int takes = 0;
    std::ostringstream csv;
    ExportAlarmsCsv(
        [&] {
          if (takes++ > 0) between();
          return TDataStoreAccess(TDataStoreAccess::TLock(m), &store);
        },
        order, "", csv);
    // The order read, then the rows in chunks, the changes between any two.
    ASSERT_GE(takes, 3);
    const std::vector<int32_t> got = CsvIds(csv.str());
    std::map<int32_t, int> seen;
    for (int32_t id : got) ++seen[id];
    const std::set<int32_t> atStart(before.begin(), before.end());
    for (const auto& [id, n] : seen) {
      EXPECT_EQ(n, 1) << "row " << id << " more than once";
      EXPECT_TRUE(atStart.count(id)) << "row " << id << " was not there at the start";
    }
    for (int32_t id : before)
      if (!removed.count(id)) {
        EXPECT_EQ(seen.count(id), 1u) << "row " << id << " is missing";
      }
    // The rows nobody changed, in the order asked.
    std::vector<int32_t> unchangedBefore, unchangedGot;
    for (int32_t id : before)
      if (!touched.count(id)) unchangedBefore.push_back(id);
    for (int32_t id : got)
      if (!touched.count(id)) unchangedGot.push_back(id);
    EXPECT_TRUE(unchangedGot == unchangedBefore);
  }
}

// An export whose rows lie all over the table (an order other than the ID's, or a filter that takes
// some rows of many), more rows than it reads at once: its rows are read as ranges of IDs with its
// rows marked where they are not too thinly spread, else by their IDs, and every row comes once in
// the order asked, across the parts it is read in and a page's start and limit, while another
// program removes rows it has not reached yet and changes others. (Before, each row was read by its
// ID, at 10^6 rows some 7 us a row whatever its order: 10-11 s an export.)
TEST(AlarmList, AnExportReadsItsRowsWhereTheyLieAPartAtATimeEachOnceInItsOrder) {
  ScopedTZ tz("UTC");
  qmtest::TempDir dir;
  const std::string file = (dir / "quellmark.db3").string();
  { TDataStore schema(file); }
  constexpr int kRows = 140000;  // more than one part of an export
  AddRows(file, kRows, 5, 10, 50);
  TDataStore store(file);
  struct TOther {
    sqlite3* db = nullptr;
    ~TOther() { sqlite3_close(db); }
  } another;
  ASSERT_EQ(sqlite3_open(file.c_str(), &another.db), SQLITE_OK);
  sqlite3_busy_timeout(another.db, 10000);
  enum TReading { rdRanges, rdMarked, rdIds };
  std::set<TReading> readings;
  store.OnListStatement = [&](sqlite3_stmt* st) {
    const std::string sql = sqlite3_sql(st);
    if (sql.find("SELECT ID, StartTime, EndTime") != 0) return;
    readings.insert(sql.find("substr(") != std::string::npos ? rdMarked
                    : sql.find("ID IN (") != std::string::npos ? rdIds
                                                               : rdRanges);
  };
  const struct {
    const char* what;
    TQueryArgs query;
    TReading reading;  // how rows of it are read (besides any other way)
  } cases[] = {
      {"every row by value", ListQuery({}, {"Value"}), rdMarked},
      {"across a part's end, by cell", ListQuery({}, {"DisplayName DESC"}, 100, 131500), rdIds},
      {"newest first", ListQuery({}, {"ID DESC"}), rdRanges},
      {"one type of ten by value", ListQuery({Condition("AlarmType", Q::qoEqual, {"TRS"})}, {"Value DESC"}), rdMarked},
      {"a few cells of many by end",
       ListQuery({Condition("DisplayName", Q::qoIn, {"C 7", "C 8", "C 9", "C 17"})}, {"EndTime"}), rdIds},
  };
  uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    readings.clear();
    std::vector<int32_t> before = Reference(store, c.query);
    const int64_t start = std::max<int64_t>(c.query.Start, 0);
    before.erase(before.begin(), before.begin() + std::min<int64_t>(start, static_cast<int64_t>(before.size())));
    if (c.query.Limit > 0 && static_cast<int64_t>(before.size()) > c.query.Limit) before.resize(c.query.Limit);
    ASSERT_GT(before.size(), 2u * kAlarmCsvChunkRows);
    std::mt19937 random(seed++);
    std::set<int32_t> touched, removed;
    // Once the order is read, another program removes rows of the list's last part (read after the
    // first, so never given), and at every hold it changes a row's keys and removes another anywhere.
    const bool parts = before.size() > alarmlist::kCsvPartRows;
    auto change = [&](bool aFirst) {
      std::string sql;
      if (aFirst && parts)
        for (size_t i = before.size() - 5; i < before.size(); ++i) {
          removed.insert(before[i]);
          sql += "DELETE FROM AlarmRecord WHERE ID = " + std::to_string(before[i]) + ";";
        }
      const int32_t moved = before[random() % before.size()], gone = before[random() % before.size()];
      touched.insert({moved, gone});
      sql += "UPDATE AlarmRecord SET Value = -Value, DisplayName = 'Z' || ID, EndTime = '2030-01-01' WHERE ID = " +
             std::to_string(moved) + "; DELETE FROM AlarmRecord WHERE ID = " + std::to_string(gone) + ";";
      ASSERT_EQ(sqlite3_exec(another.db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(another.db);
    };
    std::recursive_timed_mutex m;
    int changes = 0;
    std::ostringstream csv;
    const int64_t written = ExportAlarmsCsv(
        [&] {
          if (!readings.empty()) change(changes++ == 0);
          return TDataStoreAccess(TDataStoreAccess::TLock(m), &store);
        },
        c.query, "QM-", csv);
    EXPECT_GE(changes, 2);
    EXPECT_TRUE(readings.count(c.reading)) << "not read as expected";
    const std::vector<int32_t> got = CsvIds(csv.str());
    EXPECT_EQ(written, static_cast<int64_t>(got.size()));
    std::map<int32_t, int> seen;
    for (int32_t id : got) ++seen[id];
    const std::set<int32_t> atStart(before.begin(), before.end());
    for (const auto& [id, n] : seen) {
      EXPECT_EQ(n, 1) << "row " << id << " more than once";
      EXPECT_TRUE(atStart.count(id)) << "row " << id << " is none of the list's";
    }
    for (size_t i = before.size() - 5; parts && i < before.size(); ++i)
      EXPECT_EQ(seen.count(before[i]), 0u) << "row " << before[i] << " was removed before it was read";
    // Every row nobody removed, in the order asked; its line as a page gives it.
    std::vector<int32_t> kept, keptGot;
    for (int32_t id : before)
      if (!touched.count(id) && !removed.count(id)) kept.push_back(id);
    for (int32_t id : got)
      if (!touched.count(id) && !removed.count(id)) keptGot.push_back(id);
    EXPECT_TRUE(keptGot == kept) << keptGot.size() << " of " << kept.size();
    const std::string text = csv.str();
    for (size_t i = 0; i < kept.size(); i += 997) {
      std::string line;
      AppendAlarmCsvLine(line, *store.FindById<TAlarmRecord>(kept[i]), "QM-");
      EXPECT_NE(text.find("\n" + line), std::string::npos) << line;
    }
  }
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
  ack.Acknowledgements.push_back({id, true});
  store.ExecuteQuery(ack);
  EXPECT_LT(MostSteps(store, [&] { store.SaveAlarm(EndEvent(2, 1, 9, "LV", t + 20).get()); }, &which), 2000) << which;
  // Another program's write: the active alarms are read again, from the index.
  store.SaveAlarm(StartEvent(3, 1, 4, "HT", t + 30).get());
  ASSERT_EQ(Sqlite3Tool(file, "UPDATE AlarmRecord SET Acknowledged = 1 WHERE ID = 1").output, "");
  EXPECT_LT(MostSteps(store, [&] { store.SaveAlarm(EndEvent(3, 1, 4, "HT", t + 40).get()); }, &which), 2000) << which;
  const std::unique_ptr<TPagingResult> last = store.GetAlarms(ListQuery({}, {"ID DESC"}, 0, 3));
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
  for (int opening = 0; opening < 2; ++opening) {
    TDataStore store(file, TDataStore::kBusyWait, Into(log));
    EXPECT_TRUE(store.AlarmIndexesReady());
    EXPECT_FALSE(store.ListMaintenanceDue());
    EXPECT_EQ(store.GetAlarmCount(), 0);
  }
  EXPECT_TRUE(log.empty()) << log[0];
  EXPECT_EQ(Sqlite3Tool(file, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'IndexAlarmRecord%' OR "
                              "name = 'AlarmRecordCounts'").output,
            "6\n");
}

// A file of the older layout (no indexes) opens without them: the opening changes nothing in it
// and the list answers from the table (before, the opening made them, and a start or a page waited
// seconds for millions of rows). The indexes and counts are made apart (by the store's writer),
// said once, and then the file stays one that the sqlite3 tool, which knows none of the program's
// collations, reads and writes (add, change, remove rows), the counts following.
TEST(AlarmList, AnOlderFileOpensWithoutItsIndexesWhichAreMadeApartOnce) {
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
  const std::string indexes = "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'AlarmRecord' ORDER BY name";
  {
    std::vector<std::string> log;
    bool asked = false;
    TDataStore store(file, TDataStore::kBusyWait, Into(log));
    store.OnMaintenanceWanted = [&] { asked = true; };
    EXPECT_EQ(Sqlite3Tool(file, indexes).output, "");
    EXPECT_FALSE(store.AlarmIndexesReady());
    EXPECT_TRUE(asked);
    EXPECT_EQ(store.GetAlarmCount(), 7);
    const std::unique_ptr<TPagingResult> lt =
        store.GetAlarms(ListQuery({Condition("AlarmType", Q::qoEqual, {"LT"})}, {"StartTime DESC"}, 0, 2));
    EXPECT_EQ(lt->Total, 3);
    ASSERT_EQ(lt->Records->Count(), 2);
    EXPECT_EQ(IdAt(*lt, 0), 6);
    EXPECT_TRUE(log.empty()) << log[0];
    log = Maintain(store);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find("is taking the alarm list's indexes and row counts (alarm IDs up to 7)"), std::string::npos)
        << log[0];
    EXPECT_NE(log[1].find("took the alarm list's indexes and row counts (7 alarm rows"), std::string::npos) << log[1];
    EXPECT_TRUE(store.AlarmIndexesReady());
    EXPECT_TRUE(Maintain(store).empty());
  }
  {
    TDataStore store(file);
    EXPECT_TRUE(Maintain(store).empty());
  }
  EXPECT_EQ(Sqlite3Tool(file, indexes).output,
            "IndexAlarmRecordActive\nIndexAlarmRecordAlarmType\nIndexAlarmRecordOddStart\nIndexAlarmRecordStartTime\n"
            "IndexAlarmRecordTypeStart\n");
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
  EXPECT_TRUE(Maintain(store).empty());
  EXPECT_EQ(store.GetAlarmCount(), 7);
  const std::unique_ptr<TPagingResult> newest = store.GetAlarms(ListQuery({}, {"StartTime DESC"}, 0, 2));
  ASSERT_EQ(newest->Records->Count(), 2);
  EXPECT_EQ(IdAt(*newest, 0), 2);
  EXPECT_EQ(IdAt(*newest, 1), 8);
  const std::unique_ptr<TPagingResult> lt = store.GetAlarms(ListQuery({Condition("AlarmType", Q::qoEqual, {"LT"})}, {}, 0, 25));
  EXPECT_EQ(lt->Total, 4);  // 2 (Lt), 4, 6 (lt) and 8 (LT)
  EXPECT_EQ(Sqlite3Tool(file, "pragma integrity_check").output, "ok\n");
  EXPECT_EQ(Sqlite3Tool(file, "SELECT sum(N) FROM AlarmRecordCounts GROUP BY Kind").output, "7\n7\n7\n");
}

// The counts an older file takes are the engine's own grouping of its rows as the triggers count
// them, whatever the values another program left (start times and types that are no texts, days of
// characters beyond ASCII, a stray byte, a zero byte, IDs far apart in blocks of their own,
// negative ones); the log says that the work starts and may take a while before it is done, and
// then what was done.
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
  {
    TDataStore store(file);
    const std::vector<std::string> log = Maintain(store);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find("is taking the alarm list's indexes and row counts (alarm IDs up to 1099511627779); "
                          "this is done once and may take a while"),
              std::string::npos)
        << log[0];
    EXPECT_NE(log[1].find("took the alarm list's indexes and row counts (3005 alarm rows"), std::string::npos) << log[1];
  }
  EXPECT_EQ(Sqlite3Tool(file, "SELECT Kind, Key, N FROM AlarmRecordCounts ORDER BY 1, 2").output, want);
  TDataStore again(file);
  EXPECT_TRUE(Maintain(again).empty());
}

}  // namespace
