#pragma once
// SQLite3Commons, the record base class: TSQLRecord is the base of every stored object. One
// instance is one row; its published properties are the columns (SQLite3CommonsProps.h maps their
// types, SQLite3CommonsRecordProps.h holds the per-class metadata) and its ID is the row's key. The
// class gives the table's CREATE statement, writes its values as JSON, SQL or binary, compares,
// clears and copies instances, reads and writes fields by name, runs the per-field filters and
// validators and stamps modification and creation times.
//
// A record class describes itself like any registered class: its header declares
// QM_DECLARE_TYPEINFO(TFoo); its .cpp describes the public members that are its properties, in field
// order, with BOOST_DESCRIBE_STRUCT(TFoo, (TParent), (A, B)) and QM_TYPEINFO_CLASS(TFoo, "unit"),
// or with QM_TYPEINFO_CLASS_WITH for properties with an index, accessors or the not-stored flag (a
// unique field). A column that references another record is a TSQLRecordSlot<TOther>; a
// many-to-many field is a TSQLRecordManyField<TPivot>.
//
// Threads: a record instance belongs to one thread at a time; the class-level operations read the
// shared metadata only.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/orm/KorLog.h"
#include "lib/orm/KorNameValue.h"
#include "lib/orm/SQLite3/SQLite3CommonsRecordProps.h"
#include "platform/typeinfo/TypeInfo.h"

namespace kor {

class TSQLRecordFill;
class TSQLTable;

// The log class of the object-relational layer; the SQLite layer writes through it too. Its writer
// is the object serialiser, so objects are logged as JSON; a set is logged as "(a,b)".
class TSQLLog : public TKorLog {
 public:
  using TKorLog::TKorLog;

 protected:
  void CreateLogWriter() override;
  void AddTypedValue(const plat::TTypeInfo* aTypeInfo, const void* aValue) override;
};
QM_DECLARE_TYPEINFO(TSQLLog);

// One field value as the virtual-table layer exchanges it. Type codes: varEmpty, varNull,
// varInt64 (VInt64), varDouble (VDouble), varString (VText and VLength: UTF-8 text) and
// varSQLBlob (VText and VLength: raw bytes). Texts point into memory the caller keeps alive.
inline constexpr uint16_t varSQLBlob = 0x0101;
struct TSQLVarData {
  uint16_t VType = plat::varEmpty;
  int64_t VInt64 = 0;
  double VDouble = 0;
  const char* VText = nullptr;
  size_t VLength = 0;
};

class TSQLRecord : public plat::TObject {
 public:
  // A blank record: ID 0 and default values.
  TSQLRecord() = default;
  ~TSQLRecord() override;
  TSQLRecord(const TSQLRecord&) = delete;
  TSQLRecord& operator=(const TSQLRecord&) = delete;

  // ---- class level ------------------------------------------------------------------------------
  // The metadata of a record class, built on its first use; null for a class that does not descend
  // from TSQLRecord. A class whose definition is faulty raises EModelException or EORMException
  // here, at every use.
  static TSQLRecordProperties* RecordProps(TSQLRecordClass aClass);
  TSQLRecordProperties* RecordProps() const;
  // A new blank instance of a record class; null for a class that is not a record class.
  static std::unique_ptr<TSQLRecord> NewRecord(TSQLRecordClass aClass);
  TSQLRecordClass RecordClass() const;
  const TClassProp* ClassProp() const;
  static RawUTF8 SQLTableName(TSQLRecordClass aClass);
  RawUTF8 SQLTableName() const;
  static TKorFilterOrValidate* AddFilterOrValidate(TSQLRecordClass aClass, std::string_view aFieldName,
                                                   std::unique_ptr<TKorFilterOrValidate> aFilter);
  // The CREATE statement of the class's table (rSQLite3, FTS3/FTS4, R-tree, or a module's virtual
  // table, which needs aModel); raises EModelException for fields its kind refuses.
  virtual RawUTF8 GetSQLCreate(const TSQLModel* aModel) const;
  static RawUTF8 GetSQLCreate(TSQLRecordClass aClass, const TSQLModel* aModel);
  // After a table or a column was created: a non-unique index on each sftID or sftRecord field
  // (all of them, or the one named). Nothing without a server.
  virtual void InitializeTable(TSQLRestServer* Server, const RawUTF8& FieldName) const;
  // The caption of Action without its lower-case prefix, or of the table name without one.
  virtual std::u16string CaptionName(const RawUTF8* Action = nullptr, bool ForHint = false) const;

