#include "lib/orm/SQLite3/SQLite3CommonsProps.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorCase.h"
#include "lib/orm/KorDates.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorRawUTF8List.h"
#include "lib/orm/KorRuntime.h"
#include "lib/orm/KorText.h"
#include "lib/orm/KorUTF8.h"
#include "lib/orm/KorZip.h"
#include "lib/orm/SQLite3/SQLite3CommonsRecord.h"
#include "lib/orm/SQLite3/SQLite3CommonsVirtual.h"
#include "platform/rtl/Classes.h"
#include "platform/typeinfo/Extended80.h"

namespace kor {

using plat::TObject;
using plat::TTypeInfo;

namespace {

std::atomic<TReadObjectFromJSONHook> gReadObjectHook{nullptr};

template <class T>
bool Is(const TTypeInfo* t) {
  return t == plat::TypeInfoOf<T>();
}

void* InstancePtr(TObject* o) { return static_cast<void*>(o); }
const void* InstancePtr(const TObject* o) { return static_cast<const void*>(o); }

bool IsOrdinalKind(plat::TTypeKind k) {
  return k == plat::tkInteger || k == plat::tkChar || k == plat::tkEnumeration || k == plat::tkSet ||
         k == plat::tkWChar;
}

// ---- reading and writing the stored value -------------------------------------------------------

// The value of a property: its field, or a getter's result in a temporary.
class TValueRead {
 public:
  TValueRead(const plat::TPropInfo* p, const TObject* inst) {
    if (!inst) return;
    if (const void* a = p->GetFieldAddr(InstancePtr(inst))) {
      ptr_ = a;
    } else if (p->GetFn) {
      tmp_.emplace(p->PropType);
      p->GetValue(InstancePtr(inst), tmp_->Data());
      ptr_ = tmp_->Data();
    }
  }
  const void* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  const void* ptr_ = nullptr;
  std::optional<plat::TTypedValue> tmp_;
};

// Writes a value: through the setter (fill builds the value in a temporary), else into the field.
template <class F>
void WriteValue(const plat::TPropInfo* p, TObject* inst, F&& fill) {
  if (!inst) return;
  if (p->SetFn) {
    plat::TTypedValue v(p->PropType);
    fill(v.Data());
    p->SetFn(InstancePtr(inst), v.Data(), p->Index);
  } else if (void* a = p->GetFieldAddr(InstancePtr(inst))) {
    fill(a);
  }
}

// The byte string inside a stored 8-bit string value of any of the distinct string types.
const std::string* LStr(const TTypeInfo* t, const void* p) {
  if (Is<RawByteString>(t)) return static_cast<const RawByteString*>(p);
  if (Is<WinAnsiString>(t)) return static_cast<const WinAnsiString*>(p);
  if (Is<RawUnicode>(t)) return static_cast<const RawUnicode*>(p);
  return static_cast<const std::string*>(p);
}
std::string* LStr(const TTypeInfo* t, void* p) {
  return const_cast<std::string*>(LStr(t, static_cast<const void*>(p)));
}

// An 8-bit string's bytes as UTF-8, by its type.
RawUTF8 LongStrToUTF8(const TTypeInfo* t, const std::string& bytes) {
  if (bytes.empty() || Is<RawUTF8>(t)) return bytes;
  switch (t->CodePage) {
    case 65001: return bytes;
    case 1252: return WinAnsiEngine()->AnsiToUTF8(bytes);
    case 1200: {
      // UTF-16 units up to the zero terminator (a RawUnicode may keep zero padding after it).
      size_t units = bytes.size() / 2;
      for (size_t i = 0; i < units; ++i)
        if (bytes[2 * i] == 0 && bytes[2 * i + 1] == 0) {
          units = i;
          break;
        }
      return RawUnicodeToUTF8(RawUnicode(bytes.substr(0, 2 * units)));
    }
    case 65535: return BinToSQLHex(bytes);
    default: return SystemAnsiEngine()->AnsiToUTF8(bytes);
  }
}
std::string UTF8ToLongStr(const TTypeInfo* t, const char* text, size_t len) {
  if (!text || len == 0 || Is<RawUTF8>(t)) return std::string(text ? text : "", text ? len : 0);
  switch (t->CodePage) {
    case 65001: return std::string(text, len);
    case 1252: return WinAnsiEngine()->UTF8BufferToAnsi(text, len);
    case 1200: return UTF8BufferToRawUnicode(text, len);
    case 65535: return BlobToTSQLRawBlob(text, len);
    default: return SystemAnsiEngine()->UTF8BufferToAnsi(text, len);
  }
}

long double ReadFloatAt(const TTypeInfo* t, const void* p) {
  switch (t->FloatType) {
    case plat::ftSingle: { float v; std::memcpy(&v, p, 4); return v; }
    case plat::ftDouble: { double v; std::memcpy(&v, p, 8); return v; }
    case plat::ftExtended: return *static_cast<const long double*>(p);
    case plat::ftComp: return static_cast<long double>(static_cast<const plat::TComp*>(p)->value);
    case plat::ftCurr: return static_cast<long double>(static_cast<const plat::TCurrency*>(p)->scaled) / 10000;
  }
  return 0;
}

int64_t RoundToInt64(long double v) {
  if (std::isnan(v)) return 0;
  long double r = std::nearbyint(v);
  if (r >= 9223372036854775807.0L) return INT64_MAX;
  if (r <= -9223372036854775808.0L) return INT64_MIN;
  return static_cast<int64_t>(r);
}

void WriteFloatAt(const TTypeInfo* t, void* p, long double v) {
  switch (t->FloatType) {
    case plat::ftSingle: { float f = static_cast<float>(v); std::memcpy(p, &f, 4); break; }
    case plat::ftDouble: { double d = static_cast<double>(v); std::memcpy(p, &d, 8); break; }
    case plat::ftExtended: *static_cast<long double*>(p) = v; break;
    case plat::ftComp: static_cast<plat::TComp*>(p)->value = RoundToInt64(v); break;
    case plat::ftCurr: static_cast<plat::TCurrency*>(p)->scaled = RoundToInt64(v * 10000); break;
  }
}

// Doubles, currencies and 64-bit integers as their 8 raw bytes.
bool Is8ByteValue(const TTypeInfo* t) {
  return t->Kind == plat::tkInt64 ||
         (t->Kind == plat::tkFloat && (t->FloatType == plat::ftDouble || t->FloatType == plat::ftCurr));
}
uint64_t Raw8(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The ordinal of a value of an ordinal kind or of a class slot.
int64_t OrdinalAt(const TTypeInfo* t, const void* p) {
  if (t->Kind == plat::tkClass) {
    if (t->ReadID) return t->ReadID(p);
    TObject* o = t->ReadObject ? t->ReadObject(p) : nullptr;
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(o));
  }
  return plat::ReadOrdinal(t, p);
}

RawUTF8 ObjectToJSON(const TObject* o) {
  TJSONSerializer W(nullptr, false, false, 0);
  W.WriteObject(o, false, true, false);
  return W.Text();
}

// Reads JSON into the object held by a property; the property is updated when the reader replaced
// or freed its object. False when the JSON does not read or no reader is installed.
bool ReadObjectJSON(const plat::TPropInfo* p, TObject* inst, std::string json) {
  TReadObjectFromJSONHook hook = gReadObjectHook.load(std::memory_order_acquire);
  if (!hook) return false;
  TValueRead cur(p, inst);
  if (!cur) return false;
  TObject* obj = p->PropType->ReadObject(cur.get());
  TObject* before = obj;
  bool valid = false;
  json.push_back('\0');
  hook(obj, json.data(), valid, nullptr);
  if (obj != before) WriteValue(p, inst, [&](void* slot) { p->PropType->WriteObject(slot, obj); });
  return valid;
}

RawUTF8 BlobText(const std::string& bytes, bool ToSQL) {
  if (bytes.empty()) return "null";
  return ToSQL ? BinToSQLHex(bytes) : RawUTF8(BinToBase64WithMagic(bytes));
}

uint32_t Crc(const void* p, size_t n) { return UpdateCrc32(0, p, n); }

// A variant element or property value of a plain type.
plat::TVariant ValueToVariant(const TTypeInfo* t, const void* p) {
  using plat::TVariant;
  switch (t->Kind) {
    case plat::tkInteger:
    case plat::tkSet:
      return TVariant::Of(static_cast<int32_t>(plat::ReadOrdinal(t, p)));
    case plat::tkEnumeration:
      if (Is<bool>(t)) return TVariant::Of(plat::ReadOrdinal(t, p) != 0);
      return TVariant::Of(static_cast<int32_t>(plat::ReadOrdinal(t, p)));
    case plat::tkChar: {
      TVariant v = TVariant::Make(plat::varString);
      v.s.assign(1, static_cast<char16_t>(plat::ReadOrdinal(t, p)));
      return v;
    }
    case plat::tkWChar:
      return TVariant::Of(std::u16string(1, static_cast<char16_t>(plat::ReadOrdinal(t, p))));
    case plat::tkFloat:
      if (t->FloatType == plat::ftCurr) return TVariant::Of(*static_cast<const plat::TCurrency*>(p));
      // A date stays a date, so that its text (ISO 8601) reads back into a date property.
      if (Is<TDateTime>(t)) return TVariant::Of(TDateTime(static_cast<double>(ReadFloatAt(t, p))));
      return TVariant::Of(static_cast<double>(ReadFloatAt(t, p)));
    case plat::tkLString:
      return TVariant::Of(RawUTF8ToString(LongStrToUTF8(t, *LStr(t, p))));
    case plat::tkUString:
      return TVariant::Of(*static_cast<const std::u16string*>(p));
    case plat::tkInt64:
      return TVariant::Of(plat::ReadOrdinal(t, p));
    default:
      return TVariant();
  }
}

// Sets a value of a plain type from a variant (numbers directly, texts parsed).
void VariantToValue(const plat::TVariant& v, const TTypeInfo* t, void* p) {
  const bool numeric = v.VType != plat::varString && v.VType != plat::varUString && v.VType != plat::varOleStr;
  RawUTF8 text = VariantToUTF8(v);
  switch (t->Kind) {
    case plat::tkInteger: case plat::tkSet: case plat::tkEnumeration: case plat::tkChar:
    case plat::tkWChar: case plat::tkInt64:
      plat::WriteOrdinal(t, p, numeric && v.VType != plat::varDouble && v.VType != plat::varCurrency &&
                                       v.VType != plat::varDate
                                   ? v.i
                                   : UTF8ToInt64(text.c_str()));
      break;
    case plat::tkFloat:
      WriteFloatAt(t, p, v.VType == plat::varCurrency ? v.i / 10000.0L
                         : (v.VType == plat::varDouble || v.VType == plat::varDate) ? static_cast<long double>(v.d)
                         : numeric ? static_cast<long double>(v.i)
                                   : UTF8ToExtended(text.c_str()));
      break;
    case plat::tkLString:
      *LStr(t, p) = UTF8ToLongStr(t, text.data(), text.size());
      break;
    case plat::tkUString:
      *static_cast<std::u16string*>(p) = RawUTF8ToString(text);
      break;
    default:
      break;
  }
}

// ---- class tables -------------------------------------------------------------------------------

struct ClassPropCache {
  std::mutex lock;
  std::unordered_map<const plat::TClassInfo*, std::unique_ptr<TClassProp>> map;
};
ClassPropCache& ThePropCache() {
  static auto* c = new ClassPropCache;  // kept to the end: metadata outlives static destruction
  return *c;
}

}  // namespace

void SetReadObjectFromJSONHook(TReadObjectFromJSONHook aHook) {
  gReadObjectHook.store(aHook, std::memory_order_release);
}

// ---- column kinds -------------------------------------------------------------------------------

TSQLFieldType ClassSQLFieldType(const TTypeInfo* aType) {
  if (!aType || aType->Kind != plat::tkClass) return sftUnknown;
  const plat::TClassInfo* many = plat::ClassInfoFor<TSQLRecordMany>();
  const plat::TClassInfo* record = plat::ClassInfoFor<TSQLRecord>();
  const plat::TClassInfo* persistent = plat::ClassInfoFor<plat::TPersistent>();
  const plat::TClassInfo* utf8list = plat::ClassInfoFor<TRawUTF8List>();
  for (const plat::TClassInfo* c = aType->Class; c; c = c->Parent) {
    if (c == many) return sftMany;
    if (c == record) return sftID;
    if (c == persistent || c == utf8list) return sftObject;
  }
  return sftUnknown;
}

TSQLFieldType SQLFieldType(const TTypeInfo* aType) {
  if (!aType) return sftUnknown;
  switch (aType->Kind) {
    case plat::tkInteger:
      return Is<TRecordReference>(aType) ? sftRecord : sftInteger;
    case plat::tkEnumeration:
      return Is<bool>(aType) ? sftBoolean : sftEnumerate;
    case plat::tkFloat:
      if (Is<plat::TCurrency>(aType)) return sftCurrency;
      if (Is<TDateTime>(aType)) return sftDateTime;
      return sftFloat;
    case plat::tkSet:
      return sftSet;
    case plat::tkClass:
      return ClassSQLFieldType(aType);
    case plat::tkLString:
      if (Is<RawUTF8>(aType) || Is<RawUnicode>(aType)) return sftUTF8Text;
      if (Is<TSQLRawBlob>(aType)) return sftBlob;
      return sftAnsiText;
    case plat::tkChar:
    case plat::tkWChar:
    case plat::tkUString:
      return sftUTF8Text;
    case plat::tkInt64:
      if (Is<TCreateTime>(aType)) return sftCreateTime;
      if (Is<TModTime>(aType)) return sftModTime;
      if (Is<TTimeLog>(aType)) return sftTimeLog;
      return sftInteger;
    case plat::tkDynArray:
      return sftBlobDynArray;
    default:
      return sftUnknown;
  }
}

// ---- enumerations -------------------------------------------------------------------------------

TEnumType::TEnumType(const TTypeInfo* aType) : fType(aType) {
  if (aType && aType->Kind == plat::tkEnumeration && aType->Enum) {
    const plat::TEnumInfo* e = aType->Enum;
    if (e->BaseType && e->BaseType->Enum) e = e->BaseType->Enum;
    fInfo = e;
  }
}

int64_t TEnumType::MinValue() const { return fInfo ? fInfo->MinValue : 0; }
int64_t TEnumType::MaxValue() const { return fInfo ? fInfo->MaxValue : -1; }

std::string_view TEnumType::GetEnumNameOrd(int64_t Value) const {
  if (!fInfo || fInfo->Values.empty()) return {};
  if (static_cast<uint32_t>(Value) > static_cast<uint32_t>(fInfo->MaxValue) || Value < fInfo->MinValue)
    return fInfo->Values.front().second;
  return fInfo->GetEnumName(Value);
}

std::string_view TEnumType::GetEnumName(const void* Value) const {
  if (!fInfo || !Value) return {};
  return GetEnumNameOrd(plat::ReadOrdinal(fType, Value));
}

int32_t TEnumType::GetEnumNameValue(std::string_view Name) const {
  if (!fInfo || Name.empty()) return -1;
  for (const auto& [v, n] : fInfo->Values)
    if (SamePropNameU(n, Name)) return static_cast<int32_t>(v);
  return -1;
}

RawUTF8 TEnumType::GetEnumNameTrimed(int64_t Value) const {
  return TrimLeftLowerCaseShort(GetEnumNameOrd(Value));
}

int32_t TEnumType::GetEnumNameTrimedValue(std::string_view Name) const {
  if (!fInfo || Name.empty()) return -1;
  for (const auto& [v, n] : fInfo->Values)
    if (SamePropNameU(TrimLeftLowerCaseShort(n), Name)) return static_cast<int32_t>(v);
  return -1;
}

std::u16string TEnumType::GetCaption(int64_t Value) const {
  RawUTF8 trimmed = GetEnumNameTrimed(Value);
  return GetCaptionFromText(trimmed.c_str());
}

void TEnumType::AddCaptionStrings(plat::TStrings* Strings, const uint32_t* UsedValuesBits,
                                  std::vector<int32_t>* Values) const {
  if (!Strings || !fInfo) return;
  Strings->BeginUpdate();
  for (int64_t v = fInfo->MinValue; v <= fInfo->MaxValue; ++v) {
    if (UsedValuesBits && (v < 0 || !GetBit(UsedValuesBits, static_cast<uint32_t>(v)))) continue;
    Strings->Add(UnicodeBufferToUTF8(GetCaption(v)));
    if (Values) Values->push_back(static_cast<int32_t>(v));
  }
  Strings->EndUpdate();
}

std::u16string TEnumType::GetCaptionStrings(const uint32_t* UsedValuesBits) const {
  std::u16string out;
  if (!fInfo) return out;
  for (int64_t v = fInfo->MinValue; v <= fInfo->MaxValue; ++v) {
    if (UsedValuesBits && (v < 0 || !GetBit(UsedValuesBits, static_cast<uint32_t>(v)))) continue;
    out += GetCaption(v);
    out += u"\r\n";
  }
  return out;
}

RawUTF8 EnumNameTrimmed(const TTypeInfo* aType, const void* aValue) {
  if (!aType || aType->Kind != plat::tkEnumeration || !aValue) return RawUTF8();
  TEnumType e(aType);
  return e.GetEnumNameTrimed(plat::ReadOrdinal(aType, aValue));
}

// ---- TSQLPropInfo -------------------------------------------------------------------------------

TSQLPropInfo::TSQLPropInfo(const plat::TPropInfo* aProp, const TClassProp* aOwner, int32_t aPosition)
    : fProp(aProp), fOwner(aOwner), fPosition(aPosition), fSQLFieldType(kor::SQLFieldType(aProp->PropType)) {}

bool TSQLPropInfo::IsSimpleField() const {
  return fSQLFieldType != sftUnknown && fSQLFieldType != sftBlob && fSQLFieldType != sftMany;
}

bool TSQLPropInfo::IsBlob() const { return Kind() == plat::tkLString && Is<TSQLRawBlob>(PropType()); }

const TSQLPropInfo* TSQLPropInfo::Next() const {
  return fOwner ? fOwner->Prop(fPosition + 1) : nullptr;
}

void* TSQLPropInfo::GetFieldAddr(TObject* Instance) const {
  return Instance ? fProp->GetFieldAddr(InstancePtr(Instance)) : nullptr;
}
const void* TSQLPropInfo::GetFieldAddr(const TObject* Instance) const {
  return Instance ? fProp->GetFieldAddr(InstancePtr(Instance)) : nullptr;
}

int64_t TSQLPropInfo::GetOrdValue(const TObject* Instance) const {
  plat::TTypeKind k = Kind();
  if (!Instance || !(k == plat::tkInteger || k == plat::tkEnumeration || k == plat::tkSet || k == plat::tkClass))
    return -1;
  TValueRead v(fProp, Instance);
  return v ? OrdinalAt(PropType(), v.get()) : -1;
}

void TSQLPropInfo::SetOrdValue(TObject* Instance, int64_t Value) const {
  const TTypeInfo* t = PropType();
  switch (t->Kind) {
    case plat::tkInteger:
    case plat::tkEnumeration:
    case plat::tkSet:
      WriteValue(fProp, Instance, [&](void* p) { plat::WriteOrdinal(t, p, Value); });
      break;
    case plat::tkClass:
      // A slot takes a row ID; any other class property only the empty reference.
      if (t->WriteID) {
        WriteValue(fProp, Instance, [&](void* p) { t->WriteID(p, Value); });
      } else if (Value == 0 && t->WriteObject) {
        WriteValue(fProp, Instance, [&](void* p) { t->WriteObject(p, nullptr); });
      }
      break;
    default:
      break;
  }
}

int64_t TSQLPropInfo::GetInt64Value(const TObject* Instance) const {
  plat::TTypeKind k = Kind();
  if (k == plat::tkInt64) {
    TValueRead v(fProp, Instance);
    return v ? plat::ReadOrdinal(PropType(), v.get()) : 0;
  }
  if (k == plat::tkInteger || k == plat::tkEnumeration || k == plat::tkSet || k == plat::tkClass) {
    int64_t o = GetOrdValue(Instance);
    return Instance ? o : 0;
  }
  return 0;
}

void TSQLPropInfo::SetInt64Value(TObject* Instance, int64_t Value) const {
  if (Kind() == plat::tkInt64) {
    WriteValue(fProp, Instance, [&](void* p) { plat::WriteOrdinal(PropType(), p, Value); });
  } else {
    SetOrdValue(Instance, Kind() == plat::tkClass ? Value : static_cast<int32_t>(Value));
  }
}

plat::TCurrency TSQLPropInfo::GetCurrencyValue(const TObject* Instance) const {
  if (Kind() != plat::tkFloat || PropType()->FloatType != plat::ftCurr) return {};
  TValueRead v(fProp, Instance);
  return v ? *static_cast<const plat::TCurrency*>(v.get()) : plat::TCurrency{};
}

long double TSQLPropInfo::GetExtendedValue(const TObject* Instance) const {
  if (Kind() != plat::tkFloat) return 0;
  TValueRead v(fProp, Instance);
  return v ? ReadFloatAt(PropType(), v.get()) : 0;
}

void TSQLPropInfo::SetExtendedValue(TObject* Instance, long double Value) const {
  if (Kind() != plat::tkFloat) return;
  WriteValue(fProp, Instance, [&](void* p) { WriteFloatAt(PropType(), p, Value); });
}

RawUTF8 TSQLPropInfo::GetLongStrValue(const TObject* Instance) const {
  if (Kind() != plat::tkLString) return RawUTF8();
  TValueRead v(fProp, Instance);
  return v ? LongStrToUTF8(PropType(), *LStr(PropType(), v.get())) : RawUTF8();
}

void TSQLPropInfo::SetLongStrValue(TObject* Instance, const RawUTF8& Value) const {
  if (Kind() != plat::tkLString) return;
  std::string bytes = UTF8ToLongStr(PropType(), Value.data(), Value.size());
  WriteValue(fProp, Instance, [&](void* p) { *LStr(PropType(), p) = bytes; });
}

std::u16string TSQLPropInfo::GetGenericStringValue(const TObject* Instance) const {
  if (Kind() == plat::tkLString) return RawUTF8ToString(GetLongStrValue(Instance));
  return GetUnicodeStrValue(Instance);
}

void TSQLPropInfo::SetGenericStringValue(TObject* Instance, const std::u16string& Value) const {
  if (Kind() == plat::tkLString)
    SetLongStrValue(Instance, UnicodeBufferToUTF8(Value));
  else
    SetUnicodeStrValue(Instance, Value);
}

std::u16string TSQLPropInfo::GetUnicodeStrValue(const TObject* Instance) const {
  if (Kind() != plat::tkUString) return {};
  TValueRead v(fProp, Instance);
  return v ? *static_cast<const std::u16string*>(v.get()) : std::u16string();
}

void TSQLPropInfo::SetUnicodeStrValue(TObject* Instance, const std::u16string& Value) const {
  if (Kind() != plat::tkUString) return;
  WriteValue(fProp, Instance, [&](void* p) { *static_cast<std::u16string*>(p) = Value; });
}

TDynArray TSQLPropInfo::GetDynArray(TObject* Instance) const {
  TDynArray d;
  if (Kind() == plat::tkDynArray)
    if (void* a = GetFieldAddr(Instance)) d.Init(PropType(), a);
  return d;
}

plat::TObject* TSQLPropInfo::GetObjectValue(const TObject* Instance) const {
  if (Kind() != plat::tkClass || !PropType()->ReadObject) return nullptr;
  TValueRead v(fProp, Instance);
  return v ? PropType()->ReadObject(v.get()) : nullptr;
}

RawByteString TSQLPropInfo::GetBlobContent(const TObject* Instance) const {
  TValueRead v(fProp, Instance);
  if (!v) return RawByteString();
  if (IsBlob()) return RawByteString(*LStr(PropType(), v.get()));
  if (Kind() == plat::tkDynArray) {
    TDynArray d(PropType(), const_cast<void*>(v.get()));
    if (d.Count()) return d.SaveTo();
  }
  return RawByteString();
}

// ---- text form ------------------------------------------------------------------------------------

void TSQLPropInfo::GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result, bool* wasSQLString) const {
  if (wasSQLString) *wasSQLString = false;
  auto quoted = [&] {
    if (wasSQLString) *wasSQLString = true;
  };
  Result = "null";
  TValueRead v(fProp, Instance);
  if (!v) return;
  const TTypeInfo* t = PropType();
  switch (t->Kind) {
    case plat::tkChar:
    case plat::tkWChar: {
      auto code = static_cast<char16_t>(plat::ReadOrdinal(t, v.get()));
      if (ToSQL && code == 0) return;  // "null", not quoted
      Result = UnicodeBufferToUTF8(&code, 1);
      if (code == 0) Result.assign(1, '\0');
      quoted();
      return;
    }
    case plat::tkEnumeration:
      if (Is<bool>(t) && !ToSQL) {
        Result = plat::ReadOrdinal(t, v.get()) ? "true" : "false";
        return;
      }
      [[fallthrough]];
    case plat::tkInteger:
    case plat::tkSet:
      Result = Int32ToUTF8(static_cast<int32_t>(plat::ReadOrdinal(t, v.get())));
      return;
    case plat::tkFloat:
      if (Is<plat::TCurrency>(t)) {
        Result = Curr64ToUTF8(static_cast<const plat::TCurrency*>(v.get())->scaled);
      } else if (Is<TDateTime>(t)) {
        Result = DateTimeToIso8601(TDateTime(static_cast<double>(ReadFloatAt(t, v.get()))), 'T');
        quoted();
      } else {
        Result = ExtendedToUTF8(ReadFloatAt(t, v.get()), 15);
      }
      return;
    case plat::tkClass:
      if (fSQLFieldType == sftID) {
        Result = Int32ToUTF8(static_cast<int32_t>(OrdinalAt(t, v.get())));
      } else if (fSQLFieldType == sftObject) {
        Result = ObjectToJSON(t->ReadObject(v.get()));
        quoted();
      }
      return;
    case plat::tkLString:
      if (IsBlob()) {
        Result = BlobText(*LStr(t, v.get()), ToSQL);
      } else {
        Result = LongStrToUTF8(t, *LStr(t, v.get()));
      }
      quoted();
      return;
    case plat::tkInt64:
      Result = Int64ToUTF8(plat::ReadOrdinal(t, v.get()));
      return;
    case plat::tkDynArray:
      Result = BlobText(GetBlobContent(Instance), ToSQL);
      quoted();
      return;
    case plat::tkUString:
      Result = UnicodeBufferToUTF8(*static_cast<const std::u16string*>(v.get()));
      quoted();
      return;
    default:
      return;
  }
}

