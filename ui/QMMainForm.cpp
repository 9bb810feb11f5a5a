#include "ui/QMMainForm.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "control/QMControl_type.h"
#include "core/base/Log.h"
#include "core/base/OperatorNotice.h"
#include "core/base/QMConfig.h"
#include "core/base/dmLanguage.h"
#include "core/files/ConfigFiles.h"
#include "core/files/QMDataGrid.h"
#include "core/files/uXConfig.h"
#include "core/model/uQMSystem.h"
#include "lib/localisation/lxLngLnk.h"
#include "net/uAppServerConnection.h"
#include "platform/Clock.h"
#include "platform/CommandLine.h"
#include "platform/Dialogs.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/MainThreadCall.h"
#include "platform/Registry.h"
#include "platform/WindowRegistry.h"
#include "platform/typeinfo/Describe.h"
#include "core/model/Battery_string.h"
#include "link/QMComms.h"
#include "link/Sys_Setup.h"
#include "link/UBms.h"
#include "ui/AlertsView.h"
#include "ui/AlwaysScrollListBox.h"
#include "ui/Batt_display_type.h"
#include "ui/FormLanguage.h"
#include "ui/FrmRemoteConnect.h"
#include "ui/StatusImages.h"
#include "ui/frmThermalAlert.h"
#include "ui/readconfig.h"
#include "ui/uSystemAlert.h"

BOOST_DESCRIBE_STRUCT(TFrmQMMain, (plat::TForm), ())
QM_TYPEINFO_CLASS(TFrmQMMain, "QMMainForm")

namespace {
constexpr const char* kRegistryKey = "\\Software\\Tarnholm Data Systems\\Quellmark\\";
// How long the automatic start waits for the central server.
constexpr int kConnectWaitSeconds = 3;
}  // namespace

std::function<bool(const std::string&)>& TQmMainHooks::RequestPassword() {
  static std::function<bool(const std::string&)> hook = [](const std::string&) { return true; };
  return hook;
}

std::function<bool(const std::string&)>& TQmMainHooks::ApplyStyle() {
  static std::function<bool(const std::string&)> hook = [](const std::string&) { return false; };
  return hook;
}

