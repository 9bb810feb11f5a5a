// Service contracts and containers: reading interface descriptors into method lists, the contract
// text and its hash, and the per-REST-object container of services.
#include "lib/orm/SQLite3/SQLite3CommonsService.h"

#include <cstring>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorZip.h"
#include "lib/orm/SQLite3/SQLite3CommonsModel.h"
#include "lib/orm/SQLite3/SQLite3CommonsRecord.h"
#include "lib/orm/SQLite3/SQLite3CommonsSerializer.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

// Turns compiled-in interface descriptors into callable services and keeps them findable by name.
// A factory constructor walks the descriptor, parents first, and builds one typed method entry per
// interface method. The service layer then derives the URI names, refuses signatures it cannot
// carry, and writes a JSON contract whose hash identifies the exact signature. The container owns
// the factories and indexes them in two maps that hold positions in its factory list, so both maps
// must be rebuilt whenever the naming scheme changes.
BOOST_DESCRIBE_STRUCT(TServiceCustomAnswer, (), (Header, Content))
QM_TYPEINFO_RECORD(TServiceCustomAnswer)
BOOST_DESCRIBE_STRUCT(TInterfacedCollection, (plat::TCollection), ())
QM_TYPEINFO_CLASS(TInterfacedCollection, "SQLite3Commons")

const plat::TTypeInfo* QmTypeInfo(WideString*) {
  // Built once on first use and never freed, so the pointer stays valid until exit and can serve
  // as the type's identity in comparisons.
  static const plat::TTypeInfo* const ti = [] {
    auto* t = new plat::TTypeInfo;
    t->Kind = plat::tkWString;
    t->Name = "WideString";
    t->Size = sizeof(WideString);
    t->Align = alignof(WideString);
    // Construct expects raw memory and Destroy leaves it raw again, whereas Assign needs a
    // destination that is already constructed.
    t->Construct = [](void* p) { new (p) WideString(); };
    t->Destroy = [](void* p) { static_cast<WideString*>(p)->~WideString(); };
    t->Assign = [](void* d, const void* s) { *static_cast<WideString*>(d) = *static_cast<const WideString*>(s); };
    return t;
  }();
  return ti;
}

namespace {

// Indexed by TServiceInstanceImplementation, so the order must follow that enum. The texts enter
// the contract, and changing one changes the hash of each service using that mode.
const char* const kInstanceNames[] = {"single", "shared", "clientdriven", "persession", "peruser", "pergroup"};
constexpr int kMaxMethodArgs = 32;

RawUTF8 Upper(std::string_view s) { return UpperCaseRawUTF8(s); }

// Groups value types by the storage they need during a call. Booleans, enums, sets, integers,
// floats and currency fall to the default and share the 64-bit kind, as would a new value type
// without its own case.
TServiceMethodValueVar ValueVarOf(TServiceMethodValueType t) {
  switch (t) {
    case smvNone: return smvvNone;
    case smvSelf: return smvvSelf;
    case smvRawUTF8: return smvvRawUTF8;
    case smvString: return smvvString;
    case smvWideString: return smvvWideString;
    case smvRecord: return smvvRecord;
    case smvObject: return smvvObject;
    case smvDynArray: return smvvDynArray;
    default: return smvv64;
  }
}

// Gives the contract's word for a type, or null when the type's own name must be written instead
// (enums, sets, records, objects, arrays). The three string types all give "utf8", so exchanging
// one for another leaves the contract and its hash unchanged.
const char* ContractType(TServiceMethodValueType t) {
  switch (t) {
    case smvNone: return "??";
    case smvSelf: return "self";
    case smvBoolean: return "boolean";
    case smvInteger: return "integer";
    case smvCardinal: return "cardinal";
    case smvInt64: return "int64";
    case smvDouble: return "double";
    case smvDateTime: return "datetime";
    case smvCurrency: return "currency";
    case smvRawUTF8:
    case smvString:
    case smvWideString: return "utf8";
    default: return nullptr;  // the type's name
  }
}

bool IsCollectionClass(const plat::TClassInfo* c) {
  return c && c->InheritsFrom(plat::ClassInfoFor<plat::TCollection>());
}

}  // namespace

RawUTF8 ServiceInstanceImplementationName(TServiceInstanceImplementation Mode) {
  // A mode beyond the last enum value gives an empty text rather than reading past the table.
  return Mode <= sicPerGroup ? kInstanceNames[Mode] : "";
}

