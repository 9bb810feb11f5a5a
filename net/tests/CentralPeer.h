#pragma once
// The central server of the tests: the Node socket.io 2.5.1 peer (lib/websocket/tests/peer/
// central_peer.js, installed by npm ci) as a child process that a test can kill and start again on
// the same port, and its log (one JSON object a line) read back. Test thread only.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/TestSupport.h"

extern char** environ;

namespace qmtest {

// Whether node and the peer's packages are there.
inline bool CentralPeerInstalled() {
  if (!HaveTool("node")) return false;
  return std::filesystem::exists(SourceDir() / "lib/websocket/tests/peer/node_modules/socket.io/package.json");
}

// The central server as a child process that the test can kill and start again on the same port.
class CentralPeer {
 public:
  explicit CentralPeer(std::filesystem::path aDir, std::string aRequests = {})
      : dir_(std::move(aDir)), requests_(std::move(aRequests)) {}
  ~CentralPeer() { Stop(SIGTERM); }

  // Starts the server (on `aPort`, 0 for a free one) and waits for its port.
  bool Start(uint16_t aPort = 0) {
    const auto portFile = dir_ / "port";
    std::filesystem::remove(portFile);
    const std::string script = (SourceDir() / "lib/websocket/tests/peer/central_peer.js").string();
    std::vector<std::string> args = {"node", script, portFile.string(), (dir_ / "peer.log").string(),
                                     std::to_string(aPort)};
    if (!requests_.empty()) {
      WriteFile(dir_ / "requests.json", requests_);
      args.push_back((dir_ / "requests.json").string());
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "node", nullptr, nullptr, argv.data(), environ) != 0) return false;
    qmtest::WaitUntil([&] { return std::filesystem::exists(portFile); });
    if (!std::filesystem::exists(portFile)) return false;
    port_ = static_cast<uint16_t>(std::stoi(ReadFile(portFile)));
    return true;
  }
  void Stop(int aSignal) {
    if (pid_ <= 0) return;
    kill(pid_, aSignal);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  uint16_t port() const { return port_; }
  // The complete lines of the log: a line still being written at its end is left for the next read.
  std::vector<nlohmann::json> Log() const {
    std::vector<nlohmann::json> out;
    std::error_code ec;
    if (!std::filesystem::exists(dir_ / "peer.log", ec)) return out;
    std::string text = ReadFile(dir_ / "peer.log");
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<nlohmann::json> Events(const std::string& aName = {}) const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& e : Log())
      if (e["kind"] == "event" && (aName.empty() || e["name"] == aName)) out.push_back(e);
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::string requests_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace qmtest
