// Batteries: cell alarm reports on their way to the owner, the battery's alarm flags with their
// log lines across passes and resets, status, voltage, current and temperature figures, the
// battery trackers following the strings' and the pause of the thermal countdown during and after
// a discharge, the same-limit summary of the strings, names and tab texts, voltage-pass timing.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>

#include "BatteryTestModel.h"
#include "core/api/uSimpleObjects.h"
#include "core/model/tests/TestLimit.h"

namespace {

using battest::CellReport;
using battest::Cells;
using battest::ChargeReport;
using battest::Model;
using battest::StringSpec;

StringSpec ClampedString(int cells, const std::string& hc = "100") {
  StringSpec s;
  s.cells = Cells(cells);
  s.clamp = true;
  s.hc = hc;
  return s;
}

}  // namespace

TEST(BatteryAlarms, CellReportsReachTheOwnerAndLogTheirKind) {
  StringSpec layout;
  layout.cells = Cells(2);
  layout.cells[1].lz = "0.3";
  layout.cells[1].hz = "0.8";
  Model m({layout});
  TCell_panel& j1 = m.Cell(0, 0);
  TCell_panel& j2 = m.Cell(0, 1);

  m.VoltagePass({{1.9, 2.2}});
  m.VoltagePass({{1.9, 2.2}});
  // Every voltage reading is reported, changed or not; the battery logs only the first.
  EXPECT_EQ(m.cellAlarms, (std::vector<CellReport>{{rtVoltage, adNone, adLow, "J1"},
                                                    {rtVoltage, adNone, adNone, "J2"},
                                                    {rtVoltage, adLow, adLow, "J1"},
                                                    {rtVoltage, adNone, adNone, "J2"}}));
  EXPECT_TRUE(m.B().isVAlarmed());
  EXPECT_EQ(m.LogCount("\t\t\tBattery: Main voltage alarm tripped by String: 1 J1 Voltage=1.900(Low)"), 1);

  m.cellAlarms.clear();
  j2.SetOhmicValue(0.2, 0);
  EXPECT_EQ(m.cellAlarms, (std::vector<CellReport>{{rtOhmic, adNone, adLow, "J2"}}));
  EXPECT_TRUE(m.B().isZAlarmed());
  EXPECT_EQ(m.B().alarmTriggerText(), "String: 1 J2 Ohmic value=0.200(Low)");
  EXPECT_EQ(m.LogCount("Battery: Main impedance alarm tripped by String: 1 J2 Ohmic value=0.200(Low)"), 1);

  j1.SetHT_Limit(qmtest::Limit(40));
  j1.SetTemperature(45);
  EXPECT_EQ(m.cellAlarms.back(), (CellReport{rtTemperature, adNone, adHigh, "J1"}));
  EXPECT_EQ(m.LogCount("Battery: Main temperature alarm tripped by String: 1 J1 Temperature=45.0(High)"), 1);
  EXPECT_EQ(m.B().TAlarmStartTick(), plat::TTick::Now());

  // A failing owner is logged and does not stop the reading.
  m.B().OnCellAlarm = [](TReadingType, TAlarmDirection, TAlarmDirection, TCell_panel*) {
    throw std::runtime_error("store closed");
  };
  EXPECT_NO_THROW(j2.SetVoltage(2.6, 1, 0));
  EXPECT_EQ(j2.v_alarm_type(), adHigh);
  EXPECT_EQ(m.LogCount("Exception handling cell alarm: store closed"), 1);
  EXPECT_THROW(m.B().HandleCellAlarm(rtVoltage, adNone, adLow, nullptr), std::invalid_argument);
}

