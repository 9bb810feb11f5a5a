// The main window's start of scanning and its alert actions against the hardware simulator: the
// operator's answer to a changed DCM firmware, the automatic start that waits for the central server
// (the socket.io peer of the network tests), and what each alert does when its action is clicked in
// the alerts view (boxes scripted, the settings file read back by crudini, the relays read back
// from the simulator), and what the window says while the loop is lost and once it is back.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <utility>

#include "control/QMControl_type.h"
#include "core/api/uSimpleObjects.h"
#include "core/base/QMConfig.h"
#include "core/files/QMDataGrid.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "link/QMComms.h"
#include "link/RelayList.h"
#include "net/tests/CentralPeer.h"
#include "net/uAppServerConnection.h"
#include "platform/DateTime.h"
#include "platform/Forms.h"
#include "platform/Graphics.h"
#include "ui/AlertsView.h"
#include "ui/QMMainForm.h"
#include "ui/StatusImages.h"
#include "ui/uThermalAlert.h"
#include "ui/tests/MainSimulatorSupport.h"

namespace {

// Clicks the action of the first alert in the alerts view that aWhich picks; false when there is
// none.
bool ClickAlert(TAlertsView& aView, const std::function<bool(const TAlert&)>& aWhich) {
  for (int i = 0; i < aView.AlertCount(); ++i) {
    if (!aWhich(*aView.Alerts(i))) continue;
    aView.SetTopIndex(0);
    const plat::TRect row = aView.ItemRect(i);
    const int x = aView.Width() - aView.ActionWidth() / 2, y = (row.Top + row.Bottom) / 2;
    aView.MouseDown(plat::mbLeft, plat::ssLeft, x, y);
    return true;
  }
  return false;
}
bool ClickAlert(TAlertsView& aView, TAlertType aType) {
  return ClickAlert(aView, [aType](const TAlert& a) { return a.Type() == aType; });
}
bool ClickAlert(TAlertsView& aView, const TAlertTarget& aTarget) {
  return ClickAlert(aView, [&aTarget](const TAlert& a) { return a.Target() == aTarget; });
}

int AlertsOf(const TAlertsView& aView, TAlertType aType) {
  int n = 0;
  for (int i = 0; i < aView.AlertCount(); ++i) n += aView.Alerts(i)->Type() == aType;
  return n;
}

// The scripted boxes, with one action run as a box whose text holds a given part opens (the
// operator doing something else while the box is up), before it is answered.
class ActingDialogs final : public plat::IDialogs {
 public:
  explicit ActingDialogs(plat::ScriptedDialogs& aScript) : script_(aScript) {}
  void When(std::string aPart, std::function<void()> aAction) {
    part_ = std::move(aPart);
    action_ = std::move(aAction);
  }
  int MessageDlg(const std::string& aText, plat::TMsgDlgType aType, unsigned aButtons,
                 const std::string& aCaption) override {
    if (action_ && aText.find(part_) != std::string::npos) std::exchange(action_, nullptr)();
    return script_.MessageDlg(aText, aType, aButtons, aCaption);
  }

 private:
  plat::ScriptedDialogs& script_;
  std::string part_;
  std::function<void()> action_;
};

class MainStartOnSimulator : public MainOnSimulator {
 protected:
  // Starts the window with the thermal watch on the first string of the second battery; the thermal
  // pop-up that a warning opens returns at once. Null after a failure.
  TBattery_string* StartWithThermalString() {
    host_ = std::make_unique<plat::ScriptedFormHost>();
    scopedHost_ = std::make_unique<plat::ScopedFormHost>(*host_);
    StartWindow();
    if (HasFatalFailure()) return nullptr;
    TBattery_string* string = form_->Control()->System().Batteries().Items(1)->Strings(0);
    if (string) string->SetThermalEnabled(true);
    return string;
  }
  // The controller puts the string into warning, as the scan loop does; the window takes the news.
  void Warn(TBattery_string* aString) {
    form_->Control()->OnStringThermalStateChange(aString, TThermalObject(aString->GetTemperatureProbes(0)),
                                                 trNotStarted, trWarn);
    form_->WindowQueue()->ProcessMessages();
  }

 private:
  std::unique_ptr<plat::ScriptedFormHost> host_;
  std::unique_ptr<plat::ScopedFormHost> scopedHost_;
};

// A DCM that answers with another firmware than the grid names: the box asks; Abort leaves the loop
// unstarted, scanning stopped and the grid as it was; the update accepted writes the new version.
TEST_F(MainStartOnSimulator, TheOperatorsAbortOfAChangedDCMVersionLeavesTheScanStoppedAndTheGridAsItWas) {
  ASSERT_NO_FATAL_FAILURE(StartWindow());
  ASSERT_EQ(sim_.Command("set CU1.DCM1 Firmware=02.04"), "ok");
  TQMControl& control = *form_->Control();
  const auto ver = [&] { return control.Grid().Cells(gridcol::Ver, 2); };
  ASSERT_EQ(ver(), "02.03");
  dialogs_.Take();

  dialogs_.Answer(plat::mrAbort);
  EXPECT_FALSE(form_->StartScanning(false));
  auto shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].text.find("detected at Control unit 1, DCM 1"), std::string::npos) << shown[0].text;
  EXPECT_NE(shown[0].text.find("From v02.03 to v02.04"), std::string::npos) << shown[0].text;
  EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtWarning);
  EXPECT_EQ(shown[0].buttons, plat::mbYes | plat::mbAbort);
  EXPECT_FALSE(control.InitializedLoop());
  EXPECT_EQ(control.ScanState(), psStopped);
  EXPECT_EQ(ver(), "02.03");
  EXPECT_EQ(qmtest::ReadFile(home_ / "batconfig.cfg").find("02.04"), std::string::npos);
  form_->WindowQueue()->ProcessMessages();
  EXPECT_EQ(form_->StatusText(), "Quellmark system is stopped . . .");
  EXPECT_EQ(AlertsOf(*form_->AlertsPanel, alNotScanning), 1);

  // The update accepted: the loop starts with the new version in the grid and its file.
  dialogs_.Answer(plat::mrYes);
  form_->StartScanning(false);
  shown = dialogs_.Take();
  ASSERT_FALSE(shown.empty());
  EXPECT_NE(shown[0].text.find("From v02.03 to v02.04"), std::string::npos);
  EXPECT_TRUE(control.InitializedLoop());
  EXPECT_EQ(ver(), "02.04");
  EXPECT_NE(qmtest::ReadFile(home_ / "batconfig.cfg").find("02.04"), std::string::npos);
}

