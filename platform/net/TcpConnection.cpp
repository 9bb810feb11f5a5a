/*
 * Carries a byte stream over one non-blocking socket, in plain TCP or TLS, with blocking calls
 * built from a try, then a poll, then another try. Reads pass through ReadAtLeast and Fill into
 * the buffer input_, which Receive supplies and from which ReadBytes and ReadLn take their bytes;
 * writes go straight from Write to Send. readMutex_ covers the buffer and writeMutex_ a whole
 * write, so one thread can read while another writes. StartTls takes both, since it changes the
 * path that both directions use. Close takes neither: it sets closed_ and shuts the socket down,
 * which wakes a waiting call.
 */
#include "platform/net/TcpConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/net/HostAddress.h"
#include "platform/net/NetInternal.h"

namespace plat::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Fill asks for this many bytes at a time, and consumed input shorter than this is not worth
// moving.
constexpr size_t kReadChunk = 16 * 1024;

// The four codes that mean the connection has gone become ConnectionClosed, so callers can tell an
// ended connection from other failures, which keep their errno value.
[[noreturn]] void ThrowErrno(const char* what, int err) {
  if (err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ESHUTDOWN)
    throw ConnectionClosed(std::string(what) + ": " + std::strerror(err));
  throw SocketError(SocketError::Kind::kOther, err, std::string(what) + ": " + std::strerror(err));
}

// Empties OpenSSL's error queue for this thread, joining its entries with "; ", so an old entry
// cannot be taken for the cause of a later failure.
std::string OpenSslErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown error" : text;
}

// Milliseconds left until the deadline for poll (-1: no deadline).
// Rounded up: poll() counts whole milliseconds, and a wait cut down to them ended a time-out up to
// a millisecond before its deadline.
int MsLeft(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  // A deadline already passed gives 0, so poll looks once without waiting. The cap of 1 << 30 ms,
  // about 12 days, keeps the value within an int.
  return left.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

// Waits until the socket is ready for `events`; false on time-out.
bool WaitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs);
    if (r > 0) return true;  // ready, or an error or hang-up that the next call reports
    if (r == 0) return false;
    if (errno != EINTR) ThrowErrno("poll", errno);
  }
}

// When the socket has no such address (not connected, for one) or is of another family, ip and
// port keep the values they had.
void AddressOf(int fd, bool peer, std::string& ip, uint16_t& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  } else {
    return;
  }
  ip = buf;
}

}  // namespace

// The TLS state of one connection. SSL_set_fd does not hand over the descriptor, so freeing this
// leaves the socket open for the destructor of TcpConnection to close.
struct TcpConnection::Tls {
  std::mutex mutex;  // around every OpenSSL call on ssl
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Tls() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

// Takes over fd. Non-blocking mode makes recv, send and the OpenSSL calls return instead of
// waiting, which leaves each wait to WaitFor and its time-out.
TcpConnection::TcpConnection(int fd) : fd_(fd) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  detail::SetCloseOnExec(fd_);
  // Requests and answers go out as written (one write per frame or reply); no Nagle delay.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  AddressOf(fd_, true, peerIP_, peerPort_);
  AddressOf(fd_, false, localIP_, localPort_);
}

// Close comes first because its close notice needs the TLS state, and the descriptor goes last
// because that state still refers to it.
TcpConnection::~TcpConnection() {
  Close();
  tls_.reset();
  ::close(fd_);
}

std::shared_ptr<TcpConnection> TcpConnection::Adopt(int fd) {
  return std::shared_ptr<TcpConnection>(new TcpConnection(fd));
}

