// The server core: dispatch of every table to its static engine or to the server's own engine,
// the object methods, reference coherency after deletes, indexes and inlined parameters.

#include "lib/orm/SQLite3/SQLite3CommonsServer.h"

#include <exception>
#include <mutex>

#include <cstring>

#include "lib/orm/KorText.h"
#include "lib/orm/KorTextWriter.h"
#include "lib/orm/SQLite3/SQLite3CommonsStatic.h"
#include "lib/orm/SQLite3/SQLite3CommonsPipe.h"
#include "platform/Clock.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

// Sends each record operation to the engine that holds its table and does the work around it:
// record cache, computed fields, modification checks, and clearing references after a delete. The
// object methods turn the class into its index in the model, give up on an unknown one, and pass
// the index to EngineOf, which picks a static engine or the server itself. Static engines are
// servers too, so the same Engine* calls fit both. Engines in fStaticData are owned, those in
// fStaticVirtualTable are only registered; both vectors are indexed by model table and can be
// shorter than the model, so lookups check the size first.
BOOST_DESCRIBE_STRUCT(TSQLRestServer, (TSQLRest), ())
QM_TYPEINFO_CLASS_WITH(TSQLRestServer, "SQLite3Commons", [](auto& b) {
  b.Method("Stat", &TSQLRestServer::Stat);
  b.Method("Auth", &TSQLRestServer::Auth);
  b.Method("TimeStamp", &TSQLRestServer::TimeStamp);
  b.Method("CacheFlush", &TSQLRestServer::CacheFlush);
  b.Method("Batch", &TSQLRestServer::Batch);
})
BOOST_DESCRIBE_STRUCT(TSQLRestServerStatic, (TSQLRestServer), ())
QM_TYPEINFO_CLASS(TSQLRestServerStatic, "SQLite3Commons")

namespace {
// One slot per thread, shared by all servers of the process: a thread that announces itself to two
// servers keeps the sender given last.
thread_local plat::TObject* tCurrentThread = nullptr;
}

namespace {

// The model with the authentication tables added when asked (before the base constructor sees it).
TSQLModel* PrepareAuthModel(TSQLModel* aModel, bool aHandleUserAuthentication) {
  // The user table goes in first, so when both are new it gets the lower model index. A null model
  // passes through unchanged.
  if (aModel && aHandleUserAuthentication) {
    aModel->AddTable(plat::ClassInfoFor<TSQLAuthUser>());
    aModel->AddTable(plat::ClassInfoFor<TSQLAuthGroup>());
  }
  return aModel;
}

// Changed only by compare-exchange, so two servers cannot both claim the slot and a server cannot
// clear the claim of another.
std::atomic<TSQLRestServer*> gExportedServer{nullptr};

}  // namespace

TSQLRestServer::TSQLRestServer(TSQLModel* aModel, bool aHandleUserAuthentication)
    : TSQLRest(PrepareAuthModel(aModel, aHandleUserAuthentication)),
      fStats(std::make_unique<TSQLRestServerStats>()) {
  if (fModel) {
    fAuthUserIndex = fModel->GetTableIndex(plat::ClassInfoFor<TSQLAuthUser>());
    fAuthGroupIndex = fModel->GetTableIndex(plat::ClassInfoFor<TSQLAuthGroup>());
  }
  // Both indexes start at -1, so a null model or one of the two tables alone leaves authentication
  // off. The tables decide, not the constructor flag: a static engine passes false with its
  // owner's model and still finds them there.
  fHandleAuthentication = fAuthUserIndex >= 0 && fAuthGroupIndex >= 0;
}

TSQLRestServer::~TSQLRestServer() {
  // A static engine is destroyed as a plain server here: its own flag tells.
  if (!fIsStaticEngine) {
    TKorLogFamily* f = TKorLog::FamilyOf<TSQLLog>();
    if (f && f->Level().Contains(sllInfo))
      if (TKorLog* log = f->KorLog()) log->Log(sllInfo, fStats->DebugMessage(), this);
  }
  // Requests coming in through a transport use the engines and the sessions, so the transports
  // must stop before either is freed.
  ShutdownTransports();
  // Resetting slot by slot fixes the order of destruction, which clearing the vector would leave
  // to the library. The slots stay in place and become null, so a lookup made while a later engine
  // is destroyed finds null for those already gone.
  for (auto& engine : fStaticData) engine.reset();
  std::lock_guard<std::recursive_mutex> lock(fSessionCriticalSection);
  fSessions.clear();
}