TFrmQMMain::TFrmQMMain(plat::TComponent* AOwner, TQmServerPorts aPorts) : plat::TForm(AOwner), fPorts(aPorts) {
  SetName("FrmQMMain");
  SetBounds(0, 0, 1024, 720);
  KeyPreview = true;
  // The queue exists before anything can post to it; its thread is the main thread.
  fWindow = std::make_shared<plat::MessageQueue>([this](const plat::Message& m) { WndProc(m); });

  grpSystemStatus = new plat::TGroupBox(this);
  grpSystemStatus->SetName("grpSystemStatus");
  grpSystemStatus->SetParent(this);
  grpSystemStatus->SetCaption("System status");
  grpSystemStatus->SetBounds(4, 0, 420, 150);
  // The list whose scroll bar always shows (disabled while every line fits).
  Lstb_system_status = new TAlwaysScrollListBox(this);
  Lstb_system_status->SetName("Lstb_system_status");
  Lstb_system_status->SetParent(grpSystemStatus);
  Lstb_system_status->SetBounds(8, 18, 404, 124);
  Lstb_system_status->SetColor(plat::clWindow);

  grpAlerts = new plat::TGroupBox(this);
  grpAlerts->SetName("grpAlerts");
  grpAlerts->SetParent(this);
  grpAlerts->SetCaption("Alerts");
  grpAlerts->SetBounds(428, 0, 592, 150);
  grpAlerts->SetAnchors(plat::akLeft | plat::akTop | plat::akRight);
  AlertsPanel = new TAlertsView(this);
  AlertsPanel->SetName("AlertsPanel");
  AlertsPanel->SetParent(grpAlerts);
  AlertsPanel->SetBounds(8, 18, 380, 124);
  AlertsPanel->SetAnchors(plat::akAllSides);
  imRunning = new plat::TImage(this);
  imRunning->SetName("imRunning");
  imRunning->SetParent(grpAlerts);
  imRunning->SetBounds(396, 18, 36, 36);
  imRunning->SetAnchors(plat::akTop | plat::akRight);
  imRunning->SetVisible(false);
  lblDischargeTimer = new plat::TLabel(this);
  lblDischargeTimer->SetName("lblDischargeTimer");
  lblDischargeTimer->SetParent(grpAlerts);
  lblDischargeTimer->SetBounds(440, 18, 140, 16);
  lblDischargeTimer->SetAnchors(plat::akTop | plat::akRight);
  lblDischargeTimer->SetVisible(false);
  pnlDischargeTimer = new plat::TPanel(this);
  pnlDischargeTimer->SetName("pnlDischargeTimer");
  pnlDischargeTimer->SetParent(grpAlerts);
  pnlDischargeTimer->SetBounds(440, 36, 140, 30);
  pnlDischargeTimer->SetColor(plat::clBlack);
  {
    // White on the black (and the blinking red) of the running timer.
    plat::TFont font = pnlDischargeTimer->Font();
    font.Color = plat::clWhite;
    font.Size = 14;
    pnlDischargeTimer->SetFont(font);
  }
  pnlDischargeTimer->SetCaption("00:00.00");
  pnlDischargeTimer->SetAnchors(plat::akTop | plat::akRight);
  pnlDischargeTimer->SetVisible(false);
  pnlDischargeTimer->OnClick = [this](plat::TObject*) { OnClickHideDischargeTimer(); };
  lblHideDischargeTimer = new plat::TLinkLabel(this);
  lblHideDischargeTimer->SetName("lblHideDischargeTimer");
  lblHideDischargeTimer->SetParent(grpAlerts);
  lblHideDischargeTimer->SetCaption("Hide timer");
  lblHideDischargeTimer->SetBounds(440, 70, 140, 16);
  lblHideDischargeTimer->SetAnchors(plat::akTop | plat::akRight);
  lblHideDischargeTimer->SetVisible(false);
  lblHideDischargeTimer->OnClick = [this](plat::TObject*) { OnClickHideDischargeTimer(); };

  CreateSurveillancePage();

  Battery_imagelist = uiimages::CreateBatteryStatusImages(this);
  Battery_imagelist->SetName("Battery_imagelist");
  ilThermalStringIcons = uiimages::CreateThermalStringIcons(this);
  AlertViewImageList = uiimages::CreateAlertLevelImages(this);
  ilRunning = uiimages::CreateRunningImages(this);
  imRunning->SetPicture(plat::TIcon{ilRunning->Image(0)});
  AlertsPanel->SetImages(AlertViewImageList);

  // The battery tabs: rows of tabs of one width, each with its status icon; the mouse over a tab
  // shows its battery's (or, on the string tabs, its string's) hint. The model builder hands these
  // settings on to every battery's string tabs.
  SystemPageControl = new TQMSystemPageControl(this);
  SystemPageControl->SetName("SystemPageControl");
  SystemPageControl->SetParent(this);
  SystemPageControl->SetBounds(4, 154, 1016, 538);
  SystemPageControl->SetAnchors(plat::akAllSides);
  SystemPageControl->SetHotTrack(true);
  SystemPageControl->SetMultiLine(true);
  SystemPageControl->SetTabWidth(50);
  SystemPageControl->SetImages(Battery_imagelist);
  // (The page control's own OnChange, the rotation of the rows, hides the event's name.)
  static_cast<plat::TPageControlBase*>(SystemPageControl)->OnChange = [this](plat::TObject* s) {
    SystemPageControlChange(s);
  };
  SystemPageControl->OnGetImageIndex = [this](plat::TObject*, int aTab, int& aImage) {
    aImage = SystemPageControlGetImageIndex(aTab);
  };
  SystemPageControl->OnMouseMove = [this](plat::TObject* s, plat::TShiftState aShift, int aX, int aY) {
    SystemPageControlMouseMove(s, aShift, aX, aY);
  };

  StatusBar = new plat::TStatusBar(this);
  StatusBar->SetName("StatusBar");
  StatusBar->SetParent(this);
  StatusBar->SetBounds(0, 696, 1024, 24);
  StatusBar->SetAnchors(plat::akLeft | plat::akRight | plat::akBottom);
  for (int w : {400, 50, 50, 50, 50}) StatusBar->AddPanel(plat::TStatusPanel{"", w});
  StatusBar->Panel(2).Style = plat::psOwnerDraw;
  ilConnected = uiimages::CreateConnectionImages(this);
  // Panel 2 shows the icon last taken, so that a repaint the window system asks for (a covered
  // window uncovered) neither flips the blinking nor asks the connection again.
  StatusBar->OnDrawPanel = [this](plat::TStatusBar*, plat::TCanvas& aCanvas, int aPanel, const plat::TRect& aRect) {
    if (aPanel != 2) return;
    aCanvas.Brush.Color = plat::clWindow;
    aCanvas.Brush.Style = plat::bsSolid;
    aCanvas.FillRect(aRect);
    plat::TIcon icon;
    if (ilConnected->GetIcon(fConnectIcon, icon)) aCanvas.Draw(aRect.Left, aRect.Top, icon);
  };
  StatusBar->SetShowHint(true);
  StatusBar->OnClick = [this](plat::TObject*) { StatusBarClick(); };
  // A double-click arrives as a press with ssDouble, which carries where it happened.
  StatusBar->OnMouseDown = [this](plat::TObject*, plat::TMouseButton, plat::TShiftState aShift, int aX, int) {
    if (aShift & plat::ssDouble) StatusBarDblClick(aX);
  };

  auto makeTimer = [this](const char* aName, uint32_t aInterval, std::function<void(plat::TObject*)> aTick) {
    auto* t = new plat::TTimer(this);
    t->SetName(aName);
    t->SetEnabled(false);
    t->SetInterval(aInterval);
    t->OnTimer = std::move(aTick);
    return t;
  };
  AutoStartTimer = makeTimer("AutoStartTimer", 250, [this](plat::TObject* s) { OnTimer_ConfigAndAutoStart(s); });
  StartupConnectTimer = makeTimer("StartupConnectTimer", 1000, [this](plat::TObject* s) { OnStartupConnectTimer(s); });
  ConnectStatusTimer = makeTimer("ConnectStatusTimer", 1000, [this](plat::TObject* s) { ConnectStatusTimerTimer(s); });
  CellDrawTimer = makeTimer("CellDrawTimer", 25, [this](plat::TObject* s) { CellDrawTimerTimer(s); });
  DischargeTimer = makeTimer("DischargeTimer", 500, [this](plat::TObject* s) { DischargeTimerTimer(s); });
  cellPingTimer = makeTimer("cellPingTimer", 1000, [this](plat::TObject* s) { OnTimer_PingCell(s); });

  CreateMenus();
  CreatePopups();
  lxLang1 = CreateFormLanguage(*this);
  lxLang1->OnChangeLanguage = [this](plat::TObject* s) { onChangeLanguage(s); };

  OnCreate = [this](plat::TObject* s) { FormCreate(s); };
  OnShow = [this](plat::TObject* s) { FormShow(s); };
  OnCloseQuery = [this](plat::TObject* s, bool& c) { FormCloseQuery(s, c); };
  OnClose = [this](plat::TObject* s, plat::TCloseAction& a) { FormClose(s, a); };
  OnResize = [this](plat::TObject* s) { OnFormResize(s); };
  OnKeyDown = [this](plat::TObject* s, uint16_t& aKey, plat::TShiftState aShift) { FormKeyDown(s, aKey, aShift); };
  // A window whose creation raises is never destroyed as a window: what it made known beyond itself
  // (its queue as the main window, the system model, the dialog's registration) goes as its
  // destructor would take it, before the exception leaves. (A guard rather than a catch and
  // rethrow: the end of a catch would make the crash reporter forget where the exception was
  // raised.)
  struct ReleaseUnlessCreated {
    TFrmQMMain* form;
    ~ReleaseUnlessCreated() {
      if (form) form->TakeDown();
    }
  } guard{this};
  DoCreate();
  guard.form = nullptr;
}

