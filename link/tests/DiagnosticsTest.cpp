// The diagnostics window without a display: every command against the qmsim program linked as
// port 2 of a temporary program folder (the link on the real serial-port component, its raw
// traffic written to "Raw485data.txt"), the window's edge cases, the ohmic time-outs and the busy
// buttons on a port stand-in, TFO on manual timers, pane printing on scripted printers, and the
// window's start-up wiring.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/QMConfig.h"
#include "link/PComm.h"
#include "link/QMComms.h"
#include "link/Sys_Main.h"
#include "link/tests/FakePort.h"
#include "link/tests/HWScanTestSupport.h"
#include "platform/Clock.h"
#include "platform/Printers.h"
#include "platform/Timers.h"
#include "platform/WindowRegistry.h"
#include "testsupport/TestSupport.h"
#include "tools/qmsim/SimProcess.h"

namespace {

using Click = void (TDiagnostics_Form::*)(plat::TObject*);

// A control unit with a dcm3, a dcm3s, a dcm2 and a DCM5 (ZVTR) behind it.
const char* kInstallation = R"(
[CU1]
Firmware=02.20
Type=C
DCMs=4
Current=12.5,-30
Temperature=24.5,26
Errors=3,0,1,0,0,2,7
[CU1.DCM1]
Model=dcm3
Firmware=02.03
Voltage=2.101,2.102,2.103,2.104
Ohmic=3.8,3.9,4.0,4.1
[CU1.DCM2]
Model=dcm3s
Firmware=03.01
Voltage=2.05,2.06,2.07,2.08
Ohmic=4.2,4.3,4.4,4.5
[CU1.DCM3]
Model=dcm2
Firmware=02.20
Voltage=1.9
[CU1.DCM4]
Model=DCM5
Firmware=02.10
Options=ZVTR
Voltage=2.2,2.21,2.22,2.23
Ohmic=3.5,3.6,3.7,3.8
Temperature=23.5,24,24.5,25
Ripple=0.015
)";

// Copies a pane into a vector, so tests can compare whole panes and a failure prints the lines.
std::vector<std::string> Lines(const plat::TCustomMemo& aPane) {
  std::vector<std::string> out;
  for (int i = 0; i < aPane.Lines().Count(); ++i) out.push_back(aPane.Lines().Get(i));
  return out;
}

// The lines added since a pane held aFirst of them: with three lines and aFirst 2 it gives the
// third. The start is limited to the size, so a pane that was emptied meanwhile gives an empty
// list instead of an iterator past the end.
std::vector<std::string> From(const std::vector<std::string>& aLines, size_t aFirst) {
  return {aLines.begin() + static_cast<std::ptrdiff_t>(std::min(aFirst, aLines.size())), aLines.end()};
}

// The bytes of the latest reply in the raw traffic file, as 8-digit groups.
std::vector<std::string> LastReplyGroups(const std::filesystem::path& aRaw) {
  // Reads the whole file and remembers the last line that starts with "Received[". Opened in
  // binary mode, the line may still end in a carriage return, which is trimmed below together with
  // blanks.
  std::ifstream in(aRaw, std::ios::binary);
  std::string line, last;
  while (std::getline(in, line))
    if (line.rfind("Received[", 0) == 0) last = line;
  // Keeps what follows the first colon. Without any reply line the search gives npos, npos + 1
  // wraps to 0, and the result is simply an empty list of groups.
  std::string hex = last.substr(last.find(':') + 1);
  hex.erase(0, hex.find_first_not_of(' '));
  while (!hex.empty() && (hex.back() == '\r' || hex.back() == ' ')) hex.pop_back();
  std::vector<std::string> groups;
  // Cuts the digits into whole groups of eight, so 0461018100000000 gives 04610181 and 00000000. A
  // shorter remainder at the end is left out.
  for (size_t i = 0; i + 8 <= hex.size(); i += 8) groups.push_back(hex.substr(i, 8));
  return groups;
}

// The 12-bit value of reply group g (low nibble of byte 1, byte 2).
int Value12(const std::string& aGroup) { return std::stoi(aGroup.substr(3, 3), nullptr, 16); }

// A number the simulator was given, and the field that shows it read back from the link.
void ExpectNear(const std::string& aField, double aValue, double aTolerance, const std::string& aWhat) {
  // An empty field would make std::stod throw. The assertion leaves just this helper; the calling
  // test goes on.
  ASSERT_FALSE(aField.empty()) << aWhat;
  EXPECT_NEAR(std::stod(aField), aValue, aTolerance) << aWhat << ": " << aField;
}

// Splits a list such as "12.5,-30" into 12.5 and -30. Items must be numbers, since std::stod
// throws on an empty or non-numeric one.
std::vector<double> Numbers(const std::string& aList) {
  std::vector<double> out;
  std::stringstream in(aList);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stod(item));
  return out;
}

// A temporary program folder with qmsim linked as port 2 (every other port a dangling link, so the
// machine's own serial ports stay out of it), the link on the serial-port component writing its
// raw traffic, scripted dialogs and the language module.
class Bench {
 public:
  // Sets things up in the order they depend on each other: the settings file before the TQMConfig
  // that reads it, the dev folder before the simulator that links COM2 into it, and InitializeLink
  // before the link gets its time-outs and port. The default argument gives short rests and
  // time-outs to keep the tests quick.
  explicit Bench(const std::string& aTimeouts = "ILA=20\nSUA=50\nDefault=500\nRZD=1000\n") {
    qmtest::WriteFile(home / "quellmark.ini", "[Timeouts]\n" + aTimeouts);
    config = std::make_unique<TQMConfig>(nullptr, home / "quellmark.ini");
    std::filesystem::create_directories(home / "dev");
    // Number 2 is skipped because the simulator is told to create that link itself.
    for (int p = 1; p <= 16; ++p)
      if (p != 2)
        std::filesystem::create_symlink("/nonexistent/quellmark-port", home / "dev" / ("COM" + std::to_string(p)));
    qmtest::WriteFile(home / "loop.ini", std::string("[Loop]\nBaud=9600\nIlaRest=20\nSuaRest=50\n") + kInstallation);
    std::string err;
    started = sim.Start(QMSIM_PROGRAM, {"--link", (home / "dev" / "COM2").string(), (home / "loop.ini").string()}, err);
    // A constructor cannot use the fatal assertions, so the failure is noted here and the tests
    // stop on the started member before they use the bench.
    EXPECT_TRUE(started) << err;
    // The file exists and is empty before raw logging is switched on, so the replies found in it
    // belong to this bench.
    qmtest::WriteFile(home / "Raw485data.txt", "");
    InitializeLink();
    SetLogRaw485Data(true);
    SetLinkTimeouts(&config->Timeouts());
    SetLinkPort(port);
  }
  // The link holds a pointer to the time-outs inside config. Port and time-outs are taken away
  // from it here, before the members they belong to are destroyed.
  ~Bench() {
    SetLinkPort(nullptr);
    SetLinkTimeouts(nullptr);
    SetLogRaw485Data(false);
  }

