#include "lib/orm/SQLite3/SQLite3CommonsModel.h"

#include <algorithm>

#include "lib/orm/KorCase.h"
#include "lib/orm/SQLite3/SQLite3CommonsVirtual.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

BOOST_DESCRIBE_STRUCT(TSQLModel, (plat::TObject), ())
QM_TYPEINFO_CLASS(TSQLModel, "SQLite3Commons")

namespace {
constexpr int32_t kMaxTables = 256;
}

TSQLModel::TSQLModel(std::vector<TSQLRecordClass> aTables, RawUTF8 aRoot)
    : fTables(std::move(aTables)), fRoot(std::move(aRoot)) {
  if (fTables.size() > static_cast<size_t>(kMaxTables))
    throw EModelException("%s has too many Tables: %d>%d", std::string("TSQLModel"),
                          static_cast<int32_t>(fTables.size()), kMaxTables);
  // Every class's metadata first (a faulty class raises before any metadata points at this model).
  std::vector<TSQLRecordProperties*> all;
  for (TSQLRecordClass c : fTables) {
    all.push_back(TSQLRecord::RecordProps(c));
    if (!all.back()) throw EModelException("%s is not a record class", c ? c->ClassName : std::string("nil"));
  }
  for (size_t i = 0; i < fTables.size(); ++i) {
    TSQLRecordProperties* props = all[i];
    if (props->Kind() == rCustomForcedID || props->Kind() == rCustomAutoID) props->SetKind(rSQLite3);
    if (!props->Model) {
      props->Model = this;
      props->ModelTableIndex = static_cast<int32_t>(i);
    }
  }
}

TSQLModel::~TSQLModel() {
  for (TSQLRecordClass c : fTables) {
    TSQLRecordProperties* props = TSQLRecord::RecordProps(c);
    if (props && props->Model == this) {
      props->Model = nullptr;
      props->ModelTableIndex = -1;
    }
  }
}

int32_t TSQLModel::GetTableIndex(TSQLRecordClass aTable) const {
  if (!aTable) return -1;
  if (const TSQLRecordProperties* props = TSQLRecord::RecordProps(aTable))
    if (props->Model == this) return props->ModelTableIndex;
  auto it = std::find(fTables.begin(), fTables.end(), aTable);
  return it == fTables.end() ? -1 : static_cast<int32_t>(it - fTables.begin());
}

const plat::TClassInfo* TSQLModel::VirtualTableModule(TSQLRecordClass aClass) const {
  const int32_t i = GetTableIndex(aClass);
  if (i < 0 || static_cast<size_t>(i) >= fVirtualTableModule.size()) return nullptr;
  const TSQLRecordProperties* props = TSQLRecord::RecordProps(aClass);
  if (!props || (props->Kind() != rCustomForcedID && props->Kind() != rCustomAutoID)) return nullptr;
  return fVirtualTableModule[static_cast<size_t>(i)];
}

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
  if (fVirtualTableModule.size() != fTables.size()) fVirtualTableModule.resize(fTables.size());
  fVirtualTableModule[static_cast<size_t>(i)] = aModule;
  return true;
}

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
