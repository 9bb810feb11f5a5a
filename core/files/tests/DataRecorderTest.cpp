// Charge data files (names, start, readings appended per pass, the final file read back by Miller
// and by the data-file reader) and the file limit of a folder, checked against find and sort.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "core/files/uDataFile.h"
#include "core/files/uDataFolder.h"
#include "core/files/uDataRecorder.h"
#include "core/model/tests/BatteryTestModel.h"
#include "platform/Files.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

namespace fs = std::filesystem;
using TFileType = TDataRecorder::TFileType;

namespace {

// A battery of one string: a clamp (row 1), a probe (row 2) and five cells (rows 3 to 7) on two
// DCMs; DCM 1 also measures temperature. The configuration grid carries one scan.
struct Episode {
  Episode() : m({Layout()}) {
    m.Dcm(1).Options.Include(dcmOptTemperature);
    TQMDataGrid& g = *m.grid;
    for (int o = 0; o < 7; ++o) g.SetCells(29 + o, 0, ConfigDataSetHeaders[static_cast<size_t>(o)]);
    g.SetCells(29, 1, "9:59:00");
    g.SetCells(30, 1, "-1.0");
    for (int r = 3; r <= 7; ++r) g.SetCells(32, r, "2.230");
  }
  static battest::StringSpec Layout() {
    battest::StringSpec s;
    s.cells = battest::Cells(5);
    s.clamp = true;
    s.probes = 1;
    return s;
  }
  // Readings of one pass; `step` makes each pass different.
  void Readings(int step) {
    m.S(0).GetCurrentClamps(0)->SetCurrent(-12.5 - step);
    m.S(0).GetTemperatureProbes(0)->SetReading(25.0);
    for (int c = 0; c < 5; ++c) m.Cell(0, c).SetVoltage(2.2 + c * 0.011 + step * 0.001, 1, 0);
    for (int c = 0; c < 4; ++c) m.Cell(0, c).SetTemperature(21.3);
    m.Dcm(1).Data.Ripple = 0.012;
    m.Dcm(2).Data.Ripple = 0.02;
  }
  battest::Model m;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

}  // namespace

TEST(TDataRecorder, CreateFileNamesAFreeTemporaryFile) {
  celltest::Clock clock;
  clock.Set(plat::EncodeDateTime(2017, 5, 4, 10, 15, 30, 0));
  qmtest::TempDir dir;
  TDataRecorder rec(dir.str());
  EXPECT_EQ(rec.CreateFile(TFileType::ftRecharge, "Bank A/1"), dir.str() + "/17-05-04_10-15-30_Bank A_1.temprch");
  const std::string first = rec.CreateFile(TFileType::ftDischarge, "  Battery 1 ");
  EXPECT_EQ(first, dir.str() + "/17-05-04_10-15-30_Battery 1.tempdis");
  EXPECT_FALSE(fs::exists(first));  // only named

  // A second battery of the same name in the same second gets a file of its own.
  qmtest::WriteFile(first, "x");
  EXPECT_EQ(rec.CreateFile(TFileType::ftDischarge, "Battery 1"), dir.str() + "/17-05-04_10-15-30_Battery 1_2.tempdis");
  qmtest::WriteFile(dir / "17-05-04_10-15-30_Battery 1_2.tempdis", "x");
  EXPECT_EQ(rec.CreateFile(TFileType::ftDischarge, "Battery 1"), dir.str() + "/17-05-04_10-15-30_Battery 1_3.tempdis");
  // So does one whose final file is already there.
  qmtest::WriteFile(dir / "17-05-04_10-15-30_Bank A_1.rch", "x");
  EXPECT_EQ(rec.CreateFile(TFileType::ftRecharge, "Bank A/1"), dir.str() + "/17-05-04_10-15-30_Bank A_1_2.temprch");

  struct Case {
    TFileType type;
    const char* ext;
  } cases[] = {{TFileType::ftRecharge, "rch"},
               {TFileType::ftDischarge, "dis"},
               {TFileType::ftSurveillance, "qmd"},
               {TFileType::ftHistory, "his"},
               {static_cast<TFileType>(9), ""}};
  for (const auto& c : cases) EXPECT_EQ(TDataRecorder::Extension(c.type), c.ext);
  EXPECT_EQ(TDataRecorder::GetFileType(ctRecharge), TFileType::ftRecharge);
  EXPECT_EQ(TDataRecorder::GetFileType(ctDischarge), TFileType::ftDischarge);
}

TEST(TDataRecorder, FillGridTakesTheBatterysPresentReadings) {
  Episode e;
  e.m.clock.Set(plat::EncodeDateTime(2024, 3, 14, 9, 5, 7, 0));
  e.Readings(0);
  TQMDataGrid g;
  g.SetRowCount(e.m.grid->RowCount());
  TDataRecorder::FillGrid(e.m.B(), g);
  std::vector<TCellList> rows;
  for (int r = 0; r < g.RowCount(); ++r) rows.push_back(g.GetRow(r));
  EXPECT_EQ(rows, (std::vector<TCellList>{
                      {"Date/Time", "Current", "Temp", "Volt", "Imp", "Hydgn", "Blank"},
                      {"9:05:07", "-12.5", "", "", "", "", ""},
                      {"", "", "25.0", "", "", "", ""},
                      {"", "", "21.3", "2.2", "", "", "0.012"},
                      {"", "", "21.3", "2.211", "", "", ""},
                      {"", "", "21.3", "2.222", "", "", ""},
                      {"", "", "21.3", "2.233", "", "", ""},
                      {"", "", "", "2.244", "", "", "0.02"},
                  }));
  // A row beyond the grid grows it.
  TQMDataGrid small;
  TDataRecorder::FillGrid(e.m.B(), small);
  EXPECT_EQ(small.RowCount(), 8);
}

// Initialize, three passes and Finalize give a discharge file that Miller reads as one record per
// configuration row with the configuration and four data sets, and that the data-file reader
// reads back to the values written.
TEST(TDataRecorder, EpisodeFileReadsBackInMillerAndTheDataFileReader) {
  ASSERT_TRUE(qmtest::HaveTool("mlr")) << "mlr (Miller) is needed to check charge files";
  Episode e;
  qmtest::TempDir dir;
  TDataRecorder rec(dir.str());
  e.m.clock.Set(plat::EncodeDateTime(2024, 3, 14, 10, 0, 0, 0));
  const std::string temp = rec.CreateFile(TFileType::ftDischarge, e.m.B().battery_name());
  rec.Initialize(temp, *e.m.grid, 35);
  std::vector<TQMDataGrid> passes(3);
  for (int p = 0; p < 3; ++p) {
    e.m.clock.AdvanceSeconds(10);
    e.Readings(p);
    EXPECT_TRUE(rec.AddData(e.m.B(), temp, e.m.grid->RowCount()));
    passes[static_cast<size_t>(p)].SetRowCount(e.m.grid->RowCount());
    TDataRecorder::FillGrid(e.m.B(), passes[static_cast<size_t>(p)]);
  }
  // The temporary file is the row form: one line per column.
  EXPECT_EQ(Lines(qmtest::ReadFile(temp)).size(), 29u + 7 * 4);

  const std::string final = rec.Finalize(TFileType::ftDischarge, temp);
  EXPECT_EQ(final, plat::ChangeFileExt(temp, ".dis"));
  EXPECT_FALSE(fs::exists(temp));

  auto out = qmtest::Run("mlr --icsv --implicit-csv-header --allow-ragged-csv-input --ojson --infer-none cat " +
                         qmtest::ShellQuote(final));
  ASSERT_EQ(out.exitCode, 0);
  auto records = nlohmann::json::parse(out.output);
  ASSERT_EQ(records.size(), static_cast<size_t>(e.m.grid->RowCount()));
  auto field = [&](int row, int col) { return records[static_cast<size_t>(row)][std::to_string(col + 1)].get<std::string>(); };
  for (const auto& r : records) EXPECT_EQ(r.size(), 29u + 7 * 4);
  for (int c = 0; c < 29; ++c) EXPECT_EQ(field(0, c), ConfigColumnHeaders[static_cast<size_t>(c)]);
  const char* heads[] = {"Date/Time", "Current", "Temp", "Volt", "Imp", "Hydgn", "Blank"};
  for (int o = 0; o < 7; ++o) {
    EXPECT_EQ(field(0, 29 + o), ConfigDataSetHeaders[static_cast<size_t>(o)]);  // the scan before the episode
    for (int p = 1; p <= 3; ++p) EXPECT_EQ(field(0, 29 + 7 * p + o), heads[o]);
  }
  for (int r = 1; r < e.m.grid->RowCount(); ++r) {
    EXPECT_EQ(field(r, 14), e.m.grid->GetCells(14, r));
    EXPECT_EQ(field(r, 32), e.m.grid->GetCells(32, r));
    for (int p = 0; p < 3; ++p)
      for (int o = 0; o < 7; ++o)
        EXPECT_EQ(field(r, 29 + 7 * (p + 1) + o), passes[static_cast<size_t>(p)].GetCells(o, r)) << r << "/" << p;
  }
  EXPECT_EQ(field(1, 36), "10:00:10");
  EXPECT_EQ(field(1, 50), "10:00:30");

  TDataFile f(final, false, true, true);
  EXPECT_EQ(f.DataSetCount(), 4);
  EXPECT_EQ(f.GetStartDate(), plat::EncodeTime(9, 59, 0, 0));
  EXPECT_EQ(f.GetEndDate(), plat::EncodeTime(10, 0, 30, 0));
  EXPECT_EQ(f.Batteries()[0]->Strings()[0]->Jars().Count(), 5);
  EXPECT_EQ(f.GetCells(29 + 21 + 3, 7), passes[2].GetCells(3, 7));
}

// From the episode's start to its end the file cannot be written: the disk is full (a file-size
// limit of one byte, also for the superuser) or the program folder is read-only. Nothing is lost:
// its start and readings wait in memory, the file cannot be finished yet, and once the fault is
// over the next pass writes them all in order and the file is finished with every data set
// (before, the episode had no file at all; in a read-only folder its start raised).
TEST(TDataRecorder, WhileTheFileCannotBeWrittenTheReadingsWaitAndTheFileIsFinishedAfterwards) {
  struct Fault {
    const char* what;
    std::function<std::function<void()>(const qmtest::TempDir&)> begin;  // returns its end
  } faults[] = {
      {"a full disk",
       [](const qmtest::TempDir&) {
         auto full = std::make_shared<qmtest::ScopedFullDisk>();
         return std::function<void()>([full] { full->End(); });
       }},
      {"a read-only folder",
       [](const qmtest::TempDir& dir) {
         auto readOnly = std::make_shared<qmtest::ScopedReadOnlyFolder>(dir.path());
         EXPECT_TRUE(readOnly->ok()) << "the folder could not be made read-only";
         return std::function<void()>([readOnly] { readOnly->End(); });
       }},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    Episode e;
    qmtest::TempDir dir;
    TDataRecorder rec(dir.str());
    const std::string temp = rec.CreateFile(TFileType::ftDischarge, e.m.B().battery_name());
    std::vector<TQMDataGrid> passes(3);
    auto pass = [&](int p) {
      e.m.clock.AdvanceSeconds(10);
      e.Readings(p);
      passes[static_cast<size_t>(p)].SetRowCount(e.m.grid->RowCount());
      TDataRecorder::FillGrid(e.m.B(), passes[static_cast<size_t>(p)]);
      return rec.AddData(e.m.B(), temp, e.m.grid->RowCount());
    };
    {
      std::function<void()> end = f.begin(dir);
      bool started = true, first = true, second = true;
      std::string finished = "?";
      EXPECT_NO_THROW({
        started = rec.Initialize(temp, *e.m.grid, 35);
        first = pass(0);
        second = pass(1);
        finished = rec.Finalize(TFileType::ftDischarge, temp);
      });
      const bool written = fs::exists(temp);
      end();
      EXPECT_FALSE(started);
      EXPECT_FALSE(first);
      EXPECT_FALSE(second);
      EXPECT_EQ(finished, "");
      EXPECT_FALSE(written);
    }
    EXPECT_TRUE(rec.HasWaiting(temp));
    EXPECT_TRUE(pass(2));
    EXPECT_FALSE(rec.HasWaiting(temp));
    // Said once when it began to wait (the line itself waited in the log) and once when written.
    EXPECT_EQ(e.m.LogCount("waits in memory until the file can be written"), 1);
    EXPECT_EQ(e.m.LogCount("that waited for the disk is written"), 1);
    const std::string final = rec.Finalize(TFileType::ftDischarge, temp);
    ASSERT_EQ(final, plat::ChangeFileExt(temp, ".dis"));
    TQMDataGrid back;
    back.LoadFromFile(final, false);
    ASSERT_EQ(back.ColCount(), 29 + 7 * 4);
    for (int p = 0; p < 3; ++p)
      for (int r = 1; r < e.m.grid->RowCount(); ++r)
        EXPECT_EQ(back.GetCells(29 + 7 * (p + 1) + 3, r), passes[static_cast<size_t>(p)].GetCells(3, r)) << p << "/" << r;
  }
}

// An episode that began before the folder became read-only: its readings still reach the
// temporary file, which exists, but the final file cannot be made. The controller tries again after
// every pass: the failure is logged once, and the file is finished once the folder takes it.
TEST(TDataRecorder, AFinalFileThatCannotBeMadeYetIsSaidOnceHoweverOftenItIsTried) {
  Episode e;
  qmtest::TempDir dir;
  TDataRecorder rec(dir.str());
  const std::string temp = rec.CreateFile(TFileType::ftDischarge, e.m.B().battery_name());
  ASSERT_TRUE(rec.Initialize(temp, *e.m.grid, 35));
  {
    qmtest::ScopedReadOnlyFolder readOnly(dir.path());
    ASSERT_TRUE(readOnly.ok()) << "the folder could not be made read-only";
    e.Readings(0);
    EXPECT_TRUE(rec.AddData(e.m.B(), temp, e.m.grid->RowCount()));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rec.Finalize(TFileType::ftDischarge, temp), "");
  }
  EXPECT_EQ(e.m.LogCount("Could not turn " + temp), 1);
  EXPECT_EQ(rec.Finalize(TFileType::ftDischarge, temp), plat::ChangeFileExt(temp, ".dis"));
  EXPECT_FALSE(fs::exists(temp));
}

