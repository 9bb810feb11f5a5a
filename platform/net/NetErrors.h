#pragma once
// Failures of the network layer. Every socket failure is a SocketError with a kind and, where the
// operating system gave one, its errno value, so callers can map them to their own codes and texts.
// Threads: thrown on the thread that made the failing call. No locks.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace plat::net {

class SocketError : public std::runtime_error {
 public:
  enum class Kind {
    kOther,
    kClosed,        // the connection is closed (by the peer, by Close, or never open)
    kTimedOut,      // a connect or read time-out passed (SysError ETIMEDOUT)
    kRefused,       // the peer refused the connection (ECONNREFUSED)
    kHostNotFound,  // the host name could not be resolved
    kCouldNotBind,  // a server could not bind its address and port
    kTls,           // the TLS handshake or a TLS record failed
  };
  SocketError(Kind kind, int sysError, const std::string& what)
      : std::runtime_error(what), kind_(kind), sysError_(sysError) {}
  Kind kind() const { return kind_; }
  // The errno value behind the failure; 0 when there is none.
  int SysError() const { return sysError_; }

 private:
  Kind kind_;
  int sysError_;
};

// The connection was closed; reads and writes after it fail the same way.
class ConnectionClosed : public SocketError {
 public:
  explicit ConnectionClosed(const std::string& what = "Connection closed")
      : SocketError(Kind::kClosed, 0, what) {}
};

// A server could not bind its address and port (the port is in use, or the address is not local).
class CouldNotBindSocket : public SocketError {
 public:
  CouldNotBindSocket(uint16_t port, int sysError, const std::string& what)
      : SocketError(Kind::kCouldNotBind, sysError, what), port_(port) {}
  uint16_t Port() const { return port_; }

 private:
  uint16_t port_;
};

// A file answer whose descriptor would take one of those that its server leaves free
// (HttpResponse::ServeFile); the server answers it with 503 and closes the connection.
class DescriptorsExhausted : public std::runtime_error {
 public:
  DescriptorsExhausted() : std::runtime_error("No descriptor left for a file answer") {}
};

}  // namespace plat::net
