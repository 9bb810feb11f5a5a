#pragma once
// SQLite3Commons, the access base: TSQLRest is the one interface through which records are added,
// read, updated, deleted and listed, whatever serves them (the server over SQLite, later a
// client). Descendants fill the Engine* operations and the record-level ones; the convenience
// queries (field values, ID lists, counts, main fields, full-text matches, BLOB streams, custom
// query operators) are built once here on top of them. It also owns the write lock, the
// session-owned transaction, the server time stamp and the optional record cache TSQLRestCache.
//
// Threads: the query operations take no lock of their own (the engines lock what they use).
// AcquireWrite/ReleaseWrite take the write lock, a recursive mutex that also guards the
// transaction owner; TransactionBegin/Commit/RollBack take it around their two fields. Each cache
// table has its own mutex. Lock order: the write lock, then the engines' locks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "lib/orm/KorCase.h"
#include "lib/orm/SQLite3/SQLite3CommonsFill.h"
#include "lib/orm/SQLite3/SQLite3CommonsModel.h"
#include "lib/orm/SQLite3/SQLite3CommonsTableJSON.h"

namespace plat {
class TStrings;
}

namespace kor {

class TSQLRestCache;
class TServiceContainer;

// How service calls travel: "Interface.Method" URIs with the arguments as a JSON array, or one URI
// per interface with a JSON-RPC object.
enum TServiceRoutingMode : uint8_t { rmREST, rmJSON_RPC };

// The operators of the custom queries (QueryIsTrue).
enum TSQLQueryOperator : uint8_t {
  qoNone, qoEqualTo, qoNotEqualTo, qoLessThan, qoLessThanOrEqualTo, qoGreaterThan,
  qoGreaterThanOrEqualTo, qoEqualToWithCase, qoNotEqualToWithCase, qoContains, qoBeginWith,
  qoSoundsLikeEnglish, qoSoundsLikeFrench, qoSoundsLikeSpanish
};
using TSQLQueryOperators = plat::TSet<TSQLQueryOperator>;

// A custom query: the signature of QueryIsTrue. Reference is a zero-terminated text, or for the
// sound-alike operators a prepared TSoundExSearch.
using TSQLQueryEvent = std::function<bool(TSQLRecordClass aTable, int32_t aID, TSQLFieldType FieldType,
                                          const char* Value, TSQLQueryOperator Operator, const void* Reference)>;

struct TSQLQueryCustom {
  const plat::TTypeInfo* EnumType = nullptr;
  int32_t EnumIndex = 0;
  TSQLQueryEvent Event;
  TSQLQueryOperators Operators;
};

// The session number that stands for "no authentication": the object methods own transactions
// under it.
inline constexpr uint32_t CONST_AUTHENTICATION_NOT_USED = 1;

class TSQLRest : public plat::TObject {
 public:
  explicit TSQLRest(TSQLModel* aModel);
  // Frees the model when this object owns it, the cache and the services.
  ~TSQLRest() override;
  TSQLRest(const TSQLRest&) = delete;
  TSQLRest& operator=(const TSQLRest&) = delete;

  TSQLModel* Model() const { return fModel; }
  // Created on first use.
  TSQLRestCache* Cache();
  // The cache when one was created; null otherwise (never creates one).
  TSQLRestCache* CacheIfAny() const { return fCacheRef.load(std::memory_order_acquire); }
  uint32_t AcquireWriteTimeOut() const { return fAcquireWriteTimeOut.load(); }
  void SetAcquireWriteTimeOut(uint32_t Value) { fAcquireWriteTimeOut.store(Value); }

