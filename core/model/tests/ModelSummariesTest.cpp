// What the REST API, the central server and the main window read of strings and batteries: the
// string and battery objects and their members, pages of cells, the alarmed-cell entries, the
// string's caption and tab width, and the tooltips of a string and a battery.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BatteryTestModel.h"
#include "SystemTestModel.h"
#include "core/base/dmLanguage.h"
#include "core/model/ModelLock.h"
#include "testsupport/Fuzz.h"
#include "core/model/tests/TestLimit.h"

namespace {

using battest::CellSpec;
using battest::Cells;
using battest::Model;
using battest::StringSpec;

// The tooltip keys read as "[key]", so that every line of a tooltip shows which key it came from.
void UseKeyTexts() {
  TlxLang* lang = TdmLang::CreateInstance().lxLanguage;
  for (const char* key : {"IDS_5013", "IDS_5014", "IDS_5016", "IDS_6018", "IDS_6019", "IDS_6020",
                          "IDS_6021", "IDS_6022", "IDS_6023", "IDS_6024", "IDS_6025",
                          "hintStringVoltage", "hintStringRipple", "hintBad", "hintLow", "hintHigh",
                          "hintDelayedAlarm"}) {
    const std::string marked = std::string("[") + key + "]";
    lang->DeleteString(key);
    lang->AddString(key, std::vector<std::string>(5, marked));
  }
}

std::vector<std::string> Lines(const std::string& text, const std::string& separator) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, from)) {
    lines.push_back(text.substr(from, at - from));
    from = at + separator.size();
  }
  lines.push_back(text.substr(from));
  return lines;
}

std::vector<int> CellIds(const std::vector<TSimpleCell>& cells) {
  std::vector<int> ids;
  for (const auto& c : cells) ids.push_back(c.cellId);
  return ids;
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// Cells of a string

TEST(BatteryStringCells, PagesCoverTheRequestedRange) {
  StringSpec layout;
  layout.cells = Cells(3);
  Model m({layout});
  const struct {
    int start, limit;
    std::vector<int> ids;
  } cases[] = {
      {5, 0, {}},         // past the last cell
      {3, 0, {}},         // at the cell count
      {0, 2, {0, 1}},     // a limit inside the string
      {1, 10, {1, 2}},    // a limit past the end gives the rest
      {0, 0, {0, 1, 2}},  // no limit
      {0, -4, {0, 1, 2}},
      {2, 1, {2}},
      {1, INT_MAX, {1, 2}},  // start + limit beyond the integers
      {-1, 0, {}},           // a negative start from a request reads nothing before the first cell
      {-1, 2, {}},
      {INT_MIN, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " limit " << c.limit);
    EXPECT_EQ(CellIds(m.S(0).GetSimpleCells(c.start, c.limit)), c.ids);
  }
}

// Start and limit come from a request: any pair gives a page inside the string, never a crash.
TEST(BatteryStringCells, AnyRequestedRangeStaysInsideTheString) {
  StringSpec layout;
  layout.cells = Cells(5);
  Model m({layout});
  std::mt19937 rng(qmtest::FuzzSeed(124));
  const int extremes[] = {INT_MIN, INT_MIN + 1, -2, -1, 0, 1, 4, 5, 6, INT_MAX - 1, INT_MAX};
  auto pick = [&] {
    return rng() % 2 ? extremes[rng() % std::size(extremes)] : static_cast<int>(rng() % 16) - 8;
  };
  for (int i = 0; i < 2000; ++i) {
    const int start = pick(), limit = pick();
    const auto ids = CellIds(m.S(0).GetSimpleCells(start, limit));
    SCOPED_TRACE(testing::Message() << "start " << start << " limit " << limit);
    if (start < 0 || start >= 5) {
      EXPECT_TRUE(ids.empty());
      continue;
    }
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), start);
    for (size_t k = 1; k < ids.size(); ++k) EXPECT_EQ(ids[k], ids[k - 1] + 1);
    // A limit that fits gives exactly that many cells; any other gives the rest of the string.
    const bool fits = limit > 0 && static_cast<int64_t>(start) + limit <= 5;
    EXPECT_EQ(static_cast<int64_t>(ids.size()), fits ? limit : 5 - start);
  }
}

