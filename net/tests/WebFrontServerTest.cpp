// The request front on a running server, read by curl, jq, sha256sum, xmllint and Python's
// http.client: downloads whole, HEAD lengths, battery JSON, authorisation challenge, traversal
// attempts sent as they are, every page well enough formed for an HTML reader, keep-alive. The
// servers' bounds: the share of one client address, and the log lines of refused connections on a
// clock of the test's own.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/WebResources.h"
#include "net/qmWebFront.h"
#include "net/tests/LogCapture.h"
#include "net/uClientBounds.h"
#include "platform/Dialogs.h"
#include "platform/net/tests/NetTestSupport.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

namespace {

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& root = dir.path();
    std::filesystem::create_directories(root / "logfiles");
    qmtest::WriteFile(root / "quellmark.ini", "SECRET-INI");
    std::string bytes;
    for (int i = 0; i < 70000; ++i) bytes += static_cast<char>((i * 7919) % 256);
    qmtest::WriteFile(root / "run1.dis", bytes);
    TQmWebFrontSetup setup;
    setup.ProgramFolder = root;
    setup.LogFolder = root / "logfiles";
    setup.AuthRequired = [this] { return authRequired.load(); };
    setup.Scanning = [this] { return scanning.load(); };
    setup.BatteryCount = [] { return 1; };
    setup.StringCount = [](int) { return 1; };
    setup.BatteryJson = [](int i) { return "{\"id\":" + std::to_string(i) + ",\"name\":\"B<1>\"}"; };
    setup.FindResource = FindWebResource;
    setup.RefusalClock = [this] {
      return std::chrono::steady_clock::time_point{} + std::chrono::seconds(clock.load());
    };
    front = std::make_unique<TQmWebFront>(setup);
    front->StartDataManagerServer(0);
    base = "http://127.0.0.1:" + std::to_string(front->DataManagerPort());
  }
  qmtest::CommandResult Curl(const std::string& args) {
    return qmtest::Run("curl -s --max-time 20 " + args);
  }
  qmtest::TempDir dir;
  std::atomic<bool> authRequired{false}, scanning{false};
  std::atomic<int> clock{0};  // seconds of the refusal logs' clock
  std::unique_ptr<TQmWebFront> front;
  std::string base;
};

TEST_F(ServerFixture, DownloadsHeadJsonAndAuthorisation) {
  QM_REQUIRE_TOOL("curl");
  QM_REQUIRE_TOOL("jq");
  QM_REQUIRE_TOOL("sha256sum");
  const std::string file = (dir.path() / "run1.dis").string();
  const std::string out = (dir.path() / "download.bin").string();
  EXPECT_EQ(Curl("-o " + out + " " + base + "/discharges/0").exitCode, 0);
  EXPECT_EQ(qmtest::Run("sha256sum < " + file).output, qmtest::Run("sha256sum < " + out).output);
  const auto head = Curl("-I " + base + "/discharges/0");
  EXPECT_NE(head.output.find("Content-Length: " + qmtest::Run("stat -c %s " + file + " | tr -d '\\n'").output),
            std::string::npos)
      << head.output;
  EXPECT_EQ(qmtest::Run("curl -s " + base + "/battery/0.json | jq -r .name").output, "B<1>\n");
  EXPECT_EQ(Curl("-o /dev/null -w %{http_code} " + base + "/battery/5.json").output, "404");
  EXPECT_EQ(Curl("-o /dev/null -w %{http_code} " + base + "/battery/x.json").output, "400");
  // An escaped line break in a redirected path stays escaped: no injected header reaches curl.
  const auto split = Curl("-i '" + base + "/alarms%0D%0ASet-Cookie:%20session=attacker'");
  EXPECT_EQ(split.output.rfind("HTTP/1.1 302", 0), 0u) << split.output;
  EXPECT_NE(split.output.find("Location: /alarms%0D%0ASet-Cookie:%20session=attacker/\r\n"), std::string::npos)
      << split.output;
  EXPECT_EQ(split.output.find("\nSet-Cookie"), std::string::npos) << split.output;

  authRequired = true;
  EXPECT_EQ(Curl("-o /dev/null -w %{http_code} -u QuellMark:quibfen " + base + "/").output, "200");
  const auto refused = Curl("-i -u quellmark:QUIBFEN " + base + "/");
  EXPECT_EQ(refused.output.rfind("HTTP/1.1 401", 0), 0u) << refused.output;
  EXPECT_NE(refused.output.find("WWW-Authenticate: Basic realm=\"Quellmark Web Interface\""), std::string::npos);
  EXPECT_EQ(Curl("-o /dev/null -w %{http_code} " + base + "/").output, "401");
}

