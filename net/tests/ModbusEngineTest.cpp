// The Modbus engine over units of test methods, in process and over raw sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <cstring>
#include <random>
#include <thread>

#include "net/uModbusEngine.h"
#include "platform/net/NetErrors.h"
#include "platform/net/TcpConnection.h"
#include "platform/net/TcpServer.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Unit B: registers hold their own number's low bits; coils are on for odd numbers; writes to
// 0x40001 succeed. Unit B+1: read-only (no write or coil methods). Main-thread calls run inline.
class ModbusEngineTest : public ::testing::Test {
 protected:
  // The two units answer to ids 5 and 6; the tests use 4 and 7 as ids just outside the range.
  static constexpr int kBase = 5;
  void SetUp() override {
    std::vector<std::unique_ptr<TModbusSlaveUnit>> units;
    // Runs the call on the thread that asks and counts it, so a test can tell how many main-thread
    // trips a request took.
    auto inline_ = [this](const std::function<void()>& fn) {
      ++mainThreadCalls;
      fn();
    };
    units.push_back(std::make_unique<TModbusVCLSlaveUnit>(
        [](int coil) { return coil % 2 == 1; },
        [this](int coil, bool on) {
          // The flag goes up before the lock is tried, so a test holding the gate can see that the
          // request is already inside the unit.
          if (coil == 9) {  // held until the test opens the gate
            coilWriteEntered = true;
            std::lock_guard hold(gate);
          }
          lastCoil = coil;
          lastCoilValue = on;
          return coil == 3;
        },
        [this](int reg) -> double {
          // Register -1 is how the engine asks for the status word of FC 7; the other numbers are
          // plain registers.
          if (reg == -1) return status;
          // The mask drops the area part of the number, so a holding register reads as its address
          // in the request: 0x40002 gives 2.
          return reg & 0xFFFF;
        },
        [this](int reg, uint16_t v) {
          lastRegister = reg;
          lastValue = v;
          return reg == 0x40001;
        },
        inline_));
    units.push_back(std::make_unique<TModbusVCLSlaveUnit>(nullptr, nullptr,
                                                          [](int) -> double { return -2.5; }, nullptr, inline_));
    // The ids are set while the units are still owned here, and run on from the base handed to
    // ModbusSetUnits.
    units[0]->SetUnitID(kBase);
    units[1]->SetUnitID(kBase + 1);
    ModbusSetUnits(kBase, std::move(units));
  }
  // The units are held outside the fixture and their methods capture it, so they must go before
  // the fixture does.
  void TearDown() override { FreeModbusSlaves(); }

  int Run(const Bytes& request, Bytes& reply) {
    // The 0xEE filling makes a byte that the engine counts but never writes show up in the
    // comparison. With a result of -1 the buffer keeps its full size and is no reply.
    reply.assign(kModbusReplyRoom, 0xEE);
    const int n = engine.ProcessRequest(this, request.data(), static_cast<int>(request.size()), reply.data(),
                                        kModbusReplyRoom);
    if (n >= 0) reply.resize(static_cast<size_t>(n));
    return n;
  }

  TModbusEngine engine;
  double status = 0x42;
  int lastCoil = -1, lastRegister = -1;
  bool lastCoilValue = false;
  uint16_t lastValue = 0;
  int mainThreadCalls = 0;
  std::mutex gate;
  // Set on a server thread and polled by the test's thread, hence atomic.
  std::atomic<bool> coilWriteEntered{false};
};

