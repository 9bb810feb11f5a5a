// Sessions: default groups and users, login, signatures, replays, expiry on a manual clock, the
// session counter and the Guest group's limits.

#include <gtest/gtest.h>

#include <chrono>

#include "UriTestSupport.h"
#include "lib/orm/KorCrypto.h"
#include "platform/Clock.h"

namespace uritest {

namespace {

// Opens the protected session counter to the tests, so that its upper end can be reached without
// taking two thousand million numbers.
class TCounterServer : public TSQLRestServerDB {
 public:
  using TSQLRestServerDB::TSQLRestServerDB;
  void SetCounter(uint32_t Value) { fSessionCounter = Value; }
};

// The text of {"result":"..."}.
RawUTF8 ResultText(const RawUTF8& Json) {
  // Takes what lies between the first :" and the last quote: for {"result":"abc"} a is 9 and b is
  // 14, so three characters from 11 on. Escapes are not undone, and a text without the pattern
  // gives an empty string.
  const size_t a = Json.find(":\"");
  const size_t b = Json.rfind('"');
  return a == RawUTF8::npos || b <= a + 1 ? RawUTF8() : Json.substr(a + 2, b - a - 2);
}

struct Client {
  uint32_t Session = 0;
  TSHA256Digest Key{};
  // Used by Signed when the caller gives no stamp. It does not advance by itself, so repeating a
  // request for the same URL repeats the signature too.
  uint32_t Stamp = 100;
};

class Sessions : public UriServer {
 protected:
  void SetUp() override {
    // The clock is installed before the server opens, so that nonces and session times come from
    // it from the start. The int64_t cast matters because the product does not fit in 32 bits.
    clock = std::make_unique<plat::ManualClock>(1700000000000000LL, int64_t(50'000'000) * 1'000'000);
    scoped = std::make_unique<plat::ScopedClock>(*clock);
    Open(true);
  }
  void TearDown() override {
    // The base fixture is torn down while the manual clock is still installed; only then is the
    // clock taken away.
    UriServer::TearDown();
    scoped.reset();
  }
  // Logs in; Session 0 when refused.
  Client Login(const RawUTF8& User, const RawUTF8& Password, bool PreviousNonce = false) {
    Client c;
    const Answer n = Call(*server, "root/Auth?UserName=" + User, "GET", "", nullptr);
    if (n.Status != 200) return c;
    RawUTF8 nonce = ResultText(n.Resp);
    if (PreviousNonce) nonce = server->ServerNonce(true);
    const RawUTF8 hash = Sha256Hex("yarq" + Password);
    const RawUTF8 pwd = Sha256Hex("root" + nonce + "cli" + User + hash);
    const Answer a = Call(*server, "root/Auth?UserName=" + User + "&PassWord=" + pwd + "&ClientNonce=cli", "GET", "", nullptr);
    // Set by the second request only. When the nonce request is refused, lastLogin still holds the
    // answer of an earlier login.
    lastLogin = a;
    if (a.Status != 200) return c;
    const RawUTF8 salt = ResultText(a.Resp);
    // The result begins with the session number and a '+', so "12+..." gives session 12. The
    // session key is then derived from the whole result, number included, and the password hash.
    c.Session = static_cast<uint32_t>(std::stoul(salt.substr(0, salt.find('+'))));
    c.Key = TAuthSession::SessionKey(salt, hash);
    return c;
  }
  // Passes no access rights, so whatever the request may do follows from the session in the
  // signature. A Stamp of 0 means the client's own stamp.
  Answer Signed(const Client& c, const RawUTF8& Url, const RawUTF8& Method = "GET", const RawUTF8& Body = RawUTF8(),
                uint32_t Stamp = 0) {
    return Call(*server, TAuthSession::SignURL(Url, c.Session, Stamp ? Stamp : c.Stamp, c.Key), Method, Body, nullptr);
  }

  std::unique_ptr<plat::ManualClock> clock;
  // Refers to the object held by clock and is declared after it, so it is destroyed first.
  std::unique_ptr<plat::ScopedClock> scoped;
  Answer lastLogin;
};

}  // namespace

TEST_F(Sessions, DefaultGroupsAndUsers) {
  EXPECT_TRUE(server->HandleAuthentication());
  EXPECT_EQ(model->Tables().size(), 4u);  // the user and group tables were added
  auto groups = server->MultiFieldValues(Cls<TSQLAuthGroup>(), "Ident,SessionTimeout,AccessRights");
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->RowCount(), 4);
  // Tables: UriItem 1, UriMem 2, AuthUser 3, AuthGroup 4 (1-based in the text form).
  const struct {
    const char* Ident;
    const char* Timeout;
    const char* RightsStart;
  } rows[] = {{"Admin", "10", "11,1,2,3,4,"}, {"Supervisor", "60", "10,1,2,3,4,"},
              {"User", "60", "10,1,2,5,6,"}, {"Guest", "60", "0,1,2,5,6,"}};
  // In the rights text the first number holds the flags, then come the readable tables. User and
  // Guest go from 2 straight to 5, which leaves out tables 3 and 4, the users and the groups.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(groups->GetU(i + 1, 0), rows[i].Ident);
    EXPECT_EQ(groups->GetU(i + 1, 1), rows[i].Timeout);
    EXPECT_TRUE(groups->GetU(i + 1, 2).starts_with(rows[i].RightsStart)) << groups->GetU(i + 1, 2).substr(0, 40);
  }
  // The Guest group gets no default user; the Guest test further down has to add one.
  EXPECT_EQ(server->OneFieldValues(Cls<TSQLAuthUser>(), "LogonName", "", ","), "Admin,Supervisor,User");
  EXPECT_EQ(server->OneFieldValue(Cls<TSQLAuthUser>(), "PasswordHashHexa", 1), Sha256Hex("yarqbrindlo"));
  // A server without the flag and without the tables does not authenticate.
  TSQLModel plain({Cls<TUriItem>()}, "root");
  TSQLRestServerDB open(&plain, (dir / "plain.db3").string());
  EXPECT_FALSE(open.HandleAuthentication());
}

