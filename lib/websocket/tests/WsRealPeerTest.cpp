// Our connection against real WebSocket peers: a Boost.Beast server in this process and Python's
// websockets library (Debian's /usr/bin/python3), each with and without permessage-deflate.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <random>
#include <thread>

#include "lib/websocket/tests/WsTestClient.h"
#include "testsupport/TestSupport.h"

using namespace wsk;
using wsktest::TestClientConnection;

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A Beast echo server for one connection; "close:N" closes with code N.
class BeastEchoServer {
 public:
  explicit BeastEchoServer(bool deflate)
      : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, deflate] { Run(deflate); });
  }
  ~BeastEchoServer() {
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  // The close code that ended the connection, once the server is done.
  int Finish() {
    thread_.join();
    return closeCode_;
  }

 private:
  void Run(bool deflate) {
    tcp::socket socket(ioc_);
    acceptor_.accept(socket);
    websocket::stream<tcp::socket> ws(std::move(socket));
    try {
      if (deflate) {
        websocket::permessage_deflate pmd;
        pmd.server_enable = true;
        ws.set_option(pmd);
      }
      ws.read_message_max(32 * 1024 * 1024);
      ws.accept();
      while (true) {
        beast::flat_buffer buffer;
        ws.read(buffer);
        const std::string message = beast::buffers_to_string(buffer.data());
        if (ws.got_text() && message.starts_with("close:")) {
          closeCode_ = std::stoi(message.substr(6));
          ws.close(websocket::close_reason(static_cast<websocket::close_code>(closeCode_), "bye"));
          return;
        }
        ws.text(ws.got_text());
        ws.write(buffer.data());
      }
    } catch (const beast::system_error& e) {
      // We close the TCP connection right after our close frame, so Beast's answer may fail to
      // go out; the close frame it read is what counts.
      closeCode_ = ws.reason().code != 0 ? ws.reason().code : -1;
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  int closeCode_ = 0;
};

struct Received {
  std::vector<std::string> texts, binaries;
  void Attach(TestClientConnection& c) {
    c.OnMessage = [this](TwskWSConnection&, const std::string& t) { texts.push_back(t); };
    c.OnBinary = [this](TwskWSConnection&, TMemoryStream& s) { binaries.push_back(s.Bytes()); };
  }
};

template <class Pred>
bool ReadUntil(TestClientConnection& c, Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::seconds(60));
  while (!done() && c.Active() && std::chrono::steady_clock::now() < deadline) c.ReadData(false);
  return done();
}

// Text, 1 MiB of text and 1 MiB of random binary echoed byte for byte; our ping answered.
void ExerciseEcho(TestClientConnection& c, Received& r, bool deflate) {
  EXPECT_EQ(c.Extensions().Compression(), deflate);
  const std::string text = "Hello, w\xC3\xB6rld \xE2\x82\xAC";
  c.WriteData(text);
  ASSERT_TRUE(ReadUntil(c, [&] { return r.texts.size() == 1; }));
  EXPECT_EQ(r.texts[0], text);

  std::string bigText(1024 * 1024, ' ');
  for (size_t i = 0; i < bigText.size(); ++i) bigText[i] = static_cast<char>('a' + (i * 31 + i / 977) % 26);
  c.WriteData(bigText);
  ASSERT_TRUE(ReadUntil(c, [&] { return r.texts.size() == 2; }));
  EXPECT_TRUE(r.texts[1] == bigText);

  std::mt19937 rng(35);
  std::string bin(1024 * 1024, '\0');
  for (char& b : bin) b = static_cast<char>(rng());
  c.WriteData(TMemoryStream(bin));
  ASSERT_TRUE(ReadUntil(c, [&] { return r.binaries.size() == 1; }));
  EXPECT_TRUE(r.binaries[0] == bin);

  c.Ping("abc");
  ASSERT_TRUE(ReadUntil(c, [&] { return c.LastPong().Days() > 0; }));
}

class WsRealPeer : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(WsRealPeer, BeastEchoAndCloseFromThePeer) {
  const bool deflate = GetParam();
  BeastEchoServer server(deflate);
  auto c = TestClientConnection::Open(server.port(), deflate);
  Received r;
  r.Attach(*c);
  ASSERT_TRUE(c->Handshake()) << c->handshakeError;
  ExerciseEcho(*c, r, deflate);
  c->WriteData(std::string("close:4001"));
  EXPECT_EQ(c->ReadUntilClosed(), "");
  EXPECT_EQ(c->ErrorCode(), 4001);
  EXPECT_FALSE(c->Active());
  EXPECT_EQ(server.Finish(), 4001);
}

TEST_P(WsRealPeer, BeastSeesOurClose) {
  BeastEchoServer server(GetParam());
  auto c = TestClientConnection::Open(server.port(), GetParam());
  ASSERT_TRUE(c->Handshake());
  c->Disconnect();
  EXPECT_EQ(server.Finish(), 1000);
}

TEST_P(WsRealPeer, PythonWebsocketsEchoPingAndCloses) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  const bool deflate = GetParam();
  const std::string script = qmtest::ShellQuote((qmtest::SourceDir() / "lib/websocket/tests/ws_echo_peer.py").string());
  const std::string mode = deflate ? " deflate" : " plain";
  {  // The peer closes with 4001.
    wsktest::PeerProcess peer("/usr/bin/python3 " + script + " PORTFILE" + mode);
    ASSERT_NE(peer.port(), 0) << peer.Output();
    auto c = TestClientConnection::Open(peer.port(), deflate);
    Received r;
    r.Attach(*c);
    ASSERT_TRUE(c->Handshake()) << c->handshakeError;
    ExerciseEcho(*c, r, deflate);
    c->WriteData(std::string("pingme"));  // the peer pings us and waits for our pong
    ASSERT_TRUE(ReadUntil(*c, [&] { return r.texts.size() == 3; }));
    EXPECT_EQ(r.texts[2], "ponged");
    c->WriteData(std::string("close:4001"));
    EXPECT_EQ(c->ReadUntilClosed(), "");
    EXPECT_EQ(c->ErrorCode(), 4001);
    const std::string out = peer.Output();
    EXPECT_NE(out.find(deflate ? "extensions=permessage-deflate" : "extensions=\n"), std::string::npos) << out;
    // The close frame the peer got back: ours always answers with 1000.
    EXPECT_NE(out.find("closed code=1000"), std::string::npos) << out;
  }
  {  // We close with 1000 first.
    wsktest::PeerProcess peer("/usr/bin/python3 " + script + " PORTFILE" + mode);
    ASSERT_NE(peer.port(), 0);
    auto c = TestClientConnection::Open(peer.port(), deflate);
    ASSERT_TRUE(c->Handshake());
    c->Disconnect();
    const std::string out = peer.Output();
    EXPECT_NE(out.find("closed code=1000"), std::string::npos) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Compression, WsRealPeer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Deflate" : "Plain"; });
