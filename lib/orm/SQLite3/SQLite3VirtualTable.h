#pragma once
// SQLite3, the virtual-table glue: a TSQLVirtualTableModule registered on an SQLite connection
// (sqlite3_create_module_v2) whose callbacks drive the table and cursor objects of
// SQLite3CommonsVirtualTable.h: the planner's constraints become a TSQLVirtualTablePrepared and
// back, engine values become TSQLVarData and back, and inserts, updates and deletes reach the
// table's operations. TSQLRestServerDB registers one module per virtual table of its model.
//
// Threads: the engine calls back on the thread that runs the statement, inside the database lock.
// The module object belongs to the connection, which frees it when it closes.

#include <sqlite3.h>

#include <string>

#include "lib/orm/SQLite3/KorSQLite3.h"
#include "lib/orm/SQLite3/SQLite3CommonsVirtualTable.h"

namespace kor {

class TSQLRestServerDB;

class TSQLVirtualTableModuleSQLite3 : public TSQLVirtualTableModule {
 public:
  using TSQLVirtualTableModule::TSQLVirtualTableModule;
  ~TSQLVirtualTableModuleSQLite3() override;
  TSQLDatabase* DB() const { return fDB; }
  // Registers the module on the database's connection with the callbacks its features need; the
  // connection owns the module from then on. Raises ESQLite3Exception when the engine refuses.
  void Attach(TSQLDatabase* aDB);
  // The base rule with a file path; '' for an in-memory database; else beside the database file.
  std::string FileName(const RawUTF8& aTableName) const override;

 protected:
  TSQLDatabase* fDB = nullptr;
  sqlite3_module fModule{};
  // The connection took the module.
  bool fAttached = false;
  friend void ReleaseVirtualTableModule(void* p);
};
void ReleaseVirtualTableModule(void* p);

class TSQLVirtualTableModuleServerDB : public TSQLVirtualTableModuleSQLite3 {
 public:
  // Raises EBusinessLayerException "%.Create expects a DB Server" for another server; attaches the
  // server's database.
  TSQLVirtualTableModuleServerDB(const TSQLVirtualTableClass* aClass, TSQLRestServer* aServer);
};

}  // namespace kor
