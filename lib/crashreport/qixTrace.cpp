// Trace requests from other processes: the report of the current state into shared memory.

#include "lib/crashreport/qixTrace.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/qixTools.h"

namespace qix {

namespace {

// A request as the signal handler hands it to the trace thread.
struct TTraceRequest {
  int32_t pid;
  int32_t bufferSize;  // 0: stop the thread
};

std::atomic<int> gTraceDepth{0};
std::atomic<int> gPipeWrite{-1};
std::atomic<bool> gHandlerInstalled{false};
// The last answer that reached this process as an asker: sequence (futex word), sender, value.
std::atomic<uint32_t> gAnswerSeq{0};
std::atomic<pid_t> gAnswerPid{0};
std::atomic<int> gAnswerValue{0};

struct TTraceService {
  std::mutex lock;
  std::thread thread;
  int pipeRead = -1;
};
TTraceService& Service() {
  static auto* s = new TTraceService;
  return *s;
}

// Requests carry the buffer size (at least 1); answers carry minus the bytes written (0: none),
// so that two processes that both serve requests never take an answer for a request.
void TraceSignalHandler(int, siginfo_t* info, void*) {
  if (info->si_code != SI_QUEUE || info->si_uid != getuid()) return;
  const int savedErrno = errno;
  const int value = info->si_value.sival_int;
  if (value > 0) {
    int fd = gPipeWrite.load();
    if (fd >= 0) {
      TTraceRequest r{int32_t(info->si_pid), int32_t(value)};
      // One write of a few bytes is atomic on a pipe; a full pipe drops the request.
      [[maybe_unused]] ssize_t n = write(fd, &r, sizeof r);
    }
  } else {
    gAnswerPid.store(info->si_pid);
    gAnswerValue.store(value);
    gAnswerSeq.fetch_add(1);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&gAnswerSeq), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }
  errno = savedErrno;
}

void InstallHandler() {
  if (gHandlerInstalled.exchange(true)) return;
  struct sigaction sa{};
  sa.sa_sigaction = &TraceSignalHandler;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(TraceSignalNumber(), &sa, nullptr);
}

void Answer(pid_t pid, int written) {
  sigval v{};
  v.sival_int = written > 0 ? -written : 0;
  sigqueue(pid, TraceSignalNumber(), v);
}

void TraceThreadProc(int fd) {
  RegisterThreadName(gettid(), u"qixExcept - TraceProcessThread");
  TTraceRequest r{};
  for (;;) {
    ssize_t n = read(fd, &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != ssize_t(sizeof r) || r.bufferSize == 0) break;
    int written = -1;
    try {
      written = qixTraceProcess(r.bufferSize);
    } catch (...) {
    }
    Answer(r.pid, written);
  }
  RegisterThreadName(gettid(), {});
}

thread_local bool t_isTraceThread = false;

}  // namespace

int TraceSignalNumber() { return SIGRTMIN + 8; }

bool TraceInProgress() { return gTraceDepth.load() > 0; }

std::string BuildCurrentBugReport() {
  auto exc = CreateExceptionObject(etFrozen, nullptr, 0, true, 0, 0, 0, nullptr, SettingsForCaller(), esManual);
  if (!exc) return {};
  exc->Settings().SetShowPleaseWaitBox(false);
  exc->Settings().SetListThreads(true);
  return exc->GetBugReport(true);
}

int qixTraceProcess(int bufferSize) {
  const pid_t tid = gettid();
  RegisterThreadName(tid, u"qixExcept - TraceProcessThread");
  std::string report;
  gTraceDepth.fetch_add(1);
  try {
    report = BuildCurrentBugReport();
  } catch (...) {
  }
  gTraceDepth.fetch_sub(1);
  int written = -1;
  if (!report.empty()) {
    WideString wide = Utf8ToWide(report);
    if (bufferSize < 1) {
      CopyTextToClipboard(wide);
    } else {
      AnsiString text = WideToAnsi(wide);
      // Only an object of our own user, and no further than it really reaches.
      int fd = shm_open(kTraceMapName, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
      struct stat st{};
      if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_size > 0) {
        size_t size = std::min<size_t>(size_t(bufferSize), size_t(st.st_size));
        void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view != MAP_FAILED) {
          size_t n = std::min(text.size(), size - 1);
          std::memcpy(view, text.data(), n);
          static_cast<char*>(view)[n] = '\0';
          munmap(view, size);
          written = int(n + 1);
        }
      }
      if (fd >= 0) close(fd);
    }
  }
  if (!t_isTraceThread) RegisterThreadName(tid, {});
  return written;
}

