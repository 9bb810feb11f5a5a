// The access base TSQLRest, its record cache, and the record operations that ask a REST object.

#include "lib/orm/SQLite3/SQLite3CommonsRest.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "lib/orm/KorDates.h"
#include "lib/orm/KorNameValue.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorText.h"
#include "lib/orm/KorZip.h"
#include "lib/orm/SQLite3/SQLite3CommonsServer.h"
#include "platform/Clock.h"
#include "platform/rtl/Classes.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

// Implements the base layer of a REST data access object. Field and record readers check names
// against the record's properties, build SQL text, hand it to ListAsTable and read the returned
// table. The base Update and Delete by ID only ask CanModifyRecord, while the delete by clause
// goes on to EngineDeleteWhere. Write access rests on one recursive mutex plus the session number
// of the open transaction. The cache holds one entry per model table, with its own mutex and a
// list of JSON rows sorted by ID, and must be switched on through SetCache before notifications
// store anything in it.
BOOST_DESCRIBE_STRUCT(TSQLRest, (plat::TObject), ())
QM_TYPEINFO_CLASS(TSQLRest, "SQLite3Commons")
BOOST_DESCRIBE_STRUCT(TSQLRestCache, (plat::TObject), ())
QM_TYPEINFO_CLASS(TSQLRestCache, "SQLite3Commons")

namespace {

// Builds the clause that selects one row: ID 12 gives RowID=:(12):, with the value kept inside the
// inline markers.
RawUTF8 WhereIDText(int32_t ID) { return "RowID=:(" + std::to_string(ID) + "):"; }

// The trimmed items of a comma-separated list.
std::vector<RawUTF8> SplitCSV(const RawUTF8& CSV) {
  std::vector<RawUTF8> items;
  size_t start = 0;
  // The test is <= so that the text after the last comma counts as an item even when it is empty:
  // "a," gives "a" and "", and an empty list gives one empty item.
  while (start <= CSV.size()) {
    size_t comma = CSV.find(',', start);
    if (comma == RawUTF8::npos) comma = CSV.size();
    items.push_back(TrimRawUTF8(CSV.substr(start, comma - start)));
    start = comma + 1;
  }
  return items;
}

TTimeLog HookServerTimeStamp(TSQLRest* aRest) { return aRest->ServerTimeStamp(); }
RawUTF8 HookOneFieldValue(TSQLRest* aRest, TSQLRecordClass Table, const RawUTF8& FieldName,
                          const RawUTF8& WhereClause) {
  return aRest->OneFieldValue(Table, FieldName, WhereClause);
}
bool HookCreateSQLIndex(TSQLRestServer* Server, TSQLRecordClass Table, const RawUTF8& FieldName, bool Unique) {
  return Server->CreateSQLIndex(Table, FieldName, Unique);
}
// The cast yields null for an object that is not a TSQLRest, and for a null pointer, so both end
// up without a model.
const TSQLModel* RestModelGetter(const plat::TObject* Client) {
  const auto* rest = dynamic_cast<const TSQLRest*>(Client);
  return rest ? rest->Model() : nullptr;
}

// The unit's settings are made before main, and again (harmlessly) by the first REST object.
const bool gUnitInitialized = (InitializeSQLRestUnit(), true);

}  // namespace

// call_once lets the first caller install the hasher and hooks while concurrent callers wait, so
// no REST object leaves its constructor before they are in place.
void InitializeSQLRestUnit() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)gUnitInitialized;
    SetDefaultHasher(&UpdateCrc32);
    TSQLRestHooks& hooks = SQLRestHooks();
    hooks.ServerTimeStamp = &HookServerTimeStamp;
    hooks.OneFieldValue = &HookOneFieldValue;
    hooks.CreateSQLIndex = &HookCreateSQLIndex;
    SetSQLRestModelGetter(&RestModelGetter);
  });
}

// ---- life ---------------------------------------------------------------------------------------

TSQLRest::TSQLRest(TSQLModel* aModel) : fModel(aModel) { InitializeSQLRestUnit(); }

// Order matters here: the plain pointers are cleared before the objects behind them are freed, and
// the model goes last.
TSQLRest::~TSQLRest() {
  fServices = nullptr;
  fServicesOwner.reset();
  fCacheRef.store(nullptr);
  fCache.reset();
  // The model is deleted only if it names this object as its owner; a shared model is left alone.
  // The owner is reset first, so that the model does not point back to a half-destroyed object
  // during its own destruction.
  if (fModel && fModel->Owner() == this) {
    fModel->SetOwner(nullptr);
    delete fModel;
    fModel = nullptr;
  }
}

// Creates the cache on first use, under a mutex so that two threads cannot build two of them. The
// object stays the property of this REST instance.
TSQLRestCache* TSQLRest::Cache() {
  std::lock_guard<std::mutex> l(fCacheCreate);
  if (!fCache) {
    fCache = std::make_unique<TSQLRestCache>(this);
    // The release store publishes the pointer only after construction is complete, for readers
    // that load fCacheRef without taking the mutex.
    fCacheRef.store(fCache.get(), std::memory_order_release);
  }
  return fCache.get();
}

// ---- time stamp -----------------------------------------------------------------------------------

TTimeLog TSQLRest::ServerTimeStamp() {
  // Dropping nine bits cuts the millisecond counter into slots of 512 ms, and the time is computed
  // again only when the slot changes. Tick 10000 falls in slot 19, which covers 9728 to 10239.
  const int64_t tix = static_cast<int64_t>(plat::GetTickCount64() >> 9);
  if (tix != fServerTimeStampCacheTix.load(std::memory_order_acquire)) {
    Iso8601 t;
    t.From(plat::Now() + fServerTimeStampOffset.load());
    // The value is stored before its slot number. A thread that sees the new slot through the
    // acquire load therefore also sees a value at least that recent.
    fServerTimeStampCacheValue.store(t.Value);
    fServerTimeStampCacheTix.store(tix, std::memory_order_release);
  }
  return fServerTimeStampCacheValue.load();
}

