// The route table: which route takes a path and with which parameters, the JSON 404 text, JSON
// routes with their body, envelope and remote user, file routes; the URI parts of the web front;
// the answer envelopes' JSON.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/api/uQmJSONSerializer.h"
#include "core/api/uSimpleObjects.h"
#include "lib/json/Json.h"
#include "net/qmHTTPRouter.h"
#include "net/uUriParser.h"
#include "platform/net/HttpMessages.h"
#include "testsupport/TestSupport.h"

namespace {

using plat::net::HttpRequest;
using plat::net::HttpResponse;
using Params = std::vector<std::string>;

// One entry for each handler call. The route is the text given at registration, slashes included,
// so it can differ from the trimmed prefix that the table reports in its JSON.
struct Taken {
  std::string route;
  Params params;
};

// The routes of the edge cases, each recording that it took the request.
class RouterFixture : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so registration order is the same for all of them. That
  // order decides the outcome: "/api/v1/a/" stands ahead of "api/v1/ab" and therefore takes the
  // latter's paths.
  void SetUp() override {
    // "api/v1/a" would take every path of "api/v1/alarms" had it come first.
    for (const char* url : {"api/v1/alarms(.*)", "api/v1/system", "/api/v1/a/", "api/v1/ab", "api/v1/batteries",
                            "api/v1/cells/battery/(\\d)/string/(\\d)"}) {
      // The handler keeps url as a pointer, which stays valid because the list holds string
      // literals. It also keeps this, so the router must not outlive the fixture that owns it.
      router.RegisterRoute(url, [this, url](plat::net::HttpContext*, HttpRequest&, HttpResponse&, const Params& p) {
        taken.push_back({url, p});
      });
    }
  }
  // Starts each call with a fresh request and response, so nothing carries over between the cases
  // of a loop. It does not clear taken; a caller that counts entries has to do so first. The
  // context is null because the handlers here ignore it.
  bool Route(const std::string& document, const std::string& contentType = "") {
    request = HttpRequest();
    response = HttpResponse();
    request.SetCommand("GET");
    request.SetDocument(document);
    // With an empty argument the content type is never set, which is the case of a request without
    // that header.
    if (!contentType.empty()) request.SetContentType(contentType);
    return router.Route(nullptr, request, response);
  }
  TQmHttpRouter router;
  std::vector<Taken> taken;
  HttpRequest request;
  HttpResponse response;
};

// Parameters are the pattern's groups in order, followed by the pieces of the remaining path. A
// slash at the end of the path adds no empty piece, while a doubled slash inside it does.
TEST_F(RouterFixture, FirstMatchingRouteTakesThePathWithGroupsThenTheRest) {
  struct Case {
    const char* path;
    const char* route;  // null: no route
    Params params;
  };
  // The remaining path starts after as many characters as the pattern's text has, not after the
  // matched text. "api/v1/alarms(.*)" has 17 characters, so "api/v1/alarms/page2.csv" yields the
  // group "/page2.csv" and then "e2.csv", while "api/v1/alarms.csv", itself 17 long, leaves no
  // rest.
  const Case cases[] = {
      {"/api/v1/system/", "api/v1/system", {}},
      {"api/v1/system", "api/v1/system", {}},
      {"api/v1/systemx", "api/v1/system", {"x"}},  // a prefix matches any longer path
      {"api/v1/ab/1", "/api/v1/a/", {"b", "1"}},   // registered first, the rest after its 8 characters
      {"api/v1/batteries/2", "api/v1/batteries", {"2"}},
      {"api/v1/batteries/a b", "api/v1/batteries", {"a", "b"}},  // blanks separate pieces
      {"api/v1/batteries/1//2/", "api/v1/batteries", {"1", "", "2"}},
      {"api/v1/cells/battery/1/string/3", "api/v1/cells/battery/(\\d)/string/(\\d)", {"1", "3"}},
      {"api/v1/alarms.csv", "api/v1/alarms(.*)", {".csv"}},
      {"api/v1/alarms/page2.csv", "api/v1/alarms(.*)", {"/page2.csv", "e2.csv"}},
      {"API/v1/system", nullptr, {}},  // case-sensitive
      {"/", nullptr, {}},
      {"api/v2/system", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    taken.clear();
    const bool routed = Route(c.path);
    EXPECT_EQ(routed, c.route != nullptr);
    // Without a route there is no entry to look at, so the case ends here before taken[0] is read.
    if (!c.route) {
      EXPECT_TRUE(taken.empty());
      continue;
    }
    // Exactly one entry shows that the search stops at the first match, even where a later prefix
    // fits too. It is an ASSERT because the next lines index the vector.
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].route, c.route);
    EXPECT_EQ(taken[0].params, c.params);
  }
}

