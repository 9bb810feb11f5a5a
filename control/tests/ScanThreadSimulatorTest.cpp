// The scan controller and the scan thread against the qmsim program: the commands a pass sends
// (counted by the simulator's "stats"), faults injected into the replies, the pauses on the test's
// clock, the order of an ohmic pass, the comms checks, the end of scanning, and the surveillance
// recording file.

#include <algorithm>
#include <array>
#include <map>
#include <fstream>
#include <optional>

#include "ScanThreadTestSupport.h"
#include "core/base/ControlUnit.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/TProbe_type.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "platform/CommandLine.h"
#include "testsupport/TestSupport.h"
#include "core/model/tests/TestLimit.h"

class TScanThreadPeer {
 public:
  static TScanResult ScanSystem(TScanThread& t, TQMScanMode aType) { return t.ScanSystem(aType); }
  static bool CommsCheckDue(TScanThread& t, TBattery_string* s, TQMScanMode aType) { return t.CommsCheckDue(s, aType); }
  static bool LostStringsAwaitCheck(const TScanThread& t) { return t.LostStringsAwaitCheck(); }
  static void RecordingLoop(TScanThread& t) { t.RecordingLoop(); }
  static void UpdateStringThermalState(TScanThread& t, TBattery_string* s) { t.UpdateStringThermalState(s); }
};

using scanthreadtest::ScanOnSimulator;

namespace {

std::string LogText(const qmtest::ScopedHome& home) {
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(home / "logfiles")) all += qmtest::ReadFile(e.path());
  return all;
}

// Every command to a silent unit waits out the reply time-out. Cases whose units never answer
// count attempts, not waits, so they wait a tenth of the usual second.
const char* const kSilentLoopTimeouts = "ILA=20\nSUA=50\nDefault=100\nRZD=1000\n";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What the window heard of a lost loop, in order: "read error" (with its scan type), "healing",
// "healed", "given up", "CU disabled".
std::vector<std::string> LoopNotices(const std::vector<plat::RecordingSink::Record>& aRecords) {
  std::vector<std::string> out;
  for (const auto& r : aRecords) {
    if (r.message.msg != WM_SYSTEM_EVENT) continue;
    if (const TCellReadError* e = r.message.As<TCellReadError>())
      out.push_back("read error CU " + std::to_string(e->CUNo) + " DCM " + std::to_string(e->DCMNo) + " code " +
                    std::to_string(e->ErrorNo) + " scan type " + std::to_string(e->ScanType));
    if (const TLoopRepair* repair = r.message.As<TLoopRepair>(); repair && r.message.wParam == seCUError)
      out.push_back(std::string(repair->Stage == lsHealing ? "healing" : repair->Stage == lsHealed ? "healed" : "given up") +
                    " CU " + std::to_string(repair->CUNo) + " (" + std::to_string(repair->Attempts) + " attempts)");
    if (r.message.wParam == seCUDisabled) out.push_back("CU " + std::to_string(r.message.lParam) + " disabled");
  }
  return out;
}

// The cells of each control unit that show that they are not read, and those in the grey of such a
// cell, as "CU1 16/16 grey 16".
std::string UnreadCells(TQMSystem& aSystem) {
  TModelReadGuard g;
  std::map<int, std::array<int, 3>> units;  // all, not read, grey
  for (int b = 0; b < aSystem.Batteries().Count(); ++b)
    for (int s = 0; s < aSystem.Batteries().Items(b)->StringCount(); ++s) {
      const TBattery_string* string = aSystem.Batteries().Items(b)->Strings(s);
      for (int c = 0; c < string->CellCount(); ++c) {
        const TCell_panel* cell = string->GetCells(c);
        auto& counts = units[cell->CUNo()];
        ++counts[0];
        counts[1] += cell->LoopLost();
        counts[2] += cell->State() == clCellDisabled;
      }
    }
  std::string out;
  for (const auto& [unit, counts] : units)
    out += (out.empty() ? "" : ", ") + ("CU" + std::to_string(unit)) + " " + std::to_string(counts[1]) + "/" +
           std::to_string(counts[0]) + " grey " + std::to_string(counts[2]);
  return out;
}

}  // namespace

