#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "platform/Messages.h"
#include "testsupport/TestSupport.h"

using namespace plat;

namespace {
struct CellRef {
  int battery, string, cell;
};
}  // namespace

TEST(MessageSink, EightPostingThreadsLoseNothingAndKeepPerThreadOrder) {
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  int payloads = 0;
  MessageQueue queue([&](const Message& m) {
    seen[m.wParam].push_back(static_cast<int>(m.lParam));
    if (auto* ref = m.As<CellRef>()) payloads += ref->cell == static_cast<int>(m.lParam);
  });
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        queue.Post(WM_USER + 106, static_cast<uint64_t>(t), i, MakePayload(CellRef{1, t, i}));
      ++finished;
    });
  }
  while (finished.load() < kThreads || queue.Pending() > 0) queue.WaitAndProcess(5);
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][static_cast<size_t>(i)], i);
  }
  EXPECT_EQ(payloads, kThreads * kEach);
}

// Messages that keep coming (each handled one queues the next, as a flooding peer's reader does)
// do not hold a loop of WaitAndProcess: each call handles what was queued when it woke.
TEST(MessageSink, WaitAndProcessReturnsWhileMessagesKeepComing) {
  int handled = 0;
  MessageQueue* self = nullptr;
  MessageQueue queue([&](const Message&) {
    if (++handled < 100000) self->Post(WM_USER + 107);
  });
  self = &queue;
  queue.Post(WM_USER + 107);
  queue.Post(WM_USER + 107);
  EXPECT_EQ(queue.WaitAndProcess(5), 2u);
  EXPECT_EQ(queue.Pending(), 2u);
  EXPECT_EQ(queue.WaitAndProcess(5), 2u);
  EXPECT_EQ(queue.ProcessMessages(), 100000u - 4 + 1);  // every one, up to the last
}

TEST(MessageSink, SendWaitsForTheMainThread) {
  std::atomic<int> handled{0};
  MessageQueue queue([&](const Message&) { ++handled; });
  std::atomic<bool> result{false};
  std::thread worker([&] { result = queue.Send(WM_USER + 106, 16); });
  while (!result.load()) queue.WaitAndProcess(5);
  worker.join();
  EXPECT_EQ(handled.load(), 1);
  // From the main thread itself a send is handled at once.
  EXPECT_TRUE(queue.Send(WM_USER + 106, 16));
  EXPECT_EQ(handled.load(), 2);
}

TEST(MessageSink, SendGivesUpWhenTheProgramShutsDown) {
  MessageQueue queue([](const Message&) {});
  std::atomic<int> result{-1};
  std::thread worker([&] { result = queue.Send(WM_USER + 106, 16) ? 1 : 0; });
  // The send waits in the queue, which nobody drains (before, a pause stood for it: a worker not
  // yet run met a queue already shut down, and the release of a waiting send went untested).
  EXPECT_TRUE(qmtest::WaitUntil([&] { return queue.Pending() > 0; }));
  EXPECT_EQ(result.load(), -1);
  queue.Shutdown();
  worker.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(queue.Post(WM_USER + 106));
}

TEST(MessageSink, MainWindowIsLookedUpAtTheMomentOfPosting) {
  auto rec = std::make_shared<RecordingSink>();
  EXPECT_FALSE(PostToMainWindow(WM_USER + 106));  // no window yet
  SetMainWindow(rec);
  EXPECT_TRUE(PostToMainWindow(WM_USER + 106, 19, 0, MakePayload(CellRef{1, 2, 3})));
  SetMainWindow(nullptr);
  auto records = rec->Take();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_NE(records[0].message.As<CellRef>(), nullptr);
  EXPECT_EQ(records[0].message.As<CellRef>()->cell, 3);
  EXPECT_EQ(records[0].message.As<int>(), nullptr);
}

