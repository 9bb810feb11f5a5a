// TDataStore: alarms, charge cycles and episodes over the object-relational server and the SQL access
// layer on one SQLite file; the alarm vocabulary and the CSV export.

#include "store/uDatastore.h"

#include <sqlite3.h>

#include <climits>
#include <ctime>
#include <vector>

#include "lib/orm/KorCase.h"
#include "lib/orm/SQLite3/KorDBSQLite3.h"
#include "platform/Clock.h"

using kor::RawUTF8;
using kor::TSQLRecord;
using kor::TVarRec;

// ---- vocabulary ----------------------------------------------------------------------------------------

const std::map<std::string, std::string> AlarmSources = {
    {"HV", "Cell"}, {"LV", "Cell"},  {"HZ", "Cell"},  {"LZ", "Cell"},   {"HT", "TP"},
    {"LT", "TP"},   {"HC", "CT"},    {"LC", "CT"},    {"TRC", "Cell"},  {"TRS", "TP"},
    {"TRD", "TP"},  {"CHT", "Cell"}, {"CLT", "Cell"}, {"CTRS", "Cell"}, {"CTRD", "Cell"},
};

const std::map<std::string, std::string> AlarmUnits = {
    {"HV", "V"},    {"LV", "V"},    {"HZ", "mOhms"}, {"LZ", "mOhms"}, {"SHV", "V"},   {"SLV", "V"},
    {"TRC", "V"},   {"HSR", "V"},   {"HT", "°C"},    {"LT", "°C"},    {"TRS", "°C"},  {"TRD", "°C"},
    {"CHT", "°C"},  {"CLT", "°C"},  {"CTRS", "°C"},  {"CTRD", "°C"},  {"HC", "A"},    {"LC", "A"},
};

const std::map<int32_t, std::string> EndStyleNames = {
    {esActive, "Active"}, {esEnded, "Ended"}, {esUserEnded, "User ended"}, {esEndedBySystem, "Ended by system"}};

// ---- time ----------------------------------------------------------------------------------------------

namespace {

// The local zone's offset from UTC, in seconds, at a UTC instant, and whether it is daylight time.
int64_t LocalOffsetAt(int64_t aUtcSeconds, bool* aIsDst = nullptr) {
  const time_t t = static_cast<time_t>(aUtcSeconds);
  struct tm local {};
  localtime_r(&t, &local);
  if (aIsDst) *aIsDst = local.tm_isdst > 0;
  return local.tm_gmtoff;
}

}  // namespace

TDateTime LocalToUtc(TDateTime aLocal) {
  const int64_t millis = plat::DateTimeToUnixMillis(aLocal);
  int64_t wall = millis / 1000;
  if (millis % 1000 < 0) --wall;  // whole seconds towards the past
  // The wall-clock second maps to every instant u whose local time is it: u + offset(u) = wall.
  // Offsets around it (a day either side covers any transition) give the candidates; a repeated
  // hour has two, of which standard time (the later instant) is taken; a skipped hour has none.
  int64_t best = 0;
  bool found = false, bestIsDst = true;
  for (int64_t probe : {wall - 86400, wall, wall + 86400}) {
    const int64_t offset = LocalOffsetAt(probe);
    const int64_t utc = wall - offset;
    bool isDst = false;
    if (LocalOffsetAt(utc, &isDst) != offset) continue;
    const bool better = !found || (bestIsDst && !isDst) || (isDst == bestIsDst && utc > best);
    if (better) {
      best = utc;
      bestIsDst = isDst;
      found = true;
    }
  }
  if (!found)
    throw ELocalTimeInvalid(
        plat::Format("The given \"%s\" local time is invalid (situated within the missing period prior to DST).",
                     plat::DateTimeToStr(aLocal)));
  return plat::UnixMillisToDateTime(millis - (wall - best) * 1000);
}

TDateTime TimeStampToLocal(int64_t aTimeStamp) {
  return plat::UnixMillisToDateTime(aTimeStamp * 1000);
}

std::string FormatUtcAsLocal(TDateTime aTime) {
  if (aTime.value == 0) return std::string();
  return plat::FormatDateTime("yyyy-mm-dd hh:nn:ss", plat::UTCToLocal(aTime));
}

