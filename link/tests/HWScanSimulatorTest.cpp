// The hardware search end to end: the form on the real serial-port component, talking over
// pseudo-terminals to qmsim programs linked as ports 2 and 3 of a temporary program folder. Every
// other port number is a dangling link there, so the machine's own serial ports stay out of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/QMConfig.h"
#include "link/PComm.h"
#include "link/QMComms.h"
#include "link/tests/HWScanTestSupport.h"
#include "platform/Controls.h"
#include "testsupport/TestSupport.h"
#include "tools/qmsim/SimProcess.h"

namespace {

using hwscan::RowText;

// One loop per simulated port; the ports of the search and its limit of control units.
struct Installation {
  // The suite's name generator drops spaces and punctuation, so two entries whose names differ
  // only in those would end up with the same test name, which gtest rejects.
  const char* name = "";              // also the test's name
  std::string com2{};                 // installation sections of the loop on port 2
  std::string com3{};                 // on port 3; empty: no simulator there
  // A ticked port needs a simulator behind it, because the port check leaves the boxes of the
  // other ports disabled and a disabled box does not take a tick.
  std::vector<int> ticked{};
  int maxCUs = 1;
  std::vector<std::string> faults{};  // qmsim fault commands on port 2 before the search
  std::vector<std::string> rows{};    // grid rows after the header, as the file holds them
  std::vector<std::string> tree{};    // tree lines, TAB-indented
  std::vector<std::string> status{};  // the status lines at the end of the list
  bool treeFile = true;               // the search wrote "HardwareTree.tvt"
  // An empty string means the statistics are not looked at. com3Stats must stay empty when com3
  // is, since no simulator is started on port 3 then and there is nothing to ask.
  std::string com2Stats{};            // parts of the simulators' statistics after the search
  std::string com3Stats{};
};

// A temporary program folder with the simulators, the link on the serial-port component, the
// form shown and its ports checked.
class Bench {
 public:
  // The order matters: the timeouts file before the configuration that reads it, the port names
  // before the form, and the link's port and timeouts before OpenForm, which runs the port check
  // over them.
  explicit Bench(const Installation& c) {
    // The ILA and SUA values come back as IlaRest and SuaRest in the loop file written by Start,
    // so a change on one side calls for a look at the other.
    qmtest::WriteFile(home / "quellmark.ini", "[Timeouts]\nILA=20\nSUA=50\nDefault=500\nRZD=1000\n");
    config = std::make_unique<TQMConfig>(nullptr, home / "quellmark.ini");
    std::filesystem::create_directories(home / "dev");
    // Port 2 is left out because its simulator takes that name, and port 3 only when the case has
    // a second loop. With com3 empty, COM3 becomes a dangling link like COM1 and COM4 to COM16,
    // and its box must stay disabled.
    for (int p = 1; p <= 16; ++p)
      if (p != 2 && (p != 3 || c.com3.empty()))
        std::filesystem::create_symlink("/nonexistent/quellmark-port", home / "dev" / ("COM" + std::to_string(p)));
    Start(com2, 2, c.com2);
    if (!c.com3.empty()) Start(com3, 3, c.com3);
    // The link holds plain pointers into the configuration here, which is why the destructor
    // clears them before the members go.
    InitializeLink();
    SetLinkTimeouts(&config->Timeouts());
    SetLinkPort(port);
    form = hwscan::OpenForm(home.path(), &config->Timeouts());
  }
  // The form goes first, while the link still has a port and timeouts to work with. Then both are
  // taken out of the link, because the configuration that owns the timeouts is destroyed right
  // after this body.
  ~Bench() {
    form.reset();
    SetLinkPort(nullptr);
    SetLinkTimeouts(nullptr);
  }

