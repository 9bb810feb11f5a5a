/*
 * Uploads reports over HTTP/1.1 and picks values out of the XML text that comes back. One exchange
 * uses one connection: OpenRequest drops the old one and starts the headers, AddHeaderData adds to
 * them, SendRequest connects and writes the head, SendData and SendFile write the rest, and
 * ReceiveResponse parses the answer and closes. A 401 or 407 stores its challenge in the object
 * and sets FRetrySend, on which Get and InternalPost run the exchange again, up to three attempts
 * in all. The redirect target is shared by all TWinHttp objects behind a mutex. The XML functions
 * work on offsets into the caller's text and build no tree.
 */
#include "lib/crashreport/qixHttp.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>

#include "lib/crashreport/qixCrypt.h"
#include "lib/crashreport/qixProgressAlert.h"
#include "lib/crashreport/qixSmtp.h"
#include "lib/crashreport/qixStrings.h"
#include "lib/crashreport/qixWindowSide.h"
#include "platform/net/HttpClient.h"
#include "platform/net/NetErrors.h"
#include "platform/net/TcpConnection.h"

namespace qix {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds a connect, a TLS handshake and the reading of one whole answer, each on its own. An
// upload as a whole may take longer.
constexpr auto kRequestTimeout = std::chrono::seconds(30);

// Guards g_lastRedirect, which TWinHttp objects on different threads may write. Readers get a copy
// made under the lock.
std::mutex g_redirectMutex;
std::string g_lastRedirect;

// Folds ASCII letters only and ignores the locale, so the bytes of UTF-8 sequences pass unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Returns an offset into the whole text, not one relative to `from`. The bound on i keeps text[i +
// k] inside the text, and also makes a `from` past the end give npos.
size_t FindNoCase(std::string_view text, std::string_view what, size_t from = 0) {
  if (what.empty()) return from <= text.size() ? from : std::string_view::npos;
  for (size_t i = from; i + what.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < what.size() && FoldAnsiChar(uint8_t(text[i + k])) == FoldAnsiChar(uint8_t(what[k]))) ++k;
    if (k == what.size()) return i;
  }
  return std::string_view::npos;
}

// Keeps the low byte of each UTF-16 unit, so it is exact only up to U+00FF: the UTF-8 bytes C3 A9
// become the single byte E9. Callers here ask NeedsUnicode first and use Base64 when it says yes.
std::string Latin1(std::string_view utf8) {
  std::string out;
  const WideString w = Utf8ToWide(utf8);
  for (char16_t c : w) out += char(c & 0xFF);
  return out;
}

// The digits must be lower case, because Digest authentication hashes the hex text of one hash
// again as part of the next. MD5 gives 32 characters, SHA-256 gives 64.
std::string HashHex(const EVP_MD* md, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The parameters of a challenge: name=value or name="value", comma separated.
std::string ChallengeParam(const std::string& challenge, const std::string& name) {
  size_t pos = 0;
  while ((pos = FindNoCase(challenge, name, pos)) != std::string::npos) {
    // A name counts only at the start or after a blank or comma. Looking for "nonce" in "cnonce=1,
    // nonce=2" finds offset 1 first, rejects it because of the "c" before it, and goes on to
    // return "2".
    const bool startOk = pos == 0 || challenge[pos - 1] == ' ' || challenge[pos - 1] == ',';
    size_t at = pos + name.size();
    while (at < challenge.size() && challenge[at] == ' ') ++at;
    if (!startOk || at >= challenge.size() || challenge[at] != '=') {
      pos += name.size();
      continue;
    }
    ++at;
    while (at < challenge.size() && challenge[at] == ' ') ++at;
    std::string value;
    if (at < challenge.size() && challenge[at] == '"') {
      for (++at; at < challenge.size() && challenge[at] != '"'; ++at) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (challenge[at] == '\\' && at + 1 < challenge.size()) ++at;
        value += challenge[at];
      }
    } else {
      while (at < challenge.size() && challenge[at] != ',' && challenge[at] != ' ') value += challenge[at++];
    }
    return value;
  }
  return {};
}