  // ---- construction -------------------------------------------------------------------------------
  // A new instance of the same class with the same ID and every copiable field copied.
  std::unique_ptr<TSQLRecord> CreateCopy() const;
  // A blank record of aClass, then Retrieve of aClient (by ID, by the ID of a record reference, by a
  // WHERE clause, or by a WHERE format with "%" arguments and "?" bound values); the record stays
  // blank when nothing matches. Defined with the REST layer, which owns Retrieve.
  static std::unique_ptr<TSQLRecord> Create(TSQLRecordClass aClass, TSQLRest* aClient, int32_t aID,
                                            bool ForUpdate = false);
  static std::unique_ptr<TSQLRecord> Create(TSQLRecordClass aClass, TSQLRest* aClient, const RawUTF8& aSQLWhere);
  static std::unique_ptr<TSQLRecord> Create(TSQLRecordClass aClass, TSQLRest* aClient, const RawUTF8& aSQLWhereFormat,
                                            std::span<const TVarRec> aArgs, std::span<const TVarRec> aBounds);

  // ---- state --------------------------------------------------------------------------------------
  int32_t ID() const { return fID; }
  void SetID(int32_t aID) { fID = aID; }
  uint32_t InternalState() const { return fInternalState; }
  void SetInternalState(uint32_t Value) { fInternalState = Value; }
  bool HasBlob() const;
  int32_t SimpleFieldCount() const;

  // ---- values -------------------------------------------------------------------------------------
  // Writes the record with a writer made by TSQLRecordProperties (column names and field set).
  void GetJSONValues(TJSONSerializer& W) const;
  // The simple fields of an occasion into a stream (non-expanded closes with "]}"), flushed.
  void GetJSONValues(TStream& JSON, bool Expand, bool withID, TSQLOccasion Occasion) const;
  // The same as text, through UsingStream (rewound first) or a stream of its own.
  RawUTF8 GetJSONValues(bool Expand, bool withID, TSQLOccasion Occasion,
                        TRawByteStringStream* UsingStream = nullptr) const;
  // name=value of each simple field, joined by ", ".
  RawUTF8 GetSQLSet() const;
  // (columns) VALUES (...) of the simple fields, to follow INSERT INTO table; empty without
  // simple fields.
  RawUTF8 GetSQLValues() const;
  // The text form of a field by name; empty for an unknown name.
  RawUTF8 GetFieldValue(std::string_view PropName) const;
  void SetFieldValue(std::string_view PropName, const char* Value);
  plat::TVariant GetFieldVariant(std::u16string_view PropName) const;
  void SetFieldVariant(std::u16string_view PropName, const plat::TVariant& Source);
  // Field aFieldIndex (-1: the ID) as a variant record; texts and blobs are kept in temp.
  void GetFieldVarData(int32_t aFieldIndex, TSQLVarData& aValue, RawByteString& temp) const;
  // False for an index beyond the fields, an ID that is not a 64-bit integer, or a type the field
  // cannot take.
  bool SetFieldVarData(int32_t aFieldIndex, const TSQLVarData& aValue);
  // One variant per field, each of the field's own type; false (nothing changed) otherwise.
  bool SetFieldVarDatas(std::span<const TSQLVarData> Values);
  // The binary form of every field in field order.
  void GetBinaryValues(TFileBufferWriter& W) const;
  // Reads them back, advancing P, never at or beyond PEnd; false at the first field that fails.
  bool SetBinaryValues(const uint8_t*& P, const uint8_t* PEnd);
  // Exactly one value per simple field, applied as text in field order; false otherwise.
  bool SimplePropertiesFill(std::span<const TVarRec> Values);
  // A wrapper over the dynamic-array field of that name, or of that declared index (above 0); a
  // void wrapper otherwise.
  TDynArray DynArray(std::string_view DynArrayFieldName);
  TDynArray DynArray(int32_t DynArrayFieldIndex);
  // ID x 64 + the class's table index in Model; 0 for ID 0 or below, a class outside the model or
  // a table index of 64 or more, and for an ID of 2^25 or more (the value would not fit).
  TRecordReference RecordReference(const TSQLModel* Model) const;

