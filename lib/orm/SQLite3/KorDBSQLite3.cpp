// The SQLite engine of the SQL access layer.

#include "lib/orm/SQLite3/KorDBSQLite3.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "lib/orm/KorCase.h"
#include "lib/orm/KorJSONWriter.h"
#include "lib/orm/KorLog.h"
#include "lib/orm/KorUTF8.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

// Runs SQL on one SQLite file for the access layer. The properties object picks the column type
// texts and creates connections, a connection opens the file and hands out statements, and a
// statement binds, steps and reads through a TSQLRequest. PrepareStatement first tries to borrow a
// compiled request from the connection's cache and otherwise compiles one; a borrowed request goes
// back when its statement is destroyed or prepared again. A caller prepares, binds, calls
// ExecutePrepared and then loops on Step if it asked for rows. The connect lock guards the engine
// object and must be taken before the cache lock, not while holding it.
BOOST_DESCRIBE_STRUCT(TSQLDBSQLite3ConnectionProperties, (TSQLDBConnectionProperties), ())
QM_TYPEINFO_CLASS_WITH(TSQLDBSQLite3ConnectionProperties, "KorDBSQLite3", [](auto& b) {
  using P = TSQLDBSQLite3ConnectionProperties;
  // Registered with its setter, not as a bare field, because a change must also swap the column
  // type texts.
  b.template Property<&P::UseVantleCollations, &P::SetUseVantleCollations>("UseVantleCollations");
  b.template Property<&P::UseCache, &P::SetUseCache>("UseCache");
})
BOOST_DESCRIBE_STRUCT(TSQLDBSQLite3Connection, (TSQLDBConnection), ())
QM_TYPEINFO_CLASS(TSQLDBSQLite3Connection, "KorDBSQLite3")
BOOST_DESCRIBE_STRUCT(TSQLDBSQLite3Statement, (TSQLDBStatement), ())
QM_TYPEINFO_CLASS(TSQLDBSQLite3Statement, "KorDBSQLite3")

namespace {

// Both lists keep the same order, so one can replace the other. They differ in three entries, the
// first, fifth and sixth, where the second list adds a collation. SQLite can sort or compare by
// such a collation only on a connection where it has been registered.
const TSQLDBFieldTypeDefinition kPlainTypes = {" TEXT", " INTEGER", " FLOAT", " FLOAT", " TEXT", " TEXT", " BLOB"};
const TSQLDBFieldTypeDefinition kCollatedTypes = {" TEXT COLLATE SYSTEMNOCASE", " INTEGER", " FLOAT", " FLOAT",
                                                  " TEXT COLLATE ISO8601", " TEXT COLLATE SYSTEMNOCASE", " BLOB"};

// The zero byte is not a blank, so a scan over blanks stops at the end of a C string.
bool IsBlank(char c) { return c >= 0x01 && c <= 0x20; }

// A name as a PRAGMA argument: an identifier between double quotes, inner quotes doubled, so that
// any table or index name reaches the engine as that name.
RawUTF8 PragmaName(const RawUTF8& Name) { return QuotedStrUTF8(Name, '"'); }

// Holds the engine connection's own mutex (SQLite's serialized mode), so that what the engine
// reports about the last call on the connection (changes, error message) belongs to this call.
class TEngineLock {
 public:
  // A null connection, or an engine without a connection mutex, gives a null mutex and the lock
  // does nothing. The engine's mutex is recursive, so engine calls made while it is held can enter
  // it again on the same thread.
  explicit TEngineLock(TSQLite3DB DB) : fMutex(DB ? sqlite3_db_mutex(DB) : nullptr) {
    if (fMutex) sqlite3_mutex_enter(fMutex);
  }
  ~TEngineLock() {
    if (fMutex) sqlite3_mutex_leave(fMutex);
  }
  // A copy would leave the mutex a second time in its destructor.
  TEngineLock(const TEngineLock&) = delete;
  TEngineLock& operator=(const TEngineLock&) = delete;

 private:
  sqlite3_mutex* fMutex;
};

TKorLogFamily* SQLFamily() { return SQLite3LogFamily(); }

// No log family counts as logging off.
bool SQLLogged() {
  TKorLogFamily* f = SQLFamily();
  return f && f->Level().Contains(sllSQL);
}

}  // namespace

// ---- TSQLDBSQLite3ConnectionProperties ---------------------------------------------------------

