// In-memory static tables: rows, unique-field indexes, searches, the SELECT forms of
// TKorTableStatement, and the JSON and binary table files.

#include "lib/orm/SQLite3/SQLite3CommonsStatic.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <typeinfo>
#include <unordered_map>

#include "lib/orm/KorBuffers.h"
#include "lib/orm/KorLZStream.h"
#include "lib/orm/KorLog.h"
#include "lib/orm/KorNameValue.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorTableStatement.h"
#include "lib/orm/KorText.h"
#include "lib/orm/SQLite3/SQLite3CommonsTableJSON.h"
#include "platform/Files.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

// Keeps the rows of one record class in memory, in ascending ID order, and answers the engine
// calls from that list. The record-based layer turns sent data into a record and hands it to
// AddOne or UpdateOne; the in-memory layer below it owns the rows, the hashes on unique fields and
// the file, and the external one adds only a wider cache flush. Changes set fModified, and
// UpdateFile, which the destructor also calls, writes only when it is set. Positions found by
// IDToIndex or a hash hold only until rows are added or removed, so each engine call finds and
// uses them under one storage lock.
BOOST_DESCRIBE_STRUCT(TSQLRestServerStaticRecordBased, (TSQLRestServerStatic), ())
QM_TYPEINFO_CLASS(TSQLRestServerStaticRecordBased, "SQLite3Commons")
BOOST_DESCRIBE_STRUCT(TSQLRestServerStaticInMemory, (TSQLRestServerStaticRecordBased), ())
QM_TYPEINFO_CLASS(TSQLRestServerStaticInMemory, "SQLite3Commons")
BOOST_DESCRIBE_STRUCT(TSQLRestServerStaticInMemoryExternal, (TSQLRestServerStaticInMemory), ())
QM_TYPEINFO_CLASS(TSQLRestServerStaticInMemoryExternal, "SQLite3Commons")

namespace {

void LogStatic(TKorLogInfo Level, const char* Format, std::initializer_list<TVarRec> Args,
               const plat::TObject* Instance) {
  TKorLogFamily* f = TKorLog::FamilyOf<TSQLLog>();
  // The level is tested before KorLog() is asked for, so a filtered message costs no more than
  // this check.
  if (!f || !f->Level().Contains(Level)) return;
  if (TKorLog* log = f->KorLog()) log->Log(Level, Format, Args, Instance);
}

bool IsIDFieldName(const RawUTF8& Name) {
  return plat::SameTextAscii(Name, "ID") || plat::SameTextAscii(Name, "RowID");
}

// A value that starts with '"' loses its quotes (doubled quotes undone).
RawUTF8 UnquotedValue(const RawUTF8& Value) {
  // Text without a leading double quote, single-quoted text included, passes unchanged. With one,
  // copying ends at the first quote that is not doubled: "a""b"c gives a"b and the c is dropped.
  // If the closing quote is missing, the rest of the text is taken.
  if (Value.empty() || Value[0] != '"') return Value;
  RawUTF8 r;
  const char* p = Value.c_str() + 1;
  while (*p) {
    if (*p == '"') {
      if (p[1] != '"') break;
      ++p;
    }
    r += *p++;
  }
  return r;
}

// Value is written even when the parse fails, so callers must test the result before they use it.
// Empty text is refused without touching Value.
bool ParseInt64(const RawUTF8& Text, int64_t& Value) {
  if (Text.empty()) return false;
  int err = 0;
  Value = ValInt64UTF8(Text.c_str(), err);
  return err == 0;
}

}  // namespace

// Checks a list that is not yet in fValue, which the TListFieldHash indexes cannot do because they
// are bound to fValue. Both loaders call it before they swap their rows in, so a file with
// duplicates never replaces the list.
bool TSQLRestServerStaticInMemory::UniqueValuesHold(const TSQLRecordList& Rows) const {
  for (const auto& h : fUniqueFields) {
    const TSQLPropInfo* p = h->Field();
    std::unordered_map<uint32_t, std::vector<const TSQLRecord*>> seen;
    for (const auto& row : Rows) {
      // Equal hashes only put rows in the same bucket; SameValue decides. Both use the index's own
      // case rule, so with case ignored "Bob" and "BOB" count as a duplicate here just as they do
      // in AddOne.
      auto& bucket = seen[p->GetHash(row.get(), h->CaseInsensitive())];
      for (const TSQLRecord* other : bucket)
        if (p->SameValue(other, row.get(), h->CaseInsensitive())) return false;
      bucket.push_back(row.get());
    }
  }
  return true;
}

// ---- TListFieldHash -----------------------------------------------------------------------------

uint32_t TListFieldHash::Hash(const plat::TObject* Item) {
  const uint32_t h = fProp->GetHash(Item, fCaseInsensitive);
  // A hash of 0 is turned into 1, so callers never see 0. Items whose raw hashes are 0 and 1 then
  // collide, and Compare tells them apart.
  return h ? h : 1;
}

bool TListFieldHash::Compare(const plat::TObject* Item1, const plat::TObject* Item2) {
  // Must follow the same case rule as Hash: two items equal here but hashed differently would not
  // be found as duplicates.
  return fProp->SameValue(Item1, Item2, fCaseInsensitive);
}

