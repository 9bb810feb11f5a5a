// TSQLDatabase: one connection to one database file.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "lib/orm/KorCache.h"
#include "lib/orm/KorText.h"
#include "lib/orm/SQLite3/KorSQLite3.h"
#include "lib/orm/SQLite3/KorSQLite3Cypher.h"
#include "lib/orm/SQLite3/KorSQLite3Internal.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

BOOST_DESCRIBE_ENUM(TSQLSynchronousMode, smOff, smNormal, smFull)
QM_TYPEINFO_ENUM(TSQLSynchronousMode)

BOOST_DESCRIBE_STRUCT(TSQLDatabase, (plat::TObject), ())
QM_TYPEINFO_CLASS_WITH(TSQLDatabase, "KorSQLite3", [](auto& b) {
  using D = TSQLDatabase;
  // Properties given a single accessor, such as FileName, can only be read; those with a second
  // one are written through that setter, with its locking and side effects.
  b.template Property<&D::FileName>("FileName");
  b.template Property<&D::UseCache, &D::SetUseCache>("UseCache");
  b.template Property<&D::Cache>("Cache");
  b.template Property<&D::InternalState, &D::SetInternalState>("InternalState");
  b.template Property<&D::TransactionActive>("TransactionActive");
  b.template Property<&D::BusyTimeout, &D::SetBusyTimeout>("BusyTimeout");
  b.template Property<&D::WALMode, &D::SetWALMode>("WALMode");
  b.template Property<&D::Synchronous, &D::SetSynchronous>("Synchronous");
  b.template Property<&D::user_version, &D::Setuser_version>("user_version");
})

namespace {

// Null stands for the default, TKorLog. The release store in SetSQLite3LogClass pairs with the
// acquire load in SQLite3LogFamily.
std::atomic<const plat::TClassInfo*> gLogClass{nullptr};
std::atomic<int> gOpenConnections{0};
std::atomic<uint64_t> gOpenSerials{0};

// The engine starts with the unit and is shut down at its end when no connection is left open.
struct EngineLifetime {
  EngineLifetime() { sqlite3_initialize(); }
  ~EngineLifetime() {
    // Connections that are still open hold their own reference to their key table, so emptying the
    // registry does not disturb them.
    SQLite3CypherClearRegistry();
    if (gOpenConnections.load() == 0) sqlite3_shutdown();
  }
} gEngineLifetime;

constexpr uint32_t kCacheLimit = 16777216;

// A read-only statement: an empty text, or SELECT, VACUUM or PRAGMA.
bool IsReadOnly(const RawUTF8& aSQL) { return IsSelectStatement(aSQL.empty() ? nullptr : aSQL.c_str()); }

// Cache keys: the cache matches keys without regard to ASCII case, while two statements that differ
// only in the case of a literal ask different things. Upper-case letters are written as '^' and
// the lower-case letter ('^' itself as "^^"), so that equal keys mean equal texts; the first byte
// tells the layouts apart.
RawUTF8 CacheKey(const RawUTF8& aSQL, bool aExpand) {
  RawUTF8 k;
  k.reserve(aSQL.size() + aSQL.size() / 4 + 2);
  k += aExpand ? '1' : '0';
  for (char c : aSQL) {
    if (c >= 'A' && c <= 'Z') {
      k += '^';
      k += static_cast<char>(c + 32);
    } else if (c == '^') {
      k += "^^";
    } else {
      k += c;
    }
  }
  return k;
}

// Holds the database lock for one statement.
class TLockedStatement {
 public:
  TLockedStatement(TSQLDatabase& DB, const RawUTF8& aSQL) : fDB(DB) { fDB.Lock(aSQL); }
  ~TLockedStatement() { fDB.UnLock(); }
  TLockedStatement(const TLockedStatement&) = delete;
  TLockedStatement& operator=(const TLockedStatement&) = delete;

 private:
  TSQLDatabase& fDB;
};

}  // namespace

TKorLogFamily* SQLite3LogFamily() {
  const plat::TClassInfo* c = gLogClass.load(std::memory_order_acquire);
  return TKorLog::Family(c ? c : plat::ClassInfoFor<TKorLog>());
}

