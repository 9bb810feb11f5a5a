// Virtual tables: modules, tables and cursors, and the JSON and binary tables kept by an in-memory
// engine.

#include "lib/orm/SQLite3/SQLite3CommonsVirtualTable.h"

#include <mutex>
#include <vector>

#include "lib/orm/KorText.h"
#include "lib/orm/SQLite3/SQLite3CommonsModel.h"
#include "lib/orm/SQLite3/SQLite3CommonsStatic.h"
#include "platform/Files.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

// Lets SQL statements work on rows that an in-memory static engine keeps. A module copies the
// properties of a registered table class, and the table's constructor uses them to build its
// engine and hand the server a plain pointer to it. For a query, Prepare marks the constraints the
// table answers itself, then a cursor's Search turns their values into an index range that Next
// and Column walk. Writes go through Insert, Update and Delete to the engine, then to the server's
// record cache if there is one. The mutex guards only the class list; the rows are guarded by the
// engine's storage lock.
BOOST_DESCRIBE_STRUCT(TSQLVirtualTable, (plat::TObject), ())
QM_TYPEINFO_CLASS(TSQLVirtualTable, "SQLite3Commons")
BOOST_DESCRIBE_STRUCT(TSQLVirtualTableJSON, (TSQLVirtualTable), ())
QM_TYPEINFO_CLASS(TSQLVirtualTableJSON, "SQLite3Commons")
BOOST_DESCRIBE_STRUCT(TSQLVirtualTableBinary, (TSQLVirtualTableJSON), ())
QM_TYPEINFO_CLASS(TSQLVirtualTableBinary, "SQLite3Commons")

// ---- prepared queries -------------------------------------------------------------------------------

bool TSQLVirtualTablePrepared::IsWhereIDEquals(bool CalledFromPrepare) const {
  // While a query is prepared the value is not known yet, so only the shape of the constraint is
  // tested then; Search passes false and also tests the type.
  return WhereCount == 1 && Where[0].Column == -1 && Where[0].Operation == soEqualTo &&
         (CalledFromPrepare || Where[0].Value.VType == plat::varInt64);
}

bool TSQLVirtualTablePrepared::IsWhereOneFieldEquals() const {
  // Requiring a column of 0 or more keeps out both the ID (-1) and unusable constraints (-2).
  return WhereCount == 1 && Where[0].Column >= 0 && Where[0].Operation == soEqualTo;
}

// ---- table classes ----------------------------------------------------------------------------------

namespace {

// Guards the list below. It is not recursive, so nothing that registers a class may run while it
// is held.
std::mutex gTableClassesLock;
// Entries are held by pointer, so the addresses handed to modules stay valid when the vector
// grows.
std::vector<std::unique_ptr<TSQLVirtualTableClass>>& TableClasses() {
  static std::vector<std::unique_ptr<TSQLVirtualTableClass>> list;
  return list;
}

// The value of a constraint as the text form that the record layer reads.
RawUTF8 VarDataText(const TSQLVarData& V) {
  // Texts and blobs are copied by their length, so zero bytes inside them survive. Null and
  // unknown types give an empty text.
  switch (V.VType) {
    case plat::varInt64: return Int64ToUTF8(V.VInt64);
    case plat::varDouble: return DoubleToUTF8(V.VDouble);
    case plat::varString:
    case varSQLBlob: return V.VText ? RawUTF8(V.VText, V.VLength) : RawUTF8();
    default: return RawUTF8();
  }
}

// The values of one row of the database, one per field. A NULL (a column the statement did not
// give) keeps the field's value; a value of another type is converted through its text.
bool SetRowValues(TSQLRecord* Rec, std::span<const TSQLVarData> Values) {
  // Fields before a failing one have already been changed when this returns false, so callers must
  // discard the record, as Insert and Update do.
  const TSQLRecordProperties* props = Rec->RecordProps();
  if (!props || Values.size() != props->Fields.size()) return false;
  for (size_t i = 0; i < Values.size(); ++i)
    if (Values[i].VType != plat::varNull && !Rec->SetFieldVarData(static_cast<int32_t>(i), Values[i])) return false;
  return true;
}

}  // namespace

