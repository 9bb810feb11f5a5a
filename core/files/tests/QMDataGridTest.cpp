// The grid file format: loading, writing, levels, load on demand, rotation and malformed files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/base/Log.h"
#include "core/files/QMDataGrid.h"
#include "core/files/tests/GridTestData.h"
#include "platform/CodePage.h"
#include "testsupport/TestSupport.h"

using namespace gridtest;
namespace fs = std::filesystem;

namespace {

std::string Ansi(const std::string& utf8) { return plat::Utf8ToAnsi(utf8); }

}  // namespace

// The small configuration: what its rows mean, and the lines after one voltage scan.
TEST(GridFile, ConfigurationExampleReadsAndTakesOneScan) {
  qmtest::TempDir dir;
  qmtest::WriteFile(dir / "batconfig.cfg", ConfigFile());
  TQMDataGrid g(false, (dir / "batconfig.cfg").string());
  g.LoadFromFile((dir / "batconfig.cfg").string(), false);
  ASSERT_EQ(g.RowCount(), 3);
  ASSERT_EQ(g.ColCount(), 29);
  EXPECT_TRUE(g.ValidVersion());
  EXPECT_EQ(g.PortNumber(), 1);
  EXPECT_EQ(g.DataSetCount(), 0);
  EXPECT_FALSE(g.Dirty());

  TDataRow clamp = g.GetDataRow(1);
  EXPECT_EQ(clamp.ProbeType(), ptCurrent);
  EXPECT_EQ(clamp.CellLabel(), "1");
  EXPECT_EQ(clamp.HC(), -300);
  EXPECT_EQ(clamp.LC(), 50);
  TDataRow z = g.GetDataRow(2);
  EXPECT_EQ(z.HardwareType(), htDCMZ);
  EXPECT_EQ(z.Options(), (TDCMOptionSet{dcmOptOhmic, dcmOptVoltage, dcmOptTemperature}));
  EXPECT_EQ(z.HV(), 2.4);
  EXPECT_EQ(z.LV(), 1.9);
  EXPECT_EQ(z.HZ(), 0.8);
  EXPECT_FALSE(TDataRow::AlarmIsSet(z.LZ()));
  EXPECT_EQ(z.HT(), 35.0);
  EXPECT_EQ(z.LT(), 5.0);

  // A voltage scan at 14:05:09: -12.5 A on the clamp, 2.251 V and 21.3 degrees on the cell.
  g.SetColCount(36);
  for (int o = 0; o < 7; ++o) g.SetCells(29 + o, 0, ConfigDataSetHeaders[static_cast<size_t>(o)]);
  g.SetCells(29, 1, "14:05:09");
  g.SetCells(30, 1, "-12.5");
  g.SetCells(31, 2, "21.3");
  g.SetCells(32, 2, "2.251");
  EXPECT_TRUE(g.Dirty());
  g.WriteToFile((dir / "batconfig.cfg").string());
  EXPECT_FALSE(g.Dirty());
  EXPECT_EQ(qmtest::ReadFile(dir / "batconfig.cfg"), ConfigFileAfterScan());
  EXPECT_EQ(g.DataSetCount(), 1);
  EXPECT_TRUE(g.HasData());
  EXPECT_DOUBLE_EQ(g.GetDataSet(0).DateTime().value, plat::EncodeTime(14, 5, 9, 0).value);
}