  // ---- virtual operations -------------------------------------------------------------------------
  // The result of a SELECT on aClass's engine; null when nothing came back.
  virtual std::unique_ptr<TSQLTableJSON> ListAsTable(TSQLRecordClass aClass, const RawUTF8& SQL) = 0;
  // Whether a change may be made; ErrorMsg receives the reason of a refusal.
  virtual bool CanModifyRecord(TSQLRecordClass aTable, int32_t aID, TSQLEvent Action, RawUTF8* ErrorMsg) {
    (void)aTable, (void)aID, (void)Action, (void)ErrorMsg;
    return true;
  }
  // The local time plus the server offset, recomputed at most once per 512 ms bucket of the tick
  // count.
  virtual TTimeLog ServerTimeStamp();
  // The offset becomes Value minus the local time now; a zero offset counts as set.
  void SetServerTimeStamp(TTimeLog Value);
  bool ServerTimeStampSet() const { return fServerTimeStampOffsetSet.load(); }
  virtual bool IsCacheWorthy(int32_t aTableIndex) {
    (void)aTableIndex;
    return true;
  }
  // The engine: SQL to a JSON result ('' on failure); an object to a new ID (0 on failure)...
  virtual RawUTF8 EngineListJSON(const RawUTF8& SQL, bool ForceAJAX, int32_t* ResultCount = nullptr) = 0;
  virtual int32_t EngineAdd(TSQLRecordClass Table, const RawUTF8& SentData) = 0;
  virtual bool EngineUpdate(TSQLRecordClass Table, int32_t ID, const RawUTF8& SentData) = 0;
  virtual bool EngineDelete(TSQLRecordClass Table, int32_t ID) = 0;
  virtual bool EngineDeleteWhere(TSQLRecordClass Table, const RawUTF8& SQLWhere, const std::vector<int32_t>& IDs) = 0;
  virtual bool EngineRetrieveBlob(TSQLRecordClass Table, int32_t aID, const TSQLPropInfo* BlobField,
                                  TSQLRawBlob& BlobData) = 0;
  virtual bool EngineUpdateBlob(TSQLRecordClass Table, int32_t aID, const TSQLPropInfo* BlobField,
                                const TSQLRawBlob& BlobData) = 0;
  virtual bool EngineUpdateField(TSQLRecordClass Table, const RawUTF8& SetFieldName, const RawUTF8& SetValue,
                                 const RawUTF8& WhereFieldName, const RawUTF8& WhereValue) = 0;
  // Rows of the table; -1 for no class or no result.
  virtual int32_t TableRowCount(TSQLRecordClass Table);
  // FieldNames: comma-separated field names, empty for the simple fields with the ID.
  virtual std::unique_ptr<TSQLTableJSON> MultiFieldValues(TSQLRecordClass Table, const RawUTF8& FieldNames,
                                                          const RawUTF8& WhereClause = RawUTF8());
  // The first row matching the WHERE text fills Value.
  virtual bool Retrieve(const RawUTF8& SQLWhere, TSQLRecord* Value);
  virtual bool Retrieve(int32_t aID, TSQLRecord* Value, bool ForUpdate = false) = 0;
  // A new record of the referenced table loaded with the referenced row; null when none.
  virtual std::unique_ptr<TSQLRecord> Retrieve(TRecordReference Reference, bool ForUpdate = false);
  virtual std::unique_ptr<TSQLTableJSON> ExecuteList(const TClasses& Tables, const RawUTF8& SQL) = 0;
  virtual bool UnLock(TSQLRecordClass Table, int32_t aID) = 0;
  virtual int32_t Add(TSQLRecord* Value, bool SendData, bool ForceID = false) = 0;
  // The checks every update passes: a record with an ID that CanModifyRecord accepts.
  virtual bool Update(TSQLRecord* Value);
  // The check every delete passes.
  virtual bool Delete(TSQLRecordClass Table, int32_t ID);
  // The rows matching the WHERE text: their IDs collected, checked and forgotten by the cache,
  // then EngineDeleteWhere.
  virtual bool Delete(TSQLRecordClass Table, const RawUTF8& SQLWhere);
  virtual bool RetrieveBlob(TSQLRecordClass Table, int32_t aID, const RawUTF8& BlobFieldName,
                            TSQLRawBlob& BlobData) = 0;
  virtual bool UpdateBlob(TSQLRecordClass Table, int32_t aID, const RawUTF8& BlobFieldName,
                          const TSQLRawBlob& BlobData) = 0;
  // One transaction at a time, owned by a session: False while another is open. Session 0 records
  // nothing and answers True.
  virtual bool TransactionBegin(TSQLRecordClass aTable, uint32_t SessionID = CONST_AUTHENTICATION_NOT_USED);
  // Closes the transaction when SessionID owns it; another session's call changes nothing.
  virtual void Commit(uint32_t SessionID = CONST_AUTHENTICATION_NOT_USED);
  virtual void RollBack(uint32_t SessionID = CONST_AUTHENTICATION_NOT_USED);