// Only the server that holds the exported slot clears it and pauses, which gives callers that have
// just fetched the pointer time to leave. On a second call the exchange fails and the pause is
// skipped. A failed exchange writes the value it found into its first argument, hence the local
// copy of this.
void TSQLRestServer::ShutdownTransports() {
  TSQLRestServer* self = this;
  if (gExportedServer.compare_exchange_strong(self, nullptr)) plat::Sleep(200);
  CloseServerNamedPipe();
  CloseServerMessage();
}

// Refused while a message window or a pipe listener is open. Exporting the same server twice
// succeeds: the exchange fails, but expected then holds this.
bool TSQLRestServer::ExportServer() {
  if (fServerWindow != 0 || fExportServerNamedPipeThread) return false;
  TSQLRestServer* expected = nullptr;
  return gExportedServer.compare_exchange_strong(expected, this) || expected == this;
}

TSQLRestServer* TSQLRestServer::ExportedServer() { return gExportedServer.load(); }

// ---- static engines ---------------------------------------------------------------------------------

TSQLRestServerStatic* TSQLRestServer::StaticDataCreate(TSQLRecordClass aClass, const std::string& aFileName,
                                                       bool aBinaryFile, const TSQLRestServerStaticFactory& aFactory) {
  const int32_t i = fModel ? fModel->GetTableIndex(aClass) : -1;
  if (i < 0) return nullptr;
  // An existing engine keeps its rows and its format: aBinaryFile and aFactory are ignored on this
  // path.
  if (static_cast<size_t>(i) < fStaticData.size() && fStaticData[static_cast<size_t>(i)]) {
    fStaticData[static_cast<size_t>(i)]->SetFileName(aFileName);
    return fStaticData[static_cast<size_t>(i)].get();
  }
  // Without a factory the engine is an in-memory table.
  std::unique_ptr<TSQLRestServerStatic> engine =
      aFactory ? aFactory(aClass, this, aFileName, aBinaryFile)
               : std::make_unique<TSQLRestServerStaticInMemory>(aClass, this, aFileName, aBinaryFile);
  if (!engine) return nullptr;
  // Sized for the whole model at once, so a model index is directly a slot number. This comes
  // after the factory has succeeded, so a failed creation leaves the vector as it was; growing
  // moves the owning pointers, not the engines, and pointers returned earlier stay valid.
  if (fStaticData.size() < fModel->Tables().size()) fStaticData.resize(fModel->Tables().size());
  // Set again here for engines whose factory gave them no owner to copy the value from; the
  // virtual call also reaches an engine that overrides the setter.
  engine->SetNoAJAXJSON(NoAJAXJSON());
  fStaticData[static_cast<size_t>(i)] = std::move(engine);
  return fStaticData[static_cast<size_t>(i)].get();
}

TSQLRestServerStatic* TSQLRestServer::GetStaticDataServer(TSQLRecordClass aClass) const {
  const int32_t i = fModel ? fModel->GetTableIndex(aClass) : -1;
  return i >= 0 && static_cast<size_t>(i) < fStaticData.size() ? fStaticData[static_cast<size_t>(i)].get() : nullptr;
}

// Answers whatever StaticVirtualTableDirect says, unlike GetStaticEngine, which skips virtual
// tables when direct access is off.
TSQLRestServerStatic* TSQLRestServer::GetVirtualTable(TSQLRecordClass aClass) const {
  const int32_t i = fModel ? fModel->GetTableIndex(aClass) : -1;
  if (i < 0 || static_cast<size_t>(i) >= fStaticVirtualTable.size()) return nullptr;
  const TSQLRecordProperties* props = fModel->TableProps(i);
  if (!props || (props->Kind() != rCustomForcedID && props->Kind() != rCustomAutoID)) return nullptr;
  return fStaticVirtualTable[static_cast<size_t>(i)];
}

