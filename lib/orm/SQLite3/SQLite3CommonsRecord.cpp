/*
 * Implements the row object of the ORM: it creates record instances, builds their table's CREATE
 * statement, and converts field values to and from JSON, SQL, variant and binary form. Nearly
 * every method first fetches the TSQLRecordProperties of its class, then walks the parallel Fields
 * and FieldType lists by index. That metadata is built once per class in a locked process-wide
 * cache, and each instance keeps a pointer to it. Field access itself is delegated to
 * TSQLPropInfo, while the column kind decides which accessor and which output form apply. Index
 * creation and server time stamps come through SQLRestHooks and are skipped when the hook is not
 * set.
 */
#include "lib/orm/SQLite3/SQLite3CommonsRecord.h"

#include "lib/orm/SQLite3/SQLite3CommonsFill.h"

#include <mutex>
#include <unordered_map>

#include "lib/orm/KorRuntime.h"
#include "lib/orm/KorText.h"
#include "lib/orm/KorUTF8.h"
#include "lib/orm/SQLite3/KorSQLite3.h"
#include "lib/orm/SQLite3/SQLite3CommonsModel.h"
#include "lib/orm/SQLite3/SQLite3CommonsVirtual.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

// The member lists are empty because neither class adds a published property, so a descendant's
// columns come from its own description.
BOOST_DESCRIBE_STRUCT(TSQLRecord, (plat::TObject), ())
QM_TYPEINFO_CLASS(TSQLRecord, "SQLite3Commons")
BOOST_DESCRIBE_STRUCT(TSQLLog, (TKorLog), ())
QM_TYPEINFO_CLASS(TSQLLog, "SQLite3Commons")

namespace {

// The SQLite layer logs through the object-relational layer's log class.
[[maybe_unused]] const bool gSQLite3LogClassSet = [] {
  // Runs during this unit's dynamic initialization, because the constant's initializer is the call
  // itself. The constant exists to trigger it.
  SetSQLite3LogClass(plat::ClassInfoFor<TSQLLog>());
  return true;
}();

// The lock guards the map. The metadata sits behind unique_ptr so that its address stays the same
// when the map rehashes, which the raw pointers held in each record's fProps depend on.
struct RecordPropsCache {
  std::mutex lock;
  std::unordered_map<const plat::TClassInfo*, std::unique_ptr<TSQLRecordProperties>> map;
};
RecordPropsCache& ThePropsCache() {
  static auto* c = new RecordPropsCache;  // kept to the end: records may outlive static destruction
  return *c;
}

// Shared by CreateCopy, ClearProperties, Filter and Validate, so that they agree on which fields
// hold a plain value. A sftMany field is left out because its pivot instance belongs to one record
// and is created and freed with it.
bool IsCopiable(TSQLFieldType t) { return t != sftUnknown && t != sftMany; }

// A field's SQL literal: quoted texts between single quotes with inner quotes doubled; blob forms
// (X'..' or null) are literals already and stay as they are, so that they are stored as blobs.
RawUTF8 SQLLiteral(const TSQLPropInfo* p, const plat::TObject* Instance) {
  // GetValue sets this flag when the text has to be quoted. Numbers leave it false and go into the
  // SQL as they are.
  bool quoted = false;
  RawUTF8 v = p->GetValue(Instance, true, &quoted);
  const TSQLFieldType kind = p->SQLFieldType();
  // Blob forms must leave before the quoting step: quoting X'0102' would give 'X''0102''', which
  // SQLite stores as text. An ordinary text such as O'Neil goes on and becomes 'O''Neil'.
  if (!quoted || kind == sftBlobDynArray || (kind == sftBlob && p->IsBlob())) return v;
  return QuotedStrUTF8(v, '\'');
}

// The 1 is widened to TSQLFieldBits before the shift, since a plain int would overflow for higher
// column indexes. The index must stay below the number of bits in that type.
TSQLFieldBits Bit(size_t i) { return TSQLFieldBits(1) << i; }

// The variant type a column kind is exchanged as.
uint16_t VarTypeOf(TSQLFieldType t) {
  // GetFieldVarData, SetFieldVarData and SetFieldVarDatas all rely on this one mapping, so a
  // changed case alters what is read and what is accepted together. Note that sftDateTime travels
  // as text but sftTimeLog as an integer, and that currency travels as a double. A kind not
  // listed, such as sftMany, gives varEmpty, meaning no column.
  switch (t) {
    case sftAnsiText: case sftUTF8Text: case sftDateTime: case sftObject:
      return plat::varString;
    case sftEnumerate: case sftSet: case sftInteger: case sftID: case sftRecord: case sftBoolean:
    case sftTimeLog: case sftModTime: case sftCreateTime:
      return plat::varInt64;
    case sftFloat: case sftCurrency:
      return plat::varDouble;
    case sftBlob: case sftBlobDynArray:
      return varSQLBlob;
    default:
      return plat::varEmpty;
  }
}

// The caption of a validator's class (registered or not) for the default error text.
std::u16string ValidatorCaption(const plat::TObject* V) { return GetCaptionFromClassName(ObjectClassName(V)); }

}  // namespace

