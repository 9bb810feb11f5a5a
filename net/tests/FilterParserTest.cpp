// The filter parser: what a grid client's paging parameters and bodies become (conditions, order,
// page, acknowledgements; as SQL through the event store's one maker of statements), what it refuses,
// and whether every accepted query is one statement SQLite accepts over allowed columns.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib/json/Json.h"
#include "core/model/AlarmSettings.h"
#include "net/uFilterParser.h"
#include "net/uRestApiObjects.h"
#include "platform/DateTime.h"
#include "store/uAlarmQuery.h"
#include "store/uDatastore.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

namespace {

// The values of a filter, each with its kind: "t:" a text, "i:" a whole number, "r:" a real one,
// "@" an instant as the store writes it.
std::vector<std::string> ArgsOf(const TAlarmFilterSql& aSql) {
  // The order of the values is kept, so the first entry belongs to ?1. The prefix is what lets a
  // case tell the text "1" of a gt filter ("t:1") from the whole number 1 of an in list ("i:1").
  std::vector<std::string> v;
  for (const TQueryValue& value : aSql.Values) {
    switch (value.Kind) {
      case TQueryValue::qvText: v.push_back("t:" + value.Text); break;
      case TQueryValue::qvInteger: v.push_back("i:" + std::to_string(value.Integer)); break;
      case TQueryValue::qvReal: {
        char text[32];
        // %g drops trailing zeros, so 2.5 gives "r:2.5" where std::to_string would give
        // "2.500000".
        std::snprintf(text, sizeof text, "%g", value.Real);
        v.push_back(std::string("r:") + text);
        break;
      }
      case TQueryValue::qvInstant: v.push_back("@" + StoredTimeText(value.Instant)); break;
    }
  }
  return v;
}

// The statement of a query's page as the store makes it (without its indexes): filter, order, page.
std::string PageSql(const TQueryArgs& q) {
  // Only the text of the filter is used here. Whoever runs the statement calls AlarmFilterSql
  // again for the values, so both calls must number the placeholders alike.
  std::string sql = "SELECT ID FROM AlarmRecord WHERE " + AlarmFilterSql(q.Filter).Where + " ORDER BY " +
                    AlarmOrderSql(AlarmOrderKeys(q.Order));
  // SQLite takes OFFSET only after a LIMIT, and a negative LIMIT means no limit: start=10 alone
  // becomes LIMIT -1 OFFSET 10. With both at 0 the clause is left out.
  if (q.Limit > 0 || q.Start > 0)
    sql += " LIMIT " + std::to_string(q.Limit > 0 ? q.Limit : -1) + " OFFSET " + std::to_string(q.Start);
  return sql;
}

// Takes the parameters as "name=value" texts, one list entry each. What the parser refuses leaves
// here as an exception, before any SQL is made, so the tests of refusals need no database.
TQueryArgs QueryOf(const std::vector<std::string>& params) {
  plat::TStringList l;
  for (const auto& p : params) l.Add(p);
  TFilterParser fp;
  fp.SetParams(l);
  return fp.GetQueryArgs();
}

// The zone is read by the C library once per tzset; the date cases set it explicitly.
class ScopedZone {
 public:
  // env_ is a member, so TZ already holds the new zone when the body calls tzset; called earlier,
  // it would read the old one.
  explicit ScopedZone(const char* tz) : env_("TZ", std::string(tz)) { tzset(); }
  ~ScopedZone() { tzset(); }
 private:
  qmtest::ScopedEnv env_;
};

// The column types matter to the comparisons: a filter value bound as text takes on the numeric
// affinity of an INTEGER or REAL column, so Value > '1' compares numbers, not characters.
const char* const kSchema =
    "CREATE TABLE AlarmRecord(ID INTEGER PRIMARY KEY, BatteryNo INTEGER, BatteryName TEXT, StartTime TEXT,"
    " EndTime TEXT, AlarmType TEXT, StringName TEXT, Value REAL, DisplayName TEXT, Acknowledged INTEGER,"
    " StringNo INTEGER, EndStyle INTEGER, DisplayNo INTEGER, LowLimit REAL, HighLimit REAL, BlkFr INTEGER,"
    " BlkTo INTEGER);";
// Columns not named here stay NULL. Row 5 has the earliest StartTime, so order by ID and order by
// time differ, and row 4 holds a quote and a semicolon in its texts.
const char* const kRows =
    "INSERT INTO AlarmRecord(ID,BatteryNo,StartTime,AlarmType,DisplayName,Acknowledged,Value) VALUES"
    " (1,1,'2026-03-14T23:30:00','V','Cell 1',0,2.5),(2,1,'2026-03-15T08:00:00','T','Cell 2',1,40),"
    " (3,2,'2026-03-15T23:30:00','V','Cell 3',0,1.7),(4,3,'2026-03-16T01:00:00','O''Brien','x;y',0,0),"
    " (5,2,'2026-03-10T10:00:00','Z','Cell 5',1,9);";

// Each instance has its own in-memory database, filled at construction and gone when closed, so
// one test cannot see the rows of another. Page sends its two statements through Each, which
// checks a statement before running it.
struct Db {
  sqlite3* db = nullptr;
  Db() {
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    sqlite3_exec(db, kRows, nullptr, nullptr, nullptr);
  }
  ~Db() { sqlite3_close(db); }
  // Ids of the page and the Total, as the store reads them.
  std::pair<std::string, int> Page(const TQueryArgs& q) {
    // Every ID is followed by a comma, the last one too: rows 1 and 2 give "1,2,", and no rows
    // give an empty string.
    std::string ids;
    Each(PageSql(q), q, [&](sqlite3_stmt* st) { ids += std::to_string(sqlite3_column_int(st, 0)) + ","; });
    int total = 0;
    // The count has the same filter but neither order nor LIMIT, so the total covers all matching
    // rows even when the page shows fewer.
    Each("SELECT COUNT(*) FROM AlarmRecord WHERE " + AlarmFilterSql(q.Filter).Where, q,
         [&](sqlite3_stmt* st) { total = sqlite3_column_int(st, 0); });
    return {ids, total};
  }
  // Prepares, checks, binds and steps one statement, calling f with the statement on each row. It
  // returns void because gtest's ASSERT macros return from the function they stand in; after such
  // a failure Page still goes on with what it has gathered.
  template <class F>
  void Each(const std::string& sql, const TQueryArgs& q, F f) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, &tail), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
    // SQLite compiles the first statement only and points tail at the rest, so any text left there
    // would be a second statement that came in through the filter.
    EXPECT_EQ(std::string(tail), "") << "more than one statement: " << sql;
    const TAlarmFilterSql filter = AlarmFilterSql(q.Filter);
    // The highest placeholder number must equal the number of values. SQLite reads an unbound
    // placeholder as NULL, so one value short would quietly match nothing instead of failing.
    ASSERT_EQ(sqlite3_bind_parameter_count(st), static_cast<int>(filter.Values.size())) << sql;
    filter.Bind(st);
    while (sqlite3_step(st) == SQLITE_ROW) f(st);
    sqlite3_finalize(st);
  }
};