// Keeps the difference between the given time and the local clock, not the time itself, so that
// ServerTimeStamp can follow the server by adding it to Now.
void TSQLRest::SetServerTimeStamp(TTimeLog Value) {
  Iso8601 t;
  t.Value = Value;
  // A zero offset is a valid offset: the mark, not a fudged value, says that it was set.
  fServerTimeStampOffset.store(t.ToDateTime() - plat::Now());
  fServerTimeStampOffsetSet.store(true);
}

// ---- write lock and transactions -------------------------------------------------------------------

bool TSQLRest::AcquireWrite(const uint32_t* Context) {
  // On true the mutex stays locked, and the same thread must call ReleaseWrite once for each
  // success. A null Context counts as session 0, which gets in only while no transaction is open.
  const uint32_t session = Context ? *Context : 0;
  const uint64_t start = plat::GetTickCount64();
  for (;;) {
    if (fTransactionCriticalSession.try_lock()) {
      const uint32_t owner = fTransactionActive.load();
      if (owner == 0 || owner == session) return true;
      // Another session owns the transaction, so the mutex is given back before waiting; otherwise
      // the owner could not enter Commit, which needs the same mutex.
      fTransactionCriticalSession.unlock();
    }
    const uint64_t now = plat::GetTickCount64();
    // At least one attempt is made before the time limit is looked at. With a start of 1000 and a
    // limit of 5000 the loop gives up once the clock passes 6000. A clock that went backwards also
    // ends the wait.
    if (now < start || now > start + fAcquireWriteTimeOut.load()) return false;
    plat::Sleep(1);
  }
}

void TSQLRest::ReleaseWrite() { fTransactionCriticalSession.unlock(); }

// Marks the session as owner of the single transaction. Transactions do not nest: a second call is
// refused even for the same session. SessionID must not be 0, because 0 is the mark for "no
// transaction".
bool TSQLRest::TransactionBegin(TSQLRecordClass aTable, uint32_t SessionID) {
  std::lock_guard<std::recursive_mutex> l(fTransactionCriticalSession);
  if (fTransactionActive.load() != 0) return false;
  fTransactionActive.store(SessionID);
  fTransactionTable.store(aTable);
  return true;
}

// Clears the marks only for the session that set them; a call from another session changes
// nothing. No SQL is run at this level.
void TSQLRest::Commit(uint32_t SessionID) {
  std::lock_guard<std::recursive_mutex> l(fTransactionCriticalSession);
  if (fTransactionActive.load() != 0 && fTransactionActive.load() == SessionID) {
    fTransactionActive.store(0);
    fTransactionTable.store(nullptr);
  }
}

// Here ending a transaction means just clearing its marks, as Commit does. The qualified name
// keeps the call in this class, so a rollback cannot run the Commit of a derived class.
void TSQLRest::RollBack(uint32_t SessionID) { TSQLRest::Commit(SessionID); }

// ---- field values ------------------------------------------------------------------------------------

bool TSQLRest::MultiFieldValue(TSQLRecordClass Table, const std::vector<RawUTF8>& FieldName,
                               std::vector<RawUTF8>& FieldValue, const RawUTF8& WhereClause) {
  // Reads one row in one query: Name and Age of table T with RowID=:(5): become SELECT Name,Age
  // FROM T WHERE RowID=:(5): LIMIT 1; and the values land in the order of FieldName. WhereClause
  // must not be empty, since the WHERE keyword is written regardless, and it enters the SQL
  // unchanged.
  TSQLRecordProperties* props = TSQLRecord::RecordProps(Table);
  if (!props || FieldName.empty()) return false;
  if (FieldValue.size() != FieldName.size()) FieldValue.resize(FieldName.size());
  RawUTF8 sql = "SELECT ";
  for (size_t i = 0; i < FieldName.size(); ++i) {
    // Names are pasted into the SQL text, so one that is not a field of the record stops the call
    // before a query is sent.
    if (!props->IsFieldName(FieldName[i])) return false;
    if (i) sql += ',';
    sql += FieldName[i];
  }
  sql += " FROM " + props->SQLTableName + " WHERE " + WhereClause + " LIMIT 1;";
  std::unique_ptr<TSQLTableJSON> t = ListAsTable(Table, sql);
  if (!t || t->FieldCount() != static_cast<int32_t>(FieldName.size()) || t->RowCount() < 1) return false;
  // Data rows are numbered from 1, columns from 0.
  for (size_t i = 0; i < FieldName.size(); ++i) FieldValue[i] = t->GetU(1, static_cast<int32_t>(i));
  return true;
}

bool TSQLRest::MultiFieldValue(TSQLRecordClass Table, const std::vector<RawUTF8>& FieldName,
                               std::vector<RawUTF8>& FieldValue, int32_t WhereID) {
  return MultiFieldValue(Table, FieldName, FieldValue, WhereIDText(WhereID));
}

// An empty result can mean an unknown field, no matching row or a field that is really empty; use
// MultiFieldValue where the difference matters.
RawUTF8 TSQLRest::OneFieldValue(TSQLRecordClass Table, const RawUTF8& FieldName, const RawUTF8& WhereClause) {
  std::vector<RawUTF8> values;
  if (!MultiFieldValue(Table, {FieldName}, values, WhereClause)) return RawUTF8();
  return values[0];
}