// ---- class level ------------------------------------------------------------------------------------

TSQLRecord::~TSQLRecord() {
  // The delete needs the complete TSQLRecordFill type, which the fill header included above
  // provides. A record that never prepared a fill has a null pointer here, and deleting null does
  // nothing.
  delete fFill;  // frees a table the fill owns
}

// Looks the class up and builds its metadata on a miss. Entries are not removed, so callers may
// keep the returned pointer for the life of the process.
TSQLRecordProperties* TSQLRecord::RecordProps(TSQLRecordClass aClass) {
  if (!aClass || !aClass->InheritsFrom(plat::ClassInfoFor<TSQLRecord>())) return nullptr;
  RecordPropsCache& c = ThePropsCache();
  // The lock is held through construction too, so two threads cannot build the same class twice.
  // The mutex is not recursive: code run by the TSQLRecordProperties constructor must not call
  // this method.
  std::lock_guard<std::mutex> guard(c.lock);
  auto it = c.map.find(aClass);
  if (it != c.map.end()) return it->second.get();
  // A faulty definition raises here and nothing is kept, so every later use raises again.
  auto props = std::make_unique<TSQLRecordProperties>(aClass);
  return c.map.emplace(aClass, std::move(props)).first->second.get();
}

TSQLRecordProperties* TSQLRecord::RecordProps() const {
  // The shared cache and its lock are used only until the first success. A null result is not
  // remembered, so the lookup is then repeated on the next call.
  if (!fProps) fProps = RecordProps(RecordClass());
  return fProps;
}

std::unique_ptr<TSQLRecord> TSQLRecord::NewRecord(TSQLRecordClass aClass) {
  // The class check comes before Create, so no object is built for a class that does not descend
  // from TSQLRecord or has no factory.
  if (!aClass || !aClass->Create || !aClass->InheritsFrom(plat::ClassInfoFor<TSQLRecord>())) return nullptr;
  std::unique_ptr<plat::TObject> obj(aClass->Create());
  // Ownership moves only after the cast succeeds. If it fails, obj still owns the new object and
  // frees it on return.
  auto* rec = dynamic_cast<TSQLRecord*>(obj.get());
  if (!rec) return nullptr;
  obj.release();
  return std::unique_ptr<TSQLRecord>(rec);
}

TSQLRecordClass TSQLRecord::RecordClass() const { return ClassType(); }

const TClassProp* TSQLRecord::ClassProp() const { return ClassPublishedProperties(RecordClass()); }

RawUTF8 TSQLRecord::SQLTableName(TSQLRecordClass aClass) {
  const TSQLRecordProperties* p = RecordProps(aClass);
  return p ? p->SQLTableName : RawUTF8();
}

RawUTF8 TSQLRecord::SQLTableName() const { return SQLTableName(RecordClass()); }

TKorFilterOrValidate* TSQLRecord::AddFilterOrValidate(TSQLRecordClass aClass, std::string_view aFieldName,
                                                      std::unique_ptr<TKorFilterOrValidate> aFilter) {
  TSQLRecordProperties* p = RecordProps(aClass);
  // The filter is attached to the class metadata and so applies to every instance of the class.
  // For a class that is not a record class the filter is destroyed with the parameter and null is
  // returned.
  return p ? p->AddFilterOrValidate(aFieldName, std::move(aFilter)) : nullptr;
}

