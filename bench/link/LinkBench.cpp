// A voltage read (RVD) of the 16 DCMs of one control unit through the qmsim simulator at 9600 baud.
//
// Each exchange costs at least the wire time of its bytes (4 out, 24 back, 10 bits a byte) and the
// 10 ms rest the unit needs after an RVD reply before its next command. The counters give the time
// per exchange, that floor, and what is left above it: for the link, and for a bare termios
// exchange (write, poll-read, sleep to the rest) on the same line as the baseline. The difference
// between the two is the link's own overhead; the last benchmark measures that cost alone with an
// in-memory port.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "link/PComm.h"
#include "link/QMComms.h"
#include "platform/serial/SerialPort.h"
#include "tools/qmsim/SimProcess.h"

namespace {

constexpr int kDcms = 16;
constexpr int kBaud = 9600;
constexpr double kWireMs = (4 + 24) * 10 * 1000.0 / kBaud;
constexpr double kRestMs = 10;

struct Loop {
  std::filesystem::path home;
  qmsim::SimProcess sim;
  std::shared_ptr<TPComm> port = std::make_shared<TPComm>();
  bool ok = false;

  Loop() {
    char tmpl[] = "/tmp/qm-linkbench-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    home = tmpl;
    ::setenv("QUELLMARK_HOME", tmpl, 1);
    std::ofstream(home / "installation.ini") << "[Loop]\nBaud=" << kBaud << "\n[CU1]\nDCMs=" << kDcms << "\n";
    std::string err;
    if (!sim.Start(QMSIM_PROGRAM,
                   {"--strict-gaps", "--link", (home / "dev" / "COM2").string(), (home / "installation.ini").string()},
                   err)) {
      std::fprintf(stderr, "qmsim: %s\n", err.c_str());
      return;
    }
    InitializeLink();
    SetLinkPort(port);
    ok = true;
  }
  ~Loop() {
    SetLinkPort(nullptr);
    sim.Stop();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
};

Loop& TheLoop() {
  static Loop loop;
  return loop;
}

void Report(benchmark::State& state, std::chrono::nanoseconds total, int64_t exchanges) {
  const double perExchange = std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(exchanges);
  state.counters["ms_per_exchange"] = perExchange;
  state.counters["wire_plus_rest_ms"] = kWireMs + kRestMs;
  state.counters["overhead_ms"] = perExchange - kWireMs - kRestMs;
}

void BM_LinkVoltageRead16Dcms(benchmark::State& state) {
  Loop& loop = TheLoop();
  if (!loop.ok) {
    state.SkipWithError("qmsim did not start");
    return;
  }
  TLinkValues v{};
  int attempts = 1;
  RequestVoltageData(2, 1, 1, attempts, v, "02.03");  // opens the port; the link's first rests pass
  std::chrono::nanoseconds total{0};
  int64_t exchanges = 0, failures = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int dcm = 1; dcm <= kDcms; ++dcm) {
      attempts = 1;
      RequestVoltageData(2, 1, dcm, attempts, v, "02.03");
      failures += attempts != 0;
    }
    total += std::chrono::steady_clock::now() - t0;
    exchanges += kDcms;
    benchmark::DoNotOptimize(v);
  }
  if (failures) state.SkipWithError("an exchange failed");
  Report(state, total, exchanges);
}
BENCHMARK(BM_LinkVoltageRead16Dcms)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(12);

// The same reads written by hand on the same line: no pacing tables, no checks, no decoding.
void BM_BareTermiosVoltageRead16Dcms(benchmark::State& state) {
  Loop& loop = TheLoop();
  if (!loop.ok) {
    state.SkipWithError("qmsim did not start");
    return;
  }
  DisconnectPort();
  plat::SerialPort port;
  if (!port.Open(plat::SerialPort::DeviceForPort(2), {})) {
    state.SkipWithError("port did not open");
    return;
  }
  uint8_t reply[24];
  timespec lastReply{};
  clock_gettime(CLOCK_MONOTONIC, &lastReply);
  auto exchange = [&](int dcm) {
    // Sleep to the end of the unit's rest, counted from the last reply.
    timespec until = lastReply;
    until.tv_nsec += static_cast<long>(kRestMs * 1'000'000);
    if (until.tv_nsec >= 1'000'000'000) {
      until.tv_nsec -= 1'000'000'000;
      ++until.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    const uint8_t frame[4] = {0x64, 1, static_cast<uint8_t>(dcm), 1};
    port.Write(frame, 4, 500);
    size_t n = port.Read(reply, sizeof reply, 2000);
    clock_gettime(CLOCK_MONOTONIC, &lastReply);
    return n == sizeof reply;
  };
  exchange(1);
  std::chrono::nanoseconds total{0};
  int64_t exchanges = 0, failures = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int dcm = 1; dcm <= kDcms; ++dcm) failures += !exchange(dcm);
    total += std::chrono::steady_clock::now() - t0;
    exchanges += kDcms;
  }
  port.Close();
  if (failures) state.SkipWithError("an exchange failed");
  Report(state, total, exchanges);
}
BENCHMARK(BM_BareTermiosVoltageRead16Dcms)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(12);

// The link's own work for one RVD (pacing check, frame, exchange bookkeeping, reply check, decoding)
// on a port that answers at once from memory.
class InstantPort final : public IConnectable {
 public:
  int GetComPort() const override { return 2; }
  void SetComPort(int) override {}
  bool Connected() const override { return true; }
  bool Connect() override { return true; }
  int CountRX() const override { return 0; }
  void Disconnect() override {}
  bool ReadByte(uint8_t&) override { return false; }
  bool SendByte(uint8_t) override { return true; }
  int ReadData(uint8_t* b, int size, int) override {
    static const uint8_t kReply[24] = {0x64, 1, 0, 0x80, 0, 0x0B, 0xB8, 0x80, 0, 0x07, 0xD0, 0x80,
                                       0,    3, 0xE8, 0x80, 0, 1,    0xF4, 0x80, 0, 0,    0,    0x80};
    int n = size < 24 ? size : 24;
    std::copy(kReply, kReply + n, b);
    return n;
  }
  int SendData(const uint8_t*, int size, int) override { return size; }
};

void BM_LinkCodePerExchange(benchmark::State& state) {
  InitializeLink();
  SetLinkPort(std::make_shared<InstantPort>());
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the link's first ILA rest
  TLinkValues v{};
  int64_t failures = 0;
  for (auto _ : state) {
    int attempts = 1;
    // Unit 0 has no rests of its own, so nothing sleeps.
    RequestVoltageData(2, 0, 1, attempts, v, "02.03");
    failures += attempts != 0;
    benchmark::DoNotOptimize(v);
  }
  if (failures) state.SkipWithError("an exchange failed");
  SetLinkPort(TheLoop().port);
}
BENCHMARK(BM_LinkCodePerExchange)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
