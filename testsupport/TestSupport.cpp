#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <signal.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace qmtest {

namespace {

// The factor a text holds, 1 when it holds none. A factor below 1 would shorten the limits the
// tests were written with.
double FactorIn(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (text.empty()) return 1.0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  return *end == '\0' && value >= 1 && value < 1000 ? value : 1.0;
}

}  // namespace

double TimeScale() {
  // The factor of the run, or the larger one that a long run measured again since it started
  // (QM_TEST_TIME_SCALE_FILE, scripts/time-scale --follow).
  static const double scale = [] {
    const char* text = std::getenv("QM_TEST_TIME_SCALE");
    double value = FactorIn(text ? text : "");
    if (const char* file = std::getenv("QM_TEST_TIME_SCALE_FILE"); file && *file) {
      std::ifstream in(file);
      std::string line;
      if (std::getline(in, line)) value = std::max(value, FactorIn(line));
    }
    return value;
  }();
  return scale;
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds aLimit) {
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(aLimit.count()) * TimeScale()));
}

int ScaledMs(int aMilliseconds) {
  return static_cast<int>(Scaled(std::chrono::milliseconds(aMilliseconds)).count());
}

bool PumpUntil(const std::function<bool()>& aDone, const std::function<void()>& aPump, std::chrono::milliseconds aLimit) {
  const auto end = std::chrono::steady_clock::now() + Scaled(aLimit);
  while (!aDone()) {
    if (std::chrono::steady_clock::now() >= end) return aDone();
    aPump();
  }
  return true;
}

bool WaitUntil(const std::function<bool()>& aDone, std::chrono::milliseconds aLimit, std::chrono::milliseconds aStep) {
  return PumpUntil(aDone, [aStep] { std::this_thread::sleep_for(aStep); }, aLimit);
}

namespace {

// Whether a socket of the type can be bound to 127.0.0.1:aPort at the moment.
bool Bindable(int aType, uint16_t aPort) {
  const int fd = socket(AF_INET, aType, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(aPort);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return bound;
}

// The lowest port of the kernel's range for ephemeral ports (32768 by default).
int EphemeralLow() {
  int low = 0, high = 0;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  return range >> low >> high ? low : 32768;
}

}  // namespace

uint16_t FreeUdpPort() {
  // Below the ephemeral range: every outgoing connection and every server on port 0 of the tests
  // that run beside this one draws from it, and may take a port found free there before its user
  // binds it (dnsmasq failed five times running on a loaded machine). Free for TCP as well: dnsmasq
  // binds both, and some callers want a port where nothing listens over TCP.
  static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  const int low = std::min(EphemeralLow(), 65536);
  if (low > 12000) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto port = static_cast<uint16_t>(10000 + pick() % static_cast<unsigned>(low - 10000));
      if (Bindable(SOCK_DGRAM, port) && Bindable(SOCK_STREAM, port)) return port;
    }
  }
  // A machine whose ephemeral range starts low: one the kernel hands out, free for TCP too.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
    close(fd);
    if (port != 0 && Bindable(SOCK_STREAM, port)) return port;
  }
  return 0;
}

ScopedFullDisk::ScopedFullDisk(unsigned long long aRoom) {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  savedLimit_ = limit.rlim_cur;
  savedHandler_ = signal(SIGXFSZ, SIG_IGN);
  limit.rlim_cur = static_cast<rlim_t>(aRoom);
  active_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

void ScopedFullDisk::End() {
  if (!active_) return;
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(savedLimit_);
  setrlimit(RLIMIT_FSIZE, &limit);
  signal(SIGXFSZ, savedHandler_);
  active_ = false;
}

namespace {
// Sets or clears the immutable flag of a folder; false when the file system or the caller cannot.
bool SetImmutable(const std::filesystem::path& aFolder, bool aOn) {
  const int fd = open(aFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = aOn ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return ok;
}
}  // namespace

ScopedReadOnlyFolder::ScopedReadOnlyFolder(std::filesystem::path aFolder) : folder_(std::move(aFolder)) {
  struct stat st {};
  if (stat(folder_.c_str(), &st) != 0) return;
  if (geteuid() != 0) {
    savedMode_ = st.st_mode & 07777;
    if (chmod(folder_.c_str(), savedMode_ & ~0222u) == 0) how_ = kPermissions;
  } else if (SetImmutable(folder_, true)) {
    how_ = kImmutable;
  }
}

void ScopedReadOnlyFolder::End() {
  if (how_ == kPermissions) chmod(folder_.c_str(), savedMode_);
  if (how_ == kImmutable) SetImmutable(folder_, false);
  how_ = kNone;
}

SilentListener::SilentListener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 4) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
}

