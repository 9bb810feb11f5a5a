#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/MainThreadCall.h"
#include "testsupport/TestSupport.h"

using namespace plat;

namespace {

// The main loop of the tests: the thread that makes the queue is its main thread.
struct MainLoop {
  MessageQueue queue{[this](const Message& m) {
    if (!DispatchMainThreadCall(m)) ++others;
  }};
  int others = 0;
  // Runs the loop until `done` holds.
  template <class Pred>
  void RunUntil(Pred done) {
    while (!done()) queue.WaitAndProcess(5);
  }
};

// Restores the process-wide flags the tests change.
struct GlobalsGuard {
  ~GlobalsGuard() {
    SetApplicationTerminating(false);
    SetMainWindow(nullptr);
  }
};

}  // namespace

TEST(MainThreadCall, RunsOnTheQueueThreadWhileTheCallerWaits) {
  MainLoop loop;
  const auto mainId = std::this_thread::get_id();
  constexpr int kThreads = 4, kCalls = 50;
  std::atomic<int> finished{0};
  std::atomic<int> onMain{0};
  int counter = 0;  // only touched on the main thread
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        int seen = -1;
        RunOnMainThread(loop.queue, [&] {
          onMain += std::this_thread::get_id() == mainId;
          seen = ++counter;
        }, {});
        EXPECT_GT(seen, 0);  // the call ran before RunOnMainThread returned
      }
      ++finished;
    });
  }
  loop.RunUntil([&] { return finished.load() == kThreads; });
  for (auto& w : workers) w.join();
  EXPECT_EQ(counter, kThreads * kCalls);
  EXPECT_EQ(onMain.load(), kThreads * kCalls);
  EXPECT_EQ(loop.others, 0);

  // On the main thread itself the call runs at once.
  RunOnMainThread(loop.queue, [&] { ++counter; }, {});
  EXPECT_EQ(counter, kThreads * kCalls + 1);
}

