// SHA-256 of 64 bytes and of 1 MiB beside OpenSSL's EVP interface, and LZ compression and
// decompression of a JSON document, a log file and a program binary beside LZ4 and zlib level 1,
// in the same run. The "ratio" counter is compressed size / plain size.

#include <benchmark/benchmark.h>
#include <lz4.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "lib/orm/KorCrypto.h"
#include "lib/orm/KorLZ.h"

namespace {

// ---- data ---------------------------------------------------------------------------------------

// About 1 MB of cell summaries as the web API writes them.
const std::string& JsonDocument() {
  static const std::string doc = [] {
    std::mt19937 rng(1);
    std::string s = "[";
    char buf[320];
    // The size is tested before each object, so the text ends just past 1 000 000 bytes, by less
    // than one object.
    for (int i = 0; s.size() < 1000000; ++i) {
      // All positions derive from i, one cell per second. For i = 1000 the battery is 1 + 1000 /
      // 960 = 2, the string 1 + 4 % 4 = 1, the cell 1 + 40 = 41 and the time 00:16:40 on day 1.
      // About one cell in 50 has its alarm set.
      std::snprintf(buf, sizeof buf,
                    "%s{\"battery\":%d,\"string\":%d,\"cell\":%d,\"voltage\":%.3f,\"ohmic\":%.1f,"
                    "\"temperature\":%.1f,\"alarm\":%s,\"time\":\"2024-05-%02dT%02d:%02d:%02d\"}",
                    i ? "," : "", 1 + i / 960, 1 + i / 240 % 4, 1 + i % 240, 12.5 + (rng() % 1000) / 1000.0,
                    3.0 + (rng() % 500) / 100.0, 20.0 + (rng() % 150) / 10.0, rng() % 50 ? "false" : "true",
                    1 + i / 86400 % 28, i / 3600 % 24, i / 60 % 60, i % 60);
      s += buf;
    }
    return s + "]";
  }();
  return doc;
}

// About 1 MB of log lines: time stamps, levels, threads and messages with numbers.
const std::string& LogFile() {
  static const std::string log = [] {
    const char* levels[] = {"info ", "debug", "warn ", "trace"};
    // The format is picked at random while the arguments are fixed, so each message must take
    // exactly two %d.
    const char* messages[] = {"scan of string %d finished in %d ms",
                              "DCM %d answered after %d retries",
                              "alarm started on cell %d, value %d mV",
                              "charge episode %d updated, current %d A",
                              "HTTP GET /api/cells?string=%d from 192.168.1.%d"};
    std::mt19937 rng(2);
    std::string s;
    char msg[128], line[256];
    for (int i = 0; s.size() < 1000000; ++i) {
      std::snprintf(msg, sizeof msg, messages[rng() % 5], int(rng() % 100), int(rng() % 5000));
      // i counts hundredths of a second: 123456 gives 0 hours, 20 minutes, 34 seconds and 56
      // hundredths, written as 00203456. The thread number is one of eight, from 01000 to 01007.
      std::snprintf(line, sizeof line, "20240517 %02d%02d%02d%02d %s [%05u] %s\n", i / 360000 % 24,
                    i / 6000 % 60, i / 100 % 60, i % 100, levels[rng() % 4], unsigned(1000 + rng() % 8), msg);
      s += line;
    }
    return s;
  }();
  return log;
}

// A program binary: sqlite3 when installed, else this benchmark.
const std::string& Binary() {
  static const std::string bin = [] {
    // Unlike the two generated texts, this input depends on the machine, so its figures compare
    // the compressors within a run rather than one machine with another. /proc/self/exe is the
    // Linux link to the running program.
    std::string path = std::filesystem::exists("/usr/bin/sqlite3") ? "/usr/bin/sqlite3" : "/proc/self/exe";
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }();
  return bin;
}

const std::string& Data(int kind) { return kind == 0 ? JsonDocument() : kind == 1 ? LogFile() : Binary(); }
// Indexed by the same number as Data(), so the order has to match its cases.
const char* kKinds[] = {"json", "log", "binary"};

// ---- SHA-256 ------------------------------------------------------------------------------------

std::string Message(size_t n) {
  std::string s(n, '\0');
  // With the fixed seed, the kor and OpenSSL benchmarks hash the same bytes for the same size.
  std::mt19937 rng(3);
  for (char& c : s) c = char(rng());
  return s;
}

void BM_Sha256Kor(benchmark::State& state, kor::TSha256Engine engine) {
  // The engine is a setting outside this function, so it is remembered here and put back at the
  // end; otherwise code that runs later would hash with the engine chosen for this benchmark.
  const kor::TSha256Engine saved = kor::Sha256Engine();
  // When the engine is refused, the benchmark is reported with an error instead of a figure that
  // belongs to another engine.
  if (!kor::SetSha256Engine(engine)) {
    state.SkipWithError("the processor has no SHA extensions");
    return;
  }
  const std::string m = Message(size_t(state.range(0)));
  kor::TSHA256Digest d;
  for (auto _ : state) {
    kor::TSHA256::Full(m.data(), m.size(), d);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  kor::SetSha256Engine(saved);
}
// SHA-256 works in blocks of 64 bytes and appends at least 9 bytes of padding and length. A
// 64-byte message therefore takes two blocks, half of the work being padding, while 1 MiB takes 16
// 385, where the extra block hardly counts.
BENCHMARK_CAPTURE(BM_Sha256Kor, extensions, kor::TSha256Engine::seShaExtensions)->Arg(64)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_Sha256Kor, portable, kor::TSha256Engine::sePortable)->Arg(64)->Arg(1 << 20);

void BM_Sha256OpenSSL(benchmark::State& state) {
  const std::string m = Message(size_t(state.range(0)));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_sha256();
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len;
  for (auto _ : state) {
    // One context serves all passes: initialising it again starts a new digest, so the allocation
    // stays out of the timing.
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, m.data(), m.size());
    EVP_DigestFinal_ex(ctx, d, &len);
    benchmark::DoNotOptimize(d);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256OpenSSL)->Arg(64)->Arg(1 << 20);

// ---- compression --------------------------------------------------------------------------------

void Report(benchmark::State& state, const std::string& plain, size_t compressed) {
  state.SetLabel(kKinds[state.range(0)]);
  // Speed is counted in plain bytes for both directions, so compressing and decompressing can be
  // compared directly. For the ratio, 250 000 bytes out of 1 000 000 give 0.25, and smaller is
  // better.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.size()));
  state.counters["ratio"] = double(compressed) / double(plain.size());
}

std::string KorCompress(const std::string& plain) {
  // The buffer starts at the size KorLZCompressDestLen asks for and is then cut to the length the
  // compressor returns. This helper prepares input for the decompression benchmark, outside its
  // timed loop.
  std::string out(size_t(kor::KorLZCompressDestLen(int64_t(plain.size()))), '\0');
  out.resize(size_t(kor::KorLZCompress(plain.data(), int64_t(plain.size()), out.data())));
  return out;
}

std::string LZ4Compress(const std::string& plain) {
  std::string out(size_t(LZ4_compressBound(int(plain.size()))), '\0');
  out.resize(size_t(LZ4_compress_default(plain.data(), out.data(), int(plain.size()), int(out.size()))));
  return out;
}

std::string ZlibCompress(const std::string& plain) {
  // len goes in as the room available and comes back as the bytes written, which is what the
  // string is cut to below.
  uLongf len = compressBound(uLong(plain.size()));
  std::string out(len, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(plain.data()),
            uLong(plain.size()), 1);
  out.resize(len);
  return out;
}

void BM_CompressKorLZ(benchmark::State& state) {
  const std::string& plain = Data(int(state.range(0)));
  // Allocated once, before the loop, so that only the compression is timed. Each pass overwrites
  // the same output, and the last length goes to Report.
  std::string out(size_t(kor::KorLZCompressDestLen(int64_t(plain.size()))), '\0');
  int n = 0;
  for (auto _ : state) {
    n = kor::KorLZCompress(plain.data(), int64_t(plain.size()), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, plain, size_t(n));
}

void BM_CompressLZ4(benchmark::State& state) {
  const std::string& plain = Data(int(state.range(0)));
  std::string out(size_t(LZ4_compressBound(int(plain.size()))), '\0');
  int n = 0;
  for (auto _ : state) {
    n = LZ4_compress_default(plain.data(), out.data(), int(plain.size()), int(out.size()));
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, plain, size_t(n));
}

void BM_CompressZlib1(benchmark::State& state) {
  const std::string& plain = Data(int(state.range(0)));
  std::string out(compressBound(uLong(plain.size())), '\0');
  uLongf len = 0;
  for (auto _ : state) {
    // compress2 replaced len with the compressed size in the pass before, so the full room has to
    // be set again; otherwise the next call would be told of a smaller buffer than there is.
    len = out.size();
    compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(plain.data()),
              uLong(plain.size()), 1);
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, plain, len);
}

void BM_DecompressKorLZ(benchmark::State& state) {
  const std::string& plain = Data(int(state.range(0)));
  const std::string comp = KorCompress(plain);
  // The compressed data does not have to tell the plain size here: it is known from the input, and
  // the output gets exactly that room.
  std::string out(plain.size(), '\0');
  for (auto _ : state) {
    int n = kor::KorLZDecompress(comp.data(), int64_t(comp.size()), out.data(), int64_t(out.size()));
    benchmark::DoNotOptimize(n);
  }
  // Compared once after the loop, so the check is not timed. It also stands in for a test of the
  // returned length, which the loop does not look at.
  if (out != plain) state.SkipWithError("round trip differs");
  Report(state, plain, comp.size());
}

void BM_DecompressLZ4(benchmark::State& state) {
  const std::string& plain = Data(int(state.range(0)));
  const std::string comp = LZ4Compress(plain);
  std::string out(plain.size(), '\0');
  for (auto _ : state) {
    int n = LZ4_decompress_safe(comp.data(), out.data(), int(comp.size()), int(out.size()));
    benchmark::DoNotOptimize(n);
  }
  if (out != plain) state.SkipWithError("round trip differs");
  Report(state, plain, comp.size());
}

void BM_DecompressZlib1(benchmark::State& state) {
  const std::string& plain = Data(int(state.range(0)));
  const std::string comp = ZlibCompress(plain);
  std::string out(plain.size(), '\0');
  for (auto _ : state) {
    // Set in each pass because uncompress takes the room from it and writes the decoded length
    // back.
    uLongf len = out.size();
    uncompress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(comp.data()),
               uLong(comp.size()));
    benchmark::DoNotOptimize(len);
  }
  if (out != plain) state.SkipWithError("round trip differs");
  Report(state, plain, comp.size());
}

// Runs a benchmark for the kinds 0, 1 and 2. A further kind needs this range, Data() and kKinds
// extended together, as Report uses the argument as an index.
#define QM_KINDS ->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_CompressKorLZ) QM_KINDS;
BENCHMARK(BM_CompressLZ4) QM_KINDS;
BENCHMARK(BM_CompressZlib1) QM_KINDS;
BENCHMARK(BM_DecompressKorLZ) QM_KINDS;
BENCHMARK(BM_DecompressLZ4) QM_KINDS;
BENCHMARK(BM_DecompressZlib1) QM_KINDS;

}  // namespace
BENCHMARK_MAIN();
