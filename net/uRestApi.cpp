#include "net/uRestApi.h"

#include <charconv>
#include <sstream>

#include "control/QMControl_type.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/base/QMTypes.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/AlarmSettings.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "lib/json/Json.h"
#include "lib/orm/SQLite3/SQLite3CommonsSerializer.h"
#include "net/qmHTTPRouter.h"
#include "net/uFilterParser.h"
#include "net/uQmJSONSerializer.h"
#include "net/uRestApiObjects.h"
#include "net/uSimpleObjects.h"
#include "platform/CodePage.h"
#include "store/uDatastore.h"

using plat::net::HttpRequest;
using plat::net::HttpResponse;

namespace {

const char* const kJsonType = "application/json; charset=utf-8";
const char* const kNotAllowed = "Not allowed. Please change Quellmark's settings to allow remote control.";

// Settings written from request threads: one writer at a time, so that two requests cannot
// interleave their changes or their ini rewrites.
std::mutex gSettingsLock;

bool ToInt(const std::string& aText, int& aValue) {
  auto r = std::from_chars(aText.data(), aText.data() + aText.size(), aValue);
  return r.ec == std::errc() && r.ptr == aText.data() + aText.size();
}

// The texts escaped for a JSON string.
std::string JsonEscaped(const std::string& aText) {
  std::string out;
  for (unsigned char c : aText) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string MemberText(const qmjson::IJsonObject& aObj, std::u16string_view aName) {
  if (!aObj || !aObj->AsObject()) return {};
  qmjson::IJsonObject m = aObj->AsObject()->GetO(aName);
  if (!m || m->IsType(qmjson::stNull)) return {};
  return plat::Utf16ToUtf8(m->AsString());
}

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
    : fControl(aControl), fConnection(aConnection ? std::move(aConnection) : std::make_shared<TNoRemoteConnection>()) {}

void TQmRestApi::RegisterHttpRoutes(TQmHttpRouter& aRouter) {
  auto plain = [this](void (TQmRestApi::*aHandler)(HttpRequest&, HttpResponse&, const Args&)) {
    return [this, aHandler](plat::net::HttpContext*, HttpRequest& aRequest, HttpResponse& aResponse, const Args& aArgs) {
      (this->*aHandler)(aRequest, aResponse, aArgs);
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
                                                    TSimpleResponse& aResponse) { OnJsonApiRemote(aRequest, aBody, aResponse); });
}

void TQmRestApi::OnHttpRequestApiSystem(HttpRequest&, HttpResponse& aResponse, const Args&) {
  aResponse.SetContentType(kJsonType);
  std::unique_ptr<TSimpleSystem> summary = fControl.GetSimpleSystem(true);
  aResponse.SetContentText(TQmJSONSerializer::Serialize(*summary, false));
}

void TQmRestApi::OnHttpRequestApiBatteries(HttpRequest&, HttpResponse& aResponse, const Args& aArgs) {
  aResponse.SetContentType(kJsonType);
  int index = -1;
  if (aArgs.empty() || !ToInt(aArgs[0], index) || index < 0) return;
  std::unique_ptr<TSimpleBattery> summary;
  {
    TModelReadGuard guard;
    if (index >= fControl.System().BatteryCount()) return;
    TBattery* battery = fControl.System().GetBatteryByID(index);
    if (!battery) return;
    summary = battery->GetSimpleData(true);
  }
  if (summary) aResponse.SetContentText(TQmJSONSerializer::Serialize(*summary, false));
}

void TQmRestApi::OnHttpRequestApiCells(HttpRequest& aRequest, HttpResponse& aResponse, const Args& aArgs) {
  TFilterParser parser;
  plat::TStringList params;
  for (const auto& p : aRequest.Params()) params.Add(p);
  parser.SetParams(params);
  aResponse.SetContentType(kJsonType);
  try {
    if (aArgs.size() < 2) throw std::runtime_error("Missing battery or string index.");
    int b = 0, s = 0;
    ToInt(aArgs[0], b);
    ToInt(aArgs[1], s);
    TCellsPagingResult page;
    {
      TModelReadGuard guard;
      TBattery_string* str = fControl.System().GetStringByID(b, s);
      if (!str)
        throw std::runtime_error("Battery (" + std::to_string(b) + ") or string (" + std::to_string(s) +
                                 ") index out of range.");
      page.records = str->GetSimpleCells(parser.Start(), parser.Limit());
      page.total = str->CellCount();
    }
    aResponse.SetContentText(TQmJSONSerializer::Serialize(page, false));
  } catch (const std::exception& e) {
    // The clients read this form; the message is escaped so that it stays one JSON string.
    aResponse.SetContentText("{success:false, message:\"" + JsonEscaped(e.what()) + "\"}");
    LogDebug(std::string("Exception in OnHttpRequestApiCells:") + e.what());
  }
}

void TQmRestApi::OnHttpRequestApiAlarms(HttpRequest& aRequest, HttpResponse& aResponse, const Args& aArgs) {
  aResponse.SetContentType(kJsonType);
  aResponse.SetContentText("{}");
  auto store = fControl.DataStore();
  if (!store) throw std::runtime_error("The event store is not open");
  TFilterParser parser;
  if (aRequest.Command() == "POST") {
    parser.SetBody(aRequest.PostData());
    TUpdateArgs update = parser.GetUpdateQuery("AlarmRecord");
    if (update.SQL.Count() > 0) store->ExecuteQuery(update);
    TResponseObject answer;
    answer.success = true;
    aResponse.SetContentText(TQmJSONSerializer::Serialize(answer, false));
    return;
  }
  plat::TStringList params;
  for (const auto& p : aRequest.Params()) params.Add(p);
  parser.SetParams(params);
  TQueryArgs query = parser.GetQueryArgs();
  std::unique_ptr<TPagingResult> result = store->GetAlarms(query);
  std::string first = aArgs.empty() ? std::string() : aArgs[0];
  for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (first == ".csv") {
    std::string bytes = "\xEF\xBB\xBF" + AlarmsToCsv(*result, fControl.Config().AppServer().Prefix());
    aResponse.SetContentType("text/csv");
    aResponse.SetCharSet("utf-8");
    aResponse.SetContentLength(static_cast<int64_t>(bytes.size()));
    aResponse.SetContentDisposition("attachment;filename=data.csv");
    aResponse.SetContentStream(std::make_shared<std::istringstream>(std::move(bytes)));
    aResponse.SetContentText("");
    return;
  }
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
    LogAtLevel(TQMLogConfig::llNotice, "Remote control request (" + command->GetName() + ") from " + email +
                                           " REJECTED (remote control not enabled)");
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
        LogAtLevel(TQMLogConfig::llNotice,
                   std::string("Rejected remote scanning request to: ") + (start ? "start" : "stop") + " scanning.");
      break;
    }
    case cmdSetAlarmLevels:
    case cmdCancelZScan: accept = true; break;
    case cmdManualScan: {
      accept = text && ((*text == "v" && fControl.CanRequestVScan()) || (*text == "z" && fControl.CanRequestZScan()));
      if (!accept) {
        std::string argText = text ? *text : (b ? (*b ? "True" : "False") : "");
        LogAtLevel(TQMLogConfig::llNotice, "Rejected remote manual scan of type: " + argText);
      }
      break;
    }
    case cmdUnknown: break;
  }
  if (accept) {
    QueueRemoteCommand(std::move(command));
    answer.success = true;
  } else {
    answer.msg = "This command cannot be executed at this time";
  }
  aResponse.SetContentText(TQmJSONSerializer::Serialize(answer, false));
}

