#pragma once
// KorSQLite3: the storage framework's binding of the SQLite engine.
//
// - TSQLRequest: one prepared statement (prepare, bind, step, read columns) and whole-statement
//   execution returning nothing, one value, a column of values or a JSON table.
// - TSQLStatementCached: prepared statements of one connection kept by their exact SQL text.
// - ESQLite3Exception: every failed engine call, with the engine's result code.
// - TSQLBlobStream: incremental reading and writing of one blob cell.
// - TSQLDataBaseSQLFunction(DynArray): user SQL functions.
// - TSQLDatabase: one connection to one database file with its lock, collations, SQL functions,
//   JSON result cache, transactions, pragmas, blob access and backup; optionally with page
//   encryption of the main database file.
//
// Argument indexes of Bind* are 1-based, column indexes of Field* 0-based. Neither a request nor a
// statement cache is thread-safe: callers use them under the lock of their TSQLDatabase.
//
// The engine's own header is not included here; the handles are the engine's opaque types.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "lib/orm/KorDynArrayHashed.h"
#include "lib/orm/KorLog.h"
#include "lib/orm/KorStreams.h"
#include "lib/orm/KorTypes.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_blob;
struct sqlite3_context;
struct sqlite3_value;

namespace kor {

class TJSONWriter;
class TKorCache;
class TCustomMemoryStream;

using TSQLite3DB = sqlite3*;
using TSQLite3Statement = sqlite3_stmt*;
using TSQLite3Blob = sqlite3_blob*;
using TSQLite3Value = sqlite3_value*;
// The engine's scalar-function callback: call context, argument count, arguments.
using TSQLFunctionFunc = void (*)(sqlite3_context* Context, int argc, sqlite3_value** argv);

// ---- errors ------------------------------------------------------------------------------------

class ESQLite3Exception : public EKorException {
 public:
  // With a connection: the engine's current error message of that connection; without one:
  // "Invalid SQlite3 database handle (%d)" with the code.
  ESQLite3Exception(TSQLite3DB aDB, int aErrorCode);
  ESQLite3Exception(const std::string& aMessage, int aErrorCode);

  TSQLite3DB DB = nullptr;
  int32_t ErrorCode = 0;
};

// The check after every engine call that returns a code: with a connection, 0 (done), 100 (a row)
// and 101 (done) pass and are returned; any other code, or any code without a connection, raises
// ESQLite3Exception(DB, code).
int SQLite3Check(TSQLite3DB DB, int aResult);

// ---- statements --------------------------------------------------------------------------------

// A prepared statement, held by value; a default value is a closed request. A request keeps a
// pointer to the rest of its SQL text (for PrepareNext): the text must outlive that use.
struct TSQLRequest {
  TSQLite3DB fDB = nullptr;             // connection of the statement
  TSQLite3Statement fRequest = nullptr;  // the prepared statement, none when closed
  const char* fNextSQL = nullptr;        // the text after the current statement
  int32_t fFieldCount = 0;               // result columns of the current statement

  // Prepares the first non-empty statement of SQL (a previous statement of this request is
  // finalised first). DB none: raises with code 14. A text of blanks or comments only leaves the
  // request without a statement and returns 0. Engine errors raise.
  int Prepare(TSQLite3DB DB, const RawUTF8& SQL);
  // SQL in Windows-1252, converted to UTF-8 first.
  int PrepareAnsi(TSQLite3DB DB, const WinAnsiString& SQL);
  // Closes the current statement and prepares the next non-empty one of the text: 0 when one was
  // prepared, 101 when none is left (also without a statement).
  int PrepareNext();
  // One step: 100 (a row) or 101 (done); no statement raises with code 21.
  int Step();
  // Resets the statement (its result is not checked); no statement raises with code 21.
  int Reset();
  // Finalises the statement, if any.
  void Close();
  // Clears all bound arguments (when a statement exists).
  void BindReset();

