/*
 * Copies the cells of a result table into a record through a column map held by the record's fill
 * object. Map matches the header names in row 0 to the record's fields, the Fill overloads replay
 * that map for a data row, and UnMap drops the map together with what the fill owns. FillPrepare,
 * FillOne, FillRewind and FillClose drive these steps around one shared row cursor. The FillFrom
 * forms are one-shot: they map a table briefly, parse a JSON object straight into the fields, or
 * copy another record.
 */
#include "lib/orm/SQLite3/SQLite3CommonsFill.h"

#include <cstring>
#include <memory>
#include <string>

#include "lib/orm/KorCase.h"
#include "lib/orm/KorJSONParse.h"
#include "lib/orm/KorLog.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/SQLite3/SQLite3CommonsTableJSON.h"
#include "lib/orm/SQLite3/SQLite3CommonsVirtual.h"

namespace kor {

namespace {

// Clearing bit 0x20 folds ASCII case, so "id", "Id" and "RowID" all match. The ID is set apart
// from the properties, so callers test the name here before they ask FieldIndex.
bool FillIsIDName(std::string_view N) {
  return (N.size() == 2 && (N[0] & 0xDF) == 'I' && (N[1] & 0xDF) == 'D') ||
         (N.size() == 5 && (N[0] & 0xDF) == 'R' && (N[1] & 0xDF) == 'O' && (N[2] & 0xDF) == 'W' &&
          (N[3] & 0xDF) == 'I' && (N[4] & 0xDF) == 'D');
}

void LogMapOverflow(const TSQLRecord* aRecord) {
  TKorLogFamily* f = TKorLog::FamilyOf<TSQLLog>();
  if (!f || !f->Level().Contains(sllError)) return;
  if (TKorLog* log = f->KorLog()) log->Log(sllError, "Exceeds fTableMap[] size", aRecord);
}

}  // namespace

// ---- TSQLRecordFill ---------------------------------------------------------------------------------

TSQLRecordFill::~TSQLRecordFill() { UnMap(); }

// Entries are appended to the current map, so an earlier one must be dropped with UnMap first, as
// FillPrepare does. The table is remembered before its size is checked, which lets UnMap release
// an owned table that has no usable result.
void TSQLRecordFill::Map(TSQLRecord* aRecord, TSQLTable* aTable, TSQLCheckTableName aCheckTableName) {
  if (!aTable || !aRecord) return;
  fTable = aTable;
  if (aTable->RowCount() < 0 || aTable->FieldCount() <= 0) return;
  const TSQLRecordProperties* props = aRecord->RecordProps();
  if (!props) return;
  const char* upperWithDot = props->SQLTableNameUpperWithDot.c_str();
  const size_t prefixLen = props->SQLTableNameUpperWithDot.size();
  for (int32_t col = 0; col < aTable->FieldCount(); ++col) {
    const char* head = aTable->Get(0, col);
    if (!head) continue;
    if (aCheckTableName != ctnNoCheck) {
      // With the prefix "PEOPLE.", the header "People.Name" is looked up as "Name". A header
      // without the prefix is skipped under ctnMustExist and otherwise looked up as it stands.
      if (StartsWithUpper(head, upperWithDot))
        head += prefixLen;
      else if (aCheckTableName == ctnMustExist)
        continue;
    }
    const std::string_view name(head, std::min<size_t>(std::strlen(head), 255));
    const TSQLPropInfo* field = nullptr;
    // For an ID column the field stays null, which Fill takes as the sign to call SetID. A name
    // that is neither the ID nor a known field gets no entry.
    if (!FillIsIDName(name)) {
      const int32_t f = props->FieldIndex(name);
      if (f < 0) continue;
      field = props->Fields[static_cast<size_t>(f)];
      fTableMapFields |= TSQLFieldBits(1) << f;
    }
    // Without this test the write below would run past the fixed array.
    if (fTableMapCount >= MaxMap) {
      LogMapOverflow(aRecord);
      continue;
    }
    fTableMap[static_cast<size_t>(fTableMapCount++)] = TMapEntry{aRecord, field, col};
  }
  // Row 0 holds the column names, so the first FillOne has to read row 1.
  fFillCurrentRow = 1;
}

// The pivots must still be alive here, because their slots are written.
void TSQLRecordFill::UnMap() {
  fTableMapCount = 0;
  fFillCurrentRow = 0;
  for (TSQLRecordMany* pivot : fTableMapRecordManyInstances) {
    const TSQLRecordProperties* p = pivot->RecordProps();
    if (const TSQLPropInfo* dest = p ? p->RecordManyDestProp() : nullptr) {
      // The fill owns the object in the Dest slot but not the one in Source, so the first is
      // deleted and the second just detached. Zeroing the slot keeps the pivot from reaching a
      // deleted object.
      delete dest->GetObjectValue(pivot);
      dest->SetOrdValue(pivot, 0);
    }
    if (const TSQLPropInfo* source = p ? p->RecordManySourceProp() : nullptr) source->SetOrdValue(pivot, 0);
  }
  // Emptying this list also makes IsJoinedFill false, which lifts the refusals tied to a joined
  // fill.
  fTableMapRecordManyInstances.clear();
  fTableMapFields = 0;
  fTableMapFieldsColNames.clear();
  if (fTable && fTable->OwnerMustFree()) delete fTable;
  fTable = nullptr;
}

// The Dest of each entry is ignored here. aDest must have the properties of the mapped record,
// since DestField is applied to it directly.
void TSQLRecordFill::Fill(const char* const* aTableRow, TSQLRecord* aDest) const {
  for (int32_t i = 0; i < fTableMapCount; ++i) {
    const TMapEntry& e = fTableMap[static_cast<size_t>(i)];
    const char* cell = aTableRow[e.TableIndex];
    if (!e.DestField)
      aDest->SetID(cell ? UTF8ToInteger(cell) : 0);
    else
      e.DestField->SetValue(aDest, cell);
  }
}

// Each entry writes to its own Dest, so one row can fill several objects of a joined map. A null
// ID cell gives 0, so the ID of an earlier row does not linger.
void TSQLRecordFill::Fill(const char* const* aTableRow) const {
  for (int32_t i = 0; i < fTableMapCount; ++i) {
    const TMapEntry& e = fTableMap[static_cast<size_t>(i)];
    const char* cell = aTableRow[e.TableIndex];
    if (!e.DestField)
      e.Dest->SetID(cell ? UTF8ToInteger(cell) : 0);
    else
      e.DestField->SetValue(e.Dest, cell);
  }
}

namespace {
// The cells of one data row as an array of texts.
std::vector<const char*> RowCells(const TSQLTable& T, int32_t aRow) {
  // The array holds pointers to the table's own texts, so it is usable just while the table lives.
  std::vector<const char*> row(static_cast<size_t>(T.FieldCount()));
  for (int32_t f = 0; f < T.FieldCount(); ++f) row[static_cast<size_t>(f)] = T.Get(aRow, f);
  return row;
}
}  // namespace

bool TSQLRecordFill::Fill(int32_t aRow) const {
  // Row 0 is refused because it would put the column names into the fields.
  if (!fTable || aRow < 1 || aRow > fTable->RowCount()) return false;
  Fill(RowCells(*fTable, aRow).data());
  return true;
}

bool TSQLRecordFill::Fill(int32_t aRow, TSQLRecord* aDest) const {
  if (!fTable || !aDest || aRow < 1 || aRow > fTable->RowCount()) return false;
  Fill(RowCells(*fTable, aRow).data(), aDest);
  return true;
}

void TSQLRecordFill::SetMappedFieldsExpandedJSONWriter(const TSQLRecord* aRecord, TJSONSerializer& W) {
  if (IsJoinedFill()) throw EBusinessLayerException("SetMappedFieldsExpandedJSONWriter after FillPrepareMany");
  const TSQLRecordProperties* props = aRecord ? aRecord->RecordProps() : nullptr;
  if (!props) return;
  // The names are built on the first call after a mapping and reused until UnMap clears them.
  // Modification times are added to the mapped bits, so they are written even if the table has no
  // such column.
  if (fTableMapFieldsColNames.empty()) {
    for (int32_t f = 0; f < props->FieldCount(); ++f)
      if (props->FieldType[static_cast<size_t>(f)] == sftModTime) fTableMapFields |= TSQLFieldBits(1) << f;
    fTableMapFieldsColNames.push_back("\"RowID\":");
    fTableMapFieldsMax = 0;
    for (int32_t f = 0; f < props->FieldCount() && f < 64; ++f)
      if (fTableMapFields & (TSQLFieldBits(1) << f)) {
        fTableMapFieldsColNames.push_back("\"" + props->FieldsName[static_cast<size_t>(f)] + "\":");
        fTableMapFieldsMax = f;
      }
  }
  W.SetLayout(true, true, fTableMapFields, fTableMapFieldsMax);
  W.ColNames = fTableMapFieldsColNames;
}

// ---- TSQLRecord: the table-based operations ---------------------------------------------------------

void TSQLRecord::FillPrepare(TSQLTable* Table, TSQLCheckTableName aCheckTableName) {
  if (!fFill)
    fFill = new TSQLRecordFill();
  else
    fFill->UnMap();
  fFill->Map(this, Table, aCheckTableName);
}

TSQLTable* TSQLRecord::FillTable() const { return fFill ? fFill->Table() : nullptr; }

int32_t TSQLRecord::FillCurrentRow() const { return fFill ? fFill->FillCurrentRow() : 0; }

// The result of Fill is dropped: a row out of range leaves the record unchanged without an error.
void TSQLRecord::FillRow(int32_t aRow, TSQLRecord* aDest) {
  if (!fFill || !fFill->Table()) return;
  if (aDest) {
    if (fFill->IsJoinedFill()) throw EBusinessLayerException("FillRow() forbidden after FillPrepareMany");
    fFill->Fill(aRow, aDest);
  } else {
    fFill->Fill(aRow);
  }
}

// With two data rows the cursor goes 1, 2, 3, and the third call returns False because 3 is above
// the row count.
bool TSQLRecord::FillOne() {
  if (!fFill || !fFill->Table() || fFill->Table()->RowCount() <= 0 ||
      fFill->FillCurrentRow() > fFill->Table()->RowCount())
    return false;
  const int32_t row = fFill->FillCurrentRow();
  FillRow(row);
  fFill->SetFillCurrentRow(row + 1);
  return true;
}

bool TSQLRecord::FillRewind() {
  if (!fFill || !fFill->Table() || fFill->Table()->RowCount() <= 0) return false;
  fFill->SetFillCurrentRow(1);
  return true;
}

void TSQLRecord::FillClose() {
  if (fFill) fFill->UnMap();
}

// This replaces a fill already prepared on the record and leaves none behind.
void TSQLRecord::FillFrom(TSQLTable* Table, int32_t Row) {
  if (!Table) return;
  FillPrepare(Table, ctnNoCheck);
  fInternalState = Table->InternalState();
  FillRow(Row);
  FillClose();
}

// The table is local, which works because the call below closes the fill before the table is
// destroyed.
void TSQLRecord::FillFrom(const RawUTF8& JSONTable, int32_t Row) {
  TSQLTableJSON table({}, RawUTF8(), JSONTable);
  FillFrom(&table, Row);
}

void TSQLRecord::FillFrom(const RawUTF8& JSONRecord) {
  std::string copy = JSONRecord;  // parsed in place, with its closing zero
  FillFrom(copy.data());
}

// Accepts {"ID":5,"Name":"x"} as well as {"fieldCount":2,"values":["ID","Name",5,"x"]}, where the
// names come first and one row of values is read. The buffer is modified by the parsing.
void TSQLRecord::FillFrom(char* P) {
  if (!P) return;
  while (*P && *P != '{') ++P;
  if (*P != '{') return;
  const char* H = P;
  // H runs ahead while P stays at the brace, so a text that fails these tests is still read as a
  // plain object.
  if (SkipBlanksAndMatch(H, "{\"fieldCount\":")) {
    const uint32_t count = GetCardinalAfterBlanks(H);
    if (SkipBlanksAndMatch(H, ",\"rowCount\":")) GetCardinalAfterBlanks(H);
    if (count >= 1 && count <= 64 && SkipBlanksAndMatch(H, ",\"values\":[")) {
      char* V = const_cast<char*>(H);
      std::vector<char*> names(count);
      for (uint32_t i = 0; i < count; ++i) {
        names[i] = GetJSONField(V, &V);
        if (!names[i]) return;
      }
      for (uint32_t i = 0; i < count && V; ++i) {
        char eoo = 0;
        char* value = GetJSONFieldOrNested(V, &eoo, nullptr, true);
        FillValue(names[i], value);
        if (!V) break;
      }
      return;
    }
  }
  ++P;
  for (;;) {
    char* after = nullptr;
    bool wasString = false;
    char sep = 0;
    char* name = GetJSONFieldOrEnd(P, &after, &wasString, &sep);
    if (!name || sep != ':' || !after) return;
    P = after;
    char eoo = 0;
    char* value = GetJSONFieldOrNested(P, &eoo, nullptr, true);
    FillValue(name, value);
    if (!P || eoo == '}' || eoo == 0) return;
  }
}

// Works from a record of the same class or of an ancestor, whose fields this one also has. The ID
// is copied just between equal classes, and many-to-many fields are left alone.
void TSQLRecord::FillFrom(const TSQLRecord* aRecord) {
  if (!aRecord) return;
  TSQLRecordClass mine = RecordClass(), theirs = aRecord->RecordClass();
  if (!mine || !theirs || !mine->InheritsFrom(theirs)) return;
  if (mine == theirs) fID = aRecord->fID;
  const TSQLRecordProperties* props = aRecord->RecordProps();
  if (!props) return;
  for (size_t i = 0; i < props->Fields.size(); ++i)
    if (props->FieldType[i] != sftUnknown && props->FieldType[i] != sftMany) props->Fields[i]->CopyValue(aRecord, this);
}

// An unknown name is ignored, so extra members in the JSON do no harm to the rest.
void TSQLRecord::FillValue(std::string_view PropName, const char* Value) {
  if (FillIsIDName(PropName)) {
    fID = Value ? UTF8ToInteger(Value) : 0;
    return;
  }
  const TSQLRecordProperties* props = RecordProps();
  if (!props) return;
  const int32_t f = props->FieldIndex(PropName);
  if (f >= 0) props->Fields[static_cast<size_t>(f)]->SetValue(this, Value);
}

}  // namespace kor
