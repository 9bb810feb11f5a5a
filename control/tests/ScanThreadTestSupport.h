#pragma once
// A scan thread against the qmsim program: the controller built from a small grid on port 2, and a
// stand-in for the controller's state fields (atomics the test moves) whose handlers forward to
// the real controller. A pause of the thread does not wait: it moves the test's clock and the
// process clock (both its times) ahead instead, so waits of seconds (an overheated DCM, the ATEX
// rest, the comms checks) cost nothing.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "ScanTestSupport.h"
#include "control/QMControl_type.h"
#include "control/uScanController.h"
#include "control/uScanThread.h"
#include "core/base/QMConfig.h"
#include "core/model/tests/SystemTestModel.h"
#include "link/tests/SimulatorFixture.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"

namespace scanthreadtest {

class TestAccess final : public IScanControl {
 public:
  explicit TestAccess(TQMControl& aControl) : c(aControl) {}
  TProcessState ScanState() const override { return scan.load(); }
  TProcessState RecordingState() const override { return recording.load(); }
  TProcessState RecordingTestState() const override { return recordingTest.load(); }
  TQMScanMode ScanType() const override { return type.load(); }
  TAlarmResetState AlarmResetState() const override { return reset.load(); }
  TUserScanType UserZScanRequest() const override { return userRequest.load(); }
  TScanState UserZScanState() const override { return userState.load(); }
  TOhmicScanPattern ScanStyle() const override { return style.load(); }
  uint8_t VScanInterval() const override { return vInterval.load(); }
  TChargeState DischargeState() const override { return c.DischargeState(); }
  TChargeState RechargeState() const override { return csInactive; }
  double AlarmedVoltageCheckInterval() const override { return 0; }
  double AlarmedVoltageCheckLimit() const override { return 0; }
  bool VerboseErrorLog() const override { return false; }
  TRelays& Relays() const override { return c.Relays(); }
  void CopyConfigGrid(TQMDataGrid& aTarget) const override {
    auto lock = c.Grid().Lock();
    aTarget.SetColCount(c.Grid().ColCount());
    aTarget.SetRowCount(c.Grid().RowCount());
    for (int r = 0; r < c.Grid().RowCount(); ++r)
      for (int col = 0; col < c.Grid().ColCount(); ++col) aTarget.SetCells(col, r, c.Grid().Cells(col, r));
  }
  int LastFullColumn() const override { return -1; }
  int MinRecordingPeriod() const override { return minRecordingPeriod.load(); }
  std::string RecordingFilename() const override { return recordingFile; }
  void AssertBatteryAlarmState(TBattery* aBattery) override { c.AssertBatteryAlarmState(aBattery); }
  void OnBatteryDataReady(TBattery* aBattery, int aScanType) override { c.OnBatteryDataReady(aBattery, aScanType); }
  void ActivateRelaysAndAudibleAlarm() override { c.ActivateRelaysAndAudibleAlarm(); }
  void WriteChargeData(TBattery* aBattery) override { c.WriteChargeData(aBattery); }
  int GetVSensitivity(bool aCharging) const override { return c.GetVSensitivity(aCharging); }
  int GetV_Sensitivity() const override { return c.V_Sensitivity(); }
  TDateTime Now() const override { return TDateTime(now.load()); }

  void Advance(uint32_t aMilliseconds) { now.store(now.load() + aMilliseconds * plat::OneMillisecond); }

