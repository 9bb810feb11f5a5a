// The REST API handlers in process on a controller over a temporary program folder: the control
// endpoint's permission and readiness table with the queue and the posted message, the queue's
// consumer and bound, the cells page errors, alarm acknowledgement, the CSV download, the remote
// settings, and what a request relayed by the central server may change.
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "../../control/tests/ControlTestSupport.h"
#include "core/api/uSimpleObjects.h"
#include "core/base/QMTypes.h"
#include "core/files/uXConfig.h"
#include "core/model/AlarmSettings.h"
#include "core/model/LimitGate.h"
#include "core/model/uQMSystem.h"
#include "core/base/EventQueue.h"
#include "lib/json/Json.h"
#include "lib/orm/KorBase64.h"
#include "net/qmHTTPRouter.h"
#include "net/uFilterParser.h"
#include "net/uRestApi.h"
#include "net/uRestApiObjects.h"
#include "net/uWSHttpObjects.h"
#include "platform/CodePage.h"
#include "platform/Messages.h"
#include "platform/net/HttpMessages.h"
#include "platform/net/HttpServer.h"
#include "platform/net/tests/NetTestSupport.h"
#include "store/uDatastore.h"
#include "store/uStoreWriter.h"
#include "testsupport/OtherProgramLock.h"

using controltest::Fixture;
using systest::CellRow;
using systest::UnitRow;

namespace {

class RestApi : public Fixture {
 protected:
  void SetUp() override {
    WriteGrid({UnitRow(1), CellRow(1, 1, 1, 1, 1, 1), CellRow(1, 1, 2, 1, 1, 2)});
    Create();
    Build();
    if (!control->DataStore()) control->OpenDataStore();
    api = std::make_unique<TQmRestApi>(*control);
    api->RegisterHttpRoutes(router);
    // The main window's part: it takes the remote commands.
    control->RemoteCommands().SetConsumer(true);
    sink->Take();
  }
  void TearDown() override { api.reset(); }

  struct Answer {
    int code = 0;
    std::string text;
    plat::net::HttpResponse response;
  };
  Answer Call(const std::string& method, const std::string& target, const std::string& body = {},
              const std::string& ip = "10.1.2.3", const TQmHttpRouter* on = nullptr) {
    plat::net::HttpRequest rq;
    rq.SetCommand(method);
    rq.SetTarget(target);
    rq.SetPostData(body);
    rq.SetRemote(ip, 5555);
    Answer a;
    a.response.SetResponseNo(200);
    EXPECT_TRUE((on ? *on : router).Route(nullptr, rq, a.response)) << target;
    a.code = a.response.ResponseNo();
    a.text = a.response.ContentText();
    return a;
  }
  // The request as the central server relays it: a frame through the relay's request and answer
  // objects and the route table; the answer event's code and decoded body.
  Answer Relay(const std::string& method, const std::string& url, const std::string& body = {}) {
    const nlohmann::json payload = {{"id", 7}, {"url", url}, {"method", method}, {"contentType", "application/json"},
                                    {"data", body}};
    // The payload is sent as the content of a JSON string.
    const std::string frame = "42[\"http-request\"," + nlohmann::json(payload.dump()).dump() + "]";
    TWSRequest request;
    EXPECT_TRUE(request.Parse(frame)) << frame;
    TMemoryEventQueue events;
    HandleWSRequest(router, events, request);
    auto taken = events.Take();
    Answer a;
    const auto* info = taken.size() == 1 ? dynamic_cast<const TInfoEvent*>(taken[0].get()) : nullptr;
    if (!info) {
      ADD_FAILURE() << "no answer to " << method << " " << url;
      return a;
    }
    // The answer's JSON travels with its double quotes escaped.
    std::string json = info->JSONStr();
    for (size_t at = 0; (at = json.find("\\\"", at)) != std::string::npos;) json.erase(at, 1), ++at;
    const nlohmann::json answer = nlohmann::json::parse(json);
    a.code = answer.at("code").get<int>();
    a.text = kor::Base64ToBin(answer.at("content").get<std::string>());
    return a;
  }
  int Posted(uint32_t msg) {
    int n = 0;
    for (const auto& r : sink->Take()) n += r.message.msg == msg ? 1 : 0;
    return n;
  }

  TQmHttpRouter router;
  std::unique_ptr<TQmRestApi> api;
};

std::string Body(const std::string& command, const std::string& arg, const std::string& argType = "bool") {
  return R"({"id":5,"command":")" + command + R"(","argType":")" + argType + R"(","arg":")" + arg +
         R"(","user":{"email":"op@x"}})";
}

TEST_F(RestApi, ControlRefusedWithoutPermission) {
  control->Config().AppServer().SetRemoteControl(false);
  Answer a = Call("POST", "/api/v1/control", Body("setScanning", "true"));
  EXPECT_EQ(a.code, 403);
  EXPECT_NE(a.text.find("\"success\":false"), std::string::npos) << a.text;
  EXPECT_NE(a.text.find("Not allowed. Please change Quellmark's settings to allow remote control."), std::string::npos);
  EXPECT_EQ(control->RemoteCommands().Count(), 0u);
  EXPECT_EQ(Posted(WM_REMOTE_COMMAND), 0);
}

// A refused request that names no user is logged with its client: its address, or the central
// server for a relayed one (before, "from  REJECTED").
TEST_F(RestApi, ARefusalWithoutAUserNamesItsClient) {
  control->Config().AppServer().SetRemoteControl(false);
  const std::string noUser = R"({"data":{"voltage":{"highLimit":"2.5"}}})";
  EXPECT_EQ(Call("POST", "/api/v1/alarm-levels/battery/0", noUser, "10.7.7.7").code, 403);
  EXPECT_EQ(Relay("POST", "api/v1/alarm-levels/battery/0", noUser).code, 403);
  const std::string log = LogText();
  EXPECT_NE(log.find("Remote control request (setAlarmLevels) from 10.7.7.7 REJECTED (remote control not enabled)"),
            std::string::npos) << log;
  EXPECT_NE(log.find("Remote control request (setAlarmLevels) from the central server REJECTED (remote control not "
                     "enabled)"),
            std::string::npos) << log;
  EXPECT_EQ(log.find("from  REJECTED"), std::string::npos) << log;
}

