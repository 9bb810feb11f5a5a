#pragma once
// Peers of the sending tests, each started on 127.0.0.1 and an ephemeral port and stopped when the
// object goes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/TestSupport.h"

namespace qixsend {

inline std::string PeerScript(const std::string& name) {
  return (qmtest::SourceDir() / "lib/crashreport/tests/peers" / name).string();
}

// A program run in the background; "PORTFILE" in its arguments is replaced by a file into which it
// writes its port (the constructor waits for it).
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    portFile_ = dir_ / "port";
    bool wantsPort = false;
    for (auto& a : args)
      if (a == "PORTFILE") {
        a = portFile_.string();
        wantsPort = true;
      }
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (wantsPort) qmtest::WaitUntil([&] { return std::filesystem::exists(portFile_); });
    if (wantsPort && std::filesystem::exists(portFile_))
      port_ = static_cast<uint16_t>(std::stoi(qmtest::ReadFile(portFile_)));
  }
  ~Peer() { Stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  uint16_t port() const { return port_; }
  // Whether the peer has ended by itself (a port taken by another program between our probe and
  // its bind ends dnsmasq at once: no use waiting for its answer).
  bool Exited() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ <= 0;
  }
  // Waits up to a minute (scaled) for the peer to end by itself, then ends it.
  void Wait() {
    qmtest::WaitUntil([&] { return Exited(); }, qmtest::kWaitLimit, std::chrono::milliseconds(10));
    Stop();
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  qmtest::TempDir dir_;
  std::filesystem::path portFile_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// A free UDP port of 127.0.0.1 (for dnsmasq, which takes its port as an argument).
using qmtest::FreeUdpPort;

// dnsmasq on 127.0.0.1 answering the given "--mx-host=" values. The port is chosen before the
// start, so another program may take it meanwhile: a question only this instance knows proves
// that it is ours, else it starts again on another port.
class Dnsmasq {
 public:
  explicit Dnsmasq(const std::vector<std::string>& mxHosts);
  uint16_t port() const { return port_; }
  std::string Dig(const std::string& name) const;

 private:
  uint16_t port_ = 0;
  std::unique_ptr<Peer> peer_;
};

}  // namespace qixsend