// The server keeps the bare pointer and calls through it in Commit, BeginCurrentThread and
// EndCurrentThread, so whoever owns the engine must register null before destroying it.
void TSQLRestServer::SetStaticVirtualTable(int32_t aTableIndex, TSQLRestServerStatic* aEngine) {
  if (!fModel || aTableIndex < 0 || aTableIndex > fModel->TablesMax()) return;
  if (fStaticVirtualTable.size() < fModel->Tables().size()) fStaticVirtualTable.resize(fModel->Tables().size());
  fStaticVirtualTable[static_cast<size_t>(aTableIndex)] = aEngine;
}

// An owned engine wins over the one behind a virtual table. With direct access off the virtual
// table's engine is not returned, and EngineOf then falls back to this server's own operations.
TSQLRestServer* TSQLRestServer::GetStaticEngine(int32_t aTableIndex) const {
  if (aTableIndex < 0) return nullptr;
  const size_t i = static_cast<size_t>(aTableIndex);
  if (i < fStaticData.size() && fStaticData[i]) return fStaticData[i].get();
  if (fVirtualTableDirect && i < fStaticVirtualTable.size()) return fStaticVirtualTable[i];
  return nullptr;
}

TSQLRestServer* TSQLRestServer::GetStaticEngine(TSQLRecordClass aClass) const {
  return GetStaticEngine(fModel ? fModel->GetTableIndex(aClass) : -1);
}

// Never null, but an index of -1 also gives this server, so callers reject unknown tables before
// asking.
TSQLRestServer* TSQLRestServer::EngineOf(int32_t aTableIndex) {
  TSQLRestServer* s = GetStaticEngine(aTableIndex);
  return s ? s : this;
}

void TSQLRestServer::SetNoAJAXJSON(bool Value) {
  fNoAJAXJSON.store(Value);
  for (auto& engine : fStaticData)
    if (engine) engine->SetNoAJAXJSON(Value);
}

// ---- object methods -------------------------------------------------------------------------------

bool TSQLRestServer::Retrieve(int32_t aID, TSQLRecord* Value, bool ForUpdate) {
  if (!Value) return false;
  // Cleared first, so that a read that fails or finds no row leaves the record with ID 0.
  Value->SetID(0);
  if (aID == 0 || !fModel) return false;
  const int32_t i = fModel->GetTableIndex(Value->RecordClass());
  if (i < 0) return false;
  // The lock is asked for before the cache, so a record that cannot be locked is refused even when
  // a cached copy exists.
  if (ForUpdate && !fModel->Lock(i, aID)) return false;
  TSQLRestCache* cache = CacheIfAny();
  if (cache && cache->Retrieve(aID, Value)) return true;
  const RawUTF8 json = EngineOf(i)->EngineRetrieve(i, aID);
  if (json.empty()) return false;
  Value->FillFrom(json);
  if (cache) cache->Notify(i, aID, json, soSelect);
  return true;
}

// The statement goes to this server's own engine without looking for a static one, since it can
// name several tables. Unlike ListAsTable, a result without rows still gives a table here.
std::unique_ptr<TSQLTableJSON> TSQLRestServer::ExecuteList(const TClasses& Tables, const RawUTF8& SQL) {
  const RawUTF8 json = EngineListJSON(SQL, false);
  if (json.empty()) return nullptr;
  auto t = std::make_unique<TSQLTableJSON>(Tables, SQL, json);
  t->SetInternalState(InternalState.load());
  return t;
}

std::unique_ptr<TSQLTableJSON> TSQLRestServer::ListAsTable(TSQLRecordClass aClass, const RawUTF8& SQL) {
  TSQLRestServer* engine = GetStaticEngine(aClass);
  const RawUTF8 json = (engine ? engine : this)->EngineListJSON(SQL, false);
  // The expanded layout writes an empty result as exactly this text, line feed included.
  if (json.empty() || json == "[]\n") return nullptr;
  auto t = std::make_unique<TSQLTableJSON>(TClasses{aClass}, SQL, json);
  // The engine writes a result without rows in the non-expanded layout: no rows, no table.
  if (t->RowCount() <= 0) return nullptr;
  t->SetInternalState(InternalState.load());
  return t;
}

bool TSQLRestServer::UnLock(TSQLRecordClass Table, int32_t aID) { return fModel && fModel->UnLock(Table, aID); }

