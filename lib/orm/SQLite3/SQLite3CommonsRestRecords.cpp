// Record operations that ask a REST object: the loading constructors, fills prepared from a
// query, full-text index optimisation and the many-to-many pivot queries.

#include <memory>

#include "lib/orm/KorParse.h"
#include "lib/orm/KorText.h"
#include "lib/orm/SQLite3/SQLite3CommonsRest.h"
#include "lib/orm/SQLite3/SQLite3CommonsServer.h"

namespace kor {

// ---- loading constructors -----------------------------------------------------------------------------

std::unique_ptr<TSQLRecord> TSQLRecord::Create(TSQLRecordClass aClass, TSQLRest* aClient, int32_t aID,
                                               bool ForUpdate) {
  std::unique_ptr<TSQLRecord> r = NewRecord(aClass);
  if (r && aClient) aClient->Retrieve(aID, r.get(), ForUpdate);
  return r;
}

std::unique_ptr<TSQLRecord> TSQLRecord::Create(TSQLRecordClass aClass, TSQLRest* aClient, const RawUTF8& aSQLWhere) {
  std::unique_ptr<TSQLRecord> r = NewRecord(aClass);
  if (r && aClient) aClient->Retrieve(aSQLWhere, r.get());
  return r;
}

std::unique_ptr<TSQLRecord> TSQLRecord::Create(TSQLRecordClass aClass, TSQLRest* aClient,
                                               const RawUTF8& aSQLWhereFormat, std::span<const TVarRec> aArgs,
                                               std::span<const TVarRec> aBounds) {
  return Create(aClass, aClient, FormatUTF8WithParams(aSQLWhereFormat, aArgs, aBounds));
}

// ---- fills prepared from a query ----------------------------------------------------------------------

bool TSQLRecord::FillPrepare(TSQLRest* aClient, const RawUTF8& aSQLWhere, const RawUTF8& aCustomFieldsCSV,
                             TSQLCheckTableName aCheckTableName) {
  FillClose();
  const TSQLRecordProperties* props = RecordProps();
  if (!aClient || !props) return false;
  std::unique_ptr<TSQLTableJSON> t;
  if (aCustomFieldsCSV.empty())
    t = aClient->SelectAll(RecordClass(), aSQLWhere);
  else if (aCustomFieldsCSV.find(',') != RawUTF8::npos || props->IsFieldName(aCustomFieldsCSV))
    t = aClient->SelectFields(RecordClass(), aCustomFieldsCSV, aSQLWhere);
  if (!t) return false;
  t->SetOwnerMustFree(true);
  FillPrepare(t.release(), aCheckTableName);
  return true;
}

bool TSQLRecord::FillPrepare(TSQLRest* aClient, const RawUTF8& aSQLWhereFormat, std::span<const TVarRec> aArgs,
                             std::span<const TVarRec> aBounds, const RawUTF8& aCustomFieldsCSV) {
  if (aSQLWhereFormat.empty() || (aArgs.empty() && aBounds.empty())) return false;
  return FillPrepare(aClient, FormatUTF8WithParams(aSQLWhereFormat, aArgs, aBounds), aCustomFieldsCSV, ctnNoCheck);
}

bool TSQLRecord::FillPrepare(TSQLRest* aClient, const std::vector<int32_t>& aIDs, const RawUTF8& aCustomFieldsCSV) {
  if (aIDs.empty()) return false;
  RawUTF8 where = "ID in (";
  for (size_t i = 0; i < aIDs.size(); ++i) {
    if (i) where += ',';
    where += std::to_string(aIDs[i]);
  }
  where += ')';
  return FillPrepare(aClient, where, aCustomFieldsCSV, ctnNoCheck);
}

std::unique_ptr<TSQLRecord> TSQLRecord::CreateAndFillPrepare(TSQLRecordClass aClass, TSQLRest* aClient,
                                                             const RawUTF8& aSQLWhere,
                                                             const RawUTF8& aCustomFieldsCSV) {
  std::unique_ptr<TSQLRecord> r = NewRecord(aClass);
  if (r) r->FillPrepare(aClient, aSQLWhere, aCustomFieldsCSV, ctnNoCheck);
  return r;
}

std::unique_ptr<TSQLRecord> TSQLRecord::CreateAndFillPrepare(TSQLRecordClass aClass, TSQLRest* aClient,
                                                             const RawUTF8& aSQLWhereFormat,
                                                             std::span<const TVarRec> aArgs,
                                                             std::span<const TVarRec> aBounds,
                                                             const RawUTF8& aCustomFieldsCSV) {
  std::unique_ptr<TSQLRecord> r = NewRecord(aClass);
  if (r) r->FillPrepare(aClient, aSQLWhereFormat, aArgs, aBounds, aCustomFieldsCSV);
  return r;
}

std::unique_ptr<TSQLRecord> TSQLRecord::CreateAndFillPrepare(TSQLRecordClass aClass, TSQLRest* aClient,
                                                             const std::vector<int32_t>& aIDs,
                                                             const RawUTF8& aCustomFieldsCSV) {
  std::unique_ptr<TSQLRecord> r = NewRecord(aClass);
  if (r) r->FillPrepare(aClient, aIDs, aCustomFieldsCSV);
  return r;
}

// ---- full text ------------------------------------------------------------------------------------------

bool TSQLRecordFTS3::OptimizeFTS3Index(TSQLRecordClass aClass, TSQLRestServer* Server) {
  if (!Server || !aClass) return false;
  const RawUTF8 name = TSQLRecord::SQLTableName(aClass);
  return Server->EngineExecuteAll(FormatUTF8("INSERT INTO %(%) VALUES('optimize');", {name, name}));
}

// ---- many-to-many ---------------------------------------------------------------------------------------

namespace {

// The pivot row of a source and destination pair; 0 when none.
int32_t PivotRowID(TSQLRest* aClient, TSQLRecordClass Pivot, int32_t aSourceID, int32_t aDestID) {
  return UTF8ToInteger(
      aClient->OneFieldValue(Pivot, "RowID", FormatUTF8("Source=:(%): AND Dest=:(%):", {aSourceID, aDestID}))
          .c_str());
}

}  // namespace

bool TSQLRecordMany::ManyAdd(TSQLRest* aClient, int32_t aSourceID, int32_t aDestID, bool NoDuplicates) {
  if (!aClient || aSourceID == 0 || aDestID == 0 || !HasSourceDest()) return false;
  if (NoDuplicates && PivotRowID(aClient, RecordClass(), aSourceID, aDestID) != 0) return false;
  SetSourceID(aSourceID);
  SetDestID(aDestID);
  return aClient->Add(this, true) != 0;
}

bool TSQLRecordMany::ManyAdd(TSQLRest* aClient, int32_t aDestID, bool NoDuplicates) {
  return ManyAdd(aClient, SourceID(), aDestID, NoDuplicates);
}

bool TSQLRecordMany::ManyDelete(TSQLRest* aClient, int32_t aSourceID, int32_t aDestID, bool aUseBatchMode) {
  // Batches belong to the URI client; without one the deletion is made at once.
  (void)aUseBatchMode;
  if (!aClient || aSourceID == 0 || aDestID == 0 || !HasSourceDest()) return false;
  const int32_t id = PivotRowID(aClient, RecordClass(), aSourceID, aDestID);
  return id != 0 && aClient->Delete(RecordClass(), id);
}

bool TSQLRecordMany::ManyDelete(TSQLRest* aClient, int32_t aDestID, bool aUseBatchMode) {
  return ManyDelete(aClient, SourceID(), aDestID, aUseBatchMode);
}

bool TSQLRecordMany::ManySelect(TSQLRest* aClient, int32_t aSourceID, int32_t aDestID) {
  if (!aClient || aSourceID == 0 || aDestID == 0 || !HasSourceDest()) return false;
  return aClient->Retrieve(FormatUTF8("Source=:(%): AND Dest=:(%):", {aSourceID, aDestID}), this);
}

bool TSQLRecordMany::ManySelect(TSQLRest* aClient, int32_t aDestID) {
  return ManySelect(aClient, SourceID(), aDestID);
}

bool TSQLRecordMany::DestGet(TSQLRest* aClient, int32_t aSourceID, TIntegerDynArray& DestIDs) {
  DestIDs.clear();
  const RawUTF8 where = IDWhereSQL(aClient, aSourceID, false);
  if (where.empty()) return false;
  std::vector<int32_t> ids;
  const bool ok = aClient->OneFieldValues(RecordClass(), "Dest", where, ids);
  DestIDs.assign(ids.begin(), ids.end());
  return ok;
}

bool TSQLRecordMany::DestGet(TSQLRest* aClient, TIntegerDynArray& DestIDs) {
  return DestGet(aClient, SourceID(), DestIDs);
}

bool TSQLRecordMany::SourceGet(TSQLRest* aClient, int32_t aDestID, TIntegerDynArray& SourceIDs) {
  SourceIDs.clear();
  const RawUTF8 where = IDWhereSQL(aClient, aDestID, true);
  if (where.empty()) return false;
  std::vector<int32_t> ids;
  const bool ok = aClient->OneFieldValues(RecordClass(), "Source", where, ids);
  SourceIDs.assign(ids.begin(), ids.end());
  return ok;
}

int32_t TSQLRecordMany::FillMany(TSQLRest* aClient, int32_t aSourceID, const RawUTF8& aAndWhereSQL) {
  FillClose();
  if (aSourceID == 0) aSourceID = SourceID();
  const RawUTF8 where = IDWhereSQL(aClient, aSourceID, false, aAndWhereSQL);
  if (where.empty() || !FillPrepare(aClient, where, RawUTF8(), ctnNoCheck)) return 0;
  return FillTable() ? FillTable()->RowCount() : 0;
}

int32_t TSQLRecordMany::FillManyFromDest(TSQLRest* aClient, int32_t aDestID, const RawUTF8& aAndWhereSQL) {
  FillClose();
  const RawUTF8 where = IDWhereSQL(aClient, aDestID, true, aAndWhereSQL);
  if (where.empty() || !FillPrepare(aClient, where, RawUTF8(), ctnNoCheck)) return 0;
  return FillTable() ? FillTable()->RowCount() : 0;
}

std::unique_ptr<TSQLTable> TSQLRecordMany::DestGetJoinedTable(TSQLRest* aClient, const RawUTF8& aDestWhereSQL,
                                                              int32_t aSourceID, TSQLRecordManyJoinKind JoinKind,
                                                              const RawUTF8& aCustomFieldsCSV) {
  const TSQLRecordProperties* props = RecordProps();
  if (!aClient || !props || !HasSourceDest()) return nullptr;
  if (aSourceID == 0) aSourceID = SourceID();
  if (aSourceID == 0) return nullptr;
  TSQLRecordClass destClass = props->RecordManyDestClass();
  const TSQLRecordProperties* dest = TSQLRecord::RecordProps(destClass);
  if (!dest) return nullptr;
  const RawUTF8& pivotName = props->SQLTableName;
  const RawUTF8& destName = dest->SQLTableName;
  auto prefixed = [&](const RawUTF8& table, const TSQLRecordProperties* p) {
    if (aCustomFieldsCSV.empty()) return p->SQLTableSimpleFields[1][1];
    RawUTF8 out;
    size_t start = 0;
    while (start <= aCustomFieldsCSV.size()) {
      size_t comma = aCustomFieldsCSV.find(',', start);
      if (comma == RawUTF8::npos) comma = aCustomFieldsCSV.size();
      if (!out.empty()) out += ',';
      out += table + "." + TrimRawUTF8(aCustomFieldsCSV.substr(start, comma - start));
      start = comma + 1;
    }
    return out;
  };
  RawUTF8 select;
  switch (JoinKind) {
    case jkDestID: select = destName + ".RowID"; break;
    case jkPivotID: select = pivotName + ".RowID"; break;
    case jkDestFields: select = prefixed(destName, dest); break;
    case jkPivotFields: select = prefixed(pivotName, props); break;
    case jkPivotAndDestFields:
      select = aCustomFieldsCSV.empty() ? props->SQLTableSimpleFields[1][1] + "," + dest->SQLTableSimpleFields[1][1]
                                        : aCustomFieldsCSV;
      break;
  }
  const char* pattern;
  if (aDestWhereSQL.empty())
    pattern = "SELECT % FROM %,% WHERE %.Source=:(%): AND %.Dest=%.RowID";
  else if (aDestWhereSQL.find(":(") != RawUTF8::npos)
    pattern = "SELECT % FROM %,% WHERE %.Source=:(%): AND %.Dest=%.RowID AND %";
  else
    pattern = "SELECT % FROM %,% WHERE %.Source=% AND %.Dest=%.RowID AND %";
  const RawUTF8 sql =
      FormatUTF8(pattern, {select, destName, pivotName, pivotName, aSourceID, pivotName, destName, aDestWhereSQL});
  return aClient->ExecuteList({RecordClass(), destClass}, sql);
}

bool TSQLRecordMany::DestGetJoined(TSQLRest* aClient, const RawUTF8& aDestWhereSQL, int32_t aSourceID,
                                   TIntegerDynArray& DestIDs) {
  DestIDs.clear();
  std::unique_ptr<TSQLTable> t = DestGetJoinedTable(aClient, aDestWhereSQL, aSourceID, jkDestID);
  if (!t) return false;
  std::vector<int32_t> ids;
  t->GetRowValues(0, ids);
  DestIDs.assign(ids.begin(), ids.end());
  return true;
}

std::unique_ptr<TSQLRecord> TSQLRecordMany::DestGetJoined(TSQLRest* aClient, const RawUTF8& aDestWhereSQL,
                                                          int32_t aSourceID) {
  const TSQLRecordProperties* props = RecordProps();
  if (!props) return nullptr;
  std::unique_ptr<TSQLTable> t = DestGetJoinedTable(aClient, aDestWhereSQL, aSourceID, jkDestFields);
  if (!t) return nullptr;
  std::unique_ptr<TSQLRecord> r = TSQLRecord::NewRecord(props->RecordManyDestClass());
  if (!r) return nullptr;
  t->SetOwnerMustFree(true);
  r->FillPrepare(t.release(), ctnTrimExisting);
  return r;
}

}  // namespace kor
