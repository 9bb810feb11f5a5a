// Connection parts that no peer program needs: the Hixie-76 framing, the event-stream writer, the
// channel list and the cached identity, over a socket pair.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/websocket/wskWebSocket_Classes.h"

using namespace wsk;

namespace {

// Drives a connection object over a local socket pair, so a test can play the remote side byte by
// byte. The handshake does nothing, so framing works as soon as the connection is enabled. Tests
// push raw bytes in with Send and let ReadData parse them, or call a write method and compare the
// exact bytes Written drains from the other end. Callbacks record what the connection reports, in
// order.
class PairConnection : public TwskWSConnection {
 public:
  int peer = -1;
  static std::shared_ptr<PairConnection> Make() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto c = std::make_shared<PairConnection>();
    c->SetTCPConnection(std::make_shared<TwskTcpTransport>(plat::net::TcpConnection::Adopt(fds[0])));
    c->peer = fds[1];
    c->SetEnabled(true);
    return c;
  }
  // A connection that never went through Make still has peer at -1, where close merely fails.
  ~PairConnection() override { close(peer); }
  std::string URL() const override { return "ws://pair/"; }
  void Send(const std::string& bytes) { ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // What we wrote to the peer so far.
  std::string Written() {
    std::string out;
    char buf[4096];
    pollfd p{peer, POLLIN, 0};
    // Output counts as complete after 50 ms of silence, so a check for "" waits that long. Reading
    // drains the socket, so a later call returns just the newer bytes. Once the other end is
    // closed, poll keeps reporting it readable, and without the break on a zero read the loop
    // would not end.
    while (poll(&p, 1, 50) > 0) {
      const ssize_t n = read(peer, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 protected:
  void DoHandshake() override {}
};

}  // namespace

TEST(WsConnection, Hixie76Framing) {
  auto c = PairConnection::Make();
  c->SetSpecification(spHixie76);
  c->SetTransport(trpHixie76);
  std::vector<std::string> texts;
  c->OnMessage = [&](TwskWSConnection&, const std::string& t) { texts.push_back(t); };
  // The explicit length keeps the NUL bytes. 00 'h' 'i' FF gives "hi", 00 FF gives an empty text,
  // 07 lies outside a frame and is skipped, and FF 00 closes.
  c->Send(std::string("\x00hi\xFF\x00\xFF\x07\xFF\x00", 9));  // two texts, a stray byte, the closing handshake
  c->ReadData(false);
  EXPECT_EQ(texts, (std::vector<std::string>{"hi", ""}));
  EXPECT_EQ(c->Written(), std::string("\xFF\x00", 2));
  EXPECT_TRUE(c->Active());  // the closing handshake leaves the TCP connection open

  c->WriteData(std::string("hey"));
  EXPECT_EQ(c->Written(), std::string("\x00hey\xFF", 5));
  c->WriteData(TMemoryStream(std::string("bin")));  // binary has no Hixie-76 form
  c->Ping("p");                                      // nor has ping: nothing is sent
  EXPECT_EQ(c->Written(), "");
  c->Disconnect();
  EXPECT_EQ(c->Written(), std::string("\xFF\x00", 2));
  EXPECT_FALSE(c->Active());
}

TEST(WsConnection, EventStreamWriter) {
  auto c = PairConnection::Make();
  c->SetTransport(trpSSE);
  c->WriteData(std::string("hello"));
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
      "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
      "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\nPragma: no-cache\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(c->Written(), head + "data: hello\r\n");
  c->WriteData(std::string("event: x"));
  // Text that already starts with an event field goes out without the "data: " prefix that "hello"
  // got.
  EXPECT_EQ(c->Written(), head + "event: x\r\n");
  c->Ping("7");
  EXPECT_EQ(c->Written(), head + "event: ping\ndata: 7\r\n");
}

TEST(WsConnection, ChannelList) {
  auto c = PairConnection::Make();
  std::vector<std::string> events;
  c->OnUpdate = [&](TwskWSConnection&, int type) { events.push_back("update" + std::to_string(type)); };
  c->OnSubscription = [&](TwskWSConnection&, const std::string& s) { events.push_back("+" + s); };
  c->OnUnSubscription = [&](TwskWSConnection&, const std::string& s) { events.push_back("-" + s); };
  // The second "news" is a duplicate and raises neither callback.
  c->DoSubscribe("news,sport,news");
  EXPECT_EQ(events, (std::vector<std::string>{"update0", "+news", "update0", "+sport"}));
  // One match in the list is enough: "weather" is unknown, "sport" is subscribed.
  EXPECT_TRUE(c->Subscribed("weather,sport"));
  EXPECT_TRUE(c->Subscribed(""));
  EXPECT_FALSE(c->Subscribed("weather"));
  events.clear();
  c->DoUnSubscribe("weather,news");
  EXPECT_EQ(events, (std::vector<std::string>{"update0", "-news"}));
  EXPECT_EQ(c->Subscriptions().DelimitedText(), "sport");
  EXPECT_EQ(c->LastSubscription(), "sport");
  EXPECT_EQ(c->LastUnSubscription(), "news");
}

TEST(WsConnection, IdentityIsCached) {
  auto c = PairConnection::Make();
  const std::string guid = c->Guid();
  EXPECT_EQ(guid.size(), 32u);
  EXPECT_EQ(c->Guid(), guid);
  EXPECT_EQ(c->Port(), 0);  // a socket pair has no port
  c->SetData(std::make_unique<TwskConnectionData>());
  EXPECT_NE(c->Data(), nullptr);
  // A connection without transport is not active and reads nothing.
  auto bare = std::make_shared<PairConnection>();
  EXPECT_FALSE(bare->Active());
  // Passes by returning without an exception.
  bare->ReadData(false);
}