TEST_F(ScanOnSimulator, AVoltagePassReadsEachDcmOnceAndSelectsEachControlUnitOnce) {
  SetUpScan();
  // DCM3 takes snapshots (GSD), the others RVD.
  {
    TModelWriteGuard g;
    Dcm(1, 3).Model = DCM5;
    Dcm(1, 3).Options = TDCMOptionSet{dcmOptOhmic, dcmOptVoltage, dcmOptTemperature, dcmOptRipple};
  }
  access->scan = psRunning;
  EXPECT_EQ(TScanThreadPeer::ScanSystem(*thread, smVoltage), srScanComplete);
  // Four cells a DCM: one RVD for DCM1, one for DCM2, one for CU2's DCM; one SVD and one GSD for
  // DCM3. The currents are read once a string's first DCM (XTR is never needed: the clamp is on
  // channel 1 of the unit's own block).
  EXPECT_EQ(Frames("GSD"), 1);
  EXPECT_EQ(Frames("SVD"), 1);
  // Three DCMs by RVD, and the unit's block (the clamp) at the start of each of the four DCMs.
  EXPECT_EQ(Frames("RVD"), 3 + 4);
  const std::string stats = sim_.Command("stats");
  EXPECT_NE(stats.find(" gap-violations=0 "), std::string::npos) << stats;
  TModelReadGuard g;
  const TBattery_string* s1 = control->System().GetStringByID(0, 0);
  EXPECT_NEAR(s1->GetCells(0)->Voltage(), 2.101, 1e-3);
  EXPECT_NEAR(s1->GetCells(7)->Voltage(), 2.08, 5e-3);
  EXPECT_NEAR(control->System().GetStringByID(0, 1)->GetCells(3)->Voltage(), 2.23, 5e-3);
  EXPECT_NEAR(s1->GetCurrentClamps(0)->reading(), 12.5, 0.1);
}

TEST_F(ScanOnSimulator, TheScanControllerCachesWithinAPassAndReadsAgainWhenForced) {
  SetUpScan();
  TScanController& ctl = thread->Controller();
  struct Step {
    const char* what;
    std::function<bool()> read;
    int rvd, xtr;  // totals after the step
  } steps[] = {
      {"first read of DCM1", [&] { return ctl.MeasureVoltage(Dcm(1, 1), false); }, 1, 0},
      {"DCM1 again: cached", [&] { return ctl.MeasureVoltage(Dcm(1, 1), false); }, 1, 0},
      {"DCM1 forced", [&] { return ctl.MeasureVoltage(Dcm(1, 1), true); }, 2, 0},
      {"a new pass reads again", [&] { ctl.ResetCache(); return ctl.MeasureVoltage(Dcm(1, 1), false); }, 3, 0},
  };
  for (const Step& s : steps) {
    EXPECT_TRUE(s.read()) << s.what;
    EXPECT_EQ(Frames("RVD"), s.rvd) << s.what;
  }
  EXPECT_NEAR(Dcm(1, 1).Data.Voltage[3], 2.104, 5e-3);
}

TEST_F(ScanOnSimulator, ProbesOfOneUnitShareItsBlockUntilTheCacheIsReset) {
  SetUpScan();
  TScanController& ctl = thread->Controller();
  // A clamp row read as the model reads it, on channel 6 (current 2 of the XTR block).
  systest::Row row = systest::ClampRow(1, 1, 1, "", "");
  row.pt = "2", row.ch = "6", row.ver = "02.20";
  qmtest::WriteFile(home_ / "probe.cfg", celltest::kHeader + "\r\n" + row.Text() + "\r\n");
  TQMDataGrid grid;
  grid.LoadFromFile((home_ / "probe.cfg").string(), false);
  TCurrent_clamp second(0, grid, 1);
  TCurrent_clamp& first = *control->System().GetStringByID(0, 0)->GetCurrentClamps(0);
  EXPECT_NEAR(ctl.GetDataForProbe(second), -30, 0.1);
  EXPECT_NEAR(ctl.GetDataForProbe(second), -30, 0.1);
  EXPECT_EQ(Frames("XTR"), 1);
  EXPECT_NEAR(ctl.GetDataForProbe(first), 12.5, 0.1);
  EXPECT_EQ(Frames("RVD"), 1);
  ctl.ResetCurrentTempCache();
  ctl.GetDataForProbe(second);
  EXPECT_EQ(Frames("XTR"), 2);
}

