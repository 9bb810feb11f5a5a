#pragma once
// Helpers shared by the sources of the network layer; private to them (it brings in Boost.Asio).
// Threads: any. No locks.

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/net/DescriptorLimit.h"
#include "platform/net/NetErrors.h"

namespace plat::net::detail {

// Sockets are not inherited by programs that this one starts.
inline void SetCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Opens `socket` (an acceptor or a datagram socket) and binds it to address:port with
// SO_REUSEADDR. Throws CouldNotBindSocket.
template <class Socket>
void OpenAndBind(Socket& socket, const std::string& address, uint16_t port) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(address, ec);
  if (ec)
    throw CouldNotBindSocket(port, EADDRNOTAVAIL,
                             "Could not bind socket: " + address + " is not an address");
  typename Socket::protocol_type::endpoint endpoint(ip, port);
  socket.open(endpoint.protocol(), ec);
  if (!ec) SetCloseOnExec(socket.native_handle());
  if (!ec) socket.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) socket.bind(endpoint, ec);
  if (ec) {
    boost::system::error_code ignored;
    socket.close(ignored);
    throw CouldNotBindSocket(port, ec.value(),
                             "Could not bind socket to " + address + ":" + std::to_string(port) +
                                 ": " + ec.message());
  }
}

// What an acceptor does when it cannot accept (a failed accept, or a connection that Accepted
// closes at once): it waits before the next accept instead of spinning, from 100 ms doubling up to
// 1.6 s while accepts keep failing, and tells the log once when the failures begin and once when an
// accept works again. Acceptor thread only; Cancel ends a wait as the acceptor closes.
class AcceptRetry {
 public:
  using LogProc = std::function<void(const std::string&)>;
  AcceptRetry(const boost::asio::any_io_executor& executor, std::string what, LogProc log)
      : timer_(executor), what_(std::move(what)), log_(std::move(log)) {}
  AcceptRetry(const AcceptRetry&) = delete;
  AcceptRetry& operator=(const AcceptRetry&) = delete;

  // After an accept that failed with `error`: `next` runs after the wait unless the acceptor was
  // closed meanwhile.
  template <class Acceptor, class Next>
  void Failed(const boost::system::error_code& error, Acceptor& acceptor, Next next) {
    if (failures_++ == 0) Say(what_ + ": cannot accept connections (" + error.message() + "); trying again");
    timer_.expires_after(delay_);
    delay_ = std::min(delay_ * 2, kLongestWait);
    timer_.async_wait([&acceptor, next = std::move(next)](const boost::system::error_code& ec) {
      if (!ec && acceptor.is_open()) next();
    });
  }
  // After an accept that worked: true when the server keeps `socket`. One that would take one of
  // the `spare` last descriptors (TakesLastDescriptors) is closed at once and counts as a failed
  // accept (false: `next` runs after the wait).
  template <class Socket, class Acceptor, class Next>
  bool Accepted(Socket& socket, Acceptor& acceptor, int spare, Next next) {
    if (TakesLastDescriptors(socket.native_handle(), spare)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      Failed(make_error_code(boost::system::errc::too_many_files_open), acceptor, std::move(next));
      return false;
    }
    if (failures_ > 0) {
      Say(what_ + ": accepting connections again (" + std::to_string(failures_) + " accepts failed)");
      failures_ = 0;
      delay_ = kFirstWait;
    }
    return true;
  }
  void Cancel() { timer_.cancel(); }

 private:
  static constexpr std::chrono::milliseconds kFirstWait{100};
  static constexpr std::chrono::milliseconds kLongestWait{1600};

  void Say(const std::string& line) {
    if (!log_) return;
    try {
      log_(line);
    } catch (...) {
      // A log that fails does not stop the acceptor.
    }
  }

  boost::asio::steady_timer timer_;
  std::string what_;
  LogProc log_;
  std::chrono::milliseconds delay_ = kFirstWait;
  unsigned long failures_ = 0;
};

}  // namespace plat::net::detail
