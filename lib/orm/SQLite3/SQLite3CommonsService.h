#pragma once
// Interface-based services. An interface described once (platform/typeinfo/Interface.h) becomes a
// method list with typed and directed arguments (TInterfaceFactory), a named service with an
// instance mode, a contract text and its hash (TServiceFactory), and per REST object a container
// that finds services by URI, GUID or descriptor and maps "Interface.Method" names to a service and
// a method. The server side runs calls on implementation objects (TServiceFactoryServer); the
// client side sends calls through a proxy (TServiceFactoryClient, SQLite3CommonsServiceClient.h).
//
// Arguments live in typed storage during a call; each method has a typed invoker (server) and the
// proxy class of an interface a typed method per interface method (client), so nothing depends on a
// calling convention. The stack fields of an argument are therefore always 0.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "lib/orm/KorTextWriter.h"
#include "platform/Messages.h"
#include "platform/rtl/Classes.h"
#include "lib/orm/KorTypes.h"
#include "lib/orm/SQLite3/SQLite3CommonsServer.h"
#include "platform/typeinfo/Interface.h"

namespace kor {

enum TServiceInstanceImplementation : uint8_t {
  sicSingle, sicShared, sicClientDriven, sicPerSession, sicPerUser, sicPerGroup
};
enum TServiceMethodValueType : uint8_t {
  smvNone, smvSelf, smvBoolean, smvEnum, smvSet, smvInteger, smvCardinal, smvInt64, smvDouble, smvDateTime,
  smvCurrency, smvRawUTF8, smvString, smvWideString, smvRecord, smvObject, smvDynArray
};
enum TServiceMethodValueVar : uint8_t {
  smvvNone, smvvSelf, smvv64, smvvRawUTF8, smvvString, smvvWideString, smvvRecord, smvvObject, smvvDynArray
};
enum TServiceMethodValueDirection : uint8_t { smdConst, smdVar, smdOut, smdResult };
enum TServiceMethodExecutionOption : uint8_t { execInMainThread };
using TServiceMethodExecutionOptions = plat::TSet<TServiceMethodExecutionOption>;
using TServiceMethodValueTypes = plat::TSet<TServiceMethodValueType>;

// The name of a mode as the contract writes it: single, shared, clientdriven...
RawUTF8 ServiceInstanceImplementationName(TServiceInstanceImplementation Mode);
// The kind of value of a type; smvNone for a type that cannot travel.
TServiceMethodValueType ValueTypeOfTypeInfo(const plat::TTypeInfo* aTypeInfo);

// A function returning this record answers with raw content instead of JSON.
struct TServiceCustomAnswer {
  RawUTF8 Header;
  RawByteString Content;
};
QM_DECLARE_TYPEINFO(TServiceCustomAnswer);

// A collection that can travel as a service argument: the callee creates it without arguments.
class TInterfacedCollection : public plat::TCollection {
 public:
  // A descendant's argument-less constructor passes its item class.
  explicit TInterfacedCollection(const plat::TClassInfo* aItemClass) : plat::TCollection(aItemClass) {}
  // The item class of the collection.
  virtual const plat::TClassInfo* CollectionItemClass() const { return ItemClass(); }
};
QM_DECLARE_TYPEINFO(TInterfacedCollection);

struct TServiceMethodArgument {
  RawUTF8 ParamName;  // "Self" first, "Result" for the result
  RawUTF8 TypeName;
  const plat::TTypeInfo* TypeInfo = nullptr;
  TServiceMethodValueType ValueType = smvNone;
  TServiceMethodValueVar ValueVar = smvvNone;
  TServiceMethodValueDirection ValueDirection = smdConst;
  bool ValueIsString = false;
  int32_t OffsetInStack = 0;  // no stack layout: always 0
  int32_t SizeInStack = 0;    // always 0
  int32_t SizeInStorage = 0;
  int32_t IndexVar = 0;
  // {"argument":"name","direction":"in","type":"integer"}, with its comma.
  void SerializeToContract(TTextWriter& W) const;
};

class TServiceFactory;

struct TServiceMethod {
  RawUTF8 URI;
  std::vector<TServiceMethodArgument> Args;
  int32_t ArgsResultIndex = -1;
  bool ArgsResultIsServiceCustomAnswer = false;
  uint32_t ArgsSizeInStack = 0;  // always 0
  TServiceMethodValueTypes ArgsUsed;
  std::array<int32_t, smvvDynArray + 1> ArgsUsedCount{};
  int32_t MethodIndex = 0;
  std::array<uint8_t, 32> ExecutionDenied{};  // bit g: denied to group ID g + 1
  std::atomic<uint32_t> ExecutionOptionsMask{0};
  const plat::TInterfaceMethodInfo* Info = nullptr;  // the described method (invoker)

