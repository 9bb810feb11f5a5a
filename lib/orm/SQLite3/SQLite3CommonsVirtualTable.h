#pragma once
// SQLite3Commons, virtual tables: tables of the SQL database whose rows the program keeps. A module
// (TSQLVirtualTableModule) describes one implementation; a table object (TSQLVirtualTable) exists
// while the database keeps the table open, and a cursor (TSQLVirtualTableCursor) walks the rows of
// one query. TSQLVirtualTableJSON and TSQLVirtualTableBinary keep the rows in an in-memory static
// engine saved as a JSON or binary file beside the database. The SQLite glue that calls these
// objects is TSQLVirtualTableModuleSQLite3 (SQLite3VirtualTable.h).
//
// Threads: table and cursor objects are used on the thread that runs the statement (inside the
// database lock); the engine's storage lock protects the rows against the object requests the
// server sends to the engine directly.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "lib/orm/SQLite3/SQLite3CommonsRecord.h"
#include "lib/orm/SQLite3/SQLite3CommonsServer.h"

namespace kor {

class TSQLVirtualTable;
class TSQLVirtualTableCursor;
class TSQLVirtualTableModule;
class TSQLRestServerStaticInMemory;

enum TSQLVirtualTableFeature : uint8_t { vtWrite, vtTransaction, vtSavePoint, vtWhereIDPrepared };
using TSQLVirtualTableFeatures = plat::TSet<TSQLVirtualTableFeature>;

enum TSQLVirtualTableTransaction : uint8_t {
  vttBegin, vttSync, vttCommit, vttRollBack, vttSavePoint, vttRelease, vttRollBackTo
};

// Makes the cursor of one query over a table.
using TSQLVirtualTableCursorClass = std::unique_ptr<TSQLVirtualTableCursor> (*)(TSQLVirtualTable* aTable);

struct TVirtualTableModuleProperties {
  TSQLVirtualTableFeatures Features;
  TSQLVirtualTableCursorClass CursorClass = nullptr;
  TSQLRecordClass RecordClass = nullptr;
  // Makes the static engine of a table; empty when the table keeps none.
  TSQLRestServerStaticFactory StaticClass;
  std::string FileExtension;
};

// The prepared form of a query. Value type marker of a constraint the table accepts: its value is
// passed to the cursor's Search.
inline constexpr uint16_t varAny = 0x0101;
// Constraint operations.
inline constexpr uint8_t soEqualTo = 0, soLessThan = 2, soLessThanOrEqualTo = 3, soGreaterThan = 4,
                         soGreaterThanOrEqualTo = 5, soMatch = 6;

struct TSQLVirtualTablePrepared {
  struct TConstraint {
    int32_t Column = 0;     // -1: the ID; -2: a constraint the table cannot use
    uint8_t Operation = 0;  // soEqualTo ...
    bool OmitCheck = false;  // the database need not check the constraint again
    TSQLVarData Value;
  };
  struct TOrderBy {
    int32_t Column = 0;
    bool Desc = false;
  };
  int32_t WhereCount = 0;
  int32_t OrderByCount = 0;
  bool OmitOrderBy = false;
  double EstimatedCost = 0;
  std::array<TConstraint, 64> Where{};
  std::array<TOrderBy, 64> OrderBy{};

