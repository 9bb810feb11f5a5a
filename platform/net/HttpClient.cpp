/*
 * Fetches one URL per connection: HttpGet parses the address, connects directly or through a
 * proxy's CONNECT tunnel, and lets Beast write the request and parse the answer over TcpStream.
 * One deadline, fixed after the address is parsed, is handed to Open and to the reads, which take
 * what remains of it through Left. Failures come out as exceptions, with HttpStatusError kept for
 * answers of status 400 or more.
 */
#include "platform/net/HttpClient.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>

namespace plat::net {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

std::chrono::milliseconds Left(Clock::time_point deadline) {
  // Rounded up, so that the reads and the handshake it bounds never end before the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  // Still 1 ms once the deadline has passed, so a caller that loops must test the clock itself, as
  // read_some does.
  return std::max(left, std::chrono::milliseconds(1));
}

std::string Base64(std::string_view bytes) {
  // Four characters for every three bytes begun, and one for the terminating NUL that
  // EVP_EncodeBlock writes: 5 bytes need 9, and the resize below leaves 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

struct Url {
  bool tls = false;
  std::string host;
  uint16_t port = 80;
  std::string target = "/";
};

Url ParseUrl(const std::string& url) {
  Url u;
  std::string_view rest = url;
  auto bad = [&url]() -> Url { throw SocketError(SocketError::Kind::kOther, 0, "Not an http address: " + url); };
  auto startsNoCase = [](std::string_view s, std::string_view p) {
    return s.size() >= p.size() &&
           std::equal(p.begin(), p.end(), s.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); });
  };
  if (startsNoCase(rest, "https://")) {
    u.tls = true;
    u.port = 443;
    rest.remove_prefix(8);
  } else if (startsNoCase(rest, "http://")) {
    rest.remove_prefix(7);
  } else {
    return bad();
  }
  const size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    u.target = std::string(rest.substr(slash));
    if (u.target.front() == '?') u.target.insert(0, "/");
  }
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view digits = authority.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The number must fill the whole text after the colon: "80a" stops early, an empty text is an
    // error, and 0 or 70000 is out of range.
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) return bad();
    u.port = static_cast<uint16_t>(port);
    authority = authority.substr(0, colon);
  }
  // The host is copied into the Host line, which a blank or line break would spoil; a '@' would
  // mean user details, which are not supported.
  if (authority.empty() || authority.find_first_of(" \t\r\n@") != std::string_view::npos) return bad();
  u.host = std::string(authority);
  return u;
}

// Beast's synchronous stream concepts over a TcpConnection, reads bounded by a deadline.
class TcpStream {
 public:
  TcpStream(TcpConnection& c, Clock::time_point deadline) : c_(c), deadline_(deadline) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    // Bytes already received are handed out before the connection or the deadline is looked at.
    if (c_.InputBufferEmpty()) {
      // Waits in slices of at most 100 ms, so that a closed connection or a passed deadline is
      // noticed between them.
      while (!c_.WaitForData(static_cast<int>(std::min<int64_t>(Left(deadline_).count(), 100)))) {
        if (!c_.Connected()) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (Clock::now() >= deadline_) {
          ec = boost::asio::error::timed_out;
          return 0;
        }
      }
    }
    const size_t n = std::min(boost::asio::buffer_size(buffers), c_.InputBufferSize());
    std::string bytes = c_.ReadBytes(n);
    boost::asio::buffer_copy(buffers, boost::asio::buffer(bytes));
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    // The buffer sequence is joined into one string and reported as written in full, so Beast does
    // not call again for a rest.
    std::string bytes(boost::asio::buffer_size(buffers), '\0');
    boost::asio::buffer_copy(boost::asio::buffer(bytes), buffers);
    c_.Write(bytes);
    return bytes.size();
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    return write_some(buffers, ec);
  }

 private:
  TcpConnection& c_;
  Clock::time_point deadline_;
};

