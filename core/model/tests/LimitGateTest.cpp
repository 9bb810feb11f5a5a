// The gate of the alarm limits: every way a limit enters the controller's grid (a gated grid) and
// the model passes one range table, and a limit that is no limit changes nothing. The runtime part
// tries every operation that writes a grid's cells and every entry of the model's limits with the
// hostile limits of every road (each bound and beyond, beyond a double, NaN, infinity, letters); the
// structural part reads the sources, so that it fails the day a new operation or a new road writes
// limits around the gate.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "SystemTestModel.h"
#include "core/files/tests/GridTestData.h"
#include "core/model/AlarmSettings.h"
#include "core/model/LimitGate.h"
#include "core/model/ModelLock.h"

namespace fs = std::filesystem;
using systest::CellRow;
using systest::ClampRow;
using systest::Model;
using systest::ProbeRow;
using systest::Row;
using systest::UnitRow;

namespace {

std::vector<std::vector<std::string>> Cells(const TQMDataGrid& g) { return gridtest::Cells(g); }

// A gated grid with the configuration header and two cell rows whose limits are limits.
void FillGated(TQMDataGrid& g) {
  g.SetColCount(kConfigColCount);
  g.SetRowCount(3);
  for (int c = 0; c < kConfigColCount; ++c) g.SetCells(c, 0, ConfigColumnHeaders[static_cast<size_t>(c)]);
  g.SetCells(gridcol::HV, 1, "2.400");
  g.SetCells(gridcol::HV, 2, "2.400");
  g.SetLimitGate(true);
}

// The same rows with one limit cell replaced, as a file.
std::string FileWith(int aCol, const std::string& aText) {
  TQMDataGrid g;
  FillGated(g);
  g.SetLimitGate(false);
  g.SetCells(aCol, 2, aText);
  std::string text;
  for (const auto& row : Cells(g)) {
    for (size_t c = 0; c < row.size(); ++c) text += (c ? "," : "") + row[c];
    text += "\r\n";
  }
  return text;
}

}  // namespace