TEST_F(ModbusEngineTest, RequestsAndTheirReplies) {
  const uint8_t u = kBase;
  struct Case {
    const char* what;
    Bytes request;
    Bytes reply;
  };
  // Coils are packed with the first one asked for in bit 0. Ten coils from 0 have 1, 3, 5 and 7
  // on, which is 0xAA, and coil 9 in bit 1 of the next byte, 0x02; three from coil 1 are on, off,
  // on, which is 0x05. An exception reply is the code with 0x80 added and one more byte: 1 for an
  // unknown function or a zero quantity, 3 for a short or refused request. The read-only unit's
  // -2.5 rounds to even, -2, and is sent as 0xFFFE.
  const Case cases[] = {
      {"FC 3 at 0, three registers", {u, 3, 0, 0, 0, 3}, {u, 3, 6, 0, 0, 0, 1, 0, 2}},
      {"FC 4 from 0x10", {u, 4, 0, 0x10, 0, 1}, {u, 4, 2, 0, 0x10}},
      {"FC 3 quantity 0", {u, 3, 0, 0, 0, 0}, {u, 0x83, 1}},
      {"FC 4 quantity 0", {u, 4, 0, 0, 0, 0}, {u, 0x84, 1}},
      {"FC 1 ten coils", {u, 1, 0, 0, 0, 10}, {u, 1, 2, 0xAA, 0x02}},
      {"FC 1 from coil 1, three", {u, 1, 0, 1, 0, 3}, {u, 1, 1, 0x05}},
      {"FC 5 value 0x1234", {u, 5, 0, 3, 0x12, 0x34}, {u, 0x85, 3}},
      {"FC 5 on, accepted", {u, 5, 0, 3, 0xFF, 0}, {u, 5, 0, 3, 0xFF, 0}},
      {"FC 5 off, refused", {u, 5, 0, 2, 0, 0}, {u, 0x85, 3}},
      {"FC 6 accepted, echoed", {u, 6, 0, 1, 0x12, 0x34}, {u, 6, 0, 1, 0x12, 0x34}},
      {"FC 6 refused", {u, 6, 0, 0, 0, 6}, {u, 0x86, 3}},
      {"FC 7 status", {u, 7}, {u, 7, 0, 0x42}},
      {"FC 8", {u, 8, 0, 0, 0, 0}, {u, 0x88, 1}},
      {"FC 0x81: no function, the exception bit stays", {u, 0x81, 0, 0, 0, 1}, {u, 0x81, 1}},
      {"FC 3 short request", {u, 3, 0, 0}, {u, 0x83, 3}},
      {"FC 6 short request", {u, 6, 0, 1, 0x12}, {u, 0x86, 3}},
      {"FC 1 short request", {u, 1, 0, 0, 0}, {u, 0x81, 3}},
      {"FC 4 short request", {u, 4}, {u, 0x84, 3}},
      {"FC 5 short request", {u, 5, 0, 3, 0xFF}, {u, 0x85, 3}},
      {"read-only unit: negative value wraps", {u + 1, 4, 0, 0, 0, 1}, {u + 1, 4, 2, 0xFF, 0xFE}},
      {"read-only unit: no coils", {u + 1, 1, 0, 0, 0, 9}, {u + 1, 1, 2, 0, 0}},
      {"read-only unit: FC 5 refused", {u + 1, 5, 0, 0, 0xFF, 0}, {u + 1, 0x85, 3}},
      {"read-only unit: FC 6 refused", {u + 1, 6, 0, 0, 0, 1}, {u + 1, 0x86, 3}},
  };
  for (const Case& c : cases) {
    Bytes reply;
    const int n = Run(c.request, reply);
    EXPECT_EQ(n, static_cast<int>(c.reply.size())) << c.what;
    EXPECT_EQ(reply, c.reply) << c.what;
  }
  // The refused write of 6 to address 0 is the last one to reach a write method: the short FC 6
  // stops earlier and the read-only unit has no such method.
  EXPECT_EQ(lastRegister, 0x40000);
  EXPECT_EQ(lastValue, 6);
}

