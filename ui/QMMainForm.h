#pragma once
// The main window: the application shell. It owns the controller and the server front, drives the
// start of the whole system on the main thread (settings, registry key, configuration grid, model,
// servers, automatic start), handles what worker threads post to it (scan progress, alarms,
// thermal states, the central server's state, remote commands), shows the status bar, status list
// and alerts, and closes the system down in order. Main thread; the status text alone is read by
// server pool threads (under its own lock).
//
// Files by concern: QMMainForm.cpp (creation, start-up, shutdown), QMMainNotify.cpp (worker
// notifications and remote commands), QMMainStatus.cpp (status bar, list, caption, timers),
// QMMainMenus.cpp (the menu bar: its items, opening rules and handlers), QMMainPopups.cpp (the cell,
// string and battery pop-ups), QMMainActions.cpp (the operations the menus share: alarm settings,
// graphs, autoset, configuration, BMS, data files), QMMainKeys.cpp (the service keys and the
// continuous cell ping), QMMainSurveillance.cpp (the surveillance page), QMMainService.cpp (the
// event database's reset and download).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/OperatorText.h"
#include "core/base/QMTypes.h"
#include "platform/Clock.h"
#include "platform/ExtCtrls.h"
#include "platform/Spin.h"
#include "platform/Forms.h"
#include "platform/Messages.h"
#include "platform/StdCtrls.h"
#include "platform/Timers.h"
#include "ui/QMMainServices.h"

class TQMControl;
class TQMConfig;
class TQMSystem;
class TQMSystemPageControl;
class TBattery_display;
class TAlertsView;
class TAlert;
class TBattery;
class TBattery_string;
class TCell_panel;
class TlxLangLinked;
class TFormThermalAlert;
class TFrmQmDialog;
class TFrmRemoteConnect;
class TQMDataGrid;
namespace plat {
class TImageList;
class TMainMenu;
class TMenuItem;
class TPopupMenu;
class TTabSheetBase;
class TPageControlBase;
}  // namespace plat

// The seam the window program fills: the settings password (true: given). Default: allow.
struct TQmMainHooks {
  static std::function<bool(const std::string& aCaption)>& RequestPassword();
  // Applies the named style as the window is created (the setting "Theme" under "UseThemes", else
  // the plain style); one that cannot be applied is ignored. True when a custom style is active
  // afterwards. Default: nothing is applied, the plain style stays.
  static std::function<bool(const std::string& aStyle)>& ApplyStyle();
};

class TFrmQMMain : public plat::TForm {
 public:
  // Creation runs FormCreate: the controller (its scan thread idles), the web objects and routes;
  // no server runs and no model exists yet.
  TFrmQMMain(plat::TComponent* AOwner, TQmServerPorts aPorts = {});
  ~TFrmQMMain() override;

  // The window's queue: workers post here; the interface drains it on the main thread.
  const std::shared_ptr<plat::MessageQueue>& WindowQueue() const { return fWindow; }
  TQMControl* Control() const { return fControl.get(); }
  TQmMainServices& Services() { return *fServices; }
  bool BatteryBuilt() const { return FBattery_built; }
  // Called when the window has closed for good (the program's loop ends); FormClose runs it.
  std::function<void()> OnTerminate;
  // True once the application was asked to end (registry key refused, the close allowed).
  bool Terminated() const { return fTerminated; }