// Both encodings come back byte for byte; each is read to the same text, also when the UTF-8
// setting no longer matches the file. A grid writes back in the encoding its file was read in
// (whatever the grid was created with); converting is an explicit change of SaveInUTF8.
TEST(GridFile, RoundTripsByteForByteInUtf8AndAnsi) {
  qmtest::TempDir dir;
  std::string utf8 = ConfigFileAfterScan();
  size_t pos = utf8.find(",1,1,1,1,1,1,,02.20");
  ASSERT_NE(pos, std::string::npos);
  utf8.replace(pos, 6, ",Süd €,Strang Ø,Zelle ä");  // battery, string and cell label
  std::string ansi = Ansi(utf8);
  ASSERT_NE(ansi, utf8);
  qmtest::WriteFile(dir / "u.cfg", utf8);
  qmtest::WriteFile(dir / "a.cfg", ansi);
  qmtest::WriteFile(dir / "b.cfg", "\xEF\xBB\xBF" + utf8);

  struct Case {
    std::string file;
    bool readUtf8;
    bool gridUtf8;
    bool convert;  // SaveInUTF8 is set to the other encoding before writing
    std::string expected;
  } cases[] = {
      {"u.cfg", true, true, false, utf8},
      {"a.cfg", false, false, false, ansi},
      {"a.cfg", false, true, false, ansi},
      {"u.cfg", true, false, false, utf8},
      {"a.cfg", true, true, false, utf8},  // ANSI file read as UTF-8: its lines are read as ANSI
      {"b.cfg", false, false, false, "\xEF\xBB\xBF" + utf8},  // the byte-order mark says UTF-8
      {"a.cfg", false, false, true, utf8},
      {"u.cfg", true, true, true, ansi},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.readUtf8 ? " read as UTF-8" : " read as ANSI") + (c.convert ? ", converted" : ""));
    TQMDataGrid g(c.gridUtf8);
    g.LoadFromFile((dir / c.file).string(), false, c.readUtf8, ldAll);
    EXPECT_EQ(g.GetCells(12, 2), "Süd €");
    EXPECT_EQ(g.GetCells(13, 2), "Strang Ø");
    EXPECT_EQ(g.GetDataRow(2).CellLabel(), "Zelle ä");
    if (c.convert) g.SetSaveInUTF8(!g.SaveInUTF8());
    g.WriteToFile((dir / "out.cfg").string());
    EXPECT_EQ(qmtest::ReadFile(dir / "out.cfg"), c.expected);
  }
}

// Files that keep their data in rows are read rotated, have the usual layout in memory, and are
// written back unchanged; data sets appended rotated line up with the configuration.
TEST(GridFile, RotatedSurveillanceFileRoundTrips) {
  qmtest::TempDir dir;
  TQMDataGrid source;
  FillHistory(source, 6, 3);
  std::string name = (dir / "rec.qmd").string();
  source.WriteToFile(name, {goRotate});
  std::string written = qmtest::ReadFile(name);
  // One line per column, one cell per row.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 29 + 21);
  EXPECT_EQ(written.substr(0, written.find("\r\n")), "PC,1,1,1,1,1,1,1");

  TQMDataGrid g(false, name);
  EXPECT_TRUE(g.FileInfo().dataInRows);
  g.LoadFromFile(name, g.FileInfo().dataInRows);
  EXPECT_EQ(Cells(g), Cells(source));
  g.WriteToFile((dir / "again.qmd").string(), {goRotate});
  EXPECT_EQ(qmtest::ReadFile(dir / "again.qmd"), written);

  // A recording starts with the configuration, then appends one data set per pass.
  std::string rec = (dir / "episode.tempdis").string();
  TQMDataGrid config;
  source.CopyTo(config, 0, 29, false, true);
  config.WriteToFile(rec, {goRotate});
  for (int pass = 0; pass < 2; ++pass) {
    TQMDataGrid set;
    set.SetRowCount(source.RowCount());
    set.SetColCount(7);
    set.SetCells(0, 0, "Date/Time");
    set.SetCells(0, 1, plat::Format("9:05:0%d", pass));
    set.SetCells(3, 4, plat::Format("2.1%d0", pass));
    set.WriteToFile(rec, {goRotate, goAppend});
  }
  TQMDataGrid loaded(false, rec);
  loaded.LoadFromFile(rec, loaded.FileInfo().dataInRows);
  EXPECT_EQ(loaded.DataSetCount(), 2);
  EXPECT_EQ(loaded.GetCells(29 + 7, 1), "9:05:01");
  EXPECT_EQ(loaded.GetCells(32 + 7, 4), "2.110");
  EXPECT_EQ(loaded.GetCells(14, 0), "Celllbl");
}