RawUTF8 TSQLRest::OneFieldValue(TSQLRecordClass Table, const RawUTF8& FieldName, int32_t WhereID) {
  // IDs of zero or below cannot name a stored record here, so no query is spent on them.
  if (WhereID <= 0) return RawUTF8();
  return OneFieldValue(Table, FieldName, ::kor::WhereIDText(WhereID));
}

RawUTF8 TSQLRest::OneFieldValue(TSQLRecordClass Table, const RawUTF8& FieldName, const RawUTF8& WhereClauseFmt,
                                std::span<const TVarRec> Args, std::span<const TVarRec> Bounds) {
  return OneFieldValue(Table, FieldName, FormatUTF8WithParams(WhereClauseFmt, Args, Bounds));
}

std::unique_ptr<TSQLTableJSON> TSQLRest::SelectFields(TSQLRecordClass Table, const RawUTF8& FieldName,
                                                      const RawUTF8& WhereClause) {
  TSQLRecordProperties* props = TSQLRecord::RecordProps(Table);
  if (!props) return nullptr;
  // A name without a comma must be a field of the record, unless it is "*", which asks for the
  // fields chosen by SQLFromSelectWhere.
  if (FieldName.find(',') == RawUTF8::npos && FieldName != "*" && !props->IsFieldName(FieldName)) return nullptr;
  if (FieldName.find(',') != RawUTF8::npos) {
    // Every item of a list must be a field: nothing else reaches the SQL text.
    for (const RawUTF8& f : SplitCSV(FieldName))
      if (!props->IsFieldName(f)) return nullptr;
  }
  // The list items were trimmed for checking only: FieldName goes on as it was given, spaces
  // included.
  return ListAsTable(Table, props->SQLFromSelectWhere(FieldName, WhereClause));
}

std::unique_ptr<TSQLTableJSON> TSQLRest::SelectAll(TSQLRecordClass Table, const RawUTF8& WhereClause) {
  return SelectFields(Table, "*", WhereClause);
}

bool TSQLRest::OneFieldValues(TSQLRecordClass Table, const RawUTF8& FieldName, const RawUTF8& WhereClause,
                              std::vector<RawUTF8>& Data) {
  // Data is emptied first, so a failed call leaves no old values behind. False covers a refused
  // field, a failed query and a query without rows alike.
  Data.clear();
  std::unique_ptr<TSQLTableJSON> t = SelectFields(Table, FieldName, WhereClause);
  // Exactly one column is accepted, which rules out lists such as "ID,Name".
  if (!t || t->FieldCount() != 1 || t->RowCount() <= 0) return false;
  t->GetRowValues(0, Data);
  return true;
}

bool TSQLRest::OneFieldValues(TSQLRecordClass Table, const RawUTF8& FieldName, const RawUTF8& WhereClause,
                              std::vector<int32_t>& Data) {
  Data.clear();
  std::unique_ptr<TSQLTableJSON> t = SelectFields(Table, FieldName, WhereClause);
  if (!t || t->FieldCount() != 1 || t->RowCount() <= 0) return false;
  t->GetRowValues(0, Data);
  return true;
}

// Joins the column into one text with Separator between values only: "a" and "b" with ";" give
// "a;b". No rows gives an empty text.
RawUTF8 TSQLRest::OneFieldValues(TSQLRecordClass Table, const RawUTF8& FieldName, const RawUTF8& WhereClause,
                                 const RawUTF8& Separator) {
  std::vector<RawUTF8> data;
  if (!OneFieldValues(Table, FieldName, WhereClause, data)) return RawUTF8();
  RawUTF8 out;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out += Separator;
    out += data[i];
  }
  return out;
}

bool TSQLRest::OneFieldValues(TSQLRecordClass Table, const RawUTF8& FieldName, const RawUTF8& WhereClause,
                              plat::TStrings* Strings, int32_t* IDToIndex) {
  // IDToIndex works both ways: it brings in the ID to look for and takes back its zero-based
  // position, or -1. The ID has to be read before the -1 overwrites it. With 7 coming in and rows
  // 3, 7, 9 the match is at r = 2, so 1 goes out.
  const int32_t wanted = IDToIndex ? *IDToIndex : 0;
  if (IDToIndex) *IDToIndex = -1;
  if (!Strings || !Table) return false;
  // From here on no path may return before EndUpdate, or the list would stay in its updating
  // state. The list is cleared even if the query then fails.
  Strings->BeginUpdate();
  Strings->Clear();
  bool ok = false;
  // The ID column is put in front, so FieldName has to be a single field: the two-column test
  // rejects longer lists.
  if (std::unique_ptr<TSQLTableJSON> t = SelectFields(Table, "ID," + FieldName, WhereClause);
      t && t->FieldCount() == 2 && t->RowCount() > 0) {
    for (int32_t r = 1; r <= t->RowCount(); ++r) {
      const int32_t id = t->GetAsInteger(r, 0);
      // The object slot carries the ID as a number, not the address of an object. Read it back
      // with a cast, never dereference it, and do not pass a list that frees its objects.
      Strings->AddObject(t->GetS(r, 1), reinterpret_cast<plat::TObject*>(static_cast<intptr_t>(id)));
      if (IDToIndex && *IDToIndex < 0 && id == wanted) *IDToIndex = r - 1;
    }
    ok = true;
  }
  Strings->EndUpdate();
  return ok;
}

