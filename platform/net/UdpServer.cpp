/*
 * Runs a UDP socket on one listener thread and hands each datagram to a handler, while other
 * threads may send through the same socket. Start binds the socket, arms the first receive and
 * then starts the thread; each completed receive calls the handler and arms the next. Stop closes
 * the socket on the listener thread, which ends that chain, and then joins the thread. SendTo
 * shares the socket with Start and Stop under the send mutex.
 */
#include "platform/net/UdpServer.h"

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/MainThreadCall.h"
#include "platform/net/NetInternal.h"

namespace plat::net {

namespace asio = boost::asio;
using udp = asio::ip::udp;

struct UdpServer::Impl {
  ReadHandler onRead;
  size_t bufferSize = 1024;

  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<udp::socket> socket;
  std::thread listener;
  std::stop_source stop;
  std::atomic<bool> active{false};
  std::atomic<uint16_t> port{0};
  std::mutex sendMutex;  // also guards `socket` against Start and Stop while sending

  // One buffer and one sender serve all receives: the next is armed only after the handler
  // returns, so the handler must copy data it wants to keep.
  std::vector<char> buffer;
  udp::endpoint sender;

  void Receive(UdpServer& server) {
    socket->async_receive_from(
        asio::buffer(buffer), sender,
        [this, &server](const boost::system::error_code& ec, size_t n) {
          // Returning without a new receive leaves the io_context without work, so run() returns
          // and the join in Stop can finish.
          if (ec == asio::error::operation_aborted || !socket->is_open()) return;
          if (!ec && onRead) {
            try {
              onRead(server, std::string_view(buffer.data(), n), sender.address().to_string(),
                     sender.port());
            } catch (...) {
              // One bad datagram does not end the listener.
            }
          }
          Receive(server);
        });
  }
};

UdpServer::UdpServer() : impl_(std::make_unique<Impl>()) {}

UdpServer::~UdpServer() {
  try {
    Stop();
  } catch (...) {
  }
}

void UdpServer::SetOnRead(ReadHandler handler) { impl_->onRead = std::move(handler); }
// A size of 0 becomes 1.
void UdpServer::SetBufferSize(size_t bytes) { impl_->bufferSize = std::max<size_t>(bytes, 1); }
bool UdpServer::Active() const { return impl_->active.load(); }
uint16_t UdpServer::Port() const { return impl_->port.load(); }

void UdpServer::Start(uint16_t port, const std::string& bindAddress) {
  Impl& d = *impl_;
  if (d.active.load()) return;
  // Built in locals, so a failed bind throws before any member has changed.
  auto ioc = std::make_unique<asio::io_context>(1);
  auto socket = std::make_unique<udp::socket>(*ioc);
  detail::OpenAndBind(*socket, bindAddress, port);
  boost::system::error_code ec;
  socket->set_option(asio::socket_base::broadcast(true), ec);
  d.buffer.assign(d.bufferSize, '\0');
  {
    std::lock_guard lock(d.sendMutex);
    d.port = socket->local_endpoint().port();
    d.ioc = std::move(ioc);
    d.socket = std::move(socket);
  }
  d.stop = std::stop_source();
  // Armed before the thread starts, since run() returns at once when there is no work.
  d.Receive(*this);
  d.listener = std::thread([&d, token = d.stop.get_token()] {
    pthread_setname_np(pthread_self(), "qmUdpListen");
    plat::ScopedCallStopToken scope(token);
    d.ioc->run();
  });
  d.active = true;
}

void UdpServer::Stop() {
  Impl& d = *impl_;
  if (!d.active.load()) return;
  // A thread that joins itself would never finish.
  if (std::this_thread::get_id() == d.listener.get_id())
    throw std::logic_error("The UDP server cannot be stopped from its read event");
  // Comes before the join: a handler waiting in a main-thread call must fail first, or the join
  // would wait for it.
  d.stop.request_stop();
  asio::post(*d.ioc, [&d] {
    boost::system::error_code ec;
    d.socket->close(ec);
  });
  d.listener.join();
  {
    std::lock_guard lock(d.sendMutex);
    d.socket.reset();
    d.ioc.reset();
  }
  d.active = false;
}

void UdpServer::SendTo(const std::string& ip, uint16_t port, std::string_view data) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(ip, ec);
  if (ec) throw SocketError(SocketError::Kind::kOther, EINVAL, "Not an address: " + ip);
  udp::endpoint to(address, port);
  Impl& d = *impl_;
  std::lock_guard lock(d.sendMutex);
  // The server's own socket sends while it is open (the reply comes from the server's port);
  // only the descriptor is used, so this does not race with the listener's pending receive.
  int fd = -1;
  // The context is declared before the socket so that it is destroyed after it.
  std::optional<asio::io_context> ownIoc;
  std::optional<udp::socket> own;
  if (d.socket && to.protocol() == d.socket->local_endpoint(ec).protocol() && !ec) {
    fd = d.socket->native_handle();
  } else {
    ownIoc.emplace(1);
    own.emplace(*ownIoc);
    own->open(to.protocol(), ec);
    if (!ec) own->set_option(asio::socket_base::broadcast(true), ec);
    if (ec)
      throw SocketError(SocketError::Kind::kOther, ec.value(), "UDP socket: " + ec.message());
    fd = own->native_handle();
  }
  ssize_t r = ::sendto(fd, data.data(), data.size(), 0, to.data(), to.size());
  if (r < 0) {
    // Saved first, because building the message may change errno.
    int err = errno;
    throw SocketError(SocketError::Kind::kOther, err, "UDP send to " + ip + " failed: " +
                                                          std::string(std::strerror(err)));
  }
}

}  // namespace plat::net