  // The window as the system test opens it: port 2 preset, then shown.
  std::unique_ptr<TDiagnostics_Form> Open(bool aReverse = false, bool aAtex = false) {
    // The port number is set before FormShow, since showing the window without one puts 0 in the
    // port field.
    auto form = std::make_unique<TDiagnostics_Form>(nullptr, aReverse, aAtex, &config->Timeouts(), "9.8.7.6");
    form->SetPortNo(2);
    form->FormShow(form.get());
    return form;
  }
  // The number of frames the simulator has read so far, or -1 when its answer has no such entry.
  // Comparing the number before and after a click shows whether something was sent.
  int Frames() {
    const std::string s = sim.Command("stats");
    const size_t at = s.find("frames=");
    return at == std::string::npos ? -1 : std::stoi(s.substr(at + 7));
  }
  // Takes the "ok " off a successful answer. Another answer is returned whole, so a failing
  // comparison shows what the simulator said.
  std::string Get(const std::string& aSection, const std::string& aKey) {
    const std::string answer = sim.Command("get " + aSection + " " + aKey);
    return answer.rfind("ok ", 0) == 0 ? answer.substr(3) : answer;
  }

  // Declared first and so destroyed last: the settings, the simulator's files and the raw traffic
  // file all live in this folder.
  qmtest::ScopedHome home;
  hwscan::Environment env;
  std::unique_ptr<TQMConfig> config;
  qmsim::SimProcess sim;
  bool started = false;
  std::shared_ptr<TPComm> port = std::make_shared<TPComm>();
};

// Writes the three address fields as text, the way an operator would. The port field is left alone
// because Open has already set it.
void SetAddress(TDiagnostics_Form& f, int aCU, int aUnit, int aChannel) {
  f.CU_Edit->SetText(std::to_string(aCU));
  f.UN_Edit->SetText(std::to_string(aUnit));
  f.CH_Edit->SetText(std::to_string(aChannel));
}

// ---------------------------------------------------------------------------------------------

