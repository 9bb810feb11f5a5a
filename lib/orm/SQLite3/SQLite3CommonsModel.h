#pragma once
// SQLite3Commons, the data model: the ordered record classes of one database (the index is the
// table index everywhere), the root name of its URIs, lookups of a table by class (constant time
// through the metadata's back-link), by SQL name (binary search) and by class name, the fields that
// reference records, the per-record edit locks, the enumerations naming user actions and events,
// and the virtual-table module bound to a table.
//
// Threads: a model is built before the threads that use it start and is read-only afterwards; it
// takes no lock, its edit-lock operations included (their callers serialise them).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/orm/SQLite3/SQLite3CommonsVirtual.h"

namespace kor {



// A field of a table that references a record: sftID (FieldRecordClass is the referenced class)
// or sftRecord (any table of the model; FieldRecordClass null).
struct TSQLModelRecordReference {
  int32_t TableIndex = 0;
  TSQLFieldType FieldType = sftID;
  TSQLRecordClass FieldRecordClass = nullptr;
  const std::string* FieldName = nullptr;
};

class TSQLModel : public plat::TObject {
 public:
  // At most 256 tables: more raise EModelException "%s has too many Tables: %d>%d". Each class's
  // metadata is built; unless KeepVirtualKind, a table of a custom virtual kind goes back to
  // rSQLite3 until a module is registered; the first model that takes a class keeps the back-link
  // (Model, ModelTableIndex). A many-to-many field whose pivot class is not among the tables raises
  // EModelException "%s must include %s for %s.%s".
  explicit TSQLModel(std::vector<TSQLRecordClass> aTables, RawUTF8 aRoot = RawUTF8(),
                     bool KeepVirtualKind = false);
  // The same tables and root, virtual kinds kept, the virtual-table modules shared. Raises
  // EModelException "TSQLModel.Create(CloneFrom=nil)" for null.
  explicit TSQLModel(const TSQLModel* CloneFrom);
  // The classes read from a table of parameter records: TabParameters points at the class field of
  // the first record, the records are RecordSize bytes apart; further tables follow them. Raises
  // EModelException "TSQLModel.Create(TabParameters?)" for null, a count below 1 or a record size
  // of 60 bytes or less.
  TSQLModel(const TSQLRecordClass* TabParameters, int32_t ParamsCount, int32_t RecordSize,
            const std::vector<TSQLRecordClass>& aTables, RawUTF8 aRoot = RawUTF8());
  // Clears the back-links that point at this model.
  ~TSQLModel() override;
  TSQLModel(const TSQLModel&) = delete;
  TSQLModel& operator=(const TSQLModel&) = delete;

  const std::vector<TSQLRecordClass>& Tables() const { return fTables; }
  int32_t TablesMax() const { return static_cast<int32_t>(fTables.size()) - 1; }
  const RawUTF8& Root() const { return fRoot; }
  void SetRoot(const RawUTF8& aRoot) { fRoot = aRoot; }
  // The REST object that frees the model with itself; null when the creator frees it.
  TSQLRest* Owner() const { return fOwner; }
  void SetOwner(TSQLRest* aOwner) { fOwner = aOwner; }

  // False when the class is already a table; otherwise appends it (no 256 check here).
  bool AddTable(TSQLRecordClass aTable, int32_t* aTableIndexCreated = nullptr);

  // ---- lookups (-1 / null / empty when not found) ---------------------------------------------------
  int32_t GetTableIndex(TSQLRecordClass aTable) const;
  // By SQL table name, ASCII letter case ignored (binary search).
  int32_t GetTableIndex(const RawUTF8& SQLTableName) const { return GetTableIndex(SQLTableName.c_str()); }
  int32_t GetTableIndex(const char* SQLTableName) const;
  TSQLRecordClass GetTable(const RawUTF8& SQLTableName) const;
  // By class name (not SQL table name), letter case ignored.
  TSQLRecordClass GetTableExactClass(const RawUTF8& TableName) const;
  int32_t GetTableIndexExactClass(const RawUTF8& TableName) const;
  // The table named after the first " FROM " of a SELECT; with EnsureUniqueTableInFrom, -1 when a
  // comma follows the name.
  int32_t GetTableIndexFromSQLSelect(const RawUTF8& SQL, bool EnsureUniqueTableInFrom) const;
  std::unique_ptr<TSQLRecord> NewRecord(const RawUTF8& SQLTableName) const;
  RawUTF8 GetMainFieldName(TSQLRecordClass Table, bool ReturnFirstIfNoUnique = false) const;
  bool GetIsUnique(TSQLRecordClass aTable, int32_t aFieldIndex) const;
  // The module class registered for a table of kind rCustomForcedID or rCustomAutoID, else null.
  const plat::TClassInfo* VirtualTableModule(TSQLRecordClass aClass) const;
  TSQLRecordProperties* TableProps(int32_t aTableIndex) const;
  const std::vector<TSQLModelRecordReference>& RecordReferences() const { return fRecordReferences; }