TFrmQMMain::~TFrmQMMain() { TakeDown(); }

void TFrmQMMain::TakeDown() {
  SetWindowNoticeObserver(nullptr);
  // The queue first, so that a scan thread waiting for the window is released before it is joined.
  fWindow->Shutdown();
  TFrm_readconfig::TerminateApplication = nullptr;
  if (plat::MainWindow() == std::static_pointer_cast<plat::IMessageSink>(fWindow)) plat::SetMainWindow(nullptr);
  // The dialog reads the connection: it goes before the services that own it.
  fRemoteConnectForm.reset();
  UnregisterRemoteConnectWindow();
  for (plat::TTimer* t : {AutoStartTimer, StartupConnectTimer, ConnectStatusTimer, CellDrawTimer, DischargeTimer,
                          cellPingTimer})
    t->SetEnabled(false);
  fServices.reset();
  SetQMSystemRef(nullptr);
  fControl.reset();
  fBattDisplay.reset();
}

std::string TFrmQMMain::Text(const char* aKey) const {
  std::string text = lxLang1 ? lxLang1->GetTextOrDefault(aKey) : std::string();
  return text.empty() ? std::string(aKey) : text;
}

std::string TFrmQMMain::CommonText(const char* aKey) const {
  const TdmLang* lang = TdmLang::Instance();
  std::string text = lang ? lang->Translate(aKey) : std::string();
  return text.empty() ? std::string(aKey) : text;
}

// ---------------------------------------------------------------------------------------------
// Creation

void TFrmQMMain::FormCreate(plat::TObject*) {
  FRunningImageIndex = 0;
  FDisplayRunningTime = false;
  FStatusText.clear();
  if (!TdmLang::Instance()) TdmLang::CreateInstance();
  WindowState = plat::wsMaximized;
  OnStartupCreateObjects();
  InitHttpPortAndBms();
  InitStatusDisplay();
  ConnectStatusTimer->SetEnabled(true);
  // The configured style, else the plain one; the battery tabs draw themselves exactly when no
  // custom style is active (under one, its tab hooks draw them on the style's background).
  bool customStyle = false;
  try {
    customStyle = TQmMainHooks::ApplyStyle()(fConfig->UseThemes() ? fConfig->Theme() : plat::kPlainStyleName);
  } catch (const std::exception& e) {
    LogException(e);
  }
  plat::SetCustomStyleActive(customStyle);
  SystemPageControl->SetOwnerDraw(!plat::CustomStyleActive());
  onChangeLanguage(lxLang1);
  // The status bar's panels take their shares of the window's width now: a window that is never
  // resized (shown at its first size, or maximised without a window manager) keeps them too.
  OnFormResize(this);
  // The grid editor's "quit the program now?" closes the window as "Exit" does.
  TFrm_readconfig::TerminateApplication = [this] { CloseMainWindow(); };
}

void TFrmQMMain::OnStartupCreateObjects() {
  fBattDisplay = std::make_unique<TBattery_display>(SystemPageControl);
  plat::SetMainWindow(fWindow);
  fServices = std::make_unique<TQmMainServices>(fPorts);
  fServices->StatusTextSource = [this] { return StatusText(); };
  fControl = fServices->CreateControl(fWindow);
  // This window carries out the remote commands (WMRemoteCommand): the API queues them from now on.
  fControl->RemoteCommands().SetConsumer(true);
  fConfig = &fControl->Config();
  fControl->OnStartup_BeforeCheckCU = [this] { OnStartupBeforeCheckCU(); };
  fControl->OnStartup_AfterCheckCU = [this](int cu, int n) { OnStartupAfterCheckCU(cu, n); };
  fControl->OnStartup_BeforeCheckDCMVersion = [this](int cu, int dcm) { OnStartupBeforeCheckDCMVersion(cu, dcm); };
  fControl->OnStartup_DCMVersionChange = [this](int cu, int dcm, const std::string& e, const std::string& a, bool& abort) {
    OnStartupDCMVersionChange(cu, dcm, e, a, abort);
  };
  fControl->OnStartup_AfterCheckDCMVersions = [this] { OnStartupAfterCheckDCMVersions(); };
  fControl->OnStartup_IncorrectDCMCount = [this](int cu, int e, int a, bool& c) { OnStartupIncorrectDCMCount(cu, e, a, c); };
  fControl->OnStartup_CUsInError = [this](const std::vector<int>& l, bool& i) { OnStartupCUsInError(l, i); };
  fControl->OnStartup_Fail = [this] { OnStartupFail(); };
  // The scan thread starts with the controller and idles until scanning starts.
  fControl->CreateScanThread();
  fControl->Initialize();
  fSystem = &fControl->System();
  SetQMSystemRef(fSystem);
  fServices->CreateWebObjects(*fControl);
  RegisterRemoteConnectWindow(*fConfig, fServices->AppServer());
  // A thermal alert's text says whether the system scans.
  AlertsPanel->GetScanning = [this] { return fControl && fControl->Scanning(); };
}

