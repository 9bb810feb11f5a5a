// The REST client and the URI client: record operations turned into engine calls, and engine calls
// turned into requests of the URI protocol, signed while a session is open.

#include "lib/orm/SQLite3/SQLite3CommonsClient.h"

#include <cstring>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorDates.h"
#include "lib/orm/KorJSONParse.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorText.h"
#include "lib/orm/KorUTF8.h"
#include "lib/orm/SQLite3/SQLite3CommonsSerializer.h"
#include "platform/Clock.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

// Turns work on records into HTTP-like requests with a method, a URL, a head and a body. The upper
// class checks the model, locks and cache, builds or reads the JSON, and reaches the server
// through Engine methods and RemoteRetrieve; the lower class implements those with URI, which
// signs the URL and hands it to TransportRequest. The low half of a URI result is the status and
// the high half the server's internal state, which lists and records keep so that UpdateFromServer
// can skip unchanged ones. SetUser must succeed before requests are signed, and Shutdown needs a
// working transport because it still sends requests.
BOOST_DESCRIBE_STRUCT(TSQLRestClient, (TSQLRest), ())
QM_TYPEINFO_CLASS(TSQLRestClient, "SQLite3Commons")
BOOST_DESCRIBE_STRUCT(TSQLRestClientURI, (TSQLRestClient), ())
QM_TYPEINFO_CLASS(TSQLRestClientURI, "SQLite3Commons")

namespace {

// Drops the text when the log family is absent or the level is not enabled, so callers need no
// check of their own.
void LogClient(TKorLogInfo Level, const RawUTF8& Text, const plat::TObject* Instance) {
  TKorLogFamily* f = TKorLog::FamilyOf<TSQLLog>();
  if (!f || !f->Level().Contains(Level)) return;
  if (TKorLog* log = f->KorLog()) log->Log(Level, Text, Instance);
}

// The bytes of a BLOB property, read and written as they are.
TSQLRawBlob* BlobOf(TSQLRecord* Value, const TSQLPropInfo* P) {
  // The cast is unchecked: P must be a BLOB property of Value's own class. The callers here take
  // it from the BlobFields of that same record.
  return static_cast<TSQLRawBlob*>(P->GetFieldAddr(Value));
}

// An ID of 0 is never sent. Otherwise it is sent when the caller forces it, or when the table is
// one of the listed virtual kinds, whatever ForceID says.
bool WithForcedID(const TSQLRecord* Value, bool ForceID) {
  const TSQLRecordVirtualKind kind = Value->RecordProps()->Kind();
  return Value->ID() != 0 && (ForceID || kind == rFTS3 || kind == rFTS4 || kind == rRTree || kind == rCustomForcedID);
}

}  // namespace

// ---- TSQLRestClient ------------------------------------------------------------------------------------

int32_t TSQLRestClient::Add(TSQLRecord* Value, bool SendData, bool ForceID) {
  // Returns the new ID, or 0 for a null record or a refused insert. Without SendData the body
  // stays empty, computed fields are not run and the cache is not told.
  if (!Value) return 0;
  RawUTF8 json;
  if (SendData) {
    Value->ComputeFieldsBeforeWrite(this, seAdd);
    json = Value->GetJSONValues(true, WithForcedID(Value, ForceID), soInsert);
  }
  const int32_t id = EngineAdd(Value->RecordClass(), json);
  if (id > 0) {
    // The cache gets the same JSON that was sent, filed under the ID the server assigned.
    if (SendData)
      if (TSQLRestCache* cache = CacheIfAny()) cache->Notify(Value->RecordClass(), id, json, soInsert);
    // The ID must be stored before the BLOBs go out, since UpdateBlobFields addresses them by
    // Value's ID and gives up when it is 0.
    Value->SetID(id);
    if (fForceBlobTransfert) UpdateBlobFields(Value);
  }
  return id > 0 ? id : 0;
}

// A plain read may be answered by the cache. A read for update skips the cache and takes the local
// lock first, then asks the server with LOCK, so a record already locked in this model costs no
// request.
bool TSQLRestClient::Retrieve(int32_t aID, TSQLRecord* Value, bool ForUpdate) {
  if (aID <= 0 || !Value || !fModel) return false;
  const int32_t ti = fModel->GetTableIndex(Value->RecordClass());
  if (ti < 0) return false;
  if (!ForUpdate) {
    if (TSQLRestCache* cache = CacheIfAny(); cache && cache->Retrieve(aID, Value)) return true;
  } else if (!fModel->Lock(ti, aID)) {
    return false;
  }
  bool ok = false;
  try {
    // The state starts from the record's own value and is replaced by the server's only when the
    // read succeeds.
    uint32_t state = Value->InternalState();
    RawUTF8 resp;
    if (RemoteRetrieve(ti, aID, ForUpdate, state, resp)) {
      Value->FillFrom(resp);
      Value->SetInternalState(state);
      // Set after FillFrom, so the record ends with the requested ID whatever the answer carried;
      // RetrieveBlobFields then relies on it.
      Value->SetID(aID);
      ok = fForceBlobTransfert ? RetrieveBlobFields(Value) : true;
    }
  } catch (...) {
    // FillFrom or the transport may throw; without this the local lock would outlive the failed
    // read and block the next read for update.
    if (ForUpdate) fModel->UnLock(Value->RecordClass(), aID);
    throw;
  }
  // A lock is kept only for a record that was read.
  if (ForUpdate && !ok) fModel->UnLock(Value->RecordClass(), aID);
  return ok;
}

