#pragma once
// Interface descriptors: an interface is a C++ abstract class whose public member functions are
// listed with Boost.Describe; its descriptor gives the name, GUID, parent, and per method the name,
// the parameters (name, direction const/var/out, type descriptor), the result type and a typed
// invoker that calls the method on an instance with arguments held in typed storage. Nothing is
// generated at run time: every invoker is a template instantiation.
//
//   // ICalculator.h
//   struct ICalculator { virtual ~ICalculator() = default; virtual int32_t Add(int32_t n1, int32_t n2) = 0; };
//   QM_DECLARE_INTERFACEINFO(ICalculator);
//
//   // ICalculator.cpp
//   BOOST_DESCRIBE_STRUCT(ICalculator, (), (Add))
//   QM_TYPEINFO_INTERFACE(ICalculator, void, "{9A60C8ED-CEB2-4E09-87D4-4A16F496E5FE}", "Add(n1, n2)")
//
// The signature text names every parameter of every described method, "var" or "out" before the
// name of a parameter taken by non-const reference ("var" is the default there); const references
// and values are const parameters. A derived interface names its parent instead of void and lists
// only its own methods.

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>

#include <stdexcept>
#include <tuple>

#include "platform/typeinfo/TypeInfo.h"

namespace plat {

enum TParamDirection : uint8_t { pdConst, pdVar, pdOut };

struct TInterfaceParamInfo {
  std::string Name;
  TParamDirection Direction = pdConst;
  const TTypeInfo* Type = nullptr;
  bool ByValue = false;  // passed by value (not by reference)
};

struct TInterfaceInfo;

struct TInterfaceMethodInfo {
  std::string Name;
  std::vector<TInterfaceParamInfo> Params;
  const TTypeInfo* ResultType = nullptr;  // null for a procedure
  const TInterfaceInfo* Owner = nullptr;  // the interface that declares the method
  // Calls the method on Intf (the instance seen as the declaring interface, from Owner->Cast) with
  // Args[i] the address of typed storage of parameter i; Result the storage of the result.
  void (*Invoke)(void* Intf, void* const* Args, void* Result) = nullptr;
};

struct TInterfaceInfo {
  std::string Name;
  TGUID GUID;
  bool HasGUID = false;
  const TInterfaceInfo* Parent = nullptr;
  std::vector<TInterfaceMethodInfo> Methods;  // own methods, declaration order
  // The instance as this interface (null when its class does not implement it).
  void* (*Cast)(TObject* Instance) = nullptr;
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional); false for anything else.
bool TextToGUID(std::string_view Text, TGUID& GUID);
std::string GUIDToText(const TGUID& GUID);

template <class I>
const TInterfaceInfo* InterfaceInfoOf() {
  return QmInterfaceInfo(static_cast<I*>(nullptr));
}

namespace typeinfo_detail {

template <class F>
struct MemFn;
template <class I, class R, class... A>
struct MemFn<R (I::*)(A...)> {
  using Intf = I;
  using Ret = R;
  using Args = std::tuple<A...>;
};

template <class A>
std::remove_cvref_t<A>& ArgRef(void* p) {
  return *static_cast<std::remove_cvref_t<A>*>(p);
}

template <auto M>
void InvokeMethod(void* Intf, void* const* Args, void* Result) {
  using T = MemFn<decltype(M)>;
  using R = typename T::Ret;
  auto* self = static_cast<typename T::Intf*>(Intf);
  [&]<size_t... N>(std::index_sequence<N...>) {
    if constexpr (std::is_void_v<R>) {
      (void)Result;
      (self->*M)(ArgRef<std::tuple_element_t<N, typename T::Args>>(Args[N])...);
    } else {
      *static_cast<R*>(Result) = (self->*M)(ArgRef<std::tuple_element_t<N, typename T::Args>>(Args[N])...);
    }
  }(std::make_index_sequence<std::tuple_size_v<typename T::Args>>{});
}

// The parameter list of one method from the signature text: names and their "var"/"out" marks.
std::vector<std::pair<std::string, TParamDirection>> SignatureParams(std::string_view Signatures,
                                                                     std::string_view Method, bool& Found);

template <class A>
TInterfaceParamInfo ParamOf() {
  TInterfaceParamInfo p;
  using U = std::remove_cvref_t<A>;
  p.Type = TypeInfoOf<U>();
  p.ByValue = !std::is_reference_v<A>;
  const bool mutableRef = std::is_lvalue_reference_v<A> && !std::is_const_v<std::remove_reference_t<A>>;
  p.Direction = mutableRef ? pdVar : pdConst;
  return p;
}

template <auto M>
TInterfaceMethodInfo MethodOf(const TInterfaceInfo* Owner, std::string_view Name, std::string_view Signatures) {
  using T = MemFn<decltype(M)>;
  TInterfaceMethodInfo m;
  m.Name = std::string(Name);
  m.Owner = Owner;
  m.Invoke = &InvokeMethod<M>;
  if constexpr (!std::is_void_v<typename T::Ret>) m.ResultType = TypeInfoOf<typename T::Ret>();
  [&]<size_t... N>(std::index_sequence<N...>) {
    (m.Params.push_back(ParamOf<std::tuple_element_t<N, typename T::Args>>()), ...);
  }(std::make_index_sequence<std::tuple_size_v<typename T::Args>>{});
  bool found = false;
  auto names = SignatureParams(Signatures, Name, found);
  if (!found || names.size() != m.Params.size())
    throw std::logic_error(std::string("interface method ") + std::string(Name) +
                           ": the signature text does not name its parameters");
  for (size_t i = 0; i < names.size(); i++) {
    m.Params[i].Name = names[i].first;
    if (names[i].second == pdOut) {
      if (m.Params[i].Direction != pdVar)
        throw std::logic_error(std::string("interface method ") + std::string(Name) + ": out parameter " +
                               names[i].first + " is not taken by reference");
      m.Params[i].Direction = pdOut;
    }
  }
  return m;
}

template <class I, class Parent>
const TInterfaceInfo* BuildInterface(const char* Name, const char* GUIDText, std::string_view Signatures) {
  auto* info = new TInterfaceInfo;
  info->Name = Name;
  info->HasGUID = GUIDText && *GUIDText && TextToGUID(GUIDText, info->GUID);
  if constexpr (!std::is_void_v<Parent>) info->Parent = InterfaceInfoOf<Parent>();
  info->Cast = [](TObject* o) -> void* { return o ? dynamic_cast<I*>(o) : nullptr; };
  using Members = boost::describe::describe_members<I, boost::describe::mod_public | boost::describe::mod_function>;
  boost::mp11::mp_for_each<Members>([&](auto D) {
    info->Methods.push_back(MethodOf<decltype(D)::pointer>(info, decltype(D)::name, Signatures));
  });
  return info;
}

}  // namespace typeinfo_detail
}  // namespace plat

#define QM_DECLARE_INTERFACEINFO(I) const ::plat::TInterfaceInfo* QmInterfaceInfo(I*)

#define QM_TYPEINFO_INTERFACE(I, Parent, GUIDText, Signatures)                                      \
  const ::plat::TInterfaceInfo* QmInterfaceInfo(I*) {                                               \
    static const ::plat::TInterfaceInfo* info =                                                     \
        ::plat::typeinfo_detail::BuildInterface<I, Parent>(#I, GUIDText, Signatures);              \
    return info;                                                                                    \
  }