TEST(TChannelList, ClearEmptiesTheFieldsAndKeepsThem) {
  plat::TComponent owner;
  TChannelList list;
  for (const char* text : {"3.800", "", "4.100"}) {
    auto* e = new plat::TEdit(&owner);
    e->SetText(text);
    list.Add(e);
  }
  // Clear empties the texts but must leave the list itself at three entries; the field that was
  // already empty is included to show that it does no harm.
  list.Clear();
  ASSERT_EQ(list.Count(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list.Fields(i)->Text(), "") << i;
}

// Every command once: its status lines, the fields it fills, and Comms Data: the groups of the
// latest reply as the raw traffic file holds its bytes, then the closing line.
TEST(TDiagnostics_Form, EveryCommandAgainstTheSimulator) {
  Bench bench;
  ASSERT_TRUE(bench.started);
  auto form = bench.Open();
  TDiagnostics_Form& f = *form;
  // Compares the four voltage fields with the values asked back from the simulator, so the
  // expected numbers are not repeated here. It indexes four values and therefore needs a unit
  // whose Voltage entry lists four; CU1.DCM3 has one.
  const auto voltages = [&](const char* aDcm, double aTolerance) {
    const std::vector<double> v = Numbers(bench.Get(aDcm, "Voltage"));
    for (size_t c = 0; c < 4; ++c) ExpectNear(f.V_Ch[c]->Text(), v[c], aTolerance, std::string(aDcm) + " V" + std::to_string(c + 1));
  };
  // One row is one click on the shared window: the address to set, the handler, the exact status
  // lines it must add, and an optional check of fields or simulator state. Rows run in order, and
  // some rely on the one before: CDC opens the switch that SDC closed, and GSF reads the frequency
  // that SSF wrote.
  struct Command {
    const char* name;
    int unit, channel;
    Click click;
    std::vector<std::string> status;  // the lines the command adds
    std::function<void()> check;
  };
  // One count of the 12-bit voltage readings is about 16 mV; the extended ones read 2 mV steps.
  const Command commands[] = {
      {"ILA", 0, 1, &TDiagnostics_Form::ILAClick, {"Sending ILA to PT:2", "ILA sent OK"}, nullptr},
      {"SUA", 0, 1, &TDiagnostics_Form::SUAClick, {"Sending SUA to PT:2 CU:1", "Units on this loop 4"},
       [&] { EXPECT_EQ(f.UN_Qty, 4); }},
      {"SVD", 0, 1, &TDiagnostics_Form::SVDClick, {"Sending SVD to PT:2 CU:1"}, nullptr},
      {"RSD", 1, 1, &TDiagnostics_Form::RSDClick, {"Unit version is : 02.03", "Sending RSD to PT:2 CU:1 UN:1"},
       [&] { voltages("CU1.DCM1", 0.02); }},
      {"RTU", 1, 1, &TDiagnostics_Form::RTUClick,
       {"Sending RTU to PT:2 CU:1 UN:1", "Unit type is " + bench.Get("CU1.DCM1", "Type")}, nullptr},
      {"RVU", 4, 1, &TDiagnostics_Form::RVUClick, {"Sending RVU to PT:2 CU:1 UN:4", "Unit version is 02.10"},
       nullptr},
      {"RVD", 1, 1, &TDiagnostics_Form::RVDClick,
       {"Unit version is : 02.03", "Sending RVD to PT:2 CU:1 UN:1", "Voltages shown in window"},
       [&] { voltages("CU1.DCM1", 0.02); }},
      {"RVD", 0, 1, &TDiagnostics_Form::RVDClick,
       {"Unit version is : 02.20", "Sending RVD to PT:2 CU:1 UN:0", "Currents and Temps shown in window"},
       [&] {
         // The simulator's two currents, 12.5 and -30, are shown with one decimal on channels 1
         // and 2.
         EXPECT_EQ(f.I_Ch[0]->Text(), "12.5");
         EXPECT_EQ(f.I_Ch[1]->Text(), "-30.0");
         EXPECT_EQ(f.T_Ch[0]->Text(), "24.5");
         EXPECT_EQ(f.T_Ch[1]->Text(), "26.0");
         // The control unit's reading fills two channels here, so the fields of channels 3 and 4
         // must be empty.
         for (size_t c : {2u, 3u}) EXPECT_EQ(f.I_Ch[c]->Text() + f.T_Ch[c]->Text(), "") << c;
       }},
      {"RZD", 1, 2, &TDiagnostics_Form::RZDClick, {}, nullptr},  // checked below
      {"ALB", 1, 2, &TDiagnostics_Form::ALBClick, {"Sending ALB to PT:2 CU:1 UN:1:2", "Loop answer OK"}, nullptr},
      {"LED", 1, 3, &TDiagnostics_Form::LEDClick, {"Sending LED to PT:2 CU:1 UN:1:3", "Loop answer OK"}, nullptr},
      {"SDC", 0, 2, &TDiagnostics_Form::SDCClick,
       {"Setting ohmic-value alarm relay on PT:2 CU:1", "Set ohmic-value alarm relay on PT:2 CU:1"},
       [&] { EXPECT_EQ(bench.Get("CU1", "Switches"), "0/2=closed:1/0/1"); }},
      {"CDC", 0, 2, &TDiagnostics_Form::CDCClick,
       {"Clearing ohmic-value alarm relay on PT:2 CU:1", "Cleared ohmic-value alarm relay on PT:2 CU:1"},
       [&] { EXPECT_EQ(bench.Get("CU1", "Switches"), "0/2=open:1/1/2"); }},
      {"CPF", 0, 1, &TDiagnostics_Form::CPFClick, {"Checking power fail on all units PT:2 CU:1", "Loop answer OK"},
       nullptr},
      {"XTR", 0, 1, &TDiagnostics_Form::XTRClick,
       {"Sending XTR to PT:2 CU:1 UN:0", "Currents and Temps shown in window"},
       [&] {
         // The same simulated values as for RVD appear on channels 3 and 4 this time.
         EXPECT_EQ(f.I_Ch[2]->Text(), "12.5");
         EXPECT_EQ(f.I_Ch[3]->Text(), "-30.0");
         EXPECT_EQ(f.T_Ch[2]->Text(), "24.5");
         EXPECT_EQ(f.T_Ch[3]->Text(), "26.0");
         // RVD filled these two channels earlier in the table. That they are empty now shows that
         // old readings do not stay beside new ones.
         for (size_t c : {0u, 1u}) EXPECT_EQ(f.I_Ch[c]->Text() + f.T_Ch[c]->Text(), "") << c;
       }},
      {"MSG", 0, 1, &TDiagnostics_Form::MSGClick,
       {"Sending MSG to Pt:2 CU:1", "Data from ctrl unit 1", "Stop bit : 3", "Start bit : 0", "Host error : 1",
        "Cmd error : 0", "DCM cmd : 0", "DCM error : 2", "Reset error : 7"},
       nullptr},
      {"DIA", 3, 1, &TDiagnostics_Form::DIAClick, {"RS-485 OK"}, nullptr},
      {"RVN", 2, 1, &TDiagnostics_Form::RVNClick, {}, [&] { voltages("CU1.DCM2", 0.003); }},
      {"RZN", 2, 1, &TDiagnostics_Form::RZNClick, {}, [&] { EXPECT_EQ(f.Z_Ch[0]->Text(), "4.200"); }},
      {"SFU", 2, 1, &TDiagnostics_Form::SFUClick, {"Sending SFU to PT:2 CU:1 UN:2", "Unit version is 03.01"},
       nullptr},
      {"GTU", 4, 1, &TDiagnostics_Form::GTUClick,
       {"Unit can measure:", " - Ohmic value", " - Voltage", " - Temperature", " - Ripple voltage"}, nullptr},
      {"GVH", 4, 1, &TDiagnostics_Form::GVHClick, {}, [&] { voltages("CU1.DCM4", 0.003); }},
      {"GZH", 4, 3, &TDiagnostics_Form::GZHClick, {}, [&] { EXPECT_EQ(f.Z_Ch[2]->Text(), "3.700"); }},
      {"GFU", 4, 1, &TDiagnostics_Form::GFUClick, {"DCM5 firmware version - 02.10"}, nullptr},
      {"GSD", 4, 1, &TDiagnostics_Form::GSDClick, {},
       [&] {
         // With the choice "All" a single command must fill voltages, ripple and temperatures
         // together.
         voltages("CU1.DCM4", 0.003);
         EXPECT_EQ(f.RippleEdit->Text(), "0.015");
         const char* temps[] = {"23.5", "24.0", "24.5", "25.0"};
         for (size_t c = 0; c < 4; ++c) EXPECT_EQ(f.T_Ch[c]->Text(), temps[c]) << c;
       }},
      {"SSF", 4, 1, &TDiagnostics_Form::SSFClick, {}, [&] { EXPECT_EQ(bench.Get("CU1.DCM4", "OhmicFrequency"), "1000"); }},
      {"GSF", 4, 1, &TDiagnostics_Form::GSFClick, {}, [&] { EXPECT_EQ(f.GSFEdit->Text(), "1000Hz"); }},
  };
  f.GSDChoice->SelectItem(3);  // "All"
  // The value SSF sends. The row after it reads the frequency back, so the two expect the same
  // 1000.
  f.SSFEdit->SetText("1000");
  for (const Command& c : commands) {
    SCOPED_TRACE(std::string(c.name) + " UN:" + std::to_string(c.unit));
    SetAddress(f, 1, c.unit, c.channel);
    // The panes collect lines over the whole table, so their lengths before the click mark where
    // this command's own lines begin.
    const size_t status = Lines(*f.StatusEdit).size(), comms = Lines(*f.CommsEdit).size();
    (f.*c.click)(nullptr);
    const std::vector<std::string> added = From(Lines(*f.StatusEdit), status);
    if (std::string(c.name) == "RZD") {
      // The version, an empty line, the command, then the calculator's counts and values.
      ASSERT_EQ(added.size(), 11u) << ::testing::PrintToString(added);
      EXPECT_EQ(added[0], "Unit version is : 02.03");
      EXPECT_EQ(added[1], "");
      EXPECT_EQ(added[2], "Sending RZD to PT:2 CU:1 UN:1:2");
      // The counts shown in the status lines are checked against the reply itself. It has six
      // groups, and the four readings sit in groups 1 to 4.
      const std::vector<std::string> reply = LastReplyGroups(bench.home / "Raw485data.txt");
      ASSERT_EQ(reply.size(), 6u);
      for (int i = 0; i < 4; ++i) {
        // The status lines come in pairs after three opening lines: counts at 3, 5, 7 and 9,
        // calculated values at 4, 6, 8 and 10. Value12 takes digits 3 to 5 of a group, so 04610181
        // would give hexadecimal 101, which is 257.
        EXPECT_EQ(added[3 + 2 * i], "Reading " + std::to_string(i + 1) + " - A to D Cts = " +
                                        std::to_string(Value12(reply[1 + static_cast<size_t>(i)])));
        std::smatch m;
        ASSERT_TRUE(std::regex_match(added[4 + 2 * i], m, std::regex(R"(  Calc IR = (\d+\.\d{4}) mOhm)")))
            << added[4 + 2 * i];
        // Channel 2 of CU1.DCM1 is simulated with 3.9, and each of the four calculated readings
        // has to come back to it within 0.002.
        EXPECT_NEAR(std::stod(m[1]), 3.9, 0.002);
      }
      ExpectNear(f.Z_Ch[1]->Text(), 3.9, 0.002, "Z2");
    } else {
      EXPECT_EQ(added, c.status);
    }
    // For commands that ask for the unit version first, such as RSD, this is the reply to the last
    // exchange; the version's reply must not appear in Comms Data.
    std::vector<std::string> groups = LastReplyGroups(bench.home / "Raw485data.txt");
    groups.push_back("_________");
    // Compares the complete addition, so a missing closing line and a surplus group both fail.
    EXPECT_EQ(From(Lines(*f.CommsEdit), comms), groups);
    EXPECT_EQ(f.Err_No, lrOK);
    if (c.check) c.check();
  }

  // RST: its line; Comms Data stays as it was.
  const auto comms = Lines(*f.CommsEdit);
  // Taken after the table has run, so that just the line from RST is compared below.
  const size_t status = Lines(*f.StatusEdit).size();
  f.RSTClick(nullptr);
  EXPECT_EQ(From(Lines(*f.StatusEdit), status), std::vector<std::string>{"Sending RST to all ctrls on PT:2"});
  EXPECT_EQ(Lines(*f.CommsEdit), comms);
  // No reply comes: the simulator tells when it has read the frame.
  EXPECT_TRUE(qmtest::WaitUntil([&] { return bench.sim.Command("stats").find("RST=1") != std::string::npos; },
                                qmtest::kWaitLimit, std::chrono::milliseconds(10)));
}

// Failures become a status line and leave every button enabled: a silent DCM gives code 4's text,
// the silenced control unit makes DIA report the line at fault.
TEST(TDiagnostics_Form, SilentUnitsGiveTheResultCodesText) {
  Bench bench;
  ASSERT_TRUE(bench.started);
  auto form = bench.Open();
  // Each fault command must be confirmed with "ok"; otherwise the unit would answer normally and
  // the test would fail for a misleading reason.
  ASSERT_EQ(bench.sim.Command("fault CU1.DCM1 RVU noreply"), "ok");
  ASSERT_EQ(bench.sim.Command("fault CU1.DCM0 RVU noreply"), "ok");
  SetAddress(*form, 1, 1, 1);
  form->RVUClick(nullptr);
  EXPECT_EQ(Lines(*form->StatusEdit),
            (std::vector<std::string>{"Sending RVU to PT:2 CU:1 UN:1", "Error: No loop back"}));
  // The failure is kept as a result code besides the status text, so both have to agree.
  EXPECT_EQ(form->Err_No, lrNoLoopBack);
  EXPECT_TRUE(form->RVU->Enabled() && form->TFO->Enabled() && form->GSD->Enabled());
  // Emptied so that the line from DIA can be compared as the entire pane.
  form->StatusEdit->Lines().Clear();
  form->DIAClick(nullptr);
  EXPECT_EQ(Lines(*form->StatusEdit), std::vector<std::string>{"Fault in RS485"});
  // A failed exchange also closes its block in Comms Data with the underscore line.
  EXPECT_EQ(Lines(*form->CommsEdit).back(), "_________");
}

TEST(TDiagnostics_Form, ReverseCurrentModeInvertsTheCurrents) {
  Bench bench;
  ASSERT_TRUE(bench.started);
  auto form = bench.Open(true);
  EXPECT_EQ(form->Caption(), "Diagnostics - REVERSE CURRENT MODE");
  SetAddress(*form, 1, 0, 1);
  // The simulator still holds 12.5 and -30. The window turns the signs when it shows them, giving
  // -12.5 and 30.0.
  form->RVDClick(nullptr);
  EXPECT_EQ(form->I_Ch[0]->Text(), "-12.5");
  EXPECT_EQ(form->I_Ch[1]->Text(), "30.0");
  // XTR fills other channels than RVD, so the sign change is checked on both ways of showing a
  // current.
  form->XTRClick(nullptr);
  EXPECT_EQ(form->I_Ch[2]->Text(), "-12.5");
  EXPECT_EQ(form->I_Ch[3]->Text(), "30.0");
  EXPECT_EQ(form->T_Ch[2]->Text(), "24.5") << "temperatures keep their sign";
  // The mode stays named in the caption through a language switch.
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(2);
  // The two escaped bytes are the UTF-8 form of the accented capital E, kept as escapes at the end
  // of the text.
  EXPECT_EQ(form->Caption(), "Diagnostic - MODE COURANT INVERS\xC3\x89");
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(1);
  EXPECT_EQ(form->Caption(), "Diagnostics - REVERSE CURRENT MODE");
}

// The edge cases of the window, each on a new window over the same loop.
TEST(TDiagnostics_Form, EdgeCases) {
  // The cases share one simulator and one list of dialogs, while each gets a new window. Changes
  // made to the simulator therefore carry over from case to case.
  Bench bench;
  ASSERT_TRUE(bench.started);
  struct Case {
    const char* name;
    bool atex;
    std::function<void(TDiagnostics_Form&, Bench&)> run;
  };
  const Case cases[] = {
      {"auto increment steps the unit after the first command", false,
       [](TDiagnostics_Form& f, Bench&) {
         f.UN_AutoInc->SetChecked(true);
         SetAddress(f, 1, 1, 1);
         // A value typed into the box is used as it stands for the first command, and the step
         // comes before the next one: unit 1, then 2.
         for (int i = 0; i < 2; ++i) f.RVUClick(nullptr);
         f.UN_Edit->DoEnter();  // touching the box: its shown value next
         f.RVUClick(nullptr);
         f.RVUClick(nullptr);
         std::vector<std::string> sent;
         // Version answers also land in the status pane. Keeping just the "Sending" lines, cut
         // from "UN:", leaves the sequence of addressed units.
         for (const auto& l : Lines(*f.StatusEdit))
           if (l.rfind("Sending", 0) == 0) sent.push_back(l.substr(l.find("UN:")));
         // The third command repeats unit 2 because entering the box makes its shown value count
         // as freshly set; the fourth steps to 3.
         EXPECT_EQ(sent, (std::vector<std::string>{"UN:1", "UN:2", "UN:2", "UN:3"}));
         EXPECT_EQ(f.UN_Edit->Text(), "3");
       }},
      {"auto decrement stops at the field's range", false,
       [](TDiagnostics_Form& f, Bench&) {
         f.CH_AutoDec->SetChecked(true);
         SetAddress(f, 1, 1, 2);
         // Starting at channel 2, the second command steps to 1 and the third would go to 0. The
         // value stays at 1, the lower end of the range.
         for (int i = 0; i < 3; ++i) f.LEDClick(nullptr);
         EXPECT_EQ(f.CH_Addr, 1);
         EXPECT_EQ(f.CH_Edit->Text(), "1");
       }},
      {"RSD with unit 0: the error box, nothing sent, nothing in Comms Data", false,
       [](TDiagnostics_Form& f, Bench& b) {
         SetAddress(f, 1, 0, 1);
         const int frames = b.Frames();
         f.RSDClick(nullptr);
         const auto shown = b.env.dialogs.Take();
         ASSERT_EQ(shown.size(), 1u);
         EXPECT_EQ(shown[0].text, "\"RSD\" command only valid for DCMs (Quellmark Unit >= 1).");
         EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtError);
         // The same frame count as before the click shows that the refusal came before anything
         // reached the line.
         EXPECT_EQ(b.Frames(), frames);
         EXPECT_TRUE(Lines(*f.CommsEdit).empty());
         EXPECT_TRUE(Lines(*f.StatusEdit).empty());
       }},
      {"XTR with unit 3: the error box, the unit field selected", false,
       [](TDiagnostics_Form& f, Bench& b) {
         SetAddress(f, 1, 3, 1);
         const int frames = b.Frames();
         f.XTRClick(nullptr);
         const auto shown = b.env.dialogs.Take();
         ASSERT_EQ(shown.size(), 1u);
         EXPECT_EQ(shown[0].text, "\"XTR\" command only valid for Control Units (Quellmark Unit 0).");
         EXPECT_EQ(f.UN_Edit->SelStart(), 0);
         // One character selected from position 0 covers the whole "3", so typing replaces the
         // wrong unit.
         EXPECT_EQ(f.UN_Edit->SelLength(), 1);
         EXPECT_EQ(b.Frames(), frames);
       }},
      {"RZD in ATEX mode cancelled: nothing sent, only the automatic step", true,
       [](TDiagnostics_Form& f, Bench& b) {
         f.UN_AutoInc->SetChecked(true);
         SetAddress(f, 1, 1, 2);
         f.RVUClick(nullptr);  // unit 1; the next command steps it
         const int frames = b.Frames();
         // The answer is queued before the click, because the dialog is shown and answered inside
         // the handler.
         b.env.dialogs.Answer(plat::mrCancel);
         f.RZDClick(nullptr);
         const auto shown = b.env.dialogs.Take();
         ASSERT_EQ(shown.size(), 1u);
         EXPECT_EQ(shown[0].text,
                   "ATEX DCMs detected on your system. \r\n\r\nLimit ohmic measurement (RZD or GZH) commands to "
                   "once every 2 minutes.");
         EXPECT_EQ(shown[0].buttons, plat::mbOKCancel);
         EXPECT_EQ(b.Frames(), frames);
         // The unit went from 1 to 2 although the command was cancelled: for RZD the step happens
         // before the question. GZH in the next case behaves differently.
         EXPECT_EQ(f.UN_Edit->Text(), "2");
         EXPECT_EQ(f.CH_Edit->Text(), "2");
         // Looks at the simulator's statistics since its start, not since this case. It holds
         // because no earlier case sends RZD; one that did would have to come after this.
         EXPECT_EQ(b.sim.Command("stats").find("RZD="), std::string::npos);
       }},
      {"GZH in ATEX mode cancelled: the addresses do not step", true,
       [](TDiagnostics_Form& f, Bench& b) {
         f.UN_AutoInc->SetChecked(true);
         SetAddress(f, 1, 4, 1);
         // Uses the typed unit 4 for the first command, so that the next one would be due to step.
         f.GVHClick(nullptr);
         b.env.dialogs.Answer(plat::mrCancel);
         f.GZHClick(nullptr);
         // Still 4 after Cancel, so the question comes before the step here. The confirmed second
         // try then moves on to 5.
         EXPECT_EQ(f.UN_Edit->Text(), "4");
         b.env.dialogs.Answer(plat::mrOk);
         f.GZHClick(nullptr);  // confirmed: steps to 5, where no DCM answers
         EXPECT_EQ(f.UN_Edit->Text(), "5");
         EXPECT_EQ(Lines(*f.StatusEdit).back(), "Error: Echo OK, DCM data incorrect");
       }},
      {"SSF outside 16 bits or no number: refused, nothing sent", false,
       [](TDiagnostics_Form& f, Bench& b) {
         SetAddress(f, 1, 4, 1);
         // Values on both sides of the range, plus texts that are no number and one far too large.
         // 65535.5 is refused because rounding takes it to 65536, whereas 65535.4 further down
         // rounds to 65535.
         for (const char* text : {"70000", "-1", "65535.5", "abc", "", "1e300"}) {
           f.SSFEdit->SetText(text);
           const int frames = b.Frames();
           f.SSFClick(nullptr);
           const auto shown = b.env.dialogs.Take();
           ASSERT_EQ(shown.size(), 1u) << text;
           EXPECT_EQ(shown[0].text, "The ohmic measuring frequency must be from 0 to 65535.");
           EXPECT_EQ(b.Frames(), frames) << text;
           // The refused text stays in the field for the operator to correct.
           EXPECT_EQ(f.SSFEdit->Text(), text);
         }
         f.SSFEdit->SetText("65535.4");  // rounds into the range
         f.SSFClick(nullptr);
         EXPECT_EQ(b.Get("CU1.DCM4", "OhmicFrequency"), "65535");
       }},
      {"port field abc, 17, an unavailable port", false,
       [](TDiagnostics_Form& f, Bench& b) {
         // Leaving the field with letters gives a message and puts back port 1.
         f.PT_Edit->SetText("abc");
         f.PT_Edit->DoExit();
         EXPECT_EQ(f.PT_Edit->Text(), "1");
         f.PT_Edit->SetText("17");
         f.PT_Edit->DoExit();
         f.PT_Edit->SetText("5");  // not found when the window was made
         // Answering No does not mark the port as accepted, so leaving the field again repeats the
         // question. After Yes the port counts as available and the next exit is silent.
         b.env.dialogs.Answer(plat::mrNo);
         f.PT_Edit->DoExit();
         b.env.dialogs.Answer(plat::mrYes);
         f.PT_Edit->DoExit();
         f.PT_Edit->DoExit();  // accepted: not asked again
         f.PT_Edit->SetText("2");
         f.PT_Edit->DoExit();  // found: nothing to ask
         const auto shown = b.env.dialogs.Take();
         // The seven exits give four dialogs: not a number, out of range, and the question twice.
         ASSERT_EQ(shown.size(), 4u);
         EXPECT_EQ(shown[0].text, "The port number is not a valid number.");
         EXPECT_EQ(shown[1].text,
                   "The port specified does not exist on this machine.\rPlease set the port to values between "
                   "'#13'1 and 16.");
         const std::string question =
             "The port specified does not exist on this machine.\rUsing this port will probably freeze the "
             "system.\r\rDo you still want use this port?";
         for (size_t i : {2u, 3u}) {
           EXPECT_EQ(shown[i].text, question);
           EXPECT_EQ(shown[i].type, plat::TMsgDlgType::mtWarning);
           EXPECT_EQ(shown[i].buttons, plat::mbYesNo);
         }
         // The array counts from 0, so entry 4 is port 5, which became available through the
         // answer Yes. Entry 0, port 1, stays unavailable although the field had fallen back to
         // it.
         EXPECT_TRUE(f.fPortsAvailableArray[4]);
         EXPECT_FALSE(f.fPortsAvailableArray[0]);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Throws away dialogs left over from the previous case, so that each case counts just its own.
    bench.env.dialogs.Take();
    auto form = bench.Open(false, c.atex);
    c.run(*form, bench);
  }
}

// Every address field is checked before a command is built. A field that is not a whole number in
// its range (letters, empty, negative, huge, out of range, a fraction) gives one message naming the
// field and its range; the field gets the focus with its text selected, no frame goes out, the
// panes and fields stay as they were and no box steps, whichever command was asked for.
TEST(TDiagnostics_Form, CarelessAddressesAreRefusedBeforeACommandIsBuilt) {
  Bench bench;
  ASSERT_TRUE(bench.started);
  // The message of a field, for what was typed into it.
  using Message = std::function<std::string(const std::string& aTyped)>;
  // Builds the expected message from the typed text. The control unit and unit messages quote it;
  // the channel and port messages are fixed and ignore the argument.
  const Message cu = [](const std::string& aTyped) {
    return "CONTROL UNIT\rThe value you just entered (" + aTyped + ") is not a whole number from 1 to 32.";
  };
  const Message unit = [](const std::string& aTyped) {
    return "QUELLMARK UNIT\rThe value you just entered (" + aTyped + ") is not a whole number from 0 to 255.";
  };
  const Message channel = [](const std::string&) { return "Channel out of range 1 to 4"; };
  const Message portNumber = [](const std::string&) { return "The port number is not a valid number."; };
  const Message portRange = [](const std::string&) {
    return "The port specified does not exist on this machine.\rPlease set the port to values between '#13'1 and 16.";
  };
  struct Case {
    // The number doubles as the index into the edits array built in the loop, so both must keep
    // the same order.
    int box;  // 0 port, 1 control unit, 2 unit, 3 channel
    const char* text;
    // Refers to one of the Message objects above, which therefore have to outlive this table.
    const Message& message;
  };
  // Besides plain range errors the rows hold forms that a lenient conversion might accept: "1.5",
  // "0x2", "1e3" and a number too large for a 32-bit integer.
  const Case cases[] = {
      {1, "abc", cu},  {1, "", cu},          {1, "-1", cu},      {1, "0", cu},        {1, "33", cu},
      {1, "99999999999", cu},  {1, "1.5", cu},  {1, "0x2", cu},
      {2, "x", unit},  {2, "", unit},        {2, "-1", unit},    {2, "256", unit},    {2, "1e3", unit},
      {3, "abc", channel}, {3, "", channel}, {3, "0", channel},  {3, "5", channel},   {3, "-3", channel},
      {3, "99999999999", channel},
      {0, "abc", portNumber}, {0, "", portNumber}, {0, "0", portRange}, {0, "17", portRange},
      {0, "-1", portRange},
  };
  // The commands differ in which addresses they need. SUA has no use for a channel and RST goes to
  // all control units, yet they too must refuse a bad value in an address field they do not send.
  const std::vector<std::pair<const char*, Click>> commands = {
      {"RVU", &TDiagnostics_Form::RVUClick}, {"SUA", &TDiagnostics_Form::SUAClick},
      {"RZD", &TDiagnostics_Form::RZDClick}, {"SDC", &TDiagnostics_Form::SDCClick},
      {"GZH", &TDiagnostics_Form::GZHClick}, {"DIA", &TDiagnostics_Form::DIAClick},
      {"SSF", &TDiagnostics_Form::SSFClick}, {"RST", &TDiagnostics_Form::RSTClick},
  };
  for (const Case& c : cases) {
    for (const auto& [name, click] : commands) {
      SCOPED_TRACE(std::string(name) + " with field " + std::to_string(c.box) + " \"" + c.text + "\"");
      // With 24 field values and 8 commands this makes 192 windows, each new, so no state from one
      // refusal can hide the next.
      auto form = bench.Open();
      TDiagnostics_Form& f = *form;
      SetAddress(f, 1, 1, 1);
      // A valid frequency, so that SSF cannot be refused for its own field and the one dialog must
      // concern the address.
      f.SSFEdit->SetText("1000");
      // Every box steps by itself after the first command, so a refused one would show a step.
      for (plat::TRadioButton* inc : {f.PT_AutoInc, f.CU_AutoInc, f.UN_AutoInc, f.CH_AutoInc}) inc->SetChecked(true);
      // Clears the marks that a value was just entered. With them set, the first command would not
      // step in any case and the comparison of the boxes would prove nothing.
      f.FPTJustSet = f.FCUJustSet = f.FUNJustSet = f.FCHJustSet = false;
      plat::TSpinEdit* edits[] = {f.PT_Edit, f.CU_Edit, f.UN_Edit, f.CH_Edit};
      edits[c.box]->SetText(c.text);
      const std::vector<std::string> before = {f.PT_Edit->Text(), f.CU_Edit->Text(), f.UN_Edit->Text(),
                                               f.CH_Edit->Text()};
      // A reading left in the window as a marker: the commands empty the value fields when they
      // start, and a refused one must not get that far.
      f.V_Ch[0]->SetText("2.101");
      const int frames = bench.Frames();
      // Texts such as "" or "99999999999" would make a throwing number conversion fail; the
      // handler has to deal with them itself.
      EXPECT_NO_THROW((f.*click)(nullptr));
      const auto shown = bench.env.dialogs.Take();
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].text, c.message(c.text));
      EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtError);
      EXPECT_EQ(bench.Frames(), frames) << "a frame went out";
      EXPECT_EQ((std::vector<std::string>{f.PT_Edit->Text(), f.CU_Edit->Text(), f.UN_Edit->Text(), f.CH_Edit->Text()}),
                before);
      EXPECT_EQ(edits[c.box]->SelStart(), 0);
      // The whole text is selected. For the empty field that means a length of 0.
      EXPECT_EQ(edits[c.box]->SelLength(), static_cast<int>(std::string(c.text).size()));
      EXPECT_TRUE(Lines(*f.StatusEdit).empty());
      EXPECT_TRUE(Lines(*f.CommsEdit).empty());
      EXPECT_EQ(f.V_Ch[0]->Text(), "2.101") << "the value fields were emptied";
      EXPECT_TRUE(f.RVU->Enabled());
    }
  }
  // Mended, the same window sends the command with the field as typed.
  auto form = bench.Open();
  SetAddress(*form, 1, 1, 1);
  // Blanks around the number are accepted, unlike the forms refused above.
  form->CU_Edit->SetText(" 1 ");
  const int frames = bench.Frames();
  form->RVUClick(nullptr);
  EXPECT_TRUE(bench.env.dialogs.Take().empty());
  // Greater rather than one more, since a command may take more than one frame on the line.
  EXPECT_GT(bench.Frames(), frames);
  EXPECT_EQ(Lines(*form->StatusEdit).back(), "Unit version is 02.03");
}

