// The Modbus slave server over the model, with the real main-thread bridge: the test thread is the
// main loop.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <numeric>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/model/tests/SystemTestModel.h"
#include "net/qmWebFront.h"
#include "net/uModbusServer.h"
#include "platform/Dialogs.h"
#include "platform/MainThreadCall.h"
#include "platform/Messages.h"
#include "platform/net/DescriptorLimit.h"
#include "platform/net/HttpServer.h"
#include "platform/net/TcpConnection.h"
#include "platform/net/tests/NetTestSupport.h"
#include "platform/net/UdpServer.h"
#include "testsupport/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One request and its reply PDU (from the unit identifier on).
Bytes AskUnit(plat::net::TcpConnection& c, uint16_t tid, const Bytes& pdu) {
  Bytes f{static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0, 0, static_cast<uint8_t>(pdu.size())};
  f.insert(f.end(), pdu.begin(), pdu.end());
  c.Write(f.data(), f.size());
  Bytes h(6);
  c.ReadBytes(h.data(), 6);
  Bytes body(static_cast<size_t>(h[4] << 8 | h[5]));
  c.ReadBytes(body.data(), body.size());
  return body;
}

class ModbusSlaveServerTest : public ::testing::Test {
 protected:
  ModbusSlaveServerTest() : model(systest::TwoBatteries()) {}
  void SetUp() override {
    model.Build();
    queue = std::make_shared<plat::MessageQueue>([this](const plat::Message& m) {
      if (m.msg == WM_SYSTEM_EVENT && m.wParam == seModbusThread) connectionEvents += m.lParam == 1 ? 1 : -1;
      plat::DispatchMainThreadCall(m);
    });
    plat::SetMainWindow(queue);
    a.System = &model.S();
    a.Scanning = [] { return true; };
    a.ScanType = [] { return smBackground; };
    a.WriteEnabled = [] { return true; };
    a.UserSetVScanFreq = [this](int v) {
      ++writes;  // main thread only
      return v == 6;
    };
    a.RequestVScan = [this] {
      ++writes;
      return true;
    };
    ASSERT_TRUE(server.Enable(0, 1, a, {}, "127.0.0.1"));
  }
  void TearDown() override {
    server.StopModbusServer();
    plat::SetMainWindow(nullptr);
  }
  // Serves main-thread calls until `done` holds.
  template <class Pred>
  void RunMainLoopUntil(Pred done) {
    const auto end = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::seconds(60));
    while (!done() && std::chrono::steady_clock::now() < end) queue->WaitAndProcess(5);
  }
  static Bytes Ask(plat::net::TcpConnection& c, uint16_t tid, const Bytes& pdu) { return AskUnit(c, tid, pdu); }

  systest::Model model;
  std::shared_ptr<plat::MessageQueue> queue;
  TModbusModelAccess a;
  TModbusTCPServer server;
  int writes = 0;
  int connectionEvents = 0;
};

TEST_F(ModbusSlaveServerTest, WritesRunOnTheMainThread) {
  std::atomic<bool> done{false};
  Bytes fc6, fc5, coils;
  std::thread client([&] {
    auto c = plat::net::TcpConnection::Connect("127.0.0.1", server.Port());
    fc6 = Ask(*c, 1, {1, 6, 0, 0, 0, 6});
    fc5 = Ask(*c, 2, {1, 5, 0, 2, 0xFF, 0});
    coils = Ask(*c, 3, {1, 1, 0, 0, 0, 4});
    done = true;
  });
  RunMainLoopUntil([&] { return done.load(); });
  client.join();
  EXPECT_EQ(fc6, (Bytes{1, 6, 0, 0, 0, 6}));
  EXPECT_EQ(fc5, (Bytes{1, 5, 0, 2, 0xFF, 0}));
  EXPECT_EQ(coils, (Bytes{1, 1, 1, 0x03}));  // scanning, background pass
  EXPECT_EQ(writes, 2);
  RunMainLoopUntil([&] { return connectionEvents == 0; });
  EXPECT_EQ(connectionEvents, 0);
}