// Every operation that puts text into a grid's cells, on a gated grid, with every refused limit of
// the table: EGridLimit names the cell, and the grid keeps every cell it held (and the file its
// bytes). A limit the table takes passes each of them.
TEST(LimitGate, EveryWriteIntoAGatedGridPassesIt) {
  qmtest::ScopedHome home;
  const fs::path file = home / "hostile.cfg";
  struct Way {
    const char* name;
    std::function<void(TQMDataGrid& aGated, int aCol, const std::string& aText)> write;
    std::function<void(TQMDataGrid& aGated, int aCol, const std::string& aText)> prepare = {};
  };
  const Way ways[] = {
      {"SetCells", [](TQMDataGrid& g, int c, const std::string& t) { g.SetCells(c, 2, t); }},
      {"TDataRow::SetCell", [](TQMDataGrid& g, int c, const std::string& t) { TDataRow(&g, 2).SetCell(c, t); }},
      {"TGridCellEdit::Set",
       [](TQMDataGrid& g, int c, const std::string& t) {
         TGridCellEdit edit(g);
         edit.Set(c, 2, t);
         edit.Commit();
       }},
      {"LoadFromFile",
       [&](TQMDataGrid& g, int c, const std::string& t) {
         qmtest::WriteFile(file, FileWith(c, t));
         g.LoadFromFile(file.string(), false);
       }},
      {"LoadFromFile (on demand)",
       [&](TQMDataGrid& g, int c, const std::string& t) {
         qmtest::WriteFile(file, FileWith(c, t));
         TQMDataGrid other;
         other.SetLimitGate(true);
         other.SetFilename(file.string());
         other.SetLoadOnDemand(true);
         other.GetCells(c, 2);
       }},
      {"CopyTo",
       [&](TQMDataGrid& g, int c, const std::string& t) {
         TQMDataGrid source;
         qmtest::WriteFile(file, FileWith(c, t));
         source.LoadFromFile(file.string(), false);
         source.CopyTo(g);
       }},
      {"CopyTo (columns)",
       [&](TQMDataGrid& g, int c, const std::string& t) {
         TQMDataGrid source;
         qmtest::WriteFile(file, FileWith(c, t));
         source.LoadFromFile(file.string(), false);
         source.CopyTo(g, 0, kConfigColCount, false, false);
       }},
      {"CopyDaysFromEndTo",
       [](TQMDataGrid& g, int c, const std::string& t) {
         // A data set whose columns land on the configuration's limit columns of the destination.
         TQMDataGrid source;
         source.SetColCount(29 + 7);
         source.SetRowCount(3);
         for (int k = 0; k < 7; ++k) source.SetCells(29 + k, 2, k == c - 22 ? t : "");
         source.CopyDaysFromEndTo(g, 1, 1);
       },
       [](TQMDataGrid& g, int, const std::string&) { g.SetColCount(29 + 7); }},
      {"Rotate", [](TQMDataGrid& g, int, const std::string&) { g.Rotate(); },
       // The text in the cell that the rotation carries into the limit cell; other cells blank.
       [](TQMDataGrid& g, int c, const std::string& t) {
         g.SetLimitGate(false);
         TQMDataGrid blank;
         blank.SetColCount(kConfigColCount);
         blank.SetRowCount(kConfigColCount);
         blank.CopyTo(g);
         g.SetCells(2, c, t);
         g.SetLimitGate(true);
       }},
      {"Assign",
       [&](TQMDataGrid& g, int c, const std::string& t) {
         TQMDataGrid source;
         qmtest::WriteFile(file, FileWith(c, t));
         source.LoadFromFile(file.string(), false);
         g.Assign(source);
       }},
      {"ReplaceAndWrite",
       [&](TQMDataGrid& g, int c, const std::string& t) {
         TQMDataGrid source;
         qmtest::WriteFile(file, FileWith(c, t));
         source.LoadFromFile(file.string(), false);
         g.ReplaceAndWrite(source, (home / "written.cfg").string());
       }},
  };
  for (const Way& way : ways) {
    for (const auto& cell : gridtest::kLimitCells) {
      if (std::string_view(way.name) == "CopyDaysFromEndTo" && cell.col < gridcol::HZ) continue;
      SCOPED_TRACE(std::string(way.name) + ": " + std::string(ConfigColumnHeaders[cell.col]) + " \"" + cell.text + "\"");
      TQMDataGrid g;
      FillGated(g);
      if (way.prepare) way.prepare(g, cell.col, cell.text);
      const auto before = Cells(g);
      std::filesystem::remove(home / "written.cfg");
      if (cell.valid) {
        EXPECT_NO_THROW(way.write(g, cell.col, cell.text));
        continue;
      }
      try {
        way.write(g, cell.col, cell.text);
        ADD_FAILURE() << "taken";
      } catch (const EGridLimit& e) {
        ASSERT_EQ(e.Refusals().size(), 1u) << e.what();
        EXPECT_EQ(e.Refusals()[0].rfind(std::string(ConfigColumnHeaders[cell.col]) + " of row ", 0), 0u) << e.what();
      }
      EXPECT_EQ(Cells(g), before);
      EXPECT_FALSE(fs::exists(home / "written.cfg"));
    }
  }
}

