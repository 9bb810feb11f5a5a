/*
 * Wires one controller to the network side of the program and runs that side's start and stop.
 * CreateControl makes the controller and the central-server connection; CreateWebObjects then
 * builds the tag values, the web front and the REST routes, which reach the model through
 * callbacks holding plain pointers to the controller. The start methods follow and return at once
 * when the objects they need have not been built, and AnnounceServices reports the state they
 * left. StopServers and the destructor undo the wiring in an order that leaves no callback
 * pointing at a destroyed object.
 */
#include "ui/frmCalculateAlarms.h"
#include "ui/QMMainServices.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "control/QMControl_type.h"
#include "core/api/uQmJSONSerializer.h"
#include "core/api/uSimpleObjects.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/base/dmLanguage.h"
#include "core/model/Battery_type.h"
#include "core/model/uQMSystem.h"
#include "net/QMControlModbus.h"
#include "net/QMControlPages.h"
#include "net/WebResources.h"
#include "net/qmHTTPPageProducer.h"
#include "net/qmWebFront.h"
#include "net/uAppServerConnection.h"
#include "net/uRestApi.h"
#include "platform/Clock.h"
#include "platform/Format.h"

namespace {

// A line for the operator at the console and in the log.
void Announce(const std::string& aText) {
  std::printf("%s\n", aText.c_str());
  // Standard output sent to a pipe or file is buffered in blocks; without the flush the line could
  // appear much later.
  std::fflush(stdout);
  Log(aText);
}

// The controller as the language module sees a scan.
class TScanOperation final : public plat::TObject, public IScanOperationInfo {
 public:
  explicit TScanOperation(const TQMControl& aControl) : fControl(aControl) {}
  TProcessState ScanState() const override { return fControl.ScanState(); }
  int ScanType() const override { return static_cast<int>(fControl.ScanType()); }
  // An interval of 0 means that one voltage scan follows the other without a pause.
  bool VoltageScansContinuous() const override { return fControl.VScanInterval() == 0; }
  bool AtexPresent() const override { return fControl.AtexDcmFound(); }

 private:
  // Not owned. The object lives on the stack of ScanOperationText, for a single call, so the
  // reference cannot outlast the controller.
  const TQMControl& fControl;
};

}  // namespace

std::string ScanOperationText(const TQMControl& aControl) {
  // Without a language module the text is empty, which the caller has to accept.
  const TdmLang* lang = TdmLang::Instance();
  if (!lang) return {};
  const TScanOperation scan(aControl);
  return lang->GetOperationText(&scan);
}

TQmMainServices::TQmMainServices(TQmServerPorts aPorts) : fPorts(aPorts) {}

// The servers stop first, so that no request is running in the objects released next. The
// connection is shared and may live on in the controller, so its callbacks, which hold plain
// pointers, are cleared rather than left to go with it.
TQmMainServices::~TQmMainServices() {
  StopServers();
  fRestApi.reset();
  fFront.reset();
  if (fAppServer) {
    fAppServer->SetOnGetSimpleSystemJSON(nullptr);
    fAppServer->SetOnWSRequest(nullptr);
  }
}

std::unique_ptr<TQMControl> TQmMainServices::CreateControl(std::shared_ptr<plat::IMessageSink> aSink) {
  // The factory keeps one share of the connection in fAppServer and returns another to the
  // controller.
  auto control = std::make_unique<TQMControl>(aSink, nullptr, [this](TQMControl& aControl) {
    fAppServer = std::make_shared<TAppServerConnection>(aControl.Config());
    TQMControl* owner = &aControl;
    fAppServer->SetOnGetSimpleSystemJSON([owner] { return owner->GetSimpleSystemJSON(); });
    return fAppServer;
  });
  // A borrowed pointer: the caller gets the ownership with the return value and must keep the
  // controller alive for as long as this object uses it.
  fControl = control.get();
  if (fAppServer) fAppServer->SetParentHandle(aSink);
  // The ohmic limits' autoset runs at the daily rollover, with or without windows.
  InstallCalculateAlarmsTimer();
  // Message keys in the controller's texts become the active language's texts.
  control->OnTranslate = [](const std::string& aKey) {
    const TdmLang* lang = TdmLang::Instance();
    std::string text = lang ? lang->Translate(aKey) : std::string();
    // A key without a text is returned as it came, so the message shows the key rather than
    // nothing.
    return text.empty() ? aKey : text;
  };
  return control;
}

