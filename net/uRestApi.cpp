#include "net/uRestApi.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <sstream>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "control/QMControl_type.h"
#include "core/api/uQmJSONSerializer.h"
#include "core/api/uSimpleObjects.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/base/QMTypes.h"
#include "core/model/AlarmSettings.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "lib/json/Json.h"
#include "lib/orm/SQLite3/SQLite3CommonsSerializer.h"
#include "net/qmHTTPRouter.h"
#include "net/uClientBounds.h"
#include "net/uFilterParser.h"
#include "net/uRestApiObjects.h"
#include "net/uWSHttpObjects.h"
#include "platform/CodePage.h"
#include "platform/Messages.h"
#include "platform/net/HostAddress.h"
#include "store/uDatastore.h"

using plat::net::HttpRequest;
using plat::net::HttpResponse;

namespace {

const char* const kJsonType = "application/json; charset=utf-8";
const char* const kNotAllowed = "Not allowed. Please change Quellmark's settings to allow remote control.";
const char* const kNotNow = "This command cannot be executed at this time";

// Settings written from request threads: one writer at a time, so that two requests cannot
// interleave their changes or their ini rewrites.
std::mutex gSettingsLock;

bool ToInt(const std::string& aText, int& aValue) {
  auto r = std::from_chars(aText.data(), aText.data() + aText.size(), aValue);
  return r.ec == std::errc() && r.ptr == aText.data() + aText.size();
}

// The API's error answer: the envelope {"success":false,"msg":...,"data":null} under a status
// (400 a malformed request, 404 a missing element, 500 the program's own failure).
void ErrorAnswer(HttpResponse& aResponse, int aStatus, const std::string& aMsg) {
  TSimpleResponse answer;
  answer.msg = aMsg;
  aResponse.SetResponseNo(aStatus);
  aResponse.SetContentType(kJsonType);
  aResponse.SetContentStream(nullptr);
  aResponse.SetStreamedToEnd(false);
  aResponse.SetContentLength(-1);
  aResponse.SetContentDisposition("");
  aResponse.SetContentText(TQmJSONSerializer::Serialize(answer, false));
}

// Failures that the client's request caused: a path part, a number, a filter, a body or an alarm
// level that cannot be read.
bool IsClientError(const std::exception& e) {
  return dynamic_cast<const EFilterError*>(&e) || dynamic_cast<const plat::EConvertError*>(&e) ||
         dynamic_cast<const EUnexpectedUrlPart*>(&e) || dynamic_cast<const EAlarmSettings*>(&e);
}

// The client a refusal is counted for: the central server for the requests it relays, else the
// address the request came from.
std::string ClientOf(const HttpRequest& aRequest) {
  if (dynamic_cast<const TWSHttpRequest*>(&aRequest)) return "the central server";
  return aRequest.RemoteIP().empty() ? std::string("an unknown address") : aRequest.RemoteIP();
}

std::string MemberText(const qmjson::IJsonObject& aObj, std::u16string_view aName) {
  if (!aObj || !aObj->AsObject()) return {};
  qmjson::IJsonObject m = aObj->AsObject()->GetO(aName);
  if (!m || m->IsType(qmjson::stNull)) return {};
  return plat::Utf16ToUtf8(m->AsString());
}

// The event store for a request. The writer may hold it while another program keeps the database
// locked (inside the engine's wait for that lock): a request waits only a moment for the store, and
// the engine only a moment for another program's lock, on every thread (the web server's, the
// data-manager server's, the window's for relayed requests), and answers busy (503) when either
// runs out, rather than hold a server thread and its client for seconds.
TDataStoreAccess StoreForReading(TQMControl& aControl) {
  TDataStoreAccess store = aControl.DataStoreForReading();
  if (store.Busy())
    throw EStoreBusy("The event store is busy writing rows that waited for the database; try again in a moment");
  // A store that waits to be opened (another program held the database locked at start) is busy
  // as well: the writer opens it once the lock goes.
  if (!store) throw EStoreBusy("The event store is not open yet (the database is locked or cannot be opened); try "
                               "again in a moment");
  return store;
}

// The alarm CSV as the server reads it to send it: each piece is made when the server wants more
// bytes (the store held for a chunk of rows at a time, never while the client reads), so the client
// has bytes at once, no file holds the text, and a client that goes away (the server lets the
// stream go) ends the export at the chunk it was on. A failure meanwhile is logged and marks the
// stream bad, which cuts the answer short for the client to see.
class TCsvStream : public std::istream {
 public:
  TCsvStream(std::unique_ptr<TAlarmCsvExport> aCsv, std::string aFirst, std::string aWhat)
      : std::istream(nullptr), fBuf(std::move(aCsv), std::move(aFirst), std::move(aWhat)) {
    rdbuf(&fBuf);
  }

