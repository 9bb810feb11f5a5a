// The controller's scan events on a model built from a small "batconfig.cfg", without the link:
// the all-disabled edge, the BMS flags and the wanted relay states that the batteries' alarms
// drive, what a pass stores into the grid, the user ohmic scan's end, and the automatic restart.

#include "ControlTestSupport.h"
#include "ScanTestSupport.h"
#include "core/base/QMConfig.h"
#include "core/model/TProbe_type.h"
#include "link/RelayList.h"
#include "link/UBms.h"
#include "platform/MainThreadCall.h"

using controltest::Fixture;
using systest::CellRow;
using systest::ClampRow;
using systest::Row;
using systest::UnitRow;
using scantest::CountEvents;
using scantest::Pass;

namespace {

// Battery 1: a clamp and two ohmic cells on CU1 DCM1. Battery 2: one ohmic cell with a
// temperature limit on CU2 DCM1. Battery 3: one cell on CU1 DCM2.
std::vector<Row> ScanGrid() {
  std::vector<Row> rows{UnitRow(1), ClampRow(1, 1, 1, "-300", "50"), CellRow(1, 1, 1, 1, 1, 1), CellRow(1, 1, 2, 1, 1, 2),
                        UnitRow(2), CellRow(2, 1, 1, 2, 1, 1, "Z", "ZVT"), CellRow(1, 2, 1, 3, 1, 1)};
  rows[1].battlbl = "Bank A";
  rows[5].battlbl = "Bank B";
  rows[5].ht = "40.0";
  rows[6].battlbl = "Bank C";
  return rows;
}

class ScanEvents : public Fixture {
 protected:
  scantest::ScopedClosedLink link;
  void SetUp() override {
    WriteGrid(ScanGrid());
    Create();
    Build();
    sink->Take();
  }
  TBattery* Battery(int b) { return control->System().GetBatteryByID(b); }
  TBattery_string* String(int b) { return control->System().GetStringByID(b, 0); }
  // The data sets the grid holds.
  int DataSets() { return (control->Grid().ColCount() - 29) / 7; }
  void Normal() {
    for (auto [b, c] : {std::pair{0, 0}, {0, 1}, {1, 0}, {2, 0}}) {
      scantest::SetVoltage(*control, b, 0, c, 2.2);
      scantest::SetOhmic(*control, b, 0, c, 0.5);
    }
    TModelWriteGuard g;
    control->System().GetCellByID(1, 0, 0)->SetTemperature(25);
    String(0)->SetCurrent(-10);
    for (int b = 0; b < 3; ++b) String(b)->Setdisabled(false);
    for (int b = 0; b < 3; ++b) Battery(b)->CheckPresentStatus();
  }
};

}  // namespace

TEST_F(ScanEvents, EveryStringDisabledPostsOncePerChange) {
  struct Step {
    const char* what;
    bool disable;
    int disabledPosts, restoredPosts;
  } steps[] = {
      {"enabled", false, 0, 0},           {"all disabled", true, 1, 0}, {"still disabled", true, 0, 0},
      {"again disabled", true, 0, 0},     {"one enabled", false, 0, 1}, {"still enabled", false, 0, 0},
      {"disabled once more", true, 1, 0},
  };
  for (const Step& s : steps) {
    for (int b = 0; b < 3; ++b) String(b)->SetUserDisabled(s.disable);
    Pass(*control, smBackground);
    const auto records = sink->Take();
    EXPECT_EQ(CountEvents(records, seAllSystemsDisabled), s.disabledPosts) << s.what;
    EXPECT_EQ(CountEvents(records, seAllSystemsRestored), s.restoredPosts) << s.what;
    EXPECT_EQ(TQMControlScanPeer::AllSystemsLastDisabled(*control), s.disable) << s.what;
    if (s.disabledPosts) {
      EXPECT_TRUE(control->Bms().isGenAlarmed()) << s.what;
      EXPECT_TRUE(control->Bms().isComAlarmed()) << s.what;
    }
  }
  const std::string log = LogText();
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("Critical Error: Quellmark systems no longer responding.", at)) != std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, 2u) << log;
}