  // --- components
  plat::TGroupBox* grpSystemStatus;
  plat::TListBox* Lstb_system_status;
  plat::TGroupBox* grpAlerts;
  TAlertsView* AlertsPanel;
  plat::TImage* imRunning;
  plat::TLabel* lblDischargeTimer;
  plat::TPanel* pnlDischargeTimer;
  plat::TLinkLabel* lblHideDischargeTimer;
  plat::TLabel* lblHWRead;
  plat::TLabel* lblRecordingError;
  plat::TLabel* lblRecordingCount;
  plat::TLabel* lblRecordingStart;
  // The surveillance page: lies over the status list while a recording runs.
  plat::TPanel* tsSurveillance;
  plat::TLabel* lblRecording;
  plat::TLabel* lblMinimumRecordingPeriod;
  plat::TSpinEdit* spinRecordingPeriod;
  plat::TButton* btnStopRecording;
  TQMSystemPageControl* SystemPageControl;
  plat::TStatusBar* StatusBar;
  plat::TImageList* ilConnected;
  plat::TImageList* Battery_imagelist;     // the status squares of battery and string tabs
  plat::TImageList* ilThermalStringIcons;  // a string tab's thermal icon: 0 normal, 1 warn or cutoff
  plat::TImageList* AlertViewImageList;    // the alert levels' icons
  plat::TImageList* ilRunning;             // the frames of the running animation
  plat::TTimer* AutoStartTimer;
  plat::TTimer* StartupConnectTimer;
  plat::TTimer* ConnectStatusTimer;
  plat::TTimer* CellDrawTimer;
  plat::TTimer* DischargeTimer;
  plat::TTimer* cellPingTimer;
  TlxLangLinked* lxLang1;

  // --- start-up
  void FormCreate(plat::TObject* Sender);
  void FormShow(plat::TObject* Sender);
  bool OpenRegistryKey();
  void OnTimer_ConfigAndAutoStart(plat::TObject* Sender);
  bool LoadStartupConfiguration();
  bool BuildBatteries();
  void OnStartupConnectTimer(plat::TObject* Sender);
  bool LoadConfiguration(bool aAskRestart, bool aAskDefault);
  bool StartScanning(bool aRemote);
  void StopScanning(bool aFromRemote);
  void StopCellPing();
  // The controller's start-up notifications.
  void OnStartupBeforeCheckCU();
  void OnStartupAfterCheckCU(int aCUNo, int aDCMCount);
  void OnStartupBeforeCheckDCMVersion(int aCUNo, int aDCMNo);
  void OnStartupDCMVersionChange(int aCUNo, int aDCMNo, const std::string& aExpected, const std::string& aActual,
                                 bool& aAbort);
  void OnStartupAfterCheckDCMVersions();
  void OnStartupIncorrectDCMCount(int aCUNo, int aExpected, int aActual, bool& aContinue);
  void OnStartupCUsInError(const std::vector<int>& aCUList, bool& aIgnore);
  void OnStartupFail();

  // --- shutdown
  void FormCloseQuery(plat::TObject* Sender, bool& CanClose);
  void FormClose(plat::TObject* Sender, plat::TCloseAction& Action);
  void StopServices();
  // The end of the session: nothing may refuse; aLogoff picks the log line.
  void EndSession(bool aLogoff);
  // The quick exit's question and answer.
  void QuickExit();

  // --- notifications (the window's queue)
  void WndProc(const plat::Message& aMessage);
  void WMSystemEvent(const plat::Message& aMessage);
  void WMRecordingState(const plat::Message& aMessage);
  void WMAutosetResult(const plat::Message& aMessage);
  void WMAutoStartChanged(const plat::Message& aMessage);
  void WMAppServerState(const plat::Message& aMessage);
  void WMStringThermalState(const plat::Message& aMessage);
  void WMSystemThermalState(const plat::Message& aMessage);
  void WMThermalHardwareAlert(const plat::Message& aMessage);
  void WMRemoteCommand(const plat::Message& aMessage);
  void ShowScanningState(int aState);
  void ShowAutoStartState(bool aOn);
  void ShowConnectionState(TConnectState aState);
  // Every second: the status bar's "connecting" of a stopped system becomes "disconnected" once the
  // try has failed (tries after the first fail untold).
  void RefreshConnectionStatus();

  // --- the central-server dialog (made at the first show through the window registry, kept to the end)
  TFrmRemoteConnect* RemoteConnectForm() const;
  // Makes the dialog when it does not exist yet and shows it.
  void ShowRemoteConnect();
  // Panel 2's hint: "hintConnected" or "hintNotConnected" while the dialog exists, else empty.
  std::string ConnectionHint() const;
  // The status bar's hint at a point of the bar: over panel 2 the connection hint, elsewhere the
  // bar's own.
  std::string StatusBarHint(int aX, int aY) const;

