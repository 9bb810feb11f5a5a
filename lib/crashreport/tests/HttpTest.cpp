// The HTTP client against a Python web server that reads exactly the announced length and parses
// the multipart body with python3-multipart: form uploads, Basic and Digest challenges, redirects;
// and the XML text search of the tracker answers.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "lib/crashreport/qixExcept.h"
#include "lib/crashreport/qixHttp.h"
#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/qixSmtp.h"
#include "lib/crashreport/qixStrings.h"
#include "lib/crashreport/qixWindowSide.h"
#include "lib/crashreport/tests/SendPeers.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace qix;
using qixsend::Peer;
using qixsend::PeerScript;

// Notes the addresses in UTF-8 and reports success, so nothing is opened on the machine that runs
// the tests.
class RecordingWindowSide : public IQEWindowSide {
 public:
  bool OpenUrl(const std::u16string& url) override {
    opened.push_back(WideToUtf8(url));
    return true;
  }
  std::vector<std::string> opened;
};

class HttpPeer : public ::testing::Test {
 protected:
  void Start(const std::string& mode, const std::string& arg = {}) {
    // Made here and not once for the fixture, because tests that start several servers delete the
    // directory in between.
    fs::create_directories(dir_ / "req");
    server_ = std::make_unique<Peer>(std::vector<std::string>{"/usr/bin/python3", PeerScript("http_stub.py"), "PORTFILE",
                                                              (dir_ / "req").string(), mode, arg});
    ASSERT_NE(server_->port(), 0) << "web server did not start (python3-multipart installed?)";
  }
  std::string Url(const std::string& path = "/upload/report.php") {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  // A value of request n's record (a Python expression over `r`).
  std::string Record(int n, const std::string& expression) {
    // Python evaluates the expression and prints its str(), so a comparison comes back as "True"
    // and a missing value as "None". Writing bytes to the buffer keeps the text in UTF-8 whatever
    // the locale and adds no line end.
    return qmtest::Run("/usr/bin/python3 -c " +
                       qmtest::ShellQuote("import json, sys; r = json.load(open(sys.argv[1])); "
                                          "sys.stdout.buffer.write(str(" + expression + ").encode('utf-8'))") +
                       " " + qmtest::ShellQuote((dir_ / "req" / (std::to_string(n) + ".json")).string()))
        .output;
  }
  // Counts upwards from 0 and stops at the first number without a file, so it relies on the
  // records having no gaps.
  int Requests() {
    int n = 0;
    while (fs::exists(dir_ / "req" / (std::to_string(n) + ".json"))) ++n;
    return n;
  }
  qmtest::TempDir dir_;
  qmtest::ScopedEnv noProxy_{"http_proxy", std::nullopt};
  qmtest::ScopedEnv noProxyUpper_{"HTTP_PROXY", std::nullopt};
  std::unique_ptr<Peer> server_;
};

TEST(HttpAddress, ServerPathAndPort) {
  const struct {
    const char* url;
    const char* server;
    const char* path;
    uint16_t port;
  } cases[] = {
      {"https://bugs.quellmark.test/upload/report.php", "bugs.quellmark.test", "/upload/report.php", 443},
      {"http://bugs.quellmark.test", "bugs.quellmark.test", "", 80},
      {"bugs.quellmark.test/x", "bugs.quellmark.test", "/x", 80},
      {"http://127.0.0.1:8080/x?y=1", "127.0.0.1", "/x?y=1", 8080},
  };
  for (const auto& c : cases) {
    // The caller decides on https, here by whether the address starts with it. The port follows
    // from that, 443 or 80, unless the address names one; an address without a scheme counts as
    // http, and a missing path stays empty.
    TWinHttp h(c.url, std::string(c.url).rfind("https", 0) == 0, 0, true, "", "", "", "");
    EXPECT_EQ(h.Server(), c.server) << c.url;
    EXPECT_EQ(h.Url(), c.path) << c.url;
    EXPECT_EQ(h.Port(), c.port) << c.url;
  }
}

TEST_F(HttpPeer, FormUploadArrivesWholeAndExactlyAsLong) {
  Start("ok");
  // Text that could be mistaken for structure: a line that looks like a boundary, a dot alone on
  // its line, and no line end at the close.
  qmtest::WriteFile(dir_ / "bugreport.txt", "report\r\n--not the boundary\r\n\r\n.\r\nlast line");
  std::string binary;
  // 7 and 256 have no common factor, so the bytes run through all 256 values, among them zero, CR
  // and LF, in steps that do not follow the order of the table.
  for (int i = 0; i < 5000; ++i) binary += char((i * 7) & 0xFF);
  qmtest::WriteFile(dir_ / "shot.png", binary);
  // Works on a clone, so that the added fields do not go into the settings of the exception.
  auto fields = CreateExceptionObject(etFrozen)->Settings().GetAdditionalFields()->Clone();
  fields->Add(u"MailSubject", u"bug <&> \u00e4");
  TWinHttp h(Url(), false, 0, true, "", "", "", "");
  // The three lists run in parallel: path, file name as sent, and form field. The second path does
  // not exist; that file is left out and the upload still succeeds, as the list of received files
  // at the end confirms.
  ASSERT_TRUE(h.Post("Quellmark <reporter@quellmark.test>", fields.get(),
                     {(dir_ / "bugreport.txt").string(), (dir_ / "missing").string(), (dir_ / "shot.png").string()},
                     {"bugreport.txt", "missing", "screenshot.png"}, {"BugReport", "Missing", "ScreenShot"}))
      << h.LastError();
  ASSERT_EQ(Requests(), 1);
  // The body must have exactly the announced length: nothing missing and nothing after it.
  EXPECT_EQ(Record(0, "r['received'] == r['length'] and r['extra'] == 0"), "True");
  EXPECT_EQ(Record(0, "r['path']"), "/upload/report.php");
  EXPECT_EQ(Record(0, "r.get('error')"), "None");
  EXPECT_EQ(Record(0, "r['from']"), "Quellmark <reporter@quellmark.test>");
  EXPECT_EQ(Record(0, "r['fields']['MailSubject']"), "bug <&> \xC3\xA4");
  EXPECT_EQ(Record(0, "r['files']['BugReport'][0]"), "bugreport.txt");
  // Latin-1 turns each byte into one character, and newline='' keeps Python from changing CR LF,
  // so this compares the files byte by byte. The comparison runs inside Python, so the binary
  // content need not pass through its output.
  EXPECT_EQ(Record(0, "r['files']['BugReport'][1] == open(r'" + (dir_ / "bugreport.txt").string() +
                          "', encoding='latin-1', newline='').read()"),
            "True");
  EXPECT_EQ(Record(0, "r['files']['ScreenShot'][1] == open(r'" + (dir_ / "shot.png").string() +
                          "', encoding='latin-1', newline='').read()"),
            "True");
  EXPECT_EQ(Record(0, "sorted(r['files'])"), "['BugReport', 'ScreenShot']");
}

TEST_F(HttpPeer, FieldsWithoutFilesAnnounceTheirLengthAndTheAnswerIsDecoded) {
  Start("ok");
  auto fields = CreateExceptionObject(etFrozen)->Settings().GetAdditionalFields()->Clone();
  fields->Add(u"MailAddr", u"support@quellmark.test");
  // python3-multipart decodes the part after a Base64 one as Base64 too: the Unicode field is
  // checked here, where no file follows it.
  fields->Add(u"Price", u"10 \u20ac");
  TWinHttp h(Url(), false, 0, true, "", "", "", "");
  std::string reply;
  // Called directly, with empty file lists, because the reply text is wanted here, which Post does
  // not hand back.
  ASSERT_TRUE(h.InternalPost(h.Url(), "", {}, {}, {}, {}, fields.get(), reply)) << h.LastError();
  EXPECT_EQ(reply, "<r>done <</r>");  // "&amp;lt;" -> "&lt;" -> "<"
  EXPECT_EQ(Record(0, "r['received'] == r['length'] and r['extra'] == 0"), "True");
  EXPECT_EQ(Record(0, "r['fields']['MailAddr']"), "support@quellmark.test");
  EXPECT_EQ(Record(0, "r['fields']['Price']"), "10 \xE2\x82\xAC");
}

TEST_F(HttpPeer, ChallengesAreAnsweredOnce) {
  // Without a user name the challenge is not answered, so there is one request. With a wrong user
  // there are two: the second refusal ends the attempt instead of leading to a third.
  const struct {
    const char* mode;
    const char* user;
    bool ok;
    int requests;
    const char* secondAuth;  // start of the second request's Authorization
  } cases[] = {
      {"basic", "user", true, 2, "Basic dXNlcjpwdw=="},
      {"basic", "", false, 1, ""},
      {"digest", "user", true, 2, "Digest username=\"user\""},
      {"digest", "someone", false, 2, "Digest username=\"someone\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.user);
    // The numbering of the records must start at 0 again, or Requests would count those of the
    // case before.
    fs::remove_all(dir_ / "req");
    Start(c.mode);
    auto fields = CreateExceptionObject(etFrozen)->Settings().GetAdditionalFields()->Clone();
    fields->Add(u"F", u"v");
    TWinHttp h(Url(), false, 0, true, c.user, "pw", "", "");
    std::string reply;
    EXPECT_EQ(h.InternalPost(h.Url(), "", {}, {}, {}, {}, fields.get(), reply), c.ok) << h.LastError();
    EXPECT_EQ(Requests(), c.requests);
    // The credentials are not sent before the server has asked for them.
    EXPECT_EQ(Record(0, "r['authorization']"), "");
    if (c.requests > 1) {
      // Only the start is compared, since a Digest answer goes on with values that depend on the
      // server's challenge.
      EXPECT_EQ(Record(1, "r['authorization']").rfind(c.secondAuth, 0), 0u) << Record(1, "r['authorization']");
      // The answer to the challenge carries the whole form again, not just the new header.
      EXPECT_EQ(Record(1, "r['fields']['F']"), "v");
    }
    server_.reset();
  }
}

TEST_F(HttpPeer, RedirectsSucceedAndOnlyWebPagesOpen) {
  RecordingWindowSide side;
  SetWindowSide(&side);
  for (const char* target : {"https://bugs.quellmark.test/case/7", "file:///etc/passwd", "javascript:alert(1)"}) {
    fs::remove_all(dir_ / "req");
    Start("redirect", target);
    auto fields = CreateExceptionObject(etFrozen)->Settings().GetAdditionalFields()->Clone();
    fields->Add(u"F", u"v");
    TWinHttp h(Url(), false, 0, false, "", "", "", "");
    std::string reply;
    EXPECT_TRUE(h.InternalPost(h.Url(), "", {}, {}, {}, {}, fields.get(), reply)) << target;
    // The target is remembered whatever its scheme, also for the file and script addresses that
    // are not opened.
    EXPECT_EQ(LastRedirectTarget(), target);
    server_.reset();
  }
  // The recorder lives on the stack, so it must be unregistered before the test returns.
  SetWindowSide(nullptr);
  // Checked after the loop: of the three redirects a single one reached the window side.
  EXPECT_EQ(side.opened, std::vector<std::string>{"https://bugs.quellmark.test/case/7"});
}

TEST(HttpXml, ExtractAndListChecks) {
  const std::string ab = "<a><b>x</b><b>y</b></a>";
  EXPECT_EQ(ExtractXml(ab, "<a>|<b>", 0, "", "", false, nullptr), "x");
  std::vector<std::string> names;
  ExtractXml(ab, "<a>|<b>", 0, "", "", false, &names);
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y"}));
  const std::string items = "<list><item><id>1</id><name>Alpha</name></item>"
                            "<ITEM><id>2</id><name><![CDATA[Beta <b>]]></name></ITEM></list>";
  // The element is chosen by the text of its name, in any case and with the CDATA wrapper taken
  // off. Tag names ignore case too, as <ITEM> is found by "<item". The returned content is left
  // raw and still has its CDATA.
  EXPECT_EQ(ExtractXml(items, "<list>|<item", 2, "<name>", "beta <b>", false, nullptr),
            "<id>2</id><name><![CDATA[Beta <b>]]></name>");
  EXPECT_EQ(ExtractXml(items, "<list>|<item>|<id>", 0, "", "", false, nullptr), "1");
  // The end tag has to be the one belonging to the outer <a>; stopping at the first </a> would
  // give "<a>in".
  EXPECT_EQ(ExtractXml("<a><a>in</a></a><b>z</b>", "<a>", 0, "", "", false, nullptr), "<a>in</a>");
  EXPECT_EQ(ExtractXml("<a>open", "<a>", 0, "", "", false, nullptr), "");
  const std::string rpc = "<struct><member><name>faultString</name><value><string>no such bug</string></value>"
                          "</member></struct>";
  names.clear();
  ExtractXml(rpc, "<struct>|<member>", 0, "<name>", "", true, &names);
  EXPECT_EQ(names, std::vector<std::string>{});  // the member's name is not "name"

  std::string v = "beta";
  // A match, in any case, is replaced by the entry at the same index of the second list. A value
  // not in the list gives false and the first entry, so v holds something usable either way.
  EXPECT_TRUE(CheckListValue(v, {"Alpha", "Beta"}, {"1", "2"}));
  EXPECT_EQ(v, "2");
  v = "gamma";
  EXPECT_FALSE(CheckListValue(v, {"Alpha", "Beta"}, {}));
  EXPECT_EQ(v, "Alpha");
  v = "area";
  // Both names match "area" when case is ignored, so the further key decides: "p2" is at index 1,
  // which gives "20". If the name is unknown, as below, the entry of "p2" is still preferred to
  // the first one.
  EXPECT_TRUE(CheckDoubleListValue(v, {"area", "AREA"}, "p2", {"p1", "p2"}, {"10", "20"}));
  EXPECT_EQ(v, "20");
  v = "none";
  EXPECT_FALSE(CheckDoubleListValue(v, {"a", "b"}, "p2", {"p1", "p2"}, {"10", "20"}));
  EXPECT_EQ(v, "20");

  EXPECT_EQ(EscapeXml("<&>\"'"), "&lt;&amp;&gt;&quot;&apos;");
  // Decoding goes on over its own result: "&AMP;lt;" becomes "&lt;" and that becomes "<". The
  // entity's name may be in capitals.
  EXPECT_EQ(DecodeXmlEntities("&AMP;lt; &quot;"), "< \"");
  EXPECT_EQ(EncodeFieldName("Bug"), "Bug");
  EXPECT_EQ(EncodeFieldName("\xE2\x82\xAC"), "=?UTF-8?B?4oKs?=");

  // Answers are outside bytes: the search stays inside them whatever they hold.
  std::mt19937 rng(qmtest::FuzzSeed(4711));
  for (int i = 0; i < 3000; ++i) {
    const std::string bad = qmtest::Mutate(items, rng, "<>/![]");
    std::vector<std::string> found;
    ExtractXml(bad, "<list>|<item", 1, "<name>", "", false, &found);
    ExtractXml(bad, "<list>|<item>|<id>", 0, "", "", false, nullptr);
    // Content is a piece of the input, so it can never be longer than the input.
    for (const auto& f : found) EXPECT_LE(f.size(), bad.size());
  }
}

// Ends the test program with a message when the scope lasts longer than `seconds`: a search that
// does not end would otherwise hold the whole run.
class ScopedDeadline {
 public:
  ScopedDeadline(unsigned seconds, const char* what) {
    // Set before the handler is installed, so the handler finds the text whenever it runs. The
    // text is static because a signal handler is a plain function without access to this object;
    // for the same reason the lambda captures nothing.
    Message() = what;
    struct sigaction sa {};
    sa.sa_handler = [](int) {
      const char* m = Message();
      (void)!write(2, m, strlen(m));
      (void)!write(2, "\n", 1);
      // A signal may interrupt the program anywhere, even inside the allocator, so the handler
      // keeps to write and _exit and runs no destructors or exit handlers.
      _exit(1);
    };
    sigaction(SIGALRM, &sa, &old_);
    alarm(seconds);
  }
  // The alarm is cancelled before the old handler comes back; in the other order a late alarm
  // would meet the default action, which ends the program. A process has one alarm, so two of
  // these scopes must not overlap.
  ~ScopedDeadline() {
    alarm(0);
    sigaction(SIGALRM, &old_, nullptr);
  }

 private:
  static const char*& Message() {
    static const char* m = "";
    return m;
  }
  struct sigaction old_ {};
};

std::string Repeat(std::string_view piece, size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// A tracker's reply may hold 16 MiB: deep nesting and long lists are searched in one pass each.
TEST(HttpXml, DeepAndLongRepliesAreSearchedInOnePass) {
  // 7 is the length of "<value>", so this makes 65536 levels. A search that rescanned from each
  // level, or recursed once per level, would run out of time or stack.
  const size_t deep = 448 * 1024 / 7;  // 448 KB of nested <value>
  const std::string nested = Repeat("<value>", deep) + "x" + Repeat("</value>", deep);
  const std::string head = "<methodResponse><params><param>", tail = "</param></params></methodResponse>";
  // 524288 elements of 33 bytes each, 16.5 MiB in all.
  const size_t siblings = 16 * 1024 * 1024 / 32;
  const std::string list = head + "<value><array><data>" + Repeat("<value><string>n</string></value>", siblings) +
                           "</data></array></value>" + tail;
  // The single end tag closes the innermost level and leaves 65535 open, so the outermost element
  // never ends and the result is empty. The start tags are in capitals, so ignoring case is part
  // of the test.
  const std::string unclosed = head + Repeat("<VALUE>", deep) + "</value>" + tail;
  ScopedDeadline deadline(static_cast<unsigned>(qmtest::ScaledMs(60000) / 1000),
                          "HttpXml.DeepAndLongRepliesAreSearchedInOnePass: the XML search did not end in a minute (scaled)");
  // What remains of the nested text without its outermost start tag of 7 bytes and end tag of 8,
  // 15 together.
  EXPECT_EQ(ExtractXml(head + nested + tail, "<methodResponse>|<params>|<value>", 0, "", "", false, nullptr),
            nested.substr(7, nested.size() - 15));
  // Elements inside a found one are not listed themselves, so all 65536 levels count as one.
  EXPECT_EQ(FindXmlElements(nested, 0, nested.size(), "<value>").size(), 1u);
  EXPECT_EQ(ExtractXml(unclosed, "<methodResponse>|<params>|<value>", 0, "", "", false, nullptr), "");
  std::vector<std::string> names;
  ExtractXml(list, "<methodResponse>|<params>|<value>|<array>|<data>|<value>", 0, "", "", false, &names);
  EXPECT_EQ(names.size(), siblings);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "<string>n</string>");
}

// The elements as the plain search finds them, rescanning from every nested start tag: what the
// one-pass search must agree with on any input.
std::vector<std::pair<size_t, size_t>> PlainElements(const std::string& data, const std::string& open,
                                                     const std::string& close) {
  // Finds what from the given place on, ignoring case, or returns npos. The bytes are cast to
  // uint8_t because char may be signed and values above 127 would come out negative.
  auto at = [&](size_t from, const std::string& what) {
    for (size_t i = from; i + what.size() <= data.size(); ++i) {
      size_t k = 0;
      while (k < what.size() && FoldAnsiChar(uint8_t(data[i + k])) == FoldAnsiChar(uint8_t(what[k]))) ++k;
      if (k == what.size()) return i;
    }
    return std::string::npos;
  };
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t pos = 0;;) {
    const size_t s = at(pos, open);
    if (s == std::string::npos) break;
    // Counts the level until the end tag of this start tag is reached. For
    // "<value><value>a</value></value>" the second start at 7 makes the depth 2, the end at 15
    // brings it back to 1, and the end at 23 brings it to 0, so the element is the pair (0, 23).
    int depth = 1;
    size_t scan = s + open.size(), closeAt = std::string::npos;
    while (depth > 0) {
      const size_t o = at(scan, open), c = at(scan, close);
      if (c == std::string::npos) break;
      if (o != std::string::npos && o < c) {
        ++depth;
        scan = o + open.size();
      } else {
        if (--depth == 0) closeAt = c;
        scan = c + close.size();
      }
    }
    const size_t gt = data.find('>', s);
    // An element without its end stops the whole search; nothing after it is looked at, even if it
    // would be complete.
    if (closeAt == std::string::npos || gt == std::string::npos || gt > closeAt) break;
    const size_t end = data.find('>', closeAt);
    out.emplace_back(s, closeAt);
    // Goes on behind the '>' of the end tag, so nested elements are skipped. If that '>' is
    // missing, the position moves to the end of the data and the next search finds nothing.
    pos = end == std::string::npos ? data.size() : end + 1;
  }
  return out;
}

TEST(HttpXml, FuzzedNestingFindsWhatThePlainSearchFinds) {
  const std::string seeds[] = {
      "<value><value>a</value><value><value>b</value></value></value><value>c</value>",
      "<methodResponse><params><param><value><struct><member><name>id</name><value><int>7</int></value>"
      "</member></struct></value></param></params></methodResponse>",
      "<VALUE>x</value><value><value></VALUE>y</value>",
  };
  std::mt19937 rng(qmtest::FuzzSeed(4712));
  for (int i = 0; i < 3000; ++i) {
    const std::string data = qmtest::Mutate(seeds[i % 3], rng, "<>/value");
    std::vector<std::pair<size_t, size_t>> found;
    for (const auto& e : FindXmlElements(data, 0, data.size(), "<value>")) {
      ASSERT_LE(e.contentStart, e.contentEnd) << data;
      ASSERT_LE(e.end, data.size()) << data;
      found.emplace_back(e.start, e.contentEnd);
    }
    // The end tag is given without its '>', so an end tag damaged behind the name still closes the
    // element in both searches. The starts and the content ends are compared in order.
    EXPECT_EQ(found, PlainElements(data, "<value>", "</value")) << data;
    // The result is not compared; the path search just has to cope with the same damaged input.
    ExtractXml(data, "<methodResponse>|<params>|<value>", 0, "", "", false, nullptr);
  }
}

}  // namespace
