// URI routing: the root check, the split of a URI into table or method, ID, field or method and
// parameters, authentication, access rights, the table operations, batches, the published methods
// of every server, sessions and the JSON error object.

#include <algorithm>
#include <cstring>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorCase.h"
#include "lib/orm/KorJSONParse.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorText.h"
#include "lib/orm/KorTextWriter.h"
#include "lib/orm/SQLite3/SQLite3CommonsService.h"
#include "lib/orm/SQLite3/SQLite3CommonsServer.h"
#include "lib/orm/SQLite3/SQLite3CommonsStatic.h"
#include "platform/Clock.h"

namespace kor {

namespace {

// The rights of the request that the calling thread routes (a batch command naming a table checks
// them); null outside URI.
thread_local const TSQLAccessRights* tCallRights = nullptr;

// Gives null when the TSQLLog family is absent or does not take this level, so a caller skips the
// formatting work as well as the output.
TKorLog* ServerLog(TKorLogInfo Level) {
  TKorLogFamily* f = TKorLog::FamilyOf<TSQLLog>();
  if (!f || !f->Level().Contains(Level)) return nullptr;
  return f->KorLog();
}

// The arguments are built by the caller in any case, but FormatUTF8 runs only when ServerLog
// returned a log, which keeps a disabled level cheap on the request path.
void LogFmt(TKorLogInfo Level, const char* Format, std::initializer_list<TVarRec> Args, const plat::TObject* Instance) {
  if (TKorLog* log = ServerLog(Level)) log->Log(Level, FormatUTF8(Format, Args), Instance);
}

// Upper must already be in capitals, since only Text is converted. The match is a plain substring
// search over the whole text, not a search for SQL tokens.
bool ContainsUpper(const RawUTF8& Text, std::string_view Upper) {
  return UpperCaseRawUTF8(Text).find(Upper) != RawUTF8::npos;
}

// A field of the class, or ID/RowID.
bool IsFieldOrID(const TSQLRecordProperties* Props, std::string_view Name) {
  // Props is tested first, so a null class description accepts no name, not even ID.
  return Props && (plat::SameTextAscii(Name, "ID") || plat::SameTextAscii(Name, "RowID") || Props->IsFieldName(Name));
}

// Every comma-separated name is a field or ID/RowID.
bool AreFieldsOrID(const TSQLRecordProperties* Props, const RawUTF8& CSV) {
  if (CSV.empty()) return false;
  const char* P = CSV.c_str();
  while (P) {
    // GetNextCSVItem moves P on and leaves it null after the last item, which ends the loop. Items
    // are trimmed, so "ID, Name" passes when Name is a field; a single unknown item refuses the
    // whole list.
    const RawUTF8 item = TrimRawUTF8(GetNextCSVItem(P));
    if (!IsFieldOrID(Props, item)) return false;
  }
  return true;
}

// Holds the write lock for a scope once taken.
class TWriteLock {
 public:
  explicit TWriteLock(TSQLRest* aRest) : fRest(aRest) {}
  ~TWriteLock() {
    if (fHeld) fRest->ReleaseWrite();
  }
  // The single = is meant: the result is kept and returned at once. The destructor releases only a
  // lock that was really obtained, so a failed Acquire must not be followed by any write.
  bool Acquire(const uint32_t* Context) { return fHeld = fRest->AcquireWrite(Context); }

