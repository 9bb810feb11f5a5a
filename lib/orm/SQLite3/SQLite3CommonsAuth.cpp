// Users, groups and sessions: access rights text, the default rows, session keys and signatures.

#include "lib/orm/SQLite3/SQLite3CommonsAuth.h"

#include <algorithm>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorDates.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorText.h"
#include "lib/orm/SQLite3/SQLite3CommonsServer.h"
#include "platform/Clock.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

// Turns stored users and groups into live sessions whose requests are checked by signature. Group
// rights are kept as comma-separated text and parsed into per-table bit sets when a session
// starts. The first creation of the group table also fills in the default groups and users. A
// session takes its key from its own salt and the user's stored password hash, so the plain
// password is not needed. Signing appends a fixed-width parameter to a URL; validation cuts it by
// position, recomputes the signature and updates the session's replay state, so both sides must
// keep the same layout.
BOOST_DESCRIBE_STRUCT(TSQLAuthGroup, (TSQLRecord), (Ident, SessionTimeout, AccessRights))
QM_TYPEINFO_CLASS(TSQLAuthGroup, "SQLite3Commons")
BOOST_DESCRIBE_STRUCT(TSQLAuthUser, (TSQLRecord), (LogonName, DisplayName, PasswordHashHexa, GroupRights, Data))
QM_TYPEINFO_CLASS(TSQLAuthUser, "SQLite3Commons")
BOOST_DESCRIBE_STRUCT(TAuthSession, (plat::TObject), ())
QM_TYPEINFO_CLASS(TAuthSession, "SQLite3Commons")

namespace {

// One bit per table in 32-bit words: table 37 is word 37 >> 5 = 1, bit 37 & 31 = 5, mask 0x20.
// There is no range check here, so callers pass 0 to 255.
void SetTableBit(TSQLTableBits& Bits, int32_t i, bool Value) {
  const uint32_t mask = 1u << (i & 31);
  if (Value)
    Bits[static_cast<size_t>(i) >> 5] |= mask;
  else
    Bits[static_cast<size_t>(i) >> 5] &= ~mask;
}

void LogAuth(const RawUTF8& Format, std::initializer_list<TVarRec> Args, const plat::TObject* Instance) {
  TKorLogFamily* f = TKorLog::FamilyOf<TSQLLog>();
  // The level is tested before FormatUTF8 runs, so a disabled log costs no formatting.
  if (!f || !f->Level().Contains(sllUserAuth)) return;
  if (TKorLog* log = f->KorLog()) log->Log(sllUserAuth, FormatUTF8(Format, Args), Instance);
}

}  // namespace

// ---- access rights ----------------------------------------------------------------------------------

void TSQLAccessRights::Edit(int32_t aTableIndex, bool C, bool R, bool U, bool D) {
  // The sets hold 256 bits; an index outside them, such as a negative one for a table not found,
  // changes nothing.
  if (aTableIndex < 0 || aTableIndex > 255) return;
  SetTableBit(POST, aTableIndex, C);
  SetTableBit(GET, aTableIndex, R);
  SetTableBit(PUT, aTableIndex, U);
  SetTableBit(DELETE, aTableIndex, D);
}

RawUTF8 TSQLAccessRights::ToString() const {
  return FormatUTF8("%,%,%,%,%", {static_cast<int32_t>(AllowRemoteExecute.Mask() & 0xFF), GetBitCSV(GET.data(), 256),
                                  GetBitCSV(POST.data(), 256), GetBitCSV(PUT.data(), 256),
                                  GetBitCSV(DELETE.data(), 256)});
}

// Reads the fields in the order ToString writes them: execute mask, GET, POST, PUT, DELETE. This
// differs from the create, read, update, delete order of Edit's arguments. A null text leaves the
// default rights.
void TSQLAccessRights::FromString(const char* P) {
  *this = TSQLAccessRights();
  if (!P) return;
  AllowRemoteExecute = TSQLAllowRemoteExecutes::FromMask(GetNextCSVCardinal(P) & 0xFF);
  SetBitCSV(GET.data(), 256, P);
  SetBitCSV(POST.data(), 256, P);
  SetBitCSV(PUT.data(), 256, P);
  SetBitCSV(DELETE.data(), 256, P);
}