TEST(TDataRecorder, InitializeWithoutADataSetWritesTheConfigurationOnly) {
  Episode e;
  qmtest::TempDir dir;
  TDataRecorder rec(dir.str());
  for (int column : {-1, 0, 20, 34}) {
    const std::string file = (dir / ("c" + std::to_string(column + 1) + ".tempdis")).string();
    rec.Initialize(file, *e.m.grid, column);
    TQMDataGrid back;
    back.LoadFromFile(file, true);
    ASSERT_EQ(back.ColCount(), 29) << column;
    for (int r = 0; r < back.RowCount(); ++r)
      for (int c = 0; c < 29; ++c) EXPECT_EQ(back.GetCells(c, r), e.m.grid->GetCells(c, r));
  }
  // A folder that cannot be written to raises the grid's error.
  qmtest::WriteFile(dir / "plain", "x");
  EXPECT_THROW(rec.Initialize((dir / "plain" / "x.tempdis").string(), *e.m.grid, -1), EGridFileError);
  EXPECT_THROW(rec.AddData(e.m.B(), (dir / "plain" / "x.tempdis").string(), 8), EGridFileError);
}

// The final file is made only where nothing holds its name; otherwise the failure is logged, the
// result is empty and the temporary file stays as it was.
TEST(TDataRecorder, FinalizeKeepsTheTemporaryFileWhenItCannotFinish) {
  Episode e;
  qmtest::TempDir dir;
  TDataRecorder rec(dir.str());
  const std::string temp = (dir / "t.tempdis").string();
  rec.Initialize(temp, *e.m.grid, 35);
  const std::string bytes = qmtest::ReadFile(temp);

  fs::create_directory(dir / "t.dis");
  EXPECT_EQ(rec.Finalize(TFileType::ftDischarge, temp), "");
  EXPECT_EQ(qmtest::ReadFile(temp), bytes);
  EXPECT_EQ(e.m.LogCount("Could not turn " + temp), 1);

  qmtest::WriteFile(dir / "t.rch", "an older file");
  EXPECT_EQ(rec.Finalize(TFileType::ftRecharge, temp), "");
  EXPECT_EQ(qmtest::ReadFile(dir / "t.rch"), "an older file");
  EXPECT_EQ(qmtest::ReadFile(temp), bytes);

  for (TFileType t : {TFileType::ftSurveillance, TFileType::ftHistory}) {
    EXPECT_EQ(rec.Finalize(t, temp), "");
    EXPECT_EQ(qmtest::ReadFile(temp), bytes);
  }
  EXPECT_EQ(rec.Finalize(TFileType::ftDischarge, (dir / "none.tempdis").string()), "");

  fs::remove(dir / "t.dis");
  EXPECT_EQ(rec.Finalize(TFileType::ftDischarge, temp), (dir / "t.dis").string());
  EXPECT_TRUE(TDataRecorder::Delete((dir / "t.dis").string()));
  EXPECT_FALSE(TDataRecorder::Delete((dir / "t.dis").string()));
}

