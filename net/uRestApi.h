#pragma once
// The JSON REST API under "api/v1/" bound to the controller: system, batteries, cells, alarms
// (page, CSV, acknowledge), remote settings and the remote-control endpoint. Kept apart from the
// controller so that the model and control code never include the HTTP layer. Every answer is JSON
// (the CSV download aside): a missing element answers 404 and a malformed request 400, a refusal of
// remote control 403, a remote command that cannot wait for the main window 503, the program's own
// failure 500, each with the envelope {"success":false,"msg":...,"data":null}. Requests that the
// central server relays change settings or state only with remote control allowed.
// Threads: handlers run on the HTTP pool threads and on the main thread (relayed requests). Model
// reads take the shared model lock once per request; the event store serialises its own
// statements; the remote-command queue is locked; settings are written under the settings lock.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/LockedQueue.h"
#include "platform/net/HttpMessages.h"

class TQMControl;
class TQmHttpRouter;
class TRemoteCommand;
class TSimpleResponse;
namespace qmjson {
class IJsonObject;
}

// The central-server connection as the remote-settings handler sees it.
class IRemoteConnection {
 public:
  virtual ~IRemoteConnection() = default;
  virtual bool Enabled() const = 0;
  virtual void SetEnabled(bool aValue) = 0;
  virtual bool Connected() const = 0;
  virtual void Reconnect() = 0;
};

// Stands in until the central-server connection exists: never connected.
class TNoRemoteConnection : public IRemoteConnection {
 public:
  bool Enabled() const override { return fEnabled; }
  void SetEnabled(bool aValue) override { fEnabled = aValue; }
  bool Connected() const override { return false; }
  void Reconnect() override {}

 private:
  bool fEnabled = false;
};

class TQmRestApi {
 public:
  explicit TQmRestApi(TQMControl& aControl, std::shared_ptr<IRemoteConnection> aConnection = nullptr);

  // The API routes in their matching order (the file API belongs to the main window).
  void RegisterHttpRoutes(TQmHttpRouter& aRouter);

  using Args = std::vector<std::string>;
  void OnHttpRequestApiBatteries(plat::net::HttpRequest& aRequest, plat::net::HttpResponse& aResponse, const Args& aArgs);
  void OnHttpRequestApiSystem(plat::net::HttpRequest& aRequest, plat::net::HttpResponse& aResponse, const Args& aArgs);
  void OnHttpRequestApiCells(plat::net::HttpRequest& aRequest, plat::net::HttpResponse& aResponse, const Args& aArgs);
  void OnHttpRequestApiAlarms(plat::net::HttpRequest& aRequest, plat::net::HttpResponse& aResponse, const Args& aArgs);
  void OnHttpRequestApiCycles(plat::net::HttpRequest& aRequest, plat::net::HttpResponse& aResponse, const Args& aArgs);
  void OnHttpApiAlarmLevels(plat::net::HttpRequest& aRequest, plat::net::HttpResponse& aResponse, const Args& aArgs);
  void OnHttpRequestApiDo(plat::net::HttpRequest& aRequest, plat::net::HttpResponse& aResponse, const Args& aArgs);
  // Remote settings: a POST body must be a JSON object whose values are valid (else 400 and nothing
  // changes); the settings change only when the ini file could be written (else 500, the old ones
  // stay).
  void OnJsonApiRemote(plat::net::HttpRequest& aRequest, const qmjson::IJsonObject* aBody, TSimpleResponse& aResponse,
                       plat::net::HttpResponse& aAnswer);

  // Appends the command to the controller's queue and posts WM_REMOTE_COMMAND to the main window;
  // a command that the queue refuses (no main window takes commands, or the queue is full) is
  // freed and nothing is posted. The endpoints answer such a refusal with 503.
  TLockedQueue<TRemoteCommandBase>::TPushResult QueueRemoteCommand(std::unique_ptr<TRemoteCommand> aCommand);

 private:
  TQMControl& fControl;
  std::shared_ptr<IRemoteConnection> fConnection;
};

// The e-mail of a remote user as it may stand in a log line: CR and LF escaped.
std::string LogSafeEmail(const std::string& aEmail);