// Follows parameters through the parser to the clauses and the page numbers. Without conditions
// the filter is "1=1", which keeps the WHERE valid. Sorting by StartTime alone gains ID as a last
// key in the same direction, so equal times still have a fixed order; RowID comes out as ID, and
// the sort key after it is dropped, since a unique key leaves no ties to settle.
TEST(FilterParserTest, WhereOrderAndLimitParts) {
  struct Case {
    std::vector<std::string> params;
    std::string where;
    std::vector<std::string> args;
    std::string orderBy;
    // A limit of 0 stands for no limit. A negative start (-5) and texts that are no numbers ("x1",
    // "2y") come out as 0 rather than as an error.
    int64_t start, limit;
  } cases[] = {
      {{}, "1=1", {}, "ID", 0, 0},
      {{"filter=[]"}, "1=1", {}, "ID", 0, 0},
      {{R"(filter=[{"operator":"eq","property":"AlarmType","value":"V"}])"}, "(AlarmType = ?1)", {"t:V"}, "ID", 0, 0},
      {{R"(filter=[{"operator":"gt","property":"Value","value":"1"},{"operator":"lt","property":"BatteryNo","value":"3"}])"},
       "(Value > ?1) AND (BatteryNo < ?2)", {"t:1", "t:3"}, "ID", 0, 0},
      {{R"(filter=[{"operator":"like","property":"DisplayName","value":"abc"}])"}, "(DisplayName LIKE ?1)", {"t:%abc%"},
       "ID", 0, 0},
      {{R"(filter=[{"operator":"in","property":"BatteryNo","value":"[1,2]"}])"}, "(BatteryNo IN (?1,?2))",
       {"i:1", "i:2"}, "ID", 0, 0},
      {{R"(filter=[{"operator":"in","property":"BatteryNo","value":[1,2.5]}])"}, "(BatteryNo IN (?1,?2))",
       {"i:1", "r:2.5"}, "ID", 0, 0},
      {{R"(filter=[{"operator":"in","property":"AlarmType","value":"['V','O''B']"}])"}, "(AlarmType IN (?1,?2))",
       {"t:V", "t:O'B"}, "ID", 0, 0},
      {{R"(sort=[{"property":"StartTime","direction":"DESC"}])"}, "1=1", {}, "StartTime DESC, ID DESC", 0, 0},
      {{R"(sort=[{"property":"BatteryNo","direction":"asc"},{"property":"ID","direction":"DESC"}])"}, "1=1", {},
       "BatteryNo, ID DESC", 0, 0},
      {{R"(sort=[{"property":"RowID","direction":"asc"},{"property":"Value","direction":"DESC"}])"}, "1=1", {}, "ID", 0, 0},
      {{"limit=25", "start=50"}, "1=1", {}, "ID", 50, 25},
      {{"limit=25", "start=-5"}, "1=1", {}, "ID", 0, 25},
      {{"limit=0", "start=0"}, "1=1", {}, "ID", 0, 0},
      {{"start=10"}, "1=1", {}, "ID", 10, 0},
      {{"limit=x1", "start=2y", "page=3"}, "1=1", {}, "ID", 0, 0},
  };
  // Cases are told apart in a failure by their first parameter; those without any are shown as
  // "(none)".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.empty() ? "(none)" : c.params[0]);
    TQueryArgs q = QueryOf(c.params);
    const TAlarmFilterSql filter = AlarmFilterSql(q.Filter);
    EXPECT_EQ(filter.Where, c.where);
    EXPECT_EQ(ArgsOf(filter), c.args);
    EXPECT_EQ(AlarmOrderSql(AlarmOrderKeys(q.Order)), c.orderBy);
    EXPECT_EQ(q.Start, c.start);
    EXPECT_EQ(q.Limit, c.limit);
  }
}

