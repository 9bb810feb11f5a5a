// The central-server connection: socket error texts, the frames it writes, the queue-length
// messages and the queue limit, the inbound frames it ignores, and the real thing against a Node
// socket.io 2.5.1 server (lib/websocket/tests/peer/central_peer.js): registration, alarms in queue
// order with quotes and backslashes in their labels and UTC time stamps, heartbeats, relayed
// requests answered through a route table (deflate checked by Python's zlib), a raising handler,
// reconnects after the server is killed, a host change, answers of an ended session, an event whose
// write failed, and destruction while the publishing thread waits for the main thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "lib/orm/KorBase64.h"
#include "lib/websocket/tests/WsScriptedServer.h"
#include "lib/websocket/wskWebSocket.h"
#include "net/qmHTTPRouter.h"
#include "net/uAppServerConnection.h"
#include "net/uEventPublishThread.h"
#include "net/uModbusEngine.h"
#include "net/uWSHttpObjects.h"
#include "net/tests/CentralPeer.h"
#include "net/tests/LogCapture.h"
#include "platform/Clock.h"
#include "platform/MainThreadCall.h"
#include "platform/net/TcpConnection.h"
#include "platform/net/TcpServer.h"
#include "testsupport/TestSupport.h"

extern char** environ;

namespace {

using json = nlohmann::json;
using qmtest::CentralPeer;

// ---- helpers ----------------------------------------------------------------------------------

// A settings object on a file of the test's folder.
std::unique_ptr<TQMConfig> MakeConfig(const std::filesystem::path& aDir, const std::string& aHost, int aPort,
                                      bool aEnabled, int aQueueLimit = 5000) {
  const auto ini = aDir / "quellmark.ini";
  qmtest::WriteFile(ini, "[CentralServer]\r\nHost=" + aHost + "\r\nPort=" + std::to_string(aPort) +
                             "\r\nEnabled=" + (aEnabled ? "1" : "0") + "\r\nQueueLimit=" +
                             std::to_string(aQueueLimit) + "\r\n");
  return std::make_unique<TQMConfig>(nullptr, ini);
}

std::unique_ptr<TAlarmStartEvent> AlarmStart(const std::string& aBattery, const std::string& aCell, int64_t aStamp) {
  auto e = std::make_unique<TAlarmStartEvent>();
  e->BatteryLabel = aBattery;
  e->BatteryNo = 1;
  e->StringLabel = "S\\1";
  e->StringNo = 1;
  e->BlkFr = 1;
  e->BlkTo = 4;
  e->CellLabel = aCell;
  e->ProbeNumber = 5;
  e->AlarmType = "HV";
  e->TimeStamp = aStamp;
  e->HighLimit = 13.8f;
  e->LowLimit = 10.5f;
  e->Value = 14.25f;
  return e;
}

std::unique_ptr<TAlarmEndEvent> AlarmEnd(const std::string& aBattery, const std::string& aCell, int64_t aStamp) {
  auto e = std::make_unique<TAlarmEndEvent>();
  e->BatteryLabel = aBattery;
  e->StringLabel = "S\\1";
  e->CellLabel = aCell;
  e->ProbeNumber = 5;
  e->AlarmType = "HV";
  e->TimeStamp = aStamp;
  e->UserEnded = true;
  return e;
}

// Seconds since 1970 of a wall-clock reading, counted as the program counts local time stamps.
int64_t LocalStamp(int aYear, int aMonth, int aDay, int aHour, int aMinute) {
  tm t{};
  t.tm_year = aYear - 1900;
  t.tm_mon = aMonth - 1;
  t.tm_mday = aDay;
  t.tm_hour = aHour;
  t.tm_min = aMinute;
  return static_cast<int64_t>(timegm(&t));
}

// The event name and argument of a frame the program writes: 42["name", "argument"].
std::pair<std::string, std::string> SplitFrame(const std::string& aFrame) {
  EXPECT_TRUE(aFrame.starts_with("42[")) << aFrame;
  const json parsed = json::parse(aFrame.substr(2));
  return {parsed.at(0).get<std::string>(), parsed.at(1).get<std::string>()};
}

// Puts TZ in force for the process while it lives.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* aZone) : env_("TZ", std::string(aZone)) { tzset(); }
  ~ScopedTimeZone() { tzset(); }

 private:
  qmtest::ScopedEnv env_;
};

