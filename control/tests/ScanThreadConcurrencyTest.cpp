// The controller's own scan thread against the qmsim program while other threads use the model:
// StartScanning reaches the running state through the DCM loop start-up, passes run while two
// readers build system summaries and the main thread (draining the window's queue) requests scans,
// resets alarms and disconnects a string; the stop request and the destruction in the middle of a
// pass return (the test's time-out would catch a hang). Then the scan thread alone: a stop that
// comes before it took the start up, and a lost loop that leaves every string disabled.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "ScanThreadTestSupport.h"
#include "control/uScanThread.h"
#include "core/api/uSimpleObjects.h"
#include "core/model/Battery_string.h"
#include "core/model/ModelLock.h"
#include "core/model/uQMSystem.h"
#include "platform/Clock.h"
#include "platform/MainThreadCall.h"
#include "testsupport/RoundCounter.h"
#include "testsupport/TestSupport.h"

namespace {

class ControllerScanOnSimulator : public SimulatorFixture {
 protected:
  void SetUp() override {
    StartLoop();
    std::string text = celltest::kHeader + "\r\n";
    for (const auto& r : scanthreadtest::DefaultGrid()) text += r.Text() + "\r\n";
    qmtest::WriteFile(home_ / "batconfig.cfg", text);
    queue = std::make_shared<plat::MessageQueue>([](const plat::Message& m) { plat::DispatchMainThreadCall(m); });
    plat::SetMainWindow(queue);
    control = std::make_unique<TQMControl>(queue);
    control->Grid().LoadFromFile(control->full_config_filename(), false);
    ASSERT_TRUE(control->BuildBatteriesFromGrid(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  }
  void TearDown() override {
    queue->Shutdown();
    control.reset();
    plat::SetMainWindow(nullptr);
  }
  // Drains the window's queue until the condition holds or the time limit passed. The limit is
  // time on the clock: a wait counted in calls returned early whenever messages kept coming (each
  // call returns once it has handled what was queued), which a loaded machine's slower passes
  // turned into a failure.
  template <class F>
  bool DrainUntil(F done) {
    const auto end = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::minutes(2));
    while (!done() && std::chrono::steady_clock::now() < end) queue->WaitAndProcess(50);
    return done();
  }

  std::shared_ptr<plat::MessageQueue> queue;
  std::unique_ptr<TQMControl> control;
};

}  // namespace

TEST_F(ControllerScanOnSimulator, PassesRunWhileReadersAndTheMainThreadUseTheModelAndStopAndDestructionReturn) {
  // Without a scan thread the state goes back; the owner creates it after the controller.
  EXPECT_FALSE(control->StartScanning(false));
  control->CreateScanThread();
  ASSERT_TRUE(control->StartScanning(false));
  EXPECT_EQ(control->ScanState(), psRunning);
  ASSERT_NE(control->ScanThread(), nullptr);

  std::atomic<bool> stop{false};
  std::atomic<int> summaries{0};
  // Each reader reads during every round of the main thread, however the threads are scheduled.
  qmtest::RoundCounter rounds(2);
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i)
    readers.emplace_back([&, i] {
      while (!stop) {
        auto summary = control->GetSimpleSystem(true);
        if (summary) ++summaries;
        rounds.Ended(i);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });

  // The main thread's share: scan requests, alarm resets, a string disconnected and reconnected,
  // while the window's queue is drained.
  TBattery_string* string = control->System().GetStringByID(0, 1);
  EXPECT_TRUE(DrainUntil([&] { return control->ScanThread()->PassCount() >= 3; }));
  for (int round = 0; round < 5; ++round) {
    control->RequestVScan();
    control->ResetAllAlarms();
    {
      TModelWriteGuard g;
      string->SetUserDisabled(round % 2 == 0);
    }
    const int passes = control->ScanThread()->PassCount();
    EXPECT_TRUE(DrainUntil([&] { return control->ScanThread()->PassCount() > passes; })) << round;
    EXPECT_TRUE(rounds.WaitForEach()) << round;
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GE(summaries.load(), 2 * 2 * 5);

  // A stop request ends the pass; the thread reports the stopped state.
  control->StopScanning();
  EXPECT_TRUE(DrainUntil([&] { return control->Stopped(); }));
  const std::string stats = sim_.Command("stats");
  EXPECT_NE(stats.find(" gap-violations=0 "), std::string::npos) << stats;
  // The idle thread does not look for a reset on its own: the controller's request wakes it.
  control->ResetAllAlarms();
  EXPECT_TRUE(DrainUntil([&] { return control->AlarmResetState() == arNotRequested; }));

  // Started again, the controller is destroyed in the middle of a pass.
  ASSERT_TRUE(control->StartScanning(false));
  const int passes = control->ScanThread()->PassCount();
  EXPECT_TRUE(DrainUntil([&] { return control->ScanThread()->PassCount() > passes; }));
  queue->Shutdown();
  control.reset();
}

// ----------------------------------------------------------------------------------------------
// The scan thread alone on the simulator: the end of scanning and a lost loop.

using scanthreadtest::ScanOnSimulator;

// A stop that comes between the start and the moment the idle thread takes it up (the program
// stopped during its start-up) must still end scanning: before, the state stayed "stop requested"
// for ever and the program waited a minute for it.
TEST_F(ScanOnSimulator, AStopBeforeTheThreadTookTheStartUpStillEndsScanningWithoutAPass) {
  SetUpScan();
  std::atomic<int> stops{0};
  std::atomic<bool> restart{true};
  thread->OnAfterScanningStops = [&](bool& aRestart) {
    restart = aRestart;
    access->scan = psStopped;
    ++stops;
  };
  access->scan = psStopRequested;
  thread->Start();
  qmtest::WaitUntil([&] { return stops != 0; });
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(restart);
  EXPECT_EQ(thread->PassCount(), 0);
  EXPECT_EQ(Frames("SUA") + Frames("RVD") + Frames("SVD"), 0);
}

// Not scanning, the thread waits for the controller's word and looks for nothing on its own: an
// alarm reset, another, and a stop before it took the start up are each carried out once it is
// woken, and in between it makes no pause (before, it paused 10 ms at a time to look for them, a
// hundred wake-ups a second for years on an idle machine).
TEST_F(ScanOnSimulator, AnIdleThreadWakesOnlyForTheControllersRequests) {
  SetUpScan();
  std::atomic<int> resets{0}, stops{0};
  thread->OnUserResetAlarms = [&] {
    access->reset = arNotRequested;
    ++resets;
  };
  thread->OnAfterScanningStops = [&](bool&) {
    access->scan = psStopped;
    ++stops;
  };
  thread->Start();
  for (int round = 1; round <= 2; ++round) {
    access->reset = arRequested;
    thread->Wake();
    EXPECT_TRUE(qmtest::WaitUntil([&] { return resets == round; })) << round;
  }
  access->scan = psStopRequested;
  thread->Wake();
  EXPECT_TRUE(qmtest::WaitUntil([&] { return stops == 1; }));
  EXPECT_EQ(resets, 2);
  EXPECT_EQ(thread->PassCount(), 0);
  EXPECT_EQ(Sleeps(), std::vector<uint32_t>{}) << "the idle thread paused to look for work";
}

// A lost loop as its readers meet it: a "COM" row per string in the event store and an alarmed
// summary while the loop is lost, scanning that goes on while the comms checks may still bring the
// strings back (before, a loop that left every string disabled ended scanning for good), and the
// row ended when the unit answers again.
TEST_F(ScanOnSimulator, ALostLoopIsRecordedAndScanningGoesOnUntilTheCommsCheckBringsItBack) {
  QM_REQUIRE_TOOL("sqlite3");
  SetUpScan();
  TScanController& ctl = thread->Controller();
  plat::ManualClock clock;
  plat::ScopedClock use(clock);
  InitializeLink();  // the link's stopwatch on the test's clock: its rests move it a little
  const TDateTime base(45365.5);
  auto rows = [&] {
    control->FlushStore();
    return qmtest::Sqlite3(home_ / "quellmark.db3",
                           "SELECT AlarmType, BatteryNo, StringNo, DisplayName, DisplayNo, EndStyle FROM AlarmRecord "
                           "ORDER BY ID;")
        .output;
  };
  // Both units lost ten minutes ago: every string is disabled by the system.
  clock.SetLocal(base - 10 * plat::OneMinute);
  ctl.SetCUStringsEnabled(1, false);
  ctl.SetCUStringsEnabled(2, false);
  ctl.SetCUStringsEnabled(2, false);  // a second report of the same loss adds nothing
  EXPECT_EQ(rows(), "COM|1|1|CU 1|1|1\nCOM|1|2|CU 1|1|1\nCOM|2|1|CU 2|2|1\n");
  {
    const auto summary = control->GetSimpleSystem(true);
    EXPECT_TRUE(summary->alarmed);
    ASSERT_EQ(summary->batteries.size(), 2u);
    EXPECT_TRUE(summary->batteries[0].alarmed);
    EXPECT_EQ(summary->batteries[0].status, "disabled");
    ASSERT_FALSE(summary->batteries[0].strings.empty());
    EXPECT_TRUE(summary->batteries[0].strings[0].alarmed);
  }

  // Ten minutes later CU1 answers again and CU2 stays silent; the first background pass checks both.
  clock.Advance(std::chrono::minutes(10));
  sim_.Command("fault CU2 * noreply");
  std::atomic<int> stops{0};
  thread->OnAfterScanningStops = [&](bool&) {
    access->scan = psStopped;
    ++stops;
  };
  access->type = smBackground;
  access->scan = psRunning;
  thread->Start();
  auto enabled = [&] {
    TModelReadGuard g;
    return !control->System().GetStringByID(0, 0)->disabled() && !control->System().GetStringByID(0, 1)->disabled();
  };
  qmtest::WaitUntil([&] { return enabled(); });
  EXPECT_TRUE(enabled());
  EXPECT_EQ(stops, 0) << "scanning ended while the lost strings could still come back";
  EXPECT_EQ(rows(), "COM|1|1|CU 1|1|2\nCOM|1|2|CU 1|1|2\nCOM|2|1|CU 2|2|1\n");
  {
    TModelReadGuard g;
    EXPECT_TRUE(control->System().GetStringByID(1, 0)->disabled());
  }
  const auto summary = control->GetSimpleSystem(true);
  EXPECT_TRUE(summary->alarmed);  // battery 2 is still lost
  EXPECT_FALSE(summary->batteries[0].alarmed);
  EXPECT_TRUE(summary->batteries[1].alarmed);
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(home_ / "logfiles")) log += qmtest::ReadFile(e.path());
  EXPECT_NE(log.find("System re-enabled"), std::string::npos);
  // The thread still runs and reads the test's clock and counters: it ends before they go.
  thread.reset();
}

// The operator's reset of all alarms while the loop is still lost: every open row ends (EndStyle
// 3), and each string the link lost gets a new "COM" row at once, which the unit's return ends
// (EndStyle 2); a string the operator disabled gets none. Before, the reset left no open row for a
// loop still lost, and its return ended nothing.
TEST_F(ScanOnSimulator, AResetWhileTheLoopIsLostEndsItsRowsAndStartsThemAgain) {
  QM_REQUIRE_TOOL("sqlite3");
  SetUpScan();
  TScanController& ctl = thread->Controller();
  auto rows = [&] {
    control->FlushStore();
    return qmtest::Sqlite3(home_ / "quellmark.db3",
                           "SELECT AlarmType, BatteryNo, StringNo, DisplayName, EndStyle FROM AlarmRecord ORDER BY ID;")
        .output;
  };
  {
    TModelWriteGuard g;
    control->System().GetStringByID(1, 0)->SetUserDisabled(true);
  }
  ctl.SetCUStringsEnabled(1, false);
  ctl.SetCUStringsEnabled(2, false);
  ASSERT_EQ(rows(), "COM|1|1|CU 1|1\nCOM|1|2|CU 1|1\n");

  // The scan thread carries the reset out even while nothing scans; the new rows of the units
  // still lost come after the reset's hook, so they are waited for.
  thread->OnUserResetAlarms = [&] {
    access->reset = arNotRequested;
    control->OnUserResetAlarms();
  };
  access->reset = arRequested;
  thread->Start();
  const std::string restarted = "COM|1|1|CU 1|3\nCOM|1|2|CU 1|3\nCOM|1|1|CU 1|1\nCOM|1|2|CU 1|1\n";
  qmtest::WaitUntil([&] { return rows() == restarted; });
  ASSERT_EQ(access->reset, arNotRequested);
  EXPECT_EQ(rows(), restarted);

  ctl.SetCUStringsEnabled(1, true);
  EXPECT_EQ(rows(), "COM|1|1|CU 1|3\nCOM|1|2|CU 1|3\nCOM|1|1|CU 1|2\nCOM|1|2|CU 1|2\n");
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(home_ / "logfiles")) log += qmtest::ReadFile(e.path());
  EXPECT_NE(log.find("User manually ended 2 alarms on server"), std::string::npos) << log;
}

