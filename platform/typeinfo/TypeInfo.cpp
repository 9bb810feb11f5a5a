/*
 * Reads, writes and copies values through run-time descriptors, and keeps the registry that leads
 * from class names and C++ types to class descriptors. A caller takes a descriptor and passes it
 * with a storage address to the ordinal or float accessors, or goes through a property, which
 * moves the value with its type's Assign or its own accessors. The built-in descriptors are
 * function-local statics, built on the first call and never freed. Class descriptors sit in one
 * table under a reader-writer lock. An object finds its class there by its dynamic C++ type, so
 * the class has to be registered first; inheritance and property lookups then follow the Parent
 * links.
 */
#include "platform/typeinfo/TypeInfo.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace plat {

bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only a to z are folded, byte by byte, so 'a' (97) becomes 'A' (65). Bytes from 128 up must
    // match exactly, which means accented letters in UTF-8 stay case-sensitive.
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return false;
  }
  return true;
}

// ---- enumerations, records, classes -------------------------------------------------------------

std::string_view TEnumInfo::GetEnumName(int64_t value) const {
  // The binary search relies on Values being sorted by value. With {0, 1}, looking up 1 stops at
  // the second entry, while 2 runs to the end and gives an empty name. The result is a view into
  // the descriptor's own string.
  auto it = std::lower_bound(Values.begin(), Values.end(), value,
                             [](const auto& e, int64_t v) { return e.first < v; });
  if (it == Values.end() || it->first != value) return {};
  return it->second;
}

// Scans linearly because the list is ordered by value, not by name. If two names match, the one
// with the lower value wins.
int64_t TEnumInfo::GetEnumValue(std::string_view name) const {
  if (name.empty()) return -1;
  for (const auto& [v, n] : Values)
    if (SameTextAscii(n, name)) return v;
  return -1;
}

// The result points into Fields, so it stays valid only as long as that vector is not changed.
const TPropInfo* TRecordInfo::FindField(std::string_view name) const {
  for (const auto& f : Fields)
    if (SameTextAscii(f.Name, name)) return &f;
  return nullptr;
}

// A backing field takes precedence over a getter here, whereas SetValue prefers the setter. A
// property with both a field and a setter is thus read directly but written through its setter.
// With neither a field nor a getter, `out` is left as it was.
void TPropInfo::GetValue(const void* instance, void* out) const {
  if (FieldAddrFn) {
    PropType->Assign(out, FieldAddrFn(const_cast<void*>(instance)));
  } else if (GetFn) {
    GetFn(instance, out, Index);
  }
}

bool TPropInfo::SetValue(void* instance, const void* in) const {
  if (SetFn) {
    SetFn(instance, in, Index);
    return true;
  }
  if (FieldAddrFn) {
    PropType->Assign(FieldAddrFn(instance), in);
    return true;
  }
  return false;
}

// Compares descriptor addresses, starting with the class itself, so a class inherits from itself.
// A null `other` gives false, since the loop ends before null is compared.
bool TClassInfo::InheritsFrom(const TClassInfo* other) const {
  for (const TClassInfo* c = this; c; c = c->Parent)
    if (c == other) return true;
  return false;
}

size_t TClassInfo::PropCountWithParents() const {
  size_t n = 0;
  for (const TClassInfo* c = this; c; c = c->Parent) n += c->Props.size();
  return n;
}

// Walks from the class towards the root, so a property redeclared in a descendant hides the
// ancestor's one of the same name.
const TPropInfo* TClassInfo::FindProp(std::string_view name) const {
  for (const TClassInfo* c = this; c; c = c->Parent)
    for (const auto& p : c->Props)
      if (SameTextAscii(p.Name, name)) return &p;
  return nullptr;
}

