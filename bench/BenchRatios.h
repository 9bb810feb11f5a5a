#pragma once
// After a benchmark run, prints how each of our benchmarks compares with its peer's from the
// same run: the ratio of their real times per iteration (below 1: ours is faster). With
// repetitions the fastest repetition of each counts, which is the least disturbed by other load.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qmbench {

struct Ratio {
  std::string label;
  std::string ours;  // benchmark names as printed
  std::string peer;
};

// How one benchmark's time grows with its input: its time at the larger size over its time at the
// smaller one, beside the ratio of the sizes (a cost in proportion to the input keeps the two near).
struct Growth {
  std::string label;
  std::string small;  // benchmark names as printed
  std::string large;
  double sizeRatio;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      std::string name = r.run_name.str();
      double perIteration = r.real_accumulated_time / static_cast<double>(r.iterations);
      auto it = fSeconds.find(name);
      if (it == fSeconds.end() || perIteration < it->second) fSeconds[name] = perIteration;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintGrowths(const std::vector<Growth>& growths) const {
    for (const Growth& g : growths) {
      auto a = fSeconds.find(g.small), b = fSeconds.find(g.large);
      if (a == fSeconds.end() || b == fSeconds.end() || a->second <= 0) continue;
      std::printf("%-22s %s / %s = %.2f (input %.0f times as large)\n", g.label.c_str(), g.large.c_str(),
                  g.small.c_str(), b->second / a->second, g.sizeRatio);
    }
  }

  void PrintRatios(const std::vector<Ratio>& ratios) const {
    for (const Ratio& q : ratios) {
      auto a = fSeconds.find(q.ours), b = fSeconds.find(q.peer);
      if (a == fSeconds.end() || b == fSeconds.end() || b->second <= 0) continue;
      double ratio = a->second / b->second;
      std::printf("%-22s %s / %s = %.2f (%s)\n", q.label.c_str(), q.ours.c_str(), q.peer.c_str(), ratio,
                  ratio <= 1.0 ? "ours as fast or faster" : "ours slower");
    }
  }

 private:
  std::map<std::string, double> fSeconds;
};

// The body of a benchmark program's main.
inline int RunWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios,
                         const std::vector<Growth>& growths = {}) {
  // Another output format asked for (json, csv) is left to the library, without the ratios.
  bool console = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--benchmark_format=", 0) == 0 && arg != "--benchmark_format=console") console = false;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!console) {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.PrintRatios(ratios);
  reporter.PrintGrowths(growths);
  benchmark::Shutdown();
  return 0;
}

}  // namespace qmbench