 private:
  TSQLRest* fRest;
  bool fHeld = false;
};

}  // namespace

// ---- method words and status texts ----------------------------------------------------------------------

TSQLURIMethod StringToMethod(std::string_view Method) {
  // The position in this list plus one is the enumeration value (GET gives 1, STATE gives 10), so
  // the order has to stay in step with TSQLURIMethod, where mNone is 0.
  static const char* const kNames[] = {"GET", "POST", "PUT", "DELETE", "BEGIN", "END", "ABORT", "LOCK", "UNLOCK", "STATE"};
  // The longest words, DELETE and UNLOCK, have six characters, so longer input is turned away
  // before it is converted. Raise this bound when adding a longer word.
  if (Method.size() >= 7) return mNone;
  const RawUTF8 up = UpperCaseRawUTF8(Method);
  for (size_t i = 0; i < std::size(kNames); ++i)
    if (up == kNames[i]) return static_cast<TSQLURIMethod>(i + 1);
  return mNone;
}

// ReportURIError uses these texts when a failing request has no message of its own. The text for
// 403 also serves as a marker: RunBatch stores it in ErrorMsg and its callers compare against it
// to answer 403 instead of 400.
RawUTF8 StatusCodeToText(int32_t Code) {
  switch (Code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Invalid Request";
  }
}

// ---- published methods ---------------------------------------------------------------------------------

void TSQLRestServer::InitPublishedMethods() {
  // Built on first use from the runtime class, so methods published by derived servers are
  // included. call_once lets several threads arrive together; the later ones wait until the list
  // is complete.
  std::call_once(fPublishedMethodsOnce, [this] {
    fPublishedMethods.Init(false);
    std::vector<const plat::TClassInfo*> chain;
    for (const plat::TClassInfo* c = ClassType(); c; c = c->Parent) chain.push_back(c);
    // Ancestors first, so that a class's own method of the same name wins.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
      for (const plat::TMethodInfo& m : (*it)->Methods)
        fPublishedMethods.Add(m.Name, RawUTF8(), static_cast<int64_t>(reinterpret_cast<intptr_t>(m.Code)));
    // Positions are kept instead of names, because URI already has the method's index when it
    // checks for a session. They stay valid as long as the list is not reordered or rebuilt after
    // this point.
    for (const char* name : {"Auth", "TimeStamp"})
      for (int32_t i = 0; i < fPublishedMethods.Count; ++i)
        if (fPublishedMethods.List[static_cast<size_t>(i)].Name == name) fPublishedMethodsUnauthenticated.push_back(i);
  });
}

const TKorNameValue& TSQLRestServer::PublishedMethods() {
  InitPublishedMethods();
  return fPublishedMethods;
}

// Gives -1 for an empty name without searching. URI stores the result in MethodIndex, where a
// negative value means that no method was named.
int32_t TSQLRestServer::PublishedMethodIndex(const RawUTF8& aName) {
  InitPublishedMethods();
  return aName.empty() ? -1 : fPublishedMethods.Find(aName);
}

void TSQLRestServer::ServiceMethodByPassAuthentication(const RawUTF8& aMethodName) {
  const int32_t i = PublishedMethodIndex(aMethodName);
  if (i < 0) return;
  // URI searches this list under the same mutex while other threads may be adding to it. The index
  // is looked up before the lock is taken, and an unknown name changes nothing.
  std::lock_guard<std::mutex> lock(fPublishedMethodsLock);
  if (std::find(fPublishedMethodsUnauthenticated.begin(), fPublishedMethodsUnauthenticated.end(), i) ==
      fPublishedMethodsUnauthenticated.end())
    fPublishedMethodsUnauthenticated.push_back(i);
}

bool TSQLRestServer::ExecutePublishedMethod(TSQLRestServerCallBackParams& aParams, int32_t& Status) {
  // Reads the list without building it, so InitPublishedMethods must have run before; URI calls it
  // first. A negative index ends here with False and an untouched Status.
  if (aParams.MethodIndex < 0 || aParams.MethodIndex >= fPublishedMethods.Count) return false;
  const TKorNameValueItem& item = fPublishedMethods.List[static_cast<size_t>(aParams.MethodIndex)];
  // Tag holds the function address that InitPublishedMethods stored as an integer. The cast back
  // is valid only if each published method has exactly the TSQLRestServerCallBack signature, which
  // the compiler cannot check here.
  auto code = reinterpret_cast<TSQLRestServerCallBack>(static_cast<intptr_t>(item.Tag));
  IKorLogPtr trace = TKorLog::EnterIn(TKorLog::FamilyOf<TSQLLog>(), this, nullptr, item.Name.c_str(),
                                      __builtin_return_address(0));
  try {
    // Status is assigned only after the method returned. When it raises a std::exception, the
    // caller gets False and still sees its earlier status, 400 in URI; other exception types pass
    // through.
    const int32_t result = code(this, aParams);
    Status = result;
  } catch (const std::exception&) {
    return false;
  }
  fStats->AddServiceCall();
  return true;
}

int32_t TSQLRestServer::Stat(TSQLRestServer* Server, TSQLRestServerCallBackParams& aParams) {
  aParams.Resp = Server->fStats->DebugMessage();
  return 200;
}

int32_t TSQLRestServer::TimeStamp(TSQLRestServer* Server, TSQLRestServerCallBackParams& aParams) {
  // Head is optional, because a caller other than URI may leave it null. The type is set here
  // since the body is a bare number and not JSON.
  if (aParams.Head) *aParams.Head = "Content-Type: text/plain; charset=\"UTF-8\"";
  aParams.Resp = Int64ToUTF8(Server->ServerTimeStamp());
  return 200;
}

int32_t TSQLRestServer::CacheFlush(TSQLRestServer* Server, TSQLRestServerCallBackParams& aParams) {
  // Without a cache there is nothing to do, and the answer is still 200.
  if (TSQLRestCache* cache = Server->CacheIfAny()) {
    if (!aParams.Table)
      cache->Flush();
    else if (aParams.Context.ID > 0)
      cache->SetCache(aParams.Table, aParams.Context.ID);
    else
      cache->Flush(aParams.Table);
  }
  return 200;
}

int32_t TSQLRestServer::Batch(TSQLRestServer* Server, TSQLRestServerCallBackParams& aParams) {
  // Only PUT is taken. URI runs table-less PUT methods while it holds the write lock, so the
  // commands of the batch run under that lock too.
  if (aParams.Context.Method != mPUT) return 400;
  RawUTF8 error;
  RawUTF8& err = aParams.ErrorMsg ? *aParams.ErrorMsg : error;
  // With no table given, each command has to name its own as in "POST@People", and RunBatch then
  // checks tCallRights for it. Outside a URI call that pointer is null and such commands are
  // refused.
  if (Server->RunBatch(nullptr, nullptr, aParams.SentData, aParams.Resp, err, tCallRights)) return 200;
  return err == StatusCodeToText(403) ? 403 : 400;
}

// ---- sessions --------------------------------------------------------------------------------------------

RawUTF8 TSQLRestServer::ServerNonce(bool Previous) const {
  // The nonce is computed, not stored: it changes every 300000 ticks. At tick 1234567 the counter
  // is 4, and Previous gives the value for 3. Just after a start the counter is 0 and Previous
  // wraps to 0xFFFFFFFF, which is well defined for an unsigned type.
  uint32_t c = static_cast<uint32_t>(plat::GetTickCount() / 300000u);
  if (Previous) --c;
  // The bytes are laid out lowest first by hand, so the hash does not depend on the byte order of
  // the machine.
  uint8_t b[4] = {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c >> 16),
                  static_cast<uint8_t>(c >> 24)};
  return Sha256Hex(std::string_view(reinterpret_cast<const char*>(b), 4));
}

uint32_t TSQLRestServer::NextSessionNumber() {
  // The XOR with 77 is one-to-one, so different counters give different numbers. Counter 75 is
  // followed by 78, which gives 78 xor 77 = 3, and after 0x7FFFFFFF the count restarts at 10,
  // which gives 71. The counter has no lock of its own.
  uint32_t c = fSessionCounter;
  if (c >= 0x7FFFFFFF)
    c = 10;
  else if (c == 75 || c == 76)
    c = 78;  // 76 and 77 would give the numbers 1 and 0, which mean "no session"

  else
    ++c;
  fSessionCounter = c;
  return c ^ 77u;
}

// Drops expired sessions, then looks up the one in Context, renews its access time and fills in
// the user and group. The caller must hold fSessionCriticalSection, and keep holding it while it
// uses the returned pointer, since another thread could otherwise delete the session.
TAuthSession* TSQLRestServer::SessionAccess(TSQLRestServerSessionContext& Context) {
  if (fSessions.empty()) return nullptr;
  const uint32_t t = plat::GetTickCount();
  // Runs from the end because SessionDelete erases the entry at i; the entries still to be visited
  // keep their positions.
  for (int32_t i = static_cast<int32_t>(fSessions.size()) - 1; i >= 0; --i) {
    TAuthSession* s = fSessions[static_cast<size_t>(i)].get();
    if (s->LastAccess() > t) {
      s->SetLastAccess(t);  // the tick count wrapped
    } else {
      // The sum is made in 64 bits so that it cannot wrap. An end beyond 32 bits can never be
      // below t, so such a session stays until the tick count wraps, when the branch above sets
      // its access time afresh.
      const uint64_t end = uint64_t(s->LastAccess()) + s->Timeout();
      if (end <= 0xFFFFFFFFull && end < t) SessionDelete(i);
    }
  }
  for (auto& s : fSessions)
    if (s->IDCardinal() == Context.Session) {
      s->SetLastAccess(t);
      Context.User = s->User()->ID();
      Context.Group = s->Group()->ID();
      return s.get();
    }
  return nullptr;
}

