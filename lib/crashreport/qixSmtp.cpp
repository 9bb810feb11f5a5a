/*
 * Sends a bug report by SMTP, with the body and each attachment as parts of one multipart/mixed
 * message. A TSmtp connects, greets, encrypts and logs in inside its constructor. The caller then
 * needs SendMail, SendFile for each attachment and Finalize, in that order, and the destructor
 * ends whatever is still open. State flags carry the stage from one call to the next. SendViaSmtp
 * sits on top: it opens the files once, then sends either through the configured server or to each
 * recipient's own mail exchanger, while the areas of the progress box follow the same sequence of
 * steps.
 */
#include "lib/crashreport/qixSmtp.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "lib/crashreport/qixCrypt.h"
#include "lib/crashreport/qixDns.h"
#include "lib/crashreport/qixExcept.h"
#include "lib/crashreport/qixProgressAlert.h"
#include "lib/crashreport/qixStrings.h"

namespace qix {

// Token characters only: the form upload names it unquoted in its Content-Type header.
const char* const kMultipartBoundary = "QixExcept-Boundary-7f3a9c1e5b2d4086";

namespace {

// Limits the connect to each address, the whole TLS handshake and each wait for reply bytes, so a
// dialogue of many steps can last far longer than this.
constexpr int kSmtpWaitMs = 7000;
constexpr size_t kPiece = 1024;
// 57 bytes give one Base64 line of 76 characters (RFC 2045).
constexpr size_t kAttachmentLine = 57;

// Code points of a UTF-8 text; an invalid byte stands for itself.
std::u32string CodePoints(std::string_view s) {
  // The lead byte gives the number of continuation bytes, and each of those adds six bits. The
  // bytes C3 A9 give 0x03 << 6 | 0x29 = 0xE9, one code point. ASCII has n = 0 and takes the "not
  // ok" path below, which stores the byte unchanged.
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = uint8_t(s[i]);
    const int n = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    char32_t c = n == 1 ? (b & 0x1F) : n == 2 ? (b & 0x0F) : (b & 0x07);
    // The last continuation byte must lie inside the text, so a sequence cut off at the end counts
    // as invalid instead of being read past the end.
    bool ok = n > 0 && i + size_t(n) < s.size();
    for (int k = 1; ok && k <= n; ++k) {
      const auto cb = uint8_t(s[i + size_t(k)]);
      ok = (cb & 0xC0) == 0x80;
      c = (c << 6) | (cb & 0x3F);
    }
    // Only one byte is consumed here, so decoding resumes at the very next byte and a valid
    // character after a stray byte is still recognised.
    if (!ok) {
      out.push_back(b);
      ++i;
      continue;
    }
    out.push_back(c);
    i += size_t(n) + 1;
  }
  return out;
}

std::string Latin1Of(std::string_view utf8) {
  // Keeps the low eight bits of each code point, which is lossless only up to U+00FF. Where a text
  // may hold more, callers ask NeedsUnicode first and choose another encoding.
  std::string out;
  for (char32_t c : CodePoints(utf8)) out.push_back(char(c & 0xFF));
  return out;
}

std::string EncodedWord(std::string_view utf8) { return "=?UTF-8?B?" + Base64EncodeStr(utf8) + "?="; }

std::string Wrapped76(const std::string& base64) {
  // Each line, including the last, ends with CR LF, so a MIME boundary can follow directly. 100
  // characters become lines of 76 and 24; an empty input stays empty.
  std::string out;
  for (size_t i = 0; i < base64.size(); i += 76) out += base64.substr(i, 76) + "\r\n";
  return out;
}

std::string Lower(std::string_view s) {
  // Changes ASCII letters only, independent of the locale, which is enough for file extensions and
  // SMTP keywords.
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string FirstLine(const std::string& reply) {
  // A reply without a line end is taken whole, since substr accepts npos as its length; an empty
  // reply gives an empty text.
  const size_t end = reply.find_first_of("\r\n");
  return TrimmedText(reply.substr(0, end));
}

// A reply is complete when it ends with CR LF and its last line is a final one: three digits and
// a blank, or three digits alone.
bool ReplyComplete(const std::string& r) {
  if (r.size() < 2 || r.compare(r.size() - 2, 2, "\r\n") != 0) return false;
  // Searches for the line end before the closing one, to find where the last line starts. In
  // "250-a\r\n250 b\r\n" it is found at 5, so the last line starts at 7 and is "250 b": complete.
  // With "250-b" there, the hyphen announces more lines and reading goes on.
  const size_t prev = r.rfind("\r\n", r.size() - 3);
  const size_t start = (prev == std::string::npos || r.size() < 3) ? 0 : prev + 2;
  const std::string_view last(r.data() + start, r.size() - 2 - start);
  return last.size() == 3 || (last.size() >= 4 && last[3] == ' ');
}

}  // namespace

// True when the text cannot go out as ISO-8859-1. The range 0x80 to 0x9F holds only control codes
// there, so it counts as needing Unicode too. "é" (U+00E9) gives false, the euro sign (U+20AC)
// true.
bool NeedsUnicode(std::string_view utf8) {
  for (char32_t c : CodePoints(utf8))
    if (c > 0xFF || (c >= 0x80 && c <= 0x9F)) return true;
  return false;
}

// Rewrites the list in place with single commas, trimmed items and no empty ones, and returns the
// number of items. "a@x; ;b@y" becomes "a@x,b@y" with 2. SendMail and SendViaSmtp rely on this
// form when they split at commas without further checks.
int NormalizeMailList(std::string& list) {
  for (char& c : list)
    if (c == ';') c = ',';
  std::string out;
  int count = 0;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string item = TrimmedText(std::string_view(list).substr(start, end - start));
    if (!item.empty()) {
      if (count++) out += ",";
      out += item;
    }
    start = end + 1;
  }
  list = out;
  return count;
}

