// Requests relayed by the central server: the frame parser, the route table reached with the
// url's path and query, and the answer event (code, type, disposition, Base64 body, deflate checked
// by Python's zlib).

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/base/EventQueue.h"
#include "lib/json/Json.h"
#include "lib/orm/KorBase64.h"
#include "net/qmHTTPRouter.h"
#include "net/qmWebFront.h"
#include "net/uWSHttpObjects.h"
#include "platform/CodePage.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

namespace {

using plat::net::HttpRequest;
using plat::net::HttpResponse;
using Params = std::vector<std::string>;

// A frame as the central server sends it: the payload JSON written as a JSON string's content.
std::string Frame(const std::string& payloadJson) {
  std::string escaped;
  for (char c : payloadJson) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "42[\"http-request\",\"" + escaped + "\"]";
}

TEST(TWSRequest, ParseFramesTable) {
  struct Case {
    std::string frame;
    bool valid;
    int32_t id;
    std::string data;
    bool deflate;
  };
  const Case cases[] = {
      {Frame(R"({"id":5,"url":"api/v1/system","method":"GET","contentType":"","data":"","acceptEncoding":"gzip, deflate"})"),
       true, 5, "", true},
      {Frame(R"({"id":"17","url":"x","method":"POST","data":"{\"a\":\"q\\\"b\\\\c\"}"})"), true, 17,
       R"({"a":"q\"b\\c"})", false},  // quotes and backslashes inside the body survive
      {Frame(R"({"id":"abc","url":"x"})"), false, 0, "", false},           // id not a number
      {Frame(R"({"id":99999999999,"url":"x"})"), false, 0, "", false},     // id beyond 32 bits
      {Frame(R"([1,2])"), false, 0, "", false},                            // not an object
      {"43[\"http-request\",\"{}\"]", false, 0, "", false},                // not an event packet
      {"42[\"http-other\",\"{\\\"id\\\":1}\"]", false, 0, "", false},      // another event
      {"42[\"http-request\",\"{\\\"id\\\":1}\"] ", false, 0, "", false},   // trailing text
      {"", false, 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    TWSRequest request;
    EXPECT_EQ(request.Parse(c.frame), c.valid);
    EXPECT_EQ(request.Valid(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(request.Id(), c.id);
    EXPECT_EQ(request.Data(), c.data);
    EXPECT_EQ(request.AcceptsDeflate(), c.deflate);
  }
}

TEST(TWSRequest, FuzzedFramesNeverCrash) {
  // The body as a JSON string, and as an object whose bytes are passed on as they stand.
  for (const std::string& seed :
       {Frame(R"({"id":5,"url":"api/v1/system?x=1","method":"GET","data":"{\"a\":1}"})"),
        Frame(R"({"id":5,"url":"x","method":"POST","data":{"a":[1e400,"}\"]"],"b":{"c":1e-400}}})")}) {
    std::mt19937 rng(qmtest::FuzzSeed(3201));
    for (int i = 0; i < 3000; ++i) {
      TWSRequest request;
      request.Parse(qmtest::Mutate(seed, rng, "\\\"[],{}:42%?e"));
    }
    TWSRequest good;
    EXPECT_TRUE(good.Parse(seed));
  }
}