  // ---- filling from result tables (SQLite3CommonsFill.cpp) ----------------------------------------
  // Maps the columns of Table to this record (a new fill, or the previous one reset).
  void FillPrepare(TSQLTable* Table, TSQLCheckTableName aCheckTableName = ctnNoCheck);
  // Fills aDest (raising EBusinessLayerException "FillRow() forbidden after FillPrepareMany" for a
  // joined fill), or without aDest the mapped objects, from data row aRow; nothing without a
  // prepared table or for a row above the row count.
  virtual void FillRow(int32_t aRow, TSQLRecord* aDest = nullptr);
  // The next row of the prepared table; false after the last one.
  bool FillOne();
  // Back to the first row; false without a prepared table with rows.
  bool FillRewind();
  // Ends the fill (an owned table is freed).
  void FillClose();
  // One row of Table (prepared without name check, then closed); the table's internal state is
  // copied.
  void FillFrom(TSQLTable* Table, int32_t Row);
  // One row of a JSON result in either layout.
  void FillFrom(const RawUTF8& JSONTable, int32_t Row);
  // One JSON object (or the first row of a non-expanded result) held in a text.
  void FillFrom(const RawUTF8& JSONRecord);
  // The same from a writable zero-terminated buffer, unescaped in place.
  void FillFrom(char* P);
  // The ID (same class only) and every copiable field of aRecord's class, when this record is of
  // that class or a descendant.
  void FillFrom(const TSQLRecord* aRecord);
  // "ID" or "RowID" (any case) set the ID; any other name sets that field (nothing when unknown).
  void FillValue(std::string_view PropName, const char* Value);
  // ---- filling from a REST object (SQLite3CommonsRestRecords.cpp) --------------------------------
  // Asks aClient for the rows of this record's class matching aSQLWhere ("*" or the listed fields:
  // a list with "," or one field name) and prepares them, owned by the fill; false when no table
  // came back.
  bool FillPrepare(TSQLRest* aClient, const RawUTF8& aSQLWhere = RawUTF8(), const RawUTF8& aCustomFieldsCSV = RawUTF8(),
                   TSQLCheckTableName aCheckTableName = ctnNoCheck);
  // The WHERE text from a format ("%" arguments, "?" bound values); false for an empty format or
  // neither arguments nor bound values.
  bool FillPrepare(TSQLRest* aClient, const RawUTF8& aSQLWhereFormat, std::span<const TVarRec> aArgs,
                   std::span<const TVarRec> aBounds, const RawUTF8& aCustomFieldsCSV = RawUTF8());
  // The rows of those IDs; false for an empty list.
  bool FillPrepare(TSQLRest* aClient, const std::vector<int32_t>& aIDs, const RawUTF8& aCustomFieldsCSV = RawUTF8());
  // A new record of aClass prepared as above (unprepared when no table came back).
  static std::unique_ptr<TSQLRecord> CreateAndFillPrepare(TSQLRecordClass aClass, TSQLRest* aClient,
                                                          const RawUTF8& aSQLWhere = RawUTF8(),
                                                          const RawUTF8& aCustomFieldsCSV = RawUTF8());
  static std::unique_ptr<TSQLRecord> CreateAndFillPrepare(TSQLRecordClass aClass, TSQLRest* aClient,
                                                          const RawUTF8& aSQLWhereFormat, std::span<const TVarRec> aArgs,
                                                          std::span<const TVarRec> aBounds,
                                                          const RawUTF8& aCustomFieldsCSV = RawUTF8());
  static std::unique_ptr<TSQLRecord> CreateAndFillPrepare(TSQLRecordClass aClass, TSQLRest* aClient,
                                                          const std::vector<int32_t>& aIDs,
                                                          const RawUTF8& aCustomFieldsCSV = RawUTF8());
  // The joined fill: one SELECT loads this record with, for each many-to-many field, its pivot
  // record and the pivot's destination record (a new instance held in the pivot's Dest slot until
  // the fill ends). aJoinWhereFormat names fields as in the record ("Cells.Dest.Label"); false
  // without a client, without many-to-many fields, beyond 64 columns or when nothing came back.
  bool FillPrepareMany(TSQLRest* aClient, const RawUTF8& aJoinWhereFormat = RawUTF8(),
                       std::span<const TVarRec> aArgs = {}, std::span<const TVarRec> aBounds = {});
  static std::unique_ptr<TSQLRecord> CreateAndFillPrepareMany(TSQLRecordClass aClass, TSQLRest* aClient,
                                                              const RawUTF8& aJoinWhereFormat = RawUTF8(),
                                                              std::span<const TVarRec> aArgs = {},
                                                              std::span<const TVarRec> aBounds = {});
  TSQLRecordFill* FillContext() const { return fFill; }
  TSQLTable* FillTable() const;
  int32_t FillCurrentRow() const;

  // ---- comparison and clearing --------------------------------------------------------------------
  // Same class, same ID and the same SQL text of every simple field.
  bool SameRecord(const TSQLRecord* Reference) const;
  // Same ID; every simple field of Reference's class exists here by name with the same text.
  bool SameValues(const TSQLRecord* Reference) const;
  // ID and internal state 0, every copiable field emptied or zeroed.
  void ClearProperties();

