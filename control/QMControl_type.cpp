// Construction, destruction, the scan state, the window and the settings properties of the
// controller.

#include "control/QMControl_type.h"

#include <filesystem>

#include "control/uScanThread.h"

#include "core/base/DiskFull.h"
#include "core/base/EventQueue.h"
#include "core/base/Log.h"
#include "core/base/OperatorNotice.h"
#include "core/base/QMConfig.h"
#include "core/files/ConfigFiles.h"
#include "core/files/QMDataGrid.h"
#include "core/files/uDataRecorder.h"
#include "core/model/ModelLinks.h"
#include "core/model/ModelLock.h"
#include "core/model/TProbe_type.h"
#include "core/model/uChargeData.h"
#include "core/model/uQMSystem.h"
#include "link/PComm.h"
#include "link/QMComms.h"
#include "link/QM_Calculator.h"
#include "link/RelayList.h"
#include "lib/crashreport/qixTools.h"
#include "link/UBms.h"
#include "platform/Clock.h"
#include "platform/DefaultSystemName.h"
#include "platform/FileVersion.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "store/uDatastore.h"
#include "store/uStoreWriter.h"

namespace {
std::atomic<TQMControl*> gQMControl{nullptr};
std::atomic<size_t> gRowsLostAtStop{0};
}  // namespace

size_t TQMControl::RowsLostAtStop() { return gRowsLostAtStop.load(); }

TQMControl* QMControl() { return gQMControl.load(); }

TQMControl::TQMControl(std::shared_ptr<plat::IMessageSink> aParentHandle, TClockFunc aClock,
                       TEventQueueFactory aEventQueue) {
  // 1. The clock that scheduling, rollover and the controller's time stamps read.
  fNow = aClock ? std::move(aClock) : TClockFunc([] { return plat::Now(); });
  fDemoMode = false;

  // 2. The process log; its first line.
  fLog = std::make_unique<TLogfile_manager>();
  fLog->OnNewLogFile = [this](const TNotifyStrProc& aWriteLn) { OnNewLogFile(aWriteLn); };
  SetLogManager(fLog.get());
  LogFmt("Application started (V%s)", GetVersionString());

  // A step that raises (an event store that is no database, a folder that cannot be written) ends
  // the construction: the process-wide log must not keep pointing at the log manager that goes.
  try {
    Construct(std::move(aParentHandle), std::move(aEventQueue));
  } catch (...) {
    SetLogManager(nullptr);
    throw;
  }
  gQMControl = this;
}