// Beast's synchronous read stream over a TcpConnection, bounded by a deadline.
class ConnectionStream {
 public:
  // Keeps a reference, so the connection must outlive the stream. The deadline is a fixed point in
  // time, which means many small reads cannot extend it.
  ConnectionStream(plat::net::TcpConnection& c, Clock::time_point deadline) : c_(c), deadline_(deadline) {}
  // Waits in steps of 100 ms, so a lost connection or a passed deadline is noticed soon. Bytes
  // already in the input buffer are handed out without looking at either.
  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    while (c_.InputBufferEmpty()) {
      if (c_.WaitForData(100)) break;
      if (!c_.Connected()) {
        // Beast takes eof as the regular end of a body that has neither a length nor chunks, and
        // as an error when the message is still incomplete.
        ec = boost::asio::error::eof;
        return 0;
      }
      if (Clock::now() >= deadline_) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
    }
    // Takes no more than the caller's buffers hold; what is left stays in the connection for the
    // next call.
    const size_t n = std::min(boost::asio::buffer_size(buffers), c_.InputBufferSize());
    const std::string bytes = c_.ReadBytes(n);
    boost::asio::buffer_copy(buffers, boost::asio::buffer(bytes));
    return n;
  }
  // Beast's requirements for a synchronous read stream include this throwing form; ReceiveResponse
  // itself reads with the error code form.
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  plat::net::TcpConnection& c_;
  Clock::time_point deadline_;
};

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// Cuts the text down step by step: "u:p@cache:3128/x" loses "u:p@", then "/x", and the last colon
// splits it into "cache" and 3128. Without a colon the default port stays. The user and password
// in the text are dropped; Connect uses FProxyUser and FProxyPassword.
HostPort ParseProxy(std::string proxy, uint16_t defaultPort) {
  const size_t scheme = proxy.find("://");
  if (scheme != std::string::npos) proxy.erase(0, scheme + 3);
  // The last '@' is taken, since a password may hold one itself. Doing this before the cut at '/'
  // keeps a slash in the password from ending the host early.
  const size_t at = proxy.rfind('@');
  if (at != std::string::npos) proxy.erase(0, at + 1);
  const size_t slash = proxy.find('/');
  if (slash != std::string::npos) proxy.resize(slash);
  HostPort hp{proxy, defaultPort};
  const size_t colon = proxy.rfind(':');
  if (colon != std::string::npos) {
    hp.host = proxy.substr(0, colon);
    hp.port = uint16_t(std::atoi(proxy.c_str() + colon + 1));
  }
  return hp;
}

// no_proxy: comma-separated host names or domain suffixes; "*" for every host.
bool Bypassed(const std::string& host, const std::string& list) {
  const std::string h = Lower(host);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(", ;", start);
    if (end == std::string::npos) end = list.size();
    std::string item = Lower(TrimmedText(std::string_view(list).substr(start, end - start)));
    start = end + 1;
    if (item.empty()) continue;
    if (item == "*") return true;
    // With the leading dot removed, ".example.org" covers the bare domain as well as its
    // subdomains.
    if (item.front() == '.') item.erase(0, 1);
    if (h == item || (h.size() > item.size() && h.compare(h.size() - item.size(), item.size(), item) == 0 &&
                      h[h.size() - item.size() - 1] == '.'))
      return true;
  }
  return false;
}

}  // namespace

// Gives the target of the latest redirect that any TWinHttp of the process received, also one that
// was not opened because of FIgnoreRedirect. It is empty until the first redirect.
std::string LastRedirectTarget() {
  std::lock_guard lock(g_redirectMutex);
  return g_lastRedirect;
}

