// Loading and writing a year of history (1000 rows x 365 data sets, about 10 MB) at each load
// level, beside a plain std::getline split and Miller reading the same file in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/files/QMDataGrid.h"
#include "core/files/tests/GridTestData.h"

namespace fs = std::filesystem;

namespace {

// One instance, held by File(), owns a folder in the system's temporary directory: the constructor
// fills a grid and writes it there as the history file, and the destructor deletes the folder with
// everything the benchmarks added to it.
struct HistoryFile {
  HistoryFile() {
    folder = fs::temp_directory_path() /
             ("qm-bench-grid-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(folder);
    path = (folder / "history2019.his").string();
    TQMDataGrid g;
    gridtest::FillHistory(g, 998, 365);
    // Ripple voltages on every row bring the file to about 10 MB.
    for (int d = 0; d < 365; ++d)
      for (int r = 2; r < g.RowCount(); ++r) g.SetCells(35 + 7 * d, r, "0.012");
    g.WriteToFile(path);
    size = static_cast<int64_t>(fs::file_size(path));
  }
  ~HistoryFile() {
    // With an error code remove_all reports a failure instead of throwing; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  fs::path folder;
  std::string path;
  int64_t size = 0;
};

// The file is built on the first call. Callers fetch it ahead of their timed loop, so that
// building it is not measured.
const HistoryFile& File() {
  static HistoryFile file;
  return file;
}

void BM_GridLoad(benchmark::State& state) {
  const auto& f = File();
  auto level = static_cast<TQMLoadedData>(state.range(0));
  for (auto _ : state) {
    // A new grid for each pass keeps a load from meeting the data of the previous one; making and
    // destroying it is part of the measured time.
    TQMDataGrid g(false, f.path);
    g.LoadFromFile(f.path, false, false, level);
    benchmark::DoNotOptimize(g.RowCount());
  }
  state.SetBytesProcessed(state.iterations() * f.size);
  state.counters["file_MB"] = static_cast<double>(f.size) / 1e6;
  // Indexed by the number of the load level, so the names must stay in the order of the
  // TQMLoadedData values.
  static const char* names[] = {"ldNone", "ldDates", "ldConfig", "ldConfigDates", "ldAll"};
  state.SetLabel(names[state.range(0)]);
}
BENCHMARK(BM_GridLoad)->Arg(ldDates)->Arg(ldConfig)->Arg(ldConfigDates)->Arg(ldAll)->Unit(benchmark::kMillisecond);

void BM_GridWrite(benchmark::State& state) {
  const auto& f = File();
  TQMDataGrid g(false, f.path);
  // Loaded once outside the loop, so only the writing is timed. Each pass writes to the same path,
  // inside the folder that ~HistoryFile removes.
  g.LoadFromFile(f.path, false);
  std::string out = (f.folder / "written.his").string();
  for (auto _ : state) g.WriteToFile(out);
  state.SetBytesProcessed(state.iterations() * f.size);
}
BENCHMARK(BM_GridWrite)->Unit(benchmark::kMillisecond);

// The plain reading every CSV program starts from: lines split at commas into strings.
void BM_GetlineSplit(benchmark::State& state) {
  const auto& f = File();
  for (auto _ : state) {
    std::ifstream in(f.path, std::ios::binary);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
      // The stream is binary and getline drops only the '\n', so a CRLF file leaves a '\r' that
      // would end up in the last field.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto& row = rows.emplace_back();
      size_t pos = 0;
      // Each round takes one field, and the last one runs to the end of the line. "a,,b" gives
      // "a", "" and "b"; an empty line gives one empty field.
      for (;;) {
        size_t c = line.find(',', pos);
        row.emplace_back(line, pos, c == std::string::npos ? std::string::npos : c - pos);
        if (c == std::string::npos) break;
        pos = c + 1;
      }
    }
    benchmark::DoNotOptimize(rows.size());
  }
  state.SetBytesProcessed(state.iterations() * f.size);
}
BENCHMARK(BM_GetlineSplit)->Unit(benchmark::kMillisecond);

void BM_MillerCat(benchmark::State& state) {
  const auto& f = File();
  if (std::system("command -v mlr > /dev/null 2>&1") != 0) {
    state.SkipWithError("mlr not found");
    return;
  }
  // The first line counts as data, and rows of unequal length are accepted. The measured time
  // includes starting the shell and mlr.
  std::string cmd = "mlr --icsv --implicit-csv-header --allow-ragged-csv-input cat '" + f.path + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("mlr failed");
  }
  state.SetBytesProcessed(state.iterations() * f.size);
}
// The count is fixed because the library otherwise repeats until this process has used enough CPU
// time, and mlr spends its time in a child process.
BENCHMARK(BM_MillerCat)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