void TFrmQMMain::InitHttpPortAndBms() {
  // The web server's port is the services' own (set from the settings when they start).
  TBms& bms = fControl->Bms();
  if (bms.Comm_port() == 0) return;
  bool failed = false;
  try {
    bms.Setenabled(true);
    // The link swallows a port that cannot be opened and stays off: that is the busy port.
    failed = !bms.enabled();
  } catch (const std::exception&) {
    failed = true;
  }
  if (!failed) return;
  bms.Setenabled(false);
  bms.SetComm_port(0);
  plat::Dialogs().MessageDlg(Text("IDS_20004"), plat::TMsgDlgType::mtError, plat::mbOK);
}

void TFrmQMMain::InitStatusDisplay() {
  plat::SetHintHidePause(30000);
  SetStatusText(TextOf("IDS_20005"));
  SetInfoText("");
  Lstb_system_status->Items().Clear();
  Lstb_system_status->Items().Add(StatusBar->Panel(0).Text);
  // What the start found (files put back, settings refused) stands in the list from the first
  // picture on.
  fStandingLines = fControl->StartNotices();
  AddStandingStatusLines();
  // What is found later (a set of files put back at a read or a write) joins them as it is told.
  // Through the window's own queue: a notice told while the window is taken down is dropped with it.
  std::weak_ptr<plat::MessageQueue> queue = fWindow;
  SetWindowNoticeObserver([this, queue](const TOperatorText& aText) {
    if (const auto q = queue.lock()) plat::QueueToMainThread(*q, [this, aText] { AddStandingStatusLine(aText); });
  });
  ShowAutoStartState(fControl->auto_start());
}

// ---------------------------------------------------------------------------------------------
// Showing the window and the automatic start

bool TFrmQMMain::OpenRegistryKey() {
  plat::TRegistry registry(plat::RootKey::HKEY_LOCAL_MACHINE);
  return registry.OpenKey(kRegistryKey, true);
}

void TFrmQMMain::FormShow(plat::TObject*) {
  if (!OpenRegistryKey()) {
    plat::Dialogs().MessageDlg(Text("errOpenRegistry"), plat::TMsgDlgType::mtError, plat::mbOK);
    CloseMainWindow();
    return;
  }
  if (!fFormShowComplete) {
    fFormShowComplete = true;
    fControl->SetParentHandle(fWindow);
    if (!fRemoteConnectForm) fRemoteConnectForm.reset(plat::WindowRegistry().Create("TFrmRemoteConnect", nullptr));
    AutoStartTimer->SetEnabled(true);
  }
  if (!fControl->Scanning()) AddNotScanningAlert();
  if (plat::FindCmdLineSwitch("min")) WindowState = plat::wsMinimized;
}

void TFrmQMMain::OnTimer_ConfigAndAutoStart(plat::TObject*) {
  AutoStartTimer->SetEnabled(false);
  AutoStartTimer->OnTimer = nullptr;
  // The start's notices come once the start has done what it can, so that their box holds back
  // nothing it would start: the monitoring goes on while the box waits for the operator.
  const auto configureAndStart = [this] {
    if (!LoadStartupConfiguration()) return;
    if (!FBattery_built && !BuildBatteries()) return;
    fServices->StartDataManagerServer();
    fServices->AnnounceServices();
    if (!fControl->auto_start()) return;
    fWindow->ProcessMessages();
    if (fTerminated) return;
    TAppServerConnection* server = fServices->AppServer();
    if (!fConfig->AppServer().Enabled() || (server && server->Connected())) {
      StartScanning(false);
    } else {
      fConnectTimeout = plat::TTick::Now().After(kConnectWaitSeconds * plat::OneSecond);
      StartupConnectTimer->SetEnabled(true);
      OnStartupConnectTimer(StartupConnectTimer);
    }
  };
  configureAndStart();
  if (!fTerminated) ShowStartNotices();
}

// Loads the default configuration file into the controller's grid and validates it; false when
// the file cannot be read or the validation refuses it.
bool TFrmQMMain::LoadGridChecked() {
  const std::string config = fControl->full_config_filename();
  // The file is read into a grid of its own: the controller's grid takes only alarm limits within
  // their ranges, and the editor first lets the operator mend any cell that fails.
  TQMDataGrid loaded(UTF8.load());
  try {
    loaded.LoadFromFile(config, false, UTF8.load(), ldConfig);
  } catch (const std::exception& e) {
    LogError(plat::Format("The configuration file \"%s\" cannot be read: %s", config, std::string(e.what())));
    return false;
  }
  if (loaded.RowCount() < 2) {
    LogError(plat::Format("The configuration file \"%s\" holds no hardware", config));
    return false;
  }
  // The editor checks the grid and lets the operator mend it; a saved correction goes into the
  // controller's grid and file at once. Quitting from the editor ends the start here.
  TFrm_readconfig editor(nullptr);
  editor.OnAfterEditConfig = [this](TQMDataGrid& aGrid) { ApplyEditedConfig(aGrid); };
  const bool valid = editor.ValidateGrid(loaded) && !fTerminated;
  if (!valid) {
    // Nothing is monitored: the window says why and what to do (not only that it is inactive).
    if (!fTerminated) ShowStartRefused("statConfigRefused", "statConfigRefusedHelp");
    return false;
  }
  // Every cell passed: the controller's grid takes the grid as it was read or mended, with the
  // file's name and encoding.
  try {
    fControl->Grid().Assign(loaded);
  } catch (const std::exception& e) {
    LogError(plat::Format("The configuration file \"%s\" cannot be used: %s", config, std::string(e.what())));
    return false;
  }
  return true;
}

