// The crash capture in a helper child of this program (the same executable, running one disabled
// case): faults, abort and std::terminate each leave one report in "diagnostics.txt" and exit code
// 1; a silent abort leaves nothing; an exception raised in a call that a worker waits for on the
// main thread is reported and the worker goes on; a caught exception handed to the log is traced
// at its throw site; ten exceptions within AutoRestart restart the program, whose successor takes
// over the times once the first has ended; a blocked main loop is reported as frozen after
// FreezeTimeout, a shorter block is not; two threads faulting at once give two reports, the one
// that waits reported at the program's end within its limit; a fault under a lock that the GUI
// thread waits for is saved, said and ends the program; a fault inside the reporter is said with
// the report it was saving; what a box adds to a report replaces the entry saved before it. In this
// process: the automatic-action rule and the texts of faults.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/base/Log.h"
#include "lib/crashreport/qixExceptCapture.h"
#include "lib/crashreport/qixExceptInternal.h"
#include "lib/crashreport/qixGuiWindowSide.h"
#include "lib/crashreport/qixLinkDisAsm.h"
#include "lib/crashreport/qixMapFile.h"
#include "lib/crashreport/tests/ThreadTags.h"
#include "platform/Exceptions.h"
#include "platform/MainThreadCall.h"
#include "platform/Messages.h"
#include "testsupport/TestSupport.h"

extern char** environ;