// Every level keeps what it promises of a year of history, and load on demand fetches the rest.
TEST(GridFile, LoadLevelsOfAHistoryYear) {
  qmtest::TempDir dir;
  TQMDataGrid full;
  FillHistory(full, 40, 365);
  std::string name = (dir / "history2019.his").string();
  full.WriteToFile(name);
  const int cols = 29 + 7 * 365, rows = 42;

  struct Case {
    TQMLoadedData level;
    int rows, cols;
    bool configOfRow5, readingOfRow5, datesOfRow1;
  } cases[] = {
      {ldDates, 2, cols, false, false, true},
      {ldConfig, rows, 29, true, false, false},
      {ldConfigDates, rows, cols, true, false, true},
      {ldAll, rows, cols, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    TQMDataGrid g(false, name);
    g.LoadFromFile(name, false, false, c.level);
    EXPECT_EQ(g.LoadedData(), c.level);
    EXPECT_EQ(g.RowCount(), c.rows);
    EXPECT_EQ(g.ColCount(), c.cols);
    EXPECT_EQ(g.GetCells(17, 5) == full.GetCells(17, 5), c.configOfRow5);
    EXPECT_EQ(!g.GetCells(40, 5).empty(), c.readingOfRow5);
    EXPECT_EQ(g.GetCells(cols - 7, 1) == "31/12/2019", c.datesOfRow1);
    if (c.datesOfRow1) {
      EXPECT_EQ(g.GetStartDate(), plat::EncodeDate(2019, 1, 1));
      EXPECT_EQ(g.GetEndDate(), plat::EncodeDate(2019, 12, 31));
      EXPECT_EQ(g.GetDataRow(1).GetEarliestDatasetIndex(plat::EncodeDate(2019, 2, 1)), 31);
    }
  }

  // On demand: the dates, then all rows at the configuration columns, then everything.
  TQMDataGrid g(false, name);
  g.SetLoadOnDemand(true);
  g.LoadFromFile(name, false, false, ldDates);
  EXPECT_EQ(g.DataSetCount(), 365);
  EXPECT_EQ(g.LoadedData(), ldDates);
  EXPECT_EQ(g.RowCount(), rows);
  EXPECT_EQ(g.LoadedData(), ldConfig);
  EXPECT_EQ(g.GetCells(17, 5), "4");
  EXPECT_EQ(g.GetCells(40, 5), full.GetCells(40, 5));
  EXPECT_EQ(g.LoadedData(), ldAll);
  EXPECT_EQ(Cells(g), Cells(full));

  // A grid holding only the dates of its file writes the whole file back, not two rows.
  std::string before = qmtest::ReadFile(name);
  TQMDataGrid dates(false, name);
  dates.SetLoadOnDemand(true);
  dates.LoadFromFile(name, false, false, ldDates);
  dates.WriteToFile(name);
  EXPECT_EQ(qmtest::ReadFile(name), before);
}

// Reading the dates stops after row 1: a file whose rest could never be read still gives them.
TEST(GridFile, DatesOnlyReadTheFirstTwoLines) {
  qmtest::TempDir dir;
  auto path = dir / "big.his";
  qmtest::WriteFile(path, kHeader + ",Date/Time\r\n" + kClampRow + ",1/3/2020\r\n");
  fs::resize_file(path, (uintmax_t{3} << 30));  // 3 GiB without a line end (sparse)
  TQMDataGrid g(false, path.string());
  g.LoadFromFile(path.string(), false, false, ldDates);
  EXPECT_EQ(g.RowCount(), 2);
  EXPECT_EQ(g.GetStartDate(), plat::EncodeDate(2020, 3, 1));
}

// A file that is not a grid file, or cannot be read, is refused with its name and the reason, and
// the grid keeps what it had.
TEST(GridFile, MalformedFilesLeaveTheGridUnchanged) {
  qmtest::TempDir dir;
  std::string good = (dir / "batconfig.cfg").string();
  qmtest::WriteFile(good, ConfigFileAfterScan());
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no such file
    std::string reason;
  } cases[] = {
      {"missing.cfg", std::nullopt, "Cannot open grid file"},
      {"empty.cfg", std::string(), "it is empty"},
      {"noheader.cfg", Lines({kClampRow, kZRow}), "does not begin with the header"},
      {"binary.dly", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10), "does not begin with the header"},
      {"folder.cfg", std::string("dir"), "Error reading grid file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = (dir / c.name).string();
    if (c.name == "folder.cfg") fs::create_directory(path);
    else if (c.content) qmtest::WriteFile(path, *c.content);
    for (bool rotate : {false, true}) {
      TQMDataGrid g(false, good);
      g.LoadFromFile(good, false);
      g.SetCells(5, 1, "T");  // an edit not yet saved
      try {
        g.LoadFromFile(path, rotate, false, ldAll);
        ADD_FAILURE() << "loaded";
      } catch (const EGridFileError& e) {
        EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
      }
      EXPECT_EQ(g.Filename(), good);
      EXPECT_EQ(g.LoadedData(), ldAll);
      EXPECT_TRUE(g.Dirty());
      EXPECT_EQ(g.RowCount(), 3);
      EXPECT_EQ(g.GetCells(5, 1), "T");
      EXPECT_EQ(g.GetCells(32, 2), "2.251");
    }
  }
}

