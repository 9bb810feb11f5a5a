// Summaries taken while the scan thread writes: readers (the HTTP pool, the publishing thread)
// build full battery summaries, string summaries and pages of cells while a writer runs battery
// passes with readings that raise and end cell, string-voltage and ripple alarms and move the
// charge trackers. Every summary must be one consistent picture of the model.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BatteryTestModel.h"
#include "core/model/ModelLock.h"
#include "core/model/tests/TestLimit.h"
#include "testsupport/RoundCounter.h"

namespace {

using battest::Cells;
using battest::Model;
using battest::StringSpec;

// Counts violations and keeps the first one's description.
class Violations {
 public:
  void Add(const std::string& what) {
    if (count_++ == 0) {
      std::lock_guard lock(mutex_);
      first_ = what;
    }
  }
  int Count() const { return count_.load(); }
  std::string First() const {
    std::lock_guard lock(mutex_);
    return first_;
  }

 private:
  std::atomic<int> count_{0};
  mutable std::mutex mutex_;
  std::string first_;
};

}  // namespace

TEST(ModelSummariesConcurrency, SummariesAreConsistentWhileTheScanThreadWrites) {
  std::vector<StringSpec> layout(3);
  for (size_t i = 0; i < layout.size(); ++i) {
    layout[i].cells = Cells(i == 2 ? 6 : 4);
    for (auto& c : layout[i].cells) c.lz = "0.3", c.hz = "0.8";
    layout[i].clamp = true;
    layout[i].hc = "100";
  }
  layout[0].probes = 1;
  layout[0].lt = "5";
  layout[0].ht = "45";
  Model m(layout);
  TBattery& b = m.B();
  const char* labels[] = {"North", "South", "East"};
  std::atomic<int> stringChanges{0};
  for (int i = 0; i < b.StringCount(); ++i) {
    TBattery_string& s = m.S(i);
    s.Setstring_user_name(labels[i]);
    s.SetRechargeLimit(qmtest::Limit(10));
    s.StringVoltageAlarm().SetLowLimit(qmtest::Limit(8.5));
    s.Ripple().SetHighLimit(qmtest::Limit(0.25));
    // Readers fire OnChange when they see the overall alarm rise or fall.
    s.OnChange = [&](TBattery_string*) { ++stringChanges; };
  }
  b.OnCellAlarm = nullptr;

  constexpr int kPasses = 400;
  std::atomic<bool> done{false};
  Violations violations;
  std::atomic<int> summaries{0}, withVoltageEntries{0}, withStringAlarm{0}, pages{0};

  // One battery pass under the write lock, in the controller's order.
  std::mt19937 random(29);
  std::uniform_real_distribution<double> unit(0, 1);
  auto pass = [&](int k) {
    TModelWriteGuard g;
    b.reset_alarms(smVoltage, 0);
    m.Dcm(1).Data.Ripple = unit(random) < 0.2 ? 0.3 : 0.1;
    const int phase = (k / 25) % 3;  // idle, discharging, recharging
    for (int si = 0; si < b.StringCount(); ++si) {
      TBattery_string& s = m.S(si);
      s.SetCurrent(phase == 0 ? -5 : phase == 1 ? -150 - si : 20 + si);
      for (int c = 0; c < s.CellCount(); ++c) {
        const double r = unit(random);
        s.GetCells(c)->SetVoltage(r < 0.1 ? 1.9 : r < 0.17 ? 2.6 : 2.2, 1, 0);
        if (k % 5 == 0) s.GetCells(c)->SetOhmicValue(unit(random) < 0.1 ? 0.9 : 0.5, 0);
      }
      if (Ttemp_probe* p = s.GetTemperatureProbes(0)) p->SetReading(unit(random) < 0.2 ? 50 : 20);
      s.OnDataReady(smVoltage, ssNotStarted, 1);
    }
    b.SumPowerAfterScan(smVoltage);
    b.QueryAlarmState();
    b.CheckPresentStatus();
  };
  // Every cell has a reading before the readers start.
  pass(0);

  // The scan thread.
  // Every reader reads before the passes begin and again every 40 of them, however the threads
  // are scheduled (a limit only ends a reader that never runs); before, the readers could read
  // only before the first pass, and the passes' alarms went unseen.
  qmtest::RoundCounter rounds(3);
  std::atomic<bool> allRead{true};
  std::thread writer([&] {
    for (int k = 1; k < kPasses; ++k) {
      if (k % 40 == 1 && !rounds.WaitForEach()) allRead = false;
      pass(k);
      m.clock.AdvanceSeconds(1);
    }
    done = true;
  });

  // The publishing thread and the REST API: full battery summaries.
  auto batteryReader = [&](int aReader) {
    while (!done) {
      const auto r = b.GetSimpleData(true);
      ++summaries;
      if (r->strings.size() != 3) violations.Add("strings missing from a summary");
      bool someString = false;
      for (const TSimpleString& s : r->strings) {
        someString |= s.voltageAlarm;
        if (s.stringVoltageAlarm && !s.voltageAlarm) violations.Add(s.name + ": string-voltage alarm without voltageAlarm");
        if (s.voltageAlarm && !s.alarmed) violations.Add(s.name + ": voltageAlarm but not alarmed");
      }
      if (someString) ++withStringAlarm;
      if (someString && !r->voltageAlarm) violations.Add("a string's voltageAlarm without the battery's");
      bool voltageEntry = false;
      for (const TAlarmedCell& e : r->alarmedCells) {
        if (e.units != "V") continue;
        voltageEntry = true;
        bool found = false;
        for (const TSimpleString& s : r->strings) {
          if ("String: " + s.name != e.stringName) continue;
          found = true;
          if (!s.voltageAlarm) violations.Add(e.stringName + " lists " + e.cellName + " without voltageAlarm");
        }
        if (!found) violations.Add("an alarmed cell of an unknown string: " + e.stringName);
        if (e.value >= e.lowLimit && e.value <= e.highLimit) violations.Add(e.cellName + ": a voltage entry inside its limits");
      }
      if (voltageEntry) ++withVoltageEntries;
      rounds.Ended(aReader);
    }
  };

  // The REST API: string summaries and pages of cells, each in its own guard.
  auto cellReader = [&](int aReader) {
    std::mt19937 random(7);
    while (!done) {
      const int si = static_cast<int>(random() % 3);
      TBattery_string& s = m.S(si);
      const int start = static_cast<int>(random() % 8) - 1;
      const int limit = static_cast<int>(random() % 5);
      const auto cells = s.GetSimpleCells(start, limit);
      ++pages;
      for (size_t i = 0; i < cells.size(); ++i) {
        const TSimpleCell& c = cells[i];
        if (c.cellId != start + static_cast<int>(i)) violations.Add("a page with a gap");
        // Sensitivity 1: the direction is the one of the reading shown beside it.
        const std::string want = c.voltage < c.vLowLimit ? "low" : c.voltage > c.vHighLimit ? "high" : "";
        if (c.vAlarm != want) violations.Add(c.name + ": voltage and direction from different readings");
      }
      if (start < 0 && !cells.empty()) violations.Add("a page before the first cell");
      const auto summary = s.GetSimpleData();
      if (summary->stringVoltageAlarm && !summary->voltageAlarm) violations.Add("string summary without voltageAlarm");
      rounds.Ended(aReader);
    }
  };

  std::vector<std::thread> readers;
  readers.emplace_back(batteryReader, 0);
  readers.emplace_back(batteryReader, 1);
  readers.emplace_back(cellReader, 2);
  writer.join();
  for (auto& t : readers) t.join();

  EXPECT_TRUE(allRead.load()) << "a reader did not read between the passes";
  EXPECT_EQ(violations.Count(), 0) << violations.First();
  EXPECT_GT(summaries.load(), 0);
  EXPECT_GT(pages.load(), 0);
  // The passes did raise alarms while the readers looked.
  EXPECT_GT(withVoltageEntries.load() + withStringAlarm.load(), 0);
  EXPECT_GT(m.charges.size(), 0u);
}
