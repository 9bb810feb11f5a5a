// The scan side of the controller under threads: alarms saved by a scan-thread stand-in while the
// main thread copies the event database again and again; the one message that waits for the main
// window (seAfterCurrentTempScan) sent while the window's handler reads the model, refused under
// the model lock and released when the window's queue shuts down; the automatic restart run by the
// thread that drains the window's queue.

#include <atomic>
#include <chrono>
#include <thread>

#include "ControlTestSupport.h"
#include "ScanTestSupport.h"
#include "platform/MainThreadCall.h"
#include "store/uDatastore.h"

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
  std::thread scan([&] {
    for (int round = 0; round < kRounds; ++round) {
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
  }
  scan.join();
  EXPECT_GT(copies, 0);
  EXPECT_EQ(Sql("SELECT COUNT(*), SUM(EndStyle = 2) FROM AlarmRecord;"),
            std::to_string(kRounds) + "|" + std::to_string(kRounds) + "\n");
  EXPECT_EQ(Sql("pragma integrity_check"), "ok\n");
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