// Limits enter the model only through the gate: a build or a reload from a grid with a limit cell
// that is no limit (even one that was never gated) is refused before anything changes; string-level
// limits of a request or of the per-string settings file outside their ranges are not taken.
TEST(LimitGate, TheModelTakesLimitsOnlyThroughTheGate) {
  Model m({UnitRow(1), ClampRow(1, 1, 1, "-300", "50"), ProbeRow(1, 5, 1, 1, "5.0", "45.0"),
           CellRow(1, 1, 1, 1, 1, 1), CellRow(1, 1, 2, 1, 1, 2)});
  m.Build();
  const auto limits = [&] {
    TModelReadGuard g;
    const TCell_panel& c = m.Cell(0, 0, 1);
    TBattery_string& s = m.String(0, 0);
    return plat::Format("%g %g %g %g %g %g %g %g", c.HV_limit(), c.LV_limit(), c.HZ_limit(), s.HC_limit(),
                        s.HT_limit(), s.RechargeLimit(), s.StringVoltageAlarm().HighLimit(), s.Ripple().HighLimit());
  };
  const std::string held = limits();
  for (const auto& cell : gridtest::kLimitCells) {
    if (cell.valid) continue;
    SCOPED_TRACE(std::string(ConfigColumnHeaders[cell.col]) + " \"" + cell.text + "\"");
    TQMDataGrid hostile;
    m.grid->CopyTo(hostile);
    hostile.SetCells(cell.col, 2, cell.text);
    EXPECT_THROW(m.S().LoadAlarmsFromGrid(hostile), EGridLimit);
    EXPECT_THROW(m.S().CreateControlUnits(hostile), EGridLimit);
    EXPECT_EQ(limits(), held);
  }
  // String-level limits: a request, and the per-string settings file.
  for (const char* level : {"recharge", "stringVoltage", "rippleVoltage"}) {
    SCOPED_TRACE(level);
    for (const char* value : {"1e300", "-5", "0.0004"}) {
      TQMAlarmSettings r;
      r.SetProperty(level, value, "");
      EXPECT_THROW(m.S().ApplyExtendedAlarms(r), EAlarmSettings) << value;
      EXPECT_EQ(limits(), held);
      EXPECT_FALSE(fs::exists(m.XcfgFile()));
    }
  }
  qmtest::WriteFile(m.XcfgFile(),
                    "<?xml version=\"1.0\"?><system><battery number=\"1\"><string number=\"1\" rechargeLimit=\"1e300\">"
                    "<stringVoltage highLimit=\"0.04\" lowLimit=\"-5\"/><rippleVoltage highLimit=\"1e400\"/>"
                    "</string></battery></system>");
  m.S().LoadXmlConfig(m.XcfgFile());
  EXPECT_EQ(limits(), held);
  EXPECT_NE(m.LogText().find("rechargeLimit of battery 1 string 1 in the per-string settings, \"1e300\", is above the "
                             "highest value it takes"),
            std::string::npos)
      << m.LogText();
}

// The one reader of a limit's text: whatever a limit cell holds (control characters before and
// after, spaces, signs, exponents, hexadecimal, a NUL, bytes that are no UTF-8, nothing), the gate
// and the model give the same answer. A text the gate takes is the model's limit, of the same value;
// a text it refuses is refused by the model's build, naming the cell, and by a gated grid's write.
// (Before, the gate trimmed every control character and the model did not: "13.800" and a vertical
// tab passed the gate and left the cell's HV "not set".)
TEST(LimitGate, TheGateAndTheModelReadALimitCellAlike) {
  const std::string texts[] = {"13.800",
                               "13.800\v",
                               "\v13.800",
                               "\t13.8\f",
                               "\x01"
                               "13.8\x1f",
                               "  13.8  ",
                               "+13.8",
                               "-13.8",
                               "-1",
                               "1.38e1",
                               "1.38E+1",
                               "1e400",
                               "1e-400",
                               "0x10",
                               std::string("13.8\0", 5),
                               std::string("\0" "13.8", 5),
                               std::string("13\0.8", 5),
                               "13.8\x7f",
                               "\xff"
                               "13.8",
                               "13.8\xc3",
                               "",
                               "\v",
                               "0",
                               "13.8abc",
                               "inf",
                               "nan",
                               "13..8",
                               "."};
  // Rows: 1 the unit, 2 the clamp (HC), 3 the probe (HT), 4 the cell (HV).
  struct Column {
    int col, row;
    std::string Row::*cell;
    std::function<float(Model&)> held;
  };
  const Column columns[] = {
      {gridcol::HV, 4, &Row::hv, [](Model& m) { return m.Cell(0, 0, 0).HV_limit(); }},
      {gridcol::HC, 2, &Row::hc, [](Model& m) { return m.String(0, 0).HC_limit(); }},
      {gridcol::HT, 3, &Row::ht, [](Model& m) { return m.String(0, 0).GetTemperatureProbes(0)->HighLimit(); }},
  };
  for (const Column& column : columns) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(std::string(ConfigColumnHeaders[column.col]) + " \"" + ::testing::PrintToString(text) + "\"");
      std::vector<Row> rows{UnitRow(1), ClampRow(1, 1, 1, "-300", "50"), ProbeRow(1, 5, 1, 1, "5.0", "45.0"),
                            CellRow(1, 1, 1, 1, 1, 1)};
      rows[static_cast<size_t>(column.row - 1)].*column.cell = text;
      // The gate.
      std::string refusal;
      const std::optional<double> gate = ReadLimitCell(column.col, text, "cell", refusal);
      EXPECT_EQ(gate.has_value(), refusal.empty()) << refusal;
      TQMDataGrid gated;
      FillGated(gated);
      if (gate) EXPECT_NO_THROW(gated.SetCells(column.col, 2, text));
      else EXPECT_THROW(gated.SetCells(column.col, 2, text), EGridLimit);
      // The model, from a grid that was never gated.
      Model m(rows);
      if (!gate) {
        try {
          m.Build();
          ADD_FAILURE() << "the model took a limit the gate refuses";
        } catch (const EGridLimit& e) {
          const std::string cell = std::string(ConfigColumnHeaders[column.col]) + " of row " + std::to_string(column.row);
          EXPECT_NE(std::string(e.what()).find(cell), std::string::npos) << e.what();
        }
        continue;
      }
      ASSERT_NO_THROW(m.Build());
      TModelReadGuard g;
      EXPECT_EQ(column.held(m), static_cast<float>(*gate));
      // A row view of the grid reads it alike.
      EXPECT_EQ(TDataRow(m.grid.get(), column.row).GetAlarmValue(column.col), *gate);
    }
  }
  // The texts a control character surrounds are the number itself.
  std::string refusal;
  EXPECT_EQ(ReadLimitCell(gridcol::HV, "13.800\v", "HV", refusal), 13.8);
  EXPECT_EQ(ReadLimitCell(gridcol::HC, "\x01" "50\x1f", "HC", refusal), -50);
}

