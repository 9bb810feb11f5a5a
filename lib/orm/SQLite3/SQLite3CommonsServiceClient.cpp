// Service client stubs: contract check, proxies, the request and answer JSON of one call.
#include "lib/orm/SQLite3/SQLite3CommonsServiceClient.h"

#include <mutex>
#include <unordered_map>

#include "lib/orm/KorDynArray.h"
#include "lib/orm/KorJSONParse.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorLog.h"
#include "lib/orm/SQLite3/SQLite3CommonsModel.h"
#include "lib/orm/SQLite3/SQLite3CommonsRecord.h"
#include "lib/orm/SQLite3/SQLite3CommonsSerializer.h"

namespace kor {

namespace {

// Does nothing when there is no log family, the level is not enabled or the family gives no log,
// so callers need no test of their own. The text is still built before the call.
void LogService(TKorLogInfo Level, const RawUTF8& Text, const plat::TObject* Instance) {
  TKorLogFamily* f = TKorLog::FamilyOf<TSQLLog>();
  if (!f || !f->Level().Contains(Level)) return;
  if (TKorLog* log = f->KorLog()) log->Log(Level, Text, Instance);
}

std::mutex gProxyLock;
// The map is a function-local static because QM_SERVICE_PROXY registers from static initializers,
// whose order across translation units is not fixed; the first caller builds it. Callers hold
// gProxyLock while they use the reference.
std::unordered_map<const plat::TInterfaceInfo*, TServiceProxyCreator>& Proxies() {
  static std::unordered_map<const plat::TInterfaceInfo*, TServiceProxyCreator> m;
  return m;
}

// The test *P > 0 stops at the terminator, and a null pointer comes back as null.
char* ClientSkipBlanks(char* P) {
  while (P && *P > 0 && *P <= ' ') P++;
  return P;
}
// Takes one comma at most: " , 5" leaves "5". Null stays null, so a caller can test the position
// once, after the call.
char* ClientSkipSeparator(char* P) {
  P = ClientSkipBlanks(P);
  if (P && *P == ',') P++;
  return ClientSkipBlanks(P);
}

// A null aRest fails the cast as well and raises the same exception. The constructor calls this
// inside the base initializer, so the check comes before any base class work.
TSQLRestClientURI* CheckedClient(TSQLRest* aRest, const plat::TInterfaceInfo* aInterface) {
  auto* c = dynamic_cast<TSQLRestClientURI*>(aRest);
  if (!c) throw EServiceException("%s interface needs a Client connection", aInterface ? aInterface->Name : "");
  return c;
}

}  // namespace

void RegisterServiceProxy(const plat::TInterfaceInfo* aInterface, TServiceProxyCreator aCreator) {
  std::lock_guard<std::mutex> g(gProxyLock);
  Proxies()[aInterface] = aCreator;
}

TServiceProxyCreator FindServiceProxy(const plat::TInterfaceInfo* aInterface) {
  std::lock_guard<std::mutex> g(gProxyLock);
  auto it = Proxies().find(aInterface);
  return it == Proxies().end() ? nullptr : it->second;
}

// ---- the factory --------------------------------------------------------------------------------

TServiceFactoryClient::TServiceFactoryClient(TSQLRest* aRest, const plat::TInterfaceInfo* aInterface,
                                             TServiceInstanceImplementation aInstanceCreation,
                                             const RawUTF8& aContractExpected)
    : TServiceFactory((CheckedClient(aRest, aInterface), aRest), aInterface, aInstanceCreation) {
  if (!aContractExpected.empty()) fContractExpected = aContractExpected;
  RawUTF8 error, result;
  // No instance number is passed, so in JSON_RPC the request carries no id. An error text arrives
  // as ": " plus the body and is simply appended to the message.
  if (!RemoteInvoke("_contract_", &error, RawUTF8(), &result))
    throw EServiceException("\"%s\" interface or %s routing not supported by server%s", fInterfaceURI,
                            fRest->ServicesRouting() == rmREST ? "REST" : "JSON_RPC", error);
  // The result text is the whole JSON array, so the expected contract is put in brackets first.
  // The comparison is on exact text: a difference in blanks alone counts as another contract.
  if ("[" + fContractExpected + "]" != result)
    throw EServiceException("Server's %s contract differs from client's: expected [%s], received %s", fInterfaceURI,
                            fContractExpected, result);
  // Looked up once, after the contract is accepted. A proxy registered later is not seen by this
  // factory, and Get keeps answering false.
  fCreator = FindServiceProxy(aInterface);
  if (fInstanceCreation == sicShared && fCreator) fShared = fCreator(this);
}

void TServiceFactoryClient::CheckRelease() const {
  // One reference is the factory's own fShared; each pointer given out by Get in shared mode adds
  // one. A count of 3 means two are still held outside.
  const long count = fShared.Fake.use_count();
  if (fShared.Fake && count != 1)
    throw EServiceException("RefCount=%d: shall release I%s interface (.. := nil) before Client.Free",
                            static_cast<int>(count), fInterfaceURI);
}

TServiceFactoryClient::~TServiceFactoryClient() {
  // A shared proxy still held elsewhere outlives the factory: it is cut off, so that its calls
  // raise instead of reaching a freed factory.
  if (fShared.Fake) fShared.Fake->fFactory = nullptr;
}

bool TServiceFactoryClient::Get(std::shared_ptr<void>& Obj) {
  Obj.reset();
  switch (fInstanceCreation) {
    case sicShared:
      if (!fShared.Fake) return false;
      // The aliasing constructor shares ownership of the proxy object but points at the interface
      // inside it, whose address can differ because the proxy has several base classes.
      Obj = std::shared_ptr<void>(fShared.Fake, fShared.Interface);
      return true;
    case sicSingle:
    case sicClientDriven: {
      if (!fCreator) return false;
      // Each Get makes a new proxy whose number starts at 0, so in client-driven mode two
      // references lead to two separate server instances.
      TServiceProxy p = fCreator(this);
      Obj = std::shared_ptr<void>(p.Fake, p.Interface);
      return true;
    }
    default: return false;
  }
}

RawUTF8 TServiceFactoryClient::RetrieveSignature() {
  RawUTF8 result;
  // Cuts the outer brackets: "[abc]" has size 5, and substr(1, 3) gives "abc". A failed request or
  // any other form gives an empty text.
  if (RemoteInvoke("_signature_", nullptr, RawUTF8(), &result) && !result.empty() && result[0] == '[')
    return result.substr(1, result.size() - 2);
  return RawUTF8();
}

bool TServiceFactoryClient::RemoteInvoke(const RawUTF8& aMethod, RawUTF8* aErrorMsg, const RawUTF8& aParams,
                                         RawUTF8* aResult, uint32_t* aClientDrivenID,
                                         TServiceCustomAnswer* aServiceCustomAnswer) {
  // Resolved on first use, since the constructor already comes through here for the contract
  // request before anything else has set fClient.
  if (!fClient) fClient = dynamic_cast<TSQLRestClientURI*>(fRest);
  if (!fClient) return false;
  const RawUTF8 scope = fInterfaceURI + "." + aMethod;
  IKorLogPtr trace =
      TKorLog::EnterIn(TKorLog::FamilyOf<TSQLLog>(), fClient, nullptr, scope.c_str(), __builtin_return_address(0));
  const bool mangled = fRest->Services() && fRest->Services()->ExpectMangledURI();
  RawUTF8 url = fRest->Model()->Root() + "/" + (mangled ? fInterfaceMangledURI : fInterfaceURI);
  RawUTF8 body;
  // Method Add with parameters 1,2 and number 7 posts [1,2] to ".../Calculator.Add/7" in REST, and
  // {"method":"Add","params":[1,2], "id":7} in JSON_RPC. REST leaves a number 0 out of the URL,
  // while JSON_RPC sends it.
  if (fRest->ServicesRouting() == rmREST) {
    if (aClientDrivenID && *aClientDrivenID > 0)
      url += "." + aMethod + "/" + std::to_string(*aClientDrivenID);
    else
      url += "." + aMethod;
    body = "[" + aParams + "]";
  } else {
    body = "{\"method\":\"" + aMethod + "\",\"params\":[" + aParams;
    if (aClientDrivenID)
      body += "], \"id\":" + std::to_string(*aClientDrivenID) + "}";
    else
      body += "]}";
  }
  RawUTF8 resp, head;
  const Int64Rec r = fClient->URI(url, "POST", &resp, &head, &body);
  if (r.Lo != 200) {
    if (aErrorMsg) *aErrorMsg = ": " + resp;
    return false;
  }
  // A custom answer is passed on as raw header and body without JSON decoding. It brings no
  // instance number, hence the 0.
  if (aServiceCustomAnswer) {
    LogService(sllServiceReturn, head + " length=" + std::to_string(resp.size()), fClient);
    aServiceCustomAnswer->Header = head;
    aServiceCustomAnswer->Content = RawByteString(resp);
    if (aClientDrivenID) *aClientDrivenID = 0;
    return true;
  }
  // Only the log line is cut, at 20480 bytes; decoding below works on the full text.
  LogService(sllServiceReturn, resp.size() > 20480 ? resp.substr(0, 20480) : resp, fClient);
  TPUTF8CharDynArray values;
  // Both "result" and "id" must be present. This failure leaves aErrorMsg as it was, so the
  // caller's message then has no detail.
  if (!JSONDecode(resp, {"result", "id"}, values, true) || !values[0] || !values[1]) return false;
  if (aResult) *aResult = values[0];
  if (aClientDrivenID) *aClientDrivenID = UTF8ToCardinal(values[1]);
  return true;
}

// ---- the proxy ----------------------------------------------------------------------------------

TInterfacedObjectFake::~TInterfacedObjectFake() {
  // Number 0 means no server instance is known to this proxy, and a null factory means the proxy
  // was cut off; neither has anything to release.
  if (fFactory && fFactory->InstanceCreation() == sicClientDriven && fClientDrivenID != 0) {
    try {
      // RemoteInvoke may overwrite the number it is given, so it works on a copy. Exceptions end
      // here because one leaving a destructor would terminate the program.
      uint32_t id = fClientDrivenID;
      fFactory->RemoteInvoke("_free_", nullptr, RawUTF8(), nullptr, &id);
    } catch (...) {
    }
  }
}

bool TServiceContainer::CheckReleased() const {
  // The first factory with a held reference raises and ends the loop, so true means that none was
  // found.
  for (auto& f : fFactories)
    if (auto* c = dynamic_cast<TServiceFactoryClient*>(f.get())) c->CheckRelease();
  return true;
}

void TInterfacedObjectFake::DispatchFakeCall(const char* Name, void* const* Args, void* Result) {
  TServiceFactoryClient* f = fFactory;
  if (!f) throw EServiceException("Invalid call");
  const int32_t index = f->FindMethodIndex(Name);
  auto invalid = [&](const char* detail) {
    throw EServiceException("Invalid \"%s\" interface call: %s", f->InterfaceURI(), detail);
  };
  if (index < 0) invalid("out of range method");
  const TServiceMethod& m = f->Methods()[index];
  // m.Args[0] is not passed by the caller, which shifts the indexes by one: for Add(n1, n2),
  // m.Args[1] is Args[0], m.Args[2] is Args[1], and the result argument maps to Result.
  auto valueOf = [&](size_t i) -> void* { return m.Args[i].ValueDirection == smdResult ? Result : Args[i - 1]; };
  auto W = TTextWriter::CreateOwnedStream();
  for (size_t i = 1; i < m.Args.size(); i++) {
    const TServiceMethodArgument& a = m.Args[i];
    if (a.ValueDirection != smdConst && a.ValueDirection != smdVar) continue;
    const void* v = valueOf(i);
    WriteArgumentJSON(a, *W, v);
    W->Add(',');
  }
  // The loop leaves "1,2," and this makes it "1,2". Without in-arguments params stays empty and
  // RemoteInvoke sends "[]".
  W->CancelLastComma();
  const RawUTF8 params = W->Text();
  RawUTF8 error, result;
  TServiceCustomAnswer* custom = m.ArgsResultIsServiceCustomAnswer ? static_cast<TServiceCustomAnswer*>(Result) : nullptr;
  // fClientDrivenID goes out and comes back: the first call sends 0, the server answers for
  // instance 5, say, and later calls of this proxy send 5.
  if (!f->RemoteInvoke(m.URI, &error, params, &result, &fClientDrivenID, custom))
    throw EServiceException("Error calling %s.%s remote method%s", f->InterfaceURI(), m.URI, error);
  if (custom) return;
  // P walks through result's own buffer, so result has to stay alive and unchanged until the last
  // value is read.
  char* P = ClientSkipBlanks(result.data());
  if (!P || *P != '[') invalid("array result expected");
  P++;
  // Values come in declared order without names. This loop must skip exactly the arguments that
  // InternalExecute skips when it writes, or every later value lands in the wrong variable.
  for (size_t i = 1; i < m.Args.size(); i++) {
    const TServiceMethodArgument& a = m.Args[i];
    if (a.ValueDirection == smdConst) continue;
    void* v = valueOf(i);
    switch (a.ValueType) {
      case smvRecord:
        if (!P || !(P = RecordLoadJSON(v, P, a.TypeInfo))) invalid("returned record");
        break;
      case smvObject: {
        // Fills the object the caller already holds. A null one leaves valid at false and raises.
        plat::TObject* obj = a.TypeInfo->ReadObject(v);
        bool valid = false;
        if (P && obj) P = ReadObjectFromJSON(obj, P, valid);
        if (!valid) invalid("returned object");
        P = ClientSkipSeparator(P);
        break;
      }
      case smvDynArray: {
        TDynArray da(a.TypeInfo, v);
        if (!P || !(P = da.LoadFromJSON(P))) invalid("returned array");
        P = ClientSkipSeparator(P);
        break;
      }
      default: {
        bool wasString = false;
        char* next = nullptr;
        char* val = P ? GetJSONField(P, &next, &wasString) : nullptr;
        // The quoting must match the declared type: "5" in quotes is refused for an integer, and a
        // bare 5 for a string.
        if (!val || wasString != a.ValueIsString || !ServiceStoreSimpleValue(a, v, val)) invalid("returned item");
        P = next;
        break;
      }
    }
  }
}

// ---- containers and registration ---------------------------------------------------------------

bool TServiceContainer::AddInterface(std::span<const plat::TInterfaceInfo* const> aInterfaces,
                                     TServiceInstanceImplementation aInstanceCreation,
                                     const RawUTF8& aContractExpected) {
  if (aInterfaces.empty()) return false;
  // All interfaces are validated before the first factory is made, because each factory sends a
  // contract request to the server.
  ValidateInterfaces(aInterfaces);
  for (size_t i = 0; i < aInterfaces.size(); i++) {
    // The expected contract applies to the first interface only; the others get an empty one and
    // keep the contract set by the base class.
    auto f = std::make_unique<TServiceFactoryClient>(fRest, aInterfaces[i], aInstanceCreation,
                                                     i == 0 ? aContractExpected : RawUTF8());
    RegisterFactory(f.release());
  }
  return true;
}

TServiceFactory* TServiceContainerClient::Info(const plat::TInterfaceInfo* aInterface) {
  // A known interface costs no request. An unknown one is registered here, so a plain lookup can
  // raise contract errors.
  if (TServiceFactory* f = TServiceContainer::Info(aInterface)) return f;
  const plat::TInterfaceInfo* list[] = {aInterface};
  AddInterface(list, sicClientDriven);
  return TServiceContainer::Info(aInterface);
}

bool ServiceRegister(TSQLRestClientURI* aClient, std::span<const plat::TInterfaceInfo* const> aInterfaces,
                     TServiceInstanceImplementation aInstanceCreation, const RawUTF8& aContractExpected) {
  if (!aClient || aInterfaces.empty()) return false;
  if (!aClient->Services()) {
    auto owned = std::make_unique<TServiceContainerClient>(aClient);
    // The raw pointer is taken before ownership moves to the client, as owned is empty afterwards.
    TServiceContainerClient* c = owned.get();
    aClient->SetServices(c, std::move(owned));
  }
  return aClient->Services()->AddInterface(aInterfaces, aInstanceCreation, aContractExpected);
}

}  // namespace kor