// ---- the store -----------------------------------------------------------------------------------------

namespace {

template <class T>
kor::TSQLRecordClass Cls() {
  return plat::ClassInfoFor<T>();
}

std::vector<std::string> TextsOf(const plat::TStrings& aList) {
  std::vector<std::string> texts;
  for (int32_t i = 0; i < aList.Count(); ++i) texts.push_back(aList.Get(i));
  return texts;
}

}  // namespace

TDataStore::TDataStore(const std::string& aFilename) : fFilename(aFilename) {
  fModel = std::make_unique<kor::TSQLModel>(
      std::vector<kor::TSQLRecordClass>{Cls<TEventRecord>(), Cls<TCycleRecord>(), Cls<TAlarmRecord>()}, "root");
  fDatabase = std::make_unique<kor::TSQLRestServerDB>(fModel.get(), aFilename, false);
  // Rows change through the SQL access layer too, which the server's JSON cache would not see.
  fDatabase->DB()->SetUseCache(false);
  fDatabase->CreateMissingTables(0);
  fProps = std::make_unique<kor::TSQLDBSQLite3ConnectionProperties>(aFilename, RawUTF8(), RawUTF8(), RawUTF8());
  LoadOpenAlarms();
}

TDataStore::~TDataStore() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  fDatabase.reset();
  fModel.reset();
  fProps.reset();
}

std::string TDataStore::GetBackupFilename() {
  return "quellmark_" + plat::FormatDateTime("yyyy-mm-dd_hh-nn-ss", plat::Now()) + ".db3";
}

bool TDataStore::LogEngineError(std::string_view aWhat) {
  const RawUTF8 error = fDatabase->LastEngineError();
  if (error.empty()) return false;
  Log("SQL error while %s: %s", std::string(aWhat), error);
  return true;
}

std::unique_ptr<TSQLRecord> TDataStore::LoadById(kor::TSQLRecordClass aClass, int32_t aId) {
  std::unique_ptr<TSQLRecord> rec = TSQLRecord::NewRecord(aClass);
  if (!rec) return nullptr;
  fDatabase->ClearLastEngineError();
  if (aId > 0 && fDatabase->Retrieve(aId, rec.get()) && rec->ID() != 0) return rec;
  LogEngineError("reading " + TSQLRecord::SQLTableName(aClass) + " " + std::to_string(aId));
  return nullptr;
}

bool TDataStore::SaveLocked(TSQLRecord* aRecord) {
  if (!aRecord) return false;
  // Writes to other tables count on the connection too; they leave the remembered alarms as they
  // are, while a change nobody here made does not.
  CheckOwnChanges();
  struct Noted {
    TDataStore* store;
    ~Noted() { store->NoteOwnChanges(); }
  } noted{this};
  fDatabase->ClearLastEngineError();
  if (aRecord->ID() != 0) {
    const bool ok = fDatabase->Update(aRecord);
    if (!ok) LogEngineError("updating " + aRecord->SQLTableName());
    return ok;
  }
  if (fDatabase->Add(aRecord, true) > 0) return true;
  const RawUTF8 error = fDatabase->LastEngineError();
  Log("Error adding a %s record: %s", aRecord->SQLTableName(), error.empty() ? std::string("refused") : error);
  return false;
}

bool TDataStore::Save(TBaseRecord* aRecord) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  // An alarm row saved as a record may start, end or re-key an alarm: the set is read again.
  if (dynamic_cast<TAlarmRecord*>(aRecord)) fOpenTrusted = false;
  return SaveLocked(aRecord);
}

bool TDataStore::FillPrepare(TSQLRecord& aRecord, const RawUTF8& aWhere, std::span<const TVarRec> aBounds,
                             std::string_view aWhat) {
  fDatabase->ClearLastEngineError();
  // The format form refuses a text without arguments, so an unfiltered list takes the plain form.
  const bool ok = aBounds.empty() ? aRecord.FillPrepare(fDatabase.get(), aWhere)
                                  : aRecord.FillPrepare(fDatabase.get(), aWhere, {}, aBounds);
  if (!ok) LogEngineError(aWhat);
  return ok;
}