// The base commit comes first, so an exception from writing the files reaches the caller when the
// transaction has already been committed.
void TSQLRestServer::Commit(uint32_t SessionID) {
  TSQLRest::Commit(SessionID);
  UpdateVirtualTableFiles();
}

// One failing file does not keep the others from being written: with engines A, B and C where B
// and C fail, A is written, C is still tried, and B's exception is raised at the end. The cast
// gives null for an empty slot, which is skipped with the engines of other types.
void TSQLRestServer::UpdateVirtualTableFiles() {
  std::exception_ptr first;
  for (TSQLRestServerStatic* s : fStaticVirtualTable) {
    auto* engine = dynamic_cast<TSQLRestServerStaticInMemory*>(s);
    if (!engine || engine->CommitShouldNotUpdateFile()) continue;
    try {
      engine->UpdateFile();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

int32_t TSQLRestServer::Add(TSQLRecord* Value, bool SendData, bool ForceID) {
  if (!Value || !fModel) return 0;
  const int32_t i = fModel->GetTableIndex(Value->RecordClass());
  if (i < 0) return 0;
  RawUTF8 json;
  // Without SendData the engine receives an empty text, and the record is kept out of the cache
  // because its field values were not stored.
  if (SendData) {
    Value->ComputeFieldsBeforeWrite(this, seAdd);
    const TSQLRecordVirtualKind kind = Value->RecordProps()->Kind();
    // The ID is sent only when the caller forces it or the table kind takes it from the caller. A
    // record with ID 5 for an ordinary table, without ForceID, is inserted without it, and SetID
    // below replaces the 5 with the ID the engine returned.
    const bool withID = Value->ID() != 0 &&
                        (ForceID || kind == rFTS3 || kind == rFTS4 || kind == rRTree || kind == rCustomForcedID);
    json = Value->GetJSONValues(true, withID, soInsert);
  }
  const int32_t id = EngineOf(i)->EngineAdd(Value->RecordClass(), json);
  // Set before the cache is told, which needs the new ID. A failed insert sets the ID to 0.
  Value->SetID(id);
  if (TSQLRestCache* cache = CacheIfAny(); id != 0 && SendData && cache) cache->Notify(Value, soInsert);
  return id;
}

bool TSQLRestServer::Update(TSQLRecord* Value) {
  if (!TSQLRest::Update(Value) || !fModel) return false;
  const int32_t i = fModel->GetTableIndex(Value->RecordClass());
  if (i < 0) return false;
  // Must run before the JSON is built, or the computed values would be missing from what the
  // engine stores.
  Value->ComputeFieldsBeforeWrite(this, seUpdate);
  const RawUTF8 json = Value->GetJSONValues(true, false, soUpdate);
  if (TSQLRestCache* cache = CacheIfAny()) cache->Notify(Value, soUpdate);
  return EngineOf(i)->EngineUpdate(Value->RecordClass(), Value->ID(), json);
}

bool TSQLRestServer::Delete(TSQLRecordClass Table, int32_t aID) {
  if (!TSQLRest::Delete(Table, aID) || !fModel) return false;
  const int32_t i = fModel->GetTableIndex(Table);
  if (i < 0) return false;
  // The cached copy is dropped before the row; if the engine then refuses, the next read simply
  // loads the row again.
  if (TSQLRestCache* cache = CacheIfAny()) cache->NotifyDeletion(i, aID);
  if (!EngineOf(i)->EngineDelete(Table, aID)) return false;
  AfterDeleteForceCoherency(Table, aID);
  return true;
}

bool TSQLRestServer::Delete(TSQLRecordClass Table, const RawUTF8& SQLWhere) {
  const int32_t i = fModel ? fModel->GetTableIndex(Table) : -1;
  if (i < 0) return false;
  std::vector<int32_t> ids;
  // The IDs are gathered before the delete, because afterwards the condition no longer finds the
  // rows whose references must be cleared.
  if (!CollectDeleteIDs(Table, SQLWhere, ids)) return false;
  if (!EngineOf(i)->EngineDeleteWhere(Table, SQLWhere, ids)) return false;
  for (int32_t id : ids) AfterDeleteForceCoherency(Table, id);
  return true;
}

bool TSQLRestServer::RetrieveBlob(TSQLRecordClass Table, int32_t aID, const RawUTF8& BlobFieldName,
                                  TSQLRawBlob& BlobData) {
  // Emptied before the checks, so a refused call does not leave an earlier BLOB in the caller's
  // variable.
  BlobData.clear();
  const TSQLRecordProperties* props = TSQLRecord::RecordProps(Table);
  const int32_t i = fModel ? fModel->GetTableIndex(Table) : -1;
  if (aID <= 0 || !props || i < 0) return false;
  const TSQLPropInfo* blob = props->BlobFieldPropFromRawUTF8(BlobFieldName);
  if (!blob) return false;
  return EngineOf(i)->EngineRetrieveBlob(Table, aID, blob, BlobData);
}

bool TSQLRestServer::UpdateBlob(TSQLRecordClass Table, int32_t aID, const RawUTF8& BlobFieldName,
                                const TSQLRawBlob& BlobData) {
  const TSQLRecordProperties* props = TSQLRecord::RecordProps(Table);
  const int32_t i = fModel ? fModel->GetTableIndex(Table) : -1;
  // CanModifyRecord stands last, so it is asked only for a positive ID in a known table. The null
  // message means a refusal shows only as false.
  if (aID <= 0 || !props || i < 0 || !CanModifyRecord(Table, aID, seUpdate, nullptr)) return false;
  const TSQLPropInfo* blob = props->BlobFieldPropFromRawUTF8(BlobFieldName);
  if (!blob) return false;
  return EngineOf(i)->EngineUpdateBlob(Table, aID, blob, BlobData);
}

// Rows of an in-memory engine are already in memory, so caching them would only keep a second
// copy.
bool TSQLRestServer::IsCacheWorthy(int32_t aTableIndex) {
  if (aTableIndex < 0 || static_cast<size_t>(aTableIndex) >= fStaticData.size()) return true;
  const TSQLRestServerStatic* s = fStaticData[static_cast<size_t>(aTableIndex)].get();
  return !(s && s->IsInMemory());
}

// ---- server operations ---------------------------------------------------------------------------------

bool TSQLRestServer::AfterDeleteForceCoherency(TSQLRecordClass Table, int32_t aID) {
  // Two forms of reference are searched. An sftID field targets one class and holds the plain ID:
  // after row 12 is deleted, rows holding 12 in such a field get 0. An sftRecord field can point
  // into any table, so it holds the combined value of table and ID, and that value is compared.
  // The update goes to the engine of the table that has the field, not of the one that lost the
  // row.
  if (!fModel) return true;
  const TRecordReference ref = fModel->RecordReference(Table, aID);
  if (ref == 0) return true;
  bool result = true;
  for (const TSQLModelRecordReference& r : fModel->RecordReferences()) {
    RawUTF8 value;
    if (r.FieldType == sftID && r.FieldRecordClass == Table)
      value = std::to_string(aID);
    else if (r.FieldType == sftRecord)
      value = std::to_string(ref.Value);
    else
      continue;
    TSQLRecordClass owner = fModel->Tables()[static_cast<size_t>(r.TableIndex)];
    result = EngineOf(r.TableIndex)->EngineUpdateField(owner, *r.FieldName, "0", *r.FieldName, value);
  }
  return result;
}

void TSQLRestServer::BeginCurrentThread(plat::TObject* Sender) {
  tCurrentThread = Sender;
  for (TSQLRestServerStatic* s : fStaticVirtualTable)
    if (s) s->BeginCurrentThread(Sender);
}

// Runs in the reverse order of BeginCurrentThread, so CurrentThread still answers while the
// engines are told. The slot is cleared only if it still holds Sender.
void TSQLRestServer::EndCurrentThread(plat::TObject* Sender) {
  for (TSQLRestServerStatic* s : fStaticVirtualTable)
    if (s) s->EndCurrentThread(Sender);
  if (tCurrentThread == Sender) tCurrentThread = nullptr;
}

plat::TObject* TSQLRestServer::CurrentThread() { return tCurrentThread; }

bool TSQLRestServer::CreateSQLMultiIndex(TSQLRecordClass Table, const std::vector<RawUTF8>& FieldNames, bool Unique,
                                         const RawUTF8& IndexName) {
  // A static engine has no SQL index of its own, so this base version refuses. An engine that does
  // not override the method also ends here when it is called from the virtual table branch below.
  if (dynamic_cast<TSQLRestServerStatic*>(this) || !fModel || FieldNames.empty()) return false;
  const int32_t i = fModel->GetTableIndex(Table);
  if (i < 0) return false;
  if (static_cast<size_t>(i) < fStaticVirtualTable.size() && fStaticVirtualTable[static_cast<size_t>(i)]) {
    TSQLRestServerStatic* engine = fStaticVirtualTable[static_cast<size_t>(i)];
    if (engine->IsInMemory()) return false;
    return engine->CreateSQLMultiIndex(Table, FieldNames, Unique, IndexName);
  }
  const TSQLRecordProperties* props = TSQLRecord::RecordProps(Table);
  RawUTF8 joined, list;
  for (const RawUTF8& f : FieldNames) {
    // The names are pasted into the statement text, so each one must be a field of the class; a
    // single unknown name cancels the whole index before any SQL runs.
    if (!props->IsFieldName(f)) return false;
    joined += f;
    if (!list.empty()) list += ',';
    list += f;
  }
  const RawUTF8& table = props->SQLTableName;
  // For table People with fields Name and Age, Unique set and no index name, this gives CREATE
  // UNIQUE INDEX IF NOT EXISTS IndexPeopleNameAge ON People(Name,Age); where joined is NameAge and
  // list is Name,Age. An index of that name that already exists is left as it is, so asking for a
  // unique one later does not change a plain one.
  return EngineExecuteAll(FormatUTF8("CREATE %INDEX IF NOT EXISTS Index%% ON %(%);",
                                     {Unique ? "UNIQUE " : "", table, IndexName.empty() ? joined : IndexName,
                                      table, list}));
}

bool TSQLRestServer::CreateSQLIndex(TSQLRecordClass Table, const RawUTF8& FieldName, bool Unique,
                                    const RawUTF8& IndexName) {
  return CreateSQLMultiIndex(Table, {FieldName}, Unique, IndexName);
}

bool TSQLRestServer::CreateSQLIndex(TSQLRecordClass Table, const std::vector<RawUTF8>& FieldNames, bool Unique) {
  // The loop goes on after a failure, so the remaining fields still get their index.
  bool ok = true;
  for (const RawUTF8& f : FieldNames)
    if (!CreateSQLMultiIndex(Table, {f}, Unique)) ok = false;
  return ok;
}

RawUTF8 TSQLRestServer::JSONEncodeResult(std::span<const TVarRec> OutValues) {
  if (OutValues.empty()) return RawUTF8();
  std::unique_ptr<TTextWriter> owned = TTextWriter::CreateOwnedStream();
  TTextWriter& W = *owned;
  W.AddShort("{\"result\":");
  if (OutValues.size() > 1) W.Add('[');
  for (size_t i = 0; i < OutValues.size(); ++i) {
    if (i) W.Add(',');
    W.AddJSONEscape(OutValues[i]);
  }
  if (OutValues.size() > 1) W.Add(']');
  W.Add('}');
  return W.Text();
}

int32_t TSQLRestServer::ExtractInlineParameters(const RawUTF8& SQL, TSQLInlinedTypes& Types,
                                                std::vector<RawUTF8>& Values, RawUTF8& GenericSQL) {
  // Every early exit, the exception included, relies on this copy: GenericSQL is replaced only
  // once the whole text has been read.
  GenericSQL = SQL;
  const size_t first = SQL.find(":(");
  if (first == RawUTF8::npos || SQL.find("):", first + 2) == RawUTF8::npos) return 0;
  RawUTF8 generic;
  generic.reserve(SQL.size());
  int32_t count = 0;
  const char* P = SQL.c_str();
  const char* start = P;
  // Each turn copies the text before the next mark, reads the value behind it and writes one
  // question mark. ID=:(12): AND Age>:(30): becomes ID=? AND Age>? with a count of 2.
  for (;;) {
    const char* open = std::strstr(P, ":(");
    if (!open) break;
    generic.append(P, static_cast<size_t>(open - P));
    // Types has a fixed size of MaxInlinedParams, so this must be checked before the slot is
    // written: the 65th parameter uses index 64, the 66th raises.
    if (count >= MaxInlinedParams) throw EParsingException("Too many :(): params");
    TSQLFieldType kind = sftUnknown;
    RawUTF8 value;
    const char* next = ReadInlinedParameter(open + 2, kind, value);
    if (!next || kind == sftUnknown) return 0;  // GenericSQL is still SQL
    // Grows by eight and is never shrunk here, so it can be longer than the count and hold values
    // of an earlier call. Callers must read only the first count entries of Values and Types.
    if (static_cast<size_t>(count) >= Values.size()) Values.resize(Values.size() + 8);
    Types[static_cast<size_t>(count)] = kind;
    Values[static_cast<size_t>(count)] = std::move(value);
    ++count;
    generic += '?';
    P = next;
  }
  (void)start;
  // The text after the last parameter, which the loop has not copied.
  generic.append(P);
  GenericSQL = std::move(generic);
  return count;
}

// ---- static engines ---------------------------------------------------------------------------------

TSQLRestServerStatic::TSQLRestServerStatic(TSQLRecordClass aClass, TSQLRestServer* aOwner,
                                           const std::string& aFileName, bool aBinaryFile)
    : TSQLRestServer(aOwner ? aOwner->Model() : nullptr, false),
      fStoredClass(aClass),
      fOwner(aOwner),
      fFileName(aFileName),
      fBinaryFile(aBinaryFile) {
  // Set before the check that can throw: the base part is already built by then, so its destructor
  // runs and must find the flag to skip logging the statistics.
  fIsStaticEngine = true;
  if (!aClass) throw EBusinessLayerException(FormatUTF8("%.Create expect a class", {ObjectClassName(this)}));
  fStoredClassProps = TSQLRecord::RecordProps(aClass);
  fIsUnique = fStoredClassProps ? fStoredClassProps->IsUniqueFieldsBits : 0;
  if (aOwner) fNoAJAXJSON.store(aOwner->NoAJAXJSON());
}

bool TSQLRestServerStatic::CanModifyRecord(TSQLRecordClass aTable, int32_t aID, TSQLEvent Action, RawUTF8* ErrorMsg) {
  return fOwner ? fOwner->CanModifyRecord(aTable, aID, Action, ErrorMsg) : true;
}

bool TSQLRestServerStatic::PrepareSQLForStatic(RawUTF8& SQL) {
  // The whole text is compared, so an added WHERE or different spacing is refused and SQL stays
  // unchanged.
  if (!fStoredClassProps || SQL != fStoredClassProps->SQLSelectAll[0]) return false;
  SQL = fStoredClassProps->SQLSelectAll[1];
  return true;
}

bool TSQLRestServerStatic::SearchField(const RawUTF8& FieldName, int32_t FieldValue, std::vector<int32_t>& ResultID) {
  // Ends in the virtual text overload, so an engine overrides only that one to serve both.
  return SearchField(FieldName, Int32ToUTF8(FieldValue), ResultID);
}

// The depth and the flag are touched only while the lock is held. The flag sticks: a read-only
// lock nested inside a change does not withdraw the flush. Each call needs one UnlockStorage on
// the same thread; TStorageLock pairs them.
void TSQLRestServerStatic::LockStorage(bool WillModify) {
  fStorageLock.lock();
  ++fStorageLockDepth;
  if (WillModify) fStorageFlushPending = true;
}

void TSQLRestServerStatic::UnlockStorage() {
  // After LockStorage(true) and a nested LockStorage(false), the first unlock brings the depth to
  // 1 and flushes nothing, the second brings it to 0 and flushes once. The decision is kept in a
  // local because another thread can take the lock and change the members as soon as it is
  // released.
  const bool flush = --fStorageLockDepth == 0 && fStorageFlushPending;
  if (flush) fStorageFlushPending = false;
  fStorageLock.unlock();
  // The caches are flushed once the change is complete and the rows are released: a flush takes the
  // database lock, which a SELECT on the virtual table holds while it waits for the storage lock.
  if (flush) FlushInternalDBCache();
}

}  // namespace kor
