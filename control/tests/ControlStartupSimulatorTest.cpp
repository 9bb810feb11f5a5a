// The DCM loop start-up against the qmsim program with injected faults: units that do not take
// their address, a wrong DCM count, ATEX DCMs, changed firmware versions written back into
// "batconfig.cfg" (compared with the diff and cut tools), a DCM with fewer than four rows, a grid
// without batteries, remote starts that ask nothing, and the unit type and thermal outputs of the
// first start-up.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include "ScheduleTestSupport.h"
#include "control/QMControl_type.h"
#include "core/base/ControlUnit.h"
#include "core/files/QMDataGrid.h"
#include "core/model/tests/SystemTestModel.h"
#include "link/tests/SimulatorFixture.h"
#include "platform/Dialogs.h"
#include "platform/serial/SerialPort.h"
#include "testsupport/TestSupport.h"

using systest::CellRow;
using systest::Row;
using systest::UnitRow;

namespace {

// The simulator's loop: CU1 with DCM1 (dcm3, 02.03), DCM2 (dcm3s, 03.01), DCM3 (DCM5, 02.10, ZVTR)
// and DCM4 (dcm2, 02.20); CU2 with one DCM (02.03). Battery 1 has a string of four cells on each
// DCM of CU1, battery 2 one string on CU2; CU2's own row says "C" where the unit reports "T".
std::vector<Row> LoopGrid(int aDcm4Rows = 4) {
  const char* versions[] = {"02.03", "03.01", "02.10", "02.20"};
  std::vector<Row> rows{UnitRow(1)};
  for (int d = 1; d <= 4; ++d)
    for (int c = 1; c <= (d == 4 ? aDcm4Rows : 4); ++c) {
      Row r = CellRow(1, d, c, 1, d, c, "Z", d == 3 ? "ZVTR" : "");
      r.ver = versions[d - 1];
      rows.push_back(r);
    }
  rows.push_back(UnitRow(2, "C"));
  for (int c = 1; c <= 4; ++c) {
    Row r = CellRow(2, 1, c, 2, 1, c, "Z", "");
    r.ver = "02.03";
    rows.push_back(r);
  }
  for (Row& r : rows) r.pt = "2";
  return rows;
}

class StartupOnSimulator : public SimulatorFixture {
 protected:
  void SetUp() override { plat::SetDialogs(&dialogs); }
  void TearDown() override {
    control.reset();
    plat::SetDialogs(nullptr);
  }
  void Start(const std::vector<Row>& aRows) {
    StartLoop();
    std::string text = celltest::kHeader + "\r\n";
    for (const Row& r : aRows) text += r.Text() + "\r\n";
    qmtest::WriteFile(Config(), text);
    qmtest::WriteFile(home_ / "before.cfg", text);
    control = std::make_unique<TQMControl>(sink);
    control->Grid().LoadFromFile(control->full_config_filename(), false);
    ASSERT_TRUE(control->BuildBatteriesFromGrid(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    // Every callback notes its call.
    control->OnStartup_BeforeCheckCU = [this] { calls.push_back("before CU"); };
    control->OnStartup_AfterCheckCU = [this](int cu, int n) { calls.push_back(Text("after CU", cu, n)); };
    control->OnStartup_BeforeCheckDCMVersion = [this](int cu, int d) { calls.push_back(Text("before DCM", cu, d)); };
    control->OnStartup_AfterCheckDCMVersions = [this] { calls.push_back("versions same"); };
    control->OnStartup_Fail = [this] { calls.push_back("fail"); };
  }
  static std::string Text(const std::string& what, int a, int b) {
    return what + " " + std::to_string(a) + " " + std::to_string(b);
  }
  std::filesystem::path Config() const { return home_ / "batconfig.cfg"; }
  std::string LogText() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(home_ / "logfiles")) all += qmtest::ReadFile(e.path());
    return all;
  }
  bool Logged(const std::string& aLine) const { return LogText().find(aLine) != std::string::npos; }
  // The lines of the configuration file that changed, and the lines as they are with column 20 ("Ver")
  // left out on both sides.
  std::string ChangedLines() const {
    return qmtest::Run("diff " + qmtest::ShellQuote((home_ / "before.cfg").string()) + " " +
                       qmtest::ShellQuote(Config().string()) + " | grep -c '^>'")
        .output;
  }
  std::string ChangesOutsideVer() const {
    const std::string cut = "cut -d, -f1-19,21- ";
    const std::string script = "diff <(" + cut + qmtest::ShellQuote((home_ / "before.cfg").string()) + ") <(" + cut +
                               qmtest::ShellQuote(Config().string()) + ") 2>&1; true";
    return qmtest::Run("bash -c " + qmtest::ShellQuote(script)).output;
  }
  std::string SwitchOf(int cu, int relay) {
    std::istringstream in(sim_.Command("get CU" + std::to_string(cu) + " Switches"));
    const std::string prefix = "0/" + std::to_string(relay) + "=";
    for (std::string entry; in >> entry;)
      if (entry.rfind(prefix, 0) == 0) return entry.substr(prefix.size());
    return "never";
  }
  std::string Ver(int aRow) const { return control->Grid().Cells(gridcol::Ver, aRow); }
  // Frames of one command that the simulator received since the last reset.
  int Frames(const std::string& aCommand) {
    std::smatch m;
    const std::string stats = sim_.Command("stats");
    const std::regex re(" " + aCommand + "=(\\d+)");
    return std::regex_search(stats, m, re) ? std::stoi(m[1]) : 0;
  }