TEST(BatteryStringCells, BlocksReadingsDirectionsAndLimits) {
  std::vector<systest::Row> rows{systest::UnitRow(1)};
  for (int c = 1; c <= 3; ++c) rows.push_back(systest::CellRow(1, 1, c, 1, 1, c));
  rows[1].blkfr = "7", rows[1].blkto = "8";
  rows[2].blkfr = "7";
  rows[3].lz = "0.3";
  systest::Model m(rows);
  m.Build();
  TModelWriteGuard g;
  m.Cell(0, 0, 0).SetVoltage(1.8, 1, 0);
  m.Cell(0, 0, 1).SetVoltage(2.6, 1, 0);
  m.Cell(0, 0, 2).SetVoltage(2.2, 1, 0);
  m.Cell(0, 0, 2).SetOhmicValue(0.9, 0);
  m.Cell(0, 0, 2).SetHT_Limit(qmtest::Limit(40));
  m.Cell(0, 0, 2).SetLT_Limit(qmtest::Limit(5));
  m.Cell(0, 0, 2).SetTemperature(45);
  m.Cell(0, 0, 1).UserDisable(false);

  const auto cells = m.String(0, 0).GetSimpleCells(0, 0);
  ASSERT_EQ(cells.size(), 3u);
  const struct {
    int blkFr, blkTo;
    std::string name, v, z, t;
    bool disabled;
  } want[] = {
      {7, 8, "Cell 7 - 8", "low", "", "", false},
      {7, 7, "Cell 7", "", "", "", true},  // no last block: the first block twice; disabling ended its alarm
      {3, 3, "Cell 3", "", "high", "high", false},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cells[i].cellId, static_cast<int>(i));
    EXPECT_EQ(cells[i].blkFr, want[i].blkFr);
    EXPECT_EQ(cells[i].blkTo, want[i].blkTo);
    EXPECT_EQ(cells[i].name, want[i].name);
    EXPECT_EQ(cells[i].vAlarm, want[i].v);
    EXPECT_EQ(cells[i].zAlarm, want[i].z);
    EXPECT_EQ(cells[i].tAlarm, want[i].t);
    EXPECT_EQ(cells[i].disabled, want[i].disabled);
    EXPECT_FLOAT_EQ(cells[i].vLowLimit, 1.9f);
    EXPECT_FLOAT_EQ(cells[i].vHighLimit, 2.4f);
  }
  EXPECT_DOUBLE_EQ(cells[0].voltage, 1.8);
  EXPECT_DOUBLE_EQ(cells[2].ohmic, 0.9);
  EXPECT_DOUBLE_EQ(cells[2].temperature, 45);
  EXPECT_FLOAT_EQ(cells[2].zLowLimit, 0.3f);
  EXPECT_FLOAT_EQ(cells[2].zHighLimit, 0.8f);
  EXPECT_DOUBLE_EQ(cells[2].tHighLimit, 40);
  EXPECT_DOUBLE_EQ(cells[2].tLowLimit, 5);
}

TEST(BatteryStringCells, AlarmedCellsVoltageEntryFirstThenOhmic) {
  StringSpec layout;
  layout.cells = Cells(4);
  for (auto& c : layout.cells) c.lz = "0.3", c.hz = "0.8";
  Model m({layout});
  TModelWriteGuard g;
  m.Cell(0, 0).SetVoltage(1.9, 1, 0);  // voltage and ohmic
  m.Cell(0, 0).SetOhmicValue(0.9, 0);
  m.Cell(0, 1).SetVoltage(2.2, 1, 0);  // neither
  m.Cell(0, 2).SetOhmicValue(0.2, 0);  // ohmic only
  m.Cell(0, 3).SetVoltage(2.7, 1, 0);  // voltage only

  std::vector<TAlarmedCell> list;
  list.emplace_back();  // entries are appended
  m.S(0).GetAlarmedCells(list);
  const struct {
    std::string cell, units, description;
    double low, high, value;
  } want[] = {
      {"J1", "V", "Voltage alarm (Low)", 2.0, 2.5, 1.9},
      {"J1", "mOhms", "Ohmic alarm (High)", 0.3, 0.8, 0.9},
      {"J3", "mOhms", "Ohmic alarm (Low)", 0.3, 0.8, 0.2},
      {"J4", "V", "Voltage alarm (High)", 2.0, 2.5, 2.7},
  };
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].cellName, "");
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const TAlarmedCell& e = list[i + 1];
    EXPECT_EQ(e.stringName, "String: 1");
    EXPECT_EQ(e.cellName, want[i].cell);
    EXPECT_EQ(e.units, want[i].units);
    EXPECT_EQ(e.precision, 3);
    EXPECT_EQ(e.description, want[i].description);
    EXPECT_NEAR(e.lowLimit, want[i].low, 1e-6);
    EXPECT_NEAR(e.highLimit, want[i].high, 1e-6);
    EXPECT_NEAR(e.value, want[i].value, 1e-12);
  }
}

