// The alarm list's schema in the event database: its indexes and the row counts that triggers keep,
// made at once in a new file and by the store's writer in an older one, checked against the table
// whenever another program changed it, and made again when they do not agree.
//
// A page, a count or an end of an alarm must not cost the whole table, which a site fills over the
// years (millions of rows). So the file keeps:
// - an index of the start times, one of the type codes and one of both, in the engine's own byte
//   order (COLLATE BINARY): an index in a collation that only this program registers would stop
//   the sqlite3 shell and every other program from writing the table;
// - an index of the rows whose start time is stored in another spelling than the store's (their
//   bytes do not sort as their instants), which holds none of the program's own rows;
// - an index of the active rows by battery, string and probe (EndStyle 1 only: a handful of rows);
// - AlarmRecordCounts, the rows counted by blocks of 4096 IDs, by day of the start time and by type
//   code, kept by triggers in the same transaction as the rows, whoever writes them.
// A REPLACE of another program deletes the row it replaces without a trigger (unless that program
// turned recursive triggers on): the counts then count one row too many. Every count of every kind
// adds up to the table's rows as long as no such delete happened, so the store compares them with
// the table whenever another connection committed (one count of the table, from an index) and has
// them made again when they differ, reading the table without them meanwhile.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "lib/orm/SQLite3/KorSQLite3.h"
#include "platform/Format.h"
#include "store/uAlarmListState.h"

using alarmlist::TRead;

