// The SQL access layer: connection properties, connections and the type descriptors of the unit.

#include "lib/orm/KorDB.h"

#include "lib/orm/KorLog.h"
#include "platform/Clock.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

BOOST_DESCRIBE_ENUM(TSQLDBFieldType, ftUnknown, ftNull, ftInt64, ftDouble, ftCurrency, ftDate, ftUTF8, ftBlob)
QM_TYPEINFO_ENUM(TSQLDBFieldType)
BOOST_DESCRIBE_ENUM(TSQLDBDefinition, dUnknown, dDefault, dOracle, dMSSQL, dJet, dMySQL, dSQLite)
QM_TYPEINFO_ENUM(TSQLDBDefinition)
BOOST_DESCRIBE_ENUM(TSQLDBStatementCRUD, cCreate, cRead, cUpdate, cDelete)
QM_TYPEINFO_ENUM(TSQLDBStatementCRUD)

BOOST_DESCRIBE_STRUCT(TSQLDBConnectionProperties, (plat::TObject), ())
QM_TYPEINFO_CLASS_WITH(TSQLDBConnectionProperties, "KorDB", [](auto& b) {
  using P = TSQLDBConnectionProperties;
  b.template Property<&P::Engine>("Engine");
  b.template Property<&P::ServerName>("ServerName");
  b.template Property<&P::DatabaseName>("DatabaseName");
  b.template Property<&P::DBMS>("DBMS");
  b.template Property<&P::BatchSendingAbilities>("BatchSendingAbilities");
  b.template Property<&P::BatchMaxSentAtOnce, &P::SetBatchMaxSentAtOnce>("BatchMaxSentAtOnce");
})

BOOST_DESCRIBE_STRUCT(TSQLDBConnection, (plat::TObject), ())
QM_TYPEINFO_CLASS_WITH(TSQLDBConnection, "KorDB", [](auto& b) {
  using C = TSQLDBConnection;
  b.template Property<&C::Properties>("Properties");
  b.template Property<&C::Connected>("Connected");
  b.template Property<&C::LastErrorMessage>("LastErrorMessage");
  b.template Property<&C::InfoMessage>("InfoMessage");
})

RawUTF8 SQLDBFieldTypeName(int Type) {
  // Indexed by the enum value, so the order must match TSQLDBFieldType: 2 gives "Int64". Numbers
  // outside the table come back as digits, 8 as "8".
  static const char* const kNames[] = {"Unknown", "Null", "Int64", "Double", "Currency", "Date", "UTF8", "Blob"};
  if (Type < 0 || Type > ftBlob) return Int32ToUTF8(Type);
  return kNames[Type];
}

// ---- TSQLDBConnection --------------------------------------------------------------------------

TSQLDBConnection::TSQLDBConnection(TSQLDBConnectionProperties* aProperties) : fProperties(aProperties) {}

TSQLDBConnection::~TSQLDBConnection() = default;

void TSQLDBConnection::DisconnectLogged() noexcept {
  try {
    Disconnect();
  } catch (const std::exception& e) {
    // Logging can throw as well, and an exception leaving a noexcept function ends the program, so
    // the inner handler swallows it.
    try {
      if (TKorLog* log = TKorLog::Add()) log->Log(sllError, e);
    } catch (...) {
    }
  }
}

// The query goes through fProperties->Execute and so runs on the connection that
// ThreadSafeConnection returns, which need not be this one. If it raises, nothing is stored and
// the next call measures again.
TTimeLog TSQLDBConnection::ServerTimeStamp() {
  const TDateTime now = plat::Now();
  // The offset is measured once; an offset of exactly 0 (the clocks agree) is a result like any
  // other and is kept as it is.
  if (!fServerTimeStampMeasured.load(std::memory_order_acquire) && fProperties &&
      !fProperties->SQLGetServerTimeStamp().empty()) {
    double offset = 0;
    std::shared_ptr<ISQLDBRows> rows = fProperties->Execute(fProperties->SQLGetServerTimeStamp(), {});
    // No row leaves the offset at 0, which then counts as measured.
    if (rows->Step(false)) offset = rows->ColumnDateTime(0) - now;
    fServerTimeStampOffset.store(offset, std::memory_order_relaxed);
    // Stored after the offset with release order, so a thread that reads true with acquire also
    // sees the offset. Two threads may both measure; the later store stands.
    fServerTimeStampMeasured.store(true, std::memory_order_release);
  }
  Iso8601 t;
  t.From(now + fServerTimeStampOffset.load(std::memory_order_relaxed));
  return t.Value;
}