  // ---- URIs ---------------------------------------------------------------------------------------------
  RawUTF8 getURI(TSQLRecordClass aTable) const;
  RawUTF8 getURIID(TSQLRecordClass aTable, int32_t aID) const;
  RawUTF8 getURICallBack(const RawUTF8& aMethodName, TSQLRecordClass aTable, int32_t aID) const;

  // ---- SQL and references -------------------------------------------------------------------------
  RawUTF8 GetSQLCreate(int32_t aTableIndex) const;
  RawUTF8 GetSQLAddField(int32_t aTableIndex, int32_t aFieldIndex) const;
  // TableIndex + ID x 64; 0 for an ID of 0 or less or a table index outside 0..63.
  TRecordReference RecordReference(TSQLRecordClass Table, int32_t ID) const;

  // ---- actions and events -----------------------------------------------------------------------------
  bool SetActions(const plat::TTypeInfo* aActions);
  bool SetEvents(const plat::TTypeInfo* aEvents);
  const plat::TTypeInfo* Actions() const { return fActions; }
  const plat::TTypeInfo* Events() const { return fEvents; }
  std::u16string ActionName(int32_t Action) const;
  std::u16string EventName(int32_t Event) const;

  // ---- edit locks ----------------------------------------------------------------------------------
  bool Lock(TSQLRecordClass aTable, int32_t aID);
  bool Lock(int32_t aTableIndex, int32_t aID);
  bool Lock(const TSQLRecord* aRec);
  bool UnLock(TSQLRecordClass aTable, int32_t aID);
  bool UnLock(const TSQLRecord* aRec);
  bool isLocked(TSQLRecordClass aTable, int32_t aID) const;
  bool isLocked(const TSQLRecord* aRec) const;
  // The lock list of a table; null outside the model.
  const TSQLLocks* Locks(int32_t aTableIndex) const {
    return aTableIndex >= 0 && static_cast<size_t>(aTableIndex) < fLocks.size() ? &fLocks[static_cast<size_t>(aTableIndex)]
                                                                                : nullptr;
  }
  void UnLockAll();
  void PurgeOlderThan(int32_t MinutesFromNow = 30);

  // Binds a module class to a table: false for a null class; a class outside the model raises
  // EORMException "Invalid VirtualTableRegister(%s) call: class is not in the current database
  // Model"; an rSQLite3 table becomes rCustomAutoID; a full-text or R-tree table raises
  // EORMException "Invalid VirtualTableRegister(%s) call: impossible to set class as virtual".
  bool VirtualTableRegister(TSQLRecordClass aClass, const plat::TClassInfo* aModule);

 private:
  void Init(std::vector<TSQLRecordClass> aTables, bool KeepVirtualKind);
  void SetTableProps(int32_t aIndex, bool KeepVirtualKind, bool SortNames, const std::vector<TSQLRecordClass>& aAll);
  void SortTableNames();
  void ClearBackLinks();

  std::vector<TSQLRecordClass> fTables;
  RawUTF8 fRoot;
  const plat::TTypeInfo* fActions = nullptr;
  const plat::TTypeInfo* fEvents = nullptr;
  TSQLRest* fOwner = nullptr;
  std::vector<TSQLLocks> fLocks;
  std::vector<RawUTF8> fTablesName;
  std::vector<int32_t> fTablesNameIndex;
  std::shared_ptr<std::vector<const plat::TClassInfo*>> fVirtualTableModule;
  std::vector<TSQLModelRecordReference> fRecordReferences;
  std::vector<TSQLRecordProperties*> fTableProps;
};
QM_DECLARE_TYPEINFO(TSQLModel);

// The SQL name of a virtual-table module class: its class name without a leading
// "TSQLVirtualTable", else "TSQLVirtual", else "TSQL" (any case), else without its first character;
// empty for null.
RawUTF8 VirtualTableModuleName(const plat::TClassInfo* aModuleClass);

}  // namespace kor