// A body the central server sends as a JSON value of its own, not as a string, goes on as its bytes
// stand: written back from the parsed value, 1e400 and 1e-400 became null and 0, which a limit's
// reader takes as "no limit" and "not set" where it refuses the numbers themselves, and digits
// beyond a double's were lost.
TEST(TWSRequest, ABodySentAsAValueGoesOnAsItsBytesStand) {
  struct Case {
    const char* payload;
    const char* data;
  } cases[] = {
      {R"({"id":1,"data":{"voltage":{"highLimit":1e400,"lowLimit":1.8}}})", R"({"voltage":{"highLimit":1e400,"lowLimit":1.8}})"},
      {R"({"id":1,"data":{"voltage":{"highLimit":1e-400}}})", R"({"voltage":{"highLimit":1e-400}})"},
      {R"({"id":1, "data" : [ -1E400 , 2.40000000000000000001 ] ,"url":"x"})", R"([ -1E400 , 2.40000000000000000001 ])"},
      {R"({"data":{"a":"}\"]","b":{}},"id":1})", R"({"a":"}\"]","b":{}})"},
      {R"({"id":1,"d\u0061ta":{"x":1e400}})", R"({"x":1e400})"},
      {R"({"id":1,"data":2.50000000000000000001})", "2.50000000000000000001"},
      // Between members, the blanks the parser takes (a form feed, a backspace): before, the scan
      // stopped at them and the writer wrote the body again (2.4 for 2.40000000000000000001).
      {"{\"id\":1,\f\"data\":\b{\"x\":2.40000000000000000001}\f,\"url\":\"x\"}", R"({"x":2.40000000000000000001})"},
      // A string is its text; null and a missing member are no body.
      {R"({"id":1,"data":"{\"highLimit\":1e-400}"})", R"({"highLimit":1e-400})"},
      {R"({"id":1,"data":null})", ""},
      {R"({"id":1})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    TWSRequest request;
    ASSERT_TRUE(request.Parse(Frame(c.payload)));
    EXPECT_EQ(request.Data(), c.data);
  }
  // A comment that holds a bracket is a form the scan does not follow: what goes on is what the
  // parser read, never the bytes cut short at the bracket. (Before, "data" went on as
  // {"v":{"h":"2.5"} /* }, which no reader takes.)
  TWSRequest commented;
  ASSERT_TRUE(commented.Parse(Frame(R"({"id":1,"data":{"v":{"h":"2.5"} /* } ,"x":{ */ },"url":"x"})")));
  const qmjson::IJsonObject read = qmjson::ParseJson(std::string_view(commented.Data()));
  ASSERT_TRUE(read) << commented.Data();
  const qmjson::IJsonObject v = read->GetN(u"v");
  ASSERT_TRUE(v) << commented.Data();
  EXPECT_EQ(plat::Utf16ToUtf8(v->GetN(u"h")->AsString()), "2.5") << commented.Data();
  // A member named twice is left to the parser, and the writer keeps a number beyond a double's
  // range beyond it: read again, it is still no number a double holds.
  TWSRequest twice;
  ASSERT_TRUE(twice.Parse(Frame(R"({"id":1,"data":{"h":1e-400},"data":{"h":1e-400}})")));
  const qmjson::IJsonObject body = qmjson::ParseJson(std::string_view(twice.Data()));
  ASSERT_TRUE(body) << twice.Data();
  const qmjson::IJsonObject h = body->GetN(u"h");
  ASSERT_TRUE(h) << twice.Data();
  EXPECT_TRUE(h->NumberOutOfRange()) << twice.Data();
}

// The answer event's TWSResponse, read back from its escaped JSON text.
struct Answer {
  int64_t id = 0, code = 0, contentLength = 0;
  std::string content, contentType, contentEncoding, transferEncoding, disposition;
};

class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    router.RegisterRoute("api/v1/alarms", [this](plat::net::HttpContext* context, HttpRequest& request,
                                                 HttpResponse& response, const Params& params) {
      seenContext = context;
      seenParams = request.Params();
      seenArgs = params;
      response.SetContentType("text/csv; charset=utf-8");
      response.SetContentText("Zeit;Wert\r\nÄ;1\r\n");
    });
    router.RegisterRoute("api/v1/files", [this](plat::net::HttpContext*, HttpRequest&, HttpResponse& response,
                                                const Params&) { response.ServeFile(file); });
    router.RegisterRoute("api/v1/empty", [](plat::net::HttpContext*, HttpRequest&, HttpResponse&, const Params&) {});
    router.RegisterRoute("api/v1/fail", [](plat::net::HttpContext*, HttpRequest&, HttpResponse&, const Params&) {
      throw std::runtime_error("model unavailable");
    });
    file = dir / "x.dis";
    qmtest::WriteFile(file, "grün\x01\x02 data");
  }

  Answer Relay(const std::string& payloadJson) {
    TWSRequest request;
    EXPECT_TRUE(request.Parse(Frame(payloadJson))) << payloadJson;
    HandleWSRequest(router, queue, request);
    auto events = queue.Take();
    EXPECT_EQ(events.size(), 1u);
    Answer a;
    if (events.empty()) return a;
    const auto* info = dynamic_cast<const TInfoEvent*>(events[0].get());
    EXPECT_TRUE(info);
    EXPECT_EQ(info->EventType(), etHttpResponse);
    // The text is escaped to travel inside a JSON string: decode it as one.
    const auto outer = qmjson::ParseJson(std::string_view("{\"t\":\"" + info->JSONStr() + "\"}"));
    EXPECT_TRUE(outer) << info->JSONStr();
    if (!outer) return a;
    const auto json = qmjson::ParseJson(outer->GetS(u"t"));
    EXPECT_TRUE(json);
    if (!json) return a;
    a.id = json->GetI(u"id");
    a.code = json->GetI(u"code");
    a.contentLength = json->GetI(u"contentLength");
    a.content = plat::Utf16ToUtf8(json->GetS(u"content"));
    a.contentType = plat::Utf16ToUtf8(json->GetS(u"contentType"));
    a.contentEncoding = plat::Utf16ToUtf8(json->GetS(u"contentEncoding"));
    a.transferEncoding = plat::Utf16ToUtf8(json->GetS(u"contentTransferEncoding"));
    a.disposition = plat::Utf16ToUtf8(json->GetS(u"contentDisposition"));
    return a;
  }

  TQmHttpRouter router;
  TMemoryEventQueue queue;
  qmtest::TempDir dir;
  std::filesystem::path file;
  plat::net::HttpContext* seenContext = reinterpret_cast<plat::net::HttpContext*>(1);
  Params seenParams, seenArgs;
};

