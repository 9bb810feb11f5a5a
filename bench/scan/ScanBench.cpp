// A full voltage pass of the scan thread over one control unit with 16 DCMs (64 cells) through the
// qmsim simulator at 9600 baud with strict gaps (a command that comes before its unit's rest is left
// unanswered, so a pass that does not keep the rests fails). Beside it the floor the line allows:
// the wire time of every frame and reply of the pass computed from their bytes (10 bits a byte),
// plus the rest of 10 ms the unit needs after each RVD reply before its next command. The pass's
// commands are counted by the simulator ("stats"), so a pass that sends anything else shows.
// Goal: within 3 % of the floor.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "control/QMControl_type.h"
#include "control/uScanController.h"
#include "control/uScanThread.h"
#include "core/base/dmLanguage.h"
#include "core/files/QMDataGrid.h"
#include "core/model/uChargeData.h"
#include "core/model/uQMSystem.h"
#include "link/PComm.h"
#include "platform/Clock.h"
#include "link/QMComms.h"
#include "tools/qmsim/SimProcess.h"

class TScanThreadPeer {
 public:
  static TScanResult ScanSystem(TScanThread& t, TQMScanMode aType) { return t.ScanSystem(aType); }
};

namespace {

constexpr int kDcms = 16;
constexpr int kBaud = 9600;
constexpr double kBitsPerByte = 10;
constexpr double kRvdRestMs = 10;
const char* kHeader =
    "PC,PT,CU,DCM,CH,TY,CT,TP,VF,VT,ZI,HY,Battlbl,Strlbl,Celllbl,Bat No,Str No,Blk Fr,Blk To,Ver,HV,LV,HZ,LZ,HT,LT,HC,LC,SP1";

double WireMs(int aBytes) { return aBytes * kBitsPerByte * 1000.0 / kBaud; }

// The controller's state as a running voltage pass sees it.
class PassAccess final : public IScanControl {
 public:
  explicit PassAccess(TQMControl& aControl) : c(aControl) {}
  TProcessState ScanState() const override { return psRunning; }
  TProcessState RecordingState() const override { return psStopped; }
  TProcessState RecordingTestState() const override { return psStopped; }
  TQMScanMode ScanType() const override { return smVoltage; }
  TAlarmResetState AlarmResetState() const override { return arNotRequested; }
  TUserScanType UserZScanRequest() const override { return rtNone; }
  TScanState UserZScanState() const override { return ssNotStarted; }
  TOhmicScanPattern ScanStyle() const override { return ssSequential; }
  uint8_t VScanInterval() const override { return 1; }
  TChargeState DischargeState() const override { return csInactive; }
  TChargeState RechargeState() const override { return csInactive; }
  double AlarmedVoltageCheckInterval() const override { return 0; }
  double AlarmedVoltageCheckLimit() const override { return 0; }
  bool VerboseErrorLog() const override { return false; }
  TRelays& Relays() const override { return c.Relays(); }
  void CopyConfigGrid(TQMDataGrid&) const override {}
  int LastFullColumn() const override { return -1; }
  int MinRecordingPeriod() const override { return 1; }
  std::string RecordingFilename() const override { return {}; }
  void AssertBatteryAlarmState(TBattery* aBattery) override { c.AssertBatteryAlarmState(aBattery); }
  void OnBatteryDataReady(TBattery* aBattery, int aScanType) override { c.OnBatteryDataReady(aBattery, aScanType); }
  void ActivateRelaysAndAudibleAlarm() override {}
  void WriteChargeData(TBattery*) override {}
  int GetVSensitivity(bool aCharging) const override { return c.GetVSensitivity(aCharging); }
  int GetV_Sensitivity() const override { return 5; }
  TDateTime Now() const override { return plat::Now(); }