bool TFrmQMMain::LoadStartupConfiguration() {
  for (;;) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(fControl->full_config_filename(), ec)) {
      // With the model built, the grid the model writes into is never replaced here.
      if (FBattery_built) return true;
      const bool valid = LoadGridChecked();
      if (!valid) return false;
      const std::string history = fControl->MakeHistoryFilename(plat::Now());
      if (std::filesystem::is_regular_file(history, ec)) {
        TQMDataGrid old;
        bool match = true;
        try {
          old.LoadFromFile(history, false);
          match = fControl->Grid().HeadersMatch(old);
        } catch (const std::exception& e) {
          LogError(plat::Format("The history file \"%s\" cannot be read: %s", history, std::string(e.what())));
        }
        if (!match) {
          if (plat::Dialogs().MessageDlg(Text("dlgWarnConfigChanged"), plat::TMsgDlgType::mtWarning, plat::mbOKCancel) !=
              plat::mrOk) {
            CloseMainWindow();
            return false;
          }
          std::string renamed;
          if (TQMControl::BackupHistoryFile(history, renamed)) {
            LogFmt("History file renamed to: %s", renamed);
            plat::Dialogs().MessageDlg(plat::Format(Text("dlgConfHistoryBackup"), renamed),
                                       plat::TMsgDlgType::mtInformation, plat::mbOK);
          } else {
            plat::Dialogs().MessageDlg(plat::Format(Text("dlgErrorHistoryBackup"), history), plat::TMsgDlgType::mtError,
                                       plat::mbOK);
            CloseMainWindow();
            return false;
          }
        }
      }
      return valid;
    }
    const int answer = plat::Dialogs().MessageDlg(
        Text("IDS_20125") + "\n\n" + Text("IDS_20126") + "\n\n" + Text("IDS_20127"), plat::TMsgDlgType::mtWarning,
        plat::mbYesNoCancel);
    if (answer == plat::mrYes) {
      LoadConfiguration(false, false);
      if (FBattery_built) return true;
    } else if (answer == plat::mrNo) {
      THW_Scan_Form search(fControl->working_directory(), fConfig->General().ReverseCurrent(),
                           &fConfig->Timeouts(), fControl->AtexDcmFound());
      search.ShowModal();
    } else {
      return false;
    }
    if (fTerminated) return false;
  }
}

void TFrmQMMain::ShowStartRefused(const char* aStatus, const char* aHelp) {
  if (fRefusedStatus == aStatus) return;
  fRefusedStatus = aStatus;
  fRefusedHelp = aHelp;
  SetStatusText(TextOf(aStatus));
  SetInfoText(TextOf(aHelp));
  plat::TStrings& lines = Lstb_system_status->Items();
  if (lines.Count() > 0) lines.Put(0, StatusBar->Panel(0).Text);
  AddSystemStatusLine(InfoText());
}

void TFrmQMMain::ShowLinesBox(const std::string& aHeader, const std::vector<TBoxLine>& aLines,
                              plat::TMsgDlgType aType) {
  // A blank line after the header, and before each new heading ("<file>:").
  constexpr size_t kNamed = 12;
  std::string text = aHeader + "\r";
  for (size_t i = 0; i < aLines.size() && i < kNamed; ++i) {
    if (i == 0 || aLines[i].heading != aLines[i - 1].heading)
      text += aLines[i].heading.empty() ? "\r" : "\r" + aLines[i].heading + ":\r";
    text += aLines[i].line + "\r";
  }
  if (aLines.size() > kNamed)
    text += plat::Format(Text("dlgSettingsRefusedMore"), static_cast<int>(aLines.size() - kNamed)) + "\r";
  plat::Dialogs().MessageDlg(text, aType, plat::mbOK);
}

void TFrmQMMain::ShowStartNotices() {
  const std::vector<TOperatorText>& notices = fControl->StartNotices();
  if (fStartNoticesShown || notices.empty()) return;
  fStartNoticesShown = true;
  std::vector<TBoxLine> lines;
  for (const TOperatorText& notice : notices) lines.push_back({{}, notice.Shown()});
  ShowLinesBox(Text("dlgStartNotices"), lines, plat::TMsgDlgType::mtWarning);
}

void TFrmQMMain::AddStandingStatusLines() {
  for (const TOperatorText& line : fStandingLines) AddSystemStatusLine(line.Shown());
}

void TFrmQMMain::AddStandingStatusLine(const TOperatorText& aText) {
  // The same notice again (a put-back at each of several reads) stands once.
  if (std::find(fStandingLines.begin(), fStandingLines.end(), aText) != fStandingLines.end()) return;
  fStandingLines.push_back(aText);
  AddSystemStatusLine(aText.Shown());
}

bool TFrmQMMain::SettingsTaken() {
  const std::vector<TSettingRefusal> refused = fControl->RefusedSettings();
  fControl->KeepStringSettingsNotes(refused);
  if (refused.empty()) return true;
  // The log and the console as the headless start says them.
  const std::vector<TOperatorText> lines = SettingRefusalLines(refused);
  for (const std::string& line : EnglishLines(lines)) {
    LogError(line);
    std::fprintf(stderr, "quellmark: %s\n", line.c_str());
  }
  std::fflush(stderr);
  const bool stops = std::any_of(refused.begin(), refused.end(), [](const TSettingRefusal& r) { return r.StopsStart; });
  if (!stops) {
    // Names the reader does not know and strings whose settings it refuses: the program monitors
    // with what it read, and the window says what it did not take with the start's other notices.
    fControl->AddStartNotices(lines);
    for (const TOperatorText& line : lines) AddStandingStatusLine(line);
    return true;
  }
  // The box names each file, then its first refusals.
  std::vector<TBoxLine> named;
  for (const TSettingRefusal& r : refused) named.push_back({r.File.string(), (r.Said.Empty() ? AsIs(r.Line) : r.Said).Shown()});
  ShowLinesBox(Text("dlgSettingsRefused"), named, plat::TMsgDlgType::mtError);
  // After the box the window keeps saying why nothing is monitored, and which settings.
  if (!fTerminated) {
    ShowStartRefused("statSettingsRefused", "statSettingsRefusedHelp");
    for (const TOperatorText& line : lines) AddStandingStatusLine(line);
  }
  return false;
}