void SetSQLite3LogClass(const plat::TClassInfo* aLogClass) { gLogClass.store(aLogClass, std::memory_order_release); }

// ---- lifecycle ---------------------------------------------------------------------------------

TSQLDatabase::TSQLDatabase(const std::string& aFileName, const RawUTF8& aPassword) : fFileName(aFileName) {
  if (TKorLogFamily* f = SQLite3LogFamily()) fLog = f->KorLog();
  // A table is built only for a named file on disk. An empty fCypherBlock is what later tells
  // DBOpen, DBClose and CopyTo to work without encryption.
  if (!aPassword.empty() && !aFileName.empty() && aFileName != ":memory:") fCypherBlock = SQLite3CypherTable(aPassword);
  int rc = DBOpen();
  // The destructor does not run when a constructor throws, so nothing may be left open here:
  // DBOpen has already closed the failed handle.
  if (rc != SQLITE_OK) throw ESQLite3Exception(fDB, rc);
}

TSQLDatabase::~TSQLDatabase() {
  if (fDB) {
    try {
      // The rollback is explicit because sqlite3_close_v2 can put off the real close while
      // statements remain. Its exceptions are swallowed, as one leaving a destructor would end the
      // process.
      RollBack();
    } catch (...) {
    }
    DBClose();
  }
}

bool TSQLDatabase::LogEnabled(TKorLogInfo Level) const {
  return fLog && fLog->GenericFamily() && fLog->GenericFamily()->Level().Contains(Level);
}

void TSQLDatabase::LogSQL(const RawUTF8& aSQL) {
  if (LogEnabled(sllSQL)) fLog->Log(sllSQL, aSQL, this);
}

// A macro rather than a function, so that the return address is that of the traced method's caller
// and trace_ lives until that method ends.
#define KOR_DB_TRACE(Name)                                                                            \
  IKorLogPtr trace_ = fLog ? TKorLog::EnterIn(fLog->GenericFamily(), this, nullptr, Name,            \
                                              __builtin_return_address(0))                            \
                           : IKorLogPtr()

