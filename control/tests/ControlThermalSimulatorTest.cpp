// Thermal runaway in the controller against the qmsim program and the event store: the alarm rows
// a string's warn, disconnect, return and reconnection leave (read by the sqlite3 tool), the
// contacts 14 and 15 and the relays 10 and disconnect that reach the control unit ("get CU1
// Switches"), two strings sharing a control unit, a cell's thermal alarm, the system's thermal
// message and a string without a current clamp.

#include <map>
#include <sstream>

#include "ScheduleTestSupport.h"
#include "control/QMControl_type.h"
#include "core/model/TProbe_type.h"
#include "core/model/tests/SystemTestModel.h"
#include "link/RelayList.h"
#include "link/tests/SimulatorFixture.h"
#include "platform/Dialogs.h"
#include "platform/Format.h"

using systest::CellRow;
using systest::ClampRow;
using systest::ProbeRow;
using systest::Row;
using systest::UnitRow;

namespace {

// On port 2: battery 1 with strings 1 and 2 on CU1 (clamps on measurement ports 1 and 2, so
// disconnect relays 6 and 7), battery 2 with one string on CU2 without a clamp.
std::vector<Row> ThermalGrid() {
  // String 2's clamp starts as a copy of string 1's settings; the next line moves it to its own
  // port, which keeps the two strings' disconnect relays apart.
  Row clamp2 = ClampRow(1, 1, 2, "-300", "50");
  clamp2.ch = "2", clamp2.ct = "2";
  std::vector<Row> rows{UnitRow(1),
                        ClampRow(1, 1, 1, "-300", "50"),
                        clamp2,
                        ProbeRow(1, 5, 1, 1, "5.0", "45.0"),
                        ProbeRow(1, 6, 1, 2, "5.0", "45.0"),
                        CellRow(1, 1, 1, 1, 1, 1, "Z", "ZVT"),
                        CellRow(1, 1, 2, 1, 1, 2, "Z", "ZVT"),
                        CellRow(1, 2, 1, 1, 2, 1),
                        CellRow(1, 2, 2, 1, 2, 2),
                        UnitRow(2, "T"),
                        ProbeRow(2, 5, 2, 1, "5.0", "45.0", "T"),
                        CellRow(2, 1, 1, 2, 1, 1)};
  for (Row& r : rows) r.pt = "2";
  // Index 1 is string 1's clamp row, right after the unit row, so a row inserted above it would
  // move the label. The log checks look for this name in "Battery: Bank A".
  rows[1].battlbl = "Bank A";
  return rows;
}

// Drives the controller's thermal handlers directly, with no scan thread created, and reads the
// effects back from outside: contacts from the simulator, alarm rows from the database, messages
// from the recording sink and text from the log files. The controller is built from a
// configuration file written for each test, and its time is the member now, which moves only when
// a test moves it.
class ThermalOnSimulator : public SimulatorFixture {
 protected:
  void SetUp() override {
    plat::SetDialogs(&dialogs);
    StartLoop();
    std::string text = celltest::kHeader + "\r\n";
    for (const Row& r : ThermalGrid()) text += r.Text() + "\r\n";
    qmtest::WriteFile(home_ / "batconfig.cfg", text);
    // The lambda reads the member at each call, so advancing now in Step is enough to move the
    // controller's time.
    control = std::make_unique<TQMControl>(sink, [this] { return now; });
    control->Grid().LoadFromFile(control->full_config_filename(), false);
    ASSERT_TRUE(control->BuildBatteriesFromGrid(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    // Building the batteries may leave counts and messages behind; both are emptied here so that a
    // test sees only what its own steps cause.
    sim_.Command("reset-stats");
    sink->Take();
  }
  void TearDown() override {
    // The controller goes first, while the scripted dialogs are still installed.
    control.reset();
    plat::SetDialogs(nullptr);
  }

  // Indices count from 0, while rows and log lines count from 1: String(0, 1) is battery 1, string
  // 2.
  TBattery_string* String(int b, int s) { return control->System().GetStringByID(b, s); }
  TThermalObject Probe(TBattery_string* s) { return TThermalObject(s->GetTemperatureProbes(0)); }
  // One step a minute later; the relays take their wanted states as at the end of a pass.
  void Step(const std::function<void()>& aAction) {
    // Time moves before the action, so the rows of different steps get different times and
    // Timeline can sort them.
    now += plat::OneMinute;
    aAction();
    control->ActivateRelaysAndAudibleAlarm();
  }
  // "closed" or "open" of a contact of CU1 itself, with its SDC and CDC counts.
  std::string Switch(int relay) {
    std::istringstream in(sim_.Command("get CU1 Switches"));
    // The "=" belongs to the prefix: without it, a search for relay 1 would also match the entry
    // "0/14=".
    const std::string prefix = "0/" + std::to_string(relay) + "=";
    for (std::string entry; in >> entry;)
      if (entry.rfind(prefix, 0) == 0) return entry.substr(prefix.size());
    // No entry for the relay. This differs from "open", which the tests expect of a contact that
    // was closed and then released.
    return "never";
  }
  std::string State(int relay) {
    const std::string s = Switch(relay);
    // "closed:3/0/1" becomes "closed". "never" has no colon, so find gives npos and substr returns
    // the whole word.
    return s.substr(0, s.find(':'));
  }
  // After the rows handed to the store's writer are written.
  std::string Sql(const std::string& statement) const {
    control->FlushStore();
    return qmtest::Sqlite3(home_ / "quellmark.db3", statement).output;
  }
  // The alarm rows' starts and ends in the order of their times (a row's end after its start).
  std::string Timeline() const {
    // Each row yields a start and, unless its EndStyle is 1 (still open), an end. At equal times k
    // puts starts before ends: a row that ends in the same minute as another begins is listed
    // after that start. ID settles the remaining ties.
    return Sql(
        "SELECT e FROM (SELECT AlarmType || ' start' AS e, StartTime COLLATE BINARY AS t, 0 AS k, ID "
        "FROM AlarmRecord UNION ALL SELECT AlarmType || ' end', EndTime COLLATE BINARY, 1, ID FROM AlarmRecord "
        "WHERE EndStyle <> 1) ORDER BY t, k, ID;");
  }
  // Take empties the sink, so each call reports only the messages since the previous one, and
  // messages of other kinds are dropped with it.
  std::vector<std::pair<uint64_t, int64_t>> Posts(uint32_t aMsg) {
    std::vector<std::pair<uint64_t, int64_t>> out;
    for (const auto& r : sink->Take())
      if (r.message.msg == aMsg) out.emplace_back(r.message.wParam, r.message.lParam);
    return out;
  }
  // The directory's order is unspecified, so search the joined text for lines but do not rely on
  // the order of files.
  std::string LogText() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(home_ / "logfiles")) all += qmtest::ReadFile(e.path());
    return all;
  }