void TSQLRestServer::SessionDelete(int32_t aIndex) {
  if (aIndex < 0 || static_cast<size_t>(aIndex) >= fSessions.size()) return;
  // The session object is owned by the vector, so s is valid only until the erase. The service
  // instances and the log line, which both read it, therefore come first.
  TAuthSession* s = fSessions[static_cast<size_t>(aIndex)].get();
  // Instances kept for the session go with it.
  if (auto* services = dynamic_cast<TServiceContainerServer*>(Services()))
    services->ReleaseSessionInstances(s->IDCardinal());
  LogFmt(sllUserAuth, "Deleted session %/%", {s->User()->LogonName, s->IDCardinal()}, this);
  fSessions.erase(fSessions.begin() + aIndex);
}

int32_t TSQLRestServer::SessionCount() {
  std::lock_guard<std::recursive_mutex> lock(fSessionCriticalSection);
  return static_cast<int32_t>(fSessions.size());
}

// Serves three requests, told apart by their parameters. UserName alone returns the current nonce;
// UserName, PassWord and ClientNonce log in and return the private salt; UserName and Session log
// out. The session list is locked throughout, because the last two change it.
int32_t TSQLRestServer::Auth(TSQLRestServer* Server, TSQLRestServerCallBackParams& aParams) {
  const char* P = aParams.Parameters;
  if (!P || !UrlHasParameters(P, "UserName")) return 404;
  std::lock_guard<std::recursive_mutex> lock(Server->fSessionCriticalSection);
  // The named parameters in any order.
  auto value = [P](const char* Upper) {
    RawUTF8 v;
    for (const char* q = P; q && *q;) {
      const char* next = nullptr;
      if (UrlDecodeValue(q, Upper, v, &next)) return v;
      next = std::strchr(q, '&');
      q = next ? next + 1 : nullptr;
    }
    return RawUTF8();
  };
  const RawUTF8 userName = value("USERNAME=");
  if (UrlHasParameters(P, "UserName,Session")) {
    // Logout: only by the session itself, whose signed request brought Context.Session.
    const uint32_t session = static_cast<uint32_t>(std::strtoul(value("SESSION=").c_str(), nullptr, 10));
    // Both the number and the logon name have to match the session that signed this request.
    // Numbers 0 and 1 are excluded, as NextSessionNumber never hands them out.
    if (session > 1 && session == aParams.Context.Session)
      for (size_t i = 0; i < Server->fSessions.size(); ++i) {
        TAuthSession* s = Server->fSessions[i].get();
        if (s->IDCardinal() == session && s->User()->LogonName == userName) {
          Server->SessionDelete(static_cast<int32_t>(i));
          aParams.Resp.clear();
          return 200;
        }
      }
    return 404;
  }
  if (UrlHasParameters(P, "UserName,PassWord,ClientNonce")) {
    const RawUTF8 password = value("PASSWORD=");
    const RawUTF8 clientNonce = value("CLIENTNONCE=");
    auto user = std::make_unique<TSQLAuthUser>();
    const TVarRec bound[] = {userName};
    if (!Server->Retrieve("LogonName=?", {}, bound, user.get()) || user->ID() == 0) return 404;
    const RawUTF8& root = Server->Model()->Root();
    // The client has to form the same hash: root, nonce, its own nonce, logon name and stored
    // password hash, joined in this order without separators. The root is taken as the model
    // spells it, although the URL may write it in any case.
    auto expected = [&](bool Previous) {
      return Sha256Hex(root + Server->ServerNonce(Previous) + clientNonce + user->LogonName + user->PasswordHashHexa);
    };
    // The previous nonce is accepted too. A client that fetched its nonce shortly before the
    // counter moved on would otherwise fail although its password is right.
    if (password != expected(false) && password != expected(true)) return 404;
    // The session takes over the user record, so user is null from here on, and expected, which
    // refers to it, must not be called again.
    auto session = std::make_unique<TAuthSession>(Server, std::move(user));
    // The salt has to be read before the session is moved into the list below.
    const TVarRec out[] = {session->PrivateSalt()};
    aParams.Resp = JSONEncodeResult(out);
    Server->fSessions.push_back(std::move(session));
    return 200;
  }
  // The name is not looked up here, so the reply is the same whether or not such a user exists. A
  // request with only part of the login parameters ends here as well.
  const RawUTF8 nonce = Server->ServerNonce(false);
  const TVarRec out[] = {nonce};
  aParams.Resp = JSONEncodeResult(out);
  return 200;
}

// ---- errors ------------------------------------------------------------------------------------------------

void TSQLRestServer::ReportURIError(const RawUTF8& url, const RawUTF8& method, int32_t Status, RawUTF8& ErrorMsg,
                                    RawUTF8& Resp) {
  // The failure is counted and logged in every case, but the JSON body is written only when Resp
  // is still empty, so a published method that returns an error status together with its own text
  // keeps that text. ErrorMsg is filled from the status when no step has set it.
  fStats->AddInvalid();
  if (ErrorMsg.empty()) ErrorMsg = StatusCodeToText(Status);
  LogFmt(sllServer, "% % ERROR=% (%)", {method, url, Status, ErrorMsg}, this);
  if (!Resp.empty()) return;
  // The text goes through the JSON string encoder: quotes, backslashes and control characters
  // are escaped, so the body is valid JSON whatever the error says.
  std::unique_ptr<TTextWriter> owned = TTextWriter::CreateOwnedStream();
  TTextWriter& W = *owned;
  W.AddShort("{\r\n\"ErrorCode\":");
  W.Add(static_cast<int64_t>(Status));
  W.AddShort(",\r\n\"ErrorText\":\"");
  W.AddJSONEscape(ErrorMsg);
  W.AddShort("\"\r\n}");
  Resp = W.Text();
}

// ---- batches -----------------------------------------------------------------------------------------------