const TSQLVirtualTableClass* RegisterVirtualTableClass(const TSQLVirtualTableClass& aClass) {
  if (!aClass.ClassType) return nullptr;
  std::lock_guard lock(gTableClassesLock);
  // A class registered again is overwritten in place, so pointers to its entry stay valid. Modules
  // already built keep the properties they copied.
  for (auto& c : TableClasses())
    if (c->ClassType == aClass.ClassType) {
      *c = aClass;
      return c.get();
    }
  TableClasses().push_back(std::make_unique<TSQLVirtualTableClass>(aClass));
  return TableClasses().back().get();
}

const TSQLVirtualTableClass* FindVirtualTableClass(const plat::TClassInfo* aClass) {
  // The ready-made implementations are always known.
  static const bool builtIns = [] {
    VirtualTableClassOf<TSQLVirtualTableJSON>();
    VirtualTableClassOf<TSQLVirtualTableBinary>();
    return true;
  }();
  (void)builtIns;
  // Locked only after the static above is initialised, because registering the built-in classes
  // takes this same mutex and would deadlock.
  std::lock_guard lock(gTableClassesLock);
  for (auto& c : TableClasses())
    if (c->ClassType == aClass) return c.get();
  return nullptr;
}

// ---- modules ----------------------------------------------------------------------------------------

TSQLVirtualTableModule::TSQLVirtualTableModule(const TSQLVirtualTableClass* aTableClass, TSQLRestServer* aServer)
    : fTableClass(aTableClass), fServer(aServer) {
  if (!aTableClass || !aTableClass->GetTableModuleProperties)
    throw EModelException(FormatUTF8("Invalid parameters to %.Create", {ObjectClassName(this)}));
  aTableClass->GetTableModuleProperties(fFeatures);
  fModuleName = TSQLVirtualTable::ModuleName(aTableClass->ClassType);
  // Without an extension from the table class, the module name in ASCII lower case is used: module
  // JSON gives "json". TSQLVirtualTableBinary sets "data", so it skips this step.
  if (fFeatures.FileExtension.empty())
    for (char c : fModuleName) fFeatures.FileExtension += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
}

std::string TSQLVirtualTableModule::FileName(const RawUTF8& aTableName) const {
  const std::string name = aTableName + "." + fFeatures.FileExtension;
  // With an empty path the file goes to the program folder. Otherwise a slash is added only if
  // missing: path "/db" or "/db/", table "Doc" and extension "json" all give "/db/Doc.json".
  if (fFilePath.empty()) return (plat::ProgramFolder() / name).string();
  std::string path = fFilePath;
  if (path.back() != '/') path += '/';
  return path + name;
}

// ---- tables -----------------------------------------------------------------------------------------

RawUTF8 TSQLVirtualTable::ModuleName(const plat::TClassInfo* aClass) { return VirtualTableModuleName(aClass); }

RawUTF8 TSQLVirtualTable::StructureFromClass(TSQLRecordClass aClass, const RawUTF8& aTableName) {
  const TSQLRecordProperties* props = TSQLRecord::RecordProps(aClass);
  if (!props) return RawUTF8();
  RawUTF8 r = "CREATE TABLE " + aTableName + " (";
  bool any = false;
  for (size_t i = 0; i < props->Fields.size(); ++i) {
    const std::string_view type = SQLFieldTypeToSQL(props->FieldType[i]);
    // Field types without an SQL form get no column.
    if (type.empty()) continue;
    r += props->FieldsName[i];
    r += type;
    any = true;
  }
  // Each type text ends with a two-character separator, and the last one is cut off here. The flag
  // prevents cutting into the opening text when no column was written.
  if (any) r.resize(r.size() - 2);
  r += ')';
  return r;
}