namespace qix {
namespace {

namespace fs = std::filesystem;

volatile int gSink = 0;

// ---- Running a child ----------------------------------------------------------------------------

struct ChildResult {
  int exitCode = -1;  // -1: ended by a signal or still running
  int signal = 0;
  std::string out;
};

// Starts this executable running `childCase` with the program folder `home`; output goes to
// home/out.txt.
pid_t StartChild(const std::string& childCase, const fs::path& home,
                 const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=CaptureChild.DISABLED_Run",
                                   "--gtest_also_run_disabled_tests"};
  std::vector<std::string> own = {"QIX_CHILD=" + childCase, "QUELLMARK_HOME=" + home.string()};
  own.insert(own.end(), extraEnv.begin(), extraEnv.end());
  // A name given here replaces the inherited one: getenv takes the first of two, and this program's
  // own QUELLMARK_HOME (its temporary program folder) would hide the child's.
  auto givenHere = [&own](const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    return std::any_of(own.begin(), own.end(), [&name](const std::string& o) { return o.rfind(name, 0) == 0; });
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!givenHere(*e)) env.emplace_back(*e);
  env.insert(env.end(), own.begin(), own.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string out = (home / "out.txt").string();
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = 0;
  if (posix_spawn(&pid, self, &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

ChildResult Status(int status) {
  ChildResult r;
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

ChildResult RunChild(const std::string& childCase, const fs::path& home, const std::vector<std::string>& env = {}) {
  pid_t pid = StartChild(childCase, home, env);
  if (pid <= 0) return {};
  int status = 0;
  // Bounded: a child that hangs is killed and fails the case.
  const auto end = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::minutes(2));
  while (std::chrono::steady_clock::now() < end) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      ChildResult r = Status(status);
      r.out = qmtest::ReadFile(home / "out.txt");
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  ChildResult r;
  r.out = "(killed after 60 s) " + qmtest::ReadFile(home / "out.txt");
  return r;
}

// The reports of a report file: each begins with its "date/time" line.
std::vector<std::string> Reports(const fs::path& home) {
  std::string text = qixtest::WithoutPriorityTags(qmtest::ReadFile(home / "diagnostics.txt"));
  std::vector<std::string> reports;
  size_t pos = text.rfind("date/time", 0) == 0 ? 0 : text.find("\r\n\r\ndate/time");
  while (pos != std::string::npos) {
    if (text.compare(pos, 4, "\r\n\r\n") == 0) pos += 4;
    size_t next = text.find("\r\n\r\ndate/time", pos);
    reports.push_back(text.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    pos = next;
  }
  return reports;
}

// The first thread section of a report: the exception's thread.
std::string FirstThreadSection(const std::string& report) {
  size_t at = report.find("\r\n\r\n");
  if (at == std::string::npos) return {};
  size_t end = report.find("\r\n\r\n", at + 4);
  return report.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
}

}  // namespace

// ---- What the children do -------------------------------------------------------------------------

extern "C" __attribute__((noinline)) void QixThrowSite(int v) {
  if (v > 0) throw std::runtime_error("thrown at the site");
  gSink = gSink + v;
}

extern "C" __attribute__((noinline)) void QixFreezeBlocker(int ms) {
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
  }
  gSink = gSink + 1;
}

extern "C" __attribute__((noinline)) void QixThrowThroughNoexcept() noexcept {
  QixThrowSite(1);
}

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void Say(const std::string& text) {
  std::string line = text + "\n";
  ssize_t n = write(1, line.data(), line.size());
  (void)n;
}

// The main loop of a child that needs one: the calls queued to the main thread run here.
struct ChildLoop {
  std::shared_ptr<plat::MessageQueue> queue =
      std::make_shared<plat::MessageQueue>([](const plat::Message& m) { plat::DispatchMainThreadCall(m); });
  ChildLoop() { plat::SetMainWindow(queue); }
  ~ChildLoop() {
    queue->Shutdown();
    plat::SetMainWindow(nullptr);
  }
  void Run(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) queue->WaitAndProcess(20);
  }
};

void RaiseAndReport(const std::string& message) {
  try {
    throw std::runtime_error(message);
  } catch (...) {
    ReportCurrentException();
  }
}

// The handling of the first exception waits until a second request waits for the handling thread:
// two faults are then at once, however the threads were scheduled.
void WaitForASecondRequest(const std::shared_ptr<IQEException>&, bool&) {
  qmtest::WaitUntil([] { return RequestsWaiting() > 0; });
}

// The save of a report faults on the handling thread (QIX_SAVE=fault) or never ends on the thread
// that reports at the program's end (QIX_SAVE=block).
void SaveActionHandler(TExceptAction action, const std::shared_ptr<IQEException>&, bool&) {
  if (action != eaSaveBugReport) return;
  if (Env("QIX_SAVE") == "fault" && gettid() == HandlingThreadId())
    gSink = *reinterpret_cast<volatile int*>(uintptr_t(0x50));
  if (Env("QIX_SAVE") == "block" && gettid() == EndReportThreadId())
    for (;;) pause();
}

// The first exception's handling holds until the program's own end has begun reporting what waits
// (as a box that the window's close ends), once a second request waits for the handling thread.
std::atomic<bool> gHolding{false};
void HoldUntilTheEnd(const std::shared_ptr<IQEException>&, bool&) {
  if (gHolding.exchange(true)) return;
  qmtest::WaitUntil([] { return RequestsWaiting() > 0; });
  qmtest::WaitUntil([] { return EndReportThreadId() != 0; });
}

// The main thread, while it waits for the report of its own exception, runs a call of its queue
// that faults; the handling of that report goes on only once the call has begun.
std::atomic<bool> gWaitingCallRuns{false};
void FaultInTheWaitingMainThread(const std::shared_ptr<IQEException>&, bool&) {
  plat::QueueToMainThread([] {
    gWaitingCallRuns = true;
    gSink = *reinterpret_cast<volatile int*>(uintptr_t(0x70));
  });
  qmtest::WaitUntil([] { return gWaitingCallRuns.load(); });
}

}  // namespace

TEST(CaptureChild, DISABLED_Run) {
  const std::string c = Env("QIX_CHILD");
  LinkDisAsm();
  LinkMapFile();
  auto s = SettingsForModule(0);
  // The plugins' sections make no difference here; without them a report is quick.
  s->SetPropStr("Plugins", u"");
  if (c == "freeze") {
    // A second, longer on a slow machine: a main loop that a busy machine holds up for a
    // moment is no frozen program.
    s->SetPropBool("CheckFreeze", true);
    s->SetPropInt("FreezeTimeout", qmtest::ScaledMs(1000));
  }
  if (c == "restart") {
    s->SetPropInt("AutoRestart", 60);
    s->SetPropBool("AutoSave", false);
    s->SetPropBool("ShowBtnVis", false);
  }
  if (c == "threads") {
    s->SetPropBool("NoDupExcepts", false);
    // The exception's own thread is what counts here; the other threads' traces only take time.
    s->SetPropBool("ListThreads", false);
    s->SetPropBool("ShowDisAsm", false);
  }
  if (!Env("QIX_SAVE").empty()) RegisterActionHandler(&SaveActionHandler, stDontSync);
  if (!Env("QIX_END_LIMIT_MS").empty())
    SetEndReportsLimit(std::chrono::milliseconds(std::atoi(Env("QIX_END_LIMIT_MS").c_str())));
  // The program's log, where the reporter says what it reports at the end or cannot show.
  std::optional<TLogfile_manager> log;
  if (c == "locked" || c == "locked2" || c == "fault2" || c == "save-fault" || c == "wait-fault" || c == "close") {
    log.emplace();
    SetLogManager(&*log);
    ConnectReporterToLog();
  }
  ChildLoop loop;
  ASSERT_TRUE(InitReporter());
  if (c == "read") {
    gSink = *reinterpret_cast<volatile int*>(uintptr_t(0x10));
  } else if (c == "write") {
    *reinterpret_cast<volatile int*>(uintptr_t(0x20)) = 1;
  } else if (c == "div") {
    // Through the instruction itself: the compiler's own check would stop earlier.
    asm volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx" ::: "eax", "ecx", "edx", "cc");
  } else if (c == "ud2") {
    asm volatile("ud2");
  } else if (c == "abort") {
    std::abort();
  } else if (c == "terminate") {
    std::terminate();
  } else if (c == "noexcept") {
    QixThrowThroughNoexcept();
  } else if (c == "eabort") {
    try {
      throw plat::EAbort();
    } catch (...) {
      ReportCurrentException();
    }
    Say("went on");
  } else if (c == "eabort-fatal") {
    try {
      throw plat::EAbort();
    } catch (...) {
      ProcessException(etNormal, nullptr, 0, false, 0, 0, nullptr, esManual);
    }
    Say("went on");
  } else if (c == "thread") {
    std::thread([] { throw std::runtime_error("escaped from its thread"); }).join();
    Say("went on");
  } else if (c == "relaunch-fail") {
    // Nothing to start: the program ends, and says why.
    RelaunchProcess(" ");
  } else if (c == "log") {
    try {
      QixThrowSite(1);
    } catch (const std::exception& e) {
      LogException(e);
    }
    Say("went on");
  } else if (c == "sync") {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      try {
        plat::RunOnMainThread(*loop.queue, [] { throw std::runtime_error("raised in a main-thread call"); }, {});
        Say("worker went on");
      } catch (...) {
        Say("worker got the exception");
      }
      done = true;
    });
    while (!done) loop.queue->WaitAndProcess(20);
    worker.join();
  } else if (c == "restart") {
    if (!StartedByRestart()) {
      setenv("QIX_GEN1", std::to_string(getpid()).c_str(), 1);
      for (int i = 1; i <= 10; ++i) {
        RaiseAndReport("exception " + std::to_string(i));
        Say("continued " + std::to_string(i));
      }
      Say("not restarted");
    } else if (Env("QIX_GEN2").empty()) {
      // The successor: the old process is gone, its times are here.
      pid_t old = pid_t(std::atoi(Env("QIX_GEN1").c_str()));
      std::string stat = qmtest::ReadFile("/proc/" + std::to_string(old) + "/stat");
      bool ended = stat.empty() || stat.find(") Z ") != std::string::npos;
      int filled = 0;
      for (uint64_t t : ExceptionTimes()) filled += t != 0;
      Say("successor ended=" + std::to_string(ended) + " times=" + std::to_string(filled));
      setenv("QIX_GEN2", "1", 1);
      RaiseAndReport("exception 11");
      Say("successor continued");
    } else {
      Say("third generation");
    }
  } else if (c == "freeze") {
    loop.Run(qmtest::ScaledMs(300));
    QixFreezeBlocker(qmtest::ScaledMs(std::atoi(Env("QIX_BLOCK_MS").c_str())));
    loop.Run(qmtest::ScaledMs(1200));
    Say("went on");
  } else if (c == "threads") {
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        RaiseAndReport("worker " + std::to_string(i));
      });
    for (auto& t : threads) t.join();
    Say("went on, reserve " + std::to_string(EmergencyReserveCount()));
  } else if (c == "locked") {
    // The program's shape: a GUI thread (this one) with windows, a log, and a worker that faults
    // while it holds the lock of the model, which the GUI thread waits for.
    TQEGuiWindowSide side;
    side.SetPresentTakeUpLimit(qmtest::Scaled(std::chrono::milliseconds(2000)));
    SetWindowSide(&side);
    std::shared_mutex model;
    std::atomic<bool> held{false};
    std::thread worker([&] {
      std::unique_lock write(model);
      held = true;
      gSink = *reinterpret_cast<volatile int*>(uintptr_t(0x40));
    });
    while (!held) std::this_thread::yield();
    std::shared_lock read(model);
    Say("the GUI thread got the lock");
  } else if (c == "box-words") {
    // A box whose user adds words to the report (as the assistant's forms do), twice the same
    // exception from the same place, while the GUI thread (this one) serves its queue.
    s->SetPropBool("NoDupExcepts", Env("QIX_NODUP") == "1");
    s->SetPropInt("DupExceptDef", ddExceptAddrIdentical);
    struct TWordsSide : TQEGuiWindowSide {
      std::atomic<int> boxes{0};
      bool DoPresentException(const std::shared_ptr<IQEException>& exception) override {
        exception->GetBugReportHeader()->Add(u"user words", ++boxes == 1 ? u"box 1" : u"box 2");
        return true;
      }
    } side;
    SetWindowSide(&side);
    std::atomic<bool> done{false};
    std::thread worker([&] {
      for (int i = 0; i < 2; ++i) RaiseAndReport("shown in a box");
      done = true;
    });
    while (!done) loop.queue->WaitAndProcess(20);
    worker.join();
    SetWindowSide(nullptr);
    Say("boxes " + std::to_string(side.boxes.load()));
  } else if (c == "fault2") {
    RegisterExceptionHandler(&WaitForASecondRequest, stDontSync, epQuickFiltering);
    std::barrier start(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // Two places: the same one twice would be one report counted twice (NoDupExcepts).
        if (i == 0)
          gSink = *reinterpret_cast<volatile int*>(uintptr_t(0x30));
        else
          *reinterpret_cast<volatile int*>(uintptr_t(0x38)) = 1;
      });
    for (auto& t : threads) t.join();
    Say("went on");
  } else if (c == "locked2") {
    // The program's shape (see "locked"), and the GUI thread faults too while the worker's fault
    // keeps the lock.
    TQEGuiWindowSide side;
    side.SetPresentTakeUpLimit(qmtest::Scaled(std::chrono::milliseconds(2000)));
    SetWindowSide(&side);
    RegisterExceptionHandler(&WaitForASecondRequest, stDontSync, epQuickFiltering);
    std::shared_mutex model;
    std::barrier start(2);
    std::thread worker([&] {
      std::unique_lock write(model);
      start.arrive_and_wait();
      gSink = *reinterpret_cast<volatile int*>(uintptr_t(0x40));
    });
    start.arrive_and_wait();
    gSink = *reinterpret_cast<volatile int*>(uintptr_t(0x48));
    worker.join();
    Say("went on");
  } else if (c == "save-fault") {
    TQEGuiWindowSide side;
    if (Env("QIX_WINDOW") == "1") SetWindowSide(&side);
    std::thread([] { gSink = *reinterpret_cast<volatile int*>(uintptr_t(0x60)); }).join();
    Say("went on");
  } else if (c == "close") {
    // The program's own end (its window closed, its threads stopped) while the handling thread is
    // inside one exception's report and another thread's exception waits for it. That thread waits
    // for its answer until the process ends.
    RegisterExceptionHandler(&HoldUntilTheEnd, stDontSync, epQuickFiltering);
    std::thread first([] { RaiseAndReport("reported when the program ended"); });
    qmtest::WaitUntil([] { return gHolding.load(); });
    std::thread([] { RaiseAndReport("waited when the program ended"); }).detach();
    qmtest::WaitUntil([] { return RequestsWaiting() > 0; });
    ReportBeforeTheProgramEnds(0);
    first.join();
    Say("ended");
  } else if (c == "wait-fault") {
    RegisterExceptionHandler(&FaultInTheWaitingMainThread, stDontSync, epQuickFiltering);
    RaiseAndReport("the main thread's own");
    Say("went on");
  }
  ShutdownReporter();
}

