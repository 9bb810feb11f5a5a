// The quellmark program. Until the windows exist it runs headless: a message queue on the main
// thread stands in for the main window (it runs the calls that worker threads queue to the main
// thread, such as the automatic restart of scanning, and drops the rest), the controller builds
// the model from "batconfig.cfg" in the program folder and scans until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "control/QMControl_type.h"
#include "core/base/Log.h"
#include "core/base/dmLanguage.h"
#include "core/files/QMDataGrid.h"
#include "core/model/uQMSystem.h"
#include "lib/crashreport/qixLinkDisAsm.h"
#include "lib/crashreport/qixMapFile.h"
#include "platform/Clock.h"
#include "platform/FileVersion.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/MainThreadCall.h"
#include "platform/Messages.h"

namespace {

volatile std::sig_atomic_t gStop = 0;

extern "C" void OnStopSignal(int) { gStop = 1; }

// How long the scan thread may take to end its pass after the stop request (a pass stops within
// one cell's read; a read with its retries stays well below this).
constexpr int kStopWaitMs = 60000;

int Fail(const std::string& aText) {
  std::fprintf(stderr, "quellmark: %s\n", aText.c_str());
  LogError(aText);
  return 1;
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

int RunHeadless() {
  qix::LinkDisAsm();
  qix::LinkMapFile();
  TdmLang::CreateInstance();

  auto queue = std::make_shared<plat::MessageQueue>([](const plat::Message& m) { plat::DispatchMainThreadCall(m); });
  plat::SetMainWindow(queue);
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);

  auto control = std::make_unique<TQMControl>(queue);
  // The scan thread starts with the controller and idles until scanning starts.
  control->CreateScanThread();
  control->Initialize();

  int exitCode = 0;
  std::string error;
  if (!LoadInstallation(*control, error)) {
    exitCode = Fail(error);
  } else {
    if (control->auto_start()) control->StartScanning(false);
    while (!gStop) queue->WaitAndProcess(200);

    control->StopScanning();
    const uint64_t deadline = plat::GetTickCount64() + kStopWaitMs;
    while (!control->Stopped() && plat::GetTickCount64() < deadline) queue->WaitAndProcess(50);
    if (!control->Stopped()) LogError("Scanning did not stop in time");
    control->write_ini_file();
    Log("Application terminated");
  }

  // The queue goes first, so that a scan thread waiting for the window is released before it is
  // joined.
  queue->Shutdown();
  control.reset();
  plat::SetMainWindow(nullptr);
  TdmLang::DestroyInstance();
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      plat::FileVersionInfo v;
      plat::ReadFileVersionInfo(plat::ProgramFile(), v);
      std::printf("%s\n", plat::Format("Quellmark %d.%d.%d.%d", v.major, v.minor, v.release, v.build).c_str());
      return 0;
    }
    std::fprintf(stderr, "usage: quellmark [--version]\n");
    return 2;
  }
  return RunHeadless();
}
