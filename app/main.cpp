// The quellmark program. It opens the main window (app/qt/WindowRun.cpp). With --headless (and in
// a build without windows) a message queue on the main thread stands in for the window (it runs
// the calls that worker threads queue to the main thread, such as the automatic restart of
// scanning, and drops the rest), the controller builds the model from "batconfig.cfg" in the
// program folder and scans until SIGINT or SIGTERM.
//
// Before anything is read or written the program makes sure its folder is usable and takes the
// folder's lock: a second program on the same folder ends with one line and exit code 1, having
// touched nothing. The stop request (SIGINT, SIGTERM) also stops the link at once, so that a stop
// in the middle of the start-up or of a pass ends the program within moments.

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "control/QMControl_type.h"
#include "core/api/uQmJSONSerializer.h"
#include "core/api/uSimpleObjects.h"
#include "core/base/DiskFull.h"
#include "core/base/Log.h"
#include "core/base/OperatorNotice.h"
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
#include "platform/CommandLine.h"
#include "platform/FileVersion.h"
#include "platform/Files.h"
#include "platform/FolderLock.h"
#include "platform/Format.h"
#include "platform/MainThreadCall.h"
#include "platform/Messages.h"
#include "platform/net/DescriptorLimit.h"
#include "ui/QMMainServices.h"
#ifdef QM_WITH_UI
#include "app/WindowProgram.h"
#endif