// Resolves and connects on a private io_context that this thread runs, so the handlers may refer
// to the local variables. One deadline covers the name lookup, the connect and the TLS handshake.
std::shared_ptr<TcpConnection> TcpConnection::Connect(const std::string& host, uint16_t port,
                                                      const ConnectOptions& options) {
  auto deadline = Clock::now() + options.timeout;
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  tcp::socket socket(ioc);
  asio::steady_timer timer(ioc);
  boost::system::error_code result = asio::error::would_block;
  bool timedOut = false;
  bool resolved = false;

  timer.expires_at(deadline);
  timer.async_wait([&](const boost::system::error_code& ec) {
    if (ec) return;
    timedOut = true;
    // Cancelling the lookup and closing the socket ends whichever step is pending, so that run()
    // can return.
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  // A URL's IPv6 address ("[::1]") is resolved without its brackets.
  resolver.async_resolve(std::string(WithoutBrackets(host)), std::to_string(port),
                         [&](const boost::system::error_code& ec, tcp::resolver::results_type r) {
                           if (ec) {
                             result = ec;
                             // Without this cancel, run() would go on until the timer expired,
                             // even though the outcome is known.
                             timer.cancel();
                             return;
                           }
                           resolved = true;
                           asio::async_connect(socket, r,
                                               [&](const boost::system::error_code& ec2,
                                                   const tcp::endpoint&) {
                                                 result = ec2;
                                                 timer.cancel();
                                               });
                         });
  ioc.run();

  std::string where = host + ":" + std::to_string(port);
  // Tested before result, because the closed socket leaves an "operation aborted" there that would
  // hide the time-out.
  if (timedOut)
    throw SocketError(SocketError::Kind::kTimedOut, ETIMEDOUT, "Connect timed out: " + where);
  if (result) {
    // An error before resolved is set came from the lookup; a later one came from the connect.
    if (!resolved)
      throw SocketError(SocketError::Kind::kHostNotFound, 0,
                        "Host not found: " + host + " (" + result.message() + ")");
    if (result == asio::error::connection_refused)
      throw SocketError(SocketError::Kind::kRefused, ECONNREFUSED, "Connection refused: " + where);
    if (result == asio::error::timed_out)
      throw SocketError(SocketError::Kind::kTimedOut, ETIMEDOUT, "Connect timed out: " + where);
    // Only values of the system category are errno numbers; another category's number would
    // mislead a caller that reads SysError, so it becomes 0.
    throw SocketError(SocketError::Kind::kOther,
                      result.category() == boost::system::system_category() ? result.value() : 0,
                      "Connect to " + where + " failed: " + result.message());
  }
  // release() takes the descriptor away from the Asio socket, which would otherwise close it on
  // return.
  auto connection = Adopt(socket.release());
  if (options.tls) {
    TlsOptions tls = options.tlsOptions;
    if (tls.serverName.empty()) tls.serverName = host;
    // The handshake gets what the connect left over: with a time-out of 5000 ms and 1200 ms used,
    // 3800 ms remain. At least 1 ms is passed on.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    connection->StartTls(tls, std::max(left, std::chrono::milliseconds(1)));
  }
  return connection;
}

void TcpConnection::StartTls(const TlsOptions& options, std::chrono::milliseconds timeout) {
  // With both locks held, no read or write is under way while the connection changes from plain to
  // TLS.
  std::scoped_lock lock(readMutex_, writeMutex_);
  if (tls_) throw SocketError(SocketError::Kind::kTls, 0, "TLS is already started");
  // Bytes already in input_ were taken off the socket as plain data, so OpenSSL would never see
  // them and the handshake would lack its start.
  if (buffered_.load() != 0)
    throw SocketError(SocketError::Kind::kTls, 0, "TLS cannot start with input pending");
  // Always throws. It closes the connection too, since a handshake broken off midway leaves the
  // stream unusable for either protocol.
  auto fail = [this](const std::string& what) {
    std::string text = "TLS handshake failed: " + what;
    tls_.reset();
    Close();
    throw SocketError(SocketError::Kind::kTls, 0, text);
  };
  // SSL_get_error also looks at this thread's error queue, so a leftover entry could turn a plain
  // "want read" into a failure. Receive and Send clear it for the same reason.
  ERR_clear_error();
  auto tls = std::make_unique<Tls>();
  tls->ctx = SSL_CTX_new(TLS_client_method());
  if (!tls->ctx) fail(OpenSslErrors());
  SSL_CTX_set_min_proto_version(tls->ctx, TLS1_2_VERSION);
  if (options.verifyPeer) {
    SSL_CTX_set_verify(tls->ctx, SSL_VERIFY_PEER, nullptr);
    int ok = options.caFile.empty()
                 ? SSL_CTX_set_default_verify_paths(tls->ctx)
                 : SSL_CTX_load_verify_locations(tls->ctx, options.caFile.c_str(), nullptr);
    if (ok != 1) fail("cannot load trusted certificates: " + OpenSslErrors());
  } else {
    SSL_CTX_set_verify(tls->ctx, SSL_VERIFY_NONE, nullptr);
  }
  tls->ssl = SSL_new(tls->ctx);
  if (!tls->ssl || SSL_set_fd(tls->ssl, fd_) != 1) fail(OpenSslErrors());
  // Lets a write that must be repeated come from another buffer address, as long as the bytes are
  // the same.
  SSL_set_mode(tls->ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!options.serverName.empty()) {
    boost::system::error_code ec;
    // Parsing serves as the test here. A literal address is matched against the certificate's IP
    // entries and is not sent as a server name, which TLS allows for host names only.
    asio::ip::make_address(options.serverName, ec);
    bool isAddress = !ec;
    if (!isAddress) SSL_set_tlsext_host_name(tls->ssl, options.serverName.c_str());
    if (options.verifyPeer) {
      int ok = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls->ssl),
                                                         options.serverName.c_str())
                         : SSL_set1_host(tls->ssl, options.serverName.c_str());
      if (ok != 1) fail("bad server name " + options.serverName);
    }
  }
  std::optional<Clock::time_point> deadline = Clock::now() + timeout;
  for (;;) {
    if (closed_.load()) fail("the connection was closed");
    int r = SSL_connect(tls->ssl);
    if (r == 1) break;
    int err = SSL_get_error(tls->ssl, r);
    // The handshake may need to read or to write next; 0 marks a real failure.
    short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (!events) {
      // A rejected certificate gives a clearer reason than the error queue, so it is asked for
      // first.
      long verify = SSL_get_verify_result(tls->ssl);
      if (verify != X509_V_OK) fail(X509_verify_cert_error_string(verify));
      fail(OpenSslErrors());
    }
    if (!WaitFor(fd_, events, MsLeft(deadline))) {
      tls_.reset();
      Close();
      throw SocketError(SocketError::Kind::kTimedOut, ETIMEDOUT, "TLS handshake timed out");
    }
  }
  // Set only after the handshake succeeded; from here on Receive and Send take their TLS branch.
  tls_ = std::move(tls);
}

