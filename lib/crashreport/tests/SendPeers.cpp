/*
 * Runs a private mail exchanger lookup service for the tests. The constructor starts a server and
 * questions it through Dig until it answers or ends, moving to a fresh port on failure; later
 * lookups use the port that answered.
 */
#include "lib/crashreport/tests/SendPeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qixsend {


Dnsmasq::Dnsmasq(const std::vector<std::string>& mxHosts) {
  if (!std::filesystem::exists("/usr/sbin/dnsmasq"))
    ADD_FAILURE() << "dnsmasq not found (scripts/install-deps installs dnsmasq-base)";
  // Process id and object address keep the name apart from those of other instances running at the
  // same time.
  const std::string probe = "probe" + std::to_string(getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this) & 0xFFFF) + ".test";
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeUdpPort();
    std::vector<std::string> args = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                     "--conf-file=/dev/null", "--listen-address=127.0.0.1", "--bind-interfaces",
                                     "--port=" + std::to_string(port_), "--pid-file=",
                                     std::string("--user=") + (getuid() == 0 ? "root" : "nobody"),
                                     "--mx-host=" + probe + ",ok.test,1"};
    for (const std::string& mx : mxHosts) args.push_back("--mx-host=" + mx);
    peer_ = std::make_unique<Peer>(args);
    bool answered = false;
    // The probe's "ok.test,1" comes back from dig as "1 ok.test." with a line break; a server that
    // ended stops the wait early.
    qmtest::WaitUntil([&] { return (answered = Dig(probe) == "1 ok.test.\n") || peer_->Exited(); },
                      qmtest::kWaitLimit, std::chrono::milliseconds(100));
    if (answered) return;
    peer_.reset();
  }
  // Port 0 marks that all five attempts failed.
  port_ = 0;
}

std::string Dnsmasq::Dig(const std::string& name) const {
  return qmtest::Run("dig +short +time=1 +tries=1 MX " + name + " @127.0.0.1 -p " + std::to_string(port_)).output;
}

}  // namespace qixsend
