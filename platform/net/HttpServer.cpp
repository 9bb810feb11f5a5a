#include "platform/net/HttpServer.h"

#include <linux/sockios.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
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
constexpr size_t kReadSize = 64 * 1024;
// Writes that go on at once one inside the other (WriteOut) before one waits for the thread's loop.
constexpr int kInlineSteps = 4;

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

// Whether an ended line (without its LF) can be a request line: a method, a blank, a target, a
// blank, "HTTP/" with a digit, a dot and a digit, and the CR. The parser checks the method, the
// target and the version's value itself; this only tells early what can never become one, since the
// parser, once a line has come in pieces, waits for the end of the header before it reads it again.
bool CanBeRequestLine(std::string_view line) {
  const auto word = [&line]() -> std::string_view {
    size_t n = 0;
    while (n < line.size() && static_cast<unsigned char>(line[n]) > ' ' && line[n] != 0x7F) ++n;
    const std::string_view w = line.substr(0, n);
    line.remove_prefix(n);
    return w;
  };
  const auto blank = [&line] {
    if (line.empty() || line.front() != ' ') return false;
    line.remove_prefix(1);
    return true;
  };
  if (word().empty() || !blank() || word().empty() || !blank()) return false;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return line.size() == 9 && line.starts_with("HTTP/") && digit(line[5]) && line[6] == '.' && digit(line[7]) &&
         line[8] == '\r';
}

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
  // The request line has been read.
  bool StartLineRead() const { return startLineRead_; }
  // The target could not be taken (bad form or %-escape) for a method that the handler sees.
  bool BadTarget() const { return badTarget_; }
  bool ExpectContinue() const { return expectContinue_; }
  std::string_view ContentType() const { return contentType_; }
  std::string_view Authorization() const { return authorization_; }
  std::string& Body() { return body_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    startLineRead_ = true;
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
  bool startLineRead_ = false;
  bool badTarget_ = false;
  bool haveContentType_ = false, haveAuthorization_ = false, haveExpect_ = false;
  bool expectContinue_ = false;
  std::string contentType_, authorization_;
  std::string body_;
};

}  // namespace

class HttpSession;

// What the sessions share with the server: the settings and handlers of the run, and the
// connections that each client address holds.
struct HttpShared {
  HttpServerOptions options;
  HttpServer::CommandHandler onCommand;
  HttpServer::ContextFactory factory;
  std::atomic<bool> stopping{false};
  std::mutex sharesLock;
  std::map<asio::ip::address, size_t> shares;  // guarded by sharesLock; no entry for none

  // A place for one more connection of the address; false when it holds its share.
  bool TakeShare(const asio::ip::address& address) {
    std::lock_guard lock(sharesLock);
    size_t& held = shares[address];
    if (held >= options.maxConnectionsPerAddress) return false;
    ++held;
    return true;
  }
  void GiveShareBack(const asio::ip::address& address) {
    std::lock_guard lock(sharesLock);
    auto it = shares.find(address);
    if (it != shares.end() && --it->second == 0) shares.erase(it);
  }
};

// A connection's place in its address's share, given back when the connection ends (or when a
// connection that never reached its thread is dropped).
class AddressShare {
 public:
  AddressShare() = default;
  AddressShare(std::shared_ptr<HttpShared> shared, asio::ip::address address)
      : shared_(std::move(shared)), address_(std::move(address)) {}
  AddressShare(AddressShare&& other) noexcept
      : shared_(std::move(other.shared_)), address_(std::move(other.address_)) {}
  AddressShare& operator=(AddressShare&&) = delete;
  ~AddressShare() {
    if (shared_) shared_->GiveShareBack(address_);
  }

 private:
  std::shared_ptr<HttpShared> shared_;
  asio::ip::address address_;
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
  HttpSession(tcp::socket socket, std::shared_ptr<HttpShared> shared, HttpWorker& worker, AddressShare share);
  ~HttpSession();
  void Start();
  // Closes the socket; pending operations end with an error.
  void Cancel();

