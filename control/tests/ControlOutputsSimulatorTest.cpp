// The controller's alarm outputs against the qmsim program: the relays that the alarmed batteries
// ask for reach their control units ("get CUn Switches"), the audible alarm sends ALB after every
// pass until the user silences it (qmsim "stats" counts the ALB frames, "get CUn Buzzer" shows the
// buzzer), and a unit whose ALB fails is reported while the next unit is still served.

#include <regex>
#include <sstream>

#include "ScanTestSupport.h"
#include "core/base/QMConfig.h"
#include "core/model/tests/SystemTestModel.h"
#include "link/RelayList.h"
#include "link/tests/SimulatorFixture.h"
#include "platform/Debug.h"

using systest::CellRow;
using systest::Row;
using systest::UnitRow;

namespace {

// On port 2: battery 1 on CU1 DCM1, battery 2 on CU2 DCM1, battery 3 on CU1 DCM2.
std::vector<Row> OutputGrid() {
  // The literals run control unit, DCM, channel, battery, string, cell: CellRow(1, 2, 1, 3, 1, 1)
  // puts battery 3 on CU1's second DCM, so batteries 1 and 3 share a control unit.
  std::vector<Row> rows{UnitRow(1), CellRow(1, 1, 1, 1, 1, 1), CellRow(1, 1, 2, 1, 1, 2), UnitRow(2, "T"),
                        CellRow(2, 1, 1, 2, 1, 1), CellRow(1, 2, 1, 3, 1, 1)};
  for (Row& r : rows) r.pt = "2";
  return rows;
}

// Builds a controller from a grid file against the running simulator. Sound is observed twice: as
// ALB frames counted by qmsim and as MessageBeep lines caught from the debug output.
class OutputsOnSimulator : public SimulatorFixture {
 protected:
  void SetUp() override {
    StartLoop();
    std::string text = celltest::kHeader + "\r\n";
    for (const Row& r : OutputGrid()) text += r.Text() + "\r\n";
    qmtest::WriteFile(home_ / "batconfig.cfg", text);
    control = std::make_unique<TQMControl>(sink);
    control->Grid().LoadFromFile(control->full_config_filename(), false);
    ASSERT_TRUE(control->BuildBatteriesFromGrid(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    plat::SetDebugOutputSink([this](std::string_view line) {
      if (line == "MessageBeep(48)") ++beeps;
    });
    // Readings are made normal before the counters are cleared, so each test starts without a
    // voltage alarm and its ALB totals count from 0.
    Normal();
    sim_.Command("reset-stats");
  }
  void TearDown() override {
    // The sink's lambda holds this fixture's pointer, so it is removed before the fixture goes; a
    // later debug line would otherwise write to a dead counter.
    plat::SetDebugOutputSink(nullptr);
    control.reset();
  }

  void Normal() {
    // Zero-based battery and cell pairs: both cells of battery 1, then the single cells of
    // batteries 2 and 3. A cell added to OutputGrid needs a pair here.
    for (auto [b, c] : {std::pair{0, 0}, {0, 1}, {1, 0}, {2, 0}}) scantest::SetVoltage(*control, b, 0, c, 2.2);
  }
  void Pass() { scantest::Pass(*control, smBackground); }
  // The ALB frames the simulator has received.
  int AlbFrames() {
    std::smatch m;
    // The text needs a name of its own because the match points into it until stoi has read the
    // digits.
    const std::string stats = sim_.Command("stats");
    static const std::regex re(" ALB=(\\d+)");
    return std::regex_search(stats, m, re) ? std::stoi(m[1]) : 0;
  }
  // "closed" or "open" for one contact of a control unit's own relays; "" when never addressed.
  std::string Switch(int cu, int relay) {
    std::istringstream in(sim_.Command("get CU" + std::to_string(cu) + " Switches"));
    // The equals sign belongs to the prefix so that relay 1 does not match an entry for relay 10.
    // From "0/1=closed:..." the text between the prefix and the colon is returned, "closed".
    const std::string prefix = "0/" + std::to_string(relay) + "=";
    for (std::string entry; in >> entry;)
      if (entry.rfind(prefix, 0) == 0) return entry.substr(prefix.size(), entry.find(':') - prefix.size());
    return "";
  }

  celltest::MainWindow window;
  std::shared_ptr<plat::RecordingSink> sink = std::make_shared<plat::RecordingSink>();
  std::unique_ptr<TQMControl> control;
  int beeps = 0;
};

}  // namespace

// The steps build on each other: alarms, silence and totals carry over, so they cannot be
// reordered or run alone. CU1's buzzer reads 1 from the first sound to the end, even when
// silenced, so only the unchanged totals show that a pass was silent.
TEST_F(OutputsOnSimulator, TheAudibleAlarmSoundsAfterEveryPassUntilSilencedAndSilenceLastsWhileARelayIsOn) {
  control->SetaudibleAlarm(true);
  struct Step {
    const char* what;
    std::function<void()> before;
    int albFrames, beeps;  // totals after the pass
    const char* buzzer;    // CU1
  } steps[] = {
      {"no alarm: no relay, no sound", [] {}, 0, 0, "0"},
      {"battery 1 alarmed", [&] { scantest::SetVoltage(*control, 0, 0, 0, 2.6); }, 1, 1, "1"},
      {"still alarmed", [] {}, 2, 2, "1"},
      {"and again", [] {}, 3, 3, "1"},
      {"the user silences it", [&] { control->Config().SetAudibleAlarmReset(true); }, 3, 3, "1"},
      {"silence holds while the relay is on", [] {}, 3, 3, "1"},
      {"the alarm ends: no relay, silence forgotten", [&] { Normal(); }, 3, 3, "1"},
      {"a new alarm sounds again", [&] { scantest::SetVoltage(*control, 0, 0, 0, 1.5); }, 4, 4, "1"},
      {"audible alarm switched off", [&] { control->SetaudibleAlarm(false); }, 4, 4, "1"},
  };
  for (const Step& s : steps) {
    s.before();
    Pass();
    EXPECT_EQ(AlbFrames(), s.albFrames) << s.what;
    EXPECT_EQ(beeps, s.beeps) << s.what;
    EXPECT_EQ(sim_.Command("get CU1 Buzzer"), std::string("ok ") + s.buzzer) << s.what;
  }
  EXPECT_FALSE(control->Config().AudibleAlarmReset());
  // The 1.5 V alarm still stands after the sound was switched off, so the relay stays closed.
  EXPECT_EQ(Switch(1, 1), "closed");
  const std::string stats = sim_.Command("stats");
  EXPECT_NE(stats.find(" gap-violations=0 "), std::string::npos) << stats;
}

TEST_F(OutputsOnSimulator, RelaysOneToFourFollowTheAlarmedBatteries) {
  struct Case {
    const char* what;
    std::function<void()> alarm;
    // CU1 relay 1, CU1 relay 2, CU2 relay 1
    const char *cu1Voltage, *cu1Ohmic, *cu2Voltage;
  } cases[] = {
      {"no alarm", [] {}, "open", "open", "open"},
      {"battery 1 voltage", [&] { scantest::SetVoltage(*control, 0, 0, 1, 2.6); }, "closed", "open", "open"},
      {"battery 1 ohmic", [&] { scantest::SetOhmic(*control, 0, 0, 0, 1.2); }, "open", "closed", "open"},
      {"battery 2 voltage", [&] { scantest::SetVoltage(*control, 1, 0, 0, 2.6); }, "open", "open", "closed"},
      {"battery 3 voltage: shares CU1's relay with battery 1", [&] { scantest::SetVoltage(*control, 2, 0, 0, 2.6); },
       "closed", "open", "open"},
      {"battery 3 voltage, its first string disabled: drives nothing",
       [&] {
         scantest::SetVoltage(*control, 2, 0, 0, 2.6);
         control->System().GetStringByID(2, 0)->Setdisabled(true);
       },
       "open", "open", "open"},
  };
  for (const Case& c : cases) {
    // Undoes whatever an earlier case left, including the ohmic value and the disabled string, so
    // that each case has only its own alarm.
    Normal();
    scantest::SetOhmic(*control, 0, 0, 0, 0.5);
    control->System().GetStringByID(2, 0)->Setdisabled(false);
    c.alarm();
    Pass();
    EXPECT_EQ(Switch(1, 1), c.cu1Voltage) << c.what;
    EXPECT_EQ(Switch(1, 2), c.cu1Ohmic) << c.what;
    EXPECT_EQ(Switch(2, 1), c.cu2Voltage) << c.what;
  }
}

TEST_F(OutputsOnSimulator, AFailingAlbIsReportedAndTheNextUnitIsStillServed) {
  control->SetaudibleAlarm(true);
  ASSERT_EQ(sim_.Command("fault CU1 ALB noreply"), "ok");
  scantest::SetVoltage(*control, 0, 0, 0, 2.6);
  scantest::SetVoltage(*control, 1, 0, 0, 2.6);
  // Drops the messages sent so far, so the errors counted below come from this one pass.
  sink->Take();
  Pass();
  std::vector<TBuzzerError> errors;
  for (const auto& r : sink->Take())
    if (r.message.msg == WM_SYSTEM_EVENT && r.message.wParam == seBuzzerError) {
      const TBuzzerError* e = r.message.As<TBuzzerError>();
      ASSERT_NE(e, nullptr);
      // Copied, so the checks after the loop do not depend on the taken messages.
      errors.push_back(*e);
    }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].port, 2);
  EXPECT_EQ(errors[0].controlUnit, 1);
  EXPECT_EQ(errors[0].resultCode, lrNoLoopBack);
  EXPECT_EQ(sim_.Command("get CU2 Buzzer"), "ok 1");
  // One frame for CU1, counted though unanswered, and one for CU2: the failed ALB is not repeated
  // within the pass.
  EXPECT_EQ(AlbFrames(), 2);
}
