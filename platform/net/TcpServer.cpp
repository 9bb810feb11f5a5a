#include "platform/net/TcpServer.h"

#include <pthread.h>

#include <atomic>
#include <list>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "platform/MainThreadCall.h"
#include "platform/net/NetInternal.h"

namespace plat::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Descriptors that a connection's thread may hold besides the socket.
constexpr int kThreadDescriptors = 1;

struct Worker {
  std::shared_ptr<TcpConnection> connection;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

struct TcpServer::Impl {
  ExecuteHandler onExecute;
  size_t maxConnections = 0;
  std::function<void()> onRefused;
  std::chrono::milliseconds readTimeout{0};
  int spareDescriptors = kFreeDescriptors;
  std::function<bool(bool)> onTick;

  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<asio::steady_timer> tick;  // the listener's
  bool ticking = false;                      // the listener's: the tick is armed
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<detail::AcceptRetry> retry;  // the listener's
  std::thread listener;
  std::stop_source stop;
  std::atomic<bool> active{false};
  std::atomic<uint16_t> port{0};

  mutable std::mutex mutex;
  std::list<Worker> workers;
  bool stopping = false;  // under mutex

  void Accept() {
    acceptor->async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      if (ec) return retry->Failed(ec, *acceptor, [this] { Accept(); });
      // A connection's thread may take a descriptor of its own after the socket (the crash
      // reporter gives every thread an eventfd): one more is left for it, so that it too stays
      // out of the room the spare keeps.
      if (!retry->Accepted(socket, *acceptor, spareDescriptors + kThreadDescriptors, [this] { Accept(); })) return;
      StartWorker(TcpConnection::Adopt(socket.release()));
      Accept();
    });
  }

  // Whether the owner still holds something back.
  bool Tick(bool stopping) {
    if (!onTick) return false;
    try {
      return onTick(stopping);
    } catch (...) {
      // A failing report does not stop the listener.
      return false;
    }
  }
  // The listener wakes for the ticks only while the owner holds something back since a refusal.
  void ArmTick() {
    if (ticking || !onTick) return;
    ticking = true;
    NextTick();
  }
  void NextTick() {
    tick->expires_after(std::chrono::seconds(1));
    tick->async_wait([this](const boost::system::error_code& ec) {
      ticking = !ec && acceptor->is_open() && Tick(false);
      if (ticking) NextTick();
    });
  }

  // Moves the workers whose connection has ended out of the list (under the mutex).
  void TakeFinished(std::list<Worker>& finished) {
    for (auto it = workers.begin(); it != workers.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), workers, it);
      it = next;
    }
  }

  // Listener thread: joins the threads whose connection has ended, which frees their sockets.
  void JoinFinished() {
    std::list<Worker> finished;
    {
      std::lock_guard lock(mutex);
      TakeFinished(finished);
    }
    for (auto& w : finished) w.thread.join();
  }

  void StartWorker(std::shared_ptr<TcpConnection> connection) {
    std::list<Worker> finished;
    bool refused = false;
    {
      std::lock_guard lock(mutex);
      // Threads whose connection has ended are joined below, so the list does not grow.
      TakeFinished(finished);
      refused = maxConnections > 0 && workers.size() >= maxConnections;
      if (refused) {
        connection->Close();
      } else if (!stopping) {
        if (readTimeout.count() > 0) connection->SetReadTimeout(readTimeout);
        Worker& w = workers.emplace_back();
        w.connection = connection;
        w.thread = std::thread([this, handler = onExecute, connection, done = w.done,
                                token = stop.get_token()] {
          plat::ScopedCallStopToken scope(token);
          try {
            if (handler) handler(*connection);
          } catch (...) {
            // A failing connection ends; the server goes on.
          }
          connection->Close();
          done->store(true);
          // The connection's socket goes with its last owner, the list: the listener takes the
          // ended thread out at once, not only when the next client comes.
          asio::post(*ioc, [this] { JoinFinished(); });
        });
      }
    }
    for (auto& w : finished) w.thread.join();
    if (refused && onRefused) {
      try {
        onRefused();
      } catch (...) {
        // A failing report does not stop the listener.
      }
      ArmTick();
    }
  }

  bool OnWorkerThread() const {
    std::lock_guard lock(mutex);
    for (const auto& w : workers)
      if (w.thread.get_id() == std::this_thread::get_id()) return true;
    return false;
  }
};

TcpServer::TcpServer() : impl_(std::make_unique<Impl>()) {}

TcpServer::~TcpServer() {
  try {
    Stop();
  } catch (...) {
  }
}

void TcpServer::SetOnExecute(ExecuteHandler handler) { impl_->onExecute = std::move(handler); }
void TcpServer::SetMaxConnections(size_t count, std::function<void()> onRefused) {
  impl_->maxConnections = count;
  impl_->onRefused = std::move(onRefused);
}
void TcpServer::SetReadTimeout(std::chrono::milliseconds timeout) { impl_->readTimeout = timeout; }
void TcpServer::SetSpareDescriptors(int count) { impl_->spareDescriptors = count; }
void TcpServer::SetOnTick(std::function<bool(bool)> onTick) { impl_->onTick = std::move(onTick); }
bool TcpServer::Active() const { return impl_->active.load(); }
uint16_t TcpServer::Port() const { return impl_->port.load(); }

size_t TcpServer::ConnectionCount() const {
  std::lock_guard lock(impl_->mutex);
  size_t n = 0;
  for (const auto& w : impl_->workers) n += !w.done->load();
  return n;
}

void TcpServer::Start(uint16_t port, const std::string& bindAddress) {
  Impl& d = *impl_;
  if (d.active.load()) return;
  auto ioc = std::make_unique<asio::io_context>(1);
  auto acceptor = std::make_unique<tcp::acceptor>(*ioc);
  detail::OpenAndBind(*acceptor, bindAddress, port);
  boost::system::error_code ec;
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw CouldNotBindSocket(port, ec.value(), "Could not listen: " + ec.message());
  d.port = acceptor->local_endpoint().port();
  // Waits and backs off after failed accepts; the server has no log of its own.
  d.retry = std::make_unique<detail::AcceptRetry>(ioc->get_executor(), "TCP server", nullptr);
  d.ioc = std::move(ioc);
  d.acceptor = std::move(acceptor);
  d.stop = std::stop_source();
  {
    std::lock_guard lock(d.mutex);
    d.stopping = false;
  }
  d.Accept();
  d.tick = std::make_unique<asio::steady_timer>(*d.ioc);
  d.ticking = false;
  d.listener = std::thread([&d] {
    pthread_setname_np(pthread_self(), "qmTcpListen");
    d.ioc->run();
  });
  d.active = true;
}

void TcpServer::Stop() {
  Impl& d = *impl_;
  if (!d.active.load()) return;
  if (d.OnWorkerThread())
    throw std::logic_error("The TCP server cannot be stopped from one of its connections");
  asio::post(*d.ioc, [&d] {
    boost::system::error_code ec;
    d.acceptor->close(ec);
    d.retry->Cancel();
    d.tick->cancel();
  });
  d.listener.join();
  // No connection is refused any more: the owner tells what it held back.
  d.Tick(true);
  d.stop.request_stop();
  std::list<Worker> workers;
  {
    std::lock_guard lock(d.mutex);
    d.stopping = true;
    workers.swap(d.workers);
  }
  for (auto& w : workers) w.connection->Close();
  for (auto& w : workers) w.thread.join();
  d.tick.reset();
  d.acceptor.reset();
  d.retry.reset();
  d.ioc.reset();
  d.active = false;
}

}  // namespace plat::net