// "Auto start" with the central server enabled: the window waits for the connection (the status
// counts down), and the tick that sees it connected starts scanning; the status bar then shows the
// steady connected icon.
TEST_F(MainStartOnSimulator, TheAutomaticStartWaitsForTheCentralServerAndScansOnceConnected) {
  ASSERT_TRUE(qmtest::CentralPeerInstalled()) << "node and the socket.io peer (npm ci) are needed";
  qmtest::TempDir peerDir;
  qmtest::CentralPeer peer(peerDir.path());
  ASSERT_TRUE(peer.Start());
  ASSERT_NO_FATAL_FAILURE(StartWindow("[Program settings]\nAuto start=1\n[CentralServer]\nHost=127.0.0.1\nPort=" +
                                      std::to_string(peer.port()) + "\nEnabled=1\n"));
  TQMControl& control = *form_->Control();
  std::vector<std::string> statuses{form_->StatusText()};
  // The timer ticks by hand, as often as the queue lets the connection's state through.
  ASSERT_TRUE(Pump([&] {
    if (form_->StartupConnectTimer->Enabled()) form_->StartupConnectTimer->Tick();
    if (statuses.back() != form_->StatusText()) statuses.push_back(form_->StatusText());
    return control.ScanState() == psRunning;
  })) << LogText();
  EXPECT_FALSE(form_->StartupConnectTimer->Enabled());
  EXPECT_TRUE(form_->Services().AppServer()->Connected());
  EXPECT_EQ(LogText().find("Could not connect to server after"), std::string::npos);
  for (const std::string& s : statuses) EXPECT_NE(s, "Connection to app server failed.");
  bool counted = false;
  for (const std::string& s : statuses) counted |= s.starts_with("Connecting. Timeout in ");
  bool connectedLine = false;
  for (int i = 0; i < form_->Lstb_system_status->Items().Count(); ++i)
    connectedLine |= form_->Lstb_system_status->Items().Get(i) == "Connected to server.";
  // Either the wait was seen counting down, or the connection came before the first look at it.
  EXPECT_TRUE(counted || connectedLine);
  EXPECT_FALSE(peer.Events("register").empty()) << "the program registered with the server";

  form_->ConnectStatusTimer->Tick();
  EXPECT_EQ(form_->ShownConnectionIcon(), 1);
  form_->ConnectStatusTimer->Tick();
  EXPECT_EQ(form_->ShownConnectionIcon(), 1) << "steady while connected";
}

// The autostart alert's action: the first question's Yes stores "Auto start=1" and removes the
// alert; the second offers to start scanning now. No to the first changes nothing.
TEST_F(MainStartOnSimulator, TheAutostartAlertStoresTheSettingAndOffersToStartScanning) {
  QM_REQUIRE_TOOL("crudini");
  ASSERT_NO_FATAL_FAILURE(StartWindow());
  const std::string read = "crudini --get " + qmtest::ShellQuote((home_ / "quellmark.ini").string()) +
                           " 'Program settings' 'Auto start'";
  auto stored = [&] {
    std::string out = qmtest::Run(read).output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  };
  TAlertsView& alerts = *form_->AlertsPanel;
  ASSERT_EQ(AlertsOf(alerts, alNotAutostart), 1);
  dialogs_.Take();

  const struct {
    const char* name;
    std::vector<int> answers;
    const char* setting;
    int alerts;
    bool scanning;
  } cases[] = {
      {"not now", {plat::mrNo}, "0", 1, false},
      {"enabled, not started", {plat::mrYes, plat::mrNo}, "1", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int a : c.answers) dialogs_.Answer(a);
    ASSERT_TRUE(ClickAlert(alerts, alNotAutostart));
    form_->WindowQueue()->ProcessMessages();
    const auto shown = dialogs_.Take();
    ASSERT_EQ(shown.size(), c.answers.size());
    EXPECT_EQ(shown[0].caption, "Enable scanning on application startup?");
    EXPECT_EQ(shown[0].buttons, plat::mbYesNo);
    if (shown.size() > 1) {
      EXPECT_EQ(shown[1].caption, "Start scanning now?");
      EXPECT_EQ(shown[1].type, plat::TMsgDlgType::mtWarning);
    }
    EXPECT_EQ(stored(), c.setting);
    EXPECT_EQ(AlertsOf(alerts, alNotAutostart), c.alerts);
    EXPECT_EQ(form_->Control()->ScanState() != psStopped, c.scanning);
  }

  // The not-scanning alert's action starts scanning.
  ASSERT_TRUE(ClickAlert(alerts, alNotScanning));
  EXPECT_TRUE(Pump([&] { return form_->Control()->ScanState() == psRunning; }));
  EXPECT_TRUE(Pump([&] { return AlertsOf(alerts, alNotScanning) == 0; }));
}