namespace {

#ifdef QIX_CAPTURE_CONCURRENCY

// ---- Eight threads at once ------------------------------------------------------------------------

TEST(CaptureConcurrency, EightThreadsReportingAtOnceGiveEightWholeReports) {
  qmtest::TempDir home;
  ChildResult r = RunChild("threads", home.path());
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // Every report gave the emergency reserve back and took it again; all eight slots are held.
  EXPECT_NE(r.out.find("went on, reserve 8"), std::string::npos) << r.out;
  std::vector<std::string> reports = Reports(home.path());
  ASSERT_EQ(reports.size(), 8u) << r.out;
  std::set<std::string> messages;
  for (const std::string& rep : reports) {
    messages.insert(ReportHeaderValue(rep, "exception message"));
    EXPECT_EQ(rep.find("will be calculated soon"), std::string::npos) << rep;
    EXPECT_EQ(ReportHeaderValue(rep, "callstack crc").size(), 31u) << rep;
    EXPECT_NE(FirstThreadSection(rep).find("RaiseAndReport"), std::string::npos) << rep;
  }
  EXPECT_EQ(messages.size(), 8u);
}

#else

// How often a text holds another.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The program's log in the program folder.
std::string LogText(const fs::path& home) {
  std::string text;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(home / "logfiles", ec)) text += qmtest::ReadFile(f.path());
  return text;
}

