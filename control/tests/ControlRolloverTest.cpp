// The close of a day on a controller with a temporary program folder and a manual clock: when the
// rollover comes, the daily file's name and the days kept, the history data set with its averages
// (read back by the grid loader and by Miller), the cells' ohmic averages, the history file checked
// against the configuration and moved aside, and the event database copied or moved (checked by the
// sqlite3 tool).

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "ControlTestSupport.h"
#include "ScanTestSupport.h"
#include "core/base/OperatorNotice.h"
#include "core/base/QMConfig.h"
#include "core/files/HistoryLinksCache.h"
#include "link/RelayList.h"
#include "link/UBms.h"
#include "platform/Files.h"
#include "store/uDatastore.h"
#include "store/uStoreWriter.h"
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

// The day's passes while the wall clock is set back (a minute, an hour, then 25 minutes), and the
// close of the day a day later: the day's file holds the data sets in the order they were taken,
// each named after the one before it (before, 10:01:00, 10:01:00, 9:02:00, 8:38:00, 8:39:00). The
// next day's first data set is the wall clock's again.
TEST_F(Rollover, TheDailyFilesDataSetsRunForwardAcrossStepsBackOfTheClock) {
  TQMControlScanPeer::SetStartupScanState(*control, ssOhmicComplete);
  for (const double step : {0.0, -60.0, -3600.0, -1500.0, 0.0}) {
    clock.AdvanceSeconds(60);
    clock.StepSeconds(step);
    scantest::Pass(*control, smVoltage);
  }
  clock.AdvanceSeconds(86400);
  scantest::Pass(*control, smVoltage);
  TQMDataGrid day;
  day.LoadFromFile((home / "daily" / "daily20240314.dly").string(), false);
  std::vector<std::string> sets;
  for (int col = kConfigColCount; col < day.ColCount(); col += kDataSetColCount) sets.push_back(day.Cells(col, 1));
  EXPECT_EQ(sets, (std::vector<std::string>{"10:01:00", "10:02:00", "10:03:00", "10:04:00", "10:05:00"}));
  // The day's sequence begins anew; a pass after it stores.
  scantest::Pass(*control, smVoltage);
  ASSERT_GT(control->Grid().ColCount(), kConfigColCount);
  EXPECT_EQ(control->Grid().Cells(kConfigColCount, 1), "8:39:00");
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

  auto sqlOn = [](const fs::path& file, const std::string& statement) { return qmtest::Sqlite3(file, statement).output; };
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

// A copy of the database that fails half way (a disk that fills up) keeps the file the target named
// as it was, with no part of a copy, and the original where it was. Before, that file was removed
// first and a cut copy stood in its place.
TEST_F(Rollover, AFailedCopyOfTheDatabaseKeepsWhatTheTargetHeld) {
  for (double v : {2.6, 2.2}) scantest::SetVoltage(*control, 0, 0, 0, v);
  const std::string rows = Sql("SELECT ID, AlarmType, EndStyle FROM AlarmRecord ORDER BY ID;");
  const fs::path target = home / "backup" / "events.db3";
  fs::create_directories(target.parent_path());
  qmtest::WriteFile(target, "an earlier copy");
  ASSERT_GT(fs::file_size(home / "quellmark.db3"), 4096u);
  {
    qmtest::ScopedFullDisk disk(4096);
    EXPECT_THROW(control->MoveDataStore(target.string(), false), std::runtime_error);
  }
  EXPECT_EQ(qmtest::ReadFile(target), "an earlier copy");
  EXPECT_EQ(std::distance(fs::directory_iterator(home / "backup"), fs::directory_iterator()), 1);
  EXPECT_EQ(Sql("SELECT ID, AlarmType, EndStyle FROM AlarmRecord ORDER BY ID;"), rows);
}

// A copy or a move of the database while another program holds it: with the file locked, or in
// the middle of a transaction that has written into it, nothing is copied (a copy of a file being
// changed is no database the program wrote) and the move is refused as well, at once and as the
// database in use (EStoreBusy); the store stays open and takes rows once the other program is done.
// A transaction that has not written yet leaves the committed database to copy, but no move, and a
// reader neither. (Before, the file was copied whatever another program did with it, the store was
// closed for the copy and not opened again under the lock, and the copy was said to be saved.)
TEST_F(Rollover, ACopyOrAMoveWhileAnotherProgramHoldsTheDatabase) {
  QM_REQUIRE_TOOL("sqlite3");
  scantest::SetVoltage(*control, 0, 0, 0, 2.6);
  auto sqlOn = [](const fs::path& file, const std::string& statement) { return qmtest::Sqlite3(file, statement).output; };
  struct Case {
    const char* what;
    const char* hold;
    bool copies, moves;
  } cases[] = {
      {"an exclusive lock", "BEGIN EXCLUSIVE", false, false},
      {"an exclusive transaction that has written into the file",
       "PRAGMA cache_size = 10; BEGIN EXCLUSIVE; CREATE TABLE Other(x); INSERT INTO Other WITH RECURSIVE "
       "c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 2000) SELECT randomblob(1000) FROM c",
       false, false},
      {"a transaction that has not written yet",
       "BEGIN IMMEDIATE; INSERT INTO AlarmRecord(BatteryNo, DisplayNo, AlarmType, EndStyle) VALUES (9, 9, 'LV', 2)",
       true, false},
      {"a read transaction", "BEGIN; SELECT count(*) FROM AlarmRecord", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string rows = Sql("SELECT ID, DisplayNo, EndStyle FROM AlarmRecord ORDER BY ID;");
    ASSERT_FALSE(rows.empty());
    const fs::path copy = home / "copies" / ("copy" + std::to_string(++n) + ".db3");
    const fs::path moved = home / "copies" / ("moved" + std::to_string(n) + ".db3");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((home / "quellmark.db3").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, c.hold, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    auto attempt = [&](const fs::path& aTarget, bool aKeep) {
      // Asked from the window's thread, which waits for another program's lock only a moment.
      controltest::WindowThread onWindow;
      try {
        control->MoveDataStore(aTarget.string(), aKeep);
        return true;
      } catch (const EStoreBusy& e) {
        EXPECT_NE(std::string(e.what()).find("in use by another program"), std::string::npos) << e.what();
        return false;
      }
    };
    EXPECT_EQ(attempt(copy, true), c.copies);
    EXPECT_EQ(attempt(moved, false), c.moves);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(fs::exists(copy), c.copies);
    EXPECT_EQ(fs::exists(moved), c.moves);
    EXPECT_FALSE(fs::exists(copy.string() + ".part"));
    EXPECT_FALSE(fs::exists(moved.string() + ".part"));
    for (const fs::path& taken : {copy, moved})
      if (fs::exists(taken)) {
        EXPECT_EQ(sqlOn(taken, "pragma integrity_check"), "ok\n") << taken;
        EXPECT_EQ(sqlOn(taken, "SELECT ID, DisplayNo, EndStyle FROM AlarmRecord ORDER BY ID;"), rows) << taken;
      }
    // The store is open and takes the next alarm (in a new, empty database after a move).
    ASSERT_TRUE(control->DataStore());
    EXPECT_EQ(control->AlarmRecording(), TQMControl::TRecording::Recorded);
    const int before = std::stoi(Sql("SELECT count(*) FROM AlarmRecord;"));
    scantest::SetVoltage(*control, 0, 0, 0, 2.2);
    scantest::SetVoltage(*control, 0, 0, 0, 2.6);
    EXPECT_EQ(Sql("SELECT count(*) FROM AlarmRecord;"), std::to_string(c.moves ? 1 : before + 1) + "\n");
  }
  const std::string log = LogText();
  EXPECT_EQ(log.find("Exception"), std::string::npos) << log;
}

namespace {

TAlarmStartEvent AlarmStart(int32_t aProbe) {
  TAlarmStartEvent start;
  start.BatteryNo = 1, start.StringNo = 1, start.ProbeNumber = aProbe, start.AlarmType = "HV";
  start.TimeStamp = TAlarmEventFactory::LocalTimeStamp();
  return start;
}

TAlarmEndEvent AlarmEnd(int32_t aProbe) {
  TAlarmEndEvent end;
  end.BatteryNo = 1, end.StringNo = 1, end.ProbeNumber = aProbe, end.AlarmType = "HV";
  end.TimeStamp = TAlarmEventFactory::LocalTimeStamp();
  return end;
}

// Another program's connection to a database file, holding what it was told to hold until it goes.
class TOtherProgram {
 public:
  TOtherProgram(const std::filesystem::path& aFile, const char* aHold) {
    EXPECT_EQ(sqlite3_open(aFile.c_str(), &fDB), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(fDB, aHold, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(fDB);
  }
  ~TOtherProgram() {
    sqlite3_exec(fDB, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(fDB);
  }
  TOtherProgram(const TOtherProgram&) = delete;
  TOtherProgram& operator=(const TOtherProgram&) = delete;

 private:
  sqlite3* fDB = nullptr;
};

// What another program does to restore a backup: its copy of the database (taken by the sqlite3
// tool, with aChange made in it), renamed over quellmark.db3.
void RestoreCopy(const std::filesystem::path& aHome, const std::string& aChange) {
  const std::filesystem::path copy = aHome / "restored.db3";
  std::filesystem::remove(copy);
  const auto tool = qmtest::Run("sqlite3 " + qmtest::ShellQuote((aHome / "quellmark.db3").string()) + " " +
                                qmtest::ShellQuote(".backup " + copy.string()) + " && sqlite3 " +
                                qmtest::ShellQuote(copy.string()) + " " + qmtest::ShellQuote(aChange));
  ASSERT_EQ(tool.exitCode, 0) << tool.output;
  std::filesystem::rename(copy, aHome / "quellmark.db3");
}

}  // namespace

// Another program puts its own database in quellmark.db3's place (a restore of a backup: a copy
// renamed over the file) while rows wait for its lock on the old one. The store opens the file at
// its path, and the rows that waited land in it, in their order and once; the log, the operator
// and the system summary say what happened. A charge episode whose event row was in the old file
// writes nothing into the row of that number in the new one. Later replacements are opened too
// with nothing to write: after the window's look at the path, and after a reader of the store. (Before, the
// engine refused every write to the old file, "attempt to write a readonly database", said once,
// and the rows waited in the pending file until the program started again.)
TEST_F(Rollover, RowsThatWaitLandInTheDatabaseAnotherProgramPutInItsPlace) {
  QM_REQUIRE_TOOL("sqlite3");
  std::mutex toldLock;
  std::string told;
  SetOperatorObserver([&](const std::string& aText) {
    std::lock_guard g(toldLock);
    told += aText + "\n";
  });
  struct TNobodyToldAtTheEnd {
    ~TNobodyToldAtTheEnd() { SetOperatorObserver(nullptr); }
  } nobodyToldAtTheEnd;
  TStoreWriter& writer = control->StoreWriter();
  writer.SaveAlarm(AlarmStart(1));
  const int32_t episode = writer.ChargeStart(ctDischarge, plat::NowInstant(), 1, "Bank");
  ASSERT_TRUE(control->FlushStore());
  ASSERT_EQ(Sql("SELECT ID, BatteryNo FROM EventRecord;"), "1|1\n");
  {
    // It keeps everyone else from writing (so its copy holds every row that landed) and copies.
    TOtherProgram holder(home / "quellmark.db3", "BEGIN IMMEDIATE");
    writer.SaveAlarm(AlarmEnd(1));
    writer.SaveAlarm(AlarmStart(2));
    writer.ChargeTotals(episode, 5, 60);
    writer.ChargeEnd(episode, ctDischarge, plat::NowInstant(), 6, 70);
    ASSERT_TRUE(qmtest::WaitUntil([&] { return writer.Failing(); }));
    // The copy holds alarm 1 active, a row of the other program's own, and its event row 1 is
    // another battery's.
    ASSERT_NO_FATAL_FAILURE(RestoreCopy(home.path(),
                                        "INSERT INTO AlarmRecord(BatteryNo, StringNo, DisplayNo, AlarmType, EndStyle) "
                                        "VALUES (1, 1, 99, 'LV', 2); UPDATE EventRecord SET BatteryNo = 2;"));
  }
  ASSERT_TRUE(control->FlushStore(qmtest::Scaled(std::chrono::seconds(60))));
  EXPECT_EQ(writer.Waiting(), 0u);
  EXPECT_EQ(Sql("SELECT DisplayNo || ':' || EndStyle FROM AlarmRecord ORDER BY ID;"), "1:2\n99:2\n2:1\n");
  EXPECT_EQ(Sql("SELECT BatteryNo, AmpHours = 0, length(EndTime) FROM EventRecord;"), "2|1|0\n");
  EXPECT_EQ(control->StoreReplacements(), 1u);
  const std::string news = control->StoreNews();
  EXPECT_NE(news.find("quellmark.db3 was replaced by another program"), std::string::npos) << news;
  const std::unique_ptr<TSimpleSystem> summary = control->GetSimpleSystem(false);
  EXPECT_EQ(summary->eventStore, "recorded");
  EXPECT_EQ(summary->eventStoreNews, news);
  const std::string log = LogText();
  EXPECT_EQ(log.find("was replaced by another program"), log.rfind("was replaced by another program")) << log;
  EXPECT_NE(log.find("was replaced by another program"), std::string::npos) << log;
  EXPECT_NE(log.find("the charge events of 1 episodes are not in it"), std::string::npos) << log;
  {
    std::lock_guard g(toldLock);
    EXPECT_NE(told.find("was replaced by another program"), std::string::npos) << told;
  }

  // Nothing waits: the window's look at the path has the writer open the next one.
  ASSERT_NO_FATAL_FAILURE(RestoreCopy(home.path(), "DELETE FROM AlarmRecord WHERE DisplayNo = 99;"));
  EXPECT_TRUE(qmtest::WaitUntil([&] {
    control->WatchStoreFile();
    return control->StoreReplacements() == 2;
  }, qmtest::kWaitLimit, std::chrono::milliseconds(50)));
  // A reader of the store has the writer open the one after that, and waits for it (the reader does
  // not open it: the opening may wait for another program's lock, which a page must not).
  ASSERT_NO_FATAL_FAILURE(RestoreCopy(home.path(), "DELETE FROM AlarmRecord WHERE DisplayNo = 2;"));
  {
    TDataStoreAccess store = control->DataStoreFor(TQMControl::kStoreReadWait);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->GetAlarmCount(), 1);
  }
  EXPECT_EQ(control->StoreReplacements(), 3u);
  writer.SaveAlarm(AlarmStart(3));
  EXPECT_EQ(Sql("SELECT DisplayNo || ':' || EndStyle FROM AlarmRecord ORDER BY ID;"), "1:2\n3:1\n");
}

// A file put in the database's place between two alarm events, with nothing waiting and nobody
// looking at the path in between, takes the next event's row: the end of an alarm that the new
// file holds active ends it there, and a new start goes there, never into the file that is gone.
// Twice, the second time on the store opened for the first replacement.
TEST_F(Rollover, AFileReplacedBetweenTwoEventsTakesTheRowsOfTheNextOne) {
  QM_REQUIRE_TOOL("sqlite3");
  TStoreWriter& writer = control->StoreWriter();
  writer.SaveAlarm(AlarmStart(1));
  ASSERT_TRUE(control->FlushStore());
  ASSERT_NO_FATAL_FAILURE(RestoreCopy(home.path(),
                                      "INSERT INTO AlarmRecord(BatteryNo, StringNo, DisplayNo, AlarmType, EndStyle) "
                                      "VALUES (1, 1, 99, 'LV', 2);"));
  writer.SaveAlarm(AlarmEnd(1));
  writer.SaveAlarm(AlarmStart(2));
  ASSERT_TRUE(control->FlushStore());
  EXPECT_EQ(Sql("SELECT DisplayNo || ':' || EndStyle FROM AlarmRecord ORDER BY ID;"), "1:2\n99:2\n2:1\n");
  EXPECT_EQ(control->StoreReplacements(), 1u);
  ASSERT_NO_FATAL_FAILURE(RestoreCopy(home.path(), "DELETE FROM AlarmRecord WHERE DisplayNo = 99;"));
  writer.SaveAlarm(AlarmEnd(2));
  writer.SaveAlarm(AlarmStart(3));
  ASSERT_TRUE(control->FlushStore());
  EXPECT_EQ(Sql("SELECT DisplayNo || ':' || EndStyle FROM AlarmRecord ORDER BY ID;"), "1:2\n2:2\n3:1\n");
  EXPECT_EQ(control->StoreReplacements(), 2u);
  EXPECT_EQ(writer.Waiting(), 0u);
}

// The database another program puts in the store's place is locked by it: the store waits, the
// window hears that alarms are not recorded for a lock, and once the lock goes the writer opens it
// although no row waits, and the window hears that they are. (Before, a store that waited was
// opened only for a row to write: after a copy of the database under a lock the window said it
// was locked for as long as no alarm came.)
TEST_F(Rollover, ADatabasePutInPlaceUnderAnotherProgramsLockIsOpenedOnceTheLockGoes) {
  QM_REQUIRE_TOOL("sqlite3");
  control->StoreWriter().SaveAlarm(AlarmStart(1));
  ASSERT_TRUE(control->FlushStore());
  const auto tool = qmtest::Sqlite3(home / "quellmark.db3", ".backup " + (home / "restored.db3").string());
  ASSERT_EQ(tool.exitCode, 0) << tool.output;
  // The lock is on the file that is renamed into place.
  auto held = std::make_unique<TOtherProgram>(home / "restored.db3", "BEGIN EXCLUSIVE");
  std::filesystem::rename(home / "restored.db3", home / "quellmark.db3");
  EXPECT_TRUE(qmtest::WaitUntil([&] {
    control->WatchStoreFile();
    return control->StoreWaits();
  }, qmtest::kWaitLimit, std::chrono::milliseconds(50)));
  EXPECT_EQ(control->AlarmRecording(), TQMControl::TRecording::StoreLocked);
  EXPECT_FALSE(control->DataStoreFor(TQMControl::kStoreMoveWait, TQMControl::kWindowBusyWait));
  held.reset();
  EXPECT_TRUE(qmtest::WaitUntil([&] { return control->AlarmRecording() == TQMControl::TRecording::Recorded; }));
  EXPECT_FALSE(control->StoreWaits());
  EXPECT_EQ(control->StoreReplacements(), 1u);
  TDataStoreAccess store = control->DataStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->GetAlarmCount(), 1);
  EXPECT_NE(control->StoreNews().find("cannot be opened yet"), std::string::npos) << control->StoreNews();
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

// Passes every 10 minutes of the monotonic clock for three days from 22:00, the last close at
// midnight before, the day's scan time 02:00, and the wall clock stepped once, right after a pass.
// The hours (of the monotonic clock) of every close and of every day's sequence: a step forward
// across midnight closes the day once, a step back across it neither closes the same day again nor
// skips the next, a clock set back by a day closes the date it lives again when a day has passed,
// and the day's sequence comes as long after its close as the clock put the scan time then.
TEST_F(Rollover, OneCloseADayAndItsSequenceWhateverTheWallClockDoes) {
  struct Case {
    const char* what;
    int stepAfterPass;  // its number: 10 minutes each, from 22:00
    double seconds;
    std::vector<double> closes, sequences;
  } cases[] = {
      {"no step", 0, 0, {2, 26, 50}, {4, 28, 52}},
      {"forward an hour at 23:30", 9, 3600, {1 + 4 / 6.0, 25, 49}, {3, 27, 51}},
      {"back an hour at 00:10", 13, -3600, {2, 27, 51}, {4, 29, 53}},
      {"back a minute at 00:00", 12, -60, {2, 26 + 1 / 6.0, 50 + 1 / 6.0}, {4, 28 + 1 / 6.0, 52 + 1 / 6.0}},
      {"back a day at 10:00", 72, -86400, {2, 26, 50}, {4, 28, 52}},
      {"forward a day at 10:00", 72, 86400, {2, 12 + 1 / 6.0, 26, 50}, {4, 12 + 1 / 6.0, 28, 52}},
  };
  control->SetRescanDelay(120);
  auto hours = [](int pass) { return std::round(pass * 10 / 60.0 * 1000) / 1000; };
  auto rounded = [](std::vector<double> v) {
    for (double& h : v) h = std::round(h * 1000) / 1000;
    return v;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock.Set(plat::EncodeDateTime(2024, 3, 14, 22, 0, 0, 0));
    TQMControlScanPeer::SetLastSave(*control, plat::EncodeDateTime(2024, 3, 14, 0, 0, 0, 0));
    TQMControlScanPeer::SetStartupScanState(*control, ssOhmicComplete);
    control->ChooseScanType();
    std::vector<double> closes, sequences;
    for (int pass = 1; pass <= 6 * 72; ++pass) {
      if (c.seconds != 0 && pass == c.stepAfterPass + 1) clock.StepSeconds(c.seconds);
      clock.AdvanceSeconds(600);
      const int before = control->RolloverCount();
      control->ChooseScanType();
      if (control->RolloverCount() != before) closes.push_back(hours(pass));
      if (control->StartupScanState() == ssVoltagePending) sequences.push_back(hours(pass));
    }
    EXPECT_EQ(closes, rounded(c.closes));
    EXPECT_EQ(sequences, rounded(c.sequences));
  }
}