  plat::ScriptedDialogs dialogs;
  celltest::MainWindow window;
  std::shared_ptr<plat::RecordingSink> sink = std::make_shared<plat::RecordingSink>();
  TDateTime now = plat::EncodeDateTime(2024, 3, 14, 10, 0, 0, 0);
  std::unique_ptr<TQMControl> control;
};

}  // namespace

TEST_F(ThermalOnSimulator, WarnCutoffReturnAndReconnectLeaveTheirRowsInOrderAndSwitchTheOutputs) {
  TBattery_string* s = String(0, 0);
  // The table below fills this by position: contact 15 comes before relay 10.
  struct Expect {
    const char *warn14, *disconnect15, *relay10, *disconnect6;
    TThermalState state;
    bool disconnected;
  };
  // Each step builds on the one before. The return to trNotStarted leaves the string disconnected;
  // only ReconnectString opens contact 15 and relay 6, while 14 and 10 are still expected closed
  // after it.
  const std::pair<std::function<void()>, Expect> steps[] = {
      {[&] { control->OnStringThermalStateChange(s, Probe(s), trNotStarted, trWarn); },
       {"closed", "never", "closed", "never", trWarn, false}},
      {[&] { control->OnStringThermalStateChange(s, Probe(s), trWarn, trCutoff); },
       {"closed", "closed", "closed", "closed", trCutoff, true}},
      {[&] { control->OnStringThermalStateChange(s, Probe(s), trCutoff, trNotStarted); },
       {"closed", "closed", "closed", "closed", trNotStarted, true}},
      {[&] { control->ReconnectString(s); }, {"closed", "open", "closed", "open", trNotStarted, false}},
  };
  int i = 0;
  for (const auto& [action, e] : steps) {
    Step(action);
    EXPECT_EQ(State(14), e.warn14) << "step " << i;
    EXPECT_EQ(State(15), e.disconnect15) << "step " << i;
    EXPECT_EQ(State(10), e.relay10) << "step " << i;
    EXPECT_EQ(State(6), e.disconnect6) << "step " << i;
    EXPECT_EQ(s->ThermalState(), e.state) << "step " << i;
    EXPECT_EQ(s->Disconnected(), e.disconnected) << "step " << i;
    ++i;
  }
  EXPECT_EQ(Timeline(), "TRS start\nTRD start\nTRS end\nTRD end\n") << Sql("SELECT * FROM AlarmRecord;");
  EXPECT_EQ(Sql("SELECT AlarmType, BatteryNo, StringNo, DisplayNo, DisplayName FROM AlarmRecord ORDER BY ID;"),
            "TRS|1|1|1|TP5\nTRD|1|1|1|TP5\n");
  const std::string log = LogText();
  for (const char* line : {"Thermal warn detected on: Battery: Bank A, String: 1 (disconnect in 12h:0m:0s)",
                           "String disconnect sent successfully to: CU1, Relay #6",
                           "Thermal disconnect state ended on: Battery: Bank A, String: 1"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n[" << log << "]";
}

TEST_F(ThermalOnSimulator, TwoStringsInWarnOnOneUnitKeepTheOutputsUntilTheSecondClears) {
  TBattery_string* a = String(0, 0);
  TBattery_string* b = String(0, 1);
  Step([&] { control->OnStringThermalStateChange(a, Probe(a), trNotStarted, trWarn); });
  Step([&] { control->OnStringThermalStateChange(b, Probe(b), trNotStarted, trWarn); });
  EXPECT_EQ(Posts(WM_THERMAL_HARDWARE_ALERT), (std::vector<std::pair<uint64_t, int64_t>>{{1, 1}, {1, 1}}));
  Step([&] { control->OnStringThermalStateChange(a, Probe(a), trWarn, trNotStarted); });
  // Set again, still on.
  EXPECT_EQ(Switch(14), "closed:3/0/1");
  EXPECT_EQ(State(10), "closed");
  // String 2 is still in warn, so clearing string 1 posts nothing; the alert with 0 comes only
  // when the last string clears.
  EXPECT_EQ(Posts(WM_THERMAL_HARDWARE_ALERT), (std::vector<std::pair<uint64_t, int64_t>>{}));
  Step([&] { control->OnStringThermalStateChange(b, Probe(b), trWarn, trNotStarted); });
  // Three steps ended with a string in warn and set the contact each time; the fourth cleared it
  // once, hence 3/1.
  EXPECT_EQ(Switch(14), "open:3/1/2");
  EXPECT_EQ(State(10), "open");
  EXPECT_EQ(State(15), "never");
  EXPECT_EQ(Posts(WM_THERMAL_HARDWARE_ALERT), (std::vector<std::pair<uint64_t, int64_t>>{{0, 1}}));
  EXPECT_EQ(Sql("SELECT AlarmType, StringNo, EndStyle <> 1 FROM AlarmRecord ORDER BY ID;"), "TRS|1|1\nTRS|2|1\n");
}

TEST_F(ThermalOnSimulator, ACellFromWarnToCutoffPublishesNothingAndItsReturnEndsTheRow) {
  // Cell index 1 is the cell shown as number 2 in the rows and the log.
  TCell_panel* cell = control->System().GetCellByID(0, 0, 1);
  {
    TModelWriteGuard g;
    cell->SetVoltage(2.3, 1, 0);
  }
  control->OnCellThermalStateChange(cell, trNotStarted, trWarn);
  EXPECT_EQ(Sql("SELECT AlarmType, DisplayNo, EndStyle <> 1 FROM AlarmRecord;"), "TRC|2|0\n");
  control->OnCellThermalStateChange(cell, trWarn, trCutoff);
  // The cut-off adds no second row: the one opened by the warn stays open until the cell returns.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM AlarmRecord;"), "1\n");
  EXPECT_EQ(cell->ThermalState(), trCutoff);
  control->OnCellThermalStateChange(cell, trCutoff, trNotStarted);
  EXPECT_EQ(Sql("SELECT AlarmType, DisplayNo, EndStyle <> 1 FROM AlarmRecord;"), "TRC|2|1\n");
  const std::string log = LogText();
  EXPECT_NE(log.find("Thermal disconnect conditions on: Battery: Bank A, String: 1, Cell 2"), std::string::npos) << log;
  EXPECT_NE(log.find("Cell 2 voltage = 2.300v"), std::string::npos) << log;
  // Nothing was sent to the control unit for a cell.
  EXPECT_EQ(Switch(14), "never");
}

TEST_F(ThermalOnSimulator, TheSystemsThermalStateIsPostedAndAStringWithoutAClampIsRefused) {
  control->OnSystemThermalStateChange(nullptr, trWarn, trCutoff);
  EXPECT_EQ(Posts(WM_SYSTEM_THERMAL_STATE), (std::vector<std::pair<uint64_t, int64_t>>{{3, 2}}));
  TBattery_string* noClamp = String(1, 0);
  for (TThermalState target : {trWarn, trCutoff, trNotStarted}) {
    // A try block instead of EXPECT_THROW, because the message text is compared too.
    try {
      control->OnStringThermalStateChange(noClamp, Probe(noClamp), trNotStarted, target);
      ADD_FAILURE() << "no exception for state " << int(target);
    } catch (const EThermalRunaway& e) {
      EXPECT_STREQ(e.what(), "String has no CT assigned and so cannot trigger thermal runaway.");
    }
  }
  EXPECT_THROW(control->DisconnectString(noClamp), EThermalRunaway);
  // The refusal must come before any change: the state is untouched and no alarm row exists.
  EXPECT_EQ(noClamp->ThermalState(), trNotStarted);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM AlarmRecord;"), "0\n");
}
