#pragma once
// Run-time type information: one descriptor (`TTypeInfo`) per type that the program converts,
// stores or shows generically, a class registry by name with inheritance, published properties with
// kind, getter and setter, enumeration and set names. The JSON mapping, the storage framework, the
// serialiser and the localisation runtime all read objects through this layer instead of knowing
// their classes.
//
// Descriptors of the built-in types (integers, floats, strings, TDateTime, currency, GUID, variant,
// std::vector, std::array, TSet, class pointers) come from TypeInfoOf<T>(). Classes, records and
// enumerations of the program describe themselves in their .cpp file with the macros of
// platform/typeinfo/Describe.h; their headers only declare the hook (QM_DECLARE_TYPEINFO of
// TypeInfoFwd.h), so this header stays light and Boost.Describe stays out of widely included headers.
//
// Conventions:
// - A value is addressed by a pointer to its storage plus its descriptor; the descriptor knows how to
//   construct, destroy and assign such storage.
// - Class instances derive from `TObject` and are held by pointer (`TFoo*` is a tkClass value). A
//   property of a class is read and written with the instance as `TObject*`; a field of a record with
//   the address of the record.
// - Descriptors are created once and never freed; compare types by descriptor address, never by name.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/DateTime.h"
#include "platform/typeinfo/TypeInfoFwd.h"

namespace plat {

// The kinds 0 to 18 keep the order that stored type codes rely on; the last three are kinds that
// only the JSON mapping distinguishes.
enum TTypeKind : uint8_t {
  tkUnknown, tkInteger, tkChar, tkEnumeration, tkFloat, tkString, tkSet, tkClass, tkMethod, tkWChar,
  tkLString, tkWString, tkVariant, tkArray, tkRecord, tkInterface, tkInt64, tkDynArray, tkUString,
  tkClassRef, tkPointer, tkProcedure
};
enum TOrdType : uint8_t { otSByte, otUByte, otSWord, otUWord, otSLong, otULong };
enum TFloatType : uint8_t { ftSingle, ftDouble, ftExtended, ftComp, ftCurr };

// ---- value types that have no direct C++ counterpart -------------------------------------------

// Fixed-point money: the value times 10,000 in a signed 64-bit integer (four decimals exactly).
struct TCurrency {
  int64_t scaled = 0;
  friend constexpr bool operator==(TCurrency, TCurrency) = default;
  static constexpr TCurrency FromScaled(int64_t s) { return TCurrency{s}; }
  double ToDouble() const { return static_cast<double>(scaled) / 10000.0; }
};

// A 64-bit integer that is handled as a floating-point type.
struct TComp {
  int64_t value = 0;
  friend constexpr bool operator==(TComp, TComp) = default;
};

struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0, D3 = 0;
  uint8_t D4[8] = {};
  friend bool operator==(const TGUID& a, const TGUID& b) {
    return a.D1 == b.D1 && a.D2 == b.D2 && a.D3 == b.D3 && std::memcmp(a.D4, b.D4, 8) == 0;
  }
};

// A set of enumeration values of ordinals 0 to 31, held as a bit mask (bit i = ordinal i).
template <class E>
class TSet {
 public:
  using value_type = E;
  constexpr TSet() = default;
  constexpr TSet(std::initializer_list<E> items) {
    for (E e : items) Include(e);
  }
  static constexpr TSet FromMask(uint32_t mask) {
    TSet s;
    s.bits_ = mask;
    return s;
  }
  constexpr uint32_t Mask() const { return bits_; }
  constexpr bool Contains(E e) const { return (bits_ >> Ord(e)) & 1u; }
  constexpr void Include(E e) { bits_ |= 1u << Ord(e); }
  constexpr void Exclude(E e) { bits_ &= ~(1u << Ord(e)); }
  constexpr bool Empty() const { return bits_ == 0; }
  friend constexpr bool operator==(TSet, TSet) = default;

 private:
  static constexpr unsigned Ord(E e) { return static_cast<unsigned>(e) & 31u; }
  uint32_t bits_ = 0;
};