// The thermal hardware alert of a control unit: its action switches the unit's thermal warn relay
// (10) off, which the scan loop carries to the unit, logs who did it and removes the alert.
TEST_F(MainStartOnSimulator, TheThermalHardwareAlertSwitchesRelayTenOffThroughTheScanLoop) {
  ASSERT_NO_FATAL_FAILURE(StartWindow());
  TQMControl& control = *form_->Control();
  ASSERT_TRUE(form_->StartScanning(false));
  control.Relays().SetRelayState(true, 2, 2, 0, 10);
  ASSERT_TRUE(Pump([&] { return Switch(2, 10) == "closed"; }, 60)) << sim_.Command("get CU2 Switches");

  form_->WindowQueue()->Post(WM_THERMAL_HARDWARE_ALERT, 1, 2);
  form_->WindowQueue()->ProcessMessages();
  TAlertsView& alerts = *form_->AlertsPanel;
  ASSERT_TRUE(ClickAlert(alerts, TAlertTarget::ControlUnit(2)));
  for (int i = 0; i < alerts.AlertCount(); ++i)
    EXPECT_FALSE(alerts.Alerts(i)->Target() == TAlertTarget::ControlUnit(2)) << "the alert is gone";
  EXPECT_NE(LogText().find("User cleared thermal warn relay on CU #2"), std::string::npos);
  EXPECT_TRUE(Pump([&] { return Switch(2, 10) == "open"; }, 60)) << sim_.Command("get CU2 Switches");
}

// The thermal alert of a string in warning: its action offers to delay the disconnect by the
// thermal interval (12 hours), never past a day from now; with less than a minute left only the
// limit is shown.
TEST_F(MainStartOnSimulator, AStringsThermalDelayNeverMovesTheDisconnectPastADayFromNow) {
  TBattery_string* string = StartWithThermalString();
  ASSERT_NE(string, nullptr);
  Warn(string);
  ASSERT_EQ(string->ThermalState(), trWarn);
  TAlertsView& alerts = *form_->AlertsPanel;
  const TAlertTarget target = TAlertTarget::String(string->BatteryNo(), string->string_id());
  const double hour = 1.0 / 24;
  const struct {
    const char* name;
    double cutoffHours;  // from now, before the click
    int answer;          // 0: only the limit's message
    const char* offered;
    double afterHours;   // from now, after the click
  } cases[] = {
      {"a fresh warning", 1, plat::mrOk, "additional 12 hour(s) 0 minute(s)", 13},
      {"cancelled", 1, plat::mrCancel, "additional 12 hour(s) 0 minute(s)", 1},
      {"capped at a day", 20, plat::mrOk, "additional 4 hour(s) 0 minute(s)", 24},
      {"less than a minute left", 24 - 30.0 / 3600, 0, nullptr, 24 - 30.0 / 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    string->DelayThermalCutoff(plat::Now() + c.cutoffHours * hour - string->ThermalCutoffTime());
    dialogs_.Take();
    if (c.answer) dialogs_.Answer(c.answer);
    ASSERT_TRUE(ClickAlert(alerts, target)) << "the string's alert";
    const auto shown = dialogs_.Take();
    ASSERT_EQ(shown.size(), 1u);
    if (c.offered) {
      EXPECT_NE(shown[0].text.find(c.offered), std::string::npos) << shown[0].text;
      EXPECT_NE(shown[0].text.find("up to a maximum of 24 hours from now"), std::string::npos) << shown[0].text;
    } else {
      EXPECT_EQ(shown[0].text, "Thermal disconnect already delayed by the maximum allowed duration (24 hours)");
    }
    const double after = (string->ThermalCutoffTime() - plat::Now()) / hour;
    EXPECT_NEAR(after, c.afterHours, 0.01);
    EXPECT_EQ(string->ThermalState(), trWarn);
  }
}

// The thermal alert of a string out of warning: a string the cut-off left disconnected asks the
// operator to close the breaker first and reconnects only on OK; otherwise the alert just goes. An
// alert that is not a string's is refused with an error.
TEST_F(MainStartOnSimulator, AStringsThermalAlertReconnectsADisconnectedStringOnlyOnOk) {
  TBattery_string* string = StartWithThermalString();
  ASSERT_NE(string, nullptr);
  TQMControl& control = *form_->Control();
  TAlertsView& alerts = *form_->AlertsPanel;
  const TAlertTarget target = TAlertTarget::String(string->BatteryNo(), string->string_id());
  auto hasAlert = [&] {
    for (int i = 0; i < alerts.AlertCount(); ++i)
      if (alerts.Alerts(i)->Target() == target) return true;
    return false;
  };

  enum Road { kDisconnected, kConnected, kDetected };
  const struct {
    const char* name;
    Road road;
    int answer;  // 0: no box
    bool disconnectedAfter;
    bool alertAfter;
  } cases[] = {
      {"disconnected, cancelled", kDisconnected, plat::mrCancel, true, true},
      {"disconnected, breaker closed", kDisconnected, plat::mrOk, false, false},
      {"still connected", kConnected, 0, false, false},
      {"detected only", kDetected, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    string->ThermalClear();
    Warn(string);
    if (c.road == kDisconnected) control.DisconnectString(string);
    string->ThermalClear();
    if (c.road == kDetected) string->ThermalDetected();
    form_->WindowQueue()->ProcessMessages();
    ASSERT_TRUE(hasAlert());
    ASSERT_EQ(string->Disconnected(), c.road == kDisconnected);
    dialogs_.Take();
    if (c.answer) dialogs_.Answer(c.answer);

    ASSERT_TRUE(ClickAlert(alerts, target));
    const auto shown = dialogs_.Take();
    ASSERT_EQ(shown.size(), c.answer ? 1u : 0u);
    if (c.answer) {
      EXPECT_NE(shown[0].text.find("physically disconnected from the charger"), std::string::npos) << shown[0].text;
      EXPECT_NE(shown[0].text.find("close the string breaker"), std::string::npos) << shown[0].text;
      EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtInformation);
      EXPECT_EQ(shown[0].buttons, plat::mbOKCancel);
    }
    EXPECT_EQ(string->Disconnected(), c.disconnectedAfter);
    EXPECT_EQ(hasAlert(), c.alertAfter);
  }

  TThermalHardwareAlert notAString(2, nullptr);
  for (TAlert* alert : {static_cast<TAlert*>(&notAString), static_cast<TAlert*>(nullptr)}) {
    try {
      form_->OnThermalAlertClick(alert);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "String alert click handler: TAlert.Target is not of type TBattery_String");
    }
  }
}

