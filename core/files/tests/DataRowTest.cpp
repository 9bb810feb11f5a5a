// Rows, data sets, dates and the lookups of the grid.

#include <gtest/gtest.h>

#include <mutex>

#include "core/base/Log.h"
#include "core/files/QMDataGrid.h"
#include "core/files/tests/GridTestData.h"
#include "platform/Debug.h"
#include "testsupport/TestSupport.h"

using namespace gridtest;

namespace {

TCellList Split(const std::string& line) {
  TCellList cells;
  size_t pos = 0;
  for (;;) {
    size_t c = line.find(',', pos);
    cells.push_back(line.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
    if (c == std::string::npos) return cells;
    pos = c + 1;
  }
}

TDataRow RowOf(const std::string& line) {
  TDataRow row;
  row.AssignItems(Split(line));
  return row;
}

// A grid from lines of text.
void Fill(TQMDataGrid& g, const std::vector<std::string>& lines) {
  for (size_t r = 0; r < lines.size(); ++r) {
    TCellList cells = Split(lines[r]);
    for (size_t c = 0; c < cells.size(); ++c) g.SetCells(static_cast<int>(c), static_cast<int>(r), cells[c]);
  }
}

// Row 1 of a grid with the given data-set dates (29 configuration cells, then 7 per set).
std::string DateRow(const std::vector<std::string>& dates) {
  std::string line = kClampRow;
  for (const auto& d : dates) line += "," + d + ",1,,,,,";
  return line;
}

std::string HeaderFor(size_t sets) {
  std::string line = kHeader;
  for (size_t i = 0; i < sets; ++i) line += ",Date/Time,Current,Temp,Volt,Imp,Hydgn,Blank";
  return line;
}

// Captures the debugger output.
struct DebugCapture {
  DebugCapture() {
    plat::SetDebugOutputSink([this](std::string_view s) {
      std::lock_guard g(m);
      lines.emplace_back(s);
    });
  }
  ~DebugCapture() { plat::SetDebugOutputSink({}); }
  bool Has(const std::string& text) {
    std::lock_guard g(m);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::mutex m;
  std::vector<std::string> lines;
};

}  // namespace

// What a row is, read from its type letter, probe columns and ability letters.
TEST(DataRow, RowKindsOptionsAndLabels) {
  const std::string cfg18 = ",1,1,,1,1,5";  // Battlbl .. Blk Fr, with Celllbl empty
  struct Case {
    std::string line;
    THardwareType type;
    TProbeType probe;
    TDCMOptionSet options;
    bool assigned;
    std::string label;
  } cases[] = {
      {kClampRow, htControlUnit, ptCurrent, {}, true, "1"},
      {"1,1,1,0,3,C,,2,3,,,", htControlUnit, ptTemperature, {}, false, "2"},
      {"1,1,1,0,3,T,4,,3,,,,1,1,,1,1,", htThermalController, ptCurrent, {}, true, "4"},
      {"1,1,1,0,3,C,,,3,,,,1,1,,1,1,", htControlUnit, ptUnknown, {}, true, ""},
      {kZRow, htDCMZ, ptVoltageOhmic, {dcmOptOhmic, dcmOptVoltage, dcmOptTemperature}, true, "1"},
      {"1,1,1,1,1,Z,,,,1,1," + cfg18, htDCMZ, ptVoltageOhmic, {dcmOptOhmic, dcmOptVoltage}, true, "5"},
      {"1,1,1,1,1,Z,,,,1,1,RT" + cfg18 + ",6", htDCMZ, ptVoltageOhmic,
       {dcmOptOhmic, dcmOptVoltage, dcmOptTemperature, dcmOptRipple}, true, "5 - 6"},
      {"1,1,1,1,1,V,,,,1,,TR" + cfg18, htDCMV, ptVoltage, {dcmOptVoltage}, true, "5"},
      {"1,1,1,1,1,X,,,,1,,ZVT" + cfg18, htUnknown, ptUnknown, {}, true, ""},
      {"1,1,1,1,1,,,,,1,,ZVT" + cfg18, htUnknown, ptUnknown, {}, true, ""},
      {"1,1,1,1,1,Z,,,,1,1,,1,1,,,1,5", htDCMZ, ptVoltageOhmic, {dcmOptOhmic, dcmOptVoltage}, false, "5"},
      {"1,1,1,1,1,Z,,,,1,1,,1,1,,1,1", htDCMZ, ptVoltageOhmic, {dcmOptOhmic, dcmOptVoltage}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TDataRow row = RowOf(c.line);
    EXPECT_EQ(row.HardwareType(), c.type);
    EXPECT_EQ(row.ProbeType(), c.probe);
    EXPECT_EQ(row.Options(), c.options);
    EXPECT_EQ(row.AssignedToString(), c.assigned);
    EXPECT_EQ(row.CellLabel(), c.label);
  }

  TDataRow row = RowOf(kZRow);
  EXPECT_EQ(row.BattNo(), 1);
  EXPECT_EQ(row.DCMNo(), 1);
  EXPECT_EQ(row.Version(), "02.20");
  row.SetOptions(TDCMOptionSet{dcmOptRipple, dcmOptTemperature, dcmOptOhmic, dcmOptVoltage});
  EXPECT_EQ(row.Cell(gridcol::HY), "ZVTR");
  row.SetHardwareType(htDCMV);
  EXPECT_EQ(row.Cell(gridcol::TY), "V");
  row.SetHardwareType(htUnknown);
  EXPECT_EQ(row.Cell(gridcol::TY), "");
  row.SetBattNo(12);
  row.SetStrNo(3);
  row.SetCellLabel("Jar 7");
  EXPECT_EQ(row.Cell(gridcol::BatNo), "12");
  EXPECT_EQ(row.StrNo(), 3);
  EXPECT_EQ(row.CellLabel(), "Jar 7");

  DebugCapture debug;
  TDataRow bad = RowOf("1,1,1,1,x,Z");
  bad.SetIndex(7);
  EXPECT_EQ(bad.Channel(), 0);
  EXPECT_TRUE(debug.Has("Exception parsing to int row 7 col 4 of config grid"));
}

// Limits: how cells read and how values are written.
TEST(DataRow, LimitsReadAndWrite) {
  struct Read {
    int col;
    std::string cell;
    double value;
    bool set;
  } reads[] = {
      {gridcol::HV, "2.400", 2.4, true},  {gridcol::LV, "-1", -1, false}, {gridcol::LV, "0", 0, false},
      {gridcol::HZ, "", 0, false},        {gridcol::HZ, "abc", 0, false}, {gridcol::HC, "300", -300, true},
      {gridcol::HC, "-300", -300, true},  {gridcol::LC, "50", 50, true},  {gridcol::HT, " 35.0 ", 35, true},
      // The gate's reader: control characters around the number are no part of it, and a text the
      // gate refuses ("1..5", once read as 1.5) is no limit.
      {gridcol::HV, "13.800\v", 13.8, true}, {gridcol::LZ, "1..5", 0, false},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.cell);
    TDataRow row;
    row.AssignItems(TCellList(29));
    (*row.Items())[static_cast<size_t>(c.col)] = c.cell;
    EXPECT_EQ(row.GetAlarmValue(c.col), c.value);
    EXPECT_EQ(TDataRow::AlarmIsSet(row.GetAlarmValue(c.col)), c.set);
  }

  struct Write {
    int col;
    double value;
    std::string cell;
  } writes[] = {
      {gridcol::HV, 2.4, "2.400"}, {gridcol::LV, 1.9, "1.900"}, {gridcol::HZ, 0.8, "0.800"},
      {gridcol::LZ, 0, ""},        {gridcol::HT, 35, "35.0"},   {gridcol::LT, -5.25, "-5.3"},
      {gridcol::HC, -300, "-300"}, {gridcol::LC, 49.6, "50"},   {gridcol::HV, -1, "-1.000"},
  };
  TQMDataGrid g;
  Fill(g, {kHeader, kZRow});
  TDataRow row = g.GetDataRow(1);
  for (const auto& c : writes) {
    row.SetAlarmValue(c.col, c.value);
    EXPECT_EQ(g.GetCells(c.col, 1), c.cell) << c.col << " " << c.value;
  }
  for (int col : {19, 28, 0}) {
    try {
      row.SetAlarmValue(col, 1);
      ADD_FAILURE() << col;
    } catch (const ERangeError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid alarm column index: " + std::to_string(col));
    }
  }
}

// The year change of history files: a last set of 1 January belongs to the next year.
TEST(DataRow, HistoryDateRepairAndEndDate) {
  qmtest::ScopedHome home;
  TLogfile_manager log;
  SetLogManager(&log);
  struct Case {
    std::vector<std::string> dates;
    std::string lastAfter;  // the last date cell after loading a ".his" file
    TDateTime end;          // of the ".his" file
    TDateTime endDaily;     // of the same sets in a ".dly" file (not repaired)
  } cases[] = {
      {{"30/12/2017", "31/12/2017", "1/1/2017"}, "1/1/2018", plat::EncodeDate(2018, 1, 1),
       plat::EncodeDate(2018, 1, 1)},
      {{"31/12/2017", "1/1/2017"}, "1/1/2018", plat::EncodeDate(2018, 1, 1), plat::EncodeDate(2018, 1, 1)},
      // One data set shows no year change: its date stays (else every load and save moves it).
      {{"1/1/2017"}, "1/1/2017", plat::EncodeDate(2017, 1, 1), plat::EncodeDate(2017, 1, 1)},
      {{"2/1/2017"}, "2/1/2017", plat::EncodeDate(2017, 1, 2), plat::EncodeDate(2017, 1, 2)},
      {{"31/12/2016", "1/1/2017"}, "1/1/2017", plat::EncodeDate(2017, 1, 1), plat::EncodeDate(2017, 1, 1)},
      {{"5/3/2017", "6/3/2017"}, "6/3/2017", plat::EncodeDate(2017, 3, 6), plat::EncodeDate(2017, 3, 6)},
      {{"1/3/2017", "2/3/2017", "1/3/2017"}, "1/3/2017", plat::EncodeDate(2017, 3, 2),
       plat::EncodeDate(2017, 3, 2)},
      {{"1/1/2017 10:00:00", "2/1/2017 10:00:00"}, "2/1/2017 10:00:00",
       plat::EncodeDateTime(2017, 1, 2, 10, 0, 0, 0), plat::EncodeDateTime(2017, 1, 2, 10, 0, 0, 0)},
  };
  qmtest::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dates.back());
    std::string text = Lines({HeaderFor(c.dates.size()), DateRow(c.dates), kZRow});
    const int lastCol = 29 + 7 * static_cast<int>(c.dates.size() - 1);
    for (const char* name : {"history2017.his", "daily20170101.dly"}) {
      std::string path = (dir / name).string();
      qmtest::WriteFile(path, text);
      for (TQMLoadedData level : {ldDates, ldConfigDates, ldAll}) {
        TQMDataGrid g(false, path);
        g.LoadFromFile(path, false, false, level);
        bool history = std::string(name).ends_with(".his");
        EXPECT_EQ(g.GetCells(lastCol, 1), history ? c.lastAfter : c.dates.back()) << name;
        EXPECT_EQ(g.GetEndDate(), history ? c.end : c.endDaily) << name;
        EXPECT_FALSE(g.Dirty());
      }
    }
    // The same repair on a row's own cells.
    TDataRow row = RowOf(DateRow(c.dates));
    row.RepairDates();
    EXPECT_EQ(row.Cell(lastCol), c.lastAfter);
  }

