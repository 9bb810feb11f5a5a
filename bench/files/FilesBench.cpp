// A ten-year history folder (ten yearly files of 1000 rows x 365 data sets, about 10 MB each):
// discovering it into date ranges, building the grid of one year from it, and Miller reading the
// same ten files in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/files/QMDataGrid.h"
#include "core/files/tests/GridTestData.h"
#include "core/files/uDateRange.h"

namespace fs = std::filesystem;

namespace {

struct HistoryFolder {
  HistoryFolder() {
    folder = fs::temp_directory_path() /
             ("qm-bench-files-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(folder);
    TQMDataGrid g;
    gridtest::FillHistory(g, 998, 365);
    // Ripple voltages on every row bring each file to about 10 MB.
    for (int d = 0; d < 365; ++d)
      for (int r = 2; r < g.RowCount(); ++r) g.SetCells(35 + 7 * d, r, "0.012");
    for (int year = 2010; year < 2020; ++year) {
      const TDateTime first = plat::EncodeDate(year, 1, 1);
      for (int d = 0; d < 365; ++d) g.SetCells(29 + 7 * d, 1, TDataSet::FormatDate(first + d));
      const fs::path file = folder / ("history" + std::to_string(year) + ".his");
      g.WriteToFile(file.string());
      bytes += static_cast<int64_t>(fs::file_size(file));
      files += " '" + file.string() + "'";
    }
  }
  ~HistoryFolder() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  fs::path folder;
  std::string files;  // the ten names, quoted for the shell
  int64_t bytes = 0;
};

const HistoryFolder& Folder() {
  static HistoryFolder folder;
  return folder;
}

void ReadFolder(benchmark::State& state) {
  const auto& f = Folder();
  for (auto _ : state) {
    TDateRangeList ranges(false);
    ranges.ReadFolder(f.folder.string(), "*.his", true, nullptr);
    if (ranges.Count() != 1 || ranges.Latest()->DataFiles().Count() != 10) state.SkipWithError("wrong ranges");
    benchmark::DoNotOptimize(ranges.DaySpan());
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
  state.counters["folder_MB"] = static_cast<double>(f.bytes) / 1e6;
}
BENCHMARK(ReadFolder)->Unit(benchmark::kMillisecond);

// The grid of 2015 from a freshly read folder: the year's file is loaded on demand and copied.
void GetGrid(benchmark::State& state) {
  const auto& f = Folder();
  for (auto _ : state) {
    state.PauseTiming();
    TDateRangeList ranges(false);
    ranges.ReadFolder(f.folder.string(), "*.his", true, nullptr);
    state.ResumeTiming();
    auto grid = ranges.Latest()->GetGrid(plat::EncodeDate(2015, 1, 1), plat::EncodeDate(2015, 12, 31));
    if (grid->DataSetCount() != 365) state.SkipWithError("wrong data set count");
    benchmark::DoNotOptimize(grid->ColCount());
  }
  state.SetBytesProcessed(state.iterations() * f.bytes / 10);
}
BENCHMARK(GetGrid)->Unit(benchmark::kMillisecond);

void mlr(benchmark::State& state) {
  const auto& f = Folder();
  if (std::system("command -v mlr > /dev/null 2>&1") != 0) {
    state.SkipWithError("mlr not found");
    return;
  }
  const std::string cmd = "mlr --icsv --implicit-csv-header --allow-ragged-csv-input cat" + f.files + " > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("mlr failed");
  state.SetBytesProcessed(state.iterations() * f.bytes);
}
BENCHMARK(mlr)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