  // Every Bind goes through the result check.
  template <class T>
    requires std::is_integral_v<T>
  void Bind(int Param, T Value) {
    BindInt64(Param, static_cast<int64_t>(Value));
  }
  void Bind(int Param, double Value);
  // Text of the value's byte length, copied by the engine.
  void Bind(int Param, const RawUTF8& Value);
  void Bind(int Param, const char* Value) { Bind(Param, RawUTF8(Value ? Value : "")); }
  // A blob, copied by the engine.
  void Bind(int Param, const void* Data, int Size);
  // The bytes of a memory stream as a blob.
  void Bind(int Param, TCustomMemoryStream& Data);
  void BindInt64(int Param, int64_t Value);
  void BindNull(int Param);
  // A zero-filled blob of Size bytes.
  void BindZero(int Param, int Size);

  // Column access; every operation raises with code 25 when Col is outside 0..fFieldCount-1.
  RawUTF8 FieldName(int Col) const;
  // Index of the first column named aColumnName (ASCII case ignored), -1 when none; no statement
  // raises with code 21.
  int FieldIndex(const RawUTF8& aColumnName) const;
  // 1 integer, 2 float, 3 text, 4 blob, 5 null.
  int FieldType(int Col) const;
  bool FieldNull(int Col) const;
  int64_t FieldInt(int Col) const;
  double FieldDouble(int Col) const;
  RawUTF8 FieldUTF8(int Col) const;
  WinAnsiString FieldA(int Col) const;
  RawUnicode FieldW(int Col) const;
  RawByteString FieldBlob(int Col) const;
  // A new in-memory stream over the blob.
  std::unique_ptr<TStream> FieldBlobToStream(int Col) const;
  TSQLite3Value FieldValue(int Col) const;
  // Writes the current row in the writer's layout (see Execute with JSON); no statement raises with
  // code 21.
  void FieldsToJSON(TJSONWriter& WR) const;
  int ParamCount() const;

  // Whole-statement execution: each prepares DB and SQL first (the no-argument forms use the
  // prepared request) and always ends with Close, also when an exception passes.
  // Steps the first statement to its end.
  void Execute();
  // Runs every statement of a multi-statement text.
  void ExecuteAll();
  void Execute(TSQLite3DB DB, const RawUTF8& SQL);
  void ExecuteAll(TSQLite3DB DB, const RawUTF8& SQL);
  // Column 0 of the first row as integer (0 without a row).
  void Execute(TSQLite3DB DB, const RawUTF8& SQL, int64_t& ID);
  // Column 0 of the first row as text ('' without a row).
  void Execute(TSQLite3DB DB, const RawUTF8& SQL, RawUTF8& Value);
  // Column 0 of every row; returns the count. The array grows in steps and is not shortened: only
  // the first count items are meaningful.
  int Execute(TSQLite3DB DB, const RawUTF8& SQL, TInt64DynArray& ID);
  int Execute(TSQLite3DB DB, const RawUTF8& SQL, TRawUTF8DynArray& Values);
  // The rows as a JSON table into the stream, expanded ([{"a":1},...]) or not
  // ({"fieldCount":N,"values":[names...,values...]}), then LF; returns the row count. An empty SQL
  // uses the request as prepared and leaves it open. A result without rows is always written in the
  // non-expanded layout; a statement without result columns is run and written as "[]" LF or
  // {"FieldCount":0}.
  int Execute(TSQLite3DB DB, const RawUTF8& SQL, TStream& JSON, bool Expand = false);
  // The JSON text of that Execute; an ESQLite3Exception gives '' (other exceptions pass).
  RawUTF8 ExecuteJSON(TSQLite3DB DB, const RawUTF8& SQL, bool Expand = false, int* aResultCount = nullptr);
  // Writes an empty line to the standard output, then every row of every statement into Text:
  // each column's text (Windows-1252) followed by '|', then a line end. Output errors are ignored.
  void ExecuteDebug(TSQLite3DB DB, const RawUTF8& SQL, std::FILE* Text);

  TSQLite3DB RequestDB() const { return fDB; }
  TSQLite3Statement Request() const { return fRequest; }
  int32_t FieldCount() const { return fFieldCount; }

