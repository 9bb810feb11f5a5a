#include "platform/net/HttpServer.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <climits>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <utility>
#include <unordered_set>
#include <vector>

#include "platform/MainThreadCall.h"
#include "platform/net/NetInternal.h"

// How the work is laid out: every pool thread runs an io_context of its own, and a connection
// stays on one thread from accept to close. Reading a request, running its handler and writing the
// answer then happen on one thread without locks, strands or wake-ups of other threads. A
// separate thread accepts connections and gives each to the thread with the fewest connections,
// passing over threads that are inside a handler, so a slow page holds up as few others as it can.

namespace plat::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kChunkSize = 64 * 1024;
// After an error answer the rest of the request is read and dropped for a while, so the client
// can finish sending and then read the answer instead of meeting a reset connection.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerLimit = 16 * 1024 * 1024;
constexpr auto kWriteTimeout = std::chrono::seconds(60);

// The Date header's text, made once a second per thread.
const std::string& HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                  tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    text = buf;
    last = now;
  }
  return text;
}

bool IsHandledMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "POST"; }

// The length of a seekable stream from its position to its end; -1 when it cannot seek.
int64_t RemainingLength(std::istream& in) {
  auto start = in.tellg();
  if (start == std::streampos(-1)) return -1;
  in.seekg(0, std::ios::end);
  auto end = in.tellg();
  in.seekg(start);
  if (end == std::streampos(-1) || !in) {
    in.clear();
    return -1;
  }
  return static_cast<int64_t>(end - start);
}

// A descriptor that closes unless it was handed on.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(OwnedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  OwnedFd& operator=(OwnedFd&&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The name of the first header field of the answer that holds CR, LF or NUL; empty when none does.
std::string UnsafeHeaderField(const HttpResponse& r, const std::string& serverName) {
  const std::pair<std::string_view, std::string_view> fixed[] = {
      {"Status", r.ResponseText()},
      {"Server", serverName},
      {"Content-Type", r.ContentType()},
      {"Content-Type", r.CharSet()},
      {"Content-Disposition", r.ContentDisposition()},
      {"Location", r.Location()},
      {"WWW-Authenticate", r.AuthRealm()},
  };
  for (const auto& [name, value] : fixed)
    if (!IsSafeHeaderText(value)) return std::string(name);
  for (const auto& [name, value] : r.CustomHeaders().Fields()) {
    if (!IsSafeHeaderText(name)) return "(custom name)";  // the name itself is not fit for the log
    if (!IsSafeHeaderText(value)) return name;
  }
  return {};
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ", 2);
  out.append(value);
  out.append("\r\n", 2);
}

// Beast's parser filling our request object as it reads: the method, target and header fields go
// straight into the HttpRequest, the body into a string, with no message object in between.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(HttpRequest& request) : request_(request) {}

  int Version() const { return version_; }
  // The target could not be taken (bad form or %-escape) for a method that the handler sees.
  bool BadTarget() const { return badTarget_; }
  bool ExpectContinue() const { return expectContinue_; }
  std::string_view ContentType() const { return contentType_; }
  std::string_view Authorization() const { return authorization_; }
  std::string& Body() { return body_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    version_ = version;
    request_.SetCommand(std::string(method));
    if (IsHandledMethod(request_.Command()) && !request_.SetTarget(target)) badTarget_ = true;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = http::error::bad_version;  // never called for a request parser
  }
  void on_field_impl(http::field name, beast::string_view nameString, beast::string_view value,
                     beast::error_code&) override {
    request_.RawHeaders().Add(nameString, value);
    // The first field of each name counts, as a header lookup would find it.
    if (name == http::field::content_type && !haveContentType_) {
      haveContentType_ = true;
      contentType_ = value;
    } else if (name == http::field::authorization && !haveAuthorization_) {
      haveAuthorization_ = true;
      authorization_ = value;
    } else if (name == http::field::expect && !haveExpect_) {
      haveExpect_ = true;
      expectContinue_ = beast::iequals(value, "100-continue");
    }
  }
  void on_header_impl(beast::error_code&) override {}
  // The body grows as its bytes arrive: a declared length reserves nothing, so a client that
  // announces a large body and sends little of it costs little.
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    body_.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                            beast::error_code&) override {
    body_.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  HttpRequest& request_;
  int version_ = 11;
  bool badTarget_ = false;
  bool haveContentType_ = false, haveAuthorization_ = false, haveExpect_ = false;
  bool expectContinue_ = false;
  std::string contentType_, authorization_;
  std::string body_;
};

}  // namespace

