#pragma once
// SQLite3Commons, specialised records: virtual-table records for the engine's full-text (FTS3,
// FTS4) and R-tree modules, the pivot records of many-to-many relations, the record-reference
// encoding (one integer naming a table of a model and a row) and the per-table lock list a model
// keeps.
//
// Threads: a record belongs to one thread at a time; TSQLLocks has no lock of its own (its model's
// caller serialises access). Lock ticks come from the platform's 32-bit millisecond counter, so
// they wrap every 49.7 days; ages are computed modulo 2^32.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/orm/SQLite3/SQLite3CommonsRecord.h"

namespace kor {

class TSQLRestClientURI;

// Base of records stored in virtual tables.
class TSQLRecordVirtual : public TSQLRecord {};
QM_DECLARE_TYPEINFO(TSQLRecordVirtual);

// Records of the program's own virtual-table modules whose rows have an ID given by the program.
class TSQLRecordVirtualTableForcedID : public TSQLRecordVirtual {};
QM_DECLARE_TYPEINFO(TSQLRecordVirtualTableForcedID);

// A full-text table: every published property is a RawUTF8 column.
class TSQLRecordFTS3 : public TSQLRecordVirtual {
 public:
  // Another name for the ID.
  int32_t DocID() const { return fID; }
  void SetDocID(int32_t Value) { fID = Value; }
  // Merges the table's index segments ("INSERT INTO t(t) VALUES('optimize');") through the server;
  // false without one. Built with the REST layer.
  static bool OptimizeFTS3Index(TSQLRecordClass aClass, TSQLRestServer* Server);
};
QM_DECLARE_TYPEINFO(TSQLRecordFTS3);
// The same with the Porter stemming tokenizer.
class TSQLRecordFTS3Porter : public TSQLRecordFTS3 {};
QM_DECLARE_TYPEINFO(TSQLRecordFTS3Porter);
class TSQLRecordFTS4 : public TSQLRecordFTS3 {};
QM_DECLARE_TYPEINFO(TSQLRecordFTS4);
class TSQLRecordFTS4Porter : public TSQLRecordFTS4 {};
QM_DECLARE_TYPEINFO(TSQLRecordFTS4Porter);

// Minimum and maximum of each of at most 5 dimensions.
struct TSQLRecordTreeCoord {
  double Min = 0, Max = 0;
};
using TSQLRecordTreeCoords = std::array<TSQLRecordTreeCoord, 5>;

// An R-tree table: its published properties are Double pairs (minimum, maximum) per dimension.
class TSQLRecordRTree : public TSQLRecordVirtual {
 public:
  // The coordinates of one entry: eight bytes (a little-endian double) per field of the class, in
  // field order. False (OutCoord untouched) when the blob is shorter than that or the class has more
  // than 10 fields.
  virtual bool BlobToCoord(std::string_view InBlob, TSQLRecordTreeCoords& OutCoord) const;
  // True when the boxes of both blobs overlap in every dimension (borders included); true for a
  // class with fewer than two fields; false when a blob does not hold the class's coordinates.
  virtual bool ContainedIn(std::string_view BlobA, std::string_view BlobB) const;
  // The table name + "_in" for a class of kind rRTree (the SQL function of ContainedIn); empty for
  // any other class.
  static RawUTF8 RTreeSQLFunctionName(TSQLRecordClass aClass);
};
QM_DECLARE_TYPEINFO(TSQLRecordRTree);

enum TSQLRecordManyJoinKind : uint8_t { jkDestID, jkPivotID, jkDestFields, jkPivotFields, jkPivotAndDestFields };

// The pivot record of a many-to-many relation. Descendants declare two record-reference properties
// named Source and Dest (the IDs of the source and destination rows), plus any further fields.
class TSQLRecordMany : public TSQLRecord {
 public:
  // The IDs held by the Source and Dest properties; 0 (and nothing written) when the class lacks
  // them.
  int32_t SourceID() const;
  int32_t DestID() const;
  void SetSourceID(int32_t aID);
  void SetDestID(int32_t aID);
  bool HasSourceDest() const;

  // The WHERE text selecting the pivot rows of one source (or, with isDest, of one destination):
  // "Source=:(5):", "Source=:(5): AND x=:(1):" when the clause holds an inlined value, else
  // "Source=5 AND x=1"; empty without a client or an ID.
  RawUTF8 IDWhereSQL(TSQLRest* aClient, int32_t aID, bool isDest, const RawUTF8& aAndWhereSQL = RawUTF8()) const;

