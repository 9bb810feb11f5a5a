// Data files: discovery of the equipment, dates and size of files of every type, row iterators
// over the file and over the loaded grid, rotation, and mutated files.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/base/QMUtils.h"
#include "core/files/tests/DataFileTestData.h"
#include "core/files/uDataFile.h"
#include "testsupport/TestSupport.h"

using namespace dftest;
namespace fs = std::filesystem;

namespace {

struct ChannelSummary {
  std::string list;  // "CT", "TP", "Jar", "Ripple"
  std::string name;
  int row;
  TGraphTypeSet abilities;
  bool operator==(const ChannelSummary&) const = default;
};

std::ostream& operator<<(std::ostream& o, const ChannelSummary& c) {
  return o << c.list << " " << c.name << " row " << c.row;
}

std::vector<ChannelSummary> Channels(const TGridString& s) {
  std::vector<ChannelSummary> out;
  auto add = [&](const char* list, const TGridChannelList& l) {
    l.Each([&](int, TGridChannel* c) { out.push_back({list, c->Name, c->RowIdx, c->Abilities()}); });
  };
  add("CT", s.CTs());
  add("TP", s.TPs());
  add("Jar", s.Jars());
  add("Ripple", s.Ripples());
  return out;
}

std::vector<int> FilledSlots(const TGridChannelList& l) {
  std::vector<int> out;
  l.Each([&](int i, TGridChannel* c) {
    EXPECT_EQ(c->RowIdx, i);
    out.push_back(i);
  });
  return out;
}

}  // namespace

// Files of every type: channels by row type and abilities, one ripple channel per string, rows
// of no string and of unknown type left out, and for charge files the rows without a reading
// after the first data set.
TEST(TDataFile, DiscoversTheEquipmentOfEveryFileType) {
  struct Case {
    const char* ext;
    std::vector<std::string> when;
    TDateTime start, end;
    bool charge;
  } cases[] = {
      {".his", {Day(2019, 3, 1), Day(2019, 3, 2)}, plat::EncodeDate(2019, 3, 1), plat::EncodeDate(2019, 3, 2), false},
      {".dly", {"10:00:00", "11:00:00"}, plat::EncodeTime(10, 0, 0, 0), plat::EncodeTime(11, 0, 0, 0), false},
      {".dis", {"9:05:07", "9:05:17"}, plat::EncodeTime(9, 5, 7, 0), plat::EncodeTime(9, 5, 17, 0), true},
      {".rch", {"9:05:07", "9:05:17"}, plat::EncodeTime(9, 5, 7, 0), plat::EncodeTime(9, 5, 17, 0), true},
      {".qmd", {"09:05:07", "09:05:17"}, plat::EncodeTime(9, 5, 7, 0), plat::EncodeTime(9, 5, 17, 0), false},
      {".tempdis", {"09:05:07", "09:05:17"}, plat::EncodeTime(9, 5, 7, 0), plat::EncodeTime(9, 5, 17, 0), false},
  };
  const TGraphTypeSet zvt{gtVoltage, gtOhmic, gtTemperature}, zv{gtVoltage, gtOhmic}, v{gtVoltage};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    qmtest::TempDir dir;
    const fs::path file = dir / (std::string("data") + c.ext);
    FileBuilder b;
    b.Add(c.when[0]).Add(c.when[1], {4});  // row 4 has no reading in the second data set
    b.Write(file);

    TDataFile f(file.string(), false, true, false);
    EXPECT_EQ(f.FileType(), TDataFile::GetFileType(file.string()));
    EXPECT_EQ(f.GetStartDate(), c.start);
    EXPECT_EQ(f.GetEndDate(), c.end);
    EXPECT_EQ(f.ColCount(), 29 + 14);
    EXPECT_EQ(f.DataSetCount(), 2);
    EXPECT_EQ(f.DiscoveredRowCount(), 9);
    ASSERT_EQ(f.Batteries().Count(), 1);
    const TGridBattery& bat = *f.Batteries()[0];
    EXPECT_EQ(bat.Name, "Battery 1");
    ASSERT_EQ(bat.Strings().Count(), 2);
    const TGridString& s1 = *bat.Strings()[0];
    const TGridString& s2 = *bat.Strings()[1];
    EXPECT_EQ(s1.Name, "String 1");
    EXPECT_EQ(s2.Number, 2);

    std::vector<ChannelSummary> expect1{{"CT", "CT1", 1, {gtCurrent}}, {"TP", "TP1", 2, {gtTemperature}},
                                        {"Jar", "J1", 3, zvt}};
    if (!c.charge) expect1.push_back({"Jar", "2 - 3", 4, zv});
    expect1.push_back({"Jar", "J4", 5, v});
    expect1.push_back({"Ripple", "", -1, {gtRippleVoltage}});
    EXPECT_EQ(Channels(s1), expect1);
    EXPECT_EQ(Channels(s2),
              (std::vector<ChannelSummary>{{"Jar", "K1", 7, zv}, {"Ripple", "", -1, {gtRippleVoltage}}}));
    const std::vector<int> slots = c.charge ? std::vector<int>{1, 2, 3, 5, 7} : std::vector<int>{1, 2, 3, 4, 5, 7};
    EXPECT_EQ(FilledSlots(f.Channels()), slots);
    EXPECT_EQ(f.Channels()[3]->Parent(), &s1);
    // Limits are read only when asked for.
    EXPECT_EQ(f.Channels()[3]->GetHighLimit(gtVoltage), 0);
  }
}