RawUTF8 TSQLPropInfo::GetValue(const TObject* Instance, bool ToSQL, bool* wasSQLString) const {
  RawUTF8 r;
  GetValueVar(Instance, ToSQL, r, wasSQLString);
  return r;
}

void TSQLPropInfo::SetValue(TObject* Instance, const char* Value, size_t Len) const {
  if (!Instance) return;
  if (Value && Len == SIZE_MAX) Len = std::strlen(Value);
  if (!Value) Len = 0;
  const TTypeInfo* t = PropType();
  switch (t->Kind) {
    case plat::tkInteger:
    case plat::tkSet:
      SetOrdValue(Instance, Value ? UTF8ToInteger(Value) : 0);
      return;
    case plat::tkChar:
    case plat::tkWChar: {
      int64_t code = 0;
      if (Value && !(Len >= 4 && StartsWithUpper(Value, "NULL"))) code = GetUTF8Char(Value);
      WriteValue(fProp, Instance, [&](void* p) { plat::WriteOrdinal(t, p, code); });
      return;
    }
    case plat::tkEnumeration: {
      int64_t v = 0;
      if (Value) {
        TEnumType e(t);
        if (*Value >= '0' && *Value <= '9')
          v = UTF8ToInteger(Value);
        else
          v = Is<bool>(t) ? e.GetEnumNameValue(std::string_view(Value, Len))
                          : e.GetEnumNameTrimedValue(std::string_view(Value, Len));
        if (static_cast<uint32_t>(v) > static_cast<uint32_t>(e.MaxValue())) v = 0;
      }
      SetOrdValue(Instance, v);
      return;
    }
    case plat::tkFloat: {
      if (Is<plat::TCurrency>(t)) {
        int64_t scaled = Value ? StrToCurr64(Value) : 0;
        WriteValue(fProp, Instance, [&](void* p) { static_cast<plat::TCurrency*>(p)->scaled = scaled; });
        return;
      }
      long double x = 0;
      if (Value) {
        if (Is<TDateTime>(t)) {
          x = Iso8601ToDateTime(std::string_view(Value, Len)).value;
        } else {
          int err = 0;
          x = UTF8ToExtendedChecked(Value, err);
          if (err) x = 0;
        }
      }
      SetExtendedValue(Instance, x);
      return;
    }
    case plat::tkClass:
      if (fSQLFieldType == sftID)
        SetOrdValue(Instance, Value ? UTF8ToInteger(Value) : 0);
      else if (fSQLFieldType == sftObject && Value)
        ReadObjectJSON(fProp, Instance, std::string(Value, Len));
      return;
    case plat::tkLString: {
      std::string bytes = UTF8ToLongStr(t, Value, Len);
      WriteValue(fProp, Instance, [&](void* p) { *LStr(t, p) = bytes; });
      return;
    }
    case plat::tkInt64: {
      int64_t v = Value ? UTF8ToInt64(Value) : 0;
      WriteValue(fProp, Instance, [&](void* p) { plat::WriteOrdinal(t, p, v); });
      return;
    }
    case plat::tkDynArray: {
      // The image is read into a new array: an image that does not read leaves the array empty
      // rather than half loaded.
      TSQLRawBlob image = BlobToTSQLRawBlob(Value ? Value : "", Len);
      plat::TTypedValue loaded(t);
      TDynArray d(t, loaded.Data());
      if (!image.empty() && !d.LoadFrom(image)) d.Clear();
      WriteValue(fProp, Instance, [&](void* p) { t->Assign(p, loaded.Data()); });
      return;
    }
    case plat::tkUString: {
      std::u16string s = UTF8BufferToString(Value ? Value : "", Len);
      WriteValue(fProp, Instance, [&](void* p) { *static_cast<std::u16string*>(p) = s; });
      return;
    }
    default:
      return;
  }
}

