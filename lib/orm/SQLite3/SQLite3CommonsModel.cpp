/*
 * Keeps the list of record classes behind one database and answers lookups by class, SQL name,
 * class name or SELECT text with a table index. Constructors and AddTable go through
 * SetTableProps, which links the metadata of each class to the model and fills arrays parallel to
 * the table list; the names are then sorted for binary search. That metadata is shared by all
 * models using the class, so the first model to claim it holds the back link and the others search
 * their own list. URIs, record references, locks and virtual table modules are all built on the
 * same index.
 */
#include "lib/orm/SQLite3/SQLite3CommonsModel.h"

#include <algorithm>
#include <cstring>

#include "lib/orm/KorCase.h"
#include "lib/orm/KorText.h"
#include "lib/orm/SQLite3/SQLite3CommonsVirtual.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

BOOST_DESCRIBE_STRUCT(TSQLModel, (plat::TObject), ())
QM_TYPEINFO_CLASS(TSQLModel, "SQLite3Commons")

namespace {
constexpr int32_t kMaxTables = 256;

// "ID" or "RowID" is never a table name; names compare with ASCII letters folded.
int CompareNames(const RawUTF8& A, const RawUTF8& B) { return StrIComp(A.c_str(), B.c_str()); }
}  // namespace

TSQLModel::TSQLModel(std::vector<TSQLRecordClass> aTables, RawUTF8 aRoot, bool KeepVirtualKind) : fRoot(std::move(aRoot)) {
  Init(std::move(aTables), KeepVirtualKind);
}

// Virtual kinds are kept, since the clone also takes over the modules registered for them. The
// array is created in the source if it has none yet; otherwise a module registered later on one
// model would not reach the other.
TSQLModel::TSQLModel(const TSQLModel* CloneFrom) {
  if (!CloneFrom) throw EModelException("TSQLModel.Create(CloneFrom=nil)");
  fRoot = CloneFrom->fRoot;
  Init(CloneFrom->fTables, true);
  // The module array is shared with the source: a module registered on one is seen by both.
  if (!CloneFrom->fVirtualTableModule)
    const_cast<TSQLModel*>(CloneFrom)->fVirtualTableModule = std::make_shared<std::vector<const plat::TClassInfo*>>();
  fVirtualTableModule = CloneFrom->fVirtualTableModule;
}

// Reads the class from the start of each parameter record, stepping RecordSize bytes at a time.
// The classes of aTables follow, so with three parameter records the first of them gets index 3.
TSQLModel::TSQLModel(const TSQLRecordClass* TabParameters, int32_t ParamsCount, int32_t RecordSize,
                     const std::vector<TSQLRecordClass>& aTables, RawUTF8 aRoot)
    : fRoot(std::move(aRoot)) {
  if (!TabParameters || ParamsCount <= 0 || RecordSize <= 60) throw EModelException("TSQLModel.Create(TabParameters?)");
  std::vector<TSQLRecordClass> all;
  const char* p = reinterpret_cast<const char*>(TabParameters);
  for (int32_t i = 0; i < ParamsCount; ++i, p += RecordSize) {
    TSQLRecordClass c;
    // Copying the bytes avoids reading a class pointer through an address that may not be aligned
    // for it.
    std::memcpy(&c, p, sizeof c);
    all.push_back(c);
  }
  all.insert(all.end(), aTables.begin(), aTables.end());
  Init(std::move(all), false);
}

// The arrays are sized before the loop because SetTableProps writes by index. Sorting waits for
// the last table: done earlier, it would move names away from the slots that later steps still
// fill.
void TSQLModel::Init(std::vector<TSQLRecordClass> aTables, bool KeepVirtualKind) {
  if (aTables.size() > static_cast<size_t>(kMaxTables))
    throw EModelException("%s has too many Tables: %d>%d", std::string("TSQLModel"),
                          static_cast<int32_t>(aTables.size()), kMaxTables);
  // Every class's metadata first (a faulty class raises before any metadata points at this model).
  for (TSQLRecordClass c : aTables)
    if (!TSQLRecord::RecordProps(c)) throw EModelException("%s is not a record class", c ? c->ClassName : std::string("nil"));
  fTables = aTables;
  const size_t n = fTables.size();
  fTablesName.assign(n, RawUTF8());
  fTablesNameIndex.assign(n, 0);
  fTableProps.assign(n, nullptr);
  try {
    for (size_t i = 0; i < n; ++i) SetTableProps(static_cast<int32_t>(i), KeepVirtualKind, i + 1 == n, aTables);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the links are removed here. This
    // must come before fTables is cleared, as ClearBackLinks walks that list.
    ClearBackLinks();  // a model that failed to build leaves no metadata pointing at it
    fTables.clear();
    throw;
  }
}

