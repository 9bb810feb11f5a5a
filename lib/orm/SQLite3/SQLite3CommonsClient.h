#pragma once
// SQLite3Commons, the client side: TSQLRestClient turns the record operations of the access base
// (add, retrieve, update, delete, BLOBs, refresh, lists, R-tree matches) into engine calls and
// keeps the record cache informed; TSQLRestClientURI implements every engine call as one request
// in the server's URI protocol (URL, method word, header lines, body -> status, state, header
// lines, body), signs in and signs each URL of its session, locks, lists, refreshes and runs
// transactions remotely, calls published methods and sends batches of writes in one request.
// The transport is one operation (TransportRequest); SQLite3CommonsClientTransport.h has the
// local socket, the message window and the in-process call.
//
// Threads: a client object is used by one thread at a time (its session, signature state and open
// batch are plain fields). Several clients may talk to one server from several threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/orm/KorCrypto.h"
#include "lib/orm/SQLite3/SQLite3CommonsAuth.h"
#include "lib/orm/SQLite3/SQLite3CommonsRest.h"
#include "lib/orm/SQLite3/SQLite3CommonsServer.h"

namespace kor {

enum TOnTableUpdateState : uint8_t { tusPrepare, tusChanged, tusNoChange };
// Called around the refresh of a result table.
using TOnTableUpdate = std::function<void(TSQLTableJSON* aTable, TOnTableUpdateState State)>;
// Called after a successful Update.
using TOnRecordUpdate = std::function<void(TSQLRecord* Value)>;

class TSQLRestClient : public TSQLRest {
 public:
  explicit TSQLRestClient(TSQLModel* aModel) : TSQLRest(aModel) {}

  using TSQLRest::Add;
  using TSQLRest::Delete;
  using TSQLRest::Retrieve;
  using TSQLRest::RetrieveBlob;
  using TSQLRest::Update;
  using TSQLRest::UpdateBlob;

  bool ForceBlobTransfert() const { return fForceBlobTransfert; }
  void SetForceBlobTransfert(bool Value) { fForceBlobTransfert = Value; }
  TOnTableUpdate OnTableUpdate;
  TOnRecordUpdate OnRecordUpdate;

  // ---- operations of the client -------------------------------------------------------------------
  // The row of a table as the engine's JSON text, and the state number of the answer.
  virtual bool RemoteRetrieve(int32_t aTableIndex, int32_t aID, bool ForUpdate, uint32_t& InternalState,
                              RawUTF8& Resp) = 0;
  // A descendant may refuse an update before anything is sent.
  virtual bool ConfirmUpdate(TSQLRecord* Value) {
    (void)Value;
    return true;
  }
  // SELECT Select FROM the tables WHERE Where; null when nothing came back.
  virtual std::unique_ptr<TSQLTableJSON> List(const TClasses& Tables, const RawUTF8& SQLSelect = "ID",
                                              const RawUTF8& SQLWhere = RawUTF8()) = 0;
  virtual bool EngineExecute(const RawUTF8& SQL) = 0;

  // ---- record operations --------------------------------------------------------------------------
  // The new ID, or 0. The cache is told of an insertion with data; the BLOB fields follow when
  // ForceBlobTransfert is set.
  int32_t Add(TSQLRecord* Value, bool SendData, bool ForceID = false) override;
  // Without ForUpdate the cache answers first. ForUpdate locks the record in the model, released
  // again when the retrieval fails.
  bool Retrieve(int32_t aID, TSQLRecord* Value, bool ForUpdate = false) override;
  bool Update(TSQLRecord* Value) override;
  bool Delete(TSQLRecordClass Table, int32_t aID) override;
  bool RetrieveBlob(TSQLRecordClass Table, int32_t aID, const RawUTF8& BlobFieldName, TSQLRawBlob& BlobData) override;
  bool UpdateBlob(TSQLRecordClass Table, int32_t aID, const RawUTF8& BlobFieldName,
                  const TSQLRawBlob& BlobData) override;
  // Every BLOB field, one engine call each, in declared order; True for a class without BLOBs.
  bool RetrieveBlobFields(TSQLRecord* Value);
  bool UpdateBlobFields(TSQLRecord* Value);
  // Reads the row again; Refreshed becomes True when it changed (and is never set back to False).
  bool Refresh(int32_t aID, TSQLRecord* Value, bool& Refreshed);
  // The statement from a format: "%" takes the next argument, "?" (second form) the next bound one.
  bool EngineExecuteFmt(const RawUTF8& SQLFormat, std::span<const TVarRec> Args);
  bool EngineExecuteFmt(const RawUTF8& SQLFormat, std::span<const TVarRec> Args, std::span<const TVarRec> Bounds);
  std::unique_ptr<TSQLTableJSON> ListFmt(const TClasses& Tables, const RawUTF8& SQLSelect, const RawUTF8& SQLWhereFormat,
                                         std::span<const TVarRec> Args);
  std::unique_ptr<TSQLTableJSON> ListFmt(const TClasses& Tables, const RawUTF8& SQLSelect, const RawUTF8& SQLWhereFormat,
                                         std::span<const TVarRec> Args, std::span<const TVarRec> Bounds);
  // The IDs of the rows of DataTable whose BLOB field holds a box that overlaps the box of
  // BlobData (coordinates as the R-tree class reads them) and whose R-tree row lies inside it.
  // False (DataID untouched) when nothing matches or an argument is missing.
  bool RTreeMatch(TSQLRecordClass DataTable, const RawUTF8& DataTableBlobFieldName, TSQLRecordClass RTreeTable,
                  const TSQLRawBlob& DataTableBlobField, std::vector<int32_t>& DataID);

