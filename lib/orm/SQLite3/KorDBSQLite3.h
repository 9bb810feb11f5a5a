#pragma once
// KorDBSQLite3: the SQLite engine of the SQL access layer (lib/orm/KorDB.h).
//
// The properties name the database file (server name) and, with a password, its page encryption.
// Their one main connection owns a TSQLDatabase on that file (its own engine connection, with the
// busy time-out of every connection) and a cache of prepared statements; statements wrap a
// TSQLRequest of their own or one lent by that cache.
//
// Threads: every thread gets the same main connection. The engine connection runs in SQLite's
// serialized mode, so statements of several threads may run on it at once; a statement's step and
// the reading of its changed-row count (UpdateCount) and of an error message happen under the
// engine connection's own mutex. The statement cache is guarded by the connection's cache lock,
// and a cached request is lent to one open statement at a time: a second open statement of the
// same text prepares a request of its own. A statement object itself belongs to one caller at a
// time. Lock order: the connection's cache lock, then the engine's connection mutex.

#include <memory>
#include <mutex>
#include <vector>

#include "lib/orm/KorDB.h"
#include "lib/orm/SQLite3/KorSQLite3.h"

namespace kor {

class TSQLDBSQLite3Statement;

class TSQLDBSQLite3ConnectionProperties : public TSQLDBConnectionProperties {
 public:
  // aServerName: the database file (UTF-8); a non-empty aPassWord encrypts its pages.
  TSQLDBSQLite3ConnectionProperties(const RawUTF8& aServerName, const RawUTF8& aDatabaseName, const RawUTF8& aUserID,
                                    const RawUTF8& aPassWord);

  RawUTF8 SQLTableList() override;
  // No foreign keys are read.
  void LoadForeignKeys() override {}
  std::unique_ptr<TSQLDBConnection> NewConnection() override;
  // The text with its 'T' made a space, unquoted.
  RawUTF8 SQLIso8601ToDate(const RawUTF8& Iso8601) override;
  // From PRAGMA table_info, index_list and index_info.
  void GetFields(const RawUTF8& aTableName, TSQLDBColumnDefineDynArray& Fields) override;

  // Column type texts carry the framework's collations (SYSTEMNOCASE, ISO8601).
  bool UseVantleCollations() const { return fUseVantleCollations; }
  void SetUseVantleCollations(bool Value);
  // Connections keep a cache of prepared statements.
  bool UseCache() const { return fUseCache; }
  void SetUseCache(bool Value) { fUseCache = Value; }

 private:
  bool fUseVantleCollations = false;
  bool fUseCache = false;
};
QM_DECLARE_TYPEINFO(TSQLDBSQLite3ConnectionProperties);

class TSQLDBSQLite3Connection : public TSQLDBConnection {
 public:
  explicit TSQLDBSQLite3Connection(TSQLDBConnectionProperties* aProperties);
  // Releases the cached statements, then disconnects.
  ~TSQLDBSQLite3Connection() override;

  // (Re)opens the file; an open failure raises ESQLite3Exception.
  void Connect() override;
  // Releases the cached statements and closes the file.
  void Disconnect() override;
  bool IsConnected() override;
  std::unique_ptr<TSQLDBStatement> NewStatement() override;
  // With the properties' cache: a cacheable text borrows the cached request (see the header).
  std::unique_ptr<TSQLDBStatement> PrepareStatement(const RawUTF8& aSQL, bool ExpectResults) override;
  void StartTransaction() override;
  void Commit() override;
  void Rollback() override;

  // smFull while not connected; writing connects first.
  TSQLSynchronousMode Synchronous();
  void SetSynchronous(TSQLSynchronousMode Value);
  // The database object while connected, else null.
  TSQLDatabase* DB();

  // Whether a text may take a request from the statement cache: CREATE and ALTER never; a text
  // with a '?' outside double quotes always; otherwise a SELECT without WHERE clause.
  static bool IsCacheableSQL(const RawUTF8& aSQL);

 private:
  friend class TSQLDBSQLite3Statement;
  // The cached request of the text, marked as lent; false when another open statement has it, or
  // when the text is not in the cache and is no text to cache (IsCacheableSQL).
  bool BorrowCachedRequest(const RawUTF8& aSQL, TSQLRequest& Request);
  // Takes a lent request back, reset and without bindings.
  void ReturnCachedRequest(TSQLRequest& Request) noexcept;
  void ReleaseCache() noexcept;
  TSQLite3DB EngineDB();

