// SaveBugReportFile into a 5.1 MB report file, where every write merges a repeated report and cuts
// the oldest ones, beside a plain O_APPEND write of the same bytes to the same file; and a complete
// report of 30 parked threads built inline (every thread traced).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRatios.h"
#include "lib/crashreport/qixLinkDisAsm.h"
#include "lib/crashreport/qixMapFile.h"
#include "lib/crashreport/qixReport.h"

namespace {

namespace fs = std::filesystem;

std::string Report(int n, const std::string& crc) {
  return "date/time         : 2026-12-12, 10:00:00, 5ms\r\n"
         "executable        : quellmark\r\n"
         "version           : 1.0.0.0\r\n"
         "callstack crc     : " + crc + "\r\n"
         "exception class   : ETimeout\r\n"
         "exception message : timeout " + std::to_string(n) + "\r\n"
         "\r\n"
         "main thread ($1):\r\n" + std::string(4000 + (n * 7919) % 20000, 'x');
}

const fs::path& Folder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("qix_reportfile_bench_" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// 5.1 MB of reports; the first one repeats the benchmark's report so each write merges it.
const std::string& Template() {
  static const std::string t = [] {
    std::string s = Report(0, "$01234567, $89abcdef, $01234567") + "\r\n\r\n";
    for (int n = 1; s.size() < 5100000; ++n) s += Report(n, "will be calculated soon") + "\r\n\r\n";
    return s;
  }();
  return t;
}

void Restore(const fs::path& file) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << Template();
}

void BM_SaveBugReportText(benchmark::State& state) {
  auto settings = qix::SettingsForModule(0);
  const fs::path file = Folder() / "diagnostics.txt";
  const std::string report = Report(0, "$01234567, $89abcdef, $01234567");
  for (auto _ : state) {
    state.PauseTiming();
    Restore(file);
    state.ResumeTiming();
    if (!qix::SaveBugReportFile(file.string(), report, 0, settings.get(), true)) state.SkipWithError("save failed");
  }
  if (fs::file_size(file) >= 3750000 + report.size() + 4) state.SkipWithError("the file was not cut");
}

void BM_PlainAppend(benchmark::State& state) {
  const fs::path file = Folder() / "plain.txt";
  const std::string bytes = Report(0, "$01234567, $89abcdef, $01234567") + "\r\n\r\n";
  Restore(file);
  for (auto _ : state) {
    // An append only adds at the end: cutting the file back to the template's size restores it,
    // without writing 5 MB for every append of a few kilobytes.
    state.PauseTiming();
    if (truncate(file.c_str(), off_t(Template().size())) != 0) state.SkipWithError("truncate failed");
    state.ResumeTiming();
    int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) state.SkipWithError("write failed");
    close(fd);
  }
}

void BM_CompleteReport30Threads(benchmark::State& state) {
  qix::LinkDisAsm();
  qix::LinkMapFile();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 30; ++i)
    threads.emplace_back([&, i] {
      pthread_setname_np(pthread_self(), ("bench-" + std::to_string(i)).c_str());
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return done; });
    });
  size_t size = 0;
  for (auto _ : state) {
    auto ex = qix::CreateExceptionObject(qix::etFrozen);
    std::string text = ex->GetBugReport();
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["report_bytes"] = double(size);
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
}

BENCHMARK(BM_SaveBugReportText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainAppend)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompleteReport30Threads)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  int rc = qmbench::RunWithRatios(argc, argv, {{"report file", "BM_SaveBugReportText", "BM_PlainAppend"}});
  std::error_code ec;
  fs::remove_all(Folder(), ec);
  return rc;
}
