// The request front over a program folder made for the test: static files, file lists and file
// answers, history and log files, data files by name, battery JSON, authorisation, the status
// pages with their built-in and replacement templates; no URL path reaches a file outside its
// folder, and names in listings are escaped.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "net/WebResources.h"
#include "net/qmWebFront.h"
#include "platform/net/HttpMessages.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

namespace {

using plat::net::HttpRequest;
using plat::net::HttpResponse;

// What the tests compare of one response, copied out so that it outlives the request, the context
// and the stream it came from. A length of -1 stands until Get fills it in.
struct Answer {
  int status = 0;
  std::string type, body, location, realm, disposition;
  int64_t length = -1;
};

// Each test gets its own folder, front and flags. The front's callbacks capture the fixture and
// read its members at each call, so a test changes the behaviour of a running front by setting a
// member.
class WebFrontFixture : public ::testing::Test {
 protected:
  // The ini file lies in the program folder but outside "www" and "logfiles". Its text is the
  // marker that the containment tests search for, so no other file here may hold it.
  void SetUp() override {
    const auto& root = dir.path();
    std::filesystem::create_directories(root / "www" / "sub");
    std::filesystem::create_directories(root / "logfiles");
    qmtest::WriteFile(root / "quellmark.ini", "SECRET-INI");
    qmtest::WriteFile(root / "www" / "index.html", "<p>root index</p>");
    qmtest::WriteFile(root / "www" / "sub" / "index.htm", "<p>sub index</p>");
    // The mixed-case name, like the upper-case names requested later, matters on a file system
    // that tells letter cases apart.
    qmtest::WriteFile(root / "www" / "Logo.TXT", "logo");
    qmtest::WriteFile(root / "www" / "plain.txt", "plain text");
    qmtest::WriteFile(root / "history2023.his", "HIS2023");
    qmtest::WriteFile(root / "logfiles" / "QM20260101.log", "log line");
    // Three discharge files, the newest last written.
    for (const char* name : {"old.dis", "mid.dis", "a<b>.dis"}) {
      qmtest::WriteFile(root / name, std::string("DIS ") + name);
      // The counter spaces the files an hour apart: "old.dis" is 10 hours old, "mid.dis" 9 and
      // "a<b>.dis" 8. Newest first, they have the indices 2, 1 and 0, which the tests below rely
      // on; files written in quick succession could share a time and leave the order open.
      const auto t = std::filesystem::file_time_type::clock::now() - std::chrono::hours(10) +
                     std::chrono::hours(files++);
      std::filesystem::last_write_time(root / name, t);
    }
    MakeFront();
  }

  // Builds the front over the folders that SetUp has filled.
  void MakeFront() {
    TQmWebFrontSetup setup;
    setup.ProgramFolder = dir.path();
    setup.LogFolder = dir.path() / "logfiles";
    setup.AuthRequired = [this] { return authRequired; };
    setup.Scanning = [this] { return scanning; };
    // One battery makes 0 the only valid battery index, and two strings below make 0 and 1 the
    // valid string indices. The tests go one past these bounds.
    setup.BatteryCount = [] { return 1; };
    setup.StringCount = [](int) { return 2; };
    setup.BatteryJson = [](int i) { return "{\"id\":" + std::to_string(i) + "}"; };
    // The argument is ignored, so "/log/today" answers this one file whatever day the test runs
    // on.
    setup.LogFileName = [this](int) { return dir.path() / "logfiles" / "QM20260101.log"; };
    setup.FindResource = FindWebResource;
    front = std::make_unique<TQmWebFront>(setup);
  }