namespace alarmlist {

// The spellings whose bytes sort as their instants: "YYYY-MM-DD" (midnight) and
// "YYYY-MM-DDThh:mm:ss" (not midnight), with the ranges the ISO8601 collation reads, year 0000
// aside (its first day reads as no date). Only the engine's own functions: every program that
// writes the table keeps the index.
const char* const kOddStart =
    "typeof(StartTime) = 'text' AND NOT ((length(CAST(StartTime AS BLOB)) = 10 AND "
    "StartTime GLOB '[0-9][0-9][0-9][0-9]-[01][0-9]-[0-3][0-9]' OR length(CAST(StartTime AS BLOB)) = 19 AND "
    "StartTime GLOB '[0-9][0-9][0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9]' AND "
    "substr(StartTime, 12, 2) < '24' AND substr(StartTime, 12) <> '00:00:00') AND "
    "substr(StartTime, 6, 2) BETWEEN '01' AND '12' AND substr(StartTime, 9, 2) BETWEEN '01' AND '31' AND "
    "substr(StartTime, 1, 4) <> '0000')";

namespace {

// The names this schema adds; a file that has them all is taken as done.
constexpr const char* kIndexNames[] = {"IndexAlarmRecordStartTime", "IndexAlarmRecordAlarmType",
                                       "IndexAlarmRecordTypeStart", "IndexAlarmRecordActive",
                                       "IndexAlarmRecordOddStart"};
constexpr const char* kCountNames[] = {"AlarmRecordCounts", "AlarmRecordCountsAdd", "AlarmRecordCountsRemove",
                                       "AlarmRecordCountsChange"};

std::string Indexes() {
  return std::string(
             "CREATE INDEX IF NOT EXISTS IndexAlarmRecordStartTime ON AlarmRecord(StartTime COLLATE BINARY);"
             "CREATE INDEX IF NOT EXISTS IndexAlarmRecordAlarmType ON AlarmRecord(AlarmType COLLATE BINARY);"
             "CREATE INDEX IF NOT EXISTS IndexAlarmRecordTypeStart ON AlarmRecord(AlarmType COLLATE BINARY, "
             "StartTime COLLATE BINARY);"
             "CREATE INDEX IF NOT EXISTS IndexAlarmRecordActive ON AlarmRecord(EndStyle, BatteryNo, StringNo, "
             "DisplayNo) WHERE EndStyle = 1;"
             "CREATE INDEX IF NOT EXISTS IndexAlarmRecordOddStart ON AlarmRecord(StartTime COLLATE BINARY) WHERE ") +
         kOddStart + ";";
}

// The group keys of a row in AlarmRecordCounts: kind 0 the block of 4096 IDs (ID >> 12, so that a
// block is [key << 12, (key + 1) << 12) for any ID), kind 1 the day of the start time (its first
// ten bytes: groups in the order of the texts), kind 2 the type code as stored. A start time or a
// type that is no text (NULL or a blob, only ever another program's) counts under -1, which turns
// the counts' positioning off.
#define QM_DAY(x) "CASE WHEN typeof(" x ") = 'text' THEN substr(" x ", 1, 10) ELSE -1 END"
#define QM_TYPE(x) "CASE WHEN typeof(" x ") = 'text' THEN " x " COLLATE BINARY ELSE -1 END"
#define QM_COUNT_ADD(r)                                                                                    \
  "INSERT INTO AlarmRecordCounts VALUES (0, " r ".ID >> 12, 1) ON CONFLICT(Kind, Key) DO UPDATE SET N = N + 1; " \
  "INSERT INTO AlarmRecordCounts VALUES (1, " QM_DAY(r ".StartTime") ", 1) "                                \
  "ON CONFLICT(Kind, Key) DO UPDATE SET N = N + 1; "                                                       \
  "INSERT INTO AlarmRecordCounts VALUES (2, " QM_TYPE(r ".AlarmType") ", 1) "                               \
  "ON CONFLICT(Kind, Key) DO UPDATE SET N = N + 1; "
#define QM_COUNT_KEYS(r)                                                                                   \
  "((Kind = 0 AND Key = " r ".ID >> 12) OR (Kind = 1 AND Key = (" QM_DAY(r ".StartTime") ")) OR "           \
  "(Kind = 2 AND Key = (" QM_TYPE(r ".AlarmType") ")))"
#define QM_COUNT_REMOVE(r)                                                                        \
  "UPDATE AlarmRecordCounts SET N = N - 1 WHERE " QM_COUNT_KEYS(r) "; "                            \
  "DELETE FROM AlarmRecordCounts WHERE N <= 0 AND " QM_COUNT_KEYS(r) "; "

// Counts are made anew whenever a part was missing: counts without their triggers are stale.
constexpr const char* kCountsTable =
    "DROP TRIGGER IF EXISTS AlarmRecordCountsAdd;"
    "DROP TRIGGER IF EXISTS AlarmRecordCountsRemove;"
    "DROP TRIGGER IF EXISTS AlarmRecordCountsChange;"
    "DROP TABLE IF EXISTS AlarmRecordCounts;"
    "CREATE TABLE AlarmRecordCounts(Kind INTEGER NOT NULL, Key NOT NULL, N INTEGER NOT NULL, "
    "PRIMARY KEY (Kind, Key)) WITHOUT ROWID;";
// Then the counts of the rows there are (CountAlarmRows), then the triggers that keep them.
constexpr const char* kCountTriggers =
    "CREATE TRIGGER AlarmRecordCountsAdd AFTER INSERT ON AlarmRecord BEGIN " QM_COUNT_ADD("NEW") "END;"
    "CREATE TRIGGER AlarmRecordCountsRemove AFTER DELETE ON AlarmRecord BEGIN " QM_COUNT_REMOVE("OLD") "END;"
    "CREATE TRIGGER AlarmRecordCountsChange AFTER UPDATE OF ID, StartTime, AlarmType ON AlarmRecord BEGIN "
    QM_COUNT_REMOVE("OLD") QM_COUNT_ADD("NEW") "END;";

// The first aCount characters of a text as the engine's substr counts them: a byte from 0xC0 up
// with the continuation bytes after it is one character, any other byte one; the text ends at a
// zero byte.
std::string_view FirstCharacters(std::string_view aText, int aCount) {
  size_t i = 0;
  while (i < aText.size() && aText[i] != 0 && aCount > 0) {
    const auto lead = static_cast<unsigned char>(aText[i++]);
    if (lead >= 0xC0)
      while (i < aText.size() && (static_cast<unsigned char>(aText[i]) & 0xC0) == 0x80) ++i;
    --aCount;
  }
  return aText.substr(0, i);
}

// A run of rows of one group is counted without looking it up again.
template <class TGroups, class TKey, class TNew>
void AddToGroup(TGroups& aGroups, TKey& aKey, int64_t*& aLast, const TNew& aNew) {
  if (!aLast || aKey != aNew) {
    aKey = aNew;
    aLast = &aGroups.try_emplace(typename TGroups::key_type(aNew)).first->second;
  }
  ++*aLast;
}

// Fills AlarmRecordCounts with the rows the table holds, grouped as the triggers count them (the
// block of the ID, the day of a start time that is a text, the type code that is a text, -1 for a
// start time or a type of another kind), from one read of each index in its order: a day's or a
// type's rows come one after another, and nothing is sorted (grouping the table by each key
// sorted all its rows three times over: 3.4 of the 5.7 s that a file of 10^6 rows took).
void CountAlarmRows(sqlite3* h) {
  std::map<int64_t, int64_t> blocks;
  std::map<std::string, int64_t, std::less<>> days, types;
  int64_t otherDays = 0, otherTypes = 0;
  {
    TRead rows(h, "SELECT ID, StartTime FROM AlarmRecord ORDER BY StartTime COLLATE BINARY");
    int64_t block = 0, *inBlock = nullptr, *inDay = nullptr;
    std::string day;
    while (rows.Step()) {
      AddToGroup(blocks, block, inBlock, rows.Int(0) >> kBlockShift);
      if (rows.Type(1) == SQLITE_TEXT) AddToGroup(days, day, inDay, FirstCharacters(rows.TextOf(1), 10));
      else ++otherDays;
    }
  }
  {
    TRead rows(h, "SELECT AlarmType FROM AlarmRecord ORDER BY AlarmType COLLATE BINARY");
    std::string type;
    int64_t* inType = nullptr;
    while (rows.Step()) {
      if (rows.Type(0) == SQLITE_TEXT) AddToGroup(types, type, inType, rows.TextOf(0));
      else ++otherTypes;
    }
  }
  TRead put(h, "INSERT INTO AlarmRecordCounts VALUES (?1, ?2, ?3)");
  auto row = [&put](int aKind, int64_t aN, auto aBindKey) {
    if (aN == 0) return;
    put.Int(1, aKind);
    aBindKey(put);
    put.Int(3, aN);
    put.Step();
    put.Reset();
  };
  // Plain loops (no structured binding inside a lambda: clang before 16 refuses to capture one).
  for (const auto& group : blocks)
    row(ckBlock, group.second, [&group](TRead& aPut) { aPut.Int(2, group.first); });
  for (const auto& group : days)
    row(ckDay, group.second, [&group](TRead& aPut) { aPut.Text(2, group.first); });
  row(ckDay, otherDays, [](TRead& aPut) { aPut.Int(2, -1); });
  for (const auto& group : types)
    row(ckType, group.second, [&group](TRead& aPut) { aPut.Text(2, group.first); });
  row(ckType, otherTypes, [](TRead& aPut) { aPut.Int(2, -1); });
}

std::string NamesIn(const char* const* aNames, size_t aCount) {
  std::string in = "(";
  for (size_t i = 0; i < aCount; ++i) in += std::string(i ? "," : "") + "'" + aNames[i] + "'";
  return in + ")";
}

int64_t NamesPresent(sqlite3* h, const char* const* aNames, size_t aCount) {
  TRead names(h, "SELECT count(*) FROM sqlite_master WHERE name IN " + NamesIn(aNames, aCount));
  return names.Step() ? names.Int(0) : 0;
}

void Exec(sqlite3* h, const std::string& aSQL) {
  char* error = nullptr;
  const int rc = sqlite3_exec(h, aSQL.c_str(), nullptr, nullptr, &error);
  if (rc == SQLITE_OK) return;
  const std::string why = error ? error : sqlite3_errstr(rc);
  sqlite3_free(error);
  if (StoreBusyCode(rc)) throw EStoreBusy("The event database is busy: " + why);
  throw kor::ESQLite3Exception(why, rc);
}

}  // namespace

bool ListSchemaComplete(sqlite3* h) {
  return NamesPresent(h, kIndexNames, std::size(kIndexNames)) == static_cast<int64_t>(std::size(kIndexNames)) &&
         NamesPresent(h, kCountNames, std::size(kCountNames)) == static_cast<int64_t>(std::size(kCountNames));
}

void MakeListSchema(sqlite3* h, bool aRecount) {
  Exec(h, Indexes());
  if (!aRecount && NamesPresent(h, kCountNames, std::size(kCountNames)) ==
                       static_cast<int64_t>(std::size(kCountNames)))
    return;
  Exec(h, kCountsTable);
  CountAlarmRows(h);
  Exec(h, kCountTriggers);
}

bool CountsAgree(sqlite3* h, std::string& aWhy, const std::function<void(sqlite3_stmt*)>* aSeen) {
  // One statement: the table and the counts as one state of the file.
  TRead check(h,
              "SELECT (SELECT count(*) FROM AlarmRecord), "
              "(SELECT coalesce(sum(N), 0) FROM AlarmRecordCounts WHERE Kind = 0), "
              "(SELECT coalesce(sum(N), 0) FROM AlarmRecordCounts WHERE Kind = 1), "
              "(SELECT coalesce(sum(N), 0) FROM AlarmRecordCounts WHERE Kind = 2), "
              "(SELECT count(*) FROM AlarmRecordCounts WHERE N <= 0)",
              aSeen);
  if (!check.Step()) return false;
  const int64_t rows = check.Int(0);
  if (check.Int(1) == rows && check.Int(2) == rows && check.Int(3) == rows && check.Int(4) == 0) return true;
  aWhy = plat::Format("%d rows counted by ID, %d by day, %d by type, for %d rows", check.Int(1), check.Int(2),
                      check.Int(3), rows);
  return false;
}

}  // namespace alarmlist

