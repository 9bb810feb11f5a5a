// The object serialiser: WriteObject of TJSONSerializer by class kind and property kind, the
// registry of custom serialisers, ReadObjectFromJSON and the URL parameter builder.

#include "lib/orm/SQLite3/SQLite3CommonsSerializer.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "lib/orm/KorJSONParse.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorDates.h"
#include "lib/orm/KorRawUTF8List.h"
#include "lib/orm/KorText.h"
#include "lib/orm/SQLite3/SQLite3CommonsRecord.h"
#include "lib/orm/SQLite3/SQLite3CommonsVirtual.h"
#include "platform/rtl/Classes.h"

namespace kor {

using plat::TClassInfo;
using plat::TObject;
using plat::TTypeInfo;
using plat::SameTextAscii;

namespace {

// Turns object instances into JSON text and fills them back from it, driven by class kind and
// published properties. Both directions first ask JSONObjectKind how to treat the class: as a
// list, through a registered function, or property by property, and nested values recurse through
// WriteObject or ReadObjectFromJSON. The reader walks a mutable buffer, returns the position where
// it stopped and reports success separately through Valid. Registered functions sit in one
// process-wide registry behind a reader-writer lock. The same serialiser supplies URL parameter
// values and the log writer, and static initialisation plugs the reader into the record layer.
struct TCustomSerializer {
  const TClassInfo* Class;
  // Either function may be empty: a class can customise writing alone or reading alone, and the
  // lookups test the direction they need.
  TJSONSerializerCustomWriter Writer;
  TJSONSerializerCustomReader Reader;
};

// Registration order is kept; an entry is replaced in place, never removed.
std::shared_mutex gRegistryLock;
std::vector<TCustomSerializer> gRegistry;

// Tests this exact class only, because JSONObjectKind does the walk up the parents itself. An
// entry that lacks the function for the requested direction counts as no entry.
bool HasCustom(const TClassInfo* c, bool ForWriting) {
  std::shared_lock lock(gRegistryLock);
  for (const TCustomSerializer& e : gRegistry)
    if (e.Class == c) return ForWriting ? static_cast<bool>(e.Writer) : static_cast<bool>(e.Reader);
  return false;
}

// A copy of the entry's function, so that it runs outside the lock (it may register in turn).
TJSONSerializerCustomWriter CustomWriterOf(const TClassInfo* aClass) {
  std::shared_lock lock(gRegistryLock);
  // The nearest ancestor with a writer wins. An entry that has only a reader is passed over, so
  // the search goes on to the parents.
  for (const TClassInfo* c = aClass; c; c = c->Parent)
    for (const TCustomSerializer& e : gRegistry)
      if (e.Class == c && e.Writer) return e.Writer;
  return {};
}

// Readers are searched independently of writers: a class registered with only a writer still reads
// through the reader of a registered ancestor.
TJSONSerializerCustomReader CustomReaderOf(const TClassInfo* aClass) {
  std::shared_lock lock(gRegistryLock);
  for (const TClassInfo* c = aClass; c; c = c->Parent)
    for (const TCustomSerializer& e : gRegistry)
      if (e.Class == c && e.Reader) return e.Reader;
  return {};
}

// Besides bool itself, accepts an enumeration whose base type is bool, so that derived boolean
// types are also written as true or false.
bool IsBooleanType(const TTypeInfo* t) {
  const TTypeInfo* b = plat::TypeInfoOf<bool>();
  return t == b || (t->Enum && t->Enum->BaseType == b);
}

// Null for a type that is not a set, or for a set whose elements are not an enumeration; callers
// then have no names to use.
const plat::TEnumInfo* SetEnum(const TTypeInfo* t) {
  return t->SetElement && t->SetElement->Enum ? t->SetElement->Enum : nullptr;
}

// A class property slot that holds a row ID (a record reference) rather than an owned object.
bool HoldsID(const TSQLPropInfo* p) { return p->Kind() == plat::tkClass && p->PropType()->ReadID != nullptr; }

// Stores obj into a class property (through its field, else through its setter).
void SetObjectProperty(const TSQLPropInfo* p, TObject* inst, TObject* obj) {
  const TTypeInfo* t = p->PropType();
  // Without an object writer in the type information the property is left as it was, and the
  // caller is not told.
  if (!t->WriteObject) return;
  if (void* a = p->GetFieldAddr(inst)) {
    t->WriteObject(a, obj);
    return;
  }
  // With no field address the pointer goes into a temporary of the property's type, because the
  // setter takes the address of a value and not the value itself.
  plat::TTypedValue v(t);
  t->WriteObject(v.Data(), obj);
  p->Prop()->SetValue(inst, v.Data());
}

// Stops at the terminating zero and accepts null, so calls can be chained on a position that may
// already have run out.
char* SkipBlanks(char* P) {
  if (!P) return nullptr;
  while (*P > 0 && static_cast<uint8_t>(*P) <= ' ') ++P;
  return P;
}

// The position after trailing blanks, null at the end of the text.
char* AfterBlanks(char* P) {
  P = SkipBlanks(P);
  return P && *P ? P : nullptr;
}

// Ignores case by setting bit 0x20, so 'N' (0x4E) compares as 'n' (0x6E). The && chain stops at
// the first mismatch, and a terminating zero is one, so a text shorter than four characters is not
// read past its end.
bool IsNull(const char* P) {
  return (P[0] | 0x20) == 'n' && (P[1] | 0x20) == 'u' && (P[2] | 0x20) == 'l' && (P[3] | 0x20) == 'l';
}

bool ReadInt64(const char* P, int64_t& Value) {
  int err = 0;
  Value = ValInt64UTF8(P, err);
  return err == 0;
}

// Reads one value that is not an array or object into the property; false for a value of the
// wrong form.
bool ReadSimpleValue(TObject* inst, const TSQLPropInfo* p, bool isRecord, const char* V, bool wasString) {
  const TTypeInfo* t = p->PropType();
  int64_t n = 0;
  // Strings and bare values are kept apart: a quoted number does not fill an integer property, and
  // a bare number does not fill a text property.
  switch (t->Kind) {
    case plat::tkInteger:
    case plat::tkSet:
      if (wasString || !ReadInt64(V, n)) return false;
      WriteOrdinalProperty(inst, p, n);
      return true;
    case plat::tkEnumeration:
      if (wasString) {
        // A quoted value is taken as an element name and a bare one as its ordinal, which matches
        // the two forms WriteProperty produces. An unknown name gives a negative result and fails.
        const int32_t e = TEnumType(t).GetEnumNameValue(V);
        if (e < 0) return false;
        WriteOrdinalProperty(inst, p, e);
        return true;
      }
      if (!ReadInt64(V, n)) return false;
      WriteOrdinalProperty(inst, p, n);
      return true;
    case plat::tkFloat:
      if (t->FloatType == plat::ftCurr) {
        if (wasString) return false;
        // Currency is handled as its scaled 64-bit integer and never passes through a
        // floating-point variable here, so no binary rounding is added.
        const int64_t scaled = StrToCurr64(V);
        if (void* a = p->GetFieldAddr(inst)) {
          static_cast<plat::TCurrency*>(a)->scaled = scaled;
        } else {
          plat::TCurrency c{scaled};
          p->Prop()->SetValue(inst, &c);
        }
        return true;
      }
      // This must be tested before the general float case, since a date is also tkFloat but
      // arrives as ISO 8601 text instead of a number.
      if (t == plat::TypeInfoOf<TDateTime>()) {
        if (!wasString) return false;
        WriteFloatProperty(inst, p, Iso8601ToDateTime(V).value);
        return true;
      } else {
        if (wasString) return false;
        int err = 0;
        const long double d = UTF8ToExtendedChecked(V, err);
        if (err) return false;
        WriteFloatProperty(inst, p, d);
        return true;
      }
    case plat::tkClass:
      // Only a slot that holds a row ID can take a bare number. For an owned object the number
      // would end up being used as a pointer.
      if (!isRecord && !HoldsID(p)) return false;
      if (wasString || !ReadInt64(V, n)) return false;
      p->SetOrdValue(inst, n);
      return true;
    case plat::tkLString:
      if (!wasString) return false;
      p->SetLongStrValue(inst, V);
      return true;
    case plat::tkUString:
      if (!wasString) return false;
      p->SetValue(inst, V);
      return true;
    case plat::tkInt64:
      if (wasString || !ReadInt64(V, n)) return false;
      p->SetInt64Value(inst, n);
      return true;
    default:
      return true;  // kinds without a JSON form: the value is ignored
  }
}

// A JSON array of enumeration names into a set property; the position after ']', null on failure.
char* ReadSetArray(TObject* inst, const TSQLPropInfo* p, char* P) {
  // Null when the elements have no names, in which case only the numeric form handled by
  // ReadSimpleValue can be read.
  const plat::TEnumInfo* e = SetEnum(p->PropType());
  if (!e || *P != '[') return nullptr;
  P = SkipBlanks(P + 1);
  // Names are gathered here first and the property is written once at the ']', so a failure
  // halfway leaves the old value in place. Elements with ordinals 0 and 2 give 1 | 4 = 5.
  int64_t bits = 0;
  if (*P == ']') {
    WriteOrdinalProperty(inst, p, 0);
    return P + 1;
  }
  for (;;) {
    bool wasString = false;
    char eoo = 0;
    char* next = nullptr;
    char* name = GetJSONField(P, &next, &wasString, &eoo);
    if (!name || !wasString) return nullptr;
    const int64_t v = e->GetEnumValue(name);
    // A negative value is an unknown name, and anything above 63 has no bit in the 64-bit mask, so
    // the shift below stays within range.
    if (v < 0 || v > 63) return nullptr;
    bits |= int64_t{1} << v;
    if (eoo == ']') {
      WriteOrdinalProperty(inst, p, bits);
      // When nothing follows the bracket, next may be null. The position of the terminating zero
      // is returned instead, because the caller takes null as failure.
      return next ? next : P + std::strlen(P);
    }
    if (eoo != ',' || !next) return nullptr;
    P = SkipBlanks(next);
  }
}

// Replaces the contents of a list-like instance with the array's items. Expects Valid to be false
// on entry and sets it only on success. The old items are cleared before parsing, so a failure
// leaves the list holding what was read up to that point.
char* ReadArray(TObject* Instance, TJSONObjectKind Kind, char* Open, bool& Valid, const TClassInfo* ItemClass) {
  // Open is the '['.
  char* P = SkipBlanks(Open + 1);
  switch (Kind) {
    case oList: {
      // Only an object list can take items created here; a plain list is refused before anything
      // in it is changed.
      auto* list = dynamic_cast<plat::TObjectList*>(Instance);
      if (!list) return P;
      list->Clear();
      if (!ItemClass) {
        // Without an item class there is nothing to create: the list is only cleared.
        const char* end = JSONSkipObjectOrArray(Open);
        Valid = true;
        return end ? const_cast<char*>(end) : nullptr;
      }
      for (;;) {
        P = SkipBlanks(P);
        if (*P == ',') {
          ++P;
          continue;
        }
        if (*P == ']') {
          Valid = true;
          return P + 1;
        }
        // Each item must be an object and the class must offer a factory; otherwise reading stops
        // at this position with Valid still false.
        if (*P != '{' || !ItemClass->Create) return P;
        // The item belongs to this function until Add hands it to the list, so the failure path
        // below has to delete it.
        TObject* item = ItemClass->Create();
        bool ok = false;
        char* next = ReadObjectFromJSON(item, P, ok, nullptr);
        if (!ok) {
          delete item;
          return next ? next : P;
        }
        list->Add(item);
        if (!next) return nullptr;
        P = next;
      }
    }
    case oCollection: {
      auto* coll = static_cast<plat::TCollection*>(Instance);
      // Every exit from the loop is a break carrying its result, so that the matching EndUpdate
      // runs on failure too. A return inside the loop would leave the update open.
      coll->BeginUpdate();
      coll->Clear();
      char* result = P;
      for (;;) {
        P = SkipBlanks(P);
        if (*P == ',') {
          ++P;
          continue;
        }
        if (*P == ']') {
          Valid = true;
          result = P + 1;
          break;
        }
        if (*P != '{') {
          result = P;
          break;
        }
        // The collection creates and holds the item, so unlike the list case a failed item is not
        // deleted here and stays in the collection, partly filled.
        TObject* item = coll->Add();
        if (!item) {
          result = P;
          break;
        }
        // A separate variable is passed because ReadObjectFromJSON takes the pointer by reference
        // and may change it.
        TObject* held = item;
        bool ok = false;
        char* next = ReadObjectFromJSON(held, P, ok, nullptr);
        if (!ok || !next) {
          result = next;
          break;
        }
        P = next;
      }
      coll->EndUpdate();
      return result;
    }
    case oUtf8List:
    case oStrings: {
      // Exactly one of the two pointers is set, which lets both kinds share the parsing loop; each
      // use below picks the one that is not null.
      auto* utf8 = Kind == oUtf8List ? static_cast<TRawUTF8List*>(Instance) : nullptr;
      auto* strings = Kind == oStrings ? static_cast<plat::TStrings*>(Instance) : nullptr;
      if (strings) strings->BeginUpdate();
      if (utf8) utf8->Clear(); else strings->Clear();
      char* result = P;
      if (*P == ']') {
        Valid = true;
        result = P + 1;
      } else {
        for (;;) {
          bool wasString = false;
          char eoo = 0;
          char* next = nullptr;
          char* text = GetJSONField(P, &next, &wasString, &eoo);
          // Only strings are accepted. For ["a",1] the list ends up holding "a" and the call fails
          // at the 1.
          if (!text || !wasString) {
            result = P;
            break;
          }
          if (utf8) utf8->Add(text); else strings->Add(text);
          if (eoo == ']') {
            Valid = true;
            result = next ? next : P + std::strlen(P);
            break;
          }
          if (eoo != ',' || !next) {
            result = next;
            break;
          }
          P = SkipBlanks(next);
        }
      }
      if (strings) strings->EndUpdate();
      return result;
    }
    default:
      return P;
  }
}

}  // namespace

// ---- class kinds --------------------------------------------------------------------------------

TJSONObjectKind JSONObjectKind(const TClassInfo* aClass, bool ForWriting) {
  const TClassInfo* list = plat::ClassInfoFor<plat::TList>();
  const TClassInfo* persistent = plat::ClassInfoFor<plat::TPersistent>();
  const TClassInfo* many = plat::ClassInfoFor<TSQLRecordMany>();
  const TClassInfo* record = plat::ClassInfoFor<TSQLRecord>();
  const TClassInfo* strings = plat::ClassInfoFor<plat::TStrings>();
  const TClassInfo* utf8 = plat::ClassInfoFor<TRawUTF8List>();
  const TClassInfo* collection = plat::ClassInfoFor<plat::TCollection>();
  for (const TClassInfo* c = aClass; c; c = c->Parent) {
    if (c == list) return oList;
    if (c == persistent) return oPersistent;
    if (c == many) return oSQLMany;
    if (c == record) return oSQLRecord;
    if (c == strings) return oStrings;
    if (c == utf8) return oUtf8List;
    if (c == collection) return oCollection;
    if (HasCustom(c, ForWriting)) return oCustom;
  }
  return oNone;
}

// ---- writing ------------------------------------------------------------------------------------

TJSONSerializer::~TJSONSerializer() = default;

// Registering a class again replaces both functions, so passing an empty one switches off that
// direction for the class's own entry. A null class is ignored. The exclusive lock waits for
// lookups in progress, but not for functions already copied out and running.
void TJSONSerializer::RegisterCustomSerializer(const TClassInfo* aClass, TJSONSerializerCustomWriter aWriter,
                                               TJSONSerializerCustomReader aReader) {
  if (!aClass) return;
  std::unique_lock lock(gRegistryLock);
  for (TCustomSerializer& e : gRegistry)
    if (e.Class == aClass) {
      e.Writer = std::move(aWriter);
      e.Reader = std::move(aReader);
      return;
    }
  gRegistry.push_back({aClass, std::move(aWriter), std::move(aReader)});
}

// Indents by the current nesting level and does nothing in compact mode, so callers need not test
// the flag.
void TJSONSerializer::NewLine(bool HumanReadable) {
  if (!HumanReadable) return;
  AddCR();
  AddChars('\t', fHumanReadableLevel);
}

void TJSONSerializer::WritePropName(std::string_view Name, bool HumanReadable) {
  AddPropName(Name);
  if (HumanReadable) Add(' ');
}

// Writes one property as name, value and trailing comma, or nothing at all. The name is written
// inside each case because some cases only find out there that the property must be left out. The
// last comma is removed by WriteObject.
void TJSONSerializer::WriteProperty(const TObject* Value, const TSQLPropInfo* P, bool IsRecord, bool HumanReadable,
                                    bool DontStoreDefault, bool FullExpand) {
  const TTypeInfo* t = P->PropType();
  switch (t->Kind) {
    case plat::tkInteger:
    case plat::tkEnumeration:
    case plat::tkSet: {
      const int64_t v = ReadOrdinalProperty(Value, P);
      // A property without a declared default carries the NoDefault marker and is therefore
      // written whatever its value.
      if (DontStoreDefault && P->Default() != plat::NoDefault && v == P->Default()) return;
      NewLine(HumanReadable);
      WritePropName(P->Name(), HumanReadable);
      // Booleans are tested first so that they come out as true or false in every mode, not as
      // quoted names when names are asked for.
      if (t->Kind == plat::tkEnumeration && IsBooleanType(t)) {
        AddShort(v ? "true" : "false");
      } else if ((FullExpand || HumanReadable) && t->Kind == plat::tkEnumeration && t->Enum) {
        Add('"');
        AddJSONEscape(RawUTF8(TEnumType(t).GetEnumNameOrd(v)));
        Add('"');
      } else if ((FullExpand || HumanReadable) && t->Kind == plat::tkSet && SetEnum(t)) {
        const plat::TEnumInfo* e = SetEnum(t);
        Add('[');
        // Walks the bits within the element range and below 64, the width of the value. A value of
        // 5 yields the names of elements 0 and 2.
        for (int64_t i = e->MinValue; i <= e->MaxValue && i < 64; ++i)
          if (i >= 0 && ((static_cast<uint64_t>(v) >> i) & 1)) {
            Add('"');
            AddJSONEscape(RawUTF8(e->GetEnumName(i)));
            Add('"', ',');
          }
        CancelLastComma();
        Add(']');
      } else {
        // Compact mode writes the plain number: the ordinal of an enumeration, or the bit mask of
        // a set.
        Add(v);
      }
      break;
    }
    case plat::tkFloat:
      NewLine(HumanReadable);
      WritePropName(P->Name(), HumanReadable);
      if (t->FloatType == plat::ftCurr) {
        AddCurr64(P->GetCurrencyValue(Value).scaled);
      } else if (t == plat::TypeInfoOf<TDateTime>()) {
        // No date (an alarm that has not ended: 0, or what an empty text reads as) is the empty
        // text, as the database stores it; a lone zone letter would be no time at all.
        const TDateTime date{static_cast<double>(P->GetExtendedValue(Value))};
        Add('"');
        if (date.value != 0 && std::isfinite(date.value)) {
          AddDateTime(date);
          Add('Z');
        }
        Add('"');
      } else {
        Add(static_cast<double>(P->GetExtendedValue(Value)));
      }
      break;
    case plat::tkClass:
      if (IsRecord || HoldsID(P)) {
        // A record's published record property holds a row ID.
        NewLine(HumanReadable);
        WritePropName(P->Name(), HumanReadable);
        Add(P->GetOrdValue(Value));
      } else if (const TObject* child = P->GetObjectValue(Value)) {
        NewLine(HumanReadable);
        WritePropName(P->Name(), HumanReadable);
        WriteObject(child, HumanReadable, DontStoreDefault, FullExpand);
      } else {
        // A missing child leaves no trace in the output, neither its name nor a null.
        return;
      }
      break;
    case plat::tkLString:
      NewLine(HumanReadable);
      WritePropName(P->Name(), HumanReadable);
      Add('"');
      AddJSONEscape(P->GetLongStrValue(Value));
      Add('"');
      break;
    case plat::tkInt64:
      NewLine(HumanReadable);
      WritePropName(P->Name(), HumanReadable);
      // The getter returns a signed value, so an unsigned type needs the cast: with all bits set
      // it prints 18446744073709551615 instead of -1.
      if (t->Unsigned64)
        AddString(std::to_string(static_cast<uint64_t>(P->GetInt64Value(Value))));
      else
        Add(P->GetInt64Value(Value));
      break;
    case plat::tkDynArray: {
      TDynArray da = P->GetDynArray(const_cast<TObject*>(Value));
      NewLine(HumanReadable);
      WritePropName(P->Name(), HumanReadable);
      AddDynArrayJSON(da);
      break;
    }
    case plat::tkUString:
      NewLine(HumanReadable);
      WritePropName(P->Name(), HumanReadable);
      Add('"');
      AddJSONEscapeString(P->GetUnicodeStrValue(Value));
      Add('"');
      break;
    default:
      return;  // no JSON form: neither name nor comma
  }
  Add(',');
}

void TJSONSerializer::WriteObject(const TObject* Value, bool HumanReadable, bool DontStoreDefault, bool FullExpand) {
  // Compact mode resets the level on every nested call, so the decrement of an outer object can
  // take it below zero: 1 in the outer call, 0 after a child, then -1. The next call starts again
  // from 0, and a readable call keeps the level its parent has set.
  if (!HumanReadable || fHumanReadableLevel < 0) fHumanReadableLevel = 0;
  if (!Value) {
    AddShort("null");
    return;
  }
  // Full expansion wraps the value in an outer object keyed by the instance name, which the last
  // line of the method closes.
  if (FullExpand) {
    Add('{');
    AddInstanceName(Value, ':');
  }
  const TClassInfo* cls = Value->ClassType();
  // A class of no known kind gives oNone and falls to the default branch, where its published
  // properties are written.
  const TJSONObjectKind kind = JSONObjectKind(cls, true);
  switch (kind) {
    case oList:
    case oCollection:
    case oUtf8List:
    case oStrings:
      NewLine(HumanReadable);
      Add('[');
      ++fHumanReadableLevel;
      if (kind == oList) {
        const auto* list = static_cast<const plat::TList*>(Value);
        for (int32_t i = 0; i < list->Count(); ++i) {
          // No NewLine is issued here, since a nested object or list starts its own line. The
          // string lists below have to do it for each item.
          WriteObject(list->Items(i), HumanReadable, DontStoreDefault, FullExpand);
          Add(',');
        }
      } else if (kind == oCollection) {
        const auto* coll = static_cast<const plat::TCollection*>(Value);
        for (int32_t i = 0; i < coll->Count(); ++i) {
          WriteObject(coll->Items(i), HumanReadable, DontStoreDefault, FullExpand);
          Add(',');
        }
      } else if (kind == oUtf8List) {
        const auto* list = static_cast<const TRawUTF8List*>(Value);
        for (int32_t i = 0; i < list->Count(); ++i) {
          NewLine(HumanReadable);
          Add('"');
          AddJSONEscape(list->ListPtr()[static_cast<size_t>(i)]);
          Add('"', ',');
        }
      } else {
        const auto* strings = static_cast<const plat::TStrings*>(Value);
        for (int32_t i = 0; i < strings->Count(); ++i) {
          NewLine(HumanReadable);
          Add('"');
          AddJSONEscape(strings->Get(i));
          Add('"', ',');
        }
      }
      CancelLastComma();
      --fHumanReadableLevel;
      NewLine(HumanReadable);
      Add(']');
      break;
    case oCustom:
      // The lock is released between JSONObjectKind and this lookup, so the entry may have changed
      // meanwhile; an empty function is tested for and not called.
      if (TJSONSerializerCustomWriter writer = CustomWriterOf(cls))
        writer(*this, Value, HumanReadable, DontStoreDefault, FullExpand);
      return;
    default: {
      // The outermost object starts where the writer stands; only nested ones begin on a new line.
      if (fHumanReadableLevel > 0) NewLine(HumanReadable);
      Add('{');
      ++fHumanReadableLevel;
      const bool isRecord = kind == oSQLRecord;
      // The ID comes first for both record kinds, and ReadObjectFromJSON accepts it back for the
      // same two.
      if (kind == oSQLRecord || kind == oSQLMany) {
        NewLine(HumanReadable);
        WritePropName("ID", HumanReadable);
        Add(static_cast<const TSQLRecord*>(Value)->ID());
        Add(',');
      }
      // Properties of the class itself come first, then those of each ancestor in turn.
      for (const TClassProp* cp = ClassPublishedProperties(cls); cp; cp = cp->Parent())
        for (const TSQLPropInfo& p : cp->PropList()) {
          if (isRecord) {
            // The ID has already been written above, so an unstored ID or RowID property is
            // dropped to avoid repeating it. Other unstored properties of a record are still
            // written, whereas any other class leaves them out.
            if ((SameTextAscii(p.Name(), "ID") || SameTextAscii(p.Name(), "RowID")) && !p.IsStored()) continue;
          } else if (!p.IsStored()) {
            continue;
          }
          WriteProperty(Value, &p, isRecord, HumanReadable, DontStoreDefault, FullExpand);
        }
      CancelLastComma();
      --fHumanReadableLevel;
      NewLine(HumanReadable);
      Add('}');
      break;
    }
  }
  if (FullExpand) Add('}');
}

void TJSONSerializer::WriteObjectAsString(const TObject* Value, bool HumanReadable, bool DontStoreDefault,
                                          bool FullExpand) {
  // The inner writer is created on first use and kept for later calls; CancelAll drops the
  // previous text before each one.
  if (!fInternalJSONWriter) fInternalJSONWriter = std::make_unique<TJSONSerializer>(nullptr, false, false, 0);
  fInternalJSONWriter->CancelAll();
  fInternalJSONWriter->WriteObject(Value, HumanReadable, DontStoreDefault, FullExpand);
  const RawUTF8 json = fInternalJSONWriter->Text();
  Add('"');
  // Escaping the finished text turns {"a":1} into "{\"a\":1}", a JSON string that holds JSON.
  AddJSONEscape(json);
  Add('"');
}

RawUTF8 ObjectToJsonText(const TObject* Value, bool HumanReadable, bool DontStoreDefault) {
  TJSONSerializer W(nullptr, false, false, 0);
  W.WriteObject(Value, HumanReadable, DontStoreDefault, false);
  return W.Text();
}

// ---- reading ------------------------------------------------------------------------------------

char* ReadObjectFromJSON(TObject*& Instance, char* From, bool& Valid, const TClassInfo* ItemClass) {
  Valid = false;
  if (!Instance) return From;
  const TClassInfo* cls = Instance->ClassType();
  const TJSONObjectKind kind = JSONObjectKind(cls, false);
  if (!From) {
    // No text at all empties the container kinds and leaves other objects alone; Valid stays
    // false.
    if (kind == oCollection) static_cast<plat::TCollection*>(Instance)->Clear();
    else if (kind == oUtf8List) static_cast<TRawUTF8List*>(Instance)->Clear();
    else if (kind == oStrings) static_cast<plat::TStrings*>(Instance)->Clear();
    else if (auto* ol = dynamic_cast<plat::TObjectList*>(Instance)) ol->Clear();
    return nullptr;
  }
  From = SkipBlanks(From);
  if (IsNull(From)) {
    if (kind == oCustom)
      if (TJSONSerializerCustomReader reader = CustomReaderOf(cls)) return reader(Instance, From, Valid);
    delete Instance;
    Instance = nullptr;
    Valid = true;
    return From + 4;
  }
  if (kind == oCustom) {
    TJSONSerializerCustomReader reader = CustomReaderOf(cls);
    return reader ? reader(Instance, From, Valid) : From;
  }
  char* P = From;
  if (*P == '[') {
    char* r = ReadArray(Instance, kind, P, Valid, ItemClass);
    return Valid ? AfterBlanks(r) : r;
  }
  if (*P != '{') return P;
  P = SkipBlanks(P + 1);
  if (*P == '}') {
    // An empty object is valid and changes nothing in the instance.
    Valid = true;
    return AfterBlanks(P + 1);
  }
  const bool isRecord = kind == oSQLRecord;
  // A many-to-many record reads back the ID that the writer puts first, as a record does.
  const bool hasID = isRecord || kind == oSQLMany;
  // Keeps the delimiter that ended the last value, also after the loop, where it decides whether
  // the object was closed.
  char eoo = 0;
  while (P && *P) {
    bool wasString = false;
    char* next = nullptr;
    char* name = GetJSONField(P, &next, &wasString, &eoo);
    if (!name || !wasString || eoo != ':' || !next) return P;
    P = SkipBlanks(next);
    if (hasID && (SameTextAscii(name, "ID") || SameTextAscii(name, "RowID"))) {
      char* v = GetJSONField(P, &next, &wasString, &eoo);
      int64_t id = 0;
      // The ID must be a bare integer followed by a comma or the closing brace; a quoted one is
      // refused.
      if (!v || wasString || (eoo != ',' && eoo != '}') || !ReadInt64(v, id)) return P;
      static_cast<TSQLRecord*>(Instance)->SetID(static_cast<int32_t>(id));
      P = next;
      if (eoo == '}') break;
      continue;
    }
    const TSQLPropInfo* prop = FindPublishedProperty(cls, name);
    // An unknown name stops the reading instead of being skipped, so the text may only use
    // published properties of the class.
    if (!prop) return P;
    if (IsNull(P)) {
      // Null is accepted only for an owned object. A slot that holds a row ID contains a number,
      // and deleting it as a pointer would corrupt memory.
      if (isRecord || prop->Kind() != plat::tkClass || HoldsID(prop)) return P;
      delete prop->GetObjectValue(Instance);
      SetObjectProperty(prop, Instance, nullptr);
      P = SkipBlanks(P + 4);
      // This path does not go through GetJSONField, so the delimiter after the null has to be read
      // and stepped over by hand.
      eoo = *P;
      if (eoo != ',' && eoo != '}') return P;
      P = SkipBlanks(P + 1);
      if (eoo == '}') break;
      continue;
    }
    if (*P != '[' && *P != '{') {
      char* v = GetJSONField(P, &next, &wasString, &eoo);
      if (!v || (eoo != ',' && eoo != '}')) return P;
      if (!ReadSimpleValue(Instance, prop, isRecord, v, wasString)) return P;
      P = next;
      if (eoo == '}') break;
      continue;
    }
    // An array or an object.
    char* after = nullptr;
    if (prop->Kind() == plat::tkDynArray) {
      TDynArray da = prop->GetDynArray(Instance);
      if (!da.Value()) return P;
      after = da.LoadFromJSON(P);
    } else if (prop->Kind() == plat::tkSet && *P == '[') {
      after = ReadSetArray(Instance, prop, P);
    } else if (prop->Kind() == plat::tkClass && !isRecord && !HoldsID(prop)) {
      TObject* child = prop->GetObjectValue(Instance);
      if (!child) return P;
      TObject* held = child;
      bool ok = false;
      after = ReadObjectFromJSON(held, P, ok, nullptr);
      // Done before ok is tested: the reader may have deleted or replaced the child even when it
      // failed, and the property must not keep the old pointer.
      if (held != child) SetObjectProperty(prop, Instance, held);
      if (!ok) return after;
      // At this point eoo is still the ':' that followed the name, so the missing closing brace
      // makes the result invalid.
      if (!after) break;  // the text ended with the child
    } else {
      return P;
    }
    if (!after) return P;
    after = SkipBlanks(after);
    eoo = *after;
    if (eoo == ',' || eoo == ':' || eoo == ']' || eoo == '}') ++after;
    P = SkipBlanks(after);
    if (eoo == '}') break;
  }
  // The loop also ends when the text runs out. For {"a":1, the last delimiter is the comma, so the
  // object is reported as invalid.
  Valid = eoo == '}';
  return AfterBlanks(P);
}

// ---- URL parameters -----------------------------------------------------------------------------

RawUTF8 UrlEncodeParameters(std::span<const TVarRec> NameValuePairs) {
  RawUTF8 result;
  for (size_t i = 0; i + 1 < NameValuePairs.size(); i += 2) {
    const RawUTF8 name = VarRecToUTF8(NameValuePairs[i]);
    bool letters = !name.empty();
    for (char c : name)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) letters = false;
    if (!letters) continue;
    const TVarRec& v = NameValuePairs[i + 1];
    // An object is passed as compact JSON text, which UrlEncode then escapes like any other value.
    const RawUTF8 value = v.VType == TVarKind::vtObject ? ObjectToJsonText(v.VObject, false, false) : VarRecToUTF8(v);
    result += '&';
    result += name;
    result += '=';
    result += UrlEncode(value);
  }
  // Every pair is added with a leading '&', and the first one becomes '?' here. With no usable
  // pair the result stays empty.
  if (!result.empty()) result[0] = '?';
  return result;
}

