// The main window's menus and pop-ups without a display, on the sample installation: what each
// menu shows as it opens (scan state, the controller's flags, the keys held), that every engineer
// item with a refused password leaves the controller, the files, the BMS link and the servers as
// they were, "Reset alarm indicators" during a discharge, the three pop-ups over the model, and the
// windows that exist once.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include <unistd.h>
#include <sstream>

#include "control/QMControl_type.h"
#include "core/base/QMConfig.h"
#include "core/files/QMDataGrid.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "core/model/uChargeData.h"
#include "core/model/uQMSystem.h"
#include "link/QMComms.h"
#include "link/UBms.h"
#include "net/qmWebFront.h"
#include "platform/Dialogs.h"
#include "platform/Forms.h"
#include "platform/KeyState.h"
#include "platform/Menus.h"
#include "platform/Registry.h"
#include "platform/WindowRegistry.h"
#include "platform/serial/tests/PtyPair.h"
#include "testsupport/TestSupport.h"
#include "ui/FrmRemoteConnect.h"
#include "ui/MainWindowGraphs.h"
#include "ui/QMMainForm.h"
#include "ui/tests/MainFormStart.h"

namespace {

std::string ReadFile(const std::filesystem::path& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string LogText(const std::filesystem::path& aHome) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(aHome / "logfiles", ec)) all += ReadFile(e.path());
  return all;
}

// The graph windows as the layer above would plot and open them: what was asked, and the answer.
class FakeGraphs final : public IMainWindowGraphs {
 public:
  bool PlotCell(plat::TForm&, TCell_panel&, TQMDataGrid&) override {
    ++cellPlots;
    return true;
  }
  bool PlotString(plat::TForm&, TBattery_string&) override {
    ++stringPlots;
    return true;
  }
  void PrepareHistory(plat::TForm&, bool, bool, int aDefaultRow) override { defaultRow = aDefaultRow; }
  bool ViewHistoryFolder(plat::TForm&, const std::string& aFolder, int, const std::string&) override {
    opened.push_back(aFolder);
    return true;
  }
  bool ViewFile(plat::TForm&, const std::string& aFile) override {
    opened.push_back(aFile);
    return true;
  }
  int cellPlots = 0, stringPlots = 0, defaultRow = -2;
  std::vector<std::string> opened;
};

class MainMenusTest : public ::testing::Test {
 protected:
  MainMenusTest() {
    plat::SetDialogs(&dialogs_);
    SetMainWindowGraphs(&graphs_);
    for (const char* name : {"TFrm_VZGraph", "TFrm_history", "TDiagnostics_Form"})
      plat::WindowRegistry().Register(name, [this, name](plat::TComponent* aOwner) {
        created_.push_back(name);
        return new plat::TForm(aOwner);
      });
    TQmMainHooks::RequestPassword() = [this](const std::string& aCaption) {
      passwordCaptions_.push_back(aCaption);
      return passwordGiven_;
    };
  }
  ~MainMenusTest() override {
    form_.reset();
    host_.FreeReleased();
    for (const char* name : {"TFrm_VZGraph", "TFrm_history", "TDiagnostics_Form"})
      plat::WindowRegistry().Unregister(name);
    TQmMainHooks::RequestPassword() = [](const std::string&) { return true; };
    SetMainWindowGraphs(nullptr);
    plat::SetDialogs(nullptr);
    SetLogRaw485Data(false);
  }

  // The sample installation, "Auto start" off, aMoreIni after its settings, the model built.
  void Build(const std::string& aMoreIni = {}) {
    mainstart::StartOnSample(form_, home_.path(), aMoreIni);
    ASSERT_TRUE(form_->BatteryBuilt());
    dialogs_.Take();
    host_.Take();
  }
  TQMControl& Control() { return *form_->Control(); }
  // By position from 0: the sample's one battery and string, and its cells by number from 1.
  TBattery* Battery() { return Control().System().GetBatteryByID(0); }
  TBattery_string* String() { return Control().System().GetStringByID(0, 0); }
  TCell_panel* Cell(int aNo) { return Control().System().GetCellByID(0, 0, aNo - 1); }