bool TSQLRestClient::Update(TSQLRecord* Value) {
  // Both checks run before the computed fields are touched, so a refused update leaves the record
  // as the caller set it.
  if (!TSQLRest::Update(Value) || !ConfirmUpdate(Value)) return false;
  Value->ComputeFieldsBeforeWrite(this, seUpdate);
  const RawUTF8 json = Value->GetJSONValues(true, false, soUpdate);
  if (!EngineUpdate(Value->RecordClass(), Value->ID(), json)) return false;
  bool ok = true;
  if (fForceBlobTransfert) ok = UpdateBlobFields(Value);
  // The cache is told even when a BLOB upload failed, because the other fields have already been
  // written on the server by then. OnRecordUpdate, in contrast, runs only when both parts
  // succeeded.
  if (TSQLRestCache* cache = CacheIfAny()) cache->Notify(Value, soUpdate);
  if (ok && OnRecordUpdate) OnRecordUpdate(Value);
  return ok;
}

bool TSQLRestClient::Delete(TSQLRecordClass Table, int32_t aID) {
  if (!TSQLRest::Delete(Table, aID)) return false;
  // The cached copy goes before the request. If the server then refuses, the only cost is that a
  // later read has to fetch the record again.
  if (TSQLRestCache* cache = CacheIfAny()) cache->NotifyDeletion(Table, aID);
  return EngineDelete(Table, aID);
}

bool TSQLRestClient::RetrieveBlob(TSQLRecordClass Table, int32_t aID, const RawUTF8& BlobFieldName,
                                  TSQLRawBlob& BlobData) {
  // Cleared before any check, so a failed call never leaves the caller with bytes from an earlier
  // one.
  BlobData.clear();
  const TSQLRecordProperties* props = TSQLRecord::RecordProps(Table);
  if (aID <= 0 || !props) return false;
  const TSQLPropInfo* blob = props->BlobFieldPropFromRawUTF8(BlobFieldName);
  return blob && EngineRetrieveBlob(Table, aID, blob, BlobData);
}

bool TSQLRestClient::UpdateBlob(TSQLRecordClass Table, int32_t aID, const RawUTF8& BlobFieldName,
                                const TSQLRawBlob& BlobData) {
  const TSQLRecordProperties* props = TSQLRecord::RecordProps(Table);
  // The right to modify is asked before the field name is looked up, and no request is sent when
  // either fails.
  if (aID <= 0 || !props || !CanModifyRecord(Table, aID, seUpdate, nullptr)) return false;
  const TSQLPropInfo* blob = props->BlobFieldPropFromRawUTF8(BlobFieldName);
  return blob && EngineUpdateBlob(Table, aID, blob, BlobData);
}

// Reads the BLOBs one request at a time and stops at the first failure; fields read before it
// already hold their new content. A class without BLOB fields gives true.
bool TSQLRestClient::RetrieveBlobFields(TSQLRecord* Value) {
  if (!Value || Value->ID() <= 0) return false;
  for (const TSQLPropInfo* p : Value->RecordProps()->BlobFields) {
    TSQLRawBlob data;
    if (!EngineRetrieveBlob(Value->RecordClass(), Value->ID(), p, data)) return false;
    if (TSQLRawBlob* field = BlobOf(Value, p)) *field = std::move(data);
  }
  return true;
}

// Sends one request per BLOB field and stops at the first refusal, so fields sent earlier stay
// changed on the server.
bool TSQLRestClient::UpdateBlobFields(TSQLRecord* Value) {
  if (!Value || Value->ID() <= 0) return false;
  for (const TSQLPropInfo* p : Value->RecordProps()->BlobFields) {
    const TSQLRawBlob* field = BlobOf(Value, p);
    if (!EngineUpdateBlob(Value->RecordClass(), Value->ID(), p, field ? *field : TSQLRawBlob())) return false;
  }
  return true;
}