  plat::ScriptedDialogs dialogs;
  celltest::MainWindow window;
  std::shared_ptr<plat::RecordingSink> sink = std::make_shared<plat::RecordingSink>();
  std::unique_ptr<TQMControl> control;
  std::vector<std::string> calls;
};

}  // namespace

TEST_F(StartupOnSimulator, ASuccessfulStartUpChecksEveryUnitAndDCMAndTakesTheUnitType) {
  Start(LoopGrid());
  EXPECT_FALSE(control->StartScanning(false));  // no scan thread yet: the state goes back
  EXPECT_TRUE(control->InitializedLoop());
  EXPECT_EQ(control->InitializationCount(), 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"before CU", "after CU 2 1", "before CU", "after CU 1 4", "before DCM 0 0",
                                             "before DCM 1 1", "before DCM 1 2", "before DCM 1 3", "before DCM 1 4",
                                             "before DCM 2 1", "versions same"}));
  // CU2 reports a thermal controller: the model and the file take it.
  EXPECT_EQ(control->System().ControlUnits().Items(1)->UnitType, htThermalController);
  EXPECT_EQ(control->Grid().Cells(gridcol::TY, 18), "T");
  EXPECT_NE(qmtest::ReadFile(Config()).find("\r\n1,2,2,0,,T,"), std::string::npos);
  // Models and abilities: the DCM5 keeps its GTU abilities in its rows, the others none.
  const TDCM* dcm3 = control->System().GetDCM(0, 2);
  EXPECT_EQ(dcm3->Model, DCM5);
  EXPECT_EQ(control->System().GetDCM(0, 1)->Model, dcm3s);
  EXPECT_EQ(control->System().GetDCM(0, 0)->Model, dcm2);
  EXPECT_EQ(control->Grid().Cells(gridcol::HY, 10), "ZVTR");
  EXPECT_EQ(control->Grid().Cells(gridcol::HY, 2), "");
  EXPECT_FALSE(control->AtexDcmFound());
  EXPECT_TRUE(Logged("Detected 1 DCM-3S units on this loop"));
  // The thermal outputs are cleared at the first start-up only.
  EXPECT_EQ(SwitchOf(1, 14), "open:0/1/0");
  EXPECT_EQ(SwitchOf(1, 10), "open:0/1/0");
  EXPECT_EQ(SwitchOf(2, 14), "open:0/1/0");
  calls.clear();
  EXPECT_FALSE(control->StartScanning(false));
  EXPECT_EQ(control->InitializationCount(), 2);
  EXPECT_EQ(SwitchOf(1, 14), "open:0/1/0");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "fail"), 0);
}