RawUTF8 TSQLRecord::GetSQLCreate(const TSQLModel* aModel) const {
  const TSQLRecordProperties* props = RecordProps();
  if (!props) return RawUTF8();
  const RawUTF8& table = props->SQLTableName;
  const size_t n = props->Fields.size();
  // The table kind selects the statement form. Each branch appends columns with a trailing
  // separator and then cuts or overwrites the last one, so the separators and the trimming must be
  // changed together.
  switch (props->Kind()) {
    case rSQLite3: {
      RawUTF8 r = "CREATE TABLE " + table + "(ID INTEGER PRIMARY KEY AUTOINCREMENT, ";
      for (size_t i = 0; i < n; ++i) {
        std::string_view type = SQLFieldTypeToSQL(props->FieldType[i]);
        // Kinds without an SQL type, whose type text is empty, get no column in the table.
        if (type.empty()) continue;
        r += props->FieldsName[i];
        if (props->IsUniqueFieldsBits & Bit(i)) {
          // The type text ends in ", ", which is cut so that UNIQUE can go before the separator.
          // With a type text of " INTEGER, ", a unique field Age gives "Age INTEGER UNIQUE, ".
          r.append(type.substr(0, type.size() - 2));
          r += " UNIQUE, ";
        } else {
          r += type;
        }
      }
      // Drops the last ", ". This also holds for a class without columns, because the ID part ends
      // in the same two characters and leaves "(ID INTEGER PRIMARY KEY AUTOINCREMENT);".
      r.resize(r.size() - 2);
      r += ");";
      return r;
    }
    case rFTS3:
    case rFTS4: {
      RawUTF8 r = "CREATE VIRTUAL TABLE " + table + " USING " + (props->Kind() == rFTS3 ? "fts3(" : "fts4(");
      for (size_t i = 0; i < n; ++i) {
        // Full-text tables hold text only, so the first field of another kind stops the statement
        // with an exception.
        if (props->FieldType[i] != sftUTF8Text)
          throw EModelException("%s.%s: FTS3/FTS4 field must be RawUTF8", table, props->FieldsName[i]);
        r += props->FieldsName[i] + ",";
      }
      const bool porter = props->Table->InheritsFrom(plat::ClassInfoFor<TSQLRecordFTS3Porter>()) ||
                          props->Table->InheritsFrom(plat::ClassInfoFor<TSQLRecordFTS4Porter>());
      // The comma after the last field stays, since the tokenizer is one more argument. Fields
      // Title and Body give "fts3(Title,Body, tokenize=simple)".
      r += porter ? " tokenize=porter)" : " tokenize=simple)";
      return r;
    }
    // The count n leaves out the ID, so an even n from 2 to 10 is the same as an odd total of 3 to
    // 11 columns.
    case rRTree: {
      // The engine takes the ID and a minimum and a maximum for each of 1 to 5 dimensions.
      if (n < 2 || n > 10 || n % 2 != 0)
        throw EModelException("%d: %s RTREE expects an odd 3..%d column number", static_cast<int32_t>(n), table, 11);
      RawUTF8 r = "CREATE VIRTUAL TABLE " + table + " USING rtree(ID,";
      for (size_t i = 0; i < n; ++i) {
        if (props->FieldType[i] != sftFloat)
          throw EModelException("%s.%s: RTREE field must be double", table, props->FieldsName[i]);
        r += props->FieldsName[i] + ",";
      }
      // The last comma becomes the closing parenthesis: MinX and MaxX give "rtree(ID,MinX,MaxX)".
      // The check on n guarantees that a field was appended.
      r.back() = ')';
      return r;
    }
    case rCustomForcedID:
    case rCustomAutoID: {
      // The module is known only through the model, so without a model these two kinds raise the
      // exception below.
      const plat::TClassInfo* module = aModel ? aModel->VirtualTableModule(props->Table) : nullptr;
      if (!module) throw EModelException("No registered module for %s", props->Table->ClassName);
      RawUTF8 r = "CREATE VIRTUAL TABLE " + table + " USING " + VirtualTableModuleName(module) + "(";
      bool columns = false;
      for (size_t i = 0; i < n; ++i) {
        std::string_view type = SQLFieldTypeToSQL(props->FieldType[i]);
        if (type.empty()) continue;
        r += props->FieldsName[i];
        r += type;
        columns = true;
      }
      // The module's table needs a column: without one the text would not be a statement.
      if (!columns) throw EModelException("%s: a virtual table needs at least one column", props->Table->ClassName);
      // Trimming two characters relies on the check above: with no column appended it would cut
      // into the opening of the column list.
      r.resize(r.size() - 2);
      r += ");";
      return r;
    }
  }
  return RawUTF8();
}

RawUTF8 TSQLRecord::GetSQLCreate(TSQLRecordClass aClass, const TSQLModel* aModel) {
  std::unique_ptr<TSQLRecord> r = NewRecord(aClass);
  return r ? r->GetSQLCreate(aModel) : RawUTF8();
}

void TSQLRecord::InitializeTable(TSQLRestServer* Server, const RawUTF8& FieldName) const {
  auto createIndex = SQLRestHooks().CreateSQLIndex;
  const TSQLRecordProperties* props = RecordProps();
  // Without a server, an index hook or metadata there is nothing to do, and this is not treated as
  // an error.
  if (!Server || !createIndex || !props) return;
  for (size_t i = 0; i < props->Fields.size(); ++i) {
    TSQLFieldType t = props->FieldType[i];
    if (t != sftID && t != sftRecord) continue;
    if (FieldName.empty() || SamePropNameU(FieldName, props->FieldsName[i]))
      createIndex(Server, props->Table, props->FieldsName[i], false);
  }
}