  // A date that does not parse: logged, and the cells stay as they are.
  std::string path = (dir / "history2018.his").string();
  qmtest::WriteFile(path, Lines({HeaderFor(2), DateRow({"soon", "1/1/2018"}), kZRow}));
  TQMDataGrid g(false, path);
  g.LoadFromFile(path, false);
  EXPECT_EQ(g.GetCells(36, 1), "1/1/2018");
  SetLogManager(nullptr);
  std::string logText;
  for (const auto& e : std::filesystem::directory_iterator(log.Directory()))
    logText += qmtest::ReadFile(e.path());
  EXPECT_NE(logText.find("Error repairing dates in file " + path + ": 'soon' is not a valid date and time"),
            std::string::npos)
      << logText;
  TDataRow row = RowOf(DateRow({"soon", "1/1/2018"}));
  row.RepairDates();
  EXPECT_EQ(row.Cell(36), "1/1/2018");
}

// Data sets of a grid and of a row, with their bounds.
TEST(DataSet, BoundsDatesAndValues) {
  TQMDataGrid g;
  Fill(g, {HeaderFor(3), DateRow({"1/2/2019", "bad", "3/2/2019"}),
           kZRow + ",,,,,,," + ",,,21.3,2.251,0.512,,0.031"});
  EXPECT_EQ(g.DataSetCount(), 3);
  EXPECT_EQ(g.GetDataSet(2).DateTime(), plat::EncodeDate(2019, 2, 3));
  EXPECT_EQ(g.GetDataSet(1).StartCol(), 36);
  EXPECT_EQ(g.GetDataSet(1).EndCol(), 42);
  EXPECT_THROW(g.GetDataSet(1).DateTime(), plat::EConvertError);

  struct Bound {
    int index;
    std::string message;  // empty: accepted
  } bounds[] = {{-1, "TQMDataGrid.GetDataSet out of bounds: -1"}, {3, ""}, {4, "TQMDataGrid.GetDataSet out of bounds:4"}};
  for (const auto& b : bounds) {
    try {
      TDataSet ds = g.GetDataSet(b.index);
      EXPECT_EQ(b.message, "") << b.index;
      try {
        ds.DateTime();
        ADD_FAILURE() << "the view past the last data set has a date";
      } catch (const EInvalidGridOperation& e) {
        EXPECT_EQ(std::string(e.what()), "Data set index beyond range of grid: 3");
      }
    } catch (const ERangeError& e) {
      EXPECT_EQ(std::string(e.what()), b.message);
    }
  }

  // Column counts: sets are complete only at 36 columns; below 29 the count is negative.
  struct Cols {
    int cols, sets;
    bool hasData;
  } cols[] = {{1, -4, false}, {29, 0, false}, {35, 0, false}, {36, 1, true}, {42, 1, true}, {43, 2, true}};
  for (const auto& c : cols) {
    TQMDataGrid s;
    s.SetColCount(c.cols);
    EXPECT_EQ(s.DataSetCount(), c.sets) << c.cols;
    EXPECT_EQ(s.HasData(), c.hasData) << c.cols;
  }

  // A row's view of the same sets.
  TDataRow dates = g.GetDataRow(1);
  EXPECT_EQ(dates.DatasetCount(), 3);
  DebugCapture debug;
  EXPECT_EQ(dates.GetStartDate(), plat::EncodeDate(2019, 2, 1));
  EXPECT_EQ(dates.GetEndDate(), plat::EncodeDate(2019, 2, 3));
  EXPECT_EQ(dates.GetEarliestDatasetIndex(plat::EncodeDate(2019, 2, 2)), 2);
  EXPECT_EQ(dates.GetEarliestDatasetIndex(plat::EncodeDate(2019, 3, 1)), -1);
  EXPECT_EQ(dates.GetLatestDatasetIndex(plat::EncodeDate(2019, 2, 2)), 1);
  EXPECT_EQ(dates.GetLatestDatasetIndex(plat::EncodeDate(2019, 1, 1)), -1);
  EXPECT_EQ(dates.GetLatestDatasetIndex(plat::EncodeDate(2020, 1, 1)), 2);
  try {
    dates.GetDatasetDate(3);
    ADD_FAILURE();
  } catch (const ERangeError& e) {
    EXPECT_EQ(std::string(e.what()), "Index 56 does is greater than length of items (50)");
  }
  TDataRow bad;
  bad.AssignItems(Split(DateRow({"x"})));
  EXPECT_EQ(bad.GetStartDate(), TDateTime());
  EXPECT_TRUE(debug.Has("TDataRow.GetStartDate: 'x' is not a valid date and time"));
  EXPECT_EQ(TDataRow().DatasetCount(), 0);

  TDataRow cell = g.GetDataRow(2);
  EXPECT_FALSE(cell.HasDataset(0));
  EXPECT_TRUE(cell.HasDataset(1));
  EXPECT_FALSE(cell.HasDataset(2));
  TRowDataset set = cell.GetRowDataset(1);
  EXPECT_FALSE(set.HasCurrent());
  EXPECT_TRUE(set.HasTemperature());
  EXPECT_TRUE(set.HasVoltage());
  EXPECT_TRUE(set.HasOhmic());
  EXPECT_EQ(set.Current(), 0);
  EXPECT_EQ(set.Temperature(), 21.3);
  EXPECT_EQ(set.Voltage(), 2.251);
  EXPECT_EQ(set.Ohmic(), 0.512);
}

