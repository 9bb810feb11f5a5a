// The controller under its threads: a scan-thread stand-in raising and clearing alarms inside the
// model's write lock, a web reader building the system JSON and summaries, a publisher draining the
// event queue, and the main thread applying alarm settings. Afterwards every stored alarm row and
// every queued start has its end. A send to the window or a link exchange under the model lock is
// refused. The window's uses of the event store never wait while another thread holds its lock.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "ControlTestSupport.h"
#include "core/api/uQmJSONSerializer.h"
#include "core/api/uSimpleObjects.h"
#include "core/model/AlarmSettings.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "link/QMComms.h"
#include "store/uDatastore.h"
#include "testsupport/OtherProgramLock.h"
#include "testsupport/RoundCounter.h"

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

  // The main thread's settings and the reader meet the writer's rounds, every 20 of them, however
  // the threads are scheduled; before, the writer could end before either had begun, and no
  // setting was applied at all.
  qmtest::RoundCounter rounds(2);
  std::atomic<bool> allMet{true};
  std::thread writer([&] {
    for (int round = 0; round < 60; ++round) {
      if (round % 20 == 0 && !rounds.WaitForEach()) allMet = false;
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
      rounds.Ended(1);
    }
  });
  std::thread publisher([&] {
    while (!writerDone) count(TakeEvents());
  });

  for (int i = 0; !writerDone; ++i) {
    TQMAlarmSettings settings;
    settings.SetProperty("voltage", i % 2 ? "2.55" : "2.4", i % 2 ? "1.85" : "1.9");
    control->ApplyAndSaveAlarmSettings(settings);
    rounds.Ended(0);
  }
  writer.join();
  reader.join();
  publisher.join();
  count(TakeEvents());

  EXPECT_TRUE(allMet.load()) << "the settings or the reader did not meet the writer's rounds";
  EXPECT_GT(starts.load(), 0);
  EXPECT_EQ(starts.load(), ends.load());
  EXPECT_GT(infos.load(), 0);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM AlarmRecord WHERE EndStyle <> 2;"), "0\n");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM AlarmRecord;"), std::to_string(starts.load()) + "\n");
}

// The system summary is a reader: it is built while another thread holds the model for reading
// (the web server's threads serve it side by side; a writer's lock would queue them one by one).
TEST_F(Fixture, TheSystemSummaryIsReadWhileAnotherReaderHoldsTheModel) {
  WriteGrid(Rows());
  Create();
  Build();
  control->GetSimpleSystem(false);  // the flag as the model has it, told
  std::atomic<bool> holding{false}, release{false};
  std::thread other([&] {
    TModelReadGuard g;
    holding = true;
    while (!release) std::this_thread::yield();
  });
  ASSERT_TRUE(qmtest::WaitUntil([&] { return holding.load(); }));
  std::atomic<int> built{0};
  std::thread summary([&] {
    if (control->GetSimpleSystem(true)->batteries.size() == 2) ++built;
    if (!control->GetSimpleSystemJSON().empty()) ++built;
  });
  EXPECT_TRUE(qmtest::WaitUntil([&] { return built == 2; }, std::chrono::seconds(20)))
      << "the summary waited for the other reader";
  release = true;
  other.join();
  summary.join();
}

