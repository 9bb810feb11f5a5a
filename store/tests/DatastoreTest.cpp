// TDataStore on a real file: alarms started, ended, closed, paged, counted and acknowledged; charge
// cycles step by step; local times across both daylight-saving transitions; engine errors logged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "lib/orm/SQLite3/SQLite3CommonsSerializer.h"
#include "platform/Clock.h"
#include "store/tests/StoreTestSupport.h"
#include "store/uDatastore.h"

namespace {

using namespace storetest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const char* const kCET = "CET-1CEST,M3.5.0,M10.5.0/3";

class Datastore : public ::testing::Test {
 protected:
  void SetUp() override {
    file = (dir / "quellmark.db3").string();
    store = std::make_unique<TDataStore>(file);
    store->OnLog = [this](std::string_view format, std::span<const plat::FormatArg> args) {
      log.push_back(plat::FormatV(format, args));
    };
  }
  void TearDown() override { store.reset(); }

  // Column 0 of the first row, through a connection of its own.
  std::string Raw(const std::string& sql) {
    const auto r = Sqlite3Tool(file, sql);
    std::string out = r.output;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::unique_ptr<TAlarmRecord> Alarm(int32_t id) { return store->FindById<TAlarmRecord>(id); }

  ScopedTZ tz{"UTC-1"};
  qmtest::TempDir dir;
  std::string file;
  std::unique_ptr<TDataStore> store;
  std::vector<std::string> log;
};

// ---- alarms --------------------------------------------------------------------------------------------

TEST_F(Datastore, AlarmStartIsStoredActiveInUtcAndItsEndClosesIt) {
  store->SaveAlarm(StartEvent(2, 1, 17, "HV", WallSeconds(2017, 10, 5, 12, 0, 0), 4.25f).get());
  EXPECT_EQ(Raw("select StartTime || '|' || EndTime || '|' || EndStyle || '|' || Acknowledged || '|' || Value "
                "from AlarmRecord"),
            "2017-10-05T11:00:00||1|0|4.25");
  // An end for another probe changes nothing; the matching one (type in another case) ends it.
  store->SaveAlarm(EndEvent(2, 1, 18, "HV", WallSeconds(2017, 10, 5, 12, 5, 0)).get());
  EXPECT_EQ(Raw("select EndStyle || '|' || EndTime from AlarmRecord"), "1|");
  store->SaveAlarm(EndEvent(2, 1, 17, "hv", WallSeconds(2017, 10, 5, 12, 5, 0)).get());
  EXPECT_EQ(Raw("select EndStyle || '|' || EndTime from AlarmRecord"), "2|2017-10-05T11:05:00");
  // A second end finds no active row.
  store->SaveAlarm(EndEvent(2, 1, 17, "HV", WallSeconds(2017, 10, 5, 13, 0, 0)).get());
  EXPECT_EQ(Raw("select EndTime from AlarmRecord"), "2017-10-05T11:05:00");
  const auto rec = Alarm(1);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->AlarmType, "HV");
  EXPECT_EQ(rec->BatteryName, "Bank 2");
  EXPECT_EQ(rec->DisplayName, "C 17");
  EXPECT_EQ(rec->BlkTo, 18);
  EXPECT_DOUBLE_EQ(rec->HighLimit, 2.25);
  EXPECT_EQ(rec->EndStyle, esEnded);
  EXPECT_TRUE(log.empty()) << log.front();
}

// A start that may have landed before the program stopped, with no row of it known (the first
// write replayed from a first-version pending file): it is taken as landed only when the table's
// last row is that start as it landed, with the same values, still active and without an end. The
// same alarm ended since (it flapped within its second), or closed by a reset, is another alarm.
// The same for a charge start: an event that ended or has totals is another episode's. A start of
// exactly midnight UTC, which the row keeps as its date alone, is found as midnight.
TEST_F(Datastore, AStartThatMayHaveLandedIsTakenAsLandedOnlyAsItLanded) {
  struct Case {
    int64_t at;
    const char* stored;
  } cases[] = {{WallSeconds(2024, 5, 6, 7, 0, 0), "2024-05-06T06:00:00"},
               {WallSeconds(2026, 12, 12, 1, 0, 0), "2026-12-12"}};  // one hour ahead of UTC
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    TearDown();
    std::filesystem::remove(file);
    store = std::make_unique<TDataStore>(file);
    const int64_t at = c.at;
    const auto start = StartEvent(2, 1, 17, "HV", at, 4.25f);
    const int32_t first = store->WriteAlarmStart(*start);
    EXPECT_EQ(Raw("select StartTime from AlarmRecord"), c.stored);
    EXPECT_EQ(store->WriteAlarmStart(*start, true), first);
    EXPECT_EQ(Raw("select count(*) from AlarmRecord"), "1");
    store->WriteAlarmEnd(*EndEvent(2, 1, 17, "HV", at));
    const int32_t second = store->WriteAlarmStart(*start, true);
    EXPECT_GT(second, first);
    store->WriteCloseActive(esUserEnded, LocalToUtc(TimeStampToLocal(at)));
    EXPECT_GT(store->WriteAlarmStart(*start, true), second);
    EXPECT_EQ(Raw("select group_concat(EndStyle) from AlarmRecord"), "2,3,1");

    const TDateTime began = LocalToUtc(TimeStampToLocal(at));
    const int32_t event = store->WriteChargeStart(ctDischarge, began, 1, "Bank 1");
    EXPECT_EQ(Raw("select StartTime from EventRecord"), c.stored);
    EXPECT_EQ(store->WriteChargeStart(ctDischarge, began, 1, "Bank 1", true), event);
    ASSERT_TRUE(store->WriteChargeTotals(event, -0.5, -6));
    EXPECT_GT(store->WriteChargeStart(ctDischarge, began, 1, "Bank 1", true), event);
    EXPECT_EQ(Raw("select count(*) from EventRecord"), "2");
  }
}

// Every column of every row of a table, as the file holds it: each value's storage class and its
// quote() text, and its bytes (a real's bits, an integer, a text's or a blob's bytes).
std::vector<std::string> StoredRows(const std::string& file, const std::string& table) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"cannot open " + file};
  }
  sqlite3_stmt* names = nullptr;
  sqlite3_prepare_v2(db, ("SELECT * FROM " + table + " LIMIT 0").c_str(), -1, &names, nullptr);
  std::string typed;
  for (int c = 0; names && c < sqlite3_column_count(names); ++c) {
    const std::string n = sqlite3_column_name(names, c);
    typed += ", typeof(" + n + ") || ':' || quote(" + n + ")";
  }
  sqlite3_finalize(names);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, ("SELECT *" + typed + " FROM " + table + " ORDER BY rowid").c_str(), -1, &st, nullptr);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      row += sqlite3_column_name(st, c);
      row += '=';
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_FLOAT: {
          const double d = sqlite3_column_double(st, c);
          row += "real bits " + std::to_string(std::bit_cast<uint64_t>(d));
          break;
        }
        case SQLITE_INTEGER: row += "integer " + std::to_string(sqlite3_column_int64(st, c)); break;
        case SQLITE_NULL: row += "null"; break;
        default:
          row += sqlite3_column_type(st, c) == SQLITE_TEXT ? "text " : "blob ";
          row.append(static_cast<const char*>(sqlite3_column_blob(st, c)),
                     static_cast<size_t>(sqlite3_column_bytes(st, c)));
      }
      row += '|';
    }
    rows.push_back(row);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// The store writes an alarm start by a statement of its own: the row must be the one the