const plat::TObject* TListFieldHash::Get(int32_t Index) {
  return Index >= 0 && static_cast<size_t>(Index) < fValues->size() ? (*fValues)[static_cast<size_t>(Index)].get()
                                                                    : nullptr;
}

int32_t TListFieldHash::Count() { return static_cast<int32_t>(fValues->size()); }

// ---- TSQLRestServerStaticRecordBased ------------------------------------------------------------

int32_t TSQLRestServerStaticRecordBased::EngineAdd(TSQLRecordClass Table, const RawUTF8& SentData) {
  // A static engine stores one class only; 0 is the "not added" answer, as no row has that ID.
  if (Table != fStoredClass) return 0;
  TStorageLock lock(this, true);
  std::unique_ptr<TSQLRecord> rec = TSQLRecord::NewRecord(fStoredClass);
  if (!rec) return 0;
  if (!SentData.empty()) rec->FillFrom(SentData);
  // AddOne gives the row its own ID, so an ID inside SentData has no effect. It takes the storage
  // lock again, so TStorageLock has to allow nesting. On refusal rec still owns the record and
  // frees it here.
  const int32_t id = AddOne(rec);
  return id > 0 ? id : 0;
}

bool TSQLRestServerStaticRecordBased::EngineUpdate(TSQLRecordClass Table, int32_t ID, const RawUTF8& SentData) {
  if (Table != fStoredClass) return false;
  TStorageLock lock(this, true);
  std::unique_ptr<TSQLRecord> rec = TSQLRecord::NewRecord(fStoredClass);
  if (!rec) return false;
  // Filling starts from a blank record, so fields absent from SentData reach UpdateOne with their
  // initial values. The in-memory engine overrides this and starts from a copy of the stored row
  // instead.
  rec->FillFrom(SentData);
  // Set after the fill, so that the ID argument wins over any ID in the data.
  rec->SetID(ID);
  return UpdateOne(rec.get());
}

bool TSQLRestServerStaticRecordBased::UpdateOne(int32_t ID, std::span<const TSQLVarData> Values) {
  TStorageLock lock(this, true);
  std::unique_ptr<TSQLRecord> rec = TSQLRecord::NewRecord(fStoredClass);
  if (!rec || !rec->SetFieldVarDatas(Values)) return false;
  rec->SetID(ID);
  return UpdateOne(rec.get());
}

// ---- TSQLRestServerStaticInMemory: construction and files ----------------------------------------

TSQLRestServerStaticInMemory::TSQLRestServerStaticInMemory(TSQLRecordClass aClass, TSQLRestServer* aServer,
                                                           const std::string& aFileName, bool aBinaryFile,
                                                           const char* aEngineClassName)
    : TSQLRestServerStaticRecordBased(aClass, aServer, aFileName, aBinaryFile), fEngineClassName(aEngineClassName) {
  const TSQLRecordVirtualKind kind = fStoredClassProps->Kind();
  // These kinds are refused before any state is built, so the caller gets an exception and no
  // half-made engine.
  if (kind == rFTS3 || kind == rFTS4 || kind == rRTree)
    throw EModelException(FormatUTF8("%: % virtual table can't be static",
                                     {fStoredClassProps->SQLTableName, aClass->ClassName}));
  fSearchRec = TSQLRecord::NewRecord(aClass);
  // The indexes must exist before the file is loaded, since UniqueValuesHold walks fUniqueFields.
  // Each one keeps the address of fValue, so the list is only ever refilled in place. The limit of
  // 64 keeps the shift within the field bit set.
  for (int32_t f = 0; f < fStoredClassProps->FieldCount() && f < 64; ++f)
    if (fIsUnique & (TSQLFieldBits(1) << f))
      fUniqueFields.push_back(std::make_unique<TListFieldHash>(&fValue, f, fStoredClassProps->Fields[size_t(f)], true));
  // No file name or no file yet simply means an empty table.
  if (fFileName.empty() || !plat::FileExists(fFileName)) return;
  std::optional<std::string> content = plat::ReadFileBytes(fFileName);
  if (!content) {
    LogStatic(sllError, "% cannot be read", {fFileName}, this);
    return;
  }
  if (fBinaryFile) {
    TMemoryStream m;
    m.WriteBuffer(content->data(), static_cast<int64_t>(content->size()));
    m.SetPosition(0);
    if (!LoadFromBinary(m)) LogStatic(sllError, "% is no table file of %", {fFileName, fEngineClassName}, this);
  } else {
    LoadFromJSON(*content);
  }
}

TSQLRestServerStaticInMemory::~TSQLRestServerStaticInMemory() {
  // A destructor is noexcept by default, so an exception leaving UpdateFile would end the program
  // through std::terminate.
  try {
    UpdateFile();
  } catch (const std::exception& E) {
    // The rows are lost with the engine: at least say so.
    LogStatic(sllError, "% not written: %", {fFileName, E.what()}, this);
  }
}

void TSQLRestServerStaticInMemory::DropValues() {
  TStorageLock lock(this, true);
  // Only a table that had rows counts as changed; the next UpdateFile then deletes the file, as an
  // empty table has none.
  if (!fValue.empty()) fModified = true;
  fValue.clear();
  InvalidateUniqueIndexes();
}

