// The component base: hand-over to the main thread, held messages, failure reports, sub-protocol
// routing, timers and the watchdog. Threads report; the test thread is the main thread.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "lib/websocket/wskWebSocket_Components.h"
#include "platform/MainThreadCall.h"
#include "testsupport/TestSupport.h"
#include "testsupport/ThreadWait.h"

using namespace wsk;

namespace {

// A connection over one end of a socket pair; the test holds the other end.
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
  ~PairConnection() override {
    if (peer >= 0) close(peer);
  }
  std::string URL() const override { return "ws://pair/"; }

 protected:
  void DoHandshake() override {}
};

class TestComponent : public TwskWSComponent_Client {
 public:
  std::atomic<int> heartbeats{0};
  ~TestComponent() override {
    DetachGuard();
    StopTimers();
  }
  bool WriteData(std::string_view) override { return false; }
  bool WriteData(const TMemoryStream&) override { return false; }
  using TwskWSComponent::DoNotifyHandshake;

 protected:
  void OnHeartBeatTimer(TwskTimer&) override { ++heartbeats; }
  void OnHeartBeatTimeoutTimer(TwskTimer&) override {}
};

// The main loop of the tests: the thread that builds it is the main thread.
class WsComponent : public ::testing::Test {
 protected:
  void SetUp() override {
    queue = std::make_shared<plat::MessageQueue>([](const plat::Message& m) { plat::DispatchMainThreadCall(m); });
    plat::SetMainWindow(queue);
  }
  void TearDown() override {
    plat::SetApplicationTerminating(false);
    plat::SetMainWindow(nullptr);
  }
  // Runs the loop until done() holds or a minute (scaled) passes; exceptions of handlers are
  // collected.
  template <class Pred>
  bool RunUntil(Pred done) {
    return qmtest::PumpUntil(done, [&] {
      try {
        queue->WaitAndProcess(5);
      } catch (const std::exception& e) {
        raised.push_back(e.what());
      }
    });
  }
  std::shared_ptr<plat::MessageQueue> queue;
  std::vector<std::string> raised;
};

}  // namespace

TEST_F(WsComponent, AsynchronousEventsArriveInOrderOnTheMainThread) {
  TestComponent comp;
  ASSERT_EQ(comp.NotifyEvents(), neAsynchronous);
  EXPECT_EQ(comp.WatchDog().Interval, 10);
  std::vector<std::string> events;
  std::atomic<bool> disconnected{false};
  std::weak_ptr<TwskWSConnection> seen;
  const auto mainId = std::this_thread::get_id();
  bool allOnMain = true;
  auto onMain = [&] { allOnMain = allOnMain && std::this_thread::get_id() == mainId; };
  comp.OnConnect = [&](TwskWSConnection*) { onMain(); events.push_back("connect"); };
  comp.OnMessage = [&](TwskWSConnection*, const std::string& t) { onMain(); events.push_back(t); };
  comp.OnBinary = [&](TwskWSConnection*, TMemoryStream& d) { onMain(); events.push_back("bin:" + d.Bytes()); };
  comp.OnDisconnect = [&](TwskWSConnection* c, int code) {
    onMain();
    EXPECT_NE(c, nullptr);
    events.push_back("disconnect:" + std::to_string(code));
    EXPECT_FALSE(seen.expired()) << "freed before its disconnection was delivered";
    disconnected = true;
  };

  std::thread reader([&] {
    auto conn = PairConnection::Make();
    seen = conn;
    // The peer closes with 3000: the reader reads it and reports the disconnection.
    const unsigned char close3000[] = {0x88, 0x02, 0x0B, 0xB8};
    ASSERT_EQ(write(conn->peer, close3000, 4), 4);
    comp.DoNotifyConnect(conn);
    for (const char* t : {"one", "two", "three"}) {
      conn->SetMsgReceived(t);
      comp.DoNotifyMessage(conn);
    }
    conn->MsgBinaryReceived().Assign("\x01\x02");
    comp.DoNotifyBinary(conn);
    conn->ReadData(false);
    EXPECT_EQ(conn->ErrorCode(), 3000);
    comp.DoNotifyDisconnect(std::move(conn));
  });
  reader.join();
  ASSERT_TRUE(RunUntil([&] { return disconnected.load(); }));
  EXPECT_EQ(events, (std::vector<std::string>{"connect", "one", "two", "three", "bin:\x01\x02", "disconnect:3000"}));
  EXPECT_TRUE(allOnMain);
  EXPECT_TRUE(seen.expired()) << "the disconnect drain kept the connection";
}