void TSQLPropInfo::NormalizeValue(RawUTF8& Value) const {
  const TTypeInfo* t = PropType();
  int err = 0;
  switch (t->Kind) {
    case plat::tkChar: case plat::tkWChar: case plat::tkLString: case plat::tkUString:
      return;
    case plat::tkClass:
      if (fSQLFieldType == sftObject) return;
      if (fSQLFieldType == sftID) {
        int32_t v = UTF8ToIntegerChecked(Value.c_str(), err);
        Value = err ? RawUTF8() : Int32ToUTF8(v);
        return;
      }
      break;
    case plat::tkInteger:
    case plat::tkSet: {
      int32_t v = UTF8ToIntegerChecked(Value.c_str(), err);
      Value = err ? RawUTF8() : Int32ToUTF8(v);
      return;
    }
    case plat::tkInt64: {
      int64_t v = ValInt64UTF8(Value.c_str(), err);
      Value = err ? RawUTF8() : Int64ToUTF8(v);
      return;
    }
    case plat::tkEnumeration: {
      TEnumType e(t);
      int64_t v;
      if (!Value.empty() && Value[0] >= '0' && Value[0] <= '9') {
        v = UTF8ToIntegerChecked(Value.c_str(), err);
        if (err) v = -1;
      } else {
        v = Is<bool>(t) ? e.GetEnumNameValue(Value) : e.GetEnumNameTrimedValue(Value);
      }
      Value = static_cast<uint32_t>(v) > static_cast<uint32_t>(e.MaxValue()) ? RawUTF8()
                                                                             : Int32ToUTF8(static_cast<int32_t>(v));
      return;
    }
    case plat::tkFloat: {
      if (Is<TDateTime>(t)) {
        TDateTime d = Iso8601ToDateTime(Value);
        Value = d.value == 0 ? RawUTF8() : DateTimeToIso8601(d, 'T');
        return;
      }
      long double x = UTF8ToExtendedChecked(Value.c_str(), err);
      if (err) {
        Value.clear();
      } else if (Is<plat::TCurrency>(t)) {
        Value = Curr64ToUTF8(StrToCurr64(Value.c_str()));
      } else {
        Value = ExtendedToUTF8(x, 15);
      }
      return;
    }
    default:
      break;
  }
  Value.clear();
}