// Route returns false whether or not it wrote a 404, so the result alone does not tell a caller if
// the response is already filled. The request's content type decides that, and parameters after
// the media type do not matter.
TEST_F(RouterFixture, UnmatchedJsonRequestGetsTheNotFoundText) {
  struct Case {
    const char* type;
    bool answered;
  };
  for (const Case& c : {Case{"application/json", true}, Case{"application/json; charset=utf-8", true},
                        Case{"", false}, Case{"text/html", false}}) {
    SCOPED_TRACE(c.type);
    EXPECT_FALSE(Route("nothing/here", c.type));
    if (c.answered) {
      EXPECT_EQ(response.ResponseNo(), 404);
      EXPECT_EQ(response.ContentType(), "application/json");
      EXPECT_EQ(response.CharSet(), "utf-8");
      // Compared as exact text, so the order of the members and the null data are fixed as well as
      // their values.
      EXPECT_EQ(response.ContentText(),
                "{\"msg\":\"The requested resource could not be found.\",\"success\":false,\"data\":null}");
    } else {
      // For other content types the response keeps its initial state, status 200 and no text,
      // which leaves the answer to the caller.
      EXPECT_EQ(response.ResponseNo(), 200);
      EXPECT_TRUE(response.ContentText().empty());
    }
  }
}

TEST(Router, PatternCharactersInAPrefixKeepTheirMeaning) {
  // A path that lacks a prefix's leading text is passed over quickly; characters that make the
  // text before them optional, or an alternative, must not make a matching path pass over.
  struct Case {
    const char* url;
    const char* path;
    bool taken;
  };
  // In "api/v1s?/x" the s may be absent, so only "api/v1" can be demanded of a path; likewise the
  // b in "ab*c" and "ab{0}c". The + in "ab+c" still needs one b, hence "ac" fails. In "zz|y" the
  // second alternative is found at the second character of "ay", so not even the start of the path
  // can be demanded.
  const Case cases[] = {
      {"api/v1s?/x", "api/v1/x", true},  {"api/v1s?/x", "api/v1s/x", true}, {"ab*c", "ac", true},
      {"ab{0}c", "ac", true},            {"ab+c", "abbc", true},            {"ab+c", "ac", false},
      {"zz|y", "ay", true},              {"a.c", "abc", true},              {"api/x", "api/y", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.path);
    // A new router for each case keeps the patterns of earlier cases from taking the path.
    TQmHttpRouter router;
    bool taken = false;
    router.RegisterRoute(c.url, [&](plat::net::HttpContext*, HttpRequest&, HttpResponse&, const Params&) {
      taken = true;
    });
    HttpRequest request;
    HttpResponse response;
    request.SetCommand("GET");
    request.SetDocument(c.path);
    EXPECT_EQ(router.Route(nullptr, request, response), c.taken);
    EXPECT_EQ(taken, c.taken);
  }
}

// The pattern is checked when it is registered, not at the first request, and the count of zero
// shows that a refused route leaves no entry behind.
TEST(Router, BadPatternIsRefusedAtRegistration) {
  TQmHttpRouter router;
  EXPECT_THROW(router.RegisterRoute("api/(unclosed", {}), std::invalid_argument);
  EXPECT_EQ(router.Count(), 0u);
}

struct JsonCall {
  bool hadBody = false;
  std::string bodyText;
};