 protected:
  bool fForceBlobTransfert = false;
};
QM_DECLARE_TYPEINFO(TSQLRestClient);

// Asked for new credentials after a 403 answer; Retry counts from 1.
using TOnAuthentificationFailed = std::function<bool(int32_t Retry, std::u16string& aUserName, std::u16string& aPassword)>;
using TNotifyEvent = std::function<void(plat::TObject* Sender)>;

class TSQLRestClientURI : public TSQLRestClient {
 public:
  explicit TSQLRestClientURI(TSQLModel* aModel) : TSQLRestClient(aModel) {}
  // Frees an open batch unsent and the session user; sends nothing (see Shutdown).
  ~TSQLRestClientURI() override;
  // Ends the session, frees an open batch unsent and releases every record the model still holds
  // locked. A concrete client calls it from its destructor, while its transport still works.
  void Shutdown();

  using TSQLRestClient::UnLock;

  // ---- requests -----------------------------------------------------------------------------------
  // One request: asks the server's time stamp once, signs the URL while a session is open, sends it,
  // and after a 403 asks OnAuthentificationFailed for credentials and logs in again (at most
  // MaximumAuthentificationRetry + 2 sends). Head, when given, carries header lines both ways.
  Int64Rec URI(const RawUTF8& url, const RawUTF8& method, RawUTF8* Resp = nullptr, RawUTF8* Head = nullptr,
               const RawUTF8* SendData = nullptr);
  // Sends one request exactly as given; a transport that cannot reach its server answers 503.
  virtual Int64Rec TransportRequest(const RawUTF8& url, const RawUTF8& method, RawUTF8* Resp, RawUTF8* Head,
                                    const RawUTF8& SendData) = 0;

  // ---- session -------------------------------------------------------------------------------------
  // Forgets the session, then signs in (the password is plain unless HashedPassword). False when
  // refused; OnSetUser is raised in every case.
  bool SetUser(const RawUTF8& aUserName, const RawUTF8& aPassword, bool aHashedPassword = false);
  // Logs out (a signed request) and forgets the session number.
  void EndSession();
  TOnAuthentificationFailed OnAuthentificationFailed;
  TNotifyEvent OnSetUser;
  int32_t MaximumAuthentificationRetry() const { return fMaximumAuthentificationRetry; }
  void SetMaximumAuthentificationRetry(int32_t Value) { fMaximumAuthentificationRetry = Value < 0 ? 0 : Value; }
  TSQLAuthUser* SessionUser() const { return fSessionUser.get(); }
  uint32_t SessionID() const { return fSessionID; }
  const RawUTF8& SessionIDHexa8() const { return fSessionIDHexa8; }
  // The signed form of a URL (unchanged without a session); each call takes a new time stamp.
  RawUTF8 SignURI(const RawUTF8& url);

  // ---- published methods -------------------------------------------------------------------------
  // GET root[/Table[/ID]]/Method with the name/value pairs as URL parameters; the status.
  int32_t CallBackGet(const RawUTF8& aMethodName, std::span<const TVarRec> aNameValueParameters, RawUTF8& aResponse,
                      TSQLRecordClass aTable = nullptr, int32_t aID = 0, RawUTF8* aResponseHead = nullptr);
  // The "result" member of the answer of CallBackGet; empty unless 200.
  RawUTF8 CallBackGetResult(const RawUTF8& aMethodName, std::span<const TVarRec> aNameValueParameters,
                            TSQLRecordClass aTable = nullptr, int32_t aID = 0);
  int32_t CallBackPut(const RawUTF8& aMethodName, const RawUTF8& aSentData, RawUTF8& aResponse,
                      TSQLRecordClass aTable = nullptr, int32_t aID = 0, RawUTF8* aResponseHead = nullptr);
  // The state number of the server; 0xFFFFFFFF without a model.
  uint32_t ServerInternalState();
  bool ServerCacheFlush(TSQLRecordClass aTable = nullptr, int32_t aID = 0);
  // Refreshes each result table (TSQLTableJSON) and record (TSQLRecord) whose state differs from the
  // server's; Refreshed tells whether any changed.
  bool UpdateFromServer(std::span<plat::TObject* const> Data, bool& Refreshed, int32_t* CurrentRow = nullptr);

