// Round trips of grid files: what a grid loads, at any level and in either encoding, it writes back
// so that the next load gives the same cells; edits on a partly loaded grid survive loading the
// rest; history dates do not move on a load and save.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/files/QMDataGrid.h"
#include "core/files/tests/GridTestData.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

using namespace gridtest;

namespace {

constexpr TQMLoadedData kLevels[] = {ldDates, ldConfig, ldConfigDates, ldAll};
const std::string kBom = "\xEF\xBB\xBF";

// Row 2 of a configuration with one data set: `label` as battery label (column 12) and `reading`
// as its voltage (column 32).
std::string FileWith(const std::string& label, const std::string& reading) {
  std::string row = kZRow;
  row.replace(row.find(",1,1,1,1,1,1,,02.20"), 2, "," + label);
  return Lines({kHeader + ",Date/time,Current,Temp,Volt,Res,Hydgn,Blank", kClampRow + ",14:05:09,-12.5,,,,,",
                row + ",,," + reading + ",2.251,,,"});
}

// The first cell where two grids differ, for the failure message.
std::string FirstDifference(const TQMDataGrid& a, const TQMDataGrid& b) {
  if (a.RowCount() != b.RowCount() || a.ColCount() != b.ColCount())
    return "sizes " + std::to_string(a.ColCount()) + "x" + std::to_string(a.RowCount()) + " and " +
           std::to_string(b.ColCount()) + "x" + std::to_string(b.RowCount());
  for (int r = 0; r < a.RowCount(); ++r)
    for (int c = 0; c < a.ColCount(); ++c)
      if (a.GetCells(c, r) != b.GetCells(c, r))
        return "cell (" + std::to_string(c) + ", " + std::to_string(r) + "): \"" + a.GetCells(c, r) +
               "\" and \"" + b.GetCells(c, r) + "\"";
  return "none";
}

}  // namespace

// The whole line decides whether it is UTF-8, so a label reads the same at every level, also when
// the bytes that are not UTF-8 lie beyond the configuration columns; and so after a write.
TEST(GridRoundTrip, ALineIsDecodedTheSameAtEveryLevel) {
  struct Case {
    std::string name, label, reading, expected;
  } cases[] = {
      {"UTF-8 in the configuration, ANSI in a reading", "\xC3\xA9", "\xE9", "\xC3\x83\xC2\xA9"},
      {"UTF-8 throughout", "\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"ANSI in the configuration, UTF-8 in a reading", "\xE9", "\xC3\xA9", "\xC3\xA9"},
      {"ANSI throughout", "\xE9", "21.3", "\xC3\xA9"},
  };
  qmtest::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / "batconfig.cfg").string();
    for (TQMLoadedData level : kLevels) {
      qmtest::WriteFile(path, FileWith(c.label, c.reading));
      TQMDataGrid g(true, path);
      g.LoadFromFile(path, false, true, level);
      if (level == ldDates) continue;  // row 2 is not loaded
      EXPECT_EQ(g.GetCells(12, 2), c.expected) << "level " << int(level);
      g.WriteToFile(path);
      TQMDataGrid again(true, path);
      again.LoadFromFile(path, false, true, level);
      EXPECT_EQ(again.GetCells(12, 2), c.expected) << "level " << int(level) << " after a write";
    }
  }
}

// A file is written back in the encoding it was read in: a UTF-8 file with a byte-order mark
// stays one in an ANSI grid, and cells that ANSI cannot hold are written in UTF-8 with a mark
// rather than as '?'.
TEST(GridRoundTrip, NoCharacterIsLostToTheEncoding) {
  const std::string omega = "\xCE\xA9";  // not in Windows-1252
  qmtest::TempDir dir;
  const std::string path = (dir / "batconfig.cfg").string();

  qmtest::WriteFile(path, kBom + FileWith(omega, "2.1"));
  TQMDataGrid bom(false, path);
  bom.LoadFromFile(path, false);
  EXPECT_EQ(bom.GetCells(12, 2), omega);
  bom.WriteToFile(path);
  EXPECT_EQ(qmtest::ReadFile(path), kBom + FileWith(omega, "2.1"));

  qmtest::WriteFile(path, FileWith("A", "2.1"));
  TQMDataGrid ansi(false, path);
  ansi.LoadFromFile(path, false);
  ansi.SetCells(13, 2, omega);
  ansi.WriteToFile(path);
  EXPECT_EQ(qmtest::ReadFile(path).substr(0, 3), kBom);
  TQMDataGrid reread(false, path);
  reread.LoadFromFile(path, false);
  EXPECT_EQ(Cells(reread), Cells(ansi));

  // Appending such cells to an ANSI file cannot mark it: refused, and the grid stays dirty.
  const std::string rec = (dir / "rec.qmd").string();
  TQMDataGrid tail(false, rec);
  tail.SetCells(0, 0, "PC");
  tail.SetCells(1, 0, omega);
  EXPECT_THROW(tail.WriteToFile(rec, {goRotate, goAppend}), EGridFileError);
  EXPECT_TRUE(tail.Dirty());
  EXPECT_FALSE(std::filesystem::exists(rec) && !qmtest::ReadFile(rec).empty());
}

