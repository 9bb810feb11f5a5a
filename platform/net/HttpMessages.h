#pragma once
// The request and response objects of the HTTP servers, with the properties that request handlers
// read and set (named as the web front calls them), and the per-request context that the server
// creates for each handler call. Plain values: the relay of central-server requests builds and
// reads them without a server, and may derive its own (DecodeAndSetParams, ServeFile are virtual).
// Threads: one request, response and context belong to the thread that handles the request.
// No locks.

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat::net {

// Header fields in their order; names are compared without regard to case.
class HeaderList {
 public:
  using Field = std::pair<std::string, std::string>;
  const std::vector<Field>& Fields() const { return fields_; }
  size_t Count() const { return fields_.size(); }
  bool Has(std::string_view name) const;
  // The value of the first field of that name; empty when there is none.
  std::string Value(std::string_view name) const;
  // Replaces the first field of that name (removing further ones) or appends it.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  void Clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

class HttpRequest {
 public:
  virtual ~HttpRequest() = default;

  // The method as received ("GET", "HEAD", "POST", ...).
  const std::string& Command() const { return command_; }
  void SetCommand(std::string command) { command_ = std::move(command); }
  const std::string& Version() const { return version_; }
  void SetVersion(std::string version) { version_ = std::move(version); }

  // The request target as received, its URL-decoded path without the query, and the query text
  // (after the first "?", not decoded).
  const std::string& URI() const { return uri_; }
  const std::string& Document() const { return document_; }
  void SetDocument(std::string document) { document_ = std::move(document); }
  const std::string& QueryParams() const { return query_; }
  // Fills URI, Document, QueryParams and Params from a request target ("/a%20b?x=1", the absolute
  // form "http://host/a", or "*"). False for a target that is not one of these, holds a blank or
  // control character, or a bad %-escape (also %00); the request then stays as it was.
  bool SetTarget(std::string_view target);

  // Query parameters, one "name=value" entry per piece between "&", each with "+" read as a blank
  // and URL-decoded.
  const std::vector<std::string>& Params() const { return params_; }
  std::vector<std::string>& Params() { return params_; }
  // The value of the first entry named `name` (without regard to case); empty when there is none.
  std::string Param(std::string_view name) const;
  // Replaces Params with the pieces of a query text; false (Params emptied) on a bad %-escape.
  virtual bool DecodeAndSetParams(std::string_view query);

  const HeaderList& RawHeaders() const { return headers_; }
  HeaderList& RawHeaders() { return headers_; }
  std::string Host() const { return headers_.Value("Host"); }

  // The media type of the body without parameters, and its charset parameter apart.
  const std::string& ContentType() const { return contentType_; }
  const std::string& CharSet() const { return charSet_; }
  // Takes a Content-Type value; a charset parameter goes to CharSet.
  void SetContentType(std::string_view value);

  // The body bytes.
  const std::string& PostData() const { return body_; }
  void SetPostData(std::string body) { body_ = std::move(body); }

  // Basic credentials of the Authorization header.
  bool AuthExists() const { return authExists_; }
  const std::string& AuthUsername() const { return authUser_; }
  const std::string& AuthPassword() const { return authPassword_; }
  // Takes an Authorization value; anything but well-formed Basic credentials leaves AuthExists
  // false.
  void SetAuthorization(std::string_view value);

  const std::string& RemoteIP() const { return remoteIP_; }
  uint16_t RemotePort() const { return remotePort_; }
  void SetRemote(std::string ip, uint16_t port) {
    remoteIP_ = std::move(ip);
    remotePort_ = port;
  }

 private:
  std::string command_, version_ = "HTTP/1.1", uri_, document_, query_;
  std::vector<std::string> params_;
  HeaderList headers_;
  std::string contentType_, charSet_, body_;
  bool authExists_ = false;
  std::string authUser_, authPassword_;
  std::string remoteIP_;
  uint16_t remotePort_ = 0;
};

class HttpResponse {
 public:
  virtual ~HttpResponse() = default;

  int ResponseNo() const { return responseNo_; }
  void SetResponseNo(int code) { responseNo_ = code; }
  // The reason phrase; empty gives the standard one of the code.
  const std::string& ResponseText() const { return responseText_; }
  void SetResponseText(std::string text) { responseText_ = std::move(text); }

  // The media type without parameters. Setting a value with a charset parameter moves it to
  // CharSet; setting one without keeps CharSet; setting an empty type clears both.
  const std::string& ContentType() const { return contentType_; }
  void SetContentType(std::string_view value);
  const std::string& CharSet() const { return charSet_; }
  void SetCharSet(std::string charSet) { charSet_ = std::move(charSet); }

  // The body as text (bytes, UTF-8 for the pages), or a stream whose bytes are the body; a
  // stream takes the place of the text.
  const std::string& ContentText() const { return contentText_; }
  void SetContentText(std::string text) { contentText_ = std::move(text); }
  const std::shared_ptr<std::istream>& ContentStream() const { return contentStream_; }
  void SetContentStream(std::shared_ptr<std::istream> stream) {
    contentStream_ = std::move(stream);
  }
  // The body length to announce; -1 (the default) takes the length of the text or stream. A
  // stream is sent up to this length; one that ends before it ends the connection.
  int64_t ContentLength() const { return contentLength_; }
  void SetContentLength(int64_t length) { contentLength_ = length; }
  // The stream's length is not known before it ends (a body made as it is read): it is sent as it
  // is read, in chunks (HTTP/1.1's chunked coding; to a HTTP/1.0 client, up to the connection's
  // end), without a length. A stream that fails (its bad bit) ends the connection without the last
  // chunk, so the client knows the body is not whole; a client that goes away ends the reading.
  bool StreamedToEnd() const { return streamedToEnd_; }
  void SetStreamedToEnd(bool streamed) { streamedToEnd_ = streamed; }
  const std::string& ContentDisposition() const { return contentDisposition_; }
  void SetContentDisposition(std::string value) { contentDisposition_ = std::move(value); }

  // Further header fields, sent as they are.
  const HeaderList& CustomHeaders() const { return customHeaders_; }
  HeaderList& CustomHeaders() { return customHeaders_; }

  // A realm makes the answer status 401 with a Basic challenge for it.
  const std::string& AuthRealm() const { return authRealm_; }
  void SetAuthRealm(std::string realm) { authRealm_ = std::move(realm); }

  // Status 302 with this location.
  void Redirect(std::string url);
  const std::string& Location() const { return location_; }

  // Sends a file as the body: ContentType from the MIME table when none is set, ContentLength the
  // file's size, ContentDisposition "attachment; filename=\"<name>\";" when none is set. Returns
  // the size; throws std::runtime_error when the file cannot be opened, and DescriptorsExhausted
  // (the file closed again, nothing set) when its descriptor would take one of the spare ones.
  virtual int64_t ServeFile(const std::filesystem::path& file);
  // The descriptors of the process that a file answer leaves free, as the server that answers
  // leaves them for its sockets (the server sets it; 0, the default: no check).
  int SpareDescriptors() const { return spareDescriptors_; }
  void SetSpareDescriptors(int count) { spareDescriptors_ = count; }

  // The Server header; the server fills it.
  const std::string& ServerSoftware() const { return serverSoftware_; }
  void SetServerSoftware(std::string name) { serverSoftware_ = std::move(name); }

  // True when something answers the request: a text, a stream, a redirect or a realm.
  bool HasAnswer() const {
    return !contentText_.empty() || contentStream_ || !location_.empty() || !authRealm_.empty();
  }

 private:
  int responseNo_ = 200;
  std::string responseText_;
  std::string contentType_, charSet_;
  std::string contentText_;
  std::shared_ptr<std::istream> contentStream_;
  int64_t contentLength_ = -1;
  bool streamedToEnd_ = false;
  std::string contentDisposition_;
  HeaderList customHeaders_;
  std::string authRealm_, location_;
  std::string serverSoftware_;
  int spareDescriptors_ = 0;
};

// The context of one handler call. The server creates a new one for every request through its
// context factory (so a derived context can build what it needs at that moment) and frees it
// after the answer is made.
class HttpContext {
 public:
  virtual ~HttpContext() = default;
  const std::string& RemoteIP() const { return remoteIP_; }
  uint16_t RemotePort() const { return remotePort_; }
  uint16_t LocalPort() const { return localPort_; }
  void SetConnection(std::string remoteIP, uint16_t remotePort, uint16_t localPort) {
    remoteIP_ = std::move(remoteIP);
    remotePort_ = remotePort;
    localPort_ = localPort;
  }

 private:
  std::string remoteIP_;
  uint16_t remotePort_ = 0, localPort_ = 0;
};

// URL decoding of "%XX" escapes (and "+" as a blank when asked). False for a "%" without two
// hexadecimal digits and for "%00"; `out` is then unspecified.
bool UrlDecode(std::string_view text, std::string& out, bool plusAsSpace);

// A decoded path written back for a URL (a redirect's Location): every byte but the unreserved
// characters, "/" and the sub-delimiters of a path segment is written as "%XX", so control
// characters, blanks, '%', '?' and '#' never reach the header as they are.
std::string UrlEncodePath(std::string_view path);

// True when a header name or value can be sent as it is: no CR, LF or NUL in it.
bool IsSafeHeaderText(std::string_view text);

// The MIME type of a file name by its extension (a standard table, letter case ignored);
// "application/octet-stream" for anything else.
std::string MimeTypeOf(std::string_view fileName);

// The standard reason phrase of a status code ("OK", "Not Found", ...); "Unknown" for others.
std::string_view StatusText(int code);

// Text with &, <, >, " and ' written as entities, for text put into HTML.
std::string HtmlEscape(std::string_view text);

}  // namespace plat::net