  // The queries below ask the REST layer and are built with it: ManyAdd, ManyDelete, ManySelect,
  // DestGet, SourceGet, FillMany, FillManyFromDest, DestGetJoinedTable and DestGetJoined.
  bool ManyAdd(TSQLRest* aClient, int32_t aSourceID, int32_t aDestID, bool NoDuplicates = false);
  bool ManyAdd(TSQLRest* aClient, int32_t aDestID, bool NoDuplicates = false);
  bool ManyDelete(TSQLRest* aClient, int32_t aSourceID, int32_t aDestID, bool aUseBatchMode = false);
  bool ManyDelete(TSQLRest* aClient, int32_t aDestID, bool aUseBatchMode = false);
  bool ManySelect(TSQLRest* aClient, int32_t aSourceID, int32_t aDestID);
  bool ManySelect(TSQLRest* aClient, int32_t aDestID);
  bool DestGet(TSQLRest* aClient, int32_t aSourceID, TIntegerDynArray& DestIDs);
  bool DestGet(TSQLRest* aClient, TIntegerDynArray& DestIDs);
  bool SourceGet(TSQLRest* aClient, int32_t aDestID, TIntegerDynArray& SourceIDs);
  int32_t FillMany(TSQLRest* aClient, int32_t aSourceID = 0, const RawUTF8& aAndWhereSQL = RawUTF8());
  int32_t FillManyFromDest(TSQLRest* aClient, int32_t aDestID, const RawUTF8& aAndWhereSQL = RawUTF8());
  std::unique_ptr<TSQLTable> DestGetJoinedTable(TSQLRest* aClient, const RawUTF8& aDestWhereSQL,
                                                int32_t aSourceID, TSQLRecordManyJoinKind JoinKind,
                                                const RawUTF8& aCustomFieldsCSV = RawUTF8());
  bool DestGetJoined(TSQLRest* aClient, const RawUTF8& aDestWhereSQL, int32_t aSourceID, TIntegerDynArray& DestIDs);
  std::unique_ptr<TSQLRecord> DestGetJoined(TSQLRest* aClient, const RawUTF8& aDestWhereSQL, int32_t aSourceID);
};
QM_DECLARE_TYPEINFO(TSQLRecordMany);

// ---- record references ------------------------------------------------------------------------------

// ID x 64 + the class's table index in the model; 0 for ID 0 (or below), a class outside the model,
// a table index of 64 or more, or an ID of 2^25 or more (the value would not be a positive 32-bit
// integer).
TRecordReference EncodeRecordReference(const TSQLModel* Model, TSQLRecordClass aClass, int32_t aID);
inline int32_t RecordReferenceID(TRecordReference Value) {
  return static_cast<int32_t>(static_cast<uint32_t>(Value.Value) >> 6);
}
// The model's table of number Value AND 63; null for no model, 0, or a number beyond the tables.
TSQLRecordClass RecordReferenceTable(TRecordReference Value, const TSQLModel* Model);
// The table name, a blank and the ID, for a value of 64 or more that names a table; empty otherwise.
RawUTF8 RecordReferenceText(TRecordReference Value, const TSQLModel* Model);

// ---- locks --------------------------------------------------------------------------------------

// The edit locks of one table: up to 512 row IDs with the tick at which each was locked. ID 0 is
// never locked.
struct TSQLLocks {
  static constexpr int32_t MaxLocks = 512;
  // Slots in use are below Count (counted up to the last slot in use).
  int32_t Count = 0;
  std::array<int32_t, MaxLocks> ID{};        // 0: a free slot
  std::array<uint32_t, MaxLocks> Ticks{};    // plat::GetTickCount() when locked

  bool isLocked(int32_t aID) const;
  // False when already locked or when all 512 slots hold locks; the first free slot below Count is
  // reused.
  bool Lock(int32_t aID);
  // False when not locked; Count shrinks when the last slot is freed.
  bool UnLock(int32_t aID);
  // Frees every lock older than MinutesFromNow minutes (0: every lock taken before the current
  // millisecond). The age is the tick count now minus the stamp modulo 2^32, so a counter that
  // wrapped since the lock was taken does not make a fresh lock look old.
  void PurgeOlderThan(int32_t MinutesFromNow = 30);
};

}  // namespace kor
