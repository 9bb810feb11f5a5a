/*
 * Implements the logic behind several special record classes: decoding and comparing R-tree
 * coordinate blobs, reading and writing the two ends of a many-to-many link, packing a table and
 * ID into one integer, and keeping a small table of record locks. The record methods hold no
 * layout of their own; they look up the class properties at run time and return a neutral result
 * when these are absent. The lock methods share the ID, Ticks and Count members, where a zero ID
 * marks a free slot and Count bounds the scanned part.
 */
#include "lib/orm/SQLite3/SQLite3CommonsVirtual.h"

#include <cstring>

#include "lib/orm/KorText.h"
#include "lib/orm/SQLite3/SQLite3CommonsModel.h"
#include "platform/Clock.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

// The member lists are empty, so reflection through these descriptions yields only the base class
// of each record.
BOOST_DESCRIBE_STRUCT(TSQLRecordVirtual, (TSQLRecord), ())
QM_TYPEINFO_CLASS(TSQLRecordVirtual, "SQLite3Commons")
BOOST_DESCRIBE_STRUCT(TSQLRecordVirtualTableForcedID, (TSQLRecordVirtual), ())
QM_TYPEINFO_CLASS(TSQLRecordVirtualTableForcedID, "SQLite3Commons")
BOOST_DESCRIBE_STRUCT(TSQLRecordFTS3, (TSQLRecordVirtual), ())
QM_TYPEINFO_CLASS(TSQLRecordFTS3, "SQLite3Commons")
BOOST_DESCRIBE_STRUCT(TSQLRecordFTS3Porter, (TSQLRecordFTS3), ())
QM_TYPEINFO_CLASS(TSQLRecordFTS3Porter, "SQLite3Commons")
BOOST_DESCRIBE_STRUCT(TSQLRecordFTS4, (TSQLRecordFTS3), ())
QM_TYPEINFO_CLASS(TSQLRecordFTS4, "SQLite3Commons")
BOOST_DESCRIBE_STRUCT(TSQLRecordFTS4Porter, (TSQLRecordFTS4), ())
QM_TYPEINFO_CLASS(TSQLRecordFTS4Porter, "SQLite3Commons")
BOOST_DESCRIBE_STRUCT(TSQLRecordRTree, (TSQLRecordVirtual), ())
QM_TYPEINFO_CLASS(TSQLRecordRTree, "SQLite3Commons")
BOOST_DESCRIBE_STRUCT(TSQLRecordMany, (TSQLRecord), ())
QM_TYPEINFO_CLASS(TSQLRecordMany, "SQLite3Commons")

// ---- R-tree -------------------------------------------------------------------------------------

bool TSQLRecordRTree::BlobToCoord(std::string_view InBlob, TSQLRecordTreeCoords& OutCoord) const {
  // The field count sets how many doubles are expected. Fields alternate minimum and maximum, so
  // field 3 is read from bytes 24 to 31 and becomes OutCoord[1].Max.
  const TSQLRecordProperties* props = RecordProps();
  if (!props) return false;
  const size_t n = props->Fields.size();
  // Extra trailing bytes are accepted; too short a blob or too many fields fails before OutCoord
  // is touched.
  if (n > 2 * OutCoord.size() || InBlob.size() < n * 8) return false;
  for (size_t i = 0; i < n; ++i) {
    uint64_t raw = 0;
    // Bytes are assembled lowest first, so the stored format is little-endian whatever the host
    // byte order.
    for (int b = 0; b < 8; ++b) raw |= static_cast<uint64_t>(static_cast<uint8_t>(InBlob[i * 8 + b])) << (8 * b);
    double v;
    std::memcpy(&v, &raw, 8);
    (i % 2 ? OutCoord[i / 2].Max : OutCoord[i / 2].Min) = v;
  }
  return true;
}

// Tests for overlap, not strict containment: one dimension with a gap between the boxes is enough
// to fail. Touching edges count as a match, so 1..3 against 3..5 gives true.
bool TSQLRecordRTree::ContainedIn(std::string_view BlobA, std::string_view BlobB) const {
  const TSQLRecordProperties* props = RecordProps();
  if (!props) return false;
  const size_t dims = props->Fields.size() / 2;
  // With no dimensions the answer is true without decoding either blob.
  if (dims == 0) return true;
  TSQLRecordTreeCoords a, b;
  if (!BlobToCoord(BlobA, a) || !BlobToCoord(BlobB, b)) return false;
  for (size_t d = 0; d < dims; ++d)
    if (a[d].Max < b[d].Min || a[d].Min > b[d].Max) return false;
  return true;
}

RawUTF8 TSQLRecordRTree::RTreeSQLFunctionName(TSQLRecordClass aClass) {
  const TSQLRecordProperties* props = TSQLRecord::RecordProps(aClass);
  return props && props->Kind() == rRTree ? props->SQLTableName + "_in" : RawUTF8();
}

// ---- many-to-many -------------------------------------------------------------------------------

int32_t TSQLRecordMany::SourceID() const {
  const TSQLRecordProperties* p = RecordProps();
  return p && p->RecordManySourceProp() ? static_cast<int32_t>(p->RecordManySourceProp()->GetOrdValue(this)) : 0;
}

int32_t TSQLRecordMany::DestID() const {
  const TSQLRecordProperties* p = RecordProps();
  return p && p->RecordManyDestProp() ? static_cast<int32_t>(p->RecordManyDestProp()->GetOrdValue(this)) : 0;
}

