#pragma once
// A ten-year history folder for the benchmarks of the data files and the history viewer: ten
// yearly files of 998 cells (and a clamp) x 365 days, about 10 MB each, written once per process
// into its scratch folder.

#include <filesystem>
#include <string>

#include "bench/BenchFolder.h"
#include "core/files/QMDataGrid.h"
#include "core/files/tests/GridTestData.h"

namespace qmbench {

struct HistoryFolder {
  HistoryFolder() {
    folder = BenchFolder("qm-bench-history-") / "history";
    std::filesystem::create_directories(folder);
    TQMDataGrid g;
    gridtest::FillHistory(g, 998, 365);
    // Ripple voltages on every row bring each file to about 10 MB.
    for (int d = 0; d < 365; ++d)
      for (int r = 2; r < g.RowCount(); ++r) g.SetCells(35 + 7 * d, r, "0.012");
    for (int year = 2010; year < 2020; ++year) {
      const TDateTime first = plat::EncodeDate(year, 1, 1);
      for (int d = 0; d < 365; ++d) g.SetCells(29 + 7 * d, 1, TDataSet::FormatDate(first + d));
      const std::filesystem::path file = folder / ("history" + std::to_string(year) + ".his");
      g.WriteToFile(file.string());
      bytes += static_cast<int64_t>(std::filesystem::file_size(file));
      files += " '" + file.string() + "'";
    }
  }
  std::filesystem::path folder;
  std::string files;  // the ten names, quoted for the shell
  int64_t bytes = 0;
};

inline const HistoryFolder& TenYearFolder() {
  static HistoryFolder folder;
  return folder;
}

}  // namespace qmbench
