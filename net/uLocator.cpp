/*
 * Answers UDP discovery queries while Modbus or HTTP is enabled. The constructor only installs the
 * read handler; UpdateLocatorState starts or stops the listening, and failures to bind or reply
 * are logged.
 */
#include "net/uLocator.h"

#include "core/base/Log.h"
#include "platform/net/NetErrors.h"

TUdpLocator::TUdpLocator(uint16_t aPort) : fPort(aPort) {
  udpLocator.SetBufferSize(1024);
  // The sender's port is ignored: the reply goes to fPort at its address, so the asking side must
  // listen there.
  udpLocator.SetOnRead([this](plat::net::UdpServer&, std::string_view data, const std::string& peerIP, uint16_t) {
    if (IsLocatorQuery(data)) SendLocatorReply(peerIP);
  });
}

bool TUdpLocator::IsLocatorQuery(std::string_view aData) { return aData.find("?QM?") != std::string_view::npos; }

void TUdpLocator::SendLocatorReply(const std::string& aPeerIP) {
  try {
    udpLocator.SendTo(aPeerIP, fPort, "!QM!");
  } catch (const std::exception& e) {
    LogError(std::string("UDP locator reply failed: ") + e.what());
  }
}

void TUdpLocator::UpdateLocatorState(bool aModbusEnabled, bool aHTTPEnabled) {
  if (!(aModbusEnabled || aHTTPEnabled)) {
    udpLocator.Stop();
    return;
  }
  try {
    udpLocator.Start(fPort);
  } catch (const plat::net::SocketError&) {
    LogFmt("UDP locator failed to bind to port: %d", static_cast<int>(fPort));
  }
}