// Reads the record again, past the cache, and replaces Value only if something differs. Refreshed
// is set to true on a change and never cleared, so a caller can pass one flag through several
// calls. False means the record could not be read, not that it is unchanged.
bool TSQLRestClient::Refresh(int32_t aID, TSQLRecord* Value, bool& Refreshed) {
  if (aID <= 0 || !Value || !fModel) return false;
  const int32_t ti = fModel->GetTableIndex(Value->RecordClass());
  if (ti < 0) return false;
  uint32_t state = Value->InternalState();
  RawUTF8 resp;
  if (!RemoteRetrieve(ti, aID, false, state, resp)) return false;
  // The record is written in the same layout as the answer, expanded or not, since the two texts
  // are compared as they stand.
  const RawUTF8 current = Value->GetJSONValues(!IsNotExpandedBuffer(resp.c_str()), true, soSelect);
  RawUTF8 answer = TrimRawUTF8(resp);
  // An answer wrapped as an array loses its outer brackets: [{"ID":5}] becomes {"ID":5}. A lone
  // "[" gives an empty text instead of a length that wraps below zero.
  if (!answer.empty() && answer[0] == '[') answer = answer.size() >= 2 ? answer.substr(1, answer.size() - 2) : RawUTF8();
  if (TrimRawUTF8(current) == answer) return true;
  // The server may name the ID column otherwise ("ID" for "RowID"): only a value that differs
  // counts as a change.
  const std::unique_ptr<TSQLRecord> copy = TSQLRecord::NewRecord(Value->RecordClass());
  copy->FillFrom(answer);
  copy->SetID(aID);
  Value->SetInternalState(state);
  if (copy->SameRecord(Value)) return true;
  Refreshed = true;
  Value->FillFrom(answer);
  return true;
}

bool TSQLRestClient::EngineExecuteFmt(const RawUTF8& SQLFormat, std::span<const TVarRec> Args) {
  return EngineExecute(FormatUTF8(SQLFormat, Args));
}

bool TSQLRestClient::EngineExecuteFmt(const RawUTF8& SQLFormat, std::span<const TVarRec> Args,
                                      std::span<const TVarRec> Bounds) {
  return EngineExecute(FormatUTF8WithParams(SQLFormat, Args, Bounds));
}

std::unique_ptr<TSQLTableJSON> TSQLRestClient::ListFmt(const TClasses& Tables, const RawUTF8& SQLSelect,
                                                       const RawUTF8& SQLWhereFormat, std::span<const TVarRec> Args) {
  return List(Tables, SQLSelect, FormatUTF8(SQLWhereFormat, Args));
}

std::unique_ptr<TSQLTableJSON> TSQLRestClient::ListFmt(const TClasses& Tables, const RawUTF8& SQLSelect,
                                                       const RawUTF8& SQLWhereFormat, std::span<const TVarRec> Args,
                                                       std::span<const TVarRec> Bounds) {
  return List(Tables, SQLSelect, FormatUTF8WithParams(SQLWhereFormat, Args, Bounds));
}

// Finds the data rows whose stored shape matches the given BLOB. The tree's coordinate columns
// narrow the candidates and the class's SQL function decides on the BLOBs themselves. True
// requires at least one row, so no match and a failed request both give false.
bool TSQLRestClient::RTreeMatch(TSQLRecordClass DataTable, const RawUTF8& DataTableBlobFieldName,
                                TSQLRecordClass RTreeTable, const TSQLRawBlob& DataTableBlobField,
                                std::vector<int32_t>& DataID) {
  if (!DataTable || !RTreeTable || DataTableBlobField.empty()) return false;
  const TSQLRecordProperties* data = TSQLRecord::RecordProps(DataTable);
  const TSQLRecordProperties* tree = TSQLRecord::RecordProps(RTreeTable);
  const TSQLPropInfo* blob = data ? data->BlobFieldPropFromRawUTF8(DataTableBlobFieldName) : nullptr;
  if (!blob || !tree) return false;
  const std::unique_ptr<TSQLRecord> instance = TSQLRecord::NewRecord(RTreeTable);
  const auto* rtree = dynamic_cast<const TSQLRecordRTree*>(instance.get());
  TSQLRecordTreeCoords coords{};
  // The class must really be an R-Tree record and accept the BLOB; the coordinates it yields are
  // the bounds used below.
  if (!rtree || !rtree->BlobToCoord(DataTableBlobField, coords)) return false;
  RawUTF8 where;
  // The tree's fields are read as pairs, minimum then maximum: four fields give two dimensions,
  // with fields 0 and 1 for the first and 2 and 3 for the second. Each pass puts the condition
  // built so far in front and leaves a trailing AND, which the function call completes.
  const size_t dims = tree->FieldsName.size() / 2;
  for (size_t i = 0; i < dims && i < coords.size(); ++i)
    where = FormatUTF8("%% >= :(%): AND % <= :(%): AND ",
                       {where, tree->FieldsName[2 * i], coords[i].Min, tree->FieldsName[2 * i + 1], coords[i].Max});
  // The function compares the box stored in the data row's BLOB column with the one given; the
  // Base64 text is quoted so that it reads back as a BLOB parameter. The list adds WHERE itself.
  const RawUTF8 fn = TSQLRecordRTree::RTreeSQLFunctionName(RTreeTable);
  if (fn.empty()) return false;
  const RawUTF8 magic = BinToBase64WithMagic(DataTableBlobField);
  std::unique_ptr<TSQLTableJSON> t =
      ListFmt({DataTable, RTreeTable}, data->SQLTableName + ".RowID", "%.RowID=%.RowID AND %%(%.%,:('%'):)",
              std::initializer_list<TVarRec>{data->SQLTableName, tree->SQLTableName, where, fn, data->SQLTableName,
                                             blob->Name(), magic});
  if (!t || t->FieldCount() != 1 || t->RowCount() <= 0) return false;
  // The single column is the data table's RowID, as selected above; DataID is left untouched on
  // the earlier returns.
  t->GetRowValues(0, DataID);
  return true;
}

