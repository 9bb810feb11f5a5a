// Hashed-array lookups of 100 000 UTF-8 keys beside std::unordered_map, and CRC-32 beside zlib's
// crc32, in the same run; the ratios are printed at the end.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/BenchRatios.h"
#include "lib/orm/KorDynArrayHashed.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorZip.h"

namespace {

constexpr int kKeys = 100000;

// Keys as the storage layer sees them: table, field and record names with numbers.
const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    const char* stems[] = {"AlarmRecord.", "CycleRecord.", "battery/", "string_", "cell\xC3\xA9", "Probe"};
    std::vector<std::string> k;
    std::mt19937 rng(1);
    for (int i = 0; i < kKeys; ++i) k.push_back(stems[rng() % 6] + std::to_string(rng() % 10000000) + "#" + std::to_string(i));
    return k;
  }();
  return keys;
}

// The keys in another order, for the lookups.
const std::vector<std::string>& Probes() {
  static const std::vector<std::string> probes = [] {
    std::vector<std::string> p = Keys();
    std::shuffle(p.begin(), p.end(), std::mt19937(2));
    return p;
  }();
  return probes;
}

struct HashedKeys {
  std::vector<std::string> keys;
  int32_t count = 0;
  kor::TDynArrayHashed hash;
  explicit HashedKeys(kor::THasher hasher) {
    hash.Init(keys, nullptr, nullptr, hasher, &count);
    for (const std::string& k : Keys()) {
      bool added;
      int32_t i = hash.FindHashedForAdding(&k, added);
      keys[size_t(i)] = k;
    }
  }
};

void BM_HashedArrayLookup(benchmark::State& state, kor::THasher hasher) {
  HashedKeys h(hasher);
  const auto& probes = Probes();
  for (auto _ : state) {
    int64_t sum = 0;
    for (const std::string& k : probes) sum += h.hash.FindHashed(&k);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK_CAPTURE(BM_HashedArrayLookup, x31, &kor::MultiplyBy31Hash)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HashedArrayLookup, crc32, &kor::UpdateCrc32)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapLookup(benchmark::State& state) {
  std::unordered_map<std::string, int32_t> map;
  int32_t i = 0;
  for (const std::string& k : Keys()) map.emplace(k, i++);
  const auto& probes = Probes();
  for (auto _ : state) {
    int64_t sum = 0;
    for (const std::string& k : probes) sum += map.find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_UnorderedMapLookup)->Unit(benchmark::kMillisecond);

void BM_HashedArrayBuild(benchmark::State& state) {
  for (auto _ : state) {
    HashedKeys h(&kor::UpdateCrc32);
    benchmark::DoNotOptimize(h.count);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_HashedArrayBuild)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapBuild(benchmark::State& state) {
  for (auto _ : state) {
    std::unordered_map<std::string, int32_t> map;
    int32_t i = 0;
    for (const std::string& k : Keys()) map.emplace(k, i++);
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_UnorderedMapBuild)->Unit(benchmark::kMillisecond);

const std::string& Data() {
  static const std::string data = [] {
    std::string d(1 << 20, '\0');
    std::mt19937 rng(3);
    for (char& c : d) c = char(rng());
    return d;
  }();
  return data;
}

// Buffer sizes from a short key to a megabyte, at an odd address.
void BM_KorCrc32(benchmark::State& state) {
  size_t n = size_t(state.range(0));
  const char* p = Data().data() + 1;
  for (auto _ : state) benchmark::DoNotOptimize(kor::UpdateCrc32(0, p, n));
  state.SetBytesProcessed(state.iterations() * int64_t(n));
}
BENCHMARK(BM_KorCrc32)->Arg(16)->Arg(256)->Arg(4096)->Arg((1 << 20) - 8);

void BM_ZlibCrc32(benchmark::State& state) {
  size_t n = size_t(state.range(0));
  const auto* p = reinterpret_cast<const Bytef*>(Data().data() + 1);
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, p, uInt(n)));
  state.SetBytesProcessed(state.iterations() * int64_t(n));
}
BENCHMARK(BM_ZlibCrc32)->Arg(16)->Arg(256)->Arg(4096)->Arg((1 << 20) - 8);

}  // namespace

int main(int argc, char** argv) {
  return qmbench::RunWithRatios(
      argc, argv,
      {{"lookup (x31)", "BM_HashedArrayLookup/x31", "BM_UnorderedMapLookup"},
       {"lookup (crc32)", "BM_HashedArrayLookup/crc32", "BM_UnorderedMapLookup"},
       {"add", "BM_HashedArrayBuild", "BM_UnorderedMapBuild"},
       {"crc32 16 bytes", "BM_KorCrc32/16", "BM_ZlibCrc32/16"},
       {"crc32 1 MB", "BM_KorCrc32/1048568", "BM_ZlibCrc32/1048568"}});
}