std::u16string TSQLRecord::CaptionName(const RawUTF8* Action, bool) const {
  if (Action) return GetCaptionFromText(TrimLeftLowerCaseShort(*Action).c_str());
  return GetCaptionFromText(SQLTableName().c_str());
}

// ---- construction and state ---------------------------------------------------------------------

std::unique_ptr<TSQLRecord> TSQLRecord::CreateCopy() const {
  std::unique_ptr<TSQLRecord> copy = NewRecord(RecordClass());
  const TSQLRecordProperties* props = RecordProps();
  // The internal state and any running fill are not carried over, so the copy starts with state 0
  // and no prepared table.
  if (!copy || !props) return copy;
  copy->fID = fID;
  for (size_t i = 0; i < props->Fields.size(); ++i)
    if (IsCopiable(props->FieldType[i])) props->Fields[i]->CopyValue(this, copy.get());
  return copy;
}

bool TSQLRecord::HasBlob() const {
  const TSQLRecordProperties* p = RecordProps();
  return p && !p->BlobFields.empty();
}

int32_t TSQLRecord::SimpleFieldCount() const {
  const TSQLRecordProperties* p = RecordProps();
  return p ? static_cast<int32_t>(p->SimpleFields.size()) : 0;
}

// ---- JSON and SQL -----------------------------------------------------------------------------------

void TSQLRecord::GetJSONValues(TJSONSerializer& W) const {
  const TSQLRecordProperties* props = RecordProps();
  if (!props) return;
  const bool expand = W.Expand();
  // Counts positions in ColNames, not field indexes, and advances for each value written. With the
  // ID and fields 0 and 2 selected, ColNames[0] is the ID, [1] is field 0 and [2] is field 2. The
  // writer's names must therefore be in the same order as its field set.
  size_t col = 0;
  if (expand) {
    W.Add('{');
    // Names are written as they stand and no colon is added here, so ColNames must already hold
    // the complete key text.
    if (W.WithID() && !W.ColNames.empty()) W.AddString(W.ColNames[col]);
  }
  if (W.WithID()) {
    ++col;
    W.Add(static_cast<int32_t>(fID));
    W.Add(',');
  }
  const TSQLFieldBits fields = W.Fields();
  for (size_t i = 0; i < props->Fields.size(); ++i) {
    if (!(fields & Bit(i))) continue;
    if (expand && col < W.ColNames.size()) W.AddString(W.ColNames[col]);
    ++col;
    const TSQLPropInfo* p = props->Fields[i];
    const TSQLFieldType kind = props->FieldType[i];
    switch (kind) {
      case sftEnumerate: case sftSet: case sftID: case sftRecord:
        W.AddU(static_cast<uint32_t>(p->GetOrdValue(this)));
        break;
      case sftInteger: case sftTimeLog: case sftModTime: case sftCreateTime:
        W.Add(static_cast<int64_t>(p->GetInt64Value(this)));
        break;
      case sftBoolean:
        W.AddString(p->GetOrdValue(this) ? "true" : "false");
        break;
      case sftFloat:
        W.Add(static_cast<double>(p->GetExtendedValue(this)));
        break;
      case sftDateTime:
        W.Add('"');
        W.AddDateTime(TDateTime(static_cast<double>(p->GetExtendedValue(this))));
        W.Add('"');
        break;
      case sftCurrency:
        // The scaled integer is handed over directly, so a currency value does not pass through a
        // floating-point number and keeps its exact decimals.
        W.AddCurr64(p->GetCurrencyValue(this).scaled);
        break;
      case sftObject:
        W.WriteObject(p->GetObjectValue(this), false, true, false);
        break;
      default:
        // A field declared as RawUTF8 is read directly and escaped. Other kinds that reach this
        // branch go through the blob or the general text path below.
        if ((kind == sftUTF8Text && p->PropType() == plat::TypeInfoOf<RawUTF8>())) {
          W.Add('"');
          W.AddJSONEscape(p->GetLongStrValue(this));
          W.Add('"');
        } else if ((kind == sftBlob && p->IsBlob()) || kind == sftBlobDynArray) {
          RawByteString content = p->GetBlobContent(this);
          W.WrBase64(content.data(), static_cast<int64_t>(content.size()), true);
        } else {
          bool quoted = false;
          // The property decides whether its text needs quotes. Unquoted text is written unescaped
          // because it already is a JSON value.
          RawUTF8 text = p->GetValue(this, false, &quoted);
          if (quoted) {
            W.Add('"');
            W.AddJSONEscape(text);
            W.Add('"');
          } else {
            W.AddString(text);
          }
        }
        break;
    }
    W.Add(',');
  }
  // Each value above leaves a comma behind it, so the last one is taken back before the object or
  // row is closed.
  W.CancelLastComma();
  if (expand) W.Add('}');
}