  // Runs one request through the handler directly, with no socket and with a new context each
  // time, so nothing kept in a context carries over from one call to the next.
  Answer Get(const std::string& target, const std::string& method = "GET", const std::string& auth = "") {
    HttpRequest request;
    HttpResponse response;
    request.SetCommand(method);
    // A target that the parser refuses fails the test here, but the request is still made; the
    // fuzz test calls SetTarget itself because there a refusal is expected.
    EXPECT_TRUE(request.SetTarget(target)) << target;
    if (!auth.empty()) request.SetAuthorization(auth);
    auto context = front->MakeContext();
    front->HTTPServerCommandGet(*context, request, response);
    Answer a;
    // A response that names a realm counts as 401 whatever number it carries.
    a.status = response.AuthRealm().empty() ? response.ResponseNo() : 401;
    a.type = response.ContentType();
    a.location = response.Location();
    a.realm = response.AuthRealm();
    a.disposition = response.ContentDisposition();
    a.length = response.ContentLength();
    // File answers come as a stream and pages as text. The stream is read to its end here, while
    // the response that holds it still exists.
    if (response.ContentStream()) {
      std::ostringstream all;
      all << response.ContentStream()->rdbuf();
      a.body = all.str();
    } else {
      a.body = response.ContentText();
    }
    // Done last, so a redirect counts as 302 over whatever status was worked out above.
    if (!response.Location().empty()) a.status = 302;
    return a;
  }

  // Declared before the front, so it is destroyed after it: the front never outlives the folder it
  // reads.
  qmtest::TempDir dir;
  int files = 0;
  bool authRequired = false, scanning = false;
  std::unique_ptr<TQmWebFront> front;
};

// Sends one request for each branch of the chain and checks the status and a telling piece of the
// body. The rows share one front, so they also show that no request spoils the next.
TEST_F(WebFrontFixture, FallbackChainTable) {
  struct Case {
    const char* target;
    const char* method;
    int status;
    const char* bodyHas;  // empty: not checked
  };
  // The three battery rows separate the checks: 0 is valid, 5 is a number past the single battery
  // and gives 404, and x is no number and gives 400. Likewise "/discharges/99" is out of range
  // with three files, while "/discharges/x" is no index at all; both give the same 404.
  const Case cases[] = {
      {"/", "GET", 200, "<p>root index</p>"},
      {"/sub", "GET", 302, ""},
      {"/sub/", "GET", 200, "<p>sub index</p>"},
      {"/plain.txt", "GET", 200, "plain text"},
      {"/discharges", "GET", 200, "<TABLE><TBODY>"},
      {"/discharges/0", "GET", 200, "DIS a<b>.dis"},  // newest first
      {"/discharges/2", "GET", 200, "DIS old.dis"},
      {"/discharges/99", "GET", 404, "Requested file is unavailable."},
      {"/discharges/x", "GET", 404, "Requested file is unavailable."},
      {"/recharges", "GET", 200, "System is not scanning"},  // empty listing: the status page
      {"/history/2023", "GET", 200, "HIS2023"},
      {"/history/abc", "GET", 404, "Requested file is unavailable."},
      {"/log/today", "GET", 200, "log line"},
      {"/log/20260101", "GET", 200, "log line"},
      {"/logs", "GET", 200, "Logs/0"},
      {"/logs/abc", "GET", 404, "Requested file is unavailable."},
      {"/servefile/OLD.DIS", "GET", 200, "DIS old.dis"},  // any letter case
      {"/battery/0.json", "GET", 200, "{\"id\":0}"},
      {"/battery/5.json", "GET", 404, "Battery not found at index: 5"},
      {"/battery/x.json", "GET", 400, "Non-numeric battery index specified: x"},
      {"/anything", "GET", 200, "System is not scanning"},
      {"/battery1", "GET", 200, "System is not scanning"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Answer a = Get(c.target, c.method);
    EXPECT_EQ(a.status, c.status);
    if (*c.bodyHas) {
      EXPECT_NE(a.body.find(c.bodyHas), std::string::npos) << a.body.substr(0, 300);
    }
    EXPECT_EQ(a.body.find("<#"), std::string::npos) << "no tag stays in a page";
  }
  // The table checks neither location nor type, so one example of each kind is checked here.
  EXPECT_EQ(Get("/sub").location, "/sub/");
  EXPECT_EQ(Get("/log/today").type, "text/plain");
  EXPECT_EQ(Get("/battery/0.json").type, "application/json");
}

// The test folder has no "alarms" folder under "www", so these answers can only come from
// FindWebResource.
TEST_F(WebFrontFixture, WebClientResources) {
  const Answer redirect = Get("/alarms");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.location, "/alarms/");
  // Sent by hand and not through Get, because Answer does not keep the character set.
  HttpRequest request;
  HttpResponse response;
  request.SetCommand("GET");
  request.SetTarget("/alarms/");
  auto context = front->MakeContext();
  front->HTTPServerCommandGet(*context, request, response);
  EXPECT_EQ(response.ContentType(), "text/html");
  EXPECT_EQ(response.CharSet(), "utf-8");
  EXPECT_EQ(response.ContentText(), *FindWebResource("ALARMS/INDEX.HTML"));
  EXPECT_NE(response.ContentText().find("app.js"), std::string::npos);
  // The URL, the resource name here and the upper-case one above are spelled differently on
  // purpose: a resource is found in any letter case.
  EXPECT_EQ(Get("/ALARMS/App.Js").body, *FindWebResource("alarms/app.js"));
  EXPECT_NE(Get("/alarms/style.css").body.find("border-collapse"), std::string::npos);
  // An unknown name gives a null pointer, so a caller must test the result before it dereferences
  // it, as the lines above do only for names known to exist.
  EXPECT_EQ(FindWebResource("ALARMS/NONE.JS"), nullptr);
}

// Both redirects (a folder of "www" and the web client) carry the decoded path encoded again: an
// escaped line break in the URL stays "%0D%0A" and never becomes a header line of its own.
TEST_F(WebFrontFixture, RedirectsCarryThePathPercentEncoded) {
  // The folders really exist under these names, one with a raw line break and one with a space and
  // a percent sign. Otherwise the requests for them would not reach the redirect for folders at
  // all.
  for (const char* folder : {"x\r\nX-Injected", "a b%c"}) {
    std::filesystem::create_directories(dir.path() / "www" / folder);
    qmtest::WriteFile(dir.path() / "www" / folder / "index.htm", "folder index");
  }
  // Each location is the target decoded, encoded again and given a slash. "/a%20b%25c" becomes the
  // folder "a b%c" and goes back out as "/a%20b%25c/"; "%0a" returns as "%0A", which shows that
  // the path was encoded anew and not copied from the request.
  const std::pair<const char*, const char*> cases[] = {
      {"/alarms", "/alarms/"},
      {"/alarms%0D%0ASet-Cookie:%20session=attacker", "/alarms%0D%0ASet-Cookie:%20session=attacker/"},
      {"/alarms%0aX", "/alarms%0AX/"},
      {"/sub", "/sub/"},
      {"/x%0D%0AX-Injected", "/x%0D%0AX-Injected/"},
      {"/a%20b%25c", "/a%20b%25c/"},
  };
  for (const auto& [target, location] : cases) {
    SCOPED_TRACE(target);
    const Answer a = Get(target);
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.location, location);
  }
}