// A change of the system's alarm flag sends its event once, whoever finds it: the writer of the
// readings (the battery's change handler), or, when no writer told it, the first of many readers
// of the summary at once; the others build their summaries under the shared lock.
TEST_F(Fixture, AChangeOfTheSystemAlarmSendsItsEventOnceAmongManyReaders) {
  WriteIni("[CentralServer]\r\nEnabled=1\r\n");
  WriteGrid(Rows());
  Create();
  Build();
  control->GetSimpleSystem(false);
  TakeEvents();
  auto systemChanges = [&] {
    int n = 0;
    for (const auto& e : TakeEvents())
      if (auto* i = dynamic_cast<const TInfoEvent*>(e.get()); i && i->EventType() == etSystemChange) ++n;
    return n;
  };
  constexpr int kReaders = 8;
  auto readAtOnce = [&](bool aAlarmed) {
    std::atomic<bool> go{false};
    std::atomic<int> agreed{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
      readers.emplace_back([&, r] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 20; ++i) {
          const bool alarmed = r % 2 ? control->GetSimpleSystem(i % 2 == 0)->alarmed
                                     : control->GetSimpleSystemJSON().find("\\\"alarmed\\\":true") != std::string::npos;
          if (alarmed == aAlarmed) ++agreed;
        }
      });
    go = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(agreed.load(), kReaders * 20);
  };
  struct Case {
    const char* who;
    bool writerTells;  // the batteries' change handler is wired, as the build leaves it
  } cases[] = {{"the writer of the readings tells it", true}, {"a reader tells it", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    std::vector<std::function<void(TBattery*)>> handlers;
    for (int b = 0; b < 2; ++b) {
      TBattery* battery = control->System().GetBatteryByID(b);
      handlers.push_back(battery->OnChange);
      if (!c.writerTells) battery->OnChange = nullptr;
    }
    for (const double volts : {2.7, 2.2}) {  // above the high limit, then back inside
      {
        TModelWriteGuard g;
        for (int cell = 0; cell < 4; ++cell) control->System().GetCellByID(0, 0, cell)->SetVoltage(volts, 1, 0);
        control->System().GetBatteryByID(0)->QueryAlarmState();
      }
      readAtOnce(volts > 2.5);
      EXPECT_EQ(systemChanges(), 1) << volts << " V";
    }
    for (int b = 0; b < 2; ++b) control->System().GetBatteryByID(b)->OnChange = handlers[static_cast<size_t>(b)];
  }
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

// The window asks every second whether alarms are recorded, and its reset and copy of the event
// database take the store: none of them waits while another thread holds the store's lock (the
// writer holds it through the engine's 5 s busy wait on another program's lock), nor for another
// program's lock on the database longer than a moment. The copy is asked as the window asks it,
// without naming a wait: the controller decides the waits from the calling thread. Before, the
// question took that lock with no time limit and froze the window for seconds at a time, and a copy
// asked without naming the window's waits waited as long as the store was held, or the engine's 5 s
// for another program (which holds its lock here until the copy answered, or at most 4 s).
TEST_F(Fixture, TheWindowsUsesOfTheStoreDoNotWaitForItsLock) {
  Create();
  controltest::WindowThread onWindow;
  const std::filesystem::path copy = home / "copy.db3";
  struct Case {
    const char* what;
    bool otherProgram;  // else the store's own lock, held by another thread
  } cases[] = {{"the store held by its writer", false}, {"the database held by another program", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> held{false}, answered{false}, released{false};
    std::optional<qmtest::OtherProgramHolds> other;
    std::thread holder;
    if (c.otherProgram) {
      // Until the calls below answered, or at most 4 s (under the engine's busy time-out): a copy
      // that waits that long gets the file.
      other.emplace(home / "quellmark.db3");
    } else {
      holder = std::thread([&] {
        TDataStoreAccess store = control->DataStore();
        held = true;
        // Held until the calls below returned (at most a scaled minute): a call that waits for the
        // lock returns only after it is released.
        qmtest::WaitUntil([&] { return answered.load(); }, std::chrono::seconds(60), std::chrono::milliseconds(10));
        released = true;
      });
      ASSERT_TRUE(qmtest::WaitUntil([&] { return held.load(); }));
    }
    const TQMControl::TRecording recording = control->AlarmRecording();
    bool refused = false;
    try {
      control->MoveDataStore(copy.string(), true);
    } catch (const EStoreBusy&) {
      refused = true;
    }
    const bool whileHeld = other ? !other->Released() : !released;
    answered = true;
    if (holder.joinable()) holder.join();
    other.reset();
    EXPECT_TRUE(whileHeld) << "the calls waited until the lock was released";
    EXPECT_EQ(recording, TQMControl::TRecording::Recorded);
    EXPECT_TRUE(refused) << "the copy is refused while the store is held";
    EXPECT_FALSE(std::filesystem::exists(copy));
    // Once the lock is free the copy is made.
    control->MoveDataStore(copy.string(), true);
    EXPECT_TRUE(std::filesystem::exists(copy));
    std::filesystem::remove(copy);
  }
}
