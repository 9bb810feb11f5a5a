// The close of a day on a controller with a temporary program folder and a manual clock: when the
// rollover comes, the daily file's name and the days kept, the history data set with its averages
// (read back by the grid loader and by Miller), the cells' ohmic averages, the history file checked
// against the configuration and moved aside, and the event database copied or moved (checked by the
// sqlite3 tool).

#include <sqlite3.h>

#include <filesystem>
#include <map>

#include "ControlTestSupport.h"
#include "ScanTestSupport.h"
#include "core/base/QMConfig.h"
#include "core/files/HistoryLinksCache.h"
#include "link/RelayList.h"
#include "link/UBms.h"
#include "platform/Files.h"
#include "testsupport/Fuzz.h"

using controltest::Fixture;
using systest::CellRow;
using systest::ClampRow;
using systest::ProbeRow;
using systest::Row;
using systest::UnitRow;
namespace fs = std::filesystem;

namespace {

// Grid rows: 1 control unit, 2 clamp, 3 probe, 4 ohmic cell with temperature and ripple, 5 voltage
// cell, 6 ohmic cell; all of battery 1, string 1.
std::vector<Row> DayGrid() {
  std::vector<Row> rows{UnitRow(1),
                        ClampRow(1, 1, 1, "-300", "50"),
                        ProbeRow(1, 5, 1, 1, "5.0", "45.0"),
                        CellRow(1, 1, 1, 1, 1, 1, "Z", "ZVTR"),
                        CellRow(1, 1, 2, 1, 1, 2, "V", ""),
                        CellRow(1, 1, 3, 1, 1, 3)};
  rows[1].battlbl = "Bank A";
  return rows;
}

class Rollover : public Fixture {
 protected:
  scantest::ScopedClosedLink link;
  void SetUp() override {
    WriteIni("[Program settings]\r\nResistance sensitivity=3\r\n");
    WriteGrid(DayGrid());
    Create();
    Build();
    sink->Take();
  }
  // Appends a data set to the configuration grid: row -> its seven cells from "Date/Time".
  void AddDataSet(const std::map<int, std::vector<std::string>>& aRows) {
    TQMDataGrid& g = control->Grid();
    const int c = g.ColCount();
    g.SetColCount(c + 7);
    for (int o = 0; o < 7; ++o) g.SetCells(c + o, 0, ConfigDataSetHeaders[static_cast<size_t>(o)]);
    g.SetCells(c, 1, "10:00:00");
    for (const auto& [row, cells] : aRows)
      for (size_t o = 0; o < cells.size(); ++o)
        if (o > 0) g.SetCells(c + static_cast<int>(o), row, cells[o]);
  }
  // One day with one data set whose ohmic value of cell row 4 is given, then the next day's pass.
  void DayWithOhmic(const std::string& aOhmic) {
    AddDataSet({{4, {"", "", "", "2.200", aOhmic, "", ""}}});
    clock.AdvanceSeconds(86400);
    control->ChooseScanType();
  }
  std::string Path(const std::string& aName) const { return (home / aName).string(); }
  int HistoryColumns(int aYear) {
    TQMDataGrid h;
    h.LoadFromFile(Path("history" + std::to_string(aYear) + ".his"), false);
    return h.ColCount();
  }
  TCell_panel& Cell(int c) { return *control->System().GetCellByID(0, 0, c); }
  // Every day's log file.
  std::string AllLogs() const {
    std::string text;
    for (const auto& e : fs::directory_iterator(home / "logfiles")) text += qmtest::ReadFile(e.path());
    return text;
  }
};

// The rows of a grid file as the grid loader reads them and as Miller reads them, joined by ','.
std::string LoaderRows(const std::string& aFile) {
  TQMDataGrid g;
  g.LoadFromFile(aFile, false);
  std::string text;
  for (int r = 0; r < g.RowCount(); ++r) {
    for (int c = 0; c < g.ColCount(); ++c) text += (c ? "," : "") + g.Cells(c, r);
    text += "\n";
  }
  return text;
}
std::string MillerRows(const std::string& aFile) {
  return qmtest::Run("mlr --icsv --implicit-csv-header --headerless-csv-output --ocsv cat " +
                     qmtest::ShellQuote(aFile) + " 2>&1")
      .output;
}

}  // namespace

