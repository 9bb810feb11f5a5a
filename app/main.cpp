// The quellmark program. Until the windows exist it runs headless: a message queue on the main
// thread stands in for the main window (it runs the calls that worker threads queue to the main
// thread, such as the automatic restart of scanning, and drops the rest), the controller builds
// the model from "batconfig.cfg" in the program folder and scans until SIGINT or SIGTERM.
//
// Before anything is read or written the program makes sure its folder is usable and takes the
// folder's lock: a second program on the same folder ends with one line and exit code 1, having
// touched nothing. The stop request (SIGINT, SIGTERM) also stops the link at once, so that a stop
// in the middle of the start-up or of a pass ends the program within moments.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "control/QMControl_type.h"
#include "core/api/uQmJSONSerializer.h"
#include "core/api/uSimpleObjects.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/base/dmLanguage.h"
#include "core/files/QMDataGrid.h"
#include "core/model/Battery_type.h"
#include "core/model/uQMSystem.h"
#include "lib/crashreport/qixExceptCapture.h"
#include "lib/crashreport/qixLinkDisAsm.h"
#include "lib/crashreport/qixMapFile.h"
#include "link/QMComms.h"
#include "link/UBms.h"
#include "net/QMControlModbus.h"
#include "net/WebResources.h"
#include "net/qmHTTPPageProducer.h"
#include "net/qmWebFront.h"
#include "net/uAppServerConnection.h"
#include "net/uRestApi.h"
#include "platform/Clock.h"
#include "platform/FileVersion.h"
#include "platform/Files.h"
#include "platform/FolderLock.h"
#include "platform/Format.h"
#include "platform/MainThreadCall.h"
#include "platform/Messages.h"
#include "platform/net/DescriptorLimit.h"

namespace {

volatile std::sig_atomic_t gStop = 0;
// The local data-manager server's port ("--dm-port" changes it for tests).
uint16_t gDataManagerPort = 12345;
// The Modbus slave's and the discovery responder's ports ("--modbus-port", "--udp-port" for tests).
uint16_t gModbusPort = kModbusDefaultPort;
uint16_t gLocatorPort = kLocatorDefaultPort;

// Async-signal-safe: a flag, and the link's stop (an atomic and an eventfd write).
extern "C" void OnStopSignal(int) {
  gStop = 1;
  RequestLinkStop();
}

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// The crash reporter is in place before anything else of the program runs (the program's own
// initialisers have later priorities). Its shut-down is registered from main, so it runs at exit
// before the static objects it uses are destroyed.
bool gReporterStarted = false;
__attribute__((constructor(101))) void StartCrashReporter() { gReporterStarted = qix::InitReporter(); }

// How long the scan thread may take to end its pass after the stop request (a pass stops within
// one cell's read; a read with its retries stays well below this).
constexpr int kStopWaitMs = 60000;
// How long the central-server connection may take to close at the end.
constexpr int kDisconnectWaitMs = 3000;

int Fail(const std::string& aText) {
  std::fprintf(stderr, "quellmark: %s\n", aText.c_str());
  LogError(aText);
  return 1;
}

// A line for the operator at the console and in the log.
void Announce(const std::string& aText) {
  std::printf("%s\n", aText.c_str());
  std::fflush(stdout);
  Log(aText);
}

// Why the program folder cannot serve, or empty. Only looks: nothing is created or changed.
std::string FolderProblem(const std::filesystem::path& aFolder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(aFolder, ec)) return plat::Format("the program folder \"%s\" does not exist", aFolder.string());
  if (!fs::is_directory(aFolder, ec)) return plat::Format("the program folder \"%s\" is not a folder", aFolder.string());
  if (::access(aFolder.c_str(), R_OK | W_OK | X_OK) != 0)
    return plat::Format("the program folder \"%s\" cannot be written: %s", aFolder.string(), std::string(std::strerror(errno)));
  return {};
}

// Why a file or folder the program keeps in its folder is unusable, or empty.
std::string FilesProblem(const std::filesystem::path& aFolder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const char* name : {"quellmark.ini", "batconfig.cfg", "quellmark.db3", "registry.ini"}) {
    const fs::path file = aFolder / name;
    if (!fs::exists(file, ec)) continue;
    if (!fs::is_regular_file(file, ec)) return plat::Format("\"%s\" is not a file", file.string());
    if (::access(file.c_str(), R_OK | W_OK) != 0)
      return plat::Format("\"%s\" cannot be written: %s", file.string(), std::string(std::strerror(errno)));
  }
  for (const char* name : {"logfiles", "daily"}) {
    const fs::path folder = aFolder / name;
    if (fs::exists(folder, ec) && !fs::is_directory(folder, ec))
      return plat::Format("\"%s\" is not a folder", folder.string());
  }
  return {};
}