TEST_F(RestApi, ControlCommandsQueuedOrRejected) {
  control->Config().AppServer().SetRemoteControl(true);
  ASSERT_TRUE(control->Stopped());
  struct Case {
    std::string body;
    bool queued;
  } cases[] = {
      {Body("setScanning", "true"), true},     // stopped: start accepted
      {Body("setScanning", "1"), true},
      {Body("setScanning", "false"), false},   // stopped: stop refused
      {Body("SetScanning", "true"), false},    // other letter case: unknown
      {Body("cancelZScan", "x"), true},
      {Body("setAlarmLevels", "x"), true},
      {Body("manualScan", "q", "string"), false},
      {Body("manualScan", "z", "string"), false},  // no ohmic scan can be asked while stopped
      {Body("nothing", "true"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Call("POST", "/api/v1/control", c.body);
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(control->RemoteCommands().Count(), c.queued ? 1u : 0u);
    EXPECT_EQ(Posted(WM_REMOTE_COMMAND), c.queued ? 1 : 0);
    if (c.queued) {
      EXPECT_NE(a.text.find("\"success\":true"), std::string::npos) << a.text;
      auto cmd = control->RemoteCommands().Pop();
      auto* rc = dynamic_cast<TRemoteCommand*>(cmd.get());
      ASSERT_NE(rc, nullptr);
      EXPECT_EQ(rc->CommandId, 5);
      EXPECT_EQ(rc->CommandEmail, "op@x");
    } else {
      EXPECT_NE(a.text.find("This command cannot be executed at this time"), std::string::npos) << a.text;
    }
  }
  const std::string log = LogText();
  EXPECT_NE(log.find("Rejected remote scanning request to: stop scanning."), std::string::npos) << log;
  // The second manual scan refused to this client within the minute is counted, not logged again.
  EXPECT_NE(log.find("Rejected remote manual scan of type: q"), std::string::npos) << log;
  EXPECT_EQ(log.find("Rejected remote manual scan of type: z"), std::string::npos) << log;
  api->FlushRefusalLog();
  EXPECT_NE(LogText().find("1 more remote control requests (manualScan) from 10.1.2.3 REJECTED "
                           "(This command cannot be executed at this time)"),
            std::string::npos);
  // A body without "user" is a malformed request: 400 and nothing queued.
  Answer a = Call("POST", "/api/v1/control", R"({"command":"cancelZScan","argType":"bool","arg":"1"})");
  EXPECT_EQ(a.code, 400);
  EXPECT_NE(a.text.find("\"msg\":\"Missing property: user\""), std::string::npos) << a.text;
  EXPECT_EQ(control->RemoteCommands().Count(), 0u);
}

// A request that the central server relays changes settings or state only with remote control
// allowed: without it every changing request is refused with 403 and a line naming it, and nothing
// changes (the ini file, the alarm rows, the queue); reading stays open.
TEST_F(RestApi, RelayedChangesNeedRemoteControl) {
  ASSERT_EQ(Sql("INSERT INTO AlarmRecord(ID,BatteryNo,AlarmType,Acknowledged,EndStyle) VALUES (3,1,'V',0,2);"), "");
  const std::string levels =
      R"({"id":2,"command":"setAlarmLevels","argType":"string","arg":"{\"data\":{\"voltage\":{\"highLimit\":\"2.5\",\"lowLimit\":\"1.8\"}}}","user":{"email":"op@x"}})";
  struct Case {
    std::string method, url, body;
    int off, on;         // status without and with remote control
    const char* logged;  // the refusal's line without remote control
  } cases[] = {
      {"POST", "api/v1/remote", R"({"host":"10.9.9.9","port":4001,"enabled":true})", 403, 200,
       "Remote control request (POST api/v1/remote) from the central server REJECTED (remote control not enabled)"},
      {"POST", "api/v1/remote", R"({"enabled":false})", 403, 200, nullptr},
      {"POST", "api/v1/alarms", R"([{"ID":3,"Acknowledged":true}])", 403, 200,
       "Remote control request (POST api/v1/alarms) from the central server REJECTED (remote control not enabled)"},
      {"POST", "api/v1/control", Body("cancelZScan", "1"), 403, 200,
       "Remote control request (cancelZScan) from op@x REJECTED (remote control not enabled)"},
      {"POST", "api/v1/alarm-levels/battery/0", levels, 403, 200,
       "Remote control request (setAlarmLevels) from op@x REJECTED (remote control not enabled)"},
      {"GET", "api/v1/remote", "", 200, 200, nullptr},
      {"GET", "api/v1/alarms", "", 200, 200, nullptr},
      {"GET", "api/v1/alarm-levels/battery/0", "", 200, 200, nullptr},
  };
  control->Config().AppServer().SetHost("central.example");
  control->Config().AppServer().SetEnabled(true);
  control->Config().Write();
  const std::string ini = qmtest::ReadFile(home / "quellmark.ini");
  for (bool allowed : {false, true}) {
    control->Config().AppServer().SetRemoteControl(allowed);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(allowed ? "allowed: " : "not allowed: ") + c.method + " " + c.url + " " + c.body);
      const Answer a = Relay(c.method, c.url, c.body);
      EXPECT_EQ(a.code, allowed ? c.on : c.off) << a.text;
      if (a.code == 403) {
        EXPECT_NE(a.text.find("Not allowed. Please change Quellmark's settings to allow remote control."),
                  std::string::npos) << a.text;
      }
      if (!allowed && c.logged) {
        EXPECT_NE(LogText().find(c.logged), std::string::npos);
      }
    }
    if (!allowed) {
      EXPECT_EQ(qmtest::ReadFile(home / "quellmark.ini"), ini);
      EXPECT_EQ(control->Config().AppServer().Host(), "central.example");
      EXPECT_TRUE(control->Config().AppServer().Enabled());
      EXPECT_EQ(Sql("SELECT SUM(Acknowledged) FROM AlarmRecord;"), "0\n");
      EXPECT_EQ(control->RemoteCommands().Count(), 0u);
      EXPECT_EQ(Posted(WM_REMOTE_COMMAND), 0);
    }
  }
  // Allowed, they act: the last settings written, the row acknowledged, both commands queued.
  EXPECT_EQ(Ini("CentralServer", "Host"), "10.9.9.9");
  EXPECT_EQ(Ini("CentralServer", "Port"), "4001");
  EXPECT_FALSE(control->Config().AppServer().Enabled());
  EXPECT_EQ(Sql("SELECT ID FROM AlarmRecord WHERE Acknowledged=1;"), "3\n");
  EXPECT_EQ(control->RemoteCommands().Count(), 2u);
  // The web API's own clients keep what they could do without remote control.
  control->Config().AppServer().SetRemoteControl(false);
  EXPECT_EQ(Call("POST", "/api/v1/remote", R"({"port":4002})").code, 200);
  EXPECT_EQ(Ini("CentralServer", "Port"), "4002");
}

// Remote commands wait for the main window: a program without one (a headless run) refuses them
// with 503, and the queue holds at most its limit; every refusal has its line and posts nothing.
TEST_F(RestApi, RemoteCommandsNeedAConsumerAndWaitBounded) {
  control->Config().AppServer().SetRemoteControl(true);
  const std::string levels =
      R"({"id":2,"command":"setAlarmLevels","argType":"string","arg":"{\"data\":{\"voltage\":{\"highLimit\":\"2.5\"}}}","user":{"email":"op@x"}})";
  control->RemoteCommands().SetConsumer(false);
  struct Case {
    std::string target, body, command;
  } refused[] = {{"/api/v1/control", Body("cancelZScan", "1"), "cancelZScan"},
                 {"/api/v1/control", Body("setScanning", "true"), "setScanning"},
                 {"/api/v1/alarm-levels/battery/0", levels, "setAlarmLevels"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.target + " " + c.body);
    const Answer a = Call("POST", c.target, c.body);
    EXPECT_EQ(a.code, 503) << a.text;
    EXPECT_NE(a.text.find("\"success\":false"), std::string::npos) << a.text;
    EXPECT_NE(a.text.find("Remote commands are not carried out: the program runs without its main window."),
              std::string::npos) << a.text;
    EXPECT_NE(LogText().find("Remote control request (" + c.command +
                             ") from op@x REJECTED (no main window carries out remote commands)"),
              std::string::npos);
  }
  EXPECT_EQ(control->RemoteCommands().Count(), 0u);
  EXPECT_EQ(Posted(WM_REMOTE_COMMAND), 0);

  // A flood while the main thread takes nothing: the limit is queued, the rest refused.
  control->RemoteCommands().SetConsumer(true);
  const size_t limit = TQMControl::kRemoteCommandLimit;
  size_t queued = 0, busy = 0;
  for (size_t i = 0; i < limit + 236; ++i) {
    const Answer a = Call("POST", "/api/v1/control", Body("cancelZScan", "1"));
    queued += a.code == 200 && a.text.find("\"success\":true") != std::string::npos;
    busy += a.code == 503 && a.text.find("Too many remote commands are waiting. Please try again later.") !=
                                 std::string::npos;
  }
  EXPECT_EQ(queued, limit);
  EXPECT_EQ(busy, 236u);
  EXPECT_EQ(control->RemoteCommands().Count(), limit);
  EXPECT_EQ(Posted(WM_REMOTE_COMMAND), static_cast<int>(limit));
  EXPECT_NE(LogText().find("Remote control request (cancelZScan) from op@x REJECTED (remote-command queue full)"),
            std::string::npos);
  // One taken, one more fits (with the longest e-mail a command keeps).
  ASSERT_TRUE(control->RemoteCommands().Pop());
  const std::string longest = R"({"command":"cancelZScan","argType":"bool","arg":"1","user":{"email":")" +
                              std::string(kMaxCommandEmail, 'e') + R"("}})";
  EXPECT_EQ(Call("POST", "/api/v1/control", longest).code, 200);
  EXPECT_EQ(Call("POST", "/api/v1/alarm-levels/battery/0", levels).code, 503);
}