void TSQLRecordMany::SetSourceID(int32_t aID) {
  const TSQLRecordProperties* p = RecordProps();
  if (p && p->RecordManySourceProp()) p->RecordManySourceProp()->SetOrdValue(this, aID);
}

void TSQLRecordMany::SetDestID(int32_t aID) {
  const TSQLRecordProperties* p = RecordProps();
  if (p && p->RecordManyDestProp()) p->RecordManyDestProp()->SetOrdValue(this, aID);
}

bool TSQLRecordMany::HasSourceDest() const {
  const TSQLRecordProperties* p = RecordProps();
  return p && p->RecordManySourceProp() && p->RecordManyDestProp();
}

// Builds a condition on one end of the link, such as Source=:(5): for ID 5. Empty text means no
// usable condition, so callers must check for it before adding it to a query.
RawUTF8 TSQLRecordMany::IDWhereSQL(TSQLRest* aClient, int32_t aID, bool isDest, const RawUTF8& aAndWhereSQL) const {
  if (!aClient || aID == 0 || !HasSourceDest()) return RawUTF8();
  const char* column = isDest ? "Dest=" : "Source=";
  if (aAndWhereSQL.empty()) return FormatUTF8("%:(%):", {column, aID});
  // The ID takes the :( ): form only if the extra condition already uses it; otherwise both stay
  // plain, as in Source=5 AND followed by that condition.
  if (aAndWhereSQL.find(":(") != RawUTF8::npos) return FormatUTF8("%:(%): AND %", {column, aID, aAndWhereSQL});
  return FormatUTF8("%% AND %", {column, aID, aAndWhereSQL});
}

// ---- record references --------------------------------------------------------------------------

TRecordReference EncodeRecordReference(const TSQLModel* Model, TSQLRecordClass aClass, int32_t aID) {
  if (!Model || aID <= 0) return TRecordReference(0);
  const int64_t index = Model->GetTableIndex(aClass);
  if (index < 0 || index >= 64) return TRecordReference(0);
  const int64_t value = static_cast<int64_t>(aID) * 64 + index;  // 64-bit: no wrap for large IDs
  // The largest ID that fits is 33554431, which with index 63 gives exactly INT32_MAX.
  if (value > INT32_MAX) return TRecordReference(0);
  return TRecordReference(static_cast<int32_t>(value));
}

TSQLRecordClass RecordReferenceTable(TRecordReference Value, const TSQLModel* Model) {
  if (!Model || Value == 0) return nullptr;
  // The mask undoes the packing, so 323 gives index 3. TablesMax is the highest valid index, not a
  // count, hence the inclusive comparison.
  const int32_t index = Value & 63;
  return index <= Model->TablesMax() ? Model->Tables()[static_cast<size_t>(index)] : nullptr;
}

RawUTF8 RecordReferenceText(TRecordReference Value, const TSQLModel* Model) {
  // Values 0 to 63 hold a table index but a zero ID, so they name no record.
  if (static_cast<uint32_t>(Value.Value) < 64) return RawUTF8();
  TSQLRecordClass table = RecordReferenceTable(Value, Model);
  if (!table) return RawUTF8();
  return TSQLRecord::SQLTableName(table) + " " + Int32ToUTF8(RecordReferenceID(Value));
}

// ---- locks --------------------------------------------------------------------------------------

bool TSQLLocks::isLocked(int32_t aID) const {
  if (aID == 0) return false;
  for (int32_t i = 0; i < Count; ++i)
    if (ID[static_cast<size_t>(i)] == aID) return true;
  return false;
}

// Returns false for a zero ID, an ID already held, or a full table. The first hole is reused
// before Count grows.
bool TSQLLocks::Lock(int32_t aID) {
  if (aID == 0 || isLocked(aID)) return false;
  int32_t slot = Count;
  for (int32_t i = 0; i < Count; ++i)
    if (ID[static_cast<size_t>(i)] == 0) {
      slot = i;
      break;
    }
  // Full only when no slot is free: a slot freed below the last one used takes a new lock.
  if (slot == MaxLocks) return false;
  if (slot == Count) ++Count;
  ID[static_cast<size_t>(slot)] = aID;
  Ticks[static_cast<size_t>(slot)] = plat::GetTickCount();
  return true;
}

bool TSQLLocks::UnLock(int32_t aID) {
  if (aID == 0) return false;
  for (int32_t i = 0; i < Count; ++i) {
    if (ID[static_cast<size_t>(i)] != aID) continue;
    ID[static_cast<size_t>(i)] = 0;
    // Count drops by one only when the last slot is freed; a lower slot stays as a hole with ID
    // zero, which scans skip and Lock can refill.
    if (i == Count - 1) --Count;
    return true;
  }
  return false;
}

void TSQLLocks::PurgeOlderThan(int32_t MinutesFromNow) {
  const uint32_t now = plat::GetTickCount();
  const uint32_t maxAge = static_cast<uint32_t>(MinutesFromNow) * 60000u;
  int32_t last = -1;
  for (int32_t i = 0; i < Count; ++i) {
    auto s = static_cast<size_t>(i);
    if (ID[s] == 0) continue;
    // Unsigned subtraction keeps the age right when the tick counter wraps: a lock taken 5 ticks
    // before the wrap and checked 5 after has age 10. A lock exactly at the limit is kept.
    if (static_cast<uint32_t>(now - Ticks[s]) > maxAge)
      ID[s] = 0;
    else
      last = i;
  }
  // Trims trailing free slots but keeps holes below the last survivor, since entries are never
  // moved. If none survives, last is still -1 and Count becomes 0.
  Count = last + 1;
}

}  // namespace kor
