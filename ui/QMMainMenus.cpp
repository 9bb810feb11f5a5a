// The main window's menu bar: the items, the rules that enable, check and hide them as a menu
// opens, and the handlers of the items. Engineer items ask for the settings password before they
// change anything; a refused password leaves everything as it was.

#include <filesystem>

#include "control/QMControl_type.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/base/dmLanguage.h"
#include "core/files/QMDataGrid.h"
#include "link/Commportdlg.h"
#include "link/QMComms.h"
#include "link/Sys_Main.h"
#include "link/Sys_Setup.h"
#include "link/UBms.h"
#include "net/qmWebFront.h"
#include "platform/Dialogs.h"
#include "platform/Format.h"
#include "platform/KeyState.h"
#include "platform/Menus.h"
#include "platform/Screen.h"
#include "platform/WindowRegistry.h"
#include "store/uDatastore.h"
#include "ui/QMMainForm.h"
#include "ui/aboutquellmark.h"
#include "ui/frmAnomalies.h"
#include "ui/qm_settings.h"
#include "ui/readconfig.h"
#include "ui/uSystemAlert.h"

namespace {

// Both pointers are non-null only while their window exists. The handler that creates a window
// also sets its OnFreed to put the pointer back to null, so a later click builds a new window and
// never touches a freed one. Standing at file scope, they are shared by the whole program and are
// meant for the main thread.
plat::TForm* gScanSettings = nullptr;
plat::TForm* gAboutBox = nullptr;

// Items appear in the order of these calls, since each one is added to its parent as it is made. A
// caption of "-" makes a separator. aClick may be left out, as the separators and the plain
// top-level menus do. The new item gets aOwner as its owner and is not deleted here.
plat::TMenuItem* AddItem(plat::TComponent* aOwner, plat::TMenuItem* aParent, const char* aName, const char* aCaption,
                         std::function<void(plat::TObject*)> aClick = nullptr) {
  auto* item = new plat::TMenuItem(aOwner);
  item->SetName(aName);
  item->Caption = aCaption;
  item->OnClick = std::move(aClick);
  aParent->Add(item);
  return item;
}

// Shift with Caps Lock on: the engineers' way to the hidden items.
bool ShiftWithCapsLock() { return plat::KeyState().ShiftDown() && plat::KeyState().CapsLockOn(); }

}  // namespace

// Null while the window is not open. The window can be freed between two calls, so ask again each
// time and don't keep the result.
plat::TForm* TFrmQMMain::ScanSettingsForm() { return gScanSettings; }
plat::TForm* TFrmQMMain::AboutBoxForm() { return gAboutBox; }

// The check itself is a hook installed from elsewhere. With no hook installed the answer is false,
// so the items that need a password do nothing and are not left open to everybody.
bool TFrmQMMain::RequestPassword(const std::string& aCaption) {
  auto& check = TQmMainHooks::RequestPassword();
  return check && check(aCaption);
}