// -----------------------------------------------------------------------------------------------
// String object

TEST(BatteryStringSummary, MembersFollowTheModel) {
  StringSpec layout;
  layout.cells = Cells(4);
  layout.clamp = true;
  layout.hc = "100";
  layout.probes = 2;
  layout.lt = "5";
  layout.ht = "45";
  StringSpec second;
  second.cells = Cells(2);
  Model m({layout, second});
  TBattery_string& s = m.S(0);
  s.Setstring_user_name("North");
  s.StringVoltageAlarm().SetHighLimit(qmtest::Limit(8.5));
  s.Ripple().SetHighLimit(qmtest::Limit(0.25));
  m.Dcm(1).Data.Ripple = 0.3;
  m.VoltagePass({{2.1, 2.3, 2.2, 2.3}, {2.2, 2.2}});
  s.SetCurrent(-120);
  {
    TModelWriteGuard g;
    s.GetTemperatureProbes(0)->SetReading(50);
    s.GetTemperatureProbes(1)->SetReading(20);
  }

  const auto r = s.GetSimpleData();
  EXPECT_EQ(r->id, 0);
  EXPECT_EQ(r->batteryId, 0);
  EXPECT_EQ(r->name, "North");
  EXPECT_EQ(r->status, "alarmed");
  EXPECT_TRUE(r->alarmed);
  EXPECT_DOUBLE_EQ(r->current, -120);
  EXPECT_NEAR(r->voltage, 8.9, 1e-12);
  EXPECT_NEAR(r->power, -120 * 8.9, 1e-9);
  EXPECT_TRUE(r->currentAlarm);
  EXPECT_TRUE(r->voltageAlarm);  // string voltage and ripple
  EXPECT_TRUE(r->stringVoltageAlarm);
  EXPECT_FALSE(r->ohmicAlarm);
  EXPECT_NEAR(r->rippleVoltage, 0.3, 1e-12);
  EXPECT_TRUE(r->rippleVoltageAlarm);
  EXPECT_TRUE(r->features.rippleVoltage);
  EXPECT_FALSE(r->features.cellTemperature);
  // A string's statistics are those of its own four cells (2.1, 2.3, 2.2, 2.3).
  EXPECT_NEAR(r->stats.stdDevVoltage, s.Stats().stdDevVoltage, 0);
  EXPECT_GT(r->stats.stdDevVoltage, 0);
  EXPECT_EQ(r->stats.cellCount, 4);
  EXPECT_NEAR(r->stats.minCellVoltage, 2.1, 1e-12);
  EXPECT_NEAR(r->stats.maxCellVoltage, 2.3, 1e-12);
  EXPECT_NEAR(r->stats.avgCellVoltage, 2.225, 1e-12);
  EXPECT_EQ(m.S(1).GetSimpleData()->stats.cellCount, 2);
  // The discharge has been detected, not yet qualified.
  EXPECT_FALSE(r->discharge.active);
  EXPECT_EQ(r->discharge.duration, 0);
  EXPECT_EQ(r->recharge.duration, 0);
  ASSERT_EQ(r->temperatures.size(), 2u);
  EXPECT_EQ(r->temperatures[0].name, "TP1");
  EXPECT_DOUBLE_EQ(r->temperatures[0].value, 50);
  EXPECT_DOUBLE_EQ(r->temperatures[0].highLimit, 45);
  EXPECT_DOUBLE_EQ(r->temperatures[0].lowLimit, 5);
  EXPECT_EQ(r->temperatures[0].alarmed, "high");
  EXPECT_EQ(r->temperatures[1].alarmed, "");

  // The qualified discharge shows in the tracker's record.
  m.clock.AdvanceSeconds(6);
  s.SetCurrent(-120);
  const auto later = s.GetSimpleData();
  EXPECT_TRUE(later->discharge.active);
  EXPECT_EQ(later->discharge.duration, 6000);

  const auto other = m.S(1).GetSimpleData();
  EXPECT_EQ(other->id, 1);
  EXPECT_EQ(other->status, "ok");
  EXPECT_FALSE(other->alarmed);
  EXPECT_TRUE(other->temperatures.empty());
}