void TSQLRestServerStaticInMemory::LoadFromJSON(const RawUTF8& aJSON) {
  // The other overload takes a writable buffer, so it works on a copy and the caller's text stays
  // as it is.
  std::string copy = aJSON;
  LoadFromJSON(copy.data(), copy.size());
}

void TSQLRestServerStaticInMemory::LoadFromJSON(char* JSONBuffer, size_t JSONBufferLen) {
  TStorageLock lock(this, true);
  // The old rows go first, unlike in LoadFromBinary, so a refused load leaves an empty table. It
  // is also marked unmodified, so UpdateFile does not touch the file because of the failed load
  // alone.
  fModified = false;
  fValue.clear();
  InvalidateUniqueIndexes();
  if (!JSONBuffer || JSONBufferLen == 0) return;
  TSQLTableJSON table(TClasses{fStoredClass}, RawUTF8(), JSONBuffer, JSONBufferLen);
  const int32_t idCol = table.FieldIndexID();
  if (idCol < 0 || table.RowCount() <= 0) return;
  const int32_t rows = table.RowCount();
  // True when the IDs are positive and strictly rising, the order IDToIndex needs for its binary
  // search. Data rows run from 1 to RowCount().
  auto increasing = [&] {
    int32_t last = 0;
    for (int32_t r = 1; r <= rows; ++r) {
      const int32_t id = table.GetAsInteger(r, idCol);
      if (id <= last) return false;
      last = id;
    }
    return true;
  };
  if (!increasing()) {
    // Rows in the wrong order are sorted once and tested again: 3, 1, 2 becomes 1, 2, 3 and loads.
    // Sorting cannot mend a repeated ID such as 2, 2 or an ID of 0, so those still refuse the
    // whole table.
    table.SortFields(idCol, true, nullptr, sftInteger);
    if (!increasing()) return;
  }
  // One record is bound to the table's columns, and FillRow then writes each row into a fresh
  // record, so the column mapping is made only once.
  std::unique_ptr<TSQLRecord> filler = TSQLRecord::NewRecord(fStoredClass);
  filler->FillPrepare(&table, ctnNoCheck);
  TSQLRecordList loaded;
  loaded.reserve(static_cast<size_t>(rows));
  for (int32_t r = 1; r <= rows; ++r) {
    std::unique_ptr<TSQLRecord> rec = TSQLRecord::NewRecord(fStoredClass);
    filler->FillRow(r, rec.get());
    rec->SetID(table.GetAsInteger(r, idCol));
    loaded.push_back(std::move(rec));
  }
  filler->FillClose();
  if (!UniqueValuesHold(loaded)) {
    LogStatic(sllError, "% holds a unique value twice: not loaded", {fFileName}, this);
    return;
  }
  fValue = std::move(loaded);
}

// Writes the rows chosen by WhereField: a negative value means all, 0 the ID, and n the property n
// - 1. Returns the number of rows written. Callers hold the storage lock, as the all-rows loop
// reads fValue directly.
int32_t TSQLRestServerStaticInMemory::WriteJSONValues(TStream& Stream, bool Expand, const RawUTF8& WhereValue,
                                                     int32_t WhereField, TSQLFieldBits Fields, bool WithID) {
  const bool allRows = WhereField < 0;
  const int64_t start = Stream.Position();
  // The row count is passed only when it is known beforehand; a filtered search cannot tell it
  // yet, so it gives 0.
  std::unique_ptr<TJSONSerializer> W = fStoredClassProps->CreateJSONWriter(
      &Stream, Expand, WithID, Fields, allRows ? Count() : 0);
  if (!W) return 0;
  int32_t written = 0;
  if (Expand) W->Add('[');
  if (allRows) {
    for (const auto& row : fValue) {
      if (Expand) W->AddCR();
      row->GetJSONValues(*W);
      W->Add(',');
      ++written;
    }
  } else {
    written = FindWhereEqual(WhereField, WhereValue, [&](TSQLRecord* Row, int32_t) {
      Row->GetJSONValues(*W);
      W->Add(',');
    });
  }
  if (written == 0 && Expand) {
    // No row: the column header alone, in the non-expanded layout.
    W->CancelAll();
    // The first writer must be gone before the stream is moved back, so that nothing it holds can
    // land after the new header.
    W.reset();
    Stream.SetPosition(start);
    W = fStoredClassProps->CreateJSONWriter(&Stream, false, WithID, Fields, 0);
    Expand = false;
  }
  // Each row ends with a comma, so the last one is taken back. The expanded layout then closes
  // with ] alone, the other with ]}.
  W->CancelLastComma();
  W->Add(']');
  if (!Expand) W->Add('}');
  W->Add('\n');
  W->Flush();
  return written;
}

void TSQLRestServerStaticInMemory::SaveToJSON(TStream& Stream, bool Expand) {
  TStorageLock lock(this, false);
  WriteJSONValues(Stream, Expand, "*", -1, fStoredClassProps->SimpleFieldsBits[soSelect], true);
}

RawUTF8 TSQLRestServerStaticInMemory::SaveToJSON(bool Expand) {
  TRawByteStringStream s;
  SaveToJSON(s, Expand);
  return s.DataString();
}