void TQmMainServices::CreateWebObjects(TQMControl& aControl) {
  // The callbacks below copy this pointer and run long after this method has returned. Those that
  // call the controller read its current state at each request, while the plain values, such as
  // folders and limits, are read once here.
  TQMControl* control = &aControl;
  TqmTagValueSetup values;
  values.System = &aControl.System();
  values.WorkingFolder = aControl.working_directory();
  values.OperationText = [control] { return ScanOperationText(*control); };
  values.HistoryFile = [control](int year) { return std::filesystem::path(control->MakeHistoryFilename(year)); };
  values.Controller = [control] { return ControllerStateOf(*control); };
  values.DisplayCurrent = [control](double current) { return control->DisplayCurrent(current); };
  values.OnGetConfigGrid = [control]() -> const TQMDataGrid* { return &control->GetConfigGrid(); };
  if (StatusTextSource) values.StatusText = StatusTextSource;
  fTagValues = std::make_shared<TqmTagValues>(values);

  TQmWebFrontSetup setup;
  setup.ProgramFolder = aControl.working_directory();
  // Falls back to a folder under ProgramFolder, which therefore has to be set first.
  setup.LogFolder = LogManager() ? LogManager()->Directory() : setup.ProgramFolder / "logfiles";
  setup.AuthRequired = [control] { return control->IsHTTPAuthorizationRequired(); };
  setup.Scanning = [control] { return control->Scanning(); };
  setup.BatteryCount = [control] { return control->System().Batteries().Count(); };
  setup.StringCount = [control](int b) {
    const TBattery* battery = control->System().Batteries().Items(b);
    // An index without a battery counts as zero strings, and BatteryJson below answers it with an
    // empty text.
    return battery ? battery->StringCount() : 0;
  };
  setup.BatteryJson = [control](int b) {
    const TBattery* battery = control->System().Batteries().Items(b);
    return battery ? TQmJSONSerializer::Serialize(*battery->GetSimpleData(true), false) : std::string();
  };
  setup.LogFileName = [](int dayOffset) {
    // Date-times count in days, so an offset of -1 names yesterday's log and 0 today's.
    return LogManager() ? LogManager()->GetLogFileName(plat::Now() + dayOffset) : std::filesystem::path();
  };
  // A weak pointer, so the front does not keep the tag values alive; a tag asked for after their
  // release becomes an empty text.
  std::weak_ptr<TqmTagValues> weak = fTagValues;
  setup.OnTag = [weak](const std::string& tag, plat::TTagParams& params) {
    const auto v = weak.lock();
    return v ? (*v)(tag, params) : std::string();
  };
  setup.FindResource = FindWebResource;
  setup.EventQueue = &aControl.EventQueue();
  setup.MaxDischargeFileCount = aControl.HTTPMaxDischargeFileCount();
  setup.MaxLogFileCount = aControl.HTTPMaxLogFileCount();
  setup.SystemRefreshPeriod = aControl.HTTPSystemRefreshPeriod();
  setup.InfoRefreshPeriod = aControl.HTTPInfoRefreshPeriod();
  setup.IsHTTPEnabled = [control] { return control->IsHTTPEnabled(); };
  setup.SetHTTPEnabled = [control](bool enabled) { control->SetIsHTTPEnabled(enabled); };
  setup.HTTPPort = [control] { return control->HTTPPort(); };
  setup.Modbus.IsModbusEnabled = [control] { return control->IsModbusEnabled(); };
  setup.Modbus.SetModbusEnabled = [control](bool aEnabled) {
    control->SetIsModbusEnabled(aEnabled);
    // Written to the ini file at once, so that the switch still holds at the next start.
    control->write_ini_file();
  };
  setup.Modbus.IsHTTPEnabled = [control] { return control->IsHTTPEnabled(); };
  setup.Modbus.BaseUnitId = [control] { return control->ModbusBaseUnitId(); };
  setup.Modbus.Access = [control] { return ModbusAccessOf(*control); };
  // Modbus and discovery use the ports given to the constructor; the web server's port comes from
  // the controller through HTTPPort above.
  setup.Modbus.Port = fPorts.Modbus;
  setup.Modbus.LocatorPort = fPorts.Locator;
  fFront = std::make_unique<TQmWebFront>(setup);
  // JSON routes name their remote user in the lines their thread writes.
  fFront->Router().OnSetUser = [](const std::string& email) {
    if (!LogManager()) return;
    // An empty address ends the marking, so that later lines are not logged under the previous
    // user's name.
    if (email.empty()) LogManager()->ClearRemoteUser();
    else LogManager()->SetRemoteUser(email);
  };
  fRestApi = std::make_unique<TQmRestApi>(aControl, fAppServer);
  fRestApi->RegisterHttpRoutes(fFront->Router());
  // The last route: the file API of the front's file lists (before, no route took "api/v1/files",
  // and the front's fallbacks answered it with the log listing or the status page).
  const TQmWebFront* front = fFront.get();
  fFront->Router().RegisterRoute("api/v1/files", [front](plat::net::HttpContext* aContext, plat::net::HttpRequest& aRequest,
                                                         plat::net::HttpResponse& aResponse,
                                                         const std::vector<std::string>& aArguments) {
    front->OnHttpRequestApiFiles(aContext, aRequest, aResponse, aArguments);
  });
  // The connection can outlive the front, so StopServers has to remove this relay before the front
  // is destroyed.
  const TQmWebFront* relay = fFront.get();
  if (fAppServer) fAppServer->SetOnWSRequest([relay](const TWSRequest& aRequest) { relay->OnWSRequest(aRequest); });
}