std::shared_ptr<TcpConnection> Open(const std::string& host, uint16_t port, bool tls, const HttpClientOptions& options,
                                    Clock::time_point deadline) {
  if (!options.useProxy) {
    ConnectOptions co;
    co.timeout = Left(deadline);
    co.tls = tls;
    co.tlsOptions = options.tls;
    return TcpConnection::Connect(host, port, co);
  }
  auto c = ConnectThroughProxy(options.proxy, host, port, Left(deadline));
  if (tls) {
    TlsOptions t = options.tls;
    // The connection was opened to the proxy, so the handshake is given the name of the host
    // behind the tunnel unless the options set one.
    if (t.serverName.empty()) t.serverName = host;
    c->StartTls(t, Left(deadline));
  }
  return c;
}

}  // namespace

std::shared_ptr<TcpConnection> ConnectThroughProxy(const HttpProxy& proxy, const std::string& host, uint16_t port,
                                                   std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  ConnectOptions co;
  co.timeout = timeout;
  auto c = TcpConnection::Connect(proxy.host, proxy.port, co);
  const std::string where = host + ":" + std::to_string(port);
  std::string request = "CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n";
  if (!proxy.username.empty())
    request += "Proxy-Authorization: Basic " + Base64(proxy.username + ":" + proxy.password) + "\r\n";
  request += "\r\n";
  c->Write(request);
  c->SetReadTimeout(Left(deadline));
  const std::string status = c->ReadLn(8192);
  // The answer's header lines end at the first empty line; the tunnel starts after it.
  for (int lines = 0; !c->ReadLn(8192).empty(); ++lines) {
    // Stops an answer that never sends its empty line: the 102nd header line throws.
    if (lines > 100) throw SocketError(SocketError::Kind::kOther, 0, "Proxy answer too long");
  }
  // The timeout was meant for the proxy's answer only; the caller gets the connection with it set
  // to 0.
  c->SetReadTimeout(std::chrono::milliseconds(0));
  // "HTTP/1.x 2xx ..."
  if (status.size() < 12 || status.compare(0, 5, "HTTP/") != 0 || status[9] != '2') {
    c->Close();
    throw SocketError(SocketError::Kind::kOther, 0, "Proxy refused the tunnel to " + where + ": " + status);
  }
  return c;
}

HttpGetResult HttpGet(const std::string& url, const HttpClientOptions& options) {
  const Url u = ParseUrl(url);
  // One budget for the steps that follow: with a timeout of 10 s, a connection that took 4 s
  // leaves 6 s for the answer.
  const auto deadline = Clock::now() + options.timeout;
  auto connection = Open(u.host, u.port, u.tls, options, deadline);
  // Closes the connection on every way out, including the throws below.
  struct Closer {
    TcpConnection& c;
    ~Closer() { c.Close(); }
  } closer{*connection};

  http::request<http::empty_body> request{http::verb::get, u.target, 11};
  const bool defaultPort = u.port == (u.tls ? 443 : 80);
  request.set(http::field::host, defaultPort ? u.host : u.host + ":" + std::to_string(u.port));
  // The connection serves this one request; an answer without a length ends when the server
  // closes, which read_some reports as eof.
  request.set(http::field::connection, "close");
  request.set(http::field::accept, "*/*");

  TcpStream stream(*connection, deadline);
  boost::system::error_code ec;
  http::write(stream, request, ec);
  if (ec) throw SocketError(SocketError::Kind::kOther, 0, "Sending the request failed: " + ec.message());

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Set before reading: a longer body makes the read fail and comes out as SocketError.
  parser.body_limit(options.bodyLimit);
  http::read(stream, buffer, parser, ec);
  if (ec == boost::asio::error::timed_out)
    throw SocketError(SocketError::Kind::kTimedOut, ETIMEDOUT, "No answer from " + u.host + " in time");
  if (ec) throw SocketError(SocketError::Kind::kOther, 0, "Reading the answer from " + u.host + " failed: " + ec.message());

  auto& response = parser.get();
  const int status = static_cast<int>(response.result_int());
  // Lower statuses go back to the caller as they are; a 302 is returned, not followed.
  if (status >= 400) {
    // Beast holds HTTP/1.1 as 11, so the remainder by 10 is the minor version.
    throw HttpStatusError(status, "HTTP/1." + std::to_string(response.version() % 10) + " " + std::to_string(status) +
                                      " " + std::string(response.reason()));
  }
  return {status, std::move(response.body())};
}

}  // namespace plat::net
