// The in-memory event queue: events queued from several threads at once while another thread
// takes them, and a disabled queue that frees what it is given.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "core/base/EventQueue.h"
#include "testsupport/RoundCounter.h"

TEST(EventQueue, KeepsEveryEventQueuedFromSeveralThreads) {
  TMemoryEventQueue queue;
  constexpr int kThreads = 4, kEach = 500;
  std::atomic<bool> done{false};
  std::vector<std::unique_ptr<TWSEvent>> taken;
  // The reader takes between the writers' events, every 100 of them, however the threads are
  // scheduled; before, every event could be queued before the reader had begun.
  qmtest::RoundCounter rounds(1);
  std::atomic<bool> allMet{true};
  std::thread reader([&] {
    while (!done.load()) {
      for (auto& e : queue.Take()) taken.push_back(std::move(e));
      rounds.Ended(0);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&queue, &rounds, &allMet, t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 100 == 0 && !rounds.WaitForEach()) allMet = false;
        auto e = std::make_unique<TAlarmStartEvent>();
        e->BatteryNo = t;
        e->ProbeNumber = i;
        queue.QueueEvent(std::move(e));
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  for (auto& e : queue.Take()) taken.push_back(std::move(e));

  EXPECT_TRUE(allMet.load()) << "the reader did not take between the writers' events";
  ASSERT_EQ(taken.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::pair<int, int>> seen;
  std::vector<int> lastOfWriter(kThreads, -1);
  for (const auto& e : taken) {
    auto* a = dynamic_cast<TAlarmStartEvent*>(e.get());
    ASSERT_NE(a, nullptr);
    seen.insert({a->BatteryNo, a->ProbeNumber});
    // One writer's events come out in the order it queued them.
    EXPECT_GT(a->ProbeNumber, lastOfWriter[static_cast<size_t>(a->BatteryNo)]);
    lastOfWriter[static_cast<size_t>(a->BatteryNo)] = a->ProbeNumber;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(queue.Count(), 0u);
}

TEST(EventQueue, DisabledQueueFreesWhatItIsGiven) {
  TMemoryEventQueue queue;
  queue.SetEnabled(false);
  queue.QueueEvent(std::make_unique<TInfoEvent>(etSystemChange, "{}"));
  queue.QueueEvent(nullptr);
  EXPECT_EQ(queue.Count(), 0u);
  queue.SetEnabled(true);
  queue.QueueEvent(std::make_unique<TInfoEvent>(etStringChange, "{}"));
  auto events = queue.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(dynamic_cast<TInfoEvent&>(*events[0]).EventType(), etStringChange);
}
