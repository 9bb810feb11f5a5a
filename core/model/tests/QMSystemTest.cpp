// The system model: the build from the grid, lookups, the alarm summary, aggregates and actions
// over all strings, and the data set a scan leaves in the grid.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "SystemTestModel.h"
#include "core/files/QMDataGrid.h"
#include "platform/Format.h"
#include "core/model/tests/TestLimit.h"

namespace {

using systest::CellRow;
using systest::Model;
using systest::Row;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------------------------
// Building

TEST(TQMSystem, BuildsTheInstallationAsTheControllerDoes) {
  Model m(systest::TwoBatteries());
  m.Build();
  TQMSystem& s = m.S();
  EXPECT_EQ(s.BatteryCount(), 2);
  EXPECT_EQ(s.StringCount(), 3);
  // Cells alone are counted: 4 and 2 in the two strings of the first battery and 3 in the second
  // battery make 9. The clamp and the temperature probe add nothing.
  EXPECT_EQ(s.ChannelCount(), 9);
  EXPECT_EQ(s.GetCellCount(0, 0), 4);
  EXPECT_EQ(s.GetTemperatureCount(0, 0), 1);
  EXPECT_EQ(m.String(0, 0).CurrentCount(), 1);
  EXPECT_EQ(m.String(0, 0).UserLabel(), "S1");
  EXPECT_EQ(m.Battery(1).UserLabel(), "Bank B");

  // Units and DCMs by number, with the type, port and firmware of their rows.
  ASSERT_EQ(s.ControlUnits().Count(), 2);
  const TControlUnit& unit1 = *s.ControlUnits().Items(0);
  EXPECT_EQ(unit1.UnitType, htThermalController);
  EXPECT_EQ(unit1.Number, 1);
  ASSERT_EQ(unit1.DCMs.size(), 2u);
  EXPECT_EQ(s.ControlUnits().Items(1)->UnitType, htControlUnit);
  // Lookups on the system take 0-based indexes while the objects carry 1-based numbers, so (0, 1)
  // is control unit 1, DCM 2.
  const TDCM& dcm = *s.GetDCM(0, 1);
  EXPECT_EQ(dcm.CUNo, 1);
  EXPECT_EQ(dcm.Number, 2);
  EXPECT_EQ(dcm.PortNo, 1);
  EXPECT_EQ(dcm.Version, "02.20");

  // Cells point at their DCMs; strings at their control units; the grid keeps every cell and
  // probe beside its row.
  EXPECT_EQ(m.Cell(0, 1, 0).DCM(), &dcm);
  EXPECT_EQ(m.String(1, 0).ControlUnit(), s.ControlUnits().Items(1));
  // The grid keeps clamps and probes by their TProbe address. The address of a base can differ
  // from that of the whole object, so the expected pointer is cast to that base before it is
  // compared.
  EXPECT_EQ(m.grid->GetObject(gridcol::Celllbl, 2), static_cast<TProbe*>(s.GetCurrentByID(0, 0, 0)));
  EXPECT_EQ(m.grid->GetObject(gridcol::Celllbl, 3), static_cast<TProbe*>(s.GetTemperatureByID(0, 0, 0)));
  EXPECT_EQ(m.grid->GetObject(gridcol::Celllbl, 4), &m.Cell(0, 0, 0));
  // Row 1 describes a control unit, which is neither a cell nor a probe, so nothing is kept beside
  // it.
  EXPECT_EQ(m.grid->GetObject(gridcol::Celllbl, 1), nullptr);
  // The cells take the settings' temperature hysteresis and their battery hears their alarms.
  EXPECT_FLOAT_EQ(m.Cell(1, 0, 2).TempHysteresis(), m.settings->Temperature().Hysteresis());
}

TEST(TQMSystem, LookupsOutsideTheListsGiveNothing) {
  Model empty({});
  double value = 42;
  EXPECT_EQ(empty.S().BatteryCount(), 0);
  EXPECT_EQ(empty.S().StringCount(), 0);
  // With no strings at all the system counts as disabled, while the alarm and thermal answers take
  // their idle values.
  EXPECT_TRUE(empty.S().Disabled());
  EXPECT_FALSE(empty.S().IsZAlarmed());
  EXPECT_EQ(empty.S().ThermalState(), trNotStarted);
  // Nothing to compare counts as "the same", and the output argument is left as it was, here 42. A
  // true result alone therefore does not mean that the value was filled in.
  EXPECT_TRUE(empty.S().AlarmsTheSame(atRippleLimit, value));
  EXPECT_EQ(value, 42);

  Model m(systest::TwoBatteries());
  m.Build();
  const TQMSystem& s = m.S();
  // The lookups return different pointer types, so the table holds them as const void*; the text
  // of the call names the failing entry. Besides negative and past-the-end indexes it covers
  // strings that exist but have no probe, (0, 1), or no clamp, (1, 0).
  const struct {
    const char* call;
    const void* result;
  } none[] = {
      {"GetBatteryByID(-1)", s.GetBatteryByID(-1)},
      {"GetBatteryByID(BatteryCount)", s.GetBatteryByID(s.BatteryCount())},
      {"GetStringByID(0, 99)", s.GetStringByID(0, 99)},
      {"GetStringByID(2, 0)", s.GetStringByID(2, 0)},
      {"GetStringByID(0, -1)", s.GetStringByID(0, -1)},
      {"GetCellByID(0, 0, 4)", s.GetCellByID(0, 0, 4)},
      {"GetCellByID(0, 0, -1)", s.GetCellByID(0, 0, -1)},
      {"GetCellByID(5, 0, 0)", s.GetCellByID(5, 0, 0)},
      {"GetTemperatureByID(0, 1, 0)", s.GetTemperatureByID(0, 1, 0)},
      {"GetCurrentByID(1, 0, 0)", s.GetCurrentByID(1, 0, 0)},
      {"GetCurrentByID(0, 0, 1)", s.GetCurrentByID(0, 0, 1)},
  };
  for (const auto& c : none) EXPECT_EQ(c.result, nullptr) << c.call;
  // Counts for an unknown index are 0 rather than an error, so a loop bounded by them simply does
  // not run.
  EXPECT_EQ(s.GetStringCount(7), 0);
  EXPECT_EQ(s.GetStringCount(-1), 0);
  EXPECT_EQ(s.GetCellCount(0, 9), 0);
  EXPECT_EQ(s.GetTemperatureCount(3, 0), 0);
}

// Control unit 1 has DCMs 1 and 3 (slot 2 empty); there is no control unit 2; unit 3 has DCM 1.
TEST(TQMSystem, DcmLookupsOverGapsAndEmptySlots) {
  Model m({systest::UnitRow(1), CellRow(1, 1, 1, 1, 1, 1), CellRow(1, 3, 1, 1, 1, 2), systest::UnitRow(3),
           CellRow(3, 1, 1, 1, 1, 3)});
  m.Build();
  const TCUList& units = m.S().ControlUnits();
  ASSERT_EQ(units.Count(), 3);
  // The missing unit 2 keeps an empty slot, so that a unit's number less one stays its index. Code
  // that walks the list up to Count() must expect null entries.
  EXPECT_EQ(units.Items(1), nullptr);
  // Both kinds of gap are here: DCM 2 is a hole inside unit 1, and unit 2 is a hole in the list.
  // The extreme values check that the range test itself does not overflow or wrap round to a valid
  // slot.
  const struct {
    int cu, dcm;
    bool found;
  } byNumber[] = {{1, 1, true},  {1, 2, false}, {1, 3, true},  {1, 4, false}, {2, 1, false},
                  {3, 1, true},  {3, 2, false}, {4, 1, false}, {0, 1, false}, {1, 0, false},
                  {-1, -1, false}, {INT_MAX, 1, false}, {1, INT_MAX, false}, {INT_MIN, INT_MIN, false}};
  for (const auto& c : byNumber) {
    const TDCM* dcm = units.GetDCM(c.cu, c.dcm);
    EXPECT_EQ(dcm != nullptr, c.found) << "CU " << c.cu << " DCM " << c.dcm;
    if (dcm) {
      EXPECT_EQ(std::make_pair(dcm->CUNo, dcm->Number), std::make_pair(c.cu, c.dcm));
    }
    // The system's lookup is the same by 0-based indexes.
    if (c.cu > INT_MIN && c.dcm > INT_MIN) {
      // INT_MIN is kept out by the condition because subtracting one from it overflows a signed
      // int, which is undefined. INT_MAX is still tried, as INT_MAX - 1.
      EXPECT_EQ(m.S().GetDCM(c.cu - 1, c.dcm - 1), dcm) << "index " << c.cu - 1 << ", " << c.dcm - 1;
    }
  }
}

// Control-unit and DCM numbers are bytes: a cell outside that range fails the build naming the row,
// before any list grows.
TEST(TQMSystem, BuildRefusesUnitNumbersOutsideAByte) {
  // The whole cell text has to be a number in range: "2x" is refused instead of being read as 2,
  // and 256 is the first value too large for a byte. The message must quote the text as it stands
  // in the grid, even when it is empty.
  const struct {
    const char* cu;
    const char* dcm;
    const char* named;
  } cases[] = {{"0", "1", "\"0\""},    {"300", "1", "\"300\""}, {"", "1", "\"\""},    {"x", "1", "\"x\""},
               {"-1", "1", "\"-1\""}, {"1", "256", "\"256\""}, {"1", "-1", "\"-1\""}, {"1", "2x", "\"2x\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("CU ") + c.cu + " DCM " + c.dcm);
    std::vector<Row> rows{systest::UnitRow(1), CellRow(1, 1, 1, 1, 1, 1), CellRow(1, 1, 2, 1, 1, 2)};
    // The header takes grid row 0, so rows[2] is grid row 3, the row the message has to name.
    rows[2].cu = c.cu;
    rows[2].dcm = c.dcm;
    Model m(rows);
    try {
      m.Build();
      ADD_FAILURE() << "the build went on";
    } catch (const EQMSystem& e) {
      EXPECT_THAT(e.what(), HasSubstr("row 3"));
      EXPECT_THAT(e.what(), HasSubstr(c.named));
    }
    // The first two rows are valid, yet no unit may remain from them: the bad third row has to
    // stop the build before units are made from the good ones.
    EXPECT_EQ(m.S().ControlUnits().Count(), 0);
  }
}

TEST(TQMSystem, CellWhoseDcmDoesNotExistFailsTheBuild) {
  std::vector<Row> rows{systest::UnitRow(1), CellRow(1, 1, 1, 1, 1, 1), CellRow(1, 1, 2, 1, 1, 2)};
  rows[2].dcm = "0";  // a voltage row that names no DCM
  Model m(rows);
  try {
    m.Build();
    ADD_FAILURE() << "the build went on";
  } catch (const EQMSystem& e) {
    // DCM 0 gets past the check of the numbers, unlike control unit 0, and fails later when the
    // cell looks for its DCM. That is why the message differs from the one for numbers out of
    // range.
    EXPECT_STREQ(e.what(), "Error: Could not find DCM object for CU 1 DCM 0");
  }
}

TEST(TQMSystem, RebuildFreesTheBatteriesAndTheGridForgetsThem) {
  std::vector<Row> rows{systest::UnitRow(1)};
  // Three batteries of two cells give the 6 channels checked below. Each battery has its own DCM,
  // numbered like the battery.
  for (int b = 1; b <= 3; ++b)
    for (int c = 1; c <= 2; ++c) rows.push_back(CellRow(1, b, c, b, 1, c));
  Model m(rows);
  m.Build();
  ASSERT_EQ(m.S().BatteryCount(), 3);
  ASSERT_EQ(m.S().ChannelCount(), 6);
  int seen = 0;
  // The hook is set after the first build, so it counts the rebuild alone. It runs between the
  // removal of the old batteries and the creation of the new ones, the one moment at which a
  // pointer left in the grid would show.
  m.afterRemove = [&] {
    ++seen;
    EXPECT_EQ(m.S().BatteryCount(), 0);
    EXPECT_EQ(m.S().ChannelCount(), 0);
    // The grid holds no pointer to the freed cells.
    for (int r = 0; r < m.grid->RowCount(); ++r) EXPECT_EQ(m.grid->GetObject(gridcol::Celllbl, r), nullptr) << r;
  };
  // Taken before the rebuild, to check afterwards that the unit is the same object and not an
  // equal new one.
  const TControlUnit* unit = m.S().ControlUnits().Items(0);
  m.Build();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(m.S().BatteryCount(), 3);
  EXPECT_EQ(m.S().ChannelCount(), 6);
  // Units are kept across rebuilds.
  EXPECT_EQ(m.S().ControlUnits().Items(0), unit);
  EXPECT_EQ(m.grid->GetObject(gridcol::Celllbl, 2), &m.Cell(0, 0, 0));
}

// ---------------------------------------------------------------------------------------------
// The alarm summary

TEST(TQMSystem, AlarmsTheSameOverTheInstallation) {
  // One case: `rows` edits the grid rows before the model is built from them, `after` changes the
  // built model, and either may be null. `value` is the expected output argument.
  struct Case {
    const char* name;
    std::function<void(std::vector<Row>&)> rows;
    std::function<void(Model&)> after;
    TqmAlarmType type;
    bool same;
    double value;
  };
  // Elements 3 and 4 are grid rows 4 and 5, the first two cells of the first string.
  auto cellHV = [](const char* a, const char* b) {
    return [=](std::vector<Row>& r) { r[3].hv = a, r[4].hv = b; };
  };
  // Both strings of the first battery get a and the string of the second gets b, so a difference
  // can only be found by comparing across batteries.
  auto stringHigh = [](double a, double b) {
    return [=](Model& m) {
      TModelWriteGuard g;
      m.String(0, 0).StringVoltageAlarm().SetHighLimit(qmtest::Limit(a));
      m.String(0, 1).StringVoltageAlarm().SetHighLimit(qmtest::Limit(a));
      m.String(1, 0).StringVoltageAlarm().SetHighLimit(qmtest::Limit(b));
    };
  };
  // When limits differ, the value is still the first one met: 2.40 against 2.41 gives false and
  // 2.4. Cell limits have a tolerance, string limits do not: 54.0 and 54.000001 are only 1e-6
  // apart and still count as different. The 45 in the temperature cases is the probe's limit, as
  // cells whose two limits are 0 take no part.
  const Case cases[] = {
      {"cell HV within 1e-5", cellHV("2.40", "2.400001"), nullptr, atHighVoltage, true, 2.4},
      {"cell HV apart", cellHV("2.40", "2.41"), nullptr, atHighVoltage, false, 2.4},
      {"cell LV", nullptr, nullptr, atLowVoltage, true, 1.9},
      {"ohmic only from Z cells", [](std::vector<Row>& r) { r[7].hz = "9"; }, nullptr, atHighResistance, true, 0.8},
      {"cell temperatures 0 and 0 are left out", nullptr, nullptr, atHighTemperature, true, 45},
      {"cell temperatures set", [](std::vector<Row>& r) { r[4].lt = "5.0", r[4].ht = "40"; }, nullptr,
       atHighTemperature, false, 45},
      {"discharge current as a magnitude", nullptr, nullptr, atHighDischargeCurrent, true, 300},
      {"charge current", nullptr, nullptr, atLowChargeCurrent, true, 50},
      {"string voltage compared exactly", nullptr, stringHigh(54.0, 54.000001), atHighStringVoltage, false, 54.0},
      {"string voltage equal", nullptr, stringHigh(54.0, 54.0), atHighStringVoltage, true, 54.0},
      {"no kind", nullptr, nullptr, atNone, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Row> rows = systest::TwoBatteries();
    if (c.rows) c.rows(rows);
    Model m(rows);
    m.Build();
    if (c.after) c.after(m);
    // No case with a real alarm kind expects a negative value, so -1 shows that atNone left the
    // argument untouched.
    double value = -1;
    EXPECT_EQ(m.S().AlarmsTheSame(c.type, value), c.same);
    EXPECT_NEAR(value, c.value, 1e-6);
  }
}

// The cells reload before the summary takes their limits, so the summary follows the grid.
TEST(TQMSystem, LoadAlarmsFromGridSummarisesTheReloadedLimits) {
  Model m(systest::TwoBatteries());
  m.Build();
  double v;
  ASSERT_TRUE(m.S().AlarmsTheSame(atHighTemperature, v));
  for (int r = 4; r <= 13; ++r) m.grid->SetCells(gridcol::HV, r, "2.500");
  // Row 5 is the second cell of the first string. Its limits were both 0 and so ignored; once set,
  // its 40 is compared with the probe's 50 and the summary is no longer uniform.
  m.grid->SetCells(gridcol::LT, 5, "5.0");
  m.grid->SetCells(gridcol::HT, 5, "40.0");
  m.grid->SetCells(gridcol::HT, 3, "50.0");
  m.S().LoadAlarmsFromGrid(*m.grid);
  EXPECT_FALSE(m.S().AlarmsTheSame(atHighTemperature, v));
  EXPECT_DOUBLE_EQ(v, 50.0);  // the probe came first
  EXPECT_FLOAT_EQ(m.Cell(0, 0, 1).HT_Limit(), 40.0f);
  EXPECT_TRUE(m.S().AlarmsTheSame(atHighVoltage, v));
  EXPECT_NEAR(v, 2.5, 1e-6);
  EXPECT_FLOAT_EQ(m.String(0, 0).GetTemperatureProbes(0)->HighLimit(), 50.0f);
}

// ---------------------------------------------------------------------------------------------
// Aggregates

TEST(TQMSystem, IsZAlarmedWhenOnlyTheSecondBatteryIs) {
  Model m(systest::TwoBatteries());
  m.Build();
  {
    TModelWriteGuard g;
    m.Cell(1, 0, 1).SetOhmicValue(1.5, 0);  // HZ 0.8
  }
  // Each battery works out its own alarm state first, and the system's answer is then drawn from
  // the batteries. Battery 0 stays clear, so stopping at the first battery would give the wrong
  // result.
  m.Battery(0).QueryAlarmState();
  m.Battery(1).QueryAlarmState();
  EXPECT_FALSE(m.Battery(0).isZAlarmed());
  EXPECT_TRUE(m.S().IsZAlarmed());
}

TEST(TQMSystem, OnAlarmedFiresWhenTheAlarmRisesAndFalls) {
  Model m(systest::TwoBatteries());
  m.Build();
  std::vector<bool> calls;
  m.S().OnAlarmed = [&](bool a) { calls.push_back(a); };
  // Changes the reading and has the battery evaluate it under one write guard, so no reader can
  // see the new voltage with the old alarm state.
  auto setVoltage = [&](double v) {
    TModelWriteGuard g;
    m.Cell(1, 0, 0).SetVoltage(v, 1, 0);
    m.Battery(1).QueryAlarmState();
  };
  EXPECT_FALSE(m.S().Alarmed());
  setVoltage(2.6);  // HV 2.4
  EXPECT_TRUE(m.S().Alarmed());
  EXPECT_TRUE(m.S().QueryAndDispatchAlarmState());
  // Exactly one call for the rise, although both the battery's query and the system's dispatch
  // have run by now.
  EXPECT_EQ(calls, std::vector<bool>{true});
  setVoltage(2.2);
  EXPECT_FALSE(m.S().Alarmed());
  // No dispatch was asked for this time: the battery's own query inside setVoltage is enough to
  // report the fall.
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
}

TEST(TQMSystem, ThermalDisconnectionChargeAndDisabledStatesOverStrings) {
  Model m(systest::TwoBatteries());
  m.Build();
  TQMSystem& s = m.S();
  TBattery_string& s1 = m.String(0, 0);
  s1.ThermalDetected();
  m.String(1, 0).ThermalWarn(1, TThermalObject());
  // A unit number of 0 or below asks about all units, where trWarn wins over trDetected. Unit 3
  // does not exist and reads as not started.
  const struct {
    int cu;
    TThermalState state;
  } thermal[] = {{1, trDetected}, {2, trWarn}, {3, trNotStarted}, {0, trWarn}, {-4, trWarn}};
  for (const auto& c : thermal) EXPECT_EQ(s.GetThermalStateForCU(c.cu), c.state) << "CU " << c.cu;
  EXPECT_EQ(s.ThermalState(), trWarn);

  s1.SetDisconnected(true);  // the string with the clamp
  // Here 0 means all units but a negative number matches none, unlike the thermal lookup above.
  EXPECT_EQ(s.GetDisconnectedStringCount(0), 1);
  EXPECT_EQ(s.GetDisconnectedStringCount(1), 1);
  EXPECT_EQ(s.GetDisconnectedStringCount(2), 0);
  EXPECT_EQ(s.GetDisconnectedStringCount(-1), 0);

  // Pause only where a thermal state is running; resume everywhere.
  s.ThermalPause();
  // The second string has no thermal state running, so the pause must pass it by.
  EXPECT_TRUE(s1.ThermalPaused());
  EXPECT_FALSE(m.String(0, 1).ThermalPaused());
  s.ThermalResume();
  EXPECT_FALSE(s1.ThermalPaused());
  EXPECT_FALSE(m.String(1, 0).ThermalPaused());

  // A running discharge is ended on every string.
  {
    TModelWriteGuard g;
    s1.SetDischargeActive(true);
    s1.DischargeData().UpdateState(true);
  }
  EXPECT_EQ(s.GetMaxChargeState(ctDischarge), csDetected);
  EXPECT_EQ(s.GetMaxChargeState(ctRecharge), csInactive);
  s.EndAllDischarges();
  EXPECT_EQ(s.GetMaxChargeState(ctDischarge), csInactive);
  EXPECT_EQ(m.Battery(0).DischargeState(), csInactive);

  for (int b = 0; b < 2; ++b)
    for (int i = 0; i < m.Battery(b).StringCount(); ++i) m.String(b, i).SetUserDisabled(true);
  // One string left enabled is enough to make the system count as enabled, as the next two lines
  // show.
  EXPECT_TRUE(s.Disabled());
  m.String(0, 1).SetUserDisabled(false);
  EXPECT_FALSE(s.Disabled());
}

TEST(TQMSystem, MinMaxCurrentsAndVoltagesOfTheBatteries) {
  Model m(systest::TwoBatteries());
  // A value other than 0, so that the call without batteries can be seen to reset it.
  m.S().SetMaxBatteryCurrent(7);
  m.S().SetMinMaxCurrentTemp();  // no battery yet
  EXPECT_EQ(m.S().MaxBatteryCurrent(), 0);
  m.Build();
  {
    TModelWriteGuard g;
    m.String(0, 0).SetCurrent(-20);
    m.String(0, 0).GetTemperatureProbes(0)->SetReading(31);
  }
  // The getters below return what this call last worked out, so it has to follow the new readings.
  m.S().SetMinMaxCurrentTemp();
  EXPECT_DOUBLE_EQ(m.S().MinBatteryCurrent(), -20);
  EXPECT_DOUBLE_EQ(m.S().MaxBatteryCurrent(), 0);  // Bank B has no clamp
  EXPECT_DOUBLE_EQ(m.Battery(0).StringMaxTemperature(), 31);
  EXPECT_DOUBLE_EQ(m.S().MinBatteryVoltage(), std::min(m.Battery(0).battery_Voltage(), m.Battery(1).battery_Voltage()));
  EXPECT_DOUBLE_EQ(m.S().MaxBatteryVoltage(), std::max(m.Battery(0).battery_Voltage(), m.Battery(1).battery_Voltage()));
}

TEST(TQMSystem, LogsTheAlarmFlagsOfAlarmedBatteries) {
  Model m(systest::TwoBatteries());
  m.Build();
  {
    TModelWriteGuard g;
    m.Cell(1, 0, 0).SetVoltage(2.6, 1, 0);
    m.Cell(1, 0, 1).SetOhmicValue(1.5, 0);
  }
  m.Battery(1).QueryAlarmState();
  m.S().LogBatteriesAlarmState();
  const std::string log = m.LogText();
  // V comes from the first cell's 2.6 volts and R from the second cell's ohmic value of 1.5. The
  // padding spaces and the line end belong to the expected text.
  EXPECT_THAT(log, HasSubstr("--->Existing battery alarms " + m.Battery(1).GetBatteryName(true) + " :  V R   \r\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("--->Existing battery alarms " + m.Battery(0).GetBatteryName(true))));
}

// ---------------------------------------------------------------------------------------------
// Readings into the grid

TEST(TQMSystem, SaveToGridAppendsOneDataSetPerScan) {
  Model m(systest::TwoBatteries());
  m.Build();
  TQMSystem& s = m.S();
  // The options of a cell's DCM decide which readings reach the grid. The first DCM measures
  // everything here, the last one neither temperature nor ripple.
  s.GetDCM(0, 0)->Options = TDCMOptionSet{dcmOptOhmic, dcmOptVoltage, dcmOptTemperature, dcmOptRipple};
  s.GetDCM(0, 0)->Data.Ripple = 0.0125;
  s.GetDCM(0, 1)->Data.Ripple = 0.5;  // no ripple ability
  s.GetDCM(1, 0)->Options = TDCMOptionSet{dcmOptOhmic, dcmOptVoltage};
  {
    TModelWriteGuard g;
    s.GetCurrentByID(0, 0, 0)->SetCurrent(-12.46);
    s.GetTemperatureByID(0, 0, 0)->SetReading(23.46);
    for (int b = 0; b < 2; ++b)
      for (int i = 0; i < s.GetStringCount(b); ++i)
        for (int c = 0; c < s.GetCellCount(b, i); ++c) {
          TCell_panel& cell = m.Cell(b, i, c);
          // The steps are chosen so that rounding shows: the second cell has 2.2222 volts, saved
          // as 2.222, and an ohmic value of 0.5016, saved as 0.502.
          cell.SetVoltage(2.2 + 0.0111 * (c + 1), 1, 0);
          cell.SetTemperature(20.04 + c);
          cell.SetOhmicValue(0.5 + 0.0016 * c, 0);
        }
  }
  // The clock differs from the scan times passed below, so the test can tell the two apart: the
  // data set is headed with the scan time, while the cells note the clock.
  m.clock.Set(plat::EncodeDateTime(2024, 3, 14, 10, 30, 0, 0));
  const int first = s.SaveToGrid(false, *m.grid, plat::EncodeDateTime(2024, 3, 14, 9, 5, 7, 0));
  const int second = s.SaveToGrid(true, *m.grid, plat::EncodeDateTime(2024, 3, 14, 21, 15, 0, 0));
  // The result is the index of the last column of the new data set. With 29 configuration columns
  // and 7 per set, the first set fills 29 to 35 and the second 36 to 42, which makes 43 columns.
  EXPECT_EQ(first, 35);
  EXPECT_EQ(second, 42);
  EXPECT_EQ(m.grid->ColCount(), 43);

  const TQMDataGrid& g = *m.grid;
  for (int start : {29, 36})
    for (int o = 0; o < 7; ++o) EXPECT_EQ(g.Cells(start + o, 0), ConfigDataSetHeaders[static_cast<size_t>(o)]);
  EXPECT_EQ(g.Cells(29, 1), "9:05:07");
  EXPECT_EQ(g.Cells(36, 1), "21:15:00");
  // Clamp and probe readings with one decimal.
  EXPECT_EQ(g.Cells(30, 2), "-12.5");
  EXPECT_EQ(g.Cells(31, 3), "23.5");
  // Row by row: voltage, temperature (cells that measure it), ohmic (second set only), ripple
  // (channel-1 cells of a DCM with ripple).
  const struct {
    int row;
    const char *volt, *temp, *res, *ripple;
  } cells[] = {
      {4, "2.211", "20.0", "0.500", "0.013"}, {5, "2.222", "21.0", "0.502", ""},
      {7, "2.244", "23.0", "0.505", ""},      {8, "2.211", "", "0.500", ""},
      {11, "2.211", "", "0.500", ""},         {13, "2.233", "", "0.503", ""},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE("row " + std::to_string(c.row));
    for (int start : {29, 36}) {
      EXPECT_EQ(g.Cells(start + dsoff::Volt, c.row), c.volt);
      EXPECT_EQ(g.Cells(start + dsoff::Temp, c.row), c.temp);
      EXPECT_EQ(g.Cells(start + dsoff::Blank, c.row), c.ripple);
      // Ohmic values are written only when the first argument of SaveToGrid is true, so the set at
      // column 29 stays empty here although the cells hold values.
      EXPECT_EQ(g.Cells(start + dsoff::Res, c.row), start == 29 ? "" : c.res);
      EXPECT_EQ(g.Cells(start + dsoff::Current, c.row), "");
    }
  }
  // The cells note the save: voltage always, temperature when measured, ohmic with ohmic values.
  EXPECT_EQ(m.Cell(0, 0, 0).LastVSaveTime(), plat::Now());
  EXPECT_EQ(m.Cell(0, 0, 0).LastZSaveTime(), plat::Now());
  EXPECT_EQ(m.Cell(0, 0, 0).LastTSaveTime(), plat::Now());
  // This cell was given a temperature, but its DCM does not measure one, so nothing was saved and
  // the time keeps its default.
  EXPECT_EQ(m.Cell(1, 0, 0).LastTSaveTime(), TDateTime());
}

}  // namespace