void TQMControl::Construct(std::shared_ptr<plat::IMessageSink> aParentHandle, TEventQueueFactory aEventQueue) {
  // 3. Settings; the log takes their encoding and level.
  fConfig = std::make_unique<TQMConfig>(GlobalLogProc(), plat::ProgramFolder() / "quellmark.ini");
  fLog->SetUTF8(UTF8.load());
  fLog->SetLevel(fConfig->LogLevel());

  // 4. The configuration grid (no file yet) and the window.
  fGrid = std::make_unique<TQMDataGrid>(UTF8.load());
  // The grid the model takes its limits from and the configuration file is written from: every
  // limit that enters it, whichever road brings it, passes the gate.
  fGrid->SetLimitGate(true);
  fHwndParent = std::move(aParentHandle);

  // 5. The system model, named after the computer.
  SetDefaultSystemNameFunc(&plat::GetDefaultSystemName);
  fSystem = std::make_unique<TQMSystem>();
  fSystem->OnAlarmed = [this](bool aValue) { OnSystemAlarmed(aValue); };

  // 6.
  fSettings.VerboseErrorLog = false;
  FLastFullColumn = -1;

  // 7. Relays and the BMS link.
  fRelays = std::make_unique<TRelays>();
  fBms = std::make_unique<TBms>();

  // 8. Defaults (the ini file overrides them).
  FScanType = smBackground;
  fSettings.MinRecordingPeriod = 1;
  fRecordingFilename = "BatteryData.QMR";
  qm_calculator = std::make_unique<TQM_Calculator>();
  fScanState = psStopped;
  const TDateTime now = Now();
  fSchedule.Reset(now, plat::TTick::Now());
  fSettings.AutoStart = true;
  fSettings.VSensitivity = 5;
  fSettings.AlarmedVoltageCheckInterval = 10 * plat::OneMinute;
  fSettings.AlarmedVoltageCheckLimit = plat::OneHour + plat::OneMinute;
  fSettings.TemperatureAverageCount = 10;
  TemperaturesToAverage = fSettings.TemperatureAverageCount.load();
  fSettings.ModbusEnabled = false;
  fSettings.ModbusBaseUnitId = 1;
  fSettings.HTTPEnabled = false;
  fSettings.HTTPAuthorizationRequired = false;
  fSettings.HTTPSystemRefreshPeriod = 10;
  fSettings.HTTPBatteryRefreshPeriod = 10;
  fSettings.HTTPStringRefreshPeriod = 60;
  fSettings.HTTPInfoRefreshPeriod = 10;
  fSettings.HTTPMaxLogFileCount = 0;
  fSettings.HTTPMaxDischargeFileCount = 50;
  fSettings.HTTPPort = 80;
  fEpisodes.Forget();
  fSettings.ScanStyle = ssNonSequential;

  // 9. Folders and files.
  fSettings.WorkingDirectory = plat::ProgramFolder().string();
  fSettings.ConfigFile = fSettings.WorkingDirectory + "/" + "batconfig.cfg";
  fSettings.IniFile = fSettings.WorkingDirectory + "/" + "quellmark.ini";
  // A change of alarm levels that a stop cut short between its two files is undone before anything
  // reads them, and what writes of them left beside them goes. What that tells the operator is the
  // start's news for the window too.
  {
    TNoticeCollector told;
    RecoverConfigFiles(fSettings.WorkingDirectory);
    fSettings.SetStartNotices(told.Take());
  }

  // 10. The remote-command queue is a member (fRemoteCommands).

  // 11. The controller's keys of the ini file; how the file was read is said once.
  check_ini_file();
  SaySettingsAsRead();

  // 12. Charge files and the system recharge tracker.
  fDataRecorder = std::make_unique<TDataRecorder>(fSettings.WorkingDirectory);
  fRechargeData = std::make_unique<TBaseChargeData>(ctRecharge, fConfig->Discharge().MinPeriod());

  // 13.
  if (fConfig->AppServer().QueueLimit() != 5000)
    LogFmt("User override queue limit: %d", fConfig->AppServer().QueueLimit());

  // 14.
  fUserZScanRequest = rtSystem;

  // 15. The event store, and its writer: the rows an earlier run left waiting are written first.
  // A database that another program holds locked does not stop the start: the rows wait, and the
  // writer opens the store as soon as it can.
  fStore.SetFile(StoreFile());
  fStore.OpenOrWait();
  fStore.StartWriter(fSettings.WorkingDirectory + "/" + "quellmark.db3-pending");

  // 16. The events for the central server: kept while the central server is enabled.
  if (aEventQueue) fEventQueue = aEventQueue(*this);
  if (!fEventQueue) {
    auto memory = std::make_shared<TMemoryEventQueue>();
    memory->SetEnabled(fConfig->AppServer().Enabled());
    fEventQueue = std::move(memory);
  }

  // 17. The link's serial port, time-outs and calculator.
  if (!LinkPort()) {
    fPCommForm = std::make_unique<TPComm_Form>();
    SetLinkPort(fPCommForm->PComm1);
  }
  SetLinkTimeouts(&fConfig->Timeouts());
  SetLinkCalculator(qm_calculator.get());

  // 18. The scan thread joins with the scanning machinery; until then scanning cannot start.

  // The cycles API writes charge cycles with the controller's own writer.
  RegisterCycleRecordSerializer();
}

TQMControl::~TQMControl() {
  TQMControl* self = this;
  gQMControl.compare_exchange_strong(self, nullptr);
  // The scan thread first (told to end, then joined; the owner of the window's queue shuts it down
  // before, so a send in progress returns). Then the central-server queue and the link's use of the
  // calculator and the settings.
  FreeScanThread();
  fScanAccess.reset();
  // Charge data that waits for the disk: a last try, and a line for what is left.
  try {
    FinishChargeDataAtStop();
  } catch (const std::exception& e) {
    LogException(e);
  }
  // No more rows come: what waits is written, or kept for the next start when the database does
  // not take it soon; what can be neither is said.
  if (fStore.Writer()) {
    const size_t lost = fStore.StopWriter(std::chrono::seconds(3));
    gRowsLostAtStop = lost;
    if (lost)
      TellOperator(plat::Format("%d event rows could neither be written nor kept for the next start; they are lost "
                                "with this stop (see the log)",
                                static_cast<int64_t>(lost)));
  }
  fEventQueue.reset();
  SetLinkCalculator(nullptr);
  SetLinkTimeouts(nullptr);
  if (fPCommForm) {
    if (LinkPort() == fPCommForm->PComm1) SetLinkPort(nullptr);
    fPCommForm.reset();
  }
  qm_calculator.reset();
  fBms.reset();
  fRelays.reset();
  fRechargeData.reset();
  fDataRecorder.reset();
  while (fRemoteCommands.Pop()) {
  }
  fGrid.reset();
  fConfig.reset();
  SetLogManager(nullptr);
  fLog.reset();
  {
    TModelWriteGuard g;
    fSystem.reset();
  }
  fStore.Close();
}