  // --- alert actions
  // The "Not Scanning" alert, whose action starts scanning (one per type: a second one merges).
  void AddNotScanningAlert();
  void OnNotScanningAlertClick(TAlert* aAlert);
  void OnAutoStartAlertClick(TAlert* aAlert);
  void ClearThermalWarnRelay(TAlert* aAlert);
  void OnThermalAlertClick(TAlert* aAlert);

  // --- status bar, list and caption
  // A text the window writes at run time, made from the language's texts: made again in the new
  // language when the operator switches (a text given as it is stays as it is).
  using TTextMaker = std::function<std::string()>;
  TTextMaker TextOf(const char* aKey) const;
  std::string StatusText() const;
  void SetStatusText(const std::string& aText);
  void SetStatusText(TTextMaker aMake);
  std::string InfoText() const;
  void SetInfoText(const std::string& aText);
  void SetInfoText(TTextMaker aMake);
  void SetRunningTimeText(const std::string& aValue);
  void AddSystemStatusLine(const std::string& aText, bool aAlsoStatus = false);
  void AddTimedStatusLine(const std::string& aText);
  void ShowInfoMessage(const std::string& aMessage, bool aShowInListBox, bool aShowTimeStamp);
  // The status of the scan as the window shows it: "active" while scanning, "stopped" otherwise,
  // "stopped, all systems inoperative" while the loop has lost every string (the scan goes on
  // looking for it), the unit whose loop is being healed, the units disabled while others are
  // monitored (never "active" then), and that alarms are not being recorded, with why, while the
  // event store does not take them.
  std::string GetRunStateText() const;
  std::string RunStateText(bool aScanning) const;
  // Looks (every second) whether the event store records alarms: a change says so in the status
  // list, with the time; the scan passes' lists keep that line while alarms are not recorded, and
  // the line that they are recorded again for a minute. The status line keeps saying it while it
  // lasts. So does a database that another program put in the store's place, once the store
  // records in it (with the time it did). Reads atomics and looks at the database's path only:
  // never waits for the store.
  void RefreshRecordingState();
  // The control units the system disabled (their strings lost), each with the time the window
  // learnt it, until they answer again.
  const std::map<int, TDateTime>& UnitsDisabled() const { return fUnitsDisabled; }
  // The text key of what the window says while alarms are not being recorded; null while they are.
  const char* UnrecordedKey() const { return fUnrecordedKey; }
  // True from the notice that every string is lost until the one that the systems are back.
  bool AllSystemsLost() const { return fAllSystemsLost; }
  // The control units whose loop is being healed now (from the notice that it started until the one
  // that it ended).
  std::vector<int> LoopsHealing() const;
  void ShowIdleStatus();
  // The status panel as wide as its text needs in the current language (no narrower than the
  // layout makes it), the information panel giving way. The status list keeps the layout's width
  // (its long lines are cut, and shown whole on hover), and so do the alerts beside it.
  void FitStatusWidths();
  void RefreshRunningTime();
  void UpdateCaption();
  void OnFormResize(plat::TObject* Sender);
  // The translation component's language change: the caption is composed again.
  void onChangeLanguage(plat::TObject* Sender);
  // Panel 2's icon: -1 empty, else the image (0 and 2 warning frames, 1 connected). Each call is one
  // repaint of the panel: the warning frames alternate.
  int ConnectionIconIndex();
  // Takes the next icon and repaints the status bar only when it differs from the one shown.
  void RefreshConnectionIcon();
  // The icon panel 2 shows now (-1 none).
  int ShownConnectionIcon() const { return fConnectIcon; }
  void StatusBarClick();
  void StatusBarDblClick(int aX);
  bool DisplayRunningTime() const { return FDisplayRunningTime; }
  int RunningImageIndex() const { return FRunningImageIndex; }

