// Cells: the configuration row, voltage classification with its sensitivity filter, ohmic readings
// and daily averages, temperatures with hysteresis, enable and disable, thermal states, the state
// colour posted to the main window, the tooltip, and what alarm events take of a cell.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "CellTestModel.h"
#include "core/base/AlarmEvent.h"
#include "core/base/ControlUnit.h"
#include "core/model/cell_type.h"
#include "core/model/tests/TestLimit.h"

namespace {

using celltest::CellAlarmReport;
using celltest::Clock;
using celltest::FakeBattery;
using celltest::FakeString;
using celltest::Grid;
using celltest::MainWindow;

// The fields are texts rather than numbers so that a test can put in an empty or malformed cell,
// such as "7a" for a block, and see how the cell reads it. The defaults describe a valid row with
// voltage limits 2.0 and 2.5, ohmic limits 0.3 and 0.8 and temperature limits 10 and 40, which the
// expected directions in the tests below rely on.
struct RowCells {
  std::string label = "J1", blkFr = "7", blkTo = "8", type = "Z";
  std::string hv = "2.5", lv = "2.0", hz = "0.8", lz = "0.3", ht = "40", lt = "10";
  std::string pc = "1", port = "2", cu = "4", dcm = "5", ch = "3";
};

// The position of each text must match the column order of kHeader. The nine commas after the type
// lead from column 5 (TY) past eight empty cells to column 14 (Celllbl). Then come battery 1,
// string 3, the two blocks, the version and the six limits, which end at column 25 (LT). Adding or
// dropping a comma shifts every later value into the wrong column.
std::string CellRow(const RowCells& r) {
  return r.pc + "," + r.port + "," + r.cu + "," + r.dcm + "," + r.ch + "," + r.type + ",,,,,,,,," + r.label +
         ",1,3," + r.blkFr + "," + r.blkTo + ",02.20," + r.hv + "," + r.lv + "," + r.hz + "," + r.lz + "," +
         r.ht + "," + r.lt + ",,,";
}

// Cell number 5 (position 4) of string 3 of battery 2, with its reports.
struct CellFixture {
  // The clock and the main window are declared before the cell, so they exist when its constructor
  // posts its first state, and they outlive it on destruction. The third constructor argument, 1,
  // is the grid row to read, since row 0 holds the header.
  explicit CellFixture(const RowCells& row = {}) : grid(Grid({CellRow(row)})) {
    string.battery = &battery;
    cell = std::make_unique<TCell_panel>(&string, 4, 1);
    cell->initialise(*grid);
    cell->SetTempHysteresis(0.7);
    // Bound after initialise, so reports holds just what the test itself causes. The lambda
    // captures the fixture's address, so the fixture has to stay where it was built.
    cell->OnAlarmNotifyBattery = [this](TReadingType r, TAlarmDirection p, TAlarmDirection n, TCell_panel* c) {
      EXPECT_EQ(c, cell.get());
      reports.push_back({r, p, n});
    };
    // Throws away what construction and initialise posted, so that the first call of Posted starts
    // from an empty record.
    window.Take();
  }
  // The colours posted since the last call.
  std::vector<plat::TColor> Posted() {
    std::vector<plat::TColor> colours;
    for (auto& r : window.Take()) {
      EXPECT_EQ(r.message.msg, WM_SYSTEM_EVENT);
      EXPECT_EQ(r.message.wParam, seCellStateChange);
      EXPECT_FALSE(r.sent);
      const TModelRef* ref = r.message.As<TModelRef>();
      EXPECT_NE(ref, nullptr);
      // EXPECT_NE does not stop the function, so a message with another payload has to be kept
      // from being dereferenced here.
      if (ref) {
        EXPECT_EQ(*ref, (TModelRef{2, 3, 5}));
      }
      // The message carries the cell's numbers but no colour, so the colour is read from the cell
      // now. If two changes were waiting, both entries would show the later colour, which is why
      // tests call Posted after each change they want to tell apart.
      colours.push_back(cell->State());
    }
    return colours;
  }
  Clock clock;
  MainWindow window;
  FakeBattery battery;
  FakeString string;
  std::unique_ptr<TQMDataGrid> grid;
  std::unique_ptr<TCell_panel> cell;
  std::vector<CellAlarmReport> reports;
};

}  // namespace