TEST(TDataFile, AlarmLevelsAreReadFromTheRowsWhenAsked) {
  qmtest::TempDir dir;
  const fs::path file = dir / "history2019.his";
  WriteHistory(file, plat::EncodeDate(2019, 1, 1), 3);
  TDataFile f(file.string(), false, false, false);
  f.Discover({dsAlarmLevels});
  struct Case {
    int row;
    TGraphType type;
    double low, high;
  } cases[] = {
      {1, gtCurrent, 50, -300},   {2, gtTemperature, 5, 40}, {3, gtVoltage, 1.9, 2.4}, {3, gtOhmic, 0.2, 0.8},
      {3, gtTemperature, 5, 35},  {4, gtOhmic, 0, 0.81},     {5, gtVoltage, 1.92, 2.42}, {5, gtTemperature, 0, 0},
  };
  for (const auto& c : cases) {
    TGridChannel* ch = f.Channels()[c.row];
    ASSERT_NE(ch, nullptr) << c.row;
    EXPECT_DOUBLE_EQ(ch->GetLowLimit(c.type), c.low) << c.row << " " << int(c.type);
    EXPECT_DOUBLE_EQ(ch->GetHighLimit(c.type), c.high) << c.row << " " << int(c.type);
  }
  // Without discovery at construction the dates are the grid's (nothing loaded: none).
  EXPECT_EQ(f.GetStartDate(), TDateTime());
}

// History files repair a last data set whose year did not move on; files counted in seconds do not.
TEST(TDataFile, DayIncrementFilesRepairTheYearOfTheirLastDate) {
  qmtest::TempDir dir;
  for (const char* name : {"h.his", "h.dly"}) {
    FileBuilder b;
    b.Add(Day(2019, 12, 30)).Add(Day(2019, 12, 31)).Add(Day(2019, 1, 1));
    b.Write(dir / name);
  }
  TDataFile his((dir / "h.his").string(), false, true, false);
  EXPECT_EQ(his.GetStartDate(), plat::EncodeDate(2019, 12, 30));
  EXPECT_EQ(his.GetEndDate(), plat::EncodeDate(2020, 1, 1));
  EXPECT_EQ(his.GetDatasetCount(plat::EncodeDate(2019, 12, 31), plat::EncodeDate(2020, 1, 1)), 2);
  TDataFile dly((dir / "h.dly").string(), false, true, false);
  EXPECT_EQ(dly.GetEndDate(), plat::EncodeDate(2019, 1, 1));
}