int64_t TSQLRestServerStaticInMemory::SaveToBinary(TStream& Stream) {
  TStorageLock lock(this, false);
  const TSQLRecordProperties* props = fStoredClassProps;
  // The payload is built in memory first because the compressor needs the finished stream. Its
  // order is the format: engine name, table name, field names, one byte per field type, IDs, then
  // values. LoadFromBinary reads in exactly this order, so a change here must be made there too.
  TMemoryStream payload;
  {
    TFileBufferWriter W(&payload, 65536);
    W.Write(fEngineClassName);
    W.Write(props->SQLTableName);
    W.WriteRawUTF8DynArray(props->FieldsName);
    for (TSQLFieldType t : props->FieldType) {
      const uint8_t b = static_cast<uint8_t>(t);
      W.Write(&b, 1);
    }
    TIntegerDynArray ids;
    ids.reserve(fValue.size());
    for (const auto& row : fValue) ids.push_back(row->ID());
    // The sorted form fits because AddOne and both loaders keep the IDs rising.
    W.WriteVarUInt32Array(ids, wkSorted);
    // Values go field by field, not row by row: fields A and B with rows 1 and 2 give A1 A2 B1 B2.
    for (const TSQLPropInfo* p : props->Fields)
      for (const auto& row : fValue) p->GetBinary(row.get(), W);
    // Flushed before the stream is compressed, or the buffered tail of the payload would be
    // missing.
    W.Flush();
  }
  return StreamKorLZ(&payload, &Stream, StaticTableBinaryMagic);
}

bool TSQLRestServerStaticInMemory::LoadFromBinary(TStream& Stream) {
  std::unique_ptr<THeapMemoryStream> plain = StreamUnKorLZ(&Stream, StaticTableBinaryMagic);
  if (!plain) return false;
  const TSQLRecordProperties* props = fStoredClassProps;
  // Rows are collected apart from fValue and swapped in at the end, so a false result leaves the
  // current table as it was.
  TSQLRecordList loaded;
  try {
    TFileBufferReader R;
    R.OpenFrom(plain->Memory(), static_cast<uint32_t>(plain->Size()));
    RawUTF8 text;
    R.ReadRawUTF8(text);
    if (text != fEngineClassName) return false;
    R.ReadRawUTF8(text);
    if (text != props->SQLTableName) return false;
    TRawUTF8DynArray names;
    const int32_t n = R.ReadRawUTF8DynArray(names);
    // The field list must match the class in count, names, order and types, as the values carry no
    // names of their own. A file saved with a different field layout is therefore refused, not
    // converted.
    if (n != props->FieldCount() || n > 64) return false;
    for (int32_t i = 0; i < n; ++i)
      if (names[size_t(i)] != props->FieldsName[size_t(i)]) return false;
    const uint8_t* types = n ? R.ReadPointer(static_cast<uint32_t>(n)) : nullptr;
    if (n && !types) return false;
    for (int32_t i = 0; i < n; ++i)
      if (types[i] != static_cast<uint8_t>(props->FieldType[size_t(i)])) return false;
    TIntegerDynArray ids;
    const int32_t count = R.ReadVarUInt32Array(ids);
    int32_t last = 0;
    for (int32_t i = 0; i < count; ++i) {
      // IDs must rise, or the binary search of IDToIndex would miss rows.
      if (ids[size_t(i)] <= last) return false;
      last = ids[size_t(i)];
      std::unique_ptr<TSQLRecord> rec = TSQLRecord::NewRecord(fStoredClass);
      rec->SetID(ids[size_t(i)]);
      loaded.push_back(std::move(rec));
    }
    // The values are read straight from memory with an end pointer. SetBinary returns where the
    // next value starts, or null when it cannot read one.
    const uint8_t* P = R.CurrentMemory();
    const uint8_t* PEnd = static_cast<const uint8_t*>(plain->Memory()) + plain->Size();
    for (const TSQLPropInfo* p : props->Fields)
      for (auto& row : loaded) {
        if (!P) return false;
        P = p->SetBinary(row.get(), P, PEnd);
        if (!P) return false;
      }
  } catch (const EKorException&) {
    return false;
  }
  if (!UniqueValuesHold(loaded)) return false;
  TStorageLock lock(this, true);
  // Only this swap needs the write lock; the parsing before it touches no shared rows.
  fValue = std::move(loaded);
  fModified = false;
  InvalidateUniqueIndexes();
  return true;
}

void TSQLRestServerStaticInMemory::UpdateFile() {
  TStorageLock lock(this, false);
  // A table without a file name lives in memory only, and an unmodified one already matches its
  // file.
  if (!fModified || fFileName.empty()) return;
  if (fValue.empty()) {
    if (plat::FileExists(fFileName) && !plat::DeleteFile(fFileName))
      throw plat::EFileError("cannot delete " + fFileName);
  } else {
    std::string data;
    if (fBinaryFile) {
      TMemoryStream m;
      SaveToBinary(m);
      data = m.DataString();
    } else {
      data = SaveToJSON(fExpandedJSON);
    }
    plat::AtomicWriteFile(fFileName, data);
  }
  // Reached only when the write or delete did not throw, so after a failure the table stays
  // modified and the next call tries again.
  fModified = false;
}

// ---- rows -----------------------------------------------------------------------------------------

