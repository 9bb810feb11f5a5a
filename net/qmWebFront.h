#pragma once
// The request front of both HTTP servers (the web server on [HTTP] Port and the local data-manager
// server on 127.0.0.1:12345): common headers, optional basic authorisation, the route table, then
// the fallbacks: static files under "www", the built-in web client, the information page, log,
// discharge, recharge and history files, data files by name, the configuration page, one battery
// as JSON, and last the status pages. Every path taken from a URL stays inside its folder.
// The main window owns one; the headless program owns one too.
// Threads: HTTPServerCommandGet runs on the servers' pool threads, several at a time; it keeps no
// state of its own (the file lists lock themselves). Start and Stop on the owner's thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/QMUtils.h"
#include "net/qmHTTPRouter.h"
#include "net/qmHTTPServerThreads.h"
#include "net/uModbusServer.h"

namespace plat::net {
class HttpServer;
}
class IEventQueue;
class TWSRequest;

struct TQmWebFrontSetup {
  std::filesystem::path ProgramFolder;  // also the working folder of "www" and the templates
  std::filesystem::path LogFolder;
  std::function<bool()> AuthRequired;
  std::function<bool()> Scanning;
  std::function<int()> BatteryCount;
  std::function<int(int aBattery)> StringCount;
  std::function<std::string(int aBattery)> BatteryJson;
  // The log file of today (0) or yesterday (-1).
  std::function<std::filesystem::path(int aDayOffset)> LogFileName;
  // A resource of the built-in web client by name (any letter case); null when there is none.
  std::function<const std::string*(std::string_view aName)> FindResource;
  TPageTagProc OnTag;
  // Where the answers of relayed central-server requests go (the controller's event queue).
  IEventQueue* EventQueue = nullptr;
  // The web server's switch: [HTTP] Enabled (the setter stores it and writes the ini file) and
  // [HTTP] Port. Without them the switch only starts and stops the server, on port 80.
  std::function<bool()> IsHTTPEnabled;
  std::function<void(bool aEnabled)> SetHTTPEnabled;
  std::function<int()> HTTPPort;
  // After every use of the switch (the discovery responder follows by itself): the owner brings
  // up to date what shows the web server's state (a menu check).
  std::function<void()> OnWebServerStateChanged;
  int MaxDischargeFileCount = 50;
  int MaxLogFileCount = 0;
  int SystemRefreshPeriod = 10, BatteryRefreshPeriod = 10, StringRefreshPeriod = 60, InfoRefreshPeriod = 10;
  // The Modbus TCP slave and the discovery responder.
  TModbusServerSetup Modbus;
  // The clock of the minutes of the servers' lines on refused connections (tests give their own);
  // empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> RefusalClock;
};

class TQmWebFront {
 public:
  explicit TQmWebFront(TQmWebFrontSetup aSetup);
  ~TQmWebFront();
  TQmWebFront(const TQmWebFront&) = delete;
  TQmWebFront& operator=(const TQmWebFront&) = delete;

  TQmHttpRouter& Router() { return fRouter; }
  // A context for one request, made by both servers.
  std::unique_ptr<TqmHTTPThread> MakeContext() const;
  // Answers one request (AContext may be any context; the pages need a TqmHTTPThread).
  void HTTPServerCommandGet(plat::net::HttpContext& AContext, plat::net::HttpRequest& ARequestInfo,
                            plat::net::HttpResponse& AResponseInfo) const;

  // A request relayed by the central server (main thread): run through the route table, its
  // answer queued to the event queue; nothing happens without a queue.
  void OnWSRequest(const TWSRequest& aRequest) const;

  // The file API (route "api/v1/files"): parameters (type, index); lists a file type's files as
  // JSON or sends one of them.
  void OnHttpRequestApiFiles(plat::net::HttpContext* AContext, plat::net::HttpRequest& ARequestInfo,
                             plat::net::HttpResponse& AResponseInfo, const std::vector<std::string>& aArguments) const;

  // Start the web server (every interface) and the data-manager server (127.0.0.1); port 0
  // takes a free port. Each serves at most its bound of connections (net/uClientBounds.h), the web
  // server at most a share of them to one client address; each closes quiet connections and those
  // that send a request or take an answer too slowly, and the web server leaves room among the
  // process's descriptors for the data-manager server's connections. Refused connections are
  // logged at most once a minute for the server and for each address, with the count of those
  // closed meanwhile, and the counts held are logged when their minute ends and as the server
  // stops. Throw plat::net::CouldNotBindSocket when the port cannot be bound; nothing happens when
  // that server already runs.
  void StartWebServer(uint16_t aPort);
  void StartDataManagerServer(uint16_t aPort);
  // The web server's switch (main thread). Enabling sets [HTTP] Enabled when it is not set and
  // starts the web server on [HTTP] Port; a port that cannot be bound is logged and, with
  // aShowMessage, shown to the operator ("dlgWebServerPortBusy"); the setting stays set. Disabling
  // stops the web server and clears the setting. The data-manager server is left alone. Other
  // failures pass to the caller; the discovery responder and OnWebServerStateChanged follow in
  // every case.
  void SetHttpServerEnabled(bool aEnable, bool aShowMessage);
  bool WebServerActive() const { return fWebServer != nullptr; }
  // Stops both servers.
  void Stop();
  uint16_t WebPort() const;
  uint16_t DataManagerPort() const;

  // The Modbus TCP slave's switch (main thread; net/uModbusServer.cpp). Enabling sets [Modbus]
  // Enabled and writes the ini file when it was not set, builds the units and listens; a port that
  // cannot be bound is logged (and shown with aShowMessages) and leaves the setting on. Disabling
  // stops the server and clears the setting. The discovery responder follows. True when active.
  bool SetModbusServerEnabled(bool aEnable, bool aShowMessages);
  // Ends every connection, then frees the units; the setting stays (also the program's close).
  void StopModbusServer();
  // The discovery responder runs exactly while [Modbus] Enabled or [HTTP] Enabled is set.
  void UpdateLocatorState();
  const TModbusTCPServer& ModbusServer() const { return fModbusServer; }
  const TUdpLocator& Locator() const { return fLocator; }

  TFileInfoList& DischargeList() { return fDischargeList; }
  TFileInfoList& RechargeList() { return fRechargeList; }
  TFileInfoList& HistoryList() { return fHistoryList; }
  TFileInfoList& LogList() { return fLogList; }

 private:
  struct TCall;
  std::unique_ptr<plat::net::HttpServer> MakeServer(const std::string& aAddress, uint16_t aPort, size_t aMaxConnections,
                                                    size_t aMaxPerAddress, int aSpareDescriptors);
  void ServeFileList(TCall& c, std::string_view aPrefix, TFileInfoList& aList) const;
  void SendFile(TCall& c, const std::filesystem::path& aPath, bool aAsAttachment) const;
  void SendNotFound(TCall& c) const;
  std::string BuildFileListing(TFileInfoList& aList, std::string_view aPrefix) const;

  TQmWebFrontSetup fSetup;
  TQmHttpRouter fRouter;
  mutable TFileInfoList fDischargeList, fRechargeList, fHistoryList, fLogList;
  std::unique_ptr<plat::net::HttpServer> fWebServer, fDataManagerServer;
  TUdpLocator fLocator{fSetup.Modbus.LocatorPort};
  TModbusTCPServer fModbusServer;
};

// The file that a path relative to `aFolder` names, each segment matched without regard to case;
// empty when the path is empty, absolute, holds "..", a backslash, a NUL or a colon, or names no
// existing entry.
std::filesystem::path ResolveInFolder(const std::filesystem::path& aFolder, std::string_view aRelative);