TEST(BatteryStringSummary, StatisticsOfAStringWithoutCellsAreZero) {
  StringSpec full;
  full.cells = Cells(2);
  Model m({StringSpec{}, full});
  m.VoltagePass({{}, {2.1, 2.3}});
  {
    TModelWriteGuard g;
    m.S(0).OnDataReady(smOhmic, ssNotStarted, 1);
  }
  const auto empty = m.S(0).GetSimpleData();
  for (double v : {empty->stats.minCellVoltage, empty->stats.maxCellVoltage, empty->stats.avgCellVoltage,
                   empty->stats.stdDevVoltage, empty->stats.stdDevOhmic, empty->voltage, empty->power})
    EXPECT_EQ(v, 0);  // not NaN
  EXPECT_TRUE(m.S(0).GetSimpleCells(0, 0).empty());
  // The battery's statistics count only the cells there are.
  const auto b = m.B().GetSimpleData(true);
  EXPECT_EQ(b->stats.cellCount, 2);
  EXPECT_NEAR(b->stats.avgCellVoltage, 2.2, 1e-12);
  EXPECT_NEAR(b->stats.stdDevVoltage, 0.1, 1e-12);
  EXPECT_TRUE(b->alarmedCells.empty());
}

// -----------------------------------------------------------------------------------------------
// Battery object

