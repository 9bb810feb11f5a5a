#pragma once
// SQLite3Commons, filling records from result tables: the mapping from the columns of a prepared
// TSQLTable to a record's ID and fields (at most 64 columns), and the row-by-row fill behind
// TSQLRecord::FillPrepare / FillOne / FillRewind / FillClose and the one-shot FillFrom forms. The
// forms that ask a REST object for the table are built with the REST layer.
//
// Threads: a record and its fill belong to one thread.

#include <array>
#include <cstdint>
#include <vector>

#include "lib/orm/SQLite3/SQLite3CommonsTable.h"

namespace kor {

class TSQLRecordMany;

class TSQLRecordFill {
 public:
  static constexpr int32_t MaxMap = 64;
  // One mapped column: the object to fill, the property to set (null: the object's ID), the
  // result column.
  struct TMapEntry {
    TSQLRecord* Dest = nullptr;
    const TSQLPropInfo* DestField = nullptr;
    int32_t TableIndex = 0;
  };

  TSQLRecordFill() = default;
  ~TSQLRecordFill();
  TSQLRecordFill(const TSQLRecordFill&) = delete;
  TSQLRecordFill& operator=(const TSQLRecordFill&) = delete;

  // Maps the columns of aTable to aRecord; nothing for a missing table or one without results.
  // Columns beyond the 64th are not filled (logged through TSQLLog).
  void Map(TSQLRecord* aRecord, TSQLTable* aTable, TSQLCheckTableName aCheckTableName);
  // Forgets the map; frees a table whose OwnerMustFree is set and the joined fill's instances.
  void UnMap();
  // Fills the mapped objects (or aDest's ID and mapped fields) from a data row; false for no table
  // or a row above the row count.
  bool Fill(int32_t aRow) const;
  bool Fill(int32_t aRow, TSQLRecord* aDest) const;
  // The same from one row of cell texts (one per table column).
  void Fill(const char* const* aTableRow) const;
  void Fill(const char* const* aTableRow, TSQLRecord* aDest) const;
  // Installs a joined fill (many-to-many): the table (owned), the map, and the pivot instances
  // whose Source and Dest slots the fill borrows until UnMap. Defined with the REST layer.
  void MapJoined(TSQLTable* aTable, const std::vector<TMapEntry>& aMap, std::vector<TSQLRecordMany*> aPivots);
  // Prepares W to write the mapped fields in expanded form (with ID and the modification times).
  void SetMappedFieldsExpandedJSONWriter(const TSQLRecord* aRecord, TJSONSerializer& W);

  TSQLTable* Table() const { return fTable; }
  int32_t FillCurrentRow() const { return fFillCurrentRow; }
  void SetFillCurrentRow(int32_t Value) { fFillCurrentRow = Value; }
  int32_t TableMapCount() const { return fTableMapCount; }
  const TMapEntry& TableMap(int32_t i) const { return fTableMap[static_cast<size_t>(i)]; }
  TSQLFieldBits TableMapFields() const { return fTableMapFields; }
  // A joined fill (many-to-many) is running: filling another record is refused.
  bool IsJoinedFill() const { return !fTableMapRecordManyInstances.empty(); }

 private:
  TSQLTable* fTable = nullptr;
  int32_t fFillCurrentRow = 0;
  int32_t fTableMapCount = 0;
  std::vector<TSQLRecordMany*> fTableMapRecordManyInstances;
  std::array<TMapEntry, MaxMap> fTableMap{};
  TSQLFieldBits fTableMapFields = 0;
  int32_t fTableMapFieldsMax = 0;
  std::vector<RawUTF8> fTableMapFieldsColNames;
};

}  // namespace kor