TSQLDBSQLite3ConnectionProperties::TSQLDBSQLite3ConnectionProperties(const RawUTF8& aServerName,
                                                                     const RawUTF8& aDatabaseName,
                                                                     const RawUTF8& aUserID,
                                                                     const RawUTF8& aPassWord)
    : TSQLDBConnectionProperties(aServerName, aDatabaseName, aUserID, aPassWord, dSQLite) {
  fUseCache = true;
  // Goes through the setter because the column type texts have to be filled in as well as the
  // flag.
  SetUseVantleCollations(true);
}

void TSQLDBSQLite3ConnectionProperties::SetUseVantleCollations(bool Value) {
  fUseVantleCollations = Value;
  fSQLCreateField = Value ? kCollatedTypes : kPlainTypes;
}

// The type test is needed because sqlite_master also lists indexes, views and triggers. The name
// test drops the engine's internal tables, such as sqlite_sequence.
RawUTF8 TSQLDBSQLite3ConnectionProperties::SQLTableList() {
  return "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%';";
}

// The connection works through this pointer, for instance to read the file name in Connect, so the
// properties must outlive it.
std::unique_ptr<TSQLDBConnection> TSQLDBSQLite3ConnectionProperties::NewConnection() {
  return std::make_unique<TSQLDBSQLite3Connection>(this);
}

RawUTF8 TSQLDBSQLite3ConnectionProperties::SQLIso8601ToDate(const RawUTF8& Iso8601) {
  RawUTF8 s = Iso8601;
  // Index 10 is the separator after a ten-character date: "2024-05-06T07:08:09" becomes
  // "2024-05-06 07:08:09". A bare date has exactly 10 characters and stays as it is.
  if (s.size() > 10) s[10] = ' ';
  return s;
}

void TSQLDBSQLite3ConnectionProperties::GetFields(const RawUTF8& aTableName, TSQLDBColumnDefineDynArray& Fields) {
  Fields.clear();
  {
    // In a table_info row, column 1 is the name and column 2 the declared type. A table that does
    // not exist yields no rows, so Fields ends up empty.
    std::shared_ptr<ISQLDBRows> rows = Execute("PRAGMA table_info(" + PragmaName(aTableName) + ")", {});
    while (rows->Step()) {
      TSQLDBColumnDefine f;
      f.ColumnName = rows->ColumnUTF8(1);
      f.ColumnTypeNative = rows->ColumnUTF8(2);
      f.ColumnType = NativeTypeToFieldType(f.ColumnTypeNative, 0);
      Fields.push_back(std::move(f));
    }
  }
  TRawUTF8DynArray indexes;
  {
    // The index names are collected first, so this query is finished before the index_info queries
    // start.
    std::shared_ptr<ISQLDBRows> rows = Execute("PRAGMA index_list(" + PragmaName(aTableName) + ")", {});
    while (rows->Step()) indexes.push_back(rows->ColumnUTF8(1));
  }
  for (const RawUTF8& index : indexes) {
    std::shared_ptr<ISQLDBRows> rows = Execute("PRAGMA index_info(" + PragmaName(index) + ")", {});
    while (rows->Step()) {
      // SQLite gives NULL here when the index covers an expression rather than a column; that
      // reads as an empty name.
      const RawUTF8 column = rows->ColumnUTF8(2);
      for (TSQLDBColumnDefine& f : Fields)
        if (SamePropNameU(f.ColumnName, column)) {
          f.ColumnIndexed = true;
          break;
        }
    }
  }
}

// ---- TSQLDBSQLite3Connection -------------------------------------------------------------------

TSQLDBSQLite3Connection::TSQLDBSQLite3Connection(TSQLDBConnectionProperties* aProperties)
    : TSQLDBConnection(aProperties) {}

TSQLDBSQLite3Connection::~TSQLDBSQLite3Connection() {
  // Cached statements have to be finalized while the engine connection is still open, because
  // SQLite does not fully close a connection that has statements left.
  ReleaseCache();
  DisconnectLogged();
}

void TSQLDBSQLite3Connection::Connect() {
  IKorLogPtr trace = TKorLog::EnterIn(SQLFamily(), this, nullptr, "Connect", __builtin_return_address(0));
  std::lock_guard<std::recursive_mutex> l(fConnectLock);
  // Closing first means that a failed open leaves fDB null, so IsConnected then answers false
  // instead of showing the old connection. The nested locking works because the mutex is
  // recursive.
  Disconnect();
  fDB = std::make_unique<TSQLDatabase>(std::string(fProperties->ServerName()), fProperties->PassWord());
}