// Rows shorter than the header and cells that are not numbers are part of the format: they load,
// read as empty or 0, and validation names them.
TEST(GridFile, ShortRowsAndBadNumbersLoadAndAreFoundByValidation) {
  qmtest::TempDir dir;
  std::string name = (dir / "batconfig.cfg").string();
  std::string badLimit = kZRow;
  badLimit.replace(badLimit.find("2.400"), 5, "2,4x");  // a stray comma shifts the cells after it
  qmtest::WriteFile(name, Lines({kHeader, kClampRow, "1,1,1,1,2,Z,,,,2,2,ZVT,1,1", badLimit,
                                 "1,1,x,1,3,Z,,,,3,3,ZV,1,1,,1,99999,3,,02.20"}));
  TQMDataGrid g(false, name);
  g.LoadFromFile(name, false);
  ASSERT_EQ(g.RowCount(), 5);
  EXPECT_EQ(g.ColCount(), 30);  // the shifted row is one cell longer than the header

  TDataRow shortRow = g.GetDataRow(2);
  EXPECT_FALSE(shortRow.AssignedToString());
  EXPECT_EQ(shortRow.HV(), 0);
  EXPECT_EQ(shortRow.Cell(20), "");

  TDataRow shifted = g.GetDataRow(3);
  EXPECT_EQ(shifted.HV(), 2);
  EXPECT_EQ(shifted.LV(), 0);  // "4x" is not a number: not a limit
  EXPECT_FALSE(g.ValidateCell(3, 21));
  EXPECT_TRUE(g.ValidateCell(3, 20));

  EXPECT_EQ(g.GetDataRow(4).CUNo(), 0);
  EXPECT_FALSE(g.ValidateCell(4, 2));
  // A string number beyond a byte is not taken as a count.
  EXPECT_EQ(g.GetStringCount(1), 1);
  EXPECT_EQ(g.MaxCUNumber(), 1);
}

// Another reader of comma-separated files sees the same rows and cells as the grid.
TEST(GridFile, IndependentReadersSeeTheSameCells) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  qmtest::TempDir dir;
  TQMDataGrid g(true);
  FillHistory(g, 12, 20);
  g.SetCells(12, 3, "Batterie Süd");
  g.SetCells(13, 4, " blank around ");
  g.SetCells(40, 5, "");
  g.SetCells(2, 6, "'quoted'");
  std::string name = (dir / "history2019.his").string();
  g.WriteToFile(name);
  auto expected = Cells(g);

  auto parse = [](const std::string& json) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : nlohmann::json::parse(json)) {
      rows.emplace_back();
      if (r.is_array())
        for (const auto& c : r) rows.back().push_back(c.get<std::string>());
      else
        for (int i = 1; i <= static_cast<int>(r.size()); ++i)
          rows.back().push_back(r[std::to_string(i)].get<std::string>());
    }
    return rows;
  };
  auto py = qmtest::Run("/usr/bin/python3 -c 'import csv,json,sys; "
                        "print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\", "
                        "encoding=\"utf-8\")))))' " +
                        qmtest::ShellQuote(name));
  ASSERT_EQ(py.exitCode, 0);
  EXPECT_EQ(parse(py.output), expected);

  if (qmtest::HaveTool("mlr")) {
    auto mlr = qmtest::Run("mlr --icsv --ojson --implicit-csv-header --allow-ragged-csv-input -S cat " +
                           qmtest::ShellQuote(name));
    ASSERT_EQ(mlr.exitCode, 0);
    EXPECT_EQ(parse(mlr.output), expected);
  }
}

