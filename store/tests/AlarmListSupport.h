#pragma once
// What the alarm list's tests and its benchmark (bench/store/ListBench.cpp) share, without GoogleTest:
// a query of the list built from its conditions, order and page, and alarm rows written into a file
// as another program writes them. StoreTestSupport.h includes it for the store's tests.

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/api/uQueryArgs.h"
#include "lib/orm/KorDates.h"

namespace storetest {

// A condition of an alarm list's filter with text values (as the filter parser binds a client's).
inline TQueryCondition Condition(std::string aColumn, TQueryCondition::TOperator aOperator,
                                 std::vector<std::string> aTexts) {
  TQueryCondition c;
  c.Column = std::move(aColumn);
  c.Operator = aOperator;
  for (std::string& t : aTexts) c.Values.push_back(TQueryValue::OfText(std::move(t)));
  return c;
}
// A condition on a time column with a UTC instant, written "yyyy-mm-dd hh:nn:ss".
inline TQueryCondition TimeCondition(std::string aColumn, TQueryCondition::TOperator aOperator,
                                     const std::string& aUtc) {
  TQueryCondition c;
  c.Column = std::move(aColumn);
  c.Operator = aOperator;
  c.Values.push_back(TQueryValue::OfInstant(kor::Iso8601ToDateTime(aUtc)));
  return c;
}
// A query of the alarm list: its filter, its order ("Column" or "Column DESC" each), its page.
inline TQueryArgs ListQuery(std::vector<TQueryCondition> aFilter, const std::vector<std::string>& aOrder = {},
                            int64_t aStart = 0, int64_t aLimit = 0) {
  TQueryArgs q;
  q.Filter = std::move(aFilter);
  for (const std::string& o : aOrder) {
    const size_t blank = o.find(' ');
    q.Order.push_back({o.substr(0, blank), blank != std::string::npos && o.substr(blank + 1) == "DESC"});
  }
  q.Start = aStart;
  q.Limit = aLimit;
  return q;
}

// One alarm row in the store's own layout, each column as another program stores it.
struct TAlarmRow {
  int BatteryNo = 0;
  std::string BatteryName, StartTime, EndTime, AlarmType, StringName;
  double Value = 0;
  std::string DisplayName;
  int Acknowledged = 0, StringNo = 0, EndStyle = 0, DisplayNo = 0;
  double LowLimit = 0, HighLimit = 0;
  int BlkFr = 0, BlkTo = 0;
};

// aRows alarm rows written into aFile's AlarmRecord as another program writes them, each made by
// aMake (row by row in order, into the row it made before), in one transaction that aBegin opens
// after whatever it does first (pragmas, the tables of an older layout). The tables name the
// program's collations, which only its connections register: byte order stands in for them (the
// rows written here compare nothing). Empty when every row was written, else the engine's message.
inline std::string WriteAlarmRows(const std::string& aFile, int64_t aRows,
                                  const std::function<void(int64_t aIndex, TAlarmRow& aRow)>& aMake,
                                  const std::string& aBegin = "PRAGMA synchronous=OFF; BEGIN") {
  sqlite3* db = nullptr;
  if (sqlite3_open(aFile.c_str(), &db) != SQLITE_OK) {
    const std::string error = "cannot open " + aFile + ": " + sqlite3_errmsg(db);
    sqlite3_close(db);
    return error;
  }
  auto bytes = [](void*, int n1, const void* a, int n2, const void* b) {
    const int c = std::memcmp(a, b, static_cast<size_t>(std::min(n1, n2)));
    return c ? c : n1 - n2;
  };
  sqlite3_create_collation(db, "SYSTEMNOCASE", SQLITE_UTF8, nullptr, bytes);
  sqlite3_create_collation(db, "ISO8601", SQLITE_UTF8, nullptr, bytes);
  sqlite3_stmt* st = nullptr;
  auto failed = [&] {
    const std::string error = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return error;
  };
  if (sqlite3_exec(db, aBegin.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return failed();
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO AlarmRecord (BatteryNo,BatteryName,StartTime,EndTime,AlarmType,StringName,"
                         "Value,DisplayName,Acknowledged,StringNo,EndStyle,DisplayNo,LowLimit,HighLimit,BlkFr,"
                         "BlkTo) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)",
                         -1, &st, nullptr) != SQLITE_OK)
    return failed();
  TAlarmRow row;
  auto text = [&](int aParam, const std::string& aText) {
    sqlite3_bind_text(st, aParam, aText.c_str(), static_cast<int>(aText.size()), SQLITE_STATIC);
  };
  for (int64_t i = 0; i < aRows; ++i) {
    aMake(i, row);
    sqlite3_bind_int(st, 1, row.BatteryNo);
    text(2, row.BatteryName);
    text(3, row.StartTime);
    text(4, row.EndTime);
    text(5, row.AlarmType);
    text(6, row.StringName);
    sqlite3_bind_double(st, 7, row.Value);
    text(8, row.DisplayName);
    sqlite3_bind_int(st, 9, row.Acknowledged);
    sqlite3_bind_int(st, 10, row.StringNo);
    sqlite3_bind_int(st, 11, row.EndStyle);
    sqlite3_bind_int(st, 12, row.DisplayNo);
    sqlite3_bind_double(st, 13, row.LowLimit);
    sqlite3_bind_double(st, 14, row.HighLimit);
    sqlite3_bind_int(st, 15, row.BlkFr);
    sqlite3_bind_int(st, 16, row.BlkTo);
    if (sqlite3_step(st) != SQLITE_DONE) return failed();
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  st = nullptr;
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return failed();
  sqlite3_close(db);
  return "";
}

}  // namespace storetest
