/*
 * Maps request paths to handlers held as an ordered list of routes, each with a prefix that is
 * itself a regular expression. The register methods fill in a callback or a file name and hand the
 * route to Add, which compiles the pattern and takes ownership. Route then tries the routes in
 * registration order, collects parameters from the path and passes the first match to a file, a
 * JSON callback or a plain callback. Since the first match wins, a specific prefix has to be
 * registered before a more general one that also matches its paths.
 */
#include "net/qmHTTPRouter.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fstream>
#include <stdexcept>

#include "core/api/uQmJSONSerializer.h"
#include "core/api/uSimpleObjects.h"
#include "core/base/QMUtils.h"
#include "lib/json/Json.h"
#include "lib/json/JsonRtti.h"
#include "net/uFilterParser.h"
#include "platform/CodePage.h"
#include "platform/net/HttpMessages.h"
#include "platform/typeinfo/Describe.h"

namespace {

struct TCodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct TMatchDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Folds only A to Z, whatever the locale; other bytes must be equal.
bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Control characters count as blanks too. The unsigned cast keeps bytes from 0x80 up, as in UTF-8
// text, from comparing as negative and being taken for blanks.
bool IsBlank(char c) { return c != 0 && static_cast<unsigned char>(c) <= ' '; }

}  // namespace

struct TQmHttpRoute::TPattern {
  std::unique_ptr<pcre2_code, TCodeDeleter> Code;
  // The literal text that every matching path starts with (the prefix up to its first pattern
  // character): paths without it are passed over without running the pattern.
  std::string Lead;
};

namespace {

// The lead must never be longer than what a matching path really starts with, or Route would pass
// over a valid path. "api/v1/(\d+)" gives "api/v1/"; "files?/x" gives "file", because the "s" may
// be absent. An empty lead is harmless: the pattern is then run for each path.
std::string LiteralLead(std::string_view aPrefix) {
  const std::string_view special = "\\^$.|?*+()[]{}";
  // An alternative at the top level is not anchored by the pattern's start.
  if (aPrefix.find('|') != std::string_view::npos) return {};
  size_t n = 0;
  while (n < aPrefix.size() && special.find(aPrefix[n]) == std::string_view::npos) ++n;
  // A quantifier makes the character before it optional.
  if (n < aPrefix.size() && n > 0 && std::string_view("?*{").find(aPrefix[n]) != std::string_view::npos) --n;
  return std::string(aPrefix.substr(0, n));
}

}  // namespace

TQmHttpRoute::TQmHttpRoute() = default;
// Defined here because destroying the pattern needs the complete TPattern, which only this source
// file has.
TQmHttpRoute::~TQmHttpRoute() = default;

QM_TYPEINFO_CLASS_WITH(TQmHttpRoute, "qmHTTPRouter", [](auto& b) {
  b.template Field<&TQmHttpRoute::Prefix>("Prefix");
  b.template Field<&TQmHttpRoute::Filename>("Filename");
  b.template Field<&TQmHttpRoute::Callback>("Callback");
})
BOOST_DESCRIBE_STRUCT(TQmJsonRoute, (TQmHttpRoute), ())
QM_TYPEINFO_CLASS_WITH(TQmJsonRoute, "qmHTTPRouter",
                       [](auto& b) { b.template Field<&TQmJsonRoute::Callback>("Callback"); })
QM_TYPEINFO_CLASS_WITH(TQmHttpRouter, "qmHTTPRouter", [](auto& b) {
  b.template Property<&TQmHttpRouter::Routes>("fRoutes");
  b.template Field<&TQmHttpRouter::OnSetUser>("OnSetUser");
})

qmjson::IJsonObject TQmHttpRoute::ToJson() const { return qmjson::ObjectToJson(this); }