  // ---- field values -------------------------------------------------------------------------------
  bool MultiFieldValue(TSQLRecordClass Table, const std::vector<RawUTF8>& FieldName,
                       std::vector<RawUTF8>& FieldValue, const RawUTF8& WhereClause);
  bool MultiFieldValue(TSQLRecordClass Table, const std::vector<RawUTF8>& FieldName,
                       std::vector<RawUTF8>& FieldValue, int32_t WhereID);
  RawUTF8 OneFieldValue(TSQLRecordClass Table, const RawUTF8& FieldName, const RawUTF8& WhereClause);
  RawUTF8 OneFieldValue(TSQLRecordClass Table, const RawUTF8& FieldName, int32_t WhereID);
  // The WHERE text from a format: "%" takes the next argument, "?" the next bound value.
  RawUTF8 OneFieldValue(TSQLRecordClass Table, const RawUTF8& FieldName, const RawUTF8& WhereClauseFmt,
                        std::span<const TVarRec> Args, std::span<const TVarRec> Bounds);
  // FieldName: one field, or several separated by ","; "*" for all.
  std::unique_ptr<TSQLTableJSON> SelectFields(TSQLRecordClass Table, const RawUTF8& FieldName,
                                              const RawUTF8& WhereClause);
  std::unique_ptr<TSQLTableJSON> SelectAll(TSQLRecordClass Table, const RawUTF8& WhereClause);
  // The column of one field; False unless exactly one field and at least one row came back.
  bool OneFieldValues(TSQLRecordClass Table, const RawUTF8& FieldName, const RawUTF8& WhereClause,
                      std::vector<RawUTF8>& Data);
  bool OneFieldValues(TSQLRecordClass Table, const RawUTF8& FieldName, const RawUTF8& WhereClause,
                      std::vector<int32_t>& Data);
  RawUTF8 OneFieldValues(TSQLRecordClass Table, const RawUTF8& FieldName, const RawUTF8& WhereClause,
                         const RawUTF8& Separator);
  // The field's texts with each row's ID as its object (an integer cast to a pointer); IDToIndex,
  // when given, becomes the index of its ID's row, -1 when absent.
  bool OneFieldValues(TSQLRecordClass Table, const RawUTF8& FieldName, const RawUTF8& WhereClause,
                      plat::TStrings* Strings, int32_t* IDToIndex = nullptr);
  std::unique_ptr<TSQLTableJSON> MultiFieldValues(TSQLRecordClass Table, const RawUTF8& FieldNames,
                                                  const RawUTF8& WhereClauseFmt, std::span<const TVarRec> Args,
                                                  std::span<const TVarRec> Bounds);

  // ---- records ------------------------------------------------------------------------------------
  bool Retrieve(const RawUTF8& WhereClauseFmt, std::span<const TVarRec> Args, std::span<const TVarRec> Bounds,
                TSQLRecord* Value);
  // A published record property holds the ID (or, during a joined fill, an instance).
  template <class C>
  bool Retrieve(const TSQLRecordSlot<C>& aPublishedRecord, TSQLRecord* aValue) {
    return Retrieve(aPublishedRecord.GetID(), aValue, false);
  }
  // A blank record of Table filled with one value per simple field; ForcedID, when not 0, is its
  // ID. 0 when anything fails.
  int32_t Add(TSQLRecordClass Table, std::span<const TVarRec> FieldValues, int32_t ForcedID = 0);
  bool Update(TSQLRecordClass Table, std::span<const TVarRec> FieldValues, int32_t ID);
  bool Delete(TSQLRecordClass Table, const RawUTF8& FormatSQLWhere, std::span<const TVarRec> BoundsSQLWhere);
  bool UnLock(const TSQLRecord* Rec);

  // ---- main field -------------------------------------------------------------------------------
  RawUTF8 MainFieldValue(TSQLRecordClass Table, int32_t ID, bool ReturnFirstIfNoUnique = false);
  int32_t MainFieldID(TSQLRecordClass Table, const RawUTF8& Value);
  bool MainFieldIDs(TSQLRecordClass Table, const std::vector<RawUTF8>& Values, std::vector<int32_t>& IDs);