TEST_F(WebFrontFixture, HeadOfAFileGivesItsLengthAndNoBody) {
  const Answer a = Get("/discharges/0", "HEAD");
  EXPECT_EQ(a.status, 200);
  // The length is that of the whole file, 12 bytes here, although none of them is sent.
  EXPECT_EQ(a.length, static_cast<int64_t>(std::string("DIS a<b>.dis").size()));
  EXPECT_TRUE(a.body.empty());
}

// The file name contains markup characters, so it would open a B element if it were written as it
// stands. The link is built from the index, which needs no escaping.
TEST_F(WebFrontFixture, ListingNamesAreEscaped) {
  const Answer a = Get("/discharges");
  EXPECT_NE(a.body.find("a&lt;b&gt;.dis"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("a<b>.dis"), std::string::npos);
  EXPECT_NE(a.body.find("HREF=\"/discharges/0\""), std::string::npos);
}

TEST_F(WebFrontFixture, NoPathLeavesItsFolder) {
  // Already decoded once by the request parser; %252e arrives as %2e and /servefile/ decodes again.
  const char* targets[] = {
      "/../quellmark.ini",         "/www/../quellmark.ini",       "/servefile//etc/passwd",
      "/servefile/../quellmark.ini", "/servefile/%252e%252e/quellmark.ini", "/servefile/quellmark.ini",
      "/log/../../x",              "/log/../quellmark",           "/logs/../quellmark.ini",
      "/history/../quellmark.ini", "/www/%2e%2e/quellmark.ini",   "/%2e%2e/quellmark.ini",
      "/www/..%5cquellmark.ini",   "/sub/../../quellmark.ini",    "/discharges/../quellmark.ini",
      "/www/%252e%252e/quellmark.ini",
  };
  // The status is not checked, since a refused path may end as a 404 or as an ordinary status
  // page. What counts is that neither the ini marker nor "root:", which begins a line of a Unix
  // password file, appears.
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    const Answer a = Get(target);
    EXPECT_EQ(a.body.find("SECRET-INI"), std::string::npos);
    EXPECT_EQ(a.body.find("root:"), std::string::npos);
  }
  // An empty path is the refusal: for a step to the parent, an absolute path, a backslash and an
  // embedded zero byte.
  EXPECT_TRUE(ResolveInFolder(dir.path(), "../x").empty());
  EXPECT_TRUE(ResolveInFolder(dir.path(), "/etc/passwd").empty());
  EXPECT_TRUE(ResolveInFolder(dir.path(), "www\\index.html").empty());
  // The length is given because the name has 14 characters before the zero byte and one after it.
  // Without it the string would end at the zero and be a valid name.
  EXPECT_TRUE(ResolveInFolder(dir.path(), std::string("www/index.html\0x", 16)).empty());
  // Letter case is ignored when names are matched, and the result has the spelling found on disk,
  // not the one asked for.
  EXPECT_EQ(ResolveInFolder(dir.path(), "WWW/INDEX.HTML"), dir.path() / "www" / "index.html");
}