bool TFrmQMMain::BuildBatteries() {
  // Settings the start refuses: no model, no scanning, no server with them.
  if (!SettingsTaken()) return false;
  try {
    FBattery_built = fControl->BuildBatteriesFromGrid(
        SystemPageControl, Battery_imagelist, [this](TQMStringTabSheet* s, plat::TIcon& i) {
          GetStringThermalIcon(dynamic_cast<TBattery_string*>(s), i);
        },
        Popup_string, [this](TBattery_string* s) { ShowStringGraph(s); }, cellPopupMenu,
        [this](TCell_panel* c) { ShowCellGraph(c); });
    // The program folder's per-string settings, whatever the letter case of its name.
    fSystem->LoadXmlConfig({}, false);
    {
      auto lock = fControl->Grid().Lock();
      fSystem->LoadAlarmsFromGrid(fControl->Grid());
    }
    fServices->StartQuietServers();
    // The first battery shows until the operator or the scan chooses another.
    if (SystemPageControl->PageCount() > 0 && !SystemPageControl->ActivePage()) SystemPageControl->SetActivePageIndex(0);
    fBattDisplay->DrawBatteries(*fSystem);
    ++fCellLayouts;
  } catch (...) {
    fServices->EnableAppServer();
    throw;
  }
  fServices->EnableAppServer();
  if (FBattery_built) fServices->StartDataManagerServer();
  if (FBattery_built && fRefusedStatus) {
    fRefusedStatus = fRefusedHelp = nullptr;
    SetInfoText("");
    ShowIdleStatus();
  }
  return FBattery_built;
}

void TFrmQMMain::OnStartupConnectTimer(plat::TObject*) {
  if (!FBattery_built) return;
  TAppServerConnection* server = fServices->AppServer();
  if (server && server->Connected()) {
    StartupConnectTimer->SetEnabled(false);
  } else if (plat::TTick::Now() >= fConnectTimeout) {
    StartupConnectTimer->SetEnabled(false);
    if (!fControl->Scanning()) SetStatusText(TextOf("statASConnFailed"));
    LogFmt("Could not connect to server after %d seconds.", kConnectWaitSeconds);
  } else {
    if (!fControl->Scanning()) {
      const int seconds = static_cast<int>(fConnectTimeout.SecondsSince(plat::TTick::Now()) + 0.5);
      SetStatusText([this, seconds] { return plat::Format(Text("lblConnectingTimeout"), seconds); });
    }
    return;
  }
  if (fControl->auto_start()) StartScanning(false);
}