std::unique_ptr<TSQLTableJSON> TSQLRest::MultiFieldValues(TSQLRecordClass Table, const RawUTF8& FieldNames,
                                                          const RawUTF8& WhereClause) {
  TSQLRecordProperties* props = TSQLRecord::RecordProps(Table);
  if (!props) return nullptr;
  RawUTF8 select;
  // A blank list, including one made of spaces, selects the field list already prepared in the
  // record properties.
  if (TrimRawUTF8(FieldNames).empty()) {
    select = props->SQLTableSimpleFields[1][0];
  } else {
    // The list is rebuilt from checked and trimmed items, so " ID , Name" reaches the SQL as
    // "ID,Name". One unknown name refuses the whole call.
    for (const RawUTF8& f : SplitCSV(FieldNames)) {
      if (!props->IsFieldName(f)) return nullptr;
      if (!select.empty()) select += ',';
      select += f;
    }
  }
  return ListAsTable(Table, props->SQLFromSelectWhere(select, WhereClause));
}

std::unique_ptr<TSQLTableJSON> TSQLRest::MultiFieldValues(TSQLRecordClass Table, const RawUTF8& FieldNames,
                                                          const RawUTF8& WhereClauseFmt, std::span<const TVarRec> Args,
                                                          std::span<const TVarRec> Bounds) {
  return MultiFieldValues(Table, FieldNames, FormatUTF8WithParams(WhereClauseFmt, Args, Bounds));
}

// Returns -1 for an unknown table or a failed query, which keeps failure apart from a table with 0
// rows.
int32_t TSQLRest::TableRowCount(TSQLRecordClass Table) {
  TSQLRecordProperties* props = TSQLRecord::RecordProps(Table);
  if (!props) return -1;
  std::unique_ptr<TSQLTableJSON> t = ListAsTable(Table, "SELECT Count(*) FROM " + props->SQLTableName);
  if (!t) return -1;
  return t->RowCount() > 0 ? t->GetAsInteger(1, 0) : 0;
}

// ---- records ---------------------------------------------------------------------------------------

bool TSQLRest::Retrieve(const RawUTF8& SQLWhere, TSQLRecord* Value) {
  // Loads the first match into Value, leaving it untouched if no row comes back. SQLWhere must not
  // bring its own LIMIT, because one is appended here; an ORDER BY at its end decides which row is
  // first.
  if (!Value) return false;
  TSQLRecordProperties* props = Value->RecordProps();
  if (!props) return false;
  const RawUTF8 where = TrimRawUTF8(SQLWhere).empty() ? RawUTF8("LIMIT 1") : SQLWhere + " LIMIT 1";
  std::unique_ptr<TSQLTableJSON> t = ListAsTable(Value->RecordClass(), props->SQLFromSelectWhere("*", where));
  if (!t || t->RowCount() < 1) return false;
  Value->FillFrom(t.get(), 1);
  return true;
}

bool TSQLRest::Retrieve(const RawUTF8& WhereClauseFmt, std::span<const TVarRec> Args,
                        std::span<const TVarRec> Bounds, TSQLRecord* Value) {
  return Retrieve(FormatUTF8WithParams(WhereClauseFmt, Args, Bounds), Value);
}

std::unique_ptr<TSQLRecord> TSQLRest::Retrieve(TRecordReference Reference, bool ForUpdate) {
  // The reference carries both the table and the row ID; ID 0 means that it points to no record,
  // and the table part is resolved through this object's model.
  const int32_t id = RecordReferenceID(Reference);
  if (id == 0) return nullptr;
  TSQLRecordClass cls = RecordReferenceTable(Reference, fModel);
  if (!cls) return nullptr;
  std::unique_ptr<TSQLRecord> r = TSQLRecord::Create(cls, this, id, ForUpdate);
  // An ID still at 0 shows that no row was loaded. The blank record is freed and null returned, so
  // a caller who gets a record owns a filled one.
  if (!r || r->ID() == 0) return nullptr;
  return r;
}

// Fills a temporary record from the values and passes it to the main Add. A nonzero ForcedID is
// both set on the record and flagged in the last argument; with 0 the flag stays false. Values
// that do not fit return 0 without adding.
int32_t TSQLRest::Add(TSQLRecordClass Table, std::span<const TVarRec> FieldValues, int32_t ForcedID) {
  std::unique_ptr<TSQLRecord> r = TSQLRecord::NewRecord(Table);
  if (!r || !r->SimplePropertiesFill(FieldValues)) return 0;
  if (ForcedID != 0) r->SetID(ForcedID);
  return Add(r.get(), true, ForcedID != 0);
}

// Only a check: true means that the record has an ID and CanModifyRecord agrees to the change.
// Nothing is written in this method.
bool TSQLRest::Update(TSQLRecord* Value) {
  return Value && Value->ID() != 0 && CanModifyRecord(Value->RecordClass(), Value->ID(), seUpdate, nullptr);
}

bool TSQLRest::Update(TSQLRecordClass Table, std::span<const TVarRec> FieldValues, int32_t ID) {
  std::unique_ptr<TSQLRecord> r = TSQLRecord::NewRecord(Table);
  if (!r || !r->SimplePropertiesFill(FieldValues)) return false;
  r->SetID(ID);
  return Update(r.get());
}

// Like Update, this asks for permission and removes nothing itself.
bool TSQLRest::Delete(TSQLRecordClass Table, int32_t ID) { return CanModifyRecord(Table, ID, seDelete, nullptr); }

bool TSQLRest::Delete(TSQLRecordClass Table, const RawUTF8& SQLWhere) {
  std::vector<int32_t> ids;
  // The IDs are gathered before the deletion, while the clause can still find the rows. No match,
  // or one row that may not be deleted, makes the whole call fail.
  if (!CollectDeleteIDs(Table, SQLWhere, ids)) return false;
  return EngineDeleteWhere(Table, SQLWhere, ids);
}