// framework's add wrote, column by column and byte by byte (types, numbers as the framework rounds
// them, its time text, '' for no end), with the same ID, over the values an event may carry; and a
// start it wrote is one that a replay recognises as landed.
TEST(AlarmStartRow, StoredAsTheFrameworksAddStoresIt) {
  ScopedTZ tz{kCET};
  qmtest::TempDir dir;
  const std::string byAdd = (dir / "add.db3").string(), byStore = (dir / "store.db3").string();
  auto framework = std::make_unique<TDataStore>(byAdd);
  auto store = std::make_unique<TDataStore>(byStore);
  std::vector<std::string> log;
  store->OnLog = [&](std::string_view format, std::span<const plat::FormatArg> args) {
    log.push_back(plat::FormatV(format, args));
  };
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::string type, battery, string, cell;
    float value, low, high;
    int64_t stamp;
    int32_t no;
  };
  const int64_t at = WallSeconds(2026, 12, 15, 9, 30, 0);
  std::vector<Case> cases = {
      {"plain", "HV", "Battery 1", "String 1", "1", 14.2f, 12.0f, 13.8f, at, 1},
      {"17 digits when widened", "LV", "B", "S", "2", 14.1956024f, 0.1f, 13.8000002f, at + 1, 2},
      {"zeros and a negative zero", "HZ", "B", "S", "3", 0.0f, -0.0f, 0.0f, at + 2, 0},
      {"negatives", "LT", "B", "S", "4", -40.5f, -273.15f, -1e-3f, at + 3, -1},
      {"whole numbers", "HC", "B", "S", "5", 16777216.0f, 1e10f, -7.0f, at + 4, INT32_MAX},
      {"huge magnitudes", "LC", "B", "S", "6", std::numeric_limits<float>::max(), -1e20f, 3.0e38f, at + 5, INT32_MIN},
      {"tiny magnitudes", "HT", "B", "S", "7", std::numeric_limits<float>::min(),
       std::numeric_limits<float>::denorm_min(), -1.17549435e-38f, at + 6, 7},
      {"not a number", "TRC", "B", "S", "8", kNaN, 1.0f, 2.0f, at + 7, 8},
      {"empty labels", "TRS", "", "", "", 1.5f, 1.0f, 2.0f, at + 8, 9},
      {"labels not ASCII", "TRD", "Batterie Ü 1", "Strang «Nord»", "Zelle 电池 12 🔋", 2.5f, 1.0f, 2.0f, at + 9, 10},
      {"escapes and a NUL", "CHT", "Bank\t\"A\"\\B\r\n", std::string("S\0x", 3), "\x01\x1f/", 3.5f, 1, 2, at + 10, 11},
      {"bytes not UTF-8", "CLT", "\xff\xfe", "\xc3", "a\x80", 4.5f, 1, 2, at + 11, 12},
      {"markers of the framework", "CTRS", "\xEF\xBF\xB0QUJD", "\xEF\xBF\xB1" "2020-01-01", "\xEF\xBF\xB1", 5, 1, 2,
       at + 12, 13},
      {"a type in other case", "ctrd", "B", "S", "c", 6, 1, 2, at + 13, 14},
      {"an empty type", "", "B", "S", "c", 7, 1, 2, at + 14, 15},
      {"before 1970", "SHV", "B", "S", "c", 8, 1, 2, WallSeconds(1969, 12, 31, 0, 0, 0), 16},
      {"in the hour repeated", "SLV", "B", "S", "c", 9, 1, 2, WallSeconds(2026, 10, 25, 2, 30, 0), 17},
      {"late", "HSR", "B", "S", "c", 10, 1, 2, WallSeconds(2099, 12, 31, 23, 59, 59), 18},
      {"type LZ", "LZ", "B", "S", "c", 11, 1, 2, at + 15, 19},
  };
  // Numbers and times of any bit pattern a reading may have (seeded).
  std::mt19937 rng(104);
  for (int i = 0; i < 200; ++i) {
    const auto bits = [&] {
      const float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
      return std::isfinite(f) ? f : 1.25f;
    };
    // Noon of a day from 1970 to 2079: a local time that always exists.
    const int64_t noon = static_cast<int64_t>(rng() % 40000) * 86400 + 43200;
    cases.push_back({"seeded", "HV", "B", "S", "c", bits(), bits(), bits(), noon, static_cast<int32_t>(rng())});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = StartEvent(c.no, c.no, c.no, c.type, c.stamp, c.value);
    e->BatteryLabel = c.battery;
    e->StringLabel = c.string;
    e->CellLabel = c.cell;
    e->LowLimit = c.low;
    e->HighLimit = c.high;
    // The row as the framework's add made it before the store wrote its own.
    TAlarmRecord rec;
    rec.AlarmType = e->AlarmType;
    rec.BatteryNo = e->BatteryNo;
    rec.BatteryName = e->BatteryLabel;
    rec.StringNo = e->StringNo;
    rec.StringName = e->StringLabel;
    rec.DisplayName = e->CellLabel;
    rec.DisplayNo = e->ProbeNumber;
    rec.BlkFr = e->BlkFr;
    rec.BlkTo = e->BlkTo;
    rec.Value = e->Value;
    rec.LowLimit = e->LowLimit;
    rec.HighLimit = e->HighLimit;
    rec.EndStyle = esActive;
    rec.StartTime = LocalToUtc(TimeStampToLocal(e->TimeStamp));
    ASSERT_TRUE(framework->Save(&rec));
    const int32_t id = store->WriteAlarmStart(*e);
    EXPECT_EQ(id, rec.ID());
    // The batch that a stopped program sent finds the row its start made by the ID in its marks,
    // whatever its labels, numbers and time are stored as (a label cut at a NUL, a value that is not
    // a number), and only that row.
    EXPECT_TRUE(store->AlarmRowIs(id, *e));
    EXPECT_TRUE(framework->AlarmRowIs(rec.ID(), *e));
    EXPECT_FALSE(store->AlarmRowIs(id + 1, *e));
  }
  const std::vector<std::string> expected = StoredRows(byAdd, "AlarmRecord"), got = StoredRows(byStore, "AlarmRecord");
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << cases[i].what;
  // The next ID comes from the same sequence.
  EXPECT_EQ(StoredRows(byStore, "sqlite_sequence"), StoredRows(byAdd, "sqlite_sequence"));
  EXPECT_TRUE(log.empty()) << log.front();
}

// Starts of any year the program takes (its pending file takes the years 1 to 9999) are stored at
// the time they came: before 1899-12-30 (where a time of day counts back from its day), and after
// the year 3000 (which the framework's reader reads back as no time).
TEST_F(Datastore, StartsOfAnyYearAreStoredAtTheirOwnTime) {
  struct Case {
    int64_t stamp;
    const char* stored;  // one hour before the local time (UTC-1 is UTC+1 in POSIX)
  };
  for (const Case& c : {Case{WallSeconds(1600, 6, 15, 10, 0, 0), "1600-06-15T09:00:00"},
                        Case{WallSeconds(1899, 12, 29, 6, 30, 0), "1899-12-29T05:30:00"},
                        Case{WallSeconds(5000, 6, 15, 10, 0, 0), "5000-06-15T09:00:00"}}) {
    SCOPED_TRACE(c.stored);
    const int32_t row = store->WriteAlarmStart(*StartEvent(1, 1, 1, "HV", c.stamp));
    EXPECT_EQ(Raw("select StartTime from AlarmRecord where ID = " + std::to_string(row)), c.stored);
    const int32_t event = store->WriteChargeStart(ctDischarge, LocalToUtc(TimeStampToLocal(c.stamp)), 1, "Bank 1");
    EXPECT_EQ(Raw("select StartTime from EventRecord where ID = " + std::to_string(event)), c.stored);
  }
}

