#pragma once
// One TCP connection, plain or under TLS (OpenSSL, TLS 1.2 or later), with blocking calls: exact
// reads through an input buffer, lines, a check for buffered input, whole writes, and a close
// that any thread may call. The connections of TcpServer and the client connections of
// TcpConnection::Connect are of this class.
// Threads: one thread reads (the read calls hold the read lock while they wait); any thread
// writes, each Write going out whole under the write lock, so frames of two writers never mix;
// Close, Connected and InputBufferEmpty may be called from any thread. Close wakes a reader or
// writer that waits, which then fails with ConnectionClosed. The socket itself is released only
// when the object is freed, so hold it by shared_ptr while another thread may still use it.
// Locks: read lock, write lock, and a TLS lock held only around each OpenSSL call (never while
// waiting for the socket); none is held while another is waited for.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace plat::net {

struct TlsOptions {
  std::string serverName;    // sent as SNI and, with verifyPeer, checked against the certificate
  bool verifyPeer = false;   // check the server's certificate chain and name
  std::string caFile;        // trusted certificates (PEM); empty: the system's store
};

struct ConnectOptions {
  std::chrono::milliseconds timeout{20000};  // name lookup, connect and TLS handshake together
  bool tls = false;
  TlsOptions tlsOptions;  // serverName defaults to the host
};

class TcpConnection {
 public:
  // Connects to host:port. Throws SocketError: kHostNotFound, kRefused, kTimedOut (after
  // options.timeout), kTls, or kOther with the errno value.
  static std::shared_ptr<TcpConnection> Connect(const std::string& host, uint16_t port,
                                                const ConnectOptions& options = {});
  // Takes over a connected stream socket (a TCP socket, or one end of a socket pair).
  static std::shared_ptr<TcpConnection> Adopt(int fd);

  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Starts TLS on the open connection (for example after an HTTP CONNECT through a proxy).
  // Nothing may be buffered. Throws SocketError kTls (the connection is then closed) or kTimedOut.
  void StartTls(const TlsOptions& options, std::chrono::milliseconds timeout);
  bool IsTls() const { return tls_ != nullptr; }

  // ---- reading (one reader thread) ----
  // Reads exactly `count` bytes. Throws ConnectionClosed when the connection closes first,
  // SocketError kTimedOut after the read time-out, SocketError for other failures.
  void ReadBytes(void* dest, size_t count);
  std::string ReadBytes(size_t count);
  uint8_t ReadByte();
  // Reads up to a line feed; the line comes without its CR LF or LF. A line longer than
  // maxLength fails (SocketError kOther).
  std::string ReadLn(size_t maxLength = 16 * 1024);
  // Waits up to timeoutMs for input and reads what arrives into the input buffer; true when the
  // buffer holds input. False when nothing came, or the connection closed.
  bool WaitForData(int timeoutMs);
  bool InputBufferEmpty() const { return buffered_.load() == 0; }
  size_t InputBufferSize() const { return buffered_.load(); }
  // Throws ConnectionClosed when the connection is closed and nothing is left in the buffer.
  void CheckForDisconnect() const;
  // Time-out of each ReadBytes/ReadByte/ReadLn; zero (the default) waits without end.
  void SetReadTimeout(std::chrono::milliseconds timeout) { readTimeoutMs_ = timeout.count(); }

  // ---- writing (any thread) ----
  // Writes all bytes as one unit. Throws ConnectionClosed or SocketError.
  void Write(std::string_view bytes);
  void Write(const void* data, size_t size) {
    Write(std::string_view(static_cast<const char*>(data), size));
  }

  // ---- state ----
  // Closes the connection (any thread, any number of times).
  void Close();
  // Open: not closed here and not closed by the peer as far as seen.
  bool Connected() const { return !closed_.load() && !peerClosed_.load(); }

  const std::string& PeerIP() const { return peerIP_; }
  uint16_t PeerPort() const { return peerPort_; }
  const std::string& LocalIP() const { return localIP_; }
  uint16_t LocalPort() const { return localPort_; }

 private:
  explicit TcpConnection(int fd);
  struct Tls;

  // Reads what is there into the buffer (read lock held); false on time-out; throws when closed.
  bool Fill(int timeoutMs);
  // Receives into buf; >0 bytes, 0 at the end of the stream, -1 on time-out.
  long Receive(char* buf, size_t size, int timeoutMs);
  void Send(const char* data, size_t size);
  void ReadAtLeast(size_t count);

  const int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> peerClosed_{false};
  std::atomic<int64_t> readTimeoutMs_{0};

  std::mutex readMutex_;
  std::string input_;      // input_[inputPos_..] is buffered
  size_t inputPos_ = 0;
  std::atomic<size_t> buffered_{0};

  std::mutex writeMutex_;
  std::unique_ptr<Tls> tls_;

  std::string peerIP_, localIP_;
  uint16_t peerPort_ = 0, localPort_ = 0;
};

}  // namespace plat::net