// ---- TSQLRestClientURI: requests -------------------------------------------------------------------------

TSQLRestClientURI::~TSQLRestClientURI() {
  // The transport is gone by now: a concrete client calls Shutdown in its own destructor.
  fBatch.reset();
  fSessionUser.reset();
}

// Must run while the transport can still send. It ends the session first, then releases locks, and
// logs failures instead of throwing, so one failed request does not keep the remaining locks from
// being released.
void TSQLRestClientURI::Shutdown() {
  try {
    EndSession();
  } catch (const std::exception& E) {
    LogClient(sllError, FormatUTF8("EndSession failed: %", {E.what()}), this);
  }
  fBatch.reset();
  if (!fModel) return;
  // Records this client still holds locked are released on the server too.
  for (int32_t t = 0; t <= fModel->TablesMax(); ++t) {
    const TSQLLocks* locks = fModel->Locks(t);
    if (!locks) continue;
    // The IDs are copied first because UnLock removes entries from the very list being walked.
    // Slots holding 0 are free and are skipped.
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < locks->Count; ++i)
      if (locks->ID[static_cast<size_t>(i)] != 0) ids.push_back(locks->ID[static_cast<size_t>(i)]);
    for (int32_t id : ids) {
      try {
        UnLock(fModel->Tables()[static_cast<size_t>(t)], id);
      } catch (const std::exception& E) {
        LogClient(sllError, FormatUTF8("UnLock failed: %", {E.what()}), this);
      }
    }
  }
}

// Without an open session the URL goes out unchanged, which is how the sign-in requests themselves
// are sent.
RawUTF8 TSQLRestClientURI::SignURI(const RawUTF8& url) {
  if (fSessionID == 0 || !fSessionUser) return url;
  const uint32_t tick = plat::GetTickCount();
  // The tick count is 32 bits of milliseconds and returns to 0 after about 49.7 days. Shifted
  // right by 8 it spans 0x1000000 values, so adding that amount at each wrap keeps the time stamps
  // rising.
  if (tick < fSessionLastTickCount) fSessionTickCountOffset += 0x1000000;
  fSessionLastTickCount = tick;
  // One unit is 256 ms. With no offset, tick 0x12345 gives 0x123; a second request at 0x12350
  // would give 0x123 again and is raised to 0x124 below.
  uint32_t stamp = (tick >> 8) + fSessionTickCountOffset;
  // The server accepts a time stamp once per URL: two requests never share one.
  if (fSessionLastTimeStamp != 0 && stamp <= fSessionLastTimeStamp) stamp = fSessionLastTimeStamp + 1;
  fSessionLastTimeStamp = stamp;
  return TAuthSession::SignURL(url, fSessionID, stamp, fSessionPrivateKey);
}

Int64Rec TSQLRestClientURI::URI(const RawUTF8& url, const RawUTF8& method, RawUTF8* Resp, RawUTF8* Head,
                                const RawUTF8* SendData) {
  // The first request of a client triggers one extra call for the server's time. CallBackGet comes
  // back into this method, and the mark set below is what ends the recursion.
  if (!ServerTimeStampSet()) {
    // Asked once: the mark is set first, so an unanswered request leaves the offset at 0 and is
    // not repeated.
    fServerTimeStampOffsetSet.store(true);
    RawUTF8 stamp;
    if (CallBackGet("TimeStamp", {}, stamp) == 200) {
      const RawUTF8 text = TrimRawUTF8(stamp);
      if (!text.empty() && ((text[0] >= '0' && text[0] <= '9') || text[0] == '-')) {
        try {
          SetServerTimeStamp(UTF8ToInt64(text.c_str()));
        } catch (const std::exception& E) {
          // A value that is no date leaves the offset unknown (0); the request goes on.
          LogClient(sllError, FormatUTF8("Invalid server time stamp %: %", {text, E.what()}), this);
        }
      }
    }
  }
  const RawUTF8 body = SendData ? *SendData : RawUTF8();
  // Head carries the request head in and the reply head out, so the original is kept and put back
  // before each attempt; otherwise a retry would send the previous reply's head.
  const RawUTF8 sentHead = Head ? *Head : RawUTF8();
  Int64Rec result;
  for (int32_t retry = -1;; ++retry) {
    if (Head) *Head = sentHead;
    // Signing happens inside the loop because a retry follows a new sign-in and needs the new
    // session's number, key and a fresh time stamp.
    result = TransportRequest(SignURI(url), method, Resp, Head, body);
    // Only a 403 leads to another attempt, and only with a handler to supply credentials. SetUser
    // sends requests through this method too; the flag makes a 403 on those return directly
    // instead of asking again.
    if (result.Lo != 403 || !OnAuthentificationFailed || fInReauthentication) break;
    std::u16string user, password;
    // The handler receives the attempt number starting at 1, since retry begins at -1. Returning
    // false gives the 403 back to the caller.
    if (!OnAuthentificationFailed(retry + 2, user, password)) break;
    fInReauthentication = true;
    bool logged = false;
    try {
      logged = SetUser(UnicodeBufferToUTF8(user), UnicodeBufferToUTF8(password), false);
    } catch (...) {
      // The flag must be cleared on an exception as well, or later 403 answers would never reach
      // the handler again.
      fInReauthentication = false;
      throw;
    }
    fInReauthentication = false;
    if (!logged || retry >= fMaximumAuthentificationRetry) break;
  }
  return result;
}