 private:
  class TBuf : public std::streambuf {
   public:
    TBuf(std::unique_ptr<TAlarmCsvExport> aCsv, std::string aFirst, std::string aWhat)
        : fCsv(std::move(aCsv)), fText(std::move(aFirst)), fWhat(std::move(aWhat)) {
      setg(fText.data(), fText.data(), fText.data() + fText.size());
    }
    // Let go before its end: the client went away (or the server stopped), and nothing more is read.
    ~TBuf() override {
      if (fCsv)
        LogAtLevelFmt(TQMLogConfig::llNotice, "REST API %s ended early: the client went away after %d rows",
                      fWhat, fCsv->Rows());
    }

   protected:
    int_type underflow() override {
      if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
      fText.clear();
      try {
        while (fText.empty() && fCsv && fCsv->Next(fText)) {
        }
      } catch (const std::exception& e) {
        fCsv.reset();
        LogAtLevel(TQMLogConfig::llError, "REST API " + fWhat + " stopped: " + e.what());
        throw;
      }
      if (fText.empty()) {
        fCsv.reset();
        return traits_type::eof();
      }
      setg(fText.data(), fText.data(), fText.data() + fText.size());
      return traits_type::to_int_type(*gptr());
    }

   private:
    std::unique_ptr<TAlarmCsvExport> fCsv;
    std::string fText;
    std::string fWhat;
  };
  TBuf fBuf;
};

}  // namespace