// Variant type codes of the values a TVariant can hold.
enum TVarType : uint16_t {
  varEmpty = 0x0000, varNull = 0x0001, varSmallint = 0x0002, varInteger = 0x0003,
  varSingle = 0x0004, varDouble = 0x0005, varCurrency = 0x0006, varDate = 0x0007,
  varOleStr = 0x0008, varDispatch = 0x0009, varError = 0x000A, varBoolean = 0x000B,
  varVariant = 0x000C, varUnknown = 0x000D, varShortInt = 0x0010, varByte = 0x0011,
  varWord = 0x0012, varLongWord = 0x0013, varInt64 = 0x0014, varUInt64 = 0x0015,
  varString = 0x0100, varUString = 0x0102, varArray = 0x2000
};

// A loosely typed value: a type code and a payload. Integers of every width are held in `i`
// (unsigned ones zero-extended), floats and dates in `d`, currency in `i` (scaled), texts in `s`
// (an ANSI string, varString, one byte per unit). Values of registered custom types
// (platform/typeinfo/VariantTypes.h) use these fields and `p` as their type decides.
struct TVariant {
  uint16_t VType = varEmpty;
  int64_t i = 0;
  double d = 0;
  std::u16string s;
  void* p = nullptr;  // a custom type's reference; the variant does not own it

  static TVariant Null() { return Make(varNull); }
  static TVariant Of(bool b) { TVariant v = Make(varBoolean); v.i = b; return v; }
  static TVariant Of(int32_t n) { TVariant v = Make(varInteger); v.i = n; return v; }
  static TVariant Of(int64_t n) { TVariant v = Make(varInt64); v.i = n; return v; }
  static TVariant Of(double x) { TVariant v = Make(varDouble); v.d = x; return v; }
  static TVariant Of(TCurrency c) { TVariant v = Make(varCurrency); v.i = c.scaled; return v; }
  static TVariant Of(TDateTime t) { TVariant v = Make(varDate); v.d = t.value; return v; }
  static TVariant Of(std::u16string text) {
    TVariant v = Make(varUString);
    v.s = std::move(text);
    return v;
  }
  static TVariant Make(uint16_t type) { TVariant v; v.VType = type; return v; }

  // An array of variants (type varArray | varVariant): its elements in `Items`.
  std::vector<TVariant> Items;
  static TVariant OfArray(std::vector<TVariant> items) {
    TVariant v = Make(varArray | varVariant);
    v.Items = std::move(items);
    return v;
  }
};

// ---- descriptors --------------------------------------------------------------------------------

struct TTypeInfo;
struct TClassInfo;
struct TPropInfo;

inline constexpr int32_t NoIndex = INT32_MIN;    // the property declares no index
inline constexpr int32_t NoDefault = INT32_MIN;  // the property declares no default

struct TEnumInfo {
  int64_t MinValue = 0, MaxValue = -1;
  std::vector<std::pair<int64_t, std::string>> Values;  // sorted by value
  const TTypeInfo* BaseType = nullptr;                  // the enumeration that owns the names

  // The name of a value, empty when the value has none.
  std::string_view GetEnumName(int64_t value) const;
  // The value of a name (ASCII case-insensitive), -1 when absent or empty.
  int64_t GetEnumValue(std::string_view name) const;
};

// One field of a record or property of a class. Reads and writes go through field addresses when
// the property is backed by a field, through the accessor functions otherwise.
struct TPropInfo {
  std::string Name;
  const TTypeInfo* PropType = nullptr;
  void* (*FieldAddrFn)(void* instance) = nullptr;  // a field: its address in the instance
  void (*GetFn)(const void* instance, void* out, int32_t index) = nullptr;
  void (*SetFn)(void* instance, const void* in, int32_t index) = nullptr;
  int32_t Index = NoIndex;
  int32_t Default = NoDefault;
  bool Stored = true;