// ---- Faults, aborts and terminations: one report each, exit code 1 ----------------------------------

struct EndCase {
  const char* childCase;
  const char* exceptClass;
  const char* messageStart;
};

TEST(Capture, FaultsAbortsAndTerminationsLeaveOneReportAndCloseTheProgram) {
  const EndCase cases[] = {
      {"read", "plat::EAccessViolation", "Access violation at address $"},
      {"write", "plat::EAccessViolation", "Access violation at address $"},
      {"div", "plat::EDivByZero", "Division by zero."},
      {"ud2", "plat::EExternalException", "External exception C000001D."},
      {"abort", "QixException", "Runtime error."},
      {"terminate", "BcbTermination", "Abnormal program termination."},
      {"noexcept", "BcbTermination", "Abnormal program termination."},
  };
  for (const EndCase& ec : cases) {
    SCOPED_TRACE(ec.childCase);
    qmtest::TempDir home;
    ChildResult r = RunChild(ec.childCase, home.path());
    EXPECT_EQ(r.exitCode, 1) << "signal " << r.signal << "\n" << r.out;
    std::vector<std::string> reports = Reports(home.path());
    ASSERT_EQ(reports.size(), 1u) << r.out;
    const std::string& rep = reports[0];
    EXPECT_EQ(ReportHeaderValue(rep, "exception class"), ec.exceptClass);
    EXPECT_EQ(ReportHeaderValue(rep, "exception message").rfind(ec.messageStart, 0), 0u)
        << ReportHeaderValue(rep, "exception message");
    // The console form of the exception went to standard output.
    EXPECT_NE(r.out.find("An error occurred in the application."), std::string::npos);
    EXPECT_EQ(rep.find("will be calculated soon"), std::string::npos) << "a complete report";
  }
}