TSQLAccessRights MakeFullAccessRights(TSQLAllowRemoteExecutes aAllow) {
  TSQLAccessRights r;
  r.AllowRemoteExecute = aAllow;
  r.GET.fill(0xFFFFFFFFu);
  r.POST.fill(0xFFFFFFFFu);
  r.PUT.fill(0xFFFFFFFFu);
  r.DELETE.fill(0xFFFFFFFFu);
  return r;
}

const TSQLAccessRights FULL_ACCESS_RIGHTS_SERVICE = MakeFullAccessRights({reService, reUrlEncodedDelete});
const TSQLAccessRights FULL_ACCESS_RIGHTS_SQL = MakeFullAccessRights({reSQL, reService, reUrlEncodedDelete});

// ---- groups and users ---------------------------------------------------------------------------------

TSQLAccessRights TSQLAuthGroup::SQLAccessRights() const {
  TSQLAccessRights r;
  r.FromString(AccessRights.c_str());
  return r;
}

void TSQLAuthGroup::InitializeTable(TSQLRestServer* Server, const RawUTF8& FieldName) const {
  TSQLRecord::InitializeTable(Server, FieldName);
  // A non-empty FieldName means that one column is being initialised, not the whole table, so the
  // default rows are not added again.
  if (!Server || !FieldName.empty() || !Server->HandleAuthentication()) return;
  TSQLModel* model = Server->Model();
  const int32_t userIndex = model->GetTableIndex(plat::ClassInfoFor<TSQLAuthUser>());
  const int32_t groupIndex = model->GetTableIndex(plat::ClassInfoFor<TSQLAuthGroup>());
  TSQLAccessRights all = MakeFullAccessRights({reSQL, reService, reUrlEncodedDelete});
  TSQLAccessRights supervisor = MakeFullAccessRights({reService, reUrlEncodedDelete});
  // Starting from full rights, this leaves the supervisor read access only on the user and group
  // tables.
  supervisor.Edit(userIndex, false, true, false, false);
  supervisor.Edit(groupIndex, false, true, false, false);
  TSQLAccessRights user = MakeFullAccessRights({reService, reUrlEncodedDelete});
  user.Edit(userIndex, false, false, false, false);
  user.Edit(groupIndex, false, false, false, false);
  // Starts from the default value instead of full rights, and is granted only GET.
  TSQLAccessRights guest;
  guest.GET.fill(0xFFFFFFFFu);
  guest.Edit(userIndex, false, false, false, false);
  guest.Edit(groupIndex, false, false, false, false);
  struct Row {
    const char* Ident;
    int32_t Timeout;
    const TSQLAccessRights* Rights;
  };
  const Row rows[] = {{"Admin", 10, &all}, {"Supervisor", 60, &supervisor}, {"User", 60, &user}, {"Guest", 60, &guest}};
  int32_t ids[4] = {};
  for (size_t i = 0; i < 4; ++i) {
    TSQLAuthGroup g;
    g.Ident = rows[i].Ident;
    g.SessionTimeout = rows[i].Timeout;
    g.SetSQLAccessRights(*rows[i].Rights);
    ids[i] = Server->Add(&g, true);
  }
  // Stops at 3, so Guest gets a group but no user. Users are added after the groups because each
  // needs its group's new ID from the same index.
  for (size_t i = 0; i < 3; ++i) {
    TSQLAuthUser u;
    u.LogonName = rows[i].Ident;
    u.DisplayName = rows[i].Ident;
    u.SetPasswordPlain(RawUTF8(AUTH_DEFAULT_PASSWORD));
    u.GroupRights.SetID(ids[i]);
    Server->Add(&u, true);
  }
}

void TSQLAuthUser::SetPasswordPlain(const RawUTF8& Value) {
  // Stored hashes depend on the salt prefix; changing it would make existing passwords stop
  // matching.
  PasswordHashHexa = Sha256Hex(RawUTF8(AUTH_PASSWORD_SALT) + Value);
}

// ---- sessions -----------------------------------------------------------------------------------------

