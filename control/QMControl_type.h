#pragma once
// TQMControl: the one controller of the monitoring system. It owns the log manager, the settings,
// the configuration grid, the system model, the relays, the BMS link, the remote-command queue, the
// charge-file recorder and the system recharge tracker, the event store ("quellmark.db3") and the
// queue of events for the central server; it holds the scan state and the scan settings read from
// "quellmark.ini"; it builds the model from the grid, turns every alarm change of the model into a
// stored row and a queued event, applies alarm limits, and tells the main window what happened by
// posted messages. It runs headless: without a window the posts are dropped.
//
// Threads and locks:
// - Main thread: construction, Initialize, the model build (model write lock), start and stop,
//   setters, ApplyAndSaveAlarmSettings (limits and the file under the grid lock, then the reload
//   under the model write lock), destruction.
// - Scan thread: the alarm and change handlers (HandleCellAlarm, SaveAndPublishAlarm,
//   OnBatteryChange, OnStringChange, OnSystemAlarmed) run inside the model's write lock; they only
//   hand rows to the store's writer and events to the event queue, never wait for the database,
//   never touch the link and never Send.
// - HTTP and publishing threads: GetSimpleSystem / GetSimpleSystemJSON (read guard; the write
//   guard only to store and tell a change of the system's alarm flag that no writer told).
// - Scan thread, outside the alarm path: the scan events and the daily rollover (below).
// - Main or HTTP thread: MoveDataStore swaps the event store under the store's lock, the lock that
//   every use of the store takes (DataStore() hands the store out only together with it). The
//   store's writer thread takes it for each attempt; readers that must answer in time (the web
//   handlers) wait for it at most kStoreReadWait (TControlStore, QMControlStore.h).
// Lock order: model, grid, store, event queue, log. Fields polled across threads are atomics.
// SendToParent raises EModelAssertion when the calling thread holds the model lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "control/LockedQueue.h"
#include "control/QMControlEpisodes.h"
#include "control/QMControlSettings.h"
#include "control/QMControlStore.h"
#include "control/QMControlThermal.h"
#include "control/QMScanSchedule.h"
#include "store/uDataStoreAccess.h"
#include "core/base/OperatorText.h"
#include "core/base/QMTypes.h"
#include "core/base/UiServices.h"
#include "core/files/QMDataGrid.h"
#include "platform/Clock.h"
#include "platform/Controls.h"
#include "platform/Messages.h"
#include "platform/typeinfo/TypeInfo.h"

class IEventQueue;
class TAlarmEvent;
class TBaseChargeData;
class TBattery;
class TBattery_string;
class TBms;
class TCell_panel;
class TChargeData;
class TCycleRecord;
class TDataRow;
class TDataRecorder;
class TDataStore;
class TLogfile_manager;
class TMemoryEventQueue;
class TPComm_Form;
class TQMAlarmSettings;
class TQMConfig;
class TQMDataGrid;
class TQMSystem;
class TQM_Calculator;
class TRelays;
class IScanControl;
class TScanThread;
struct TSettingRefusal;
class TStoreWriter;
class TSimpleSystem;
class TWSEvent;
struct TThermalObject;
namespace qmjson {
class IJsonObject;
class TJsonRttiContext;
}  // namespace qmjson
namespace kor {
class TJSONSerializer;
}

class TQMControl : public plat::TObject {
 public:
  // The local name of a moment; aNone when it is unset.
  static TDateTime NameOr(const plat::TMoment& aMoment, TDateTime aNone) {
    return aMoment.IsSet() ? aMoment.Local() : aNone;
  }
  using TClockFunc = std::function<TDateTime()>;
  using TTranslateFunc = std::function<std::string(const std::string& aIdString)>;
  using TStringClick = std::function<void(TBattery_string* aString)>;
  using TCellClick = std::function<void(TCell_panel* aCell)>;
  // Makes the queue of events for the central server once the settings are read (the program
  // gives the central-server connection, which lives in a layer above).
  using TEventQueueFactory = std::function<std::shared_ptr<IEventQueue>(TQMControl& aControl)>;

  // Builds the controller on the program folder (platform ProgramFolder). aParentHandle receives
  // the notifications; null drops them. aClock replaces the local-time clock (tests). Without
  // aEventQueue the events go to an in-memory queue that keeps them while the central server is
  // enabled.
  explicit TQMControl(std::shared_ptr<plat::IMessageSink> aParentHandle, TClockFunc aClock = nullptr,
                      TEventQueueFactory aEventQueue = nullptr);
  // Frees everything in the order: scan side, event queue, calculator, BMS link, relays, recharge
  // tracker, recorder, remote commands, grid, settings, log manager, model, event store.
  ~TQMControl() override;
  TQMControl(const TQMControl&) = delete;
  TQMControl& operator=(const TQMControl&) = delete;

  // Runs once: the reverse-current and remote-control lines, then the alarm rows left open by the
  // last run are closed with end style 4.
  void Initialize();

  // ---------------------------------------------------------------------------------------------
  // Scan state

  // psStopped -> psStartRequested -> (DCM loop started and a scan thread exists) psRunning, else
  // back to psStopped with OnStartup_Fail called. False when the state was not psStopped.
  bool StartScanning(bool aRemote);
  void StopScanning();
  // After StopScanning, at the program's end: drains the main thread's queue aQueue (the scan
  // thread may wait for that thread while its pass ends) until scanning has stopped, at most a
  // minute (a pass ends within a cell's read or a loop repair's attempt); logs when it did not stop
  // in time. Whether it stopped. Main thread.
  bool AwaitStopped(plat::MessageQueue& aQueue);
  bool CanStartScanning() const { return fScanState.load() == psStopped; }
  bool IsScanActive() const { return fScanState.load() != psStopped; }
  bool Scanning() const { return fScanState.load() == psRunning; }
  bool Stopped() const { return fScanState.load() == psStopped; }
  int V_sensitivitySetting() const { return fSettings.VSensitivity.load(); }
  TProcessState ScanState() const { return fScanState.load(); }
  bool InitializedLoop() const { return fInitializedLoop.load(); }
  TQMScanMode ScanType() const { return FScanType.load(); }

