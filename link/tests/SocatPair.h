#pragma once
// Two pseudo-terminals joined by socat, linked at two paths: what one end writes, the other
// reads, as over a null-modem cable. Start waits until socat reports its transfer loop, so both
// links exist; the destructor ends socat.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/TestSupport.h"

class SocatPair {
 public:
  SocatPair() = default;
  ~SocatPair() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (log_ >= 0) ::close(log_);
  }
  SocatPair(const SocatPair&) = delete;
  SocatPair& operator=(const SocatPair&) = delete;

  bool Start(const std::filesystem::path& aEnd, const std::filesystem::path& bEnd, std::string& aError) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) {
      aError = "pipe";
      return false;
    }
    std::vector<std::string> args = {"socat", "-d", "-d", "pty,raw,echo=0,link=" + aEnd.string(),
                                     "pty,raw,echo=0,link=" + bEnd.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
      aError = "fork";
      return false;
    }
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(err[1], STDERR_FILENO);
      ::execvp("socat", argv.data());
      ::_exit(127);
    }
    ::close(err[1]);
    log_ = err[0];
    // socat's notices end with the transfer loop's start, once both links are made.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::seconds(60));
    while (text.find("starting data transfer loop") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{log_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        aError = "socat did not start: " + text;
        return false;
      }
      char buf[512];
      const ssize_t n = ::read(log_, buf, sizeof buf);
      if (n <= 0) {
        aError = "socat ended: " + text;
        return false;
      }
      text.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int log_ = -1;  // kept open: socat must be able to write its notices
};