// Loads the configuration and builds the model; a message and false when that is not possible.
bool LoadInstallation(TQMControl& aControl, std::string& aError) {
  const std::string config = aControl.full_config_filename();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(config, ec)) {
    aError = plat::Format("the configuration file \"%s\" is missing", config);
    return false;
  }
  try {
    aControl.Grid().LoadFromFile(config, false);
    if (aControl.Grid().RowCount() < 2) {
      aError = plat::Format("the configuration file \"%s\" holds no hardware", config);
      return false;
    }
    if (!aControl.BuildBatteriesFromGrid(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
      aError = plat::Format("the installation could not be built from \"%s\"", config);
      return false;
    }
    aControl.System().LoadXmlConfig(std::filesystem::path(aControl.working_directory()) / "batconfig.xcfg");
    auto lock = aControl.Grid().Lock();
    aControl.System().LoadAlarmsFromGrid(aControl.Grid());
  } catch (const std::exception& e) {
    aError = plat::Format("the configuration file \"%s\" cannot be read: %s", config, std::string(e.what()));
    return false;
  }
  return true;
}

// The request front of both HTTP servers over the controller's model and settings.
std::unique_ptr<TQmWebFront> MakeWebFront(TQMControl& aControl, std::shared_ptr<TqmTagValues>& aValues) {
  TQMControl* control = &aControl;
  TqmTagValueSetup values;
  values.System = &aControl.System();
  values.WorkingFolder = aControl.working_directory();
  values.OperationText = [control] {
    return TdmLang::Instance() ? TdmLang::Instance()->GetOperationText(control) : std::string();
  };
  values.HistoryFile = [control](int year) { return std::filesystem::path(control->MakeHistoryFilename(year)); };
  values.Controller = [control] {
    TqmControllerState state;
    state.Scanning = control->Scanning();
    state.ScanStartTime = control->StartTime();
    state.ScanStopTime = control->ScanStopTime();
    state.LastDischargeSaveTime = control->LastDischargeSaveTime();
    state.LastDischargeDuration = control->LastDischargeDuration();
    state.LastDischargeFileName = control->LastDischargeFileName();
    state.LastVScan = control->Last_V_scan();
    state.NextVScanTime = control->NextVScanTime();
    const TBms& bms = control->Bms();
    state.BmsAlarmed = bms.isAlarmed();
    state.BmsIAlarmed = bms.isIAlarmed();
    state.BmsTAlarmed = bms.isTAlarmed();
    state.BmsVAlarmed = bms.isVAlarmed();
    state.BmsZAlarmed = bms.isZAlarmed();
    return state;
  };
  values.DisplayCurrent = [control](double current) { return control->DisplayCurrent(current); };
  values.OnGetConfigGrid = [control]() -> const TQMDataGrid* { return &control->GetConfigGrid(); };
  aValues = std::make_shared<TqmTagValues>(values);

  TQmWebFrontSetup setup;
  setup.ProgramFolder = aControl.working_directory();
  setup.LogFolder = LogManager() ? LogManager()->Directory() : setup.ProgramFolder / "logfiles";
  setup.AuthRequired = [control] { return control->IsHTTPAuthorizationRequired(); };
  setup.Scanning = [control] { return control->Scanning(); };
  setup.BatteryCount = [control] { return control->System().Batteries().Count(); };
  setup.StringCount = [control](int b) {
    const TBattery* battery = control->System().Batteries().Items(b);
    return battery ? battery->StringCount() : 0;
  };
  setup.BatteryJson = [control](int b) {
    const TBattery* battery = control->System().Batteries().Items(b);
    return battery ? TQmJSONSerializer::Serialize(*battery->GetSimpleData(true), false) : std::string();
  };
  setup.LogFileName = [](int dayOffset) {
    return LogManager() ? LogManager()->GetLogFileName(plat::Now() + dayOffset) : std::filesystem::path();
  };
  std::weak_ptr<TqmTagValues> weak = aValues;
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
    control->write_ini_file();
  };
  setup.Modbus.IsHTTPEnabled = [control] { return control->IsHTTPEnabled(); };
  setup.Modbus.BaseUnitId = [control] { return control->ModbusBaseUnitId(); };
  setup.Modbus.Access = [control] { return ModbusAccessOf(*control); };
  setup.Modbus.Port = gModbusPort;
  setup.Modbus.LocatorPort = gLocatorPort;
  auto front = std::make_unique<TQmWebFront>(setup);
  // JSON routes name their remote user in the lines their thread writes.
  front->Router().OnSetUser = [](const std::string& email) {
    if (!LogManager()) return;
    if (email.empty()) LogManager()->ClearRemoteUser();
    else LogManager()->SetRemoteUser(email);
  };
  return front;
}

