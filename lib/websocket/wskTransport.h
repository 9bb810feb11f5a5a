#pragma once
// The byte transport under a WebSocket connection: exact blocking reads, a check for buffered
// input, whole writes and a close any thread may call. TwskTcpTransport lays it over the
// platform's TCP connection (plain or TLS, or one end of a socket pair in tests).
// Threads: one reading thread; writes from any thread, each one whole (the TCP connection's own
// write lock). Close and Connected from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/net/TcpConnection.h"

namespace wsk {

class IwskTransport {
 public:
  virtual ~IwskTransport() = default;
  // Exactly `count` bytes; throws plat::net::ConnectionClosed or SocketError.
  virtual void ReadBytes(void* dest, size_t count) = 0;
  // A line without its CR LF (handshakes).
  virtual std::string ReadLn(size_t maxLength) = 0;
  virtual bool InputBufferEmpty() const = 0;
  virtual size_t InputBufferSize() const = 0;
  // Waits up to timeoutMs for input; true when some is buffered.
  virtual bool WaitForData(int timeoutMs) = 0;
  virtual void Write(std::string_view bytes) = 0;
  virtual void Close() = 0;
  virtual bool Connected() const = 0;
  virtual std::string PeerIP() const = 0;
  virtual int PeerPort() const = 0;
  virtual std::string LocalIP() const = 0;
  virtual int LocalPort() const = 0;
};

class TwskTcpTransport final : public IwskTransport {
 public:
  explicit TwskTcpTransport(std::shared_ptr<plat::net::TcpConnection> connection)
      : FConnection(std::move(connection)) {}

  void ReadBytes(void* dest, size_t count) override { FConnection->ReadBytes(dest, count); }
  std::string ReadLn(size_t maxLength) override { return FConnection->ReadLn(maxLength); }
  bool InputBufferEmpty() const override { return FConnection->InputBufferEmpty(); }
  size_t InputBufferSize() const override { return FConnection->InputBufferSize(); }
  bool WaitForData(int timeoutMs) override { return FConnection->WaitForData(timeoutMs); }
  void Write(std::string_view bytes) override { FConnection->Write(bytes); }
  void Close() override { FConnection->Close(); }
  bool Connected() const override { return FConnection->Connected(); }
  std::string PeerIP() const override { return FConnection->PeerIP(); }
  int PeerPort() const override { return FConnection->PeerPort(); }
  std::string LocalIP() const override { return FConnection->LocalIP(); }
  int LocalPort() const override { return FConnection->LocalPort(); }
  const std::shared_ptr<plat::net::TcpConnection>& Connection() const { return FConnection; }

 private:
  std::shared_ptr<plat::net::TcpConnection> FConnection;
};

}  // namespace wsk
