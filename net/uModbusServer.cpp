#include "net/uModbusServer.h"

#include <chrono>
#include <memory>

#include "core/base/Log.h"
#include "core/base/QMTypes.h"
#include "net/qmWebFront.h"
#include "net/uClientBounds.h"
#include "platform/Dialogs.h"
#include "platform/Format.h"
#include "platform/Messages.h"
#include "platform/net/NetErrors.h"

namespace {

// One connection: shown to the main window while it lives.
void ModbusTCPServerExecute(plat::net::TcpConnection& c) {
  plat::PostToMainWindow(WM_SYSTEM_EVENT, seModbusThread, 1);
  plat::PostToMainWindow(WM_SYSTEM_EVENT, seModbusRequest, 1);
  try {
    ServeModbusConnection([&](void* d, size_t n) { c.ReadBytes(d, n); },
                          [&](const void* d, size_t n) { c.Write(d, n); }, &c);
  } catch (const EModbusSlave& e) {
    LogError(e.what());
  } catch (const EModbusEngine& e) {
    LogError(e.what());
  } catch (const std::exception&) {
    // the peer went away or the server stops: the connection just closes
  }
  c.Close();
  plat::PostToMainWindow(WM_SYSTEM_EVENT, seModbusThread, 0);
  plat::PostToMainWindow(WM_SYSTEM_EVENT, seModbusRequest, 0);
}

}  // namespace

bool TModbusTCPServer::Enable(uint16_t aPort, int aSystemUnitId, const TModbusModelAccess& aAccess,
                              TModbusMainThreadRunner aRunner, const std::string& aBindAddress) {
  if (fServer.Active()) return true;
  RegisterModbusSlaves(aSystemUnitId, aAccess, std::move(aRunner));
  fServer.SetOnExecute(ModbusTCPServerExecute);
  const int limit = aAccess.Limits.MaxConnections > 0 ? aAccess.Limits.MaxConnections : TModbusLimits::kDefaultMaxConnections;
  // Refused connections are logged once a minute at most, with the number refused since the last
  // line; the count held is logged when its minute ends and as the server stops.
  auto refusals = std::make_shared<TRefusalLog>([limit](const std::string&, int aClosed) {
    LogFmt("MODBUS/TCP server at its limit of %d connections: %d new connection(s) closed", limit, aClosed);
  });
  fServer.SetMaxConnections(static_cast<size_t>(limit), [refusals] { refusals->Refused({}); });
  fServer.SetOnTick([refusals](bool aStopping) { return refusals->Tick(aStopping); });
  // Its clients, however many, leave the data-manager server room among the descriptors.
  fServer.SetSpareDescriptors(kOtherServersSpareDescriptors);
  const int idle = aAccess.Limits.IdleTimeoutSeconds > 0 ? aAccess.Limits.IdleTimeoutSeconds
                                                         : TModbusLimits::kDefaultIdleTimeoutSeconds;
  fServer.SetReadTimeout(std::chrono::seconds(idle));
  try {
    fServer.Start(aPort, aBindAddress);
  } catch (const plat::net::CouldNotBindSocket&) {
    LogFmt("MODBUS/TCP server could not start listening on port: %d", static_cast<int>(aPort));
    FreeModbusSlaves();
    return false;
  }
  LogFmt("MODBUS/TCP server listening on port: %d", static_cast<int>(fServer.Port()));
  return true;
}

void TModbusTCPServer::StopModbusServer() {
  fServer.Stop();  // ends every connection and waits for its thread
  FreeModbusSlaves();
}

// ---- the main window's switch

bool TQmWebFront::SetModbusServerEnabled(bool aEnable, bool aShowMessages) {
  const TModbusServerSetup& s = fSetup.Modbus;
  const bool enabled = s.IsModbusEnabled && s.IsModbusEnabled();
  if (aEnable) {
    if (!enabled && s.SetModbusEnabled) s.SetModbusEnabled(true);
    if (!fModbusServer.Active() && s.Access) {
      const uint16_t port = s.Port;
      if (!fModbusServer.Enable(port, s.BaseUnitId ? s.BaseUnitId() : 1, s.Access(), s.Runner, s.BindAddress) &&
          aShowMessages) {
        plat::Dialogs().ShowMessage(plat::Format("MODBUS/TCP server could not start listening on port: %d",
                                                 static_cast<int>(port)));
      }
    }
  } else {
    StopModbusServer();
    if (enabled && s.SetModbusEnabled) s.SetModbusEnabled(false);
  }
  UpdateLocatorState();
  return fModbusServer.Active();
}

void TQmWebFront::StopModbusServer() { fModbusServer.StopModbusServer(); }

void TQmWebFront::UpdateLocatorState() {
  const TModbusServerSetup& s = fSetup.Modbus;
  fLocator.UpdateLocatorState(s.IsModbusEnabled && s.IsModbusEnabled(), s.IsHTTPEnabled && s.IsHTTPEnabled());
}