// An exit is refused while a start is under way and while scanning runs (the settings file is
// written all the same); once the scan has stopped the window closes, and the RS-485 port is shut
// before the closing line.
TEST_F(MainStartOnSimulator, AnExitWaitsForTheScanToStopAndShutsTheLinkPort) {
  ASSERT_NO_FATAL_FAILURE(StartWindow());
  const std::filesystem::path ini = home_ / "quellmark.ini";
  ActingDialogs acting(dialogs_);
  plat::SetDialogs(&acting);
  dialogs_.Take();

  // A changed DCM firmware asks while the start is under way; the operator tries to exit then.
  ASSERT_EQ(sim_.Command("set CU1.DCM1 Firmware=02.04"), "ok");
  std::filesystem::remove(ini);
  acting.When("From v02.03 to v02.04", [&] { form_->Close(); });
  dialogs_.Answer(plat::mrOk);     // the refusal
  dialogs_.Answer(plat::mrAbort);  // the firmware question
  EXPECT_FALSE(form_->StartScanning(false));
  auto shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, "System is still completing its current operation . . .\n\n"
                           "Please wait while it completes before exiting program");
  EXPECT_FALSE(form_->Terminated());
  EXPECT_TRUE(std::filesystem::exists(ini)) << "written at the refused exit";

  ASSERT_EQ(sim_.Command("set CU1.DCM1 Firmware=02.03"), "ok");
  ASSERT_TRUE(form_->StartScanning(false));
  ASSERT_TRUE(form_->Control()->Scanning());
  std::filesystem::remove(ini);
  form_->Close();
  shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "System is currently scanning . . .\n\nPlease stop before exiting program");
  EXPECT_FALSE(form_->Terminated());
  EXPECT_TRUE(std::filesystem::exists(ini));

  form_->StopScanning(false);
  ASSERT_TRUE(Pump([&] { return form_->Control()->Stopped(); }));
  ASSERT_TRUE(PortConnected());
  form_->Close();
  EXPECT_TRUE(form_->Terminated());
  EXPECT_TRUE(dialogs_.Take().empty());
  EXPECT_FALSE(PortConnected()) << "the link's port is shut";
  std::string log = LogText();
  while (!log.empty() && (log.back() == '\n' || log.back() == '\r')) log.pop_back();
  EXPECT_EQ(log.substr(log.rfind('\n') + 1).substr(9), "Application terminated");
}

// The end of the session (Ctrl-C, a log-off) closes a scanning window without a question: the pass
// ends first, so that the log's last lines are the scan's end and then the closing line (before,
// "Application terminated" came before "Constant voltage scanning ended.").
TEST_F(MainStartOnSimulator, TheEndOfTheSessionLetsTheScanEndBeforeTheClosingLine) {
  ASSERT_NO_FATAL_FAILURE(StartWindow("[Program settings]\nAuto start=0\n[Scan frequency settings]\nVoltage=0\n"));
  ASSERT_TRUE(form_->StartScanning(false));
  ASSERT_TRUE(Pump([&] { return Frames("RVD") > 2; })) << LogText();
  form_->EndSession(false);
  EXPECT_TRUE(form_->Terminated());
  ASSERT_TRUE(Pump([&] { return form_->Control()->Stopped(); })) << LogText();
  std::string log = LogText();
  const size_t ended = log.find("Constant voltage scanning ended."), closing = log.find("Application terminated");
  ASSERT_NE(ended, std::string::npos) << log;
  ASSERT_NE(closing, std::string::npos) << log;
  EXPECT_LT(ended, closing) << log;
  while (!log.empty() && (log.back() == '\n' || log.back() == '\r')) log.pop_back();
  EXPECT_EQ(log.substr(log.rfind('\n') + 1).substr(9), "Application terminated");
}