TEST_F(WebFrontFixture, BasicAuthorisation) {
  // The front was built while this was false; it takes effect because the setup's callback is
  // asked again for each request.
  authRequired = true;
  // Encodes with the system's base64 tool, so the expected header does not depend on the program's
  // own code. The printf adds no line end and -w0 stops wrapping; either would change the header.
  auto basic = [](const std::string& user, const std::string& password) {
    return "Basic " + qmtest::Run("printf %s " + qmtest::ShellQuote(user + ":" + password) + " | base64 -w0").output;
  };
  struct Case {
    std::string auth;
    int status;
  };
  // The path is a file that is served without credentials when none are required, so a 401 here
  // comes from the authorisation alone.
  for (const Case& c : {Case{basic("QuellMark", "quibfen"), 200}, Case{basic("quellmark", "Quibfen"), 401},
                        Case{"", 401}, Case{basic("admin", "quibfen"), 401}}) {
    SCOPED_TRACE(c.auth);
    const Answer a = Get("/plain.txt", "GET", c.auth);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(a.realm, "Quellmark Web Interface");
      EXPECT_NE(a.body.find("Access denied"), std::string::npos);
    }
  }
}

TEST_F(WebFrontFixture, StatusPagesAndReplacementTemplate) {
  Answer stopped = Get("/");
  // With the file gone, "/" has no static page to answer and falls through to the status page.
  std::filesystem::remove(dir.path() / "www" / "index.html");
  for (const char* target : {"/", "/battery/1", "/anything"}) {
    SCOPED_TRACE(target);
    stopped = Get(target);
    // Comparing with 0 and not just with npos requires the refresh tag to be the very start of the
    // page.
    EXPECT_EQ(stopped.body.find("<META HTTP-EQUIV=\"refresh\" Content=\"10\"><HTML>"), 0u) << stopped.body;
    EXPECT_NE(stopped.body.find("System is not scanning"), std::string::npos);
    EXPECT_NE(stopped.body.find("</BODY></HTML>"), std::string::npos);
  }
  // The same front now answers the scanning pages; it is not built again.
  scanning = true;
  EXPECT_NE(Get("/").body.find("System Status"), std::string::npos);
  EXPECT_NE(Get("/battery0").body.find("String Summary"), std::string::npos);
  EXPECT_NE(Get("/battery0/string1").body.find("Individual Cell Readings"), std::string::npos);
  // With two strings, index 1 is the last that has cell readings; index 2 is out of range and its
  // page must not show them.
  EXPECT_EQ(Get("/battery0/string2").body.find("Individual Cell Readings"), std::string::npos);
  // A template put in the program folder while the front runs replaces the built-in page at the
  // next request.
  qmtest::WriteFile(dir.path() / "SystemStatusPage.HTM", "<p>own status page</p>");
  EXPECT_NE(Get("/").body.find("<p>own status page</p>"), std::string::npos);
  EXPECT_NE(Get("/info").body.find("<META HTTP-EQUIV=\"refresh\" Content=\"10\">"), std::string::npos);
  EXPECT_NE(Get("/configuration").body.find("System Configuration"), std::string::npos);
}