TEST_F(Sessions, LoginSignaturesAndReplays) {
  AddItem("a", 1);
  // Full rights handed in by the caller do not replace a session once the server authenticates.
  EXPECT_EQ(Call(*server, "root/UriItem/1", "GET", "", &FULL_ACCESS_RIGHTS_SQL).Status, 403);  // no session
  EXPECT_EQ(Login("Admin", "wrong").Session, 0u);
  EXPECT_EQ(lastLogin.Status, 404);
  EXPECT_TRUE(JqTrue(lastLogin.Resp, ".ErrorCode == 404")) << lastLogin.Resp;
  EXPECT_EQ(Login("Nobody", "brindlo").Session, 0u);
  Client c = Login("Admin", "brindlo");
  ASSERT_GT(c.Session, 1u);
  EXPECT_EQ(server->SessionCount(), 1);

  EXPECT_EQ(Signed(c, "root/UriItem/1").Status, 200);
  // The same URI at the same time stamp again is a replay; another URI at that stamp passes.
  EXPECT_EQ(Signed(c, "root/UriItem/1").Status, 403);
  EXPECT_EQ(Signed(c, "root/UriItem").Status, 200);
  EXPECT_EQ(Signed(c, "root/UriItem?SORT=Name").Status, 200);  // '&' form of the parameter
  EXPECT_EQ(Signed(c, "root/UriItem/1", "GET", "", 99).Status, 403);  // lower stamp
  EXPECT_EQ(Signed(c, "root/UriItem/1", "GET", "", 101).Status, 200);
  // A changed URI under a valid signature, a foreign key, a non-hexadecimal session: refused.
  RawUTF8 tampered = TAuthSession::SignURL("root/UriItem/1", c.Session, 200, c.Key);
  // The replacement has the same length, so the signature keeps its place and only the signed text
  // differs.
  tampered.replace(tampered.find("/1"), 2, "/2");
  EXPECT_EQ(Call(*server, tampered, "GET", "", nullptr).Status, 403);
  Client other = c;
  other.Key[0] ^= 1;
  EXPECT_EQ(Signed(other, "root/UriItem/1", "GET", "", 300).Status, 403);
  RawUTF8 badHex = TAuthSession::SignURL("root/UriItem/1", c.Session, 301, c.Key);
  badHex[badHex.size() - 24] = 'x';
  EXPECT_EQ(Call(*server, badHex, "GET", "", nullptr).Status, 403);

  // Logout needs a signed request of the session itself.
  const RawUTF8 logout = FormatUTF8("root/Auth?UserName=Admin&Session=%", {c.Session});
  // Unsigned, the logout is refused with 404 and the session lives on. The signed one ends it,
  // after which even a higher stamp under the same key gives 403.
  EXPECT_EQ(Call(*server, logout, "GET", "", nullptr).Status, 404);
  EXPECT_EQ(server->SessionCount(), 1);
  EXPECT_EQ(Signed(c, logout, "GET", "", 400).Status, 200);
  EXPECT_EQ(server->SessionCount(), 0);
  EXPECT_EQ(Signed(c, "root/UriItem/1", "GET", "", 401).Status, 403);
}

TEST_F(Sessions, NonceOfThePreviousPeriodOnly) {
  // The nonce of the previous five-minute period is still accepted...
  EXPECT_GT(Login("User", "brindlo", true).Session, 0u);
  // ...but one taken two periods ago is stale.
  const Answer n = Call(*server, "root/Auth?UserName=User", "GET", "", nullptr);
  const RawUTF8 nonce = ResultText(n.Resp);
  // Ten minutes are two whole periods, so the nonce is neither the current nor the previous one,
  // wherever in its period it was taken. The proof is built by hand because Login would fetch a
  // fresh nonce.
  clock->Advance(std::chrono::minutes(10));
  const RawUTF8 pwd = Sha256Hex("root" + nonce + "cli" + "User" + Sha256Hex("yarqbrindlo"));
  const Answer a = Call(*server, "root/Auth?UserName=User&PassWord=" + pwd + "&ClientNonce=cli", "GET", "", nullptr);
  EXPECT_EQ(a.Status, 404);
  EXPECT_TRUE(JqTrue(a.Resp, ".ErrorText == \"Not Found\"")) << a.Resp;
}