// A reader that hands messages over faster than the main thread takes them waits once
// kPendingLimit of them wait (so it reads no more from its socket); all arrive, in order, one
// main-thread call each. A reader told to end stops waiting.
TEST_F(WsComponent, ReceivedMessagesWaitingForTheMainThreadAreBounded) {
  constexpr int kLimit = static_cast<int>(TwskWSComponent_Base::kPendingLimit), kMessages = 3 * kLimit;
  TestComponent comp;
  std::vector<std::string> got;
  comp.OnMessage = [&](TwskWSConnection*, const std::string& t) { got.push_back(t); };
  std::atomic<int> handedOver{0};
  std::atomic<pid_t> readerTid{0};
  std::thread reader([&] {
    readerTid = qmtest::KernelThreadId();
    auto conn = PairConnection::Make();
    for (int i = 0; i < kMessages; ++i) {
      conn->SetMsgReceived(std::to_string(i));
      comp.DoNotifyMessage(conn);
      ++handedOver;
    }
  });
  // The main thread does not serve yet: the reader waits with kLimit handed over.
  ASSERT_TRUE(qmtest::WaitUntil(
      [&] { return handedOver.load() >= kLimit && qmtest::ThreadBlockedIn(readerTid.load(), {SYS_futex}); }));
  EXPECT_EQ(handedOver.load(), kLimit);
  EXPECT_EQ(queue->Pending(), static_cast<size_t>(kLimit));
  // One call handles one message: the loop's other calls come between them.
  EXPECT_EQ(queue->WaitAndProcess(5), static_cast<size_t>(kLimit));
  EXPECT_EQ(got.size(), static_cast<size_t>(kLimit));
  size_t most = 0;
  ASSERT_TRUE(RunUntil([&] {
    most = std::max(most, queue->Pending());
    return got.size() == static_cast<size_t>(kMessages);
  }));
  reader.join();
  EXPECT_LE(most, static_cast<size_t>(kLimit));
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], std::to_string(i));

  std::atomic<bool> ended{false};
  std::atomic<pid_t> stoppedTid{0};
  std::jthread stopped([&](std::stop_token stop) {
    stoppedTid = qmtest::KernelThreadId();
    plat::ScopedCallStopToken token(stop);
    auto conn = PairConnection::Make();
    for (int i = 0; i <= kLimit; ++i) comp.DoNotifyMessage(conn);
    ended = true;
  });
  ASSERT_TRUE(qmtest::WaitUntil([&] {
    return queue->Pending() >= static_cast<size_t>(kLimit) && qmtest::ThreadBlockedIn(stoppedTid.load(), {SYS_futex});
  }));
  EXPECT_FALSE(ended.load());
  stopped.request_stop();
  stopped.join();
  EXPECT_TRUE(ended.load());
}

TEST_F(WsComponent, HeldMessagesAreDeliveredInOrderOrCleared) {
  for (bool clear : {false, true}) {
    TestComponent comp;
    comp.SetNotifyEvents(neNoSync);
    std::vector<std::string> got;
    comp.OnMessage = [&](TwskWSConnection*, const std::string& t) { got.push_back(t); };
    comp.OnBinary = [&](TwskWSConnection*, TMemoryStream& d) { got.push_back("bin:" + d.Bytes()); };
    comp.SetQueueMessages(true);
    auto conn = PairConnection::Make();
    conn->MsgBinaryReceived().Assign("B");
    comp.DoNotifyBinary(conn);  // the binary message arrives first, yet comes after the texts
    for (const char* t : {"a", "b", "c"}) {
      conn->SetMsgReceived(t);
      comp.DoNotifyMessage(conn);
    }
    EXPECT_TRUE(got.empty());
    if (clear) comp.QueueClear();
    comp.SetQueueMessages(false);
    const std::vector<std::string> expected =
        clear ? std::vector<std::string>{} : std::vector<std::string>{"a", "b", "c", "bin:B"};
    EXPECT_EQ(got, expected);
  }
}