TEST_F(Rollover, ComesWithTheFirstPassOfAnotherDateWhateverTheWeekday) {
  struct Case {
    const char* what;
    double hours;
    int rollovers;
  } cases[] = {
      {"later the same day", 13, 0},        {"the next day", 24, 1},   {"seven days without a pass", 24 * 7, 1},
      {"fourteen days without a pass", 24 * 14, 1}, {"a minute later", 1.0 / 60, 0},
  };
  clock.Set(plat::EncodeDateTime(2024, 3, 14, 0, 30, 0, 0));
  // Every pass comes before the daily scan time, so the day's sequence waits after a rollover.
  control->SetRescanDelay(1439);
  for (const Case& c : cases) {
    TQMControlScanPeer::SetLastSave(*control, plat::Now());
    TQMControlScanPeer::SetStartupScanState(*control, ssOhmicComplete);
    const int before = control->RolloverCount();
    clock.AdvanceSeconds(c.hours * 3600);
    control->ChooseScanType();
    EXPECT_EQ(control->RolloverCount() - before, c.rollovers) << c.what;
    EXPECT_EQ(control->StartupScanState(), c.rollovers ? ssStartPending : ssOhmicComplete) << c.what;
    EXPECT_EQ(control->Last_save(), c.rollovers ? plat::Now() : plat::Now() - c.hours / 24) << c.what;
  }
}

TEST_F(Rollover, TheDailyFileIsNamedAfterTheDayItsDataBelongTo) {
  AddDataSet({{4, {"", "", "", "2.200", "0.500", "", ""}}});
  clock.AdvanceSeconds(3 * 86400 + 3600);  // the next pass is three days later, on 17 March
  control->ChooseScanType();
  EXPECT_TRUE(fs::exists(home / "daily" / "daily20240314.dly"));
  EXPECT_FALSE(fs::exists(home / "daily" / "daily20240316.dly"));
  // The history label keeps its one-day shift from the day of the readings, not from the day of a
  // late rollover (which the viewer would show as readings of 16 March).
  TQMDataGrid h;
  h.LoadFromFile(Path("history2024.his"), false);
  EXPECT_EQ(h.Cells(29, 1), "15/3/2024");
  EXPECT_EQ(control->Grid().ColCount(), 29);
  EXPECT_EQ(control->LastFullColumn(), -1);
}

TEST_F(Rollover, DaysOfDailyDataToKeep) {
  struct Case {
    const char* what;
    int keep;
    std::vector<std::string> left;
  } cases[] = {
      {"0: nothing written, all deleted", 0, {}},
      {"2: the newest two", 2, {"daily20240313.dly", "daily20240314.dly"}},
      {"-1: all kept", -1, {"daily20240310.dly", "daily20240311.dly", "daily20240312.dly", "daily20240313.dly", "daily20240314.dly"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(home / "daily");
    fs::create_directories(home / "daily");
    for (int d = 10; d <= 13; ++d) {
      const fs::path old = home / "daily" / ("daily202403" + std::to_string(d) + ".dly");
      qmtest::WriteFile(old, "old\r\n");
      fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * (14 - d)));
    }
    control->Config().General().SetDaysDailyData(c.keep);
    clock.Set(plat::EncodeDateTime(2024, 3, 14, 10, 0, 0, 0));
    TQMControlScanPeer::SetLastSave(*control, plat::Now());
    AddDataSet({{4, {"", "", "", "2.200", "0.500", "", ""}}});
    clock.AdvanceSeconds(86400);
    control->ChooseScanType();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(home / "daily")) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left) << c.what;
  }
}

TEST_F(Rollover, AGridWithoutACompleteDataSetLeavesTheHistoryAlone) {
  THistoryLinksCache::Set("links");
  control->Grid().SetColCount(33);  // a data set cut short
  clock.AdvanceSeconds(86400);
  control->ChooseScanType();
  EXPECT_EQ(control->RolloverCount(), 1);
  EXPECT_FALSE(fs::exists(home / "history2024.his"));
  EXPECT_EQ(control->Grid().ColCount(), 33);
  EXPECT_EQ(THistoryLinksCache::Get(), std::optional<std::string>("links"));
}