TServiceMethodValueType ValueTypeOfTypeInfo(const plat::TTypeInfo* t) {
  if (!t) return smvNone;
  switch (t->Kind) {
    case plat::tkInteger:
      // Only 32-bit ordinals are accepted; byte and word sized integers give smvNone, which makes
      // the parser refuse the parameter.
      return t->OrdType == plat::otSLong ? smvInteger : t->OrdType == plat::otULong ? smvCardinal : smvNone;
    case plat::tkEnumeration:
      return t == plat::TypeInfoOf<bool>() ? smvBoolean : smvEnum;
    case plat::tkFloat:
      // TDateTime is matched by identity before the float format is looked at, so that it is not
      // reported as a plain double.
      if (t == plat::TypeInfoOf<plat::TDateTime>()) return smvDateTime;
      if (t->FloatType == plat::ftDouble) return smvDouble;
      if (t->FloatType == plat::ftCurr) return smvCurrency;
      return smvNone;
    case plat::tkSet: return smvSet;
    case plat::tkClass: {
      switch (JSONObjectKind(t->Class, true)) {
        case oCollection:
        case oUtf8List:
        case oStrings:
        case oSQLRecord:
        case oPersistent:
        case oCustom: return smvObject;
        default: return smvNone;
      }
    }
    // Of the tkLString types only RawUTF8 itself is accepted; any other one gives smvNone.
    case plat::tkLString: return t == plat::TypeInfoOf<RawUTF8>() ? smvRawUTF8 : smvNone;
    case plat::tkWString: return smvWideString;
    case plat::tkUString: return smvString;
    case plat::tkRecord: return smvRecord;
    // Unsigned 64-bit integers are refused, as the only 64-bit integer kind here is the signed
    // smvInt64.
    case plat::tkInt64: return t->Unsigned64 ? smvNone : smvInt64;
    case plat::tkDynArray: return smvDynArray;
    default: return smvNone;
  }
}

void TServiceMethodArgument::SerializeToContract(TTextWriter& W) const {
  W.AddShort("{\"argument\":\"");
  W.AddShort(ParamName);
  W.AddShort("\",\"direction\":\"");
  // A result is written as "out", the same as an out parameter. The trailing comma is left for the
  // caller to cancel after the last argument.
  W.AddShort(ValueDirection == smdConst ? "in" : ValueDirection == smdVar ? "both" : "out");
  W.AddShort("\",\"type\":\"");
  if (const char* t = ContractType(ValueType))
    W.AddShort(t);
  else
    W.AddShort(TypeName);
  W.AddShort("\"},");
}

// Written by hand because std::atomic cannot be copied, yet the method vector must copy entries
// when it grows. Declaring it also suppresses the implicit move, so even std::move of a method
// ends up here. A field added to the struct must be added to this list too, or copies silently
// lose it.
TServiceMethod::TServiceMethod(const TServiceMethod& o)
    : URI(o.URI), Args(o.Args), ArgsResultIndex(o.ArgsResultIndex),
      ArgsResultIsServiceCustomAnswer(o.ArgsResultIsServiceCustomAnswer), ArgsSizeInStack(o.ArgsSizeInStack),
      ArgsUsed(o.ArgsUsed), ArgsUsedCount(o.ArgsUsedCount), MethodIndex(o.MethodIndex),
      ExecutionDenied(o.ExecutionDenied), ExecutionOptionsMask(o.ExecutionOptionsMask.load()), Info(o.Info) {}

// ---- TInterfaceFactory --------------------------------------------------------------------------

TInterfaceFactory::TInterfaceFactory(const plat::TInterfaceInfo* aInterface) : fInterfaceTypeInfo(aInterface) {
  if (!aInterface) throw EServiceException("Invalid call");
  fInterfaceIID = aInterface->GUID;
  fMethods.reserve(16);
  ParseInterfaceMethods(aInterface);
  // Checked after the parents are parsed too, so an interface with only inherited methods is
  // accepted. Later code relies on there being at least one method.
  if (fMethodsCount == 0) throw EServiceException("%s interface has no RTTI", aInterface->Name);
}

