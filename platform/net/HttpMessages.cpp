/*
 * Turns the raw text of a request (target, query, Content-Type, Authorization) into decoded
 * fields, and prepares the body, type and length of a response. SetTarget drives the parsing: it
 * decodes the path with UrlDecode and the query through DecodeAndSetParams, and stores results
 * only once both succeed. Request and response share SplitContentType for media types, and names
 * are compared through SameText. ServeFile keeps a content type or disposition that was set before
 * the call, and tests the descriptor room only if SetSpareDescriptors came first. Bad input to the
 * parsers gives false or empty fields, while ServeFile reports failures by exceptions.
 */
#include "platform/net/HttpMessages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <ext/stdio_filebuf.h>
#include <stdexcept>

#include "platform/net/DescriptorLimit.h"
#include "platform/net/NetErrors.h"

namespace plat::net {

namespace {

// A file's bytes over its descriptor, which the stream owns: the descriptor is known when it is
// opened, so that it can be counted against the server's spare descriptors.
class FileStream : public std::istream {
 public:
  // The base is constructed before buffer_ exists, so it starts with a null buffer, which sets the
  // bad bit. The rdbuf call in the body then attaches the finished buffer and clears that state;
  // without it every read would fail.
  explicit FileStream(int fd) : std::istream(nullptr), buffer_(fd, std::ios::in | std::ios::binary) { rdbuf(&buffer_); }

 private:
  // Closes the descriptor when the stream is destroyed, so nobody else may close it once a
  // FileStream was made from it.
  __gnu_cxx::stdio_filebuf<char> buffer_;
};

// Changes ASCII letters only and ignores the locale, so bytes of UTF-8 text pass through
// unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Gives -1 for anything but a hexadecimal digit; UrlDecode tests for it before it combines two
// digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits a Content-Type value into its media type and its charset parameter (quotes removed).
// The charset is empty when the value has none.
void SplitContentType(std::string_view value, std::string& type, std::string& charSet) {
  // Without a ";" semi is npos, and substr(0, npos) takes the whole value as the media type.
  size_t semi = value.find(';');
  type.assign(Trim(value.substr(0, semi)));
  charSet.clear();
  while (semi != std::string_view::npos) {
    std::string_view rest = value.substr(semi + 1);
    semi = rest.find(';');
    std::string_view param = Trim(rest.substr(0, semi));
    // semi was found within rest, so value must become rest before the next round; otherwise the
    // offset would point into the wrong text. This has to happen before the continue below.
    value = rest;
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || !SameText(Trim(param.substr(0, eq)), "charset")) continue;
    std::string_view v = Trim(param.substr(eq + 1));
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    // When charset occurs twice, the last one wins.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    charSet.assign(v);
  }
}

// Standard Base64 (RFC 4648), with or without "=" fill; false for anything else.
bool DecodeBase64(std::string_view text, std::string& out) {
  out.clear();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return false;
    // Each character adds 6 bits at the low end and a byte is taken off as soon as 8 are there.
    // Bits already written drop out at the top of the unsigned value, so acc needs no reset. For
    // "TWE=", T gives 6 bits; W makes 12, one byte out, 4 left; E makes 10, one byte out, 2 left:
    // the result is "Ma".
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return bits < 6;  // a single character left over carries no whole byte
}

}  // namespace

// ---- HeaderList ---------------------------------------------------------------------------------

bool HeaderList::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (SameText(f.first, name)) return true;
  return false;
}

// An empty result can also mean a field with an empty value; Has tells the two apart.
std::string HeaderList::Value(std::string_view name) const {
  for (const auto& f : fields_)
    if (SameText(f.first, name)) return f.second;
  return {};
}