// Splits at the delimiter and also at blanks outside quotes, ending at the first NUL. A quoted
// piece may hold both, and a doubled quote inside it stands for one. With '/', the text a//"b/c"
// gives "a", "" and "b/c".
std::vector<std::string> SplitDelimited(std::string_view aText, char aDelimiter) {
  std::vector<std::string> pieces;
  size_t p = 0;
  const size_t n = aText.find('\0') == std::string_view::npos ? aText.size() : aText.find('\0');
  while (p < n && IsBlank(aText[p])) ++p;
  while (p < n) {
    std::string piece;
    if (aText[p] == '"') {
      ++p;
      while (p < n) {
        if (aText[p] == '"') {
          if (p + 1 < n && aText[p + 1] == '"') {
            piece += '"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        piece += aText[p++];
      }
    } else {
      const size_t start = p;
      while (p < n && !IsBlank(aText[p]) && aText[p] != aDelimiter) ++p;
      piece.assign(aText.substr(start, p - start));
    }
    pieces.push_back(std::move(piece));
    while (p < n && IsBlank(aText[p])) ++p;
    if (p < n && aText[p] == aDelimiter) {
      // A delimiter as the last character still announces one more piece, so "a/" gives "a" and
      // "".
      if (p + 1 >= n) pieces.emplace_back();
      do ++p;
      while (p < n && IsBlank(aText[p]));
    }
  }
  return pieces;
}

TQmHttpRouter::TQmHttpRouter() = default;
TQmHttpRouter::~TQmHttpRouter() = default;

size_t TQmHttpRouter::Count() const { return fRoutes.size(); }

// The pointers are only lent; the router keeps ownership of the routes.
std::vector<TQmHttpRoute*> TQmHttpRouter::Routes() const {
  std::vector<TQmHttpRoute*> routes;
  for (const auto& route : fRoutes) routes.push_back(route.get());
  return routes;
}

qmjson::IJsonObject TQmHttpRouter::ToJson() const { return qmjson::ObjectToJson(this); }

// The route joins the list only after its pattern has compiled, so a bad prefix throws and leaves
// the list as it was.
void TQmHttpRouter::Add(std::string_view aURL, std::unique_ptr<TQmHttpRoute> aRoute) {
  aRoute->Prefix = std::string(TrimChar(aURL, '/'));
  // The prefix goes in unescaped, so its pattern characters and groups stay active. "/log/(\d+)"
  // becomes "^log\/(\d+).*?$"; the tail lets further path text follow the prefix.
  std::string pattern = "^";
  for (char c : aRoute->Prefix) {
    if (c == '/') pattern += "\\/";
    else pattern += c;
  }
  pattern += ".*?$";
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &error,
                                   &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument("Invalid route pattern \"" + aRoute->Prefix +
                                "\": " + reinterpret_cast<const char*>(message));
  }
  aRoute->fPattern = std::make_unique<TQmHttpRoute::TPattern>();
  aRoute->fPattern->Code.reset(code);
  aRoute->fPattern->Lead = LiteralLead(aRoute->Prefix);
  fRoutes.push_back(std::move(aRoute));
}

void TQmHttpRouter::RegisterRoute(std::string_view aURL, TQmHTTPCommandEvent aCallback) {
  auto route = std::make_unique<TQmHttpRoute>();
  route->Callback = std::move(aCallback);
  Add(aURL, std::move(route));
}

void TQmHttpRouter::RegisterJsonRoute(std::string_view aURL, TQmJsonCommandEvent aCallback) {
  auto route = std::make_unique<TQmJsonRoute>();
  route->Callback = std::move(aCallback);
  Add(aURL, std::move(route));
}

void TQmHttpRouter::RegisterFileRoute(std::string_view aURL, std::filesystem::path aFilename) {
  auto route = std::make_unique<TQmHttpRoute>();
  route->Filename = aFilename.string();
  Add(aURL, std::move(route));
}

bool TQmHttpRouter::Route(plat::net::HttpContext* AContext, plat::net::HttpRequest& ARequestInfo,
                          plat::net::HttpResponse& AResponseInfo) const {
  const std::string path(TrimChar(ARequestInfo.Document(), '/'));
  for (const auto& route : fRoutes) {
    if (!path.starts_with(route->fPattern->Lead)) continue;
    pcre2_code* pattern = route->fPattern->Code.get();
    // The match data is made per call, so the shared compiled pattern is only read while matching.
    std::unique_ptr<pcre2_match_data, TMatchDeleter> match(pcre2_match_data_create_from_pattern(pattern, nullptr));
    // A negative result means no match or a matching error; either way the next route is tried.
    const int rc = pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(path.data()), path.size(), 0,
                               0, match.get(), nullptr);
    if (rc < 0) continue;

    std::vector<std::string> params;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
    uint32_t groups = 0;
    pcre2_pattern_info(pattern, PCRE2_INFO_CAPTURECOUNT, &groups);
    // The result is one more than the highest group that took part. Groups that took no part still
    // add an empty string, so positions stay fixed: "log(/a)?(/b)?" on "log" returns 1 and yields
    // two empty parameters.
    for (uint32_t g = 1; g <= groups; ++g) {
      if (static_cast<int>(g) < rc && ovector[2 * g] != PCRE2_UNSET)
        params.push_back(path.substr(ovector[2 * g], ovector[2 * g + 1] - ovector[2 * g]));
      else
        params.emplace_back();
    }
    // The rest is counted from the prefix text's length, not from the matched text's.
    const std::string rest = route->Prefix.size() < path.size() ? path.substr(route->Prefix.size()) : "";
    // The remaining segments follow the groups: prefix "log" with path "log/2024/5" adds "2024"
    // and "5".
    for (auto& piece : SplitDelimited(TrimChar(rest, '/'), '/')) params.push_back(std::move(piece));

    // A file name takes precedence over callbacks. JSON callbacks do not receive the path
    // parameters. A route with neither file nor callback still counts as handled.
    if (!route->Filename.empty())
      ServeRouteFile(*route, AContext, ARequestInfo, AResponseInfo);
    else if (const auto* json = dynamic_cast<const TQmJsonRoute*>(route.get()))
      CallJson(*json, ARequestInfo, AResponseInfo);
    else if (route->Callback)
      route->Callback(AContext, ARequestInfo, AResponseInfo, params);
    return true;
  }
  const std::string_view jsonType = "application/json; charset=utf-8";
  const std::string& type = ARequestInfo.ContentType();
  if (!type.empty() && jsonType.find(type) != std::string_view::npos) {
    AResponseInfo.SetResponseNo(404);
    AResponseInfo.SetContentType(jsonType);
    // The API's error envelope, as valid JSON.
    TSimpleResponse notFound;
    notFound.msg = "The requested resource could not be found.";
    AResponseInfo.SetContentText(TQmJSONSerializer::Serialize(notFound, false));
  }
  // False even when the JSON 404 above has been filled in: no route took the request.
  return false;
}