// Records the state messages with the time they were posted.
class StateSink final : public plat::IMessageSink {
 public:
  struct Post {
    uint64_t wParam;
    int64_t lParam;
    std::chrono::steady_clock::time_point at;
  };
  bool Post(uint32_t msg, uint64_t wParam, int64_t lParam, std::unique_ptr<plat::MessagePayload>) override {
    if (msg != WM_APP_SERVER_STATE) return true;
    std::lock_guard l(m_);
    posts_.push_back({wParam, lParam, std::chrono::steady_clock::now()});
    return true;
  }
  bool Send(uint32_t msg, uint64_t wParam, int64_t lParam, std::unique_ptr<plat::MessagePayload> p) override {
    return Post(msg, wParam, lParam, std::move(p));
  }
  std::vector<struct Post> Posts() const {
    std::lock_guard l(m_);
    return posts_;
  }
  std::vector<std::pair<uint64_t, int64_t>> Values() const {
    std::vector<std::pair<uint64_t, int64_t>> out;
    for (const auto& p : Posts()) out.emplace_back(p.wParam, p.lParam);
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<struct Post> posts_;
};

// An event that reports when it is freed.
struct TrackedEvent : TInfoEvent {
  TrackedEvent(int aId, std::vector<int>& aFreed) : TInfoEvent(etTestMessage, "{}"), id(aId), freed(aFreed) {}
  ~TrackedEvent() override { freed.push_back(id); }
  int id;
  std::vector<int>& freed;
};

// ---- tables -----------------------------------------------------------------------------------

TEST(SocketErrorText, CodesAndTexts) {
  EXPECT_EQ(SocketErrorText(10060), "(10060) Timed out (host may not exist)");
  EXPECT_EQ(SocketErrorText(10061), "(10061) Connection refused (server not running on host)");
  EXPECT_EQ(SocketErrorText(10062), "(10062) Cannot translate name (ensure host name entered correctly)");
  EXPECT_EQ(SocketErrorText(10065), "(10065) ");
  using Kind = plat::net::SocketError::Kind;
  struct Case {
    Kind kind;
    int sysError, code;
  } cases[] = {
      {Kind::kTimedOut, ETIMEDOUT, 10060}, {Kind::kOther, ETIMEDOUT, 10060},  {Kind::kRefused, ECONNREFUSED, 10061},
      {Kind::kHostNotFound, 0, 10062},     {Kind::kOther, EHOSTUNREACH, EHOSTUNREACH},
  };
  for (const Case& c : cases) EXPECT_EQ(SocketErrorCode(plat::net::SocketError(c.kind, c.sysError, "x")), c.code);
}

TEST(EventFrames, TextsOfEveryEventKind) {
  EXPECT_EQ(TEventPublishThread::FrameOf(TInfoEvent(etTestMessage, "{success:true}")),
            R"(42["evrk-test", "{success:true}"])");
  struct Case {
    TEventType type;
    const char* name;
  } cases[] = {{etSystemChange, "evrk-change"},          {etBatteryChange, "battery-change"},
               {etStringChange, "string-change"},        {etCommandResult, "evrk-command-result"},
               {etHttpResponse, "http-response"},        {static_cast<TEventType>(77), "unknown"}};
  for (const Case& c : cases) {
    // The producer's text goes out unchanged, a backslash included.
    EXPECT_EQ(TEventPublishThread::FrameOf(TInfoEvent(c.type, R"({\"a\":\"x\\y\"})")),
              std::string("42[\"") + c.name + R"(", "{\"a\":\"x\\y\"}"])");
  }
  EXPECT_EQ(TEventPublishThread::EventFrame("register", ""), R"(42["register", ""])");
  struct Bare : TWSEvent {};
  EXPECT_THROW(TEventPublishThread::FrameOf(Bare()), std::exception);
}

// Labels with quotes and backslashes arrive intact: the alarm's JSON is carried as a JSON string.
// 12:00 local in a zone two hours ahead of UTC goes out as 10:00 UTC, on every attempt.
TEST(EventFrames, AlarmJsonTravelsWholeWithItsUtcTime) {
  ScopedTimeZone zone("Etc/GMT-2");
  const int64_t local = LocalStamp(2026, 6, 1, 12, 0);
  auto start = AlarmStart(R"(Bat "A")", R"(C\5 "x")", local);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    start->SendAttemptCount = attempt;
    const auto [name, argument] = SplitFrame(TEventPublishThread::FrameOf(*start));
    EXPECT_EQ(name, "alarm-start");
    const json o = json::parse(argument);
    EXPECT_EQ(o.at("BatteryLabel"), R"(Bat "A")");
    EXPECT_EQ(o.at("StringLabel"), "S\\1");
    EXPECT_EQ(o.at("CellLabel"), R"(C\5 "x")");
    EXPECT_EQ(o.at("TimeStamp"), local - 7200);
    EXPECT_EQ(o.at("SendAttemptCount"), attempt);
    EXPECT_EQ(o.at("ProbeNumber"), 5);
    EXPECT_NEAR(o.at("Value").get<double>(), 14.25, 1e-6);
  }
  const auto [name, argument] = SplitFrame(TEventPublishThread::FrameOf(*AlarmEnd("B\\", "\"", local)));
  EXPECT_EQ(name, "alarm-end");
  const json o = json::parse(argument);
  EXPECT_EQ(o.at("BatteryLabel"), "B\\");
  EXPECT_EQ(o.at("CellLabel"), "\"");
  EXPECT_EQ(o.at("UserEnded"), true);
  EXPECT_EQ(o.at("TimeStamp"), local - 7200);
}