// Must run before any opening rule or item handler, because they use the item pointers set here
// without testing them. The click handler of a top-level menu serves as its opening rule: it
// brings the items below it up to date before they are seen.
void TFrmQMMain::CreateMenus() {
  MainMenu1 = new plat::TMainMenu(this);
  MainMenu1->SetName("MainMenu1");
  plat::TMenuItem* root = MainMenu1->Items();
  // Turns a member function into a click handler. The inner lambda copies aHandler, which is gone
  // once this call returns, and holds the bare window pointer, so the items must not outlive the
  // window that owns them.
  auto on = [this](void (TFrmQMMain::*aHandler)(plat::TObject*)) {
    return [this, aHandler](plat::TObject* s) { (this->*aHandler)(s); };
  };

  File1 = AddItem(this, root, "File1", "&File");
  mnuConnectServer = AddItem(this, File1, "mnuConnectServer", "Connect to server..", on(&TFrmQMMain::mnuConnectServerClick));
  N1 = AddItem(this, File1, "N1", "-");
  Exit1 = AddItem(this, File1, "Exit1", "Exit", [this](plat::TObject*) { Close(); });
  // The window system here offers no system menu to extend: the quick exit ends the File menu.
  N30 = AddItem(this, File1, "N30", "-");
  mnuQuickExit = AddItem(this, File1, "mnuQuickExit", "Shutdown Quellmark", [this](plat::TObject*) { QuickExit(); });

  Run1 = AddItem(this, root, "Run1", "Start/Stop", on(&TFrmQMMain::OnClickRunMenu));
  // The false marks a start made at this window; WMRemoteCommand passes true for one asked for by
  // the server. The stop item below follows the same rule.
  mnuSystemStart = AddItem(this, Run1, "mnuSystemStart", "System active", [this](plat::TObject*) { StartScanning(false); });
  mnuSystemStop = AddItem(this, Run1, "mnuSystemStop", "System stop", [this](plat::TObject*) { StopScanning(false); });

  ViewGraphs1 = AddItem(this, root, "ViewGraphs1", "View graphs");
  mnuViewCellHistory = AddItem(this, ViewGraphs1, "mnuViewCellHistory", "View cell history",
                               on(&TFrmQMMain::mnuViewCellHistoryClick));
  mnuViewDischargeFile = AddItem(this, ViewGraphs1, "mnuViewDischargeFile", "View discharge file",
                                 [this](plat::TObject*) { OpenDataFile(TDataFileKind::Discharge); });
  mnuViewRechargeFile = AddItem(this, ViewGraphs1, "mnuViewRechargeFile", "View recharge file",
                                [this](plat::TObject*) { OpenDataFile(TDataFileKind::Recharge); });

  ScanControl1 = AddItem(this, root, "ScanControl1", " Scan control", on(&TFrmQMMain::ScanControl1Click));
  mnuScanVoltage = AddItem(this, ScanControl1, "mnuScanVoltage", "Scan voltage now", on(&TFrmQMMain::mnuScanVoltageClick));
  mnuScanOhmic = AddItem(this, ScanControl1, "mnuScanOhmic", "Scan ohmic-value now", on(&TFrmQMMain::mnuScanOhmicClick));
  N2 = AddItem(this, ScanControl1, "N2", "-");
  mnuScanSettings = AddItem(this, ScanControl1, "mnuScanSettings", "Scan settings", on(&TFrmQMMain::mnuScanSettingsClick));

  Alarms1 = AddItem(this, root, "Alarms1", "Alarms", on(&TFrmQMMain::Alarms1Click));
  mnuSetGlobalAlarms = AddItem(this, Alarms1, "mnuSetGlobalAlarms", "Set global battery alarms",
                               [this](plat::TObject*) { ShowAlarmSettings(nullptr); });
  mnuAutosetSystem = AddItem(this, Alarms1, "mnuAutosetSystem", "Autoset system alarms",
                             [this](plat::TObject*) { Autoset(nullptr); });
  N3 = AddItem(this, Alarms1, "N3", "-");
  mnuAudibleAlarm = AddItem(this, Alarms1, "mnuAudibleAlarm", "Audible alarm", on(&TFrmQMMain::mnuAudibleAlarmClick));
  mnuResetAlarms = AddItem(this, Alarms1, "mnuResetAlarms", "Reset alarm indicators", on(&TFrmQMMain::mnuResetAlarmsClick));

  Configuration1 = AddItem(this, root, "Configuration1", "Configuration", on(&TFrmQMMain::Configuration1Click));
  mnuHwDetect = AddItem(this, Configuration1, "mnuHwDetect", "H/w detect", on(&TFrmQMMain::mnuHwDetectClick));
  mnuViewConfig = AddItem(this, Configuration1, "mnuViewConfig", "View configuration", on(&TFrmQMMain::mnuViewConfigClick));
  mnuLoadConfig = AddItem(this, Configuration1, "mnuLoadConfig", "Load configuration", on(&TFrmQMMain::mnuLoadConfigClick));
  mnuFullDuplex = AddItem(this, Configuration1, "mnuFullDuplex", "Full duplex RS-485 support",
                          on(&TFrmQMMain::mnuFullDuplexClick));
  N4 = AddItem(this, Configuration1, "N4", "-");
  mnuResetDB = AddItem(this, Configuration1, "mnuResetDB", "Reset database..", on(&TFrmQMMain::mnuResetDBClick));
  mnuDownloadDB = AddItem(this, Configuration1, "mnuDownloadDB", "Download database..", on(&TFrmQMMain::mnuDownloadDBClick));

  BMSInterface1 = AddItem(this, root, "BMSInterface1", "BMS interface", on(&TFrmQMMain::BMSInterface1Click));
  mnuGatewayOn = AddItem(this, BMSInterface1, "mnuGatewayOn", "Gateway on", on(&TFrmQMMain::mnuGatewayClick));
  // Both gateway items share one handler, which tells them apart by Tag alone: 1 switches on, any
  // other value switches off.
  mnuGatewayOn->Tag = 1;
  mnuGatewayOff = AddItem(this, BMSInterface1, "mnuGatewayOff", "Gateway off", on(&TFrmQMMain::mnuGatewayClick));
  mnuGatewayOff->Tag = 0;
  mnuSelectPort = AddItem(this, BMSInterface1, "mnuSelectPort", "Select port", on(&TFrmQMMain::mnuSelectPortClick));
  N5 = AddItem(this, BMSInterface1, "N5", "-");
  mnuModbus = AddItem(this, BMSInterface1, "mnuModbus", "Modbus/TCP", on(&TFrmQMMain::mnuModbusClick));
  mnuBrowser = AddItem(this, BMSInterface1, "mnuBrowser", "Browser Interface", on(&TFrmQMMain::mnuBrowserClick));

  Diagnostics1 = AddItem(this, root, "Diagnostics1", "Diagnostics", on(&TFrmQMMain::Diagnostics1Click));
  mnuSystemTest = AddItem(this, Diagnostics1, "mnuSystemTest", "System test", on(&TFrmQMMain::mnuSystemTestClick));
  N6 = AddItem(this, Diagnostics1, "N6", "-");
  mnuSurveillance = AddItem(this, Diagnostics1, "mnuSurveillance", "Surveillance mode", on(&TFrmQMMain::mnuSurveillanceClick));
  mnuViewSurveillance = AddItem(this, Diagnostics1, "mnuViewSurveillance", "View surveillance data",
                                [this](plat::TObject*) { OpenDataFile(TDataFileKind::Surveillance); });
  N7 = AddItem(this, Diagnostics1, "N7", "-");
  mnuViewSystemTree = AddItem(this, Diagnostics1, "mnuViewSystemTree", "View system tree");
  mnuViewSystemTree->Enabled = false;
  mnuViewSystemTree->Visible = false;
  mnuVerboseLog = AddItem(this, Diagnostics1, "mnuVerboseLog", "Verbose error logging", on(&TFrmQMMain::mnuVerboseLogClick));
  mnuLog485 = AddItem(this, Diagnostics1, "mnuLog485", "Log 485 data", on(&TFrmQMMain::mnuLog485Click));

  Help1 = AddItem(this, root, "Help1", "H&elp");
  About1 = AddItem(this, Help1, "About1", "About", on(&TFrmQMMain::About1Click));
}