// A fault under a lock that the GUI thread waits for (the model's, in the program): the report is
// saved first, the box is asked for, and when the GUI thread does not take it up within its limit
// the console and the log say so and the program ends with exit code 1 (before, it hung for ever
// with no report). The lock stays with the faulted thread: the GUI thread never gets it.
TEST(Capture, AFaultUnderALockTheGuiWaitsForIsSavedSaidAndEnds) {
  qmtest::TempDir home;
  ChildResult r = RunChild("locked", home.path());
  EXPECT_EQ(r.exitCode, 1) << "signal " << r.signal << "\n" << r.out;
  std::vector<std::string> reports = Reports(home.path());
  ASSERT_EQ(reports.size(), 1u) << r.out;
  EXPECT_EQ(ReportHeaderValue(reports[0], "exception class"), "plat::EAccessViolation");
  const std::string said = "cannot be shown: the window did not take up the exception box within ";
  EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("its report is in " + (home.path() / "diagnostics.txt").string()), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("the GUI thread got the lock"), std::string::npos) << r.out;
  const std::string logged = LogText(home.path());
  EXPECT_NE(logged.find("Error: The exception plat::EAccessViolation"), std::string::npos) << logged;
  EXPECT_NE(logged.find(said), std::string::npos) << logged;
}

// The automatic save comes before the box (see above); what the box then adds to the report
// (the user's words) replaces that saved entry: the file holds the report as the user left it,
// once, and a merged duplicate is counted once per occurrence, not once per save. Before, the
// user's words never reached the file.
TEST(Capture, WhatTheBoxAddsReplacesTheReportSavedBeforeIt) {
  struct TCase {
    const char* noDup;
    std::vector<std::pair<std::string, std::string>> entries;  // user words, count
  };
  for (const TCase& t : {TCase{"1", {{"box 2", "2"}}}, TCase{"0", {{"box 1", ""}, {"box 2", ""}}}}) {
    SCOPED_TRACE(std::string("NoDupExcepts ") + t.noDup);
    qmtest::TempDir home;
    ChildResult r = RunChild("box-words", home.path(), {std::string("QIX_NODUP=") + t.noDup});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("boxes 2"), std::string::npos) << r.out;
    std::vector<std::string> reports = Reports(home.path());
    ASSERT_EQ(reports.size(), t.entries.size()) << qmtest::ReadFile(home.path() / "diagnostics.txt");
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(ReportHeaderValue(reports[i], "user words"), t.entries[i].first) << reports[i];
      EXPECT_EQ(ReportHeaderValue(reports[i], "count"), t.entries[i].second) << reports[i];
    }
  }
}

TEST(Capture, AccessViolationsNameTheModuleAndTheKindOfAccess) {
  for (auto [childCase, access] : {std::pair{"read", "Read of address $10."}, std::pair{"write", "Write of address $20."}}) {
    qmtest::TempDir home;
    ChildResult r = RunChild(childCase, home.path());
    std::vector<std::string> reports = Reports(home.path());
    ASSERT_EQ(reports.size(), 1u) << r.out;
    std::string msg = ReportHeaderValue(reports[0], "exception message");
    EXPECT_NE(msg.find(" in module 'crash_capture_tests'. "), std::string::npos) << msg;
    EXPECT_NE(msg.find(access), std::string::npos) << msg;
    // The faulting thread is traced from its registers, down to this test's child case.
    EXPECT_NE(FirstThreadSection(reports[0]).find("DISABLED_Run"), std::string::npos) << reports[0];
    EXPECT_NE(ReportSectionText(reports[0], "cpu registers"), "");
  }
}

TEST(Capture, TerminationThroughAThrowShowsTheThrownExceptionInside) {
  qmtest::TempDir home;
  ChildResult r = RunChild("noexcept", home.path());
  std::vector<std::string> reports = Reports(home.path());
  ASSERT_EQ(reports.size(), 1u) << r.out;
  EXPECT_NE(reports[0].find(", inner exception level 1:"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find(">> runtime_error, thrown at the site"), std::string::npos) << reports[0];
}

TEST(Capture, SilentAbortsAreNeverReported) {
  qmtest::TempDir home;
  ChildResult r = RunChild("eabort", home.path());
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("went on"), std::string::npos);
  EXPECT_TRUE(Reports(home.path()).empty());

  qmtest::TempDir home2;
  r = RunChild("eabort-fatal", home2.path());
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(r.out.find("went on"), std::string::npos);
  EXPECT_TRUE(Reports(home2.path()).empty());
}

TEST(Capture, CaughtExceptionHandedToTheLogIsTracedAtItsThrowSite) {
  qmtest::TempDir home;
  ChildResult r = RunChild("log", home.path());
  EXPECT_EQ(r.exitCode, 0) << r.out;
  std::vector<std::string> reports = Reports(home.path());
  ASSERT_EQ(reports.size(), 1u) << r.out;
  std::string section = FirstThreadSection(reports[0]);
  // The innermost line is the throw site, reached from the child's case; nothing of the log or
  // the reporter in between.
  size_t site = section.find("QixThrowSite");
  ASSERT_NE(site, std::string::npos) << section;
  EXPECT_EQ(section.find("LogException"), std::string::npos) << section;
  EXPECT_NE(section.find("DISABLED_Run"), std::string::npos) << section;
  EXPECT_EQ(ReportHeaderValue(reports[0], "exception message"), "thrown at the site.");
}

