// Folders of data files: reading a folder (backup copies, nested files, progress), grouping into
// date ranges, and the grids built from a range.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "core/files/tests/DataFileTestData.h"
#include "core/files/uDateRange.h"
#include "platform/Clock.h"
#include "testsupport/TestSupport.h"

using namespace dftest;
namespace fs = std::filesystem;

namespace {

std::string NameOf(const TDataFile* f) { return fs::path(f->Filename()).filename().string(); }

std::vector<std::string> Names(const TDataFileList& l) {
  std::vector<std::string> out;
  for (int i = 0; i < l.Count(); ++i) out.push_back(NameOf(l[i]));
  return out;
}

std::vector<std::vector<std::string>> RangeNames(const TDateRangeList& l) {
  std::vector<std::vector<std::string>> out;
  for (int i = 0; i < l.Count(); ++i) out.push_back(Names(l[i]->DataFiles()));
  return out;
}

// The dates in row 1 of every data set of a grid.
std::vector<std::string> DateCells(const TQMDataGrid& g) {
  std::vector<std::string> out;
  for (int i = 0; i < g.DataSetCount(); ++i) out.push_back(g.GetCells(29 + 7 * i, 1));
  return out;
}

// A message sink that records the progress posts and moves the clock on one second per post.
class ClockedSink : public plat::IMessageSink {
 public:
  explicit ClockedSink(plat::ManualClock& clock) : clock_(clock) {}
  bool Post(uint32_t msg, uint64_t wParam, int64_t lParam, std::unique_ptr<plat::MessagePayload>) override {
    EXPECT_EQ(msg, WM_LOAD_PROGRESS);
    posts.push_back({static_cast<int>(wParam), lParam});
    clock_.Advance(std::chrono::seconds(1));
    return true;
  }
  bool Send(uint32_t, uint64_t, int64_t, std::unique_ptr<plat::MessagePayload>) override { return false; }
  std::vector<std::pair<int, int64_t>> posts;

 private:
  plat::ManualClock& clock_;
};

}  // namespace

// An older copy of a file (same start, earlier end) and a file lying within another (same end
// day, later start) are dropped, in whichever name order they come; files that are no grid files
// and folders are left out.
TEST(TDateRange, BackupCopiesAndNestedFilesAreDropped) {
  struct Case {
    const char* name;
    TDateTime first;
    int days;
    bool backup;  // dropped as an older copy rather than as lying within the other
  } cases[] = {
      {"history2019 - Copy.his", plat::EncodeDate(2019, 3, 1), 5, true},
      {"a-copy.his", plat::EncodeDate(2019, 3, 1), 5, true},
      {"inner.his", plat::EncodeDate(2019, 3, 3), 8, false},
      {"a-inner.his", plat::EncodeDate(2019, 3, 3), 8, true},  // comes first: taken for a copy
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::TempDir dir;
    WriteHistory(dir / "history2018.his", plat::EncodeDate(2019, 2, 1), 28);
    WriteHistory(dir / "history2019.his", plat::EncodeDate(2019, 3, 1), 10);
    WriteHistory(dir / c.name, c.first, c.days);
    qmtest::WriteFile(dir / "broken.his", "not a grid\r\n");
    fs::create_directory(dir / "folder.his");
    DebugCapture debug;
    TDataFileList files(false);
    files.ReadFolder(dir.str(), "*.his", true, nullptr);
    EXPECT_EQ(Names(files), (std::vector<std::string>{"history2018.his", "history2019.his"}));
    EXPECT_EQ(debug.Count("Ignored " + (dir / c.name).string() + " as it was a backup copy."), c.backup ? 1 : 0);
  }
}