TEST_F(ScanEvents, BmsFlagsAndRelaysFollowTheAlarmedBatteries) {
  struct Case {
    const char* what;
    std::function<void()> alarm;
    const char* flags;  // v z i t com: the BMS flags after every battery's outputs were set
    std::vector<std::pair<int, int>> relaysOn;  // (control unit, relay) wanted on
  } cases[] = {
      {"no alarm", [] {}, "00000", {}},
      {"battery 1 high voltage", [&] { scantest::SetVoltage(*control, 0, 0, 1, 2.6); }, "10000", {{1, 1}}},
      {"battery 2 high ohmic value", [&] { scantest::SetOhmic(*control, 1, 0, 0, 1.2); }, "01000", {{2, 2}}},
      {"battery 2 high temperature",
       [&] {
         TModelWriteGuard g;
         control->System().GetCellByID(1, 0, 0)->SetTemperature(50);
       },
       "00010",
       {{2, 3}}},
      {"battery 1 voltage and battery 2 ohmic value", [&] {
         scantest::SetVoltage(*control, 0, 0, 0, 1.5);
         scantest::SetOhmic(*control, 1, 0, 0, 1.2);
       },
       "11000", {{1, 1}, {2, 2}}},
      {"battery 2's string lost by the link", [&] {
         String(1)->Setdisabled(true);
         Battery(1)->CheckPresentStatus();
       },
       "00001", {}},
      // Last: a qualified current alarm outlives the pass that ends it.
      {"battery 1 discharge current over the limit for a minute",
       [&] {
         String(0)->SetCurrent(-400);
         clock.AdvanceSeconds(60);
       },
       "00100",
       {{1, 4}}}
  };
  for (const Case& c : cases) {
    Normal();
    control->Relays().Reset();
    for (int b = 0; b < 3; ++b) control->SetBatteryAlarmOutputs(Battery(b));
    c.alarm();
    for (int b = 0; b < 3; ++b) control->SetBatteryAlarmOutputs(Battery(b));
    TBms& bms = control->Bms();
    const std::string flags = std::string() + (bms.isVAlarmed() ? '1' : '0') + (bms.isZAlarmed() ? '1' : '0') +
                              (bms.isIAlarmed() ? '1' : '0') + (bms.isTAlarmed() ? '1' : '0') +
                              (bms.isComAlarmed() ? '1' : '0');
    EXPECT_EQ(flags, c.flags) << c.what;
    std::vector<std::pair<int, int>> on;
    for (int i = 0; i < control->Relays().count(); ++i) {
      const TRelay* r = control->Relays().GetItems(i);
      EXPECT_EQ(r->port(), 1) << c.what;
      EXPECT_EQ(r->unitNumber(), 0) << c.what;
      if (r->Active()) on.emplace_back(r->controlUnit(), r->relayNumber());
    }
    EXPECT_EQ(on, c.relaysOn) << c.what;
  }
}

TEST_F(ScanEvents, ABatteryWhoseFirstStringIsDisabledDrivesNothing) {
  Normal();
  control->Relays().Reset();
  scantest::SetVoltage(*control, 2, 0, 0, 2.6);
  String(2)->Setdisabled(true);
  control->SetBatteryAlarmOutputs(Battery(2));
  EXPECT_TRUE(Battery(2)->isVAlarmed());  // the battery is alarmed ...
  EXPECT_EQ(control->Relays().count(), 0);  // ... and names no relay
  EXPECT_FALSE(control->Bms().isVAlarmed());
}

