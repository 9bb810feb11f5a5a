#pragma once
// SQLite3Commons, the data model as far as the record layer needs it: the ordered record classes of
// one database (the index is the table index everywhere), the fast class-to-index lookup through
// the metadata's back-link, and the virtual-table module bound to a table. The rest of the model
// (lookups by name, URIs, references, locks, actions) joins this class.
//
// Threads: a model is built before the threads that use it start and is read-only afterwards; it
// takes no lock.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/orm/SQLite3/SQLite3CommonsRecord.h"

namespace kor {

class TSQLModel : public plat::TObject {
 public:
  // At most 256 tables: more raise EModelException "%s has too many Tables: %d>%d". Each class's
  // metadata is built; a table of a custom virtual kind goes back to rSQLite3 until a module is
  // registered; the first model that takes a class keeps the back-link (Model, ModelTableIndex).
  explicit TSQLModel(std::vector<TSQLRecordClass> aTables, RawUTF8 aRoot = RawUTF8());
  // Clears the back-links that point at this model.
  ~TSQLModel() override;
  TSQLModel(const TSQLModel&) = delete;
  TSQLModel& operator=(const TSQLModel&) = delete;

  const std::vector<TSQLRecordClass>& Tables() const { return fTables; }
  int32_t TablesMax() const { return static_cast<int32_t>(fTables.size()) - 1; }
  const RawUTF8& Root() const { return fRoot; }
  // -1 for a null class or one outside the model.
  int32_t GetTableIndex(TSQLRecordClass aTable) const;
  // The module class registered for a table of kind rCustomForcedID or rCustomAutoID, else null.
  const plat::TClassInfo* VirtualTableModule(TSQLRecordClass aClass) const;
  // Binds a module class to a table: false for a null class; a class outside the model raises
  // EORMException "Invalid VirtualTableRegister(%s) call: class is not in the current database
  // Model"; an rSQLite3 table becomes rCustomAutoID; a full-text or R-tree table raises
  // EORMException "Invalid VirtualTableRegister(%s) call: impossible to set class as virtual".
  bool VirtualTableRegister(TSQLRecordClass aClass, const plat::TClassInfo* aModule);

 private:
  std::vector<TSQLRecordClass> fTables;
  RawUTF8 fRoot;
  std::vector<const plat::TClassInfo*> fVirtualTableModule;
};
QM_DECLARE_TYPEINFO(TSQLModel);

// The SQL name of a virtual-table module class: its class name without a leading
// "TSQLVirtualTable", else "TSQLVirtual", else "TSQL" (any case), else without its first character;
// empty for null.
RawUTF8 VirtualTableModuleName(const plat::TClassInfo* aModuleClass);

}  // namespace kor