void TQmRestApi::QueueRemoteCommand(std::unique_ptr<TRemoteCommand> aCommand) {
  fControl.RemoteCommands().Push(std::move(aCommand));
  fControl.PostToParent(WM_REMOTE_COMMAND, 0, 0);
}

void TQmRestApi::OnJsonApiRemote(HttpRequest& aRequest, const qmjson::IJsonObject* aBody, TSimpleResponse& aResponse) {
  TCentralServerConfig& cs = fControl.Config().AppServer();
  std::lock_guard<std::mutex> lock(gSettingsLock);
  if (aBody && *aBody) {
    try {
      const qmjson::IJsonObject& body = *aBody;
      bool changed = false;
      int port = 0;
      ToInt(MemberText(body, u"port"), port);
      if (port != 0) {
        changed = changed || port != cs.Port();
        cs.SetPort(port);
        LogAtLevel(TQMLogConfig::llNotice, "Remote port was set to: " + std::to_string(port));
      }
      std::string host = MemberText(body, u"host");
      if (!host.empty()) {
        if (host == "self") host = aRequest.RemoteIP();
        changed = changed || host != cs.Host();
        cs.SetHost(host);
        LogAtLevel(TQMLogConfig::llNotice, "Remote host set to: " + host + ":" + std::to_string(cs.Port()));
      }
      if (!MemberText(body, u"enabled").empty()) {
        const bool enabled = body->AsObject()->GetO(u"enabled")->AsBoolean();
        LogAtLevel(TQMLogConfig::llNotice, std::string("Remote request set enabled to: ") + (enabled ? "true" : "false"));
        if (enabled != fConnection->Enabled()) LogAtLevel(TQMLogConfig::llNotice, "Changing connection state");
        cs.SetEnabled(enabled);
        fConnection->SetEnabled(enabled);
      } else if (changed && cs.Enabled()) {
        LogAtLevel(TQMLogConfig::llNotice, "Remote settings have changed so reconnecting to remote server");
        fConnection->Reconnect();
      }
      fControl.Config().Write();
    } catch (const std::exception& e) {
      LogAtLevel(TQMLogConfig::llNotice, std::string("Exception parsing JSON remote API call: ") + e.what());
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
  auto store = fControl.DataStore();
  if (!store) throw std::runtime_error("The event store is not open");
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
  try {
    int b = -1, s = -1, c = -1;
    auto word = [&](size_t i, const char* w) {
      if (aArgs[i] != w) throw EUnexpectedUrlPart("Invalid argument: " + aArgs[i]);
    };
    if (aArgs.size() > 1) { word(0, "battery"); b = UrlIndex(aArgs[1]); }
    if (aArgs.size() > 3) { word(2, "string"); s = UrlIndex(aArgs[3]); }
    if (aArgs.size() > 5) { word(4, "cell"); c = UrlIndex(aArgs[5]); }
    const TQMElement element = b < 0 ? elSystem : s < 0 ? elBattery : c < 0 ? elString : elCell;
    if (aRequest.Command() == "POST") {
      if (!fControl.Config().AppServer().RemoteControl()) {
        aResponse.SetResponseNo(403);
        answer.msg = kNotAllowed;
        // The e-mail for the log line, when the body gives one; the refusal does not depend on it.
        TRemoteCommand probe;
        try {
          TFilterParser parser;
          parser.SetBody(aRequest.PostData());
          parser.PopulateRemoteCommand(probe);
        } catch (const std::exception&) {
        }
        LogAtLevel(TQMLogConfig::llNotice, "Remote control request (setAlarmLevels) from " +
                                               LogSafeEmail(probe.CommandEmail) + " REJECTED (remote control not enabled)");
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
        QueueRemoteCommand(std::move(command));
        answer.success = true;
      }
    } else {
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
      if (same) {
        TAlarmSettings levels;
        for (const auto& k : kLevelKinds) {
          TAlarmLevel& l = levels.*(k.level);
          l.highLimitApplies = k.high != atNone;
          l.lowLimitApplies = k.low != atNone;
          if (l.highLimitApplies) l.highLimitValid = same(k.high, l.highLimit);
          if (l.lowLimitApplies) l.lowLimitValid = same(k.low, l.lowLimit);
        }
        answer.data = AlarmSettingsToJson(levels);
        answer.success = true;
      }
    }
  } catch (const EUnexpectedUrlPart& e) {
    answer.success = false;
    answer.msg = std::string("Bad URL: ") + e.what();
  } catch (const std::exception& e) {
    answer.success = false;
    answer.msg = std::string("Exception: ") + e.what();
  }
  aResponse.SetContentType(kJsonType);
  aResponse.SetContentText(TQmJSONSerializer::Serialize(answer, false));
}
