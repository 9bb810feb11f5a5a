// Interface-based services: reading interfaces, contracts and their hash, the containers, server
// execution in every instance mode with its error texts, rights, main-thread execution, raw
// requests from Python over the local socket, and client proxies in both routings.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "lib/orm/KorParse.h"
#include "lib/orm/KorZip.h"
#include "lib/orm/SQLite3/tests/ClientTestSupport.h"
#include "lib/orm/SQLite3/tests/ServiceTestSupport.h"
#include "platform/Messages.h"
#include "testsupport/Fuzz.h"
#include "platform/typeinfo/Describe.h"

using namespace kor;
using namespace servicetest;
using clienttest::ServerFixture;
using clienttest::Transport;

// ---- interfaces that break the reading rules ----------------------------------------------------

namespace servicetest {

// Tests interface-based services from reading an interface to calling it from a remote client.
// Most of the small interfaces declared first break one reading rule, and their type information
// is described by hand below them. The tests then register implementation classes on a fixture's
// server and call them in one of three ways: straight through URI with full rights, through a
// signed session, or through a client proxy. Instance lifetime is observed from outside through a
// counter of live objects and the id in the JSON answer. The tick source and the main-thread queue
// are shared by the whole process, so tests that set them must put them back.
struct IDupParent {
  virtual ~IDupParent() = default;
  virtual void Run() = 0;
};
// In C++ run and Run are two separate methods, but service method names are matched without regard
// to case, so the child's run collides with the inherited Run.
struct IDupChild : IDupParent {
  virtual void run(int32_t a) = 0;
};
// Self and the result count as arguments too: 31 declared parameters + Self + Result = 33, one
// above the limit of 32.
struct IManyParams {
  virtual ~IManyParams() = default;
  virtual int32_t Many(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                       int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                       int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                       int32_t) = 0;
};
// A 16-bit integer is not among the accepted parameter types; the error names it SmallInt, while
// the 32-bit and 64-bit integers of the other interfaces pass.
struct IShortParam {
  virtual ~IShortParam() = default;
  virtual void Short(int16_t s) = 0;
};
// The record is passed by plain value, which gives no direction. The same TPoint3 is accepted once
// it is declared const, as StorageSizesAndKinds does.
struct IRecordByValue {
  virtual ~IRecordByValue() = default;
  virtual void Take(TPoint3 p) = 0;
};
// Has 40 values, b0 to b39, so a set of them at one bit per value needs 40 bits, or 5 bytes. This
// serves the set check; the enumeration itself breaks no rule.
enum class TBig : uint8_t {
  b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15, b16, b17, b18, b19,
  b20, b21, b22, b23, b24, b25, b26, b27, b28, b29, b30, b31, b32, b33, b34, b35, b36, b37, b38, b39
};
QM_DECLARE_TYPEINFO(TBig);
struct IBigSet {
  virtual ~IBigSet() = default;
  virtual void Take(plat::TSet<TBig> s) = 0;
};
// Has no methods to describe, which the reader reports as an interface without RTTI.
struct IEmpty {
  virtual ~IEmpty() = default;
};
// Has a method, unlike IEmpty, so the lack of a GUID is the one thing left to refuse.
struct INoGUID {
  virtual ~INoGUID() = default;
  virtual void Run() = 0;
};
// Takes the base collection class. The reader insists on a descendant of TInterfacedCollection,
// and the error names the parameter as well as the method.
struct IPlainCollection {
  virtual ~IPlainCollection() = default;
  virtual void Take(plat::TCollection* c) = 0;
};
// Objects may travel as parameters, as the Obj call in the proxy test shows, but an object as the
// function result is refused.
struct IObjectResult {
  virtual ~IObjectResult() = default;
  virtual TPerson* Make() = 0;
};
// A custom answer replaces the JSON result array with a header and raw content, so there would be
// no place left to send the changed n back.
struct ICustomVar {
  virtual ~ICustomVar() = default;
  virtual TServiceCustomAnswer Get(int32_t& n) = 0;
};
struct IClientItem {
  virtual ~IClientItem() = default;
  virtual void Run() = 0;
};
// Breaks no rule. One method returns nothing and the other an integer, so the contract can be
// compared with and without a Result entry.
struct ISelfOnly {
  virtual ~ISelfOnly() = default;
  virtual void Ping() = 0;
  virtual int32_t Pong() = 0;
};

// The last text of each interface entry supplies the parameter names, which the C++ method
// description does not carry, so it must keep the order of the declaration. The second argument is
// the parent interface, or void; naming IDupParent as the parent of IDupChild is what brings the
// inherited Run into the duplicate check.
BOOST_DESCRIBE_STRUCT(IDupParent, (), (Run))
QM_TYPEINFO_INTERFACE(IDupParent, void, "{00000001-0000-0000-0000-000000000001}", "Run()")
BOOST_DESCRIBE_STRUCT(IDupChild, (IDupParent), (run))
QM_TYPEINFO_INTERFACE(IDupChild, IDupParent, "{00000001-0000-0000-0000-000000000002}", "run(a)")
BOOST_DESCRIBE_STRUCT(IManyParams, (), (Many))
QM_TYPEINFO_INTERFACE(IManyParams, void, "{00000001-0000-0000-0000-000000000003}",
                      "Many(p1,p2,p3,p4,p5,p6,p7,p8,p9,p10,p11,p12,p13,p14,p15,p16,p17,p18,p19,p20,p21,p22,p23,p24,"
                      "p25,p26,p27,p28,p29,p30,p31)")
BOOST_DESCRIBE_STRUCT(IShortParam, (), (Short))
QM_TYPEINFO_INTERFACE(IShortParam, void, "{00000001-0000-0000-0000-000000000004}", "Short(s)")
BOOST_DESCRIBE_STRUCT(IRecordByValue, (), (Take))
QM_TYPEINFO_INTERFACE(IRecordByValue, void, "{00000001-0000-0000-0000-000000000005}", "Take(p)")
BOOST_DESCRIBE_ENUM(TBig, b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15, b16, b17, b18, b19,
                    b20, b21, b22, b23, b24, b25, b26, b27, b28, b29, b30, b31, b32, b33, b34, b35, b36, b37, b38, b39)
QM_TYPEINFO_ENUM(TBig)
BOOST_DESCRIBE_STRUCT(IBigSet, (), (Take))
QM_TYPEINFO_INTERFACE(IBigSet, void, "{00000001-0000-0000-0000-000000000006}", "Take(s)")
BOOST_DESCRIBE_STRUCT(IEmpty, (), ())
QM_TYPEINFO_INTERFACE(IEmpty, void, "{00000001-0000-0000-0000-000000000007}", "")
BOOST_DESCRIBE_STRUCT(INoGUID, (), (Run))
QM_TYPEINFO_INTERFACE(INoGUID, void, "", "Run()")
BOOST_DESCRIBE_STRUCT(IPlainCollection, (), (Take))
QM_TYPEINFO_INTERFACE(IPlainCollection, void, "{00000001-0000-0000-0000-000000000008}", "Take(c)")
BOOST_DESCRIBE_STRUCT(IObjectResult, (), (Make))
QM_TYPEINFO_INTERFACE(IObjectResult, void, "{00000001-0000-0000-0000-000000000009}", "Make()")
BOOST_DESCRIBE_STRUCT(ICustomVar, (), (Get))
QM_TYPEINFO_INTERFACE(ICustomVar, void, "{00000001-0000-0000-0000-00000000000A}", "Get(var n)")
BOOST_DESCRIBE_STRUCT(IClientItem, (), (Run))
QM_TYPEINFO_INTERFACE(IClientItem, void, "{00000001-0000-0000-0000-00000000000B}", "Run()")
BOOST_DESCRIBE_STRUCT(ISelfOnly, (), (Ping, Pong))
QM_TYPEINFO_INTERFACE(ISelfOnly, void, "{00000001-0000-0000-0000-00000000000C}", "Ping() Pong()")

}  // namespace servicetest