// A unit that stays silent: its loop is healed thirty times, then its strings are disabled. The
// window hears of the loss and of the healing as they happen, and the unit's cells show that they
// are not read from the failed read on, while the healing goes on (before, nothing told the window
// until the strings were disabled, a minute and more later at the usual rests); so do the other
// unit's, since the attempts hold the scan (before, they kept the colours of readings that were not
// being taken). The window hears that the healing was given up once the strings are disabled.
TEST_F(ScanOnSimulator, ALoopThatStaysSilentIsRepairedThirtyTimesThenItsStringsAreDisabledOnce) {
  SetUpScan(scanthreadtest::DefaultGrid(), kSilentLoopTimeouts);
  access->scan = psRunning;  // a stopped scan ends the repair at once
  TScanController& ctl = thread->Controller();
  sim_.Command("fault CU1 * noreply");
  sink->Take();
  std::vector<std::string> heardWhileHealing;
  std::string unreadWhileHealing;
  ctl.Terminated = [&] {
    if (unreadWhileHealing.empty() && Frames("SUA") > 0) {
      unreadWhileHealing = UnreadCells(control->System());
      heardWhileHealing = LoopNotices(sink->Take());
    }
    return false;
  };
  EXPECT_FALSE(ctl.MeasureVoltage(Dcm(1, 1), false));
  EXPECT_EQ(Frames("SUA"), 30);
  EXPECT_EQ(heardWhileHealing, (std::vector<std::string>{"read error CU 1 DCM 1 code 4 scan type 2",
                                                         "healing CU 1 (30 attempts)"}));
  EXPECT_EQ(unreadWhileHealing, "CU1 12/12 grey 12, CU2 0/1 grey 1");
  // Disabled now: grey as cells that are not read, no longer marked so; the other unit's read again.
  EXPECT_EQ(UnreadCells(control->System()), "CU1 0/12 grey 12, CU2 0/1 grey 0");
  {
    TModelReadGuard g;
    EXPECT_TRUE(control->System().GetStringByID(0, 0)->disabled());
    EXPECT_TRUE(control->System().GetStringByID(0, 1)->disabled());
    EXPECT_FALSE(control->System().GetStringByID(1, 0)->disabled());  // CU2
  }
  const auto records = sink->Take();
  EXPECT_EQ(LoopNotices(records), (std::vector<std::string>{"CU 1 disabled", "given up CU 1 (30 attempts)"}));
  const std::string log = LogText(home_);
  EXPECT_NE(log.find("Attempting to heal broken fiber: SUA to CU 1 (will make 30 attempts)"), std::string::npos);
  EXPECT_NE(log.find("SUA fail after 30 attempts"), std::string::npos);
}

