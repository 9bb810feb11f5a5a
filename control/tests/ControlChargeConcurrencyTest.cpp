// Charge episodes while the summaries are read: a scan-thread stand-in runs battery passes whose
// currents start, qualify and end discharges and recharges (episode files, store rows, charge
// alarms) and whose cell voltages raise and end alarms; web readers build system summaries with
// every battery's full summary and pages of cells as JSON, and read the controller's discharge
// figures; a publisher drains the event queue. Every summary must be one consistent picture, and
// afterwards every episode is recorded whole.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "ControlTestSupport.h"
#include "core/api/uQmJSONSerializer.h"
#include "core/api/uSimpleObjects.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/TProbe_type.h"
#include "core/model/cell_type.h"
#include "core/model/uChargeData.h"
#include "core/model/tests/TestLimit.h"
#include "testsupport/RoundCounter.h"

using controltest::Fixture;
using systest::CellRow;
using systest::ClampRow;
using systest::Row;
using systest::UnitRow;

namespace fs = std::filesystem;

namespace {

// "Bank A": "S1" with a clamp and three cells, "S2" with two cells; "Bank B": a string of three
// cells with a clamp.
std::vector<Row> Rows() {
  std::vector<Row> rows{UnitRow(1), ClampRow(1, 1, 1, "50", "")};
  for (int c = 1; c <= 3; ++c) rows.push_back(CellRow(1, 1, c, 1, 1, c));
  for (int c = 1; c <= 2; ++c) rows.push_back(CellRow(1, 2, c, 1, 2, c));
  rows.push_back(UnitRow(2));
  rows.push_back(ClampRow(2, 2, 1, "50", ""));
  for (int c = 1; c <= 3; ++c) rows.push_back(CellRow(2, 1, c, 2, 1, c));
  rows[1].battlbl = "Bank A";
  rows[1].strlbl = "S1";
  rows[5].strlbl = "S2";
  rows[8].battlbl = "Bank B";
  return rows;
}

class Violations {
 public:
  void Add(const std::string& what) {
    std::lock_guard lock(mutex_);
    if (count_++ == 0) first_ = what;
  }
  int Count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::string First() const {
    std::lock_guard lock(mutex_);
    return first_;
  }

 private:
  mutable std::mutex mutex_;
  int count_ = 0;
  std::string first_;
};

}  // namespace