// ---------------------------------------------------------------------------------------------
// Opening rules

void TFrmQMMain::OnClickRunMenu(plat::TObject*) {
  // Both are disabled while a start or a stop is under way.
  mnuSystemStart->Enabled = fControl->ScanState() == psStopped;
  mnuSystemStop->Enabled = fControl->ScanState() == psRunning;
}

// The controller is asked once, as the menu opens. The two scan handlers test the Enabled flags
// set here and do not ask the controller again, so these flags decide whether a click does
// anything.
void TFrmQMMain::ScanControl1Click(plat::TObject*) {
  mnuScanOhmic->Enabled = fControl->CanRequestZScan();
  mnuScanVoltage->Enabled = fControl->CanRequestVScan();
}

// The audible mark must be taken from the controller here, because mnuAudibleAlarmClick works out
// the new state by flipping the mark. Resetting is offered only while no discharge is under way.
void TFrmQMMain::Alarms1Click(plat::TObject*) {
  mnuAudibleAlarm->Checked = fControl->audibleAlarm();
  mnuResetAlarms->Enabled = fControl->DischargeState() == csInactive;
}

void TFrmQMMain::Configuration1Click(plat::TObject*) {
  const bool idle = !fControl->Scanning();
  mnuFullDuplex->Enabled = idle;
  mnuHwDetect->Enabled = idle;
  mnuLoadConfig->Enabled = idle;
  mnuFullDuplex->Visible = fControl->RS485Mode() == rsFullDuplex && ShiftWithCapsLock();
  mnuFullDuplex->Checked = fControl->RS485Mode() == rsFullDuplex;
  // The database's actions run only while scanning is stopped (CheckScanningStopped): offered then.
  mnuResetDB->Enabled = fControl->Stopped();
  mnuDownloadDB->Enabled = fControl->Stopped();
}

// Both marks come from one reading, so exactly one of the two items is checked.
void TFrmQMMain::BMSInterface1Click(plat::TObject*) {
  const bool on = fControl->Bms().enabled();
  mnuGatewayOn->Checked = on;
  mnuGatewayOff->Checked = !on;
  ShowServerChecks();
}