void TQmHttpRouter::ServeRouteFile(const TQmHttpRoute& aRoute, plat::net::HttpContext* AContext,
                                   plat::net::HttpRequest& ARequestInfo, plat::net::HttpResponse& AResponseInfo) const {
  // The error code overloads keep file system failures from throwing; a missing file or a
  // directory ends in the 404 answer.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(aRoute.Filename, ec)) {
    const std::string body = "<h1>Requested file is unavailable.</h1>";
    AResponseInfo.SetResponseNo(404);
    AResponseInfo.SetContentText(OnPageFrame ? OnPageFrame(AContext, body) : body);
    return;
  }
  // HEAD gets the type and length without the file being served; if the size can't be read, the
  // length is 0.
  if (SameTextAscii(ARequestInfo.Command(), "HEAD")) {
    const auto size = std::filesystem::file_size(aRoute.Filename, ec);
    AResponseInfo.SetResponseNo(200);
    AResponseInfo.SetContentType(plat::net::MimeTypeOf(std::filesystem::path(aRoute.Filename).filename().string()));
    AResponseInfo.SetContentLength(ec ? 0 : static_cast<int64_t>(size));
    return;
  }
  AResponseInfo.SetContentDisposition("inline");
  AResponseInfo.ServeFile(aRoute.Filename);
}

void TQmHttpRouter::CallJson(const TQmJsonRoute& aRoute, plat::net::HttpRequest& ARequestInfo,
                             plat::net::HttpResponse& AResponseInfo) const {
  // Set before the callback runs, so that the callback can still choose another type.
  AResponseInfo.SetContentType("application/json");
  qmjson::IJsonObject body;
  TSimpleResponse response;
  if (ARequestInfo.Command() == "POST") {
    std::string_view text = ARequestInfo.PostData();
    // Drops a UTF-8 byte order mark, which is not part of the JSON text.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    body = qmjson::ParseJson(text);
    if (body && body->DataType() == qmjson::stObject) {
      qmjson::IJsonObject user = body->GetN(u"user");
      if (user && user->DataType() == qmjson::stObject) {
        qmjson::IJsonObject email = user->GetN(u"email");
        // A missing or null email gives an empty name. The length check below counts UTF-8 bytes,
        // not characters.
        std::string name = email && email->DataType() != qmjson::stNull ? plat::Utf16ToUtf8(email->AsString()) : "";
        // The user names every log line of the request: a text beyond an e-mail's length is
        // refused, as the remote commands refuse it.
        if (name.size() > kMaxCommandEmail) {
          // Refused before OnSetUser and the callback, so neither sees the overlong name.
          AResponseInfo.SetResponseNo(400);
          response.msg = "Value too long: user.email";
          AResponseInfo.SetContentText(TQmJSONSerializer::Serialize(response, false));
          return;
        }
        if (OnSetUser) OnSetUser(name);
      }
    }
  }
  // Runs after the callback on both paths, so the answer comes from what the callback left in
  // response, and the user name does not outlast the request.
  auto finish = [&] {
    AResponseInfo.SetContentText(TQmJSONSerializer::Serialize(response, false));
    if (OnSetUser) OnSetUser("");
  };
  try {
    // The callback gets a null body pointer for requests other than POST, or when parsing gave no
    // object.
    if (aRoute.Callback) aRoute.Callback(ARequestInfo, body ? &body : nullptr, response, AResponseInfo);
  } catch (...) {
    // The response is filled and the user cleared before the exception goes on to the caller.
    finish();
    throw;
  }
  finish();
}