// Returns the number of bytes read, 0 at the end of the stream, or -1 on time-out; a negative
// timeoutMs waits without limit. It reads before it polls, because OpenSSL may hold decrypted
// bytes that poll cannot see on the socket.
long TcpConnection::Receive(char* buf, size_t size, int timeoutMs) {
  std::optional<Clock::time_point> deadline;
  if (timeoutMs >= 0) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Looked at on each turn, so a wait that Close woke ends as ConnectionClosed and not as an end
    // of stream from the peer.
    if (closed_.load()) throw ConnectionClosed();
    short events = POLLIN;
    if (tls_) {
      int r, err;
      {
        // Held for the OpenSSL call but not for the wait below, so a waiting reader does not block
        // a writer.
        std::lock_guard lock(tls_->mutex);
        ERR_clear_error();
        r = SSL_read(tls_->ssl, buf, static_cast<int>(std::min<size_t>(size, 1 << 30)));
        err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(tls_->ssl, r);
      }
      if (r > 0) return r;
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      // A TLS read can need to send protocol data first, so the wait is then for room to write.
      if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
      else if (err != SSL_ERROR_WANT_READ) {
        if (closed_.load()) throw ConnectionClosed();
        // A peer that drops the connection without a TLS close is an end of the stream too.
        if (err == SSL_ERROR_SYSCALL && (errno == 0 || errno == ECONNRESET || errno == EPIPE))
          return 0;
        throw SocketError(SocketError::Kind::kTls, 0, "TLS read failed: " + OpenSslErrors());
      }
    } else {
      ssize_t r = ::recv(fd_, buf, size, 0);
      if (r > 0) return static_cast<long>(r);
      if (r == 0) return 0;
      // A reset by the peer counts as the end of the stream, as in the TLS branch.
      if (errno == ECONNRESET) return 0;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        if (closed_.load()) throw ConnectionClosed();
        ThrowErrno("recv", errno);
      }
    }
    if (!WaitFor(fd_, events, MsLeft(deadline))) return -1;
  }
}

