#pragma once
// The one route table of both HTTP servers and of the requests relayed by the central server.
// A route's prefix is a regular expression (PCRE2, case-sensitive), compiled once when the route
// is registered; the first route in registration order whose pattern matches the request path
// takes the request. Plain routes get the context, request, response and the path parameters (the
// pattern's groups, then the rest of the path split at "/"); JSON routes get the parsed POST body
// and a response envelope that the router writes as the answer.
// Threads: routes are registered on the main thread before any server starts; Route then runs on
// many pool threads and the main thread at once and only reads the table. No locks.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/typeinfo/TypeInfo.h"

namespace plat::net {
class HttpContext;
class HttpRequest;
class HttpResponse;
}  // namespace plat::net
namespace qmjson {
class IJsonObject;
}
class TSimpleResponse;

// AContext is null for relayed requests.
using TQmHTTPCommandEvent =
    std::function<void(plat::net::HttpContext* AContext, plat::net::HttpRequest& ARequestInfo,
                       plat::net::HttpResponse& AResponseInfo, const std::vector<std::string>& aArguments)>;
// aBody is null when the request has no JSON body. The handler fills aResponse, which the router
// writes as the answer; the status of the answer (a refused body) it sets on AResponseInfo.
using TQmJsonCommandEvent =
    std::function<void(plat::net::HttpRequest& ARequestInfo, const qmjson::IJsonObject* aBody,
                       TSimpleResponse& aResponse, plat::net::HttpResponse& AResponseInfo)>;
using TSetUserProc = std::function<void(const std::string& aEmail)>;
// Wraps a page body with the context's header and footer (no context: the body alone).
using TPageFrameProc = std::function<std::string(plat::net::HttpContext* AContext, const std::string& aBody)>;

// One route: its path pattern (without leading and trailing "/"), the file it serves (empty for
// handler routes) and its handler.
class TQmHttpRoute : public plat::TObject {
 public:
  TQmHttpRoute();
  ~TQmHttpRoute() override;
  TQmHttpRoute(const TQmHttpRoute&) = delete;
  TQmHttpRoute& operator=(const TQmHttpRoute&) = delete;

  std::string Prefix;
  std::string Filename;
  TQmHTTPCommandEvent Callback;

  // The route as a JSON object, one member per field under the field's name; a handler has no
  // JSON form and stands as null.
  qmjson::IJsonObject ToJson() const;

 private:
  friend class TQmHttpRouter;
  struct TPattern;
  std::unique_ptr<TPattern> fPattern;  // compiled once, when the route is registered
};
QM_DECLARE_TYPEINFO(TQmHttpRoute);

// A route whose handler takes the parsed JSON body and fills a response envelope.
class TQmJsonRoute : public TQmHttpRoute {
 public:
  TQmJsonCommandEvent Callback;
};
QM_DECLARE_TYPEINFO(TQmJsonRoute);

class TQmHttpRouter : public plat::TObject {
 public:
  TQmHttpRouter();
  ~TQmHttpRouter() override;
  TQmHttpRouter(const TQmHttpRouter&) = delete;
  TQmHttpRouter& operator=(const TQmHttpRouter&) = delete;

  // Each appends a route whose prefix is aURL without leading and trailing "/". Throws
  // std::invalid_argument when the prefix is not a valid pattern.
  void RegisterRoute(std::string_view aURL, TQmHTTPCommandEvent aCallback);
  void RegisterJsonRoute(std::string_view aURL, TQmJsonCommandEvent aCallback);
  void RegisterFileRoute(std::string_view aURL, std::filesystem::path aFilename);
  size_t Count() const;

  // True when a route took the request. A handler's exception passes to the caller (after a JSON
  // route has written its answer and cleared the remote user).
  bool Route(plat::net::HttpContext* AContext, plat::net::HttpRequest& ARequestInfo,
             plat::net::HttpResponse& AResponseInfo) const;

  // The routes in registration order.
  std::vector<TQmHttpRoute*> Routes() const;
  // The table as a JSON object: "fRoutes", the routes' JSON forms in registration order, and the
  // handlers (null).
  qmjson::IJsonObject ToJson() const;

  TSetUserProc OnSetUser;
  TPageFrameProc OnPageFrame;

 private:
  void Add(std::string_view aURL, std::unique_ptr<TQmHttpRoute> aRoute);
  void ServeRouteFile(const TQmHttpRoute& aRoute, plat::net::HttpContext* AContext,
                      plat::net::HttpRequest& ARequestInfo, plat::net::HttpResponse& AResponseInfo) const;
  void CallJson(const TQmJsonRoute& aRoute, plat::net::HttpRequest& ARequestInfo,
                plat::net::HttpResponse& AResponseInfo) const;
  std::vector<std::unique_ptr<TQmHttpRoute>> fRoutes;
};
QM_DECLARE_TYPEINFO(TQmHttpRouter);

// Splits a text like the run-time library's delimited text: the delimiter, blanks and control
// characters separate pieces; a piece that begins with a double quote runs to its closing quote
// (a doubled quote inside stands for one); an empty text gives no piece.
std::vector<std::string> SplitDelimited(std::string_view aText, char aDelimiter);