TSQLVirtualTable::TSQLVirtualTable(TSQLVirtualTableModule* aModule, const RawUTF8& aTableName, int32_t FieldCount,
                                   const char* const* Fields)
    : fModule(aModule), fTableName(aTableName) {
  if (!aModule || aTableName.empty())
    throw EModelException(FormatUTF8("Invalid parameters to %.Create", {ObjectClassName(this)}));
  // A module without an engine factory is valid; its tables simply have no static engine.
  if (!aModule->StaticClass()) return;
  TSQLRestServer* server = aModule->Server();
  if (!server) throw EModelException(FormatUTF8("Missing aModule.Server for %.Create", {ObjectClassName(this)}));
  TSQLModel* model = server->Model();
  const int32_t i = model ? model->GetTableIndex(aTableName) : -1;
  // A table outside the server's model is still created but gets no engine. Engine() then returns
  // null, and the JSON table's write methods return false.
  if (i < 0) return;
  // The file format follows from the table class, not from the file extension, so classes derived
  // from TSQLVirtualTableBinary are binary too.
  const bool binary =
      aModule->TableClass()->ClassType->InheritsFrom(plat::ClassInfoFor<TSQLVirtualTableBinary>());
  fStatic = aModule->StaticClass()(model->Tables()[size_t(i)], server, aModule->FileName(aTableName), binary);
  fStaticTableIndex = i;
  // The server gets a plain pointer while this object keeps ownership, so the destructor has to
  // withdraw it.
  server->SetStaticVirtualTable(i, fStatic.get());
}

TSQLVirtualTable::~TSQLVirtualTable() {
  // The server's pointer is cleared before the engine is freed; in the other order the server
  // could reach a destroyed engine.
  if (fStatic && fModule && fModule->Server() && fStaticTableIndex >= 0)
    fModule->Server()->SetStaticVirtualTable(fStaticTableIndex, nullptr);
  fStatic.reset();
}

bool TSQLVirtualTable::Prepare(TSQLVirtualTablePrepared& Prepared) {
  if (fModule->Features().Features.Contains(vtWhereIDPrepared) && Prepared.IsWhereIDEquals(true)) {
    Prepared.Where[0].OmitCheck = true;
    // varAny asks for the constraint's value to be passed on to Search, which needs it to find the
    // row. OmitCheck tells the database not to test the equality again.
    Prepared.Where[0].Value.VType = varAny;
    Prepared.EstimatedCost = 1;
  } else {
    Prepared.EstimatedCost = 1E10;
  }
  return true;
}

RawUTF8 TSQLVirtualTable::Structure() {
  // The engine's class takes precedence; the module's record class serves tables without an
  // engine. With neither, the structure is empty.
  if (fStatic) return StructureFromClass(fStatic->StoredClass(), fTableName);
  if (fModule->RecordClass()) return StructureFromClass(fModule->RecordClass(), fTableName);
  return RawUTF8();
}

bool TSQLVirtualTable::Transaction(TSQLVirtualTableTransaction aState, int32_t aSavePoint) {
  if (!fModule->Features().Features.Contains(vtWrite)) return false;
  switch (aState) {
    case vttBegin:
    case vttSync:
    case vttCommit:
    case vttSavePoint:
    case vttRelease:
      return true;
    default:
      return false;
  }
}

// ---- cursors ------------------------------------------------------------------------------------------

bool TSQLVirtualTableCursorIndex::Search(const TSQLVirtualTablePrepared&) {
  // The range 0..-1 is the empty result, for which HasData is false.
  fCurrent = 0;
  fMax = -1;
  return true;
}

bool TSQLVirtualTableCursorIndex::Next() {
  // Stops one past the end, so extra calls do no harm: with fMax 2 the index goes 0, 1, 2, 3 and
  // stays at 3.
  if (fCurrent <= fMax) ++fCurrent;
  return true;
}

