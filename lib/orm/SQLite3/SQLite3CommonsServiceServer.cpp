// Service execution on the server: implementation instances by mode, decoding the JSON parameters
// into typed storage, the typed call, the JSON answer, group rights, main-thread execution, and the
// router's entry for service calls.
#include <cxxabi.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorDynArray.h"
#include "lib/orm/KorJSONParse.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorRuntime.h"
#include "lib/orm/KorText.h"
#include "lib/orm/KorUTF8.h"
#include "lib/orm/SQLite3/SQLite3CommonsAuth.h"
#include "lib/orm/SQLite3/SQLite3CommonsSerializer.h"
#include "lib/orm/SQLite3/SQLite3CommonsService.h"
#include "platform/Clock.h"

namespace kor {

// One copy per thread, so calls running in parallel do not see each other's context. ExecuteCall
// fills it just before the method and empties it on the way out.
thread_local TServiceRunningContext CurrentServiceContext;

namespace {

// Atomic, so the source can be exchanged while calls are running. Null selects the platform's tick
// count.
std::atomic<TServiceFactoryServer::TTickSource> gTickSource{nullptr};
uint32_t Tick() {
  // Loaded once, so the pointer tested is also the pointer called.
  auto src = gTickSource.load();
  return src ? src() : plat::GetTickCount();
}

// The queue whose owner thread runs the methods marked execInMainThread, and its message number.
std::mutex gMainLock;
// Queue and message number belong together and are read and written under gMainLock.
plat::MessageQueue* gMainQueue = nullptr;
uint32_t gMainMessage = 0;
// Only the address matters: it identifies this handler when it is added to a queue and removed
// again.
const int gMainKey = 0;

char* ServerSkipBlanks(char* P) {
  while (P && *P > 0 && *P <= ' ') P++;
  return P;
}
// Blanks and one comma.
char* ServerSkipSeparator(char* P) {
  P = ServerSkipBlanks(P);
  if (P && *P == ',') P++;
  return ServerSkipBlanks(P);
}

// Turns "kor::EServiceException" into "EServiceException". When demangling fails the raw type name
// is used. The text is copied into name before the buffer from __cxa_demangle is freed, and free
// accepts null.
RawUTF8 ShortClassName(const std::exception& E) {
  int status = 0;
  const char* mangled = typeid(E).name();
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = d && status == 0 ? d : mangled;
  std::free(d);
  const size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// Runs Fn on the owner thread of the main queue, the calling thread waiting.
void RunInMainThread(const std::function<void()>& Fn) {
  plat::MessageQueue* q;
  uint32_t msg;
  {
    // The lock covers only the copying. Holding it during the call would block every other caller,
    // and SetServiceMainThreadQueue, for as long as the method runs.
    std::lock_guard<std::mutex> g(gMainLock);
    q = gMainQueue;
    msg = gMainMessage;
  }
  // Without a queue, or when already on its thread, Fn runs in place and its exceptions pass
  // straight through.
  if (!q || q->IsReceiverThread()) return Fn();
  std::exception_ptr failure;
  // An exception is caught on the queue's thread and rethrown on the calling one, so ExecuteCall
  // reports it like that of a direct call. The message carries only a pointer to this local, which
  // is why the caller must stay here until the call is done.
  std::function<void()> call = [&] {
    try {
      Fn();
    } catch (...) {
      failure = std::current_exception();
    }
  };
  if (!q->Send(msg, 0, 0, plat::MakePayload<std::function<void()>*>(&call)))
    throw EServiceException("The main thread does not run calls any more");
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// Stores the text of one simple JSON value in typed storage, for parameters on the server and for
// answers on the client. False means that the text is no number where one is needed, or that the
// type is not handled here. The caller has already checked whether the value was quoted.
bool ServiceStoreSimpleValue(const TServiceMethodArgument& a, void* p, const char* val) {
  switch (a.ValueType) {
    case smvBoolean: *static_cast<bool*>(p) = UTF8ToInt64(val) != 0; return true;
    case smvEnum: plat::WriteOrdinal(a.TypeInfo, p, UTF8ToInt64(val)); return true;
    case smvSet: {
      const uint32_t m = static_cast<uint32_t>(UTF8ToInt64(val));
      // A set travels as a number holding its bit mask. Copying only the type's own size, at most
      // 4 bytes, keeps a one-byte set from overwriting the memory beside it.
      std::memcpy(p, &m, a.TypeInfo->Size < 4 ? a.TypeInfo->Size : 4);
      return true;
    }
    case smvInteger: *static_cast<int32_t*>(p) = static_cast<int32_t>(UTF8ToInt64(val)); return true;
    // Parsing in 64 bits first lets 4294967295 through, which would not fit a signed 32-bit
    // number.
    case smvCardinal: *static_cast<uint32_t*>(p) = static_cast<uint32_t>(UTF8ToInt64(val)); return true;
    case smvInt64: *static_cast<int64_t*>(p) = UTF8ToInt64(val); return true;
    case smvDouble:
    case smvDateTime: {
      double d = 0;
      const char* end = val + std::strlen(val);
      // from_chars ignores the locale, so the decimal separator is a point everywhere. Empty text
      // fails, and so does a leading blank or plus sign; characters after a valid number are not
      // looked at.
      auto r = std::from_chars(val, end, d);
      if (r.ec != std::errc()) return false;
      if (a.ValueType == smvDouble)
        *static_cast<double*>(p) = d;
      else
        static_cast<plat::TDateTime*>(p)->value = d;
      return true;
    }
    case smvCurrency: static_cast<plat::TCurrency*>(p)->scaled = StrToCurr64(val); return true;
    case smvRawUTF8: *static_cast<RawUTF8*>(p) = val; return true;
    case smvString: *static_cast<std::u16string*>(p) = UTF8BufferToString(val); return true;
    case smvWideString: *static_cast<WideString*>(p) = WideString(UTF8BufferToString(val)); return true;
    default: return false;
  }
}

void SetServiceMainThreadQueue(plat::MessageQueue* aQueue) {
  std::lock_guard<std::mutex> g(gMainLock);
  // The handler leaves the old queue before the new one is stored, all under the lock, so
  // RunInMainThread never pairs one queue with the message number of another. A null queue makes
  // marked methods run on the calling thread.
  if (gMainQueue) gMainQueue->RemoveMessageHandler(&gMainKey);
  gMainQueue = aQueue;
  gMainMessage = 0;
  if (aQueue)
    gMainMessage = aQueue->AddMessageHandler(&gMainKey, 0, [](const plat::Message& m, int64_t& result) {
      // The payload is the address of the caller's std::function, hence the two dereferences: one
      // for the stored pointer, one for the function.
      if (auto* f = m.As<std::function<void()>*>()) (**f)();
      result = 1;
    });
}

void TServiceFactoryServer::SetTickSource(TTickSource aSource) { gTickSource.store(aSource); }

// Writes one argument as a complete JSON value. It adds the quotes that WriteArgumentValue leaves
// out and handles records and dynamic arrays itself. The client uses it for parameters and the
// server for answers, so a change here alters both directions.
void WriteArgumentJSON(const TServiceMethodArgument& a, TTextWriter& WR, const void* v) {
  switch (a.ValueType) {
    case smvRawUTF8:
      WR.Add('"');
      WR.AddJSONEscape(*static_cast<const RawUTF8*>(v));
      WR.Add('"');
      break;
    case smvString:
    case smvWideString:
      WR.Add('"');
      WR.AddJSONEscapeString(*static_cast<const std::u16string*>(v));
      WR.Add('"');
      break;
    case smvRecord: WR.AddRecordJSON(v, a.TypeInfo); break;
    case smvDynArray: {
      // TDynArray wants a writable pointer; the const is cast away for that, and the array is only
      // written out as JSON here.
      TDynArray da(a.TypeInfo, const_cast<void*>(v));
      WR.AddDynArrayJSON(da);
      break;
    }
    default: WriteArgumentValue(a.ValueType, WR, v, a.TypeInfo); break;
  }
}

// Strings are escaped but not quoted, so a caller that needs valid JSON has to add the quotes.
// Enums are written as their ordinal, which is what ServiceStoreSimpleValue reads back.
void WriteArgumentValue(TServiceMethodValueType ValueType, TTextWriter& WR, const void* V,
                        const plat::TTypeInfo* T) {
  switch (ValueType) {
    case smvBoolean: WR.AddShort(*static_cast<const bool*>(V) ? "true" : "false"); break;
    case smvEnum: WR.Add(plat::ReadOrdinal(T, V)); break;
    case smvSet: {
      // Zeroed first because memcpy fills only the set's own bytes; a one-byte set would otherwise
      // be written with random upper bits.
      uint32_t m = 0;
      std::memcpy(&m, V, T->Size < 4 ? T->Size : 4);
      WR.AddU(m);
      break;
    }
    case smvInteger: WR.Add(*static_cast<const int32_t*>(V)); break;
    case smvCardinal: WR.AddU(*static_cast<const uint32_t*>(V)); break;
    case smvInt64: WR.Add(*static_cast<const int64_t*>(V)); break;
    case smvDouble: WR.Add(*static_cast<const double*>(V)); break;
    case smvDateTime: WR.Add(static_cast<const plat::TDateTime*>(V)->value); break;
    case smvCurrency: WR.AddCurr64(static_cast<const plat::TCurrency*>(V)->scaled); break;
    case smvRawUTF8: WR.AddJSONEscape(*static_cast<const RawUTF8*>(V)); break;
    case smvString:
    case smvWideString: WR.AddJSONEscapeString(*static_cast<const std::u16string*>(V)); break;
    case smvObject: WR.AddNoJSONEscape(ObjectToJsonText(T->ReadObject(V)).c_str()); break;
    // Records and dynamic arrays write nothing here; WriteArgumentJSON takes them before it comes
    // to this function.
    default: break;
  }
}

// ---- one call -----------------------------------------------------------------------------------

bool TServiceMethod::InternalExecute(plat::TObject* Instance, char* Par, TTextWriter* WR, RawUTF8& Head) const {
  // False, here and for parameters that cannot be read, means the method was not run; ExecuteCall
  // then keeps its status 400. Exceptions become 500 there.
  void* intf = Info->Owner->Cast(Instance);
  if (!intf) return false;
  const size_t n = Args.size();
  // One typed slot per argument, at the same index as in Args. Slot 0 stays null because that
  // entry is not passed on the wire.
  std::vector<std::unique_ptr<plat::TTypedValue>> values(n);
  // Deletes the objects that class slots point to, on every way out: early return, exception or
  // normal end. It is declared after values and so is destroyed before them, while the slots still
  // exist. Objects not created yet are null, which delete accepts.
  struct ObjectsGuard {
    std::vector<std::unique_ptr<plat::TTypedValue>>& v;
    const std::vector<TServiceMethodArgument>& args;
    ~ObjectsGuard() {
      for (size_t i = 0; i < v.size(); i++)
        if (v[i] && args[i].ValueType == smvObject) {
          delete args[i].TypeInfo->ReadObject(v[i]->Data());
          args[i].TypeInfo->WriteObject(v[i]->Data(), nullptr);
        }
    }
  } guard{values, Args};
  for (size_t i = 1; i < n; i++) values[i] = std::make_unique<plat::TTypedValue>(Args[i].TypeInfo);
  char* P = ServerSkipBlanks(Par);
  if (!P || *P != '[') return false;
  P++;
  for (size_t i = 1; i < n; i++) {
    const TServiceMethodArgument& a = Args[i];
    if (a.ValueDirection == smdResult) continue;
    void* slot = values[i]->Data();
    // Only const and var arguments take a value from the JSON. For (const a, out b, var c) the
    // parameters [1,2] give a = 1 and c = 2, and b keeps its fresh storage.
    const bool input = a.ValueDirection == smdConst || a.ValueDirection == smdVar;
    switch (a.ValueType) {
      case smvObject: {
        const plat::TClassInfo* cls = a.TypeInfo->Class;
        // Raises instead of returning false, so such a declaration is answered with 500 and a
        // message, not with a plain 400.
        if (cls->InheritsFrom(plat::ClassInfoFor<plat::TCollection>()) &&
            !cls->InheritsFrom(plat::ClassInfoFor<TInterfacedCollection>()))
          throw EServiceException("TInterfacedCollection expected");
        // Made for out arguments too, so the method receives a live object to fill.
        plat::TObject* obj = cls->Create ? cls->Create() : nullptr;
        if (!obj) return false;
        // Stored before reading, so that the guard frees the object when the JSON turns out to be
        // invalid.
        a.TypeInfo->WriteObject(slot, obj);
        if (input) {
          if (!P) return false;
          bool valid = false;
          plat::TObject* read = obj;
          P = ReadObjectFromJSON(read, P, valid);
          // The reader may put another object, or null, in its place. The slot has to follow,
          // since the call, the answer and the guard all go by the slot.
          if (read != obj) a.TypeInfo->WriteObject(slot, read);
          if (!valid) return false;
          P = ServerSkipSeparator(P);
        }
        break;
      }
      case smvDynArray:
        if (input) {
          if (!P) return false;
          TDynArray da(a.TypeInfo, slot);
          P = da.LoadFromJSON(P);
          if (!P) return false;
          P = ServerSkipSeparator(P);
        }
        break;
      case smvRecord:
        if (input) {
          // A null position means the text ended early, with fewer values than the method has
          // inputs.
          if (!P) return false;
          P = RecordLoadJSON(slot, P, a.TypeInfo);
          if (!P) return false;
        }
        break;
      default:
        if (input) {
          if (!P) return false;
          bool wasString = false;
          char* next = nullptr;
          char* val = GetJSONField(P, &next, &wasString);
          // A quoted number for a numeric argument is refused, as is an unquoted value for a
          // string; there is no conversion between them.
          if (!val || wasString != a.ValueIsString) return false;
          if (!ServiceStoreSimpleValue(a, slot, val)) return false;
          P = next;
        }
        break;
    }
  }
  // Never empty, so data() gives a usable pointer even for a method without arguments. The place
  // of the result argument stays null, as its storage is passed separately.
  std::vector<void*> args(n > 1 ? n - 1 : 1, nullptr);
  void* result = nullptr;
  for (size_t i = 1; i < n; i++) {
    if (Args[i].ValueVar == smvvNone) throw EServiceException("Invalid argument type %d", int(Args[i].ValueType));
    if (Args[i].ValueDirection == smdResult)
      result = values[i]->Data();
    else
      args[i - 1] = values[i]->Data();
  }
  // The option is read at each call, so ExecuteInMainThread takes effect from the next call on.
  // Decoding and writing the answer stay on the calling thread; only the method itself moves.
  if (ExecutionOptions().Contains(execInMainThread))
    RunInMainThread([&] { Info->Invoke(intf, args.data(), result); });
  else
    Info->Invoke(intf, args.data(), result);
  if (!WR) return true;
  // A custom answer with a header replaces the JSON: CancelAll drops the {"result":[ that
  // ExecuteCall has already written, and the filled Head tells ExecuteCall not to add the closing
  // part. With an empty header the answer is written as normal JSON.
  if (ArgsResultIsServiceCustomAnswer && result) {
    auto* answer = static_cast<TServiceCustomAnswer*>(result);
    if (!answer->Header.empty()) {
      WR->CancelAll();
      Head = answer->Header;
      WR->AddString(answer->Content);
      return true;
    }
  }
  bool any = false;
  // Writes var, out and result values in declared order, the order in which DispatchFakeCall reads
  // them.
  for (size_t i = 1; i < n; i++) {
    const TServiceMethodArgument& a = Args[i];
    if (a.ValueDirection == smdConst) continue;
    const void* v = values[i]->Data();
    WriteArgumentJSON(a, *WR, v);
    WR->Add(',');
    any = true;
  }
  // Without any value written there is no comma of this loop to take back.
  if (any) WR->CancelLastComma();
  return true;
}

// ---- instances ----------------------------------------------------------------------------------

void TServiceFactoryServerInstance::SafeFreeInstance() {
  // Number 0 marks a slot as free. The reference is moved out before it is released, so the slot
  // already looks empty while the object's destructor runs.
  InstanceID = 0;
  std::shared_ptr<plat::TObject> obj = std::move(Instance);
  try {
    obj.reset();
  } catch (...) {
  }
}

TServiceFactoryServer::TServiceFactoryServer(TSQLRestServer* aRestServer, const plat::TInterfaceInfo* aInterface,
                                             TServiceInstanceImplementation aInstanceCreation,
                                             const plat::TClassInfo* aImplementationClass, uint32_t aTimeOutSec)
    : TServiceFactory(aRestServer, aInterface, aInstanceCreation), fImplementationClass(aImplementationClass) {
  // Both are reached by the same kind of name in the URL, so a clash is refused at registration.
  if (aRestServer->PublishedMethodIndex(fInterfaceURI) >= 0)
    throw EServiceException("%s is already exposed as %s published method", fInterfaceURI, aRestServer->ClassName());
  switch (fInstanceCreation) {
    case sicShared: {
      // The one shared instance is made now, so an unusable class fails at registration and not at
      // the first call.
      fSharedInterface = NewImplementation();
      if (!fSharedInterface || !aInterface->Cast(fSharedInterface.get()))
        throw EServiceException("No implementation available for \"%s\" interface", fInterfaceURI);
      break;
    }
    case sicClientDriven:
    case sicPerSession:
    case sicPerUser:
    case sicPerGroup:
      // Without a timeout kept instances would never expire, so the mode becomes one instance per
      // call. Otherwise seconds turn into milliseconds: 1800 gives 1800000. The product has 32
      // bits, so aTimeOutSec may be 4294967 at most.
      if (aTimeOutSec == 0)
        fInstanceCreation = sicSingle;
      else
        fInstanceTimeOut = aTimeOutSec * 1000;
      break;
    default: break;
  }
}

TServiceFactoryServer::~TServiceFactoryServer() {
  std::lock_guard<std::mutex> g(fInstanceLock);
  for (auto& e : fInstances) e.SafeFreeInstance();
}

std::shared_ptr<plat::TObject> TServiceFactoryServer::NewImplementation() {
  if (!fImplementationClass || !fImplementationClass->Create) return nullptr;
  return std::shared_ptr<plat::TObject>(fImplementationClass->Create());
}

bool TServiceFactoryServer::Get(std::shared_ptr<void>& Obj) {
  Obj.reset();
  // For use inside the server. Outside shared mode each call gives a fresh instance that is not
  // entered in fInstances, so it has no number or timeout and lives as long as its references.
  std::shared_ptr<plat::TObject> inst = fInstanceCreation == sicShared ? fSharedInterface : NewImplementation();
  if (!inst) return false;
  void* intf = fInterfaceTypeInfo->Cast(inst.get());
  if (!intf) return false;
  Obj = std::shared_ptr<void>(inst, intf);
  return true;
}

int32_t TServiceFactoryServer::InstancesCount() {
  std::lock_guard<std::mutex> g(fInstanceLock);
  int32_t n = 0;
  // Freed slots stay in the vector for reuse, so its size is not the count. Expired instances
  // still count until the next RetrieveInstance clears them.
  for (auto& e : fInstances)
    if (e.InstanceID) n++;
  return n;
}

bool TServiceFactoryServer::RetrieveInstance(TServiceFactoryServerInstance& Inst, int32_t aMethodIndex,
                                             uint32_t aSession) {
  // The return value is true only when an instance was released, which a negative aMethodIndex
  // asks for. In all other cases it is false, and the caller must look at Inst.Instance: set when
  // found or created, null when not.
  const uint32_t tix = Tick();
  Inst.LastAccess = tix;
  std::vector<std::shared_ptr<plat::TObject>> expired;  // freed outside the lock
  // Declared after expired, so on return the lock goes first and the instances second. Their
  // destructors can then take time or call back into this factory.
  std::lock_guard<std::mutex> g(fInstanceLock);
  // Each call clears what has timed out. With LastAccess 1000 and a timeout of 1800000, an
  // instance goes from tick 1801001 on. The sum is made in 64 bits so it cannot wrap. A LastAccess
  // above the current tick means the counter started over, and that instance goes too.
  for (auto& e : fInstances)
    if (e.InstanceID &&
        (e.LastAccess > tix || static_cast<uint64_t>(e.LastAccess) + fInstanceTimeOut < tix)) {
      e.InstanceID = 0;
      expired.push_back(std::move(e.Instance));
    }
  // Makes the implementation and puts it in the first free slot, or at the end. Needs
  // fInstanceLock, which is held here.
  auto store = [&](uint32_t session) {
    Inst.Instance = NewImplementation();
    Inst.Session = session;
    for (auto& e : fInstances)
      if (e.InstanceID == 0) {
        e = Inst;
        return;
      }
    fInstances.push_back(Inst);
  };
  // Owner 0 means that no session is bound to the instance. The other modes need no owner, as
  // their number is already that of the session, user or group.
  const uint32_t owner = fInstanceCreation == sicClientDriven && aSession > 1 ? aSession : 0;
  if (Inst.InstanceID == 0) {
    // The first call of a client-driven proxy comes with number 0 and gets the next one, which
    // returns to the client in the answer's "id". A release request with number 0 creates nothing.
    if (fInstanceCreation == sicClientDriven && aMethodIndex >= 0) {
      Inst.InstanceID = ++fInstanceCurrentID;
      store(owner);
    }
    return false;
  }
  for (auto& e : fInstances) {
    if (e.InstanceID != Inst.InstanceID) continue;
    // A client-driven instance answers only the session that created it.
    if (e.Session != 0 && e.Session != owner) break;
    // The reference moves to expired, so the object goes after the lock is released; a call still
    // using it keeps it alive through its own reference.
    if (aMethodIndex < 0) {
      expired.push_back(std::move(e.Instance));
      e.InstanceID = 0;
      return true;
    }
    // Each use restarts the timeout.
    e.LastAccess = tix;
    Inst.Instance = e.Instance;
    return false;
  }
  // A first call for this session, user or group creates the instance. An unknown client-driven
  // number is not revived: its state is gone, and the caller gets an error instead.
  if (fInstanceCreation != sicClientDriven && aMethodIndex >= 0) {
    for (auto& e : fInstances)
      if (e.InstanceID == Inst.InstanceID) return false;  // held by another session
    store(0);
  }
  return false;
}

int32_t TServiceFactoryServer::ExecuteCall(const TSQLRestServerSessionContext& Ctxt, int32_t aMethodIndex,
                                           RawUTF8& ErrorMsg, RawUTF8& Head, RawUTF8& Response,
                                           const RawUTF8& Params, uint32_t aInstanceID) {
  // The status stays 400 for refused calls, becomes 200 on success and 500 when the method raises.
  int32_t status = 400;
  TServiceFactoryServerInstance inst;
  const bool inRange = aMethodIndex >= 0 && aMethodIndex < static_cast<int32_t>(fMethodsCount);
  switch (fInstanceCreation) {
    case sicSingle:
      // Nothing is kept for the client in this mode, so a release request, index -1, ends here
      // with 400.
      if (!inRange) return status;
      inst.Instance = NewImplementation();
      break;
    case sicShared:
      if (!inRange) return status;
      inst.Instance = fSharedInterface;
      break;
    default: {
      if (fInstanceCreation == sicClientDriven) {
        inst.InstanceID = aInstanceID;
      } else if (Ctxt.Session < 2) {
        // This text is a format: the % is filled with the mode name further down, where the null
        // instance leads.
        if (ErrorMsg.empty()) ErrorMsg = "% mode expects an authenticated session";
      } else {
        // The instance number is the identity itself: in per-session mode, session 7 works with
        // instance 7.
        inst.InstanceID = fInstanceCreation == sicPerSession ? Ctxt.Session
                          : fInstanceCreation == sicPerUser  ? static_cast<uint32_t>(Ctxt.User)
                                                              : static_cast<uint32_t>(Ctxt.Group);
      }
      // ErrorMsg has to be empty on entry in these modes, since a text already in it skips the
      // lookup. True means a release was carried out, answered by 200 with no body.
      if (ErrorMsg.empty() && RetrieveInstance(inst, aMethodIndex, Ctxt.Session)) {
        Response.clear();
        return 200;
      }
      break;
    }
  }
  if (!inst.Instance) {
    if (ErrorMsg.empty()) ErrorMsg = "% instance id:% not found or deprecated";
    // Indexed by fInstanceCreation, so the order must follow the enum.
    static const char* const camel[] = {"Single", "Shared", "ClientDriven", "PerSession", "PerUser", "PerGroup"};
    const RawUTF8 mode = UnCamelCase(camel[fInstanceCreation]);
    ErrorMsg = FormatUTF8(ErrorMsg, {TVarRec(std::string_view(mode)), TVarRec(static_cast<int64_t>(inst.InstanceID))});
    return status;
  }
  // The modes with kept instances have not tested the range yet, and the next line indexes
  // fMethods with it.
  if (!inRange) return status;
  const TServiceMethod& method = fMethods[aMethodIndex];
  if (!method.Info->Owner->Cast(inst.Instance.get())) return status;
  // Empties the context on every way out, also when the method raises; otherwise a later call on
  // this thread could find pointers to a finished one.
  struct ContextGuard {
    ~ContextGuard() { CurrentServiceContext = TServiceRunningContext{}; }
  } contextGuard;
  CurrentServiceContext = TServiceRunningContext{this, &Ctxt};
  try {
    auto W = TTextWriter::CreateOwnedStream();
    W->AddShort("{\"result\":[");
    // The parser needs a writable buffer, and Params is const.
    RawUTF8 params = Params;
    if (method.InternalExecute(inst.Instance.get(), params.data(), W.get(), Head)) {
      // For client-driven instance 5 and a sum of 3 the full text is {"result":[3],"id":5}. A
      // filled Head means a custom answer, which must go out without this ending.
      if (Head.empty()) {
        W->AddShort("],\"id\":");
        W->AddU(inst.InstanceID);
        W->Add('}');
      }
      Response = W->Text();
      status = 200;
    }
  } catch (const std::exception& E) {
    status = 500;
    // The client sees the class name and the message, such as "EServiceException: Invalid argument
    // type 0".
    ErrorMsg = ShortClassName(E) + ": " + E.what();
  }
  return status;
}

// ---- rights and options -------------------------------------------------------------------------

std::vector<int32_t> TServiceFactoryServer::MethodIndexes(std::span<const RawUTF8> aMethod) const {
  std::vector<int32_t> r;
  for (const RawUTF8& m : aMethod) {
    // Unknown names are dropped without an error, so a misspelled method leaves the rights
    // unchanged.
    const int32_t i = FindMethodIndex(m);
    if (i >= 0) r.push_back(i);
  }
  return r;
}

std::vector<int32_t> TServiceFactoryServer::GroupIDs(std::span<const RawUTF8> aGroup) const {
  std::vector<int32_t> ids;
  const TSQLRecordClass group = plat::ClassInfoFor<TSQLAuthGroup>();
  // Without a model or a group table no name can be resolved, and the empty list makes the ByName
  // methods change nothing.
  if (!fRest || !fRest->Model() || fRest->Model()->GetTableIndex(group) < 0 || aGroup.empty()) return ids;
  // The group's main field (Ident), unique or not.
  const RawUTF8 field = fRest->Model()->GetMainFieldName(group, true);
  if (field.empty()) return ids;
  RawUTF8 in;
  // Two names A and B give the condition: field in ('A','B').
  for (const RawUTF8& g : aGroup) {
    if (!in.empty()) in += ',';
    in += QuotedStrUTF8(g, '\'');
  }
  fRest->OneFieldValues(group, "RowID", field + " in (" + in + ")", ids);
  return ids;
}

// Each method has one bit per group, set when denied. Group 10 is bit (9 & 7) = 1 of byte 9 >> 3 =
// 1, so mask 2 in the second byte. With Whole the group list is ignored and all bits are written
// at once.
void TServiceFactoryServer::SetDenied(const std::vector<int32_t>& Methods, std::span<const int32_t> Groups,
                                      bool Deny, bool Whole) {
  for (int32_t mi : Methods) {
    auto& set = fMethods[mi].ExecutionDenied;
    if (Whole) {
      set.fill(Deny ? 0xFF : 0);
      continue;
    }
    for (int32_t g : Groups) {
      // The bits cover groups 1 to 256; other numbers would index outside the array and are
      // skipped.
      if (g < 1 || g > 256) continue;
      const uint8_t bit = static_cast<uint8_t>(1u << ((g - 1) & 7));
      if (Deny)
        set[(g - 1) >> 3] |= bit;
      else
        set[(g - 1) >> 3] &= static_cast<uint8_t>(~bit);
    }
  }
}

namespace {
std::vector<int32_t> AllMethods(uint32_t count) {
  std::vector<int32_t> r(count);
  for (uint32_t i = 0; i < count; i++) r[i] = static_cast<int32_t>(i);
  return r;
}
}  // namespace

// Returns the factory so that calls can be chained, and the order counts: DenyAll followed by
// AllowAllByID opens the service to those groups only, while the reverse order closes it to all.
TServiceFactoryServer* TServiceFactoryServer::AllowAll() {
  SetDenied(AllMethods(fMethodsCount), {}, false, true);
  return this;
}
TServiceFactoryServer* TServiceFactoryServer::DenyAll() {
  SetDenied(AllMethods(fMethodsCount), {}, true, true);
  return this;
}
// Changes the bits of the listed groups only; those of other groups stay.
TServiceFactoryServer* TServiceFactoryServer::AllowAllByID(std::span<const int32_t> aGroupID) {
  SetDenied(AllMethods(fMethodsCount), aGroupID, false, false);
  return this;
}
TServiceFactoryServer* TServiceFactoryServer::DenyAllByID(std::span<const int32_t> aGroupID) {
  SetDenied(AllMethods(fMethodsCount), aGroupID, true, false);
  return this;
}
TServiceFactoryServer* TServiceFactoryServer::AllowAllByName(std::span<const RawUTF8> aGroup) {
  {
    auto ids = GroupIDs(aGroup);
    // Names are resolved once, now. A group added later under one of these names is not covered
    // until this is called again.
    if (!ids.empty()) AllowAllByID(ids);
  }
  return this;
}
TServiceFactoryServer* TServiceFactoryServer::DenyAllByName(std::span<const RawUTF8> aGroup) {
  {
    auto ids = GroupIDs(aGroup);
    if (!ids.empty()) DenyAllByID(ids);
  }
  return this;
}
// Clears the denial of the named methods for all groups, including denials set earlier for single
// groups.
TServiceFactoryServer* TServiceFactoryServer::Allow(std::span<const RawUTF8> aMethod) {
  SetDenied(MethodIndexes(aMethod), {}, false, true);
  return this;
}
TServiceFactoryServer* TServiceFactoryServer::Deny(std::span<const RawUTF8> aMethod) {
  SetDenied(MethodIndexes(aMethod), {}, true, true);
  return this;
}
TServiceFactoryServer* TServiceFactoryServer::AllowByID(std::span<const RawUTF8> aMethod,
                                                        std::span<const int32_t> aGroupID) {
  SetDenied(MethodIndexes(aMethod), aGroupID, false, false);
  return this;
}
TServiceFactoryServer* TServiceFactoryServer::DenyByID(std::span<const RawUTF8> aMethod,
                                                       std::span<const int32_t> aGroupID) {
  SetDenied(MethodIndexes(aMethod), aGroupID, true, false);
  return this;
}
TServiceFactoryServer* TServiceFactoryServer::AllowByName(std::span<const RawUTF8> aMethod,
                                                          std::span<const RawUTF8> aGroup) {
  {
    auto ids = GroupIDs(aGroup);
    if (!ids.empty()) AllowByID(aMethod, ids);
  }
  return this;
}
TServiceFactoryServer* TServiceFactoryServer::DenyByName(std::span<const RawUTF8> aMethod,
                                                         std::span<const RawUTF8> aGroup) {
  {
    auto ids = GroupIDs(aGroup);
    if (!ids.empty()) DenyByID(aMethod, ids);
  }
  return this;
}
TServiceFactoryServer* TServiceFactoryServer::ExecuteInMainThread(std::span<const RawUTF8> aMethod, bool Enable) {
  // An empty list means all methods. A list in which no name is known selects none.
  const std::vector<int32_t> list = aMethod.empty() ? AllMethods(fMethodsCount) : MethodIndexes(aMethod);
  for (int32_t i : list) {
    if (Enable)
      fMethods[i].ExecutionOptionsMask.fetch_or(1u << execInMainThread);
    else
      fMethods[i].ExecutionOptionsMask.fetch_and(~(1u << execInMainThread));
  }
  return this;
}

// ---- the server container -----------------------------------------------------------------------

TServiceFactoryServer* TServiceContainerServer::AddImplementation(
    const plat::TClassInfo* aImplementationClass, std::span<const plat::TInterfaceInfo* const> aInterfaces,
    TServiceInstanceImplementation aInstanceCreation) {
  if (!aImplementationClass || aInterfaces.empty()) return nullptr;
  ValidateInterfaces(aInterfaces);
  // Which interfaces the class implements: asked of one instance of it.
  std::unique_ptr<plat::TObject> probe(aImplementationClass->Create ? aImplementationClass->Create() : nullptr);
  // All interfaces are checked before the first factory is made, so a mismatch registers none of
  // them. The class is created once just for this, and its constructor must allow for that.
  for (const plat::TInterfaceInfo* I : aInterfaces)
    if (!probe || !I->Cast(probe.get()))
      throw EServiceException("Interface %s not found in %s implementation", I->Name, aImplementationClass->ClassName);
  probe.reset();
  TServiceFactoryServer* first = nullptr;
  for (const plat::TInterfaceInfo* I : aInterfaces) {
    // Kept instances expire after 30 * 60 = 1800 seconds without a call.
    auto f = std::make_unique<TServiceFactoryServer>(static_cast<TSQLRestServer*>(fRest), I, aInstanceCreation,
                                                     aImplementationClass, 30 * 60);
    TServiceFactoryServer* raw = f.release();
    RegisterFactory(raw);
    // Only the first factory is returned, so rights chained onto the result apply to the first
    // interface alone; the others have to be looked up.
    if (!first) first = raw;
  }
  return first;
}

void TServiceContainerServer::ReleaseSessionInstances(uint32_t aSessionID) {
  for (auto& f : fFactories) {
    auto* s = dynamic_cast<TServiceFactoryServer*>(f.get());
    // Only per-session instances carry the session's number. Client-driven ones of the same
    // session stay until they are released or time out.
    if (!s || s->InstanceCreation() != sicPerSession) continue;
    TServiceFactoryServerInstance inst;
    inst.InstanceID = aSessionID;
    // Index -1 asks for release; a session that never used the service has no entry, and nothing
    // happens.
    s->RetrieveInstance(inst, -1, aSessionID);
  }
}

TServiceContainerServer* ServerServices(TSQLRestServer* aServer) {
  if (!aServer) return nullptr;
  // The cast also fails on a null container, which leads to the creation below on first use.
  if (auto* c = dynamic_cast<TServiceContainerServer*>(aServer->Services())) return c;
  auto owned = std::make_unique<TServiceContainerServer>(aServer);
  TServiceContainerServer* c = owned.get();
  aServer->SetServices(c, std::move(owned));
  return c;
}

// ---- the server's entries -----------------------------------------------------------------------

TServiceFactoryServer* TSQLRestServer::ServiceRegister(const plat::TClassInfo* aImplementationClass,
                                                       std::span<const plat::TInterfaceInfo* const> aInterfaces,
                                                       TServiceInstanceImplementation aInstanceCreation) {
  if (!aImplementationClass || aInterfaces.empty()) return nullptr;
  return ServerServices(this)->AddImplementation(aImplementationClass, aInterfaces, aInstanceCreation);
}

bool TSQLRestServer::ExecuteServiceCall(TSQLRestServerCallBackParams& aParams, int32_t& Status) {
  // False means that the request was not handled here, with errorMsg set where there is a reason
  // to give. True means that Status holds the outcome, which may still be an error such as 400 or
  // 500.
  auto* services = dynamic_cast<TServiceContainerServer*>(Services());
  if (!services) return false;
  RawUTF8 local;
  // Stands in when the caller wants no message, so the code below can write to errorMsg without
  // testing.
  RawUTF8& errorMsg = aParams.ErrorMsg ? *aParams.ErrorMsg : local;
  TServiceFactoryServer* factory = nullptr;
  int32_t method = -1;  // 0 to 2 the pseudo-methods, 3 + i method i
  RawUTF8 params;
  bool hasParams = false;
  uint32_t id = 0;
  if (ServicesRouting() == rmJSON_RPC) {
    factory = dynamic_cast<TServiceFactoryServer*>(services->GetService(aParams.URI));
    if (!factory) return false;
    // Decoded from a copy, so SentData stays as received.
    RawUTF8 body = aParams.SentData;
    TPUTF8CharDynArray values;
    if (!JSONDecode(body, {"method", "params", "id"}, values, true) || !values[0]) {
      errorMsg = "Method name required";
      return false;
    }
    const RawUTF8 name = values[0];
    // The positions 0 to 2 are the case numbers of the switch below, so both must change together.
    static const char* const pseudo[] = {"_free_", "_contract_", "_signature_"};
    for (int32_t p = 0; p < 3; p++)
      if (plat::SameTextAscii(name, pseudo[p])) method = p;
    if (method < 0) {
      const int32_t m = factory->FindMethodIndex(name);
      if (m < 0) {
        errorMsg = "Unknown method";
        return false;
      }
      // Moves real methods past the three pseudo-methods: method index 4 becomes 7, and the switch
      // subtracts 3 again.
      method = m + 3;
    }
    if (values[1]) {
      params = values[1];
      hasParams = true;
    }
    if (values[2]) id = UTF8ToCardinal(values[2]);
  } else {
    const int64_t code = services->InterfaceMethod(aParams.URI);
    if (code < 0) return false;
    // The low 16 bits are the factory's index and the rest the method in the same numbering:
    // 0x50002 is factory 2 and number 5, which is its method 2.
    factory = dynamic_cast<TServiceFactoryServer*>(services->Index(static_cast<int32_t>(code & 0xFFFF)));
    if (!factory) return false;
    method = static_cast<int32_t>(code >> 16);
    // A body wins over parameters in the URL, which are decoded only when there is no body.
    if (!aParams.SentData.empty()) {
      params = aParams.SentData;
      hasParams = true;
    } else if (aParams.Parameters) {
      params = UrlDecode(aParams.Parameters);
      hasParams = true;
    }
    // Number 0 stands for no instance yet, and a negative ID is treated the same way.
    id = aParams.Context.ID > 0 ? static_cast<uint32_t>(aParams.Context.ID) : 0;
  }
  // Applies to the pseudo-methods as well, which is why the client sends "[]" even when it has
  // nothing to pass.
  if (!hasParams) {
    errorMsg = "Parameters required";
    return false;
  }
  // Counted before the rights are checked, so denied calls are included.
  Stats().AddServiceCall();
  RawUTF8 head;
  switch (method) {
    case 0:
      if (id == 0) return false;
      Status = factory->ExecuteCall(aParams.Context, -1, errorMsg, head, aParams.Resp, params, id);
      break;
    case 1:
      Status = 200;
      // The client requires an "id" in each normal answer, so a 0 is sent although no instance is
      // involved. The brackets are those the client's contract check compares with.
      aParams.Resp = "{\"result\":[" + factory->ContractExpected() + "],\"id\":0}";
      break;
    case 2:
      if (!services->PublishSignature()) return false;
      Status = 200;
      aParams.Resp = "{\"result\":[" + factory->RetrieveSignature() + "],\"id\":0}";
      break;
    default: {
      const TServiceMethod& m = factory->Methods()[method - 3];
      // The group's bits are consulted for session numbers above 1. This comes before ExecuteCall,
      // so a denied call does not create or touch an instance.
      if (aParams.Context.Session > 1 && m.DeniedToGroup(aParams.Context.Group)) {
        errorMsg = "Unauthorized method";
        return false;
      }
      Status = factory->ExecuteCall(aParams.Context, method - 3, errorMsg, head, aParams.Resp, params, id);
      break;
    }
  }
  // Filled only by a custom answer; for normal JSON the caller's header is left alone.
  if (!head.empty() && aParams.Head) *aParams.Head = head;
  return true;
}

}  // namespace kor
