// The freeze watch: "qixExcept - AntiFreezeThread" asks the main thread for a sign of life through
// its platform queue every tenth of the freeze time-out; the main thread answers on an eventfd.
// Ten checks in a row without an answer are reported as a freeze (etFrozen), and the checks then
// slow down by half so that a lasting freeze is not reported over and over.

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/crashreport/qixExceptCapture.h"
#include "lib/crashreport/qixExceptInternal.h"
#include "platform/MainThreadCall.h"

namespace qix {

namespace {

// The answer channel outlives the watch as long as a check is still queued to the main thread.
struct TAnswer {
  int fd = -1;
  TAnswer() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~TAnswer() {
    if (fd >= 0) close(fd);
  }
};

struct TFreezeWatch {
  std::mutex lock;  // the watch's state, the pause counter and the pause state together
  std::condition_variable resumed;
  bool running = false;
  bool stopping = false;
  int pauseCount = -1;  // -1: not paused
  int stopFd = -1;
  std::shared_ptr<TAnswer> answer;
  std::thread thread;
  int timeoutMs = 60000;
};

TFreezeWatch& Watch() {
  static auto* w = new TFreezeWatch;
  return *w;
}

std::atomic<pid_t> gWatchTid{0};
std::atomic<int> gUnanswered{0};

void AntiFreezeThreadProc() {
  TFreezeWatch& w = Watch();
  gWatchTid = gettid();
  RegisterThreadName(gettid(), u"qixExcept - AntiFreezeThread");
  pthread_setname_np(pthread_self(), "qixAntiFreeze");
  std::shared_ptr<TAnswer> answer;
  int stopFd, timeout;
  {
    std::lock_guard lock(w.lock);
    answer = w.answer;
    stopFd = w.stopFd;
    timeout = w.timeoutMs;
  }
  const int base = std::max(1, timeout / 10);
  int interval = base;
  for (;;) {
    {
      std::unique_lock lock(w.lock);
      w.resumed.wait(lock, [&] { return w.stopping || w.pauseCount < 0; });
      if (w.stopping) break;
    }
    // No main loop yet (or any more): nothing to ask, nothing frozen.
    std::weak_ptr<TAnswer> weak = answer;
    const bool asked = plat::QueueToMainThread([weak] {
      if (auto a = weak.lock()) {
        uint64_t one = 1;
        ssize_t n = write(a->fd, &one, sizeof one);
        (void)n;
      }
    });
    pollfd p{stopFd, POLLIN, 0};
    if (poll(&p, 1, interval) > 0) break;
    uint64_t count = 0;
    const bool answered = read(answer->fd, &count, sizeof count) == ssize_t(sizeof count) && count > 0;
    if (answered || !asked) {
      gUnanswered = 0;
      interval = base;
      continue;
    }
    if (gUnanswered.fetch_add(1) + 1 >= 10) {
      ProcessException(etFrozen, nullptr, 0, true, 0, 0, nullptr, esAntiFreezeCheck);
      gUnanswered = 0;
      interval += interval / 2;
    }
  }
  gWatchTid = 0;
}

}  // namespace

pid_t AntiFreezeThreadId() { return gWatchTid.load(); }

void ResetFreezeCounter() { gUnanswered = 0; }

void StartAntiFreeze(int freezeTimeoutMs) {
  TFreezeWatch& w = Watch();
  std::lock_guard lock(w.lock);
  if (w.running) return;
  w.stopFd = eventfd(0, EFD_CLOEXEC);
  if (w.stopFd < 0) return;
  w.answer = std::make_shared<TAnswer>();
  if (w.answer->fd < 0) {
    close(w.stopFd);
    w.stopFd = -1;
    w.answer.reset();
    return;
  }
  w.timeoutMs = freezeTimeoutMs;
  w.stopping = false;
  w.pauseCount = -1;
  gUnanswered = 0;
  try {
    w.thread = std::thread(AntiFreezeThreadProc);
  } catch (...) {
    close(w.stopFd);
    w.stopFd = -1;
    w.answer.reset();
    return;
  }
  w.running = true;
}

void StopAntiFreeze() {
  TFreezeWatch& w = Watch();
  std::thread thread;
  int stopFd;
  {
    std::lock_guard lock(w.lock);
    if (!w.running) return;
    w.stopping = true;
    w.pauseCount = -1;
    w.running = false;
    thread = std::move(w.thread);
    stopFd = w.stopFd;
    w.stopFd = -1;
  }
  w.resumed.notify_all();
  uint64_t one = 1;
  ssize_t n = write(stopFd, &one, sizeof one);
  (void)n;
  pid_t tid = gWatchTid.load();
  // The watch may be inside a freeze report; it ends with it.
  if (thread.joinable()) thread.join();
  close(stopFd);
  {
    std::lock_guard lock(w.lock);
    w.answer.reset();
  }
  if (tid) UpdateThreadRecord(tid, {}, 0, 0, {});
}

bool FreezeWatchPaused() {
  TFreezeWatch& w = Watch();
  std::lock_guard lock(w.lock);
  return w.running && w.pauseCount >= 0;
}

void PauseFreezeWatch(bool pause) {
  TFreezeWatch& w = Watch();
  if (gettid() == gWatchTid.load()) return;
  std::lock_guard lock(w.lock);
  if (!w.running) return;
  gUnanswered = 0;
  if (pause) {
    ++w.pauseCount;
  } else if (--w.pauseCount < 0) {
    w.pauseCount = -1;
    w.resumed.notify_all();
  }
}

}  // namespace qix