// The main thread is busy (as while scanning starts after a restart, when several clients come
// back at once): reads of coils, the status word and registers, of the system unit and a string's,
// answer from the model all the same (before, coil and status reads waited for the main thread and
// held the system unit from every other client meanwhile).
TEST_F(ModbusSlaveServerTest, ReadsAnswerFromTheModelWhileTheMainThreadIsBusy) {
  constexpr int kClients = 4;
  std::atomic<int> done{0};
  std::vector<std::vector<Bytes>> replies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      auto c = plat::net::TcpConnection::Connect("127.0.0.1", server.Port());
      for (uint8_t unit : {1, 2}) {
        replies[static_cast<size_t>(i)].push_back(Ask(*c, 1, {unit, 1, 0, 0, 0, 4}));  // coils
        replies[static_cast<size_t>(i)].push_back(Ask(*c, 2, {unit, 7}));              // status word
        replies[static_cast<size_t>(i)].push_back(Ask(*c, 3, {unit, 4, 0, 51, 0, 2}));  // counts
      }
      ++done;
    });
  // The test thread, the main loop, runs nothing meanwhile.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (done.load() < kClients && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int answered = done.load();
  // Whatever waited for the main thread is let through, so that the clients end.
  RunMainLoopUntil([&] { return done.load() == kClients; });
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, kClients);
  for (const auto& r : replies) {
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0], (Bytes{1, 1, 1, 0x03}));  // scanning, background pass
    EXPECT_EQ(r[1].size(), 4u);
    EXPECT_EQ(r[1][1], 7);
    EXPECT_EQ(r[2][1], 4);
    EXPECT_EQ(r[3], (Bytes{2, 1, 1, 0x00}));  // a string's unit has no coils
    EXPECT_EQ(r[4][1], 7);
    EXPECT_EQ(r[5][1], 4);
  }
}

TEST_F(ModbusSlaveServerTest, DisablingDuringWriteTrafficCompletes) {
  std::atomic<int> answered{0};
  std::atomic<bool> stop{false};
  auto traffic = [&](Bytes pdu) {
    try {
      auto c = plat::net::TcpConnection::Connect("127.0.0.1", server.Port());
      c->SetReadTimeout(qmtest::Scaled(std::chrono::seconds(60)));
      for (uint16_t i = 0; !stop; ++i) {
        Ask(*c, i, pdu);
        ++answered;
      }
    } catch (const std::exception&) {
      // closed by the stop
    }
  };
  std::thread t1(traffic, Bytes{1, 6, 0, 0, 0, 6}), t2(traffic, Bytes{1, 5, 0, 2, 0xFF, 0});
  RunMainLoopUntil([&] { return answered.load() >= 20; });
  // From now on the main thread answers no call: the connections wait for it, and the stop must
  // still end them.
  server.StopModbusServer();
  stop = true;
  t1.join();
  t2.join();
  EXPECT_FALSE(server.Active());
  EXPECT_GE(answered.load(), 20);
}

