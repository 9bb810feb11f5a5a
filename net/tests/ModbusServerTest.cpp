// The Modbus slave server over the model, with the real main-thread bridge: the test thread is the
// main loop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/model/tests/SystemTestModel.h"
#include "net/uModbusServer.h"
#include "platform/MainThreadCall.h"
#include "platform/Messages.h"
#include "platform/net/TcpConnection.h"

namespace {

using Bytes = std::vector<uint8_t>;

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
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < end) queue->WaitAndProcess(5);
  }
  static Bytes Ask(plat::net::TcpConnection& c, uint16_t tid, const Bytes& pdu) {
    Bytes f{static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0, 0, static_cast<uint8_t>(pdu.size())};
    f.insert(f.end(), pdu.begin(), pdu.end());
    c.Write(f.data(), f.size());
    Bytes h(6);
    c.ReadBytes(h.data(), 6);
    Bytes body(static_cast<size_t>(h[4] << 8 | h[5]));
    c.ReadBytes(body.data(), body.size());
    return body;
  }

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

TEST_F(ModbusSlaveServerTest, DisablingDuringWriteTrafficCompletes) {
  std::atomic<int> answered{0};
  std::atomic<bool> stop{false};
  auto traffic = [&](Bytes pdu) {
    try {
      auto c = plat::net::TcpConnection::Connect("127.0.0.1", server.Port());
      c->SetReadTimeout(std::chrono::seconds(20));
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

}  // namespace