// A flood of refused commands costs the log a line a minute for each client, command and reason,
// and the count of the rest: 500 refusals of one client with the longest e-mail, and one of another
// client, write three lines, whatever the e-mails say; the relayed ones count for the central server.
TEST_F(RestApi, RefusalFloodLogsOneLineAMinutePerClient) {
  control->Config().AppServer().SetRemoteControl(false);
  const std::string email(kMaxCommandEmail, 'e');
  const auto bodyFrom = [](const std::string& aEmail) {
    return R"({"command":"cancelZScan","argType":"bool","arg":"1","user":{"email":")" + aEmail + R"("}})";
  };
  const size_t before = LogText().size();
  for (int i = 0; i < 500; ++i)
    ASSERT_EQ(Call("POST", "/api/v1/control", bodyFrom(i % 2 ? email : "x" + std::to_string(i)), "10.1.2.3").code, 403);
  EXPECT_EQ(Call("POST", "/api/v1/control", bodyFrom("other@x"), "10.9.9.9").code, 403);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Relay("POST", "api/v1/alarms", "[]").code, 403);
  api->FlushRefusalLog();
  const std::string log = LogText().substr(before);
  const char* lines[] = {
      "Remote control request (cancelZScan) from x0 REJECTED (remote control not enabled)",
      "Remote control request (cancelZScan) from other@x REJECTED (remote control not enabled)",
      "Remote control request (POST api/v1/alarms) from the central server REJECTED (remote control not enabled)",
      "499 more remote control requests (cancelZScan) from 10.1.2.3 REJECTED (remote control not enabled)",
      "2 more remote control requests (POST api/v1/alarms) from the central server REJECTED (remote control not enabled)",
  };
  size_t lineCount = 0;
  for (char c : log) lineCount += c == '\n';
  EXPECT_EQ(lineCount, std::size(lines)) << log;
  for (const char* line : lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find(email), std::string::npos);
  // Flushed counts are not told again.
  api->FlushRefusalLog();
  EXPECT_EQ(LogText().substr(before), log);
}

TEST_F(RestApi, CellsPageAndRangeError) {
  Answer a = Call("GET", "/api/v1/cells/battery/0/string/0?start=1&limit=5");
  EXPECT_NE(a.text.find("\"total\":2"), std::string::npos) << a.text;
  EXPECT_NE(a.text.find("\"cellId\":1"), std::string::npos) << a.text;
  EXPECT_EQ(a.text.find("\"cellId\":0"), std::string::npos) << a.text;
  plat::net::HttpRequest rq;
  rq.SetTarget("/api/v1/cells/battery/10/string/0");
  plat::net::HttpResponse rs;
  EXPECT_FALSE(router.Route(nullptr, rq, rs));
}

TEST_F(RestApi, AlarmsListAcknowledgeAndCsv) {
  const std::string db = (home / "quellmark.db3").string();
  ASSERT_EQ(Sql("INSERT INTO AlarmRecord(ID,BatteryNo,AlarmType,Acknowledged,EndStyle) VALUES (3,1,'V',0,2),(4,1,'Z',0,2);"), "");
  Answer a = Call("GET", "/api/v1/alarms?filter=" "%5B%7B%22operator%22%3A%22eq%22%2C%22property%22%3A%22AlarmType%22%2C%22value%22%3A%22V%22%7D%5D");
  EXPECT_NE(a.text.find("\"Total\":1"), std::string::npos) << a.text;
  a = Call("POST", "/api/v1/alarms", "");
  EXPECT_NE(a.text.find("\"success\":true"), std::string::npos) << a.text;
  EXPECT_EQ(Sql("SELECT SUM(Acknowledged) FROM AlarmRecord;"), "0\n");
  a = Call("POST", "/api/v1/alarms", R"([{"ID":3,"Acknowledged":true}])");
  EXPECT_EQ(Sql("SELECT ID FROM AlarmRecord WHERE Acknowledged=1;"), "3\n");
  a = Call("GET", "/api/v1/alarms.CSV");
  EXPECT_EQ(a.response.ContentType().rfind("text/csv", 0), 0u);
  EXPECT_EQ(a.response.ContentDisposition(), "attachment;filename=data.csv");
  ASSERT_TRUE(a.response.ContentStream());
  std::stringstream bytes;
  bytes << a.response.ContentStream()->rdbuf();
  EXPECT_EQ(bytes.str().substr(0, 3), "\xEF\xBB\xBF");
  // Sent as it is read: no length is known before its end.
  EXPECT_TRUE(a.response.StreamedToEnd());
  // The text of every row, as a page of them makes it.
  {
    auto store = control->DataStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(bytes.str().substr(3), AlarmsToCsv(*store->GetAlarms(TQueryArgs()), control->Config().AppServer().Prefix()));
  }
  // A refused filter is a malformed request, and changes nothing.
  a = Call("GET", "/api/v1/alarms?sort=%5B%7B%22property%22%3A%22ID%22%2C%22direction%22%3A%22ASC%3B%20DROP%20TABLE%20AlarmRecord%22%7D%5D");
  EXPECT_EQ(a.code, 400);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM AlarmRecord;"), "2\n");
}

// An alarm that has not ended has no end time: the page says "" as the database and the CSV do
// (before, "Z", the zone letter of no time at all).
TEST_F(RestApi, AnActiveAlarmHasAnEmptyEndTime) {
  QM_REQUIRE_TOOL("jq");
  ASSERT_EQ(Sql("INSERT INTO AlarmRecord(ID,BatteryNo,AlarmType,StartTime,EndTime,EndStyle) VALUES "
                "(1,1,'HV','2024-03-14T10:00:00','',1),(2,1,'LV','2024-03-14T10:00:00','2024-03-14T10:05:00',2);"),
            "");
  const Answer a = Call("GET", "/api/v1/alarms?sort=%5B%7B%22property%22%3A%22ID%22%2C%22direction%22%3A%22ASC%22%7D%5D");
  ASSERT_EQ(a.code, 200) << a.text;
  EXPECT_EQ(qmtest::Run("jq -c '[.Records[] | [.StartTime, .EndTime]]'", a.text).output,
            "[[\"2024-03-14T10:00:00Z\",\"\"],[\"2024-03-14T10:00:00Z\",\"2024-03-14T10:05:00Z\"]]\n")
      << a.text;
}