// The threads of this process, as the kernel counts them.
int ThreadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// 2000 clients that connect and say nothing: the slave serves as many as its limit allows and
// closes the rest at once (a log line a minute, the count held written at the stop), so the threads
// stay bounded and the web server of the same program keeps answering; once the idle clients go, a
// new one is served.
TEST_F(ModbusSlaveServerTest, TwoThousandIdleClientsHoldABoundedNumberOfThreads) {
  constexpr int kClients = 2000, kLimit = TModbusLimits::kDefaultMaxConnections;
  ASSERT_GE(plat::net::RaiseDescriptorLimit(), 2 * kClients + 200) << "the hard descriptor limit is too low";
  plat::net::HttpServerOptions options;
  options.bindAddress = "127.0.0.1";
  options.port = 0;
  plat::net::HttpServer web(options);
  web.SetOnCommand([](plat::net::HttpContext&, plat::net::HttpRequest&, plat::net::HttpResponse& r) {
    r.SetContentText("up");
  });
  web.Start();
  const int threadsBefore = ThreadCount();

  const auto began = std::chrono::steady_clock::now();
  std::vector<pollfd> clients;
  for (int i = 0; i < kClients; ++i) {
    const int fd = nettest::ConnectLoopback(server.Port());
    ASSERT_GE(fd, 0) << i;
    clients.push_back({fd, POLLIN, 0});
  }
  // The clients the slave closed see the end of their stream.
  int closed = 0;
  const auto end = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::seconds(60));
  while (closed < kClients - kLimit && std::chrono::steady_clock::now() < end) {
    if (::poll(clients.data(), clients.size(), 100) <= 0) continue;
    for (pollfd& p : clients) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char b;
      if (::recv(p.fd, &b, 1, MSG_DONTWAIT) > 0) continue;
      ::close(p.fd);
      p.fd = -1;
      ++closed;
    }
  }
  EXPECT_EQ(closed, kClients - kLimit);
  EXPECT_EQ(server.ConnectionCount(), static_cast<size_t>(kLimit));
  EXPECT_LE(ThreadCount(), threadsBefore + kLimit + 2);
  const nettest::Received answer = nettest::Exchange(web.Port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.bytes.substr(0, answer.bytes.find("\r\n")), "HTTP/1.0 200 OK") << answer.bytes;
  // One line a minute: a minute that ended while the clients came may have told its count too.
  const auto LogLines = [this] {
    const std::string log = model.LogText();
    const std::string line = "MODBUS/TCP server at its limit of 32 connections: ";
    std::vector<int> counts;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
      counts.push_back(std::atoi(log.c_str() + at + line.size()));
    return counts;
  };
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began);
  EXPECT_GE(LogLines().size(), 1u);
  EXPECT_LE(LogLines().size(), 1u + static_cast<size_t>(minutes.count())) << "refusals are logged once a minute";

  for (pollfd& p : clients)
    if (p.fd >= 0) ::close(p.fd);
  ASSERT_TRUE([&] {
    const auto until = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::seconds(60));
    while (server.ConnectionCount() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return server.ConnectionCount() == 0;
  }());
  auto c = plat::net::TcpConnection::Connect("127.0.0.1", server.Port());
  c->SetReadTimeout(qmtest::Scaled(std::chrono::seconds(60)));
  EXPECT_EQ(Ask(*c, 1, {1, 4, 0, 51, 0, 1}), (Bytes{1, 4, 2, 0, 2}));  // r 52: two batteries
  c->Close();
  // At the stop the count held is told: the lines add up to the refusals.
  server.StopModbusServer();
  const std::vector<int> counts = LogLines();
  EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), kClients - kLimit) << counts.size() << " lines";
}