class HttpSession;

// What the sessions share with the server: the settings and handlers of the run.
struct HttpShared {
  HttpServerOptions options;
  HttpServer::CommandHandler onCommand;
  HttpServer::ContextFactory factory;
  std::atomic<bool> stopping{false};
};

// One pool thread with its own io_context and the connections it serves.
struct HttpWorker {
  std::unique_ptr<asio::io_context> ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::atomic<int> connections{0};  // given to this thread and not yet ended
  std::atomic<bool> inHandler{false};
  // Touched only on the worker's thread (or after it ended).
  std::unordered_set<HttpSession*> sessions;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, std::shared_ptr<HttpShared> shared, HttpWorker& worker);
  ~HttpSession();
  void Start();
  // Closes the socket; pending operations end with an error.
  void Cancel();

 private:
  void ArmTimer();
  void OnTimer(beast::error_code ec);
  void ReadHeader();
  void OnHeader(beast::error_code ec);
  void ReadBody();
  void OnBody(beast::error_code ec);
  void Handle();
  void FailRequest(beast::error_code ec);
  void SendError(int code);
  void Send(bool head, bool keepAlive);
  void WriteNextChunk();
  void OnWritten(beast::error_code ec);
  void Finish();
  void Linger();
  void OnLinger(beast::error_code ec, size_t n);
  // Reads up to one chunk of the stream into chunk_; the bytes read.
  size_t ReadChunk();

  tcp::socket socket_;
  asio::steady_timer timer_;
  // The time by which the pending read or write must end; none while a handler runs.
  Clock::time_point deadline_ = Clock::time_point::max();
  std::shared_ptr<HttpShared> shared_;
  HttpWorker& worker_;
  beast::flat_buffer buffer_;
  HttpRequest request_;
  std::optional<RequestParser> parser_;  // over request_
  HttpResponse response_;
  std::string remoteIP_;
  uint16_t remotePort_ = 0, localPort_ = 0;
  bool closed_ = false;

  // The answer being written: the header, then the text or the stream in chunks.
  std::string header_;
  std::string text_;        // what a stream that cannot seek gave, or an error page
  std::string_view body_;   // the text to send with the header
  std::shared_ptr<std::istream> in_;
  int64_t remaining_ = 0;
  std::vector<char> chunk_;
  bool keepAlive_ = false;
  bool closeAfter_ = false;
  size_t lingered_ = 0;
  std::array<char, 4096> discard_{};
};

HttpSession::HttpSession(tcp::socket socket, std::shared_ptr<HttpShared> shared,
                         HttpWorker& worker)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      shared_(std::move(shared)),
      worker_(worker) {
  beast::error_code ec;
  auto remote = socket_.remote_endpoint(ec);
  if (!ec) {
    remoteIP_ = remote.address().to_string();
    remotePort_ = remote.port();
  }
  auto local = socket_.local_endpoint(ec);
  if (!ec) localPort_ = local.port();
}

HttpSession::~HttpSession() {
  worker_.sessions.erase(this);
  worker_.connections.fetch_sub(1, std::memory_order_relaxed);
}

void HttpSession::Start() {
  if (shared_->stopping) return;  // the socket closes with the session
  worker_.sessions.insert(this);
  deadline_ = Clock::now() + shared_->options.idleTimeout;
  ArmTimer();
  ReadHeader();
}

// One timer per connection, set again only when it fires: the reads and writes just move
// deadline_, so a request costs no timer operations.
void HttpSession::ArmTimer() {
  auto at = deadline_;
  if (at == Clock::time_point::max()) at = Clock::now() + shared_->options.idleTimeout;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->OnTimer(ec); });
}

void HttpSession::OnTimer(beast::error_code ec) {
  if (ec || closed_) return;
  if (deadline_ <= Clock::now()) return Cancel();
  ArmTimer();
}

void HttpSession::Cancel() {
  closed_ = true;
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  timer_.cancel();
}

void HttpSession::ReadHeader() {
  request_ = HttpRequest();
  parser_.emplace(request_);
  parser_->header_limit(static_cast<std::uint32_t>(shared_->options.headerLimit));
  parser_->body_limit(shared_->options.bodyLimit);
  deadline_ = Clock::now() + shared_->options.idleTimeout;
  http::async_read_header(socket_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            self->OnHeader(ec);
                          });
}

