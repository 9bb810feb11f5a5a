// The WebSocket client: the handshake request it writes, the checks on the server's answer, the
// key, writes before and after the handshake, failures, the session request with its
// authentication, the time-outs, the traffic log and the throttle, and the served-text registry.
// Events are delivered where they happen (neNoSync) unless a test runs a main loop.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <chrono>
#include <thread>

#include "lib/websocket/tests/WsScriptedServer.h"
#include "lib/websocket/wskWebSocket_Client.h"
#include "lib/websocket/wskWebSocket_Protocol_Base_Server.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

using namespace wsk;
using wsktest::ScriptedServer;

namespace {

// Splits at CR LF and keeps a last line that has no ending. A line ending at the very end adds no
// empty entry, so a request closed by a blank line gives exactly one: "A\r\n\r\n" becomes "A" and
// "".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t e = text.find("\r\n", i);
    if (e == std::string::npos) e = text.size();
    out.push_back(text.substr(i, e - i));
    i = e + 2;
  }
  return out;
}

std::string Base64Decode(const std::string& b64) {
  std::string out(b64.size(), '\0');
  // EVP_DecodeBlock returns whole groups of three bytes and counts padding as zero bytes, or gives
  // -1 on bad input. A key of 24 characters ending in == therefore gives 18, and the two padding
  // signs are taken off below to leave 16.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  size_t pad = 0;
  for (auto it = b64.rbegin(); it != b64.rend() && *it == '='; ++it) ++pad;
  out.resize(out.size() - pad);
  return out;
}

