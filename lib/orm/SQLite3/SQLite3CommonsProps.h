#pragma once
// SQLite3Commons, published-property access: the one place of the object-relational layer that
// touches a published property of a stored object. Through the reflection layer (platform/typeinfo)
// it reads and writes a property, turns its value into UTF-8 text, SQL literal, variant and a compact
// binary form and back, compares, hashes and copies values, resolves enumeration names, and decides
// the column kind (`TSQLFieldType`) of each property type. It also guesses the column kind of a loose
// value text and reads the values inlined in SQL as ":(value):".
//
// Also here, shared by every area of the layer: its exception family, the occasion and event
// enumerations, and the per-class property tables (`TClassProp`, one `TSQLPropInfo` per property).
//
// Threads: the property tables are built once per class on first use, under a lock, and are
// read-only afterwards; every other operation works on the object it is given, which belongs to one
// thread at a time. No operation raises for a missing object or descriptor: each answers its
// neutral value (-1 for GetOrdValue, 0, empty text, "null" for the text form, 1 for GetHash, unequal
// for SameValue) or does nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/orm/KorBuffers.h"
#include "lib/orm/KorDynArray.h"
#include "lib/orm/KorJSONWriter.h"
#include "lib/orm/KorTypes.h"
#include "platform/typeinfo/TypeInfo.h"

namespace plat {
class TStrings;
class TCollection;
}  // namespace plat

namespace kor {

// ---- exceptions -----------------------------------------------------------------------------------

// The object-relational layer's failures: faulty definitions, misuse and malformed input to builders.
class EORMException : public EKorException {
 public:
  using EKorException::EKorException;
};
// Model and schema errors.
class EModelException : public EORMException {
 public:
  using EORMException::EORMException;
};
// JSON and SQL decoding.
class EParsingException : public EORMException {
 public:
  using EORMException::EORMException;
};
class ECommunicationException : public EORMException {
 public:
  using EORMException::EORMException;
};
class EBusinessLayerException : public EORMException {
 public:
  using EORMException::EORMException;
};
class ESecurityException : public EORMException {
 public:
  using EORMException::EORMException;
};
class EServiceException : public EORMException {
 public:
  using EORMException::EORMException;
};

// ---- enumerations ---------------------------------------------------------------------------------

// The purpose of a field list or of a cache notification.
enum TSQLOccasion : uint8_t { soSelect, soInsert, soUpdate, soDelete };
// The kind of change asked of, or told to, the REST layer.
enum TSQLEvent : uint8_t { seAdd, seUpdate, seDelete };
// How a fill checks the column names of a result.
enum TSQLCheckTableName : uint8_t { ctnNoCheck, ctnMustExist, ctnTrimExisting };

// The column kind of a stored property (values 0 to 18 are stored codes).
enum TSQLFieldType : uint8_t {
  sftUnknown, sftAnsiText, sftUTF8Text, sftEnumerate, sftSet, sftInteger, sftID, sftRecord,
  sftBoolean, sftFloat, sftDateTime, sftTimeLog, sftCurrency, sftObject, sftBlob, sftBlobDynArray,
  sftMany, sftModTime, sftCreateTime
};
using TSQLFieldTypes = plat::TSet<TSQLFieldType>;

// Binary content of a blob column: bytes of code page 65535.
using TSQLRawBlob = RawByteString;

// ---- column kinds of types ------------------------------------------------------------------------

// The column kind of a property type (the property-type table of the layer).
TSQLFieldType SQLFieldType(const plat::TTypeInfo* aType);
// The tkClass part alone: the first of TSQLRecordMany (sftMany), TSQLRecord (sftID), TPersistent or
// TRawUTF8List (sftObject) met walking from the class to the root; sftUnknown otherwise.
TSQLFieldType ClassSQLFieldType(const plat::TTypeInfo* aType);

// ---- enumerations by name ------------------------------------------------------------------------

// The names of an enumeration type (Boolean included) as the layer reads and writes them. Names
// compare by length and then byte by byte with bit 0x20 ignored.
class TEnumType {
 public:
  // aType: a tkEnumeration descriptor (its base type's names are used); anything else gives a view
  // without names.
  explicit TEnumType(const plat::TTypeInfo* aType);
  bool Valid() const { return fInfo != nullptr; }
  int64_t MinValue() const;
  int64_t MaxValue() const;

