#include "platform/net/HttpServer.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/MainThreadCall.h"
#include "platform/net/NetInternal.h"

namespace plat::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kChunkSize = 64 * 1024;
// After an error answer the rest of the request is read and dropped for a while, so the client
// can finish sending and then read the answer instead of meeting a reset connection.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerLimit = 16 * 1024 * 1024;
constexpr auto kWriteTimeout = std::chrono::seconds(60);

std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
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

}  // namespace

// What the sessions share with the server: the settings and handlers of the run, and the list of
// open sessions that Stop closes.
struct HttpShared;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, std::shared_ptr<HttpShared> shared);
  ~HttpSession();
  void Start();
  // Closes the socket; pending operations end with an error. Runs on the session's strand.
  void Cancel();
  auto Executor() { return stream_.get_executor(); }

 private:
  void ReadHeader();
  void OnHeader(beast::error_code ec);
  void ReadBody();
  void OnBody(beast::error_code ec);
  void Handle();
  void FailRequest(beast::error_code ec);
  void SendError(int code);
  void Send(HttpResponse& response, bool head, bool keepAlive);
  void WriteNextChunk();
  void OnWritten(beast::error_code ec);
  void Linger();
  void OnLinger(beast::error_code ec, size_t n);

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<HttpShared> shared_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpRequest request_;  // target and headers taken when the header is read
  std::string remoteIP_;
  uint16_t remotePort_ = 0, localPort_ = 0;

  // The answer being written.
  std::optional<http::response<http::buffer_body>> res_;
  std::optional<http::response_serializer<http::buffer_body>> sr_;
  std::string text_;
  std::shared_ptr<std::istream> in_;
  int64_t remaining_ = 0;
  std::vector<char> chunk_;
  bool textSent_ = false;
  bool keepAlive_ = false;
  bool closeAfter_ = false;
  size_t lingered_ = 0;
  std::array<char, 4096> discard_{};
};

struct HttpShared {
  HttpServerOptions options;
  HttpServer::CommandHandler onCommand;
  HttpServer::ContextFactory factory;
  std::mutex mutex;
  std::atomic<bool> stopping{false};  // set under the mutex
  std::unordered_map<HttpSession*, std::weak_ptr<HttpSession>> sessions;
};

HttpSession::HttpSession(tcp::socket socket, std::shared_ptr<HttpShared> shared)
    : stream_(std::move(socket)), shared_(std::move(shared)) {
  beast::error_code ec;
  auto& sock = stream_.socket();
  detail::SetCloseOnExec(sock.native_handle());
  auto remote = sock.remote_endpoint(ec);
  if (!ec) {
    remoteIP_ = remote.address().to_string();
    remotePort_ = remote.port();
  }
  auto local = sock.local_endpoint(ec);
  if (!ec) localPort_ = local.port();
}

HttpSession::~HttpSession() {
  std::lock_guard lock(shared_->mutex);
  shared_->sessions.erase(this);
}

void HttpSession::Start() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;  // the socket closes with the session
    shared_->sessions.emplace(this, weak_from_this());
  }
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
}

void HttpSession::Cancel() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
}

void HttpSession::ReadHeader() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(shared_->options.headerLimit));
  parser_->body_limit(shared_->options.bodyLimit);
  stream_.expires_after(shared_->options.idleTimeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            self->OnHeader(ec);
                          });
}

void HttpSession::FailRequest(beast::error_code ec) {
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
  const auto& req = parser_->get();
  request_ = HttpRequest();
  request_.SetCommand(std::string(req.method_string()));
  if (IsHandledMethod(request_.Command()) && !request_.SetTarget(req.target()))
    return SendError(400);
  bool expectContinue =
      req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue");
  if (parser_->is_done()) return OnBody({});
  if (expectContinue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(kWriteTimeout);
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](beast::error_code ec2, size_t) {
                        if (ec2) return self->Cancel();
                        self->ReadBody();
                      });
    return;
  }
  ReadBody();
}

void HttpSession::ReadBody() {
  stream_.expires_after(shared_->options.idleTimeout);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
}

void HttpSession::OnBody(beast::error_code ec) {
  if (ec) return FailRequest(ec);
  Handle();
}