 private:
  TQMControl& c;
};

struct Installation {
  std::filesystem::path home;
  qmsim::SimProcess sim;
  std::unique_ptr<TQMControl> control;
  std::unique_ptr<PassAccess> access;
  std::unique_ptr<TScanThread> thread;
  bool ok = false;

  Installation() {
    char tmpl[] = "/tmp/qm-scanbench-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    home = tmpl;
    ::setenv("QUELLMARK_HOME", tmpl, 1);
    TdmLang::CreateInstance();
    std::ofstream(home / "installation.ini") << "[Loop]\nBaud=" << kBaud << "\n[DCM]\nModel=dcm3\nFirmware=02.03\n"
                                             << "Voltage=12.8\n[CU1]\nFirmware=02.20\nDCMs=" << kDcms << "\n";
    {
      std::ofstream grid(home / "batconfig.cfg");
      grid << kHeader << "\r\n1,2,1,0,,C,,,,,,,,,,,,,,02.20,,,,,,,,,\r\n";
      for (int d = 1; d <= kDcms; ++d)
        for (int ch = 1; ch <= 4; ++ch)
          grid << "1,2,1," << d << "," << ch << ",Z,,,,,,ZV,Battery 1,String 1," << (d - 1) * 4 + ch << ",1,1,"
               << (d - 1) * 4 + ch << ",,02.03,13.800,12.000,5.000,,,,,,\r\n";
    }
    std::string err;
    if (!sim.Start(QMSIM_PROGRAM,
                   {"--strict-gaps", "--link", (home / "dev" / "COM2").string(), (home / "installation.ini").string()},
                   err)) {
      std::fprintf(stderr, "qmsim: %s\n", err.c_str());
      return;
    }
    control = std::make_unique<TQMControl>(nullptr);
    control->Grid().LoadFromFile(control->full_config_filename(), false);
    if (!control->BuildBatteriesFromGrid(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) return;
    access = std::make_unique<PassAccess>(*control);
    thread = std::make_unique<TScanThread>(control->Config(), &control->Bms(), control->System(), *access);
    ok = true;
  }
  ~Installation() {
    thread.reset();
    control.reset();
    sim.Stop();
    TdmLang::DestroyInstance();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  int Frames(const std::string& aCommand) {
    std::smatch m;
    const std::string stats = sim.Command("stats");
    const std::regex re(" " + aCommand + "=(\\d+)");
    return std::regex_search(stats, m, re) ? std::stoi(m[1]) : 0;
  }
};

void BM_VoltagePass16Dcms(benchmark::State& state) {
  Installation inst;
  if (!inst.ok) {
    state.SkipWithError("the installation did not start");
    return;
  }
  // The first pass opens the port and lets the link's start-up rests pass.
  TScanThreadPeer::ScanSystem(*inst.thread, smVoltage);
  inst.sim.Command("reset-stats");
  std::chrono::nanoseconds total{0};
  int passes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (TScanThreadPeer::ScanSystem(*inst.thread, smVoltage) != srScanComplete) state.SkipWithError("a pass failed");
    total += std::chrono::steady_clock::now() - t0;
    ++passes;
  }
  const int rvd = inst.Frames("RVD");
  const std::string stats = inst.sim.Command("stats");
  if (rvd != kDcms * passes || stats.find(" gap-violations=0 ") == std::string::npos ||
      stats.find(" faults=0 ") == std::string::npos)
    state.SkipWithError(("unexpected traffic: " + stats).c_str());
  // Every RVD: a 4-byte frame and a 24-byte reply on the wire, then the unit's rest.
  const double floorMs = kDcms * (WireMs(4) + WireMs(24) + kRvdRestMs);
  const double passMs = std::chrono::duration<double, std::milli>(total).count() / passes;
  state.counters["pass_ms"] = passMs;
  state.counters["wire_plus_rest_ms"] = floorMs;
  state.counters["above_floor_pct"] = (passMs / floorMs - 1) * 100;
}
BENCHMARK(BM_VoltagePass16Dcms)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
