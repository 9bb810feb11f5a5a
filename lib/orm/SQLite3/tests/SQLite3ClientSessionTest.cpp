// Sessions of the URI client against our server: the default users, a wrong password, a captured
// signed request sent again, and expiry followed by a new login through OnAuthentificationFailed.

#include <gtest/gtest.h>

#include <chrono>

#include "ClientTestSupport.h"
#include "platform/Clock.h"

namespace clienttest {

namespace {

// Keeps the last URL it sent, signature included.
class TCapturingClient : public TSQLRestClientURIInProcess {
 public:
  using TSQLRestClientURIInProcess::TSQLRestClientURIInProcess;
  Int64Rec TransportRequest(const RawUTF8& url, const RawUTF8& method, RawUTF8* Resp, RawUTF8* Head,
                            const RawUTF8& SendData) override {
    lastUrl = url;
    return TSQLRestClientURIInProcess::TransportRequest(url, method, Resp, Head, SendData);
  }
  RawUTF8 lastUrl;
};

class ClientSessions : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    clock = std::make_unique<plat::ManualClock>(1700000000000000LL, int64_t(90'000) * 1'000'000'000);
    scoped = std::make_unique<plat::ScopedClock>(*clock);
    fx = std::make_unique<ServerFixture>(true);
  }
  void TearDown() override {
    fx.reset();
    scoped.reset();
  }
  std::unique_ptr<plat::ManualClock> clock;
  std::unique_ptr<plat::ScopedClock> scoped;
  std::unique_ptr<ServerFixture> fx;
};

TEST_P(ClientSessions, DefaultUsersSignIn) {
  auto client = fx->Connect(GetParam());
  ASSERT_TRUE(client);
  TClientItem item;
  item.Name = "x";
  EXPECT_EQ(client->Add(&item, true), 0);  // no session: 403
  for (const char* user : {"Admin", "Supervisor", "User"}) {
    ASSERT_TRUE(client->SetUser(user, "brindlo")) << user;
    EXPECT_GT(client->SessionID(), 1u);
    EXPECT_EQ(client->SessionUser()->LogonName, user);
    EXPECT_GT(client->Add(&item, true), 0) << user;
    TClientItem r;
    EXPECT_TRUE(client->Retrieve(item.ID(), &r)) << user;
  }
  const int32_t sessions = fx->server->SessionCount();
  // A wrong password leaves no session, here or on the server.
  EXPECT_FALSE(client->SetUser("Admin", "wrong"));
  EXPECT_EQ(client->SessionID(), 0u);
  EXPECT_EQ(fx->server->SessionCount(), sessions);
  EXPECT_EQ(client->Add(&item, true), 0);
  EXPECT_FALSE(client->SetUser("Guest", "brindlo"));  // no such user
  // A session ends with its client.
  ASSERT_TRUE(client->SetUser("User", "brindlo"));
  EXPECT_EQ(fx->server->SessionCount(), sessions + 1);
  client.reset();
  EXPECT_EQ(fx->server->SessionCount(), sessions);
}

TEST_P(ClientSessions, ExpiryThenNewLoginThroughOnAuthentificationFailed) {
  auto client = fx->Connect(GetParam());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->SetUser("Admin", "brindlo"));
  const uint32_t first = client->SessionID();
  TClientItem item;
  ASSERT_GT(client->Add(&item, true), 0);
  clock->Advance(std::chrono::minutes(11));  // Admin sessions expire after 10 minutes
  int events = 0;
  client->OnAuthentificationFailed = [&](int32_t Retry, std::u16string& User, std::u16string& Password) {
    ++events;
    EXPECT_EQ(Retry, 1);
    User = u"Admin";
    Password = u"brindlo";
    return true;
  };
  TClientItem r;
  EXPECT_TRUE(client->Retrieve(item.ID(), &r));
  EXPECT_EQ(events, 1);
  EXPECT_NE(client->SessionID(), first);
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientSessions, ::testing::Values(Transport::Socket, Transport::InProcess),
                         [](const ::testing::TestParamInfo<Transport>& i) { return TransportName(i.param); });

TEST(ClientSession, ACapturedSignedRequestIsRefusedWhenSentAgain) {
  ServerFixture fx(true);
  TCapturingClient client(fx.NewClientModel(), fx.server.get());
  ASSERT_TRUE(client.SetUser("User", "brindlo"));
  TClientItem item;
  item.Name = "once";
  ASSERT_GT(client.Add(&item, true), 0);
  TClientItem r;
  ASSERT_TRUE(client.Retrieve(item.ID(), &r));
  const RawUTF8 captured = client.lastUrl;
  ASSERT_NE(captured.find("session_signature="), RawUTF8::npos);
  RawUTF8 resp, head;
  EXPECT_EQ(fx.server->URI(captured, "GET", "", resp, head, &FULL_ACCESS_RIGHTS_SERVICE).Lo, 403u);
  // Two identical requests of the client itself are both accepted: each has its own time stamp.
  EXPECT_TRUE(client.Retrieve(item.ID(), &r));
  EXPECT_TRUE(client.Retrieve(item.ID(), &r));
}

}  // namespace

}  // namespace clienttest