// Ranges hold files of one row count and equipment (names compared without letter case), newest
// first; the list holds the ranges newest first.
TEST(TDateRange, FilesGroupIntoRangesByRowsAndEquipment) {
  qmtest::TempDir dir;
  std::vector<std::string> more = Config();
  more.push_back("1,1,1,3,1,Z,,,,1,1,ZV,Battery 1,String 2,K3,1,2,3,,02.20,,,,,,,,,");
  WriteHistory(dir / "history2015.his", plat::EncodeDate(2015, 1, 1), 3, Config("Plant A"));
  WriteHistory(dir / "history2016.his", plat::EncodeDate(2016, 1, 1), 3);
  WriteHistory(dir / "history2017.HIS", plat::EncodeDate(2017, 1, 1), 3, Config("BATTERY 1", "string 1"));
  WriteHistory(dir / "history2018.his", plat::EncodeDate(2018, 1, 1), 3, more);
  WriteHistory(dir / "history2019.his", plat::EncodeDate(2019, 1, 1), 3, more);
  WriteHistory(dir / "daily.dly", plat::EncodeDate(2019, 6, 1), 1);

  TDateRangeList ranges(false);
  ranges.ReadFolder(dir.str(), "*.his", true, nullptr);
  EXPECT_EQ(RangeNames(ranges), (std::vector<std::vector<std::string>>{{"history2019.his", "history2018.his"},
                                                                        {"history2017.HIS", "history2016.his"},
                                                                        {"history2015.his"}}));
  EXPECT_EQ(ranges.Latest(), ranges[0]);
  EXPECT_EQ(ranges.Latest()->StartDate(), plat::EncodeDate(2018, 1, 1));
  EXPECT_EQ(ranges.Latest()->EndDate(), plat::EncodeDate(2019, 1, 3));
  EXPECT_EQ(ranges.Latest()->DataSetCount(), 6);
  EXPECT_EQ(ranges.Latest()->MinIncrement(), diDays);
  EXPECT_EQ(ranges.StartDate(), plat::EncodeDate(2015, 1, 1));
  EXPECT_EQ(ranges.EndDate(), plat::EncodeDate(2019, 1, 3));
  EXPECT_EQ(ranges.DaySpan(), 365 * 4 + 1 + 3);
  EXPECT_EQ(ranges[1]->GetDatasetCount(plat::EncodeDate(2016, 1, 2), plat::EncodeDate(2017, 1, 2)), 4);

  // Reading again replaces the ranges; one file gives one range; an empty folder none.
  ranges.ReadFolder(dir.str(), "daily.dly", true, nullptr);
  ASSERT_EQ(ranges.Count(), 1);
  EXPECT_EQ(ranges.Latest()->MinIncrement(), diSeconds);
  EXPECT_EQ(ranges.DaySpan(), 1);
  ranges.ReadFolder(dir.str(), "*.none", true, nullptr);
  EXPECT_EQ(ranges.Count(), 0);
  EXPECT_EQ(ranges.Latest(), nullptr);
  EXPECT_EQ(ranges.DaySpan(), 0);
  EXPECT_EQ(ranges.StartDate(), TDateTime(kNoDate));
  EXPECT_EQ(ranges.EndDate(), TDateTime(kNoDate));
  TDateRange empty;
  EXPECT_EQ(empty.DaySpan(), 0);
  EXPECT_EQ(empty.StartDate(), TDateTime(kNoDate));
  EXPECT_EQ(empty.DataSetCount(), 0);
}

TEST(TDateRange, DaySpanRoundsHalfDaysToEven) {
  qmtest::TempDir dir;
  // 2 March 2019 is day 43526 (even): noon rounds down to it; noon of 5 March (43529.5) rounds up.
  FileBuilder b;
  for (int d = 2; d <= 5; ++d) b.Add(Day(2019, 3, d) + " 12:00:00");
  b.Write(dir / "h.his");
  TDateRangeList ranges(false);
  ranges.ReadFolder(dir.str(), "*.his", true, nullptr);
  ASSERT_EQ(ranges.Count(), 1);
  EXPECT_EQ(ranges.Latest()->StartDate().value, 43526.5);
  EXPECT_EQ(ranges.Latest()->DaySpan(), 5);
  EXPECT_EQ(ranges.DaySpan(), 5);
}