TEST(TDataFile, DatasetCountBetweenTwoDates) {
  qmtest::TempDir dir;
  FileBuilder b;
  b.Add(Day(2019, 3, 1)).Add(Day(2019, 3, 2)).Add("not a date").Add(Day(2019, 3, 4)).Add(Day(2019, 3, 3));
  b.Write(dir / "h.his");
  DebugCapture debug;
  TDataFile f((dir / "h.his").string(), false, true, false);
  struct Case {
    int fromDay, toDay, count;
  } cases[] = {{1, 4, 4}, {2, 2, 1}, {5, 9, 0}, {0, 1, 1}, {4, 4, 1}, {2, 1, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(f.GetDatasetCount(plat::EncodeDate(2019, 3, 1) + (c.fromDay - 1), plat::EncodeDate(2019, 3, 1) + (c.toDay - 1)),
              c.count)
        << c.fromDay << ".." << c.toDay;
  EXPECT_GE(debug.Count("TDataFile.GetDatasetCount "), 1);
}

// The data sets of a discovered file are counted from what discovery read: the window counts them
// at each open, and the grid read the file's first two rows again for it (megabytes of a day's
// file, on the window's thread). Once loaded, the grid's own count is the same.
TEST(TDataFile, ADiscoveredFileCountsItsDataSetsWithoutReadingItAgain) {
  qmtest::TempDir dir;
  FileBuilder b;
  b.Add("09:00:00").Add("09:00:10").Add("09:00:20");
  for (const char* name : {"d.dis", "d.his", "d.dly", "d.qmd"}) {
    SCOPED_TRACE(name);
    b.Write(dir / name);
    TDataFile f((dir / name).string(), false, true, true);
    EXPECT_EQ(f.DataSetCount(), 3);
    EXPECT_EQ(f.LoadedData(), ldNone);
    const TQMDataGrid& grid = f;
    EXPECT_EQ(grid.DataSetCount(), 3);
    EXPECT_NE(f.LoadedData(), ldNone);
    EXPECT_EQ(f.DataSetCount(), 3);
  }
}

TEST(TDataFile, FailingRowsAreSkippedAndMissingFilesRefused) {
  qmtest::TempDir dir;
  std::vector<std::string> rows = Config();
  rows.push_back("1,1,1,3,1,Z,,,,1,1,ZV,B,S,Big,300,1,1,,02.20,,,,,,,,,");
  rows.push_back("1,1,1,3,2,Z,,,,1,1,ZV,B,S,Text,x,1,1,,02.20,,,,,,,,,");
  rows.push_back("1,1,1,3,3,Z,,,,1,1,ZV,B,S,Zero,1,0,1,,02.20,,,,,,,,,");
  rows.push_back("1,1,1,3,4,Z,,,,1,1,ZV,B,S,Wide,1,256,1,,02.20,,,,,,,,,");
  FileBuilder b(rows);
  b.Add(Day(2019, 3, 1));
  b.Write(dir / "h.his");
  DebugCapture debug;
  TDataFile f((dir / "h.his").string(), false, true, false);
  EXPECT_EQ(debug.Count("out of range"), 4);
  EXPECT_EQ(f.Batteries().Count(), 1);
  EXPECT_EQ(f.Batteries()[0]->Strings().Count(), 2);
  EXPECT_EQ(f.DiscoveredRowCount(), 9);
  EXPECT_EQ(f.Channels().Count(), 8);

  const std::string missing = (dir / "none.his").string();
  try {
    TDataFile m(missing, false, true, false);
    ADD_FAILURE() << "no error";
  } catch (const EDataFile& e) {
    EXPECT_EQ(std::string(e.what()), "File not found: " + missing);
  }
  // Not a grid file: the grid's own error.
  qmtest::WriteFile(dir / "text.his", "hello\r\n");
  EXPECT_THROW(TDataFile((dir / "text.his").string(), false, true, false), EGridFileError);
}

// Discovery keeps only the size; with load on demand every cell comes from the file when asked.
TEST(TDataFile, ReadingsLoadOnDemand) {
  qmtest::TempDir dir;
  const fs::path file = dir / "h.his";
  FileBuilder b;
  b.Add(Day(2019, 3, 1)).Add(Day(2019, 3, 2));
  b.Write(file);
  TDataFile lazy(file.string(), false, true, true);
  EXPECT_EQ(lazy.LoadedData(), ldNone);
  EXPECT_EQ(lazy.GetCells(29 + 7 + 3, 3), b.g.GetCells(29 + 7 + 3, 3));
  EXPECT_EQ(lazy.RowCount(), 9);
  EXPECT_EQ(lazy.DataSetCount(), 2);

  TDataFile eager(file.string(), false, true, false);
  EXPECT_EQ(eager.GetCells(29 + 7 + 3, 3), "");
  EXPECT_EQ(eager.DataSetCount(), 2);
  // Discovering again forgets what was loaded and finds the same equipment once.
  lazy.Discover();
  EXPECT_EQ(lazy.Batteries()[0]->Strings()[0]->Jars().Count(), 3);
  EXPECT_EQ(lazy.GetCells(14, 3), "J1");
}

// A discovered file that loads on demand holds only its size: an edit or a write first loads the
// whole file, so that neither the edit nor the written file leaves a reading out.
TEST(TDataFile, EditsAndWritesOfADiscoveredFileKeepItsReadings) {
  qmtest::TempDir dir;
  const fs::path file = dir / "h.his", copy = dir / "copy.his";
  FileBuilder b;
  b.Add(Day(2019, 3, 1)).Add(Day(2019, 3, 2));
  b.Write(file);
  auto rows = [](const TQMDataGrid& g) {
    std::vector<TCellList> out;
    for (int r = 0; r < g.RowCount(); ++r) out.push_back(g.GetRow(r));
    return out;
  };
  struct Case {
    const char* what;
    void (*edit)(TQMDataGrid&);  // none: written as discovered
    void (*expect)(TQMDataGrid&);
  } cases[] = {
      {"written as discovered", nullptr, [](TQMDataGrid&) {}},
      {"a label set", [](TQMDataGrid& g) { g.SetCells(14, 4, "J2"); },
       [](TQMDataGrid& g) { g.SetCells(14, 4, "J2"); }},
      {"a reading set", [](TQMDataGrid& g) { g.SetCells(29 + 7 + 3, 5, "2.999"); },
       [](TQMDataGrid& g) { g.SetCells(29 + 7 + 3, 5, "2.999"); }},
      {"a row added", [](TQMDataGrid& g) { g.SetRowCount(g.RowCount() + 1); },
       [](TQMDataGrid& g) { g.SetRowCount(g.RowCount() + 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TDataFile lazy(file.string(), false, true, true);
    EXPECT_FALSE(lazy.Dirty());
    if (c.edit) {
      c.edit(lazy);
      EXPECT_EQ(lazy.LoadedData(), ldAll);
      EXPECT_TRUE(lazy.Dirty());
      EXPECT_EQ(lazy.GetCells(29 + 7 + 3, 3), b.g.GetCells(29 + 7 + 3, 3));
    }
    lazy.WriteToFile(copy.string());
    EXPECT_FALSE(lazy.Dirty());
    TQMDataGrid expected, back;
    b.g.CopyTo(expected);
    c.expect(expected);
    back.LoadFromFile(copy.string(), false);
    EXPECT_EQ(rows(back), rows(expected));
  }
  // Without load on demand the grid holds what the program gives it: the size, blank cells.
  TDataFile eager(file.string(), false, true, false);
  EXPECT_FALSE(eager.Dirty());
  eager.SetCells(14, 3, "J1");
  EXPECT_EQ(eager.LoadedData(), ldNone);
  EXPECT_EQ(eager.GetCells(29 + 3, 3), "");
  EXPECT_EQ(eager.ColCount(), 29 + 7 * 2);
}

TEST(TDataFile, IteratorsOverTheFileAndOverTheGrid) {
  qmtest::TempDir dir;
  // A quoted cell holding a comma: one cell for the iterator, two (quotes kept) for the grid.
  qmtest::WriteFile(dir / "q.his", "PC,\"A,B\",\"say \"\"hi\"\"\",,x,\r\nPC2,plain\n");
  TFileIterator it((dir / "q.his").string(), false);
  EXPECT_EQ(it.GetRowIdx(), -1);
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(it.GetRow().Line()->Cells(), (TCellList{"PC", "A,B", "say \"hi\"", "", "x", ""}));
  EXPECT_EQ(it.GetRow().Cell(1), "A,B");
  TQMDataGrid g;
  g.LoadFromFile((dir / "q.his").string(), false);
  EXPECT_EQ(g.GetRow(0), (TCellList{"PC", "\"A", "B\"", "\"say \"\"hi\"\"\"", "", "x", ""}));

  ASSERT_TRUE(it.Next());
  EXPECT_EQ(it.GetRowIdx(), 1);
  EXPECT_EQ(it.GetRow().Line()->Cells(), (TCellList{"PC2", "plain"}));
  EXPECT_FALSE(it.Next());
  it.Reset();
  EXPECT_EQ(it.GetRowIdx(), -1);
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(it.GetRowIdx(), 0);
  EXPECT_EQ(it.GetRow().Cell(0), "PC");
  EXPECT_FALSE(TFileIterator((dir / "none.his").string(), false).Next());

  // Encodings as the grid loader reads them: ANSI text, a byte-order mark that makes the whole
  // file UTF-8, and a line that is no UTF-8 in a file read as UTF-8.
  struct Enc {
    std::string bytes;
    bool utf8;
    std::vector<std::string> first;  // first cell of each line
  } encodings[] = {
      {"PC,x\r\n\xE9t\xE9\r\n", false, {"PC", "\xC3\xA9t\xC3\xA9"}},
      {"\xEF\xBB\xBFPC,x\r\n\xC3\xA9t\xC3\xA9\r\n", false, {"PC", "\xC3\xA9t\xC3\xA9"}},
      {"PC,x\r\n\xE9t\xE9\r\n\xC3\xA9\r\n", true, {"PC", "\xC3\xA9t\xC3\xA9", "\xC3\xA9"}},
  };
  for (const auto& e : encodings) {
    qmtest::WriteFile(dir / "enc.his", e.bytes);
    TFileIterator enc((dir / "enc.his").string(), e.utf8);
    std::vector<std::string> first;
    while (enc.Next()) first.push_back(enc.GetRow().Cell(0));
    EXPECT_EQ(first, e.first);
  }

  // A file of rows gets a file iterator; a file of columns is loaded and walked as a grid.
  for (const char* name : {"d.his", "d.qmd"}) {
    FileBuilder b;
    b.Add("09:00:00");
    b.Write(dir / name);
    TDataFile f((dir / name).string(), false, true, false);
    auto iter = f.GetIterator();
    EXPECT_EQ(dynamic_cast<TGridIterator*>(iter.get()) != nullptr, std::string(name) == "d.qmd");
    std::vector<std::string> labels;
    while (iter->Next()) labels.push_back(iter->GetRow().Cell(14));
    EXPECT_EQ(labels, (std::vector<std::string>{"Celllbl", "CT1", "TP1", "J1", "", "J4", "", "K1", "K2"})) << name;
    EXPECT_EQ(iter->GetRowIdx(), 8);
    iter->Reset();
    ASSERT_TRUE(iter->Next());
    EXPECT_EQ(iter->GetRow().Cell(0), "PC");
  }
}

TEST(TDataFile, RotateTurnsARowFormFileIntoColumns) {
  qmtest::TempDir dir;
  FileBuilder b;
  b.Add("09:00:00").Add("09:00:10");
  const fs::path file = dir / "x.tempdis";
  b.Write(file);  // rotated: one line per column
  EXPECT_TRUE(TDataFile::Rotate(file.string()));
  TQMDataGrid back;
  back.LoadFromFile(file.string(), false);
  ASSERT_EQ(back.RowCount(), b.g.RowCount());
  ASSERT_EQ(back.ColCount(), b.g.ColCount());
  for (int r = 0; r < back.RowCount(); ++r) EXPECT_EQ(back.GetRow(r), b.g.GetRow(r)) << r;
  EXPECT_FALSE(TDataFile::Rotate((dir / "none.tempdis").string()));
  EXPECT_EQ(TDataFile::GetExt(ftSurveillance), ".qmd");
  EXPECT_EQ(TDataFile::GetFileType("a.RCH"), ftRecharge);
  EXPECT_EQ(TDataFile::GetFileType("a.txt"), ftHistory);
}

// Cells written under comma-text rules come back whatever they hold.
TEST(TDataFile, CommaTextSplitRoundTripsRandomCells) {
  std::mt19937 rng(1707);
  const std::string alphabet = "ab ,\"'\t;x\xC3\xA9";
  for (int iter = 0; iter < 3000; ++iter) {
    TCellList cells(1 + rng() % 6);
    for (auto& c : cells)
      for (size_t n = rng() % 6; n > 0; --n) c += alphabet[rng() % alphabet.size()];
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) line += ',';
      std::string quoted = "\"";
      for (char ch : cells[i]) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      line += quoted + "\"";
    }
    ASSERT_EQ(TFileIterator::SplitCommaText(line), cells) << line;
  }
}

// Lines of cells as files hold them (numbers of every form, dates, blanks, empty cells, a comma at
// the end, ANSI and UTF-8 letters), read by the file iterator and by the grid loader, an
// independent reader that splits at every comma: the same cells. What a row reads from them is
// what it reads from the same texts held one string a cell: numbers in place, and the data sets'
// dates read in one pass.
TEST(TDataFile, TheFileIteratorReadsEveryLineWithoutQuotesAsTheGridLoaderDoes) {
  qmtest::TempDir dir;
  std::mt19937 rng(116);
  const std::string pieces[] = {"",       "0",     "1.5",     "-2.25",  "+3",         " 4 ",      "1e300", "-1E-5",
                                "..5",    "1..5",  "x",       "nan",    "12:00:01",   "1/2/2019", "25:61:61",
                                "\xE9t\xE9", "\xC3\xA9", "31/12/2019 23:59:59", "99999999999999999999"};
  const fs::path file = dir / "lines.dis";
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::string bytes = "PC";
    for (int line = 0; line < 4; ++line) {
      if (line > 0) bytes += round % 3 ? "\r\n" : "\n";
      for (int c = 0, n = static_cast<int>(rng() % 60); c < n; ++c)
        bytes += (line == 0 && c == 0 ? "," : c ? "," : "") + pieces[rng() % std::size(pieces)];
    }
    qmtest::WriteFile(file, bytes);
    const bool utf8 = round % 2;
    TQMDataGrid grid(utf8);
    grid.LoadFromFile(file.string(), false, utf8, ldAll);
    TFileIterator it(file.string(), utf8);
    int rows = 0;
    while (it.Next()) {
      const TDataRow& row = it.GetRow();
      const int r = it.GetRowIdx();
      ASSERT_EQ(r, rows++);
      ASSERT_LE(row.CellCount(), grid.ColCount());
      TCellList cells;  // the line's own
      for (int c = 0; c < grid.ColCount(); ++c) {
        const std::string cell = row.Cell(c);
        ASSERT_EQ(cell, grid.GetCells(c, r)) << "row " << r << " cell " << c;
        const std::optional<double> value = row.CellValue(c);
        ASSERT_EQ(value.has_value(), !cell.empty());
        if (value) {
          ASSERT_EQ(*value, SafeStrToFloat(cell));
        }
        if (c < row.CellCount()) cells.push_back(cell);
      }
      TDataRow held;
      held.AssignItems(cells);
      const std::vector<double> dates = row.GetDatasetDates();
      ASSERT_EQ(static_cast<int>(dates.size()), std::max(held.DatasetCount(), 0));
      for (int i = 0; i < held.DatasetCount(); ++i) {
        double date = std::nan("");
        try {
          date = held.GetDatasetDate(i).value;
        } catch (const std::exception&) {
        }
        ASSERT_EQ(std::isnan(dates[static_cast<size_t>(i)]), std::isnan(date)) << i;
        if (!std::isnan(date)) {
          ASSERT_EQ(dates[static_cast<size_t>(i)], date) << i;
        }
      }
    }
    EXPECT_EQ(rows, grid.RowCount());
  }
}

// Mutated files of three layouts: discovery either succeeds or raises, the tree it builds is
// sound, and iterators stop at the end.
TEST(TDataFile, MutatedFilesNeverBreakDiscovery) {
  qmtest::TempDir dir;
  FileBuilder b;
  b.Add(Day(2019, 3, 1)).Add(Day(2019, 3, 2), {4});
  b.Write(dir / "base.his");
  const std::string base = qmtest::ReadFile(dir / "base.his");
  TDataFile reference((dir / "base.his").string(), false, true, false);
  std::mt19937 rng(4242);
  const std::string specials[] = {",", "\"", "\r\n", "\n", "0", "-1", "256", "300", "Z", "C", "T", "ZVTR",
                                  "", "99999999999", "1/1/2019", "\xFF", std::string(1, '\0')};
  int discovered = 0;
  for (int iter = 0; iter < 1500; ++iter) {
    std::string bytes = base;
    for (int m = 1 + rng() % 4; m > 0; --m) {
      size_t at = rng() % (bytes.size() + 1);
      switch (rng() % 4) {
        case 0: bytes.insert(at, specials[rng() % std::size(specials)]); break;
        case 1: if (at < bytes.size()) bytes[at] = static_cast<char>(rng()); break;
        case 2: bytes.erase(at, rng() % 40); break;
        default: bytes.resize(at); break;
      }
    }
    const char* exts[] = {".his", ".dis", ".qmd"};
    const fs::path file = dir / (std::string("m") + exts[iter % 3]);
    qmtest::WriteFile(file, bytes);
    try {
      TDataFile f(file.string(), iter % 2 == 0, true, iter % 5 == 0);
      ++discovered;
      for (int i = 0; i < f.Channels().Count(); ++i)
        if (TGridChannel* c = f.Channels()[i]) {
          ASSERT_EQ(c->RowIdx, i);
        }
      (void)f.Batteries().MatchesConfig(reference.Batteries());
      (void)f.GetDatasetCount(TDateTime(0), TDateTime(1e6));
      auto it = f.GetIterator();
      int rows = 0;
      while (it->Next() && rows < 10000) ++rows;
      ASSERT_LT(rows, 10000);
    } catch (const std::exception&) {
      // Refused with an error: acceptable for a damaged file.
    }
  }
  EXPECT_GT(discovered, 500);
}