int32_t TSQLRestServerStaticInMemory::IDToIndex(int32_t ID) const {
  const int32_t n = Count();
  // Up to 8 rows, or when order is not assured, a plain scan does the work. Otherwise it halves
  // the range: for ID 7 among IDs 1 to 10, mid is 4 (ID 5), 7 (ID 8), 5 (ID 6), then 6, which
  // matches. The result is -1 when the ID is absent.
  if (fIDSorted && n > 8) {
    int32_t lo = 0, hi = n - 1;
    while (lo <= hi) {
      const int32_t mid = (lo + hi) / 2;
      const int32_t v = fValue[size_t(mid)]->ID();
      if (v == ID) return mid;
      if (v < ID) lo = mid + 1; else hi = mid - 1;
    }
    return -1;
  }
  for (int32_t i = 0; i < n; ++i)
    if (fValue[size_t(i)]->ID() == ID) return i;
  return -1;
}

int32_t TSQLRestServerStaticInMemory::GetID(int32_t Index) const {
  // Out of range gives 0, which is no valid ID, whereas GetItem throws.
  return Index >= 0 && Index < Count() ? fValue[size_t(Index)]->ID() : 0;
}

TSQLRecord* TSQLRestServerStaticInMemory::GetItem(int32_t Index) const {
  if (Index < 0 || Index >= Count()) throw EORMException("GetItem out of range");
  // This is the stored row itself, still owned by the list: an update through ReplaceRow or a
  // delete frees it.
  return fValue[size_t(Index)].get();
}

// Takes the property index counted from 0, not the WhereField numbering, where 0 is the ID.
TListFieldHash* TSQLRestServerStaticInMemory::UniqueFieldHash(int32_t aFieldIndex) const {
  for (const auto& h : fUniqueFields)
    if (h->FieldIndex() == aFieldIndex) return h.get();
  return nullptr;
}

void TSQLRestServerStaticInMemory::InvalidateUniqueIndexes() {
  for (auto& h : fUniqueFields) h->Invalidate();
}

void TSQLRestServerStaticInMemory::NotifyUpdate(TSQLEvent Event, int32_t aID) {
  // The handler's result is ignored, so it can react to a change but not stop it; CanModifyRecord
  // is the place for a refusal.
  if (fOwner && fOwner->OnUpdateEvent) fOwner->OnUpdateEvent(this, Event, fStoredClass, aID);
}

// Calls OnFind for each matching row and returns how many matched; without OnFind it just counts.
// The callback gets the live row and its position and must not add or remove rows, as the loops go
// on by position.
int32_t TSQLRestServerStaticInMemory::FindWhereEqual(int32_t WhereField, const RawUTF8& WhereValue,
                                                     const std::function<void(TSQLRecord*, int32_t)>& OnFind,
                                                     int32_t FoundLimit) {
  TStorageLock lock(this, false);
  if (fValue.empty()) return 0;
  if (WhereField == 0) {
    int64_t id = 0;
    // Checked before the cast, so that a number beyond 32 bits cannot wrap round to some existing
    // ID.
    if (!ParseInt64(WhereValue, id) || id <= 0 || id > INT32_MAX) return 0;
    const int32_t i = IDToIndex(static_cast<int32_t>(id));
    if (i < 0) return 0;
    if (OnFind) OnFind(fValue[size_t(i)].get(), i);
    return 1;
  }
  if (WhereField < 0 || WhereField > fStoredClassProps->FieldCount()) return 0;
  const int32_t f = WhereField - 1;
  const TSQLPropInfo* p = fStoredClassProps->Fields[size_t(f)];
  // A unique field can match one row at most, so the hash replaces the scan and FoundLimit plays
  // no part. The value is put into fSearchRec because the hash compares records, not text.
  if (TListFieldHash* h = UniqueFieldHash(f)) {
    p->SetValue(fSearchRec.get(), WhereValue);
    const int32_t i = h->Find(fSearchRec.get());
    if (i < 0 || i >= Count()) return 0;
    if (OnFind) OnFind(fValue[size_t(i)].get(), i);
    return 1;
  }
  int32_t found = 0;
  // Returns true when the scan should stop. A FoundLimit of 0 or less means no limit.
  auto report = [&](int32_t i) {
    if (OnFind) OnFind(fValue[size_t(i)].get(), i);
    ++found;
    return FoundLimit > 0 && found >= FoundLimit;
  };
  switch (fStoredClassProps->FieldType[size_t(f)]) {
    case sftUnknown:
    case sftMany:
      return 0;
    case sftEnumerate:
    case sftSet:
    case sftInteger:
    case sftID:
    case sftRecord: {
      // Every ordinal width compares by its value, whatever the size it is stored in.
      int64_t v = 0;
      // Text that is not a number matches nothing, rather than being taken as 0.
      if (!ParseInt64(WhereValue, v)) return 0;
      const bool int64Kind = p->Kind() == plat::tkInt64;
      for (int32_t i = 0; i < Count(); ++i) {
        const int64_t rowValue = int64Kind ? p->GetInt64Value(fValue[size_t(i)].get())
                                           : p->GetOrdValue(fValue[size_t(i)].get());
        if (rowValue == v && report(i)) break;
      }
      return found;
    }
    default:
      // The value is converted once into the search record, then compared field to field with case
      // ignored, the same rule the unique indexes use.
      p->SetValue(fSearchRec.get(), WhereValue);
      for (int32_t i = 0; i < Count(); ++i)
        if (p->SameValue(fValue[size_t(i)].get(), fSearchRec.get(), true) && report(i)) break;
      return found;
  }
}

