// UTF-8 <-> UTF-16 on 10 MB of mixed text beside ICU, and integer and float text beside
// std::to_chars, in the same run.

#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <charconv>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/orm/KorText.h"
#include "lib/orm/KorUTF8.h"

namespace {

// Mostly ASCII words with accented Latin, Greek, Cyrillic, CJK and symbols (BMP only, so both
// converters give the same units).
const std::string& MixedText() {
  static const std::string text = [] {
    // Two literals are split after their escapes because a hex escape takes in every hex digit
    // that follows: "\x9Fe" would be read as one number, and so would "\xAC42".
    const char* words[] = {"battery", "string", "cell", "voltage", "12.85", "ohmic", "alarm",
                           "caf\xC3\xA9", "\xC3\xA9t\xC3\xA9", "Stra\xC3\x9F" "e", "\xCE\xB1\xCE\xB2\xCE\xB3",
                           "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", "\xE6\x9D\xB1\xE4\xBA\xAC",
                           "\xE2\x82\xAC" "42", "temperature", "discharge"};
    // The fixed seed gives the same text in every run, so results can be compared between runs.
    std::mt19937 rng(1);
    std::string s;
    // The loop may start a last round one byte short of the limit. The longest word has 12 bytes
    // and the separator one, so the 64 spare bytes prevent a reallocation.
    s.reserve(10 * 1024 * 1024 + 64);
    while (s.size() < 10 * 1024 * 1024) {
      s += words[rng() % (sizeof words / sizeof words[0])];
      // About one separator in eight is a line break, the others are spaces.
      s += rng() % 8 ? ' ' : '\n';
    }
    return s;
  }();
  return text;
}

// The UTF-16 form of the mixed text, made once by the kor converter. Both UTF-16 to UTF-8
// benchmarks read it, so they work on identical input.
const std::u16string& MixedUnits() {
  static const std::u16string units = kor::RawUTF8ToString(MixedText());
  return units;
}

void BM_KorUTF8ToUTF16(benchmark::State& state) {
  const std::string& s = MixedText();
  // UTF-8 never yields more UTF-16 units than it has bytes (one byte gives one unit, four bytes
  // give two), so the byte count is a sufficient size. It is allocated once, outside the timing.
  std::vector<char16_t> out(s.size() + 1);
  for (auto _ : state) {
    size_t n = kor::UTF8ToWideChar(out.data(), s.data(), s.size());
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void BM_ICU_u_strFromUTF8(benchmark::State& state) {
  const std::string& s = MixedText();
  std::vector<UChar> out(s.size() + 1);
  for (auto _ : state) {
    int32_t len = 0;
    // Reset in each pass, because ICU functions return at once when the code they are handed
    // already holds a failure.
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &len, s.data(),
                  static_cast<int32_t>(s.size()), &err);
    benchmark::DoNotOptimize(len);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void BM_KorUTF16ToUTF8(benchmark::State& state) {
  const std::u16string& u = MixedUnits();
  // One UTF-16 unit needs at most three bytes of UTF-8, as the euro sign does; a surrogate pair
  // needs four for its two units. The extra byte is not part of the capacity passed to the kor
  // converter below.
  std::vector<char> out(u.size() * 3 + 1);
  for (auto _ : state) {
    size_t n = kor::WideCharToUTF8(out.data(), u.size() * 3, u.data(), u.size());
    benchmark::DoNotOptimize(n);
  }
  // Counted in UTF-8 bytes, as in the opposite direction, so the rates of all four converters
  // share one measure.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MixedText().size()));
}

void BM_ICU_u_strToUTF8(benchmark::State& state) {
  const std::u16string& u = MixedUnits();
  std::vector<char> out(u.size() * 3 + 1);
  for (auto _ : state) {
    int32_t len = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len,
                reinterpret_cast<const UChar*>(u.data()), static_cast<int32_t>(u.size()), &err);
    benchmark::DoNotOptimize(len);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MixedText().size()));
}

// Integers of every magnitude.
const std::vector<int64_t>& Integers() {
  static const std::vector<int64_t> v = [] {
    std::mt19937_64 rng(2);
    std::vector<int64_t> r(4096);
    for (auto& x : r) {
      // The shift of 0 to 62 varies the length of the numbers: 62 leaves only 0 to 3, 32 leaves up
      // to about 4.3 billion. Unshifted, nearly all values would have 18 or 19 digits.
      int shift = static_cast<int>(rng() % 63);
      x = static_cast<int64_t>(rng() >> shift) * (rng() % 2 ? 1 : -1);
    }
    return r;
  }();
  return v;
}

const std::vector<double>& Doubles() {
  static const std::vector<double> v = [] {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> mant(-1000, 1000);
    std::vector<double> r(4096);
    for (size_t i = 0; i < r.size(); ++i) {
      double m = mant(rng);
      int e = static_cast<int>(rng() % 40) - 20;
      // Every fourth value is rounded to two decimals, so 12.3456 becomes 12.35. The rest are
      // scaled by a power of ten from -20 to 19, which brings in very small and very large
      // numbers.
      r[i] = i % 4 == 0 ? std::round(m * 100) / 100 : m * std::pow(10.0, e);  // readings and others
    }
    return r;
  }();
  return v;
}

void BM_KorInt64ToText(benchmark::State& state) {
  const auto& v = Integers();
  // The longest 64-bit value takes 20 characters with its sign. The kor function is handed the end
  // of the buffer, whereas std::to_chars gets its start.
  char buf[24];
  for (auto _ : state)
    for (int64_t x : v) benchmark::DoNotOptimize(kor::Int64ToTextBuffer(buf + sizeof buf, x));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}

void BM_StdToCharsInt64(benchmark::State& state) {
  const auto& v = Integers();
  char buf[24];
  for (auto _ : state)
    for (int64_t x : v) benchmark::DoNotOptimize(std::to_chars(buf, buf + sizeof buf, x).ptr);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}

// The cast keeps the low 32 bits of each value, so 4294967301 becomes 5. BM_StdToCharsInt32 casts
// in the same way and therefore formats the same numbers.
void BM_KorInt32ToText(benchmark::State& state) {
  const auto& v = Integers();
  char buf[24];
  for (auto _ : state)
    for (int64_t x : v)
      benchmark::DoNotOptimize(kor::Int32ToTextBuffer(buf + sizeof buf, static_cast<int32_t>(x)));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}

void BM_StdToCharsInt32(benchmark::State& state) {
  const auto& v = Integers();
  char buf[24];
  for (auto _ : state)
    for (int64_t x : v)
      benchmark::DoNotOptimize(std::to_chars(buf, buf + sizeof buf, static_cast<int32_t>(x)).ptr);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}

void BM_KorDoubleToText15(benchmark::State& state) {
  const auto& v = Doubles();
  char buf[256];
  for (auto _ : state)
    for (double x : v) benchmark::DoNotOptimize(kor::ExtendedToBuffer(buf, x, 15));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}

// General format with 15 significant digits chooses between fixed and scientific notation as
// printf's %.15g does; the precision matches the 15 passed in BM_KorDoubleToText15.
void BM_StdToCharsDoubleGeneral15(benchmark::State& state) {
  const auto& v = Doubles();
  char buf[64];
  for (auto _ : state)
    for (double x : v)
      benchmark::DoNotOptimize(std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 15).ptr);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}

// Without a precision, to_chars writes the shortest text that reads back as the same double. That
// can take up to 17 digits, so its output differs from that of the 15-digit cases.
void BM_StdToCharsDoubleShortest(benchmark::State& state) {
  const auto& v = Doubles();
  char buf[64];
  for (auto _ : state)
    for (double x : v) benchmark::DoNotOptimize(std::to_chars(buf, buf + sizeof buf, x).ptr);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}

}  // namespace

BENCHMARK(BM_KorUTF8ToUTF16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ICU_u_strFromUTF8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KorUTF16ToUTF8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ICU_u_strToUTF8)->Unit(benchmark::kMillisecond);
// The number benchmarks keep the default time unit; their time covers a pass over all 4096 values,
// and the items per second give the rate for single values.
BENCHMARK(BM_KorInt64ToText);
BENCHMARK(BM_StdToCharsInt64);
BENCHMARK(BM_KorInt32ToText);
BENCHMARK(BM_StdToCharsInt32);
BENCHMARK(BM_KorDoubleToText15);
BENCHMARK(BM_StdToCharsDoubleGeneral15);
BENCHMARK(BM_StdToCharsDoubleShortest);

BENCHMARK_MAIN();
