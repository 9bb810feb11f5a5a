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
// Refused remote-control requests are logged at most once a minute per client, command and reason,
// with a count of the ones in between (the refusal log's own lock, taken only to count).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/LockedQueue.h"
#include "platform/net/HttpMessages.h"

class TQMControl;
class TQmHttpRouter;
class TLogThrottle;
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
  ~TQmRestApi();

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

  // Writes the counts of refusals not yet logged (when the servers stop).
  void FlushRefusalLog();

  // Clients (with a command and a reason) whose refusals are counted apart; the refusals of further
  // ones are counted together.
  static constexpr size_t kRefusalLogClients = 16;

 private:
  // A refusal's line (aLine): in full for the first refusal of a command for one reason from one
  // client, then at most once a minute; the refusals in between are counted, and the count is logged
  // before the next full line, with any later refusal once its minute has passed, or by
  // FlushRefusalLog. Commands and reasons come from fixed lists, so a client cannot make new ones.
  void LogRefusal(const plat::net::HttpRequest& aRequest, const std::string& aCommand, const std::string& aReason,
                  const std::string& aLine);
  void LogRejected(const plat::net::HttpRequest& aRequest, const std::string& aCommand, const std::string& aFrom,
                   const std::string& aReason);
  bool RelayedWithoutPermission(const plat::net::HttpRequest& aRequest, const std::string& aCommand);
  std::string QueueRefusal(const plat::net::HttpRequest& aRequest, TLockedQueue<TRemoteCommandBase>::TPushResult aResult,
                           const std::string& aCommand, const std::string& aEmail);

  TQMControl& fControl;
  std::shared_ptr<IRemoteConnection> fConnection;
  std::unique_ptr<TLogThrottle> fRefusals;
};

// The e-mail of a remote user as it may stand in a log line: CR and LF escaped.
std::string LogSafeEmail(const std::string& aEmail);
