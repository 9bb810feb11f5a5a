#pragma once
// Helpers of the network layer's tests: a raw loopback client with bounded waits, Python peers
// under Debian's /usr/bin/python3, and background peer processes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/TestSupport.h"

extern char** environ;

namespace nettest {

inline constexpr const char* kPython = "/usr/bin/python3";

// A socket connected to the port on 127.0.0.1, or -1; from another address of the loopback net
// (such as "127.0.0.2") when one is given, as a second client host would come.
inline int ConnectLoopback(uint16_t port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (from) {
    ::inet_pton(AF_INET, from, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
  }
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close early (for example after an error answer)
    done += static_cast<size_t>(n);
  }
}

struct Received {
  std::string bytes;
  bool closed = false;  // the server closed the connection (false: the wait ran out)
};

// Reads until the bytes hold `text` (never, when it is empty), the server closes, or `limitMs`
// (scaled) passes.
inline Received ReadUntil(int fd, const std::string& text, int limitMs = 60000) {
  Received r;
  auto deadline = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::milliseconds(limitMs));
  char buf[65536];
  while (text.empty() || r.bytes.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      return r;
    }
    r.bytes.append(buf, static_cast<size_t>(n));
  }
  return r;
}

// Reads until the server closes or `limitMs` passes without it.
inline Received ReadUntilClosed(int fd, int limitMs = 60000) { return ReadUntil(fd, {}, limitMs); }

// Polls `condition` until it holds or `limitMs` (scaled) passes; whether it held.
template <class Condition>
bool WaitFor(Condition condition, int limitMs = 60000) {
  const auto deadline = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::milliseconds(limitMs));
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::poll(nullptr, 0, 10);
  }
  return true;
}

// Sends `request`, closes the sending side and reads the answer up to the close.
inline Received Exchange(uint16_t port, const std::string& request, int limitMs = 60000) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return {};
  SendAll(fd, request);
  ::shutdown(fd, SHUT_WR);
  Received r = ReadUntilClosed(fd, limitMs);
  ::close(fd);
  return r;
}

// Runs a Python script (Debian's interpreter) with arguments; its standard output.
inline qmtest::CommandResult RunPython(const std::string& script,
                                       const std::vector<std::string>& args = {}) {
  qmtest::TempDir dir;
  auto file = dir / "peer.py";
  qmtest::WriteFile(file, script);
  std::string cmd = std::string(kPython) + " " + qmtest::ShellQuote(file.string());
  for (const auto& a : args) cmd += " " + qmtest::ShellQuote(a);
  return qmtest::Run(cmd + " 2>&1");
}

// A peer program running in the background; its standard output can be read line by line.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    outFd_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
  }
  bool Running() const { return pid_ > 0; }
  // Output up to and including the first line containing `text`, read within `limitMs` (scaled).
  std::string WaitForOutput(const std::string& text, int limitMs = 60000) {
    auto deadline = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::milliseconds(limitMs));
    while (output_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return {};
      pollfd p{outFd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(outFd_, buf, sizeof buf);
      if (n <= 0) return {};
      output_.append(buf, static_cast<size_t>(n));
    }
    size_t end = output_.find('\n', output_.find(text));
    return output_.substr(0, end == std::string::npos ? output_.size() : end);
  }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::string output_;
};

// The descriptors that the process holds now.
inline size_t OpenDescriptors() {
  size_t open = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
  return open;
}

// The soft descriptor limit of the process lowered to `aboveOpen` above the descriptors open now,
// and restored at the end of the scope.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(size_t aboveOpen) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &old_) == 0;
    rlimit low = old_;
    low.rlim_cur = std::min<rlim_t>(old_.rlim_cur, OpenDescriptors() + aboveOpen);
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~ScopedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
};

// `count` clients of a loopback port in a process of their own that connect, say nothing (or send
// `request` and read nothing of the answer, through a small receive buffer) and hold on for two
// minutes; once the server has closed those it did not keep (they read the end of their stream
// first), the process prints "closed N clients".
inline std::unique_ptr<Child> IdleClients(uint16_t port, int count, const std::string& request = {}) {
  return std::make_unique<Child>(std::vector<std::string>{kPython, "-c", R"(
import resource, select, socket, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
def client():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(20)
    s.connect(("127.0.0.1", int(sys.argv[1])))
    try:
        s.sendall(sys.argv[3].encode())
    except OSError:
        pass
    return s
held = [client() for _ in range(int(sys.argv[2]))]
closed = 0
for s in select.select(held, [], [], 30)[0]:
    try:
        closed += s.recv(1) == b""
    except ConnectionResetError:
        closed += 1
print("closed %d clients" % closed, flush=True)
time.sleep(120)
)", std::to_string(port), std::to_string(count), request});
}

}  // namespace nettest

// A peer that is missing fails the test (./test installs them).
#define NET_REQUIRE_TOOL(name) ASSERT_TRUE(::qmtest::HaveTool(name)) << name " not found"