TEST(TDiagnostics_Form, PortNoAndShowing) {
  Bench bench;
  ASSERT_TRUE(bench.started);
  // Made directly and not through Bench::Open, so that the port field can be seen before SetPortNo
  // and FormShow touch it.
  TDiagnostics_Form form(nullptr, false, false, nullptr);
  EXPECT_EQ(TDiagnostics_Form::Current(), &form);
  EXPECT_EQ(form.Caption(), "Diagnostics");
  EXPECT_EQ(form.PT_Edit->Text(), "1");
  // Only the simulator's port opened when the window was made.
  for (int p = 1; p <= 16; ++p) EXPECT_EQ(form.fPortsAvailableArray[static_cast<size_t>(p - 1)], p == 2) << p;
  // The literal is split because a hexadecimal escape takes in as many hex digits as follow;
  // joined, the C would become part of the escape.
  EXPECT_EQ(form.T_Unit[0]->Caption(), "\xC2\xB0" "C");
  EXPECT_EQ(form.PageControl1->ActivePage(), form.tsGeneral);
  // Old contents in a pane and two value fields, which the following FormShow has to remove.
  form.StatusEdit->Lines().Add("old");
  form.V_Ch[0]->SetText("2.000");
  form.Z_Ch[3]->SetText("3.000");
  form.FormShow(&form);  // no port written: 0
  EXPECT_EQ(form.PT_Edit->Text(), "0");
  EXPECT_EQ(form.StatusEdit->Lines().Count(), 0);
  EXPECT_EQ(form.V_Ch[0]->Text() + form.Z_Ch[3]->Text(), "");
  form.SetPortNo(2);
  // Setting the number updates the address kept by the window as well as the field.
  EXPECT_EQ(form.PT_Addr, 2);
  EXPECT_EQ(form.PortNo(), 2);
  form.PT_Edit->SetText("x2");
  // PortNo reads the field's text of the moment, so a text that is no number gives 0 even though 2
  // was set before.
  EXPECT_EQ(form.PortNo(), 0);
}

