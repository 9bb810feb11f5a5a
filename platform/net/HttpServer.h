#pragma once
// An HTTP/1.1 server: a listening socket, a pool of threads that read requests and write answers,
// and one handler call per request with a fresh context (HttpContext, made by the context
// factory) and request and response objects.
// - GET, HEAD and POST reach the handler; any other method gets an empty status 200.
// - A handler that raises gets status 500 with the (HTML-escaped) message as its body.
// - An answer with CR, LF or NUL in a header name or value (a Location, a custom header, the type,
//   the disposition, the reason phrase, the realm) is never sent: status 500 goes out in its place
//   and the refusal is logged, so no handler can split the answer into two.
// - HEAD answers carry the headers of the GET answer and no body; a handler may answer HEAD with
//   a ContentLength and no body.
// - A bad request line, header or %-escape gets 400, headers over the header limit (8 KiB) 431,
//   a body over the body limit (1 MiB) 413; then the connection closes and no handler runs.
// - Connections are kept alive between requests (HTTP/1.1 rules). A connection closes when no
//   request has begun, or a request's header is not complete, within the idle time-out, and when no
//   byte of a request's body arrives for that long. A body is read as it arrives: the length that a
//   client declares reserves nothing.
// - At most maxConnections connections are served at once: one accepted beyond them is closed at
//   once (onRefused runs for it on the accepting thread). A connection that would take one of the
//   spareDescriptors last descriptors of the process is closed at once too, and the accepting thread
//   waits a moment before it accepts again (it tells the log once as this begins and once as it
//   ends). So the clients of one server can neither exhaust the process's descriptors nor take the
//   room that a server with a smaller spare keeps for itself.
// Threads: Start and Stop on the owner's thread (the main thread). One thread accepts connections
// and hands each to one of the pool threads, which serves it from accept to close: the reads, the
// handler call and the writes of its requests. The handler and the context factory run on the
// pool threads, several at a time (one per thread); a handler that takes long holds up only the
// connections of its own thread, and new connections go to other threads meanwhile. Pool threads
// carry the server's stop token for main-thread calls (platform/MainThreadCall.h): Stop makes a
// handler's waiting main-thread call fail at once, then waits for running handlers to end. Stop
// from a pool thread is refused.
// Locks: none; each pool thread alone touches its connections.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/net/DescriptorLimit.h"
#include "platform/net/HttpMessages.h"

namespace plat::net {

struct HttpServerOptions {
  std::string bindAddress = "0.0.0.0";  // IPv4 or IPv6 text; "0.0.0.0" is every interface
  uint16_t port = 80;                   // 0 takes a free port (Port() tells which)
  int threads = 8;
  std::string serverName = "Quellmark Web Window";
  // The wait for a request, for the whole of its header, and for each piece of its body.
  std::chrono::milliseconds idleTimeout{30000};
  size_t headerLimit = 8 * 1024;
  size_t bodyLimit = 1024 * 1024;
  size_t maxConnections = 0;              // served at once (0: no limit)
  int spareDescriptors = kFreeDescriptors;  // left free for the rest of the process (at least kFreeDescriptors)
  // Lines of the server (a refused answer, an accept that fails); called on the pool threads and
  // the accepting thread, several at a time.
  std::function<void(const std::string&)> onLog;
  // A connection closed at once because maxConnections are open; called on the accepting thread.
  std::function<void()> onRefused;
};

class HttpServer {
 public:
  using CommandHandler = std::function<void(HttpContext&, HttpRequest&, HttpResponse&)>;
  using ContextFactory = std::function<std::unique_ptr<HttpContext>()>;

  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Settings and handlers take effect at the next Start.
  HttpServerOptions& Options();
  void SetOnCommand(CommandHandler handler);
  void SetContextFactory(ContextFactory factory);

  // Binds and starts listening. Throws CouldNotBindSocket when the address or port cannot be
  // bound; does nothing when already active.
  void Start();
  // Stops accepting, closes every connection, fails waiting main-thread calls of the handlers and
  // waits for running handlers. Nothing happens when inactive.
  void Stop();
  bool Active() const;
  // The port bound by the last Start (the free port chosen for port 0).
  uint16_t Port() const;
  // Connections accepted and not yet closed.
  size_t ConnectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plat::net