  // ---------------------------------------------------------------------------------------------
  // Settings file ("quellmark.ini": the controller's keys; the settings object writes its own)

  // Reads the file when it exists, else writes it with the present values.
  void check_ini_file();
  void read_ini_file();
  // A failure is logged ("Error: Writing to INI file: ...") and shown in an error box. A key the
  // reading refused keeps the text the operator wrote.
  void write_ini_file();
  // What a start says of the per-string settings file before it builds the model from the loaded
  // grid (TQMSystem::CheckXmlConfig): names the reader does not know, strings whose settings it
  // refuses, strings the grid does not have. A start says each (the console, the log, the window)
  // and monitors with what the file holds that it can read; only a file that cannot be used at all
  // (StopsStart) leaves it building nothing. The values of "quellmark.ini" are not among them: a
  // refused key takes its default (Config().Refusals()), said at the construction.
  std::vector<TSettingRefusal> RefusedSettings() const;
  // What the start told the operator at the construction that the window shows too, in order: the
  // configuration files put back as they were before a change that did not end (and what else the
  // putting back told), and the refused values of "quellmark.ini" with the defaults they take. The
  // log and the console have each already.
  const std::vector<TOperatorText>& StartNotices() const { return fSettings.StartNotices(); }
  // Notices of the start that come after the construction (what the per-string settings file holds
  // that the reader does not take, said when the model is built), for the window's box. Main thread.
  void AddStartNotices(const std::vector<TOperatorText>& aNotices);
  // What the start's check of the per-string settings file said (RefusedSettings), kept for
  // api/v1/system with the refused values of "quellmark.ini". Any thread.
  void KeepStringSettingsNotes(std::vector<TSettingRefusal> aNotes);

  // ---------------------------------------------------------------------------------------------
  // Scan schedule settings

  // 0, 1 or 6 hours, else ERangeError "Unsupported V scan interval: n".
  void SetVScanInterval(uint8_t aHours);
  void ApplyVScanInterval(uint8_t aHours);
  // 12 or 24 hours, else ERangeError "Z scan interval value out of range: n".
  void SetZScanInterval(uint8_t aHours);
  void ApplyZScanInterval(uint8_t aHours);
  // Daily scan time := fractional part of aMinutes / 1440.
  void SetRescanDelay(int aMinutes);
  int RescanDelayMinutes() const;
  // Clamped to 0..5.
  void SetV_Sensitivity(int aValue);
  // 1 while voltage scans are scheduled or the start-up sequence has not had its voltage pass.
  int V_Sensitivity() const;
  uint8_t VScanInterval() const { return fSchedule.VInterval.load(); }
  uint8_t ZScanInterval() const { return fSchedule.ZInterval.load(); }
  double OhmicScanDelay() const { return fSchedule.DailyTime.load(); }

  // ---------------------------------------------------------------------------------------------
  // Settings properties

  bool audibleAlarm() const { return fSettings.AudibleAlarm.load(); }
  // A change is stored and the ini file rewritten; the same value does nothing.
  void SetaudibleAlarm(bool aValue);
  bool auto_start() const { return fSettings.AutoStart.load(); }
  // Stores and posts WM_AUTOSTART_CHANGED (0, 1 or 0).
  void Setauto_start(bool aValue);
  TRS485Mode RS485Mode() const { return fSettings.RS485Mode.load(); }
  // Stores, sets the link's mode and rewrites the ini file.
  void SetRS485Mode(TRS485Mode aValue);
  bool VerboseErrorLog() const { return fSettings.VerboseErrorLog.load(); }
  // Also the log manager's debug mode.
  void SetVerboseErrorLog(bool aValue);
  TOhmicScanPattern ScanStyle() const { return fSettings.ScanStyle.load(); }
  double alarmedVoltageCheckInterval() const { return fSettings.AlarmedVoltageCheckInterval.load(); }
  double alarmedVoltageCheckLimit() const { return fSettings.AlarmedVoltageCheckLimit.load(); }
  int numberOfTemperaturesToAverage() const { return fSettings.TemperatureAverageCount.load(); }
  bool IsModbusEnabled() const { return fSettings.ModbusEnabled.load(); }
  void SetIsModbusEnabled(bool aValue) { fSettings.ModbusEnabled = aValue; }
  int ModbusBaseUnitId() const { return fSettings.ModbusBaseUnitId; }
  // When scanning was last started (-1 before the first start) and last stopped (-1 before the
  // first stop and while scanning), the stop named after its start. The scan thread writes them;
  // any thread reads them.
  TDateTime StartTime() const { return NameOr(ScanStartAt(), TDateTime(-1)); }
  TDateTime ScanStopTime() const { return NameOr(fSchedule.ScanStop.Load(), TDateTime(-1)); }
  // That start with where the monotonic clock stood (its tick unset before the first), read whole:
  // a moment belongs to this run when its own tick is not before it, whatever the wall clock did
  // since.
  plat::TMoment ScanStartAt() const { return fSchedule.ScanStart.Load(); }
  plat::TTick StartTick() const { return ScanStartAt().Tick(); }
  // How long scanning has run since it was last started, a span of days on the monotonic clock;
  // -1 before the first start.
  double ScanningFor() const;
  bool IsHTTPEnabled() const { return fSettings.HTTPEnabled.load(); }
  // The web server's switch: a change is stored and the ini file rewritten; the same value does
  // nothing.
  void SetIsHTTPEnabled(bool aValue);
  bool IsHTTPAuthorizationRequired() const { return fSettings.HTTPAuthorizationRequired; }
  int HTTPSystemRefreshPeriod() const { return fSettings.HTTPSystemRefreshPeriod; }
  int HTTPBatteryRefreshPeriod() const { return fSettings.HTTPBatteryRefreshPeriod; }
  int HTTPStringRefreshPeriod() const { return fSettings.HTTPStringRefreshPeriod; }
  int HTTPInfoRefreshPeriod() const { return fSettings.HTTPInfoRefreshPeriod; }
  int HTTPMaxLogFileCount() const { return fSettings.HTTPMaxLogFileCount; }
  int HTTPMaxDischargeFileCount() const { return fSettings.HTTPMaxDischargeFileCount; }
  int HTTPPort() const { return fSettings.HTTPPort; }
  int MinRecordingPeriod() const { return fSettings.MinRecordingPeriod.load(); }
  const std::string& RecordingFilename() const { return fRecordingFilename; }
  TDateTime Last_V_scan() const { return fSchedule.LastV.Load().Local(); }
  TDateTime Last_Z_Scan() const { return fSchedule.LastZ.Load().Local(); }
  TDateTime Last_save() const { return fSchedule.LastSave.Load().Local(); }
  // The same with where the monotonic clock stood then, each read whole (the scan thread writes
  // them while the window's, the HTTP and the Modbus threads read them): a name never comes with
  // another moment's tick.
  plat::TMoment LastVScanAt() const { return fSchedule.LastV.Load(); }
  plat::TMoment LastZScanAt() const { return fSchedule.LastZ.Load(); }
  // The controller's clock (local time), which all its scheduling uses.
  TDateTime CurrentTime() const { return fNow(); }
  int LastFullColumn() const { return FLastFullColumn.load(); }
  void SetLastFullColumn(int aValue) { FLastFullColumn = aValue; }
  TUserScanType UserZScanRequest() const { return fUserZScanRequest.load(); }
  TStartupScanState StartupScanState() const { return fStartupScanState.load(); }
  bool AtexDcmFound() const { return fAtexDcmFound.load(); }
  TAlarmResetState AlarmResetState() const { return fAlarmResetState.load(); }
  bool DemoMode() const { return fDemoMode; }