  // The name of a value; a value above MaxValue (compared unsigned) gives the first name.
  std::string_view GetEnumNameOrd(int64_t Value) const;
  // The same for a value read from memory in the storage size of the type.
  std::string_view GetEnumName(const void* Value) const;
  // The value of a full name; -1 when absent or empty.
  int32_t GetEnumNameValue(std::string_view Name) const;
  // The name without its leading lower-case letters ("ccsRecharging" gives "Recharging"; a name
  // of lower-case letters only stays whole).
  RawUTF8 GetEnumNameTrimed(int64_t Value) const;
  // The value of a trimmed name (an all-lower-case name is compared whole); -1 when absent.
  int32_t GetEnumNameTrimedValue(std::string_view Name) const;
  // The caption of the trimmed name.
  std::u16string GetCaption(int64_t Value) const;
  // Adds, for each value from MinValue to MaxValue whose bit is set in UsedValuesBits (bit i for
  // value i; all values without it), the caption to Strings; an integer cannot be an object here, so
  // each line's value goes into Values when given.
  void AddCaptionStrings(plat::TStrings* Strings, const uint32_t* UsedValuesBits = nullptr,
                         std::vector<int32_t>* Values = nullptr) const;
  // The same captions, each followed by CR LF.
  std::u16string GetCaptionStrings(const uint32_t* UsedValuesBits = nullptr) const;

 private:
  const plat::TTypeInfo* fType = nullptr;
  const plat::TEnumInfo* fInfo = nullptr;
};

// The trimmed name of an enumeration value read from memory; empty for any other type.
RawUTF8 EnumNameTrimmed(const plat::TTypeInfo* aType, const void* aValue);

// ---- properties -----------------------------------------------------------------------------------

class TClassProp;

// The layer's view of one published property of a class: its column kind and every value
// operation. Instances are class properties of plat::TObject descendants; each operation takes the
// object as Instance.
class TSQLPropInfo {
 public:
  TSQLPropInfo(const plat::TPropInfo* aProp, const TClassProp* aOwner, int32_t aPosition);

  const plat::TPropInfo* Prop() const { return fProp; }
  const plat::TTypeInfo* PropType() const { return fProp->PropType; }
  plat::TTypeKind Kind() const { return fProp->PropType->Kind; }
  const std::string& Name() const { return fProp->Name; }
  // The declared index, plat::NoIndex when none.
  int32_t Index() const { return fProp->Index; }
  int32_t Default() const { return fProp->Default; }
  TSQLFieldType SQLFieldType() const { return fSQLFieldType; }
  // Column kind other than sftUnknown, sftBlob and sftMany (dynamic arrays count as simple).
  bool IsSimpleField() const;
  // An 8-bit string of type TSQLRawBlob.
  bool IsBlob() const;
  // The stored flag (a property declared not stored is a unique field).
  bool IsStored() const { return fProp->Stored; }
  // The next property of the same class's table; null after the last.
  const TSQLPropInfo* Next() const;
  // The backing field, null when the property is read through a method.
  void* GetFieldAddr(plat::TObject* Instance) const;
  const void* GetFieldAddr(const plat::TObject* Instance) const;

  // Ordinal of tkInteger, tkEnumeration, tkSet and tkClass (the row ID of a record reference, the
  // address of any other instance); -1 for other kinds or a missing object.
  int64_t GetOrdValue(const plat::TObject* Instance) const;
  // Writes an ordinal to those kinds (a class property only takes a row ID, or 0 for none).
  void SetOrdValue(plat::TObject* Instance, int64_t Value) const;
  // The ordinal kinds extended to 64 bits, or a tkInt64; 0 otherwise.
  int64_t GetInt64Value(const plat::TObject* Instance) const;
  void SetInt64Value(plat::TObject* Instance, int64_t Value) const;
  // The scaled value of a Currency float; 0 otherwise.
  plat::TCurrency GetCurrencyValue(const plat::TObject* Instance) const;
  // Any tkFloat as an extended value; 0 / nothing otherwise. Single and double round; comp and
  // currency round to the nearest (halves to even).
  long double GetExtendedValue(const plat::TObject* Instance) const;
  void SetExtendedValue(plat::TObject* Instance, long double Value) const;
  // A tkLString as UTF-8, converted by its type: RawUTF8 as is, WinAnsiString through code page
  // 1252, RawUnicode from UTF-16, TSQLRawBlob as the X'..' literal (set from a literal, a Base64
  // text with its marker, or raw bytes); empty / nothing for other kinds.
  RawUTF8 GetLongStrValue(const plat::TObject* Instance) const;
  void SetLongStrValue(plat::TObject* Instance, const RawUTF8& Value) const;
  // A tkLString (through UTF-8) or a tkUString as UTF-16.
  std::u16string GetGenericStringValue(const plat::TObject* Instance) const;
  void SetGenericStringValue(plat::TObject* Instance, const std::u16string& Value) const;
  // A tkUString only.
  std::u16string GetUnicodeStrValue(const plat::TObject* Instance) const;
  void SetUnicodeStrValue(plat::TObject* Instance, const std::u16string& Value) const;
  // A wrapper over the dynamic-array field (void for other kinds or a property without a field).
  TDynArray GetDynArray(plat::TObject* Instance) const;
  // The instance held by a class property; null for other kinds.
  plat::TObject* GetObjectValue(const plat::TObject* Instance) const;
  // The raw content of a TSQLRawBlob property, or the binary image of a non-empty dynamic array;
  // empty otherwise.
  RawByteString GetBlobContent(const plat::TObject* Instance) const;