void HttpSession::Handle() {
  auto& req = parser_->get();
  HttpRequest& request = request_;
  request.SetVersion(req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1");
  for (const auto& field : req)
    request.RawHeaders().Add(field.name_string(), field.value());
  request.SetContentType(req[http::field::content_type]);
  request.SetAuthorization(req[http::field::authorization]);
  request.SetPostData(std::move(req.body()));
  request.SetRemote(remoteIP_, remotePort_);

  HttpResponse response;
  response.SetServerSoftware(shared_->options.serverName);
  if (IsHandledMethod(request.Command()) && shared_->onCommand) {
    try {
      std::unique_ptr<HttpContext> context =
          shared_->factory ? shared_->factory() : std::make_unique<HttpContext>();
      if (!context) context = std::make_unique<HttpContext>();
      context->SetConnection(remoteIP_, remotePort_, localPort_);
      shared_->onCommand(*context, request, response);
    } catch (const std::exception& e) {
      response = HttpResponse();
      response.SetResponseNo(500);
      response.SetContentType("text/html; charset=utf-8");
      response.SetContentText(HtmlEscape(e.what()));
    } catch (...) {
      response = HttpResponse();
      response.SetResponseNo(500);
      response.SetContentType("text/html; charset=utf-8");
      response.SetContentText("Unknown error");
    }
  }
  Send(response, request.Command() == "HEAD", req.keep_alive());
}

void HttpSession::SendError(int code) {
  HttpResponse response;
  response.SetResponseNo(code);
  response.SetContentType("text/html; charset=utf-8");
  response.SetContentText("<html><body><h1>" + std::to_string(code) + " " +
                          std::string(StatusText(code)) + "</h1></body></html>");
  Send(response, false, false);
}

void HttpSession::Send(HttpResponse& response, bool head, bool keepAlive) {
  keepAlive_ = keepAlive && !shared_->stopping;
  closeAfter_ = false;
  int code = response.ResponseNo();
  if (!response.AuthRealm().empty()) code = 401;
  if (code < 100 || code > 999) code = 500;

  int version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
  res_.emplace();
  auto& res = *res_;
  res.version(version == 10 ? 10 : 11);
  res.result(static_cast<unsigned>(code));
  res.reason(response.ResponseText().empty() ? StatusText(code) : response.ResponseText());
  res.set(http::field::server, shared_->options.serverName);
  res.set(http::field::date, HttpDate());

  // The body: a stream, else the text.
  text_.clear();
  in_ = response.ContentStream();
  int64_t length;
  if (in_) {
    length = response.ContentLength() >= 0 ? response.ContentLength() : RemainingLength(*in_);
    if (length < 0) {  // a stream that cannot seek is read whole
      text_.assign(std::istreambuf_iterator<char>(*in_), std::istreambuf_iterator<char>());
      in_.reset();
      length = static_cast<int64_t>(text_.size());
    }
  } else {
    text_ = response.ContentText();
    length = static_cast<int64_t>(text_.size());
    // Without a body a set length is announced as it is (a HEAD answer's file size). A GET
    // answer cannot meet it: the connection then closes after the header.
    if (text_.empty() && response.ContentLength() > 0) {
      length = response.ContentLength();
      closeAfter_ = !head;
    }
  }
  bool bodyAllowed = code >= 200 && code != 204 && code != 304;
  if (!bodyAllowed) {
    in_.reset();
    text_.clear();
    length = 0;
  }
  bool hasBody = in_ || !text_.empty();
  if (!response.ContentType().empty() || hasBody) {
    std::string type = response.ContentType().empty() ? "text/html" : response.ContentType();
    if (!response.CharSet().empty()) type += "; charset=" + response.CharSet();
    res.set(http::field::content_type, type);
  }
  if (!response.ContentDisposition().empty())
    res.set(http::field::content_disposition, response.ContentDisposition());
  if (!response.Location().empty()) res.set(http::field::location, response.Location());
  if (!response.AuthRealm().empty()) {
    std::string realm;
    for (char c : response.AuthRealm()) {
      if (c == '"' || c == '\\') realm += '\\';
      realm += c;
    }
    res.set(http::field::www_authenticate, "Basic realm=\"" + realm + "\"");
  }
  for (const auto& [name, value] : response.CustomHeaders().Fields()) {
    // Fields that carry the message's framing belong to the server.
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
        beast::iequals(name, "Connection"))
      continue;
    res.insert(name, value);
  }
  if (bodyAllowed) res.set(http::field::content_length, std::to_string(length));
  res.keep_alive(keepAlive_);

  if (head) {
    in_.reset();
    text_.clear();
  }
  remaining_ = in_ ? length : 0;
  textSent_ = false;
  res.body().data = nullptr;
  res.body().more = in_ || !text_.empty();
  sr_.emplace(res);
  stream_.expires_after(kWriteTimeout);
  http::async_write_header(stream_, *sr_,
                           [self = shared_from_this()](beast::error_code ec, size_t) {
                             self->OnWritten(ec);
                           });
}

