#pragma once
// SQLite3Commons, users, groups and sessions: the access rights of a request (TSQLAccessRights and
// its text form), the user and group record classes with the default rows created with the group
// table, and TAuthSession, one signed-in user with its group's rights and the key that signs its
// URIs.
//
// Signatures: the session key is SHA-256 of the private salt sent at login and the user's password
// hash; a URI is signed with the first 4 bytes of HMAC-SHA-256 under that key over the 8 time-stamp
// digits and the URI before the signature parameter. A time stamp lower than the last accepted one
// is refused; an equal one passes once per signature, so a captured URI cannot be replayed.
//
// Threads: a session is used only under its server's session lock (TSQLRestServer), except for
// its access rights, which the router copies under that lock.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/orm/KorCrypto.h"
#include "lib/orm/SQLite3/SQLite3CommonsRecord.h"

namespace kor {

class TSQLRestServer;

// What a caller may run besides table requests.
enum TSQLAllowRemoteExecute : uint8_t { reSQL, reService, reUrlEncodedSQL, reUrlEncodedDelete };
using TSQLAllowRemoteExecutes = plat::TSet<TSQLAllowRemoteExecute>;

// One bit per model table index (0..255).
using TSQLTableBits = std::array<uint32_t, 8>;

struct TSQLAccessRights {
  TSQLAllowRemoteExecutes AllowRemoteExecute;
  TSQLTableBits GET{};
  TSQLTableBits POST{};
  TSQLTableBits PUT{};
  TSQLTableBits DELETE{};

  // A table index outside 0..255 has no right.
  static bool Allowed(const TSQLTableBits& Bits, int32_t aTableIndex) {
    return aTableIndex >= 0 && aTableIndex < 256 &&
           (Bits[static_cast<size_t>(aTableIndex) >> 5] >> (aTableIndex & 31)) & 1u;
  }
  // Sets or clears the table's bit in POST (C), GET (R), PUT (U) and DELETE (D); nothing above 255.
  void Edit(int32_t aTableIndex, bool C, bool R, bool U, bool D);
  // "%,%,%,%,%": the AllowRemoteExecute byte, then each set as the 1-based numbers of its bits
  // followed by "," and a closing "0" (an empty set gives an empty item).
  RawUTF8 ToString() const;
  // Zeroes the rights, then reads the text form back.
  void FromString(const char* P);
};

// Every table bit set; the local transports pass the first.
TSQLAccessRights MakeFullAccessRights(TSQLAllowRemoteExecutes aAllow);
extern const TSQLAccessRights FULL_ACCESS_RIGHTS_SERVICE;
extern const TSQLAccessRights FULL_ACCESS_RIGHTS_SQL;

class TSQLAuthGroup : public TSQLRecord {
 public:
  RawUTF8 Ident;
  int32_t SessionTimeout = 0;
  RawUTF8 AccessRights;

  TSQLAccessRights SQLAccessRights() const;
  void SetSQLAccessRights(const TSQLAccessRights& Value) { AccessRights = Value.ToString(); }
  // After the whole table was created on a server that handles authentication: the groups Admin,
  // Supervisor, User and Guest and the users Admin, Supervisor and User.
  void InitializeTable(TSQLRestServer* Server, const RawUTF8& FieldName) const override;
};
QM_DECLARE_TYPEINFO(TSQLAuthGroup);

// The text hashed into PasswordHashHexa before the password.
inline constexpr std::string_view AUTH_PASSWORD_SALT = "yarq";
// The password of the default users.
inline constexpr std::string_view AUTH_DEFAULT_PASSWORD = "brindlo";

class TSQLAuthUser : public TSQLRecord {
 public:
  RawUTF8 LogonName;
  RawUTF8 DisplayName;
  RawUTF8 PasswordHashHexa;
  TSQLRecordSlot<TSQLAuthGroup> GroupRights;
  TSQLRawBlob Data;

  // PasswordHashHexa := Sha256Hex("yarq" + Value).
  void SetPasswordPlain(const RawUTF8& Value);
};
QM_DECLARE_TYPEINFO(TSQLAuthUser);

class TAuthSession : public plat::TObject {
 public:
  // Takes aUser. Loads the user's group in place of its ID, numbers the session from the server's
  // counter and makes its keys. Raises ESecurityException "TAuthSession.Create" for a missing
  // server, user or group.
  TAuthSession(TSQLRestServer* aServer, std::unique_ptr<TSQLAuthUser> aUser);
  ~TAuthSession() override;

  // aURL is the whole URI; aURLlength the length before the separator of the signature parameter.
  // True when the time stamp and signature that follow are valid for this session; the time stamp
  // is then remembered.
  bool IsValidURL(std::string_view aURL, size_t aURLlength);

  TSQLAuthUser* User() const { return fUser.get(); }
  TSQLAuthGroup* Group() const { return fGroup.get(); }
  uint32_t IDCardinal() const { return fIDCardinal; }
  const RawUTF8& ID() const { return fID; }
  uint32_t LastAccess() const { return fLastAccess; }
  void SetLastAccess(uint32_t Value) { fLastAccess = Value; }
  const TSQLAccessRights& AccessRights() const { return fAccessRights; }
  uint32_t Timeout() const { return fTimeOut; }
  const RawUTF8& PrivateKey() const { return fPrivateKey; }
  const RawUTF8& PrivateSalt() const { return fPrivateSalt; }
  uint32_t LastTimeStamp() const { return fLastTimeStamp; }

  // The key of a session: SHA-256 of its private salt followed by the user's password hash.
  static TSHA256Digest SessionKey(std::string_view PrivateSalt, std::string_view PasswordHashHexa);
  // The first 4 bytes (big-endian) of HMAC-SHA-256 under Key over the time stamp's 8 hexadecimal
  // digits followed by the URI before the signature parameter.
  static uint32_t Signature(const TSHA256Digest& Key, std::string_view TimeStampHex, std::string_view URL);
  // "?session_signature=" (or "&..." when URL has a '?') and the 24 digits: session, time stamp,
  // signature.
  static RawUTF8 SignURL(std::string_view URL, uint32_t SessionID, uint32_t TimeStamp, const TSHA256Digest& Key);

 protected:
  std::unique_ptr<TSQLAuthUser> fUser;
  std::unique_ptr<TSQLAuthGroup> fGroup;
  uint32_t fLastAccess = 0;
  RawUTF8 fID;
  uint32_t fIDCardinal = 0;
  uint32_t fTimeOut = 0;
  TSQLAccessRights fAccessRights;
  RawUTF8 fPrivateKey;
  RawUTF8 fPrivateSalt;
  // The key that signs the session's URIs.
  TSHA256Digest fPrivateSaltHash{};
  uint32_t fLastTimeStamp = 0;
  // The signatures accepted at fLastTimeStamp: each passes only once.
  std::vector<uint32_t> fSignaturesAtLastTimeStamp;
};
QM_DECLARE_TYPEINFO(TAuthSession);

}  // namespace kor