// Calls the file API's handler directly with the parts of its path: a file type, then an optional
// index. The type alone gives a JSON list, and with an index the file itself.
TEST_F(WebFrontFixture, FileApiTable) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* bodyHas;
  };
  const Case cases[] = {
      {{"dis"}, 200, "\"name\":\"a<b>.dis\""},
      {{"DIS"}, 404, "Missing or unrecognized file type specified."},  // keys are case-sensitive
      {{}, 404, "Missing or unrecognized file type specified."},
      {{"xyz"}, 404, "Missing or unrecognized file type specified."},
      {{"his", "abc"}, 404, "Invalid file index specified: abc"},
      {{"his", "7"}, 404, "Invalid file index specified: 7"},
      {{"log", "0"}, 200, "log line"},
      {{"dis", "2"}, 200, "DIS old.dis"},
  };
  for (const auto& c : cases) {
    // The case without arguments has no first element to name in the trace.
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    HttpRequest request;
    HttpResponse response;
    // The handler is given no context, so it must work without one for these arguments.
    front->OnHttpRequestApiFiles(nullptr, request, response, c.args);
    EXPECT_EQ(response.ResponseNo(), c.status);
    // Lists and errors arrive as text and files as a stream, so the stream replaces the text when
    // there is one.
    std::string body = response.ContentText();
    if (response.ContentStream()) {
      std::ostringstream all;
      all << response.ContentStream()->rdbuf();
      body = all.str();
    }
    EXPECT_NE(body.find(c.bodyHas), std::string::npos) << body;
  }
}