TEST_F(ScanEvents, WhatAPassStoresIntoTheGrid) {
  struct Case {
    const char* what;
    TQMScanMode type;
    TStartupScanState startup;
    TScanResult result;
    TUserScanType request;
    TScanState user;
    int sets;  // data sets added
    bool ohmic;
    TStartupScanState after;
  } cases[] = {
      {"start-up voltage pass waits for the ohmic pass", smVoltage, ssVoltagePending, srScanComplete, rtNone,
       ssNotStarted, 0, false, ssVoltageComplete},
      {"start-up ohmic pass stores both", smOhmic, ssOhmicPending, srScanComplete, rtNone, ssNotStarted, 1, true,
       ssOhmicComplete},
      {"scheduled voltage pass", smVoltage, ssOhmicComplete, srScanComplete, rtNone, ssNotStarted, 1, false,
       ssOhmicComplete},
      {"scheduled ohmic pass", smOhmic, ssOhmicComplete, srScanComplete, rtNone, ssNotStarted, 1, true,
       ssOhmicComplete},
      {"user system ohmic scan", smOhmic, ssOhmicAborted, srScanComplete, rtSystem, ssScanning, 1, true,
       ssOhmicAborted},
      {"user single-string ohmic scan", smOhmic, ssOhmicComplete, srScanComplete, rtString, ssScanning, 0, false,
       ssOhmicComplete},
      {"background pass", smBackground, ssOhmicPending, srScanComplete, rtNone, ssNotStarted, 0, false,
       ssOhmicPending},
      {"aborted after the start-up voltage pass", smVoltage, ssVoltageComplete, srScanAborted, rtNone, ssNotStarted,
       1, false, ssOhmicAborted},
      {"aborted start-up ohmic pass", smOhmic, ssOhmicPending, srScanAborted, rtNone, ssNotStarted, 1, false,
       ssOhmicAborted},
      {"aborted scheduled pass", smVoltage, ssOhmicComplete, srScanAborted, rtNone, ssNotStarted, 0, false,
       ssOhmicComplete},
      {"aborted start-up voltage pass", smVoltage, ssVoltagePending, srScanAborted, rtNone, ssNotStarted, 0, false,
       ssVoltagePending},
  };
  Normal();
  const int row = control->System().GetCellByID(0, 0, 0)->config_loc();
  clock.Set(plat::EncodeDateTime(2024, 3, 14, 9, 0, 0, 0));
  for (const Case& c : cases) {
    control->Grid().SetColCount(29);
    control->SetLastFullColumn(-1);
    control->ChooseScanType();  // the pass's time
    TQMControlScanPeer::SetScanType(*control, c.type);
    TQMControlScanPeer::SetStartupScanState(*control, c.startup);
    TQMControlScanPeer::SetUserZScan(*control, c.request, c.user);
    clock.AdvanceSeconds(90);
    control->OnAfterScanLoop(c.result);
    EXPECT_EQ(DataSets(), c.sets) << c.what;
    EXPECT_EQ(control->StartupScanState(), c.after) << c.what;
    if (c.sets) {
      EXPECT_EQ(control->LastFullColumn(), 35) << c.what;
      EXPECT_EQ(control->Grid().Cells(32, row), "2.200") << c.what;
      EXPECT_EQ(control->Grid().Cells(33, row), c.ohmic ? "0.500" : "") << c.what;
      EXPECT_EQ(control->Grid().Cells(29, 1), plat::FormatDateTime("h:nn:ss", plat::Now() - 90 * plat::OneSecond))
          << c.what;
    }
  }
  EXPECT_TRUE(control->System().HasOhmicData());
}

TEST_F(ScanEvents, FirstVoltagePassStoresAndConstantScanningStoresEveryFiveMinutes) {
  control->ApplyVScanInterval(0);
  control->OnBeforeScanningStarts();
  EXPECT_FALSE(TQMControlScanPeer::LastVSaveSet(*control));
  TQMControlScanPeer::SetStartupScanState(*control, ssOhmicComplete);
  // Seconds after the previous pass, and whether the pass stores.
  const std::pair<double, bool> passes[] = {{0, true}, {100, false}, {199, false}, {1, true},
                                            {299, false}, {5, true}, {1000, true}};
  int expected = 0;
  for (auto [seconds, stores] : passes) {
    clock.AdvanceSeconds(seconds);
    Pass(*control, smVoltage);
    expected += stores ? 1 : 0;
    EXPECT_EQ(DataSets(), expected) << "after " << seconds << " s";
  }
  const std::string log = LogText();
  EXPECT_NE(log.find("Constant voltage scanning started."), std::string::npos);
  // Progress lines are left out while the voltage is scanned in every pass.
  EXPECT_EQ(log.find("system voltage finished"), std::string::npos);
}

// Between two passes the wall clock steps back or forward by a minute, an hour or a day (back only:
// a step forward across midnight closes the day, and its grid): constant voltage scanning still
// stores a data set once five minutes have passed on the monotonic clock, neither never nor sooner.
TEST_F(ScanEvents, ConstantScanningStoresEveryFiveMinutesWhateverTheWallClockDoes) {
  control->ApplyVScanInterval(0);
  control->OnBeforeScanningStarts();
  TQMControlScanPeer::SetStartupScanState(*control, ssOhmicComplete);
  Pass(*control, smVoltage);
  int expected = 1;
  for (const double step : {-60.0, -3600.0, -86400.0, 60.0, 3600.0}) {
    clock.AdvanceSeconds(100);
    clock.StepSeconds(step);
    Pass(*control, smVoltage);
    EXPECT_EQ(DataSets(), expected) << "100 s after the last, stepped by " << step << " s";
    clock.AdvanceSeconds(200);
    Pass(*control, smVoltage);
    EXPECT_EQ(DataSets(), ++expected) << "300 s after the last, stepped by " << step << " s";
  }
}