// ---- session ----------------------------------------------------------------------------------------------

bool TSQLRestClientURI::SetUser(const RawUTF8& aUserName, const RawUTF8& aPassword, bool aHashedPassword) {
  // The old session is dropped before anything is sent, so SignURI leaves both sign-in requests
  // unsigned and a failed sign-in leaves no session open.
  fSessionID = 0;
  fSessionIDHexa8.clear();
  fSessionPrivateKey = {};
  fSessionUser.reset();
  bool ok = false;
  if (!aUserName.empty() && fModel) {
    auto user = std::make_unique<TSQLAuthUser>();
    user->LogonName = TrimRawUTF8(aUserName);
    if (aHashedPassword)
      user->PasswordHashHexa = aPassword;
    else
      user->SetPasswordPlain(aPassword);
    // The sign-in takes two calls. This one names the user and gets the server's nonce; an empty
    // answer ends the attempt.
    const RawUTF8 nonce = CallBackGetResult("auth", std::initializer_list<TVarRec>{"UserName", user->LogonName});
    if (!nonce.empty()) {
      const RawUTF8 clientNonce = Sha256Hex(NowToIso8601(true, ' '));
      // The proof mixes the model root, both nonces, the name and the password hash, so neither
      // the password nor its stored hash is sent. The parts are joined without separators, and
      // their order must match what the server computes.
      const RawUTF8 proof =
          Sha256Hex(fModel->Root() + nonce + clientNonce + user->LogonName + user->PasswordHashHexa);
      const RawUTF8 session = CallBackGetResult(
          "auth", std::initializer_list<TVarRec>{"UserName", user->LogonName, "Password", proof, "ClientNonce",
                                                  clientNonce});
      // The answer begins with the session number in decimal, and a "+" must occur in it:
      // "123+abc" gives session 123. No digits, a missing "+" or number 0 count as a failed
      // sign-in.
      const size_t plus = session.find('+');
      uint32_t number = 0;
      size_t digits = 0;
      while (digits < session.size() && session[digits] >= '0' && session[digits] <= '9' && digits < 10) {
        number = number * 10 + static_cast<uint32_t>(session[digits] - '0');
        ++digits;
      }
      if (plus != RawUTF8::npos && digits > 0 && number != 0) {
        fSessionID = number;
        fSessionIDHexa8 = CardinalToHex(number);
        // The key is made from the whole answer, number and "+" included, followed by the password
        // hash. The server must hash the same text or the signatures will not agree.
        fSessionPrivateKey = TAuthSession::SessionKey(session, user->PasswordHashHexa);
        fSessionUser = std::move(user);
        ok = true;
      }
    }
  }
  // Called after failure as well as success; a handler has to look at the session to tell them
  // apart.
  if (OnSetUser) OnSetUser(this);
  return ok;
}

// Tells the server to close the session. The number stays set during the request because SignURI
// needs it, and is zeroed afterwards even if the call throws, so a second call does nothing.
void TSQLRestClientURI::EndSession() {
  if (!fSessionUser || fSessionID == 0) return;
  RawUTF8 resp;
  const RawUTF8 name = fSessionUser->LogonName;
  const uint32_t number = fSessionID;
  try {
    CallBackGet("auth", std::initializer_list<TVarRec>{"UserName", name, "Session", number}, resp);
  } catch (...) {
    fSessionID = 0;
    throw;
  }
  fSessionID = 0;
}

// ---- published methods -----------------------------------------------------------------------------------

int32_t TSQLRestClientURI::CallBackGet(const RawUTF8& aMethodName, std::span<const TVarRec> aNameValueParameters,
                                       RawUTF8& aResponse, TSQLRecordClass aTable, int32_t aID,
                                       RawUTF8* aResponseHead) {
  // The response is emptied before anything can fail. Without a model the status is 503 and no
  // request is made.
  aResponse.clear();
  if (!fModel) return 503;
  IKorLogPtr trace =
      TKorLog::EnterIn(TKorLog::FamilyOf<TSQLLog>(), this, nullptr, aMethodName.c_str(), __builtin_return_address(0));
  const RawUTF8 url = fModel->getURICallBack(aMethodName, aTable, aID) + UrlEncodeParameters(aNameValueParameters);
  const int32_t status = static_cast<int32_t>(URI(url, "GET", &aResponse, aResponseHead).Lo);
  LogClient(sllServiceReturn, aResponse, this);
  return status;
}

