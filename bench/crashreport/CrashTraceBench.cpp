// The stack tracer beside elfutils' eu-stack on the same process: a child of this program parks 30
// threads at call depth 50 (a blocking read at the bottom) and, when asked over a pipe, traces all
// 30 with the reporter's tracer and answers with the time it took. Figures: the first report after
// the child started (debug information and functions not yet loaded), the same warm, and
// `eu-stack -p` on the child (its own start, ptrace attach, unwinding and naming from DWARF).
// Time per iteration = all 30 threads.

#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/crashreport/qixStackTrace.h"

namespace {

constexpr int kThreads = 30;
constexpr int kDepth = 50;
int gParkFd = -1;
std::atomic<int> gSink{0};

}  // namespace

// Fifty frames of five functions, so the chain is not one recursive block.
extern "C" {
__attribute__((noinline)) void QixBenchPark(int depth);
__attribute__((noinline)) void QixBenchStep1(int d) { QixBenchPark(d - 1); gSink.fetch_add(1); }
__attribute__((noinline)) void QixBenchStep2(int d) { QixBenchStep1(d - 1); gSink.fetch_add(2); }
__attribute__((noinline)) void QixBenchStep3(int d) { QixBenchStep2(d - 1); gSink.fetch_add(3); }
__attribute__((noinline)) void QixBenchStep4(int d) { QixBenchStep3(d - 1); gSink.fetch_add(4); }
__attribute__((noinline)) void QixBenchPark(int depth) {
  if (depth > 0) {
    QixBenchStep4(depth - 1);
  } else {
    char c;
    while (read(gParkFd, &c, 1) < 0 && errno == EINTR) {
    }
  }
  gSink.fetch_add(5);
}
}

namespace {

// The child: parks its threads, then answers "t" with the microseconds of tracing all of them.
[[noreturn]] void ChildMain(int in, int out) {
  int park[2];
  if (pipe(park) != 0) _exit(1);
  gParkFd = park[0];
  std::vector<pid_t> tids(kThreads, 0);
  std::vector<std::thread> threads;
  std::atomic<int> started{0};
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      tids[size_t(i)] = pid_t(syscall(SYS_gettid));
      started.fetch_add(1);
      QixBenchPark(kDepth);
    });
  while (started.load() < kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  char cmd;
  while (read(in, &cmd, 1) == 1) {
    size_t lines = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (pid_t tid : tids) {
      qix::TTraceOutput o;
      qix::TraceOtherThread(tid, qix::TTraceParams{}, &o);
      lines += o.stackTrace.size();
    }
    long us = long(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
    char reply[64];
    int n = std::snprintf(reply, sizeof reply, "%ld %zu\n", us, lines);
    if (write(out, reply, size_t(n)) != n) break;
  }
  for (int i = 0; i < kThreads; ++i) (void)!write(park[1], "x", 1);
  for (std::thread& t : threads) t.join();
  _exit(0);
}

struct Child {
  pid_t pid = -1;
  int to = -1, from = -1;
  Child() {
    int a[2], b[2];
    if (pipe(a) != 0 || pipe(b) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(a[1]);
      close(b[0]);
      ChildMain(a[0], b[1]);
    }
    close(a[0]);
    close(b[1]);
    to = a[1];
    from = b[0];
  }
  ~Child() {
    if (to >= 0) close(to);
    if (from >= 0) close(from);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  // Microseconds of one trace of all threads, and the lines they gave.
  bool Trace(long& us, size_t& lines) {
    if (write(to, "t", 1) != 1) return false;
    char buf[64];
    ssize_t n = read(from, buf, sizeof buf - 1);
    if (n <= 0) return false;
    buf[n] = 0;
    return std::sscanf(buf, "%ld %zu", &us, &lines) == 2;
  }
};

void BM_OurTraceFirstReport(benchmark::State& state) {
  size_t lines = 0;
  for (auto _ : state) {
    Child child;
    long us = 0;
    if (!child.Trace(us, lines)) {
      state.SkipWithError("child did not answer");
      return;
    }
    state.SetIterationTime(double(us) / 1e6);
  }
  state.counters["lines"] = double(lines);
}
BENCHMARK(BM_OurTraceFirstReport)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_OurTraceWarm(benchmark::State& state) {
  Child child;
  long us = 0;
  size_t lines = 0;
  child.Trace(us, lines);  // loads debug information and functions
  for (auto _ : state) {
    if (!child.Trace(us, lines)) {
      state.SkipWithError("child did not answer");
      return;
    }
    state.SetIterationTime(double(us) / 1e6);
  }
  state.counters["lines"] = double(lines);
}
BENCHMARK(BM_OurTraceWarm)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EuStack(benchmark::State& state) {
  if (std::system("command -v eu-stack >/dev/null") != 0) {
    state.SkipWithError("eu-stack not found (scripts/install-deps installs elfutils)");
    return;
  }
  Child child;
  long us = 0;
  size_t lines = 0;
  child.Trace(us, lines);  // the threads are parked
  const std::string cmd = "eu-stack -p " + std::to_string(child.pid) + " > /dev/null 2>&1";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("eu-stack failed");
      return;
    }
}
BENCHMARK(BM_EuStack)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