TEST_F(Datastore, OneEndEventEndsEveryActiveRowWithItsKeys) {
  const int64_t t = WallSeconds(2018, 1, 2, 3, 4, 5);
  store->SaveAlarm(StartEvent(1, 1, 3, "LV", t).get());
  store->SaveAlarm(StartEvent(1, 1, 3, "LV", t + 60).get());
  store->SaveAlarm(StartEvent(1, 1, 3, "HV", t + 60).get());  // another type stays active
  store->SaveAlarm(EndEvent(1, 1, 3, "LV", t + 120).get());
  EXPECT_EQ(Raw("select group_concat(EndStyle, ',') from (select EndStyle from AlarmRecord order by ID)"), "2,2,1");
}

TEST_F(Datastore, CloseActiveAlarmsEndsOnlyTheActiveOnes) {
  const int64_t t = WallSeconds(2018, 1, 2, 3, 4, 5);
  store->SaveAlarm(StartEvent(1, 1, 1, "HT", t).get());
  store->SaveAlarm(StartEvent(1, 1, 2, "HT", t).get());
  store->SaveAlarm(StartEvent(1, 1, 3, "HT", t).get());
  store->SaveAlarm(EndEvent(1, 1, 3, "HT", t + 10).get());
  EXPECT_EQ(store->CloseActivealarms(esEndedBySystem), 2);
  EXPECT_EQ(Raw("select group_concat(EndStyle, ',') from (select EndStyle from AlarmRecord order by ID)"), "4,4,2");
  EXPECT_EQ(Raw("select EndTime from AlarmRecord where ID = 3"), "2018-01-02T02:04:15");
  EXPECT_EQ(Raw("select count(*) from AlarmRecord where length(EndTime) = 0"), "0");
  EXPECT_EQ(store->CloseActivealarms(esUserEnded), 0);
}

TEST_F(Datastore, PagesCountsAndAcknowledges) {
  const int64_t t = WallSeconds(2019, 6, 1, 8, 0, 0);
  for (int i = 1; i <= 7; ++i) store->SaveAlarm(StartEvent(i % 2 + 1, 1, i, i % 3 ? "HV" : "LT", t + i).get());
  EXPECT_EQ(store->GetAlarmCount(), 7);
  ASSERT_EQ(Raw("insert into AlarmRecord(ID, BatteryName, AlarmType, EndStyle) values "
                "(8, cast(X'EFBFB051554A44' as text), 'HZ', 1), (9, cast(X'EFBFB1' as text) || '2019-06-01T08:00:00', "
                "'HZ', 1)"),
            "");

  using Q = TQueryCondition;
  struct Case {
    const char* what;
    std::vector<TQueryCondition> filter;
    std::vector<std::string> order;
    int64_t start, limit;
    int32_t total;
    std::vector<int32_t> ids;
  };
  const Case cases[] = {
      // Unfiltered: the plain form returns the rows.
      {"all, newest first", {}, {"ID DESC"}, 1, 3, 9, {8, 7, 6}},
      {"all", {}, {}, 0, 0, 9, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      // Filtered: the count ignores the page, the values are bound texts.
      {"type", {Condition("AlarmType", Q::qoEqual, {"hv"})}, {"ID"}, 0, 2, 5, {1, 2}},
      {"battery and type",
       {Condition("BatteryNo", Q::qoEqual, {"2"}), Condition("AlarmType", Q::qoEqual, {"LT"})}, {"ID"}, 0, 0, 1, {3}},
      {"a type with a quote", {Condition("AlarmType", Q::qoEqual, {"x' OR '1'='1"})}, {}, 0, 0, 0, {}},
      // Client texts that begin with the framework's binary (U+FFF0) or date (U+FFF1) marker, or
      // hold a NUL, are texts for the count and the page alike (rows 8 and 9 carry such names).
      {"binary marker", {Condition("BatteryName", Q::qoEqual, {"\xEF\xBF\xB0QUJD"})}, {}, 0, 0, 1, {8}},
      {"after the binary marker", {Condition("BatteryName", Q::qoGreater, {"\xEF\xBF\xB0QUJD"})}, {}, 0, 0, 1, {9}},
      {"date marker", {Condition("BatteryName", Q::qoEqual, {"\xEF\xBF\xB1" "2019-06-01T08:00:00"})}, {}, 0, 0, 1, {9}},
      {"before the date marker",
       {Condition("BatteryName", Q::qoLess, {"\xEF\xBF\xB1"}), Condition("AlarmType", Q::qoEqual, {"LT"})}, {"ID"},
       0, 0, 2, {3, 6}},
      {"a NUL inside", {Condition("BatteryName", Q::qoEqual, {std::string("Bank 1\0 x", 9)})}, {}, 0, 0, 0, {}},
      {"a NUL alone or a name", {Condition("BatteryName", Q::qoIn, {std::string("\0", 1), "Bank 1"})}, {"ID"}, 0, 9,
       3, {2, 4, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto page = store->GetAlarms(ListQuery(c.filter, c.order, c.start, c.limit));
    EXPECT_EQ(page->Total, c.total);
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < page->Records->Count(); ++i)
      ids.push_back(dynamic_cast<TAlarmRecord*>(page->Records->Items(i))->ID());
    EXPECT_EQ(ids, c.ids);
  }
  EXPECT_TRUE(log.empty()) << log.front();
  // A column the alarm record does not have is refused, never written into a statement.
  EXPECT_THROW(store->GetAlarms(ListQuery({Condition("ID) OR (1", Q::qoEqual, {"1"})})), std::invalid_argument);
  EXPECT_THROW(store->GetAlarms(ListQuery({}, {"Value; DROP TABLE AlarmRecord"})), std::invalid_argument);

  // Two acknowledgements change two rows, and the records read afterwards show it; one of a row
  // that is not there changes nothing.
  TUpdateArgs ack;
  ack.Acknowledgements = {{2, true}, {5, true}, {99, true}};
  EXPECT_EQ(store->ExecuteQuery(ack), 2);
  EXPECT_TRUE(Alarm(5)->Acknowledged);
  EXPECT_FALSE(Alarm(4)->Acknowledged);
  ack.Acknowledgements = {{5, false}};
  EXPECT_EQ(store->ExecuteQuery(ack), 1);
  EXPECT_FALSE(Alarm(5)->Acknowledged);
}

// Labels (battery, string, cell) are stored as the texts they are, also when they begin with the
// framework's binary (U+FFF0) or date (U+FFF1) marker: the row holds that text, the record read back
// and the record updated by the alarm's end keep it, and a filter on it finds the row.
TEST_F(Datastore, LabelsAreStoredAsTheTextTheyAre) {
  const std::string labels[] = {"\xEF\xBF\xB0QUJD",          "\xEF\xBF\xB0",      "\xEF\xBF\xB0not base64!",
                                "\xEF\xBF\xB1x",             "\xEF\xBF\xB1" "2019-06-01T08:00:00",
                                "\xEF\xBF\xB1\xEF\xBF\xB0QUJD", "It's \"B1\"\\", "x\xEF\xBF\xB0QUJD"};
  const int64_t t = WallSeconds(2019, 6, 1, 8, 0, 0);
  auto hex = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += "0123456789ABCDEF"[c >> 4], out += "0123456789ABCDEF"[c & 15];
    return out;
  };
  int32_t id = 0;
  for (const std::string& label : labels) {
    SCOPED_TRACE(hex(label));
    ++id;
    auto start = StartEvent(1, 1, id, "HV", t);
    start->BatteryLabel = label;
    start->StringLabel = label + "s";
    start->CellLabel = label;
    store->SaveAlarm(start.get());
    const std::string where = " from AlarmRecord where ID = " + std::to_string(id);
    EXPECT_EQ(Raw("select typeof(BatteryName) || typeof(StringName) || typeof(DisplayName)" + where), "texttexttext");
    EXPECT_EQ(Raw("select hex(BatteryName) || '|' || hex(StringName)" + where), hex(label) + "|" + hex(label + "s"));
    auto rec = Alarm(id);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->BatteryName, label);
    EXPECT_EQ(rec->StringName, label + "s");
    EXPECT_EQ(rec->DisplayName, label);
    // The end rewrites the row through an update.
    store->SaveAlarm(EndEvent(1, 1, id, "HV", t + 60).get());
    EXPECT_EQ(Raw("select EndStyle || '|' || hex(DisplayName)" + where), "2|" + hex(label));
    const auto page = store->GetAlarms(ListQuery({Condition("DisplayName", TQueryCondition::qoEqual, {label}),
                                                  Condition("StringName", TQueryCondition::qoEqual, {label + "s"})}));
    EXPECT_EQ(page->Total, 1);
    ASSERT_EQ(page->Records->Count(), 1);
    EXPECT_EQ(dynamic_cast<TAlarmRecord*>(page->Records->Items(0))->BatteryName, label);
    // A charge cycle and its event keep the battery's name alike.
    TChargeData data(ctDischarge, 0);
    data.UpdateState(true);
    store->StartEvent(data, 1, label);
    const auto event = store->FindById<TEventRecord>(data.EventId());
    ASSERT_TRUE(event);
    EXPECT_EQ(event->BatteryName, label);
    EXPECT_EQ(store->FindById<TCycleRecord>(event->Cycle.GetID())->BatteryName, label);
    store->DeleteAll(plat::ClassInfoFor<TCycleRecord>());
  }
  for (const std::string& line : log) EXPECT_EQ(line, "SQL: Ended 0 recharge cycles");
}