// Returns once every byte is handed over, however many partial sends that takes. It has no
// time-out; Close from another thread ends the wait.
void TcpConnection::Send(const char* data, size_t size) {
  while (size > 0) {
    if (closed_.load()) throw ConnectionClosed();
    short events = POLLOUT;
    if (tls_) {
      int r, err;
      {
        std::lock_guard lock(tls_->mutex);
        ERR_clear_error();
        // After a "want" result data and size stay unchanged, as OpenSSL requires the same bytes
        // when a write is repeated.
        r = SSL_write(tls_->ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
        err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(tls_->ssl, r);
      }
      if (r > 0) {
        data += r;
        size -= static_cast<size_t>(r);
        continue;
      }
      if (err == SSL_ERROR_WANT_READ) {
        // The reader may take the record that this write waits for; look again soon.
        WaitFor(fd_, POLLIN, 20);
        continue;
      }
      if (err != SSL_ERROR_WANT_WRITE) {
        if (closed_.load() || err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL)
          throw ConnectionClosed("Connection closed while writing");
        throw SocketError(SocketError::Kind::kTls, 0, "TLS write failed: " + OpenSslErrors());
      }
    } else {
      // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, which ThrowErrno maps to
      // ConnectionClosed; otherwise SIGPIPE would by default end the process.
      ssize_t r = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (r > 0) {
        data += r;
        size -= static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        if (closed_.load()) throw ConnectionClosed();
        ThrowErrno("send", errno);
      }
    }
    WaitFor(fd_, events, -1);
  }
}

// Appends one chunk to input_: true when bytes came, false on time-out, ConnectionClosed at the
// end of the stream. The caller holds readMutex_.
bool TcpConnection::Fill(int timeoutMs) {
  if (inputPos_ == input_.size()) {
    input_.clear();
    // Consumed bytes are dropped only when they exceed a chunk and half the buffer, so the move
    // costs less than what was read. With 20000 of 30000 consumed, 10000 move to the front; with
    // 20000 of 50000, nothing moves.
    inputPos_ = 0;
  } else if (inputPos_ > kReadChunk && inputPos_ * 2 > input_.size()) {
    input_.erase(0, inputPos_);
    inputPos_ = 0;
  }
  size_t old = input_.size();
  input_.resize(old + kReadChunk);
  long n;
  try {
    n = Receive(input_.data() + old, kReadChunk, timeoutMs);
  } catch (...) {
    // Takes back the room added for the chunk; its zero bytes would otherwise pass for received
    // data.
    input_.resize(old);
    throw;
  }
  input_.resize(old + static_cast<size_t>(std::max(n, 0L)));
  // A copy of the unread count that CheckForDisconnect and StartTls read through an atomic load.
  buffered_ = input_.size() - inputPos_;
  if (n == 0) {
    peerClosed_ = true;
    throw ConnectionClosed("Connection closed gracefully");
  }
  return n > 0;
}

// Makes at least count unread bytes available without consuming them. What arrived before a
// time-out stays in input_ for the next read. A time-out setting of 0 or less waits without limit.
void TcpConnection::ReadAtLeast(size_t count) {
  // The time-out is the whole read's: a peer that sends a byte now and then cannot stretch it.
  const int64_t t = readTimeoutMs_.load();
  std::optional<Clock::time_point> deadline;
  if (t > 0) deadline = Clock::now() + std::chrono::milliseconds(t);
  while (input_.size() - inputPos_ < count) {
    if (!Fill(MsLeft(deadline))) throw SocketError(SocketError::Kind::kTimedOut, ETIMEDOUT, "Read timed out");
  }
}

// Consumes only after all count bytes are there, so a failed read takes nothing from the buffer.
void TcpConnection::ReadBytes(void* dest, size_t count) {
  std::lock_guard lock(readMutex_);
  ReadAtLeast(count);
  if (count) std::memcpy(dest, input_.data() + inputPos_, count);
  inputPos_ += count;
  buffered_ = input_.size() - inputPos_;
}

std::string TcpConnection::ReadBytes(size_t count) {
  std::string out(count, '\0');
  ReadBytes(out.data(), count);
  return out;
}

uint8_t TcpConnection::ReadByte() {
  uint8_t b;
  ReadBytes(&b, 1);
  return b;
}

// Returns the line without its LF or CR LF. The limit leaves room for a CR: with maxLength 5,
// "hello" and CR LF pass, while 7 bytes with no LF yet are refused.
std::string TcpConnection::ReadLn(size_t maxLength) {
  std::lock_guard lock(readMutex_);
  // Counts from inputPos_, not from the start of input_, since Fill may move the bytes between
  // turns. It spares searching the same bytes again.
  size_t searched = 0;
  for (;;) {
    size_t lf = input_.find('\n', inputPos_ + searched);
    if (lf != std::string::npos) {
      std::string line = input_.substr(inputPos_, lf - inputPos_);
      inputPos_ = lf + 1;
      buffered_ = input_.size() - inputPos_;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > maxLength)
        throw SocketError(SocketError::Kind::kOther, 0, "Line too long");
      return line;
    }
    searched = input_.size() - inputPos_;
    if (searched > maxLength + 1) throw SocketError(SocketError::Kind::kOther, 0, "Line too long");
    ReadAtLeast(searched + 1);
  }
}