TEST(Cells, InitialiseFromTheConfigurationRow) {
  {
    CellFixture f;
    TCell_panel& c = *f.cell;
    // The label joins the label text with the last block, while the caption below puts the first
    // and last block on two lines split by a carriage return.
    EXPECT_EQ(c.cell_label(), "J1 - 8");
    EXPECT_EQ(c.Caption(), "7\r8");
    EXPECT_EQ(c.BlockFrom(), 7);
    EXPECT_EQ(c.BlockTo(), 8);
    EXPECT_EQ(c.Pc_number(), 1);
    EXPECT_EQ(c.PortNo(), 2);
    EXPECT_EQ(c.CUNo(), 4);
    EXPECT_EQ(c.DCMNo(), 5);
    EXPECT_EQ(c.Unit_channel(), 3);
    EXPECT_EQ(c.cell_unit_type(), "Z");
    EXPECT_EQ(c.DCMVersion(), "02.20");
    EXPECT_EQ(c.config_loc(), 1);
    EXPECT_EQ(c.Cell_panel_id(), 4);
    EXPECT_FLOAT_EQ(c.HV_limit(), 2.5f);
    EXPECT_FLOAT_EQ(c.LV_limit(), 2.0f);
    EXPECT_FLOAT_EQ(c.HZ_limit(), 0.8f);
    EXPECT_FLOAT_EQ(c.LZ_limit(), 0.3f);
    EXPECT_DOUBLE_EQ(c.HT_Limit(), 40);
    EXPECT_DOUBLE_EQ(c.LT_Limit(), 10);
    // Each voltage and ohmic limit tells the string that its summaries are stale.
    EXPECT_EQ(f.string.alarmsChanged, 4);
    EXPECT_EQ(c.BatteryString(), &f.string);
    EXPECT_EQ(c.Battery(), &f.battery);
    EXPECT_TRUE(c.IsEnabled());
    EXPECT_FALSE(c.HasVoltageData());
    // An empty version text is ignored and the version read from the row stays.
    c.SetDCMVersion("");
    EXPECT_EQ(c.DCMVersion(), "02.20");
  }
  {
    RowCells r;
    r.label = "";
    r.blkFr = "4";
    r.blkTo = "";
    CellFixture f(r);
    EXPECT_EQ(f.cell->cell_label(), "Cell 4");
    EXPECT_EQ(f.cell->Caption(), "4");
    // An empty last block is legal and reads as -1, unlike the other block and channel numbers,
    // where an empty or malformed text is expected to throw.
    EXPECT_EQ(f.cell->BlockTo(), -1);
  }
}

TEST(Cells, InitialiseRefusesBadNumbersAndMissingRows) {
  const struct {
    const char* name;
    RowCells row;
  } bad[] = {
      {"port", [] { RowCells r; r.port = "two"; return r; }()},
      {"channel", [] { RowCells r; r.ch = ""; return r; }()},
      {"first block", [] { RowCells r; r.blkFr = "7a"; return r; }()},
      {"last block", [] { RowCells r; r.blkTo = "x"; return r; }()},
  };
  // Each row has one bad text and is otherwise valid, so the exception can come from that column
  // alone. "7a" shows that digits followed by other characters are refused and not read as 7.
  for (const auto& b : bad) {
    Clock clock;
    auto grid = Grid({CellRow(b.row)});
    TCell_panel cell(nullptr, 0, 1);
    EXPECT_THROW(cell.initialise(*grid), plat::EConvertError) << b.name;
  }
  Clock clock;
  // The grid has two rows, the header at 0 and one cell row at 1. Row 2 lies past the end and row
  // 0 is the header, so both are refused as model assertions and not as conversion errors.
  auto grid = Grid({CellRow({})});
  TCell_panel beyond(nullptr, 0, 2);
  EXPECT_THROW(beyond.ReadAlarmsFromGrid(*grid), EModelAssertion);
  TCell_panel header(nullptr, 0, 0);
  EXPECT_THROW(header.ReadAlarmsFromGrid(*grid), EModelAssertion);
}