bool TFrmQMMain::LoadConfiguration(bool aAskRestart, bool aAskDefault) {
  plat::TOpenDialogOptions options;
  options.title = Text("IDS_20107");
  options.initialDir = fControl->working_directory();
  options.filter = plat::Format("%s (*.cfg)|*.CFG|%s (*.csv)|*.CSV|%s (*.bak)|*.BAK", Text("IDS_20108"),
                                CommonText("IDS_222022"), Text("IDS_20109"));
  const auto chosen = plat::Dialogs().PromptForOpenFile(options);
  if (!chosen) return false;
  const std::filesystem::path file(*chosen);
  std::string ext = file.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".cfg" && ext != ".csv" && ext != ".bak") {
    plat::Dialogs().MessageDlg(plat::Format(Text("dlgInvalidCFGExtension"), ext, *chosen), plat::TMsgDlgType::mtWarning,
                               plat::mbOK);
    return false;
  }
  // The choice is logged as a choice: the file is loaded only once the grid or the default takes it.
  LogFmt("  User chose %s to load as configuration file.", *chosen);
  // With a model built, the loaded file goes into a grid of its own: the live grid holds the
  // readings and limits that the model writes. It passes the gate of the controller's grid: a file
  // with an alarm limit outside its range is refused here, the cells named, before anything is
  // written or taken.
  TQMDataGrid loaded;
  loaded.SetLimitGate(true);
  try {
    loaded.LoadFromFile(*chosen, false, UTF8.load(), ldConfig);
  } catch (const std::exception& e) {
    LogFmt("  Configuration file %s was not loaded: %s", *chosen, std::string(e.what()));
    plat::Dialogs().MessageDlg(e.what(), plat::TMsgDlgType::mtError, plat::mbOK);
    return false;
  }
  const std::string name = file.filename().string();
  const std::string folder = fControl->working_directory();
  // The question says, before anything changes, what making the file the default does: the string
  // settings of the configuration in use go aside with the old grid, and what that switches off.
  const bool settingsGoAside = plat::FileExists(TXConfig::GetFilename());
  std::string question = plat::Format(Text("IDS_20113"), name);
  if (settingsGoAside)
    question += "\n\n" + plat::Format(Text("dlgStringSettingsMoved"), TXConfig::GetBackupFilename().string()) + "\n\n" +
                Text("dlgStringSettingsOff");
  const auto cancelled = [&] {
    LogFmt("  Loading %s as the configuration was cancelled: nothing was changed.", *chosen);
    return false;
  };
  if (aAskDefault) {
    const int answer = plat::Dialogs().MessageDlg(question + "\n\n" + Text("IDS_20114") + "\n\n" + Text("dlgLoadCancel"),
                                                  settingsGoAside ? plat::TMsgDlgType::mtWarning
                                                                  : plat::TMsgDlgType::mtInformation,
                                                  plat::mbYesNoCancel);
    if (answer != plat::mrYes && answer != plat::mrNo) return cancelled();
    if (answer == plat::mrNo) {
      if (!FBattery_built) {
        loaded.CopyTo(fControl->Grid());
        LogFmt("  User loaded %s as configuration file.", *chosen);
        return true;
      }
      // The running model writes its readings and takes its limits from the grid it was built
      // from: the loaded file does not replace it, and the operator is told so.
      LogFmt("  Configuration file %s was not taken: the program runs with its configuration until the file is "
             "saved as the default and the program restarted.",
             *chosen);
      plat::Dialogs().MessageDlg(plat::Format(Text("dlgConfigNotTaken"), name), plat::TMsgDlgType::mtInformation,
                                 plat::mbOK);
      return false;
    }
  } else if (settingsGoAside) {
    if (plat::Dialogs().MessageDlg(question + "\n\n" + Text("dlgLoadCancel"), plat::TMsgDlgType::mtWarning,
                                   plat::mbOKCancel) != plat::mrOk)
      return cancelled();
  } else {
    plat::Dialogs().MessageDlg(question, plat::TMsgDlgType::mtInformation, plat::mbOK);
  }
  // The default file, the old one kept as "batconfig.bak", and the string settings of the old
  // configuration moved aside as "batconfig.xcfg.bak": one set, as every change of the pair, so
  // that a failure or a kill at any step leaves the old files or all of the new ones.
  const std::string config = fControl->full_config_filename();
  const std::filesystem::path backup = std::filesystem::path(folder) / "batconfig.bak";
  std::filesystem::path movedTo;
  try {
    // The settings file's lock, held until the set stands, so that no change of alarm levels
    // writes it meanwhile; a change the pair was left half written by goes back first.
    const TXConfig held({}, TXConfig::xcKeep);
    const std::filesystem::path settings = held.Filename();
    const auto copyOf = [](const std::filesystem::path& aFrom) {
      return [aFrom](const std::filesystem::path& aTemp) {
        std::string error;
        const std::optional<std::string> bytes = plat::ReadFileBytes(aFrom, &error);
        if (!bytes) throw plat::EFileError(error);
        plat::AtomicWriteFile(aTemp, *bytes);
      };
    };
    plat::FileSetWrite set(ConfigSetRecord(folder));
    set.Describe(DescribeConfigChange(TConfigChangeKind::Load, {*chosen}));
    set.Stage(config, [&](const std::filesystem::path& aTemp) { loaded.WriteToFile(aTemp.string()); });
    if (plat::FileExists(config)) set.Stage(backup, copyOf(config));
    if (plat::FileExists(settings)) {
      movedTo = settings.string() + ".bak";
      set.Stage(movedTo, copyOf(settings));
      set.StageRemoval(settings);
    }
    std::string error;
    if (!set.Commit(nullptr, &error)) throw plat::EFileError(error);
  } catch (const std::exception& e) {
    LogFmt("  %s was not saved as default configuration file: %s", *chosen, std::string(e.what()));
    plat::Dialogs().MessageDlg(e.what(), plat::TMsgDlgType::mtError, plat::mbOK);
    return false;
  }
  LogFmt("  User loaded %s as configuration file.", *chosen);
  LogFmt("%s saved as default configuration file.", *chosen);
  // The model runs on the grid it was built from until the restart: nothing writes that grid over
  // the file the operator chose.
  if (FBattery_built) fControl->SetDefaultReplacedBy(*chosen);
  if (!movedTo.empty()) {
    LogFmt("  The string settings of the previous configuration were moved to %s: once the program runs with %s, no "
           "string has string voltage alarms, a ripple voltage alarm, a recharge limit or thermal runaway protection "
           "until they are set again for each string (its alarm limits and its thermal runaway protection).",
           movedTo.string(), *chosen);
    plat::Dialogs().MessageDlg(plat::Format(Text("dlgBackupXCFGSuccess"), movedTo.string()),
                               plat::TMsgDlgType::mtInformation, plat::mbOK);
  }
  if (!FBattery_built && LoadStartupConfiguration()) {
    BuildBatteries();
  } else if (aAskRestart) {
    if (plat::Dialogs().MessageDlg(Text("IDS_20116") + "\n\n" + Text("IDS_20117"), plat::TMsgDlgType::mtWarning,
                                   plat::mbYesNo) == plat::mrYes) {
      CloseMainWindow();
      return true;
    }
  }
  if (FBattery_built)
    LogFmt("  The program runs with its configuration until it restarts: until then changes of alarm limits "
           "(the alarm levels, autoset, the editor, remote requests) are refused, so that nothing is written over %s "
           "saved as the default.",
           *chosen);
  return true;
}

bool TFrmQMMain::StartScanning(bool aRemote) {
  StopCellPing();
  if (fControl->ScanState() != psStopped) return false;
  if (!FBattery_built) {
    if (aRemote) throw ERemoteCommand("Quellmark is not ready to run (battery not built)");
    // Why: a refused start names what was refused and what to do, not a missing file.
    plat::Dialogs().MessageDlg(fRefusedStatus ? Text(fRefusedStatus) + "\r\r" + Text(fRefusedHelp)
                                              : Text("mbErrConfigNotLoaded"),
                               plat::TMsgDlgType::mtWarning, plat::mbOK);
    return false;
  }
  if (fControl->StartScanning(aRemote)) return true;
  SetInfoText("");
  ShowIdleStatus();
  return false;
}

void TFrmQMMain::StopScanning(bool aFromRemote) {
  if (fControl->RecordingState() != psStopped && !aFromRemote) {
    if (plat::Dialogs().MessageDlg(Text("IDS_20078"), plat::TMsgDlgType::mtWarning, plat::mbYesNo) != plat::mrYes) return;
    fControl->StopRecording();
  }
  if (fControl->ScanState() != psStopped) {
    SetInfoText(TextOf("IDS_20079"));
    Log("System stop requested");
  }
  fControl->StopScanning();
}

void TFrmQMMain::StopCellPing() {
  if (!cellPingTimer->Enabled()) return;
  cellPingTimer->SetEnabled(false);
  SetPingChecked(false);
}

// ---------------------------------------------------------------------------------------------
// The controller's start-up notifications

void TFrmQMMain::OnStartupBeforeCheckCU() { SetStatusText([this] { return CommonText("IDS_8003"); }); }