  // --- timers
  void CellDrawTimerTimer(plat::TObject* Sender);
  void ConnectStatusTimerTimer(plat::TObject* Sender);
  void DischargeTimerTimer(plat::TObject* Sender);
  void OnClickHideDischargeTimer();
  void OnTimer_PingCell(plat::TObject* Sender);
  int SystemPageControlGetImageIndex(int aBatteryIndex) const;
  // The hint of the battery or string tab under the mouse (the battery and string page controls).
  void SystemPageControlMouseMove(plat::TObject* Sender, plat::TShiftState Shift, int X, int Y);
  void SystemPageControlChange(plat::TObject* Sender);
  void GetStringThermalIcon(TBattery_string* aString, plat::TIcon& aIcon) const;
  // How many times the cells were laid out (the resize timer's work).
  int CellLayoutCount() const { return fCellLayouts; }
  TCell_panel* CellBeingPinged = nullptr;
  TCell_panel* PopupCell = nullptr;  // the cell pop-up's current cell

  // --- service keys and the continuous cell ping (QMMainKeys.cpp)
  // The form previews every key; aKey := 0 when a key is consumed.
  void FormKeyDown(plat::TObject* Sender, uint16_t& aKey, plat::TShiftState aShift);
  // "Ping continuous" on aCell: it becomes the pinged cell, the timer and the check toggle, the
  // cell's flag follows the check.
  void TogglePingCell(TCell_panel* aCell);
  // The check of the cell pop-up's "Ping continuous".
  bool PingContinuousChecked() const;
  // The menu layer keeps its item in step (called with the new check).
  std::function<void(bool aChecked)> OnPingCheckChanged;

  // --- surveillance page (QMMainSurveillance.cpp)
  void tsSurveillanceResize(plat::TObject* Sender);
  void spinRecordingPeriodChange(plat::TObject* Sender);
  void lblHWReadDblClick(plat::TObject* Sender);
  void lblRecordingErrorDblClick(plat::TObject* Sender);
  // The stop button: the same as the menu item "Surveillance mode" while a recording runs.
  void btnStopRecordingClick(plat::TObject* Sender);

  // --- event database (QMMainService.cpp)
  // True while scanning is stopped; otherwise the "dlgStopQuellmark" error box and false.
  bool CheckScanningStopped();
  void mnuResetDBClick(plat::TObject* Sender);
  // "Download database..": a copy of the event database under a name the operator chooses.
  void mnuDownloadDBClick(plat::TObject* Sender);
  // The reset or the copy was refused because the database is in use (EStoreBusy): a line in the
  // log and the "dlgDBInUse" box.
  void DatabaseInUse(const std::string& aAction, const std::exception& aWhy);

  std::string Text(const char* aKey) const;
  std::string CommonText(const char* aKey) const;

  // --- menus (built with the form; captions and hints through the form's language)
  plat::TMainMenu* MainMenu1;
  plat::TMenuItem *File1, *mnuConnectServer, *N1, *Exit1, *N30, *mnuQuickExit;
  plat::TMenuItem *Run1, *mnuSystemStart, *mnuSystemStop;
  plat::TMenuItem *ViewGraphs1, *mnuViewCellHistory, *mnuViewDischargeFile, *mnuViewRechargeFile;
  plat::TMenuItem *ScanControl1, *mnuScanVoltage, *mnuScanOhmic, *N2, *mnuScanSettings;
  plat::TMenuItem *Alarms1, *mnuSetGlobalAlarms, *mnuAutosetSystem, *N3, *mnuAudibleAlarm, *mnuResetAlarms;
  plat::TMenuItem *Configuration1, *mnuHwDetect, *mnuViewConfig, *mnuLoadConfig, *mnuFullDuplex, *N4, *mnuResetDB,
      *mnuDownloadDB;
  plat::TMenuItem *BMSInterface1, *mnuGatewayOn, *mnuGatewayOff, *mnuSelectPort, *N5, *mnuModbus, *mnuBrowser;
  plat::TMenuItem *Diagnostics1, *mnuSystemTest, *N6, *mnuSurveillance, *mnuViewSurveillance, *N7, *mnuViewSystemTree,
      *mnuVerboseLog, *mnuLog485;
  plat::TMenuItem *Help1, *About1;