// The window loop's wake-up: it runs on the posting thread after the message is queued and outside
// the queue's lock (a hook that looks at the queue does not deadlock), for posts and sends alike.
TEST(MessageSink, ThePostHookRunsOnThePosterAfterTheMessageIsQueued) {
  MessageQueue queue(nullptr);
  std::atomic<int> hooks{0};
  std::atomic<size_t> seenPending{0};
  std::thread::id hookThread;
  std::mutex m;
  queue.SetPostHook([&] {
    seenPending = queue.Pending();
    std::lock_guard g(m);
    hookThread = std::this_thread::get_id();
    ++hooks;
  });
  std::thread poster([&] { queue.Post(WM_USER + 1); });
  poster.join();
  EXPECT_EQ(hooks.load(), 1);
  EXPECT_EQ(seenPending.load(), 1u);
  {
    std::lock_guard g(m);
    EXPECT_NE(hookThread, std::this_thread::get_id());
  }
  std::thread sender([&] { EXPECT_TRUE(queue.SendTimeout(WM_USER + 2, 0, 0, 10000)); });
  while (hooks.load() < 2) std::this_thread::yield();
  EXPECT_EQ(queue.ProcessMessages(), 2u);
  sender.join();
  queue.SetPostHook(nullptr);
  queue.Post(WM_USER + 3);
  EXPECT_EQ(hooks.load(), 2);
}

// Notices of a state the receiver reads when it handles them (a cell's colour): one already
// waiting is not queued again (the first keeps its place and payload); once the owner has handled
// notices, the next ones wake nobody until the delay is over, but go with any message that wakes
// the owner; a delay in which none came ends, and the next notice wakes the owner at once.
TEST(MessageSink, NoticesAreQueuedOnceAndHeldBackAfterTheOwnerHandledSome) {
  std::vector<std::pair<uint32_t, int>> handled;  // message and the payload's cell
  MessageQueue queue([&](const Message& m) {
    const CellRef* ref = m.As<CellRef>();
    handled.emplace_back(m.msg, ref ? ref->cell : 0);
  });
  std::atomic<int> hooks{0};
  queue.SetPostHook([&] { ++hooks; });
  queue.SetNoticeDelay(std::chrono::hours(1));
  const uint32_t kNotice = WM_USER + 1, kMessage = WM_USER + 2;
  EXPECT_EQ(queue.NoticesDueInMs(), -1);

  EXPECT_TRUE(queue.PostNotice(kNotice, 7, 1, MakePayload(CellRef{1, 1, 1})));
  EXPECT_TRUE(queue.PostNotice(kNotice, 7, 1, MakePayload(CellRef{1, 1, 99})));  // the same cell again
  EXPECT_TRUE(queue.PostNotice(kNotice, 8, 1, MakePayload(CellRef{1, 1, 2})));   // another kind
  EXPECT_TRUE(queue.PostNotice(kNotice, 7, 2, MakePayload(CellRef{1, 1, 3})));   // another cell
  EXPECT_TRUE(queue.Post(kMessage));
  EXPECT_EQ(queue.Pending(), 4u);
  EXPECT_EQ(hooks.load(), 4);
  EXPECT_EQ(queue.ProcessMessages(), 4u);
  EXPECT_EQ(handled, (std::vector<std::pair<uint32_t, int>>{{kNotice, 1}, {kNotice, 2}, {kNotice, 3}, {kMessage, 0}}));
  handled.clear();

  // Held back: no wake-up, nothing due, and the same cell once however often it changes.
  EXPECT_GT(queue.NoticesDueInMs(), 0);
  std::thread([&] {
    for (int i = 0; i < 100; ++i) queue.PostNotice(kNotice, 7, 1, MakePayload(CellRef{1, 1, 10 + i}));
  }).join();
  EXPECT_EQ(hooks.load(), 4);
  EXPECT_EQ(queue.Pending(), 1u);
  EXPECT_EQ(queue.WaitAndProcess(0), 0u);
  // A message wakes the owner, and the notice goes with it.
  EXPECT_TRUE(queue.Post(kMessage));
  EXPECT_EQ(hooks.load(), 5);
  EXPECT_EQ(queue.WaitAndProcess(0), 2u);
  EXPECT_EQ(handled, (std::vector<std::pair<uint32_t, int>>{{kNotice, 10}, {kMessage, 0}}));
  handled.clear();

  // A short delay: the owner waiting without a limit takes the notice when it is due.
  queue.SetNoticeDelay(std::chrono::milliseconds(20));
  queue.PostNotice(kNotice, 7, 1);
  EXPECT_EQ(queue.ProcessMessages(), 1u);  // a hold of 20 ms begins
  std::atomic<size_t> taken{0};
  std::thread owner([&] {
    queue.SetOwnerThread(std::this_thread::get_id());
    while (!queue.IsShutDown()) taken += queue.WaitAndProcess(-1);
  });
  queue.PostNotice(kNotice, 7, 2);
  EXPECT_TRUE(qmtest::WaitUntil([&] { return taken.load() == 1; }));
  // Once a hold passed with no notice, the next one wakes the owner at once (and the owner waits
  // without a limit meanwhile, so only that wake-up can bring it).
  EXPECT_TRUE(qmtest::WaitUntil([&] { return queue.NoticesDueInMs() == -1; }));
  const int before = hooks.load();
  queue.PostNotice(kNotice, 7, 3);
  EXPECT_EQ(hooks.load(), before + 1);
  EXPECT_TRUE(qmtest::WaitUntil([&] { return taken.load() == 2; }));
  queue.Shutdown();
  owner.join();
}

