#pragma once
// SQLite3: TSQLRestServerDB, the object-relational server whose tables live in one SQLite file. It
// turns each add, retrieve, update, delete and list into a statement on its TSQLDatabase: INSERT
// and UPDATE texts come from the JSON object decoder, which checks every name against the record
// class, and every value reaches the engine as a bound parameter of a cached prepared statement.
// It creates missing tables and columns from the model, runs transactions, and makes file backups
// through the engine's backup API, so the live connection stays open while the copy is taken.
//
// Threads: every statement runs inside the database object's recursive lock, so one server may be
// called from many threads; the update events are called outside it (before the statement for
// deletes). Lock order: the write lock of TSQLRest, then the database lock.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/orm/SQLite3/KorSQLite3.h"
#include "lib/orm/SQLite3/SQLite3CommonsServer.h"

namespace kor {

class TSQLVirtualTableModuleSQLite3;
class TSQLVirtualTableModuleServerDB;

class TSQLRestServerDB : public TSQLRestServer {
 public:
  // Serves the tables of aModel from aDB (not owned): its JSON cache is switched on, and its
  // cache flushes advance this server's InternalState when it had no counter of its own.
  TSQLRestServerDB(TSQLModel* aModel, TSQLDatabase* aDB, bool aHandleUserAuthentication = false);
  // Opens (and owns) the database file; a password turns on page encryption.
  TSQLRestServerDB(TSQLModel* aModel, const std::string& aDBFileName, bool aHandleUserAuthentication = false,
                   const RawUTF8& aPassword = RawUTF8());
  // Releases the cached statements, then closes an owned database.
  ~TSQLRestServerDB() override;

  TSQLDatabase* DB() const { return fDB; }

  // Creates the tables of the model that the file lacks and adds missing columns, in one
  // transaction (a non-zero user_version is stored with it); a second call on the same file runs
  // nothing. Raises EBusinessLayerException "CreateMissingTables: Transaction" inside an open
  // transaction; any failure rolls back and passes.
  void CreateMissingTables(uint32_t user_version = 0);
  // Registers the SQL functions of the model's R-tree tables and the modules of its virtual tables
  // on the connection (again after a backup or restore reopened it).
  virtual void InitializeEngine();

  // Runs a statement with its inlined values bound; with an output, column 0 of the first row
  // (False when there is none). Engine errors are logged and give False.
  bool ExecuteStatement(const RawUTF8& aSQL, int64_t* LastIntID = nullptr, RawUTF8* LastValue = nullptr);
  bool ExecuteStatementFmt(const RawUTF8& SQLFormat, std::span<const TVarRec> Args);

  // The engine error that the calling thread's last statement on this server met (the message of
  // the logged exception), empty when it ran clean. Each statement clears it as it starts, so a
  // caller can tell an engine failure from a False, 0 or empty answer that means "nothing there".
  RawUTF8 LastEngineError() const;
  void ClearLastEngineError() const;

  // ---- engine ----------------------------------------------------------------------------------
  RawUTF8 EngineListJSON(const RawUTF8& SQL, bool ForceAJAX, int32_t* ResultCount = nullptr) override;
  int32_t EngineAdd(TSQLRecordClass Table, const RawUTF8& SentData) override;
  bool EngineUpdate(TSQLRecordClass Table, int32_t ID, const RawUTF8& SentData) override;
  bool EngineDelete(TSQLRecordClass Table, int32_t ID) override;
  bool EngineDeleteWhere(TSQLRecordClass Table, const RawUTF8& SQLWhere, const std::vector<int32_t>& IDs) override;
  bool EngineRetrieveBlob(TSQLRecordClass Table, int32_t aID, const TSQLPropInfo* BlobField,
                          TSQLRawBlob& BlobData) override;
  bool EngineUpdateBlob(TSQLRecordClass Table, int32_t aID, const TSQLPropInfo* BlobField,
                        const TSQLRawBlob& BlobData) override;
  // Both values must be inline values (a quoted text or a number), else False.
  bool EngineUpdateField(TSQLRecordClass Table, const RawUTF8& SetFieldName, const RawUTF8& SetValue,
                         const RawUTF8& WhereFieldName, const RawUTF8& WhereValue) override;
  RawUTF8 EngineRetrieve(int32_t TableModelIndex, int32_t ID) override;
  bool EngineExecuteAll(const RawUTF8& aSQL) override;
  // One read-only SELECT whose every table is a model table of the main database that Rights
  // may read, checked by SQLite's authorizer while the statement is prepared.
  bool SQLReadAllowed(const RawUTF8& SQL, const TSQLAccessRights& Rights) override;

