#pragma once
// What the main window and the headless run share: the controller on the main window's queue with
// the central-server connection as its event queue, the web front over the controller's model
// (both HTTP servers, the REST routes, the Modbus slave and the discovery responder) and the lines
// that tell the operator what is served. Main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/uLocator.h"
#include "net/uModbusServer.h"

namespace plat {
class IMessageSink;
}
class TQMControl;
class TQmWebFront;
class TqmTagValues;
class TQmRestApi;
class TAppServerConnection;

// The language module's description of what the controller's scan is doing ("Monitoring ...", or
// that the system is not running).
std::string ScanOperationText(const TQMControl& aControl);

struct TQmServerPorts {
  uint16_t DataManager = 12345;
  uint16_t Modbus = kModbusDefaultPort;
  uint16_t Locator = kLocatorDefaultPort;
};

class TQmMainServices {
 public:
  explicit TQmMainServices(TQmServerPorts aPorts);
  // Stops the servers and lets the connection go (the controller must still exist).
  ~TQmMainServices();
  TQmMainServices(const TQmMainServices&) = delete;
  TQmMainServices& operator=(const TQmMainServices&) = delete;

  // The controller on aSink; its texts by key go through the language module; the connection gets
  // aSink as its parent and stays disabled until EnableAppServer. Raises what the controller raises.
  std::unique_ptr<TQMControl> CreateControl(std::shared_ptr<plat::IMessageSink> aSink);
  // After the controller's Initialize: the web front, its REST routes (registered once, before any
  // server starts) and the relay of the central server's requests.
  void CreateWebObjects(TQMControl& aControl);

  // The data-manager server on 127.0.0.1; a port that cannot be bound is logged and the program
  // goes on. Nothing when it runs already.
  void StartDataManagerServer();
  // Modbus and the web server when their settings enable them, quietly (failures logged only),
  // and the discovery responder as they need it.
  void StartQuietServers();
  // The connection follows [CentralServer] Enabled from now on.
  void EnableAppServer();
  // Writes what is served, and what could not be, to standard output and the log.
  void AnnounceServices() const;
  // Modbus and both HTTP servers off; the relay of central-server requests removed; the counts of
  // refused remote-control requests not yet logged are.
  void StopServers();

  // The status text that the server pages show (the SystemStatus tag); set before CreateWebObjects.
  // Pool threads call it.
  std::function<std::string()> StatusTextSource;

  TAppServerConnection* AppServer() const { return fAppServer.get(); }
  TQmWebFront* WebFront() const { return fFront.get(); }
  const TQmServerPorts& Ports() const { return fPorts; }

 private:
  TQmServerPorts fPorts;
  TQMControl* fControl = nullptr;
  std::shared_ptr<TAppServerConnection> fAppServer;
  std::shared_ptr<TqmTagValues> fTagValues;
  std::unique_ptr<TQmWebFront> fFront;
  std::unique_ptr<TQmRestApi> fRestApi;
};