TEST_F(ScanEvents, TheUserOhmicScanEndsAbortedOrComplete) {
  struct Case {
    const char* what;
    TQMScanMode type;
    TScanState before;
    TScanResult result;
    bool stringLeftWaiting;
    TScanState after;
    TUserScanType request;
  } cases[] = {
      {"ohmic pass took every string", smOhmic, ssScanning, srScanComplete, false, ssComplete, rtNone},
      {"a string was never taken up", smOhmic, ssScanning, srScanComplete, true, ssAborted, rtNone},
      {"the pass was aborted", smOhmic, ssScanning, srScanAborted, false, ssAborted, rtNone},
      {"the user cancelled", smOhmic, ssStopRequested, srScanAborted, false, ssAborted, rtNone},
      {"a voltage pass during the scan", smVoltage, ssScanning, srScanComplete, false, ssComplete, rtSystem},
      {"no user scan", smOhmic, ssNotStarted, srScanComplete, false, ssNotStarted, rtNone},
  };
  for (const Case& c : cases) {
    TQMControlScanPeer::SetStartupScanState(*control, ssOhmicComplete);
    TQMControlScanPeer::SetScanType(*control, c.type);
    TQMControlScanPeer::SetUserZScan(*control, rtSystem, c.before);
    String(1)->SetUserZScanRequest(c.stringLeftWaiting ? ssStartRequested : ssNotStarted);
    control->OnAfterScanLoop(c.result);
    EXPECT_EQ(control->UserZScanState(), c.after) << c.what;
    EXPECT_EQ(control->UserZScanRequest(), c.request) << c.what;
    if (c.stringLeftWaiting) {
      EXPECT_EQ(String(1)->UserZScanRequest(), ssAborted) << c.what;
    }
  }
}

TEST_F(ScanEvents, StartAndStopPostTheStateAndTheAutomaticRestartGoesToTheMainThread) {
  control->OnBeforeScanningStarts();
  EXPECT_FALSE(control->Bms().isGenAlarmed());
  EXPECT_EQ(control->StartupScanState(), ssJustStarted);
  auto records = sink->Take();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].message.wParam, seScanningState);
  EXPECT_EQ(records[0].message.lParam, psRunning);

  for (int b = 0; b < 3; ++b) String(b)->SetUserDisabled(true);
  int fails = 0;
  control->OnStartup_Fail = [&] { ++fails; };
  bool restart = true;
  control->OnAfterScanningStops(restart);
  EXPECT_FALSE(restart);
  EXPECT_TRUE(control->Bms().isGenAlarmed());
  EXPECT_EQ(fails, 0);  // nothing started on this (the scan) thread
  records = sink->Take();
  std::vector<std::pair<uint64_t, int64_t>> events;
  const plat::Message* call = nullptr;
  for (const auto& r : records) {
    if (r.message.msg == WM_SYSTEM_EVENT) events.emplace_back(r.message.wParam, r.message.lParam);
    if (r.message.msg == plat::WM_MAIN_THREAD_CALL) call = &r.message;
  }
  EXPECT_EQ(events, (std::vector<std::pair<uint64_t, int64_t>>{{seScanEndStyle, 2}, {seScanningState, psStopped}}));
  ASSERT_NE(call, nullptr);
  EXPECT_NE(LogText().find("Resuming scanning automatically"), std::string::npos);
  // The main window's loop runs the restart: the start-up fails here (no loop), as a start does.
  EXPECT_TRUE(plat::DispatchMainThreadCall(*call));
  EXPECT_EQ(fails, 1);
  EXPECT_EQ(CountEvents(sink->Take(), seScanningState), 2);
}

