// Strings: the current alarm in both directions with the charge trackers it drives, limits from the
// grid, the string-voltage alarm and its sensitivity, ripple over the DCMs of a string, cell
// statistics (also of a string without cells), items by index, enable and disable, and the
// same-limit summary of the cells.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "BatteryTestModel.h"
#include "core/model/tests/TestLimit.h"

namespace {

using battest::CellSpec;
using battest::Cells;
using battest::Model;
using battest::StringSpec;

StringSpec WithClamp(std::vector<CellSpec> cells, const std::string& hc, const std::string& lc) {
  StringSpec s;
  s.cells = std::move(cells);
  s.clamp = true;
  s.hc = hc;
  s.lc = lc;
  return s;
}

// Cells without voltage limits, so that only the string's own alarms move.
std::vector<CellSpec> PlainCells(int n) {
  auto cells = Cells(n);
  for (auto& c : cells) c.lv = c.hv = "";
  return cells;
}

}  // namespace

TEST(StringCurrent, DirectionsAndTheTrackersTheyDrive) {
  const struct {
    const char* name;
    const char* hc;  // grid texts
    const char* lc;
    double rechargeLimit;
    double current;
    TAlarmDirection direction;
    TChargeState discharge, recharge;
  } cases[] = {
      {"discharge beyond the high limit", "100", "", 0, -120, adHigh, csDetected, csInactive},
      {"discharge at the high limit", "100", "", 0, -100, adNone, csInactive, csInactive},
      {"charge below the low charge limit", "", "1", 0, 0.5, adLow, csInactive, csInactive},
      {"charge at the low charge limit", "", "1", 0, 1, adNone, csInactive, csInactive},
      // The discharge limit is compared even when it is not set: any discharge is "high".
      {"discharge with only a charge limit", "", "1", 0, -5, adHigh, csInactive, csInactive},
      {"discharge inside the high limit, below the charge limit", "100", "1", 0, -50, adLow, csInactive,
       csInactive},
      {"no limits", "", "", 0, -500, adNone, csInactive, csInactive},
      {"recharge above its limit", "100", "", 5, 6, adNone, csInactive, csDetected},
      {"recharge at its limit", "100", "", 5, 5, adNone, csInactive, csInactive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model m({WithClamp(Cells(2), c.hc, c.lc)});
    TBattery_string& s = m.S(0);
    s.SetRechargeLimit(qmtest::Limit(c.rechargeLimit));
    s.SetCurrent(c.current);
    EXPECT_EQ(s.IAlarmType(), c.direction);
    EXPECT_EQ(s.isIAlarmed(), c.direction != adNone);
    EXPECT_EQ(s.DischargeData().State(), c.discharge);
    EXPECT_EQ(s.RechargeData().State(), c.recharge);
    // The battery's trackers follow the string's.
    EXPECT_EQ(m.B().DischargeState(), c.discharge);
    EXPECT_EQ(m.B().GetRechargeState(), c.recharge);
    EXPECT_EQ(m.B().IAlarmDetected(), c.direction != adNone);
    EXPECT_EQ(m.LogCount("current alarm tripped by"), c.direction != adNone ? 1 : 0);
    EXPECT_DOUBLE_EQ(s.Current(), c.current);
  }
}

TEST(StringCurrent, AlarmTextAndIntegrationWhileTheStringHasAVoltage) {
  Model m({WithClamp(Cells(2), "100", "")});
  TBattery_string& s = m.S(0);
  s.SetCurrent(-120);
  EXPECT_EQ(m.B().alarmTriggerText(), "String: 1 high discharge current (-120.0A)");
  EXPECT_NE(m.LogText().find("\t\t\tBattery: Main current alarm tripped by String: 1 high discharge current"),
            std::string::npos);
  // Without a string voltage nothing is integrated.
  m.clock.AdvanceSeconds(3600);
  s.SetCurrent(-120);
  EXPECT_DOUBLE_EQ(s.DischargeData().TotalAmpHours(), 0);
  m.VoltagePass({{2.2, 2.3}});
  s.SetCurrent(-110);  // starts the integration
  m.clock.AdvanceSeconds(1800);
  s.SetCurrent(-110);
  EXPECT_NEAR(s.DischargeData().TotalAmpHours(), -55, 1e-6);
  EXPECT_NEAR(s.DischargeData().TotalWattHours(), -55 * 4.5, 1e-6);
  // The episode ends at the limit itself (comparisons are strict).
  s.SetCurrent(-100);
  EXPECT_EQ(s.DischargeData().State(), csInactive);
}

TEST(StringLimits, CurrentAndTemperatureLimitsFromTheGrid) {
  const struct {
    const char* hc;
    const char* lc;
    float storedHc, storedLc;
    bool hcSet;
  } cases[] = {
      {"100", "2.5", -100, 2.5f, true},
      {"-80", "", -80, 0, true},
      {"", "", 0, 0, false},
      {"0", "1", 0, 1, false},
  };
  for (const auto& c : cases) {
    StringSpec layout = WithClamp(Cells(1), c.hc, c.lc);
    layout.probes = 2;
    layout.lt = "5";
    layout.ht = "45.5";
    Model m({layout});
    const TBattery_string& s = m.S(0);
    EXPECT_FLOAT_EQ(s.HC_limit(), c.storedHc) << c.hc;
    EXPECT_FLOAT_EQ(s.LC_limit(), c.storedLc) << c.lc;
    EXPECT_EQ(s.HC_Limit_Set(), c.hcSet) << c.hc;
    EXPECT_FLOAT_EQ(s.LT_limit(), 5);
    EXPECT_FLOAT_EQ(s.HT_limit(), 45.5f);
  }
  // A string without clamp or probe has no such limits, whatever the grid says.
  StringSpec bare;
  bare.cells = Cells(1);
  Model m({bare});
  EXPECT_FLOAT_EQ(m.S(0).HC_limit(), 0);
  EXPECT_FALSE(m.S(0).HC_Limit_Set());

  // A malformed number in the clamp's row is refused by the gate's reader, naming the cell, and
  // the string keeps every limit it had (before, it was read as "not set").
  Model bad({WithClamp(Cells(1), "100", "20")});
  bad.grid->SetCells(gridcol::HC, 1, "1O0");
  try {
    bad.S(0).LoadProbeAlarms(*bad.grid);
    ADD_FAILURE() << "a malformed HC was taken";
  } catch (const EGridLimit& e) {
    EXPECT_NE(std::string(e.what()).find("HC of row 1 \"1O0\" is not a number."), std::string::npos) << e.what();
  }
  EXPECT_FLOAT_EQ(bad.S(0).HC_limit(), -100);
  EXPECT_TRUE(bad.S(0).HC_Limit_Set());
  EXPECT_FLOAT_EQ(bad.S(0).LC_limit(), 20);
}

TEST(StringVoltage, AlarmNeedsItsSensitivityOfEqualClassifications) {
  // Two cells of equal voltage; the string voltage is twice a cell's. Each step: the string
  // voltage of the pass and the string-voltage alarm state after it.
  const struct {
    const char* name;
    double low, high;
    int sensitivity;
    std::vector<std::pair<double, TAlarmDirection>> steps;
    std::vector<std::string> events;
  } cases[] = {
      {"limits of 0 are never alarmed", 0, 0, 1, {{100, adNone}, {0.2, adNone}}, {}},
      {"equal to a limit is not alarmed", 4, 5, 1, {{5, adNone}, {4, adNone}}, {}},
      {"sensitivity 1 follows every pass",
       4,
       5,
       1,
       {{5.2, adHigh}, {4.5, adNone}, {3.8, adLow}, {5.4, adHigh}, {4.4, adNone}},
       // Low straight to high ends the low alarm before the high one starts.
       {"start SHV", "end SHV", "start SLV", "end SLV", "start SHV", "end SHV"}},
      {"sensitivity 5 needs five in a row",
       4,
       5,
       5,
       {{5.2, adNone}, {5.2, adNone}, {5.2, adNone}, {5.2, adNone}, {5.2, adHigh},
        // One normal pass restarts the count without ending the alarm.
        {4.5, adHigh}, {5.2, adHigh}, {4.5, adHigh}, {4.5, adHigh}, {4.5, adHigh}, {4.5, adHigh}, {4.5, adNone}},
       {"start SHV", "end SHV"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringSpec layout;
    layout.cells = PlainCells(2);
    Model m({layout});
    TBattery_string& s = m.S(0);
    s.StringVoltageAlarm().SetLowLimit(qmtest::Limit(c.low));
    s.StringVoltageAlarm().SetHighLimit(qmtest::Limit(c.high));
    for (const auto& [v, state] : c.steps) {
      m.VoltagePass({{v / 2, v / 2}}, c.sensitivity);
      EXPECT_EQ(s.StringVoltageAlarm().State, state) << v;
      EXPECT_NEAR(s.voltage(), v, 1e-9);
      EXPECT_EQ(s.Status(), state == adNone ? asNoAlarm : asAlarmed) << v;
    }
    EXPECT_EQ(m.EventTypes(), c.events);
  }
}

TEST(StringVoltage, EventsCarryTheStringAndItsLimits) {
  StringSpec layout;
  layout.cells = PlainCells(2);
  Model m({layout, layout});
  TBattery_string& s = m.S(1);
  s.Setstring_user_name("West");
  s.StringVoltageAlarm().SetLowLimit(qmtest::Limit(4));
  s.StringVoltageAlarm().SetHighLimit(qmtest::Limit(5));
  m.VoltagePass({{2.2, 2.3}, {2.7, 2.8}});
  ASSERT_EQ(m.events.size(), 1u);
  const auto* start = dynamic_cast<const TAlarmStartEvent*>(m.events[0].get());
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->AlarmType, "SHV");
  EXPECT_EQ(start->BatteryLabel, "Main");
  EXPECT_EQ(start->BatteryNo, 1);
  EXPECT_EQ(start->StringLabel, "West");
  EXPECT_EQ(start->StringNo, 2);
  EXPECT_EQ(start->ProbeNumber, 0);
  EXPECT_EQ(start->CellLabel, "");
  EXPECT_FLOAT_EQ(start->Value, 5.5f);
  EXPECT_FLOAT_EQ(start->HighLimit, 5);
  EXPECT_FLOAT_EQ(start->LowLimit, 4);
  EXPECT_EQ(start->TimeStamp, TAlarmEventFactory::LocalTimeStamp());
  EXPECT_EQ(m.LogCount("Battery: Main String voltage alarm tripped by String: West Voltage=5.5 (High)"), 1);
  EXPECT_TRUE(m.B().StringVoltageAlarmed());
  m.VoltagePass({{2.2, 2.3}, {2.2, 2.3}});
  EXPECT_EQ(m.LogCount("Battery: Main String voltage alarm ended on String: West"), 1);
  EXPECT_FALSE(m.B().StringVoltageAlarmed());
}

TEST(StringRipple, EachDcmCountsOnceAtItsFirstCell) {
  const struct {
    const char* name;
    std::vector<std::pair<int, int>> cells;  // DCM, channel
    bool secondCanMeasure;
    bool enabled;
    double ripple;
    bool stringCanMeasure;
  } cases[] = {
      {"channels 2, 3, 4, 1, 2 on two DCMs", {{1, 2}, {1, 3}, {1, 4}, {2, 1}, {2, 2}}, true, true, 0.3, true},
      {"a first cell on channel 4 does not count", {{1, 4}, {2, 1}, {2, 2}}, true, true, 0.2, true},
      {"a DCM without ripple is not counted", {{1, 1}, {1, 2}, {2, 1}}, false, true, 0.1, false},
      {"a disabled ripple stays 0", {{1, 1}, {2, 1}}, true, false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringSpec layout;
    for (auto [dcm, channel] : c.cells) {
      CellSpec cell;
      cell.dcm = dcm;
      cell.channel = channel;
      layout.cells.push_back(cell);
    }
    Model m({layout});
    m.Dcm(1).Data.Ripple = 0.1;
    m.Dcm(2).Data.Ripple = 0.2;
    if (!c.secondCanMeasure) m.Dcm(2).Options.Exclude(dcmOptRipple);
    TBattery_string& s = m.S(0);
    s.Ripple().SetEnabled(c.enabled);
    m.VoltagePass({std::vector<double>(c.cells.size(), 2.2)});
    EXPECT_NEAR(s.Ripple().Value(), c.ripple, 1e-12);
    EXPECT_EQ(s.CanMeasure(dcmOptRipple), c.stringCanMeasure);
  }
}

TEST(StringRipple, AlarmReachesTheBatteryLogAndTheEvents) {
  StringSpec layout;
  layout.cells = PlainCells(4);
  Model m({layout});
  TBattery_string& s = m.S(0);
  s.Ripple().SetHighLimit(qmtest::Limit(0.25));
  s.Ripple().SetLowLimit(qmtest::Limit(0.05));
  m.Dcm(1).Data.Ripple = 0.3;
  m.VoltagePass({{2.2, 2.2, 2.2, 2.2}});
  EXPECT_TRUE(s.Ripple().InAlarm());
  EXPECT_EQ(s.Status(), asAlarmed);
  EXPECT_EQ(m.LogCount("Ripple voltage alarm started on Battery: Main, String: 1 (0.300V - High)"), 1);
  m.Dcm(1).Data.Ripple = 0.01;  // high straight to low
  m.VoltagePass({{2.2, 2.2, 2.2, 2.2}});
  m.Dcm(1).Data.Ripple = 0.1;
  m.VoltagePass({{2.2, 2.2, 2.2, 2.2}});
  EXPECT_EQ(m.LogCount("Ripple voltage alarm ended on Battery: Main, String: 1"), 1);
  // High straight to low ends the high alarm before the low one starts.
  EXPECT_EQ(m.EventTypes(), (std::vector<std::string>{"start HSR", "end HSR", "start LSR", "end LSR"}));
  EXPECT_EQ(s.Status(), asNoAlarm);
  EXPECT_FALSE(s.VAlarmed());
}

TEST(StringStatistics, VoltageAndOhmicPasses) {
  StringSpec layout;
  layout.cells = Cells(4);
  Model m({layout});
  TBattery_string& s = m.S(0);
  m.VoltagePass({{2.1, 2.3, 2.2, 2.3}});
  EXPECT_NEAR(s.voltage(), 8.9, 1e-12);
  EXPECT_DOUBLE_EQ(s.StringCellMinVoltage(), 2.1);
  EXPECT_EQ(s.StringCellMinVoltageNdx(), 0);
  EXPECT_DOUBLE_EQ(s.StringCellMaxVoltage(), 2.3);
  EXPECT_EQ(s.StringCellMaxVoltageNdx(), 1);  // the first of equal extremes
  EXPECT_NEAR(s.StringCellAvgVoltage(), 2.225, 1e-12);
  EXPECT_NEAR(s.Stats().stdDevVoltage, std::sqrt((0.125 * 0.125 + 0.075 * 0.075 * 2 + 0.025 * 0.025) / 4), 1e-12);
  EXPECT_TRUE(s.HasVoltageData());

  const double ohmic[] = {0.5, 0.4, 0.6, 0.4};
  for (int i = 0; i < 4; ++i) m.Cell(0, i).SetOhmicValue(ohmic[i], 1);
  s.RequestZScan();
  EXPECT_EQ(s.UserZScanRequest(), ssStartRequested);
  s.OnDataReady(smOhmic, ssScanning, 1);
  EXPECT_EQ(s.UserZScanRequest(), ssComplete);
  EXPECT_DOUBLE_EQ(s.StringCellMinResistance(), 0.4);
  EXPECT_EQ(s.StringCellMinResistanceNdx(), 1);
  EXPECT_DOUBLE_EQ(s.StringCellMaxResistance(), 0.6);
  EXPECT_EQ(s.StringCellMaxResistanceNdx(), 2);
  EXPECT_NEAR(s.StringCellAvgResistance(), 0.475, 1e-12);
  EXPECT_NEAR(s.Stats().stdDevOhmic, std::sqrt((0.025 * 0.025 + 0.075 * 0.075 * 2 + 0.125 * 0.125) / 4), 1e-12);
  // A stop requested during the user's ohmic scan leaves the statistics and aborts the request.
  m.Cell(0, 0).SetOhmicValue(0.1, 1);
  s.OnDataReady(smOhmic, ssStopRequested, 1);
  EXPECT_EQ(s.UserZScanRequest(), ssAborted);
  EXPECT_DOUBLE_EQ(s.StringCellMinResistance(), 0.4);
}

TEST(StringStatistics, AStringWithoutCellsHasZeroFigures) {
  Model m({StringSpec{}, StringSpec{}});
  TBattery_string& s = m.S(0);
  m.VoltagePass({{}, {}});
  s.OnDataReady(smOhmic, ssNotStarted, 1);
  EXPECT_DOUBLE_EQ(s.voltage(), 0);
  EXPECT_TRUE(s.HasVoltageData());
  for (double v : {s.StringCellMinVoltage(), s.StringCellMaxVoltage(), s.StringCellAvgVoltage(),
                   s.StringCellMinResistance(), s.StringCellMaxResistance(), s.StringCellAvgResistance(),
                   s.Stats().stdDevVoltage, s.Stats().stdDevOhmic})
    EXPECT_EQ(v, 0);  // not NaN, not a sentinel
  EXPECT_EQ(s.StringCellMinVoltageNdx(), -1);
  EXPECT_EQ(s.StringCellMaxResistanceNdx(), -1);
  EXPECT_EQ(s.DCMCount(), 0);
  // The battery's figures over strings without cells are 0 as well.
  EXPECT_EQ(m.B().battery_Voltage(), 0);
  EXPECT_EQ(m.B().Stats().stdDevVoltage, 0);
  EXPECT_EQ(m.B().Stats().avgCellVoltage, 0);
  EXPECT_EQ(m.B().StringMinVoltageNdx(), -1);
  EXPECT_EQ(m.B().DCMCount(), 0);
}

TEST(StringItems, AccessorsByIndex) {
  StringSpec layout;
  layout.cells = Cells(10);
  Model m({layout});
  const TBattery_string& s = m.S(0);
  m.Cell(0, 9).SetVoltage(2.25, 1, 0);
  m.Cell(0, 9).SetOhmicValue(0.4, 1);
  EXPECT_EQ(s.CellCount(), 10);
  EXPECT_DOUBLE_EQ(s.GetVoltages(9), 2.25);
  EXPECT_DOUBLE_EQ(s.GetResistances(9), 0.4);
  EXPECT_EQ(s.GetCells(9), &m.Cell(0, 9));
  // Beyond the last item: the value of each accessor's own kind.
  EXPECT_EQ(s.GetVoltages(10), 0);
  EXPECT_EQ(s.GetResistances(99), -1);
  EXPECT_EQ(s.GetTemperatures(0), -1);
  EXPECT_EQ(s.GetCurrents(0), -1);
  EXPECT_EQ(s.GetDisplayCurrent(3), 0);
  EXPECT_EQ(s.GetCells(10), nullptr);
  EXPECT_EQ(s.GetTemperatureProbes(0), nullptr);
  EXPECT_EQ(s.GetCurrentClamps(0), nullptr);
  EXPECT_EQ(s.HighestTP(), nullptr);
  // A negative index is an error, except where nullptr answers.
  EXPECT_EQ(s.GetCells(-1), nullptr);
  EXPECT_EQ(s.GetCurrentClamps(-1), nullptr);
  EXPECT_THROW(s.GetVoltages(-1), std::out_of_range);
  EXPECT_THROW(s.GetResistances(-1), std::out_of_range);
  EXPECT_THROW(s.GetTemperatures(-2), std::out_of_range);
  EXPECT_THROW(s.GetCurrents(-1), std::out_of_range);
  // Ten cells on DCMs 1 to 3; port and control unit of the first cell.
  EXPECT_EQ(s.DCMCount(), 3);
  EXPECT_EQ(s.MinDCMNumber(), 1);
  EXPECT_EQ(s.MaxDCMNumber(), 3);
  EXPECT_EQ(s.ctrl_number(), 1);
  EXPECT_EQ(s.port_number(), 1);
}

TEST(StringItems, HighestProbeAndNames) {
  StringSpec layout;
  layout.cells = Cells(1);
  layout.probes = 3;
  Model m({layout});
  TBattery_string& s = m.S(0);
  EXPECT_EQ(s.HighestTP(), s.GetTemperatureProbes(0));  // no reading above 0
  TemperaturesToAverage = 1;
  s.GetTemperatureProbes(0)->SetReading(20);
  s.GetTemperatureProbes(1)->SetReading(31);
  s.GetTemperatureProbes(2)->SetReading(31);
  TemperaturesToAverage = 10;
  EXPECT_EQ(s.HighestTP(), s.GetTemperatureProbes(1));
  EXPECT_DOUBLE_EQ(s.GetTemperatures(2), 31);

  EXPECT_EQ(s.UserLabel(), "1");
  EXPECT_EQ(s.GetStringName(true), "String: 1");
  EXPECT_EQ(s.FullName(), "String: 1");
  s.Setstring_user_name("West");
  EXPECT_EQ(s.FullName(), "West");
  EXPECT_EQ(s.string_user_name(), "String: West");
  // Only a battery can own a string.
  TBattery_string orphan(1, 2, *m.settings);
  EXPECT_THROW(orphan.SetParentBattery(&s), EBatteryString);
  EXPECT_THROW(orphan.SetParentBattery(nullptr), EBatteryString);
  orphan.SetParentBattery(&m.B());
  EXPECT_EQ(orphan.ParentBattery(), &m.B());
  EXPECT_EQ(orphan.PageControl(), m.B().ChildPageControl);
}

TEST(StringEnable, UserDisableEndsCellAlarmsAndDisablesTheString) {
  StringSpec layout;
  layout.cells = Cells(3);
  Model m({layout});
  TBattery_string& s = m.S(0);
  m.VoltagePass({{1.9, 2.2, 2.6}});
  // The string's status takes the cells' voltage alarms as the battery last found them.
  m.B().QueryAlarmState();
  s.UpdateStatus();
  EXPECT_EQ(s.Status(), asAlarmed);
  m.cellAlarms.clear();
  s.SetUserDisabled(true);
  EXPECT_EQ(m.cellAlarms, (std::vector<battest::CellReport>{{rtVoltage, adLow, adNone, "J1"},
                                                             {rtVoltage, adHigh, adNone, "J3"}}));
  EXPECT_TRUE(s.disabled());
  EXPECT_EQ(s.Status(), asDisabled);
  EXPECT_EQ(m.B().GetStatus(), asDisabled);
  EXPECT_FALSE(m.B().CommError());  // the user's choice, not a lost link
  EXPECT_FALSE(m.Cell(0, 1).IsEnabled());
  s.SetUserDisabled(false);
  EXPECT_FALSE(s.disabled());
  EXPECT_TRUE(m.Cell(0, 1).IsEnabled());
  m.B().QueryAlarmState();
  s.UpdateStatus();
  EXPECT_EQ(s.Status(), asNoAlarm);

  // The link losing the string is the system's flag.
  s.disable_all_cells();
  EXPECT_TRUE(s.disabled());
  EXPECT_FALSE(s.UserDisabled());
  EXPECT_EQ(s.DisabledTime(), plat::Now());
  EXPECT_EQ(s.LastCommsCheck(), plat::Now());
  EXPECT_FALSE(m.Cell(0, 2).IsEnabled());
  // A disabled string keeps its statistics through a voltage pass.
  s.OnDataReady(smVoltage, ssNotStarted, 1);
  EXPECT_EQ(s.Status(), asDisabled);
  m.B().CheckPresentStatus();
  EXPECT_TRUE(m.B().CommError());
  s.EnableAllCells();
  EXPECT_FALSE(s.disabled());
  EXPECT_TRUE(m.Cell(0, 2).IsEnabled());
}

TEST(StringLimits, SameLimitSummaryOfTheCells) {
  const struct {
    const char* name;
    std::vector<CellSpec> cells;
    bool sameVoltage, sameOhmic;
    double lv, hz;
  } cases[] = {
      {"equal limits", {{1, 1, "Z", "2.0", "2.5", "0.3", "0.8"}, {1, 2, "Z", "2.0", "2.5", "0.3", "0.8"}}, true,
       true, 2.0, 0.8},
      {"within the comparison tolerance",
       {{1, 1, "Z", "2.0", "2.5", "0.3", "0.8"}, {1, 2, "Z", "2.000001", "2.5", "0.3", "0.8"}},
       true,
       true,
       2.0,
       0.8},
      {"one voltage limit differs",
       {{1, 1, "Z", "2.0", "2.5", "0.3", "0.8"}, {1, 2, "Z", "2.1", "2.5", "0.3", "0.8"}},
       false,
       true,
       2.0,
       0.8},
      // A voltage-only cell takes no part in the ohmic summary (its DCM cannot measure it).
      {"voltage-only cells skip the ohmic summary",
       {{1, 1, "Z", "2.0", "2.5", "0.3", "0.8"}, {3, 1, "V", "2.0", "2.5", "0.1", "0.9"}},
       true,
       true,
       2.0,
       0.8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringSpec layout;
    layout.cells = c.cells;
    Model m({layout});
    m.Dcm(3).Options = TDCMOptionSet{dcmOptVoltage};
    TBattery_string& s = m.S(0);
    s.AlarmsChanged();
    double v = -1;
    EXPECT_EQ(s.AlarmsTheSame(atLowVoltage, v), c.sameVoltage);
    EXPECT_NEAR(v, c.lv, 1e-6);
    EXPECT_EQ(s.AlarmsTheSame(atHighResistance, v), c.sameOhmic);
    EXPECT_NEAR(v, c.hz, 1e-6);
  }
  // A cell's new limit makes the summary stale for the string and the battery.
  StringSpec layout;
  layout.cells = Cells(2);
  Model m({layout});
  double v = 0;
  EXPECT_TRUE(m.S(0).AlarmsTheSame(atHighVoltage, v));
  EXPECT_TRUE(m.B().AlarmsTheSame(atHighVoltage, v));
  m.Cell(0, 1).SetHV_limit(qmtest::Limit(2.6f));
  EXPECT_TRUE(m.B().AlarmsChanged());
  EXPECT_FALSE(m.S(0).AlarmsTheSame(atHighVoltage, v));
  EXPECT_FALSE(m.B().AlarmsTheSame(atHighVoltage, v));
  // Kinds without a summary give false and leave the value alone.
  v = 7;
  EXPECT_FALSE(m.S(0).AlarmsTheSame(atNone, v));
  EXPECT_EQ(v, 7);
}

TEST(StringStatus, CurrentAlarmsAndTheBatterysDischarge) {
  // A low charge current always alarms the string; a high discharge current only while the
  // battery's discharge has qualified (a discharge is expected to exceed the limit briefly).
  const struct {
    const char* name;
    double current;
    double secondsLater;  // a second reading of the same current
    TAlarmState status;
  } cases[] = {
      {"charge below its limit", 0.5, 0, asAlarmed},
      {"discharge beyond its limit, just detected", -120, 0, asNoAlarm},
      {"discharge beyond its limit, qualified", -120, 6, asAlarmed},
      {"no alarm", 3, 0, asNoAlarm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringSpec layout = WithClamp(Cells(2), "100", "1");
    Model m({layout});
    TBattery_string& s = m.S(0);
    s.SetCurrent(c.current);
    if (c.secondsLater > 0) {
      m.clock.AdvanceSeconds(c.secondsLater);
      s.SetCurrent(c.current);
    }
    s.OnDataReady(smBackground, ssNotStarted, 1);
    EXPECT_EQ(s.Status(), c.status);
    EXPECT_TRUE(s.isAlarmed() == (c.current < 1));  // the alarm summary itself counts every direction
  }
}

TEST(StringStatus, OnChangeOnEveryRiseAndFallOfTheAlarm) {
  Model m({WithClamp(Cells(2), "100", "")});
  TBattery_string& s = m.S(0);
  int changes = 0;
  s.OnChange = [&](TBattery_string* sender) {
    EXPECT_EQ(sender, &s);
    ++changes;
  };
  EXPECT_FALSE(s.isAlarmed());
  s.SetCurrent(-120);
  EXPECT_TRUE(s.isAlarmed());
  EXPECT_TRUE(s.isAlarmed());
  EXPECT_EQ(changes, 1);
  s.SetCurrent(-10);
  EXPECT_FALSE(s.isAlarmed());
  EXPECT_EQ(changes, 2);
  // The status too, once per change; a failing handler is logged.
  s.OnDataReady(smBackground, ssNotStarted, 1);
  EXPECT_EQ(changes, 3);  // asNoData to asNoAlarm
  s.OnChange = [](TBattery_string*) { throw std::runtime_error("publisher gone"); };
  s.SetUserDisabled(true);
  EXPECT_EQ(s.Status(), asDisabled);
  EXPECT_EQ(m.LogCount("Exception calling TBattery_String.OnChange handler: publisher gone"), 1);
}

TEST(StringVoltageRecheck, DueWhileAlarmedBetweenTheNextCheckAndTheEnd) {
  const struct {
    double minutes;  // after ResetAlarmCheckInterval(5 minutes, 60 minutes)
    bool alarmed;
    bool due;
  } cases[] = {
      {0, true, false}, {4.9, true, false}, {5.1, true, true}, {59.9, true, true}, {60.1, true, false},
      {30, false, false},
  };
  for (const auto& c : cases) {
    StringSpec layout;
    layout.cells = Cells(2);
    Model m({layout});
    TBattery_string& s = m.S(0);
    if (c.alarmed) m.Cell(0, 0).SetVoltage(1.5, 1, 0);
    const TDateTime start = plat::Now();
    s.ResetAlarmCheckInterval(5 * plat::OneMinute, 60 * plat::OneMinute);
    EXPECT_NEAR(s.NextVCheckTime().Days(), (start + 5 * plat::OneMinute).Days(), 1e-9);
    m.clock.AdvanceTo(start + c.minutes * plat::OneMinute);
    // On the monotonic clock: a step of the wall clock by a minute, an hour or a day either way
    // changes nothing.
    for (const double step : {0.0, -60.0, -3600.0, -86400.0, 60.0, 3600.0, 86400.0}) {
      m.clock.StepSeconds(step);
      EXPECT_EQ(s.AlarmCheckDue(), c.due) << c.minutes << " min, stepped " << step;
      m.clock.StepSeconds(-step);
    }
    s.SetNextVCheckTime(plat::OneMinute);
    EXPECT_FALSE(s.AlarmCheckDue());
  }
}

TEST(StringCurrent, DisplayedWithTheSignTheOperatorChose) {
  Model m({WithClamp(Cells(1), "", ""), StringSpec{}});
  TBattery_string& s = m.S(0);
  s.SetCurrent(-42.5);
  m.S(1).SetCurrent(-7);
  EXPECT_DOUBLE_EQ(s.DisplayCurrent(), -42.5);
  EXPECT_DOUBLE_EQ(m.S(1).DisplayCurrent(), 0);  // no clamp: nothing to show
  qmtest::WriteFile(m.settings->FileName(), "[Program settings]\r\nReverse current=1\r\n");
  m.settings->Read();
  EXPECT_DOUBLE_EQ(s.DisplayCurrent(), 42.5);
  EXPECT_DOUBLE_EQ(s.FormatDisplayCurrent(3), -3);
  EXPECT_DOUBLE_EQ(s.Current(), -42.5);
  m.B().SumPowerAfterScan(smBackground);
  EXPECT_DOUBLE_EQ(m.B().DisplayCurrent(), 42.5);
}

TEST(StringTemperature, KeepsItsExtremes) {
  Model m({StringSpec{}});
  TBattery_string& s = m.S(0);
  EXPECT_FALSE(s.HasTempData());
  for (double t : {21.0, 19.5, 25.0, 22.0}) s.SetTemperature(t);
  EXPECT_TRUE(s.HasTempData());
  EXPECT_DOUBLE_EQ(s.Temperature(), 22);
  EXPECT_DOUBLE_EQ(s.MinTemperature(), 19.5);
  EXPECT_DOUBLE_EQ(s.MaxTemperature(), 25);
}