 private:
  int PrepareFrom(const char* SQL, int Bytes);
  void CheckCol(int Col) const;
};

struct TSQLStatementCache {
  RawUTF8 StatementSQL;  // the exact SQL text (first: the cache is hashed on it)
  TSQLRequest Statement;
};
QM_DECLARE_TYPEINFO(TSQLStatementCache);
using TSQLStatementCacheDynArray = std::vector<TSQLStatementCache>;

// Prepared statements of one connection by exact SQL text.
struct TSQLStatementCached {
  TSQLStatementCacheDynArray Cache;
  int32_t Count = 0;
  TDynArrayHashed Caches;
  TSQLite3DB DB = nullptr;

  TSQLStatementCached() = default;
  TSQLStatementCached(const TSQLStatementCached&) = delete;
  TSQLStatementCached& operator=(const TSQLStatementCached&) = delete;

  void Init(TSQLite3DB aDB);
  // The request cached for exactly that text: prepared on first use, its bindings cleared and reset
  // on reuse. The reference is valid until the next Prepare or release. A text that fails to
  // prepare raises and is not kept.
  TSQLRequest& Prepare(const RawUTF8& GenericSQL);
  // The request cached for exactly that text as it is (not reset), or null.
  TSQLRequest* Find(const RawUTF8& GenericSQL);
  // Closes every cached statement and empties the cache.
  void ReleaseAllDBStatements();
};

// ---- blobs -------------------------------------------------------------------------------------

// Incremental access to one blob cell. Writes never grow the blob.
class TSQLBlobStream : public TStream {
 public:
  TSQLBlobStream(TSQLite3DB aDB, const RawUTF8& DBName, const RawUTF8& TableName, const RawUTF8& ColumnName,
                 int64_t RowID, bool ReadWrite);
  ~TSQLBlobStream() override;
  TSQLBlobStream(const TSQLBlobStream&) = delete;
  TSQLBlobStream& operator=(const TSQLBlobStream&) = delete;

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  // The position is limited to the blob's size.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return fSize; }
  TSQLite3Blob Handle() const { return fBlob; }

 private:
  TSQLite3Blob fBlob = nullptr;
  TSQLite3DB fDB = nullptr;
  int32_t fSize = 0;
  int32_t fPosition = 0;
  bool fWritable = false;
};

// ---- user SQL functions ------------------------------------------------------------------------

class TSQLDataBaseSQLFunction : public plat::TObject {
 public:
  // aFunctionParametersCount -1 takes any number of arguments. An empty name takes the class name
  // without its first character.
  TSQLDataBaseSQLFunction(TSQLFunctionFunc aFunction, int32_t aFunctionParametersCount,
                          const RawUTF8& aFunctionName = RawUTF8());
  ~TSQLDataBaseSQLFunction() override;
  TSQLDataBaseSQLFunction(const TSQLDataBaseSQLFunction&) = delete;
  TSQLDataBaseSQLFunction& operator=(const TSQLDataBaseSQLFunction&) = delete;

  // Registers the function on a connection, with the object as user data; a failure is logged
  // ("register SQL function failed: " and the name) and its code returned.
  virtual int CreateFunction(TSQLite3DB DB);

  TSQLFunctionFunc InternalFunction() const { return fInternalFunction; }
  const RawUTF8& FunctionName() const;
  int32_t FunctionParametersCount() const { return fFunctionParametersCount; }

 protected:
  TSQLFunctionFunc fInternalFunction;
  mutable RawUTF8 fSQLName;
  int32_t fFunctionParametersCount;
};
QM_DECLARE_TYPEINFO(TSQLDataBaseSQLFunction);

// A two-argument function: 1 when the blob of a saved dynamic array (first argument) contains the
// element whose saved image is the second argument, compared by aCompare; 0 when not or when either
// blob is absent; the SQL error "Invalid BLOB content" for an array image that cannot be read.
class TSQLDataBaseSQLFunctionDynArray : public TSQLDataBaseSQLFunction {
 public:
  TSQLDataBaseSQLFunctionDynArray(const plat::TTypeInfo* aTypeInfo, TDynArraySortCompare aCompare,
                                  const RawUTF8& aFunctionName = RawUTF8());
  ~TSQLDataBaseSQLFunctionDynArray() override;