// Opens the engine's connection and rebuilds what belongs to it: the attached key table, the busy
// timeout and the SQL functions. An already open connection is closed first. Failure is returned
// as a code with fDB null.
int TSQLDatabase::DBOpen() {
  std::lock_guard<std::recursive_mutex> l(fLock);
  if (fDB) DBClose();
  const char* vfs = fCypherBlock.empty() ? nullptr : SQLite3CypherVFSName();
  int rc = sqlite3_open_v2(fFileName.c_str(), &fDB, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
  if (rc != SQLITE_OK) {
    if (LogEnabled(sllError)) fLog->Log(sllError, "open(%) failed", fFileName, this);
    // SQLite usually hands out a handle even when the open fails, and it has to be closed like any
    // other.
    if (fDB) sqlite3_close(fDB);
    fDB = nullptr;
    return rc;
  }
  ++gOpenConnections;
  // The counter is raised before it is stored, so an open connection has a serial of at least 1
  // and 0 can mean closed. A reopened connection gets a new number.
  fOpenSerial.store(++gOpenSerials, std::memory_order_release);
  if (!fCypherBlock.empty()) {
    // This comes before any statement runs, so the first page read from the file already passes
    // through the table.
    switch (SQLite3CypherAttach(fDB, fCypherBlock)) {
      case TSQLCypherAttach::caAdded:
        if (LogEnabled(sllDB)) fLog->Log(sllDB, "encryption enabled", this);
        break;
      case TSQLCypherAttach::caReused:
        if (LogEnabled(sllError)) fLog->Log(sllError, "Handle reused for %", fFileName, this);
        break;
      case TSQLCypherAttach::caNone:
        break;
    }
  }
  // Every connection waits for a busy file instead of failing at once.
  sqlite3_busy_timeout(fDB, fBusyTimeout);
  int builtIns = SQLite3RegisterBuiltIns(fDB);
  if (builtIns != SQLITE_OK && LogEnabled(sllError))
    fLog->Log(sllError, "register SQL function failed: %", static_cast<int64_t>(builtIns), this);
  // Functions are registered per engine connection, so those kept in the list have to be created
  // again on each open.
  for (auto& f : fSQLFunctions) f->CreateFunction(fDB);
  return SQLITE_OK;
}

void TSQLDatabase::DBClose() {
  std::lock_guard<std::recursive_mutex> l(fLock);
  if (!fDB) return;
  TSQLCypherKey key;
  // The key is read from the open file, so it must be fetched before the close.
  bool keyed = !fCypherBlock.empty() && SQLite3CypherKeyOf(fDB, key);
  // Statements still prepared elsewhere keep the engine's connection until they are finalised.
  sqlite3_close_v2(fDB);
  fDB = nullptr;
  fOpenSerial.store(0, std::memory_order_release);
  fTransactionActive = false;
  --gOpenConnections;
  // The entry is given up only after the close. One left behind would match a later file that
  // receives the same device and inode, and impose the old table on it.
  if (keyed && SQLite3CypherRelease(key) && LogEnabled(sllDB)) fLog->Log(sllDB, "end of encryption", this);
}

// ---- statements --------------------------------------------------------------------------------

void TSQLDatabase::Execute(const RawUTF8& aSQL) {
  KOR_DB_TRACE("Execute");
  LogSQL(aSQL);
  // Declared before the request, so it is destroyed after it: the statement is finished while the
  // lock is still held. The other Execute overloads and ExecuteAll follow the same order.
  TLockedStatement l(*this, aSQL);
  TSQLRequest r;
  r.Execute(fDB, aSQL);
}

void TSQLDatabase::Execute(const RawUTF8& aSQL, int64_t& ID) {
  KOR_DB_TRACE("Execute");
  LogSQL(aSQL);
  TLockedStatement l(*this, aSQL);
  TSQLRequest r;
  r.Execute(fDB, aSQL, ID);
}

void TSQLDatabase::Execute(const RawUTF8& aSQL, RawUTF8& ID) {
  KOR_DB_TRACE("Execute");
  LogSQL(aSQL);
  TLockedStatement l(*this, aSQL);
  TSQLRequest r;
  r.Execute(fDB, aSQL, ID);
}

int TSQLDatabase::Execute(const RawUTF8& aSQL, TInt64DynArray& ID) {
  KOR_DB_TRACE("Execute");
  LogSQL(aSQL);
  TLockedStatement l(*this, aSQL);
  TSQLRequest r;
  return r.Execute(fDB, aSQL, ID);
}

int TSQLDatabase::Execute(const RawUTF8& aSQL, TRawUTF8DynArray& Values) {
  KOR_DB_TRACE("Execute");
  LogSQL(aSQL);
  TLockedStatement l(*this, aSQL);
  TSQLRequest r;
  return r.Execute(fDB, aSQL, Values);
}

void TSQLDatabase::ExecuteAll(const RawUTF8& aSQL) {
  KOR_DB_TRACE("ExecuteAll");
  LogSQL(aSQL);
  // Any of the statements may write: the cache is emptied as for a schema change.
  TLockedStatement l(*this, "ALTER");
  TSQLRequest r;
  r.ExecuteAll(fDB, aSQL);
}

// Catches every exception and reports it as false. The overloads with an ID reset it to 0 or to an
// empty text instead, so their callers cannot tell a failure from such a value.
bool TSQLDatabase::ExecuteNoException(const RawUTF8& aSQL) {
  try {
    Execute(aSQL);
    return true;
  } catch (...) {
    return false;
  }
}

void TSQLDatabase::ExecuteNoException(const RawUTF8& aSQL, int64_t& ID) {
  try {
    Execute(aSQL, ID);
  } catch (...) {
    ID = 0;
  }
}

void TSQLDatabase::ExecuteNoException(const RawUTF8& aSQL, RawUTF8& ID) {
  try {
    Execute(aSQL, ID);
  } catch (...) {
    ID.clear();
  }
}

RawUTF8 TSQLDatabase::ExecuteJSON(const RawUTF8& aSQL, bool Expand, int32_t* aResultCount) {
  KOR_DB_TRACE("ExecuteJSON");
  LogSQL(aSQL);
  RawUTF8 result;
  int32_t count = 0;
  // An empty result means that the lock is still held and the statement has to be run. A non-empty
  // one came from the cache, with its row count, and the lock has already been released.
  LockJSON(aSQL, &count, result, Expand);
  if (result.empty()) {
    // The lock is held until the answer is stored, and released whatever happens.
    int n = 0;
    try {
      TSQLRequest r;
      result = r.ExecuteJSON(fDB, aSQL, Expand, &n);
    } catch (...) {
      UnLock();
      throw;
    }
    count = n;
    // Stays outside the try block because UnLockJSON releases the lock itself when it throws; the
    // handler above would release it a second time.
    UnLockJSON(result, count);
  }
  if (aResultCount) *aResultCount = count;
  return result;
}

// ---- lock and cache ----------------------------------------------------------------------------

void TSQLDatabase::Lock(const RawUTF8& aSQL) {
  fLock.lock();
  if (!IsReadOnly(aSQL)) {
    try {
      CacheFlush();
    } catch (...) {
      fLock.unlock();
      throw;
    }
  }
}

void TSQLDatabase::UnLock() { fLock.unlock(); }

// Leaves the lock held exactly when it returns with aResult empty, which is the case for a miss, a
// disabled cache or a statement that may write. UnLockJSON or UnLock must then follow. After a hit
// or an exception the lock is free.
void TSQLDatabase::LockJSON(const RawUTF8& aSQL, int32_t* aResultCount, RawUTF8& aResult, bool aExpand) {
  fLock.lock();
  aResult.clear();
  try {
    if (!IsReadOnly(aSQL)) {
      CacheFlush();
      return;
    }
    if (!fCache) return;
    int64_t tag = 0;
    // The tag stored beside an answer is its row count, as handed over by UnLockJSON.
    aResult = fCache->Find(CacheKey(aSQL, aExpand), &tag);
    if (!aResult.empty()) {
      if (aResultCount) *aResultCount = static_cast<int32_t>(tag);
      if (LogEnabled(sllCache)) fLog->Log(sllCache, "from cache % %", {aSQL, aResult}, this);
      fLock.unlock();
      return;
    }
    if (LogEnabled(sllCache)) fLog->Log(sllCache, "not in cache", this);
  } catch (...) {
    fLock.unlock();
    throw;
  }
}

void TSQLDatabase::UnLockJSON(const RawUTF8& aJSONResult, int32_t aResultCount) {
  try {
    if (LogEnabled(sllResult)) fLog->Log(sllResult, aJSONResult, this);
    // Add is given no key: it relies on the Find that LockJSON made just before, which is one
    // reason the lock is held between the two.
    if (fCache) fCache->Add(aJSONResult, aResultCount);
  } catch (...) {
    fLock.unlock();
    throw;
  }
  fLock.unlock();
}

void TSQLDatabase::CacheFlush() {
  std::lock_guard<std::recursive_mutex> l(fLock);
  // The shared state counter moves on each flush, whether or not this connection has a cache, so
  // its holders can notice that data may have changed.
  if (fInternalState) fInternalState->fetch_add(1, std::memory_order_relaxed);
  if (fCache && fCache->Reset() && LogEnabled(sllCache)) fLog->Log(sllCache, "cache flushed", this);
}

void TSQLDatabase::SetUseCache(bool Value) {
  std::lock_guard<std::recursive_mutex> l(fLock);
  // Setting the current value again returns early and so keeps the answers already cached.
  if (Value == UseCache()) return;
  if (Value)
    fCache = std::make_unique<TKorCache>(kCacheLimit);
  else
    fCache.reset();
}

// ---- transactions ------------------------------------------------------------------------------

void TSQLDatabase::TransactionBegin(TSQLDataBaseTransactionBehaviour aBehavior) {
  if (fTransactionActive) {
    Execute("ROLLBACK TRANSACTION;");
    fTransactionActive = false;
  }
  static const char* const kBehaviour[] = {"", "IMMEDIATE ", "EXCLUSIVE "};
  // The behaviour's ordinal indexes the table: 0 gives "BEGIN TRANSACTION;" and 1 gives "BEGIN
  // IMMEDIATE TRANSACTION;". A value beyond tbExclusive is treated as tbDeferred.
  Execute(RawUTF8("BEGIN ") + kBehaviour[aBehavior <= tbExclusive ? aBehavior : tbDeferred] + "TRANSACTION;");
  fTransactionActive = true;
}

void TSQLDatabase::Commit() {
  if (!fTransactionActive) return;
  // The flag is cleared only once the statement has succeeded. If COMMIT throws, for instance on a
  // busy file, the transaction still counts as active and can be committed again or rolled back.
  Execute("COMMIT TRANSACTION;");
  fTransactionActive = false;
}

void TSQLDatabase::RollBack() {
  if (!fTransactionActive) return;
  Execute("ROLLBACK TRANSACTION;");
  fTransactionActive = false;
}

// ---- queries on the connection -----------------------------------------------------------------

int64_t TSQLDatabase::LastInsertRowID() {
  std::lock_guard<std::recursive_mutex> l(fLock);
  if (!fDB) return 0;
  int64_t id = sqlite3_last_insert_rowid(fDB);
  if (LogEnabled(sllDB)) fLog->Log(sllDB, "LastInsertRowID=%", id, this);
  return id;
}

int32_t TSQLDatabase::LastChangeCount() {
  std::lock_guard<std::recursive_mutex> l(fLock);
  if (!fDB) return 0;
  int32_t n = sqlite3_changes(fDB);
  if (LogEnabled(sllDB)) fLog->Log(sllDB, "LastChangeCount=%", static_cast<int64_t>(n), this);
  return n;
}

void TSQLDatabase::GetTableNames(TRawUTF8DynArray& Names) {
  int n = Execute("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%';", Names);
  // Execute returns the number of values it stored, and the array is cut to that length.
  Names.resize(static_cast<size_t>(n));
  if (LogEnabled(sllDebug)) fLog->Log(sllDebug, "TableNames", plat::TypeInfoOf<TRawUTF8DynArray>(), &Names, this);
}

void TSQLDatabase::GetFieldNames(TRawUTF8DynArray& Names, const RawUTF8& TableName) {
  RawUTF8 sql = "PRAGMA table_info(" + TableName + ");";
  TLockedStatement l(*this, sql);
  TSQLRequest r;
  // Closer is declared last and so runs first: the statement is closed before the request goes and
  // before the lock is released, also when Prepare or Step throws.
  struct Closer {
    TSQLRequest& R;
    ~Closer() { R.Close(); }
  } closer{r};
  r.Prepare(fDB, sql);
  size_t n = 0;
  while (r.Step() == SQLITE_ROW) {
    // The array grows by 64 and is trimmed at the end. Starting empty, 70 columns take it to 64,
    // then 128, then back to 70. Names already in it are overwritten.
    if (n >= Names.size()) Names.resize(Names.size() + 64);
    // Column 1 of table_info holds the field's name; column 0 is its position.
    Names[n++] = r.FieldUTF8(1);
  }
  Names.resize(n);
}

// ---- pragmas -----------------------------------------------------------------------------------

uint32_t TSQLDatabase::user_version() {
  int64_t v = 0;
  ExecuteNoException("PRAGMA user_version", v);
  return static_cast<uint32_t>(v);
}

void TSQLDatabase::Setuser_version(uint32_t Value) {
  ExecuteNoException("PRAGMA user_version=" + Int64ToUTF8(static_cast<int64_t>(Value)));
}

TSQLSynchronousMode TSQLDatabase::Synchronous() {
  int64_t v = 0;
  ExecuteNoException("PRAGMA synchronous ", v);
  // The engine's number is taken directly as the enum's ordinal, and SetSynchronous sends the
  // ordinal back, so the order of the enum must match SQLite's: 0 off, 1 normal, 2 full.
  return static_cast<TSQLSynchronousMode>(static_cast<uint8_t>(v & 0xFF));
}

void TSQLDatabase::SetSynchronous(TSQLSynchronousMode Value) {
  ExecuteNoException("PRAGMA synchronous=" + Int32ToUTF8(static_cast<int32_t>(Value)));
}

bool TSQLDatabase::WALMode() {
  RawUTF8 mode;
  ExecuteNoException("PRAGMA journal_mode", mode);
  return plat::SameTextAscii(mode, "wal");
}

// The engine may keep the old mode, for instance while another connection uses the file, and
// errors are not reported. Reading WALMode afterwards shows what took effect.
void TSQLDatabase::SetWALMode(bool Value) {
  ExecuteNoException(Value ? "PRAGMA journal_mode=WAL;" : "PRAGMA journal_mode=DELETE;");
}

void TSQLDatabase::SetBusyTimeout(int32_t aMilliseconds) {
  std::lock_guard<std::recursive_mutex> l(fLock);
  if (LogEnabled(sllDB)) fLog->Log(sllDB, "SetBusyTimeout=%", static_cast<int64_t>(aMilliseconds), this);
  if (fDB) sqlite3_busy_timeout(fDB, aMilliseconds);
  // Kept even when no connection is open: DBOpen applies it to the next one, and CopyTo puts it
  // back after its own wait.
  fBusyTimeout = aMilliseconds;
}

// ---- functions, blobs, backup ------------------------------------------------------------------

void TSQLDatabase::RegisterSQLFunction(std::unique_ptr<TSQLDataBaseSQLFunction> aFunction) {
  if (!aFunction) return;
  std::lock_guard<std::recursive_mutex> l(fLock);
  for (const auto& f : fSQLFunctions)
    if (f->FunctionParametersCount() == aFunction->FunctionParametersCount() &&
        SamePropNameU(f->FunctionName(), aFunction->FunctionName()))
      return;  // the same function is already there: the new object is freed
  if (LogEnabled(sllDB)) fLog->Log(sllDB, "RegisterSQLFunction %", aFunction->FunctionName(), this);
  // The object joins the list before the engine learns of it, so a failing push_back cannot leave
  // the engine with a function whose object is gone. The list also serves DBOpen.
  fSQLFunctions.push_back(std::move(aFunction));
  if (fDB) fSQLFunctions.back()->CreateFunction(fDB);
}

void TSQLDatabase::RegisterSQLFunction(TSQLFunctionFunc aFunction, int32_t aFunctionParametersCount,
                                       const RawUTF8& aFunctionName) {
  RegisterSQLFunction(std::make_unique<TSQLDataBaseSQLFunction>(aFunction, aFunctionParametersCount, aFunctionName));
}

void TSQLDatabase::RegisterSQLFunction(const plat::TTypeInfo* aDynArrayTypeInfo, TDynArraySortCompare aCompare,
                                       const RawUTF8& aFunctionName) {
  RegisterSQLFunction(std::make_unique<TSQLDataBaseSQLFunctionDynArray>(aDynArrayTypeInfo, aCompare, aFunctionName));
}

std::unique_ptr<TSQLBlobStream> TSQLDatabase::Blob(const RawUTF8& DBName, const RawUTF8& TableName,
                                                   const RawUTF8& ColumnName, int64_t RowID, bool ReadWrite) {
  std::lock_guard<std::recursive_mutex> l(fLock);
  // A negative RowID means the row last inserted on this connection. The lock is recursive, so
  // LastInsertRowID can take it again here.
  if (RowID < 0) RowID = LastInsertRowID();
  return std::make_unique<TSQLBlobStream>(fDB, DBName, TableName, ColumnName, RowID, ReadWrite);
}

bool TSQLDatabase::Backup(const std::string& BackupFileName) {
  // VACUUM cannot run inside a transaction, so one still active is rolled back; its changes do not
  // reach the backup.
  RollBack();
  try {
    Execute("VACUUM;");
  } catch (const ESQLite3Exception& E) {
    // Compacting is a nicety: a file that other connections keep busy is copied as it is.
    if (LogEnabled(sllWarning)) fLog->Log(sllWarning, "VACUUM before the backup skipped: %", E.what(), this);
  }
  // The source may be locked by a writer on another connection for a moment: the copy waits for it
  // as long as a statement of this connection would.
  return CopyTo(BackupFileName, std::max(fBusyTimeout, 1000)) == SQLITE_OK;
}

// Copies into a ".part" file and renames it only after the copy and the close have both succeeded,
// so a failure leaves an existing target as it was. The connection's lock is held throughout,
// which keeps its other statements waiting.
int TSQLDatabase::CopyTo(const std::string& aFileName, int32_t aWaitMs, std::string* aError) {
  std::lock_guard<std::recursive_mutex> l(fLock);
  // Makes sure that a failure never returns SQLITE_OK: such a code is turned into SQLITE_ERROR.
  auto failed = [&](int aCode, const std::string& aWhy) {
    if (aError) *aError = aWhy;
    if (LogEnabled(sllError)) fLog->Log(sllError, "Backup to % failed", aFileName, this);
    return aCode == SQLITE_OK ? SQLITE_ERROR : aCode;
  };
  if (!fDB) return failed(SQLITE_MISUSE, "the database is not open");
  if (aFileName.empty()) return failed(SQLITE_MISUSE, "no file name");
  // The live connection stays open: the engine copies its pages into a new file beside the target,
  // which then replaces the target whole.
  if (LogEnabled(sllTrace)) fLog->Log(sllTrace, "copy file %", aFileName, this);
  const std::string part = aFileName + ".part";
  std::error_code ec;
  std::filesystem::remove(part, ec);
  // A journal left by an interrupted copy belongs to that older file, and the engine could
  // otherwise try to replay it into the new one.
  std::filesystem::remove(part + "-journal", ec);
  sqlite3* dest = nullptr;
  const char* vfs = fCypherBlock.empty() ? nullptr : SQLite3CypherVFSName();
  int rc = sqlite3_open_v2(part.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
  std::string why = rc == SQLITE_OK ? std::string() : std::string(dest ? sqlite3_errmsg(dest) : sqlite3_errstr(rc));
  TSQLCypherKey key;
  bool keyed = false;
  if (rc == SQLITE_OK && !fCypherBlock.empty()) {
    // The copy is encrypted like this file.
    SQLite3CypherAttach(dest, fCypherBlock);
    // The key is kept because it can no longer be asked for once dest is closed.
    keyed = SQLite3CypherKeyOf(dest, key);
  }
  if (rc == SQLITE_OK) {
    sqlite3_backup* b = sqlite3_backup_init(dest, "main", fDB, "main");
    if (!b) {
      rc = sqlite3_errcode(dest);
      why = sqlite3_errmsg(dest);
    } else {
      // The engine's wait for the source's lock is this call's, not the connection's own.
      const int32_t wait = std::max(aWaitMs, 0);
      sqlite3_busy_timeout(fDB, wait);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
      for (;;) {
        rc = sqlite3_backup_step(b, -1);
        // A step of -1 copies all remaining pages, so success is SQLITE_DONE. The time is checked
        // after the attempt: a wait of 0 still tries once.
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline) break;
        sqlite3_sleep(5);
      }
      sqlite3_busy_timeout(fDB, fBusyTimeout);
      if (rc != SQLITE_DONE) why = sqlite3_errstr(rc);
      int done = sqlite3_backup_finish(b);
      if (rc == SQLITE_DONE && done != SQLITE_OK) why = sqlite3_errmsg(dest);
      // The step's own code wins unless it was SQLITE_DONE. After a step that ended busy,
      // sqlite3_backup_finish can return SQLITE_OK, which would pass an incomplete copy off as a
      // good one.
      rc = rc == SQLITE_DONE ? done : rc;
    }
  }
  // The close comes before the rename, so that the engine is finished with the file, and its
  // result counts: a copy that did not close properly is not put in place.
  int closed = dest ? sqlite3_close(dest) : SQLITE_OK;
  if (keyed) SQLite3CypherRelease(key);
  if (rc == SQLITE_OK && closed != SQLITE_OK) {
    rc = closed;
    why = sqlite3_errstr(closed);
  }
  if (rc == SQLITE_OK) {
    // The part file lies beside the target, so the rename stays within one directory and replaces
    // the target in one step.
    std::filesystem::rename(part, aFileName, ec);
    if (ec) {
      rc = SQLITE_CANTOPEN;
      why = ec.message();
    }
  }
  if (rc != SQLITE_OK) {
    std::filesystem::remove(part, ec);
    return failed(rc, why);
  }
  return SQLITE_OK;
}

}  // namespace kor
