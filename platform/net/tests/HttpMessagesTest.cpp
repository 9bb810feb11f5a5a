#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/net/DescriptorLimit.h"
#include "platform/net/HttpMessages.h"
#include "platform/net/NetErrors.h"
#include "platform/net/tests/NetTestSupport.h"

using namespace plat::net;

TEST(HttpMessages, RequestTargets) {
  struct Case {
    const char* target;
    bool ok;
    const char* document;
    const char* query;
    std::vector<std::string> params;
  } cases[] = {
      {"/", true, "/", "", {}},
      {"/alarms/app.js", true, "/alarms/app.js", "", {}},
      {"/a%20b/%C3%A9?x=1&y=a+b%26c", true, "/a b/\xC3\xA9", "x=1&y=a+b%26c", {"x=1", "y=a b&c"}},
      // "+" is a blank only in the query; "%2e%2e" decodes (callers check the path afterwards).
      {"/a+b/%2e%2e/x", true, "/a+b/../x", "", {}},
      {"/api/v1/alarms?start=0&limit=25&", true, "/api/v1/alarms", "start=0&limit=25&",
       {"start=0", "limit=25", ""}},
      {"/x?", true, "/x", "", {}},
      {"http://example.com:8080/p/q?k=v", true, "/p/q", "k=v", {"k=v"}},
      {"HTTP://host", true, "/", "", {}},
      {"*", true, "*", "", {}},
      {"relative", false, "", "", {}},
      {"", false, "", "", {}},
      {"/a%2", false, "", "", {}},
      {"/a%zz", false, "", "", {}},
      {"/a%00b", false, "", "", {}},
      {"/a?x=%4g", false, "", "", {}},
      {"/a?x=%00", false, "", "", {}},
      {"/a b", false, "", "", {}},
      {"/a\tb", false, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpRequest r;
    r.SetDocument("/before");
    ASSERT_EQ(r.SetTarget(c.target), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.Document(), "/before");  // a refused target changes nothing
      continue;
    }
    EXPECT_EQ(r.URI(), c.target);
    EXPECT_EQ(r.Document(), c.document);
    EXPECT_EQ(r.QueryParams(), c.query);
    EXPECT_EQ(r.Params(), c.params);
  }
  HttpRequest r;
  ASSERT_TRUE(r.SetTarget("/x?Start=5&limit=&limit=9"));
  EXPECT_EQ(r.Param("start"), "5");  // names without regard to case, first entry wins
  EXPECT_EQ(r.Param("limit"), "");
  EXPECT_EQ(r.Param("missing"), "");
}

