// The main window's service keys and the continuous cell ping against the hardware simulator: the
// window's start-up builds the model from a grid of the simulator's loop, the ping timer is ticked
// by hand and the simulator counts the LED commands it received.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "control/QMControl_type.h"
#include "control/tests/ScheduleTestSupport.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "link/DemoSystem.h"
#include "platform/Dialogs.h"
#include "platform/KeyState.h"
#include "platform/Menus.h"
#include "testsupport/TestSupport.h"
#include "ui/QMMainForm.h"
#include "ui/tests/MainSimulatorSupport.h"

namespace {

class MainKeys : public MainOnSimulator {
 protected:
  void SetUp() override {
    StartWindow();
    dialogs_.Take();
    sim_.Command("reset-stats");
  }

  // The cell at a position (from 0) of string s (from 0) of battery b (from 0).
  TCell_panel* Cell(int b, int s, int c) {
    TBattery* battery = form_->Control()->System().Batteries().Items(b);
    TBattery_string* string = battery ? battery->Strings(s) : nullptr;
    return string ? string->GetCells(c) : nullptr;
  }
  // The key as the window receives it; returns what is left of it (0: consumed).
  uint16_t Key(uint16_t aKey, plat::TShiftState aShift) {
    form_->OnKeyDown(form_.get(), aKey, aShift);
    return aKey;
  }

  plat::FakeKeyState keys_;
};

TEST_F(MainKeys, PingContinuousSendsOneLedCommandPerTickToThePoppedUpCellAndAStartStopsIt) {
  TCell_panel* first = Cell(0, 0, 1);
  TCell_panel* second = Cell(0, 0, 6);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->DCMNo(), 1);
  ASSERT_EQ(first->Unit_channel(), 2);
  ASSERT_EQ(second->DCMNo(), 2);
  ASSERT_EQ(second->Unit_channel(), 3);
  std::vector<bool> checks;
  form_->OnPingCheckChanged = [&](bool c) { checks.push_back(c); };

  form_->PopupCell = first;
  form_->TogglePingCell(first);
  EXPECT_TRUE(form_->cellPingTimer->Enabled());
  EXPECT_TRUE(form_->PingContinuousChecked());
  EXPECT_TRUE(first->being_pinged());
  for (int tick = 1; tick <= 3; ++tick) {
    form_->OnTimer_PingCell(form_->cellPingTimer);
    EXPECT_EQ(Frames("ALB"), tick);
  }
  EXPECT_EQ(Frames("DATA"), 0) << "nothing but the LED command";
  // A DCM numbers its LEDs from the other end: channel 2 is code 2.
  EXPECT_EQ(sim_.Command("get CU1 Led"), "ok 1/2");

  // The pop-up opened on another cell: the next tick pings that one.
  form_->PopupCell = second;
  form_->OnTimer_PingCell(form_->cellPingTimer);
  EXPECT_EQ(Frames("ALB"), 4);
  EXPECT_EQ(sim_.Command("get CU1 Led"), "ok 2/1");
  EXPECT_EQ(form_->CellBeingPinged, second);
  EXPECT_FALSE(first->being_pinged());
  EXPECT_TRUE(second->being_pinged());

  // Any start of scanning stops the ping first, even one refused because a scan runs.
  TQMControlSchedulePeer::SetScanState(*form_->Control(), psRunning);
  EXPECT_FALSE(form_->StartScanning(false));
  TQMControlSchedulePeer::SetScanState(*form_->Control(), psStopped);
  EXPECT_FALSE(form_->cellPingTimer->Enabled());
  EXPECT_FALSE(form_->PingContinuousChecked());
  EXPECT_EQ(checks, (std::vector<bool>{true, false}));
  EXPECT_TRUE(second->being_pinged()) << "the cell keeps its flag";

  // The item again on the same cell toggles the ping off.
  form_->TogglePingCell(second);
  form_->TogglePingCell(second);
  EXPECT_FALSE(form_->cellPingTimer->Enabled());
  EXPECT_FALSE(second->being_pinged());
}