// Text that another program (or an older writer) stored in bytes that are not UTF-8: the records
// the store hands out read it as U+FFFD, so that their JSON (the alarm pages, the cycles) is JSON
// that Python's strict UTF-8 and json modules read.
TEST_F(Datastore, WhateverBytesTheFileHoldsThePagesAreJsonAClientParses) {
  const std::string bad[] = {"'B' || CAST(X'FF' AS TEXT)", "CAST(X'C3' AS TEXT)", "CAST(X'EDA080' AS TEXT)",
                             "CAST(X'F09F98' AS TEXT) || 'x'"};
  for (const std::string& text : bad)
    ASSERT_EQ(Sqlite3Tool(file, "insert into AlarmRecord(BatteryNo, BatteryName, StartTime, EndTime, AlarmType, "
                                "StringName, DisplayName, EndStyle) values (1, " + text + ", '2024-01-01T00:00:00', '', " +
                                    text + ", " + text + ", " + text + ", 1)")
                  .exitCode,
              0);
  ASSERT_EQ(Sqlite3Tool(file, "insert into CycleRecord(BatteryNo, BatteryName, StartTime, EndTime, State) values (1, " +
                                  bad[0] + ", '2024-01-01', '', 0)")
                .exitCode,
            0);
  const auto page = store->GetAlarms(TQueryArgs());
  ASSERT_EQ(page->Records->Count(), 4);
  std::string json = "[";
  for (int32_t i = 0; i < page->Records->Count(); ++i) {
    const auto* rec = dynamic_cast<TAlarmRecord*>(page->Records->Items(i));
    ASSERT_TRUE(rec);
    for (const std::string* text : {&rec->BatteryName, &rec->AlarmType, &rec->StringName, &rec->DisplayName})
      EXPECT_NE(text->find("\xEF\xBF\xBD"), std::string::npos) << *text;
    json += kor::ObjectToJsonText(rec) + ",";
  }
  const auto cycles = store->FindAllCycles(0);
  ASSERT_EQ(cycles->Count(), 1);
  json += kor::ObjectToJsonText(cycles->Items(0)) + "]";
  qmtest::TempDir out;
  qmtest::WriteFile(out / "page.json", json);
  const auto parsed = qmtest::Run(std::string(kPython) +
                                  " -c 'import json,sys; v = json.loads(open(sys.argv[1], \"rb\").read().decode(\"utf-8\")); "
                                  "print(len(v), v[0][\"BatteryName\"] == \"B\\ufffd\")' " +
                                  qmtest::ShellQuote((out / "page.json").string()) + " 2>&1");
  EXPECT_EQ(parsed.output, "5 True\n") << json;
}

