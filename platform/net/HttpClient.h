#pragma once
// A small blocking HTTP/1.1 client for one GET at a time (Boost.Beast writes the request and
// parses the answer), and the HTTP CONNECT tunnel through a proxy that it and the WebSocket
// client share. Plain or TLS (1.2 or later) over TcpConnection, with one time-out for the whole
// request: name lookup, connect, proxy answer, TLS handshake, request and answer together.
// Threads: any thread; each call has its own connection. No locks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/net/NetErrors.h"
#include "platform/net/TcpConnection.h"

namespace plat::net {

struct HttpProxy {
  std::string host;
  uint16_t port = 8080;
  std::string username;  // empty: no Proxy-Authorization
  std::string password;
};

// An answer whose status is 400 or above; the text is the status line ("HTTP/1.1 404 Not Found").
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(int status, const std::string& what) : std::runtime_error(what), status_(status) {}
  int Status() const { return status_; }

 private:
  int status_;
};

struct HttpClientOptions {
  std::chrono::milliseconds timeout{20000};
  bool useProxy = false;
  HttpProxy proxy;
  TlsOptions tls;                       // for https addresses; serverName defaults to the host
  size_t bodyLimit = 16 * 1024 * 1024;  // a longer body fails (SocketError kOther)
};

struct HttpGetResult {
  int status = 0;
  std::string body;
};

// GETs an "http://" or "https://" address and returns the body of a 1xx-3xx answer (redirects are
// not followed). Throws SocketError (connect, TLS, time-out, malformed answer, a bad address as
// kOther) or HttpStatusError.
HttpGetResult HttpGet(const std::string& url, const HttpClientOptions& options = {});

// Opens a TCP connection to the proxy and asks it, with "CONNECT host:port HTTP/1.1", for a tunnel
// to host:port; returns the connection once the proxy answered 2xx. Throws SocketError: the
// proxy's own connect failures, kTimedOut, or kOther with the proxy's status line.
std::shared_ptr<TcpConnection> ConnectThroughProxy(const HttpProxy& proxy, const std::string& host,
                                                   uint16_t port, std::chrono::milliseconds timeout);

}  // namespace plat::net