  plat::TPopupMenu* cellPopupMenu;
  plat::TMenuItem *pmCellLabel, *pmCellHwID, *pmCellHwAddress, *pmCellAlarmReason, *N8, *pmCellHistory, *pmCellGraph,
      *pmCellAlarms, *N9, *pmPingCell, *pmEnableCell, *pmDisableCell;
  plat::TPopupMenu* Popup_string;
  plat::TMenuItem *psStringName, *psStringHwID, *psStringVoltage, *N10, *psStringGraph, *psStringZScan, *N11,
      *psGlobalAlarms, *psBatteryAlarms, *psStringAlarms, *psAutosetString, *psThermal, *N12, *psEnable, *psDisable,
      *psSizeCells;
  plat::TPopupMenu* popup_battery;
  plat::TMenuItem *pbGlobalAlarms, *pbBatteryAlarms;

  // Opening rules of the menus (a menu's top item runs its rule as it opens).
  void OnClickRunMenu(plat::TObject* Sender);
  void ScanControl1Click(plat::TObject* Sender);
  void Alarms1Click(plat::TObject* Sender);
  void Configuration1Click(plat::TObject* Sender);
  void BMSInterface1Click(plat::TObject* Sender);
  void Diagnostics1Click(plat::TObject* Sender);
  void cellPopupMenuPopup(plat::TObject* Sender);
  void Popup_stringPopup(plat::TObject* Sender);
  void popup_batteryPopup(plat::TObject* Sender);

  // Menu actions.
  void mnuConnectServerClick(plat::TObject* Sender);
  void mnuViewCellHistoryClick(plat::TObject* Sender);
  void mnuScanVoltageClick(plat::TObject* Sender);
  void mnuScanOhmicClick(plat::TObject* Sender);
  void mnuScanSettingsClick(plat::TObject* Sender);
  void mnuAudibleAlarmClick(plat::TObject* Sender);
  void mnuResetAlarmsClick(plat::TObject* Sender);
  void mnuHwDetectClick(plat::TObject* Sender);
  void mnuViewConfigClick(plat::TObject* Sender);
  void mnuLoadConfigClick(plat::TObject* Sender);
  void mnuFullDuplexClick(plat::TObject* Sender);
  void mnuGatewayClick(plat::TObject* Sender);
  void mnuSelectPortClick(plat::TObject* Sender);
  void mnuModbusClick(plat::TObject* Sender);
  void mnuBrowserClick(plat::TObject* Sender);
  void mnuSystemTestClick(plat::TObject* Sender);
  void mnuSurveillanceClick(plat::TObject* Sender);
  void mnuLog485Click(plat::TObject* Sender);
  void mnuVerboseLogClick(plat::TObject* Sender);
  void About1Click(plat::TObject* Sender);
  // Cell pop-up actions.
  void pmCellHistoryClick(plat::TObject* Sender);
  void pmPingCellClick(plat::TObject* Sender);
  void pmEnableCellClick(plat::TObject* Sender);
  void pmDisableCellClick(plat::TObject* Sender);
  // String pop-up actions.
  void psStringZScanClick(plat::TObject* Sender);
  void psThermalClick(plat::TObject* Sender);
  void psEnableClick(plat::TObject* Sender);
  void psDisableClick(plat::TObject* Sender);

  // Shared operations of the menus.
  bool RequestPassword(const std::string& aCaption = {});
  // aElement: nullptr the system, else a battery, a string or a cell panel.
  void ShowAlarmSettings(plat::TObject* aElement);
  void ShowCellGraph(TCell_panel* aCell);
  void ShowStringGraph(TBattery_string* aString);
  void ReloadAlarms();
  void ApplyEditedConfig(TQMDataGrid& aGrid);
  bool SetBmsEnabled(bool aWanted, bool aAsk);
  void OnUserSelectBmsPort(int aNewPort);
  // After the link was asked to switch on (aWanted): a port that did not open is reported.
  void ReportBmsPortNotOpened(bool aWanted);
  // The information panel's text for the BMS port: "BMS disabled" for 0, else "BMS using com %d".
  static std::string BmsPortText(int aPort);
  // "Modbus/TCP" and "Browser Interface" checked exactly while their server is active.
  void ShowServerChecks();
  // aString nullptr: the whole system.
  void Autoset(TBattery_string* aString);
  // What the pop-ups act on: the pop-up's component, or the tab under its point.
  TCell_panel* GetPopupCell() const;
  TBattery_string* GetPopupString() const;
  TBattery* GetPopupBattery() const;
  plat::TTabSheetBase* TabSheetAtPoint(plat::TPageControlBase& aPageControl, plat::TPoint aScreenPoint) const;
  enum class TDataFileKind { Discharge, Recharge, Surveillance };
  void OpenDataFile(TDataFileKind aKind);
  // The history viewer on the program's folder (aFile empty) or on one data file; aDefaultRow the
  // data row picked at first (-1 none).
  void OpenHistoryViewer(int aDefaultRow, const std::string& aFile);