// Returns the "result" member of the JSON answer. A status other than 200, an empty answer and a
// missing member all give an empty text, so callers cannot tell them apart from an empty result.
RawUTF8 TSQLRestClientURI::CallBackGetResult(const RawUTF8& aMethodName, std::span<const TVarRec> aNameValueParameters,
                                             TSQLRecordClass aTable, int32_t aID) {
  RawUTF8 resp;
  if (CallBackGet(aMethodName, aNameValueParameters, resp, aTable, aID) != 200 || resp.empty()) return RawUTF8();
  std::string value;
  if (!JSONDecodeField(resp.data(), "result", nullptr, value)) return RawUTF8();
  return value;
}

int32_t TSQLRestClientURI::CallBackPut(const RawUTF8& aMethodName, const RawUTF8& aSentData, RawUTF8& aResponse,
                                       TSQLRecordClass aTable, int32_t aID, RawUTF8* aResponseHead) {
  aResponse.clear();
  if (!fModel) return 503;
  IKorLogPtr trace =
      TKorLog::EnterIn(TKorLog::FamilyOf<TSQLLog>(), this, nullptr, aMethodName.c_str(), __builtin_return_address(0));
  const int32_t status = static_cast<int32_t>(
      URI(fModel->getURICallBack(aMethodName, aTable, aID), "PUT", &aResponse, aResponseHead, &aSentData).Lo);
  LogClient(sllServiceReturn, FormatUTF8("result=%", {status}), this);
  return status;
}

// The state comes from the high half of the answer, not from a body. Without a model all bits are
// set.
uint32_t TSQLRestClientURI::ServerInternalState() {
  if (!fModel) return 0xFFFFFFFFu;
  return URI(fModel->Root(), "STATE").Hi;
}

bool TSQLRestClientURI::ServerCacheFlush(TSQLRecordClass aTable, int32_t aID) {
  RawUTF8 resp;
  return CallBackGet("CacheFlush", {}, resp, aTable, aID) == 200;
}

// Asks for the server state once, then fetches again only the objects whose stored state differs.
// A failure makes the result false but does not stop the remaining objects; null entries are
// skipped.
bool TSQLRestClientURI::UpdateFromServer(std::span<plat::TObject* const> Data, bool& Refreshed, int32_t* CurrentRow) {
  Refreshed = false;
  if (!fModel) return false;
  const uint32_t state = ServerInternalState();
  bool ok = true;
  for (plat::TObject* o : Data) {
    if (!o) continue;
    if (auto* table = dynamic_cast<TSQLTableJSON*>(o)) {
      // A table without its SQL text cannot be asked for again and is left alone.
      if (table->QuerySQL().empty() || table->InternalState() == state) continue;
      RawUTF8 resp;
      const Int64Rec r = URI(fModel->Root(), "GET", &resp, nullptr, &table->QuerySQL());
      if (r.Lo != 200) {
        ok = false;
        continue;
      }
      // The handler hears tusPrepare before the rows are replaced, then tusChanged or tusNoChange
      // afterwards, so the two calls come in pairs. A refused request triggers neither.
      if (OnTableUpdate) OnTableUpdate(table, tusPrepare);
      bool changed = false;
      if (table->UpdateFrom(resp, changed, CurrentRow))
        table->SetInternalState(r.Hi);
      else
        ok = false;
      if (changed) Refreshed = true;
      if (OnTableUpdate) OnTableUpdate(table, changed ? tusChanged : tusNoChange);
    } else if (auto* rec = dynamic_cast<TSQLRecord*>(o)) {
      // A record with ID 0 has no row on the server to compare with.
      if (rec->ID() == 0 || rec->InternalState() == state) continue;
      if (!Refresh(rec->ID(), rec, Refreshed)) ok = false;
    }
  }
  return ok;
}

// ---- lists and statements -----------------------------------------------------------------------------------

std::unique_ptr<TSQLTableJSON> TSQLRestClientURI::ExecuteList(const TClasses& Tables, const RawUTF8& SQL) {
  if (!fModel) return nullptr;
  RawUTF8 resp;
  const Int64Rec r = URI(fModel->Root(), "GET", &resp, nullptr, &SQL);
  if (r.Lo != 200) return nullptr;
  auto t = std::make_unique<TSQLTableJSON>(Tables, SQL, resp);
  // The state that came with the rows is kept, so UpdateFromServer can later tell whether they
  // need fetching again.
  t->SetInternalState(r.Hi);
  return t;
}

std::unique_ptr<TSQLTableJSON> TSQLRestClientURI::ListAsTable(TSQLRecordClass aClass, const RawUTF8& SQL) {
  return ExecuteList(TClasses{aClass}, SQL);
}