// Scanning with every string disabled goes on only while a string the system disabled may still
// come back: not after the hour of comms checks, and never for strings the user disabled.
TEST_F(ScanOnSimulator, AWhollyDisabledSystemScansOnOnlyWhileALostStringIsStillChecked) {
  SetUpScan();
  plat::ManualClock clock;
  plat::ScopedClock use(clock);
  InitializeLink();  // the link's stopwatch on the test's clock: its rests move it a little
  clock.SetLocal(TDateTime(45365.5));
  struct Case {
    const char* what;
    double lostMinutesAgo;  // < 0: disabled by the user
    bool scansOn;
  } cases[] = {
      {"lost 10 minutes ago", 10, true},
      {"lost 61 minutes ago", 61, false},
      {"disabled by the user", -1, false},
  };
  auto eachString = [&](const std::function<void(TBattery_string&)>& aDo) {
    for (int b = 0; b < 2; ++b)
      for (int s = 0; s < control->System().GetStringCount(b); ++s) {
        TModelWriteGuard g;
        aDo(*control->System().GetStringByID(b, s));
      }
  };
  for (const Case& c : cases) {
    NewThread();
    sim_.Command("fault * * noreply");
    eachString([&](TBattery_string& string) {
      string.SetUserDisabled(false);
      string.EnableAllCells();
      if (c.lostMinutesAgo < 0) {
        string.SetUserDisabled(true);
      } else {
        string.disable_all_cells();
      }
    });
    if (c.lostMinutesAgo > 0) clock.Advance(std::chrono::seconds(static_cast<int64_t>(c.lostMinutesAgo * 60)));
    std::atomic<int> stops{0};
    thread->OnAfterScanningStops = [&](bool&) {
      access->scan = psStopped;
      ++stops;
    };
    access->type = smBackground;
    access->scan = psRunning;
    thread->Start();
    if (c.scansOn) {
      qmtest::WaitUntil([&] { return thread->PassCount() >= 3; });
      EXPECT_GE(thread->PassCount(), 3) << c.what;
      EXPECT_EQ(stops, 0) << c.what;
      // A stop still ends it at once.
      access->scan = psStopRequested;
    }
    qmtest::WaitUntil([&] { return stops != 0; });
    EXPECT_EQ(stops, 1) << c.what;
    if (!c.scansOn) {
      EXPECT_EQ(thread->PassCount(), 1) << c.what;
    }
    thread.reset();
    sim_.Command("clear");
  }
}

