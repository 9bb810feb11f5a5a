// Pausing the other threads of the program while an exception is handled.

#include "lib/crashreport/qixPause.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>

#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/qixStackTrace.h"
#include "lib/crashreport/qixTools.h"

namespace qix {

namespace {

// The two events: 1 signalled (run), 0 reset (pause). Futex words, so that a thread waiting inside
// its signal handler needs nothing but the system call.
constinit std::atomic<uint32_t> gMainRun{1};
constinit std::atomic<uint32_t> gThreadsRun{1};
constinit std::atomic<bool> gPauseCreated{false};
// The threads stopped inside their handler right now, each in a slot it reserved by exchange.
constexpr int kSlots = 256;
constinit std::atomic<pid_t> gSlots[kSlots] = {};
std::atomic<TReporterThreadCheck> gReporterCheck{nullptr};
// Read inside the pause signal: a spared thread that a pause asked before it was known as spared
// runs on.
thread_local bool t_spared = false;

struct TPauseState {
  std::mutex lock;  // PauseLock: counter, list and both events change together
  int counter = 0;
  std::vector<pid_t> paused;
  std::vector<pid_t> spared;
};
TPauseState& State() {
  static auto* s = new TPauseState;
  return *s;
}

uint32_t* Word(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

void WaitWhileReset(std::atomic<uint32_t>& event) {
  while (event.load() == 0) {
    timespec t{1, 0};
    syscall(SYS_futex, Word(event), FUTEX_WAIT_PRIVATE, 0, &t, nullptr, 0);
  }
}

void Signal(std::atomic<uint32_t>& event) {
  event.store(1);
  syscall(SYS_futex, Word(event), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// The pause request of the capture signal: runs inside the signal handler of the thread.
void PauseSignalHandler(const siginfo_t*, void* ucontext) {
  const int savedErrno = errno;
  if (gThreadsRun.load() == 0 && !t_spared) {
    // Before anything else: a trace that reaches this thread from here on (a runtime that does not
    // hold the signal blocked in its handler can let it in at once) takes where it was stopped, not
    // a point inside this handler.
    SetPausedContext(ucontext);
    const pid_t tid = pid_t(syscall(SYS_gettid));
    int slot = -1;
    for (int i = 0; i < kSlots && slot < 0; ++i) {
      pid_t expected = 0;
      if (gSlots[i].compare_exchange_strong(expected, tid)) slot = i;
    }
    // A trace of this thread (the capture signal again) must reach it while it waits here.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, CaptureSignalNumber());
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    WaitWhileReset(gThreadsRun);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    SetPausedContext(nullptr);
    if (slot >= 0) gSlots[slot].store(0);
  }
  errno = savedErrno;
}

bool SendPauseSignal(pid_t tid) {
  siginfo_t si{};
  si.si_signo = CaptureSignalNumber();
  si.si_code = SI_QUEUE;
  si.si_pid = getpid();
  si.si_uid = getuid();
  si.si_value.sival_ptr = const_cast<void*>(PauseSignalTag());
  return syscall(SYS_rt_tgsigqueueinfo, getpid(), tid, CaptureSignalNumber(), &si) == 0;
}

bool ModuleCarriesReporter(TModuleHandle module) {
  static std::mutex lock;
  static std::map<TModuleHandle, bool> known;
  {
    std::lock_guard l(lock);
    if (auto it = known.find(module); it != known.end()) return it->second;
  }
  bool carries = !ResourceToString(module, "QIX", "EXCEPT").empty();
  std::lock_guard l(lock);
  known[module] = carries;
  return carries;
}

}  // namespace

bool IsReporterThread(pid_t threadId) {
  if (TReporterThreadCheck check = gReporterCheck.load()) return check(threadId);
  uintptr_t creatorAddr = 0;
  // DescribeThread waits at most 50 ms for the registry.
  DescribeThread(threadId, true, &creatorAddr);
  if (creatorAddr <= 1) return false;
  TModuleHandle module = 0;
  WideString file;
  if (!ModuleOfAddress(creatorAddr, module, file)) return false;
  return ModuleCarriesReporter(module);
}

void SetReporterThreadCheck(TReporterThreadCheck check) { gReporterCheck.store(check); }

void SpareFromPause(bool spare) {
  t_spared = spare;
  const pid_t self = gettid();
  TPauseState& s = State();
  std::lock_guard lock(s.lock);
  s.spared.erase(std::remove(s.spared.begin(), s.spared.end(), self), s.spared.end());
  if (spare) s.spared.push_back(self);
}

std::vector<pid_t> PauseOtherThreads(bool pause, pid_t spareThreadId) {
  TPauseState& s = State();
  std::vector<pid_t> asked;
  if (pause) {
    if (!gPauseCreated.exchange(true)) SetPauseSignalHook(&PauseSignalHandler);
    // Chosen before the lock: the registry has a lock of its own.
    const pid_t self = gettid(), mainTid = MainThreadId();
    for (pid_t tid : ListProcessThreads())
      if (tid != self && tid != mainTid && tid != spareThreadId && IsReporterThread(tid)) asked.push_back(tid);
    std::lock_guard lock(s.lock);
    for (pid_t tid : s.spared) asked.erase(std::remove(asked.begin(), asked.end(), tid), asked.end());
    if (++s.counter == 1) {
      s.paused = asked;
      gMainRun.store(0);
      gThreadsRun.store(0);
    } else {
      asked.clear();  // the pause that is on already holds them
    }
  } else {
    if (!gPauseCreated.load()) return {};
    std::lock_guard lock(s.lock);
    if (s.counter == 0 || --s.counter > 0) return {};
    s.paused.clear();
    Signal(gThreadsRun);
    Signal(gMainRun);
  }
  for (pid_t tid : asked) SendPauseSignal(tid);
  // The main thread is nudged to its handler message (it stops there when pausing, and goes on
  // after a resume).
  PostHandlerMessage(1, 0);
  if (!asked.empty()) {
    // Give the threads a moment to stop, so that what follows sees them still. A thread that
    // blocks the signal, or is stuck in the kernel, is not waited for longer.
    for (int i = 0; i < 200; ++i) {
      size_t stopped = 0;
      for (pid_t tid : asked)
        for (int k = 0; k < kSlots; ++k)
          if (gSlots[k].load() == tid) {
            ++stopped;
            break;
          }
      if (stopped == asked.size() || gThreadsRun.load() != 0) break;
      timespec t{0, 1000000};
      nanosleep(&t, nullptr);
    }
  }
  return asked;
}

void PauseIfRequested() {
  if (!gPauseCreated.load()) return;
  const int savedErrno = errno;
  const pid_t self = gettid();
  if (self == MainThreadId()) {
    WaitWhileReset(gMainRun);
  } else if (gThreadsRun.load() == 0) {
    bool listed;
    {
      TPauseState& s = State();
      std::lock_guard lock(s.lock);
      listed = std::find(s.paused.begin(), s.paused.end(), self) != s.paused.end();
    }
    if (listed) WaitWhileReset(gThreadsRun);
  }
  errno = savedErrno;
}

void HoldMainThread() {
  if (!gPauseCreated.load()) return;
  gMainRun.store(0);
  PostHandlerMessage(1, 0);
}

bool ReleaseMainThread() {
  if (!gPauseCreated.load() || gMainRun.load() != 0) return false;
  Signal(gMainRun);
  return true;
}

std::vector<pid_t> PausedThreadIds() {
  std::vector<pid_t> ids;
  for (int k = 0; k < kSlots; ++k)
    if (pid_t tid = gSlots[k].load()) ids.push_back(tid);
  return ids;
}

void ShutdownPausing() {
  if (!gPauseCreated.load()) return;
  {
    TPauseState& s = State();
    std::lock_guard lock(s.lock);
    s.counter = 0;
    s.paused.clear();
    Signal(gThreadsRun);
    Signal(gMainRun);
  }
  PostHandlerMessage(1, 0);
}

}  // namespace qix