TEST(MainThreadCall, ExceptionOfTheCallReachesTheCaller) {
  MainLoop loop;
  std::atomic<bool> done{false};
  std::string message;
  std::thread worker([&] {
    try {
      RunOnMainThread(loop.queue, [] { throw std::runtime_error("refused on main"); }, {});
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    done = true;
  });
  loop.RunUntil([&] { return done.load(); });
  worker.join();
  EXPECT_EQ(message, "refused on main");
}

TEST(MainThreadCall, QueuedCallsRunLaterInOrderAndOtherMessagesPass) {
  MainLoop loop;
  std::vector<int> order;
  std::thread worker([&] {
    for (int i = 0; i < 5; ++i)
      EXPECT_TRUE(QueueToMainThread(loop.queue, [&order, i] { order.push_back(i); }));
    loop.queue.Post(WM_USER + 106);
  });
  worker.join();
  EXPECT_TRUE(order.empty());  // nothing runs before the loop does
  loop.queue.ProcessMessages();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(loop.others, 1);
}

// Each way a waiting call must give up: the caller's stop token, the queue shutting down, the
// program terminating. The main thread never processes, so a call that waited would hang.
TEST(MainThreadCall, WaitingCallFailsAtOnceWhenStoppingOrShuttingDown) {
  GlobalsGuard guard;
  enum class Way { kStopToken, kShutdown, kTerminating };
  for (Way way : {Way::kStopToken, Way::kShutdown, Way::kTerminating}) {
    SCOPED_TRACE(static_cast<int>(way));
    MainLoop loop;
    std::stop_source stop;
    std::atomic<bool> ran{false}, failed{false};
    std::thread worker([&] {
      ScopedCallStopToken scope(stop.get_token());
      try {
        RunOnMainThread(loop.queue, [&] { ran = true; }, CurrentCallStopToken());
      } catch (const MainThreadCallFailed&) {
        failed = true;
      }
    });
    while (loop.queue.Pending() == 0) std::this_thread::yield();  // the call is queued
    switch (way) {
      case Way::kStopToken: stop.request_stop(); break;
      case Way::kShutdown: loop.queue.Shutdown(); break;
      case Way::kTerminating: SetApplicationTerminating(true); break;
    }
    worker.join();
    EXPECT_TRUE(failed.load());
    // A cancelled call never runs later, even when the loop gets to its message.
    loop.queue.ProcessMessages();
    EXPECT_FALSE(ran.load());
    SetApplicationTerminating(false);
  }
}

TEST(MainThreadCall, FailsWithoutMainWindowAndRefusesToQueueWhenTerminating) {
  GlobalsGuard guard;
  SetMainWindow(nullptr);
  EXPECT_THROW(RunOnMainThread([] {}), MainThreadCallFailed);
  EXPECT_FALSE(QueueToMainThread([] {}));

  auto queue = std::make_shared<MessageQueue>([](const Message& m) { DispatchMainThreadCall(m); });
  SetMainWindow(queue);
  int ran = 0;
  EXPECT_TRUE(QueueToMainThread([&] { ++ran; }));
  SetApplicationTerminating(true);
  EXPECT_FALSE(QueueToMainThread([&] { ++ran; }));
  queue->ProcessMessages();  // the queued call is dropped while terminating
  EXPECT_EQ(ran, 0);
  std::stop_source stopped;
  stopped.request_stop();
  SetApplicationTerminating(false);
  std::thread worker([&] {
    EXPECT_THROW(RunOnMainThread([&] { ++ran; }, stopped.get_token()), MainThreadCallFailed);
  });
  worker.join();
  EXPECT_EQ(queue->Pending(), 0u);  // refused before anything was queued
}

// A call that is already running when its caller is told to stop is waited for: it uses the
// caller's data.
TEST(MainThreadCall, RunningCallIsWaitedForWhenStopComes) {
  MainLoop loop;
  std::stop_source stop;
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false;
  std::atomic<bool> returned{false};
  int value = 0;
  std::thread worker([&] {
    RunOnMainThread(loop.queue, [&] {
      {
        std::unique_lock lock(m);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      }
      value = 42;
    }, stop.get_token());
    returned = true;
  });
  std::thread stopper([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return inside; });
    stop.request_stop();
    release = true;
    cv.notify_all();
  });
  loop.RunUntil([&] { return returned.load(); });
  worker.join();
  stopper.join();
  EXPECT_EQ(value, 42);
}

// With a limit to take the call up: a main thread that does not begin the call in time makes the
// caller give up (the call withdrawn, never run later); one that began it is waited for to its end,
// however long the call runs past the limit.
TEST(MainThreadCall, ACallNotTakenUpInTimeIsWithdrawnOneTakenUpRunsToItsEnd) {
  {
    MainLoop loop;
    std::atomic<bool> ran{false}, notTakenUp{false};
    std::thread worker([&] {
      try {
        RunOnMainThread(loop.queue, [&] { ran = true; }, {}, std::chrono::milliseconds(20));
      } catch (const MainThreadCallNotTakenUp&) {
        notTakenUp = true;
      }
    });
    worker.join();  // the loop serves nothing meanwhile
    EXPECT_TRUE(notTakenUp.load());
    loop.queue.ProcessMessages();
    EXPECT_FALSE(ran.load());
  }
  {
    MainLoop loop;
    const auto limit = qmtest::Scaled(std::chrono::milliseconds(500));
    std::atomic<bool> returned{false};
    int value = 0;
    std::thread worker([&] {
      const auto posted = std::chrono::steady_clock::now();
      RunOnMainThread(loop.queue, [&] {
        // Still running when the limit is past.
        while (std::chrono::steady_clock::now() < posted + 2 * limit) std::this_thread::yield();
        value = 42;
      }, {}, limit);
      returned = true;
    });
    loop.RunUntil([&] { return returned.load(); });
    worker.join();
    EXPECT_EQ(value, 42);
  }
}