 private:
  // The time by which the pending read or write must end: moved at every step; the timer is set
  // again when it comes earlier than the timer's.
  void SetDeadline(Clock::time_point at);
  void ArmTimer();
  void OnTimer(beast::error_code ec, unsigned arming);
  // The least rate of a body or an answer, kept over a recent window rather than from the start:
  // each byte taken earns the client 1/leastRate s, but it may never be more than rateWindow ahead
  // of the clock, so bytes taken in a burst at the start buy no time for a trickle afterwards.
  struct RatePace {
    Clock::time_point due = Clock::time_point::max();  // when more must have come (max: no least rate)
    uint64_t counted = 0;                              // the bytes earned for so far
  };
  // The pace of a body or an answer that begins now: due after a first idle time-out of grace.
  RatePace StartPace() const;
  // Takes in the client's count of bytes so far (the answer's taken, the body's received); the
  // latest time by which more must have come.
  Clock::time_point Paced(RatePace& pace, uint64_t bytes) const;
  void ReadHeader();
  void ParseHeader();
  void OnHeaderRead(beast::error_code ec, size_t n);
  void OnHeader();
  void ReadBody();
  void OnBody(beast::error_code ec);
  void Handle();
  void FailRequest(beast::error_code ec);
  void SendError(int code);
  void Send(bool head, bool keepAlive);
  void WriteOut();
  // The latest end of the answer's pending write: the bytes that the client has taken so far (what
  // was written, less what still waits in the socket's queue) must keep up with the least rate, and
  // the last of them must be no older than the write time-out.
  Clock::time_point AnswerDeadline();
  void OnWritten(beast::error_code ec, size_t n);
  void Finish();
  void Linger();
  void OnLinger(beast::error_code ec, size_t n);
  // A stream sent to its end: up to one chunk of it into chunk_, framed as a chunk, the last one
  // after it when it ended; the bytes to write.
  size_t ReadStreamed();
  // Reads up to one chunk of the stream into chunk_; the bytes read.
  size_t ReadChunk();

  tcp::socket socket_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();  // none while a handler runs
  Clock::time_point armedAt_ = Clock::time_point::max();   // when the timer fires
  unsigned arming_ = 0;  // the timer's current wait; a wait that was replaced ends unheard
  std::shared_ptr<HttpShared> shared_;
  HttpWorker& worker_;
  AddressShare share_;
  beast::flat_buffer buffer_;
  HttpRequest request_;
  std::optional<RequestParser> parser_;  // over request_
  RatePace bodyPace_;                    // from the end of the request's header
  HttpResponse response_;
  std::string remoteIP_;
  uint16_t remotePort_ = 0, localPort_ = 0;
  bool closed_ = false;

  // The answer being written: the header, then the text or the stream in chunks. out_ holds what
  // waits to be written of the header and the piece of body after it.
  std::string header_;
  std::string text_;        // what a stream that cannot seek gave, or an error page
  std::string_view body_;   // the text to send with the header
  std::shared_ptr<std::istream> in_;
  // The stream is sent to its end as it is read (HttpResponse::StreamedToEnd), in chunks.
  bool streamed_ = false, chunked_ = false;
  int64_t remaining_ = 0;
  std::vector<char> chunk_;
  std::array<asio::const_buffer, 2> out_{};
  Clock::time_point lastTaken_{};
  RatePace answerPace_;
  uint64_t written_ = 0;  // bytes of the answer given to the socket
  uint64_t taken_ = 0;    // of them, those that the client has taken, as last seen
  bool writing_ = false;  // a write of the answer is pending
  int inlineSteps_ = 0;   // writes of WriteOut that went on at once, nested
  bool keepAlive_ = false;
  bool closeAfter_ = false;
  size_t lingered_ = 0;
  std::array<char, 4096> discard_{};
};