// ---- binary form ------------------------------------------------------------------------------------

void TSQLPropInfo::GetBinary(const TObject* Instance, TFileBufferWriter& W) const {
  TValueRead v(fProp, Instance);
  if (!v) return;
  const TTypeInfo* t = PropType();
  switch (t->Kind) {
    case plat::tkClass:
      if (fSQLFieldType == sftID)
        W.WriteVarUInt32(static_cast<uint32_t>(OrdinalAt(t, v.get())));
      else if (fSQLFieldType == sftObject)
        W.Write(ObjectToJSON(t->ReadObject(v.get())));
      return;
    case plat::tkInteger: case plat::tkChar: case plat::tkEnumeration: case plat::tkSet: case plat::tkWChar:
      W.WriteVarUInt32(static_cast<uint32_t>(plat::ReadOrdinal(t, v.get())));
      return;
    case plat::tkFloat:
    case plat::tkInt64:
      if (Is8ByteValue(t)) {
        uint8_t b[8];
        uint64_t raw = Raw8(v.get());
        for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(raw >> (8 * i));
        W.Write(b, 8);
      } else {
        uint8_t b[10];
        plat::ExtendedToBytes10(ReadFloatAt(t, v.get()), b);
        W.Write(b, 10);
      }
      return;
    case plat::tkLString:
      W.Write(*LStr(t, v.get()));
      return;
    case plat::tkUString:
      W.Write(UnicodeBufferToUTF8(*static_cast<const std::u16string*>(v.get())));
      return;
    case plat::tkDynArray: {
      TDynArray d(t, const_cast<void*>(v.get()));
      RawByteString image = d.SaveTo();
      W.Write(image.data(), static_cast<int64_t>(image.size()));
      return;
    }
    default:
      return;
  }
}