TEST_F(WsComponent, FailureReportsCloseTheConnection) {
  {  // No OnError handler: the connection is only closed.
    TestComponent comp;
    bool called = false;
    comp.OnException = [&](TwskWSConnection*, const std::exception&) { called = true; };
    comp.OnDisconnect = [&](TwskWSConnection*, int) { called = true; };
    auto conn = PairConnection::Make();
    ASSERT_TRUE(conn->Active());
    comp.DoError(conn, "broken");
    EXPECT_FALSE(conn->Active());
    queue->ProcessMessages();
    EXPECT_FALSE(called);
  }
  {  // With handlers: the error and the exception are delivered with their texts.
    TestComponent comp;
    std::vector<std::string> got;
    comp.OnError = [&](TwskWSConnection* c, const std::string& t) { got.push_back("error:" + t); };
    comp.OnException = [&](TwskWSConnection*, const std::exception& e) { got.push_back(std::string("exc:") + e.what()); };
    auto conn = PairConnection::Make();
    comp.DoError(conn, "broken");
    EXPECT_FALSE(conn->Active());
    comp.DoException(PairConnection::Make(), "raised");
    comp.DoError(nullptr, "no connection");  // delivered at once
    EXPECT_EQ(got, std::vector<std::string>{"error:no connection"});
    ASSERT_TRUE(RunUntil([&] { return got.size() == 3; }));
    EXPECT_EQ(got[1], "error:broken");
    EXPECT_EQ(got[2], "exc:raised");
  }
}

TEST_F(WsComponent, RaisingHandlerIsNotDeliveredAgain) {
  TestComponent comp;
  std::vector<std::string> got;
  comp.OnMessage = [&](TwskWSConnection*, const std::string& t) {
    got.push_back(t);
    if (t == "bad") throw std::runtime_error("handler failed");
  };
  std::thread reader([&] {
    auto conn = PairConnection::Make();
    for (const char* t : {"bad", "good1", "good2"}) {
      conn->SetMsgReceived(t);
      comp.DoNotifyMessage(conn);
    }
  });
  reader.join();
  ASSERT_TRUE(RunUntil([&] { return queue->Pending() == 0 && got.size() >= 3; }));
  EXPECT_EQ(got, (std::vector<std::string>{"bad", "good1", "good2"}));
  EXPECT_EQ(raised, std::vector<std::string>{"handler failed"});
}

TEST_F(WsComponent, SynchronousHandOverWaitsAndGivesUpAtShutdown) {
  TestComponent comp;
  comp.SetNotifyEvents(neSynchronous);
  std::vector<std::string> got;
  comp.OnMessage = [&](TwskWSConnection*, const std::string& t) { got.push_back(t); };
  comp.OnHandshake = [&](TwskWSConnection*, std::vector<std::string>& h) { h.push_back("X-Added: 1"); };
  std::atomic<bool> done{false};
  auto conn = PairConnection::Make();
  std::thread reader([&] {
    conn->SetMsgReceived("sync");
    comp.DoNotifyMessage(conn);
    EXPECT_EQ(got, std::vector<std::string>{"sync"});  // delivered before the reporter goes on
    comp.DoNotifyHandshake(conn);
    done = true;
  });
  ASSERT_TRUE(RunUntil([&] { return done.load(); }));
  reader.join();
  EXPECT_EQ(conn->HeadersResponse(), std::vector<std::string>{"X-Added: 1"});

  // The main thread is not serving; the program's end releases the waiting reporter.
  std::atomic<bool> released{false};
  std::atomic<pid_t> waiterTid{0};
  std::thread waiter([&] {
    waiterTid = qmtest::KernelThreadId();
    comp.DoNotifyHandshake(conn);
    released = true;
  });
  // Its call is queued and it waits for it.
  ASSERT_TRUE(qmtest::WaitUntil([&] { return queue->Pending() > 0 && qmtest::ThreadBlockedIn(waiterTid.load(), {SYS_futex}); }));
  EXPECT_FALSE(released.load());
  plat::SetApplicationTerminating(true);
  waiter.join();
  EXPECT_TRUE(released.load());
}