// Index is the row about to be replaced. A hit on that same row is no clash, so an update that
// keeps its unique value passes.
bool TSQLRestServerStaticInMemory::UniqueFieldsAllow(const TSQLRecord* Rec, int32_t Index) {
  for (auto& h : fUniqueFields) {
    const int32_t i = h->Find(Rec);
    if (i >= 0 && i != Index) return false;
  }
  return true;
}

// Takes ownership of Rec only on success. When a unique value is already present it returns -1 and
// hands the record back to the caller.
int32_t TSQLRestServerStaticInMemory::AddOne(std::unique_ptr<TSQLRecord>& Rec) {
  if (!Rec || Rec->RecordClass() != fStoredClass) return -1;
  TStorageLock lock(this, true);
  // The last row has the highest ID, so adding one keeps the list sorted. Only rows present count:
  // after 5, 6, 7, deleting 7 makes the next row 7 again.
  const int32_t id = fValue.empty() ? 1 : fValue.back()->ID() + 1;
  Rec->SetID(id);
  // The row has to be in the list before JustAdded, which indexes the newest item.
  fValue.push_back(std::move(Rec));
  for (auto& h : fUniqueFields)
    if (!h->JustAdded()) {
      Rec = std::move(fValue.back());
      fValue.pop_back();
      // Indexes that took the refused row must forget it.
      InvalidateUniqueIndexes();
      return -1;
    }
  fModified = true;
  NotifyUpdate(seAdd, id);
  return id;
}

std::unique_ptr<TSQLRecord> TSQLRestServerStaticInMemory::GetOne(int32_t aID) {
  TStorageLock lock(this, false);
  const int32_t i = IDToIndex(aID);
  // The caller owns a copy, so changing it leaves the table alone until it comes back through
  // UpdateOne.
  return i < 0 ? nullptr : fValue[size_t(i)]->CreateCopy();
}

// Shared last step of the updates. Callers hold the write lock, pass a valid Index and have set
// the ID to that of the old row, since a different ID would break the sort order. On refusal the
// new record is dropped and the old row stays.
bool TSQLRestServerStaticInMemory::ReplaceRow(int32_t Index, std::unique_ptr<TSQLRecord> Rec) {
  if (!UniqueFieldsAllow(Rec.get(), Index)) return false;
  fValue[size_t(Index)] = std::move(Rec);
  // The hashed tables point at positions, but their hashes are of the old values.
  InvalidateUniqueIndexes();
  fModified = true;
  NotifyUpdate(seUpdate, fValue[size_t(Index)]->ID());
  return true;
}

bool TSQLRestServerStaticInMemory::UpdateOne(const TSQLRecord* Rec) {
  if (!Rec || Rec->RecordClass() != fStoredClass || Rec->ID() <= 0) return false;
  TStorageLock lock(this, true);
  const int32_t i = IDToIndex(Rec->ID());
  if (i < 0 || !CanModifyRecord(fStoredClass, Rec->ID(), seUpdate, nullptr)) return false;
  // The caller keeps its record; the table stores its own copy.
  std::unique_ptr<TSQLRecord> copy = Rec->CreateCopy();
  copy->SetID(Rec->ID());
  return ReplaceRow(i, std::move(copy));
}

bool TSQLRestServerStaticInMemory::UpdateOne(int32_t ID, std::span<const TSQLVarData> Values) {
  if (ID <= 0) return false;
  TStorageLock lock(this, true);
  const int32_t i = IDToIndex(ID);
  if (i < 0 || !CanModifyRecord(fStoredClass, ID, seUpdate, nullptr)) return false;
  // The values go into a copy, so that a refused change leaves the row as it was.
  std::unique_ptr<TSQLRecord> copy = fValue[size_t(i)]->CreateCopy();
  copy->SetID(ID);
  if (!copy->SetFieldVarDatas(Values)) return false;
  return ReplaceRow(i, std::move(copy));
}

// ---- engine -----------------------------------------------------------------------------------------

bool TSQLRestServerStaticInMemory::EngineUpdate(TSQLRecordClass Table, int32_t ID, const RawUTF8& SentData) {
  if (Table != fStoredClass || SentData.empty() || ID <= 0) return false;
  TStorageLock lock(this, true);
  const int32_t i = IDToIndex(ID);
  if (i < 0 || !CanModifyRecord(fStoredClass, ID, seUpdate, nullptr)) return false;
  // Working on a copy of the row lets fields absent from SentData keep their values, and leaves
  // the stored row untouched if a unique value clashes.
  std::unique_ptr<TSQLRecord> copy = fValue[size_t(i)]->CreateCopy();
  copy->SetID(ID);
  copy->FillFrom(SentData);
  // Set again because FillFrom may have taken an ID from the data, and the row must keep the one
  // its position depends on.
  copy->SetID(ID);
  return ReplaceRow(i, std::move(copy));
}

bool TSQLRestServerStaticInMemory::EngineDelete(TSQLRecordClass Table, int32_t ID) {
  if (ID <= 0 || Table != fStoredClass || !CanModifyRecord(Table, ID, seDelete, nullptr)) return false;
  TStorageLock lock(this, true);
  const int32_t i = IDToIndex(ID);
  if (i < 0) return false;
  // Removing a row shifts the positions of all rows after it, so the hashes must be rebuilt.
  InvalidateUniqueIndexes();
  // Sent before the erase, so a handler can still read the row.
  NotifyUpdate(seDelete, ID);
  fValue.erase(fValue.begin() + i);
  fModified = true;
  return true;
}