// The alarm pages wait for the event store at most its busy time-out: held by its writer, or its
// database held by another program, they answer 503 with a message (before, they waited as long
// as the store was held).
TEST_F(RestApi, AlarmPagesAnswer503WhileTheStoreIsHeld) {
  struct Case {
    const char* what;
    std::function<std::function<void()>()> hold;  // returns the release
  };
  const Case cases[] = {
      {"another thread holds the store",
       [this] {
         auto held = std::make_shared<std::atomic<bool>>(false);
         auto release = std::make_shared<std::atomic<bool>>(false);
         auto thread = std::make_shared<std::thread>([this, held, release] {
           auto store = control->DataStore();
           *held = true;
           for (int i = 0; i < 6000 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
         });
         while (!*held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
         return std::function<void()>([thread, release] {
           *release = true;
           thread->join();
         });
       }},
      {"another program holds the database",
       [this] {
         auto other = std::make_shared<qmtest::OtherProgramHolds>(home / "quellmark.db3");
         return std::function<void()>([other] { other->Answered(); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::function<void()> release = c.hold();
    for (const char* target : {"/api/v1/alarms", "/api/v1/cycles"}) {
      const Answer a = Call("GET", target);
      EXPECT_EQ(a.code, 503) << target << " " << a.text;
      EXPECT_NE(a.text.find("busy"), std::string::npos) << a.text;
    }
    release();
    EXPECT_EQ(Call("GET", "/api/v1/alarms").code, 200);
  }
}

// A request runs on a server's thread (the web server's, the data-manager server's) or, relayed by
// the central server, on the window's: on either the alarm pages wait for a held store only a
// moment and answer 503, rather than the store's busy time-out during which a server thread and
// its client wait (before: up to 5 s, and the page when the store came free meanwhile).
TEST_F(RestApi, TheAlarmPagesDoNotWaitForAHeldStore) {
  for (const bool onWindow : {true, false}) {
    SCOPED_TRACE(onWindow ? "the window's thread" : "a server's thread");
    if (onWindow) plat::SetMainWindow(std::make_shared<plat::MessageQueue>([](const plat::Message&) {}));
    std::atomic<bool> held{false}, answered{false};
    // Held until the page answered, or at most 3 s (scaled): a page that waits the store's busy
    // time-out gets the store then.
    std::thread holder([&] {
      auto store = control->DataStore();
      held = true;
      qmtest::WaitUntil([&] { return answered.load(); }, std::chrono::seconds(3), std::chrono::milliseconds(5));
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Answer a = Call("GET", "/api/v1/alarms");
    answered = true;
    holder.join();
    plat::SetMainWindow(nullptr);
    EXPECT_EQ(a.code, 503) << a.text;
    EXPECT_NE(a.text.find("busy"), std::string::npos) << a.text;
    EXPECT_EQ(Call("GET", "/api/v1/alarms").code, 200);
  }
}

// With the store free (its writer idle) and another program holding the database, the pages wait
// for that program's lock only a moment and answer 503, on the window's thread and on a server's
// alike, rather than the engine's busy time-out (5 s). The other program keeps its lock until the
// page answered, or at most 4 s: a read that waits the engine's time-out gets the database then and
// answers the page (as the pages did before, after 4 s).
TEST_F(RestApi, ThePagesDoNotWaitForAnotherProgramsLock) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"GET", "/api/v1/alarms?start=0&limit=25", ""},
      {"GET", "/api/v1/alarms.csv", ""},
      {"GET", "/api/v1/cycles", ""},
      {"POST", "/api/v1/alarms", R"([{"ID":1,"Acknowledged":true}])"},
  };
  for (const bool onWindow : {true, false}) {
    if (onWindow) plat::SetMainWindow(std::make_shared<plat::MessageQueue>([](const plat::Message&) {}));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.target + (onWindow ? " on the window's thread" : " on a server's"));
      qmtest::OtherProgramHolds other(home / "quellmark.db3");
      const Answer a = Call(c.method, c.target, c.body);
      other.Answered();
      EXPECT_EQ(a.code, 503) << a.text;
      EXPECT_NE(a.text.find("busy"), std::string::npos) << a.text;
    }
    plat::SetMainWindow(nullptr);
  }
  EXPECT_EQ(Call("GET", "/api/v1/alarms").code, 200);
}

// While another program holds a write transaction (BEGIN IMMEDIATE: the file stays readable) and
// the store's writer keeps retrying its rows, every alarm page and cycles page answers (before, the
// writer held the store through the engine's busy wait, and most pages answered 503).
TEST_F(RestApi, PagesAnswerWhileAnotherProgramHoldsAWriteTransaction) {
  ASSERT_EQ(Sql("INSERT INTO AlarmRecord(BatteryNo,AlarmType,StartTime,EndTime,EndStyle) VALUES "
                "(1,'HV','2024-03-14T10:00:00','',1);"),
            "");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((home / "quellmark.db3").c_str(), &other), SQLITE_OK);
  // The writer may still be looking at the new file's list (its maintenance, on a connection of
  // its own): the other program waits for it, as the sqlite3 shell with a time-out would.
  sqlite3_busy_timeout(other, qmtest::ScaledMs(10000));
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  TAlarmStartEvent start;
  start.BatteryNo = 1;
  start.AlarmType = "LV";
  start.TimeStamp = 1710410400;
  control->StoreWriter().SaveAlarm(start);
  EXPECT_TRUE(qmtest::WaitUntil([&] { return control->StoreWriter().Failing(); }));
  int answered = 0;
  for (int i = 0; i < 30; ++i) {
    const Answer page = Call("GET", i % 2 ? "/api/v1/alarms?start=0&limit=25" : "/api/v1/cycles");
    EXPECT_EQ(page.code, 200) << page.text;
    answered += page.code == 200;
  }
  EXPECT_EQ(answered, 30);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_TRUE(control->FlushStore(qmtest::Scaled(std::chrono::seconds(60))));
  EXPECT_EQ(Sql("SELECT count(*) FROM AlarmRecord;"), "2\n");
}

// The CSV goes to the client as it is read: no file holds it (a temporary folder it cannot use
// changes nothing; before, the export answered 500 there), and once the client goes away the export
// stops at the chunk it was on, and says so (before, it ran to its end before the first byte left).
TEST_F(RestApi, TheCsvIsStreamedAsItIsReadAndStopsWhenItsClientGoes) {
  // Far more text (about 30 MB) than the sockets' buffers hold between the server and its client.
  constexpr int kRows = 100000;
  ASSERT_EQ(Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
                ") INSERT INTO AlarmRecord(BatteryNo,BatteryName,AlarmType,StartTime,EndTime,EndStyle,Value,DisplayName) "
                "SELECT 1, 'Bank ' || hex(zeroblob(120)) || i, 'HV', '2024-03-14T10:00:00', '2024-03-14T10:05:00', 2, "
                "i / 7.0, 'Cell ' || i FROM n;"),
            "");
  qmtest::ScopedEnv tmp("TMPDIR", (home / "no-such-folder").string());
  const Answer whole = Call("GET", "/api/v1/alarms.csv?limit=100");
  ASSERT_EQ(whole.code, 200) << whole.text;
  ASSERT_TRUE(whole.response.ContentStream());
  std::stringstream bytes;
  bytes << whole.response.ContentStream()->rdbuf();
  const std::string text = bytes.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 101);

  // A client of a real server reads the first bytes and goes away.
  plat::net::HttpServerOptions options;
  options.bindAddress = "127.0.0.1";
  options.port = 0;
  options.threads = 2;
  plat::net::HttpServer web(options);
  web.SetOnCommand([this](plat::net::HttpContext& c, plat::net::HttpRequest& rq, plat::net::HttpResponse& rs) {
    router.Route(&c, rq, rs);
  });
  web.Start();
  // HEAD: the GET answer's header alone, without a row read.
  const nettest::Received head =
      nettest::Exchange(web.Port(), "HEAD /api/v1/alarms.csv HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.bytes.rfind("HTTP/1.1 200", 0), 0u) << head.bytes;
  EXPECT_NE(head.bytes.find("Content-Type: text/csv"), std::string::npos) << head.bytes;
  EXPECT_EQ(head.bytes.find("\r\n\r\n"), head.bytes.size() - 4) << head.bytes;
  const int fd = nettest::ConnectLoopback(web.Port());
  ASSERT_GE(fd, 0);
  nettest::SendAll(fd, "GET /api/v1/alarms.csv HTTP/1.1\r\nHost: x\r\n\r\n");
  const nettest::Received first = nettest::ReadUntil(fd, "\"Cell 1\"");
  EXPECT_NE(first.bytes.find("Transfer-Encoding: chunked"), std::string::npos) << first.bytes.substr(0, 400);
  EXPECT_NE(first.bytes.find("Id,Serial,Start,End"), std::string::npos) << first.bytes.substr(0, 400);
  ::close(fd);
  std::string said;
  EXPECT_TRUE(qmtest::WaitUntil([&] {
    const std::string log = LogText();
    const size_t at = log.find("/api/v1/alarms.csv ended early: the client went away after ");
    if (at != std::string::npos) said = log.substr(at);
    return at != std::string::npos;
  })) << LogText();
  web.Stop();
  // The rows given before it stopped: what the sockets' buffers took, not every row.
  const std::string before = "/api/v1/alarms.csv ended early: the client went away after ";
  ASSERT_GE(said.size(), before.size());
  const int64_t rows = std::stoll(said.substr(before.size()));
  EXPECT_GT(rows, 0) << said;
  EXPECT_LT(rows, kRows - kAlarmCsvChunkRows) << said;
}

TEST_F(RestApi, RemoteSettings) {
  Answer a = Call("GET", "/api/v1/remote");
  EXPECT_NE(a.text.find("\"connected\":false"), std::string::npos) << a.text;
  a = Call("POST", "/api/v1/remote", R"({"host":"self","port":4000})", "127.0.0.1");
  EXPECT_NE(a.text.find("\"host\":\"127.0.0.1\""), std::string::npos) << a.text;
  EXPECT_EQ(control->Config().AppServer().Host(), "127.0.0.1");
  EXPECT_EQ(Ini("CentralServer", "Host"), "127.0.0.1");
  EXPECT_EQ(Ini("CentralServer", "Port"), "4000");
  EXPECT_EQ(LogSafeEmail("a@b\r\nINJECTED"), "a@b\\r\\nINJECTED");
}

// The route runs the central-server dialog's check of host and port on the settings as they would
// be, before anything changes: ports outside 1..65535 (0 was taken as "no port given"), hosts that
// would change the server's URL, and a connection switched on without a host are refused, and the
// settings file keeps its bytes; a connection that stays off may keep no host.
TEST_F(RestApi, RemoteSettingsPassTheDialogsCheck) {
  const auto refused = [&](const std::string& aBody, const std::string& aMsg) {
    SCOPED_TRACE(aBody);
    const std::string before = qmtest::ReadFile(home / "quellmark.ini");
    const Answer a = Call("POST", "/api/v1/remote", aBody);
    EXPECT_EQ(a.code, 400) << a.text;
    const qmjson::IJsonObject json = qmjson::ParseJson(std::string_view(a.text));
    ASSERT_TRUE(json) << a.text;
    EXPECT_EQ(plat::Utf16ToUtf8(json->GetS(u"msg")), aMsg);
    EXPECT_EQ(qmtest::ReadFile(home / "quellmark.ini"), before);
  };
  control->Config().Write();
  // No host yet: switching on is refused, with or without a port.
  refused(R"({"enabled":true})", "A host is needed to enable the connection");
  refused(R"({"enabled":"1","port":4000})", "A host is needed to enable the connection");
  for (const char* port : {"0", "70000", "2147483647", "99999999", "-1"})
    refused(std::string(R"({"host":"central.example","port":)") + port + "}", std::string("Invalid port: ") + port);
  for (const char* host : {"central.example/api", "central.example?x=1", "central.example#top", "central example",
                           " central.example"})
    refused(std::string(R"({"host":")") + host + R"(","port":4000})", std::string("Invalid host: ") + host);
  EXPECT_EQ(control->Config().AppServer().Host(), "");
  EXPECT_EQ(control->Config().AppServer().Port(), 3000);
  EXPECT_FALSE(control->Config().AppServer().Enabled());

  // Accepted: a host and port, then the switch on its own, then off again.
  Answer a = Call("POST", "/api/v1/remote", R"({"host":"central.example","port":65535})");
  EXPECT_EQ(a.code, 200) << a.text;
  EXPECT_EQ(Ini("CentralServer", "Port"), "65535");
  // "" asks for no host, as an emptied Host field in the dialog does, and is judged so: before, the
  // connection was switched on with the old host, which the dialog refuses. A port typed into the
  // host, or a stray bracket, never connects.
  refused(R"({"host":"","enabled":true})", "A host is needed to enable the connection");
  refused(R"({"host":"central.example:3000"})", "Invalid host: central.example:3000");
  refused(R"({"host":"[::1"})", "Invalid host: [::1");
  a = Call("POST", "/api/v1/remote", R"({"enabled":true})");
  EXPECT_EQ(a.code, 200) << a.text;
  EXPECT_EQ(Ini("CentralServer", "Enabled"), "1");
  refused(R"({"host":""})", "A host is needed to enable the connection");
  a = Call("POST", "/api/v1/remote", R"({"host":"[::1]","port":3000})");
  EXPECT_EQ(a.code, 200) << a.text;
  EXPECT_EQ(Ini("CentralServer", "Host"), "[::1]");
  a = Call("POST", "/api/v1/remote", R"({"enabled":false})");
  EXPECT_EQ(a.code, 200) << a.text;
  EXPECT_EQ(Ini("CentralServer", "Enabled"), "0");
  // Switched off, the connection may keep no host, as in the dialog; a null host keeps it.
  a = Call("POST", "/api/v1/remote", R"({"host":null})");
  EXPECT_EQ(Ini("CentralServer", "Host"), "[::1]");
  a = Call("POST", "/api/v1/remote", R"({"host":""})");
  EXPECT_EQ(a.code, 200) << a.text;
  EXPECT_EQ(Ini("CentralServer", "Host"), "");
}

TEST_F(RestApi, AlarmLevels) {
  struct Case {
    std::string path;
    bool success;
    std::string msg;
    int code;
  } cases[] = {
      {"/api/v1/alarm-levels", true, "", 200},
      {"/api/v1/alarm-levels/battery/0", true, "", 200},
      {"/api/v1/alarm-levels/battery/0/string/0/cell/1", true, "", 200},
      {"/api/v1/alarm-levels/bat/0", false, "Bad URL: Invalid argument: bat", 400},
      {"/api/v1/alarm-levels/battery/7", false, "", 404},
      {"/api/v1/alarm-levels/battery/-1", false, "", 404},
      {"/api/v1/alarm-levels/battery/0/string/0/cell/9", false, "", 404},
      {"/api/v1/alarm-levels/battery/x", false, "Exception: 'x' is not a valid integer value", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = Call("GET", c.path);
    EXPECT_EQ(a.code, c.code);
    EXPECT_NE(a.text.find(c.success ? "\"success\":true" : "\"success\":false"), std::string::npos) << a.text;
    EXPECT_NE(a.text.find("\"msg\":\"" + c.msg + "\""), std::string::npos) << a.text;
    if (c.success) {
      EXPECT_NE(a.text.find("\"recharge\":{"), std::string::npos) << a.text;
      for (const char* kind : {"\"recharge\":{", "\"rippleVoltage\":{"}) {
        const size_t at = a.text.find(kind);
        const std::string level = a.text.substr(at, a.text.find('}', at) - at);
        EXPECT_NE(level.find("\"lowLimitApplies\":false"), std::string::npos) << level;
      }
    }
  }
  // The cell's voltage limits as the grid holds them (2.400 and 1.900), though the model keeps them
  // in single precision (2.4000000953674316).
  Answer a = Call("GET", "/api/v1/alarm-levels/battery/0/string/0/cell/0");
  const size_t at = a.text.find("\"voltage\":{");
  const std::string voltage = a.text.substr(at, a.text.find('}', at) - at);
  EXPECT_NE(voltage.find("\"highLimit\":2.4,"), std::string::npos) << voltage;
  EXPECT_NE(voltage.find("\"lowLimit\":1.9,"), std::string::npos) << voltage;
  EXPECT_NE(voltage.find("\"highLimitValid\":true"), std::string::npos) << voltage;

  const std::string body =
      R"({"id":2,"command":"setAlarmLevels","argType":"string","arg":"{\"data\":{\"voltage\":{\"highLimit\":\"2.5\",\"lowLimit\":\"1.8\"}}}","user":{"email":"op@x"}})";
  control->Config().AppServer().SetRemoteControl(false);
  a = Call("POST", "/api/v1/alarm-levels/battery/0", body);
  EXPECT_EQ(a.code, 403);
  EXPECT_EQ(control->RemoteCommands().Count(), 0u);
  control->Config().AppServer().SetRemoteControl(true);
  a = Call("POST", "/api/v1/alarm-levels/battery/0", body);
  EXPECT_NE(a.text.find("\"success\":true"), std::string::npos) << a.text;
  ASSERT_EQ(control->RemoteCommands().Count(), 1u);
  EXPECT_EQ(Posted(WM_REMOTE_COMMAND), 1);
  auto cmd = control->RemoteCommands().Pop();
  auto* levels = dynamic_cast<TAlarmSettingsCommand*>(cmd.get());
  ASSERT_NE(levels, nullptr);
  EXPECT_EQ(levels->CommandType, cmdSetAlarmLevels);
  EXPECT_EQ(levels->AlarmSettings().Element(), elBattery);
  EXPECT_EQ(levels->AlarmSettings().BatteryNo(), 1);
  EXPECT_DOUBLE_EQ(levels->AlarmSettings().Voltage().High(), 2.5);
  a = Call("POST", "/api/v1/alarm-levels", R"({"arg":"1"})");
  EXPECT_EQ(a.code, 400);
  EXPECT_NE(a.text.find("\"msg\":\"Exception: Missing property: command\""), std::string::npos) << a.text;
  // Levels for an element that does not exist are not queued.
  a = Call("POST", "/api/v1/alarm-levels/battery/7", body);
  EXPECT_EQ(a.code, 404);
  EXPECT_EQ(control->RemoteCommands().Count(), 0u);
}

// After another file was saved as the default and the restart declined, posted alarm levels cannot
// be set until the restart, and that is known when the request comes: by an HTTP client or relayed
// by the central server, the answer is 200 with success false, saying the command cannot be
// executed at this time and why; nothing is queued and the log has one line of it. A body fault is
// still answered as one. Before, the answer was {"success":true} ("queued") and the main thread's
// run of the command logged that the levels "were not set".
TEST_F(RestApi, AlarmLevelsThatCannotBeSetUntilARestartAreRefusedAtOnce) {
  control->Config().AppServer().SetRemoteControl(true);
  control->SetDefaultReplacedBy("/chosen/other.cfg");
  const std::string why =
      "/chosen/other.cfg was saved as the default configuration, which the program takes when it restarts; until "
      "then the configuration it runs with is not written over it. Restart the program to change the configuration.";
  const std::string body =
      R"({"id":2,"command":"setAlarmLevels","argType":"string","arg":"{\"data\":{\"voltage\":{\"highLimit\":\"2.5\",\"lowLimit\":\"1.8\"}}}","user":{"email":"op@x"}})";
  const std::string line = "Remote control request (setAlarmLevels) from op@x REJECTED (" + why + ")";
  for (const bool relayed : {false, true}) {
    SCOPED_TRACE(relayed ? "relayed" : "HTTP");
    const size_t logged = LogText().size();
    const Answer a = relayed ? Relay("POST", "api/v1/alarm-levels/battery/0/string/0", body)
                             : Call("POST", "/api/v1/alarm-levels/battery/0/string/0", body);
    EXPECT_EQ(a.code, 200);
    const nlohmann::json answer = nlohmann::json::parse(a.text);
    EXPECT_EQ(answer.at("success"), false) << a.text;
    EXPECT_EQ(answer.at("msg"), "This command cannot be executed at this time: " + why) << a.text;
    EXPECT_EQ(control->RemoteCommands().Count(), 0u);
    EXPECT_EQ(Posted(WM_REMOTE_COMMAND), 0);
    const std::string added = LogText().substr(logged);
    EXPECT_NE(added.find(line), std::string::npos) << added;
    EXPECT_EQ(added.find(line), added.rfind(line)) << "one line: " << added;
  }
  EXPECT_EQ(Call("POST", "/api/v1/alarm-levels/battery/0", R"({"arg":"1"})").code, 400);
  // Reading the levels is not refused.
  EXPECT_NE(Call("GET", "/api/v1/alarm-levels/battery/0").text.find("\"success\":true"), std::string::npos);
}

// A limit posted to "api/v1/alarm-levels", by an HTTP client or relayed by the central server, is
// the limit the model applies, GET answers and the program reads back from "batconfig.cfg" and
// "batconfig.xcfg" after a restart, or it is refused with 400 naming the field and nothing changes:
// the alarm-limit form's ranges, and the limit as it is stored.
// Before the mend a recharge limit of 12.6 was answered 12.6 until the restart read 13, string-voltage
// limits of 230.0004 and 1e-300 came back as 230 and 0 (no limit), a charge limit of 0.4 A was
// stored as 0 (no limit) while the answer said success, and 1e300 V became an infinite limit that no
// cell ever passes. Then "highLimit":1e400 and 1e-400 written as JSON numbers were taken as 0 ("not
// set", an infinity written as null), and a request that named only the high limit cleared the low.
TEST_F(RestApi, PostedAlarmLevelsAreWhatGetAndARestartGiveOrAreRefused) {
  // One string with a clamp and a probe, so that every level has its limits.
  WriteGrid({UnitRow(1), systest::ClampRow(1, 1, 1, "-300", "50"), systest::ProbeRow(1, 5, 1, 1, "5.0", "45.0"),
             CellRow(1, 1, 1, 1, 1, 1), CellRow(1, 1, 2, 1, 1, 2)});
  // The API on the controller of the moment, with a route table of its own.
  struct Live {
    explicit Live(TQMControl& aControl) : api(aControl) { api.RegisterHttpRoutes(router); }
    TQmHttpRouter router;
    TQmRestApi api;
  };
  std::unique_ptr<Live> live;
  const auto start = [&] {
    live.reset();
    api.reset();
    control.reset();
    Create();
    Build();
    control->System().LoadXmlConfig(TXConfig::GetFilename());
    control->Config().AppServer().SetRemoteControl(true);
    control->RemoteCommands().SetConsumer(true);
    live = std::make_unique<Live>(*control);
  };
  start();
  const std::string path = "/api/v1/alarm-levels/battery/0/string/0";
  const auto levels = [&](const std::string& aLevel) {
    const Answer a = Call("GET", path, {}, "10.1.2.3", &live->router);
    EXPECT_EQ(a.code, 200) << a.text;
    return nlohmann::json::parse(a.text).at("data").at(aLevel);
  };
  struct Case {
    const char *level, *high, *low;
    double storedHigh, storedLow;  // what the program then holds
    const char* refusal;           // the 400's message, or nullptr
    const char* data = nullptr;    // the request's "data" as it is sent, when not the two texts
  } cases[] = {
      {"voltage", "2.5", "1.8", 2.5, 1.8, nullptr},
      // A limit the request leaves out keeps its value; null or "" clears it.
      {"voltage", "", "", 2.6, 1.8, nullptr, R"({"voltage":{"highLimit":"2.6"}})"},
      {"voltage", "", "", 2.6, 1.7, nullptr, R"({"voltage":{"lowLimit":1.7}})"},
      {"voltage", "", "", 2.6, 0, nullptr, R"({"voltage":{"lowLimit":null}})"},
      {"voltage", "", "", 0, 0, "Error setting alarm: voltage is not an object of limits", R"({"voltage":5})"},
      // JSON numbers beyond a double's range: not an infinity (no limit) nor 0 ("not set").
      {"voltage", "", "", 0, 0,
       "voltage.highLimit is out of range: the number is too large to be held; it cannot be higher than 9999.",
       R"({"voltage":{"highLimit":1e400,"lowLimit":1.8}})"},
      {"voltage", "", "", 0, 0,
       "voltage.highLimit is out of range: the number is too small to be held; it cannot be less than 0.001.",
       R"({"voltage":{"highLimit":1e-400,"lowLimit":1.8}})"},
      {"voltage", "", "", 0, 0,
       "voltage.lowLimit is out of range: the number is too small to be held; it cannot be less than 0.001.",
       R"({"voltage":{"highLimit":2.5,"lowLimit":1E-400}})"},
      {"voltage", "", "", 0, 0,
       "voltage.highLimit -1E300 is out of range: it cannot be less than 0.001.",
       R"({"voltage":{"highLimit":-1e300,"lowLimit":1.8}})"},
      {"voltage", "", "", 2.5, 1.8, nullptr, R"({"voltage":{"highLimit":2.5,"lowLimit":1.8}})"},
      {"voltage", "2.34567", "1.80049", 2.346, 1.8, nullptr},
      // Blanks and control characters at a limit's ends are no part of it, for REST as for the grid
      // (before, REST refused "2.5" and a vertical tab that the grid read as 2.5).
      {"voltage", "2.5\v", "\t1.8 ", 2.5, 1.8, nullptr},
      {"voltage", "0", "0", 0, 0, nullptr},
      {"voltage", "9999", "0.001", 9999, 0.001, nullptr},
      {"voltage", "9999.001", "1.8", 0, 0, "voltage.highLimit 9999.001 is out of range: it cannot be higher than 9999."},
      {"voltage", "-1e300", "1.8", 0, 0, "voltage.highLimit -1E300 is out of range: it cannot be less than 0.001."},
      {"voltage", "nan", "1.8", 0, 0, "Error setting alarm: voltage value not understood: nan"},
      {"voltage", "2.5", "inf", 0, 0, "Error setting alarm: voltage value not understood: inf"},
      {"ohmic", "high", "0.4", 0, 0, "Error setting alarm: ohmic value not understood: high"},
      {"voltage", "1e300", "1.8", 0, 0, "voltage.highLimit 1E300 is out of range: it cannot be higher than 9999."},
      {"voltage", "2.5", "0.0004", 0, 0, "voltage.lowLimit 0.0004 is out of range: it cannot be less than 0.001."},
      {"voltage", "2.5", "-1.8", 0, 0, "voltage.lowLimit -1.8 is out of range: it cannot be less than 0.001."},
      {"ohmic", "0.8126", "0.4", 0.813, 0.4, nullptr},
      {"ohmic", "150", "0.4", 0, 0, "ohmic.highLimit 150 is out of range: it cannot be higher than 100."},
      {"temperature", "45.06", "5", 45.1, 5, nullptr},
      {"temperature", "90", "5", 0, 0, "temperature.highLimit 90 is out of range: it cannot be higher than 80."},
      {"temperature", "45", "1", 0, 0, "temperature.lowLimit 1 is out of range: it cannot be less than 2."},
      {"current", "300.4", "49.6", 300, 50, nullptr},
      {"current", "300", "0.4", 0, 0, "current.lowLimit 0.4 is out of range: it cannot be less than 1."},
      {"current", "-300", "50", 0, 0, "current.highLimit -300 is out of range: it cannot be less than 1."},
      {"stringVoltage", "230.0004", "200", 230, 200, nullptr},
      {"stringVoltage", "57.66", "52.81", 57.7, 52.8, nullptr},
      {"stringVoltage", "230", "1e-300", 0, 0, "stringVoltage.lowLimit 1E-300 is out of range: it cannot be less than 0.1."},
      {"recharge", "12.6", "", 13, 0, nullptr},
      {"recharge", "5", "2", 0, 0, "recharge.lowLimit 2 is not taken: this level has no low limit."},
      {"rippleVoltage", "0.12345", "", 0.123, 0, nullptr},
      {"rippleVoltage", "1e300", "", 0, 0, "rippleVoltage.highLimit 1E300 is out of range: it cannot be higher than 9999."},
  };
  // The central server relays the same request as a frame, its "data" a JSON string holding the
  // body or the body's JSON object itself (put in as its text stands: 1e400 is no number that
  // nlohmann holds); the answer comes back as an event.
  TMemoryEventQueue relayed;
  const auto relay = [&](const std::string& aBody, bool aAsObject) {
    const std::string head = nlohmann::json{{"id", 5}, {"url", path.substr(1)}, {"method", "POST"},
                                            {"contentType", "application/json"}}
                                 .dump();
    const std::string payload =
        head.substr(0, head.size() - 1) + ",\"data\":" + (aAsObject ? aBody : nlohmann::json(aBody).dump()) + "}";
    TWSRequest request;
    EXPECT_TRUE(request.Parse("42[\"http-request\"," + nlohmann::json(payload).dump() + "]")) << payload;
    HandleWSRequest(live->router, relayed, request);
    auto events = relayed.Take();
    Answer a;
    const auto* info = events.size() == 1 ? dynamic_cast<const TInfoEvent*>(events[0].get()) : nullptr;
    EXPECT_NE(info, nullptr);
    if (!info) return a;
    // The answer's text travels escaped inside a JSON string.
    const auto answer = nlohmann::json::parse(nlohmann::json::parse("\"" + info->JSONStr() + "\"").get<std::string>());
    a.code = answer.at("code").get<int>();
    a.text = kor::Base64ToBin(answer.at("content").get<std::string>());
    return a;
  };
  // Before, a body relayed as an object was written back as text, 1e400 as null and 1e-400 as 0:
  // answered 200, and the cell's HV went from 2.400 to "" in the file and 0 in the model.
  for (const std::string_view road : {"HTTP", "central server", "central server, the body as an object"})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(road) + ": " + c.level + " " + c.high + " " + c.low + (c.data ? c.data : ""));
    const bool asObject = road == "central server, the body as an object";
    const std::string arg =
        c.data ? std::string(R"({"data":)") + c.data + "}"
               : nlohmann::json{{"data", {{c.level, {{"highLimit", c.high}, {"lowLimit", c.low}}}}}}.dump();
    // "arg" as a JSON string holding the settings, or (in the object) as the settings' object itself.
    const std::string body = R"({"id":2,"command":"setAlarmLevels","argType":"string","arg":)" +
                             (asObject ? arg : nlohmann::json(arg).dump()) + R"(,"user":{"email":"op@x"}})";
    const std::string grid = qmtest::ReadFile(home / "batconfig.cfg");
    const std::string xcfg = qmtest::ReadFile(home / "batconfig.xcfg");
    const Answer a = road == "HTTP" ? Call("POST", path, body, "10.1.2.3", &live->router) : relay(body, asObject);
    if (c.refusal) {
      EXPECT_EQ(a.code, 400) << a.text;
      EXPECT_EQ(nlohmann::json::parse(a.text).at("msg"), std::string("Exception: ") + c.refusal) << a.text;
      EXPECT_EQ(control->RemoteCommands().Count(), 0u);
      EXPECT_EQ(qmtest::ReadFile(home / "batconfig.cfg"), grid);
      EXPECT_EQ(qmtest::ReadFile(home / "batconfig.xcfg"), xcfg);
      continue;
    }
    ASSERT_EQ(a.code, 200) << a.text;
    // The main window carries the command out.
    const auto command = control->RemoteCommands().Pop();
    auto* settings = dynamic_cast<TAlarmSettingsCommand*>(command.get());
    ASSERT_NE(settings, nullptr);
    control->ApplyAndSaveAlarmSettings(settings->AlarmSettings());
    const bool hasLow = std::string_view(c.level) != "recharge" && std::string_view(c.level) != "rippleVoltage";
    for (const char* when : {"applied", "after a restart"}) {
      SCOPED_TRACE(when);
      if (std::string_view(when) != "applied") start();
      const nlohmann::json level = levels(c.level);
      EXPECT_TRUE(level.at("highLimitValid").get<bool>()) << level;
      EXPECT_EQ(level.at("highLimit").get<double>(), c.storedHigh) << level;
      if (hasLow) {
        EXPECT_EQ(level.at("lowLimit").get<double>(), c.storedLow) << level;
      }
    }
  }
}

