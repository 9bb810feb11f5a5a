// The scan side of the controller under threads: alarms saved by a scan-thread stand-in while the
// main thread copies the event database again and again; the one message that waits for the main
// window (seAfterCurrentTempScan) sent while the window's handler reads the model, refused under
// the model lock and released when the window's queue shuts down; the automatic restart run by the
// thread that drains the window's queue.

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <thread>

#include "ControlTestSupport.h"
#include "ScanTestSupport.h"
#include "platform/MainThreadCall.h"
#include "lib/json/Json.h"
#include "lib/orm/SQLite3/SQLite3CommonsSerializer.h"
#include "store/uDatastore.h"
#include "store/uSQLRecords.h"
#include "testsupport/RoundCounter.h"

using controltest::Fixture;
using systest::CellRow;
using systest::Row;
using systest::UnitRow;

namespace {

std::vector<Row> Rows() {
  std::vector<Row> rows{UnitRow(1)};
  for (int c = 1; c <= 4; ++c) rows.push_back(CellRow(1, 1, c, 1, 1, c));
  return rows;
}

class ScanThreads : public Fixture {
 protected:
  scantest::ScopedClosedLink link;
  // A window whose queue this (the main) thread drains.
  std::shared_ptr<plat::MessageQueue> queue = std::make_shared<plat::MessageQueue>([this](const plat::Message& m) {
    if (plat::DispatchMainThreadCall(m)) return;
    if (m.msg == WM_SYSTEM_EVENT && m.wParam == seAfterCurrentTempScan) {
      // The main window reads the model's figures while the scan thread waits.
      TModelReadGuard g;
      minCurrent = control->System().MinBatteryCurrent();
      ++handled;
    }
  });
  std::atomic<int> handled{0};
  double minCurrent = 0;

  void SetUp() override {
    WriteGrid(Rows());
    control = std::make_unique<TQMControl>(queue);
    Build();
  }
  void TearDown() override {
    queue->Shutdown();
    control.reset();
  }
  // Drains the window's queue until aDone.
  void Drain(const std::atomic<bool>& aDone) {
    while (!aDone.load()) queue->WaitAndProcess(5);
    queue->ProcessMessages();
  }
};

}  // namespace

TEST_F(ScanThreads, AlarmsSavedWhileTheDatabaseIsCopiedAllLandInTheLiveFile) {
  QM_REQUIRE_TOOL("sqlite3");
  constexpr int kRounds = 150;
  std::atomic<bool> done{false};
  // The copies are made while the alarms are saved, every 30 rounds, however the threads are
  // scheduled; before, the scan could end before the first copy began.
  qmtest::RoundCounter copied(1);
  std::atomic<bool> allMet{true};
  std::thread scan([&] {
    for (int round = 0; round < kRounds; ++round) {
      if (round % 30 == 0 && !copied.WaitForEach()) allMet = false;
      TModelWriteGuard g;
      TCell_panel* cell = control->System().GetCellByID(0, 0, round % 4);
      cell->SetVoltage(2.7, 1, 0);  // a start: a new row
      cell->SetVoltage(2.2, 1, 0);  // its end: the row closed
    }
    done = true;
  });
  int copies = 0;
  while (!done.load()) {
    control->MoveDataStore((home / "copies" / ("events" + std::to_string(copies % 3) + ".db3")).string(), true);
    ++copies;
    queue->ProcessMessages();
    copied.Ended(0);
  }
  scan.join();
  EXPECT_TRUE(allMet.load()) << "the copies did not meet the scan's rounds";
  EXPECT_GE(copies, 2 * kRounds / 30);
  EXPECT_EQ(Sql("SELECT COUNT(*), SUM(EndStyle = 2) FROM AlarmRecord;"),
            std::to_string(kRounds) + "|" + std::to_string(kRounds) + "\n");
  EXPECT_EQ(Sql("pragma integrity_check"), "ok\n");
}