// The log's pages answer a log as UTF-8 text with its charset, so that a browser or an editor reads
// every language in it: a log the program wrote on a UTF-8 system as its bytes stand, and an older
// one (Windows-1252, with escapes for what that set lacked) as the text it was logged as, by the
// front's pages and the file API, with the length of what they send. Before, the bytes went as
// they were, "text/plain" without a charset, and a Japanese line read "\u30BB\u30EB".
TEST_F(WebFrontFixture, LogPagesAnswerEveryLanguageAsUtf8Text) {
  // Fixes the locale for this test, so that the result does not depend on the settings of the
  // computer it runs on.
  qmtest::ScopedEnv utf8("LC_ALL", "C.UTF-8");
  const std::string japanese = "\xE3\x82\xBB\xE3\x83\xAB 3 \xE3\x81\xAE\xE9\x9B\xBB\xE5\x9C\xA7\xE3\x81\x8C\xE9\xAB\x98\xE3\x81\x84";
  const std::string now = "12:00:01 " + japanese + "\r\n12:00:02 C:\\u005Cu0041\r\n";
  // One byte for each accented letter, and escapes for the two Japanese characters. The literal is
  // split after \xB0 because the compiler would otherwise take the following C as a third hex
  // digit.
  const std::string older = "12:00:01 \xC9l\xE9ment 25 \xB0" "C \\u30BB\\u30EB\r\n12:00:02 C:\\u005Cu0041\r\n";
  const std::string olderText =
      "12:00:01 \xC3\x89l\xC3\xA9ment 25 \xC2\xB0" "C \xE3\x82\xBB\xE3\x83\xAB\r\n12:00:02 C:\\u0041\r\n";
  const std::string plain = "12:00:01 " + japanese + "\r\n";
  const auto logs = dir.path() / "logfiles";
  // Replaces the file that SetUp wrote, so there are three logs and not four.
  qmtest::WriteFile(logs / "QM20260101.log", older);
  qmtest::WriteFile(logs / "QM20260102.log", now);
  qmtest::WriteFile(logs / "QM20260103.log", plain);
  // Newest first in the list: 3, 2, 1.
  for (int day = 1; day <= 3; ++day)
    std::filesystem::last_write_time(logs / ("QM2026010" + std::to_string(day) + ".log"),
                                     std::filesystem::file_time_type::clock::now() + std::chrono::hours(day));
  EXPECT_NE(Get("/logs").body.find("Logs/2"), std::string::npos);  // the listing takes the three files
  // "/log/" takes a date and "/logs/" an index into the newest-first list, so "/log/20260101" and
  // "/logs/2" must give the same text.
  const struct {
    const char* page;
    std::string text;
  } cases[] = {
      {"/log/20260101", olderText}, {"/logs/2", olderText},       {"/log/today", olderText},
      {"/log/20260102", "12:00:01 " + japanese + "\r\n12:00:02 C:\\u0041\r\n"},
      {"/log/20260103", plain},     {"/logs/0", plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    for (const char* method : {"GET", "HEAD"}) {
      HttpRequest request;
      HttpResponse response;
      request.SetCommand(method);
      request.SetTarget(c.page);
      auto context = front->MakeContext();
      front->HTTPServerCommandGet(*context, request, response);
      EXPECT_EQ(response.ResponseNo(), 200);
      EXPECT_EQ(response.ContentType(), "text/plain");
      EXPECT_EQ(response.CharSet(), "utf-8");
      // Searching backwards from position 0 tests for a prefix. It stops before the day's last
      // digit, which differs between the files.
      EXPECT_EQ(response.ContentDisposition().rfind("attachment; filename=\"QM2026010", 0), 0u)
          << response.ContentDisposition();
      // The length is that of the converted text, not of the file: É grows from one byte to two,
      // while a six-character escape shrinks to three bytes. HEAD must give the same number as
      // GET.
      EXPECT_EQ(response.ContentLength(), static_cast<int64_t>(c.text.size()));
      std::ostringstream body;
      if (response.ContentStream()) body << response.ContentStream()->rdbuf();
      EXPECT_EQ(body.str(), std::string(method) == "GET" ? c.text : std::string());
    }
  }
  // The file API: the older log by its index, as text.
  HttpRequest request;
  HttpResponse response;
  front->OnHttpRequestApiFiles(nullptr, request, response, {"log", "2"});
  EXPECT_EQ(response.CharSet(), "utf-8");
  std::ostringstream body;
  if (response.ContentStream()) body << response.ContentStream()->rdbuf();
  EXPECT_EQ(body.str(), olderText);
}

// Files written in the hour that repeats when daylight saving ends, in a zone with summer time: the
// listing orders them by the instants they were written (the one of 02:20 standard time is newer
// than the one of 02:30 summer time) and gives those instants in UTC, as the file system keeps them.
TEST_F(WebFrontFixture, AFileListNamesTheInstantsItsFilesWereWrittenAlsoInTheRepeatedHour) {
  qmtest::ScopedTimeZone zone("Europe/Berlin");
  // The two instants are 50 minutes apart in UTC, but their local clock times run the other way,
  // 02:30 before 02:20. A list sorted by local time would therefore fail.
  const int64_t summer = plat::DateTimeToUnix(plat::EncodeDateTime(2026, 10, 25, 0, 30, 0, 0));  // 02:30 CEST
  const int64_t winter = plat::DateTimeToUnix(plat::EncodeDateTime(2026, 10, 25, 1, 20, 0, 0));  // 02:20 CET
  for (const auto& [name, at] : {std::pair{"first.rch", summer}, std::pair{"second.rch", winter}}) {
    const std::string path = (dir.path() / name).string();
    qmtest::WriteFile(path, name);
    // The first time is that of access, the second that of modification. Whole seconds are set
    // directly in UTC, so the list must give exactly these numbers back.
    const timespec times[2] = {{static_cast<time_t>(at), 0}, {static_cast<time_t>(at), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  HttpRequest request;
  HttpResponse response;
  front->OnHttpRequestApiFiles(nullptr, request, response, {"rch"});
  const auto files = nlohmann::json::parse(response.ContentText())["data"];
  // Stops the test before a short list is indexed below.
  ASSERT_EQ(files.size(), 2u) << response.ContentText();
  EXPECT_EQ(files[0]["name"], "second.rch");
  EXPECT_EQ(files[0]["modified"], winter);
  EXPECT_EQ(files[1]["name"], "first.rch");
  EXPECT_EQ(files[1]["modified"], summer);
}

TEST_F(WebFrontFixture, FuzzedPathsNeverCrashNorLeaveTheFolder) {
  // Paths of every branch of the chain with random edits; a good request is answered afterwards.
  const std::string seeds[] = {"/www/sub/index.htm", "/servefile/old.dis", "/log/20260101", "/logs/0",
                               "/history/2023",      "/discharges/1",       "/battery/0.json", "/info",
                               "/alarms%0D%0ASet-Cookie:%20a=b", "/sub%0A"};
  // The last argument of Mutate below offers the characters that paths and their escapes are built
  // from, such as those of %2e, %2f and %25.
  std::mt19937 rng(qmtest::FuzzSeed(3202));
  // Ten seeds share 2000 rounds, 200 each, and every third request is a HEAD.
  for (int i = 0; i < 2000; ++i) {
    const std::string target = qmtest::Mutate(seeds[i % std::size(seeds)], rng, "/.%\\?#:25ef");
    HttpRequest request;
    HttpResponse response;
    request.SetCommand(i % 3 ? "GET" : "HEAD");
    // A target that the parser refuses never gets to the front, so there is nothing to check.
    if (!request.SetTarget(target)) continue;
    auto context = front->MakeContext();
    front->HTTPServerCommandGet(*context, request, response);
    std::string body = response.ContentText();
    if (response.ContentStream()) {
      std::ostringstream all;
      all << response.ContentStream()->rdbuf();
      body = all.str();
    }
    ASSERT_EQ(body.find("SECRET-INI"), std::string::npos) << target;
    // Seeds with escaped line breaks lead to redirects, so the location and the custom headers are
    // checked for text that could not stand in a header line.
    ASSERT_TRUE(plat::net::IsSafeHeaderText(response.Location())) << target;
    for (const auto& [name, value] : response.CustomHeaders().Fields())
      ASSERT_TRUE(plat::net::IsSafeHeaderText(value)) << target;
  }
  EXPECT_EQ(Get("/history/2023").body, "HIS2023");
}

TEST(TqmHTTPThread, AutoRefreshHeaderAndIndices) {
  TqmHTTPThreadSetup setup;
  setup.WorkingFolder = std::filesystem::temp_directory_path() / "qm-no-such-folder";
  TqmHTTPThread context(setup);
  // The sign is dropped: -30 gives a refresh of 30 seconds.
  EXPECT_EQ(context.GetAutoRefreshHeader(-30).rfind("<META HTTP-EQUIV=\"refresh\" Content=\"30\"><HTML>", 0), 0u);
  EXPECT_EQ(BatteryIndexOf("/Battery12/String3"), 12);
  EXPECT_EQ(StringIndexOf("/Battery12/String3"), 3);
  // The number must follow the word directly, as in "/Battery12". The slash here marks the JSON
  // path, which is no battery page, and -1 says that there is no index.
  EXPECT_EQ(BatteryIndexOf("/battery/2"), -1);
  EXPECT_EQ(BatteryIndexOf("/system"), -1);
}

}  // namespace
