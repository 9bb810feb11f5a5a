// The event database as other programs see it: the schema that a new file gets, the stored forms of
// the values read by Python's sqlite3, and a file of the older alarm layout upgraded in place.

#include <gtest/gtest.h>

#include "store/tests/StoreTestSupport.h"
#include "store/uDatastore.h"

namespace {

using namespace storetest;

// The schema of a new file as the sqlite3 tool prints it.
const char* const kGoldenSchema =
    "CREATE TABLE EventRecord(ID INTEGER PRIMARY KEY AUTOINCREMENT, BatteryNo INTEGER, BatteryName TEXT COLLATE "
    "SYSTEMNOCASE, StartTime TEXT COLLATE ISO8601, EndTime TEXT COLLATE ISO8601, Cycle INTEGER, AmpHours FLOAT, "
    "WattHours FLOAT, EventType INTEGER);\n"
    "CREATE TABLE sqlite_sequence(name,seq);\n"
    "CREATE TABLE CycleRecord(ID INTEGER PRIMARY KEY AUTOINCREMENT, BatteryNo INTEGER, BatteryName TEXT COLLATE "
    "SYSTEMNOCASE, StartTime TEXT COLLATE ISO8601, EndTime TEXT COLLATE ISO8601, State INTEGER);\n"
    "CREATE TABLE AlarmRecord(ID INTEGER PRIMARY KEY AUTOINCREMENT, BatteryNo INTEGER, BatteryName TEXT COLLATE "
    "SYSTEMNOCASE, StartTime TEXT COLLATE ISO8601, EndTime TEXT COLLATE ISO8601, AlarmType TEXT COLLATE "
    "SYSTEMNOCASE, StringName TEXT COLLATE SYSTEMNOCASE, Value FLOAT, DisplayName TEXT COLLATE SYSTEMNOCASE, "
    "Acknowledged INTEGER, StringNo INTEGER, EndStyle INTEGER, DisplayNo INTEGER, LowLimit FLOAT, HighLimit FLOAT, "
    "BlkFr INTEGER, BlkTo INTEGER);\n"
    "CREATE INDEX IndexEventRecordCycle ON EventRecord(Cycle);\n"
    // The alarm list's indexes (in the engine's byte order, which any program has) and its row
    // counts with the triggers that keep them.
    "CREATE INDEX IndexAlarmRecordStartTime ON AlarmRecord(StartTime COLLATE BINARY);\n"
    "CREATE INDEX IndexAlarmRecordAlarmType ON AlarmRecord(AlarmType COLLATE BINARY);\n"
    "CREATE INDEX IndexAlarmRecordTypeStart ON AlarmRecord(AlarmType COLLATE BINARY, StartTime COLLATE BINARY);\n"
    "CREATE INDEX IndexAlarmRecordActive ON AlarmRecord(EndStyle, BatteryNo, StringNo, DisplayNo) WHERE "
    "EndStyle = 1;\n"
    "CREATE INDEX IndexAlarmRecordOddStart ON AlarmRecord(StartTime COLLATE BINARY) WHERE typeof(StartTime) = "
    "'text' AND NOT ((length(CAST(StartTime AS BLOB)) = 10 AND StartTime GLOB "
    "'[0-9][0-9][0-9][0-9]-[01][0-9]-[0-3][0-9]' OR length(CAST(StartTime AS BLOB)) = 19 AND StartTime GLOB "
    "'[0-9][0-9][0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9]' AND substr(StartTime, 12, 2) < "
    "'24' AND substr(StartTime, 12) <> '00:00:00') AND substr(StartTime, 6, 2) BETWEEN '01' AND '12' AND "
    "substr(StartTime, 9, 2) BETWEEN '01' AND '31' AND substr(StartTime, 1, 4) <> '0000');\n"
    "CREATE TABLE AlarmRecordCounts(Kind INTEGER NOT NULL, Key NOT NULL, N INTEGER NOT NULL, PRIMARY KEY "
    "(Kind, Key)) WITHOUT ROWID;\n"
    "CREATE TRIGGER AlarmRecordCountsAdd AFTER INSERT ON AlarmRecord BEGIN INSERT INTO AlarmRecordCounts "
    "VALUES (0, NEW.ID >> 12, 1) ON CONFLICT(Kind, Key) DO UPDATE SET N = N + 1; INSERT INTO "
    "AlarmRecordCounts VALUES (1, CASE WHEN typeof(NEW.StartTime) = 'text' THEN substr(NEW.StartTime, 1, 10) "
    "ELSE -1 END, 1) ON CONFLICT(Kind, Key) DO UPDATE SET N = N + 1; INSERT INTO AlarmRecordCounts VALUES "
    "(2, CASE WHEN typeof(NEW.AlarmType) = 'text' THEN NEW.AlarmType COLLATE BINARY ELSE -1 END, 1) ON "
    "CONFLICT(Kind, Key) DO UPDATE SET N = N + 1; END;\n"
    "CREATE TRIGGER AlarmRecordCountsRemove AFTER DELETE ON AlarmRecord BEGIN UPDATE AlarmRecordCounts SET N "
    "= N - 1 WHERE ((Kind = 0 AND Key = OLD.ID >> 12) OR (Kind = 1 AND Key = (CASE WHEN "
    "typeof(OLD.StartTime) = 'text' THEN substr(OLD.StartTime, 1, 10) ELSE -1 END)) OR (Kind = 2 AND Key = "
    "(CASE WHEN typeof(OLD.AlarmType) = 'text' THEN OLD.AlarmType COLLATE BINARY ELSE -1 END))); DELETE FROM "
    "AlarmRecordCounts WHERE N <= 0 AND ((Kind = 0 AND Key = OLD.ID >> 12) OR (Kind = 1 AND Key = (CASE WHEN "
    "typeof(OLD.StartTime) = 'text' THEN substr(OLD.StartTime, 1, 10) ELSE -1 END)) OR (Kind = 2 AND Key = "
    "(CASE WHEN typeof(OLD.AlarmType) = 'text' THEN OLD.AlarmType COLLATE BINARY ELSE -1 END))); END;\n"
    "CREATE TRIGGER AlarmRecordCountsChange AFTER UPDATE OF ID, StartTime, AlarmType ON AlarmRecord BEGIN "
    "UPDATE AlarmRecordCounts SET N = N - 1 WHERE ((Kind = 0 AND Key = OLD.ID >> 12) OR (Kind = 1 AND Key = "
    "(CASE WHEN typeof(OLD.StartTime) = 'text' THEN substr(OLD.StartTime, 1, 10) ELSE -1 END)) OR (Kind = 2 "
    "AND Key = (CASE WHEN typeof(OLD.AlarmType) = 'text' THEN OLD.AlarmType COLLATE BINARY ELSE -1 END))); "
    "DELETE FROM AlarmRecordCounts WHERE N <= 0 AND ((Kind = 0 AND Key = OLD.ID >> 12) OR (Kind = 1 AND Key "
    "= (CASE WHEN typeof(OLD.StartTime) = 'text' THEN substr(OLD.StartTime, 1, 10) ELSE -1 END)) OR (Kind = "
    "2 AND Key = (CASE WHEN typeof(OLD.AlarmType) = 'text' THEN OLD.AlarmType COLLATE BINARY ELSE -1 END))); "
    "INSERT INTO AlarmRecordCounts VALUES (0, NEW.ID >> 12, 1) ON CONFLICT(Kind, Key) DO UPDATE SET N = N + "
    "1; INSERT INTO AlarmRecordCounts VALUES (1, CASE WHEN typeof(NEW.StartTime) = 'text' THEN "
    "substr(NEW.StartTime, 1, 10) ELSE -1 END, 1) ON CONFLICT(Kind, Key) DO UPDATE SET N = N + 1; INSERT "
    "INTO AlarmRecordCounts VALUES (2, CASE WHEN typeof(NEW.AlarmType) = 'text' THEN NEW.AlarmType COLLATE "
    "BINARY ELSE -1 END, 1) ON CONFLICT(Kind, Key) DO UPDATE SET N = N + 1; END;\n";

// Each store lives in a block of its own, so its destructor has run before the sqlite3 tool opens
// the file. The schema is compared as one text, so a different order of statements fails as surely
// as a different column. sqlite_sequence stands second because SQLite makes it by itself along
// with the first AUTOINCREMENT table.
TEST(StoreSchema, NewFileHasTheGoldenSchemaAndPassesTheIntegrityCheck) {
  QM_REQUIRE_TOOL("sqlite3");
  qmtest::TempDir dir;
  const std::string file = (dir / "quellmark.db3").string();
  { TDataStore store(file); }
  EXPECT_EQ(Sqlite3Tool(file, ".schema").output, kGoldenSchema);
  // The plain tool registers neither SYSTEMNOCASE nor ISO8601, and SQLite cannot check an index
  // ordered by a collation it does not know. An index added on a text column therefore has to name
  // COLLATE BINARY, or this line fails.
  EXPECT_EQ(Sqlite3Tool(file, "pragma integrity_check").output, "ok\n");
  // Zero is SQLite's default, so a new file carries no layout number here that a reader could go
  // by.
  EXPECT_EQ(Sqlite3Tool(file, "pragma user_version").output, "0\n");
  // Opening it again changes nothing.
  { TDataStore store(file); }
  EXPECT_EQ(Sqlite3Tool(file, ".schema").output, kGoldenSchema);
}

TEST(StoreSchema, PythonReadsTheStoredForms) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  // A POSIX TZ text counts hours west of UTC, hence the minus for a zone to the east. WallSeconds
  // applies no zone, so the hour between the times given below and those expected comes from the
  // store's own conversion, and the zone must be set before the first save.
  ScopedTZ tz("UTC-1");  // one hour east of UTC, no daylight saving
  qmtest::TempDir dir;
  const std::string file = (dir / "quellmark.db3").string();
  {
    TDataStore store(file);
    // 12:00:00 local is 11:00:00 UTC; 01:00:00 local on 6 October is midnight UTC, a date alone.
    store.SaveAlarm(StartEvent(2, 1, 17, "HV", WallSeconds(2017, 10, 5, 12, 0, 0)).get());
    store.SaveAlarm(StartEvent(3, 2, 4, "LT", WallSeconds(2017, 10, 6, 1, 0, 0)).get());
    // An end event carries no labels, values or blocks, only battery, string, probe and type to
    // find its row by. The 'Bank 3', 1.5 and 4, 5 expected in row 2 are thus what the start wrote,
    // left alone by the end. 01:30:15 local becomes 00:30:15 UTC, and EndStyle goes from 1 to 2.
    store.SaveAlarm(EndEvent(3, 2, 4, "LT", WallSeconds(2017, 10, 6, 1, 30, 15)).get());
    TUpdateArgs ack;
    // The 2 is a row ID: a new table numbers from 1, so the second start saved above has it.
    // Saving the alarms in another order would acknowledge the wrong row. Row 1 must stay at 0.
    ack.Acknowledgements.push_back({2, true});
    store.ExecuteQuery(ack);
    // A cycle and an event: the summaries have no column.
    TChargeData data(ctDischarge, 0);
    // This is the store's method, not the helper of the same name that builds alarm events. It has
    // to make a cycle row and an event row pointing at it, which the script checks by counting the
    // events whose Cycle is the highest cycle ID.
    store.StartEvent(data, 3, "Bank 3");
  }
  // The last query compares times as text. '2017-10-05T11:00:00' is below '2017-10-06', while the
  // midnight alarm equals it and stays out, so one row is counted. A bare date is also a prefix of
  // every later time of that day and so sorts before them.
  const auto r = PythonOnDb(file, R"PY(
for row in db.execute("select ID, StartTime, EndTime, typeof(EndTime), Acknowledged, EndStyle, Value, "
                      "LowLimit, HighLimit, BlkFr, BlkTo, BatteryName, DisplayName from AlarmRecord order by ID"):
    print(repr(row))
print([c[1] for c in db.execute("pragma table_info(EventRecord)")])
print(db.execute("select count(*) from EventRecord where Cycle = (select max(ID) from CycleRecord)").fetchone())
print(db.execute("select StartTime < '2017-10-06', count(*) from AlarmRecord where StartTime < '2017-10-06'").fetchone())
)PY");
  // An alarm still active has '' of type text as its end, not NULL, so a test for NULL would miss
  // it. The values 1.5, 1.0 and 2.25 are exact in binary, so they print unchanged after passing
  // through float. Python's error output is folded in, so a failing script shows up in this
  // comparison.
  EXPECT_EQ(r.output,
            "(1, '2017-10-05T11:00:00', '', 'text', 0, 1, 1.5, 1.0, 2.25, 17, 18, 'Bank 2', 'C 17')\n"
            "(2, '2017-10-06', '2017-10-06T00:30:15', 'text', 1, 2, 1.5, 1.0, 2.25, 4, 5, 'Bank 3', 'C 4')\n"
            "['ID', 'BatteryNo', 'BatteryName', 'StartTime', 'EndTime', 'Cycle', 'AmpHours', 'WattHours', "
            "'EventType']\n"
            "(1,)\n"
            "(1, 1)\n");
}