const uint8_t* TSQLPropInfo::SetBinary(TObject* Instance, const uint8_t* P, const uint8_t* PEnd) const {
  if (!Instance || !P || P > PEnd) return nullptr;
  const TTypeInfo* t = PropType();
  switch (t->Kind) {
    case plat::tkClass: {
      if (fSQLFieldType == sftID) {
        uint32_t v;
        if (!ReadVarUInt32(P, PEnd, v)) return nullptr;
        SetOrdValue(Instance, static_cast<int32_t>(v));
        return P;
      }
      if (fSQLFieldType == sftObject) {
        RawUTF8 json;
        if (!FromVarString(P, PEnd, json)) return nullptr;
        return ReadObjectJSON(fProp, Instance, std::move(json)) ? P : nullptr;
      }
      return P;  // nothing was written for other class properties: nothing to read
    }
    case plat::tkInteger: case plat::tkChar: case plat::tkEnumeration: case plat::tkSet: case plat::tkWChar: {
      uint32_t v;
      if (!ReadVarUInt32(P, PEnd, v)) return nullptr;
      WriteValue(fProp, Instance, [&](void* p) { plat::WriteOrdinal(t, p, static_cast<int32_t>(v)); });
      return P;
    }
    case plat::tkFloat:
    case plat::tkInt64: {
      if (Is8ByteValue(t)) {
        if (PEnd - P < 8) return nullptr;
        uint64_t raw = 0;
        for (int i = 0; i < 8; ++i) raw |= static_cast<uint64_t>(P[i]) << (8 * i);
        WriteValue(fProp, Instance, [&](void* p) { std::memcpy(p, &raw, 8); });
        return P + 8;
      }
      if (PEnd - P < 10) return nullptr;
      SetExtendedValue(Instance, plat::Bytes10ToExtended(P));
      return P + 10;
    }
    case plat::tkLString: {
      RawUTF8 bytes;
      if (!FromVarString(P, PEnd, bytes)) return nullptr;
      WriteValue(fProp, Instance, [&](void* p) { *LStr(t, p) = bytes; });
      return P;
    }
    case plat::tkUString: {
      RawUTF8 text;
      if (!FromVarString(P, PEnd, text)) return nullptr;
      SetUnicodeStrValue(Instance, RawUTF8ToString(text));
      return P;
    }
    case plat::tkDynArray: {
      plat::TTypedValue loaded(t);
      TDynArray d(t, loaded.Data());
      const uint8_t* next = d.LoadFrom(P, PEnd);
      if (!next) return nullptr;
      WriteValue(fProp, Instance, [&](void* p) { t->Assign(p, loaded.Data()); });
      return next;
    }
    default:
      return P;
  }
}