TEST_F(Rollover, TheFirstRolloverOfAYearStartsItsFileWithTheDayAveraged) {
  THistoryLinksCache::Set("links");
  clock.Set(plat::EncodeDateTime(2024, 12, 31, 10, 0, 0, 0));
  TQMControlScanPeer::SetLastSave(*control, plat::Now());
  // Row -> Date/Time, Current, Temp, Volt, Res, Hydgn, Blank of three data sets.
  AddDataSet({{2, {"", "10"}}, {3, {"", "", "20.0"}}, {4, {"", "", "25.0", "2.100", "0.500", "", "0.010"}},
              {5, {"", "", "", "2.000"}}});
  AddDataSet({{2, {"", "20"}}, {3, {"", "", "22.0"}}, {4, {"", "", "", "2.200", "0.700", "", "0.020"}}});
  AddDataSet({{3, {"", "", "24.0"}}, {4, {"", "", "27.0", "2.300", "", "", "0.030"}}});
  clock.Set(plat::EncodeDateTime(2025, 1, 1, 0, 5, 0, 0));
  control->ChooseScanType();

  const std::string his = Path("history2024.his");
  ASSERT_TRUE(fs::exists(his));
  EXPECT_FALSE(fs::exists(home / "history2025.his"));
  EXPECT_EQ(THistoryLinksCache::Get(), std::nullopt);
  TQMDataGrid h;
  h.LoadFromFile(his, false);
  ASSERT_EQ(h.ColCount(), 36);
  EXPECT_EQ(control->days_history(), 1);
  struct Expect {
    int col, row;
    const char* text;
  } cells[] = {
      {29, 0, "Date/Time"}, {30, 0, "Current"}, {31, 0, "Temp"}, {32, 0, "Volt"}, {33, 0, "Imp"}, {34, 0, "Hydgn"},
      {35, 0, "Blank"},
      {29, 1, "1/1/2025"},  // the day after the readings, in the file of theirs (not 1/1/2024, a year back)
      {30, 1, "0.000"},     // a control unit's own row: no value, still an average of 0
      {30, 2, "10.000"},    // clamp: (10 + 20) over three data sets, written as a voltage
      {31, 3, "22.000"},    // probe: the temperature is its main column
      {32, 4, "2.200"},  {33, 4, "0.600"}, {31, 4, "26.0"}, {35, 4, "0.020"},  // the cell of every kind
      {32, 5, "0.667"},  {33, 5, ""},      {35, 5, ""},                        // a voltage cell, one value
      {32, 6, "0.000"},  {33, 6, ""},                                          // an ohmic cell without values
  };
  for (const Expect& e : cells) EXPECT_EQ(h.Cells(e.col, e.row), e.text) << "column " << e.col << ", row " << e.row;
  // The configuration part is the configuration file's.
  TQMDataGrid config;
  config.LoadFromFile(control->full_config_filename(), false);
  for (int r = 0; r < config.RowCount(); ++r)
    for (int c = 0; c < 29; ++c) EXPECT_EQ(h.Cells(c, r), config.Cells(c, r));

  // Both files read back the same by the grid loader and by Miller.
  QM_REQUIRE_TOOL("mlr");
  const std::string dly = (home / "daily" / "daily20241231.dly").string();
  for (const std::string& file : {his, dly}) {
    const std::string rows = LoaderRows(file);
    EXPECT_EQ(MillerRows(file), rows) << file;
  }
  EXPECT_NE(LoaderRows(his).find(",Date/Time,Current,Temp,Volt,Imp,Hydgn,Blank"), std::string::npos);
  TQMDataGrid d;
  d.LoadFromFile(dly, false);
  EXPECT_EQ(d.ColCount(), 29 + 21);
  EXPECT_EQ(d.Cells(33, 4), "0.500");
}

TEST_F(Rollover, TheCellsOhmicAverageIsTheMeanOfTheNewestDaysOfTheHistory) {
  clock.Set(plat::EncodeDateTime(2024, 3, 1, 10, 0, 0, 0));
  TQMControlScanPeer::SetLastSave(*control, plat::Now());
  for (const char* ohmic : {"0.500", "0.600", "", "0.700", "0.750"}) DayWithOhmic(ohmic);
  EXPECT_EQ(control->days_history(), 5);
  // "Resistance sensitivity" 3: the newest three values (an empty day is skipped).
  EXPECT_DOUBLE_EQ(Cell(0).OhmicAverage(), 0.68);
  EXPECT_FALSE(Cell(0).isZAlarmed());
  EXPECT_EQ(scantest::CountEvents(sink->Take(), seBatteryDataReady), 0);

  // Averages above the limit (0.800) set the battery's outputs and tell the window.
  control->Relays().Reset();
  for (const char* ohmic : {"0.900", "1.000"}) DayWithOhmic(ohmic);
  EXPECT_DOUBLE_EQ(Cell(0).OhmicAverage(), 0.88);
  EXPECT_TRUE(Cell(0).isZAlarmed());
  EXPECT_GE(scantest::CountEvents(sink->Take(), seBatteryDataReady), 1);
  bool ohmicRelay = false;
  for (int i = 0; i < control->Relays().count(); ++i) {
    const TRelay* r = control->Relays().GetItems(i);
    ohmicRelay = ohmicRelay || (r->relayNumber() == 2 && r->controlUnit() == 1 && r->Active());
  }
  EXPECT_TRUE(ohmicRelay);
  EXPECT_TRUE(control->Bms().isZAlarmed());
  EXPECT_NE(Sql("SELECT AlarmType FROM AlarmRecord;").find("HZ"), std::string::npos);
}