namespace {

const char* const kPython = "/usr/bin/python3";

std::string Golden(const char* Name) { return (qmtest::SourceDir() / "lib/orm/SQLite3/tests/golden" / Name).string(); }

// With -e, jq exits with 0 when the last value is neither false nor null. Malformed JSON, a
// failing filter and a missing jq therefore all come out as false, which is why callers first
// require the tool.
bool JqTrue(const std::string& Json, const std::string& Filter = ".") {
  return qmtest::Run("jq -e " + qmtest::ShellQuote(Filter) + " >/dev/null 2>&1", Json).exitCode == 0;
}

struct Answer {
  int32_t Status = 0;
  RawUTF8 Resp, Head;
};
// Calls the server directly, without a transport or a signed session, and with full rights. The
// HTTP-like status is taken from the low half of what URI returns; body and headers come back
// through the references.
Answer Call(TSQLRestServer& S, const RawUTF8& Url, const RawUTF8& Body, const RawUTF8& Method = "POST") {
  Answer a;
  a.Status = static_cast<int32_t>(S.URI(Url, Method, Body, a.Resp, a.Head, &FULL_ACCESS_RIGHTS_SERVICE).Lo);
  return a;
}

// ServiceRegister takes a list of interfaces; this builds the list of one that the tests need.
template <class I>
std::vector<const plat::TInterfaceInfo*> One() {
  return {plat::InterfaceInfoOf<I>()};
}

// A factory that only reads the interface.
struct PlainFactory : TServiceFactory {
  using TServiceFactory::TServiceFactory;
  // Gives out no instance, since the tests using this factory look at nothing but the methods and
  // the contract built from the interface.
  bool Get(std::shared_ptr<void>&) override { return false; }
  RawUTF8 RetrieveSignature() override { return fContract; }
};

// Stands in for the millisecond clock, so that a test can let half an hour pass, or make the
// counter wrap, without waiting.
uint32_t gTick = 1000;
uint32_t ManualTick() { return gTick; }

// Gives each test a new server, so registrations and instance numbers start afresh. Tests that
// need a second server within their body replace fx themselves.
struct ServiceServer : ::testing::Test {
  void SetUp() override { fx = std::make_unique<ServerFixture>(); }
  // The tick source is static and outlives the fixture; left in place, the frozen manual clock
  // would carry over into later tests.
  void TearDown() override { TServiceFactoryServer::SetTickSource(nullptr); }
  TServiceFactoryServer* Register(const plat::TClassInfo* Impl, std::vector<const plat::TInterfaceInfo*> I,
                                  TServiceInstanceImplementation Mode) {
    return fx->server->ServiceRegister(Impl, I, Mode);
  }
  std::unique_ptr<ServerFixture> fx;
};

}  // namespace

// ---- contracts and containers -------------------------------------------------------------------

TEST_F(ServiceServer, InterfaceReadingErrors) {
  struct Case {
    const plat::TInterfaceInfo* I;
    const char* Text;
  };
  const Case cases[] = {
      {plat::InterfaceInfoOf<IDupChild>(), "IDupChild.run method: duplicated name"},
      {plat::InterfaceInfoOf<IManyParams>(), "IManyParams.Many method has too many parameters: 33>32"},
      {plat::InterfaceInfoOf<IShortParam>(), "IShortParam.Short: s parameter has unexpected type SmallInt"},
      {plat::InterfaceInfoOf<IRecordByValue>(),
       "IRecordByValue.Take: p record parameter should be declared as const, var or out"},
      {plat::InterfaceInfoOf<IBigSet>(), "set too big in IBigSet.Take method s parameter"},
      {plat::InterfaceInfoOf<IEmpty>(), "IEmpty interface has no RTTI"},
      {plat::InterfaceInfoOf<INoGUID>(), "INoGUID interface has no GUID"},
      {plat::InterfaceInfoOf<IPlainCollection>(),
       "IPlainCollection.Take: TCollection parameter \"c\" should inherit from TInterfacedCollection"},
      {plat::InterfaceInfoOf<IObjectResult>(), "IObjectResult.Make: unexpected result type TPerson"},
      {plat::InterfaceInfoOf<ICustomVar>(),
       "ICustomVar.Get: var/out parameter \"n\" not allowed with TServiceCustomAnswer result"},
      {plat::InterfaceInfoOf<IClientItem>(), "\"ClientItem\" interface name is already used by a SQL table name"},
  };
  // Each interface must be refused with its own text. Looking for the text as a part of the
  // message leaves room for a prefix or suffix, and the trace names the interface whose check
  // failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.I->Name);
    try {
      // A fault may be raised by the validation or by the construction of the factory. Both stand
      // in one try block, so the test does not fix which of the two finds it.
      ServerServices(fx->server.get())->ValidateInterfaces({&c.I, 1});
      PlainFactory f(fx->server.get(), c.I, sicShared);
      ADD_FAILURE() << "no error";
    } catch (const EServiceException& e) {
      EXPECT_NE(std::string(e.what()).find(c.Text), std::string::npos) << e.what();
    }
  }
  // The class must implement the interface; client-driven custom answers are refused.
  EXPECT_THROW(
      {
        try {
          Register(plat::ClassInfoFor<TCalculator>(), One<ICounter>(), sicSingle);
        } catch (const EServiceException& e) {
          EXPECT_STREQ(e.what(), "Interface ICounter not found in TCalculator implementation");
          // Rethrown so that EXPECT_THROW still sees the exception after its text has been
          // compared; swallowing it here would make the outer check fail.
          throw;
        }
      },
      EServiceException);
  try {
    // Picture returns a custom answer, whose raw content has no id field. A client-driven caller
    // would have no way to learn the number of its instance, and the registration is refused as a
    // whole.
    Register(plat::ClassInfoFor<TCalculator>(), One<ICalculator>(), sicClientDriven);
    ADD_FAILURE();
  } catch (const EServiceException& e) {
    EXPECT_STREQ(e.what(), "ICalculator.Picture: sicClientDriven mode not allowed with TServiceCustomAnswer result");
  }
}