// ---- copies, variants, hashes, comparisons ----------------------------------------------------------

void TSQLPropInfo::CopyValue(const TObject* Source, TObject* Dest) const {
  if (!Source || !Dest || Source == Dest) return;
  const TTypeInfo* t = PropType();
  TValueRead v(fProp, Source);
  if (!v) return;
  switch (t->Kind) {
    case plat::tkFloat:
      if (Is8ByteValue(t)) {
        uint64_t raw = Raw8(v.get());
        WriteValue(fProp, Dest, [&](void* p) { std::memcpy(p, &raw, 8); });
      } else {
        SetExtendedValue(Dest, ReadFloatAt(t, v.get()));
      }
      return;
    case plat::tkInt64: case plat::tkInteger: case plat::tkChar: case plat::tkEnumeration:
    case plat::tkSet: case plat::tkWChar: case plat::tkLString: case plat::tkUString: case plat::tkDynArray:
      WriteValue(fProp, Dest, [&](void* p) { t->Assign(p, v.get()); });
      return;
    case plat::tkClass: {
      if (fSQLFieldType == sftID) {
        int64_t id = OrdinalAt(t, v.get());
        SetOrdValue(Dest, id);
        return;
      }
      if (fSQLFieldType != sftObject) return;
      TObject* src = t->ReadObject(v.get());
      TValueRead d(fProp, Dest);
      TObject* old = d ? t->ReadObject(d.get()) : nullptr;
      if (auto* coll = dynamic_cast<const plat::TCollection*>(src)) {
        CopyCollection(coll, dynamic_cast<plat::TCollection*>(old));
        return;
      }
      if (old == src) return;  // both hold the same object: nothing to copy, nothing to free
      TObject* copy = nullptr;
      if (src) {
        const plat::TClassInfo* cls = src->ClassType();
        if (cls && cls->Create) {
          copy = cls->Create();
          CopyObject(src, copy);
        }
      }
      WriteValue(fProp, Dest, [&](void* p) { t->WriteObject(p, copy); });
      delete old;
      return;
    }
    default:
      return;
  }
}

void TSQLPropInfo::GetVariant(const TObject* Instance, plat::TVariant& Dest) const {
  Dest = plat::TVariant();
  TValueRead v(fProp, Instance);
  if (!v) return;
  const TTypeInfo* t = PropType();
  switch (t->Kind) {
    case plat::tkClass:
      if (fSQLFieldType == sftID) Dest = plat::TVariant::Of(static_cast<int32_t>(OrdinalAt(t, v.get())));
      return;
    case plat::tkDynArray: {
      const plat::TDynArrayInfo* info = t->DynArray;
      std::vector<plat::TVariant> items;
      size_t n = info->Length(v.get());
      items.reserve(n);
      for (size_t i = 0; i < n; ++i) items.push_back(ValueToVariant(info->ElType, info->ItemAt(v.get(), i)));
      Dest = plat::TVariant::OfArray(std::move(items));
      return;
    }
    default:
      Dest = ValueToVariant(t, v.get());
      return;
  }
}

void TSQLPropInfo::SetVariant(TObject* Instance, const plat::TVariant& Source) const {
  const TTypeInfo* t = PropType();
  if (t->Kind == plat::tkDynArray) {
    if (!(Source.VType & plat::varArray)) return;
    const plat::TDynArrayInfo* info = t->DynArray;
    WriteValue(fProp, Instance, [&](void* p) {
      info->SetLength(p, Source.Items.size());
      for (size_t i = 0; i < Source.Items.size(); ++i) VariantToValue(Source.Items[i], info->ElType, info->Item(p, i));
    });
    return;
  }
  RawUTF8 text = VariantToUTF8(Source);
  SetValue(Instance, text);
}

uint32_t TSQLPropInfo::GetHash(const TObject* Instance, bool CaseInsensitive) const {
  TValueRead v(fProp, Instance);
  if (!v) return 1;
  const TTypeInfo* t = PropType();
  if (IsOrdinalKind(t->Kind) || t->Kind == plat::tkClass) return static_cast<uint32_t>(OrdinalAt(t, v.get()));
  if (Is8ByteValue(t)) {
    uint64_t raw = Raw8(v.get());
    return static_cast<uint32_t>(raw >> 32) ^ static_cast<uint32_t>(raw);
  }
  char buf[256];
  switch (t->Kind) {
    case plat::tkLString: {
      const std::string& s = *LStr(t, v.get());
      if (!CaseInsensitive || IsBlob()) return Crc(s.data(), s.size());
      if (Is<RawUTF8>(t)) {
        char* end = UTF8UpperCopy(buf, s.data(), std::min<size_t>(s.size(), 250));
        return Crc(buf, static_cast<size_t>(end - buf));
      }
      if (Is<WinAnsiString>(t)) {
        // Folded as the comparison folds (accents too), so that equal texts hash alike.
        size_t n = std::min<size_t>(s.size(), 250);
        for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(NormUpperTable[static_cast<uint8_t>(s[i])]);
        return Crc(buf, n);
      }
      char* end = UpperCopyBuffer(buf, s);
      return Crc(buf, static_cast<size_t>(end - buf));
    }
    case plat::tkUString: {
      const auto& s = *static_cast<const std::u16string*>(v.get());
      if (!CaseInsensitive) return Crc(s.data(), s.size() * 2);
      char* end = UpperCopyWide(buf, s);
      return Crc(buf, static_cast<size_t>(end - buf));
    }
    case plat::tkDynArray: {
      TDynArray d(t, const_cast<void*>(v.get()));
      RawByteString image = d.SaveTo();
      return Crc(image.data(), image.size());
    }
    default: {
      RawUTF8 text = GetValue(Instance, false);
      return Crc(text.data(), text.size());
    }
  }
}

bool TSQLPropInfo::SameValue(const TObject* Item1, const TObject* Item2, bool CaseInsensitive) const {
  if (Item1 == Item2) return Item1 != nullptr;
  if (!Item1 || !Item2) return false;
  const TTypeInfo* t = PropType();
  TValueRead a(fProp, Item1), b(fProp, Item2);
  if (!a || !b) return false;
  if (IsOrdinalKind(t->Kind)) return plat::ReadOrdinal(t, a.get()) == plat::ReadOrdinal(t, b.get());
  if (Is8ByteValue(t)) return Raw8(a.get()) == Raw8(b.get());
  switch (t->Kind) {
    case plat::tkLString: {
      const std::string& x = *LStr(t, a.get());
      const std::string& y = *LStr(t, b.get());
      if (!CaseInsensitive || IsBlob()) return x == y;
      if (Is<RawUTF8>(t))
        return UTF8ICompareLen(x.data(), y.data(), x.size(), y.size()) == 0;
      if (Is<WinAnsiString>(t)) return StrICompNorm(x.c_str(), y.c_str()) == 0;
      // Every byte counts: a RawUnicode text holds zero bytes.
      return x.size() == y.size() && CompareTextLen(x.data(), y.data(), x.size()) == 0;
    }
    case plat::tkUString: {
      const auto& x = *static_cast<const std::u16string*>(a.get());
      const auto& y = *static_cast<const std::u16string*>(b.get());
      return CaseInsensitive ? StrICompW(x.c_str(), y.c_str()) == 0 : x == y;
    }
    case plat::tkDynArray: {
      TDynArray x(t, const_cast<void*>(a.get())), y(t, const_cast<void*>(b.get()));
      return x.Equals(y);
    }
    default:
      return GetValue(Item1, false) == GetValue(Item2, false);
  }
}