  const std::string& working_directory() const { return fSettings.WorkingDirectory; }
  const std::string& full_config_filename() const { return fSettings.ConfigFile; }
  const std::string& ini_filename() const { return fSettings.IniFile; }

  // ---------------------------------------------------------------------------------------------
  // Owned objects

  TQMConfig& Config() const { return *fConfig; }
  TQMDataGrid& Grid() const { return *fGrid; }
  TQMDataGrid& GetConfigGrid() const { return *fGrid; }
  TQMSystem& System() const { return *fSystem; }
  TRelays& Relays() const { return *fRelays; }
  TBms& Bms() const { return *fBms; }
  TBaseChargeData& RechargeData() const { return *fRechargeData; }
  // Remote commands for the main window, which announces itself as their consumer; at most
  // kRemoteCommandLimit wait at once (a drain on the main thread empties it).
  static constexpr size_t kRemoteCommandLimit = 64;
  TLockedQueue<TRemoteCommandBase>& RemoteCommands() { return fRemoteCommands; }
  // The event store under its lock (TDataStoreAccess); empty while it could not be opened (another
  // program held the database locked at start, until the writer opens it) or reopened after a move.
  // A store whose file another program replaced is opened anew by the writer (DataStoreFor waits for it).
  // Keep it for the store's calls only: the writer's attempts wait for it.
  TDataStoreAccess DataStore() { return fStore.Access(); }
  // The same for a reader that may wait at most aWait (the writer holds the store for a batch):
  // Busy() when it was not had in time. A store whose file another program replaced is opened anew
  // by the writer, and the reader waits for it as long as it may. The engine then waits at most
  // aBusyWait for another program's lock in the reader's calls (the window's thread:
  // kWindowBusyWait; its reads raise EStoreBusy when that runs out).
  TDataStoreAccess DataStoreFor(std::chrono::milliseconds aWait, std::chrono::milliseconds aBusyWait = kStoreReadWait) {
    return fStore.AccessFor(aWait, aBusyWait);
  }
  // The same for a page or an export of the alarm list, on whatever thread it is asked (the window's,
  // a server's): at most kStoreMoveWait for the store and kWindowBusyWait for another program's lock,
  // so that no client and no server thread waits seconds for a page that is answered busy anyway.
  TDataStoreAccess DataStoreForReading() { return fStore.AccessFor(kStoreMoveWait, kWindowBusyWait); }
  // The calling thread handles the main window's messages: no wait there may be one that another
  // program decides.
  static bool OnWindowThread() { return TControlStore::OnWindowThread(); }
  // How long the web handlers wait for the store: the store's own busy time-out.
  static constexpr std::chrono::milliseconds kStoreReadWait = TControlStore::kStoreReadWait;
  // How long the engine may wait for another program's lock on the window's thread (a request the
  // central server relays, the database's service actions, the start): a wait that another program
  // decides must not freeze the window. What runs out is answered busy.
  static constexpr std::chrono::milliseconds kWindowBusyWait = TControlStore::kWindowBusyWait;
  // The store's writer: every row the program writes goes through it, never waiting.
  TStoreWriter& StoreWriter() const { return *fStore.Writer(); }
  // The events for the central server.
  IEventQueue& EventQueue() const;
  // The in-memory queue when the controller made one, else null.
  TMemoryEventQueue* MemoryEventQueue() const;

  // ---------------------------------------------------------------------------------------------
  // Window

  const std::shared_ptr<plat::IMessageSink>& ParentHandle() const { return fHwndParent; }
  void SetParentHandle(std::shared_ptr<plat::IMessageSink> aHandle);
  // Posts to the parent window; dropped (false) without one.
  bool PostToParent(uint32_t aMsg, uint64_t aWParam, int64_t aLParam,
                    std::unique_ptr<plat::MessagePayload> aPayload = nullptr);
  // Sends to the parent window and waits for it; returns at once without one. Raises
  // EModelAssertion when the calling thread holds the model lock (the main thread may be waiting
  // for that lock).
  bool SendToParent(uint32_t aMsg, uint64_t aWParam, int64_t aLParam,
                    std::unique_ptr<plat::MessagePayload> aPayload = nullptr);

  // ---------------------------------------------------------------------------------------------
  // Texts and version