// Both servers once the model is built: the data-manager server always, the web server when the
// settings enable it. A port that cannot be bound is logged and the program goes on.
void StartWebServers(TQMControl& aControl, TQmWebFront& aFront) {
  try {
    aFront.StartDataManagerServer(gDataManagerPort);
  } catch (const std::exception&) {
    LogFmt("HTTP server for DataManager could not bind to port: %d", static_cast<int>(gDataManagerPort));
  }
  if (!aControl.IsHTTPEnabled()) return;
  try {
    aFront.SetHttpServerEnabled(true, false);
  } catch (const std::exception& e) {
    LogFmt("HTTP server could not be started on port %d: %s", aControl.HTTPPort(), std::string(e.what()));
  }
}

// What the program serves, and what it could not, once every server has tried to start.
void AnnounceServices(const TQMControl& aControl, const TQmWebFront& aFront) {
  Announce(plat::Format("Program folder: %s", aControl.working_directory()));
  if (const int port = aFront.DataManagerPort())
    Announce(plat::Format("Data-manager server: http://127.0.0.1:%d/ (REST API under /api/v1/, alarm page /alarms/)", port));
  else
    Announce(plat::Format("Data-manager server: port %d cannot be bound", static_cast<int>(gDataManagerPort)));
  if (!aControl.IsHTTPEnabled())
    Announce("Web server: off ([HTTP] Enabled in quellmark.ini)");
  else if (const int port = aFront.WebPort())
    Announce(plat::Format("Web server: port %d on every interface (http://<this computer>:%d/, alarm page /alarms/)",
                          port, port));
  else
    Announce(plat::Format("Web server: port %d cannot be bound", aControl.HTTPPort()));
  const int unit = std::max(aControl.ModbusBaseUnitId(), 1);
  if (!aControl.IsModbusEnabled())
    Announce("Modbus TCP: off ([Modbus] Enabled in quellmark.ini)");
  else if (aFront.ModbusServer().Active())
    Announce(plat::Format("Modbus TCP: port %d on every interface, system unit %d, strings from unit %d",
                          static_cast<int>(aFront.ModbusServer().Port()), unit, unit + 1));
  else
    Announce(plat::Format("Modbus TCP: port %d cannot be bound", static_cast<int>(gModbusPort)));
  if (aFront.Locator().Active())
    Announce(plat::Format("Discovery: UDP port %d answers \"?QM?\" with \"!QM!\", sent to the asker at that port",
                          static_cast<int>(aFront.Locator().Port())));
  else if (aControl.IsModbusEnabled() || aControl.IsHTTPEnabled())
    Announce(plat::Format("Discovery: UDP port %d cannot be bound", static_cast<int>(gLocatorPort)));
  else
    Announce("Discovery: off (runs while the web server or Modbus is enabled)");
}