  TServiceMethod() = default;
  TServiceMethod(const TServiceMethod& o);
  TServiceMethodExecutionOptions ExecutionOptions() const {
    return TServiceMethodExecutionOptions::FromMask(ExecutionOptionsMask.load());
  }
  bool DeniedToGroup(int32_t GroupID) const {
    return GroupID >= 1 && GroupID <= 256 && ((ExecutionDenied[(GroupID - 1) >> 3] >> ((GroupID - 1) & 7)) & 1);
  }
  // Decodes Par (a JSON array, changed in place), runs the method on Instance and writes the var,
  // out and result values into WR (when given), or a custom answer into Head and WR's content.
  // False when the parameters cannot be decoded. Exceptions of the method pass.
  bool InternalExecute(plat::TObject* Instance, char* Par, TTextWriter* WR, RawUTF8& Head) const;
};

// Writes one simple value (ordinals, floats, currency, texts, objects).
void WriteArgumentValue(TServiceMethodValueType ValueType, TTextWriter& WR, const void* Value,
                        const plat::TTypeInfo* aTypeInfo);

// Stores the in-place JSON value Val (already unquoted) of a simple argument; False when it does not read.
bool ServiceStoreSimpleValue(const TServiceMethodArgument& Arg, void* Storage, const char* Val);

class TInterfaceFactory : public plat::TObject {
 public:
  explicit TInterfaceFactory(const plat::TInterfaceInfo* aInterface);
  const plat::TInterfaceInfo* InterfaceTypeInfo() const { return fInterfaceTypeInfo; }
  const plat::TGUID& InterfaceIID() const { return fInterfaceIID; }
  uint32_t MethodsCount() const { return fMethodsCount; }
  std::vector<TServiceMethod>& Methods() { return fMethods; }
  const std::vector<TServiceMethod>& Methods() const { return fMethods; }
  // The method of that name (ASCII case-insensitive), -1 when none.
  int32_t FindMethodIndex(const RawUTF8& aMethodName) const;

 protected:
  void ParseInterfaceMethods(const plat::TInterfaceInfo* aInterface);
  const plat::TInterfaceInfo* fInterfaceTypeInfo;
  plat::TGUID fInterfaceIID;
  uint32_t fMethodsCount = 0;
  std::vector<TServiceMethod> fMethods;
  std::unordered_map<RawUTF8, int32_t> fMethod;  // upper-cased name -> index
};

class TServiceFactory : public TInterfaceFactory {
 public:
  TServiceFactory(TSQLRest* aRest, const plat::TInterfaceInfo* aInterface,
                  TServiceInstanceImplementation aInstanceCreation);
  TSQLRest* Rest() const { return fRest; }
  const RawUTF8& InterfaceURI() const { return fInterfaceURI; }
  const RawUTF8& InterfaceMangledURI() const { return fInterfaceMangledURI; }
  TServiceInstanceImplementation InstanceCreation() const { return fInstanceCreation; }
  const RawUTF8& Contract() const { return fContract; }
  const RawUTF8& ContractHash() const { return fContractHash; }
  const RawUTF8& ContractExpected() const { return fContractExpected; }
  void SetContractExpected(const RawUTF8& Value) { fContractExpected = Value; }
  // The service's instance as its interface; False when none can be given.
  virtual bool Get(std::shared_ptr<void>& Obj) = 0;
  virtual RawUTF8 RetrieveSignature() = 0;
  // The same, typed.
  template <class I>
  std::shared_ptr<I> Get() {
    std::shared_ptr<void> p;
    if (!Get(p)) return nullptr;
    return std::static_pointer_cast<I>(p);
  }

