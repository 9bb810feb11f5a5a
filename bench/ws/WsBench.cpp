// 1 MiB text messages written (masked, as a client) and read (as a server would, masks required)
// over loopback TCP: the program's WebSocket codec beside Boost.Beast's websocket stream, in the
// same run. A writer thread and a reader thread run for the whole benchmark; each iteration
// waits for the next kBatch messages to be read.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/websocket/wskWebSocket_Classes.h"

namespace {

// Measures the throughput of two WebSocket stacks with the same payload and the same pacing. In
// each case the writer thread sends one shared text without pause, the reader thread checks each
// message's size and adds it to a Counter, and the benchmark thread only sleeps on that Counter,
// so an iteration's time is that of the slowest stage. Teardown runs in a fixed order: stop flag,
// connections, joins, and only then the error count.
constexpr size_t kMessageSize = 1024 * 1024;
constexpr int kBatch = 16;

const std::string& Message() {
  static const std::string m = [] {
    std::string s(kMessageSize, ' ');
    // The step of 7 visits all 26 letters, and i / 301 shifts the pattern by one letter every 301
    // bytes: at i = 301, (2107 + 1) % 26 = 2 gives 'c', where the plain step would give 'b'.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 301) % 26);
    return s;
  }();
  return m;
}

// Counts the messages read and lets the benchmark wait for the next batch.
struct Counter {
  std::mutex m;
  std::condition_variable cv;
  uint64_t count = 0;
  void Add() {
    {
      std::lock_guard lock(m);
      ++count;
    }
    // One wake-up is enough, as the benchmark thread is the only waiter.
    cv.notify_one();
  }
  // The target is a running total, not a batch size. Messages counted before the call still
  // satisfy it, so none is missed between two waits.
  void WaitFor(uint64_t target) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return count >= target; });
  }
};

// A connection already past its handshake.
class OpenConnection : public wsk::TwskWSConnection {
 public:
  std::string URL() const override { return "ws://127.0.0.1/"; }
  void Open() { SetEnabled(true); }

 protected:
  // Empty, so no upgrade request is sent from here and both ends have to be opened by hand.
  void DoHandshake() override {}
};

// A connected pair of loopback TCP sockets.
std::pair<int, int> LoopbackPair() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the system picks a free one; getsockname reads it back for the
  // connect below.
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener, 1);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  // The listen backlog lets this connect complete before accept is called, so one thread can set
  // up both ends.
  connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int server = accept(listener, nullptr, nullptr);
  close(listener);
  return {client, server};
}

void BM_Quellmark_WebSocket_1MiB_Text(benchmark::State& state) {
  const auto [clientFd, serverFd] = LoopbackPair();
  auto writer = std::make_shared<OpenConnection>();
  writer->SetTCPConnection(std::make_shared<wsk::TwskTcpTransport>(plat::net::TcpConnection::Adopt(clientFd)));
  writer->SetMasked(true);
  writer->Open();
  auto reader = std::make_shared<OpenConnection>();
  reader->SetTCPConnection(std::make_shared<wsk::TwskTcpTransport>(plat::net::TcpConnection::Adopt(serverFd)));
  reader->Open();
  Counter counter;
  // A plain integer will do: only the reading thread changes it, and it is read after that thread
  // is joined.
  size_t wrongSize = 0;
  reader->OnMessage = [&](wsk::TwskWSConnection&, const std::string& text) {
    if (text.size() != kMessageSize) ++wrongSize;
    counter.Add();
  };
  std::atomic<bool> stop{false};
  std::thread writing([&] {
    try {
      while (!stop) writer->WriteData(Message());
    } catch (...) {
    }
  });
  std::thread reading([&] {
    try {
      while (reader->Active()) reader->ReadData(true);
    } catch (...) {
    }
  });
  uint64_t target = 0;
  for (auto _ : state) {
    // Targets run 16, 32, 48 and so on, matching a count that is never reset.
    target += kBatch;
    counter.WaitFor(target);
  }
  stop = true;
  // The flag is seen only between two writes and the reader does not look at it, so the
  // connections are closed before the joins.
  reader->TCPConnection()->Close();
  writer->TCPConnection()->Close();
  writing.join();
  reading.join();
  if (wrongSize) state.SkipWithError("a message arrived with the wrong size");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * static_cast<int64_t>(kMessageSize));
}
// Wall time is used because the work happens on the other two threads; the benchmark thread's own
// CPU time is close to nothing.
BENCHMARK(BM_Quellmark_WebSocket_1MiB_Text)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BoostBeast_WebSocket_1MiB_Text(benchmark::State& state) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  websocket::stream<tcp::socket> server(ioc), client(ioc);
  // The server's accept blocks until the client's upgrade request arrives, so the two halves of
  // the handshake need separate threads.
  std::thread accepting([&] {
    acceptor.accept(server.next_layer());
    server.read_message_max(kMessageSize * 2);
    server.accept();
  });
  client.next_layer().connect(acceptor.local_endpoint());
  client.handshake("127.0.0.1", "/");
  accepting.join();
  client.text(true);
  // Sends each message as a single frame instead of splitting it into buffer-sized ones.
  client.auto_fragment(false);
  Counter counter;
  size_t wrongSize = 0;
  std::atomic<bool> stop{false};
  std::thread writing([&] {
    beast::error_code ec;
    while (!stop && !ec) client.write(asio::buffer(Message()), ec);
  });
  std::thread reading([&] {
    beast::error_code ec;
    while (!ec) {
      // A fresh buffer for each message, since read appends to what the buffer already holds and
      // the size check expects one message.
      beast::flat_buffer buffer;
      server.read(buffer, ec);
      if (ec) break;
      // Beast hands over the bytes; the text our codec delivers is a string, so copy it out too.
      std::string text = beast::buffers_to_string(buffer.data());
      if (text.size() != kMessageSize) ++wrongSize;
      counter.Add();
    }
  });
  uint64_t target = 0;
  for (auto _ : state) {
    target += kBatch;
    counter.WaitFor(target);
  }
  stop = true;
  beast::error_code ec;
  // Shutting down both directions makes blocked reads and writes return an error, which ends both
  // loops while the stream objects stay alive until the joins.
  server.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  client.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  writing.join();
  reading.join();
  if (wrongSize) state.SkipWithError("a message arrived with the wrong size");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * static_cast<int64_t>(kMessageSize));
}
BENCHMARK(BM_BoostBeast_WebSocket_1MiB_Text)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