// ---------------------------------------------------------------------------------------------
// On a port stand-in: what the ohmic commands wait, and the buttons during an exchange.

// Records the time-out of each read by the command code of the frame before it, and whether any
// button of the window was enabled while a frame went out. Answers nothing.
class StandInPort final : public IConnectable {
 public:
  int GetComPort() const override { return port_; }
  void SetComPort(int aPort) override { port_ = aPort; }
  bool Connected() const override { return open_; }
  bool Connect() override { return open_ = true; }
  int CountRX() const override { return 0; }
  void Disconnect() override { open_ = false; }
  bool ReadByte(uint8_t&) override { return false; }
  bool SendByte(uint8_t) override { return false; }
  int ReadData(uint8_t*, int, int aTimeout) override {
    // Files the time-out under the code of the last frame sent, so the wait for an ohmic command
    // can be told from that of a version request before it. Returning 0 bytes at once means that
    // even a time-out of 12000 ms costs no waiting here.
    timeouts.push_back({last, aTimeout});
    return 0;
  }
  int SendData(const uint8_t* aBuffer, int aSize, int) override {
    // The first byte of a frame is its command code.
    last = aBuffer[0];
    ++frames;
    // The pointer stays null until the test has built its window; frames sent before that are
    // counted without looking at buttons.
    if (form)
      for (int i = 0; i < form->ComponentCount(); ++i)
        if (auto* c = dynamic_cast<plat::TControlBase*>(form->Components(i));
            c && (dynamic_cast<plat::TButton*>(c) || dynamic_cast<plat::TSpeedButton*>(c)) && c->Enabled())
          enabledDuringExchange.push_back(c->Name());
    // Reports the whole frame as sent, so the link goes on to wait for an answer and the time-out
    // can be recorded.
    return aSize;
  }
  std::vector<std::pair<int, int>> timeouts;
  std::vector<std::string> enabledDuringExchange;
  // Not owned. The test sets it after making the window and takes the port off the link again
  // before that window is gone.
  TDiagnostics_Form* form = nullptr;
  int frames = 0;
  uint8_t last = 0;

