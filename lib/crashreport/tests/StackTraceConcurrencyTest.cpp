// Eight threads trace their own call chains at once while another keeps asking for debug
// information: the shared module, function and debug-information caches hold up (ThreadSanitizer
// run), and every trace names its chain. A thread that keeps allocating is traced while it runs on:
// the tracer works on a copy of its stack.

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/crashreport/qixMapFile.h"
#include "lib/crashreport/qixStackTrace.h"
#include "testsupport/TestSupport.h"

using namespace qix;

namespace {
std::atomic<int> gSink{0};  // work after each call, so no call becomes a jump
}

extern "C" {
__attribute__((noinline)) std::vector<std::string> QixParallelLeaf(int v) {
  TTraceParams p;
  p.ebp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  TTraceOutput out;
  TraceThreadStack(p, &out);
  std::vector<std::string> names;
  for (const TStackItem& s : out.stackTrace)
    if (s.FunctionName.rfind("QixParallel", 0) == 0) names.push_back(s.FunctionName);
  gSink.fetch_add(v);
  return names;
}
__attribute__((noinline)) std::vector<std::string> QixParallelMiddle(int v) {
  std::vector<std::string> r = QixParallelLeaf(v + 1);
  gSink.fetch_add(1);
  return r;
}
// Allocates and frees until told to stop: stopped at any moment, it is likely inside the allocator
// (holding its lock).
__attribute__((noipa)) void QixParallelAllocLoop(std::atomic<bool>* stop, std::atomic<uint64_t>* rounds) {
  while (!stop->load(std::memory_order_relaxed)) {
    void* volatile p = std::malloc(32 + (rounds->load(std::memory_order_relaxed) & 1023));
    std::free(p);
    rounds->fetch_add(1, std::memory_order_relaxed);
  }
}
__attribute__((noinline)) std::vector<std::string> QixParallelOuter(int v) {
  std::vector<std::string> r = QixParallelMiddle(v + 1);
  gSink.fetch_add(2);
  return r;
}
}

TEST(StackTraceConcurrency, EightThreadsTraceAtOnce) {
  ClearTraceCaches();
  ClearMapFileCache();
  const std::vector<std::string> expected = {"QixParallelLeaf", "QixParallelMiddle", "QixParallelOuter"};
  std::atomic<bool> stop{false};
  std::atomic<int> good{0}, traces{0};
  std::thread asker([&] {
    while (!stop.load()) {
      auto m = MapFileForAddress(reinterpret_cast<uintptr_t>(&QixParallelLeaf));
      if (m->Valid()) m->FindLine(reinterpret_cast<uintptr_t>(&QixParallelLeaf));
      AddressFunctionName(reinterpret_cast<uintptr_t>(&QixParallelMiddle));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        ++traces;
        if (QixParallelOuter(t) == expected) ++good;
      }
    });
  for (std::thread& t : threads) t.join();
  stop = true;
  asker.join();
  EXPECT_EQ(good.load(), traces.load());
}

// The traced thread (and a second one beside it) keep allocating: stopped inside the allocator while
// the tracer allocates, a parked thread would hold the trace until the stop timed out. From a copy
// of its stack it runs on while the tracer works, and every trace still names its loop.
TEST(StackTraceConcurrency, ThreadInTheAllocatorRunsOnWhileItIsTraced) {
#ifdef __SANITIZE_THREAD__
  // The thread checker hands a signal to the thread inside its own runtime, whose frames the tracer
  // cannot walk: the trace ends there (a parked trace as well). That the thread runs on still holds.
  constexpr bool kNamesTheLoop = false;
#else
  constexpr bool kNamesTheLoop = true;
#endif
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> rounds{0}, otherRounds{0};
  std::atomic<pid_t> tid{0};
  std::thread target([&] {
    tid = pid_t(syscall(SYS_gettid));
    QixParallelAllocLoop(&stop, &rounds);
  });
  std::thread other([&] { QixParallelAllocLoop(&stop, &otherRounds); });
  while (tid.load() == 0 || rounds.load() == 0) std::this_thread::yield();
  constexpr int kTraces = 20;
  int ranOn = 0, named = 0;
  for (int i = 0; i < kTraces && ranOn == i; ++i) {
    bool asked = false, moved = false;
    TTraceParams p;
    // In the middle of the trace: the thread must be running (a parked one never moves; the
    // bound only ends a failing run).
    p.progress = [&](int) {
      if (asked) return;
      asked = true;
      const uint64_t at = rounds.load();
      const auto limit = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::seconds(60));
      while (rounds.load() == at && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
      moved = rounds.load() != at;
    };
    TTraceOutput out;
    const std::string text = TraceOtherThread(tid, p, &out);
    ranOn += moved;
    bool found = false;
    for (const TStackItem& item : out.stackTrace) found = found || item.FunctionName == "QixParallelAllocLoop";
    named += found;
    if (kNamesTheLoop) {
      EXPECT_TRUE(found) << text;
    }
  }
  stop = true;
  target.join();
  other.join();
  EXPECT_EQ(ranOn, kTraces);
  if (kNamesTheLoop) {
    EXPECT_EQ(named, ranOn);
  }
}