void TSQLDBSQLite3Connection::Disconnect() {
  std::lock_guard<std::recursive_mutex> l(fConnectLock);
  // Cached statements belong to the engine connection that is closed now.
  ReleaseCache();
  fDB.reset();
}

bool TSQLDBSQLite3Connection::IsConnected() {
  std::lock_guard<std::recursive_mutex> l(fConnectLock);
  return fDB != nullptr;
}

// The lock covers only the reading of the pointer. The object belongs to the connection and is
// gone after the next Disconnect or Connect, so callers should not keep it.
TSQLDatabase* TSQLDBSQLite3Connection::DB() {
  std::lock_guard<std::recursive_mutex> l(fConnectLock);
  return fDB.get();
}

TSQLite3DB TSQLDBSQLite3Connection::EngineDB() {
  std::lock_guard<std::recursive_mutex> l(fConnectLock);
  return fDB ? fDB->DB() : nullptr;
}

std::unique_ptr<TSQLDBStatement> TSQLDBSQLite3Connection::NewStatement() {
  return std::make_unique<TSQLDBSQLite3Statement>(this);
}

// Skips leading blanks, then scans for a '?' and for a WHERE clause. "SELECT Name FROM t" and
// "SELECT Name FROM t WHERE ID=?" are cacheable. "SELECT Name FROM t WHERE ID=7" is not: its
// literal makes a new text for each value, and each would take a cache entry.
bool TSQLDBSQLite3Connection::IsCacheableSQL(const RawUTF8& aSQL) {
  size_t i = 0;
  while (i < aSQL.size() && IsBlank(aSQL[i])) ++i;
  const char* p = aSQL.c_str() + i;
  if (StartsWithUpper(p, "CREATE ") || StartsWithUpper(p, "ALTER ")) return false;
  bool where = false;
  for (; i < aSQL.size(); ++i) {
    const char c = aSQL[i];
    if (c == '"') {
      // Quoted names are jumped over, so a '?' inside one is not taken for a parameter.
      size_t close = aSQL.find('"', i + 1);
      if (close == RawUTF8::npos) break;  // an unclosed quote ends the scan
      i = close;
    } else if (c == '?') {
      return true;
    } else if (c == ' ' && StartsWithUpper(aSQL.c_str() + i + 1, "WHERE ")) {
      where = true;
    }
  }
  return StartsWithUpper(p, "SELECT ") && !where;
}

// Looks the text up before preparing it, because the cache's Prepare resets the request it returns
// and would disturb a statement that is still reading from it. On false the caller's request is
// untouched, and the caller compiles its own.
bool TSQLDBSQLite3Connection::BorrowCachedRequest(const RawUTF8& aSQL, TSQLRequest& Request) {
  // The engine connection is read before the cache lock: the connect lock comes first.
  TSQLite3DB db = EngineDB();
  std::lock_guard<std::mutex> l(fCacheLock);
  // The cache belongs to one engine connection. ReleaseCache sets its DB to null, so the first
  // borrow after a reconnection comes through here and binds the cache to the new handle.
  if (fCache.DB != db) {
    fCache.ReleaseAllDBStatements();
    fCache.Init(db);
    fLent.clear();
  }
  if (TSQLRequest* cached = fCache.Find(aSQL)) {
    // Lent requests are recognised by their engine statement handle, which the copy and the cached
    // entry share.
    if (std::find(fLent.begin(), fLent.end(), cached->Request()) != fLent.end()) return false;
    // Returned reset and without bindings: ready as it is.
    Request = *cached;
  } else {
    if (!IsCacheableSQL(aSQL)) return false;
    TEngineLock engine(db);
    Request = fCache.Prepare(aSQL);
  }
  // Reached only after a successful lookup or prepare, so a text that fails to compile leaves no
  // mark in fLent.
  fLent.push_back(Request.Request());
  return true;
}