 private:
  int port_ = 2;
  bool open_ = false;
};

TEST(TDiagnostics_Form, OhmicCommandsWaitTheOverrideOrFiveSeconds) {
  struct Case {
    const char* command;
    Click click;
    int code;
    const char* timeouts;  // the "Timeouts" section
    int expected;
  };
  // The RZD entry governs all three ohmic commands, since RZN and GZH follow it too. It replaces
  // the five seconds and is no minimum: 300 is used as it stands.
  const Case cases[] = {
      {"RZD", &TDiagnostics_Form::RZDClick, dcmcmd::RZD, "", 5000},
      {"RZN", &TDiagnostics_Form::RZNClick, dcmcmd::RZN, "", 5000},
      {"GZH", &TDiagnostics_Form::GZHClick, dcmcmd::GZH, "", 5000},
      {"RZD", &TDiagnostics_Form::RZDClick, dcmcmd::RZD, "RZD=7000\n", 7000},
      {"RZN", &TDiagnostics_Form::RZNClick, dcmcmd::RZN, "RZD=300\n", 300},
      {"GZH", &TDiagnostics_Form::GZHClick, dcmcmd::GZH, "RZD=12000\n", 12000},
  };
  // Rests and waits measured on this clock do not take real time.
  plat::ManualClock clock;
  plat::ScopedClock scoped(clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.timeouts);
    qmtest::ScopedHome home;
    hwscan::Environment env;
    qmtest::WriteFile(home / "quellmark.ini", std::string("[Timeouts]\n") + c.timeouts);
    TQMConfig config(nullptr, home / "quellmark.ini");
    auto port = std::make_shared<StandInPort>();
    InitializeLink();
    SetLinkTimeouts(&config.Timeouts());
    SetLinkPort(port);
    TDiagnostics_Form form(nullptr, false, false, &config.Timeouts());
    form.SetPortNo(2);
    SetAddress(form, 1, 1, 2);
    port->form = &form;
    // Drops what was recorded while the window was being set up.
    port->timeouts.clear();
    (form.*c.click)(nullptr);
    // Stays at -1 if no read followed the command, so a command that was never sent fails the
    // comparison.
    int waited = -1;
    for (auto [code, timeout] : port->timeouts)
      if (code == c.code) waited = timeout;
    EXPECT_EQ(waited, c.expected);
    // Without a frame the list of enabled buttons would be empty for the wrong reason, so this
    // makes the next check meaningful.
    EXPECT_GT(port->frames, 0);
    EXPECT_EQ(port->enabledDuringExchange, std::vector<std::string>{}) << "buttons enabled during the exchange";
    EXPECT_NE(form.Err_No, lrOK);
    for (plat::TControlBase* b : std::initializer_list<plat::TControlBase*>{form.RZD, form.GZH, form.TFO, form.ILA})
      EXPECT_TRUE(b->Enabled()) << b->Name() << " after the failure";
    // Config and window belong to this round of the loop. The link has to let go of the port and
    // the time-outs before they are destroyed at its end.
    SetLinkPort(nullptr);
    SetLinkTimeouts(nullptr);
  }
}

