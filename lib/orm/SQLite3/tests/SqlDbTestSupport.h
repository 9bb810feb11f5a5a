#pragma once
// Helpers of the SQL access layer's tests: a database file with the event tables' schema, and
// SQLite properties over it.

#include <functional>
#include <memory>
#include <string>

#include "lib/orm/SQLite3/KorDBSQLite3.h"
#include "SQLiteTestSupport.h"

namespace ormtest {

// The message of what f raises, "<nothing raised>" when it returns.
inline std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<nothing raised>";
}

// The event database's tables and index, as the event store creates them.
inline const char* const kEventSchema =
    "CREATE TABLE EventRecord(ID INTEGER PRIMARY KEY AUTOINCREMENT, BatteryNo INTEGER, BatteryName TEXT COLLATE "
    "SYSTEMNOCASE, StartTime TEXT COLLATE ISO8601, EndTime TEXT COLLATE ISO8601, Cycle INTEGER, AmpHours FLOAT, "
    "WattHours FLOAT, EventType INTEGER);"
    "CREATE TABLE CycleRecord(ID INTEGER PRIMARY KEY AUTOINCREMENT, BatteryNo INTEGER, BatteryName TEXT COLLATE "
    "SYSTEMNOCASE, StartTime TEXT COLLATE ISO8601, EndTime TEXT COLLATE ISO8601, State INTEGER);"
    "CREATE TABLE AlarmRecord(ID INTEGER PRIMARY KEY AUTOINCREMENT, BatteryNo INTEGER, BatteryName TEXT COLLATE "
    "SYSTEMNOCASE, StartTime TEXT COLLATE ISO8601, EndTime TEXT COLLATE ISO8601, AlarmType TEXT COLLATE "
    "SYSTEMNOCASE, StringName TEXT COLLATE SYSTEMNOCASE, Value FLOAT, DisplayName TEXT COLLATE SYSTEMNOCASE, "
    "Acknowledged INTEGER, StringNo INTEGER, EndStyle INTEGER, DisplayNo INTEGER, LowLimit FLOAT, HighLimit FLOAT, "
    "BlkFr INTEGER, BlkTo INTEGER);"
    "CREATE INDEX IF NOT EXISTS IndexEventRecordCycle ON EventRecord(Cycle);";

// Alarms of batteries 1 to 3, Count of them; battery (i % 3) + 1, string (i % 4) + 1, active (EndStyle
// 1) when i is even.
inline void AddAlarms(kor::TSQLDatabase& DB, int Count) {
  DB.TransactionBegin();
  for (int i = 0; i < Count; ++i)
    DB.Execute("INSERT INTO AlarmRecord(BatteryNo, BatteryName, StartTime, EndTime, AlarmType, StringNo, EndStyle, "
               "Acknowledged, Value) VALUES(" +
               std::to_string(i % 3 + 1) + ", 'Battery " + std::to_string(i % 3 + 1) +
               "', '2024-05-22T10:00:00', '', 'HV', " + std::to_string(i % 4 + 1) + ", " +
               std::to_string(i % 2 == 0 ? 1 : 2) + ", 0, " + std::to_string(2.0 + i / 100.0) + ")");
  DB.Commit();
}

// A file with the event schema (and Alarms alarms) in a fresh folder.
class EventFile {
 public:
  explicit EventFile(int Alarms = 0) {
    kor::TSQLDatabase db(file());
    db.ExecuteAll(kEventSchema);
    if (Alarms > 0) AddAlarms(db, Alarms);
  }
  std::string file() const { return (dir / "quellmark.db3").string(); }

 private:
  qmtest::TempDir dir;
};

}  // namespace ormtest