  // One equality on the ID; outside Prepare its value must be a 64-bit integer.
  bool IsWhereIDEquals(bool CalledFromPrepare) const;
  // One equality on a column.
  bool IsWhereOneFieldEquals() const;
};

// A table implementation: its constructor and its module properties.
struct TSQLVirtualTableClass {
  const plat::TClassInfo* ClassType = nullptr;
  std::unique_ptr<TSQLVirtualTable> (*Create)(TSQLVirtualTableModule* aModule, const RawUTF8& aTableName,
                                              int32_t FieldCount, const char* const* Fields) = nullptr;
  void (*GetTableModuleProperties)(TVirtualTableModuleProperties& aProperties) = nullptr;
};
// The implementation registered for a class (TSQLVirtualTableJSON and TSQLVirtualTableBinary are);
// null when none.
const TSQLVirtualTableClass* FindVirtualTableClass(const plat::TClassInfo* aClass);
// Adds or replaces the implementation of a class; returns the registered entry.
const TSQLVirtualTableClass* RegisterVirtualTableClass(const TSQLVirtualTableClass& aClass);
// The description of T, registered on first use: T has a constructor of TSQLVirtualTable's
// arguments and a static GetTableModuleProperties.
template <class T>
const TSQLVirtualTableClass* VirtualTableClassOf() {
  static const TSQLVirtualTableClass* const c = [] {
    TSQLVirtualTableClass d;
    d.ClassType = plat::ClassInfoFor<T>();
    d.Create = [](TSQLVirtualTableModule* m, const RawUTF8& n, int32_t fc,
                  const char* const* f) -> std::unique_ptr<TSQLVirtualTable> {
      return std::make_unique<T>(m, n, fc, f);
    };
    d.GetTableModuleProperties = &T::GetTableModuleProperties;
    return RegisterVirtualTableClass(d);
  }();
  return c;
}

class TSQLVirtualTableModule : public plat::TObject {
 public:
  TSQLVirtualTableModule(const TSQLVirtualTableClass* aTableClass, TSQLRestServer* aServer);
  const RawUTF8& ModuleName() const { return fModuleName; }
  const TSQLVirtualTableClass* TableClass() const { return fTableClass; }
  TSQLRestServer* Server() const { return fServer; }
  void SetServer(TSQLRestServer* Value) { fServer = Value; }
  const TVirtualTableModuleProperties& Features() const { return fFeatures; }
  TSQLVirtualTableCursorClass CursorClass() const { return fFeatures.CursorClass; }
  TSQLRecordClass RecordClass() const { return fFeatures.RecordClass; }
  const TSQLRestServerStaticFactory& StaticClass() const { return fFeatures.StaticClass; }
  const std::string& FileExtension() const { return fFeatures.FileExtension; }
  const std::string& FilePath() const { return fFilePath; }
  void SetFilePath(const std::string& Value) { fFilePath = Value; }
  // aTableName + "." + FileExtension in FilePath, or in the program folder when that is empty.
  virtual std::string FileName(const RawUTF8& aTableName) const;

 protected:
  RawUTF8 fModuleName;
  const TSQLVirtualTableClass* fTableClass;
  TSQLRestServer* fServer;
  TVirtualTableModuleProperties fFeatures;
  std::string fFilePath;
};

class TSQLVirtualTable : public plat::TObject {
 public:
  // Raises EModelException "Invalid parameters to %s.Create" without module or name, and "Missing
  // aModule.Server for %s.Create" for a module with a static class but no server. A table of the
  // server's model gets its static engine, which the server then reaches directly.
  TSQLVirtualTable(TSQLVirtualTableModule* aModule, const RawUTF8& aTableName, int32_t FieldCount,
                   const char* const* Fields);
  // Unregisters and frees the static engine (which writes its file).
  ~TSQLVirtualTable() override;

  // The class name without "TSQLVirtualTable", "TSQLVirtual" or "TSQL" (else without its first
  // letter): JSON for TSQLVirtualTableJSON.
  static RawUTF8 ModuleName(const plat::TClassInfo* aClass);
  // "CREATE TABLE name (columns)" for the class's fields.
  static RawUTF8 StructureFromClass(TSQLRecordClass aClass, const RawUTF8& aTableName);

  TSQLVirtualTableModule* Module() const { return fModule; }
  const RawUTF8& TableName() const { return fTableName; }
  TSQLRestServerStatic* Static() const { return fStatic.get(); }