  TQMControl& c;
  std::atomic<TProcessState> scan{psStopped}, recording{psStopped}, recordingTest{psStopped};
  std::atomic<TQMScanMode> type{smVoltage};
  std::atomic<TAlarmResetState> reset{arNotRequested};
  std::atomic<TUserScanType> userRequest{rtNone};
  std::atomic<TScanState> userState{ssNotStarted};
  std::atomic<TOhmicScanPattern> style{ssSequential};
  std::atomic<uint8_t> vInterval{1};
  std::atomic<int> minRecordingPeriod{1};
  std::atomic<double> now{45365.5};  // 14 March 2024, noon
  std::string recordingFile;
};

// Battery 1: string 1 with eight cells on CU1 DCM1 and DCM2 and a clamp on CU1 channel 1; string 2
// with four cells on CU1 DCM3. Battery 2: string 1 with one cell on CU2 DCM1. All on port 2.
inline std::vector<systest::Row> DefaultGrid() {
  using systest::CellRow;
  std::vector<systest::Row> rows{systest::UnitRow(1), systest::ClampRow(1, 1, 1, "", "")};
  rows[0].ver = rows[1].ver = "02.20";
  for (int d = 1; d <= 2; ++d)
    for (int ch = 1; ch <= 4; ++ch) {
      rows.push_back(CellRow(1, d, ch, 1, 1, (d - 1) * 4 + ch));
      rows.back().ver = d == 1 ? "02.03" : "03.01";
    }
  for (int ch = 1; ch <= 4; ++ch) {
    rows.push_back(CellRow(1, 3, ch, 1, 2, ch));
    rows.back().ver = "02.10";
  }
  rows.push_back(systest::UnitRow(2, "T"));
  rows.push_back(CellRow(2, 1, 1, 2, 1, 1));
  for (auto& r : rows) r.pt = "2";
  return rows;
}

class ScanOnSimulator : public SimulatorFixture {
 protected:
  void SetUpScan(const std::vector<systest::Row>& aRows = DefaultGrid(), const std::string& aTimeouts = kTimeouts) {
    StartLoop({}, kShortRests, aTimeouts);
    std::string text = celltest::kHeader + "\r\n";
    for (const auto& r : aRows) text += r.Text() + "\r\n";
    qmtest::WriteFile(home_ / "batconfig.cfg", text);
    control = std::make_unique<TQMControl>(sink);
    control->Grid().LoadFromFile(control->full_config_filename(), false);
    ASSERT_TRUE(control->BuildBatteriesFromGrid(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    access = std::make_unique<TestAccess>(*control);
    access->recordingFile = (home_ / "BatteryData.QMR").string();
    NewThread();
    sim_.Command("reset-stats");
  }
  // A fresh scan thread (not started) whose pauses only move the test's clock.
  void NewThread() {
    thread.reset();
    thread = std::make_unique<TScanThread>(control->Config(), &control->Bms(), control->System(), *access);
    thread->SetParentHandle(sink);
    thread->Sleep = [this](uint32_t ms) {
      {
        std::lock_guard<std::mutex> g(sleepLock);
        sleeps.push_back(ms);
      }
      access->Advance(ms);
      advanceClock(std::chrono::milliseconds(ms));
      std::this_thread::yield();
    };
    auto& ctl = thread->Controller();
    ctl.Pause = thread->Sleep;
  }
  void TearDown() override {
    thread.reset();
    access.reset();
    control.reset();
  }

  // Frames of one command that the simulator received since the last reset.
  int Frames(const std::string& aCommand) {
    std::smatch m;
    const std::string stats = sim_.Command("stats");
    const std::regex re(" " + aCommand + "=(\\d+)");
    return std::regex_search(stats, m, re) ? std::stoi(m[1]) : 0;
  }
  TDCM& Dcm(int cu, int dcm) { return *control->System().ControlUnits().GetDCM(cu, dcm); }
  std::vector<uint32_t> Sleeps() {
    std::lock_guard<std::mutex> g(sleepLock);
    return sleeps;
  }

  plat::OffsetClock clock;
  plat::ScopedClock scopedClock{clock};
  // What a pause of the thread does to the process clock (a test on a manual clock of its own
  // moves that one).
  std::function<void(std::chrono::milliseconds)> advanceClock = [this](std::chrono::milliseconds d) { clock.Advance(d); };
  celltest::MainWindow window;
  std::shared_ptr<plat::RecordingSink> sink = std::make_shared<plat::RecordingSink>();
  std::unique_ptr<TQMControl> control;
  std::unique_ptr<TestAccess> access;
  std::unique_ptr<TScanThread> thread;
  std::mutex sleepLock;
  std::vector<uint32_t> sleeps;
};

}  // namespace scanthreadtest