bool TSQLRest::Delete(TSQLRecordClass Table, const RawUTF8& FormatSQLWhere, std::span<const TVarRec> BoundsSQLWhere) {
  return Delete(Table, FormatUTF8WithParams(FormatSQLWhere, {}, BoundsSQLWhere));
}

bool TSQLRest::UnLock(const TSQLRecord* Rec) {
  if (!Rec || Rec->ID() <= 0) return false;
  return UnLock(Rec->RecordClass(), Rec->ID());
}

bool TSQLRest::CollectDeleteIDs(TSQLRecordClass Table, const RawUTF8& WhereClause, std::vector<int32_t>& IDs) {
  if (!OneFieldValues(Table, "RowID", WhereClause, IDs) || IDs.empty()) return false;
  // Permission is asked for the full list before the cache is touched, so a refusal halfway leaves
  // the cached rows as they were.
  for (int32_t id : IDs)
    if (!CanModifyRecord(Table, id, seDelete, nullptr)) return false;
  if (TSQLRestCache* cache = CacheIfAny())
    for (int32_t id : IDs) cache->NotifyDeletion(Table, id);
  return true;
}

// ---- main field -------------------------------------------------------------------------------------

RawUTF8 TSQLRest::MainFieldValue(TSQLRecordClass Table, int32_t ID, bool ReturnFirstIfNoUnique) {
  if (!Table || ID <= 0 || !fModel) return RawUTF8();
  RawUTF8 name = fModel->GetMainFieldName(Table, ReturnFirstIfNoUnique);
  if (name.empty()) return RawUTF8();
  return OneFieldValue(Table, name, ID);
}

// Finds the row whose main field equals Value. Quotes inside the value are doubled: O'Brien
// searched in Name becomes Name=:('O''Brien'):. Without a model or a main field the answer is 0.
int32_t TSQLRest::MainFieldID(TSQLRecordClass Table, const RawUTF8& Value) {
  if (!Table || !fModel) return 0;
  RawUTF8 name = fModel->GetMainFieldName(Table);
  if (name.empty()) return 0;
  return UTF8ToInteger(
      OneFieldValue(Table, "RowID", name + "=:(" + QuotedStrUTF8(Value, '\'') + "):").c_str());
}

// One value goes through MainFieldID; several share one query, such as Name in ('a','b'). In that
// case IDs come in the order of the query and values without a match are left out, so do not pair
// IDs with Values by position.
bool TSQLRest::MainFieldIDs(TSQLRecordClass Table, const std::vector<RawUTF8>& Values, std::vector<int32_t>& IDs) {
  IDs.clear();
  if (Values.size() == 1) {
    if (int32_t id = MainFieldID(Table, Values[0]); id > 0) IDs.push_back(id);
  } else if (Values.size() > 1 && fModel) {
    RawUTF8 name = fModel->GetMainFieldName(Table);
    if (!name.empty()) {
      RawUTF8 in;
      for (const RawUTF8& v : Values) {
        if (!in.empty()) in += ',';
        in += QuotedStrUTF8(v, '\'');
      }
      OneFieldValues(Table, "RowID", name + " in (" + in + ")", IDs);
    }
  }
  return !IDs.empty();
}

// ---- full text ---------------------------------------------------------------------------------------

bool TSQLRest::FTSMatch(TSQLRecordClass Table, const RawUTF8& WhereClause, std::vector<int32_t>& DocID) {
  return OneFieldValues(Table, "RowID", WhereClause, DocID);
}

bool TSQLRest::FTSMatch(TSQLRecordClass Table, const RawUTF8& MatchClause, std::vector<int32_t>& DocID,
                        std::span<const double> PerFieldWeight) {
  DocID.clear();
  TSQLRecordProperties* props = TSQLRecord::RecordProps(Table);
  // Each simple field needs its own weight, in the same number; otherwise no query is sent.
  if (!props || PerFieldWeight.size() != props->SimpleFields.size()) return false;
  // The match text is inlined quoted: its own quotes are doubled so it stays one value.
  RawUTF8 where = FormatUTF8("% MATCH :(%): ORDER BY rank(matchinfo(%)",
                             {props->SQLTableName, QuotedStrUTF8(MatchClause, '\''), props->SQLTableName});
  // Each pass wraps the text so far and adds one weight: a and b end as
  // rank(matchinfo(T),:(a):,:(b):) DESC, highest rank first. The text is passed as an argument,
  // not as the format, so a % in the match words is not taken for a placeholder.
  for (double w : PerFieldWeight) where = FormatUTF8("%,:(%):", {where, w});
  where += ") DESC";
  return FTSMatch(Table, where, DocID);
}

// ---- BLOBs ------------------------------------------------------------------------------------------

bool TSQLRest::RetrieveBlob(TSQLRecordClass Table, int32_t aID, const RawUTF8& BlobFieldName,
                            std::unique_ptr<TStream>& BlobStream) {
  // The caller gets a stream even on failure, then an empty one, so the result and not the pointer
  // tells whether the BLOB was read.
  auto stream = std::make_unique<TRawByteStringStream>();
  TSQLRawBlob data;
  const bool ok = RetrieveBlob(Table, aID, BlobFieldName, data);
  if (ok) {
    stream->WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
    // Writing leaves the position at the end; without this step the caller's first read would
    // return nothing.
    stream->SetPosition(0);
  }
  BlobStream = std::move(stream);
  return ok;
}

