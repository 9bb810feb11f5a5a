#pragma once
// Building type descriptors from Boost.Describe descriptions. Include this only in the .cpp file
// that describes a type; headers declare the hook with QM_DECLARE_TYPEINFO (TypeInfoFwd.h).
//
//   // TCellSummary.h
//   class TCellSummary : public plat::TObject { public: int id = 0; std::string name; ... };
//   QM_DECLARE_TYPEINFO(TCellSummary);
//
//   // TCellSummary.cpp
//   BOOST_DESCRIBE_STRUCT(TCellSummary, (plat::TObject), (id, name))
//   QM_TYPEINFO_CLASS(TCellSummary, "uApiTypes")
//
// Records (plain structs) use QM_TYPEINFO_RECORD, enumerations BOOST_DESCRIBE_ENUM and
// QM_TYPEINFO_ENUM. Properties read or written through methods are added with the _WITH forms:
//
//   QM_TYPEINFO_CLASS_WITH(TFoo, "uFoo", [](auto& b) {
//     b.template Property<&TFoo::GetVolts, &TFoo::SetVolts>("Volts");
//   })
//
// A described class lists exactly one base, which is TObject or another described class.

#include <boost/describe/bases.hpp>
#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>

#include "platform/typeinfo/TypeInfo.h"

namespace plat {
namespace typeinfo_detail {

// The instance handed to accessors is the TObject* of a class instance, the address of a record.
template <class C>
C* InstanceCast(void* instance) {
  if constexpr (std::is_base_of_v<TObject, C>)
    return static_cast<C*>(static_cast<TObject*>(instance));
  else
    return static_cast<C*>(instance);
}
template <class C>
const C* InstanceCast(const void* instance) {
  return InstanceCast<C>(const_cast<void*>(instance));
}

template <class M>
struct MemberPointerTraits;
template <class C, class T>
struct MemberPointerTraits<T C::*> {
  using Class = C;
  using Type = T;
};

template <class C, auto MP>
void* FieldAddr(void* instance) {
  return &(InstanceCast<C>(instance)->*MP);
}

// Getter: a data member, or a method taking nothing or the property index.
template <class C, auto G>
auto CallGetter(const C* obj, int32_t index) {
  using GT = decltype(G);
  if constexpr (std::is_member_object_pointer_v<GT>) {
    return obj->*G;
  } else if constexpr (std::is_invocable_v<GT, const C*, int32_t>) {
    return (obj->*G)(index);
  } else if constexpr (std::is_invocable_v<GT, const C*>) {
    return (obj->*G)();
  } else if constexpr (std::is_invocable_v<GT, C*, int32_t>) {
    return (const_cast<C*>(obj)->*G)(index);
  } else {
    return (const_cast<C*>(obj)->*G)();
  }
}

template <class C, auto G>
using GetterValue = std::decay_t<decltype(CallGetter<C, G>(nullptr, 0))>;

template <class C, auto G>
void GetThrough(const void* instance, void* out, int32_t index) {
  using T = GetterValue<C, G>;
  *static_cast<T*>(out) = CallGetter<C, G>(InstanceCast<C>(instance), index);
}

template <class C, class T, auto S>
void SetThrough(void* instance, const void* in, int32_t index) {
  C* obj = InstanceCast<C>(instance);
  const T& v = *static_cast<const T*>(in);
  using ST = decltype(S);
  if constexpr (std::is_member_object_pointer_v<ST>)
    obj->*S = v;
  else if constexpr (std::is_invocable_v<ST, C*, int32_t, const T&>)
    (obj->*S)(index, v);
  else
    (obj->*S)(v);
}

// Adds properties to a class or record descriptor under construction.
template <class C>
class TClassBuilder {
 public:
  explicit TClassBuilder(std::vector<TPropInfo>& props, std::vector<TMethodInfo>* methods = nullptr)
      : props_(props), methods_(methods) {}

  // A property backed by a data member.
  template <auto MP>
  TClassBuilder& Field(std::string name) {
    using T = typename MemberPointerTraits<decltype(MP)>::Type;
    TPropInfo p;
    p.Name = std::move(name);
    p.PropType = TypeInfoOf<T>();
    p.FieldAddrFn = &FieldAddr<C, MP>;
    props_.push_back(std::move(p));
    return *this;
  }