// ---- the framework log class ----------------------------------------------------------------------

void TSQLLog::CreateLogWriter() {
  // The base call has to come first, because the writer created below uses the stream and replaces
  // the writer held until then.
  TKorLog::CreateLogWriter();
  // Same file, but objects are written by the serialiser.
  fWriter = std::make_unique<TJSONSerializer>(fWriterStream.get(), false, false, 0, fFamily->BufferSize());
}

// Sets are logged as element names in parentheses, so bits 0 and 2 give the two names separated by
// a comma. Other kinds and null arguments go to the base class.
void TSQLLog::AddTypedValue(const TTypeInfo* aTypeInfo, const void* aValue) {
  if (!aTypeInfo || !aValue || aTypeInfo->Kind != plat::tkSet) {
    TKorLog::AddTypedValue(aTypeInfo, aValue);
    return;
  }
  const uint64_t bits = static_cast<uint64_t>(plat::ReadOrdinal(aTypeInfo, aValue));
  fWriter->Add('(');
  // Starting at no less than 0 and stopping below 64 keeps the shift valid. A set without named
  // elements is logged as an empty pair of parentheses.
  if (const plat::TEnumInfo* e = SetEnum(aTypeInfo))
    for (int64_t i = std::max<int64_t>(e->MinValue, 0); i <= e->MaxValue && i < 64; ++i)
      if ((bits >> i) & 1) {
        fWriter->AddString(e->GetEnumName(i));
        fWriter->Add(',');
      }
  fWriter->CancelLastComma();
  fWriter->Add(')');
}

// The record layer reads published objects through this reader.
namespace {
char* ReadObjectHook(TObject*& Instance, char* From, bool& Valid, const TClassInfo* ItemClass) {
  return ReadObjectFromJSON(Instance, From, Valid, ItemClass);
}
// The variable exists only for its initialiser, which installs the hook during static
// initialisation. Code that runs in the static initialisers of other source files cannot rely on
// the hook being set yet.
[[maybe_unused]] const bool gHookInstalled = [] {
  SetReadObjectFromJSONHook(&ReadObjectHook);
  return true;
}();
}  // namespace

}  // namespace kor