TEST_F(ServiceServer, StorageSizesAndKinds) {
  // An enumeration of 300 values: described by hand, as no enumeration of the program is that big.
  static plat::TEnumInfo bigEnum;
  bigEnum.MinValue = 0;
  bigEnum.MaxValue = 299;
  static plat::TTypeInfo bigType;
  bigType.Kind = plat::tkEnumeration;
  bigType.Name = "TBig300";
  // The values 0 to 299 do not fit in one byte, so the type is declared as an unsigned 16-bit
  // word. This is where the size of 2 expected for argument e comes from, against 1 for the small
  // TColor.
  bigType.Size = 2;
  bigType.OrdType = plat::otUWord;
  bigType.MaxValue = 299;
  bigType.Enum = &bigEnum;
  static plat::TInterfaceInfo info;
  info.Name = "IBig300";
  info.HasGUID = plat::TextToGUID("{00000001-0000-0000-0000-0000000000FF}", info.GUID);
  plat::TInterfaceMethodInfo m;
  m.Name = "Take";
  // The methods are described by hand as well, so the link back to the interface must be set here;
  // it points at the static info, which outlives the local m copied into it below.
  m.Owner = &info;
  m.Params = {{"e", plat::pdConst, &bigType, true},
              {"c", plat::pdVar, plat::TypeInfoOf<TColor>(), false},
              {"s", plat::pdOut, plat::TypeInfoOf<TColors>(), false},
              {"i", plat::pdConst, plat::TypeInfoOf<int64_t>(), true},
              {"r", plat::pdConst, plat::TypeInfoOf<TPoint3>(), false},
              {"w", plat::pdConst, plat::TypeInfoOf<WideString>(), false},
              {"u", plat::pdConst, plat::TypeInfoOf<std::u16string>(), false}};
  m.ResultType = plat::TypeInfoOf<bool>();
  info.Methods = {m};
  PlainFactory f(fx->server.get(), &info, sicSingle);
  const TServiceMethod& sm = f.Methods()[0];
  struct Expect {
    TServiceMethodValueType Type;
    TServiceMethodValueVar Var;
    int32_t Size, IndexVar;
  };
  // IndexVar counts separately for each kind of storage. The 64-bit kind takes e, c, s, i and the
  // result as 0, 1, 2, 3 and 4, while the record, the wide string and the string each start again
  // at 0 in their own kind.
  const Expect expect[] = {{smvSelf, smvvSelf, 4, 0},          {smvEnum, smvv64, 2, 0},
                           {smvEnum, smvv64, 1, 1},            {smvSet, smvv64, 1, 2},
                           {smvInt64, smvv64, 8, 3},           {smvRecord, smvvRecord, 4, 0},
                           {smvWideString, smvvWideString, 4, 0}, {smvString, smvvString, 4, 0},
                           {smvBoolean, smvv64, 1, 4}};
  ASSERT_EQ(sm.Args.size(), std::size(expect));
  for (size_t i = 0; i < sm.Args.size(); i++) {
    SCOPED_TRACE(sm.Args[i].ParamName);
    EXPECT_EQ(sm.Args[i].ValueType, expect[i].Type);
    EXPECT_EQ(sm.Args[i].ValueVar, expect[i].Var);
    EXPECT_EQ(sm.Args[i].SizeInStorage, expect[i].Size);
    EXPECT_EQ(sm.Args[i].IndexVar, expect[i].IndexVar);
    EXPECT_EQ(sm.Args[i].OffsetInStack, 0);
  }
  // Self is argument 0 and the seven parameters are 1 to 7, so the result comes last at 8.
  EXPECT_EQ(sm.ArgsResultIndex, 8);
  // Five arguments share the 64-bit storage: the enumerations e and c, the set s, the integer i
  // and the boolean result.
  EXPECT_EQ(sm.ArgsUsedCount[smvv64], 5);
  EXPECT_TRUE(sm.ArgsUsed.Contains(smvWideString));
  EXPECT_FALSE(sm.ArgsUsed.Contains(smvDynArray));
  // The contract turns const into the direction "in" and out into "out", and it describes a set by
  // its element type.
  EXPECT_NE(f.Contract().find("{\"argument\":\"e\",\"direction\":\"in\",\"type\":\"TBig300\"}"), RawUTF8::npos);
  EXPECT_NE(f.Contract().find("{\"argument\":\"s\",\"direction\":\"out\",\"type\":\"set of TColor\"}"), RawUTF8::npos)
      << f.Contract();
}

TEST_F(ServiceServer, ContractHashAndLookups) {
  QM_REQUIRE_TOOL("jq");
  // The mode matters here: the contract text names the implementation mode, so registering with
  // anything but sicShared would no longer match the golden file, and the hash would change with
  // it.
  TServiceFactoryServer* f = Register(plat::ClassInfoFor<TCalculator>(), One<ICalculator>(), sicShared);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->InterfaceURI(), "Calculator");
  EXPECT_EQ(f->InterfaceMangledURI().size(), 22u);
  EXPECT_EQ(f->Contract(), qmtest::ReadFile(Golden("CalculatorContract.json")));
  EXPECT_TRUE(JqTrue(f->Contract(), ".contract == \"Calculator\" and (.methods | length) == 7"));
  // The hash: Hash32 then CRC-32 of the contract, upper-case hex, quoted; the CRC half as Python's.
  ASSERT_EQ(f->ContractHash().size(), 18u);
  const std::string crc = qmtest::Run(std::string(kPython) + " -c 'import sys,zlib; print(\"%08X\" % zlib.crc32(sys.stdin.buffer.read()))'",
                                      f->Contract()).output;
  // Python's print ends its output with a line feed, so one is added to our half before comparing.
  EXPECT_EQ(f->ContractHash().substr(9, 8) + "\n", crc);
  char h[9];
  std::snprintf(h, sizeof h, "%08X", Hash32(f->Contract().data(), f->Contract().size()));
  EXPECT_EQ(f->ContractHash().substr(1, 8), h);
}

TEST_F(ServiceServer, NamesAndMangledURIs) {
  Register(plat::ClassInfoFor<TCounter>(), One<ICounter>(), sicSingle);
  Register(plat::ClassInfoFor<TCalculator>(), One<ICalculator>(), sicShared);
  TServiceContainer* c = fx->server->Services();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Count(), 2);
  // The number packs the service index into the low 16 bits and the method index above them.
  // Calculator was registered second, so its index is 1; Add, its first method, has number 3,
  // because the numbers below it belong to the internal underscore names such as _contract_ (1).
  // Letter case in the name makes no difference.
  EXPECT_EQ(c->InterfaceMethod("calculator.ADD"), 1 + (3 << 16));
  EXPECT_EQ(c->InterfaceMethod("Calculator._contract_"), 1 + (1 << 16));
  EXPECT_EQ(c->GetService("CALCULATOR"), c->Index(1));
  EXPECT_EQ(c->GUID(plat::InterfaceInfoOf<ICounter>()->GUID), c->Index(0));
  EXPECT_EQ(c->Info(plat::InterfaceInfoOf<ICalculator>()), c->Index(1));
  EXPECT_EQ(c->Index(2), nullptr);
  // A second registration of the same interface fails and keeps the first.
  try {
    Register(plat::ClassInfoFor<TCalculator>(), One<ICalculator>(), sicSingle);
    ADD_FAILURE();
  } catch (const EServiceException& e) {
    EXPECT_STREQ(e.what(), "ICalculator GUID already registered");
  }
  EXPECT_EQ(c->Count(), 2);
  const RawUTF8 mangled = c->Index(1)->InterfaceMangledURI();
  // The switch replaces the names instead of adding a second set: the plain name gives -1 while it
  // is on, and works again with the same number after it is turned off.
  c->SetExpectMangledURI(true);
  EXPECT_EQ(c->InterfaceMethod("Calculator.Add"), -1);
  EXPECT_EQ(c->InterfaceMethod(mangled + ".Add"), 1 + (3 << 16));
  EXPECT_EQ(Call(*fx->server, "root/" + mangled + ".Add", "[4,5]").Resp, "{\"result\":[9],\"id\":0}");
  c->SetExpectMangledURI(false);
  EXPECT_EQ(c->InterfaceMethod("Calculator.Add"), 1 + (3 << 16));
}

TEST_F(ServiceServer, SelfOnlyContract) {
  // The contract of a method without arguments lists only Self.
  PlainFactory plain(fx->server.get(), plat::InterfaceInfoOf<ISelfOnly>(), sicSingle);
  // Ping returns nothing and so ends after Self, while Pong gets a Result entry with direction
  // "out". The mode passed to the factory appears as "implementation":"single".
  EXPECT_EQ(plain.Contract(),
            "{\"contract\":\"SelfOnly\",\"implementation\":\"single\",\"methods\":["
            "{\"method\":\"Ping\",\"arguments\":[{\"argument\":\"Self\",\"direction\":\"in\",\"type\":\"self\"}]},"
            "{\"method\":\"Pong\",\"arguments\":[{\"argument\":\"Self\",\"direction\":\"in\",\"type\":\"self\"},"
            "{\"argument\":\"Result\",\"direction\":\"out\",\"type\":\"integer\"}]}]}");
}

// ---- execution on the server --------------------------------------------------------------------

