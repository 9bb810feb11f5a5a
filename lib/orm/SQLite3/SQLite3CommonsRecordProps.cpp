/*
 * Turns the published properties of a record class into lookup tables and ready-made SQL text. The
 * constructor first collects the fields, then derives bit sets and SQL lists from them, and last
 * sets the kind, which builds the column lists. The field index, a position in Fields, ties it
 * together: FieldsName, FieldType, Filters and the bit sets all use it. Later calls such as
 * FieldIndex, SQLFromSelectWhere and the JSON writer methods read these tables. The unique field
 * validator finds its column name here too and asks the REST hooks whether another row holds the
 * value.
 */
#include "lib/orm/SQLite3/SQLite3CommonsRecordProps.h"

#include <cassert>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorCase.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorRuntime.h"
#include "lib/orm/KorText.h"
#include "lib/orm/SQLite3/SQLite3CommonsRecord.h"
#include "lib/orm/SQLite3/SQLite3CommonsVirtual.h"

namespace kor {

namespace {
// The constructor refuses this count itself, so a class has at most 63 fields and a field index
// used as a bit shift stays within 0 to 62.
constexpr int32_t kMaxFields = 64;

bool IsIDName(std::string_view Name) {
  return SamePropNameU(Name, "ID") || SamePropNameU(Name, "RowID");
}

// Lists are built with a comma after each item, and this drops the last one. An empty list is left
// alone.
void RemoveTrailingComma(RawUTF8& Text) {
  if (!Text.empty() && Text.back() == ',') Text.pop_back();
}

// Both the sort in the constructor and the search in FieldIndex must use this same comparison, or
// the search would miss names.
int CompareNames(const char* A, const char* B) { return StrIComp(A, B); }
}  // namespace

std::string_view SQLFieldTypeToSQL(TSQLFieldType aType) {
  // Each text ends in ", " so that column definitions can be joined. SQLAddField relies on that
  // comma, and on the empty result for kinds without a column.
  switch (aType) {
    case sftAnsiText: case sftObject: return " TEXT COLLATE NOCASE, ";
    case sftUTF8Text: return " TEXT COLLATE SYSTEMNOCASE, ";
    case sftEnumerate: case sftSet: case sftInteger: case sftID: case sftRecord: case sftBoolean:
    case sftTimeLog: case sftModTime: case sftCreateTime:
      return " INTEGER, ";
    case sftFloat: case sftCurrency: return " FLOAT, ";
    case sftDateTime: return " TEXT COLLATE ISO8601, ";
    case sftBlob: case sftBlobDynArray: return " BLOB, ";
    default: return {};
  }
}

std::string_view SQLIDColumn(TSQLRecordVirtualKind aKind) {
  return aKind == rSQLite3 || aKind == rRTree ? "ID," : "RowID,";
}

TSQLRestHooks& SQLRestHooks() {
  // One instance serves the whole program, created on the first call. Its initialisation is
  // thread-safe, but later changes to the hooks are not locked.
  static TSQLRestHooks hooks;
  return hooks;
}

// ---- TKorValidateUniqueField ------------------------------------------------------------------------

bool TKorValidateUniqueField::Process(int32_t aFieldIndex, const RawUTF8& Value, std::u16string& ErrorMsg) {
  // This check comes before the context is looked at, so an empty value is refused even when no
  // lookup is possible.
  if (Value.empty()) {
    ErrorMsg = u"An unique key field must not be void";
    return false;
  }
  auto lookup = SQLRestHooks().OneFieldValue;
  // Without a REST object, a record or a lookup hook, uniqueness can't be tested and the value is
  // accepted.
  if (!fProcessRest || !fProcessRec || !lookup) return true;
  const TSQLRecordProperties* props = fProcessRec->RecordProps();
  if (!props || aFieldIndex < 0 || aFieldIndex >= props->FieldCount()) return true;
  // For a field Name and the value abc the clause is Name=:('abc'):, with the value quoted inside
  // the :( ): markers.
  RawUTF8 where = props->FieldsName[static_cast<size_t>(aFieldIndex)] + "=:(" + QuotedStrUTF8(Value, '\'') + "):";
  int32_t rowID = UTF8ToInteger(lookup(fProcessRest, props->Table, "RowID", where).c_str());
  // A result that is not positive counts as no match. The record's own row is let through, so
  // saving it again with an unchanged value passes.
  if (rowID > 0 && rowID != fProcessRec->ID()) {
    ErrorMsg = u"Value already used for this unique key field";
    return false;
  }
  return true;
}

// ---- TSQLRecordProperties -------------------------------------------------------------------------

TSQLRecordProperties::TSQLRecordProperties(TSQLRecordClass aTable) : Table(aTable) {
  assert(aTable && "a record class has type information");
  SQLTableName = ClassNameWithoutPrefix(aTable);
  SQLTableNameUpperWithDot = UpperCaseRawUTF8(SQLTableName) + ".";
  ClassProp = ClassPublishedProperties(aTable);
  const int32_t count = ClassProp->FieldCountWithParents();
  if (count >= kMaxFields)
    throw EModelException("%s has too many fields: %d>=%d", SQLTableName, count, kMaxFields);

  // 1. Fields, ancestors first.
  Fields = AllPublishedProperties(aTable);
  const std::string& className = aTable->ClassName;
  for (size_t i = 0; i < Fields.size(); ++i) {
    const TSQLPropInfo* p = Fields[i];
    const int32_t f = static_cast<int32_t>(i);
    if (IsIDName(p->Name()))
      throw EModelException("%s should not include a %s published property", className, p->Name());
    // FieldsName already holds exactly the i earlier names here, so each pair is compared once,
    // ignoring case.
    for (size_t j = 0; j < i; ++j)
      if (SamePropNameU(FieldsName[j], p->Name()))
        throw EModelException("dup property name %s in %s", p->Name(), className);
    const TSQLFieldType kind = p->SQLFieldType();
    // A reference to another row must be able to hold a row ID.
    if (kind == sftID && !p->PropType()->ReadID)
      throw EModelException("%s.%s: a record reference is held by TSQLRecordSlot", className, p->Name());
    FieldType.push_back(kind);
    FieldsName.push_back(p->Name());
    // A property that is not stored marks a unique field here; it still gets a column. For text,
    // the trim filter is added ahead of the uniqueness validator.
    if (!p->IsStored()) {
      IsUniqueFieldsBits |= TSQLFieldBits(1) << f;
      if (kind == sftAnsiText || kind == sftUTF8Text) AddFilterOrValidate(f, TKorFilterOrValidate::Create<TKorFilterTrim>());
      AddFilterOrValidate(f, TKorFilterOrValidate::Create<TKorValidateUniqueField>());
    }
    switch (kind) {
      case sftUTF8Text:
        // The index is set only while it is still -1, so the first matching field wins.
        if (MainField[1] < 0) MainField[1] = f;
        if (MainField[0] < 0 && !p->IsStored()) MainField[0] = f;
        break;
      case sftBlob:
        BlobFields.push_back(p);
        break;
      case sftMany:
        ManyFields.push_back(p);
        break;
      case sftBlobDynArray:
        for (const TSQLPropInfo* earlier : DynArrayFields)
          if (earlier->Index() == p->Index())
            throw EModelException("dup index %d for %s.%s and %s properties", p->Index(), className,
                                  p->Name(), earlier->Name());
        DynArrayFields.push_back(p);
        break;
      default:
        break;
    }
    if (p->IsSimpleField()) {
      SimpleFields.push_back(p);
      // SimpleFields and this bit set are filled together and must describe the same fields, since
      // the SQL lists use one and the expanded JSON writer the other.
      SimpleFieldsBits[soSelect] |= TSQLFieldBits(1) << f;
    }
  }

  // 2. Derived lists.
  HasNotSimpleFields = SimpleFields.size() < Fields.size();
  for (size_t i = 0; i < Fields.size(); ++i) {
    // Every field goes in, simple or not. Fields Name and Age give "Name=?,Age=?" here and
    // "Name,Age" in SQLInsertSet.
    SQLUpdateSet[1] += FieldsName[i] + "=?,";
    SQLInsertSet += FieldsName[i] + ",";
    HasTypeFields.Include(FieldType[i]);
  }
  RemoveTrailingComma(SQLUpdateSet[1]);
  RemoveTrailingComma(SQLInsertSet);
  // The select set is copied to the other occasions first. Clearing the creation times from the
  // update set must come after, or the copy would put them back.
  for (int o = soInsert; o <= soDelete; ++o) SimpleFieldsBits[o] = SimpleFieldsBits[soSelect];
  for (size_t i = 0; i < Fields.size(); ++i)
    if (FieldType[i] == sftCreateTime) SimpleFieldsBits[soUpdate] &= ~(TSQLFieldBits(1) << i);
  // Skipping creation times here matches the update bits, so an update of the simple fields leaves
  // the stored creation time as it was.
  for (const TSQLPropInfo* p : SimpleFields)
    if (p->SQLFieldType() != sftCreateTime) SQLUpdateSet[0] += p->Name() + "=?,";
  RemoveTrailingComma(SQLUpdateSet[0]);
  if (aTable->InheritsFrom(plat::ClassInfoFor<TSQLRecordMany>())) {
    for (const TSQLPropInfo* p : SimpleFields) {
      // Only record references count, so a Source or Dest property of another kind still leads to
      // the exceptions below.
      if (p->SQLFieldType() != sftID) continue;
      if (SamePropNameU(p->Name(), "Source")) {
        fRecordManySourceProp = p;
        fRecordManySourceClass = p->PropType()->Class;
      } else if (SamePropNameU(p->Name(), "Dest")) {
        fRecordManyDestProp = p;
        fRecordManyDestClass = p->PropType()->Class;
      }
    }
    if (!fRecordManySourceProp)
      throw EORMException("%s=class(TSQLRecordMany) expects a SOURCE field", className);
    if (!fRecordManyDestProp) throw EORMException("%s=class(TSQLRecordMany) expects a DEST field", className);
  }

  // 3. Kind, sorted names.
  TSQLRecordVirtualKind kind = rSQLite3;
  // The first match wins: a class that descends from several of these bases takes the kind tested
  // earliest, so the order matters.
  if (aTable->InheritsFrom(plat::ClassInfoFor<TSQLRecordFTS4>()))
    kind = rFTS4;
  else if (aTable->InheritsFrom(plat::ClassInfoFor<TSQLRecordFTS3>()))
    kind = rFTS3;
  else if (aTable->InheritsFrom(plat::ClassInfoFor<TSQLRecordRTree>()))
    kind = rRTree;
  else if (aTable->InheritsFrom(plat::ClassInfoFor<TSQLRecordVirtualTableForcedID>()))
    kind = rCustomForcedID;
  else if (aTable->InheritsFrom(plat::ClassInfoFor<TSQLRecordVirtual>()))
    kind = rCustomAutoID;
  // This also builds the column lists, so the table name, SimpleFields and HasNotSimpleFields must
  // be final by now.
  SetKind(kind);
  // The names are sorted in a copy while the index array is reordered alongside. Fields Name and
  // Age become Age, Name with indexes 1, 0, which leads a sorted position back to the field index.
  fFieldsNameSorted = FieldsName;
  fFieldsNameIndex.resize(Fields.size());
  for (size_t i = 0; i < Fields.size(); ++i) fFieldsNameIndex[i] = static_cast<int32_t>(i);
  QuickSortRawUTF8(fFieldsNameSorted, static_cast<int>(fFieldsNameSorted.size()), &fFieldsNameIndex, &CompareNames);
  ExternalTableName = SQLTableName;
}

TSQLRecordProperties::~TSQLRecordProperties() = default;

void TSQLRecordProperties::SetKind(TSQLRecordVirtualKind Value) {
  // The kind must be stored first, because the rebuild reads it to choose the ID column and
  // whether "*" can be used.
  fKind = Value;
  BuildColumnLists();
}

// 4. Column lists.
void TSQLRecordProperties::BuildColumnLists() {
  for (int withID = 0; withID < 2; ++withID) {
    for (int withTable = 0; withTable < 2; ++withTable) {
      const RawUTF8 prefix = withTable ? SQLTableName + "." : RawUTF8();
      RawUTF8 list = withID ? prefix + RawUTF8(SQLIDColumn(fKind)) : RawUTF8();
      for (const TSQLPropInfo* p : SimpleFields) list += prefix + p->Name() + ",";
      // A plain table whose fields are all simple can use "*", which also returns its ID. In
      // SQLite "*" does not return the hidden rowid of a virtual table, so there the columns are
      // named.
      if (list.empty() || (withID && list == "ID,") || (fKind == rSQLite3 && !HasNotSimpleFields))
        list = prefix + "*";
      else
        RemoveTrailingComma(list);
      SQLTableSimpleFields[withID][withTable] = list;
    }
  }
  // The "*" is replaced by SQLTableSimpleFields[1][0], so this must follow the loop above.
  SQLSelectAll[0] = SQLFromSelectWhere("*", RawUTF8());
  SQLSelectAll[1] = SQLSelectAll[0];
  // "SELECT " is 7 characters long, so offset 7 is the first column. Erasing 3 characters there
  // turns "SELECT RowID,Name" into "SELECT ID,Name".
  if (StartsWithUpper(SQLSelectAll[1].c_str() + 7, "ROWID")) SQLSelectAll[1].erase(7, 3);
}

int32_t TSQLRecordProperties::FieldIndex(std::string_view Name) const {
  // The search takes the last position rather than a count, so an empty list is answered
  // beforehand.
  if (Name.empty() || fFieldsNameSorted.empty()) return -1;
  RawUTF8 name(Name);
  int i = FastFindSorted(fFieldsNameSorted.data(), static_cast<int>(fFieldsNameSorted.size()) - 1, name, &CompareNames);
  return i < 0 ? -1 : fFieldsNameIndex[static_cast<size_t>(i)];
}

const TSQLPropInfo* TSQLRecordProperties::FieldProp(std::string_view Name) const {
  int32_t i = FieldIndex(Name);
  return i < 0 ? nullptr : Fields[static_cast<size_t>(i)];
}

const TSQLPropInfo* TSQLRecordProperties::BlobFieldPropFromRawUTF8(const RawUTF8& Name) const {
  if (Name.empty()) return nullptr;
  for (const TSQLPropInfo* p : BlobFields)
    if (SamePropNameU(p->Name(), Name)) return p;
  return nullptr;
}

bool TSQLRecordProperties::FieldIndexsFromRawUTF8(const std::vector<RawUTF8>& Names, TSQLFieldBits& Bits) const {
  Bits = 0;
  for (const RawUTF8& n : Names) {
    int32_t i = FieldIndex(n);
    // Bits keeps the fields found before the unknown name, so callers should use it only after
    // true. An empty list gives true and no bits.
    if (i < 0) return false;
    Bits |= TSQLFieldBits(1) << i;
  }
  return true;
}

bool TSQLRecordProperties::IsFieldName(std::string_view Name) const {
  return IsIDName(Name) || FieldIndex(Name) >= 0;
}

bool TSQLRecordProperties::AppendFieldName(int32_t aFieldIndex, RawUTF8& Text, bool ForceNoRowID) const {
  // The result is an error flag: false means that a name was appended.
  if (aFieldIndex == -1) {
    Text += ForceNoRowID ? "ID" : "RowID";
    return false;
  }
  if (aFieldIndex >= 0 && aFieldIndex < FieldCount()) {
    Text += FieldsName[static_cast<size_t>(aFieldIndex)];
    return false;
  }
  return true;
}

RawUTF8 TSQLRecordProperties::SQLFromSelectWhere(const RawUTF8& SQLSelect, const RawUTF8& SQLWhere) const {
  RawUTF8 r = "SELECT ";
  // Only a select text of exactly "*" is expanded; any other list is used as given.
  r += SQLSelect == "*" ? SQLTableSimpleFields[1][0] : SQLSelect;
  r += " FROM ";
  r += SQLTableName;
  if (!SQLWhere.empty()) {
    const char* w = SQLWhere.c_str();
    // These clauses can't follow WHERE, so they are appended directly. The test looks only at the
    // start of the text.
    if (StartsWithUpper(w, "ORDER BY ") || StartsWithUpper(w, "GROUP BY ") || StartsWithUpper(w, "LIMIT "))
      r += ' ';
    else
      r += " WHERE ";
    r += SQLWhere;
  }
  r += ';';
  return r;
}

RawUTF8 TSQLRecordProperties::SQLAddField(int32_t aFieldIndex) const {
  if (aFieldIndex < 0 || aFieldIndex >= FieldCount()) return RawUTF8();
  std::string_view type = SQLFieldTypeToSQL(FieldType[static_cast<size_t>(aFieldIndex)]);
  if (type.empty()) return RawUTF8();
  RawUTF8 r = FormatUTF8("ALTER TABLE % ADD COLUMN %%",
                         {SQLTableName, FieldsName[static_cast<size_t>(aFieldIndex)], type});
  // The last comma is the one that ends the type text. For a plain integer field Age, "Age
  // INTEGER, " becomes "Age INTEGER; ".
  size_t comma = r.rfind(',');
  if (IsUniqueFieldsBits & (TSQLFieldBits(1) << aFieldIndex)) {
    r.insert(comma, " UNIQUE");
    comma += 7;
  }
  r[comma] = ';';
  return r;
}

std::unique_ptr<TJSONSerializer> TSQLRecordProperties::CreateJSONWriter(TStream* JSON, bool Expand, bool withID,
                                                                        TSQLFieldBits aFields,
                                                                        int32_t KnownRowsCount) const {
  if (aFields == 0 && !withID) return nullptr;
  auto W = std::make_unique<TJSONSerializer>(JSON, Expand, withID, aFields);
  // The names must be complete, and in the field order of the bits, before AddColumns writes the
  // header.
  if (withID) W->ColNames.push_back("RowID");
  for (int32_t i = 0; i < FieldCount(); ++i)
    if (aFields & (TSQLFieldBits(1) << i)) W->ColNames.push_back(FieldsName[static_cast<size_t>(i)]);
  W->AddColumns(KnownRowsCount);
  return W;
}

void TSQLRecordProperties::SetSimpleFieldsExpandedJSONWriter(TJSONSerializer& W, bool withID,
                                                             TSQLOccasion Occasion) const {
  if (W.Expand() && W.WithID() == withID &&
      W.ColNames.size() == static_cast<size_t>(withID) + SimpleFields.size())
    return;
  const TSQLFieldBits bits = SimpleFieldsBits[Occasion];
  W.ColNames.clear();
  // Names are stored with quotes and colon, as the expanded form puts them before each value.
  if (withID) W.ColNames.push_back("\"RowID\":");
  // Ends as the highest field index in use, or -1 when the occasion has no fields, and is handed
  // to the writer as its field maximum.
  int32_t last = -1;
  for (int32_t i = 0; i < FieldCount(); ++i) {
    if (!(bits & (TSQLFieldBits(1) << i))) continue;
    W.ColNames.push_back("\"" + FieldsName[static_cast<size_t>(i)] + "\":");
    last = i;
  }
  W.SetLayout(true, withID, bits, last);
}

TKorFilterOrValidate* TSQLRecordProperties::AddFilterOrValidate(int32_t aFieldIndex,
                                                                std::unique_ptr<TKorFilterOrValidate> aFilter) {
  if (!aFilter || aFieldIndex < 0 || aFieldIndex >= FieldCount()) return nullptr;
  // The outer list is sized on first use, so code reading Filters must allow for it being empty.
  if (Filters.empty()) Filters.resize(Fields.size());
  Filters[static_cast<size_t>(aFieldIndex)].push_back(std::move(aFilter));
  // The pointer stays valid when more filters are added, because the list moves only its owning
  // pointers. The filter remains owned by this object.
  return Filters[static_cast<size_t>(aFieldIndex)].back().get();
}

TKorFilterOrValidate* TSQLRecordProperties::AddFilterOrValidate(std::string_view aFieldName,
                                                                std::unique_ptr<TKorFilterOrValidate> aFilter) {
  // An unknown name gives index -1, which the other overload answers with null.
  return AddFilterOrValidate(FieldIndex(aFieldName), std::move(aFilter));
}

}  // namespace kor