  std::string Translate(const std::string& aText) const;
  // "major.minor.release.build".
  static std::string GetVersionString();
  // The header of a new day's log file.
  void OnNewLogFile(const TNotifyStrProc& aWriteLn);
  // aValue with its sign reversed when "Reverse current" is set.
  double DisplayCurrent(double aValue) const;

  // ---------------------------------------------------------------------------------------------
  // Event store

  // Creates the store on "quellmark.db3" in the program folder, logging through the log manager;
  // the opening waits at most aBusyWait for another program's lock.
  void OpenDataStore(std::chrono::milliseconds aBusyWait = kStoreReadWait) { fStore.Open(aBusyWait); }
  // True while the store waits to be opened (another program held the database locked).
  bool StoreWaits() const { return fStore.Waits(); }
  // The event database's path ("quellmark.db3" in the program folder).
  std::string StoreFile() const;
  // Asks the store's writer to open the store when it waits, or the file at the store's path when
  // it is no longer the one the store has open (another program put its own in its place): a look
  // at the path's device and inode, nothing else; never waits. The window calls it every second,
  // api/v1/system with each request. Any thread.
  void WatchStoreFile() { fStore.WatchFile(); }
  // How often the store opened another file that another program had put in its database's
  // place, and when it last did (0 when never). Atomics: the window asks every second.
  uint64_t StoreReplacements() const { return fStore.Replacements(); }
  TDateTime StoreReplacedAt() const { return fStore.ReplacedAt(); }
  // The last thing that happened to the database's file while the program ran (its replacement,
  // with its time and what followed), as the log and the console said it; empty when nothing did.
  std::string StoreNews() const { return fStore.News(); }
  // Whether alarms are being recorded in the event store now, and why not: another program holds
  // the database locked (since the start, or a lock the writer's rows met while running), the disk
  // is full, or the writer's rows fail for another reason (a read-only folder). Their rows wait and
  // are written once the store takes them. Any thread, the window's every second among them: it
  // reads atomics only and never waits for the store's lock, which the writer holds through the
  // engine's busy wait.
  using TRecording = TControlStore::TRecording;
  TRecording AlarmRecording() const { return fStore.Recording(); }
  // Waits until the rows handed to the store's writer so far are written, at most aTimeout; true
  // when they are.
  bool FlushStore(std::chrono::milliseconds aTimeout = std::chrono::seconds(60)) { return fStore.Flush(aTimeout); }
  // The rows that the last controller's stop could neither write nor keep for the next start (said
  // in the log and on the console): the program ends with exit code 1 then.
  static size_t RowsLostAtStop();

  // ---------------------------------------------------------------------------------------------
  // Alarm handling (scan thread, inside the model's write lock)

  // A cell's alarm direction changed: an end event for the old alarm (when there was one), then a
  // start event for the new one (when there is one); equal directions give nothing.
  void HandleCellAlarm(TReadingType aReadingType, TAlarmDirection aPrevState, TAlarmDirection aNewState,
                       TCell_panel* aCell);
  // Hands the event to the store's writer (a start opens a row, an end closes the matching one),
  // then queues it for the central server; neither waits for the database. An end is named after
  // its start (the same battery, string, probe and type): when the wall clock went back since the
  // start, the end is named from the start plus the time that passed, so that neither the row nor
  // the central server ever sees an alarm end before it started.
  void SaveAndPublishAlarm(std::unique_ptr<TAlarmEvent> aEvent);
  void OnBatteryChange(TBattery* aBattery);
  void OnStringChange(TBattery_string* aString);
  void OnSystemAlarmed(bool aValue);
  // The system summary without batteries as JSON, escaped to travel inside a JSON string.
  std::string GetSimpleSystemJSON();
  // A new summary of the system; with aWithBatteries also every battery's full summary.
  std::unique_ptr<TSimpleSystem> GetSimpleSystem(bool aWithBatteries);
  // The operator's reset: the scan thread carries it out and then calls OnUserResetAlarms.
  void ResetAllAlarms();
  void OnUserResetAlarms();

  // ---------------------------------------------------------------------------------------------
  // Charge episodes (scan thread, inside the model's write lock: the episode file under the grid
  // lock, the event store, posts; never the link and never Send). QMControlCharge.cpp.

  // A battery tracker changed state (the batteries' OnChargeStateChange): detected, qualified or
  // ended, as aNewState says.
  void OnChargeStateChange(TBaseChargeData* aSender, TChargeState aOldState, TChargeState aNewState);
  // After a battery's readings: appends them to the file of each running episode, and updates the
  // totals of a qualified episode's charge event.
  void WriteChargeData(TBattery* aBattery);
  // The episode files that could not be finished when their episode ended (a full disk, a
  // read-only folder), tried again after each pass (scan thread, no lock held): written, they
  // become ".dis" or ".rch" files.
  void FinishWaitingChargeFiles();
  // At a stop (no scan thread any more): the charge data that waits for the disk gets a last try,
  // and what is left of it is said in the log.
  void FinishChargeDataAtStop();
  // The start's close of the episodes the last run left open (a kill, or a recharge that ran when it
  // stopped), for the store's writer to run with the close of its alarms: each open charge event
  // ends at the last data set of its file (at its start when it has none) and its cycle is closed;
  // its temporary file is finished as the program's own end finishes it (the final file, or deleted
  // when the episode never qualified); each is said in the log. Lists the last run's temporary
  // files now (main thread, before scanning starts); the step reads them.
  std::function<void(TDataStore& aStore)> LeftOpenEpisodesStep();
  // An "HC" (discharge) or "RC" (recharge) alarm start or end, stored and queued; nothing when the
  // episode's string has no current clamp. Failures are swallowed.
  void PublishChargeAlarm(bool aStart, const TChargeData& aData);
  // "Recharge" or "Discharge".
  static std::string ChargeTypeName(TChargeType aType);
  // System-wide discharge state: inactive, detected (some battery), qualified (some battery).
  TChargeState DischargeState() const { return fEpisodes.State(); }
  // The start and the end of the system's last discharge as their rows name them; -1 when unset.
  TDateTime DischargeStartTime() const { return fEpisodes.StartTime(); }
  TDateTime DischargeEndTime() const { return fEpisodes.EndTime(); }
  // How long the system's discharge has lasted (to its end, or to now while it runs), a span of
  // days on the monotonic clock; 0 before the first.
  double DischargeTimerSpan() const { return fEpisodes.TimerSpan(); }
  // The last recorded discharge: its length (a span of days) and end, -1 when none; its file.
  double LastDischargeDuration() const { return fEpisodes.LastDuration(); }
  TDateTime LastDischargeSaveTime() const { return fEpisodes.LastSaveTime(); }
  // The same in days, as the controller's JSON has it.
  double LastDischargeSaveDays() const { return LastDischargeSaveTime().Days(); }
  // That end's name with where the monotonic clock stood, read whole (an unset tick: none).
  plat::TMoment LastDischargeSaveAt() const { return fEpisodes.LastSaveAt(); }
  std::string LastDischargeFileName() const { return fEpisodes.LastFileName(); }