TEST_F(Rollover, AnExistingHistoryFileIsRefreshedWhenItFitsElseMovedAside) {
  const std::string his = Path("history2024.his");
  DayWithOhmic("0.500");
  ASSERT_TRUE(fs::exists(his));

  // Fits: the configuration columns are copied over the file's, its data set stays.
  control->Grid().SetCells(gridcol::HV, 4, "2.450");
  control->RenameHistoryFile();
  TQMDataGrid h;
  h.LoadFromFile(his, false);
  EXPECT_EQ(h.Cells(gridcol::HV, 4), "2.450");
  EXPECT_EQ(h.ColCount(), 36);
  EXPECT_EQ(h.Cells(33, 4), "0.500");

  // Does not fit (another battery name): moved to the first free name; the next day starts anew.
  control->Grid().SetCells(gridcol::Battlbl, 2, "Bank Z");
  control->RenameHistoryFile();
  EXPECT_FALSE(fs::exists(his));
  EXPECT_TRUE(fs::exists(home / "history2024[1].his"));
  EXPECT_NE(AllLogs().find("History file renamed to: " + Path("history2024[1].his")), std::string::npos);
  DayWithOhmic("0.600");
  EXPECT_EQ(HistoryColumns(2024), 36);
}

TEST_F(Rollover, BackupHistoryFileTakesTheFirstFreeNameUpTo998) {
  const std::string his = Path("history2017.his");
  qmtest::WriteFile(his, "x\r\n");
  qmtest::WriteFile(home / "history2017[1].his", "1\r\n");
  std::string renamed;
  EXPECT_TRUE(TQMControl::BackupHistoryFile(his, renamed));
  EXPECT_EQ(renamed, Path("history2017[2].his"));
  EXPECT_EQ(qmtest::ReadFile(renamed), "x\r\n");
  EXPECT_FALSE(fs::exists(his));

  qmtest::WriteFile(his, "y\r\n");
  for (int n = 3; n <= 998; ++n) qmtest::WriteFile(home / ("history2017[" + std::to_string(n) + "].his"), "");
  EXPECT_FALSE(TQMControl::BackupHistoryFile(his, renamed));
  EXPECT_EQ(renamed, Path("history2017[999].his"));  // free, yet not taken
  EXPECT_TRUE(fs::exists(his));
  EXPECT_FALSE(fs::exists(renamed));
}

TEST_F(Rollover, HistoryAndDailyNames) {
  EXPECT_EQ(control->MakeHistoryFilename(2017), Path("history2017.his"));
  EXPECT_EQ(control->MakeHistoryFilename(plat::EncodeDate(2017, 5, 4)), Path("history2017.his"));
  EXPECT_EQ(control->MakeDailyFilename(plat::EncodeDate(2017, 5, 4)), (home / "daily" / "daily20170504.dly").string());
  EXPECT_EQ(TQMControl::get_days_in_history(36), 1);
  EXPECT_EQ(TQMControl::get_days_in_history(29 + 7 * 365), 365);
}