TEST_F(ServiceServer, CallsAndErrors) {
  QM_REQUIRE_TOOL("jq");
  Register(plat::ClassInfoFor<TCalculator>(), One<ICalculator>(), sicSingle);
  struct Case {
    const char* Url;
    const char* Body;
    int32_t Status;
    const char* Resp;  // exact answer, or a jq filter on the error when it starts with '.'
  };
  // Status 400 stands for a request that cannot be run: wrong JSON shape, wrong value type, too
  // few values, no body or an unknown method. Status 500 stands for an exception raised by the
  // implementation itself, as Fail does. The second row shows that names ignore case and that
  // blanks around the values are accepted.
  const Case cases[] = {
      {"root/Calculator.Add", "[1,2]", 200, "{\"result\":[3],\"id\":0}"},
      {"root/calculator.add", " [ 40 , 2 ] ", 200, "{\"result\":[42],\"id\":0}"},
      {"root/Calculator.Multiply", "[1.5,4]", 200, "{\"result\":[6],\"id\":0}"},
      {"root/Calculator.Nothing", "[]", 200, "{\"result\":[],\"id\":0}"},
      {"root/Calculator.Concat", "[\"a\\\"\",\"\\u00e9\"]", 200, "{\"result\":[\"a\\\"\xC3\xA9\"],\"id\":0}"},
      {"root/Calculator.Swap", "[\"x\",\"y\"]", 200, "{\"result\":[\"y\",\"x\"],\"id\":0}"},
      {"root/Calculator.Fail", "[\"boom\"]", 500, ".ErrorText == \"ECalculatorError: boom\""},
      {"root/Calculator.Add", "{\"a\":1}", 400, ".ErrorCode == 400"},
      {"root/Calculator.Add", "[\"1\",2]", 400, ".ErrorCode == 400"},
      {"root/Calculator.Concat", "[1,\"b\"]", 400, ".ErrorCode == 400"},
      {"root/Calculator.Add", "[1]", 400, ".ErrorCode == 400"},
      {"root/Calculator.Add", "", 400, ".ErrorText == \"Parameters required\""},
      {"root/Calculator._contract_", "[]", 200, nullptr},
      {"root/Calculator._signature_", "[]", 400, ".ErrorCode == 400"},
      {"root/Calculator.Unknown", "[]", 400, ".ErrorCode == 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Url) + " " + c.Body);
    const Answer a = Call(*fx->server, c.Url, c.Body);
    EXPECT_EQ(a.Status, c.Status) << a.Resp;
    // The answer of _contract_ holds a computed hash, so the table leaves its text open and the
    // check follows after the loop.
    if (!c.Resp) continue;
    if (c.Resp[0] == '.')
      EXPECT_TRUE(JqTrue(a.Resp, c.Resp)) << a.Resp;
    else
      EXPECT_EQ(a.Resp, c.Resp);
  }
  const RawUTF8 contract = Call(*fx->server, "root/Calculator._contract_", "[]").Resp;
  // ContractHash carries its own quotes, so it is put into the expected JSON as it is.
  EXPECT_EQ(contract, "{\"result\":[" + fx->server->Services()->Index(0)->ContractHash() + "],\"id\":0}");
  // Must come after the table, which expects _signature_ to be refused while publishing is off.
  dynamic_cast<TServiceContainerServer*>(fx->server->Services())->SetPublishSignature(true);
  const Answer sig = Call(*fx->server, "root/Calculator._signature_", "[]");
  EXPECT_TRUE(JqTrue(sig.Resp, ".result[0].contract == \"Calculator\"")) << sig.Resp;
  // A custom answer: the header and the raw bytes.
  const Answer pic = Call(*fx->server, "root/Calculator.Picture", "[3]");
  EXPECT_EQ(pic.Status, 200);
  EXPECT_EQ(pic.Resp, "xxx");
  EXPECT_EQ(pic.Head, "Content-Type: image/png");
  // JSON-RPC routing: one URI per service.
  fx->server->SetServicesRouting(rmJSON_RPC);
  EXPECT_EQ(Call(*fx->server, "root/Calculator", "{\"method\":\"Add\",\"params\":[1,2],\"id\":0}").Resp,
            "{\"result\":[3],\"id\":0}");
  EXPECT_TRUE(JqTrue(Call(*fx->server, "root/Calculator", "{\"params\":[1,2]}").Resp,
                     ".ErrorText == \"Method name required\""));
  EXPECT_TRUE(JqTrue(Call(*fx->server, "root/Calculator", "{\"method\":\"Nope\",\"params\":[]}").Resp,
                     ".ErrorText == \"Unknown method\""));
}

TEST_F(ServiceServer, InstanceModes) {
  gTick = 1000;
  TServiceFactoryServer::SetTickSource(&ManualTick);
  QM_REQUIRE_TOOL("jq");
  Register(plat::ClassInfoFor<TCounter>(), One<ICounter>(), sicClientDriven);
  TSQLRestServer& S = *fx->server;
  // The counter covers the whole process, so the test compares against its value at the start and
  // not against zero.
  const int32_t live = gLiveCounters.load();
  // A call without a number creates a new instance and returns its id. That is why two such calls
  // both count to 1, under ids 1 and 2, while the call with /1 goes on to 2 on the first instance.
  EXPECT_EQ(Call(S, "root/Counter.Next", "[]").Resp, "{\"result\":[1],\"id\":1}");
  EXPECT_EQ(Call(S, "root/Counter.Next", "[]").Resp, "{\"result\":[1],\"id\":2}");
  EXPECT_EQ(Call(S, "root/Counter.Next/1", "[]").Resp, "{\"result\":[2],\"id\":1}");
  EXPECT_EQ(gLiveCounters.load(), live + 2);
  const Answer missing = Call(S, "root/Counter.Next/7", "[]");
  EXPECT_EQ(missing.Status, 400);
  EXPECT_TRUE(JqTrue(missing.Resp, ".ErrorText == \"Client driven instance id:7 not found or deprecated\""))
      << missing.Resp;
  // "_free_" releases once; the second answers not found.
  const Answer freed = Call(S, "root/Counter._free_/1", "[]");
  EXPECT_EQ(freed.Status, 200);
  EXPECT_EQ(freed.Resp, "");
  EXPECT_EQ(gLiveCounters.load(), live + 1);
  EXPECT_TRUE(JqTrue(Call(S, "root/Counter._free_/1", "[]").Resp,
                     ".ErrorText == \"Client driven instance id:1 not found or deprecated\""));
  // Time-out: instance 2 expires 1800 s after its last use, at the next call of the service.
  gTick += 1800 * 1000 + 1;
  EXPECT_EQ(Call(S, "root/Counter.Next", "[]").Resp, "{\"result\":[1],\"id\":3}");
  EXPECT_EQ(gLiveCounters.load(), live + 1);
  EXPECT_EQ(Call(S, "root/Counter.Next/2", "[]").Status, 400);
  // A wrapped tick counter frees every kept instance.
  gTick = 5;
  EXPECT_EQ(Call(S, "root/Counter.Next/3", "[]").Status, 400);
  EXPECT_EQ(gLiveCounters.load(), live);
}

TEST_F(ServiceServer, ModesNeedingSessions) {
  QM_REQUIRE_TOOL("jq");
  struct Case {
    TServiceInstanceImplementation Mode;
    const char* Name;
  };
  const Case cases[] = {{sicPerSession, "Per session"}, {sicPerUser, "Per user"}, {sicPerGroup, "Per group"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A server accepts an interface once, so each mode needs a server of its own.
    fx = std::make_unique<ServerFixture>();
    Register(plat::ClassInfoFor<TCounter>(), One<ICounter>(), c.Mode);
    // Call sends no session, and these three modes take their instance number from the session,
    // its user or its group. The request must fail instead of sharing one instance among
    // unidentified callers.
    const Answer a = Call(*fx->server, "root/Counter.Next", "[]");
    EXPECT_EQ(a.Status, 400);
    EXPECT_TRUE(JqTrue(a.Resp, ".ErrorText == \"" + std::string(c.Name) + " mode expects an authenticated session\""))
        << a.Resp;
  }
}

TEST_F(ServiceServer, SingleAndSharedInstances) {
  Register(plat::ClassInfoFor<TCounter>(), One<ICounter>(), sicSingle);
  ServiceServer::fx->server->SetServicesRouting(rmREST);
  const int32_t live = gLiveCounters.load();
  EXPECT_EQ(Call(*fx->server, "root/Counter.Next", "[]").Resp, "{\"result\":[1],\"id\":0}");
  EXPECT_EQ(Call(*fx->server, "root/Counter.Next", "[]").Resp, "{\"result\":[1],\"id\":0}");
  // In single mode the instance lives for one call. Both calls count to 1, and afterwards no
  // object is left over.
  EXPECT_EQ(gLiveCounters.load(), live);
  fx = std::make_unique<ServerFixture>();
  Register(plat::ClassInfoFor<TCounter>(), One<ICounter>(), sicShared);
  EXPECT_EQ(Call(*fx->server, "root/Counter.Next", "[]").Resp, "{\"result\":[1],\"id\":0}");
  EXPECT_EQ(Call(*fx->server, "root/Counter.Next", "[]").Resp, "{\"result\":[2],\"id\":0}");
  // The server-side caller gets the very instance that served the two remote calls, so its count
  // goes on at 3.
  std::shared_ptr<ICounter> local = fx->server->Services()->Index(0)->Get<ICounter>();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Next(), 3);
}

TEST_F(ServiceServer, MainThreadExecution) {
  // The queue gets an empty handler, as the test sends no ordinary messages through it; the
  // service call is what it has to carry.
  plat::MessageQueue queue([](const plat::Message&) {});
  queue.SetOwnerThread(std::this_thread::get_id());
  SetServiceMainThreadQueue(&queue);
  TServiceFactoryServer* f = Register(plat::ClassInfoFor<TCounter>(), One<ICounter>(), sicShared);
  const RawUTF8 names[] = {"Next"};
  f->ExecuteInMainThread(names, true);
  // Next is method 0 and the one name given, so the option must be set there and not on its
  // neighbour.
  EXPECT_TRUE(f->Methods()[0].ExecutionOptions().Contains(execInMainThread));
  EXPECT_FALSE(f->Methods()[1].ExecutionOptions().Contains(execInMainThread));
  Answer a;
  std::atomic<bool> done{false};
  // The call needs a thread of its own, because it blocks until the queue's owner runs the method.
  // Made from this thread, nobody would be left to process the queue while it waits.
  std::thread server([&] {
    a = Call(*fx->server, "root/Counter.Next", "[]");
    done = true;
  });
  // The server thread waits until this (main) thread handles the call.
  while (!done) queue.WaitAndProcess(10);
  server.join();
  EXPECT_EQ(a.Resp, "{\"result\":[1],\"id\":0}");
  EXPECT_EQ(gLastNextThread.load(), std::this_thread::get_id());
  // Methods not marked run on the server thread.
  std::thread other([&] { a = Call(*fx->server, "root/Counter.Session", "[]"); });
  other.join();
  EXPECT_EQ(a.Status, 200);
  // A queue that shuts down makes the call fail with 500.
  queue.Shutdown();
  std::thread late([&] { a = Call(*fx->server, "root/Counter.Next", "[]"); });
  late.join();
  EXPECT_EQ(a.Status, 500);
  // The queue is a local variable, so the shared pointer to it must be cleared before the test
  // returns.
  SetServiceMainThreadQueue(nullptr);
}

// ---- sessions, groups and authentication --------------------------------------------------------

TEST(ServiceSessions, RightsAndSessionModes) {
  QM_REQUIRE_TOOL("jq");
  // The argument turns authentication on, so requests have to come from a signed session that
  // belongs to a user and a group.
  ServerFixture fx(true);
  fx.server->ServiceRegister(plat::ClassInfoFor<TCounter>(), One<ICounter>(), sicPerSession);
  TServiceFactoryServer* calc =
      fx.server->ServiceRegister(plat::ClassInfoFor<TCalculator>(), One<ICalculator>(), sicShared);
  const RawUTF8 userGroup[] = {"User"}, add[] = {"Add"};
  // Denies one method to one group. Group 3 is User and group 1 is Admin, so Add stays open to
  // Admin, and Multiply stays open to both.
  calc->DenyByName(add, userGroup);
  EXPECT_TRUE(calc->Methods()[0].DeniedToGroup(3));
  EXPECT_FALSE(calc->Methods()[0].DeniedToGroup(1));
  EXPECT_FALSE(calc->Methods()[1].DeniedToGroup(3));
  SignedSession admin(fx.server.get()), user(fx.server.get());
  ASSERT_TRUE(admin.Login("Admin"));
  ASSERT_TRUE(user.Login("User"));
  RawUTF8 resp;
  EXPECT_EQ(admin.Post("root/Calculator.Add", "[1,2]", &resp), 200);
  EXPECT_EQ(resp, "{\"result\":[3],\"id\":0}");
  EXPECT_EQ(user.Post("root/Calculator.Add", "[1,2]", &resp), 400);
  EXPECT_TRUE(JqTrue(resp, ".ErrorText == \"Unauthorized method\"")) << resp;
  EXPECT_EQ(user.Post("root/Calculator.Multiply", "[1,2]", &resp), 200);
  // Clears the earlier denial before the next step, which denies every method to group 1 by its
  // number. The roles are then reversed: Admin is refused and User gets through.
  calc->AllowAll();
  EXPECT_EQ(user.Post("root/Calculator.Add", "[1,2]", &resp), 200);
  const int32_t groups[] = {1};
  calc->DenyAllByID(groups);
  EXPECT_EQ(admin.Post("root/Calculator.Multiply", "[1,2]", &resp), 400);
  EXPECT_EQ(user.Post("root/Calculator.Multiply", "[1,2]", &resp), 200);
  // Per session: one instance per session, released when the session ends.
  const int32_t live = gLiveCounters.load();
  EXPECT_EQ(admin.Post("root/Counter.Next", "[]", &resp), 200);
  EXPECT_EQ(admin.Post("root/Counter.Next", "[]", &resp), 200);
  // In this mode the id in the answer is the session number. Admin has called twice and gets 2,
  // while User's first call gives 1 from an instance of its own.
  EXPECT_EQ(resp, "{\"result\":[2],\"id\":" + std::to_string(admin.Session) + "}");
  EXPECT_EQ(user.Post("root/Counter.Next", "[]", &resp), 200);
  EXPECT_EQ(resp, "{\"result\":[1],\"id\":" + std::to_string(user.Session) + "}");
  EXPECT_EQ(user.Post("root/Counter.Session", "[]", &resp), 200);
  EXPECT_EQ(resp, "{\"result\":[" + std::to_string(user.Session) + "],\"id\":" + std::to_string(user.Session) + "}");
  EXPECT_EQ(gLiveCounters.load(), live + 2);
  EXPECT_TRUE(admin.Logout());
  // Ending Admin's session releases its counter at once; the one kept for User's session stays
  // alive.
  EXPECT_EQ(gLiveCounters.load(), live + 1);
}

TEST(ServiceSessions, ClientDrivenInstancesBelongToTheirSession) {
  QM_REQUIRE_TOOL("jq");
  ServerFixture fx(true);
  fx.server->ServiceRegister(plat::ClassInfoFor<TCounter>(), One<ICounter>(), sicClientDriven);
  SignedSession a(fx.server.get()), b(fx.server.get());
  ASSERT_TRUE(a.Login("Admin"));
  // Both sessions log in as the same user, so the refusals below show that ownership follows the
  // session and not the user.
  ASSERT_TRUE(b.Login("Admin"));
  RawUTF8 resp;
  EXPECT_EQ(a.Post("root/Counter.Next", "[]", &resp), 200);
  EXPECT_EQ(resp, "{\"result\":[1],\"id\":1}");
  // Another session asking for instance 1 gets the not-found error; the owner still reaches it.
  EXPECT_EQ(b.Post("root/Counter.Next/1", "[]", &resp), 400);
  EXPECT_TRUE(JqTrue(resp, ".ErrorText == \"Client driven instance id:1 not found or deprecated\"")) << resp;
  // Releasing another session's instance is refused as well. The owner's next call proves it had
  // no effect, as the count goes on to 2.
  EXPECT_EQ(b.Post("root/Counter._free_/1", "[]", &resp), 400);
  EXPECT_EQ(a.Post("root/Counter.Next/1", "[]", &resp), 200);
  EXPECT_EQ(resp, "{\"result\":[2],\"id\":1}");
  // Numbers stay sequential across sessions.
  EXPECT_EQ(b.Post("root/Counter.Next", "[]", &resp), 200);
  // The refused requests used up no number: the next instance created gets 2.
  EXPECT_EQ(resp, "{\"result\":[1],\"id\":2}");
}

TEST(ServiceSessions, PerUserAndPerGroupInstances) {
  struct Case {
    TServiceInstanceImplementation Mode;
    const char* Second;  // the user of the second session
    int32_t SecondValue;  // its first Next(): 3 when it shares the first session's instance
  };
  // Each mode is tried with a second session that shares the instance and with one that does not.
  // After two calls by Admin, a sharing session starts at 3 and a separate one at 1. Supervisor is
  // used for the group mode because it belongs to a group other than Admin's.
  const Case cases[] = {{sicPerUser, "Admin", 3}, {sicPerUser, "User", 1}, {sicPerGroup, "Admin", 3},
                        {sicPerGroup, "Supervisor", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Second) + (c.Mode == sicPerUser ? " per user" : " per group"));
    ServerFixture fx(true);
    fx.server->ServiceRegister(plat::ClassInfoFor<TCounter>(), One<ICounter>(), c.Mode);
    SignedSession a(fx.server.get()), b(fx.server.get());
    ASSERT_TRUE(a.Login("Admin"));
    ASSERT_TRUE(b.Login(c.Second));
    RawUTF8 resp;
    EXPECT_EQ(a.Post("root/Counter.Next", "[]", &resp), 200);
    EXPECT_EQ(a.Post("root/Counter.Next", "[]", &resp), 200);
    EXPECT_EQ(resp, "{\"result\":[2],\"id\":1}");  // Admin is user 1 in group 1
    EXPECT_EQ(b.Post("root/Counter.Next", "[]", &resp), 200);
    EXPECT_TRUE(resp.starts_with("{\"result\":[" + std::to_string(c.SecondValue) + "]")) << resp;
    // Ending a session keeps per-user and per-group instances.
    EXPECT_TRUE(a.Logout());
    EXPECT_EQ(b.Post("root/Counter.Next", "[]", &resp), 200);
    EXPECT_TRUE(resp.starts_with("{\"result\":[" + std::to_string(c.SecondValue + 1) + "]")) << resp;
  }
}

