#pragma once
// A UDP server: one socket bound to every interface (or a given address) with SO_REUSEADDR and
// broadcast on; each datagram (cut to the buffer size, 1024 bytes unless set) is handed to the
// read handler on the server's listener thread with the sender's address and port.
// Threads: Start and Stop on the owner's thread; the read handler runs on the listener thread
// (which carries the server's stop token for main-thread calls); SendTo from any thread.
// Locks: a send mutex around each datagram sent; the handler runs without a lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace plat::net {

class UdpServer {
 public:
  using ReadHandler = std::function<void(UdpServer& server, std::string_view data,
                                         const std::string& peerIP, uint16_t peerPort)>;

  UdpServer();
  ~UdpServer();  // stops
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;

  // Take effect at the next Start.
  void SetOnRead(ReadHandler handler);
  void SetBufferSize(size_t bytes);

  // Binds; port 0 takes a free port. Throws CouldNotBindSocket (the server stays inactive).
  // Nothing happens when already active.
  void Start(uint16_t port, const std::string& bindAddress = "0.0.0.0");
  // Stops the listener thread. Refused (std::logic_error) from the read handler.
  void Stop();
  bool Active() const;
  uint16_t Port() const;

  // Sends one datagram from the server's socket (from a socket of its own while inactive).
  // Throws SocketError.
  void SendTo(const std::string& ip, uint16_t port, std::string_view data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plat::net