bool TcpConnection::WaitForData(int timeoutMs) {
  std::lock_guard lock(readMutex_);
  if (input_.size() > inputPos_) return true;
  if (!Connected()) return false;
  try {
    // A negative time-out would mean an endless wait in Receive; here it means a look without
    // waiting.
    return Fill(std::max(timeoutMs, 0));
  } catch (const SocketError&) {
    peerClosed_ = true;  // a connection that failed is closed; CheckForDisconnect tells
    return false;
  }
}

void TcpConnection::CheckForDisconnect() const {
  // Bytes that arrived before the connection ended can still be read, so the exception waits until
  // none are left.
  if (!Connected() && buffered_.load() == 0) throw ConnectionClosed("Connection closed gracefully");
}

void TcpConnection::Write(std::string_view bytes) {
  // Held over all partial sends, so the bytes of two writers never mix.
  std::lock_guard lock(writeMutex_);
  Send(bytes.data(), bytes.size());
}

void TcpConnection::Close() {
  // The first call does the work and later ones return. The descriptor stays open until the
  // destructor, so its number cannot pass to another socket while a thread still polls it.
  if (closed_.exchange(true)) return;
  if (tls_) {
    // A close notice when no other call is inside OpenSSL; never waits for one.
    std::unique_lock lock(tls_->mutex, std::try_to_lock);
    // Comes before the shutdown of the socket, after which the notice could no longer be sent.
    if (lock.owns_lock()) SSL_shutdown(tls_->ssl);
  }
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace plat::net