TEST(DataSet, TimeSpan) {
  struct Case {
    std::vector<std::string> dates;
    bool ignoreFirst;
    double days;
  } cases[] = {
      {{"10:00:00", "", "16:00:00"}, false, 0.25},
      {{"22:00:00", "02:00:00"}, false, 4.0 / 24},
      {{"1/1/2019", "", "11/1/2019", ""}, false, 10},
      {{"1/1/19", "3/1/19"}, false, 2},
      {{"09:00:00", "10:00:00", "12:00:00"}, true, 2.0 / 24},
      {{"10:00:00", "10:00:00"}, false, 0},
      {{"1/1/2019", "10:00:00"}, false, 0},
      {{"x", "y"}, false, 0},
      {{"10:00:00"}, false, 0},
      {{}, false, 0},
  };
  for (const auto& c : cases) {
    TQMDataGrid g;
    Fill(g, {HeaderFor(c.dates.size()), DateRow(c.dates)});
    EXPECT_NEAR(g.GetTimeSpan(c.ignoreFirst), c.days, 1e-9) << c.dates.size();
  }
}

// Lookups by battery, string, control unit and DCM.
TEST(DataGrid, LookupsByBatteryStringAndUnit) {
  TQMDataGrid g;
  Fill(g, {kHeader,
           "1,1,1,0,1,C,1,,1,,,,,,1,1,1,,,01.01",
           "1,1,1,1,1,Z,,,,1,1,ZV,  North  ,,,1,1,1,,02.20,,,0.800,0.300",
           "1,1,1,1,2,Z,,,,2,2,ZV,North,a,,1,1,2,,02.20,,,0.800,0.300",
           "1,1,1,2,1,V,,,,1,,,,,,1,2,3,,02.20",
           "1,1,2,1,1,Z,,,,1,1,ZV,South,S2,,2,2,1,,02.20,,,0.9,0.300",
           "1,1,2,3,1,Z,,,,1,1,ZV,,,,2,2,2,,02.20,,,0.8,0.300",
           "1,1,2,1,1,Z,,,,1,1,ZV,Later,,,1,3,4,,02.20",
           "1,1,300,1,1,V,,,,,,,,,,999,,,,"});
  EXPECT_EQ(g.GetBatteryCount(), 2);  // 999 is no battery number
  EXPECT_EQ(g.MaxBatteryNo(), 2);
  EXPECT_EQ(g.MaxCUNumber(), 2);
  EXPECT_EQ(g.MaxDCMNumber(), 3);
  EXPECT_EQ(g.GetBatteryName(1), "North");  // first run of battery 1 only
  EXPECT_EQ(g.GetBatteryName(2), "South");
  EXPECT_EQ(g.GetBatteryName(3), "");
  EXPECT_EQ(g.GetStringCount(1), 3);
  EXPECT_EQ(g.GetStringCount(2), 2);
  EXPECT_EQ(g.GetStringName(1, 1), "a");
  EXPECT_EQ(g.GetStringName(2, 2), "S2");
  EXPECT_EQ(g.GetStringName(1, 2), "");
  EXPECT_EQ(g.GetDCMCount(1), 2);
  EXPECT_EQ(g.GetDCMCount(2), 3);
  EXPECT_EQ(g.GetDCMCount(9), -1);
  EXPECT_EQ(g.GetDCMStartRow(1, 1), 2);
  EXPECT_EQ(g.GetDCMStartRow(1, 2), 4);
  EXPECT_EQ(g.GetDCMStartRow(3, 1), -1);
  EXPECT_TRUE(g.HWAssigned(1));
  EXPECT_FALSE(g.HWAssigned(8));
  EXPECT_TRUE(g.OhmicAlarmsTheSame(1, 1));
  EXPECT_FALSE(g.OhmicAlarmsTheSame(2, 2));
  EXPECT_TRUE(g.OhmicAlarmsTheSame(5, 5));

  TQMDataGrid empty;
  EXPECT_EQ(empty.GetBatteryCount(), 0);
  EXPECT_EQ(empty.MaxBatteryNo(), 1);
  EXPECT_EQ(empty.GetDCMCount(1), -1);

  // Headers match whatever the letter case of the names; a name or a row more does not.
  TQMDataGrid other;
  g.CopyTo(other);
  other.SetCells(12, 2, "NORTH");
  other.SetCells(13, 3, "A");
  EXPECT_TRUE(g.HeadersMatch(other));
  other.SetCells(13, 5, "S3");
  EXPECT_FALSE(g.HeadersMatch(other));
  other.SetCells(13, 5, "S2");
  other.SetRowCount(other.RowCount() + 1);
  EXPECT_FALSE(g.HeadersMatch(other));

  // Control units change kind on their letter rows only.
  g.WriteToFile((qmtest::TempDir() / "x.cfg").string());
  EXPECT_FALSE(g.Dirty());
  g.SetControlUnitType(1, htThermalController);
  EXPECT_EQ(g.GetCells(5, 1), "T");
  EXPECT_EQ(g.GetCells(5, 2), "Z");
  EXPECT_TRUE(g.Dirty());
  EXPECT_THROW(g.SetControlUnitType(1, htDCMZ), ERangeError);

  // Rows filtered by battery, string and kind.
  TDataRow row(&g, 1);
  row.MatchBattery(1);
  row.MatchUnitType({htDCMZ});
  std::vector<int> found;
  do {
    if (row.Matches()) found.push_back(row.Index());
  } while (row.Next());
  EXPECT_EQ(found, (std::vector<int>{2, 3, 7}));
  row.MatchString(1);
  row.SetIndex(7);
  EXPECT_FALSE(row.Matches());
  row.ResetMatchFilter();
  EXPECT_TRUE(row.Matches());
  EXPECT_FALSE(TDataRow().Next());
}