// Another program holds the loop's port: the units cannot take their address, and the log says
// why (the port's path and the reason) beside the lines it always wrote; once the port is free
// the start-up goes through. Before, only "Set Unit Address failed" was said.
TEST_F(StartupOnSimulator, APortHeldByAnotherProgramSaysWhyTheUnitsFailed) {
  Start(LoopGrid());
  plat::SerialPort other;
  std::string error;
  ASSERT_TRUE(other.Open(home_ / "dev" / "COM2", {}, &error)) << error;
  control->OnStartup_CUsInError = [](const std::vector<int>&, bool& aIgnore) { aIgnore = false; };
  EXPECT_FALSE(control->StartScanning(false));
  const std::string why =
      "Error: Port COM2 could not be opened: " + (home_ / "dev" / "COM2").string() + ": in use by another program";
  const std::string log = LogText();
  size_t n = 0;
  for (size_t at = log.find(why); at != std::string::npos; at = log.find(why, at + 1)) ++n;
  EXPECT_EQ(n, 1u) << log;
  EXPECT_TRUE(Logged("Start up initialisation failed : CU 1 - Set Unit Address failed"));
  EXPECT_TRUE(Logged("Start up initialisation failed : CU 2 - Set Unit Address failed"));

  other.Close();
  control->StartScanning(false);  // no scan thread: the state goes back, the loop is ready
  EXPECT_TRUE(control->InitializedLoop());
}

TEST_F(StartupOnSimulator, AUnitThatFailsItsAddressIsReportedAndTheOthersAreStillChecked) {
  Start(LoopGrid());
  ASSERT_EQ(sim_.Command("fault CU2 SUA noreply"), "ok");
  std::vector<int> reported;
  bool ignore = false;
  control->OnStartup_CUsInError = [&](const std::vector<int>& aList, bool& aIgnore) {
    reported = aList;
    aIgnore = ignore;
  };
  EXPECT_FALSE(control->StartScanning(false));
  EXPECT_FALSE(control->InitializedLoop());
  EXPECT_EQ(reported, std::vector<int>{2});
  EXPECT_EQ(calls, (std::vector<std::string>{"before CU", "before CU", "after CU 1 4", "fail"}));
  EXPECT_TRUE(Logged("Start up initialisation failed : CU 2 - Set Unit Address failed"));
  EXPECT_FALSE(Logged("Start up error ignored"));

  ignore = true;
  EXPECT_FALSE(control->StartScanning(false));
  EXPECT_TRUE(control->InitializedLoop());
  EXPECT_TRUE(Logged("Start up error ignored"));
  EXPECT_EQ(control->InitializationCount(), 1);
}

TEST_F(StartupOnSimulator, AWrongDCMCountIsLoggedAndStopsOnlyWhenTheOperatorSaysSo) {
  Start(LoopGrid());
  ASSERT_EQ(sim_.Command("set CU1 DCMs=3"), "ok");
  std::vector<std::string> asked;
  bool goOn = false;
  control->OnStartup_IncorrectDCMCount = [&](int cu, int expected, int actual, bool& aContinue) {
    asked.push_back(Text(std::to_string(cu), expected, actual));
    EXPECT_TRUE(aContinue);
    aContinue = goOn;
  };
  EXPECT_FALSE(control->StartScanning(false));
  EXPECT_FALSE(control->InitializedLoop());
  EXPECT_EQ(asked, std::vector<std::string>{"1 4 3"});
  EXPECT_TRUE(Logged("Startup error: [CU #1] Expected 4 DCMs found 3"));
  EXPECT_TRUE(Logged("User aborted startup due to incorrect DCM count on CU#1"));
  // Nothing written: CU2's changed type stays in memory only.
  EXPECT_EQ(qmtest::ReadFile(Config()), qmtest::ReadFile(home_ / "before.cfg"));

  goOn = true;
  EXPECT_FALSE(control->StartScanning(false));
  EXPECT_TRUE(Logged("User ignored incorrect DCM count on CU#1 (proceeding with system startup)"));
  // DCM4 no longer answers: its version is not read, so nothing is asked about it.
  EXPECT_TRUE(control->InitializedLoop());
  EXPECT_EQ(Ver(14), "02.20");  // DCM4's first row
}