  // Opens a menu bar entry the way the interface does: its rule runs as it opens.
  static void Open(plat::TMenuItem* aTop) {
    if (aTop->OnClick) aTop->OnClick(aTop);
  }
  // A screen point inside tab aIndex of a page control (the form lies at the screen's origin).
  static plat::TPoint OnTab(plat::TPageControlBase& aPages, int aIndex) {
    const plat::TRect r = aPages.TabRect(aIndex);
    plat::TPoint p{(r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2};
    for (const plat::TControlBase* c = &aPages; c; c = c->Parent()) {
      p.X += c->Left();
      p.Y += c->Top();
    }
    return p;
  }

  qmtest::ScopedHome home_;
  plat::ScriptedDialogs dialogs_;
  plat::ScriptedFormHost host_;
  plat::ScopedFormHost scopedHost_{host_};
  plat::FakeKeyState keys_;
  FakeGraphs graphs_;
  std::vector<std::string> created_;
  std::vector<std::string> passwordCaptions_;
  bool passwordGiven_ = false;
  std::unique_ptr<TFrmQMMain> form_;
};

TEST_F(MainMenusTest, DiagnosticsItemsShowForCtrlOrShiftWithCapsLockOrWhatIsOn) {
  Build();
  struct Case {
    const char* name;
    bool shift, caps, ctrl, verbose, raw;
    bool surveillance, verboseItem, rawItem;
  };
  const Case cases[] = {
      {"nothing held", false, false, false, false, false, false, false, false},
      {"Ctrl", false, false, true, false, false, true, true, true},
      {"Shift with Caps Lock", true, true, false, false, false, true, true, true},
      {"Shift alone", true, false, false, false, false, false, false, false},
      {"Caps Lock alone", false, true, false, false, false, false, false, false},
      {"verbose logging on", false, false, false, true, false, false, true, false},
      {"raw logging on", false, false, false, false, true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keys_.Release();
    keys_.Shift = c.shift;
    keys_.CapsLock = c.caps;
    keys_.Ctrl = c.ctrl;
    Control().SetVerboseErrorLog(c.verbose);
    SetLogRaw485Data(c.raw);
    Open(form_->Diagnostics1);
    EXPECT_EQ(form_->mnuSurveillance->Visible, c.surveillance);
    EXPECT_EQ(form_->mnuViewSurveillance->Visible, c.surveillance);
    EXPECT_EQ(form_->N6->Visible, c.surveillance);
    EXPECT_EQ(form_->N7->Visible, c.surveillance);
    EXPECT_EQ(form_->mnuVerboseLog->Visible, c.verboseItem);
    EXPECT_EQ(form_->mnuVerboseLog->Checked, c.verbose);
    EXPECT_EQ(form_->mnuLog485->Visible, c.rawItem);
    EXPECT_EQ(form_->mnuLog485->Checked, c.raw);
    EXPECT_FALSE(form_->mnuViewSystemTree->Visible);
    EXPECT_FALSE(form_->mnuViewSystemTree->Enabled);
    EXPECT_TRUE(form_->mnuSystemTest->Enabled) << "not scanning";
    EXPECT_FALSE(form_->mnuSurveillance->Enabled) << "no recording without a scan";
  }
  Control().SetVerboseErrorLog(false);
}

TEST_F(MainMenusTest, OpeningRulesFollowTheScanStateTheControllerAndTheKeys) {
  Build();
  Open(form_->Run1);
  EXPECT_TRUE(form_->mnuSystemStart->Enabled);
  EXPECT_FALSE(form_->mnuSystemStop->Enabled);
  Open(form_->ScanControl1);
  EXPECT_FALSE(form_->mnuScanVoltage->Enabled) << "no scan request while stopped";
  EXPECT_FALSE(form_->mnuScanOhmic->Enabled);
  // A disabled item chosen anyway (a stale menu) requests nothing.
  const TScanState before = Control().UserZScanState();
  form_->mnuScanOhmic->Click();
  EXPECT_EQ(Control().UserZScanState(), before);

  for (bool audible : {true, false}) {
    Control().SetaudibleAlarm(audible);
    Open(form_->Alarms1);
    EXPECT_EQ(form_->mnuAudibleAlarm->Checked, audible);
    EXPECT_TRUE(form_->mnuResetAlarms->Enabled) << "no discharge";
  }
  // The item toggles the controller's flag.
  form_->mnuAudibleAlarm->Click();
  EXPECT_TRUE(Control().audibleAlarm());

  // Full duplex shows only with Shift and Caps Lock, and only when the mode is already on.
  struct Case {
    TRS485Mode mode;
    bool shift, caps, visible;
  };
  for (const Case& c : {Case{rsHalfDuplex, true, true, false}, Case{rsFullDuplex, true, true, true},
                        Case{rsFullDuplex, true, false, false}, Case{rsFullDuplex, false, false, false}}) {
    Control().SetRS485Mode(c.mode);
    keys_.Shift = c.shift;
    keys_.CapsLock = c.caps;
    Open(form_->Configuration1);
    EXPECT_EQ(form_->mnuFullDuplex->Visible, c.visible) << int(c.mode) << c.shift << c.caps;
    EXPECT_TRUE(form_->mnuHwDetect->Enabled && form_->mnuLoadConfig->Enabled && form_->mnuFullDuplex->Enabled);
  }
  form_->mnuFullDuplex->Click();
  EXPECT_EQ(Control().RS485Mode(), rsHalfDuplex) << "the checked item switched full duplex off";

  Open(form_->BMSInterface1);
  EXPECT_EQ(form_->mnuGatewayOn->Checked, Control().Bms().enabled());
  EXPECT_NE(form_->mnuGatewayOff->Checked, Control().Bms().enabled());
}

// "Reset alarm indicators" waits for the end of a discharge: a string's tracker entering and leaving
// one, as the scan reports it, takes the controller's state with it and the item follows on opening.
TEST_F(MainMenusTest, ResetAlarmIndicatorsIsOffDuringADischarge) {
  Build();
  struct Case {
    const char* name;
    std::optional<bool> discharging;  // the string's tracker told so, or left alone
    TChargeState state;
    bool enabled;
  };
  const Case cases[] = {
      {"no discharge", std::nullopt, csInactive, true},
      {"a string discharges", true, csDetected, false},
      {"still discharging", true, csDetected, false},
      {"the discharge ended", false, csInactive, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.discharging) {
      TModelWriteGuard g;
      String()->DischargeData().UpdateState(*c.discharging);
    }
    EXPECT_EQ(Control().DischargeState(), c.state);
    Open(form_->Alarms1);
    EXPECT_EQ(form_->mnuResetAlarms->Enabled, c.enabled);
  }
}

TEST_F(MainMenusTest, ARefusedPasswordChangesNothing) {
  // A BMS port (that leads nowhere), so that switching the gateway asks for the password.
  {
    plat::TRegistry reg(plat::RootKey::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(TBms::kRegistryKey, true));
    reg.WriteString(TBms::kPortValue, "5");
    std::filesystem::create_directories(home_ / "dev");
    std::filesystem::create_symlink(home_ / "nothing", home_ / "dev" / "COM5");
  }
  Build();
  const std::string ini = ReadFile(home_ / "quellmark.ini");
  const std::string config = ReadFile(home_ / "batconfig.cfg");
  const bool bms = Control().Bms().enabled();
  const bool web = form_->Services().WebFront()->WebServerActive();
  const bool modbus = form_->Services().WebFront()->ModbusServer().Active();
  TQMDataGrid& grid = Control().Grid();
  const int rows = grid.RowCount();
  const std::string limit = grid.Cells(20, 5);

  struct Case {
    const char* name;
    std::function<void()> click;
    std::string caption;
  };
  const Case cases[] = {
      {"H/w detect", [&] { form_->mnuHwDetect->Click(); }, "Enter h/w detect - engineers only"},
      {"Load configuration", [&] { form_->mnuLoadConfig->Click(); }, "Load configuration - Engineers only"},
      {"Reset alarm indicators", [&] { form_->mnuResetAlarms->Click(); }, ""},
      {"Autoset system alarms", [&] { form_->mnuAutosetSystem->Click(); }, ""},
      {"Gateway on/off", [&] { (bms ? form_->mnuGatewayOff : form_->mnuGatewayOn)->Click(); },
       bms ? "Disable BMS port" : "Enable BMS port"},
      {"Select port", [&] { form_->mnuSelectPort->Click(); }, "Change BMS port"},
      {"Modbus/TCP", [&] { form_->mnuModbus->Click(); }, ""},
      {"Browser Interface", [&] { form_->mnuBrowser->Click(); },
       "Enter password to change Web Browser Interface status"},
      {"System test", [&] { form_->mnuSystemTest->Click(); }, "Enter diagnostics - engineers only"},
      {"Autoset string", [&] {
         form_->Popup_string->PopupComponent = String();
         form_->Popup_string->Popup(0, 0);
         form_->psAutosetString->Click();
       }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    passwordCaptions_.clear();
    c.click();
    EXPECT_EQ(passwordCaptions_, std::vector<std::string>{c.caption});
    EXPECT_TRUE(dialogs_.Take().empty());
    EXPECT_TRUE(dialogs_.TakeOpenPrompts().empty());
    EXPECT_TRUE(host_.Take().empty()) << "no window opened";
    EXPECT_TRUE(created_.empty());
    EXPECT_EQ(ReadFile(home_ / "quellmark.ini"), ini);
    EXPECT_EQ(ReadFile(home_ / "batconfig.cfg"), config);
    EXPECT_EQ(grid.RowCount(), rows);
    EXPECT_EQ(grid.Cells(20, 5), limit);
    EXPECT_EQ(Control().Bms().enabled(), bms);
    EXPECT_EQ(form_->Services().WebFront()->WebServerActive(), web);
    EXPECT_EQ(form_->Services().WebFront()->ModbusServer().Active(), modbus);
    EXPECT_TRUE(Control().Stopped());
  }
  // Asking for the state the link is in already asks nothing.
  passwordCaptions_.clear();
  EXPECT_FALSE(form_->SetBmsEnabled(bms, true));
  EXPECT_TRUE(passwordCaptions_.empty());
  EXPECT_TRUE(form_->SetBmsEnabled(!bms, true)) << "a change was wanted, even though refused";
  EXPECT_EQ(Control().Bms().enabled(), bms);
}

TEST_F(MainMenusTest, GivenPasswordsOpenTheirWindowsWithTheLinkPort) {
  Build();
  passwordGiven_ = true;
  form_->mnuSystemTest->Click();
  EXPECT_EQ(created_, std::vector<std::string>{"TDiagnostics_Form"});
  // Reset alarm indicators asks again after the password; Cancel ends nothing.
  dialogs_.Answer(plat::mrCancel);
  form_->mnuResetAlarms->Click();
  auto shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, "Warning");
  EXPECT_NE(shown[0].text.find("You are about to manually end all active alarms."), std::string::npos);
  EXPECT_EQ(LogText(home_.path()).find("User requested alarm reset"), std::string::npos);
  dialogs_.Answer(plat::mrOk);
  form_->mnuResetAlarms->Click();
  EXPECT_NE(LogText(home_.path()).find("User requested alarm reset"), std::string::npos);
}

// "Gateway on" needs a BMS port that opens. Without a port it is refused with a message before the
// password is asked, and the check stays on "Gateway off"; a port that does not open is reported,
// whether the gateway or the port dialog asked for it; a port that opens switches the link on.
TEST_F(MainMenusTest, GatewayOnNeedsAPortThatOpens) {
  std::filesystem::create_directories(home_ / "dev");
  std::filesystem::create_symlink(home_ / "nothing", home_ / "dev" / "COM5");
  PtyPair line;
  ASSERT_TRUE(line.ok());
  std::filesystem::create_symlink(line.path(), home_ / "dev" / "COM6");
  Build();
  passwordGiven_ = true;
  TBms& bms = Control().Bms();
  ASSERT_EQ(bms.Comm_port(), 0);
  const auto checks = [&] {
    Open(form_->BMSInterface1);
    return std::pair{form_->mnuGatewayOn->Checked, form_->mnuGatewayOff->Checked};
  };
  EXPECT_EQ(checks(), std::pair(false, true));

  form_->mnuGatewayOn->Click();
  auto shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "No BMS port is selected. Choose one with BMS interface > Select port.");
  EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtWarning);
  EXPECT_TRUE(passwordCaptions_.empty());
  EXPECT_FALSE(bms.enabled());
  EXPECT_EQ(checks(), std::pair(false, true)) << "no check mark on a link that answers nothing";

