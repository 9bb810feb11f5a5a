// The event store's file: opening it (the tables, the alarm list's schema of a new file, the active
// alarms remembered), whether another program replaced it, the busy waits of its two connections,
// copying it and holding its writes, the store's own prepared statements, records saved and loaded
// through the framework, and the engine's result codes told apart (a write that may land later, a
// full disk, another program's lock). Alarm rows are in uDatastoreAlarms.cpp, charge rows in
// uDatastoreCharges.cpp, the times in uStoreTime.cpp, the alarm list and its export in
// uAlarmList.cpp and uAlarmCsv.cpp. Every operation runs under the store's mutex.

#include "store/uDatastore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <climits>
#include <cstdlib>
#include <vector>

#include "lib/orm/SQLite3/KorDBSQLite3.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "store/uAlarmListState.h"
#include "store/uConnectionLock.h"
#include "store/uDatastoreTransaction.h"

using kor::RawUTF8;
using kor::TSQLRecord;
using kor::TVarRec;

namespace {

template <class T>
kor::TSQLRecordClass Cls() {
  return plat::ClassInfoFor<T>();
}

}  // namespace

std::vector<std::string> TextsOf(const plat::TStrings& aList) {
  std::vector<std::string> texts;
  for (int32_t i = 0; i < aList.Count(); ++i) texts.push_back(aList.Get(i));
  return texts;
}

TDataStore::TDataStore(const std::string& aFilename, std::chrono::milliseconds aBusyWait, TLogProc aOnLog)
    : OnLog(std::move(aOnLog)), fFilename(aFilename) {
  // The file as it is before the engine opens it: should another program replace it meanwhile,
  // the engine's own check (FileReplaced) tells.
  fFileId = FileIdAt(aFilename).value_or(TFileId{});
  const bool newFile = fFileId == TFileId{};
  fModel = std::make_unique<kor::TSQLModel>(
      std::vector<kor::TSQLRecordClass>{Cls<TEventRecord>(), Cls<TCycleRecord>(), Cls<TAlarmRecord>()}, "root");
  fDatabase = std::make_unique<kor::TSQLRestServerDB>(fModel.get(), aFilename, false);
  // A file that the engine creates now has its identity only from here on.
  if (fFileId == TFileId{}) fFileId = FileIdAt(aFilename).value_or(TFileId{});
  // Rows change through the SQL access layer too, which the server's JSON cache would not see.
  fDatabase->DB()->SetUseCache(false);
  fProps = std::make_unique<kor::TSQLDBSQLite3ConnectionProperties>(aFilename, RawUTF8(), RawUTF8(), RawUTF8());
  fList = std::make_unique<TListState>();
  SetBusyWait(aBusyWait);
  fDatabase->CreateMissingTables(0);
  // An older file takes the alarm list's indexes and counts from the store's writer, beside the
  // monitoring; the list reads it without them meanwhile.
  if (newFile) MakeListSchemaOfNewFile();
  // The active alarms are remembered at once where the index of the active rows finds them; an
  // older file's are read at the first end, after its indexes were made.
  {
    kor::TSQLDatabase* db = fDatabase->DB();
    TConnectionReadLock lock(db);
    if (db->DB() && alarmlist::ListSchemaComplete(db->DB())) LoadOpenAlarms();
  }
  SetBusyWait(kBusyWait);
}

TDataStore::~TDataStore() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  FinalizeStatements();
  fDatabase.reset();
  fModel.reset();
  fProps.reset();
}