TEST_F(StartupOnSimulator, AnAtexDCM5SetsTheFlagAndMakesConstantVoltageScanningHourly) {
  Start(LoopGrid());
  ASSERT_EQ(sim_.Command("set CU1.DCM3 Options=ZVTRA"), "ok");
  control->SetVScanInterval(0);
  EXPECT_FALSE(control->StartScanning(false));
  EXPECT_TRUE(control->InitializedLoop());
  EXPECT_TRUE(control->AtexDcmFound());
  EXPECT_EQ(control->VScanInterval(), 1);
  EXPECT_TRUE(Logged("ATEX DCM unit detected (per-DCM ohmic scan rate limited to 120 seconds)"));
  EXPECT_TRUE(Logged("ATEX DCM has caused voltage scan interval to be set to hourly"));
  EXPECT_TRUE(control->System().GetDCM(0, 2)->Options.Contains(dcmOptAtex));

  // A GTU that fails leaves the DCM's model; the next start-up finds no ATEX unit.
  ASSERT_EQ(sim_.Command("set CU1.DCM3 Options=ZVTR"), "ok");
  EXPECT_FALSE(control->StartScanning(false));
  EXPECT_FALSE(control->AtexDcmFound());
  ASSERT_EQ(sim_.Command("fault CU1.DCM3 GTU noreply"), "ok");
  EXPECT_FALSE(control->StartScanning(false));
  EXPECT_TRUE(Logged("Error: Sending GTU to CU 1 DCM 3 ("));
  EXPECT_EQ(control->System().GetDCM(0, 2)->Model, DCM5);
}

TEST_F(StartupOnSimulator, ChangedVersionsAreAskedOnceAndOnlyTheVerCellsOfTheirRowsChange) {
  Start(LoopGrid());
  ASSERT_EQ(sim_.Command("set CU1.DCM1 Firmware=02.04"), "ok");
  ASSERT_EQ(sim_.Command("set CU1.DCM4 Firmware=02.21"), "ok");
  ASSERT_EQ(sim_.Command("set CU1 Type=C"), "ok");
  ASSERT_EQ(sim_.Command("set CU2 Type=C"), "ok");  // no type change: only versions differ
  std::vector<std::string> asked;
  bool abort = true;
  control->OnStartup_DCMVersionChange = [&](int cu, int dcm, const std::string& was, const std::string& is,
                                            bool& aAbort) {
    asked.push_back(Text("", cu, dcm) + " " + was + " " + is);
    aAbort = abort;
  };
  // The operator stops: nothing changes, the start-up fails.
  EXPECT_FALSE(control->StartScanning(false));
  EXPECT_FALSE(control->InitializedLoop());
  EXPECT_EQ(asked, std::vector<std::string>{" 1 1 02.03 02.04"});
  EXPECT_EQ(ChangedLines(), "0\n");
  EXPECT_EQ(Ver(2), "02.03");

  abort = false;
  asked.clear();
  EXPECT_FALSE(control->StartScanning(false));
  EXPECT_TRUE(control->InitializedLoop());
  EXPECT_EQ(asked, std::vector<std::string>{" 1 1 02.03 02.04"});
  EXPECT_TRUE(Logged("Configuration file updated with new DCM version."));
  EXPECT_EQ(ChangedLines(), "8\n");
  EXPECT_EQ(ChangesOutsideVer(), "");
  for (int r = 2; r <= 5; ++r) EXPECT_EQ(Ver(r), "02.04") << r;
  for (int r = 14; r <= 17; ++r) EXPECT_EQ(Ver(r), "02.21") << r;
  EXPECT_EQ(control->System().GetCellByID(0, 3, 3)->DCMVersion(), "02.21");
  EXPECT_EQ(control->System().GetCellByID(0, 1, 0)->DCMVersion(), "03.01");
}