namespace {

// The lock of the server's connection, for statements of the store's own on it beside the server.
class TConnectionReadLock {
 public:
  explicit TConnectionReadLock(kor::TSQLDatabase* aDB) : fDB(aDB) { fDB->Lock(RawUTF8("SELECT")); }
  ~TConnectionReadLock() { fDB->UnLock(); }
  TConnectionReadLock(const TConnectionReadLock&) = delete;
  TConnectionReadLock& operator=(const TConnectionReadLock&) = delete;

 private:
  kor::TSQLDatabase* fDB;
};

// Counts the commits of other connections to the file (not this connection's own).
bool ReadDataVersion(sqlite3* aDB, int64_t& aVersion) {
  sqlite3_stmt* st = nullptr;
  bool ok = sqlite3_prepare_v2(aDB, "PRAGMA data_version", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW;
  if (ok) aVersion = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return ok;
}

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
  // is left out here too.
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h,
                         "SELECT ID, BatteryNo, StringNo, DisplayNo, AlarmType FROM AlarmRecord WHERE EndStyle = ? "
                         "AND typeof(BatteryNo) = 'integer' AND typeof(StringNo) = 'integer' "
                         "AND typeof(DisplayNo) = 'integer' AND typeof(AlarmType) = 'text'",
                         -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return false;
  }
  sqlite3_bind_int(st, 1, esActive);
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

void TDataStore::SaveAlarm(const TAlarmEvent* aAlarm) {
  if (!aAlarm) return;
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (const auto* start = dynamic_cast<const TAlarmStartEvent*>(aAlarm)) {
    TAlarmRecord rec;
    rec.AlarmType = start->AlarmType;
    rec.BatteryNo = start->BatteryNo;
    rec.BatteryName = start->BatteryLabel;
    rec.StringNo = start->StringNo;
    rec.StringName = start->StringLabel;
    rec.DisplayName = start->CellLabel;
    rec.DisplayNo = start->ProbeNumber;
    rec.BlkFr = start->BlkFr;
    rec.BlkTo = start->BlkTo;
    rec.Acknowledged = false;
    rec.Value = start->Value;
    rec.LowLimit = start->LowLimit;
    rec.HighLimit = start->HighLimit;
    rec.EndStyle = esActive;
    rec.StartTime = LocalToUtc(TimeStampToLocal(start->TimeStamp));
    rec.EndTime = TDateTime();
    SaveLocked(&rec);
    if (fOpenTrusted && rec.ID() > 0) {
      if (PlainAlarmType(rec.AlarmType))
        fOpenAlarms[{rec.BatteryNo, rec.StringNo, rec.DisplayNo}].push_back({rec.ID(), rec.AlarmType});
      else
        fOpenTrusted = false;  // read back from the file at the next end
    }
  } else if (dynamic_cast<const TAlarmEndEvent*>(aAlarm)) {
    const TDateTime endTime = LocalToUtc(TimeStampToLocal(aAlarm->TimeStamp));
    // The check, the read-back and the update in one transaction: the end then costs the file one
    // lock and one commit, as a plain update does, and no other writer can come in between. It
    // begins only where nobody else has a transaction open on the connection; when the file stays
    // busy, each statement commits on its own as before.
    kor::TSQLDatabase* db = fDatabase->DB();
    TConnectionReadLock dbLock(db);
    sqlite3* const h = db->DB();
    struct TEndTransaction {
      TDataStore* store;
      const std::string& type;
      sqlite3* h;
      bool open;
      void Finish() {
        if (!open) return;
        open = false;
        if (sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return;
        // The updates of this end are lost; they were logged as done.
        store->Log("Error updating alarm type: %s", type + " (" + sqlite3_errmsg(h) + ")");
        sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
        store->fOpenTrusted = false;
      }
      ~TEndTransaction() { Finish(); }
    } transaction{this, aAlarm->AlarmType, h,
                  h && sqlite3_get_autocommit(h) &&
                      sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK};
    if (!((OpenAlarmsCurrent() || LoadOpenAlarms()) && EndOpenAlarms(*aAlarm, endTime))) {
      fOpenTrusted = false;
      EndAlarmsByScan(*aAlarm, endTime);
    }
    transaction.Finish();
    NoteOwnChanges();
  }
}

bool TDataStore::EndOpenAlarms(const TAlarmEvent& aAlarm, TDateTime aEndTime) {
  const auto it = fOpenAlarms.find({aAlarm.BatteryNo, aAlarm.StringNo, aAlarm.ProbeNumber});
  if (it == fOpenAlarms.end()) return true;
  std::vector<TOpenAlarm>& open = it->second;
  // Each row is read back and checked before any is written: a row that is no longer active
  // with this key means the set went wrong, and the scan then decides alone.
  std::vector<std::unique_ptr<TAlarmRecord>> rows;
  for (const TOpenAlarm& a : open) {
    if (!SameAlarmType(a.AlarmType, aAlarm.AlarmType)) continue;
    auto rec = std::make_unique<TAlarmRecord>();
    fDatabase->ClearLastEngineError();
    if (!fDatabase->Retrieve(a.ID, rec.get()) || rec->ID() != a.ID || rec->EndStyle != esActive ||
        rec->BatteryNo != aAlarm.BatteryNo || rec->StringNo != aAlarm.StringNo ||
        rec->DisplayNo != aAlarm.ProbeNumber || !SameAlarmType(rec->AlarmType, aAlarm.AlarmType))
      return false;
    rows.push_back(std::move(rec));
  }
  for (const auto& rec : rows) EndAlarmRow(*rec, aEndTime);
  std::erase_if(open, [&](const TOpenAlarm& a) { return SameAlarmType(a.AlarmType, aAlarm.AlarmType); });
  if (open.empty()) fOpenAlarms.erase(it);
  return true;
}

void TDataStore::EndAlarmsByScan(const TAlarmEvent& aAlarm, TDateTime aEndTime) {
  TAlarmRecord rec;
  // The table has no index but its key, so this is a scan of every alarm ever stored: the end
  // state is tested first, as it turns away nearly every row with one column read, before the
  // key columns and the case-blind comparison of the type.
  const TVarRec bounds[] = {static_cast<int32_t>(esActive), aAlarm.BatteryNo, aAlarm.StringNo, aAlarm.ProbeNumber,
                            aAlarm.AlarmType};
  if (!FillPrepare(rec,
                   "((EndStyle = ?) AND (BatteryNo = ?) AND (StringNo = ?) AND (DisplayNo = ?) AND (AlarmType = ?))",
                   bounds, "reading the active alarms of type " + aAlarm.AlarmType))
    return;
  while (rec.FillOne()) EndAlarmRow(rec, aEndTime);
}

void TDataStore::EndAlarmRow(TAlarmRecord& aRec, TDateTime aEndTime) {
  aRec.EndStyle = esEnded;
  aRec.EndTime = aEndTime;
  fDatabase->ClearLastEngineError();
  if (fDatabase->Update(&aRec)) return;
  const RawUTF8 error = fDatabase->LastEngineError();
  Log("Error updating alarm type: %s", error.empty() ? aRec.AlarmType : aRec.AlarmType + " (" + error + ")");
  // Whether the row changed is not known: the remembered alarms are read again.
  fOpenTrusted = false;
}

int32_t TDataStore::CloseActivealarms(TQmEndStyle aStyle) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  // The next end reads the set again (after a close, normally an empty one).
  fOpenTrusted = false;
  TAlarmRecord rec;
  const TVarRec bounds[] = {static_cast<int32_t>(esActive)};
  if (!FillPrepare(rec, "(EndStyle = ?)", bounds, "reading the active alarms")) return 0;
  const TDateTime now = LocalToUtc(plat::Now());
  int32_t count = 0;
  while (rec.FillOne()) {
    rec.EndStyle = aStyle;
    rec.EndTime = now;
    SaveLocked(&rec);
    ++count;
  }
  return count;
}

std::unique_ptr<kor::TSQLDBStatement> TDataStore::QueryAlarms(const RawUTF8& aSQL,
                                                             const std::vector<std::string>& aTexts) {
  std::unique_ptr<kor::TSQLDBStatement> st = fProps->NewThreadSafeStatement();
  st->Prepare(aSQL, true);
  // Each value is bound as the text it is: a client's text that begins with the framework's binary
  // or date marker, or holds a NUL, is compared as text, never decoded.
  for (size_t i = 0; i < aTexts.size(); ++i) st->BindTextU(static_cast<int>(i + 1), aTexts[i]);
  st->ExecutePrepared();
  return st;
}

int32_t TDataStore::CountAlarms(const RawUTF8& aSQL, const std::vector<std::string>& aTexts) {
  std::unique_ptr<kor::TSQLDBStatement> st = QueryAlarms(aSQL, aTexts);
  int32_t total = 0;
  if (st->Step()) total = static_cast<int32_t>(st->ColumnInt(RawUTF8("AlarmCount")));
  // Reset at once: a statement left on its row holds a read lock that blocks the next writer.
  st->Reset();
  return total;
}

std::unique_ptr<TPagingResult> TDataStore::GetAlarms(const TQueryArgs& aQueryArgs) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  const std::vector<std::string> texts = TextsOf(aQueryArgs.Args);
  auto result = std::make_unique<TPagingResult>();
  // The count and the page take one road with the same bound values, so they always agree.
  result->Total = CountAlarms("SELECT COUNT(*) AS AlarmCount FROM AlarmRecord WHERE " + aQueryArgs.GetSQL(false), texts);
  std::vector<int32_t> ids;
  {
    std::unique_ptr<kor::TSQLDBStatement> st =
        QueryAlarms("SELECT ID FROM AlarmRecord WHERE " + aQueryArgs.GetSQL(true), texts);
    while (st->Step()) ids.push_back(static_cast<int32_t>(st->ColumnInt(0)));
    st->Reset();
  }
  for (int32_t id : ids)
    if (std::unique_ptr<TSQLRecord> one = LoadById(Cls<TAlarmRecord>(), id)) result->Records->Add(one.release());
  return result;
}