void HttpSession::FailRequest(beast::error_code ec) {
  if (closed_) return;
  if (ec == http::error::header_limit) return SendError(431);
  if (ec == http::error::body_limit) return SendError(413);
  // Other parser errors are malformed requests; a request cut off by the client, a time-out or
  // a cancelled socket just ends the connection.
  if (ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message &&
      ec != http::error::short_read)
    return SendError(400);
  Cancel();
}

void HttpSession::OnHeader(beast::error_code ec) {
  if (ec) return FailRequest(ec);
  if (parser_->BadTarget()) return SendError(400);
  if (parser_->is_done()) return OnBody({});
  if (parser_->Version() >= 11 && parser_->ExpectContinue()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    deadline_ = Clock::now() + kWriteTimeout;
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](beast::error_code ec2, size_t) {
                        if (ec2) return self->Cancel();
                        self->ReadBody();
                      });
    return;
  }
  ReadBody();
}

// The body is read piece by piece: each piece that arrives gives the client the idle time-out
// again for the next, so a slow upload goes on while a client that stops sending is closed.
void HttpSession::ReadBody() {
  deadline_ = Clock::now() + shared_->options.idleTimeout;
  http::async_read_some(socket_, buffer_, *parser_,
                        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
}

void HttpSession::OnBody(beast::error_code ec) {
  if (ec) return FailRequest(ec);
  if (!parser_->is_done()) return ReadBody();
  Handle();
}

void HttpSession::Handle() {
  deadline_ = Clock::time_point::max();
  RequestParser& parser = *parser_;
  HttpRequest& request = request_;
  request.SetVersion(parser.Version() == 10 ? "HTTP/1.0" : "HTTP/1.1");
  request.SetContentType(parser.ContentType());
  request.SetAuthorization(parser.Authorization());
  request.SetPostData(std::move(parser.Body()));
  request.SetRemote(remoteIP_, remotePort_);

  response_ = HttpResponse();
  response_.SetServerSoftware(shared_->options.serverName);
  if (IsHandledMethod(request.Command()) && shared_->onCommand) {
    worker_.inHandler.store(true, std::memory_order_relaxed);
    try {
      std::unique_ptr<HttpContext> context =
          shared_->factory ? shared_->factory() : std::make_unique<HttpContext>();
      if (!context) context = std::make_unique<HttpContext>();
      context->SetConnection(remoteIP_, remotePort_, localPort_);
      shared_->onCommand(*context, request, response_);
    } catch (const std::exception& e) {
      response_ = HttpResponse();
      response_.SetResponseNo(500);
      response_.SetContentType("text/html; charset=utf-8");
      response_.SetContentText(HtmlEscape(e.what()));
    } catch (...) {
      response_ = HttpResponse();
      response_.SetResponseNo(500);
      response_.SetContentType("text/html; charset=utf-8");
      response_.SetContentText("Unknown error");
    }
    worker_.inHandler.store(false, std::memory_order_relaxed);
  }
  Send(request.Command() == "HEAD", parser.keep_alive());
}

void HttpSession::SendError(int code) {
  response_ = HttpResponse();
  response_.SetResponseNo(code);
  response_.SetContentType("text/html; charset=utf-8");
  response_.SetContentText("<html><body><h1>" + std::to_string(code) + " " +
                           std::string(StatusText(code)) + "</h1></body></html>");
  Send(false, false);
}

void HttpSession::Send(bool head, bool keepAlive) {
  HttpResponse& response = response_;
  if (const std::string field = UnsafeHeaderField(response, shared_->options.serverName); !field.empty()) {
    if (shared_->options.onLog) {
      try {
        shared_->options.onLog("HTTP answer to " + request_.Command() + " " + request_.URI() +
                               " refused: its header field " + field + " holds CR, LF or NUL");
      } catch (...) {
      }
    }
    response = HttpResponse();
    response.SetResponseNo(500);
    response.SetContentType("text/html; charset=utf-8");
    response.SetContentText("<html><body><h1>500 Internal Server Error</h1></body></html>");
  }
  keepAlive_ = keepAlive && !shared_->stopping;
  closeAfter_ = false;
  int code = response.ResponseNo();
  if (!response.AuthRealm().empty()) code = 401;
  if (code < 100 || code > 999) code = 500;
  int version = parser_ && parser_->is_header_done() && parser_->Version() == 10 ? 10 : 11;

  // The body: a stream, else the text.
  text_.clear();
  body_ = {};
  in_ = response.ContentStream();
  int64_t length;
  if (in_) {
    length = response.ContentLength() >= 0 ? response.ContentLength() : RemainingLength(*in_);
    if (length < 0) {  // a stream that cannot seek is read whole
      text_.assign(std::istreambuf_iterator<char>(*in_), std::istreambuf_iterator<char>());
      in_.reset();
      body_ = text_;
      length = static_cast<int64_t>(text_.size());
    }
  } else {
    body_ = response.ContentText();
    length = static_cast<int64_t>(body_.size());
    // Without a body a set length is announced as it is (a HEAD answer's file size). A GET
    // answer cannot meet it: the connection then closes after the header.
    if (body_.empty() && response.ContentLength() > 0) {
      length = response.ContentLength();
      closeAfter_ = !head;
    }
  }
  bool bodyAllowed = code >= 200 && code != 204 && code != 304;
  if (!bodyAllowed) {
    in_.reset();
    body_ = {};
    length = 0;
  }
  bool hasBody = in_ || !body_.empty();

  // The header, in the order and form Beast's serializer gave it.
  std::string& h = header_;
  h.clear();
  h.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  char digits[4] = {static_cast<char>('0' + code / 100), static_cast<char>('0' + code / 10 % 10),
                    static_cast<char>('0' + code % 10), ' '};
  h.append(digits, 4);
  h.append(response.ResponseText().empty() ? StatusText(code)
                                           : std::string_view(response.ResponseText()));
  h.append("\r\n", 2);
  AppendField(h, "Server", shared_->options.serverName);
  AppendField(h, "Date", HttpDate());
  if (!response.ContentType().empty() || hasBody) {
    h.append("Content-Type: ");
    h.append(response.ContentType().empty() ? std::string_view("text/html")
                                            : std::string_view(response.ContentType()));
    if (!response.CharSet().empty()) {
      h.append("; charset=");
      h.append(response.CharSet());
    }
    h.append("\r\n", 2);
  }
  if (!response.ContentDisposition().empty())
    AppendField(h, "Content-Disposition", response.ContentDisposition());
  if (!response.Location().empty()) AppendField(h, "Location", response.Location());
  if (!response.AuthRealm().empty()) {
    h.append("WWW-Authenticate: Basic realm=\"");
    for (char c : response.AuthRealm()) {
      if (c == '"' || c == '\\') h += '\\';
      h += c;
    }
    h.append("\"\r\n", 3);
  }
  for (const auto& [name, value] : response.CustomHeaders().Fields()) {
    // Fields that carry the message's framing belong to the server.
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
        beast::iequals(name, "Connection"))
      continue;
    AppendField(h, name, value);
  }
  if (bodyAllowed) AppendField(h, "Content-Length", std::to_string(length));
  if (version == 10 && keepAlive_) AppendField(h, "Connection", "keep-alive");
  if (version != 10 && !keepAlive_) AppendField(h, "Connection", "close");
  h.append("\r\n", 2);

  if (head) {
    in_.reset();
    body_ = {};
  }
  remaining_ = in_ ? length : 0;
  // The header and the first part of the body leave in one write.
  std::array<asio::const_buffer, 2> buffers{asio::buffer(header_), asio::buffer(body_)};
  if (in_) {
    // ReadChunk sizes chunk_ first: its data pointer is taken only afterwards.
    const size_t got = ReadChunk();
    buffers[1] = asio::buffer(chunk_.data(), got);
  }
  deadline_ = Clock::now() + kWriteTimeout;
  asio::async_write(socket_, buffers, [self = shared_from_this()](beast::error_code ec, size_t) {
    self->OnWritten(ec);
  });
}

