// Hashed-array lookups of 100 000 UTF-8 keys beside std::unordered_map, and CRC-32 beside zlib's
// crc32, in the same run; the ratios are printed at the end.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/BenchRatios.h"
#include "lib/orm/KorDynArrayHashed.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorZip.h"

namespace {

// Times hits, misses and building of kor::TDynArrayHashed against std::unordered_map on the same
// key lists, and two kor CRC-32 routines against zlib on the same bytes. The key lists are built
// once, on first use, from fixed seeds, and the lookups that hit walk a shuffled copy, so neither
// container is probed in insertion order. HashedKeys fills a hashed array one key at a time, as
// the loops over emplace fill the maps. main pairs the benchmarks by their registered names to get
// the ratios, so a renamed benchmark or a changed argument has to be changed there too.
constexpr int kKeys = 100000;

// Keys as the storage layer sees them: table, field and record names with numbers.
const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    const char* stems[] = {"AlarmRecord.", "CycleRecord.", "battery/", "string_", "cell\xC3\xA9", "Probe"};
    std::vector<std::string> k;
    std::mt19937 rng(1);
    // The running number after "#" makes each key distinct, so 100 000 keys give 100 000 entries;
    // the random number in front only varies the text and its length.
    for (int i = 0; i < kKeys; ++i) k.push_back(stems[rng() % 6] + std::to_string(rng() % 10000000) + "#" + std::to_string(i));
    return k;
  }();
  return keys;
}

// Field and method names as short as most of the storage layer's (up to 15 bytes, which
// std::string holds without a heap block).
const std::vector<std::string>& ShortKeys() {
  static const std::vector<std::string> keys = [] {
    const char* stems[] = {"ID", "Name", "Voltage", "Temp", "Cell", "Ohm"};
    std::vector<std::string> k;
    std::mt19937 rng(3);
    // The running number stands between the letters of the stem and "_", so no two keys are equal.
    // The longest case is "Voltage" with a five-digit i and two random digits: 7 + 5 + 1 + 2 = 15
    // bytes. A longer stem or a larger kKeys would go past the 15 bytes named above.
    for (int i = 0; i < kKeys; ++i) k.push_back(stems[rng() % 6] + std::to_string(i) + "_" + std::to_string(rng() % 100));
    return k;
  }();
  return keys;
}

// Statement texts as the storage layer's statement cache keeps them (40 to 70 bytes).
const std::vector<std::string>& LongKeys() {
  static const std::vector<std::string> keys = [] {
    const char* stems[] = {"SELECT ID,Name,Voltage FROM AlarmRecord WHERE ID=", "UPDATE CycleRecord SET Temp=? WHERE ID=",
                           "DELETE FROM battery WHERE RowID=", "SELECT * FROM cell WHERE Ohm>? AND ID="};
    std::vector<std::string> k;
    std::mt19937 rng(5);
    for (int i = 0; i < kKeys; ++i) k.push_back(stems[rng() % 4] + std::to_string(i) + " LIMIT " + std::to_string(rng() % 1000));
    return k;
  }();
  return keys;
}

// The keys in another order, for the lookups.
const std::vector<std::string>& Shuffled(const std::vector<std::string>& keys) {
  // Cached by the address of the list, not by its content, so pass only lists that live as long as
  // the program, as the function-local statics here do. Entries of a std::map stay where they are
  // when others are added, so a reference returned for one list remains valid after another list
  // is shuffled.
  static std::map<const std::vector<std::string>*, std::vector<std::string>> cache;
  auto it = cache.find(&keys);
  if (it == cache.end()) {
    std::vector<std::string> p = keys;
    // The fixed seed gives the hashed array and the map the same probe order within a run.
    std::shuffle(p.begin(), p.end(), std::mt19937(2));
    it = cache.emplace(&keys, std::move(p)).first;
  }
  return it->second;
}
const std::vector<std::string>& Probes() { return Shuffled(Keys()); }

