// Exception lines of the framework's log: C++ exceptions and processor faults raised in a child
// process (a copy of this one), and the log file it leaves behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/orm/KorLog.h"
#include "platform/FaultHook.h"
#include "testsupport/TestSupport.h"

using namespace kor;
namespace fs = std::filesystem;

namespace excprobe {

struct EProbe : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct EProbeChild : EProbe {
  using EProbe::EProbe;
};

[[gnu::noinline]] void Raise(int kind) {
  if (kind == 0) throw EProbe("probe \"quoted\" message");
  if (kind == 1) throw EProbeChild("child class");
  throw 42;
}
[[gnu::noinline]] void Level1(int kind) { Raise(kind); }
[[gnu::noinline]] void CatchIt(int kind) {
  try {
    Level1(kind);
  } catch (...) {
  }
}
// The empty statement after the call keeps it from becoming a jump (a tail call at -O2), so that
// LogError is a frame of the trace at every optimisation level.
[[gnu::noinline]] void LogError() {
  TKorLog::Add()->Log(sllError, std::string_view("an error"));
  asm volatile("");
}

// Faults raised by the processor itself, so that no sanitizer check comes before them.
[[gnu::noinline]] int DivideByZero() {
  int r, zero = 0;
  asm volatile("cltd\n\tidivl %1" : "=a"(r) : "r"(zero), "a"(7) : "edx", "cc");
  return r;
}
[[gnu::noinline]] void WriteToNull() { asm volatile("movl $1, 0" ::: "memory"); }
[[gnu::noinline]] void IllegalInstruction() { asm volatile("ud2"); }

}  // namespace excprobe

namespace {

// Runs Body in a child process and returns its wait status; the child ends with exit code 0 after
// the logs were finalized, or with the code Body returns.
int InChild(const std::function<int()>& Body) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int code = 3;
    try {
      code = Body();
    } catch (...) {
      code = 4;
    }
    FinalizeKorLogs();
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TKorLogFamily* LogInto(const qmtest::TempDir& dir, TKorLogInfos level) {
  TKorLogFamily* f = TKorLog::Family();
  f->SetDestinationPath(dir.str());
  f->SetLevel(level);
  return f;
}

// The event lines of the one log file in the folder.
std::vector<std::string> LogLines(const qmtest::TempDir& dir) {
  std::vector<std::string> lines;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().extension() != ".log") continue;
    std::string text = qmtest::ReadFile(e.path());
    size_t p = text.find("\r\r");
    if (p == std::string::npos) continue;
    for (p += 2;;) {
      size_t crlf = text.find("\r\n", p);
      if (crlf == std::string::npos) break;
      lines.push_back(text.substr(p, crlf - p));
      p = crlf + 2;
    }
  }
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

const char kTime[] = "^\\d{8} \\d{8}";
const char kAt[] = " at [0-9A-F]{8} KorLogExceptionTest\\.excprobe::";

}  // namespace