size_t HttpSession::ReadChunk() {
  size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, kChunkSize));
  chunk_.resize(kChunkSize);
  size_t got = 0;
  if (want > 0) {
    in_->read(chunk_.data(), static_cast<std::streamsize>(want));
    got = static_cast<size_t>(in_->gcount());
  }
  remaining_ -= static_cast<int64_t>(got);
  if (got == 0 || remaining_ == 0) {
    // A stream that ends before the announced length: the client learns it by the close.
    if (remaining_ > 0) closeAfter_ = true;
    in_.reset();
  }
  return got;
}

void HttpSession::WriteNextChunk() {
  size_t got = ReadChunk();
  if (got == 0) return Finish();
  deadline_ = Clock::now() + kWriteTimeout;
  asio::async_write(socket_, asio::buffer(chunk_.data(), got),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      self->OnWritten(ec);
                    });
}

void HttpSession::OnWritten(beast::error_code ec) {
  if (ec) return Cancel();
  if (in_) return WriteNextChunk();
  Finish();
}

void HttpSession::Finish() {
  body_ = {};
  text_.clear();
  in_.reset();
  response_ = HttpResponse();
  if (!keepAlive_ || closeAfter_) return Linger();
  ReadHeader();
}

void HttpSession::Linger() {
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Cancel();
  deadline_ = Clock::now() + kLingerTime;
  socket_.async_read_some(asio::buffer(discard_),
                          [self = shared_from_this()](beast::error_code ec2, size_t n) {
                            self->OnLinger(ec2, n);
                          });
}

