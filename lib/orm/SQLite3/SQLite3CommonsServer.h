#pragma once
// SQLite3Commons, the server core: TSQLRestServer sends every read and write of a table either to
// the table's static engine (an in-memory table, or the engine behind a virtual table) or to its
// own Engine* operations, which a concrete server implements (TSQLRestServerDB over SQLite). It
// runs the object methods (Add, Retrieve, Update, Delete, BLOBs) with the record cache and the
// change checks, keeps references coherent after deletes, creates indexes and turns statements
// with inlined values into generic SQL and bound values (ExtractInlineParameters).
//
// Threads: the object methods take no lock of their own; the engines lock what they use, so one
// server may be called from many threads. InternalState is atomic. A thread that serves requests
// announces itself with BeginCurrentThread/EndCurrentThread.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/orm/SQLite3/SQLite3CommonsRest.h"

namespace kor {

class TSQLRestServer;

// Base of the per-table engines a server can delegate to (in-memory and virtual tables). An
// engine is itself a server over one table, owned by its server or by a virtual table.
class TSQLRestServerStatic;

// Called after a row was added, updated or deleted (the in-memory engines call their owner's).
using TNotifySQLEvent = std::function<bool(TSQLRestServer* Sender, TSQLEvent Event, TSQLRecordClass aTable,
                                           int32_t aID)>;

// Makes a static engine for a table: (class, owner server, file name, binary file).
using TSQLRestServerStaticFactory = std::function<std::unique_ptr<TSQLRestServerStatic>(
    TSQLRecordClass aClass, TSQLRestServer* aServer, const std::string& aFileName, bool aBinaryFile)>;

// The field kinds and values of the inlined parameters of one statement.
inline constexpr int32_t MaxInlinedParams = 65;
using TSQLInlinedTypes = std::array<TSQLFieldType, MaxInlinedParams>;

class TSQLRestServer : public TSQLRest {
 public:
  // Authentication needs the user and group tables, which come with sessions: until then
  // HandleAuthentication stays False.
  TSQLRestServer(TSQLModel* aModel, bool aHandleUserAuthentication = false);
  // Frees the static engines (in table order), then the base.
  ~TSQLRestServer() override;

  using TSQLRest::Add;
  using TSQLRest::Delete;
  using TSQLRest::Retrieve;
  using TSQLRest::Update;
  using TSQLRest::UnLock;
  using TSQLRest::RetrieveBlob;
  using TSQLRest::UpdateBlob;

  // ---- static engines -----------------------------------------------------------------------------
  // The engine of aClass: an existing one only gets the new file name; otherwise aFactory makes
  // one, which the server then owns. Null for a class outside the model or without a factory.
  TSQLRestServerStatic* StaticDataCreate(TSQLRecordClass aClass, const std::string& aFileName,
                                         bool aBinaryFile = false, const TSQLRestServerStaticFactory& aFactory = {});
  TSQLRestServerStatic* GetStaticDataServer(TSQLRecordClass aClass) const;
  // The virtual table's engine, for a table of kind rCustomForcedID or rCustomAutoID.
  TSQLRestServerStatic* GetVirtualTable(TSQLRecordClass aClass) const;
  // Registers the engine behind a virtual table (not owned); null removes it.
  void SetStaticVirtualTable(int32_t aTableIndex, TSQLRestServerStatic* aEngine);
  bool StaticVirtualTableDirect() const { return fVirtualTableDirect; }
  void SetStaticVirtualTableDirect(bool Value) { fVirtualTableDirect = Value; }
  bool HandleAuthentication() const { return fHandleAuthentication; }
  bool NoAJAXJSON() const { return fNoAJAXJSON.load(); }
  // Stores the value and passes it to every static engine.
  virtual void SetNoAJAXJSON(bool Value);

