// Bounded, seeded fuzzing of the frame reader: random and mutated frame streams from a socket
// pair end in a close code or a clean error, never a crash (run under ASan).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "lib/websocket/wskWebSocket_Classes.h"
#include "platform/net/NetErrors.h"
#include "testsupport/Fuzz.h"

using namespace wsk;

namespace {

class FuzzConnection : public TwskWSConnection {
 public:
  std::string URL() const override { return "ws://fuzz/"; }
  void Open() { SetEnabled(true); }

 protected:
  void DoHandshake() override {}
};

std::string H(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Valid streams the mutations start from.
std::vector<std::string> Seeds() {
  return {
      H({0x81, 0x05}) + "Hello",
      H({0x81, 0x85, 1, 2, 3, 4, 'H' ^ 1, 'e' ^ 2, 'l' ^ 3, 'l' ^ 4, 'o' ^ 1}),
      H({0x01, 0x03}) + "Hel" + H({0x89, 0x02}) + "pp" + H({0x80, 0x02}) + "lo",
      H({0x82, 0x7E, 0x00, 0x80}) + std::string(128, '\x07'),
      H({0x88, 0x05, 0x0B, 0xB8}) + "abc",
      H({0x8A, 0x00, 0x89, 0x01}) + "x",
      H({0xC1, 0x07, 0xF2, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00}),  // compressed "Hello"
      H({0x00}) + "hixie" + H({0xFF, 0xFF, 0x00}),
  };
}

}  // namespace

TEST(WsFuzz, FrameStreamsEndInACloseOrACleanError) {
  std::mt19937 rng(qmtest::FuzzSeed(6140));
  const auto seeds = Seeds();
  int closes = 0, messages = 0;
  for (int i = 0; i < 2500; ++i) {
    std::string input;
    if (i % 5 == 0) {
      input = qmtest::RandomText(rng, std::string_view("\x00\x01\x02\x08\x09\x0a\x7e\x7f\x80\x81\x82\x88\x89\x8a\xc1\xfeHello", 20), 300);
    } else {
      for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k) input += seeds[rng() % seeds.size()];
      input = qmtest::Mutate(input, rng, std::string_view("\x00\x7e\x7f\x80\xff", 5));
    }
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    shutdown(fds[1], SHUT_WR);
    auto c = std::make_shared<FuzzConnection>();
    c->SetTCPConnection(std::make_shared<TwskTcpTransport>(plat::net::TcpConnection::Adopt(fds[0])));
    c->SetValidateUTF8(rng() % 2);
    c->SetSpecification(i % 11 == 0 ? spHixie76 : spRFC6455);
    if (i % 3 == 0) {
      c->Extensions().SetMode(appClient);
      c->Extensions().PerMessage_Deflate().SetEnabled(true);
      c->Extensions().DecodeExtensions("permessage-deflate");
    }
    c->OnMessage = [&](TwskWSConnection&, const std::string&) { ++messages; };
    c->OnBinary = [&](TwskWSConnection&, TMemoryStream&) { ++messages; };
    c->Open();
    const bool errorIfNotMasked = rng() % 4 == 0;
    try {
      while (c->Active()) c->ReadData(errorIfNotMasked);
    } catch (const TwskWSException&) {
      ++closes;  // a protocol error, answered with a close frame
    } catch (const plat::net::SocketError&) {
      // the stream ended inside a frame
    }
    close(fds[1]);
  }
  // The run exercises both outcomes, so the reader is not stopped early by something else.
  EXPECT_GT(closes, 100);
  EXPECT_GT(messages, 100);
}
