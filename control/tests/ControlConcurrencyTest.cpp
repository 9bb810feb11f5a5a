// The controller under its threads: a scan-thread stand-in raising and clearing alarms inside the
// model's write lock, a web reader building the system JSON and summaries, a publisher draining the
// event queue, and the main thread applying alarm settings. Afterwards every stored alarm row and
// every queued start has its end. A send to the window or a link exchange under the model lock is
// refused.

#include <atomic>
#include <thread>

#include "ControlTestSupport.h"
#include "core/api/uQmJSONSerializer.h"
#include "core/api/uSimpleObjects.h"
#include "core/model/AlarmSettings.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "link/QMComms.h"

using controltest::Fixture;
using systest::CellRow;
using systest::Row;
using systest::UnitRow;

namespace {

std::vector<Row> Rows() {
  std::vector<Row> rows{UnitRow(1)};
  for (int c = 1; c <= 4; ++c) rows.push_back(CellRow(1, 1, c, 1, 1, c));
  for (int c = 1; c <= 4; ++c) rows.push_back(CellRow(1, 2, c, 2, 1, c));
  return rows;
}

}  // namespace

TEST_F(Fixture, AlarmsReadersAndSettingsAtOnceLeaveEveryStartWithItsEnd) {
  QM_REQUIRE_TOOL("sqlite3");
  WriteIni("[CentralServer]\r\nEnabled=1\r\n");
  WriteGrid(Rows());
  Create();
  Build();
  TakeEvents();

  std::atomic<bool> writerDone{false};
  std::atomic<int> starts{0}, ends{0}, infos{0};
  auto count = [&](std::vector<std::unique_ptr<TWSEvent>> events) {
    for (const auto& e : events) {
      if (dynamic_cast<const TAlarmStartEvent*>(e.get())) ++starts;
      else if (dynamic_cast<const TAlarmEndEvent*>(e.get())) ++ends;
      else ++infos;
    }
  };

  std::thread writer([&] {
    for (int round = 0; round < 60; ++round) {
      for (int b = 0; b < 2; ++b) {
        TModelWriteGuard g;
        for (int c = 0; c < 4; ++c) {
          const double v = (round + c) % 3 == 0 ? 2.7 : (round + c) % 3 == 1 ? 1.5 : 2.2;
          control->System().GetCellByID(b, 0, c)->SetVoltage(v, 1, 0);
        }
        control->System().GetBatteryByID(b)->QueryAlarmState();
      }
    }
    // Every cell back inside every limit the main thread sets.
    for (int b = 0; b < 2; ++b) {
      TModelWriteGuard g;
      for (int c = 0; c < 4; ++c) control->System().GetCellByID(b, 0, c)->SetVoltage(2.2, 1, 0);
      control->System().GetBatteryByID(b)->QueryAlarmState();
    }
    writerDone = true;
  });
  std::thread reader([&] {
    while (!writerDone) {
      const std::string system = control->GetSimpleSystemJSON();
      EXPECT_FALSE(system.empty());
      auto full = control->GetSimpleSystem(true);
      EXPECT_EQ(full->batteries.size(), 2u);
      TModelReadGuard g;
      EXPECT_FALSE(TQmJSONSerializer::Serialize(*control->System().GetBatteryByID(1)->GetSimpleData(false), true).empty());
      EXPECT_FALSE(TQmJSONSerializer::Serialize(*control->System().GetStringByID(0, 0)->GetSimpleData(), false).empty());
    }
  });
  std::thread publisher([&] {
    while (!writerDone) count(TakeEvents());
  });

  for (int i = 0; !writerDone && i < 20; ++i) {
    TQMAlarmSettings settings;
    settings.SetProperty("voltage", i % 2 ? "2.55" : "2.4", i % 2 ? "1.85" : "1.9");
    control->ApplyAndSaveAlarmSettings(settings);
  }
  writer.join();
  reader.join();
  publisher.join();
  count(TakeEvents());

  EXPECT_GT(starts.load(), 0);
  EXPECT_EQ(starts.load(), ends.load());
  EXPECT_GT(infos.load(), 0);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM AlarmRecord WHERE EndStyle <> 2;"), "0\n");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM AlarmRecord;"), std::to_string(starts.load()) + "\n");
}

TEST_F(Fixture, ASendOrAnExchangeUnderTheModelLockRaises) {
  Create();
  std::thread scan([&] {
    {
      TModelReadGuard g;
      EXPECT_THROW(control->SendToParent(WM_SYSTEM_EVENT, seAfterCurrentTempScan, 0), EModelAssertion);
      int result = 0;
      EXPECT_THROW(SendCommand(0x50, 1, 0, 100, result, 4, 1), EModelAssertion);
    }
    {
      TModelWriteGuard g;
      EXPECT_THROW(control->SendToParent(WM_SYSTEM_EVENT, seAfterCurrentTempScan, 0), EModelAssertion);
    }
    // Without the lock the send reaches the window.
    EXPECT_TRUE(control->SendToParent(WM_SYSTEM_EVENT, seAfterCurrentTempScan, 0));
  });
  scan.join();
  auto seen = sink->Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].sent);
}
