// The event store's alarm rows: a start's row added by the store's own INSERT (each column as the
// framework would store it), an end's rows ended, the active alarms closed, acknowledgements, and
// the active alarms it remembers so that an end finds its rows without reading the table. The
// remembered set is a shortcut only: it is trusted while nothing but this store wrote on its
// connection and no other connection committed; else an end scans as before and the next end reads
// the set again. Every operation runs under the store's mutex, each write in one transaction
// (uDatastoreTransaction.h).

#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "lib/orm/KorCase.h"
#include "lib/orm/KorDates.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorText.h"
#include "lib/orm/SQLite3/KorDBSQLite3.h"
#include "platform/Clock.h"
#include "store/uConnectionLock.h"
#include "store/uDatastore.h"
#include "store/uDatastoreTransaction.h"
#include "store/uStoreTime.h"

using kor::RawUTF8;
using kor::TVarRec;

namespace {

// The type column's collation ignores case; the remembered alarms are matched the same way.
bool SameAlarmType(const RawUTF8& a, const RawUTF8& b) {
  return kor::UTF8ICompareLen(a.data(), b.data(), a.size(), b.size()) == 0;
}

// A start's type that is stored as exactly this text (no marker the framework would decode, no
// empty text it might store otherwise), so the start may go into the set without reading it back.
bool PlainAlarmType(const RawUTF8& aType) {
  if (aType.empty()) return false;
  for (unsigned char c : aType)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool InInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

}  // namespace

bool TDataStore::LoadOpenAlarms() {
  fOpenAlarms.clear();
  fOpenTrusted = false;
  kor::TSQLDatabase* db = fDatabase->DB();
  TConnectionReadLock lock(db);
  sqlite3* h = db->DB();
  // The version is read first: a commit by another connection during the read shows at the next
  // check and reads the set again.
  int64_t version = 0;
  if (!h || !ReadDataVersion(h, version)) return false;
  // The scan binds whole numbers for the key columns and a text for the type: a row with NULL, a
  // real, a text or a blob in a key column, or a type that is no text, is never ended by it, so it
  // is left out here too. The active state is written out (not bound), so that the index of the
  // active rows serves it: the read costs the active alarms, not the table.
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h,
                         "SELECT ID, BatteryNo, StringNo, DisplayNo, AlarmType FROM AlarmRecord WHERE EndStyle = 1 "
                         "AND typeof(BatteryNo) = 'integer' AND typeof(StringNo) = 'integer' "
                         "AND typeof(DisplayNo) = 'integer' AND typeof(AlarmType) = 'text'",
                         -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return false;
  }
  static_assert(esActive == 1, "the active state is written out in the statements of the active rows");
  int rc;
  bool fits = true;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const int64_t id = sqlite3_column_int64(st, 0), battery = sqlite3_column_int64(st, 1),
                  string = sqlite3_column_int64(st, 2), probe = sqlite3_column_int64(st, 3);
    // A key outside the events' range matches no end; an ID outside it the record cannot hold.
    if (!InInt32(id)) fits = false;
    if (!InInt32(battery) || !InInt32(string) || !InInt32(probe)) continue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 4));
    const int bytes = sqlite3_column_bytes(st, 4);
    fOpenAlarms[{static_cast<int32_t>(battery), static_cast<int32_t>(string), static_cast<int32_t>(probe)}]
        .push_back({static_cast<int32_t>(id), text ? RawUTF8(text, static_cast<size_t>(bytes)) : RawUTF8()});
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE || !fits) {
    fOpenAlarms.clear();
    return false;
  }
  fOpenConnection = h;
  fOpenChanges = sqlite3_total_changes64(h);
  fOpenDataVersion = version;
  fOpenTrusted = true;
  return true;
}

bool TDataStore::OpenAlarmsCurrent() {
  if (!fOpenTrusted) return false;
  kor::TSQLDatabase* db = fDatabase->DB();
  TConnectionReadLock lock(db);
  sqlite3* h = db->DB();
  int64_t version = 0;
  return h && h == fOpenConnection && sqlite3_total_changes64(h) == fOpenChanges && ReadDataVersion(h, version) &&
         version == fOpenDataVersion;
}

void TDataStore::CheckOwnChanges() {
  if (!fOpenTrusted) return;
  kor::TSQLDatabase* db = fDatabase->DB();
  TConnectionReadLock lock(db);
  if (db->DB() != fOpenConnection || sqlite3_total_changes64(db->DB()) != fOpenChanges) fOpenTrusted = false;
}

