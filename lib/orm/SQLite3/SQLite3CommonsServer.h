#pragma once
// SQLite3Commons, the server core: TSQLRestServer sends every read and write of a table either to
// the table's static engine (an in-memory table, or the engine behind a virtual table) or to its
// own Engine* operations, which a concrete server implements (TSQLRestServerDB over SQLite). It
// runs the object methods (Add, Retrieve, Update, Delete, BLOBs) with the record cache and the
// change checks, keeps references coherent after deletes, creates indexes and turns statements
// with inlined values into generic SQL and bound values (ExtractInlineParameters).
//
// URI turns one request (URI text, method word, body) into one of those operations under the
// caller's access rights or, with HandleAuthentication, those of a signed session; it also runs
// batches and the published methods (Stat, Auth, TimeStamp, CacheFlush, Batch and those of derived
// classes). The local transports (a socket served like a named pipe, an internal message window)
// end in URI.
//
// Threads: the object methods take no lock of their own; the engines lock what they use, so one
// server may be called from many threads. InternalState is atomic. A thread that serves requests
// announces itself with BeginCurrentThread/EndCurrentThread. URI takes the session lock for the
// signature check and the write lock (AcquireWrite) around every change; statistics are atomic.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "lib/orm/KorNameValue.h"
#include "lib/orm/KorRuntime.h"
#include "lib/orm/SQLite3/SQLite3CommonsAuth.h"
#include "lib/orm/SQLite3/SQLite3CommonsRest.h"
#include "lib/orm/SQLite3/SQLite3CommonsStats.h"

namespace plat {
struct TInterfaceInfo;
}

namespace kor {

class TSQLRestServer;
class TServiceFactoryServer;
enum TServiceInstanceImplementation : uint8_t;
class TSQLRestServerNamedPipe;

// The method word of a request: the text upper-cased and compared whole with "GET", "POST", "PUT",
// "DELETE", "BEGIN", "END", "ABORT", "LOCK", "UNLOCK", "STATE"; anything else (7 characters or
// more included) is mNone.
enum TSQLURIMethod : uint8_t { mNone, mGET, mPOST, mPUT, mDELETE, mBEGIN, mEND, mABORT, mLOCK, mUNLOCK, mSTATE };
TSQLURIMethod StringToMethod(std::string_view Method);

// The answer of URI: the HTTP status (Lo) and the state a client compares to its cache (Hi).
struct Int64Rec {
  uint32_t Lo = 0;
  uint32_t Hi = 0;
};

// Who sends a request. Session: 0 none, 1 authentication not used, else a session number.
struct TSQLRestServerSessionContext {
  uint32_t Session = 0;
  int32_t User = 0;
  int32_t Group = 0;
  int32_t ID = -1;  // the record ID of the URI, -1 when it had none
  TSQLURIMethod Method = mNone;
};

// What a published method receives.
struct TSQLRestServerCallBackParams {
  TSQLRestServerSessionContext Context;
  TSQLRecordClass Table = nullptr;
  int32_t TableIndex = -1;
  int32_t MethodIndex = -1;
  const char* Parameters = nullptr;  // the URI text after '?', null when none
  RawUTF8 URI;                       // after the root, without ID and query
  RawUTF8 SentData;
  RawUTF8 Resp;
  RawUTF8* Head = nullptr;
  RawUTF8* ErrorMsg = nullptr;
};

// A published method: the server, the request; returns the HTTP status. A server class lists its
// methods with its type information (QM_TYPEINFO_CLASS_WITH ... b.Method("Name", &Function)).
using TSQLRestServerCallBack = int32_t (*)(TSQLRestServer* Server, TSQLRestServerCallBackParams& aParams);

// The reason text of an HTTP status ("Invalid Request" for any status without one).
RawUTF8 StatusCodeToText(int32_t Code);

// The magic word that starts every pipe and window-message request.
inline constexpr uint32_t COPYDATA_MAGIC = 0xA5ABA5AB;
// The window message of a copy-data block: WParam the sender's window, LParam a TCopyDataStruct*.
inline constexpr uint32_t WM_COPYDATA = 0x004A;
struct TCopyDataStruct {
  uintptr_t dwData = 0;
  uint32_t cbData = 0;
  const void* lpData = nullptr;
};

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

class TSQLRestServer : public TSQLRest, public IKorMessageHandler {
 public:
  // HandleAuthentication is True when the model holds both TSQLAuthUser and TSQLAuthGroup; with
  // aHandleUserAuthentication the missing ones are added to the model first (user table first).
  TSQLRestServer(TSQLModel* aModel, bool aHandleUserAuthentication = false);
  // Logs the statistics, stops being the exported server, closes the pipe and the message window,
  // frees the static engines (in table order) and the sessions, then the base.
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
  // Registers an implementation class for interfaces (SQLite3CommonsServiceServer.cpp), creating
  // the service container on first use: the first factory, null for no class or no interface.
  // Raises EServiceException for an interface the class does not implement or cannot be served.
  virtual TServiceFactoryServer* ServiceRegister(const plat::TClassInfo* aImplementationClass,
                                                 std::span<const plat::TInterfaceInfo* const> aInterfaces,
                                                 TServiceInstanceImplementation aInstanceCreation);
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

