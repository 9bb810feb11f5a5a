// Trace requests: this test program asks a helper child (itself, running a disabled test) for the
// report of its current state through shared memory and the trace signal.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/qixTrace.h"
#include "lib/crashreport/tests/ThreadTags.h"

namespace qix {
namespace {

// The served side: answers trace requests until its standard input closes.
TEST(TraceChild, DISABLED_ServesTraceRequests) {
  ASSERT_TRUE(InstallTraceRequests());
  std::mutex m;
  std::condition_variable cv;
  bool named = false, done = false;
  std::thread worker([&] {
    RegisterThreadName(gettid(), u"trace test worker");
    std::unique_lock lock(m);
    named = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  });
  {
    // Ready once the worker has its name: a request that came sooner would find it unnamed.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return named; });
  }
  std::printf("READY\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  worker.join();
  RemoveTraceRequests();
}

class TraceRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[1]);
      close(fromChild[0]);
      execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=TraceChild.DISABLED_ServesTraceRequests", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    toChild_ = toChild[1];
    std::string out;
    char buf[256];
    while (out.find("READY\n") == std::string::npos) {
      ssize_t n = read(fromChild[0], buf, sizeof buf);
      ASSERT_GT(n, 0) << "the helper ended: " << out;
      out.append(buf, size_t(n));
    }
    fromChild_ = fromChild[0];
  }
  void TearDown() override {
    if (toChild_ >= 0) close(toChild_);
    // The helper's own output goes on to its end.
    char buf[4096];
    while (fromChild_ >= 0 && read(fromChild_, buf, sizeof buf) > 0) {
    }
    if (fromChild_ >= 0) close(fromChild_);
    if (pid_ > 0) {
      int status = 0;
      ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
  // Still running (not ended by a fault while serving).
  bool ChildAlive() {
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

// The text of the report's section whose heading begins with `heading`, up to the empty line
// after it; empty when there is no such section.
std::string SectionText(const std::string& report, const std::string& heading) {
  size_t at = report.find("\r\n" + heading);
  if (at == std::string::npos) return {};
  at += 2;
  const size_t end = report.find("\r\n\r\n", at);
  return report.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST_F(TraceRequest, ReportListsTheThreadsOfTheServedProcessWithItsOwn) {
  std::string report;
  ASSERT_TRUE(RequestTrace(pid_, 1 << 20, report));
  report = qixtest::WithoutPriorityTags(report);
  std::string hex = [this] {
    char b[32];
    std::snprintf(b, sizeof b, "$%x", unsigned(pid_));
    return std::string(b);
  }();
  // Each thread's section traces it through the served program's own frames (named by the
  // program's symbol map), from where it waits out to where it began: the main thread blocked in
  // its read, the worker in its wait, and, requested from outside, the reporter's own thread that
  // builds the report.
  struct Case {
    std::string heading;
    std::vector<std::string> frames;
  } cases[] = {
      {"main thread (" + hex + "):", {"ServesTraceRequests_Test::TestBody", " main\r\n"}},
      {"trace test worker (", {"ServesTraceRequests_Test::TestBody()::{lambda()#1}"}},
      {"qixExcept - TraceProcessThread (", {"qix::BuildCurrentBugReport", "qix::qixTraceProcess"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heading);
    const std::string section = SectionText(report, c.heading);
    ASSERT_FALSE(section.empty()) << report;
    for (const std::string& frame : c.frames) EXPECT_NE(section.find(frame), std::string::npos) << frame << "\n" << section;
  }
  EXPECT_LT(report.size(), size_t(1 << 20));
  EXPECT_TRUE(ChildAlive());
}

TEST_F(TraceRequest, ReportIsCutToTheBufferAndToTheObjectsRealSize) {
  struct Case {
    int bufferSize, objectSize;
    size_t expected;
  } cases[] = {{100, 0, 99}, {1, 0, 0}, {1 << 20, 64, 63}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bufferSize);
    std::string report;
    ASSERT_TRUE(RequestTrace(pid_, c.bufferSize, report, 30000, c.objectSize));
    EXPECT_EQ(report.size(), c.expected);
    if (c.expected) {
      EXPECT_EQ(report.rfind("date/time", 0), 0u) << report;
    }
    EXPECT_TRUE(ChildAlive());
  }
}

// Creates the trace object as another asker would, 16 bytes, and returns its descriptor (-1 on
// failure). The name is the machine's: an asker of a test run beside this one (another build's,
// another clone's) may hold it for a moment, and is waited for as an asker waits, up to the time an
// asker waits by default.
int PlantObject() {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const int fd = shm_open(kTraceMapName, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      if (ftruncate(fd, 16) == 0) return fd;
      ADD_FAILURE() << "ftruncate: " << std::strerror(errno);
      close(fd);
      shm_unlink(kTraceMapName);
      return -1;
    }
    if (errno != EEXIST || std::chrono::steady_clock::now() >= giveUp) {
      ADD_FAILURE() << "shm_open " << kTraceMapName << ": " << std::strerror(errno);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(TraceRequest, AnotherAskersObjectIsWaitedForNotTaken) {
  int theirs = PlantObject();
  ASSERT_GE(theirs, 0);
  std::string report;
  EXPECT_FALSE(RequestTrace(pid_, 100, report, 300));
  struct stat st{};
  int again = shm_open(kTraceMapName, O_RDONLY, 0);
  ASSERT_GE(again, 0) << "the other asker's object was removed";
  ASSERT_EQ(fstat(again, &st), 0);
  EXPECT_EQ(st.st_size, 16);
  close(again);
  close(theirs);
  shm_unlink(kTraceMapName);
  EXPECT_TRUE(RequestTrace(pid_, 100, report));
  EXPECT_EQ(report.size(), 99u);
}

// An object whose stamp is an hour ahead of the wall clock: the clock was set back after an asker
// left it behind. It is removed and the request answered, not held until the clock catches up.
TEST_F(TraceRequest, AnObjectStampedInTheFutureIsTakenAsLeftBehind) {
  int theirs = PlantObject();
  ASSERT_GE(theirs, 0);
  const timespec later[2] = {{time(nullptr) + 3600, 0}, {time(nullptr) + 3600, 0}};
  ASSERT_EQ(futimens(theirs, later), 0);
  close(theirs);
  std::string report;
  EXPECT_TRUE(RequestTrace(pid_, 100, report));
  EXPECT_EQ(report.size(), 99u);
}

TEST(TraceRequestErrors, NoSuchProcessOrNoBufferFails) {
  std::string report = "x";
  EXPECT_FALSE(RequestTrace(getpid(), 0, report, 100));
  EXPECT_TRUE(report.empty());
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  EXPECT_FALSE(RequestTrace(gone, 100, report, 100));
}

}  // namespace
}  // namespace qix