// Queue-length messages (1, n) when the length changed and it or the previous one is above 1; the
// length is the one before the take, and the event in hand is not counted.
TEST(EventPublishThread, QueueLengthMessagesTable) {
  struct Case {
    const char* name;
    std::vector<int> steps;  // > 0: queue that many events; 0: one take
    std::vector<std::pair<uint64_t, int64_t>> posts;
  } cases[] = {
      {"0 to 1 and back", {1, 0, 0}, {}},
      {"1 to 2 with the hand full", {1, 0, 1, 0, 1, 0}, {{1, 2}}},
      {"2 to 1", {2, 0, 0}, {{1, 2}, {1, 1}}},
      {"3, then 2 while the hand is full", {3, 0, 0, 0}, {{1, 3}, {1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<StateSink>();
    TEventPublishThread thread(nullptr, 100, "h", 1);
    thread.SetParentHandle(sink);
    for (int step : c.steps) {
      if (step == 0) thread.TakeNextEvent();
      for (int i = 0; i < step; ++i) thread.QueueEvent(std::make_unique<TInfoEvent>(etTestMessage, "{}"));
    }
    EXPECT_EQ(sink->Values(), c.posts);
  }
}

TEST(EventPublishThread, FullQueueFreesItsOldestEventNotTheOneInHand) {
  std::vector<int> freed;
  {
    TEventPublishThread thread(nullptr, 3, "h", 1);
    for (int id = 1; id <= 4; ++id) thread.QueueEvent(std::make_unique<TrackedEvent>(id, freed));
    EXPECT_EQ(freed, (std::vector<int>{1}));
    thread.TakeNextEvent();  // 2 in hand, 3 and 4 queued
    EXPECT_TRUE(thread.HasEventInHand());
    thread.QueueEvent(std::make_unique<TrackedEvent>(5, freed));
    EXPECT_EQ(thread.QueueCount(), 3);
    thread.QueueEvent(std::make_unique<TrackedEvent>(6, freed));
    EXPECT_EQ(freed, (std::vector<int>{1, 3}));
    EXPECT_EQ(thread.QueueCount(), 3);
  }
  // Destruction frees the queue from the newest to the oldest, then the event in hand.
  EXPECT_EQ(freed, (std::vector<int>{1, 3, 6, 5, 4, 2}));
}

TEST(AppServerConnection, QueueEventFollowsTheSettingNotTheSwitch) {
  qmtest::TempDir dir;
  for (bool setting : {false, true}) {
    std::vector<int> freed;
    {
      auto config = MakeConfig(dir.path(), "", 1, setting);
      TAppServerConnection connection(*config);
      EXPECT_FALSE(connection.Enabled());
      connection.QueueEvent(std::make_unique<TrackedEvent>(1, freed));
      // Kept (in the queue or already in the thread's hand) while the setting is on.
      EXPECT_EQ(freed.size(), setting ? 0u : 1u);
      EXPECT_EQ(connection.GetConnectState(), csDisconnected);
      EXPECT_EQ(connection.GetTimeoutRemaining(), 0);
    }
    EXPECT_EQ(freed, (std::vector<int>{1}));
  }
}

// Inbound texts: only 42["http-request","<object>"] (no blank after the comma) reaches the handler;
// a handler that raises is logged and does not leave the notification.
TEST(AppServerConnection, InboundFramesTable) {
  LogCapture log;
  qmtest::TempDir dir;
  auto config = MakeConfig(dir.path(), "", 1, false);
  TAppServerConnection connection(*config);
  std::vector<int> ids;
  connection.SetOnWSRequest([&](const TWSRequest& r) {
    ids.push_back(r.Id());
    if (r.Url() == "raise") throw std::runtime_error("handler failed");
  });
  struct Case {
    std::string text;
    bool handled;
  } cases[] = {
      {R"(42["http-request","{\"id\":1,\"url\":\"x\"}"])", true},
      {R"(42["http-request", "{\"id\":2,\"url\":\"x\"}"])", false},  // blank after the comma
      {R"(43["http-request","{\"id\":3,\"url\":\"x\"}"])", false},
      {R"(42["http-other","{\"id\":4,\"url\":\"x\"}"])", false},
      {R"(42["http-request","[5]"])", false},
      {"3", false},
      {"40", false},
      {R"(42["http-request","{\"id\":6,\"url\":\"raise\"}"])", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ids.clear();
    EXPECT_NO_THROW(connection.PublishThread().ClientMessage(c.text));
    EXPECT_EQ(ids.size(), c.handled ? 1u : 0u);
  }
  const std::string text = log.Text();
  EXPECT_NE(text.find("Message: 40"), std::string::npos) << text;
  EXPECT_NE(text.find("handler failed"), std::string::npos) << text;
}

// ---- peers ------------------------------------------------------------------------------------

// The main loop of these tests: the thread that builds it is the main thread.
class CentralServerPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    queue = std::make_shared<plat::MessageQueue>([](const plat::Message& m) { plat::DispatchMainThreadCall(m); });
    plat::SetMainWindow(queue);
  }
  void TearDown() override {
    queue->Shutdown();
    plat::SetMainWindow(nullptr);
  }
  template <class Pred>
  bool RunUntil(Pred done, int ms = 60000) {
    const auto end = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::milliseconds(ms));
    while (!done() && std::chrono::steady_clock::now() < end) queue->WaitAndProcess(5);
    return done();
  }
  bool RequirePeer() { return qmtest::CentralPeerInstalled(); }
  std::shared_ptr<plat::MessageQueue> queue;
};

#define QM_REQUIRE_PEER() \
  ASSERT_TRUE(RequirePeer()) << "node and the socket.io peer (npm ci from scripts/install-deps) are needed"

// Decoded answers of the peer's log, by request id.
std::map<int, json> Answers(const CentralPeer& aPeer) {
  std::map<int, json> out;
  for (const json& e : aPeer.Events("http-response")) {
    const json a = json::parse(e["args"][0].get<std::string>());
    out[a["id"].get<int>()] = a;
  }
  return out;
}