TEST(BatterySummary, TwoBatteriesEachWithItsOwnStringsAndAlarmedCells) {
  systest::Model m(systest::TwoBatteries());
  m.Build();
  {
    TModelWriteGuard g;
    m.Cell(0, 1, 0).SetVoltage(1.8, 1, 0);  // Bank A, S2
    m.Cell(1, 0, 1).SetVoltage(2.5, 1, 0);  // Bank B
    m.Cell(1, 0, 1).SetOhmicValue(0.9, 0);
    for (int b = 0; b < 2; ++b) {
      TBattery& battery = m.Battery(b);
      for (int s = 0; s < battery.StringCount(); ++s) battery.Strings(s)->OnDataReady(smVoltage, ssNotStarted, 1);
      battery.SumPowerAfterScan(smVoltage);
      battery.QueryAlarmState();
      battery.CheckPresentStatus();
    }
  }
  const struct {
    int battery;  // position in the system, battery number - 1
    std::string name;
    std::vector<std::string> strings;
    std::vector<std::string> alarmed;  // string name, cell name and units
  } cases[] = {
      {0, "Battery: Bank A", {"S1", "S2"}, {"String: S2 Cell 1 V"}},
      {1, "Battery: Bank B", {"1"}, {"String: 1 Cell 2 V", "String: 1 Cell 2 mOhms"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBattery& battery = m.Battery(c.battery);
    const auto r = battery.GetSimpleData(true);
    EXPECT_EQ(r->id, c.battery);
    EXPECT_EQ(r->name, c.name);
    // The pass that found the alarmed cell already reports it in the statuses, not one pass later.
    EXPECT_EQ(r->status, "alarmed");
    EXPECT_EQ(r->strings.back().status, "alarmed");
    EXPECT_TRUE(r->alarmed);
    EXPECT_TRUE(r->voltageAlarm);
    EXPECT_EQ(r->ohmicAlarm, c.battery == 1);
    EXPECT_DOUBLE_EQ(r->voltage, battery.battery_Voltage());
    ASSERT_EQ(r->strings.size(), c.strings.size());
    for (size_t i = 0; i < c.strings.size(); ++i) {
      EXPECT_EQ(r->strings[i].name, c.strings[i]);
      EXPECT_EQ(r->strings[i].id, static_cast<int>(i));
      EXPECT_EQ(r->strings[i].batteryId, c.battery);
    }
    std::vector<std::string> alarmed;
    for (const auto& e : r->alarmedCells) alarmed.push_back(e.stringName + " " + e.cellName + " " + e.units);
    EXPECT_EQ(alarmed, c.alarmed);

    // The short form leaves both lists empty, whatever the strings hold.
    const auto brief = battery.GetSimpleData(false);
    EXPECT_TRUE(brief->strings.empty());
    EXPECT_TRUE(brief->alarmedCells.empty());
    EXPECT_EQ(brief->name, c.name);
    EXPECT_TRUE(brief->voltageAlarm);
  }
}

TEST(BatterySummary, CurrentPowerChargeDataAndQualifiedFlags) {
  StringSpec clamped;
  clamped.cells = Cells(2);
  clamped.clamp = true;
  clamped.hc = "100";
  Model m({clamped, clamped});
  TBattery& b = m.B();
  for (int k = 0; k < 2; ++k) {
    TModelWriteGuard g;
    m.S(0).SetCurrent(-150);
    m.S(1).SetCurrent(-50);
    m.VoltagePass({{2.2, 2.2}, {2.2, 2.2}});
    b.QueryAlarmState();
    m.clock.AdvanceSeconds(6);
  }
  const auto r = b.GetSimpleData(false);
  EXPECT_DOUBLE_EQ(r->current, -200);
  EXPECT_NEAR(r->voltage, 4.4, 1e-12);
  EXPECT_NEAR(r->power, -200 * 4.4, 1e-9);
  EXPECT_TRUE(r->currentAlarm);  // qualified after the minimum discharge length
  EXPECT_FALSE(r->tempAlarm);
  EXPECT_FALSE(r->stringVoltageAlarm);
  EXPECT_TRUE(r->discharge.active);
  EXPECT_EQ(r->discharge.duration, 12000);
  EXPECT_FALSE(r->recharge.active);
  EXPECT_EQ(r->stats.cellCount, 4);
  EXPECT_EQ(r->status, TEnumSerializer::AlarmState(b.GetStatus()));
}

// -----------------------------------------------------------------------------------------------
// Display texts

TEST(BatteryStringDisplay, CaptionAndTabWidth) {
  StringSpec layout;
  layout.cells = Cells(2);
  Model m({layout});
  TBattery_string& s = m.S(0);
  EXPECT_EQ(s.Caption(), "String: 1");
  m.VoltagePass({{2.04, 2.2}});
  EXPECT_EQ(s.Caption(), "String: 1: 4.2 V");

  std::vector<plat::TFont> asked;
  plat::TScopedTextWidthHook hook([&](std::string_view text, const plat::TFont& font) {
    asked.push_back(font);
    return static_cast<int>(text.size()) * 10;
  });
  plat::TFont font;
  font.Name = "Segoe UI";
  font.Size = 9;
  m.B().ChildPageControl->SetFont(font);
  EXPECT_EQ(s.GetTabWidth(), 16 * 10 + 15);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].Bold);  // the page control's font made bold
  EXPECT_EQ(asked[0].Name, "Segoe UI");
  EXPECT_EQ(asked[0].Size, 9);
  EXPECT_FALSE(m.B().ChildPageControl->Font().Bold);

  s.SetPageControl(nullptr);
  try {
    s.GetTabWidth();
    FAIL() << "no exception";
  } catch (const EBatteryString& e) {
    EXPECT_STREQ(e.what(), "Can only call GetTabWidth when parent is TPageControl");
  }
}