// aAll is the full set of classes against which many-to-many pivots are checked, so a pivot may
// stand later in the list than the table that uses it.
void TSQLModel::SetTableProps(int32_t aIndex, bool KeepVirtualKind, bool SortNames, const std::vector<TSQLRecordClass>& aAll) {
  TSQLRecordClass table = fTables[static_cast<size_t>(aIndex)];
  TSQLRecordProperties* props = TSQLRecord::RecordProps(table);
  // A class left virtual by an earlier model goes back to a plain table unless the caller asks to
  // keep its kind. The kind sits in the shared metadata, so the change is seen by other models
  // too.
  if (!KeepVirtualKind && (props->Kind() == rCustomForcedID || props->Kind() == rCustomAutoID)) props->SetKind(rSQLite3);
  // A class already claimed keeps its first model and index; GetTableIndex then falls back to a
  // search for this model.
  if (!props->Model) {
    props->Model = this;
    props->ModelTableIndex = aIndex;
  }
  fTableProps[static_cast<size_t>(aIndex)] = props;
  fTablesName[static_cast<size_t>(aIndex)] = props->SQLTableName;
  fTablesNameIndex[static_cast<size_t>(aIndex)] = aIndex;
  for (int32_t f = 0; f < props->FieldCount(); ++f) {
    const TSQLFieldType t = props->FieldType[static_cast<size_t>(f)];
    const TSQLPropInfo* prop = props->Fields[static_cast<size_t>(f)];
    if (t == sftID || t == sftRecord) {
      TSQLModelRecordReference r;
      r.TableIndex = aIndex;
      r.FieldType = t;
      // A field of type sftRecord gets no class, because its value carries the table index itself
      // (see RecordReference).
      r.FieldRecordClass = t == sftID && prop->PropType() ? prop->PropType()->Class : nullptr;
      // This is the address of the property's own name, so the entry depends on the property
      // information staying alive.
      r.FieldName = &prop->Name();
      fRecordReferences.push_back(r);
    } else if (t == sftMany) {
      const plat::TClassInfo* pivot = prop->PropType() ? prop->PropType()->Class : nullptr;
      if (std::find(aAll.begin(), aAll.end(), pivot) == aAll.end())
        throw EModelException("%s must include %s for %s.%s", std::string("TSQLModel"),
                              pivot ? pivot->ClassName : std::string("nil"), table->ClassName, prop->Name());
    }
  }
  if (SortNames) SortTableNames();
}

// Names and indexes are reordered together, so an entry still leads back to its table. For the
// tables Zoo and Ant the names become Ant, Zoo and the indexes 1, 0, while fTables keeps its
// order.
void TSQLModel::SortTableNames() {
  std::vector<size_t> order(fTablesName.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return CompareNames(fTablesName[a], fTablesName[b]) < 0; });
  std::vector<RawUTF8> names;
  std::vector<int32_t> index;
  for (size_t i : order) {
    names.push_back(fTablesName[i]);
    index.push_back(fTablesNameIndex[i]);
  }
  fTablesName = std::move(names);
  fTablesNameIndex = std::move(index);
}

TSQLModel::~TSQLModel() { ClearBackLinks(); }

// Links held by another model are left in place, so destroying a clone does not detach the classes
// from the model that claimed them.
void TSQLModel::ClearBackLinks() {
  for (TSQLRecordClass c : fTables) {
    TSQLRecordProperties* props = TSQLRecord::RecordProps(c);
    if (props && props->Model == this) {
      props->Model = nullptr;
      props->ModelTableIndex = -1;
    }
  }
}

// False means that the class has no metadata or is already in the model. A pivot class must be
// added before a table that refers to it, or SetTableProps raises.
bool TSQLModel::AddTable(TSQLRecordClass aTable, int32_t* aTableIndexCreated) {
  if (!TSQLRecord::RecordProps(aTable)) return false;
  if (std::find(fTables.begin(), fTables.end(), aTable) != fTables.end()) return false;
  fTables.push_back(aTable);
  fTablesName.emplace_back();
  fTablesNameIndex.push_back(0);
  fTableProps.push_back(nullptr);
  const int32_t index = static_cast<int32_t>(fTables.size()) - 1;
  try {
    // The new name is in the last slot, behind the names already sorted, which is where
    // SetTableProps expects it. The sort then puts it in place.
    SetTableProps(index, false, true, fTables);
  } catch (...) {
    // A missing pivot raises before the sort, so the new entries are still last and can be popped.
    // The back link and the references recorded for this table are undone as well, leaving the
    // model as it was.
    fTables.pop_back();
    fTablesName.pop_back();
    fTablesNameIndex.pop_back();
    fTableProps.pop_back();
    TSQLRecordProperties* props = TSQLRecord::RecordProps(aTable);
    if (props->Model == this) {
      props->Model = nullptr;
      props->ModelTableIndex = -1;
    }
    while (!fRecordReferences.empty() && fRecordReferences.back().TableIndex == index) fRecordReferences.pop_back();
    SortTableNames();
    throw;
  }
  if (aTableIndexCreated) *aTableIndexCreated = index;
  return true;
}