// ---- mangled request bodies ----------------------------------------------------------------------

TEST(ServiceFuzz, MangledParametersNeverCrash) {
  ServerFixture fx;
  fx.server->ServiceRegister(plat::ClassInfoFor<TEveryType>(), One<IEveryType>(), sicSingle);
  fx.server->ServiceRegister(plat::ClassInfoFor<TCalculator>(), One<ICalculator>(), sicShared);
  // Records travel as the writer of the client writes them.
  auto W = TTextWriter::CreateOwnedStream();
  const TPoint3 point{1, 2, "p"};
  W->Add('[');
  // Written twice because Rec takes two incoming records, the const one and the var one; the out
  // record is not sent by the caller.
  W->AddRecordJSON(&point, plat::TypeInfoOf<TPoint3>());
  W->Add(',');
  W->AddRecordJSON(&point, plat::TypeInfoOf<TPoint3>());
  W->Add(']');
  const std::string rec = W->Text();
  const std::pair<std::string, std::string> valid[] = {
      {"root/EveryType.Utf16", "[\"\\u00e9a\",\"b\"]"},
      {"root/EveryType.Rec", rec},
      {"root/EveryType.Arr", "[[1,2,3],[4]]"},
      {"root/EveryType.Obj", "[{\"Name\":\"Ann\",\"Age\":3},{\"Name\":\"B\",\"Age\":1}]"},
      {"root/EveryType.Coll", "[[{\"Label\":\"a\",\"Qty\":1}],[]]"},
      {"root/EveryType.Curr", "[12.3456,1.5]"},
      {"root/Calculator.Concat", "[\"a\",\"b\"]"},
  };
  std::mt19937 rng(qmtest::FuzzSeed(39));
  for (const auto& [url, body] : valid) {
    RawUTF8 resp, head;
    const uint32_t first = fx.server->URI(url, "POST", body, resp, head, &FULL_ACCESS_RIGHTS_SERVICE).Lo;
    // The unchanged body must be accepted first. Otherwise the changed ones might all be refused
    // at the same early check and never reach the parameter parsing.
    EXPECT_EQ(first, 200u) << url << " " << resp;
    for (int i = 0; i < 300; i++) {
      // The characters given to Mutate are JSON punctuation and parts of numbers and escapes, so
      // many of the changed bodies stay close to valid JSON and get deep into the parser.
      const std::string mutated = qmtest::Mutate(body, rng, "[]{},:\"\\0-.e");
      resp.clear();
      const uint32_t status = fx.server->URI(url, "POST", mutated, resp, head, &FULL_ACCESS_RIGHTS_SERVICE).Lo;
      // Status 200 is allowed, since a changed digit or letter can leave a body valid. What counts
      // is that each request ends in an orderly status, whatever the body looks like.
      EXPECT_TRUE(status == 200 || status == 400 || status == 500) << url << " " << mutated << " " << status;
    }
  }
}