TEST_F(Fixture, ChargeEpisodesWhileSummariesAreReadStayConsistentAndRecordedWhole) {
  QM_REQUIRE_TOOL("sqlite3");
  WriteIni("[CentralServer]\r\nEnabled=1\r\n");
  WriteGrid(Rows());
  Create();
  Build();
  for (int b = 0; b < 2; ++b) {
    TModelWriteGuard g;
    control->System().GetStringByID(b, 0)->SetRechargeLimit(qmtest::Limit(10));
  }
  TakeEvents();

  std::mt19937 random(29);
  std::uniform_real_distribution<double> unit(0, 1);
  // One battery pass as the scan thread makes it: readings under the write lock, then the files.
  auto pass = [&](int b, double amps) {
    TBattery& battery = *control->System().GetBatteryByID(b);
    {
      TModelWriteGuard g;
      battery.reset_alarms(smVoltage, 0);
      for (int s = 0; s < battery.StringCount(); ++s) {
        TBattery_string& str = *battery.Strings(s);
        for (int c = 0; c < str.CellCount(); ++c) {
          const double r = unit(random);
          str.GetCells(c)->SetVoltage(r < 0.1 ? 1.8 : r < 0.17 ? 2.6 : 2.2, 1, 0);
        }
        if (TCurrent_clamp* clamp = str.GetCurrentClamps(0)) {
          clamp->SetCurrent(amps);
          str.SetCurrent(amps);
        }
        str.OnDataReady(smVoltage, ssNotStarted, 1);
      }
      battery.SumPowerAfterScan(smVoltage);
      battery.QueryAlarmState();
    }
    control->WriteChargeData(&battery);
  };
  pass(0, 0);
  pass(1, 0);

  constexpr int kPasses = 120;
  std::atomic<bool> done{false};
  std::atomic<int> withVoltageEntries{0};
  Violations violations;

  // Every reader reads before the passes and again every 30 of them, however the threads are
  // scheduled (a limit only ends a reader that never runs).
  qmtest::RoundCounter rounds(3);
  std::atomic<bool> allRead{true};
  std::thread writer([&] {
    for (int k = 0; k < kPasses; ++k) {
      if (k % 30 == 0 && !rounds.WaitForEach()) allRead = false;
      // Idle, discharging, idle, recharging, 10 passes each (a second apart: each qualifies); the
      // second battery runs half a phase behind.
      for (int b = 0; b < 2; ++b) {
        const int phase = ((k + b * 5) / 10) % 4;
        pass(b, phase == 1 ? -60.0 - b : phase == 3 ? 20.0 + b : 0.0);
      }
      clock.AdvanceSeconds(1);
    }
    // Every episode ends.
    clock.AdvanceSeconds(1);
    pass(0, 0);
    pass(1, 0);
    done = true;
  });

  auto systemReader = [&](int aReader) {
    while (!done) {
      const auto system = control->GetSimpleSystem(true);
      if (system->batteries.size() != 2) violations.Add("batteries missing from the system summary");
      for (const TSimpleBattery& b : system->batteries) {
        bool someString = false;
        for (const TSimpleString& s : b.strings) someString |= s.voltageAlarm;
        if (someString && !b.voltageAlarm) violations.Add(b.name + ": a string's voltageAlarm without the battery's");
        for (const TAlarmedCell& e : b.alarmedCells) {
          if (e.units != "V") continue;
          ++withVoltageEntries;
          bool found = false;
          for (const TSimpleString& s : b.strings)
            if ("String: " + s.name == e.stringName) {
              found = true;
              if (!s.voltageAlarm) violations.Add(e.stringName + " lists " + e.cellName + " without voltageAlarm");
            }
          if (!found) violations.Add("an alarmed cell of an unknown string: " + e.stringName);
        }
        // A qualified episode shows as active; the two kinds never run at once on one battery.
        if (b.discharge.active && b.recharge.active) violations.Add(b.name + ": discharging and recharging");
      }
      if (TQmJSONSerializer::Serialize(*system, false).find("\"batteries\":[{") == std::string::npos)
        violations.Add("the system JSON without its batteries");
      rounds.Ended(aReader);
    }
  };
  auto cellReader = [&](int aReader) {
    std::mt19937 pick(7);
    while (!done) {
      TBattery_string& s = *control->System().GetStringByID(static_cast<int>(pick() % 2), 0);
      TCellsPagingResult page;
      page.total = s.CellCount();
      page.records = s.GetSimpleCells(static_cast<int>(pick() % 4) - 1, static_cast<int>(pick() % 3));
      for (const TSimpleCell& c : page.records) {
        const std::string want = c.voltage < c.vLowLimit ? "low" : c.voltage > c.vHighLimit ? "high" : "";
        if (c.vAlarm != want) violations.Add(c.name + ": voltage and direction from different readings");
      }
      if (TQmJSONSerializer::Serialize(page, false).find("\"total\":") == std::string::npos)
        violations.Add("a cell page without its total");
      // The figures the web pages show of the last discharge.
      const std::string last = control->LastDischargeFileName();
      if (!last.empty() && fs::path(last).extension() != ".dis") violations.Add("last discharge file " + last);
      (void)control->DischargeState();
      (void)control->LastDischargeDuration();
      rounds.Ended(aReader);
    }
  };
  std::atomic<int> chargeStarts{0}, chargeEnds{0};
  std::thread publisher([&] {
    auto drain = [&] {
      for (const auto& e : TakeEvents())
        if (auto* a = dynamic_cast<const TAlarmEvent*>(e.get()); a && (a->AlarmType == "HC" || a->AlarmType == "RC"))
          ++(dynamic_cast<const TAlarmStartEvent*>(a) ? chargeStarts : chargeEnds);
    };
    while (!done) drain();
    drain();
  });

  std::vector<std::thread> readers;
  readers.emplace_back(systemReader, 0);
  readers.emplace_back(systemReader, 1);
  readers.emplace_back(cellReader, 2);
  writer.join();
  for (auto& t : readers) t.join();
  publisher.join();

  EXPECT_TRUE(allRead.load()) << "a reader did not read between the passes";
  EXPECT_EQ(violations.Count(), 0) << violations.First();
  EXPECT_GT(withVoltageEntries.load(), 0);
  // 120 passes: three discharges and three recharges of each battery, each qualified and ended.
  EXPECT_EQ(chargeStarts.load(), 12);
  EXPECT_EQ(chargeEnds.load(), 12);
  EXPECT_EQ(Sql("SELECT COUNT(*), SUM(length(EndTime) > 0) FROM EventRecord;"), "12|12\n");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM AlarmRecord WHERE AlarmType COLLATE BINARY IN ('HC', 'RC') AND EndStyle = 2;"),
            "12\n");
  int dis = 0, rch = 0, temp = 0;
  for (const auto& e : fs::directory_iterator(home.path())) {
    const std::string ext = e.path().extension().string();
    dis += ext == ".dis";
    rch += ext == ".rch";
    temp += ext.rfind(".temp", 0) == 0;
  }
  EXPECT_EQ(dis, 6);
  EXPECT_EQ(rch, 6);
  EXPECT_EQ(temp, 0);
  EXPECT_EQ(control->DischargeState(), csInactive);
}