  // ---- engine slots of the server -----------------------------------------------------------------
  // The row as a JSON object; '' when absent.
  virtual RawUTF8 EngineRetrieve(int32_t TableModelIndex, int32_t ID) = 0;
  // Every statement of the text.
  virtual bool EngineExecuteAll(const RawUTF8& aSQL) = 0;
  // Resets every sftID field that pointed at the deleted row, and every sftRecord field that
  // referenced it, to 0; the result of the last update (True when none was needed).
  virtual bool AfterDeleteForceCoherency(TSQLRecordClass Table, int32_t aID);
  virtual void FlushInternalDBCache() {}
  // The calling thread serves requests: remembered (per thread) and told to the virtual tables.
  virtual void BeginCurrentThread(plat::TObject* Sender);
  virtual void EndCurrentThread(plat::TObject* Sender);
  // The thread given to BeginCurrentThread on the calling thread; null when none.
  static plat::TObject* CurrentThread();
  virtual bool CreateSQLMultiIndex(TSQLRecordClass Table, const std::vector<RawUTF8>& FieldNames, bool Unique,
                                   const RawUTF8& IndexName = RawUTF8());
  bool CreateSQLIndex(TSQLRecordClass Table, const RawUTF8& FieldName, bool Unique,
                      const RawUTF8& IndexName = RawUTF8());
  // One single-field index per name; False when any failed.
  bool CreateSQLIndex(TSQLRecordClass Table, const std::vector<RawUTF8>& FieldNames, bool Unique);

  // ---- object methods -------------------------------------------------------------------------------
  bool Retrieve(int32_t aID, TSQLRecord* Value, bool ForUpdate = false) override;
  std::unique_ptr<TSQLTableJSON> ExecuteList(const TClasses& Tables, const RawUTF8& SQL) override;
  std::unique_ptr<TSQLTableJSON> ListAsTable(TSQLRecordClass aClass, const RawUTF8& SQL) override;
  bool UnLock(TSQLRecordClass Table, int32_t aID) override;
  void Commit(uint32_t SessionID = CONST_AUTHENTICATION_NOT_USED) override;
  int32_t Add(TSQLRecord* Value, bool SendData, bool ForceID = false) override;
  bool Update(TSQLRecord* Value) override;
  bool Delete(TSQLRecordClass Table, int32_t aID) override;
  bool Delete(TSQLRecordClass Table, const RawUTF8& SQLWhere) override;
  bool RetrieveBlob(TSQLRecordClass Table, int32_t aID, const RawUTF8& BlobFieldName, TSQLRawBlob& BlobData) override;
  bool UpdateBlob(TSQLRecordClass Table, int32_t aID, const RawUTF8& BlobFieldName,
                  const TSQLRawBlob& BlobData) override;
  bool IsCacheWorthy(int32_t aTableIndex) override;

  // {"result":value} for one value, {"result":[v1,v2,...]} for several, '' for none.
  static RawUTF8 JSONEncodeResult(std::span<const TVarRec> OutValues);

  // Replaces each ":(value):" of SQL by "?" into GenericSQL and reads its kind and value; a value
  // that does not read gives (SQL unchanged, 0). Raises EParsingException "Too many :(): params"
  // beyond 65 values. Returns the count.
  static int32_t ExtractInlineParameters(const RawUTF8& SQL, TSQLInlinedTypes& Types, std::vector<RawUTF8>& Values,
                                         RawUTF8& GenericSQL);

  // Raised by the change counter that clients compare to know whether cached results are stale.
  std::atomic<uint32_t> InternalState{0};
  // Told of every row that a static engine adds, updates or deletes, and by the SQLite server.
  TNotifySQLEvent OnUpdateEvent;

 protected:
  // The static engine of a table: its own, else (when direct access is on) its virtual table's.
  TSQLRestServer* GetStaticEngine(int32_t aTableIndex) const;
  TSQLRestServer* GetStaticEngine(TSQLRecordClass aClass) const;
  // The engine that serves a table: the static one or this server.
  TSQLRestServer* EngineOf(int32_t aTableIndex);
  // Writes the files of the in-memory engines behind virtual tables (unless they ask not to be
  // written on commit); raises the first failure after trying every engine.
  void UpdateVirtualTableFiles();