void HttpSession::OnLinger(beast::error_code ec, size_t n) {
  lingered_ += n;
  if (ec || lingered_ > kLingerLimit) return Cancel();
  socket_.async_read_some(asio::buffer(discard_),
                          [self = shared_from_this()](beast::error_code ec2, size_t n2) {
                            self->OnLinger(ec2, n2);
                          });
}

// ---- the server ---------------------------------------------------------------------------------

struct HttpServer::Impl {
  HttpServerOptions options;
  CommandHandler onCommand;
  ContextFactory factory;

  std::shared_ptr<HttpShared> shared;
  std::vector<std::unique_ptr<HttpWorker>> workers;
  size_t nextWorker = 0;  // the accepting thread's
  std::unique_ptr<asio::io_context> acceptIoc;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<detail::AcceptRetry> retry;  // the accepting thread's
  std::thread acceptThread;
  std::stop_source stop;
  std::atomic<bool> active{false};
  std::atomic<uint16_t> port{0};

  // The thread for a new connection: the fewest connections, threads inside a handler last, ties
  // taken in turn.
  HttpWorker& PickWorker() {
    size_t n = workers.size(), best = nextWorker % n;
    long bestScore = LONG_MAX;
    for (size_t i = 0; i < n; ++i) {
      size_t k = (nextWorker + i) % n;
      const HttpWorker& w = *workers[k];
      long score = w.connections.load(std::memory_order_relaxed) +
                   (w.inHandler.load(std::memory_order_relaxed) ? (1L << 20) : 0L);
      if (score < bestScore) {
        bestScore = score;
        best = k;
      }
    }
    nextWorker = best + 1;
    return *workers[best];
  }

  // Connections given to the pool threads and not yet closed.
  size_t OpenConnections() const {
    size_t n = 0;
    for (const auto& w : workers)
      n += static_cast<size_t>(std::max(0, w->connections.load(std::memory_order_relaxed)));
    return n;
  }

  // A connection beyond maxConnections: closed at once, and told to the owner.
  void Refuse(tcp::socket& s) {
    beast::error_code ignored;
    s.close(ignored);
    if (!shared->options.onRefused) return;
    try {
      shared->options.onRefused();
    } catch (...) {
      // A failing report does not stop the acceptor.
    }
  }

  void Accept() {
    acceptor->async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      if (ec) return retry->Failed(ec, *acceptor, [this] { Accept(); });
      const HttpServerOptions& o = shared->options;
      if (!retry->Accepted(s, *acceptor, o.spareDescriptors, [this] { Accept(); })) return;
      if (o.maxConnections > 0 && OpenConnections() >= o.maxConnections) {
        Refuse(s);
        return Accept();
      }
      detail::SetCloseOnExec(s.native_handle());
      // Answers are written whole, but a streamed body goes out in several writes: without this
      // a later write can wait for the client's delayed acknowledgement of the one before.
      beast::error_code ignored;
      s.set_option(tcp::no_delay(true), ignored);
      auto protocol = s.local_endpoint(ignored).protocol();
      if (ignored) protocol = tcp::v4();
      HttpWorker& w = PickWorker();
      w.connections.fetch_add(1, std::memory_order_relaxed);
      OwnedFd fd{s.release(ignored)};
      if (ignored) {
        w.connections.fetch_sub(1, std::memory_order_relaxed);
        return Accept();
      }
      // The socket moves to the chosen thread's io_context there. A connection that arrives as
      // the server stops may never get there: its descriptor then closes with the handler.
      asio::post(*w.ioc, [fd = std::move(fd), protocol, &w, sh = shared]() mutable {
        tcp::socket socket(*w.ioc);
        beast::error_code ec2;
        socket.assign(protocol, fd.fd, ec2);
        if (ec2) {
          w.connections.fetch_sub(1, std::memory_order_relaxed);
          return;
        }
        fd.fd = -1;
        std::make_shared<HttpSession>(std::move(socket), sh, w)->Start();
      });
      Accept();
    });
  }

  bool OnPoolThread() const {
    auto me = std::this_thread::get_id();
    if (acceptThread.get_id() == me) return true;
    for (const auto& w : workers)
      if (w->thread.get_id() == me) return true;
    return false;
  }
};

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