TEST_F(Rollover, MoveDataStoreCopiesOrMovesTheDatabaseAndRefusesTheLiveFile) {
  QM_REQUIRE_TOOL("sqlite3");
  for (double v : {2.6, 2.2, 1.5, 2.2}) scantest::SetVoltage(*control, 0, 0, 0, v);
  const std::string rows = Sql("SELECT ID, AlarmType, EndStyle FROM AlarmRecord ORDER BY ID;");
  ASSERT_EQ(std::count(rows.begin(), rows.end(), '\n'), 2) << rows;

  auto sqlOn = [](const fs::path& file, const std::string& statement) {
    return qmtest::Run("sqlite3 " + qmtest::ShellQuote(file.string()) + " " + qmtest::ShellQuote(statement)).output;
  };
  // A copy into a folder that does not exist yet.
  const fs::path copy = home / "backup" / "events.db3";
  control->MoveDataStore(copy.string(), true);
  EXPECT_EQ(sqlOn(copy, "pragma integrity_check"), "ok\n");
  EXPECT_EQ(sqlOn(copy, "SELECT ID, AlarmType, EndStyle FROM AlarmRecord ORDER BY ID;"), rows);
  EXPECT_EQ(Sql("SELECT ID, AlarmType, EndStyle FROM AlarmRecord ORDER BY ID;"), rows);
  ASSERT_TRUE(control->DataStore());

  // The live file as target, however it is spelled, is refused and loses nothing.
  for (const fs::path& same : {home / "quellmark.db3", home / "backup" / ".." / "quellmark.db3"}) {
    EXPECT_THROW(control->MoveDataStore(same.string(), false), std::runtime_error) << same;
    EXPECT_EQ(Sql("SELECT ID, AlarmType, EndStyle FROM AlarmRecord ORDER BY ID;"), rows) << same;
  }

  // Moved: the old place holds a new, empty database, and the store goes on working there.
  const fs::path moved = home / "reset.db3";
  control->MoveDataStore(moved.string(), false);
  EXPECT_EQ(sqlOn(moved, "SELECT ID, AlarmType, EndStyle FROM AlarmRecord ORDER BY ID;"), rows);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM AlarmRecord;"), "0\n");
  scantest::SetVoltage(*control, 0, 0, 0, 2.6);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM AlarmRecord;"), "1\n");
}

// A copy of the database whose store cannot be opened again right after it (another program took
// the file meanwhile): the rows wait, and the store's writer opens the store as soon as it can.
// (Before, the store stayed closed until the program started again, and no row was written.)
TEST_F(Rollover, AStoreThatCannotBeOpenedAgainAfterACopyIsOpenedByTheWriterLater) {
  QM_REQUIRE_TOOL("sqlite3");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((home / "quellmark.db3").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  control->MoveDataStore((home / "backup" / "events.db3").string(), true);
  EXPECT_FALSE(control->DataStore());
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  scantest::SetVoltage(*control, 0, 0, 0, 2.6);
  EXPECT_EQ(Sql("SELECT AlarmType, EndStyle FROM AlarmRecord;"), "HV|1\n");
  EXPECT_TRUE(control->DataStore());
  const std::string log = LogText();
  EXPECT_NE(log.find("The event store could not be opened again after the copy"), std::string::npos) << log;
  EXPECT_NE(log.find("The event store is open; the rows that waited are written"), std::string::npos) << log;
}

TEST_F(Rollover, DamagedHistoryFilesAndDayValuesNeverStopTheRollover) {
  qmtest::FuzzTempFolders fast;
  std::mt19937 rng(qmtest::FuzzSeed(1115));
  const std::string his = Path("history2024.his");
  clock.Set(plat::EncodeDateTime(2024, 2, 1, 10, 0, 0, 0));
  TQMControlScanPeer::SetLastSave(*control, plat::Now());
  DayWithOhmic("0.500");
  const std::string good = qmtest::ReadFile(his);
  for (int round = 0; round < 80; ++round) {
    if (round % 2 == 0) qmtest::WriteFile(his, qmtest::Mutate(good, rng, ",\r\n\"."));
    std::map<int, std::vector<std::string>> cells;
    for (int row = 1; row <= 6; ++row) {
      std::vector<std::string> set(7);
      for (int o = 1; o < 7; ++o) set[o] = qmtest::RandomText(rng, "0123456789.-+eEinfa ", 6);
      cells[row] = set;
    }
    AddDataSet(cells);
    clock.AdvanceSeconds(86400);
    control->ChooseScanType();
    // The day always leaves the grid, and what the rollover wrote reads back.
    EXPECT_EQ(control->Grid().ColCount(), 29) << "round " << round;
    if (fs::exists(his)) {
      TQMDataGrid h;
      EXPECT_NO_THROW(h.LoadFromFile(his, false)) << "round " << round;
    }
  }
  EXPECT_EQ(control->RolloverCount(), 81);
}