// The day is written first, so 15/3/2026 is 15 March. One hour ahead of UTC it runs from 23:00:00
// on the 14th to 22:59:59 on the 15th. eq takes both ends, gt compares with the last second and lt
// with the first, so neither gt nor lt lets in a row of the day itself.
TEST(FilterParserTest, DatesAreLocalDaysInUtc) {
  // The sign in the Etc names is reversed: GMT-1 lies east of Greenwich.
  ScopedZone zone("Etc/GMT-1");  // one hour ahead of UTC
  struct Case {
    const char* op;
    std::string where;
    std::vector<std::string> args;
  } cases[] = {
      {"eq", "(StartTime >= ?1) AND (StartTime <= ?2)", {"@2026-03-14T23:00:00", "@2026-03-15T22:59:59"}},
      {"gt", "(StartTime > ?1)", {"@2026-03-15T22:59:59"}},
      {"lt", "(StartTime < ?1)", {"@2026-03-14T23:00:00"}},
      {"like", "(StartTime LIKE ?1)", {"t:%2026-03-14 23:00:00%"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    TQueryArgs q = QueryOf({std::string(R"(filter=[{"operator":")") + c.op +
                            R"(","property":"StartTime","value":"15/3/2026"}])"});
    const TAlarmFilterSql filter = AlarmFilterSql(q.Filter);
    EXPECT_EQ(filter.Where, c.where);
    EXPECT_EQ(ArgsOf(filter), c.args);
  }
  // The eq range finds exactly the rows of that local day.
  Db db;
  auto [ids, total] = db.Page(QueryOf({R"(filter=[{"operator":"eq","property":"StartTime","value":"15/3/2026"}])"}));
  // Row 1, at 23:30 UTC on the 14th, is 00:30 on the 15th in this zone and belongs to the day; row
  // 3, at 23:30 UTC on the 15th, is already 00:30 on the 16th and does not.
  EXPECT_EQ(ids, "1,2,");
  EXPECT_EQ(total, 2);
  // A text that is no date must fail while the parameters are read, since QueryOf makes no
  // statement. The type expected is EConvertError, not the EFilterError that the other refusals
  // are tested for.
  EXPECT_THROW(QueryOf({R"(filter=[{"operator":"eq","property":"EndTime","value":"tomorrow"}])"}), plat::EConvertError);
}

// The days daylight saving changes are 25 and 23 hours long: a day's range and "after that day" run
// to the next local midnight, not to 24 hours after the first.
TEST(FilterParserTest, DaysOfADaylightSavingChangeAreTheirWholeLocalDay) {
  // On 25 October 2026 the zone goes from UTC+2 to UTC+1, so the day begins at 22:00 UTC and ends
  // at 22:59:59 UTC a day later, 25 hours in all. On 29 March it goes the other way: 23:00 to
  // 21:59:59, 23 hours.
  ScopedZone zone("Europe/Berlin");
  struct Case {
    const char* op;
    const char* day;
    std::vector<std::string> args;
  } cases[] = {
      {"eq", "25/10/2026", {"@2026-10-24T22:00:00", "@2026-10-25T22:59:59"}},
      {"gt", "25/10/2026", {"@2026-10-25T22:59:59"}},
      {"lt", "26/10/2026", {"@2026-10-25T23:00:00"}},
      {"eq", "29/3/2026", {"@2026-03-28T23:00:00", "@2026-03-29T21:59:59"}},
      {"gt", "29/3/2026", {"@2026-03-29T21:59:59"}},
  };
  // The start used for lt 26/10 is one second after the end used for eq 25/10, so neighbouring
  // days neither overlap nor leave a gap of whole seconds.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.day);
    TQueryArgs q = QueryOf({std::string(R"(filter=[{"operator":")") + c.op + R"(","property":"StartTime","value":")" +
                            c.day + R"("}])"});
    EXPECT_EQ(ArgsOf(AlarmFilterSql(q.Filter)), c.args);
  }
}