TEST_F(ServerFixture, TraversalNeverReturnsFileBytes) {
  QM_REQUIRE_TOOL("curl");
  for (const char* path : {"/../quellmark.ini", "/www/../quellmark.ini", "/servefile//etc/passwd",
                           "/servefile/../quellmark.ini", "/log/../../x", "/%2e%2e/quellmark.ini",
                           "/www/%2e%2e/quellmark.ini", "/servefile/%252e%252e/quellmark.ini",
                           "/www/%252e%252e/quellmark.ini", "/log/..%2f..%2fquellmark.ini",
                           "/history/..%2fquellmark.ini"}) {
    SCOPED_TRACE(path);
    const auto r = Curl("--path-as-is " + base + path);
    EXPECT_EQ(r.output.find("SECRET-INI"), std::string::npos);
    EXPECT_EQ(r.output.find("root:"), std::string::npos);
  }
}

TEST_F(ServerFixture, PagesReadAsHtmlWithoutTags) {
  QM_REQUIRE_TOOL("curl");
  QM_REQUIRE_TOOL("xmllint");
  for (bool scan : {false, true}) {
    scanning = scan;
    for (const char* path : {"/", "/battery0", "/battery0/string0", "/info", "/configuration", "/discharges",
                             "/logs", "/history/abc"}) {
      SCOPED_TRACE(std::string(path) + (scan ? " scanning" : " stopped"));
      const std::string page = (dir.path() / "page.html").string();
      ASSERT_EQ(Curl("-o " + page + " " + base + path).exitCode, 0);
      const std::string text = qmtest::ReadFile(page);
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(text.find("<#"), std::string::npos);
      // The templates' own stray end tags are reported as warnings; the exit code stays 0.
      EXPECT_EQ(qmtest::Run("xmllint --html --noout " + page + " 2>/dev/null").exitCode, 0);
    }
  }
}

TEST_F(ServerFixture, ThreeRequestsOnOneConnection) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  const auto r = qmtest::Run(
      "/usr/bin/python3 -c '\n"
      "import http.client, sys\n"
      "c = http.client.HTTPConnection(\"127.0.0.1\", " + std::to_string(front->DataManagerPort()) + ", timeout=60)\n"
      "for p in (\"/battery/0.json\", \"/discharges\", \"/battery/0.json\"):\n"
      "    c.request(\"GET\", p)\n"
      "    a = c.getresponse()\n"
      "    a.read()\n"
      "    print(a.status, c.sock is not None)\n"
      "'");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "200 True\n200 True\n200 True\n");
}