void TFrmQMMain::OnStartupAfterCheckCU(int aCUNo, int aDCMCount) {
  SetInfoText([this, aCUNo, aDCMCount] { return plat::Format(CommonText("IDS_8004"), aCUNo, aDCMCount); });
  AddSystemStatusLine(InfoText());
}

void TFrmQMMain::OnStartupBeforeCheckDCMVersion(int aCUNo, int aDCMNo) {
  if (aCUNo != 0 || aDCMNo != 0)
    SetStatusText([this, aCUNo, aDCMNo] { return plat::Format(CommonText("IDS_8007"), aCUNo, aDCMNo); });
  else
    SetStatusText([this] { return CommonText("IDS_8006"); });
}

void TFrmQMMain::OnStartupDCMVersionChange(int aCUNo, int aDCMNo, const std::string& aExpected,
                                           const std::string& aActual, bool& aAbort) {
  const std::string text = plat::Format(CommonText("dlgConfirmDCMVerChange"), aCUNo, aDCMNo, aExpected, aActual);
  aAbort = plat::Dialogs().MessageDlg(text, plat::TMsgDlgType::mtWarning, plat::mbYes | plat::mbAbort) == plat::mrAbort;
}

void TFrmQMMain::OnStartupAfterCheckDCMVersions() {
  SetInfoText([this] { return CommonText("IDS_8013"); });
}

void TFrmQMMain::OnStartupIncorrectDCMCount(int aCUNo, int aExpected, int aActual, bool& aContinue) {
  const std::string text = plat::Format(CommonText("mbWarnDCMCount_Text"), aCUNo, aExpected, aActual);
  aContinue = plat::Dialogs().MessageDlg(text, plat::TMsgDlgType::mtWarning, plat::mbAbort | plat::mbIgnore) != plat::mrAbort;
}

void TFrmQMMain::OnStartupCUsInError(const std::vector<int>& aCUList, bool& aIgnore) {
  const TdmLang* lang = TdmLang::Instance();
  const std::string list = lang ? lang->GetStartupErrorMessage(aCUList, false) : std::string();
  if (list.empty()) return;
  const std::string text = Text("IDS_20099") + "\n" + Text("IDS_20100") + "\n\n" + list + "\n" + Text("IDS_20101");
  aIgnore = plat::Dialogs().MessageDlg(text, plat::TMsgDlgType::mtWarning, plat::mbOK | plat::mbIgnore) == plat::mrIgnore;
}

void TFrmQMMain::OnStartupFail() { SetStatusText(TextOf("IDS_20097")); }

// ---------------------------------------------------------------------------------------------
// Shutdown

void TFrmQMMain::CloseMainWindow() {
  fTerminated = true;
  Close();
}

void TFrmQMMain::FormCloseQuery(plat::TObject*, bool& CanClose) {
  if (fCloseQueryRemoved) return;
  if (!fControl) return;
  fControl->write_ini_file();
  if (fControl->Scanning()) {
    plat::Dialogs().MessageDlg(Text("IDS_20147") + "\n\n" + Text("IDS_20148"), plat::TMsgDlgType::mtWarning, plat::mbOK);
    CanClose = false;
    fTerminated = false;
    return;
  }
  if (fControl->ScanState() != psStopped) {
    plat::Dialogs().MessageDlg(Text("IDS_20149") + "\n\n" + Text("IDS_20150"), plat::TMsgDlgType::mtWarning, plat::mbOK);
    CanClose = false;
    fTerminated = false;
    return;
  }
  TAppServerConnection* server = fServices ? fServices->AppServer() : nullptr;
  if (!server) return;
  server->SetEnabled(false);
  for (int pauses = 0; server->GetConnectState() != csDisconnected && pauses < 101; ++pauses)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (server->GetConnectState() == csConnecting) {
    plat::Dialogs().ShowMessage(plat::Format(Text("dlgAppServerConnecting"), server->GetTimeoutRemaining()));
    CanClose = false;
    fTerminated = false;
  }
}

void TFrmQMMain::StopServices() {
  if (fServicesStopped) return;
  fServicesStopped = true;
  try {
    if (fControl) fControl->StopScanning();
    if (fServices) fServices->StopServers();
  } catch (const std::exception& e) {
    LogException(e);
  }
  // A close while scanning (only the end of the session and Ctrl-C close without a question) lets
  // the pass end first, so that its last lines ("Constant voltage scanning ended.") come before the
  // closing line, as a close after a stop has them. The window is ending (CloseMainWindow): the
  // queue is drained only to answer a scan thread that waits for this thread.
  if (fControl && fWindow) fControl->AwaitStopped(*fWindow);
  // The RS-485 port closes whatever happened above, before the closing line.
  DisconnectPort();
  Log("Application terminated");
}

void TFrmQMMain::FormClose(plat::TObject*, plat::TCloseAction& Action) {
  StopServices();
  Action = plat::caHide;
  fTerminated = true;
  if (OnTerminate) OnTerminate();
}

void TFrmQMMain::EndSession(bool aLogoff) {
  fCloseQueryRemoved = true;
  Log(aLogoff ? "Shutdown request received. Windows is logging off."
              : "Shutdown request received. Windows is shutting down or restarting.");
  CloseMainWindow();
}

void TFrmQMMain::QuickExit() {
  const int answer = plat::Dialogs().MessageDlg(Text("IDS_20000"), plat::TMsgDlgType::mtWarning, plat::mbYesNoCancel,
                                                Text("IDS_20001"));
  if (answer == plat::mrYes) {
    CloseMainWindow();
  } else if (answer == plat::mrNo) {
    fCloseQueryRemoved = true;
    fServicesStopped = true;  // this road ends without the closing line and the settings write
    fControl->StopScanning();
    DisconnectPort();
    fServices->StopServers();
    fWindow->ProcessMessages();
    CloseMainWindow();
  }
}