// TFO: pressed, every second one SUA to the port and the control-unit field's unit, the other
// buttons disabled; released, the ticks stop and the buttons come back.
TEST(TDiagnostics_Form, EachTfoTickSendsOneSua) {
  plat::ManualClock clock;
  plat::ScopedClock scoped(clock);
  // The timers run on the manual clock, so TFO ticks happen just when the test calls Advance.
  plat::ManualTimers timers(clock);
  qmtest::ScopedHome home;
  hwscan::Environment env;
  qmtest::WriteFile(home / "quellmark.ini", "[Timeouts]\nSUA=50\n");
  TQMConfig config(nullptr, home / "quellmark.ini");
  auto port = std::make_shared<FakePort>();
  InitializeLink();
  SetLinkTimeouts(&config.Timeouts());
  SetLinkPort(port);
  TDiagnostics_Form form(nullptr, false, false, nullptr);
  form.SetPortNo(2);
  form.CU_Edit->SetText("3");
  // Frames from making the window do not count; from here on the list is compared with the number
  // of ticks.
  port->sent.clear();
  form.TFO->Click();
  ASSERT_TRUE(form.TFO->Down());
  EXPECT_FALSE(form.ILA->Enabled());
  EXPECT_FALSE(form.GSF->Enabled());
  EXPECT_TRUE(form.TFO->Enabled());
  // Advance returns how many ticks ran. The checks rely on that number and a lower bound of three
  // instead of exactly five, so the test does not depend on where the first tick falls.
  const size_t ticks = timers.Advance(std::chrono::milliseconds(5000));
  EXPECT_GE(ticks, 3u);
  ASSERT_EQ(port->sent.size(), ticks);
  for (const auto& s : port->sent) {
    EXPECT_EQ(s.frame[0], dcmcmd::SUA);
    // The fourth byte of the frame carries the control unit, taken from the field and not from a
    // default.
    EXPECT_EQ(s.frame[3], 3) << "the control-unit field's number";
    EXPECT_EQ(s.port, 2);
  }
  form.TFO->Click();
  EXPECT_FALSE(form.TFO->Down());
  EXPECT_TRUE(form.ILA->Enabled());
  // The second click releases the button, and no timer may be left running after it.
  EXPECT_EQ(timers.Advance(std::chrono::milliseconds(5000)), 0u);
  EXPECT_EQ(port->sent.size(), ticks);

  // A control-unit field that holds no control unit: pressing is refused with the field's message,
  // and a field spoilt while TFO runs sends nothing until it is mended.
  env.dialogs.Take();
  for (const char* text : {"abc", "", "0", "33"}) {
    form.CU_Edit->SetText(text);
    form.TFO->Click();
    // A refused press must not leave the button down, or the window would look as if TFO were
    // running with its other buttons enabled.
    EXPECT_FALSE(form.TFO->Down()) << text;
    EXPECT_TRUE(form.ILA->Enabled()) << text;
    const auto shown = env.dialogs.Take();
    ASSERT_EQ(shown.size(), 1u) << text;
    EXPECT_EQ(shown[0].text,
              "CONTROL UNIT\rThe value you just entered (" + std::string(text) + ") is not a whole number from 1 to 32.");
    EXPECT_EQ(timers.Advance(std::chrono::milliseconds(3000)), 0u) << text;
  }
  EXPECT_EQ(port->sent.size(), ticks);
  form.CU_Edit->SetText("4");
  form.TFO->Click();
  ASSERT_TRUE(form.TFO->Down());
  // The field is spoilt before the first tick, so nothing at all has been sent since this press.
  form.CU_Edit->SetText("x");
  timers.Advance(std::chrono::milliseconds(3000));
  EXPECT_EQ(port->sent.size(), ticks);
  form.CU_Edit->SetText("4");
  timers.Advance(std::chrono::milliseconds(1000));
  // One second after mending there is exactly one new frame: the ticks went on meanwhile, and the
  // skipped ones are not made up for.
  ASSERT_EQ(port->sent.size(), ticks + 1);
  EXPECT_EQ(port->sent.back().frame[3], 4);
  form.TFO->Click();
  // The link keeps a pointer to the time-outs of the local config, so it is detached before the
  // test ends.
  SetLinkPort(nullptr);
  SetLinkTimeouts(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Panes

TEST(TDiagnostics_Form, ShiftClickEmptiesCtrlClickPrints) {
  qmtest::ScopedHome home;
  hwscan::Environment env;
  InitializeLink();
  TDiagnostics_Form form(nullptr, false, false, nullptr, "9.8.7.6");
  struct Case {
    const char* name;
    std::vector<std::string> printers;
    bool fail;
    bool printed;
  };
  const Case cases[] = {{"printed", {"Printer"}, false, true},
                        {"no printer", {}, false, false},
                        {"the job fails", {"Printer"}, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::ScriptedPrinters printers(c.printers);
    // Installed for the whole process and taken out again at the end of the round, before this
    // local object goes.
    plat::SetPrinters(&printers);
    if (c.fail) printers.FailNextJob();
    // Set anew for each round. The final line break does not add an empty third line, so the job
    // and the pane both count two.
    form.CommsEdit->Lines().SetText("0461018100000000\r\n_________\r\n");
    // The shift state holds Ctrl together with the pressed left button, as a real click would
    // deliver it.
    form.CommsEdit->MouseDown(plat::mbLeft, plat::ssCtrl | plat::ssLeft, 5, 5);
    const auto shown = env.dialogs.Take();
    if (c.printed) {
      EXPECT_TRUE(shown.empty());
      ASSERT_EQ(printers.Jobs().size(), 1u);
      const auto& job = printers.Jobs()[0];
      // The title carries the version that was given to the window's constructor.
      EXPECT_EQ(job.Options.Title, "Diagnostics print 9.8.7.6");
      ASSERT_EQ(job.Lines.size(), 2u);
      EXPECT_EQ(job.Lines[0].Text, "0461018100000000");
      EXPECT_EQ(job.Lines[1].Text, "_________");
      EXPECT_TRUE(job.Ended);
    } else {
      // A missing printer and a failing job end in the same single message.
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].text, "No printer installed or not working properly");
      EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtInformation);
    }
    EXPECT_EQ(form.CommsEdit->Lines().Count(), 2) << "printing leaves the pane";
    plat::SetPrinters(nullptr);
  }
  form.StatusEdit->Lines().Add("Sending ILA to PT:2");
  // The same gesture with Shift empties this pane at once; the two lines in the other pane are
  // those from the last printing round.
  form.StatusEdit->MouseDown(plat::mbLeft, plat::ssShift | plat::ssLeft, 5, 5);
  EXPECT_EQ(form.StatusEdit->Lines().Count(), 0);
  EXPECT_EQ(form.CommsEdit->Lines().Count(), 2) << "the other pane stays";
}