// ---- raw requests from Python over the socket ---------------------------------------------------

TEST(ServicePython, RawRequestsOverTheSocket) {
  // The peer is written in Python with plain sockets, so the wire format is checked without the
  // client library, which could share a mistake with the server.
  QM_REQUIRE_TOOL("jq");
  ServerFixture fx;
  fx.server->ServiceRegister(plat::ClassInfoFor<TCalculator>(), One<ICalculator>(), sicShared);
  auto client = fx.Connect(Transport::Socket);  // exports the server
  ASSERT_TRUE(client);
  const std::string path = TSQLRestServerNamedPipe::SocketPathOf(TSQLRestServerNamedPipe::PipeNameOf(fx.pipeName));
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  // A request is a fixed 4-byte word followed by URL, method and body, each behind a 4-byte
  // little-endian length. For root/Calculator.Add with [1,2] that makes 4 + 23 + 8 + 9 = 44 bytes.
  // The answer holds two 4-byte words, status and state, then the header and the data with lengths
  // of their own. recvall loops because one recv may return fewer bytes than asked for.
  const char* script = R"PY(
import socket, struct, sys
def ps(b): return struct.pack('<I', len(b)) + b
def recvall(s, n):
    b = b''
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c: raise EOFError()
        b += c
    return b
def call(url, body):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM); s.connect(sys.argv[1]); s.settimeout(60)
    s.sendall(struct.pack('<I', 0xA5ABA5AB) + ps(url.encode()) + ps(b'POST') + ps(body.encode()))
    status, state = struct.unpack('<II', recvall(s, 8))
    head = recvall(s, struct.unpack('<I', recvall(s, 4))[0])
    data = recvall(s, struct.unpack('<I', recvall(s, 4))[0])
    s.close()
    print(status, data.decode())
call(sys.argv[2], sys.argv[3])
)PY";
  qmtest::TempDir d;
  qmtest::WriteFile(d / "peer.py", script);
  // Error output is merged into the result, so a Python traceback shows up in the failed
  // comparison instead of getting lost.
  auto run = [&](const std::string& url, const std::string& body) {
    return qmtest::Run(std::string(kPython) + " " + qmtest::ShellQuote((d / "peer.py").string()) + " " +
                       qmtest::ShellQuote(path) + " " + qmtest::ShellQuote(url) + " " + qmtest::ShellQuote(body) +
                       " 2>&1")
        .output;
  };
  EXPECT_EQ(run("root/Calculator.Add", "[1,2]"), "200 {\"result\":[3],\"id\":0}\n");
  const std::string contract = run("root/Calculator._contract_", "[]");
  // Skips "200 ", the status and blank that the script prints before the body, so that jq sees
  // plain JSON.
  EXPECT_TRUE(JqTrue(contract.substr(4), ".result[0] | test(\"^[0-9A-F]{16}$\")")) << contract;
  // The routing is changed on the running server; the script opens a new connection for each
  // request and needs nothing but another URI and body.
  fx.server->SetServicesRouting(rmJSON_RPC);
  EXPECT_EQ(run("root/Calculator", "{\"method\":\"Add\",\"params\":[1,2],\"id\":0}"),
            "200 {\"result\":[3],\"id\":0}\n");
  const std::string failed = run("root/Calculator", "{\"method\":\"Fail\",\"params\":[\"x\"],\"id\":0}");
  EXPECT_EQ(failed.substr(0, 4), "500 ");
  EXPECT_TRUE(JqTrue(failed.substr(4), ".ErrorText == \"ECalculatorError: x\"")) << failed;
}