namespace {

volatile std::sig_atomic_t gStop = 0;
// Written by the stop handler: the main loop sleeps until a message comes, and a signal handler
// may write a descriptor but not wake a condition variable (TStopWatch passes it on).
int gStopFd = -1;
// The servers' ports ("--dm-port", "--modbus-port", "--udp-port" change them for tests).
TQmServerPorts gPorts;

void SignalStopFd() {
  if (gStopFd < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(gStopFd, &one, sizeof one);
}

// Async-signal-safe: a flag, the link's stop (an atomic and an eventfd write) and the main loop's.
extern "C" void OnStopSignal(int) {
  gStop = 1;
  RequestLinkStop();
  SignalStopFd();
}

// A thread that sleeps until the stop handler has written gStopFd (or the watch ends), then wakes
// the main loop with an empty message.
class TStopWatch {
 public:
  explicit TStopWatch(std::shared_ptr<plat::MessageQueue> aQueue)
      : fThread([queue = std::move(aQueue)] {
          pthread_setname_np(pthread_self(), "qmStopWatch");
          uint64_t value = 0;
          while (::read(gStopFd, &value, sizeof value) < 0 && errno == EINTR) {
          }
          queue->Post(0);
        }) {}
  ~TStopWatch() {
    SignalStopFd();
    fThread.join();
  }
  TStopWatch(const TStopWatch&) = delete;
  TStopWatch& operator=(const TStopWatch&) = delete;

 private:
  std::thread fThread;
};

// The controller's window in the headless program. The main thread runs the calls that worker
// threads queue to it (the automatic restart of scanning) and nothing else: no window shows the
// states and events that the controller and its scan thread post, several for every cell read, so
// they are dropped here, as the queue's handler would drop them, without waking the main thread.
class THeadlessWindow final : public plat::IMessageSink {
 public:
  explicit THeadlessWindow(std::shared_ptr<plat::MessageQueue> aQueue) : fQueue(std::move(aQueue)) {}
  bool Post(uint32_t aMsg, uint64_t aWParam, int64_t aLParam, std::unique_ptr<plat::MessagePayload> aPayload) override {
    if (aMsg != plat::WM_MAIN_THREAD_CALL) return !fQueue->IsShutDown();
    return fQueue->Post(aMsg, aWParam, aLParam, std::move(aPayload));
  }
  bool Send(uint32_t aMsg, uint64_t aWParam, int64_t aLParam, std::unique_ptr<plat::MessagePayload> aPayload) override {
    if (aMsg != plat::WM_MAIN_THREAD_CALL) return !fQueue->IsShutDown();
    return fQueue->Send(aMsg, aWParam, aLParam, std::move(aPayload));
  }
  bool IsReceiverThread() const override { return fQueue->IsReceiverThread(); }

 private:
  std::shared_ptr<plat::MessageQueue> fQueue;
};

void InstallStopHandlers() {
  gStopFd = ::eventfd(0, EFD_CLOEXEC);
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

// How long the central-server connection may take to close at the end.
constexpr int kDisconnectWaitMs = 3000;

int Fail(const std::string& aText) {
  std::fprintf(stderr, "quellmark: %s\n", aText.c_str());
  LogError(aText);
  return 1;
}

// A wrong command line: the line that says why, the usage line, exit code 2.
int Refuse(const std::string& aWhy) {
  std::fprintf(stderr,
               "quellmark: %s\n"
               "usage: quellmark [--headless] [--version] [-min] [/debug] [/FASTZSCAN] [--dm-port PORT] "
               "[--modbus-port PORT] [--udp-port PORT]\n",
               aWhy.c_str());
  return 2;
}

// A port option's value: a whole number written in decimal digits alone, from aLowest to 65535.
std::optional<uint16_t> ReadPort(std::string_view aText, unsigned aLowest) {
  unsigned value = 0;
  const char* const end = aText.data() + aText.size();
  const auto [stop, error] = std::from_chars(aText.data(), end, value);
  if (aText.empty() || error != std::errc() || stop != end || value < aLowest || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

#ifdef QM_WITH_UI
// Whether Qt can open the window: a platform that needs no display server (offscreen, vnc, ...) is
// named, or the X or Wayland display the default platforms connect to is. Without one Qt ends the
// program with a page about platform plugins.
bool DisplayAvailable() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const std::string first = platform ? std::string(platform).substr(0, std::string(platform).find(';')) : "";
  if (!first.empty() && first.rfind("xcb", 0) != 0 && first.rfind("wayland", 0) != 0) return true;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}
#endif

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

// Loads the configuration and builds the model; false, with the lines that say why, when that is
// not possible.
bool LoadInstallation(TQMControl& aControl, std::vector<std::string>& aErrors) {
  const std::string config = aControl.full_config_filename();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(config, ec)) {
    aErrors.push_back(plat::Format("the configuration file \"%s\" is missing", config));
    return false;
  }
  try {
    // The controller's grid takes only alarm limits within their ranges: a file with any other is
    // refused as it is loaded, before the model is built.
    aControl.Grid().LoadFromFile(config, false);
    if (aControl.Grid().RowCount() < 2) {
      aErrors.push_back(plat::Format("the configuration file \"%s\" holds no hardware", config));
      return false;
    }
    // What the per-string settings file holds that the reader does not take, as the window's start
    // says it: the program monitors with what it can read, unless the file cannot be used at all.
    const std::vector<TSettingRefusal> refused = aControl.RefusedSettings();
    aControl.KeepStringSettingsNotes(refused);
    if (!refused.empty()) {
      std::vector<std::string> lines = EnglishLines(SettingRefusalLines(refused));
      if (std::any_of(refused.begin(), refused.end(), [](const TSettingRefusal& r) { return r.StopsStart; })) {
        for (std::string& line : lines) aErrors.push_back(std::move(line));
        return false;
      }
      for (const std::string& line : lines) {
        std::fprintf(stderr, "quellmark: %s\n", line.c_str());
        LogError(line);
      }
    }
    if (!aControl.BuildBatteriesFromGrid(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
      aErrors.push_back(plat::Format("the installation could not be built from \"%s\"", config));
      return false;
    }
    // The program folder's per-string settings, whatever the letter case of its name.
    aControl.System().LoadXmlConfig({}, false);
    auto lock = aControl.Grid().Lock();
    aControl.System().LoadAlarmsFromGrid(aControl.Grid());
  } catch (const EGridLimit& e) {
    // What the window's start does when the operator declines to mend the grid: no model and no
    // scanning with it. Nobody is here to mend it, so each failing cell is said.
    aErrors.push_back(plat::Format(
        "the configuration file \"%s\" is not used: its alarm limits below lie outside their ranges (mend them in "
        "the window's configuration editor, or in the file, and start again)",
        config));
    for (const std::string& refusal : e.Refusals()) aErrors.push_back("  " + refusal);
    return false;
  } catch (const std::exception& e) {
    aErrors.push_back(plat::Format("the configuration file \"%s\" cannot be read: %s", config, std::string(e.what())));
    return false;
  }
  return true;
}

int RunHeadless(const TQmServerPorts& aPorts) {
  qix::LinkDisAsm();
  qix::LinkMapFile();
  TdmLang::CreateInstance();

  auto queue = std::make_shared<plat::MessageQueue>([](const plat::Message& m) { plat::DispatchMainThreadCall(m); });
  plat::SetMainWindow(queue);

  // The controller and the servers are wired as the main window wires them.
  auto services = std::make_unique<TQmMainServices>(aPorts);
  std::unique_ptr<TQMControl> control;
  try {
    control = services->CreateControl(std::make_shared<THeadlessWindow>(queue));
  } catch (const std::exception& e) {
    // A folder or file that passed the checks and still fails (a damaged event store, a full disk).
    const int code = Fail(plat::Format("cannot start in \"%s\": %s", plat::ProgramFolder().string(), std::string(e.what())));
    queue->Shutdown();
    services.reset();
    plat::SetMainWindow(nullptr);
    TdmLang::DestroyInstance();
    return code;
  }
  // The scan thread starts with the controller and idles until scanning starts.
  control->CreateScanThread();
  control->Initialize();

  int exitCode = 0;
  std::vector<std::string> errors;
  if (!LoadInstallation(*control, errors)) {
    for (const std::string& line : errors) exitCode = Fail(line);
  } else {
    SetQMSystemRef(&control->System());
    services->CreateWebObjects(*control);
    // The model is built: the connection follows its setting from now on.
    services->EnableAppServer();
    services->StartDataManagerServer();
    services->StartQuietServers();
    services->AnnounceServices();
    if (control->auto_start() && !gStop) control->StartScanning(false);
    // Without the stop descriptor the loop looks at the flag now and then.
    const std::optional<TStopWatch> stopWatch =
        gStopFd >= 0 ? std::optional<TStopWatch>(std::in_place, queue) : std::nullopt;
    while (!gStop) {
      // An exception that leaves a message handler is the application's: reported, and the loop goes on.
      try {
        queue->WaitAndProcess(gStopFd >= 0 ? -1 : 200);
      } catch (...) {
        qix::HookedAppHandleException(nullptr);
      }
    }
    // Scanning is told to stop first, so that its pass ends while the servers close.
    control->StopScanning();
    // The connection is switched off next; its disconnection is reported on this thread.
    TAppServerConnection* appServer = services->AppServer();
    appServer->SetEnabled(false);
    const uint64_t dropDeadline = plat::GetTickCount64() + kDisconnectWaitMs;
    while (appServer->GetConnectState() != csDisconnected && plat::GetTickCount64() < dropDeadline)
      queue->WaitAndProcess(50);
    services->StopServers();

    control->AwaitStopped(*queue);
    control->write_ini_file();
    Log("Application terminated");
  }

  // The queue goes first, so that a scan thread waiting for the window is released before it is
  // joined.
  queue->Shutdown();
  services.reset();
  SetQMSystemRef(nullptr);
  control.reset();
  plat::SetMainWindow(nullptr);
  TdmLang::DestroyInstance();
  // Event rows that the stop could neither write nor keep are lost: said on the console, and here.
  if (exitCode == 0 && TQMControl::RowsLostAtStop() > 0) exitCode = 1;
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  if (gReporterStarted) std::atexit([] { qix::ShutdownReporter(); });
  // What is logged before the log exists (the language file is read before the window makes the
  // log) waits for it, and its errors go to standard error at once.
  KeepLinesUntilTheLogExists();
  // The reports of the exceptions that the reporter shows wait, like the log's, for a file that
  // does not take them now.
  ConnectReporterToLog();
  // A file that may grow no further (a file-size limit) fails its write, which then waits like one
  // on a full disk, rather than ending the program.
  std::signal(SIGXFSZ, SIG_IGN);
  plat::net::RaiseDescriptorLimit();
#ifdef QM_WITH_UI
  bool headless = false;
#else
  bool headless = true;  // a build without windows runs headless only
#endif
  // Kept before anything that reads a switch is made (the settings read "/FASTZSCAN" as they are
  // created, the window "min" as it shows).
  plat::SetCommandLine(argc, argv);
  // Every argument is read before anything acts on one: a wrong one ends the program with the line
  // that names it and the usage line (exit code 2), also after "--version".
  struct TPortOption {
    const char* name;
    uint16_t* port;
    unsigned lowest;
    const char* takes;
  };
  const TPortOption portOptions[] = {
      {"--dm-port", &gPorts.DataManager, 0, "a port number from 0 to 65535 (0: a free port)"},
      {"--modbus-port", &gPorts.Modbus, 1, "a port number from 1 to 65535"},
      {"--udp-port", &gPorts.Locator, 1, "a port number from 1 to 65535"},
  };
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const auto option = std::find_if(std::begin(portOptions), std::end(portOptions),
                                     [&](const TPortOption& o) { return argument == o.name; });
    if (option != std::end(portOptions)) {
      if (i + 1 >= argc) return Refuse(plat::Format("%s takes %s; nothing follows it", option->name, option->takes));
      const std::string_view text = argv[++i];
      const std::optional<uint16_t> port = ReadPort(text, option->lowest);
      if (!port) return Refuse(plat::Format("%s takes %s, not \"%s\"", option->name, option->takes, std::string(text)));
      *option->port = *port;
      continue;
    }
    if (argument == "--headless") {
      headless = true;
      continue;
    }
    // The switches that the window and the settings read from the command line.
    if (plat::IsProgramSwitch(argv[i])) continue;
    if (argument == "--version") {
      version = true;
      continue;
    }
    return Refuse(plat::Format("unknown argument \"%s\"", std::string(argument)));
  }
  if (version) {
    plat::FileVersionInfo v;
    plat::ReadFileVersionInfo(plat::ProgramFile(), v);
    std::printf("%s\n", plat::Format("Quellmark %d.%d.%d.%d", v.major, v.minor, v.release, v.build).c_str());
    return 0;
  }
#ifdef QM_WITH_UI
  if (!headless && !DisplayAvailable())
    return Fail("there is no display to open the window on (DISPLAY is not set); quellmark --headless runs without the window");
#endif
  if (headless) InstallStopHandlers();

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
  // A full disk is said at once, while the log that would say it cannot be written either.
  SetDiskFullObserver([](bool aFull, const std::string& aWriter, const std::string& aDetail) {
    if (aFull)
      std::fprintf(stderr, "quellmark: the disk is full (%s: %s); what cannot be written waits until it has room\n",
                   aWriter.c_str(), aDetail.c_str());
    else
      std::fprintf(stderr, "quellmark: the disk has room again; what waited is being written\n");
  });
  // So is an event store that waits for a database that another program holds locked.
  SetOperatorObserver([](const std::string& aText) { std::fprintf(stderr, "quellmark: %s\n", aText.c_str()); });
  int exitCode;
#ifdef QM_WITH_UI
  if (!headless) {
    qix::LinkDisAsm();
    qix::LinkMapFile();
    exitCode = RunWindow(argc, argv, gPorts);
  } else
#endif
    exitCode = RunHeadless(gPorts);
  // The window is closed (or the stop was asked for) and the program's threads have stopped: an
  // exception that a thread reported meanwhile and that still waits for the reporter, or that it
  // reports now, gets its report before the program ends, as at the end after a fault. No box
  // can come any more: each is saved and said on the console.
  qix::ReportBeforeTheProgramEnds(exitCode);
  return exitCode;
}