TEST_F(WsComponent, SubProtocolRouting) {
  TestComponent comp;
  comp.SetNotifyEvents(neNoSync);
  TwskWSProtocol chat, news;
  chat.Protocol = "chat";
  chat.Prefix = "esegece";
  news.Protocol = "news";
  std::vector<std::string> got;
  comp.OnMessage = [&](TwskWSConnection*, const std::string& t) { got.push_back("component:" + t); };
  chat.OnMessage = [&](TwskWSConnection*, const std::string& t) { got.push_back("chat:" + t); };
  news.OnMessage = [&](TwskWSConnection*, const std::string& t) { got.push_back("news:" + t); };
  EXPECT_EQ(comp.GetProtocols(), "");
  comp.AddProtocolObject(&news);
  comp.AddProtocolObject(&chat);
  EXPECT_EQ(chat.NotifyEvents(), neNoSync);
  EXPECT_EQ(comp.GetProtocols(), "esegece.chat,news");
  struct Case {
    const char* protocol;
    const char* expected;
  };
  const Case cases[] = {{"ESEGECE.CHAT", "chat:m"}, {"chat", "chat:m"}, {"news", "news:m"}, {"", "component:m"},
                        {"other", nullptr}};
  for (const Case& c : cases) {
    got.clear();
    auto conn = PairConnection::Make();
    conn->SetProtocol(c.protocol);
    conn->SetMsgReceived("m");
    comp.DoNotifyMessage(conn);
    const std::vector<std::string> expected =
        c.expected ? std::vector<std::string>{c.expected} : std::vector<std::string>{};
    EXPECT_EQ(got, expected) << c.protocol;
  }
  comp.RemoveProtocolObject(&chat);
  EXPECT_EQ(comp.GetProtocols(), "news");
}

TEST_F(WsComponent, TimerStoppedMidWaitNeverFires) {
  std::atomic<int> fired{0};
  {
    TwskTimer timer;
    timer.SetInterval(60000);
    timer.SetOnTimer([&](TwskTimer&) { ++fired; });
    timer.SetEnabled(true);
    EXPECT_TRUE(timer.Enabled());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    timer.SetEnabled(false);
  }  // freeing waits for the thread, which ends at once instead of after 60 s
  EXPECT_EQ(fired.load(), 0);

  // A running timer fires on its thread (neNoSync) and, queued, on the main thread.
  TwskTimer onThread, queued;
  std::atomic<int> threadTicks{0};
  int mainTicks = 0;
  const auto mainId = std::this_thread::get_id();
  onThread.SetInterval(1000);
  onThread.SetOnTimer([&](TwskTimer&) { ++threadTicks; });
  queued.SetInterval(1);  // rounded up to one second
  queued.SetNotifyEvents(neAsynchronous);
  queued.SetOnTimer([&](TwskTimer&) {
    EXPECT_EQ(std::this_thread::get_id(), mainId);
    ++mainTicks;
  });
  onThread.SetEnabled(true);
  queued.SetEnabled(true);
  ASSERT_TRUE(RunUntil([&] { return threadTicks >= 2 && mainTicks >= 2; }));
}

TEST_F(WsComponent, WatchdogStopsAfterItsAttempts) {
  TestComponent comp;
  comp.WatchDog().Enabled = true;
  comp.WatchDog().Interval = 1;
  comp.WatchDog().Attempts = 3;
  comp.DoStartWatchDog();
  ASSERT_NE(comp.WatchDogTimer(), nullptr);
  ASSERT_TRUE(RunUntil([&] { return comp.WatchDogTimer() == nullptr; }));
  EXPECT_EQ(comp.WatchDogAttempts(), 3);

  // A connection resets the attempts and stops a running watchdog.
  comp.DoStartWatchDog();
  ASSERT_TRUE(RunUntil([&] { return comp.WatchDogAttempts() == 4; }));
  comp.SetNotifyEvents(neNoSync);
  comp.DoNotifyConnect(PairConnection::Make());
  EXPECT_EQ(comp.WatchDogTimer(), nullptr);
  EXPECT_EQ(comp.WatchDogAttempts(), 0);

  // Heartbeat: a zero interval leaves the timer created but not enabled; a disconnection stops it.
  comp.HeartBeat().Enabled = true;
  comp.HeartBeat().Interval = 0;
  comp.DoStartHeartBeat();
  ASSERT_NE(comp.HeartBeatTimer(), nullptr);
  EXPECT_FALSE(comp.HeartBeatTimer()->Enabled());
  comp.HeartBeat().Interval = 1;
  comp.DoStartHeartBeat();
  EXPECT_TRUE(comp.HeartBeatTimer()->Enabled());
  ASSERT_TRUE(RunUntil([&] { return comp.heartbeats >= 1; }));
  comp.DoNotifyDisconnect(PairConnection::Make());
  EXPECT_EQ(comp.HeartBeatTimer(), nullptr);
}