bool TSQLRestServerStaticInMemory::EngineDeleteWhere(TSQLRecordClass Table, const RawUTF8& SQLWhere,
                                                     const std::vector<int32_t>& IDs) {
  if (Table != fStoredClass || IDs.empty()) return false;
  TStorageLock lock(this, true);
  std::vector<int32_t> indexes;
  for (int32_t id : IDs) {
    const int32_t i = IDToIndex(id);
    // One unknown ID refuses the whole call before anything is changed.
    if (i < 0) return false;
    indexes.push_back(i);
  }
  InvalidateUniqueIndexes();
  for (int32_t id : IDs) NotifyUpdate(seDelete, id);
  // Sorted and without repeats, the rows go from the back, so earlier positions stay valid.
  // Positions 1, 4, 1 become 1, 4: row 4 goes, then row 1. Erasing 1 first would move row 4 to 3,
  // and erasing 1 twice would take its neighbour.
  std::sort(indexes.begin(), indexes.end());
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) fValue.erase(fValue.begin() + *it);
  fModified = true;
  return true;
}

RawUTF8 TSQLRestServerStaticInMemory::EngineRetrieve(int32_t TableModelIndex, int32_t ID) {
  TStorageLock lock(this, false);
  const int32_t i = IDToIndex(ID);
  return i < 0 ? RawUTF8() : fValue[size_t(i)]->GetJSONValues(true, true, soSelect);
}

bool TSQLRestServerStaticInMemory::EngineRetrieveBlob(TSQLRecordClass Table, int32_t aID,
                                                      const TSQLPropInfo* BlobField, TSQLRawBlob& BlobData) {
  // Cleared first, so a false result never leaves old data in BlobData.
  BlobData.clear();
  if (Table != fStoredClass || !BlobField || !BlobField->IsBlob()) return false;
  TStorageLock lock(this, false);
  const int32_t i = IDToIndex(aID);
  if (i < 0) return false;
  BlobData = BlobField->GetBlobContent(fValue[size_t(i)].get());
  return true;
}

bool TSQLRestServerStaticInMemory::EngineUpdateBlob(TSQLRecordClass Table, int32_t aID,
                                                    const TSQLPropInfo* BlobField, const TSQLRawBlob& BlobData) {
  if (Table != fStoredClass || !BlobField || !BlobField->IsBlob()) return false;
  TStorageLock lock(this, true);
  const int32_t i = IDToIndex(aID);
  if (i < 0 || !CanModifyRecord(Table, aID, seUpdate, nullptr)) return false;
  WriteLongStringProperty(fValue[size_t(i)].get(), BlobField, BlobData);
  fModified = true;
  NotifyUpdate(seUpdate, aID);
  return true;
}

bool TSQLRestServerStaticInMemory::EngineUpdateField(TSQLRecordClass Table, const RawUTF8& SetFieldName,
                                                     const RawUTF8& SetValue, const RawUTF8& WhereFieldName,
                                                     const RawUTF8& WhereValue) {
  if (Table != fStoredClass) return false;
  const int32_t setField = fStoredClassProps->FieldIndex(SetFieldName);
  if (setField < 0) return false;
  const TSQLPropInfo* setProp = fStoredClassProps->Fields[size_t(setField)];
  // Ordinal values are parsed here, so a SetValue that is no number is refused before any row is
  // searched or changed.
  const bool ordinal = setProp->Kind() == plat::tkInteger || setProp->Kind() == plat::tkClass;
  int64_t setInteger = 0;
  RawUTF8 setText;
  if (ordinal) {
    if (!ParseInt64(SetValue, setInteger)) return false;
  } else {
    setText = UnquotedValue(SetValue);
  }
  int32_t whereField = 0;
  if (!IsIDFieldName(WhereFieldName)) {
    const int32_t w = fStoredClassProps->FieldIndex(WhereFieldName);
    if (w < 0) return false;
    // Search fields count from 1, as 0 stands for the ID.
    whereField = w + 1;
  }
  TStorageLock lock(this, true);
  // Positions are gathered first and the rows changed later, because the field being set may be
  // the one being searched.
  std::vector<int32_t> found;
  FindWhereEqual(whereField, UnquotedValue(WhereValue), [&](TSQLRecord*, int32_t i) { found.push_back(i); });
  if (found.empty()) return false;
  // All rows must be open to change before the first is written, so a refusal cannot leave only
  // some of them updated.
  for (int32_t i : found)
    if (!CanModifyRecord(Table, fValue[size_t(i)]->ID(), seUpdate, nullptr)) return false;
  TListFieldHash* unique = UniqueFieldHash(setField);
  if (unique) {
    // A unique field cannot give the same value to several rows. For a single row the new value is
    // tried on a copy, and the stored one changes only if no other row has it.
    if (found.size() > 1) return false;
    std::unique_ptr<TSQLRecord> probe = fValue[size_t(found[0])]->CreateCopy();
    if (ordinal) setProp->SetOrdValue(probe.get(), setInteger); else setProp->SetValue(probe.get(), setText);
    if (!UniqueFieldsAllow(probe.get(), found[0])) return false;
  }
  for (int32_t i : found) {
    TSQLRecord* row = fValue[size_t(i)].get();
    if (ordinal && setProp->Kind() == plat::tkInteger) setProp->SetInt64Value(row, setInteger);
    else if (ordinal) setProp->SetOrdValue(row, setInteger);
    else setProp->SetValue(row, setText);
    fModified = true;
    NotifyUpdate(seUpdate, row->ID());
  }
  if (unique) InvalidateUniqueIndexes();
  return true;
}