int RunHeadless() {
  qix::LinkDisAsm();
  qix::LinkMapFile();
  TdmLang::CreateInstance();

  auto queue = std::make_shared<plat::MessageQueue>([](const plat::Message& m) { plat::DispatchMainThreadCall(m); });
  plat::SetMainWindow(queue);

  // The central-server connection is the controller's event queue; the program keeps a share of
  // it for the REST API and the relayed requests.
  std::shared_ptr<TAppServerConnection> appServer;
  std::unique_ptr<TQMControl> control;
  try {
    control = std::make_unique<TQMControl>(queue, nullptr, [&appServer](TQMControl& aControl) {
      appServer = std::make_shared<TAppServerConnection>(aControl.Config());
      TQMControl* owner = &aControl;
      appServer->SetOnGetSimpleSystemJSON([owner] { return owner->GetSimpleSystemJSON(); });
      return appServer;
    });
  } catch (const std::exception& e) {
    // A folder or file that passed the checks and still fails (a damaged event store, a full disk).
    const int code = Fail(plat::Format("cannot start in \"%s\": %s", plat::ProgramFolder().string(), std::string(e.what())));
    queue->Shutdown();
    appServer.reset();
    plat::SetMainWindow(nullptr);
    TdmLang::DestroyInstance();
    return code;
  }
  appServer->SetParentHandle(queue);
  // Message keys in the controller's texts become the active language's texts.
  control->OnTranslate = [](const std::string& aKey) {
    const TdmLang* lang = TdmLang::Instance();
    std::string text = lang ? lang->Translate(aKey) : std::string();
    return text.empty() ? aKey : text;
  };
  // The scan thread starts with the controller and idles until scanning starts.
  control->CreateScanThread();
  control->Initialize();

  int exitCode = 0;
  std::string error;
  if (!LoadInstallation(*control, error)) {
    exitCode = Fail(error);
  } else {
    std::shared_ptr<TqmTagValues> tagValues;
    auto front = MakeWebFront(*control, tagValues);
    // The REST API's routes, registered once before any server starts; the API outlives the servers.
    TQmRestApi restApi(*control, appServer);
    restApi.RegisterHttpRoutes(front->Router());
    const TQmWebFront* relay = front.get();
    appServer->SetOnWSRequest([relay](const TWSRequest& aRequest) { relay->OnWSRequest(aRequest); });
    // The model is built: the connection follows its setting from now on.
    appServer->SetEnabled(control->Config().AppServer().Enabled());
    StartWebServers(*control, *front);
    if (control->IsModbusEnabled()) front->SetModbusServerEnabled(true, false);
    front->UpdateLocatorState();
    AnnounceServices(*control, *front);
    if (control->auto_start() && !gStop) control->StartScanning(false);
    while (!gStop) {
      // An exception that leaves a message handler is the application's: reported, and the loop goes on.
      try {
        queue->WaitAndProcess(200);
      } catch (...) {
        qix::HookedAppHandleException(nullptr);
      }
    }
    // Scanning is told to stop first, so that its pass ends while the servers close.
    control->StopScanning();
    // The connection is switched off next; its disconnection is reported on this thread.
    appServer->SetEnabled(false);
    const uint64_t dropDeadline = plat::GetTickCount64() + kDisconnectWaitMs;
    while (appServer->GetConnectState() != csDisconnected && plat::GetTickCount64() < dropDeadline)
      queue->WaitAndProcess(50);
    appServer->SetOnWSRequest(nullptr);
    front->StopModbusServer();
    front->Stop();

    const uint64_t deadline = plat::GetTickCount64() + kStopWaitMs;
    while (!control->Stopped() && plat::GetTickCount64() < deadline) queue->WaitAndProcess(50);
    if (!control->Stopped()) LogError("Scanning did not stop in time");
    control->write_ini_file();
    Log("Application terminated");
  }

  // The queue goes first, so that a scan thread waiting for the window is released before it is
  // joined.
  queue->Shutdown();
  appServer->SetOnGetSimpleSystemJSON(nullptr);
  appServer.reset();
  control.reset();
  plat::SetMainWindow(nullptr);
  TdmLang::DestroyInstance();
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  if (gReporterStarted) std::atexit([] { qix::ShutdownReporter(); });
  plat::net::RaiseDescriptorLimit();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dm-port") == 0 && i + 1 < argc) {
      const int port = std::atoi(argv[++i]);
      if (port < 0 || port > 65535) {
        std::fprintf(stderr, "quellmark: bad port for --dm-port: %s\n", argv[i]);
        return 2;
      }
      gDataManagerPort = static_cast<uint16_t>(port);
      continue;
    }
    if ((std::strcmp(argv[i], "--modbus-port") == 0 || std::strcmp(argv[i], "--udp-port") == 0) && i + 1 < argc) {
      const bool isModbus = std::strcmp(argv[i], "--modbus-port") == 0;
      const int port = std::atoi(argv[++i]);
      if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "quellmark: bad port for %s: %s\n", isModbus ? "--modbus-port" : "--udp-port", argv[i]);
        return 2;
      }
      (isModbus ? gModbusPort : gLocatorPort) = static_cast<uint16_t>(port);
      continue;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      plat::FileVersionInfo v;
      plat::ReadFileVersionInfo(plat::ProgramFile(), v);
      std::printf("%s\n", plat::Format("Quellmark %d.%d.%d.%d", v.major, v.minor, v.release, v.build).c_str());
      return 0;
    }
    std::fprintf(stderr, "usage: quellmark [--version] [--dm-port PORT] [--modbus-port PORT] [--udp-port PORT]\n");
    return 2;
  }
  InstallStopHandlers();

  // One program per folder, headless or not; the folder and its files are checked first, so that
  // a program that cannot run says why in one line and changes nothing.
  const std::filesystem::path folder = plat::ProgramFolder();
  if (std::string problem = FolderProblem(folder); !problem.empty()) return Fail(problem);
  if (std::string problem = FilesProblem(folder); !problem.empty()) return Fail(problem);
  plat::FolderLock folderLock;
  switch (folderLock.Acquire(folder / "quellmark.lock")) {
    case plat::FolderLock::TResult::Held: break;
    case plat::FolderLock::TResult::Busy:
      return Fail(folderLock.HolderPid() > 0
                      ? plat::Format("the program folder \"%s\" is in use by another quellmark (process %d)",
                                     folder.string(), folderLock.HolderPid())
                      : plat::Format("the program folder \"%s\" is in use by another quellmark", folder.string()));
    case plat::FolderLock::TResult::Failed:
      return Fail(plat::Format("the program folder \"%s\" cannot be locked: %s", folder.string(), folderLock.Error()));
  }
  return RunHeadless();
}
