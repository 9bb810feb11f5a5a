// The reporter's start-up and shut-down: before the program's own initialisation runs, the times
// of a process that restarted itself are taken over, the temporary folder is emptied, the roads
// are installed, the handling thread and (when asked) the freeze watch start, and the emergency
// reserve is set aside. Shut-down undoes it in the opposite order.

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "lib/crashreport/qixExceptCapture.h"
#include "lib/crashreport/qixExceptInternal.h"
#include "lib/crashreport/qixPatch.h"
#include "lib/crashreport/qixPause.h"
#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/qixThreadWrap.h"
#include "lib/crashreport/qixTrace.h"

namespace qix {

namespace {

std::mutex gStartLock;
std::atomic<bool> gRunning{false};
bool gStarting = false;

}  // namespace

bool ReporterRunning() { return gRunning.load(); }

bool InitReporter() {
  std::lock_guard lock(gStartLock);
  if (gRunning.load()) return true;
  CheckRestartRequest();
  ClearReportTempFolder();
  gStarting = true;
  std::shared_ptr<IQEModuleSettings> settings = SettingsForModule(0);
  if (!settings || !settings->IsValid()) {
    // Without settings the reporter stays passive.
    gStarting = false;
    return false;
  }
  SetProcessSettings(settings);
  if (!settings->Enabled()) {
    gStarting = false;
    return false;
  }
  RegisterBuiltInPlugins();
  // The main thread's eventfd now, not first inside a signal handler.
  ThreadEventFd();
  if (!StartHandlingThread()) {
    gStarting = false;
    return false;
  }
  StartHandlerWindow();
  // The roads: the throw observer, faults, abort, terminate, main-thread calls, the end of every
  // catch and the release of every thrown object, the start of every thread, trace requests.
  InstallExceptionHooks();
  PatchRuntimeRoutines();
  InstallThreadHooks();
  InstallTraceRequests();
  gRunning = true;
  if (settings->CheckForFreeze()) StartAntiFreeze(settings->FreezeTimeout());
  AllocateEmergencyReserve();
  gStarting = false;
  return true;
}

void ShutdownReporter() {
  // A report's completion may outlive its dialog; the process must not end under it. Reports made
  // without the reporter running (a log's exception) complete the same way, so this comes first.
  StopReportCompletions(std::chrono::seconds(5));
  std::lock_guard lock(gStartLock);
  if (!gRunning.exchange(false)) return;
  StopAntiFreeze();
  RemoveTraceRequests();
  RemoveThreadHooks();
  UnpatchRuntimeRoutines();
  FreeCodePatches();
  RemoveExceptionHooks();
  ShutdownPausing();
  StopHandlerWindow();
  StopHandlingThread();
  ReleaseEmergencyReserve();
  SetProcessSettings(nullptr);
}

}  // namespace qix