TAuthSession::TAuthSession(TSQLRestServer* aServer, std::unique_ptr<TSQLAuthUser> aUser) : fUser(std::move(aUser)) {
  // Both checks come before a session number is drawn, so a refused logon uses none up.
  if (!aServer || !fUser || fUser->ID() == 0) throw ESecurityException("TAuthSession.Create");
  auto group = std::make_unique<TSQLAuthGroup>();
  if (!aServer->Retrieve(fUser->GroupRights.GetID(), group.get()) || group->ID() == 0)
    throw ESecurityException("TAuthSession.Create");
  fGroup = std::move(group);
  fUser->GroupRights.SetInstance(fGroup.get());
  fIDCardinal = aServer->NextSessionNumber();
  fID = UInt32ToUTF8(fIDCardinal);
  // Scales the group's timeout by 60000, minutes to milliseconds: 10 becomes 600000.
  fTimeOut = static_cast<uint32_t>(fGroup->SessionTimeout) * 60000u;
  fAccessRights = fGroup->SQLAccessRights();
  // The ID must be set by now, as it goes into both the private key and the salt.
  fPrivateKey = Sha256Hex(NowToIso8601(true, ' ') + fID);
  fPrivateSalt = fID + "+" + fPrivateKey;
  fPrivateSaltHash = SessionKey(fPrivateSalt, fUser->PasswordHashHexa);
  fLastAccess = plat::GetTickCount();
  aServer->RetrieveBlob(fUser->RecordClass(), fUser->ID(), "Data", fUser->Data);
  LogAuth("New % session %/% created", {fGroup->Ident, fUser->LogonName, fIDCardinal}, aServer);
}

TAuthSession::~TAuthSession() {
  // fUser points to the group this session owns, so the link is cut before the members are
  // destroyed.
  if (fUser) fUser->GroupRights.SetInstance(nullptr);
}

TSHA256Digest TAuthSession::SessionKey(std::string_view PrivateSalt, std::string_view PasswordHashHexa) {
  RawUTF8 text;
  text.reserve(PrivateSalt.size() + PasswordHashHexa.size());
  text.append(PrivateSalt).append(PasswordHashHexa);
  TSHA256Digest d;
  TSHA256::Full(text.data(), text.size(), d);
  return d;
}

uint32_t TAuthSession::Signature(const TSHA256Digest& Key, std::string_view TimeStampHex, std::string_view URL) {
  RawUTF8 text;
  text.reserve(TimeStampHex.size() + URL.size());
  text.append(TimeStampHex).append(URL);
  TSHA256Digest d;
  HmacSha256(std::string_view(reinterpret_cast<const char*>(Key.data()), Key.size()), text, d);
  // Keeps the first four digest bytes, high byte first: 12 34 56 78 gives 0x12345678.
  return (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | uint32_t(d[3]);
}

RawUTF8 TAuthSession::SignURL(std::string_view URL, uint32_t SessionID, uint32_t TimeStamp, const TSHA256Digest& Key) {
  const RawUTF8 ts = CardinalToHex(TimeStamp);
  RawUTF8 r(URL);
  // Either separator is one character, so the parameter name always takes 19, which IsValidURL
  // counts on. The signature covers the URL as it was before this suffix.
  r += URL.find('?') == std::string_view::npos ? "?session_signature=" : "&session_signature=";
  r += CardinalToHex(SessionID);
  r += ts;
  r += CardinalToHex(Signature(Key, ts, URL));
  return r;
}

bool TAuthSession::IsValidURL(std::string_view aURL, size_t aURLlength) {
  // 43 is 19 characters of separator and name plus 24 hex digits: 8 each for session ID, time
  // stamp and signature.
  if (aURL.size() < aURLlength + 43) return false;
  const std::string_view digits = aURL.substr(aURLlength + 19, 24);
  uint32_t stamp = 0, signature = 0;
  const RawUTF8 stampText(digits.substr(8, 8)), signatureText(digits.substr(16, 8));
  if (!HexDisplayToBin(stampText.c_str(), &stamp, 4)) return false;
  // Stamps may repeat but not go back.
  if (stamp < fLastTimeStamp) return false;
  if (!HexDisplayToBin(signatureText.c_str(), &signature, 4)) return false;
  // Checked before any state changes; otherwise a refused request with a high stamp would make
  // later genuine ones look too old.
  if (signature != Signature(fPrivateSaltHash, stampText, aURL.substr(0, aURLlength))) return false;
  if (stamp == fLastTimeStamp) {
    // The same URI twice at one time stamp is a replay.
    if (std::find(fSignaturesAtLastTimeStamp.begin(), fSignaturesAtLastTimeStamp.end(), signature) !=
        fSignaturesAtLastTimeStamp.end())
      return false;
  } else {
    // Signatures of earlier stamps can be dropped, since the stamp check above now refuses those
    // requests.
    fSignaturesAtLastTimeStamp.clear();
    fLastTimeStamp = stamp;
  }
  fSignaturesAtLastTimeStamp.push_back(signature);
  return true;
}

}  // namespace kor
