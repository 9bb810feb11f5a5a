#pragma once
// The Modbus TCP slave server: a TCP server whose connections each run the Modbus connection loop
// on their own thread, over the unit list built from the model when the server is enabled.
// Threads: Enable and Stop on the main thread. Stop ends every connection first (a connection that
// waits for the main thread fails that request at once), then frees the units.
// Limits (TModbusModelAccess::Limits): a connection beyond MaxConnections is closed as soon as it
// is accepted (logged at most once a minute, the count held logged when its minute ends and at the
// stop); a connection whose client sends nothing, or only
// part of a request, for IdleTimeout seconds is closed; a connection that would take the room left
// for the data-manager server's descriptors (kOtherServersSpareDescriptors) is closed at once. So a
// careless or hostile client holds a bounded number of threads and descriptors, and the other
// servers of the program keep theirs.

#include <cstdint>
#include <functional>
#include <string>

#include "net/qmModbusSystem.h"
#include "net/uLocator.h"
#include "platform/net/TcpServer.h"

inline constexpr uint16_t kModbusDefaultPort = 502;

// What the main window's Modbus switch and the discovery responder need of the controller.
struct TModbusServerSetup {
  std::function<bool()> IsModbusEnabled;       // [Modbus] Enabled
  std::function<void(bool)> SetModbusEnabled;  // stores [Modbus] Enabled and writes the ini file
  std::function<bool()> IsHTTPEnabled;         // [HTTP] Enabled
  std::function<int()> BaseUnitId;             // [Modbus] "System Unit ID"
  std::function<TModbusModelAccess()> Access;
  TModbusMainThreadRunner Runner;              // empty: the main window's message loop
  uint16_t Port = kModbusDefaultPort;          // 0 takes a free port (tests)
  uint16_t LocatorPort = kLocatorDefaultPort;
  std::string BindAddress = "0.0.0.0";
};

class TModbusTCPServer {
 public:
  TModbusTCPServer() = default;
  ~TModbusTCPServer() { StopModbusServer(); }
  TModbusTCPServer(const TModbusTCPServer&) = delete;
  TModbusTCPServer& operator=(const TModbusTCPServer&) = delete;

  // Builds the units and listens. Logs "MODBUS/TCP server listening on port: %d", or "MODBUS/TCP
  // server could not start listening on port: %d" and returns false when the port cannot be bound.
  bool Enable(uint16_t aPort, int aSystemUnitId, const TModbusModelAccess& aAccess,
              TModbusMainThreadRunner aRunner = {}, const std::string& aBindAddress = "0.0.0.0");
  void StopModbusServer();
  bool Active() const { return fServer.Active(); }
  uint16_t Port() const { return fServer.Port(); }
  size_t ConnectionCount() const { return fServer.ConnectionCount(); }

 private:
  plat::net::TcpServer fServer;
};