void TDataStore::NoteOwnChanges() {
  if (!fOpenTrusted) return;
  kor::TSQLDatabase* db = fDatabase->DB();
  TConnectionReadLock lock(db);
  // Inside a transaction that someone else began, a rollback could undo what the set took in.
  if (db->DB() == fOpenConnection && sqlite3_get_autocommit(db->DB())) fOpenChanges = sqlite3_total_changes64(db->DB());
  else fOpenTrusted = false;
}

void TDataStore::NoteOwnChangesInside() {
  if (!fOpenTrusted) return;
  kor::TSQLDatabase* db = fDatabase->DB();
  TConnectionReadLock lock(db);
  if (db->DB() == fOpenConnection) fOpenChanges = sqlite3_total_changes64(db->DB());
  else fOpenTrusted = false;
}

void TDataStore::SaveAlarm(const TAlarmEvent* aAlarm) {
  if (!aAlarm) return;
  std::lock_guard<std::recursive_mutex> lock(fLock);
  try {
    if (const auto* start = dynamic_cast<const TAlarmStartEvent*>(aAlarm)) {
      WriteAlarmStart(*start);
    } else if (dynamic_cast<const TAlarmEndEvent*>(aAlarm)) {
      WriteAlarmEnd(*aAlarm);
    }
  } catch (const EStoreWrite& e) {
    Log("%s", std::string(e.what()));
  }
}

namespace {

void FillAlarmRecord(TAlarmRecord& rec, const TAlarmStartEvent& aStart) {
  rec.AlarmType = aStart.AlarmType;
  rec.BatteryNo = aStart.BatteryNo;
  rec.BatteryName = aStart.BatteryLabel;
  rec.StringNo = aStart.StringNo;
  rec.StringName = aStart.StringLabel;
  rec.DisplayName = aStart.CellLabel;
  rec.DisplayNo = aStart.ProbeNumber;
  rec.BlkFr = aStart.BlkFr;
  rec.BlkTo = aStart.BlkTo;
  rec.Acknowledged = false;
  rec.Value = aStart.Value;
  rec.LowLimit = aStart.LowLimit;
  rec.HighLimit = aStart.HighLimit;
  rec.EndStyle = esActive;
  rec.StartTime = UtcOf(aStart);
  rec.EndTime = TDateTime();
}

// Two values that the row keeps as the same number: the framework stores a double with 15
// significant digits, so a value widened from a float (14.195602416992188) reads back as another
// double (14.1956024169922).
bool SameStored(double a, double b) { return kor::ExtendedToUTF8(a, 15) == kor::ExtendedToUTF8(b, 15); }

// The same alarm start: every column the start fills, each as the row keeps it.
bool SameStart(const TAlarmRecord& a, const TAlarmRecord& b) {
  return a.AlarmType == b.AlarmType && a.BatteryNo == b.BatteryNo && a.BatteryName == b.BatteryName &&
         a.StringNo == b.StringNo && a.StringName == b.StringName && a.DisplayName == b.DisplayName &&
         a.DisplayNo == b.DisplayNo && a.BlkFr == b.BlkFr && a.BlkTo == b.BlkTo && SameStored(a.Value, b.Value) &&
         SameStored(a.LowLimit, b.LowLimit) && SameStored(a.HighLimit, b.HighLimit) &&
         storetime::SameSecond(a.StartTime, b.StartTime);
}

}  // namespace

int32_t TDataStore::WriteAlarmStart(const TAlarmStartEvent& aStart, bool aOnce) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  TAlarmRecord rec;
  FillAlarmRecord(rec, aStart);
  const int32_t id = InTransaction([](const std::string& e) { return "Error adding a AlarmRecord record: " + e; }, [&] {
    if (aOnce) {
      // Landed before the program stopped: then its row is the last of the table.
      int64_t last = 0;
      TAlarmRecord there;
      if (fDatabase->ExecuteStatement("SELECT max(ID) FROM AlarmRecord", &last) && last > 0 && last <= INT32_MAX &&
          fDatabase->Retrieve(static_cast<int32_t>(last), &there) && SameStart(there, rec) &&
          there.EndStyle == esActive && there.EndTime.value == 0)
        return there.ID();
    }
    AddAlarmRow(rec);
    return rec.ID();
  });
  // What this connection wrote is remembered as active; a type that the framework might store as
  // another text is read back from the file at the next end instead.
  if (fOpenTrusted && id == rec.ID() && id > 0) {
    if (PlainAlarmType(rec.AlarmType))
      fOpenAlarms[{rec.BatteryNo, rec.StringNo, rec.DisplayNo}].push_back({rec.ID(), rec.AlarmType});
    else
      fOpenTrusted = false;
  } else {
    fOpenTrusted = false;
  }
  return id;
}