bool TSQLRestServerStaticInMemory::SearchField(const RawUTF8& FieldName, const RawUTF8& FieldValue,
                                               std::vector<int32_t>& ResultID) {
  // An unknown field name or no match both give false with an empty list.
  ResultID.clear();
  int32_t field = 0;
  if (!IsIDFieldName(FieldName)) {
    const int32_t f = fStoredClassProps->FieldIndex(FieldName);
    if (f < 0) return false;
    field = f + 1;
  }
  FindWhereEqual(field, FieldValue, [&](TSQLRecord* Row, int32_t) { ResultID.push_back(Row->ID()); });
  return !ResultID.empty();
}

RawUTF8 TSQLRestServerStaticInMemory::EngineListJSON(const RawUTF8& SQL, bool ForceAJAX, int32_t* ResultCount) {
  if (ResultCount) *ResultCount = 0;
  TStorageLock lock(this, false);
  const TSQLRecordProperties* props = fStoredClassProps;
  TKorTableStatement stmt(
      SQL, [props](std::string_view Name) { return props->FieldIndex(Name); }, props->SimpleFieldsBits[soSelect]);
  if (stmt.WhereValue.empty() || !plat::SameTextAscii(stmt.TableName, props->SQLTableName)) return RawUTF8();
  // The count form needs its own answer here, as WriteJSONValues would take the negative field for
  // "all rows". With three rows the text is [{"Count(*)":3}].
  if (stmt.WhereField == -2) {
    if (ResultCount) *ResultCount = 1;
    return FormatUTF8("[{\"Count(*)\":%}]\n", {Count()});
  }
  TRawByteStringStream s;
  const int32_t n = WriteJSONValues(s, ForceAJAX || !NoAJAXJSON(), stmt.WhereValue, stmt.WhereField, stmt.Fields,
                                    stmt.WithID);
  if (ResultCount) *ResultCount = n;
  return s.DataString();
}

bool TSQLRestServerStaticInMemory::PrepareSQLForStatic(RawUTF8& SQL) {
  if (TSQLRestServerStatic::PrepareSQLForStatic(SQL)) return true;
  // The WHERE forms are for the descendants (the engines behind virtual tables) only.
  if (typeid(*this) == typeid(TSQLRestServerStaticInMemory)) return false;
  // Built on first use: the select-all text in upper case, its last character replaced by a space,
  // then WHERE. It is compared with the upper-cased start of SQL, so keywords and names match in
  // either case.
  if (fBasicUpperSQLWhere.empty()) {
    RawUTF8 s = fStoredClassProps->SQLSelectAll[0];
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!s.empty()) s.back() = ' ';
    fBasicUpperSQLWhere = s + "WHERE ";
  }
  const size_t n = fBasicUpperSQLWhere.size();
  if (SQL.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = SQL[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != fBasicUpperSQLWhere[i]) return false;
  }
  // What follows must be a known field, = and one value. For a property Name, both Name='x'; and
  // Name=:('x'): LIMIT 1; pass. More conditions, spaces around = or other operators are left out.
  const char* p = SQL.c_str() + n;
  const char* nameStart = p;
  while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_') ++p;
  if (fStoredClassProps->FieldIndex(std::string_view(nameStart, size_t(p - nameStart))) < 0 || *p != '=') return false;
  ++p;
  const bool inlined = p[0] == ':' && p[1] == '(';
  if (inlined) p += 2;
  if (*p == '"' || *p == '\'') {
    // A doubled quote stays inside the value, so 'it''s' is read as one; text that ends before the
    // closing quote is refused.
    const char q = *p++;
    for (;;) {
      if (!*p) return false;
      if (*p == q) {
        if (p[1] != q) break;
        ++p;
      }
      ++p;
    }
    ++p;
  } else {
    while (static_cast<uint8_t>(*p) > ' ' && *p != ')' && *p != ';') ++p;
  }
  if (inlined) {
    if (p[0] != ')' || p[1] != ':') return false;
    p += 2;
  }
  while (*p && static_cast<uint8_t>(*p) <= ' ') ++p;
  // Only the end of the text, a semicolon or exactly LIMIT 1; in upper case may follow.
  return *p == 0 || std::strcmp(p, ";") == 0 || std::strcmp(p, "LIMIT 1;") == 0;
}

// ---- the engine behind a virtual table ------------------------------------------------------------

void TSQLRestServerStaticInMemoryExternal::FlushInternalDBCache() {
  // Clears the inherited cache, then the owner's too when there is one, so that one call empties
  // both.
  TSQLRestServerStaticInMemory::FlushInternalDBCache();
  if (fOwner) fOwner->FlushInternalDBCache();
}

}  // namespace kor