  // ---------------------------------------------------------------------------------------------
  // Building the model (main thread)

  // Control units, then every battery 1 .. the highest "Bat No" with its strings, probes and cells,
  // all their events wired to this controller. Each battery's sheet goes on aPageControl (the
  // system page control) and gets a string page control that takes over the system page control's
  // size, anchors, mouse-move handler, owner drawing, images (aBatteryIcons when given) and tab
  // width, the string pop-up menu and the thermal icon handler; string tabs and cell panels get
  // their click handlers and pop-up menus. The controls and callbacks may be null headless.
  bool BuildBatteriesFromGrid(plat::TPageControlBase* aPageControl, plat::TImageList* aBatteryIcons,
                              TStringIconNotify aOnRequestStringIcon, plat::TPopupMenu* aStringPopupMenu,
                              TStringClick aOnClickString, plat::TPopupMenu* aCellPopupMenu,
                              TCellClick aOnClickCell);

  // ---------------------------------------------------------------------------------------------
  // Alarm settings (main thread)

  // Logs the change, writes the limits into the grid and "batconfig.cfg", reloads them into the
  // model and applies the string-level limits. Every road of alarm limits comes through here (the
  // form, the REST API, the central server): settings naming no existing battery, string or cell,
  // and a limit outside its level's range (TQMAlarmSettings::CheckLimits) raise EAlarmSettings and
  // change nothing. A limit the selected rows hold already is exempt from the range and written
  // back as it was read; a new one is applied, logged and stored as its column keeps it (the
  // level's decimals). "batconfig.cfg" and "batconfig.xcfg" are written both or neither: a failed
  // write of either raises and leaves grid, model and both files as they were; "User set" is
  // logged and the model reloaded only after both stand.
  void ApplyAndSaveAlarmSettings(const TQMAlarmSettings& aAlarms);
  // The selected rows' limit cells: a row that holds a limit keeps its cell; the others take the
  // text of a selected row that holds it, or the limit with its column's decimals. Takes the
  // model's read guard (for a cell's first block), then the grid lock: the caller holds neither.
  void WriteAlarmSettingsToGrid(const TQMAlarmSettings& aAlarms, TQMDataGrid& aGrid);

  // Another file was saved as the default configuration (Load configuration) while the model runs
  // on the grid it was built from, and the program was not restarted: "batconfig.cfg" holds the
  // operator's choice, which the next start takes, and nothing writes the running grid over it
  // until then. Every road that writes the running grid to that file (the alarm-limit form, REST and
  // the central server, autoset, the editor, the start of a scan) asks CheckRunningGridMayBeSaved
  // first, which raises EDefaultReplaced saying so. The window's roads ask RunningGridRefusal before
  // they begin (the editor before it writes its backup), so that the operator is told once, in
  // the operator's language, before anything is done. Any thread.
  void SetDefaultReplacedBy(const std::string& aFile);
  std::string DefaultReplacedBy() const;
  void CheckRunningGridMayBeSaved() const;
  // Why the running grid may not be written now: in English for the log and the remote answers,
  // or with aOperatorLanguage in the operator's language for the window (main thread); empty while
  // it may.
  std::string RunningGridRefusal(bool aOperatorLanguage = false) const;

  // The controller as a JSON object: a member per plain field (numbers, flags, texts,
  // enumerations, times) through the reflection layer; owned objects and callbacks are left out.
  // A temporary context when none is given.
  qmjson::IJsonObject ToJson(qmjson::TJsonRttiContext* aContext = nullptr) const;

  // ---------------------------------------------------------------------------------------------
  // Scan events and alarm outputs (scan thread). OnAfterScanString, OnBatteryDataReady,
  // AssertBatteryAlarmState and SetBatteryAlarmOutputs may run inside the model's write lock: they
  // set wanted relay states and BMS flags and post, but send nothing. ActivateRelaysAndAudibleAlarm
  // (SDC, CDC, ALB) and OnAfterSystemCurrent (the one send) run with no lock held.

  void OnBeforeScanningStarts();
  // The automatic restart (aAutoRestart) is posted to the main thread, never run here.
  void OnAfterScanningStops(bool& aAutoRestart);
  void OnBeforeScanLoop();
  void OnAfterScanLoop(TScanResult aResult);
  void OnBeforeScanBattery(TBattery* aBattery);
  void OnBeforeScanString(TBattery_string* aString);
  void OnAfterScanString(TBattery_string* aString, int aScanType);
  void OnBeforeSystemCurrent() {}
  void OnAfterSystemCurrent();
  void OnBatteryDataReady(TBattery* aBattery, int aScanType);
  void AssertBatteryAlarmState(TBattery* aBattery);
  void SetBatteryAlarmOutputs(TBattery* aBattery);
  void SetBmsAlarmOutputs();
  void ActivateRelaysAndAudibleAlarm();
  bool ScanVoltageDue() const;
  std::string GetScanName() const;
  std::string GetCurrentScanName() const;
  // The pass type of the pass about to start: the daily rollover when a new day has come
  // (RolloverDue), then the start-up and daily sequence, the user's requests and the schedule
  // (QMControlSchedule.cpp).
  TQMScanMode ChooseScanType();
  // 1 in a qualified discharge, else V_Sensitivity.
  int GetVSensitivity(bool aInDischarge) const;
  TScanState UserZScanState() const { return fUserZScanState.load(); }
  int RolloverCount() const { return fRolloverCount.load(); }
  int days_history() const { return Fdays_history.load(); }