// The quick exit while scanning: Cancel changes nothing, Yes is the normal exit (refused while
// scanning), No ends at once: no further question, no settings written, no closing line.
TEST_F(MainStartOnSimulator, TheQuickExitEndsAScanningProgramOnlyOnNo) {
  ASSERT_NO_FATAL_FAILURE(StartWindow());
  const std::filesystem::path ini = home_ / "quellmark.ini";
  ASSERT_TRUE(form_->StartScanning(false));
  dialogs_.Take();
  std::filesystem::remove(ini);

  dialogs_.Answer(plat::mrCancel);
  form_->QuickExit();
  auto shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, "Quellmark shutdown requested");
  EXPECT_EQ(shown[0].text, "You should only use Shutdown if the program will not close normally. Do you want to try close normally?");
  EXPECT_EQ(shown[0].buttons, plat::mbYesNoCancel);
  EXPECT_FALSE(form_->Terminated());
  EXPECT_FALSE(std::filesystem::exists(ini));

  dialogs_.Answer(plat::mrYes);
  form_->QuickExit();
  shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].text, "System is currently scanning . . .\n\nPlease stop before exiting program");
  EXPECT_FALSE(form_->Terminated());
  EXPECT_TRUE(std::filesystem::exists(ini));
  std::filesystem::remove(ini);

  dialogs_.Answer(plat::mrNo);
  form_->QuickExit();
  EXPECT_EQ(dialogs_.Take().size(), 1u);
  EXPECT_TRUE(form_->Terminated());
  EXPECT_FALSE(form_->Control()->Scanning()) << "the scan is asked to stop";
  EXPECT_FALSE(std::filesystem::exists(ini));
  EXPECT_EQ(LogText().find("Application terminated"), std::string::npos);
}

}  // namespace

// The alerts view asks the window whether the system scans: a string's thermal warning says that
// its countdown is suspended only while scanning is stopped, and its row shows the warning level's
// icon; the string's tab shows the thermal warning's icon.
TEST_F(MainStartOnSimulator, AThermalWarningIsSuspendedOnlyWhileScanningIsStopped) {
  TBattery_string* string = StartWithThermalString();
  ASSERT_NE(string, nullptr);
  TQMControl& control = *form_->Control();
  TAlertsView& alerts = *form_->AlertsPanel;
  const TAlertTarget target = TAlertTarget::String(string->BatteryNo(), string->string_id());
  // The warning's row as the view draws it; the scan thread waits meanwhile, so that the string is
  // still in warning when the row is drawn.
  TBatteryPageControl& strings = *form_->Control()->System().Batteries().Items(1)->ChildPageControl;
  std::string thermalIcon;  // drawn on the string's tab with the warning
  auto drawWarning = [&] {
    TModelWriteGuard hold;
    string->ThermalClear();
    Warn(string);
    plat::TRecordingCanvas canvas;
    for (int i = 0; i < alerts.AlertCount(); ++i)
      if (alerts.Alerts(i)->Target() == target) alerts.DrawItem(canvas, i, alerts.ItemRect(i), 0);
    plat::TRecordingCanvas tab;
    strings.DrawTab(tab, 0, strings.TabRect(0), true);
    const auto icons = tab.OfKind(plat::TRecordingCanvas::okIcon);
    thermalIcon = icons.empty() ? std::string() : icons.back()->Text;
    return canvas;
  };
  ASSERT_TRUE(form_->StartScanning(false));
  ASSERT_TRUE(Pump([&] { return control.ScanState() == psRunning; }));
  plat::TRecordingCanvas scanning = drawWarning();
  auto texts = scanning.OfKind(plat::TRecordingCanvas::okText);
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(texts[0]->Text.find(string->FullName()), std::string::npos) << texts[0]->Text;
  EXPECT_EQ(texts[0]->Text.find("suspended"), std::string::npos) << texts[0]->Text;
  auto icons = scanning.OfKind(plat::TRecordingCanvas::okIcon);
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0]->Text, uiimages::kAlertWarn);
  EXPECT_EQ(thermalIcon, uiimages::kThermalAlarm) << "the string tab's thermal icon";

  form_->StopScanning(false);
  ASSERT_TRUE(Pump([&] { return control.ScanState() == psStopped; }));
  plat::TRecordingCanvas stopped = drawWarning();
  texts = stopped.OfKind(plat::TRecordingCanvas::okText);
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(texts[0]->Text.find("suspended"), std::string::npos) << texts[0]->Text;
}

// A scan shows each cell's latest reading as its tooltip; a stop in the middle of a pass leaves no
// cell in the colour of a cell being measured, and the window shows the stopped system.
TEST_F(MainStartOnSimulator, CellsShowTheirReadingsAndAStopLeavesNoneMeasuring) {
  ASSERT_NO_FATAL_FAILURE(StartWindow());
  TQMControl& control = *form_->Control();
  TQMSystem& system = control.System();
  auto cells = [&] {
    std::vector<TCell_panel*> all;
    for (int b = 0; b < system.Batteries().Count(); ++b)
      for (int s = 0; s < system.Batteries().Items(b)->StringCount(); ++s)
        for (int c = 0; c < system.Batteries().Items(b)->Strings(s)->CellCount(); ++c)
          all.push_back(system.Batteries().Items(b)->Strings(s)->GetCells(c));
    return all;
  };
  auto measuring = [&] {
    TModelReadGuard g;
    int n = 0;
    for (TCell_panel* cell : cells()) n += cell->State() == clCellMeasuring;
    return n;
  };
  TCell_panel* first = system.GetCellByID(0, 0, 0);
  ASSERT_NE(first, nullptr);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(form_->StartScanning(false));
    ASSERT_TRUE(Pump([&] { return measuring() > 0; }, 60)) << LogText();
    form_->StopScanning(false);
    // Stopped, and the window has heard of it.
    ASSERT_TRUE(Pump([&] { return control.ScanState() == psStopped && AlertsOf(*form_->AlertsPanel, alNotScanning) == 1; }, 60));
    EXPECT_EQ(measuring(), 0);
    for (TCell_panel* cell : cells()) EXPECT_NE(cell->Color(), clCellMeasuring) << cell->cell_label();
    EXPECT_EQ(form_->StatusText(), "Quellmark system is stopped . . .");
    EXPECT_FALSE(form_->imRunning->Visible());
  }
  // The first cell was read (2.101 V in the simulator): its tooltip says so, under its label.
  ASSERT_TRUE(first->HasVoltageData());
  const std::string hint = first->Hint();
  EXPECT_EQ(hint.rfind(first->cell_label() + "\r", 0), 0u) << hint;
  EXPECT_NE(hint.find("2.101"), std::string::npos) << hint;
  EXPECT_TRUE(first->ShowHint());
}