HttpSession::HttpSession(tcp::socket socket, std::shared_ptr<HttpShared> shared, HttpWorker& worker,
                         AddressShare share)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      shared_(std::move(shared)),
      worker_(worker),
      share_(std::move(share)) {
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
  // Writes are tried at once (WriteOut): a socket that cannot take them must say so, not block.
  beast::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return Cancel();
  deadline_ = Clock::now() + shared_->options.idleTimeout;
  ArmTimer();
  ReadHeader();
}

// One timer per connection: the reads and writes move deadline_, and the timer, when it fires,
// closes the connection or waits again for the deadline of the moment. It is set anew before that
// only when a deadline comes earlier than the one it waits for, so a request costs few timer
// operations.
void HttpSession::SetDeadline(Clock::time_point at) {
  deadline_ = at;
  if (at < armedAt_ && !closed_) ArmTimer();
}

void HttpSession::ArmTimer() {
  armedAt_ = deadline_ == Clock::time_point::max() ? Clock::now() + shared_->options.idleTimeout : deadline_;
  timer_.expires_at(armedAt_);  // a wait still pending ends with operation_aborted
  timer_.async_wait(
      [self = shared_from_this(), arming = ++arming_](beast::error_code ec) { self->OnTimer(ec, arming); });
}

void HttpSession::OnTimer(beast::error_code ec, unsigned arming) {
  if (ec || closed_ || arming != arming_) return;
  // What the client took of an answer while the write waited counts.
  if (writing_) deadline_ = AnswerDeadline();
  if (deadline_ <= Clock::now()) return Cancel();
  ArmTimer();
}

HttpSession::RatePace HttpSession::StartPace() const {
  const HttpServerOptions& o = shared_->options;
  RatePace pace;
  if (o.leastRate > 0) pace.due = Clock::now() + o.idleTimeout;
  return pace;
}

Clock::time_point HttpSession::Paced(RatePace& pace, uint64_t bytes) const {
  const HttpServerOptions& o = shared_->options;
  if (o.leastRate == 0 || bytes <= pace.counted) return pace.due;
  const auto earned = std::chrono::microseconds((bytes - pace.counted) * 1'000'000 / o.leastRate);
  pace.counted = bytes;
  // Credit is counted on from the due time, not from now, so bytes seen late (the timer looks only
  // now and then) are not lost; but never beyond the window, and never backwards.
  const Clock::time_point most = Clock::now() + std::chrono::duration_cast<Clock::duration>(o.rateWindow);
  pace.due = std::max(pace.due, std::min(pace.due + earned, most));
  return pace.due;
}

void HttpSession::Cancel() {
  closed_ = true;
  // A body still being read (a stream made as it is read) is let go now: nothing more of it is made.
  in_.reset();
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  timer_.cancel();
}

// The header is read here rather than by Beast's read, so that a request line can be judged as
// soon as it ends (ParseHeader).
void HttpSession::ReadHeader() {
  request_ = HttpRequest();
  parser_.emplace(request_);
  parser_->header_limit(static_cast<std::uint32_t>(shared_->options.headerLimit));
  parser_->body_limit(shared_->options.bodyLimit);
  SetDeadline(Clock::now() + shared_->options.idleTimeout);
  ParseHeader();
}

void HttpSession::ParseHeader() {
  if (closed_) return;
  if (buffer_.size() > 0) {
    beast::error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (!ec) {
      if (parser_->is_header_done()) return OnHeader();
    } else if (ec != http::error::need_more) {
      return FailRequest(ec);
    } else if (!parser_->StartLineRead()) {
      // The request line stays in the buffer until it is read.
      const std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      const size_t end = held.find('\n');
      if (end != std::string_view::npos && !CanBeRequestLine(held.substr(0, end))) return SendError(400);
    }
  }
  socket_.async_read_some(buffer_.prepare(kReadSize), [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->OnHeaderRead(ec, n);
  });
}