int32_t TDataStore::GetAlarmCount() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  return CountAlarms("SELECT COUNT(*) AS AlarmCount FROM AlarmRecord", {});
}

int32_t TDataStore::ExecuteQuery(const TUpdateArgs& aQuery) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  const std::vector<std::string> texts = TextsOf(aQuery.Args);
  int32_t sum = 0;
  {
    std::unique_ptr<kor::TSQLDBStatement> st = fProps->NewThreadSafeStatement();
    for (int32_t i = 0; i < aQuery.SQL.Count(); ++i) {
      st->Prepare(aQuery.SQL.Get(i), false);
      for (size_t k = 0; k < texts.size(); ++k) st->BindTextU(static_cast<int>(k + 1), texts[k]);
      st->ExecutePrepared();
      sum += st->UpdateCount();
    }
  }
  fDatabase->Cache()->Flush();
  return sum;
}

std::unique_ptr<TCycleRecord> TDataStore::CreateNewCycle(const TChargeData& aData, int32_t aBattNo,
                                                         const std::string& aBattName) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  auto cycle = std::make_unique<TCycleRecord>();
  cycle->StartTime = LocalToUtc(aData.StartTime());
  cycle->BatteryNo = aBattNo;
  cycle->BatteryName = aBattName;
  cycle->State = aData.ChargeType() == ctRecharge ? ccsRecharging : ccsDischarging;
  cycle->EndTime = TDateTime();
  SaveLocked(cycle.get());
  return cycle;
}