void TSQLRecord::GetJSONValues(TStream& JSON, bool Expand, bool withID, TSQLOccasion Occasion) const {
  const TSQLRecordProperties* props = RecordProps();
  if (!props) return;
  std::unique_ptr<TJSONSerializer> W =
      props->CreateJSONWriter(&JSON, Expand, withID, props->SimpleFieldsBits[Occasion], 0);
  if (!W) return;
  GetJSONValues(*W);
  // Only the closing of the non-expanded layout is written here, so its opening has to come from
  // CreateJSONWriter.
  if (!Expand) W->Add(']', '}');
  // The text must be flushed before the writer goes out of scope, since callers read the stream
  // straight afterwards.
  W->Flush();
}

RawUTF8 TSQLRecord::GetJSONValues(bool Expand, bool withID, TSQLOccasion Occasion,
                                  TRawByteStringStream* UsingStream) const {
  if (UsingStream) {
    UsingStream->Seek(0, soFromBeginning);
    GetJSONValues(*UsingStream, Expand, withID, Occasion);
    // Rewinding does not shorten the stream, so a longer earlier text may still follow the new
    // one. If 100 bytes were there and 40 are written now, the position is 40 and only those 40
    // are returned.
    return UsingStream->DataString().substr(0, static_cast<size_t>(UsingStream->Position()));
  }
  TRawByteStringStream stream;
  GetJSONValues(stream, Expand, withID, Occasion);
  return stream.TakeDataString();
}

// A record with Name O'Neil and Age 5 gives "Name='O''Neil', Age=5". Without simple fields the
// text is empty and nothing is trimmed.
RawUTF8 TSQLRecord::GetSQLSet() const {
  const TSQLRecordProperties* props = RecordProps();
  RawUTF8 r;
  if (!props) return r;
  for (const TSQLPropInfo* p : props->SimpleFields) r += p->Name() + "=" + SQLLiteral(p, this) + ", ";
  if (!r.empty()) r.resize(r.size() - 2);
  return r;
}

RawUTF8 TSQLRecord::GetSQLValues() const {
  const TSQLRecordProperties* props = RecordProps();
  if (!props || props->SimpleFields.empty()) return RawUTF8();
  // The columns are always named, in parentheses: without them the text would not follow INSERT
  // INTO (a bare list) or would miss the ID column's value.
  RawUTF8 r = "(";
  // Both loops walk SimpleFields in the same order, which keeps each value under its column:
  // "(Name,Age) VALUES ('Ann',5)". The early return for an empty list keeps the overwriting of the
  // last comma valid.
  for (const TSQLPropInfo* p : props->SimpleFields) r += p->Name() + ",";
  r.back() = ')';
  r += " VALUES (";
  for (const TSQLPropInfo* p : props->SimpleFields) r += SQLLiteral(p, this) + ",";
  r.back() = ')';
  return r;
}

// ---- fields by name -------------------------------------------------------------------------------

RawUTF8 TSQLRecord::GetFieldValue(std::string_view PropName) const {
  const TSQLRecordProperties* props = RecordProps();
  const TSQLPropInfo* p = props ? props->FieldProp(PropName) : nullptr;
  return p ? p->GetValue(this, false) : RawUTF8();
}

void TSQLRecord::SetFieldValue(std::string_view PropName, const char* Value) {
  const TSQLRecordProperties* props = RecordProps();
  if (const TSQLPropInfo* p = props ? props->FieldProp(PropName) : nullptr) p->SetValue(this, Value);
}

plat::TVariant TSQLRecord::GetFieldVariant(std::u16string_view PropName) const {
  plat::TVariant v;
  const TSQLRecordProperties* props = RecordProps();
  if (const TSQLPropInfo* p = props ? props->FieldProp(UnicodeBufferToUTF8(PropName)) : nullptr)
    p->GetVariant(this, v);
  return v;
}

void TSQLRecord::SetFieldVariant(std::u16string_view PropName, const plat::TVariant& Source) {
  const TSQLRecordProperties* props = RecordProps();
  if (const TSQLPropInfo* p = props ? props->FieldProp(UnicodeBufferToUTF8(PropName)) : nullptr)
    p->SetVariant(this, Source);
}

