/*
 * Describes the service interfaces and their value types to the type information, and defines the
 * client-side proxies. A proxy method holds no logic: it passes its own name and its arguments to
 * FakeCall and returns what that gives back. The names therefore appear in the description list,
 * in the signature text and in the FakeCall strings, and the compiler does not compare the strings
 * with the rest. A renamed method has to be changed in all of them.
 */
#include "lib/orm/SQLite3/tests/ServiceTestSupport.h"


#include "platform/typeinfo/Describe.h"

namespace servicetest {

std::atomic<int32_t> gLiveCounters{0};
// Until the first Next it holds a default id, which equals that of no running thread.
std::atomic<std::thread::id> gLastNextThread;

// The signature text that follows marks both parameters of Swap as var, since the method writes to
// them. Unmarked parameters are inputs only.
BOOST_DESCRIBE_STRUCT(ICalculator, (), (Add, Multiply, Nothing, Concat, Swap, Fail, Picture))
QM_TYPEINFO_INTERFACE(ICalculator, void, "{9A60C8ED-CEB2-4E09-87D4-4A16F496E5FE}",
                      "Add(n1, n2) Multiply(n1, n2) Nothing() Concat(a, b) Swap(var a, var b) Fail(why) "
                      "Picture(size)")

BOOST_DESCRIBE_STRUCT(ICounter, (), (Next, Session))
QM_TYPEINFO_INTERFACE(ICounter, void, "{1F4C3E2A-0B7D-4C9E-8A61-5D2F3B4C6E70}", "Next() Session()")

BOOST_DESCRIBE_ENUM(TColor, Red, Green, Blue)
QM_TYPEINFO_ENUM(TColor)
BOOST_DESCRIBE_STRUCT(TPoint3, (), (X, Y, Name))
QM_TYPEINFO_RECORD(TPoint3)
BOOST_DESCRIBE_STRUCT(TPerson, (plat::TPersistent), (Name, Age))
QM_TYPEINFO_CLASS(TPerson, "uServiceTest")
BOOST_DESCRIBE_STRUCT(TLineItem, (plat::TCollectionItem), (Label, Qty))
QM_TYPEINFO_CLASS(TLineItem, "uServiceTest")
BOOST_DESCRIBE_STRUCT(TLineItems, (TInterfacedCollection), ())
QM_TYPEINFO_CLASS(TLineItems, "uServiceTest")

BOOST_DESCRIBE_STRUCT(IEveryType, (),
                      (Bool, Enum, Set, Int, Card, Int64, Dbl, Date, Curr, Utf8, Utf16, Wide, Rec, Arr, Obj, Coll))
QM_TYPEINFO_INTERFACE(IEveryType, void, "{C0FFEE00-1234-4ABC-9DEF-0123456789AB}",
                      "Bool(in, io, out out) Enum(in, io, out out) Set(in, io, out out) Int(in, io, out out) "
                      "Card(in, io, out out) Int64(in, io, out out) Dbl(in, io, out out) Date(in, io, out out) "
                      "Curr(in, io, out out) Utf8(in, io, out out) Utf16(in, io, out out) Wide(in, io, out out) "
                      "Rec(in, io, out out) Arr(in, io, out out) Obj(in, io, out out) Coll(in, io, out out)")

// ---- implementations ----------------------------------------------------------------------------

BOOST_DESCRIBE_STRUCT(TCalculator, (plat::TObject), ())
QM_TYPEINFO_CLASS(TCalculator, "uServiceTest")
BOOST_DESCRIBE_STRUCT(TCounter, (plat::TObject), ())
QM_TYPEINFO_CLASS(TCounter, "uServiceTest")
BOOST_DESCRIBE_STRUCT(TEveryType, (plat::TObject), ())
QM_TYPEINFO_CLASS(TEveryType, "uServiceTest")

// ---- proxies ------------------------------------------------------------------------------------

class TCalculatorFake : public ICalculator, public TInterfacedObjectFake {
 public:
  using TInterfacedObjectFake::TInterfacedObjectFake;
  int32_t Add(int32_t n1, int32_t n2) override { return FakeCall<int32_t>("Add", n1, n2); }
  double Multiply(double n1, double n2) override { return FakeCall<double>("Multiply", n1, n2); }
  void Nothing() override { FakeCall<void>("Nothing"); }
  RawUTF8 Concat(const RawUTF8& a, const RawUTF8& b) override { return FakeCall<RawUTF8>("Concat", a, b); }
  // There is no result, so the exchanged values can only come back through the two references.
  void Swap(RawUTF8& a, RawUTF8& b) override { FakeCall<void>("Swap", a, b); }
  int32_t Fail(const RawUTF8& why) override { return FakeCall<int32_t>("Fail", why); }
  TServiceCustomAnswer Picture(int32_t size) override { return FakeCall<TServiceCustomAnswer>("Picture", size); }
};
// Ties the proxy class to its interface, and each interface here has one such line after its
// proxy.
QM_SERVICE_PROXY(ICalculator, TCalculatorFake);

class TCounterFake : public ICounter, public TInterfacedObjectFake {
 public:
  using TInterfacedObjectFake::TInterfacedObjectFake;
  int32_t Next() override { return FakeCall<int32_t>("Next"); }
  int32_t Session() override { return FakeCall<int32_t>("Session"); }
};
QM_SERVICE_PROXY(ICounter, TCounterFake);

class TEveryTypeFake : public IEveryType, public TInterfacedObjectFake {
 public:
  using TInterfacedObjectFake::TInterfacedObjectFake;
// Writes one override per value type, with #N turning the method name into the string for
// FakeCall. QM_EVERY(bool, Bool) becomes a method Bool(bool in, bool& io, bool& out) that calls
// FakeCall with "Bool".
#define QM_EVERY(T, N) \
  T N(T in, T& io, T& out) override { return FakeCall<T>(#N, in, io, out); }
  // These types are passed by value, as IEveryType declares them. The strings, the record and the
  // array need const T& to match their declarations, so the macro is undefined and defined again
  // for them.
  QM_EVERY(bool, Bool)
  QM_EVERY(TColor, Enum)
  QM_EVERY(TColors, Set)
  QM_EVERY(int32_t, Int)
  QM_EVERY(uint32_t, Card)
  QM_EVERY(int64_t, Int64)
  QM_EVERY(double, Dbl)
  QM_EVERY(plat::TDateTime, Date)
  QM_EVERY(plat::TCurrency, Curr)
#undef QM_EVERY
#define QM_EVERY(T, N) \
  T N(const T& in, T& io, T& out) override { return FakeCall<T>(#N, in, io, out); }
  QM_EVERY(RawUTF8, Utf8)
  QM_EVERY(std::u16string, Utf16)
  QM_EVERY(WideString, Wide)
  QM_EVERY(TPoint3, Rec)
  QM_EVERY(std::vector<int32_t>, Arr)
#undef QM_EVERY
  int32_t Obj(TPerson* in, TPerson*& io, TPerson*& out) override { return FakeCall<int32_t>("Obj", in, io, out); }
  // Written out by hand, like Obj, because the result is an int32_t and not the parameter type,
  // which the macro cannot express.
  int32_t Coll(TLineItems* in, TLineItems*& io, TLineItems*& out) override {
    return FakeCall<int32_t>("Coll", in, io, out);
  }
};
QM_SERVICE_PROXY(IEveryType, TEveryTypeFake);

}  // namespace servicetest