// ---- client proxies ------------------------------------------------------------------------------

namespace {

struct ProxyCase {
  Transport T;
  TServiceRoutingMode Routing;
};
// Runs the proxy tests once for each pair of transport and routing. The server offers one service
// of each kind used here: shared, single and client-driven.
class ServiceProxies : public ::testing::TestWithParam<ProxyCase> {
 protected:
  void SetUp() override {
    fx = std::make_unique<ServerFixture>();
    fx->server->SetServicesRouting(GetParam().Routing);
    fx->server->ServiceRegister(plat::ClassInfoFor<TCalculator>(), One<ICalculator>(), sicShared);
    fx->server->ServiceRegister(plat::ClassInfoFor<TEveryType>(), One<IEveryType>(), sicSingle);
    fx->server->ServiceRegister(plat::ClassInfoFor<TCounter>(), One<ICounter>(), sicClientDriven);
    client = fx->Connect(GetParam().T);
    ASSERT_TRUE(client);
    // Client and server must agree on the routing, as it decides whether the method name travels
    // in the URI or in the body.
    client->SetServicesRouting(GetParam().Routing);
  }
  void TearDown() override {
    // The client goes first, because it talks to the server that fx owns.
    client.reset();
    fx.reset();
  }
  std::unique_ptr<ServerFixture> fx;
  std::unique_ptr<TSQLRestClientURI> client;
};

}  // namespace

TEST_P(ServiceProxies, CalculatorAndEveryType) {
  // The modes repeat those used on the server. The mode is part of the contract, and registration
  // compares the client's contract with the server's.
  ASSERT_TRUE(ServiceRegister(client.get(), One<ICalculator>(), sicShared));
  ASSERT_TRUE(ServiceRegister(client.get(), One<IEveryType>(), sicSingle));
  {
    // The inner block releases this proxy before the CheckReleased at the end, which raises if a
    // proxy is still held.
    auto calc = ServiceGet<ICalculator>(client.get());
    ASSERT_TRUE(calc);
    EXPECT_EQ(calc->Add(1, 2), 3);
    EXPECT_DOUBLE_EQ(calc->Multiply(1.5, -4), -6);
    calc->Nothing();
    // A quote, a backslash and a two-byte UTF-8 character must survive being escaped and read back
    // in both directions.
    EXPECT_EQ(calc->Concat("a\"\\", "\xC3\xA9"), "a\"\\\xC3\xA9");
    RawUTF8 a = "left", b = "right";
    calc->Swap(a, b);
    EXPECT_EQ(a, "right");
    EXPECT_EQ(b, "left");
    try {
      calc->Fail("bad");
      ADD_FAILURE();
    } catch (const EServiceException& e) {
      // The server's exception is raised again on this side as EServiceException. Its text names
      // the method called and still contains the class and message of the original error.
      EXPECT_NE(std::string(e.what()).find("Error calling Calculator.Fail remote method: "), std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find("ECalculatorError: bad"), std::string::npos) << e.what();
    }
    const TServiceCustomAnswer pic = calc->Picture(4);
    EXPECT_EQ(pic.Content, "xxxx");
    EXPECT_NE(pic.Header.find("image/png"), std::string::npos) << pic.Header;
  }
  auto every = ServiceGet<IEveryType>(client.get());
  ASSERT_TRUE(every);
  {
    // Both start as false and must come back as true, so a var or out value lost on the way back
    // would show.
    bool io = false, out = false;
    EXPECT_TRUE(every->Bool(true, io, out));
    EXPECT_TRUE(io);
    EXPECT_TRUE(out);
  }
  {
    TColor io = TColor::Red, out = TColor::Red;
    EXPECT_EQ(every->Enum(TColor::Green, io, out), TColor::Green);
    EXPECT_EQ(io, TColor::Blue);
    EXPECT_EQ(out, TColor::Green);
  }
  {
    TColors io{TColor::Red}, out;
    EXPECT_EQ(every->Set(TColors{TColor::Green}, io, out), TColors{TColor::Green});
    EXPECT_EQ(io, (TColors{TColor::Red, TColor::Blue}));
    EXPECT_EQ(out, TColors{TColor::Green});
  }
  {
    // The extremes catch narrowing and sign errors. UINT32_MAX does not fit a signed 32-bit
    // integer, and INT64_MAX - 1 plus one must give exactly INT64_MAX, which a detour through a
    // double could not keep.
    int32_t io = -5, out = 0;
    EXPECT_EQ(every->Int(INT32_MIN, io, out), INT32_MIN);
    EXPECT_EQ(io, -4);
    EXPECT_EQ(out, INT32_MIN);
    uint32_t cio = 7, cout = 0;
    EXPECT_EQ(every->Card(UINT32_MAX, cio, cout), UINT32_MAX);
    EXPECT_EQ(cio, 8u);
    int64_t lio = INT64_MAX - 1, lout = 0;
    EXPECT_EQ(every->Int64(INT64_MIN, lio, lout), INT64_MIN);
    EXPECT_EQ(lio, INT64_MAX);
    EXPECT_EQ(lout, INT64_MIN);
  }
  {
    double io = 1.25, out = 0;
    // -0.1 has no exact binary form, so the text sent must carry enough digits to give the same
    // double again.
    EXPECT_DOUBLE_EQ(every->Dbl(-0.1, io, out), -0.1);
    EXPECT_DOUBLE_EQ(io, 2.5);
    // Dates are days with the time as the fraction, so 45000.5 is noon, and the var value moves on
    // by exactly one day.
    plat::TDateTime dio{45000.5}, dout{};
    EXPECT_DOUBLE_EQ(every->Date(plat::TDateTime{45123.25}, dio, dout).value, 45123.25);
    EXPECT_DOUBLE_EQ(dio.value, 45001.5);
    // Amounts are integers scaled by 10000: 12345 means 1.2345, and the step to 12346 adds 0.0001.
    // A single lost decimal would change the comparison.
    plat::TCurrency cio{12345}, cout{};
    EXPECT_EQ(every->Curr(plat::TCurrency{-987654321}, cio, cout).scaled, -987654321);
    EXPECT_EQ(cio.scaled, 12346);
    EXPECT_EQ(cout.scaled, -987654321);
  }
  {
    RawUTF8 io = "x", out;
    EXPECT_EQ(every->Utf8("\xE2\x82\xAC\n", io, out), "\xE2\x82\xAC\n");
    EXPECT_EQ(io, "x!");
    EXPECT_EQ(out, "\xE2\x82\xAC\n");
    std::u16string uio = u"\u00e9", uout;
    // This character lies outside the basic plane and takes two UTF-16 units, so treating the
    // units one by one on the way to UTF-8 would break it.
    EXPECT_EQ(every->Utf16(u"\U0001F600", uio, uout), u"\U0001F600");
    EXPECT_EQ(uio, u"\u00e9!");
    WideString wio(u"w"), wout;
    EXPECT_EQ(every->Wide(WideString(u"\u20ac"), wio, wout), WideString(u"\u20ac"));
    EXPECT_EQ(wio, WideString(u"w!"));
    EXPECT_EQ(wout, WideString(u"\u20ac"));
  }
  {
    TPoint3 in{1, 2, "p"}, io{10, 20, "q"}, out;
    EXPECT_EQ(every->Rec(in, io, out), in);
    EXPECT_EQ(io, (TPoint3{11, 20, "q"}));
    EXPECT_EQ(out, in);
    std::vector<int32_t> aio{1}, aout;
    // The result and the out array repeat the input, while the var array gets 7 appended; the
    // caller's vector must grow from one element to two.
    EXPECT_EQ(every->Arr({3, -4}, aio, aout), (std::vector<int32_t>{3, -4}));
    EXPECT_EQ(aio, (std::vector<int32_t>{1, 7}));
    EXPECT_EQ(aout, (std::vector<int32_t>{3, -4}));
  }
  {
    TPerson in, io, out;
    in.Name = "Ann";
    in.Age = 41;
    io.Age = 9;
    // The proxy receives pointers to the caller's own objects and writes the answer into them, so
    // the checks read io and out directly. The result is the age of the first person, 41.
    TPerson *pin = &in, *pio = &io, *pout = &out;
    EXPECT_EQ(every->Obj(pin, pio, pout), 41);
    EXPECT_EQ(io.Age, 10);
    EXPECT_EQ(out.Name, "Ann");
    EXPECT_EQ(out.Age, 41);
    TLineItems cin, cio, cout;
    cin.AddItem("a", 1);
    cin.AddItem("b", 2);
    TLineItems *qin = &cin, *qio = &cio, *qout = &cout;
    // The result is the number of items in the first collection. An item is added to the empty var
    // collection, and the out collection receives both input items in their order.
    EXPECT_EQ(every->Coll(qin, qio, qout), 2);
    ASSERT_EQ(cio.Count(), 1);
    EXPECT_EQ(static_cast<TLineItem*>(cio.Items(0))->Label, "added");
    ASSERT_EQ(cout.Count(), 2);
    EXPECT_EQ(static_cast<TLineItem*>(cout.Items(1))->Label, "b");
    EXPECT_EQ(static_cast<TLineItem*>(cout.Items(1))->Qty, 2);
  }
  // The last proxy has to go before the check below, which raises for an interface still in use.
  every.reset();
  EXPECT_TRUE(client->Services()->CheckReleased());
}