TEST_F(RelayFixture, QueryGoesToParamsAndTheBodyArrivesWhole) {
  const Answer a = Relay(R"({"id":12,"url":"api/v1/alarms/x?start=0&limit=25&q=a+b%21","method":"GET"})");
  EXPECT_EQ(seenContext, nullptr);
  EXPECT_EQ(seenParams, (Params{"start=0", "limit=25", "q=a b!"}));
  EXPECT_EQ(seenArgs, (Params{"x"}));
  EXPECT_EQ(a.id, 12);
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.contentType, "text/csv");
  EXPECT_EQ(a.transferEncoding, "base64");
  EXPECT_EQ(a.contentEncoding, "");
  EXPECT_EQ(kor::Base64ToBin(a.content), "Zeit;Wert\r\nÄ;1\r\n");
}

TEST_F(RelayFixture, AnswersOfTheEdgeCases) {
  struct Case {
    const char* payload;
    int64_t code;
    std::string body;
  };
  const Case cases[] = {
      {R"({"id":1,"url":"nothing","method":"GET","contentType":"application/json"})", 404,
       "{\"msg\":\"The requested resource could not be found.\",\"success\":false,\"data\":null}"},
      {R"({"id":2,"url":"nothing","method":"GET"})", 200, ""},
      {R"({"id":3,"url":"api/v1/empty","method":"GET"})", 200, ""},
      {R"({"id":4,"url":"api/v1/fail","method":"GET"})", 500, "model unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const Answer a = Relay(c.payload);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(kor::Base64ToBin(a.content), c.body);
    EXPECT_EQ(a.transferEncoding, "base64");
  }
}

TEST_F(RelayFixture, FileAnswerKeepsItsBytesAndSingleQuotesTheName) {
  const Answer a = Relay(R"({"id":7,"url":"api/v1/files/dis/0","method":"GET"})");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.disposition, "attachment; filename='x.dis';");
  EXPECT_EQ(a.contentLength, static_cast<int64_t>(qmtest::ReadFile(file).size()));
  EXPECT_EQ(kor::Base64ToBin(a.content), qmtest::ReadFile(file));
}

TEST_F(RelayFixture, DeflatedAnswerInflatesInPython) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  const Answer a =
      Relay(R"({"id":8,"url":"api/v1/alarms","method":"GET","acceptEncoding":"gzip, deflate, br"})");
  EXPECT_EQ(a.contentEncoding, "deflate");
  EXPECT_EQ(a.transferEncoding, "base64");
  const auto r = qmtest::Run(
      "/usr/bin/python3 -c 'import sys,base64,zlib; "
      "sys.stdout.buffer.write(zlib.decompress(base64.b64decode(sys.stdin.read(), validate=True)))'",
      a.content);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "Zeit;Wert\r\nÄ;1\r\n");
}

TEST(RelayThroughTheFront, AnswerGoesToTheEventQueue) {
  TMemoryEventQueue queue;
  qmtest::TempDir dir;
  TQmWebFrontSetup setup;
  setup.ProgramFolder = dir.path();
  setup.LogFolder = dir.path();
  setup.EventQueue = &queue;
  TQmWebFront front(setup);
  front.Router().RegisterRoute("api/v1/ping", [](plat::net::HttpContext*, HttpRequest&, HttpResponse& r,
                                                 const Params&) { r.SetContentText("pong"); });
  TWSRequest request;
  ASSERT_TRUE(request.Parse(Frame(R"({"id":3,"url":"api/v1/ping","method":"GET"})")));
  front.OnWSRequest(request);
  const auto events = queue.Take();
  ASSERT_EQ(events.size(), 1u);
  const auto* info = dynamic_cast<const TInfoEvent*>(events[0].get());
  ASSERT_TRUE(info);
  EXPECT_NE(info->JSONStr().find(kor::BinToBase64(std::string("pong"))), std::string::npos) << info->JSONStr();
}

}  // namespace
