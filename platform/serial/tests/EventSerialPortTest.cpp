// The event-driven serial port on pseudo-terminals linked as dev/COMn in a temporary program
// folder: the data-available event on the watcher thread, single-character reads, the send queue,
// the line defaults and the availability test.
#include "platform/serial/EventSerialPort.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial/SerialPort.h"
#include "platform/serial/tests/PtyPair.h"
#include "testsupport/TestSupport.h"

using plat::ESerialPortError;
using plat::EventSerialPort;

namespace {

// Links a device as port n of the program folder.
void LinkPort(const qmtest::ScopedHome& home, int n, const std::filesystem::path& target) {
  std::filesystem::create_directories(home / "dev");
  std::filesystem::create_symlink(target, home / "dev" / ("COM" + std::to_string(n)));
}

// What the handler saw, for the test thread to wait on.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> counts;
  std::string text;
  bool onWatcher = true;

  void Attach(EventSerialPort& port, std::thread::id testThread) {
    port.SetOnTriggerAvail([this, testThread](EventSerialPort& p, int count) {
      std::string got;
      for (int i = 0; i < count; ++i) got += p.GetChar();
      std::lock_guard g(m);
      counts.push_back(count);
      text += got;
      onWatcher = onWatcher && std::this_thread::get_id() != testThread;
      cv.notify_all();
    });
  }
  bool WaitForText(size_t size) {
    std::unique_lock g(m);
    return cv.wait_for(g, qmtest::Scaled(std::chrono::seconds(60)), [&] { return text.size() >= size; });
  }
};

// A port open on a pseudo-terminal linked as dev/COM7, its events recorded.
class EventSerialPortData : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    LinkPort(home_, 7, pty_.path());
    events_.Attach(port_, std::this_thread::get_id());
    port_.SetComNumber(7);
    port_.SetOpen(true);
  }

  qmtest::ScopedHome home_;
  PtyPair pty_;
  Events events_;  // outlives the port, whose watcher reports to it
  EventSerialPort port_;
};

}  // namespace

TEST(EventSerialPortOpen, OpeningFailsClearlyAndLeavesThePortClosed) {
  qmtest::ScopedHome home;
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  LinkPort(home, 3, pty.path());
  LinkPort(home, 4, home / "missing");
  qmtest::WriteFile(home / "plain", "x");
  LinkPort(home, 5, home / "plain");

  EventSerialPort holder;
  holder.SetComNumber(3);
  holder.SetOpen(true);
  ASSERT_TRUE(holder.Open());
  for (int n : {0, 3, 4, 5}) {
    EventSerialPort port;
    port.SetComNumber(n);
    EXPECT_THROW(port.SetOpen(true), ESerialPortError) << n;
    EXPECT_FALSE(port.Open()) << n;
    EXPECT_FALSE(port.PutString("x")) << n;
    EXPECT_THROW(port.GetChar(), ESerialPortError) << n;
  }
  holder.SetOpen(false);
  EXPECT_FALSE(holder.Open());
  holder.SetOpen(true);  // the port can be opened again after it was closed
  EXPECT_TRUE(holder.Open());
}

TEST(EventSerialPortOpen, LineDefaultsAre9600Baud8N1WithoutFlowControl) {
  qmtest::ScopedHome home;
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  LinkPort(home, 2, pty.path());
  EventSerialPort port;
  EXPECT_EQ(port.Baud(), 9600u);
  port.SetComNumber(2);
  port.SetOpen(true);
  // The master of a pseudo-terminal reports the settings of its terminal end.
  termios t{};
  int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::tcgetattr(fd, &t), 0);
  ::close(fd);
  EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B9600));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
}

TEST_F(EventSerialPortData, TheEventComesOnTheWatcherThreadWithEveryWaitingByte) {
  // A burst beyond 256 bytes: every byte arrives, none is left behind in the queue.
  std::vector<uint8_t> burst(300);
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>(i);
  pty_.Send(burst);
  ASSERT_TRUE(events_.WaitForText(burst.size()));
  {
    std::lock_guard g(events_.m);
    EXPECT_EQ(events_.text, std::string(burst.begin(), burst.end()));
    EXPECT_TRUE(events_.onWatcher);
    int sum = 0;
    for (int c : events_.counts) sum += c;
    EXPECT_EQ(sum, 300);
  }
  EXPECT_EQ(port_.InBuffUsed(), 0);

  ASSERT_TRUE(port_.PutString("O:1000010\r"));
  const auto answer = pty_.Receive(10);
  EXPECT_EQ(std::string(answer.begin(), answer.end()), "O:1000010\r");
}

TEST_F(EventSerialPortData, RandomChunksArriveWholeAndInOrder) {
  std::mt19937 random(4096);
  std::string sent;
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> chunk(1 + random() % 64);
    for (auto& b : chunk) b = static_cast<uint8_t>(random());
    pty_.Send(chunk);
    sent.append(chunk.begin(), chunk.end());
  }
  ASSERT_TRUE(events_.WaitForText(sent.size()));
  std::lock_guard g(events_.m);
  EXPECT_EQ(events_.text, sent);
  for (int c : events_.counts) EXPECT_LE(c, static_cast<int>(EventSerialPort::kQueueSize));
}

TEST_F(EventSerialPortData, TheSendQueueHoldsWhatTheLineCannotTakeAndSendsItLater) {
  EXPECT_FALSE(port_.PutString(std::string(EventSerialPort::kQueueSize + 1, 'x')));
  EXPECT_EQ(port_.OutBuffUsed(), 0);

  // Nobody reads the far end: the terminal fills up, then the queue, then a string is refused.
  const std::string chunk(1000, 'y');
  size_t queued = 0;
  bool refused = false;
  for (int i = 0; i < 1000 && !refused; ++i) {
    if (port_.PutString(chunk)) queued += chunk.size();
    else refused = true;
  }
  ASSERT_TRUE(refused);
  EXPECT_GT(port_.OutBuffUsed(), 0);

  // The far end starts reading: the watcher sends the rest of the queue.
  pty_.SetNonBlocking();
  size_t received = 0;
  const auto deadline = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::seconds(60));
  while (received < queued && std::chrono::steady_clock::now() < deadline) {
    const auto got = pty_.Receive(65536);
    for (uint8_t b : got) ASSERT_EQ(b, 'y');
    received += got.size();
  }
  EXPECT_EQ(received, queued);
  EXPECT_EQ(port_.OutBuffUsed(), 0);
}

TEST(EventSerialPortAvailability, FreeAndHeldPortsAreAvailableMissingOnesAreNot) {
  qmtest::ScopedHome home;
  PtyPair free, held;
  ASSERT_TRUE(free.ok() && held.ok());
  LinkPort(home, 1, free.path());
  LinkPort(home, 2, held.path());
  LinkPort(home, 3, home / "missing");
  qmtest::WriteFile(home / "plain", "x");
  LinkPort(home, 4, home / "plain");
  plat::SerialPort holder;
  ASSERT_TRUE(holder.Open(held.path(), {}));
  struct Case {
    int port;
    bool available;
  } cases[] = {{1, true}, {2, true}, {3, false}, {4, false}, {0, false}, {-1, false}};
  for (const auto& c : cases) EXPECT_EQ(EventSerialPort::IsPortAvailable(c.port), c.available) << c.port;
  // The test leaves a free port free.
  plat::SerialPort after;
  EXPECT_TRUE(after.Open(free.path(), {}));
}