// Without a name, the result is the bracketed address that MAIL FROM and RCPT TO take; with it,
// the form for the To and From headers. A bare "a@x" becomes "<a@x>" in both cases.
std::string MailAddressText(std::string_view address, bool withName) {
  const size_t lt = address.find('<');
  if (lt == std::string_view::npos) return Latin1Of("<" + std::string(address) + ">");
  const std::string tail(address.substr(lt));
  if (!withName) return Latin1Of(tail);
  std::string name(address.substr(0, lt));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  if (name.empty()) return Latin1Of(tail);
  if (NeedsUnicode(name)) return EncodedWord(name) + " " + Latin1Of(tail);
  // A name holding characters that RFC 5322 reserves goes as a quoted string.
  if (name.find_first_of("()<>[]:;@\\,.\"") != std::string::npos &&
      !(name.size() >= 2 && name.front() == '"' && name.back() == '"')) {
    std::string q = "\"";
    // Inside a quoted string a quote or backslash needs a backslash before it. A name that already
    // starts and ends with a quote is not quoted again.
    for (char c : name) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    name = q + "\"";
  }
  return Latin1Of(name + " " + tail);
}

// The extension is compared with its dot and without regard to case, so "Report.ZIP" gives
// application/zip. A name without a dot falls through to the generic binary type.
std::string MimeTypeOf(std::string_view fileName) {
  const size_t dot = fileName.rfind('.');
  const std::string ext = dot == std::string_view::npos ? std::string() : Lower(fileName.substr(dot));
  if (ext == ".txt" || ext == ".qbr" || ext == ".ini") return "text/plain";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".zip") return "application/zip";
  return "application/octet-stream";
}

std::string MailDateText() {
  // English month names are required in mail headers, so they come from this table and not from
  // the locale. tm_mon counts from 0 and indexes it directly; tm_year counts from 1900.
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d %s %d %02d:%02d:%02d UT", t.tm_mday, months[t.tm_mon], t.tm_year + 1900,
                t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

std::string NewMessageId() {
  // 100-ns ticks since 1601-01-01 (a file time).
  const auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // Nanoseconds divided by 100 give ticks, and the constant moves the start from 1970 back to
  // 1601. The Unix epoch itself yields "019db1ded53e8000". Sixteen hex digits and the terminator
  // fill the buffer exactly. Only the clock distinguishes the ids.
  const uint64_t ticks = uint64_t(since1970 / 100) + 116444736000000000ULL;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(ticks));
  return std::string("<") + buf + "@qixExcept>";
}