// ---- variant records --------------------------------------------------------------------------------

void TSQLRecord::GetFieldVarData(int32_t aFieldIndex, TSQLVarData& aValue, RawByteString& temp) const {
  // Resets every member first, so that no value or pointer from an earlier use of the same
  // variable remains.
  aValue = TSQLVarData();
  if (aFieldIndex == -1) {
    aValue.VType = plat::varInt64;
    aValue.VInt64 = fID;
    return;
  }
  const TSQLRecordProperties* props = RecordProps();
  if (!props || aFieldIndex < 0 || aFieldIndex >= props->FieldCount()) {
    aValue.VType = plat::varNull;
    return;
  }
  const TSQLPropInfo* p = props->Fields[static_cast<size_t>(aFieldIndex)];
  const TSQLFieldType kind = props->FieldType[static_cast<size_t>(aFieldIndex)];
  aValue.VType = VarTypeOf(kind);
  switch (aValue.VType) {
    case plat::varString:
      // The text is held by temp and aValue only points into it. The caller must keep temp alive
      // and unchanged while it uses VText, and needs a separate temp for each text or blob it
      // holds at once.
      temp = RawByteString(p->GetValue(this, false));
      aValue.VText = temp.data();
      aValue.VLength = temp.size();
      break;
    case plat::varInt64:
      aValue.VInt64 = p->GetInt64Value(this);
      break;
    case plat::varDouble:
      aValue.VDouble = static_cast<double>(p->GetExtendedValue(this));
      break;
    case varSQLBlob:
      // A sftBlob property is read as a raw string, while a dynamic array has to be serialised
      // first. SetFieldVarData makes the same split in the other direction.
      temp = kind == sftBlob ? ReadLongStringProperty(this, p) : p->GetBlobContent(this);
      aValue.VText = temp.data();
      aValue.VLength = temp.size();
      break;
    default:
      break;
  }
}

bool TSQLRecord::SetFieldVarData(int32_t aFieldIndex, const TSQLVarData& aValue) {
  const TSQLRecordProperties* props = RecordProps();
  if (aFieldIndex == -1) {
    if (aValue.VType != plat::varInt64) return false;
    fID = static_cast<int32_t>(aValue.VInt64);
    return true;
  }
  if (!props || aFieldIndex < 0 || aFieldIndex >= props->FieldCount()) return false;
  const TSQLPropInfo* p = props->Fields[static_cast<size_t>(aFieldIndex)];
  const TSQLFieldType kind = props->FieldType[static_cast<size_t>(aFieldIndex)];
  const uint16_t own = VarTypeOf(kind);
  // When the type matches the column's own, the value is stored without a detour through text.
  // Otherwise it is turned into text below and parsed by the property.
  if (aValue.VType == own) {
    switch (own) {
      case plat::varString:
        // A null VText counts as an empty text whatever VLength says, so the pair is never read
        // through a null pointer.
        p->SetValue(this, RawUTF8(aValue.VText ? aValue.VText : "", aValue.VText ? aValue.VLength : 0));
        return true;
      case plat::varInt64:
        p->SetInt64Value(this, aValue.VInt64);
        return true;
      case plat::varDouble:
        p->SetExtendedValue(this, aValue.VDouble);
        return true;
      case varSQLBlob: {
        std::string bytes(aValue.VText ? aValue.VText : "", aValue.VText ? aValue.VLength : 0);
        if (kind == sftBlob) {
          WriteLongStringProperty(this, p, bytes);
          return true;
        }
        TDynArray d = p->GetDynArray(this);
        if (d.IsVoid()) return false;
        // Empty content means an array without elements and is cleared directly, because LoadFrom
        // expects serialised data. Content that LoadFrom rejects makes the call return false.
        if (bytes.empty()) {
          d.Clear();
          return true;
        }
        return d.LoadFrom(bytes) != nullptr;
      }
      default:
        return true;  // no column: nothing to store
    }
  }
  // Conversion path: the integer 42 sent to a text field becomes "42", and the text "42" sent to
  // an integer field is parsed by SetValue. Null, empty and blob values are refused here and leave
  // the field as it was.
  RawUTF8 text;
  switch (aValue.VType) {
    case plat::varDouble: text = ExtendedToUTF8(aValue.VDouble, 15); break;
    case plat::varInt64: text = Int64ToUTF8(aValue.VInt64); break;
    case plat::varString: text.assign(aValue.VText ? aValue.VText : "", aValue.VText ? aValue.VLength : 0); break;
    default: return false;
  }
  p->SetValue(this, text);
  return true;
}