// ---------------------------------------------------------------------------------------------
// Start-up: the hardware search opens a new window through the factory, the window registry makes
// one with the options of the moment; each frees itself from the process-wide reference.

TEST(TDiagnostics_Form, InstalledForTheHardwareSearchAndTheRegistry) {
  qmtest::ScopedHome home;
  hwscan::Environment env;
  InitializeLink();
  TQMConfig config(nullptr, home / "quellmark.ini");
  // Captured by reference in the options function below, which is asked when a window is made, so
  // the options need not be fixed at installation.
  bool atex = true;
  InstallDiagnosticsWindow("9.8.7.6", [&] { return TDiagnosticsOptions{true, atex, &config.Timeouts()}; });
  plat::ScriptedFormHost host;
  plat::ScopedFormHost scopedHost(host);
  std::string port;
  host.Play("TDiagnostics_Form", [&](plat::TForm& f) {
    // Read while the window is open, because it no longer exists once the modal run is over.
    port = static_cast<TDiagnostics_Form&>(f).PT_Edit->Text();
    EXPECT_EQ(TDiagnostics_Form::Current(), &f);
  });
  {
    // The search form lives in its own block and is gone before the results are looked at.
    auto search = hwscan::OpenForm(home.path(), &config.Timeouts());
    search->StartDiagnostics1Click();
  }
  const auto shown = host.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].ClassName, "TDiagnostics_Form");
  EXPECT_TRUE(shown[0].Modal);
  EXPECT_EQ(port, "0") << "the search gives no port";
  // The window cleared the process-wide reference when it was destroyed; a stale pointer would
  // remain here otherwise.
  EXPECT_EQ(TDiagnostics_Form::Current(), nullptr);

  // Create hands over a plain pointer, which the unique_ptr takes, since no owner is given that
  // would delete the window.
  std::unique_ptr<plat::TForm> made(plat::WindowRegistry().Create("TDiagnostics_Form", nullptr));
  auto* form = dynamic_cast<TDiagnostics_Form*>(made.get());
  ASSERT_NE(form, nullptr);
  // Reverse current, ATEX mode, time-outs and version must all have come through the registry from
  // the installed options.
  EXPECT_TRUE(form->fReverseCurrentMode);
  EXPECT_TRUE(form->fAtexMode);
  EXPECT_EQ(form->fTimeouts, &config.Timeouts());
  EXPECT_EQ(form->fVersion, "9.8.7.6");
  // Destroying the window made by the registry must clear the reference just as closing the modal
  // one did.
  made.reset();
  EXPECT_EQ(TDiagnostics_Form::Current(), nullptr);
  // The installed options function refers to the locals config and atex. Removing it here keeps
  // the process-wide registry from holding it after they are gone.
  UninstallDiagnosticsWindow();
  EXPECT_FALSE(plat::WindowRegistry().Has("TDiagnostics_Form"));
}

}  // namespace