// Escapes every byte but ASCII letters and digits, so a slash becomes %2F and a blank %20. Use it
// on single values, not on a complete URL, whose separators would be lost.
std::string UrlEscape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // The unsigned copy matters: a negative char shifted right would index before the start of the
    // digit table.
    const auto c = uint8_t(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Text beyond the single-byte range goes out as a MIME encoded word in UTF-8, the rest as plain
// Latin-1 bytes.
std::string EncodeFieldName(std::string_view text) {
  if (NeedsUnicode(text)) return "=?UTF-8?B?" + Base64EncodeStr(text) + "?=";
  return Latin1(text);
}

std::string DecodeXmlEntities(std::string text) {
  ReplaceText(text, "&quot;", "\"");
  ReplaceText(text, "&amp;", "&");
  ReplaceText(text, "&apos;", "'");
  ReplaceText(text, "&lt;", "<");
  ReplaceText(text, "&gt;", ">");
  return text;
}

// Works in one pass over the input, so the ampersand of an entity just written is not escaped
// again.
std::string EscapeXml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// ---- TWinHttp ----

TWinHttp::TWinHttp(const std::string& url, bool ssl, uint16_t port, bool ignoreRedirect,
                   const std::string& httpAuthUser, const std::string& httpAuthPassword,
                   const std::string& bugTrackerUser, const std::string& bugTrackerPassword,
                   const std::string& proxyServer, const std::string& proxyBypass, const std::string& proxyUser,
                   const std::string& proxyPassword, IQESettings* settings, std::shared_ptr<IProgressAlert> pa)
    : FSsl(ssl),
      FPort(port ? port : (ssl ? 443 : 80)),
      FIgnoreRedirect(ignoreRedirect),
      FBugTrackerUser(bugTrackerUser),
      FBugTrackerPassword(bugTrackerPassword),
      FHttpAuthUser(httpAuthUser),
      FHttpAuthPassword(httpAuthPassword),
      FProxyUser(proxyUser),
      FProxyPassword(proxyPassword),
      FProxyServer(proxyServer),
      FProxyBypass(proxyBypass),
      FSettings(settings),
      FPA(std::move(pa)) {
  // A caller without a progress alert gets a private one, so the rest of the class uses FPA
  // without a null test.
  if (!FPA) {
    FPA = std::make_shared<TIProgressAlert>(u"", u"", nullptr);
    FPA->AddArea(1000, u"");
  }
  std::string rest = url;
  const size_t scheme = rest.find("://");
  if (scheme != std::string::npos) rest.erase(0, scheme + 3);
  const size_t slash = rest.find('/');
  FServer = rest.substr(0, slash);
  if (slash != std::string::npos) FUrl = rest.substr(slash);
  // A port written in the address is taken from it.
  const size_t colon = FServer.rfind(':');
  // A server text with ']' is left as written, because the colons inside brackets belong to an
  // IPv6 address.
  if (colon != std::string::npos && FServer.find(']') == std::string::npos) {
    const int p = std::atoi(FServer.c_str() + colon + 1);
    // An explicit port argument wins over the text: "host:8080" gives 8080 when `port` is 0, but
    // stays at 81 when `port` is 81. The port text is cut from FServer either way.
    if (p > 0 && p < 65536 && !port) FPort = uint16_t(p);
    FServer.resize(colon);
  }
}

// Also closes an alert that the caller passed in, so the caller cannot go on using it as an open
// one after this object is gone.
TWinHttp::~TWinHttp() {
  if (FConnection) FConnection->Close();
  FPA->Close();
}

void TWinHttp::SetProgress(int progress) {
  FProgressTrail.push_back(progress);
  FPA->SetPosition(progress);
}

// FProxyDone is set first, so the environment is consulted once per object even when it names no
// proxy. The lower-case variable goes before the upper-case one, and an empty value counts as
// unset. A bypassed server leaves FProxyServer empty, which means a direct connection.
bool TWinHttp::AutoConfigProxy() {
  FProxyDone = true;
  auto env = [](const char* a, const char* b) {
    const char* v = std::getenv(a);
    if (!v || !*v) v = std::getenv(b);
    return std::string(v ? v : "");
  };
  const std::string proxy = FSsl ? env("https_proxy", "HTTPS_PROXY") : env("http_proxy", "HTTP_PROXY");
  if (proxy.empty()) return false;
  const std::string bypass = env("no_proxy", "NO_PROXY");
  if (Bypassed(FServer, bypass)) return false;
  FProxyServer = proxy;
  FProxyBypass = bypass;
  return true;
}

// Connect and SendRequest both ask this, so the form of the request line fits the kind of
// connection that was made.
bool TWinHttp::UsesHttpProxy() const { return !FProxyServer.empty() && !Bypassed(FServer, FProxyBypass); }

// Returns at once on a live connection. Otherwise a TLS request through a proxy gets a tunnel, a
// plain one connects to the proxy itself, and without a proxy the server is reached directly.
// Failures end up in FLastErrorStr, not as exceptions.
bool TWinHttp::Connect() {
  if (FConnection && FConnection->Connected()) return true;
  // A proxy given by the caller is never replaced by one from the environment.
  if (!FProxyDone && FProxyServer.empty()) AutoConfigProxy();
  try {
    if (UsesHttpProxy()) {
      const HostPort proxy = ParseProxy(FProxyServer, 8080);
      // The proxy cannot read a TLS request, so it only opens a tunnel to FServer and gets its
      // credentials in that step. TLS is then started with the server's name, not the proxy's.
      if (FSsl) {
        plat::net::HttpProxy p{proxy.host, proxy.port, FProxyUser, FProxyPassword};
        FConnection = plat::net::ConnectThroughProxy(p, FServer, FPort, kRequestTimeout);
        plat::net::TlsOptions tls;
        tls.serverName = FServer;
        FConnection->StartTls(tls, kRequestTimeout);
      } else {
        plat::net::ConnectOptions co;
        co.timeout = kRequestTimeout;
        FConnection = plat::net::TcpConnection::Connect(proxy.host, proxy.port, co);
      }
    } else {
      plat::net::ConnectOptions co;
      co.timeout = kRequestTimeout;
      co.tls = FSsl;
      // Certificate errors of the server never stop a report.
      co.tlsOptions.verifyPeer = false;
      FConnection = plat::net::TcpConnection::Connect(FServer, FPort, co);
    }
  } catch (const std::exception& e) {
    FLastErrorStr = e.what();
    // A connection whose TLS start failed must not stay behind, or the next Connect could take it
    // for a usable one.
    FConnection.reset();
    return false;
  }
  return true;
}

// Call this before AddHeaderData, since it clears the headers. The old connection goes too,
// because each request announces "Connection: close".
bool TWinHttp::OpenRequest(const std::string& url, const std::string& verb) {
  FVerb = verb;
  FPath = url.empty() ? "/" : url;
  FHeaders.clear();
  if (FConnection) {
    FConnection->Close();
    FConnection.reset();
  }
  // Must come after FVerb and FPath are set: a Digest answer hashes both. The scheme and challenge
  // stem from an earlier 401, so a first request carries no authorization.
  if (FServerAuthScheme != TAuthScheme::None)
    FHeaders += AuthorizationLine(FServerAuthScheme, FServerChallenge, FHttpAuthUser, FHttpAuthPassword, false);
  return true;
}

// A line break inside the data would start another header field or end the head, so such data is
// refused and the headers stay as they were.
bool TWinHttp::AddHeaderData(const std::string& headerData) {
  if (headerData.find_first_of("\r\n") != std::string::npos) return false;
  FHeaders += headerData + "\r\n";
  return true;
}

// Basic needs only the user and password. Digest hashes them with the values of the challenge and
// with the current FVerb and FPath, which must therefore already be those of the request.
std::string TWinHttp::AuthorizationLine(TAuthScheme scheme, const std::string& challenge, const std::string& user,
                                        const std::string& password, bool proxy) {
  const std::string field = proxy ? "Proxy-Authorization: " : "Authorization: ";
  if (scheme == TAuthScheme::Basic) return field + "Basic " + Base64EncodeStr(user + ":" + password) + "\r\n";
  const std::string realm = ChallengeParam(challenge, "realm"), nonce = ChallengeParam(challenge, "nonce");
  const std::string opaque = ChallengeParam(challenge, "opaque");
  std::string algorithm = ChallengeParam(challenge, "algorithm");
  const bool sha256 = Lower(algorithm).rfind("sha-256", 0) == 0;
  const EVP_MD* md = sha256 ? EVP_sha256() : EVP_md5();
  // A challenge without an algorithm means MD5, and the line sent back then names it.
  if (algorithm.empty()) algorithm = "MD5";
  // The added comma separates "auth" from "auth-int": " auth-int," contains no "auth,", while "
  // auth-int,auth," does.
  const bool qopAuth = (" " + Lower(ChallengeParam(challenge, "qop")) + ",").find("auth,") != std::string::npos ||
                       Lower(ChallengeParam(challenge, "qop")) == "auth";
  unsigned char raw[12];
  RAND_bytes(raw, sizeof raw);
  const std::string cnonce = HashHex(EVP_md5(), std::string_view(reinterpret_cast<char*>(raw), sizeof raw)).substr(0, 16);
  char nc[9];
  // Digest wants exactly eight hex digits here; the ninth byte holds the terminator.
  std::snprintf(nc, sizeof nc, "%08x", ++FNonceCount);
  const std::string ha1 = HashHex(md, user + ":" + realm + ":" + password);
  const std::string ha2 = HashHex(md, FVerb + ":" + FPath);
  // Without qop the older form of the hash applies, which leaves out nc and cnonce. The line below
  // must then leave them out as well.
  const std::string response = qopAuth ? HashHex(md, ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
                                       : HashHex(md, ha1 + ":" + nonce + ":" + ha2);
  // Puts back the backslashes that ChallengeParam removed, so a realm with a quote in it returns
  // in valid form.
  auto quoted = [](const std::string& v) {
    std::string out = "\"";
    for (char c : v) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  std::string line = field + "Digest username=" + quoted(user) + ", realm=" + quoted(realm) +
                     ", nonce=" + quoted(nonce) + ", uri=" + quoted(FPath) + ", algorithm=" + algorithm +
                     ", response=" + quoted(response);
  if (qopAuth) line += ", qop=auth, nc=" + std::string(nc) + ", cnonce=" + quoted(cnonce);
  if (!opaque.empty()) line += ", opaque=" + quoted(opaque);
  return line + "\r\n";
}

// Writes the head and sendData only. The caller must then send exactly sizeOfAttachments further
// bytes, since they are already counted in Content-Length.
bool TWinHttp::SendRequest(const std::string& sendData, uint64_t sizeOfAttachments) {
  // Cleared before anything can fail, so that a wish to retry left from the previous answer cannot
  // start another attempt.
  FRetrySend = false;
  if (!Connect()) return false;
  // A proxy that forwards plain HTTP needs the full address in the request line. Through a TLS
  // tunnel the server itself reads the line and gets the path alone.
  const bool viaProxy = UsesHttpProxy() && !FSsl;
  // The port is named in Host only when it is not the usual one: 8443 with TLS gives "name:8443",
  // 443 gives "name".
  const bool defaultPort = FPort == (FSsl ? 443 : 80);
  const std::string host = defaultPort ? FServer : FServer + ":" + std::to_string(FPort);
  std::string head = FVerb + " " + (viaProxy ? "http://" + host + FPath : FPath) + " HTTP/1.1\r\n";
  head += "Host: " + host + "\r\n";
  head += "User-Agent: qixExcept/4.0\r\n";
  head += "Connection: close\r\n";
  // A GET without a body gets no length, but a POST with an empty body does get "Content-Length:
  // 0", so the server does not wait for more.
  if (FVerb != "GET" || !sendData.empty() || sizeOfAttachments)
    head += "Content-Length: " + std::to_string(sendData.size() + sizeOfAttachments) + "\r\n";
  if (viaProxy && FProxyAuthScheme != TAuthScheme::None)
    head += AuthorizationLine(FProxyAuthScheme, FProxyChallenge, FProxyUser, FProxyPassword, true);
  // Each line in FHeaders brings its own line end, so this extra one makes the empty line that
  // ends the head.
  head += FHeaders + "\r\n";
  return SendData(head) && SendData(sendData);
}

// Turns a failed write into false, which stops the && chains of the callers. Empty data succeeds
// without a write, but only while a connection exists.
bool TWinHttp::SendData(std::string_view data) {
  if (!FConnection) return false;
  try {
    if (!data.empty()) FConnection->Write(data);
  } catch (const std::exception& e) {
    FLastErrorStr = e.what();
    return false;
  }
  return true;
}

// True for 200 and for the redirects 301 to 303, with the body in reply. Any other outcome returns
// false and leaves reply empty; FRetrySend then tells whether another attempt makes sense.
bool TWinHttp::ReceiveResponse(std::string& reply) {
  reply.clear();
  if (!FConnection) return false;
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // An answer above 16 MiB ends the read with an error instead of filling memory.
  parser.body_limit(16 * 1024 * 1024);
  boost::system::error_code ec;
  ConnectionStream stream(*FConnection, Clock::now() + kRequestTimeout);
  http::read(stream, buffer, parser, ec);
  // Closed before the error check, so no path leaves a used connection behind. The response stays
  // valid because the parser owns it.
  FConnection->Close();
  FConnection.reset();
  if (ec) {
    FLastErrorStr = "No valid answer (" + ec.message() + ")";
    return false;
  }
  const auto& response = parser.get();
  FLastBody.clear();
  FLastStatus = int(response.result_int());
  switch (FLastStatus) {
    case 200:
      // FAuthRequested is set by a first 401, so success after it means that the login was
      // accepted. A further 401 sets FAuthAccepted to false.
      FAuthAccepted = FAuthRequested;
      break;
    case 301:
    case 302:
    // A redirect counts as success: the request is not repeated at the target, and the body of
    // this answer is returned.
    case 303: {
      const std::string location(response[http::field::location]);
      if (!location.empty()) {
        {
          // The inner block releases the lock before OpenUrl, which may take long or lead to a
          // call of LastRedirectTarget.
          std::lock_guard lock(g_redirectMutex);
          g_lastRedirect = location;
        }
        // Only web pages are opened; any other scheme could start a program.
        const std::string scheme = Lower(location.substr(0, 8));
        if (!FIgnoreRedirect && (scheme.rfind("http://", 0) == 0 || scheme.rfind("https://", 0) == 0))
          WindowSide().OpenUrl(Utf8ToWide(location));
      }
      FAuthAccepted = FAuthRequested;
      break;
    }
    case 401:
    case 407: {
      const bool proxy = FLastStatus == 407;
      if (!proxy) {
        if (FAuthRequested) FAuthAccepted = false;
        else FAuthRequested = true;
      }
      // Server and proxy each have their own flag, so each is answered once. That explains the
      // limit of three attempts: a 407, then a 401, then the request that carries both answers.
      bool& done = proxy ? FProxyAuthDone : FServerAuthDone;
      const std::string& user = proxy ? FProxyUser : FHttpAuthUser;
      FLastErrorStr = std::string(response.reason());
      if (!done && !user.empty()) {
        done = true;
        std::string digest, basic;
        for (const auto& f : response) {
          if (f.name() != (proxy ? http::field::proxy_authenticate : http::field::www_authenticate)) continue;
          const std::string value(f.value());
          // The first Digest challenge wins. Cutting off the six letters leaves a leading blank,
          // which ChallengeParam accepts before a name. For Basic only the presence of the
          // challenge matters.
          if (Lower(value).rfind("digest", 0) == 0 && digest.empty()) digest = value.substr(6);
          if (Lower(value).rfind("basic", 0) == 0) basic = value;
        }
        // Negotiate, NTLM and Passport have no provider here.
        const TAuthScheme scheme = !digest.empty() ? TAuthScheme::Digest
                                   : !basic.empty() ? TAuthScheme::Basic
                                                    : TAuthScheme::None;
        (proxy ? FProxyAuthScheme : FServerAuthScheme) = scheme;
        (proxy ? FProxyChallenge : FServerChallenge) = digest;
        // Only a scheme that AuthorizationLine can answer is worth another attempt. The return
        // value stays false; the loop in the caller looks at this flag.
        FRetrySend = scheme != TAuthScheme::None;
      }
      return false;
    }
    default:
      // Gives a text such as "404 Not Found". The body is kept in FLastBody because reply stays
      // empty here.
      FLastErrorStr = std::to_string(FLastStatus) + " " + std::string(response.reason());
      FLastBody = DecodeXmlEntities(response.body());
      return false;
  }
  reply = DecodeXmlEntities(response.body());
  return true;
}

bool TWinHttp::SendFile(int fileHandle, uint64_t fileSize, bool base64) {
  // A repeated upload uses the same handle, which the last attempt left somewhere inside the file,
  // so the handle must be seekable.
  if (lseek(fileHandle, 0, SEEK_SET) != 0) return false;
  // The Base64 block must be a multiple of 3, or padding would appear in the middle of the stream:
  // 1536 bytes are 512 groups and give 2048 digits.
  const size_t block = base64 ? 1536 : 2048;
  std::string buf(block, '\0');
  uint64_t done = 0;
  while (done < fileSize) {
    const size_t want = size_t(std::min<uint64_t>(block, fileSize - done));
    size_t got = 0;
    // One read may return less than asked for, so the block is filled up before it is encoded. An
    // interrupted read is repeated.
    while (got < want) {
      const ssize_t n = read(fileHandle, buf.data() + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 means that the file is shorter than fileSize. The upload fails then, as the
      // announced length can no longer be met.
      if (n <= 0) return false;
      got += size_t(n);
    }
    if (!SendData(base64 ? Base64Encode(buf.data(), int64_t(got)) : std::string_view(buf.data(), got))) return false;
    done += got;
    // The scale runs to 1000: 524288 of 1048576 bytes gives 500. An empty file never enters the
    // loop, so there is no division by zero.
    SetProgress(int(done * 1000 / fileSize));
  }
  return true;
}

// An empty result can mean failure as well as an empty answer; FLastStatus and FLastErrorStr tell
// more.
std::string TWinHttp::Get(const std::string& url) {
  std::string reply;
  OpenRequest(url, "GET");
  for (int i = 0; i < 3; ++i) {
    if (SendRequest({}, 0) && ReceiveResponse(reply)) break;
    if (!FRetrySend) break;
    // Needed before each repeat: it builds the Authorization line from the challenge that just
    // came in.
    OpenRequest(url, "GET");
  }
  return reply;
}

// Collects the text fields in memory and works out the length of all file parts before sending,
// since Content-Length goes out first. The sizes, names and field vectors must have an entry for
// each handle.
bool TWinHttp::InternalPost(const std::string& url, const std::string& mailFrom, const std::vector<int>& fileHandles,
                            const std::vector<uint64_t>& fileSizes, const std::vector<std::string>& fileSendAs,
                            const std::vector<std::string>& fileFields, IQEFields* fields, std::string& reply) {
  const std::string b = kMultipartBoundary;
  std::string fieldsPart;
  if (fields) {
    // Held over the whole loop, so that the count, the names and the contents belong to the same
    // state of the fields.
    fields->Lock();
    for (int i = 0; i < fields->GetItemCount(); ++i) {
      const std::string name = WideToUtf8(fields->GetItem(i));
      const std::string value = WideToUtf8(fields->GetContent(fields->GetItem(i)));
      // Each part declares its own charset and encoding, so a value that fits Latin-1 stays
      // readable while others travel as Base64.
      const bool unicode = NeedsUnicode(value);
      fieldsPart += "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"" + EncodeFieldName(name) +
                    "\"\r\nContent-Type: text/plain; charset=\"" + (unicode ? "utf-8" : "iso-8859-1") +
                    "\"\r\nContent-Transfer-Encoding: " + (unicode ? "base64" : "8bit") + "\r\n\r\n" +
                    (unicode ? Base64EncodeStr(value) : Latin1(value));
    }
    fields->Unlock();
  }
  std::vector<std::string> fileHeads(fileHandles.size());
  uint64_t filesLength = 0;
  for (size_t i = 0; i < fileHandles.size(); ++i) {
    // A negative handle stands for a file that is left out. The sending loop below must skip the
    // same entries, or the bytes sent would not add up to Content-Length.
    if (fileHandles[i] < 0) continue;
    fileHeads[i] = "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"" + EncodeFieldName(fileFields[i]) +
                   "\"; filename=\"" + EncodeFieldName(fileSendAs[i]) +
                   "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    filesLength += fileHeads[i].size() + fileSizes[i];
  }
  const std::string closing = "\r\n--" + b + "--\r\n";
  filesLength += closing.size();
  // A repeated upload (after a challenge) shows its files from the start again.
  const int area = FPA->GetCurrentArea(), position = FPA->GetPosition();
  for (int attempt = 0; attempt < 3; ++attempt) {
    FPA->SetCurrentArea(area);
    FPA->SetPosition(position);
    // Clears the headers, so Content-Type and From have to be added again on every attempt.
    OpenRequest(url, "POST");
    AddHeaderData("Content-Type: multipart/form-data; boundary=" + b);
    if (!mailFrom.empty()) AddHeaderData("From: " + MailAddressText(mailFrom, true));
    bool ok = SendRequest(fieldsPart, filesLength);
    for (size_t i = 0; ok && i < fileHandles.size(); ++i)
      if (fileHandles[i] >= 0) {
        ok = SendData(fileHeads[i]) && SendFile(fileHandles[i], fileSizes[i], false);
        if (ok) FPA->AreaDone();
      }
    ok = ok && SendData(closing);
    if (ok && ReceiveResponse(reply)) return true;
    if (!ok) {
      // The server may have answered early (a challenge) and closed.
      std::string ignored;
      // Called for its side effects: a 401 or 407 stores the challenge and sets FRetrySend. If the
      // connect had failed there is no connection, and it returns at once.
      ReceiveResponse(ignored);
    }
    if (!FRetrySend) return false;
  }
  return false;
}

bool TWinHttp::Post(const std::string& mailFrom, IQEFields* fields, const std::vector<std::string>& attachFiles,
                    const std::vector<std::string>& attachSendAs, const std::vector<std::string>& attachFields) {
  std::vector<int> handles;
  std::vector<uint64_t> sizes;
  const bool any = OpenAttachmentFiles(FPA.get(), FSettings, attachFiles, false, false, handles, sizes);
  std::string reply;
  bool ok = false;
  if (any) {
    FPA->AreaDone();  // connecting: the request carries the connection
    ok = InternalPost(FUrl, mailFrom, handles, sizes, attachSendAs, attachFields, fields, reply);
  }
  // Runs whether or not the upload took place, so the handles do not leak when it fails.
  CloseAttachmentFiles(handles);
  return ok;
}

// ---- XML text search ----

namespace {

using TElement = TXmlElement;

}  // namespace

// Returns the outermost matches between `from` and `to` in order; nested elements of the same name
// stay inside them. For "<a>x<a>y</a></a>" the inner start tag at 4 raises the depth to 2, the end
// tag at 8 lowers it, and the one at 12 closes, giving {0, 16, 3, 12}: element start and end,
// content start and end.
std::vector<TElement> FindXmlElements(const std::string& data, size_t from, size_t to, const std::string& startText) {
  std::vector<TElement> out;
  // startText must not be empty. Written as "<a>" it matches only a tag without attributes; "<a"
  // also matches one with attributes, and longer names that begin with "a".
  std::string name = startText.substr(startText.front() == '<' ? 1 : 0);
  std::string closeName = name;
  while (!closeName.empty() && closeName.back() == '>') closeName.pop_back();
  const std::string open = "<" + name, close = "</" + closeName;
  // Cut at `to` but not at `from`, so tags behind the parent are out of reach and the offsets
  // still fit `data`.
  const std::string_view text = std::string_view(data).substr(0, to);
  size_t pos = from;
  while (pos < to) {
    const size_t s = FindNoCase(text, open, pos);
    if (s == std::string::npos) break;
    int depth = 1;
    size_t scan = s + open.size();
    size_t closeAt = std::string::npos;
    // The next start and end tags are searched once each and kept until the scan passes them:
    // searching both again for every nested start tag made deep nesting quadratic.
    size_t nextOpen = FindNoCase(text, open, scan);
    size_t nextClose = FindNoCase(text, close, scan);
    while (depth > 0) {
      if (nextClose == std::string::npos) break;
      if (nextOpen != std::string::npos && nextOpen < nextClose) {
        ++depth;
        scan = nextOpen + open.size();
        nextOpen = FindNoCase(text, open, scan);
      } else {
        if (--depth == 0) closeAt = nextClose;
        scan = nextClose + close.size();
        if (depth > 0) {
          if (nextOpen != std::string::npos && nextOpen < scan) nextOpen = FindNoCase(text, open, scan);
          nextClose = FindNoCase(text, close, scan);
        }
      }
    }
    // An element without its end tag stops the search; the ones found before it are still
    // returned.
    if (closeAt == std::string::npos) break;
    const size_t gt = data.find('>', s);
    if (gt == std::string::npos || gt > closeAt) break;
    size_t end = data.find('>', closeAt);
    // Steps past the '>' of the end tag, but not beyond `to`. The next search starts there, so the
    // loop always moves on.
    end = end == std::string::npos ? to : std::min(end + 1, to);
    out.push_back({s, end, gt + 1, closeAt});
    pos = end;
  }
  return out;
}

std::string XmlContent(const std::string& data, const TElement& e) {
  std::string c = TrimmedText(std::string_view(data).substr(e.contentStart, e.contentEnd - e.contentStart));
  // 12 is the length of an empty CDATA section, 9 characters in front and 3 behind.
  // "<![CDATA[ab]]>" has 14, so 2 characters from offset 9 remain: "ab". Blanks inside the section
  // survive, as the trimming came before.
  if (c.rfind("<![CDATA[", 0) == 0 && c.size() >= 12) c = c.substr(9, c.size() - 12);
  return c;
}

namespace {

std::vector<TElement> FindElements(const std::string& data, size_t from, size_t to, const std::string& startText) {
  return FindXmlElements(data, from, to, startText);
}
std::string ContentOf(const std::string& data, const TElement& e) { return XmlContent(data, e); }

// Goes depth first, one path entry per level, and searches only the content of the parent. The
// chain holds the elements from the outermost down to the current one, and each full chain is
// copied to `found` in document order. The path must not be empty.
void Walk(const std::string& data, const std::vector<std::string>& path, size_t level, size_t from, size_t to,
          std::vector<TElement>& chain, std::vector<std::vector<TElement>>& found) {
  for (const TElement& e : FindElements(data, from, to, path[level])) {
    chain.push_back(e);
    if (level + 1 == path.size()) found.push_back(chain);
    else Walk(data, path, level + 1, e.contentStart, e.contentEnd, chain, found);
    // Takes the element off again, so the next sibling starts with the chain of its parent.
    chain.pop_back();
  }
}

}  // namespace

// Follows a path such as "bugs|bug|id" and works in three ways. With neither name nor names it
// returns the first match. With names it collects the name of each match and returns an empty
// text. Otherwise it returns the first match whose name equals `name`.
std::string ExtractXml(const std::string& data, const std::string& elements, int extractIndex,
                       const std::string& nameElement, const std::string& name, bool resolveName,
                       std::vector<std::string>* names) {
  std::vector<std::string> path;
  size_t start = 0;
  while (start <= elements.size()) {
    size_t end = elements.find('|', start);
    if (end == std::string::npos) end = elements.size();
    if (end > start) path.push_back(elements.substr(start, end - start));
    start = end + 1;
  }
  if (path.empty()) return {};
  std::vector<TElement> chain;
  std::vector<std::vector<TElement>> found;
  Walk(data, path, 0, 0, data.size(), chain, found);
  auto pick = [&](const std::vector<TElement>& c) {
    // extractIndex counts the levels of the path from 1: for "bugs|bug|id", 2 gives the content of
    // bug. Zero or a number beyond the path gives the last level, id.
    const size_t k = extractIndex > 0 && size_t(extractIndex) <= c.size() ? size_t(extractIndex) - 1 : c.size() - 1;
    return ContentOf(data, c[k]);
  };
  if (name.empty() && !names) return found.empty() ? std::string() : pick(found.front());
  for (const auto& c : found) {
    const TElement& e = c.back();
    std::string elementName;
    if (nameElement.empty()) {
      elementName = ContentOf(data, e);
    } else {
      const auto children = FindElements(data, e.contentStart, e.contentEnd, nameElement);
      if (children.empty()) continue;
      if (resolveName) {
        // XML-RPC: <member><name>NAME</name><value><string>TEXT</string>...; the member named
        // after nameElement gives the text of its first string.
        std::string bare = nameElement.substr(nameElement.front() == '<' ? 1 : 0);
        while (!bare.empty() && bare.back() == '>') bare.pop_back();
        const std::string childContent = ContentOf(data, children.front());
        // Only the first child of that kind is looked at, so the path has to lead to the single
        // member, not to the struct around it.
        if (!EqualText(childContent, bare)) continue;
        // The search starts behind the name element, so the string found belongs to the value.
        const auto strings = FindElements(data, children.front().end, e.contentEnd, "<string>");
        if (strings.empty()) continue;
        elementName = ContentOf(data, strings.front());
      } else {
        elementName = ContentOf(data, children.front());
      }
    }
    // When names is given, `name` is ignored and duplicates are kept.
    if (names) names->push_back(elementName);
    else if (EqualText(elementName, name)) return pick(c);
  }
  return {};
}

// Replaces the value by the id at the same index, or by the list's own text when ids is shorter.
// Without a match the first entry becomes the value and the result is false; an empty list leaves
// the value alone.
bool CheckListValue(std::string& value, const std::vector<std::string>& list, const std::vector<std::string>& ids) {
  for (size_t i = 0; i < list.size(); ++i)
    if (EqualText(list[i], value)) {
      value = i < ids.size() ? ids[i] : list[i];
      return true;
    }
  if (!list.empty()) value = !ids.empty() ? ids[0] : list[0];
  return false;
}

// The two lists form pairs by index, and entries beyond the shorter one are ignored. Only a match
// of both values returns true.
bool CheckDoubleListValue(std::string& value1, const std::vector<std::string>& list1, const std::string& value2,
                          const std::vector<std::string>& list2, const std::vector<std::string>& ids) {
  for (size_t i = 0; i < list1.size() && i < list2.size(); ++i)
    if (EqualText(list1[i], value1) && EqualText(list2[i], value2)) {
      value1 = i < ids.size() ? ids[i] : list1[i];
      return true;
    }
  // No pair fits, so the first entry that belongs to value2 is taken: with lists {"1.0", "2.0"}
  // and {"A", "B"}, "3.0" for "B" becomes "2.0" or its id. The result is still false, and value1
  // stays unchanged when value2 is unknown too.
  for (size_t i = 0; i < list1.size() && i < list2.size(); ++i)
    if (EqualText(list2[i], value2)) {
      value1 = i < ids.size() ? ids[i] : list1[i];
      break;
    }
  return false;
}

}  // namespace qix
