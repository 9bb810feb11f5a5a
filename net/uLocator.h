#pragma once
// The discovery responder: tools on the network broadcast a datagram containing "?QM?" and get
// "!QM!" back at the discovery port of the sender's address. It runs while the Modbus slave or the
// web server is enabled.
// Threads: UpdateLocatorState on the main thread; datagrams are answered on the UDP listener thread,
// which touches no shared state.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net/UdpServer.h"

inline constexpr uint16_t kLocatorDefaultPort = 50502;

class TUdpLocator {
 public:
  explicit TUdpLocator(uint16_t aPort = kLocatorDefaultPort);
  // Active exactly while either service is enabled; a port that cannot be bound is logged
  // ("UDP locator failed to bind to port: %d") and leaves the responder inactive.
  void UpdateLocatorState(bool aModbusEnabled, bool aHTTPEnabled);
  void SendLocatorReply(const std::string& aPeerIP);
  bool Active() const { return udpLocator.Active(); }
  uint16_t Port() const { return fPort; }

  // Whether a datagram asks for a reply: "?QM?" anywhere in it, case-sensitive.
  static bool IsLocatorQuery(std::string_view aData);

 private:
  uint16_t fPort;
  plat::net::UdpServer udpLocator;
};