// Opening the store is what upgrades the file. The test then ends an old alarm and adds a new one,
// to show that both kinds of row can be written after the columns were added.
TEST(StoreSchema, OlderAlarmLayoutGainsBothBlockColumnsAndKeepsItsRows) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  QM_REQUIRE_TOOL("sqlite3");
  qmtest::TempDir dir;
  const std::string file = (dir / "quellmark.db3").string();
  // The layout before the block columns, written by another program.
  const auto w = PythonOnDb(file, R"PY(
db.execute("CREATE TABLE AlarmRecord(ID INTEGER PRIMARY KEY AUTOINCREMENT, BatteryNo INTEGER, BatteryName TEXT "
           "COLLATE SYSTEMNOCASE, StartTime TEXT COLLATE ISO8601, EndTime TEXT COLLATE ISO8601, AlarmType TEXT "
           "COLLATE SYSTEMNOCASE, StringName TEXT COLLATE SYSTEMNOCASE, Value FLOAT, DisplayName TEXT COLLATE "
           "SYSTEMNOCASE, Acknowledged INTEGER, StringNo INTEGER, EndStyle INTEGER, DisplayNo INTEGER, LowLimit "
           "FLOAT, HighLimit FLOAT)")
for i in range(1, 6):
    db.execute("insert into AlarmRecord(BatteryNo, BatteryName, StartTime, EndTime, AlarmType, StringName, Value, "
               "DisplayName, Acknowledged, StringNo, EndStyle, DisplayNo, LowLimit, HighLimit) values "
               "(?, ?, ?, '', 'HV', 'S1', ?, 'C', 0, 1, ?, ?, 1.0, 2.0)",
               (i, "Bänk %d" % i, "2016-01-0%dT10:00:00" % i, i * 0.5, 1 if i % 2 else 2, i))
db.commit()
print("written")
)PY");
  // The script prints this only after its commit, so a missing table or row stops the test here.
  // Odd rows are active (EndStyle 1) and even ones ended (2); battery and display number both
  // equal the row's ID.
  ASSERT_EQ(w.output, "written\n");
  {
    TDataStore store(file);
    EXPECT_EQ(store.GetAlarmCount(), 5);
    // An old row reads back with zero blocks; an active one can still be ended.
    auto page = store.FindById<TAlarmRecord>(3);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->BatteryName, "Bänk 3");
    // The column holds NULL for an old row, as the script below shows with None, yet the record
    // reads it as 0. Through the record the two cannot be told apart.
    EXPECT_EQ(page->BlkFr, 0);
    // The row holds 'HV' and the end says "hv", so the match must ignore case. Row 3 is odd and
    // therefore still active.
    store.SaveAlarm(EndEvent(3, 1, 3, "hv", WallSeconds(2016, 1, 3, 11, 0, 0)).get());
    store.SaveAlarm(StartEvent(9, 1, 2, "LV", WallSeconds(2016, 2, 1, 0, 0, 0)).get());
  }
  // No time zone is fixed in this test, so the script selects no times; they would depend on the
  // machine.
  const auto r = PythonOnDb(file, R"PY(
print([(c[1], c[2]) for c in db.execute("pragma table_info(AlarmRecord)")][-3:])
for row in db.execute("select ID, BatteryNo, BatteryName, EndStyle, BlkFr, BlkTo from AlarmRecord order by ID"):
    print(row)
)PY");
  // The new columns come last, in the same order as in a new file. Had the end written the whole
  // record back, row 3 would show 0, 0 instead of None. Rows 1 and 5 stay active, so the end
  // touched its own row alone, and the new alarm of probe 2 gets blocks 2 and 3.
  EXPECT_EQ(r.output,
            "[('HighLimit', 'FLOAT'), ('BlkFr', 'INTEGER'), ('BlkTo', 'INTEGER')]\n"
            "(1, 1, 'Bänk 1', 1, None, None)\n"
            "(2, 2, 'Bänk 2', 2, None, None)\n"
            "(3, 3, 'Bänk 3', 2, None, None)\n"  // ended: only its end written
            "(4, 4, 'Bänk 4', 2, None, None)\n"
            "(5, 5, 'Bänk 5', 1, None, None)\n"
            "(6, 9, 'Bank 9', 1, 2, 3)\n");
  EXPECT_EQ(Sqlite3Tool(file, "pragma integrity_check").output, "ok\n");
}

}  // namespace