// All coils of one FC 1 request come from one main-thread call; register reads need none.
TEST_F(ModbusEngineTest, CoilsOfOneRequestInOneMainThreadCall) {
  Bytes reply;
  // 0x07E0 is 2016 coils, eight to a byte, so 252 data bytes follow the unit, the code and the
  // byte count.
  ASSERT_EQ(Run({kBase, 1, 0, 0, 0x07, 0xE0}, reply), 3 + 252);
  EXPECT_EQ(mainThreadCalls, 1);
  ASSERT_EQ(Run({kBase, 3, 0, 0, 0, 100}, reply), 3 + 200);
  EXPECT_EQ(mainThreadCalls, 1);
}

TEST_F(ModbusEngineTest, RequestsThatCloseTheConnection) {
  const uint8_t u = kBase;
  struct Case {
    const char* what;
    Bytes request;
  };
  // A result of -1 means no reply at all, unlike an exception reply. One byte has no function
  // code, and only ids 5 and 6 have a unit.
  const Case cases[] = {
      {"one byte", {u}},
      {"unit below the base", {u - 1, 3, 0, 0, 0, 1}},
      {"unit past the last", {u + 2, 3, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    Bytes reply;
    EXPECT_EQ(Run(c.request, reply), -1) << c.what;
  }
  Bytes reply;
  // Both reads stop at 252 data bytes: 126 registers or 2016 coils. One register or coil more
  // throws instead of giving an exception reply.
  EXPECT_EQ(Run({u, 3, 0, 0, 0, 126}, reply), 3 + 252);
  EXPECT_THROW(Run({u, 3, 0, 0, 0, 127}, reply), EModbusSlave);
  EXPECT_EQ(Run({u, 1, 0, 0, 0x07, 0xE0}, reply), 3 + 252);  // 2016 coils
  EXPECT_THROW(Run({u, 1, 0, 0, 0x07, 0xE1}, reply), EModbusSlave);
  // A status without a value cannot be put into a reply, so FC 7 throws, and with another
  // exception type than an oversized read.
  status = kModbusNoValue;
  EXPECT_THROW(Run({u, 7}, reply), EModbusEngine);
  // A failed request still puts its unit back.
  EXPECT_EQ(Run({u, 4, 0, 0, 0, 1}, reply), 5);
}

TEST(ModbusFraming, HeaderChecks) {
  struct Case {
    Bytes header;
    int length;
  };
  // Bytes 2 and 3, the protocol, must be zero, and bytes 4 and 5 are the length, high byte first,
  // accepted from 1 to 254. Anything else gives -1.
  const Case cases[] = {
      {{0, 1, 0, 0, 0, 6}, 6},     {{0, 1, 0, 1, 0, 6}, -1},  {{0, 1, 1, 0, 0, 6}, -1},
      {{0, 1, 0, 0, 0, 0}, -1},    {{0, 1, 0, 0, 0, 254}, 254}, {{0, 1, 0, 0, 0, 255}, -1},
      {{0, 1, 0, 0, 0xFF, 0xFF}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseModbusTCPHeader(c.header.data()), c.length);
}

TEST(ModbusValues, RoundingAndWrapping) {
  // Halves go to the even neighbour, so 2.5 falls and 3.5 rises. The result is then taken modulo
  // 65536: -15 becomes 65521, or 0xFFF1, and 65537 becomes 1.
  EXPECT_EQ(ModbusWordOf(2.5), 2);
  EXPECT_EQ(ModbusWordOf(3.5), 4);
  EXPECT_EQ(ModbusWordOf(-15.0), 0xFFF1);
  EXPECT_EQ(ModbusWordOf(kModbusNoValue), 0x8000);
  EXPECT_EQ(ModbusWordOf(65537.0), 1);
}

TEST_F(ModbusEngineTest, FuzzedRequestsGetAnAnswerOrAClose) {
  std::mt19937 rng(qmtest::FuzzSeed(34));
  const Bytes seeds[] = {{kBase, 3, 0, 0, 0, 3}, {kBase, 1, 0, 0, 0, 10}, {kBase, 6, 0, 1, 1, 2}, {kBase, 7}};
  for (int i = 0; i < 3000; ++i) {
    const Bytes& seed = seeds[i % 4];
    std::string s = qmtest::Mutate(std::string(seed.begin(), seed.end()), rng);
    // A mutation can lengthen the request, so it is cut to the longest one the engine is meant to
    // be given.
    if (s.size() > static_cast<size_t>(kModbusMaxRequestLength)) s.resize(kModbusMaxRequestLength);
    Bytes request(s.begin(), s.end());
    Bytes reply;
    // A std::runtime_error is an accepted outcome, since the server turns it into a close; an
    // exception of another kind still fails the test.
    try {
      const int n = Run(request, reply);
      EXPECT_LE(n, kModbusReplyRoom);
      // The request's bytes are looked at only when there is a reply, because a mutated request
      // may be too short to have them.
      if (n > 0) {
        EXPECT_GE(n, 3);
        EXPECT_EQ(reply[0], request[0]);
        // The top bit is masked on both sides: code 3 may come back as 3 or 0x83, and a request
        // can itself carry 0x81.
        EXPECT_EQ(reply[1] & 0x7F, request[1] & 0x7F);
        if (reply[1] & 0x80) {
          EXPECT_EQ(n, 3);  // an exception reply: unit, code, exception code
        }
      }
    } catch (const std::runtime_error&) {
    }
  }
}

// ---- over sockets

Bytes Frame(uint16_t tid, const Bytes& pdu, uint16_t protocol = 0) {
  // Six header bytes, each pair high byte first: transaction id, protocol, length. Here pdu begins
  // with the unit id, so the length counts it: id 0xBEEF with six bytes gives BE EF 00 00 00 06.
  Bytes f{static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), static_cast<uint8_t>(protocol >> 8),
          static_cast<uint8_t>(protocol), static_cast<uint8_t>(pdu.size() >> 8), static_cast<uint8_t>(pdu.size())};
  f.insert(f.end(), pdu.begin(), pdu.end());
  return f;
}

// Puts the same units behind a real server on the loopback address, so that framing, closing and
// several connections at once are tested along with the engine.
class ModbusServerTest : public ModbusEngineTest {
 protected:
  void SetUp() override {
    ModbusEngineTest::SetUp();
    server.SetOnExecute([](plat::net::TcpConnection& c) {
      ServeModbusConnection([&](void* d, size_t n) { c.ReadBytes(d, n); },
                            [&](const void* d, size_t n) { c.Write(d, n); }, &c);
    });
    // The slave's limits, small: a few clients at once, closed after two quiet seconds.
    server.SetMaxConnections(kMaxConnections);
    server.SetReadTimeout(std::chrono::seconds(2));
    // Port 0 lets the system choose, and Client asks the server which port it got.
    server.Start(0, "127.0.0.1");
  }
  void TearDown() override {
    // The server stops first, so no connection is still using the units when the base class frees
    // them.
    server.Stop();
    ModbusEngineTest::TearDown();
  }
  std::shared_ptr<plat::net::TcpConnection> Client() {
    auto c = plat::net::TcpConnection::Connect("127.0.0.1", server.Port());
    c->SetReadTimeout(qmtest::Scaled(std::chrono::seconds(60)));
    return c;
  }
  // Reads exactly one reply: the six header bytes, then as many as their last two announce. It
  // throws if the connection closes before that.
  static Bytes Ask(plat::net::TcpConnection& c, const Bytes& frame) {
    c.Write(frame.data(), frame.size());
    Bytes header(6);
    c.ReadBytes(header.data(), 6);
    Bytes body(static_cast<size_t>(header[4] << 8 | header[5]));
    c.ReadBytes(body.data(), body.size());
    header.insert(header.end(), body.begin(), body.end());
    return header;
  }
  static bool ClosedAfter(plat::net::TcpConnection& c, const Bytes& frame) {
    c.Write(frame.data(), frame.size());
    try {
      // One byte of reply is enough to say the connection was not closed; any exception from the
      // read counts as closed.
      c.ReadByte();
      return false;
    } catch (const std::exception&) {
      return true;
    }
  }
  static constexpr size_t kMaxConnections = 6;
  plat::net::TcpServer server;
};

TEST_F(ModbusServerTest, FramesOverASocket) {
  auto c = Client();
  // The length 7 covers unit, code, byte count and two registers of two bytes, and the transaction
  // id comes back unchanged.
  EXPECT_EQ(Ask(*c, Frame(0xBEEF, {kBase, 3, 0, 0, 0, 2})), (Bytes{0xBE, 0xEF, 0, 0, 0, 7, kBase, 3, 4, 0, 0, 0, 1}));
  EXPECT_EQ(Ask(*c, Frame(7, {kBase, 8})), (Bytes{0, 7, 0, 0, 0, 3, kBase, 0x88, 1}));
  EXPECT_TRUE(ClosedAfter(*Client(), Frame(1, {kBase, 3, 0, 0, 0, 1}, 1)));
  EXPECT_TRUE(ClosedAfter(*Client(), Frame(1, {kBase - 1, 3, 0, 0, 0, 1})));
  EXPECT_TRUE(ClosedAfter(*Client(), Frame(1, {kBase, 3, 0, 0, 0, 127})));
  // A length above 254 closes before anything past the header is read.
  EXPECT_TRUE(ClosedAfter(*Client(), Bytes{0, 1, 0, 0, 1, 0}));
  // The first connection still answers after the others were closed: a bad frame costs only the
  // connection it came on.
  EXPECT_EQ(Ask(*c, Frame(9, {kBase, 4, 0, 0, 0, 1})).size(), 6u + 5u);
}

TEST_F(ModbusServerTest, TwoClientsPollingOneUnit) {
  std::atomic<int> answered{0};
  auto poll = [&](uint16_t base) {
    auto c = Client();
    for (uint16_t i = 0; i < 200; ++i) {
      // The clients number their requests 0..199 and 1000..1199, so a reply delivered to the wrong
      // one has an id that does not match. Four registers make a body of 3 + 8 = 11 bytes.
      const Bytes r = Ask(*c, Frame(static_cast<uint16_t>(base + i), {kBase, 4, 0, 1, 0, 4}));
      if (r.size() == 6 + 11 && r[0] == static_cast<uint8_t>((base + i) >> 8) &&
          r[1] == static_cast<uint8_t>(base + i))
        ++answered;
    }
  };
  std::thread a(poll, 0), b(poll, 1000);
  a.join();
  b.join();
  EXPECT_EQ(answered.load(), 400);
}

// Mutated and random frames: each gets a reply to the request it carries, or a close; a second
// connection is served throughout. Every tenth client leaves its connection open after its frame
// (whole or not): the server closes those after its read time-out, and while they fill its limit
// further clients are closed at once instead of piling up.
TEST_F(ModbusServerTest, FuzzedFramesNeverStopTheServer) {
  std::mt19937 rng(qmtest::FuzzSeed(3401));
  auto steady = Client();
  std::vector<std::shared_ptr<plat::net::TcpConnection>> left;
  for (int i = 0; i < 80; ++i) {
    std::string s;
    // Every fourth round sends 1 to 40 random bytes; the others mutate a well-formed frame.
    if (i % 4 == 3) {
      s.resize(1 + rng() % 40);
      for (char& ch : s) ch = static_cast<char>(rng());
    } else {
      const Bytes f = Frame(static_cast<uint16_t>(i), {kBase, static_cast<uint8_t>(1 + i % 8), 0, 0, 0, 2});
      s = qmtest::Mutate(std::string(f.begin(), f.end()), rng);
    }
    const Bytes sent(s.begin(), s.end());
    auto c = Client();
    // A cut-off frame gets no answer, so this wait is short. It also keeps each round well within
    // the two quiet seconds after which the server would close the steady connection.
    c->SetReadTimeout(std::chrono::milliseconds(200));
    c->Write(s);
    try {
      Bytes header(6);
      c->ReadBytes(header.data(), 6);
      Bytes body(static_cast<size_t>(header[4] << 8 | header[5]));
      c->ReadBytes(body.data(), body.size());
      // A reply means the frame was whole: protocol 0, a length within 1..254 and its bytes sent.
      ASSERT_GE(sent.size(), 8u) << i;
      // Transaction id and protocol are echoed; the length is left out, as the reply has its own.
      // Bytes 6 and 7 of the frame, compared below, are the unit and the function code.
      EXPECT_EQ(Bytes(header.begin(), header.begin() + 4), Bytes(sent.begin(), sent.begin() + 4)) << i;
      ASSERT_GE(body.size(), 3u) << i;
      EXPECT_EQ(body[0], sent[6]) << i;
      EXPECT_EQ(body[1] & 0x7F, sent[7] & 0x7F) << i;
    } catch (const std::exception&) {
      // closed, or nothing to answer yet
    }
    // Rounds 5, 15 and so on to 75 leave eight clients open in all, more than the server's limit
    // of six.
    if (i % 10 == 5)
      left.push_back(c);
    else
      c->Close();
    EXPECT_EQ(Ask(*steady, Frame(static_cast<uint16_t>(i), {kBase, 4, 0, 0, 0, 1})).size(), 11u);
    EXPECT_LE(server.ConnectionCount(), kMaxConnections);
  }
  for (auto& c : left) {
    // Longer than the server's two seconds, so its close comes before this time-out.
    c->SetReadTimeout(std::chrono::seconds(10));
    bool closedByServer = false;
    try {
      // Only an exception ends this loop. ConnectionClosed is the expected one; a time-out lands
      // in the other handler and leaves the flag false.
      for (;;) c->ReadByte();  // what is left of a reply, then the close
    } catch (const plat::net::ConnectionClosed&) {
      closedByServer = true;
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(closedByServer);
  }
}

// A unit busy with one connection: a second connection addressing it waits and is answered.
TEST_F(ModbusServerTest, ABusyUnitKeepsTheSecondConnectionWaiting) {
  // Taken before the first request is sent, so the write to coil 9 is sure to block inside the
  // unit.
  std::unique_lock hold(gate);
  Bytes first, second;
  std::atomic<bool> secondDone{false};
  // A close instead of a reply leaves the reply empty.
  auto ask = [this](Bytes& out, std::shared_ptr<plat::net::TcpConnection> c, const Bytes& frame) {
    // An exception leaving a thread's function would end the whole test program, so it is caught
    // here.
    try {
      out = Ask(*c, frame);
    } catch (const std::exception&) {
    }
  };
  std::thread a(ask, std::ref(first), Client(), Frame(1, {kBase, 5, 0, 9, 0xFF, 0}));
  const auto end = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::seconds(60));
  while (!coilWriteEntered && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(coilWriteEntered.load());
  std::thread b([&] {
    ask(second, Client(), Frame(2, {kBase, 4, 0, 0, 0, 1}));
    secondDone = true;
  });
  // A pause can only give the second request time to finish wrongly; on a slow machine it may
  // notice less, but it does not fail a correct server.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(secondDone.load());  // neither answered nor closed: waiting for the unit
  // Must come before the joins: the first request cannot return until the gate is open, and the
  // second waits for the first.
  hold.unlock();
  a.join();
  b.join();
  EXPECT_EQ(first, (Bytes{0, 1, 0, 0, 0, 3, kBase, 0x85, 3}));  // coil 9 is refused
  EXPECT_EQ(second, (Bytes{0, 2, 0, 0, 0, 5, kBase, 4, 2, 0, 0}));
}

}  // namespace
