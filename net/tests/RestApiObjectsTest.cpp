// The REST API's command and alarm-level objects: their JSON forms and how request bodies fill them.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/model/AlarmSettings.h"
#include "lib/json/Json.h"
#include "platform/CodePage.h"
#include "net/uFilterParser.h"
#include "net/uRestApiObjects.h"

namespace {

// Members are found by name (the JSON object model keeps its own order); each has its JSON type.
TEST(RestApiObjectsTest, JsonForms) {
  using namespace qmjson;
  TRemoteSettings rs;
  rs.host = "a/b\xC3\xA9";
  rs.port = 8080;
  rs.enabled = true;
  const std::string text = RemoteSettingsToJson(rs);
  EXPECT_NE(text.find(R"("host":"a\/b\u00e9")"), std::string::npos) << text;
  IJsonObject v = TJsonObject::ParseString(plat::Utf8ToUtf16(text));
  ASSERT_TRUE(v && v->AsObject());
  // An exact count makes a member added to or dropped from the JSON fail here, even one that no
  // other check names.
  EXPECT_EQ(v->AsObject()->count(), 4);
  EXPECT_EQ(v->GetI(u"port"), 8080);
  EXPECT_TRUE(v->GetB(u"enabled"));
  // The type is checked apart from the value, and connected was never set above, so this also pins
  // its default of false.
  EXPECT_TRUE(v->GetO(u"connected")->IsType(stBoolean));
  EXPECT_FALSE(v->GetB(u"connected"));

  TAlarmLevel l;
  l.highLimit = 2.5;
  l.highLimitValid = l.highLimitApplies = true;
  // Only the value is set and both low flags keep their defaults, so the limit has to be written
  // even while lowLimitApplies is false.
  l.lowLimit = 1E20;
  const std::string level = AlarmLevelToJson(l);
  EXPECT_NE(level.find(R"("highLimit":2.5)"), std::string::npos) << level;
  EXPECT_NE(level.find(R"("lowLimit":1E20)"), std::string::npos) << level;
  v = TJsonObject::ParseString(plat::Utf8ToUtf16(level));
  ASSERT_TRUE(v && v->AsObject());
  // Two limits and four flags make the six members.
  EXPECT_EQ(v->AsObject()->count(), 6);
  for (const char16_t* b : {u"highLimitValid", u"highLimitApplies", u"lowLimitValid", u"lowLimitApplies"})
    EXPECT_TRUE(v->GetO(b) && v->GetO(b)->IsType(stBoolean));
  EXPECT_TRUE(v->GetB(u"highLimitApplies"));
  EXPECT_FALSE(v->GetB(u"lowLimitApplies"));

  // Default settings still have to list every kind, each as a full level object of six members, so
  // a reader finds the same shape whether or not limits were set.
  v = TJsonObject::ParseString(plat::Utf8ToUtf16(AlarmSettingsToJson(TAlarmSettings{})));
  ASSERT_TRUE(v && v->AsObject());
  EXPECT_EQ(v->AsObject()->count(), 7);
  for (const char16_t* kind : {u"voltage", u"ohmic", u"temperature", u"current", u"stringVoltage", u"rippleVoltage", u"recharge"}) {
    IJsonObject k = v->GetO(kind);
    ASSERT_TRUE(k && k->AsObject());
    EXPECT_EQ(k->AsObject()->count(), 6);
  }
}

TEST(RestApiObjectsTest, CommandNames) {
  struct Case {
    const char* name;
    TRemoteCommandType type;
  } cases[] = {{"UNKNOWN", cmdUnknown},        {"setScanning", cmdSetScanning}, {"setAlarmLevels", cmdSetAlarmLevels},
               {"manualScan", cmdManualScan}, {"cancelZScan", cmdCancelZScan}};
  for (const auto& c : cases) {
    TRemoteCommand cmd;
    cmd.CommandType = c.type;
    EXPECT_EQ(cmd.GetName(), c.name);
    EXPECT_EQ(CommandTypeFromName(c.name), c.type);
  }
  // Lookup is exact: a different case, an empty name or a trailing blank gives cmdUnknown, the
  // same value that "UNKNOWN" maps to.
  for (const char* other : {"SetScanning", "manualscan", "", "cancelZScan "}) EXPECT_EQ(CommandTypeFromName(other), cmdUnknown) << other;
}

TEST(RestApiObjectsTest, CommandFromBody) {
  struct Case {
    std::string body;
    // The expected alternative follows argType: "bool" gives true for "TRUE" and "1" but false for
    // "yes", "string" keeps the text, and "int" leaves the argument at std::monostate.
    TRemoteCommand::TArg arg;
    // A body without an id is expected to give 0.
    int32_t id;
    TRemoteCommandType type;
    std::string email;
  } cases[] = {
      {R"({"id":9,"command":"manualScan","argType":"bool","arg":"TRUE","user":{"email":"a@b.c"}})", true, 9, cmdManualScan, "a@b.c"},
      {R"({"command":"setScanning","argType":"bool","arg":"1","user":{"email":"x"}})", true, 0, cmdSetScanning, "x"},
      {R"({"command":"setScanning","argType":"bool","arg":"yes","user":{"email":"x"}})", false, 0, cmdSetScanning, "x"},
      {R"({"command":"manualScan","argType":"string","arg":"z","user":{"email":"x"}})", std::string("z"), 0, cmdManualScan, "x"},
      {R"({"command":"SetScanning","argType":"int","arg":"3","user":"{\"email\":\"t@u\"}"})", std::monostate{}, 0, cmdUnknown, "t@u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TFilterParser fp;
    fp.SetBody(c.body);
    TRemoteCommand cmd;
    fp.PopulateRemoteCommand(cmd);
    // Variants are equal only when they hold the same alternative, so a false argument does not
    // pass for an unset one.
    EXPECT_TRUE(cmd.Arg == c.arg);
    EXPECT_EQ(cmd.CommandId, c.id);
    EXPECT_EQ(cmd.CommandType, c.type);
    EXPECT_EQ(cmd.CommandEmail, c.email);
  }
}

TEST(RestApiObjectsTest, AlarmLevelsFromBody) {
  // The same settings come once as JSON text inside a string and once as a nested object; both
  // must give equal limits, with "2.3" converted from string to number.
  for (std::string body : {R"({"arg":"{\"data\":{\"voltage\":{\"highLimit\":\"2.3\",\"lowLimit\":\"1.9\"}}}"})",
                           R"({"arg":{"data":{"voltage":{"highLimit":"2.3","lowLimit":"1.9"}}}})"}) {
    SCOPED_TRACE(body);
    TFilterParser fp;
    fp.SetBody(body);
    TAlarmSettingsCommand cmd;
    fp.PopulateAlarmSettings(cmd.AlarmSettings());
    EXPECT_TRUE(cmd.AlarmSettings().Voltage().HasData());
    EXPECT_DOUBLE_EQ(cmd.AlarmSettings().Voltage().High(), 2.3);
    EXPECT_DOUBLE_EQ(cmd.AlarmSettings().Voltage().Low(), 1.9);
    // A kind the body does not name stays without data, so it can be told apart from one that was
    // sent.
    EXPECT_FALSE(cmd.AlarmSettings().Ohmic().HasData());
  }
  TFilterParser fp;
  fp.SetBody(R"({"arg":{"data":{"volts":{"highLimit":"1","lowLimit":"0"}}}})");
  TQMAlarmSettings s;
  // Caught by hand because the message has to name the offending key; ADD_FAILURE covers the case
  // where nothing is thrown.
  try {
    fp.PopulateAlarmSettings(s);
    ADD_FAILURE() << "accepted";
  } catch (const EAlarmSettings& e) {
    EXPECT_EQ(std::string(e.what()), "Tried to set unrecognized alarm type: volts");
  }
  // The parser is reused, so this body must take the place of the previous one; an arg without
  // data is refused with EFilterError.
  fp.SetBody(R"({"arg":{"nodata":1}})");
  EXPECT_THROW(fp.PopulateAlarmSettings(s), EFilterError);
}

}  // namespace
