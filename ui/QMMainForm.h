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
// QMMainKeys.cpp (the service keys and the continuous cell ping), QMMainSurveillance.cpp (the
// surveillance page), QMMainService.cpp (the event database's reset and download).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/QMTypes.h"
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
class TQMDataGrid;

// Seams the lead wires at merge: the settings password (true: given) and the configuration
// editor's validation of a loaded grid (true: valid). Defaults: allow, no check.
struct TQmMainHooks {
  static std::function<bool(const std::string& aCaption)>& RequestPassword();
  static std::function<bool(TQMDataGrid& aGrid)>& ValidateGrid();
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

  // --- alert actions
  void OnNotScanningAlertClick(TAlert* aAlert);
  void OnAutoStartAlertClick(TAlert* aAlert);
  void ClearThermalWarnRelay(TAlert* aAlert);
  void OnThermalAlertClick(TAlert* aAlert);

  // --- status bar, list and caption
  std::string StatusText() const;
  void SetStatusText(const std::string& aText);
  std::string InfoText() const;
  void SetInfoText(const std::string& aText);
  void SetRunningTimeText(const std::string& aValue);
  void AddSystemStatusLine(const std::string& aText, bool aAlsoStatus = false);
  void AddTimedStatusLine(const std::string& aText);
  void ShowInfoMessage(const std::string& aMessage, bool aShowInListBox, bool aShowTimeStamp);
  std::string GetRunStateText() const;
  void ShowIdleStatus();
  void RefreshRunningTime();
  void UpdateCaption();
  void OnFormResize(plat::TObject* Sender);
  // Panel 2's icon: -1 empty, else the image (0 and 2 warning frames, 1 connected).
  int ConnectionIconIndex();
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
  bool PingContinuousChecked() const { return fPingChecked; }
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

  std::string Text(const char* aKey) const;
  std::string CommonText(const char* aKey) const;

 private:
  void OnStartupCreateObjects();
  void InitStatusDisplay();
  void CloseMainWindow();
  bool LoadGridChecked();
  void ReloadFileLists();
  TBattery* BatteryOf(const plat::Message& aMessage) const;
  TBattery_string* StringOf(const plat::Message& aMessage) const;
  void ShowDischargeStart();
  void ShowDischargeStop();
  void ShowAllSystemsDisabled();
  void ShowCellsDisabled(int aCUNo);
  void CreateSurveillancePage();
  void SetPingChecked(bool aChecked);

  TQmServerPorts fPorts;
  std::shared_ptr<plat::MessageQueue> fWindow;
  std::unique_ptr<TQmMainServices> fServices;
  std::unique_ptr<TQMControl> fControl;
  TQMConfig* fConfig = nullptr;
  TQMSystem* fSystem = nullptr;
  std::unique_ptr<TBattery_display> fBattDisplay;
  std::unique_ptr<TFormThermalAlert> fThermalAlert;
  bool FBattery_built = false;
  bool fFormShowComplete = false;
  bool fTerminated = false;
  bool fCloseQueryRemoved = false;
  TDateTime fConnectTimeout{0};
  mutable std::mutex fStatusLock;  // FStatusText and the status bar's panels
  std::string FStatusText;
  int FRunningImageIndex = 0;
  bool FDisplayRunningTime = false;
  bool fToggleConnectWarn = false;
  std::string fLastStatusString;
  bool fAllSystemsDialogShown = false;
  bool fCellsDisabledShown = false;
  int fCellLayouts = 0;
  bool fServicesStopped = false;
  bool fPingChecked = false;
};
QM_DECLARE_TYPEINFO(TFrmQMMain);