// The loop stops answering while the window scans. Once every string is lost, the status bar, the
// status list's status line and the running animation say together that nothing is measured,
// pass after pass (scanning goes on, looking for the loop); once the strings are back all three say
// that the system is active again (before: "stopped, all systems inoperative" stayed in the status
// bar after the loop came back, while the list said "active" and the animation turned).
TEST_F(MainStartOnSimulator, ALostLoopShowsTheSameStatusEverywhereAndTheRunningStatusOnceBack) {
  plat::ScriptedFormHost host;
  plat::ScopedFormHost scopedHost{host};
  // Each of the 30 attempts to mend a silent unit's loop waits out the reply time-out: a third of
  // the usual second, which the simulator's replies still keep well inside, so that the loop is
  // given up within seconds rather than a minute.
  ASSERT_NO_FATAL_FAILURE(StartWindow("[Program settings]\nAuto start=0\n", "ILA=20\nSUA=50\nDefault=300\nRZD=1000\n"));
  TQMControl& control = *form_->Control();
  TQMSystem& system = control.System();
  const std::string active = "Quellmark system is active . . .", lost = "Quellmark stopped, all systems inoperative";
  plat::TStrings& lines = form_->Lstb_system_status->Items();
  auto statusLine = [&] { return lines.Count() > 0 ? lines.Get(0) : std::string(); };
  ASSERT_TRUE(form_->StartScanning(false));
  ASSERT_TRUE(Pump([&] { return form_->StatusText() == active && form_->imRunning->Visible(); }, 60)) << LogText();

  for (const char* unit : {"fault CU1 * noreply", "fault CU2 * noreply"}) ASSERT_EQ(sim_.Command(unit), "ok");
  ASSERT_TRUE(Pump([&] { return form_->AllSystemsLost(); }, 120)) << LogText();
  EXPECT_TRUE(control.Scanning()) << "the scan goes on, looking for the loop";
  EXPECT_EQ(form_->StatusText(), lost);
  EXPECT_EQ(statusLine(), "Status : " + lost);
  EXPECT_FALSE(form_->imRunning->Visible());
  // The next pass over the lost loop starts the list again with the same status.
  lines.Clear();
  ASSERT_TRUE(Pump([&] { return statusLine().rfind("Status : ", 0) == 0; }, 60)) << LogText();
  EXPECT_EQ(statusLine(), "Status : " + lost);
  EXPECT_EQ(form_->StatusText(), lost);
  EXPECT_FALSE(form_->imRunning->Visible());

  // The units answer again and their strings come back, as the comms check takes them back.
  ASSERT_EQ(sim_.Command("clear"), "ok");
  {
    TModelWriteGuard g;
    for (int b = 0; b < system.Batteries().Count(); ++b) {
      TBattery* battery = system.Batteries().Items(b);
      for (int s = 0; s < battery->StringCount(); ++s) {
        battery->Strings(s)->EnableAllCells();
        battery->Strings(s)->UpdateStatus();
      }
      battery->CheckPresentStatus();
    }
  }
  ASSERT_TRUE(Pump([&] { return !form_->AllSystemsLost(); }, 60)) << LogText();
  EXPECT_EQ(form_->StatusText(), active);
  EXPECT_EQ(statusLine(), "Status : " + active);
  EXPECT_TRUE(form_->imRunning->Visible());
  form_->StopScanning(false);
  ASSERT_TRUE(Pump([&] { return control.ScanState() == psStopped; }, 60));
}

namespace {

// The status icon a tab of a page control draws now ("" when it draws none).
std::string TabIcon(plat::TPageControlBase& aPages, int aTab) {
  plat::TRecordingCanvas canvas;
  aPages.DrawTab(canvas, aTab, aPages.TabRect(aTab), aTab == aPages.ActivePageIndex());
  const auto icons = canvas.OfKind(plat::TRecordingCanvas::okIcon);
  return icons.empty() ? std::string() : icons.front()->Text;
}

// How many cell panels of the control unit are drawn in the colour.
int Drawn(TQMSystem& aSystem, int aCU, plat::TColor aColour) {
  int n = 0;
  for (int b = 0; b < aSystem.Batteries().Count(); ++b)
    for (int s = 0; s < aSystem.Batteries().Items(b)->StringCount(); ++s) {
      const TBattery_string* string = aSystem.Batteries().Items(b)->Strings(s);
      for (int c = 0; c < string->CellCount(); ++c)
        n += string->GetCells(c)->CUNo() == aCU && string->GetCells(c)->Color() == aColour;
    }
  return n;
}

bool Listed(const plat::TStrings& aLines, const std::string& aStart) {
  for (int i = 0; i < aLines.Count(); ++i)
    if (aLines.Get(i).rfind(aStart, 0) == 0) return true;
  return false;
}

}  // namespace