// The wall clock is set back while scanning runs (a minute, an hour, a day): scanning's stop is named
// after its start, from it plus the time that passed (before, the stop was the stepped clock, an hour
// before the start). The next run is a record of its own: the wall clock's. Without a step both are
// the wall clock's.
TEST_F(ScanEvents, ScanningsStopIsNamedAfterItsStartAcrossAStepBackOfTheClock) {
  struct Case {
    const char* what;
    double step;
    const char *start, *stop, *next;  // "dd hh:nn:ss"
  } cases[] = {
      {"no step", 0, "14 10:00:30", "14 10:02:00", "14 10:02:30"},
      {"back a minute", -60, "14 10:03:00", "14 10:04:30", "14 10:04:00"},
      {"back an hour", -3600, "14 10:05:30", "14 10:07:00", "14 09:07:30"},
      {"back a day", -86400, "14 10:08:00", "14 10:09:30", "13 10:10:00"},
  };
  const auto text = [](TDateTime t) { return plat::FormatDateTime("dd hh:nn:ss", t); };
  bool restart = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock.AdvanceSeconds(30);
    control->OnBeforeScanningStarts();
    EXPECT_EQ(text(control->StartTime()), c.start);
    EXPECT_EQ(control->ScanStopTime(), TDateTime(-1));
    clock.AdvanceSeconds(45);
    clock.StepSeconds(c.step);
    clock.AdvanceSeconds(45);
    control->OnAfterScanningStops(restart);
    EXPECT_EQ(text(control->ScanStopTime()), c.stop);
    EXPECT_GE(control->ScanStopTime(), control->StartTime());
    // The next start, 30 s later on the monotonic clock.
    clock.AdvanceSeconds(30);
    control->OnBeforeScanningStarts();
    EXPECT_EQ(text(control->StartTime()), c.next);
    control->OnAfterScanningStops(restart);
    // The clock set right for the next case.
    clock.StepSeconds(-c.step);
  }
}

// The day's passes while the wall clock is set back (a minute, an hour, 25 minutes): each data set of
// the grid is named after the one before it, from it plus the time that passed (before, the sets ran
// 10:01:00, 10:01:00, 9:02:00, 8:38:00, 8:39:00: backwards and repeated, as the day's file then
// kept them and the cell graph drew them).
TEST_F(ScanEvents, TheDaysDataSetsRunForwardAcrossStepsBackOfTheClock) {
  Normal();
  TQMControlScanPeer::SetStartupScanState(*control, ssOhmicComplete);
  for (const double step : {0.0, -60.0, -3600.0, -1500.0, 0.0}) {
    clock.AdvanceSeconds(60);
    clock.StepSeconds(step);
    Pass(*control, smVoltage);
  }
  std::vector<std::string> sets;
  for (int col = 29; col < control->Grid().ColCount(); col += 7) sets.push_back(control->Grid().Cells(col, 1));
  EXPECT_EQ(sets, (std::vector<std::string>{"10:01:00", "10:02:00", "10:03:00", "10:04:00", "10:05:00"}));
}

TEST_F(ScanEvents, OhmicPassLinesAndThePostsOfAPass) {
  struct Case {
    const char* what;
    TQMScanMode type;
    int batteryPosts, stringPosts;
  } cases[] = {{"background", smBackground, 3, 0}, {"voltage", smVoltage, 3, 3}, {"ohmic", smOhmic, 3, 3}};
  TQMControlScanPeer::SetStartupScanState(*control, ssOhmicComplete);
  for (const Case& c : cases) {
    TQMControlScanPeer::SteerNextPass(*control, c.type);
    control->OnBeforeScanLoop();
    for (int b = 0; b < 3; ++b) {
      control->OnBeforeScanBattery(Battery(b));
      control->OnBeforeScanString(String(b));
      control->OnAfterScanString(String(b), c.type);
      control->OnBatteryDataReady(Battery(b), c.type);
    }
    control->OnAfterScanLoop(srScanComplete);
    const auto records = sink->Take();
    EXPECT_EQ(CountEvents(records, seBeforeScanLoop), 1) << c.what;
    EXPECT_EQ(CountEvents(records, seBeforeScanBattery), c.batteryPosts) << c.what;
    EXPECT_EQ(CountEvents(records, seBeforeScanString), c.stringPosts) << c.what;
    EXPECT_EQ(CountEvents(records, seStringDataReady), 3) << c.what;
    EXPECT_EQ(CountEvents(records, seBatteryDataReady), 3) << c.what;
    EXPECT_EQ(CountEvents(records, seAfterScanLoop), 1) << c.what;
  }
  const std::string log = LogText();
  EXPECT_NE(log.find("INI File: No ohmic mode detected, using default."), std::string::npos);
  EXPECT_NE(log.find("Battery: Bank A system ohmic-value"), std::string::npos) << log;
  EXPECT_NE(log.find("system voltage finished"), std::string::npos);
  EXPECT_EQ(log.find("system current finished"), std::string::npos);
}
