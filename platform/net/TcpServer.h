#pragma once
// A TCP server that gives every connection a thread of its own: the execute handler runs once per
// connection on that thread with blocking reads of exact byte counts (TcpConnection) and, when it
// returns or raises, the connection is closed and the thread ends; the listener then joins the
// thread, which frees the connection's socket.
// Threads: Start and Stop on the owner's thread (the main thread); a listener thread accepts;
// connection threads run the handler. Connection threads carry the server's stop token for
// main-thread calls (platform/MainThreadCall.h): Stop closes every connection, makes a waiting
// main-thread call fail at once, and joins all threads. Stop from a connection thread is refused.
// Limits: at most MaxConnections handlers run at once (a connection accepted beyond them is
// closed at once, and the refusal callback runs on the listener thread), and every read of a
// connection waits at most the read time-out, so a client that goes quiet, or stops in the middle
// of a frame, ends its connection and frees its thread. A connection that would take one of the
// last descriptors of the process (kFreeDescriptors, or more with SetSpareDescriptors) is closed at
// once too, and the listener waits a moment before it accepts again. The tick handler runs about
// once a second on the listener thread, and once more as Stop ends, so that the owner can tell
// what it holds back (a count of refusals) when its time comes.
// Locks: one mutex over the list of connection threads, never held while a handler runs, a
// thread is joined or the refusal callback runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/net/TcpConnection.h"

namespace plat::net {

class TcpServer {
 public:
  using ExecuteHandler = std::function<void(TcpConnection& connection)>;

  TcpServer();
  ~TcpServer();  // stops
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Takes effect at the next Start.
  void SetOnExecute(ExecuteHandler handler);
  // Connections served at once (0: no limit) and what runs for each one refused beyond them.
  // Take effect at the next Start.
  void SetMaxConnections(size_t count, std::function<void()> onRefused = {});
  // The read time-out of every connection (zero: none). Takes effect at the next Start.
  void SetReadTimeout(std::chrono::milliseconds timeout);
  // Descriptors of the process that this server's connections leave free (at least
  // kFreeDescriptors, the default): room for what other servers need. Takes effect at the next Start.
  void SetSpareDescriptors(int count);
  // Runs about once a second on the listener thread from a refused connection on for as long as it
  // returns true (the owner holds back something to tell), and once more, with `stopping`, as Stop
  // ends (on Stop's thread), when no refusal can follow. Takes effect at the next Start.
  void SetOnTick(std::function<bool(bool stopping)> onTick);

  // Binds and listens; port 0 takes a free port. Throws CouldNotBindSocket. Nothing happens when
  // already active.
  void Start(uint16_t port, const std::string& bindAddress = "0.0.0.0");
  void Stop();
  bool Active() const;
  uint16_t Port() const;
  // Connections whose handler still runs.
  size_t ConnectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plat::net