TEST(BatteryAlarms, AnAlarmStillPresentAfterTheResetIsNotLoggedAgain) {
  Model m({ClampedString(2)});
  TBattery& b = m.B();
  TBattery_string& s = m.S(0);
  const std::string tripped = "current alarm tripped by";

  s.SetCurrent(-120);
  const plat::TTick start = b.IAlarmStartTick();
  EXPECT_EQ(start, plat::TTick::Now());
  m.clock.AdvanceSeconds(60);
  b.reset_alarms(smBackground, 0);
  EXPECT_FALSE(b.IAlarmDetected());
  s.SetCurrent(-120);
  EXPECT_TRUE(b.IAlarmDetected());
  EXPECT_EQ(m.LogCount(tripped), 1);
  EXPECT_EQ(b.IAlarmStartTick(), start);  // the alarm keeps its start

  // After a pass without the alarm, a new one is a new alarm.
  b.reset_alarms(smBackground, 0);
  s.SetCurrent(-20);
  b.reset_alarms(smBackground, 0);
  m.clock.AdvanceSeconds(60);
  s.SetCurrent(-120);
  EXPECT_EQ(m.LogCount(tripped), 2);

  // The operator's reset forgets it: the next report is logged with a new start.
  m.clock.AdvanceSeconds(60);
  b.reset_alarms(smBackground, 0);
  b.ResetAllAlarms();
  s.SetCurrent(-120);
  EXPECT_EQ(m.LogCount(tripped), 3);
  EXPECT_EQ(b.IAlarmStartTick(), plat::TTick::Now());
}

TEST(BatteryAlarms, CurrentAlarmQualifiesAfterTheMinimumPeriod) {
  Model m({ClampedString(2), ClampedString(2)});
  TBattery& b = m.B();
  m.S(1).SetCurrent(-150);
  m.clock.AdvanceSeconds(4);
  // The minimum period runs on the monotonic clock: a step of the wall clock by a minute, an hour
  // or a day, back or forward, neither qualifies the alarm early nor holds it back.
  for (const double step : {-60.0, -3600.0, -86400.0, 60.0, 3600.0, 86400.0}) {
    m.clock.StepSeconds(step);
    b.QueryAlarmState();
    EXPECT_FALSE(b.isIAlarmed()) << step;
    m.clock.StepSeconds(-step);
  }
  b.QueryAlarmState();
  EXPECT_TRUE(b.IAlarmDetected());
  EXPECT_FALSE(b.isIAlarmed());
  EXPECT_FALSE(b.isAlarmed());
  EXPECT_EQ(m.batteryChanges, 0);
  m.clock.AdvanceSeconds(2);
  m.clock.StepSeconds(-86400);
  b.QueryAlarmState();
  b.QueryAlarmState();
  EXPECT_TRUE(b.isIAlarmed());
  EXPECT_TRUE(b.isAlarmed());
  EXPECT_EQ(m.batteryChanges, 1);  // once for the rise
  m.S(1).SetCurrent(-10);
  b.QueryAlarmState();
  EXPECT_FALSE(b.isAlarmed());
  EXPECT_EQ(m.batteryChanges, 2);  // once for the fall
}

TEST(BatteryStatus, FollowsItsStrings) {
  Model m({ClampedString(2), ClampedString(2)});
  TBattery& b = m.B();
  EXPECT_EQ(b.CheckPresentStatus(), asNoData);
  m.VoltagePass({{1.9, 2.2}, {2.2, 2.2}});
  b.QueryAlarmState();
  m.VoltagePass({{1.9, 2.2}, {2.2, 2.2}});
  EXPECT_EQ(b.CheckPresentStatus(), asAlarmed);
  EXPECT_EQ(m.batteryChanges, 2);  // the overall alarm rose, the status changed
  m.VoltagePass({{2.2, 2.2}, {2.2, 2.2}});
  b.QueryAlarmState();
  m.VoltagePass({{2.2, 2.2}, {2.2, 2.2}});
  EXPECT_EQ(b.CheckPresentStatus(), asNoAlarm);
  EXPECT_EQ(m.LogCount("\t\t\tBattery: Main back to normal operation"), 1);
  EXPECT_FALSE(b.isVAlarmed());
  EXPECT_EQ(b.CheckPresentStatus(), asNoAlarm);
  EXPECT_EQ(m.LogCount("back to normal operation"), 1);

  // A string the operator disabled leaves the battery in order.
  m.S(1).SetUserDisabled(true);  // rechecks the battery
  EXPECT_EQ(b.GetStatus(), asNoAlarm);
  m.S(1).SetUserDisabled(false);
  // A string the system lost (its control unit no longer answers) is not monitored: the battery is
  // not in order, and its summary's status says so as its alarmed flag does (before: "ok" beside
  // "alarmed": true, and the window's tab showed a battery in order).
  m.S(0).disable_all_cells();
  m.S(0).UpdateStatus();
  EXPECT_EQ(b.CheckPresentStatus(), asAlarmed);
  EXPECT_TRUE(b.CommError());
  const std::unique_ptr<TSimpleBattery> summary = b.GetSimpleData(false);
  EXPECT_EQ(summary->status, "alarmed");
  EXPECT_TRUE(summary->alarmed);
  m.S(1).SetUserDisabled(true);  // rechecks the battery
  EXPECT_EQ(b.GetStatus(), asDisabled);

  // No strings: every one of them is disabled.
  Model empty(std::vector<StringSpec>{});
  EXPECT_EQ(empty.B().CheckPresentStatus(), asDisabled);
}