  // ---- transactions and caches -----------------------------------------------------------------
  bool TransactionBegin(TSQLRecordClass aTable, uint32_t SessionID = CONST_AUTHENTICATION_NOT_USED) override;
  void Commit(uint32_t SessionID = CONST_AUTHENTICATION_NOT_USED) override;
  void RollBack(uint32_t SessionID = CONST_AUTHENTICATION_NOT_USED) override;
  // A change of layout empties the database's JSON cache.
  void SetNoAJAXJSON(bool Value) override;
  void FlushInternalDBCache() override;

  // ---- backups ---------------------------------------------------------------------------------
  // A consistent copy of the live database (encrypted pages stay encrypted) into Dest, taken with
  // the engine's backup API into a temporary file; writers on other connections cannot tear it.
  bool Backup(TStream& Dest);
  // The same, gzip-compressed into a new file.
  bool BackupGZ(const std::string& DestFileName, int CompressionLevel = 2);
  // Replaces the database with a whole SQLite file image. The old file, with its -journal and
  // -wal files, is kept as ".bak" until the new one is in place and opens; stale journal files
  // never roll into the restored content. False (logged) when anything failed; the old content is
  // then back in place.
  bool Restore(const RawByteString& ContentToRestore);

  // ---- virtual tables --------------------------------------------------------------------------
  // The module registered for each table of the model (null for the others).
  const std::vector<TSQLVirtualTableModuleServerDB*>& RegisteredVirtualTableModules() const {
    return fRegisteredVirtualTableModule;
  }
  // Called by a module that its connection frees.
  void ForgetVirtualTableModule(const TSQLVirtualTableModuleSQLite3* aModule);

 protected:
  // The request of a statement: inlined values become bound parameters of a cached statement;
  // without any, the uncached fStaticStatement. Call under the database lock.
  TSQLRequest* PrepareInlinedStatement(const RawUTF8& SQL, bool& Cached);
  // The cached request of GenericSQL with the values bound; raises when their count is not its
  // parameter count. Call under the database lock.
  TSQLRequest& PrepareBound(const RawUTF8& GenericSQL, const TSQLInlinedTypes& Types,
                            const std::vector<RawUTF8>& Values, int32_t Count);
  // Finishes use of a request that PrepareInlinedStatement gave.
  void ReleaseStatement(TSQLRequest* Request, bool Cached);
  bool ReopenDatabase();
  bool RestoreLocked(const RawByteString& ContentToRestore);
  bool OwnsTransaction(uint32_t SessionID) const;
  // An INSERT whose values are read already: the text with "?" for them, and the decoded object
  // that gives the inlined text for the error log.
  struct TBoundStatement {
    TJSONObjectDecoder Decoder;
    const RawUTF8* TableName = nullptr;
    RawUTF8 GenericSQL;
    TSQLInlinedTypes Types{};
    std::vector<RawUTF8> Values;
    int32_t Count = 0;
    RawUTF8 InlinedSQL() const;
  };
  // ExecuteStatement, also giving the new row ID of an INSERT read under the same lock.
  bool ExecuteLocked(const RawUTF8& aSQL, int64_t* LastIntID, RawUTF8* LastValue, int64_t* InsertedID);
  // The same, with the values of aBound (when given) bound to its cached statement instead of
  // aSQL's inlined ones.
  bool ExecuteLocked(const RawUTF8& aSQL, const TBoundStatement* aBound, int64_t* LastIntID, RawUTF8* LastValue,
                     int64_t* InsertedID);

  // Takes aOwnedDB (when given) before anything can fail, so that it is closed on every path.
  TSQLRestServerDB(TSQLModel* aModel, TSQLDatabase* aDB, std::unique_ptr<TSQLDatabase> aOwnedDB,
                   bool aHandleUserAuthentication);

  std::unique_ptr<TSQLDatabase> fOwnedDB;
  TSQLDatabase* fDB = nullptr;
  TSQLStatementCached fStatementCache;
  TSQLRequest fStaticStatement;
  std::vector<TSQLVirtualTableModuleServerDB*> fRegisteredVirtualTableModule;
};
QM_DECLARE_TYPEINFO(TSQLRestServerDB);

}  // namespace kor