TEST_F(Datastore, CountLeavesNoReadLockBehind) {
  store->SaveAlarm(StartEvent(1, 1, 1, "HV", WallSeconds(2019, 6, 1, 8, 0, 0)).get());
  TQueryArgs q;
  EXPECT_EQ(store->GetAlarms(q)->Total, 1);
  EXPECT_EQ(store->GetAlarmCount(), 1);
  // Another connection that does not wait at all can take the write lock at once.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 0);
  EXPECT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE; COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST_F(Datastore, EngineErrorsAreLoggedNotTakenForEmptyAnswers) {
  store->SaveAlarm(StartEvent(1, 1, 1, "HV", WallSeconds(2019, 6, 1, 8, 0, 0)).get());
  ASSERT_EQ(Raw("ALTER TABLE AlarmRecord RENAME TO Gone"), "");
  // The start cannot be added, the end cannot read the active rows: both say so.
  store->SaveAlarm(StartEvent(1, 1, 2, "HV", WallSeconds(2019, 6, 1, 8, 1, 0)).get());
  store->SaveAlarm(EndEvent(1, 1, 1, "HV", WallSeconds(2019, 6, 1, 8, 2, 0)).get());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_THAT(log[0], HasSubstr("Error adding a AlarmRecord record: "));
  EXPECT_THAT(log[0], HasSubstr("no such table"));
  EXPECT_THAT(log[1], HasSubstr("SQL error while reading the active alarms of type HV: "));
  EXPECT_EQ(store->CloseActivealarms(esEndedBySystem), 0);
  EXPECT_EQ(log.size(), 3u);
}

// ---- the active alarms an end finds ------------------------------------------------------------------
// The store remembers which alarms are active instead of scanning the table on every end. These cases
// change the rows behind its back, or reopen it, and check that an end still ends exactly the active
// rows of its key, no fewer and no others.

class ActiveAlarms : public ::testing::Test {
 public:  // the cases' writers reach in
  void Open() {
    store = std::make_unique<TDataStore>(file);
    store->OnLog = [this](std::string_view format, std::span<const plat::FormatArg> args) {
      log.push_back(plat::FormatV(format, args));
    };
  }
  void SetUp() override {
    file = (dir / "quellmark.db3").string();
    Open();
  }
  // The store on a new, empty file.
  void Reopen() {
    store.reset();
    for (const char* suffix : {"", "-journal"}) std::filesystem::remove(file + suffix);
    log.clear();
    Open();
  }
  // A statement on a connection of its own, as another program would run it.
  void Other(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
  std::string Raw(const std::string& sql) {
    std::string out = Sqlite3Tool(file, sql).output;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // "ID:EndStyle:EndTime" of every row, in ID order, read on a connection of its own.
  std::string Rows() {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "select ID, EndStyle, EndTime from AlarmRecord order by ID", -1, &st, nullptr) ==
            SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW) {
        const auto* end = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
        out += (out.empty() ? "" : " ") + std::to_string(sqlite3_column_int(st, 0)) + ":" +
               std::to_string(sqlite3_column_int(st, 1)) + ":" + (end ? end : "null");
      }
    else
      out = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  void Start(int32_t probe, const std::string& type) { store->SaveAlarm(StartEvent(1, 1, probe, type, t).get()); }
  // Ends at t + minutes, so that each end's rows can be told apart.
  void End(int32_t probe, const std::string& type, int minutes) {
    store->SaveAlarm(EndEvent(1, 1, probe, type, t + 60 * minutes).get());
  }

  ScopedTZ tz{"UTC"};
  qmtest::TempDir dir;
  std::string file;
  std::unique_ptr<TDataStore> store;
  std::vector<std::string> log;
  const int64_t t = WallSeconds(2020, 2, 3, 4, 0, 0);
};

TEST_F(ActiveAlarms, OthersChangingTheRowsBetweenStartAndEnd) {
  QM_REQUIRE_TOOL("sqlite3");
  struct Case {
    const char* what;
    std::function<void(ActiveAlarms&)> write;
    const char* rows;  // after the ends of probe 1 at minute 1 and probe 2 at minute 2
  };
  const Case cases[] = {
      {"nobody", [](ActiveAlarms&) {}, "1:2:2020-02-03T04:01:00 2:2:2020-02-03T04:02:00"},
      {"another program ends row 1",
       [](ActiveAlarms& a) {
         a.Other("update AlarmRecord set EndStyle = 3, EndTime = '2001-01-01T00:00:00' where ID = 1");
       },
       "1:3:2001-01-01T00:00:00 2:2:2020-02-03T04:02:00"},
      {"another program deletes row 1", [](ActiveAlarms& a) { a.Other("delete from AlarmRecord where ID = 1"); },
       "2:2:2020-02-03T04:02:00"},
      {"another program moves row 1 to probe 2",
       [](ActiveAlarms& a) { a.Other("update AlarmRecord set DisplayNo = 2 where ID = 1"); },
       "1:2:2020-02-03T04:02:00 2:2:2020-02-03T04:02:00"},
      {"another program adds an active row for probe 1",
       [](ActiveAlarms& a) {
         a.Other("insert into AlarmRecord(BatteryNo, StringNo, DisplayNo, AlarmType, EndStyle, EndTime) "
                 "values (1, 1, 1, 'hv', 1, '')");
       },
       "1:2:2020-02-03T04:01:00 2:2:2020-02-03T04:02:00 3:2:2020-02-03T04:01:00"},
      {"another program makes row 1 active again after its end",
       [](ActiveAlarms& a) {
         a.End(1, "HV", 0);
         a.Other("update AlarmRecord set EndStyle = 1, EndTime = '' where ID = 1");
       },
       "1:2:2020-02-03T04:01:00 2:2:2020-02-03T04:02:00"},
      // Values the scan's comparisons never match: a fraction in a key column, no type.
      {"another program puts probe 1.5 in row 1",
       [](ActiveAlarms& a) { a.Other("update AlarmRecord set DisplayNo = 1.5 where ID = 1"); },
       "1:1: 2:2:2020-02-03T04:02:00"},
      {"another program clears row 1's type",
       [](ActiveAlarms& a) { a.Other("update AlarmRecord set AlarmType = NULL where ID = 1"); },
       "1:1: 2:2:2020-02-03T04:02:00"},
      {"a second store on the file starts probe 1 again",
       [](ActiveAlarms& a) { TDataStore(a.file).SaveAlarm(StartEvent(1, 1, 1, "HV", a.t).get()); },
       "1:2:2020-02-03T04:01:00 2:2:2020-02-03T04:02:00 3:2:2020-02-03T04:01:00"},
      {"the web interface acknowledges both",
       [](ActiveAlarms& a) {
         TUpdateArgs u;
         u.Acknowledgements = {{1, true}, {2, true}};
         EXPECT_EQ(a.store->ExecuteQuery(u), 2);
       },
       "1:2:2020-02-03T04:01:00 2:2:2020-02-03T04:02:00"},
      {"the server's own connection adds an active row for probe 2",
       [](ActiveAlarms& a) {
         EXPECT_TRUE(static_cast<kor::TSQLRestServerDB*>(a.store->Database())
                         ->ExecuteStatement("INSERT INTO AlarmRecord(BatteryNo, StringNo, DisplayNo, AlarmType, "
                                            "EndStyle, EndTime) VALUES (1, 1, 2, 'HV', 1, '')"));
       },
       "1:2:2020-02-03T04:01:00 2:2:2020-02-03T04:02:00 3:2:2020-02-03T04:02:00"},
      {"the server's own connection rolls an end back",
       [](ActiveAlarms& a) {
         kor::TSQLDatabase* db = static_cast<kor::TSQLRestServerDB*>(a.store->Database())->DB();
         db->TransactionBegin();
         a.End(1, "HV", 0);
         db->RollBack();
         // An end inside a transaction the store did not begin is refused (and said): the rollback
         // would take it back unseen.
         ASSERT_EQ(a.log.size(), 1u);
         EXPECT_THAT(a.log[0], HasSubstr("a transaction is open on the connection"));
         a.log.clear();
       },
       "1:2:2020-02-03T04:01:00 2:2:2020-02-03T04:02:00"},
      {"row 2 saved as a record with probe 1",
       [](ActiveAlarms& a) {
         auto rec = a.store->FindById<TAlarmRecord>(2);
         ASSERT_TRUE(rec);
         rec->DisplayNo = 1;
         EXPECT_TRUE(a.store->Save(rec.get()));
       },
       "1:2:2020-02-03T04:01:00 2:2:2020-02-03T04:01:00"},
      {"a charge episode is stored in between",
       [](ActiveAlarms& a) {
         TChargeData data(ctDischarge, 0);
         data.UpdateState(true);
         a.store->StartEvent(data, 1, "Bank 1");
       },
       "1:2:2020-02-03T04:01:00 2:2:2020-02-03T04:02:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reopen();
    Start(1, "HV");
    Start(2, "HV");
    c.write(*this);
    End(1, "HV", 1);
    End(2, "HV", 2);
    EXPECT_EQ(Rows(), c.rows);
    for (const std::string& line : log) EXPECT_EQ(line, "SQL: Ended 0 recharge cycles");
  }
}

TEST_F(ActiveAlarms, AnEndWritesOnlyItsEndAndOnlyOnce) {
  QM_REQUIRE_TOOL("sqlite3");
  struct Case {
    const char* what;
    const char* before;  // another program's statement before the end
  };
  const Case cases[] = {
      {"the remembered row", ""},
      // An ID beyond what the set holds keeps it from being read: the end scans the table.
      {"the row the scan finds",
       "insert into AlarmRecord(ID, BatteryNo, StringNo, DisplayNo, AlarmType, EndStyle, EndTime) "
       "values (4000000000, 9, 9, 9, 'LV', 1, '')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reopen();
    Start(1, "HV");
    Start(1, "LV");
    // Columns the end does not own, as another program left them: a value with all 17 digits, a
    // text in a number column, an acknowledgement.
    Other("update AlarmRecord set Value = 0.30000000000000004, HighLimit = 'high', Acknowledged = 1 where ID = 1");
    if (*c.before) Other(c.before);
    End(1, "hv", 1);
    End(1, "HV", 2);  // nothing active is left for it
    EXPECT_EQ(Raw("select EndStyle, EndTime, Value = 0.30000000000000004, typeof(HighLimit), HighLimit, Acknowledged "
                  "from AlarmRecord where ID = 1"),
              "2|2020-02-03T04:01:00|1|text|high|1");
    EXPECT_EQ(Raw("select EndStyle || ':' || EndTime from AlarmRecord where ID = 2"), "1:");
    End(1, "LV", 3);
    EXPECT_EQ(Raw("select EndStyle || ':' || EndTime from AlarmRecord where ID = 2"), "2:2020-02-03T04:03:00");
    EXPECT_TRUE(log.empty()) << log.front();
  }
}

TEST_F(ActiveAlarms, AlarmsStartedBeforeTheStoreOpenedAreEnded) {
  QM_REQUIRE_TOOL("sqlite3");
  Start(1, "HV");
  Start(1, "hv");
  Start(2, "HV");
  store.reset();
  Other("insert into AlarmRecord(BatteryNo, StringNo, DisplayNo, AlarmType, EndStyle, EndTime) "
        "values (1, 1, 1, 'Hv', 1, '')");
  Open();
  End(1, "HV", 1);
  EXPECT_EQ(Rows(), "1:2:2020-02-03T04:01:00 2:2:2020-02-03T04:01:00 3:1: 4:2:2020-02-03T04:01:00");
  End(2, "HV", 2);
  EXPECT_EQ(Rows(), "1:2:2020-02-03T04:01:00 2:2:2020-02-03T04:01:00 3:2:2020-02-03T04:02:00 4:2:2020-02-03T04:01:00");
  EXPECT_TRUE(log.empty()) << log.front();
}

TEST_F(ActiveAlarms, TypesMatchWithoutRegardToCaseAsBefore) {
  QM_REQUIRE_TOOL("sqlite3");
  // Starts of probe 1; each end below runs on a fresh copy of them.
  const char* const types[] = {"HV", "hv", "LV", "H-v", "HVx"};
  struct Case {
    const char* end;
    const char* ended;  // EndStyle of each start, in order
  };
  const Case cases[] = {
      {"hV", "2,2,1,1,1"}, {"lv", "1,1,2,1,1"}, {"h-V", "1,1,1,2,1"}, {"H", "1,1,1,1,1"}, {"", "1,1,1,1,1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    store.reset();
    std::filesystem::remove(file);
    Open();
    for (const char* type : types) Start(1, type);
    End(1, c.end, 1);
    EXPECT_EQ(Raw("select group_concat(EndStyle, ',') from (select EndStyle from AlarmRecord order by ID)"),
              c.ended);
  }
}

TEST_F(ActiveAlarms, CloseActiveAlarmsThenStartAndEnd) {
  QM_REQUIRE_TOOL("sqlite3");
  Start(1, "HV");
  Start(1, "HV");
  EXPECT_EQ(store->CloseActivealarms(esUserEnded), 2);
  const std::string closed = Raw("select EndTime from AlarmRecord where ID = 1");
  End(1, "HV", 1);  // nothing active any more
  EXPECT_EQ(Raw("select group_concat(EndStyle || ':' || EndTime, ' ') from AlarmRecord"),
            "3:" + closed + " 3:" + closed);
  Start(1, "HV");
  End(1, "HV", 2);
  EXPECT_EQ(Raw("select EndStyle || ':' || EndTime from AlarmRecord where ID = 3"), "2:2020-02-03T04:02:00");
  EXPECT_EQ(Raw("select count(*) from AlarmRecord where EndStyle = 3"), "2");
}

// ---- local time ---------------------------------------------------------------------------------------

TEST(LocalToUtc, BothDaylightSavingTransitions) {
  ScopedTZ tz(kCET);
  struct Case {
    int y, mo, d, h, mi, s;
    const char* utc;  // empty: the local time does not exist
  };
  const Case cases[] = {
      {2017, 1, 15, 12, 0, 0, "2017-01-15 11:00:00"},   // winter: UTC+1
      {2017, 7, 1, 12, 0, 0, "2017-07-01 10:00:00"},    // summer: UTC+2
      {2017, 3, 26, 1, 59, 59, "2017-03-26 00:59:59"},  // just before the skipped hour
      {2017, 3, 26, 2, 0, 0, ""},                       // the skipped hour
      {2017, 3, 26, 2, 30, 0, ""},
      {2017, 3, 26, 3, 0, 0, "2017-03-26 01:00:00"},    // just after it
      {2017, 10, 29, 1, 59, 59, "2017-10-28 23:59:59"}, // summer time, before the repeat
      {2017, 10, 29, 2, 0, 0, "2017-10-29 01:00:00"},   // the repeated hour: standard time
      {2017, 10, 29, 2, 30, 0, "2017-10-29 01:30:00"},
      {2017, 10, 29, 3, 0, 0, "2017-10-29 02:00:00"},
  };
  for (const Case& c : cases) {
    const TDateTime local = plat::EncodeDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, 0);
    SCOPED_TRACE(plat::FormatDateTime("yyyy-mm-dd hh:nn:ss", local));
    if (*c.utc) {
      EXPECT_EQ(plat::FormatDateTime("yyyy-mm-dd hh:nn:ss", LocalToUtc(local)), c.utc);
    } else {
      try {
        LocalToUtc(local);
        ADD_FAILURE() << "no exception";
      } catch (const ELocalTimeInvalid& e) {
        EXPECT_THAT(e.what(), HasSubstr("local time is invalid (situated within the missing period prior to DST)."));
      }
    }
  }
  // Milliseconds survive.
  EXPECT_EQ(plat::FormatDateTime("hh:nn:ss.zzz", LocalToUtc(plat::EncodeDateTime(2017, 7, 1, 12, 0, 0, 250))),
            "10:00:00.250");
}

TEST(LocalToUtc, AlarmInTheSkippedHourStoresNothing) {
  ScopedTZ tz(kCET);
  qmtest::TempDir dir;
  TDataStore store((dir / "quellmark.db3").string());
  EXPECT_THROW(store.SaveAlarm(StartEvent(1, 1, 1, "HV", WallSeconds(2017, 3, 26, 2, 30, 0)).get()),
               ELocalTimeInvalid);
  EXPECT_EQ(store.GetAlarmCount(), 0);
  store.SaveAlarm(StartEvent(1, 1, 1, "HV", WallSeconds(2017, 10, 29, 2, 30, 0)).get());
  EXPECT_EQ(store.FindById<TAlarmRecord>(1)->StartTime,
            plat::EncodeDateTime(2017, 10, 29, 1, 30, 0, 0));
}

TEST(Datastore_, BackupNameIsAValidFileName) {
  const std::string name = TDataStore::GetBackupFilename();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(quellmark_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.db3)"))) << name;
  plat::ManualClock clock;
  plat::ScopedClock use(clock);
  clock.SetLocal(plat::EncodeDateTime(2017, 10, 5, 14, 3, 22, 0));
  EXPECT_EQ(TDataStore::GetBackupFilename(), "quellmark_2017-10-05_14-03-22.db3");
}

// ---- another program and the file ----------------------------------------------------------------------

// The file at the store's path stays the one it has open while another program writes into it, and
// is another once a copy is renamed over it or it is removed: the engine then refuses every write
// to the one the store has open ("attempt to write a readonly database"), so its owner opens the
// path anew.
TEST(DatastoreFile, TheFileAtThePathIsTheOneOpenUntilAnotherProgramReplacesIt) {
  qmtest::TempDir dir;
  struct Case {
    const char* what;
    std::function<void(const std::string& aFile)> change;
    bool replaced;
  } cases[] = {
      {"written in place by another program",
       [](const std::string& aFile) {
         Sqlite3Tool(aFile, "INSERT INTO AlarmRecord(BatteryNo, AlarmType, EndStyle) VALUES (1, 'LV', 2)");
       },
       false},
      {"a copy renamed over it",
       [](const std::string& aFile) {
         Sqlite3Tool(aFile, ".backup " + aFile + ".copy");
         std::filesystem::rename(aFile + ".copy", aFile);
       },
       true},
      {"removed", [](const std::string& aFile) { std::filesystem::remove(aFile); }, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = (dir / ("events" + std::to_string(++n) + ".db3")).string();
    TDataStore store(file);
    EXPECT_FALSE(store.FileReplaced());
    c.change(file);
    EXPECT_EQ(store.FileReplaced(), c.replaced);
    if (c.replaced) {
      try {
        store.WriteAlarmStart(*StartEvent(1, 1, 1, "HV", 1'600'000'000));
        ADD_FAILURE() << "a write to the file that is no longer at the path";
      } catch (const EStoreWrite& e) {
        EXPECT_EQ(e.Code(), SQLITE_READONLY_DBMOVED) << e.what();
        EXPECT_TRUE(e.Transient());
      }
    } else {
      EXPECT_EQ(store.WriteAlarmStart(*StartEvent(1, 1, 1, "HV", 1'600'000'000)), 2);
    }
  }
}

// The check of the file keeps what it found of a connection only while that connection stays
// open: the server's connection opened again (a restore moves the file aside and opens the one it
// writes at the path) on a file that is gone from the path by the next check, while the store's own
// file is back there, is found, and no row goes into the file that only that connection still sees.
// Between two events the path is renamed each way, as a restore and an undo by hand do.
TEST(DatastoreFile, AConnectionOpenedAgainOnAnotherFileIsFoundThoughThePathHoldsTheStoresFile) {
  qmtest::TempDir dir;
  const std::string file = (dir / "events.db3").string();
  TDataStore store(file);
  store.WriteAlarmStart(*StartEvent(1, 1, 1, "HV", 1'600'000'000));
  ASSERT_FALSE(store.FileReplaced());
  ASSERT_FALSE(store.FileReplaced());
  std::string content;
  {
    std::ifstream in(file, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A name of its own for the store's file, which the restore moves aside and removes.
  std::filesystem::create_hard_link(file, file + ".kept");
  auto* server = static_cast<kor::TSQLRestServerDB*>(store.Database());
  ASSERT_TRUE(server->Restore(kor::RawByteString(content)));
  // The restore's file, at the path now, is another: found by the path alone.
  EXPECT_TRUE(store.FileReplaced());
  // Its file put back at the path; the server's connection is on the restored file, which no
  // longer is.
  std::filesystem::rename(file + ".kept", file);
  EXPECT_TRUE(store.FileReplaced());
  try {
    store.WriteAlarmStart(*StartEvent(1, 1, 2, "HV", 1'600'000'001));
    ADD_FAILURE() << "a write to a file that is no longer at the path";
  } catch (const EStoreWrite& e) {
    EXPECT_EQ(e.Code(), SQLITE_READONLY_DBMOVED) << e.what();
  }
  EXPECT_EQ(Sqlite3Tool(file, "SELECT count(*) FROM AlarmRecord;").output, "1\n");
  // A store opened on the path again checks its own connections and writes there.
  TDataStore again(file);
  EXPECT_FALSE(again.FileReplaced());
  EXPECT_EQ(again.WriteAlarmStart(*StartEvent(1, 1, 2, "HV", 1'600'000'001)), 2);
  EXPECT_FALSE(again.FileReplaced());
}

// A caller that bounds the engine's wait for another program's lock (the window's thread) gets
// EStoreBusy from every read when it runs out, rather than the engine's 5 s wait; the wait it had
// comes back when it sets it back.
TEST_F(Datastore, AReadUnderABoundedWaitAnswersBusyWhileAnotherProgramHoldsTheFile) {
  store->SaveAlarm(StartEvent(1, 1, 1, "HV", WallSeconds(2019, 6, 1, 8, 0, 0)).get());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(store->SetBusyWait(std::chrono::milliseconds(0)), TDataStore::kBusyWait);
  TQueryArgs query;
  TUpdateArgs acknowledge;
  acknowledge.Acknowledgements.push_back({1, true});
  EXPECT_THROW(store->GetAlarms(query), EStoreBusy);
  EXPECT_THROW(store->GetAlarmCount(), EStoreBusy);
  EXPECT_THROW(store->FindAllCycles(0), EStoreBusy);
  EXPECT_THROW(store->ExecuteQuery(acknowledge), EStoreBusy);
  EXPECT_EQ(store->SetBusyWait(TDataStore::kBusyWait), std::chrono::milliseconds(0));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(store->GetAlarms(query)->Total, 1);
  EXPECT_EQ(store->ExecuteQuery(acknowledge), 1);
  EXPECT_EQ(Raw("SELECT Acknowledged FROM AlarmRecord"), "1");
}

// ---- charge cycles --------------------------------------------------------------------------------------

class ChargeCycles : public Datastore {
 protected:
  // Starts an episode of that kind at the present manual time.
  void Start(TChargeData& data) {
    data.UpdateState(true);
    store->StartEvent(data, battery, "Bank " + std::to_string(battery));
  }
  void End(TChargeData& data) {
    data.UpdateState(false);
    store->EndEvent(data);
  }
  // "ID:state:endtime" of the battery's cycles, lowest ID first.
  std::string Cycles() {
    return Raw("select group_concat(x, ' ') from (select ID || ':' || State || ':' || EndTime as x from CycleRecord "
               "where BatteryNo = " + std::to_string(battery) + " order by ID)");
  }

  plat::ManualClock clock;
  plat::ScopedClock use{clock};
  int32_t battery = 3;
  TChargeData discharge{ctDischarge, 0};
  TChargeData recharge{ctRecharge, 0};
};

TEST_F(ChargeCycles, StateTableStepByStep) {
  clock.SetLocal(plat::EncodeDateTime(2020, 5, 1, 10, 0, 0, 0));
  // A discharge starts: no cycle yet, a new discharging one with the event in it.
  Start(discharge);
  EXPECT_EQ(Cycles(), "1:0:");
  EXPECT_EQ(discharge.EventId(), 1);
  EXPECT_THAT(log, ElementsAre("SQL: Ended 0 recharge cycles"));
  // The discharge ends: the event's end time; the cycle unchanged.
  clock.SetLocal(plat::EncodeDateTime(2020, 5, 1, 11, 0, 0, 0));
  End(discharge);
  EXPECT_EQ(Raw("select EndTime from EventRecord where ID = 1"), "2020-05-01T10:00:00");
  EXPECT_EQ(Cycles(), "1:0:");
  // A recharge starts: it continues the discharge's cycle, now recharging.
  clock.SetLocal(plat::EncodeDateTime(2020, 5, 1, 12, 0, 0, 0));
  Start(recharge);
  EXPECT_EQ(recharge.EventId(), 2);
  EXPECT_EQ(Cycles(), "1:1:");
  EXPECT_EQ(Raw("select Cycle || ':' || EventType from EventRecord where ID = 2"), "1:0");
  // Its totals are written while it runs.
  store->UpdateEvent(recharge);
  EXPECT_EQ(Raw("select AmpHours from EventRecord where ID = 2"), "0.0");
  // The recharge ends: event and cycle get the same end time; still recharging.
  clock.SetLocal(plat::EncodeDateTime(2020, 5, 1, 18, 30, 0, 0));
  End(recharge);
  EXPECT_EQ(Raw("select EndTime from EventRecord where ID = 2"), "2020-05-01T17:30:00");
  EXPECT_EQ(Cycles(), "1:1:2020-05-01T17:30:00");
  // Another recharge reopens that cycle, its end time cleared.
  clock.SetLocal(plat::EncodeDateTime(2020, 5, 2, 9, 0, 0, 0));
  Start(recharge);
  EXPECT_EQ(Cycles(), "1:1:");
  End(recharge);
  // The next discharge ends the recharging cycle (one, logged) and opens a new one.
  log.clear();
  clock.SetLocal(plat::EncodeDateTime(2020, 5, 3, 9, 0, 0, 0));
  Start(discharge);
  EXPECT_THAT(log, ElementsAre("SQL: Ended 1 recharge cycles"));
  EXPECT_EQ(Cycles(), "1:2:2020-05-02T08:00:00 2:0:");
  EXPECT_EQ(Raw("select Cycle from EventRecord where ID = " + std::to_string(discharge.EventId())), "2");
  // A second discharge start reuses the discharging cycle.
  Start(discharge);
  EXPECT_EQ(Cycles(), "1:2:2020-05-02T08:00:00 2:0:");
  // Another battery's cycles are its own.
  battery = 4;
  Start(recharge);
  EXPECT_EQ(Cycles(), "3:1:");
}

// The episodes an earlier run left open (a discharge and a recharge of two batteries, and one that
// another program left with a NULL end) are found, and each is ended at the time given, never before
// its start; its cycle is closed (ended, never before it began), so that the battery's next episode
// opens a cycle of its own. An event that has an end, or is gone, is not touched.
TEST_F(ChargeCycles, EpisodesLeftOpenAreFoundAndEndedWithTheirCycles) {
  clock.SetLocal(plat::EncodeDateTime(2020, 5, 1, 10, 0, 0, 0));
  Start(discharge);
  End(discharge);
  clock.SetLocal(plat::EncodeDateTime(2020, 5, 1, 11, 0, 0, 0));
  Start(discharge);  // left open, in cycle 1
  battery = 4;
  Start(recharge);  // left open, in cycle 2
  battery = 5;
  TChargeData other(ctDischarge, 0);
  Start(other);
  Raw("update EventRecord set EndTime = NULL where ID = 4");
  const auto open = store->OpenEpisodes();
  std::vector<std::string> found;
  for (const TDataStore::TOpenEpisode& e : open)
    found.push_back(plat::Format("%d %d %d %s ", e.Id, static_cast<int>(e.Type), e.BatteryNo, e.BatteryName) +
                    plat::FormatDateTime("hh:nn", e.UtcStart));
  EXPECT_EQ(found, (std::vector<std::string>{"2 1 3 Bank 3 10:00", "3 0 4 Bank 4 10:00", "4 1 5 Bank 5 10:00"}));

  TDateTime took;
  // Ended at 10:30 UTC; at its start when the end given lies before it.
  EXPECT_TRUE(store->WriteEndLeftOpen(2, plat::EncodeDateTime(2020, 5, 1, 10, 30, 0, 0), took));
  EXPECT_EQ(took, plat::EncodeDateTime(2020, 5, 1, 10, 30, 0, 0));
  EXPECT_TRUE(store->WriteEndLeftOpen(3, plat::EncodeDateTime(2020, 5, 1, 9, 0, 0, 0), took));
  EXPECT_EQ(took, plat::EncodeDateTime(2020, 5, 1, 10, 0, 0, 0));
  EXPECT_TRUE(store->WriteEndLeftOpen(4, plat::EncodeDateTime(2020, 5, 1, 10, 0, 5, 0), took));
  for (const int32_t id : {1, 2, 99, -1})
    EXPECT_FALSE(store->WriteEndLeftOpen(id, plat::EncodeDate(2020, 5, 2), took)) << id;
  EXPECT_TRUE(store->OpenEpisodes().empty());
  EXPECT_EQ(Raw("select group_concat(ID || ':' || EndTime, ' ') from EventRecord"),
            "1:2020-05-01T09:00:00 2:2020-05-01T10:30:00 3:2020-05-01T10:00:00 4:2020-05-01T10:00:05");
  EXPECT_EQ(Raw("select group_concat(ID || ':' || State || ':' || EndTime, ' ') from CycleRecord"),
            "1:2:2020-05-01T10:30:00 2:2:2020-05-01T10:00:00 3:2:2020-05-01T10:00:05");
  // The next episode of battery 3 and of battery 4 opens a cycle of its own.
  battery = 3;
  Start(discharge);
  battery = 4;
  Start(recharge);
  EXPECT_EQ(Raw("select group_concat(Cycle, ' ') from EventRecord where ID > 4"), "4 5");
}

TEST_F(ChargeCycles, ListsFindAndMissingRows) {
  clock.SetLocal(plat::EncodeDateTime(2020, 5, 1, 10, 0, 0, 0));
  for (int32_t b : {3, 5, 3}) {
    battery = b;
    TChargeData d(ctDischarge, 0);
    Start(d);
    TChargeData r(ctRecharge, 0);
    Start(r);
    End(r);
  }
  auto ids = [](const plat::TObjectList& list) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < list.Count(); ++i) out.push_back(static_cast<kor::TSQLRecord*>(list.Items(i))->ID());
    return out;
  };
  // Battery 3's second discharge ended its recharged cycle 1 and opened cycle 3.
  EXPECT_EQ(ids(*store->FindAllCycles(0)), (std::vector<int32_t>{3, 2, 1}));
  EXPECT_EQ(ids(*store->FindAllCycles(-1)), (std::vector<int32_t>{3, 2, 1}));
  EXPECT_EQ(ids(*store->FindAllCycles(3)), (std::vector<int32_t>{3, 1}));
  EXPECT_EQ(ids(*store->FindAllCycles(9)), (std::vector<int32_t>{}));
  EXPECT_EQ(ids(*store->FindEventsByCycle(0)), (std::vector<int32_t>{6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(ids(*store->FindEventsByCycle(1)), (std::vector<int32_t>{2, 1}));
  const auto events = store->FindEventsByCycle(3);
  ASSERT_EQ(events->Count(), 2);
  const auto* e = static_cast<TEventRecord*>(events->Items(0));
  EXPECT_EQ(e->Cycle.GetID(), 3);
  EXPECT_EQ(e->EventType, ctRecharge);
  EXPECT_EQ(e->TemperatureSummary.max, 0);
  EXPECT_FALSE(store->FindById<TCycleRecord>(99));

  // Missing event rows: the update is refused, the end does nothing.
  TChargeData lost(ctRecharge, 0);
  lost.SetEventId(99);
  lost.AddCurrentReading(5);
  store->UpdateEvent(lost);
  store->EndEvent(lost);
  EXPECT_EQ(Raw("select count(*) from EventRecord"), "6");
  EXPECT_EQ(log.size(), 3u);  // only the "Ended" lines of the three discharges
  store->DeleteAll(plat::ClassInfoFor<TEventRecord>());
  EXPECT_EQ(Raw("select count(*) from EventRecord"), "0");
  EXPECT_EQ(store->FindEventsByCycle(0)->Count(), 0);
}

}  // namespace