  TDynArray& DummyDynArray() { return fDummyDynArray; }

 protected:
  TDynArray fDummyDynArray;
  std::unique_ptr<plat::TTypedValue> fDummyDynArrayValue;

 private:
  static void InternalFunc(sqlite3_context* Context, int argc, sqlite3_value** argv);
};
QM_DECLARE_TYPEINFO(TSQLDataBaseSQLFunctionDynArray);

// ---- the database object -----------------------------------------------------------------------

enum TSQLSynchronousMode : uint8_t { smOff, smNormal, smFull };
QM_DECLARE_TYPEINFO(TSQLSynchronousMode);
enum TSQLDataBaseTransactionBehaviour : uint8_t { tbDeferred, tbImmediate, tbExclusive };

// The busy time-out every connection starts with, in milliseconds.
inline constexpr int32_t SQLite3DefaultBusyTimeout = 5000;

class TSQLDatabase : public plat::TObject {
 public:
  // Opens the file (":memory:" for an in-memory database); a non-empty password turns on page
  // encryption of a file. A failed open raises ESQLite3Exception with the engine's code.
  explicit TSQLDatabase(const std::string& aFileName, const RawUTF8& aPassword = RawUTF8());
  // Rolls back a transaction begun here, then closes.
  ~TSQLDatabase() override;
  TSQLDatabase(const TSQLDatabase&) = delete;
  TSQLDatabase& operator=(const TSQLDatabase&) = delete;

  // Opens the connection: encryption registry, busy time-out, collations and SQL functions.
  // Returns 0 or the engine's error code (the connection then stays closed).
  int DBOpen();
  // Closes the connection (statements still open keep it alive until they are finalised).
  void DBClose();

  // Statements, each under the lock; engine errors raise ESQLite3Exception.
  void Execute(const RawUTF8& aSQL);
  void Execute(const RawUTF8& aSQL, int64_t& ID);
  void Execute(const RawUTF8& aSQL, RawUTF8& ID);
  int Execute(const RawUTF8& aSQL, TInt64DynArray& ID);
  int Execute(const RawUTF8& aSQL, TRawUTF8DynArray& Values);
  // Every statement of the text; always empties the JSON cache.
  void ExecuteAll(const RawUTF8& aSQL);
  bool ExecuteNoException(const RawUTF8& aSQL);
  // 0 / '' on any exception.
  void ExecuteNoException(const RawUTF8& aSQL, int64_t& ID);
  void ExecuteNoException(const RawUTF8& aSQL, RawUTF8& ID);
  // The rows as JSON through the result cache (row count through aResultCount); '' on an engine
  // error.
  RawUTF8 ExecuteJSON(const RawUTF8& aSQL, bool Expand = false, int32_t* aResultCount = nullptr);

  // Enters the lock; a statement that is not read-only empties the JSON cache.
  void Lock(const RawUTF8& aSQL);
  void UnLock();
  // Enters the lock and looks a read-only statement up in the cache: found, aResult is the cached
  // answer (and aResultCount its row count) and the lock is left at once; not found, aResult is ''
  // and the lock stays held until UnLockJSON. Another statement empties the cache and keeps the
  // lock. Answers are kept per layout.
  void LockJSON(const RawUTF8& aSQL, int32_t* aResultCount, RawUTF8& aResult, bool aExpand = false);
  // Stores the answer under the text of the last unsuccessful search, then leaves the lock.
  void UnLockJSON(const RawUTF8& aJSONResult, int32_t aResultCount);
  // Advances the internal-state counter and empties the cache.
  void CacheFlush();

  // Transactions begun by this object.
  void TransactionBegin(TSQLDataBaseTransactionBehaviour aBehavior = tbDeferred);
  void Commit();
  void RollBack();

  int64_t LastInsertRowID();
  int32_t LastChangeCount();
  void GetTableNames(TRawUTF8DynArray& Names);
  void GetFieldNames(TRawUTF8DynArray& Names, const RawUTF8& TableName);