void TDataStore::MakeListSchemaOfNewFile() {
  kor::TSQLDatabase* db = fDatabase->DB();
  TConnectionReadLock lock(db);
  sqlite3* h = db->DB();
  if (!h) return;
  if (alarmlist::ListSchemaComplete(h)) return;
  // Not a single row yet: done at once, in the transaction of the new tables' own opening.
  try {
    alarmlist::Exec(h, "BEGIN IMMEDIATE");
    alarmlist::MakeListSchema(h, false);
    alarmlist::Exec(h, "COMMIT");
  } catch (const std::exception& e) {
    if (!sqlite3_get_autocommit(h)) sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
    // Another program's lock at the start is the store's opening failure, as any other.
    if (dynamic_cast<const EStoreBusy*>(&e)) throw kor::ESQLite3Exception(std::string("database is locked (") + e.what() + ")", SQLITE_BUSY);
    Log("The event database %s could not take the alarm list's indexes (%s): the alarm list reads it without them",
        fFilename, std::string(e.what()));
  }
}

void TDataStore::WantListMaintenance() {
  if (fList->MaintenanceAsked || fList->MaintenanceFailed) return;
  fList->MaintenanceAsked = true;
  if (OnMaintenanceWanted) OnMaintenanceWanted();
}

void TDataStore::PrepareList(sqlite3* h) {
  TListState& st = *fList;
  int64_t schema = -1;
  {
    TRead version(h, "PRAGMA schema_version");
    if (version.Step()) schema = version.Int(0);
  }
  if (schema != st.SchemaVersion) {
    st.SchemaVersion = schema;
    st.Ready = alarmlist::ListSchemaComplete(h);
    st.CheckedAt = -1;
    if (!st.Ready) WantListMaintenance();
  }
  if (!st.Ready) return;
  const int64_t others = ListVersion().Others;
  if (others == st.CheckedAt) return;
  // Another connection committed since the last look (this store's own writes keep the counts
  // right): the counts are compared with the table, and the start times of other spellings looked
  // for, before anything is read from them.
  std::string why;
  const bool agree = alarmlist::CountsAgree(h, why, &OnListStatement);
  st.CountsTrusted = agree;
  if (agree) {
    st.CountsWrong.clear();
  } else {
    if (st.CountsWrong.empty())
      Log("The alarm list's row counts of %s do not agree with its rows (%s): another program changed the table "
          "without them (a REPLACE); the list is read without them until they are made again",
          fFilename, why);
    st.CountsWrong = why;
    WantListMaintenance();
  }
  {
    TRead days(h, "SELECT count(*) FROM AlarmRecordCounts WHERE Kind = 1 AND typeof(Key) <> 'text'", &OnListStatement);
    st.DaysPlain = days.Step() && days.Int(0) == 0;
  }
  {
    TRead odd(h, std::string("SELECT 1 FROM AlarmRecord WHERE ") + alarmlist::kOddStart + " LIMIT 1", &OnListStatement);
    st.OddStarts = odd.Step();
  }
  st.CheckedAt = others;
}