  // The windows that exist once in the process (nullptr when none is open).
  static plat::TForm* AlarmSettingsForm();
  static plat::TForm* ScanSettingsForm();
  static plat::TForm* AboutBoxForm();
  static plat::TForm* CellGraphForm();

 private:
  // What the destructor takes down: the queue, the process-wide references, the objects.
  void TakeDown();
  void OnStartupCreateObjects();
  // A configured BMS port that cannot be opened: the link off, port 0, and the operator told.
  void InitHttpPortAndBms();
  void InitStatusDisplay();
  void CloseMainWindow();
  bool LoadGridChecked();
  // The settings files hold nothing the start refuses (TQMControl::RefusedSettings); otherwise
  // every refusal is said in the log, on the console, in one box and in the status list, and false:
  // nothing is built, and the window says why until a model is.
  bool SettingsTaken();
  // Nothing is monitored because the start was refused: the status says it (aStatus), the
  // information panel what to do (aHelp), until a model is built; so does the box of a start asked
  // for meanwhile.
  void ShowStartRefused(const char* aStatus, const char* aHelp);
  // A box of aHeader and aLines, each under its heading (a file's name; none for an empty one), the
  // first of them only (the box stays within the screen), then how many more the log holds.
  struct TBoxLine {
    std::string heading, line;
  };
  void ShowLinesBox(const std::string& aHeader, const std::vector<TBoxLine>& aLines, plat::TMsgDlgType aType);
  // The start's notices (TQMControl::StartNotices: files put back, settings of quellmark.ini refused
  // with the defaults they take) in one box, once, after the start has begun monitoring.
  void ShowStartNotices();
  // The start's notices and the start's refusals as status-list lines; the list keeps them whatever
  // a scan pass writes.
  void AddStandingStatusLines();
  // A notice told while the window is open (TellOperatorInWindow), kept like the start's.
  void AddStandingStatusLine(const TOperatorText& aText);
  void ReloadFileLists();
  TBattery* BatteryOf(const plat::Message& aMessage) const;
  TBattery_string* StringOf(const plat::Message& aMessage) const;
  void ShowDischargeStart();
  void ShowDischargeStop();
  void ShowAllSystemsDisabled();
  void ShowAllSystemsRestored();
  void ShowCellsDisabled(int aCUNo);
  // seCUError: a control unit's loop is being healed (the status says so until it ends), the unit
  // answers again (a timed line), or the healing was given up.
  void ShowLoopRepair(const TLoopRepair& aRepair);
  // The control units whose strings the link lost, as the model has them now: each stands in the
  // status list ("Ctrl - N disabled @ time") and in the alerts from when the window learns it until
  // it answers again; the status says so meanwhile.
  void ShowUnitsDisabled();