std::unique_ptr<TEventRecord> TDataStore::CreateNewEvent(const TChargeData& aData, int32_t aBattNo,
                                                         const std::string& aBattName, int32_t aCycleId) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  auto event = std::make_unique<TEventRecord>();
  event->Cycle.SetID(aCycleId);
  event->StartTime = LocalToUtc(aData.StartTime());
  event->EventType = aData.ChargeType();
  event->BatteryNo = aBattNo;
  event->BatteryName = aBattName;
  event->AmpHours = 0;
  event->WattHours = 0;
  event->EndTime = TDateTime();
  SaveLocked(event.get());
  return event;
}

int32_t TDataStore::EndAllRechargeCycles(int32_t aBatteryNo) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  TCycleRecord rec;
  const TVarRec bounds[] = {static_cast<int32_t>(ccsRecharging), aBatteryNo};
  if (!FillPrepare(rec, "(State = ?) and (BatteryNo = ?)", bounds, "reading the recharging cycles")) return 0;
  int32_t count = 0;
  while (rec.FillOne()) {
    rec.State = ccsEnded;
    SaveLocked(&rec);
    ++count;
  }
  return count;
}

std::unique_ptr<TCycleRecord> TDataStore::FindOpenCycle(TChargeType aChargeType, int32_t aBatteryNo) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  auto cycle = std::make_unique<TCycleRecord>();
  bool ok;
  if (aChargeType == ctRecharge) {
    const TVarRec bounds[] = {static_cast<int32_t>(ccsRecharging), static_cast<int32_t>(ccsDischarging), aBatteryNo};
    ok = FillPrepare(*cycle, "((State = ?) OR (State = ?)) AND (BatteryNo = ?)", bounds, "reading the open cycles");
  } else {
    const TVarRec bounds[] = {static_cast<int32_t>(ccsDischarging), aBatteryNo};
    ok = FillPrepare(*cycle, "(State = ?) AND (BatteryNo = ?)", bounds, "reading the discharging cycles");
  }
  if (!ok || !cycle->FillOne()) return nullptr;
  cycle->FillClose();
  return cycle;
}