// A unit that stops answering while the currents are read (the clamp on its own block, "DCM 0") and
// answers again while its loop is healed: the window hears of the failed read, the healing and the
// unit's answer, every cell shows that it is not read only while the healing lasts, and no string
// is disabled.
TEST_F(ScanOnSimulator, AUnitThatAnswersAgainWhileItsLoopIsHealedGetsItsCellsBack) {
  SetUpScan(scanthreadtest::DefaultGrid(), kSilentLoopTimeouts);
  access->scan = psRunning;
  TScanController& ctl = thread->Controller();
  sim_.Command("fault CU1 * noreply");
  sink->Take();
  std::string unreadWhileHealing;
  int asked = 0;
  ctl.Terminated = [&] {
    // After the second attempt the unit answers again.
    if (++asked == 2) {
      unreadWhileHealing = UnreadCells(control->System());
      sim_.Command("clear");
    }
    return false;
  };
  EXPECT_EQ(TScanThreadPeer::ScanSystem(*thread, smBackground), srScanComplete);
  EXPECT_EQ(Frames("SUA"), 3);
  EXPECT_EQ(unreadWhileHealing, "CU1 12/12 grey 12, CU2 0/1 grey 1");
  EXPECT_EQ(UnreadCells(control->System()), "CU1 0/12 grey 0, CU2 0/1 grey 0");
  EXPECT_EQ(LoopNotices(sink->Take()), (std::vector<std::string>{"read error CU 1 DCM 0 code 4 scan type 1",
                                                                 "healing CU 1 (30 attempts)",
                                                                 "healed CU 1 (30 attempts)"}));
  TModelReadGuard g;
  EXPECT_FALSE(control->System().GetStringByID(0, 0)->disabled());
  EXPECT_FALSE(control->System().GetStringByID(0, 1)->disabled());
}

TEST_F(ScanOnSimulator, TheLoopRepairEndsWithinAnAttemptWhenTheThreadIsToldToEnd) {
  SetUpScan(scanthreadtest::DefaultGrid(), kSilentLoopTimeouts);
  TScanController& ctl = thread->Controller();
  sim_.Command("fault CU1 SUA noreply");
  int asked = 0;
  ctl.Terminated = [&] { return ++asked >= 3; };
  EXPECT_FALSE(ctl.TryRepairDCMLoop(2, 1, lrNoLoopBack));
  EXPECT_EQ(Frames("SUA"), 3);
}

TEST_F(ScanOnSimulator, AnOverheatedDcmCostsThirtySecondsAPerAttemptThenTheReadSucceeds) {
  SetUpScan();
  access->scan = psRunning;
  sim_.Command("fault CU1.DCM1 RZD warm 2");
  EXPECT_TRUE(thread->Controller().RequestOhmicData(Dcm(1, 1), 1));
  EXPECT_EQ(Sleeps(), (std::vector<uint32_t>{30000, 30000}));
  EXPECT_NEAR(Dcm(1, 1).Data.Ohmic[1], 3.9, 1e-3);
  const std::string log = LogText(home_);
  EXPECT_EQ(Count(log, "DCM overheat code received, sleeping for 30 seconds"), 2u);
}

TEST_F(ScanOnSimulator, ABackgroundPassReadsCurrentsButNoCells) {
  SetUpScan();
  access->scan = psRunning;
  EXPECT_EQ(TScanThreadPeer::ScanSystem(*thread, smBackground), srScanComplete);
  EXPECT_EQ(Frames("SVD") + Frames("RSD") + Frames("RZD") + Frames("GSD"), 0);
  EXPECT_GE(Frames("RVD"), 1);
  TModelReadGuard g;
  EXPECT_FALSE(control->System().GetStringByID(0, 0)->GetCells(0)->HasVoltageData());
  EXPECT_NEAR(control->System().GetStringByID(0, 0)->Current(), 12.5, 0.1);
}

TEST_F(ScanOnSimulator, ANonSequentialOhmicPassMeasuresChannelByChannelAcrossTheDcms) {
  SetUpScan();
  access->scan = psRunning;
  access->style = ssNonSequential;
  window.Take();
  EXPECT_EQ(TScanThreadPeer::ScanSystem(*thread, smOhmic), srScanComplete);
  // The order in which the cells of string 1 turned to the measuring colour.
  std::vector<int> order;
  for (const auto& r : window.Take()) {
    if (r.message.msg != WM_SYSTEM_EVENT || r.message.wParam != seCellStateChange) continue;
    const TModelRef* ref = r.message.As<TModelRef>();
    if (!ref || ref->battery != 1 || ref->string != 1) continue;
    if (std::find(order.begin(), order.end(), ref->cell) == order.end()) order.push_back(ref->cell);
  }
  EXPECT_EQ(order, (std::vector<int>{1, 5, 2, 6, 3, 7, 4, 8}));
  EXPECT_EQ(Frames("RZD"), 13);
}