void TQmMainServices::StartDataManagerServer() {
  // A port other than 0 means that the server is already listening.
  if (!fFront || fFront->DataManagerPort() != 0) return;
  try {
    fFront->StartDataManagerServer(fPorts.DataManager);
  } catch (const std::exception&) {
    LogFmt("HTTP server for DataManager could not bind to port: %d", static_cast<int>(fPorts.DataManager));
  }
}

void TQmMainServices::StartQuietServers() {
  if (!fFront || !fControl) return;
  if (fControl->IsModbusEnabled()) fFront->SetModbusServerEnabled(true, false);
  // Unlike Modbus above, the web server may throw when it starts; the catch keeps that from
  // stopping the rest, including the discovery update.
  if (fControl->IsHTTPEnabled() && !fFront->WebServerActive()) {
    try {
      fFront->SetHttpServerEnabled(true, false);
    } catch (const std::exception& e) {
      LogFmt("HTTP server could not be started on port %d: %s", fControl->HTTPPort(), std::string(e.what()));
    }
  }
  // Comes last because discovery depends on what the two servers above were set to.
  fFront->UpdateLocatorState();
}

void TQmMainServices::EnableAppServer() {
  // Works in both directions: with the setting off, the connection is disabled.
  if (fAppServer && fControl) fAppServer->SetEnabled(fControl->Config().AppServer().Enabled());
}

// Compares the settings with what is really listening, so it belongs after the start methods;
// called earlier, it would report enabled services as ports that cannot be bound.
void TQmMainServices::AnnounceServices() const {
  if (!fFront || !fControl) return;
  const TQMControl& control = *fControl;
  const TQmWebFront& front = *fFront;
  Announce(plat::Format("Program folder: %s", control.working_directory()));
  // Port 0 stands for a server that is not listening, which leads to the failure line.
  if (const int port = front.DataManagerPort())
    Announce(plat::Format("Data-manager server: http://127.0.0.1:%d/ (REST API under /api/v1/, alarm page /alarms/)", port));
  else
    Announce(plat::Format("Data-manager server: port %d cannot be bound", static_cast<int>(fPorts.DataManager)));
  if (!control.IsHTTPEnabled())
    Announce("Web server: off ([HTTP] Enabled in quellmark.ini)");
  else if (const int port = front.WebPort())
    Announce(plat::Format("Web server: port %d on every interface (http://<this computer>:%d/, alarm page /alarms/)",
                          port, port));
  else
    Announce(plat::Format("Web server: port %d cannot be bound", control.HTTPPort()));
  // The system's unit is at least 1, and the strings follow it: a base of 0 gives system unit 1
  // and strings from 2, a base of 5 gives 5 and 6.
  const int unit = std::max(control.ModbusBaseUnitId(), 1);
  if (!control.IsModbusEnabled())
    Announce("Modbus TCP: off ([Modbus] Enabled in quellmark.ini)");
  else if (front.ModbusServer().Active())
    Announce(plat::Format("Modbus TCP: port %d on every interface, system unit %d, strings from unit %d",
                          static_cast<int>(front.ModbusServer().Port()), unit, unit + 1));
  else
    Announce(plat::Format("Modbus TCP: port %d cannot be bound", static_cast<int>(fPorts.Modbus)));
  // Neither active nor wanted by a server is reported as off; wanted but inactive is reported as a
  // failed bind.
  if (front.Locator().Active())
    Announce(plat::Format("Discovery: UDP port %d answers \"?QM?\" with \"!QM!\", sent to the asker at that port",
                          static_cast<int>(front.Locator().Port())));
  else if (control.IsModbusEnabled() || control.IsHTTPEnabled())
    Announce(plat::Format("Discovery: UDP port %d cannot be bound", static_cast<int>(fPorts.Locator)));
  else
    Announce("Discovery: off (runs while the web server or Modbus is enabled)");
}

// The relay goes first, as it calls into the front that is about to stop. It is set in
// CreateWebObjects alone, so starting the servers again does not bring it back. The destructor
// calls this too, so it has to bear a second run.
void TQmMainServices::StopServers() {
  if (fAppServer) fAppServer->SetOnWSRequest(nullptr);
  if (!fFront) return;
  fFront->StopModbusServer();
  fFront->Stop();
  // No request comes any more: the refusals counted since their last line are told.
  if (fRestApi) fRestApi->FlushRefusalLog();
}
