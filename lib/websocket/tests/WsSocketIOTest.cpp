// The Socket.IO client: the session address and answer, activation with its restored request path,
// the ioAPI0 packets both ways against a scripted server, and the real thing: a Node socket.io
// 2.5.1 server (polling handshake, upgrade "5" first, events both ways, heartbeats). Also once
// each: TLS against Python's websockets, and a CONNECT proxy of a few lines of Python.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/websocket/tests/WsScriptedServer.h"
#include "lib/websocket/tests/WsTestClient.h"
#include "lib/websocket/wskWebSocket.h"
#include "platform/MainThreadCall.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

using namespace wsk;
using wsktest::ScriptedServer;

namespace {

// Publishes ReadSession through a using-declaration, so the answer table below can feed it texts
// directly, with no server and no activation.
struct Probe : TwskWebSocketClient_SocketIO {
  using TwskWSClient_SocketIO::ReadSession;
};

// Whole days since 1970 on the local clock, rounded, in seconds: worked out from the C library.
std::string DayStamp() {
  // timegm reads the local calendar fields as if they were UTC, which gives seconds on the local
  // wall clock. Rounding goes to the nearest day, not down, so the stamp changes at local noon: 2
  // January 1970, 18:00 local time is 151200 s, or 1.75 days, which rounds to 2 and gives
  // "172800".
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  const double localSeconds = static_cast<double>(timegm(&local));
  return std::to_string(static_cast<int64_t>(std::nearbyint(localSeconds / 86400.0)) * 86400);
}

// The session request's address, whose host part is also its Host line: an IPv6 address in
// brackets, bare or not as it was given.
TEST(WsSocketIO, SessionAddressTable) {
  // ioAPI1 rows expect the day stamp although their stamp flag is false, while at ioAPI0 the flag
  // decides between "/socket.io/1" and "/socket.io/1/?t=". The setters alone determine the
  // address; nothing is activated here.
  struct Case {
    std::string host;
    TwsSocketIOAPI api;
    bool tls, stamp;
    std::string url;
  } cases[] = {
      {"h", ioAPI1, false, false, "http://h:3000/socket.io/?EIO=2&transport=polling&b64=true&t=" + DayStamp() + "-0"},
      {"h", ioAPI1, true, false, "https://h:3000/socket.io/?EIO=2&transport=polling&b64=true&t=" + DayStamp() + "-0"},
      {"h", ioAPI0, false, false, "http://h:3000/socket.io/1"},
      {"h", ioAPI0, false, true, "http://h:3000/socket.io/1/?t=" + DayStamp()},
      {"::1", ioAPI0, false, false, "http://[::1]:3000/socket.io/1"},
      {"[::1]", ioAPI0, false, false, "http://[::1]:3000/socket.io/1"},
      {"2001:db8::7", ioAPI1, false, false,
       "http://[2001:db8::7]:3000/socket.io/?EIO=2&transport=polling&b64=true&t=" + DayStamp() + "-0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host);
    TwskWebSocketClient_SocketIO c;
    c.SetHost(k.host);
    c.SetPort(3000);
    c.SetIO_API(k.api);
    c.SetTLS(k.tls);
    c.SetIO_HandShakeTimestamp(k.stamp);
    EXPECT_EQ(c.GetSessionURL(), k.url);
  }
}

// Each row starts from the stored session "old", 7, 8, so an expected "old", 7 or 8 means that the
// answer left that field alone. An ioAPI1 answer is refused when websocket is not offered, and
// then nothing of it is stored, not even the sid "x". An accepted answer replaces just the fields
// it has: {"upgrades":["WebSocket"],"pingTimeout":9} changes 8 to 9 and keeps "old" and 7, and it
// shows that the transport name matches in any letter case.
TEST(WsSocketIO, SessionAnswerTable) {
  struct Case {
    TwsSocketIOAPI api;
    std::string body;
    bool ok;
    std::string sid;
    int heartbeat, close;
  } cases[] = {
      {ioAPI1, R"(97:0{"sid":"abc","upgrades":["websocket"],"pingInterval":25000,"pingTimeout":60000}2:40)", true, "abc",
       25000, 60000},
      {ioAPI1, R"({"sid":"x","upgrades":[],"pingInterval":1,"pingTimeout":2})", false, "old", 7, 8},
      {ioAPI1, R"({"upgrades":["WebSocket"],"pingTimeout":9})", true, "old", 7, 9},
      {ioAPI1, R"(websocket, but no object)", true, "old", 7, 8},
      {ioAPI0, "s0:15:25:websocket,xhr-polling", true, "s0", 15, 25},
      {ioAPI0, "s0:15:25:xhr-polling", false, "old", 7, 8},
      {ioAPI0, "s0:websocket", false, "old", 7, 8},
  };
  for (const Case& k : cases) {
    Probe c;
    // The old session is always loaded in the ioAPI0 form, because one short text sets all three
    // fields there. Switching the API afterwards must not clear them, or the rows that expect old
    // values would fail.
    c.SetIO_API(ioAPI0);
    ASSERT_TRUE(c.ReadSession("old:7:8:websocket"));
    c.SetIO_API(k.api);
    EXPECT_EQ(c.ReadSession(k.body), k.ok) << k.body;
    EXPECT_EQ(c.IO_SessionId(), k.sid) << k.body;
    EXPECT_EQ(c.IO_HeartBeatTimeout(), k.heartbeat) << k.body;
    EXPECT_EQ(c.IO_CloseTimeout(), k.close) << k.body;
  }
}

// The client is left at its default API for the first checks, and that default is ioAPI0. A packet
// text is type:id:endpoint:data, and empty parts keep their colons, as in "5:::" for an event with
// neither id nor endpoint.
TEST(WsSocketIO, PacketTextsAtApi0) {
  TwskWebSocketClient_SocketIO c;
  EXPECT_EQ(c.GetMessageEvent("ev", "", "", ""), R"(5:::{"name":"ev"})");
  EXPECT_EQ(c.GetMessageEvent("ev", R"({"a":1})", "", ""), R"(5:::{"name":"ev","args":[{"a":1}]})");
  // Arguments that are already a JSON list become the args list itself and are not wrapped a
  // second time, so [{"a":1}] and the bare object {"a":1} give the same packet. A plain word is
  // quoted as a JSON string first.
  EXPECT_EQ(c.GetMessageEvent("ev", R"([{"a":1}])", "", ""), R"(5:::{"name":"ev","args":[{"a":1}]})");
  EXPECT_EQ(c.GetMessageEvent("ev", "word", "1", "/e"), R"(5:1:/e:{"name":"ev","args":["word"]})");
  EXPECT_EQ(c.GetMessageDisconnect("/e"), "0:0:/e");
  EXPECT_EQ(c.GetMessageConnect("/e"), "1::/e");
  EXPECT_EQ(c.GetMessageHeartBeat(), "2::");
  EXPECT_EQ(c.GetMessageText("t", "1", "/e"), "3:1:/e:t");
  EXPECT_EQ(c.GetMessageJSON("{}", "", ""), "4:::{}");
  EXPECT_EQ(c.GetMessageACK("4", ""), "6:::4");
  EXPECT_EQ(c.GetMessageACK("4", "[1]"), "6:::4+[1]");
  EXPECT_EQ(c.GetMessageError("r", "a", "/e"), "7::/e:r+a");
  EXPECT_EQ(c.GetMessageNoop(), "8");
  // From here the same client speaks ioAPI1, where the heartbeat is the bare "2" without colons
  // and the ioAPI0 packet senders raise an exception that names the API.
  c.SetIO_API(ioAPI1);
  EXPECT_EQ(c.GetMessageHeartBeat(), "2");
  try {
    c.SendEvent("ev", "");
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Method not supported by Socket.IO API: 1");
  }
  EXPECT_THROW(c.SendNoop(), std::exception);
  // The heartbeat exists in both APIs, so it passes the API check. The client was never activated,
  // so this also shows that sending one without a connection raises nothing.
  EXPECT_NO_THROW(c.SendHeartBeat());
}

// The texts a client writes, decoded from its masked frames.
std::vector<std::string> ClientTexts(const std::string& bytes) {
  // Walks the frames one after another. The opcode is not looked at, so a close frame adds an
  // entry too, holding its raw payload; callers should therefore check entries by position and not
  // expect an exact count.
  std::vector<std::string> out;
  size_t i = 0;
  // Six bytes are the smallest masked frame: two of header and four of mask key. This check also
  // keeps the two extended length bytes read below inside the buffer.
  while (i + 6 <= bytes.size()) {
    // The top bit of the second byte is the mask flag and the low seven bits are the length. The
    // value 126 means that the real length follows in two bytes, high byte first. The 64-bit form
    // is not read, so texts must stay below 65536 bytes.
    size_t len = static_cast<unsigned char>(bytes[i + 1]) & 0x7F;
    size_t at = i + 2;
    if (len == 126) {
      len = (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]);
      at += 2;
    }
    // A frame that has only partly arrived ends the walk without an entry, so a caller can poll
    // this function while bytes are still coming in.
    if (at + 4 + len > bytes.size()) break;
    std::string payload = bytes.substr(at + 4, len);
    // The key sits at bytes[at] to bytes[at + 3] and is repeated over the payload, which starts at
    // at + 4. For a three-byte text the frame has 2 + 4 + 3 = 9 bytes, so the next one begins at i
    // + 9.
    for (size_t k = 0; k < len; ++k) payload[k] = static_cast<char>(payload[k] ^ bytes[at + k % 4]);
    out.push_back(payload);
    i = at + 4 + len;
  }
  return out;
}

// 0x81 is a final text frame, and server frames carry no mask. The length is written as one byte,
// so the text may have at most 125 bytes; 126 and 127 would announce an extended length.
std::string ServerFrame(const std::string& text) { return std::string("\x81") + static_cast<char>(text.size()) + text; }

TEST(WsSocketIO, Api0PacketsAgainstAScriptedServer) {
  ScriptedServer server([](const std::string& request) {
    // The blank after the 1 matters: it matches the session request only. The later upgrade
    // request begins with "GET /socket.io/1/websocket/" and must fall through to the frames.
    if (request.starts_with("GET /socket.io/1 "))
      return wsktest::HttpAnswer("S9:60:60:websocket,flash");
    // The upgrade answer and all the packets are returned as one string, so the client has to
    // treat the bytes behind the answer's blank line as frames and not lose them.
    return std::string(wsktest::kGoodAnswer) + ServerFrame("2::") + ServerFrame("1::/chat") +
           ServerFrame(R"(5:1+:/chat:{"name":"ev","args":[{"a":1},"x"]})") + ServerFrame("3:7:/e:hello:there") +
           ServerFrame("6:::4+[1]") + ServerFrame("7::/e:reason+advice") + ServerFrame("8") + ServerFrame("9:odd") +
           ServerFrame("0::");
  });
  TwskWebSocketClient_SocketIO c;
  // This test runs no main loop, so events must be delivered without the main thread. The handlers
  // may then run on another thread, which is why the list has a mutex and the counter is atomic.
  c.SetNotifyEvents(neNoSync);
  std::mutex m;
  std::vector<std::string> got;
  auto add = [&](std::string s) {
    std::lock_guard l(m);
    got.push_back(std::move(s));
  };
  std::atomic<int> disconnects{0};
  c.OnDisconnect = [&](TwskWSConnection*, int code) {
    // The text is added before the counter rises, because the test waits for the counter. Once it
    // reads 1, the disconnect entry is already in the list.
    add("disconnect " + std::to_string(code));
    ++disconnects;
  };
  c.OnMessageConnect = [&](TwskWSConnection*, const std::string&, const std::string& ep) { add("connect " + ep); };
  c.OnMessageEvent = [&](TwskWSConnection*, const std::string&, const std::string& id, const std::string& ep,
                         const std::string& name, const std::string& args, const std::string&) {
    add("event " + id + " " + ep + " " + name + " " + args);
  };
  c.OnMessageText = [&](TwskWSConnection*, const std::string&, const std::string& id, const std::string& ep,
                        const std::string& text) { add("text " + id + " " + ep + " " + text); };
  c.OnMessageACK = [&](TwskWSConnection*, const std::string&, const std::string& data) { add("ack " + data); };
  c.OnMessageError = [&](TwskWSConnection*, const std::string&, const std::string& ep, const std::string& error) {
    add("error " + ep + " " + error);
  };
  c.OnMessageNoop = [&](TwskWSConnection*, const std::string&) { add("noop"); };
  c.OnMessage = [&](TwskWSConnection*, const std::string& text) { add("message " + text); };
  c.SetHost("127.0.0.1");
  c.SetPort(server.port());
  c.SetActive(true);
  ASSERT_TRUE(qmtest::WaitUntil([&] { return disconnects.load() == 1; }));
  // The leading "2::" leaves no entry, since heartbeats are not passed on as messages. In
  // "3:7:/e:hello:there" only the first three colons separate parts, so the text keeps its own
  // colon. A packet of unknown type such as "9:odd" arrives whole in OnMessage, and "0::" shows up
  // just as the disconnect.
  const std::vector<std::string> expected = {"connect /chat",
                                             R"(event 1+ /chat ev [{"a":1},"x"])",
                                             "text 7 /e hello:there",
                                             "ack 4+[1]",
                                             "error /e reason+advice",
                                             "noop",
                                             "message 9:odd",
                                             "disconnect 0"};  // no close frame was read: ours went out
  {
    std::lock_guard l(m);
    EXPECT_EQ(got, expected);
  }
  const auto requests = server.Requests();
  // One activation makes two requests: the session request, then the upgrade, whose path ends with
  // the id "S9" taken from the first answer.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].starts_with("GET /socket.io/1/websocket/S9 HTTP/1.1\r\n")) << requests[1];
  // The first message is echoed once with the request path as it was before the activation, and
  // the heartbeat without a handler is answered; then the close that "0::" asked for.
  ASSERT_TRUE(qmtest::WaitUntil([&] { return ClientTexts(server.After(1)).size() >= 2; }));
  const auto sent = ClientTexts(server.After(1));
  EXPECT_EQ(sent[0], "2::/");
  EXPECT_EQ(sent[1], "2::");
  EXPECT_EQ(c.IO_SessionId(), "S9");
  // The upgrade was sent with the session path, yet the option reads "/" again afterwards. Without
  // that restoring, a second activation would start from the path of an old session.
  EXPECT_EQ(c.Options().Parameters(), "/");
}

TEST(WsSocketIO, FailedActivationsRaiseAndKeepTheRequestPath) {
  // The answer is a well-formed object but offers no websocket transport, so the failure comes
  // from reading the content, after the HTTP request itself has succeeded.
  ScriptedServer server([](const std::string&) {
    return wsktest::HttpAnswer(R"(8:0{"a":1})");
  });
  uint16_t closedPort;
  {
    // The inner block borrows a port from a server that is destroyed at the closing brace. Nothing
    // listens there afterwards, so the later connect is refused.
    ScriptedServer closed([](const std::string&) { return std::string(); });
    closedPort = closed.port();
  }
  TwskWebSocketClient_SocketIO c;
  c.SetNotifyEvents(neNoSync);
  c.SetIO_API(ioAPI1);
  c.SetHost("127.0.0.1");
  TwskWSOptionsClient o;
  // The path is given without a slash and reads back as "/mine", so the checks below compare
  // against that form.
  o.SetParameters("mine");
  c.SetOptions(o);
  c.SetPort(server.port());
  try {
    c.SetActive(true);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Unable to Get Session Id from socket.io server");
  }
  EXPECT_EQ(c.Options().Parameters(), "/mine");
  // The same client fails a second time, now at an earlier stage, while connecting. The request
  // path has to survive both kinds of failure, and the client must not count as active afterwards.
  c.SetPort(closedPort);
  EXPECT_THROW(c.SetActive(true), plat::net::SocketError);
  EXPECT_EQ(c.Options().Parameters(), "/mine");
  EXPECT_FALSE(c.Active());
}

// The session request fails like any HTTP request: an error status and a server that never
// answers (it times out as the handshake answer does) are raised to the activating caller.
TEST(WsSocketIO, SessionRequestFailuresTable) {
  ScriptedServer notFound([](const std::string&) {
    return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  ScriptedServer silent([](const std::string&) { return std::string(); });
  TwskWebSocketClient_SocketIO c;
  c.SetNotifyEvents(neNoSync);
  c.SetIO_API(ioAPI1);
  c.SetHost("127.0.0.1");
  // A short limit keeps the silent case quick. It must be set before the activation that is meant
  // to time out.
  c.SetAnswerTimeout(300);
  c.SetPort(notFound.port());
  try {
    c.SetActive(true);
    FAIL() << "no exception";
  } catch (const plat::net::HttpStatusError& e) {
    // The exception carries the status as a number and the whole status line as its text, so a
    // caller can branch on 404 without parsing the message.
    EXPECT_EQ(e.Status(), 404);
    EXPECT_STREQ(e.what(), "HTTP/1.1 404 Not Found");
  }
  c.SetPort(silent.port());
  try {
    c.SetActive(true);
    FAIL() << "no exception";
  } catch (const plat::net::SocketError& e) {
    EXPECT_EQ(e.kind(), plat::net::SocketError::Kind::kTimedOut);
    EXPECT_EQ(e.SysError(), ETIMEDOUT);
  }
  EXPECT_FALSE(c.Active());
}

// ---- real peers -----------------------------------------------------------------------------

// The main loop of these tests: the thread that builds it is the main thread.
class WsSocketIOPeer : public ::testing::Test {
 protected:
  // Whatever is posted to this queue runs as a main-thread call when the queue is pumped.
  // Registering the queue makes it the target of events from clients that keep the default notify
  // mode.
  void SetUp() override {
    queue = std::make_shared<plat::MessageQueue>([](const plat::Message& m) { plat::DispatchMainThreadCall(m); });
    plat::SetMainWindow(queue);
  }
  // The registration is dropped before the fixture and its queue go away, so that the next test
  // does not inherit them.
  void TearDown() override { plat::SetMainWindow(nullptr); }
  // Handlers run inside this call, on the test's own thread. Data that only handlers and
  // predicates touch therefore needs no lock. Each wait is kept short so that the predicate is
  // checked again even when no message arrives.
  template <class Pred>
  bool RunUntil(Pred done) {
    return qmtest::PumpUntil(done, [&] { queue->WaitAndProcess(5); });
  }
  std::shared_ptr<plat::MessageQueue> queue;
};

TEST_F(WsSocketIOPeer, NodeSocketIOServer) {
  QM_REQUIRE_TOOL("node");
  const auto peerDir = qmtest::SourceDir() / "lib/websocket/tests/peer";
  ASSERT_TRUE(std::filesystem::exists(peerDir / "node_modules/socket.io/package.json"))
      << "scripts/install-deps installs the peer (npm ci)";
  wsktest::PeerProcess peer("node " + qmtest::ShellQuote((peerDir / "sio_peer.js").string()) + " PORTFILE");
  // The port stays 0 when the peer did not write its port file in time, so this stops the test
  // before it connects to nothing.
  ASSERT_NE(peer.port(), 0);

  TwskWebSocketClient_SocketIO c;
  c.SetIO_API(ioAPI1);
  c.SetHost("127.0.0.1");
  c.SetPort(peer.port());
  c.HeartBeat().Enabled = true;
  c.HeartBeat().Interval = 2;
  std::vector<std::string> messages;  // main thread only
  int connects = 0, disconnects = 0;
  c.OnConnect = [&](TwskWSConnection*) {
    ++connects;
    // The upgrade packet has gone out before this handler runs.
    EXPECT_TRUE(c.WriteData(std::string_view(R"(42["register",{"a":1}])")));
    EXPECT_TRUE(c.WriteData(std::string_view(R"(42["echo","x\"y\\z",2])")));
  };
  c.OnDisconnect = [&](TwskWSConnection*, int) { ++disconnects; };
  c.OnMessage = [&](TwskWSConnection*, const std::string& text) { messages.push_back(text); };
  std::atomic<bool> activated{false};
  // Activation needs its own thread: it waits for events that are delivered on the main thread,
  // and that thread has to pump the queue meanwhile. For the same reason the join comes after the
  // pumping and not before it.
  std::thread activating([&] {
    c.SetActive(true);
    activated = true;
  });
  const bool done = RunUntil([&] {
    // Waiting for "3" as well as the echo keeps the connection open until a full heartbeat round
    // has taken place, which the log checks below rely on.
    return activated && std::find(messages.begin(), messages.end(), "3") != messages.end() &&
           std::find(messages.begin(), messages.end(), R"(42["echo","x\"y\\z",2])") != messages.end();
  });
  activating.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(connects, 1);
  c.SetActive(false);
  // The disconnect event is delivered through the queue too, so it is not seen until the loop is
  // pumped again.
  RunUntil([&] { return disconnects == 1; });
  EXPECT_EQ(disconnects, 1);

  // Received texts reach the user unchanged and in order: the welcome event, then the raw "40" and
  // the echo that the server sends for our echo event, and the answer "3" to a heartbeat.
  auto at = [&](const std::string& text) { return std::find(messages.begin(), messages.end(), text) - messages.begin(); };
  // A text that is missing gets the index messages.size(). The chain welcome < raw < echo < size
  // therefore proves both that all three arrived and that they came in this order.
  const auto welcome = at(R"(42["welcome",{"n":1}])"), raw = at("40"), echo = at(R"(42["echo","x\"y\\z",2])");
  EXPECT_LT(welcome, raw);
  EXPECT_LT(raw, echo);
  EXPECT_LT(echo, static_cast<long>(messages.size()));

  // Output() blocks until the peer program has ended, so it must come after the disconnect. It
  // empties a future and can be called just once, hence the local copy.
  const std::string output = peer.Output();
  std::vector<nlohmann::json> log;
  // Each output line must be one JSON value. The peer's standard error is merged into the same
  // text, so a stray error line makes the parser throw and fails the test.
  for (const std::string& line : [&] {
         std::vector<std::string> lines;
         std::istringstream in(output);
         for (std::string l; std::getline(in, l);) lines.push_back(l);
         return lines;
       }())
    log.push_back(nlohmann::json::parse(line));
  ASSERT_GE(log.size(), 6u) << output;
  EXPECT_EQ(log[0]["kind"], "http");
  const std::string url = log[0]["url"];
  EXPECT_EQ(url, "/socket.io/?EIO=2&transport=polling&b64=true&t=" + DayStamp() + "-0");
  std::string sid;
  // Index 0 can stand for "not seen yet", because entry 0 was checked above to be the HTTP
  // request. Each index keeps the first match only, and the id has to be logged before the upgrade
  // request that repeats it.
  size_t upgrade = 0, firstPacket = 0, ping = 0;
  std::vector<nlohmann::json> events;
  for (size_t i = 0; i < log.size(); ++i) {
    const auto& e = log[i];
    if (e["kind"] == "engine-open") sid = e["sid"];
    if (e["kind"] == "ws-request") {
      EXPECT_EQ(e["url"], "/socket.io/?EIO=2&transport=websocket&sid=" + sid);
    }
    if (e["kind"] == "upgrade" && !upgrade) upgrade = i;
    if (e["kind"] == "packet" && !firstPacket) firstPacket = i;
    if (e["kind"] == "packet" && e["type"] == "ping" && !ping) ping = i;
    if (e["kind"] == "event") events.push_back(e);
  }
  EXPECT_GT(upgrade, 0u) << output;
  EXPECT_LT(upgrade, firstPacket) << output;  // "5" came first
  EXPECT_GT(ping, 0u) << output;               // the 2 s heartbeat "2"
  // Exactly the two events written in OnConnect, in that order. Comparing parsed values shows that
  // the escaped quote and backslash reached the server with their meaning intact.
  ASSERT_EQ(events.size(), 2u) << output;
  EXPECT_EQ(events[0]["name"], "register");
  EXPECT_EQ(events[0]["args"], nlohmann::json::parse(R"([{"a":1}])"));
  EXPECT_EQ(events[1]["name"], "echo");
  EXPECT_EQ(events[1]["args"], nlohmann::json::parse(R"(["x\"y\\z",2])"));
}

// Collects what a client reports, under one mutex, for tests without a main loop. The handlers
// hold a pointer to this object, so it must stay in place while the client can still raise events.
// Errors and exceptions share one list, from which a failed connect prints its first reason.
struct EchoEvents {
  std::atomic<int> connects{0}, disconnects{0};
  std::mutex m;
  std::vector<std::string> messages, failures;
  void Bind(TwskWSClient& c) {
    c.SetNotifyEvents(neNoSync);
    c.OnConnect = [this](TwskWSConnection*) { ++connects; };
    c.OnDisconnect = [this](TwskWSConnection*, int) { ++disconnects; };
    c.OnMessage = [this](TwskWSConnection*, const std::string& t) {
      std::lock_guard l(m);
      messages.push_back(t);
    };
    c.OnError = [this](TwskWSConnection*, const std::string& t) {
      std::lock_guard l(m);
      failures.push_back(t);
    };
    c.OnException = [this](TwskWSConnection*, const std::exception& e) {
      std::lock_guard l(m);
      failures.push_back(e.what());
    };
  }
  // Compares whole messages, so an echo that was cut short or joined with another does not count.
  bool Got(const std::string& text) {
    std::lock_guard l(m);
    return std::find(messages.begin(), messages.end(), text) != messages.end();
  }
};

TEST(WsClientPeers, TlsAgainstPythonWebsockets) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  QM_REQUIRE_TOOL("openssl");
  qmtest::TempDir dir;
  const auto cert = dir / "cert.pem", key = dir / "key.pem";
  // A self-signed certificate is made for each run in the temporary directory. With -nodes the key
  // file has no passphrase, so the peer can load it unattended.
  ASSERT_EQ(qmtest::Run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
                        qmtest::ShellQuote(key.string()) + " -out " + qmtest::ShellQuote(cert.string()) + " 2>/dev/null")
                .exitCode,
            0);
  const std::string script = (qmtest::SourceDir() / "lib/websocket/tests/ws_echo_peer.py").string();
  wsktest::PeerProcess peer("/usr/bin/python3 " + qmtest::ShellQuote(script) + " PORTFILE plain " +
                            qmtest::ShellQuote(cert.string()) + " " + qmtest::ShellQuote(key.string()));
  ASSERT_NE(peer.port(), 0);
  TwskWSClient c;
  EchoEvents ev;
  ev.Bind(c);
  c.SetHost("127.0.0.1");
  c.SetPort(peer.port());
  c.SetTLS(true);
  c.SetActive(true);
  ASSERT_TRUE(qmtest::WaitUntil([&] { return ev.connects.load() == 1; })) << (ev.failures.empty() ? "" : ev.failures[0]);
  EXPECT_TRUE(c.Connection()->TCPConnection() != nullptr);
  EXPECT_TRUE(c.WriteData(std::string_view("over tls")));
  EXPECT_TRUE(qmtest::WaitUntil([&] { return ev.Got("over tls"); }));
  // The client does not deactivate itself here; the disconnect awaited next follows from this
  // text. It also lets the peer finish, which Output() waits for.
  c.WriteData(std::string_view("close:4001"));
  EXPECT_TRUE(qmtest::WaitUntil([&] { return ev.disconnects.load() == 1; }));
  const std::string out = peer.Output();
  EXPECT_NE(out.find("closed code="), std::string::npos) << out;  // a clean close, answered
}