void TQMControl::Initialize() {
  if (fInitialized) return;
  fInitialized = true;
  try {
    if (fConfig->General().ReverseCurrent()) Log("IMPORTANT: Reverse current mode enabled.");
    LogFmt("Detected that remote control from server %s allowed.",
           std::string(fConfig->AppServer().RemoteControl() ? "is" : "is NOT"));
    // Behind every row the last run left waiting, in memory or in the pending file, and before
    // every row of this run; the line comes once the rows are closed (a database that cannot be
    // written says why, and the close waits for it).
    fStore.Writer()->CloseLastRun(esEndedBySystem, plat::TMoment::Now().Instant().Utc(),
                               "Auto closed %d active alarms in database.", LeftOpenEpisodesStep());
  } catch (const std::exception& e) {
    LogException(e);
  }
}

// -----------------------------------------------------------------------------------------------
// Scan state

bool TQMControl::StartScanning(bool aRemote) {
  TProcessState expected = psStopped;
  if (!fScanState.compare_exchange_strong(expected, psStartRequested)) return false;
  bool result = false;
  try {
    PostToParent(WM_SYSTEM_EVENT, seScanningState, psStartRequested);
    if (InitializeDCMLoop(aRemote)) {
      // The owner creates the scan thread (CreateScanThread) right after the controller; a
      // controller without one (the tests that never scan) goes back to psStopped here.
      // A stop asked for during the start-up wins.
      TProcessState starting = psStartRequested;
      if (fScanThread && fScanState.compare_exchange_strong(starting, psRunning)) fScanThread->Wake();
    }
    if (!fInitializedLoop && OnStartup_Fail) OnStartup_Fail();
    if (fScanState != psRunning) fScanState = psStopped;
  } catch (const std::exception& e) {
    fScanState = psStopped;
    if (aRemote) {
      PostToParent(WM_SYSTEM_EVENT, seScanningState, psStopped);
      throw;
    }
    LogException(e);
  }
  if (fScanState == psStopped) PostToParent(WM_SYSTEM_EVENT, seScanningState, psStopped);
  result = fScanState == psRunning;
  return result;
}

bool TQMControl::AwaitStopped(plat::MessageQueue& aQueue) {
  constexpr uint64_t kStopWaitMs = 60000;
  // The stop's own notice (seScanningState) wakes the wait; the pause only bounds a queue that drops
  // the controller's notices (the headless program's).
  const uint64_t deadline = plat::GetTickCount64() + kStopWaitMs;
  while (!Stopped() && plat::GetTickCount64() < deadline) aQueue.WaitAndProcess(50);
  if (Stopped()) return true;
  LogError("Scanning did not stop in time");
  return false;
}

void TQMControl::StopScanning() {
  if (fScanThread) {
    // The thread ends its pass and reports the stopped state (OnAfterScanningStops).
    TProcessState state = fScanState.load();
    while (state != psStopped && !fScanState.compare_exchange_weak(state, psStopRequested)) {
    }
    // An idle thread (a stop before it took the start up) reports the stop when it wakes.
    fScanThread->Wake();
    return;
  }
  // Without a scan thread nothing has to end a pass: the state stops at once.
  fScanState = psStopped;
  PostToParent(WM_SYSTEM_EVENT, seScanEndStyle, 0);
  PostToParent(WM_SYSTEM_EVENT, seScanningState, psStopped);
}

// -----------------------------------------------------------------------------------------------
// Window

IEventQueue& TQMControl::EventQueue() const { return *fEventQueue; }
TMemoryEventQueue* TQMControl::MemoryEventQueue() const {
  return dynamic_cast<TMemoryEventQueue*>(fEventQueue.get());
}