  const std::string notOpened = "The BMS port (Comm 5) could not be opened.";
  form_->OnUserSelectBmsPort(5);  // what OK on "Comm 5" in the port dialog does
  shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, notOpened);
  EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtError);
  EXPECT_EQ(bms.Comm_port(), 5);
  form_->mnuGatewayOn->Click();
  EXPECT_EQ(passwordCaptions_, std::vector<std::string>{"Enable BMS port"});
  shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, notOpened);
  EXPECT_EQ(checks(), std::pair(false, true));

  form_->OnUserSelectBmsPort(6);
  EXPECT_TRUE(dialogs_.Take().empty());
  EXPECT_TRUE(bms.enabled());
  EXPECT_EQ(checks(), std::pair(true, false));
  form_->mnuGatewayOff->Click();
  EXPECT_TRUE(dialogs_.Take().empty());
  EXPECT_FALSE(bms.enabled());
  EXPECT_EQ(checks(), std::pair(false, true));
}

// "Modbus/TCP" and "Browser Interface" are checked exactly while their server is active, as the
// menu opens and right after the switch; each switch is logged with what the server then did.
TEST_F(MainMenusTest, ServerItemsShowTheirServersStateAndTheSwitchIsLogged) {
  // A port nothing holds now, for the web server.
  const int webPort = qmtest::FreeUdpPort();
  ASSERT_NE(webPort, 0);
  Build("[HTTP]\r\nPort=" + std::to_string(webPort) + "\r\n");
  passwordGiven_ = true;
  TQmWebFront& front = *form_->Services().WebFront();
  ASSERT_FALSE(front.ModbusServer().Active());
  ASSERT_FALSE(front.WebServerActive());
  struct Case {
    const char* name;
    plat::TMenuItem* item;
    std::function<bool()> active;
    std::string on, off, serverOn;
  };
  const Case cases[] = {
      {"Modbus/TCP", form_->mnuModbus, [&] { return front.ModbusServer().Active(); },
       "User enabled the Modbus/TCP server", "User disabled the Modbus/TCP server",
       "MODBUS/TCP server listening on port: "},
      {"Browser Interface", form_->mnuBrowser, [&] { return front.WebServerActive(); },
       "User enabled the web browser interface", "User disabled the web browser interface",
       "HTTP server listening on port: " + std::to_string(webPort)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(form_->BMSInterface1);
    EXPECT_FALSE(c.item->Checked);
    for (bool on : {true, false}) {
      const std::string before = LogText(home_.path());
      c.item->Click();
      EXPECT_EQ(c.active(), on);
      EXPECT_EQ(c.item->Checked, on) << "right after the switch";
      Open(form_->BMSInterface1);
      EXPECT_EQ(c.item->Checked, on) << "as the menu opens";
      const std::string added = LogText(home_.path()).substr(before.size());
      EXPECT_NE(added.find(on ? c.on : c.off), std::string::npos) << added;
      if (on) {
        EXPECT_NE(added.find(c.serverOn), std::string::npos) << added;
      }
    }
  }
  EXPECT_TRUE(dialogs_.Take().empty());
}

TEST_F(MainMenusTest, TheCellPopupShowsTheCellAndEnablesOrDisablesIt) {
  Build();
  TCell_panel* cell = Cell(3);
  ASSERT_NE(cell, nullptr);
  form_->cellPopupMenu->PopupComponent = cell;
  form_->cellPopupMenu->Popup(10, 10);
  ASSERT_FALSE(form_->cellPopupMenu->Closed());
  EXPECT_EQ(form_->pmCellLabel->Caption, "3");
  EXPECT_EQ(form_->pmCellHwAddress->Caption, "CU: 1,  DCM: 1,  Chan: 3");
  ASSERT_EQ(form_->pmCellAlarmReason->Count(), 1);
  EXPECT_EQ(form_->pmCellAlarmReason->Items(0)->Caption, "No cell alarm levels exceeded");
  EXPECT_TRUE(form_->pmPingCell->Enabled);
  EXPECT_TRUE(form_->pmEnableCell->Checked);
  EXPECT_FALSE(form_->pmEnableCell->Enabled);
  EXPECT_FALSE(form_->pmDisableCell->Checked);
  EXPECT_TRUE(form_->pmDisableCell->Enabled);

  form_->pmDisableCell->Click();
  EXPECT_FALSE(cell->IsEnabled());
  EXPECT_NE(LogText(home_.path()).find("User disabled Main UPS Rack A 3"), std::string::npos) << LogText(home_.path());
  // An alarm and a thermal warning are named; the rebuilt list holds no "none" line.
  {
    TModelWriteGuard guard;
    cell->SetThermalState(trDetected);
    cell->SetThermalState(trWarn);
  }
  form_->cellPopupMenu->Popup(10, 10);
  EXPECT_FALSE(form_->pmDisableCell->Enabled);
  EXPECT_TRUE(form_->pmDisableCell->Checked);
  EXPECT_TRUE(form_->pmEnableCell->Enabled);
  ASSERT_EQ(form_->pmCellAlarmReason->Count(), 1);
  EXPECT_EQ(form_->pmCellAlarmReason->Items(0)->Caption, "Thermal runaway conditions detected");
  form_->pmEnableCell->Click();
  EXPECT_TRUE(cell->IsEnabled());
  EXPECT_NE(LogText(home_.path()).find("User enabled Main UPS Rack A 3"), std::string::npos);

  // The history of the cell opens at its row of the configuration grid.
  form_->pmCellHistory->Click();
  EXPECT_EQ(graphs_.defaultRow, cell->config_loc());
  EXPECT_EQ(graphs_.opened, std::vector<std::string>{Control().working_directory()});
}

TEST_F(MainMenusTest, TheStringPopupFindsItsStringOrCloses) {
  Build();
  TBattery_string* string = String();
  auto* pages = dynamic_cast<plat::TPageControlBase*>(string->Parent());
  ASSERT_NE(pages, nullptr);

  // On the string's tab of the battery's page control.
  form_->Popup_string->PopupComponent = pages;
  const plat::TPoint p = OnTab(*pages, 0);
  form_->Popup_string->Popup(p.X, p.Y);
  ASSERT_FALSE(form_->Popup_string->Closed());
  EXPECT_EQ(form_->GetPopupString(), string);
  EXPECT_EQ(form_->psStringName->Caption, string->string_user_name());
  EXPECT_EQ(form_->psStringVoltage->Caption, "String voltage: 0.00 v");
  ASSERT_EQ(form_->psStringHwID->Count(), 2);
  EXPECT_EQ(form_->psStringHwID->Items(0)->Caption.rfind("Current on CU 1, probe ", 0), 0u);
  EXPECT_NE(form_->psStringHwID->Items(1)->Caption.find(" (TP3)"), std::string::npos)
      << form_->psStringHwID->Items(1)->Caption;
  EXPECT_FALSE(form_->psStringZScan->Enabled);
  EXPECT_TRUE(form_->psDisable->Enabled);
  EXPECT_FALSE(form_->psSizeCells->Visible);

  // Below the tabs there is no string: the menu closes before it shows.
  form_->Popup_string->Popup(p.X, p.Y + 400);
  EXPECT_TRUE(form_->Popup_string->Closed());
  form_->Popup_string->PopupComponent = nullptr;
  form_->Popup_string->Popup(p.X, p.Y);
  EXPECT_TRUE(form_->Popup_string->Closed());

  form_->Popup_string->PopupComponent = string;
  form_->Popup_string->Popup(0, 0);
  form_->psDisable->Click();
  EXPECT_TRUE(string->UserDisabled());
  EXPECT_TRUE(form_->psDisable->Checked);
  form_->psEnable->Click();
  EXPECT_FALSE(string->disabled());
  EXPECT_FALSE(form_->psDisable->Checked);
  EXPECT_TRUE(Cell(1)->IsEnabled());
  const std::string log = LogText(home_.path());
  EXPECT_NE(log.find("User disabled Rack A"), std::string::npos);
  EXPECT_NE(log.find("User enabled Rack A"), std::string::npos);

  // A refused ohmic scan tells the operator.
  form_->psStringZScan->Click();
  const auto shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Ohmic scan cannot be run on this string at this time.");
}

TEST_F(MainMenusTest, TheBatteryPopupOpensOnlyOverABatteryTab) {
  Build();
  plat::TPageControlBase& system = *form_->SystemPageControl;
  form_->popup_battery->PopupComponent = &system;
  plat::TPoint p = OnTab(system, 0);
  form_->popup_battery->Popup(p.X, p.Y);
  EXPECT_FALSE(form_->popup_battery->Closed());
  EXPECT_EQ(form_->GetPopupBattery(), Battery());

  // Over a string tab (the battery's own page control) it closes at once.
  auto* strings = dynamic_cast<plat::TPageControlBase*>(String()->Parent());
  form_->popup_battery->PopupComponent = strings;
  p = OnTab(*strings, 0);
  form_->popup_battery->Popup(p.X, p.Y);
  EXPECT_TRUE(form_->popup_battery->Closed());
  EXPECT_EQ(form_->GetPopupBattery(), nullptr);
}

TEST_F(MainMenusTest, WindowsOfOneKindOpenOnce) {
  Build();
  form_->ShowAlarmSettings(nullptr);
  plat::TForm* alarms = TFrmQMMain::AlarmSettingsForm();
  ASSERT_NE(alarms, nullptr);
  EXPECT_EQ(alarms->Caption(), "Edit global alarm settings");
  form_->ShowAlarmSettings(String());
  EXPECT_EQ(TFrmQMMain::AlarmSettingsForm(), alarms);

  form_->About1->Click();
  plat::TForm* about = TFrmQMMain::AboutBoxForm();
  ASSERT_NE(about, nullptr);
  form_->About1->Click();
  EXPECT_EQ(TFrmQMMain::AboutBoxForm(), about);

  // The central-server dialog is the one the window made at its first show: the item makes none.
  TFrmRemoteConnect* dialog = form_->RemoteConnectForm();
  ASSERT_NE(dialog, nullptr);
  form_->mnuConnectServer->Click();
  form_->mnuConnectServer->Click();
  EXPECT_EQ(form_->RemoteConnectForm(), dialog);

  form_->mnuScanSettings->Click();
  plat::TForm* settings = TFrmQMMain::ScanSettingsForm();
  ASSERT_NE(settings, nullptr);
  form_->mnuScanSettings->Click();
  EXPECT_EQ(TFrmQMMain::ScanSettingsForm(), settings);

  const auto shown = host_.Take();
  EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](const auto& s) { return s.ClassName == "TFrmAlarm"; }), 1);
  EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](const auto& s) { return s.ClassName == "TAboutBox"; }), 1);

  // Closing frees them and clears the references.
  alarms->Close();
  about->Close();
  host_.FreeReleased();
  EXPECT_EQ(TFrmQMMain::AlarmSettingsForm(), nullptr);
  EXPECT_EQ(TFrmQMMain::AboutBoxForm(), nullptr);

  // One cell graph at a time; a cell whose graph shows opens none.
  form_->ShowCellGraph(Cell(1));
  plat::TForm* graph = TFrmQMMain::CellGraphForm();
  ASSERT_NE(graph, nullptr);
  EXPECT_TRUE(Cell(1)->graph_showing());
  form_->ShowCellGraph(Cell(1));
  EXPECT_EQ(graphs_.cellPlots, 1);
  form_->ShowCellGraph(Cell(2));
  EXPECT_EQ(graphs_.cellPlots, 2);
  EXPECT_NE(TFrmQMMain::CellGraphForm(), nullptr);
  form_.reset();
  EXPECT_EQ(TFrmQMMain::CellGraphForm(), nullptr) << "the reference goes with the window";
}