RawUTF8 TSQLPropInfo::GetSQLFromFieldValue(const RawUTF8& FieldValue) const {
  switch (Kind()) {
    case plat::tkChar: case plat::tkWChar: case plat::tkLString: case plat::tkUString:
      return QuotedStrUTF8(FieldValue, '\'');
    default:
      return FieldValue;
  }
}

void TSQLPropInfo::AppendName(RawUTF8& Text, std::string_view Optional) const {
  Text += Name();
  Text += Optional;
}

std::u16string TSQLPropInfo::GetCaption() const { return GetCaptionFromText(Name().c_str()); }

// ---- class tables -------------------------------------------------------------------------------

TClassProp::TClassProp(const plat::TClassInfo* aClass) : fClass(aClass) {
  fPropList.reserve(aClass->Props.size());
  int32_t i = 0;
  for (const plat::TPropInfo& p : aClass->Props) fPropList.emplace_back(&p, this, i++);
}

const TSQLPropInfo* TClassProp::Prop(int32_t Index) const {
  return Index >= 0 && Index < PropCount() ? &fPropList[static_cast<size_t>(Index)] : nullptr;
}

const TSQLPropInfo* TClassProp::FieldProp(std::string_view Name) const {
  for (const TSQLPropInfo& p : fPropList)
    if (SamePropNameU(p.Name(), Name)) return &p;
  return nullptr;
}

int32_t TClassProp::FieldCountWithParents() const {
  return static_cast<int32_t>(fClass->PropCountWithParents());
}

const TClassProp* TClassProp::Parent() const { return ClassPublishedProperties(fClass->Parent); }

const TClassProp* ClassPublishedProperties(const plat::TClassInfo* aClass) {
  if (!aClass) return nullptr;
  ClassPropCache& c = ThePropCache();
  std::lock_guard<std::mutex> guard(c.lock);
  auto& slot = c.map[aClass];
  if (!slot) slot = std::make_unique<TClassProp>(aClass);
  return slot.get();
}

const TSQLPropInfo* FindPublishedProperty(const plat::TClassInfo* aClass, std::string_view aPropName) {
  for (const TClassProp* c = ClassPublishedProperties(aClass); c; c = c->Parent())
    if (const TSQLPropInfo* p = c->FieldProp(aPropName)) return p;
  return nullptr;
}

std::vector<const TSQLPropInfo*> AllPublishedProperties(const plat::TClassInfo* aClass) {
  std::vector<const TClassProp*> chain;
  for (const TClassProp* c = ClassPublishedProperties(aClass); c; c = c->Parent()) chain.push_back(c);
  std::vector<const TSQLPropInfo*> out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    for (const TSQLPropInfo& p : (*it)->PropList()) out.push_back(&p);
  return out;
}

// ---- raw accessors ------------------------------------------------------------------------------

int64_t ReadOrdinalProperty(const TObject* Instance, const TSQLPropInfo* PropInfo) {
  if (!PropInfo) return 0;
  TValueRead v(PropInfo->Prop(), Instance);
  return v ? OrdinalAt(PropInfo->PropType(), v.get()) : 0;
}
void WriteOrdinalProperty(TObject* Instance, const TSQLPropInfo* PropInfo, int64_t Value) {
  if (PropInfo) PropInfo->SetOrdValue(Instance, Value);
}
int64_t ReadInt64Property(const TObject* Instance, const TSQLPropInfo* PropInfo) {
  if (!PropInfo) return 0;
  TValueRead v(PropInfo->Prop(), Instance);
  return v ? plat::ReadOrdinal(PropInfo->PropType(), v.get()) : 0;
}
void WriteInt64Property(TObject* Instance, const TSQLPropInfo* PropInfo, int64_t Value) {
  if (PropInfo)
    WriteValue(PropInfo->Prop(), Instance, [&](void* p) { plat::WriteOrdinal(PropInfo->PropType(), p, Value); });
}
RawByteString ReadLongStringProperty(const TObject* Instance, const TSQLPropInfo* PropInfo) {
  if (!PropInfo || PropInfo->Kind() != plat::tkLString) return RawByteString();
  TValueRead v(PropInfo->Prop(), Instance);
  return v ? RawByteString(*LStr(PropInfo->PropType(), v.get())) : RawByteString();
}
void WriteLongStringProperty(TObject* Instance, const TSQLPropInfo* PropInfo, const std::string& Value) {
  if (PropInfo && PropInfo->Kind() == plat::tkLString)
    WriteValue(PropInfo->Prop(), Instance, [&](void* p) { *LStr(PropInfo->PropType(), p) = Value; });
}
std::u16string ReadUnicodeStringProperty(const TObject* Instance, const TSQLPropInfo* PropInfo) {
  return PropInfo ? PropInfo->GetUnicodeStrValue(Instance) : std::u16string();
}
void WriteUnicodeStringProperty(TObject* Instance, const TSQLPropInfo* PropInfo, const std::u16string& Value) {
  if (PropInfo) PropInfo->SetUnicodeStrValue(Instance, Value);
}
long double ReadFloatProperty(const TObject* Instance, const TSQLPropInfo* PropInfo) {
  return PropInfo ? PropInfo->GetExtendedValue(Instance) : 0;
}
void WriteFloatProperty(TObject* Instance, const TSQLPropInfo* PropInfo, long double Value) {
  if (PropInfo) PropInfo->SetExtendedValue(Instance, Value);
}

// ---- objects --------------------------------------------------------------------------------------

void CopyObject(const TObject* Source, TObject* Dest) {
  if (!Source || !Dest) return;
  if (auto* coll = dynamic_cast<const plat::TCollection*>(Source)) {
    CopyCollection(coll, dynamic_cast<plat::TCollection*>(Dest));
    return;
  }
  const plat::TClassInfo* cls = Source->ClassType();
  if (!cls || !Dest->InheritsFrom(cls)) return;
  for (const TClassProp* c = ClassPublishedProperties(cls); c; c = c->Parent())
    for (const TSQLPropInfo& p : c->PropList()) p.CopyValue(Source, Dest);
  // The texts of lists are their content, though no published property holds them.
  if (auto* strings = dynamic_cast<const plat::TStrings*>(Source)) {
    auto* d = static_cast<plat::TStrings*>(Dest);
    d->Clear();
    d->AddStrings(*strings);
  } else if (auto* list = dynamic_cast<const TRawUTF8List*>(Source)) {
    auto* d = static_cast<TRawUTF8List*>(Dest);
    d->Clear();
    d->AddRawUTF8List(list);
  }
}