// The stored index is usable just when the metadata belongs to this model; for another owner it
// would be a position in that model's list.
int32_t TSQLModel::GetTableIndex(TSQLRecordClass aTable) const {
  if (!aTable) return -1;
  if (const TSQLRecordProperties* props = TSQLRecord::RecordProps(aTable))
    if (props->Model == this) return props->ModelTableIndex;
  auto it = std::find(fTables.begin(), fTables.end(), aTable);
  return it == fTables.end() ? -1 : static_cast<int32_t>(it - fTables.begin());
}

// Binary search over the sorted names, with the same case folding as the sort. The position found
// is translated to the table index, as the two orders differ.
int32_t TSQLModel::GetTableIndex(const char* SQLTableName) const {
  if (!SQLTableName || !*SQLTableName) return -1;
  int32_t L = 0, R = static_cast<int32_t>(fTablesName.size()) - 1;
  while (L <= R) {
    const int32_t M = (L + R) >> 1;
    const int c = StrIComp(fTablesName[static_cast<size_t>(M)].c_str(), SQLTableName);
    if (c == 0) return fTablesNameIndex[static_cast<size_t>(M)];
    if (c < 0)
      L = M + 1;
    else
      R = M - 1;
  }
  return -1;
}

TSQLRecordClass TSQLModel::GetTable(const RawUTF8& SQLTableName) const {
  const int32_t i = GetTableIndex(SQLTableName);
  return i < 0 ? nullptr : fTables[static_cast<size_t>(i)];
}

// Compares class names, not SQL names, ignoring the ASCII case bit. These names are not sorted, so
// the tables are tried in order and the first match wins.
int32_t TSQLModel::GetTableIndexExactClass(const RawUTF8& TableName) const {
  for (size_t i = 0; i < fTables.size(); ++i) {
    const std::string& n = fTables[i]->ClassName;
    if (n.size() != TableName.size()) continue;
    size_t k = 0;
    while (k < n.size() && ((n[k] ^ TableName[k]) & 0xDF) == 0) ++k;
    if (k == n.size()) return static_cast<int32_t>(i);
  }
  return -1;
}

TSQLRecordClass TSQLModel::GetTableExactClass(const RawUTF8& TableName) const {
  const int32_t i = GetTableIndexExactClass(TableName);
  return i < 0 ? nullptr : fTables[static_cast<size_t>(i)];
}

// Finds the first " FROM " in an upper-case copy, then reads the name from the original at the
// same offset, which holds because the folding keeps the length. "SELECT ID FROM People, Pets"
// gives the index of People, or -1 if a unique table is asked for, because of the comma after the
// name.
int32_t TSQLModel::GetTableIndexFromSQLSelect(const RawUTF8& SQL, bool EnsureUniqueTableInFrom) const {
  const RawUTF8 upper = [&] {
    RawUTF8 u = SQL;
    for (char& c : u)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return u;
  }();
  const size_t at = upper.find(" FROM ");
  if (at == std::string::npos) return -1;
  const char* P = SQL.c_str() + at + 6;
  while (*P >= 1 && *P <= 32) ++P;
  const char* start = P;
  while ((*P >= '0' && *P <= '9') || (*P >= 'A' && *P <= 'Z') || (*P >= 'a' && *P <= 'z') || *P == '_') ++P;
  // No identifier here, as with a subquery in parentheses, means no table.
  if (P == start) return -1;
  const RawUTF8 name(start, static_cast<size_t>(P - start));
  if (EnsureUniqueTableInFrom) {
    while (*P >= 1 && *P <= 32) ++P;
    if (*P == ',') return -1;
  }
  return GetTableIndex(name);
}

std::unique_ptr<TSQLRecord> TSQLModel::NewRecord(const RawUTF8& SQLTableName) const {
  TSQLRecordClass c = GetTable(SQLTableName);
  return c ? TSQLRecord::NewRecord(c) : nullptr;
}