// The first match keeps its place in the order and takes the new value. After an erase the index
// stays, because the next field has moved into that position.
void HeaderList::Set(std::string_view name, std::string_view value) {
  bool done = false;
  for (size_t i = 0; i < fields_.size();) {
    if (SameText(fields_[i].first, name)) {
      if (!done) {
        fields_[i].second.assign(value);
        done = true;
        ++i;
      } else {
        fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    } else {
      ++i;
    }
  }
  if (!done) Add(name, value);
}

// Does not look for an existing field, so a name can occur several times, as repeated header
// fields need.
void HeaderList::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void HeaderList::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return SameText(f.first, name); });
}

// ---- HttpRequest --------------------------------------------------------------------------------

bool HttpRequest::SetTarget(std::string_view target) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
  // refused as control characters.
  for (char c : target)
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return false;
  std::string_view path = target;
  if (target != "*") {
    // The absolute form carries the scheme and authority before the path.
    for (std::string_view scheme : {"http://", "https://"}) {
      if (path.size() >= scheme.size() && SameText(path.substr(0, scheme.size()), scheme)) {
        path.remove_prefix(scheme.size());
        size_t slash = path.find_first_of("/?");
        path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
        if (path.front() == '?') return false;
        break;
      }
    }
    if (path.empty() || path.front() != '/') return false;
  }
  size_t q = path.find('?');
  std::string document;
  // In a path "+" is an ordinary character, hence the false; only query pieces read it as a blank.
  if (!UrlDecode(path.substr(0, q), document, false)) return false;
  std::string query(q == std::string_view::npos ? std::string_view() : path.substr(q + 1));
  // The query is parsed into a separate object so that a bad escape leaves this request's Params
  // as they were. Being a plain HttpRequest, it runs the base version of DecodeAndSetParams.
  HttpRequest probe;
  if (!probe.DecodeAndSetParams(query)) return false;
  // Nothing can be refused from here on, so the fields change together.
  uri_.assign(target);
  document_ = std::move(document);
  query_ = std::move(query);
  params_ = std::move(probe.params_);
  return true;
}

bool HttpRequest::DecodeAndSetParams(std::string_view query) {
  params_.clear();
  if (query.empty()) return true;
  std::vector<std::string> pieces;
  for (;;) {
    size_t amp = query.find('&');
    std::string decoded;
    // Splitting comes before decoding, so an escaped "&" stays inside its value: "a=1%262&b=3"
    // gives "a=1&2" and "b=3". Empty pieces are kept, as in "a=1&&b=2", which gives three entries.
    if (!UrlDecode(query.substr(0, amp), decoded, true)) return false;
    pieces.push_back(std::move(decoded));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  params_ = std::move(pieces);
  return true;
}

std::string HttpRequest::Param(std::string_view name) const {
  for (const auto& p : params_) {
    size_t eq = p.find('=');
    // An entry without "=" is skipped, so a bare "x" looks the same as a missing one here; Params
    // still holds it.
    if (eq != std::string::npos && SameText(std::string_view(p).substr(0, eq), name))
      return p.substr(eq + 1);
  }
  return {};
}

void HttpRequest::SetContentType(std::string_view value) {
  SplitContentType(value, contentType_, charSet_);
}

void HttpRequest::SetAuthorization(std::string_view value) {
  // The old credentials go first, so that each early return below leaves none behind from an
  // earlier call.
  authExists_ = false;
  authUser_.clear();
  authPassword_.clear();
  value = Trim(value);
  if (value.size() < 6 || !SameText(value.substr(0, 6), "Basic ")) return;
  std::string decoded;
  if (!DecodeBase64(Trim(value.substr(6)), decoded)) return;
  // The first colon separates the two, so a password may contain colons: "joe:a:b" gives user
  // "joe" and password "a:b".
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return;
  authUser_ = decoded.substr(0, colon);
  authPassword_ = decoded.substr(colon + 1);
  authExists_ = true;
}

// ---- HttpResponse -------------------------------------------------------------------------------

void HttpResponse::SetContentType(std::string_view value) {
  if (Trim(value).empty()) {
    contentType_.clear();
    charSet_.clear();
    return;
  }
  // The charset is split into a local because SplitContentType clears its output; writing straight
  // to charSet_ would lose the one already set when the value names none.
  std::string charSet;
  SplitContentType(value, contentType_, charSet);
  if (!charSet.empty()) charSet_ = std::move(charSet);
}

void HttpResponse::Redirect(std::string url) {
  responseNo_ = 302;
  location_ = std::move(url);
}

int64_t HttpResponse::ServeFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  // Type and size are read from the open descriptor, not from the path, so they belong to the very
  // file that will be sent even if the path is replaced meanwhile. Directories and devices are
  // refused.
  if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("Cannot open file: " + file.filename().string());
  }
  // The file's descriptor is the connection's second: it takes from the server's room as the
  // connection's socket did, never from what the server leaves free.
  if (spareDescriptors_ > 0 && TakesLastDescriptors(fd, spareDescriptors_)) {
    ::close(fd);
    throw DescriptorsExhausted();
  }
  // From here the stream owns the descriptor. The checks that throw come earlier and close it
  // themselves, with no field of the response changed yet.
  auto stream = std::make_shared<FileStream>(fd);
  // The table's types carry no charset, so a CharSet set earlier is kept.
  if (contentType_.empty()) SetContentType(MimeTypeOf(file.filename().string()));
  if (contentDisposition_.empty())
    contentDisposition_ = "attachment; filename=\"" + file.filename().string() + "\";";
  contentLength_ = static_cast<int64_t>(status.st_size);
  contentStream_ = std::move(stream);
  return contentLength_;
}

