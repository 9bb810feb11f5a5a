#pragma once
// The memory a parsed document takes, each library in a fresh process of its own: the benchmark
// program runs itself again as `PROGRAM --memory-case=NAME FILE`; the child reads FILE, parses it
// with the named case, keeps the document and prints how much its resident set grew meanwhile. A
// fresh process has no memory freed by an earlier case that a parse could take again, and the
// resident set counts what each library holds however it allocates (the C library's heap, pages
// of its own, mapped blocks).

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace qmbench {

// Parses the text and returns what keeps the document.
using MemoryCase = std::function<std::shared_ptr<void>(const std::string& text)>;

inline long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// In a child started by MeasureMemory (the arguments say so): runs the case, prints the growth of
// the resident set and returns true; the program then ends.
inline bool RunMemoryChild(int argc, char** argv, const std::map<std::string, MemoryCase>& cases) {
  if (argc != 3 || std::string(argv[1]).rfind("--memory-case=", 0) != 0) return false;
  const auto it = cases.find(std::string(argv[1]).substr(14));
  // Read in one block of its size: a string grown step by step would leave the steps freed in the
  // heap, ready for the parse to take without the resident set growing.
  std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
  std::string text(static_cast<std::size_t>(in ? static_cast<long>(in.tellg()) : 0), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (it == cases.end() || text.empty() || !in) {
    std::printf("-1\n");
    return true;
  }
  malloc_trim(0);
  const long before = ResidentBytes();
  std::shared_ptr<void> kept = it->second(text);
  const long after = ResidentBytes();
  std::printf("%ld\n", after - before);
  return true;
}

// The growth of a fresh process's resident set while the case parses `text` and keeps the
// document, in bytes; -1 when the child could not tell.
inline double MeasureMemory(const std::string& caseName, const std::string& text) {
  char path[] = "/tmp/qm-bench-memory-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return -1;
  {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  close(fd);
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  double bytes = -1;
  if (n > 0) {
    self[n] = 0;
    const std::string command = std::string("'") + self + "' --memory-case=" + caseName + " " + path;
    if (FILE* child = popen(command.c_str(), "r")) {
      long grown = -1;
      if (std::fscanf(child, "%ld", &grown) == 1) bytes = static_cast<double>(grown);
      pclose(child);
    }
  }
  unlink(path);
  return bytes;
}

// A benchmark case that reports the memory of a document (counter "MB"); its timing says nothing.
inline void ReportMemory(benchmark::State& state, const std::string& caseName, const std::string& text) {
  for (auto _ : state) {
  }
  state.counters["MB"] = MeasureMemory(caseName, text) / 1e6;
  state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
}

}  // namespace qmbench
