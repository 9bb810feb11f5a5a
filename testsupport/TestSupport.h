#pragma once
// Helpers shared by the test programs: temporary folders, environment overrides and running the
// independent tools (python3, jq, xmllint, ...) that check what the program writes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qmtest {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The process time zone set to a POSIX TZ text (or a zone name such as "Europe/Berlin") for the
// lifetime of the object, read again by the C library at both ends.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

// A temporary program folder: QUELLMARK_HOME points at it while the object lives.
class ScopedHome {
 public:
  ScopedHome();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output
};

// Runs a shell command line; `input` is written to its standard input.
CommandResult Run(const std::string& commandLine, const std::string& input = {});
// True when the named program is on the PATH.
bool HaveTool(const std::string& name);
// Quotes a text for a POSIX shell.
std::string ShellQuote(const std::string& text);
// The sqlite3 tool's rows ("a|b|c", one a line) for a statement on a database file. Like another
// program, it waits for a lock the program under test holds while it writes, rather than failing
// with "database is locked" and no rows.
CommandResult Sqlite3(const std::filesystem::path& file, const std::string& statement);

std::string ReadFile(const std::filesystem::path& file);
void WriteFile(const std::filesystem::path& file, const std::string& bytes);

// The peak of this process's resident memory (VmHWM) in KiB, 0 when it cannot be read. The reset
// sets the peak to what is resident now (Linux's clear_refs) and returns it; 0 when the peak cannot
// be reset, so a test that measures what one step adds knows it cannot.
long PeakMemoryKiB();
long ResetPeakMemoryKiB();

// A loopback port that nothing holds at the moment, over UDP nor TCP, below the kernel's range of
// ephemeral ports where it has room (0 when none could be had).
uint16_t FreeUdpPort();

// A full disk for this process while the object lives (or until End): its file-size limit drops to
// one byte, so that every write that would grow a file past it fails or is cut short, as on a disk
// that fills up, also for the superuser. The signal the limit sends is ignored, as the program
// ignores it. Child processes started meanwhile inherit the limit. With aRoom, files may grow to
// that many bytes: a disk that fills up between a small file and a large one.
class ScopedFullDisk {
 public:
  explicit ScopedFullDisk(unsigned long long aRoom = 1);
  ~ScopedFullDisk() { End(); }
  ScopedFullDisk(const ScopedFullDisk&) = delete;
  ScopedFullDisk& operator=(const ScopedFullDisk&) = delete;
  void End();

 private:
  bool active_ = false;
  unsigned long long savedLimit_ = 0;
  void (*savedHandler_)(int) = nullptr;
};

// A TCP listener on a free loopback port that never accepts: a connection to it is taken by the
// kernel's queue and never answered (a server whose connection attempt runs into its time-out).
class SilentListener {
 public:
  SilentListener();
  ~SilentListener() { Close(); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  // Its port, 0 when no listener could be made.
  uint16_t port() const { return port_; }
  // Closes it now: the connections in its queue are reset.
  void Close();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Time limits of the tests. A limit is never a measurement: it only ends a wait that would
// otherwise last for ever, so it lies far above what a quiet machine needs. On a slow or busy
// machine every limit is multiplied by one factor, the environment's QM_TEST_TIME_SCALE (a number
// from 1 up; ./test sets it from a short calibration, scripts/slow-machine-test higher): 1 when it
// is unset or no such number. A long run that measures the factor again while it runs keeps the
// new one in the file QM_TEST_TIME_SCALE_FILE, read at the program's first wait: the larger counts.
double TimeScale();
// aLimit times TimeScale().
std::chrono::milliseconds Scaled(std::chrono::milliseconds aLimit);
// The same in milliseconds, for interfaces that take an int (QTest::qWaitFor, poll).
int ScaledMs(int aMilliseconds);
// The limit of a wait for something that a quiet machine does at once (a thread that starts, a
// peer that answers, a pass of a scan on the simulator).
inline constexpr std::chrono::seconds kWaitLimit{60};
// Calls aPump (a turn of a message loop, say) until aDone holds or Scaled(aLimit) has passed; the
// last answer of aDone. The limit is time on the clock, never a count of turns: a turn that
// returns as soon as a message came makes a counted wait end early on a busy machine.
bool PumpUntil(const std::function<bool()>& aDone, const std::function<void()>& aPump,
               std::chrono::milliseconds aLimit = kWaitLimit);
// Tests aDone every aStep until it holds or Scaled(aLimit) has passed; its last answer.
bool WaitUntil(const std::function<bool()>& aDone, std::chrono::milliseconds aLimit = kWaitLimit,
               std::chrono::milliseconds aStep = std::chrono::milliseconds(5));

// Pictures for a person to look at go to <build>/ui-screens, a folder that every test of the build
// writes into: a test makes its picture elsewhere (a TempDir) and checks it there, and only then
// publishes it under a name of its own. PublishFile copies the finished file beside aDestination
// under a temporary name and renames it into place, so that a reader never meets it half written.
std::filesystem::path ScreensDir();
void PublishFile(const std::filesystem::path& aFile, const std::filesystem::path& aDestination);

// A folder that refuses new files, also to the superuser, while the object lives (or until End): a
// folder without write permission, or for the superuser an immutable one (the file system's flag,
// which ext4, xfs, btrfs and tmpfs keep). New entries fail with EACCES or EPERM, as in a program
// folder made read-only; the files already in it stay writable, as they do when a folder's
// permissions change. ok() is false when neither could be set (the test cannot make the fault).
class ScopedReadOnlyFolder {
 public:
  explicit ScopedReadOnlyFolder(std::filesystem::path aFolder);
  ~ScopedReadOnlyFolder() { End(); }
  ScopedReadOnlyFolder(const ScopedReadOnlyFolder&) = delete;
  ScopedReadOnlyFolder& operator=(const ScopedReadOnlyFolder&) = delete;
  bool ok() const { return how_ != kNone; }
  void End();

 private:
  enum { kNone, kPermissions, kImmutable } how_ = kNone;
  std::filesystem::path folder_;
  unsigned savedMode_ = 0;
};

// The folder of the source tree and of the build (set by CTest). Without CTest: the current folder,
// and the build folder that holds the running program.
std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();
// A file of the build or of the source tree by its path inside that folder (the build system hands
// test programs such paths, see qm_build_path).
std::string InBuild(const char* aPath);
std::string InSource(const char* aPath);

}  // namespace qmtest

// The hardware simulator of this build, for the test programs that start it (qm_uses_qmsim).
#ifdef QMSIM_PROGRAM_IN_BUILD
#define QMSIM_PROGRAM (::qmtest::InBuild(QMSIM_PROGRAM_IN_BUILD))
#endif

// Fails the current test when an independent checking tool is missing: ./test installs every one,
// so a missing tool is a broken set-up, never a reason to pass without the check.
#define QM_REQUIRE_TOOL(name)                                                        \
  do {                                                                               \
    if (!::qmtest::HaveTool(name)) FAIL() << name " not found (scripts/install-deps installs it)"; \
  } while (0)