bool TSQLRestServer::RunBatch(TSQLRestServer* aStatic, TSQLRecordClass aTable, const RawUTF8& Body, RawUTF8& Resp,
                              RawUTF8& ErrorMsg, const TSQLAccessRights* Rights) {
  // The JSON reader ends names and values in place, so the batch works on its own copy and the
  // caller's body stays intact. Commands are carried out as they are read: when a later one is
  // malformed or refused, the earlier ones have already reached their engine.
  RawUTF8 text = Body;
  char* P = text.data();
  const int32_t batchTableIndex = aTable ? fModel->GetTableIndex(aTable) : -1;
  if (aTable) {
    // The form for one table is an object whose single name is the table, as in
    // {"People":["POST",{...},"DELETE",5]}-like text with colons between command and value. A name
    // other than that of aTable refuses the whole batch before any command runs.
    P = std::strchr(P, '{');
    if (!P) return false;
    ++P;
    bool wasString = false;
    char eoo = 0;
    char* next = nullptr;
    char* name = GetJSONField(P, &next, &wasString, &eoo);
    if (!name || eoo != ':' || !plat::SameTextAscii(name, TSQLRecord::RecordProps(aTable)->SQLTableName) || !next)
      return false;
    P = next;
  }
  P = P ? std::strchr(P, '[') : nullptr;
  if (!P) return false;
  ++P;
  std::vector<int32_t> results;
  size_t count = 0;
  TSQLRestServerStatic* batchEngine = nullptr;
  TSQLURIMethod batchMethod = mNone;
  // Must run on each way out once a batch may be open, including refusals and exceptions. Clearing
  // the pointer makes a second call harmless.
  auto stopBatch = [&] {
    if (batchEngine) batchEngine->InternalBatchStop();
    batchEngine = nullptr;
  };
  // Callers recognise a refusal only by this exact text, so it replaces whatever message
  // CanModifyRecord may have left in ErrorMsg.
  auto refuse = [&] {
    ErrorMsg = StatusCodeToText(403);
    return false;
  };
  bool ok = false;
  try {
    for (;;) {
      while (*P && static_cast<unsigned char>(*P) <= ' ') ++P;
      if (*P == ']') break;  // an empty batch
      bool wasString = false;
      char eoo = 0;
      char* next = nullptr;
      char* name = GetJSONField(P, &next, &wasString, &eoo);
      // The thrown int is this function's own signal for malformed input. It is caught below,
      // closes the engine's batch and becomes False, whereas other exceptions go on to the caller.
      if (!name || eoo != ':' || !next) throw 0;
      TSQLURIMethod method;
      size_t len;
      if (StartsWithUpper(name, "DELETE")) {
        method = mDELETE, len = 6;
      } else if (StartsWithUpper(name, "POST")) {
        method = mPOST, len = 4;
      } else if (StartsWithUpper(name, "PUT")) {
        method = mPUT, len = 3;
      } else {
        throw 0;
      }
      TSQLRecordClass table = aTable;
      int32_t tableIndex = batchTableIndex;
      TSQLRestServer* engine = aStatic ? aStatic : this;
      // "POST@People" names its table, which may differ from one command to the next, so the
      // engine is chosen anew. A command without '@' keeps aTable and the engine given by the
      // caller.
      if (name[len] == '@') {
        tableIndex = fModel->GetTableIndex(name + len + 1);
        if (tableIndex < 0) throw 0;
        table = fModel->Tables()[static_cast<size_t>(tableIndex)];
        engine = EngineOf(tableIndex);
        // A table named by the command needs its own right for the command.
        const TSQLTableBits* bits = method == mPOST ? (Rights ? &Rights->POST : nullptr)
                                    : method == mPUT ? (Rights ? &Rights->PUT : nullptr)
                                                     : (Rights ? &Rights->DELETE : nullptr);
        // A null Rights refuses the command. Commands that use aTable are not checked here; URI
        // has tested the POST, PUT and DELETE rights of that table before calling.
        if (!bits || !TSQLAccessRights::Allowed(*bits, tableIndex)) {
          stopBatch();
          return refuse();
        }
      } else if (!table) {
        throw 0;  // the table-less form names a table in every command
      }
      // Grows in steps, to 256 entries at first and to 544 when those are full (256 + 32 + 256).
      // New entries are 0, so a command whose engine call fails needs no further code to be
      // reported as failed.
      if (count >= results.size()) results.resize(count + count / 8 + 256, 0);
      auto* asStatic = dynamic_cast<TSQLRestServerStatic*>(engine);
      // An engine batch covers a run of commands with the same engine and method. For POST, POST,
      // PUT on one static engine, the first two share a batch, which is stopped before the PUT
      // starts its own. If InternalBatchStart declines, batchEngine stays null and the commands
      // run one by one.
      if (batchEngine && (batchEngine != asStatic || batchMethod != method)) stopBatch();
      if (asStatic && asStatic != batchEngine && asStatic->InternalBatchStart(method)) {
        batchEngine = asStatic;
        batchMethod = method;
      }
      TSQLRestCache* cache = CacheIfAny();
      P = next;
      switch (method) {
        case mPOST: {
          const RawUTF8 obj = JSONGetObject(P, nullptr, eoo);
          if (obj.empty()) throw 0;
          if (!CanModifyRecord(table, 0, seAdd, &ErrorMsg)) {
            stopBatch();
            return refuse();
          }
          const int32_t id = engine->EngineAdd(table, obj);
          // The new ID is the result of an insert, as the client has no other way to learn it from
          // a batch; 0 stands for a failure.
          results[count] = id;
          if (cache && id) cache->Notify(tableIndex, id, obj, soInsert);
          break;
        }
        case mPUT: {
          int32_t id = 0;
          const RawUTF8 obj = JSONGetObject(P, &id, eoo);
          // "{}" is what JSONGetObject leaves of an object that held only its ID, so there would
          // be no field to update.
          if (obj.empty() || obj == "{}") throw 0;
          if (!CanModifyRecord(table, id, seUpdate, &ErrorMsg)) {
            stopBatch();
            return refuse();
          }
          if (engine->EngineUpdate(table, id, obj)) {
            results[count] = 200;
            // The object may carry only some of the fields, so the cached row is dropped instead
            // of being replaced by it.
            if (cache) cache->NotifyDeletion(tableIndex, id);
          }
          break;
        }
        default: {
          char* after = nullptr;
          char* value = GetJSONField(P, &after, &wasString, &eoo);
          // The ID has to be a bare number: "5" in quotes is malformed here.
          if (!value || wasString) throw 0;
          char* end = nullptr;
          const long long id = std::strtoll(value, &end, 10);
          // The range is tested on the 64-bit value, before the cast. 3000000000 would otherwise
          // turn into a negative 32-bit ID; trailing characters and values below 1 are refused as
          // well.
          if (end == value || *end || id <= 0 || id > INT32_MAX) throw 0;
          if (!CanModifyRecord(table, static_cast<int32_t>(id), seDelete, &ErrorMsg)) {
            stopBatch();
            return refuse();
          }
          if (engine->EngineDelete(table, static_cast<int32_t>(id))) {
            if (cache) cache->NotifyDeletion(tableIndex, static_cast<int32_t>(id));
            if (batchEngine || AfterDeleteForceCoherency(table, static_cast<int32_t>(id))) results[count] = 200;
          }
          P = after;
          break;
        }
      }
      ++count;
      if (eoo == ']') break;
      // eoo told that the array goes on, yet no text is left, so the body was cut short.
      if (!P) throw 0;
    }
    stopBatch();
    if (aTable && (!P || !std::strchr(P, '}'))) throw 0;
    ok = true;
  } catch (int) {
    stopBatch();
    return false;
  } catch (...) {
    stopBatch();
    throw;
  }
  if (!ok) return false;
  // If each result is 200, the short form ["OK"] is sent, and an empty batch gets it too.
  // Otherwise there is one number per command in order: an update and a failed delete give
  // [200,0].
  bool allOK = true;
  for (size_t i = 0; i < count; ++i)
    if (results[i] != 200) allOK = false;
  if (allOK) {
    Resp = "[\"OK\"]";
  } else {
    Resp = "[";
    for (size_t i = 0; i < count; ++i) {
      if (i) Resp += ',';
      Resp += Int32ToUTF8(results[i]);
    }
    Resp += ']';
  }
  return true;
}