 protected:
  RawUTF8 fInterfaceURI;
  RawUTF8 fInterfaceMangledURI;
  TServiceInstanceImplementation fInstanceCreation;
  TSQLRest* fRest;
  RawUTF8 fContract;
  RawUTF8 fContractHash;
  RawUTF8 fContractExpected;
};

class TServiceContainer : public plat::TObject {
 public:
  explicit TServiceContainer(TSQLRest* aRest);
  ~TServiceContainer() override;
  TSQLRest* Rest() const { return fRest; }
  int32_t Count() const { return static_cast<int32_t>(fFactories.size()); }
  TServiceFactory* Index(int32_t aIndex) const;
  TServiceFactory* GUID(const plat::TGUID& aGUID) const;
  virtual TServiceFactory* Info(const plat::TInterfaceInfo* aInterface);
  // By URI (mangled when ExpectMangledURI); null when unknown.
  TServiceFactory* GetService(const RawUTF8& aURI) const;
  TServiceFactory* Services(const RawUTF8& aURI) const { return GetService(aURI); }
  // "URI.method" -> service index (low 16 bits) and method index (high 16 bits: 0 to 2 the
  // pseudo-methods, 3 + i method i); -1 when unknown.
  int64_t InterfaceMethod(const RawUTF8& aName) const;
  // Registers client factories for the interfaces (needs a URI client); False for none.
  bool AddInterface(std::span<const plat::TInterfaceInfo* const> aInterfaces,
                    TServiceInstanceImplementation aInstanceCreation, const RawUTF8& aContractExpected = RawUTF8());
  bool ExpectMangledURI() const { return fExpectMangledURI; }
  void SetExpectMangledURI(bool aValue);
  // Raises the RefCount error of a client factory whose shared proxy is still referenced.
  bool CheckReleased() const;
  // Raises EServiceException for descriptors without GUID or already registered.
  void ValidateInterfaces(std::span<const plat::TInterfaceInfo* const> aInterfaces) const;

 protected:
  void RegisterFactory(TServiceFactory* aFactory);
  RawUTF8 Key(const RawUTF8& aName) const;
  TSQLRest* fRest;
  std::vector<std::unique_ptr<TServiceFactory>> fFactories;
  std::unordered_map<RawUTF8, int32_t> fList;
  std::unordered_map<RawUTF8, uint32_t> fListInterfaceMethod;
  bool fExpectMangledURI = false;
};

class TServiceFactoryServer;

// What the method of a service can reach while it runs on a server thread.
struct TServiceRunningContext {
  TServiceFactoryServer* Factory = nullptr;
  const TSQLRestServerSessionContext* Session = nullptr;
};
extern thread_local TServiceRunningContext CurrentServiceContext;

class TServiceContainerServer : public TServiceContainer {
 public:
  using TServiceContainer::TServiceContainer;
  TServiceFactoryServer* AddImplementation(const plat::TClassInfo* aImplementationClass,
                                           std::span<const plat::TInterfaceInfo* const> aInterfaces,
                                           TServiceInstanceImplementation aInstanceCreation);
  virtual void ReleaseSessionInstances(uint32_t aSessionID);
  bool PublishSignature() const { return fPublishSignature; }
  void SetPublishSignature(bool Value) { fPublishSignature = Value; }