TEST(Cells, VoltageDirectionChangesAfterEqualClassificationsInARow) {
  // Limits LV 2.0 and HV 2.5. Each step: the reading and the adopted direction after it.
  const struct {
    const char* name;
    int sensitivity;
    // Every pair is one SetVoltage call and the direction in force afterwards. With sensitivity 2,
    // the readings 1.9, 1.9, 2.6, 2.6 give none, low, low, high: the first 2.6 counts as one high
    // classification, the second makes two and the direction moves from low to high without
    // passing through none.
    std::vector<std::pair<double, TAlarmDirection>> steps;
  } cases[] = {
      {"five in a row",
       5,
       {{1.9, adNone}, {1.9, adNone}, {1.9, adNone}, {1.9, adNone}, {1.9, adLow},
        // One normal reading restarts the count without changing the direction.
        {2.2, adLow}, {1.9, adLow}, {2.2, adLow}, {2.2, adLow}, {2.2, adLow}, {2.2, adLow}, {2.2, adNone}}},
      {"every reading at once",
       1,
       {{1.9, adLow}, {2.6, adHigh}, {2.2, adNone}}},
      {"low straight to high",
       2,
       {{1.9, adNone}, {1.9, adLow}, {2.6, adLow}, {2.6, adHigh}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CellFixture f;
    std::vector<CellAlarmReport> expected;
    TAlarmDirection before = adNone;
    for (const auto& [v, direction] : c.steps) {
      f.cell->SetVoltage(v, c.sensitivity, 0);
      EXPECT_EQ(f.cell->v_alarm_type(), direction) << v;
      EXPECT_EQ(f.cell->isVAlarmed(), direction != adNone);
      // Every reading is reported, changed or not.
      expected.push_back({rtVoltage, before, direction});
      before = direction;
    }
    // The whole list is compared, so the number and order of the reports count too. Five low
    // readings at sensitivity 5 give four reports from none to none and then one from none to low.
    EXPECT_EQ(f.reports, expected);
    EXPECT_TRUE(f.cell->HasVoltageData());
    // Exact equality works because the manual clock stands still unless the test moves it.
    EXPECT_EQ(f.cell->LastVReadingTime(), plat::Now());
  }
}

// Three rules meet in the table. A reading equal to a limit raises nothing. A limit of 0 or -1 is
// off: -3 V would otherwise be below a low limit of -1, and 99 V above a high limit of 0. Last,
// 2.3f is slightly less than 2.3, so comparing the double reading with the plainly widened limit
// would call 2.3 V high; the table requires none.
TEST(Cells, VoltageLimitsAreStrictAndZeroOrMinusOneIsUnset) {
  const struct {
    float lv, hv;
    double voltage;
    TAlarmDirection expected;
  } cases[] = {
      {2.0f, 2.5f, 2.0, adNone},   {2.0f, 2.5f, 2.5, adNone},   {2.0f, 2.5f, 1.999, adLow},
      {2.0f, 2.5f, 2.501, adHigh}, {0, 2.5f, 0.5, adNone},      {-1, 2.5f, -3, adNone},
      {2.0f, 0, 99, adNone},       {2.0f, -1, 99, adNone},      {0, 0, 0, adNone},
      // Limits that a single cannot hold exactly: the reading equal to the limit is not alarmed.
      {2.1f, 2.3f, 2.1, adNone},   {2.1f, 2.3f, 2.3, adNone},   {2.1f, 2.3f, 2.099, adLow},
  };
  for (const auto& c : cases) {
    CellFixture f;
    f.cell->SetLV_limit(qmtest::Limit(c.lv));
    f.cell->SetHV_limit(qmtest::Limit(c.hv));
    f.cell->SetVoltage(c.voltage, 1, 0);
    EXPECT_EQ(f.cell->v_alarm_type(), c.expected) << c.lv << " " << c.hv << " " << c.voltage;
  }
}

TEST(Cells, ThermalVoltageFlagFollowsTheSensitivity) {
  CellFixture f;
  // The flag is filtered like the alarm direction. The third 2.3 raises it. Then 2.1, 2.2 and 2.2
  // are three readings not above 2.2, and the third of them clears it; a reading equal to the
  // limit counts as not above.
  const std::pair<double, bool> steps[] = {{2.3, false}, {2.3, false}, {2.3, true}, {2.1, true},
                                           {2.2, true},  {2.2, false}};
  // Thermal voltage limit 2.2 (strict), three equal flags in a row.
  for (const auto& [v, flag] : steps) {
    f.cell->SetVoltage(v, 3, 2.2);
    EXPECT_EQ(f.cell->ThermalVAlarm(), flag) << v;
  }
  // Without a thermal limit the flag is never raised.
  CellFixture g;
  // Sensitivity 1 would adopt a raised flag at the first reading, and 3.0 is above 0, so the flag
  // staying down shows that a limit of 0 means no limit.
  for (int i = 0; i < 3; ++i) g.cell->SetVoltage(3.0, 1, 0);
  EXPECT_FALSE(g.cell->ThermalVAlarm());
}

TEST(Cells, OhmicReadingsClassifyOnlyWithoutAveraging) {
  // Limits LZ 0.3 and HZ 0.8; reports only on a change.
  CellFixture f;
  // The second argument of SetOhmicValue is 0 here, which makes the single reading decide at once.
  // Six readings give three reports: 0.95 keeps the high direction, and 0.3 and 0.8 equal their
  // limits and so stay normal.
  const struct {
    double value;
    TAlarmDirection direction;
  } steps[] = {{0.9, adHigh}, {0.95, adHigh}, {0.5, adNone}, {0.3, adNone}, {0.8, adNone}, {0.2, adLow}};
  for (const auto& s : steps) {
    f.cell->SetOhmicValue(s.value, 0);
    EXPECT_EQ(f.cell->Z_alarm_type(), s.direction) << s.value;
  }
  EXPECT_EQ(f.reports, (std::vector<CellAlarmReport>{
                           {rtOhmic, adNone, adHigh}, {rtOhmic, adHigh, adNone}, {rtOhmic, adNone, adLow}}));

  CellFixture averaged;
  // With averaging on, 5 is stored but not classified, although it is far above the high limit of
  // 0.8. The direction is then left to SetOhmicAverage.
  averaged.cell->SetOhmicValue(5, 3);
  EXPECT_EQ(averaged.cell->Z_alarm_type(), adNone);
  EXPECT_TRUE(averaged.reports.empty());
  EXPECT_TRUE(averaged.cell->HasOhmicData());
  EXPECT_DOUBLE_EQ(averaged.cell->OhmicValue(), 5);
}

TEST(Cells, OhmicAverageReportsToTheBatteryDirectly) {
  CellFixture f;
  // Each step: the average, the direction after it, and whether the battery hears of it.
  const struct {
    double average;
    TAlarmDirection direction;
    bool reported;
  } steps[] = {{0.5, adNone, false}, {0.85, adHigh, true}, {0.9, adHigh, true},  {0.2, adLow, true},
               {0.5, adNone, true},  {0.6, adNone, false}};
  std::vector<CellAlarmReport> expected;
  TAlarmDirection before = adNone;
  for (const auto& s : steps) {
    f.cell->SetOhmicAverage(s.average);
    EXPECT_EQ(f.cell->Z_alarm_type(), s.direction) << s.average;
    // An average is reported whenever the direction before or after it is an alarm, so 0.9 after
    // 0.85 is reported again as high to high. Only a move from none to none stays silent. This
    // differs from single ohmic readings, which report changes alone.
    if (s.reported) expected.push_back({rtOhmic, before, s.direction});
    before = s.direction;
  }
  EXPECT_EQ(f.battery.reports, expected);
  // The battery is called, not the cell's own notification.
  EXPECT_TRUE(f.reports.empty());

  // Empty limit cells leave both ohmic limits unset, so an average of 5 has nothing to exceed.
  RowCells r;
  r.hz = "";
  r.lz = "";
  CellFixture unset(r);
  unset.cell->SetOhmicAverage(5);
  EXPECT_EQ(unset.cell->Z_alarm_type(), adNone);
  EXPECT_TRUE(unset.battery.reports.empty());
}

// In these cases values below 1 end with two decimals and those from 100 up with four significant
// digits: 123.456 becomes 123.5 and 12345.6 becomes 12350, where even the last whole digit is
// lost. Code that compares a stored average with the value it passed in has to allow for this.
TEST(Cells, OhmicAverageIsRoundedThroughItsText) {
  const std::pair<double, double> cases[] = {
      {0.123456, 0.12}, {0.4567, 0.46}, {123.456, 123.5}, {1234.56, 1235}, {12345.6, 12350}};
  for (const auto& [value, rounded] : cases) {
    CellFixture f;
    f.cell->SetOhmicAverage(value);
    EXPECT_DOUBLE_EQ(f.cell->OhmicAverage(), rounded) << value;
  }
}

TEST(Cells, TemperatureWithHysteresis) {
  const struct {
    const char* name;
    std::string lt, ht;
    std::vector<std::pair<double, TAlarmDirection>> steps;
  } cases[] = {
      {"high", "0", "40", {{40, adNone}, {40.5, adHigh}, {39.5, adHigh}, {39.31, adHigh}, {39.2, adNone}}},
      {"low", "10", "0", {{10, adNone}, {9.5, adLow}, {10.5, adLow}, {10.7, adNone}}},
      {"low wins when both hold", "30", "20", {{25, adLow}}},
      {"no limits", "0", "0", {{-50, adNone}, {120, adNone}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowCells r;
    r.lt = c.lt;
    r.ht = c.ht;
    CellFixture f(r);
    std::vector<CellAlarmReport> expected;
    TAlarmDirection before = adNone;
    for (const auto& [t, direction] : c.steps) {
      f.cell->SetTemperature(t);
      EXPECT_EQ(f.cell->TempAlarm(), direction) << t;
      // Unlike voltage, temperature is reported just when the direction changes.
      if (direction != before) expected.push_back({rtTemperature, before, direction});
      before = direction;
    }
    EXPECT_EQ(f.reports, expected);
  }
  // "-1" lies below the range of a temperature limit: the gate refuses it, and so does the cell's
  // reading of its row (before, the cell took it as a low limit of -1 degrees).
  RowCells minusOne;
  minusOne.lt = "-1";
  // The braces matter: CellFixture(minusOne); with parentheses would declare a new variable named
  // minusOne, built from the default row, and nothing would throw.
  EXPECT_THROW(CellFixture{minusOne}, EGridLimit);
}

TEST(Cells, UserDisableEndsEveryAlarmAndGreysTheCell) {
  CellFixture f;
  f.cell->SetVoltage(1.5, 1, 0);
  f.cell->SetOhmicValue(0.9, 0);
  f.cell->SetTemperature(45);
  ASSERT_TRUE(f.cell->isAlarmed());
  // Three alarms lead to one message, because the colour already is clCellAlarmed after the
  // voltage reading and an unchanged state is not posted again.
  EXPECT_EQ(f.Posted(), std::vector<plat::TColor>{clCellAlarmed});
  f.reports.clear();

  f.cell->UserDisable(false);
  // Each alarm in force is closed by its own report, in the order voltage, ohmic, temperature, so
  // that whoever counts alarms above the cell can take every one of them back.
  EXPECT_EQ(f.reports, (std::vector<CellAlarmReport>{{rtVoltage, adLow, adNone},
                                                     {rtOhmic, adHigh, adNone},
                                                     {rtTemperature, adHigh, adNone}}));
  EXPECT_FALSE(f.cell->isAlarmed());
  EXPECT_FALSE(f.cell->IsEnabled());
  EXPECT_EQ(f.cell->State(), clCellDisabled);
  EXPECT_EQ(f.Posted(), std::vector<plat::TColor>{clCellDisabled});
  EXPECT_EQ(f.cell->HintString(), "J1 - 8\rCell disabled");

  // A disabled cell raises no temperature alarm.
  f.reports.clear();
  f.cell->SetTemperature(50);
  EXPECT_EQ(f.cell->TempAlarm(), adNone);
  EXPECT_TRUE(f.reports.empty());

  // Enabling does not bring back an alarm from the 50 degrees given while the cell was disabled;
  // the state is normal until a new reading is classified.
  f.cell->UserEnable(false);
  EXPECT_TRUE(f.cell->IsEnabled());
  EXPECT_EQ(f.cell->State(), clCellNormal);
  f.cell->SetIsEnabled(false);
  EXPECT_EQ(f.cell->State(), clCellDisabled);
  f.cell->UserEnable(true);
  EXPECT_EQ(f.cell->State(), clCellNormal);
}

TEST(Cells, ResetWithoutEndNotifications) {
  CellFixture f;
  f.cell->SetVoltage(1.5, 2, 0);
  f.cell->SetVoltage(1.5, 2, 0);
  f.cell->SetOhmicValue(0.1, 0);
  ASSERT_TRUE(f.cell->isVAlarmed());
  f.reports.clear();
  // With false the directions are cleared without telling the battery, so the caller has to deal
  // with any counts kept above the cell.
  f.cell->ResetAlarmStatus(false);
  EXPECT_TRUE(f.reports.empty());
  EXPECT_FALSE(f.cell->isVAlarmed());
  EXPECT_FALSE(f.cell->isZAlarmed());
  // The voltage count restarts at one: one more low reading (two in a row) adopts it again.
  f.cell->SetVoltage(1.5, 2, 0);
  // The reset clears the adopted direction but the last classification, low, is still remembered
  // with a count of one. This reading makes it two, which meets the sensitivity of 2. Had the
  // reset forgotten the classification as well, the direction would still be none here.
  EXPECT_EQ(f.cell->v_alarm_type(), adLow);

  // Without a bound notification nothing is reset.
  CellFixture unbound;
  // The missing notification does not stop SetTemperature from classifying, but it makes
  // ResetAlarmStatus return with the high alarm still in force, even when end reports are asked
  // for.
  unbound.cell->OnAlarmNotifyBattery = nullptr;
  unbound.cell->SetTemperature(50);
  unbound.cell->ResetAlarmStatus(true);
  EXPECT_EQ(unbound.cell->TempAlarm(), adHigh);
}

TEST(Cells, ThermalStateMoves) {
  // The states themselves index the table below, so its rows and columns must follow the numeric
  // order of the enumerators. Staying in the same state is refused for the three states tested, so
  // a caller has to check the current state before setting it again.
  const TThermalState all[] = {trNotStarted, trDetected, trWarn, trCutoff};
  // allowed[from][to]
  const bool allowed[4][4] = {
      {false, true, true, false},
      {false, true, true, false},
      {true, true, false, true},
      {true, true, false, false},
  };
  for (TThermalState from : all) {
    for (TThermalState to : all) {
      CellFixture f;
      // Reach `from` through allowed moves.
      if (from == trWarn || from == trCutoff) f.cell->SetThermalState(trWarn);
      // The table lets trCutoff follow trWarn alone, so the cell must already have passed through
      // trWarn.
      if (from == trCutoff) f.cell->SetThermalState(trCutoff);
      if (from == trDetected) continue;  // a cell never enters trDetected itself
      const bool ok = allowed[from][to];
      if (ok) {
        f.clock.AdvanceSeconds(60);
        EXPECT_NO_THROW(f.cell->SetThermalState(to)) << from << "->" << to;
        // A move to trDetected is accepted without effect: a cell in trWarn that is told
        // trDetected stays in trWarn.
        const TThermalState expected = to == trDetected ? from : to;
        EXPECT_EQ(f.cell->ThermalState(), expected) << from << "->" << to;
      } else {
        EXPECT_THROW(f.cell->SetThermalState(to), EModelAssertion) << from << "->" << to;
        EXPECT_EQ(f.cell->ThermalState(), from) << from << "->" << to;
      }
    }
  }

  CellFixture f;
  f.cell->SetThermalState(trWarn);
  EXPECT_EQ(f.cell->ThermalStartTime(), plat::Now());
  // An end time of -1 marks a thermal event that has not ended yet.
  EXPECT_EQ(f.cell->ThermalEndTime(), TDateTime(-1));
  EXPECT_TRUE(f.cell->isAlarmed());
  EXPECT_EQ(f.cell->State(), clCellAlarmed);
  f.cell->SetThermalState(trCutoff);
  // Moves the time on so that the end time checked below cannot be mistaken for the start time.
  f.clock.AdvanceSeconds(30);
  f.cell->SetThermalState(trNotStarted);
  EXPECT_EQ(f.cell->ThermalEndTime(), plat::Now());
  EXPECT_EQ(f.cell->State(), clCellNormal);
}

// The first cell is built by hand because CellFixture discards the message that the constructor
// posts. The numbers in it are battery 2, string 3 and cell 5, the last being position 4 plus one.
TEST(Cells, StateColourIsPostedWithTheCellNumbers) {
  Clock clock;
  MainWindow window;
  FakeBattery battery;
  FakeString string;
  string.battery = &battery;
  TCell_panel cell(&string, 4, 1);
  auto posts = window.Take();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].message.msg, WM_SYSTEM_EVENT);
  EXPECT_EQ(posts[0].message.wParam, seCellStateChange);
  ASSERT_NE(posts[0].message.As<TModelRef>(), nullptr);
  EXPECT_EQ(*posts[0].message.As<TModelRef>(), (TModelRef{2, 3, 5}));
  EXPECT_EQ(cell.State(), clCellNew);
  EXPECT_FALSE(cell.Visible());

  // This fixture installs its own main window, so the posts from here on go to its sink and no
  // longer to the one above.
  CellFixture f;
  // The panel shows nothing until the main thread applies the state.
  EXPECT_NE(f.cell->Color(), f.cell->State());
  f.cell->SetVoltage(2.2, 1, 0);
  EXPECT_EQ(f.Posted(), std::vector<plat::TColor>{clCellNormal});
  f.cell->SetVoltage(2.3, 1, 0);
  EXPECT_TRUE(f.Posted().empty());
  f.cell->SetVoltage(1.5, 1, 0);
  EXPECT_EQ(f.Posted(), std::vector<plat::TColor>{clCellAlarmed});
  // Pinging covers the alarm colour without ending the alarm, so the cell returns to clCellAlarmed
  // when the ping is over.
  f.cell->Setbeing_pinged(true);
  EXPECT_EQ(f.Posted(), std::vector<plat::TColor>{clCellPinged});
  f.cell->Setbeing_pinged(false);
  EXPECT_EQ(f.Posted(), std::vector<plat::TColor>{clCellAlarmed});
  f.cell->SetState(clCellMeasuring);
  EXPECT_EQ(f.Posted(), std::vector<plat::TColor>{clCellMeasuring});

  // Setting a state just records and posts it; this call is what copies the colour and the tooltip
  // to the visible panel.
  f.cell->ApplyDisplay();
  EXPECT_EQ(f.cell->Color(), clCellMeasuring);
  EXPECT_EQ(f.cell->Hint(), f.cell->HintString());

  // Without a string the cell number is still known.
  TCell_panel loose(nullptr, 0, 1);
  EXPECT_EQ(loose.ModelRef(), (TModelRef{0, 0, 1}));
}

TEST(Cells, Tooltip) {
  CellFixture f;
  TDCM dcm;
  dcm.Options = TDCMOptionSet{dcmOptOhmic, dcmOptVoltage, dcmOptTemperature};
  f.cell->SetDCM(&dcm);
  f.cell->SetVoltage(2.25, 1, 0);
  // Before any ohmic reading the line already appears with zero and 00:00, whereas the temperature
  // line is missing until a temperature arrives, although the options of the TDCM include it.
  EXPECT_EQ(f.cell->HintString(), "J1 - 8\rVoltage = 2.250V  [@ 10:00]\rOhmic value = 0.000mOhms [@ 00:00]");

  f.clock.AdvanceSeconds(5 * 60);
  f.cell->SetOhmicValue(0.512, 3);
  f.cell->SetTemperature(21.54);
  f.cell->SetVoltage(1.9, 3, 0);  // classified low, not yet adopted
  // 1.9 V is below the limit of 2.0 but is the first of three readings needed, hence the note
  // about the delay. The double space before the bracket belongs to the exact text with and
  // without that note.
  EXPECT_EQ(f.cell->HintString(),
            "J1 - 8\rVoltage = 1.900V Delayed alarm  [@ 10:05]\rOhmic value = 0.512mOhms [@ 10:05]"
            "\rTemperature = 21.5 C [@ 10:05]");

  // A voltage-only cell shows no ohmic value.
  RowCells r;
  r.type = "V";
  CellFixture v(r);
  v.cell->SetVoltage(2.25, 1, 0);
  EXPECT_EQ(v.cell->HintString(), "J1 - 8\rVoltage = 2.250V  [@ 10:00]");
}

// Either source is enough: the unit type of the row or the options of the attached TDCM. An empty
// type with the ripple TDCM can measure voltage, and type "V" gains ripple from it. For ohmic
// values "Z" qualifies but "ZV" does not, so the type is not simply searched for the letter.
TEST(Cells, CanMeasureByUnitTypeOrDCM) {
  TDCM ripple;
  ripple.Options = TDCMOptionSet{dcmOptVoltage, dcmOptRipple};
  const struct {
    const char* type;
    TDCM* dcm;
    uint8_t kind;
    bool expected;
  } cases[] = {
      {"V", nullptr, dcmOptVoltage, true},     {"Z", nullptr, dcmOptVoltage, true},
      {"VT", nullptr, dcmOptVoltage, true},    {"Z", nullptr, dcmOptOhmic, true},
      {"ZV", nullptr, dcmOptOhmic, false},     {"V", nullptr, dcmOptOhmic, false},
      {"", nullptr, dcmOptVoltage, false},     {"V", nullptr, dcmOptTemperature, false},
      {"V", &ripple, dcmOptRipple, true},      {"V", &ripple, dcmOptOhmic, false},
      {"", &ripple, dcmOptVoltage, true},      {"X", &ripple, dcmOptTemperature, false},
  };
  for (const auto& c : cases) {
    RowCells r;
    r.type = c.type;
    CellFixture f(r);
    f.cell->SetDCM(c.dcm);
    // The kind is a uint8_t, which a stream would print as a character, so it is cast to show a
    // number.
    EXPECT_EQ(f.cell->CanMeasure(c.kind), c.expected) << c.type << " " << int(c.kind);
  }
}

TEST(Cells, AlarmValuesOfWhatTheCellMeasures) {
  const struct {
    const char* type;
    TqmAlarmType alarm;
    bool answered;
    // The expected values are float literals widened to double because the limits are held in
    // single precision; 0.3f is not the double 0.3, and EXPECT_DOUBLE_EQ would notice the
    // difference.
    double value;
  } cases[] = {
      {"Z", atLowResistance, true, 0.3f},  {"Z", atHighResistance, true, 0.8f},
      {"Z", atLowVoltage, true, 2.0f},     {"Z", atHighVoltage, true, 2.5f},
      {"V", atLowResistance, false, -7},   {"V", atHighVoltage, true, 2.5f},
      {"Z", atHighTemperature, false, -7}, {"Z", atRippleLimit, false, -7},
  };
  for (const auto& c : cases) {
    RowCells r;
    r.type = c.type;
    CellFixture f(r);
    // A value no limit has, so the check below proves that an unanswered question leaves the
    // caller's variable untouched. Type "V" gives no resistance limits even though its row
    // contains them.
    double value = -7;
    EXPECT_EQ(f.cell->GetAlarmValue(c.alarm, value), c.answered) << c.type << " " << int(c.alarm);
    EXPECT_DOUBLE_EQ(value, c.value) << c.type << " " << int(c.alarm);
  }
}

TEST(Cells, AlarmEventsTakeTheCellStringAndBattery) {
  RowCells r;
  r.blkFr = "4";
  r.blkTo = "";
  CellFixture f(r);
  TAlarmStartEvent e;
  f.cell->PopulateAlarmEvent(e);
  EXPECT_EQ(e.BatteryLabel, "Battery A");
  EXPECT_EQ(e.BatteryNo, 2);
  EXPECT_EQ(e.StringLabel, "String 3");
  EXPECT_EQ(e.StringNo, 3);
  EXPECT_EQ(e.CellLabel, "J1");
  EXPECT_EQ(e.ProbeNumber, 5);
  EXPECT_EQ(e.BlkFr, 4);
  // Without a last block the cell itself holds -1, but the event repeats the first block instead,
  // so a reader of events gets a valid range from 4 to 4.
  EXPECT_EQ(e.BlkTo, 4);
  EXPECT_EQ(e.TimeStamp, SecondsSinceStart(plat::Now()));

  // The factory builds the events of the controller from the same cell.
  f.cell->SetVoltage(1.8, 1, 0);
  auto start = TAlarmEventFactory::ProduceAlarm(rtVoltage, adNone, adLow, f.cell->AlarmSource());
  auto* s = dynamic_cast<TAlarmStartEvent*>(start.get());
  // The cast gives null if the factory builds another kind of event, and ASSERT ends the test
  // before the pointer is used.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->AlarmType, "LV");
  EXPECT_FLOAT_EQ(s->Value, 1.8f);
  EXPECT_FLOAT_EQ(s->LowLimit, 2.0f);
  EXPECT_FLOAT_EQ(s->HighLimit, 2.5f);
  EXPECT_EQ(s->CellLabel, "J1");
  EXPECT_EQ(s->ProbeNumber, 5);
  EXPECT_EQ(s->BatteryNo, 2);
  EXPECT_EQ(s->StringLabel, "String 3");

  // Without a string, or a string without a battery.
  f.string.battery = nullptr;
  // Caught by hand rather than with EXPECT_THROW because the text is checked too: it tells a
  // missing battery from a missing string.
  try {
    f.cell->PopulateAlarmEvent(e);
    FAIL();
  } catch (const ECellPanel& x) {
    EXPECT_STREQ(x.what(), "TCell_Panel.PopulateAlarmEvent: TCell_Panel.Battery must be of type battery");
  }
  // Describing the alarm source tolerates a missing battery and flags it, where filling an event
  // throws.
  EXPECT_FALSE(f.cell->AlarmSource().String.HasBattery);
  // A parent that exists but is not a string, so the refusal comes from its type and not from a
  // null pointer.
  plat::TPanelBase notAString;
  TCell_panel loose(&notAString, 0, 1);
  try {
    loose.PopulateAlarmEvent(e);
    FAIL();
  } catch (const ECellPanel& x) {
    EXPECT_STREQ(x.what(),
                 "TCell_Panel.PopulateAlarmEvent: TCell_Panel.BatteryString must be of type battery");
  }
}