bool TSQLVirtualTableCursorJSON::Search(const TSQLVirtualTablePrepared& Prepared) {
  // Resets the range first, so each early return below leaves an empty result rather than the rows
  // of an earlier search.
  TSQLVirtualTableCursorIndex::Search(Prepared);
  auto* table = dynamic_cast<TSQLVirtualTableJSON*>(fTable);
  TSQLRestServerStaticInMemory* engine = table ? table->Engine() : nullptr;
  if (!engine) return false;
  // Held for this search only, not for the whole walk. Rows may change between calls, which is why
  // Column locks and checks the index again.
  TStorageLock lock(engine, false);
  if (engine->Count() == 0) return true;
  if (Prepared.IsWhereIDEquals(false)) {
    const int64_t id = Prepared.Where[0].Value.VInt64;
    // Engine IDs are 32-bit, so a larger value is treated as not found instead of being narrowed
    // to some other row's ID. A missing ID sets fCurrent back to 0 and leaves fMax at -1, which is
    // a successful but empty search.
    fCurrent = id > 0 && id <= INT32_MAX ? engine->IDToIndex(static_cast<int32_t>(id)) : -1;
    if (fCurrent >= 0) fMax = fCurrent; else fCurrent = 0;
    return true;
  }
  if (Prepared.IsWhereOneFieldEquals() && engine->UniqueFieldHash(Prepared.Where[0].Column)) {
    int32_t found = -1;
    // FindWhereEqual numbers fields from 1, so column 0 is passed as 1. One match is enough
    // because the field is unique; without a match the range stays empty and the search still
    // succeeds.
    engine->FindWhereEqual(Prepared.Where[0].Column + 1, VarDataText(Prepared.Where[0].Value),
                           [&](TSQLRecord*, int32_t Index) { found = Index; }, 1);
    if (found >= 0) fCurrent = fMax = found;
    return true;
  }
  // Full scan: 3 rows give the range 0..2. Constraints that Prepare did not mark with OmitCheck
  // are left for the database to test.
  fMax = engine->Count() - 1;
  return true;
}

bool TSQLVirtualTableCursorJSON::Column(int32_t aColumn, TSQLVarData& aResult) {
  auto* table = dynamic_cast<TSQLVirtualTableJSON*>(fTable);
  TSQLRestServerStaticInMemory* engine = table ? table->Engine() : nullptr;
  if (!engine || !HasData()) return false;
  TStorageLock lock(engine, false);
  // The list may have become shorter since Search set the range.
  if (fCurrent >= engine->Count()) return false;
  const TSQLRecord* row = engine->Items()[size_t(fCurrent)].get();
  if (aColumn < 0) {
    aResult = TSQLVarData{};
    aResult.VType = plat::varInt64;
    aResult.VInt64 = row->ID();
    return true;
  }
  if (aColumn >= engine->StoredClassProps()->FieldCount()) return false;
  // fColumnTemp backs texts and blobs in the result, so the next call may overwrite what an
  // earlier result points to.
  row->GetFieldVarData(aColumn, aResult, fColumnTemp);
  return true;
}

// ---- JSON and binary tables -----------------------------------------------------------------------------

void TSQLVirtualTableJSON::GetTableModuleProperties(TVirtualTableModuleProperties& aProperties) {
  aProperties.Features = {vtWrite, vtWhereIDPrepared};
  aProperties.CursorClass = &TSQLVirtualTableCursorJSON::Make;
  aProperties.StaticClass = [](TSQLRecordClass aClass, TSQLRestServer* aServer, const std::string& aFileName,
                               bool aBinaryFile) -> std::unique_ptr<TSQLRestServerStatic> {
    return std::make_unique<TSQLRestServerStaticInMemoryExternal>(aClass, aServer, aFileName, aBinaryFile);
  };
}

void TSQLVirtualTableBinary::GetTableModuleProperties(TVirtualTableModuleProperties& aProperties) {
  // The JSON properties come first and only the extension is changed after them, so both kinds
  // share cursor, features and engine factory.
  TSQLVirtualTableJSON::GetTableModuleProperties(aProperties);
  aProperties.FileExtension = "data";
}

TSQLRestServerStaticInMemory* TSQLVirtualTableJSON::Engine() const {
  // Null when the table has no engine or one of another type; callers must test it.
  return dynamic_cast<TSQLRestServerStaticInMemory*>(fStatic.get());
}