// The server items are checked exactly while their server is active.
void TFrmQMMain::ShowServerChecks() {
  // Without a web front both items show unchecked. The marks are read from the servers themselves,
  // so after a failed switch they show what really runs and not what was asked for.
  const TQmWebFront* front = fServices->WebFront();
  mnuModbus->Checked = front && front->ModbusServer().Active();
  mnuBrowser->Checked = front && front->WebServerActive();
}

void TFrmQMMain::Diagnostics1Click(plat::TObject*) {
  // Anything but fully stopped counts as recording, so the service items stay in view while a
  // recording is starting or ending too.
  const bool recording = fControl->RecordingState() != psStopped;
  // The keys are read at the moment the menu opens: Shift with Caps Lock on, or Ctrl alone, brings
  // out the service items. Pressing them once the menu is open changes nothing until it is opened
  // again.
  const bool special = recording || ShiftWithCapsLock() || plat::KeyState().CtrlDown();
  mnuSystemTest->Enabled = !fControl->Scanning();
  mnuSurveillance->Enabled = fControl->CanRequestRecording();
  mnuSurveillance->Visible = special || recording;
  mnuViewSurveillance->Visible = special;
  N6->Visible = special;
  N7->Visible = special;
  // A log that is switched on shows its item even without the keys, so that anyone can see it is
  // running and turn it off. For example, with verbose logging on and no key held, this item is
  // visible while the separators and the surveillance data item are hidden.
  mnuVerboseLog->Visible = special || fControl->VerboseErrorLog();
  mnuVerboseLog->Checked = fControl->VerboseErrorLog();
  mnuLog485->Visible = special || LogRaw485Data();
  mnuLog485->Checked = LogRaw485Data();
  mnuViewSystemTree->Enabled = false;
  mnuViewSystemTree->Visible = false;
}

// ---------------------------------------------------------------------------------------------
// Items

void TFrmQMMain::mnuConnectServerClick(plat::TObject*) {
  // The window's one central-server dialog (made at the first show, fed every state message).
  ShowRemoteConnect();
}

void TFrmQMMain::mnuViewCellHistoryClick(plat::TObject*) {
  OpenHistoryViewer(-1, {});
}

// The flag is tested again because a click may arrive without the item being shown enabled; it
// holds the answer from the last opening of the menu.
void TFrmQMMain::mnuScanVoltageClick(plat::TObject*) {
  if (mnuScanVoltage->Enabled) fControl->RequestVScan();
}

void TFrmQMMain::mnuScanOhmicClick(plat::TObject*) {
  if (mnuScanOhmic->Enabled) fControl->RequestSystemZScan(false);
}

// The window is made at the first click and shown again at later ones, so there is never a second
// copy. It is not modal: the handler returns while the window is still open, which is why its end
// has to be learnt through OnFreed.
void TFrmQMMain::mnuScanSettingsClick(plat::TObject*) {
  if (!gScanSettings) {
    auto* settings = new TFrm_qmsettings(this, *fControl);
    settings->OnFreed = [] { gScanSettings = nullptr; };
    gScanSettings = settings;
  }
  gScanSettings->Show();
}

// The flipped mark is the new state and is handed to the controller. The reset flag in the
// configuration is cleared first, whichever way the alarm is switched.
void TFrmQMMain::mnuAudibleAlarmClick(plat::TObject*) {
  mnuAudibleAlarm->Checked = !mnuAudibleAlarm->Checked;
  fConfig->SetAudibleAlarmReset(false);
  fControl->SetaudibleAlarm(mnuAudibleAlarm->Checked);
}

// Two gates, the password and then the confirmation; anything but OK leaves the alarms standing.
// The log line comes before the reset, so the request is on record even if the reset throws.
void TFrmQMMain::mnuResetAlarmsClick(plat::TObject*) {
  if (!RequestPassword()) return;
  if (plat::Dialogs().MessageDlg(Text("dlgPromptEndAlarms"), plat::TMsgDlgType::mtConfirmation, plat::mbOKCancel,
                                 Text("cptWarning")) != plat::mrOk)
    return;
  Log("User requested alarm reset");
  fControl->ResetAllAlarms();
}

