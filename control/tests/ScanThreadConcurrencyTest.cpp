// The controller's own scan thread against the qmsim program while other threads use the model:
// StartScanning reaches the running state through the DCM loop start-up, passes run while two
// readers build system summaries and the main thread (draining the window's queue) requests scans,
// resets alarms and disconnects a string; the stop request and the destruction in the middle of a
// pass return (the test's time-out would catch a hang).

#include <atomic>
#include <thread>

#include "ScanThreadTestSupport.h"
#include "control/uScanThread.h"
#include "core/model/Battery_string.h"
#include "core/model/ModelLock.h"
#include "core/model/uQMSystem.h"
#include "platform/MainThreadCall.h"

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
  // Drains the window's queue until the condition holds (or about a minute passed).
  template <class F>
  bool DrainUntil(F done) {
    for (int i = 0; i < 1200 && !done(); ++i) queue->WaitAndProcess(50);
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
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        auto summary = control->GetSimpleSystem(true);
        if (summary) ++summaries;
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
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(summaries.load(), 0);

  // A stop request ends the pass; the thread reports the stopped state.
  control->StopScanning();
  EXPECT_TRUE(DrainUntil([&] { return control->Stopped(); }));
  const std::string stats = sim_.Command("stats");
  EXPECT_NE(stats.find(" gap-violations=0 "), std::string::npos) << stats;

  // Started again, the controller is destroyed in the middle of a pass.
  ASSERT_TRUE(control->StartScanning(false));
  const int passes = control->ScanThread()->PassCount();
  EXPECT_TRUE(DrainUntil([&] { return control->ScanThread()->PassCount() > passes; }));
  queue->Shutdown();
  control.reset();
}