std::string EncodedSubject(std::string_view subject) {
  if (NeedsUnicode(subject)) return EncodedWord(subject);
  static const char* hex = "0123456789ABCDEF";
  std::string out = "=?ISO-8859-1?Q?";
  // Q encoding, in which everything but ASCII letters and digits becomes "=" and two hex digits:
  // "Bug 1" turns into "Bug=201" and "é" into "=E9". Characters with a meaning inside an encoded
  // word ("?", "=", "_") and line ends therefore never appear raw in the header.
  for (char ch : Latin1Of(subject)) {
    const auto c = uint8_t(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += char(c);
    } else {
      out += '=';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + "?=";
}

// An explicit port wins. Otherwise 465 serves TLS from the first byte, 587 is mail submission with
// STARTTLS and a login, and 25 is plain server-to-server SMTP. TLS without any credentials stays
// on 25.
uint16_t SmtpPortFor(uint16_t port, bool ssl, bool tls, std::string_view user, std::string_view password) {
  if (port) return port;
  if (ssl) return 465;
  if (tls && (!user.empty() || !password.empty())) return 587;
  return 25;
}

// ---- TSmtp ----

TSmtp::TSmtp(const std::string& server, uint16_t port, bool ssl, bool tls, const std::string& userName,
             const std::string& password)
    : FServer(server) {
  port = SmtpPortFor(port, ssl, tls, userName, password);
  addrinfo hints{};
  hints.ai_family = 0;  // IPv4 or IPv6
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(server.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0 || !found) {
    FLastErrorStr = std::string("Server not found (") + gai_strerror(rc) + ")";
    return;
  }
  // Tries the resolved addresses in order and stops at the first that connects. Each unreachable
  // one can cost the full wait, so the total grows with the number of addresses.
  for (addrinfo* a = found; a && FSocket < 0; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // A blocking connect could hang far beyond the wait, so the socket is non-blocking while
    // connecting. The old flags come back on success, because SendRaw treats a would-block result
    // as a failure.
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    bool ok = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      // Writability only says that the attempt has ended; SO_ERROR tells whether it ended in a
      // connection or in an error such as a refusal.
      ok = poll(&p, 1, kSmtpWaitMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (ok) {
      fcntl(fd, F_SETFL, flags);
      FSocket = fd;
    } else {
      close(fd);
    }
  }
  freeaddrinfo(found);
  if (FSocket < 0) {
    FLastErrorStr = "No connection to server";
    return;
  }
  // With ssl the server speaks TLS from the start, so the handshake has to come before its 220
  // greeting is read.
  if (ssl && !StartTls()) {
    FLastErrorStr = "SSL failed";
    return;
  }
  std::string reply;
  if (!Expect("220", &reply) || !Greet(reply)) {
    FLastErrorStr = "HELO failed (" + FirstLine(reply) + ")";
    return;
  }
  // From here on the server has accepted a greeting, so Finalize and the destructor take leave
  // with QUIT. Failures further down return with this flag set but with FAuthOk not yet set, and
  // SendMail refuses to start.
  FServerOk = true;
  if (!ssl) {
    const std::string lower = Lower(reply);
    FTlsSupported = lower.find("250-starttls\r\n") != std::string::npos ||
                    lower.find("250 starttls\r\n") != std::string::npos;
    const bool authOffered = lower.find("250-auth") != std::string::npos || lower.find("250 auth") != std::string::npos;
    // TLS is used when asked for, and also when a user name is given but the clear greeting offers
    // no AUTH: many servers announce the login only once the connection is encrypted.
    FTlsNeeded = FTlsSupported && (tls || (!userName.empty() && !authOffered));
    if (tls && !FTlsSupported) {
      // Asked for TLS: never fall back to sending the login and the report in clear.
      FLastErrorStr = "TLS failed";
      return;
    }
    if (FTlsNeeded) {
      if (!Command("STARTTLS", "220") || !StartTls()) {
        FLastErrorStr = "TLS failed";
        return;
      }
      // Extensions announced before STARTTLS no longer count afterwards, so the greeting is
      // repeated. Its reply replaces the first one, and the search for AUTH below reads this one.
      if (!Greet(reply)) {
        FLastErrorStr = "2nd HELO failed (" + FirstLine(reply) + ")";
        return;
      }
    }
  }
  FTlsOk = true;
  FAuthOk = true;
  std::string lines = reply;
  // Turns "250-AUTH=LOGIN PLAIN" into "250 AUTH LOGIN PLAIN", so one comparison covers
  // continuation lines, final lines and the older spelling with "=".
  for (char& c : lines)
    if (c == '-' || c == '=') c = ' ';
  // Starts after the first line, which carries the server's name and no extension. The blank
  // appended to each line lets " login " match when LOGIN is the last method named.
  size_t pos = lines.find("\r\n");
  while (pos != std::string::npos && pos + 2 < lines.size()) {
    const size_t end = lines.find("\r\n", pos + 2);
    const std::string line = Lower(lines.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2));
    if (line.rfind("250 auth", 0) == 0 && (line + " ").find(" login ") != std::string::npos) FAuthNeeded = true;
    pos = end;
  }
  // Without credentials, or when the server does not offer LOGIN, the mail is tried without a
  // login and FAuthOk stays true.
  if (FAuthNeeded && (!userName.empty() || !password.empty())) {
    std::string r;
    // The server asks for the name and then for the password with 334, each answered in Base64,
    // and confirms with 235. The name has to be accepted before the password is sent.
    if (!Command("AUTH LOGIN", "334", &r) || !Command(Base64EncodeStr(userName), "334", &r) ||
        !Command(Base64EncodeStr(password), "235", &r)) {
      FAuthOk = false;
      FLastErrorStr = "Authentication failed (" + FirstLine(r) + ")";
    }
  }
}

TSmtp::~TSmtp() {
  if (FSocket >= 0) {
    // After a failed transfer the server is still in the DATA phase and would take RSET as message
    // text, so the terminating dot has to go first. Nothing is sent twice after Finalize, which
    // sets the same flags.
    if (FFinalNeeded && !FFinalDone) {
      FFinalDone = true;
      SendRaw("\r\n.\r\n", 5) && Expect("250");
    }
    if (FServerOk && !FQuitDone) {
      FQuitDone = true;
      Command("RSET", "250") && Command("QUIT", "221");
    }
  }
  // The TLS session uses the socket without owning it: the shutdown has to be sent while the
  // descriptor is still open, and close comes last.
  if (FSsl) {
    SSL_shutdown(FSsl);
    SSL_free(FSsl);
  }
  if (FSslCtx) SSL_CTX_free(FSslCtx);
  if (FSocket >= 0) close(FSocket);
}

bool TSmtp::StartTls() {
  FSslCtx = SSL_CTX_new(TLS_client_method());
  if (!FSslCtx) return false;
  // The reporter accepts any server certificate: the report goes to a fixed support domain and
  // the mail exchangers it meets seldom carry certificates for their own names.
  SSL_CTX_set_verify(FSslCtx, SSL_VERIFY_NONE, nullptr);
  FSsl = SSL_new(FSslCtx);
  if (!FSsl) return false;
  SSL_set_fd(FSsl, FSocket);
  SSL_set_tlsext_host_name(FSsl, FServer.c_str());
  // Non-blocking mode lets one deadline cover the whole handshake, however many round trips it
  // takes. SSL_connect is called again each time the socket is ready in the direction it asked
  // for.
  const int flags = fcntl(FSocket, F_GETFL);
  fcntl(FSocket, F_SETFL, flags | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSmtpWaitMs);
  bool ok = false;
  for (;;) {
    const int rc = SSL_connect(FSsl);
    if (rc == 1) {
      ok = true;
      break;
    }
    const int e = SSL_get_error(FSsl, rc);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
    // Rounded up, so a remaining 0.4 ms still waits 1 ms; a zero or negative rest ends the
    // attempt.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{FSocket, short(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    if (poll(&p, 1, int(left.count())) != 1) break;
  }
  fcntl(FSocket, F_SETFL, flags);
  // SSL_get_error also looks at the thread's error queue, so entries left by a failed handshake
  // could distort the verdict on later calls.
  ERR_clear_error();
  FSslOk = ok;
  FPending.clear();
  return ok;
}

bool TSmtp::SendRaw(const char* data, size_t length) {
  if (FSocket < 0) return false;
  while (length) {
    const size_t n = length < kPiece ? length : kPiece;
    long sent;
    if (FSsl) {
      sent = SSL_write(FSsl, data, int(n));
      if (sent <= 0) return false;
    } else {
      // MSG_NOSIGNAL turns a connection closed by the server into an error result instead of a
      // SIGPIPE that would end the process. send may also take fewer bytes than offered, which is
      // why the pointer advances by its result.
      sent = send(FSocket, data, n, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
    }
    data += sent;
    length -= size_t(sent);
  }
  return true;
}

bool TSmtp::SendCommand(std::string_view command) {
  std::string line(command);
  line += "\r\n";
  return SendRaw(line.data(), line.size());
}

// Doubles a dot at the start of a line, since a line holding a lone dot would end the message:
// "\r\n.x" goes out as "\r\n..x". FLineStart lives on between calls, so a line start at the edge
// of two pieces is recognised as well.
bool TSmtp::SendData(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (FLineStart && c == '.') out += '.';
    out += c;
    FLineStart = c == '\n';
  }
  return SendRaw(out.data(), out.size());
}

long TSmtp::Receive(char* buffer, size_t size) {
  pollfd p{FSocket, POLLIN, 0};
  // Bytes that OpenSSL has already decrypted no longer show up in poll, so they are fetched first;
  // otherwise a reply that is already here would wait until the timeout.
  if (FSsl && SSL_pending(FSsl) > 0) return SSL_read(FSsl, buffer, int(size));
  int rc;
  do rc = poll(&p, 1, kSmtpWaitMs);
  while (rc < 0 && errno == EINTR);
  // Results are a byte count, 0 for a connection the server has closed, and -1 for a timeout or
  // error.
  if (rc != 1) return -1;
  if (FSsl) {
    const int n = SSL_read(FSsl, buffer, int(size));
    return n > 0 ? n : (SSL_get_error(FSsl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
  }
  return recv(FSocket, buffer, size, 0);
}

bool TSmtp::ReadReply(std::string& reply) {
  reply.swap(FPending);
  FPending.clear();
  char buf[4096];
  while (!ReplyComplete(reply)) {
    // Bounds the memory for a server that keeps sending without ever finishing a reply.
    if (reply.size() > 65536) return false;
    const long n = Receive(buf, sizeof buf);
    // A silent or closed connection leaves the reply unfinished: a failure.
    if (n <= 0) return false;
    reply.append(buf, size_t(n));
  }
  return true;
}

// Compares only the start of the reply, which suffices for multi-line replies too, as each line
// repeats the code. The caller receives the text even on failure, possibly incomplete, so that it
// can quote it in an error message.
bool TSmtp::Expect(std::string_view code, std::string* replyOut) {
  std::string reply;
  const bool ok = ReadReply(reply) && reply.compare(0, code.size(), code) == 0;
  if (replyOut) *replyOut = reply;
  return ok;
}

// When sending fails, nothing is read and `reply` keeps its former contents.
bool TSmtp::Command(std::string_view command, std::string_view code, std::string* reply) {
  return SendCommand(command) && Expect(code, reply);
}

bool TSmtp::Greet(std::string& reply) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  // EHLO brings the list of extensions. A server that refuses it gets the older HELO, whose reply
  // lists none, so neither STARTTLS nor AUTH is found afterwards.
  if (Command(std::string("EHLO ") + host, "250", &reply)) return true;
  return Command(std::string("HELO ") + host, "250", &reply);
}

bool TSmtp::SendMail(const std::string& mailFrom, const std::string& rcptTo, const std::string& subject,
                     const std::string& body) {
  // Also stops here after any failure in the constructor, leaving its error text in place.
  if (!FAuthOk) return false;
  std::string reply;
  if (!Command("MAIL FROM:" + MailAddressText(mailFrom, false), "250", &reply)) {
    FLastErrorStr = "MAIL FROM failed (" + FirstLine(reply) + ")";
    return false;
  }
  std::string list = rcptTo;
  NormalizeMailList(list);
  int accepted = 0;
  std::string first;
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string address = list.substr(start, end - start);
    if (first.empty()) first = address;
    // One accepted recipient is enough to go on; refused ones are not reported. If all are
    // refused, the error quotes the last reply.
    if (Command("RCPT TO:" + MailAddressText(address, false), "250", &reply)) ++accepted;
    start = end + 1;
  }
  if (!accepted) {
    FLastErrorStr = "RCPT TO failed (" + FirstLine(reply) + ")";
    return false;
  }
  if (!Command("DATA", "354", &reply)) {
    FLastErrorStr = "DATA failed (" + FirstLine(reply) + ")";
    return false;
  }
  // From the 354 reply on, everything sent is message text until the final dot. This flag makes
  // Finalize or the destructor send that dot, and SendFile checks it before adding a part.
  FFinalNeeded = true;
  FLineStart = true;
  // Line ends become CR LF; the text goes as Base64 when it needs Unicode or holds a line longer
  // than SMTP carries (998 octets).
  std::string text;
  for (size_t i = 0; i < body.size(); ++i) {
    // The CR of a pair is dropped and its LF writes both characters, so "a\r\nb\nc\rd" becomes
    // four lines that all end the same way.
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    if (body[i] == '\n' || body[i] == '\r') {
      text += "\r\n";
      continue;
    }
    text += body[i];
  }
  bool longLine = false;
  for (size_t start = 0; start <= text.size() && !longLine;) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    longLine = end - start > 998;
    start = end + 2;
  }
  const bool unicode = NeedsUnicode(body);
  std::string charset = unicode ? "utf-8" : "iso-8859-1";
  std::string encoding = "8bit";
  std::string content;
  // Unicode text is encoded as UTF-8; text that is merely too long in a line is first reduced to
  // Latin-1, matching the charset named in the part's header. All three forms end with CR LF, so
  // the next boundary starts on its own line.
  if (unicode) {
    encoding = "base64";
    content = Wrapped76(Base64EncodeStr(text));
  } else if (longLine) {
    encoding = "base64";
    content = Wrapped76(Base64EncodeStr(Latin1Of(text)));
  } else {
    content = Latin1Of(text) + "\r\n";
  }
  std::string head;
  // Only the first address of the list appears in the header; the others receive the mail through
  // their RCPT TO alone.
  head += "To: " + MailAddressText(first, true) + "\r\n";
  head += "From: " + MailAddressText(mailFrom, true) + "\r\n";
  head += "Subject: " + EncodedSubject(subject) + "\r\n";
  head += "Date: " + MailDateText() + "\r\n";
  head += "Message-ID: " + NewMessageId() + "\r\n";
  head += "MIME-Version: 1.0\r\n";
  head += std::string("Content-Type: multipart/mixed; boundary=\"") + kMultipartBoundary + "\"\r\n";
  head += "\r\nThis is a multi-part message in MIME format.\r\n\r\n";
  head += std::string("--") + kMultipartBoundary + "\r\n";
  head += "Content-Type: text/plain; charset=\"" + charset + "\"\r\n";
  head += "Content-Transfer-Encoding: " + encoding + "\r\n\r\n";
  return SendData(head) && SendData(content);
}

bool TSmtp::SendFile(int fileHandle, uint64_t fileSize, const std::string& fileName, IProgressAlert* pa) {
  // The box moves on to the next file whatever happens to this one.
  struct AreaDone {
    IProgressAlert* pa;
    ~AreaDone() {
      if (pa) pa->AreaDone();
    }
  } areaDone{pa};
  if (!FFinalNeeded || FFinalDone) return false;
  // The handles stand at the file's end after their size was taken, or after the previous
  // recipient's mail, so each transfer rewinds first.
  if (lseek(fileHandle, 0, SEEK_SET) != 0) return false;
  const std::string name = NeedsUnicode(fileName) ? EncodedWord(fileName) : Latin1Of(fileName);
  std::string head = std::string("--") + kMultipartBoundary + "\r\n";
  head += "Content-Type: " + MimeTypeOf(fileName) + "; name=\"" + name + "\"\r\n";
  head += "Content-Transfer-Encoding: base64\r\n";
  head += "Content-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n";
  if (!SendData(head)) return false;
  uint64_t done = 0;
  // Holds 64 whole lines, 3648 bytes. The inner loop fills it even when read returns less, because
  // a short block in the middle would put Base64 padding inside the data.
  char buf[kAttachmentLine * 64];
  while (done < fileSize) {
    const size_t want = size_t(std::min<uint64_t>(sizeof buf, fileSize - done));
    size_t got = 0;
    while (got < want) {
      const ssize_t n = read(fileHandle, buf + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    std::string lines;
    for (size_t i = 0; i < got; i += kAttachmentLine)
      lines += Base64Encode(buf + i, int64_t(std::min(kAttachmentLine, got - i))) + "\r\n";
    if (!SendData(lines)) return false;
    done += got;
    // The file has become shorter than the size taken when it was opened. The part is ended and
    // the transfer counts as failed. A file that has grown is cut at the old size.
    if (got < want) {
      SendData("\r\n");
      return false;
    }
    // Position in thousandths: 3648 of 7296 bytes gives 500. An empty file never enters the loop,
    // so there is no division by zero.
    if (pa) pa->SetPosition(int(done * 1000 / fileSize));
  }
  return true;
}

bool TSmtp::Finalize() {
  bool ok = true;
  if (FFinalNeeded && !FFinalDone) {
    FFinalDone = true;
    std::string reply;
    const std::string tail = std::string("--") + kMultipartBoundary + "--\r\n";
    // The closing boundary ends the MIME structure, then the dot ends the message. The dot goes
    // through SendRaw because SendData would double it. Only the 250 that follows means the server
    // has taken the mail.
    if (!SendData(tail) || !SendRaw("\r\n.\r\n", 5) || !Expect("250", &reply)) {
      FLastErrorStr = "Message not accepted (" + FirstLine(reply) + ")";
      ok = false;
    }
  }
  if (FServerOk && !FQuitDone) {
    FQuitDone = true;
    std::string reply;
    // The message is through; a server that closes instead of answering QUIT loses nothing.
    if (SendCommand("QUIT") && !Expect("221", &reply) && !reply.empty()) ok = false;
  }
  return ok;
}

// ---- transfers ----

namespace {

WideString Text(IQESettings* settings, std::string_view key) {
  return settings ? settings->GetPropStrRaw(key) : WideString();
}

// The areas of one recipient's mail after the preparing one: the lookup, connecting, the mail,
// one per opened file, the end.
void AddRecipientAreas(IProgressAlert& pa, IQESettings* settings, const std::vector<int>& handles,
                       const std::vector<uint64_t>& sizes, bool mxLookup, bool mail) {
  // The order has to match the AreaDone calls in SendMailMessage and SendFile. Without `mail`, one
  // large area stands for connecting and sending together. A file's share is its size divided by
  // 16, and files that did not open get no area.
  if (mxLookup) pa.AddArea(500, Text(settings, "MxLookMsg"));
  if (mail) {
    pa.AddArea(500, Text(settings, "ConnMsg"));
    pa.AddArea(100, Text(settings, "SendMailMsg"));
  } else {
    pa.AddArea(5000, Text(settings, "ConnMsg"));
  }
  for (size_t i = 0; i < handles.size(); ++i)
    if (handles[i] >= 0) pa.AddArea(int64_t(sizes[i] / 16), Text(settings, "SendAttMsg"));
  pa.AddArea(1000, Text(settings, "SendFinalMsg"));
}

}  // namespace

// Fails only when files were asked for and none could be opened; an empty list succeeds. The
// caller owns the handles and returns them through CloseAttachmentFiles.
bool OpenAttachmentFiles(IProgressAlert* pa, IQESettings* settings, const std::vector<std::string>& files,
                         bool mxLookup, bool mail, std::vector<int>& handles, std::vector<uint64_t>& sizes) {
  handles.clear();
  sizes.clear();
  bool anyOpen = files.empty();
  for (const std::string& file : files) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t size = fd >= 0 ? lseek(fd, 0, SEEK_END) : -1;
    if (fd >= 0 && size < 0) close(fd);
    // A file that cannot be opened keeps its slot with -1 and size 0, so the index still matches
    // its entry in `sendAs`.
    handles.push_back(size >= 0 ? fd : -1);
    sizes.push_back(size >= 0 ? uint64_t(size) : 0);
    anyOpen = anyOpen || size >= 0;
  }
  if (pa) {
    pa->ClearAreas();
    pa->AddArea(500, Text(settings, "PrepAttMsg"));
    AddRecipientAreas(*pa, settings, handles, sizes, mxLookup, mail);
    pa->AreaDone();
  }
  return anyOpen;
}

void CloseAttachmentFiles(std::vector<int>& handles) {
  for (int& fd : handles) {
    if (fd >= 0) close(fd);
    // Marks the slot as closed, so a second call does not close a descriptor number that has since
    // been reused.
    fd = -1;
  }
}

bool SendMailMessage(const std::string& recipients, const std::vector<int>& handles,
                     const std::vector<uint64_t>& sizes, const TMailTransfer& transfer, std::string* error) {
  IProgressAlert* pa = transfer.progress;
  std::string server = transfer.server;
  // An empty server name means direct delivery: the exchanger is looked up from the recipient's
  // address. This step has an area of its own, present only in that mode.
  if (server.empty()) {
    server = LookupMailExchangers(recipients);
    if (pa) pa->AreaDone();
    if (server.empty()) {
      if (error) *error = "No mail exchanger for " + recipients;
      return false;
    }
  }
  TSmtp smtp(server, transfer.port, transfer.ssl, transfer.tls, transfer.account, transfer.password);
  if (pa) pa->AreaDone();
  const std::string& sender = transfer.sender.empty() ? recipients : transfer.sender;
  bool ok = smtp.SendMail(sender, recipients, transfer.subject, transfer.body);
  if (pa) pa->AreaDone();
  // Stops at the first attachment that fails. Finalize is then skipped and the destructor of
  // `smtp` ends the dialogue.
  for (size_t i = 0; ok && i < handles.size(); ++i)
    if (handles[i] >= 0) ok = smtp.SendFile(handles[i], sizes[i], transfer.sendAs[i], pa);
  ok = ok && smtp.Finalize();
  if (!ok && error) *error = smtp.LastError();
  return ok;
}

bool SendViaSmtp(const std::string& recipients, const TMailTransfer& transfer, std::string* error) {
  IProgressAlert* pa = transfer.progress;
  const bool serverMode = transfer.server.empty();
  std::vector<int> handles;
  std::vector<uint64_t> sizes;
  bool ok = false;
  if (OpenAttachmentFiles(pa, transfer.settings, transfer.files, serverMode, true, handles, sizes)) {
    if (!serverMode) {
      // A configured server receives one message for the whole recipient list.
      ok = SendMailMessage(recipients, handles, sizes, transfer, error);
    } else {
      std::vector<std::string> list;
      std::string all = recipients;
      NormalizeMailList(all);
      for (size_t start = 0; start < all.size();) {
        size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        list.push_back(all.substr(start, end - start));
        start = end + 1;
      }
      // Each further recipient gets its own run of areas after the first one's.
      for (size_t k = 1; pa && k < list.size(); ++k) AddRecipientAreas(*pa, transfer.settings, handles, sizes, true, true);
      int opened = 0;
      for (int fd : handles) opened += fd >= 0;
      const int perRecipient = 4 + opened;  // lookup, connect, mail, files, end
      for (size_t k = 0; k < list.size(); ++k) {
        // One successful recipient makes the whole call succeed, so `error` may hold the text of
        // another recipient's failure although the result is true.
        if (SendMailMessage(list[k], handles, sizes, transfer, error)) ok = true;
        // A recipient that failed half-way leaves its areas behind: the next one starts at its own.
        if (pa && k + 1 < list.size()) pa->SetCurrentArea(1 + int(k + 1) * perRecipient);
      }
    }
  }
  // The box is closed and the handles are released on every path, also when no attachment could be
  // opened.
  if (pa) pa->Close();
  CloseAttachmentFiles(handles);
  return ok;
}

}  // namespace qix