// The thermal-runaway limits of the per-string settings file pass the gate with the ranges of the
// thermal protection form (0.001 to 60 V, 2 to 80 °C, or 0 "not set"): a value the gate refuses is
// logged with the string, the value and the range, and the string keeps its thermal switch and both
// limits as they were. (Before, 1e300 V and -40 °C were taken.)
TEST(LimitGate, TheThermalLimitsOfTheSettingsFilePassTheGate) {
  Model m({UnitRow(1, "T"), ClampRow(1, 1, 1, "-300", "50", "T"), ProbeRow(1, 5, 1, 1, "5.0", "45.0", "T"),
           CellRow(1, 1, 1, 1, 1, 1)});
  m.Build();
  struct Case {
    const char* voltage;
    const char* temperature;
    const char* refusal;  // empty: taken
  };
  const Case cases[] = {
      {"1e300", "45", "thermal.limits.voltage of battery 1 string 1 in the per-string settings, \"1e300\", is above the highest value it takes, 60: the program takes none of that string's settings from the file."},
      {"60.001", "45", "\"60.001\", is above the highest value it takes, 60:"},
      {"0.0004", "45", "\"0.0004\", is below the lowest value it takes, 0.001:"},
      {"2.35", "-40", "thermal.limits.temperature of battery 1 string 1 in the per-string settings, \"-40\", is below the lowest value it takes, 2:"},
      {"2.35", "80.5", "\"80.5\", is above the highest value it takes, 80:"},
      {"2.35", "1e400", "\"1e400\", is above the highest value it takes, 80:"},
      {"2.35", "nan", "\"nan\", is not a number:"},
      {"13.8abc", "45", "\"13.8abc\", is not a number:"},
      {"2.35\v", "47.5", ""},
      {"60", "2", ""},
      // On without both limits detects nothing: refused as the thermal form refuses it.
      {"0", "0", "is switched on without both limits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.voltage) + " V, " + c.temperature + " C");
    TBattery_string& s = m.String(0, 0);
    s.SetThermalEnabled(false);
    s.SetThermalVLimit(TLimitGate::Require(limitrange::kThermalVoltage, 2.2, "voltage"));
    s.SetThermalTLimit(TLimitGate::Require(limitrange::kThermalTemperature, 44, "temperature"));
    qmtest::WriteFile(m.XcfgFile(), plat::Format("<?xml version=\"1.0\"?><system><battery number=\"1\"><string number=\"1\">"
                                                 "<thermal enabled=\"true\"><limits voltage=\"%s\" temperature=\"%s\"/>"
                                                 "</thermal></string></battery></system>",
                                                 c.voltage, c.temperature));
    m.S().LoadXmlConfig(m.XcfgFile());
    if (*c.refusal) {
      EXPECT_FALSE(s.ThermalEnabledSetting());
      EXPECT_EQ(s.ThermalVLimit(), 2.2);
      EXPECT_EQ(s.ThermalTLimit(), 44);
      EXPECT_NE(m.LogText().find(c.refusal), std::string::npos) << m.LogText();
    } else {
      EXPECT_TRUE(s.ThermalEnabledSetting());
      EXPECT_EQ(s.ThermalVLimit(), std::stod(c.voltage));
      EXPECT_EQ(s.ThermalTLimit(), std::stod(c.temperature));
    }
  }
}

namespace {

// The source files of the program (no tests, no benchmarks, no tools), relative to the tree.
std::vector<fs::path> ProgramSources() {
  std::vector<fs::path> files;
  const fs::path top = qmtest::SourceDir();
  for (const char* layer : {"platform", "lib", "core", "link", "store", "control", "net", "ui", "graphs", "app"})
    for (const auto& e : fs::recursive_directory_iterator(top / layer)) {
      const std::string path = fs::relative(e.path(), top).generic_string();
      if (!e.is_regular_file() || path.find("/tests/") != std::string::npos) continue;
      if (e.path().extension() == ".cpp" || e.path().extension() == ".h") files.push_back(fs::relative(e.path(), top));
    }
  return files;
}

std::string Source(const fs::path& aFile) { return qmtest::ReadFile(qmtest::SourceDir() / aFile); }

}  // namespace

// The model's limit fields take a TLimit alone, which only the gate makes, so the compiler refuses
// a road around it (LimitGate.RoadsAroundTheGateDoNotBuild). What the compiler cannot see is checked
// here: the system model's entries check a whole grid or request before they change anything (a
// refusal half way would leave some limits new and some old), the controller's grid is gated, and
// no program source reaches for the tests' own maker of limits.
TEST(LimitGate, TheModelsEntriesBeginWithTheGate) {
  std::vector<std::string> around;
  for (const fs::path& file : ProgramSources())
    if (Source(file).find("tests/TestLimit.h") != std::string::npos) around.push_back(file.generic_string());
  EXPECT_TRUE(around.empty()) << "program sources with the tests' limits: " << ::testing::PrintToString(around);
  // The system model's entries that take limits begin with the gate.
  const std::string system = Source("core/model/uQMSystem.cpp");
  for (const char* entry : {"void TQMSystem::LoadAlarmsFromGrid(", "void TQMSystem::CreateControlUnits(",
                            "std::unique_ptr<TStagedStringLimits> TQMSystem::StageExtendedAlarms("}) {
    const size_t at = system.find(entry);
    ASSERT_NE(at, std::string::npos) << entry;
    const std::string body = system.substr(at, system.find("\n}\n", at) - at);
    EXPECT_TRUE(body.find("RequireGridLimits(") != std::string::npos || body.find("CheckLimits()") != std::string::npos)
        << entry << " does not begin with the gate";
  }
  // The controller's grid is gated from its creation.
  EXPECT_NE(Source("control/QMControl_type.cpp").find("fGrid->SetLimitGate(true);"), std::string::npos);
}

// The grid's cells take nothing but the passes of its gate (TGatedCell, TGatedTable), which only
// the gate makes, so the compiler refuses an operation that writes cells around it (road 25 of
// LimitGate.RoadsAroundTheGateDoNotBuild). What the compiler cannot see is a cast that takes the
// constness off the cells as they are read: the grid's sources (every source of its folder) have
// none, and grant the passes' making to the gate alone.
TEST(LimitGate, EveryGridOperationThatWritesCellsPassesTheGate) {
  const std::regex makers(R"(friend\s+(TGatedCell|TGatedTable)\s+([\w:]+)\s*\()");
  std::set<std::string> found;
  int gridSources = 0;
  for (const fs::path& file : ProgramSources()) {
    if (file.generic_string().rfind("core/files/", 0) != 0) continue;
    const std::string text = Source(file);
    if (text.find("TGridCells") != std::string::npos) ++gridSources;
    EXPECT_EQ(text.find("const_cast"), std::string::npos)
        << file.generic_string() << ": a const_cast beside the grid could write its cells around the gate";
    for (auto it = std::sregex_iterator(text.begin(), text.end(), makers); it != std::sregex_iterator(); ++it)
      found.insert((*it)[2].str());
  }
  EXPECT_GT(gridSources, 0) << "the grid's cells were not found among the sources of core/files";
  EXPECT_EQ(found, (std::set<std::string>{"TQMDataGrid::GateCell", "TQMDataGrid::GateTable"}));
}
