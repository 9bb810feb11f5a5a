#include "tools/qmsim/SimServer.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>
#include <vector>

namespace qmsim {
namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

void SleepUntil(int64_t aMicros) {
  timespec ts{static_cast<time_t>(aMicros / 1'000'000), static_cast<long>(aMicros % 1'000'000) * 1000};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// A lateness a second old counts a quarter less: a slack that a burst of load raised falls back
// within a few seconds once the machine is quiet again.
constexpr int64_t kSlackDecayPerSecond = 250'000;

bool MakeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

std::string Hex(const uint8_t* b, size_t n) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", b[i]);
    s += buf;
  }
  return s;
}

// Frames are 4-byte groups; a group left incomplete for this long is line noise and is dropped.
constexpr int64_t kPartialFrameMicros = 50'000;

}  // namespace

int64_t MonotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

bool SimControl::Reload(std::string& aError) {
  if (file.empty()) {
    aError = "no installation file";
    return false;
  }
  SimInstallation next;
  if (!next.LoadFile(file, aError)) return false;
  std::lock_guard g(lock);
  engine.Installation() = std::move(next);
  return true;
}

std::string SimControl::Execute(const std::string& aLine, bool* aQuit) {
  std::istringstream in(aLine);
  std::string verb;
  in >> verb;
  std::string rest;
  std::getline(in, rest);
  rest = Trim(rest);
  std::string err;
  if (verb.empty()) return "error: empty command";
  if (verb == "set") {
    std::istringstream r(rest);
    std::string section, assignment;
    r >> section;
    std::getline(r, assignment);
    std::lock_guard g(lock);
    if (!engine.Installation().Set(section, Trim(assignment), err)) return "error: " + err;
    return "ok";
  }
  if (verb == "get") {
    std::istringstream r(rest);
    std::string section, key, value;
    r >> section >> key;
    std::lock_guard g(lock);
    if (!engine.Installation().Get(section, key, value, err)) return "error: " + err;
    return "ok " + value;
  }
  if (verb == "fault") {
    SimFault f;
    if (!SimFault::Parse(rest, f, err)) return "error: " + err;
    std::lock_guard g(lock);
    engine.AddFault(f);
    return "ok";
  }
  if (verb == "clear") {
    std::lock_guard g(lock);
    engine.ClearFaults();
    return "ok";
  }
  if (verb == "stats") {
    std::lock_guard g(lock);
    return "ok " + engine.Stats().Text();
  }
  if (verb == "reset-stats") {
    std::lock_guard g(lock);
    engine.ResetStats();
    return "ok";
  }
  if (verb == "reload") return Reload(err) ? "ok" : "error: " + err;
  if (verb == "quit") {
    if (aQuit) *aQuit = true;
    return "ok";
  }
  if (verb == "help")
    return "ok set <Section> <Key>=<Value> | get <Section> <Key> | fault <target> <command> "
           "<kind>[:<value>] [count] [relay=<n>] | clear | stats | reset-stats | reload | quit";
  return "error: unknown command '" + verb + "' (try help)";
}

SimServer::~SimServer() {
  if (fFd >= 0) ::close(fFd);
  if (fKeep >= 0) ::close(fKeep);
}

bool SimServer::CreatePty(std::string& aPath, std::string& aError) {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0) {
    aError = std::string("pseudo-terminal: ") + std::strerror(errno);
    if (m >= 0) ::close(m);
    return false;
  }
  char name[128];
  if (::ptsname_r(m, name, sizeof name) != 0) {
    aError = std::string("pseudo-terminal name: ") + std::strerror(errno);
    ::close(m);
    return false;
  }
  int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The far end starts raw, so nothing is echoed or translated before a program sets it up.
  if (s < 0 || !MakeRaw(s)) {
    aError = std::string(name) + ": " + std::strerror(errno);
    if (s >= 0) ::close(s);
    ::close(m);
    return false;
  }
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  fFd = m;
  fKeep = s;
  aPath = name;
  return true;
}

