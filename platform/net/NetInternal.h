#pragma once
// Helpers shared by the sources of the network layer; private to them (it brings in Boost.Asio).
// Threads: any. No locks.

#include <fcntl.h>

#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <cstdint>
#include <string>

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

// After a failed accept (out of descriptors, say) the next one waits a little instead of
// spinning; `next` runs on the acceptor's executor unless the acceptor was closed meanwhile.
template <class Acceptor, class Next>
void RetryLater(Acceptor& acceptor, Next next) {
  auto timer = std::make_shared<boost::asio::steady_timer>(acceptor.get_executor(),
                                                           std::chrono::milliseconds(100));
  timer->async_wait([timer, &acceptor, next](const boost::system::error_code& ec) {
    if (!ec && acceptor.is_open()) next();
  });
}

}  // namespace plat::net::detail
