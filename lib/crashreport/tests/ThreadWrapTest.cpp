// Thread wrapping: exceptions escaping std::thread members and raw pthread start routines reach the
// hook and the process goes on; forced unwinding passes; the registry names the creator; threads
// of a library loaded later are wrapped too.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "lib/crashreport/qixThreadWrap.h"
#include "lib/crashreport/qixTools.h"
#include "testsupport/TestSupport.h"

// At namespace level: the creator text is the class as written.
class TWrapTestWorker {
 public:
  void Throw() { throw std::runtime_error("member threw"); }
  // Has to run on the thread it describes, because the record is gone once that thread has ended.
  // The test reads the fields after join, so they need no lock.
  void Describe() {
    uintptr_t addr = 0;
    pid_t creator = 0;
    text = qix::DescribeThread(gettid(), true, &addr, &creator);
    creatorAddr = addr;
    creatorTid = creator;
  }
  qix::WideString text;
  uintptr_t creatorAddr = 0;
  pid_t creatorTid = 0;
};

namespace qix {
namespace {

struct HookCall {
  TExceptSource source = esManual;
  // Kept for comparing addresses only and not followed.
  const void* object = nullptr;
  std::string message;
  WideString description;  // of the thread, while it reports
  uintptr_t creatorAddr = 0;
};
// Guards gCalls, since the hook runs on the failing thread while the test reads the list from its
// own.
std::mutex gCallsLock;
std::vector<HookCall> gCalls;

void RecordingHook(TExceptSource source, const void* relatedObject) {
  HookCall c;
  c.source = source;
  c.object = relatedObject;
  try {
    // Rethrows the exception being handled to learn its type and message. This works only while
    // the hook is called from inside a handler; with no active exception it would end the process.
    throw;
  } catch (const std::exception& e) {
    c.message = e.what();
  } catch (...) {
    c.message = "?";
  }
  // Asked for while the thread is still registered, and before the lock is taken, so the lock
  // covers nothing but the append.
  c.description = DescribeThread(gettid(), true, &c.creatorAddr);
  std::lock_guard lock(gCallsLock);
  gCalls.push_back(c);
}

std::vector<HookCall> TakeCalls() {
  std::lock_guard lock(gCallsLock);
  // Leaves the list empty, so a second call returns only what was reported since the first.
  return std::exchange(gCalls, {});
}

class ThreadWrap : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before each test of the fixture, so installing again must also report success.
    ASSERT_TRUE(InstallThreadHooks());
    SetThreadExceptionHook(&RecordingHook);
    TakeCalls();
  }
  void TearDown() override { SetThreadExceptionHook(nullptr); }
};

// An address outside the known modules gives an empty name, which makes the callers' checks fail
// instead of passing by accident.
std::string ModuleFileOf(uintptr_t address) {
  TModuleHandle module = 0;
  WideString file;
  if (!ModuleOfAddress(address, module, file)) return {};
  return WideToUtf8(file);
}

TEST_F(ThreadWrap, ThrowEscapingAStdThreadMemberIsReportedAndTheProcessGoesOn) {
  TWrapTestWorker worker;
  std::thread t(&TWrapTestWorker::Throw, &worker);
  // The report is made on the worker's thread before it ends, so after join the list is complete.
  t.join();
  auto calls = TakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].source, esTThreadExecute);
  // The thread was given a pointer to the worker, so the reported object is this very instance and
  // not a copy.
  EXPECT_EQ(calls[0].object, &worker);
  EXPECT_EQ(calls[0].message, "member threw");
  EXPECT_NE(calls[0].description.find(u"(TWrapTestWorker)"), WideString::npos);
  // Threads keep being created and run after the report.
  std::atomic<int> ran{0};
  std::thread([&] { ++ran; }).join();
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(ThreadWrap, RegistryNamesTheCreatingThreadItsCallAndTheMembersClass) {
  TWrapTestWorker worker;
  std::thread(&TWrapTestWorker::Describe, &worker).join();
  EXPECT_EQ(worker.creatorTid, gettid());
  EXPECT_NE(worker.text.find(u"(TWrapTestWorker)"), WideString::npos) << WideToUtf8(worker.text);
  EXPECT_EQ(worker.text.rfind(u"thread $", 0), 0u);
  // The creator is this program's code, not the C++ library's std::thread.
  std::string file = ModuleFileOf(worker.creatorAddr);
  EXPECT_TRUE(file.ends_with("/crash_thread_tests")) << file;
  // A thread that ended leaves no record.
  pid_t ended = 0;
  std::thread([&] { ended = gettid(); }).join();
  uintptr_t addr = 0;
  // For an unknown thread the address stays 0, which is how a missing record shows.
  DescribeThread(ended, true, &addr);
  EXPECT_EQ(addr, 0u);
}