std::unique_ptr<TSQLDBStatement> TSQLDBConnection::NewStatementPrepared(const RawUTF8& aSQL, bool ExpectResults) {
  try {
    return PrepareStatement(aSQL, ExpectResults);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::unique_ptr<TSQLDBStatement> TSQLDBConnection::PrepareStatement(const RawUTF8& aSQL, bool ExpectResults) {
  std::unique_ptr<TSQLDBStatement> stmt = NewStatement();
  if (stmt) stmt->Prepare(aSQL, ExpectResults);
  return stmt;
}

void TSQLDBConnection::EnsureConnected() {
  if (!Connected())
    throw ESQLDBException("%s on %s/%s should be connected", ClassName(),
                          fProperties ? fProperties->ServerName() : RawUTF8(),
                          fProperties ? fProperties->DatabaseName() : RawUTF8());
}

// The test is made under the lock, so a thread that waited finds the connection already open. The
// mutex is recursive, so Connect may take it again on the same thread.
void TSQLDBConnection::ConnectIfNeeded() {
  std::lock_guard<std::recursive_mutex> l(fConnectLock);
  if (!IsConnected()) Connect();
}

// The base only counts and sends no SQL. After two starts InTransaction stays true until two calls
// of Commit or Rollback, since each lowers the count by one.
void TSQLDBConnection::StartTransaction() {
  EnsureConnected();
  ++fTransactionCount;
}

void TSQLDBConnection::Commit() {
  EnsureConnected();
  if (fTransactionCount <= 0) throw ESQLDBException("Invalid %s.Commit call", ClassName());
  --fTransactionCount;
}

void TSQLDBConnection::Rollback() {
  EnsureConnected();
  if (fTransactionCount <= 0) throw ESQLDBException("Invalid %s.Rollback call", ClassName());
  --fTransactionCount;
}

// ---- TSQLDBConnectionProperties ----------------------------------------------------------------

namespace dialect {
// KorDBDialects.cpp
void FillDefaults(TSQLDBDefinition DBMS, TSQLDBFieldTypeDefinition& Fields, uint64_t& FieldMax,
                  RawUTF8& ServerTimeStamp);
}  // namespace dialect

TSQLDBConnectionProperties::TSQLDBConnectionProperties(const RawUTF8& aServerName, const RawUTF8& aDatabaseName,
                                                       const RawUTF8& aUserID, const RawUTF8& aPassWord,
                                                       TSQLDBDefinition aDBMS)
    : fServerName(aServerName), fDatabaseName(aDatabaseName), fPassWord(aPassWord), fUserID(aUserID), fDBMS(aDBMS) {
  // DBMS() is virtual, but during this constructor it resolves to the version of this class, so an
  // engine's override has no effect on the defaults.
  dialect::FillDefaults(DBMS(), fSQLCreateField, fSQLCreateFieldMax, fSQLGetServerTimeStamp);
}

// The engine's derived part is already destroyed here, so the connection's destructor must not
// depend on it through fProperties.
TSQLDBConnectionProperties::~TSQLDBConnectionProperties() { delete fMainConnection.exchange(nullptr); }

TSQLDBDefinition TSQLDBConnectionProperties::DBMS() const { return fDBMS == dUnknown ? dDefault : fDBMS; }

RawUTF8 TSQLDBConnectionProperties::Engine() const { return EngineName(ClassType()); }

TSQLDBConnection* TSQLDBConnectionProperties::MainConnection() {
  if (TSQLDBConnection* c = fMainConnection.load(std::memory_order_acquire)) return c;
  // Several threads may ask first: one creates the connection, the others wait for it.
  std::lock_guard<std::mutex> l(fConnectionLock);
  TSQLDBConnection* c = fMainConnection.load(std::memory_order_relaxed);
  // Checked again because another thread may have created it while this one waited. If
  // NewConnection raises, nothing is stored and the next call tries again. The release store pairs
  // with the acquire load above, so the path without the lock sees a complete object.
  if (!c) {
    c = NewConnection().release();
    fMainConnection.store(c, std::memory_order_release);
  }
  return c;
}

TSQLDBConnection* TSQLDBConnectionProperties::ThreadSafeConnection() { return MainConnection(); }

// The pointer is swapped out under the lock but deleted after it, so a slow disconnect does not
// hold up MainConnection. Pointers handed out earlier dangle afterwards: no thread may still be
// using the old connection or its statements.
void TSQLDBConnectionProperties::ClearConnectionPool() {
  TSQLDBConnection* old = nullptr;
  {
    std::lock_guard<std::mutex> l(fConnectionLock);
    old = fMainConnection.exchange(nullptr);
  }
  delete old;
}

std::unique_ptr<TSQLDBStatement> TSQLDBConnectionProperties::NewThreadSafeStatement() {
  return ThreadSafeConnection()->NewStatement();
}

std::unique_ptr<TSQLDBStatement> TSQLDBConnectionProperties::NewThreadSafeStatementPrepared(const RawUTF8& aSQL,
                                                                                          bool ExpectResults) {
  return ThreadSafeConnection()->NewStatementPrepared(aSQL, ExpectResults);
}

std::unique_ptr<TSQLDBStatement> TSQLDBConnectionProperties::NewThreadSafeStatementPrepared(
    std::string_view SQLFormat, std::span<const TVarRec> Args, bool ExpectResults) {
  // Args become part of the SQL text; they are not bound to '?' parameters.
  return NewThreadSafeStatementPrepared(FormatUTF8(SQLFormat, Args), ExpectResults);
}

std::shared_ptr<ISQLDBRows> TSQLDBConnectionProperties::Execute(const RawUTF8& aSQL, std::span<const TVarRec> Params,
                                                                plat::TVariant* RowDataVariant) {
  std::shared_ptr<TSQLDBStatement> stmt(NewThreadSafeStatement());
  stmt->Execute(aSQL, true, Params);
  // The variant is usable only while the returned pointer, or a copy of it, keeps the statement
  // alive.
  if (RowDataVariant) *RowDataVariant = stmt->RowData();
  return stmt;
}

int32_t TSQLDBConnectionProperties::ExecuteNoResult(const RawUTF8& aSQL, std::span<const TVarRec> Params) {
  // Uses PrepareStatement rather than NewThreadSafeStatementPrepared, which would turn a failure
  // into null and lose the error.
  std::unique_ptr<TSQLDBStatement> stmt = ThreadSafeConnection()->PrepareStatement(aSQL, false);
  stmt->Bind(Params, paramIn);
  stmt->ExecutePrepared();
  return stmt->UpdateCount();
}

// ---- foreign keys ------------------------------------------------------------------------------

void TSQLDBConnectionProperties::EnsureForeignKeys() {
  // Called with fForeignKeysLock held.
  if (fForeignKeys.Initialized()) return;
  // Init comes first because LoadForeignKeys fills the list, and because Initialized() is what
  // prevents a second load. The lock held here is not recursive, so LoadForeignKeys must not call
  // GetForeignKey, ForeignKeysData or SetForeignKeysData.
  fForeignKeys.Init(false);
  LoadForeignKeys();
}

RawUTF8 TSQLDBConnectionProperties::GetForeignKey(const RawUTF8& aTableName, const RawUTF8& aColumnName) {
  std::lock_guard<std::mutex> l(fForeignKeysLock);
  EnsureForeignKeys();
  return fForeignKeys.Value(aTableName + "." + aColumnName);
}

RawByteString TSQLDBConnectionProperties::ForeignKeysData() {
  std::lock_guard<std::mutex> l(fForeignKeysLock);
  EnsureForeignKeys();
  return fForeignKeys.GetBlobData();
}

// Once the list is initialised here, later reads use this data and do not call LoadForeignKeys, so
// restoring a saved ForeignKeysData result before the first read avoids loading the keys from the
// database.
void TSQLDBConnectionProperties::SetForeignKeysData(const RawByteString& Value) {
  std::lock_guard<std::mutex> l(fForeignKeysLock);
  if (!fForeignKeys.Initialized()) fForeignKeys.Init(false);
  fForeignKeys.SetBlobData(Value);
}

}  // namespace kor