// A control unit stops answering while the window scans. As its loop is healed (thirty attempts, a
// second apart here), the status bar and the status list's status line say so, the list has the
// failed read, and every cell is drawn grey (not read): the attempts hold the scan, so the other
// unit's cells are not read either (before, they kept the colours of readings that were not being
// taken, and an alarm raised on them meanwhile showed a minute late). The tabs of the unit's strings
// and of their battery are not green meanwhile; the other battery's keeps its icon. Once the unit
// answers again the list says so with the time, and keeps saying it through the next pass (before,
// the next pass wiped it), the cells come back and the status is "active" again, with no string
// disabled. Before, the window showed nothing of it until the thirty attempts had failed and the
// strings were disabled.
TEST_F(MainStartOnSimulator, ALoopBeingHealedIsShownAsItHappensAndEveryCellAsNotRead) {
  plat::ScriptedFormHost host;
  plat::ScopedFormHost scopedHost{host};
  ASSERT_NO_FATAL_FAILURE(StartWindow("[Program settings]\nAuto start=0\n", "ILA=20\nSUA=1000\nDefault=300\nRZD=1000\n"));
  TQMSystem& system = form_->Control()->System();
  TQMSystemPageControl& batteries = *form_->SystemPageControl;
  TBatteryPageControl& strings = *system.Batteries().Items(0)->ChildPageControl;  // both on CU 1
  const std::string active = "Quellmark system is active . . .";
  const std::string healing = "Lost communication with CU 1: healing the loop (30 attempts) . . .";
  plat::TStrings& lines = form_->Lstb_system_status->Items();
  ASSERT_TRUE(form_->StartScanning(false));
  ASSERT_TRUE(Pump([&] {
    return form_->StatusText() == active && Drawn(system, 1, clCellNew) == 0 && Drawn(system, 2, clCellNew) == 0 &&
           !TabIcon(strings, 0).empty() && !TabIcon(strings, 1).empty() && !TabIcon(batteries, 0).empty() &&
           !TabIcon(batteries, 1).empty();
  })) << LogText();
  const std::vector<std::string> before{TabIcon(strings, 0), TabIcon(strings, 1), TabIcon(batteries, 0)};
  const std::string otherBattery = TabIcon(batteries, 1);
  for (const std::string& icon : before) ASSERT_NE(icon, uiimages::kStatusGrey);

  ASSERT_EQ(sim_.Command("fault CU1 * noreply"), "ok");
  ASSERT_TRUE(Pump([&] {
    return form_->StatusText() == healing && Drawn(system, 1, clCellDisabled) == 16 && Drawn(system, 2, clCellDisabled) == 4;
  })) << LogText();
  EXPECT_EQ(lines.Get(0), "Status : " + healing);
  EXPECT_TRUE(Listed(lines, "Error accessing data from CU 1 DCM ")) << lines.Text();
  EXPECT_EQ(TabIcon(strings, 0), uiimages::kStatusGrey);
  EXPECT_EQ(TabIcon(strings, 1), uiimages::kStatusGrey);
  // The battery, whose strings are both on CU 1: not read at all (whatever alarm it had).
  EXPECT_EQ(TabIcon(batteries, 0), uiimages::kStatusGrey);
  EXPECT_EQ(TabIcon(batteries, 1), otherBattery);
  EXPECT_EQ(LogText().find("SUA fail after"), std::string::npos) << "shown while the loop is healed";

  ASSERT_EQ(sim_.Command("clear"), "ok");
  ASSERT_TRUE(Pump([&] { return form_->LoopsHealing().empty(); })) << LogText();
  EXPECT_TRUE(Listed(lines, "CU 1 answers again @ ")) << lines.Text();
  EXPECT_EQ(form_->StatusText(), active);
  EXPECT_EQ(lines.Get(0), "Status : " + active);
  ASSERT_TRUE(Pump([&] { return Drawn(system, 1, clCellDisabled) == 0 && Drawn(system, 2, clCellDisabled) == 0; }))
      << LogText();
  // The next pass starts the list again (the line added here goes): the unit's answer stays.
  form_->AddSystemStatusLine("until the next pass");
  ASSERT_TRUE(Pump([&] { return !Listed(lines, "until the next pass"); })) << LogText();
  EXPECT_TRUE(Listed(lines, "CU 1 answers again @ ")) << lines.Text();
  ASSERT_TRUE(Pump([&] {
    return TabIcon(strings, 0) != uiimages::kStatusGrey && TabIcon(strings, 1) != uiimages::kStatusGrey &&
           TabIcon(batteries, 0) != uiimages::kStatusGrey;
  })) << TabIcon(strings, 0) << " " << TabIcon(strings, 1) << " " << TabIcon(batteries, 0);
  EXPECT_EQ(LogText().find("System disabled"), std::string::npos);
  for (const auto& shown : host.Take()) EXPECT_NE(shown.ClassName, "TFrmQmDialog") << "a notice: " << shown.Caption;
  form_->StopScanning(false);
  ASSERT_TRUE(Pump([&] { return form_->Control()->ScanState() == psStopped; }));
}