bool TDataStore::AlarmIndexesReady() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  sqlite3* h = ListConnection();
  TConnectionReadLock dbLock(AccessLayerDB());
  PrepareList(h);
  return fList->Ready;
}

std::optional<TDataStore::TListMaintenance> TDataStore::ListMaintenanceDue() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  sqlite3* h = ListConnection();
  {
    TConnectionReadLock dbLock(AccessLayerDB());
    PrepareList(h);
  }
  TListState& st = *fList;
  st.MaintenanceAsked = false;
  if (st.MaintenanceFailed) return std::nullopt;
  if (!st.Ready) return TListMaintenance{fFilename, false, std::string()};
  if (!st.CountsTrusted) return TListMaintenance{fFilename, true, st.CountsWrong};
  return std::nullopt;
}

TDataStore::TMaintenanceResult TDataStore::RunListMaintenance(const TListMaintenance& aWork, const TLogProc& aLog) {
  const auto began = std::chrono::steady_clock::now();
  auto ms = [&] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
  };
  std::unique_ptr<kor::TSQLDatabase> db;
  sqlite3* h = nullptr;
  bool upgrade = false;
  try {
    // A connection of its own, which waits for other programs' locks: nothing the pages or the
    // alarms wait for is held meanwhile.
    db = std::make_unique<kor::TSQLDatabase>(aWork.File);
    h = db->DB();
    if (!h) throw std::runtime_error("the file cannot be opened");
    upgrade = !alarmlist::ListSchemaComplete(h);
    if (!upgrade && !aWork.Recount) return TMaintenanceResult::Done;
    if (upgrade) {
      // Said before it starts: on years of rows it takes a while (seconds for millions), while the
      // list answers without it and the rows that come wait, kept in the pending file.
      int64_t last = 0;
      {
        TRead max(h, "SELECT coalesce(max(ID), 0) FROM AlarmRecord");
        if (max.Step()) last = max.Int(0);
      }
      CallLog(aLog,
              "The event database %s is taking the alarm list's indexes and row counts (alarm IDs up to %d); this "
              "is done once and may take a while",
              aWork.File, last);
    }
    alarmlist::Exec(h, "BEGIN IMMEDIATE");
    alarmlist::MakeListSchema(h, aWork.Recount);
    alarmlist::Exec(h, "COMMIT");
    int64_t rows = 0;
    {
      TRead sum(h, "SELECT coalesce(sum(N), 0) FROM AlarmRecordCounts WHERE Kind = 0");
      if (sum.Step()) rows = sum.Int(0);
    }
    if (upgrade)
      CallLog(aLog,
              "The event database %s took the alarm list's indexes and row counts (%d alarm rows, %d ms); this is "
              "done once",
              aWork.File, rows, ms());
    else
      CallLog(aLog, "The alarm list's row counts of %s were made again (%s; now %d alarm rows, %d ms)", aWork.File,
              aWork.Why, rows, ms());
    return TMaintenanceResult::Done;
  } catch (const std::exception& e) {
    const bool busy = LockedByAnother(e) || dynamic_cast<const EStoreBusy*>(&e);
    if (h && !sqlite3_get_autocommit(h)) sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
    if (upgrade || !aWork.Recount)
      CallLog(aLog,
              "The event database %s could not take the alarm list's indexes (%s): the alarm list reads it without "
              "them",
              aWork.File, std::string(e.what()));
    else
      CallLog(aLog, "The alarm list's row counts of %s could not be made again (%s): the list is read without them",
              aWork.File, std::string(e.what()));
    return busy ? TMaintenanceResult::Busy : TMaintenanceResult::Refused;
  }
}

void TDataStore::ListMaintenanceEnded(TMaintenanceResult aResult) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  // A file that refused it is not asked again while this store has it open; anything else is seen
  // at the next read (the schema's version or other commits changed).
  if (aResult == TMaintenanceResult::Refused) fList->MaintenanceFailed = true;
  fList->MaintenanceAsked = false;
}

int64_t TDataStore::CountedAlarms(sqlite3* h) {
  TRead sum(h, "SELECT coalesce(sum(N), 0) FROM AlarmRecordCounts WHERE Kind = 0", &OnListStatement);
  return sum.Step() ? sum.Int(0) : 0;
}