TEST_F(Sessions, ExpiryAndTickWrap) {
  AddItem("a", 1);
  Client admin = Login("Admin", "brindlo");
  Client user = Login("User", "brindlo");
  ASSERT_GT(admin.Session, 0u);
  ASSERT_GT(user.Session, 0u);
  clock->Advance(std::chrono::minutes(9));
  EXPECT_EQ(Signed(admin, "root/UriItem/1", "GET", "", 1000).Status, 200);
  // Admin's last request was 11 minutes ago, over its limit of 10. User has been idle for 20
  // minutes since login, well within its 60.
  clock->Advance(std::chrono::minutes(11));  // Admin: 10 minutes without requests
  EXPECT_EQ(Signed(user, "root/UriItem/1", "GET", "", 1000).Status, 200);
  EXPECT_EQ(Signed(admin, "root/UriItem/1", "GET", "", 1001).Status, 403);
  EXPECT_EQ(server->SessionCount(), 1);

  // The 32-bit tick count wraps: a session keeps living across it.
  const uint32_t now = plat::GetTickCount();
  // Lands the tick count on 59999, one minute past the wrap. The sum is made in 64 bits so that it
  // cannot wrap before it reaches the clock.
  clock->Advance(std::chrono::milliseconds(uint64_t(0xFFFFFFFFu - now) + 60000));
  EXPECT_LT(plat::GetTickCount(), now);
  EXPECT_EQ(Signed(user, "root/UriItem/1", "GET", "", 1002).Status, 200);
  // 59 minutes stay under the limit, and the request restarts the idle time. The next 61 minutes
  // count from that request and end the session.
  clock->Advance(std::chrono::minutes(59));
  EXPECT_EQ(Signed(user, "root/UriItem/1", "GET", "", 1003).Status, 200);
  clock->Advance(std::chrono::minutes(61));
  EXPECT_EQ(Signed(user, "root/UriItem/1", "GET", "", 1004).Status, 403);
  EXPECT_EQ(server->SessionCount(), 0);
}

TEST_F(Sessions, GuestReadsNeitherUsersNorPragmas) {
  AddItem("a", 1);
  TSQLAuthUser guest;
  guest.LogonName = "guest";
  guest.SetPasswordPlain("pw");
  // Guest is the fourth of the default groups, so its ID is 4.
  guest.GroupRights.SetID(4);
  ASSERT_GT(server->Add(&guest, true), 0);
  Client g = Login("guest", "pw");
  ASSERT_GT(g.Session, 0u);
  const struct {
    const char* Url;
    const char* Method;
    const char* Body;
    int32_t Status;
  } cases[] = {{"root", "GET", "SELECT * FROM UriItem", 200},
               {"root", "GET", "SELECT * FROM AuthUser", 403},
               {"root", "GET", "SELECT Name FROM UriItem UNION SELECT PasswordHashHexa FROM AuthUser", 403},
               {"root", "GET", "PRAGMA table_info(AuthUser)", 403},
               {"root/AuthUser/1", "GET", "", 403},
               {"root/UriItem?WHERE=Name%20IN%20(SELECT%20LogonName%20FROM%20AuthUser)", "GET", "", 403},
               {"root/UriItem", "POST", "{\"Name\":\"g\"}", 403},
               {"root/UriItem/1", "GET", "", 200}};
  // Every request gets a stamp of its own, 501 to 508, so no 403 can be the answer to a replay.
  uint32_t stamp = 500;
  for (const auto& c : cases)
    EXPECT_EQ(Signed(g, c.Url, c.Method, c.Body, ++stamp).Status, c.Status) << c.Method << " " << c.Url << " " << c.Body;
}

TEST(SessionCounter, SkipsZeroAndWraps) {
  qmtest::TempDir dir;
  TSQLModel model({Cls<TUriItem>()}, "root");
  TCounterServer s(&model, (dir / "c.db3").string());
  std::vector<uint32_t> numbers;
  for (int i = 0; i < 200; ++i) numbers.push_back(s.NextSessionNumber());
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 0u), 0);
  // 1 is the number of "no authentication": a session never gets it (group rights and per-session
  // services would not see the session).
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 1u), 0);
  // The number is the counter XOR 77. Index 74 is counter 75, which gives 6; index 75 is already
  // counter 78, which gives 3. Counters 76 and 77 would give 1 and 0, the two numbers no session
  // may have.
  EXPECT_EQ(numbers[74], 75u ^ 77u);
  EXPECT_EQ(numbers[75], 78u ^ 77u);  // 76 and 77 are never taken
  s.SetCounter(0x7FFFFFFE);
  EXPECT_EQ(s.NextSessionNumber(), 0x7FFFFFFFu ^ 77u);
  // After 0x7FFFFFFF the counter starts again at 10, not at 0 or 1, so this number is 71.
  EXPECT_EQ(s.NextSessionNumber(), 10u ^ 77u);
}

}  // namespace uritest