// An ATEX DCM polled 100 s ago ("AtexDelay" 120) and an ohmic pass over its first cell, the
// command line given (the settings read it as the controller is made): the rests it took, in
// sleeps of the thread.
struct AtexPass {
  std::vector<uint32_t> sleeps;
  bool read = false;
  std::string log;
};

class AtexOnSimulator : public ScanOnSimulator {
 protected:
  AtexPass Pass(std::vector<std::string> aCommandLine) {
    plat::SetCommandLine(std::move(aCommandLine));
    SetUpScan();
    plat::SetCommandLine({});
    // The rest is counted on a clock that only the pauses move: the reads before it take no time.
    useStill.emplace(still);
    advanceClock = [this](std::chrono::milliseconds d) { still.Advance(d); };
    access->scan = psRunning;
    {
      TModelWriteGuard g;
      Dcm(1, 3).Options = TDCMOptionSet{dcmOptOhmic, dcmOptVoltage, dcmOptAtex};
      Dcm(1, 3).LastZScan = plat::TTick::Now().After(-100 * plat::OneSecond);
    }
    TBattery_string* string = control->System().GetStringByID(0, 1);
    // Only the first cell of the DCM: the later ones follow the read just made and wait the full 120 s.
    for (int i = 1; i < 4; ++i) string->GetCells(i)->UserDisable(false);
    access->type = smOhmic;
    EXPECT_EQ(TScanThreadPeer::ScanSystem(*thread, smOhmic), srScanComplete);
    return {Sleeps(), string->GetCells(0)->OhmicValue() > 0, LogText(home_)};
  }
  void TearDown() override {
    ScanOnSimulator::TearDown();
    useStill.reset();
  }
  // A clock that stands still unless moved; its sleeps (the link's rests) wait on the system clock.
  class StillClock final : public plat::IClock {
   public:
    int64_t UnixMicros() const override { return unix_.load(); }
    int64_t MonotonicNanos() const override { return mono_.load(); }
    void SleepFor(std::chrono::nanoseconds d) override { system_.SleepFor(d); }
    void Advance(std::chrono::nanoseconds d) {
      mono_ += d.count();
      unix_ += d.count() / 1000;
    }

   private:
    plat::SystemClock system_;
    std::atomic<int64_t> unix_{system_.UnixMicros()}, mono_{system_.MonotonicNanos()};
  };
  StillClock still;
  std::optional<plat::ScopedClock> useStill;
};

TEST_F(AtexOnSimulator, AnAtexDcmRestsUntilItsDelayHasPassedInStepsOfTwoSeconds) {
  const AtexPass pass = Pass({"quellmark"});
  EXPECT_EQ(pass.sleeps, std::vector<uint32_t>(10, 2000));
  EXPECT_TRUE(pass.read);
  EXPECT_NE(pass.log.find("CU 1 DCM 3 CH 1 Delaying 20 seconds as ATEX DCM last polled 100 seconds ago"),
            std::string::npos);
}

// "/FASTZSCAN" on the command line (any letter case) takes the rest away: the read follows at once.
TEST_F(AtexOnSimulator, WithFastZScanOnTheCommandLineAnAtexDcmIsReadWithoutARest) {
  const AtexPass pass = Pass({"quellmark", "--headless", "/FastZScan"});
  EXPECT_EQ(pass.sleeps, std::vector<uint32_t>{});
  EXPECT_TRUE(pass.read);
  EXPECT_EQ(pass.log.find("Delaying"), std::string::npos);
}

