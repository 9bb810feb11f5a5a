// Handlers of single message numbers on a thread's queue, and sends that give up after a time.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Messages.h"

using namespace plat;

TEST(MessageHandlers, NumbersFromWmUserAndOneHandlerPerKeyAndNumber) {
  MessageQueue queue(nullptr);
  int a = 0, b = 0;
  EXPECT_EQ(queue.AddMessageHandler(&a, 0, [](const Message&, int64_t&) {}), WM_USER);
  EXPECT_EQ(queue.AddMessageHandler(&a, 0, [](const Message&, int64_t&) {}), WM_USER + 1);
  EXPECT_EQ(queue.AddMessageHandler(&b, 0x11, [](const Message&, int64_t&) {}), 0x11u);
  EXPECT_EQ(queue.AddMessageHandler(&b, 0x11, [](const Message&, int64_t&) {}), 0u);  // already there
  EXPECT_EQ(queue.AddMessageHandler(&a, 0x11, [](const Message&, int64_t&) {}), 0x11u);
  EXPECT_EQ(queue.HandlerCount(), 4u);
  EXPECT_EQ(queue.RemoveMessageHandler(&a, WM_USER), 3u);
  // The freed number is the lowest free one again.
  EXPECT_EQ(queue.AddMessageHandler(&b, 0, [](const Message&, int64_t&) {}), WM_USER);
  EXPECT_EQ(queue.RemoveMessageHandler(&a), 2u);
  EXPECT_EQ(queue.RemoveMessageHandler(&b), 0u);
}

TEST(MessageHandlers, SendFromAnotherThreadGetsTheHandlersResult) {
  std::vector<int> order;
  MessageQueue queue([&](const Message&) { order.push_back(0); });
  int key1 = 0, key2 = 0;
  const uint32_t msg = queue.AddMessageHandler(&key1, 0, [&](const Message& m, int64_t& r) {
    order.push_back(1);
    r = m.lParam * 2;
  });
  queue.AddMessageHandler(&key2, msg, [&](const Message&, int64_t& r) {
    order.push_back(2);
    r += 1;
  });
  std::atomic<bool> done{false};
  int64_t result = -1;
  bool ok = false;
  std::thread sender([&] {
    ok = queue.SendTimeout(msg, 0, 20, 10000, &result);
    done = true;
  });
  while (!done.load()) queue.WaitAndProcess(5);
  sender.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(result, 41);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // From the owner thread itself the message is handled at once.
  result = 0;
  EXPECT_TRUE(queue.SendTimeout(msg, 0, 5, 0, &result));
  EXPECT_EQ(result, 11);
}

TEST(MessageHandlers, SendGivesUpWhenTheOwnerDoesNotAnswer) {
  MessageQueue queue(nullptr);
  int key = 0, calls = 0;
  const uint32_t msg = queue.AddMessageHandler(&key, 0, [&](const Message&, int64_t&) { ++calls; });
  bool ok = true;
  std::thread sender([&] { ok = queue.SendTimeout(msg, 0, 0, 30); });
  sender.join();  // nobody drains the queue
  EXPECT_FALSE(ok);
  // The message stays queued and is still handled later.
  EXPECT_EQ(queue.ProcessMessages(), 1u);
  EXPECT_EQ(calls, 1);
  // A send during shutdown is refused.
  queue.Shutdown();
  std::thread late([&] { ok = queue.SendTimeout(msg, 0, 0, 1000); });
  late.join();
  EXPECT_FALSE(ok);
}