  // Registers a function on this and every later connection; a function of the same name (ASCII
  // case ignored) and argument count already registered makes this call free aFunction.
  void RegisterSQLFunction(std::unique_ptr<TSQLDataBaseSQLFunction> aFunction);
  void RegisterSQLFunction(TSQLFunctionFunc aFunction, int32_t aFunctionParametersCount,
                           const RawUTF8& aFunctionName);
  void RegisterSQLFunction(const plat::TTypeInfo* aDynArrayTypeInfo, TDynArraySortCompare aCompare,
                           const RawUTF8& aFunctionName);

  // Incremental access to a blob cell; a negative RowID means LastInsertRowID.
  std::unique_ptr<TSQLBlobStream> Blob(const RawUTF8& DBName, const RawUTF8& TableName,
                                       const RawUTF8& ColumnName, int64_t RowID = -1, bool ReadWrite = false);
  // Copies the live database into BackupFileName (replaced whole, encrypted like this file) after
  // rolling back this object's transaction and vacuuming; true when the copy succeeded.
  bool Backup(const std::string& BackupFileName);
  // The copy alone, of the database as committed (the engine's backup, from one read transaction, so
  // never of a file that another connection is changing), into a new file beside aFileName that then
  // replaces it whole. Another connection's lock is waited for at most aWaitMs (the engine's busy
  // wait of this connection meanwhile, restored afterwards). The engine's result: SQLITE_OK, or
  // SQLITE_BUSY / SQLITE_LOCKED when the file stayed locked, or another code; aError (when given)
  // says why in words.
  int CopyTo(const std::string& aFileName, int32_t aWaitMs, std::string* aError = nullptr);

  // Properties.
  TSQLite3DB DB() const { return fDB; }
  // Which opening of a connection DB() is: every open in the process takes a number of its own, so
  // a connection opened again (at the same address, maybe) never has the number of the one before;
  // 0 while none is open. A caller that found something true of one connection's file keeps it
  // until the number changes.
  uint64_t OpenSerial() const { return fOpenSerial.load(std::memory_order_acquire); }
  const std::string& FileName() const { return fFileName; }
  bool UseCache() const { return fCache != nullptr; }
  void SetUseCache(bool Value);
  TKorCache* Cache() const { return fCache.get(); }
  std::atomic<uint32_t>* InternalState() const { return fInternalState; }
  void SetInternalState(std::atomic<uint32_t>* Value) { fInternalState = Value; }
  bool TransactionActive() const { return fTransactionActive; }
  int32_t BusyTimeout() const { return fBusyTimeout; }
  void SetBusyTimeout(int32_t aMilliseconds);
  bool WALMode();
  void SetWALMode(bool Value);
  TSQLSynchronousMode Synchronous();
  void SetSynchronous(TSQLSynchronousMode Value);
  uint32_t user_version();
  void Setuser_version(uint32_t Value);
  bool Encrypted() const { return !fCypherBlock.empty(); }
  TKorLog* Log() const { return fLog; }

 private:
  bool LogEnabled(TKorLogInfo Level) const;
  void LogSQL(const RawUTF8& aSQL);
  void RegisterBuiltIns();

  TSQLite3DB fDB = nullptr;
  std::atomic<uint64_t> fOpenSerial{0};
  std::string fFileName;
  RawByteString fCypherBlock;
  bool fTransactionActive = false;
  std::recursive_mutex fLock;
  std::unique_ptr<TKorCache> fCache;
  std::atomic<uint32_t>* fInternalState = nullptr;
  int32_t fBusyTimeout = SQLite3DefaultBusyTimeout;
  TKorLog* fLog = nullptr;
  std::vector<std::unique_ptr<TSQLDataBaseSQLFunction>> fSQLFunctions;
};
QM_DECLARE_TYPEINFO(TSQLDatabase);

// The log family the SQLite layer writes through: TKorLog's until a log class is set.
TKorLogFamily* SQLite3LogFamily();
void SetSQLite3LogClass(const plat::TClassInfo* aLogClass);

}  // namespace kor
