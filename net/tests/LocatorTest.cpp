// The discovery responder against a UDP client bound to 127.0.0.2 at the discovery port.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/model/tests/SystemTestModel.h"
#include "net/uLocator.h"
#include "testsupport/TestSupport.h"

namespace {

// The locator under test and a UDP client share one port, so a query sent by Ask travels over real
// sockets and the answer comes back through the client's read handler. The handler appends to
// replies under m and signals cv, and Ask sleeps on cv until something is there.
class LocatorTest : public ::testing::Test {
 protected:
  // The port is taken from the process id and lies within 42000..49999, so test processes running
  // side by side seldom meet: id 12345 gives 42000 + 4345 = 46345. Members are initialised in
  // declaration order, so port must stay declared before locator.
  LocatorTest() : model(std::vector<systest::Row>{}), port(static_cast<uint16_t>(42000 + getpid() % 8000)), locator(port) {}
  void SetUp() override {
    client.SetOnRead([this](plat::net::UdpServer&, std::string_view data, const std::string&, uint16_t) {
      std::lock_guard g(m);
      replies.emplace_back(data);
      cv.notify_all();
    });
    client.Start(port, "127.0.0.2");
  }
  // What came back within the wait (scaled: a short one where no answer is expected).
  std::vector<std::string> Ask(const std::string& query, std::chrono::milliseconds wait) {
    client.SendTo("127.255.255.255", port, query);
    std::unique_lock g(m);
    // Returns at the first reply, so a long wait costs time only when the answer fails to come,
    // while a query that expects silence uses up its whole wait.
    cv.wait_for(g, qmtest::Scaled(wait), [this] { return !replies.empty(); });
    std::vector<std::string> out;
    // Swapping leaves replies empty, so the next Ask does not take an old answer for its own.
    out.swap(replies);
    return out;
  }
  systest::Model model;  // for its log
  uint16_t port;
  TUdpLocator locator;
  plat::net::UdpServer client;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> replies;
};

TEST_F(LocatorTest, AnswersTheQueryAtTheDiscoveryPort) {
  locator.UpdateLocatorState(true, false);
  ASSERT_TRUE(locator.Active());
  EXPECT_EQ(Ask("x?QM?y", std::chrono::seconds(60)), std::vector<std::string>{"!QM!"});
  EXPECT_TRUE(Ask("?qm?", std::chrono::milliseconds(300)).empty());
  locator.UpdateLocatorState(false, false);
  EXPECT_FALSE(locator.Active());
  EXPECT_TRUE(Ask("?QM?", std::chrono::milliseconds(300)).empty());
  // Either flag alone turns the locator on; only false for both turns it off.
  locator.UpdateLocatorState(false, true);
  EXPECT_EQ(Ask("?QM?", std::chrono::seconds(60)), std::vector<std::string>{"!QM!"});
}

TEST(LocatorQuery, ExactCaseSensitiveMatchAnywhere) {
  EXPECT_TRUE(TUdpLocator::IsLocatorQuery("?QM?"));
  // The explicit length 7 keeps both zero bytes in the string; without it the text would end after
  // "a".
  EXPECT_TRUE(TUdpLocator::IsLocatorQuery(std::string("a\0?QM?\0", 7)));
  EXPECT_FALSE(TUdpLocator::IsLocatorQuery("?qm?"));
  EXPECT_FALSE(TUdpLocator::IsLocatorQuery("?QM"));
}

TEST(LocatorBind, TakenPortIsLogged) {
  systest::Model model(std::vector<systest::Row>{});
  // Another program holds the port without SO_REUSEADDR, so it cannot be shared.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  // A zeroed address leaves the port at 0, so the system picks a free one and getsockname tells
  // which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t taken = ntohs(addr.sin_port);
  TUdpLocator locator(taken);
  locator.UpdateLocatorState(true, true);
  EXPECT_FALSE(locator.Active());
  EXPECT_NE(model.LogText().find("UDP locator failed to bind to port: " + std::to_string(taken)), std::string::npos)
      << model.LogText();
  close(fd);
}

}  // namespace