void TInterfaceFactory::ParseInterfaceMethods(const plat::TInterfaceInfo* I) {
  // Parents come first, so inherited methods take the lowest indexes and a descendant's own
  // methods follow them.
  if (I->Parent) ParseInterfaceMethods(I->Parent);
  for (const plat::TInterfaceMethodInfo& mi : I->Methods) {
    const RawUTF8 key = Upper(mi.Name);
    // Names are compared upper-cased and across the whole ancestry, so overloads, redeclared
    // parent methods and names differing only in case are all refused.
    if (fMethod.count(key)) throw EServiceException("%s.%s method: duplicated name", I->Name, mi.Name);
    TServiceMethod m;
    m.URI = mi.Name;
    // Points into the descriptor, which must therefore outlive this factory and copies of its
    // methods.
    m.Info = &mi;
    // The first three numbers belong to the pseudo-methods, so method 0 gets 3. RegisterFactory
    // uses the same offset and the two must agree.
    m.MethodIndex = static_cast<int32_t>(fMethodsCount) + 3;
    // Counts Self and the result as well: a function with 30 parameters gives 32 and passes, one
    // with 31 gives 33 and throws.
    const int32_t count = static_cast<int32_t>(mi.Params.size()) + 1 + (mi.ResultType ? 1 : 0);
    if (count > kMaxMethodArgs)
      throw EServiceException("%s.%s method has too many parameters: %d>%d", I->Name, mi.Name, count,
                              kMaxMethodArgs);
    m.Args.resize(count);
    TServiceMethodArgument& self = m.Args[0];
    self.ParamName = "Self";
    self.TypeName = I->Name;
    self.ValueType = smvSelf;
    for (size_t p = 0; p < mi.Params.size(); p++) {
      const plat::TInterfaceParamInfo& pi = mi.Params[p];
      TServiceMethodArgument& a = m.Args[p + 1];
      a.ParamName = pi.Name;
      a.ValueDirection = pi.Direction == plat::pdVar ? smdVar : pi.Direction == plat::pdOut ? smdOut : smdConst;
      if (!pi.Type) throw EServiceException("%s.%s: %s parameter has no information", I->Name, mi.Name, pi.Name);
      a.TypeInfo = pi.Type;
      a.TypeName = pi.Type->Name;
      a.ValueType = ValueTypeOfTypeInfo(pi.Type);
      if (a.ValueType == smvNone)
        throw EServiceException("%s.%s: %s parameter has unexpected type %s", I->Name, mi.Name, pi.Name,
                                a.TypeName);
      // A record passed by value is neither const, var nor out.
      if (a.ValueType == smvRecord && pi.ByValue)
        throw EServiceException("%s.%s: %s record parameter should be declared as const, var or out", I->Name,
                                mi.Name, pi.Name);
    }
    if (mi.ResultType) {
      TServiceMethodArgument& r = m.Args.back();
      r.ParamName = "Result";
      r.ValueDirection = smdResult;
      r.TypeInfo = mi.ResultType;
      r.TypeName = mi.ResultType->Name;
      // An unsupported result type is not refused here, unlike a parameter; it stays smvNone until
      // the TServiceFactory constructor rejects it.
      r.ValueType = ValueTypeOfTypeInfo(mi.ResultType);
      m.ArgsResultIndex = count - 1;
    }
    for (TServiceMethodArgument& a : m.Args) {
      a.ValueVar = ValueVarOf(a.ValueType);
      a.ValueIsString = a.ValueType == smvRawUTF8 || a.ValueType == smvString || a.ValueType == smvWideString;
      // Numbers each argument within its storage kind. For Self, two integers, a RawUTF8 and an
      // Int64 result, the integers get 0 and 1, the text 0 and the result 2, since integers and
      // Int64 share smvv64. ArgsUsedCount ends up as the number of slots needed per kind.
      a.IndexVar = m.ArgsUsedCount[a.ValueVar]++;
      m.ArgsUsed.Include(a.ValueType);
      switch (a.ValueType) {
        case smvBoolean: a.SizeInStorage = 1; break;
        case smvEnum: {
          const int64_t hi = a.TypeInfo->Enum ? a.TypeInfo->Enum->MaxValue : a.TypeInfo->MaxValue;
          // The highest value decides the width: 255 fits in one byte, 256 takes two and 65536
          // takes four.
          a.SizeInStorage = hi < 256 ? 1 : hi < 65536 ? 2 : 4;
          break;
        }
        case smvSet: {
          const plat::TTypeInfo* el = a.TypeInfo->SetElement;
          // A set needs one bit per value up to its highest, so a highest value of 7 fits one byte
          // and 8 needs two. Anything from 32 up throws. Without element information the set
          // counts as one byte.
          const int64_t hi = el ? (el->Enum ? el->Enum->MaxValue : el->MaxValue) : 0;
          if (hi < 8)
            a.SizeInStorage = 1;
          else if (hi < 16)
            a.SizeInStorage = 2;
          else if (hi < 32)
            a.SizeInStorage = 4;
          else
            throw EServiceException("%s set too big in %s.%s method %s parameter", a.TypeName, I->Name, mi.Name,
                                    a.ParamName);
          break;
        }
        case smvInt64:
        case smvDouble:
        case smvDateTime:
        case smvCurrency: a.SizeInStorage = 8; break;
        default: a.SizeInStorage = 4; break;
      }
    }
    // Stored before the counter moves, so the map value is the method's position in fMethods.
    fMethod.emplace(key, static_cast<int32_t>(fMethodsCount));
    fMethods.push_back(std::move(m));
    fMethodsCount++;
  }
}

