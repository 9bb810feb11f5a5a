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
//   a body over the body limit (1 MiB) 413; then the connection closes and no handler runs. A
//   request line that has ended and cannot be one (no version after the path) gets its 400 as the
//   line ends, not only once the header is complete.
// - Connections are kept alive between requests (HTTP/1.1 rules). A connection closes when no
//   request has begun, or a request's header is not complete, within the idle time-out, and when no
//   byte of a request's body arrives for that long. A body is read as it arrives: the length that a
//   client declares reserves nothing. With a least rate, a body must also arrive at that rate, and
//   an answer must be taken at it, each after a first idle time-out of grace and measured over the
//   recent rate window: what a client sent or took ahead of the rate counts for at most that
//   window, so a burst at the start buys no time for a trickle afterwards. An answer whose client
//   takes nothing for the write time-out closes too. So a client holds a connection only while it
//   sends or reads at the least rate.
// - At most maxConnections connections are served at once, and at most maxConnectionsPerAddress of
//   one client address: one accepted beyond either is closed at once (onRefused runs for it on the
//   accepting thread, with what was full). A connection that would take one of the
//   spareDescriptors last descriptors of the process is closed at once too, and the accepting thread
//   waits a moment before it accepts again (it tells the log once as this begins and once as it
//   ends). A file answer's descriptor counts the same way (HttpResponse::ServeFile): a file that
//   would take one of them is answered with 503, and the connection closes. So the clients of one
//   server can neither exhaust the process's descriptors nor take the room that a server with a
//   smaller spare keeps for itself.
// - onTick runs about once a second on the accepting thread from a refusal on, while the owner holds
//   back what it tells when its time comes (a count of refusals), and once more as Stop ends.
// Threads: Start and Stop on the owner's thread (the main thread). One thread accepts connections
// and hands each to one of the pool threads, which serves it from accept to close: the reads, the
// handler call and the writes of its requests. The handler and the context factory run on the
// pool threads, several at a time (one per thread); a handler that takes long holds up only the
// connections of its own thread, and new connections go to other threads meanwhile. Pool threads
// carry the server's stop token for main-thread calls (platform/MainThreadCall.h): Stop makes a
// handler's waiting main-thread call fail at once, then waits for running handlers to end. Stop
// from a pool thread is refused.
// Locks: one mutex over the count of connections by client address (the accepting thread takes a
// place, the thread that ends a connection gives it back); otherwise each pool thread alone touches
// its connections.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/net/DescriptorLimit.h"
#include "platform/net/HttpMessages.h"

namespace plat::net {

// Why a connection was closed as soon as it was accepted.
enum class HttpRefusal {
  kServerFull,    // maxConnections are open
  kAddressShare,  // its client's address holds maxConnectionsPerAddress
};

struct HttpServerOptions {
  std::string bindAddress = "0.0.0.0";  // IPv4 or IPv6 text; "0.0.0.0" is every interface
  uint16_t port = 80;                   // 0 takes a free port (Port() tells which)
  int threads = 8;
  std::string serverName = "Quellmark Web Window";
  // The wait for a request, for the whole of its header, and for each piece of its body.
  std::chrono::milliseconds idleTimeout{30000};
  // Bytes a second at which a body must arrive and an answer be taken, each after a first
  // idleTimeout of grace (0: no least rate).
  size_t leastRate = 0;
  // How far ahead of the least rate a client may get: bytes beyond it earn no more time than this.
  std::chrono::milliseconds rateWindow{20000};
  // The longest a client may take no byte of an answer.
  std::chrono::milliseconds writeTimeout{60000};
  size_t headerLimit = 8 * 1024;
  size_t bodyLimit = 1024 * 1024;
  size_t maxConnections = 0;              // served at once (0: no limit)
  size_t maxConnectionsPerAddress = 0;    // of one client address at once (0: no limit)
  int spareDescriptors = kFreeDescriptors;  // left free for the rest of the process (at least kFreeDescriptors)
  // Lines of the server (a refused answer, an accept that fails); called on the pool threads and
  // the accepting thread, several at a time.
  std::function<void(const std::string&)> onLog;
  // A connection closed at once, why, and its client's address; called on the accepting thread.
  std::function<void(HttpRefusal, const std::string& address)> onRefused;
  // About once a second on the accepting thread from a refused connection on, for as long as it
  // returns true (something is held back), and once more, with `stopping`, as Stop ends (on Stop's
  // thread), when no refusal can follow.
  std::function<bool(bool stopping)> onTick;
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