  // The text form; wasSQLString (cleared first) tells that callers must quote it in SQL and JSON.
  RawUTF8 GetValue(const plat::TObject* Instance, bool ToSQL, bool* wasSQLString = nullptr) const;
  void GetValueVar(const plat::TObject* Instance, bool ToSQL, RawUTF8& Result, bool* wasSQLString = nullptr) const;
  // Sets the value from a zero-terminated UTF-8 text; null is the absent text. Len, when given, is
  // the length of a text that holds zero bytes (strings keep all of it).
  void SetValue(plat::TObject* Instance, const char* Value, size_t Len = SIZE_MAX) const;
  void SetValue(plat::TObject* Instance, const RawUTF8& Value) const {
    SetValue(Instance, Value.c_str(), Value.size());
  }
  // Rewrites a text into the canonical text of the property's type; empty when it does not parse.
  void NormalizeValue(RawUTF8& Value) const;
  // The compact binary form.
  void GetBinary(const plat::TObject* Instance, TFileBufferWriter& W) const;
  // Reads it back from P, never at or beyond PEnd; the position after the value, null for a missing
  // object, data cut short or inconsistent, or an object's JSON that does not read.
  const uint8_t* SetBinary(plat::TObject* Instance, const uint8_t* P, const uint8_t* PEnd) const;
  void CopyValue(const plat::TObject* Source, plat::TObject* Dest) const;
  void GetVariant(const plat::TObject* Instance, plat::TVariant& Dest) const;
  void SetVariant(plat::TObject* Instance, const plat::TVariant& Source) const;
  uint32_t GetHash(const plat::TObject* Instance, bool CaseInsensitive) const;
  bool SameValue(const plat::TObject* Item1, const plat::TObject* Item2, bool CaseInsensitive) const;
  // Texts (char, wide char, 8-bit and UTF-16 strings) single-quoted with inner quotes doubled;
  // other kinds unchanged.
  RawUTF8 GetSQLFromFieldValue(const RawUTF8& FieldValue) const;
  void AppendName(RawUTF8& Text, std::string_view Optional = {}) const;
  std::u16string GetCaption() const;

 private:
  const plat::TPropInfo* fProp;
  const TClassProp* fOwner;
  int32_t fPosition;
  TSQLFieldType fSQLFieldType;
};

// A class's own published properties in declaration order.
class TClassProp {
 public:
  explicit TClassProp(const plat::TClassInfo* aClass);
  TClassProp(const TClassProp&) = delete;
  TClassProp& operator=(const TClassProp&) = delete;

  const plat::TClassInfo* ClassType() const { return fClass; }
  int32_t PropCount() const { return static_cast<int32_t>(fPropList.size()); }
  const std::vector<TSQLPropInfo>& PropList() const { return fPropList; }
  const TSQLPropInfo* Prop(int32_t Index) const;
  // A property of this class alone by name; null when absent.
  const TSQLPropInfo* FieldProp(std::string_view Name) const;
  // The property counts of the class and all its ancestors.
  int32_t FieldCountWithParents() const;
  // The table of the parent class, null at the root.
  const TClassProp* Parent() const;

