// DeflateBuffer and InflateBuffer of a 5 MB bug-report text and of 5 MB of random bytes, beside
// zlib's raw deflate at level 2 and its inflate, in the same run. The "ratio" counter is the
// compressed size divided by the original size.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>

#include "lib/crashreport/qixZip.h"

namespace {

using qix::DeflateBuffer;
using qix::InflateBuffer;

// The product is 5,000,000, which fits an int and also the int32_t lengths that DeflateBuffer and
// InflateBuffer are given below.
constexpr size_t kSize = 5 * 1000 * 1000;

// Text shaped like the reporter's own: headers, thread sections with stack lines, registers and
// a stack dump.
const std::string& ReportText() {
  // Built once, on the first call. The benchmarks fetch their input before their timing loops, so
  // generating it is not measured.
  static const std::string text = [] {
    // The fixed seed makes one build produce the same text on every run, so ratios stay
    // comparable. The order in which the rng() arguments of one snprintf call are evaluated is up
    // to the compiler, so another compiler may give a different text.
    std::mt19937 rng(2024);
    const char* units[] = {"uScanThread", "QMControl_type", "Battery_string", "cell_type", "uDatastore", "KorJSON"};
    const char* funcs[] = {"Execute", "ScanString", "ReadCellVoltage", "HandleCellAlarm", "Add", "Publish"};
    std::string s;
    char line[256];
    while (s.size() < kSize) {
      s += "date/time          : 2024-05-17, 14:03:22, 511ms\r\ncomputer name      : BATTERY-ROOM-3\r\n"
           "exception class    : EQMCommsException\r\nexception message  : Timeout waiting for CU 3 DCM 12.\r\n\r\n";
      for (int thread = 0; thread < 6; ++thread) {
        std::snprintf(line, sizeof line, "thread $%x (%s):\r\n", unsigned(rng() % 60000), thread ? "worker" : "main");
        s += line;
        for (int frame = 0; frame < 14; ++frame) {
          std::snprintf(line, sizeof line, "%016llx +%03x quellmark  %-16s %5u +%2u %s.%s\r\n",
                        0x555555554000ULL + (rng() % 0x400000), unsigned(rng() % 0x400), units[rng() % 6],
                        unsigned(rng() % 3000), unsigned(rng() % 40), units[rng() % 6], funcs[rng() % 6]);
          s += line;
        }
        s += "\r\n";
      }
      s += "registers:\r\n";
      for (const char* r : {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rip", "rsp", "rbp"}) {
        // The cast makes the multiplication 64 bits wide; the product of two 32-bit random values
        // then fits without overflow.
        std::snprintf(line, sizeof line, "%s = %016llx\r\n", r, (unsigned long long)rng() * rng());
        s += line;
      }
      s += "\r\nstack dump:\r\n";
      for (int row = 0; row < 16; ++row) {
        // Rows are 8 bytes apart, so row 15 shows address 7ffe0078. Two of the eight bytes vary
        // and the rest are constant, which leaves repetition for the compressor to find.
        std::snprintf(line, sizeof line, "%016llx  %02x %02x %02x %02x %02x %02x %02x %02x  ........\r\n",
                      0x7ffe0000ULL + unsigned(row) * 8, unsigned(rng() & 0xFF), 0u, 0u, 0u, unsigned(rng() & 0xFF),
                      0x55u, 0x55u, 0u);
        s += line;
      }
      s += "\r\n";
    }
    // The loop adds whole reports and overshoots, so the last one is cut wherever the limit falls.
    s.resize(kSize);
    return s;
  }();
  return text;
}

const std::string& RandomBytes() {
  static const std::string data = [] {
    std::string d(kSize, '\0');
    std::mt19937_64 rng(7);
    for (char& c : d) c = char(rng());
    return d;
  }();
  return data;
}

const std::string& Input(int which) { return which == 0 ? ReportText() : RandomBytes(); }

std::string QixDeflate(const std::string& in) {
  // Leaves room for input that does not shrink: 5,000,000 bytes get a buffer of 5,500,012.
  std::string out(in.size() * 11 / 10 + 12, '\0');
  // The call finishes writing into the full-size buffer before resize cuts it to the returned
  // length.
  out.resize(size_t(DeflateBuffer(in.data(), out.data(), int32_t(in.size()), int32_t(out.size()))));
  return out;
}

std::string ZlibDeflate(const std::string& in) {
  z_stream z{};
  // Negative window bits mean a 32 KB window without zlib header or checksum trailer;
  // BM_ZlibInflate has to pass the same -15 to read this stream.
  deflateInit2(&z, 2, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound depends on the parameters set by deflateInit2, so it comes after it. A buffer of
  // this size lets the single Z_FINISH call below complete the stream.
  std::string out(deflateBound(&z, uLong(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Throughput counts uncompressed bytes in both directions, so packing and unpacking rates compare
// directly. A ratio below 1 means the data shrank.
void Finish(benchmark::State& state, size_t original, size_t packed) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(original));
  state.counters["ratio"] = double(packed) / double(original);
}

void BM_QixDeflate(benchmark::State& state) {
  const std::string& in = Input(int(state.range(0)));
  size_t packed = 0;
  for (auto _ : state) {
    // The timing includes allocating and zero-filling the output buffer, as it does in the zlib
    // counterpart.
    std::string out = QixDeflate(in);
    packed = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, in.size(), packed);
}

void BM_ZlibDeflateLevel2(benchmark::State& state) {
  const std::string& in = Input(int(state.range(0)));
  size_t packed = 0;
  for (auto _ : state) {
    std::string out = ZlibDeflate(in);
    packed = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, in.size(), packed);
}

void BM_QixInflate(benchmark::State& state) {
  const std::string& in = Input(int(state.range(0)));
  // Packed once outside the loop, and the output buffer is reused, so only unpacking is timed.
  const std::string packed = QixDeflate(in);
  std::string out(in.size(), '\0');
  for (auto _ : state) {
    if (InflateBuffer(packed.data(), out.data(), int32_t(packed.size()), int32_t(out.size())) != int64_t(in.size()))
      state.SkipWithError("inflate failed");
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, in.size(), packed.size());
}

void BM_ZlibInflate(benchmark::State& state) {
  const std::string& in = Input(int(state.range(0)));
  const std::string packed = ZlibDeflate(in);
  std::string out(in.size(), '\0');
  for (auto _ : state) {
    // inflate uses up its stream state, so each iteration sets up and frees its own, and that cost
    // is part of the time.
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = uInt(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    // The output buffer has exactly the original size, so one call must reach the end of the
    // stream; any other result is reported as an error.
    if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate failed");
    inflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, in.size(), packed.size());
}

// Argument 0: the report text, 1: random bytes.
BENCHMARK(BM_QixDeflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibDeflateLevel2)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QixInflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