// Slot 1 of MainField serves the request that accepts a field which is not unique, slot 0 the
// strict one. A negative entry gives an empty name.
RawUTF8 TSQLModel::GetMainFieldName(TSQLRecordClass Table, bool ReturnFirstIfNoUnique) const {
  const TSQLRecordProperties* props = Table ? TSQLRecord::RecordProps(Table) : nullptr;
  if (!props) return RawUTF8();
  const int32_t f = props->MainField[ReturnFirstIfNoUnique ? 1 : 0];
  return f < 0 ? RawUTF8() : props->FieldsName[static_cast<size_t>(f)];
}

// The bounds match the 64 bits of the mask; a larger shift would be undefined.
bool TSQLModel::GetIsUnique(TSQLRecordClass aTable, int32_t aFieldIndex) const {
  if (GetTableIndex(aTable) < 0 || aFieldIndex < 0 || aFieldIndex > 63) return false;
  return (TSQLRecord::RecordProps(aTable)->IsUniqueFieldsBits >> aFieldIndex) & 1;
}

TSQLRecordProperties* TSQLModel::TableProps(int32_t aTableIndex) const {
  return aTableIndex < 0 || static_cast<size_t>(aTableIndex) >= fTableProps.size() ? nullptr
                                                                                  : fTableProps[static_cast<size_t>(aTableIndex)];
}

RawUTF8 TSQLModel::getURI(TSQLRecordClass aTable) const {
  const RawUTF8 name = TSQLRecord::SQLTableName(aTable);
  if (fRoot.empty()) return name;
  return fRoot + "/" + name;
}

// With the root "root", the table People and ID 12 this gives "root/People/12". A null class
// leaves just the root, and an ID of zero or less is left out.
RawUTF8 TSQLModel::getURIID(TSQLRecordClass aTable, int32_t aID) const {
  RawUTF8 r = aTable ? getURI(aTable) : fRoot;
  if (aID > 0) r += "/" + std::to_string(aID);
  return r;
}

RawUTF8 TSQLModel::getURICallBack(const RawUTF8& aMethodName, TSQLRecordClass aTable, int32_t aID) const {
  return getURIID(aTable, aID) + "/" + aMethodName;
}

RawUTF8 TSQLModel::GetSQLCreate(int32_t aTableIndex) const {
  if (aTableIndex < 0 || aTableIndex > TablesMax()) return RawUTF8();
  return TSQLRecord::GetSQLCreate(fTables[static_cast<size_t>(aTableIndex)], this);
}

RawUTF8 TSQLModel::GetSQLAddField(int32_t aTableIndex, int32_t aFieldIndex) const {
  if (aTableIndex < 0 || aTableIndex > TablesMax()) return RawUTF8();
  return fTableProps[static_cast<size_t>(aTableIndex)]->SQLAddField(aFieldIndex);
}

// The low six bits hold the table index and the rest the ID: ID 10 in table 3 gives 10 * 64 + 3 =
// 643. A table index above 63 would spill into the ID, so it gives 0, as does a table outside the
// model.
TRecordReference TSQLModel::RecordReference(TSQLRecordClass Table, int32_t ID) const {
  if (ID <= 0) return TRecordReference(0);
  const int32_t i = GetTableIndex(Table);
  if (i < 0 || i > 63) return TRecordReference(0);
  return TRecordReference(static_cast<int32_t>((static_cast<uint32_t>(ID) << 6) + static_cast<uint32_t>(i)));
}

// Anything but an enumeration type clears the earlier setting and returns False; ActionName then
// gives empty texts.
bool TSQLModel::SetActions(const plat::TTypeInfo* aActions) {
  fActions = aActions && aActions->Kind == plat::tkEnumeration ? aActions : nullptr;
  return fActions != nullptr;
}

bool TSQLModel::SetEvents(const plat::TTypeInfo* aEvents) {
  fEvents = aEvents && aEvents->Kind == plat::tkEnumeration ? aEvents : nullptr;
  return fEvents != nullptr;
}

std::u16string TSQLModel::ActionName(int32_t Action) const {
  if (!fActions) return std::u16string();
  return TEnumType(fActions).GetCaption(Action);
}

std::u16string TSQLModel::EventName(int32_t Event) const {
  if (!fEvents) return std::u16string();
  return TEnumType(fEvents).GetCaption(Event);
}

// The index is checked first, so the -1 of an unknown class, passed on by the overload below, ends
// here as False.
bool TSQLModel::Lock(int32_t aTableIndex, int32_t aID) {
  if (aTableIndex < 0 || aTableIndex > TablesMax()) return false;
  // Sized to the tables on first use, and grown for tables added after it.
  if (fLocks.size() < fTables.size()) fLocks.resize(fTables.size());
  return fLocks[static_cast<size_t>(aTableIndex)].Lock(aID);
}