  std::unique_ptr<TSQLDatabase> fDB;
  std::mutex fCacheLock;  // fCache and fLent
  TSQLStatementCached fCache;
  // The cached requests that open statements hold (few at a time).
  std::vector<TSQLite3Statement> fLent;
};
QM_DECLARE_TYPEINFO(TSQLDBSQLite3Connection);

class TSQLDBSQLite3Statement : public TSQLDBStatement {
 public:
  // aConnection must be a TSQLDBSQLite3Connection ("%s.Create expects a TSQLDBSQLite3Connection").
  explicit TSQLDBSQLite3Statement(TSQLDBConnection* aConnection);
  // Closes an own request; a lent one goes back to the cache.
  ~TSQLDBSQLite3Statement() override;

  using TSQLDBStatement::Bind;
  using TSQLDBStatement::BindBlob;
  using TSQLDBStatement::ColumnBlob;
  using TSQLDBStatement::ColumnCurrency;
  using TSQLDBStatement::ColumnDateTime;
  using TSQLDBStatement::ColumnDouble;
  using TSQLDBStatement::ColumnInt;
  using TSQLDBStatement::ColumnUTF8;

  // Rows changed by the last execution of a statement that writes (0 for a query).
  int32_t UpdateCount() override { return fUpdateCount; }
  // The stored text of a bound value (values are stored while SQL logging is on), else ''.
  RawUTF8 ParamValueAsText(int Param) override;

  void BindNull(int Param, TSQLDBParamInOutType IO = paramIn) override;
  void Bind(int Param, int64_t Value, TSQLDBParamInOutType IO = paramIn) override;
  void Bind(int Param, double Value, TSQLDBParamInOutType IO = paramIn) override;
  void BindDateTime(int Param, TDateTime Value, TSQLDBParamInOutType IO = paramIn) override;
  void BindCurrency(int Param, Currency Value, TSQLDBParamInOutType IO = paramIn) override;
  void BindTextU(int Param, const RawUTF8& Value, TSQLDBParamInOutType IO = paramIn) override;
  void BindTextP(int Param, const char* Value, TSQLDBParamInOutType IO = paramIn) override;
  void BindTextS(int Param, const std::u16string& Value, TSQLDBParamInOutType IO = paramIn) override;
  void BindTextW(int Param, const WideString& Value, TSQLDBParamInOutType IO = paramIn) override;
  void BindBlob(int Param, const void* Data, int64_t Size, TSQLDBParamInOutType IO = paramIn) override;
  void BindBlob(int Param, const RawByteString& Data, TSQLDBParamInOutType IO = paramIn) override;

  void Prepare(const RawUTF8& aSQL, bool ExpectResults = false) override;
  // Logs the SQL with its values at sllSQL when values are stored; without ExpectResults the
  // statement runs to its end at once.
  void ExecutePrepared() override;
  void Reset() override;
  bool Step(bool SeekFirst = false) override;

  RawUTF8 ColumnName(int Col) override;
  int ColumnIndex(const RawUTF8& aColumnName) override;
  TSQLDBFieldType ColumnType(int Col, int32_t* FieldSize = nullptr) override;
  bool ColumnNull(int Col) override;
  int64_t ColumnInt(int Col) override;
  double ColumnDouble(int Col) override;
  // An integer is read as a packed time-log value, a text as ISO 8601; anything else gives 0.
  TDateTime ColumnDateTime(int Col) override;
  // The double times 10,000, halves rounded to even.
  Currency ColumnCurrency(int Col) override;
  RawUTF8 ColumnUTF8(int Col) override;
  RawByteString ColumnBlob(int Col) override;
  void ColumnsToJSON(TJSONWriter& WR) override;

 private:
  friend class TSQLDBSQLite3Connection;
  // Takes the connection's cached request of the text; false when another statement holds it.
  bool PrepareCached(const RawUTF8& aSQL, bool ExpectResults);
  // Column and parameter counts of the request just prepared or borrowed.
  void SetCounts();
  // Lets go of the current request: an own one is closed, a lent one returned.
  void ReleaseRequest() noexcept;
  // One engine step under the engine connection's mutex; at the end of a statement that writes,
  // the rows it changed are kept.
  int StepLocked();
  void StoreValue(int Param, RawUTF8 Text);
  TSQLDBSQLite3Connection* SQLiteConnection() const {
    return static_cast<TSQLDBSQLite3Connection*>(fConnection);
  }

  TSQLRequest fStatement;
  bool fFromCache = false;
  bool fBindShouldStoreValue = false;
  TRawUTF8DynArray fBindValues;
  int32_t fUpdateCount = 0;
};
QM_DECLARE_TYPEINFO(TSQLDBSQLite3Statement);

}  // namespace kor