void TSQLDBSQLite3Connection::ReturnCachedRequest(TSQLRequest& Request) noexcept {
  std::lock_guard<std::mutex> l(fCacheLock);
  auto it = std::find(fLent.begin(), fLent.end(), Request.Request());
  // A request released with the cache meanwhile (a disconnection) is not the cache's any more.
  if (it != fLent.end()) {
    fLent.erase(it);
    // Reset now rather than on the next use: a query left open would keep its read transaction.
    if (Request.Request()) {
      sqlite3_reset(Request.Request());
      sqlite3_clear_bindings(Request.Request());
    }
  }
  // Emptied in both cases, so the statement keeps no handle that the cache owns or has already
  // finalized.
  Request = TSQLRequest();
}

void TSQLDBSQLite3Connection::ReleaseCache() noexcept {
  std::lock_guard<std::mutex> l(fCacheLock);
  // An exception leaving this noexcept function would end the process, so standard exceptions stop
  // here.
  try {
    fCache.ReleaseAllDBStatements();
  } catch (const std::exception&) {
  }
  fCache.DB = nullptr;
  fLent.clear();
}

std::unique_ptr<TSQLDBStatement> TSQLDBSQLite3Connection::PrepareStatement(const RawUTF8& aSQL,
                                                                           bool ExpectResults) {
  auto* props = dynamic_cast<TSQLDBSQLite3ConnectionProperties*>(fProperties);
  // Without the cache, or with properties of another class, the base class prepares the statement.
  if (!props || !props->UseCache()) return TSQLDBConnection::PrepareStatement(aSQL, ExpectResults);
  // The connection must be open before the cache is asked, since the cache is tied to the current
  // engine handle.
  ConnectIfNeeded();
  auto stmt = std::make_unique<TSQLDBSQLite3Statement>(this);
  // A text found in the cache was cacheable when it went in; others are checked there.
  if (!stmt->PrepareCached(aSQL, ExpectResults)) stmt->Prepare(aSQL, ExpectResults);
  return stmt;
}

void TSQLDBSQLite3Connection::StartTransaction() {
  TSQLDBConnection::StartTransaction();
  // A deferred transaction takes no file lock until its first statement reads or writes, so a busy
  // database shows up there and not here.
  DB()->TransactionBegin(tbDeferred);
}

void TSQLDBSQLite3Connection::Commit() {
  TSQLDBConnection::Commit();
  DB()->Commit();
}

void TSQLDBSQLite3Connection::Rollback() {
  TSQLDBConnection::Rollback();
  DB()->RollBack();
}

TSQLSynchronousMode TSQLDBSQLite3Connection::Synchronous() {
  TSQLDatabase* db = DB();
  return db ? db->Synchronous() : smFull;
}

void TSQLDBSQLite3Connection::SetSynchronous(TSQLSynchronousMode Value) {
  ConnectIfNeeded();
  DB()->SetSynchronous(Value);
}

// ---- TSQLDBSQLite3Statement --------------------------------------------------------------------

TSQLDBSQLite3Statement::TSQLDBSQLite3Statement(TSQLDBConnection* aConnection) : TSQLDBStatement(aConnection) {
  // This check is what allows SQLiteConnection() to use an unchecked static_cast later.
  if (!dynamic_cast<TSQLDBSQLite3Connection*>(aConnection))
    throw ESQLDBException("%s.Create expects a TSQLDBSQLite3Connection", ClassName());
  // Read once, so switching SQL logging on later has no effect on statements that already exist.
  fBindShouldStoreValue = SQLLogged();
}

TSQLDBSQLite3Statement::~TSQLDBSQLite3Statement() { ReleaseRequest(); }

// Both branches leave fStatement without a handle, so a second call finds nothing to release.
void TSQLDBSQLite3Statement::ReleaseRequest() noexcept {
  if (fFromCache) {
    SQLiteConnection()->ReturnCachedRequest(fStatement);
    fFromCache = false;
  } else {
    fStatement.Close();
  }
}

void TSQLDBSQLite3Statement::Prepare(const RawUTF8& aSQL, bool ExpectResults) {
  // A statement prepared again lets go of its previous request first.
  ReleaseRequest();
  TSQLDBStatement::Prepare(aSQL, ExpectResults);
  // Null while not connected, in which case the request's Prepare raises SQLITE_CANTOPEN.
  TSQLite3DB db = SQLiteConnection()->EngineDB();
  {
    TEngineLock engine(db);
    fStatement.Prepare(db, aSQL);
  }
  SetCounts();
}