  // ---------------------------------------------------------------------------------------------
  // Daily rollover, history and daily files, event-store file

  // The close of a day (scan thread, inside ChooseScanType): daily file, history data set, the
  // cells' ohmic averages, the day's data cleared from the grid.
  void OnDailyRollover();
  // Adds the day's averaged data set to the history file of the year of aReadingsDay (a grid of 36
  // columns or more), labelled with the day after it, as every history file labels its data sets.
  void save_todays_data(TDateTime aReadingsDay);
  static uint16_t get_days_in_history(uint16_t aColumnCount);
  // The newest "Resistance sensitivity" ohmic values of the row in aHistory become its cell's
  // ohmic average. The caller holds the model write lock.
  void ApplyOhmicAverages(const TDataRow& aRow, const TQMDataGrid& aHistory);
  std::string MakeHistoryFilename(int aYear) const;
  std::string MakeHistoryFilename(TDateTime aDate) const;
  std::string MakeDailyFilename(TDateTime aDate) const;
  // This year's history file against the configuration: its configuration columns refreshed when
  // its rows still match, else moved aside.
  void RenameHistoryFile();
  // Moves aExisting to the first free "name[n].ext" with n from 1 to 998; aNew is the candidate
  // last formed.
  static bool BackupHistoryFile(const std::string& aExisting, std::string& aNew);
  // Copies (aKeepOriginal) or moves the event database to aNewFilename. Callers pass names of their
  // own, never a name from a request. The live file as target is refused. The copy is the
  // database as committed, taken by the engine while the store stays open (never a file another
  // program is changing); a move then keeps every other program from writing the file until it is
  // deleted, and reopens the store on a new, empty database. Alarms saved meanwhile wait for the
  // store. The waits are the calling thread's, decided here so that no caller can forget them: on
  // the window's thread the store's lock is waited for at most kStoreMoveWait (so that a writer
  // inside the engine's busy wait on another program's lock does not freeze it) and another
  // program's lock on the file at most kWindowBusyWait; on any other thread the store's lock as
  // long as it is held and another program's lock the engine's busy time-out (kStoreReadWait).
  // EStoreBusy when either is not had by then, and nothing was copied, moved or changed.
  void MoveDataStore(const std::string& aNewFilename, bool aKeepOriginal);
  // Longer than a batch of the writer keeps the store (TStoreWriter::kBatchTime), well under what
  // an operator takes for a frozen window.
  static constexpr std::chrono::milliseconds kStoreMoveWait = TControlStore::kStoreMoveWait;

  // ---------------------------------------------------------------------------------------------
  // The scan thread (QMControlScanThread.cpp), created, started and freed on the main thread.

  // Frees an existing scan thread, creates a new one wired to this controller's handlers and
  // starts it; it idles until the scan state is psRunning. The owner calls it once right after
  // constructing the controller (a controller without a thread never reaches psRunning).
  void CreateScanThread();
  // The end handler of the scan thread, queued to the main thread when the thread ends: all
  // discharges of the system end, the thread object is released. aThread names the thread that
  // ended; a thread already replaced or freed is left alone.
  void OnScanThreadTerminate(const TScanThread* aThread);
  // Test aid: the scan thread raises "User initiated exception (for testing purposes)" in its
  // next pass.
  void DoScanException();
  TScanThread* ScanThread() const { return fScanThread.get(); }

  // ---------------------------------------------------------------------------------------------
  // Scan scheduling and the user's requests (QMControlSchedule.cpp). ChooseScanType and the
  // recording handlers run on the scan thread; the requests, cancellation and setters come from the
  // main, HTTP and Modbus threads and only touch atomics (requesters serialise among themselves).

  // Where the next scheduled scan of each kind falls on the day's grid, from the last one.
  TDateTime NextVScanTime() const;
  TDateTime NextZScanTime() const;
  // The same after a last ohmic scan at aLast.
  TDateTime NextZScanTime(TDateTime aLast) const;
  // The local time at which the next scheduled voltage pass is due, as the clocks stand now: the
  // same as NextVScanTime until the wall clock steps, and Now when it is due (any thread). With
  // aTick, also where the monotonic clock stands or will stand then.
  TDateTime NextVScanDue(plat::TTick* aTick = nullptr) const;
  // The last scan of each kind at a local time (its tick: where the monotonic clock was then, as
  // the clocks stand now).
  void SetLast_V_scan(TDateTime aValue) { fSchedule.SetLastV(aValue); }
  void SetLast_Z_Scan(TDateTime aValue) { fSchedule.SetLastZ(aValue); }
  // The operator's setters: logged and true when accepted.
  bool UserSetVScanFreq(int aValue);
  bool UserSetZScanFreq(int aValue);
  bool UserSetRescanDelay(int aMinutes);
  bool CanRequestVScan() const;
  bool CanRequestZScan() const;
  bool RequestVScan();
  // With aTrackAndLimit the request counts towards the daily limit of five and is refused at it.
  bool RequestSystemZScan(bool aTrackAndLimit);
  // The string is kept as its battery and string numbers and looked up when a pass takes it.
  bool RequestStringZScan(const TBattery_string* aString);
  bool ZScanLimited() const;
  int DailyZScanCount() const { return fDailyZScanCount.load(); }
  bool ResetDailyZScanLimit();
  bool CancelZScan();
  // Gives the strings of the user's ohmic scan their own requests (scan thread).
  void StartUserZScan();
  bool VScanRequested() const { return fVScanRequested.load(); }