  // --- lines of the status list that stand through the scan passes' rewrites
  // A line that stands for as long as what it says is true (Until none) or for a while (a unit that
  // answers again, alarms recorded again): its text in the current language followed by " @ " and
  // the time it happened, kept under a name of its own (one line per name).
  struct TStatusNotice {
    std::string Name;
    TTextMaker Make;
    TDateTime At{0};
    std::optional<plat::TTick> Until;
    std::string Shown;  // the line as the list shows it now
  };
  std::string NoticeLine(const TStatusNotice& aNotice) const;
  // Puts the notice in the list (in place of the line of one of the same name).
  void PutStatusNotice(const std::string& aName, TTextMaker aMake, TDateTime aAt, std::optional<plat::TTick> aUntil);
  // Takes the notice and its line out of the list.
  void DropStatusNotice(const std::string& aName);
  // After the list was started again: the notices that still stand, each a line (the others go).
  void AddStatusNotices();
  // The status list started again with the status line, the start's notices and the notices that
  // stand (a scan pass adds its operation after them).
  void RestartStatusList();
  // The tab of a battery or string whose status differs from the one it shows is drawn again.
  void ShowBatteryDataReady(TBattery* aBattery);
  void ShowStringDataReady(TBattery_string* aString);
  // Every tab whose status changed (the link lost or got back a control unit's strings at once).
  void ShowTabStatuses();
  // A label's text written at run time, and how to make it again in another language.
  void SetRunTimeCaption(plat::TLabel* aLabel, TTextMaker aMake);
  // The thermal pop-up's close: it is freed and forgotten.
  void ThermalDialogClose(plat::TCloseAction& aAction);
  void CreateMenus();
  void CreatePopups();
  bool AskToStopForDiagnostics();
  TBattery_string* PopupStringOf(plat::TPopupMenu& aMenu) const;
  std::string fLastOpenedFile;  // OpenDialog1's file name
  void CreateSurveillancePage();
  void SetPingChecked(bool aChecked);

  TQmServerPorts fPorts;
  std::shared_ptr<plat::MessageQueue> fWindow;
  std::unique_ptr<TQmMainServices> fServices;
  std::unique_ptr<TQMControl> fControl;
  TQMConfig* fConfig = nullptr;
  TQMSystem* fSystem = nullptr;
  std::unique_ptr<TBattery_display> fBattDisplay;
  // Components of the window: the thermal pop-up (freed when it closes) and the two notices of a
  // lost loop (kept, their text updated while they are open).
  TFormThermalAlert* fThermalAlert = nullptr;
  TFrmQmDialog* fAllSystemsDialog = nullptr;
  TFrmQmDialog* fCellsDisabledDialog = nullptr;
  std::unique_ptr<plat::TForm> fRemoteConnectForm;
  bool FBattery_built = false;
  bool fFormShowComplete = false;
  bool fTerminated = false;
  bool fCloseQueryRemoved = false;
  plat::TTick fConnectTimeout;  // the start-up's wait for the central server ends then
  mutable std::mutex fStatusLock;  // FStatusText and the status bar's panels
  std::string FStatusText;
  TTextMaker fMakeStatus, fMakeInfo;
  std::map<plat::TLabel*, TTextMaker> fRunTimeCaptions;
  bool fAllSystemsLost = false;
  std::map<int, int> fLoopsHealing;  // control unit -> attempts, while its loop is being healed
  // The configuration or the settings were refused at the start (or at a load): the status says
  // why ("statConfigRefused", "statSettingsRefused") and the information panel what to do, until a
  // model is built. nullptr while nothing was refused.
  const char* fRefusedStatus = nullptr;
  const char* fRefusedHelp = nullptr;
  // Lines the status list keeps for the whole run: the start's notices, what the start refused, and
  // what was told in the window later.
  // Rendered in the language of the moment each time the list is written again.
  std::vector<TOperatorText> fStandingLines;
  bool fStartNoticesShown = false;
  const char* fUnrecordedKey = nullptr;
  uint64_t fStoreReplacementsSeen = 0;  // the controller's count of replaced databases, as last said
  // The status list's standing notices, in the order they came. How long one stands is told by the
  // monotonic clock: a step of the wall clock neither keeps it nor drops it.
  std::vector<TStatusNotice> fNotices;
  std::map<int, TDateTime> fUnitsDisabled;
  int FRunningImageIndex = 0;
  bool FDisplayRunningTime = false;
  bool fToggleConnectWarn = false;
  int fConnectIcon = -1;
  int fToldConnectState = -1;  // the central-server connection's state as the last notice told it
  std::string fLastStatusString;
  int fCellLayouts = 0;
  bool fServicesStopped = false;
  std::string fTabHint;  // the tab hint shown last
};
QM_DECLARE_TYPEINFO(TFrmQMMain);