  // ---- filters and validation ---------------------------------------------------------------------
  // Runs each field's filters (every field but sftUnknown and sftMany, whatever aFields holds once
  // it is not empty); false when a value changed or for no record.
  virtual bool Filter(TSQLFieldBits aFields);
  bool Filter(const std::vector<RawUTF8>& aFields);
  // The first validator that fails gives the error text (and its field in invalidFieldIndex);
  // empty when valid.
  virtual std::u16string Validate(TSQLRest* aRest, TSQLFieldBits aFields, int32_t* invalidFieldIndex = nullptr);
  std::u16string Validate(TSQLRest* aRest, const std::vector<RawUTF8>& aFields, int32_t* invalidFieldIndex = nullptr);
  // Stamps modification times (and, for seAdd, creation times) with aRest's server time stamp.
  virtual void ComputeFieldsBeforeWrite(TSQLRest* aRest, TSQLEvent aOccasion);

 protected:
  // The fill state of the table layer; null until a fill is prepared. The table layer frees it.
  TSQLRecordFill* fFill = nullptr;
  // The state number of the data the record was last loaded from.
  uint32_t fInternalState = 0;
  // The row ID; 0 for a record not yet stored.
  int32_t fID = 0;

 private:
  mutable TSQLRecordProperties* fProps = nullptr;
};
QM_DECLARE_TYPEINFO(TSQLRecord);

// The value of a property that references another record (column kind sftID): the referenced row's
// ID, or, while a joined fill runs, an instance of the referenced class that the fill owns.
template <class C>
class TSQLRecordSlot {
 public:
  TSQLRecordSlot() = default;
  TSQLRecordSlot(int32_t aID) : fID(aID) {}
  // The ID of the row: the held instance's ID while one is held.
  int32_t GetID() const { return fInstance ? static_cast<const TSQLRecord*>(fInstance)->ID() : fID; }
  void SetID(int32_t aID) {
    fID = aID;
    fInstance = nullptr;
  }
  C* Instance() const { return fInstance; }
  // Borrows an instance (the ID read afterwards is its ID); null goes back to the ID.
  void SetInstance(C* aInstance) { fInstance = aInstance; }

 private:
  C* fInstance = nullptr;
  int32_t fID = 0;
};

// A many-to-many field: the pivot instance, created with the record and freed with it.
template <class C>
class TSQLRecordManyField {
 public:
  TSQLRecordManyField() : fInstance(new C()) {}
  ~TSQLRecordManyField() { delete fInstance; }
  TSQLRecordManyField(const TSQLRecordManyField&) = delete;
  TSQLRecordManyField& operator=(const TSQLRecordManyField&) = delete;
  C* operator->() const { return fInstance; }
  C* Instance() const { return fInstance; }

 private:
  C* fInstance;
};

namespace orm_detail {
template <class C>
void FillRecordClassType(plat::TTypeInfo& t) {
  const plat::TTypeInfo* target = plat::TypeInfoOf<C*>();
  t.Kind = plat::tkClass;
  t.Name = target->Name;
  t.Class = target->Class;
}
}  // namespace orm_detail

// Descriptors: tkClass of the referenced (or pivot) class.
template <class C>
const plat::TTypeInfo* QmTypeInfo(TSQLRecordSlot<C>*) {
  using S = TSQLRecordSlot<C>;
  static plat::typeinfo_detail::TTypeSlot slot;
  return plat::typeinfo_detail::BuildOnce(slot, [](plat::TTypeInfo& t) {
    plat::typeinfo_detail::FillLifecycle<S>(t);
    t.ReadObject = [](const void* s) -> plat::TObject* { return static_cast<const S*>(s)->Instance(); };
    t.WriteObject = [](void* s, plat::TObject* o) { static_cast<S*>(s)->SetInstance(dynamic_cast<C*>(o)); };
    t.ReadID = [](const void* s) -> int64_t { return static_cast<const S*>(s)->GetID(); };
    t.WriteID = [](void* s, int64_t id) { static_cast<S*>(s)->SetID(static_cast<int32_t>(id)); };
    orm_detail::FillRecordClassType<C>(t);
  });
}
template <class C>
const plat::TTypeInfo* QmTypeInfo(TSQLRecordManyField<C>*) {
  using M = TSQLRecordManyField<C>;
  static plat::typeinfo_detail::TTypeSlot slot;
  return plat::typeinfo_detail::BuildOnce(slot, [](plat::TTypeInfo& t) {
    t.Size = sizeof(M);
    t.Align = alignof(M);
    t.Construct = [](void* p) { ::new (p) M(); };
    t.Destroy = [](void* p) { static_cast<M*>(p)->~M(); };
    t.Assign = [](void*, const void*) {};  // each record keeps its own pivot
    t.ReadObject = [](const void* s) -> plat::TObject* { return static_cast<const M*>(s)->Instance(); };
    orm_detail::FillRecordClassType<C>(t);
  });
}

}  // namespace kor