  // ---- lists and statements --------------------------------------------------------------------------
  std::unique_ptr<TSQLTableJSON> List(const TClasses& Tables, const RawUTF8& SQLSelect = "ID",
                                      const RawUTF8& SQLWhere = RawUTF8()) override;
  std::unique_ptr<TSQLTableJSON> ExecuteList(const TClasses& Tables, const RawUTF8& SQL) override;
  std::unique_ptr<TSQLTableJSON> ListAsTable(TSQLRecordClass aClass, const RawUTF8& SQL) override;
  bool EngineExecute(const RawUTF8& SQL) override;

  // ---- locks and transactions ----------------------------------------------------------------------
  bool UnLock(TSQLRecordClass Table, int32_t aID) override;
  // Opens the local transaction for session 1, then BEGIN on the server.
  bool TransactionBegin(TSQLRecordClass aTable, uint32_t SessionID = CONST_AUTHENTICATION_NOT_USED) override;
  void Commit(uint32_t SessionID = CONST_AUTHENTICATION_NOT_USED) override;
  void RollBack(uint32_t SessionID = CONST_AUTHENTICATION_NOT_USED) override;
  // At most Retries attempts (at least one, at most 50), 100 ms apart.
  bool TransactionBeginRetry(TSQLRecordClass aTable, int32_t Retries = 10);

  // ---- batches (SQLite3CommonsClientBatch.cpp) ------------------------------------------------------
  // A batch over one table (aTable) or over several (null); False while one is open.
  bool BatchStart(TSQLRecordClass aTable);
  // The command's index, or -1 when it does not fit the open batch (nothing written).
  int32_t BatchAdd(TSQLRecord* Value, bool SendData, bool ForceID = false);
  int32_t BatchUpdate(TSQLRecord* Value);
  // In a single-table batch only.
  int32_t BatchDelete(int32_t aID);
  int32_t BatchDelete(TSQLRecordClass Table, int32_t aID);
  int32_t BatchCount() const { return fBatchCount; }
  // Sends the batch and closes it; Results gets one entry per command. The status: the server's
  // when not 200, 400 for a malformed answer. The rows the batch told the cache about are
  // forgotten unless the server answered every command.
  int32_t BatchSend(std::vector<int32_t>& Results);
  // Closes the open batch unsent (the cache forgets the rows its commands told it about).
  void BatchAbort();

  // ---- engine ---------------------------------------------------------------------------------------
  RawUTF8 EngineListJSON(const RawUTF8& SQL, bool ForceAJAX, int32_t* ResultCount = nullptr) override;
  int32_t EngineAdd(TSQLRecordClass Table, const RawUTF8& SentData) override;
  bool EngineUpdate(TSQLRecordClass Table, int32_t ID, const RawUTF8& SentData) override;
  bool EngineDelete(TSQLRecordClass Table, int32_t ID) override;
  bool EngineDeleteWhere(TSQLRecordClass Table, const RawUTF8& SQLWhere, const std::vector<int32_t>& IDs) override;
  bool EngineRetrieveBlob(TSQLRecordClass Table, int32_t aID, const TSQLPropInfo* BlobField,
                          TSQLRawBlob& BlobData) override;
  bool EngineUpdateBlob(TSQLRecordClass Table, int32_t aID, const TSQLPropInfo* BlobField,
                        const TSQLRawBlob& BlobData) override;
  bool EngineUpdateField(TSQLRecordClass Table, const RawUTF8& SetFieldName, const RawUTF8& SetValue,
                         const RawUTF8& WhereFieldName, const RawUTF8& WhereValue) override;
  bool RemoteRetrieve(int32_t aTableIndex, int32_t aID, bool ForUpdate, uint32_t& InternalState,
                      RawUTF8& Resp) override;

  // The ID of a "Location:" header line ending in digits (0 when none).
  static int32_t LocationID(const RawUTF8& Head);

 protected:
  // Frees the open batch's writer and forgets the rows it told the cache about when Undo.
  void BatchClose(bool Undo);

  std::unique_ptr<TJSONSerializer> fBatch;
  TSQLRecordClass fBatchTable = nullptr;
  int32_t fBatchCount = 0;
  // A row the open batch told the cache about: its command, table index and ID, and whether the
  // command adds it (its answer is then the ID, else 200).
  struct TBatchCached {
    int32_t Command;
    int32_t TableIndex;
    int32_t ID;
    bool Add;
  };
  std::vector<TBatchCached> fBatchCached;
  int32_t fMaximumAuthentificationRetry = 0;
  std::unique_ptr<TSQLAuthUser> fSessionUser;
  uint32_t fSessionID = 0;
  RawUTF8 fSessionIDHexa8;
  // The key that signs the session's URLs.
  TSHA256Digest fSessionPrivateKey{};
  uint32_t fSessionLastTickCount = 0;
  uint32_t fSessionTickCountOffset = 0;
  // The last time stamp signed: each new one is above it, so no two requests share one.
  uint32_t fSessionLastTimeStamp = 0;
  // A re-authentication is running: its own 403 answers do not start another.
  bool fInReauthentication = false;
};
QM_DECLARE_TYPEINFO(TSQLRestClientURI);

}  // namespace kor