  // ---- URI routing (SQLite3CommonsURI.cpp) ----------------------------------------------------------
  // One request: url (root, table or method, ID, field or method, parameters), the method word and
  // the body, under RestAccessRights (null: no right) unless a signed session brings its own.
  // Answers the status and the state; Resp and Head receive the body and header lines.
  virtual Int64Rec URI(const RawUTF8& url, const RawUTF8& method, const RawUTF8& SentData, RawUTF8& Resp,
                       RawUTF8& Head, const TSQLAccessRights* RestAccessRights);
  // The published methods of every server: statistics, login, server time, cache flush, batch.
  static int32_t Stat(TSQLRestServer* Server, TSQLRestServerCallBackParams& aParams);
  static int32_t Auth(TSQLRestServer* Server, TSQLRestServerCallBackParams& aParams);
  static int32_t TimeStamp(TSQLRestServer* Server, TSQLRestServerCallBackParams& aParams);
  static int32_t CacheFlush(TSQLRestServer* Server, TSQLRestServerCallBackParams& aParams);
  static int32_t Batch(TSQLRestServer* Server, TSQLRestServerCallBackParams& aParams);
  // The published method becomes callable without a session.
  void ServiceMethodByPassAuthentication(const RawUTF8& aMethodName);
  // The published methods of the class and its ancestors, and the index of a name (-1 when none).
  const TKorNameValue& PublishedMethods();
  int32_t PublishedMethodIndex(const RawUTF8& aName);
  // Runs a batch (the table form when Table is given, else the bare array); False (Resp unset)
  // for a malformed or refused command, commands run before it stay done.
  bool RunBatch(TSQLRestServer* aStatic, TSQLRecordClass aTable, const RawUTF8& Body, RawUTF8& Resp,
                RawUTF8& ErrorMsg, const TSQLAccessRights* Rights);
  // Interface-based services are reached here; a server without services handles nothing.
  // Answers False when the name is no service call (SQLite3CommonsServiceServer.cpp).
  virtual bool ExecuteServiceCall(TSQLRestServerCallBackParams& aParams, int32_t& Status);
  // Whether SQL sent by a caller without the SQL right may run: one read-only SELECT whose every
  // table is a model table the caller may read. The base server cannot parse SQL: False.
  virtual bool SQLReadAllowed(const RawUTF8& SQL, const TSQLAccessRights& Rights) {
    (void)SQL, (void)Rights;
    return false;
  }

  // ---- sessions (SQLite3CommonsURI.cpp) -------------------------------------------------------------
  // The login nonce of the current five-minute period (Previous: of the one before).
  RawUTF8 ServerNonce(bool Previous = false) const;
  // The next session number (never 0 once XORed with 77); call under the session lock.
  uint32_t NextSessionNumber();
  uint32_t SessionCounter() const { return fSessionCounter; }
  // Expires old sessions and finds Context.Session, filling User and Group; null when none. Call
  // under the session lock.
  TAuthSession* SessionAccess(TSQLRestServerSessionContext& Context);
  void SessionDelete(int32_t aIndex);
  int32_t SessionCount();
  std::recursive_mutex& SessionCriticalSection() { return fSessionCriticalSection; }

  // ---- statistics and transports (SQLite3CommonsPipe.cpp) ---------------------------------------
  TSQLRestServerStats& Stats() const { return *fStats; }
  // Serves the name over a local socket (see TSQLRestServerNamedPipe); False when a listener runs
  // or another server answers on that name.
  bool ExportServerNamedPipe(const RawUTF8& ServerApplicationName);
  bool CloseServerNamedPipe();
  TSQLRestServerNamedPipe* ExportedNamedPipe() const { return fExportServerNamedPipeThread.get(); }
  // A hidden internal window of that class name that answers WM_COPYDATA requests.
  bool ExportServerMessage(const RawUTF8& ServerWindowName);
  bool CloseServerMessage();
  HWND ServerWindow() const { return fServerWindow; }
  // The WM_COPYDATA handler: a request block answered to the sender's window.
  void AnswerToMessage(TKorMessage& Message);
  void Dispatch(TKorMessage& Message) override;
  // Makes this the one exported server of the process.
  bool ExportServer();
  static TSQLRestServer* ExportedServer();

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

  // Stops being the exported server, closes the pipe (waiting for its client threads) and the
  // message window. A derived server calls it first in its destructor, before what the requests
  // use is gone; calling it again does nothing.
  void ShutdownTransports();
  // Reporting of a failed request: counted, logged, and the JSON error object when no body exists.
  void ReportURIError(const RawUTF8& url, const RawUTF8& method, int32_t Status, RawUTF8& ErrorMsg, RawUTF8& Resp);
  bool ExecutePublishedMethod(TSQLRestServerCallBackParams& aParams, int32_t& Status);
  void InitPublishedMethods();

  std::unique_ptr<TSQLRestServerStats> fStats;
  bool fIsStaticEngine = false;
  bool fVirtualTableDirect = true;
  std::atomic<bool> fNoAJAXJSON{false};
  bool fHandleAuthentication = false;
  int32_t fAuthUserIndex = -1;
  int32_t fAuthGroupIndex = -1;
  std::vector<std::unique_ptr<TSQLRestServerStatic>> fStaticData;
  std::vector<TSQLRestServerStatic*> fStaticVirtualTable;
  // Guards fSessions and fSessionCounter.
  std::recursive_mutex fSessionCriticalSection;
  std::vector<std::unique_ptr<TAuthSession>> fSessions;
  uint32_t fSessionCounter = 0;
  std::unique_ptr<TSQLRestServerNamedPipe> fExportServerNamedPipeThread;
  HWND fServerWindow = 0;
  std::string fServerWindowName;
  // Name -> code (Tag); filled once, on first use, from the most derived class.
  TKorNameValue fPublishedMethods;
  std::vector<int32_t> fPublishedMethodsUnauthenticated;
  std::once_flag fPublishedMethodsOnce;
  std::mutex fPublishedMethodsLock;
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
  // A batch asks the engine to collect a run of commands of one method; True when it does, until
  // InternalBatchStop. The base engine does not.
  virtual bool InternalBatchStart(TSQLURIMethod Method) {
    (void)Method;
    return false;
  }
  virtual void InternalBatchStop() {}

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