TEST_F(ScanOnSimulator, ASystemDisabledStringIsCheckedOnlyBetweenFiveAndSixtyMinutes) {
  SetUpScan();
  TBattery_string* string = control->System().GetStringByID(0, 0);
  struct Case {
    const char* what;
    double disabledMinutesAgo, lastCheckMinutesAgo;
    TQMScanMode type;
    uint8_t vInterval;
    bool due;
  } cases[] = {
      {"disabled 3 minutes ago", 3, 30, smBackground, 1, false},
      {"disabled 10 minutes ago, checked 6 minutes ago", 10, 6, smBackground, 1, true},
      {"checked 4 minutes ago", 10, 4, smBackground, 1, false},
      {"disabled 61 minutes ago", 61, 30, smBackground, 1, false},
      {"voltage pass with scheduled voltage scans", 10, 6, smVoltage, 1, false},
      {"voltage pass while scanning voltages constantly", 10, 6, smVoltage, 0, true},
      {"ohmic pass", 10, 6, smOhmic, 0, false},
  };
  plat::ManualClock clock;
  plat::ScopedClock use(clock);
  clock.SetLocal(TDateTime(45365.5));
  for (const Case& c : cases) {
    string->disable_all_cells();
    clock.Advance(std::chrono::seconds(static_cast<int64_t>(c.disabledMinutesAgo * 60)));
    string->SetLastCommsCheck(plat::TTick::Now().After(-c.lastCheckMinutesAgo * plat::OneMinute));
    access->vInterval = c.vInterval;
    EXPECT_EQ(TScanThreadPeer::CommsCheckDue(*thread, string, c.type), c.due) << c.what;
  }
}

// A string lost ten minutes ago is checked now, and scanning goes on for it, however the wall clock
// stepped since: the hour of checks runs on the monotonic clock (before, a step back of a minute
// across its loss or of an hour stopped the checks, a step forward past its hour ended them).
TEST_F(ScanOnSimulator, AStepOfTheWallClockNeitherStopsNorEndsTheChecksOfALostString) {
  SetUpScan();
  TBattery_string* string = control->System().GetStringByID(0, 0);
  plat::ManualClock clock;
  plat::ScopedClock use(clock);
  clock.SetLocal(TDateTime(45365.5));
  access->vInterval = 1;
  for (const double step : {-60.0, -600.0, -3600.0, -86400.0, 60.0, 3600.0, 86400.0}) {
    string->disable_all_cells();
    clock.Advance(std::chrono::minutes(10));
    clock.SetUnixMicros(clock.UnixMicros() + static_cast<int64_t>(step * 1e6));
    EXPECT_TRUE(TScanThreadPeer::CommsCheckDue(*thread, string, smBackground)) << step;
    EXPECT_TRUE(TScanThreadPeer::LostStringsAwaitCheck(*thread)) << step;
    clock.Advance(std::chrono::minutes(51));
    EXPECT_FALSE(TScanThreadPeer::CommsCheckDue(*thread, string, smBackground)) << step;
  }
}

TEST_F(ScanOnSimulator, ScanningEndsAfterOnePassWhenTheWholeSystemIsDisabled) {
  SetUpScan();
  for (int b = 0; b < 2; ++b)
    for (int s = 0; s < control->System().GetStringCount(b); ++s) {
      TModelWriteGuard g;
      control->System().GetStringByID(b, s)->Setdisabled(true);
    }
  std::atomic<int> stops{0};
  std::atomic<bool> restart{true};
  thread->OnAfterScanningStops = [&](bool& aRestart) {
    restart = aRestart;
    access->scan = psStopped;
    ++stops;
  };
  access->type = smBackground;
  access->scan = psRunning;
  thread->Start();
  qmtest::WaitUntil([&] { return stops != 0; });
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(restart);
  EXPECT_EQ(thread->PassCount(), 1);
}