  // Surveillance recording: the scan thread records, these move its state.
  void StartRecording(const std::string& aFilename);
  void StopRecording();
  void TestRecordingCommunications();
  bool Recording() const { return fRecordingState.load() == psRunning; }
  bool CanRequestRecording() const { return CanRequestZScan(); }
  TProcessState RecordingState() const { return fRecordingState.load(); }
  TProcessState RecordingTestState() const { return fRecordingTestState.load(); }
  void SetMinRecordingPeriod(int aValue) { fSettings.MinRecordingPeriod = aValue; }
  void OnAfterRecordingStart();
  void OnAfterRecordingStop();
  void OnAfterRecordingTest();

  // ---------------------------------------------------------------------------------------------
  // Thermal runaway (TThermalProtection, QMControlThermal.h). The handlers run on the scan thread; DisconnectString
  // and ReconnectString also on the main thread. The model is read and changed under the model
  // write lock; the contact commands (SDC, CDC) go out after it is released; relays 10 and the
  // disconnect relays only get wanted states, switched at the end of the pass.

  void OnCellThermalStateChange(TCell_panel* aSender, TThermalState aPrevState, TThermalState aNewState) {
    fThermal.OnCellThermalStateChange(aSender, aPrevState, aNewState);
  }
  // Raises EThermalRunaway for a string without a current clamp.
  void OnStringThermalStateChange(TBattery_string* aString, TThermalObject aAlarmObject, TThermalState aPrevState,
                                  TThermalState aNewState);
  void OnSystemThermalStateChange(plat::TObject* aSender, TThermalState aPrevState, TThermalState aNewState) {
    fThermal.OnSystemThermalStateChange(aSender, aPrevState, aNewState);
  }
  void DisconnectString(TBattery_string* aString) { fThermal.DisconnectString(aString); }
  void ReconnectString(TBattery_string* aString) { fThermal.ReconnectString(aString); }
  void PublishCellThermalAlarm(TThermalState aPrevState, TThermalState aNewState, TCell_panel* aCell) {
    fThermal.PublishCellThermalAlarm(aPrevState, aNewState, aCell);
  }
  void PublishStringThermalAlarm(TThermalState aPrevState, TThermalState aNewState, TBattery_string* aString) {
    fThermal.PublishStringThermalAlarm(aPrevState, aNewState, aString);
  }

  // ---------------------------------------------------------------------------------------------
  // DCM loop start-up (QMControlStartup.cpp), on the thread that starts scanning while the scan
  // thread idles: link commands with no lock, model changes under short write guards, grid changes
  // under the grid lock. The callbacks are skipped when empty and never called for a remote start.

  // The unit reported aDCMCount DCMs: true when the grid agrees or the operator goes on.
  bool CheckDCMCount(int aCUNo, int aDCMCount, bool aRemote);
  // The unit's type into the model and grid; the thermal outputs cleared at the first start-up.
  void RequestCUInfo(int aCUNo);
  // Versions, models and abilities of every DCM of the grid.
  bool Check_DCM_Versions(bool aRemote);
  int InitializationCount() const { return fInitializationCount; }

  std::function<void()> OnStartup_BeforeCheckCU;
  std::function<void(int aCUNo, int aDCMCount)> OnStartup_AfterCheckCU;
  std::function<void(int aCUNo, int aExpectedDCMCount, int aActualDCMCount, bool& aContinue)>
      OnStartup_IncorrectDCMCount;
  std::function<void(const std::vector<int>& aCUList, bool& aIgnore)> OnStartup_CUsInError;
  std::function<void(int aCUNo, int aDCMNo)> OnStartup_BeforeCheckDCMVersion;
  std::function<void(int aCUNo, int aDCMNo, const std::string& aExpectedVersion, const std::string& aActualVersion,
                     bool& aAbort)>
      OnStartup_DCMVersionChange;
  std::function<void()> OnStartup_AfterCheckDCMVersions;

  // ---------------------------------------------------------------------------------------------
  // Events wired by the main window

  TTranslateFunc OnTranslate;
  std::function<void()> OnStartup_Fail;

 private:
  friend struct TQMControlDescription;
  // The schedule's spans of days as the JSON form reads them.
  double VoltageScanSpan() const { return fSchedule.VoltageSpan; }
  double ImpedanceScanSpan() const { return fSchedule.ImpedanceSpan; }
  // The last discharge's fields as the JSON form reads them (no guard of its own).
  double LastDischargeDurationField() const { return fEpisodes.LastDurationUnlocked(); }
  const std::string& LastDischargeFileNameField() const { return fEpisodes.LastFileNameUnlocked(); }
  // The time of the controller's clock.
  TDateTime Now() const { return fNow(); }
  // Construction steps 3 to 18 (the log exists).
  void Construct(std::shared_ptr<plat::IMessageSink> aParentHandle, TEventQueueFactory aEventQueue);
  bool InitializeDCMLoop(bool aRemote);
  // Scanning was told to stop while it started, or the program is stopping.
  bool StartupStopped() const;
  void ReadControllerKeys();
  template <class... A>
  void StoreLog(std::string_view aFormat, const A&... aArgs);
  void QueueEvent(std::unique_ptr<TWSEvent> aEvent);
  void CheckAlarmTarget(const TQMAlarmSettings& aAlarms) const;
  // The grid into the configuration file when it changed (the control units' types of a start),
  // unless another file was saved as the default meanwhile: then the log says it was left.
  void WriteChangedGrid();
  std::string AlarmSettingsLogText(const TQMAlarmSettings& aAlarms) const;
  void OnChargeDetected(TBattery& aBattery, TChargeData& aData);
  void OnChargeQualified(TBattery& aBattery, TChargeData& aData);
  void OnChargeEnded(TBattery& aBattery, TChargeData& aData, TChargeState aOldState);