  bool fVirtualTableDirect = true;
  std::atomic<bool> fNoAJAXJSON{false};
  bool fHandleAuthentication = false;
  int32_t fAuthUserIndex = -1;
  int32_t fAuthGroupIndex = -1;
  std::vector<std::unique_ptr<TSQLRestServerStatic>> fStaticData;
  std::vector<TSQLRestServerStatic*> fStaticVirtualTable;
};
QM_DECLARE_TYPEINFO(TSQLRestServer);

// Threads: the rows of an engine are guarded by its own storage lock (LockStorage/UnlockStorage,
// re-entrant for the thread that holds it), taken inside the owner's write lock and outside the
// database lock.
class TSQLRestServerStatic : public TSQLRestServer {
 public:
  // An engine over one table of Owner's model (its model and NoAJAXJSON are taken). Raises
  // EBusinessLayerException "%s.Create expect a class" for a null class.
  TSQLRestServerStatic(TSQLRecordClass aClass, TSQLRestServer* aOwner, const std::string& aFileName = std::string(),
                       bool aBinaryFile = false);
  TSQLRecordClass StoredClass() const { return fStoredClass; }
  const TSQLRecordProperties* StoredClassProps() const { return fStoredClassProps; }
  TSQLRestServer* Owner() const { return fOwner; }
  const std::string& FileName() const { return fFileName; }
  virtual void SetFileName(const std::string& Value) { fFileName = Value; }
  bool BinaryFile() const { return fBinaryFile; }
  // An in-memory engine: its table is not worth the record cache and takes no SQL index.
  virtual bool IsInMemory() const { return false; }
  // The rows differ from the file.
  bool Modified() const { return fModified.load(); }
  void SetModified(bool Value) { fModified.store(Value); }
  virtual bool ContentChanged() { return false; }

  // True when SQL is exactly the class's whole-table SELECT, which is then rewritten with "ID" as
  // the ID column; an engine may accept more.
  virtual bool PrepareSQLForStatic(RawUTF8& SQL);
  // The IDs of the rows whose field (or "ID"/"RowID") equals the value; False when none.
  bool SearchField(const RawUTF8& FieldName, int32_t FieldValue, std::vector<int32_t>& ResultID);
  virtual bool SearchField(const RawUTF8& FieldName, const RawUTF8& FieldValue, std::vector<int32_t>& ResultID) {
    ResultID.clear();
    return false;
  }
  // Asks the owner; True without one.
  bool CanModifyRecord(TSQLRecordClass aTable, int32_t aID, TSQLEvent Action, RawUTF8* ErrorMsg) override;
  bool EngineExecuteAll(const RawUTF8& aSQL) override { return false; }
  bool EngineUpdateField(TSQLRecordClass Table, const RawUTF8& SetFieldName, const RawUTF8& SetValue,
                         const RawUTF8& WhereFieldName, const RawUTF8& WhereValue) override {
    return false;
  }

  // The storage lock. WillModify flushes the engine's caches when the outermost lock of a change is
  // released (never while the rows are held, which would invert the order with the database lock).
  void LockStorage(bool WillModify);
  void UnlockStorage();

 protected:
  TSQLRecordClass fStoredClass;
  TSQLRestServer* fOwner;
  std::string fFileName;
  bool fBinaryFile;
  const TSQLRecordProperties* fStoredClassProps = nullptr;
  std::atomic<bool> fModified{false};
  // Field indexes declared unique.
  TSQLFieldBits fIsUnique = 0;
  std::recursive_mutex fStorageLock;
  // Under fStorageLock: the nesting depth, and whether a change asked for a cache flush.
  int32_t fStorageLockDepth = 0;
  bool fStorageFlushPending = false;
};

// Holds an engine's storage lock for a scope.
class TStorageLock {
 public:
  TStorageLock(TSQLRestServerStatic* aEngine, bool WillModify) : fEngine(aEngine) { fEngine->LockStorage(WillModify); }
  ~TStorageLock() { fEngine->UnlockStorage(); }
  TStorageLock(const TStorageLock&) = delete;
  TStorageLock& operator=(const TStorageLock&) = delete;

 private:
  TSQLRestServerStatic* fEngine;
};
QM_DECLARE_TYPEINFO(TSQLRestServerStatic);

}  // namespace kor