void TQMControl::SetParentHandle(std::shared_ptr<plat::IMessageSink> aHandle) { fHwndParent = std::move(aHandle); }

bool TQMControl::PostToParent(uint32_t aMsg, uint64_t aWParam, int64_t aLParam,
                              std::unique_ptr<plat::MessagePayload> aPayload) {
  std::shared_ptr<plat::IMessageSink> sink = fHwndParent;
  if (!sink) return false;
  return sink->Post(aMsg, aWParam, aLParam, std::move(aPayload));
}

bool TQMControl::SendToParent(uint32_t aMsg, uint64_t aWParam, int64_t aLParam,
                              std::unique_ptr<plat::MessagePayload> aPayload) {
  if (TModelLock::Held())
    throw EModelAssertion("a message is sent to the main window while the model lock is held");
  std::shared_ptr<plat::IMessageSink> sink = fHwndParent;
  if (!sink) return false;
  return sink->Send(aMsg, aWParam, aLParam, std::move(aPayload));
}

// -----------------------------------------------------------------------------------------------
// Texts

std::string TQMControl::Translate(const std::string& aText) const { return OnTranslate ? OnTranslate(aText) : aText; }

std::string TQMControl::GetVersionString() {
  // Fixed at the build; made once, since every system summary the web server gives carries it.
  static const std::string version = [] {
    const plat::FileVersionInfo v = plat::BuildVersion();
    return plat::Format("%d.%d.%d.%d", int(v.major), int(v.minor), int(v.release), int(v.build));
  }();
  return version;
}

void TQMControl::OnNewLogFile(const TNotifyStrProc& aWriteLn) {
  if (!aWriteLn) return;
  aWriteLn(plat::Format("Quellmark version %s", GetVersionString()));
  aWriteLn(plat::FormatDateTime("\"Logfile for \"dddd dd mmmm yyyy", plat::Now()));
  aWriteLn(plat::FormatDateTime("\"Created @ \"t", Now()));
  if (fConfig && fConfig->General().ReverseCurrent()) aWriteLn("IMPORTANT: Reverse current mode enabled.");
}

double TQMControl::DisplayCurrent(double aValue) const {
  return fConfig->General().ReverseCurrent() ? -aValue : aValue;
}

// -----------------------------------------------------------------------------------------------
// Settings properties

void TQMControl::SetaudibleAlarm(bool aValue) {
  if (fSettings.AudibleAlarm.exchange(aValue) == aValue) return;
  write_ini_file();
}

void TQMControl::SetIsHTTPEnabled(bool aValue) {
  if (fSettings.HTTPEnabled.exchange(aValue) == aValue) return;
  write_ini_file();
}

void TQMControl::Setauto_start(bool aValue) {
  fSettings.AutoStart = aValue;
  PostToParent(WM_AUTOSTART_CHANGED, 0, aValue ? 1 : 0);
}

void TQMControl::SetRS485Mode(TRS485Mode aValue) {
  fSettings.RS485Mode = aValue;
  ::SetRS485Mode(aValue);
  write_ini_file();
}

void TQMControl::SetVerboseErrorLog(bool aValue) {
  fSettings.VerboseErrorLog = aValue;
  if (fLog) fLog->SetDebugMode(aValue);
}

// -----------------------------------------------------------------------------------------------
// Event store

std::string TQMControl::StoreFile() const { return fSettings.WorkingDirectory + "/" + "quellmark.db3"; }

// -----------------------------------------------------------------------------------------------
// Charge data at a stop

void TQMControl::FinishChargeDataAtStop() {
  if (!fDataRecorder) return;
  // The episodes that ended with their file unfinished, then whatever else waits (the files of the
  // episodes that still run).
  FinishWaitingChargeFiles();
  fDataRecorder->WriteAllWaiting();
  for (const auto& [file, sets] : fDataRecorder->WaitingFiles())
    LogErrorFmt("%d data sets of %s could not be written; they are lost with this stop",
                static_cast<int64_t>(sets), std::filesystem::path(file).filename().string());
  for (const TChargeEpisodes::TUnfinishedFile& f : fEpisodes.Unfinished)
    if (plat::FileExists(f.TempName))
      LogErrorFmt("%s could not be finished; its data stays in that temporary file",
                  std::filesystem::path(f.TempName).filename().string());
}
