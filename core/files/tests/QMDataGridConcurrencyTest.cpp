// The configuration grid shared by the scan thread (appending readings), the main thread (limits,
// files) and HTTP threads (lookups).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/files/QMDataGrid.h"
#include "core/files/tests/GridTestData.h"
#include "testsupport/RoundCounter.h"

using namespace gridtest;

TEST(GridConcurrency, ScanMainAndHttpThreadsShareTheGrid) {
  qmtest::TempDir dir;
  TQMDataGrid grid;
  FillHistory(grid, 16, 0);
  const int rows = grid.RowCount();
  constexpr int kScans = 60;
  std::atomic<bool> done{false};
  // The main thread and the HTTP threads meet the scans, every 15 of them, however the threads
  // are scheduled; before, the scans could all end before another thread had begun.
  qmtest::RoundCounter rounds(3);
  std::atomic<bool> allMet{true};

  // Scan thread: one data set per scan, as the system model writes it, held whole.
  std::thread scan([&] {
    for (int s = 0; s < kScans; ++s) {
      if (s % 15 == 0 && !rounds.WaitForEach()) allMet = false;
      auto hold = grid.Lock();
      int col = grid.ColCount();
      grid.SetColCount(col + 7);
      for (int o = 0; o < 7; ++o) grid.SetCells(col + o, 0, ConfigDataSetHeaders[static_cast<size_t>(o)]);
      grid.SetCells(col, 1, plat::Format("10:%.2d:00", s));
      for (int r = 2; r < rows; ++r) grid.SetCells(col + 3, r, plat::Format("2.%.3d", s));
    }
    done = true;
  });

  // Main thread work: limits through row views, and the file written while readings arrive.
  std::thread main([&] {
    int n = 0;
    while (!done) {
      TDataRow row = grid.GetDataRow(2 + n % (rows - 2));
      row.SetHV(2.3 + (n % 5) / 100.0);
      std::string name = (dir / "batconfig.cfg").string();
      grid.WriteToFile(name);
      TQMDataGrid copy;
      copy.LoadFromFile(name, false);
      // Every written file is a whole grid: all data sets complete, every row as long.
      EXPECT_EQ((copy.ColCount() - 29) % 7, 0);
      EXPECT_EQ(copy.RowCount(), rows);
      if (int last = copy.DataSetCount() - 1; last >= 0) {
        EXPECT_FALSE(copy.GetCells(29 + 7 * last, 1).empty());
        for (int r = 2; r < rows; ++r) EXPECT_FALSE(copy.GetCells(32 + 7 * last, r).empty()) << r;
      }
      ++n;
      rounds.Ended(0);
    }
  });

  // HTTP threads: lookups and row reads.
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t)
    readers.emplace_back([&, t] {
      while (!done) {
        EXPECT_EQ(grid.GetBatteryCount(), 1);
        EXPECT_EQ(grid.GetStringCount(1), 2);
        int sets = grid.DataSetCount();
        EXPECT_GE(sets, 0);
        TCellList row1 = grid.GetRow(1);
        EXPECT_GE(static_cast<int>(row1.size()), 29 + 7 * sets);
        TDataRow cell = grid.GetDataRow(3);
        EXPECT_EQ(cell.HardwareType(), htDCMZ);
        EXPECT_GT(cell.HV(), 2.0);
        auto avg = grid.CalculateZAverages(1, 1, 5);
        EXPECT_TRUE(avg);
        rounds.Ended(1 + t);
      }
    });

  scan.join();
  main.join();
  for (auto& r : readers) r.join();
  EXPECT_TRUE(allMet.load()) << "the main thread or a reader did not meet the scans";
  EXPECT_EQ(grid.DataSetCount(), kScans);
  EXPECT_EQ(grid.GetCells(29 + 7 * (kScans - 1), 1), plat::Format("10:%.2d:00", kScans - 1));
  EXPECT_EQ(grid.GetCells(32 + 7 * (kScans - 1), 5), plat::Format("2.%.3d", kScans - 1));
}
