// The REST API handlers in process on a controller over a temporary program folder: the control
// endpoint's permission and readiness table with the queue and the posted message, the cells page
// errors, alarm acknowledgement, the CSV download, and the remote settings.
#include <gtest/gtest.h>

#include <sstream>

#include "../../control/tests/ControlTestSupport.h"
#include "core/base/QMTypes.h"
#include "core/model/AlarmSettings.h"
#include "lib/json/Json.h"
#include "net/qmHTTPRouter.h"
#include "net/uFilterParser.h"
#include "net/uRestApi.h"
#include "net/uRestApiObjects.h"
#include "net/uSimpleObjects.h"
#include "platform/net/HttpMessages.h"
#include "store/uDatastore.h"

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
    sink->Take();
  }
  void TearDown() override { api.reset(); }

  struct Answer {
    int code = 0;
    std::string text;
    plat::net::HttpResponse response;
  };
  Answer Call(const std::string& method, const std::string& target, const std::string& body = {},
              const std::string& ip = "10.1.2.3") {
    plat::net::HttpRequest rq;
    rq.SetCommand(method);
    rq.SetTarget(target);
    rq.SetPostData(body);
    rq.SetRemote(ip, 5555);
    Answer a;
    a.response.SetResponseNo(200);
    EXPECT_TRUE(router.Route(nullptr, rq, a.response)) << target;
    a.code = a.response.ResponseNo();
    a.text = a.response.ContentText();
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
  EXPECT_NE(log.find("Rejected remote manual scan of type: z"), std::string::npos) << log;
  // A body without "user" is the front's to answer.
  try {
    Call("POST", "/api/v1/control", R"({"command":"cancelZScan","argType":"bool","arg":"1"})");
    ADD_FAILURE() << "accepted";
  } catch (const EFilterError& e) {
    EXPECT_STREQ(e.what(), "Missing property: user");
  }
}

TEST_F(RestApi, CellsPageAndRangeError) {
  Answer a = Call("GET", "/api/v1/cells/battery/0/string/0?start=1&limit=5");
  EXPECT_NE(a.text.find("\"total\":2"), std::string::npos) << a.text;
  EXPECT_NE(a.text.find("\"cellId\":1"), std::string::npos) << a.text;
  EXPECT_EQ(a.text.find("\"cellId\":0"), std::string::npos) << a.text;
  a = Call("GET", "/api/v1/cells/battery/0/string/9");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.text, "{success:false, message:\"Battery (0) or string (9) index out of range.\"}");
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
  EXPECT_EQ(a.response.ContentLength(), static_cast<int64_t>(bytes.str().size()));
  // A refused filter reaches the front as an error, and changes nothing.
  EXPECT_THROW(Call("GET", "/api/v1/alarms?sort=%5B%7B%22property%22%3A%22ID%22%2C%22direction%22%3A%22ASC%3B%20DROP%20TABLE%20AlarmRecord%22%7D%5D"),
               EFilterError);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM AlarmRecord;"), "2\n");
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

TEST_F(RestApi, AlarmLevels) {
  struct Case {
    std::string path;
    bool success;
    std::string msg;
  } cases[] = {
      {"/api/v1/alarm-levels", true, ""},
      {"/api/v1/alarm-levels/battery/0", true, ""},
      {"/api/v1/alarm-levels/battery/0/string/0/cell/1", true, ""},
      {"/api/v1/alarm-levels/bat/0", false, "Bad URL: Invalid argument: bat"},
      {"/api/v1/alarm-levels/battery/7", false, ""},
      {"/api/v1/alarm-levels/battery/x", false, "Exception: 'x' is not a valid integer value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = Call("GET", c.path);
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
  // The cell's voltage limits from the grid (2.400 and 1.900, held in single precision by the model).
  Answer a = Call("GET", "/api/v1/alarm-levels/battery/0/string/0/cell/0");
  const size_t at = a.text.find("\"voltage\":{");
  const std::string voltage = a.text.substr(at, a.text.find('}', at) - at);
  EXPECT_NE(voltage.find("\"highLimit\":2.4000"), std::string::npos) << voltage;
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
  EXPECT_NE(a.text.find("\"msg\":\"Exception: Missing property: command\""), std::string::npos) << a.text;
}

TEST_F(RestApi, CyclesAnswerAJsonArray) {
  for (const char* path : {"/api/v1/cycles", "/api/v1/cycles/battery/0", "/api/v1/cycles/battery/x"}) {
    Answer a = Call("GET", path);
    EXPECT_EQ(a.text, "[]") << path;
  }
}

}  // namespace