// While scanning, the diagnostic windows ask to stop first; true when they may go on.
bool TFrmQMMain::AskToStopForDiagnostics() {
  // This only asks. Stopping the scan is left to the caller, which must do it after a true answer.
  // When nothing scans, the answer is true and no box is shown.
  if (!fControl->Scanning()) return true;
  const std::string text = Text("IDS_20118") + "\n\n" + Text("IDS_20119") + "\n\n" + Text("IDS_20120");
  return plat::Dialogs().MessageDlg(text, plat::TMsgDlgType::mtWarning, plat::mbYesNo) == plat::mrYes;
}

void TFrmQMMain::mnuHwDetectClick(plat::TObject*) {
  if (fControl->Scanning()) {
    if (!AskToStopForDiagnostics()) return;
    // The password follows at once: the search itself waits for the link to be free.
    StopScanning(false);
  }
  if (!RequestPassword(Text("IDS_20121"))) return;
  // The search lives on the stack and is given a pointer to the configuration's timeouts, not a
  // copy. That holds because ShowModal returns only when the search is over, so the configuration
  // must not be replaced meanwhile.
  THW_Scan_Form search(fControl->working_directory(), fConfig->General().ReverseCurrent(), &fConfig->Timeouts(),
                       fControl->AtexDcmFound());
  search.ShowModal();
}

void TFrmQMMain::mnuViewConfigClick(plat::TObject*) {
  // A grid of one row or none counts as no configuration: with RowCount 1 the user gets the
  // message, with 2 the editor opens.
  if (fControl->Grid().RowCount() > 1) {
    TFrm_readconfig editor(this);
    // Set before ShowModal, which comes back only after the editor has closed. Edits reach the
    // system through this callback alone; nothing is read from the editor afterwards.
    editor.OnAfterEditConfig = [this](TQMDataGrid& aGrid) { ApplyEditedConfig(aGrid); };
    editor.ShowModal();
    return;
  }
  plat::Dialogs().MessageDlg(Text("IDS_20081") + "\n" + Text("IDS_20082") + "\n" + Text("IDS_20083"),
                             plat::TMsgDlgType::mtInformation, plat::mbOK);
}

void TFrmQMMain::mnuLoadConfigClick(plat::TObject*) {
  if (!RequestPassword(Text("IDS_20106"))) return;
  LoadConfiguration(true, true);
}

// Configuration1Click set the mark from the controller's mode, so flipping it gives the opposite
// of the mode in use.
void TFrmQMMain::mnuFullDuplexClick(plat::TObject*) {
  mnuFullDuplex->Checked = !mnuFullDuplex->Checked;
  fControl->SetRS485Mode(mnuFullDuplex->Checked ? rsFullDuplex : rsHalfDuplex);
}

// Serves both gateway items. A sender that is not a menu item is ignored, and choosing the state
// already in force simply sets it again.
void TFrmQMMain::mnuGatewayClick(plat::TObject* Sender) {
  const auto* item = dynamic_cast<plat::TMenuItem*>(Sender);
  if (item) SetBmsEnabled(item->Tag == 1, true);
}

void TFrmQMMain::mnuSelectPortClick(plat::TObject*) {
  if (!RequestPassword(Text("IDS_20154"))) return;
  TBms& bms = fControl->Bms();
  // Port 0 is taken as no port chosen, and then the info line is left alone. The number is copied
  // into the text maker, so the text keeps naming this port whatever is selected later.
  if (bms.Comm_port() != 0)
    SetInfoText([port = static_cast<int>(bms.Comm_port())] { return BmsPortText(port); });
  TFrmCommportdlg dialog(nullptr);
  dialog.OnUserSelectPort = [this](int aPort) { OnUserSelectBmsPort(aPort); };
  int rs485Port = 0;
  {
    // The inner block ends the lock before the dialog opens. Held across ShowModal, it would block
    // every other user of the grid for as long as the dialog stays open.
    auto lock = fControl->Grid().Lock();
    rs485Port = fControl->Grid().PortNumber();
  }
  dialog.ShowModal(bms.Comm_port(), rs485Port);
}

void TFrmQMMain::mnuModbusClick(plat::TObject*) {
  if (!RequestPassword()) return;
  TQmWebFront* front = fServices->WebFront();
  if (!front) return;
  // The new state is the opposite of what the server is doing now, not of the check mark, which
  // may be older.
  const bool on = !front->ModbusServer().Active();
  plat::SetScreenCursor(plat::crHourGlass);
  try {
    front->SetModbusServerEnabled(on, true);
  } catch (...) {
    // The cursor is put back before the exception goes on, or the hourglass would stay after the
    // error. Throwing again also skips the log line below, so a failed switch is not recorded as
    // done.
    plat::SetScreenCursor(plat::crDefault);
    ShowServerChecks();
    throw;
  }
  plat::SetScreenCursor(plat::crDefault);
  Log(on ? "User enabled the Modbus/TCP server" : "User disabled the Modbus/TCP server");
  ShowServerChecks();
}