std::unique_ptr<TSQLTableJSON> TSQLRestClientURI::List(const TClasses& Tables, const RawUTF8& SQLSelect,
                                                       const RawUTF8& SQLWhere) {
  if (Tables.empty() || !fModel) return nullptr;
  // Built for a single table too: there the SQL is not sent, but the result keeps it as its query
  // for a later refresh.
  const RawUTF8 sql = SQLFromSelectWhere(Tables, SQLSelect, SQLWhere);
  RawUTF8 resp;
  Int64Rec r;
  // A join has no single table URI, so its SQL goes as the body of a GET on the root. One table
  // uses its own URI with the parts as parameters.
  if (Tables.size() > 1) {
    r = URI(fModel->Root(), "GET", &resp, nullptr, &sql);
  } else {
    RawUTF8 url = fModel->getURI(Tables[0]);
    bool query = false;
    // A select of just the ID column is left out of the URL. Selecting Name where Age=3 gives
    // "?select=Name&where=" and the encoded condition; selecting ID gives "?where=" at once, which
    // is why query picks the separator.
    if (!plat::SameTextAscii(SQLSelect, "ID") && !plat::SameTextAscii(SQLSelect, "RowID")) {
      url += "?select=" + UrlEncode(SQLSelect);
      query = true;
    }
    if (!SQLWhere.empty()) url += (query ? "&where=" : "?where=") + UrlEncode(SQLWhere);
    r = URI(url, "GET", &resp);
  }
  if (r.Lo != 200) return nullptr;
  auto t = std::make_unique<TSQLTableJSON>(Tables, sql, resp);
  t->SetInternalState(r.Hi);
  return t;
}

bool TSQLRestClientURI::EngineExecute(const RawUTF8& SQL) {
  return fModel && URI(fModel->Root(), "POST", nullptr, nullptr, &SQL).Lo == 200;
}

// ---- locks and transactions --------------------------------------------------------------------------------

bool TSQLRestClientURI::UnLock(TSQLRecordClass Table, int32_t aID) {
  // The local lock is released first, and the server is asked only if this model really held it.
  if (!fModel || !fModel->UnLock(Table, aID)) return false;
  return URI(fModel->getURIID(Table, aID), "UNLOCK").Lo == 200;
}

bool TSQLRestClientURI::TransactionBegin(TSQLRecordClass aTable, uint32_t SessionID) {
  (void)SessionID;
  // The local transaction is opened first and keeps a second one on this client from reaching the
  // server. The session number passed in is not used.
  if (!fModel || !TSQLRest::TransactionBegin(aTable, CONST_AUTHENTICATION_NOT_USED)) return false;
  const RawUTF8 url = aTable ? fModel->getURI(aTable) : fModel->Root();
  if (URI(url, "BEGIN").Lo == 200) return true;
  // The server refused: the local transaction must not stay open, or no later one could start.
  TSQLRest::RollBack(CONST_AUTHENTICATION_NOT_USED);
  return false;
}

// The local transaction is closed before the server is told with END; RollBack follows the same
// order with ABORT.
void TSQLRestClientURI::Commit(uint32_t SessionID) {
  TSQLRest::Commit(SessionID);
  if (fModel) URI(fModel->Root(), "END");
}

void TSQLRestClientURI::RollBack(uint32_t SessionID) {
  TSQLRest::RollBack(SessionID);
  if (fModel) URI(fModel->Root(), "ABORT");
}

bool TSQLRestClientURI::TransactionBeginRetry(TSQLRecordClass aTable, int32_t Retries) {
  // Caps the wait: 50 attempts have 49 pauses of 100 ms, about 4.9 s plus the requests. With
  // Retries at 3 there are three attempts and two pauses; 0 or less still makes one attempt.
  if (Retries > 50) Retries = 50;
  for (;;) {
    if (TransactionBegin(aTable, CONST_AUTHENTICATION_NOT_USED)) return true;
    if (--Retries <= 0) return false;
    plat::Sleep(100);
  }
}

// ---- engine --------------------------------------------------------------------------------------------------

RawUTF8 TSQLRestClientURI::EngineListJSON(const RawUTF8& SQL, bool ForceAJAX, int32_t* ResultCount) {
  (void)ForceAJAX;
  // This client cannot supply a row count, so asking for one gives an empty text without a
  // request.
  if (!fModel || SQL.empty() || ResultCount) return RawUTF8();
  RawUTF8 resp;
  if (URI(fModel->Root(), "GET", &resp, nullptr, &SQL).Lo != 200) return RawUTF8();
  return resp;
}

