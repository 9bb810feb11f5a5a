#pragma once
// SQLite3Commons, record class metadata: one TSQLRecordProperties per record class, built from the
// class's published properties the first time the class is used and kept for the life of the
// program. It holds the table name, the columns with their kinds, the field groups the rest of the
// layer iterates (simple, blob, many-to-many and dynamic-array fields), the unique fields, the main
// text field, the per-field filters and validators, and ready-made SQL fragments; it creates the
// JSON writers that serialise records of its class.
//
// Threads: construction happens once per class, safely from any thread (TSQLRecord::RecordProps
// serialises first uses); afterwards the object is read-only, except for the kind that a model sets
// and the filters added at start-up, both before concurrent use.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/orm/KorCache.h"
#include "lib/orm/KorJSONWriter.h"
#include "lib/orm/SQLite3/SQLite3CommonsProps.h"

namespace kor {

class TSQLRecord;
class TSQLModel;
class TSQLRest;
class TSQLRestServer;
class TSQLRecordProperties;

// The class of a record class: what the model lists and what class operations receive.
using TSQLRecordClass = const plat::TClassInfo*;

// How a record class is stored: a plain table, a full-text or R-tree virtual table, or a virtual
// table of the program's own modules (with a forced or an automatic ID).
enum TSQLRecordVirtualKind : uint8_t { rSQLite3, rFTS3, rFTS4, rRTree, rCustomForcedID, rCustomAutoID };

class TJSONSerializer;

// A class's own JSON writer and reader, registered with TJSONSerializer::RegisterCustomSerializer.
// The writer receives the serialiser and the options of WriteObject; the reader gets the instance
// and the JSON at aFrom (changed in place), sets aValid and returns the position after the value.
using TJSONSerializerCustomWriter = std::function<void(TJSONSerializer& aSerializer, const plat::TObject* aValue,
                                                       bool aHumanReadable, bool aDontStoreDefault,
                                                       bool aFullExpand)>;
using TJSONSerializerCustomReader = std::function<char*(plat::TObject* aValue, char* aFrom, bool& aValid)>;

// The writer that serialises records and published objects (SQLite3CommonsSerializer.cpp): any
// object with published properties, lists, collections and string lists, through the type
// information, optionally human-readable. A serialiser is used by one thread; the registry of
// custom serialisers is shared and locked.
class TJSONSerializer : public TJSONWriter {
 public:
  using TJSONWriter::TJSONWriter;
  ~TJSONSerializer() override;

  // Appends Value as JSON: null for null; the kind of its class decides the form. HumanReadable
  // breaks lines with CR LF and tabs; DontStoreDefault leaves out ordinals equal to their declared
  // default; FullExpand wraps the object as the value of its instance name.
  void WriteObject(const plat::TObject* Value, bool HumanReadable = false, bool DontStoreDefault = true,
                   bool FullExpand = false) override;
  // The JSON of Value as one JSON string (escaped, between double quotes).
  void WriteObjectAsString(const plat::TObject* Value, bool HumanReadable = false, bool DontStoreDefault = true,
                           bool FullExpand = false);
  // Replaces the entry of aClass, or appends one. Safe from any thread.
  static void RegisterCustomSerializer(const plat::TClassInfo* aClass, TJSONSerializerCustomWriter aWriter,
                                       TJSONSerializerCustomReader aReader);
  int32_t HumanReadableLevel() const { return fHumanReadableLevel; }
  // Sets the layout of an existing writer (SetSimpleFieldsExpandedJSONWriter).
  void SetLayout(bool aExpand, bool aWithID, TSQLFieldBits aFields, int32_t aFieldMax) {
    fExpand = aExpand;
    fWithID = aWithID;
    fFields = aFields;
    fFieldMax = aFieldMax;
  }

 private:
  // A line break of the human-readable form: CR LF and one tab per level.
  void NewLine(bool HumanReadable);
  void WritePropName(std::string_view Name, bool HumanReadable);
  void WriteProperty(const plat::TObject* Value, const TSQLPropInfo* P, bool IsRecord, bool HumanReadable,
                     bool DontStoreDefault, bool FullExpand);