TEST_F(CentralServerPeer, RegistersPublishesInOrderAndAnswersRelayedRequests) {
  QM_REQUIRE_PEER();
  QM_REQUIRE_TOOL("/usr/bin/python3");
  ScopedTimeZone zone("Etc/GMT-2");
  LogCapture log;
  qmtest::TempDir dir;
  const json requests = json::array({
      {{"id", 1}, {"url", "api/v1/raise"}, {"method", "GET"}},
      {{"id", 2}, {"url", "api/v1/echo"}, {"method", "POST"}, {"contentType", "application/json"},
       {"data", R"({"a":"q\"b\\c","n":[1,2]})"}},
      {{"id", 3}, {"url", "api/v1/alarms?start=0&limit=25"}, {"method", "GET"}, {"acceptEncoding", "gzip, deflate"}},
      {{"id", 4}, {"url", "api/v1/alarms?start=0&limit=25"}, {"method", "GET"}},
  });
  CentralPeer peer(dir.path(), requests.dump());
  ASSERT_TRUE(peer.Start());
  auto config = MakeConfig(dir.path(), "127.0.0.1", peer.port(), true);

  TQmHttpRouter router;
  const std::string alarms = R"({"success":true,"data":[{"label":"Ä \"1\""}]})";
  router.RegisterRoute("api/v1/raise", [](auto*, auto&, auto&, const auto&) { throw std::runtime_error("broken"); });
  router.RegisterRoute("api/v1/echo", [](auto*, plat::net::HttpRequest& rq, plat::net::HttpResponse& rs, const auto&) {
    rs.SetContentType("application/json");
    rs.SetContentText(rq.Command() + " " + rq.PostData());
  });
  router.RegisterRoute("api/v1/alarms", [&](auto*, auto&, plat::net::HttpResponse& rs, const auto&) {
    rs.SetContentType("application/json");
    rs.SetContentText(alarms);
  });

  auto connection = std::make_shared<TAppServerConnection>(*config);
  auto sink = std::make_shared<StateSink>();
  connection->SetParentHandle(sink);
  connection->SetOnGetSimpleSystemJSON([] { return std::string(R"({\"name\":\"Q\\\\M\",\"alarmed\":false})"); });
  connection->SetOnWSRequest([&router, weak = std::weak_ptr(connection)](const TWSRequest& r) {
    if (auto c = weak.lock()) HandleWSRequest(router, *c, r);
  });
  connection->PublishThread().Client().HeartBeat().Interval = 2;

  // Queued before the connection is switched on: they wait.
  const int64_t noon = LocalStamp(2026, 6, 1, 12, 0);
  connection->QueueEvent(AlarmStart(R"(Bat "A")", "C\\1", noon));
  connection->QueueEvent(AlarmEnd(R"(Bat "A")", "C\\1", noon + 60));
  connection->QueueEvent(AlarmStart("B\\2", R"(say "hi")", noon + 120));
  connection->SetEnabled(true);

  const bool done = RunUntil([&] {
    bool ping = false;
    for (const json& e : peer.Log()) ping = ping || (e["kind"] == "packet" && e["type"] == "ping");
    return ping && Answers(peer).size() == 4 && peer.Events("alarm-start").size() == 2;
  });
  EXPECT_TRUE(done) << qmtest::ReadFile(dir.path() / "peer.log");
  EXPECT_TRUE(connection->Connected());
  connection->SetEnabled(false);
  EXPECT_TRUE(RunUntil([&] { return connection->GetConnectState() == csDisconnected; }));

  // On the server: the polling request, the upgrade before any packet, "register" first, then the
  // alarms in queue order.
  const std::vector<json> all = peer.Log();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0]["kind"], "http");
  EXPECT_TRUE(all[0]["url"].get<std::string>().starts_with("/socket.io/?EIO=2&transport=polling&b64=true&t="));
  size_t upgrade = 0, firstPacket = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i]["kind"] == "upgrade" && !upgrade) upgrade = i;
    if (all[i]["kind"] == "packet" && !firstPacket) firstPacket = i;
  }
  EXPECT_GT(upgrade, 0u);
  EXPECT_LT(upgrade, firstPacket);
  std::vector<json> published;
  for (const json& e : peer.Events())
    if (e["name"] != "http-response") published.push_back(e);
  ASSERT_EQ(published.size(), 4u);
  EXPECT_EQ(published[0]["name"], "register");
  EXPECT_EQ(json::parse(published[0]["args"][0].get<std::string>()), json::parse(R"({"name":"Q\\M","alarmed":false})"));
  const char* names[] = {"alarm-start", "alarm-end", "alarm-start"};
  const char* batteries[] = {R"(Bat "A")", R"(Bat "A")", "B\\2"};
  const char* cells[] = {"C\\1", "C\\1", R"(say "hi")"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(published[i + 1]["name"], names[i]);
    const json o = json::parse(published[i + 1]["args"][0].get<std::string>());
    EXPECT_EQ(o["BatteryLabel"], batteries[i]);
    EXPECT_EQ(o["CellLabel"], cells[i]);
    EXPECT_EQ(o["StringLabel"], "S\\1");
    EXPECT_EQ(o["TimeStamp"], noon - 7200 + 60 * i);  // 10:00 UTC for 12:00 two hours ahead
    EXPECT_EQ(o["SendAttemptCount"], 1);
  }

  // Relayed requests: the raising handler answers 500 and the later ones are answered.
  auto answers = Answers(peer);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[1]["code"], 500);
  EXPECT_EQ(kor::Base64ToBin(answers[1]["content"].get<std::string>()), "broken");
  EXPECT_EQ(answers[2]["code"], 200);
  EXPECT_EQ(kor::Base64ToBin(answers[2]["content"].get<std::string>()),
            std::string("POST ") + R"({"a":"q\"b\\c","n":[1,2]})");
  EXPECT_EQ(answers[3]["contentEncoding"], "deflate");
  const auto inflated = qmtest::Run(
      "/usr/bin/python3 -c 'import sys,base64,zlib; "
      "sys.stdout.buffer.write(zlib.decompress(base64.b64decode(sys.stdin.read(), validate=True)))'",
      answers[3]["content"].get<std::string>());
  EXPECT_EQ(inflated.exitCode, 0);
  EXPECT_EQ(inflated.output, alarms);
  EXPECT_EQ(kor::Base64ToBin(answers[4]["content"].get<std::string>()), alarms);

  // State messages: connecting, connected, then disconnected; the queue went down to 1 as it was
  // taken (whether the first event was taken before the others came depends on the thread's turn).
  std::vector<std::pair<uint64_t, int64_t>> states, lengths;
  for (const auto& v : sink->Values()) (v.first == 0 ? states : lengths).push_back(v);
  ASSERT_FALSE(lengths.empty());
  EXPECT_EQ(lengths.back(), (std::pair<uint64_t, int64_t>{1, 1}));
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[0], (std::pair<uint64_t, int64_t>{0, csConnecting}));
  EXPECT_EQ(states[1], (std::pair<uint64_t, int64_t>{0, csConnected}));
  EXPECT_EQ(states.back(), (std::pair<uint64_t, int64_t>{0, csDisconnected}));
  const std::string text = log.Text();
  EXPECT_NE(text.find("Connecting to server: 127.0.0.1 on port: " + std::to_string(peer.port()) + "..."),
            std::string::npos);
  EXPECT_NE(text.find("Registering with remote server"), std::string::npos);
  EXPECT_NE(text.find("Sending HV alarm start on Battery:Bat \"A\", String:S\\1, Probe:5, Label:C\\1 "
                      "(High=13.800,Low=10.500,Value=14.250) @ "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Disconnection requested from server."), std::string::npos);
  connection->SetOnWSRequest(nullptr);
}

// The server killed: one error line and one (0, 0) from the error path over three failed attempts;
// events queued meanwhile all arrive, in order, once it is back on its port.
TEST_F(CentralServerPeer, ReconnectsAfterTheServerIsKilled) {
  QM_REQUIRE_PEER();
  LogCapture log;
  qmtest::TempDir dir;
  CentralPeer peer(dir.path());
  ASSERT_TRUE(peer.Start());
  auto config = MakeConfig(dir.path(), "127.0.0.1", peer.port(), true);
  TAppServerConnection connection(*config);
  auto sink = std::make_shared<StateSink>();
  connection.SetParentHandle(sink);
  connection.QueueEvent(std::make_unique<TInfoEvent>(etTestMessage, "first"));
  connection.SetEnabled(true);
  ASSERT_TRUE(RunUntil([&] { return peer.Events("evrk-test").size() == 1; }));

  peer.Stop(SIGKILL);
  // The state changes before its post reaches the window: wait for the post itself.
  ASSERT_TRUE(RunUntil([&] {
    const auto posts = sink->Posts();
    return connection.GetConnectState() == csDisconnected && !posts.empty() && posts.back().wParam == 0 &&
           posts.back().lParam == csDisconnected;
  }, 5000));
  const size_t lost = sink->Posts().size();
  for (int i = 1; i <= 3; ++i) connection.QueueEvent(std::make_unique<TInfoEvent>(etTestMessage, std::to_string(i)));
  // Three attempts (5 s apart) fail.
  auto attempts = [&] {
    int n = 0;
    const auto posts = sink->Posts();
    for (size_t i = lost; i < posts.size(); ++i) n += posts[i].wParam == 0 && posts[i].lParam == csConnecting;
    return n;
  };
  ASSERT_TRUE(RunUntil([&] { return attempts() == 3; }));
  ASSERT_TRUE(RunUntil([&] { return connection.GetTimeoutRemaining() < 20; }));
  EXPECT_EQ(log.Count("Error connecting to server: (10061) Connection refused (server not running on host)"), 1)
      << log.Text();
  EXPECT_EQ(log.Count("Error connecting to server: "), 1);
  EXPECT_EQ(log.Count("Lost connection to server (127.0.0.1:" + std::to_string(peer.port()) + ")."), 1);
  const auto posts = sink->Posts();
  int errorPosts = 0;
  bool seenAttempt = false;
  for (size_t i = lost - 1; i < posts.size(); ++i) {
    if (posts[i].wParam != 0) continue;
    if (posts[i].lParam == csConnecting) seenAttempt = true;
    else if (posts[i].lParam == csDisconnected && seenAttempt) ++errorPosts;
  }
  EXPECT_EQ(errorPosts, 1);
  EXPECT_EQ(posts[lost - 1].lParam, csDisconnected);  // the loss itself

  ASSERT_TRUE(peer.Start(peer.port()));
  ASSERT_TRUE(RunUntil([&] { return peer.Events("evrk-test").size() == 4; }));
  const auto events = peer.Events("evrk-test");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(events[i]["args"][0], i == 0 ? "first" : std::to_string(i));
  // After the successful connection the next failure is reported again.
  peer.Stop(SIGKILL);
  ASSERT_TRUE(RunUntil([&] { return log.Count("Error connecting to server: ") == 2; }));
  connection.SetEnabled(false);
}

// The first failed attempt is reported with the socket error's text, or the class of any other
// failure; a server that accepts and never answers times out instead of holding the loop.
TEST_F(CentralServerPeer, FirstFailedAttemptReportsTable) {
  wsktest::ScriptedServer noSession([](const std::string&) { return wsktest::HttpAnswer(R"(8:0{"a":1})"); });
  wsktest::ScriptedServer silent([](const std::string&) { return std::string(); });
  uint16_t closedPort;
  {
    wsktest::ScriptedServer closed([](const std::string&) { return std::string(); });
    closedPort = closed.port();
  }
  struct Case {
    std::string host;
    int port;
    std::string text;
  } cases[] = {
      {"127.0.0.1", closedPort, "(10061) Connection refused (server not running on host)"},
      {"nohost.invalid", 3000, "(10062) Cannot translate name (ensure host name entered correctly)"},
      {"127.0.0.1", silent.port(), "(10060) Timed out (host may not exist)"},
      {"127.0.0.1", noSession.port(), "[runtime_error] (Unexpected)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    qmtest::TempDir dir;
    auto config = MakeConfig(dir.path(), c.host, c.port, true);
    TAppServerConnection connection(*config);
    auto sink = std::make_shared<StateSink>();
    connection.SetParentHandle(sink);
    connection.PublishThread().Client().SetAnswerTimeout(500);
    connection.SetEnabled(true);
    ASSERT_TRUE(RunUntil([&] { return log.Count("Error connecting to server: ") == 1; })) << log.Text();
    EXPECT_EQ(log.Count("Error connecting to server: " + c.text + "\r\n"), 1) << log.Text();
    const auto states = sink->Values();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0], (std::pair<uint64_t, int64_t>{0, csConnecting}));
    EXPECT_EQ(states[1], (std::pair<uint64_t, int64_t>{0, csDisconnected}));
    EXPECT_EQ(connection.GetConnectState(), csDisconnected);
    connection.SetEnabled(false);
  }
}