TEST_F(StartupOnSimulator, ADCMWithTwoRowsUpdatesThoseTwoAndNoNeighbour) {
  Start(LoopGrid(2));
  ASSERT_EQ(sim_.Command("set CU1.DCM4 Firmware=02.21"), "ok");
  ASSERT_EQ(sim_.Command("set CU2 Type=C"), "ok");
  EXPECT_FALSE(control->StartScanning(false));
  EXPECT_TRUE(control->InitializedLoop());
  EXPECT_EQ(ChangedLines(), "2\n");
  EXPECT_EQ(ChangesOutsideVer(), "");
  EXPECT_EQ(Ver(14), "02.21");
  EXPECT_EQ(Ver(15), "02.21");
  EXPECT_EQ(Ver(16), "01.01");  // CU2's own row
  EXPECT_EQ(Ver(17), "02.03");  // CU2's first DCM
  EXPECT_EQ(control->Grid().RowCount(), 21);
}

TEST_F(StartupOnSimulator, NoBatteriesMeansTheLoopIsNotStarted) {
  Start({UnitRow(1), UnitRow(2, "T")});
  EXPECT_FALSE(control->Check_DCM_Versions(false));
  calls.clear();
  EXPECT_FALSE(control->StartScanning(false));
  EXPECT_FALSE(control->InitializedLoop());
  EXPECT_EQ(calls.back(), "fail");
}

TEST_F(StartupOnSimulator, ARemoteStartAsksNothingAndReportsUnitsThatFailTheirAddress) {
  Start(LoopGrid());
  ASSERT_EQ(sim_.Command("set CU1 DCMs=3"), "ok");
  ASSERT_EQ(sim_.Command("set CU1.DCM1 Firmware=02.04"), "ok");
  int asked = 0;
  control->OnStartup_IncorrectDCMCount = [&](int, int, int, bool&) { ++asked; };
  control->OnStartup_DCMVersionChange = [&](int, int, const std::string&, const std::string&, bool&) { ++asked; };
  control->OnStartup_CUsInError = [&](const std::vector<int>&, bool&) { ++asked; };
  EXPECT_TRUE(control->Check_DCM_Versions(true));
  EXPECT_FALSE(control->StartScanning(true));
  EXPECT_TRUE(control->InitializedLoop());
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(Ver(2), "02.04");  // accepted without asking
  EXPECT_TRUE(Logged("User ignored incorrect DCM count on CU#1 (proceeding with system startup)"));

  ASSERT_EQ(sim_.Command("fault CU2 SUA noreply"), "ok");
  try {
    control->StartScanning(true);
    ADD_FAILURE() << "no exception";
  } catch (const ERemoteCommand& e) {
    EXPECT_STREQ(e.what(), "Error sending SUA to one or more CUs");
  }
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(control->InitializedLoop());
  EXPECT_TRUE(control->Stopped());
  EXPECT_TRUE(Logged("Start up initialisation failed : CU 2 - Set Unit Address failed"));
  // Only the local starts' failure callback: none of the start-up questions.
  for (const std::string& c : calls) EXPECT_TRUE(c == "fail") << c;
}