void TDataStore::StartEvent(TChargeData& gChargeData, int32_t gBattNo, const std::string& gBattName) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  std::unique_ptr<TCycleRecord> cycle;
  if (gChargeData.ChargeType() == ctRecharge) {
    cycle = FindOpenCycle(ctRecharge, gBattNo);
    if (cycle) {
      cycle->State = ccsRecharging;
      cycle->EndTime = TDateTime();
      SaveLocked(cycle.get());
    }
  } else {
    const int32_t n = EndAllRechargeCycles(gBattNo);
    Log("SQL: Ended %d recharge cycles", n);
    cycle = FindOpenCycle(ctDischarge, gBattNo);
  }
  if (!cycle) cycle = CreateNewCycle(gChargeData, gBattNo, gBattName);
  std::unique_ptr<TEventRecord> event = CreateNewEvent(gChargeData, gBattNo, gBattName, cycle->ID());
  gChargeData.SetEventId(event->ID());
}

void TDataStore::UpdateEvent(const TChargeData& aChargeData) {
  if (aChargeData.EventId() <= 0) return;
  std::lock_guard<std::recursive_mutex> lock(fLock);
  TEventRecord event;
  fDatabase->ClearLastEngineError();
  // A missing row leaves the record without ID, and the update is refused.
  if (!fDatabase->Retrieve(aChargeData.EventId(), &event)) LogEngineError("reading a charge event");
  event.AmpHours = aChargeData.TotalAmpHours();
  event.WattHours = aChargeData.TotalWattHours();
  if (event.ID() != 0) SaveLocked(&event);
}

void TDataStore::EndEvent(const TChargeData& aChargeData) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  std::unique_ptr<TEventRecord> event = FindById<TEventRecord>(aChargeData.EventId());
  if (!event) return;
  event->EndTime = LocalToUtc(aChargeData.StopTime());
  SaveLocked(event.get());
  if (aChargeData.ChargeType() != ctRecharge) return;
  if (std::unique_ptr<TCycleRecord> cycle = FindById<TCycleRecord>(event->Cycle.GetID())) {
    cycle->EndTime = event->EndTime;
    SaveLocked(cycle.get());
  }
}

std::unique_ptr<plat::TObjectList> TDataStore::FindAllCycles(int32_t aBattId) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  auto list = std::make_unique<plat::TObjectList>(true);
  TCycleRecord rec;
  bool ok;
  if (aBattId <= 0) {
    ok = FillPrepare(rec, "1=1 ORDER BY ID DESC", {}, "listing the cycles");
  } else {
    const TVarRec bounds[] = {aBattId};
    ok = FillPrepare(rec, "BatteryNo = ? ORDER BY ID DESC", bounds, "listing the cycles");
  }
  if (!ok) return list;
  while (rec.FillOne())
    if (std::unique_ptr<TSQLRecord> one = LoadById(Cls<TCycleRecord>(), rec.ID())) list->Add(one.release());
  return list;
}

