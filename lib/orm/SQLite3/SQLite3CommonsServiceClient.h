#pragma once
// Service client stubs: a client factory per registered interface checks that the server knows the
// same contract and hands out proxy objects. A proxy is a small class per interface that implements
// each method by one FakeCall with the method's name and arguments; FakeCall writes the in-arguments
// as JSON, sends the request in the REST object's routing and reads the answer back into the
// caller's variables.
//
//   class TCalculatorFake : public ICalculator, public TInterfacedObjectFake {
//    public:
//     using TInterfacedObjectFake::TInterfacedObjectFake;
//     int32_t Add(int32_t n1, int32_t n2) override { return FakeCall<int32_t>("Add", n1, n2); }
//   };
//   QM_SERVICE_PROXY(ICalculator, TCalculatorFake)

#include <memory>

#include "lib/orm/SQLite3/SQLite3CommonsClient.h"
#include "lib/orm/SQLite3/SQLite3CommonsService.h"

namespace kor {

class TServiceFactoryClient;

class TInterfacedObjectFake {
 public:
  explicit TInterfacedObjectFake(TServiceFactoryClient* aFactory) : fFactory(aFactory) {}
  // A client-driven instance with a number is released on the server ("_free_"), errors ignored.
  virtual ~TInterfacedObjectFake();
  TInterfacedObjectFake(const TInterfacedObjectFake&) = delete;
  TInterfacedObjectFake& operator=(const TInterfacedObjectFake&) = delete;
  TServiceFactoryClient* Factory() const { return fFactory; }
  uint32_t ClientDrivenID() const { return fClientDrivenID; }

  // Sends method Name with Args (the caller's variables, declared order) and reads var, out and
  // result values back; Result the result's storage. Raises EServiceException on failure.
  void DispatchFakeCall(const char* Name, void* const* Args, void* Result);

 protected:
  template <class R, class... A>
  R FakeCall(const char* Name, A&&... a) {
    void* args[sizeof...(A) + 1] = {const_cast<void*>(static_cast<const void*>(&a))...};
    if constexpr (std::is_void_v<R>) {
      DispatchFakeCall(Name, args, nullptr);
    } else {
      R result{};
      DispatchFakeCall(Name, args, &result);
      return result;
    }
  }

 private:
  friend class TServiceFactoryClient;
  TServiceFactoryClient* fFactory;
  uint32_t fClientDrivenID = 0;
};

// Makes the proxy of an interface: the object and the interface pointer inside it.
struct TServiceProxy {
  std::shared_ptr<TInterfacedObjectFake> Fake;
  void* Interface = nullptr;
};
using TServiceProxyCreator = TServiceProxy (*)(TServiceFactoryClient* aFactory);
void RegisterServiceProxy(const plat::TInterfaceInfo* aInterface, TServiceProxyCreator aCreator);
TServiceProxyCreator FindServiceProxy(const plat::TInterfaceInfo* aInterface);

class TServiceFactoryClient : public TServiceFactory {
 public:
  // Raises EServiceException when the REST object is no URI client, the server does not answer the
  // contract, or answers another one.
  TServiceFactoryClient(TSQLRest* aRest, const plat::TInterfaceInfo* aInterface,
                        TServiceInstanceImplementation aInstanceCreation, const RawUTF8& aContractExpected);
  // A destructor cannot raise: the client's owner asks CheckRelease (or the container's
  // CheckReleased) before freeing the client; a shared proxy still held afterwards is cut off.
  ~TServiceFactoryClient() override;
  // Raises "RefCount=%d: shall release I%s interface..." when a shared-mode reference is still held.
  void CheckRelease() const;
  bool Get(std::shared_ptr<void>& Obj) override;
  RawUTF8 RetrieveSignature() override;
  // One request: the method of the service with the parameters text (without brackets). Status
  // 200 answers True with the "result" text and "id"; else ErrorMsg gets ": " + the body.
  bool RemoteInvoke(const RawUTF8& aMethod, RawUTF8* aErrorMsg, const RawUTF8& aParams, RawUTF8* aResult,
                    uint32_t* aClientDrivenID = nullptr, TServiceCustomAnswer* aServiceCustomAnswer = nullptr);
  TSQLRestClientURI* Client() const { return fClient; }

 private:
  friend class TInterfacedObjectFake;
  TSQLRestClientURI* fClient = nullptr;
  TServiceProxyCreator fCreator = nullptr;
  TServiceProxy fShared;
};

class TServiceContainerClient : public TServiceContainer {
 public:
  using TServiceContainer::TServiceContainer;
  // Registers the interface (client-driven) when no factory knows it yet.
  TServiceFactory* Info(const plat::TInterfaceInfo* aInterface) override;
};

// The client's ServiceRegister: registers the interfaces on the client's container (created on
// first use); False for no client or no interface. Raises EServiceException on contract errors.
bool ServiceRegister(TSQLRestClientURI* aClient, std::span<const plat::TInterfaceInfo* const> aInterfaces,
                     TServiceInstanceImplementation aInstanceCreation, const RawUTF8& aContractExpected = RawUTF8());

// The service of interface I on the client as a reference; null when it cannot be given.
template <class I>
std::shared_ptr<I> ServiceGet(TSQLRest* aRest) {
  if (!aRest || !aRest->Services()) return nullptr;
  TServiceFactory* f = aRest->Services()->Info(plat::InterfaceInfoOf<I>());
  return f ? f->Get<I>() : nullptr;
}

}  // namespace kor

#define QM_SERVICE_CONCAT2(a, b) a##b
#define QM_SERVICE_CONCAT(a, b) QM_SERVICE_CONCAT2(a, b)
#define QM_SERVICE_PROXY(I, Fake)                                                                  \
  static const bool QM_SERVICE_CONCAT(qmServiceProxy_, __COUNTER__) = [] {                       \
    ::kor::RegisterServiceProxy(::plat::InterfaceInfoOf<I>(), [](::kor::TServiceFactoryClient* f) { \
      auto fake = std::make_shared<Fake>(f);                                                       \
      return ::kor::TServiceProxy{fake, static_cast<I*>(fake.get())};                              \
    });                                                                                            \
    return true;                                                                                   \
  }()