int32_t TInterfaceFactory::FindMethodIndex(const RawUTF8& aMethodName) const {
  auto it = fMethod.find(Upper(aMethodName));
  return it == fMethod.end() ? -1 : it->second;
}

// ---- TServiceFactory ----------------------------------------------------------------------------

namespace {
// Runs inside the initializer list, so a null REST object or interface throws before the base
// class starts parsing.
const plat::TInterfaceInfo* CheckedInterface(TSQLRest* aRest, const plat::TInterfaceInfo* aInterface) {
  if (!aRest || !aInterface) throw EServiceException("Invalid call");
  return aInterface;
}
}  // namespace

TServiceFactory::TServiceFactory(TSQLRest* aRest, const plat::TInterfaceInfo* aInterface,
                                 TServiceInstanceImplementation aInstanceCreation)
    : TInterfaceFactory(CheckedInterface(aRest, aInterface)), fInstanceCreation(aInstanceCreation), fRest(aRest) {
  fInterfaceURI = aInterface->Name;
  uint8_t guid[16];
  // The GUID fields are copied in host byte order, so the mangled URI depends on that order.
  std::memcpy(guid, &fInterfaceIID.D1, 4);
  std::memcpy(guid + 4, &fInterfaceIID.D2, 2);
  std::memcpy(guid + 6, &fInterfaceIID.D3, 2);
  std::memcpy(guid + 8, fInterfaceIID.D4, 8);
  fInterfaceMangledURI = BinToBase64URI(guid, 16);
  // ICalculator is published as Calculator. The table name check below and the contract both use
  // this shortened name.
  if (!fInterfaceURI.empty() && (fInterfaceURI[0] == 'I' || fInterfaceURI[0] == 'i')) fInterfaceURI.erase(0, 1);
  if (aRest->Model() && aRest->Model()->GetTableIndex(fInterfaceURI) >= 0)
    throw EServiceException("\"%s\" interface name is already used by a SQL table name", fInterfaceURI);
  const RawUTF8& iname = aInterface->Name;
  for (TServiceMethod& m : fMethods) {
    for (TServiceMethodArgument& a : m.Args) {
      // A plain TCollection is refused as well, not only its other descendants.
      if (a.ValueType == smvObject && IsCollectionClass(a.TypeInfo->Class) &&
          !a.TypeInfo->Class->InheritsFrom(plat::ClassInfoFor<TInterfacedCollection>()))
        throw EServiceException("%s.%s: TCollection parameter \"%s\" should inherit from TInterfacedCollection",
                                iname, m.URI, a.ParamName);
    }
    if (m.ArgsResultIndex >= 0) {
      const TServiceMethodArgument& r = m.Args[m.ArgsResultIndex];
      if (r.ValueType == smvNone || r.ValueType == smvObject)
        throw EServiceException("%s.%s: unexpected result type %s", iname, m.URI, r.TypeName);
      if (r.TypeInfo == plat::TypeInfoOf<TServiceCustomAnswer>()) {
        m.ArgsResultIsServiceCustomAnswer = true;
        if (aInstanceCreation == sicClientDriven)
          throw EServiceException("%s.%s: sicClientDriven mode not allowed with TServiceCustomAnswer result",
                                  iname, m.URI);
        // A custom answer replaces the JSON answer, which is where var and out values would be
        // returned.
        for (const TServiceMethodArgument& a : m.Args)
          if (a.ValueDirection == smdVar || a.ValueDirection == smdOut)
            throw EServiceException("%s.%s: var/out parameter \"%s\" not allowed with TServiceCustomAnswer result",
                                    iname, m.URI, a.ParamName);
      }
    }
  }
  auto W = TTextWriter::CreateOwnedStream();
  W->Add("{\"contract\":\"%\",\"implementation\":\"%\",\"methods\":[",
         {TVarRec(fInterfaceURI), TVarRec(ServiceInstanceImplementationName(aInstanceCreation))});
  for (const TServiceMethod& m : fMethods) {
    W->Add("{\"method\":\"%\",\"arguments\":[", {TVarRec(m.URI)});
    for (const TServiceMethodArgument& a : m.Args) a.SerializeToContract(*W);
    // There is always a comma to cancel, because each method has at least its Self argument.
    W->CancelLastComma();
    W->AddShort("]},");
  }
  W->CancelLastComma();
  W->AddShort("]}");
  fContract = W->Text();
  char hash[24];
  // Two different 32-bit hashes of the same text, 16 hex digits in all. The double quotes are part
  // of the value, making it a JSON string; with the terminator it takes 19 of the 24 bytes.
  std::snprintf(hash, sizeof hash, "\"%08X%08X\"", Hash32(fContract.data(), fContract.size()),
                UpdateCrc32(0, fContract.data(), fContract.size()));
  fContractHash = hash;
  // The expected hash starts as the service's own, until SetContractExpected replaces it.
  fContractExpected = fContractHash;
}