void CopyCollection(const plat::TCollection* Source, plat::TCollection* Dest) {
  if (!Source || !Dest || Source == Dest || Source->ClassType() != Dest->ClassType()) return;
  struct Bracket {
    plat::TCollection* c;
    explicit Bracket(plat::TCollection* x) : c(x) { c->BeginUpdate(); }
    ~Bracket() { c->EndUpdate(); }
  } bracket(Dest);
  Dest->Clear();
  for (int32_t i = 0; i < Source->Count(); ++i) CopyObject(Source->Items(i), Dest->Add());
}

// ---- value texts ----------------------------------------------------------------------------------

RawUTF8 BinToSQLHex(const void* Data, size_t Len) {
  if (!Data || Len == 0) return RawUTF8();
  RawUTF8 r(Len * 2 + 3, '\0');
  r[0] = 'X';
  r[1] = '\'';
  BinToHex(Data, r.data() + 2, Len);
  r.back() = '\'';
  return r;
}

TSQLRawBlob BlobToTSQLRawBlob(const char* Text, size_t Len) {
  if (!Text || Len == 0) return TSQLRawBlob();
  if (Len >= 3 && (Text[0] == 'X' || Text[0] == 'x') && Text[1] == '\'' && Text[Len - 1] == '\'' &&
      (Len - 3) % 2 == 0) {
    TSQLRawBlob bin;
    bin.resize((Len - 3) / 2);
    if (HexToBin(Text + 2, bin.data(), bin.size())) return bin;
  } else if (Len >= 3 && std::string_view(Text, 3) == JSON_BASE64_MAGIC) {
    TSQLRawBlob bin;
    if (Base64ToBin(std::string_view(Text + 3, Len - 3), bin)) return bin;
  }
  return TSQLRawBlob(Text, Len);
}

bool Base64MagicToBinaryInPlace(RawUTF8& Value) {
  if (Value.size() < 3 || std::string_view(Value).substr(0, 3) != JSON_BASE64_MAGIC) return false;
  RawByteString bin;
  if (!Base64ToBin(std::string_view(Value).substr(3), bin)) return false;
  Value = std::move(bin);
  return true;
}

namespace {
bool PropsIsDigit(char c) { return c >= '0' && c <= '9'; }
bool PropsIsBlank(char c) { return c >= 1 && c <= 32; }

// P at a digit: reads the digits, a fraction ("." and digits) and an exponent ("e", an optional
// sign and digits; an "e" without digits is left unread). False for a "." without a digit after it.
// IsFloat tells that a fraction or an exponent was read.
bool ScanNumber(const char*& P, bool& IsFloat) {
  IsFloat = false;
  while (PropsIsDigit(*P)) ++P;
  if (*P == '.') {
    if (!PropsIsDigit(P[1])) return false;
    IsFloat = true;
    ++P;
    while (PropsIsDigit(*P)) ++P;
  }
  if (*P == 'e' || *P == 'E') {
    const char* e = P + 1;
    if (*e == '+' || *e == '-') ++e;
    if (PropsIsDigit(*e)) {
      while (PropsIsDigit(*e)) ++e;
      P = e;
      IsFloat = true;
    }
  }
  return true;
}
}  // namespace

TSQLFieldType SQLFieldTypeOfText(const char* Value) {
  if (!Value) return sftUnknown;
  const char* P = Value;
  while (PropsIsBlank(*P)) ++P;
  if (StartsWithUpper(P, "NULL") && P[4] == 0) return sftUnknown;
  const char* start = P;
  if ((*P >= '1' && *P <= '9') || (*P == '0' && !PropsIsDigit(P[1])) || (*P == '-' && PropsIsDigit(P[1]))) {
    if (*P == '-') ++P;
    const char* digits = P;
    while (PropsIsDigit(*digits)) ++digits;
    if (*digits != '.' && digits - start > 18) return sftUTF8Text;  // beyond a 64-bit integer
    bool isFloat;
    if (!ScanNumber(P, isFloat)) return sftUTF8Text;
    while (PropsIsBlank(*P)) ++P;
    if (*P == 0) return isFloat ? sftFloat : sftInteger;
    return Iso8601ToTimeLog(start, 0) != 0 ? sftDateTime : sftUTF8Text;
  }
  if (std::strncmp(P, "\xEF\xBF\xB0", 3) == 0) return sftBlob;
  if ((*P == 'X' || *P == 'x') && P[1] == '\'') {
    size_t len = std::strlen(P);
    if (len >= 3 && P[len - 1] == '\'' && (len - 3) % 2 == 0 && HexToBin(P + 2, nullptr, (len - 3) / 2))
      return sftBlob;
  }
  if (std::strncmp(P, "\xEF\xBF\xB1", 3) == 0) return sftDateTime;
  return sftUTF8Text;
}

const char* ReadInlinedParameter(const char* P, TSQLFieldType& ParamType, RawUTF8& ParamValue) {
  ParamType = sftUnknown;
  ParamValue.clear();
  if (!P) return nullptr;
  auto fail = [&]() -> const char* {
    ParamType = sftUnknown;
    ParamValue.clear();
    return nullptr;
  };
  while (PropsIsBlank(*P)) ++P;
  if (*P == '\'' || *P == '"') {
    const char quote = *P++;
    for (;;) {
      if (*P == 0) return fail();
      if (*P == quote) {
        if (P[1] != quote) break;
        ++P;
      }
      ParamValue += *P++;
    }
    ++P;
    ParamType = sftUTF8Text;
    // Only a single-quoted value carries the binary and date markers; a double-quoted one is the
    // text of a text column, whatever its first bytes.
    if (quote == '\'' && ParamValue.size() >= 4 && Base64MagicToBinaryInPlace(ParamValue)) {
      ParamType = sftBlob;
    } else if (quote == '\'' && ParamValue.size() > 3 && std::string_view(ParamValue).substr(0, 3) == "\xEF\xBF\xB1" &&
               Iso8601ToTimeLog(ParamValue.c_str() + 3, ParamValue.size() - 3) != 0) {
      ParamValue.erase(0, 3);
      ParamType = sftDateTime;
    }
  } else if (*P == '+' || *P == '-' || PropsIsDigit(*P)) {
    const char* start = P;
    if (*P == '+' || *P == '-') ++P;
    bool isFloat;
    if (!PropsIsDigit(*P) || !ScanNumber(P, isFloat)) return fail();
    ParamType = isFloat ? sftFloat : sftInteger;
    ParamValue.assign(start, P);
  } else if (StartsWithUpper(P, "NULL")) {
    P += 4;
    ParamType = sftBlob;  // an empty value
  } else {
    return fail();
  }
  while (PropsIsBlank(*P)) ++P;
  if (P[0] != ')' || P[1] != ':') return fail();
  return P + 2;
}

RawUTF8 VariantToUTF8(const plat::TVariant& V) {
  switch (V.VType) {
    case plat::varSmallint: case plat::varInteger: case plat::varShortInt: case plat::varByte:
    case plat::varWord: case plat::varLongWord: case plat::varInt64: case plat::varUInt64:
      return Int64ToUTF8(V.i);
    case plat::varBoolean:
      return V.i ? "1" : "0";
    case plat::varSingle: case plat::varDouble:
      return ExtendedToUTF8(V.d, 15);
    case plat::varCurrency:
      return Curr64ToUTF8(V.i);
    case plat::varDate:
      return DateTimeToIso8601(TDateTime(V.d), 'T');
    case plat::varString: case plat::varUString: case plat::varOleStr:
      return UnicodeBufferToUTF8(V.s);
    default:
      return RawUTF8();
  }
}

}  // namespace kor