TEST(KorLogException, LanguageExceptionLines) {
  struct Case {
    const char* name;
    std::function<void(TKorLogFamily*)> setup;
    std::function<void()> act;
    std::vector<std::string> expected;  // one pattern per line
  };
  const std::string exc = std::string(kTime) + " EXC   ";
  const std::string api = " stack trace API [0-9A-F]{8} KorLogExceptionTest\\.excprobe::Raise \\(\\d+\\) "
                          "[0-9A-F]{8} KorLogExceptionTest\\.excprobe::Level1 \\(\\d+\\) "
                          "[0-9A-F]{8} KorLogExceptionTest\\.excprobe::CatchIt \\(\\d+\\) .*";
  Case cases[] = {
      {"class, message, place and trace", nullptr, [] { excprobe::CatchIt(0); },
       {exc + "EProbe \\(\"probe \\\\\"quoted\\\\\" message\"\\)" + kAt + "Raise \\(\\d+\\) " + api}},
      {"an ignored class writes nothing, its subclass is written",
       [](TKorLogFamily* f) { f->ExceptionIgnore = {&typeid(excprobe::EProbe)}; },
       [] {
         excprobe::CatchIt(0);
         excprobe::CatchIt(1);
       },
       {exc + "EProbeChild \\(\"child class\"\\)" + kAt + "Raise .*"}},
      {"anything but a std::exception", nullptr, [] { excprobe::CatchIt(2); },
       {exc + "EExternalException \\(0EEDFADE\\)" + kAt + "Raise \\(\\d+\\) " + api}},
      {"StackTraceLevel 0 writes no trace", [](TKorLogFamily* f) { f->SetStackTraceLevel(0); },
       [] { excprobe::CatchIt(0); }, {exc + "EProbe \\(.*\\)" + kAt + "Raise \\(\\d+\\) $"}},
      {"the stack scan when the capture is off", [](TKorLogFamily*) { SetStackCaptureAvailable(false); },
       [] { excprobe::CatchIt(0); },
       {exc + "EProbe .* stack trace [0-9A-F]{8} .*excprobe::Level1 .*excprobe::CatchIt .*"}},
      {"a line of a LevelStackTrace level ends with a trace without the log's frames",
       [](TKorLogFamily* f) { f->SetLevel({sllError}); }, [] { excprobe::LogError(); },
       {std::string(kTime) + " ERROR an error stack trace API [0-9A-F]{8} KorLogExceptionTest\\.excprobe::LogError "
                              "\\(\\d+\\) .*"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::TempDir dir;
    int status = InChild([&] {
      TKorLogFamily* f = LogInto(dir, {sllException});
      if (c.setup) c.setup(f);
      c.act();
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> lines = LogLines(dir);
    ASSERT_EQ(lines.size(), c.expected.size()) << Joined(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.expected[i]))) << lines[i];
      EXPECT_EQ(lines[i].find("TKorLog::"), std::string::npos) << lines[i];
    }
  }
}

TEST(KorLogException, ErrnoIsKeptAndUnwritableLogEndsQuietly) {
  qmtest::TempDir dir;
  int status = InChild([&] {
    LogInto(dir, {sllException});
    errno = EDOM;
    try {
      excprobe::Level1(0);
    } catch (const excprobe::EProbe&) {
      if (errno != EDOM) return 5;
    }
    return 0;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(LogLines(dir).size(), 1u);

  // The log file cannot be created: the exception raised while writing the line is not logged
  // again, and the program's own exception arrives unchanged.
  status = InChild([&] {
    TKorLogFamily* f = LogInto(dir, {sllException});
    f->SetDestinationPath((dir / "missing" / "folder").string());
    for (int i = 0; i < 3; ++i) {
      try {
        excprobe::Level1(0);
      } catch (const excprobe::EProbe& e) {
        if (std::strcmp(e.what(), "probe \"quoted\" message") != 0) return 6;
      }
    }
    return 0;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(KorLogException, ProcessorFaultsAreWrittenAndEndTheProcessAsBefore) {
  struct {
    const char* name;
    void (*trigger)();
    int signal;
    const char* text;  // class and code
  } cases[] = {
      {"DivideByZero", [] { excprobe::DivideByZero(); }, SIGFPE, "EDivByZero \\(C0000094\\)"},
      {"WriteToNull", [] { excprobe::WriteToNull(); }, SIGSEGV, "EAccessViolation \\(C0000005\\)"},
      {"IllegalInstruction", [] { excprobe::IllegalInstruction(); }, SIGILL, "EExternalException \\(C000001D\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::TempDir dir;
    int status = InChild([&] {
      signal(c.signal, SIG_DFL);  // no sanitizer's handler behind ours: the default action
      LogInto(dir, {sllExceptionOS});
      excprobe::CatchIt(0);  // a language exception: not written with sllExceptionOS alone
      c.trigger();
      return 7;
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    std::vector<std::string> lines = LogLines(dir);
    ASSERT_EQ(lines.size(), 1u) << Joined(lines);
    std::string pattern = std::string(kTime) + " EXCOS " + c.text + kAt + c.name + " \\(\\d+\\) +stack trace API .*";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(pattern))) << lines[0];
  }

  // A handler installed before ours still gets the fault.
  qmtest::TempDir dir;
  int status = InChild([&] {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = [](int) { _exit(42); };
    sigaction(SIGSEGV, &sa, nullptr);
    LogInto(dir, {sllExceptionOS});
    excprobe::WriteToNull();
    return 7;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 42);
  std::vector<std::string> lines = LogLines(dir);
  ASSERT_EQ(lines.size(), 1u) << Joined(lines);
  EXPECT_NE(lines[0].find(" EXCOS EAccessViolation (C0000005) at "), std::string::npos) << lines[0];
}