TEST(Capture, ThrowEscapingAThreadIsReportedAndTheProgramGoesOn) {
  qmtest::TempDir home;
  ChildResult r = RunChild("thread", home.path());
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("went on"), std::string::npos) << r.out;
  std::vector<std::string> reports = Reports(home.path());
  ASSERT_EQ(reports.size(), 1u) << r.out;
  EXPECT_EQ(ReportHeaderValue(reports[0], "exception message"), "escaped from its thread.");
  // Traced from the throw inside the thread's routine.
  EXPECT_NE(FirstThreadSection(reports[0]).find("DISABLED_Run"), std::string::npos) << reports[0];
}

TEST(Capture, ExceptionOfAMainThreadCallIsReportedAndTheCallerGoesOn) {
  qmtest::TempDir home;
  ChildResult r = RunChild("sync", home.path());
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("worker went on"), std::string::npos) << r.out;
  std::vector<std::string> reports = Reports(home.path());
  ASSERT_EQ(reports.size(), 1u) << r.out;
  EXPECT_EQ(ReportHeaderValue(reports[0], "exception message"), "raised in a main-thread call.");
}

// Two threads that fault at once leave two reports before the program ends (before, it ended
// after the first, and the other fault was in no report and on no line): the exception that ends
// the program is handled as ever, the one that waits for the handling thread is reported at the
// end, saved, and said on the console and in the log. Two workers of a console program, and a GUI
// thread that faults beside a worker whose fault keeps the lock the GUI thread would wait for.
TEST(Capture, TwoThreadsFaultingAtOnceGiveTwoReports) {
  struct TCase {
    const char* childCase;
    std::set<std::string> addresses;
  };
  for (const TCase& t : {TCase{"fault2", {"$30", "$38"}}, TCase{"locked2", {"$40", "$48"}}}) {
    SCOPED_TRACE(t.childCase);
    qmtest::TempDir home;
    ChildResult r = RunChild(t.childCase, home.path());
    EXPECT_EQ(r.exitCode, 1) << "signal " << r.signal << "\n" << r.out;
    EXPECT_EQ(r.out.find("\nwent on\n"), std::string::npos);
    std::vector<std::string> reports = Reports(home.path());
    ASSERT_EQ(reports.size(), 2u) << r.out;
    std::set<std::string> addresses;
    for (const std::string& rep : reports) {
      EXPECT_EQ(ReportHeaderValue(rep, "exception class"), "plat::EAccessViolation");
      const std::string message = ReportHeaderValue(rep, "exception message");
      const size_t at = message.rfind(" of address ");
      if (at != std::string::npos) addresses.insert(message.substr(at + 12, 3));
      EXPECT_EQ(rep.find("will be calculated soon"), std::string::npos) << "a complete report";
    }
    EXPECT_EQ(addresses, t.addresses);
    const std::string file = (home.path() / "diagnostics.txt").string();
    const std::string atTheEnd =
        "cannot be shown: the program is ending; its report is in " + file + "; the program ends with exit code 1";
    const std::string logged = LogText(home.path());
    for (const std::string* said : std::initializer_list<const std::string*>{&r.out, &logged}) {
      EXPECT_EQ(Occurrences(*said, ") is being reported to " + file), 2u) << *said;
      EXPECT_EQ(Occurrences(*said, atTheEnd), 1u) << *said;
    }
  }
}

// The reports at the end have their limit: one that does not come within it (its save never ends
// here) is counted and said, and the program ends all the same.
TEST(Capture, AReportAtTheEndThatDoesNotComeWithinTheLimitIsCountedAndSaid) {
  qmtest::TempDir home;
  ChildResult r = RunChild("fault2", home.path(), {"QIX_SAVE=block", "QIX_END_LIMIT_MS=1000"});
  EXPECT_EQ(r.exitCode, 1) << "signal " << r.signal << "\n" << r.out;
  EXPECT_EQ(Reports(home.path()).size(), 1u) << r.out;
  const std::string said =
      "1 more exception is not reported: the program ends with exit code 1 after waiting 1 s for their reports";
  EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
  EXPECT_NE(LogText(home.path()).find(said), std::string::npos);
}