// The program's sample folder against the simulator's default installation, as ./run puts them
// together: the start-up finds what the sample configures (units, DCM counts, versions, models and
// abilities) and so leaves "batconfig.cfg" as it is, byte for byte.
TEST_F(StartupOnSimulator, TheSampleConfigurationIsTheSimulatorsInstallation) {
  const char* source = std::getenv("QM_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::filesystem::path root(source);
  for (const char* name : {"batconfig.cfg", "quellmark.ini"})
    std::filesystem::copy_file(root / "app" / "sample" / name, home_ / name);
  std::string err;
  ASSERT_TRUE(sim_.Start(QMSIM_PROGRAM,
                         {"--link", (home_ / "dev" / "COM2").string(), (root / "tools/qmsim/installation.ini").string()},
                         err))
      << err;
  config_ = std::make_unique<TQMConfig>(nullptr, home_ / "quellmark.ini");
  InitializeLink();
  SetLinkTimeouts(&config_->Timeouts());
  SetLinkPort(port_);
  control = std::make_unique<TQMControl>(sink);
  control->Grid().LoadFromFile(control->full_config_filename(), false);
  ASSERT_TRUE(control->BuildBatteriesFromGrid(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  int asked = 0;
  control->OnStartup_IncorrectDCMCount = [&](int, int, int, bool&) { ++asked; };
  control->OnStartup_DCMVersionChange = [&](int, int, const std::string&, const std::string&, bool&) { ++asked; };
  control->OnStartup_CUsInError = [&](const std::vector<int>&, bool&) { ++asked; };

  EXPECT_FALSE(control->StartScanning(false));  // no scan thread: the state goes back
  EXPECT_TRUE(control->InitializedLoop());
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(control->System().GetDCM(0, 3)->Model, DCM5);
  EXPECT_EQ(qmtest::ReadFile(Config()), qmtest::ReadFile(root / "app" / "sample" / "batconfig.cfg"));
}

// The program's stop (SIGINT, SIGTERM) during the start-up: the start-up ends after the command in
// progress, sends nothing more, reports no unit as failed, writes nothing, and scanning does not
// start. Before, the start-up ran to its end and reported every unit as failed.
TEST_F(StartupOnSimulator, TheProgramsStopEndsTheStartUpWithNothingMoreSentReportedOrWritten) {
  Start(LoopGrid());
  // A changed version would be written into the configuration by a start-up that ran to its end.
  ASSERT_EQ(sim_.Command("set CU1.DCM1 Firmware=02.04"), "ok");
  struct Case {
    const char* what;
    std::function<void()> arm;  // makes a callback request the stop at the moment of the row
    const char* command;        // the command whose frames are counted
    int frames;                 // its frames that reached the loop
  } cases[] = {
      {"while the units take their addresses (before CU1's SUA)",
       [&] {
         int n = 0;
         control->OnStartup_BeforeCheckCU = [this, n]() mutable {
           calls.push_back("before CU");
           if (++n == 2) RequestLinkStop();
         };
       },
       "SUA", 1},
      {"while the DCM versions are read (before DCM2's RVU)",
       [&] {
         control->OnStartup_BeforeCheckDCMVersion = [this](int cu, int d) {
           calls.push_back(Text("before DCM", cu, d));
           if (cu == 1 && d == 2) RequestLinkStop();
         };
       },
       "RVU", 1},
  };
  for (const Case& c : cases) {
    ClearLinkStop();
    sim_.Command("reset-stats");
    calls.clear();
    bool askedForFailedUnits = false;
    control->OnStartup_CUsInError = [&](const std::vector<int>&, bool&) { askedForFailedUnits = true; };
    c.arm();
    EXPECT_FALSE(control->StartScanning(false)) << c.what;
    EXPECT_TRUE(control->Stopped()) << c.what;
    EXPECT_FALSE(control->InitializedLoop()) << c.what;
    EXPECT_EQ(Frames(c.command), c.frames) << c.what;
    EXPECT_FALSE(askedForFailedUnits) << c.what;
    EXPECT_EQ(qmtest::ReadFile(Config()).find("02.04"), std::string::npos) << c.what;
    EXPECT_FALSE(Logged("Start up initialisation failed")) << c.what;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "versions same"), 0) << c.what;
  }
  ClearLinkStop();
}