// Writing replaces the whole file or nothing; a failure is reported and the grid stays dirty.
TEST(GridFile, WritingIsAtomicAndFailuresKeepTheGridDirty) {
  qmtest::TempDir dir;
  std::string name = (dir / "batconfig.cfg").string();
  qmtest::WriteFile(name, ConfigFileAfterScan() + Lines({"1,1,1,2,1,Z,old row"}));
  TQMDataGrid g;
  g.LoadFromFile(name, false);
  g.SetRowCount(3);
  g.SetColCount(29);
  g.SetDirty(false);  // only a write clears it
  EXPECT_TRUE(g.Dirty());
  g.WriteToFile(name);
  EXPECT_FALSE(g.Dirty());
  EXPECT_EQ(qmtest::ReadFile(name), ConfigFile());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // The folder of the name is created (one level).
  g.WriteToFile((dir / "daily" / "daily20190101.dly").string());
  EXPECT_EQ(qmtest::ReadFile(dir / "daily" / "daily20190101.dly"), ConfigFile());

  // Appending to a file that does not exist creates it.
  g.WriteToFile((dir / "new.cfg").string(), {goAppend});
  EXPECT_EQ(qmtest::ReadFile(dir / "new.cfg"), ConfigFile());

  g.SetCells(14, 2, "edited");
  for (const auto& target : {dir / "no" / "such" / "folder.cfg", dir / "daily"}) {
    SCOPED_TRACE(target.string());
    EXPECT_THROW(g.WriteToFile(target.string()), EGridFileError);
    EXPECT_THROW(g.WriteToFile(target.string(), {goAppend}), EGridFileError);
    EXPECT_TRUE(g.Dirty());
  }
  EXPECT_EQ(qmtest::ReadFile(name), ConfigFile());
}

