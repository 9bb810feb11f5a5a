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
  fVerboseErrorLog = false;
  FLastFullColumn = -1;

  // 7. Relays and the BMS link.
  fRelays = std::make_unique<TRelays>();
  fBms = std::make_unique<TBms>();

  // 8. Defaults (the ini file overrides them).
  FScanType = smBackground;
  fMinRecordingPeriod = 1;
  fRecordingFilename = "BatteryData.QMR";
  qm_calculator = std::make_unique<TQM_Calculator>();
  fScanState = psStopped;
  fOhmicScanDelay = 0;
  fVScanInterval = 1;
  fZScanInterval = 24;
  FVoltageScanInterval = plat::OneHour * 1;
  FImpedanceScanInterval = plat::OneHour * 24;
  const TDateTime now = Now();
  const plat::TTick tick = plat::TTick::Now();
  FLast_V_scan.Store(plat::TMoment::Known(now - 1.0, tick.After(-1.0)));
  FLast_Z_Scan.Store(plat::TMoment::Known(now - 1.0, tick.After(-1.0)));
  FLast_save.Store(plat::TMoment::Known(now, tick));
  fLastPassTime = now;
  FAuto_start = true;
  fV_sensitivity = 5;
  FAlarmedVoltageCheckInterval = 10 * plat::OneMinute;
  FAlarmedVoltageCheckLimit = plat::OneHour + plat::OneMinute;
  FNumberOfTemperaturesToAverage = 10;
  TemperaturesToAverage = FNumberOfTemperaturesToAverage.load();
  FIsModbusEnabled = false;
  FModbusBaseUnitId = 1;
  FIsHTTPEnabled = false;
  FIsHTTPAuthorizationRequired = false;
  FHTTPSystemRefreshPeriod = 10;
  FHTTPBatteryRefreshPeriod = 10;
  FHTTPStringRefreshPeriod = 60;
  FHTTPInfoRefreshPeriod = 10;
  FHTTPMaxLogFileCount = 0;
  FHTTPMaxDischargeFileCount = 50;
  fHTTPPort = 80;
  FLastDischargeDuration = -1.0;
  FLastDischargeFileName.clear();
  fScanStyle = ssNonSequential;

  // 9. Folders and files.
  FWorking_directory = plat::ProgramFolder().string();
  FConfig_filename = FWorking_directory + "/" + "batconfig.cfg";
  Finifilename = FWorking_directory + "/" + "quellmark.ini";
  // A change of alarm levels that a stop cut short between its two files is undone before anything
  // reads them, and what writes of them left beside them goes. What that tells the operator is the
  // start's news for the window too.
  {
    TNoticeCollector told;
    RecoverConfigFiles(FWorking_directory);
    fStartNotices = told.Take();
  }

  // 10. The remote-command queue is a member (fRemoteCommands).

  // 11. The controller's keys of the ini file; how the file was read is said once.
  check_ini_file();
  SaySettingsAsRead();

  // 12. Charge files and the system recharge tracker.
  fDataRecorder = std::make_unique<TDataRecorder>(FWorking_directory);
  fRechargeData = std::make_unique<TBaseChargeData>(ctRecharge, fConfig->Discharge().MinPeriod());

  // 13.
  if (fConfig->AppServer().QueueLimit() != 5000)
    LogFmt("User override queue limit: %d", fConfig->AppServer().QueueLimit());

  // 14.
  fUserZScanRequest = rtSystem;

  // 15. The event store, and its writer: the rows an earlier run left waiting are written first.
  // A database that another program holds locked does not stop the start: the rows wait, and the
  // writer opens the store as soon as it can.
  OpenDataStoreOrWait();
  fStoreWriter = std::make_unique<TStoreWriter>([this](bool aWait) { return StoreForWriter(aWait); },
                                                FWorking_directory + "/" + "quellmark.db3-pending");
  fStoreWriter->OnLog = GlobalLogProc();
  // An older file's alarm list takes its indexes from the writer, beside the monitoring.
  fStoreWriter->WantMaintenance();
  fStoreWriter->Start();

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
  if (fStoreWriter) {
    const size_t lost = fStoreWriter->Stop(std::chrono::seconds(3));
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
  std::lock_guard g(fDatastoreLock);
  fDatastore.reset();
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
    fStoreWriter->CloseLastRun(esEndedBySystem, plat::TMoment::Now().Instant().Utc(),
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
  if (fAudibleAlarm.exchange(aValue) == aValue) return;
  write_ini_file();
}

void TQMControl::SetIsHTTPEnabled(bool aValue) {
  if (FIsHTTPEnabled.exchange(aValue) == aValue) return;
  write_ini_file();
}

void TQMControl::Setauto_start(bool aValue) {
  FAuto_start = aValue;
  PostToParent(WM_AUTOSTART_CHANGED, 0, aValue ? 1 : 0);
}

void TQMControl::SetRS485Mode(TRS485Mode aValue) {
  fRS485Mode = aValue;
  ::SetRS485Mode(aValue);
  write_ini_file();
}

void TQMControl::SetVerboseErrorLog(bool aValue) {
  fVerboseErrorLog = aValue;
  if (fLog) fLog->SetDebugMode(aValue);
}

// -----------------------------------------------------------------------------------------------
// Event store

TDataStoreAccess TQMControl::DataStore() {
  std::unique_lock lock(fDatastoreLock);
  TDataStore* store = fDatastore.get();
  return TDataStoreAccess(std::move(lock), store);
}

TDataStoreAccess TQMControl::DataStoreFor(std::chrono::milliseconds aWait, std::chrono::milliseconds aBusyWait) {
  const auto until = std::chrono::steady_clock::now() + aWait;
  for (;;) {
    // Polled rather than try_lock_for, which waits where ThreadSanitizer cannot see the lock taken.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!qix::TryLockWithin(fDatastoreLock, std::max(left, std::chrono::milliseconds(0))))
      return TDataStoreAccess(std::unique_lock(fDatastoreLock, std::defer_lock), nullptr);
    TDataStoreAccess::TLock lock(fDatastoreLock, std::adopt_lock);
    if (!fStoreOpening && (!fDatastore || !fDatastore->FileReplaced())) {
      TDataStoreAccess access(std::move(lock), fDatastore.get());
      if (aBusyWait != kStoreReadWait) access.LimitBusyWait(aBusyWait);
      return access;
    }
    // Another program put another file in the database's place: the writer opens it (its opening
    // may wait for that program's lock, which a reader must not do while it holds the store), and
    // the reader waits for it as long as it may; so while the writer opens it.
    uint64_t seen = 0;
    {
      std::lock_guard g(fStoreSwapLock);
      seen = fStoreSwaps;
    }
    lock.unlock();
    if (fStoreWriter) fStoreWriter->WantStore();
    std::unique_lock g(fStoreSwapLock);
    if (!fStoreSwapped.wait_until(g, until, [&] { return fStoreSwaps != seen; }))
      return TDataStoreAccess(std::unique_lock(fDatastoreLock, std::defer_lock), nullptr);
  }
}

void TQMControl::NoteStoreSwapped() {
  {
    std::lock_guard g(fStoreSwapLock);
    ++fStoreSwaps;
  }
  fStoreSwapped.notify_all();
}

bool TQMControl::OnWindowThread() {
  const std::shared_ptr<plat::IMessageSink> window = plat::MainWindow();
  return window && window->IsReceiverThread();
}

TDataStoreAccess TQMControl::DataStoreForReading() {
  return DataStoreFor(kStoreMoveWait, kWindowBusyWait);
}

bool TQMControl::FlushStore(std::chrono::milliseconds aTimeout) {
  return !fStoreWriter || fStoreWriter->Flush(aTimeout);
}

std::string TQMControl::StoreFile() const { return FWorking_directory + "/" + "quellmark.db3"; }

std::unique_ptr<TDataStore> TQMControl::MakeDataStore(std::chrono::milliseconds aBusyWait) {
  // Through the global routines, so that the store never reaches a log manager already freed.
  auto store = std::make_unique<TDataStore>(StoreFile(), aBusyWait, GlobalLogProc());
  // What the alarm list wants made (an older file's indexes, counts another program put wrong),
  // the writer makes beside the monitoring.
  store->OnMaintenanceWanted = [this] {
    if (fStoreWriter) fStoreWriter->WantMaintenance();
  };
  return store;
}

void TQMControl::InstallDataStoreLocked(std::unique_ptr<TDataStore> aStore) {
  const TDataStore::TFileId file = aStore->FileId();
  fDatastore = std::move(aStore);
  fStoreDev = file.dev;
  fStoreIno = file.ino;
  fStoreOpen = true;
  fStoreWaits = false;
  fStoreOpenLocked = false;
  NoteStoreSwapped();
}

void TQMControl::OpenDataStore(std::chrono::milliseconds aBusyWait) {
  std::unique_ptr<TDataStore> store = MakeDataStore(aBusyWait);
  std::lock_guard g(fDatastoreLock);
  InstallDataStoreLocked(std::move(store));
}

void TQMControl::OpenDataStoreOrWait() {
  try {
    // The start runs on the window's thread: another program's lock is waited for only a moment,
    // and the writer opens the store once it goes.
    OpenDataStore(kWindowBusyWait);
  } catch (const std::exception& e) {
    // Anything but another program's lock (a file that is no database, a folder in its place)
    // ends the start.
    if (!LockedByAnother(e)) throw;
    {
      std::lock_guard g(fDatastoreLock);
      fStoreOpenLocked = true;
      fStoreWaits = true;
    }
    const std::string why =
        plat::Format("waits: %s is locked by another program (%s); the program runs, and its rows wait until the "
                     "database can be opened",
                     StoreFile(), std::string(e.what()));
    Log("The event store " + why);
    TellOperator("the event store " + why);
  }
}

bool TQMControl::StoreWaits() const { return fStoreWaits.load(); }

TQMControl::TRecording TQMControl::AlarmRecording() const {
  // Atomics only: the store's lock may be held for seconds by the writer, inside the engine's busy
  // wait on another program's lock, and the window asks every second.
  // A store that waits to be opened: for another program's lock, or for a file it cannot open (one
  // that another program put in its place that is no database).
  if (StoreWaits()) return fStoreOpenLocked ? TRecording::StoreLocked : TRecording::CannotWrite;
  const TStoreWriter::TFailure failure = fStoreWriter ? fStoreWriter->Failure() : TStoreWriter::TFailure::None;
  if (failure == TStoreWriter::TFailure::Locked) return TRecording::StoreLocked;
  if (failure == TStoreWriter::TFailure::DiskFull || IsDiskFull()) return TRecording::DiskFull;
  if (failure != TStoreWriter::TFailure::None) return TRecording::CannotWrite;
  return TRecording::Recorded;
}

void TQMControl::WatchStoreFile() {
  if (!fStoreWriter) return;
  // A store that waits is opened by the writer (asked again, in case it missed the last call).
  if (fStoreWaits) {
    fStoreWriter->WantStore();
    return;
  }
  if (!fStoreOpen) return;
  const std::optional<TDataStore::TFileId> now = TDataStore::FileIdAt(StoreFile());
  if (now && now->dev == fStoreDev.load() && now->ino == fStoreIno.load()) return;
  // The writer looks closer (the engine's own check) and opens the path anew.
  fStoreWriter->WantStore();
}

std::string TQMControl::StoreNews() const {
  std::lock_guard g(fStoreNewsLock);
  return fStoreNews;
}

void TQMControl::SetStoreNews(const std::string& aNews) {
  std::lock_guard g(fStoreNewsLock);
  fStoreNews = plat::FormatDateTime("yyyy-mm-dd hh:nn:ss", plat::Now()) + ": " + aNews;
}

void TQMControl::SayStoreReplaced(const std::string& aAfter) {
  const std::string news =
      plat::Format("the event database %s was replaced by another program (or removed); the store opened the file "
                   "now at its path",
                   StoreFile()) +
      aAfter;
  fStoreReplacedAt = plat::Now().Days();
  ++fStoreReplacements;
  SetStoreNews(news);
  Log("Event store: " + news);
  TellOperator(news);
}

bool TQMControl::ReopenIfReplacedLocked(std::chrono::milliseconds aBusyWait) {
  if (!fDatastore || !fDatastore->FileReplaced()) return false;
  // Its writes would be refused ("attempt to write a readonly database") or lost with the old file,
  // and its reads would not be what the path holds.
  fDatastore.reset();
  fStoreOpen = false;
  NoteStoreSwapped();
  std::string after;
  try {
    OpenDataStore(aBusyWait);
    after = ", and the rows that wait are written into it";
  } catch (const std::exception& e) {
    fStoreOpenLocked = LockedByAnother(e);
    fStoreWaits = true;
    fStoreOpenError = e.what();
    after = plat::Format(", which cannot be opened yet (%s); the rows wait until it can be", std::string(e.what()));
    if (fStoreWriter) fStoreWriter->WantStore();
  }
  SayStoreReplaced(after);
  return true;
}

TDataStoreAccess TQMControl::StoreForWriter(bool aWait) {
  std::unique_lock lock(fDatastoreLock, std::defer_lock);
  if (!aWait) {
    // At once, or not now: the writer keeps its rows in the pending file before it waits.
    if (lock.try_lock() && fDatastore && !fDatastore->FileReplaced())
      return TDataStoreAccess(std::move(lock), fDatastore.get());
    if (lock.owns_lock()) lock.unlock();
    return TDataStoreAccess(std::move(lock), nullptr);
  }
  lock.lock();
  const bool replaced = fDatastore && fDatastore->FileReplaced();
  if (replaced || (!fDatastore && fStoreWaits)) {
    if (replaced) {
      // Its writes would be refused ("attempt to write a readonly database") or lost with the old
      // file, and its reads would not be what the path holds.
      fDatastore.reset();
      fStoreOpen = false;
    }
    // Opened with the store's lock let go: the opening may wait for another program's lock, which
    // the pages must not wait behind (they wait for the opening's end instead).
    fStoreOpening = true;
    lock.unlock();
    std::unique_ptr<TDataStore> fresh;
    std::string error;
    bool locked = false;
    try {
      fresh = MakeDataStore(kStoreReadWait);
    } catch (const std::exception& e) {
      error = e.what();
      locked = LockedByAnother(e);
    }
    lock.lock();
    fStoreOpening = false;
    // Unless another store took its place meanwhile (a move of the database from the window).
    if (!fDatastore) {
      if (fresh) {
        InstallDataStoreLocked(std::move(fresh));
        if (replaced) {
          SayStoreReplaced(", and the rows that wait are written into it");
        } else {
          Log("The event store is open; the rows that waited are written");
          TellOperator("the event store is open; the rows that waited are written");
        }
      } else {
        fStoreOpenLocked = locked;
        fStoreWaits = true;
        if (replaced) {
          fStoreOpenError = error;
          SayStoreReplaced(plat::Format(", which cannot be opened yet (%s); the rows wait until it can be", error));
        } else if (!locked && fStoreOpenError != error) {
          // Still locked: the writer tries again. Another failure is said once, and tried again too.
          fStoreOpenError = error;
          LogFmt("Event store: the database cannot be opened yet: %s", fStoreOpenError);
        }
        NoteStoreSwapped();
      }
    }
  }
  TDataStore* store = fDatastore.get();
  const bool lockedOut = !store && fStoreWaits && fStoreOpenLocked;
  return TDataStoreAccess(std::move(lock), store, lockedOut);
}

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
  for (const TUnfinishedChargeFile& f : fUnfinishedChargeFiles)
    if (plat::FileExists(f.TempName))
      LogErrorFmt("%s could not be finished; its data stays in that temporary file",
                  std::filesystem::path(f.TempName).filename().string());
}