int32_t TDataStore::WriteAlarmEnd(const TAlarmEvent& aEnd) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  const TDateTime endTime = UtcOf(aEnd);
  const auto what = [&](const std::string& e) { return "Error updating alarm type: " + aEnd.AlarmType + " (" + e + ")"; };
  return InTransaction(what, [&] {
    int32_t ended = 0;
    if ((OpenAlarmsCurrent() || LoadOpenAlarms()) && EndOpenAlarms(aEnd, endTime, ended)) return ended;
    fOpenTrusted = false;
    return ended + EndAlarmsByScan(aEnd, endTime);
  });
}

bool TDataStore::EndOpenAlarms(const TAlarmEvent& aAlarm, TDateTime aEndTime, int32_t& aEnded) {
  aEnded = 0;
  const auto it = fOpenAlarms.find({aAlarm.BatteryNo, aAlarm.StringNo, aAlarm.ProbeNumber});
  if (it == fOpenAlarms.end()) return true;
  std::vector<TOpenAlarm>& open = it->second;
  sqlite3* const h = fDatabase->DB()->DB();
  // The end time as the framework writes a time (its columns are read back by the same rule).
  const RawUTF8 endTime = kor::DateTimeToIso8601(aEndTime, 'T');
  // Each row is ended only while it is still active with this key and its remembered type: a row
  // that no longer is means the set went wrong, and the scan then ends what is left (the rows
  // ended here are no longer active, so none is ended twice).
  for (auto a = open.begin(); a != open.end();) {
    if (!SameAlarmType(a->AlarmType, aAlarm.AlarmType)) {
      ++a;
      continue;
    }
    sqlite3_stmt* st = h ? Statement(h, osEndAlarm) : nullptr;
    if (!st) return false;
    sqlite3_bind_int(st, 1, esEnded);
    sqlite3_bind_text(st, 2, endTime.data(), static_cast<int>(endTime.size()), SQLITE_STATIC);
    sqlite3_bind_int(st, 3, a->ID);
    sqlite3_bind_int(st, 4, esActive);
    sqlite3_bind_int(st, 5, aAlarm.BatteryNo);
    sqlite3_bind_int(st, 6, aAlarm.StringNo);
    sqlite3_bind_int(st, 7, aAlarm.ProbeNumber);
    sqlite3_bind_text(st, 8, a->AlarmType.data(), static_cast<int>(a->AlarmType.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (rc != SQLITE_DONE)
      ThrowEngine("Error updating alarm type: " + a->AlarmType + " (" + sqlite3_errmsg(h) + ")");
    if (sqlite3_changes(h) != 1) return false;
    ++aEnded;
    a = open.erase(a);
  }
  if (open.empty()) fOpenAlarms.erase(it);
  return true;
}

int32_t TDataStore::EndAlarmsByScan(const TAlarmEvent& aAlarm, TDateTime aEndTime) {
  TAlarmRecord rec;
  // The active state written out (EndStyle 1, not bound) lets the index of the active rows find
  // them by their key; the type is then compared without regard to case.
  const TVarRec bounds[] = {aAlarm.BatteryNo, aAlarm.StringNo, aAlarm.ProbeNumber, aAlarm.AlarmType};
  FillPrepareOrThrow(rec,
                     "((EndStyle = 1) AND (BatteryNo = ?) AND (StringNo = ?) AND (DisplayNo = ?) AND (AlarmType = ?))",
                     bounds, "reading the active alarms of type " + aAlarm.AlarmType);
  int32_t ended = 0;
  while (rec.FillOne()) {
    EndAlarmRow(rec, aEndTime);
    ++ended;
  }
  return ended;
}

void TDataStore::EndAlarmRow(TAlarmRecord& aRec, TDateTime aEndTime) {
  aRec.EndStyle = esEnded;
  aRec.EndTime = aEndTime;
  // Only the end's columns are written: the others stay as they are stored, whoever wrote them.
  sqlite3* const h = fDatabase->DB()->DB();
  const RawUTF8 endTime = kor::DateTimeToIso8601(aEndTime, 'T');
  sqlite3_stmt* st = h ? Statement(h, osEndRow) : nullptr;
  int rc = SQLITE_ERROR;
  if (st) {
    sqlite3_bind_int(st, 1, esEnded);
    sqlite3_bind_text(st, 2, endTime.data(), static_cast<int>(endTime.size()), SQLITE_STATIC);
    sqlite3_bind_int(st, 3, aRec.ID());
    rc = sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (rc == SQLITE_DONE && sqlite3_changes(h) == 1) return;
  }
  if (!h || rc == SQLITE_DONE) ThrowEngine("Error updating alarm type: " + aRec.AlarmType);
  ThrowEngine("Error updating alarm type: " + aRec.AlarmType + " (" + sqlite3_errmsg(h) + ")");
}

namespace {

// A number as the framework's add stores it: written with 15 significant digits ("0" for 0 and
// NaN), then read back from that text, a whole number as an integer (which the column's affinity
// keeps as a real). False for a number whose text the framework would not bind (an infinity).
bool BindStoredNumber(sqlite3_stmt* st, int aParam, double aValue) {
  RawUTF8 text = kor::DoubleToUTF8(aValue);
  text += "):";
  kor::TSQLFieldType kind = kor::sftUnknown;
  RawUTF8 value;
  const char* next = kor::ReadInlinedParameter(text.c_str(), kind, value);
  if (!next || *next) return false;
  if (kind == kor::sftInteger) return sqlite3_bind_int64(st, aParam, kor::UTF8ToInt64(value.c_str())) == SQLITE_OK;
  if (kind == kor::sftFloat)
    return sqlite3_bind_double(st, aParam, static_cast<double>(kor::UTF8ToExtended(value.c_str()))) == SQLITE_OK;
  return false;
}

// A text as the framework's add stores it: its JSON form ends at the first NUL byte.
bool BindStoredText(sqlite3_stmt* st, int aParam, const RawUTF8& aText) {
  const size_t n = std::strlen(aText.c_str());
  return sqlite3_bind_text64(st, aParam, aText.data(), n < aText.size() ? n : aText.size(), SQLITE_STATIC,
                             SQLITE_UTF8) == SQLITE_OK;
}

// A time that the store writes itself, in the text the framework writes for it: a date from the
// year 1900 on and before 10000 (the framework's own writer takes any other).
bool BindStoredTime(sqlite3_stmt* st, int aParam, TDateTime aTime, RawUTF8& aText) {
  if (aTime.value == 0) {
    aText.clear();
  } else {
    if (!(aTime.value >= 2 && aTime.value < 2958466)) return false;
    aText = kor::DateTimeToIso8601(aTime, 'T');
  }
  return sqlite3_bind_text64(st, aParam, aText.data(), aText.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
}

}  // namespace

void TDataStore::AddAlarmRow(TAlarmRecord& aRec) {
  kor::TSQLDatabase* db = fDatabase->DB();
  TConnectionReadLock dbLock(db);
  sqlite3* const h = db->DB();
  sqlite3_stmt* st = h ? Statement(h, osAddAlarm) : nullptr;
  aRec.ComputeFieldsBeforeWrite(fDatabase.get(), kor::seAdd);
  // The framework writes the record as a JSON object, reads it back and binds what it read: the
  // same values are bound here straight from the record.
  RawUTF8 startTime, endTime;
  const bool bound =
      st && sqlite3_bind_int64(st, 1, aRec.BatteryNo) == SQLITE_OK && BindStoredText(st, 2, aRec.BatteryName) &&
      BindStoredTime(st, 3, aRec.StartTime, startTime) && BindStoredTime(st, 4, aRec.EndTime, endTime) &&
      BindStoredText(st, 5, aRec.AlarmType) && BindStoredText(st, 6, aRec.StringName) &&
      BindStoredNumber(st, 7, aRec.Value) && BindStoredText(st, 8, aRec.DisplayName) &&
      sqlite3_bind_int64(st, 9, aRec.Acknowledged ? 1 : 0) == SQLITE_OK &&
      sqlite3_bind_int64(st, 10, aRec.StringNo) == SQLITE_OK && sqlite3_bind_int64(st, 11, aRec.EndStyle) == SQLITE_OK &&
      sqlite3_bind_int64(st, 12, aRec.DisplayNo) == SQLITE_OK && BindStoredNumber(st, 13, aRec.LowLimit) &&
      BindStoredNumber(st, 14, aRec.HighLimit) && sqlite3_bind_int64(st, 15, aRec.BlkFr) == SQLITE_OK &&
      sqlite3_bind_int64(st, 16, aRec.BlkTo) == SQLITE_OK;
  if (!bound) {
    // A value that only the framework writes in its form (or a statement that could not be
    // prepared, whose error the framework's add then meets and tells).
    if (st) sqlite3_clear_bindings(st);
    SaveOrThrow(&aRec);
    return;
  }
  fDatabase->ClearLastEngineError();
  // A write flushes the connection's result cache, as each of the framework's writes does.
  db->CacheFlush();
  const int rc = sqlite3_step(st);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (rc != SQLITE_DONE) ThrowEngine(std::string("Error adding a AlarmRecord record: ") + sqlite3_errmsg(h));
  const int64_t id = sqlite3_last_insert_rowid(h);
  // An ID that the record cannot hold is refused, as the framework's add refuses it.
  if (id <= 0 || id > INT32_MAX) ThrowEngine("Error adding a AlarmRecord record: refused");
  aRec.SetID(static_cast<int32_t>(id));
  if (fDatabase->OnUpdateEvent) fDatabase->OnUpdateEvent(fDatabase.get(), kor::seAdd, aRec.RecordClass(), aRec.ID());
  if (kor::TSQLRestCache* cache = fDatabase->CacheIfAny()) cache->Notify(&aRec, kor::soInsert);
}

int32_t TDataStore::WriteCloseActive(TQmEndStyle aStyle, TDateTime aUtcTime) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  const int32_t closed = InTransaction([](const std::string& e) { return "Error closing the active alarms: " + e; }, [&] {
    TAlarmRecord rec;
    // Written out, so that the index of the active rows serves it.
    FillPrepareOrThrow(rec, "(EndStyle = 1)", {}, "reading the active alarms");
    int32_t count = 0;
    while (rec.FillOne()) {
      rec.EndStyle = aStyle;
      // A clock set back since the row started (a kill, then a start an hour earlier by the wall
      // clock) closes it at its start, never before it.
      rec.EndTime = storetime::EndAfterStart(rec.StartTime, aUtcTime);
      SaveOrThrow(&rec);
      ++count;
    }
    return count;
  });
  // Every active row is closed: the set is empty, and the next end reads nothing (a set that was
  // not trusted is read again by it).
  if (fOpenTrusted) fOpenAlarms.clear();
  return closed;
}

int32_t TDataStore::CloseActivealarms(TQmEndStyle aStyle) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  try {
    return WriteCloseActive(aStyle, plat::NowUTC());
  } catch (const EStoreWrite& e) {
    // None was closed: the rows stay active, and the count says so.
    Log("%s", std::string(e.what()));
    return 0;
  }
}

int32_t TDataStore::ExecuteQuery(const TUpdateArgs& aQuery) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (aQuery.Acknowledgements.empty()) return 0;
  // On the store's own connection, as its other writes: the remembered active alarms stay as
  // they are (an acknowledgement changes no row's state).
  try {
    return InTransaction([](const std::string& e) { return "SQL error while acknowledging alarms: " + e; }, [&] {
      kor::TSQLDatabase* db = fDatabase->DB();
      TConnectionReadLock dbLock(db);
      sqlite3* const h = db->DB();
      int32_t changed = 0;
      for (const TAcknowledgement& a : aQuery.Acknowledgements) {
        sqlite3_stmt* st = Statement(h, osAcknowledge);
        if (!st) ThrowEngine(std::string("SQL error while acknowledging alarms: ") + sqlite3_errmsg(h));
        sqlite3_bind_int(st, 1, a.Acknowledged ? 1 : 0);
        sqlite3_bind_int64(st, 2, a.ID);
        const int rc = sqlite3_step(st);
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        if (rc != SQLITE_DONE) ThrowEngine(std::string("SQL error while acknowledging alarms: ") + sqlite3_errmsg(h));
        changed += sqlite3_changes(h);
      }
      db->CacheFlush();
      return changed;
    });
  } catch (const EStoreWrite& e) {
    if (LockedByAnother(e)) throw EStoreBusy(std::string("The event database is busy: ") + e.what());
    throw;
  }
}

bool TDataStore::AlarmRowIs(int32_t aRow, const TAlarmEvent& aStart) {
  if (aRow <= 0) return false;
  std::lock_guard<std::recursive_mutex> lock(fLock);
  TAlarmRecord there;
  fDatabase->ClearLastEngineError();
  if (fDatabase->Retrieve(aRow, &there) && there.ID() == aRow)
    return there.BatteryNo == aStart.BatteryNo && there.StringNo == aStart.StringNo &&
           there.DisplayNo == aStart.ProbeNumber && there.BlkFr == aStart.BlkFr && there.BlkTo == aStart.BlkTo;
  const RawUTF8 error = fDatabase->LastEngineError();
  if (!error.empty()) ThrowEngine("SQL error while reading an alarm: " + error);
  return false;
}
