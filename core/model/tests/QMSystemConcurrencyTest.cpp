// The system model shared by threads: the scan thread saving readings while the API, Modbus and
// publishing threads read aggregates and the grid, and two threads saving settings of different
// strings into the one settings file.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SystemTestModel.h"
#include "core/files/QMDataGrid.h"
#include "core/model/tests/TestLimit.h"
#include "testsupport/RoundCounter.h"

namespace {

using systest::Model;
using systest::Request;

TEST(TQMSystem, ReadersSeeWholeDataSetsWhileTheScanThreadSaves) {
  Model m(systest::TwoBatteries());
  m.Build();
  const int rows[] = {4, 5, 6, 7, 8, 9, 11, 12, 13};
  constexpr int kScans = 40, kReaders = 4;
  std::atomic<bool> done{false};
  // The scan waits, a few times while it saves, until each reader has read: a reader that the
  // scheduler started only after the last save would read nothing while it changes.
  qmtest::RoundCounter rounds(kReaders);
  std::atomic<bool> readersRead{true};
  std::thread scan([&] {
    for (int i = 0; i < kScans; ++i) {
      {
        TModelWriteGuard g;
        for (int b = 0; b < 2; ++b)
          for (int s = 0; s < m.S().GetStringCount(b); ++s)
            for (int c = 0; c < m.S().GetCellCount(b, s); ++c) m.Cell(b, s, c).SetVoltage(2.2 + 0.001 * i, 1, 0);
      }
      m.S().SaveToGrid(i % 2 == 0, *m.grid, plat::Now());
      if (i % 10 == 9 && !rounds.WaitForEach()) readersRead = false;
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      do {
        // Counted however the round ends (a failed assertion, a grid without a data set yet).
        struct TRoundEnd {
          qmtest::RoundCounter& rounds;
          int reader;
          ~TRoundEnd() { rounds.Ended(reader); }
        } roundEnd{rounds, r};
        EXPECT_EQ(m.S().BatteryCount(), 2);
        EXPECT_EQ(m.S().StringCount(), 3);
        EXPECT_EQ(m.S().ThermalState(), trNotStarted);
        EXPECT_FALSE(m.S().Disabled());
        EXPECT_FALSE(m.S().IsZAlarmed());
        EXPECT_EQ(m.S().GetMaxChargeState(ctDischarge), csInactive);
        double v;
        EXPECT_TRUE(m.S().AlarmsTheSame(atRechargeLimit, v));
        if (r == 0) m.S().QueryAndDispatchAlarmState();  // the publishing thread's writer
        {
          TModelReadGuard g;
          const double volts = m.S().GetCellByID(1, 0, 2)->Voltage();
          EXPECT_TRUE(volts == 0 || (volts >= 2.2 && volts < 2.3)) << volts;
        }
        // The grid alone: a data set is there whole or not at all.
        auto lock = m.grid->Lock();
        const int cols = m.grid->ColCount();
        ASSERT_EQ((cols - kConfigColCount) % kDataSetColCount, 0) << cols;
        if (cols == kConfigColCount) continue;
        const int start = cols - kDataSetColCount;
        EXPECT_EQ(m.grid->Cells(start + dsoff::Blank, 0), "Blank");
        EXPECT_FALSE(m.grid->Cells(start, 1).empty());
        for (int row : rows) EXPECT_FALSE(m.grid->Cells(start + dsoff::Volt, row).empty()) << row;
      } while (!done);
    });
  scan.join();
  for (auto& t : readers) t.join();
  EXPECT_TRUE(readersRead) << "the readers did not read while the scan saved";
  EXPECT_EQ(m.grid->ColCount(), kConfigColCount + kScans * kDataSetColCount);
}

// The API's alarm settings and the operator's thermal settings each load, change and save the file;
// neither loses the other's change.
TEST(TQMSystem, TwoThreadsSavingDifferentStringsKeepBothChanges) {
  Model m(systest::TwoBatteries());
  m.Build();
  constexpr int kSaves = 100;
  std::thread thermal([&] {
    TBattery_string& s = m.String(0, 0);
    for (int i = 0; i < kSaves; ++i) {
      s.SetThermalVLimit(qmtest::Limit(2.0 + 0.001 * i));
      m.S().SaveStringThermalSetting(s);
    }
  });
  std::thread api([&] {
    for (int i = 0; i < kSaves; ++i) m.S().ApplyExtendedAlarms(*Request(elString, 2, 1, i, 57.6, 52.8, 0.5));
  });
  thermal.join();
  api.join();
  TXConfig config(m.XcfgFile());
  const xmldom::IXMLNodePtr first = config.FindStringNode(1, 1, false);
  const xmldom::IXMLNodePtr second = config.FindStringNode(2, 1, false);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->SelectSingleNode("thermal/limits/@voltage")->NodeValue(), "2.099");
  EXPECT_EQ(second->GetAttribute("rechargeLimit"), "99");
}

}  // namespace