void* ThrowingStart(void*) { throw std::logic_error("raw thread threw"); }
// glibc carries out pthread_exit and cancellation by forced unwinding. A wrapper that caught it
// and did not pass it on would abort the process, so both cases expect their own exit value and no
// report.
void* ExitingStart(void*) {
  pthread_exit(reinterpret_cast<void*>(7));
}
void* CancelledStart(void*) {
  for (;;) {
    pthread_testcancel();
    usleep(1000);
  }
}
void* AltStackStart(void*) {
  stack_t ss{};
  // With no new stack given this only queries the current setting; the result is 1 if the thread
  // has an alternate signal stack.
  sigaltstack(nullptr, &ss);
  return reinterpret_cast<void*>(uintptr_t((ss.ss_flags & SS_DISABLE) ? 0 : 1));
}

TEST_F(ThreadWrap, RawThreadsEndAsTheirStartRoutinesSay) {
  struct Case {
    const char* name;
    void* (*start)(void*);
    bool cancel;
    void* exitValue;
    size_t reports;
  } cases[] = {
      {"throws", &ThrowingStart, false, reinterpret_cast<void*>(uintptr_t(0xFFFFFFFFu)), 1},
      {"pthread_exit", &ExitingStart, false, reinterpret_cast<void*>(7), 0},
      {"cancelled", &CancelledStart, true, PTHREAD_CANCELED, 0},
      {"alternate stack set", &AltStackStart, false, reinterpret_cast<void*>(1), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, c.start, nullptr), 0);
    if (c.cancel) pthread_cancel(t);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(t, &result), 0);
    // A thread whose exception was caught ends with 0xFFFFFFFF. With 64-bit pointers that differs
    // from PTHREAD_CANCELED, which is -1 over the full pointer width, so the two endings can be
    // told apart.
    EXPECT_EQ(result, c.exitValue);
    auto calls = TakeCalls();
    // Must stop the test on a mismatch, as the checks below read the first call.
    ASSERT_EQ(calls.size(), c.reports);
    if (c.reports) {
      EXPECT_EQ(calls[0].source, esThreadFrame);
      EXPECT_EQ(calls[0].object, nullptr);
      EXPECT_EQ(calls[0].message, "raw thread threw");
    }
  }
}

TEST_F(ThreadWrap, EndedThreadLeavesNoAlternateStackBehind) {
  stack_t ss{};
  // The thread copies out its own stack setting; after join the address in it serves only as a
  // number to probe.
  std::thread([&] { sigaltstack(nullptr, &ss); }).join();
  ASSERT_FALSE(ss.ss_flags & SS_DISABLE);
  ASSERT_GE(ss.ss_size, size_t(256 * 1024));
  // Unmapped when the thread ended (msync answers ENOMEM for memory that is not mapped).
  EXPECT_EQ(msync(reinterpret_cast<void*>(uintptr_t(ss.ss_sp) & ~uintptr_t(4095)), 4096, MS_ASYNC), -1);
  // msync can fail for other reasons too, such as an address off a page boundary, which is why the
  // address is rounded down and the error code is checked as well.
  EXPECT_EQ(errno, ENOMEM);
}

TEST_F(ThreadWrap, ThreadOfALibraryLoadedLaterIsWrapped) {
  // The library is loaded after SetUp has installed the hooks, so its thread creation has to be
  // caught without a second install.
  void* lib = dlopen(qmtest::InBuild(QIX_DLOPENED_LIBRARY).c_str(), RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto run = reinterpret_cast<pid_t (*)(bool, void**)>(dlsym(lib, "QixDlopenedRunThread"));
  ASSERT_NE(run, nullptr);
  void* result = nullptr;
  EXPECT_GT(run(true, &result), 0);
  EXPECT_EQ(result, reinterpret_cast<void*>(uintptr_t(0xFFFFFFFFu)));
  auto calls = TakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].source, esThreadFrame);
  EXPECT_EQ(calls[0].message, "escaped from a library thread");
  // Created by the library's code.
  EXPECT_NE(ModuleFileOf(calls[0].creatorAddr).find("qixtest_dlopened"), std::string::npos);
  // Comes last because the creator's address can be matched to the library's file only while the
  // library is loaded.
  dlclose(lib);
}

TEST_F(ThreadWrap, WithoutHookTheThreadStillEndsQuietly) {
  SetThreadExceptionHook(nullptr);
  TWrapTestWorker worker;
  // The exception is still caught with no hook to tell; left to escape, it would call
  // std::terminate and join would not return.
  std::thread(&TWrapTestWorker::Throw, &worker).join();
  EXPECT_TRUE(TakeCalls().empty());
}

TEST(StdThreadCreator, StateObjectsOfOtherKindsGiveNoClass) {
  int notAnObject = 0;
  EXPECT_TRUE(StdThreadCreatorText(&notAnObject).empty());
  EXPECT_TRUE(StdThreadCreatorText(nullptr).empty());
  // A real object with virtual functions, but no thread state, so having a readable type is not
  // enough to yield a class name.
  std::runtime_error e("x");
  EXPECT_TRUE(StdThreadCreatorText(&e).empty());
}

}  // namespace
}  // namespace qix