// The loop of one of the two control units given up while the window scans: from the moment the
// window learns that its strings are disabled the status never says "active" (before, it said so
// for good once the pass was over, with a battery tab in order and an empty alerts view); the unit
// stands in the list with its time and in the alerts pass after pass, its battery's tab and string's
// are grey, the other unit's battery stays in order, all as the summary the REST API sends has them.
TEST_F(MainStartOnSimulator, AUnitGivenUpNeverLeavesTheWindowSayingActive) {
  plat::ScriptedFormHost host;
  plat::ScopedFormHost scopedHost{host};
  ASSERT_NO_FATAL_FAILURE(StartWindow());
  TQMControl& control = *form_->Control();
  TQMSystem& system = control.System();
  TQMSystemPageControl& batteries = *form_->SystemPageControl;
  TBatteryPageControl& unit2 = *system.Batteries().Items(1)->ChildPageControl;
  plat::TStrings& lines = form_->Lstb_system_status->Items();
  const std::string partly = "Quellmark system partly inoperative: CU 2 not monitored . . .";
  ASSERT_TRUE(form_->StartScanning(false));
  ASSERT_TRUE(Pump([&] {
    return form_->StatusText() == "Quellmark system is active . . ." && Drawn(system, 2, clCellNew) == 0 &&
           !TabIcon(batteries, 0).empty() && !TabIcon(batteries, 1).empty();
  })) << LogText();
  const std::string firstBattery = TabIcon(batteries, 0);
  const std::string firstStatus = control.GetSimpleSystem(true)->batteries[0].status;

  ASSERT_EQ(sim_.Command("fault CU2 * noreply"), "ok");
  ASSERT_TRUE(Pump([&] { return !form_->UnitsDisabled().empty(); })) << LogText();
  const auto says = [&] {
    std::string seen = form_->StatusText() + " | " + lines.Text();
    EXPECT_EQ(form_->StatusText(), partly) << seen;
    EXPECT_EQ(lines.Get(0), "Status : " + partly) << seen;
    EXPECT_TRUE(Listed(lines, "Ctrl - 2 disabled @ ")) << seen;
    int alerts = 0;
    for (int i = 0; i < form_->AlertsPanel->AlertCount(); ++i)
      alerts += form_->AlertsPanel->Alerts(i)->Target() == TAlertTarget::ControlUnit(2);
    EXPECT_EQ(alerts, 1);
  };
  says();
  // Passes over the other unit go on: each starts the list again, and none says "active".
  for (int pass = 0; pass < 2; ++pass) {
    form_->AddSystemStatusLine("until the next pass");
    ASSERT_TRUE(Pump([&] {
      EXPECT_NE(form_->StatusText(), "Quellmark system is active . . .");
      return !Listed(lines, "until the next pass");
    })) << LogText();
    says();
  }
  EXPECT_EQ(TabIcon(unit2, 0), uiimages::kStatusGrey);
  EXPECT_EQ(TabIcon(batteries, 1), uiimages::kStatusGrey);
  EXPECT_EQ(TabIcon(batteries, 0), firstBattery);
  const std::unique_ptr<TSimpleSystem> summary = control.GetSimpleSystem(true);
  EXPECT_TRUE(summary->alarmed);
  ASSERT_EQ(summary->batteries.size(), 2u);
  EXPECT_EQ(summary->batteries[0].status, firstStatus);
  EXPECT_EQ(summary->batteries[1].status, "disabled");
  ASSERT_EQ(summary->batteries[1].strings.size(), 1u);
  EXPECT_EQ(summary->batteries[1].strings[0].status, "disabled");
  form_->StopScanning(false);
  ASSERT_TRUE(Pump([&] { return control.ScanState() == psStopped; }));
  EXPECT_EQ(form_->StatusText(), partly) << "stopped, the unit is still disabled";
}

// After a stop the status list keeps what stands (the start's notices, a unit that is disabled) under
// "stopped", not the last pass's operation and battery (before: "Monitoring system voltage & current
// @ ..." and "Scanning : ..." stayed under "stopped"). The event database's download and reset, which
// run only while scanning is stopped, are offered only then (before, they were offered while
// scanning and refused with a box), and a stale click while scanning says so in one sentence each.
TEST_F(MainStartOnSimulator, AStopLeavesWhatStandsAndTheDatabaseIsOfferedOnlyWhileStopped) {
  ASSERT_NO_FATAL_FAILURE(StartWindow("[Program settings]\nAuto start=0\n[Scan frequency settings]\nVoltage=0\n"));
  TQMControl& control = *form_->Control();
  plat::TStrings& lines = form_->Lstb_system_status->Items();
  const auto open = [&] { form_->Configuration1->OnClick(form_->Configuration1); };
  open();
  EXPECT_TRUE(form_->mnuDownloadDB->Enabled && form_->mnuResetDB->Enabled);
  ASSERT_TRUE(form_->StartScanning(false));
  ASSERT_TRUE(Pump([&] { return Listed(lines, "Monitoring ") && Listed(lines, "Scanning : "); })) << lines.Text();
  open();
  EXPECT_FALSE(form_->mnuDownloadDB->Enabled);
  EXPECT_FALSE(form_->mnuResetDB->Enabled);
  dialogs_.Take();
  form_->mnuDownloadDB->Click();
  auto shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "This operation cannot run while Quellmark is scanning. Please stop Quellmark scanning and try again.");

  form_->StopScanning(false);
  // The stop's notices come after the pass's last lines; the list drops those with the last of them.
  EXPECT_TRUE(Pump([&] {
    return control.Stopped() && !Listed(lines, "Monitoring ") && !Listed(lines, "Scanning : ");
  })) << lines.Text();
  EXPECT_EQ(form_->StatusText(), "Quellmark system is stopped . . .");
  EXPECT_EQ(lines.Get(0), "Status : Quellmark system is stopped . . .");
  open();
  EXPECT_TRUE(form_->mnuDownloadDB->Enabled && form_->mnuResetDB->Enabled);
}