bool TSQLRest::UpdateBlob(TSQLRecordClass Table, int32_t aID, const RawUTF8& BlobFieldName, TStream* BlobData) {
  if (!BlobData) return false;
  // Seeking to the end gives the size, and the rewind makes the whole stream count, wherever its
  // position was. The stream is left at its end after a full read.
  const int64_t size = BlobData->Seek(0, soFromEnd);
  BlobData->Seek(0, soFromBeginning);
  TSQLRawBlob data;
  // A negative size is raised to 0 before the cast, which would otherwise turn it into a huge
  // unsigned length.
  data.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
  // A short read cancels the update, so a partly read BLOB is not stored. An empty stream skips
  // the read and stores an empty BLOB.
  if (size > 0 && BlobData->Read(data.data(), size) != size) return false;
  return UpdateBlob(Table, aID, BlobFieldName, data);
}

bool TSQLRest::UpdateBlob(TSQLRecordClass Table, int32_t aID, const RawUTF8& BlobFieldName, const void* BlobData,
                          int64_t BlobSize) {
  // A null pointer is refused even with size 0; to store an empty BLOB, pass a valid pointer and
  // 0. The size is given explicitly, so zero bytes inside the data are kept.
  if (!BlobData || BlobSize < 0) return false;
  return UpdateBlob(Table, aID, BlobFieldName,
                    TSQLRawBlob(static_cast<const char*>(BlobData), static_cast<size_t>(BlobSize)));
}

// ---- custom queries -----------------------------------------------------------------------------------

bool TSQLRest::QueryIsTrue(TSQLRecordClass aTable, int32_t aID, TSQLFieldType FieldType, const char* Value,
                           TSQLQueryOperator Operator, const void* Reference) {
  (void)aTable;
  if (aID == 0 || !Reference || FieldType == sftMany) return false;
  // These types are compared as plain UTF-8 text.
  if (FieldType == sftUnknown || FieldType == sftObject || FieldType == sftBlob || FieldType == sftBlobDynArray)
    FieldType = sftUTF8Text;
  const char* ref = static_cast<const char*>(Reference);
  const char* val = Value ? Value : "";
  // Runs only for the operators that call it. It uses the comparison registered for the field
  // type, or strcmp where the table holds none, and a null Value has already become an empty text.
  auto cmp = [&] {
    TUTF8Compare c = SQLFieldTypeComp[FieldType];
    return c ? c(val, ref) : std::strcmp(val, ref);
  };
  switch (Operator) {
    case qoNone: return true;
    case qoEqualTo: return cmp() == 0;
    case qoNotEqualTo: return cmp() != 0;
    case qoLessThan: return cmp() < 0;
    case qoLessThanOrEqualTo: return cmp() <= 0;
    case qoGreaterThan: return cmp() > 0;
    case qoGreaterThanOrEqualTo: return cmp() >= 0;
    // The two case-sensitive operators go round the field type's comparison and match byte for
    // byte.
    case qoEqualToWithCase: return std::strcmp(val, ref) == 0;
    case qoNotEqualToWithCase: return std::strcmp(val, ref) != 0;
    case qoContains: return ContainsUTF8Upper(ref, val) != 0;
    case qoBeginWith: return Value && *ref && UTF8StartsWithUpper(Value, ref);
    case qoSoundsLikeEnglish:
    // For the sound operators Reference points to a prepared TSoundExSearch and not to text. The
    // three languages share one call because the search object already carries what it needs.
    case qoSoundsLikeFrench:
    case qoSoundsLikeSpanish:
      return SoundExSearchUTF8(*static_cast<const TSoundExSearch*>(Reference), val);
  }
  return false;
}

// Registers the event once per value of the enumeration, both ends included: a range of 0 to 2
// adds three entries. Types other than enumerations are ignored, and a repeated call appends again
// instead of replacing.
void TSQLRest::QueryAddCustom(const plat::TTypeInfo* aTypeInfo, TSQLQueryEvent aEvent, TSQLQueryOperators aOperators) {
  if (!aEvent || !aTypeInfo || aTypeInfo->Kind != plat::tkEnumeration) return;
  TEnumType e(aTypeInfo);
  if (!e.Valid()) return;
  for (int64_t v = e.MinValue(); v <= e.MaxValue(); ++v)
    fQueryCustom.push_back({aTypeInfo, static_cast<int32_t>(v), aEvent, aOperators});
}

// ---- the record cache -----------------------------------------------------------------------------------

namespace {
// A stamp of 0 means "no content": a store at tick 0 is recorded as 1.
uint32_t CacheTick() {
  const uint32_t t = plat::GetTickCount();
  return t ? t : 1;
}
}  // namespace

// Binary search, which relies on Values being sorted by ID. With IDs 3, 7, 9 a search for 7 gives
// 1, while 8 stops at 9 and gives -1. The caller must hold Mutex, and the index is valid only as
// long as it does.
int32_t TSQLRestCacheEntry::Find(int32_t aID) const {
  auto it = std::lower_bound(Values.begin(), Values.end(), aID,
                             [](const TSQLRestCacheEntryValue& v, int32_t id) { return v.ID < id; });
  return it != Values.end() && it->ID == aID ? static_cast<int32_t>(it - Values.begin()) : -1;
}

// Takes no lock, so the caller must already hold Mutex. An index of -1 is accepted, which lets
// callers pass the result of Find directly.
void TSQLRestCacheEntry::FlushCacheEntry(int32_t Index) {
  if (Index < 0 || Index >= Count()) return;
  if (CacheAll) {
    Values.erase(Values.begin() + Index);
  } else {
    // Outside CacheAll the list of IDs is itself the setting that says which records to cache, so
    // only the content goes and the slot stays.
    Values[static_cast<size_t>(Index)].TimeStamp = 0;
    Values[static_cast<size_t>(Index)].JSON.clear();
  }
}