// The survivors are the newest files by their time (before 1970, before September 2001 and equal
// times included), as find and a numeric sort order them; folders are neither counted nor deleted.
// A file's data sets run forward: each is named after the one before it, whatever the wall clock
// did between two passes (back a minute, an hour, forward an hour, across midnight). Read back, the
// file tells its episode's start, the sets taken during it (the grid's set before it left out) and
// the last one's time, counted across midnight; the final file tells the same.
TEST(TDataRecorder, AFilesDataSetsRunForwardAndReadBackAsItsEpisode) {
  Episode e;
  qmtest::TempDir dir;
  TDataRecorder rec(dir.str());
  e.m.clock.Set(plat::EncodeDateTime(2024, 3, 14, 23, 58, 0, 0));
  const std::string temp = rec.CreateFile(TFileType::ftRecharge, "Bank A");
  ASSERT_TRUE(rec.Initialize(temp, *e.m.grid, 35));
  std::vector<std::string> names;
  for (const double step : {0.0, -60.0, -3600.0, 3600.0, 0.0}) {
    e.m.clock.AdvanceSeconds(30);
    e.m.clock.StepSeconds(step);
    e.Readings(0);
    ASSERT_TRUE(rec.AddData(e.m.B(), temp, e.m.grid->RowCount()));
  }
  TQMDataGrid back;
  back.LoadFromFile(temp, true);
  for (int col = 29; col < back.ColCount(); col += 7) names.push_back(back.Cells(col, 1));
  EXPECT_EQ(names, (std::vector<std::string>{"9:59:00", "23:58:30", "23:59:00", "23:59:30", "0:00:00", "0:00:30"}));
  for (const bool final : {false, true}) {
    SCOPED_TRACE(final ? "final" : "temporary");
    const std::string path = final ? rec.Finalize(TFileType::ftRecharge, temp) : temp;
    TDataRecorder::TEpisodeFile file;
    std::string error;
    ASSERT_TRUE(TDataRecorder::ReadEpisodeFile(path, file, error)) << error;
    EXPECT_EQ(file.Type, TFileType::ftRecharge);
    EXPECT_EQ(file.Temporary, !final);
    EXPECT_EQ(file.Label, "Bank A");
    EXPECT_EQ(plat::FormatDateTime("yyyy-mm-dd hh:nn:ss", file.Start), "2024-03-14 23:58:00");
    EXPECT_EQ(file.Sets, 5);
    EXPECT_EQ(plat::FormatDateTime("yyyy-mm-dd hh:nn:ss", file.LastSet), "2024-03-15 00:00:30");
  }
  // A file with no set of its episode ends at its start; names and contents of no episode file are
  // refused.
  const std::string bare = (dir / "24-03-14_10-00-00_Bank B.tempdis").string();
  ASSERT_TRUE(rec.Initialize(bare, *e.m.grid, 35));
  TDataRecorder::TEpisodeFile file;
  std::string error;
  ASSERT_TRUE(TDataRecorder::ReadEpisodeFile(bare, file, error)) << error;
  EXPECT_EQ(file.Sets, 0);
  EXPECT_EQ(file.LastSet, file.Start);
  for (const char* name : {"24-03-14_10-00-00_x.tmp", "24-13-14_10-00-00_x.tempdis", "24-03-14_10-00-00.tempdis",
                           "x24-03-14_10-00-00_x.tempdis", "24-03-14_10-00-00_missing.temprch"}) {
    const std::string path = (dir / name).string();
    if (std::string(name).find("missing") == std::string::npos) qmtest::WriteFile(path, "PC,\r\n");
    EXPECT_FALSE(TDataRecorder::ReadEpisodeFile(path, file, error)) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
}

// Whatever bytes a stopped program left in an episode file (a cut, a repeated piece, a time that is
// no time), reading it back either refuses it or tells a start and a last set not before it.
TEST(TDataRecorder, MutatedEpisodeFilesReadBackOrAreRefused) {
  qmtest::FuzzTempFolders inMemory;
  Episode e;
  qmtest::TempDir dir;
  TDataRecorder rec(dir.str());
  const std::string temp = (dir / "24-03-14_10-00-00_Bank A.tempdis").string();
  ASSERT_TRUE(rec.Initialize(temp, *e.m.grid, 35));
  for (int p = 0; p < 3; ++p) {
    e.m.clock.AdvanceSeconds(20);
    e.Readings(p);
    ASSERT_TRUE(rec.AddData(e.m.B(), temp, e.m.grid->RowCount()));
  }
  const std::string original = qmtest::ReadFile(temp);
  std::mt19937 rng(qmtest::FuzzSeed(132));
  for (int i = 0; i < 300; ++i) {
    const std::string path = (dir / "24-03-14_10-00-00_Fuzz.tempdis").string();
    qmtest::WriteFile(path, qmtest::Mutate(original, rng, ",:\r\n0123456789"));
    TDataRecorder::TEpisodeFile file;
    std::string error;
    if (!TDataRecorder::ReadEpisodeFile(path, file, error)) continue;
    EXPECT_GE(file.LastSet.value, file.Start.value) << i;
    EXPECT_GE(file.Sets, 0) << i;
  }
}

TEST(TDataFolder, LimitFileCountKeepsTheNewestByTime) {
  for (const char* tool : {"touch", "find", "sort"}) ASSERT_TRUE(qmtest::HaveTool(tool)) << tool;
  struct Case {
    int limit;
    size_t kept;
  } cases[] = {{-1, 6}, {0, 0}, {1, 1}, {2, 2}, {4, 4}, {6, 6}, {10, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    qmtest::TempDir dir;
    const std::string q = qmtest::ShellQuote(dir.str());
    const char* files[][2] = {{"a.dly", "1999-06-01 12:00:00"}, {"b.dly", "2020-01-01 00:00:00"},
                              {"c.dly", "2020-01-01 00:00:00"}, {"d.dly", "@-3600"},
                              {"e.dly", "2021-03-04 08:00:00"}, {"f.dly", "2001-09-09 01:46:39"}};
    std::string touch = "touch -d '1990-01-01' " + q + "/old.dly";
    for (const auto& f : files) {
      qmtest::WriteFile(dir / f[0], f[0]);
      touch += " && touch -d " + qmtest::ShellQuote(f[1]) + " " + q + "/" + f[0];
    }
    fs::create_directory(dir / "old.dly");
    ASSERT_EQ(qmtest::Run(touch).exitCode, 0);
    qmtest::WriteFile(dir / "other.txt", "x");

    auto order = qmtest::Run("find " + q + " -maxdepth 1 -type f -name '*.dly' -printf '%T@ %f\\n' | LC_ALL=C sort -n");
    ASSERT_EQ(order.exitCode, 0);
    std::vector<std::string> oldestFirst;
    for (const auto& line : Lines(order.output)) oldestFirst.push_back(line.substr(line.find(' ') + 1));
    ASSERT_EQ(oldestFirst.size(), 6u);

    const int deleted = TDataFolder::LimitFileCount(dir.str(), ".dly", c.limit);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.insert(entry.path().filename().string());
    std::set<std::string> expect(oldestFirst.end() - static_cast<long>(c.kept), oldestFirst.end());
    expect.insert("old.dly");
    expect.insert("other.txt");
    EXPECT_EQ(left, expect);
    EXPECT_EQ(deleted, 6 - static_cast<int>(c.kept));
  }
}