// Grids of a range: everything, the data sets between two days (the end day up to
// 23:59:59.999), and the newest n.
TEST(TDateRange, GridsOfARange) {
  qmtest::TempDir dir;
  FileBuilder older;
  older.Add(Day(2019, 3, 3) + " 23:59:59").Add(Day(2019, 3, 4) + " 12:00:00").Add(Day(2019, 3, 4) + " 23:59:59");
  older.Write(dir / "a.his");
  FileBuilder newer;
  newer.Add(Day(2019, 3, 5) + " 00:00:00").Add("bad date").Add(Day(2019, 3, 5) + " 23:59:59").Add(Day(2019, 3, 6) + " 00:00:00");
  newer.g.SetCells(28, 1, "newest");  // the configuration comes from the newest file
  newer.Write(dir / "b.his");
  TDateRangeList ranges(false);
  ranges.ReadFolder(dir.str(), "*.his", true, nullptr);
  ASSERT_EQ(ranges.Count(), 1);
  const TDateRange& r = *ranges.Latest();

  auto all = r.GetGrid();
  EXPECT_EQ(DateCells(*all), (std::vector<std::string>{"3/3/2019 23:59:59", "4/3/2019 12:00:00", "4/3/2019 23:59:59",
                                                       "5/3/2019 00:00:00", "bad date", "5/3/2019 23:59:59",
                                                       "6/3/2019 00:00:00"}));
  EXPECT_EQ(all->GetCells(28, 1), "newest");
  EXPECT_EQ(all->RowCount(), 9);
  // Readings travel with their data set.
  EXPECT_EQ(all->GetCells(29 + 7 * 3 + 3, 5), newer.g.GetCells(29 + 3, 5));

  struct Case {
    TDateTime start, end;
    std::vector<std::string> dates;
  } cases[] = {
      {plat::EncodeDateTime(2019, 3, 5, 8, 0, 0, 0), plat::EncodeDateTime(2019, 3, 5, 1, 0, 0, 0),
       {"5/3/2019 00:00:00", "5/3/2019 23:59:59"}},
      {plat::EncodeDateTime(2019, 3, 4, 13, 0, 0, 0), plat::EncodeDate(2019, 3, 5),
       {"4/3/2019 12:00:00", "4/3/2019 23:59:59", "5/3/2019 00:00:00", "5/3/2019 23:59:59"}},
      {plat::EncodeDate(2019, 3, 1), plat::EncodeDate(2019, 3, 3), {"3/3/2019 23:59:59"}},
      {plat::EncodeDate(2019, 3, 7), plat::EncodeDate(2019, 3, 9), {}},
  };
  for (const auto& c : cases) {
    auto g = r.GetGrid(c.start, c.end);
    EXPECT_EQ(DateCells(*g), c.dates);
    EXPECT_EQ(g->GetCells(28, 1), "newest");
    EXPECT_EQ(g->ColCount(), 29 + 7 * static_cast<int>(c.dates.size()));
  }

  struct Past {
    int n;
    std::vector<std::string> dates;
  } past[] = {
      {2, {"5/3/2019 23:59:59", "6/3/2019 00:00:00"}},
      {5, {"4/3/2019 23:59:59", "5/3/2019 00:00:00", "bad date", "5/3/2019 23:59:59", "6/3/2019 00:00:00"}},
      {0, {}},
  };
  for (const auto& p : past) EXPECT_EQ(DateCells(*r.GetDaysIntoPast(p.n)), p.dates) << p.n;
  // More than the range holds: only what it holds, without empty data sets in front.
  auto most = r.GetDaysIntoPast(100);
  EXPECT_EQ(most->DataSetCount(), 7);
  EXPECT_EQ(DateCells(*most).front(), "3/3/2019 23:59:59");
  EXPECT_EQ(most->GetCells(29 + 3, 4), older.g.GetCells(29 + 3, 4));
}

TEST(TDataFileList, ProgressNeverFallsAndEndsAt100) {
  plat::ManualClock clock;
  plat::ScopedClock scoped(clock);
  struct Case {
    const char* name;
    std::vector<int> days;  // per file; -1: an empty file; 0: no file at all
  } cases[] = {
      {"files of several sizes, one empty", {30, 2, -1, 90, 5}},
      {"an empty folder", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::TempDir dir;
    std::vector<int64_t> sizes;
    for (size_t i = 0; i < c.days.size(); ++i) {
      const fs::path file = dir / ("h" + std::to_string(i) + ".his");
      if (c.days[i] < 0) qmtest::WriteFile(file, "");
      else WriteHistory(file, plat::EncodeDate(2010 + static_cast<int>(i), 1, 1), c.days[i]);
      sizes.push_back(static_cast<int64_t>(fs::file_size(file)));
    }
    ClockedSink sink(clock);
    TDataFileList files(false);
    files.ReadFolder(dir.str(), "*.his", false, &sink);
    ASSERT_EQ(sink.posts.size(), std::max<size_t>(c.days.size(), 1));
    int64_t total = 0, read = 0;
    for (int64_t s : sizes) total += s;
    int last = 0;
    for (size_t k = 0; k < sink.posts.size(); ++k) {
      const auto [percent, seconds] = sink.posts[k];
      EXPECT_GE(percent, last);
      EXPECT_LE(percent, 100);
      EXPECT_GE(seconds, 0);
      last = percent;
      if (k < sizes.size() && total > 0) {
        read += sizes[k];
        // The pace so far (one second per file before this one) applied to the bytes still to read.
        const double expect = read > 0 ? static_cast<double>(k) * static_cast<double>(total - read) / static_cast<double>(read) : 0;
        EXPECT_EQ(seconds, static_cast<int64_t>(std::nearbyint(expect))) << k;
      }
    }
    EXPECT_EQ(last, 100);
  }
  // Zero-byte files count by number: a third, two thirds, all.
  qmtest::TempDir dir;
  for (int i = 0; i < 3; ++i) qmtest::WriteFile(dir / ("e" + std::to_string(i) + ".his"), "");
  ClockedSink sink(clock);
  TDataFileList files(false);
  files.ReadFolder(dir.str(), "*.his", false, &sink);
  EXPECT_EQ(sink.posts, (std::vector<std::pair<int, int64_t>>{{33, 0}, {67, 0}, {100, 0}}));
  EXPECT_EQ(files.Count(), 0);
}