// Locks Mutex itself, so it must not be called with the lock held. The cache settings and the
// chosen IDs survive.
void TSQLRestCacheEntry::FlushCacheAllEntries() {
  std::lock_guard<std::mutex> l(Mutex);
  if (!CacheEnable) return;
  if (CacheAll) {
    Values.clear();
  } else {
    for (auto& v : Values) {
      v.TimeStamp = 0;
      v.JSON.clear();
    }
  }
}

void TSQLRestCacheEntry::SetJSON(int32_t aID, const RawUTF8& aJSON) {
  std::lock_guard<std::mutex> l(Mutex);
  const int32_t i = Find(aID);
  if (i >= 0) {
    Values[static_cast<size_t>(i)] = {aID, CacheTick(), aJSON};
  } else if (CacheAll) {
    // An ID without a slot is added only when the whole table is cached; otherwise it was not
    // chosen and is ignored. Inserting at the lower bound keeps the order that Find depends on.
    auto it = std::lower_bound(Values.begin(), Values.end(), aID,
                               [](const TSQLRestCacheEntryValue& v, int32_t id) { return v.ID < id; });
    Values.insert(it, {aID, CacheTick(), aJSON});
  }
}

// The record is turned into JSON before the other overload locks Mutex, which keeps the lock
// short.
void TSQLRestCacheEntry::SetJSON(const TSQLRecord* aRecord) {
  SetJSON(aRecord->ID(), aRecord->GetJSONValues(true, false, soInsert));
}

bool TSQLRestCacheEntry::RetrieveJSON(int32_t aID, RawUTF8& aJSON) {
  std::lock_guard<std::mutex> l(Mutex);
  const int32_t i = Find(aID);
  if (i < 0) return false;
  TSQLRestCacheEntryValue& v = Values[static_cast<size_t>(i)];
  // The ID was chosen for caching but has no content yet, or was flushed.
  if (v.TimeStamp == 0) return false;
  const uint32_t t = plat::GetTickCount();
  // TimeOut 0 means that rows do not expire. A row stored at tick 1000 with TimeOut 500 is served
  // up to 1499 and dropped at 1500. A current tick below the stamp, as after the 32-bit counter
  // wraps, also counts as expired.
  if (TimeOut == 0 || (v.TimeStamp <= t && t < static_cast<uint32_t>(v.TimeStamp + TimeOut))) {
    aJSON = v.JSON;
    return true;
  }
  FlushCacheEntry(i);
  return false;
}

// Works on a copy of the JSON, so the record is filled after Mutex is released. The ID is set last
// from the lookup key, whatever the JSON says about it.
bool TSQLRestCacheEntry::RetrieveJSON(int32_t aID, TSQLRecord* aValue) {
  RawUTF8 json;
  if (!RetrieveJSON(aID, json)) return false;
  aValue->FillFrom(json);
  aValue->SetID(aID);
  return true;
}

TSQLRestCache::TSQLRestCache(TSQLRest* aRest) : fRest(aRest) {
  if (!aRest) throw EBusinessLayerException("TSQLRestCache.Create");
  // The position in fCache is the table's index in the model. The number of entries is fixed here,
  // so a table the model gains later has no entry.
  const size_t n = aRest->Model() ? aRest->Model()->Tables().size() : 0;
  for (size_t i = 0; i < n; ++i) fCache.push_back(std::make_unique<TSQLRestCacheEntry>());
}

TSQLRestCache::~TSQLRestCache() = default;

// Gives -1 for a table without an entry; Entry turns that into null, so the two calls can be
// chained without a check between them.
int32_t TSQLRestCache::TableIndexOf(TSQLRecordClass aTable) const {
  if (!aTable || !fRest->Model()) return -1;
  const int32_t i = fRest->Model()->GetTableIndex(aTable);
  return i >= 0 && i < static_cast<int32_t>(fCache.size()) ? i : -1;
}

TSQLRestCacheEntry* TSQLRestCache::Entry(int32_t aTableIndex) {
  return aTableIndex >= 0 && aTableIndex < static_cast<int32_t>(fCache.size())
             ? fCache[static_cast<size_t>(aTableIndex)].get()
             : nullptr;
}

// Caches the whole table from now on. Existing rows and single-ID slots are dropped, and the cache
// fills only as SetJSON is called.
bool TSQLRestCache::SetCache(TSQLRecordClass aTable) {
  const int32_t i = TableIndexOf(aTable);
  if (i < 0 || !fRest->IsCacheWorthy(i)) return false;
  TSQLRestCacheEntry& e = *fCache[static_cast<size_t>(i)];
  std::lock_guard<std::mutex> l(e.Mutex);
  e.CacheEnable = true;
  e.CacheAll = true;
  e.Values.clear();
  return true;
}

// Chooses one record for caching. True means that the table and ID are valid; a table that is not
// cache-worthy also returns true, with nothing registered.
bool TSQLRestCache::SetCache(TSQLRecordClass aTable, int32_t aID) {
  const int32_t i = TableIndexOf(aTable);
  if (i < 0 || aID <= 0) return false;
  if (fRest->IsCacheWorthy(i)) {
    TSQLRestCacheEntry& e = *fCache[static_cast<size_t>(i)];
    std::lock_guard<std::mutex> l(e.Mutex);
    e.CacheEnable = true;
    // With CacheAll set, no slot is needed. Otherwise an empty one with stamp 0 is reserved, which
    // reads as a miss until SetJSON fills it.
    if (!e.CacheAll && e.Find(aID) < 0) {
      auto it = std::lower_bound(e.Values.begin(), e.Values.end(), aID,
                                 [](const TSQLRestCacheEntryValue& v, int32_t id) { return v.ID < id; });
      e.Values.insert(it, {aID, 0, RawUTF8()});
    }
  }
  return true;
}