bool SimServer::OpenDevice(const std::string& aPath, std::string& aError) {
  int fd = ::open(aPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    aError = aPath + ": " + std::strerror(errno);
    return false;
  }
  if (::isatty(fd) && !MakeRaw(fd)) {
    aError = aPath + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  fFd = fd;
  return true;
}

bool SimServer::WriteAll(const uint8_t* b, size_t n) {
  const int64_t deadline = MonotonicMicros() + 1'000'000;
  while (n > 0) {
    ssize_t w = ::write(fFd, b, n);
    if (w > 0) {
      b += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) return false;
    int64_t left = deadline - MonotonicMicros();
    if (left <= 0) return false;
    pollfd p{fFd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left / 1000 + 1));
  }
  return true;
}

void SimServer::NoteLateness(int64_t aNow, int64_t aLateMicros) {
  if (fSlackAt != 0) fSlack -= (aNow - fSlackAt) * kSlackDecayPerSecond / 1'000'000;
  fSlack = std::max<int64_t>({fSlack, aLateMicros, 0});
  fSlackAt = aNow;
}

void SimServer::SleepAndNote(int64_t aUntil) {
  SleepUntil(aUntil);
  const int64_t now = MonotonicMicros();
  NoteLateness(now, now - aUntil);
}

void SimServer::HandleFrame(const std::array<uint8_t, 4>& aFrame) {
  const int64_t t = MonotonicMicros();
  NoteLateness(t, 0);
  SimAnswer a;
  bool full;
  int64_t echoAt, replyAt;
  {
    std::lock_guard g(fControl.lock);
    fControl.engine.SetSchedulingSlack(fSlack);
    a = fControl.engine.Handle(aFrame, t);
    full = fControl.engine.Installation().loop.fullDuplex;
    echoAt = t + fControl.engine.WireMicros(4);
    replyAt = t + fControl.engine.WireMicros(4 + a.reply.size());
  }
  if (fTrace)
    std::fprintf(stderr, "qmsim: %s -> %s\n", Hex(aFrame.data(), 4).c_str(),
                 a.reply.empty() ? "(silent)" : Hex(a.reply.data(), a.reply.size()).c_str());
  if (full) {
    // Four-wire loops hear their own frame back as it goes out.
    SleepAndNote(echoAt);
    WriteAll(aFrame.data(), 4);
  }
  if (a.reply.empty()) return;
  SleepAndNote(replyAt);
  // On a loaded machine the reply can be so late that the master gave up waiting and already sent
  // its next command. On a real loop the late reply would collide with that command; written here
  // it would be read as the answer to it, and its time would make the next command look early.
  pollfd pending{fFd, POLLIN, 0};
  if (::poll(&pending, 1, 0) > 0 && (pending.revents & POLLIN)) {
    if (fTrace) std::fprintf(stderr, "qmsim: reply dropped, the next command is already waiting\n");
    return;
  }
  // The master can hear the reply from the moment the write starts; a time taken after it would,
  // on a loaded machine, make the next command look early.
  const int64_t sentAt = MonotonicMicros();
  if (!WriteAll(a.reply.data(), a.reply.size())) return;
  std::lock_guard g(fControl.lock);
  fControl.engine.ReplySent(a, sentAt);
}

void SimServer::Run(const std::atomic<bool>& aStop) {
  std::vector<uint8_t> partial;
  int64_t lastByte = 0;
  uint8_t buf[256];
  while (!aStop.load()) {
    pollfd p{fFd, POLLIN, 0};
    const int64_t polled = MonotonicMicros();
    int r = ::poll(&p, 1, 100);
    if (r == 0) {
      // A quiet line: how late the time-out came back shows how loaded the machine is.
      const int64_t now = MonotonicMicros();
      NoteLateness(now, now - polled - 100'000);
    }
    if (r <= 0) continue;
    if (!(p.revents & POLLIN)) {
      // The other end of a device has gone; wait for it to come back.
      ::usleep(50'000);
      continue;
    }
    ssize_t n = ::read(fFd, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      ::usleep(50'000);
      continue;
    }
    const int64_t now = MonotonicMicros();
    if (!partial.empty() && now - lastByte > kPartialFrameMicros) partial.clear();
    lastByte = now;
    for (ssize_t i = 0; i < n; ++i) {
      partial.push_back(buf[i]);
      if (partial.size() == 4) {
        HandleFrame({partial[0], partial[1], partial[2], partial[3]});
        partial.clear();
        lastByte = MonotonicMicros();
      }
    }
  }
}

}  // namespace qmsim