// The log names the address each series of attempts tries, and its first failure: a new address
// applied to a connection made without one, then a second address (each refused).
TEST_F(CentralServerPeer, EachNewAddressIsLoggedWithItsFirstFailure) {
  uint16_t first, second;
  {
    wsktest::ScriptedServer a([](const std::string&) { return std::string(); });
    wsktest::ScriptedServer b([](const std::string&) { return std::string(); });
    first = a.port();
    second = b.port();
  }
  LogCapture log;
  qmtest::TempDir dir;
  auto config = MakeConfig(dir.path(), "", 3000, false);
  TAppServerConnection connection(*config);
  auto sink = std::make_shared<StateSink>();
  connection.SetParentHandle(sink);
  const std::string refused = "Error connecting to server: (10061) Connection refused (server not running on host)\r\n";
  // As the remote settings apply an address: the settings first, then the switch.
  config->AppServer().SetHost("127.0.0.1");
  config->AppServer().SetPort(first);
  config->AppServer().SetEnabled(true);
  connection.SetEnabled(true);
  ASSERT_TRUE(RunUntil([&] { return log.Count(refused) == 1; })) << log.Text();
  config->AppServer().SetPort(second);
  ASSERT_TRUE(RunUntil([&] { return log.Count(refused) == 2; })) << log.Text();
  connection.SetEnabled(false);
  const std::string text = log.Text();
  EXPECT_EQ(log.Count("Connecting to server: "), 2) << text;
  const size_t at1 = text.find("Connecting to server: 127.0.0.1 on port: " + std::to_string(first) + "...\r\n");
  const size_t at2 = text.find("Connecting to server: 127.0.0.1 on port: " + std::to_string(second) + "...\r\n");
  ASSERT_NE(at1, std::string::npos) << text;
  ASSERT_NE(at2, std::string::npos) << text;
  // Each line comes before its failure.
  EXPECT_LT(at1, text.find(refused));
  EXPECT_LT(at2, text.rfind(refused));
  EXPECT_GT(at2, text.find(refused));
}