TEST_F(ScanOnSimulator, TheTestExceptionEndsThePassIsReportedAndAsksForARestart) {
  SetUpScan();
  std::atomic<int> stops{0};
  std::atomic<bool> restart{false};
  thread->OnAfterScanningStops = [&](bool& aRestart) {
    restart = aRestart;
    aRestart = false;
    access->scan = psStopped;
    ++stops;
  };
  thread->SetDoScanException();
  access->type = smBackground;
  access->scan = psRunning;
  thread->Start();
  qmtest::WaitUntil([&] { return stops != 0; });
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(restart);
  EXPECT_GE(scantest::CountEvents(sink->Take(), seScanThreadException), 1);
  const std::string log = LogText(home_);
  EXPECT_NE(log.find("Scan thread exception - see diagnostics.txt for details."), std::string::npos);
  EXPECT_NE(log.find("User initiated exception (for testing purposes)"), std::string::npos);
}

// Counts the sweep reports and asks the recording to stop when CU1's DCM2 fails.
struct StopOnDcmError final : plat::IMessageSink {
  scanthreadtest::TestAccess* access = nullptr;
  std::function<void(int)> onStatus;
  int statusPosts = 0;
  bool Post(uint32_t msg, uint64_t wParam, int64_t, std::unique_ptr<plat::MessagePayload> payload) override {
    if (msg != WM_RECORDING_STATE) return true;
    if (wParam == 2) onStatus(++statusPosts);
    if (wParam == 4) {
      const auto* error = dynamic_cast<plat::Payload<THWCmdError>*>(payload.get());
      if (error && error->value.CU == 1 && error->value.DCM == 2) access->recording = psStopRequested;
    }
    return true;
  }
  bool Send(uint32_t, uint64_t, int64_t, std::unique_ptr<plat::MessagePayload>) override { return true; }
};

TEST_F(ScanOnSimulator, ARecordingWritesItsHeaderAndOneRowBlockPerSweepAndNoneForAStoppedSweep) {
  SetUpScan();
  access->scan = psRunning;
  access->recording = psRunning;
  access->minRecordingPeriod = 0;
  sim_.Command("fault CU2.DCM1 RSD noreply");  // CU2's DCM never answers
  auto window = std::make_shared<StopOnDcmError>();
  window->access = access.get();
  // After the second sweep, CU1's DCM2 fails once: the third sweep is stopped while its DCMs are read.
  window->onStatus = [&](int n) {
    if (n == 2) sim_.Command("fault CU1.DCM2 RSD noreply 1");
  };
  thread->SetParentHandle(window);
  TScanThreadPeer::RecordingLoop(*thread);
  EXPECT_EQ(thread->SweepCount(), 2);
  EXPECT_EQ(window->statusPosts, 3);

  // The header is the configuration rotated (one line per configuration column), then seven rows a
  // sweep: "Date/time" .. "Blank".
  std::ifstream in(home_ / "BatteryData.QMR");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 36u + 2 * 7u);
  EXPECT_EQ(lines[36].rfind("Date/time,", 0), 0u) << lines[36];
  EXPECT_EQ(lines[43].rfind("Date/time,", 0), 0u) << lines[43];
  EXPECT_EQ(lines[42].rfind("Blank", 0), 0u) << lines[42];
  auto cells = [](const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t at; (at = line.find(',', start)) != std::string::npos; start = at + 1)
      out.push_back(line.substr(start, at - start));
    out.push_back(line.substr(start));
    return out;
  };
  // Configuration rows 3 .. 10 are string 1's cells, row 16 CU2's cell: the "Volt" row.
  const auto volt = cells(lines[36 + 3]);
  EXPECT_EQ(volt[0], "Volt");
  EXPECT_EQ(volt[3], "2.101") << lines[39];
  EXPECT_NE(volt[10], "0");
  EXPECT_EQ(volt[16], "0");
  EXPECT_NE(cells(lines[36 + 1])[2], "");  // the clamp's current
}