  // A property read by G (a data member or a method) and written by S (a data member, a method,
  // or nullptr for a read-only property). Methods may take the property index first.
  template <auto G, auto S = nullptr>
  TClassBuilder& Property(std::string name, int32_t index = NoIndex, int32_t defaultValue = NoDefault,
                          bool stored = true) {
    using T = GetterValue<C, G>;
    TPropInfo p;
    p.Name = std::move(name);
    p.PropType = TypeInfoOf<T>();
    if constexpr (std::is_member_object_pointer_v<decltype(G)>)
      p.FieldAddrFn = &FieldAddr<C, G>;
    else
      p.GetFn = &GetThrough<C, G>;
    if constexpr (!std::is_null_pointer_v<decltype(S)>) p.SetFn = &SetThrough<C, T, S>;
    p.Index = index;
    p.Default = defaultValue;
    p.Stored = stored;
    props_.push_back(std::move(p));
    return *this;
  }

  // Sets the default and stored flags of the property added last.
  TClassBuilder& Default(int32_t value) {
    props_.back().Default = value;
    return *this;
  }
  TClassBuilder& NotStored() {
    props_.back().Stored = false;
    return *this;
  }

  // A published method of a class (not of a record): a free function, kept as its address.
  template <class F>
  TClassBuilder& Method(std::string name, F* code) {
    static_assert(std::is_function_v<F>, "a published method is a function");
    if (methods_) methods_->push_back(TMethodInfo{std::move(name), reinterpret_cast<void (*)()>(code)});
    return *this;
  }

 private:
  std::vector<TPropInfo>& props_;
  std::vector<TMethodInfo>* methods_ = nullptr;
};

template <class C>
void AddDescribedMembers(std::vector<TPropInfo>& props) {
  if constexpr (boost::describe::has_describe_members<C>::value) {
    using Members = boost::describe::describe_members<
        C, boost::describe::mod_public | boost::describe::mod_protected | boost::describe::mod_private>;
    TClassBuilder<C> b(props);
    boost::mp11::mp_for_each<Members>([&](auto D) {
      using DT = decltype(D);
      b.template Field<DT::pointer>(DT::name);
    });
  }
}

template <class C>
const TClassInfo* ParentOf() {
  if constexpr (std::is_same_v<C, TObject>) {
    return nullptr;
  } else if constexpr (boost::describe::has_describe_bases<C>::value) {
    using Bases = boost::describe::describe_bases<C, boost::describe::mod_any_access>;
    static_assert(boost::mp11::mp_size<Bases>::value == 1, "a described class has exactly one base");
    using B = typename boost::mp11::mp_front<Bases>::type;
    static_assert(std::is_base_of_v<TObject, B>, "the base of a described class derives from TObject");
    return TypeInfoOf<B*>()->Class;
  } else {
    return TypeInfoOf<TObject*>()->Class;
  }
}

template <class C, class Extra>
const TTypeInfo* BuildClass(TTypeSlot& slot, const char* name, const char* unit, Extra extra) {
  static_assert(std::is_base_of_v<TObject, C>, "classes derive from plat::TObject");
  return BuildOnce(slot, [&](TTypeInfo& t) {
    t.Kind = tkClass;
    t.Name = name;
    FillLifecycle<C*>(t);
    t.ReadObject = [](const void* s) -> TObject* { return *static_cast<C* const*>(s); };
    t.WriteObject = [](void* s, TObject* o) { *static_cast<C**>(s) = dynamic_cast<C*>(o); };
    auto* ci = new TClassInfo;
    ci->ClassName = name;
    ci->UnitName = unit;
    ci->CppType = &typeid(C);
    ci->TypeInfo = &t;
    if constexpr (!std::is_abstract_v<C> && std::is_default_constructible_v<C>)
      ci->Create = []() -> TObject* { return new C(); };
    t.Class = ci;
    ci->Parent = ParentOf<C>();
    AddDescribedMembers<C>(ci->Props);
    TClassBuilder<C> b(ci->Props, &ci->Methods);
    extra(b);
    RegisterClass(ci);
  });
}

template <class S, class Extra>
const TTypeInfo* BuildRecord(TTypeSlot& slot, const char* name, Extra extra) {
  return BuildOnce(slot, [&](TTypeInfo& t) {
    t.Kind = tkRecord;
    t.Name = name;
    FillLifecycle<S>(t);
    auto* ri = new TRecordInfo;
    t.Record = ri;
    AddDescribedMembers<S>(ri->Fields);
    TClassBuilder<S> b(ri->Fields);
    extra(b);
  });
}

template <class E>
const TTypeInfo* BuildEnum(TTypeSlot& slot, const char* name) {
  return BuildOnce(slot, [&](TTypeInfo& t) {
    using U = std::underlying_type_t<E>;
    auto* ei = new TEnumInfo;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) {
      ei->Values.emplace_back(static_cast<int64_t>(static_cast<U>(D.value)), D.name);
    });
    std::sort(ei->Values.begin(), ei->Values.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    if (!ei->Values.empty()) {
      ei->MinValue = ei->Values.front().first;
      ei->MaxValue = ei->Values.back().first;
    }
    t.Kind = tkEnumeration;
    t.Name = name;
    FillLifecycle<E>(t);
    if constexpr (sizeof(U) == 1)
      t.OrdType = std::is_signed_v<U> ? otSByte : otUByte;
    else if constexpr (sizeof(U) == 2)
      t.OrdType = std::is_signed_v<U> ? otSWord : otUWord;
    else
      t.OrdType = std::is_signed_v<U> ? otSLong : otULong;
    t.MinValue = ei->MinValue;
    t.MaxValue = ei->MaxValue;
    ei->BaseType = &t;
    t.Enum = ei;
  });
}

struct NoExtra {
  template <class B>
  void operator()(B&) const {}
};

}  // namespace typeinfo_detail
}  // namespace plat