  // ASSERT_TRUE returns from the function it stands in and needs that function to return void, so
  // it cannot be written in the constructor. A simulator that does not start marks the test as
  // failed, and the constructor goes on with its next step.
  void Start(qmsim::SimProcess& sim, int aPort, const std::string& aSections) {
    const auto file = home / ("loop" + std::to_string(aPort) + ".ini");
    // The sections of the case follow the [Loop] block. With an empty string the file has only
    // that block, which is the loop without control units of the "an empty loop" case.
    qmtest::WriteFile(file, "[Loop]\nBaud=9600\nIlaRest=20\nSuaRest=50\n" + aSections);
    std::string err;
    ASSERT_TRUE(sim.Start(QMSIM_PROGRAM, {"--link", (home / "dev" / ("COM" + std::to_string(aPort))).string(), file.string()},
                          err))
        << err;
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlives the simulators
  // that have their links and loop files in it.
  qmtest::ScopedHome home;
  hwscan::Environment env;
  std::unique_ptr<TQMConfig> config;
  qmsim::SimProcess com2, com3;
  std::shared_ptr<TPComm> port = std::make_shared<TPComm>();
  std::unique_ptr<THW_Scan_Form> form;
};

// The blank line closing the report is part of the expectation. The test also compares these two
// lines backwards with the end of the status list to tell whether the search reported completion.
const std::vector<std::string> kComplete{"Scanning complete...thank you", ""};
// Gives the three closing lines of a failed search: Failed("No loop back") ends in "Error: No loop
// back" and a blank line.
std::vector<std::string> Failed(const std::string& aError) {
  return {"Scanning not successful due to", "Error: " + aError, ""};
}

// A control unit with firmware 01.01 and one DCM of type Z behind it.
const char* kOldUnitWithZ = "[CU1]\nFirmware=01.01\nDCMs=1\n[CU1.DCM1]\nModel=dcm3\nFirmware=02.20\n";

// Four rows for the control unit's own channels (DCM 0), then four for DCM 1. The cases for silent
// units cut or edit this list by position, with index 4 as the first row of DCM 1, so a row added
// in front shifts them.
const std::vector<std::string> kOldUnitRows{
    RowText("1,2,1,0,1,C,1,,1,,,,1,1,1,1,1,,,01.01"), RowText("1,2,1,0,2,C,2,,2,,,,1,1,2,1,1,,,01.01"),
    RowText("1,2,1,0,3,C,,1,3,,,,1,1,1,1,1,,,01.01"), RowText("1,2,1,0,4,C,,2,4,,,,1,1,2,1,1,,,01.01"),
    RowText("1,2,1,1,1,Z,,,,1,1,,1,1,1,1,1,1,,02.20"), RowText("1,2,1,1,2,Z,,,,2,2,,1,1,2,1,1,2,,02.20"),
    RowText("1,2,1,1,3,Z,,,,3,3,,1,1,3,1,1,3,,02.20"), RowText("1,2,1,1,4,Z,,,,4,4,,1,1,4,1,1,4,,02.20")};

// Cases use this list by position too: 0 is the PC, 1 the port, 2 the control unit, 3 DCM 0 and 8
// DCM 1. Taking the first 8 lines therefore stops just before DCM 1.
const std::vector<std::string> kOldUnitTree{"PC",
                                            "\tPort 2",
                                            "\t\tCtrl 1",
                                            "\t\t\tDCM 0 ( v01.01 )",
                                            "\t\t\t\tChan 1 ( Current & volt free )",
                                            "\t\t\t\tChan 2 ( Current & volt free )",
                                            "\t\t\t\tChan 3 ( Temperature & volt free )",
                                            "\t\t\t\tChan 4 ( Temperature & volt free )",
                                            "\t\t\tDCM 1 ( v02.20 )",
                                            "\t\t\t\tChan 1 ( V & IR )",
                                            "\t\t\t\tChan 2 ( V & IR )",
                                            "\t\t\t\tChan 3 ( V & IR )",
                                            "\t\t\t\tChan 4 ( V & IR )"};

// The port is the second field, and the one-digit field before it puts it at position 2:
// "1,2,1,0,1" becomes "1,3,1,0,1". The list is taken by value, so kOldUnitRows keeps port 2.
std::vector<std::string> OnPort3(std::vector<std::string> aRows) {
  for (std::string& r : aRows) r.replace(2, 1, "3");
  return aRows;
}

// Designated initialisers must follow the order in which Installation declares its fields, and a
// field left out keeps the default given there, such as one control unit and a tree file written.
std::vector<Installation> Installations() {
  return {
      {.name = "a control unit with firmware 01.01 and one Z DCM",
       .com2 = kOldUnitWithZ,
       .ticked = {2},
       .rows = kOldUnitRows,
       .tree = kOldUnitTree,
       .status = kComplete},
      {.name = "the same unit with firmware 02.20: eight channels, clamps and probes in turn",
       .com2 = "[CU1]\nFirmware=02.20\nDCMs=1\n[CU1.DCM1]\nModel=dcm3\nFirmware=02.20\n",
       .ticked = {2},
       .rows = {RowText("1,2,1,0,1,C,1,,1,,,,1,1,1,1,1,,,02.20"), RowText("1,2,1,0,2,C,2,,2,,,,1,1,2,1,1,,,02.20"),
                RowText("1,2,1,0,3,C,,1,3,,,,1,1,1,1,1,,,02.20"), RowText("1,2,1,0,4,C,,2,4,,,,1,1,2,1,1,,,02.20"),
                RowText("1,2,1,0,5,C,3,,,,,,1,1,3,1,1,,,02.20"), RowText("1,2,1,0,6,C,4,,,,,,1,1,4,1,1,,,02.20"),
                RowText("1,2,1,0,7,C,,3,,,,,1,1,3,1,1,,,02.20"), RowText("1,2,1,0,8,C,,4,,,,,1,1,4,1,1,,,02.20"),
                RowText("1,2,1,1,1,Z,,,,1,1,,1,1,1,1,1,1,,02.20"), RowText("1,2,1,1,2,Z,,,,2,2,,1,1,2,1,1,2,,02.20"),
                RowText("1,2,1,1,3,Z,,,,3,3,,1,1,3,1,1,3,,02.20"), RowText("1,2,1,1,4,Z,,,,4,4,,1,1,4,1,1,4,,02.20")},
       .tree = {"PC", "\tPort 2", "\t\tCtrl 1", "\t\t\tDCM 0 ( v02.20 )", "\t\t\t\tChan 1 ( Current & volt free )",
                "\t\t\t\tChan 2 ( Current & volt free )", "\t\t\t\tChan 3 ( Temperature & volt free )",
                "\t\t\t\tChan 4 ( Temperature & volt free )", "\t\t\t\tChan 5 ( Current )", "\t\t\t\tChan 6 ( Current )",
                "\t\t\t\tChan 7 ( Temperature )", "\t\t\t\tChan 8 ( Temperature )", "\t\t\tDCM 1 ( v02.20 )",
                "\t\t\t\tChan 1 ( V & IR )", "\t\t\t\tChan 2 ( V & IR )", "\t\t\t\tChan 3 ( V & IR )",
                "\t\t\t\tChan 4 ( V & IR )"},
       .status = kComplete},
      {.name = "DCM models, a V DCM, a unit of unknown type and a thermal controller",
       .com2 = "[CU1]\nFirmware=01.01\nDCMs=5\n"
               "[CU1.DCM1]\nModel=dcm2\nFirmware=01.10\n"
               "[CU1.DCM2]\nModel=dcm3s\nFirmware=03.01\n"
               "[CU1.DCM3]\nModel=DCM5\nFirmware=02.10\n"
               "[CU1.DCM4]\nModel=dcm3\nFirmware=02.03\nType=V\n"
               "[CU1.DCM5]\nModel=dcm3\nFirmware=02.03\nType=,\n"
               "[CU2]\nType=T\nFirmware=01.01\nDCMs=1\n[CU2.DCM1]\nModel=dcm3\nFirmware=02.03\nType=V\n",
       .ticked = {2},
       .maxCUs = 2,
       .rows = {RowText("1,2,1,0,1,C,1,,1,,,,1,1,1,1,1,,,01.01"), RowText("1,2,1,0,2,C,2,,2,,,,1,1,2,1,1,,,01.01"),
                RowText("1,2,1,0,3,C,,1,3,,,,1,1,1,1,1,,,01.01"), RowText("1,2,1,0,4,C,,2,4,,,,1,1,2,1,1,,,01.01"),
                RowText("1,2,1,1,1,Z,,,,1,1,,1,1,1,1,1,1,,01.10"), RowText("1,2,1,1,2,Z,,,,2,2,,1,1,2,1,1,2,,01.10"),
                RowText("1,2,1,1,3,Z,,,,3,3,,1,1,3,1,1,3,,01.10"), RowText("1,2,1,1,4,Z,,,,4,4,,1,1,4,1,1,4,,01.10"),
                RowText("1,2,1,2,1,Z,,,,1,1,,1,1,1,1,1,1,,03.01"), RowText("1,2,1,2,2,Z,,,,2,2,,1,1,2,1,1,2,,03.01"),
                RowText("1,2,1,2,3,Z,,,,3,3,,1,1,3,1,1,3,,03.01"), RowText("1,2,1,2,4,Z,,,,4,4,,1,1,4,1,1,4,,03.01"),
                RowText("1,2,1,3,1,Z,,,,1,1,,1,1,1,1,1,1,,02.10"), RowText("1,2,1,3,2,Z,,,,2,2,,1,1,2,1,1,2,,02.10"),
                RowText("1,2,1,3,3,Z,,,,3,3,,1,1,3,1,1,3,,02.10"), RowText("1,2,1,3,4,Z,,,,4,4,,1,1,4,1,1,4,,02.10"),
                RowText("1,2,1,4,1,V,,,,1,,,1,1,1,1,1,1,,02.03"), RowText("1,2,1,4,2,V,,,,2,,,1,1,2,1,1,2,,02.03"),
                RowText("1,2,1,4,3,V,,,,3,,,1,1,3,1,1,3,,02.03"), RowText("1,2,1,4,4,V,,,,4,,,1,1,4,1,1,4,,02.03"),
                // The reply's type text holds a comma: the cell takes only the search's own letter (none).
                RowText("1,2,1,5,1,,,,,,,,1,1,,1,1,,,02.03"), RowText("1,2,1,5,2,,,,,,,,1,1,,1,1,,,02.03"),
                RowText("1,2,1,5,3,,,,,,,,1,1,,1,1,,,02.03"), RowText("1,2,1,5,4,,,,,,,,1,1,,1,1,,,02.03"),
                RowText("1,2,2,0,1,T,1,,1,,,,1,1,1,1,1,,,01.01"), RowText("1,2,2,0,2,T,2,,2,,,,1,1,2,1,1,,,01.01"),
                RowText("1,2,2,0,3,T,,1,3,,,,1,1,1,1,1,,,01.01"), RowText("1,2,2,0,4,T,,2,4,,,,1,1,2,1,1,,,01.01"),
                RowText("1,2,2,1,1,V,,,,1,,,1,1,1,1,1,1,,02.03"), RowText("1,2,2,1,2,V,,,,2,,,1,1,2,1,1,2,,02.03"),
                RowText("1,2,2,1,3,V,,,,3,,,1,1,3,1,1,3,,02.03"), RowText("1,2,2,1,4,V,,,,4,,,1,1,4,1,1,4,,02.03")},
       .tree = {"PC", "\tPort 2", "\t\tCtrl 1", "\t\t\tDCM 0 ( v01.01 )", "\t\t\t\tChan 1 ( Current & volt free )",
                "\t\t\t\tChan 2 ( Current & volt free )", "\t\t\t\tChan 3 ( Temperature & volt free )",
                "\t\t\t\tChan 4 ( Temperature & volt free )", "\t\t\tDCM 1 ( v01.10 )", "\t\t\t\tChan 1 ( V & IR )",
                "\t\t\t\tChan 2 ( V & IR )", "\t\t\t\tChan 3 ( V & IR )", "\t\t\t\tChan 4 ( V & IR )",
                "\t\t\tDCM 2 ( v03.01 )", "\t\t\t\tChan 1 ( V & IR )", "\t\t\t\tChan 2 ( V & IR )",
                "\t\t\t\tChan 3 ( V & IR )", "\t\t\t\tChan 4 ( V & IR )", "\t\t\tDCM 3 ( v02.10 )",
                "\t\t\t\tChan 1 ( V & IR )", "\t\t\t\tChan 2 ( V & IR )", "\t\t\t\tChan 3 ( V & IR )",
                "\t\t\t\tChan 4 ( V & IR )", "\t\t\tDCM 4 ( v02.03 )", "\t\t\tDCM 5 ( v02.03 )", "\t\tCtrl 2",
                "\t\t\tDCM 0 ( v01.01 )", "\t\t\t\tChan 1 ( Current & volt free )",
                "\t\t\t\tChan 2 ( Current & volt free )", "\t\t\t\tChan 3 ( Temperature & volt free )",
                "\t\t\t\tChan 4 ( Temperature & volt free )", "\t\t\tDCM 1 ( v02.03 )"},
       .status = kComplete},
      {.name = "an empty loop",
       .com2 = "",
       .ticked = {2},
       .rows = {},
       .tree = {"PC", "\tPort 2", "\t\tCtrl 1"},
       .status = Failed("No loop back"),
       .treeFile = false},
      // The loop's control units take their addresses in turn: the first that does not answer
      // after one did is past the end of the loop, and the units found are reported.
      {.name = "the loop ends at the first silent control unit: 1 found of 3 asked",
       .com2 = std::string(kOldUnitWithZ) + "[CU3]\nDCMs=1\n",
       .ticked = {2},
       .maxCUs = 3,
       .rows = kOldUnitRows,
       .tree = kOldUnitTree,
       .status = {"Port 2: 1 control unit(s) found; Ctrl unit 2 did not answer (No loop back)", "",
                  "Scanning complete...thank you", ""},
       .com2Stats = "ok frames=7 "},  // ILA, SUA 1, RTU and RVU of two units, SUA 2; none to 3
      {.name = "31 asked on two ports with one control unit each: both found",
       .com2 = kOldUnitWithZ,
       .com3 = kOldUnitWithZ,
       .ticked = {2, 3},
       .maxCUs = 31,
       .rows = [] {
         // Both loops hold the same unit, so the rows of port 3 are those of port 2 with the port
         // changed, and they come after them because port 2 is searched first.
         auto rows = kOldUnitRows;
         for (const std::string& r : OnPort3(kOldUnitRows)) rows.push_back(r);
         return rows;
       }(),
       .tree = [] {
         // The second port hangs under the same PC node. Copying from index 2 skips "PC" and "Port
         // 2", so the 13 lines grow by one port line and 11 unit lines to 25.
         auto t = kOldUnitTree;
         t.push_back("\tPort 3");
         t.insert(t.end(), kOldUnitTree.begin() + 2, kOldUnitTree.end());
         return t;
       }(),
       .status = {"Port 3: 1 control unit(s) found; Ctrl unit 2 did not answer (No loop back)", "",
                  "Scanning complete...thank you", ""}},
      {.name = "a control unit without DCMs ends the search as complete",
       .com2 = "[CU1]\nDCMs=0\n[CU2]\nDCMs=1\n",
       .com3 = kOldUnitWithZ,
       .ticked = {2, 3},
       .maxCUs = 3,
       .rows = {},
       .tree = {"PC", "\tPort 2", "\t\tCtrl 1"},
       .status = kComplete,
       .com2Stats = "ok frames=2 ",  // ILA and one SUA: nothing to control unit 2
       .com3Stats = "ok frames=0 "},
      {.name = "only the ticked port is searched",
       .com2 = kOldUnitWithZ,
       .com3 = kOldUnitWithZ,
       .ticked = {3},
       .rows = OnPort3(kOldUnitRows),
       .tree = [] {
         // Only the port line differs from the tree of port 2; the PC above it and the units below
         // it are the same.
         auto t = kOldUnitTree;
         t[1] = "\tPort 3";
         return t;
       }(),
       .status = kComplete,
       .com2Stats = "ok frames=0 "},
      {.name = "both ports ticked, searched in order",
       .com2 = kOldUnitWithZ,
       .com3 = kOldUnitWithZ,
       .ticked = {2, 3},
       .rows = [] {
         // Here the limit stays at one control unit per port, so unlike the case with 31 the
         // search has no reason to ask for a second unit on either loop.
         auto rows = kOldUnitRows;
         for (const std::string& r : OnPort3(kOldUnitRows)) rows.push_back(r);
         return rows;
       }(),
       .tree = [] {
         auto t = kOldUnitTree;
         t.push_back("\tPort 3");
         t.insert(t.end(), kOldUnitTree.begin() + 2, kOldUnitTree.end());
         return t;
       }(),
       .status = kComplete},
      {.name = "RTU silent on a DCM",
       .com2 = kOldUnitWithZ,
       .ticked = {2},
       .faults = {"CU1.DCM1 RTU noreply"},
       .rows = {kOldUnitRows.begin(), kOldUnitRows.begin() + 4},
       .tree = {kOldUnitTree.begin(), kOldUnitTree.begin() + 8},
       .status = Failed("No loop back"),
       .treeFile = false},
      {.name = "RVU silent on the last unit",
       .com2 = kOldUnitWithZ,
       .ticked = {2},
       .faults = {"CU1.DCM1 RVU noreply"},
       .rows = [] {
         std::vector<std::string> rows(kOldUnitRows);
         // The type reply of DCM 1 came before its version was asked, so its four rows are already
         // in the grid. They stay there after the failure, with the version cell empty.
         for (size_t i = 4; i < 8; ++i) rows[i] = rows[i].replace(rows[i].find("02.20"), 5, "");
         return rows;
       }(),
       .tree = [] {
         auto t = kOldUnitTree;
         // The node is there as well, and the missing version leaves "v" with nothing behind it.
         t[8] = "\t\t\tDCM 1 ( v )";
         return t;
       }(),
       .status = Failed("No loop back"),
       .treeFile = false},
      {.name = "a wrong echo on SUA",
       .com2 = kOldUnitWithZ,
       .ticked = {2},
       .faults = {"CU1 SUA echo"},
       .rows = {},
       .tree = {"PC", "\tPort 2", "\t\tCtrl 1"},
       .status = Failed("Echo data incorrect, no DCM data"),
       .treeFile = false},
  };
}

}  // namespace

// The fixture is empty because the set-up depends on the parameter; the test builds a Bench from
// it instead.
class THW_Scan_FormOnSimulator : public ::testing::TestWithParam<Installation> {};

// Runs one search for an Installation and compares what it leaves behind: grid, tree, status list,
// tree file, flags, status bar, and the frame counts where the case gives them.
TEST_P(THW_Scan_FormOnSimulator, FindsTheInstallation) {
  const Installation& c = GetParam();
  // A local object, so an ASSERT that leaves the test early still runs the destructor and takes
  // the port out of the link.
  Bench bench(c);
  THW_Scan_Form& form = *bench.form;
  // Checks the set-up before relying on it: the boxes enabled are those of the simulated ports,
  // which shows that the dangling links kept the other ports closed.
  for (int p = 1; p <= 16; ++p)
    EXPECT_EQ(form.PortBox(p).Enabled(), p == 2 || (p == 3 && !c.com3.empty())) << "port " << p;
  // Faults go in after the port check and before the search, and only to the simulator on port 2.
  // A command that is refused stops the test, since the search would otherwise run on a healthy
  // loop.
  for (const std::string& f : c.faults) ASSERT_EQ(bench.com2.Command("fault " + f), "ok") << f;
  for (int p : c.ticked) form.SetPortChecked(p, true);
  form.SetMaxCUsText(std::to_string(c.maxCUs));

  // The handler returns when the search is over, so the results can be read straight after it.
  form.SearchBtnClick();

  // The header row is there even when nothing was found, so a case with no rows still expects a
  // grid of one row.
  std::vector<std::string> rows{hwscan::kHeader};
  rows.insert(rows.end(), c.rows.begin(), c.rows.end());
  EXPECT_EQ(hwscan::GridRows(form.HW_Grid()), rows);
  // The header counts as a fixed row only when there are data rows under it.
  EXPECT_EQ(form.GridFixedRows(), c.rows.empty() ? 0 : 1);
  // Compared for failed searches too: the nodes added before the failure stay in the window even
  // though no file is written.
  EXPECT_EQ(form.HW_Tree().SaveToText(), hwscan::TreeFile(c.tree));
  const auto status = form.StatusLines();
  // Guards the iterator arithmetic below, which would start before the beginning of a shorter
  // list.
  ASSERT_GE(status.size(), c.status.size());
  // Only the end of the list is compared. The lines before it, such as those of the port check,
  // are left out, and so is anything reported about port 2 in the case with 31 units on two ports.
  EXPECT_EQ(std::vector<std::string>(status.end() - static_cast<long>(c.status.size()), status.end()), c.status);
  const auto treeFile = bench.home / "HardwareTree.tvt";
  if (c.treeFile) {
    EXPECT_EQ(qmtest::ReadFile(treeFile), hwscan::TreeFile(c.tree));
  } else {
    EXPECT_FALSE(std::filesystem::exists(treeFile));
  }
  EXPECT_FALSE(form.fScanInProgress);
  // The saved flag is down after failed searches and after searches without rows as well.
  EXPECT_FALSE(form.FConfig_saved);
  // Over: the bar names no control unit or unit, and says complete only when the list does.
  const bool complete = std::equal(kComplete.rbegin(), kComplete.rend(), status.rbegin());
  EXPECT_EQ(form.Panels(),
            (std::array<std::string, 3>{"", "", complete ? "System scan completed . . ." : ""}));
  for (auto [sim, expected] : {std::pair{&bench.com2, c.com2Stats}, std::pair{&bench.com3, c.com3Stats}}) {
    if (expected.empty()) continue;
    // The expected parts end in a blank so that a count matches whole: "ok frames=7 " is not found
    // in a reply with 70 frames.
    const std::string stats = sim->Command("stats");
    EXPECT_NE(stats.find(expected), std::string::npos) << stats;
  }
  // These outcomes are reported in the status list alone; no message box may have appeared.
  EXPECT_TRUE(bench.env.dialogs.Take().empty());
}

INSTANTIATE_TEST_SUITE_P(Installations, THW_Scan_FormOnSimulator, ::testing::ValuesIn(Installations()),
                         [](const ::testing::TestParamInfo<Installation>& info) {
                           // Builds a name gtest accepts by keeping letters and digits and
                           // starting a capital after anything else: "an empty loop" becomes
                           // "AnEmptyLoop", and "02.20: eight" becomes "0220Eight".
                           std::string name;
                           bool upper = true;
                           for (const char* p = info.param.name; *p; ++p) {
                             // The cast is needed because isalnum and toupper are undefined for
                             // negative values, which a plain char can hold.
                             if (!std::isalnum(static_cast<unsigned char>(*p))) {
                               upper = true;
                               continue;
                             }
                             name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
                             upper = false;
                           }
                           return name;
                         });