// Web threads read what the scan thread writes (the last save, the last full data set, the
// controller as JSON) and use the event store (the cycles with their events, as the cycles route
// writes them) while the scan thread's stand-in stores passes and closes days and the main thread
// copies the database again and again: every reader meets a value and an open store.
TEST_F(ScanThreads, WebReadersMeetTheScanFieldsAndAnOpenStoreWhileTheStoreMoves) {
  TCycleRecord cycle;
  cycle.State = ccsEnded;
  cycle.BatteryNo = 1;
  cycle.StartTime = plat::EncodeDateTime(2024, 3, 1, 0, 0, 0, 0);
  ASSERT_TRUE(control->DataStore()->Save(&cycle));
  TEventRecord episode;
  episode.Cycle.SetID(cycle.ID());
  episode.BatteryNo = 1;
  episode.AmpHours = 12.5;
  ASSERT_TRUE(control->DataStore()->Save(&episode));

  std::atomic<bool> done{false};
  const std::function<void()> readers[] = {
      [&] {
        EXPECT_GE(control->LastFullColumn(), -1);
        EXPECT_GT(control->Last_save().value, 0);
      },
      [&] { EXPECT_FALSE(control->ToJson()->AsJSonUtf8(false, true).empty()); },
      [&] {
        auto store = control->DataStore();
        ASSERT_TRUE(store);
        std::unique_ptr<plat::TObjectList> cycles = store->FindAllCycles(0);
        ASSERT_EQ(cycles->Count(), 1);
        const std::string json = kor::ObjectToJsonText(cycles->Items(0));
        EXPECT_NE(json.find("\"AmpHours\":12.5"), std::string::npos) << json;
      },
  };
  // Every web reader and the copier meet the scan's rounds, every 10 of them, however the threads
  // are scheduled; before, the scan could end before a reader or the first copy began.
  const int kWeb = static_cast<int>(std::size(readers));
  qmtest::RoundCounter rounds(kWeb + 1);
  std::atomic<bool> allMet{true};
  std::vector<std::thread> web;
  for (int i = 0; i < kWeb; ++i)
    web.emplace_back([&, i] {
      while (!done.load()) {
        readers[i]();
        rounds.Ended(i);
      }
    });
  std::thread scan([&] {
    for (int round = 0; round < 30; ++round) {
      if (round % 10 == 0 && !rounds.WaitForEach()) allMet = false;
      scantest::Pass(*control, smVoltage);
      TQMControlScanPeer::SetLastSave(*control, control->Last_save() - 1);
      control->ChooseScanType();  // the day closes
      scantest::SetVoltage(*control, 0, 0, round % 4, 2.7);
      scantest::SetVoltage(*control, 0, 0, round % 4, 2.2);
    }
    done = true;
  });
  int copies = 0;
  while (!done.load()) {
    control->MoveDataStore((home / "copies" / ("events" + std::to_string(copies % 3) + ".db3")).string(), true);
    ++copies;
    queue->ProcessMessages();
    rounds.Ended(kWeb);
  }
  scan.join();
  for (auto& t : web) t.join();
  EXPECT_TRUE(allMet.load()) << "a reader or the copies did not meet the scan's rounds";
  EXPECT_GE(copies, 2 * 30 / 10);
  EXPECT_EQ(control->RolloverCount(), 30);
  EXPECT_GE(control->LastFullColumn(), -1);
}

TEST_F(ScanThreads, TheWaitingMessageCompletesWhileTheWindowReadsTheModel) {
  std::atomic<bool> done{false};
  std::thread scan([&] {
    for (int i = 0; i < 50; ++i) control->OnAfterSystemCurrent();
    done = true;
  });
  Drain(done);
  scan.join();
  EXPECT_EQ(handled.load(), 50);
}

TEST_F(ScanThreads, TheWaitingMessageIsRefusedUnderTheModelLock) {
  std::atomic<bool> refused{false};
  std::thread scan([&] {
    TModelWriteGuard g;
    try {
      control->OnAfterSystemCurrent();
    } catch (const EModelAssertion&) {
      refused = true;
    }
  });
  scan.join();
  EXPECT_TRUE(refused.load());
  EXPECT_EQ(queue->Pending(), 0u);
}

TEST_F(ScanThreads, ShuttingTheWindowsQueueDownReleasesAWaitingSender) {
  std::atomic<bool> returned{false};
  std::thread scan([&] {
    control->OnAfterSystemCurrent();
    returned = true;
  });
  // The message waits in the queue; nobody drains it.
  while (queue->Pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  queue->Shutdown();
  scan.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(ScanThreads, TheAutomaticRestartRunsOnTheThreadThatDrainsTheQueue) {
  std::atomic<std::thread::id> startedOn{};
  control->OnStartup_Fail = [&] { startedOn = std::this_thread::get_id(); };
  std::atomic<bool> done{false};
  std::thread scan([&] {
    bool restart = true;
    control->OnAfterScanningStops(restart);
    done = !restart;
  });
  scan.join();
  ASSERT_TRUE(done.load());
  EXPECT_EQ(startedOn.load(), std::thread::id());  // not on the scan thread
  queue->ProcessMessages();
  EXPECT_EQ(startedOn.load(), std::this_thread::get_id());
}