// REST reads a limit's text with the gate's one reader, as the grid reads a limit cell and the
// settings file its limits: whatever the text (control characters before and after, spaces, signs,
// exponents, hexadecimal, a NUL, nothing), a request takes the same limit or refuses it. Before, a
// request refused "13.800" and a vertical tab, which the grid read as 13.8.
TEST_F(RestApi, ALimitsTextIsReadAsTheGridReadsIt) {
  control->Config().AppServer().SetRemoteControl(true);
  const std::string texts[] = {"13.800", "13.800\v", "\v13.800", "\t13.8\f", "\x01" "13.8\x1f", "  13.8  ", "+13.8",
                               "-13.8", "-1", "1.38e1", "1.38E+1", "1e400", "1e-400", "0x10", std::string("13.8\0", 5),
                               std::string("13\0.8", 5), "13.8\x7f", "", "\v", "0", "13.8abc", "inf", "nan", "13..8",
                               "."};
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    std::string refusal;
    const auto gate = TLimitGate::Read(limitrange::kVoltage, text, "voltage.highLimit", refusal);
    // The grid's voltage column reads it alike (where -1 is "not set" there too).
    const std::optional<double> cell = ReadLimitCell(gridcol::HV, text, "HV", refusal);
    if (text != "-1") {
      EXPECT_EQ(cell.has_value(), gate.has_value());
      if (gate && cell) {
        EXPECT_EQ(*cell, gate->Value());
      }
    }
    const std::string arg = nlohmann::json{{"data", {{"voltage", {{"highLimit", text}}}}}}.dump();
    const std::string body = R"({"id":2,"command":"setAlarmLevels","argType":"string","arg":)" +
                             nlohmann::json(arg).dump() + R"(,"user":{"email":"op@x"}})";
    const Answer a = Call("POST", "/api/v1/alarm-levels/battery/0", body);
    if (!gate) {
      EXPECT_EQ(a.code, 400) << a.text;
      EXPECT_EQ(control->RemoteCommands().Count(), 0u);
      continue;
    }
    ASSERT_EQ(a.code, 200) << a.text;
    ASSERT_EQ(control->RemoteCommands().Count(), 1u);
    const auto command = control->RemoteCommands().Pop();
    auto* levels = dynamic_cast<TAlarmSettingsCommand*>(command.get());
    ASSERT_NE(levels, nullptr);
    EXPECT_EQ(levels->AlarmSettings().Voltage().High(), gate->Value());
  }
}