TEST(HttpMessages, BasicCredentials) {
  struct Case {
    const char* header;
    bool exists;
    const char* user;
    const char* password;
  } cases[] = {
      {"Basic cXVlbGxtYXJrOnF1aWJmZW4=", true, "quellmark", "quibfen"},
      {"basic   UXVlbGxNYXJrOnF1aWJmZW4", true, "QuellMark", "quibfen"},  // no fill characters
      {"Basic dTpwOnE6", true, "u", "p:q:"},                              // password keeps ':'
      {"Basic Og==", true, "", ""},
      {"Basic dXNlcg==", false, "", ""},  // no colon
      {"Basic !!!!", false, "", ""},
      {"Basic Q", false, "", ""},
      {"Bearer abc", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    HttpRequest r;
    r.SetAuthorization(c.header);
    EXPECT_EQ(r.AuthExists(), c.exists);
    EXPECT_EQ(r.AuthUsername(), c.user);
    EXPECT_EQ(r.AuthPassword(), c.password);
  }
}

TEST(HttpMessages, ContentTypeAndCharSet) {
  HttpRequest req;
  req.SetContentType("application/json; charset=\"UTF-8\"");
  EXPECT_EQ(req.ContentType(), "application/json");
  EXPECT_EQ(req.CharSet(), "UTF-8");

  HttpResponse res;
  res.SetContentType("text/html; charset=utf-8");
  EXPECT_EQ(res.ContentType(), "text/html");
  EXPECT_EQ(res.CharSet(), "utf-8");
  res.SetContentType("application/json");  // a type without charset keeps the charset
  EXPECT_EQ(res.ContentType(), "application/json");
  EXPECT_EQ(res.CharSet(), "utf-8");
  res.SetContentType("");  // clearing the type clears both
  EXPECT_EQ(res.ContentType(), "");
  EXPECT_EQ(res.CharSet(), "");

  EXPECT_EQ(MimeTypeOf("ALARMS/INDEX.HTML"), "text/html");
  EXPECT_EQ(MimeTypeOf("app.js"), "text/javascript");
  EXPECT_EQ(MimeTypeOf("a.b.PNG"), "image/png");
  EXPECT_EQ(MimeTypeOf("history2023.his"), "application/octet-stream");
  EXPECT_EQ(MimeTypeOf("dir.css/noext"), "application/octet-stream");
  EXPECT_EQ(HtmlEscape("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");
}

TEST(HttpMessages, HeaderListReplacesAndRemovesWithoutRegardToCase) {
  HeaderList h;
  h.Add("Expires", "0");
  h.Add("X-A", "1");
  h.Add("x-a", "2");
  h.Set("X-a", "3");
  EXPECT_EQ(h.Count(), 2u);
  EXPECT_EQ(h.Value("X-A"), "3");
  h.Remove("EXPIRES");
  EXPECT_FALSE(h.Has("Expires"));
  h.Set("Cache-Control", "No-Cache");
  EXPECT_EQ(h.Fields().back().first, "Cache-Control");
}

TEST(HttpMessages, ServeFileFillsWhatIsNotSet) {
  HttpResponse res;
  EXPECT_THROW(res.ServeFile("/nonexistent/file.dis"), std::runtime_error);
  EXPECT_FALSE(res.HasAnswer());
  res.Redirect("/alarms/");
  EXPECT_EQ(res.ResponseNo(), 302);
  EXPECT_EQ(res.Location(), "/alarms/");
}

// A file whose descriptor would take one of the descriptors that its server leaves free is not
// served: the file is closed again and the answer stays unset. Without spare descriptors (a
// response of no server) and within them it is served.
TEST(HttpMessages, ServeFileLeavesTheSpareDescriptors) {
  qmtest::TempDir dir;
  const auto file = dir / "run1.dis";
  qmtest::WriteFile(file, "12345");
  const size_t open = nettest::OpenDescriptors();
  {
    HttpResponse res;
    res.SetSpareDescriptors(1 << 30);
    EXPECT_THROW(res.ServeFile(file), DescriptorsExhausted);
    EXPECT_FALSE(res.HasAnswer());
    EXPECT_EQ(nettest::OpenDescriptors(), open);
  }
  for (int spare : {0, kFreeDescriptors}) {
    SCOPED_TRACE(spare);
    HttpResponse res;
    res.SetSpareDescriptors(spare);
    EXPECT_EQ(res.ServeFile(file), 5);
    ASSERT_TRUE(res.ContentStream());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*res.ContentStream()), {}), "12345");
    EXPECT_EQ(nettest::OpenDescriptors(), open + 1);
  }
  EXPECT_EQ(nettest::OpenDescriptors(), open);
}

// Random request targets and credentials: never a crash; an accepted target decodes to a
// document without NUL bytes.
TEST(HttpMessages, FuzzedTargetsAndCredentials) {
  std::mt19937 rng(7001);
  using namespace std::string_literals;
  const std::string alphabet = "/%?&=+#:*aZ09.\\\x00\xff\r\n "s;
  const std::vector<std::string> seeds = {"/api/v1/alarms?start=0&limit=25", "/a%20b?x=%41",
                                          "http://h/p?q", "Basic cXVlbGxtYXJrOnF1aWJmZW4="};
  for (int i = 0; i < 5000; ++i) {
    std::string text = seeds[static_cast<size_t>(i) % seeds.size()];
    for (int e = 0, n = 1 + static_cast<int>(rng() % 6); e < n; ++e) {
      size_t pos = rng() % (text.size() + 1);
      if (rng() % 2) text.insert(pos, 1, alphabet[rng() % alphabet.size()]);
      else if (pos < text.size()) text[pos] = static_cast<char>(rng() % 256);
    }
    HttpRequest r;
    if (r.SetTarget(text)) {
      ASSERT_EQ(r.Document().find('\0'), std::string::npos) << text;
      for (const auto& p : r.Params()) ASSERT_EQ(p.find('\0'), std::string::npos) << text;
    }
    r.SetAuthorization(text);
    if (!r.AuthExists()) {
      ASSERT_TRUE(r.AuthUsername().empty());
      ASSERT_TRUE(r.AuthPassword().empty());
    }
    r.SetContentType(text);
  }
}