  bool IsField() const { return FieldAddrFn != nullptr; }
  // No setter and no field to write to.
  bool IsReadOnly() const { return SetFn == nullptr && FieldAddrFn == nullptr; }
  // The address of the backing field, null when the property is read through a method.
  void* GetFieldAddr(void* instance) const {
    return FieldAddrFn ? FieldAddrFn(instance) : nullptr;
  }
  const void* GetFieldAddr(const void* instance) const {
    return FieldAddrFn ? FieldAddrFn(const_cast<void*>(instance)) : nullptr;
  }
  // Copies the value into `out`, constructed storage of PropType.
  void GetValue(const void* instance, void* out) const;
  // Stores the value from `in`; false when the property is read-only.
  bool SetValue(void* instance, const void* in) const;

  template <class T>
  T Get(const void* instance) const {
    T v{};
    GetValue(instance, &v);
    return v;
  }
  template <class T>
  bool Set(void* instance, const T& v) const {
    return SetValue(instance, &v);
  }
};

struct TRecordInfo {
  std::vector<TPropInfo> Fields;  // declaration order
  const TPropInfo* FindField(std::string_view name) const;  // ASCII case-insensitive
};

struct TArrayInfo {
  const TTypeInfo* ElType = nullptr;
  size_t ElCount = 0;  // elements follow each other at ElType->Size
};

struct TDynArrayInfo {
  const TTypeInfo* ElType = nullptr;
  size_t (*Length)(const void* array) = nullptr;
  void (*SetLength)(void* array, size_t length) = nullptr;
  void* (*Item)(void* array, size_t index) = nullptr;
  const void* ItemAt(const void* array, size_t index) const {
    return Item(const_cast<void*>(array), index);
  }
};

// A published method of a class: its name and its code, a free function whose real type the class
// family knows (the code is stored as a generic function pointer and converted back by its user).
struct TMethodInfo {
  std::string Name;
  void (*Code)() = nullptr;
};

struct TClassInfo {
  std::string ClassName;
  std::string UnitName;
  const TClassInfo* Parent = nullptr;
  std::vector<TPropInfo> Props;    // the class's own properties, declaration order
  std::vector<TMethodInfo> Methods;  // the class's own published methods, declaration order
  TObject* (*Create)() = nullptr;  // root constructor; null for classes that cannot be created
  const TTypeInfo* TypeInfo = nullptr;  // tkClass descriptor of pointers to the class
  const std::type_info* CppType = nullptr;

  bool InheritsFrom(const TClassInfo* other) const;
  // Own and inherited properties.
  size_t PropCountWithParents() const;
  // A property of the class or an ancestor by name (ASCII case-insensitive), the nearest first.
  const TPropInfo* FindProp(std::string_view name) const;
  // Every property, ancestors' first, each class's in declaration order.
  std::vector<const TPropInfo*> AllProps() const;
  // "unit.class"
  std::string QualifiedName() const { return UnitName + "." + ClassName; }
};

struct TTypeInfo {
  TTypeKind Kind = tkUnknown;
  std::string Name;
  size_t Size = 0, Align = 1;
  void (*Construct)(void* p) = nullptr;
  void (*Destroy)(void* p) = nullptr;
  void (*Assign)(void* dst, const void* src) = nullptr;

  // Ordinal kinds (integer, char, wide char, enumeration, set) and 64-bit integers.
  TOrdType OrdType = otSLong;
  bool Unsigned64 = false;  // tkInt64 holding an unsigned value
  int64_t MinValue = 0, MaxValue = 0;
  TFloatType FloatType = ftDouble;  // tkFloat
  int CodePage = 0;                 // tkLString: 65001 UTF-8, 1252 ANSI, 65535 binary, ...
  const TEnumInfo* Enum = nullptr;  // tkEnumeration
  const TTypeInfo* SetElement = nullptr;  // tkSet
  const TClassInfo* Class = nullptr;      // tkClass
  const TRecordInfo* Record = nullptr;    // tkRecord
  const TArrayInfo* Array = nullptr;      // tkArray
  const TDynArrayInfo* DynArray = nullptr;  // tkDynArray
  // tkClass: the instance pointer held in a slot of this type.
  TObject* (*ReadObject)(const void* slot) = nullptr;
  void (*WriteObject)(void* slot, TObject* instance) = nullptr;
  // tkClass slots that hold a row ID of the class unless an instance was put there (the storage
  // layer's record references); null for plain instance pointers. ReadID of a slot holding an
  // instance gives that instance's ID; WriteID stores an ID and forgets any instance.
  int64_t (*ReadID)(const void* slot) = nullptr;
  void (*WriteID)(void* slot, int64_t id) = nullptr;
};