bool InstallTraceRequests() {
  TTraceService& s = Service();
  std::lock_guard lock(s.lock);
  if (s.thread.joinable()) return true;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  s.pipeRead = fds[0];
  gPipeWrite.store(fds[1]);
  try {
    s.thread = std::thread([fd = fds[0]] {
      t_isTraceThread = true;
      TraceThreadProc(fd);
    });
  } catch (...) {
    gPipeWrite.store(-1);
    close(fds[0]);
    close(fds[1]);
    s.pipeRead = -1;
    return false;
  }
  InstallHandler();
  return true;
}

void RemoveTraceRequests() {
  TTraceService& s = Service();
  std::lock_guard lock(s.lock);
  if (!s.thread.joinable()) return;
  int fd = gPipeWrite.exchange(-1);
  TTraceRequest stop{0, 0};
  [[maybe_unused]] ssize_t n = write(fd, &stop, sizeof stop);
  s.thread.join();
  close(fd);
  close(s.pipeRead);
  s.pipeRead = -1;
}

bool RequestTrace(pid_t pid, int bufferSize, std::string& report, int timeoutMs, int objectSize) {
  report.clear();
  if (pid <= 0 || bufferSize < 1) return false;
  InstallHandler();
  // One request at a time: another asker's object is waited for; one that a crashed asker left
  // behind (untouched for a minute) is removed. Its stamp is the wall clock's: one in the future
  // means the clock was set back since, and its age is unknown; it is taken as left behind, or a
  // step back of an hour would hold every request for that hour.
  int fd = -1;
  const uint64_t giveUp = TickCount64() + uint64_t(timeoutMs);
  for (;;) {
    fd = shm_open(kTraceMapName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST || TickCount64() >= giveUp) break;
    int other = shm_open(kTraceMapName, O_RDONLY | O_CLOEXEC, 0);
    struct stat st{};
    if (other >= 0 && fstat(other, &st) == 0) {
      const time_t age = time(nullptr) - std::max(st.st_ctime, st.st_mtime);
      if (age > 60 || age < -2) shm_unlink(kTraceMapName);
    }
    if (other >= 0) close(other);
    timespec pause{0, 20 * 1000000};
    nanosleep(&pause, nullptr);
  }
  if (fd < 0) return false;
  bool ok = false;
  const size_t size = size_t(objectSize > 0 ? objectSize : bufferSize);
  if (ftruncate(fd, off_t(size)) == 0) {
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view != MAP_FAILED) {
      uint32_t seq = gAnswerSeq.load();
      sigval v{};
      v.sival_int = bufferSize;
      if (sigqueue(pid, TraceSignalNumber(), v) == 0) {
        // Answers of other processes do not count.
        auto deadline = TickCount64() + uint64_t(timeoutMs);
        bool answered = false;
        for (;;) {
          uint32_t now = gAnswerSeq.load();
          if (now != seq) {
            seq = now;
            if (gAnswerPid.load() == pid) {
              answered = true;
              break;
            }
            continue;
          }
          uint64_t t = TickCount64();
          if (t >= deadline) break;
          uint64_t left = std::min<uint64_t>(deadline - t, 100);
          timespec ts{time_t(left / 1000), long(left % 1000) * 1000000};
          syscall(SYS_futex, reinterpret_cast<uint32_t*>(&gAnswerSeq), FUTEX_WAIT_PRIVATE, seq, &ts, nullptr, 0);
        }
        int answer = gAnswerValue.load();
        if (answered && answer < 0) {
          size_t n = std::min<size_t>(size_t(-answer), size);
          const char* p = static_cast<const char*>(view);
          report.assign(p, strnlen(p, n));
          ok = true;
        }
      }
      munmap(view, size);
    }
  }
  close(fd);
  shm_unlink(kTraceMapName);
  return ok;
}

}  // namespace qix