// Finds the Location line in a reply head and returns the number at its end: a line ending in
// "/42" gives 42. Without such a line, or without digits at its end, the result is 0, which Add
// treats as failure.
int32_t TSQLRestClientURI::LocationID(const RawUTF8& Head) {
  const char* P = Head.c_str();
  while (*P) {
    const char* eol = P;
    while (*eol && *eol != '\r' && *eol != '\n') ++eol;
    if (eol - P >= 9 && StartsWithUpper(P, "LOCATION:")) {
      const char* end = eol;
      // Walks back from the end of the line over the digits, never past the nine characters of the
      // header name.
      const char* digits = end;
      while (digits > P + 9 && digits[-1] >= '0' && digits[-1] <= '9') --digits;
      if (digits == end) return 0;
      const bool negative = digits > P + 9 && digits[-1] == '-';
      int64_t v = 0;
      // Stops as soon as the value leaves the 32-bit range, so a long run of digits cannot
      // overflow v; such a number then gives 0.
      for (const char* d = digits; d < end && v < 0x80000000LL; ++d) v = v * 10 + (*d - '0');
      if (v >= 0x80000000LL) return 0;
      return static_cast<int32_t>(negative ? -v : v);
    }
    P = eol;
    // Takes CR, LF or the pair as one line end; an empty line is simply passed over.
    if (*P == '\r') ++P;
    if (*P == '\n') ++P;
  }
  return 0;
}

int32_t TSQLRestClientURI::EngineAdd(TSQLRecordClass Table, const RawUTF8& SentData) {
  if (!fModel || fModel->GetTableIndex(Table) < 0) return 0;
  RawUTF8 head;
  // An insert must answer 201, unlike the other operations, which expect 200. The new ID is not in
  // the body but in the reply head, hence the head passed here.
  if (URI(fModel->getURI(Table), "POST", nullptr, &head, &SentData).Lo != 201) return 0;
  return LocationID(head);
}

bool TSQLRestClientURI::EngineUpdate(TSQLRecordClass Table, int32_t ID, const RawUTF8& SentData) {
  return fModel && URI(fModel->getURIID(Table, ID), "PUT", nullptr, nullptr, &SentData).Lo == 200;
}

bool TSQLRestClientURI::EngineDelete(TSQLRecordClass Table, int32_t ID) {
  return fModel && URI(fModel->getURIID(Table, ID), "DELETE").Lo == 200;
}

bool TSQLRestClientURI::EngineDeleteWhere(TSQLRecordClass Table, const RawUTF8& SQLWhere,
                                          const std::vector<int32_t>& IDs) {
  (void)IDs;
  return fModel && URI(fModel->getURI(Table) + "?" + UrlEncode(SQLWhere), "DELETE").Lo == 200;
}

bool TSQLRestClientURI::EngineRetrieveBlob(TSQLRecordClass Table, int32_t aID, const TSQLPropInfo* BlobField,
                                           TSQLRawBlob& BlobData) {
  BlobData.clear();
  if (!fModel || aID < 1 || !BlobField) return false;
  // The field name takes the place of a method name under the record's URI, and the answer body is
  // stored as the BLOB without decoding.
  return URI(fModel->getURICallBack(BlobField->Name(), Table, aID), "GET", &BlobData).Lo == 200;
}

bool TSQLRestClientURI::EngineUpdateBlob(TSQLRecordClass Table, int32_t aID, const TSQLPropInfo* BlobField,
                                         const TSQLRawBlob& BlobData) {
  if (!fModel || aID < 1 || !BlobField) return false;
  // Marks the body as raw bytes. It is a local variable because URI also writes the reply head
  // into it.
  RawUTF8 head = "Content-Type: application/octet-stream";
  const RawUTF8 url = FormatUTF8("%/%/%", {fModel->getURI(Table), aID, BlobField->Name()});
  return URI(url, "PUT", nullptr, &head, &BlobData).Lo == 200;
}

bool TSQLRestClientURI::EngineUpdateField(TSQLRecordClass Table, const RawUTF8& SetFieldName, const RawUTF8& SetValue,
                                          const RawUTF8& WhereFieldName, const RawUTF8& WhereValue) {
  if (!fModel || !Table) return false;
  // Only the two values are URL-encoded. The field names go in as given, so they must be plain
  // column names.
  const RawUTF8 url = FormatUTF8("%?setname=%&set=%&wherename=%&where=%",
                                 {fModel->getURI(Table), SetFieldName, UrlEncode(SetValue), WhereFieldName,
                                  UrlEncode(WhereValue)});
  return URI(url, "PUT").Lo == 200;
}

bool TSQLRestClientURI::RemoteRetrieve(int32_t aTableIndex, int32_t aID, bool ForUpdate, uint32_t& InternalState,
                                       RawUTF8& Resp) {
  // TablesMax is the last valid index, not a count, so an index equal to it is accepted.
  if (!fModel || aTableIndex < 0 || aTableIndex > fModel->TablesMax()) return false;
  // The method alone decides whether the server also locks the row; the answer is read the same
  // way for both. InternalState is changed only on 200.
  const Int64Rec r = URI(fModel->getURIID(fModel->Tables()[static_cast<size_t>(aTableIndex)], aID),
                         ForUpdate ? "LOCK" : "GET", &Resp);
  if (r.Lo != 200) return false;
  InternalState = r.Hi;
  return true;
}

}  // namespace kor