// ---- generic access to values -------------------------------------------------------------------

// Ordinal kinds and tkInt64: the value read by its storage size, sign- or zero-extended.
int64_t ReadOrdinal(const TTypeInfo* type, const void* p);
void WriteOrdinal(const TTypeInfo* type, void* p, int64_t value);
// tkFloat: the value as a double (currency divided by 10,000, comp as its integer).
double ReadFloat(const TTypeInfo* type, const void* p);
// Currency and comp are rounded to the nearest (halves to even) and saturate at their range.
void WriteFloat(const TTypeInfo* type, void* p, double value);

// Storage for one value of a type known only at run time.
class TTypedValue {
 public:
  explicit TTypedValue(const TTypeInfo* type);
  ~TTypedValue();
  TTypedValue(const TTypedValue&) = delete;
  TTypedValue& operator=(const TTypedValue&) = delete;
  void* Data() { return data_; }
  const void* Data() const { return data_; }
  const TTypeInfo* Type() const { return type_; }

 private:
  const TTypeInfo* type_;
  void* data_;
  alignas(std::max_align_t) unsigned char inline_[48];
};

// ---- classes ------------------------------------------------------------------------------------

// Root of every class that the registry knows. Held by pointer; the dynamic class of an instance is
// found through the registry.
class TObject {
 public:
  virtual ~TObject();
  // The registered class of this instance (its most derived registered class).
  const TClassInfo* ClassType() const;
  std::string ClassName() const;
  bool InheritsFrom(const TClassInfo* cls) const;
};
QM_DECLARE_TYPEINFO(TObject);

// Class registry. Classes described with the macros of Describe.h register themselves at start-up.
void RegisterClass(const TClassInfo* cls);
// By class name (ASCII case-insensitive); null when unknown.
const TClassInfo* FindClass(std::string_view className);
// By "unit.class"; null when unknown.
const TClassInfo* FindQualifiedClass(std::string_view qualifiedName);
// The registered class of an instance's dynamic type; null when that type is not registered.
const TClassInfo* ClassInfoOf(const TObject* instance);
std::vector<const TClassInfo*> RegisteredClasses();

// ASCII case-insensitive equality, the comparison of property and class names.
bool SameTextAscii(std::string_view a, std::string_view b);

// ---- descriptors of built-in types --------------------------------------------------------------