// Keys of the same shape that are not in the sets (numbered from kKeys on), for lookups that miss.
const std::vector<std::string>& Absent() {
  static const std::vector<std::string> keys = [] {
    const char* stems[] = {"AlarmRecord.", "CycleRecord.", "battery/", "string_", "cell\xC3\xA9", "Probe"};
    std::vector<std::string> k;
    std::mt19937 rng(4);
    for (int i = 0; i < kKeys; ++i)
      k.push_back(stems[rng() % 6] + std::to_string(rng() % 10000000) + "#" + std::to_string(kKeys + i));
    return k;
  }();
  return keys;
}

// A hashed array together with the vector and the count it works on. Init is given these two
// members of this very object, so use it where it was built: the hash in a copy would have been
// set up with the members of the first object. keys and count are declared before hash and are
// therefore destroyed after it.
struct HashedKeys {
  std::vector<std::string> keys;
  int32_t count = 0;
  kor::TDynArrayHashed hash;
  explicit HashedKeys(kor::THasher hasher, const std::vector<std::string>& from = Keys()) {
    hash.Init(keys, nullptr, nullptr, hasher, &count);
    for (const std::string& k : from) {
      bool added;
      int32_t i = hash.FindHashedForAdding(&k, added);
      // FindHashedForAdding only yields the index for the key; the text has to be stored there by
      // the caller before the next call can compare against it. The vector is not resized here, so
      // its room comes from the hash. The key lists hold no duplicates, which is why added is not
      // read.
      keys[size_t(i)] = k;
    }
  }
};

void BM_HashedArrayLookup(benchmark::State& state, kor::THasher hasher) {
  HashedKeys h(hasher);
  const auto& probes = Probes();
  for (auto _ : state) {
    int64_t sum = 0;
    // Adding up the returned indexes gives each lookup a used result, so the compiler cannot drop
    // the calls.
    for (const std::string& k : probes) sum += h.hash.FindHashed(&k);
    benchmark::DoNotOptimize(sum);
  }
  // One iteration walks the whole probe list, so the items are iterations times kKeys and the rate
  // reads as lookups per second.
  state.SetItemsProcessed(state.iterations() * kKeys);
}
// The second argument becomes the end of the name, as in "BM_HashedArrayLookup/x31", which is how
// main refers to it.
BENCHMARK_CAPTURE(BM_HashedArrayLookup, x31, &kor::MultiplyBy31Hash)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HashedArrayLookup, crc32, &kor::UpdateCrc32)->Unit(benchmark::kMillisecond);