void HttpSession::WriteNextChunk() {
  auto& body = res_->body();
  if (in_) {
    size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, kChunkSize));
    chunk_.resize(kChunkSize);
    size_t got = 0;
    if (want > 0) {
      in_->read(chunk_.data(), static_cast<std::streamsize>(want));
      got = static_cast<size_t>(in_->gcount());
    }
    if (got == 0) {
      // The stream ended before the announced length: the client learns it by the close.
      if (remaining_ > 0) closeAfter_ = true;
      in_.reset();
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    } else {
      remaining_ -= static_cast<int64_t>(got);
      body.data = chunk_.data();
      body.size = got;
      body.more = remaining_ > 0;
      if (remaining_ == 0) in_.reset();
    }
  } else if (!text_.empty() && !textSent_) {
    textSent_ = true;
    body.data = text_.data();
    body.size = text_.size();
    body.more = false;
  } else {
    body.data = nullptr;
    body.size = 0;
    body.more = false;
  }
  stream_.expires_after(kWriteTimeout);
  http::async_write(stream_, *sr_, [self = shared_from_this()](beast::error_code ec, size_t) {
    self->OnWritten(ec);
  });
}

void HttpSession::OnWritten(beast::error_code ec) {
  if (ec == http::error::need_buffer) ec = {};
  if (ec) return Cancel();
  if (!sr_->is_done()) return WriteNextChunk();
  sr_.reset();
  res_.reset();
  text_.clear();
  in_.reset();
  if (!keepAlive_ || closeAfter_) return Linger();
  ReadHeader();
}

void HttpSession::Linger() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Cancel();
  stream_.expires_after(kLingerTime);
  stream_.async_read_some(asio::buffer(discard_),
                          [self = shared_from_this()](beast::error_code ec2, size_t n) {
                            self->OnLinger(ec2, n);
                          });
}

void HttpSession::OnLinger(beast::error_code ec, size_t n) {
  lingered_ += n;
  if (ec || lingered_ > kLingerLimit) return Cancel();
  stream_.async_read_some(asio::buffer(discard_),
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
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::stop_source stop;
  std::atomic<bool> active{false};
  std::atomic<uint16_t> port{0};

  void Accept() {
    acceptor->async_accept(asio::make_strand(*ioc), [this](beast::error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      if (ec) return detail::RetryLater(*acceptor, [this] { Accept(); });
      // The header and the body go out in separate writes: without this the body waits for the
      // client's delayed acknowledgement of the header.
      beast::error_code ignored;
      s.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpSession>(std::move(s), shared)->Start();
      Accept();
    });
  }

  bool OnPoolThread() const {
    for (const auto& t : threads)
      if (t.get_id() == std::this_thread::get_id()) return true;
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

void HttpServer::Start() {
  Impl& d = *impl_;
  if (d.active.load()) return;
  auto shared = std::make_shared<HttpShared>();
  shared->options = d.options;
  shared->onCommand = d.onCommand;
  shared->factory = d.factory;

  auto ioc = std::make_unique<asio::io_context>(std::max(1, d.options.threads));
  auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(*ioc));
  detail::OpenAndBind(*acceptor, d.options.bindAddress, d.options.port);
  beast::error_code ec;
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw CouldNotBindSocket(d.options.port, ec.value(), "Could not listen: " + ec.message());
  d.port = acceptor->local_endpoint().port();

  d.shared = std::move(shared);
  d.ioc = std::move(ioc);
  d.acceptor = std::move(acceptor);
  d.stop = std::stop_source();
  d.Accept();
  for (int i = 0; i < std::max(1, d.options.threads); ++i) {
    d.threads.emplace_back([&d, token = d.stop.get_token()] {
      plat::ScopedCallStopToken scope(token);
      for (;;) {
        try {
          d.ioc->run();
          return;
        } catch (...) {
          // A failure escaped a completion handler; that connection is gone, the pool goes on.
        }
      }
    });
  }
  d.active = true;
}

void HttpServer::Stop() {
  Impl& d = *impl_;
  if (!d.active.load()) return;
  if (d.OnPoolThread())
    throw std::logic_error("The HTTP server cannot be stopped from one of its own threads");
  d.stop.request_stop();
  std::vector<std::shared_ptr<HttpSession>> open;
  {
    std::lock_guard lock(d.shared->mutex);
    d.shared->stopping = true;
    for (auto& [ptr, weak] : d.shared->sessions)
      if (auto s = weak.lock()) open.push_back(std::move(s));
  }
  asio::post(d.acceptor->get_executor(), [&d] {
    beast::error_code ec;
    d.acceptor->close(ec);
  });
  for (auto& s : open)
    asio::post(s->Executor(), [s] { s->Cancel(); });
  open.clear();
  for (auto& t : d.threads) t.join();
  d.threads.clear();
  d.acceptor.reset();
  d.ioc.reset();  // frees what is left of the connections
  d.shared.reset();
  d.active = false;
}

}  // namespace plat::net
