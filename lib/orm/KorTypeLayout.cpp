/*
 * Computes, for a runtime type descriptor, the little-endian layout in which its values are
 * stored, and saves, loads, compares and clears values through that layout. LayoutOf builds a
 * layout on first request and caches it; Build calls it again for element and field types. Plain
 * values become fixed-size bytes at the layout's own 32-bit offsets, while texts and dynamic
 * arrays become length-prefixed images spliced in place of their 4-byte slots. The length, write
 * and read functions walk the same structure and have to agree byte for byte: the writers check no
 * room, so the destination is sized with the matching length function first.
 */
#include "lib/orm/KorTypeLayout.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "lib/orm/KorParse.h"
#include "lib/orm/KorRuntime.h"

// Ordinals are stored byte by byte below, but floats, 64-bit integers, GUID parts, UTF-16 units
// and hashes are copied with memcpy, so a big-endian machine would store them reversed.
static_assert(std::endian::native == std::endian::little, "the stored layouts are little-endian");

namespace kor {

// ---- descriptors of the byte-string types -------------------------------------------------------

namespace {
// The kind tkLString leads Build to lcAnsiText, after which AnsiOf reads the value as a
// std::string. S therefore has to have a std::string at its own address.
template <class S>
const plat::TTypeInfo* ByteStringType(plat::typeinfo_detail::TTypeSlot& slot, const char* name, int codePage) {
  return plat::typeinfo_detail::BuildOnce(slot, [&](plat::TTypeInfo& t) {
    t.Kind = plat::tkLString;
    t.Name = name;
    plat::typeinfo_detail::FillLifecycle<S>(t);
    t.CodePage = codePage;
  });
}
}  // namespace

// The pointer argument only selects the overload. The descriptor's address is the key of the
// layout cache, so a type has to return the same descriptor on every call; the static slot
// provides for that.
const plat::TTypeInfo* QmTypeInfo(RawByteString*) {
  static plat::typeinfo_detail::TTypeSlot slot;
  return ByteStringType<RawByteString>(slot, "RawByteString", 65535);
}
const plat::TTypeInfo* QmTypeInfo(WinAnsiString*) {
  static plat::typeinfo_detail::TTypeSlot slot;
  return ByteStringType<WinAnsiString>(slot, "WinAnsiString", 1252);
}
// As a tkLString its value is handled in bytes: the image prefix is size() as it stands, without
// the doubling and the even-length check that tkWString texts get.
const plat::TTypeInfo* QmTypeInfo(RawUnicode*) {
  static plat::typeinfo_detail::TTypeSlot slot;
  return ByteStringType<RawUnicode>(slot, "RawUnicode", 1200);
}

namespace {
// The width comes from D's Value member: 8 bytes give tkInt64, otherwise tkInteger, which with
// otSLong takes 4 bytes in Build. 64-bit values are copied straight from the address of D, so
// Value has to be at its start.
template <class D>
const plat::TTypeInfo* DistinctIntType(plat::typeinfo_detail::TTypeSlot& slot, const char* name) {
  return plat::typeinfo_detail::BuildOnce(slot, [&](plat::TTypeInfo& t) {
    using T = decltype(D::Value);
    t.Kind = sizeof(T) == 8 ? plat::tkInt64 : plat::tkInteger;
    t.Name = name;
    plat::typeinfo_detail::FillLifecycle<D>(t);
    t.OrdType = plat::otSLong;
    t.MinValue = std::numeric_limits<T>::min();
    t.MaxValue = std::numeric_limits<T>::max();
  });
}
}  // namespace

const plat::TTypeInfo* QmTypeInfo(TTimeLog*) {
  static plat::typeinfo_detail::TTypeSlot slot;
  return DistinctIntType<TTimeLog>(slot, "TTimeLog");
}
const plat::TTypeInfo* QmTypeInfo(TModTime*) {
  static plat::typeinfo_detail::TTypeSlot slot;
  return DistinctIntType<TModTime>(slot, "TModTime");
}
const plat::TTypeInfo* QmTypeInfo(TCreateTime*) {
  static plat::typeinfo_detail::TTypeSlot slot;
  return DistinctIntType<TCreateTime>(slot, "TCreateTime");
}
const plat::TTypeInfo* QmTypeInfo(TRecordReference*) {
  static plat::typeinfo_detail::TTypeSlot slot;
  return DistinctIntType<TRecordReference>(slot, "TRecordReference");
}

// ---- building layouts --------------------------------------------------------------------------------

namespace {

using plat::TTypeInfo;

// Recursive because Build, running under this lock, calls LayoutOf for element and field types on
// the same thread.
std::recursive_mutex& LayoutLock() {
  static std::recursive_mutex m;
  return m;
}
// The map is never freed, so layouts stay valid even while static objects are being destroyed.
// Layouts point at each other through Elem and Layout; holding them by unique_ptr keeps their
// addresses when the map rehashes.
std::unordered_map<const TTypeInfo*, std::unique_ptr<TKorLayout>>& Layouts() {
  static auto* map = new std::unordered_map<const TTypeInfo*, std::unique_ptr<TKorLayout>>;
  return *map;
}

// Rounds v up to a multiple of a, which must not be 0: AlignUp(5, 4) is 8 / 4 * 4 = 8, and
// AlignUp(8, 4) stays 8.
uint32_t AlignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

void SetScalar(TKorLayout& L, TLayoutClass c, uint32_t size, uint32_t align) {
  L.Class = c;
  L.Size32 = size;
  L.Align32 = align;
}

void Build(TKorLayout& L) {
  const TTypeInfo* t = L.Info;
  switch (t->Kind) {
    case plat::tkInteger:
    case plat::tkChar:
    case plat::tkWChar:
    case plat::tkEnumeration:
    case plat::tkSet: {
      // Relies on the order of the enumeration: byte kinds first, then word kinds, then the 4-byte
      // ones. The result is also the alignment.
      uint32_t size = t->OrdType <= plat::otUByte ? 1 : t->OrdType <= plat::otUWord ? 2 : 4;
      SetScalar(L, TLayoutClass::lcOrdinal, size, size);
      break;
    }
    case plat::tkInt64: SetScalar(L, TLayoutClass::lcInt64, 8, 8); break;
    case plat::tkFloat:
      switch (t->FloatType) {
        case plat::ftSingle: SetScalar(L, TLayoutClass::lcSingle, 4, 4); break;
        case plat::ftDouble: SetScalar(L, TLayoutClass::lcDouble, 8, 8); break;
        // Only 10 bytes are stored although the alignment is 8, so a following byte field lands at
        // offset 10 and the record is then padded to 16.
        case plat::ftExtended: SetScalar(L, TLayoutClass::lcExtended, 10, 8); break;
        case plat::ftComp: SetScalar(L, TLayoutClass::lcComp, 8, 8); break;
        case plat::ftCurr: SetScalar(L, TLayoutClass::lcCurrency, 8, 8); break;
      }
      break;
    case plat::tkLString:
      // The 4 bytes are the slot that the text has in the stored record layout, whatever the size
      // of the C++ string. Managed tells the image functions to replace that slot by the text
      // itself.
      SetScalar(L, TLayoutClass::lcAnsiText, 4, 4);
      L.Managed = true;
      break;
    case plat::tkWString:
    case plat::tkUString:
      SetScalar(L, TLayoutClass::lcWideText, 4, 4);
      L.Managed = true;
      break;
    case plat::tkClass:
    case plat::tkClassRef:
    case plat::tkPointer:
    case plat::tkProcedure: SetScalar(L, TLayoutClass::lcReference, 4, 4); break;
    case plat::tkMethod: SetScalar(L, TLayoutClass::lcReference, 8, 4); break;
    case plat::tkDynArray:
      SetScalar(L, TLayoutClass::lcDynArray, 4, 4);
      L.Managed = true;
      L.Elem = t->DynArray ? LayoutOf(t->DynArray->ElType) : nullptr;
      // Only the presence of the element layout is tested. The element may be a record that is
      // still being built, whose own Imageable is not settled yet; the array image functions look
      // at the element later.
      L.Imageable = L.Elem != nullptr;
      break;
    case plat::tkArray: {
      const TKorLayout* e = t->Array ? LayoutOf(t->Array->ElType) : nullptr;
      if (!e || !t->Array->ElCount) {
        L.Imageable = false;
        break;
      }
      L.Class = TLayoutClass::lcStaticArray;
      L.Elem = e;
      L.ElCount = static_cast<uint32_t>(t->Array->ElCount);
      // Elements follow each other without padding: three 10-byte extended values take 30 bytes.
      L.Size32 = e->Size32 * L.ElCount;
      L.Align32 = e->Align32;
      L.Managed = e->Managed;
      // A fixed array of texts or arrays has no place in the image.
      L.Imageable = e->Imageable && !e->Managed;
      break;
    }
    case plat::tkRecord: {
      // Tested before the field list, because a TGUID also has the record kind but is stored as
      // one 16-byte scalar. Its class is then lcGUID, so the Record functions at the end refuse it
      // as a top-level value.
      if (t == plat::TypeInfoOf<plat::TGUID>()) {
        SetScalar(L, TLayoutClass::lcGUID, 16, 4);
        break;
      }
      if (!t->Record || t->Record->Fields.empty()) {
        L.Imageable = false;
        break;
      }
      L.Class = TLayoutClass::lcRecord;
      uint32_t offset = 0, align = 1;
      bool imageable = true, managed = false;
      for (const plat::TPropInfo& p : t->Record->Fields) {
        const TKorLayout* fl = LayoutOf(p.PropType);
        // One unusable field makes the whole record non-imageable, yet the loop goes on, so that
        // the remaining fields are still listed and ClearManaged can reach them.
        if (!fl || fl->Size32 == 0) {
          imageable = false;
          continue;
        }
        TKorField f;
        f.Prop = &p;
        f.Layout = fl;
        // Offsets follow the stored sizes, not the C++ ones. For a byte, a 32-bit integer and a
        // byte they are 0, 4 and 8; the end at 9 is then rounded up to the alignment 4, giving
        // Size32 = 12.
        f.Offset32 = AlignUp(offset, fl->Align32);
        offset = f.Offset32 + fl->Size32;
        align = std::max(align, fl->Align32);
        imageable = imageable && fl->Imageable;
        managed = managed || fl->Managed;
        L.Fields.push_back(f);
      }
      L.Size32 = AlignUp(offset, align);
      L.Align32 = align;
      L.Managed = managed;
      L.Imageable = imageable && L.Size32 > 0;
      // The address of an element of Fields is kept, so this runs only after the last push_back,
      // which could have moved the elements.
      for (const TKorField& f : L.Fields)
        if (f.Layout->Managed) {
          L.FirstManaged = &f;
          break;
        }
      break;
    }
    case plat::tkVariant:
      SetScalar(L, TLayoutClass::lcUnsupported, 16, 8);
      // Managed without being imageable: ClearManaged still resets such a value, while saving a
      // record that holds one fails as a whole.
      L.Managed = true;
      L.Imageable = false;
      break;
    case plat::tkInterface:
      SetScalar(L, TLayoutClass::lcUnsupported, 4, 4);
      L.Managed = true;
      L.Imageable = false;
      break;
    default: L.Imageable = false; break;
  }
}

}  // namespace

const TKorLayout* LayoutOf(const plat::TTypeInfo* Info) {
  if (!Info) return nullptr;
  // Held until Build returns, so another thread waits instead of receiving a half-filled layout.
  // Once returned, a layout is not changed here any more and is read without the lock.
  std::lock_guard<std::recursive_mutex> lock(LayoutLock());
  auto& map = Layouts();
  auto it = map.find(Info);
  if (it != map.end()) return it->second.get();
  // Published before it is filled, so that a record holding an array of itself finds it.
  auto* L = new TKorLayout;
  L->Info = Info;
  map.emplace(Info, std::unique_ptr<TKorLayout>(L));
  Build(*L);
  return L;
}

// ---- plain values --------------------------------------------------------------------------------

namespace {

// Calls Fn with the address of the field's value in Rec (a copy for properties read through
// accessors).
template <class Fn>
auto WithFieldValue(const TKorField& f, const void* rec, Fn&& fn) {
  // A real field is passed in place, so Fn sees the record's own storage; otherwise the address is
  // that of a temporary that dies on return, and Fn must not keep it.
  if (f.Prop->IsField()) return fn(static_cast<const void*>(f.Prop->GetFieldAddr(rec)));
  plat::TTypedValue tmp(f.Prop->PropType);
  f.Prop->GetValue(rec, tmp.Data());
  return fn(static_cast<const void*>(tmp.Data()));
}

// Calls Fn with writable storage of the field and stores it back through the setter when the field
// is read through accessors. Fn returns true when the value was filled.
template <class Fn>
bool SetFieldValue(const TKorField& f, void* rec, Fn&& fn) {
  if (f.Prop->IsField()) return fn(f.Prop->GetFieldAddr(rec));
  plat::TTypedValue tmp(f.Prop->PropType);
  // The current value is loaded first, because a reader may leave it untouched, as ReadPlainValue
  // does for classes it does not handle; the setter then gets the old value back.
  f.Prop->GetValue(rec, tmp.Data());
  // A failed fill never reaches the setter. A field accessed in place has no such protection and
  // may be left partly changed.
  if (!fn(tmp.Data())) return false;
  f.Prop->SetValue(rec, tmp.Data());
  return true;
}

// These four casts check nothing: the caller must have seen lcAnsiText or lcWideText in the layout
// first.
const std::string& AnsiOf(const void* v) { return *static_cast<const std::string*>(v); }
std::string& AnsiOf(void* v) { return *static_cast<std::string*>(v); }
const std::u16string& WideOf(const void* v) { return *static_cast<const std::u16string*>(v); }
std::u16string& WideOf(void* v) { return *static_cast<std::u16string*>(v); }

void WriteRecordPlain(const TKorLayout* L, const void* rec, uint8_t* dest) {
  // Clears the padding between and after the fields, so that equal records give equal bytes. The
  // hash of an array image and the memcmp in ValuesEqual depend on it.
  std::memset(dest, 0, L->Size32);
  for (const TKorField& f : L->Fields)
    WithFieldValue(f, rec, [&](const void* v) {
      WritePlainValue(f.Layout, v, dest + f.Offset32);
      return 0;
    });
}

void ReadRecordPlain(const TKorLayout* L, void* rec, const uint8_t* src) {
  for (const TKorField& f : L->Fields)
    SetFieldValue(f, rec, [&](void* v) {
      ReadPlainValue(f.Layout, v, src + f.Offset32);
      return true;
    });
}

}  // namespace

void WritePlainValue(const TKorLayout* L, const void* Value, uint8_t* Dest) {
  switch (L->Class) {
    case TLayoutClass::lcOrdinal: {
      // Keeps the low Size32 bytes, lowest first: -2 in a 2-byte ordinal is stored as FE FF.
      uint64_t v = static_cast<uint64_t>(plat::ReadOrdinal(L->Info, Value));
      for (uint32_t i = 0; i < L->Size32; ++i) Dest[i] = static_cast<uint8_t>(v >> (8 * i));
      break;
    }
    case TLayoutClass::lcInt64:
    case TLayoutClass::lcDouble:
    case TLayoutClass::lcComp:
    case TLayoutClass::lcCurrency: std::memcpy(Dest, Value, 8); break;
    case TLayoutClass::lcSingle: std::memcpy(Dest, Value, 4); break;
    case TLayoutClass::lcExtended: {
      // The 80-bit x87 value occupies the first 10 bytes of a long double.
      static_assert(sizeof(long double) >= 10);
      std::memcpy(Dest, Value, 10);
      break;
    }
    case TLayoutClass::lcGUID: {
      const auto& g = *static_cast<const plat::TGUID*>(Value);
      std::memcpy(Dest, &g.D1, 4);
      std::memcpy(Dest + 4, &g.D2, 2);
      std::memcpy(Dest + 6, &g.D3, 2);
      std::memcpy(Dest + 8, g.D4, 8);
      break;
    }
    case TLayoutClass::lcRecord: WriteRecordPlain(L, Value, Dest); break;
    case TLayoutClass::lcStaticArray: {
      const auto* base = static_cast<const uint8_t*>(Value);
      // The two sides advance by different steps: the C++ element size in memory and Size32 in the
      // image. For a long double the first may be 16 while the second is 10.
      for (uint32_t i = 0; i < L->ElCount; ++i)
        WritePlainValue(L->Elem, base + i * L->Elem->Info->Size, Dest + i * L->Elem->Size32);
      break;
    }
    // References end up here and are stored as zeros, keeping their place in the layout without
    // exposing an address.
    default: std::memset(Dest, 0, L->Size32); break;
  }
}

void ReadPlainValue(const TKorLayout* L, void* Value, const uint8_t* Source) {
  switch (L->Class) {
    case TLayoutClass::lcOrdinal: {
      uint64_t v = 0;
      // The bytes are joined without sign extension: FE FF arrives at WriteOrdinal as 65534, which
      // then has to narrow it to the type's width.
      for (uint32_t i = 0; i < L->Size32; ++i) v |= static_cast<uint64_t>(Source[i]) << (8 * i);
      plat::WriteOrdinal(L->Info, Value, static_cast<int64_t>(v));
      break;
    }
    case TLayoutClass::lcInt64:
    case TLayoutClass::lcDouble:
    case TLayoutClass::lcComp:
    case TLayoutClass::lcCurrency: std::memcpy(Value, Source, 8); break;
    case TLayoutClass::lcSingle: std::memcpy(Value, Source, 4); break;
    case TLayoutClass::lcExtended: {
      // Starts from zero so that the bytes of the long double beyond the 10 stored ones do not
      // hold leftovers.
      long double x = 0;
      std::memcpy(&x, Source, 10);
      *static_cast<long double*>(Value) = x;
      break;
    }
    case TLayoutClass::lcGUID: {
      auto& g = *static_cast<plat::TGUID*>(Value);
      std::memcpy(&g.D1, Source, 4);
      std::memcpy(&g.D2, Source + 4, 2);
      std::memcpy(&g.D3, Source + 6, 2);
      std::memcpy(g.D4, Source + 8, 8);
      break;
    }
    case TLayoutClass::lcReference:
      // Addresses do not survive the process that wrote them.
      L->Info->Destroy(Value);
      L->Info->Construct(Value);
      break;
    case TLayoutClass::lcRecord: ReadRecordPlain(L, Value, Source); break;
    case TLayoutClass::lcStaticArray: {
      auto* base = static_cast<uint8_t*>(Value);
      for (uint32_t i = 0; i < L->ElCount; ++i)
        ReadPlainValue(L->Elem, base + i * L->Elem->Info->Size, Source + i * L->Elem->Size32);
      break;
    }
    default: break;
  }
}

// ---- images ----------------------------------------------------------------------------------------

namespace {

// Zero can serve as the failure mark because even an empty text takes its length prefix and an
// empty array its header.
constexpr size_t kNoImage = 0;

// The prefix counts bytes, not characters: three UTF-16 units are 6 bytes and, with a one-byte
// prefix, 7 in all. Longer texts than a 32-bit prefix can express have no image.
size_t TextImageLength(size_t bytes) {
  if (bytes > UINT32_MAX) return kNoImage;
  return VarUInt32Length(static_cast<uint32_t>(bytes)) + bytes;
}

// The least number of image bytes one value of the layout can take (0 for values stored without
// data); bounds the counts that an image may announce.
size_t MinImageLength(const TKorLayout* L) {
  switch (L->Class) {
    case TLayoutClass::lcAnsiText:
    case TLayoutClass::lcWideText: return 1;
    // An empty array still has one byte each for element size, kind and count; the hash is present
    // only when there are elements.
    case TLayoutClass::lcDynArray: return 3;
    case TLayoutClass::lcRecord: {
      if (!L->Managed) return L->Size32;
      // Starts from the fixed size and exchanges each managed slot for its minimum: a 32-bit
      // integer and a text have Size32 = 8, so the least is 8 - 4 + 1 = 5 bytes.
      size_t n = L->Size32;
      for (const TKorField& f : L->Fields)
        if (f.Layout->Managed) n = n - f.Layout->Size32 + MinImageLength(f.Layout);
      return n;
    }
    default: return L->Managed ? 0 : L->Size32;
  }
}

struct ArrayView {
  const plat::TDynArrayInfo* info;
  size_t elemSize;
  size_t Length(const void* a) const { return info->Length(a); }
  // An empty array has no element 0 to take the address of, hence null; the array functions do not
  // touch the pointer when the count is 0.
  void* Base(void* a) const { return info->Length(a) ? info->Item(a, 0) : nullptr; }
  const void* Base(const void* a) const { return info->Length(a) ? info->ItemAt(a, 0) : nullptr; }
};

ArrayView ViewOf(const TKorLayout* L) { return ArrayView{L->Info->DynArray, L->Elem->Info->Size}; }

}  // namespace

size_t ValueImageLength(const TKorLayout* L, const void* Value) {
  if (!L || !L->Imageable) return kNoImage;
  switch (L->Class) {
    case TLayoutClass::lcAnsiText: return TextImageLength(AnsiOf(Value).size());
    case TLayoutClass::lcWideText: return TextImageLength(WideOf(Value).size() * 2);
    case TLayoutClass::lcDynArray: {
      ArrayView v = ViewOf(L);
      return ArrayImageLength(L->Elem, v.Base(Value), v.Length(Value));
    }
    case TLayoutClass::lcRecord: {
      if (!L->Managed) return L->Size32;
      // Padding stays part of the image; only the slots of managed fields are exchanged. A 32-bit
      // integer followed by the text "abcde" gives 8 - 4 + 6 = 10 bytes. ValueImageWrite must
      // produce exactly this number.
      size_t n = L->Size32;
      for (const TKorField& f : L->Fields) {
        if (!f.Layout->Managed) continue;
        size_t fn = WithFieldValue(f, Value, [&](const void* v) { return ValueImageLength(f.Layout, v); });
        if (fn == kNoImage) return kNoImage;
        n = n - f.Layout->Size32 + fn;
      }
      return n;
    }
    default: return L->Managed ? kNoImage : L->Size32;
  }
}

uint8_t* ValueImageWrite(const TKorLayout* L, const void* Value, uint8_t* Dest) {
  if (!L || !L->Imageable) return nullptr;
  switch (L->Class) {
    case TLayoutClass::lcAnsiText: {
      const std::string& s = AnsiOf(Value);
      // Refuses the same texts as TextImageLength, so a value without a length is not written
      // either.
      if (s.size() > UINT32_MAX) return nullptr;
      Dest = ToVarUInt32(static_cast<uint32_t>(s.size()), Dest);
      std::memcpy(Dest, s.data(), s.size());
      return Dest + s.size();
    }
    case TLayoutClass::lcWideText: {
      const std::u16string& s = WideOf(Value);
      size_t bytes = s.size() * 2;
      if (bytes > UINT32_MAX) return nullptr;
      Dest = ToVarUInt32(static_cast<uint32_t>(bytes), Dest);
      std::memcpy(Dest, s.data(), bytes);
      return Dest + bytes;
    }
    case TLayoutClass::lcDynArray: {
      ArrayView v = ViewOf(L);
      return ArrayImageWrite(L->Elem, v.Base(Value), v.Length(Value), Dest);
    }
    case TLayoutClass::lcRecord: {
      if (!L->Managed) {
        WriteRecordPlain(L, Value, Dest);
        return Dest + L->Size32;
      }
      // pos follows the fixed 32-bit layout while Dest follows the real output; they drift apart
      // as soon as a text is longer or shorter than its slot. Padding is derived from pos: a byte
      // followed by a text at offset 4 gets three zero bytes.
      uint32_t pos = 0;
      for (const TKorField& f : L->Fields) {
        if (f.Offset32 > pos) {
          std::memset(Dest, 0, f.Offset32 - pos);
          Dest += f.Offset32 - pos;
        }
        Dest = WithFieldValue(f, Value, [&](const void* v) -> uint8_t* {
          if (f.Layout->Managed) return ValueImageWrite(f.Layout, v, Dest);
          WritePlainValue(f.Layout, v, Dest);
          return Dest + f.Layout->Size32;
        });
        if (!Dest) return nullptr;
        // Advances by the slot size even for managed fields, whatever number of bytes their image
        // took, since the next field's offset was computed that way.
        pos = f.Offset32 + f.Layout->Size32;
      }
      if (L->Size32 > pos) {
        std::memset(Dest, 0, L->Size32 - pos);
        Dest += L->Size32 - pos;
      }
      return Dest;
    }
    default:
      if (L->Managed) return nullptr;
      WritePlainValue(L, Value, Dest);
      return Dest + L->Size32;
  }
}

namespace {

const uint8_t* ReadAnsiText(std::string& s, const uint8_t* P, const uint8_t* PEnd) {
  uint32_t len;
  // The length is compared with the bytes left rather than added to P, which could form a pointer
  // past the end. The check also comes before the string allocates anything.
  if (!ReadVarUInt32(P, PEnd, len) || len > static_cast<size_t>(PEnd - P)) return nullptr;
  s.assign(reinterpret_cast<const char*>(P), len);
  return P + len;
}

const uint8_t* ReadWideText(std::u16string& s, const uint8_t* P, const uint8_t* PEnd) {
  uint32_t len;
  // An odd byte count cannot be whole UTF-16 units; accepting it would make the memcpy below copy
  // one byte more than resize provided.
  if (!ReadVarUInt32(P, PEnd, len) || len > static_cast<size_t>(PEnd - P) || (len & 1)) return nullptr;
  s.resize(len / 2);
  std::memcpy(s.data(), P, len);
  return P + len;
}

}  // namespace

// Reads an array image header; false when the element size or kind differs from ElemLayout, or
// the announced count cannot fit in the bytes left or in the largest array.
bool ReadArrayImageHeader(const TKorLayout* E, const uint8_t*& P, const uint8_t* PEnd, uint32_t& Count,
                          uint32_t& Hash) {
  uint32_t size;
  // Works on a copy, so that P moves only when the whole header is accepted.
  const uint8_t* p = P;
  if (!ReadVarUInt32(p, PEnd, size) || size != E->Size32 || p >= PEnd) return false;
  if (*p++ != E->ImageKind()) return false;
  if (!ReadVarUInt32(p, PEnd, Count)) return false;
  Hash = 0;
  if (Count) {
    if (PEnd - p < 4) return false;
    std::memcpy(&Hash, p, 4);
    p += 4;
    // Computed in 64 bits, since element size times count can exceed 32 bits. The limit applies to
    // the C++ elements about to be allocated, which can be far larger than their stored form.
    uint64_t cppBytes = static_cast<uint64_t>(E->Info->Size) * Count + 8;
    if (cppBytes > kMaxDynArrayBytes) return false;
    size_t least = MinImageLength(E);
    // Rejects an impossible count before memory is allocated for it: with 20 bytes left and
    // records of at least 5 bytes, at most 4 can follow. Dividing avoids an overflowing product,
    // and a least size of 0 has to be skipped. The bytes left may include data after this array,
    // so the elements are still checked one by one.
    if (least && Count > static_cast<uint64_t>(PEnd - p) / least) return false;
  }
  P = p;
  return true;
}

// Reads the data of Count elements into consecutive C++ elements; null on bad data or when the
// hash of the bytes read differs.
const uint8_t* ReadArrayImageData(const TKorLayout* E, void* Elements, uint32_t Count, uint32_t Hash,
                                  const uint8_t* P, const uint8_t* PEnd) {
  if (!Count) return P;
  // The hash covers the bytes from here to wherever the last element ends, which for texts and
  // records is known only after reading them. A mismatch is therefore found when Elements is
  // already overwritten, and the caller must discard the contents on null.
  const uint8_t* start = P;
  auto* base = static_cast<uint8_t*>(Elements);
  size_t step = E->Info->Size;
  if (!E->Managed) {
    // The whole block is checked once in 64 bits, so the loop needs no check per element.
    uint64_t bytes = static_cast<uint64_t>(E->Size32) * Count;
    if (bytes > static_cast<uint64_t>(PEnd - P)) return nullptr;
    for (uint32_t i = 0; i < Count; ++i) ReadPlainValue(E, base + i * step, P + size_t(i) * E->Size32);
    P += bytes;
  } else if (E->Class == TLayoutClass::lcAnsiText) {
    for (uint32_t i = 0; i < Count && P; ++i) P = ReadAnsiText(AnsiOf(base + i * step), P, PEnd);
  } else if (E->Class == TLayoutClass::lcWideText) {
    for (uint32_t i = 0; i < Count && P; ++i) P = ReadWideText(WideOf(base + i * step), P, PEnd);
  } else if (E->Class == TLayoutClass::lcRecord) {
    for (uint32_t i = 0; i < Count && P; ++i) P = ValueImageRead(E, base + i * step, P, PEnd);
  }
  // Other managed elements are stored without data.
  if (!P || Hash32(start, static_cast<size_t>(P - start)) != Hash) return nullptr;
  return P;
}

const uint8_t* ValueImageRead(const TKorLayout* L, void* Value, const uint8_t* Source, const uint8_t* SourceMax) {
  // On failure the result is null, but Value may already hold the fields or elements read before
  // the bad one; nothing is rolled back.
  if (!L || !L->Imageable || !Source || Source > SourceMax) return nullptr;
  switch (L->Class) {
    case TLayoutClass::lcAnsiText: return ReadAnsiText(AnsiOf(Value), Source, SourceMax);
    case TLayoutClass::lcWideText: return ReadWideText(WideOf(Value), Source, SourceMax);
    case TLayoutClass::lcDynArray: {
      uint32_t count, hash;
      // The header check bounds count, so it has to precede the SetLength calls that allocate by
      // it.
      if (!ReadArrayImageHeader(L->Elem, Source, SourceMax, count, hash)) return nullptr;
      ArrayView v = ViewOf(L);
      v.info->SetLength(Value, 0);  // the elements are read into fresh storage
      v.info->SetLength(Value, count);
      return ReadArrayImageData(L->Elem, v.Base(Value), count, hash, Source, SourceMax);
    }
    case TLayoutClass::lcRecord: {
      if (!L->Managed) {
        if (static_cast<size_t>(SourceMax - Source) < L->Size32) return nullptr;
        ReadRecordPlain(L, Value, Source);
        return Source + L->Size32;
      }
      uint32_t pos = 0;
      for (const TKorField& f : L->Fields) {
        if (f.Offset32 > pos) {
          // Padding is skipped without looking at its content, but must be present. Comparing with
          // the bytes left keeps Source from ever passing SourceMax.
          if (static_cast<size_t>(SourceMax - Source) < f.Offset32 - pos) return nullptr;
          Source += f.Offset32 - pos;
        }
        const uint8_t* next = nullptr;
        bool ok = SetFieldValue(f, Value, [&](void* v) {
          if (f.Layout->Managed) {
            next = ValueImageRead(f.Layout, v, Source, SourceMax);
          } else if (static_cast<size_t>(SourceMax - Source) >= f.Layout->Size32) {
            ReadPlainValue(f.Layout, v, Source);
            next = Source + f.Layout->Size32;
          }
          // next stays null when a plain field does not fit, so both kinds of failure reach
          // SetFieldValue as false and the setter is not called.
          return next != nullptr;
        });
        if (!ok) return nullptr;
        Source = next;
        pos = f.Offset32 + f.Layout->Size32;
      }
      if (L->Size32 > pos) {
        if (static_cast<size_t>(SourceMax - Source) < L->Size32 - pos) return nullptr;
        Source += L->Size32 - pos;
      }
      return Source;
    }
    default:
      if (L->Managed || static_cast<size_t>(SourceMax - Source) < L->Size32) return nullptr;
      ReadPlainValue(L, Value, Source);
      return Source + L->Size32;
  }
}

size_t ArrayImageLength(const TKorLayout* E, const void* Elements, size_t Count) {
  if (!E || Count > UINT32_MAX) return kNoImage;
  // Element size, kind byte and count, then 4 bytes of hash unless the array is empty. Two 32-bit
  // integers take 1 + 1 + 1 + 4 + 8 = 15 bytes.
  size_t n = VarUInt32Length(E->Size32) + 1 + VarUInt32Length(static_cast<uint32_t>(Count));
  if (!Count) return n;
  n += 4;
  const auto* base = static_cast<const uint8_t*>(Elements);
  size_t step = E->Info->Size;
  if (!E->Managed) {
    if (!E->Imageable) return kNoImage;
    return n + E->Size32 * Count;
  }
  if (E->Class == TLayoutClass::lcAnsiText || E->Class == TLayoutClass::lcWideText ||
      E->Class == TLayoutClass::lcRecord) {
    for (size_t i = 0; i < Count; ++i) {
      size_t e = ValueImageLength(E, base + i * step);
      if (e == kNoImage) return kNoImage;
      n += e;
    }
  }
  return n;
}

uint8_t* ArrayImageWrite(const TKorLayout* E, const void* Elements, size_t Count, uint8_t* Dest) {
  if (!E || Count > UINT32_MAX) return nullptr;
  Dest = ToVarUInt32(E->Size32, Dest);
  *Dest++ = E->ImageKind();
  Dest = ToVarUInt32(static_cast<uint32_t>(Count), Dest);
  if (!Count) return Dest;
  // The hash precedes the data it covers, so its 4 bytes are reserved here and filled in at the
  // end, by memcpy because the position may be unaligned.
  uint8_t* hashAt = Dest;
  Dest += 4;
  uint8_t* start = Dest;
  const auto* base = static_cast<const uint8_t*>(Elements);
  size_t step = E->Info->Size;
  if (!E->Managed) {
    if (!E->Imageable) return nullptr;
    for (size_t i = 0; i < Count; ++i, Dest += E->Size32) WritePlainValue(E, base + i * step, Dest);
  } else if (E->Class == TLayoutClass::lcAnsiText || E->Class == TLayoutClass::lcWideText ||
             E->Class == TLayoutClass::lcRecord) {
    // The test of Dest ends the loop at the first element that cannot be written; going on would
    // write through null.
    for (size_t i = 0; i < Count && Dest; ++i) Dest = ValueImageWrite(E, base + i * step, Dest);
    if (!Dest) return nullptr;
  }
  uint32_t h = Hash32(start, static_cast<size_t>(Dest - start));
  std::memcpy(hashAt, &h, 4);
  return Dest;
}

// ---- equality and clearing ---------------------------------------------------------------------------

bool ValuesEqual(const TKorLayout* L, const void* A, const void* B) {
  if (A == B) return true;
  switch (L->Class) {
    case TLayoutClass::lcAnsiText: return AnsiOf(A) == AnsiOf(B);
    case TLayoutClass::lcWideText: return WideOf(A) == WideOf(B);
    case TLayoutClass::lcRecord:
      if (L->Managed) {
        for (const TKorField& f : L->Fields) {
          // Among managed fields only texts are compared. A record with a dynamic array, or with a
          // nested record that holds a text, equals another instance in no case, only itself by
          // address.
          if (f.Layout->Managed && !f.Layout->IsText()) return false;
          bool same = WithFieldValue(f, A, [&](const void* va) {
            return WithFieldValue(f, B, [&](const void* vb) { return ValuesEqual(f.Layout, va, vb); });
          });
          if (!same) return false;
        }
        return true;
      }
      [[fallthrough]];
    default: {
      if (L->Managed || !L->Size32) return false;
      uint8_t sa[64], sb[64];
      std::unique_ptr<uint8_t[]> ha, hb;
      uint8_t *pa = sa, *pb = sb;
      if (L->Size32 > sizeof sa) {
        ha.reset(new uint8_t[L->Size32]);
        hb.reset(new uint8_t[L->Size32]);
        pa = ha.get();
        pb = hb.get();
      }
      // Both values are compared in their stored form, so padding in the C++ objects has no
      // influence. Floats are thereby compared bit by bit: 0.0 and -0.0 differ, while two NaNs
      // with the same bits are equal.
      WritePlainValue(L, A, pa);
      WritePlainValue(L, B, pb);
      return std::memcmp(pa, pb, L->Size32) == 0;
    }
  }
}

void ClearManaged(const TKorLayout* L, void* Value) {
  // Plain fields keep their values: only texts, arrays and other managed parts are emptied.
  if (!L->Managed) return;
  switch (L->Class) {
    case TLayoutClass::lcAnsiText: AnsiOf(Value).clear(); break;
    case TLayoutClass::lcWideText: WideOf(Value).clear(); break;
    case TLayoutClass::lcDynArray: L->Info->DynArray->SetLength(Value, 0); break;
    case TLayoutClass::lcRecord:
      for (const TKorField& f : L->Fields)
        if (f.Layout->Managed)
          SetFieldValue(f, Value, [&](void* v) {
            ClearManaged(f.Layout, v);
            return true;
          });
      break;
    case TLayoutClass::lcStaticArray: {
      auto* base = static_cast<uint8_t*>(Value);
      // Steps by the C++ element size, since this walks live objects and not an image.
      for (uint32_t i = 0; i < L->ElCount; ++i) ClearManaged(L->Elem, base + i * L->Elem->Info->Size);
      break;
    }
    default:
      L->Info->Destroy(Value);
      L->Info->Construct(Value);
      break;
  }
}

// ---- record binary image -----------------------------------------------------------------------------

size_t RecordSaveBinaryLength(const void* Rec, const plat::TTypeInfo* aTypeInfo) {
  const TKorLayout* L = LayoutOf(aTypeInfo);
  // 0 stands both for a null or non-record argument and for a record that has no image.
  if (!Rec || !L || L->Class != TLayoutClass::lcRecord) return 0;
  return ValueImageLength(L, Rec);
}

uint8_t* RecordSaveBinary(const void* Rec, uint8_t* Dest, const plat::TTypeInfo* aTypeInfo) {
  const TKorLayout* L = LayoutOf(aTypeInfo);
  // Dest must offer at least RecordSaveBinaryLength bytes; the result points just past the last
  // byte written.
  if (!Rec || !Dest || !L || L->Class != TLayoutClass::lcRecord) return nullptr;
  return ValueImageWrite(L, Rec, Dest);
}

bool RecordBinaryEquals(const void* A, const void* B, const plat::TTypeInfo* aTypeInfo) {
  // Comes before any look at the type, so two null pointers are equal even with a null type, while
  // a single null is unequal to everything else.
  if (A == B) return true;
  const TKorLayout* L = LayoutOf(aTypeInfo);
  if (!A || !B || !L || L->Class != TLayoutClass::lcRecord) return false;
  return ValuesEqual(L, A, B);
}

void RecordClear(void* Rec, const plat::TTypeInfo* aTypeInfo) {
  const TKorLayout* L = LayoutOf(aTypeInfo);
  // A null record or a type that is no record is silently ignored.
  if (Rec && L && L->Class == TLayoutClass::lcRecord) ClearManaged(L, Rec);
}

}  // namespace kor