std::unique_ptr<plat::TObjectList> TDataStore::FindEventsByCycle(int32_t aCycleId) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  auto list = std::make_unique<plat::TObjectList>(true);
  TEventRecord rec;
  bool ok;
  if (aCycleId == 0) {
    ok = FillPrepare(rec, "1=1 ORDER BY ID DESC", {}, "listing the charge events");
  } else {
    const TVarRec bounds[] = {aCycleId};
    ok = FillPrepare(rec, "Cycle = ? ORDER BY ID DESC", bounds, "listing the charge events");
  }
  if (!ok) return list;
  while (rec.FillOne())
    if (std::unique_ptr<TSQLRecord> one = LoadById(Cls<TEventRecord>(), rec.ID())) list->Add(one.release());
  return list;
}

void TDataStore::DeleteAll(kor::TSQLRecordClass aClass) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (aClass == Cls<TAlarmRecord>()) fOpenTrusted = false;
  CheckOwnChanges();
  fDatabase->ClearLastEngineError();
  const bool deleted = fDatabase->Delete(aClass, RawUTF8("id>0"));
  NoteOwnChanges();
  if (!deleted) LogEngineError("deleting " + TSQLRecord::SQLTableName(aClass));
}

// ---- CSV export ----------------------------------------------------------------------------------------

namespace {

// A field as a spreadsheet reads it: enclosed in double quotes (inner ones doubled) when it holds a
// comma, a double quote, a control character or a blank.
void AppendCsvField(std::string& aLine, const std::string& aField) {
  bool quote = false;
  for (unsigned char c : aField)
    if (c == ',' || c == '"' || (c >= 0x01 && c <= 0x20)) {
      quote = true;
      break;
    }
  if (!quote) {
    aLine += aField;
    return;
  }
  aLine += '"';
  for (char c : aField) {
    if (c == '"') aLine += '"';
    aLine += c;
  }
  aLine += '"';
}

void AppendCsvLine(std::string& aText, const std::vector<std::string>& aFields) {
  for (size_t i = 0; i < aFields.size(); ++i) {
    if (i) aText += ',';
    AppendCsvField(aText, aFields[i]);
  }
  aText += "\r\n";
}

std::string Lookup(const std::map<std::string, std::string>& aMap, const std::string& aKey) {
  const auto it = aMap.find(aKey);
  return it == aMap.end() ? std::string() : it->second;
}

}  // namespace

std::string AlarmsToCsv(const TPagingResult& aResult, const std::string& aPrefix) {
  std::string text;
  AppendCsvLine(text, {"Id", "Serial", "Start", "End", "Type", "Battery", "String", "Source", "Cell / Probe", "Value",
                       "Units", "Acknowledged", "Status"});
  for (int32_t i = 0; i < aResult.Records->Count(); ++i) {
    const auto* rec = dynamic_cast<const TAlarmRecord*>(aResult.Records->Items(i));
    if (!rec) throw std::invalid_argument("AlarmsToCsv: the page holds an object that is no TAlarmRecord");
    const auto style = EndStyleNames.find(rec->EndStyle);
    if (style == EndStyleNames.end())
      throw std::out_of_range(plat::Format("AlarmsToCsv: alarm %d has the unknown end style %d", rec->ID(),
                                           rec->EndStyle));
    AppendCsvLine(text, {std::to_string(rec->ID()), plat::Format("%s%.11d", aPrefix, rec->ID()),
                         FormatUtcAsLocal(rec->StartTime), FormatUtcAsLocal(rec->EndTime), rec->AlarmType,
                         rec->BatteryName, rec->StringName, Lookup(AlarmSources, rec->AlarmType), rec->DisplayName,
                         plat::Format("%.3f", rec->Value), Lookup(AlarmUnits, rec->AlarmType),
                         rec->Acknowledged ? "1" : "0", style->second});
  }
  return text;
}