  int32_t fHumanReadableLevel = 0;
  std::unique_ptr<TJSONSerializer> fInternalJSONWriter;
};

// A validator that also sees the record and the REST object of the validation, set by
// TSQLRecord::Validate before Process runs.
class TKorValidateRest : public TKorValidate {
 public:
  void SetProcessContext(TSQLRest* aRest, const TSQLRecord* aRecord) {
    fProcessRest = aRest;
    fProcessRec = aRecord;
  }

 protected:
  TSQLRest* fProcessRest = nullptr;
  const TSQLRecord* fProcessRec = nullptr;
};

// Rejects an empty value and a value already used in its column by another row; unique fields get
// one.
class TKorValidateUniqueField : public TKorValidateRest {
 public:
  bool Process(int32_t aFieldIndex, const RawUTF8& Value, std::u16string& ErrorMsg) override;
};

class TSQLRecordProperties {
 public:
  // Builds everything; raises EModelException "%s has too many fields: %d>=%d", "%s should not
  // include a %s published property", "dup property name %s in %s", "dup index %d for %s.%s and %s
  // properties", and EORMException "%s=class(TSQLRecordMany) expects a SOURCE field" / "... a DEST
  // field". Reached through TSQLRecord::RecordProps, which keeps one instance per class.
  explicit TSQLRecordProperties(TSQLRecordClass aTable);
  ~TSQLRecordProperties();
  TSQLRecordProperties(const TSQLRecordProperties&) = delete;
  TSQLRecordProperties& operator=(const TSQLRecordProperties&) = delete;

  TSQLRecordClass Table;
  RawUTF8 SQLTableName;
  // ASCII letters upper-cased, then ".".
  RawUTF8 SQLTableNameUpperWithDot;
  // The class's own published property table.
  const TClassProp* ClassProp = nullptr;
  std::vector<TSQLFieldType> FieldType;
  bool HasNotSimpleFields = false;
  TSQLFieldTypes HasTypeFields;
  // Every published property of the class and its ancestors, ancestors first: the field index is
  // the position here.
  std::vector<const TSQLPropInfo*> Fields;
  std::vector<RawUTF8> FieldsName;
  std::vector<const TSQLPropInfo*> SimpleFields, ManyFields, DynArrayFields, BlobFields;
  // Per TSQLOccasion: the simple fields read or written on that occasion.
  TSQLFieldBits SimpleFieldsBits[4] = {};
  TSQLFieldBits IsUniqueFieldsBits = 0;
  // [false]: the first unique sftUTF8Text field; [true]: the first sftUTF8Text field; -1 when none.
  int32_t MainField[2] = {-1, -1};
  // [with ID][with table name]: column lists of the simple fields.
  RawUTF8 SQLTableSimpleFields[2][2];
  // SELECT of every row: [false] with the kind's ID column name, [true] with "ID".
  RawUTF8 SQLSelectAll[2];
  // [false]: "name=?" of every simple field but creation times; [true]: of every field.
  RawUTF8 SQLUpdateSet[2];
  RawUTF8 SQLInsertSet;
  // Per field: its filters and validators, in the order added (empty until the first one).
  std::vector<std::vector<std::unique_ptr<TKorFilterOrValidate>>> Filters;
  // Set by the first model that takes the class.
  TSQLModel* Model = nullptr;
  int32_t ModelTableIndex = -1;
  RawUTF8 ExternalTableName;
  plat::TObject* ExternalDatabase = nullptr;
  // The cached SELECT of a joined fill; empty until the fill layer builds it.
  RawUTF8 fSQLFillPrepareMany;

  TSQLRecordVirtualKind Kind() const { return fKind; }
  // Stores the kind and rebuilds the column lists.
  void SetKind(TSQLRecordVirtualKind Value);
  const TSQLPropInfo* RecordManySourceProp() const { return fRecordManySourceProp; }
  const TSQLPropInfo* RecordManyDestProp() const { return fRecordManyDestProp; }
  TSQLRecordClass RecordManySourceClass() const { return fRecordManySourceClass; }
  TSQLRecordClass RecordManyDestClass() const { return fRecordManyDestClass; }
  int32_t FieldCount() const { return static_cast<int32_t>(Fields.size()); }