TEST(WsClientPeers, ThroughAConnectProxy) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  const auto dir = qmtest::SourceDir() / "lib/websocket/tests";
  wsktest::PeerProcess echo("/usr/bin/python3 " + qmtest::ShellQuote((dir / "ws_echo_peer.py").string()) +
                            " PORTFILE plain");
  wsktest::PeerProcess proxy("/usr/bin/python3 " + qmtest::ShellQuote((dir / "connect_proxy.py").string()) +
                             " PORTFILE");
  ASSERT_NE(echo.port(), 0);
  ASSERT_NE(proxy.port(), 0);
  TwskWSClient c;
  EchoEvents ev;
  ev.Bind(c);
  // Host and port stay those of the final server; the proxy's own address goes into the proxy
  // options. The client sends the former in its CONNECT line, which the proxy output confirms
  // below.
  c.SetHost("127.0.0.1");
  c.SetPort(echo.port());
  TwskWSProxy_Options p;
  p.Enabled = true;
  p.Host = "127.0.0.1";
  p.Port = proxy.port();
  p.Username = "u";
  p.Password = "p";
  c.SetProxy(p);
  c.SetActive(true);
  ASSERT_TRUE(qmtest::WaitUntil([&] { return ev.connects.load() == 1; })) << (ev.failures.empty() ? "" : ev.failures[0]);
  EXPECT_TRUE(c.WriteData(std::string_view("tunnelled")));
  EXPECT_TRUE(qmtest::WaitUntil([&] { return ev.Got("tunnelled"); }));
  c.WriteData(std::string_view("close:4001"));
  EXPECT_TRUE(qmtest::WaitUntil([&] { return ev.disconnects.load() == 1; }));
  const std::string seen = proxy.Output();
  // This line shows that the traffic really took the proxy. Both peers listen on the same host, so
  // a direct connection would have passed every check up to here.
  EXPECT_NE(seen.find("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1"), std::string::npos) << seen;
  // Basic credentials are the Base64 form of name:password. Here "u:p" is the bytes 75 3A 70,
  // which give "dTpw".
  EXPECT_NE(seen.find("Proxy-Authorization: Basic dTpw"), std::string::npos) << seen;
  const std::string out = echo.Output();
  EXPECT_NE(out.find("closed code="), std::string::npos) << out;  // a clean close, answered
}

}  // namespace

