// A ten-year history folder (ten yearly files of 1000 rows x 365 data sets, about 10 MB each):
// discovering it into date ranges, building the grid of one year from it, and Miller reading the
// same ten files in the same run.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/files/HistoryFolder.h"
#include "core/files/uDateRange.h"

namespace {

using qmbench::HistoryFolder;
const HistoryFolder& Folder() { return qmbench::TenYearFolder(); }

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