// ---- helpers ------------------------------------------------------------------------------------

bool UrlDecode(std::string_view text, std::string& out, bool plusAsSpace) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie within the text: in "a%4" the "%" is at 1 and 1 + 2 reaches the size
      // 3, so it is refused.
      if (i + 2 >= text.size()) return false;
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      char decoded = static_cast<char>(hi * 16 + lo);
      if (decoded == '\0') return false;
      out += decoded;
      // Skips the two digits, so decoded bytes are not looked at again: "%2541" becomes "%41", not
      // "A".
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

std::string UrlEncodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Unsigned, so that the shift below gives a table index from 0 to 15 for bytes above 0x7F as
    // well: 0xC3 is written "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~/!$&'()*+,;=:@").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool IsSafeHeaderText(std::string_view text) {
  // The length is given explicitly because a view made from the literal alone would end at its NUL
  // and miss that character.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string MimeTypeOf(std::string_view fileName) {
  // The array size must match the number of entries. With fewer entries the rest would be empty
  // pairs, and a name ending in a dot would match one and get an empty type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 32> kTable{{
      {"htm", "text/html"},         {"html", "text/html"},
      {"css", "text/css"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"json", "application/json"},
      {"map", "application/json"},  {"txt", "text/plain"},
      {"log", "text/plain"},        {"csv", "text/csv"},
      {"xml", "text/xml"},          {"ini", "text/plain"},
      {"png", "image/png"},         {"gif", "image/gif"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"bmp", "image/bmp"},         {"ico", "image/x-icon"},
      {"svg", "image/svg+xml"},     {"webp", "image/webp"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"pdf", "application/pdf"},   {"zip", "application/zip"},
      {"gz", "application/gzip"},   {"wasm", "application/wasm"},
      {"xhtml", "application/xhtml+xml"},
      {"mp4", "video/mp4"},         {"wav", "audio/wav"},
  }};
  size_t dot = fileName.rfind('.');
  size_t slash = fileName.find_last_of("/\\");
  // A dot counts only after the last separator, so "conf.d/readme" has no extension, while
  // "a.tar.gz" is looked up as "gz".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = fileName.substr(dot + 1);
    for (const auto& [e, type] : kTable)
      if (SameText(e, ext)) return std::string(type);
  }
  return "application/octet-stream";
}

// The views point to string literals and stay valid for the whole run of the program.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

// One pass over the input, so the "&" of an entity just written is not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c". Text that is already escaped would be escaped a second time.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace plat::net