#define QM_TYPEINFO_CONCAT2(a, b) a##b
#define QM_TYPEINFO_CONCAT(a, b) QM_TYPEINFO_CONCAT2(a, b)

// Defines the hook of class C (derived from plat::TObject) in C's namespace and registers the class
// at start-up (the registration's name counts per translation unit, which may hold several sources). The extra argument is a callable that adds properties with accessors.
#define QM_TYPEINFO_CLASS_WITH(C, UNIT, ...)                                                  \
  const ::plat::TTypeInfo* QmTypeInfo(C*) {                                                \
    static ::plat::typeinfo_detail::TTypeSlot qm_slot;                                     \
    return ::plat::typeinfo_detail::BuildClass<C>(qm_slot, #C, UNIT, __VA_ARGS__);         \
  }                                                                                        \
  [[maybe_unused]] static const ::plat::TTypeInfo* const QM_TYPEINFO_CONCAT(qm_ti_reg_,   \
                                                                            __COUNTER__) = \
      QmTypeInfo(static_cast<C*>(nullptr));
#define QM_TYPEINFO_CLASS(C, UNIT) QM_TYPEINFO_CLASS_WITH(C, UNIT, ::plat::typeinfo_detail::NoExtra{})

#define QM_TYPEINFO_RECORD_WITH(S, ...)                                                      \
  const ::plat::TTypeInfo* QmTypeInfo(S*) {                                                \
    static ::plat::typeinfo_detail::TTypeSlot qm_slot;                                     \
    return ::plat::typeinfo_detail::BuildRecord<S>(qm_slot, #S, __VA_ARGS__);              \
  }
#define QM_TYPEINFO_RECORD(S) QM_TYPEINFO_RECORD_WITH(S, ::plat::typeinfo_detail::NoExtra{})

#define QM_TYPEINFO_ENUM(E)                                                                  \
  const ::plat::TTypeInfo* QmTypeInfo(E*) {                                                \
    static ::plat::typeinfo_detail::TTypeSlot qm_slot;                                     \
    return ::plat::typeinfo_detail::BuildEnum<E>(qm_slot, #E);                             \
  }