TEST_P(ServiceProxies, ClientDrivenNumbersAndRelease) {
  ASSERT_TRUE(ServiceRegister(client.get(), One<ICounter>(), sicClientDriven));
  const int32_t live = gLiveCounters.load();
  auto first = ServiceGet<ICounter>(client.get());
  // Creating proxies does not yet create server instances; the first call of each does. Their
  // numbers follow the order of those calls, 1 for first and 2 for second.
  auto second = ServiceGet<ICounter>(client.get());
  EXPECT_EQ(first->Next(), 1);
  EXPECT_EQ(first->Next(), 2);  // the number of the first answer travels with the second call
  EXPECT_EQ(second->Next(), 1);
  EXPECT_EQ(dynamic_cast<TInterfacedObjectFake*>(first.get())->ClientDrivenID(), 1u);
  EXPECT_EQ(dynamic_cast<TInterfacedObjectFake*>(second.get())->ClientDrivenID(), 2u);
  EXPECT_EQ(gLiveCounters.load(), live + 2);
  first.reset();  // sends "_free_" for instance 1
  EXPECT_EQ(gLiveCounters.load(), live + 1);
  // The server's call counter is saved to prove that releasing an unused proxy sends no request,
  // which the count of live instances alone would not show.
  const uint64_t calls = fx->server->Stats().ServiceCalls();
  auto unused = ServiceGet<ICounter>(client.get());
  unused.reset();  // number 0: nothing sent
  EXPECT_EQ(fx->server->Stats().ServiceCalls(), calls);
  EXPECT_EQ(gLiveCounters.load(), live + 1);
}

TEST_P(ServiceProxies, MangledURIs) {
  ASSERT_TRUE(ServiceRegister(client.get(), One<ICalculator>(), sicShared));
  fx->server->Services()->SetExpectMangledURI(true);
  {
    auto calc = ServiceGet<ICalculator>(client.get());
    // The server no longer knows "Calculator": the call fails until the client mangles too.
    EXPECT_THROW(calc->Add(1, 2), EServiceException);
    client->Services()->SetExpectMangledURI(true);
    // The same proxy now works without being fetched again, so the URI is settled at the time of
    // the call and not when the proxy is made.
    EXPECT_EQ(calc->Add(20, 22), 42);
  }
  EXPECT_TRUE(client->Services()->CheckReleased());
}

TEST_P(ServiceProxies, ContractMismatchAndRefCount) {
  try {
    // The expected contract is given with its JSON quotes, since it is compared with the quoted
    // hash in the server's answer; the error text shows both in this form.
    ServiceRegister(client.get(), One<ICalculator>(), sicShared, "\"0000000000000000\"");
    ADD_FAILURE();
  } catch (const EServiceException& e) {
    const RawUTF8 hash = fx->server->Services()->Index(0)->ContractHash();
    EXPECT_EQ(std::string(e.what()),
              "Server's Calculator contract differs from client's: expected [\"0000000000000000\"], received [" +
                  hash + "]");
  }
  // The refused attempt must leave nothing behind, or this registration of the same interface
  // would fail.
  ASSERT_TRUE(ServiceRegister(client.get(), One<ICalculator>(), sicShared));
  auto held = ServiceGet<ICalculator>(client.get());
  try {
    client->Services()->CheckReleased();
    ADD_FAILURE();
  } catch (const EServiceException& e) {
    EXPECT_STREQ(e.what(), "RefCount=2: shall release ICalculator interface (.. := nil) before Client.Free");
  }
  // Freeing the client anyway cuts the proxy off: its calls raise, nothing reaches freed memory.
  client.reset();
  EXPECT_THROW(held->Add(1, 2), EServiceException);
}

INSTANTIATE_TEST_SUITE_P(Routes, ServiceProxies,
                         ::testing::Values(ProxyCase{Transport::Socket, rmREST}, ProxyCase{Transport::Socket, rmJSON_RPC},
                                           ProxyCase{Transport::InProcess, rmREST},
                                           ProxyCase{Transport::InProcess, rmJSON_RPC}),
                         [](const auto& info) {
                           // Google Test needs unique names of plain letters and digits here, so
                           // the routing is written as Rest or JsonRpc and not taken from the
                           // underscored constant.
                           return std::string(clienttest::TransportName(info.param.T)) +
                                  (info.param.Routing == rmREST ? "Rest" : "JsonRpc");
                         });

// A server that answers {"result":[],"id":0} for a function returning an integer.
TEST(ServiceAnswers, MissingReturnedItem) {
  ServerFixture fx;
  fx.server->ServiceRegister(plat::ClassInfoFor<TCalculator>(), One<ICalculator>(), sicShared);
  auto client = fx.Connect(Transport::InProcess);
  ASSERT_TRUE(ServiceRegister(client.get(), One<ICalculator>(), sicShared));
  auto calc = ServiceGet<ICalculator>(client.get());
  // The proxy is cast to its own class to reach its factory, which can send a request by name
  // without the typed interface.
  auto* fake = dynamic_cast<TInterfacedObjectFake*>(calc.get());
  ASSERT_NE(fake, nullptr);
  // Nothing() answers an empty array; read as Add's answer it lacks the result.
  RawUTF8 result;
  ASSERT_TRUE(fake->Factory()->RemoteInvoke("Nothing", nullptr, "", &result));
  EXPECT_EQ(result, "[]");
  // Make Add's answer empty by calling Add with a server-side method that has no result.
  TServiceFactoryClient* f = fake->Factory();
  // Must be a reference: the proxy reads this entry when it calls, and a copy would leave the
  // request going to Add.
  auto& m = f->Methods()[f->FindMethodIndex("Add")];
  const RawUTF8 saved = m.URI;
  m.URI = "Nothing";  // the request goes to Nothing, the answer is read as Add's
  int32_t value = 0;
  try {
    value = calc->Add(1, 2);
    ADD_FAILURE() << value;
  } catch (const EServiceException& e) {
    EXPECT_STREQ(e.what(), "Invalid \"Calculator\" interface call: returned item");
  }
  // Puts the real URI back. The closing Add then shows that an answer without its result leaves
  // the proxy usable.
  m.URI = saved;
  EXPECT_EQ(calc->Add(1, 2), 3);
}
