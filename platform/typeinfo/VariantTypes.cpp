/*
 * Maps variant type codes to the objects that implement them and sends clear, copy and property
 * calls through that map. Constructing a type claims the next code and publishes the object in a
 * slot; the variant functions then find it by the value's VType, and values of built-in types fall
 * back to plain assignment. The slots hold plain pointers and own nothing, so a type object has to
 * outlive the use of its values. Text conversion does not consult the map.
 */
#include "platform/typeinfo/VariantTypes.h"

#include <array>
#include <atomic>
#include <mutex>

#include "platform/CodePage.h"
#include "platform/Format.h"

namespace plat {

namespace {

// Both ends count: 0x0FFF - 0x010F + 1 = 3825 slots.
constexpr size_t kSlotCount = varLastCustom - varFirstCustom + 1;

struct TRegistry {
  std::mutex lock;                   // taken to register and unregister
  uint16_t next = varFirstCustom;    // codes are never handed out twice
  std::array<std::atomic<const TCustomVariantType*>, kSlotCount> slots{};
};

TRegistry& Registry() {
  // Never freed: variants may be cleared by destructors of other statics.
  static TRegistry* r = new TRegistry;
  return *r;
}

const TInvokeableVariantType* Invokeable(const TVariant& V) {
  // The cast of a null pointer gives null, so built-in codes, unknown codes and types without
  // properties end in the same error.
  const auto* t = dynamic_cast<const TInvokeableVariantType*>(FindCustomVariantType(V.VType));
  if (!t) throw EVariantError("Invalid variant operation");
  return t;
}

std::u16string Widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

}  // namespace

TCustomVariantType::TCustomVariantType() {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> l(r.lock);
  // next stops at varLastCustom + 1 (0x1000), which still fits in uint16_t, so a full registry
  // keeps refusing.
  if (r.next > varLastCustom) throw EVariantError("Too many custom variant types have been registered");
  fVarType = r.next++;
  // Release pairs with the acquire load in FindCustomVariantType: a thread that reads the pointer
  // also sees fVarType set, without taking the lock.
  r.slots[fVarType - varFirstCustom].store(this, std::memory_order_release);
}

TCustomVariantType::~TCustomVariantType() {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> l(r.lock);
  r.slots[fVarType - varFirstCustom].store(nullptr, std::memory_order_release);
}

void TCustomVariantType::Clear(TVariant& V) const { V = TVariant(); }

void TCustomVariantType::Copy(TVariant& Dest, const TVariant& Source, bool /*Indirect*/) const {
  Dest = Source;
}

bool TInvokeableVariantType::GetProperty(TVariant&, const TVariant&, const std::u16string&) const { return false; }

bool TInvokeableVariantType::SetProperty(const TVariant&, const std::u16string&, const TVariant&) const {
  return false;
}

const TCustomVariantType* FindCustomVariantType(uint16_t VType) {
  // The range test has to come before the subtraction, or a code such as varInteger would index
  // outside the slots.
  if (VType < varFirstCustom || VType > varLastCustom) return nullptr;
  return Registry().slots[VType - varFirstCustom].load(std::memory_order_acquire);
}

void VarClear(TVariant& V) {
  if (const TCustomVariantType* t = FindCustomVariantType(V.VType))
    t->Clear(V);
  else
    V = TVariant();
}

void VarCopy(TVariant& Dest, const TVariant& Source, bool Indirect) {
  if (&Dest == &Source) return;
  if (const TCustomVariantType* t = FindCustomVariantType(Source.VType))
    t->Copy(Dest, Source, Indirect);
  else
    Dest = Source;
}

TVariant VarGetProperty(const TVariant& V, std::u16string_view Name) {
  TVariant result;
  const std::u16string name(Name);
  if (!Invokeable(V)->GetProperty(result, V, name))
    throw EVariantError("Property " + Utf16ToUtf8(Name) + " not supported");
  return result;
}

void VarSetProperty(const TVariant& V, std::u16string_view Name, const TVariant& Value) {
  const std::u16string name(Name);
  if (!Invokeable(V)->SetProperty(V, name, Value))
    throw EVariantError("Property " + Utf16ToUtf8(Name) + " not supported");
}

std::u16string VarToStr(const TVariant& V) {
  switch (V.VType) {
    case varEmpty:
    case varNull:
      return {};
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      return Widen(IntToStr(V.i));
    case varUInt64:
      // i carries the bits of the unsigned value, so -1 prints as 18446744073709551615.
      return Widen(std::to_string(static_cast<uint64_t>(V.i)));
    case varSingle:
    case varDouble:
      return Widen(FloatToStr(V.d));
    case varCurrency:
      // Currency is held in ten-thousandths: 12345 gives 1.2345.
      return Widen(FloatToStr(static_cast<double>(V.i) / 10000.0));
    case varDate:
      return Widen(DateTimeToStr(TDateTime(V.d)));
    case varBoolean:
      return V.i ? u"True" : u"False";
    case varOleStr:
    case varString:
    case varUString:
      return V.s;
    default:
      throw EVariantError("Invalid variant type conversion");
  }
}

}  // namespace plat