void HttpSession::OnHeaderRead(beast::error_code ec, size_t n) {
  buffer_.commit(n);
  if (ec == asio::error::eof) {
    // The client ended its side: an answer is owed only to a request that was whole.
    if (!parser_->got_some()) return FailRequest(http::error::end_of_stream);
    beast::error_code end;
    parser_->put_eof(end);
    return FailRequest(end ? end : http::error::partial_message);
  }
  if (ec) return FailRequest(ec);
  ParseHeader();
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

void HttpSession::OnHeader() {
  if (parser_->BadTarget()) return SendError(400);
  bodyPace_ = StartPace();
  if (parser_->is_done()) return OnBody({});
  if (parser_->Version() >= 11 && parser_->ExpectContinue()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    SetDeadline(Clock::now() + shared_->options.writeTimeout);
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
// again for the next, so a slow upload goes on while a client that stops sending is closed; with a
// least rate, the pieces must also keep up with it, so that a byte now and then holds nothing.
void HttpSession::ReadBody() {
  const Clock::time_point now = Clock::now();
  SetDeadline(std::min(now + shared_->options.idleTimeout, Paced(bodyPace_, parser_->Body().size())));
  http::async_read_some(socket_, buffer_, *parser_,
                        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
}

void HttpSession::OnBody(beast::error_code ec) {
  if (ec) return FailRequest(ec);
  if (!parser_->is_done()) return ReadBody();
  Handle();
}

namespace {

// The page of an error status that the server answers by itself.
void ErrorPage(HttpResponse& response, int code) {
  response = HttpResponse();
  response.SetResponseNo(code);
  response.SetContentType("text/html; charset=utf-8");
  response.SetContentText("<html><body><h1>" + std::to_string(code) + " " + std::string(StatusText(code)) +
                          "</h1></body></html>");
}

}  // namespace

void HttpSession::Handle() {
  SetDeadline(Clock::time_point::max());
  RequestParser& parser = *parser_;
  HttpRequest& request = request_;
  request.SetVersion(parser.Version() == 10 ? "HTTP/1.0" : "HTTP/1.1");
  request.SetContentType(parser.ContentType());
  request.SetAuthorization(parser.Authorization());
  request.SetPostData(std::move(parser.Body()));
  request.SetRemote(remoteIP_, remotePort_);

  response_ = HttpResponse();
  response_.SetServerSoftware(shared_->options.serverName);
  bool keepAlive = parser.keep_alive();
  if (IsHandledMethod(request.Command()) && shared_->onCommand) {
    worker_.inHandler.store(true, std::memory_order_relaxed);
    response_.SetSpareDescriptors(shared_->options.spareDescriptors);
    try {
      std::unique_ptr<HttpContext> context =
          shared_->factory ? shared_->factory() : std::make_unique<HttpContext>();
      if (!context) context = std::make_unique<HttpContext>();
      context->SetConnection(remoteIP_, remotePort_, localPort_);
      shared_->onCommand(*context, request, response_);
    } catch (const DescriptorsExhausted&) {
      // The connection's file would take what the server leaves free: the client may ask again
      // once other answers have ended; this connection goes, with the descriptor it holds.
      ErrorPage(response_, 503);
      response_.CustomHeaders().Set("Retry-After", "1");
      keepAlive = false;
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
  Send(request.Command() == "HEAD", keepAlive);
}

void HttpSession::SendError(int code) {
  ErrorPage(response_, code);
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
  streamed_ = in_ && response.StreamedToEnd();
  int64_t length;
  if (streamed_) {
    length = -1;
  } else if (in_) {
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
  if (streamed_ && bodyAllowed) {
    // Its end is the last chunk, or the connection's end for a client that knows no chunks.
    if (version == 10) keepAlive_ = false;
    else AppendField(h, "Transfer-Encoding", "chunked");
  } else if (bodyAllowed) {
    AppendField(h, "Content-Length", std::to_string(length));
  }
  if (version == 10 && keepAlive_) AppendField(h, "Connection", "keep-alive");
  if (version != 10 && !keepAlive_) AppendField(h, "Connection", "close");
  h.append("\r\n", 2);

  if (head) {
    in_.reset();
    body_ = {};
  }
  chunked_ = streamed_ && version != 10;
  remaining_ = in_ ? (streamed_ ? INT64_MAX : length) : 0;
  // The header and the first part of the body leave in one write.
  out_ = {asio::buffer(header_), asio::buffer(body_)};
  if (in_) {
    // ReadChunk sizes chunk_ first: its data pointer is taken only afterwards.
    const size_t got = ReadChunk();
    out_[1] = asio::buffer(chunk_.data(), got);
  }
  lastTaken_ = Clock::now();
  answerPace_ = StartPace();
  written_ = taken_ = 0;
  WriteOut();
}

size_t HttpSession::ReadChunk() {
  if (streamed_) return ReadStreamed();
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

size_t HttpSession::ReadStreamed() {
  // Room before the data for a chunk's size line, and after it for its end and the last chunk.
  constexpr size_t kBefore = 18, kAfter = 7;
  chunk_.resize(kBefore + kChunkSize + kAfter);
  size_t got = 0;
  if (in_) {
    in_->read(chunk_.data() + kBefore, static_cast<std::streamsize>(kChunkSize));
    got = static_cast<size_t>(in_->gcount());
  }
  const bool failed = !in_ || in_->bad();
  const bool ended = failed || got < kChunkSize || in_->eof();
  size_t from = kBefore, to = kBefore + got;
  if (chunked_ && got > 0) {
    char size[kBefore];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", got);
    from = kBefore - static_cast<size_t>(n);
    std::memcpy(chunk_.data() + from, size, static_cast<size_t>(n));
    chunk_[to++] = '\r';
    chunk_[to++] = '\n';
  }
  if (ended) {
    in_.reset();
    if (failed) {
      // The client learns by the close that the body is not whole: no last chunk.
      closeAfter_ = true;
    } else if (chunked_) {
      std::memcpy(chunk_.data() + to, "0\r\n\r\n", 5);
      to += 5;
    }
  }
  if (from > 0) std::memmove(chunk_.data(), chunk_.data() + from, to - from);
  return to - from;
}

// The answer goes out a write at a time, and what the client takes of it is counted as it takes it
// (a write ends only when the socket's queue has room again, which may be long after the client
// began to read): it may pause up to the write time-out, and with a least rate it must keep up.
void HttpSession::WriteOut() {
  SetDeadline(AnswerDeadline());
  // What the socket's queue takes now is written now, and the answer goes on from here: nearly
  // every answer fits the queue whole, and an asynchronous write would come back only after another
  // turn of the thread's loop (a look at the sockets in between, a system call per answer). A few
  // such steps in a row at most, so that a large file still leaves room for the thread's other
  // connections between its pieces.
  if (inlineSteps_ < kInlineSteps) {
    beast::error_code ec;
    const size_t n = socket_.write_some(out_, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      ++inlineSteps_;
      OnWritten(ec, n);
      --inlineSteps_;
      return;
    }
  }
  writing_ = true;
  socket_.async_write_some(out_,
                           [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnWritten(ec, n); });
}

Clock::time_point HttpSession::AnswerDeadline() {
  if (written_ > taken_) {
    int queued = 0;
    uint64_t taken = written_;
    if (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) == 0 && queued > 0)
      taken -= std::min<uint64_t>(static_cast<uint64_t>(queued), written_);
    if (taken > taken_) {
      taken_ = taken;
      lastTaken_ = Clock::now();
    }
  }
  return std::min(lastTaken_ + shared_->options.writeTimeout, Paced(answerPace_, taken_));
}

void HttpSession::OnWritten(beast::error_code ec, size_t n) {
  writing_ = false;
  if (ec) return Cancel();
  written_ += n;
  for (asio::const_buffer& b : out_) {
    const size_t taken = std::min(n, b.size());
    b += taken;
    n -= taken;
  }
  if (out_[0].size() + out_[1].size() > 0) return WriteOut();
  if (in_) {
    if (const size_t got = ReadChunk(); got > 0) {
      out_ = {asio::buffer(chunk_.data(), got), asio::const_buffer()};
      return WriteOut();
    }
  }
  Finish();
}

void HttpSession::Finish() {
  body_ = {};
  text_.clear();
  in_.reset();
  out_ = {};
  response_ = HttpResponse();
  if (!keepAlive_ || closeAfter_) return Linger();
  ReadHeader();
}

void HttpSession::Linger() {
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Cancel();
  SetDeadline(Clock::now() + kLingerTime);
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
  std::unique_ptr<asio::steady_timer> tick;     // the accepting thread's
  bool ticking = false;                         // the accepting thread's: the tick is armed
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

  // A connection beyond maxConnections or its address's share: closed at once, and told to the
  // owner.
  void Refuse(tcp::socket& s, HttpRefusal why, const asio::ip::address& address) {
    beast::error_code ignored;
    s.close(ignored);
    if (!shared->options.onRefused) return;
    try {
      shared->options.onRefused(why, address.to_string());
    } catch (...) {
      // A failing report does not stop the acceptor.
    }
    ArmTick();
  }

  // Whether the owner still holds something back.
  bool Tick(bool stopping) {
    if (!shared->options.onTick) return false;
    try {
      return shared->options.onTick(stopping);
    } catch (...) {
      // A failing report does not stop the acceptor.
      return false;
    }
  }
  // The accepting thread wakes for the ticks only while the owner holds something back since a
  // refusal.
  void ArmTick() {
    if (ticking || !shared->options.onTick) return;
    ticking = true;
    NextTick();
  }
  void NextTick() {
    tick->expires_after(std::chrono::seconds(1));
    tick->async_wait([this](beast::error_code ec) {
      ticking = !ec && acceptor->is_open() && Tick(false);
      if (ticking) NextTick();
    });
  }

  void Accept() {
    acceptor->async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      if (ec) return retry->Failed(ec, *acceptor, [this] { Accept(); });
      const HttpServerOptions& o = shared->options;
      if (!retry->Accepted(s, *acceptor, o.spareDescriptors, [this] { Accept(); })) return;
      beast::error_code unknown;
      const asio::ip::address address = s.remote_endpoint(unknown).address();
      if (o.maxConnections > 0 && OpenConnections() >= o.maxConnections) {
        Refuse(s, HttpRefusal::kServerFull, address);
        return Accept();
      }
      const bool counted = o.maxConnectionsPerAddress > 0 && !unknown;
      if (counted && !shared->TakeShare(address)) {
        Refuse(s, HttpRefusal::kAddressShare, address);
        return Accept();
      }
      AddressShare share = counted ? AddressShare(shared, address) : AddressShare();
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
      asio::post(*w.ioc, [fd = std::move(fd), share = std::move(share), protocol, &w, sh = shared]() mutable {
        tcp::socket socket(*w.ioc);
        beast::error_code ec2;
        socket.assign(protocol, fd.fd, ec2);
        if (ec2) {
          w.connections.fetch_sub(1, std::memory_order_relaxed);
          return;
        }
        fd.fd = -1;
        std::make_shared<HttpSession>(std::move(socket), sh, w, std::move(share))->Start();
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
void RunPoolThread(asio::io_context& ioc, std::stop_token token, const char* name) {
  pthread_setname_np(pthread_self(), name);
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
    w->thread = std::thread(RunPoolThread, std::ref(*w->ioc), d.stop.get_token(), "qmHttpPool");
  d.Accept();
  d.tick = std::make_unique<asio::steady_timer>(*d.acceptIoc);
  d.ticking = false;
  d.acceptThread = std::thread(RunPoolThread, std::ref(*d.acceptIoc), d.stop.get_token(), "qmHttpAccept");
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
    d.tick->cancel();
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
  // No connection is refused any more: the owner tells what it held back.
  d.Tick(true);
  for (auto& w : d.workers) w->thread.join();
  d.tick.reset();
  d.acceptor.reset();
  d.retry.reset();
  d.acceptIoc.reset();
  for (auto& w : d.workers) w->ioc.reset();  // frees what is left of the connections
  d.workers.clear();
  d.shared.reset();
  d.active = false;
}

}  // namespace plat::net