 private:
  bool fPublishSignature = false;
};

struct TServiceFactoryServerInstance {
  uint32_t InstanceID = 0;
  uint32_t LastAccess = 0;
  uint32_t Session = 0;  // the session that created a client-driven instance (0: none)
  std::shared_ptr<plat::TObject> Instance;
  void SafeFreeInstance();
};

class TServiceFactoryServer : public TServiceFactory {
 public:
  TServiceFactoryServer(TSQLRestServer* aRestServer, const plat::TInterfaceInfo* aInterface,
                        TServiceInstanceImplementation aInstanceCreation,
                        const plat::TClassInfo* aImplementationClass, uint32_t aTimeOutSec = 30 * 60);
  ~TServiceFactoryServer() override;
  bool Get(std::shared_ptr<void>& Obj) override;
  RawUTF8 RetrieveSignature() override { return fContract; }
  TSQLRestServer* RestServer() const { return static_cast<TSQLRestServer*>(fRest); }
  const plat::TClassInfo* ImplementationClass() const { return fImplementationClass; }
  uint32_t InstanceTimeOut() const { return fInstanceTimeOut; }
  int32_t InstancesCount();

  // Runs one call of method aMethodIndex (0-based; -1 releases instance aInstanceID). Answers the status; Response the JSON answer, Head a custom answer's header.
  int32_t ExecuteCall(const TSQLRestServerSessionContext& Ctxt, int32_t aMethodIndex, RawUTF8& ErrorMsg,
                      RawUTF8& Head, RawUTF8& Response, const RawUTF8& Params, uint32_t aInstanceID);

  TServiceFactoryServer* AllowAll();
  TServiceFactoryServer* DenyAll();
  TServiceFactoryServer* AllowAllByID(std::span<const int32_t> aGroupID);
  TServiceFactoryServer* DenyAllByID(std::span<const int32_t> aGroupID);
  TServiceFactoryServer* AllowAllByName(std::span<const RawUTF8> aGroup);
  TServiceFactoryServer* DenyAllByName(std::span<const RawUTF8> aGroup);
  TServiceFactoryServer* Allow(std::span<const RawUTF8> aMethod);
  TServiceFactoryServer* Deny(std::span<const RawUTF8> aMethod);
  TServiceFactoryServer* AllowByID(std::span<const RawUTF8> aMethod, std::span<const int32_t> aGroupID);
  TServiceFactoryServer* DenyByID(std::span<const RawUTF8> aMethod, std::span<const int32_t> aGroupID);
  TServiceFactoryServer* AllowByName(std::span<const RawUTF8> aMethod, std::span<const RawUTF8> aGroup);
  TServiceFactoryServer* DenyByName(std::span<const RawUTF8> aMethod, std::span<const RawUTF8> aGroup);
  TServiceFactoryServer* ExecuteInMainThread(std::span<const RawUTF8> aMethod, bool Enable);

  // The millisecond clock of the time-outs (GetTickCount by default); tests set their own.
  using TTickSource = uint32_t (*)();
  static void SetTickSource(TTickSource aSource);

  // The instance to run a call on: True only when an entry was released (aMethodIndex < 0).
  bool RetrieveInstance(TServiceFactoryServerInstance& Inst, int32_t aMethodIndex, uint32_t aSession);

 private:
  std::shared_ptr<plat::TObject> NewImplementation();
  void SetDenied(const std::vector<int32_t>& Methods, std::span<const int32_t> Groups, bool Deny, bool Whole);
  std::vector<int32_t> MethodIndexes(std::span<const RawUTF8> aMethod) const;
  std::vector<int32_t> GroupIDs(std::span<const RawUTF8> aGroup) const;

  std::vector<TServiceFactoryServerInstance> fInstances;
  uint32_t fInstanceCurrentID = 0;
  uint32_t fInstanceTimeOut = 0;
  std::mutex fInstanceLock;
  const plat::TClassInfo* fImplementationClass;
  std::shared_ptr<plat::TObject> fSharedInterface;
};

// Methods marked execInMainThread run on the owner thread of this queue (the server thread waits);
// without a queue they run on the calling thread. Null stops it.
void SetServiceMainThreadQueue(plat::MessageQueue* aQueue);

// The container of a REST object as a server container, created on first use.
TServiceContainerServer* ServerServices(TSQLRestServer* aServer);

}  // namespace kor