// The voluntary context switches of this process's thread named aName (every wait that ends, by
// a time-out or by work, is one); nothing when there is no such thread.
std::optional<long> WakeUpsOfThread(const std::string& aName) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != aName) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  }
  return std::nullopt;
}

// The publishing thread sleeps until it has something to do: with the connection switched off,
// and with a server that refuses every attempt (one attempt every 5 s), it wakes a few times a
// second at most, where a thread that looks for work every 10 ms wakes about a hundred times. An
// event queued still wakes it at once: it takes the event into its hand.
TEST_F(CentralServerPeer, PublishingThreadSleepsUntilThereIsSomethingToDo) {
  LogCapture log;
  qmtest::TempDir dir;
  uint16_t refused;  // a port with nothing listening on it
  {
    wsktest::ScriptedServer closed([](const std::string&) { return std::string(); });
    refused = closed.port();
  }
  struct Case {
    const char* what;
    bool enabled;
  } cases[] = {{"switched off", false}, {"a server that refuses", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = MakeConfig(dir.path(), "127.0.0.1", refused, true);
    TAppServerConnection connection(*config);
    connection.SetEnabled(c.enabled);
    ASSERT_TRUE(RunUntil([&] { return WakeUpsOfThread("qmEventPublish").has_value(); }));
    if (c.enabled) {
      ASSERT_TRUE(RunUntil([&] { return log.Count("Error connecting to server: ") == 1; })) << log.Text();
    }
    const std::optional<long> before = WakeUpsOfThread("qmEventPublish");
    const auto began = std::chrono::steady_clock::now();
    RunUntil([] { return false; }, 2000);
    const auto after = WakeUpsOfThread("qmEventPublish");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_TRUE(before && after);
    EXPECT_LE((*after - *before) / seconds, 3.0) << *after - *before << " wake-ups in " << seconds << " s";
    connection.QueueEvent(std::make_unique<TInfoEvent>(etTestMessage, "{success:true}"));
    EXPECT_TRUE(RunUntil([&] { return connection.QueueCount() == 0; })) << "the event was not taken";
    connection.SetEnabled(false);
  }
}

// A host change while connected disconnects on the next turn and connects again no earlier than
// 5 s after the previous attempt began.
TEST_F(CentralServerPeer, HostChangeReconnectsNoEarlierThanFiveSecondsAfterTheLastAttempt) {
  QM_REQUIRE_PEER();
  LogCapture log;
  qmtest::TempDir dir;
  CentralPeer peer(dir.path());
  ASSERT_TRUE(peer.Start());
  auto config = MakeConfig(dir.path(), "127.0.0.1", peer.port(), true);
  TAppServerConnection connection(*config);
  auto sink = std::make_shared<StateSink>();
  connection.SetParentHandle(sink);
  connection.SetEnabled(true);
  ASSERT_TRUE(RunUntil([&] { return peer.Events("register").size() == 1; }));
  config->AppServer().SetHost("localhost");
  ASSERT_TRUE(RunUntil([&] { return peer.Events("register").size() == 2; })) << log.Text();
  EXPECT_EQ(connection.PublishThread().ConnectionHost(), "localhost");
  EXPECT_EQ(log.Count("Server: detected change in host name, re-connecting."), 1);
  std::vector<std::chrono::steady_clock::time_point> attempts;
  for (const auto& p : sink->Posts())
    if (p.wParam == 0 && p.lParam == csConnecting) attempts.push_back(p.at);
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_GE(attempts[1] - attempts[0], std::chrono::milliseconds(4990));
  connection.SetEnabled(false);
  RunUntil([&] { return connection.GetConnectState() == csDisconnected; });
}

// The answer to a relayed request belongs to the session the request came in: when that session
// ends before the answer leaves, neither the next session with the same server nor another server
// receives it. The next session's own requests are answered.
TEST_F(CentralServerPeer, AnswersOfAnEndedSessionAreDropped) {
  QM_REQUIRE_PEER();
  enum class TEnd { ServerRestarted, OtherServer };
  for (const TEnd end : {TEnd::ServerRestarted, TEnd::OtherServer}) {
    SCOPED_TRACE(end == TEnd::ServerRestarted ? "the server restarted on its port" : "another server");
    LogCapture log;
    qmtest::TempDir dirOld, dirNew;
    const json held = json::array({{{"id", 1}, {"url", "api/v1/echo"}, {"method", "GET"}}});
    const json fresh = json::array({{{"id", 2}, {"url", "api/v1/echo"}, {"method", "GET"}}});
    CentralPeer oldPeer(dirOld.path(), held.dump()), newPeer(dirNew.path(), fresh.dump());
    ASSERT_TRUE(oldPeer.Start());
    auto config = MakeConfig(dirOld.path(), "127.0.0.1", oldPeer.port(), true);
    TQmHttpRouter router;
    router.RegisterRoute("api/v1/echo", [](auto*, auto&, plat::net::HttpResponse& rs, const auto&) {
      rs.SetContentText("echo");
    });
    auto connection = std::make_shared<TAppServerConnection>(*config);
    // Request 1 waits in the test's hand while its session ends; the others are answered at once.
    std::optional<TWSRequest> waiting;
    connection->SetOnWSRequest([&, weak = std::weak_ptr(connection)](const TWSRequest& r) {
      if (r.Id() == 1) return void(waiting = r);
      if (auto c = weak.lock()) HandleWSRequest(router, *c, r);
    });
    connection->SetEnabled(true);
    ASSERT_TRUE(RunUntil([&] { return waiting.has_value(); }));
    // The answer and a marker behind it: once the marker arrives, the answer has been dealt with.
    auto answerLate = [&] {
      HandleWSRequest(router, *connection, *waiting);
      connection->QueueEvent(std::make_unique<TInfoEvent>(etTestMessage, "after"));
    };
    if (end == TEnd::ServerRestarted) {
      const uint16_t port = oldPeer.port();
      oldPeer.Stop(SIGKILL);
      ASSERT_TRUE(RunUntil([&] { return connection->GetConnectState() == csDisconnected; }));
      answerLate();  // queued between the sessions
      ASSERT_TRUE(newPeer.Start(port));
    } else {
      ASSERT_TRUE(newPeer.Start());
      config->AppServer().SetPort(newPeer.port());
      ASSERT_TRUE(RunUntil([&] { return newPeer.Events("register").size() == 1; })) << log.Text();
      answerLate();  // queued while the next session is open
    }
    ASSERT_TRUE(RunUntil([&] { return newPeer.Events("evrk-test").size() == 1 && Answers(newPeer).count(2) == 1; }))
        << qmtest::ReadFile(dirNew.path() / "peer.log");
    EXPECT_EQ(Answers(newPeer).count(1), 0u) << qmtest::ReadFile(dirNew.path() / "peer.log");
    EXPECT_EQ(Answers(oldPeer).count(1), 0u);
    EXPECT_EQ(kor::Base64ToBin(Answers(newPeer)[2]["content"].get<std::string>()), "echo");
    connection->SetEnabled(false);
    RunUntil([&] { return connection->GetConnectState() == csDisconnected; });
    connection->SetOnWSRequest(nullptr);
  }
}

// A write that finds no open WebSocket keeps the event for the next connection and does not count
// as one of the three attempts that drop it. The loop is turned by hand here, on a thread that was
// not started, with the test thread as the main thread.
TEST_F(CentralServerPeer, EventWhoseWriteFailedWaitsForTheNextConnection) {
  QM_REQUIRE_PEER();
  LogCapture log;
  qmtest::TempDir dir;
  CentralPeer peer(dir.path());
  ASSERT_TRUE(peer.Start());
  // The front's own thread has nowhere to go; the hand-turned thread talks to the peer.
  auto config = MakeConfig(dir.path(), "", 1, false);
  TAppServerConnection front(*config);
  front.SetEnabled(true);
  TEventPublishThread thread(&front, 10, "127.0.0.1", peer.port());
  thread.OnGetHost = [] { return std::string("127.0.0.1"); };
  const int port = peer.port();
  thread.OnGetPort = [port] { return port; };
  auto turnUntil = [&](auto done) {
    const auto end = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::seconds(60));
    while (!done() && std::chrono::steady_clock::now() < end) {
      thread.RunTurn();
      queue->ProcessMessages();
    }
    return done();
  };
  ASSERT_TRUE(turnUntil([&] { return peer.Events("register").size() == 1; }));
  // The WebSocket closes; its disconnection waits in the main loop, so the loop still believes it
  // is connected while it tries to send.
  thread.Client().SetActive(false);
  std::vector<int> freed;
  thread.QueueEvent(std::make_unique<TrackedEvent>(7, freed));
  for (int i = 0; i < 6; ++i) thread.RunTurn();
  EXPECT_TRUE(freed.empty());
  EXPECT_TRUE(thread.HasEventInHand());
  EXPECT_EQ(log.Count("failed attempts, removing message from queue."), 0);
  ASSERT_TRUE(turnUntil([&] { return peer.Events("evrk-test").size() == 1; })) << log.Text();
  EXPECT_EQ(peer.Events("register").size(), 2u);
  EXPECT_EQ(freed, (std::vector<int>{7}));
  thread.Client().SetActive(false);
  queue->ProcessMessages();
}