// A failed write says why, so that its callers keep what may land later (a full disk, a read-only
// folder) and report the rest. Appending to a device without space (/dev/full) is no room, also
// though cutting that device back fails with another error afterwards (before, that error was
// taken for the write's, and the full disk went unrecognised).
TEST(GridFile, AFailedWriteSaysWhetherItMayLandLater) {
  // An append creates a file that is missing: without the device it would write one in its place.
  ASSERT_TRUE(fs::is_character_file("/dev/full")) << "/dev/full is not the device that has no space";
  qmtest::TempDir dir;
  fs::create_directory(dir / "locked");
  qmtest::WriteFile(dir / "plain", "x");
  qmtest::ScopedReadOnlyFolder readOnly(dir / "locked");
  ASSERT_TRUE(readOnly.ok()) << "the folder could not be made read-only";
  TQMDataGrid g;
  g.SetRowCount(2);
  g.SetColCount(29);
  g.SetCells(0, 1, "1");
  struct Case {
    std::string file;
    TQMGridOptionSet options;
    bool noRoom, readOnly;
  } cases[] = {
      {"/dev/full", {goRotate, goAppend}, true, false},
      {"/dev/full", {goAppend}, true, false},
      {(dir / "locked" / "x.tempdis").string(), {goRotate, goAppend}, false, true},
      {(dir / "locked" / "x.dis").string(), {}, false, true},
      {(dir / "plain" / "x.tempdis").string(), {goRotate, goAppend}, false, false},
      {(dir / "none" / "deeper" / "x.dis").string(), {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    try {
      g.WriteToFile(c.file, c.options);
      ADD_FAILURE() << "the write landed";
    } catch (const EGridFileError& e) {
      EXPECT_EQ(e.NoRoom(), c.noRoom) << e.what();
      EXPECT_EQ(e.ReadOnly(), c.readOnly) << e.what();
      EXPECT_EQ(e.MayLandLater(), c.noRoom || c.readOnly) << e.what();
    }
  }
}

// Cells never hold the characters that would break the file apart.
TEST(GridFile, CellsRefuseSeparatorsQuotesAndLineBreaks) {
  qmtest::TempDir dir;
  qmtest::WriteFile(dir / "batconfig.cfg", ConfigFile());
  TQMDataGrid g;
  g.LoadFromFile((dir / "batconfig.cfg").string(), false);
  for (const char* bad : {"a,b", "say \"hi\"", "two\r\nlines", "line\n", "cr\r"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(g.SetCells(14, 1, bad), EGridCellText);
    TDataRow row = g.GetDataRow(1);
    EXPECT_THROW(row.SetCellLabel(bad), EGridCellText);
    EXPECT_THROW(row.SetBatteryName(bad), EGridCellText);
    TDataRow own;
    own.AssignItems(TCellList(29));
    EXPECT_THROW(own.SetStringName(bad), EGridCellText);
  }
  EXPECT_FALSE(g.Dirty());
  EXPECT_EQ(g.GetCells(14, 1), "1");
  g.SetCells(14, 1, "Zelle 1 - 2; ok");
  EXPECT_EQ(g.GetCells(14, 1), "Zelle 1 - 2; ok");
}

// The grid grows to hold what is written; sizes cut cells and objects away.
TEST(GridFile, SizesGrowWithCellsAndCutWhenShrunk) {
  TQMDataGrid g;
  g.SetCells(40, 3, "x");
  EXPECT_EQ(g.ColCount(), 41);
  EXPECT_EQ(g.RowCount(), 4);
  int probe = 0;
  g.SetObject(14, 3, &probe);
  EXPECT_EQ(g.GetObject(14, 3), &probe);
  g.SetColCount(30);
  EXPECT_EQ(g.GetCells(40, 3), "");
  EXPECT_EQ(g.GetObject(14, 3), &probe);
  g.SetRowCount(3);
  EXPECT_EQ(g.GetObject(14, 3), nullptr);
  EXPECT_THROW(g.SetCells(-1, 0, "x"), ERangeError);
  EXPECT_EQ(g.GetCells(-1, 0), "");
}

// Lines end with CR LF, LF or CR; empty cells and a trailing comma are cells.
// Every line of a data file is a row (its rows stand for the configuration's rows of the same
// index); the configuration has no row in a blank line, in the middle or at the end.
TEST(GridFile, LineEndsEmptyCellsAndBlankLines) {
  using Grid = std::vector<std::vector<std::string>>;
  const struct {
    const char* name;
    Grid cells;
    const char* written;
  } cases[] = {
      {"x.dly",
       Grid{{"PC", "PT", ""}, {"a", "", "b"}, {"c", "", ""}, {"", "", ""}, {" \t", "", ""}, {"last", "", ""},
            {"", "", ""}},
       "PC,PT,\r\na,,b\r\nc,,\r\n,,\r\n \t,,\r\nlast,,\r\n,,\r\n"},
      {"batconfig.cfg", Grid{{"PC", "PT", ""}, {"a", "", "b"}, {"c", "", ""}, {"last", "", ""}},
       "PC,PT,\r\na,,b\r\nc,,\r\nlast,,\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::TempDir dir;
    std::string name = (dir / c.name).string();
    qmtest::WriteFile(name, "PC,PT\na,,b\rc,\r\n\r\n \t\nlast\r\n\r\n");
    TQMDataGrid g;
    g.LoadFromFile(name, false);
    EXPECT_EQ(Cells(g), c.cells);
    EXPECT_EQ(g.GetDataRow(2).CellCount(), 3);
    g.WriteToFile(name);
    EXPECT_EQ(qmtest::ReadFile(name), c.written);
  }
}

TEST(GridFile, RotateAndCopies) {
  TQMDataGrid src;
  FillHistory(src, 4, 3);
  TQMDataGrid t;
  src.CopyTo(t);
  t.Rotate();
  EXPECT_EQ(t.RowCount(), src.ColCount());
  EXPECT_EQ(t.ColCount(), src.RowCount());
  EXPECT_EQ(t.GetCells(3, 32), src.GetCells(32, 3));
  t.Rotate();
  EXPECT_EQ(Cells(t), Cells(src));

  // Columns 29..35 (the first data set) behind the configuration of another grid.
  TQMDataGrid dest;
  src.CopyTo(dest, 0, 29, false, true);
  EXPECT_EQ(dest.ColCount(), 29);
  src.CopyTo(dest, 36, 43, true, false);
  EXPECT_EQ(dest.ColCount(), 36);
  EXPECT_EQ(dest.GetCells(29, 1), "2/1/2019");
  EXPECT_EQ(dest.GetCells(32, 3), src.GetCells(39, 3));

  // The two newest days into a grid of three days, one day away from its end.
  TQMDataGrid days;
  src.CopyTo(days, 0, 29, false, true);
  days.SetColCount(29 + 21);
  EXPECT_EQ(src.CopyDaysFromEndTo(days, 1, 2), 2);
  EXPECT_EQ(days.GetCells(29, 1), "2/1/2019");
  EXPECT_EQ(days.GetCells(36, 1), "3/1/2019");
  EXPECT_EQ(days.GetCells(43, 1), "");
  EXPECT_EQ(src.CopyDaysFromEndTo(days, 0, 3), 3);
  EXPECT_EQ(days.GetCells(29, 1), "1/1/2019");
  TQMDataGrid small;
  small.SetColCount(30);
  EXPECT_THROW(src.CopyDaysFromEndTo(small, 0, 1), EInvalidGridOperation);
}

TEST(GridFile, FileTypesByExtension) {
  struct Case {
    const char* name;
    TQMFileType type;
    bool visible, rows;
    TDateIncrement inc;
    const char* assocName;
  } cases[] = {
      {"/x/history2019.his", ftHistory, true, false, diDays, "Quellmark.HistoryFile"},
      {"X.HIS", ftHistory, true, false, diDays, "Quellmark.HistoryFile"},
      {"a.dis", ftDischarge, true, false, diSeconds, "Quellmark.DischargeFile"},
      {"a.rch", ftRecharge, true, false, diSeconds, "Quellmark.RechargeFile"},
      {"a.Qmd", ftSurveillance, true, true, diSeconds, "Quellmark.SurveillanceFile"},
      {"daily/daily20190101.dly", ftDaily, true, false, diSeconds, "Quellmark.DailyFile"},
      {"17-05-04_Battery 1.tempdis", ftSurveillance, false, true, diSeconds, "Quellmark.TempDisFile"},
      {"X.txt", ftHistory, false, false, diSeconds, ""},
      {"batconfig.cfg", ftHistory, false, false, diSeconds, ""},
      {"his", ftHistory, false, false, diSeconds, ""},
      {"a.his/b", ftHistory, false, false, diSeconds, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFileAssociation a = TQMDataGrid::GetFileAssoc(c.name);
    EXPECT_EQ(a.fileType, c.type);
    EXPECT_EQ(a.visible, c.visible);
    EXPECT_EQ(a.dataInRows, c.rows);
    EXPECT_EQ(a.minIncrement, c.inc);
    EXPECT_EQ(a.name, c.assocName);
    TQMDataGrid g(false, c.name);
    EXPECT_EQ(g.FileType(), c.type);
  }
  EXPECT_EQ(GetFileTypeExtension(ftSurveillance), ".qmd");
  EXPECT_EQ(GetFileTypeExtension(ftDaily), ".dly");
}