bool TSQLVirtualTableJSON::Prepare(TSQLVirtualTablePrepared& Prepared) {
  // The base class handles ID equality and sets the cost that the steps below refine.
  TSQLVirtualTable::Prepare(Prepared);
  TSQLRestServerStaticInMemory* engine = Engine();
  if (!engine) return true;
  TStorageLock lock(engine, false);
  // Must accept the same case as the unique-field branch of Search, since the database no longer
  // checks this equality itself.
  if (Prepared.IsWhereOneFieldEquals() && engine->UniqueFieldHash(Prepared.Where[0].Column)) {
    Prepared.Where[0].OmitCheck = true;
    Prepared.Where[0].Value.VType = varAny;
    Prepared.EstimatedCost = 1;
  }
  // Only the base class's full-scan cost of 1E10 exceeds this limit. It becomes the row count, say
  // 200 for 200 rows, while a direct lookup keeps its cost of 1.
  if (Prepared.EstimatedCost > 1E9) Prepared.EstimatedCost = engine->Count();
  // The rows are kept in ID order.
  if (Prepared.OrderByCount == 1 && Prepared.OrderBy[0].Column < 0 && !Prepared.OrderBy[0].Desc)
    Prepared.OmitOrderBy = true;
  return true;
}

bool TSQLVirtualTableJSON::Drop() {
  TSQLRestServerStaticInMemory* engine = Engine();
  if (!engine) return false;
  engine->RollBack(0);
  // The rows are dropped before the file is updated, so that the emptied table is what gets saved.
  engine->DropValues();
  engine->SetModified(true);
  engine->UpdateFile();
  return true;
}

bool TSQLVirtualTableJSON::Delete(int64_t aRowID) {
  TSQLRestServerStaticInMemory* engine = Engine();
  // Checked before the cast below, which would otherwise turn a 64-bit ID into a different 32-bit
  // one.
  if (!engine || aRowID <= 0 || aRowID > INT32_MAX) return false;
  const int32_t id = static_cast<int32_t>(aRowID);
  // The cache is told only after the engine has deleted the row, so a failed delete leaves the
  // cached record in place.
  if (!engine->Delete(engine->StoredClass(), id)) return false;
  if (TSQLRestServer* owner = engine->Owner())
    if (TSQLRestCache* cache = owner->CacheIfAny()) cache->NotifyDeletion(engine->StoredClass(), id);
  return true;
}

bool TSQLVirtualTableJSON::Insert(int64_t aRowID, std::span<const TSQLVarData> Values, int64_t& insertedRowID) {
  insertedRowID = 0;
  TSQLRestServerStaticInMemory* engine = Engine();
  if (!engine) return false;
  std::unique_ptr<TSQLRecord> rec = TSQLRecord::NewRecord(engine->StoredClass());
  if (!rec || !SetRowValues(rec.get(), Values)) return false;
  // Held until the cache has been notified, so the index looked up for the new ID still belongs to
  // that row when GetItem uses it.
  TStorageLock lock(engine, true);
  const int32_t id = engine->AddOne(rec);
  if (id <= 0) return false;  // rec stays ours and is freed
  insertedRowID = id;
  if (TSQLRestServer* owner = engine->Owner())
    if (TSQLRestCache* cache = owner->CacheIfAny()) cache->Notify(engine->GetItem(engine->IDToIndex(id)), soInsert);
  return true;
}

bool TSQLVirtualTableJSON::Update(int64_t oldRowID, int64_t newRowID, std::span<const TSQLVarData> Values) {
  TSQLRestServerStaticInMemory* engine = Engine();
  if (!engine || oldRowID != newRowID || oldRowID <= 0 || oldRowID > INT32_MAX) return false;
  const int32_t id = static_cast<int32_t>(oldRowID);
  // Covers reading, changing and storing the row as one step, so no other holder of the storage
  // lock can change it in between.
  TStorageLock lock(engine, true);
  std::unique_ptr<TSQLRecord> row = engine->GetOne(id);
  if (!row || !SetRowValues(row.get(), Values) || !engine->UpdateOne(row.get())) return false;
  // The cache receives the engine's stored record, looked up again by ID, and only after UpdateOne
  // has succeeded.
  if (TSQLRestServer* owner = engine->Owner())
    if (TSQLRestCache* cache = owner->CacheIfAny()) cache->Notify(engine->GetItem(engine->IDToIndex(id)), soUpdate);
  return true;
}

}  // namespace kor