// Every answer of the API is JSON that jq reads; a missing element is 404 and a malformed request
// 400, both with the error envelope (success false and the message); nothing answers 200 with an
// empty body or 500 for a client's mistake.
TEST_F(RestApi, AnswersAreJsonWithTheirStatus) {
  QM_REQUIRE_TOOL("jq");
  control->Config().AppServer().SetRemoteControl(true);
  const std::string noUser = R"({"command":"cancelZScan","argType":"bool","arg":"1"})";
  const std::string longEmail = R"({"command":"cancelZScan","argType":"bool","arg":"1","user":{"email":")" +
                                std::string(kMaxCommandEmail + 1, 'e') + R"("}})";
  const std::string badDate =
      "%5B%7B%22operator%22%3A%22eq%22%2C%22property%22%3A%22StartTime%22%2C%22value%22%3A%22never%22%7D%5D";
  struct Case {
    std::string method, target, body;
    int code;
    const char* msg;  // null: a success answer, not the envelope
  } cases[] = {
      {"GET", "/api/v1/system", "", 200, nullptr},
      {"GET", "/api/v1/batteries/0", "", 200, nullptr},
      {"GET", "/api/v1/batteries", "", 400, "Missing battery index."},
      {"GET", "/api/v1/batteries/x", "", 400, "Non-numeric battery index specified: x"},
      {"GET", "/api/v1/batteries/99", "", 404, "Battery not found at index: 99"},
      {"GET", "/api/v1/batteries/-1", "", 404, "Battery not found at index: -1"},
      {"GET", "/api/v1/cells/battery/0/string/0", "", 200, nullptr},
      {"GET", "/api/v1/cells/battery/0/string/9", "", 404, "Battery (0) or string (9) index out of range."},
      {"GET", "/api/v1/cells/battery/9/string/9", "", 404, "Battery (9) or string (9) index out of range."},
      {"GET", "/api/v1/alarms", "", 200, nullptr},
      {"GET", "/api/v1/alarms?filter=%7Bnot", "", 400, "Error parsing JSON data"},
      {"GET", "/api/v1/alarms?filter=" + badDate, "", 400, "'never' is not a valid date"},
      {"POST", "/api/v1/alarms", "{oops", 400, "Error parsing JSON data"},
      {"GET", "/api/v1/cycles", "", 200, nullptr},
      {"POST", "/api/v1/control", "", 400, "Error parsing empty string as JSON"},
      {"POST", "/api/v1/control", noUser, 400, "Missing property: user"},
      // The texts a command keeps are bounded (an e-mail of 254 bytes is the longest kept).
      {"POST", "/api/v1/control", longEmail, 400, "Value too long: user.email"},
      {"POST", "/api/v1/control", Body("manualScan", std::string(kMaxCommandArg + 1, 'v'), "string"), 400,
       "Value too long: arg"},
      {"POST", "/api/v1/alarm-levels/battery/0", longEmail, 400, "Exception: Value too long: user.email"},
      {"POST", "/api/v1/remote", longEmail, 400, "Value too long: user.email"},
      {"GET", "/api/v1/alarm-levels/battery/7", "", 404, ""},
      {"POST", "/api/v1/remote", "host=x", 400, "Error parsing JSON data"},
      {"POST", "/api/v1/remote", "[1]", 400, "Error parsing JSON data"},
      {"POST", "/api/v1/remote", R"({"host":"evil\r\nEnabled=1"})", 400, "Invalid host: evil\r\nEnabled=1"},
      {"POST", "/api/v1/remote", R"({"port":"70000"})", 400, "Invalid port: 70000"},
      {"POST", "/api/v1/remote", R"({"port":"x"})", 400, "Invalid port: x"},
      {"POST", "/api/v1/remote", R"({"enabled":"maybe"})", 400, "Invalid value of enabled: maybe"},
      {"POST", "/api/v1/remote", "", 200, nullptr},
  };
  qmtest::TempDir answers;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    const Answer a = Call(c.method, c.target, c.body);
    EXPECT_EQ(a.code, c.code) << a.text;
    EXPECT_FALSE(a.text.empty());
    EXPECT_EQ(a.response.ContentType(), "application/json") << a.text;
    qmtest::WriteFile(answers / (std::to_string(n++) + ".json"), a.text);
    if (!c.msg) continue;
    const qmjson::IJsonObject json = qmjson::ParseJson(std::string_view(a.text));
    ASSERT_TRUE(json) << a.text;
    EXPECT_FALSE(json->GetB(u"success")) << a.text;
    EXPECT_EQ(plat::Utf16ToUtf8(json->GetS(u"msg")), c.msg) << a.text;
  }
  // jq reads every answer (the envelope's members quoted, strings escaped).
  const auto jq = qmtest::Run("cd " + qmtest::ShellQuote(answers.path().string()) +
                              " && for f in *.json; do jq -e 'type==\"object\" or type==\"array\"' \"$f\" >/dev/null "
                              "|| echo \"bad $f\"; done");
  EXPECT_EQ(jq.output, "");
  // Nothing of the refused remote settings was kept or written.
  EXPECT_EQ(control->Config().AppServer().Host(), "");
  EXPECT_EQ(control->Config().AppServer().Port(), 3000);
  EXPECT_EQ(Ini("CentralServer", "Host"), "");
  EXPECT_EQ(control->RemoteCommands().Count(), 0u);
}

