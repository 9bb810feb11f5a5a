// Eight threads trace their own call chains at once while another keeps asking for debug
// information: the shared module, function and debug-information caches hold up (ThreadSanitizer
// run), and every trace names its chain.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/crashreport/qixMapFile.h"
#include "lib/crashreport/qixStackTrace.h"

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
