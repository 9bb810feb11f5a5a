// Requests per second of one libmodbus client (modbus_read_registers, FC 3) reading 125 holding
// registers from r 2401 (the first cells' limits) of the string unit of a 240-cell installation:
// against our Modbus TCP slave over the controller's model, and against a libmodbus server
// (modbus_tcp_listen, modbus_reply) over a register mapping that holds the same values. Both on
// loopback, one connection each, in the same run; three rounds that alternate ours and libmodbus's,
// the fastest of each side compared. Each side runs alone too (--benchmark_filter).
// Goal: ours at least as fast as libmodbus's.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRatios.h"
#include "control/QMControl_type.h"
#include "core/base/dmLanguage.h"
#include "core/files/QMDataGrid.h"
#include "net/QMControlModbus.h"
#include "net/uModbusServer.h"
// Last: it brings <sys/param.h>, whose HZ macro would clash with the grid's column names.
#include <modbus.h>

namespace {

constexpr int kCells = 240;
constexpr int kAddress = 2400;  // r 2401
constexpr int kCount = 125;
constexpr int kStringUnit = 2;

const char* kHeader =
    "PC,PT,CU,DCM,CH,TY,CT,TP,VF,VT,ZI,HY,Battlbl,Strlbl,Celllbl,Bat No,Str No,Blk Fr,Blk To,Ver,HV,LV,HZ,LZ,HT,LT,HC,LC,SP1";

// The program folder with a configuration of one string of 240 cells (60 DCMs of four channels).
struct Home {
  std::filesystem::path dir;
  Home() {
    char tmpl[] = "/tmp/qm-modbusbench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("QUELLMARK_HOME", dir.c_str(), 1);
    std::ofstream cfg(dir / "batconfig.cfg");
    cfg << kHeader << "\r\n" << "1,2,1,0,,C,,,,,,,,,,,,,,02.20,,,,,,,,,\r\n";
    for (int i = 0; i < kCells; ++i) {
      // Limits differ per cell, so that every register carries its own value.
      const double low = 10.0 + (i % 100) * 0.01;
      char row[256];
      std::snprintf(row, sizeof row, "1,2,1,%d,%d,Z,,,,,,ZV,Battery 1,String 1,%d,1,1,%d,,02.03,13.800,%.3f,5.000,,,,,,\r\n",
                    i / 4 + 1, i % 4 + 1, i + 1, i + 1, low);
      cfg << row;
    }
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The controller over the fixture with its Modbus slave listening on a free loopback port.
struct Slave {
  Home home;
  std::unique_ptr<TQMControl> control;
  TModbusTCPServer server;
  std::string error;
  Slave() {
    TdmLang::CreateInstance();
    control = std::make_unique<TQMControl>(nullptr);
    control->Grid().LoadFromFile(control->full_config_filename(), false);
    if (!control->BuildBatteriesFromGrid(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
      error = "the model was not built";
      return;
    }
    if (!server.Enable(0, 1, ModbusAccessOf(*control), {}, "127.0.0.1")) error = "the slave did not start";
  }
  ~Slave() {
    server.StopModbusServer();
    control.reset();
    TdmLang::DestroyInstance();
  }
};

Slave& OurSlave() {
  static Slave slave;
  return slave;
}

// The libmodbus client loop shared by both benchmarks; `first` receives the first word read.
void ReadLoop(benchmark::State& state, int port, uint16_t* first) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (!ctx || modbus_connect(ctx) != 0) {
    state.SkipWithError("the client could not connect");
    if (ctx) modbus_free(ctx);
    return;
  }
  modbus_set_slave(ctx, kStringUnit);
  modbus_set_response_timeout(ctx, 5, 0);
  uint16_t words[kCount];
  // Untimed: the connection's first requests (thread start, first touches of the model).
  for (int i = 0; i < 200; ++i) modbus_read_registers(ctx, kAddress, kCount, words);
  for (auto _ : state) {
    if (modbus_read_registers(ctx, kAddress, kCount, words) != kCount) {
      state.SkipWithError(modbus_strerror(errno));
      break;
    }
  }
  *first = words[0];
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  modbus_close(ctx);
  modbus_free(ctx);
}

uint16_t gOurFirst = 0;
// The values our slave answers, copied into the libmodbus server's mapping.
std::vector<uint16_t> gReference;

void BM_Quellmark_ModbusSlave_FC3_125(benchmark::State& state) {
  Slave& slave = OurSlave();
  if (!slave.error.empty()) {
    state.SkipWithError(slave.error.c_str());
    return;
  }
  ReadLoop(state, slave.server.Port(), &gOurFirst);
  state.counters["first_word"] = gOurFirst;
}

// The libmodbus server: one connection at a time, modbus_receive and modbus_reply in a loop.
struct ReferenceServer {
  modbus_t* ctx = nullptr;
  modbus_mapping_t* map = nullptr;
  int listener = -1, port = 0;
  std::thread thread;
  std::atomic<bool> stop{false};

  ReferenceServer() {
    map = modbus_mapping_new_start_address(0, 0, 0, 0, kAddress, kCount, 0, 0);
    for (int i = 0; i < kCount; ++i) map->tab_registers[i] = i < static_cast<int>(gReference.size()) ? gReference[i] : 0;
    ctx = modbus_new_tcp("127.0.0.1", 0);  // a free port, read back below
    listener = modbus_tcp_listen(ctx, 1);
    if (listener < 0) return;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread = std::thread([this] {
      uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
      while (!stop) {
        int s = listener;
        if (modbus_tcp_accept(ctx, &s) < 0) break;
        for (;;) {
          const int n = modbus_receive(ctx, query);
          if (n < 0) break;
          if (n > 0) modbus_reply(ctx, query, n, map);
        }
        close(s);
      }
    });
  }
  ~ReferenceServer() {
    stop = true;
    if (listener >= 0) {
      ::shutdown(listener, SHUT_RDWR);
      close(listener);
    }
    if (thread.joinable()) thread.join();
    modbus_mapping_free(map);
    modbus_free(ctx);
  }
};

void BM_libmodbus_Server_FC3_125(benchmark::State& state) {
  // The same values as ours: read once through our slave first.
  if (gReference.empty()) {
    Slave& slave = OurSlave();
    modbus_t* c = modbus_new_tcp("127.0.0.1", slave.server.Port());
    gReference.assign(kCount, 0);
    if (!slave.error.empty() || modbus_connect(c) != 0 || modbus_set_slave(c, kStringUnit) != 0 ||
        modbus_read_registers(c, kAddress, kCount, gReference.data()) != kCount) {
      gReference.clear();
    }
    modbus_close(c);
    modbus_free(c);
  }
  ReferenceServer server;
  if (server.listener < 0) {
    state.SkipWithError("the libmodbus server could not listen");
    return;
  }
  uint16_t first = 0;
  ReadLoop(state, server.port, &first);
  state.counters["first_word"] = first;
}

}  // namespace

int main(int argc, char** argv) {
  // Registered in turns under the same names, so that load that comes and goes during the run
  // falls on both sides alike; the ratio takes the fastest round of each.
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark("BM_Quellmark_ModbusSlave_FC3_125", BM_Quellmark_ModbusSlave_FC3_125)->UseRealTime();
    benchmark::RegisterBenchmark("BM_libmodbus_Server_FC3_125", BM_libmodbus_Server_FC3_125)->UseRealTime();
  }
  return qmbench::RunWithRatios(argc, argv,
                                {{"FC 3, 125 registers", "BM_Quellmark_ModbusSlave_FC3_125/real_time",
                                  "BM_libmodbus_Server_FC3_125/real_time"}});
}