// Follows one JSON route from the posted text to the envelope. OnSetUser is called with the body's
// email, if there is a user object, and once more with an empty string to clear the user.
TEST(Router, JsonRouteGetsTheBodyNamesTheUserAndWritesTheEnvelope) {
  TQmHttpRouter router;
  std::vector<std::string> users;
  router.OnSetUser = [&](const std::string& email) { users.push_back(email); };
  JsonCall call;
  router.RegisterJsonRoute("api/v1/echo", [&](HttpRequest&, const qmjson::IJsonObject* body, TSimpleResponse& r, HttpResponse&) {
    call.hadBody = body != nullptr;
    r.success = true;
    // The message is plain text that the envelope has to escape, whereas data is finished JSON
    // that goes in unquoted. Reading data.n back as a number below depends on that difference.
    r.msg = "ok \"quoted\"";
    r.data = "{\"n\":1}";
  });

  struct Case {
    const char* method;
    const char* body;
    bool hadBody;
    // The calls of OnSetUser in order; the last empty string is the clearing one, made even when
    // no body was read.
    std::vector<std::string> users;
  };
  // A user object without an email gives two empty strings, one for naming and one for clearing.
  // Text that does not parse, as in the last case, still reaches the handler, with a null body.
  const Case cases[] = {
      {"GET", "{\"user\":{\"email\":\"x\"}}", false, {""}},  // only POST bodies are read
      {"POST", "{\"user\":{\"email\":\"x\"}}", true, {"x", ""}},
      {"POST", "\xEF\xBB\xBF{\"user\":{}}", true, {"", ""}},  // no email: empty; a BOM is skipped
      {"POST", "{\"user\":\"x\"}", true, {""}},               // user not an object: nobody named
      {"POST", "{\"user\":", false, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    users.clear();
    HttpRequest request;
    HttpResponse response;
    request.SetCommand(c.method);
    request.SetDocument("/api/v1/echo");
    request.SetPostData(c.body);
    ASSERT_TRUE(router.Route(nullptr, request, response));
    EXPECT_EQ(call.hadBody, c.hadBody);
    EXPECT_EQ(users, c.users);
    EXPECT_EQ(response.ContentType(), "application/json");
    const auto json = qmjson::ParseJson(std::string_view(response.ContentText()));
    ASSERT_TRUE(json) << response.ContentText();
    EXPECT_TRUE(json->GetB(u"success"));
    EXPECT_EQ(json->GetS(u"msg"), u"ok \"quoted\"");
    EXPECT_EQ(json->GetI(u"data.n"), 1);
  }
}

// The exception passes through Route to the caller, but only after the envelope is written and the
// user is cleared, so no later request inherits the name.
TEST(Router, RaisingJsonHandlerStillAnswersAndClearsTheUser) {
  TQmHttpRouter router;
  std::vector<std::string> users;
  router.OnSetUser = [&](const std::string& email) { users.push_back(email); };
  router.RegisterJsonRoute("fail", [](HttpRequest&, const qmjson::IJsonObject*, TSimpleResponse& r, HttpResponse&) {
    // Set before the throw so that the test can see what the handler had filled in up to that
    // point.
    r.msg = "half done";
    throw std::runtime_error("boom");
  });
  HttpRequest request;
  HttpResponse response;
  request.SetCommand("POST");
  request.SetDocument("/fail");
  request.SetPostData("{\"user\":{\"email\":\"a@b\"}}");
  EXPECT_THROW(router.Route(nullptr, request, response), std::runtime_error);
  EXPECT_EQ(users, (std::vector<std::string>{"a@b", ""}));
  EXPECT_NE(response.ContentText().find("half done"), std::string::npos);
}

TEST(Router, FileRouteAnswersHeadGetAndMissingFile) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("qm_router_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "page.txt";
  // The temporary stream closes at the end of this statement, so all ten bytes are on disk before
  // a route reads the file's size.
  std::ofstream(file, std::ios::binary) << "0123456789";
  TQmHttpRouter router;
  // The brackets make the frame visible: the text for the missing file must have passed through
  // this hook.
  router.OnPageFrame = [](plat::net::HttpContext*, const std::string& body) { return "[" + body + "]"; };
  router.RegisterFileRoute("file", file);
  // Registering a path that does not exist is accepted; the absence shows up in the answer to a
  // request.
  router.RegisterFileRoute("gone", dir / "missing.txt");

  HttpRequest request;
  HttpResponse head;
  // Lower case on purpose: the method is recognised regardless of case. HEAD reports the length
  // and type of the file but attaches no stream.
  request.SetCommand("head");
  request.SetDocument("/file");
  ASSERT_TRUE(router.Route(nullptr, request, head));
  EXPECT_EQ(head.ResponseNo(), 200);
  EXPECT_EQ(head.ContentLength(), 10);
  EXPECT_EQ(head.ContentType(), "text/plain");
  EXPECT_FALSE(head.ContentStream());

  HttpResponse get;
  request.SetCommand("GET");
  ASSERT_TRUE(router.Route(nullptr, request, get));
  EXPECT_EQ(get.ContentDisposition(), "inline");
  EXPECT_EQ(get.ContentLength(), 10);

  HttpResponse missing;
  request.SetDocument("/gone");
  // True although the status is 404, because a route did take the path. Only an unmatched path
  // gives false.
  ASSERT_TRUE(router.Route(nullptr, request, missing));
  EXPECT_EQ(missing.ResponseNo(), 404);
  EXPECT_EQ(missing.ContentText(), "[<h1>Requested file is unavailable.</h1>]");
  std::filesystem::remove_all(dir);
}

// The JSON forms of a route and of the table, read back by jq: one member per field, a pattern's
// backslash escaped, handlers null, the routes in registration order.
TEST(Router, RoutesAndTableAsJson) {
  QM_REQUIRE_TOOL("jq");
  TQmHttpRouter router;
  router.RegisterRoute("/api/v1/cells/battery/(\\d)/", nullptr);
  router.RegisterJsonRoute("api/v1/\"q\"", nullptr);
  router.RegisterFileRoute("docs", "/tmp/a b.txt");
  const auto routes = router.Routes();
  ASSERT_EQ(routes.size(), 3u);
  // Feeds the JSON to jq's standard input, so a parser other than the project's own reads it. The
  // filter is quoted for the shell since it holds pipes, brackets and blanks. With -c the result
  // is one compact line, and its line end is part of the expected strings.
  auto jq = [](qmjson::IJsonObject json, const std::string& filter) {
    return qmtest::Run("jq -c " + qmtest::ShellQuote(filter), json->AsJSonUtf8(false, true)).output;
  };
  // The outer slashes of the registered pattern are gone. Its single backslash is doubled by JSON
  // and doubled again in the C++ literal, which makes four here.
  EXPECT_EQ(jq(routes[0]->ToJson(), "[.Prefix, .Filename, .Callback]"), "[\"api/v1/cells/battery/(\\\\d)\",\"\",null]\n");
  EXPECT_EQ(jq(routes[1]->ToJson(), "[.Prefix, .Callback, (keys | length)]"), "[\"api/v1/\\\"q\\\"\",null,3]\n");
  EXPECT_EQ(jq(routes[2]->ToJson(), ".Filename"), "\"/tmp/a b.txt\"\n");
  EXPECT_EQ(jq(router.ToJson(), "[(.fRoutes | map(.Prefix)), .OnSetUser]"),
            "[[\"api/v1/cells/battery/(\\\\d)\",\"api/v1/\\\"q\\\"\",\"docs\"],null]\n");
}

// Empty text gives no pieces at all, but a delimiter at the end adds an empty one. Blanks and tabs
// separate too, and a run of them counts once. Double quotes hide a delimiter and are dropped from
// the piece.
TEST(SplitDelimited, PiecesLikeDelimitedText) {
  struct Case {
    const char* text;
    Params pieces;
  };
  const Case cases[] = {
      {"", {}},
      {"a/b", {"a", "b"}},
      {"a//b", {"a", "", "b"}},
      {"a/", {"a", ""}},
      {" a  b ", {"a", "b"}},
      {"\"x/y\"/z", {"x/y", "z"}},
      {"a\tb", {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitDelimited(c.text, '/'), c.pieces);
  }
}

// The last segment counts as a file name only if it has a dot; otherwise it belongs to the path,
// as in "/x/y/z". The extension starts at the last dot, so "a.b.b" splits into "a.b" and "b". A
// query is cut off first.
TEST(TUriParser, PartsOfAPath) {
  struct Case {
    const char* uri;
    // Expected values in the order path, full file name, name without extension, extension without
    // its dot.
    TUriParts parts;
  };
  const Case cases[] = {
      {"/alarms/app.js", {"alarms", "app.js", "app", "js"}},
      {"/alarms/", {"alarms", "", "", ""}},
      {"/alarms", {"alarms", "", "", ""}},
      {"/", {"", "", "", ""}},
      {"", {"", "", "", ""}},
      {"/battery/2.json?x=1", {"battery", "2.json", "2", "json"}},
      {"/a.b.b", {"", "a.b.b", "a.b", "b"}},
      {"/x/y/z", {"x/y/z", "", "", ""}},
      {"/a b/c.txt", {"a", "", "", ""}},  // a blank ends the path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto p = TUriParser::Parse(c.uri);
    EXPECT_EQ(p.path, c.parts.path);
    EXPECT_EQ(p.fullFileName, c.parts.fullFileName);
    EXPECT_EQ(p.fileName, c.parts.fileName);
    EXPECT_EQ(p.fileExt, c.parts.fileExt);
  }
}

TEST(TQmJSONSerializer, AnswerEnvelopes) {
  TSimpleResponse empty;
  const auto e = qmjson::ParseJson(std::string_view(TQmJSONSerializer::Serialize(empty, false)));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->GetB(u"success"));
  // GetB also gives false for a default envelope, so this line checks the other half: data without
  // content is written as null, not as an empty string.
  EXPECT_EQ(qmjson::ValueTypeOf(e->GetN(u"data")), qmjson::stNull);
  EXPECT_TRUE(e->AsObject()) << "data member present";

  TResponseObject command;
  command.id = 7;
  command.data = "{\"a\":\"b\"}";
  // With true the result is escaped for placing inside a JSON string, as done below. Each quote
  // then follows a backslash, so the plain sequence "id" with both quotes cannot occur.
  const std::string escaped = TQmJSONSerializer::Serialize(command, true);
  EXPECT_EQ(escaped.find("\"id\""), std::string::npos) << "quotes escaped: " << escaped;
  // The escaped text decodes back, as a JSON string, to the object's JSON.
  const auto wrapped = qmjson::ParseJson(std::string_view("{\"t\":\"" + escaped + "\"}"));
  ASSERT_TRUE(wrapped);
  const auto inner = qmjson::ParseJson(wrapped->GetS(u"t"));
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->GetI(u"id"), 7);
  EXPECT_EQ(inner->GetS(u"data.a"), u"b");

  TResponseListOwned list;
  list.success = true;
  // The size is 21474836480, beyond 32 bits, so a narrowing anywhere on the way out or back would
  // show. The name holds a backslash and quotes to exercise the escaping.
  list.data.push_back({0, "a\\b \"c\".dis", int64_t{5} << 32, 1700000000});
  const auto l = qmjson::ParseJson(std::string_view(TQmJSONSerializer::Serialize(list, false)));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->GetS(u"data[0].name"), u"a\\b \"c\".dis");
  EXPECT_EQ(l->GetI(u"data[0].size"), int64_t{5} << 32);
  EXPECT_EQ(l->GetI(u"data[0].modified"), 1700000000);

  TWSResponse ws;
  ws.id = 3;
  ws.code = 404;
  ws.contentTransferEncoding = "base64";
  const auto w = qmjson::ParseJson(std::string_view(TQmJSONSerializer::Serialize(ws, false)));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->GetI(u"code"), 404);
  // The length was never set, so this is its default, written out as -1 and not left out or turned
  // into zero.
  EXPECT_EQ(w->GetI(u"contentLength"), -1);
  EXPECT_EQ(w->GetS(u"contentTransferEncoding"), u"base64");
}

}  // namespace
