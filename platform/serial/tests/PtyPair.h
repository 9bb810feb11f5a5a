#pragma once
// A pseudo-terminal pair for the serial tests: the far end (master) stays with the test, the
// near end's path is what SerialPort opens.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/TestSupport.h"

class PtyPair {
 public:
  PtyPair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
      char name[128];
      if (::ptsname_r(master_, name, sizeof name) == 0) path_ = name;
    }
  }
  ~PtyPair() { CloseFarEnd(); }
  const std::string& path() const { return path_; }
  bool ok() const { return master_ >= 0 && !path_.empty(); }
  int fd() const { return master_; }

  void Send(const std::vector<uint8_t>& bytes) const {
    [[maybe_unused]] auto n = ::write(master_, bytes.data(), bytes.size());
  }
  // Reads what the near end wrote (waits up to a minute, scaled, for the first byte).
  std::vector<uint8_t> Receive(size_t max) const {
    std::vector<uint8_t> out(max);
    size_t got = 0;
    const auto end = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::seconds(60));
    while (got < max && std::chrono::steady_clock::now() < end) {
      ssize_t n = ::read(master_, out.data() + got, max - got);
      if (n > 0) got += static_cast<size_t>(n);
      else ::usleep(10'000);
      if (got > 0 && n <= 0) break;
    }
    out.resize(got);
    return out;
  }
  void SetNonBlocking() const { ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK); }
  void CloseFarEnd() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string path_;
};