// On false the statement holds no request and PrepareStatement goes on to Prepare.
bool TSQLDBSQLite3Statement::PrepareCached(const RawUTF8& aSQL, bool ExpectResults) {
  ReleaseRequest();
  if (!SQLiteConnection()->BorrowCachedRequest(aSQL, fStatement)) return false;
  fSQL = aSQL;
  fExpectResults = ExpectResults;
  // Set before SetCounts, so that if SetCounts throws, the destructor still returns the borrowed
  // request.
  fFromCache = true;
  SetCounts();
  return true;
}

void TSQLDBSQLite3Statement::SetCounts() {
  fColumnCount = fStatement.FieldCount();
  fParamCount = fStatement.ParamCount();
  fUpdateCount = 0;
  fBindValues.clear();
  if (fBindShouldStoreValue) fBindValues.resize(static_cast<size_t>(fParamCount));
}

// Parameters count from 1 and slots from 0, so parameter 3 goes to slot 2. A number out of range
// is ignored here; the engine's bind call reports it.
void TSQLDBSQLite3Statement::StoreValue(int Param, RawUTF8 Text) {
  if (fBindShouldStoreValue && Param >= 1 && Param <= static_cast<int>(fBindValues.size()))
    fBindValues[static_cast<size_t>(Param - 1)] = std::move(Text);
}

RawUTF8 TSQLDBSQLite3Statement::ParamValueAsText(int Param) {
  if (fBindShouldStoreValue && Param >= 1 && Param <= static_cast<int>(fBindValues.size()))
    return fBindValues[static_cast<size_t>(Param - 1)];
  return RawUTF8();
}

void TSQLDBSQLite3Statement::BindNull(int Param, TSQLDBParamInOutType) {
  StoreValue(Param, "NULL");
  fStatement.BindNull(Param);
}

void TSQLDBSQLite3Statement::Bind(int Param, int64_t Value, TSQLDBParamInOutType) {
  // The flag is tested here too, so the number is not formatted when nothing would be stored.
  if (fBindShouldStoreValue) StoreValue(Param, Int64ToUTF8(Value));
  fStatement.BindInt64(Param, Value);
}

void TSQLDBSQLite3Statement::Bind(int Param, double Value, TSQLDBParamInOutType) {
  if (fBindShouldStoreValue) StoreValue(Param, DoubleToUTF8(Value));
  fStatement.Bind(Param, Value);
}

void TSQLDBSQLite3Statement::BindDateTime(int Param, TDateTime Value, TSQLDBParamInOutType) {
  RawUTF8 text = DateTimeToIso8601(Value, 'T');
  StoreValue(Param, text);
  fStatement.Bind(Param, text);
}

void TSQLDBSQLite3Statement::BindCurrency(int Param, Currency Value, TSQLDBParamInOutType) {
  if (fBindShouldStoreValue) StoreValue(Param, Curr64ToUTF8(Value.Value));
  // Value.Value counts ten-thousandths: 123400 is bound as 12.34.
  fStatement.Bind(Param, static_cast<double>(Value.Value) / 10000.0);
}

void TSQLDBSQLite3Statement::BindTextU(int Param, const RawUTF8& Value, TSQLDBParamInOutType) {
  StoreValue(Param, Value);
  fStatement.Bind(Param, Value);
}

void TSQLDBSQLite3Statement::BindTextP(int Param, const char* Value, TSQLDBParamInOutType) {
  // A null pointer binds an empty text, not NULL.
  BindTextU(Param, Value ? RawUTF8(Value) : RawUTF8());
}

void TSQLDBSQLite3Statement::BindTextS(int Param, const std::u16string& Value, TSQLDBParamInOutType) {
  BindTextU(Param, UnicodeBufferToUTF8(Value));
}

void TSQLDBSQLite3Statement::BindTextW(int Param, const WideString& Value, TSQLDBParamInOutType) {
  BindTextU(Param, UnicodeBufferToUTF8(Value));
}

void TSQLDBSQLite3Statement::BindBlob(int Param, const void* Data, int64_t Size, TSQLDBParamInOutType) {
  StoreValue(Param, "*BLOB*");
  // The engine call takes an int length, so a larger size is refused before the cast could cut it.
  if (Size > INT_MAX) throw ESQLite3Exception(fStatement.RequestDB(), SQLITE_TOOBIG);
  fStatement.Bind(Param, Data, static_cast<int>(Size));
}

void TSQLDBSQLite3Statement::BindBlob(int Param, const RawByteString& Data, TSQLDBParamInOutType) {
  if (Data.size() > INT_MAX) throw ESQLite3Exception(fStatement.RequestDB(), SQLITE_TOOBIG);
  fStatement.Bind(Param, Data.data(), static_cast<int>(Data.size()));
}