namespace {

// Random edits of session answers and ioAPI0 packets never crash the readers.
TEST(WsSocketIO, FuzzedSessionAnswersAndPackets) {
  // Also opens the packet reader, so texts can be handed to it as if a connection had received
  // them.
  struct Reader : TwskWebSocketClient_SocketIO {
    using TwskWSClient_SocketIO::OnClientMessage;
    using TwskWSClient_SocketIO::ReadSession;
  };
  std::mt19937 rng(qmtest::FuzzSeed(3617));
  const std::string answers[] = {
      R"(97:0{"sid":"abc","upgrades":["websocket"],"pingInterval":25000,"pingTimeout":60000}2:40)",
      "s0:15:25:websocket,xhr-polling"};
  const std::string packets[] = {R"(5:1+:/chat:{"name":"ev","args":[{"a":1},"x",[1,2]]})", "3:7:/e:hello:there",
                                 "1::/chat", "2::", "7::/e:r+a", "6:::4+[1]"};
  // One connection object without a transport serves every round; the packet reader needs a
  // connection to refer to, not a live peer.
  auto connection = std::make_shared<TwskWSConnectionClient>();
  for (int i = 0; i < 2000; ++i) {
    // A new client for each round keeps the session state of one mutated answer from influencing
    // the next.
    Reader c;
    c.SetNotifyEvents(neNoSync);
    int events = 0;
    c.OnMessageEvent = [&](TwskWSConnection*, const std::string&, const std::string&, const std::string&,
                           const std::string&, const std::string&, const std::string&) { ++events; };
    c.SetIO_API(i % 2 ? ioAPI1 : ioAPI0);
    c.ReadSession(qmtest::Mutate(answers[i % 2], rng, "{}[]\":,"));
    // The packets below are in the ioAPI0 form, so the client is set back before reading them.
    // Nothing is asserted: a crash or an exception that escapes is the failure.
    c.SetIO_API(ioAPI0);
    c.OnClientMessage(*connection, qmtest::Mutate(packets[i % 6], rng, "{}[]\":,"));
  }
}

// The activating thread waits for the main thread while the handshake event runs there; when its
// stop token asks it to stop (its owner is being destroyed), the wait ends without the main thread.
TEST_F(WsSocketIOPeer, HandshakeWaitEndsWhenTheActivatingThreadIsStopped) {
  ScriptedServer server([](const std::string&) { return std::string(wsktest::kGoodAnswer); });
  // The notify mode is left at its default on purpose, since only then does the handshake event
  // need the main thread.
  TwskWSClient c;
  c.SetHost("127.0.0.1");
  c.SetPort(server.port());
  std::stop_source stop;
  std::atomic<bool> returned{false};
  std::thread activating([&] {
    // The token is installed on the activating thread itself and before SetActive, so that it
    // covers the wait inside that call.
    plat::ScopedCallStopToken token(stop.get_token());
    c.SetActive(true);
    returned = true;
  });
  // The main loop is not run: the handshake event cannot be delivered.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Still waiting after the pause, which shows that the later return is caused by the stop request
  // and not by an activation that had already finished.
  EXPECT_FALSE(returned.load());
  stop.request_stop();
  // The join is a check in itself: it would hang if the wait ignored the stop request. The flag is
  // set after SetActive, so the call has to return normally and not by an exception.
  activating.join();
  EXPECT_TRUE(returned.load());
}

}  // namespace