// The settings change only when the ini file takes them: a file that cannot be written leaves the
// old host, port and switch in memory and answers 500 with the envelope.
TEST_F(RestApi, RemoteSettingsThatCannotBeWrittenAreNotKept) {
  control->Config().AppServer().SetHost("old.example");
  std::filesystem::remove(home / "quellmark.ini");
  std::filesystem::create_directories(home / "quellmark.ini" / "in-the-way");
  Answer a = Call("POST", "/api/v1/remote", R"({"host":"new.example","port":4000,"enabled":true})");
  EXPECT_EQ(a.code, 500) << a.text;
  EXPECT_NE(a.text.find("\"success\":false"), std::string::npos) << a.text;
  EXPECT_EQ(control->Config().AppServer().Host(), "old.example");
  EXPECT_EQ(control->Config().AppServer().Port(), 3000);
  EXPECT_FALSE(control->Config().AppServer().Enabled());
  EXPECT_NE(LogText().find("Exception parsing JSON remote API call: "), std::string::npos);
  std::filesystem::remove_all(home / "quellmark.ini");
}

TEST_F(RestApi, CyclesAnswerAJsonArray) {
  for (const char* path : {"/api/v1/cycles", "/api/v1/cycles/battery/0", "/api/v1/cycles/battery/x"}) {
    Answer a = Call("GET", path);
    EXPECT_EQ(a.text, "[]") << path;
  }
}

}  // namespace