// Cells set on a grid that holds part of its file are kept when the rest is loaded, by a reading
// access or by the write, and the write clears Dirty only with them written.
TEST(GridRoundTrip, CellsSetOnAPartlyLoadedGridAreKept) {
  qmtest::TempDir dir;
  const std::string path = (dir / "history2019.his").string();
  TQMDataGrid full;
  FillHistory(full, 8, 20);
  struct Edit {
    int col, row;
    std::string text;
  } edits[] = {{14, 5, "new label"}, {40, 5, "9.999"}, {33, 6, ""}, {29 + 7 * 22, 3, "2.5"}};
  for (TQMLoadedData level : {ldNone, ldDates, ldConfig, ldConfigDates, ldAll}) {
    SCOPED_TRACE(int(level));
    full.WriteToFile(path);
    TQMDataGrid g(false, path);
    g.SetLoadOnDemand(true);
    if (level != ldNone) g.LoadFromFile(path, false, false, level);
    TQMDataGrid expected;
    if (level == ldNone) {
      // Nothing of the file loaded: the grid holds only what is set, nothing is read over it.
      g.SetCells(0, 0, "PC");
      expected.SetCells(0, 0, "PC");
    } else {
      full.CopyTo(expected);
    }
    for (const auto& e : edits) {
      g.SetCells(e.col, e.row, e.text);
      expected.SetCells(e.col, e.row, e.text);
      EXPECT_EQ(g.GetCells(41, 7), expected.GetCells(41, 7));  // a reading access in between
    }
    EXPECT_EQ(Cells(g), Cells(expected));
    g.WriteToFile(path);
    EXPECT_FALSE(g.Dirty());
    TQMDataGrid reread(false, path);
    reread.LoadFromFile(path, false);
    EXPECT_EQ(Cells(reread), Cells(expected));
  }
}

// History dates survive loading and saving unchanged, at every level that holds them, while a
// year change that runs backwards is still mended (once).
TEST(GridRoundTrip, HistoryDatesStayOverLoadAndSave) {
  struct Case {
    std::vector<std::string> dates;
    std::string last;  // the last date after every load and save
  } cases[] = {
      {{"1/1/2017"}, "1/1/2017"},
      {{"31/12/2017", "1/1/2017"}, "1/1/2018"},
      {{"30/12/2017", "31/12/2017"}, "31/12/2017"},
      {{"1/1/2017", "1/1/2017"}, "1/1/2018"},
  };
  qmtest::TempDir dir;
  const std::string path = (dir / "history2017.his").string();
  for (const auto& c : cases) {
    for (TQMLoadedData level : {ldDates, ldConfigDates, ldAll}) {
      SCOPED_TRACE(c.dates.back() + " at level " + std::to_string(int(level)));
      std::string header = kHeader, row1 = kClampRow;
      for (const auto& d : c.dates) {
        header += ",Date/Time,Current,Temp,Volt,Imp,Hydgn,Blank";
        row1 += "," + d + ",-1.0,,,,,";
      }
      qmtest::WriteFile(path, Lines({header, row1, kZRow}));
      const int lastCol = 29 + 7 * static_cast<int>(c.dates.size() - 1);
      for (int cycle = 0; cycle < 3; ++cycle) {
        TQMDataGrid g(false, path);
        g.SetLoadOnDemand(true);
        g.LoadFromFile(path, false, false, level);
        EXPECT_EQ(g.GetCells(lastCol, 1), c.last) << "cycle " << cycle;
        g.WriteToFile(path);
      }
    }
  }
}

