// The demonstration system: the table of simulated values and the thermal-runaway demonstration on
// strings of a model built from configuration rows, also across a rebuild of that model.

#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <vector>

#include "core/model/tests/SystemTestModel.h"
#include "link/DemoSystem.h"
#include "core/model/tests/TestLimit.h"

namespace {

using systest::CellRow;
using systest::ClampRow;
using systest::ProbeRow;
using systest::Row;
using systest::UnitRow;

// Everything in the table, for comparisons.
std::vector<double> Table() {
  std::vector<double> all;
  for (int cu = 1; cu <= 2; ++cu)
    for (int entry = 0; entry <= 2; ++entry)
      if (const TDemoValues* v = TDemoSystem::Values(cu, entry)) all.insert(all.end(), v->Values.begin(), v->Values.end());
  return all;
}

double Slot(int cu, int entry, int slot) { return TDemoSystem::Values(cu, entry)->Values[static_cast<size_t>(slot)]; }

// Battery 1 on thermal controller 1: strings 1 to 3, each with a clamp, a probe (on measuring
// port 2, 3 and 4) and two cells on DCM 1 (channels 3 and 4 for string 1); string 4 without a
// probe. Battery 2 on control unit 2 (plain) with a probe and a cell.
std::vector<Row> Installation() {
  std::vector<Row> rows{UnitRow(1, "T")};
  for (int s = 1; s <= 3; ++s) {
    rows.push_back(ClampRow(1, 1, s, "-300", "50", "T"));
    Row probe = ProbeRow(1, 4 + s, 1, s, "5.0", "45.0", "T");
    probe.tp = std::to_string(1 + s);
    rows.push_back(probe);
    rows.push_back(CellRow(1, s, 3, 1, s, 1));
    rows.push_back(CellRow(1, s, 4, 1, s, 2));
  }
  rows.push_back(CellRow(1, 4, 1, 1, 4, 1));
  rows.push_back(UnitRow(2));
  rows.push_back(ClampRow(2, 2, 1, "-300", "50"));
  Row probe = ProbeRow(2, 5, 2, 1, "5.0", "45.0");
  probe.tp = "1";
  rows.push_back(probe);
  rows.push_back(CellRow(2, 1, 1, 2, 1, 1));
  return rows;
}

class TDemoSystemTest : public ::testing::Test {
 protected:
  TDemoSystemTest() {
    m.Build();
    for (int s = 1; s <= 3; ++s) {
      Str(1, s).SetThermalTLimit(qmtest::Limit(50.0 + s));
      Str(1, s).SetThermalVLimit(qmtest::Limit(2.5));
    }
  }
  ~TDemoSystemTest() override { TDemoSystem::EndAllAlarms(); }

  // By battery and string number (the model's lookups count from 0).
  TBattery_string& Str(int aBattery, int aString) { return m.String(aBattery - 1, aString - 1); }

  systest::Model m{Installation()};
};

}  // namespace

// Runs first in a fresh process (every case runs in one under CTest): the values the unit starts with.
TEST_F(TDemoSystemTest, StartsWithOneControlUnitAndOneDCM) {
  for (int slot = 0; slot < 4; ++slot) {
    EXPECT_EQ(Slot(1, 0, slot), 0.0);
    EXPECT_EQ(Slot(1, 0, 4 + slot), 23.0);
    EXPECT_EQ(Slot(1, 1, slot), 12.8);
    EXPECT_EQ(Slot(1, 1, 4 + slot), 3.8);
  }
  EXPECT_EQ(TDemoSystem::Values(1, 2), nullptr);
  EXPECT_EQ(TDemoSystem::Values(2, 0), nullptr);
  EXPECT_EQ(TDemoSystem::Values(0, 0), nullptr);
  EXPECT_EQ(TDemoSystem::DemoStringCount(), 0);
}