// Runs the same steps as mnuModbusClick for the web server: password, opposite of the running
// state, cursor restored on both ways out, marks read back. Keep the two alike when changing
// either.
void TFrmQMMain::mnuBrowserClick(plat::TObject*) {
  if (!RequestPassword(Text("IDS_20178"))) return;
  TQmWebFront* front = fServices->WebFront();
  if (!front) return;
  const bool on = !front->WebServerActive();
  plat::SetScreenCursor(plat::crHourGlass);
  try {
    front->SetHttpServerEnabled(on, true);
  } catch (...) {
    plat::SetScreenCursor(plat::crDefault);
    ShowServerChecks();
    throw;
  }
  plat::SetScreenCursor(plat::crDefault);
  Log(on ? "User enabled the web browser interface" : "User disabled the web browser interface");
  ShowServerChecks();
}

void TFrmQMMain::mnuSystemTestClick(plat::TObject*) {
  if (fControl->Scanning()) {
    if (!AskToStopForDiagnostics()) return;
    fControl->StopScanning();
    ShowIdleStatus();
  }
  if (!RequestPassword(Text("IDS_20122"))) return;
  // The window is made by its class name, so this string must match the registered one. If nothing
  // is created, or something of another type, the cast gives null and the handler ends quietly;
  // the unique_ptr frees the window on every path.
  std::unique_ptr<plat::TForm> window{plat::WindowRegistry().Create("TDiagnostics_Form", nullptr)};
  auto* diagnostics = dynamic_cast<TDiagnostics_Form*>(window.get());
  if (!diagnostics) return;
  int port = 0;
  {
    auto lock = fControl->Grid().Lock();
    port = fControl->Grid().PortNumber();
  }
  // The port has to be set before ShowModal, which does not return until the window is closed.
  diagnostics->SetPortNo(port);
  diagnostics->ShowModal();
}

// One item for both directions. While a recording is not fully stopped it offers to end it, and
// returns even on "no", so that no file is asked for. The check mark is not touched here:
// WMRecordingState sets it when the controller reports the change.
void TFrmQMMain::mnuSurveillanceClick(plat::TObject*) {
  if (fControl->RecordingState() != psStopped) {
    if (plat::Dialogs().MessageDlg(Text("IDS_20184"), plat::TMsgDlgType::mtConfirmation, plat::mbYesNo) == plat::mrYes)
      fControl->StopRecording();
    return;
  }
  plat::TSaveDialogOptions options;
  options.title = "Recorded data filename";
  options.filter = "Data Recordings (*.QMD)|*.QMD|All files (*.*)|*.*";
  options.defaultExt = "QMD";
  const auto chosen = plat::Dialogs().PromptForSaveFile(options);
  // A cancelled file dialog gives no name, and then nothing is started.
  if (chosen) fControl->StartRecording(*chosen);
}

void TFrmQMMain::mnuLog485Click(plat::TObject*) {
  // Taken from the logging switch itself, so the toggle is right even if the mark is out of date.
  const bool on = !LogRaw485Data();
  // The tick line first, so the traffic that follows can be timed.
  if (on) LogTickCount();
  SetLogRaw485Data(on);
  mnuLog485->Checked = LogRaw485Data();
}

void TFrmQMMain::mnuVerboseLogClick(plat::TObject*) {
  // The mark, as Diagnostics1Click last set it, gives the old state. It is then read back from the
  // controller, so both the mark and the log line tell what took effect and not what was asked
  // for.
  fControl->SetVerboseErrorLog(!mnuVerboseLog->Checked);
  mnuVerboseLog->Checked = fControl->VerboseErrorLog();
  Log(mnuVerboseLog->Checked ? "User enabled verbose error logging" : "User disabled verbose error logging");
}

void TFrmQMMain::About1Click(plat::TObject*) {
  // While the box is open a further click does nothing, unlike the scan settings, which are shown
  // again. OnFreed clears the pointer, and without that the box could be opened only once per run.
  if (gAboutBox) return;
  auto* about = new TAboutBox(this);
  about->OnFreed = [] { gAboutBox = nullptr; };
  gAboutBox = about;
  about->Show();
}