bool TSQLModel::Lock(TSQLRecordClass aTable, int32_t aID) { return Lock(GetTableIndex(aTable), aID); }

bool TSQLModel::Lock(const TSQLRecord* aRec) { return aRec && Lock(aRec->RecordClass(), aRec->ID()); }

bool TSQLModel::UnLock(TSQLRecordClass aTable, int32_t aID) {
  if (fLocks.empty()) return false;
  const int32_t i = GetTableIndex(aTable);
  // The lock lists grow in Lock alone, so a table added since then may have no list yet, which
  // means that it has no locks.
  if (i < 0 || static_cast<size_t>(i) >= fLocks.size()) return false;
  return fLocks[static_cast<size_t>(i)].UnLock(aID);
}

bool TSQLModel::UnLock(const TSQLRecord* aRec) { return aRec && UnLock(aRec->RecordClass(), aRec->ID()); }

bool TSQLModel::isLocked(TSQLRecordClass aTable, int32_t aID) const {
  if (fLocks.empty()) return false;
  const int32_t i = GetTableIndex(aTable);
  if (i < 0 || static_cast<size_t>(i) >= fLocks.size()) return false;
  return fLocks[static_cast<size_t>(i)].isLocked(aID);
}

bool TSQLModel::isLocked(const TSQLRecord* aRec) const { return aRec && isLocked(aRec->RecordClass(), aRec->ID()); }

void TSQLModel::UnLockAll() {
  // The lists stay allocated; a count of zero is enough to drop their entries.
  for (TSQLLocks& l : fLocks) l.Count = 0;
}

void TSQLModel::PurgeOlderThan(int32_t MinutesFromNow) {
  for (TSQLLocks& l : fLocks) l.PurgeOlderThan(MinutesFromNow);
}

// The kind is checked as well as the array: a class set back to a plain table by another model has
// no module, even if an old entry remains.
const plat::TClassInfo* TSQLModel::VirtualTableModule(TSQLRecordClass aClass) const {
  const int32_t i = GetTableIndex(aClass);
  if (i < 0 || !fVirtualTableModule || static_cast<size_t>(i) >= fVirtualTableModule->size()) return nullptr;
  const TSQLRecordProperties* props = TSQLRecord::RecordProps(aClass);
  if (!props || (props->Kind() != rCustomForcedID && props->Kind() != rCustomAutoID)) return nullptr;
  return (*fVirtualTableModule)[static_cast<size_t>(i)];
}

// A plain table becomes rCustomAutoID on registration, while a class already virtual keeps its
// kind, including rCustomForcedID. Kinds other than these three are refused with an exception.
bool TSQLModel::VirtualTableRegister(TSQLRecordClass aClass, const plat::TClassInfo* aModule) {
  if (!aClass) return false;
  const int32_t i = GetTableIndex(aClass);
  if (i < 0)
    throw EORMException("Invalid VirtualTableRegister(%s) call: class is not in the current database Model",
                        aClass->ClassName);
  TSQLRecordProperties* props = TSQLRecord::RecordProps(aClass);
  switch (props->Kind()) {
    case rCustomForcedID:
    case rCustomAutoID:
      break;
    case rSQLite3:
      props->SetKind(rCustomAutoID);
      break;
    default:
      throw EORMException("Invalid VirtualTableRegister(%s) call: impossible to set class as virtual", aClass->ClassName);
  }
  if (!fVirtualTableModule) fVirtualTableModule = std::make_shared<std::vector<const plat::TClassInfo*>>();
  // Tables may have been added since the array was made, so it is brought to the table count
  // before the write by index.
  if (fVirtualTableModule->size() != fTables.size()) fVirtualTableModule->resize(fTables.size());
  (*fVirtualTableModule)[static_cast<size_t>(i)] = aModule;
  return true;
}

// The longest prefix is tried first: "TSQLVirtualTableJSON" gives "JSON", where the shorter
// "TSQLVirtual" would leave "TableJSON". With none of the prefixes just the first letter is
// dropped.
RawUTF8 VirtualTableModuleName(const plat::TClassInfo* aModuleClass) {
  if (!aModuleClass) return RawUTF8();
  const std::string& n = aModuleClass->ClassName;
  const char* p = n.c_str();
  if (StartsWithUpper(p, "TSQLVIRTUALTABLE")) return n.substr(16);
  if (StartsWithUpper(p, "TSQLVIRTUAL")) return n.substr(11);
  if (StartsWithUpper(p, "TSQL")) return n.substr(4);
  return n.empty() ? n : n.substr(1);
}

}  // namespace kor