HttpServer::~HttpServer() {
  try {
    Stop();
  } catch (...) {
  }
}

HttpServerOptions& HttpServer::Options() { return impl_->options; }
void HttpServer::SetOnCommand(CommandHandler handler) { impl_->onCommand = std::move(handler); }
void HttpServer::SetContextFactory(ContextFactory factory) { impl_->factory = std::move(factory); }
bool HttpServer::Active() const { return impl_->active.load(); }
uint16_t HttpServer::Port() const { return impl_->port.load(); }
size_t HttpServer::ConnectionCount() const {
  // The workers change only in Start and Stop, on the owner's thread.
  return impl_->active.load() ? impl_->OpenConnections() : 0;
}

namespace {

// A pool thread's loop; a failure that escaped a completion handler ends only that connection.
void RunPoolThread(asio::io_context& ioc, std::stop_token token) {
  plat::ScopedCallStopToken scope(std::move(token));
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
    }
  }
}

}  // namespace

void HttpServer::Start() {
  Impl& d = *impl_;
  if (d.active.load()) return;
  auto shared = std::make_shared<HttpShared>();
  shared->options = d.options;
  shared->onCommand = d.onCommand;
  shared->factory = d.factory;

  auto acceptIoc = std::make_unique<asio::io_context>(1);
  auto acceptor = std::make_unique<tcp::acceptor>(*acceptIoc);
  detail::OpenAndBind(*acceptor, d.options.bindAddress, d.options.port);
  beast::error_code ec;
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw CouldNotBindSocket(d.options.port, ec.value(), "Could not listen: " + ec.message());
  d.port = acceptor->local_endpoint().port();
  d.retry = std::make_unique<detail::AcceptRetry>(acceptIoc->get_executor(),
                                                  "HTTP server on port " + std::to_string(d.port.load()), d.options.onLog);

  d.shared = std::move(shared);
  d.acceptIoc = std::move(acceptIoc);
  d.acceptor = std::move(acceptor);
  d.stop = std::stop_source();
  d.nextWorker = 0;
  for (int i = 0; i < std::max(1, d.options.threads); ++i) {
    auto w = std::make_unique<HttpWorker>();
    w->ioc = std::make_unique<asio::io_context>(1);
    w->work.emplace(w->ioc->get_executor());
    // A timer makes the thread's reactor (and its descriptors) now, while descriptors are
    // plentiful: made at its first connection, it would take descriptors from the room that the
    // servers leave free, or fail when clients have taken the rest.
    const asio::steady_timer makesTheReactor(*w->ioc);
    d.workers.push_back(std::move(w));
  }
  for (auto& w : d.workers)
    w->thread = std::thread(RunPoolThread, std::ref(*w->ioc), d.stop.get_token());
  d.Accept();
  d.acceptThread = std::thread(RunPoolThread, std::ref(*d.acceptIoc), d.stop.get_token());
  d.active = true;
}

void HttpServer::Stop() {
  Impl& d = *impl_;
  if (!d.active.load()) return;
  if (d.OnPoolThread())
    throw std::logic_error("The HTTP server cannot be stopped from one of its own threads");
  d.stop.request_stop();
  d.shared->stopping = true;
  asio::post(*d.acceptIoc, [&d] {
    beast::error_code ec;
    d.acceptor->close(ec);
    d.retry->Cancel();
  });
  // Each thread closes its own connections; one inside a handler closes after the handler.
  for (auto& w : d.workers) {
    asio::post(*w->ioc, [&w = *w] {
      std::vector<std::shared_ptr<HttpSession>> open;
      for (HttpSession* s : w.sessions)
        if (auto p = s->weak_from_this().lock()) open.push_back(std::move(p));
      for (auto& s : open) s->Cancel();
    });
    w->work.reset();
  }
  d.acceptThread.join();
  for (auto& w : d.workers) w->thread.join();
  d.acceptor.reset();
  d.retry.reset();
  d.acceptIoc.reset();
  for (auto& w : d.workers) w->ioc.reset();  // frees what is left of the connections
  d.workers.clear();
  d.shared.reset();
  d.active = false;
}

}  // namespace plat::net