int TSQLDBSQLite3Statement::StepLocked() {
  TEngineLock engine(fStatement.RequestDB());
  const int rc = fStatement.Step();
  // sqlite3_changes keeps its number until the next INSERT, UPDATE or DELETE, so after a query it
  // would report an older statement's rows. An UPDATE that touches 3 rows ends with SQLITE_DONE
  // and stores 3.
  if (rc == SQLITE_DONE && fStatement.Request() && !sqlite3_stmt_readonly(fStatement.Request()))
    fUpdateCount = sqlite3_changes(fStatement.RequestDB());
  return rc;
}

void TSQLDBSQLite3Statement::ExecutePrepared() {
  fUpdateCount = 0;
  if (fBindShouldStoreValue) {
    TKorLogFamily* f = SQLFamily();
    if (TKorLog* log = f ? f->KorLog() : nullptr) log->Log(sllSQL, SQLWithInlinedParams(), this);
  }
  // When results are expected nothing runs yet, and the first Step starts the query. Otherwise
  // returned rows are passed over until the statement is done.
  if (!fExpectResults)
    while (StepLocked() == SQLITE_ROW) {
    }
}

void TSQLDBSQLite3Statement::Reset() {
  fStatement.Reset();
  // The engine's reset keeps bound values, so they are cleared separately.
  fStatement.BindReset();
}

bool TSQLDBSQLite3Statement::Step(bool SeekFirst) {
  if (SeekFirst) {
    fCurrentRow = 0;
    // Bindings survive this reset, so the query starts again with the same values.
    fStatement.Reset();
  }
  if (StepLocked() == SQLITE_ROW) {
    ++fTotalRowsRetrieved;
    ++fCurrentRow;
    return true;
  }
  fCurrentRow = 0;
  return false;
}

RawUTF8 TSQLDBSQLite3Statement::ColumnName(int Col) { return fStatement.FieldName(Col); }

int TSQLDBSQLite3Statement::ColumnIndex(const RawUTF8& aColumnName) { return fStatement.FieldIndex(aColumnName); }

// Reports the type of the value in the current row, not the declared column type, so one column
// can give different answers from row to row.
TSQLDBFieldType TSQLDBSQLite3Statement::ColumnType(int Col, int32_t* FieldSize) {
  if (FieldSize) *FieldSize = 0;
  switch (fStatement.FieldType(Col)) {
    case SQLITE_INTEGER: return ftInt64;
    case SQLITE_FLOAT: return ftDouble;
    case SQLITE_TEXT: return ftUTF8;
    case SQLITE_BLOB: return ftBlob;
    case SQLITE_NULL: return ftNull;
    default: return ftUnknown;
  }
}

bool TSQLDBSQLite3Statement::ColumnNull(int Col) { return fStatement.FieldNull(Col); }

int64_t TSQLDBSQLite3Statement::ColumnInt(int Col) { return fStatement.FieldInt(Col); }

double TSQLDBSQLite3Statement::ColumnDouble(int Col) { return fStatement.FieldDouble(Col); }

TDateTime TSQLDBSQLite3Statement::ColumnDateTime(int Col) {
  switch (TSQLDBSQLite3Statement::ColumnType(Col)) {
    case ftInt64: {
      Iso8601 t;
      t.Value = fStatement.FieldInt(Col);
      return t.ToDateTime();
    }
    case ftUTF8: return Iso8601ToDateTime(fStatement.FieldUTF8(Col));
    default: return TDateTime();
  }
}

Currency TSQLDBSQLite3Statement::ColumnCurrency(int Col) {
  // Rounding absorbs the error of binary fractions: a product just below 123400 still gives
  // 123400, where a plain cast would give 123399.
  return Currency{static_cast<int64_t>(std::nearbyint(fStatement.FieldDouble(Col) * 10000.0))};
}

RawUTF8 TSQLDBSQLite3Statement::ColumnUTF8(int Col) { return fStatement.FieldUTF8(Col); }

RawByteString TSQLDBSQLite3Statement::ColumnBlob(int Col) { return fStatement.FieldBlob(Col); }

void TSQLDBSQLite3Statement::ColumnsToJSON(TJSONWriter& WR) { fStatement.FieldsToJSON(WR); }

}  // namespace kor