// A central server that relays requests as fast as it can: what waits for the main thread stays
// a few hundred calls at most (the reader stops reading while the main thread is behind), and a
// Modbus coil read, which runs on the main thread too, is answered within seconds meanwhile (a
// starved one waits for the rest of the flood, a minute of the main thread's work).
TEST_F(CentralServerPeer, ARelayFloodLeavesTheMainThreadItsTurn) {
  QM_REQUIRE_PEER();
  qmtest::TempDir dir;
  const json flood = {{"flood", 100000}, {"request", {{"url", "api/v1/x"}, {"method", "GET"}}}};
  CentralPeer peer(dir.path(), flood.dump());
  ASSERT_TRUE(peer.Start());
  auto config = MakeConfig(dir.path(), "127.0.0.1", peer.port(), true);
  TQmHttpRouter router;
  router.RegisterRoute("api/v1/x", [](auto*, auto&, plat::net::HttpResponse& rs, const auto&) {
    rs.SetContentType("application/json");
    rs.SetContentText("{}");
  });

  // A Modbus slave whose coils are read on the main thread.
  std::vector<std::unique_ptr<TModbusSlaveUnit>> units;
  units.push_back(std::make_unique<TModbusVCLSlaveUnit>([](int) { return true; }, nullptr,
                                                        [](int) -> double { return 0; }, nullptr));
  units[0]->SetUnitID(1);
  ModbusSetUnits(1, std::move(units));
  plat::net::TcpServer modbus;
  modbus.SetOnExecute([](plat::net::TcpConnection& c) {
    ServeModbusConnection([&](void* d, size_t n) { c.ReadBytes(d, n); },
                          [&](const void* d, size_t n) { c.Write(d, n); }, &c);
  });
  modbus.Start(0, "127.0.0.1");
  // Reads coils 0 to 2 once the flood is under way; the reply must come within seconds.
  std::atomic<bool> coilsRead{false};
  std::string answer;
  std::thread client;
  auto readCoils = [&] {
    try {
      auto c = plat::net::TcpConnection::Connect("127.0.0.1", modbus.Port());
      c->SetReadTimeout(qmtest::Scaled(std::chrono::seconds(5)));  // the bound of the wait
      const uint8_t frame[] = {0, 7, 0, 0, 0, 6, 1, 1, 0, 0, 0, 3};
      c->Write(frame, sizeof frame);
      answer = c->ReadBytes(10);
    } catch (const std::exception& e) {
      answer = e.what();
    }
    coilsRead = true;
  };

  auto connection = std::make_shared<TAppServerConnection>(*config);
  int handled = 0;
  size_t mostWaiting = 0;
  // Each request takes the main thread half a millisecond (a page of alarms, say): the server
  // sends faster than that.
  connection->SetOnWSRequest([&, weak = std::weak_ptr(connection)](const TWSRequest& r) {
    if (++handled == 1000) client = std::thread(readCoils);
    mostWaiting = std::max(mostWaiting, queue->Pending());
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    if (auto c = weak.lock()) HandleWSRequest(router, *c, r);
  });
  connection->SetEnabled(true);
  EXPECT_TRUE(RunUntil([&] { return coilsRead.load(); })) << handled << " requests handled";
  if (client.joinable()) client.join();
  EXPECT_EQ(answer, std::string("\0\7\0\0\0\4\1\1\1\7", 10)) << "the coil read was not answered while the flood went on";
  EXPECT_LE(mostWaiting, wsk::TwskWSComponent_Base::kPendingLimit + 32) << "calls waiting for the main thread";
  const int before = handled;
  EXPECT_TRUE(RunUntil([&] { return handled >= before + 1000; })) << "the relayed requests stopped";

  connection->SetEnabled(false);
  EXPECT_TRUE(RunUntil([&] { return connection->GetConnectState() == csDisconnected; }));
  connection->SetOnWSRequest(nullptr);
  modbus.Stop();
  FreeModbusSlaves();
}