  // Field index by name (ASCII letter case ignored); -1 when absent.
  int32_t FieldIndex(std::string_view Name) const;
  int32_t FieldIndexFromRawUTF8(const RawUTF8& Name) const { return FieldIndex(Name); }
  const TSQLPropInfo* FieldProp(std::string_view Name) const;
  const TSQLPropInfo* FieldPropFromRawUTF8(const RawUTF8& Name) const { return FieldProp(Name); }
  // The blob field of that name; null for an empty name or no match.
  const TSQLPropInfo* BlobFieldPropFromRawUTF8(const RawUTF8& Name) const;
  // Clears Bits and adds each name's field; false as soon as one name is unknown.
  bool FieldIndexsFromRawUTF8(const std::vector<RawUTF8>& Names, TSQLFieldBits& Bits) const;
  // ID and RowID (whole text, any case) and every field name.
  bool IsFieldName(std::string_view Name) const;
  // Index -1: "ID" (ForceNoRowID) or "RowID"; a field: its name; true (nothing appended) for any
  // other index.
  bool AppendFieldName(int32_t FieldIndex, RawUTF8& Text, bool ForceNoRowID) const;
  // SELECT list FROM table [WHERE clause];  ("*" stands for the simple fields with ID).
  RawUTF8 SQLFromSelectWhere(const RawUTF8& SQLSelect, const RawUTF8& SQLWhere) const;
  // ALTER TABLE ... ADD COLUMN for one field ("; " at the end); empty for a field without column.
  RawUTF8 SQLAddField(int32_t FieldIndex) const;
  // A serialiser on the stream with its column names: "RowID" (withID) and the fields of aFields in
  // field order; its header written for the known row count. Null for no field and no ID.
  std::unique_ptr<TJSONSerializer> CreateJSONWriter(TStream* JSON, bool Expand, bool withID,
                                                    TSQLFieldBits aFields, int32_t KnownRowsCount) const;
  // Prepares a writer for the simple fields of an occasion in expanded form.
  void SetSimpleFieldsExpandedJSONWriter(TJSONSerializer& W, bool withID, TSQLOccasion Occasion) const;
  // Takes the filter or validator; returns it, or null (and frees it) for an unknown field or none.
  TKorFilterOrValidate* AddFilterOrValidate(int32_t aFieldIndex, std::unique_ptr<TKorFilterOrValidate> aFilter);
  TKorFilterOrValidate* AddFilterOrValidate(std::string_view aFieldName, std::unique_ptr<TKorFilterOrValidate> aFilter);

 private:
  void BuildColumnLists();

  std::vector<RawUTF8> fFieldsNameSorted;
  TIntegerDynArray fFieldsNameIndex;
  const TSQLPropInfo* fRecordManySourceProp = nullptr;
  const TSQLPropInfo* fRecordManyDestProp = nullptr;
  TSQLRecordClass fRecordManySourceClass = nullptr;
  TSQLRecordClass fRecordManyDestClass = nullptr;
  TSQLRecordVirtualKind fKind = rSQLite3;
};

// The SQL type text of a column kind in CREATE and ALTER TABLE (a blank first, ", " last); empty for
// kinds without a column.
std::string_view SQLFieldTypeToSQL(TSQLFieldType aType);
// The ID column text of a kind in column lists: "ID," or "RowID,".
std::string_view SQLIDColumn(TSQLRecordVirtualKind aKind);

// ---- what the record layer asks of the REST layer built on it -------------------------------------

// The REST layer fills these once at start-up. Until then (and for a missing object) the record
// operations that need them do nothing: no time stamps, no indexes, no uniqueness lookups.
struct TSQLRestHooks {
  // The server time stamp of a REST object.
  TTimeLog (*ServerTimeStamp)(TSQLRest* aRest) = nullptr;
  // One field of the first row of Table matching WhereClause; empty when none.
  RawUTF8 (*OneFieldValue)(TSQLRest* aRest, TSQLRecordClass Table, const RawUTF8& FieldName,
                           const RawUTF8& WhereClause) = nullptr;
  // A one-field index.
  bool (*CreateSQLIndex)(TSQLRestServer* Server, TSQLRecordClass Table, const RawUTF8& FieldName,
                         bool Unique) = nullptr;
};
TSQLRestHooks& SQLRestHooks();

}  // namespace kor