TEST(BatteryStringDisplay, TooltipLines) {
  StringSpec layout;
  layout.cells = Cells(4);
  layout.clamp = true;
  layout.hc = "100";
  layout.probes = 2;
  StringSpec plain;
  plain.cells = Cells(2);
  Model m({layout, plain});
  UseKeyTexts();
  TBattery_string& s = m.S(0);
  m.S(1).Setstring_user_name("Spare");
  m.Dcm(1).Data.Ripple = 0.3;
  s.Ripple().SetHighLimit(qmtest::Limit(0.25));
  s.StringVoltageAlarm().SetLowLimit(qmtest::Limit(9));
  m.VoltagePass({{2.2, 2.2, 2.2, 2.2}, {2.2, 2.2}}, 1);
  s.SetCurrent(-12.5);
  {
    TModelWriteGuard g;
    s.GetTemperatureProbes(0)->SetReading(21.5);
    s.GetTemperatureProbes(1)->SetReading(30);
  }
  const std::vector<std::string> alarmed{
      "Battery: Main",
      "String: 1",
      "[IDS_5016]",
      "[IDS_5014]21.50°C",
      "[IDS_5014]30.00°C",
      "[hintStringVoltage]=[hintBad] ([hintLow])",
      "[hintStringRipple]=0.300V ([hintBad])",
  };
  EXPECT_EQ(Lines(s.Hint(), "\r\n"), alarmed);

  // Back inside the limits: the string voltage is good, the ripple line has no verdict.
  m.Dcm(1).Data.Ripple = 0.1;
  s.StringVoltageAlarm().SetLowLimit(qmtest::Limit(0));
  m.VoltagePass({{2.2, 2.2, 2.2, 2.2}, {2.2, 2.2}}, 1);
  std::vector<std::string> normal = alarmed;
  normal[5] = "[hintStringVoltage]=OK";
  normal[6] = "[hintStringRipple]=0.100V";  // the trailing blank is trimmed with the whole text
  EXPECT_EQ(Lines(s.Hint(), "\r\n"), normal);

  // A classification that has not yet lasted the sensitivity marks the line as delayed.
  s.StringVoltageAlarm().SetHighLimit(qmtest::Limit(8));
  m.VoltagePass({{2.2, 2.2, 2.2, 2.2}, {2.2, 2.2}}, 3);
  EXPECT_EQ(Lines(s.Hint(), "\r\n")[5], "[hintStringVoltage]=OK ([hintDelayedAlarm])");

  // A string without clamp, probes or ripple: names and the string-voltage line only.
  m.Dcm(1).Options.Exclude(dcmOptRipple);
  EXPECT_EQ(Lines(m.S(1).Hint(), "\r\n"),
            (std::vector<std::string>{"Battery: Main", "String: Spare", "[hintStringVoltage]=OK"}));

  // Disabled: three lines, whatever else the string has.
  s.SetUserDisabled(true);
  EXPECT_EQ(Lines(s.Hint(), "\r\n"), (std::vector<std::string>{"Battery: Main", "String: 1", "[IDS_5013]"}));

  // Without a battery.
  TBattery_string orphan(1, 4, *m.settings);
  orphan.Setstring_user_name("Loose");
  orphan.Setdisabled(true);
  EXPECT_EQ(Lines(orphan.Hint(), "\r\n"),
            (std::vector<std::string>{"No parent battery", "String: Loose", "[IDS_5013]"}));
}

TEST(BatteryDisplay, TooltipLinesFollowTheFlags) {
  StringSpec layout;
  layout.cells = Cells(4);
  for (auto& c : layout.cells) c.lz = "0.3", c.hz = "0.8";
  layout.clamp = true;
  layout.hc = "100";
  Model m({layout});
  UseKeyTexts();
  TBattery& b = m.B();
  EXPECT_EQ(Lines(b.Hint(), "\r"),
            (std::vector<std::string>{"Battery: Main", "[IDS_6018]", "[IDS_6020]", "[IDS_6022]", "[IDS_6024]"}));

  {
    TModelWriteGuard g;
    m.Cell(0, 0).SetOhmicValue(0.9, 0);
    m.Cell(0, 1).SetHT_Limit(qmtest::Limit(40));
    m.Cell(0, 1).SetTemperature(45);
    m.S(0).SetCurrent(-150);
    m.VoltagePass({{1.9, 2.2, 2.2, 2.2}});
  }
  EXPECT_EQ(Lines(b.Hint(), "\r"),
            (std::vector<std::string>{"Battery: Main", "[IDS_6019]", "[IDS_6021]", "[IDS_6023]", "[IDS_6025]"}));

  // A string's ripple alarm names the ripple on the voltage line.
  m.S(0).Ripple().SetHighLimit(qmtest::Limit(0.25));
  m.Dcm(1).Data.Ripple = 0.3;
  m.VoltagePass({{2.2, 2.2, 2.2, 2.2}});
  EXPECT_EQ(Lines(b.Hint(), "\r")[1], "[IDS_6019] (ripple voltage)");

  // Reading the tooltip runs the delayed temperature test (a writer): not from a reader's guard.
  TModelReadGuard reading;
  EXPECT_THROW((void)b.Hint(), EModelAssertion);
}