// Mean ohmic values of the newest data sets; an empty or unreadable cell is no reading.
TEST(DataGrid, OhmicAveragesAndAlarms) {
  TQMDataGrid cfg;
  Fill(cfg, {kHeader, kClampRow, kZRow, "1,1,1,1,2,Z,,,,2,2,ZV,1,1,2,1,1,2,,02.20,,,0.800,0.400",
             "1,1,1,1,3,V,,,,3,,,1,1,3,1,1,3,,02.20"});
  TQMDataGrid his;
  cfg.CopyTo(his);
  // Three days: Res of the two Z rows and of the V row.
  const char* res[3][3] = {{"0.500", "0.700", "9"}, {"", "0.300", "9"}, {"0.600", "x", "9"}};
  his.SetColCount(29 + 21);
  for (int d = 0; d < 3; ++d) {
    his.SetCells(29 + 7 * d, 1, plat::Format("%d/1/2019", d + 1));
    for (int r = 0; r < 3; ++r) his.SetCells(33 + 7 * d, 2 + r, res[d][r]);
  }
  DebugCapture debug;
  struct Case {
    int count;
    double avg2, avg3;
    int n2, n3;
  } cases[] = {{1, 0.6, 0, 1, 0}, {2, 0.6, 0.3, 1, 1}, {3, 0.55, 0.5, 2, 2}, {50, 0.55, 0.5, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    auto list = his.CalculateZAverages(1, 1, c.count);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].RowIdx, 2);
    EXPECT_NEAR((*list)[0].Avg, c.avg2, 1e-12);
    EXPECT_EQ((*list)[0].AvgCount, c.n2);
    EXPECT_EQ((*list)[1].RowIdx, 3);
    EXPECT_NEAR((*list)[1].Avg, c.avg3, 1e-12);
    EXPECT_EQ((*list)[1].AvgCount, c.n3);
    EXPECT_EQ((*list)[1].Warn, wNoWarn);
  }
  EXPECT_TRUE(debug.Has("CalculateZAverages - Error: parsing floating point value in cell:[47,3]"));
  EXPECT_TRUE(his.CalculateZAverages(2, 1, 3)->empty());
  try {
    his.CalculateZAverages(1, 1, 0);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Number of datapoints to average must be greater than 0 (was 0)");
  }

  // Row 2 has HZ 0.800 and no LZ; row 3 has HZ 0.800 and LZ 0.400: day 2 (0.300) is low on row 3.
  EXPECT_FALSE(his.InOhmicAlarm(1, 1, 1, cfg));
  EXPECT_TRUE(his.InOhmicAlarm(1, 1, 2, cfg));
  EXPECT_FALSE(his.InOhmicAlarm(1, 2, 3, cfg));
  EXPECT_FALSE(his.GetDataSet(0).InOhmicAlarm(1, 1, cfg));
  EXPECT_TRUE(his.GetDataSet(1).InOhmicAlarm(1, 1, cfg));
  EXPECT_TRUE(his.GetDataRow(3).InOhmicAlarm(1, cfg.GetDataRow(3)));
  EXPECT_FALSE(his.GetDataRow(2).InOhmicAlarm(1, cfg.GetDataRow(2)));  // empty cell
  EXPECT_FALSE(his.GetDataRow(4).InOhmicAlarm(0, cfg.GetDataRow(2)));  // not a Z row
  his.SetCells(33, 2, "0.900");
  EXPECT_TRUE(his.InOhmicAlarm(1, 1, 1, cfg));
}