  // ---- full text --------------------------------------------------------------------------------
  bool FTSMatch(TSQLRecordClass Table, const RawUTF8& WhereClause, std::vector<int32_t>& DocID);
  // Ordered by the database's rank of the match info with one weight per simple field (False
  // otherwise). Quotes in MatchClause are doubled inside the inlined text.
  bool FTSMatch(TSQLRecordClass Table, const RawUTF8& MatchClause, std::vector<int32_t>& DocID,
                std::span<const double> PerFieldWeight);

  // ---- BLOBs --------------------------------------------------------------------------------------
  // BlobStream is always created (the caller owns it); on success it holds the bytes, rewound.
  bool RetrieveBlob(TSQLRecordClass Table, int32_t aID, const RawUTF8& BlobFieldName,
                    std::unique_ptr<TStream>& BlobStream);
  // The whole stream from position 0; False when fewer bytes could be read.
  bool UpdateBlob(TSQLRecordClass Table, int32_t aID, const RawUTF8& BlobFieldName, TStream* BlobData);
  bool UpdateBlob(TSQLRecordClass Table, int32_t aID, const RawUTF8& BlobFieldName, const void* BlobData,
                  int64_t BlobSize);

  // ---- custom queries ---------------------------------------------------------------------------
  static bool QueryIsTrue(TSQLRecordClass aTable, int32_t aID, TSQLFieldType FieldType, const char* Value,
                          TSQLQueryOperator Operator, const void* Reference);
  // One custom query per value of an enumeration; nothing for no event or a type that is not one.
  void QueryAddCustom(const plat::TTypeInfo* aTypeInfo, TSQLQueryEvent aEvent, TSQLQueryOperators aOperators);
  const std::vector<TSQLQueryCustom>& QueryCustom() const { return fQueryCustom; }

  // ---- write lock ---------------------------------------------------------------------------------
  // Takes the write lock without blocking inside it: tries every millisecond until
  // AcquireWriteTimeOut has passed on the monotonic clock. True with the lock held when no
  // transaction is open or the caller's session (*Context) owns it.
  bool AcquireWrite(const uint32_t* Context);
  void ReleaseWrite();
  uint32_t TransactionActiveSession() const { return fTransactionActive.load(); }
  TSQLRecordClass TransactionTable() const { return fTransactionTable.load(); }

  // The IDs of the rows matching WhereClause, each accepted by CanModifyRecord and dropped from
  // the cache; False when there is none or one is refused.
  bool CollectDeleteIDs(TSQLRecordClass Table, const RawUTF8& WhereClause, std::vector<int32_t>& IDs);

  // Interface-based services (SQLite3CommonsService.h): null until a service is registered.
  TServiceContainer* Services() const { return fServices; }
  TServiceRoutingMode ServicesRouting() const { return fRouting; }
  void SetServicesRouting(TServiceRoutingMode Value) { fRouting = Value; }
  // Takes the container (Owner is the same object); the destructor frees it first.
  void SetServices(TServiceContainer* aServices, std::unique_ptr<plat::TObject> Owner) {
    fServicesOwner = std::move(Owner);
    fServices = aServices;
  }

 protected:
  TSQLModel* fModel;
  TServiceContainer* fServices = nullptr;
  std::unique_ptr<plat::TObject> fServicesOwner;
  TServiceRoutingMode fRouting = rmREST;
  std::unique_ptr<TSQLRestCache> fCache;
  // The same object, for readers on any thread.
  std::atomic<TSQLRestCache*> fCacheRef{nullptr};
  std::atomic<uint32_t> fTransactionActive{0};
  std::atomic<TSQLRecordClass> fTransactionTable{nullptr};
  // The write lock; also guards the two fields above.
  std::recursive_mutex fTransactionCriticalSession;
  std::atomic<uint32_t> fAcquireWriteTimeOut{2000};
  std::atomic<double> fServerTimeStampOffset{0};
  std::atomic<bool> fServerTimeStampOffsetSet{false};
  std::atomic<int64_t> fServerTimeStampCacheTix{-1};
  std::atomic<TTimeLog> fServerTimeStampCacheValue{0};
  std::vector<TSQLQueryCustom> fQueryCustom;