bool TSQLRecord::SetFieldVarDatas(std::span<const TSQLVarData> Values) {
  const TSQLRecordProperties* props = RecordProps();
  if (!props || Values.size() != props->Fields.size()) return false;
  // All types are compared in a pass of their own, so a mismatch in the last value is found before
  // the first field is written.
  for (size_t i = 0; i < Values.size(); ++i)
    if (Values[i].VType != VarTypeOf(props->FieldType[i])) return false;
  for (size_t i = 0; i < Values.size(); ++i) SetFieldVarData(static_cast<int32_t>(i), Values[i]);
  return true;
}

// ---- binary form, fills ----------------------------------------------------------------------------

void TSQLRecord::GetBinaryValues(TFileBufferWriter& W) const {
  // Values follow each other with no names or count written here, so SetBinaryValues can read them
  // only with the same fields in the same order.
  if (const TSQLRecordProperties* props = RecordProps())
    for (const TSQLPropInfo* p : props->Fields) p->GetBinary(this, W);
}

bool TSQLRecord::SetBinaryValues(const uint8_t*& P, const uint8_t* PEnd) {
  const TSQLRecordProperties* props = RecordProps();
  if (!props || !P) return false;
  for (const TSQLPropInfo* p : props->Fields) {
    const uint8_t* next = p->SetBinary(this, P, PEnd);
    if (!next) return false;
    // P moves only past a field that was read. After a failure it points at the start of the
    // failing field, and the fields before it keep their new values.
    P = next;
  }
  return true;
}

bool TSQLRecord::SimplePropertiesFill(std::span<const TVarRec> Values) {
  const TSQLRecordProperties* props = RecordProps();
  if (!props || Values.size() != props->SimpleFields.size()) return false;
  for (size_t i = 0; i < Values.size(); ++i) props->SimpleFields[i]->SetValue(this, VarRecToUTF8(Values[i]));
  return true;
}

TDynArray TSQLRecord::DynArray(std::string_view DynArrayFieldName) {
  // Only the dynamic-array fields are searched, so the name of another kind of field also gives
  // the void wrapper.
  if (const TSQLRecordProperties* props = RecordProps())
    for (const TSQLPropInfo* p : props->DynArrayFields)
      if (SamePropNameU(p->Name(), DynArrayFieldName)) return p->GetDynArray(this);
  return TDynArray();
}

TDynArray TSQLRecord::DynArray(int32_t DynArrayFieldIndex) {
  if (DynArrayFieldIndex > 0)
    if (const TSQLRecordProperties* props = RecordProps())
      for (const TSQLPropInfo* p : props->DynArrayFields)
        if (p->Index() == DynArrayFieldIndex) return p->GetDynArray(this);
  return TDynArray();
}

TRecordReference TSQLRecord::RecordReference(const TSQLModel* Model) const {
  if (fID <= 0) return TRecordReference(0);
  return EncodeRecordReference(Model, RecordClass(), fID);
}

// ---- comparison and clearing --------------------------------------------------------------------------

bool TSQLRecord::SameRecord(const TSQLRecord* Reference) const {
  // The inexpensive checks come first. Equal classes also mean that one property list can read
  // both records in the loop below.
  if (!Reference || Reference->RecordClass() != RecordClass() || Reference->fID != fID) return false;
  const TSQLRecordProperties* props = RecordProps();
  if (!props) return false;
  // Fields outside SimpleFields are not compared, so two records that differ only there still
  // count as the same.
  for (const TSQLPropInfo* p : props->SimpleFields)
    if (p->GetValue(this, true) != p->GetValue(Reference, true)) return false;
  return true;
}

bool TSQLRecord::SameValues(const TSQLRecord* Reference) const {
  if (!Reference || Reference->fID != fID) return false;
  const TSQLRecordProperties* mine = RecordProps();
  const TSQLRecordProperties* theirs = Reference->RecordProps();
  if (!mine || !theirs) return false;
  // Walks the fields of Reference, so the result depends on the direction. A record with Name and
  // Age can match one with only Name, but asked the other way round the missing Age gives false.
  for (const TSQLPropInfo* r : theirs->SimpleFields) {
    const TSQLPropInfo* p = mine->FieldProp(r->Name());
    if (!p || p->GetValue(this, false) != r->GetValue(Reference, false)) return false;
  }
  return true;
}

void TSQLRecord::ClearProperties() {
  fInternalState = 0;
  fID = 0;
  const TSQLRecordProperties* props = RecordProps();
  if (!props) return;
  for (size_t i = 0; i < props->Fields.size(); ++i)
    if (IsCopiable(props->FieldType[i])) props->Fields[i]->SetValue(this, nullptr);
}