TEST_F(MainMenusTest, DataFilesOpenByTheirKindAndHistoryFilesAreIgnored) {
  Build();
  dialogs_.AnswerOpenFile((home_ / "d.his").string());
  form_->mnuViewDischargeFile->Click();
  auto prompts = dialogs_.TakeOpenPrompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].title, "Open a discharge file");
  EXPECT_EQ(prompts[0].filter, "Discharge files (*.dis)|*.DIS");
  EXPECT_EQ(prompts[0].initialDir, Control().working_directory());
  EXPECT_TRUE(created_.empty()) << "a .his file opens nothing";

  dialogs_.AnswerOpenFile((home_ / "a.DIS").string());
  form_->mnuViewDischargeFile->Click();
  EXPECT_EQ(dialogs_.TakeOpenPrompts().at(0).fileName, "") << "the .his name is not offered again";
  EXPECT_EQ(graphs_.opened, std::vector<std::string>{(home_ / "a.DIS").string()});

  // The name is offered again to the same kind of file, and dropped by another kind.
  dialogs_.AnswerOpenFile(std::nullopt);
  form_->mnuViewDischargeFile->Click();
  EXPECT_EQ(dialogs_.TakeOpenPrompts().at(0).fileName, (home_ / "a.DIS").string());
  dialogs_.AnswerOpenFile(std::nullopt);
  form_->mnuViewSurveillance->Click();
  prompts = dialogs_.TakeOpenPrompts();
  EXPECT_EQ(prompts.at(0).fileName, "");
  EXPECT_EQ(prompts.at(0).filter, "Data files (*.qmd)|*.QMD");
}

TEST_F(MainMenusTest, ViewConfigurationWithoutAGridSaysHowToLoadOne) {
  Build();
  Control().Grid().SetRowCount(1);
  form_->mnuViewConfig->Click();
  const auto shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text.rfind("There is no battery configuration to view\n", 0), 0u) << shown[0].text;
  EXPECT_TRUE(host_.Take().empty());
}

}  // namespace