// The Parent links run from child to root, so the chain is collected first and then read
// backwards: for C derived from B derived from A, the order is A, B, C. Names are not compared, so
// a redeclared property appears once per class, and the size equals PropCountWithParents().
std::vector<const TPropInfo*> TClassInfo::AllProps() const {
  std::vector<const TClassInfo*> chain;
  for (const TClassInfo* c = this; c; c = c->Parent) chain.push_back(c);
  std::vector<const TPropInfo*> out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    for (const auto& p : (*it)->Props) out.push_back(&p);
  return out;
}

// ---- generic value access -----------------------------------------------------------------------

int64_t ReadOrdinal(const TTypeInfo* type, const void* p) {
  // Must be tested before OrdType: the 64-bit descriptors carry otSLong there, which would read
  // only 4 of the 8 bytes. An unsigned value above INT64_MAX comes back as a negative number with
  // the same bits; Unsigned64 tells the caller how to take it.
  if (type->Kind == tkInt64) {
    int64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  switch (type->OrdType) {
    case otSByte: { int8_t v; std::memcpy(&v, p, 1); return v; }
    case otUByte: { uint8_t v; std::memcpy(&v, p, 1); return v; }
    case otSWord: { int16_t v; std::memcpy(&v, p, 2); return v; }
    case otUWord: { uint16_t v; std::memcpy(&v, p, 2); return v; }
    case otSLong: { int32_t v; std::memcpy(&v, p, 4); return v; }
    case otULong: { uint32_t v; std::memcpy(&v, p, 4); return v; }
  }
  return 0;
}

// Keeps the low bytes without a range check: 300 written to a Byte is stored as 44. Signed and
// unsigned types of one width share a case because the stored bits are the same; -1 in one byte is
// 0xFF, which ReadOrdinal returns as -1 for otSByte and 255 for otUByte.
void WriteOrdinal(const TTypeInfo* type, void* p, int64_t value) {
  if (type->Kind == tkInt64) {
    std::memcpy(p, &value, 8);
    return;
  }
  switch (type->OrdType) {
    case otSByte: case otUByte: { uint8_t v = static_cast<uint8_t>(value); std::memcpy(p, &v, 1); break; }
    case otSWord: case otUWord: { uint16_t v = static_cast<uint16_t>(value); std::memcpy(p, &v, 2); break; }
    case otSLong: case otULong: { uint32_t v = static_cast<uint32_t>(value); std::memcpy(p, &v, 4); break; }
  }
}

double ReadFloat(const TTypeInfo* type, const void* p) {
  switch (type->FloatType) {
    case ftSingle: return *static_cast<const float*>(p);
    case ftDouble: return *static_cast<const double*>(p);
    case ftExtended: return static_cast<double>(*static_cast<const long double*>(p));
    // A double holds integers exactly only up to 2^53, so larger comp values may lose their last
    // digits here.
    case ftComp: return static_cast<double>(static_cast<const TComp*>(p)->value);
    case ftCurr: return static_cast<const TCurrency*>(p)->ToDouble();
  }
  return 0;
}

namespace {
int64_t RoundSaturated(double v) {
  // NaN would fail both range tests below and reach the integer cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  // Uses the current rounding mode, by default halves to even: 2.5 gives 2 and 3.5 gives 4.
  double r = std::nearbyint(v);
  // The literal is not representable as a double and becomes 2^63, one more than INT64_MAX. With
  // >=, that value saturates too, and the largest double that passes, 2^63 - 1024, fits the cast.
  if (r >= 9223372036854775807.0) return INT64_MAX;
  if (r <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(r);
}
}  // namespace

void WriteFloat(const TTypeInfo* type, void* p, double value) {
  switch (type->FloatType) {
    case ftSingle: *static_cast<float*>(p) = static_cast<float>(value); break;
    case ftDouble: *static_cast<double*>(p) = value; break;
    case ftExtended: *static_cast<long double*>(p) = value; break;
    case ftComp: static_cast<TComp*>(p)->value = RoundSaturated(value); break;
    // Scaling comes before rounding, so the rounding happens at the fourth decimal: 0.03125
    // becomes 312.5, is stored as 312 and reads back as 0.0312.
    case ftCurr: static_cast<TCurrency*>(p)->scaled = RoundSaturated(value * 10000.0); break;
  }
}

TTypedValue::TTypedValue(const TTypeInfo* type) : type_(type) {
  // Values of up to 48 bytes with ordinary alignment live inside the object; a 64-byte array, for
  // example, goes to the heap. The alignment is raised to at least that of a pointer, and the
  // destructor must pass the same figure to the matching delete.
  if (type->Size <= sizeof(inline_) && type->Align <= alignof(std::max_align_t))
    data_ = inline_;
  else
    data_ = ::operator new(type->Size, std::align_val_t(std::max(type->Align, sizeof(void*))));
  type->Construct(data_);
}

TTypedValue::~TTypedValue() {
  // The value has to be destroyed before its storage is released. Comparing data_ with inline_ is
  // what tells whether there is heap storage to free.
  type_->Destroy(data_);
  if (data_ != inline_)
    ::operator delete(data_, std::align_val_t(std::max(type_->Align, sizeof(void*))));
}

namespace typeinfo_detail {
namespace {
// Recursive because filling one descriptor in BuildOnce asks for its element type, which may lock
// again on the same thread. A plain mutex would deadlock on a vector of vectors.
std::recursive_mutex& BuildLock() {
  static std::recursive_mutex m;
  return m;
}
}  // namespace
void LockTypeBuilding() { BuildLock().lock(); }
void UnlockTypeBuilding() { BuildLock().unlock(); }
}  // namespace typeinfo_detail

// ---- registry -----------------------------------------------------------------------------------

namespace {
struct Registry {
  std::shared_mutex lock;
  std::vector<const TClassInfo*> classes;
  std::unordered_map<std::type_index, const TClassInfo*> byType;
};
// Created on first use, so classes that register during static initialisation find it ready
// whatever the order of the source files.
Registry& TheRegistry() {
  static Registry r;
  return r;
}
}  // namespace

void RegisterClass(const TClassInfo* cls) {
  Registry& r = TheRegistry();
  std::unique_lock guard(r.lock);
  // Registering the same descriptor again does nothing. Two different descriptors with one name
  // are both kept, and name lookups return the earlier one.
  if (std::find(r.classes.begin(), r.classes.end(), cls) != r.classes.end()) return;
  r.classes.push_back(cls);
  // A later descriptor for the same C++ type replaces the earlier entry. A class without CppType
  // can be found by name but not from an instance.
  if (cls->CppType) r.byType[std::type_index(*cls->CppType)] = cls;
}

const TClassInfo* FindClass(std::string_view className) {
  Registry& r = TheRegistry();
  std::shared_lock guard(r.lock);
  for (const TClassInfo* c : r.classes)
    if (SameTextAscii(c->ClassName, className)) return c;
  return nullptr;
}

const TClassInfo* FindQualifiedClass(std::string_view qualifiedName) {
  // Splits at the last dot because unit names may contain dots themselves: "a.b.TFoo" is class
  // "TFoo" in unit "a.b".
  size_t dot = qualifiedName.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  std::string_view unit = qualifiedName.substr(0, dot), name = qualifiedName.substr(dot + 1);
  Registry& r = TheRegistry();
  std::shared_lock guard(r.lock);
  for (const TClassInfo* c : r.classes)
    if (SameTextAscii(c->ClassName, name) && SameTextAscii(c->UnitName, unit)) return c;
  return nullptr;
}

const TClassInfo* ClassInfoOf(const TObject* instance) {
  if (!instance) return nullptr;
  Registry& r = TheRegistry();
  std::shared_lock guard(r.lock);
  // TObject has a virtual destructor, so typeid gives the dynamic type. The match is exact: an
  // instance of an unregistered subclass yields null, not its registered parent.
  auto it = r.byType.find(std::type_index(typeid(*instance)));
  return it == r.byType.end() ? nullptr : it->second;
}

// Returns a copy taken under the lock, in registration order, so the caller can iterate while
// other threads register classes.
std::vector<const TClassInfo*> RegisteredClasses() {
  Registry& r = TheRegistry();
  std::shared_lock guard(r.lock);
  return r.classes;
}

TObject::~TObject() = default;

const TClassInfo* TObject::ClassType() const {
  return ClassInfoOf(this);
}

std::string TObject::ClassName() const {
  const TClassInfo* c = ClassType();
  return c ? c->ClassName : std::string();
}

bool TObject::InheritsFrom(const TClassInfo* cls) const {
  const TClassInfo* c = ClassType();
  return c && c->InheritsFrom(cls);
}

const TTypeInfo* QmTypeInfo(TObject*) {
  static const TTypeInfo* const ti = [] {
    auto* ci = new TClassInfo;
    ci->ClassName = "TObject";
    ci->UnitName = "System";
    ci->Create = []() { return new TObject(); };
    ci->CppType = &typeid(TObject);
    auto* t = new TTypeInfo;
    t->Kind = tkClass;
    t->Name = "TObject";
    // The described value is the pointer slot, not the object: Assign copies the pointer and
    // Destroy leaves the instance alive.
    typeinfo_detail::FillLifecycle<TObject*>(*t);
    t->Class = ci;
    t->ReadObject = [](const void* slot) { return *static_cast<TObject* const*>(slot); };
    t->WriteObject = [](void* slot, TObject* o) { *static_cast<TObject**>(slot) = o; };
    ci->TypeInfo = t;
    // Comes last because other threads can see the class as soon as it is registered, so its
    // fields must be filled by then.
    RegisterClass(ci);
    return t;
  }();
  return ti;
}

// ---- built-in descriptors -----------------------------------------------------------------------

namespace typeinfo_detail {
namespace {
template <class T>
TTypeInfo* NewType(TTypeKind kind, const char* name) {
  auto* t = new TTypeInfo;
  t->Kind = kind;
  t->Name = name;
  FillLifecycle<T>(*t);
  return t;
}
template <class T>
TTypeInfo* NewOrdinal(TTypeKind kind, const char* name, TOrdType ot) {
  TTypeInfo* t = NewType<T>(kind, name);
  t->OrdType = ot;
  // The limits come from T and `ot` is stored as given, so both must describe the same width and
  // sign. Even the top of uint32_t, 4294967295, fits the signed 64-bit field.
  t->MinValue = std::numeric_limits<T>::min();
  t->MaxValue = static_cast<int64_t>(std::numeric_limits<T>::max());
  return t;
}
template <class T>
TTypeInfo* NewFloat(const char* name, TFloatType ft) {
  TTypeInfo* t = NewType<T>(tkFloat, name);
  t->FloatType = ft;
  return t;
}
}  // namespace

const TTypeInfo* TypeBoolean() {
  static const TTypeInfo* const ti = [] {
    TTypeInfo* t = NewType<bool>(tkEnumeration, "Boolean");
    t->OrdType = otUByte;
    t->MinValue = 0;
    t->MaxValue = 1;
    auto* e = new TEnumInfo;
    e->MinValue = 0;
    e->MaxValue = 1;
    e->Values = {{0, "False"}, {1, "True"}};
    // Boolean owns its names, so its base type is its own descriptor.
    e->BaseType = t;
    t->Enum = e;
    return t;
  }();
  return ti;
}

const TTypeInfo* TypeOrdinal(TOrdType ot) {
  // Indexed by TOrdType, so the entries must keep that enumeration's order; otUWord, for instance,
  // is 3 and selects Word. The first call builds all six.
  static const TTypeInfo* const types[6] = {
      NewOrdinal<int8_t>(tkInteger, "ShortInt", otSByte),
      NewOrdinal<uint8_t>(tkInteger, "Byte", otUByte),
      NewOrdinal<int16_t>(tkInteger, "SmallInt", otSWord),
      NewOrdinal<uint16_t>(tkInteger, "Word", otUWord),
      NewOrdinal<int32_t>(tkInteger, "Integer", otSLong),
      NewOrdinal<uint32_t>(tkInteger, "Cardinal", otULong)};
  return types[ot];
}

const TTypeInfo* TypeInt64() {
  static const TTypeInfo* const ti = NewOrdinal<int64_t>(tkInt64, "Int64", otSLong);
  return ti;
}
const TTypeInfo* TypeUInt64() {
  static const TTypeInfo* const ti = [] {
    TTypeInfo* t = NewType<uint64_t>(tkInt64, "UInt64");
    t->Unsigned64 = true;
    t->MinValue = 0;
    // MaxValue is a signed field, so the upper half of the unsigned range cannot be expressed;
    // Unsigned64 marks such types.
    t->MaxValue = INT64_MAX;
    return t;
  }();
  return ti;
}
const TTypeInfo* TypeAnsiChar() {
  // Built on unsigned char so that the range is 0 to 255 even where plain char is signed.
  static const TTypeInfo* const ti = NewOrdinal<unsigned char>(tkChar, "AnsiChar", otUByte);
  return ti;
}
const TTypeInfo* TypeWideChar() {
  static const TTypeInfo* const ti = NewOrdinal<char16_t>(tkWChar, "WideChar", otUWord);
  return ti;
}
const TTypeInfo* TypeSingle() {
  static const TTypeInfo* const ti = NewFloat<float>("Single", ftSingle);
  return ti;
}
const TTypeInfo* TypeDouble() {
  static const TTypeInfo* const ti = NewFloat<double>("Double", ftDouble);
  return ti;
}
const TTypeInfo* TypeExtended() {
  static const TTypeInfo* const ti = NewFloat<long double>("Extended", ftExtended);
  return ti;
}
const TTypeInfo* TypeComp() {
  static const TTypeInfo* const ti = NewFloat<TComp>("Comp", ftComp);
  return ti;
}
const TTypeInfo* TypeCurrency() {
  static const TTypeInfo* const ti = NewFloat<TCurrency>("Currency", ftCurr);
  return ti;
}
const TTypeInfo* TypeDateTime() {
  // Shares ftDouble with Double, so ReadFloat and WriteFloat treat the storage as a plain double.
  // Only the descriptor's address and name tell the two apart.
  static const TTypeInfo* const ti = NewFloat<TDateTime>("TDateTime", ftDouble);
  return ti;
}
const TTypeInfo* TypeUtf8String() {
  static const TTypeInfo* const ti = [] {
    TTypeInfo* t = NewType<std::string>(tkLString, "RawUTF8");
    t->CodePage = 65001;
    return t;
  }();
  return ti;
}
const TTypeInfo* TypeUnicodeString() {
  static const TTypeInfo* const ti = NewType<std::u16string>(tkUString, "UnicodeString");
  return ti;
}
const TTypeInfo* TypeGUID() {
  static const TTypeInfo* const ti = [] {
    TTypeInfo* t = NewType<TGUID>(tkRecord, "TGUID");
    // The field list stays empty: a GUID counts as a record, but FindField gives null for any
    // name, so code that handles GUIDs must recognise this descriptor.
    t->Record = new TRecordInfo;
    return t;
  }();
  return ti;
}
const TTypeInfo* TypeVariant() {
  static const TTypeInfo* const ti = NewType<TVariant>(tkVariant, "Variant");
  return ti;
}
const TTypeInfo* TypeClassRef() {
  static const TTypeInfo* const ti = NewType<const TClassInfo*>(tkClassRef, "TClass");
  return ti;
}
const TTypeInfo* TypePointer() {
  // Assign copies only the address and Destroy frees nothing, so whatever the pointer refers to
  // remains the owner's concern.
  static const TTypeInfo* const ti = NewType<void*>(tkPointer, "Pointer");
  return ti;
}
}  // namespace typeinfo_detail

}  // namespace plat
