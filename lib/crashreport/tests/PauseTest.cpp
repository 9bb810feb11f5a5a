// Pausing: listed threads stop inside the capture signal and can still be traced; spared and
// unlisted threads run on; pauses nest; the main thread is held at its handler message.

#include <dlfcn.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "lib/crashreport/qixPause.h"
#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/qixStackTrace.h"
#include "lib/crashreport/qixThreadWrap.h"
#include "lib/crashreport/qixTools.h"
#include "platform/FaultHook.h"
#include "testsupport/TestSupport.h"

namespace qix {
namespace {

std::mutex gListedLock;
std::set<pid_t> gListed;
bool ListedCheck(pid_t tid) {
  std::lock_guard lock(gListedLock);
  return gListed.count(tid) > 0;
}

// A thread that counts while it runs (sleeping 1 ms per turn).
struct Counter {
  std::atomic<int> count{0};
  std::atomic<bool> stop{false};
  std::atomic<pid_t> tid{0};
  std::thread thread;
  Counter() {
    thread = std::thread([this] {
      tid = gettid();
      while (!stop.load()) {
        ++count;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    while (tid.load() == 0) std::this_thread::yield();
  }
  ~Counter() {
    stop = true;
    thread.join();
  }
  // Whether the count moves within half a second, scaled (after a turn already begun has ended):
  // a thread that runs moves it within milliseconds, unless a busy machine keeps it waiting.
  bool Runs() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int before = count.load();
    return qmtest::WaitUntil([&] { return count.load() != before; }, std::chrono::milliseconds(500));
  }
};

class Pause : public ::testing::Test {
 protected:
  void SetUp() override { SetReporterThreadCheck(&ListedCheck); }
  void TearDown() override {
    ShutdownPausing();
    SetReporterThreadCheck(nullptr);
    std::lock_guard lock(gListedLock);
    gListed.clear();
  }
  void List(pid_t tid) {
    std::lock_guard lock(gListedLock);
    gListed.insert(tid);
  }
};

TEST_F(Pause, ListedThreadsStopSparedAndOthersRunAndAllResume) {
  Counter a, b, spared, unlisted;
  List(a.tid);
  List(b.tid);
  List(spared.tid);
  std::vector<pid_t> asked = PauseOtherThreads(true, spared.tid);
  std::sort(asked.begin(), asked.end());
  std::vector<pid_t> expected = {a.tid, b.tid};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(asked, expected);
  std::vector<pid_t> paused = PausedThreadIds();
  std::sort(paused.begin(), paused.end());
  EXPECT_EQ(paused, expected);
  EXPECT_FALSE(a.Runs());
  EXPECT_FALSE(b.Runs());
  EXPECT_TRUE(spared.Runs());
  EXPECT_TRUE(unlisted.Runs());
  PauseOtherThreads(false, 0);
  EXPECT_TRUE(a.Runs());
  EXPECT_TRUE(b.Runs());
  EXPECT_TRUE(PausedThreadIds().empty());
}

TEST_F(Pause, PausedThreadIsTracedFromWhereItStopped) {
  Counter a;
  List(a.tid);
  PauseOtherThreads(true, 0);
  {
    TThreadCapture capture(a.tid, 2000);
    ASSERT_TRUE(capture.Valid());
    // The registers are those of the interrupted sleep, not of the pause's own wait (a futex
    // system call through syscall()).
    Dl_info dl{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(capture.Context().rip), &dl), 0);
    EXPECT_STRNE(dl.dli_sname ? dl.dli_sname : "", "syscall");
    EXPECT_FALSE(a.Runs());
  }
  EXPECT_FALSE(a.Runs());
  PauseOtherThreads(false, 0);
  EXPECT_TRUE(a.Runs());
}

TEST_F(Pause, PausesNestAndTheLastResumeReleases) {
  Counter a;
  List(a.tid);
  EXPECT_EQ(PauseOtherThreads(true, 0).size(), 1u);
  EXPECT_TRUE(PauseOtherThreads(true, 0).empty());  // the first pause holds it already
  PauseOtherThreads(false, 0);
  EXPECT_FALSE(a.Runs());
  PauseOtherThreads(false, 0);
  EXPECT_TRUE(a.Runs());
  // A resume without a pause changes nothing.
  PauseOtherThreads(false, 0);
  EXPECT_TRUE(a.Runs());
}

#if !defined(__SANITIZE_THREAD__)
std::atomic<bool> gInHandler{false}, gLeaveHandler{false};
void WaitingHandler(int) {
  gInHandler = true;
  while (!gLeaveHandler.load()) {
    timespec t{0, 1000000};
    nanosleep(&t, nullptr);
  }
}
#endif

// ThreadSanitizer defers a raised signal to a later safe point, off the signal stack.
#if !defined(__SANITIZE_THREAD__)
// A thread inside a fault handler runs on its signal stack. Its stack for a trace is that stack,
// not the mapping around it: a plain anonymous mapping merges with its neighbours, and the tracer
// then scanned megabytes of unrelated memory (a report of two threads faulting at once took
// minutes under load).
TEST_F(Pause, ThreadStoppedOnItsSignalStackIsTracedOverThatStackOnly) {
  struct sigaction sa {}, previous{};
  sa.sa_handler = &WaitingHandler;
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &previous), 0);
  gInHandler = false;
  gLeaveHandler = false;
  std::atomic<pid_t> tid{0};
  std::atomic<uintptr_t> altLo{0}, altHi{0};
  std::thread t([&] {
    plat::InstallFaultAltStack();
    stack_t ss;
    sigaltstack(nullptr, &ss);
    altLo = reinterpret_cast<uintptr_t>(ss.ss_sp);
    altHi = altLo + ss.ss_size;
    tid = gettid();
    raise(SIGUSR2);
  });
  while (!gInHandler.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    TThreadCapture capture(tid, 2000);
    ASSERT_TRUE(capture.Valid());
    const TThreadContext& c = capture.Context();
    EXPECT_GE(c.rsp, altLo.load());
    EXPECT_LT(c.rsp, altHi.load());
    uintptr_t bottom = 0, top = 0;
    ASSERT_TRUE(CapturedStackRange(c, bottom, top));
    EXPECT_EQ(bottom, c.rsp);
    EXPECT_EQ(top, altHi.load());
    // The signal stack is a mapping of its own, so the look-up by address agrees.
    ASSERT_TRUE(StackRangeOf(c.rsp, bottom, top));
    EXPECT_EQ(top, altHi.load());
  }
  gLeaveHandler = true;
  t.join();
  sigaction(SIGUSR2, &previous, nullptr);
}
#endif

TEST_F(Pause, MainThreadIsHeldAtItsHandlerMessageAndReleasedForCalls) {
  ASSERT_EQ(gettid(), MainThreadId());
  ASSERT_TRUE(StartHandlerWindow());
  auto window = ThreadMessageWindow(0);
  ASSERT_NE(window, nullptr);
  std::atomic<int> turns{0};
  std::atomic<bool> done{false};
  auto runs = [&] {
    // A turn already past its message may still end.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const int before = turns.load();
    return qmtest::WaitUntil([&] { return turns.load() != before; }, std::chrono::milliseconds(500));
  };
  std::vector<bool> seen;
  std::thread handling([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen.push_back(runs());  // before: runs
    PauseOtherThreads(true, 0);
    seen.push_back(runs());  // paused: held
    seen.push_back(ReleaseMainThread());
    seen.push_back(runs());  // released for a call: runs
    HoldMainThread();
    seen.push_back(runs());  // held again
    PauseOtherThreads(false, 0);
    seen.push_back(runs());  // resumed
    done = true;
  });
  while (!done.load()) {
    window->WaitAndProcess(5);
    ++turns;
  }
  handling.join();
  StopHandlerWindow();
  EXPECT_EQ(seen, (std::vector<bool>{true, false, true, true, false, true}));
}

TEST(PauseModules, OnlyThreadsCreatedByCodeCarryingTheReporterArePaused) {
  ASSERT_TRUE(InstallThreadHooks());
  std::atomic<pid_t> tid{0};
  std::atomic<bool> stop{false};
  // Created here: the creator address lies in this program, which carries the debug information.
  std::thread t([&] {
    tid = gettid();
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!tid) std::this_thread::yield();
  EXPECT_TRUE(IsReporterThread(tid));
  // Recorded as created by the C++ library's code: not the program's.
  UpdateThreadRecord(tid, {}, gettid(), reinterpret_cast<uintptr_t>(&std::terminate), u"");
  EXPECT_FALSE(IsReporterThread(tid));
  // Not known to the registry at all.
  UpdateThreadRecord(tid, {}, 0, 0, {});
  EXPECT_FALSE(IsReporterThread(tid));
  stop = true;
  t.join();
}

}  // namespace
}  // namespace qix