// Every queued notice has a wake-up or a timer on its way, wherever in the owner's round a worker
// posts it: a notice posted at each step of a round that handles only a message, under a hold of
// notices that is over by then, is either handled in that round, or has woken the owner (the post
// hook), or is due by the owner's timer (NoticesDueInMs). Before, one posted after the round's last
// take was queued with neither: the round lifted the hold, and the notice waited until something
// else was posted.
TEST(MessageSink, ANoticePostedAtAnyStepOfARoundHasAWakeUpOrATimer) {
  using Step = MessageQueue::TRoundStep;
  const uint32_t kNotice = WM_USER + 1, kMessage = WM_USER + 2;
  for (const Step step : {Step::Taken, Step::Handled, Step::TakesOver, Step::Ended}) {
    for (const bool waiting : {false, true}) {  // the owner's loop: ProcessMessages, WaitAndProcess
      SCOPED_TRACE(testing::Message() << "step " << static_cast<int>(step) << (waiting ? ", WaitAndProcess" : ""));
      std::vector<uint32_t> handled;
      MessageQueue queue([&](const Message& m) { handled.push_back(m.msg); });
      std::atomic<bool> woken{false};
      queue.SetPostHook([&] { woken = true; });
      // A hold that is over as soon as it begins: the round below starts under a hold that is over.
      queue.SetNoticeDelay(std::chrono::milliseconds(0));
      queue.PostNotice(kNotice, 1, 1);
      ASSERT_EQ(queue.ProcessMessages(), 1u);
      ASSERT_EQ(queue.NoticesDueInMs(), 0) << "a hold, over";

      // A round that handles a message; a worker posts the notice at the step.
      queue.Post(kMessage);
      bool posted = false;
      queue.SetRoundProbe([&](Step aAt) {
        if (aAt != step || posted) return;
        posted = true;
        woken = false;
        std::thread([&] { queue.PostNotice(kNotice, 2, 1); }).join();
      });
      handled.clear();
      if (waiting)
        queue.WaitAndProcess(0);
      else
        queue.ProcessMessages();
      queue.SetRoundProbe(nullptr);
      ASSERT_TRUE(posted);
      const bool inRound = handled.size() == 2;
      const bool queued = queue.Pending() == 1;
      ASSERT_TRUE(inRound != queued) << "handled in the round or queued";
      if (queued) {
        EXPECT_TRUE(woken.load() || queue.NoticesDueInMs() >= 0) << "queued with no wake-up and no timer";
        // What the owner's loop does next takes it: a wake-up drains, and a timer is due now.
        EXPECT_EQ(queue.WaitAndProcess(0), 1u);
      }
      EXPECT_EQ(handled.back(), kNotice);
    }
  }
}