void SilentListener::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::filesystem::path ScreensDir() {
  const std::filesystem::path dir = BinaryDir() / "ui-screens";
  std::filesystem::create_directories(dir);
  return dir;
}

void PublishFile(const std::filesystem::path& aFile, const std::filesystem::path& aDestination) {
  std::filesystem::create_directories(aDestination.parent_path());
  const std::filesystem::path temporary =
      aDestination.parent_path() / ("." + aDestination.filename().string() + "." + std::to_string(getpid()));
  std::filesystem::copy_file(aFile, temporary, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(temporary, aDestination);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qmtest-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave files read-only (the log is); make them writable so they can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) setenv(name_.c_str(), value->c_str(), 1);
  else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

ScopedTimeZone::ScopedTimeZone(const std::string& tz) : env_(std::in_place, "TZ", tz) { tzset(); }

ScopedTimeZone::~ScopedTimeZone() {
  env_.reset();
  tzset();
}

ScopedHome::ScopedHome() : env_("QUELLMARK_HOME", dir_.str()) {}

CommandResult Run(const std::string& commandLine, const std::string& input) {
  int inPipe[2], outPipe[2];
  if (pipe(inPipe) != 0 || pipe(outPipe) != 0) throw std::runtime_error("pipe failed");
  // Spawned, not forked: a fork copies the page tables of the whole test program, which under
  // AddressSanitizer costs tens of milliseconds once the heap has grown, and many cases run a
  // command (a tool check, sqlite3, a Python peer) several times.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::string line = commandLine;
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), line.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]}) close(fd);
    throw std::runtime_error("spawn failed");
  }
  close(inPipe[0]);
  close(outPipe[1]);
  // Feed standard input from another thread so that a large output cannot block the child. With
  // no input there is no thread: a command that lists the test's threads (ps -L) must see only the
  // test's own.
  std::thread feeder;
  if (input.empty()) {
    close(inPipe[1]);
  } else {
    feeder = std::thread([fd = inPipe[1], &input] {
      size_t done = 0;
      while (done < input.size()) {
        ssize_t n = write(fd, input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(fd);
    });
  }
  CommandResult result;
  char buf[65536];
  for (;;) {
    ssize_t n = read(outPipe[0], buf, sizeof buf);
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  close(outPipe[0]);
  if (feeder.joinable()) feeder.join();
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool HaveTool(const std::string& name) {
  return Run("command -v " + ShellQuote(name) + " >/dev/null 2>&1").exitCode == 0;
}

std::string ShellQuote(const std::string& text) {
  std::string q = "'";
  for (char c : text) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

CommandResult Sqlite3(const std::filesystem::path& file, const std::string& statement) {
  return Run("sqlite3 -cmd '.timeout 60000' " + ShellQuote(file.string()) + " " + ShellQuote(statement));
}

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

long PeakMemoryKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

long ResetPeakMemoryKiB() {
  std::ofstream refs("/proc/self/clear_refs");
  refs << "5";
  refs.close();
  if (!refs) return 0;
  return PeakMemoryKiB();
}

std::filesystem::path SourceDir() {
  const char* v = std::getenv("QM_SOURCE_DIR");
  return v ? v : ".";
}

std::filesystem::path BinaryDir() {
  if (const char* v = std::getenv("QM_BINARY_DIR")) return v;
  // A test program run by hand: the folder above it that CMake configured.
  std::error_code ec;
  for (std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path(); !ec && !p.empty();
       p = p.parent_path()) {
    if (std::filesystem::exists(p / "CMakeCache.txt", ec)) return p;
    if (p == p.root_path()) break;
  }
  return ".";
}

std::string InBuild(const char* aPath) { return (BinaryDir() / aPath).string(); }

std::string InSource(const char* aPath) { return (SourceDir() / aPath).string(); }

}  // namespace qmtest