// Validation trims a cell, normalises the firmware version and checks numbers.
TEST(DataGrid, ValidateCell) {
  struct Case {
    int col;
    std::string cell;
    bool valid;
    std::string after;
  } cases[] = {
      {gridcol::Ver, " 2.2 ", true, "02.20"}, {gridcol::Ver, "2.5", false, "02.50"},
      {gridcol::Ver, "1.01", true, "01.01"},  {gridcol::Ver, "03.01", true, "03.01"},
      {gridcol::Ver, "v2", false, "v2"},      {gridcol::Ver, "", true, ""},
      {gridcol::CU, " 3", true, "3"},         {gridcol::CU, "x", false, "x"},
      {gridcol::StrNo, "1.5", false, "1.5"},  {gridcol::HV, "2.400 ", true, "2.400"},
      {gridcol::LC, "fifty", false, "fifty"}, {gridcol::Battlbl, "  any text ", true, "any text"},
      {gridcol::SP1, "x", true, "x"},         {gridcol::HY, "ZVT", true, "ZVT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    TQMDataGrid g;
    Fill(g, {kHeader, kZRow});
    g.SetCells(c.col, 1, c.cell);
    EXPECT_EQ(g.ValidateCell(1, c.col), c.valid);
    EXPECT_EQ(g.GetCells(c.col, 1), c.after);
  }

  TQMDataGrid g;
  Fill(g, {kHeader, "1,1,1,0,1,C,1,,1,,,,1,1,1,1,1,,,2.2"});
  EXPECT_EQ(g.FirstVDataRow(), 5);
  EXPECT_EQ(g.GetCells(gridcol::Ver, 1), "02.20");
  g.SetCells(gridcol::Ver, 1, "1.1");
  EXPECT_EQ(g.FirstVDataRow(), 9);
  EXPECT_TRUE(g.ValidVersion());
  g.SetCells(gridcol::Ver, 0, "ver");
  EXPECT_FALSE(g.ValidVersion());
}

// A limit column takes what the alarm-limit form and the REST API take (the ranges of
// LimitRangeOf; the table kLimitCells): a number within its level's range, 0 or blank ("not set"),
// and -1 in a voltage or ohmic column (also "not set" there); HC counts by its magnitude, as it is
// read as a discharge.
// Before, any number passed: 1e300 V was loaded as an infinite limit whose alarm never fires, and
// -5 V, 0.0004 V or 99999 V as limits that no reading, or every reading, passes.
TEST(DataGrid, LimitCellsTakeTheRangesOfTheirLevels) {
  for (const auto& c : kLimitCells) {
    SCOPED_TRACE(std::string(ConfigColumnHeaders[c.col]) + " \"" + c.text + "\"");
    TQMDataGrid g;
    Fill(g, {kHeader, kZRow});
    g.SetCells(c.col, 1, c.text);
    EXPECT_EQ(g.ValidateCell(1, c.col), c.valid);
    const std::string refusal = LimitCellRefusal(c.col, c.text, ConfigColumnHeaders[c.col]);
    EXPECT_EQ(refusal.empty(), c.valid);
    if (c.valid) continue;
    // The same reason as the editor gives (the bound, or that it is no number).
    const std::string said = c.said;
    const std::string reason = said.substr(said.rfind(':') == std::string::npos ? 3 : said.rfind(':') + 2);
    EXPECT_TRUE(refusal.ends_with(reason)) << refusal;
  }
  // A number beyond a double's range is said to be out of range, not read as infinity or 0.
  EXPECT_EQ(LimitCellRefusal(gridcol::HV, "1e-400", "HV"),
            "HV is out of range: the number is too small to be held; it cannot be less than 0.001.");
  // The refusal names the field and says why, in the REST API's words.
  EXPECT_EQ(LimitCellRefusal(gridcol::HV, "1e300", "HV of row 2"),
            "HV of row 2 1E300 is out of range: it cannot be higher than 9999.");
  EXPECT_EQ(LimitCellRefusal(gridcol::HZ, "0.0001", "HZ"), "HZ 0.0001 is out of range: it cannot be less than 0.001.");
  EXPECT_EQ(LimitCellRefusal(gridcol::LT, "x", "LT"), "LT \"x\" is not a number.");
  EXPECT_EQ(LimitCellRefusal(gridcol::Ver, "x", "Ver"), "");
}