std::string LogSafeEmail(const std::string& aEmail) {
  std::string out;
  for (char c : aEmail) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

TQmRestApi::TQmRestApi(TQMControl& aControl, std::shared_ptr<IRemoteConnection> aConnection)
    : fControl(aControl),
      fConnection(aConnection ? std::move(aConnection) : std::make_shared<TNoRemoteConnection>()),
      fRefusals(std::make_unique<TLogThrottle>(std::chrono::minutes(1), kRefusalLogClients)) {}

TQmRestApi::~TQmRestApi() = default;

namespace {

// A refusal log key: the command, the client and the reason, apart.
constexpr char kKeySeparator = '\x1f';

void LogHeldRefusals(const std::vector<TLogThrottle::THeld>& aHeld) {
  for (const auto& h : aHeld) {
    const size_t a = h.Key.find(kKeySeparator), b = h.Key.rfind(kKeySeparator);
    if (a == std::string::npos || a == b) {
      LogAtLevelFmt(TQMLogConfig::llNotice, "%d more remote control requests from %s REJECTED", h.Count, h.Key);
      continue;
    }
    LogAtLevelFmt(TQMLogConfig::llNotice, "%d more remote control requests (%s) from %s REJECTED (%s)", h.Count,
                  h.Key.substr(0, a), h.Key.substr(a + 1, b - a - 1), h.Key.substr(b + 1));
  }
}

}  // namespace

void TQmRestApi::LogRefusal(const HttpRequest& aRequest, const std::string& aCommand, const std::string& aReason,
                            const std::string& aLine) {
  std::string key = aCommand + kKeySeparator + ClientOf(aRequest) + kKeySeparator + aReason;
  const std::optional<int> due = fRefusals->Event(key);
  LogHeldRefusals(fRefusals->TakeExpired());
  if (!due) return;
  if (*due > 0) LogHeldRefusals({{key, *due}});
  LogAtLevel(TQMLogConfig::llNotice, aLine);
}

void TQmRestApi::FlushRefusalLog() { LogHeldRefusals(fRefusals->Flush()); }

// The one wording of a refused remote-control request in the log. A request that names no user
// (a body without one, or none that can be read) is said to come from its client.
void TQmRestApi::LogRejected(const HttpRequest& aRequest, const std::string& aCommand, const std::string& aFrom,
                             const std::string& aReason) {
  const std::string from = aFrom.empty() ? ClientOf(aRequest) : aFrom;
  LogRefusal(aRequest, aCommand, aReason,
             "Remote control request (" + aCommand + ") from " + from + " REJECTED (" + aReason + ")");
}

// A request that the central server relayed may change settings or state only when remote control
// is allowed, as the control endpoint requires for every client: otherwise it is refused (403) and
// a line names the command. The web API's own clients are this computer's (the data-manager
// server) or pass the web server's authorisation.
bool TQmRestApi::RelayedWithoutPermission(const HttpRequest& aRequest, const std::string& aCommand) {
  if (!dynamic_cast<const TWSHttpRequest*>(&aRequest) || fControl.Config().AppServer().RemoteControl()) return false;
  LogRejected(aRequest, aCommand, "the central server", "remote control not enabled");
  return true;
}

// The answer to a command that the queue did not take: 503 and a line naming the command.
std::string TQmRestApi::QueueRefusal(const HttpRequest& aRequest, TLockedQueue<TRemoteCommandBase>::TPushResult aResult,
                                     const std::string& aCommand, const std::string& aEmail) {
  const bool noConsumer = aResult == TLockedQueue<TRemoteCommandBase>::TPushResult::NoConsumer;
  LogRejected(aRequest, aCommand, aEmail,
              noConsumer ? "no main window carries out remote commands" : "remote-command queue full");
  return noConsumer ? "Remote commands are not carried out: the program runs without its main window."
                    : "Too many remote commands are waiting. Please try again later.";
}

void TQmRestApi::RegisterHttpRoutes(TQmHttpRouter& aRouter) {
  // Every answer of the API is JSON: a failure that leaves a handler becomes the error envelope,
  // 400 when the request caused it, else 500 (and a log line).
  auto plain = [this](void (TQmRestApi::*aHandler)(HttpRequest&, HttpResponse&, const Args&)) {
    return [this, aHandler](plat::net::HttpContext*, HttpRequest& aRequest, HttpResponse& aResponse, const Args& aArgs) {
      try {
        (this->*aHandler)(aRequest, aResponse, aArgs);
      } catch (const EStoreBusy& e) {
        // The event store did not answer in time: the client may ask again, nothing is wrong here.
        ErrorAnswer(aResponse, 503, e.what());
      } catch (const std::exception& e) {
        const bool client = IsClientError(e);
        if (!client) LogAtLevel(TQMLogConfig::llError, "REST API " + aRequest.Document() + " failed: " + e.what());
        ErrorAnswer(aResponse, client ? 400 : 500, e.what());
      }
    };
  };
  aRouter.RegisterRoute("api/v1/batteries", plain(&TQmRestApi::OnHttpRequestApiBatteries));
  aRouter.RegisterRoute("api/v1/system", plain(&TQmRestApi::OnHttpRequestApiSystem));
  aRouter.RegisterRoute("api/v1/cycles", plain(&TQmRestApi::OnHttpRequestApiCycles));
  aRouter.RegisterRoute("api/v1/cells/battery/(\\d)/string/(\\d)", plain(&TQmRestApi::OnHttpRequestApiCells));
  aRouter.RegisterRoute("api/v1/alarms(.*)", plain(&TQmRestApi::OnHttpRequestApiAlarms));
  aRouter.RegisterRoute("api/v1/alarm-levels", plain(&TQmRestApi::OnHttpApiAlarmLevels));
  aRouter.RegisterRoute("api/v1/control", plain(&TQmRestApi::OnHttpRequestApiDo));
  aRouter.RegisterJsonRoute("api/v1/remote", [this](HttpRequest& aRequest, const qmjson::IJsonObject* aBody,
                                                    TSimpleResponse& aResponse, HttpResponse& aAnswer) {
    OnJsonApiRemote(aRequest, aBody, aResponse, aAnswer);
  });
}

void TQmRestApi::OnHttpRequestApiSystem(HttpRequest&, HttpResponse& aResponse, const Args&) {
  aResponse.SetContentType(kJsonType);
  // A database that another program put in the store's place is opened soon (the writer does).
  fControl.WatchStoreFile();
  std::unique_ptr<TSimpleSystem> summary = fControl.GetSimpleSystem(true);
  aResponse.SetContentText(TQmJSONSerializer::Serialize(*summary, false));
}

void TQmRestApi::OnHttpRequestApiBatteries(HttpRequest&, HttpResponse& aResponse, const Args& aArgs) {
  aResponse.SetContentType(kJsonType);
  int index = -1;
  if (aArgs.empty()) return ErrorAnswer(aResponse, 400, "Missing battery index.");
  if (!ToInt(aArgs[0], index)) return ErrorAnswer(aResponse, 400, "Non-numeric battery index specified: " + aArgs[0]);
  std::unique_ptr<TSimpleBattery> summary;
  {
    TModelReadGuard guard;
    TBattery* battery = index >= 0 && index < fControl.System().BatteryCount() ? fControl.System().GetBatteryByID(index)
                                                                               : nullptr;
    if (battery) summary = battery->GetSimpleData(true);
  }
  if (!summary) return ErrorAnswer(aResponse, 404, "Battery not found at index: " + aArgs[0]);
  aResponse.SetContentText(TQmJSONSerializer::Serialize(*summary, false));
}

void TQmRestApi::OnHttpRequestApiCells(HttpRequest& aRequest, HttpResponse& aResponse, const Args& aArgs) {
  TFilterParser parser;
  plat::TStringList params;
  for (const auto& p : aRequest.Params()) params.Add(p);
  parser.SetParams(params);
  aResponse.SetContentType(kJsonType);
  // The route's pattern gives the two indexes as single digits.
  int b = 0, s = 0;
  if (aArgs.size() < 2 || !ToInt(aArgs[0], b) || !ToInt(aArgs[1], s))
    return ErrorAnswer(aResponse, 400, "Missing battery or string index.");
  TCellsPagingResult page;
  {
    TModelReadGuard guard;
    TBattery_string* str = fControl.System().GetStringByID(b, s);
    if (!str) {
      const std::string message =
          "Battery (" + std::to_string(b) + ") or string (" + std::to_string(s) + ") index out of range.";
      LogDebug("Exception in OnHttpRequestApiCells:" + message);
      return ErrorAnswer(aResponse, 404, message);
    }
    page.records = str->GetSimpleCells(parser.Start(), parser.Limit());
    page.total = str->CellCount();
  }
  aResponse.SetContentText(TQmJSONSerializer::Serialize(page, false));
}

void TQmRestApi::OnHttpRequestApiAlarms(HttpRequest& aRequest, HttpResponse& aResponse, const Args& aArgs) {
  aResponse.SetContentType(kJsonType);
  aResponse.SetContentText("{}");
  TFilterParser parser;
  if (aRequest.Command() == "POST") {
    auto store = StoreForReading(fControl);
    if (RelayedWithoutPermission(aRequest, "POST api/v1/alarms")) return ErrorAnswer(aResponse, 403, kNotAllowed);
    parser.SetBody(aRequest.PostData());
    TUpdateArgs update = parser.GetUpdateQuery("AlarmRecord");
    if (!update.Acknowledgements.empty()) store->ExecuteQuery(update);
    TResponseObject answer;
    answer.success = true;
    aResponse.SetContentText(TQmJSONSerializer::Serialize(answer, false));
    return;
  }
  plat::TStringList params;
  for (const auto& p : aRequest.Params()) params.Add(p);
  parser.SetParams(params);
  TQueryArgs query = parser.GetQueryArgs();
  std::string first = aArgs.empty() ? std::string() : aArgs[0];
  for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (first == ".csv") {
    aResponse.SetContentType("text/csv");
    aResponse.SetCharSet("utf-8");
    aResponse.SetContentDisposition("attachment;filename=data.csv");
    aResponse.SetStreamedToEnd(true);
    aResponse.SetContentText("");
    // The headers of a GET answer, without reading a row.
    if (aRequest.Command() == "HEAD") {
      aResponse.SetContentStream(std::make_shared<std::istringstream>(std::string()));
      return;
    }
    // Streamed as it is read, a chunk at a time, the store held for each chunk only: alarms land
    // and pages answer meanwhile, and memory holds a chunk and the order's IDs however many rows
    // there are. The first read is made now: a store that is busy or not open answers 503.
    auto csv = std::make_unique<TAlarmCsvExport>([this] { return StoreForReading(fControl); }, query,
                                                 fControl.Config().AppServer().Prefix());
    std::string head = "\xEF\xBB\xBF";
    csv->Begin();
    csv->Next(head);  // the header
    aResponse.SetContentStream(std::make_shared<TCsvStream>(std::move(csv), std::move(head), aRequest.Document()));
    return;
  }
  std::unique_ptr<TPagingResult> result = ReadAlarmPage([this] { return StoreForReading(fControl); }, query);
  // The writer finds the result's published properties through its type information; naming it
  // here also keeps that registration linked in.
  (void)QmTypeInfo(static_cast<TPagingResult*>(nullptr));
  aResponse.SetContentText(kor::ObjectToJsonText(result.get()));
}

void TQmRestApi::OnHttpRequestApiDo(HttpRequest& aRequest, HttpResponse& aResponse, const Args&) {
  aResponse.SetContentType(kJsonType);
  aResponse.SetContentText("{}");
  TSimpleResponse answer;
  auto command = std::make_unique<TRemoteCommand>();
  TFilterParser parser;
  parser.SetBody(aRequest.PostData());
  parser.PopulateRemoteCommand(*command);  // a body fault goes to the front
  const std::string email = LogSafeEmail(command->CommandEmail);
  if (!fControl.Config().AppServer().RemoteControl()) {
    aResponse.SetResponseNo(403);
    answer.msg = kNotAllowed;
    LogRejected(aRequest, command->GetName(), email, "remote control not enabled");
    aResponse.SetContentText(TQmJSONSerializer::Serialize(answer, false));
    return;
  }
  bool accept = false;
  const bool* b = std::get_if<bool>(&command->Arg);
  const std::string* text = std::get_if<std::string>(&command->Arg);
  switch (command->CommandType) {
    case cmdSetScanning: {
      const bool start = b && *b;
      accept = start ? fControl.Stopped() : !fControl.Stopped();
      if (!accept)
        LogRefusal(aRequest, command->GetName(), kNotNow,
                   std::string("Rejected remote scanning request to: ") + (start ? "start" : "stop") + " scanning.");
      break;
    }
    case cmdSetAlarmLevels:
    case cmdCancelZScan: accept = true; break;
    case cmdManualScan: {
      accept = text && ((*text == "v" && fControl.CanRequestVScan()) || (*text == "z" && fControl.CanRequestZScan()));
      if (!accept) {
        std::string argText = text ? *text : (b ? (*b ? "True" : "False") : "");
        LogRefusal(aRequest, command->GetName(), kNotNow, "Rejected remote manual scan of type: " + argText);
      }
      break;
    }
    case cmdUnknown: break;
  }
  if (accept) {
    const std::string name = command->GetName();
    const auto queued = QueueRemoteCommand(std::move(command));
    answer.success = queued == TLockedQueue<TRemoteCommandBase>::TPushResult::Queued;
    if (!answer.success) {
      aResponse.SetResponseNo(503);
      answer.msg = QueueRefusal(aRequest, queued, name, email);
    }
  } else {
    answer.msg = kNotNow;
  }
  aResponse.SetContentText(TQmJSONSerializer::Serialize(answer, false));
}

TLockedQueue<TRemoteCommandBase>::TPushResult TQmRestApi::QueueRemoteCommand(std::unique_ptr<TRemoteCommand> aCommand) {
  const auto result = fControl.RemoteCommands().Push(std::move(aCommand));
  if (result == TLockedQueue<TRemoteCommandBase>::TPushResult::Queued) fControl.PostToParent(WM_REMOTE_COMMAND, 0, 0);
  return result;
}

namespace {

// "true"/"false" in any letter case, "1" or "0" (a JSON Boolean or number reads as these).
std::optional<bool> BoolText(std::string aText) {
  for (char& c : aText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (aText == "true" || aText == "1") return true;
  if (aText == "false" || aText == "0") return false;
  return std::nullopt;
}

}  // namespace

void TQmRestApi::OnJsonApiRemote(HttpRequest& aRequest, const qmjson::IJsonObject* aBody, TSimpleResponse& aResponse,
                                 HttpResponse& aAnswer) {
  TCentralServerConfig& cs = fControl.Config().AppServer();
  std::lock_guard<std::mutex> lock(gSettingsLock);
  auto refuse = [&](int aStatus, const std::string& aMsg) {
    aAnswer.SetResponseNo(aStatus);
    aResponse.success = false;
    aResponse.msg = aMsg;
  };
  if (aRequest.Command() == "POST" && RelayedWithoutPermission(aRequest, "POST api/v1/remote"))
    return refuse(403, kNotAllowed);
  // A POST body is a JSON object, or nothing at all.
  const std::string& text = aRequest.PostData();
  const bool hasText = aRequest.Command() == "POST" &&
                       text.find_first_not_of(std::string_view("\xEF\xBB\xBF \t\r\n")) != std::string::npos;
  if (hasText && !(aBody && *aBody && (*aBody)->AsObject())) return refuse(400, "Error parsing JSON data");
  if (hasText) {
    const qmjson::IJsonObject& body = *aBody;
    // Every value is checked before anything changes: a member left out keeps the setting's value,
    // and the settings as they would be pass the central-server dialog's own check.
    const std::string portText = MemberText(body, u"port");
    int port = 0;
    if (!portText.empty() && !ToInt(portText, port)) return refuse(400, "Invalid port: " + portText);
    // "host" given as "" asks for no host, as an emptied Host field in the dialog does: checked
    // like that, not taken for "keep the host".
    const qmjson::IJsonObject hostMember = body->AsObject()->GetO(u"host");
    const bool hostGiven = hostMember && !hostMember->IsType(qmjson::stNull);
    std::string host = MemberText(body, u"host");
    if (host == "self") host = aRequest.RemoteIP();
    const std::string enabledText = MemberText(body, u"enabled");
    const std::optional<bool> parsed = enabledText.empty() ? std::nullopt : BoolText(enabledText);
    if (!enabledText.empty() && !parsed) return refuse(400, "Invalid value of enabled: " + enabledText);
    // Plain flags rather than the optional: GCC's flow analysis at -O1 takes its value for unset.
    const bool setEnabled = parsed.has_value();
    const bool enabledValue = parsed.value_or(false);

    const std::string oldHost = cs.Host();
    const int oldPort = cs.Port();
    const bool oldEnabled = cs.Enabled();
    // A connection that stays off is not judged by the host it keeps, so it can always be switched off.
    const bool willBeEnabled = setEnabled ? enabledValue : oldEnabled;
    const std::string newHost = hostGiven ? host : willBeEnabled ? oldHost : std::string();
    using plat::net::TAddressFault;
    switch (plat::net::CheckAddress(newHost, portText.empty() ? oldPort : port, willBeEnabled)) {
      case TAddressFault::afNone: break;
      case TAddressFault::afHostMissing: return refuse(400, "A host is needed to enable the connection");
      case TAddressFault::afHost: return refuse(400, "Invalid host: " + newHost);
      case TAddressFault::afPort: return refuse(400, "Invalid port: " + portText);
    }
    const bool changed = (port != 0 && port != oldPort) || (hostGiven && host != oldHost);
    if (port != 0) cs.SetPort(port);
    if (hostGiven) cs.SetHost(host);
    if (setEnabled) cs.SetEnabled(enabledValue);
    try {
      fControl.Config().Write();
    } catch (const std::exception& e) {
      // Nothing is kept that the file does not hold.
      cs.SetHost(oldHost);
      cs.SetPort(oldPort);
      cs.SetEnabled(oldEnabled);
      LogAtLevel(TQMLogConfig::llNotice, std::string("Exception parsing JSON remote API call: ") + e.what());
      return refuse(500, e.what());
    }
    if (port != 0) LogAtLevel(TQMLogConfig::llNotice, "Remote port was set to: " + std::to_string(port));
    if (hostGiven)
      LogAtLevel(TQMLogConfig::llNotice, "Remote host set to: " + host + ":" + std::to_string(cs.Port()));
    if (setEnabled) {
      LogAtLevel(TQMLogConfig::llNotice, std::string("Remote request set enabled to: ") + (enabledValue ? "true" : "false"));
      if (enabledValue != fConnection->Enabled()) LogAtLevel(TQMLogConfig::llNotice, "Changing connection state");
      fConnection->SetEnabled(enabledValue);
    } else if (changed && cs.Enabled()) {
      LogAtLevel(TQMLogConfig::llNotice, "Remote settings have changed so reconnecting to remote server");
      fConnection->Reconnect();
    }
  }
  TRemoteSettings settings;
  settings.host = cs.Host();
  settings.port = cs.Port();
  settings.enabled = cs.Enabled();
  settings.connected = fConnection->Connected();
  aResponse.success = true;
  aResponse.data = RemoteSettingsToJson(settings);
}

void TQmRestApi::OnHttpRequestApiCycles(HttpRequest&, HttpResponse& aResponse, const Args& aArgs) {
  aResponse.SetContentType(kJsonType);
  int battery = 0;
  if (aArgs.size() >= 2 && aArgs[0] == "battery") {
    int index = 0;
    battery = ToInt(aArgs[1], index) ? index + 1 : 0;
  }
  auto store = StoreForReading(fControl);
  // The cycle writer is registered once, by the controller at its creation.
  std::unique_ptr<plat::TObjectList> cycles = store->FindAllCycles(battery);
  std::string text = "[";
  for (int32_t i = 0; cycles && i < cycles->Count(); ++i) {
    if (i) text += ",";
    text += kor::ObjectToJsonText(cycles->Items(i));
  }
  aResponse.SetContentText(text + "]");
}

namespace {

struct TLevelKinds {
  TAlarmLevel TAlarmSettings::*level;
  TqmAlarmType high;
  TqmAlarmType low;
};
const TLevelKinds kLevelKinds[] = {
    {&TAlarmSettings::voltage, atHighVoltage, atLowVoltage},
    {&TAlarmSettings::ohmic, atHighResistance, atLowResistance},
    {&TAlarmSettings::temperature, atHighTemperature, atLowTemperature},
    {&TAlarmSettings::current, atHighDischargeCurrent, atLowChargeCurrent},
    {&TAlarmSettings::recharge, atRechargeLimit, atNone},
    {&TAlarmSettings::rippleVoltage, atRippleLimit, atNone},
    {&TAlarmSettings::stringVoltage, atHighStringVoltage, atLowStringVoltage},
};

int UrlIndex(const std::string& aText) {
  int v = 0;
  if (!ToInt(aText, v)) throw plat::EConvertError("'" + aText + "' is not a valid integer value");
  return v;
}

}  // namespace

void TQmRestApi::OnHttpApiAlarmLevels(HttpRequest& aRequest, HttpResponse& aResponse, const Args& aArgs) {
  TSimpleResponse answer;
  int status = 200;
  try {
    int b = -1, s = -1, c = -1;
    auto word = [&](size_t i, const char* w) {
      if (aArgs[i] != w) throw EUnexpectedUrlPart("Invalid argument: " + aArgs[i]);
    };
    if (aArgs.size() > 1) { word(0, "battery"); b = UrlIndex(aArgs[1]); }
    if (aArgs.size() > 3) { word(2, "string"); s = UrlIndex(aArgs[3]); }
    if (aArgs.size() > 5) { word(4, "cell"); c = UrlIndex(aArgs[5]); }
    // The element by the parts given (a negative index names no element).
    const TQMElement element =
        aArgs.size() > 5 ? elCell : aArgs.size() > 3 ? elString : aArgs.size() > 1 ? elBattery : elSystem;
    // The element and, for a read, its levels, under the model's read lock.
    bool exists = false;
    const bool post = aRequest.Command() == "POST";
    TAlarmSettings levels;
    {
      TModelReadGuard guard;
      TQMSystem& sys = fControl.System();
      std::function<bool(TqmAlarmType, double&)> same;
      if (element == elSystem) {
        same = [&](TqmAlarmType t, double& v) { return sys.AlarmsTheSame(t, v); };
      } else if (element == elBattery) {
        if (TBattery* bat = sys.GetBatteryByID(b)) same = [bat](TqmAlarmType t, double& v) { return bat->AlarmsTheSame(t, v); };
      } else if (element == elString) {
        if (TBattery_string* str = sys.GetStringByID(b, s))
          same = [str](TqmAlarmType t, double& v) { return str->AlarmsTheSame(t, v); };
      } else if (TCell_panel* cell = sys.GetCellByID(b, s, c)) {
        same = [cell](TqmAlarmType t, double& v) { return cell->GetAlarmValue(t, v); };
      }
      exists = static_cast<bool>(same);
      if (exists && !post) {
        for (const auto& k : kLevelKinds) {
          TAlarmLevel& l = levels.*(k.level);
          l.highLimitApplies = k.high != atNone;
          l.lowLimitApplies = k.low != atNone;
          if (l.highLimitApplies) l.highLimitValid = same(k.high, l.highLimit);
          if (l.lowLimitApplies) l.lowLimitValid = same(k.low, l.lowLimit);
          // The limits as they were stored, not as single precision widens them.
          l.highLimit = ModelLimit(l.highLimit);
          l.lowLimit = ModelLimit(l.lowLimit);
        }
      }
    }
    if (!exists) {
      // No such element: nothing more happens.
      status = 404;
    } else if (post) {
      if (!fControl.Config().AppServer().RemoteControl()) {
        status = 403;
        answer.msg = kNotAllowed;
        // The e-mail for the log line, when the body gives one; the refusal does not depend on it.
        TRemoteCommand probe;
        try {
          TFilterParser parser;
          parser.SetBody(aRequest.PostData());
          parser.PopulateRemoteCommand(probe);
        } catch (const std::exception&) {
        }
        LogRejected(aRequest, "setAlarmLevels", LogSafeEmail(probe.CommandEmail), "remote control not enabled");
      } else {
        auto command = std::make_unique<TAlarmSettingsCommand>();
        command->CommandType = cmdSetAlarmLevels;
        TQMAlarmSettings& settings = command->AlarmSettings();
        settings.SetElement(element);
        settings.SetBatteryNo(b + 1);
        settings.SetStringNo(s + 1);
        settings.SetCellNo(c + 1);
        TFilterParser parser;
        parser.SetBody(aRequest.PostData());
        parser.PopulateRemoteCommand(*command);
        parser.PopulateAlarmSettings(settings);
        // The form's ranges: a limit the form would refuse is refused here, before anything is queued.
        settings.CheckLimits();
        const std::string email = LogSafeEmail(command->CommandEmail);
        if (const std::string why = fControl.RunningGridRefusal(); !why.empty()) {
          // Known now, so not queued to be refused later: the answer says it cannot be done now, and why.
          answer.msg = std::string(kNotNow) + ": " + why;
          LogRejected(aRequest, "setAlarmLevels", email, why);
        } else {
          const auto queued = QueueRemoteCommand(std::move(command));
          answer.success = queued == TLockedQueue<TRemoteCommandBase>::TPushResult::Queued;
          if (!answer.success) {
            status = 503;
            answer.msg = QueueRefusal(aRequest, queued, "setAlarmLevels", email);
          }
        }
      }
    } else {
      answer.data = AlarmSettingsToJson(levels);
      answer.success = true;
    }
  } catch (const EUnexpectedUrlPart& e) {
    answer.success = false;
    answer.msg = std::string("Bad URL: ") + e.what();
    status = 400;
  } catch (const std::exception& e) {
    answer.success = false;
    answer.msg = std::string("Exception: ") + e.what();
    status = IsClientError(e) ? 400 : 500;
  }
  aResponse.SetResponseNo(status);
  aResponse.SetContentType(kJsonType);
  aResponse.SetContentText(TQmJSONSerializer::Serialize(answer, false));
}
