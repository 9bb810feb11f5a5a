// Threads of the process as the reporter lists them, per-thread message queues answered across
// threads, and settings read and written by several threads at once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "lib/crashreport/qixExcept.h"
#include "lib/crashreport/qixTools.h"
#include "testsupport/TestSupport.h"

namespace qix {
namespace {

// Threads that wait until released, so that the list holds them.
struct Parked {
  std::mutex m;
  std::condition_variable cv;
  // Read and written only under m, so a thread that gets to its wait after the release sees true
  // and does not sleep.
  bool release = false;
  std::vector<std::thread> threads;
  std::atomic<int> started{0};
  explicit Parked(int n) {
    for (int i = 0; i < n; ++i)
      threads.emplace_back([this] {
        // Counted before the lock is taken: the constructor waits for this count, so once it
        // returns all n threads are running, though some may not have reached the wait yet.
        ++started;
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
      });
    while (started.load() < n) std::this_thread::yield();
  }
  // The flag is set under the lock and the threads are joined before the members go, because they
  // still use m and cv, and destroying a joinable std::thread ends the process.
  ~Parked() {
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
  }
};

TEST(QixThreads, ListEqualsWhatPsSees) {
  // Stays alive to the end of the test, so both listings see the same three extra threads.
  Parked parked(3);
  const std::vector<pid_t> ours = ListProcessThreads();
  // The "=" after lwp gives an empty column title, so the output holds nothing but thread ids and
  // the loop below can read them as numbers.
  auto ps = qmtest::Run("ps -L -o lwp= -p " + std::to_string(::getpid()));
  ASSERT_EQ(ps.exitCode, 0);
  std::vector<pid_t> theirs;
  std::istringstream in(ps.output);
  for (pid_t id; in >> id;) theirs.push_back(id);
  std::sort(theirs.begin(), theirs.end());
  // A copy is sorted because the order of the original list is checked further down.
  std::vector<pid_t> sorted = ours;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, theirs);
  ASSERT_FALSE(ours.empty());
  EXPECT_EQ(ours.front(), ::getpid());  // the main thread first
  // Three parked threads and the main one.
  EXPECT_GE(ours.size(), 4u);
  EXPECT_EQ(OpenThreadHandle(::gettid()), ::gettid());
  // Above the highest thread id Linux hands out, so it can belong to no thread.
  EXPECT_EQ(OpenThreadHandle(0x7FFFFFF0), 0);
}

TEST(QixThreads, MessageQueueOfAThreadAnswersOtherThreads) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> first{0}, second{0};
  int key = 0;
  std::thread owner([&] {
    first = AddMessageHandler(&key, [](const plat::Message& m, int64_t& r) { r = m.lParam + 1; });
    second = AddMessageHandler(&key, [](const plat::Message& m, int64_t& r) { r = -m.lParam; });
    // Stored last: whoever sees a nonzero tid also sees both message numbers.
    tid = ::gettid();
    auto queue = ThreadMessageWindow();
    while (!stop.load()) queue->WaitAndProcess(5);
    // The last handler gone, the queue's record goes too.
    EXPECT_FALSE(RemoveMessageHandler(&key, first.load()));
    // The second handler was still registered at the call before, which is why that one returned
    // false and this one returns true.
    EXPECT_TRUE(RemoveMessageHandler(&key, 0));
    EXPECT_FALSE(ThreadMessageWindow(::gettid()) == queue);
  });
  while (tid.load() == 0) std::this_thread::yield();
  EXPECT_EQ(first.load(), plat::WM_USER);
  EXPECT_EQ(second.load(), plat::WM_USER + 1);
  auto queue = ThreadMessageWindow(tid.load());
  ASSERT_TRUE(queue);
  int64_t result = 0;
  // The handler runs in the owner's loop, and its answer comes back through result: 41 + 1 = 42.
  // The second message number reaches the other handler, which turns 7 into -7.
  EXPECT_TRUE(queue->SendTimeout(first.load(), 0, 41, 10000, &result));
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(queue->SendTimeout(second.load(), 0, 7, 10000, &result));
  EXPECT_EQ(result, -7);
  // Another thread's queue is never made here.
  EXPECT_FALSE(ThreadMessageWindow(0x7FFFFFF0));
  EXPECT_EQ(AddMessageHandler(&key, [](const plat::Message&, int64_t&) {}, 0, 0x7FFFFFF0), 0u);
  // Must come before the join, as the owner leaves its loop only when it sees this flag.
  stop = true;
  owner.join();
}

TEST(QixThreads, SettingsSharedByThreads) {
  constexpr int kThreads = 4, kRounds = 300;
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      TIQESettings s(0);
      // One key per thread, so a value read back must be exactly the one just written.
      const std::string own = "ThreadKey" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        if (s.GetSmtpPort() != 25) ++bad;
        s.SetPropInt(own, i);
        if (s.GetPropInt(own) != i) ++bad;
        s.SetPropStr("Shared", u"value " + IntToDecTextW(i));
        // All threads write this key, so the number may be another thread's; only the common
        // prefix can be relied on.
        if (s.GetPropStr("Shared").rfind(u"value ", 0) != 0) ++bad;
        auto other = SettingsForModule(0);
        if (other->GetBugReportFile() != u"diagnostics.txt") ++bad;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // By now each thread's settings objects are destroyed, so a count above zero would mean a
  // reference was leaked.
  EXPECT_EQ(SettingsBufferReferences(), 0);
}

}  // namespace
}  // namespace qix