TEST_F(MainKeys, ServiceKeysDoTheirOneThing) {
  const std::string escapeLine = "Cannot cancel Z scan: either not scanning or already cancelled.";
  const std::string testLine = "Queing user initiated API test message ('evrk-test')";
  auto count = [](const std::string& text, const std::string& line) {
    int n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  form_->SystemPageControl->SetActivePageIndex(0);  // battery 1, two strings
  struct Case {
    const char* name;
    uint16_t key;
    plat::TShiftState shift;
    std::vector<uint16_t> held;
    uint16_t left;
    int escapes, tests;
  } cases[] = {
      {"Escape", plat::VK_ESCAPE, 0, {}, plat::VK_ESCAPE, 1, 0},
      {"Ctrl+Shift+T", 'T', plat::ssCtrl | plat::ssShift, {}, 'T', 0, 1},
      {"Ctrl+Shift+F5", plat::VK_F5, plat::ssCtrl | plat::ssShift, {}, plat::VK_F5, 0, 1},
      {"Ctrl+T", 'T', plat::ssCtrl, {}, 'T', 0, 0},
      {"Alt+3 on two strings", '3', plat::ssAlt, {}, 0, 0, 0},
      {"F2 held and 9", '9', 0, {plat::VK_F2}, 0, 0, 0},
      {"Q held and 1 on a string without thermal protection", '1', 0, {'Q'}, 0, 0, 0},
      {"3 alone", '3', 0, {}, '3', 0, 0},
      {"Alt+0", '0', plat::ssAlt, {}, '0', 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keys_.Release();
    keys_.Held.insert(c.held.begin(), c.held.end());
    const std::string before = LogText();
    EXPECT_EQ(Key(c.key, c.shift), c.left);
    const std::string after = LogText().substr(before.size());
    EXPECT_EQ(count(after, escapeLine), c.escapes) << after;
    EXPECT_EQ(count(after, testLine), c.tests) << after;
    EXPECT_EQ(TDemoSystem::DemoStringCount(), 0);
  }
  EXPECT_EQ(Frames("frames"), 0);
}

TEST_F(MainKeys, AltDigitsRunTheThermalDemonstrationOfAStringInWarn) {
  TBattery_string* string = form_->Control()->System().Batteries().Items(1)->Strings(0);
  ASSERT_TRUE(string);
  string->SetThermalEnabled(true);
  ASSERT_TRUE(string->ThermalEnabled());
  form_->Control()->OnStringThermalStateChange(string, TThermalObject(string->GetTemperatureProbes(0)), trNotStarted,
                                              trWarn);
  ASSERT_EQ(string->ThermalState(), trWarn);
  const TDateTime cutoff = string->ThermalCutoffTime();
  form_->SystemPageControl->SetActivePageIndex(1);

  EXPECT_EQ(Key('1', plat::ssAlt), 0);
  EXPECT_TRUE(TDemoSystem::IsDemoString(string)) << "the first press starts the demonstration";
  EXPECT_EQ(string->ThermalCutoffTime(), cutoff);
  const TDateTime before = plat::Now();
  EXPECT_EQ(Key('1', plat::ssAlt), 0);
  const double ahead = (string->ThermalCutoffTime() - before) / plat::OneSecond;
  EXPECT_GE(ahead, 9.0);
  EXPECT_LE(ahead, 11.0) << "the second brings the cut-off to ten seconds from now";

  // Shift ends it; a digit past the battery's strings is swallowed and does nothing.
  EXPECT_EQ(Key('2', plat::ssAlt), 0);
  EXPECT_TRUE(TDemoSystem::IsDemoString(string));
  EXPECT_EQ(Key('1', plat::ssAlt | plat::ssShift), 0);
  EXPECT_FALSE(TDemoSystem::IsDemoString(string));
}

TEST_F(MainKeys, CtrlAltShiftEEndsTheRunningScanInTheScanThreadExceptionBox) {
  ASSERT_TRUE(form_->StartScanning(false) || form_->Control()->ScanState() != psStopped);
  auto pump = [&](const std::function<bool()>& aDone) {
    return qmtest::PumpUntil(aDone, [&] {
      form_->WindowQueue()->ProcessMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
  };
  ASSERT_TRUE(pump([&] { return form_->Control()->ScanState() == psRunning; })) << "the scan runs";
  keys_.Held.insert('E');
  Key('E', plat::ssCtrl | plat::ssAlt | plat::ssShift);
  std::vector<plat::ScriptedDialogs::Shown> shown;
  ASSERT_TRUE(pump([&] {
    for (auto& s : dialogs_.Take()) shown.push_back(s);
    for (const auto& s : shown)
      if (s.text.find("An unexpected error occurred while scanning.") != std::string::npos) return true;
    return false;
  }));
  EXPECT_TRUE(pump([&] { return form_->Control()->ScanState() == psStopped; }));
}

// "H/w detect" chosen while the scan runs (the item is off then, but a menu opened before the start
// still offers it): the operator is asked to stop first; only Yes stops the scan, and the password
// follows at once, without waiting for the scan to end. Stopped, no question comes.
TEST_F(MainKeys, HwDetectWhileScanningAsksToStopBeforeThePassword) {
  ASSERT_TRUE(form_->StartScanning(false) || form_->Control()->ScanState() != psStopped);
  auto pump = [&](const std::function<bool()>& aDone) {
    return qmtest::PumpUntil(aDone, [&] {
      form_->WindowQueue()->ProcessMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
  };
  ASSERT_TRUE(pump([&] { return form_->Control()->Scanning(); })) << "the scan runs";
  form_->Configuration1->OnClick(form_->Configuration1);
  EXPECT_FALSE(form_->mnuHwDetect->Enabled);

  std::vector<std::string> captions;
  std::vector<TProcessState> statesAsked;
  const auto saved = TQmMainHooks::RequestPassword();
  TQmMainHooks::RequestPassword() = [&](const std::string& aCaption) {
    captions.push_back(aCaption);
    statesAsked.push_back(form_->Control()->ScanState());
    return false;  // refused: no search window
  };
  struct Case {
    const char* name;
    int answer;  // 0: no question expected
    bool stops;
  };
  const Case cases[] = {
      {"No", plat::mrNo, false},
      {"the box closed", plat::mrCancel, false},
      {"Yes", plat::mrYes, true},
      {"stopped", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    captions.clear();
    statesAsked.clear();
    if (c.answer) dialogs_.Answer(c.answer);
    form_->mnuHwDetect->Click();
    const auto shown = dialogs_.Take();
    if (!c.answer) {
      EXPECT_TRUE(shown.empty());
      EXPECT_EQ(captions, std::vector<std::string>{"Enter h/w detect - engineers only"});
      continue;
    }
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Cannot use diagnostic routines whilst\n\nsystem is scanning \n\nDo you wish to stop scanning ?");
    EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtWarning);
    EXPECT_EQ(shown[0].buttons, plat::mbYesNo);
    if (!c.stops) {
      EXPECT_TRUE(captions.empty()) << "no password without the stop";
      EXPECT_TRUE(form_->Control()->Scanning());
      continue;
    }
    ASSERT_EQ(captions, std::vector<std::string>{"Enter h/w detect - engineers only"});
    EXPECT_NE(statesAsked[0], psRunning) << "the stop was requested before the password";
    EXPECT_TRUE(pump([&] { return form_->Control()->Stopped(); }));
  }
  TQmMainHooks::RequestPassword() = saved;
}

}  // namespace