// A client that goes quiet, or stops in the middle of a request, is closed after the idle time-out.
TEST(ModbusSlaveServerIdle, QuietAndUnfinishedClientsAreClosed) {
  systest::Model model(systest::TwoBatteries());
  model.Build();
  TModbusModelAccess a;
  a.System = &model.S();
  a.Limits.IdleTimeoutSeconds = 1;
  TModbusTCPServer server;
  ASSERT_TRUE(server.Enable(0, 1, a, [](const std::function<void()>& fn) { fn(); }, "127.0.0.1"));
  struct Case {
    const char* what;
    Bytes sent;
  } cases[] = {
      {"nothing sent", {}},
      {"half a header", {0, 1, 0}},
      {"a header and half its request", {0, 1, 0, 0, 0, 6, 1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = nettest::ConnectLoopback(server.Port());
    ASSERT_GE(fd, 0);
    nettest::SendAll(fd, std::string(c.sent.begin(), c.sent.end()));
    const auto start = std::chrono::steady_clock::now();
    const nettest::Received r = nettest::ReadUntilClosed(fd);
    ::close(fd);
    EXPECT_TRUE(r.closed && r.bytes.empty());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  }
  server.StopModbusServer();
}

TEST(ModbusSlaveServerBind, PortTakenIsLogged) {
  systest::Model model(std::vector<systest::Row>{});
  plat::net::TcpServer other;
  other.SetOnExecute([](plat::net::TcpConnection&) {});
  other.Start(0, "127.0.0.1");
  TModbusModelAccess a;
  a.System = &model.S();
  TModbusTCPServer server;
  EXPECT_FALSE(server.Enable(other.Port(), 1, a, {}, "127.0.0.1"));
  EXPECT_NE(model.LogText().find("MODBUS/TCP server could not start listening on port: " +
                                 std::to_string(other.Port())),
            std::string::npos);
}

// ---- the main window's switch on the headless front


// The settings live in the fixture: [Modbus] Enabled, [HTTP] Enabled and the count of ini writes.
class ModbusSwitchTest : public ::testing::Test {
 protected:
  ModbusSwitchTest() : model(systest::TwoBatteries()) {}
  void SetUp() override {
    model.Build();
    queue = std::make_shared<plat::MessageQueue>([](const plat::Message& m) { plat::DispatchMainThreadCall(m); });
    plat::SetMainWindow(queue);
    plat::SetDialogs(&dialogs);
    access.System = &model.S();
    access.WriteEnabled = [] { return true; };
    access.UserSetVScanFreq = [](int v) { return v == 6; };
    TQmWebFrontSetup setup;
    setup.ProgramFolder = setup.LogFolder = std::filesystem::temp_directory_path();
    setup.Modbus.IsModbusEnabled = [this] { return modbusEnabled; };
    setup.Modbus.SetModbusEnabled = [this](bool v) {
      modbusEnabled = v;
      ++iniWrites;
    };
    setup.Modbus.IsHTTPEnabled = [this] { return httpEnabled; };
    setup.Modbus.BaseUnitId = [] { return 1; };
    setup.Modbus.Access = [this] { return access; };
    setup.Modbus.Port = 0;
    setup.Modbus.LocatorPort = qmtest::FreeUdpPort();
    setup.Modbus.BindAddress = "127.0.0.1";
    front = std::make_unique<TQmWebFront>(setup);
  }
  void TearDown() override {
    front.reset();
    plat::SetDialogs(nullptr);
    plat::SetMainWindow(nullptr);
  }
  std::shared_ptr<plat::net::TcpConnection> Client() {
    auto c = plat::net::TcpConnection::Connect("127.0.0.1", front->ModbusServer().Port());
    c->SetReadTimeout(qmtest::Scaled(std::chrono::seconds(60)));
    return c;
  }

  systest::Model model;
  std::shared_ptr<plat::MessageQueue> queue;
  plat::ScriptedDialogs dialogs;
  TModbusModelAccess access;
  bool modbusEnabled = false, httpEnabled = false;
  int iniWrites = 0;
  std::unique_ptr<TQmWebFront> front;
};

TEST_F(ModbusSwitchTest, TheSettingAndTheResponderFollowTheSwitch) {
  EXPECT_FALSE(front->Locator().Active());
  ASSERT_TRUE(front->SetModbusServerEnabled(true, false));
  EXPECT_TRUE(modbusEnabled);
  EXPECT_EQ(iniWrites, 1);
  EXPECT_TRUE(front->Locator().Active());
  EXPECT_NE(model.LogText().find("MODBUS/TCP server listening on port: " + std::to_string(front->ModbusServer().Port())),
            std::string::npos);
  {
    auto c = Client();
    EXPECT_EQ(AskUnit(*c, 1, {1, 4, 0, 51, 0, 1}), (Bytes{1, 4, 2, 0, 2}));  // r 52: two batteries
  }
  // Already on: the ini file is not written again.
  EXPECT_TRUE(front->SetModbusServerEnabled(true, false));
  EXPECT_EQ(iniWrites, 1);

  // Closing the program stops the server but keeps the setting for the next start.
  front->StopModbusServer();
  EXPECT_FALSE(front->ModbusServer().Active());
  EXPECT_TRUE(modbusEnabled);
  EXPECT_EQ(iniWrites, 1);

  ASSERT_TRUE(front->SetModbusServerEnabled(true, false));
  EXPECT_FALSE(front->SetModbusServerEnabled(false, false));
  EXPECT_FALSE(modbusEnabled);
  EXPECT_EQ(iniWrites, 2);
  EXPECT_FALSE(front->Locator().Active());
  EXPECT_FALSE(front->SetModbusServerEnabled(false, false));
  EXPECT_EQ(iniWrites, 2);  // already off

  // The web server's setting alone keeps the responder on.
  httpEnabled = true;
  front->UpdateLocatorState();
  EXPECT_TRUE(front->Locator().Active());
  EXPECT_TRUE(dialogs.Take().empty());
}

TEST_F(ModbusSwitchTest, APortThatCannotBeBoundKeepsTheSetting) {
  plat::net::TcpServer other;
  other.SetOnExecute([](plat::net::TcpConnection&) {});
  other.Start(0, "127.0.0.1");
  TQmWebFrontSetup setup;
  setup.Modbus.IsModbusEnabled = [this] { return modbusEnabled; };
  setup.Modbus.SetModbusEnabled = [this](bool v) {
    modbusEnabled = v;
    ++iniWrites;
  };
  setup.Modbus.Access = [this] { return access; };
  setup.Modbus.Port = other.Port();
  setup.Modbus.LocatorPort = qmtest::FreeUdpPort();
  setup.Modbus.BindAddress = "127.0.0.1";
  front = std::make_unique<TQmWebFront>(setup);
  const std::string text = "MODBUS/TCP server could not start listening on port: " + std::to_string(other.Port());
  struct Case {
    bool showMessages;
    size_t shown;
  } cases[] = {{false, 0}, {true, 1}};
  for (const Case& c : cases) {
    EXPECT_FALSE(front->SetModbusServerEnabled(true, c.showMessages));
    EXPECT_TRUE(modbusEnabled);
    const auto shown = dialogs.Take();
    ASSERT_EQ(shown.size(), c.shown);
    if (c.shown) {
      EXPECT_EQ(shown[0].text, text);
    }
  }
  EXPECT_EQ(iniWrites, 1);
  EXPECT_NE(model.LogText().find(text), std::string::npos);
  // The setting, not the listening server, decides for the responder.
  EXPECT_TRUE(front->Locator().Active());
}

// The connection waits for the main thread (a coil write), and the main thread switches the
// slave off instead of answering: the switch returns, the connection closes, the units are freed.
TEST_F(ModbusSwitchTest, DisablingWhileAConnectionWaitsForTheMainThread) {
  ASSERT_TRUE(front->SetModbusServerEnabled(true, false));
  std::atomic<bool> closed{false};
  std::thread client([&] {
    auto c = Client();
    try {
      AskUnit(*c, 1, {1, 5, 0, 2, 0xFF, 0});
    } catch (const std::exception&) {
      closed = true;
    }
  });
  // Two notifications of the new connection, then its main-thread call.
  const auto end = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::seconds(60));
  while (queue->Pending() < 3 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(queue->Pending(), 3u);
  EXPECT_FALSE(front->SetModbusServerEnabled(false, false));
  client.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(front->ModbusServer().ConnectionCount(), 0u);
  // The call that the main thread never ran is dropped when it comes round.
  queue->ProcessMessages();
  uint8_t request[] = {1, 4, 0, 0, 0, 1}, reply[kModbusReplyRoom];
  TModbusEngine engine;
  EXPECT_EQ(engine.ProcessRequest(this, request, 6, reply, kModbusReplyRoom), -1);  // no units left
}

}  // namespace
