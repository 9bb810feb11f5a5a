// Alarm limits applied through the controller: the rows of "batconfig.cfg" the request names, and
// nothing else, change (checked with diff); the model reloads them; requests naming no element and
// failing writes change nothing. The JSON form of a charge cycle is read by jq.

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string_view>
#include <regex>
#include <sstream>

#include <sys/stat.h>

#include "ControlTestSupport.h"
#include "core/files/ConfigFiles.h"
#include "core/files/QMDataGrid.h"
#include "core/model/AlarmSettings.h"
#include "core/model/Battery_string.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "core/model/tests/TestLimit.h"
#include "lib/orm/SQLite3/SQLite3CommonsSerializer.h"
#include "platform/FileCallHook.h"
#include "store/uDatastore.h"
#include "store/uSQLRecords.h"

using controltest::Fixture;
using systest::CellRow;
using systest::Row;
using systest::UnitRow;

namespace {

// Battery 1 with strings 1 (cells with blocks 1 to 3) and 2 (blocks 1 and 2); battery 2 with one
// string of two cells.
std::vector<Row> Rows() {
  std::vector<Row> rows{UnitRow(1)};
  for (int c = 1; c <= 3; ++c) rows.push_back(CellRow(1, 1, c, 1, 1, c));
  for (int c = 1; c <= 2; ++c) rows.push_back(CellRow(1, 2, c, 1, 2, c));
  for (int c = 1; c <= 2; ++c) rows.push_back(CellRow(1, 3, c, 2, 1, c));
  rows[1].battlbl = "Bank A";
  rows[1].strlbl = "Main";
  return rows;
}

std::vector<std::vector<std::string>> Cells(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cells;
    std::stringstream l(line);
    std::string cell;
    while (std::getline(l, cell, ',')) cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

struct SettingsCase {
  const char* name;
  TQMElement element;
  int battery, string, cell;
  bool voltage, current;
  std::vector<int> rows;   // grid rows (from 1) that change
  const char* logLine;     // empty: nothing logged
};

class AlarmSettings : public Fixture, public ::testing::WithParamInterface<SettingsCase> {
 protected:
  void SetUp() override {
    WriteGrid(Rows());
    Create();
    Build();
  }
  std::unique_ptr<TQMAlarmSettings> Request(const SettingsCase& c) {
    auto r = std::make_unique<TQMAlarmSettings>();
    r->SetElement(c.element);
    r->SetBatteryNo(c.battery);
    r->SetStringNo(c.string);
    r->SetCellNo(c.cell);
    if (c.voltage) r->SetProperty("voltage", "2.55", "1.85");
    if (c.current) r->SetProperty("current", "40", "10");
    return r;
  }
  // The string's high string-voltage limit in the model.
  double StringHigh() {
    double v = 0;
    TModelReadGuard g;
    control->System().GetStringByID(0, 0)->AlarmsTheSame(atHighStringVoltage, v);
    return v;
  }
  // The names of the two files and of anything beside them (temporary files start with their names).
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(home.path()))
      if (e.path().filename().string().find("batconfig") != std::string::npos)
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// r made a request for string 1 of battery 1: its cells' voltage limits and the string's voltage
// limits.
void AskForString(TQMAlarmSettings& r, const char* aCellHigh, const char* aStringHigh, const char* aStringLow) {
  r.SetElement(elString);
  r.SetBatteryNo(1);
  r.SetStringNo(1);
  r.SetProperty("voltage", aCellHigh, "1.9");
  r.SetProperty("stringVoltage", aStringHigh, aStringLow);
}

}  // namespace

TEST_P(AlarmSettings, ChangeOnlyTheNamedRowsLimitCellsAndReloadTheModel) {
  QM_REQUIRE_TOOL("diff");
  const SettingsCase& c = GetParam();
  const std::filesystem::path cfg = home / "batconfig.cfg";
  const std::filesystem::path before = home / "before.cfg";
  std::filesystem::copy_file(cfg, before);
  control->ApplyAndSaveAlarmSettings(*Request(c));

  // diff lists the changed lines of the new file (line 1 is the header, grid row r is line r + 1).
  auto d = qmtest::Run("diff --old-line-format= --unchanged-line-format= --new-line-format='%dn\n' " +
                       qmtest::ShellQuote(before.string()) + " " + qmtest::ShellQuote(cfg.string()));
  std::vector<int> changed;
  std::stringstream lines(d.output);
  for (int n; lines >> n;) changed.push_back(n - 1);
  EXPECT_EQ(changed, c.rows) << c.name << "\n" << d.output;

  const auto oldCells = Cells(qmtest::ReadFile(before));
  const auto newCells = Cells(qmtest::ReadFile(cfg));
  ASSERT_EQ(oldCells.size(), newCells.size());
  for (int r : c.rows) {
    for (size_t col = 0; col < 29; ++col) {
      const std::string o = col < oldCells[r].size() ? oldCells[r][col] : "";
      const std::string n = col < newCells[r].size() ? newCells[r][col] : "";
      const bool limit = (c.voltage && (col == gridcol::HV || col == gridcol::LV)) ||
                         (c.current && (col == gridcol::HC || col == gridcol::LC));
      if (!limit) {
        EXPECT_EQ(o, n) << c.name << " row " << r << " col " << col;
      }
    }
    if (c.voltage) {
      EXPECT_EQ(newCells[r][gridcol::HV], "2.550");
      EXPECT_EQ(newCells[r][gridcol::LV], "1.850");
    }
  }
  if (*c.logLine) {
    EXPECT_NE(LogText().find(c.logLine), std::string::npos) << LogText();
  } else {
    EXPECT_EQ(LogText().find("alarm levels"), std::string::npos);
  }
  // The model took the new limits from the grid.
  if (c.voltage && !c.rows.empty()) {
    TDataRow row(&control->Grid(), c.rows.back());
    const TCell_panel* cell = control->System().GetCellByID(row.BattNo() - 1, row.StrNo() - 1,
                                                              std::stoi(row.Cell(gridcol::BlkFr)) - 1);
    ASSERT_NE(cell, nullptr);
    EXPECT_FLOAT_EQ(cell->HV_limit(), 2.55f);
    EXPECT_FLOAT_EQ(cell->LV_limit(), 1.85f);
  }
}

const SettingsCase kSettingsCases[] = {
    {"StringVoltageOnly", elString, 1, 1, 0, true, false, {2, 3, 4},
     "User set string (Bank A, Main) alarm levels to  HV=2.550 LV=1.850"},
    {"CellByFirstBlock", elCell, 1, 2, 2, true, false, {6}, "User set cell ("},
    {"BatteryCurrent", elBattery, 2, 0, 0, false, true, {7, 8}, "User set battery (Battery: 2) alarm levels to  HI=40 LI=10"},
    {"SystemBoth", elSystem, 0, 0, 0, true, true, {1, 2, 3, 4, 5, 6, 7, 8},
     "User set system alarm levels to  HI=40 LI=10 HV=2.550 LV=1.850"},
    {"NoLevels", elSystem, 0, 0, 0, false, false, {}, ""},
};

INSTANTIATE_TEST_SUITE_P(Controller, AlarmSettings, ::testing::ValuesIn(kSettingsCases),
                         [](const ::testing::TestParamInfo<SettingsCase>& i) { return std::string(i.param.name); });

TEST_F(AlarmSettings, WithoutLevelsTheGridIsStillRewritten) {
  std::filesystem::remove(home / "batconfig.cfg");
  TQMAlarmSettings none;
  control->ApplyAndSaveAlarmSettings(none);
  EXPECT_TRUE(std::filesystem::exists(home / "batconfig.cfg"));
  EXPECT_EQ(Cells(qmtest::ReadFile(home / "batconfig.cfg")).size(), 9u);
}

TEST_F(AlarmSettings, SettingsNamingNoElementAreRefusedAndWriteNothing) {
  const std::string before = qmtest::ReadFile(home / "batconfig.cfg");
  const struct {
    TQMElement element;
    int battery, string, cell;
  } missing[] = {{elBattery, 3, 0, 0}, {elBattery, 0, 0, 0}, {elString, 1, 3, 0}, {elString, 2, 0, 0},
                 {elCell, 1, 1, 4}, {elCell, 2, 1, 0}};
  for (const auto& m : missing) {
    TQMAlarmSettings r;
    r.SetElement(m.element);
    r.SetBatteryNo(m.battery);
    r.SetStringNo(m.string);
    r.SetCellNo(m.cell);
    r.SetProperty("voltage", "2.7", "1.7");
    EXPECT_THROW(control->ApplyAndSaveAlarmSettings(r), EAlarmSettings) << m.battery << "/" << m.string << "/" << m.cell;
  }
  EXPECT_EQ(qmtest::ReadFile(home / "batconfig.cfg"), before);
  EXPECT_EQ(LogText().find("alarm levels"), std::string::npos);
}

// A write of "batconfig.cfg" that fails (here a folder in its place; a read-only program folder is
// the same to the program) raises to the caller, and grid, model and file stay as they were: the log
// says what failed, not what was set, and a later request for another cell writes its own limits
// only. Before, the limits stayed in the live grid after the failed write and the next save wrote
// them to the file and into the model; the log had already said "User set ... HV=13.900".
TEST_F(AlarmSettings, AFailedWriteChangesNothingAndTheLogSaysWhatFailed) {
  const std::filesystem::path cfg = home / "batconfig.cfg";
  const std::string before = qmtest::ReadFile(cfg);
  std::filesystem::remove(cfg);
  std::filesystem::create_directory(cfg);
  TQMAlarmSettings r;
  r.SetElement(elCell);
  r.SetBatteryNo(1);
  r.SetStringNo(1);
  r.SetCellNo(1);
  r.SetProperty("voltage", "13.9", "1.7");
  EXPECT_THROW(control->ApplyAndSaveAlarmSettings(r), EGridFileError);
  EXPECT_EQ(control->Grid().Cells(gridcol::HV, 2), "2.400");
  EXPECT_EQ(control->Grid().Cells(gridcol::LV, 2), "1.900");
  EXPECT_FLOAT_EQ(control->System().GetCellByID(0, 0, 0)->HV_limit(), 2.4f);
  EXPECT_EQ(LogText().find("alarm levels to"), std::string::npos) << LogText();
  EXPECT_NE(LogText().find("The alarm levels of cell (Bank A, Main, Cell 1) were not set: Error writing grid file"),
            std::string::npos)
      << LogText();
  // The folder takes the file again: a request for cell 2 writes cell 2's limits, and cell 1 keeps
  // its own in the file and the model.
  std::filesystem::remove(cfg);
  qmtest::WriteFile(cfg, before);
  r.SetCellNo(2);
  r.SetProperty("voltage", "2.6", "1.8");
  control->ApplyAndSaveAlarmSettings(r);
  const auto rows = Cells(qmtest::ReadFile(cfg));
  EXPECT_EQ(rows[2][gridcol::HV], "2.400");
  EXPECT_EQ(rows[3][gridcol::HV], "2.600");
  EXPECT_FLOAT_EQ(control->System().GetCellByID(0, 0, 0)->HV_limit(), 2.4f);
  EXPECT_FLOAT_EQ(control->System().GetCellByID(0, 0, 1)->HV_limit(), 2.6f);
}

// A change of limits writes "batconfig.cfg" and "batconfig.xcfg" both or neither: when the
// settings file cannot be written (the disk fills up between the small grid file and the large
// settings file), the request fails, both files keep their bytes, the cell keeps HV 2.400 and the
// string its string-voltage limit in the model, nothing says "User set", and no temporary file
// stays behind. Once the disk has room the same request lands in both. Before, the grid file was
// written, the model reloaded and "User set" logged before the settings file failed: HV stood at
// 2.500 in the file and the model while the command failed.
TEST_F(AlarmSettings, BothFilesOrNeither) {
  const std::filesystem::path cfg = home / "batconfig.cfg", xcfg = home / "batconfig.xcfg";
  // A settings file far larger than the grid file (strings of batteries the grid does not have).
  std::string big = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<system>\r\n";
  for (int b = 10; b < 6000; ++b)
    big += "  <battery number=\"" + std::to_string(b) +
           "\">\r\n    <string number=\"1\" rechargeLimit=\"13\">\r\n      <stringVoltage lowLimit=\"52.800\" "
           "highLimit=\"57.600\"/>\r\n    </string>\r\n  </battery>\r\n";
  big += "</system>\r\n";
  qmtest::WriteFile(xcfg, big);
  const std::string beforeCfg = qmtest::ReadFile(cfg), beforeX = qmtest::ReadFile(xcfg);
  const std::vector<std::string> beforeFiles = Names();
  const double beforeHigh = StringHigh();
  ASSERT_NE(beforeHigh, 57.7);
  TQMAlarmSettings r;
  AskForString(r, "2.5", "57.7", "52.8");
  const size_t logged = LogText().size();
  {
    // Room for the grid file and the log, not for the settings file.
    ASSERT_LT(beforeCfg.size() + LogText().size() + 4096, 256 * 1024u);
    ASSERT_GT(beforeX.size(), 256 * 1024u);
    qmtest::ScopedFullDisk disk(256 * 1024);
    EXPECT_ANY_THROW(control->ApplyAndSaveAlarmSettings(r));
  }
  EXPECT_EQ(qmtest::ReadFile(cfg), beforeCfg);
  EXPECT_EQ(qmtest::ReadFile(xcfg), beforeX);
  EXPECT_EQ(Names(), beforeFiles);
  EXPECT_EQ(control->Grid().Cells(gridcol::HV, 2), "2.400");
  EXPECT_FLOAT_EQ(control->System().GetCellByID(0, 0, 0)->HV_limit(), 2.4f);
  EXPECT_EQ(StringHigh(), beforeHigh);
  const std::string log = LogText().substr(logged);
  EXPECT_EQ(log.find("User set"), std::string::npos) << log;
  EXPECT_NE(log.find("The alarm levels of string (Bank A, Main) were not set: "), std::string::npos) << log;

  // With room again: both files and the model, then "User set".
  control->ApplyAndSaveAlarmSettings(r);
  EXPECT_EQ(Cells(qmtest::ReadFile(cfg))[2][gridcol::HV], "2.500");
  EXPECT_NE(qmtest::ReadFile(xcfg).find("highLimit=\"57.700\""), std::string::npos);
  EXPECT_EQ(Names(), beforeFiles);
  EXPECT_FLOAT_EQ(control->System().GetCellByID(0, 0, 0)->HV_limit(), 2.5f);
  EXPECT_DOUBLE_EQ(StringHigh(), 57.7);
  EXPECT_NE(LogText().find("User set string (Bank A, Main) alarm levels to  HV=2.500 LV=1.900"), std::string::npos)
      << LogText();
}

// "batconfig.cfg" and "batconfig.xcfg" (each 0644) are one durable unit for a change of a string's
// cell and string-voltage limits, whichever of their file calls fails once, or fails with every
// call after it (so that putting back fails too): the answer, the grid, the model and the log
// either all say the change was made or all say it was not, and what the next start finds (its
// putting back) is that: both files new or both old, with their modes, and nothing else beside
// them. Before, a failure of the second file whose putting back failed too left batconfig.cfg with
// the new HV that the answer, the grid and the log called not set; every change made both files
// 0600 and needed hard links.
class AlarmSettingsPair : public AlarmSettings {
 protected:
  struct Faults {
    int count = 0, failAt = 0;
    bool failOn = false;
  };
  // Counts and fails the calls on the two files and their companions only (the log and the event
  // store write meanwhile).
  static int Hook(plat::FileCall, const char* aPath, void* aContext) {
    if (std::string_view(aPath).find("batconfig") == std::string_view::npos) return 0;
    Faults& f = *static_cast<Faults*>(aContext);
    ++f.count;
    return f.count == f.failAt || (f.failOn && f.failAt && f.count > f.failAt) ? EIO : 0;
  }
  void SetUp() override {
    AlarmSettings::SetUp();
    qmtest::WriteFile(xcfg, kSettings);
    control->System().LoadXmlConfig(xcfg);
    chmod(cfg.c_str(), 0644);
    chmod(xcfg.c_str(), 0644);
    oldCfg = qmtest::ReadFile(cfg);
    AskForString(request, "2.5", "57.7", "52.9");
  }
  void TearDown() override { plat::SetFileCallHook(nullptr, nullptr); }
  // Whether the change was answered as made.
  bool Change(Faults& aFaults) {
    plat::SetFileCallHook(&Hook, &aFaults);
    bool made = true;
    try {
      control->ApplyAndSaveAlarmSettings(request);
    } catch (const std::exception&) {
      made = false;
    }
    plat::SetFileCallHook(nullptr, nullptr);
    return made;
  }
  static constexpr const char* kSettings =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<system>\r\n  <battery number=\"1\">\r\n"
      "    <string number=\"1\">\r\n      <stringVoltage lowLimit=\"52.800\" highLimit=\"57.600\"/>\r\n    </string>\r\n"
      "  </battery>\r\n</system>\r\n";
  const std::filesystem::path cfg = home / "batconfig.cfg", xcfg = home / "batconfig.xcfg";
  std::string oldCfg;
  TQMAlarmSettings request;
};

TEST_F(AlarmSettingsPair, TheAnswerTheModelAndTheNextStartAgreeWhicheverCallFails) {
  Faults clean;
  ASSERT_TRUE(Change(clean));
  const std::string newCfg = qmtest::ReadFile(cfg), newX = qmtest::ReadFile(xcfg);
  ASSERT_NE(newCfg, oldCfg);
  ASSERT_NE(newX.find("highLimit=\"57.700\""), std::string::npos) << newX;
  // Modes kept.
  struct stat st {};
  stat(cfg.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  stat(xcfg.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const std::vector<std::string> names = Names();
  EXPECT_EQ(names, (std::vector<std::string>{"batconfig.cfg", "batconfig.xcfg"}));

  TQMAlarmSettings back;
  AskForString(back, "2.4", "57.6", "52.8");
  for (const bool failOn : {false, true}) {
    for (int k = 1; k <= clean.count; ++k) {
      SCOPED_TRACE(testing::Message() << (failOn ? "from " : "at ") << "call " << k << " of " << clean.count);
      control->ApplyAndSaveAlarmSettings(back);
      qmtest::WriteFile(cfg, oldCfg);
      qmtest::WriteFile(xcfg, kSettings);
      const size_t logged = LogText().size();
      Faults faults;
      faults.failAt = k;
      faults.failOn = failOn;
      const bool made = Change(faults);
      // The running program holds what it answered.
      const std::string log = LogText().substr(logged);
      EXPECT_EQ(control->Grid().Cells(gridcol::HV, 2), made ? "2.500" : "2.400");
      EXPECT_FLOAT_EQ(control->System().GetCellByID(0, 0, 0)->HV_limit(), made ? 2.5f : 2.4f);
      EXPECT_DOUBLE_EQ(StringHigh(), made ? 57.7 : 57.6);
      EXPECT_EQ(log.find("User set string (Bank A, Main) alarm levels to") != std::string::npos, made) << log;
      EXPECT_EQ(log.find("The alarm levels of string (Bank A, Main) were not set: ") != std::string::npos, !made)
          << log;
      // And the next start finds it.
      RecoverConfigFiles(home.path());
      EXPECT_EQ(qmtest::ReadFile(cfg), made ? newCfg : oldCfg);
      EXPECT_EQ(qmtest::ReadFile(xcfg), made ? newX : std::string(kSettings));
      EXPECT_EQ(Names(), names);
      for (const auto& file : {cfg, xcfg}) {
        stat(file.c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << file;
      }
    }
  }
}

// A change whose files could not be put back when it failed leaves them half written until the
// next start, which is the controller's: it puts both back, says so in the log, and the model it
// builds holds the old limits, as the refusal said.
TEST_F(AlarmSettingsPair, TheNextStartPutsBackWhatAFailedChangeLeft) {
  // The second file's placement and every call after it fail.
  Faults clean;
  ASSERT_TRUE(Change(clean));
  TQMAlarmSettings back;
  AskForString(back, "2.4", "57.6", "52.8");
  control->ApplyAndSaveAlarmSettings(back);
  qmtest::WriteFile(cfg, oldCfg);
  qmtest::WriteFile(xcfg, kSettings);
  int placement = 0;
  {
    // The call that puts the per-string settings in place, found by the name it is given.
    struct Seen {
      int count = 0, at = 0;
    } seen;
    plat::SetFileCallHook(
        [](plat::FileCall aCall, const char* aPath, void* aContext) {
          Seen& s = *static_cast<Seen*>(aContext);
          if (std::string_view(aPath).find("batconfig") == std::string_view::npos) return 0;
          ++s.count;
          if (aCall == plat::FileCall::Rename && std::filesystem::path(aPath).filename() == "batconfig.xcfg" && !s.at)
            s.at = s.count;
          return 0;
        },
        &seen);
    control->ApplyAndSaveAlarmSettings(request);
    plat::SetFileCallHook(nullptr, nullptr);
    placement = seen.at;
    control->ApplyAndSaveAlarmSettings(back);
    qmtest::WriteFile(cfg, oldCfg);
    qmtest::WriteFile(xcfg, kSettings);
  }
  ASSERT_GT(placement, 0);
  Faults faults;
  faults.failAt = placement;
  faults.failOn = true;
  EXPECT_FALSE(Change(faults));
  EXPECT_NE(LogText().find("the next start"), std::string::npos) << LogText();
  // Half written on the disk until the start.
  EXPECT_TRUE(std::filesystem::exists(home / ".batconfig.set"));
  EXPECT_NE(qmtest::ReadFile(cfg), oldCfg);

  control.reset();
  Create();
  Build();
  control->System().LoadXmlConfig(xcfg);
  EXPECT_EQ(qmtest::ReadFile(cfg), oldCfg);
  EXPECT_EQ(qmtest::ReadFile(xcfg), kSettings);
  EXPECT_EQ(Names(), (std::vector<std::string>{"batconfig.cfg", "batconfig.xcfg"}));
  EXPECT_FLOAT_EQ(control->System().GetCellByID(0, 0, 0)->HV_limit(), 2.4f);
  EXPECT_DOUBLE_EQ(StringHigh(), 57.6);
  // The line names the change that is lost: what it changed, who asked for it and when.
  EXPECT_NE(LogText().find("batconfig.cfg and batconfig.xcfg were left half written by a change that did not end (the "
                           "program was stopped, or a file could not be written): the change of the alarm levels of "),
            std::string::npos)
      << LogText();
}

// A change of alarm levels whose putting back failed leaves its record, batconfig.cfg new and
// batconfig.xcfg moved aside (its placement and its putting back both failed). What comes next, each
// from that state, with the string's thermal protection (on, 2.3 V and 45 °C in the file) and its
// string-voltage limits checked after it and after a restart: the next change (made from the
// settings file as it was, thermal element and all), a thermal save (which stands after the
// restart), the restart alone (the old set); and, while the files still cannot be put back, the next
// change and a thermal save refused with nothing placed. Before, the next change read the missing
// settings file as an empty one, was answered "done" and placed a settings file without the
// thermal element (protection off after the restart, nothing said); a thermal save in that state
// was answered "saved" and undone by the next start's putting back.
TEST_F(AlarmSettingsPair, AFailedPutBackGoesBackBeforeTheNextChangeAThermalSaveOrAStart) {
  const std::string thermalSettings =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<system>\r\n  <battery number=\"1\">\r\n"
      "    <string number=\"1\">\r\n      <stringVoltage lowLimit=\"52.800\" highLimit=\"57.600\"/>\r\n"
      "      <thermal enabled=\"true\">\r\n        <limits voltage=\"2.300\" temperature=\"45.000\"/>\r\n"
      "      </thermal>\r\n    </string>\r\n  </battery>\r\n</system>\r\n";
  const auto string = [&] { return control->System().GetStringByID(0, 0); };
  // The string's thermal switch and limits, and its string-voltage limits, as the model holds them.
  const auto state = [&] {
    TBattery_string* s = string();
    TModelReadGuard g;
    return plat::Format("%s %s %s, %s %s", std::string(s->ThermalEnabledSetting() ? "on" : "off"),
                        plat::FloatToStr(s->ThermalVLimit()), plat::FloatToStr(s->ThermalTLimit()),
                        plat::FloatToStr(s->StringVoltageAlarm().HighLimit()),
                        plat::FloatToStr(s->StringVoltageAlarm().LowLimit()));
  };
  const auto restart = [&] {
    control.reset();
    Create();
    Build();
    control->System().LoadXmlConfig();
  };
  // Fails the renames that put a file in the settings file's place: the first `left` of them, or
  // every one while `stuck`.
  struct Renames {
    int left = 2;
    bool stuck = false;
  };
  const auto hook = [](plat::FileCall aCall, const char* aPath, void* aContext) {
    Renames& r = *static_cast<Renames*>(aContext);
    if (aCall != plat::FileCall::Rename || std::filesystem::path(aPath).filename() != "batconfig.xcfg") return 0;
    if (r.stuck) return EIO;
    return r.left > 0 ? (--r.left, EIO) : 0;
  };
  const auto thermalSave = [&](double aVolts, double aCelsius) {
    TBattery_string* s = string();
    s->SetThermalVLimit(qmtest::Limit(aVolts));
    s->SetThermalTLimit(qmtest::Limit(aCelsius));
    control->System().SaveStringThermalSetting(*s);
  };
  const auto nextChange = [&] {
    TQMAlarmSettings r;
    AskForString(r, "2.5", "57.8", "52.7");
    control->ApplyAndSaveAlarmSettings(r);
  };
  struct Case {
    const char* name;
    bool stuck;                  // the settings file's place still refuses every rename
    std::function<void()> next;  // what comes next; it raises when it is refused
    bool reads;                  // it reads or writes the files (a restart alone does not)
    bool refused;
    const char *now, *restarted;  // state() after it and after a restart
  };
  const Case cases[] = {
      {"the next change", false, nextChange, true, false, "on 2.3 45, 57.8 52.7", "on 2.3 45, 57.8 52.7"},
      {"a thermal save", false, [&] { thermalSave(2.4, 50); }, true, false, "on 2.4 50, 57.6 52.8",
       "on 2.4 50, 57.6 52.8"},
      {"a restart", false, [] {}, false, false, "on 2.3 45, 57.6 52.8", "on 2.3 45, 57.6 52.8"},
      {"the next change, the files still not put back", true, nextChange, true, true, "on 2.3 45, 57.6 52.8",
       "on 2.3 45, 57.6 52.8"},
      {"a thermal save, the files still not put back", true, [&] { thermalSave(2.4, 50); }, true, true,
       "on 2.4 50, 57.6 52.8", "on 2.3 45, 57.6 52.8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::SetFileCallHook(nullptr, nullptr);
    qmtest::WriteFile(cfg, oldCfg);
    qmtest::WriteFile(xcfg, thermalSettings);
    restart();
    ASSERT_EQ(state(), "on 2.3 45, 57.6 52.8");
    Renames renames;
    renames.stuck = c.stuck;
    plat::SetFileCallHook(hook, &renames);
    EXPECT_ANY_THROW(control->ApplyAndSaveAlarmSettings(request));
    ASSERT_TRUE(std::filesystem::exists(home / ".batconfig.set"));
    ASSERT_FALSE(std::filesystem::exists(xcfg));
    const size_t logged = LogText().size();
    bool refused = false;
    try {
      c.next();
    } catch (const std::exception& e) {
      refused = true;
      EXPECT_NE(std::string(e.what()).find("cannot be put back"), std::string::npos) << e.what();
    }
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(state(), c.now);
    if (c.refused) {
      // Nothing placed: the record stands, the settings file is still aside, and the log says why.
      EXPECT_TRUE(std::filesystem::exists(home / ".batconfig.set"));
      EXPECT_FALSE(std::filesystem::exists(xcfg));
      EXPECT_NE(LogText().substr(logged).find("cannot be put back as they were"), std::string::npos);
    } else if (c.reads) {
      EXPECT_FALSE(std::filesystem::exists(home / ".batconfig.set"));
      EXPECT_NE(LogText().substr(logged).find("batconfig.cfg and batconfig.xcfg were left half written by a change "
                                              "that did not end"),
                std::string::npos)
          << LogText().substr(logged);
    }
    plat::SetFileCallHook(nullptr, nullptr);
    restart();
    EXPECT_EQ(state(), c.restarted);
    EXPECT_EQ(Names(), (std::vector<std::string>{"batconfig.cfg", "batconfig.xcfg"}));
    const std::string file = qmtest::ReadFile(xcfg);
    EXPECT_NE(file.find("<thermal enabled=\"true\">"), std::string::npos) << file;
    EXPECT_EQ(file.find("<thermal"), file.rfind("<thermal")) << file;
  }
}

// A value is a limit by its range, not by where it was found: a request that names a limit one of
// the selected rows holds is checked as any other, and a configuration holding a limit outside its
// range never becomes the controller's grid, so no request can copy it into the other rows. Before,
// a limit the rows held was taken unchecked and written into every selected row.
TEST_F(AlarmSettings, ALimitTheRowsHoldIsCheckedAsAnyOther) {
  std::vector<Row> rows = Rows();
  rows[2].hv = "1e300";
  WriteGrid(rows);
  control.reset();
  Create();
  const std::string before = qmtest::ReadFile(home / "batconfig.cfg");
  EXPECT_THROW(control->Grid().LoadFromFile(control->full_config_filename(), false), EGridLimit);
  EXPECT_EQ(control->Grid().RowCount(), 0);
  // The configuration with the limit mended; a request with the hostile value for the whole system
  // is refused, naming it, and changes nothing.
  WriteGrid(Rows());
  control.reset();
  Create();
  Build();
  TQMAlarmSettings r;
  r.SetProperty("voltage", "1e300", "1.9");
  try {
    control->ApplyAndSaveAlarmSettings(r);
    ADD_FAILURE() << "taken";
  } catch (const EAlarmSettings& e) {
    EXPECT_STREQ(e.what(), "voltage.highLimit 1E300 is out of range: it cannot be higher than 9999.");
  }
  EXPECT_NE(qmtest::ReadFile(home / "batconfig.cfg").find(",2.400,"), std::string::npos);
  EXPECT_EQ(LogText().find("alarm levels to"), std::string::npos);
}

// Every road of alarm limits (the form, the REST API, the central server) comes through the
// controller, which takes a limit only within its level's range: anything else is refused naming
// the field, and nothing is written or logged. A limit that is taken is what the model holds and
// what the next start reads back from "batconfig.cfg": the limit as its column keeps it. Before,
// the controller took whatever it was given (1e300 V became an infinite limit, -5 V one that every
// reading passes).
TEST_F(AlarmSettings, LimitsOutsideTheirRangeAreRefusedAndTakenOnesAreWhatARestartReads) {
  struct Case {
    const char *level, *high, *low;
    const char* refusal;       // the message, or nullptr when taken
    double modelHigh = 0, modelLow = 0;  // the cell's limits then, and after a restart
  } cases[] = {
      {"voltage", "2.6", "1.8", nullptr, 2.6, 1.8},
      {"voltage", "9999", "0.001", nullptr, 9999, 0.001},
      {"voltage", "2.34567", "1.80049", nullptr, 2.346, 1.8},
      {"voltage", "0", "0", nullptr, 0, 0},
      {"voltage", "9999.5", "1.8", "voltage.highLimit 9999.5 is out of range: it cannot be higher than 9999."},
      {"voltage", "1e300", "1.8", "voltage.highLimit 1E300 is out of range: it cannot be higher than 9999."},
      {"voltage", "-1e300", "1.8", "voltage.highLimit -1E300 is out of range: it cannot be less than 0.001."},
      {"voltage", "2.6", "1e-300", "voltage.lowLimit 1E-300 is out of range: it cannot be less than 0.001."},
      {"voltage", "2.6", "-5", "voltage.lowLimit -5 is out of range: it cannot be less than 0.001."},
      {"ohmic", "100", "0.4", nullptr, 100, 0.4},
      {"ohmic", "100.001", "0.4", "ohmic.highLimit 100.001 is out of range: it cannot be higher than 100."},
      {"temperature", "80", "2", nullptr, 0, 0},
      {"temperature", "45", "1.9", "temperature.lowLimit 1.9 is out of range: it cannot be less than 2."},
      {"current", "9999", "1", nullptr, 0, 0},
      {"current", "-40", "10", "current.highLimit -40 is out of range: it cannot be less than 1."},
      {"current", "300", "0.4", "current.lowLimit 0.4 is out of range: it cannot be less than 1."},
      {"recharge", "1e300", "", "recharge.highLimit 1E300 is out of range: it cannot be higher than 9999."},
  };
  const std::filesystem::path cfg = home / "batconfig.cfg", xcfg = home / "batconfig.xcfg";
  // NaN and infinity cannot come as texts (the parser refuses them); the other roads give doubles.
  for (const double odd : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    TQMAlarmSettings r;
    r.Voltage().SetHigh(odd);
    r.Voltage().SetHasData(true);
    const std::string before = qmtest::ReadFile(cfg);
    try {
      control->ApplyAndSaveAlarmSettings(r);
      ADD_FAILURE() << odd;
    } catch (const EAlarmSettings& e) {
      EXPECT_STREQ(e.what(), "voltage.highLimit is not a number.");
    }
    EXPECT_EQ(qmtest::ReadFile(cfg), before);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.level) + " " + c.high + " " + c.low);
    TQMAlarmSettings r;
    r.SetProperty(c.level, c.high, c.low);
    const std::string before = qmtest::ReadFile(cfg), beforeX = qmtest::ReadFile(xcfg);
    const size_t logged = LogText().size();
    if (c.refusal) {
      try {
        control->ApplyAndSaveAlarmSettings(r);
        ADD_FAILURE() << "taken";
      } catch (const EAlarmSettings& e) {
        EXPECT_STREQ(e.what(), c.refusal);
      }
      EXPECT_EQ(qmtest::ReadFile(cfg), before);
      EXPECT_EQ(qmtest::ReadFile(xcfg), beforeX);
      EXPECT_EQ(LogText().size(), logged) << LogText().substr(logged);
      continue;
    }
    control->ApplyAndSaveAlarmSettings(r);
    if (std::string_view(c.level) != "voltage" && std::string_view(c.level) != "ohmic") continue;
    const bool voltage = std::string_view(c.level) == "voltage";
    for (const char* when : {"applied", "after a restart"}) {
      SCOPED_TRACE(when);
      if (std::string_view(when) != "applied") {
        control.reset();
        Create();
        Build();
      }
      const TCell_panel* cell = control->System().GetCellByID(0, 0, 0);
      ASSERT_NE(cell, nullptr);
      EXPECT_EQ(ModelLimit(voltage ? cell->HV_limit() : cell->HZ_limit()), c.modelHigh);
      EXPECT_EQ(ModelLimit(voltage ? cell->LV_limit() : cell->LZ_limit()), c.modelLow);
    }
  }
}

// A limit the rows hold already is written back as it was read: autoset writes its limits with four
// decimals, and a later request that names them (the alarm-limit form sends the ohmic pair it shows
// at every OK) leaves them as they are; a new limit is written as its column keeps it. Before, every
// write rounded the limits to three decimals: a cell reading 3.90021 mOhm under an autoset limit of
// 3.9003 went into ohmic alarm at the next scan once its limit had become 3.900.
TEST_F(AlarmSettings, LimitsTheRowsHoldAreWrittenBackAsRead) {
  std::vector<Row> rows = Rows();
  for (Row& r : rows)
    if (r.batno == "1" && r.strno == "1") r.hz = "3.9003", r.lz = "3.9000";
  rows[2].hz = "3.9004";  // one cell's own high limit
  WriteGrid(rows);
  control.reset();
  Create();
  Build();
  const std::filesystem::path cfg = home / "batconfig.cfg";
  const auto cells = [&](int aCol) {
    std::string out;
    for (const auto& row : Cells(qmtest::ReadFile(cfg))) out += (aCol < static_cast<int>(row.size()) ? row[aCol] : "") + " ";
    return out;
  };
  const std::string highBefore = cells(gridcol::HZ), lowBefore = cells(gridcol::LZ);
  // The string's ohmic pair as the form shows it (the model's single precision said as the decimal
  // stored), with the voltage limits changed.
  TQMAlarmSettings r;
  r.SetElement(elString);
  r.SetBatteryNo(1);
  r.SetStringNo(1);
  r.Ohmic().SetHigh(ModelLimit(control->System().GetCellByID(0, 0, 0)->HZ_limit()));
  r.Ohmic().SetLow(ModelLimit(control->System().GetCellByID(0, 0, 0)->LZ_limit()));
  r.Ohmic().SetHasData(true);
  r.SetProperty("voltage", "2.6", "1.8");
  ASSERT_EQ(r.Ohmic().High(), 3.9003);
  control->ApplyAndSaveAlarmSettings(r);
  // The rows that held the pair keep their cells; the one with its own high limit takes the pair's
  // text, not 3.900.
  EXPECT_EQ(cells(gridcol::HZ), "HZ  3.9003 3.9003 3.9003 0.800 0.800 0.800 0.800 ") << highBefore;
  EXPECT_EQ(cells(gridcol::LZ), "LZ  3.9000 3.9000 3.9000     ") << lowBefore;
  EXPECT_NE(LogText().find("alarm levels to  HV=2.600 LV=1.800 HZ=3.9003 LZ=3.900\r\n"), std::string::npos)
      << LogText();
  {
    TModelWriteGuard g;
    control->System().GetCellByID(0, 0, 1)->SetOhmicValue(3.90021, 0);
    EXPECT_FALSE(control->System().GetCellByID(0, 0, 1)->isZAlarmed());
  }
  // A new limit is kept as its column stores it.
  r.Ohmic().SetHigh(3.90035);
  control->ApplyAndSaveAlarmSettings(r);
  EXPECT_EQ(cells(gridcol::HZ), "HZ  3.900 3.900 3.900 0.800 0.800 0.800 0.800 ");
}

// -----------------------------------------------------------------------------------------------
// Cycle JSON

TEST_F(Fixture, CycleRecordsAreWrittenThroughTheRegisteredWriterAsJqReadsThem) {
  QM_REQUIRE_TOOL("jq");
  Create();
  TCycleRecord open, ended;
  open.State = ccsRecharging;
  open.BatteryNo = 2;
  open.BatteryName = "Bank \"B\" \\ \t";
  open.StartTime = plat::EncodeDateTime(2024, 3, 14, 9, 30, 15, 0);
  ended.State = ccsEnded;
  ended.BatteryNo = 1;
  ended.BatteryName = "Bank A";
  ended.StartTime = plat::EncodeDateTime(2024, 3, 1, 0, 0, 0, 0);
  ended.EndTime = plat::EncodeDateTime(2024, 3, 2, 12, 0, 0, 0);
  ASSERT_TRUE(control->DataStore()->Save(&open));
  ASSERT_TRUE(control->DataStore()->Save(&ended));
  // Two episodes of the ended cycle.
  for (double ah : {12.5, 30.25}) {
    TEventRecord e;
    e.Cycle.SetID(ended.ID());
    e.BatteryNo = 1;
    e.AmpHours = ah;
    e.EventType = ctDischarge;
    e.StartTime = plat::EncodeDateTime(2024, 3, 1, 6, 0, 0, 0);
    ASSERT_TRUE(control->DataStore()->Save(&e));
  }

  const std::regex date(R"(^\d{4}-\d\d-\d\d(T\d\d:\d\d:\d\d)?$)");
  for (const TCycleRecord* c : {&open, &ended}) {
    const std::string json = kor::ObjectToJsonText(c);
    auto r = qmtest::Run("jq -e -c '[.ID, .State, .BatteryNo, .BatteryName, .Events]'", json);
    ASSERT_EQ(r.exitCode, 0) << json;
    EXPECT_EQ(qmtest::Run("jq -j .BatteryName", json).output, c->BatteryName);
    EXPECT_EQ(qmtest::Run("jq -j '.ID'", json).output, std::to_string(c->ID()));
    const std::string start = qmtest::Run("jq -j .StartTime", json).output;
    const std::string end = qmtest::Run("jq -j .EndTime", json).output;
    EXPECT_TRUE(std::regex_match(start, date)) << start;
    if (c == &open) {
      EXPECT_EQ(qmtest::Run("jq -j .State", json).output, "Recharging");
      EXPECT_EQ(start, "2024-03-14T09:30:15");
      EXPECT_EQ(end, "");
      EXPECT_NE(json.find("\"Events\":[]}"), std::string::npos) << json;
    } else {
      EXPECT_EQ(qmtest::Run("jq -j .State", json).output, "Ended");
      EXPECT_EQ(start, "2024-03-01");
      EXPECT_TRUE(std::regex_match(end, date)) << end;
      EXPECT_EQ(end, "2024-03-02T12:00:00");
      // Newest first.
      EXPECT_EQ(qmtest::Run("jq -j '[.Events[].AmpHours] | map(tostring) | join(\",\")'", json).output, "30.25,12.5")
          << json;
    }
    // Members in their order, without blanks between them.
    EXPECT_EQ(json.rfind("{\"ID\":", 0), 0u) << json;
    EXPECT_NE(json.find(",\"State\":\""), std::string::npos) << json;
    EXPECT_LT(json.find("\"State\":"), json.find("\"BatteryNo\":"));
    EXPECT_LT(json.find("\"EndTime\":"), json.find("\"Events\":"));
  }
}