  // An ID equality is answered directly when the module says so (cost 1), else a full scan (1E10).
  virtual bool Prepare(TSQLVirtualTablePrepared& Prepared);
  virtual RawUTF8 Structure();
  // The defaults refuse: a read-only table.
  virtual bool Drop() { return false; }
  virtual bool Delete(int64_t aRowID) { return false; }
  virtual bool Insert(int64_t aRowID, std::span<const TSQLVarData> Values, int64_t& insertedRowID) { return false; }
  virtual bool Update(int64_t oldRowID, int64_t newRowID, std::span<const TSQLVarData> Values) { return false; }
  // True for a writable module, except for the roll-backs, which a table cannot undo.
  virtual bool Transaction(TSQLVirtualTableTransaction aState, int32_t aSavePoint);
  virtual bool Rename(const RawUTF8& NewName) { return false; }

 protected:
  TSQLVirtualTableModule* fModule;
  RawUTF8 fTableName;
  std::unique_ptr<TSQLRestServerStatic> fStatic;
  int32_t fStaticTableIndex = -1;
};
QM_DECLARE_TYPEINFO(TSQLVirtualTable);

class TSQLVirtualTableCursor : public plat::TObject {
 public:
  explicit TSQLVirtualTableCursor(TSQLVirtualTable* aTable) : fTable(aTable) {}
  TSQLVirtualTable* Table() const { return fTable; }
  virtual bool Search(const TSQLVirtualTablePrepared& Prepared) = 0;
  virtual bool HasData() = 0;
  // Column -1 is the ID. Texts and blobs point into memory the cursor keeps until the next call.
  virtual bool Column(int32_t aColumn, TSQLVarData& aResult) = 0;
  virtual bool Next() = 0;

 protected:
  TSQLVirtualTable* fTable;
  RawByteString fColumnTemp;
};

// The rows fCurrent..fMax of a list are the result.
class TSQLVirtualTableCursorIndex : public TSQLVirtualTableCursor {
 public:
  using TSQLVirtualTableCursor::TSQLVirtualTableCursor;
  bool Search(const TSQLVirtualTablePrepared& Prepared) override;
  bool HasData() override { return fMax >= fCurrent; }
  bool Next() override;

 protected:
  int32_t fCurrent = 0;
  int32_t fMax = -1;
};

// The rows of a JSON or binary virtual table: one row for an ID or unique-field equality, else all.
class TSQLVirtualTableCursorJSON : public TSQLVirtualTableCursorIndex {
 public:
  using TSQLVirtualTableCursorIndex::TSQLVirtualTableCursorIndex;
  bool Search(const TSQLVirtualTablePrepared& Prepared) override;
  bool Column(int32_t aColumn, TSQLVarData& aResult) override;
  static std::unique_ptr<TSQLVirtualTableCursor> Make(TSQLVirtualTable* aTable) {
    return std::make_unique<TSQLVirtualTableCursorJSON>(aTable);
  }
};

// Rows kept in memory and saved as a JSON file (a binary file for TSQLVirtualTableBinary).
class TSQLVirtualTableJSON : public TSQLVirtualTable {
 public:
  using TSQLVirtualTable::TSQLVirtualTable;
  static void GetTableModuleProperties(TVirtualTableModuleProperties& aProperties);
  TSQLRestServerStaticInMemory* Engine() const;
  bool Prepare(TSQLVirtualTablePrepared& Prepared) override;
  bool Drop() override;
  bool Delete(int64_t aRowID) override;
  bool Insert(int64_t aRowID, std::span<const TSQLVarData> Values, int64_t& insertedRowID) override;
  // Only when both IDs are equal: a row's ID cannot change.
  bool Update(int64_t oldRowID, int64_t newRowID, std::span<const TSQLVarData> Values) override;
};
QM_DECLARE_TYPEINFO(TSQLVirtualTableJSON);

class TSQLVirtualTableBinary : public TSQLVirtualTableJSON {
 public:
  using TSQLVirtualTableJSON::TSQLVirtualTableJSON;
  static void GetTableModuleProperties(TVirtualTableModuleProperties& aProperties);
};
QM_DECLARE_TYPEINFO(TSQLVirtualTableBinary);

}  // namespace kor