 private:
  std::mutex fCacheCreate;
};
QM_DECLARE_TYPEINFO(TSQLRest);

// ---- the record cache -------------------------------------------------------------------------------

struct TSQLRestCacheEntryValue {
  int32_t ID = 0;
  // The 32-bit millisecond tick of the last store; 0: no valid content.
  uint32_t TimeStamp = 0;
  // The record as an expanded JSON object without ID.
  RawUTF8 JSON;
};

// One table of the cache. Values stay sorted by ID.
struct TSQLRestCacheEntry {
  std::atomic<bool> CacheEnable{false};
  bool CacheAll = false;
  uint32_t TimeOut = 0;  // milliseconds; 0: never expires
  std::vector<TSQLRestCacheEntryValue> Values;
  std::mutex Mutex;

  // With CacheAll the entry is removed, otherwise emptied. Call under Mutex.
  void FlushCacheEntry(int32_t Index);
  void FlushCacheAllEntries();
  void SetJSON(int32_t aID, const RawUTF8& aJSON);
  void SetJSON(const TSQLRecord* aRecord);
  // The stored JSON while TimeStamp <= tick < TimeStamp + TimeOut (32-bit arithmetic, so an entry
  // also expires when the tick wraps below its stamp); an expired entry is flushed.
  bool RetrieveJSON(int32_t aID, RawUTF8& aJSON);
  bool RetrieveJSON(int32_t aID, TSQLRecord* aValue);
  // Position of aID in Values, -1 when not listed. Call under Mutex.
  int32_t Find(int32_t aID) const;
  int32_t Count() const { return static_cast<int32_t>(Values.size()); }
};

class TSQLRestCache : public plat::TObject {
 public:
  // Raises EBusinessLayerException "TSQLRestCache.Create" for a null aRest.
  explicit TSQLRestCache(TSQLRest* aRest);
  ~TSQLRestCache() override;
  TSQLRestCache(const TSQLRestCache&) = delete;
  TSQLRestCache& operator=(const TSQLRestCache&) = delete;

  TSQLRest* Rest() const { return fRest; }
  // The whole table; False when the REST object finds it not worth caching.
  bool SetCache(TSQLRecordClass aTable);
  // One ID; True whenever the table is in the model (nothing is cached when it is not worthy).
  bool SetCache(TSQLRecordClass aTable, int32_t aID);
  bool SetCache(const TSQLRecord* aRecord);
  bool SetTimeOut(TSQLRecordClass aTable, uint32_t aTimeout);
  void Clear();
  void Flush();
  void Flush(TSQLRecordClass aTable);
  void Flush(TSQLRecordClass aTable, int32_t aID);
  // soInsert / soUpdate of a cached table store the record's JSON.
  void Notify(const TSQLRecord* aRecord, TSQLOccasion aAction);
  void Notify(TSQLRecordClass aTable, int32_t aID, const RawUTF8& aJSON, TSQLOccasion aAction);
  void Notify(int32_t aTableIndex, int32_t aID, const RawUTF8& aJSON, TSQLOccasion aAction);
  void NotifyDeletion(TSQLRecordClass aTable, int32_t aID);
  void NotifyDeletion(int32_t aTableIndex, int32_t aID);
  bool Retrieve(int32_t aID, TSQLRecord* aValue);
  RawUTF8 Retrieve(int32_t aTableIndex, int32_t aID);
  int32_t CachedEntries();
  int64_t CachedMemory();
  // The entry of a table; null outside the model.
  TSQLRestCacheEntry* Entry(int32_t aTableIndex);

 private:
  int32_t TableIndexOf(TSQLRecordClass aTable) const;

  TSQLRest* fRest;
  std::vector<std::unique_ptr<TSQLRestCacheEntry>> fCache;
};
QM_DECLARE_TYPEINFO(TSQLRestCache);

// The unit's start-up settings: CRC-32 becomes the default hasher of hashed arrays, and the record
// layer's hooks (time stamps, uniqueness lookups, indexes) point at this layer. Idempotent; the
// constructor of TSQLRest calls it.
void InitializeSQLRestUnit();

}  // namespace kor