std::optional<TDataStore::TFileId> TDataStore::FileIdAt(const std::string& aPath) {
  struct stat st {};
  if (::stat(aPath.c_str(), &st) != 0) return std::nullopt;
  return TFileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

namespace {

// The engine's own check that the file a connection has open is still the one at its path.
bool EngineFileMoved(sqlite3* h) {
  int moved = 0;
  return h && sqlite3_file_control(h, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

}  // namespace

bool TDataStore::FileReplaced() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  const std::optional<TFileId> now = FileIdAt(fFilename);
  if (!now || *now != fFileId) return true;
  // A connection whose file was found to be the one at the path, while that was the store's file,
  // stays on the store's file as long as it is open: it holds the file, so no other file can take
  // its device and inode meanwhile, and the path's device and inode (read above on each call) then
  // say where it writes. Only a connection opened since (another opening number) is asked, by the
  // engine's own check; the path is read again after it, so that a connection that opened a file
  // put there for a moment is not taken for one on the store's file.
  kor::TSQLDatabase* const server = fDatabase->DB();
  auto* connection = dynamic_cast<kor::TSQLDBSQLite3Connection*>(fProps->MainConnection());
  kor::TSQLDatabase* const access = connection ? connection->DB() : nullptr;
  const uint64_t serverSerial = server->OpenSerial();
  const uint64_t accessSerial = access ? access->OpenSerial() : 0;
  const bool serverKnown = serverSerial != 0 && serverSerial == fCheckedSerial[0];
  const bool accessKnown = accessSerial == 0 || accessSerial == fCheckedSerial[1];
  if (serverKnown && accessKnown) return false;
  if (!serverKnown && EngineFileMoved(server->DB())) return true;
  if (!accessKnown && EngineFileMoved(access->DB())) return true;
  const std::optional<TFileId> after = FileIdAt(fFilename);
  if (!after || *after != fFileId) return true;
  fCheckedSerial[0] = serverSerial;
  if (accessSerial != 0) fCheckedSerial[1] = accessSerial;
  return false;
}

TDataStoreAccess::~TDataStoreAccess() {
  if (fStore && fRestore) fStore->SetBusyWait(*fRestore);
}

void TDataStoreAccess::LimitBusyWait(std::chrono::milliseconds aWait) {
  if (!fStore) return;
  const std::chrono::milliseconds before = fStore->SetBusyWait(aWait);
  if (!fRestore) fRestore = before;
}

kor::TSQLDatabase* TDataStore::AccessLayerDB() {
  auto* connection = dynamic_cast<kor::TSQLDBSQLite3Connection*>(fProps->MainConnection());
  if (!connection) return nullptr;
  if (!connection->IsConnected()) connection->Connect();
  return connection->DB();
}

std::chrono::milliseconds TDataStore::SetBusyWait(std::chrono::milliseconds aWait) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  const std::chrono::milliseconds before = fBusyWait;
  const auto ms = static_cast<int32_t>(std::clamp<int64_t>(aWait.count(), 0, INT32_MAX));
  fDatabase->DB()->SetBusyTimeout(ms);
  // The access layer connects when it is first used: connected now, it takes the wait at once.
  if (kor::TSQLDatabase* db = AccessLayerDB()) db->SetBusyTimeout(ms);
  fBusyWait = aWait;
  return before;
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

void MakeUtf8Text(std::string& aText) {
  if (!plat::IsValidUtf8(aText)) aText = plat::CodePageToUtf8(aText, plat::CP_UTF8);
}

// Text read from the file as UTF-8: what another program (or an older writer) stored in other bytes
// reads as U+FFFD.
void MakeTextsUtf8(TSQLRecord& aRecord) {
  if (auto* base = dynamic_cast<TBaseRecord*>(&aRecord)) MakeUtf8Text(base->BatteryName);
  if (auto* alarm = dynamic_cast<TAlarmRecord*>(&aRecord)) {
    MakeUtf8Text(alarm->AlarmType);
    MakeUtf8Text(alarm->StringName);
    MakeUtf8Text(alarm->DisplayName);
  }
}

std::unique_ptr<TSQLRecord> TDataStore::LoadById(kor::TSQLRecordClass aClass, int32_t aId) {
  std::unique_ptr<TSQLRecord> rec = TSQLRecord::NewRecord(aClass);
  if (!rec) return nullptr;
  fDatabase->ClearLastEngineError();
  if (aId > 0 && fDatabase->Retrieve(aId, rec.get()) && rec->ID() != 0) {
    MakeTextsUtf8(*rec);
    return rec;
  }
  LogEngineError("reading " + TSQLRecord::SQLTableName(aClass) + " " + std::to_string(aId));
  return nullptr;
}

bool EStoreWrite::Transient() const {
  switch (fCode & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
    case SQLITE_NOLFS:
    case SQLITE_AUTH:
    case SQLITE_CORRUPT:  // a file that someone may still put right
    case SQLITE_NOTADB:
      return true;
    default:
      return false;
  }
}

bool EStoreWrite::DiskFull() const {
  return (fCode & 0xFF) == SQLITE_FULL || fSystemError == ENOSPC || fSystemError == EFBIG;
}

void TDataStore::ThrowEngine(const std::string& aMessage) {
  sqlite3* h = fDatabase->DB()->DB();
  const int code = h ? sqlite3_extended_errcode(h) : SQLITE_CANTOPEN;
  // A refusal that the engine did not make (no such row) is the write's own.
  throw EStoreWrite(aMessage, code == SQLITE_OK ? SQLITE_NOTFOUND : code, h ? sqlite3_system_errno(h) : 0);
}

void TDataStore::SaveOrThrow(TSQLRecord* aRecord) {
  fDatabase->ClearLastEngineError();
  if (aRecord->ID() != 0) {
    if (fDatabase->Update(aRecord)) return;
    const RawUTF8 error = fDatabase->LastEngineError();
    if (error.empty()) throw EStoreWrite("The " + aRecord->SQLTableName() + " row to update is not there", SQLITE_NOTFOUND);
    ThrowEngine("SQL error while updating " + aRecord->SQLTableName() + ": " + error);
  }
  if (fDatabase->Add(aRecord, true) > 0) return;
  const RawUTF8 error = fDatabase->LastEngineError();
  ThrowEngine(plat::Format("Error adding a %s record: %s", aRecord->SQLTableName(),
                           error.empty() ? std::string("refused") : error));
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
  try {
    SaveOrThrow(aRecord);
    return true;
  } catch (const EStoreWrite& e) {
    // An update of a row that is gone says nothing, as the server's refusal never did.
    if (aRecord->ID() == 0 || e.Code() != SQLITE_NOTFOUND) Log("%s", std::string(e.what()));
    return false;
  }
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

sqlite3_stmt* TDataStore::Statement(sqlite3* h, TOwnStatement aWhich) {
  static constexpr const char* kTexts[osCount] = {
      "BEGIN IMMEDIATE", "COMMIT", "ROLLBACK", "PRAGMA data_version",
      // Only the row as the set remembers it: still active, with the end's key, and the type it
      // was stored with (byte for byte, whatever the column's collation).
      "UPDATE AlarmRecord SET EndStyle = ?1, EndTime = ?2 WHERE ID = ?3 AND EndStyle = ?4 AND BatteryNo = ?5 "
      "AND StringNo = ?6 AND DisplayNo = ?7 AND AlarmType = ?8 COLLATE BINARY",
      // A row the scan found, inside the same transaction.
      "UPDATE AlarmRecord SET EndStyle = ?1, EndTime = ?2 WHERE ID = ?3",
      // A new alarm: the columns the framework's add writes, in its order.
      "INSERT INTO AlarmRecord (BatteryNo,BatteryName,StartTime,EndTime,AlarmType,StringName,Value,DisplayName,"
      "Acknowledged,StringNo,EndStyle,DisplayNo,LowLimit,HighLimit,BlkFr,BlkTo) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)",
      // An acknowledgement.
      "UPDATE AlarmRecord SET Acknowledged = ?1 WHERE ID = ?2"};
  if (h != fStatementsConnection) {
    // The statements of a connection that was closed kept it only for them.
    FinalizeStatements();
    fStatementsConnection = h;
  }
  sqlite3_stmt*& st = fStatements[aWhich];
  if (!st && sqlite3_prepare_v3(h, kTexts[aWhich], -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    st = nullptr;
  }
  return st;
}

void TDataStore::FinalizeStatements() {
  for (sqlite3_stmt*& st : fStatements) {
    sqlite3_finalize(st);
    st = nullptr;
  }
  fStatementsConnection = nullptr;
}

int TDataStore::Run(sqlite3* h, TOwnStatement aWhich) {
  sqlite3_stmt* st = Statement(h, aWhich);
  if (!st) return sqlite3_errcode(h) == SQLITE_OK ? SQLITE_ERROR : sqlite3_errcode(h);
  const int rc = sqlite3_step(st);
  // The reset leaves the step's error on the connection.
  sqlite3_reset(st);
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

bool TDataStore::ReadDataVersion(sqlite3* h, int64_t& aVersion) {
  sqlite3_stmt* st = Statement(h, osDataVersion);
  const bool ok = st && sqlite3_step(st) == SQLITE_ROW;
  if (ok) aVersion = sqlite3_column_int64(st, 0);
  if (st) sqlite3_reset(st);
  return ok;
}

void TDataStore::FillPrepareOrThrow(TSQLRecord& aRecord, const RawUTF8& aWhere, std::span<const TVarRec> aBounds,
                                    const std::string& aWhat) {
  fDatabase->ClearLastEngineError();
  const bool ok = aBounds.empty() ? aRecord.FillPrepare(fDatabase.get(), aWhere)
                                  : aRecord.FillPrepare(fDatabase.get(), aWhere, {}, aBounds);
  // Without an engine error, no answer is no rows (and the record's fill finds none).
  const RawUTF8 error = fDatabase->LastEngineError();
  if (ok || error.empty()) return;
  ThrowEngine("SQL error while " + aWhat + ": " + error);
}

bool LockedByAnother(const std::exception& aError) {
  if (const auto* engine = dynamic_cast<const kor::ESQLite3Exception*>(&aError)) return StoreBusyCode(engine->ErrorCode);
  if (const auto* write = dynamic_cast<const EStoreWrite*>(&aError)) return StoreBusyCode(write->Code());
  return false;
}

void TDataStore::CopyTo(const std::string& aTarget, std::chrono::milliseconds aBusyWait) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  // The server's connection cannot be read while it holds the write lock: the access layer's can.
  kor::TSQLDatabase* source = fHoldingWrites ? AccessLayerDB() : fDatabase->DB();
  if (!source) throw std::runtime_error("Error copying file to location. The event database is not open");
  std::string why;
  const int rc = source->CopyTo(aTarget, static_cast<int32_t>(std::clamp<int64_t>(aBusyWait.count(), 0, INT32_MAX)),
                                &why);
  if (rc == SQLITE_OK) return;
  if (StoreBusyCode(rc))
    throw EStoreBusy("The event database is in use by another program (" + why + "); no copy was made");
  throw std::runtime_error("Error copying file to location. " + why);
}

void TDataStore::HoldWrites(std::chrono::milliseconds aBusyWait) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (fHoldingWrites) return;
  // The wait is set before the main connection's lock is taken and given back after it is let go:
  // setting it takes the access layer's connection lock, which the list's reads take first.
  const std::chrono::milliseconds before = SetBusyWait(aBusyWait);
  enum { kBegun, kNotOpen, kInTransaction, kRefused } outcome = kRefused;
  int rc = SQLITE_OK;
  std::string why;
  {
    kor::TSQLDatabase* db = fDatabase->DB();
    TConnectionReadLock dbLock(db);
    sqlite3* const h = db->DB();
    if (!h) {
      outcome = kNotOpen;
    } else if (!sqlite3_get_autocommit(h)) {
      outcome = kInTransaction;
    } else {
      rc = Run(h, osBegin);
      if (rc == SQLITE_OK)
        outcome = kBegun;
      else
        why = sqlite3_errmsg(h);
    }
  }
  SetBusyWait(before);
  if (outcome == kNotOpen) throw std::runtime_error("The event database is not open");
  if (outcome == kInTransaction) throw EStoreBusy("The event database is busy: a transaction is open on it");
  if (outcome == kBegun) {
    fHoldingWrites = true;
    return;
  }
  if (StoreBusyCode(rc)) throw EStoreBusy("The event database is in use by another program (" + why + ")");
  throw std::runtime_error("The event database cannot be held for writing: " + why);
}

void TDataStore::ReleaseWrites() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (!fHoldingWrites) return;
  fHoldingWrites = false;
  kor::TSQLDatabase* db = fDatabase->DB();
  TConnectionReadLock dbLock(db);
  if (sqlite3* h = db->DB(); h && !sqlite3_get_autocommit(h)) Run(h, osRollback);
}

void TDataStore::ThrowIfBusy() {
  sqlite3* h = fDatabase->DB()->DB();
  if (h && !fDatabase->LastEngineError().empty() && StoreBusyCode(sqlite3_extended_errcode(h)))
    throw EStoreBusy("The event database is busy: " + fDatabase->LastEngineError());
}

void TDataStore::WriteTogether(const std::string& aWhat, const std::function<void()>& aWrites,
                               const std::function<void()>& aBeforeCommit) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (fTogether) throw std::logic_error("WriteTogether inside WriteTogether");
  fWriterNoWait = true;
  struct TWaitAgain {
    bool& noWait;
    ~TWaitAgain() { noWait = false; }
  } waitAgain{fWriterNoWait};
  InTransaction([&](const std::string& e) { return aWhat + ": " + e; }, [&] {
    fTogether = true;
    struct TEnd {
      bool& together;
      ~TEnd() { together = false; }
    } end{fTogether};
    aWrites();
    if (aBeforeCommit) aBeforeCommit();
    return 0;
  });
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