namespace typeinfo_detail {
const TTypeInfo* TypeBoolean();
const TTypeInfo* TypeOrdinal(TOrdType ot);  // ShortInt, Byte, SmallInt, Word, Integer, Cardinal
const TTypeInfo* TypeInt64();
const TTypeInfo* TypeUInt64();
const TTypeInfo* TypeAnsiChar();
const TTypeInfo* TypeWideChar();
const TTypeInfo* TypeSingle();
const TTypeInfo* TypeDouble();
const TTypeInfo* TypeExtended();
const TTypeInfo* TypeComp();
const TTypeInfo* TypeCurrency();
const TTypeInfo* TypeDateTime();
const TTypeInfo* TypeUtf8String();     // std::string, UTF-8
const TTypeInfo* TypeUnicodeString();  // std::u16string
const TTypeInfo* TypeGUID();
const TTypeInfo* TypeVariant();
const TTypeInfo* TypeClassRef();  // const TClassInfo*
const TTypeInfo* TypePointer();   // any pointer that is not a class instance

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct IsStdArray : std::false_type {};
template <class E, size_t N>
struct IsStdArray<std::array<E, N>> : std::true_type {};
template <class T>
struct IsSet : std::false_type {};
template <class E>
struct IsSet<TSet<E>> : std::true_type {};
template <class T>
struct IsFunction : std::false_type {};
template <class S>
struct IsFunction<std::function<S>> : std::true_type {};

// Descriptors are built once, on first use, under one lock. A type that refers to itself (a class
// with a field of its own class, a record with an array of itself) gets its own descriptor while it
// is still being filled: the descriptor is published to the building thread before its parts.
struct TTypeSlot {
  std::atomic<const TTypeInfo*> ready{nullptr};
  TTypeInfo* shell = nullptr;
};
void LockTypeBuilding();
void UnlockTypeBuilding();

template <class Fill>
const TTypeInfo* BuildOnce(TTypeSlot& slot, Fill fill) {
  if (const TTypeInfo* p = slot.ready.load(std::memory_order_acquire)) return p;
  struct Guard {
    Guard() { LockTypeBuilding(); }
    ~Guard() { UnlockTypeBuilding(); }
  } guard;
  if (const TTypeInfo* p = slot.ready.load(std::memory_order_relaxed)) return p;
  if (slot.shell) return slot.shell;  // asked again while it is being built
  slot.shell = new TTypeInfo;
  fill(*slot.shell);
  slot.ready.store(slot.shell, std::memory_order_release);
  return slot.shell;
}

template <class T>
void ConstructOf(void* p) {
  ::new (p) T();
}
template <class T>
void DestroyOf(void* p) {
  static_cast<T*>(p)->~T();
}
template <class T>
void AssignOf(void* dst, const void* src) {
  *static_cast<T*>(dst) = *static_cast<const T*>(src);
}
template <class T>
void FillLifecycle(TTypeInfo& ti) {
  ti.Size = sizeof(T);
  ti.Align = alignof(T);
  ti.Construct = &ConstructOf<T>;
  ti.Destroy = &DestroyOf<T>;
  ti.Assign = &AssignOf<T>;
}
}  // namespace typeinfo_detail

template <class T>
const TTypeInfo* TypeInfoOf();

namespace typeinfo_detail {
template <class V>
const TTypeInfo* DynArrayType() {
  using E = typename V::value_type;
  static_assert(!std::is_same_v<E, bool>, "std::vector<bool> has no addressable elements");
  static TTypeSlot slot;
  return BuildOnce(slot, [](TTypeInfo& t) {
    t.Kind = tkDynArray;
    FillLifecycle<V>(t);
    auto* info = new TDynArrayInfo;
    info->Length = [](const void* a) { return static_cast<const V*>(a)->size(); };
    info->SetLength = [](void* a, size_t n) { static_cast<V*>(a)->resize(n); };
    info->Item = [](void* a, size_t i) -> void* { return &(*static_cast<V*>(a))[i]; };
    t.DynArray = info;
    info->ElType = TypeInfoOf<E>();
    t.Name = "array of " + info->ElType->Name;
  });
}
template <class E, size_t N, class A>
const TTypeInfo* StaticArrayType() {
  static TTypeSlot slot;
  return BuildOnce(slot, [](TTypeInfo& t) {
    t.Kind = tkArray;
    t.Size = sizeof(A);
    t.Align = alignof(A);
    t.Construct = [](void* p) {
      for (size_t i = 0; i < N; ++i) ::new (static_cast<E*>(p) + i) E();
    };
    t.Destroy = [](void* p) {
      for (size_t i = 0; i < N; ++i) static_cast<E*>(p)[i].~E();
    };
    t.Assign = [](void* d, const void* s) {
      for (size_t i = 0; i < N; ++i) static_cast<E*>(d)[i] = static_cast<const E*>(s)[i];
    };
    auto* info = new TArrayInfo;
    info->ElCount = N;
    t.Array = info;
    info->ElType = TypeInfoOf<E>();
    t.Name = "array[0.." + std::to_string(N ? N - 1 : 0) + "] of " + info->ElType->Name;
  });
}
template <class S>
const TTypeInfo* SetType() {
  using E = typename S::value_type;
  static TTypeSlot slot;
  return BuildOnce(slot, [](TTypeInfo& t) {
    t.Kind = tkSet;
    FillLifecycle<S>(t);
    t.OrdType = otULong;
    t.MinValue = 0;
    t.MaxValue = UINT32_MAX;
    t.SetElement = TypeInfoOf<E>();
    t.Name = "set of " + t.SetElement->Name;
  });
}
template <class F>
const TTypeInfo* MethodType() {
  static const TTypeInfo* const ti = [] {
    auto* t = new TTypeInfo;
    t->Kind = tkMethod;
    t->Name = "method";
    FillLifecycle<F>(*t);
    return t;
  }();
  return ti;
}
}  // namespace typeinfo_detail