// A fault of the handling thread while it saves a report (a handler of the save faults there):
// the exception being reported was said on the console and in the log before, and the fault
// inside the reporter is said on the console, the report after it (before, the window program
// ended by the signal with nothing said anywhere). A console program and one with a window side.
// A fault of the main thread while it waits for the report of its own exception is said too.
TEST(Capture, AFaultInsideTheReporterIsSaidWithWhatItReported) {
  for (const char* window : {"0", "1"}) {
    SCOPED_TRACE(std::string("window side ") + window);
    qmtest::TempDir home;
    ChildResult r = RunChild("save-fault", home.path(), {"QIX_SAVE=fault", std::string("QIX_WINDOW=") + window});
    // Ended by the fault (or by the sanitizer's handler of it).
    EXPECT_NE(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out.find("\nwent on\n"), std::string::npos);
    const std::string file = (home.path() / "diagnostics.txt").string();
    const std::string reported = ". Read of address $60.) on thread ";
    const size_t early = r.out.find(reported);
    ASSERT_NE(early, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" is being reported to " + file, early), std::string::npos) << r.out;
    EXPECT_NE(LogText(home.path()).find(reported), std::string::npos);
    const size_t fault = r.out.find(": A fault inside the crash reporter (SIGSEGV at address $", early);
    ASSERT_NE(fault, std::string::npos) << r.out;
    const size_t end = r.out.find('\n', fault);
    const std::string line = r.out.substr(fault, end - fault);
    EXPECT_NE(line.find(" (qixHandleExcept)) ends the program while it reports the exception plat::EAccessViolation ("),
              std::string::npos) << line;
    EXPECT_NE(line.find(reported), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("; its report follows")) << line;
    EXPECT_EQ(ReportHeaderValue(r.out.substr(end + 1), "exception class"), "plat::EAccessViolation") << r.out;
  }
  qmtest::TempDir home;
  ChildResult r = RunChild("wait-fault", home.path());
  EXPECT_NE(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find(": A fault (SIGSEGV at address $"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(") ends the program unreported: the thread waits for the report of its earlier exception"),
            std::string::npos) << r.out;
}

// The program's own end (its window closed) while the handling thread is inside the report of one
// exception and another thread's exception waits for it: both reports are in the file, the waiting
// one said on the console and in the log as reported at the end, and the program ends with its own
// exit code (before, a close ended the program without the reports of its end, and the waiting
// exception was in no report).
TEST(Capture, TheProgramsOwnEndReportsTheExceptionsThatWaitForTheHandlingThread) {
  qmtest::TempDir home;
  ChildResult r = RunChild("close", home.path(), {"QIX_END_LIMIT_MS=" + std::to_string(qmtest::ScaledMs(60000))});
  EXPECT_EQ(r.exitCode, 0) << "signal " << r.signal << "\n" << r.out;
  EXPECT_NE(r.out.find("\nended\n"), std::string::npos) << r.out;
  std::set<std::string> messages;
  for (const std::string& report : Reports(home.path())) messages.insert(ReportHeaderValue(report, "exception message"));
  EXPECT_EQ(messages, (std::set<std::string>{"reported when the program ended.", "waited when the program ended."}))
      << r.out;
  const std::string atTheEnd = "(waited when the program ended.) on thread ";
  const std::string unshown = "cannot be shown: the program is ending; its report is in " +
                              (home.path() / "diagnostics.txt").string() + "; the program ends with exit code 0";
  const std::string logged = LogText(home.path());
  for (const std::string* said : std::initializer_list<const std::string*>{&r.out, &logged}) {
    EXPECT_EQ(Occurrences(*said, unshown), 1u) << *said;
    const size_t at = said->find(unshown);
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(said->rfind(atTheEnd, at), std::string::npos) << *said;
  }
}

// ---- Restart ---------------------------------------------------------------------------------------