// Records the sweep reports and the probing notices, and stops the recording after three sweeps.
struct SweepWindow final : plat::IMessageSink {
  scanthreadtest::TestAccess* access = nullptr;
  std::vector<int> cuReads;
  int probes = 0;
  bool Post(uint32_t msg, uint64_t wParam, int64_t, std::unique_ptr<plat::MessagePayload> payload) override {
    if (msg != WM_RECORDING_STATE) return true;
    if (wParam == 5) ++probes;
    if (wParam == 2) {
      if (const auto* status = dynamic_cast<plat::Payload<TRecordingStatus>*>(payload.get()))
        cuReads.push_back(status->value.CUReadCount);
      if (cuReads.size() == 3) access->recording = psStopRequested;
    }
    return true;
  }
  bool Send(uint32_t, uint64_t, int64_t, std::unique_ptr<plat::MessagePayload>) override { return true; }
};

TEST_F(ScanOnSimulator, AnInactiveUnitIsProbedInTurnAndReadFromTheNextSweepAndProbingIsAnnouncedOnlyWhenOneIsFound) {
  struct Case {
    const char* what;
    bool disableCU2;
    std::vector<int> cuReads;
    bool probed;
  } cases[] = {
      {"every unit active: nothing to probe, nothing announced", false, {2, 2, 2}, false},
      {"CU2 without an enabled string: probed after the first sweep, read from the second", true, {1, 2, 2}, true},
  };
  SetUpScan();
  for (const Case& c : cases) {
    {
      TModelWriteGuard g;
      control->System().GetStringByID(1, 0)->SetUserDisabled(c.disableCU2);
    }
    access->scan = psRunning;
    access->recording = psRunning;
    access->recordingTest = psStartRequested;  // probe after every sweep
    access->minRecordingPeriod = 0;
    auto window = std::make_shared<SweepWindow>();
    window->access = access.get();
    thread->SetParentHandle(window);
    TScanThreadPeer::RecordingLoop(*thread);
    EXPECT_EQ(window->cuReads, c.cuReads) << c.what;
    EXPECT_EQ(window->probes > 0, c.probed) << c.what;
  }
}

TEST_F(ScanOnSimulator, ACellWithItsThermalVoltageFlagWarnsAboveTheTemperatureLimitAndClearsBelowTheHysteresis) {
  // Battery 2's string on CU2, a thermal controller, with a clamp and a probe of its own.
  std::vector<systest::Row> rows = scanthreadtest::DefaultGrid();
  rows.push_back(systest::ClampRow(2, 2, 1, "", "", "T"));
  rows.push_back(systest::ProbeRow(2, 3, 2, 1, "", "", "T"));
  rows[rows.size() - 2].pt = rows.back().pt = "2";
  SetUpScan(rows);
  TBattery_string* string = control->System().GetStringByID(1, 0);
  TCell_panel* cell = string->GetCells(0);
  Ttemp_probe* probe = string->GetTemperatureProbes(0);
  ASSERT_NE(probe, nullptr);
  thread->OnCellThermalStateChange = [](TCell_panel* aCell, TThermalState, TThermalState aNew) {
    TModelWriteGuard g;
    aCell->SetThermalState(aNew);
  };
  {
    TModelWriteGuard g;
    string->SetThermalEnabled(true);
    string->SetThermalVLimit(qmtest::Limit(2.0));
    string->SetThermalTLimit(qmtest::Limit(40));
    probe->SetHysteresis(2);
    cell->SetVoltage(2.5, 1, 2.0);  // the delayed thermal voltage flag
  }
  ASSERT_TRUE(cell->ThermalVAlarm());
  struct Step {
    double temperature;
    TThermalState expected;
  } steps[] = {
      {39, trNotStarted},  // below the limit
      {41, trWarn},        // above it
      {39, trWarn},        // cooled to within the hysteresis
      {37.5, trNotStarted},  // below the limit minus the hysteresis
  };
  for (const Step& s : steps) {
    {
      TModelWriteGuard g;
      for (int i = 0; i < 50; ++i) probe->SetReading(s.temperature);  // past the probe's averaging
    }
    TScanThreadPeer::UpdateStringThermalState(*thread, string);
    EXPECT_EQ(cell->ThermalState(), s.expected) << s.temperature;
  }
}