// The descriptor of T. Types outside the built-in set are found through their QmTypeInfo hook.
template <class T>
const TTypeInfo* TypeInfoOf() {
  using U = std::remove_cv_t<T>;
  namespace d = typeinfo_detail;
  if constexpr (std::is_same_v<U, bool>) {
    return d::TypeBoolean();
  } else if constexpr (std::is_same_v<U, char>) {
    return d::TypeAnsiChar();
  } else if constexpr (std::is_same_v<U, char16_t>) {
    return d::TypeWideChar();
  } else if constexpr (std::is_integral_v<U> && sizeof(U) == 8) {
    return std::is_signed_v<U> ? d::TypeInt64() : d::TypeUInt64();
  } else if constexpr (std::is_integral_v<U> && sizeof(U) == 4) {
    return d::TypeOrdinal(std::is_signed_v<U> ? otSLong : otULong);
  } else if constexpr (std::is_integral_v<U> && sizeof(U) == 2) {
    return d::TypeOrdinal(std::is_signed_v<U> ? otSWord : otUWord);
  } else if constexpr (std::is_integral_v<U> && sizeof(U) == 1) {
    return d::TypeOrdinal(std::is_signed_v<U> ? otSByte : otUByte);
  } else if constexpr (std::is_same_v<U, float>) {
    return d::TypeSingle();
  } else if constexpr (std::is_same_v<U, double>) {
    return d::TypeDouble();
  } else if constexpr (std::is_same_v<U, long double>) {
    return d::TypeExtended();
  } else if constexpr (std::is_same_v<U, TComp>) {
    return d::TypeComp();
  } else if constexpr (std::is_same_v<U, TCurrency>) {
    return d::TypeCurrency();
  } else if constexpr (std::is_same_v<U, TDateTime>) {
    return d::TypeDateTime();
  } else if constexpr (std::is_same_v<U, std::string>) {
    return d::TypeUtf8String();
  } else if constexpr (std::is_same_v<U, std::u16string>) {
    return d::TypeUnicodeString();
  } else if constexpr (std::is_same_v<U, TGUID>) {
    return d::TypeGUID();
  } else if constexpr (std::is_same_v<U, TVariant>) {
    return d::TypeVariant();
  } else if constexpr (std::is_same_v<U, const TClassInfo*>) {
    return d::TypeClassRef();
  } else if constexpr (d::IsVector<U>::value) {
    return d::DynArrayType<U>();
  } else if constexpr (d::IsStdArray<U>::value) {
    return d::StaticArrayType<typename U::value_type, std::tuple_size<U>::value, U>();
  } else if constexpr (std::is_array_v<U>) {
    return d::StaticArrayType<std::remove_extent_t<U>, std::extent_v<U>, U>();
  } else if constexpr (d::IsSet<U>::value) {
    return d::SetType<U>();
  } else if constexpr (d::IsFunction<U>::value) {
    return d::MethodType<U>();
  } else if constexpr (std::is_pointer_v<U>) {
    using P = std::remove_cv_t<std::remove_pointer_t<U>>;
    if constexpr (std::is_base_of_v<TObject, P>) {
      return QmTypeInfo(static_cast<P*>(nullptr));
    } else {
      return d::TypePointer();
    }
  } else {
    static_assert(!std::is_base_of_v<TObject, U>,
                  "class instances are held by pointer: use TypeInfoOf<T*>()");
    return QmTypeInfo(static_cast<U*>(nullptr));
  }
}

// The class descriptor of a registered class type.
template <class C>
const TClassInfo* ClassInfoFor() {
  return TypeInfoOf<C*>()->Class;
}

}  // namespace plat