// A client connection over one end of a socket pair; the test reads and writes the other end.
struct PairClient {
  std::shared_ptr<TwskWSConnectionClient> c = std::make_shared<TwskWSConnectionClient>();
  int peer = -1;
  // Sets up by hand what the handshake needs: masking, the protocol version, the client side of
  // the extensions, and a host and port. Tests may still change these, as the request is only
  // written by Request or DoInitialize.
  PairClient() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer = fds[1];
    c->SetMasked(true);
    c->SetTransport(trpRFC6455);
    c->Extensions().SetMode(appClient);
    c->FHost = "h";
    c->FPort = 3000;
    // One end of the pair goes to the connection; the destructor closes only the other, the test's
    // own.
    transport = std::make_shared<TwskClientTransport>(plat::net::TcpConnection::Adopt(fds[0]));
  }
  ~PairClient() { close(peer); }
  // Starts the handshake and returns the request up to its blank line. The socket buffer holds the
  // request, so one thread can write it and then read it. If the connection ends early, the part
  // received so far is returned.
  std::string Request() {
    c->DoInitialize(transport);
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(peer, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // The odd cast discards the result of write without a compiler warning.
  void Answer(const std::string& text) { (void)!write(peer, text.data(), text.size()); }
  std::shared_ptr<TwskClientTransport> transport;
};

// ---- the request ----------------------------------------------------------------------------

TEST(WsClientRequest, LinesInOrder) {
  PairClient p;
  // The parameters come without a slash here, and the request line shows it added.
  p.c->FOptions.SetParameters("chat?room=1");
  p.c->SetProtocol("chat,superchat");
  p.c->FAuthentication.Enabled = true;
  p.c->FAuthentication.Basic.Enabled = true;
  p.c->FAuthentication.User = "user";
  p.c->FAuthentication.Password = "pa:ss";
  const auto lines = Lines(p.Request());
  // Nine lines of text and the blank one that ends the header. An exact count also catches a line
  // that should not be there.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "GET /chat?room=1 HTTP/1.1");
  EXPECT_EQ(lines[1], "Host: h:3000");
  EXPECT_EQ(lines[2], "Upgrade: websocket");
  EXPECT_EQ(lines[3], "Connection: Upgrade");
  // The key differs for each connection, so the expected line is built from the one the connection
  // kept.
  EXPECT_EQ(lines[4], "Sec-WebSocket-Key: " + p.c->FKey);
  EXPECT_EQ(lines[5], "Origin: h");
  EXPECT_EQ(lines[6], "Sec-WebSocket-Protocol: chat,superchat");
  EXPECT_EQ(lines[7], "Authorization: Basic dXNlcjpwYTpzcw==");  // user:pa:ss
  EXPECT_EQ(lines[8], "Sec-WebSocket-Version: 13");
  EXPECT_EQ(lines[9], "");
}

// An IPv6 address, bare as the host check lets it through or in brackets, goes into the Host line
// in brackets, so that its own colons are not read as the port's.
TEST(WsClientRequest, HostOriginAndPathTable) {
  // The rows pin down three rules: ports 80 and 443 are left out of the Host line, an empty origin
  // falls back to the host, and that fallback keeps the host as it was given, so ::1 gets brackets
  // in Host but not in Origin.
  struct Case {
    std::string host;
    int port;
    std::string parameters, origin, requestLine, hostLine, originLine;
  } cases[] = {
      {"h", 80, "", "", "GET / HTTP/1.1", "Host: h", "Origin: h"},
      {"h", 443, "/x", "", "GET /x HTTP/1.1", "Host: h", "Origin: h"},
      {"h", 3000, "a/b?c=d", "http://example.org", "GET /a/b?c=d HTTP/1.1", "Host: h:3000", "Origin: http://example.org"},
      {"10.0.0.1", 3000, "", "", "GET / HTTP/1.1", "Host: 10.0.0.1:3000", "Origin: 10.0.0.1"},
      {"::1", 45565, "", "", "GET / HTTP/1.1", "Host: [::1]:45565", "Origin: ::1"},
      {"::1", 80, "", "", "GET / HTTP/1.1", "Host: [::1]", "Origin: ::1"},
      {"[::1]", 45565, "", "", "GET / HTTP/1.1", "Host: [::1]:45565", "Origin: [::1]"},
      {"fe80::2:3", 443, "", "", "GET / HTTP/1.1", "Host: [fe80::2:3]", "Origin: fe80::2:3"},
      {"::ffff:10.0.0.1", 3000, "", "", "GET / HTTP/1.1", "Host: [::ffff:10.0.0.1]:3000", "Origin: ::ffff:10.0.0.1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host + " " + std::to_string(k.port));
    PairClient p;
    p.c->FHost = k.host;
    p.c->FPort = k.port;
    p.c->FOptions.SetParameters(k.parameters);
    p.c->FOptions.Origin = k.origin;
    const auto lines = Lines(p.Request());
    // The indexes below rely on the fixed order of the lines, with Origin sixth; stopping here
    // avoids reading past the end.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], k.requestLine);
    EXPECT_EQ(lines[1], k.hostLine);
    EXPECT_EQ(lines[5], k.originLine);
  }
}

TEST(WsClientRequest, ParametersGetTheirSlashOnce) {
  TwskWSOptionsClient o;
  EXPECT_EQ(o.Parameters(), "/");
  o.SetParameters("socket.io/");
  EXPECT_EQ(o.Parameters(), "/socket.io/");
  // Reading a second time shows that the getter does not put another slash in front.
  EXPECT_EQ(o.Parameters(), "/socket.io/");
}

TEST(WsClientRequest, KeysAreSixteenRandomBytesNone255) {
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) {
    const std::string key = TwskWSConnectionClient::NewKey();
    // Sixteen bytes in Base64 make 24 characters, two of them padding.
    ASSERT_EQ(key.size(), 24u);
    const std::string raw = Base64Decode(key);
    ASSERT_EQ(raw.size(), 16u) << key;
    // The 300 keys hold 4800 bytes together, so a generator that could yield 255 would almost
    // surely show it.
    for (char b : raw) ASSERT_NE(static_cast<unsigned char>(b), 255u);
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 300u);
}

TEST(WsClientRequest, LineBreakInAValueIsRefused) {
  PairClient p;
  // Written out as it stands, this value would end the request line and add a header line of its
  // own, so DoInitialize has to throw instead.
  p.c->FOptions.SetParameters("/x\r\nEvil: 1");
  EXPECT_THROW(p.c->DoInitialize(p.transport), TwskWSException);
}

// ---- the answer -----------------------------------------------------------------------------

TEST(WsClientAnswer, ChecksTable) {
  // Each row is one server answer. The rows show that Upgrade and Connection may be missing, but
  // must name the upgrade when present, in any letter case. The status must be 101 and the accept
  // key must match. When protocols were offered, the server has to pick one of them.
  struct Case {
    std::string offered;  // protocols offered
    std::string answer;   // lines after the status line; {ACCEPT} is the right value
    std::string status;
    std::string error;  // empty: the connection becomes enabled
    std::string protocol = {};
  } cases[] = {
      {"", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {ACCEPT}", "HTTP/1.1 101 Switching Protocols", ""},
      {"", "Upgrade: websocket\r\nSec-WebSocket-Accept: {ACCEPT}", "HTTP/1.1 200 OK", "Error Decoding Header: Switching Protocols"},
      {"", "Upgrade: WebSocket\r\nSec-WebSocket-Accept: {ACCEPT}", "HTTP/1.1 101 OK", ""},
      {"", "upgrade: WEBSOCKET\r\nSec-WebSocket-Accept: {ACCEPT}", "HTTP/1.1 101 OK", ""},
      {"", "Upgrade: websocket h2c\r\nSec-WebSocket-Accept: {ACCEPT}", "HTTP/1.1 101 OK", "Error Decoding Header: Upgrade"},
      {"", "Sec-WebSocket-Accept: {ACCEPT}", "HTTP/1.1 101 OK", ""},
      {"", "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Accept: {ACCEPT}", "HTTP/1.1 101 OK", ""},
      {"", "Connection: close\r\nSec-WebSocket-Accept: {ACCEPT}", "HTTP/1.1 101 OK", "Error Decoding Header: Upgrade"},
      {"", "Sec-WebSocket-Accept:{ACCEPT}", "HTTP/1.1 101 OK", "Handshake Error: Invalid Accept Key"},
      {"", "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "HTTP/1.1 101 OK", "Handshake Error: Invalid Accept Key"},
      {"", "", "HTTP/1.1 101 OK", "Handshake Error: Invalid Accept Key"},
      {"chat,superchat", "Sec-WebSocket-Accept: {ACCEPT}\r\nSec-WebSocket-Protocol: superchat", "HTTP/1.1 101 OK", "", "superchat"},
      {"chat", "Sec-WebSocket-Accept: {ACCEPT}\r\nSec-WebSocket-Protocol: other", "HTTP/1.1 101 OK", "Protocol not supported."},
      {"chat", "Sec-WebSocket-Accept: {ACCEPT}", "HTTP/1.1 101 OK", "Protocol not supported."},
      {"", "Sec-WebSocket-Accept: {ACCEPT}\r\nSec-WebSocket-Protocol: anything", "HTTP/1.1 101 OK", "", "anything"},
  };
  for (const Case& k : cases) {
    PairClient p;
    p.c->SetProtocol(k.offered);
    bool enabled = false;
    p.c->FOnEnabled = [&](TwskWSConnection&) { enabled = true; };
    // The request has to be read first, because the right accept value is computed from the key in
    // it.
    const std::string request = p.Request();
    // An empty answer column adds no line at all, leaving the status line followed directly by the
    // blank one.
    std::string answer = k.status + "\r\n" + (k.answer.empty() ? "" : k.answer + "\r\n") + "\r\n";
    const size_t at = answer.find("{ACCEPT}");
    if (at != std::string::npos) answer.replace(at, 8, ScriptedServer::AcceptFor(request));
    p.Answer(answer);
    std::string error;
    try {
      // The answer is already waiting in the socket, so this call handles it in the test's own
      // thread and a refusal arrives here as an exception.
      p.c->ReadData(false);
    } catch (const TwskWSException& e) {
      error = e.what();
    }
    EXPECT_EQ(error, k.error) << k.status << " / " << k.answer;
    // The event and the state must agree: neither may report an enabled connection when the answer
    // was refused.
    EXPECT_EQ(enabled, k.error.empty()) << k.answer;
    EXPECT_EQ(p.c->Enabled(), k.error.empty()) << k.answer;
    if (k.error.empty()) {
      EXPECT_EQ(p.c->Protocol(), k.protocol) << k.answer;
    }
  }
}

TEST(WsClientAnswer, TooManyHeaderLinesFail) {
  PairClient p;
  p.Request();
  std::string answer = "HTTP/1.1 101 OK\r\n";
  // The answer is well formed but also lacks the accept key, and it is sent whole before the
  // client reads, so no second thread is needed.
  for (int i = 0; i < 200; ++i) answer += "X-Filler: " + std::to_string(i) + "\r\n";
  p.Answer(answer + "\r\n");
  EXPECT_THROW(p.c->ReadData(false), TwskWSException);
  EXPECT_FALSE(p.c->Enabled());
}

// Random edits of a valid answer never crash the reader; each either enables the connection or
// raises a handshake failure or a read failure.
TEST(WsClientAnswer, FuzzedAnswers) {
  std::mt19937 rng(qmtest::FuzzSeed(3616));
  for (int i = 0; i < 400; ++i) {
    PairClient p;
    const std::string request = p.Request();
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + ScriptedServer::AcceptFor(request) +
                         "\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n";
    // The last argument favours the characters that give a header its structure: colon, line
    // ending, space and star.
    p.Answer(qmtest::Mutate(answer, rng, ":\r\n *"));
    // An edit can remove the blank line that ends the header. Closing this direction lets the
    // reader meet the end of the data instead of waiting for more.
    shutdown(p.peer, SHUT_WR);
    // Only the two expected kinds of exception are caught; any other one escapes and fails the
    // test.
    try {
      p.c->ReadData(false);
    } catch (const TwskWSException&) {
    } catch (const plat::net::SocketError&) {
    }
  }
}

// Frames the client wrote after its request (each masked, so at least six bytes).
size_t ClientTextsCount(const std::string& bytes) {
  // Walks from frame to frame: two header bytes, four mask bytes, then the payload. A text of five
  // bytes starts with 81 85, so the length is 5 and the next frame begins 11 bytes on. This holds
  // for payloads up to 125 bytes, as 126 and 127 announce a longer length field. Opcode 1 marks a
  // text.
  size_t n = 0, i = 0;
  while (i + 6 <= bytes.size()) {
    const size_t len = static_cast<unsigned char>(bytes[i + 1]) & 0x7F;
    if ((static_cast<unsigned char>(bytes[i]) & 0x0F) == 1) ++n;
    i += 6 + len;
  }
  return n;
}

// ---- the client over TCP --------------------------------------------------------------------

struct Events {
  // The counters are atomic and the lists guarded by the mutex, because events can arrive on
  // another thread while the test is polling.
  std::atomic<int> connects{0}, disconnects{0};
  std::mutex m;
  std::vector<std::string> errors, exceptions, messages;
  // Must run before SetActive, or early events would be missed. The callbacks keep a pointer to
  // this object, so it may not be moved once bound.
  void Bind(TwskWSClient& c) {
    c.SetNotifyEvents(neNoSync);
    c.OnConnect = [this](TwskWSConnection*) { ++connects; };
    c.OnDisconnect = [this](TwskWSConnection*, int) { ++disconnects; };
    c.OnError = [this](TwskWSConnection*, const std::string& t) {
      std::lock_guard l(m);
      errors.push_back(t);
    };
    c.OnException = [this](TwskWSConnection*, const std::exception& e) {
      std::lock_guard l(m);
      exceptions.push_back(e.what());
    };
    c.OnMessage = [this](TwskWSConnection*, const std::string& t) {
      std::lock_guard l(m);
      messages.push_back(t);
    };
  }
  size_t Count(std::vector<std::string>& v) {
    std::lock_guard l(m);
    return v.size();
  }
  // An index past the end gives an empty string, so a missing event shows as a failed comparison
  // rather than a bad access.
  std::string At(std::vector<std::string>& v, size_t i) {
    std::lock_guard l(m);
    return i < v.size() ? v[i] : std::string();
  }
};

TEST(WsClient, WritesBeforeTheAnswerSendNothingAndReportIt) {
  std::atomic<bool> answer{false};
  // The server holds its answer until the flag is set, which keeps the client in the middle of the
  // handshake for as long as the test needs.
  ScriptedServer server([&](const std::string&) {
    qmtest::WaitUntil([&] { return answer.load(); });
    return std::string(wsktest::kGoodAnswer);
  });
  TwskWSClient c;
  Events ev;
  ev.Bind(c);
  c.SetHost("127.0.0.1");
  c.SetPort(server.port());
  c.SetActive(true);
  // Active is already true once the connection is open, before the handshake is done, so it does
  // not mean that data can be written.
  ASSERT_TRUE(c.Active());
  EXPECT_FALSE(c.WriteData(std::string_view("early")));
  answer = true;
  ASSERT_TRUE(qmtest::WaitUntil([&] { return ev.connects.load() == 1; }));
  EXPECT_TRUE(c.WriteData(std::string_view("late")));
  // A short frame from the client is two header bytes, four mask bytes and the payload, here the
  // four letters of "late".
  ASSERT_TRUE(qmtest::WaitUntil([&] { return server.After(0).size() >= 6 + 4; }));
  EXPECT_EQ(server.After(0).size(), 10u);  // one masked frame of four bytes: "early" never went out
  c.SetActive(false);
  EXPECT_FALSE(c.Active());
  // No wait is needed: the disconnect has been reported by the time SetActive(false) returns.
  EXPECT_EQ(ev.disconnects.load(), 1);
  EXPECT_FALSE(c.WriteData(std::string_view("gone")));
}

TEST(WsClient, PeerCloseIsReportedOnceAsExceptionAndDisconnect) {
  // The length 4 is given for the frame: 88 is a final close frame, 02 its payload length, and 03
  // E8 the code 1000.
  ScriptedServer server([](const std::string&) {
    // A close frame (code 1000) right after the answer, then the server's end closes.
    return std::string(wsktest::kGoodAnswer) + std::string("\x88\x02\x03\xe8", 4);
  });
  TwskWSClient c;
  Events ev;
  ev.Bind(c);
  c.SetHost("127.0.0.1");
  c.SetPort(server.port());
  c.SetActive(true);
  ASSERT_TRUE(qmtest::WaitUntil([&] { return ev.disconnects.load() == 1; }));
  // A second report would come late, so the test waits a little before it checks that the count is
  // still 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ev.disconnects.load(), 1);
  EXPECT_EQ(ev.connects.load(), 1);
  EXPECT_FALSE(c.Active());
  EXPECT_FALSE(c.WriteData(std::string_view("x")));
}

TEST(WsClient, BadAnswerGoesToTheErrorEventAndCloses) {
  ScriptedServer server([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n\r\n"); });
  TwskWSClient c;
  Events ev;
  ev.Bind(c);
  c.SetHost("127.0.0.1");
  c.SetPort(server.port());
  c.SetActive(true);
  // A refused handshake still ends with a disconnect event although OnConnect never fired, so the
  // two counts need not match.
  ASSERT_TRUE(qmtest::WaitUntil([&] { return ev.disconnects.load() == 1; }));
  EXPECT_EQ(ev.At(ev.errors, 0), "Error Decoding Header: Switching Protocols");
  EXPECT_EQ(ev.connects.load(), 0);
}

TEST(WsClient, SilentServerTimesOutTheAnswer) {
  // The empty reply leaves the client with an open connection and no answer, which only the answer
  // time-out can end.
  ScriptedServer server([](const std::string&) { return std::string(); });
  TwskWSClient c;
  Events ev;
  ev.Bind(c);
  c.SetAnswerTimeout(300);
  c.SetHost("127.0.0.1");
  c.SetPort(server.port());
  c.SetActive(true);
  ASSERT_TRUE(qmtest::WaitUntil([&] { return ev.disconnects.load() == 1; }));
  EXPECT_EQ(ev.At(ev.errors, 0), "Handshake Error: No answer from the server in time");
  EXPECT_FALSE(c.Active());
}

TEST(WsClient, RefusedConnectionGoesToTheExceptionEvent) {
  uint16_t port;
  {
    // This server lives just long enough to lend its port number. After the block nothing listens
    // there, so the connection is refused.
    ScriptedServer closed([](const std::string&) { return std::string(); });
    port = closed.port();
  }
  TwskWSClient c;
  Events ev;
  ev.Bind(c);
  c.SetHost("127.0.0.1");
  c.SetPort(port);
  // The failure is delivered as an event before SetActive returns, not thrown to the caller, so
  // the count can be checked at once.
  EXPECT_NO_THROW(c.SetActive(true));
  EXPECT_EQ(ev.Count(ev.exceptions), 1u);
  EXPECT_FALSE(c.Active());
}

TEST(WsClient, TimeoutsBelongToEachActivation) {
  ScriptedServer server([](const std::string&) { return std::string(wsktest::kGoodAnswer); });
  TwskWSClient c;
  Events ev;
  ev.Bind(c);
  EXPECT_EQ(c.ConnectTimeout(), 20000);
  c.SetConnectTimeout(1);
  c.SetReadTimeout(5);
  EXPECT_EQ(c.ConnectTimeout(), 1);
  c.SetHost("127.0.0.1");
  c.SetPort(server.port());
  c.SetActive(true);
  ASSERT_TRUE(qmtest::WaitUntil([&] { return ev.connects.load() == 1; }));
  // Once the connection is up, both values are back at their defaults: a time-out set by the
  // caller serves one activation and has to be set again for the next.
  EXPECT_EQ(c.ConnectTimeout(), 20000);
  EXPECT_EQ(c.ReadTimeout(), 0);
}

// Session authentication: the session request, then the WebSocket on the session's path; URL
// authentication puts user and password in the path; Basic sends the header.
TEST(WsClient, AuthenticationMethods) {
  // The same server plays both parts: it answers the session request with three lines, the first
  // being the session's id, and all other requests with a good handshake.
  ScriptedServer server([](const std::string& request) {
    if (request.starts_with("GET /wsk/req/auth/session/"))
      return wsktest::HttpAnswer("S1D\r\next\r\nproto\r\n");
    return std::string(wsktest::kGoodAnswer);
  });
  // The first row enables session and URL together to show that the session wins. Both of these
  // replace the path "keep", while Basic leaves it alone.
  struct Case {
    bool session, url, basic;
    std::string path;
  } cases[] = {
      {true, true, false, "GET /wsk/auth/session/S1D HTTP/1.1"},
      {false, true, false, "GET /wsk/auth/url/ann/pw HTTP/1.1"},
      {false, false, true, "GET /keep HTTP/1.1"},
  };
  // The server keeps the requests of all rows, so this counts those already checked. The session
  // row uses two and each other row one: the totals are 2, 3 and 4.
  size_t seen = 0;
  for (const Case& k : cases) {
    TwskWSClient c;
    Events ev;
    ev.Bind(c);
    c.SetHost("127.0.0.1");
    c.SetPort(server.port());
    TwskWSOptionsClient o;
    o.SetParameters("keep");
    c.SetOptions(o);
    TwskWSAuthenticationClient_Options a;
    a.Enabled = true;
    a.User = "ann";
    a.Password = "pw";
    a.Session.Enabled = k.session;
    a.URL.Enabled = k.url;
    a.Basic.Enabled = k.basic;
    c.SetAuthentication(a);
    c.SetActive(true);
    ASSERT_TRUE(qmtest::WaitUntil([&] { return ev.connects.load() == 1; })) << k.path;
    const auto requests = server.Requests();
    if (k.session) {
      ASSERT_EQ(requests.size(), seen + 2);
      // The session request comes first, on a connection of its own kind, and carries the user and
      // password in its path.
      EXPECT_TRUE(requests[seen].starts_with("GET /wsk/req/auth/session/ann/pw HTTP/1.1\r\n")) << requests[seen];
      EXPECT_EQ(c.Authentication().Session.FID, "S1D");
      ++seen;
    }
    ASSERT_EQ(requests.size(), seen + 1);
    EXPECT_TRUE(requests[seen].starts_with(k.path + "\r\n")) << requests[seen];
    // YW5uOnB3 is ann:pw in Base64. The comparison works both ways, so the header must also be
    // absent when Basic is off.
    EXPECT_EQ(requests[seen].find("Authorization: Basic YW5uOnB3\r\n") != std::string::npos, k.basic);
    ++seen;
  }
}

TEST(WsClient, SessionAnswerTable) {
  // A valid body has three lines, ended by CR LF or by LF alone, and the last may lack its ending.
  // A missing third line or an empty id is refused.
  struct Case {
    std::string body;
    bool ok;
    std::string id;
  } cases[] = {
      {"id\r\next\r\nproto\r\n", true, "id"},
      {"id\next\nproto", true, "id"},
      {"id\r\next\r\n", false, ""},
      {"\r\next\r\nproto\r\n", false, ""},
  };
  for (const Case& k : cases) {
    // The using declaration makes ReadSession callable from the test, so the parser runs without
    // any connection.
    struct Probe : TwskWSClient {
      using TwskWSClient::ReadSession;
    } c;
    EXPECT_EQ(c.ReadSession(k.body), k.ok) << k.body;
    if (k.ok) {
      EXPECT_EQ(c.Authentication().Session.FID, k.id);
    }
  }
}

TEST(WsClient, TrafficLogAndThrottle) {
  qmtest::TempDir dir;
  // The text frame (81, length 05, "hello") follows the answer directly, so the client may receive
  // both in one read and must not lose the bytes after the header.
  ScriptedServer server([](const std::string&) { return std::string(wsktest::kGoodAnswer) + "\x81\x05hello"; });
  {
    // The client lives in an inner block, so it is gone before the log file is read.
    TwskWSClient c;
    Events ev;
    ev.Bind(c);
    c.LogFile().Enabled = true;
    c.LogFile().FileName = (dir / "traffic.log").string();
    c.Throttle().Enabled = true;
    // At this rate the 2008 bytes of the frame below take about 63 ms, so the throttle is
    // exercised without slowing the test.
    c.Throttle().BitsPerSec = 256000;
    c.SetHost("127.0.0.1");
    c.SetPort(server.port());
    c.SetActive(true);
    ASSERT_TRUE(qmtest::WaitUntil([&] { return ev.Count(ev.messages) == 1; }));
    EXPECT_EQ(ev.At(ev.messages, 0), "hello");
    EXPECT_TRUE(c.WriteData(std::string(2000, 'x')));
    // A payload of 2000 bytes needs the two extra length bytes, so the frame has 2 + 2 + 4 bytes
    // in front of it, 2008 in all.
    ASSERT_TRUE(qmtest::WaitUntil([&] { return server.After(0).size() >= 2008; }));
    c.SetActive(false);
  }
  const std::string log = qmtest::ReadFile(dir / "traffic.log");
  // Each search string starts with the kind of entry: data sent, data received, or a change of
  // state. The handshake is logged like other traffic.
  EXPECT_NE(log.find(" Sent GET / HTTP/1.1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Recv HTTP/1.1 101 Switching Protocols"), std::string::npos) << log;
  EXPECT_NE(log.find(" Stat Disconnected."), std::string::npos) << log;
}

// A peer that leaves a heartbeat's ping unanswered past the time-out is reported and dropped.
TEST(WsClient, UnansweredHeartBeatTimesOut) {
  ScriptedServer server([](const std::string&) { return std::string(wsktest::kGoodAnswer); });
  TwskWSClient c;
  Events ev;
  ev.Bind(c);
  // The scripted server completes the handshake but does not answer the ping, which is what lets
  // the time-out run out.
  c.HeartBeat().Enabled = true;
  c.HeartBeat().Interval = 1;
  c.HeartBeat().Timeout = 1;
  c.SetHost("127.0.0.1");
  c.SetPort(server.port());
  c.SetActive(true);
  ASSERT_TRUE(qmtest::WaitUntil([&] { return ev.disconnects.load() == 1; }));
  EXPECT_EQ(ev.At(ev.exceptions, 0), "HeartBeat Timeout exceeded.");
  // A heartbeat has to go out as a ping, opcode 9. No frame with the text opcode may have been
  // sent, since the server's application would see it as a message.
  EXPECT_EQ(ClientTextsCount(server.After(0)), 0u);
}

// With the watchdog on, a connection that the server ends is opened again.
TEST(WsClient, WatchDogReconnects) {
  std::atomic<int> served{0};
  ScriptedServer server([&](const std::string&) {
    // The first connection is closed by the server at once; the second stays.
    return std::string(wsktest::kGoodAnswer) + (served++ == 0 ? std::string("\x88\x02\x03\xe8", 4) : "");
  });
  TwskWSClient c;
  Events ev;
  ev.Bind(c);
  c.WatchDog().Enabled = true;
  c.WatchDog().Interval = 1;
  c.SetHost("127.0.0.1");
  c.SetPort(server.port());
  c.SetActive(true);
  // The second connect event is the proof of the reconnection, as the test itself activates the
  // client only once.
  ASSERT_TRUE(qmtest::WaitUntil([&] { return ev.connects.load() == 2; }));
  EXPECT_EQ(ev.disconnects.load(), 1);
  // The second disconnect comes from this call, so the count goes from 1 to 2.
  c.SetActive(false);
  EXPECT_TRUE(qmtest::WaitUntil([&] { return ev.disconnects.load() == 2; }));
}

// ---- served texts ---------------------------------------------------------------------------

TEST(WsServedTexts, RegistryTable) {
  // Names are separated by commas and matched without regard to letter case. Each known name adds
  // its text and a CR LF, so two names give two line endings, while an unknown or empty name adds
  // nothing.
  struct Case {
    std::string names, text;
  } cases[] = {
      {"wskWebSockets.js", "\r\n"},
      {"WSKWEBSOCKETS.HTML", "\r\n"},
      {"wskWebSocketsFlash.js,wskWebSocketsEventSource.js", "\r\n\r\n"},
      {"unknown.js", ""},
      {"", ""},
  };
  for (const Case& k : cases) EXPECT_EQ(TwskWSHTTPResponse::GetResponseMessage(k.names), k.text) << k.names;

  // A type can be registered if it has a static GetFileName for the lookup and overrides GetText
  // for the content.
  struct Mine : TwskWSHTTPResponse_Base {
    static std::string GetFileName() { return "mine.txt"; }
    std::string GetText() const override { return "mine"; }
  };
  TwskWSHTTPResponse::RegisterFileName<Mine>();
  // The result is "mine" with its line ending, followed by the line ending that the built-in name
  // adds, in the order the names were asked for.
  EXPECT_EQ(TwskWSHTTPResponse::GetResponseMessage("mine.txt,wskWebSockets.js"), "mine\r\n\r\n");
}

}  // namespace