// A string not read while its control unit's loop is healed (its cells' loop lost) is not
// monitored meanwhile: the battery's tab never shows a battery in order then. Its alarm shows while
// another string is read; with no string read the battery is shown as not read.
TEST(BatteryStatus, ShownWhileAStringIsNotRead) {
  struct Case {
    const char* what;
    std::vector<double> first;  // the first string's two cells
    bool firstNotRead, secondNotRead;
    TAlarmState shown;
  };
  const Case cases[] = {
      {"read, in order", {2.2, 2.2}, false, false, asNoAlarm},
      {"read, alarmed", {1.9, 2.2}, false, false, asAlarmed},
      {"one string not read", {2.2, 2.2}, false, true, asDisabled},
      {"one string not read, an alarm on the other", {1.9, 2.2}, false, true, asAlarmed},
      {"no string read, alarmed before", {1.9, 2.2}, true, true, asDisabled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Model m({ClampedString(2), ClampedString(2)});
    TBattery& b = m.B();
    for (int pass = 0; pass < 2; ++pass) {
      m.VoltagePass({c.first, {2.2, 2.2}});
      b.QueryAlarmState();
    }
    b.CheckPresentStatus();
    for (int s = 0; s < 2; ++s)
      for (int cell = 0; cell < 2; ++cell) m.Cell(s, cell).SetLoopLost(s == 0 ? c.firstNotRead : c.secondNotRead);
    EXPECT_EQ(b.ShownStatus(), c.shown);
    EXPECT_EQ(m.S(1).NotRead(), c.secondNotRead);
  }
}

TEST(BatteryFigures, VoltageOfThreeStringsOneWithoutCells) {
  StringSpec none;
  StringSpec two;
  two.cells = Cells(2);
  Model m({two, none, two});
  m.VoltagePass({{2.0, 2.1}, {}, {2.2, 2.3}});
  const TBattery& b = m.B();
  // The mean over all three strings, the empty one included.
  EXPECT_NEAR(b.battery_Voltage(), (4.1 + 4.5) / 3, 1e-12);
  EXPECT_NEAR(b.StringMinVoltage(), 4.1, 1e-12);
  EXPECT_EQ(b.StringMinVoltageNdx(), 0);
  EXPECT_NEAR(b.StringMaxVoltage(), 4.5, 1e-12);
  EXPECT_EQ(b.StringMaxVoltageNdx(), 2);
  const TSimpleStats stats = b.Stats();
  EXPECT_DOUBLE_EQ(stats.minCellVoltage, 2.0);
  EXPECT_DOUBLE_EQ(stats.maxCellVoltage, 2.3);
  EXPECT_NEAR(stats.avgCellVoltage, 2.15, 1e-12);
  EXPECT_EQ(stats.cellCount, 4);
  EXPECT_NEAR(stats.stdDevVoltage, std::sqrt((0.15 * 0.15 + 0.05 * 0.05) * 2 / 4), 1e-12);
  EXPECT_EQ(b.CellCount(), 4);
  EXPECT_EQ(b.DCMCount(), 2);
}

TEST(BatteryFigures, CurrentsPowerAndDisplayWidth) {
  // The string currents (NaN: the string has no clamp), the figures and the width of the tab's
  // current field that follows.
  const struct {
    const char* name;
    std::vector<double> currents;
    double total, minimum, maximum, mean;
    int minNdx, maxNdx;
    int width;
    const char* suffix;
  } cases[] = {
      {"two discharging strings", {-50, -30}, -80, -50, -30, -40, 0, 1, 1, "-80.00 A"},
      {"a string without clamp is left out", {-50, NAN, -70}, -120, -70, -50, -60, 2, 0, 1, "-120.00 A"},
      {"250 A", {250}, 250, 250, 250, 250, 0, 0, 6, "250.00 A"},
      {"50.5 A over two strings", {50, 0.5}, 50.5, 0.5, 50, 25.25, 1, 0, 5, "50.50 A"},
      {"9 A", {4, 5}, 9, 4, 5, 4.5, 0, 1, 4, "9.00 A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StringSpec> specs;
    for (double i : c.currents) {
      StringSpec s = ClampedString(2, "");
      s.clamp = !std::isnan(i);
      specs.push_back(s);
    }
    Model m(specs);
    std::vector<std::vector<double>> volts(c.currents.size(), {2.0, 2.0});
    m.VoltagePass(volts);
    for (size_t i = 0; i < c.currents.size(); ++i)
      if (!std::isnan(c.currents[i])) m.S(static_cast<int>(i)).SetCurrent(c.currents[i]);
    m.B().SumPowerAfterScan(smBackground);
    const TBattery& b = m.B();
    EXPECT_DOUBLE_EQ(b.battery_current(), c.total);
    EXPECT_DOUBLE_EQ(b.StringTotalCurrent(), c.total);
    EXPECT_DOUBLE_EQ(b.Power(), c.total * 4.0);
    EXPECT_DOUBLE_EQ(b.StringMinCurrent(), c.minimum);
    EXPECT_DOUBLE_EQ(b.StringMaxCurrent(), c.maximum);
    EXPECT_DOUBLE_EQ(b.StringAvgCurrent(), c.mean);
    EXPECT_EQ(b.StringMinCurrentNdx(), c.minNdx);
    EXPECT_EQ(b.StringMaxCurrentNdx(), c.maxNdx);
    EXPECT_EQ(b.MaxCurrentDisplayPlaces(), c.width);
    EXPECT_EQ(b.GetSuffix(), c.suffix);
  }
  // The width never shrinks.
  Model m({ClampedString(2, "")});
  EXPECT_EQ(m.B().GetSuffix(), "");  // no currents summed yet
  m.S(0).SetCurrent(1200);
  m.B().SumPowerAfterScan(smBackground);
  EXPECT_EQ(m.B().MaxCurrentDisplayPlaces(), 7);
  m.S(0).SetCurrent(3);
  m.B().SumPowerAfterScan(smBackground);
  EXPECT_EQ(m.B().MaxCurrentDisplayPlaces(), 7);
  EXPECT_EQ(m.B().GetSuffix(), "   3.00 A");
}

TEST(BatteryFigures, TemperaturesOverTheProbesOfAllStrings) {
  StringSpec probes;
  probes.cells = Cells(1);
  probes.probes = 2;
  StringSpec bare;
  bare.cells = Cells(1);
  Model m({probes, bare, probes});
  TemperaturesToAverage = 1;
  const double readings[][2] = {{21, 25}, {0, 0}, {19, 25}};
  for (int s : {0, 2})
    for (int p = 0; p < 2; ++p) m.S(s).GetTemperatureProbes(p)->SetReading(readings[s][p]);
  TemperaturesToAverage = 10;
  m.B().SumPowerAfterScan(smBackground);
  const TBattery& b = m.B();
  EXPECT_EQ(b.TemperatureCount(), 4);
  EXPECT_DOUBLE_EQ(b.StringAvgTemperature(), 22.5);
  EXPECT_DOUBLE_EQ(b.StringMinTemperature(), 19);
  EXPECT_EQ(b.StringMinTemperatureStringNdx(), 2);
  EXPECT_EQ(b.StringMinTemperatureIdNdx(), 0);
  EXPECT_DOUBLE_EQ(b.StringMaxTemperature(), 25);  // the first of equal extremes
  EXPECT_EQ(b.StringMaxTemperatureStringNdx(), 0);
  EXPECT_EQ(b.StringMaxTemperatureIdNdx(), 1);
  EXPECT_DOUBLE_EQ(b.GetTemperatures(2), 19);
  EXPECT_DOUBLE_EQ(b.GetTemperatures(3), 25);
  EXPECT_EQ(b.GetTemperatures(4), 0);
  EXPECT_EQ(b.GetTemperatures(-1), 0);
}

TEST(BatteryCharge, TrackersFollowTheStringsAndPauseTheThermalCountdown) {
  Model m({ClampedString(2), ClampedString(2)});
  TBattery& b = m.B();
  m.VoltagePass({{2.2, 2.2}, {2.2, 2.2}});
  m.S(0).ThermalWarn(12 * plat::OneHour, TThermalObject{});
  const TDateTime cutoff = m.S(0).ThermalCutoffTime();

  m.S(1).SetCurrent(-120);
  EXPECT_EQ(b.DischargeState(), csDetected);
  EXPECT_EQ(b.DischargeData().BatteryString, &m.S(1));  // the string that started the episode
  EXPECT_EQ(b.LastDischargeStarted(), plat::Now());
  for (int s : {0, 1}) {
    EXPECT_TRUE(m.S(s).DischargeActive());
    EXPECT_TRUE(m.S(s).ThermalPaused());
  }
  m.clock.AdvanceSeconds(6);
  m.S(1).SetCurrent(-120);
  m.S(0).SetCurrent(-120);
  EXPECT_EQ(b.DischargeState(), csQualified);
  EXPECT_EQ(b.DischargeData().BatteryString, &m.S(1));
  m.clock.AdvanceSeconds(600);
  m.S(1).SetCurrent(0);
  EXPECT_EQ(b.DischargeState(), csQualified);  // string 1 still discharges
  m.S(0).SetCurrent(0);
  EXPECT_EQ(b.DischargeState(), csInactive);
  EXPECT_EQ(m.charges, (std::vector<ChargeReport>{{ctDischarge, csInactive, csDetected},
                                                   {ctDischarge, csDetected, csQualified},
                                                   {ctDischarge, csQualified, csInactive}}));
  EXPECT_EQ(b.LastDischargeSaveTime(), plat::Now());
  EXPECT_NEAR(b.LastDischargeLength(), 606 * plat::OneSecond, 1e-9);
  // The resumed countdown is pushed back by the discharge, and at least the guard period ahead.
  EXPECT_NEAR(m.S(0).ThermalCutoffTime() - cutoff, 606 * plat::OneSecond, 1e-9);
  EXPECT_EQ(m.LogCount("Thermal warn countdown resumed: Battery: Main, String: 1 will be disconnected in 12h:0m:0s"),
            1);

  // For the guard period after the discharge the countdown still counts as paused.
  const struct {
    double minutes;
    bool paused;
  } guard[] = {{0, true}, {59, true}, {59.99, true}, {60.01, false}, {120, false}};
  // It runs on the monotonic clock: a step of the wall clock by a day either way changes nothing.
  const TDateTime end = plat::Now();
  for (const auto& g : guard) {
    m.clock.AdvanceTo(end + g.minutes * plat::OneMinute);
    for (const double step : {0.0, -86400.0, 86400.0}) {
      m.clock.StepSeconds(step);
      for (int s : {0, 1}) EXPECT_EQ(m.S(s).ThermalPaused(), g.paused) << g.minutes << " min, stepped " << step;
      m.clock.StepSeconds(-step);
    }
  }

  // A discharge too short to qualify sets no save time and no guard.
  Model brief({ClampedString(2)});
  brief.S(0).SetCurrent(-120);
  brief.clock.AdvanceSeconds(3);
  brief.S(0).SetCurrent(0);
  EXPECT_EQ(brief.B().LastDischargeSaveTime().value, -1);
  EXPECT_FALSE(brief.S(0).ThermalPaused());
}

TEST(BatteryCharge, RechargeTrackerIntegratesTheStringsThatRecharge) {
  Model m({ClampedString(2), ClampedString(2)});
  TBattery& b = m.B();
  for (int s : {0, 1}) m.S(s).SetRechargeLimit(qmtest::Limit(5));
  m.VoltagePass({{2.0, 2.0}, {2.5, 2.5}});
  m.S(0).SetCurrent(20);
  m.S(1).SetCurrent(2);  // below its recharge limit
  b.SumPowerAfterScan(smBackground);  // starts the integration
  EXPECT_EQ(b.GetRechargeState(), csDetected);
  EXPECT_EQ(b.GetMaxChargeState(ctRecharge), csDetected);
  EXPECT_EQ(b.GetMaxChargeState(ctDischarge), csInactive);
  m.clock.AdvanceSeconds(3600);
  b.SumPowerAfterScan(smBackground);
  EXPECT_NEAR(b.RechargeData().TotalAmpHours(), 20, 1e-6);
  EXPECT_NEAR(b.RechargeData().TotalWattHours(), 20 * 4.0, 1e-6);
  EXPECT_EQ(b.GetRechargeState(), csQualified);
}

TEST(BatteryLimits, SameLimitSummaryOfTheStrings) {
  const struct {
    const char* name;
    TqmAlarmType type;
    std::vector<double> values;  // one per string
    bool same;
    double value;
  } cases[] = {
      {"recharge limits 5, 6, 5", atRechargeLimit, {5, 6, 5}, false, 5},
      {"recharge limits 5, 5, 5", atRechargeLimit, {5, 5, 5}, true, 5},
      {"ripple limits compared exactly", atRippleLimit, {0.2, 0.2000001}, false, 0.2},
      {"string-voltage high limits", atHighStringVoltage, {54, 54}, true, 54},
      {"string-voltage low limits", atLowStringVoltage, {48, 47.5}, false, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StringSpec> specs(c.values.size(), ClampedString(2));
    Model m(specs);
    for (size_t i = 0; i < c.values.size(); ++i) {
      // The limit of the case's kind alone (a ripple limit of 0.2 A is no recharge limit).
      TBattery_string& s = m.S(static_cast<int>(i));
      if (c.type == atRechargeLimit) s.SetRechargeLimit(qmtest::Limit(c.values[i]));
      if (c.type == atRippleLimit) s.Ripple().SetHighLimit(qmtest::Limit(c.values[i]));
      if (c.type == atHighStringVoltage) s.StringVoltageAlarm().SetHighLimit(qmtest::Limit(c.values[i]));
      if (c.type == atLowStringVoltage) s.StringVoltageAlarm().SetLowLimit(qmtest::Limit(c.values[i]));
    }
    double v = -1;
    EXPECT_EQ(m.B().AlarmsTheSame(c.type, v), c.same);
    EXPECT_DOUBLE_EQ(v, c.value);
  }
  Model empty(std::vector<StringSpec>{});
  double v = 3;
  EXPECT_FALSE(empty.B().AlarmsTheSame(atRechargeLimit, v));
  EXPECT_EQ(v, 3);

  // Probe limits: only strings with probes take part; the current limits of strings with clamps.
  StringSpec warm;
  warm.cells = Cells(1);
  warm.probes = 1;
  warm.lt = "5";
  warm.ht = "40";
  StringSpec cool = warm;
  cool.ht = "35";
  StringSpec bare;
  bare.cells = Cells(1);
  {
    Model m({warm, bare, warm, ClampedString(1, "100")});
    EXPECT_TRUE(m.B().AlarmsTheSame(atHighTemperature, v));
    EXPECT_DOUBLE_EQ(v, 40);
    EXPECT_TRUE(m.B().AlarmsTheSame(atHighDischargeCurrent, v));
    EXPECT_DOUBLE_EQ(v, 100);
  }
  {
    Model m({warm, cool});
    EXPECT_FALSE(m.B().AlarmsTheSame(atHighTemperature, v));
    EXPECT_DOUBLE_EQ(v, 40);
  }
  {
    // Without probes anywhere the limits are those of the last string, and the flag stays set.
    Model m({bare, bare});
    EXPECT_TRUE(m.B().AlarmsTheSame(atLowTemperature, v));
    EXPECT_DOUBLE_EQ(v, 0);
  }
}

TEST(BatteryNames, NamesSlotsAndTheStatusHandler) {
  Model m({ClampedString(1)}, "North");
  TBattery& b = m.B();
  EXPECT_EQ(b.UserLabel(), "North");
  EXPECT_EQ(b.GetBatteryName(true), "Battery: North");
  EXPECT_EQ(b.FullName(), "North");
  EXPECT_EQ(b.Caption(), "Battery: North");
  b.Setbattery_name("");
  EXPECT_EQ(b.UserLabel(), "1");
  EXPECT_EQ(b.FullName(), "Battery: 1");
  EXPECT_EQ(TBattery::GetModbusBatteryHoldingRegisterInfo(7), 32768);

  // The status setter tells the owner once per change; a failing owner is logged.
  b.SetStatus(asAlarmed);
  b.SetStatus(asAlarmed);
  EXPECT_EQ(m.batteryChanges, 1);
  b.OnChange = [](TBattery*) { throw std::runtime_error("queue full"); };
  EXPECT_NO_THROW(b.SetStatus(asNoAlarm));
  EXPECT_EQ(b.GetStatus(), asNoAlarm);
  EXPECT_EQ(m.LogCount("Exception calling TBattery_String.OnChange handler: queue full"), 1);
  b.SetDisplayStatus(asDisabled);
  EXPECT_EQ(b.GetDisplayStatus(), asDisabled);
  EXPECT_THROW(TBattery(nullptr, 256, "x", *m.settings), EModelAssertion);
}

TEST(BatteryTiming, VoltagePassStatistics) {
  Model m({ClampedString(5), ClampedString(4)});
  TBattery& b = m.B();
  b.LogVScanStop();  // a stop without a start counts nothing
  EXPECT_EQ(b.VScanCount(), 0);
  for (double seconds : {2.0, 4.0}) {
    b.LogVScanStart();
    m.clock.AdvanceSeconds(seconds);
    b.LogVScanStop();
  }
  EXPECT_EQ(b.VScanCount(), 2);
  EXPECT_NEAR(b.AvgVScanDuration(), 3000, 1e-3);
  b.LogVScanStats();
  EXPECT_EQ(m.LogCount("Battery: Main: 3 DCMs (2 scans/hour, 3.000 s/scan)"), 1);
  EXPECT_EQ(b.VScanCount(), 2);  // the same hour: kept
  m.clock.AdvanceSeconds(3600);
  b.LogVScanStats();
  EXPECT_EQ(b.VScanCount(), 0);  // a new hour starts a new count
}

TEST(BatteryAlarms, ResetBeforeAPassRemembersEachKind) {
  // Which reset clears which flag, and whether an alarm still present is logged again.
  const struct {
    const char* name;
    TReadingType kind;
    int scanType, averaging;
    bool clearedByReset;
  } cases[] = {
      {"voltage flag at a voltage pass", rtVoltage, smVoltage, 0, true},
      {"voltage flag kept at a background pass", rtVoltage, smBackground, 0, false},
      {"ohmic flag at an ohmic pass", rtOhmic, smOhmic, 0, true},
      {"ohmic flag kept while averaging", rtOhmic, smOhmic, 3, false},
      {"ohmic flag kept at a voltage pass", rtOhmic, smVoltage, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringSpec layout;
    layout.cells = Cells(1);
    layout.cells[0].lz = "0.3";
    Model m({layout});
    TBattery& b = m.B();
    auto alarm = [&] {
      if (c.kind == rtVoltage) m.Cell(0, 0).SetVoltage(1.9, 1, 0);
      else m.Cell(0, 0).SetOhmicAverage(0.2);  // reported on every alarmed average
    };
    auto flag = [&] { return c.kind == rtVoltage ? b.isVAlarmed() : b.isZAlarmed(); };
    const std::string line = c.kind == rtVoltage ? "voltage alarm tripped by" : "impedance alarm tripped by";
    alarm();
    EXPECT_TRUE(flag());
    b.reset_alarms(c.scanType, c.averaging);
    EXPECT_EQ(flag(), !c.clearedByReset);
    alarm();
    EXPECT_TRUE(flag());
    EXPECT_EQ(m.LogCount(line), 1);
    // The operator's reset also resets the cells; the end of the pass finds no alarm, and the
    // next one is logged again.
    b.ResetAllAlarms();
    b.QueryAlarmState();
    EXPECT_FALSE(flag());
    b.reset_alarms(c.scanType, c.averaging);
    alarm();
    EXPECT_EQ(m.LogCount(line), 2);
  }
}

TEST(BatteryAlarms, DelayedProbeAlarmQualifiesAndClears) {
  StringSpec layout;
  layout.cells = Cells(1);
  layout.probes = 1;
  layout.lt = "5";
  layout.ht = "40";
  Model m({layout});
  TBattery& b = m.B();
  Ttemp_probe& probe = *m.S(0).GetTemperatureProbes(0);
  TemperaturesToAverage = 1;
  auto reading = [&](double t) {
    probe.SetReading(t);
    b.OnAfterTemperatureReading(&probe);
    b.SumPowerAfterScan(smBackground);
    b.QueryAlarmState();
    b.CheckPresentStatus();
  };
  reading(45);
  EXPECT_EQ(m.LogCount("Battery: Main temperature alarm tripped by String: 1 (45.00 C)"), 1);
  EXPECT_FALSE(b.TAlarmDetected());  // the probe's alarm has not yet lasted its qualify time
  EXPECT_FALSE(b.isTAlarmed());
  m.clock.AdvanceSeconds(6);
  reading(45);
  EXPECT_TRUE(b.isTAlarmed());
  EXPECT_TRUE(b.isAlarmed());
  EXPECT_EQ(b.GetStatus(), asAlarmed);
  EXPECT_EQ(m.EventTypes(), (std::vector<std::string>{"start HT"}));
  m.clock.AdvanceSeconds(6);
  reading(45);
  EXPECT_EQ(m.LogCount("Delayed temperature alarm on Battery: Main"), 1);
  m.clock.AdvanceSeconds(1);
  reading(30);
  EXPECT_FALSE(b.isTAlarmed());
  EXPECT_EQ(m.LogCount("Cleared alarm - Delayed Temperature on Battery: Main"), 0);  // not yet the period
  m.clock.AdvanceSeconds(6);
  reading(30);
  EXPECT_EQ(m.LogCount("Cleared alarm - Delayed Temperature on Battery: Main"), 1);
  EXPECT_EQ(b.GetStatus(), asNoAlarm);
  EXPECT_EQ(m.EventTypes(), (std::vector<std::string>{"start HT", "end HT"}));
  TemperaturesToAverage = 10;

  // Ripple is the only value a string hands to the battery this way.
  TAlarmable other(rtCurrent);
  EXPECT_THROW(b.HandleStringAlarmable(&m.S(0), other), std::invalid_argument);
  EXPECT_NO_THROW(b.HandleStringAlarmable(nullptr, other));
}