TEST(Capture, TenthExceptionWithinAutoRestartRestartsAndTheSuccessorInheritsTheTimes) {
  qmtest::TempDir home;
  // The successors are children of the first child: they come back here when it ends.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  pid_t first = StartChild("restart", home.path());
  ASSERT_GT(first, 0);
  std::map<pid_t, ChildResult> ended;
  const auto end = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::minutes(2));
  while (ended.size() < 3 && std::chrono::steady_clock::now() < end) {
    int status = 0;
    pid_t w = waitpid(-1, &status, WNOHANG);
    if (w > 0) {
      ended[w] = Status(status);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  const std::string out = qmtest::ReadFile(home / "out.txt");
  ASSERT_EQ(ended.size(), 3u) << out;
  EXPECT_EQ(ended[first].exitCode, 2) << out;
  int restarts = 0, clean = 0;
  for (const auto& [pid, res] : ended) {
    restarts += res.exitCode == 2;
    clean += res.exitCode == 0;
  }
  EXPECT_EQ(restarts, 2) << out;
  EXPECT_EQ(clean, 1) << out;
  // Nine continue, the tenth restarts.
  EXPECT_NE(out.find("continued 9\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("continued 10"), std::string::npos) << out;
  EXPECT_EQ(out.find("not restarted"), std::string::npos) << out;
  // The successor ran only once the first had ended, with its ten times; its own next exception
  // within the minute restarts it again.
  EXPECT_NE(out.find("successor ended=1 times=10\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("successor continued"), std::string::npos) << out;
  EXPECT_NE(out.find("third generation"), std::string::npos) << out;
}

TEST(Capture, FailedRestartEndsWithExitCodeOneAndSaysSo) {
  qmtest::TempDir home;
  ChildResult r = RunChild("relaunch-fail", home.path());
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find("the program could not be restarted"), std::string::npos) << r.out;
}

TEST(Capture, AutoActionAllowedTable) {
  const uint64_t now = ExceptionClockSeconds();
  auto within = [&](uint64_t oldestAge) {
    TExceptionTimeList t{};
    for (size_t i = 0; i < t.size(); ++i) t[i] = now - oldestAge * i / (t.size() - 1);
    return t;
  };
  TExceptionTimeList nine = within(5);
  nine[9] = 0;
  struct Row {
    TExceptionTimeList times;
    uint32_t setting;
    bool allowed;
  } rows[] = {
      {within(5), 0, false},   {TExceptionTimeList{}, 1, true}, {within(5), 1, true},
      {TExceptionTimeList{}, 60, false}, {nine, 60, false},        {within(59), 60, true},
      {within(60), 60, true},  {within(61), 60, false},         {within(1), 2, true},
      {within(3), 2, false},
  };
  const TExceptionTimeList saved = ExceptionTimes();
  for (const Row& row : rows) {
    SetExceptionTimes(row.times);
    EXPECT_EQ(AutoActionAllowed(row.setting), row.allowed)
        << "setting " << row.setting << " oldest " << (row.times[9] ? now - row.times[9] : 0);
  }
  SetExceptionTimes(saved);
}

// ---- Freeze watch -------------------------------------------------------------------------------------

TEST(Capture, BlockedMainLoopIsReportedOnceAsFrozenAndAShortBlockIsNot) {
  qmtest::TempDir home;
  ChildResult r = RunChild("freeze", home.path(), {"QIX_BLOCK_MS=1500"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  std::vector<std::string> reports = Reports(home.path());
  ASSERT_EQ(reports.size(), 1u) << r.out;
  EXPECT_EQ(ReportHeaderValue(reports[0], "exception message"), "The application seems to be frozen.");
  EXPECT_EQ(ReportHeaderValue(reports[0], "count"), "");
  // The main thread's section (the first one) names the blocking function.
  EXPECT_NE(FirstThreadSection(reports[0]).find("QixFreezeBlocker"), std::string::npos) << reports[0];

  qmtest::TempDir home2;
  r = RunChild("freeze", home2.path(), {"QIX_BLOCK_MS=700"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Reports(home2.path()).empty()) << r.out;
}

TEST(Capture, NestedPausesOfTheFreezeWatchBalance) {
  StartAntiFreeze(60000);
  EXPECT_FALSE(FreezeWatchPaused());
  PauseFreezeWatch(true);
  PauseFreezeWatch(true);
  PauseFreezeWatch(false);
  EXPECT_TRUE(FreezeWatchPaused());
  PauseFreezeWatch(false);
  EXPECT_FALSE(FreezeWatchPaused());
  // A resume too many does not pause it the next time round.
  PauseFreezeWatch(false);
  PauseFreezeWatch(true);
  EXPECT_TRUE(FreezeWatchPaused());
  PauseFreezeWatch(false);
  EXPECT_FALSE(FreezeWatchPaused());
  StopAntiFreeze();
  PauseFreezeWatch(true);
  EXPECT_FALSE(FreezeWatchPaused());
  PauseFreezeWatch(false);
}

// ---- Texts of faults ------------------------------------------------------------------------------------

TEST(Capture, FaultTextsTable) {
  TSystemException e;
  e.context.rip = reinterpret_cast<uintptr_t>(&QixThrowSite);
  e.info.si_code = SEGV_MAPERR;
  e.info.si_addr = reinterpret_cast<void*>(uintptr_t(0xdead0));
  e.exceptionCode = 0xC0000005;
  e.errorCode = 2;
  char expected[200];
  snprintf(expected, sizeof expected,
           "Access violation at address $%lx in module 'crash_capture_tests'. Write of address $dead0",
           static_cast<unsigned long>(e.context.rip));
  EXPECT_EQ(SystemExceptionText(e), expected);
  e.errorCode = 4;
  EXPECT_NE(SystemExceptionText(e).find(". Read of address $dead0"), std::string::npos);
  // Executing free memory: no module to name.
  e.context.rip = 0x10;
  EXPECT_EQ(SystemExceptionText(e), "Access Violation");
  const std::pair<uint32_t, const char*> codes[] = {
      {0xC0000094, "Division by zero"},        {0xC0000095, "Integer overflow"},
      {0xC000008E, "Floating point division by zero"}, {0xC0000090, "Invalid floating point operation"},
      {0xC0000091, "Floating point overflow"}, {0xC0000093, "Floating point underflow"},
      {0xC000008C, "Range check error"},       {0xC0000096, "Privileged instruction"},
      {0xC00000FD, "Stack overflow"},          {0xC000001D, "External exception C000001D"},
      {0, "Runtime error"},
  };
  for (auto [code, text] : codes) {
    e.exceptionCode = code;
    EXPECT_EQ(SystemExceptionText(e), text);
  }
}

#endif

}  // namespace
}  // namespace qix