void BM_HashedArrayLookupShort(benchmark::State& state) {
  HashedKeys h(&kor::MultiplyBy31Hash, ShortKeys());
  const auto& probes = Shuffled(ShortKeys());
  for (auto _ : state) {
    int64_t sum = 0;
    for (const std::string& k : probes) sum += h.hash.FindHashed(&k);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_HashedArrayLookupShort)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapLookupShort(benchmark::State& state) {
  std::unordered_map<std::string, int32_t> map;
  int32_t i = 0;
  for (const std::string& k : ShortKeys()) map.emplace(k, i++);
  const auto& probes = Shuffled(ShortKeys());
  for (auto _ : state) {
    int64_t sum = 0;
    // The iterator is used without a test against end() because the probes are a permutation of
    // the keys just inserted. The values run from 0 to 99 999 and add up to 4 999 950 000, more
    // than an int32_t holds, hence the 64-bit sum.
    for (const std::string& k : probes) sum += map.find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_UnorderedMapLookupShort)->Unit(benchmark::kMillisecond);

void BM_HashedArrayLookupLong(benchmark::State& state) {
  HashedKeys h(&kor::MultiplyBy31Hash, LongKeys());
  const auto& probes = Shuffled(LongKeys());
  for (auto _ : state) {
    int64_t sum = 0;
    for (const std::string& k : probes) sum += h.hash.FindHashed(&k);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_HashedArrayLookupLong)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapLookupLong(benchmark::State& state) {
  std::unordered_map<std::string, int32_t> map;
  int32_t i = 0;
  for (const std::string& k : LongKeys()) map.emplace(k, i++);
  const auto& probes = Shuffled(LongKeys());
  for (auto _ : state) {
    int64_t sum = 0;
    for (const std::string& k : probes) sum += map.find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_UnorderedMapLookupLong)->Unit(benchmark::kMillisecond);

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

void BM_HashedArrayMiss(benchmark::State& state) {
  HashedKeys h(&kor::MultiplyBy31Hash);
  const auto& probes = Absent();
  for (auto _ : state) {
    int64_t sum = 0;
    for (const std::string& k : probes) sum += h.hash.FindHashed(&k);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_HashedArrayMiss)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapMiss(benchmark::State& state) {
  std::unordered_map<std::string, int32_t> map;
  int32_t i = 0;
  for (const std::string& k : Keys()) map.emplace(k, i++);
  const auto& probes = Absent();
  for (auto _ : state) {
    int64_t sum = 0;
    for (const std::string& k : probes) {
      auto it = map.find(k);
      // No probe is in the map, so each one takes the -1 branch and a pass ends at -100 000. The
      // test against end() is needed here, since there is no entry to read.
      sum += it == map.end() ? -1 : it->second;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_UnorderedMapMiss)->Unit(benchmark::kMillisecond);

void BM_HashedArrayBuild(benchmark::State& state) {
  for (auto _ : state) {
    // The object is built and destroyed inside the timed loop, and so is the map in
    // BM_UnorderedMapBuild. Neither side is told the number of keys beforehand, so growing is part
    // of both figures.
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
  // Starting one byte in leaves 1 048 575 bytes of the 1 048 576. The largest argument, (1 << 20)
  // - 8 = 1 048 568, still fits; a full 1 << 20 would read past the data.
  const char* p = Data().data() + 1;
  for (auto _ : state) benchmark::DoNotOptimize(kor::UpdateCrc32(0, p, n));
  state.SetBytesProcessed(state.iterations() * int64_t(n));
}
BENCHMARK(BM_KorCrc32)->Arg(16)->Arg(256)->Arg(4096)->Arg((1 << 20) - 8);

// The table route that processors without the carry-less multiply take.
void BM_KorCrc32Portable(benchmark::State& state) {
  size_t n = size_t(state.range(0));
  const char* p = Data().data() + 1;
  for (auto _ : state) benchmark::DoNotOptimize(kor::UpdateCrc32Portable(0, p, n));
  state.SetBytesProcessed(state.iterations() * int64_t(n));
}
// Only the large size is registered, the one main sets against zlib's run of the same length.
BENCHMARK(BM_KorCrc32Portable)->Arg((1 << 20) - 8);

void BM_ZlibCrc32(benchmark::State& state) {
  size_t n = size_t(state.range(0));
  const auto* p = reinterpret_cast<const Bytef*>(Data().data() + 1);
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, p, uInt(n)));
  state.SetBytesProcessed(state.iterations() * int64_t(n));
}
BENCHMARK(BM_ZlibCrc32)->Arg(16)->Arg(256)->Arg(4096)->Arg((1 << 20) - 8);

}  // namespace

int main(int argc, char** argv) {
  // Each entry is a label, the kor benchmark and the one it is measured against. Arguments are
  // part of a name: Arg((1 << 20) - 8) appears as "/1048568". The tables-only entry shares its
  // zlib run with the entry above it.
  return qmbench::RunWithRatios(
      argc, argv,
      {{"lookup (x31)", "BM_HashedArrayLookup/x31", "BM_UnorderedMapLookup"},
       {"lookup (crc32)", "BM_HashedArrayLookup/crc32", "BM_UnorderedMapLookup"},
       {"lookup (misses)", "BM_HashedArrayMiss", "BM_UnorderedMapMiss"},
       {"lookup (short keys)", "BM_HashedArrayLookupShort", "BM_UnorderedMapLookupShort"},
       {"lookup (long keys)", "BM_HashedArrayLookupLong", "BM_UnorderedMapLookupLong"},
       {"add", "BM_HashedArrayBuild", "BM_UnorderedMapBuild"},
       {"crc32 16 bytes", "BM_KorCrc32/16", "BM_ZlibCrc32/16"},
       {"crc32 1 MB", "BM_KorCrc32/1048568", "BM_ZlibCrc32/1048568"},
       {"crc32 1 MB (tables only)", "BM_KorCrc32Portable/1048568", "BM_ZlibCrc32/1048568"}});
}