// Client text that would change the statement is refused with a message naming it.
TEST(FilterParserTest, RefusesInjectionAndBadInput) {
  // Properties and operators must match known names exactly, case included: AlarmType is accepted,
  // alarmtype is not. A list sent as text must be wholly a list of literals, so an empty list, a
  // comment, a subquery or anything after the closing bracket refuses all of it. JSON that is
  // valid but of the wrong shape gets the same message as broken JSON.
  struct Case {
    std::string param;
    std::string message;
  } cases[] = {
      {R"(filter=[{"operator":"eq","property":"AlarmType'","value":"V"}])", "Unknown filter property: AlarmType'"},
      {R"(filter=[{"operator":"eq","property":"ID;DELETE FROM AlarmRecord","value":"1"}])", "Unknown filter property: ID;DELETE FROM AlarmRecord"},
      {R"(filter=[{"operator":"eq","property":"alarmtype","value":"V"}])", "Unknown filter property: alarmtype"},
      {R"(filter=[{"operator":"eq","property":"ID--","value":"1"}])", "Unknown filter property: ID--"},
      {R"(filter=[{"operator":"= 1 OR 1=1 --","property":"ID","value":"1"}])", "Unknown filter operator: = 1 OR 1=1 --"},
      {R"(filter=[{"operator":"ne","property":"ID","value":"1"}])", "Unknown filter operator: ne"},
      {R"(filter=[{"operator":"in","property":"ID","value":"[1,(SELECT ID FROM AlarmRecord)]"}])", "Invalid filter list: [1,(SELECT ID FROM AlarmRecord)]"},
      {R"j(filter=[{"operator":"in","property":"ID","value":"[1) OR (1=1"}])j", "Invalid filter list: [1) OR (1=1"},
      {R"(filter=[{"operator":"in","property":"ID","value":"[1]; DROP TABLE AlarmRecord"}])", "Invalid filter list: [1]; DROP TABLE AlarmRecord"},
      {R"(filter=[{"operator":"in","property":"ID","value":"[1/*x*/]"}])", "Invalid filter list: [1/*x*/]"},
      {R"(filter=[{"operator":"in","property":"ID","value":"[]"}])", "Invalid filter list: []"},
      {R"(filter=[{"operator":"in","property":"ID","value":"['a]"}])", "Invalid filter list: ['a]"},
      {R"(sort=[{"property":"StartTime","direction":"ASC; DROP TABLE AlarmRecord"}])", "Unknown sort direction: ASC; DROP TABLE AlarmRecord"},
      {R"j(sort=[{"property":"(SELECT 1)","direction":"ASC"}])j", "Unknown sort property: (SELECT 1)"},
      {R"(filter={"operator":"eq","property":"ID","value":"1"})", "Error parsing JSON data"},
      {"filter=not json", "Error parsing JSON data"},
      {"sort=\"ID\"", "Error parsing JSON data"},
      {"filter=[1]", "Error parsing JSON data"},
  };
  Db db;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param);
    try {
      QueryOf({c.param});
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const EFilterError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Values travel bound: a quote or a statement in a value only matches rows that hold it.
  auto [ids, total] = db.Page(QueryOf({R"(filter=[{"operator":"eq","property":"AlarmType","value":"O'Brien"}])"}));
  // The row was stored from 'O''Brien', which SQL reads as O'Brien; the value sent has the single
  // quote and is matched as it is.
  EXPECT_EQ(ids, "4,");
  std::tie(ids, total) = db.Page(QueryOf({R"(filter=[{"operator":"eq","property":"AlarmType","value":"V'; DROP TABLE AlarmRecord; --"}])"}));
  EXPECT_EQ(total, 0);
  // All five rows counted again show that the DROP TABLE in the value above was compared as text
  // and not run.
  std::tie(ids, total) = db.Page(QueryOf({}));
  EXPECT_EQ(total, 5);
}

// Accepted filters give the same page and Total as the sqlite3 tool for the same clause written out.
TEST(FilterParserTest, PagesMatchTheSqliteTool) {
  QM_REQUIRE_TOOL("sqlite3");
  // The database has to be a file here, as the tool is another process and could not see an
  // in-memory one.
  qmtest::TempDir dir;
  const std::string file = (dir / "events.db").string();
  ASSERT_EQ(qmtest::Run("sqlite3 " + qmtest::ShellQuote(file), std::string(kSchema) + kRows).exitCode, 0);
  struct Case {
    std::vector<std::string> params;
    // All that follows WHERE, order and page included. The second case can be checked by hand:
    // "ell" is in the names of rows 1, 2, 3 and 5; descending that is 5, 3, 2, 1, and two rows
    // after skipping one are 3 and 2. Where no order is written, the tool's plain scan of this
    // table without indexes goes by ID, as the parser's default order does.
    std::string clause;  // written out by hand
  } cases[] = {
      {{R"(filter=[{"operator":"eq","property":"AlarmType","value":"V"}])"}, "AlarmType = 'V'"},
      {{R"(filter=[{"operator":"like","property":"DisplayName","value":"ell"}])", "limit=2", "start=1",
        R"(sort=[{"property":"ID","direction":"DESC"}])"}, "DisplayName LIKE '%ell%' ORDER BY ID DESC LIMIT 2 OFFSET 1"},
      {{R"(filter=[{"operator":"in","property":"BatteryNo","value":"[1,3]"},{"operator":"gt","property":"Value","value":"1"}])"},
       "BatteryNo IN (1,3) AND Value > 1"},
      {{R"(filter=[{"operator":"in","property":"AlarmType","value":"['Z','O''Brien']"}])", "start=1"},
       "AlarmType IN ('Z','O''Brien') LIMIT -1 OFFSET 1"},
      {{R"(filter=[{"operator":"eq","property":"Acknowledged","value":"1"}])"}, "Acknowledged = 1"},
  };
  sqlite3* db = nullptr;
  // Opened for reading only, so a query made from parameters cannot alter the file that the tool
  // reads next.
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clause);
    TQueryArgs q = QueryOf(c.params);
    // One ID a line, as the tool prints them, so that the two outputs can be compared as whole
    // texts.
    std::string ids;
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, PageSql(q).c_str(), -1, &st, nullptr), SQLITE_OK);
    AlarmFilterSql(q.Filter).Bind(st);
    while (sqlite3_step(st) == SQLITE_ROW) ids += std::to_string(sqlite3_column_int(st, 0)) + "\n";
    sqlite3_finalize(st);
    auto tool = qmtest::Run("sqlite3 " + qmtest::ShellQuote(file) + " " +
                            qmtest::ShellQuote("SELECT ID FROM AlarmRecord WHERE " + c.clause + ";"));
    EXPECT_EQ(ids, tool.output);
  }
  sqlite3_close(db);
}

// A body may be a list of acknowledgements or a single object. A missing ID is taken as 0, a byte
// order mark before the JSON is skipped, and an empty body means nothing to acknowledge.
// ExpectedRowCount follows the number of entries.
TEST(FilterParserTest, Acknowledgements) {
  struct Case {
    std::string body;
    std::vector<std::pair<int64_t, bool>> acks;
  } cases[] = {
      {R"([{"ID":3,"Acknowledged":true},{"ID":4,"Acknowledged":false}])", {{3, true}, {4, false}}},
      {R"({"ID":7,"Acknowledged":true})", {{7, true}}},
      {R"({"Acknowledged":true})", {{0, true}}},
      {"\xEF\xBB\xBF[]", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TFilterParser fp;
    fp.SetBody(c.body);
    TUpdateArgs u = fp.GetUpdateQuery("AlarmRecord");
    std::vector<std::pair<int64_t, bool>> acks;
    for (const TAcknowledgement& a : u.Acknowledgements) acks.push_back({a.ID, a.Acknowledged});
    EXPECT_EQ(acks, c.acks);
    EXPECT_EQ(u.ExpectedRowCount, static_cast<int32_t>(c.acks.size()));
  }
  // Broken JSON, a bare number and a list of something other than objects are all refused. SetBody
  // stands outside the check, so it has to take any text; the error comes from GetUpdateQuery.
  for (const char* bad : {"{not json", "42", "[1]"}) {
    TFilterParser fp;
    fp.SetBody(bad);
    EXPECT_THROW(fp.GetUpdateQuery("AlarmRecord"), EFilterError) << bad;
  }
  TFilterParser other;
  other.SetBody(R"({"ID":7,"Acknowledged":true})");
  // The same body was accepted above for AlarmRecord, so it is the table name alone that is
  // refused here.
  EXPECT_THROW(other.GetUpdateQuery("CycleRecord"), EFilterError);
}

TEST(FilterParserTest, RequiredJsonPaths) {
  // The first path in this order that is missing is the one reported, which is why "user" stands
  // before "user.email": without a user the message names user, with an empty one it names
  // user.email.
  const std::vector<std::string> command = {"command", "argType", "arg", "user", "user.email"};
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", "Error parsing empty string as JSON"},
      {"{oops", "Error parsing JSON data"},
      {R"({"command":"manualScan","argType":"bool","arg":"1"})", "Missing property: user"},
      {R"({"command":"manualScan","argType":"bool","arg":"1","user":{}})", "Missing property: user.email"},
      {R"({"command":"manualScan","argType":"bool","arg":"","user":{"email":"a@b"}})", "Missing property: arg"},
      {R"({"command":"manualScan","argType":"bool","arg":"1","user":{"email":"a@b"}})", ""},
      {R"({"command":"manualScan","argType":"bool","arg":"1","user":"{\"email\":\"a@b\"}"})", ""},
      {R"({"command":"manualScan","argType":"bool","arg":"1","user":"{bad"})", "Missing property: user.email"},
  };
  // An empty text counts as missing, as with arg. The user may also be an object written as JSON
  // inside a string; if that inner text is broken, the error is a missing user.email and not a
  // parsing error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      ParseRequiredJson(c.body, command);
      // Reached when the body was accepted; a case that expected an error fails here and shows the
      // message that did not come.
      EXPECT_EQ(c.error, "");
    } catch (const EFilterError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // Upper or lower case "true" and "1" give true; the other texts tried, the empty one included,
  // give false and no exception.
  for (auto [text, want] : {std::pair{"TRUE", true}, {"true", true}, {"1", true}, {"yes", false}, {"0", false}, {"", false}})
    EXPECT_EQ(ParseBoolArg(text), want) << text;
}

// Random filter, sort, start and limit texts: an error or a single statement SQLite accepts that
// reads only allowed columns; never a crash.
TEST(FilterParserTest, FuzzedParametersGiveErrorOrSafeQuery) {
  Db db;
  // The authorizer has to be a plain C function pointer, so its lambda cannot capture anything. It
  // reaches the set through this static pointer, which is set anew to the local set on each run.
  static std::set<std::string>* seen = nullptr;
  std::set<std::string> columns;
  seen = &columns;
  sqlite3_set_authorizer(
      db.db,
      [](void*, int action, const char* a, const char* b, const char*, const char*) {
        // For SQLITE_READ the two texts are the table and the column, kept as "AlarmRecord.ID" for
        // the check after the loop.
        if (action == SQLITE_READ && b) seen->insert(std::string(a) + "." + b);
        // SQLITE_FUNCTION must be allowed because SQLite carries out LIKE as a function call;
        // without it, accepted like filters would fail to compile.
        if (action == SQLITE_SELECT || action == SQLITE_READ || action == SQLITE_FUNCTION) return SQLITE_OK;
        return SQLITE_DENY;
      },
      nullptr);
  const std::vector<std::string> seeds = {
      R"([{"operator":"eq","property":"AlarmType","value":"V"},{"operator":"in","property":"ID","value":"[1,'a']"}])",
      R"([{"operator":"like","property":"DisplayName","value":"x"},{"operator":"gt","property":"Value","value":"2"}])",
      R"([{"property":"StartTime","direction":"DESC"},{"property":"ID","direction":"asc"}])",
  };
  std::mt19937 rng(qmtest::FuzzSeed(3301));
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    // The first two seeds are filters, used in turn, and the third is the sort. The characters
    // handed over are those with a meaning in JSON or SQL, so edits tend to hit the structure.
    std::string filter = qmtest::Mutate(seeds[i % 2], rng, "[]{}\"',;()-/*");
    std::string sort = qmtest::Mutate(seeds[2], rng, "[]{}\"',;()-/*");
    // A braced list is evaluated from left to right, so start draws from rng before limit and a
    // run can be repeated from its seed. The "x" makes some start texts no number at all.
    std::vector<std::string> params = {"filter=" + filter, "sort=" + sort,
                                       "start=" + qmtest::RandomText(rng, "-0123456789x", 6),
                                       "limit=" + qmtest::RandomText(rng, "-0123456789", 6)};
    TQueryArgs q;
    try {
      q = QueryOf(params);
    } catch (const std::exception&) {
      // Any standard exception counts as a refusal here; a crash, or another kind of exception,
      // would still fail the test.
      continue;
    }
    ++accepted;
    // The statement is compiled but never stepped, so no values are bound; compiling is enough to
    // call the authorizer for every column it reads.
    const std::string sql = "EXPLAIN " + PageSql(q);
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.db, sql.c_str(), -1, &st, &tail), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db.db);
    EXPECT_EQ(std::string(tail), "") << sql;
    EXPECT_EQ(sqlite3_bind_parameter_count(st), static_cast<int>(AlarmFilterSql(q.Filter).Values.size())) << sql;
    sqlite3_finalize(st);
  }
  // Without this the test would also pass if the parser refused everything and no statement was
  // ever checked.
  EXPECT_GT(accepted, 0);
  for (const auto& c : columns) {
    // "AlarmRecord." has 12 characters, so substr(12) below is the bare column name. The ASSERT
    // comes first because substr throws on a text shorter than that.
    ASSERT_EQ(c.rfind("AlarmRecord.", 0), 0u) << c;
    EXPECT_TRUE(IsAlarmRecordColumn(c.substr(12))) << c;
  }
  // columns is declared after db and so is destroyed before it; the hook that writes to it is
  // taken off while both still exist.
  sqlite3_set_authorizer(db.db, nullptr, nullptr);
}

// Random acknowledge and command bodies: an error or statements of the fixed form; never a crash.
TEST(FilterParserTest, FuzzedBodies) {
  // An acknowledgement list, a simple command, and an alarm level command whose user is JSON
  // inside a string. The backslash among the edit characters below is there to disturb that inner
  // level of quoting.
  const std::vector<std::string> seeds = {
      R"([{"ID":3,"Acknowledged":true},{"ID":4,"Acknowledged":false}])",
      R"({"id":5,"command":"manualScan","argType":"bool","arg":"1","user":{"email":"a@b"}})",
      R"({"command":"setAlarmLevels","argType":"string","arg":{"data":{"voltage":{"highLimit":"2","lowLimit":"1"}}},"user":"{\"email\":\"x\"}"})",
  };
  std::mt19937 rng(qmtest::FuzzSeed(3302));
  for (int i = 0; i < 3000; ++i) {
    TFilterParser fp;
    fp.SetBody(qmtest::Mutate(seeds[i % seeds.size()], rng, "[]{}\":,\\"));
    try {
      TUpdateArgs u = fp.GetUpdateQuery("AlarmRecord");
      EXPECT_EQ(u.ExpectedRowCount, static_cast<int32_t>(u.Acknowledgements.size()));
    } catch (const std::exception&) {
    }
    // A try of its own, so that a body refused as an acknowledgement is still read as a command.
    // The alarm settings are reached only when the command itself was accepted.
    try {
      TRemoteCommand cmd;
      fp.PopulateRemoteCommand(cmd);
      TQMAlarmSettings levels;
      fp.PopulateAlarmSettings(levels);
    } catch (const std::exception&) {
    }
  }
}

// Filter values that begin with the storage framework's binary (\ufff0) or date (\ufff1) marker or
// hold a NUL, randomly edited, through the event store on a file: whatever the store accepts, the
// count equals the records of the unpaged query, and the store logs no error.
TEST(FilterParserTest, FuzzedMarkerValuesCountWhatTheStoreReturns) {
  qmtest::TempDir dir;
  const std::string file = (dir / "quellmark.db3").string();
  // The store comes first: the folder is new, so the AlarmRecord table that the INSERT below needs
  // is there only once the store has been made.
  auto store = std::make_unique<TDataStore>(file);
  std::vector<std::string> log;
  store->OnLog = [&](std::string_view format, std::span<const plat::FormatArg> args) {
    // Formatted at once into a string of its own, because the format and arguments are only views
    // that need not outlive the call.
    log.push_back(plat::FormatV(format, args));
  };
  // The rows go in by a second connection and not through the store. A CAST from a blob literal
  // puts exact bytes into a TEXT column, a NUL among them. The connection is closed before the
  // first query, so it holds no lock on the file.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO AlarmRecord(ID,BatteryName,StringName,DisplayName,AlarmType,EndStyle) VALUES"
                         " (1,CAST(X'EFBFB051554A44' AS TEXT),'S1','C1','HV',1),"
                         " (2,CAST(X'EFBFB1' AS TEXT)||'2019-06-01T08:00:00','S1','C2','LV',2),"
                         " (3,'Bank 1',CAST(X'EFBFB0' AS TEXT),CAST(X'4300' AS TEXT)||'x','HZ',1),"
                         " (4,'Bank 2','S2','C4','HV',1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // Values made of the pieces that matter, in filters of one or two elements; and a few whole
  // filters with random edits.
  const std::string pieces[] = {"\\ufff0", "\\ufff1", "\\u0000", "QUJD", "AQI=", "2019-06-01T08:00:00", "C",
                                "S1",      "x",       "'",       "%",    "_",    "\\\\"};
  const char* const operators[] = {"eq", "gt", "lt", "like"};
  const char* const properties[] = {"BatteryName", "StringName", "DisplayName", "AlarmType"};
  const std::string seeds[] = {
      R"([{"operator":"eq","property":"BatteryName","value":"\ufff0QUJD"}])",
      R"([{"operator":"in","property":"StringName","value":["\ufff0","S\u00001","\ufff1AQI="]}])",
  };
  std::mt19937 rng(qmtest::FuzzSeed(3303));
  // Builds one filter element as JSON text. The pieces are escapes that become characters only
  // when the JSON is parsed, and none holds a bare double quote, so each element is well formed
  // whatever is drawn.
  auto element = [&] {
    std::string value;
    // n starts at 0 to 3 and the loop includes 0, so a value has one to four pieces and is never
    // empty.
    for (int n = static_cast<int>(rng() % 4); n >= 0; --n) value += pieces[rng() % std::size(pieces)];
    return std::string(R"({"operator":")") + operators[rng() % std::size(operators)] + R"(","property":")" +
           properties[rng() % std::size(properties)] + R"(","value":")" + value + "\"}";
  };
  int accepted = 0, found = 0;
  for (int i = 0; i < 400; ++i) {
    std::string filter;
    // One filter in eight, 50 of the 400, is an edited seed and may be broken JSON. These are also
    // the only ones with the "in" operator, which element() does not use.
    if (i % 8 == 7) filter = qmtest::Mutate(seeds[rng() % std::size(seeds)], rng, "\\u0fF1[]\"");
    else filter = "[" + element() + (rng() % 2 ? "," + element() : "") + "]";
    TQueryArgs q;
    try {
      q = QueryOf({"filter=" + filter});
    } catch (const std::exception&) {
      continue;
    }
    ++accepted;
    const auto page = store->GetAlarms(q);
    // No start or limit is sent, so the page holds every match and must be as long as the separate
    // Total says. Different readings of a marker by the count and by the query would show here.
    ASSERT_EQ(page->Total, page->Records->Count()) << filter;
    found += page->Total;
  }
  // 350 of the filters are well formed, so this holds even if all 50 edited ones are refused, but
  // not if whole groups of marker values were turned away.
  EXPECT_GT(accepted, 300);
  // Equal counts prove little if they are all 0; some filters must have found rows.
  EXPECT_GT(found, 0);
  // gtest evaluates the streamed message only on failure, so front() is not called on an empty
  // log.
  EXPECT_TRUE(log.empty()) << log.front();
}

}  // namespace