TEST_F(TDemoSystemTest, TableEdgeCases) {
  const struct {
    const char* name;
    std::function<void()> act;
    // (control unit, entry, slot, value) that differ from the initialised table; none: unchanged.
    std::vector<std::tuple<int, int, int, double>> changed;
  } cases[] = {
      {"voltage of control unit 2", [] { TDemoSystem::SetRawVoltage(2, 1, 9.0, 0); }, {}},
      {"voltage of entry 2", [] { TDemoSystem::SetRawVoltage(1, 2, 9.0, 0); }, {}},
      {"voltage of channel 4", [] { TDemoSystem::SetRawVoltage(1, 1, 9.0, 4); }, {}},
      {"voltage of channel -1", [] { TDemoSystem::SetRawVoltage(1, 1, 9.0, -1); }, {}},
      {"ohmic value of control unit 0", [] { TDemoSystem::SetRawResistance(0, 1, 9.0, 0); }, {}},
      {"temperature of channel 4", [] { TDemoSystem::SetRawTemperature(1, 4, 30.0); }, {}},
      {"voltage of DCM 1 channel 3", [] { TDemoSystem::SetRawVoltage(1, 1, 1.9, 3); }, {{1, 1, 3, 1.9}}},
      {"ohmic value of DCM 1 channel 0", [] { TDemoSystem::SetRawResistance(1, 1, 5.5, 0); }, {{1, 1, 4, 5.5}}},
      {"the control unit's current slots take voltages", [] { TDemoSystem::SetRawVoltage(1, 0, -20, 1); },
       {{1, 0, 1, -20}}},
      {"temperature then InitializeSystemValues",
       [] {
         TDemoSystem::SetRawTemperature(1, 0, 30.0);
         TDemoSystem::InitializeSystemValues();
       },
       {}},
      {"temperature of channel 2", [] { TDemoSystem::SetRawTemperature(1, 2, 30.0); }, {{1, 0, 6, 30.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDemoSystem::InitializeSystemValues();
    EXPECT_EQ(Slot(1, 0, 0), 1.5);
    EXPECT_EQ(Slot(1, 0, 4), 23.0);
    std::vector<double> expected = Table();
    for (auto [cu, entry, slot, value] : c.changed) expected[static_cast<size_t>(entry * 8 + slot)] = value;
    c.act();
    EXPECT_EQ(Table(), expected);
  }
}

TEST_F(TDemoSystemTest, ThermalAdvanceRaisesTheValuesOnceThenBringsTheCutoffForward) {
  TBattery_string& s = Str(1, 1);
  s.ThermalDetected();
  s.ThermalWarn(m.settings->Thermal().Interval(), TThermalObject{});
  ASSERT_EQ(s.ThermalState(), trWarn);
  const TDateTime cutoff = s.ThermalCutoffTime();
  ASSERT_GT(cutoff.value, (plat::Now() + plat::OneHour).value);

  TDemoSystem::ThermalAdvance(&s);
  EXPECT_TRUE(TDemoSystem::IsDemoString(&s));
  EXPECT_EQ(Slot(1, 0, 4 + 1), 52.0) << "probe on measuring port 2: limit 51 + 1";
  EXPECT_EQ(Slot(1, 1, 2), 3.5) << "first cell: DCM 1 channel 3, limit 2.5 + 1";
  EXPECT_EQ(s.ThermalCutoffTime().value, cutoff.value) << "the first advance only sets values";

  TDemoSystem::ThermalAdvance(&s);
  EXPECT_NEAR(s.ThermalCutoffTime().value, (plat::Now() + 10 * plat::OneSecond).value, 1e-9);
  m.clock.AdvanceSeconds(4);
  TDemoSystem::ThermalAdvance(&s);
  EXPECT_NEAR(s.ThermalCutoffTime().value, (plat::Now() + 10 * plat::OneSecond).value, 1e-9);
  EXPECT_EQ(TDemoSystem::DemoStringCount(), 1);

  TDemoSystem::ThermalEnd(&s);
  EXPECT_FALSE(TDemoSystem::IsDemoString(&s));
  EXPECT_EQ(Slot(1, 0, 5), 23.0);
  EXPECT_EQ(Slot(1, 1, 2), 12.8);
}

TEST_F(TDemoSystemTest, OnlyStringsOfAThermalControllerWithAProbeTakePart) {
  TDemoSystem::InitializeSystemValues();
  const std::vector<double> before = Table();
  for (TBattery_string* s : {&Str(2, 1), &Str(1, 4)}) {
    SCOPED_TRACE(s->FullName());
    s->ThermalDetected();
    s->ThermalWarn(plat::OneHour, TThermalObject{});
    const TDateTime cutoff = s->ThermalCutoffTime();
    for (int i = 0; i < 3; ++i) TDemoSystem::ThermalAdvance(s);
    EXPECT_EQ(TDemoSystem::DemoStringCount(), 0);
    EXPECT_EQ(s->ThermalCutoffTime().value, cutoff.value);
    TDemoSystem::ThermalEnd(s);
  }
  EXPECT_EQ(Table(), before);

  // A string that never advanced ends nothing.
  TDemoSystem::ThermalAdvance(&Str(1, 2));
  const std::vector<double> raised = Table();
  TDemoSystem::ThermalEnd(&Str(1, 1));
  EXPECT_EQ(Table(), raised);
  EXPECT_EQ(TDemoSystem::DemoStringCount(), 1);
  TDemoSystem::ThermalAdvance(nullptr);
  TDemoSystem::ThermalEnd(nullptr);
}

TEST_F(TDemoSystemTest, EndAllAlarmsEndsEveryDemonstration) {
  for (int s = 1; s <= 3; ++s) TDemoSystem::ThermalAdvance(&Str(1, s));
  EXPECT_EQ(TDemoSystem::DemoStringCount(), 3);
  TDemoSystem::SetRawResistance(1, 1, 9.9, 0);
  TDemoSystem::EndAllAlarms();
  EXPECT_EQ(TDemoSystem::DemoStringCount(), 0);
  for (int s = 1; s <= 3; ++s) EXPECT_FALSE(TDemoSystem::IsDemoString(&Str(1, s)));
  TDemoSystem::InitializeSystemValues();
  const std::vector<double> defaults = Table();
  TDemoSystem::ThermalAdvance(&Str(1, 3));
  TDemoSystem::EndAllAlarms();
  EXPECT_EQ(Table(), defaults);
}

// The model is rebuilt while a demonstration runs: the strings it knew are freed. Ending the
// demonstrations afterwards must not reach them (AddressSanitizer watches), and a string of the new
// model with the same numbers is the same demonstration.
TEST_F(TDemoSystemTest, AStringFreedByARebuildIsNeverReachedAgain) {
  TDemoSystem::ThermalAdvance(&Str(1, 1));
  TDemoSystem::ThermalAdvance(&Str(1, 2));
  m.Build();
  EXPECT_EQ(TDemoSystem::DemoStringCount(), 2);
  EXPECT_TRUE(TDemoSystem::IsDemoString(&Str(1, 2)));

  TDemoSystem::SetRawTemperature(1, 3, 70.0);
  TDemoSystem::EndAllAlarms();
  EXPECT_EQ(TDemoSystem::DemoStringCount(), 0);
  EXPECT_EQ(Slot(1, 0, 7), 23.0);
  EXPECT_EQ(Slot(1, 1, 2), 12.8);

  // Rebuilt again with the demonstration running, then ended string by string.
  TDemoSystem::ThermalAdvance(&Str(1, 1));
  m.Build();
  TDemoSystem::ThermalEnd(&Str(1, 1));
  EXPECT_EQ(TDemoSystem::DemoStringCount(), 0);
  EXPECT_EQ(Slot(1, 0, 5), 23.0);
}