bool TSQLRestCache::SetCache(const TSQLRecord* aRecord) {
  if (!aRecord || aRecord->ID() <= 0) return false;
  return SetCache(aRecord->RecordClass(), aRecord->ID());
}

// The limit is in milliseconds and is checked on reading, so it also applies to rows already
// stored. It does not switch caching on.
bool TSQLRestCache::SetTimeOut(TSQLRecordClass aTable, uint32_t aTimeout) {
  const int32_t i = TableIndexOf(aTable);
  if (i < 0 || !fRest->IsCacheWorthy(i)) return false;
  TSQLRestCacheEntry& e = *fCache[static_cast<size_t>(i)];
  std::lock_guard<std::mutex> l(e.Mutex);
  e.TimeOut = aTimeout;
  return true;
}

// Unlike Flush, this also drops the settings: caching stays off for each table until SetCache is
// called again.
void TSQLRestCache::Clear() {
  for (auto& e : fCache) {
    std::lock_guard<std::mutex> l(e->Mutex);
    e->Values.clear();
    e->CacheAll = false;
    e->CacheEnable = false;
    e->TimeOut = 0;
  }
}

void TSQLRestCache::Flush() {
  for (auto& e : fCache) e->FlushCacheAllEntries();
}

void TSQLRestCache::Flush(TSQLRecordClass aTable) {
  if (TSQLRestCacheEntry* e = Entry(TableIndexOf(aTable))) e->FlushCacheAllEntries();
}

void TSQLRestCache::Flush(TSQLRecordClass aTable, int32_t aID) {
  if (TSQLRestCacheEntry* e = Entry(TableIndexOf(aTable))) {
    std::lock_guard<std::mutex> l(e->Mutex);
    e->FlushCacheEntry(e->Find(aID));
  }
}

// Stores the record's new content after an insert or update; other actions are ignored, and
// deletions go through NotifyDeletion.
void TSQLRestCache::Notify(const TSQLRecord* aRecord, TSQLOccasion aAction) {
  if (!aRecord || aRecord->ID() <= 0 || (aAction != soInsert && aAction != soUpdate)) return;
  TSQLRestCacheEntry* e = Entry(TableIndexOf(aRecord->RecordClass()));
  if (e && e->CacheEnable) e->SetJSON(aRecord);
}

void TSQLRestCache::Notify(TSQLRecordClass aTable, int32_t aID, const RawUTF8& aJSON, TSQLOccasion aAction) {
  Notify(TableIndexOf(aTable), aID, aJSON, aAction);
}

// Refuses only deletions, so JSON from occasions other than insert and update can fill the cache
// too.
void TSQLRestCache::Notify(int32_t aTableIndex, int32_t aID, const RawUTF8& aJSON, TSQLOccasion aAction) {
  if (aID <= 0 || aJSON.empty() || aAction == soDelete) return;
  TSQLRestCacheEntry* e = Entry(aTableIndex);
  if (e && e->CacheEnable) e->SetJSON(aID, aJSON);
}

void TSQLRestCache::NotifyDeletion(TSQLRecordClass aTable, int32_t aID) { NotifyDeletion(TableIndexOf(aTable), aID); }

void TSQLRestCache::NotifyDeletion(int32_t aTableIndex, int32_t aID) {
  TSQLRestCacheEntry* e = Entry(aTableIndex);
  if (!e || aID <= 0 || !e->CacheEnable) return;
  std::lock_guard<std::mutex> l(e->Mutex);
  e->FlushCacheEntry(e->Find(aID));
}

// False means that the caller has to fetch the record elsewhere; aValue is then unchanged.
bool TSQLRestCache::Retrieve(int32_t aID, TSQLRecord* aValue) {
  if (!aValue || aID <= 0) return false;
  TSQLRestCacheEntry* e = Entry(TableIndexOf(aValue->RecordClass()));
  return e && e->CacheEnable && e->RetrieveJSON(aID, aValue);
}

// An empty text stands for a miss.
RawUTF8 TSQLRestCache::Retrieve(int32_t aTableIndex, int32_t aID) {
  RawUTF8 json;
  TSQLRestCacheEntry* e = Entry(aTableIndex);
  if (e && aID > 0 && e->CacheEnable) e->RetrieveJSON(aID, json);
  return json;
}

// Counts slots with content only, not IDs merely chosen for caching. Expired rows still count
// until a read drops them.
int32_t TSQLRestCache::CachedEntries() {
  int32_t n = 0;
  for (auto& e : fCache) {
    std::lock_guard<std::mutex> l(e->Mutex);
    if (!e->CacheEnable) continue;
    for (const auto& v : e->Values) n += v.TimeStamp != 0;
  }
  return n;
}

// An estimate: the JSON length plus a fixed 28 per filled row, so rows of 100 and 50 bytes give
// 206.
int64_t TSQLRestCache::CachedMemory() {
  int64_t n = 0;
  for (auto& e : fCache) {
    std::lock_guard<std::mutex> l(e->Mutex);
    if (!e->CacheEnable) continue;
    for (const auto& v : e->Values)
      if (v.TimeStamp != 0) n += static_cast<int64_t>(v.JSON.size()) + 28;
  }
  return n;
}

}  // namespace kor