// Destroying the connection while its thread waits for the main thread (the handshake event, which
// lets the main thread see the WebSocket request's headers before they go out) does not hang: the
// wait is given up before the thread is joined.
TEST_F(CentralServerPeer, DestroyedWhileTheThreadWaitsForTheMainThread) {
  std::atomic<int> upgrades{0};
  wsktest::ScriptedServer server([&](const std::string& request) {
    if (request.find("transport=polling") != std::string::npos)
      return wsktest::HttpAnswer(
          R"(97:0{"sid":"abc","upgrades":["websocket"],"pingInterval":25000,"pingTimeout":60000}2:40)");
    ++upgrades;
    return std::string(wsktest::kGoodAnswer);
  });
  LogCapture log;
  qmtest::TempDir dir;
  auto config = MakeConfig(dir.path(), "127.0.0.1", server.port(), true);
  auto connection = std::make_unique<TAppServerConnection>(*config);
  connection->SetEnabled(true);
  // The main loop is not run: after the session request the thread waits for it.
  qmtest::WaitUntil([&] { return !server.Requests().empty(); });
  ASSERT_EQ(server.Requests().size(), 1u) << log.Text();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(upgrades.load(), 0);
  EXPECT_EQ(connection->GetConnectState(), csConnecting);
  // The attempt began moments ago: its time-out counts down from 20 s.
  EXPECT_LE(connection->GetTimeoutRemaining(), 20);
  EXPECT_GE(connection->GetTimeoutRemaining(), 10);
  auto destroyed = std::async(std::launch::async, [&] { connection.reset(); });
  ASSERT_EQ(destroyed.wait_for(qmtest::Scaled(std::chrono::seconds(60))), std::future_status::ready);
}

}  // namespace