// Generated and mutated grid files, straight and rotated, of the three kinds, loaded at every level
// in both encodings, written and loaded again: the second load equals the first. Some loads go on
// demand with cells set in between, written over their own file.
TEST(GridRoundTripFuzz, LoadWriteLoadAtEveryLevel) {
  qmtest::FuzzTempFolders inMemory;
  std::mt19937 rng(qmtest::FuzzSeed(61));
  constexpr std::string_view kCellChars = "0123456789./:- ACZTVRy\"\t\xC3\xA9\xE9\x80\xCE\xA9\x81";
  const char* dates[] = {"1/1/2017", "31/12/2016", "2/1/2017", "1/1/2018", "14:05:09", "1/1/0", "x"};
  const char* extensions[] = {".his", ".dly", ".cfg", ".qmd"};
  const char* endings[] = {"\r\n", "\n", "\r"};
  qmtest::TempDir dir;
  int loads = 0;
  for (int iteration = 0; iteration < 300; ++iteration) {
    const std::string ext = extensions[rng() % 4];
    const bool rotate = ext == ".qmd";
    // A grid of random cells under the header, with data sets whose row-1 cells are dates.
    const int sets = static_cast<int>(rng() % 4), rows = 2 + static_cast<int>(rng() % 5);
    const int cols = 29 + 7 * sets;
    std::vector<std::vector<std::string>> grid(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      const int width = r < 2 || rng() % 3 ? cols : static_cast<int>(rng() % (cols + 1));
      for (int c = 0; c < width; ++c) {
        std::string cell;
        if (r == 0) cell = c < 29 ? std::string(ConfigColumnHeaders[static_cast<size_t>(c)]) : "Date/Time";
        else if (r == 1 && c >= 29 && (c - 29) % 7 == 0) cell = dates[rng() % std::size(dates)];
        else cell = qmtest::RandomText(rng, kCellChars, 4);
        grid[static_cast<size_t>(r)].push_back(cell);
      }
    }
    // Lines of the file: rows, or columns when rotated.
    std::vector<std::string> lines;
    const int lineCount = rotate ? cols : rows;
    for (int l = 0; l < lineCount; ++l) {
      std::string line;
      const int cells = rotate ? rows : static_cast<int>(grid[static_cast<size_t>(l)].size());
      for (int k = 0; k < cells; ++k) {
        const auto& row = grid[static_cast<size_t>(rotate ? k : l)];
        const size_t c = static_cast<size_t>(rotate ? l : k);
        line += (k ? "," : "") + (c < row.size() ? row[c] : std::string());
      }
      lines.push_back(line);
    }
    std::string text = rng() % 5 == 0 ? kBom : std::string();
    const char* eol = endings[rng() % 3];
    for (const auto& l : lines) text += l + eol;
    if (iteration % 2) text = qmtest::Mutate(text, rng, ",\r\n\xEF\xBB\xBF\xC3\xE9");

    const std::string name = (dir / ("in" + ext)).string(), copy = (dir / ("out" + ext)).string();
    qmtest::WriteFile(name, text);
    const bool utf8 = rng() % 2;
    SCOPED_TRACE("input: " + text);
    TQMDataGrid all(utf8, name);
    try {
      all.LoadFromFile(name, rotate, utf8, ldAll);
    } catch (const EGridFileError&) {
      continue;  // not a grid file
    }
    // Every level reads its part of the file exactly as the whole load reads it.
    for (TQMLoadedData level : kLevels) {
      TQMDataGrid part(utf8, name);
      part.LoadFromFile(name, rotate, utf8, level);
      ++loads;
      for (int r = 0; r < part.RowCount(); ++r)
        for (int c = 0; c < part.ColCount(); ++c) {
          // Rows 0 and 1 are whole at the levels with dates; the others only the configuration.
          const bool datesRow = r <= 1 && level != ldConfig;
          if (c >= kConfigColCount && !datesRow && level != ldAll) break;
          ASSERT_EQ(part.GetCells(c, r), all.GetCells(c, r)) << "level " << int(level) << " cell " << c << "," << r;
        }
    }
    // Loaded at one level, written and loaded again (every write is flushed to disk: one per file).
    const TQMLoadedData level = kLevels[rng() % 4];
    TQMDataGrid first(utf8, name);
    first.LoadFromFile(name, rotate, utf8, level);
    const auto read = Cells(first);
    first.WriteToFile(copy, rotate ? TQMGridOptionSet{goRotate} : TQMGridOptionSet{});
    TQMDataGrid second(utf8, copy);
    second.LoadFromFile(copy, rotate, utf8, level);
    ASSERT_EQ(Cells(second), read) << "level " << int(level) << ", first difference "
                                   << FirstDifference(second, first);

    if (rng() % 3) continue;
    // On demand: cells set on the partly loaded grid, which is then written over its own file;
    // the file then holds the whole of it with those cells.
    qmtest::WriteFile(copy, text);
    TQMDataGrid whole(utf8, copy), partly(utf8, copy);
    whole.LoadFromFile(copy, rotate, utf8, ldAll);
    partly.SetLoadOnDemand(true);
    partly.LoadFromFile(copy, rotate, utf8, level);
    for (int e = static_cast<int>(rng() % 3); e > 0; --e) {
      const int col = static_cast<int>(rng() % 40), row = 1 + static_cast<int>(rng() % 7);  // not the header
      // Text inside the program is UTF-8: whole characters, some outside Windows-1252.
      const char* pieces[] = {"1", "2.5", "Z", " ", "\xC3\xA9", "\xCE\xA9", ""};
      const std::string cell = std::string(pieces[rng() % 7]) + pieces[rng() % 7];
      partly.SetCells(col, row, cell);
      whole.SetCells(col, row, cell);
    }
    partly.WriteToFile(copy, rotate ? TQMGridOptionSet{goRotate} : TQMGridOptionSet{});
    EXPECT_FALSE(partly.Dirty());
    TQMDataGrid third(utf8, copy);
    third.LoadFromFile(copy, rotate, utf8, ldAll);
    ASSERT_EQ(Cells(third), Cells(whole))
        << "on demand from level " << int(level) << ", first difference " << FirstDifference(third, whole);
  }
  EXPECT_GT(loads, 900);
}