// ---- the router ---------------------------------------------------------------------------------------

Int64Rec TSQLRestServer::URI(const RawUTF8& url, const RawUTF8& method, const RawUTF8& SentData, RawUTF8& Resp,
                             RawUTF8& Head, const TSQLAccessRights* RestAccessRights) {
  // Splits the URL, picks the engine, authenticates, then runs the operation in the switch and
  // leaves through finish. The published methods come first because both the lookup by name and
  // the list of methods open without a session depend on them. The order matters later too: rights
  // may be replaced by those of the session, so no right may be tested before authentication is
  // over.
  InitPublishedMethods();
  IKorLogPtr trace = TKorLog::EnterIn(TKorLog::FamilyOf<TSQLLog>(), this, nullptr, "URI", __builtin_return_address(0));
  const int64_t started = plat::Clock().MonotonicNanos();
  Int64Rec result;
  result.Hi = InternalState.load();
  Resp.clear();
  Head.clear();
  fStats->AddIncoming(url.size() + method.size() + SentData.size() + 12);
  RawUTF8 errorMsg;
  TSQLAccessRights rights;  // none unless given
  if (RestAccessRights) rights = *RestAccessRights;
  // Branches set the status only when they succeed or have a specific reason to fail. Leaving the
  // switch early therefore answers 400.
  int32_t status = 400;
  bool staticKind = false;

  // The one way out after this point, so that each request is counted and timed. Any status but
  // 200 and 201 goes to ReportURIError, even one that a published method returned on purpose.
  auto finish = [&]() {
    if (status == 200 || status == 201) {
      fStats->AddResponse();
      LogFmt(sllServer, "% % -> %", {method, url, status}, this);
    } else {
      ReportURIError(url, method, status, errorMsg, Resp);
    }
    fStats->AddOutcoming(Resp.size() + Head.size() + 16);
    result.Lo = static_cast<uint32_t>(status);
    // For a request on a static engine, the state counter in the result is replaced by this fixed
    // value.
    if (staticKind) result.Hi = 0xFFFFFFFFu;
    fStats->AddProcessTime(plat::Clock().MonotonicNanos() - started);
    return result;
  };

  // Root: one optional leading '/', the root (any case), then the end, '/' or '?'.
  const RawUTF8& root = fModel->Root();
  // With the root "root", "/root/People/12/Photo?x=1" passes and leaves "People/12/Photo" in rest,
  // while "rooted/People" fails, because the character after the root is neither '/' nor '?'.
  std::string_view u(url);
  if (!u.empty() && u.front() == '/') u.remove_prefix(1);
  if (u.size() < root.size() || !plat::SameTextAscii(u.substr(0, root.size()), root) ||
      (u.size() > root.size() && u[root.size()] != '/' && u[root.size()] != '?')) {
    status = 404;
    errorMsg = "Invalid Root";
    return finish();
  }
  // The parameters: the text after the first '?' of the whole url.
  const size_t q = url.find('?');
  // Points into url, so it lives as long as the caller's text. It is null without a '?', and an
  // empty text when the '?' comes last; some branches below test only for null.
  const char* parameters = q == RawUTF8::npos ? nullptr : url.c_str() + q + 1;
  std::string_view rest = u.substr(root.size());
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (const size_t rq = rest.find('?'); rq != std::string_view::npos) rest = rest.substr(0, rq);

  TSQLRestServerCallBackParams call;
  call.Parameters = parameters;
  RawUTF8 name, fieldName;
  // "People/12/Photo" gives the name People, ID 12 and field Photo. A slash without digits after
  // it gives ID 0, and the field is read only behind a positive ID.
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
    name = RawUTF8(rest.substr(0, slash));
    std::string_view after = rest.substr(slash + 1);
    uint32_t id = 0;
    size_t i = 0;
    for (; i < after.size() && after[i] >= '0' && after[i] <= '9'; ++i) id = id * 10 + uint32_t(after[i] - '0');
    const size_t next = after.find('/');
    call.Context.ID = static_cast<int32_t>(id);
    if (call.Context.ID > 0 && next != std::string_view::npos) fieldName = RawUTF8(after.substr(next + 1));
  } else {
    name = RawUTF8(rest);
    // -1 says that there was no slash, which POST distinguishes from 0: "People" inserts one
    // record, "People/0" runs a batch.
    call.Context.ID = -1;
  }
  call.URI = name;

  // Table or published method, and the engine.
  TSQLRestServer* engine = this;
  TSQLRestServerStatic* staticEngine = nullptr;
  bool virtualKind = false;
  call.TableIndex = name.empty() ? -1 : fModel->GetTableIndex(name);
  if (call.TableIndex >= 0) {
    call.Table = fModel->Tables()[static_cast<size_t>(call.TableIndex)];
    const size_t ti = static_cast<size_t>(call.TableIndex);
    // A table in fStaticData is served by its own engine throughout. For a virtual table,
    // staticEngine stays null and only engine changes, so single records go to the virtual engine
    // directly while lists still pass through this server's SQL.
    if (ti < fStaticData.size() && fStaticData[ti]) {
      staticEngine = fStaticData[ti].get();
      engine = staticEngine;
      staticKind = true;
    } else if (fVirtualTableDirect && ti < fStaticVirtualTable.size() && fStaticVirtualTable[ti]) {
      engine = fStaticVirtualTable[ti];
      virtualKind = true;
    }
  } else {
    // Looked up only when no table has this name, so a table hides a published method of the same
    // name.
    call.MethodIndex = PublishedMethodIndex(name);
  }

  // Authentication.
  if (fHandleAuthentication) {
    call.Context.Session = 0;
    TAuthSession* session = nullptr;
    // Held for the whole block because session points into the list. The rights are copied out of
    // it, so nothing below needs the session object any more.
    std::lock_guard<std::recursive_mutex> lock(fSessionCriticalSection);
    // The signature is the last parameter: 18 characters of name and 24 of hexadecimal digits make
    // the 42. The first 8 digits are the session number. For "root/People" plus '?' and the
    // signature, the size is 54, and 54 - 43 = 11 is the length of the text before the '?'.
    if (parameters && url.size() > 41 && StartsWithUpper(url.c_str() + url.size() - 42, "SESSION_SIGNATURE=")) {
      uint32_t id = 0;
      if (HexDisplayToBin(url.c_str() + url.size() - 24, &id, 4)) {
        call.Context.Session = id;
        session = SessionAccess(call.Context);
        if (session && session->IsValidURL(url, url.size() - 43)) {
          LogFmt(sllUserAuth, "%/%", {session->User()->LogonName, session->IDCardinal()}, this);
          // From here on the session's rights count, in place of those passed in by the caller.
          rights = session->AccessRights();
        } else {
          session = nullptr;
          // SessionAccess has already filled in the user and group, so they are cleared again when
          // the signature does not match.
          call.Context.Session = 0;
          call.Context.User = 0;
          call.Context.Group = 0;
        }
      }
    }
    if (!session) {
      call.Context.Session = 0;
      bool open = false;
      // Without a session, only a published method on the open list goes on. A table URI has no
      // method index at this point and is answered with 403.
      if (call.MethodIndex >= 0) {
        std::lock_guard<std::mutex> l(fPublishedMethodsLock);
        open = std::find(fPublishedMethodsUnauthenticated.begin(), fPublishedMethodsUnauthenticated.end(),
                         call.MethodIndex) != fPublishedMethodsUnauthenticated.end();
      }
      if (!open) {
        status = 403;
        return finish();
      }
    }
  } else {
    call.Context.Session = CONST_AUTHENTICATION_NOT_USED;
    call.Context.User = 0;
    call.Context.Group = 0;
  }

  call.Context.Method = StringToMethod(method);
  call.SentData = SentData;
  call.Head = &Head;
  call.ErrorMsg = &errorMsg;
  // Publishes the rights to Batch for the duration of this call. The saved value is put back on
  // each exit, exceptions included, so a nested URI call on the same thread restores the outer
  // rights and the pointer never outlives the local variable.
  struct TCallRights {
    const TSQLAccessRights* Saved;
    explicit TCallRights(const TSQLAccessRights* R) : Saved(tCallRights) { tCallRights = R; }
    ~TCallRights() { tCallRights = Saved; }
  } callRights(&rights);
  const int32_t ti = call.TableIndex;
  const TSQLRecordProperties* props = call.Table ? TSQLRecord::RecordProps(call.Table) : nullptr;
  TSQLRestCache* cache = CacheIfAny();

  // Whether SQL sent by the caller may run: with reSQL anything; else one read-only SELECT of
  // tables the caller may read (an engine of one table only parses its own table's statements).
  auto sqlAllowed = [&](TSQLRestServer* aEngine, int32_t aTableIndex, const RawUTF8& SQL) {
    if (rights.AllowRemoteExecute.Contains(reSQL)) return true;
    if (aEngine != this)
      return StartsWithUpper(TrimRawUTF8(SQL).c_str(), "SELECT") && TSQLAccessRights::Allowed(rights.GET, aTableIndex);
    return SQLReadAllowed(SQL, rights);
  };

  switch (call.Context.Method) {
    case mGET:
    case mLOCK: {
      if (call.Table) {
        if (!TSQLAccessRights::Allowed(rights.GET, ti)) {
          status = 403;
          break;
        }
        // Without an ID, GET lists the table by the parameters select, where, sort, dir,
        // startindex and results, in any order. Unknown ones are skipped up to the next '&'. LOCK
        // needs a record and stays at 400.
        if (call.Context.ID < 1) {
          if (call.Context.Method == mLOCK) break;
          RawUTF8 select = "RowID", where, sort, dir;
          int32_t startIndex = 0, results = 0;
          bool selectGiven = false, whereGiven = false;
          for (const char* P = parameters; P && *P;) {
            const char* next = nullptr;
            if (UrlDecodeValue(P, "SORT=", sort, &next) || UrlDecodeValue(P, "DIR=", dir, &next) ||
                UrlDecodeInteger(P, "STARTINDEX=", startIndex, &next) ||
                UrlDecodeInteger(P, "RESULTS=", results, &next)) {
            } else if (UrlDecodeValue(P, "SELECT=", select, &next)) {
              selectGiven = true;
            } else if (UrlDecodeValue(P, "WHERE=", where, &next)) {
              whereGiven = true;
            } else {
              next = std::strchr(P, '&');
              if (next) ++next;
            }
            P = next;
          }
          // Names become SQL identifiers: only fields of the table (or its ID) are taken.
          if ((!sort.empty() && !IsFieldOrID(props, TrimRawUTF8(sort))) || (selectGiven && !AreFieldsOrID(props, select))) {
            status = 400;
            errorMsg = "Unknown field name";
            break;
          }
          // A sort or limit in the caller's own WHERE text takes precedence. The WHERE "Age>30"
          // with sort=Name, dir=desc, results=10 and startindex=20 becomes "Age>30 ORDER BY Name
          // DESC LIMIT 10 OFFSET 20"; results=0 means no limit.
          if (!sort.empty() && !ContainsUpper(where, "ORDER BY")) {
            where += " ORDER BY " + TrimRawUTF8(sort);
            if (plat::SameTextAscii(dir, "DESC")) where += " DESC";
          }
          if (results != 0 && !ContainsUpper(where, "LIMIT "))
            where = FormatUTF8("% LIMIT % OFFSET %", {where, results, startIndex});
          const RawUTF8 sql = props->SQLFromSelectWhere(select, TrimRawUTF8(where));
          // Only the WHERE text is free SQL. The select and sort names were checked against the
          // fields and the numbers parsed as integers, so without a WHERE the GET right tested
          // above is enough.
          if (whereGiven && !sqlAllowed(staticEngine ? engine : this, ti, sql)) {
            status = 403;
            break;
          }
          Resp = staticEngine ? staticEngine->EngineListJSON(sql, false) : EngineListJSON(sql, false);
          if (!Resp.empty()) status = 200;
          break;
        }
        // LOCK is a GET that also locks the record: it needs the PUT right besides the GET right,
        // and then answers with the row like GET.
        if (call.Context.Method == mLOCK) {
          if (!TSQLAccessRights::Allowed(rights.PUT, ti)) {
            status = 403;
            break;
          }
          if (!fModel->Lock(ti, call.Context.ID)) break;
        }
        if (!fieldName.empty()) {
          if (const TSQLPropInfo* blob = props->BlobFieldPropFromRawUTF8(fieldName)) {
            TSQLRawBlob data;
            if (engine->EngineRetrieveBlob(call.Table, call.Context.ID, blob, data)) {
              // The type is derived from the bytes, so it has to be worked out before data is
              // moved into Resp.
              Head = "Content-Type: " + GetMimeContentType(data.data(), data.size());
              Resp = std::move(data);
              status = 200;
            }
          } else if ((call.MethodIndex = PublishedMethodIndex(fieldName)) >= 0) {
            ExecutePublishedMethod(call, status);
            Resp = call.Resp;
          }
          break;
        }
        // A cached row is served without asking the engine; a row that had to be read is handed to
        // the cache for the next time. An empty text means that no row was found.
        Resp = cache ? cache->Retrieve(ti, call.Context.ID) : RawUTF8();
        if (Resp.empty()) {
          Resp = engine->EngineRetrieve(ti, call.Context.ID);
          if (cache && !Resp.empty()) cache->Notify(ti, call.Context.ID, Resp, soSelect);
        }
        if (!Resp.empty()) status = 200;
        break;
      }
      if (call.Context.Method == mLOCK) break;
      // The name is tried as a published method, then as a service. What neither handles is taken
      // as an SQL request, with the statement in the body or, given the right for it, in the SQL=
      // parameter.
      if (call.MethodIndex >= 0 && ExecutePublishedMethod(call, status)) {
        Resp = call.Resp;
        break;
      }
      if (!name.empty() && rights.AllowRemoteExecute.Contains(reService) && ExecuteServiceCall(call, status)) {
        Resp = call.Resp;
        break;
      }
      RawUTF8 sql = SentData;
      if (sql.empty() && parameters && rights.AllowRemoteExecute.Contains(reUrlEncodedSQL))
        for (const char* P = parameters; P && *P;) {
          const char* next = nullptr;
          if (UrlDecodeValue(P, "SQL=", sql, &next)) break;
          next = std::strchr(P, '&');
          P = next ? next + 1 : nullptr;
        }
      if (sql.empty()) break;
      if (!IsSelectStatement(sql.c_str()) && !rights.AllowRemoteExecute.Contains(reSQL)) break;
      TSQLRestServer* sqlEngine = this;
      const int32_t sqlTable = fModel->GetTableIndexFromSQLSelect(sql, false);
      if (sqlTable >= 0) {
        const size_t st = static_cast<size_t>(sqlTable);
        if (st < fStaticData.size() && fStaticData[st]) {
          sqlEngine = fStaticData[st].get();
          staticKind = true;
        } else if (fVirtualTableDirect && st < fStaticVirtualTable.size() && fStaticVirtualTable[st]) {
          // The virtual engine works on a copy, so when it declines the statement, the original
          // text still goes to this server.
          RawUTF8 copy = sql;
          if (fStaticVirtualTable[st]->PrepareSQLForStatic(copy)) {
            sqlEngine = fStaticVirtualTable[st];
            sql = copy;
          }
        }
      }
      // Checked after the engine is chosen, since both the engine and the final statement text
      // decide which rule applies.
      if (!sqlAllowed(sqlEngine, sqlTable, sql)) {
        status = 403;
        break;
      }
      Resp = sqlEngine->EngineListJSON(sql, false);
      if (!Resp.empty()) {
        status = 200;
        if (!IsSelectStatement(sql.c_str()) || !StartsWithUpper(TrimRawUTF8(sql).c_str(), "SELECT"))
          fStats->AddModified();
      }
      break;
    }
    case mUNLOCK:
      if (!TSQLAccessRights::Allowed(rights.PUT, ti)) {
        status = 403;
        break;
      }
      if (call.Table && call.Context.ID > 0 && fModel->UnLock(call.Table, call.Context.ID)) status = 200;
      break;
    case mSTATE:
      status = 200;
      for (auto& s : fStaticData)
        if (s && s->ContentChanged()) {
          InternalState.fetch_add(1);
          break;
        }
      break;
    default: {
      // Services are tried before the write lock is taken, so a service call does not hold up
      // writers for as long as it runs.
      if (call.Context.Method == mPOST && !call.Table && rights.AllowRemoteExecute.Contains(reService) &&
          ExecuteServiceCall(call, status)) {
        Resp = call.Resp;
        break;
      }
      // Declared inside this scope so that each break below, and any exception, releases the lock.
      // GET, LOCK, UNLOCK and STATE are handled above and never take it.
      TWriteLock writeLock(this);
      if (!writeLock.Acquire(&call.Context.Session)) {
        status = 408;
        break;
      }
      switch (call.Context.Method) {
        case mPOST:
          if (call.Table) {
            if (!TSQLAccessRights::Allowed(rights.POST, ti)) {
              status = 403;
              break;
            }
            if (call.Context.ID < 0) {
              const int32_t id = engine->EngineAdd(call.Table, SentData);
              if (id != 0) {
                status = 201;
                Head = "Location: " + name + "/" + Int32ToUTF8(id);
                if (cache) cache->Notify(ti, id, SentData, soInsert);
                fStats->AddModified();
              }
            } else {
              // A batch on one table may mix inserts, updates and deletes, and RunBatch does not
              // check commands that name no table. All three rights are therefore needed up front,
              // POST having been tested above.
              if (!TSQLAccessRights::Allowed(rights.PUT, ti) || !TSQLAccessRights::Allowed(rights.DELETE, ti)) {
                status = 403;
                break;
              }
              if (RunBatch(staticEngine, call.Table, SentData, Resp, errorMsg, &rights))
                status = 200;
              else if (errorMsg == StatusCodeToText(403))
                status = 403;
            }
          } else if (rights.AllowRemoteExecute.Contains(reSQL) && errorMsg.empty()) {
            if (EngineExecuteAll(SentData)) {
              status = 200;
              fStats->AddModified();
            }
          }
          break;
        case mPUT:
          if (!call.Table) {
            if (call.MethodIndex >= 0 && ExecutePublishedMethod(call, status)) Resp = call.Resp;
            break;
          }
          // Without an ID, PUT sets one field in the rows where another field has a given value,
          // as in People?setname=City&set=...&wherename=Name&where=... . All four parts must be
          // present and not empty.
          if (call.Context.ID < 1) {
            if (!parameters) break;
            if (!TSQLAccessRights::Allowed(rights.PUT, ti)) {
              status = 403;
              break;
            }
            RawUTF8 setName, setValue, whereName, whereValue;
            for (const char* P = parameters; P && *P;) {
              const char* next = nullptr;
              // The '=' belongs to each searched name, which keeps SET= from matching SETNAME= and
              // WHERE= from matching WHERENAME=.
              if (UrlDecodeValue(P, "SETNAME=", setName, &next) || UrlDecodeValue(P, "SET=", setValue, &next) ||
                  UrlDecodeValue(P, "WHERENAME=", whereName, &next) ||
                  UrlDecodeValue(P, "WHERE=", whereValue, &next)) {
              } else {
                next = std::strchr(P, '&');
                if (next) ++next;
              }
              P = next;
            }
            if (setName.empty() || setValue.empty() || whereName.empty() || whereValue.empty()) break;
            if (!IsFieldOrID(props, setName) || !IsFieldOrID(props, whereName)) {
              errorMsg = "Unknown field name";
              break;
            }
            if (engine->EngineUpdateField(call.Table, setName, setValue, whereName, whereValue)) {
              status = 200;
              fStats->AddModified();
            }
            break;
          }
          if (!CanModifyRecord(call.Table, call.Context.ID, seUpdate, &errorMsg) ||
              !TSQLAccessRights::Allowed(rights.PUT, ti)) {
            status = 403;
            break;
          }
          if (!fieldName.empty()) {
            if (const TSQLPropInfo* blob = props->BlobFieldPropFromRawUTF8(fieldName)) {
              // The request body is stored as the field's raw bytes, without any JSON decoding.
              if (engine->EngineUpdateBlob(call.Table, call.Context.ID, blob, TSQLRawBlob(SentData))) {
                status = 200;
                fStats->AddModified();
              }
            } else if ((call.MethodIndex = PublishedMethodIndex(fieldName)) >= 0) {
              ExecutePublishedMethod(call, status);
              Resp = call.Resp;
            }
            break;
          }
          if (engine->EngineUpdate(call.Table, call.Context.ID, SentData)) {
            if (cache) cache->NotifyDeletion(ti, call.Context.ID);
            status = 200;
            fStats->AddModified();
          }
          break;
        case mDELETE:
          if (!call.Table) break;
          if (call.Context.ID < 1) {
            if (!parameters) break;
            if (!TSQLAccessRights::Allowed(rights.DELETE, ti) ||
                !rights.AllowRemoteExecute.Contains(reUrlEncodedDelete)) {
              status = 403;
              break;
            }
            // The whole text after the '?' is one URL-encoded WHERE clause, not a list of names
            // and values.
            const RawUTF8 where = TrimRawUTF8(UrlDecode(parameters));
            // The WHERE text is SQL from the caller: without the SQL right it may only read what
            // the caller may read.
            if (!sqlAllowed(engine == this ? this : engine, ti, props->SQLFromSelectWhere("RowID", where))) {
              status = 403;
              break;
            }
            if (Delete(call.Table, where)) {
              status = 200;
              fStats->AddModified();
            }
            break;
          }
          if (!CanModifyRecord(call.Table, call.Context.ID, seDelete, &errorMsg) ||
              !TSQLAccessRights::Allowed(rights.DELETE, ti)) {
            status = 403;
            break;
          }
          if (engine->EngineDelete(call.Table, call.Context.ID) &&
              AfterDeleteForceCoherency(call.Table, call.Context.ID)) {
            status = 200;
            if (cache) cache->NotifyDeletion(ti, call.Context.ID);
            fStats->AddModified();
          }
          break;
        case mBEGIN:
          // This server's transaction comes first; the virtual table's engine joins only if that
          // one could be started.
          if (TransactionBegin(call.Table, call.Context.Session)) {
            if (virtualKind) engine->TransactionBegin(call.Table, call.Context.Session);
            status = 200;
          }
          break;
        case mEND:
        case mABORT: {
          TSQLRestServerStatic* vt = nullptr;
          // The virtual engine is found through the table of the open transaction, not through the
          // URI, and before the commit or rollback ends that transaction. The main database is
          // finished first, then the virtual engine.
          if (TSQLRecordClass t = TransactionTable()) vt = GetVirtualTable(t);
          if (call.Context.Method == mEND) {
            Commit(call.Context.Session);
            if (vt) vt->Commit(call.Context.Session);
          } else {
            RollBack(call.Context.Session);
            if (vt) vt->RollBack(call.Context.Session);
          }
          status = 200;
          break;
        }
        default:
          break;
      }
      break;
    }
  }
  return finish();
}

}  // namespace kor