// ---- filters and validation ---------------------------------------------------------------------

bool TSQLRecord::Filter(TSQLFieldBits aFields) {
  if (aFields == 0) return true;
  const TSQLRecordProperties* props = RecordProps();
  if (!props) return false;
  bool unchanged = true;
  for (size_t i = 0; i < props->Filters.size(); ++i) {
    if (!IsCopiable(props->FieldType[i])) continue;
    // The filters of a field run in list order, and each one reads the field again, so it sees the
    // result of the one before. Validators share this list and are passed over by the cast.
    for (const auto& f : props->Filters[i]) {
      auto* filter = dynamic_cast<TKorFilter*>(f.get());
      if (!filter) continue;
      const TSQLPropInfo* p = props->Fields[i];
      RawUTF8 value = p->GetValue(this, false);
      RawUTF8 before = value;
      filter->Process(static_cast<int32_t>(i), value);
      // The field is written back only when the text changed, and that is also what turns the
      // result to false.
      if (value != before) {
        p->SetValue(this, value);
        unchanged = false;
      }
    }
  }
  return unchanged;
}

bool TSQLRecord::Filter(const std::vector<RawUTF8>& aFields) {
  const TSQLRecordProperties* props = RecordProps();
  TSQLFieldBits bits = 0;
  if (!props || !props->FieldIndexsFromRawUTF8(aFields, bits)) return false;
  return Filter(bits);
}

std::u16string TSQLRecord::Validate(TSQLRest* aRest, TSQLFieldBits aFields, int32_t* invalidFieldIndex) {
  std::u16string error;
  const TSQLRecordProperties* props = RecordProps();
  if (aFields == 0 || !props) return error;
  for (size_t i = 0; i < props->Filters.size(); ++i) {
    if (!IsCopiable(props->FieldType[i]) || props->Filters[i].empty()) continue;
    // The text is fetched for the first validator found and reused for the others, so a field that
    // has only filters is not converted.
    bool computed = false;
    RawUTF8 value;
    for (const auto& f : props->Filters[i]) {
      auto* validator = dynamic_cast<TKorValidate*>(f.get());
      if (!validator) continue;
      if (!computed) {
        value = props->Fields[i]->GetValue(this, false);
        computed = true;
      }
      // A validator belongs to the class metadata and is reused by every record of the class. Its
      // context must be set before each Process call, or it would still refer to an earlier
      // record.
      if (auto* rest = dynamic_cast<TKorValidateRest*>(validator)) rest->SetProcessContext(aRest, this);
      if (!validator->Process(static_cast<int32_t>(i), value, error)) {
        // Written only on a failure: for a valid record the caller's variable keeps its previous
        // value.
        if (invalidFieldIndex) *invalidFieldIndex = static_cast<int32_t>(i);
        // A validator may fail without giving a text. The default fills it in because an empty
        // result means valid to the caller.
        if (error.empty()) error = u"\"" + ValidatorCaption(validator) + u"\" rule failed";
        return error;
      }
    }
  }
  return error;
}

std::u16string TSQLRecord::Validate(TSQLRest* aRest, const std::vector<RawUTF8>& aFields, int32_t* invalidFieldIndex) {
  const TSQLRecordProperties* props = RecordProps();
  TSQLFieldBits bits = 0;
  if (!props || !props->FieldIndexsFromRawUTF8(aFields, bits)) return std::u16string();
  return Validate(aRest, bits, invalidFieldIndex);
}

void TSQLRecord::ComputeFieldsBeforeWrite(TSQLRest* aRest, TSQLEvent aOccasion) {
  auto stamp = SQLRestHooks().ServerTimeStamp;
  const TSQLRecordProperties* props = RecordProps();
  if (!aRest || !stamp || !props) return;
  const bool mod = props->HasTypeFields.Contains(sftModTime);
  // Creation times are stamped only when a row is added, so an update keeps the original value.
  // Modification times are stamped on every occasion.
  const bool create = aOccasion == seAdd && props->HasTypeFields.Contains(sftCreateTime);
  // The set of kinds present in the class spares the field loop, and the request for a time stamp,
  // when there is nothing to stamp.
  if (!mod && !create) return;
  for (size_t i = 0; i < props->Fields.size(); ++i) {
    TSQLFieldType t = props->FieldType[i];
    if ((t == sftModTime && mod) || (t == sftCreateTime && create))
      props->Fields[i]->SetInt64Value(this, stamp(aRest));
  }
}

}  // namespace kor