// ---- TServiceContainer --------------------------------------------------------------------------

TServiceContainer::TServiceContainer(TSQLRest* aRest) : fRest(aRest) {}

TServiceContainer::~TServiceContainer() = default;

RawUTF8 TServiceContainer::Key(const RawUTF8& aName) const {
  // Mangled URIs are Base64, where case matters, so they are kept as they are. In that mode method
  // names must match in case too, since they are part of the same key.
  return fExpectMangledURI ? aName : Upper(aName);
}

TServiceFactory* TServiceContainer::Index(int32_t aIndex) const {
  return aIndex >= 0 && aIndex < Count() ? fFactories[aIndex].get() : nullptr;
}

TServiceFactory* TServiceContainer::GUID(const plat::TGUID& aGUID) const {
  for (auto& f : fFactories)
    if (f->InterfaceIID() == aGUID) return f.get();
  return nullptr;
}

TServiceFactory* TServiceContainer::Info(const plat::TInterfaceInfo* aInterface) {
  for (auto& f : fFactories)
    if (f->InterfaceTypeInfo() == aInterface) return f.get();
  return nullptr;
}

TServiceFactory* TServiceContainer::GetService(const RawUTF8& aURI) const {
  auto it = fList.find(Key(aURI));
  return it == fList.end() ? nullptr : fFactories[it->second].get();
}

int64_t TServiceContainer::InterfaceMethod(const RawUTF8& aName) const {
  auto it = fListInterfaceMethod.find(Key(aName));
  // The 64-bit result keeps -1 apart from any 32-bit packed value. For example 262146 is 2 + (4 <<
  // 16): service 2, method index 4, which is interface method 1.
  return it == fListInterfaceMethod.end() ? -1 : static_cast<int64_t>(it->second);
}

// Takes ownership of a factory it does not hold yet; one already held only gets its names entered
// again, which is what SetExpectMangledURI relies on.
void TServiceContainer::RegisterFactory(TServiceFactory* aFactory) {
  const RawUTF8 name = fExpectMangledURI ? aFactory->InterfaceMangledURI() : aFactory->InterfaceURI();
  int32_t i = -1;
  for (int32_t k = 0; k < Count(); k++)
    if (fFactories[k].get() == aFactory) i = k;
  if (i < 0) {
    fFactories.emplace_back(aFactory);
    i = Count() - 1;
  }
  // The maps store positions in fFactories, so removing or reordering factories would make them
  // point to the wrong service.
  fList[Key(name)] = i;
  static const char* const pseudo[] = {"_free_", "_contract_", "_signature_"};
  // Each service index must fit in the low 16 bits, since the method number is added above them.
  for (uint32_t p = 0; p < 3; p++)
    fListInterfaceMethod[Key(name + "." + pseudo[p])] = static_cast<uint32_t>(i) + (p << 16);
  for (uint32_t m = 0; m < aFactory->MethodsCount(); m++)
    fListInterfaceMethod[Key(name + "." + aFactory->Methods()[m].URI)] = static_cast<uint32_t>(i) + ((m + 3) << 16);
}

void TServiceContainer::ValidateInterfaces(std::span<const plat::TInterfaceInfo* const> aInterfaces) const {
  for (const plat::TInterfaceInfo* I : aInterfaces) {
    // Tested first because the messages that follow read the descriptor's name.
    if (!I) throw EServiceException("%s is not an interface", "nil");
    if (!I->HasGUID) throw EServiceException("%s interface has no GUID", I->Name);
    if (GUID(I->GUID)) throw EServiceException("%s GUID already registered", I->Name);
  }
}

void TServiceContainer::SetExpectMangledURI(bool aValue) {
  if (aValue == fExpectMangledURI) return;
  fExpectMangledURI = aValue;
  // Both maps go first, otherwise keys in the old naming would still be found.
  fList.clear();
  fListInterfaceMethod.clear();
  // Each factory is already in the list, so RegisterFactory adds none and the vector being
  // iterated does not grow.
  for (auto& f : fFactories) RegisterFactory(f.get());
}

}  // namespace kor