// Mutated requests of the front's paths over raw sockets: a status or a close, never a crash, never
// the bytes of a file outside its folder; a good request is answered afterwards.
TEST_F(ServerFixture, FuzzedRawRequests) {
  const std::string seeds[] = {
      "GET /servefile/run1.dis HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
      "GET /www/../quellmark.ini HTTP/1.1\r\nConnection: close\r\n\r\n",
      "HEAD /discharges/0 HTTP/1.1\r\nConnection: close\r\n\r\n",
      "GET /log/today?x=%41 HTTP/1.1\r\nAuthorization: Basic cXVlbGxtYXJrOnF1aWJmZW4=\r\nConnection: close\r\n\r\n",
      "GET /battery/0.json HTTP/1.0\r\n\r\n",
      "GET /alarms%0D%0ASet-Cookie:%20session=attacker HTTP/1.1\r\nConnection: close\r\n\r\n",
  };
  std::mt19937 rng(qmtest::FuzzSeed(3203));
  for (int i = 0; i < 300; ++i) {
    const std::string request = qmtest::Mutate(seeds[i % std::size(seeds)], rng, "/.%\\?: \r\n");
    const auto got = nettest::Exchange(front->DataManagerPort(), request);
    ASSERT_EQ(got.bytes.find("SECRET-INI"), std::string::npos) << request;
    if (!got.bytes.empty()) {
      ASSERT_EQ(got.bytes.rfind("HTTP/1.", 0), 0u) << got.bytes.substr(0, 80);
      // No URL text becomes a header line of its own.
      ASSERT_EQ(got.bytes.substr(0, got.bytes.find("\r\n\r\n")).find("\nSet-Cookie"), std::string::npos)
          << request;
    }
  }
  const auto good = nettest::Exchange(front->DataManagerPort(),
                                              "GET /battery/0.json HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(good.bytes.rfind("HTTP/1.1 200", 0), 0u) << good.bytes;
}

// `aCount` connections that each send a request at once (from the address given), read afterwards:
// how many got a page (status 200).
int Answered(uint16_t aPort, size_t aCount, const char* aFrom = nullptr) {
  std::vector<int> connections;
  for (size_t i = 0; i < aCount; ++i) {
    const int fd = nettest::ConnectLoopback(aPort, aFrom);
    if (fd < 0) continue;
    nettest::SendAll(fd, "GET /battery/0.json HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    connections.push_back(fd);
  }
  int answered = 0;
  for (int fd : connections) {
    answered += nettest::ReadUntilClosed(fd, 60000).bytes.rfind("HTTP/1.1 200", 0) == 0;
    ::close(fd);
  }
  return answered;
}

// Connections that a server keeps as long as the test needs: each has begun a body of a million
// bytes (within the body limit), and a thread of the test gives each 4 KiB of it twice a second (far
// above the least rate, far within the idle time-out: two minutes in all).
class BodyKeepers {
 public:
  BodyKeepers(uint16_t aPort, size_t aCount, const char* aFrom = nullptr) {
    for (size_t i = 0; i < aCount; ++i) {
      const int fd = nettest::ConnectLoopback(aPort, aFrom);
      if (fd < 0) continue;
      nettest::SendAll(fd, "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n\r\n");
      fds_.push_back(fd);
    }
    thread_ = std::thread([this] {
      const std::string piece(4096, 'b');
      while (!stop_.load()) {
        for (int fd : fds_) ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::poll(nullptr, 0, 500);  // the clients' pace
      }
    });
  }
  ~BodyKeepers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  size_t Count() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A connection that sends a request at once: true when it was closed unanswered (refused).
bool Refused(uint16_t aPort, const char* aFrom = nullptr) {
  const int fd = nettest::ConnectLoopback(aPort, aFrom);
  if (fd < 0) return false;
  nettest::SendAll(fd, "GET /battery/0.json HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto got = nettest::ReadUntilClosed(fd, 60000);
  ::close(fd);
  return got.closed && got.bytes.empty();
}

// One client address holds at most its share of the web server's connections, so another host is
// answered beside it; the data-manager server, whose clients all come from this computer, serves
// all of its connections to one address.
TEST_F(ServerFixture, OneAddressHoldsItsShareOfTheWebServer) {
  front->StartWebServer(0);
  const uint16_t web = front->WebPort();
  {
    BodyKeepers share(web, kWebServerConnectionsPerAddress, "127.0.0.1");
    ASSERT_EQ(share.Count(), kWebServerConnectionsPerAddress);
    EXPECT_TRUE(Refused(web, "127.0.0.1"));
    EXPECT_EQ(Answered(web, 1, "127.0.0.2"), 1) << "another address";
  }
  EXPECT_EQ(Answered(front->DataManagerPort(), kDataManagerMaxConnections, "127.0.0.1"),
            static_cast<int>(kDataManagerMaxConnections));
}

// Refused connections in the log: the first at once, the ones held back when their minute ends (the
// server's tick finds it on the test's clock) and at the stop, so that the lines add up to the
// refusals.
TEST_F(ServerFixture, RefusedConnectionsAreToldWhenTheirMinuteEndsAndAtTheStop) {
  LogCapture log;
  const uint16_t port = front->DataManagerPort();
  const std::string line = "HTTP server on port " + std::to_string(port) + " at its limit of " +
                           std::to_string(kDataManagerMaxConnections) + " connections: ";
  {
    BodyKeepers full(port, kDataManagerMaxConnections);
    ASSERT_EQ(full.Count(), kDataManagerMaxConnections);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Refused(port)) << i;
    EXPECT_TRUE(nettest::WaitFor([&] { return log.Count(line + "1 new connection(s) closed") == 1; })) << log.Text();
    clock = 61;  // the minute has passed, without a refusal since
    EXPECT_TRUE(nettest::WaitFor([&] { return log.Count(line + "2 new connection(s) closed") == 1; })) << log.Text();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(Refused(port)) << i;
    front->Stop();
  }
  EXPECT_EQ(log.Count(line + "4 new connection(s) closed"), 1) << log.Text();
  EXPECT_EQ(log.Count(line), 3) << log.Text();
}

// The web server's switch: a busy port is logged and shown, the setting stays set and the server
// inactive; a free port starts it; switching off stops it and clears the setting. The setting is
// written only when it changes, the discovery responder follows it, and the owner hears of every
// use.
TEST(WebServerSwitch, BusyPortFreePortAndOff) {
  qmtest::TempDir dir;
  // A listener that holds a port on every interface.
  const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t length = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &length);
  const int busyPort = ntohs(a.sin_port);

  bool enabled = false;
  int writes = 0, changes = 0, port = busyPort;
  TQmWebFrontSetup setup;
  setup.ProgramFolder = dir.path();
  setup.LogFolder = dir.path();
  setup.IsHTTPEnabled = [&] { return enabled; };
  setup.SetHTTPEnabled = [&](bool value) {
    enabled = value;
    ++writes;
  };
  setup.HTTPPort = [&] { return port; };
  setup.OnWebServerStateChanged = [&] { ++changes; };
  setup.Modbus.IsHTTPEnabled = [&] { return enabled; };
  setup.Modbus.LocatorPort = 0;  // a free port
  TQmWebFront front(setup);
  plat::ScriptedDialogs dialogs;
  plat::SetDialogs(&dialogs);

  front.SetHttpServerEnabled(true, true);
  EXPECT_FALSE(front.WebServerActive());
  EXPECT_TRUE(enabled) << "the setting stays set after a bind failure";
  auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text,
            "The HTTP server could not be started.  There may be another server on port: " + std::to_string(busyPort));
  front.SetHttpServerEnabled(true, false);
  EXPECT_TRUE(dialogs.Take().empty()) << "no message without showMessage";
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(front.Locator().Active()) << "the discovery responder follows the setting";

  port = 0;  // a free port
  front.SetHttpServerEnabled(true, true);
  ASSERT_TRUE(front.WebServerActive());
  const uint16_t webPort = front.WebPort();
  const auto answer = nettest::Exchange(webPort, "GET /battery/x.json HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.bytes.rfind("HTTP/1.1 400", 0), 0u) << answer.bytes;
  EXPECT_EQ(writes, 1) << "already enabled";

  front.SetHttpServerEnabled(false, true);
  EXPECT_FALSE(front.WebServerActive());
  EXPECT_FALSE(enabled);
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(changes, 4);
  EXPECT_FALSE(front.Locator().Active());
  EXPECT_EQ(nettest::ConnectLoopback(webPort), -1) << "the web server no longer listens";
  EXPECT_EQ(front.DataManagerPort(), 0) << "the data-manager server is not the switch's";
  plat::SetDialogs(nullptr);
  ::close(busy);
}

}  // namespace