 private:
  const plat::TClassInfo* fClass;
  std::vector<TSQLPropInfo> fPropList;
};

// A class's own property table, built on first use and kept; null for a null class.
const TClassProp* ClassPublishedProperties(const plat::TClassInfo* aClass);
// By name through the class and then each ancestor, the first match; null when absent.
const TSQLPropInfo* FindPublishedProperty(const plat::TClassInfo* aClass, std::string_view aPropName);
// Every property of the class and its ancestors, ancestors first, in declaration order.
std::vector<const TSQLPropInfo*> AllPublishedProperties(const plat::TClassInfo* aClass);

// ---- raw accessors (no kind check) ----------------------------------------------------------------

int64_t ReadOrdinalProperty(const plat::TObject* Instance, const TSQLPropInfo* PropInfo);
void WriteOrdinalProperty(plat::TObject* Instance, const TSQLPropInfo* PropInfo, int64_t Value);
int64_t ReadInt64Property(const plat::TObject* Instance, const TSQLPropInfo* PropInfo);
void WriteInt64Property(plat::TObject* Instance, const TSQLPropInfo* PropInfo, int64_t Value);
// 8-bit strings as stored, no conversion.
RawByteString ReadLongStringProperty(const plat::TObject* Instance, const TSQLPropInfo* PropInfo);
void WriteLongStringProperty(plat::TObject* Instance, const TSQLPropInfo* PropInfo, const std::string& Value);
std::u16string ReadUnicodeStringProperty(const plat::TObject* Instance, const TSQLPropInfo* PropInfo);
void WriteUnicodeStringProperty(plat::TObject* Instance, const TSQLPropInfo* PropInfo, const std::u16string& Value);
long double ReadFloatProperty(const plat::TObject* Instance, const TSQLPropInfo* PropInfo);
void WriteFloatProperty(plat::TObject* Instance, const TSQLPropInfo* PropInfo, long double Value);

// ---- objects --------------------------------------------------------------------------------------

// Copies every published property of Source's class and its ancestors into Dest, which must be of
// Source's class or a descendant; a collection is copied item by item, and the texts of string and
// UTF-8 lists with them.
void CopyObject(const plat::TObject* Source, plat::TObject* Dest);
// Both of the same class: Dest is cleared and gets a copy of each item of Source, inside one update
// bracket of Dest.
void CopyCollection(const plat::TCollection* Source, plat::TCollection* Dest);

// ---- value texts ----------------------------------------------------------------------------------

// X' + upper-case hexadecimal + '; empty for no bytes.
RawUTF8 BinToSQLHex(const void* Data, size_t Len);
inline RawUTF8 BinToSQLHex(std::string_view Data) { return BinToSQLHex(Data.data(), Data.size()); }
// The bytes of a blob text: an X'..' literal of valid hexadecimal, or the Base64 marker and valid
// Base64, decoded; any other text as its own bytes; empty for none.
TSQLRawBlob BlobToTSQLRawBlob(const char* Text, size_t Len);
inline TSQLRawBlob BlobToTSQLRawBlob(std::string_view Text) { return BlobToTSQLRawBlob(Text.data(), Text.size()); }
// A value starting with the Base64 marker is replaced by its decoded bytes; false (unchanged)
// otherwise or when the Base64 is not valid.
bool Base64MagicToBinaryInPlace(RawUTF8& Value);
// The column kind of one value text of unknown origin (a number, a date, a blob literal...).
TSQLFieldType SQLFieldTypeOfText(const char* Value);
// P just after ":(" of an inlined parameter: its type and value; the position after the closing
// "):", or null (type sftUnknown) for a malformed one. P is a zero-terminated text. A text in single
// quotes that begins with the binary or date marker is a blob or a date; one in double quotes is
// always text (the form in which text columns' values are inlined).
const char* ReadInlinedParameter(const char* P, TSQLFieldType& ParamType, RawUTF8& ParamValue);
// A variant's value as UTF-8 text: numbers in decimal (floats with 15 significant digits),
// Booleans 1 or 0, dates in ISO 8601, texts converted; empty for empty, null and arrays.
RawUTF8 VariantToUTF8(const plat::TVariant& V);

// ---- hooks filled by the layers built on this one -------------------------------------------------

// The object serialiser reads a published object (sftObject) from JSON through this hook; until it
// is set, such values do not read (SetValue leaves the object unchanged, SetBinary fails). The JSON
// at From (changed in place) is read into Instance, which the reader may free and set to null for a
// JSON null; returns the position after the value and sets Valid. ItemClass: the class of the items
// of a list of objects, null when not needed.
using TReadObjectFromJSONHook = char* (*)(plat::TObject*& Instance, char* From, bool& Valid,
                                         const plat::TClassInfo* ItemClass);
void SetReadObjectFromJSONHook(TReadObjectFromJSONHook aHook);

}  // namespace kor
