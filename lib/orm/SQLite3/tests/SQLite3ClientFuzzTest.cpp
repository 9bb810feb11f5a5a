// Seeded fuzzing of what the client reads from a server: answer frames on the local socket,
// batch result lists, Location lines, login answers, time stamps and refreshed rows.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <thread>

#include "ClientTestSupport.h"
#include "lib/orm/KorDates.h"
#include "platform/Clock.h"
#include "testsupport/Fuzz.h"

namespace clienttest {

namespace {

// Answers every request with the next scripted status, header and body.
class TScriptedClient : public TSQLRestClientURI {
 public:
  explicit TScriptedClient(TSQLModel* aModel) : TSQLRestClientURI(aModel) {}
  ~TScriptedClient() override { Shutdown(); }
  Int64Rec TransportRequest(const RawUTF8&, const RawUTF8&, RawUTF8* Resp, RawUTF8* Head, const RawUTF8&) override {
    Int64Rec r;
    r.Lo = status;
    r.Hi = 3;
    if (Resp) *Resp = body;
    if (Head) *Head = head;
    return r;
  }
  uint32_t status = 200;
  RawUTF8 head, body;
};

// The server time is asked once, by the first request; an unanswered request leaves the offset 0.
TEST(ClientTimeStamp, AskedOnceAndNotShiftedWhenUnanswered) {
  plat::ManualClock clock(1700000000000000LL);
  plat::ScopedClock scoped(clock);
  TSQLModel model(AllTables(), "root");
  Iso8601 now;
  now.From(plat::Now());
  {
    TScriptedClient c(&model);
    c.status = 404;
    EXPECT_FALSE(c.ServerTimeStampSet());
    c.URI("root", "STATE");
    EXPECT_TRUE(c.ServerTimeStampSet());
    EXPECT_EQ(c.ServerTimeStamp(), now.Value);
  }
  {
    TScriptedClient c(&model);
    Iso8601 later;
    later.From(plat::Now() + 1.0 / 24);  // the server is one hour ahead
    c.body = std::to_string(later.Value);
    c.URI("root", "STATE");
    EXPECT_EQ(c.ServerTimeStamp(), later.Value);
    c.body = "0";  // not asked again
    c.URI("root", "STATE");
    EXPECT_EQ(c.ServerTimeStamp(), later.Value);
  }
}

// A batch answered with no result list: the rows it told the cache about are forgotten, and a
// well-formed answer forgets only the rows whose command failed.
TEST(ClientBatchCache, MalformedOrFailedAnswersForgetTheRows) {
  TSQLModel model(AllTables(), "root");
  TScriptedClient c(&model);
  c.Cache()->SetCache(Cls<TClientItem>());
  const auto cached = [&](int32_t id) { return !c.Cache()->Retrieve(c.Model()->GetTableIndex(Cls<TClientItem>()), id).empty(); };
  TClientItem a, b;
  a.SetID(5);
  b.SetID(6);
  ASSERT_TRUE(c.BatchStart(Cls<TClientItem>()));
  EXPECT_EQ(c.BatchUpdate(&a), 0);
  EXPECT_TRUE(cached(5));
  c.body = "no list";
  std::vector<int32_t> results;
  EXPECT_EQ(c.BatchSend(results), 400);
  EXPECT_FALSE(cached(5));
  ASSERT_TRUE(c.BatchStart(Cls<TClientItem>()));
  EXPECT_EQ(c.BatchUpdate(&a), 0);
  EXPECT_EQ(c.BatchUpdate(&b), 1);
  c.body = "[200,0]";
  EXPECT_EQ(c.BatchSend(results), 200);
  EXPECT_TRUE(cached(5));
  EXPECT_FALSE(cached(6));
}

TEST(ClientFuzz, AnswersOfAScriptedServer) {
  TSQLModel model(AllTables(), "root");
  std::mt19937 rng(qmtest::FuzzSeed(38));
  const std::string seeds[] = {"[\"OK\"]", "[12,200,0]", "{\"result\":\"77+abc\"}", "{\"ID\":1,\"Name\":\"a\",\"Qty\":2}",
                               "Location: root/ClientItem/12\r\n", "{\"fieldCount\":2,\"values\":[\"ID\",\"Name\",1,\"x\"]}"};
  for (int round = 0; round < 1500; ++round) {
    TScriptedClient c(&model);
    const std::string text = qmtest::Mutate(seeds[rng() % std::size(seeds)], rng, "[]{}\",:+\r\n0123456789");
    c.body = text;
    c.head = text;
    c.status = rng() % 2 ? 200 : 201;
    ASSERT_TRUE(c.BatchStart(Cls<TClientItem>()));
    TClientItem item;
    for (int i = 0; i < 3; ++i) c.BatchAdd(&item, true);
    std::vector<int32_t> results;
    const int32_t status = c.BatchSend(results);
    EXPECT_TRUE(status == 200 || status == 400 || status == 201) << text;
    if (status == 200) {
      EXPECT_EQ(results.size(), 3u);
    }
    (void)c.EngineAdd(Cls<TClientItem>(), "{}");
    (void)c.SetUser("User", "x");
    c.SetUser("", "");
    TClientItem r;
    bool refreshed = false;
    (void)c.Refresh(1, &r, refreshed);
    (void)c.Retrieve(1, &r);
    (void)c.UpdateFromServer({}, refreshed);
  }
}

// A local socket server that answers each request with a mutated answer frame.
TEST(ClientFuzz, AnswerFramesOnTheLocalSocket) {
  qmtest::TempDir dir;
  TSQLRestServerNamedPipe::SetSocketFolder(dir.str());
  const std::string name = UniqueName("Fuzz");
  const std::string path = TSQLRestServerNamedPipe::SocketPathOf(TSQLRestServerNamedPipe::PipeNameOf(name));
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  constexpr int kRounds = 300;
  std::mt19937 rng(qmtest::FuzzSeed(380));
  std::vector<std::string> frames;
  const auto le = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  const std::string valid = le(200) + le(5) + le(0) + le(4) + "body";
  for (int i = 0; i < kRounds; ++i) frames.push_back(qmtest::Mutate(valid, rng));
  std::thread server([&] {
    for (int i = 0; i < kRounds; ++i) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);  // the request
      (void)::send(c, frames[static_cast<size_t>(i)].data(), frames[static_cast<size_t>(i)].size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });
  TSQLModel model(AllTables(), "root");
  for (int i = 0; i < kRounds; ++i) {
    TSQLRestClientURINamedPipe client(&model, name);
    client.SetTimeOut(200);
    RawUTF8 resp;
    const Int64Rec r = client.TransportRequest("root", "GET", &resp, nullptr, RawUTF8());
    if (r.Lo != 503) {
      EXPECT_LE(resp.size(), frames[static_cast<size_t>(i)].size());
    }
  }
  server.join();
  ::close(listener);
  TSQLRestServerNamedPipe::SetSocketFolder(std::string());
}

}  // namespace

}  // namespace clienttest