  TClockFunc fNow;
  TLockedQueue<TRemoteCommandBase> fRemoteCommands{kRemoteCommandLimit};
  std::atomic<bool> fAtexDcmFound{false};
  // The event store, its writer, its lock and its waits.
  TControlStore fStore;
  // Says how "quellmark.ini" was read: the values read otherwise than written (the log, the
  // console) and the refused ones with their defaults (the log, the console, the start's notices).
  void SaySettingsAsRead();
  std::atomic<TAlarmResetState> fAlarmResetState{arNotRequested};
  std::shared_ptr<IEventQueue> fEventQueue;
  std::unique_ptr<TBms> fBms;
  std::unique_ptr<TQMDataGrid> fGrid;
  std::atomic<bool> fInitializedLoop{false};
  bool fInitialized = false;
  int fInitializationCount = 0;
  std::unique_ptr<TDataRecorder> fDataRecorder;
  std::unique_ptr<TBaseChargeData> fRechargeData;
  // The values of "quellmark.ini" and the start's notes of the settings.
  TControlSettings fSettings;
  // The system's discharge, the last recorded one, the episode files waiting to be finished.
  TChargeEpisodes fEpisodes;
  bool fDemoMode = false;
  std::string fRecordingFilename;
  // The intervals, the daily scan time and the schedule's kept moments.
  TScanSchedule fSchedule;
  // The scan thread writes these two (passes and the rollover); any thread reads them.
  std::atomic<int> FLastFullColumn{-1};
  std::atomic<TQMScanMode> FScanType{smBackground};
  mutable std::mutex fDefaultReplacedMutex;
  std::string fDefaultReplacedBy;  // the file saved as the default since the model was built
  std::shared_ptr<plat::IMessageSink> fHwndParent;
  std::unique_ptr<TQMConfig> fConfig;
  std::unique_ptr<TRelays> fRelays;
  std::atomic<TProcessState> fScanState{psStopped};
  std::atomic<TStartupScanState> fStartupScanState{ssStartPending};
  std::unique_ptr<TQMSystem> fSystem;
  std::atomic<TUserScanType> fUserZScanRequest{rtNone};
  std::unique_ptr<TQM_Calculator> qm_calculator;
  std::unique_ptr<TLogfile_manager> fLog;
  // The link's data module, when this controller created it.
  std::unique_ptr<TPComm_Form> fPCommForm;

  // The alarm rows of each battery, string, probe and type, one record after the other (any thread
  // that saves alarms; a leaf lock of its own): a row's end is named after its start, and the next
  // row of the key starts by the wall clock, never before the end of the row before it. With the
  // whole seconds of the last name in UTC, which the row stores.
  struct TAlarmRows {
    plat::TTimeline Rows;
    int64_t UtcSeconds = 0;
  };
  std::mutex fAlarmRowsLock;
  std::map<std::tuple<int32_t, int32_t, int32_t, std::string>, TAlarmRows> fAlarmRows;
  void NameOnItsRows(TAlarmEvent& aEvent);

  // Scan events, outputs and rollover.
  friend class TQMControlScanPeer;  // tests set the pass type and the clock-driven fields
  bool ProgressRule() const;
  void SaveReadingsToGrid(TScanResult aResult);
  void StoreReadings(bool aIncludeOhmic);
  void PostModelRef(TSystemEvent aEvent, int aBattery, int aString);
  // The same as a notice (a data-ready notice: the window reads the state it shows when it runs).
  void PostModelNotice(TSystemEvent aEvent, int aBattery, int aString);
  std::atomic<int> fRolloverCount{0};
  std::atomic<int> fDailyZScanCount{0};
  std::atomic<bool> fAllSystemsLastDisabled{false};
  std::atomic<TScanState> fUserZScanState{ssNotStarted};
  std::atomic<uint16_t> Fdays_history{0};

  // The scan thread and what it reads of this controller.
  friend class TQMControlScanAccess;
  void FreeScanThread();
  std::unique_ptr<IScanControl> fScanAccess;
  std::unique_ptr<TScanThread> fScanThread;

  // Scheduling, requests, recording, thermal outputs, start-up.
  friend class TQMControlSchedulePeer;  // tests set the scan state and the request fields
  TQMScanMode SelectScanType(TDateTime aNow, plat::TTick aTick);
  TBattery_string* FindString(int aBatteryNo, int aStringNo) const;
  std::atomic<bool> fVScanRequested{false};
  // The user's waiting ohmic request as the requester made it: its TUserScanType << 32, and for a
  // single string the battery number << 16 | the string number. The pass that takes the request
  // reads it from here (the end of the previous pass may have reset fUserZScanRequest meanwhile).
  std::atomic<uint64_t> fUserZScanTarget{0};
  std::atomic<TProcessState> fRecordingState{psStopped}, fRecordingTestState{psStopped};
  // Serialises the requesters (main, HTTP and Modbus threads); never taken by the scan thread.
  std::mutex fRequestLock;
  // Thermal runaway's handlers, on this controller's public interface.
  TThermalProtection fThermal{*this};
};

// The running grid is not written over the file saved as the default (TQMControl::
// CheckRunningGridMayBeSaved): the message in English; the window says it in the operator's
// language (TQMControl::RunningGridRefusal).
class EDefaultReplaced : public EGridFileError {
 public:
  using EGridFileError::EGridFileError;
};

// A string that cannot take part in thermal-runaway handling.
class EThermalRunaway : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The process-wide controller (the Modbus register map, the server-rendered pages and the cycle
// writer reach it through this); null while none exists.
TQMControl* QMControl();

// The JSON writer of one charge cycle (a TCycleRecord) for the cycles API: {"ID":..,"State":"..",
// "BatteryNo":..,"BatteryName":"..","StartTime":"..","EndTime":"..","Events":[..]} without blanks;
// the events of the cycle come from the controller's store, newest first, written with the options
// given. Any thread.
void SerializeCycleRecord(kor::TJSONSerializer& aWriter, const plat::TObject* aValue, bool aHumanReadable,
                          bool aDontStoreDefault, bool aFullExpand);
// Registers SerializeCycleRecord with the framework's JSON serializer (the controller does it when
// it is created).
void RegisterCycleRecordSerializer();
